// Every close the engine decides names its rule: each rule provoked from a
// raw loopback client against a server of its own with short limits, its
// tally up and its line in the log naming the rule and the client. One line
// a rule every ten seconds at most, the next saying how many were left out;
// the tally in the log once the server has drained.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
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

// "/" answers at once, "/big" is 16 MiB, "/hold" runs until released (or
// 20 s), "/echo" reads its body.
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
        thread_ = std::thread([this] { server_->serve(); });
    }
    ~Served() { stop(); }
    Served(const Served&) = delete;
    Served& operator=(const Served&) = delete;

    [[nodiscard]] unsigned short port() const { return server_->local_endpoint().port(); }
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
};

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
    const std::vector<Row> rows = {
        {"nothing sent", CloseRule::idle_time, [](http::Limits& l) { l.idle_time = 200ms; }, sends("")},
        {"nothing asked after an answer", CloseRule::idle_time, [](http::Limits& l) { l.idle_time = 200ms; },
         sends("GET / HTTP/1.1\r\nhost: t\r\n\r\n")},
        {"nothing asked on HTTP/2", CloseRule::idle_time, [](http::Limits& l) { l.idle_time = 200ms; },
         sends(std::string(preface) + frame(4, 0, 0, ""))},
        {"TLS handshake never begun", CloseRule::handshake_time, [](http::Limits& l) { l.handshake_time = 200ms; },
         sends(""), true},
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
        {"HTTP/2 writes not read", CloseRule::writer_stall, [](http::Limits& l) { l.stall_time = 300ms; },
         sends(big_windows + frame(1, 0x5, 1, get_path("/big")), 4096)},
        {"HTTP/2 answer's window kept shut", CloseRule::stall_sweep, [](http::Limits& l) { l.stall_time = 300ms; },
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
        {"a drain whose grace runs out", CloseRule::drain_grace, long_limits,
         [](Served& s, Pages& pages, std::uint8_t host) {
             std::vector<sys::UniqueFd> fds;
             fds.push_back(dial(s.port(), 0, host));
             send_text(fds.back(), "GET /hold HTTP/1.1\r\nhost: t\r\n\r\n");
             EXPECT_TRUE(corvane::test_support::poll_until([&] { return pages.holding == 1; }, 20s, 10ms));
             s.drain();
             return fds;
         },
         false, 200ms},
    };
    auto dir = corvane::test_support::TempDir::create("web-closes");
    ASSERT_TRUE(dir);
    auto certs = corvane::test_support::make_test_certificates(dir->path(), "DNS:localhost");
    ASSERT_TRUE(certs) << certs.error();
    auto context = http::load_tls_context(certs->server_cert, certs->server_key);
    ASSERT_TRUE(context) << context.error();
    std::uint8_t host = 20;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ++host;
        const auto name = http::close_rule_name(row.rule);
        const auto before = http::close_tally(row.rule);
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
        const auto line = fmt::format("rule {}: client 127.0.0.{} ", name, host);
        EXPECT_EQ(log.count(line), 1u) << "no \"" << line << "\" in the log:\n" << log.all();
    }
}

// Two closes of one rule within ten seconds: both counted, one line. The
// tally is in the log once the server has drained.
TEST(Closes, OneLineARuleEveryTenSeconds) {
    const auto before = http::close_tally(CloseRule::idle_time);
    Captured log;
    http::detail::forget_close_lines();
    {
        Pages pages;
        http::Limits limits;
        limits.idle_time = 200ms;
        Served server(pages, limits, nullptr, std::nullopt);
        auto first = dial(server.port(), 0, 40);
        auto second = dial(server.port(), 0, 41);
        EXPECT_TRUE(closed_within(first, 20s));
        EXPECT_TRUE(closed_within(second, 20s));
        EXPECT_TRUE(corvane::test_support::poll_until(
            [&] { return http::close_tally(CloseRule::idle_time) == before + 2; }, 20s, 10ms));
    }
    EXPECT_EQ(log.count("rule idle-time: client 127.0.0."), 1u) << log.all();
    EXPECT_EQ(log.count("closes by rule:"), 1u) << log.all();
    EXPECT_EQ(log.count(fmt::format("idle-time {}", http::close_tally(CloseRule::idle_time))), 1u) << log.all();
}

// What the closes left out of the log comes in the rule's next line; each
// rule has lines of its own.
TEST(Closes, TheNextLineSaysHowManyWereLeftOut) {
    using Clock = std::chrono::steady_clock;
    http::detail::CloseLines lines;
    const auto a = *peer_group("198.51.100.7");
    const auto b = *peer_group("2001:db8:0:1::9");
    const auto t0 = Clock::now();
    const auto first = lines.line(CloseRule::stall_sweep, a, {}, 1, t0);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->find("rule stall-sweep: client 198.51.100.7 let nothing"), 0u) << *first;
    EXPECT_EQ(first->find("more"), std::string::npos) << *first;
    EXPECT_FALSE(lines.line(CloseRule::stall_sweep, b, {}, 1, t0 + 1s));
    EXPECT_FALSE(lines.line(CloseRule::stall_sweep, b, "its stream is reset", 3, t0 + 9s));
    const auto other = lines.line(CloseRule::shed, b, {}, 2, t0 + 1s);
    ASSERT_TRUE(other);
    EXPECT_NE(other->find("rule shed: client 2001:db8:0:1::/64 "), std::string::npos) << *other;
    EXPECT_NE(other->find("(2 of them)"), std::string::npos) << *other;
    const auto next = lines.line(CloseRule::stall_sweep, b, "its stream is reset", 1, t0 + 10s);
    ASSERT_TRUE(next);
    EXPECT_EQ(*next,
              "rule stall-sweep: client 2001:db8:0:1::/64 its stream is reset; 4 more by this rule since its "
              "last line");
    const auto after = lines.line(CloseRule::stall_sweep, a, {}, 1, t0 + 20s);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->find("more"), std::string::npos) << *after;
}

}  // namespace
}  // namespace corvane::web::close_rules
