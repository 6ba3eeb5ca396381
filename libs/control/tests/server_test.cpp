// The server over real Unix sockets: the raw request-line table, the answer
// bound, the path preparation, the connection limit and the stop.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "libs/control/client.hpp"
#include "libs/control/socket_io.hpp"
#include "libs/control/tests/support.hpp"
#include "libs/sys/fd.hpp"
#include "tests/support/process.hpp"

namespace corvane::control {
namespace {

using namespace corvane::control::test_support;

// The decoder names its known tags in this order inside the "unknown variant" message, and one
// case of RawRequestLines compares that message in full. A tag added, dropped or moved in the
// decoder has to change here as well.
std::string all_tags() {
    return "one of `status`, `device_list`, `device_page`, `inventory_summary`, `device_show`, `device_update`, "
           "`device_monitoring_update`, `device_delete`, `gateway_list`, `lldp_neighbor_list`, "
           "`lldp_neighbor_page`, `bridge_forwarding_list`, `bridge_forwarding_page`, `topology_graph`, "
           "`event_list`, `event_page_with_devices`, `device_events`, `event_acknowledge`, `scan_history`, "
           "`scan_page`, `scan_run`, `storage_status`, `storage_profile_update`, `storage_prune`, `oui_status`, "
           "`oui_update`, `oui_registry_config_update`, `notification_providers`, `snmp_configuration`, "
           "`snmp_community_update`, `notification_test`, `telegram_notification_update`, "
           "`email_notification_update`, `mib_bundle_list`, `mib_bundle_install`, `mib_bundle_enablement_update`, "
           "`vendor_profile_list`, `vendor_profile_upsert`, `vendor_profile_enablement_update`, "
           "`vendor_profile_delete`, `backup_create`, `config_reload`, `config_apply`";
}

// A status request whose body is exactly `size` bytes, padded by an extra key.
std::string status_body(std::size_t size) {
    // The head is 39 bytes and the tail 2, so a size of 65,535 gets 65,494 bytes of padding. The
    // size must be at least 41, because the subtraction is unsigned and would wrap below that. The
    // newline is not counted; the caller appends it.
    std::string head = R"({"version":1,"command":"status","pad":")";
    std::string tail = R"("})";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// An extra key whose value nests `arrays` arrays inside the request object.
std::string nested(std::size_t arrays) {
    // The request object is one level itself, so nested(126) is 127 deep and nested(127) is 128
    // deep. Unlike status_body(), this text already ends with its newline.
    return R"({"version":1,"command":"status","deep":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}\n";
}

// One comparable shape for the ways a raw answer can turn out: the code is "ok", the server's own
// error code, or "undecodable" for bytes that are no response at all.
struct Outcome {
    std::string code;     // "ok" for an answer
    std::string message;  // the error message, or the request as the server decoded it
};

// An answer that carries data must hold a MutationResult, because std::get throws on another
// alternative. The handlers in these tests keep to that by putting the echoed request, or padding,
// in a mutation message.
Outcome outcome_of(const std::string& raw) {
    auto r = decode_response(raw);
    if (!r) return {"undecodable", r.error() + " in " + raw.substr(0, 200)};
    if (const auto* e = r->protocol_error()) return {e->code, e->message};
    return {"ok", std::get<MutationResult>(*r->data()).message};
}

class ServerTest : public ::testing::Test {
protected:
    // Must stay above `socket`: members are initialised in the order of declaration, and the
    // socket's path is built from this one.
    corvane::test_support::TempDir dir = scratch_dir();
    std::filesystem::path socket = dir.path() / "control.sock";
};

// One server takes the whole table, one connection after another, so a refused line must also
// leave it able to answer the next case.
TEST_F(ServerTest, RawRequestLines) {
    RunningServer server(socket);
    const std::string protocol = "control protocol error: ";
    const std::string status = R"({"version":1,"command":"status"})";
    // With shut_write false the peer never signals the end of its input, so the server has to
    // answer from the newline or from the size alone.
    struct Case {
        std::string name;
        std::string bytes;
        bool shut_write;
        std::string code;
        std::string message;  // exact, or a prefix when it ends with "..."
    };
    // A line of 65,536 bytes with its newline passes and one of 65,537 is refused. Columns count
    // bytes of the JSON: the plain status object is 32 bytes long, so a second object starts at
    // column 33. Version 2 fits a u16 and gets through decoding to the handler, while 70000
    // exceeds 65,535 and fails in the decoder.
    const Case cases[] = {
        {"plain", status + "\n", true, "ok", status},
        {"crlf", status + "\r\n", true, "ok", status},
        {"spaces around", "  " + status + "   \n", true, "ok", status},
        {"no newline, write side shut", status, true, "invalid_request",
         protocol + "request must be terminated by a newline"},
        {"nothing sent", "", true, "invalid_request", protocol + "request must be terminated by a newline"},
        {"lone newline", "\n", true, "invalid_request", protocol + "EOF while parsing a value at line 2 column 0"},
        {"bytes after the newline ignored", status + "\n{garbage", false, "ok", status},
        {"body of 65,535 bytes", status_body(65'535) + "\n", true, "ok", status},
        {"body of 65,536 bytes", status_body(65'536) + "\n", true, "invalid_request",
         protocol + "request exceeds message limit"},
        {"body of 65,537 bytes", status_body(65'537) + "\n", false, "invalid_request",
         protocol + "request exceeds message limit"},
        {"two objects", status + status + "\n", true, "invalid_request",
         protocol + "trailing characters at line 1 column 33"},
        {"depth 127", nested(126), true, "ok", status},
        {"depth 128", nested(127), true, "invalid_request", protocol + "recursion limit exceeded..."},
        {"version 2 reaches the handler",
         R"({"version":2,"command":"status"})"
         "\n",
         true, "ok", R"({"version":2,"command":"status"})"},
        {"version 70000",
         R"({"version":70000,"command":"status"})"
         "\n",
         true, "invalid_request", protocol + "invalid value: integer `70000`, expected u16 at line 1 column 16"},
        {"version -1",
         R"({"version":-1,"command":"status"})"
         "\n",
         true, "invalid_request", protocol + "invalid value: integer `-1`, expected u16 at line 1 column 13"},
        {"version 1.5",
         R"({"version":1.5,"command":"status"})"
         "\n",
         true, "invalid_request", protocol + "invalid type: floating point `1.5`, expected u16 at line 1 column 14"},
        {"version as text",
         R"({"version":"1","command":"status"})"
         "\n",
         true, "invalid_request", protocol + "invalid type: string \"1\", expected u16 at line 1 column 14"},
        {"missing version beats a bad tag",
         R"({"command":"Status"})"
         "\n",
         true, "invalid_request", protocol + "missing field `version` at line 1 column 20"},
        {"tags are case-sensitive",
         R"({"version":1,"command":"Status"})"
         "\n",
         true, "invalid_request",
         protocol + "unknown variant `Status`, expected " + all_tags() + " at line 1 column 31"},
        {"version 2 with a bad tag",
         R"({"version":2,"command":"Status"})"
         "\n",
         true, "invalid_request", protocol + "unknown variant `Status`..."},
        {"command twice",
         R"({"version":1,"command":"status","command":"status"})"
         "\n",
         true, "invalid_request", protocol + "duplicate field `command`..."},
        {"version twice",
         R"({"version":1,"version":1,"command":"status"})"
         "\n",
         true, "invalid_request", protocol + "duplicate field `version`..."},
        {"field twice",
         R"({"version":1,"command":"device_show","id":1,"id":2})"
         "\n",
         true, "invalid_request", protocol + "duplicate field `id`..."},
        {"keys in any order",
         R"({"id":42,"command":"device_show","version":1})"
         "\n",
         true, "ok", R"({"version":1,"command":"device_show","id":42})"},
        {"extra keys ignored",
         R"({"version":1,"command":"device_show","id":42,"x":{"y":[1]}})"
         "\n",
         true, "ok", R"({"version":1,"command":"device_show","id":42})"},
        {"optional field absent",
         R"({"version":1,"command":"scan_page","limit":50})"
         "\n",
         true, "ok", R"({"version":1,"command":"scan_page","before_id":null,"limit":50})"},
        {"optional field null",
         R"({"version":1,"command":"scan_page","before_id":null,"limit":50})"
         "\n",
         true, "ok", R"({"version":1,"command":"scan_page","before_id":null,"limit":50})"},
        {"not an object", "[1]\n", true, "invalid_request",
         protocol + "invalid type: sequence, expected struct Request..."},
    };
    for (const auto& c : cases) {
        // The handler echoes the request after decoding it, so got.message shows what decoding
        // did: extra keys are gone, the keys are in a fixed order and an absent before_id has
        // become null.
        Outcome got = outcome_of(send_raw(socket, c.bytes, c.shut_write));
        EXPECT_EQ(got.code, c.code) << c.name << ": " << got.message;
        // The dots are a marker of this table and are cut off before comparing. "recursion limit
        // exceeded..." thus accepts that text with whatever position follows it.
        if (c.message.ends_with("...")) {
            std::string_view prefix(c.message.data(), c.message.size() - 3);
            EXPECT_TRUE(got.message.starts_with(prefix)) << c.name << "\n  got: " << got.message;
        } else {
            EXPECT_EQ(got.message, c.message) << c.name;
        }
    }
}

// Three sizes around 4 MiB, which is 4,194,304 bytes, tell the two checks apart: one byte less
// passes both, the exact figure is sent by the server but refused by the client, and one byte more
// is replaced by the server with a short error.
TEST_F(ServerTest, AnswersUpToTheResponseBound) {
    // The handler pads a mutation message so that the body has the asked size.
    const std::size_t base = encode_response(Response::ok(MutationResult{"pad", "", std::nullopt})).size();
    RunningServer server(socket, [&](const Request& request, const PeerCredentials&) {
        // The request's limit field only carries the wanted body size here. It must not be smaller
        // than base, since the subtraction is unsigned. An 'x' needs no escaping in JSON, so the
        // body grows by exactly one byte for each.
        std::size_t size = std::get<command::MibBundleList>(request.command).limit;
        return Response::ok(MutationResult{"pad", std::string(size - base, 'x'), std::nullopt});
    });
    // Four MiB answers: a time-out no loaded machine reaches (the default
    // two seconds were, building and reading them).
    ControlClient client(socket, std::chrono::seconds(60));
    auto ask = [&](std::uint32_t size) { return client.request({1, command::MibBundleList{size}}); };

    auto fits = ask(4'194'303);
    ASSERT_TRUE(fits) << fits.error().message();
    EXPECT_EQ(std::get<MutationResult>(*fits->data()).message.size(), 4'194'303 - base);

    auto too_long_for_client = ask(4'194'304);
    ASSERT_FALSE(too_long_for_client);
    EXPECT_EQ(too_long_for_client.error(), ControlError::protocol("response exceeds message limit"));

    auto replaced = ask(4'194'305);
    // The exchange itself succeeds this time: the client receives a well-formed response that
    // happens to carry an error, so the code is read from the response and not from error().
    ASSERT_TRUE(replaced) << replaced.error().message();
    EXPECT_EQ(replaced->protocol_error()->code, "response_too_large");
    EXPECT_EQ(replaced->protocol_error()->message, "response exceeds message limit");
}

// Connections that the handler holds until released.
class Gate {
public:
    // Counts the arrival before blocking, so once wait_for(n) returns, n requests are known to be
    // inside the handler. The count never goes down. After open() the wait ends at once, and later
    // requests pass straight through.
    Response hold(const Request& request) {
        std::unique_lock lock(m_);
        ++waiting_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return open_; });
        return echo(request, {});
    }
    void wait_for(int n) {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return waiting_ >= n; });
    }
    // Held requests and wait_for() sleep on the same condition variable with different conditions,
    // so notify_all is needed both here and in hold(); notify_one could wake the wrong sleeper.
    // Nothing closes the gate again.
    void open() {
        std::lock_guard lock(m_);
        open_ = true;
        cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    int waiting_ = 0;
    bool open_ = false;
};

TEST_F(ServerTest, ThirtyThirdConnectionIsClosedUnanswered) {
    // Declared before the server because the handler refers to it: locals are destroyed in reverse
    // order, so the gate outlives the server.
    Gate gate;
    RunningServer server(socket, [&](const Request& r, const PeerCredentials&) { return gate.hold(r); });
    const std::string line = "{\"version\":1,\"command\":\"status\"}\n";
    std::vector<std::thread> peers;
    // Sized in advance so that each peer thread writes its own element and the vector never
    // reallocates under them.
    std::vector<std::string> answers(32);
    for (int i = 0; i < 32; ++i) peers.emplace_back([&, i] { answers[i] = send_raw(socket, line); });
    // Without this wait the extra connection below could get in before one of the 32 and take its
    // place.
    gate.wait_for(32);
    EXPECT_GE(connection_threads(), 32);

    ::testing::internal::CaptureStderr();
    std::string rejected = send_raw(socket, line);
    std::string err = ::testing::internal::GetCapturedStderr();
    // Nothing at all is sent to the refused peer. The reason appears on standard error, which the
    // test can capture because the server runs in this process.
    EXPECT_EQ(rejected, "");
    EXPECT_NE(err.find("control connection rejected: concurrency limit reached\n"), std::string::npos) << err;

    gate.open();
    for (auto& t : peers) t.join();
    for (const auto& a : answers) EXPECT_EQ(outcome_of(a).code, "ok") << a;
    // A peer may have its answer before the server's thread for it has ended, so the count is
    // polled. The request after it shows that the places are given back.
    EXPECT_TRUE(eventually([&] { return connection_threads() == 0; })) << connection_threads();
    EXPECT_EQ(outcome_of(send_raw(socket, line)).code, "ok");
}

// The slow line has no newline, so the server cannot complete it. Its first 39 bytes alone would
// take about 20 seconds at this pace, and a limit that started again with each byte would never
// fire; one on the whole read does.
TEST_F(ServerTest, TricklingPeerIsCutOffByTheWholeReadLimit) {
    RunningServer server(socket);
    sys::UniqueFd fd = connected_to(socket);
    // One byte every 500 ms: each wait is short, the whole read is not.
    const std::string slow = R"({"version":1,"command":"status","pad":"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"})";
    std::size_t sent = 0;
    pollfd p{fd.get(), POLLIN, 0};
    // The poll sets the pace and watches for the answer: 0 means that 500 ms passed with nothing
    // to read, so the next byte goes out, and any other result ends the loop. MSG_NOSIGNAL turns a
    // closed connection into a failed assertion where SIGPIPE would end the test program.
    while (sent < slow.size() && ::poll(&p, 1, 500) == 0)
        ASSERT_EQ(::send(fd.get(), &slow[sent++], 1, MSG_NOSIGNAL), 1);
    ASSERT_LT(sent, slow.size()) << "the server waited for the whole slow line";
    std::string answer;
    char buffer[4096];
    // Reads until recv returns 0, so the test also depends on the server closing the connection
    // after its answer.
    for (ssize_t n; (n = ::recv(fd.get(), buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, n);
    const Outcome timed_out{"invalid_request", "control I/O error: Connection timed out (os error 110)"};
    Outcome got = outcome_of(answer);
    EXPECT_EQ(got.code, timed_out.code);
    EXPECT_EQ(got.message, timed_out.message);

    // A peer that stays silent without closing is answered the same way.
    Outcome silent = outcome_of(send_raw(socket, "", false));
    EXPECT_EQ(silent.code, timed_out.code);
    EXPECT_EQ(silent.message, timed_out.message);
}

TEST_F(ServerTest, RunningOutOfDescriptorsDelaysAConnectionWithoutEndingTheServer) {
    RunningServer server(socket);
    // Everything this test needs is opened before the limit drops: the
    // client's socket and a pipe that stands in for standard error.
    sys::UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int pipe_fds[2];
    // The read end must not block: the polling below reads until the pipe is empty, and a blocking
    // read would then wait without end and keep eventually() from giving up.
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK), 0);
    sys::UniqueFd err_read(pipe_fds[0]), err_write(pipe_fds[1]);
    sys::UniqueFd saved_stderr(::dup(STDERR_FILENO));
    ASSERT_TRUE(saved_stderr.valid());
    const sockaddr_un address = *io::address_of(socket);

    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    // Every descriptor below the lowest free one is taken: a limit there
    // leaves the server none to accept with.
    const int lowest_free = ::dup(STDIN_FILENO);
    ASSERT_GE(lowest_free, 0);
    ::close(lowest_free);
    rlimit tight = original;
    // The limit is one above the highest number that may be handed out. If 0 to 8 are taken, dup
    // returns 9, and a limit of 9 refuses new descriptors while those already open go on working.
    // Only the soft limit is lowered, so it can be raised again afterwards.
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);
    ::dup2(err_write.get(), STDERR_FILENO);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    // On a Unix stream socket connect returns once the connection is queued at the listener,
    // before it is accepted. The request can therefore be sent and wait in the socket's buffer
    // while the server has no descriptor for it.
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    const std::string line = "{\"version\":1,\"command\":\"status\"}\n";
    ASSERT_EQ(::send(client.get(), line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));

    std::string err;
    bool reported = eventually([&] {
        char buffer[512];
        for (ssize_t n; (n = ::read(err_read.get(), buffer, sizeof buffer)) > 0;) err.append(buffer, n);
        // One whole line is enough. The server may report the same failure again while it keeps
        // trying, which is why the check below looks at the start of the text only.
        return err.find("\n") != std::string::npos;
    });
    ::setrlimit(RLIMIT_NOFILE, &original);
    ::dup2(saved_stderr.get(), STDERR_FILENO);
    // Checked only after the limit and standard error are restored, so that a failure can be
    // printed and later tests get their descriptors.
    ASSERT_TRUE(reported);
    EXPECT_TRUE(err.starts_with("control connection failed: control I/O error: Too many open files (os error 24)\n"))
        << err;

    // Once descriptors are free again the waiting connection is served.
    ::shutdown(client.get(), SHUT_WR);
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(client.get(), buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, n);
    EXPECT_EQ(outcome_of(answer).code, "ok") << answer;
    EXPECT_TRUE(server.stop());
}

TEST_F(ServerTest, StaleSocketReplacedLiveSocketKept) {
    {
        // A socket file left behind by a listener that is gone.
        bound_at(socket);
    }
    RunningServer server(socket);
    struct stat st {};
    ASSERT_EQ(::stat(socket.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The mask keeps the permission bits together with setuid, setgid and sticky, so an unexpected
    // special bit would fail the test too.
    EXPECT_EQ(st.st_mode & 07777, 0660u);

    auto second = ControlServer::bind(socket);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(),
              ControlError::io(fmt::format("control socket {} is in use by a running daemon", socket.native())));
    // The refused bind must not have removed or replaced the socket file: the first server still
    // answers on the same path.
    EXPECT_EQ(outcome_of(send_raw(socket, "{\"version\":1,\"command\":\"status\"}\n")).code, "ok");
}

// The target is itself a leftover socket, a kind of file that bind replaces when it stands at the
// path directly. Reached through a link it must be refused, so the check has to look at the link
// and not at what it points to.
TEST_F(ServerTest, NonSocketPathsAreNeverReplaced) {
    const auto target = dir.path() / "elsewhere.sock";
    bound_at(target);
    struct Case {
        std::string name;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"regular file", [&] { std::ofstream(socket) << "x"; }},
        {"directory", [&] { std::filesystem::create_directory(socket); }},
        {"link to a socket", [&] { std::filesystem::create_symlink(target, socket); }},
        {"dangling link", [&] { std::filesystem::create_symlink(dir.path() / "missing", socket); }},
    };
    for (const auto& c : cases) {
        c.make();
        struct stat before {};
        // lstat describes the link itself; stat would fail on the dangling one.
        ASSERT_EQ(::lstat(socket.c_str(), &before), 0);
        auto r = ControlServer::bind(socket);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message(), "control I/O error: refusing to replace non-socket path " + socket.native())
            << c.name;
        struct stat after {};
        ASSERT_EQ(::lstat(socket.c_str(), &after), 0) << c.name;
        // The same inode number shows that the entry was left alone, not deleted and made anew.
        EXPECT_EQ(after.st_ino, before.st_ino) << c.name;
        // Clears the path for the next case. For a link this removes the link and leaves its
        // target in place.
        std::filesystem::remove(socket);
    }
}

TEST_F(ServerTest, ParentDirectoryCreatedPrivateAndCheckedWhenPresent) {
    const auto nested_socket = dir.path() / "run" / "corvane" / "control.sock";
    // Fixes the umask so that the expected modes do not depend on the caller's. With 022 a plain
    // 0777 directory would come out as 0755 and a 0660 file as 0640, so 0750 and 0660 show that
    // the modes are set on purpose. The umask belongs to the whole process and is put back below.
    mode_t old = ::umask(022);
    {
        RunningServer server(nested_socket);
        struct stat st {};
        ASSERT_EQ(::stat(nested_socket.parent_path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0750u);
        ASSERT_EQ(::stat(nested_socket.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0660u);
    }
    ::umask(old);

    // Filled in at run time with the directory's path, hence fmt::runtime: a std::string cannot be
    // checked as a format when compiling.
    const std::string refusal =
        "control I/O error: control socket directory {} must be owned by the daemon user and "
        "not writable by group or others";
    // 0770 lets the group write, 0702 lets others write, and 01777 shows that the sticky bit does
    // not excuse a directory that everyone can write to.
    for (mode_t mode : {0777, 0770, 0702, 01777}) {
        ASSERT_EQ(::chmod(dir.path().c_str(), mode), 0);
        auto r = ControlServer::bind(socket);
        ASSERT_FALSE(r) << std::oct << mode;
        EXPECT_EQ(r.error().message(), fmt::format(fmt::runtime(refusal), dir.path().native())) << std::oct << mode;
    }
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    EXPECT_TRUE(ControlServer::bind(socket));
    if (::geteuid() != 0) GTEST_SKIP() << "SKIPPED: a directory owned by another user needs root";
    // The mode is still the accepted 0755, so the owner alone is the reason for this refusal. The
    // socket path is cleared first, which leaves nothing else for bind to object to.
    ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);
    std::filesystem::remove(socket);
    auto r = ControlServer::bind(socket);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), fmt::format(fmt::runtime(refusal), dir.path().native()));
}

// The idle server covers the simple stop; the second one is stopped while the gate holds a request
// in its handler.
TEST_F(ServerTest, StopRemovesTheSocketAndLetsARequestInFlightFinish) {
    {
        RunningServer idle(socket);
        ASSERT_TRUE(std::filesystem::exists(socket));
        EXPECT_TRUE(idle.stop());
        EXPECT_FALSE(std::filesystem::exists(socket));
    }
    Gate gate;
    RunningServer server(socket, [&](const Request& r, const PeerCredentials&) { return gate.hold(r); });
    std::string answer;
    std::thread peer([&] { answer = send_raw(socket, "{\"version\":1,\"command\":\"status\"}\n"); });
    // Makes sure that the request has reached the handler before the stop begins; otherwise the
    // peer might find the listener already gone.
    gate.wait_for(1);
    // The stop runs on a thread of its own because this one still has to open the gate. Waiting
    // here for a stop that waits for the held request would never end.
    std::thread stopper([&] { EXPECT_TRUE(server.stop()); });
    // The listener goes away first: nobody new gets in while the last request finishes.
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(socket); }));
    gate.open();
    stopper.join();
    peer.join();
    EXPECT_EQ(outcome_of(answer).code, "ok");
}

TEST_F(ServerTest, SocatPrintsOneLine) {
    if (!corvane::test_support::program_installed("socat")) GTEST_SKIP() << "SKIPPED: socat is not installed";
    RunningServer server(socket);
    // The doubled braces are fmt's escape for single ones, and the shell's printf turns the
    // remaining \n into the newline that ends the request.
    auto run = corvane::test_support::run_shell(
        fmt::format("printf '{{\"version\":1,\"command\":\"status\"}}\\n' | socat - UNIX-CONNECT:{}",
                    corvane::test_support::shell_quote(socket.native())));
    ASSERT_TRUE(run) << run.error();
    ASSERT_TRUE(run->exited_zero()) << run->describe();
    // An answer is one line: a single newline in the output means that it was terminated and that
    // none stood inside the JSON.
    EXPECT_EQ(std::count(run->out.begin(), run->out.end(), '\n'), 1) << run->out;
    EXPECT_EQ(outcome_of(run->out).code, "ok") << run->out;
}

}  // namespace
}  // namespace corvane::control
