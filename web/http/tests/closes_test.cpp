// Every close the engine decides names its rule: each rule provoked from a
// raw loopback client against a server of its own with short limits, its
// tally up by one (a connection is counted once, under the rule that ended
// it) and its line in the log naming the rule and the client. One line a
// rule and client every ten seconds at most, the next saying how many were
// left out, within a bound on the lines of all clients; the tally in the log
// once the server has drained.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <latch>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "libs/sys/fd.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tls.hpp"
#include "web/http/closes.hpp"
#include "web/http/server.hpp"
#include "web/http/tests/loopback_client.hpp"
#include "web/http/transport.hpp"

namespace corvane::web::close_rules {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using http::client_key;
using http::client_of;
using http::ClientKey;
using http::CloseRule;
using loopback::dial;
using loopback::send_text;

// The engine's log lines while it lives. Added and removed while no server
// runs: spdlog's sinks are not for changing while others log.
class Captured {
public:
    Captured() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1024)) {
        http::detail::logger().sinks().push_back(sink_);
    }
    ~Captured() { std::erase(http::detail::logger().sinks(), sink_); }
    Captured(const Captured&) = delete;
    Captured& operator=(const Captured&) = delete;

    [[nodiscard]] std::size_t count(std::string_view text) const {
        const auto lines = sink_->last_formatted();
        return static_cast<std::size_t>(
            std::ranges::count_if(lines, [&](const std::string& l) { return l.find(text) != std::string::npos; }));
    }
    [[nodiscard]] std::string all() const {
        std::string text;
        for (const auto& l : sink_->last_formatted()) text += l;
        return text;
    }

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

// "/" answers at once, "/big" is 16 MiB, "/page" 16 MiB of its own (which
// may move to disk), "/hold" runs until released (or 20 s), "/echo" reads
// its body.
struct Pages {
    std::atomic<int> holding{0};
    std::atomic<bool> release{false};

    http::Handler handler() {
        return [this](http::Request& r) -> asio::awaitable<http::Response> {
            if (r.path() == "/big") {
                static const std::string big(16 << 20, 'b');
                http::Response response(200);
                response.set_static_body(big);
                co_return response;
            }
            if (r.path() == "/page") co_return http::text_response(200, std::string(16 << 20, 'p'));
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
                auto body = co_await r.read_body();
                co_return http::text_response(body ? 200 : 408, body ? "read" : "not read");
            }
            co_return http::text_response(200, "hello");
        };
    }
};

// A server on 127.0.0.1 serving on a thread of its own until drained.
class Served {
public:
    Served(Pages& pages, const http::Limits& limits, std::shared_ptr<asio::ssl::context> tls,
           std::optional<std::chrono::milliseconds> grace)
        : runtime_(2, 8) {
        http::ServerOptions options;
        options.listen = {asio::ip::make_address("127.0.0.1"), 0};
        options.tls = std::move(tls);
        options.limits = limits;
        options.drain_signals = {};
        options.drain_grace = grace;
        auto server = http::Server::bind(runtime_, std::move(options), pages.handler());
        if (!server) throw std::runtime_error(server.error());
        server_ = std::move(*server);
        // Its thread has begun before a test goes on: UBSan checks the
        // thread's start through a pipe, which a test that then takes every
        // descriptor would deny it (and it reports a false "invalid vptr").
        std::latch begun(1);
        thread_ = std::thread([this, &begun] {
            begun.count_down();
            server_->serve();
        });
        begun.wait();
    }
    ~Served() { stop(); }
    Served(const Served&) = delete;
    Served& operator=(const Served&) = delete;

    [[nodiscard]] unsigned short port() const { return server_->local_endpoint().port(); }
    http::Runtime& runtime() { return runtime_; }
    http::Server& server() { return *server_; }
    void drain() { server_->drain(); }
    void stop() {
        if (!thread_.joinable()) return;
        server_->drain();
        thread_.join();
    }

private:
    http::Runtime runtime_;
    std::unique_ptr<http::Server> server_;
    std::thread thread_;
};

// Whether the peer has closed (or reset) within `limit`, what it sent meanwhile dropped.
bool closed_within(const sys::UniqueFd& fd, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{fd.get(), POLLIN, 0};
        if (::poll(&p, 1, 100) != 1) continue;
        char buffer[65536];
        if (::recv(fd.get(), buffer, sizeof buffer, 0) <= 0) return true;
    }
    return false;
}

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
    const auto n = payload.size();
    std::string f{static_cast<char>(n >> 16),      static_cast<char>(n >> 8),      static_cast<char>(n),
                  static_cast<char>(type),         static_cast<char>(flags),       static_cast<char>(stream >> 24),
                  static_cast<char>(stream >> 16), static_cast<char>(stream >> 8), static_cast<char>(stream)};
    f.append(payload);
    return f;
}
constexpr std::string_view preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// HEADERS blocks from HPACK's static table, :authority "t": GET /, POST /,
// and GET of a literal path.
const std::string get_root = std::string("\x82\x86\x84\x41\x01t", 6);
const std::string post_root = std::string("\x83\x86\x84\x41\x01t", 6);
std::string get_path(std::string_view path) {
    return std::string("\x82\x86\x04", 3) + static_cast<char>(path.size()) + std::string(path) +
           std::string("\x41\x01t", 3);
}
// SETTINGS with SETTINGS_INITIAL_WINDOW_SIZE `window`.
std::string window_settings(std::uint32_t window) {
    return frame(4, 0, 0,
                 std::string{0, 4, static_cast<char>(window >> 24), static_cast<char>(window >> 16),
                             static_cast<char>(window >> 8), static_cast<char>(window)});
}

struct Row {
    std::string name;
    CloseRule rule;
    std::function<void(http::Limits&)> limits;  // the short limit the row runs into
    // Provokes the rule from 127.0.0.`host`; the connections it opened stay
    // open until the row is judged.
    std::function<std::vector<sys::UniqueFd>(Served&, Pages&, std::uint8_t host)> provoke;
    bool tls = false;
    std::optional<std::chrono::milliseconds> grace = std::nullopt;
    // Rules the row's connections must not be counted under as well.
    std::vector<CloseRule> not_counted = {};
    // The listener's rule: counted once an episode, its line naming no client.
    bool listener = false;
    // What the line says besides its rule and client.
    std::string said = {};
};

// Every descriptor the process may open (its soft limit lowered to 4,096
// at most, put back by the caller) but one, which the caller's next
// socket takes.
std::vector<sys::UniqueFd> take_every_descriptor() {
    std::vector<sys::UniqueFd> fds;
    rlimit files{};
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    files.rlim_cur = std::min<rlim_t>(files.rlim_cur, 4096);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
    sys::UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(null);
    while (fds.size() < 4096) {
        sys::UniqueFd more(::fcntl(null.get(), F_DUPFD_CLOEXEC, 0));
        if (!more) break;
        fds.push_back(std::move(more));
    }
    EXPECT_EQ(errno, EMFILE);
    fds.back() = std::move(null);
    return fds;
}

// A HEADERS block of GET / with one literal field `name: value` (HPACK,
// without indexing).
std::string get_with_field(std::string_view name, std::string_view value) {
    const auto length = [](std::size_t n) {
        std::string out;
        if (n < 127) return std::string(1, static_cast<char>(n));
        out += '\x7f';
        for (n -= 127; n >= 128; n >>= 7) out += static_cast<char>((n & 0x7f) | 0x80);
        out += static_cast<char>(n);
        return out;
    };
    return get_root + '\0' + length(name.size()) + std::string(name) + length(value.size()) + std::string(value);
}

// A TLS client from 127.0.0.`host` that `configure` limits, its handshake
// run to its end (the server's refusal); the connection stays open.
auto tls_client(std::function<void(SSL_CTX*)> configure) {
    return [configure = std::move(configure)](Served& s, Pages&, std::uint8_t host) {
        std::vector<sys::UniqueFd> fds;
        fds.push_back(dial(s.port(), 0, host));
        SSL_CTX* context = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_security_level(context, 0);
        configure(context);
        SSL* ssl = SSL_new(context);
        SSL_set_fd(ssl, fds.back().get());
        EXPECT_NE(SSL_connect(ssl), 1) << "the handshake was not refused";
        SSL_free(ssl);
        SSL_CTX_free(context);
        return fds;
    };
}

// One connection from `host` that sends `text` and then waits.
auto sends(std::string text, int receive_buffer = 0) {
    return [text = std::move(text), receive_buffer](Served& s, Pages&, std::uint8_t host) {
        std::vector<sys::UniqueFd> fds;
        fds.push_back(dial(s.port(), receive_buffer, host));
        send_text(fds.back(), text);
        return fds;
    };
}

TEST(Closes, EachRuleIsCountedAndNamesItsClient) {
    const auto long_limits = [](http::Limits& l) {
        l.head_time = l.idle_time = l.handshake_time = l.stall_time = 30s;
        l.unread_time = 30s;
    };
    const std::string big_windows =
        std::string(preface) + window_settings(0x7fffffff) + frame(8, 0, 0, std::string("\x7f\xff\x00\x00", 4));
    const std::vector<Row>
        rows =
            {
                {"nothing sent", CloseRule::idle_time, [](http::Limits& l) { l.idle_time = 200ms; }, sends("")},
                {"nothing asked after an answer", CloseRule::idle_time, [](http::Limits& l) { l.idle_time = 200ms; },
                 sends("GET / HTTP/1.1\r\nhost: t\r\n\r\n")},
                {"nothing asked on HTTP/2", CloseRule::idle_time, [](http::Limits& l) { l.idle_time = 200ms; },
                 sends(std::string(preface) + frame(4, 0, 0, ""))},
                {"TLS handshake never begun", CloseRule::handshake_time,
                 [](http::Limits& l) { l.handshake_time = 200ms; }, sends(""), true},
                // One turn, the next 100 s away: the second connection's would not
                // come within the handshake time.
                {"TLS handshakes faster than the client's turns", CloseRule::handshake_turn,
                 [long_limits](http::Limits& l) {
                     long_limits(l);
                     l.handshake_burst = 1;
                     l.handshakes_per_second = 0.01;
                 },
                 [](Served& s, Pages&, std::uint8_t host) {
                     std::vector<sys::UniqueFd> fds;
                     for (int i = 0; i < 2; ++i) fds.push_back(dial(s.port(), 0, host));
                     return fds;
                 },
                 true},
                {"request head unfinished", CloseRule::head_time, [](http::Limits& l) { l.head_time = 200ms; },
                 sends("GET / HTTP/1.1\r\nhost: t\r\n")},
                // END_STREAM without END_HEADERS: its CONTINUATION never comes.
                {"HTTP/2 request head unfinished", CloseRule::head_time, [](http::Limits& l) { l.head_time = 200ms; },
                 sends(std::string(preface) + frame(4, 0, 0, "") + frame(1, 0x1, 1, get_root))},
                {"two Host fields", CloseRule::bad_request, {}, sends("GET / HTTP/1.1\r\nhost: t\r\nhost: u\r\n\r\n")},
                {"request body stopped", CloseRule::body_stall, [](http::Limits& l) { l.stall_time = 200ms; },
                 sends("POST /echo HTTP/1.1\r\nhost: t\r\ncontent-length: 100\r\n\r\nab")},
                {"HTTP/1.1 answer not read", CloseRule::answer_stall, [](http::Limits& l) { l.stall_time = 300ms; },
                 sends("GET /big HTTP/1.1\r\nhost: t\r\n\r\n", 4096)},
                // Windows wide open: the socket, not the client's window, holds it back.
                {"HTTP/2 writes not read",
                 CloseRule::writer_stall,
                 [](http::Limits& l) { l.stall_time = 300ms; },
                 sends(big_windows + frame(1, 0x5, 1, get_path("/big")), 4096),
                 false,
                 std::nullopt,
                 {},
                 false,
                 "the connection is closed (the kernel still held "},
                {"HTTP/2 answer's window kept shut", CloseRule::stall_sweep,
                 [](http::Limits& l) { l.stall_time = 300ms; },
                 sends(std::string(preface) + window_settings(0) + frame(1, 0x5, 1, get_root))},
                // The client's input ends with its request: its answer, not yet
                // read, is cut a second later.
                {"HTTP/2 input ended before the answer went out", CloseRule::closing_write, long_limits,
                 [big_windows](Served& s, Pages&, std::uint8_t host) {
                     std::vector<sys::UniqueFd> fds;
                     fds.push_back(dial(s.port(), 4096, host));
                     send_text(fds.back(), big_windows + frame(1, 0x5, 1, get_path("/big")));
                     ::shutdown(fds.back().get(), SHUT_WR);
                     return fds;
                 }},
                {"HTTP/2 body never sent after its answer", CloseRule::unread_body,
                 [](http::Limits& l) { l.unread_time = 200ms; },
                 sends(std::string(preface) + frame(4, 0, 0, "") + frame(1, 0x4, 1, post_root))},
                // A table of two, both its slots held by one client's idle
                // connections: another client's newcomer takes one's place.
                {"a full table", CloseRule::slots,
                 [long_limits](http::Limits& l) {
                     long_limits(l);
                     l.connections = 2;
                 },
                 [](Served& s, Pages&, std::uint8_t host) {
                     std::vector<sys::UniqueFd> fds;
                     // Whichever is accepted last finds the table full; the client
                     // holding most is the one named.
                     for (int i = 0; i < 2; ++i) fds.push_back(dial(s.port(), 0, host));
                     fds.push_back(dial(s.port(), 0, static_cast<std::uint8_t>(host + 100)));
                     send_text(fds.back(), "GET / HTTP/1.1\r\nhost: t\r\n\r\n");
                     return fds;
                 }},
                // A table of three: 127.0.0.250's two connections run
                // handlers, past its part; 127.0.0.251's one, answered and
                // idle, is within its part. No connection may give way for
                // the newcomer: its line names who holds the table past its
                // part, and says that they run handlers (the table does not
                // hold only such).
                {"a full table held past a part by running handlers",
                 CloseRule::slots,
                 [long_limits](http::Limits& l) {
                     long_limits(l);
                     l.connections = 3;
                 },
                 [](Served& s, Pages& pages, std::uint8_t host) {
                     std::vector<sys::UniqueFd> fds;
                     for (int i = 0; i < 2; ++i) {
                         fds.push_back(dial(s.port(), 0, 250));
                         send_text(fds.back(), "GET /hold HTTP/1.1\r\nhost: t\r\n\r\n");
                     }
                     EXPECT_TRUE(corvane::test_support::poll_until([&] { return pages.holding == 2; }, 20s, 10ms));
                     fds.push_back(dial(s.port(), 0, 251));
                     send_text(fds.back(), "GET / HTTP/1.1\r\nhost: t\r\n\r\n");
                     pollfd p{fds.back().get(), POLLIN, 0};
                     EXPECT_EQ(::poll(&p, 1, 20000), 1);
                     fds.push_back(dial(s.port(), 0, host));
                     return fds;
                 },
                 false,
                 std::nullopt,
                 {},
                 false,
                 "finds all the connection slots held: those over their parts, 127.0.0.250 (2), run a handler on "
                 "every connection"},
                // A table of two, both its connections one client's, running
                // handlers: its third is refused for what it holds itself.
                {"a client whose every connection runs a handler",
                 CloseRule::slots,
                 [long_limits](http::Limits& l) {
                     long_limits(l);
                     l.connections = 2;
                 },
                 [](Served& s, Pages& pages, std::uint8_t host) {
                     std::vector<sys::UniqueFd> fds;
                     for (int i = 0; i < 2; ++i) {
                         fds.push_back(dial(s.port(), 0, host));
                         send_text(fds.back(), "GET /hold HTTP/1.1\r\nhost: t\r\n\r\n");
                     }
                     EXPECT_TRUE(corvane::test_support::poll_until([&] { return pages.holding == 2; }, 20s, 10ms));
                     fds.push_back(dial(s.port(), 0, host));
                     return fds;
                 },
                 false,
                 std::nullopt,
                 {},
                 false,
                 "holds all it may of the connection slots (2), and every connection of it runs a handler"},
                {"a drain", CloseRule::drain, long_limits,
                 [](Served& s, Pages&, std::uint8_t host) {
                     std::vector<sys::UniqueFd> fds;
                     fds.push_back(dial(s.port(), 0, host));
                     send_text(fds.back(), "GET / HTTP/1.1\r\nhost: t\r\n\r\n");
                     // Answered: the connection is in the server's table.
                     pollfd p{fds.back().get(), POLLIN, 0};
                     EXPECT_EQ(::poll(&p, 1, 20000), 1);
                     s.drain();
                     return fds;
                 }},
                {"a drain whose grace runs out",
                 CloseRule::drain_grace,
                 long_limits,
                 [](Served& s, Pages& pages, std::uint8_t host) {
                     std::vector<sys::UniqueFd> fds;
                     fds.push_back(dial(s.port(), 0, host));
                     send_text(fds.back(), "GET /hold HTTP/1.1\r\nhost: t\r\n\r\n");
                     EXPECT_TRUE(corvane::test_support::poll_until([&] { return pages.holding == 1; }, 20s, 10ms));
                     s.drain();
                     return fds;
                 },
                 false,
                 200ms,
                 {CloseRule::drain}},
                // A drained connection ends by another rule: that rule's alone.
                {"an answer not read once a drain has begun",
                 CloseRule::answer_stall,
                 [](http::Limits& l) { l.stall_time = 300ms; },
                 [](Served& s, Pages&, std::uint8_t host) {
                     std::vector<sys::UniqueFd> fds;
                     fds.push_back(dial(s.port(), 4096, host));
                     send_text(fds.back(), "GET /big HTTP/1.1\r\nhost: t\r\n\r\n");
                     pollfd p{fds.back().get(), POLLIN, 0};
                     EXPECT_EQ(::poll(&p, 1, 20000), 1);
                     s.drain();
                     return fds;
                 },
                 false,
                 std::nullopt,
                 {CloseRule::drain}},
                // No answer memory a request could ever have: 503, and the
                // connection ends.
                {"HTTP/1.1 request refused for want of room", CloseRule::busy,
                 [](http::Limits& l) { l.answer_bytes = 1; }, sends("GET / HTTP/1.1\r\nhost: t\r\n\r\n")},
                // "/" answers without reading the body.
                {"HTTP/1.1 answer sent before its body came", CloseRule::unread_body, long_limits,
                 sends("POST / HTTP/1.1\r\nhost: t\r\ncontent-length: 100\r\n\r\nab")},
                // "/echo" answers 408 once its body finds no room (a wait of the stall time).
                {"HTTP/1.1 body without room", CloseRule::busy,
                 [](http::Limits& l) {
                     l.request_bytes = 1;
                     l.stall_time = 200ms;
                 },
                 sends("POST /echo HTTP/1.1\r\nhost: t\r\ncontent-length: 100\r\n\r\nab")},
                // Refused by nghttp2 itself: the first stream holds the only one.
                {"HTTP/2 stream past the connection's concurrent streams", CloseRule::refused_stream,
                 [](http::Limits& l) { l.h2_streams = 1; },
                 sends(std::string(preface) + frame(4, 0, 0, "") + frame(1, 0x5, 1, get_path("/hold")) +
                       frame(1, 0x5, 3, get_root))},
                // nghttp2 ends the connection itself (GOAWAY PROTOCOL_ERROR).
                {"HTTP/2 without SETTINGS first",
                 CloseRule::bad_request,
                 {},
                 sends(std::string(preface) + frame(1, 0x5, 1, get_root))},
                {"HTTP/2 stream past the connection's stream bytes", CloseRule::refused_stream,
                 [](http::Limits& l) { l.stream_bytes = 0; },
                 sends(std::string(preface) + frame(4, 0, 0, "") + frame(1, 0x5, 1, get_root))},
                // A refusal whose client asked to close is counted as well.
                {"HTTP/1.1 request with connection: close refused for want of room", CloseRule::busy,
                 [](http::Limits& l) { l.answer_bytes = 1; },
                 sends("GET / HTTP/1.1\r\nhost: t\r\nconnection: close\r\n\r\n")},
                {"HTTP/2 request refused for want of room",
                 CloseRule::busy,
                 [](http::Limits& l) { l.answer_bytes = 1; },
                 sends(std::string(preface) + frame(4, 0, 0, "") + frame(1, 0x5, 1, get_root)),
                 false,
                 std::nullopt,
                 {},
                 false,
                 "the stream is answered so"},
                // The first head past its bound resets its stream alone.
                {"HTTP/2 head past its bound, once",
                 CloseRule::heads_too_large,
                 [](http::Limits& l) { l.head_bytes = 512; },
                 sends(std::string(preface) + frame(4, 0, 0, "") +
                       frame(1, 0x5, 1, get_with_field("x-big", std::string(700, 'v')))),
                 false,
                 std::nullopt,
                 {},
                 false,
                 "the stream is reset"},
                {"HTTP/2 head with an invalid field, once",
                 CloseRule::bad_request,
                 {},
                 sends(std::string(preface) + frame(4, 0, 0, "") + frame(1, 0x5, 1, get_with_field("X-Up", "v"))),
                 false,
                 std::nullopt,
                 {},
                 false,
                 "the stream is reset"},
                {"a connection ended by an error of ours",
                 CloseRule::engine_error,
                 {},
                 [](Served& s, Pages& pages, std::uint8_t host) {
                     http::detail::fail_next_sessions(1);
                     return sends("GET / HTTP/1.1\r\nhost: t\r\n\r\n")(s, pages, host);
                 },
                 false,
                 std::nullopt,
                 {},
                 false,
                 "(std::bad_alloc)"},
                // Its preface begun, the connection is drained (the listener
                // closed: the drain has reached it); its session then fails.
                {"a drained connection ended by an error of ours",
                 CloseRule::engine_error,
                 long_limits,
                 [](Served& s, Pages&, std::uint8_t host) {
                     std::vector<sys::UniqueFd> fds;
                     fds.push_back(dial(s.port(), 0, host));
                     send_text(fds.back(), preface.substr(0, 10));
                     http::detail::fail_next_sessions(1);
                     // Accepted: the drain reaches it.
                     EXPECT_TRUE(corvane::test_support::poll_until(
                         [&] { return http::detail::live_connections() == 1; }, 20s, 5ms));
                     const auto port = s.port();
                     s.drain();
                     EXPECT_TRUE(corvane::test_support::poll_until(
                         [&] { return !dial(port, 0, static_cast<std::uint8_t>(host + 100)); }, 20s, 5ms));
                     send_text(fds.back(), std::string(preface.substr(10)) + frame(4, 0, 0, ""));
                     return fds;
                 },
                 false,
                 std::nullopt,
                 {CloseRule::drain}},
                {"plain HTTP to the TLS port",
                 CloseRule::handshake_failed,
                 long_limits,
                 sends("GET / HTTP/1.1\r\nhost: t\r\n\r\n"),
                 true,
                 std::nullopt,
                 {},
                 false,
                 "failed its TLS handshake ("},
                {"a TLS client of versions 1.0 and 1.1 only",
                 CloseRule::handshake_failed,
                 long_limits,
                 tls_client(
                     [](SSL_CTX* c) {
                         SSL_CTX_set_min_proto_version(c, TLS1_VERSION);
                         SSL_CTX_set_max_proto_version(c, TLS1_1_VERSION);
                     }),
                 true,
                 std::nullopt,
                 {},
                 false,
                 "failed its TLS handshake ("},
                {"a TLS 1.2 client of RSA key exchange only",
                 CloseRule::handshake_failed,
                 long_limits,
                 tls_client(
                     [](SSL_CTX* c) {
                         SSL_CTX_set_max_proto_version(c, TLS1_2_VERSION);
                         SSL_CTX_set_cipher_list(c, "kRSA");
                     }),
                 true,
                 std::nullopt,
                 {},
                 false,
                 "failed its TLS handshake ("},
                // A replayed hello's client: its hello sent, it resets the
                // connection once the console's answer has come.
                {"a TLS client gone once its hello was answered", CloseRule::handshake_abandoned, long_limits,
                 [](Served& s, Pages&, std::uint8_t host) {
                     auto fd = dial(s.port(), 0, host);
                     EXPECT_TRUE(fd);
                     SSL_CTX* context = SSL_CTX_new(TLS_client_method());
                     SSL* ssl = SSL_new(context);
                     SSL_set_fd(ssl, fd.get());
                     EXPECT_EQ(::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK), 0);
                     EXPECT_EQ(SSL_get_error(ssl, SSL_connect(ssl)), SSL_ERROR_WANT_READ);
                     pollfd answer{fd.get(), POLLIN, 0};
                     EXPECT_EQ(::poll(&answer, 1, 20'000), 1) << "no answer to the hello";
                     const linger reset{1, 0};
                     EXPECT_EQ(::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
                     SSL_free(ssl);
                     SSL_CTX_free(context);
                     return std::vector<sys::UniqueFd>{};
                 },
                 true},
                // Every descriptor the process may open is taken (its soft limit
                // lowered to 4,096 at most for the row), but the one the client
                // dials with: its connection waits in the listener's backlog. The
                // descriptors are held until the row is judged.
                {
                    "accept without a descriptor",
                    CloseRule::descriptors,
                    {},
                    [](Served& s, Pages&, std::uint8_t host) {
                        auto fds = take_every_descriptor();
                        fds.push_back(dial(s.port(), 0, host));
                        EXPECT_TRUE(fds.back());
                        return fds;
                    },
                    false,
                    std::nullopt,
                    {},
                    true},
            };
    auto dir = corvane::test_support::TempDir::create("web-closes");
    ASSERT_TRUE(dir);
    auto certs = corvane::test_support::make_test_certificates(dir->path(), "DNS:localhost");
    ASSERT_TRUE(certs) << certs.error();
    auto context = http::load_tls_context(certs->server_cert, certs->server_key);
    ASSERT_TRUE(context) << context.error();
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    std::uint8_t host = 20;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ++host;
        const auto name = http::close_rule_name(row.rule);
        const auto before = http::close_tally(row.rule);
        std::vector<std::uint64_t> others;
        for (const auto rule : row.not_counted) others.push_back(http::close_tally(rule));
        Captured log;
        http::detail::forget_close_lines();
        {
            Pages pages;
            http::Limits limits;
            if (row.limits) row.limits(limits);
            Served server(pages, limits, row.tls ? *context : nullptr, row.grace);
            const auto fds = row.provoke(server, pages, host);
            const bool counted =
                corvane::test_support::poll_until([&] { return http::close_tally(row.rule) > before; }, 20s, 10ms);
            EXPECT_TRUE(counted) << "no close counted for " << name;
            pages.release = true;
        }
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
        // The server is gone, every connection of the row ended and counted.
        EXPECT_EQ(http::close_tally(row.rule), before + 1) << name;
        for (std::size_t i = 0; i < row.not_counted.size(); ++i)
            EXPECT_EQ(http::close_tally(row.not_counted[i]), others[i])
                << "counted under " << http::close_rule_name(row.not_counted[i]) << " too";
        const auto line =
            row.listener ? fmt::format("rule {}: ", name) : fmt::format("rule {}: client 127.0.0.{} ", name, host);
        EXPECT_EQ(log.count(line), 1u) << "no \"" << line << "\" in the log:\n" << log.all();
        if (!row.said.empty()) {
            EXPECT_NE(log.all().find(row.said), std::string::npos) << "no \"" << row.said << "\" in the log";
        }
    }
}

// Two closes of one rule and client within ten seconds: both counted, one
// line; another client's close of the rule has its own. The tally is in the
// log once the server has drained.
TEST(Closes, OneLineARuleAndClientEveryTenSeconds) {
    const auto before = http::close_tally(CloseRule::idle_time);
    Captured log;
    http::detail::forget_close_lines();
    {
        Pages pages;
        http::Limits limits;
        limits.idle_time = 200ms;
        Served server(pages, limits, nullptr, std::nullopt);
        auto first = dial(server.port(), 0, 40);
        auto second = dial(server.port(), 0, 40);
        auto other = dial(server.port(), 0, 41);
        EXPECT_TRUE(closed_within(first, 20s));
        EXPECT_TRUE(closed_within(second, 20s));
        EXPECT_TRUE(closed_within(other, 20s));
        EXPECT_TRUE(corvane::test_support::poll_until(
            [&] { return http::close_tally(CloseRule::idle_time) == before + 3; }, 20s, 10ms));
    }
    EXPECT_EQ(log.count("rule idle-time: client 127.0.0.40 "), 1u) << log.all();
    EXPECT_EQ(log.count("rule idle-time: client 127.0.0.41 "), 1u) << log.all();
    EXPECT_EQ(log.count("closes by rule:"), 1u) << log.all();
    EXPECT_EQ(log.count(fmt::format("idle-time {}", http::close_tally(CloseRule::idle_time))), 1u) << log.all();
}

// What a client's closes left out of the log comes in its next line of the
// rule; each client and each rule has lines of its own.
TEST(Closes, TheNextLineSaysHowManyWereLeftOut) {
    using Clock = std::chrono::steady_clock;
    http::detail::CloseLines lines;
    const auto a = *client_of("198.51.100.7");
    const auto b = *client_of("2001:db8:0:1::9");
    const auto t0 = Clock::now();
    const auto first = lines.line(CloseRule::stall_sweep, a, {}, 1, t0);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->find("rule stall-sweep: client 198.51.100.7 let nothing"), 0u) << *first;
    EXPECT_EQ(first->find("more"), std::string::npos) << *first;
    EXPECT_FALSE(lines.line(CloseRule::stall_sweep, a, {}, 1, t0 + 1s));
    const auto other_client = lines.line(CloseRule::stall_sweep, b, {}, 1, t0 + 1s);
    ASSERT_TRUE(other_client);
    EXPECT_EQ(other_client->find("rule stall-sweep: client 2001:db8:0:1::9 "), 0u) << *other_client;
    EXPECT_FALSE(lines.line(CloseRule::stall_sweep, b, "its stream is reset", 3, t0 + 9s));
    const auto other_rule = lines.line(CloseRule::shed, b, {}, 2, t0 + 1s);
    ASSERT_TRUE(other_rule);
    EXPECT_NE(other_rule->find("rule shed: client 2001:db8:0:1::9 "), std::string::npos) << *other_rule;
    EXPECT_NE(other_rule->find("(2 of them)"), std::string::npos) << *other_rule;
    EXPECT_FALSE(lines.line(CloseRule::stall_sweep, a, {}, 1, t0 + 9s));
    const auto next = lines.line(CloseRule::stall_sweep, b, "its stream is reset", 1, t0 + 11s);
    ASSERT_TRUE(next);
    EXPECT_EQ(*next,
              "rule stall-sweep: client 2001:db8:0:1::9 its stream is reset; 3 more of this client by this rule "
              "since its last line");
    const auto after = lines.line(CloseRule::stall_sweep, a, {}, 1, t0 + 20s);
    ASSERT_TRUE(after);
    EXPECT_NE(after->find("; 2 more of this client by this rule"), std::string::npos) << *after;
    // The listener's lines name no client.
    ASSERT_TRUE(lines.line(CloseRule::descriptors, std::nullopt, "cannot accept", 1, t0));
    EXPECT_FALSE(lines.line(CloseRule::descriptors, std::nullopt, "cannot accept", 1, t0 + 50ms));
    EXPECT_EQ(lines.line(CloseRule::descriptors, std::nullopt, "cannot accept", 1, t0 + 10s),
              "rule descriptors: cannot accept; 1 more by this rule since its last line");
}

// One client's flood of closes hides no other client's: beside a client
// closed under a rule every 10 ms, another's closes ten seconds apart each
// have their line, and the flood its one line every ten seconds.
TEST(Closes, AFloodOfOneClientHidesNoOtherClientsLine) {
    using Clock = std::chrono::steady_clock;
    http::detail::CloseLines lines;
    const auto attacker = *client_of("198.51.100.7");
    const auto victim = *client_of("198.51.100.8");
    const auto t0 = Clock::now();
    std::size_t attacker_lines = 0;
    std::size_t victim_lines = 0;
    auto next_victim = t0 + 500ms;
    for (auto t = t0; t < t0 + 40s; t += 10ms) {
        if (lines.line(CloseRule::stall_sweep, attacker, {}, 1, t)) ++attacker_lines;
        if (t >= next_victim) {
            if (const auto line = lines.line(CloseRule::stall_sweep, victim, {}, 1, t)) {
                EXPECT_EQ(line->find("rule stall-sweep: client 198.51.100.8 "), 0u) << *line;
                ++victim_lines;
            }
            next_victim += 10s;
        }
    }
    EXPECT_EQ(victim_lines, 4u);
    EXPECT_EQ(attacker_lines, 4u);
}

// The bound over all clients: at most CloseLines::rule_lines lines a rule
// in a window of ten seconds, and CloseLines::window_lines over all rules,
// whatever the number of clients; a close past it goes to its rule's next
// line. A flood of addresses under every rule keeps a bounded table, never
// forgets a client whose line is under ten seconds old, and a new client's
// first close is logged once the window has room.
TEST(Closes, TheLogsBoundHoldsOverAllClientsWithinABoundedTable) {
    using Clock = std::chrono::steady_clock;
    using Lines = http::detail::CloseLines;
    Lines lines;
    // 10.x.y.z from its bytes: a million and a half of them, not parsed from text.
    const auto address = [](std::uint32_t i) {
        return client_key(std::array<unsigned char, 4>{10, static_cast<unsigned char>(i >> 16),
                                                       static_cast<unsigned char>(i >> 8),
                                                       static_cast<unsigned char>(i)});
    };
    const auto t0 = Clock::now();
    // A thousand new addresses a second are closed under each rule; once the
    // table is full, another client is logged and closed again within ten
    // seconds.
    const auto kept = *client_of("198.51.100.9");
    std::vector<Clock::time_point> logged;
    std::vector<std::pair<CloseRule, Clock::time_point>> by_rule;
    std::size_t most_records = 0;
    std::uint32_t next = 1;
    for (auto t = t0 + 1ms; t < t0 + 60s; t += 1ms) {
        // The fifth window begins with its line.
        if (t == t0 + 40s + 1ms) {
            EXPECT_EQ(lines.records(), Lines::kept_records);
            EXPECT_TRUE(lines.line(CloseRule::refused_stream, kept, {}, 1, t));
            logged.push_back(t);
            by_rule.emplace_back(CloseRule::refused_stream, t);
        }
        if (t == t0 + 49s) {
            EXPECT_FALSE(lines.line(CloseRule::refused_stream, kept, {}, 1, t)) << "forgotten";
        }
        for (std::size_t r = 0; r < http::close_rule_count; ++r) {
            const auto rule = static_cast<CloseRule>(r);
            if (!lines.line(rule, address(next++), {}, 1, t)) continue;
            logged.push_back(t);
            by_rule.emplace_back(rule, t);
        }
        most_records = std::max(most_records, lines.records());
    }
    EXPECT_LE(most_records, Lines::kept_records);
    // In any ten seconds, at most twice a window's lines (two windows meet).
    for (std::size_t i = 0; i < logged.size(); i += 7) {
        const auto within =
            std::ranges::count_if(logged, [&](auto t) { return t >= logged[i] && t < logged[i] + 10s; });
        ASSERT_LE(static_cast<std::size_t>(within), 2 * Lines::window_lines) << "at line " << i;
    }
    for (std::size_t i = 0; i < by_rule.size(); i += 7) {
        const auto [rule, from] = by_rule[i];
        const auto within = std::ranges::count_if(
            by_rule, [&](const auto& l) { return l.first == rule && l.second >= from && l.second < from + 10s; });
        ASSERT_LE(static_cast<std::size_t>(within), 2 * Lines::rule_lines) << "at line " << i;
    }
    // Every window had its lines: the flood was logged as far as the bound lets it.
    EXPECT_GE(logged.size(), 6 * Lines::window_lines);
    // The window is full; a new client's first close waits for the next.
    const auto late = *client_of("198.51.100.10");
    const auto now = t0 + 60s;
    EXPECT_FALSE(lines.line(CloseRule::refused_stream, late, {}, 1, now));
    const auto first = lines.line(CloseRule::refused_stream, late, {}, 1, now + 10s);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->find("rule refused-stream: client 198.51.100.10 "), 0u) << *first;
    EXPECT_NE(first->find("more by this rule went unlogged past the log's bound"), std::string::npos) << *first;
}

// A flood under one rule hides no other rule's lines: a hundred clients
// closed at once every twelve seconds under handshake-time (the first thrice),
// beside a victim closed every twelve seconds under stall-sweep. Each of the
// victim's closes has its line; what the flood left unlogged is said as each
// window ends, per prefix.
TEST(Closes, AFloodUnderOneRuleHidesNoOtherRulesLine) {
    using Clock = std::chrono::steady_clock;
    using Lines = http::detail::CloseLines;
    Lines lines;
    const auto victim = *client_of("198.51.100.8");
    const auto t0 = Clock::now();
    std::size_t victim_lines = 0;
    std::size_t flood_lines = 0;
    std::vector<std::string> summaries;
    for (std::chrono::milliseconds burst{0}; burst < 60s; burst += 12s) {
        for (int i = 0; i < 100; ++i)
            for (int again = 0; again < (i == 0 ? 3 : 1); ++again)
                if (lines.line(CloseRule::handshake_time, *client_of(fmt::format("10.0.0.{}", i + 1)), {}, 1,
                               t0 + burst + i * 1ms))
                    ++flood_lines;
        if (const auto line = lines.line(CloseRule::stall_sweep, victim, {}, 1, t0 + burst + 6s)) {
            EXPECT_EQ(line->find("rule stall-sweep: client 198.51.100.8 "), 0u) << *line;
            ++victim_lines;
        }
        for (auto t = burst; t < burst + 12s; t += 500ms)
            for (auto& summary : lines.summaries(t0 + t)) summaries.push_back(std::move(summary));
    }
    EXPECT_EQ(victim_lines, 5u);
    // The flood had its rule's lines every window, no more.
    EXPECT_EQ(flood_lines, 5 * Lines::rule_lines);
    // Each window said what it left out as it ended: 102 closes less 16 lines.
    ASSERT_EQ(summaries.size(), 5u);
    // Each of the 85 clients (an IPv4 address is its own prefix) with its own
    // count, as many as a summary names, the rest together.
    EXPECT_EQ(summaries.front().find("rule handshake-time: 86 closes by this rule went unlogged in its last ten "
                                     "seconds; 10.0.0.1: 2 closes; 10.0.0.17: 1 close; 10.0.0.18: 1 close; "),
              0u)
        << summaries.front();
    EXPECT_TRUE(summaries.front().ends_with(fmt::format("; and {} more closes from {} more prefixes",
                                                        85 - Lines::unlogged_prefixes, 85 - Lines::unlogged_prefixes)))
        << summaries.front();
    for (const auto& summary : summaries)
        EXPECT_EQ(summary.find("rule handshake-time: 86 closes by this rule went unlogged"), 0u) << summary;
}

// Within a rule, clients closed again and again take at most half its
// lines: a client new to the rule still has its first line beside a
// hundred that are closed every window.
TEST(Closes, ClientsClosedAgainLeaveARulesLinesToNewOnes) {
    using Clock = std::chrono::steady_clock;
    http::detail::CloseLines lines;
    const auto t0 = Clock::now();
    // Windows of a hundred closes each, 16 lines a window of which 8 at most
    // for clients logged before: by the fourteenth every flooder is known.
    for (int window = 0; window < 14; ++window)
        for (int i = 0; i < 100; ++i)
            (void)lines.line(CloseRule::handshake_time, *client_of(fmt::format("10.0.0.{}", i + 1)), {}, 1,
                             t0 + window * 10s + i * 1ms);
    // A window the flooders began: newcomers after them each have a line,
    // as many as the half the flooders may not take.
    const auto w = t0 + 140s;
    for (int i = 0; i < 100; ++i)
        (void)lines.line(CloseRule::handshake_time, *client_of(fmt::format("10.0.0.{}", i + 1)), {}, 1, w + i * 1ms);
    std::size_t newcomers = 0;
    for (int i = 0; i < 10; ++i)
        if (lines.line(CloseRule::handshake_time, *client_of(fmt::format("10.0.1.{}", i + 1)), {}, 1, w + 1s))
            ++newcomers;
    EXPECT_EQ(newcomers, http::detail::CloseLines::rule_lines / 2);
}

// The half kept for prefixes logged before leaves room for one more at
// every level, however many already hold: two sites closed again from
// addresses of many nets leave a third site logged before its line. (Each
// prefix halving what its wider one may, two sites took all eight.)
TEST(Closes, PrefixesClosedAgainLeaveRoomForOneYetToClose) {
    using Clock = std::chrono::steady_clock;
    http::detail::CloseLines lines;
    const auto t0 = Clock::now();
    const auto at = [](int site, int net) { return *client_of(fmt::format("2001:db8:{}:{}::1", site, net)); };
    for (int site = 1; site <= 3; ++site) ASSERT_TRUE(lines.line(CloseRule::idle_time, at(site, 0), {}, 1, t0));
    const auto w = t0 + 10s;
    for (int site = 1; site <= 2; ++site)
        for (int net = 1; net <= 8; ++net) (void)lines.line(CloseRule::idle_time, at(site, net), {}, 1, w);
    EXPECT_TRUE(lines.line(CloseRule::idle_time, at(3, 1), {}, 1, w + 1s));
}

// An address of 2001:db8:0:1::/64 from its last two bytes.
ClientKey in_flood_net(std::uint32_t i) {
    return client_key(std::array<unsigned char, 16>{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0,
                                                    static_cast<unsigned char>(i >> 8), static_cast<unsigned char>(i)});
}

// A rule's lines are divided among the prefixes closed under it: 20 fresh
// addresses a second of one /64, each closed twice, leave a victim of
// another prefix closed under the same rule every ten seconds its line in
// every window; what the /64 left unlogged is said as the /64's, with its
// closes and its addresses.
TEST(Closes, FreshAddressesOfOneNetHideNoOtherClientsLineUnderTheirRule) {
    using Clock = std::chrono::steady_clock;
    const std::regex flood_said(R"(; 2001:db8:0:1::/64: (\d+) closes? from (\d+) address)");
    for (const auto* victim_text : {"198.51.100.8", "2001:db8:1::8"}) {
        SCOPED_TRACE(victim_text);
        http::detail::CloseLines lines;
        const auto victim = *client_of(victim_text);
        const auto t0 = Clock::now();
        std::size_t victim_lines = 0;
        // The lines and summaries: a window's unlogged is said by the rule's
        // next line when it comes before the summary.
        std::vector<std::string> said;
        std::uint32_t next = 1;
        auto next_victim = t0 + 5s;
        for (auto t = t0; t < t0 + 120s; t += 50ms) {
            const auto fresh = in_flood_net(next++);
            for (int again = 0; again < 2; ++again)
                if (auto line = lines.line(CloseRule::handshake_time, fresh, {}, 1, t))
                    said.push_back(std::move(*line));
            if (t == next_victim) {
                if (auto line = lines.line(CloseRule::handshake_time, victim, {}, 1, t)) {
                    EXPECT_EQ(line->find(fmt::format("rule handshake-time: client {} ", victim_text)), 0u) << *line;
                    ++victim_lines;
                    said.push_back(std::move(*line));
                }
                next_victim += 10s;
            }
            if ((t - t0) % 500ms == 0ms)
                for (auto& summary : lines.summaries(t)) said.push_back(std::move(summary));
        }
        for (auto& summary : lines.summaries(t0 + 130s)) said.push_back(std::move(summary));
        EXPECT_EQ(victim_lines, 12u);
        // Each of the twelve windows' unlogged names the /64: 200 addresses
        // a window, at most 16 of them with a line. (The closes left out
        // after a line are said apart, as its record's interval ends.)
        std::size_t windows = 0;
        for (const auto& text : said) {
            std::smatch m;
            if (!std::regex_search(text, m, flood_said) ||
                std::stoull(m[2]) < 200 - http::detail::CloseLines::rule_lines)
                continue;
            EXPECT_GE(std::stoull(m[1]), 2 * std::stoull(m[2]) - http::detail::CloseLines::rule_lines) << text;
            ++windows;
        }
        EXPECT_EQ(windows, 12u);
    }
}

// A summary's counts are each prefix's own: past the bound of the prefixes
// a window keeps, each named prefix has the closes it had, and the rest are
// said together, their closes and prefixes counted.
TEST(Closes, ASummaryNamesEachPrefixWithItsOwnCloses) {
    using Clock = std::chrono::steady_clock;
    http::detail::CloseLines lines;
    const auto t0 = Clock::now();
    std::map<std::string, std::uint64_t> made;
    std::uint64_t unlogged = 0;
    // The window's lines go first, then the /64, 10 addresses of it twice
    // each, then 300 prefixes closed 1 to 5 times each.
    for (int i = 0; i < 16; ++i)
        ASSERT_TRUE(
            lines.line(CloseRule::handshake_time, *client_of(fmt::format("10.1.0.{}", i + 1)), {}, 1, t0 + i * 1ms));
    auto t = t0 + 1s;
    for (int again = 0; again < 2; ++again)
        for (std::uint32_t i = 1; i <= 10; ++i) {
            EXPECT_FALSE(lines.line(CloseRule::handshake_time, in_flood_net(i), {}, 1, t += 1ms));
            ++made["2001:db8:0:1::/64"];
            ++unlogged;
        }
    for (int round = 0; round < 5; ++round)
        for (int i = 0; i < 300; ++i) {
            if (i % 5 < round) continue;
            const auto name = fmt::format("10.2.{}.{}", i / 100, i % 100);
            EXPECT_FALSE(lines.line(CloseRule::handshake_time, *client_of(name), {}, 1, t += 1ms));
            ++made[name];
            ++unlogged;
        }
    const auto said = lines.summaries(t0 + 10s);
    ASSERT_EQ(said.size(), 1u);
    const auto& summary = said.front();
    EXPECT_EQ(summary.find(fmt::format("rule handshake-time: {} closes by this rule went unlogged", unlogged)), 0u)
        << summary;
    const std::regex named(R"(; ([0-9a-f.:/]+): (\d+) closes?)");
    std::uint64_t named_closes = 0;
    std::size_t prefixes = 0;
    for (auto it = std::sregex_iterator(summary.begin(), summary.end(), named); it != std::sregex_iterator(); ++it) {
        const auto name = (*it)[1].str();
        EXPECT_EQ(std::stoull((*it)[2]), made[name]) << name << " in " << summary;
        named_closes += std::stoull((*it)[2]);
        ++prefixes;
    }
    ASSERT_GT(prefixes, 0u) << summary;
    EXPECT_LT(prefixes, made.size()) << summary;
    EXPECT_NE(summary.find("; 2001:db8:0:1::/64: 20 closes from 10 addresses"), std::string::npos) << summary;
    // The rest, counted truthfully.
    EXPECT_NE(summary.find(fmt::format("; and {} more closes from {} more prefixes", unlogged - named_closes,
                                       made.size() - prefixes)),
              std::string::npos)
        << summary;
}

// Every close is said once: in its own line, as one of a line's "of them",
// as its client's left out ("more of this client"), or as its rule's
// unlogged (on its next line or in the summary as the window ends, its
// prefixes' counts adding up to it). A seeded flood of many clients under a
// few rules, the totals read back from the lines equal to the closes made.
TEST(Closes, EveryCloseIsSaidExactlyOnce) {
    using Clock = std::chrono::steady_clock;
    http::detail::CloseLines lines;
    std::mt19937 random(79);
    std::mt19937 v6_random(83);
    const std::array rules{CloseRule::handshake_time, CloseRule::stall_sweep, CloseRule::refused_stream,
                           CloseRule::descriptors};
    std::array<std::uint64_t, http::close_rule_count> made{};
    std::array<std::uint64_t, http::close_rule_count> said{};
    const std::regex own(R"(^rule ([a-z-]+): )");
    const std::regex of_them(R"(\((\d+) of them\))");
    const std::regex more(R"((\d+) more (?:of this client )?by this rule since its last line)");
    const std::regex unlogged(R"((\d+) more by this rule went unlogged)");
    const std::regex summary(R"(^rule ([a-z-]+): (\d+) closes? by this rule went unlogged)");
    const auto rule_of = [](const std::string& name) {
        for (std::size_t r = 0; r < http::close_rule_count; ++r)
            if (http::close_rule_name(static_cast<CloseRule>(r)) == name) return r;
        ADD_FAILURE() << "no rule " << name;
        return std::size_t{0};
    };
    // An unlogged count's prefixes: each named, and the rest together, add
    // up to it (the listener's are of no prefix).
    const std::regex per_prefix(R"(; (?:[0-9a-f.:/%]+: |and )(\d+) (?:more )?closes?)");
    const auto prefixes_add_up = [&](const std::string& line, std::size_t from, std::uint64_t total) {
        std::uint64_t sum = 0;
        for (auto it = std::sregex_iterator(line.begin() + static_cast<std::ptrdiff_t>(from), line.end(), per_prefix);
             it != std::sregex_iterator(); ++it)
            sum += std::stoull((*it)[1]);
        if (line.starts_with("rule descriptors: ")) {
            EXPECT_EQ(sum, 0u) << line;
        } else {
            EXPECT_EQ(sum, total) << line;
        }
    };
    const auto read = [&](const std::string& line) {
        std::smatch m;
        if (std::regex_search(line, m, summary)) {
            said[rule_of(m[1])] += std::stoull(m[2]);
            prefixes_add_up(line, 0, std::stoull(m[2]));
            return;
        }
        ASSERT_TRUE(std::regex_search(line, m, own)) << line;
        const auto r = rule_of(m[1]);
        said[r] += std::regex_search(line, m, of_them) ? std::stoull(m[1]) : 1;
        if (std::regex_search(line, m, more)) said[r] += std::stoull(m[1]);
        if (std::regex_search(line, m, unlogged)) {
            said[r] += std::stoull(m[1]);
            prefixes_add_up(line, static_cast<std::size_t>(m.position(0)), std::stoull(m[1]));
        }
    };
    const auto t0 = Clock::now();
    auto t = t0;
    for (int i = 0; i < 200000; ++i) {
        t += std::chrono::microseconds(random() % 2000);
        const auto rule = rules[random() % rules.size()];
        const auto n = random() % 8 == 0 ? 1 + random() % 5 : 1;
        // A few clients often, many now and then; the listener's none.
        std::optional<ClientKey> client;
        if (rule != CloseRule::descriptors)
            client = *client_of(random() % 2 ? fmt::format("10.0.0.{}", random() % 8)
                                             : fmt::format("10.1.{}.{}", random() % 40, random() % 250));
        // A fifth of them, drawn apart: addresses of four /64s.
        if (client && v6_random() % 5 == 0)
            client = *client_of(fmt::format("2001:db8:0:{}::{:x}", v6_random() % 4, v6_random() % 2000));
        made[static_cast<std::size_t>(rule)] += n;
        if (const auto line = lines.line(rule, client, {}, n, t)) read(*line);
        if (i % 100 == 0)
            for (const auto& s : lines.summaries(t)) read(s);
    }
    // Past every window and record: all said.
    for (const auto& s : lines.summaries(t + 10s)) read(s);
    for (const auto rule : rules)
        EXPECT_EQ(said[static_cast<std::size_t>(rule)], made[static_cast<std::size_t>(rule)])
            << http::close_rule_name(rule);
}

// Every disk thread held by work of other clients until released: a hung
// disk. Released however the test ends, before its server goes.
class HungDisk {
public:
    explicit HungDisk(http::FairPool& disk) : state_(std::make_shared<State>()) {
        // As many clients as turns: no one's part of them is a whole turn
        // past the taken ones, and no place is left for another's job.
        for (std::size_t i = 0; i < disk.turns(); ++i)
            disk.submit(http::client_of(asio::ip::make_address(fmt::format("198.51.100.{}", 10 + i))), {},
                        [state = state_] {
                            ++state->held;
                            while (!state->released) std::this_thread::sleep_for(1ms);
                        });
        EXPECT_TRUE(corvane::test_support::poll_until([&] { return state_->held == disk.turns(); }, 20s, 1ms));
    }
    ~HungDisk() { state_->released = true; }
    HungDisk(const HungDisk&) = delete;
    HungDisk& operator=(const HungDisk&) = delete;

private:
    struct State {
        std::atomic<std::size_t> held{0};
        std::atomic<bool> released{false};
    };
    std::shared_ptr<State> state_;
};

// The descriptors of this process on files in `directory` (the spills'
// unnamed files among them).
std::vector<int> files_in(const std::filesystem::path& directory) {
    std::vector<int> fds;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(entry.path(), ec).string();
        if (!ec && target.starts_with(directory.string() + "/")) fds.push_back(std::stoi(entry.path().filename()));
    }
    return fds;
}

// A 16 MiB answer from `host` moved to disk while its client reads nothing
// (HTTP/2 with its windows wide open, or HTTP/1.1); the spill is done.
sys::UniqueFd spilled_answer(Served& server, bool h2, std::uint8_t host) {
    auto fd = dial(server.port(), 4096, host);
    send_text(fd, h2 ? std::string(preface) + window_settings(0x7fffffff) +
                           frame(8, 0, 0, std::string("\x7f\xff\x00\x00", 4)) + frame(1, 0x5, 1, get_path("/page"))
                     : std::string("GET /page HTTP/1.1\r\nhost: t\r\n\r\n"));
    EXPECT_TRUE(corvane::test_support::poll_until(
        [&] { return server.server().spilled() > 0 && server.server().holdings()[2] < (std::size_t{1} << 20); }, 20s,
        5ms))
        << "spilled " << server.server().spilled() << ", answer memory " << server.server().holdings()[2];
    return fd;
}

// A spilled piece that cannot be read back (its file cut short) ends the
// answer under its own rule, the failure in its line: the HTTP/2 stream
// reset, the HTTP/1.1 connection closed.
TEST(Closes, ASpilledPieceThatCannotBeReadBackHasItsRule) {
    auto dir = corvane::test_support::TempDir::create("web-disk-read");
    ASSERT_TRUE(dir);
    std::uint8_t host = 60;
    for (const bool h2 : {false, true}) {
        SCOPED_TRACE(h2 ? "HTTP/2" : "HTTP/1.1");
        ++host;
        const auto before = http::close_tally(CloseRule::disk_read);
        Captured log;
        http::detail::forget_close_lines();
        {
            Pages pages;
            http::Limits limits;
            limits.spill_directory = dir->path();
            limits.spill_after = 100ms;
            Served server(pages, limits, nullptr, std::nullopt);
            const auto fd = spilled_answer(server, h2, host);
            const auto files = files_in(dir->path());
            ASSERT_EQ(files.size(), 1u);
            ASSERT_EQ(::ftruncate(files[0], 0), 0);
            // The client takes all it is sent.
            EXPECT_TRUE(corvane::test_support::poll_until(
                [&] {
                    char buffer[65536];
                    while (::recv(fd.get(), buffer, sizeof buffer, MSG_DONTWAIT) > 0) {}
                    return http::close_tally(CloseRule::disk_read) == before + 1;
                },
                20s, 5ms))
                << "disk-read closes: " << http::close_tally(CloseRule::disk_read) - before;
            if (!h2) {
                EXPECT_TRUE(closed_within(fd, 20s));
            }
        }
        EXPECT_EQ(http::close_tally(CloseRule::disk_read), before + 1);
        const auto line = fmt::format("rule disk-read: client 127.0.0.{} had an answer's spilled piece", host);
        EXPECT_EQ(log.count(line), 1u) << log.all();
        EXPECT_EQ(log.count("ended early): its"), 1u) << log.all();
    }
}

// A cut ends a wait on our disk: an HTTP/1.1 answer whose next piece waits
// on a hung disk when the drain's grace runs out is counted once, under
// drain-grace, its connection ended at the cut, not when the disk's bound
// (shorter than the server's own stop after a cut) comes.
TEST(Closes, ACutEndsAWaitOnOurDiskCountedOnce) {
    auto dir = corvane::test_support::TempDir::create("web-disk-cut");
    ASSERT_TRUE(dir);
    const std::array rules{CloseRule::drain_grace, CloseRule::drain, CloseRule::disk_wait};
    std::array<std::uint64_t, rules.size()> before{};
    for (std::size_t i = 0; i < rules.size(); ++i) before[i] = http::close_tally(rules[i]);
    {
        Pages pages;
        http::Limits limits;
        limits.spill_directory = dir->path();
        limits.spill_after = 100ms;
        limits.disk_wait = 1500ms;
        Served server(pages, limits, nullptr, 200ms);
        const auto fd = spilled_answer(server, false, 70);
        auto& disk = *server.runtime().disk();
        HungDisk hung(disk);
        // The client takes all it is sent, until its answer waits on the disk.
        const auto client = http::client_of(asio::ip::make_address("127.0.0.70"));
        ASSERT_TRUE(corvane::test_support::poll_until(
            [&] {
                char buffer[65536];
                while (::recv(fd.get(), buffer, sizeof buffer, MSG_DONTWAIT) > 0) {}
                return disk.queued(client) > 0;
            },
            20s, 1ms));
        server.drain();
        EXPECT_TRUE(corvane::test_support::poll_until(
            [&] { return http::close_tally(CloseRule::drain_grace) == before[0] + 1; }, 20s, 1ms));
        // The connection ends with the cut, the disk still hung.
        EXPECT_TRUE(corvane::test_support::poll_until([] { return http::detail::live_connections() == 0; }, 20s, 1ms));
        server.stop();
    }
    EXPECT_EQ(http::close_tally(CloseRule::drain_grace), before[0] + 1);
    EXPECT_EQ(http::close_tally(CloseRule::drain), before[1]) << "counted under drain too";
    EXPECT_EQ(http::close_tally(CloseRule::disk_wait), before[2]) << "counted under disk-wait too";
}

// The listener's want of descriptors is counted once an episode, however
// often it tries again meanwhile: two episodes, each of three tries or more
// and ended by an accept, count two.
TEST(Closes, TheListenerCountsAnEpisodeNotEachTry) {
    const auto before = http::close_tally(CloseRule::descriptors);
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    {
        Pages pages;
        Served server(pages, http::Limits{}, nullptr, std::nullopt);
        for (int episode = 0; episode < 2; ++episode) {
            const auto failures = server.server().accept_failures();
            auto held = take_every_descriptor();
            auto client = dial(server.port(), 0, 80);
            ASSERT_TRUE(client);
            EXPECT_TRUE(corvane::test_support::poll_until(
                [&] { return server.server().accept_failures() >= failures + 3; }, 20s, 5ms));
            held.clear();
            ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
            // Accepted now: the episode ends.
            send_text(client, "GET / HTTP/1.1\r\nhost: t\r\n\r\n");
            char buffer[12] = {};
            pollfd p{client.get(), POLLIN, 0};
            ASSERT_EQ(::poll(&p, 1, 20000), 1);
            ASSERT_EQ(::recv(client.get(), buffer, sizeof buffer, MSG_WAITALL), 12);
            EXPECT_EQ(std::string_view(buffer, 12), "HTTP/1.1 200");
            // Its descriptor back before the next episode takes them all.
            client = sys::UniqueFd();
            ASSERT_TRUE(
                corvane::test_support::poll_until([] { return http::detail::live_connections() == 0; }, 20s, 5ms));
        }
    }
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
    EXPECT_EQ(http::close_tally(CloseRule::descriptors), before + 2);
}

// How many descriptors the process holds.
std::size_t open_descriptors() {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

// Whether a GET / on a new connection is answered 200.
bool answered(unsigned short port) {
    auto fd = dial(port);
    if (!fd) return false;
    send_text(fd, "GET / HTTP/1.1\r\nhost: t\r\nconnection: close\r\n\r\n");
    char buffer[12] = {};
    pollfd p{fd.get(), POLLIN, 0};
    return ::poll(&p, 1, 20000) == 1 && ::recv(fd.get(), buffer, sizeof buffer, MSG_WAITALL) == 12 &&
           std::string_view(buffer, 12) == "HTTP/1.1 200";
}

// What fails outside a connection's own set-up fails no later connection:
// an accept refused for want of buffers, then one whose socket cannot be
// made once its descriptor is taken (out of memory). The listener says so
// and goes on, and the descriptor it had taken is closed. (Before, the
// failure ended the listener silently: none of three later connections was
// answered, and the descriptor stayed open.)
TEST(Closes, TheListenerOutlivesAFailureOutsideASetUp) {
    Captured log;
    http::detail::forget_close_lines();
    {
        Pages pages;
        Served server(pages, http::Limits{}, nullptr, std::nullopt);
        ASSERT_TRUE(answered(server.port()));
        ASSERT_TRUE(corvane::test_support::poll_until([] { return http::detail::live_connections() == 0; }, 20s, 5ms));
        const auto before = open_descriptors();
        http::detail::refuse_next_accept(ENOBUFS);
        http::detail::fail_next_accepted_sockets(1);
        {
            // Taken on the listener's second try, and closed at once.
            auto failed = dial(server.port());
            ASSERT_TRUE(failed);
            EXPECT_TRUE(closed_within(failed, 20s));
        }
        int later = 0;
        for (int i = 0; i < 3; ++i) later += answered(server.port()) ? 1 : 0;
        EXPECT_EQ(later, 3);
        EXPECT_TRUE(corvane::test_support::poll_until([] { return http::detail::live_connections() == 0; }, 20s, 5ms));
        EXPECT_TRUE(corvane::test_support::poll_until([&] { return open_descriptors() == before; }, 20s, 5ms))
            << open_descriptors() << " descriptors open, " << before << " before";
    }
    EXPECT_EQ(log.count("cannot accept (No buffer space available"), 1u) << log.all();
    EXPECT_EQ(log.count("accepting failed (std::bad_alloc)"), 1u) << log.all();
}

}  // namespace
}  // namespace corvane::web::close_rules
