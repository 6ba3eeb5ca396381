// Who keeps a connection slot and who holds the answers' memory, against
// raw clients on loopback with small limits: a full table takes a new
// client in place of a connection that has not delivered a complete head,
// or whose answers wait on a client that does not read; never one whose
// handler runs. Answers held past the budget are refused before a handler
// runs, and the holders that waited longest give way. Also the table under
// a small descriptor limit, and empty lines before a request line.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <malloc.h>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "libs/sys/fd.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tls.hpp"
#include "web/http/blocking.hpp"
#include "web/http/closes.hpp"
#include "web/http/connection.hpp"
#include "web/http/fair_pool.hpp"
#include "web/http/server.hpp"
#include "web/http/spill.hpp"
#include "web/http/tests/loopback_client.hpp"
#include "web/tests/engine_support.hpp"

namespace corvane::web {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using loopback::dial;
using loopback::send_text;

// Whatever comes within `limit`, until the peer closes ("" and closed then).
struct Received {
    std::string bytes;
    bool closed = false;
};

// Appends to `got` whatever comes within `limit`, until `enough(got)` or
// the peer closes (then true). `enough` sees all that came, uncopied: a
// check that copied it at each read would cost more than the reading of a
// large answer through a small window.
bool receive_into(const sys::UniqueFd& fd, std::chrono::milliseconds limit, std::string& got,
                  const std::function<bool(const std::string&)>& enough) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!(enough && enough(got))) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd.get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
        char buffer[65536];
        const auto n = ::recv(fd.get(), buffer, sizeof buffer, 0);
        if (n <= 0) return true;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return false;
}

Received receive(const sys::UniqueFd& fd, std::chrono::milliseconds limit,
                 const std::function<bool(const std::string&)>& enough = {}) {
    Received r;
    r.closed = receive_into(fd, limit, r.bytes, enough);
    return r;
}

// The statuses of the HTTP/1.1 answers in `bytes`, in order.
std::vector<std::string> statuses(std::string_view bytes) {
    std::vector<std::string> out;
    while (true) {
        const auto end = bytes.find("\r\n\r\n");
        if (end == std::string_view::npos || bytes.substr(0, 9) != "HTTP/1.1 ") break;
        out.emplace_back(bytes.substr(9, 3));
        std::size_t length = 0;
        const auto field = bytes.substr(0, end).find("content-length: ");
        if (field != std::string_view::npos) length = std::stoul(std::string(bytes.substr(field + 16, 20)));
        if (bytes.size() < end + 4 + length) break;
        bytes.remove_prefix(end + 4 + length);
    }
    return out;
}

// A page of `size` bytes whose every 4 KiB differs, so that a piece read
// back from the wrong place shows.
std::string patterned(std::size_t size) {
    std::string page(size, '\0');
    for (std::size_t i = 0; i < page.size(); ++i) page[i] = static_cast<char>('a' + (i / 4096 + i) % 26);
    return page;
}

// "/" answers `page`, anything else a small text.
http::Handler page_or_small(const std::string& page) {
    return [&page](http::Request& r) -> asio::awaitable<http::Response> {
        co_return http::text_response(200, r.target == "/" ? page : std::string("small"));
    };
}

// One request on a new connection, read to the server's close: its status
// line's code, or "closed" when none came.
std::string ask(unsigned short port, std::string_view path, std::uint8_t host = 1) {
    auto fd = dial(port, 0, host);
    if (!fd) return "no connection";
    send_text(fd, fmt::format("GET {} HTTP/1.1\r\nhost: t\r\nconnection: close\r\n\r\n", path));
    const auto r = receive(fd, 20s);
    const auto seen = statuses(r.bytes);
    return seen.empty() ? "closed" : seen.front();
}

// HTTP/2 by prior knowledge, by hand.
std::string h2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
    std::string f;
    const auto n = payload.size();
    f += static_cast<char>(n >> 16);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n);
    f += static_cast<char>(type);
    f += static_cast<char>(flags);
    f += static_cast<char>(stream >> 24);
    f += static_cast<char>(stream >> 16);
    f += static_cast<char>(stream >> 8);
    f += static_cast<char>(stream);
    f.append(payload);
    return f;
}
constexpr std::string_view h2_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// GET / with :authority "t", from HPACK's static table.
const std::string get_root_block = std::string("\x82\x86\x84\x41\x01t", 6);

// The end of stream 1 on a new HTTP/2 connection asking GET /: "answered"
// (its HEADERS came), "RST <code>", or "closed".
std::string h2_ask(unsigned short port) {
    auto fd = dial(port);
    if (!fd) return "no connection";
    send_text(fd, std::string(h2_preface) + h2_frame(4, 0, 0, "") + h2_frame(1, 0x5, 1, get_root_block));
    std::string buffer;
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
        while (buffer.size() >= 9) {
            const auto* b = reinterpret_cast<const unsigned char*>(buffer.data());
            const std::size_t length = (std::size_t{b[0]} << 16) | (std::size_t{b[1]} << 8) | b[2];
            if (buffer.size() < 9 + length) break;
            const auto stream = ((b[5] & 0x7fu) << 24) | (b[6] << 16) | (b[7] << 8) | b[8];
            // A 200 is indexed in HPACK's static table (0x88); the 503 of a
            // refusal goes as literal digits.
            if (stream == 1 && b[3] == 1)
                return std::string_view(buffer).substr(9, length).find("503") != std::string_view::npos ? "503"
                                                                                                        : "answered";
            if (stream == 1 && b[3] == 3 && length == 4)
                return fmt::format("RST {}", (b[9] << 24) | (b[10] << 16) | (b[11] << 8) | b[12]);
            buffer.erase(0, 9 + length);
        }
        const auto r = receive(fd, 1s, [](const std::string& got) { return !got.empty(); });
        if (r.closed) return "closed";
        buffer += r.bytes;
    }
    return "timeout";
}

// "/" answers at once; "/big" is 16 MiB or more (past what the kernel's
// buffers take of a client that reads nothing) from static storage; "/owned" is
// `owned` bytes (8 MiB unless set) of its own; "/hold" runs until released (or 20 s); "/echo" reads
// the body and says how much came, or the body's error.
struct Handlers {
    std::atomic<int> holding{0};
    std::atomic<bool> release{false};
    std::size_t owned = std::size_t{8} << 20;

    http::Handler handler() {
        return [this](http::Request& r) -> asio::awaitable<http::Response> {
            if (r.path() == "/big") {
                static const std::string big(loopback::past_kernel_buffers(16 << 20), 'b');
                http::Response response(200);
                response.set_static_body(big);
                co_return response;
            }
            if (r.path() == "/owned") co_return http::text_response(200, std::string(owned, 'o'));
            if (r.path() == "/hold") {
                ++holding;
                asio::steady_timer pause(co_await asio::this_coro::executor);
                for (int i = 0; i < 2000 && !release; ++i) {
                    pause.expires_after(10ms);
                    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
                }
                --holding;
                co_return http::text_response(200, "held");
            }
            if (r.path() == "/echo") {
                r.body_limit = 1 << 20;
                auto body = co_await r.read_body();
                if (!body)
                    co_return http::text_response(body.error() == http::BodyError::busy ? 503 : 408,
                                                  std::string(http::body_error_text(body.error())));
                co_return http::text_response(200, fmt::format("got {}", body->size()));
            }
            co_return http::text_response(200, "hello");
        };
    }
};

// Patient limits, so that nothing here ends by a deadline: only the slot
// and budget rules decide.
// What the server has not read yet of what `client` (of 127.0.0.1) sent
// it: its socket's rx_queue in /proc/net/tcp; none when it is not listed.
std::optional<std::size_t> server_unread(unsigned short server_port, const sys::UniqueFd& client) {
    sockaddr_in own{};
    socklen_t length = sizeof own;
    if (::getsockname(client.get(), reinterpret_cast<sockaddr*>(&own), &length) != 0) return std::nullopt;
    std::ifstream table("/proc/net/tcp");
    const auto local = fmt::format("0100007F:{:04X}", server_port);
    const auto remote = fmt::format(":{:04X}", ntohs(own.sin_port));
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, from, to, state, queues;
        fields >> slot >> from >> to >> state >> queues;
        if (from != local || !to.ends_with(remote)) continue;
        return std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
    return std::nullopt;
}

http::Limits patient(std::size_t connections) {
    http::Limits limits;
    limits.connections = connections;
    limits.head_time = 30s;
    limits.idle_time = 30s;
    limits.handshake_time = 30s;
    limits.stall_time = 30s;
    return limits;
}

// A full table of connections in each state that costs its client nothing
// (or whose answers wait on it): a new client takes one's place.
TEST(Slots, FullTableTakesANewClient) {
    struct Case {
        std::string name;
        bool tls;
        std::string sent;  // by each of the table's connections
        int receive_buffer = 0;
    };
    const std::string h2_open = std::string(h2_preface) + h2_frame(4, 0, 0, "");
    const std::vector<Case> cases = {
        {"idle", false, ""},
        {"part-way through a request head", false, "GET / HTTP/1.1\r\nhost: t\r\n"},
        {"part-way through the HTTP/2 preface", false, "PRI * HTTP/2.0\r\n"},
        // END_STREAM without END_HEADERS: the head's CONTINUATION never comes.
        {"an HTTP/2 head without its end", false, h2_open + h2_frame(1, 0x1, 1, get_root_block)},
        {"in its TLS handshake", true, std::string("\x16\x03\x01", 3)},
        {"trickling a request body", false, "POST /echo HTTP/1.1\r\nhost: t\r\ncontent-length: 100\r\n\r\nab"},
        // Pipelined 16 MiB answers to a client that reads nothing.
        {"not reading its answers", false,
         std::string("GET /big HTTP/1.1\r\nhost: t\r\n\r\n") + "GET /big HTTP/1.1\r\nhost: t\r\n\r\n", 4096},
    };
    auto dir = corvane::test_support::TempDir::create("web-slots");
    ASSERT_TRUE(dir);
    auto certs = corvane::test_support::make_test_certificates(dir->path(), "DNS:localhost");
    ASSERT_TRUE(certs) << certs.error();
    auto context = http::load_tls_context(certs->server_cert, certs->server_key);
    ASSERT_TRUE(context) << context.error();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Handlers handlers;
        test_support::TestServer server(handlers.handler(), c.tls ? *context : nullptr, patient(4));
        std::vector<sys::UniqueFd> held;
        for (int i = 0; i < 4; ++i) {
            held.push_back(dial(server.port(), c.receive_buffer));
            ASSERT_TRUE(held.back());
            send_text(held.back(), c.sent);
        }
        // The server holds all four and has taken what they sent.
        ASSERT_TRUE(corvane::test_support::poll_until(
            [&] {
                return server.server().holdings()[0] == held.size() && std::ranges::all_of(held, [&](const auto& fd) {
                           return server_unread(server.port(), fd) == 0u;
                       });
            },
            10s, 10ms));
        auto options = test_support::curl_options("GET", false);
        options.ca_file = certs->ca_file;
        const auto normal = test_support::curl(server.base_url() + "/", options);
        EXPECT_EQ(normal.status, 200) << normal.error;
        // One of them gave way (what it was sent read first).
        bool closed = false;
        for (int round = 0; round < 100 && !closed; ++round)
            for (auto& fd : held) closed = closed || receive(fd, 20ms).closed;
        EXPECT_TRUE(closed);
    }
}

// A connection whose handler runs is never replaced, not even for a
// connection that costs nothing: the table refuses the newcomer instead.
TEST(Slots, RunningHandlerIsNeverReplaced) {
    Handlers handlers;
    test_support::TestServer server(handlers.handler(), nullptr, patient(2));
    std::vector<sys::UniqueFd> running;
    for (int i = 0; i < 2; ++i) {
        running.push_back(dial(server.port()));
        send_text(running.back(), "GET /hold HTTP/1.1\r\nhost: t\r\nconnection: close\r\n\r\n");
    }
    ASSERT_TRUE(corvane::test_support::poll_until([&] { return handlers.holding == 2; }, 10s, 10ms));
    EXPECT_EQ(ask(server.port(), "/"), "closed");
    handlers.release = true;
    for (auto& fd : running) EXPECT_EQ(statuses(receive(fd, 20s).bytes), std::vector<std::string>{"200"});
    EXPECT_EQ(ask(server.port(), "/"), "200");
}

// A connection whose set-up fails (out of memory, say), at accept or as
// it is set up, fails alone: the slot it took goes back, the listener goes
// on accepting, and a drain still ends. With a table of two, six failures
// would leave no slot if any leaked.
TEST(Slots, AFailedSetUpGivesItsSlotBack) {
    for (const auto& [tls, at_accept] : {std::pair{false, false}, {true, false}, {false, true}, {true, true}}) {
        SCOPED_TRACE(fmt::format("{}, {}", tls ? "TLS" : "plain", at_accept ? "at accept" : "at set-up"));
        auto dir = corvane::test_support::TempDir::create("web-setup");
        ASSERT_TRUE(dir);
        auto certs = corvane::test_support::make_test_certificates(dir->path(), "DNS:localhost");
        ASSERT_TRUE(certs) << certs.error();
        auto context = http::load_tls_context(certs->server_cert, certs->server_key);
        ASSERT_TRUE(context) << context.error();
        Handlers handlers;
        test_support::TestServer server(handlers.handler(), tls ? *context : nullptr, patient(2));
        if (at_accept)
            http::detail::fail_next_accepts(6);
        else
            http::detail::fail_next_setups(6);
        for (int i = 0; i < 6; ++i) {
            auto fd = dial(server.port());
            ASSERT_TRUE(fd);
            EXPECT_TRUE(receive(fd, 10s).closed);
        }
        auto options = test_support::curl_options("GET", false);
        options.ca_file = certs->ca_file;
        for (int i = 0; i < 3; ++i) {
            const auto normal = test_support::curl(server.base_url() + "/", options);
            EXPECT_EQ(normal.status, 200) << normal.error;
        }
        server.stop();
    }
}

// The HTTP/2 rules through python3-h2's frames (h2_frames.py "slots"), on a
// table of four and a stall time of 500 ms: a window opened a byte at a
// time is slow, not stalled, and does not keep the slot from a new client;
// a connection with a stalled stream keeps it while a handler runs.
TEST(Slots, Http2RawFrames) {
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "SKIPPED: /usr/bin/python3 is not installed";
    auto probe = corvane::test_support::run_program({"/usr/bin/python3", "-c", "import h2"});
    if (!probe || !probe->exited_zero()) GTEST_SKIP() << "SKIPPED: python3-h2 is not installed";
    Handlers handlers;
    auto limits = patient(4);
    limits.stall_time = 500ms;
    const auto base = handlers.handler();
    test_support::TestServer server(
        [&base](http::Request& r) -> asio::awaitable<http::Response> {
            if (r.path() == "/slow") {
                asio::steady_timer pause(co_await asio::this_coro::executor, 1500ms);
                co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            }
            if (r.path() == "/page") co_return http::text_response(200, std::string(2048, 'p'));
            co_return co_await base(r);
        },
        nullptr, limits);
    corvane::test_support::RunOptions options;
    options.time_limit = 120s;
    auto r = corvane::test_support::run_program(
        {"/usr/bin/python3", corvane::test_support::source_dir() + "/web/http/tests/h2_frames.py",
         std::to_string(server.port()), "slots"},
        options);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->exited_zero()) << r->describe() << r->out;
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"answer through a window opened a byte at a time", "TIMEOUT"},
        {"a new client beside windows opened a byte at a time", "200"},
        {"a handler after a stalled stream, the table filling", "200"},
    };
    for (const auto& [name, outcome] : expected) {
        const auto line = fmt::format("{}: ", name);
        const auto at = r->out.find(line);
        ASSERT_NE(at, std::string::npos) << name << "\n" << r->out;
        EXPECT_EQ(r->out.substr(at + line.size(), r->out.find('\n', at) - at - line.size()), outcome) << name;
    }
}

// A request body comes as slowly as its client sends it, but a client that
// sends nothing of it for the stall time gets the body's time-out.
TEST(Slots, RequestBodyStallsButIsNotRated) {
    struct Case {
        const char* name;
        int bytes_sent;  // of 50, a byte every 30 ms, then silence
        std::vector<std::string> statuses;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"trickled a byte at a time, whole", 50, {"200"}, "got 50"},
        {"stopped part-way", 10, {"408"}, "request body timed out"},
    };
    Handlers handlers;
    auto limits = patient(16);
    // The whole body takes longer; a byte comes in a thirtieth of it, or
    // less than a tenth under much load.
    limits.stall_time = 1s;
    test_support::TestServer server(handlers.handler(), nullptr, limits);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto fd = dial(server.port());
        send_text(fd, "POST /echo HTTP/1.1\r\nhost: t\r\ncontent-length: 50\r\n\r\n");
        Received r;
        for (int i = 0; i < c.bytes_sent && statuses(r.bytes).empty() && !r.closed; ++i) {
            send_text(fd, "x");
            const auto more = receive(fd, 30ms);
            r.bytes += more.bytes;
            r.closed = more.closed;
        }
        if (statuses(r.bytes).empty()) r.bytes += receive(fd, 30s).bytes;
        EXPECT_EQ(statuses(r.bytes), c.statuses);
        EXPECT_NE(r.bytes.find(c.text), std::string::npos) << r.bytes;
    }
}

// A request body given to its handler is held until the handler answers:
// counted for its client, which waits (read no further) while it has no
// room, and is refused as busy when room never comes. A body within the
// room is read whole, on either protocol.
TEST(Requests, BodiesHeldByHandlersAreCounted) {
    Handlers handlers;
    auto limits = patient(16);
    limits.stall_time = 500ms;
    limits.request_bytes = 96 << 10;
    test_support::TestServer server(handlers.handler(), nullptr, limits);
    auto dir = corvane::test_support::TempDir::create("web-bodies");
    ASSERT_TRUE(dir) << dir.error();
    struct Case {
        std::size_t bytes;
        int status;
        std::string text;
    };
    const std::vector<Case> cases = {
        {64 << 10, 200, "got 65536"},
        {200 << 10, 503, "the console is busy"},
    };
    for (const bool h2c : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{} bytes over {}", c.bytes, h2c ? "h2c" : "HTTP/1.1"));
            ASSERT_TRUE(dir->write("body", std::string(c.bytes, 'b')));
            auto options = test_support::curl_options("POST", h2c);
            options.body_file = dir->path() / "body";
            options.content_type = "application/octet-stream";
            const auto e = test_support::curl(server.base_url() + "/echo", options);
            EXPECT_EQ(e.status, c.status) << e.error;
            EXPECT_EQ(e.body, c.text);
        }
    }
}

// With no room left for one more answer (two handlers running hold their
// admission), a request waits its turn, on either protocol: refused (503,
// before its handler runs) when no room comes within the wait, answered
// when room comes back meanwhile.
TEST(Answers, BudgetWaitsThenRefuses) {
    Handlers handlers;
    auto limits = patient(16);
    limits.answer_bytes = 40'000;
    limits.answer_wait = 1s;
    test_support::TestServer server(handlers.handler(), nullptr, limits);
    // Where room comes back within the wait, a wait far longer than what
    // the load may add before the room does.
    auto waiting = limits;
    waiting.answer_wait = 60s;
    test_support::TestServer waits(handlers.handler(), nullptr, waiting);
    auto hold_two = [&](unsigned short port) {
        std::vector<sys::UniqueFd> running;
        for (int i = 0; i < 2; ++i) {
            running.push_back(dial(port));
            send_text(running.back(), "GET /hold HTTP/1.1\r\nhost: t\r\nconnection: close\r\n\r\n");
        }
        EXPECT_TRUE(corvane::test_support::poll_until([&] { return handlers.holding == 2; }, 10s, 10ms));
        return running;
    };
    auto running = hold_two(server.port());
    EXPECT_EQ(ask(server.port(), "/"), "503");
    EXPECT_EQ(h2_ask(server.port()), "503");
    handlers.release = true;
    for (auto& fd : running) EXPECT_EQ(statuses(receive(fd, 20s).bytes), std::vector<std::string>{"200"});
    EXPECT_EQ(ask(server.port(), "/"), "200");
    EXPECT_EQ(h2_ask(server.port()), "answered");

    for (const bool h2 : {false, true}) {
        SCOPED_TRACE(h2 ? "HTTP/2" : "HTTP/1.1");
        handlers.release = false;
        running = hold_two(waits.port());
        std::string waited;
        std::thread asker([&] { waited = h2 ? h2_ask(waits.port()) : ask(waits.port(), "/"); });
        std::this_thread::sleep_for(300ms);
        handlers.release = true;
        asker.join();
        EXPECT_EQ(waited, h2 ? "answered" : "200");
        for (auto& fd : running) EXPECT_EQ(statuses(receive(fd, 20s).bytes), std::vector<std::string>{"200"});
    }
}

// Answer memory is shared among clients: a client over its share whose
// answer has made no progress gives way to another client's request (its
// connection closed, short of its answer), while a read that would take a
// client past its share finds no room within its wait and is refused before
// any byte of it. The page is more than the kernel's buffers take of a
// reader that stops, so that what it has not taken stays counted.
TEST(Answers, AClientOverItsShareGivesWayToAnother) {
    Handlers handlers;
    handlers.owned = loopback::past_kernel_buffers(handlers.owned);
    const auto page = handlers.owned;
    auto limits = patient(16);
    limits.answer_bytes = page + page / 2;
    limits.answer_wait = 1s;
    limits.stall_time = 4s;  // and the grace of a holder's last progress
    test_support::TestServer server(handlers.handler(), nullptr, limits);
    // Client 127.0.0.1 takes its page slowly; its second would take it past
    // the whole budget.
    auto reader = dial(server.port(), 4096);
    send_text(reader, "GET /owned HTTP/1.1\r\nhost: t\r\n\r\n");
    // Its answer built and held before the second asks.
    ASSERT_TRUE(corvane::test_support::poll_until([&] { return server.server().holdings()[2] >= page; }, 20s, 10ms));
    // Meanwhile it takes a little at a time, well within the stall time:
    // whatever the second ask's wait takes, its page is not cut for that.
    std::size_t taken = 0;
    std::atomic<bool> trickling{true};
    std::thread trickle([&] {
        while (trickling) {
            char buffer[1024];
            const auto n = ::recv(reader.get(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) taken += static_cast<std::size_t>(n);
            std::this_thread::sleep_for(100ms);
        }
    });
    EXPECT_EQ(ask(server.port(), "/owned"), "503");
    trickling = false;
    trickle.join();
    // Past the grace of its last progress (once its socket takes no more),
    // another client's answer takes its place.
    std::string other = "no try";
    const auto others_until = std::chrono::steady_clock::now() + 120s;
    while (other != "200" && std::chrono::steady_clock::now() < others_until) {
        std::this_thread::sleep_for(500ms);
        other = ask(server.port(), "/owned", 2);
    }
    EXPECT_EQ(other, "200");
    bool closed = false;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!closed && std::chrono::steady_clock::now() < until) {
        const auto r = receive(reader, 100ms);
        taken += r.bytes.size();
        closed = r.closed;
    }
    EXPECT_TRUE(closed);
    EXPECT_LT(taken, page);
}

// A reader that stops taking for a while, short of the stall time (a
// rate-limited client ahead of its pace lets its window shut for seconds),
// keeps its answer when another client asks for the room: the other
// waits and is answered once the reader is done.
TEST(Answers, AReaderPausedWithinTheStallTimeKeepsItsAnswer) {
    Handlers handlers;
    auto limits = patient(64);
    // Far from the 7 s pause, whatever the load adds to it; and the other
    // client waits for as long as the reader may take.
    limits.stall_time = 20s;
    limits.answer_bytes = 12 << 20;
    limits.answer_wait = 60s;
    test_support::TestServer server(handlers.handler(), nullptr, limits);
    // Once answered, the page's size is what its next asks reserve.
    ASSERT_EQ(ask(server.port(), "/owned", 4), "200");
    // A page over its client's share once another client asks.
    auto reader = dial(server.port(), 4096);
    send_text(reader, "GET /owned HTTP/1.1\r\nhost: t\r\nconnection: close\r\n\r\n");
    const auto taken = receive(reader, 20s, [](const std::string& got) { return got.size() >= (1u << 20); }).bytes;
    ASSERT_GE(taken.size(), std::size_t{1} << 20);
    // Another client waits for the room from early in the pause, while a
    // third keeps asking: each ask looks again for room to make.
    const auto paused = std::chrono::steady_clock::now();
    std::this_thread::sleep_until(paused + 300ms);
    std::string other = "no answer";
    std::thread asker([&] { other = ask(server.port(), "/owned", 2); });
    std::vector<sys::UniqueFd> pokes;
    while (std::chrono::steady_clock::now() < paused + 7s) {
        pokes.push_back(dial(server.port(), 0, 3));
        send_text(pokes.back(), "GET / HTTP/1.1\r\nhost: t\r\nconnection: close\r\n\r\n");
        std::this_thread::sleep_for(250ms);
    }
    const auto rest = receive(reader, 30s);
    EXPECT_TRUE(rest.closed);
    EXPECT_EQ(statuses(taken + rest.bytes), std::vector<std::string>{"200"});
    EXPECT_GT(taken.size() + rest.bytes.size(), std::size_t{8} << 20) << "the paused reader was cut";
    asker.join();
    EXPECT_EQ(other, "200");
    for (auto& fd : pokes) EXPECT_EQ(statuses(receive(fd, 20s).bytes), std::vector<std::string>{"200"});
}

// The frames of an HTTP/2 connection, read as they come.
struct H2Frame {
    std::uint8_t type;
    std::uint8_t flags;
    std::uint32_t stream;
    std::string payload;
};
class H2Frames {
public:
    explicit H2Frames(const sys::UniqueFd& fd) : fd_(fd) {}
    // Frames until `done(frame)` holds (that frame, too), the peer closes or
    // `limit` passes: whether `done` held.
    bool until(const std::function<bool(const H2Frame&)>& done, std::chrono::milliseconds limit) {
        const auto by = std::chrono::steady_clock::now() + limit;
        while (true) {
            while (buffer_.size() >= 9) {
                const auto* b = reinterpret_cast<const unsigned char*>(buffer_.data());
                const std::size_t length = (std::size_t{b[0]} << 16) | (std::size_t{b[1]} << 8) | b[2];
                if (buffer_.size() < 9 + length) break;
                H2Frame f{b[3], b[4], ((b[5] & 0x7fu) << 24) | (b[6] << 16) | (b[7] << 8) | b[8],
                          buffer_.substr(9, length)};
                buffer_.erase(0, 9 + length);
                seen.push_back(f);
                if (done(f)) return true;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(by - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            const auto r = receive(fd_, std::min<std::chrono::milliseconds>(left, 200ms),
                                   [](const std::string& got) { return !got.empty(); });
            buffer_ += r.bytes;
            if (r.closed) {
                closed_ = true;
                return false;
            }
        }
    }
    [[nodiscard]] bool closed() const { return closed_; }
    std::vector<H2Frame> seen;

private:
    const sys::UniqueFd& fd_;
    std::string buffer_;
    bool closed_ = false;
};

// A GET of `path` (literal, not indexed) with :authority "t".
std::string get_block(std::string_view path) {
    return std::string("\x82\x86\x04", 3) + static_cast<char>(path.size()) + std::string(path) +
           std::string("\x41\x01t", 3);
}

// An HTTP/2 connection may not be closed while a handler of its runs; when
// its client must give back answer memory for another client, its answers
// built and left unread (a window shut from the start) are reset instead
// (CANCEL), their bytes go back, and the running handler's answer still
// comes. Without the reset its answers stay held: a client whose handlers
// never all rest at once holds any amount.
TEST(Answers, RunningConnectionGivesUpItsUnreadAnswers) {
    Handlers handlers;
    auto limits = patient(16);
    limits.answer_bytes = (8 << 20) + 20'000;
    limits.stall_time = 3s;
    test_support::TestServer server(handlers.handler(), nullptr, limits);
    auto fd = dial(server.port());
    ASSERT_TRUE(fd);
    // SETTINGS_INITIAL_WINDOW_SIZE 0: no answer's body goes out.
    const std::string shut_window("\x00\x04\x00\x00\x00\x00", 6);
    send_text(fd, std::string(h2_preface) + h2_frame(4, 0, 0, shut_window) + h2_frame(1, 0x5, 1, get_block("/hold")) +
                      h2_frame(1, 0x5, 3, get_block("/owned")));
    H2Frames frames(fd);
    const auto reset_of = [](std::uint32_t stream) {
        return [stream](const H2Frame& f) { return f.type == 3 && f.stream == stream; };
    };
    // Its answer's HEADERS went out; then nothing, past the grace.
    ASSERT_TRUE(frames.until([](const H2Frame& f) { return f.type == 1 && f.stream == 3; }, 10s));
    bool reset = false;
    const auto reset_by = std::chrono::steady_clock::now() + 60s;
    while (!reset && std::chrono::steady_clock::now() < reset_by) {
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(ask(server.port(), "/", 2), "200");
        reset = frames.until(reset_of(3), 200ms);
    }
    ASSERT_TRUE(reset) << "stream 3 was not reset";
    EXPECT_EQ(frames.seen.back().payload, std::string("\x00\x00\x00\x08", 4));  // CANCEL
    EXPECT_EQ(handlers.holding, 1);
    // The running handler's answer comes once its window opens.
    handlers.release = true;
    send_text(fd, h2_frame(8, 0, 1, std::string("\x00\x00\x01\x00", 4)));
    std::string body;
    ASSERT_TRUE(frames.until(
        [&](const H2Frame& f) {
            if (f.type == 0 && f.stream == 1) body += f.payload;
            return f.type == 0 && f.stream == 1 && (f.flags & 0x1);
        },
        20s))
        << "stream 1's answer did not come";
    EXPECT_EQ(body, "held");
    EXPECT_TRUE(std::ranges::none_of(frames.seen, [](const H2Frame& f) { return f.type == 3 && f.stream == 1; }));
}

// One HTTP/2 stream of GET `path` from 127.0.0.`host`, its window
// `first` bytes, then `step` more every `every`: what came of its body,
// and whether the console ended it short (a reset, GOAWAY or a close).
class WindowedReader {
public:
    WindowedReader(unsigned short port, std::uint8_t host, std::string_view path, std::uint32_t first,
                   std::uint32_t step, std::chrono::milliseconds every)
        : fd_(dial(port, 0, host)) {
        const auto u32 = [](std::uint32_t v) {
            return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                               static_cast<char>(v)};
        };
        // SETTINGS_INITIAL_WINDOW_SIZE `first`, the connection's window open wide.
        send_text(fd_, std::string(h2_preface) + h2_frame(4, 0, 0, std::string("\x00\x04", 2) + u32(first)) +
                           h2_frame(8, 0, 0, u32(1u << 30)) + h2_frame(1, 0x5, 1, get_block(path)));
        thread_ = std::thread([this, every, update = h2_frame(8, 0, 1, u32(step))] {
            H2Frames frames(fd_);
            auto next = std::chrono::steady_clock::now() + every;
            while (!stop_ && !ended_ && !whole_) {
                const bool over = frames.until(
                    [this](const H2Frame& f) {
                        if (f.type == 0 && f.stream == 1) body_ += f.payload.size();
                        if (f.type == 0 && f.stream == 1 && (f.flags & 0x1)) whole_ = true;
                        if ((f.type == 3 && f.stream == 1) || f.type == 7) ended_ = true;
                        return whole_ || ended_;
                    },
                    100ms);
                if (!over && std::chrono::steady_clock::now() < next && !frames.closed()) continue;
                if (frames.closed() && !whole_) ended_ = true;
                if (std::chrono::steady_clock::now() >= next) {
                    send_text(fd_, update);
                    next += every;
                }
            }
        });
    }
    ~WindowedReader() {
        stop_ = true;
        thread_.join();
    }
    WindowedReader(const WindowedReader&) = delete;
    WindowedReader& operator=(const WindowedReader&) = delete;
    [[nodiscard]] std::size_t body() const { return body_; }
    [[nodiscard]] bool whole() const { return whole_; }
    [[nodiscard]] bool ended() const { return ended_; }

private:
    sys::UniqueFd fd_;
    std::atomic<std::size_t> body_{0};
    std::atomic<bool> whole_{false};
    std::atomic<bool> ended_{false};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Answer memory held by clients that take a byte now and then is taken
// back for another client: progress is weighed by what a holder takes
// against what it holds, not by one byte within the grace. Three addresses
// each hold a page on an HTTP/2 stream whose window let all but 200,000
// bytes through, then a byte every 500 ms (a stall time, and grace, of
// 2 s): another address's page waits for their room and gets it. Beside
// them, readers that take a fair part of their page each grace (a
// fortieth every 250 ms: five graces for the page) keep theirs whole, and
// the other page waits for them to finish.
TEST(Answers, AnswersTakenByTheByteGiveWayToAnotherClient) {
    struct Case {
        const char* name;
        bool trickle;  // else a fair pace
        const char* other;
        bool holders_whole;
    };
    const std::vector<Case> cases = {
        {"a byte now and then", true, "200", false},
        {"a fair part each grace", false, "200", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Handlers handlers;
        handlers.owned = std::size_t{1} << 20;
        const auto page = handlers.owned;
        auto limits = patient(16);
        limits.stall_time = 2s;
        limits.answer_bytes = 3 * page + page / 2;
        limits.answer_wait = 30s;
        test_support::TestServer server(handlers.handler(), nullptr, limits);
        // Once answered, the page's size is what its next asks reserve.
        ASSERT_EQ(ask(server.port(), "/owned", 9), "200");
        const auto cut_before = http::close_tally(http::CloseRule::answer_memory);
        const std::uint32_t tail = 200'000;
        const auto first = c.trickle ? static_cast<std::uint32_t>(page) - tail : static_cast<std::uint32_t>(page / 40);
        const auto step = c.trickle ? 1u : static_cast<std::uint32_t>(page / 40);
        const auto every = c.trickle ? 500ms : 250ms;
        std::vector<std::unique_ptr<WindowedReader>> holders;
        for (std::uint8_t host = 10; host < 13; ++host)
            holders.push_back(std::make_unique<WindowedReader>(server.port(), host, "/owned", first, step, every));
        // Their pages held (and, trickled, all but their tails taken) before the other asks.
        ASSERT_TRUE(corvane::test_support::poll_until(
            [&] {
                return server.server().holdings()[2] >= 3 * page &&
                       std::ranges::all_of(holders, [&](const auto& h) { return !c.trickle || h->body() >= first; });
            },
            20s, 10ms));
        std::string other = "no answer";
        std::thread asker([&] {
            auto fd = dial(server.port(), 0, 2);
            send_text(fd, "GET /owned HTTP/1.1\r\nhost: t\r\nconnection: close\r\n\r\n");
            const auto seen = statuses(receive(fd, 60s).bytes);
            other = seen.empty() ? "closed" : seen.front();
        });
        asker.join();
        EXPECT_EQ(other, c.other);
        if (c.holders_whole) {
            ASSERT_TRUE(corvane::test_support::poll_until(
                [&] { return std::ranges::all_of(holders, [](const auto& h) { return h->whole() || h->ended(); }); },
                60s, 10ms));
            for (const auto& h : holders) {
                EXPECT_TRUE(h->whole());
                EXPECT_EQ(h->body(), page);
            }
            EXPECT_EQ(http::close_tally(http::CloseRule::answer_memory), cut_before);
        } else {
            // A holder notices its connection's end only at its next read:
            // waited for, as the close's count.
            EXPECT_TRUE(corvane::test_support::poll_until(
                [&] {
                    return std::ranges::any_of(holders,
                                               [&](const auto& h) { return h->ended() && h->body() < page; }) &&
                           http::close_tally(http::CloseRule::answer_memory) > cut_before;
                },
                30s, 10ms))
                << "answer-memory closes: " << http::close_tally(http::CloseRule::answer_memory) - cut_before;
        }
    }
}

// Empty lines before a request line are ignored, also before a pipelined
// request; anything else before it is still a bad request.
TEST(Requests, EmptyLinesBeforeARequestLine) {
    Handlers handlers;
    test_support::TestServer server(handlers.handler());
    const std::string get = "GET / HTTP/1.1\r\nhost: t\r\n\r\n";
    const std::string last = "GET / HTTP/1.1\r\nhost: t\r\nconnection: close\r\n\r\n";
    struct Case {
        std::string name;
        std::string sent;
        std::vector<std::string> seen;
    };
    const std::vector<Case> cases = {
        {"one before the first", "\r\n" + last, {"200"}},
        {"one before a pipelined request", get + "\r\n" + last, {"200", "200"}},
        {"several, and a bare LF", get + "\r\n\r\n\n" + last, {"200", "200"}},
        {"a blank that is not empty", get + " \r\n" + last, {"200", "400"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto fd = dial(server.port());
        send_text(fd, c.sent);
        EXPECT_EQ(statuses(receive(fd, 20s).bytes), c.seen);
    }
    // Sent apart: the empty line first, the request a moment later.
    auto fd = dial(server.port());
    send_text(fd, get + "\r\n");
    std::this_thread::sleep_for(100ms);
    send_text(fd, last);
    EXPECT_EQ(statuses(receive(fd, 20s).bytes), (std::vector<std::string>{"200", "200"}));
}

// Under a descriptor limit too small for the table, the table shrinks to
// what the limit leaves after the reserve, and so still fills and replaces
// before accepts fail; the reserve leaves handlers room to open files. Run
// in a child process, whose limit is lowered for good.
TEST(Descriptors, SmallLimitShrinksTheTable) {
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(report[0]);
        rlimit limit{300, 300};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(3);
        auto limits = http::Limits{};
        limits.idle_time = 30s;
        // Each answer opens (and closes) a file, as a daemon request opens a socket.
        test_support::TestServer server(
            [](http::Request&) -> asio::awaitable<http::Response> {
                sys::UniqueFd file(::open("/dev/null", O_RDONLY | O_CLOEXEC));
                co_return http::text_response(file ? 200 : 503, file ? "opened" : "no descriptor");
            },
            nullptr, limits);
        const unsigned short port = server.port();
        if (::write(report[1], &port, sizeof port) != sizeof port) ::_exit(4);
        char done = 0;
        // Serves until the parent closes its end of the pipe (which it shares).
        pollfd p{report[1], 0, 0};
        while (::poll(&p, 1, 60000) == 0) {}
        (void)done;
        ::_exit(0);
    }
    ::close(report[1]);
    unsigned short port = 0;
    ASSERT_EQ(::read(report[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    // More idle connections than the limit allows descriptors.
    std::vector<sys::UniqueFd> idle;
    for (int i = 0; i < 320; ++i) {
        idle.push_back(dial(port));
        ASSERT_TRUE(idle.back());
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(ask(port, "/"), "200");
    idle.clear();
    ::close(report[0]);
    int status = 0;
    ::kill(child, SIGTERM);
    ::waitpid(child, &status, 0);
}

// From `source` (an IPv6 address of this namespace's lo) to ::1; empty
// when it cannot connect.
sys::UniqueFd dial_from(unsigned short port, const std::string& source) {
    sys::UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 from{};
    from.sin6_family = AF_INET6;
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(port);
    to.sin6_addr = in6addr_loopback;
    if (!fd || ::inet_pton(AF_INET6, source.c_str(), &from.sin6_addr) != 1 ||
        ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
        return {};
    return fd;
}

// One request on a keep-alive connection: its answer's status, or
// "closed" when the server closed it instead.
std::string ask_kept(const sys::UniqueFd& fd) {
    if (!fd) return "no connection";
    send_text(fd, "GET / HTTP/1.1\r\nhost: t\r\n\r\n");
    const auto r = receive(fd, 20s, [](const std::string& got) { return !statuses(got).empty(); });
    const auto seen = statuses(r.bytes);
    return seen.empty() ? "closed" : seen.front();
}

// A host counts once however many addresses of its /64 it speaks from. A
// table of 16: a client of another /64 holds 4 idle keep-alive connections
// (each served a request), a host of one /64 the other 12 (as idle, each
// served too), from one address or one each from 12; then 6 connections
// more come, from a third /64 or from the host. The victim keeps 4 of 4
// whatever the host's addresses. (A share per address made a host over 12
// addresses cut it to 1.) Plain HTTP on ::1 in a namespace of its own,
// from addresses of its lo (root only).
TEST(Slots, AHostOverManyAddressesOfItsSlash64ShrinksNoOtherShare) {
    if (auto why = corvane::test_support::missing_namespace_privilege()) GTEST_SKIP() << "SKIPPED: " << *why;
    auto ns = corvane::test_support::Netns::create("slots-v6");
    ASSERT_TRUE(ns) << ns.error();
    const std::string victim = "2001:db8:52::2";
    const auto host = [](int i) { return fmt::format("2001:db8:51::{:x}", i); };
    const auto third = [](int i) { return fmt::format("2001:db8:53::{:x}", i); };
    std::string set_up =
        "sysctl -qw net.ipv6.conf.all.disable_ipv6=0 net.ipv6.conf.default.disable_ipv6=0 "
        "net.ipv6.conf.lo.disable_ipv6=0 && ip -6 addr add " +
        victim + "/128 dev lo nodad";
    for (int i = 1; i <= 12; ++i) set_up += fmt::format(" && ip -6 addr add {}/128 dev lo nodad", host(i));
    for (int i = 1; i <= 6; ++i) set_up += fmt::format(" && ip -6 addr add {}/128 dev lo nodad", third(i));
    auto made = ns->sh(set_up);
    ASSERT_TRUE(made) << made.error();
    corvane::test_support::NetnsScope inside(ns->name());
    ASSERT_TRUE(inside.ok()) << inside.error();
    struct Case {
        int host_addresses;
        bool newcomer_is_host;
    };
    for (const auto& c : {Case{1, false}, Case{12, false}, Case{1, true}, Case{12, true}}) {
        const auto name = fmt::format("the host over {} address{}, 6 more connections from {}", c.host_addresses,
                                      c.host_addresses == 1 ? "" : "es", c.newcomer_is_host ? "it" : "a third /64");
        SCOPED_TRACE(name);
        Handlers handlers;
        test_support::TestServer server(handlers.handler(), nullptr, patient(16), "::1");
        ASSERT_EQ(server.server().connection_table(), 16u);
        std::vector<sys::UniqueFd> victims;
        std::vector<sys::UniqueFd> hosts;
        for (int i = 0; i < 4; ++i) {
            victims.push_back(dial_from(server.port(), victim));
            ASSERT_EQ(ask_kept(victims.back()), "200");
        }
        for (int i = 0; i < 12; ++i) {
            hosts.push_back(dial_from(server.port(), host(c.host_addresses == 1 ? 1 : i + 1)));
            ASSERT_EQ(ask_kept(hosts.back()), "200");
        }
        ASSERT_TRUE(corvane::test_support::poll_until([&] { return server.server().holdings()[0] == 16u; }, 10s, 10ms));
        std::vector<sys::UniqueFd> newcomers;
        int answered = 0;
        for (int i = 0; i < 6; ++i) {
            newcomers.push_back(dial_from(
                server.port(), c.newcomer_is_host ? host(c.host_addresses == 1 ? 1 : i % 12 + 1) : third(i + 1)));
            answered += ask_kept(newcomers.back()) == "200";
        }
        int kept = 0;
        for (const auto& fd : victims) kept += ask_kept(fd) == "200";
        int host_kept = 0;
        for (const auto& fd : hosts) host_kept += ask_kept(fd) == "200";
        std::printf("[ figures  ] %s: the victim keeps %d of 4, the host %d of 12, the newcomers answered %d of 6\n",
                    name.c_str(), kept, host_kept, answered);
        EXPECT_EQ(kept, 4) << "the victim's connections kept";
        // Room for the newcomers comes from the host, over its share.
        EXPECT_EQ(answered, 6) << "the newcomers answered";
    }
}

}  // namespace
}  // namespace corvane::web

namespace corvane::web {
namespace {

// Builds that find no room for what they make wait on the connection's
// executor, not on a pool thread: with a pool of two and two builds
// waiting (behind another client's held memory), another client's job
// still runs, and the builds are served in turn once the memory comes back.
TEST(Pipeline, NoPoolThreadWaitsForRoom) {
    std::atomic<int> holding{0};
    std::atomic<bool> release{false};
    std::atomic<int> attempts{0};
    auto limits = patient(64);
    limits.answer_bytes = 200'000;
    asio::thread_pool pool(2);
    const auto factory = [&](http::Runtime&) -> http::Handler {
        return [&](http::Request& r) -> asio::awaitable<http::Response> {
            http::JobPool jobs{pool, r.job_memory(), r.build_room()};
            const auto executor = co_await asio::this_coro::executor;
            if (r.path() == "/hold") {
                auto reserved = http::run_blocking(jobs, executor, [] { return http::job_reserve(170'000); });
                (void)co_await std::move(reserved);
                ++holding;
                asio::steady_timer pause(executor);
                for (int i = 0; i < 2000 && !release; ++i) {
                    pause.expires_after(10ms);
                    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
                }
                co_return http::text_response(200, "held");
            }
            if (r.path() == "/build") {
                auto built = http::run_blocking(jobs, executor, [&attempts] {
                    ++attempts;
                    return http::job_reserve(150'000);
                });
                const auto result = co_await std::move(built);
                co_return http::text_response(result && *result ? 200 : 503, "built");
            }
            auto quick = http::run_blocking(jobs, executor, [] { return 1; });
            (void)co_await std::move(quick);
            co_return http::text_response(200, "quick");
        };
    };
    test_support::TestServer server(factory, nullptr, limits);
    const test_support::PoolJoinedFirst joined(server, pool, [&] { release = true; });
    auto holder = dial(server.port(), 0, 3);
    send_text(holder, "GET /hold HTTP/1.1\r\nhost: t\r\nconnection: close\r\n\r\n");
    ASSERT_TRUE(corvane::test_support::poll_until([&] { return holding == 1; }, 10s, 10ms));
    // As many as the pool has threads, each from a client of its own (a
    // client's second request would wait behind its first one's room).
    std::vector<sys::UniqueFd> builds;
    for (std::uint8_t i = 0; i < 2; ++i) {
        builds.push_back(dial(server.port(), 0, static_cast<std::uint8_t>(1 + i)));
        send_text(builds.back(), "GET /build HTTP/1.1\r\nhost: t\r\nconnection: close\r\n\r\n");
    }
    ASSERT_TRUE(corvane::test_support::poll_until([&] { return attempts >= 2; }, 10s, 10ms));
    EXPECT_EQ(ask(server.port(), "/quick", 4), "200");
    EXPECT_EQ(attempts, 2);  // both builds still wait for their room
    release = true;
    EXPECT_EQ(statuses(receive(holder, 20s).bytes), std::vector<std::string>{"200"});
    for (auto& fd : builds) EXPECT_EQ(statuses(receive(fd, 20s).bytes), std::vector<std::string>{"200"});
    EXPECT_EQ(attempts, 4);  // each ran again once, with its room
    pool.join();
}

// A refusal decided before any work (no room within the wait, too many
// fields) is answered at once on both protocols: it does not wait again
// for room to hold itself. A path noted larger than all the answer memory
// is served alone, not refused for good.
TEST(Pipeline, RefusalsDoNotWaitAgain) {
    Handlers handlers;
    auto limits = patient(16);
    limits.answer_bytes = 40'000;
    // Long enough that no load on the machine delays one wait past two.
    limits.answer_wait = 6s;
    test_support::TestServer server(handlers.handler(), nullptr, limits);
    // 8 MiB answers, noted for their path: far more than all the memory.
    EXPECT_EQ(ask(server.port(), "/owned"), "200");
    EXPECT_EQ(ask(server.port(), "/owned"), "200");
    std::vector<sys::UniqueFd> running;
    for (int i = 0; i < 2; ++i) {
        running.push_back(dial(server.port()));
        send_text(running.back(), "GET /hold HTTP/1.1\r\nhost: t\r\nconnection: close\r\n\r\n");
    }
    ASSERT_TRUE(corvane::test_support::poll_until([&] { return handlers.holding == 2; }, 10s, 10ms));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(h2_ask(server.port()), "503");
    // Refused after one wait, not two: a second would end past twice the
    // wait, a margin of a whole wait for the machine's load.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2 * limits.answer_wait);
    std::string many_fields = get_root_block;
    for (int i = 0; i < 101; ++i) many_fields += std::string("\x40\x01x\x01y", 5);
    auto fd = dial(server.port());
    send_text(fd, std::string(h2_preface) + h2_frame(4, 0, 0, "") + h2_frame(1, 0x5, 1, many_fields));
    const auto got = receive(fd, 20s, [](const std::string& b) { return b.find("431") != std::string::npos; });
    EXPECT_NE(got.bytes.find("431"), std::string::npos) << "no 431 within 20 s";
    handlers.release = true;
    for (auto& r : running) EXPECT_EQ(statuses(receive(r, 20s).bytes), std::vector<std::string>{"200"});
}

// However a request ends, what it held goes back with it: every share is
// at zero once its connection is gone. A stream reset, a connection that
// says GOAWAY and closes, one that just closes, a drain, a handler that
// throws, and an HTTP/1.1 client that closes, each while its handler runs
// (a handler whose client is gone is asked to stop); and an answer its
// client takes nothing of, ended by the stall time.
TEST(Pipeline, EveryEndingLeavesTheSharesEmpty) {
    struct Case {
        const char* name;
        std::string head;  // after the preface and SETTINGS, on HTTP/2
        std::string then;  // once the handler runs
        bool close = false;
        bool drain = false;
        bool h1 = false;  // HTTP/1.1: `head` is the request as sent
        // An answer its client takes nothing of (its window shut): the
        // connection is left open, and its stall time ends the request.
        bool timeout = false;
    };
    const std::string answer = h2_frame(1, 0x5, 1, std::string("\x82\x86\x41\x01t\x44\x07/answer", 14));
    const std::string hold = h2_frame(1, 0x5, 1, std::string("\x82\x86\x41\x01t\x44\x05/hold", 12));
    const std::string boom = h2_frame(1, 0x5, 1, std::string("\x82\x86\x41\x01t\x44\x05/boom", 12));
    const std::vector<Case> cases = {
        {"a stream reset while its handler runs", hold, h2_frame(3, 0, 1, std::string("\0\0\0\x8", 4))},
        {"GOAWAY and a close while the handler runs", hold, h2_frame(7, 0, 0, std::string(8, '\0')), true},
        {"a close while the handler runs", hold, "", true},
        {"a drain while the handler runs", hold, "", false, true},
        {"a handler that throws", boom, ""},
        {"an HTTP/1.1 client that closes while its handler runs", "GET /hold HTTP/1.1\r\nhost: t\r\n\r\n", "", true,
         false, true},
        {"an answer its client takes nothing of", answer, "", false, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> holding{0};
        std::atomic<bool> stopped{false};
        auto limits = patient(16);
        limits.stall_time = 1s;
        test_support::TestServer server(
            [&](http::Request& r) -> asio::awaitable<http::Response> {
                if (r.path() == "/boom") throw std::runtime_error("boom");
                if (r.path() == "/answer") co_return http::text_response(200, std::string(1 << 20, 'a'));
                ++holding;
                asio::steady_timer pause(co_await asio::this_coro::executor);
                // A stop shows as a wait cut short, or as the exception of
                // the next wait when it came between two.
                try {
                    for (int i = 0; i < 6000; ++i) {
                        pause.expires_after(10ms);
                        auto [ec] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
                        if (ec) break;
                    }
                } catch (...) {
                    stopped = true;
                    throw;
                }
                stopped = (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
                co_return http::text_response(200, std::string(1 << 20, 'h'));
            },
            nullptr, limits);
        auto fd = dial(server.port());
        const std::string settings =
            c.timeout ? h2_frame(4, 0, 0, std::string("\0\x4\0\0\0\0", 6)) : h2_frame(4, 0, 0, "");
        send_text(fd, (c.h1 ? std::string() : std::string(h2_preface) + settings) + c.head);
        const bool runs = c.head != boom && !c.timeout;
        if (runs) {
            ASSERT_TRUE(corvane::test_support::poll_until([&] { return holding == 1; }, 10s, 10ms));
        }
        send_text(fd, c.then);
        if (c.drain) server.drain();
        if (c.close) fd = sys::UniqueFd();
        (void)receive(fd, 300ms);
        if (!c.timeout) fd = sys::UniqueFd();
        if (runs) {
            // Asked to stop, not left to run its minute.
            EXPECT_TRUE(corvane::test_support::poll_until([&] { return stopped.load(); }, 30s, 10ms));
        }
        EXPECT_TRUE(corvane::test_support::poll_until(
            [&] {
                const auto held = server.server().holdings();
                return held[0] == 0 && held[2] == 0 && held[3] == 0;
            },
            30s, 10ms))
            << fmt::format("{}", fmt::join(server.server().holdings(), " "));
    }
}

}  // namespace
}  // namespace corvane::web

namespace corvane::web {
namespace {

// A client that asks and closes at once: its request's job, about to start
// after the handler's own work (which no close watch interrupts), sees the
// close already in the socket and is not run. A client still there has its
// job run.
TEST(Pipeline, AJobOfAClientAlreadyGoneIsNotRun) {
    std::atomic<int> ran{0};
    std::atomic<int> served{0};
    auto limits = patient(16);
    asio::thread_pool pool(2);
    http::FairPool turns(pool, 2);
    const auto factory = [&](http::Runtime&) -> http::Handler {
        return [&](http::Request& r) -> asio::awaitable<http::Response> {
            struct Served {
                std::atomic<int>& n;
                ~Served() { ++n; }
            } count{served};
            // Work on the strand, as a page's own checks are: the close
            // arrives meanwhile.
            std::this_thread::sleep_for(100ms);
            http::JobPool jobs{pool, r.job_memory(), r.build_room(), &turns, http::client_of(r.peer.address())};
            const auto executor = co_await asio::this_coro::executor;
            auto job = http::run_blocking(jobs, executor, [&] { return ++ran; });
            const auto result = co_await std::move(job);
            co_return http::text_response(result ? 200 : 503, "pooled");
        };
    };
    test_support::TestServer server(factory, nullptr, limits);
    const test_support::PoolJoinedFirst joined(server, pool);
    {
        auto fd = dial(server.port());
        send_text(fd, "GET /pooled HTTP/1.1\r\nhost: t\r\n\r\n");
    }
    ASSERT_TRUE(corvane::test_support::poll_until([&] { return served == 1; }, 10s, 10ms));
    EXPECT_EQ(ran, 0) << "the job of a client that had closed ran";
    EXPECT_EQ(ask(server.port(), "/pooled"), "200");
    EXPECT_EQ(ran, 1);
}

// A request whose job waits for its turn on the pool holds nothing there:
// its connection stands as queued, so a full table of them (one client's
// jobs behind its own running one) gives a slot to a newcomer, while the
// connection whose job runs is kept.
TEST(Pipeline, AJobWaitingItsTurnLeavesItsSlotToANewClient) {
    std::atomic<int> started{0};
    std::atomic<bool> release{false};
    auto limits = patient(8);
    asio::thread_pool pool(2);
    http::FairPool turns(pool, 1);
    const auto factory = [&](http::Runtime&) -> http::Handler {
        return [&](http::Request& r) -> asio::awaitable<http::Response> {
            if (r.path() != "/pooled") co_return http::text_response(200, "quick");
            http::JobPool jobs{pool, r.job_memory(), r.build_room(), &turns, http::client_of(r.peer.address())};
            const auto executor = co_await asio::this_coro::executor;
            auto ran = http::run_blocking(jobs, executor, [&] {
                ++started;
                for (int i = 0; i < 4000 && !release; ++i) std::this_thread::sleep_for(5ms);
                return 1;
            });
            (void)co_await std::move(ran);
            co_return http::text_response(200, "pooled");
        };
    };
    test_support::TestServer server(factory, nullptr, limits);
    const test_support::PoolJoinedFirst joined(server, pool, [&] { release = true; });
    const auto pooled = [&] {
        auto fd = dial(server.port());
        send_text(fd, "GET /pooled HTTP/1.1\r\nhost: t\r\nconnection: close\r\n\r\n");
        return fd;
    };
    std::vector<sys::UniqueFd> conns;
    conns.push_back(pooled());
    ASSERT_TRUE(corvane::test_support::poll_until([&] { return started == 1; }, 10s, 10ms));
    while (conns.size() < limits.connections) conns.push_back(pooled());
    ASSERT_TRUE(corvane::test_support::poll_until(
        [&] { return turns.queued() + 1 == conns.size() && server.server().holdings()[0] == conns.size(); }, 10s,
        10ms));
    EXPECT_EQ(ask(server.port(), "/", 2), "200");
    release = true;
    EXPECT_EQ(statuses(receive(conns.front(), 20s).bytes), std::vector<std::string>{"200"});
    std::size_t answered = 0;
    for (std::size_t i = 1; i < conns.size(); ++i) answered += statuses(receive(conns[i], 20s).bytes).size();
    EXPECT_LT(answered, conns.size() - 1) << "no waiting connection gave way";
    EXPECT_EQ(started, static_cast<int>(answered) + 1) << "a job of a connection that gave way ran";
}

// A job waits for its turn on the pool no longer than a request waits for
// answer memory: past that it leaves its line unrun, and its request is
// refused (503, before any byte) and gives back its admission; unless a job
// of a request that may not be repeated has run already (its handler's
// answer stands). One whose turn comes within the wait is served. (Another
// client's job holds the pool's one turn: beside it, no one's part is a
// whole turn past it.)
TEST(Pipeline, AWaitForAPoolTurnEnds) {
    struct Case {
        const char* name;
        std::chrono::milliseconds wait;
        const char* method;
        const char* status;
        int ran;  // of the request's jobs
    };
    const Case cases[] = {
        {"past the wait", 200ms, "GET", "503", 0},
        {"within the wait", 30s, "GET", "200", 1},
        {"past the wait, a job of a POST has run", 200ms, "POST", "500", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool refused = std::string_view(c.status) != "200";
        std::atomic<int> holding{0};
        std::atomic<bool> release{false};
        std::atomic<int> ran{0};
        auto limits = patient(16);
        limits.answer_wait = c.wait;
        asio::thread_pool pool(3);
        http::FairPool turns(pool, 1);
        const auto factory = [&](http::Runtime&) -> http::Handler {
            return [&](http::Request& r) -> asio::awaitable<http::Response> {
                http::JobPool jobs{pool, r.job_memory(), r.build_room(), &turns, http::client_of(r.peer.address())};
                const auto executor = co_await asio::this_coro::executor;
                if (r.path() == "/hold") {
                    auto held = http::run_blocking(jobs, executor, [&] {
                        ++holding;
                        for (int i = 0; i < 4000 && !release; ++i) std::this_thread::sleep_for(5ms);
                        return 0;
                    });
                    (void)co_await std::move(held);
                    co_return http::text_response(200, "held");
                }
                if (r.method == "POST") {
                    // Its first job runs before the turns are taken.
                    auto first = http::run_blocking(jobs, executor, [&] { return ++ran; });
                    (void)co_await std::move(first);
                    asio::steady_timer pause(executor);
                    while (holding < 1) {
                        pause.expires_after(5ms);
                        (void)co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
                    }
                }
                auto job = http::run_blocking(jobs, executor, [&] { return ++ran; });
                const auto result = co_await std::move(job);
                co_return http::text_response(result ? 200 : 500, "pooled");
            };
        };
        test_support::TestServer server(factory, nullptr, limits);
        const test_support::PoolJoinedFirst joined(server, pool, [&] { release = true; });
        struct Release {
            std::atomic<bool>& release;
            ~Release() { release = true; }
        } release_at_end{release};
        auto fd = dial(server.port());
        const auto ask_pooled = [&] {
            send_text(fd,
                      fmt::format("{} /pooled HTTP/1.1\r\nhost: t\r\ncontent-length: 0\r\nconnection: close\r\n\r\n",
                                  c.method));
        };
        std::size_t own = 0;  // the POST's admission, counted before the holders'
        if (std::string_view(c.method) == "POST") {
            ask_pooled();
            ASSERT_TRUE(corvane::test_support::poll_until([&] { return ran == 1; }, 10s, 1ms));
            own = server.server().holdings()[2];
        }
        std::vector<sys::UniqueFd> holders;
        holders.push_back(dial(server.port(), 0, 3));
        send_text(holders.back(), "GET /hold HTTP/1.1\r\nhost: t\r\nconnection: close\r\n\r\n");
        ASSERT_TRUE(corvane::test_support::poll_until([&] { return holding == 1; }, 10s, 10ms));
        const auto held = server.server().holdings()[2] - own;
        if (std::string_view(c.method) != "POST") ask_pooled();
        ASSERT_TRUE(corvane::test_support::poll_until([&] { return turns.queued() == 1; }, 10s, 1ms));
        if (!refused) release = true;
        const auto answer = receive(fd, 20s);
        EXPECT_EQ(statuses(answer.bytes), std::vector<std::string>{c.status}) << answer.bytes.substr(0, 200);
        EXPECT_TRUE(answer.closed);
        if (refused) {
            // Out of the line, its admission given back, its connection gone.
            EXPECT_EQ(turns.queued(), 0u);
            EXPECT_TRUE(corvane::test_support::poll_until(
                [&] { return server.server().holdings()[2] == held && server.server().holdings()[0] == 2; }, 10s, 10ms))
                << fmt::format("{}", fmt::join(server.server().holdings(), " "));
            release = true;
        }
        for (auto& h : holders) EXPECT_EQ(statuses(receive(h, 20s).bytes), std::vector<std::string>{"200"});
        EXPECT_EQ(ran, c.ran);
        EXPECT_TRUE(corvane::test_support::poll_until(
            [&] {
                const auto now = server.server().holdings();
                return now[0] == 0 && now[2] == 0 && now[3] == 0;
            },
            10s, 10ms))
            << fmt::format("{}", fmt::join(server.server().holdings(), " "));
    }
}

// A body is counted before its client is invited to send it: with no room
// for it, the answer is the refusal alone, not "100 Continue" and then the
// refusal of a body the client was asked for.
TEST(Pipeline, NoContinueForABodyWithoutRoom) {
    Handlers handlers;
    auto limits = patient(16);
    limits.request_bytes = 100'000;
    limits.stall_time = 1s;
    test_support::TestServer server(handlers.handler(), nullptr, limits);
    auto fd = dial(server.port());
    send_text(fd,
              "POST /echo HTTP/1.1\r\nhost: t\r\ncontent-length: 1000000\r\nexpect: 100-continue\r\n"
              "connection: close\r\n\r\n");
    const auto r = receive(fd, 10s);
    EXPECT_EQ(r.bytes.find("100 Continue"), std::string::npos) << r.bytes.substr(0, 200);
    EXPECT_EQ(statuses(r.bytes), std::vector<std::string>{"503"}) << r.bytes.substr(0, 200);
}

}  // namespace
}  // namespace corvane::web

namespace corvane::web {
namespace {

// What this process's heap holds allocated (not what it keeps free).
std::size_t live_heap_bytes() {
    const auto info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

// A HEAD's page is not kept while its fields wait to go out: HEADs asked on
// a connection whose writer is held by an answer its client does not read
// leave no pages behind them.
TEST(Ledger, AHeadKeepsNoPage) {
    constexpr int heads = 12;
    std::atomic<int> answered{0};
    const std::string big(16 << 20, 'b');
    auto limits = patient(16);
    limits.answer_bytes = 512u << 20;
    limits.h2_answers = 64;
    test_support::TestServer server(
        [&](http::Request& r) -> asio::awaitable<http::Response> {
            if (r.path() == "/big") {
                http::Response response(200);
                response.set_static_body(big);
                co_return response;
            }
            ++answered;
            co_return http::text_response(200, std::string(8 << 20, 'p'));
        },
        nullptr, limits);
    auto fd = dial(server.port(), 4096);
    // The big answer fills the socket and holds the writer (its bytes
    // counted while the write waits); the HEADs' fields queue behind it.
    send_text(fd, std::string(h2_preface) + h2_frame(4, 0, 0, std::string("\0\x4\x7f\xff\xff\xff", 6)) +
                      h2_frame(8, 0, 0, std::string("\x7f\xff\0\0", 4)) +
                      h2_frame(1, 0x5, 1, std::string("\x82\x86\x41\x01t\x44\x04/big")));
    const auto writing = [&] { return server.server().holdings()[2] >= 60000; };
    ASSERT_TRUE(corvane::test_support::poll_until(
        [&] { return writing() && !corvane::test_support::poll_until([&] { return !writing(); }, 300ms, 5ms); }, 20s,
        10ms))
        << "the writer was never held";
    std::string sent;
    for (int i = 0; i < heads; ++i)
        sent += h2_frame(1, 0x5, static_cast<std::uint32_t>(3 + 2 * i),
                         std::string("\x42\x04HEAD\x86\x41\x01t\x44\x05/page"));
    const auto before = live_heap_bytes();
    send_text(fd, sent);
    ASSERT_TRUE(corvane::test_support::poll_until([&] { return answered == heads; }, 20s, 10ms));
    // Each page was 8 MiB: kept until their fields go out, they would be
    // 96 MiB for as long as the writer is held.
    const auto grown = [&] {
        const auto now = live_heap_bytes();
        return now - std::min(before, now);
    };
    EXPECT_TRUE(corvane::test_support::poll_until([&] { return grown() < (std::size_t{24} << 20); }, 10s, 10ms))
        << "the heap holds " << (grown() >> 20) << " MiB more";
    EXPECT_TRUE(corvane::test_support::poll_until(
        [&] { return server.server().holdings()[2] < (std::size_t{2} << 20); }, 10s, 10ms));
}

// A job still running when its request ended counts what it goes on
// building: the request's credit went back with its answer. Stopped by a
// stream reset, the connection still there, it is counted for its client
// until it ends; its client gone, it finds no room and builds nothing.
TEST(Ledger, AStoppedJobDrawsOnNoCredit) {
    std::atomic<int> phase{0};
    std::atomic<bool> go_on{false};
    std::atomic<bool> done{false};
    std::atomic<int> reserved{-1};
    auto limits = patient(16);
    limits.answer_bytes = 64u << 20;
    asio::thread_pool pool(2);
    const auto factory = [&](http::Runtime&) -> http::Handler {
        return [&](http::Request& r) -> asio::awaitable<http::Response> {
            http::JobPool jobs{pool, r.job_memory(), r.build_room()};
            const auto executor = co_await asio::this_coro::executor;
            if (!r.query()) {
                // Noted as a large page: the next request's admission is as large.
                auto built = http::run_blocking(jobs, executor, [] { return http::job_reserve(8u << 20); });
                (void)co_await std::move(built);
                co_return http::text_response(200, "learnt");
            }
            auto job = http::run_blocking(jobs, executor, [&] {
                phase = 1;
                while (!go_on) std::this_thread::sleep_for(1ms);
                reserved = http::job_reserve(6u << 20) ? 1 : 0;
                phase = 2;
                while (!done) std::this_thread::sleep_for(1ms);
                return 1;
            });
            (void)co_await std::move(job);
            co_return http::text_response(200, "built");
        };
    };
    test_support::TestServer server(factory, nullptr, limits);
    const test_support::PoolJoinedFirst joined(server, pool, [&] {
        go_on = true;
        done = true;
    });
    const auto answers = [&] { return server.server().holdings()[2]; };
    for (const bool reset : {true, false}) {
        SCOPED_TRACE(reset ? "a stream reset" : "its client gone");
        phase = 0;
        go_on = false;
        done = false;
        reserved = -1;
        EXPECT_EQ(ask(server.port(), "/page"), "200");
        auto fd = dial(server.port());
        if (reset) {
            send_text(fd, std::string(h2_preface) + h2_frame(4, 0, 0, "") +
                              h2_frame(1, 0x5, 1, std::string("\x82\x86\x41\x01t\x44\x0a/page?stop")));
        } else {
            send_text(fd, "GET /page?stop HTTP/1.1\r\nhost: t\r\n\r\n");
        }
        ASSERT_TRUE(corvane::test_support::poll_until([&] { return phase == 1; }, 10s, 1ms));
        if (reset)
            send_text(fd, h2_frame(3, 0, 1, std::string("\0\0\0\x8", 4)));
        else
            fd = sys::UniqueFd();
        // The request ends; its job runs on, holding nothing yet.
        EXPECT_TRUE(corvane::test_support::poll_until([&] { return answers() < (std::size_t{1} << 20); }, 10s, 10ms))
            << answers();
        // Its client gone, its connection has left the shares.
        if (!reset) {
            EXPECT_TRUE(
                corvane::test_support::poll_until([] { return http::detail::live_connections() == 0; }, 10s, 10ms));
        }
        go_on = true;
        ASSERT_TRUE(corvane::test_support::poll_until([&] { return phase == 2; }, 10s, 1ms));
        if (reset) {
            EXPECT_EQ(reserved, 1);
            EXPECT_GE(answers(), std::size_t{6} << 20);
        } else {
            EXPECT_EQ(reserved, 0) << "built on the credit of a request that had ended";
        }
        done = true;
        EXPECT_TRUE(corvane::test_support::poll_until([&] { return answers() < (std::size_t{1} << 20); }, 10s, 10ms))
            << answers();
    }
    pool.join();
}

// What a job has counted stays counted until the job ends, not until its
// request does: its client gone (the connection leaves the shares) or its
// handler's own time limit passed (the handler answers while the job runs
// on), the request ends and its job still holds its build; that goes back
// when the job ends. Drawn on the request's credit (a path known as large)
// or taken past it.
TEST(Ledger, AJobsMemoryIsCountedUntilTheJobEnds) {
    constexpr std::size_t built = 3u << 20;
    struct Case {
        const char* name;
        bool close;   // the client closes; otherwise the handler stops waiting
        bool credit;  // the path is known as large: admission reserved the build
    };
    const Case cases[] = {
        {"client gone, past the credit", true, false},
        {"client gone, on the credit", true, true},
        {"time limit, past the credit", false, false},
        {"time limit, on the credit", false, true},
    };
    std::atomic<int> phase{0};
    std::atomic<int> row{0};       // the row under way, from 1
    std::atomic<int> released{0};  // the jobs of rows up to this one end
    std::atomic<int> ended{0};
    auto limits = patient(16);
    limits.answer_bytes = 64u << 20;
    asio::thread_pool pool(2);
    const auto factory = [&](http::Runtime&) -> http::Handler {
        return [&](http::Request& r) -> asio::awaitable<http::Response> {
            http::JobPool jobs{pool, r.job_memory(), r.build_room()};
            const auto executor = co_await asio::this_coro::executor;
            if (r.query() == "learn") {
                auto learnt = http::run_blocking(jobs, executor, [] { return http::job_reserve(8u << 20); });
                (void)co_await std::move(learnt);
                co_return http::text_response(200, "learnt");
            }
            auto job = http::run_blocking(jobs, executor, [&, mine = row.load()] {
                struct Ended {
                    std::atomic<int>& n;
                    ~Ended() { ++n; }
                } count{ended};
                if (!http::job_reserve(built)) return 0;
                phase = 1;
                while (released < mine) std::this_thread::sleep_for(1ms);
                return 1;
            });
            if (r.query() == "wait") {
                (void)co_await std::move(job);
                co_return http::text_response(200, "built");
            }
            // The handler's own limit: it gives up once the job has built.
            auto limit = [&]() -> asio::awaitable<void> {
                asio::steady_timer pause(executor);
                while (phase != 1) {
                    pause.expires_after(5ms);
                    (void)co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
                }
            };
            using namespace asio::experimental::awaitable_operators;
            (void)co_await (std::move(job) || limit());
            co_return http::text_response(200, "gave up");
        };
    };
    test_support::TestServer server(factory, nullptr, limits);
    // Every job ends, whatever failed, and the pool is joined before the
    // server goes.
    const test_support::PoolJoinedFirst joined(server, pool, [&] { released = 1 << 30; });
    const auto answers = [&] { return server.server().holdings()[2]; };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        phase = 0;
        ++row;
        const auto path = fmt::format("/page{}", row.load());
        if (c.credit) {
            ASSERT_EQ(ask(server.port(), path + "?learn"), "200");
        }
        auto fd = dial(server.port());
        send_text(fd, fmt::format("GET {}?{} HTTP/1.1\r\nhost: t\r\n\r\n", path, c.close ? "wait" : "stop"));
        ASSERT_TRUE(corvane::test_support::poll_until([&] { return phase == 1; }, 10s, 1ms));
        EXPECT_GE(answers(), built);
        if (c.close) {
            fd = sys::UniqueFd();
            ASSERT_TRUE(
                corvane::test_support::poll_until([] { return http::detail::live_connections() == 0; }, 10s, 10ms));
        } else {
            // Answered: the request has ended, its connection stays.
            EXPECT_EQ(statuses(receive(fd, 10s, [](const std::string& b) { return !statuses(b).empty(); }).bytes),
                      std::vector<std::string>{"200"});
        }
        EXPECT_GE(answers(), built) << "the request's end gave back what its job still holds";
        released = row.load();
        fd = sys::UniqueFd();
        ASSERT_TRUE(corvane::test_support::poll_until([&] { return ended == row; }, 10s, 1ms));
        EXPECT_TRUE(corvane::test_support::poll_until(
            [&] {
                const auto held = server.server().holdings();
                return held[0] == 0 && held[2] == 0 && held[3] == 0;
            },
            10s, 10ms))
            << fmt::format("{}", fmt::join(server.server().holdings(), " "));
    }
}

// A connection that fails while it is served (its session could not be
// made) ends as any other: its slot goes back and a drain without grace
// ends.
TEST(Ledger, AFailedSessionEndsItsConnection) {
    Handlers handlers;
    auto server = std::make_unique<test_support::TestServer>(handlers.handler(), nullptr, patient(4));
    for (const bool h2 : {false, true}) {
        SCOPED_TRACE(h2 ? "HTTP/2" : "HTTP/1.1");
        http::detail::fail_next_sessions(1);
        auto fd = dial(server->port());
        send_text(fd, h2 ? std::string(h2_preface) + h2_frame(4, 0, 0, "")
                         : std::string("GET / HTTP/1.1\r\nhost: t\r\n\r\n"));
        EXPECT_TRUE(receive(fd, 10s).closed);
        if (!corvane::test_support::poll_until([&] { return server->server().holdings()[0] == 0; }, 10s, 10ms)) {
            // Its drain would never end: left behind rather than waited for.
            ADD_FAILURE() << "the failed connection kept its slot";
            (void)server.release();
            return;
        }
    }
    EXPECT_EQ(ask(server->port(), "/"), "200");
    server->stop();  // a drain without grace: it ends only when every connection has
}

// HTTP/1.1 request heads are counted for their client while their requests are served.
TEST(Ledger, Http1HeadsAreCounted) {
    Handlers handlers;
    test_support::TestServer server(handlers.handler(), nullptr, patient(8));
    const auto idle = [&] {
        auto fd = dial(server.port());
        send_text(fd, "GET / HTTP/1.1\r\nhost: t\r\n\r\n");
        (void)receive(fd, 5s, [](const std::string& b) { return b.find("hello") != std::string::npos; });
        const auto held = server.server().holdings()[3];
        return std::pair{std::move(fd), held};
    };
    auto [plain, own] = idle();  // a connection's own memory, with no request under way
    auto fd = dial(server.port());
    send_text(fd, "GET /hold HTTP/1.1\r\nhost: t\r\nx-large: " + std::string(12000, 'x') + "\r\n\r\n");
    ASSERT_TRUE(corvane::test_support::poll_until([&] { return handlers.holding == 1; }, 10s, 10ms));
    EXPECT_GE(server.server().holdings()[3], 2 * own + 12000);
    handlers.release = true;
    EXPECT_EQ(
        statuses(receive(fd, 20s, [](const std::string& b) { return b.find("held") != std::string::npos; }).bytes),
        std::vector<std::string>{"200"});
    EXPECT_TRUE(corvane::test_support::poll_until([&] { return server.server().holdings()[3] <= 2 * own; }, 10s, 10ms));
}

// An HTTP/1.1 client over TLS that says close_notify (or closes) while its
// handler runs has gone as surely as one that closes: its request is asked
// to stop, also when the close watch first woke with nothing to read.
// Bytes of a next request instead leave it to run.
TEST(Ledger, Http1CloseNotifyStopsTheRequest) {
    auto dir = corvane::test_support::TempDir::create("web-close-notify");
    ASSERT_TRUE(dir);
    auto certs = corvane::test_support::make_test_certificates(dir->path(), "DNS:localhost");
    ASSERT_TRUE(certs) << certs.error();
    auto context = http::load_tls_context(certs->server_cert, certs->server_key);
    ASSERT_TRUE(context) << context.error();
    std::atomic<int> holding{0};
    std::atomic<int> running{0};
    std::atomic<int> stopped{0};
    std::atomic<bool> release{false};
    // Held for a minute unless stopped or released: longer than any wait below.
    test_support::TestServer server(
        [&](http::Request&) -> asio::awaitable<http::Response> {
            ++holding;
            ++running;
            const std::shared_ptr<void> ends(nullptr, [&](void*) { --running; });
            asio::steady_timer pause(co_await asio::this_coro::executor);
            try {
                for (int i = 0; i < 6000 && !release; ++i) {
                    pause.expires_after(10ms);
                    auto [ec] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
                    if (ec) break;
                }
            } catch (...) {
                ++stopped;
                throw;
            }
            if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) ++stopped;
            co_return http::text_response(200, "held");
        },
        *context, patient(4));
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    ASSERT_TRUE(ctx);
    enum class Then { close_notify, close, next_request };
    struct Row {
        const char* name;
        Then then;
        bool early_wake;  // the watch's first wake finds nothing to read
    };
    const Row rows[] = {
        {"close_notify", Then::close_notify, false},
        {"close_notify after a wake with nothing to read", Then::close_notify, true},
        {"a close after a wake with nothing to read", Then::close, true},
        {"a pipelined request", Then::next_request, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        holding = 0;
        stopped = 0;
        release = false;
        http::detail::wake_next_close_watches(row.early_wake ? 1 : 0);
        auto fd = dial(server.port());
        std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
        SSL_set_fd(ssl.get(), fd.get());
        ASSERT_EQ(SSL_connect(ssl.get()), 1);
        const std::string request = "GET /hold HTTP/1.1\r\nhost: t\r\n\r\n";
        ASSERT_GT(SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())), 0);
        ASSERT_TRUE(corvane::test_support::poll_until([&] { return holding == 1; }, 20s, 10ms));
        if (row.then != Then::next_request) {
            if (row.then == Then::close_notify)
                (void)SSL_shutdown(ssl.get());  // the socket stays open
            else
                fd = sys::UniqueFd();
            EXPECT_TRUE(corvane::test_support::poll_until([&] { return stopped == 1; }, 30s, 10ms));
        } else {
            ASSERT_GT(SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())), 0);
            EXPECT_FALSE(corvane::test_support::poll_until([&] { return stopped > 0; }, 500ms, 10ms));
            release = true;
            std::string got;
            char buffer[4096];
            while (got.find("held", got.find("held") + 1) == std::string::npos) {
                const int n = SSL_read(ssl.get(), buffer, sizeof buffer);
                if (n <= 0) break;
                got.append(buffer, static_cast<std::size_t>(n));
            }
            EXPECT_EQ(statuses(got), (std::vector<std::string>{"200", "200"}));
            EXPECT_EQ(stopped, 0);
        }
        // A handler not stopped does not outlive its row.
        release = true;
        EXPECT_TRUE(corvane::test_support::poll_until([&] { return running == 0; }, 70s, 10ms));
    }
    http::detail::wake_next_close_watches(0);
}

// What a client sends is no progress for its answers: one that reads
// nothing of them but keeps asking for more (and resetting what it asked)
// is cut by its stall time all the same.
TEST(Ledger, AskingIsNoProgress) {
    Handlers handlers;
    auto limits = patient(8);
    limits.stall_time = 1s;
    test_support::TestServer server(handlers.handler(), nullptr, limits);
    auto fd = dial(server.port(), 4096);
    // Windows wide open: the socket, not flow control, holds the answer back.
    send_text(fd, std::string(h2_preface) + h2_frame(4, 0, 0, std::string("\0\x4\x7f\xff\xff\xff", 6)) +
                      h2_frame(8, 0, 0, std::string("\x7f\xff\0\0", 4)) +
                      h2_frame(1, 0x5, 1, std::string("\x82\x86\x41\x01t\x44\x04/big")));
    ASSERT_TRUE(corvane::test_support::poll_until([&] { return server.server().holdings()[0] == 1; }, 20s, 10ms));
    bool gone = false;
    const auto until = std::chrono::steady_clock::now() + 60s;
    for (std::uint32_t id = 3; !gone && std::chrono::steady_clock::now() < until; id += 2) {
        send_text(fd, h2_frame(1, 0x5, id, get_root_block) + h2_frame(3, 0, id, std::string("\0\0\0\x8", 4)));
        gone = corvane::test_support::poll_until([&] { return server.server().holdings()[0] == 0; }, 300ms, 10ms);
    }
    EXPECT_TRUE(gone) << "a client that only asks kept its connection for 60 s";
}

// Resets of started streams are bounded for a client across all its
// connections: two connections each within a connection's old bound, 40
// resets apiece, pass the client's, and one of them is closed (GOAWAY
// ENHANCE_YOUR_CALM). Another client's resets are its own.
TEST(Ledger, ResetsAreBoundedPerClient) {
    Handlers handlers;
    auto limits = patient(16);
    limits.h2_answers = 100;
    test_support::TestServer server(handlers.handler(), nullptr, limits);
    const std::string hold = std::string("\x82\x86\x41\x01t\x44\x05/hold");
    // Opens a connection from 127.0.0.`host` with `count` held requests running.
    const auto running = [&](std::uint8_t host, int count) {
        auto fd = dial(server.port(), 0, host);
        std::string sent = std::string(h2_preface) + h2_frame(4, 0, 0, "");
        for (int i = 0; i < count; ++i) sent += h2_frame(1, 0x5, static_cast<std::uint32_t>(1 + 2 * i), hold);
        const int before = handlers.holding;
        send_text(fd, sent);
        EXPECT_TRUE(corvane::test_support::poll_until([&] { return handlers.holding == before + count; }, 10s, 10ms));
        return fd;
    };
    const auto reset_all = [&](const sys::UniqueFd& fd, int count) {
        std::string sent;
        for (int i = 0; i < count; ++i)
            sent += h2_frame(3, 0, static_cast<std::uint32_t>(1 + 2 * i), std::string("\0\0\0\x8", 4));
        send_text(fd, sent);
    };
    // GOAWAY with ENHANCE_YOUR_CALM (0xb) among what comes within `limit`.
    const auto calmed = [&](const sys::UniqueFd& fd, std::chrono::milliseconds limit) {
        H2Frames frames(fd);
        return frames.until(
            [](const H2Frame& f) {
                return f.type == 7 && f.payload.size() >= 8 && static_cast<unsigned char>(f.payload[7]) == 0xb;
            },
            limit);
    };
    auto a = running(1, 40);
    auto b = running(1, 40);
    auto other = running(2, 40);
    reset_all(a, 40);
    reset_all(b, 40);
    reset_all(other, 40);
    // Its two connections' resets are taken on their own strands: either may be the one past the bound.
    EXPECT_TRUE(calmed(b, 3s) || calmed(a, 3s)) << "80 resets from one client across two connections";
    EXPECT_FALSE(calmed(other, 500ms)) << "another client's 40 resets";
    handlers.release = true;
}

// An answer its client takes slowly moves to disk once it has waited on it
// for the spill time: its memory goes back while the client goes on taking
// it, whole and in order, on either protocol, and as soon as it is on disk
// even when the client has taken nothing yet; and the disk it took goes
// back however the answer ends. Past the disk's bound it stays in memory,
// whole all the same.
TEST(SlowAnswers, MoveToDiskAndComeBackWhole) {
    auto dir = corvane::test_support::TempDir::create("web-slow-answers");
    ASSERT_TRUE(dir);
    const auto page = patterned(6u << 20);
    struct Case {
        const char* name;
        bool h2;
        std::size_t disk;
        bool read_all;     // or close part-way
        bool sips = true;  // or takes nothing until the answer is on disk
    };
    const std::vector<Case> cases = {
        {"HTTP/1.1, read whole", false, 64u << 20, true},
        {"HTTP/2, read whole", true, 64u << 20, true},
        {"HTTP/1.1, closed part-way", false, 64u << 20, false},
        {"HTTP/2, closed part-way", true, 64u << 20, false},
        {"no room on disk", true, 1u << 20, true},
        {"HTTP/1.1, nothing taken before", false, 64u << 20, true, false},
        {"HTTP/2, nothing taken before", true, 64u << 20, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto limits = patient(16);
        limits.spill_directory = dir->path();
        limits.spill_bytes = c.disk;
        limits.spill_after = 200ms;
        test_support::TestServer server(
            [&](http::Request&) -> asio::awaitable<http::Response> { co_return http::text_response(200, page); },
            nullptr, limits);
        auto fd = dial(server.port(), 4096);
        std::string request =
            c.h2 ? std::string(h2_preface) + h2_frame(4, 0, 0, std::string("\0\x4\x7f\xff\xff\xff", 6)) +
                       h2_frame(8, 0, 0, std::string("\x7f\xff\0\0", 4)) + h2_frame(1, 0x5, 1, get_root_block)
                 : std::string("GET / HTTP/1.1\r\nhost: t\r\nconnection: close\r\n\r\n");
        send_text(fd, request);
        const auto answers = [&] { return server.server().holdings()[2]; };
        // A slow reader: a little at a time, while the answer waits on it.
        std::string got;
        const auto sip = [&] {
            if (!c.sips) return;
            char buffer[16384];
            const auto n = ::recv(fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
        };
        if (c.disk > page.size()) {
            ASSERT_TRUE(corvane::test_support::poll_until(
                [&] {
                    sip();
                    return server.server().spilled() > 0 && answers() < (std::size_t{1} << 20);
                },
                20s, 20ms))
                << "spilled " << server.server().spilled() << ", answer memory " << answers();
        } else {
            ASSERT_TRUE(corvane::test_support::poll_until(
                [&] {
                    sip();
                    return got.size() > (std::size_t{1} << 20);
                },
                20s, 20ms));
            EXPECT_EQ(server.server().spilled(), 0u);
            EXPECT_GE(answers(), page.size() / 2);
        }
        if (!c.read_all) {
            fd = sys::UniqueFd();
        } else {
            const auto total = c.h2 ? page.size() + page.size() / 16384 * 9 : page.size();
            got += receive(fd, 60s, [&](const std::string& more) { return got.size() + more.size() >= total; }).bytes;
            std::string body;
            if (c.h2) {
                // DATA frames (type 0) of stream 1 carry the body.
                std::size_t at = 0;
                while (true) {
                    if (got.size() - at < 9) {
                        const auto more = receive(fd, 10s, [](const std::string& m) { return m.size() >= 9; });
                        if (more.bytes.empty()) break;
                        got += more.bytes;
                        continue;
                    }
                    const auto* h = reinterpret_cast<const unsigned char*>(got.data() + at);
                    const std::size_t length = (std::size_t{h[0]} << 16) | (std::size_t{h[1]} << 8) | h[2];
                    if (got.size() - at < 9 + length) {
                        const auto more = receive(
                            fd, 10s, [&](const std::string& m) { return got.size() + m.size() >= at + 9 + length; });
                        if (more.bytes.empty()) break;
                        got += more.bytes;
                        continue;
                    }
                    if (h[3] == 0 && h[8] == 1) body.append(got, at + 9, length);
                    const bool end = h[3] == 0 && h[8] == 1 && (h[4] & 1);
                    at += 9 + length;
                    if (end) break;
                }
            } else {
                const auto end = got.find("\r\n\r\n");
                ASSERT_NE(end, std::string::npos);
                body = got.substr(end + 4);
                if (body.size() < page.size()) body += receive(fd, 30s).bytes;
            }
            EXPECT_EQ(body.size(), page.size());
            EXPECT_TRUE(body == page) << "the body came back changed";
            fd = sys::UniqueFd();
        }
        EXPECT_TRUE(corvane::test_support::poll_until([&] { return server.server().spilled() == 0 && answers() == 0; },
                                                      10s, 10ms))
            << "spilled " << server.server().spilled() << ", answer memory " << answers();
    }
}

// Every disk turn held by work of other clients until released: a hung
// disk. Released however the test ends, before the server goes.
class HungDisk {
public:
    explicit HungDisk(http::FairPool& disk) : state_(std::make_shared<State>()) {
        // As many clients as turns: no one's part of them is a whole turn
        // past the taken ones, and no place is left for another's job.
        for (std::size_t i = 0; i < disk.turns(); ++i)
            hang(disk, http::client_of(asio::ip::make_address(fmt::format("198.51.100.{}", 10 + i))));
    }
    // Or `count` jobs of `client`'s own.
    HungDisk(http::FairPool& disk, const http::ClientKey& client, std::size_t count)
        : state_(std::make_shared<State>()) {
        for (std::size_t i = 0; i < count; ++i) hang(disk, client);
    }
    ~HungDisk() { release(); }
    HungDisk(const HungDisk&) = delete;
    HungDisk& operator=(const HungDisk&) = delete;
    [[nodiscard]] std::size_t held() const {
        std::lock_guard lock(state_->mutex);
        return state_->held;
    }
    void release() {
        std::lock_guard lock(state_->mutex);
        state_->released = true;
        state_->changed.notify_all();
    }

private:
    struct State {
        mutable std::mutex mutex;
        std::condition_variable changed;
        std::size_t held = 0;
        bool released = false;
    };
    void hang(http::FairPool& disk, const http::ClientKey& client) {
        disk.submit(client, {}, [state = state_] {
            std::unique_lock lock(state->mutex);
            ++state->held;
            state->changed.notify_all();
            state->changed.wait(lock, [&] { return state->released; });
        });
    }
    std::shared_ptr<State> state_;
};

// Whether `bytes`, an HTTP/2 server's frames from the start, hold a frame
// of `type` on `stream` (with all of `flags`).
bool h2_has_frame(std::string_view bytes, std::uint8_t type, std::uint32_t stream, std::uint8_t flags = 0) {
    while (bytes.size() >= 9) {
        const auto* h = reinterpret_cast<const unsigned char*>(bytes.data());
        const std::size_t length = (std::size_t{h[0]} << 16) | (std::size_t{h[1]} << 8) | h[2];
        const std::uint32_t id =
            ((std::uint32_t{h[5]} & 0x7f) << 24) | (std::uint32_t{h[6]} << 16) | (std::uint32_t{h[7]} << 8) | h[8];
        if (bytes.size() < 9 + length) return false;
        if (h[3] == type && id == stream && (h[4] & flags) == flags) return true;
        bytes.remove_prefix(9 + length);
    }
    return false;
}

// An HTTP/2 answer whose client took all but its last 200,000 bytes and
// then a byte every 500 ms held its whole page in memory: the tail was
// within the spill window, and what is sent stays in the page's text. What
// is left of it moves to disk like any other, and the page leaves memory.
TEST(SlowAnswers, ATrickledTailMovesToDisk) {
    auto dir = corvane::test_support::TempDir::create("web-trickled-tail");
    ASSERT_TRUE(dir);
    Handlers handlers;
    handlers.owned = std::size_t{2} << 20;
    const auto page = handlers.owned;
    auto limits = patient(16);
    limits.spill_directory = dir->path();
    limits.spill_after = 200ms;
    test_support::TestServer server(handlers.handler(), nullptr, limits);
    const std::uint32_t tail = 200'000;
    WindowedReader reader(server.port(), 10, "/owned", static_cast<std::uint32_t>(page) - tail, 1, 500ms);
    const auto answers = [&] { return server.server().holdings()[2]; };
    // Its flood ran: all but the tail taken, then a byte at a time.
    ASSERT_TRUE(corvane::test_support::poll_until([&] { return reader.body() > page - tail; }, 20s, 10ms))
        << "taken " << reader.body();
    EXPECT_TRUE(corvane::test_support::poll_until([&] { return server.server().spilled() > 0 && answers() < page / 2; },
                                                  20s, 20ms))
        << "spilled " << server.server().spilled() << ", answer memory " << answers();
    EXPECT_FALSE(reader.ended());
}

// Answers waiting for a slow disk to take them keep their text in memory
// meanwhile; those whose clients take a byte now and then give way to
// another client as any holder that takes too little of what it holds.
// Three addresses' pages, their windows shut from the start and opened a
// byte every 500 ms, wait for a disk whose every turn is held: another
// address's page gets their room. Control: one address's three pages.
TEST(SlowAnswers, AnswersWaitingForTheDiskGiveWayWhenTrickled) {
    auto dir = corvane::test_support::TempDir::create("web-trickled-disk");
    ASSERT_TRUE(dir);
    for (const bool one_address : {false, true}) {
        SCOPED_TRACE(one_address ? "from one address" : "from three addresses");
        Handlers handlers;
        handlers.owned = std::size_t{1} << 20;
        const auto page = handlers.owned;
        auto limits = patient(16);
        limits.stall_time = 2s;
        limits.answer_bytes = 3 * page + page / 2;
        limits.answer_wait = 30s;
        limits.spill_directory = dir->path();
        limits.spill_after = 200ms;
        test_support::TestServer server(handlers.handler(), nullptr, limits);
        ASSERT_EQ(ask(server.port(), "/owned", 9), "200");
        HungDisk hung(*server.runtime().disk());
        ASSERT_TRUE(corvane::test_support::poll_until([&] { return hung.held() == server.runtime().disk()->turns(); },
                                                      20s, 5ms));
        const auto cut_before = http::close_tally(http::CloseRule::answer_memory);
        std::vector<std::unique_ptr<WindowedReader>> holders;
        for (std::uint8_t k = 0; k < 3; ++k)
            holders.push_back(std::make_unique<WindowedReader>(
                server.port(), static_cast<std::uint8_t>(one_address ? 10 : 10 + k), "/owned", 0, 1, 500ms));
        // Their pages held, and a byte of each taken.
        ASSERT_TRUE(corvane::test_support::poll_until(
            [&] {
                return server.server().holdings()[2] >= 3 * page &&
                       std::ranges::all_of(holders, [](const auto& h) { return h->body() > 0; });
            },
            20s, 10ms));
        EXPECT_EQ(server.server().spilled(), 0u);
        auto fd = dial(server.port(), 0, 2);
        send_text(fd, "GET /owned HTTP/1.1\r\nhost: t\r\nconnection: close\r\n\r\n");
        const auto seen = statuses(receive(fd, 60s).bytes);
        EXPECT_EQ(seen, std::vector<std::string>{"200"});
        if (one_address) {
            // Within its share beside one holder: it passes the limit.
            EXPECT_EQ(http::close_tally(http::CloseRule::answer_memory), cut_before);
            EXPECT_TRUE(std::ranges::none_of(holders, [](const auto& h) { return h->ended(); }));
        } else {
            // A holder notices its connection's end only at its next read:
            // waited for, as the close's count.
            EXPECT_TRUE(corvane::test_support::poll_until(
                [&] {
                    return http::close_tally(http::CloseRule::answer_memory) > cut_before &&
                           std::ranges::any_of(holders, [](const auto& h) { return h->ended(); });
                },
                30s, 10ms))
                << "answer-memory closes: " << http::close_tally(http::CloseRule::answer_memory) - cut_before;
        }
    }
}

// A wait on the console's own disk has its own bound and rule, and is not
// its client's: with every disk thread held (a hung disk), a spilled
// answer's next piece waits Limits::disk_wait, then its HTTP/2 stream is
// reset (the connection goes on) or its HTTP/1.1 connection closed, under
// disk-wait; another client is served meanwhile. Once the disk is back,
// the answer's file and memory go back.
TEST(SlowAnswers, AHungDiskEndsTheAnswerUnderItsOwnRule) {
    auto dir = corvane::test_support::TempDir::create("web-hung-disk");
    ASSERT_TRUE(dir);
    const auto page = patterned(6u << 20);
    for (const bool h2 : {false, true}) {
        SCOPED_TRACE(h2 ? "HTTP/2" : "HTTP/1.1");
        auto limits = patient(16);
        limits.spill_directory = dir->path();
        limits.spill_after = 200ms;
        limits.disk_wait = 500ms;
        test_support::TestServer server(page_or_small(page), nullptr, limits);
        const auto before = http::close_tally(http::CloseRule::disk_wait);
        auto fd = dial(server.port(), 4096);
        send_text(fd, h2 ? std::string(h2_preface) + h2_frame(4, 0, 0, std::string("\0\x4\x7f\xff\xff\xff", 6)) +
                               h2_frame(8, 0, 0, std::string("\x7f\xff\0\0", 4)) + h2_frame(1, 0x5, 1, get_root_block)
                         : std::string("GET / HTTP/1.1\r\nhost: t\r\nconnection: close\r\n\r\n"));
        const auto answers = [&] { return server.server().holdings()[2]; };
        std::string got;
        ASSERT_TRUE(corvane::test_support::poll_until(
            [&] {
                char buffer[16384];
                const auto n = ::recv(fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
                if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
                return server.server().spilled() > 0 && answers() < (std::size_t{1} << 20);
            },
            20s, 20ms))
            << "spilled " << server.server().spilled() << ", answer memory " << answers();
        HungDisk hung(*server.runtime().disk());
        ASSERT_TRUE(corvane::test_support::poll_until([&] { return hung.held() == server.runtime().disk()->turns(); },
                                                      20s, 5ms));
        // The client takes all it is sent; the answer soon needs the disk.
        if (h2) {
            (void)receive_into(fd, 30s, got, [](const std::string& all) { return h2_has_frame(all, 3, 1); });
            ASSERT_TRUE(h2_has_frame(got, 3, 1)) << "no reset of the stream after " << got.size() << " bytes";
            // The connection goes on.
            send_text(fd, h2_frame(6, 0, 0, std::string(8, 'p')));
            (void)receive_into(fd, 10s, got, [](const std::string& all) { return h2_has_frame(all, 6, 0, 1); });
            EXPECT_TRUE(h2_has_frame(got, 6, 0, 1)) << "no answer to a ping after the reset";
        } else {
            const auto rest = receive(fd, 30s);
            EXPECT_TRUE(rest.closed) << "the connection was not closed";
            got += rest.bytes;
            EXPECT_LT(got.size(), page.size()) << "the answer went out whole";
        }
        EXPECT_TRUE(corvane::test_support::poll_until(
            [&] { return http::close_tally(http::CloseRule::disk_wait) == before + 1; }, 10s, 5ms))
            << "disk-wait closes: " << http::close_tally(http::CloseRule::disk_wait) - before;
        // Another client, whose answer needs no disk, is served meanwhile.
        EXPECT_EQ(ask(server.port(), "/small", 2), "200");
        EXPECT_EQ(hung.held(), server.runtime().disk()->turns()) << "the disk came back too soon";
        hung.release();
        fd = sys::UniqueFd();
        EXPECT_TRUE(corvane::test_support::poll_until(
            [&] { return server.server().spilled() == 0 && server.server().spill_files() == 0 && answers() == 0; }, 10s,
            10ms))
            << "spilled " << server.server().spilled() << ", answer memory " << answers();
    }
}

// The body of `stream` in `bytes`, an HTTP/2 server's frames from the
// start, once its last DATA frame is in.
std::optional<std::string> h2_body(std::string_view bytes, std::uint32_t stream) {
    std::string body;
    while (bytes.size() >= 9) {
        const auto* h = reinterpret_cast<const unsigned char*>(bytes.data());
        const std::size_t length = (std::size_t{h[0]} << 16) | (std::size_t{h[1]} << 8) | h[2];
        const std::uint32_t id =
            ((std::uint32_t{h[5]} & 0x7f) << 24) | (std::uint32_t{h[6]} << 16) | (std::uint32_t{h[7]} << 8) | h[8];
        if (bytes.size() < 9 + length) break;
        if (h[3] == 0 && id == stream) {
            body.append(bytes.substr(9, length));
            if (h[4] & 1) return body;
        }
        bytes.remove_prefix(9 + length);
    }
    return std::nullopt;
}

// While a spilled answer's next piece is read from our disk, the wait is
// the console's, not its client's: its connection is not cut for another
// client however long the disk takes within its bound (here the table's one
// slot, wanted by a newcomer), and once the disk is back the answer arrives
// whole; the newcomer is served then.
TEST(SlowAnswers, AnAnswerWaitingOnOurDiskIsNotCutForAnother) {
    auto dir = corvane::test_support::TempDir::create("web-disk-wait-kept");
    ASSERT_TRUE(dir);
    const auto page = patterned(6u << 20);
    for (const bool h2 : {false, true}) {
        SCOPED_TRACE(h2 ? "HTTP/2" : "HTTP/1.1");
        auto limits = patient(1);
        limits.spill_directory = dir->path();
        limits.spill_after = 200ms;
        limits.disk_wait = 60s;
        test_support::TestServer server(page_or_small(page), nullptr, limits);
        auto fd = dial(server.port(), 4096, 1);
        send_text(fd, h2 ? std::string(h2_preface) + h2_frame(4, 0, 0, std::string("\0\x4\x7f\xff\xff\xff", 6)) +
                               h2_frame(8, 0, 0, std::string("\x7f\xff\0\0", 4)) + h2_frame(1, 0x5, 1, get_root_block)
                         : std::string("GET / HTTP/1.1\r\nhost: t\r\nconnection: close\r\n\r\n"));
        const auto answers = [&] { return server.server().holdings()[2]; };
        std::string got;
        const auto take = [&] {
            char buffer[65536];
            const auto n = ::recv(fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
        };
        ASSERT_TRUE(corvane::test_support::poll_until(
            [&] {
                take();
                return server.server().spilled() > 0 && answers() < (std::size_t{1} << 20);
            },
            20s, 20ms))
            << "spilled " << server.server().spilled() << ", answer memory " << answers();
        auto& disk = *server.runtime().disk();
        HungDisk hung(disk);
        ASSERT_TRUE(corvane::test_support::poll_until([&] { return hung.held() == disk.turns(); }, 20s, 5ms));
        // The client takes all it is sent, until its answer waits on the disk.
        const auto client = http::client_of(asio::ip::make_address("127.0.0.1"));
        ASSERT_TRUE(corvane::test_support::poll_until(
            [&] {
                take();
                return disk.queued(client) > 0;
            },
            30s, 5ms))
            << "the answer never waited on the disk; " << got.size() << " bytes taken";
        // A newcomer wants the one slot meanwhile: it waits or is turned away.
        const auto newcomer = ask(server.port(), "/small", 2);
        EXPECT_EQ(hung.held(), disk.turns()) << "the disk came back too soon";
        hung.release();
        if (h2) {
            (void)receive_into(fd, 60s, got, [](const std::string& all) { return h2_has_frame(all, 0, 1, 1); });
            const auto body = h2_body(got, 1);
            ASSERT_TRUE(body) << "the answer did not end; " << got.size() << " bytes taken, newcomer " << newcomer;
            EXPECT_EQ(body->size(), page.size());
            EXPECT_TRUE(*body == page) << "the body came back changed";
            EXPECT_FALSE(h2_has_frame(got, 3, 1)) << "the stream was reset";
        } else {
            got += receive(fd, 60s).bytes;
            const auto end = got.find("\r\n\r\n");
            ASSERT_NE(end, std::string::npos);
            EXPECT_EQ(got.size() - end - 4, page.size()) << "newcomer " << newcomer;
            EXPECT_TRUE(got.compare(end + 4, std::string::npos, page) == 0) << "the body came back changed";
        }
        fd = sys::UniqueFd();
        // The newcomer is served once the answer is done.
        EXPECT_TRUE(
            corvane::test_support::poll_until([&] { return ask(server.port(), "/small", 2) == "200"; }, 20s, 50ms));
        EXPECT_TRUE(corvane::test_support::poll_until(
            [&] { return server.server().spilled() == 0 && server.server().spill_files() == 0 && answers() == 0; }, 10s,
            10ms))
            << "spilled " << server.server().spilled() << ", answer memory " << answers();
    }
}

// A wait behind its own client's disk line is that client's doing, not the
// console's: with every disk turn of client A taken by A's own jobs, A's
// connections whose next pieces queue behind them stand as waiting on A, and
// a full table takes a newcomer in place of one of them, as it does when A's
// answers wait on A alone (the control). The connection that stays is
// served whole once A's jobs end.
TEST(SlowAnswers, AWaitBehindItsOwnClientsDiskLineGivesWay) {
    auto dir = corvane::test_support::TempDir::create("web-disk-own-line");
    ASSERT_TRUE(dir);
    const auto page = patterned(6u << 20);
    for (const auto& [h2, own_jobs] : {std::pair{false, false}, {false, true}, {true, false}, {true, true}}) {
        SCOPED_TRACE(h2 ? "HTTP/2" : "HTTP/1.1");
        SCOPED_TRACE(own_jobs ? "A's disk turns held by A's own jobs" : "A's answers wait on A");
        auto limits = patient(2);
        limits.spill_directory = dir->path();
        limits.spill_after = 200ms;
        limits.disk_wait = 60s;
        test_support::TestServer server(page_or_small(page), nullptr, limits);
        const auto a = http::client_of(asio::ip::make_address("127.0.0.1"));
        std::vector<sys::UniqueFd> fds;
        for (int i = 0; i < 2; ++i) {
            fds.push_back(dial(server.port(), 4096, 1));
            send_text(fds.back(),
                      h2 ? std::string(h2_preface) + h2_frame(4, 0, 0, std::string("\0\x4\x7f\xff\xff\xff", 6)) +
                               h2_frame(8, 0, 0, std::string("\x7f\xff\0\0", 4)) + h2_frame(1, 0x5, 1, get_root_block)
                         : std::string("GET / HTTP/1.1\r\nhost: t\r\nconnection: close\r\n\r\n"));
        }
        const auto holdings = [&] { return server.server().holdings(); };
        ASSERT_TRUE(corvane::test_support::poll_until(
            [&] { return server.server().spill_files() == 2 && holdings()[2] < (std::size_t{2} << 20); }, 20s, 20ms))
            << "files " << server.server().spill_files() << ", answer memory " << holdings()[2];
        auto& disk = *server.runtime().disk();
        std::optional<HungDisk> hung;
        std::vector<std::string> got(2);
        const auto take = [&](std::size_t i) {
            char buffer[65536];
            const auto n = ::recv(fds[i].get(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) got[i].append(buffer, static_cast<std::size_t>(n));
        };
        if (own_jobs) {
            hung.emplace(disk, a, disk.turns());
            ASSERT_TRUE(corvane::test_support::poll_until([&] { return hung->held() == disk.turns(); }, 20s, 5ms));
            // A takes all it is sent, until both its answers wait in its own disk line.
            ASSERT_TRUE(corvane::test_support::poll_until(
                [&] {
                    take(0);
                    take(1);
                    return disk.queued(a) == 2;
                },
                30s, 5ms))
                << "A's answers never waited in its disk line; taken " << got[0].size() << " and " << got[1].size();
        }
        EXPECT_EQ(ask(server.port(), "/small", 2), "200") << "the newcomer was turned away";
        EXPECT_TRUE(corvane::test_support::poll_until([&] { return holdings()[0] == 1; }, 10s, 10ms))
            << "slots held " << holdings()[0];
        if (hung) {
            EXPECT_EQ(hung->held(), disk.turns()) << "A's jobs ended too soon";
            hung->release();
        }
        // The connection that stayed is served whole (taken at once from here).
        std::size_t whole = 0;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            const int wide = 1 << 20;
            ::setsockopt(fds[i].get(), SOL_SOCKET, SO_RCVBUF, &wide, sizeof wide);
            if (h2) {
                (void)receive_into(fds[i], 60s, got[i],
                                   [](const std::string& all) { return h2_has_frame(all, 0, 1, 1); });
                const auto body = h2_body(got[i], 1);
                if (body && *body == page) ++whole;
                continue;
            }
            got[i] += receive(fds[i], 60s).bytes;
            const auto end = got[i].find("\r\n\r\n");
            if (end != std::string::npos && got[i].size() - end - 4 == page.size() &&
                got[i].compare(end + 4, std::string::npos, page) == 0)
                ++whole;
        }
        EXPECT_EQ(whole, 1u) << "taken " << got[0].size() << " and " << got[1].size();
        fds.clear();
        EXPECT_TRUE(corvane::test_support::poll_until(
            [&] { return server.server().spill_files() == 0 && holdings()[2] == 0 && holdings()[0] == 0; }, 10s, 10ms))
            << "files " << server.server().spill_files() << ", answer memory " << holdings()[2];
    }
}

// A slow disk's writes, as a test makes one: each piece written takes
// `each` first. Undone however the test ends.
struct SlowSpillWrites {
    explicit SlowSpillWrites(std::chrono::milliseconds each) { http::slow_spill_writes(each); }
    ~SlowSpillWrites() { http::slow_spill_writes(0ms); }
    SlowSpillWrites(const SlowSpillWrites&) = delete;
    SlowSpillWrites& operator=(const SlowSpillWrites&) = delete;
};

// A reader's next piece never waits behind another client's whole answer:
// on a slow disk, eight clients' answers being written hold every turn, a
// piece a turn, the rest waiting in line, and a reader whose answer is on disk
// already gets its pieces beside theirs, each within the disk's bound (here
// three seconds, against a fifth of a second a piece; a whole answer takes
// ten): it is served whole, and nothing is cut under disk-wait.
TEST(SlowAnswers, AReaderIsNotCutBehindOtherClientsWrites) {
    auto dir = corvane::test_support::TempDir::create("web-disk-writes");
    ASSERT_TRUE(dir);
    const auto page = patterned(16u << 20);
    auto limits = patient(16);
    limits.spill_directory = dir->path();
    limits.spill_after = 200ms;
    limits.disk_wait = 3s;
    limits.answer_bytes = 512u << 20;
    test_support::TestServer server(
        [&](http::Request&) -> asio::awaitable<http::Response> { co_return http::text_response(200, page); }, nullptr,
        limits);
    const auto before = http::close_tally(http::CloseRule::disk_wait);
    // The reader's answer is on disk before the disk is slow.
    auto reader = dial(server.port(), 4096, 1);
    send_text(reader, "GET / HTTP/1.1\r\nhost: t\r\nconnection: close\r\n\r\n");
    const auto holdings = [&] { return server.server().holdings(); };
    ASSERT_TRUE(corvane::test_support::poll_until(
        [&] { return server.server().spill_files() == 1 && holdings()[2] < (std::size_t{1} << 20); }, 20s, 20ms))
        << "files " << server.server().spill_files() << ", answer memory " << holdings()[2];
    const SlowSpillWrites slow(200ms);
    auto& disk = *server.runtime().disk();
    const std::size_t writers = 2 * disk.turns();
    std::vector<sys::UniqueFd> held;
    for (std::size_t i = 0; i < writers; ++i) {
        held.push_back(dial(server.port(), 4096, static_cast<std::uint8_t>(2 + i)));
        send_text(held.back(), "GET / HTTP/1.1\r\nhost: t\r\nconnection: close\r\n\r\n");
    }
    // One write of each at a time: as many as the turns run.
    ASSERT_TRUE(corvane::test_support::poll_until([&] { return disk.running() == disk.turns(); }, 20s, 2ms))
        << "the writers never held every turn; running " << disk.running();
    // The reader takes its answer now, while the writers write.
    const auto got = receive(reader, 60s).bytes;
    const auto end = got.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(got.size() - end - 4, page.size()) << "the reader was cut; the writers still running " << disk.running();
    EXPECT_TRUE(got.compare(end + 4, std::string::npos, page) == 0) << "the body came back changed";
    EXPECT_EQ(http::close_tally(http::CloseRule::disk_wait), before);
    held.clear();
    reader = sys::UniqueFd();
    EXPECT_TRUE(corvane::test_support::poll_until(
        [&] { return server.server().spill_files() == 0 && holdings()[2] == 0; }, 30s, 10ms))
        << "files " << server.server().spill_files() << ", answer memory " << holdings()[2];
}

// A disk that takes no more writes, as a test makes one: each piece
// written waits until this ends.
struct HeldSpillWrites {
    HeldSpillWrites() { http::hold_spill_writes(true); }
    ~HeldSpillWrites() { http::hold_spill_writes(false); }
    HeldSpillWrites(const HeldSpillWrites&) = delete;
    HeldSpillWrites& operator=(const HeldSpillWrites&) = delete;
};

// Reads have places on the disk that writes cannot take: with eight
// clients' spills stuck in their writes (a disk that takes no more), two
// readers whose answers are on disk already read them whole, and nothing
// is cut under disk-wait. (The writes held every disk thread: both readers
// were cut.)
TEST(SlowAnswers, ReadersAreNotHeldBehindStuckWrites) {
    auto dir = corvane::test_support::TempDir::create("web-disk-stuck-writes");
    ASSERT_TRUE(dir);
    const auto page = patterned(8u << 20);
    auto limits = patient(16);
    limits.spill_directory = dir->path();
    limits.spill_after = 200ms;
    limits.disk_wait = 10s;
    limits.answer_bytes = 512u << 20;
    test_support::TestServer server(
        [&](http::Request&) -> asio::awaitable<http::Response> { co_return http::text_response(200, page); }, nullptr,
        limits);
    const auto before = http::close_tally(http::CloseRule::disk_wait);
    const auto holdings = [&] { return server.server().holdings(); };
    std::vector<sys::UniqueFd> readers;
    for (std::uint8_t host : {1, 20}) {
        readers.push_back(dial(server.port(), 4096, host));
        send_text(readers.back(), "GET / HTTP/1.1\r\nhost: t\r\nconnection: close\r\n\r\n");
    }
    ASSERT_TRUE(corvane::test_support::poll_until(
        [&] { return server.server().spill_files() == 2 && holdings()[2] < (std::size_t{1} << 20); }, 20s, 20ms))
        << "files " << server.server().spill_files() << ", answer memory " << holdings()[2];
    auto& disk = *server.runtime().disk();
    std::vector<sys::UniqueFd> writers;
    {
        const HeldSpillWrites stuck;
        for (std::uint8_t host = 2; host < 10; ++host) {
            writers.push_back(dial(server.port(), 4096, host));
            send_text(writers.back(), "GET / HTTP/1.1\r\nhost: t\r\nconnection: close\r\n\r\n");
        }
        // Every writer's first piece is stuck, or waits in line behind those.
        ASSERT_TRUE(corvane::test_support::poll_until(
            [&] {
                return http::spill_writes_held() > 0 && http::spill_writes_held() == disk.running() &&
                       disk.running() + disk.queued() == writers.size();
            },
            20s, 2ms))
            << "writes stuck " << http::spill_writes_held() << ", running " << disk.running() << ", in line "
            << disk.queued();
        for (auto& reader : readers) {
            const auto got = receive(reader, 60s).bytes;
            const auto end = got.find("\r\n\r\n");
            ASSERT_NE(end, std::string::npos);
            EXPECT_EQ(got.size() - end - 4, page.size()) << "a reader was cut behind the writes";
            EXPECT_TRUE(got.compare(end + 4, std::string::npos, page) == 0) << "the body came back changed";
        }
        EXPECT_EQ(http::close_tally(http::CloseRule::disk_wait), before);
        EXPECT_EQ(http::spill_writes_held(), disk.running()) << "the writes went on meanwhile";
    }
    writers.clear();
    readers.clear();
    EXPECT_TRUE(corvane::test_support::poll_until(
        [&] { return server.server().spill_files() == 0 && holdings()[2] == 0; }, 30s, 10ms))
        << "files " << server.server().spill_files() << ", answer memory " << holdings()[2];
}

// Spilled answers hold descriptors: their files come from the spill's part
// of the descriptor budget and are shared per client, so one client's slow
// answers cannot take them all (a client alone keeps half for the next).
// Answers that find no file stay in memory and still go out whole.
TEST(SlowAnswers, FilesAreBoundedAndSharedPerClient) {
    auto dir = corvane::test_support::TempDir::create("web-spill-files");
    ASSERT_TRUE(dir);
    // Past what the console's socket takes in at once, so that each answer
    // waits on its client however large the kernel's buffers.
    std::size_t send_buffer = 4u << 20;
    if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/tcp_wmem", "r")) {
        unsigned long low = 0, normal = 0, most = 0;
        if (std::fscanf(f, "%lu %lu %lu", &low, &normal, &most) == 3) send_buffer = most;
        std::fclose(f);
    }
    const std::string page(std::max<std::size_t>(2 * send_buffer, 4u << 20), 'p');
    auto limits = patient(32);
    limits.answer_bytes = 12 * page.size();
    limits.spill_directory = dir->path();
    limits.spill_files = 4;
    limits.spill_after = 200ms;
    test_support::TestServer server(
        [&](http::Request&) -> asio::awaitable<http::Response> { co_return http::text_response(200, page); }, nullptr,
        limits);
    ASSERT_EQ(server.server().spill_file_budget(), 4u);
    const auto ask_page = [&](std::uint8_t host) {
        auto fd = dial(server.port(), 4096, host);
        send_text(fd, "GET / HTTP/1.1\r\nhost: t\r\nconnection: close\r\n\r\n");
        return fd;
    };
    std::size_t most = 0;
    const auto files = [&] {
        most = std::max(most, server.server().spill_files());
        return server.server().spill_files();
    };
    std::vector<sys::UniqueFd> readers;
    for (int i = 0; i < 6; ++i) readers.push_back(ask_page(1));
    ASSERT_TRUE(corvane::test_support::poll_until([&] { return files() == 2; }, 20s, 5ms)) << files();
    for (int i = 0; i < 3; ++i) readers.push_back(ask_page(2));
    ASSERT_TRUE(corvane::test_support::poll_until([&] { return files() == 4; }, 20s, 5ms)) << files();
    EXPECT_EQ(most, 4u) << "more files than the budget";
    // Every answer whole, spilled or not.
    for (auto& fd : readers) {
        const auto got = receive(fd, 60s, [&](const std::string& b) { return b.size() >= page.size() + 100; });
        const auto end = got.bytes.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos);
        EXPECT_EQ(got.bytes.size() - end - 4, page.size());
        (void)files();
    }
    readers.clear();
    EXPECT_LE(most, 4u);
    EXPECT_TRUE(corvane::test_support::poll_until([&] { return server.server().spill_files() == 0; }, 10s, 10ms));
}

// What a path needed is not forgotten for answers that teach nothing:
// hundreds of small answers on made-up paths leave a large page's size,
// and a full table lets the stalest and smallest go.
TEST(Ledger, AnswerSizesKeepWhatMatters) {
    http::detail::AnswerSizes sizes;
    sizes.note("/topology", 2u << 20, 16384);
    for (int i = 0; i < 2000; ++i) sizes.note(fmt::format("/nothing/{}", i), 300, 16384);
    EXPECT_EQ(sizes.expected("/topology", 16384), std::size_t{2} << 20);
    for (int i = 0; i < 600; ++i) sizes.note(fmt::format("/device/{}", i), 100000 + i, 16384);
    EXPECT_EQ(sizes.expected("/topology", 16384), std::size_t{2} << 20);
    EXPECT_EQ(sizes.expected("/device/599", 16384), std::size_t{100599});
    EXPECT_EQ(sizes.expected("/nothing/1", 16384), std::size_t{16384});
}

}  // namespace
}  // namespace corvane::web
