// The daemon wrappers against web_fake_daemon: the request each one sends,
// the answer kinds they insist on, daemon errors, a missing daemon, the
// answer bound, a slow daemon, the bound on connections at once, and the
// job's pool turn given back while a request waits on the daemon.

#include "web/core/control_client.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <stop_token>
#include <thread>
#include <vector>

#include "libs/control/server.hpp"

#include "libs/json/value.hpp"
#include "libs/json/writer.hpp"
#include "tests/support/netns.hpp"
#include "web/http/job_stop.hpp"
#include "web/tests/fake_daemon/fake_daemon_client.hpp"

namespace corvane::web {
namespace {

using test_support::FakeDaemon;

// The time-out of a client whose test is not about time-outs: far past what
// a loaded machine needs for any answer here.
constexpr std::chrono::seconds patient{60};

std::string json_text(std::string_view text) { return json::to_compact(json::Value(text)); }

// A step whose answer is our own encoding of `response`, newline included.
std::string raw_step(std::string_view command, const control::Response& response) {
    return fmt::format(R"({{"command": {}, "raw": {}}})", json_text(command),
                       json_text(control::encode_response(response) + "\n"));
}

control::ServiceStatus sample_status() {
    control::ServiceStatus status;
    status.pid = 4242;
    status.uptime_ms = 90'000;
    status.database.schema_version = 17;
    status.database.integrity_check = "ok";
    return status;
}

records::DevicePage sample_page() {
    records::DevicePage page;
    page.total_matching = 3;
    page.devices.resize(1);
    page.devices[0].id = 7;
    page.devices[0].mac_address = "02:00:00:00:00:07";
    return page;
}

FakeDaemon start(const std::vector<std::string>& steps) {
    std::string script = "[";
    for (std::size_t i = 0; i < steps.size(); ++i) script += (i ? ",\n" : "") + steps[i];
    script += "]";
    auto daemon = FakeDaemon::start(script);
    EXPECT_TRUE(daemon) << daemon.error();
    return std::move(*daemon);
}

control::Request decoded(const std::string& line) {
    auto request = control::decode_request(line + "\n");
    EXPECT_TRUE(request) << line << ": " << (request ? "" : request.error());
    return request ? *request : control::Request{};
}

TEST(Wrappers, EachSendsItsRequestAndReturnsThePayload) {
    auto daemon = start({
        raw_step("status", control::Response::ok(sample_status())),
        raw_step("inventory_summary", control::Response::ok(records::InventorySummary{12, 9, 3, 0, 0, 0})),
        raw_step("device_page", control::Response::ok(sample_page())),
    });
    const control::ControlClient client(daemon.socket(), patient);

    auto status = control_client::status(client);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status, sample_status());
    auto summary = control_client::inventory_summary(client);
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(summary->total, 12u);

    records::DeviceListFilter filter;
    filter.search = "printer";
    filter.tag = "lab";
    records::DevicePageCursor cursor;
    cursor.primary_value = "b";
    cursor.last_seen_ms = 5;
    cursor.id = 9;
    auto page = control_client::device_page(client, filter, cursor, 50);
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(*page, sample_page());

    const auto lines = daemon.requests();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], R"({"version":1,"command":"status"})");
    EXPECT_EQ(decoded(lines[1]), (control::Request{1, control::command::InventorySummary{}}));
    EXPECT_EQ(decoded(lines[2]), (control::Request{1, control::command::DevicePage{filter, cursor, 50}}))
        << "filter, cursor and limit go unchanged, unvalidated";
}

TEST(Wrappers, AnotherKindGivesEachWrappersOwnText) {
    auto daemon = start({raw_step("", control::Response::ok(control::MutationResult{"x", "y", std::nullopt}))});
    const control::ControlClient client(daemon.socket(), patient);
    EXPECT_EQ(control_client::status(client).error(), "daemon returned an unexpected status response");
    EXPECT_EQ(control_client::inventory_summary(client).error(),
              "daemon returned an unexpected inventory-summary response");
    EXPECT_EQ(control_client::device_page(client, {}, std::nullopt, 25).error(),
              "daemon returned an unexpected device-page response");
    auto typed = control_client::request<control::ServiceStatus>(client, control::command::Status{}, "some text");
    ASSERT_FALSE(typed);
    EXPECT_EQ(typed.error(), ControlResponseError::make("unexpected_response", "some text"));
}

template <std::size_t I>
void expect_command_kept() {
    const std::size_t index =
        control_client::Command(std::variant_alternative_t<I, control::RequestCommand>{}).take().index();
    EXPECT_EQ(index, I) << control::command_tags[I];
}

template <std::size_t K>
void expect_answer_kept(const control::ControlClient& client) {
    auto value = control_client::request<std::variant_alternative_t<K, control::ResponseData>>(
        client, control::command::Status{}, "unexpected");
    EXPECT_TRUE(value) << control::response_kinds[K] << ": " << (value ? "" : value.error().message);
}

// The box and the typed request find a kind by its place in the protocol's
// type lists: every command must arrive as itself and every answer kind come
// back as its own value type.
TEST(Wrappers, EveryCommandAndAnswerKindKeepsItsPlace) {
    []<std::size_t... I>(std::index_sequence<I...>) { (expect_command_kept<I>(), ...); }
    (std::make_index_sequence<control::command_count>{});

    constexpr std::size_t kinds = control::response_kinds.size();
    std::vector<std::string> steps;
    [&]<std::size_t... K>(std::index_sequence<K...>) {
        (steps.push_back(fmt::format(
             R"({{"times": 1, "raw": {}}})",
             json_text(control::encode_response(control::Response::ok(control::ResponseData(std::in_place_index<K>))) +
                       "\n"))),
         ...);
    }
    (std::make_index_sequence<kinds>{});
    auto daemon = start(steps);
    const control::ControlClient client(daemon.socket(), patient);
    [&]<std::size_t... K>(std::index_sequence<K...>) { (expect_answer_kept<K>(client), ...); }
    (std::make_index_sequence<kinds>{});
}

TEST(Wrappers, ADaemonErrorGivesItsMessageWithoutItsCode) {
    auto daemon = start({FakeDaemon::error_step("status", "repository_error", "database is locked"),
                         FakeDaemon::error_step("device_page", "invalid_request", "page size must be 25, 50, or 100")});
    const control::ControlClient client(daemon.socket(), patient);
    EXPECT_EQ(control_client::status(client).error(), "database is locked");
    EXPECT_EQ(control_client::device_page(client, {}, std::nullopt, 7).error(), "page size must be 25, 50, or 100");
    auto typed = control_client::request<records::DevicePage>(client, control::command::DevicePage{{}, std::nullopt, 7},
                                                              "unused");
    ASSERT_FALSE(typed);
    EXPECT_EQ(typed.error(), ControlResponseError::make("invalid_request", "page size must be 25, 50, or 100"));
    EXPECT_EQ(typed.error().http_status(true, false), 400);
    EXPECT_EQ(typed.error().http_status(false, false), 503);
}

TEST(Wrappers, WithoutADaemonTheTextIsTheClientsIoError) {
    auto daemon = start({});
    const auto socket = daemon.socket();
    daemon.stop();  // its socket file stays, refusing connections
    const control::ControlClient refused(socket);
    EXPECT_EQ(control_client::status(refused).error(), "control I/O error: Connection refused (os error 111)");
    const control::ControlClient missing(daemon.directory() / "absent.sock");
    for (const auto& text :
         {control_client::status(missing).error(), control_client::inventory_summary(missing).error(),
          control_client::device_page(missing, {}, std::nullopt, 25).error()})
        EXPECT_EQ(text, "control I/O error: No such file or directory (os error 2)");
    auto typed = control_client::request<control::ServiceStatus>(missing, control::command::Status{}, "unused");
    ASSERT_FALSE(typed);
    EXPECT_EQ(typed.error().code, "control_unavailable");
}

TEST(Wrappers, AnAnswerOverFourMebibytesIsRefusedAndOneOfExactlyThatIsRead) {
    std::string line = control::encode_response(control::Response::ok(sample_status()));
    line.append(control::max_response_bytes - 1 - line.size(), ' ');  // white space the reader allows
    line += '\n';
    ASSERT_EQ(line.size(), control::max_response_bytes);
    auto daemon = start({
        fmt::format(R"({{"command": "status", "times": 1, "raw": {}}})", json_text(line)),
        R"({"command": "status", "fill": {"byte": " ", "count": 4194305, "newline": true}})",
    });
    const control::ControlClient client(daemon.socket(), patient);
    auto exact = control_client::status(client);
    ASSERT_TRUE(exact) << exact.error();
    EXPECT_EQ(control_client::status(client).error(), "control protocol error: response exceeds message limit");
}

TEST(Wrappers, MalformedAndSlowAnswers) {
    auto daemon = start({
        R"({"command": "status", "raw": "{\"version\":1,\"status\":\"ok\"}\n"})",
        R"({"command": "inventory_summary", "delay_ms": 1500, "raw": "late\n"})",
        R"({"command": "device_page", "close": true})",
    });
    // Only the late answer is meant to outlast its client's time-out.
    const control::ControlClient client(daemon.socket(), patient);
    const control::ControlClient impatient(daemon.socket(), std::chrono::milliseconds(300));
    EXPECT_TRUE(control_client::status(client).error().starts_with("control protocol error: ")) << "no data";
    EXPECT_EQ(control_client::inventory_summary(impatient).error(),
              "control I/O error: Connection timed out (os error 110)");
    EXPECT_TRUE(
        control_client::device_page(client, {}, std::nullopt, 25).error().starts_with("control protocol error: "))
        << "an empty answer";
}

TEST(Wrappers, MutationsGiveTheDaemonsResult) {
    auto daemon = start({raw_step(
        "scan_run", control::Response::ok(control::MutationResult{"scan_run", "Scan requested", std::nullopt}))});
    const control::ControlClient client(daemon.socket(), patient);
    auto result = control_client::mutate(client, control::command::ScanRun{},
                                         "daemon returned an unexpected scan-request response");
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->message, "Scan requested");
    EXPECT_EQ(daemon.requests(), std::vector<std::string>{R"({"version":1,"command":"scan_run"})"});
}

// The stand-in daemon turns away connections beyond its bound, as the real
// one does; the console opens no more at once than that. The holders' answers
// wait until the test writes "release".
TEST(Wrappers, RequestsBeyondTheDaemonsConnectionsWaitTheirTurn) {
    auto daemon = start({
        fmt::format(R"({{"command": "status", "hold_until": "release", "raw": {}}})",
                    json_text(control::encode_response(control::Response::ok(sample_status())) + "\n")),
        raw_step("inventory_summary", control::Response::ok(records::InventorySummary{1, 1, 0, 0, 0, 0})),
    });
    constexpr auto bound = control::max_control_connections;
    // Declared before the threads that use them, so they outlive them.
    std::vector<std::string> failures(bound);
    std::atomic<std::uint32_t> held_to_the_end{0};
    std::vector<std::jthread> holders;
    for (std::uint32_t i = 0; i < bound; ++i) {
        holders.emplace_back([&, i] {
            const control::ControlClient client(daemon.socket(), patient);
            if (auto status = control_client::status(client); !status) failures[i] = status.error();
            ++held_to_the_end;
        });
    }
    ASSERT_TRUE(corvane::test_support::poll_until([&] { return daemon.requests().size() >= bound; },
                                                  std::chrono::seconds(60), std::chrono::milliseconds(10)));
    ASSERT_EQ(daemon.requests().size(), bound);

    // Every slot is taken: one more waits as long as its client would, then
    // fails as with a full listen backlog, without connecting.
    const control::ControlClient impatient(daemon.socket(), std::chrono::milliseconds(100));
    auto refused = control_client::inventory_summary(impatient);
    ASSERT_FALSE(refused) << "a connection beyond the daemon's bound";
    EXPECT_EQ(refused.error(), "control I/O error: Resource temporarily unavailable (os error 11)");
    EXPECT_EQ(daemon.requests().size(), bound);

    // A mutation whose blocking job is abandoned while it waits (its route
    // answered 408) gives up then, slots still all taken, and is never sent.
    std::stop_source abandon;
    std::atomic<bool> gave_up{false};
    std::expected<std::string, ControlResponseError> dropped;
    std::jthread waiting([&] {
        const http::JobStopScope job(abandon.get_token());
        dropped = control_client::request_mutation(daemon.socket(), control::command::ScanRun{}, "unexpected");
        gave_up = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // queued by now, most likely
    EXPECT_FALSE(gave_up) << "it did not wait for a slot";
    abandon.request_stop();
    waiting.join();
    EXPECT_EQ(held_to_the_end.load(), 0u) << "it waited until slots came free";
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error().message, "control I/O error: Operation canceled (os error 125)");
    // One that may wait long enough gets the first slot that comes free.
    std::expected<records::InventorySummary, std::string> summary = std::unexpected(std::string("not run"));
    std::jthread waiter([&] {
        const control::ControlClient client(daemon.socket(), patient);
        summary = control_client::inventory_summary(client);
    });
    std::ofstream(daemon.directory() / "release").put('\n');
    waiter.join();
    EXPECT_TRUE(summary) << summary.error();

    holders.clear();
    for (const auto& failure : failures) EXPECT_EQ(failure, "");
    EXPECT_EQ(daemon.requests().size(), bound + 1) << "the abandoned mutation was never sent";
}

// A job's pool turn, recording when it is given back and taken again, with
// the requests the daemon had seen by then.
class Turn final : public http::JobTurn {
public:
    Turn(const FakeDaemon& daemon, bool spare) : daemon_(daemon), spare_(spare) {}
    bool step_aside() override {
        events.push_back(fmt::format("aside after {}", daemon_.requests().size()));
        return spare_;
    }
    void step_back() override { events.push_back(fmt::format("back after {}", daemon_.requests().size())); }
    std::vector<std::string> events;

private:
    const FakeDaemon& daemon_;
    bool spare_;
};

// The turn is given back before the request waits for a slot and is sent,
// and taken again once the answer is in, whatever the answer; a pool with
// no thread to spare keeps it.
TEST(Wrappers, ARequestWaitsOnTheDaemonWithoutItsTurn) {
    struct Case {
        std::string name;
        bool daemon_up;
        bool spare;
        std::vector<std::string> events;
        bool answered;
    };
    const std::vector<Case> cases = {
        {"answered", true, true, {"aside after 0", "back after 1"}, true},
        {"no daemon", false, true, {"aside after 0", "back after 0"}, false},
        {"no thread to spare", true, false, {"aside after 0"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto daemon = start({raw_step("status", control::Response::ok(sample_status()))});
        const control::ControlClient client(c.daemon_up ? daemon.socket() : daemon.directory() / "absent.sock",
                                            patient);
        Turn turn(daemon, c.spare);
        std::expected<control::ServiceStatus, std::string> status;
        {
            const http::JobTurnScope scope(&turn);
            status = control_client::status(client);
        }
        EXPECT_EQ(turn.events, c.events);
        EXPECT_EQ(status.has_value(), c.answered);
    }
}

}  // namespace
}  // namespace corvane::web
