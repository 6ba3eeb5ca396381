// The engine's transports against real clients on loopback: ALPN and its
// fallback (curl, nghttp, openssl s_client), TLS 1.1 refused, a stalled
// handshake, the identity files' refusals, HTTP/2 frames that break the
// protocol (python3-h2 under /usr/bin/python3), and an HTTP/2 connection's
// standing after a body read stopped before its wait.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <ctime>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <fmt/format.h>

#include "libs/sys/fd.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tls.hpp"
#include "tests/support/netns.hpp"
#include "web/http/connection.hpp"
#include "web/http/tests/loopback_client.hpp"
#include "web/http/server.hpp"
#include "web/tests/engine_support.hpp"
#include "tests/support/paths.hpp"

namespace corvane::web {
namespace {

namespace asio = boost::asio;

http::Handler hello() {
    return [](http::Request& r) -> asio::awaitable<http::Response> {
        co_return http::text_response(
            200, fmt::format("{} {}", r.protocol == http::Protocol::http2 ? "h2" : "h1", r.peer.address().to_string()));
    };
}

class TlsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new corvane::test_support::TempDir(*corvane::test_support::TempDir::create("web-tls"));
        auto certs = corvane::test_support::make_test_certificates(dir_->path(), "DNS:localhost");
        ASSERT_TRUE(certs) << certs.error();
        certs_ = new corvane::test_support::TestCertificates(*certs);
        auto context = http::load_tls_context(certs_->server_cert, certs_->server_key);
        ASSERT_TRUE(context) << context.error();
        http::Limits limits;
        limits.handshake_time = std::chrono::milliseconds(700);
        server_ = new test_support::TestServer(hello(), *context, limits);
    }
    static void TearDownTestSuite() {
        delete server_;
        delete certs_;
        delete dir_;
    }

    static std::string url() { return fmt::format("https://127.0.0.1:{}/", server_->port()); }

    static corvane::test_support::RunResult run(const std::vector<std::string>& argv,
                                                std::optional<std::string> input = {}) {
        corvane::test_support::RunOptions options;
        options.time_limit = std::chrono::seconds(30);
        options.input = std::move(input);
        auto r = corvane::test_support::run_program(argv, options);
        EXPECT_TRUE(r) << (r ? "" : r.error());
        return r ? *r : corvane::test_support::RunResult{};
    }

    static inline corvane::test_support::TempDir* dir_ = nullptr;
    static inline corvane::test_support::TestCertificates* certs_ = nullptr;
    static inline test_support::TestServer* server_ = nullptr;
};

TEST_F(TlsTest, CurlChoosesByAlpn) {
    struct Case {
        bool http2;
        std::string protocol;
        std::string body;
    };
    for (const auto& c : std::vector<Case>{{true, "HTTP/2", "h2 127.0.0.1"}, {false, "HTTP/1.1", "h1 127.0.0.1"}}) {
        auto options = test_support::curl_options("GET", false);
        options.http2 = c.http2;
        options.ca_file = certs_->ca_file;
        auto e = test_support::curl(url(), options);
        EXPECT_EQ(e.error, "");
        EXPECT_EQ(e.protocol, c.protocol);
        EXPECT_EQ(e.body, c.body);
    }
}

// A connection's objects go when it closes. An HTTP/2 stream and its
// request body once held each other (and the connection), so every h2
// connection stayed in memory after its close.
TEST_F(TlsTest, ClosedConnectionsAreFreed) {
    for (const bool http2 : {true, false, true}) {
        auto options = test_support::curl_options("GET", false);
        options.http2 = http2;
        options.ca_file = certs_->ca_file;
        EXPECT_EQ(test_support::curl(url(), options).status, 200);
    }
    auto options = test_support::curl_options("POST", false);
    options.http2 = true;
    options.ca_file = certs_->ca_file;
    ASSERT_TRUE(dir_->write("body", std::string(50'000, 'b')));
    options.body_file = dir_->path() / "body";
    options.content_type = "application/octet-stream";
    const auto posted = test_support::curl(url(), options);
    EXPECT_EQ(posted.status, 200);
    EXPECT_EQ(posted.error, "");
    // The server closes its side a moment after curl has gone.
    const bool freed = corvane::test_support::poll_until([] { return http::detail::live_connections() == 0; },
                                                         std::chrono::seconds(10), std::chrono::milliseconds(20));
    EXPECT_TRUE(freed) << http::detail::live_connections() << " connections still alive";
}

TEST_F(TlsTest, NghttpSpeaksH2) {
    if (!corvane::test_support::program_installed("nghttp")) GTEST_SKIP() << "SKIPPED: nghttp is not installed";
    auto r = run({"nghttp", "-v", url()});
    EXPECT_TRUE(r.exited_zero()) << r.describe();
    EXPECT_NE(r.out.find("h2 127.0.0.1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("The negotiated protocol: h2"), std::string::npos) << r.out;
}

TEST_F(TlsTest, OpensslAlpnAndFallback) {
    struct Case {
        std::string offer;
        std::string expect;
    };
    const std::vector<Case> cases = {
        {"h2,http/1.1", "ALPN protocol: h2"},
        {"http/1.1,h2", "ALPN protocol: h2"},
        {"http/1.1", "ALPN protocol: http/1.1"},
        {"spdy/3", "No ALPN negotiated"},
    };
    const std::string connect = fmt::format("127.0.0.1:{}", server_->port());
    for (const auto& c : cases) {
        auto r =
            run({"openssl", "s_client", "-ign_eof", "-connect", connect, "-alpn", c.offer, "-CAfile", certs_->ca_file},
                std::string("GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
        EXPECT_NE(r.out.find(c.expect), std::string::npos) << c.offer << "\n" << r.out;
        if (c.offer == "spdy/3") {
            EXPECT_NE(r.out.find("h1 127.0.0.1"), std::string::npos) << r.out;
        }
    }
}

TEST_F(TlsTest, Tls11Refused) {
    const std::string connect = fmt::format("127.0.0.1:{}", server_->port());
    auto old = run({"openssl", "s_client", "-connect", connect, "-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"}, "");
    // The handshake fails: no cipher was ever agreed.
    EXPECT_NE(old.out.find("Cipher is (NONE)"), std::string::npos) << old.out;
    EXPECT_NE(old.exit_status, 0) << old.out;
    for (const char* version : {"-tls1_2", "-tls1_3"}) {
        auto ok = run({"openssl", "s_client", "-connect", connect, version, "-CAfile", certs_->ca_file}, "");
        EXPECT_NE(ok.out.find("Verify return code: 0 (ok)"), std::string::npos) << version << "\n" << ok.out;
    }
}

TEST_F(TlsTest, StalledHandshakeIsClosed) {
    sys::UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server_->port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Nothing sent: the server gives up on the handshake and closes.
    pollfd p{fd.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1) << "the stalled handshake was not closed";
    char byte = 0;
    EXPECT_LE(::read(fd.get(), &byte, 1), 0);
    // Serving goes on.
    auto options = test_support::curl_options("GET", false);
    options.ca_file = certs_->ca_file;
    EXPECT_EQ(test_support::curl(url(), options).status, 200);
}

// A child spawned while the console serves (the validator's runner spawns
// from the pool) inherits every descriptor not marked close-on-exec. The
// child here is spawned with nothing closed, during a request, and lists
// what it holds: the listener and the connection must not be among them.
std::string descriptors_of_spawned_child() {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return "pipe failed";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const char* argv[] = {"/bin/sh", "-c", "ls -l /proc/$$/fd", nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string listing;
    char buffer[4096];
    for (ssize_t n; rc == 0 && (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
        listing.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    if (rc != 0) return "spawn failed";
    int status = 0;
    ::waitpid(pid, &status, 0);
    return listing;
}

TEST(Descriptors, SpawnedChildHoldsNoSocket) {
    test_support::TestServer server([](http::Request&) -> asio::awaitable<http::Response> {
        co_return http::text_response(200, descriptors_of_spawned_child());
    });
    for (const bool h2c : {false, true}) {
        const auto e = test_support::curl(server.base_url() + "/", test_support::curl_options("GET", h2c));
        ASSERT_EQ(e.status, 200) << e.error;
        // The child's own output pipe shows the listing worked.
        EXPECT_NE(e.body.find("pipe:"), std::string::npos) << e.body;
        EXPECT_EQ(e.body.find("socket:"), std::string::npos) << (h2c ? "h2c" : "HTTP/1.1") << "\n" << e.body;
    }
}

// Connections that arrive while every worker is busy are reported ready
// once: each of them must be taken, not only the first, or the rest wait for
// some later client to arrive.
TEST(Accept, ConnectionsArrivingTogetherAreAllServed) {
    std::atomic<int> blocked{0};
    std::atomic<bool> release{false};
    test_support::TestServer server([&](http::Request& r) -> asio::awaitable<http::Response> {
        if (r.path() == "/block") {
            ++blocked;
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        co_return http::text_response(200, "served");
    });
    // Both workers held in a handler: nothing is accepted meanwhile.
    std::vector<std::thread> holders;
    for (int i = 0; i < 2; ++i) holders.emplace_back([&] { (void)test_support::curl(server.base_url() + "/block"); });
    for (int i = 0; i < 1000 && blocked < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(blocked.load(), 2);

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(server.port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<sys::UniqueFd> clients;
    constexpr std::string_view request = "GET /healthz HTTP/1.1\r\nhost: t\r\nconnection: close\r\n\r\n";
    for (int i = 0; i < 6; ++i) {
        sys::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_TRUE(fd);
        ASSERT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
        ASSERT_EQ(::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
        clients.push_back(std::move(fd));
    }
    release = true;
    for (auto& t : holders) t.join();
    for (std::size_t i = 0; i < clients.size(); ++i) {
        std::string answer;
        pollfd p{clients[i].get(), POLLIN, 0};
        // A generous bound: a connection left in the queue never answers.
        while (::poll(&p, 1, 10000) == 1) {
            char buffer[4096];
            const auto n = ::recv(clients[i].get(), buffer, sizeof buffer, 0);
            if (n <= 0) break;
            answer.append(buffer, static_cast<std::size_t>(n));
        }
        EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << "client " << i << ": " << answer;
    }
}

TEST(TlsIdentity, KeyFileCauses) {
    auto dir = corvane::test_support::TempDir::create("web-tls-keys");
    ASSERT_TRUE(dir);
    auto certs = corvane::test_support::make_test_certificates(dir->path(), "DNS:localhost");
    ASSERT_TRUE(certs) << certs.error();
    auto key = corvane::test_support::read_file(certs->server_key);
    auto cert = corvane::test_support::read_file(certs->server_cert);
    ASSERT_TRUE(key && cert);
    struct Case {
        std::string name;
        std::string cert_text;
        std::string key_text;
        std::string cause;  // a prefix of the error; empty for success
    };
    const std::vector<Case> cases = {
        {"good", *cert, *key, ""},
        {"two keys", *cert, *key + *key, "The private key file containsed multiple keys (it must only contain one)"},
        {"no key", *cert, *cert, "The private key file contained no keys"},
        {"empty key file", *cert, "", "The private key file contained no keys"},
        {"broken PEM", *cert, "-----BEGIN PRIVATE KEY-----\n!!!!\n-----END PRIVATE KEY-----\n", "failed to parse PEM"},
        {"no certificate", *key, *key, "failed to parse certificate"},
        {"key of another certificate", *cert, "", ""},
    };
    for (const auto& c : cases) {
        if (c.name == "key of another certificate") continue;
        auto cert_path = *dir->write("cert.pem", c.cert_text);
        auto key_path = *dir->write("key.pem", c.key_text);
        auto context = http::load_tls_context(cert_path, key_path);
        if (c.cause.empty()) {
            EXPECT_TRUE(context) << c.name << ": " << context.error();
        } else {
            ASSERT_FALSE(context) << c.name;
            EXPECT_EQ(context.error(), c.cause) << c.name;
        }
    }
    auto missing = http::load_tls_context(dir->path() / "absent.pem", certs->server_key);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

// The time an answer's Date names, when it is an IMF-fixdate ("Sun, 06 Nov
// 1994 08:49:37 GMT") whose weekday is its date's.
std::optional<std::time_t> imf_fixdate(const std::string& text) {
    static constexpr std::array<std::string_view, 7> days = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::array<std::string_view, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const auto digits = [&](std::size_t at, std::size_t n) {
        int v = 0;
        for (std::size_t i = at; i < at + n; ++i) {
            if (i >= text.size() || text[i] < '0' || text[i] > '9') return -1;
            v = v * 10 + (text[i] - '0');
        }
        return v;
    };
    if (text.size() != 29 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' ||
        text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT")
        return std::nullopt;
    const auto day = std::find(days.begin(), days.end(), text.substr(0, 3));
    const auto month = std::find(months.begin(), months.end(), text.substr(8, 3));
    std::tm tm{};
    tm.tm_mday = digits(5, 2);
    tm.tm_year = digits(12, 4) - 1900;
    tm.tm_hour = digits(17, 2);
    tm.tm_min = digits(20, 2);
    tm.tm_sec = digits(23, 2);
    if (day == days.end() || month == months.end() || tm.tm_mday < 1 || tm.tm_year < 0 || tm.tm_hour < 0 ||
        tm.tm_min < 0 || tm.tm_sec < 0)
        return std::nullopt;
    tm.tm_mon = static_cast<int>(month - months.begin());
    const std::time_t at = ::timegm(&tm);
    std::tm back{};
    ::gmtime_r(&at, &back);
    if (back.tm_wday != day - days.begin() || back.tm_mday != tm.tm_mday) return std::nullopt;
    return at;
}

// Every answer carries one Date, an IMF-fixdate of the time it was made, on
// either protocol, whatever its status.
TEST(DateField, EveryAnswerCarriesOne) {
    const http::Handler handler = [](http::Request& r) -> asio::awaitable<http::Response> {
        if (r.path() == "/") co_return http::text_response(200, "here");
        if (r.path() == "/moved") {
            http::Response moved(303);
            moved.headers.push_back({"location", "/"});
            co_return moved;
        }
        co_return http::text_response(404, "not found");
    };
    test_support::TestServer server(handler);
    struct Case {
        const char* path;
        int status;
    };
    const Case cases[] = {{"/", 200}, {"/moved", 303}, {"/nowhere", 404}};
    for (const bool h2c : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{} {}", h2c ? "HTTP/2" : "HTTP/1.1", c.path));
            const auto before = std::time(nullptr);
            const auto e = test_support::curl(fmt::format("http://127.0.0.1:{}{}", server.port(), c.path),
                                              test_support::curl_options("GET", h2c));
            const auto after = std::time(nullptr);
            ASSERT_EQ(e.error, "");
            EXPECT_EQ(e.protocol, h2c ? "HTTP/2" : "HTTP/1.1");
            EXPECT_EQ(e.status, c.status);
            const auto dates = e.all("date");
            ASSERT_EQ(dates.size(), 1u) << "Date fields";
            const auto at = imf_fixdate(dates.front());
            ASSERT_TRUE(at) << "not an IMF-fixdate: " << dates.front();
            EXPECT_GE(*at, before) << dates.front();
            EXPECT_LE(*at, after) << dates.front();
        }
    }
}

// HTTP/2 frames that break the protocol, from python3-h2's frame classes over
// a raw socket: each gets its GOAWAY (or a close), and serving goes on. Also
// a request answered before its body ended: the client's end of the body
// draws a frame (curl 7.88 stalls without one).
TEST(Http2Conformance, RawFrames) {
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "SKIPPED: /usr/bin/python3 is not installed";
    auto probe = corvane::test_support::run_program({"/usr/bin/python3", "-c", "import h2"});
    if (!probe || !probe->exited_zero()) GTEST_SKIP() << "SKIPPED: python3-h2 is not installed";
    test_support::TestServer server(hello());
    corvane::test_support::RunOptions options;
    options.time_limit = std::chrono::seconds(120);
    auto r = corvane::test_support::run_program(
        {"/usr/bin/python3", corvane::test_support::source_dir() + "/web/http/tests/h2_frames.py",
         std::to_string(server.port())},
        options);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->exited_zero()) << r->describe() << r->out;
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"headers on stream 0", "GOAWAY PROTOCOL_ERROR"},
        {"headers on an even stream", "GOAWAY PROTOCOL_ERROR"},
        {"window over 2^31-1", "GOAWAY FLOW_CONTROL_ERROR"},
        {"settings of bad length", "GOAWAY FRAME_SIZE_ERROR"},
        {"continuation flood", "GOAWAY"},
        {"rapid reset", "GOAWAY"},
        // Each beside a well-formed connection, served afterwards.
        {"a HEADERS frame of 16,385 bytes", "GOAWAY FRAME_SIZE_ERROR; beside: 200"},
        {"a HEADERS frame of 17,000 bytes", "GOAWAY FRAME_SIZE_ERROR; beside: 200"},
        {"a HEADERS frame of 20,000 bytes", "GOAWAY FRAME_SIZE_ERROR; beside: 200"},
        {"a DATA frame of 17,000 bytes", "GOAWAY FRAME_SIZE_ERROR; beside: 200"},
        {"a head past its bound in frames within the size", "GOAWAY ENHANCE_YOUR_CALM; beside: 200"},
        {"stream 3 after stream 5", "GOAWAY PROTOCOL_ERROR; beside: 200"},
        {"streams 5 then 3 at once", "GOAWAY PROTOCOL_ERROR; beside: 200"},
        {"trailers on stream 1 after stream 3", "200 200"},
        {"bad preface", "CLOSED"},
        {"early answer, then the body's end", "PING"},
        {"a good request afterwards", "200"},
    };
    for (const auto& [name, outcome] : expected) {
        const auto line = fmt::format("{}: ", name);
        const auto at = r->out.find(line);
        ASSERT_NE(at, std::string::npos) << name << "\n" << r->out;
        const auto value = r->out.substr(at + line.size(), r->out.find('\n', at) - at - line.size());
        EXPECT_EQ(value.rfind(outcome, 0), 0u) << name << ": " << value;
    }
}

// The deadlines and budgets of HTTP/2 streams, against a server whose idle,
// head and stall times are 500 ms (h2_frames.py's "limits" cases): "/slow"
// answers after 1.5 s, "/page" 2 KB at once, "/big" is 16 MiB or more, past
// what the kernel's buffers take of a client that reads nothing. A second
// server with the usual times holds answers behind a shut window: "/counted"
// answers 2 KB and counts its calls, which "/calls" tells.
TEST(Http2Limits, RawFrames) {
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "SKIPPED: /usr/bin/python3 is not installed";
    auto probe = corvane::test_support::run_program({"/usr/bin/python3", "-c", "import h2"});
    if (!probe || !probe->exited_zero()) GTEST_SKIP() << "SKIPPED: python3-h2 is not installed";
    std::atomic<int> counted{0};
    const http::Handler handler = [&counted](http::Request& r) -> asio::awaitable<http::Response> {
        if (r.path() == "/slow") {
            asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(1500));
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        if (r.path() == "/page") co_return http::text_response(200, std::string(2048, 'p'));
        if (r.path() == "/counted") {
            ++counted;
            co_return http::text_response(200, std::string(2048, 'c'));
        }
        if (r.path() == "/calls") co_return http::text_response(200, std::to_string(counted.load()));
        if (r.path() == "/big") {
            static const std::string big(loopback::past_kernel_buffers(16 << 20), 'b');
            http::Response response(200);
            response.set_static_body(big);
            co_return response;
        }
        co_return http::text_response(200, "answered");
    };
    http::Limits limits;
    limits.idle_time = std::chrono::milliseconds(500);
    limits.head_time = std::chrono::milliseconds(500);
    limits.stall_time = std::chrono::milliseconds(500);
    test_support::TestServer server(handler, nullptr, limits);
    test_support::TestServer patient(handler);
    corvane::test_support::RunOptions options;
    options.time_limit = std::chrono::seconds(600);
    auto r = corvane::test_support::run_program(
        {"/usr/bin/python3", corvane::test_support::source_dir() + "/web/http/tests/h2_frames.py",
         std::to_string(server.port()), "limits", std::to_string(patient.port())},
        options);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->exited_zero()) << r->describe() << r->out;
    const std::string refused = "RST REFUSED_STREAM";
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"slow answer, request with the preface", "200"},
        {"slow answer, request after the preface", "200"},
        {"answer behind a shut window", "CLOSED"},
        {"head without its end", "RST CANCEL"},
        {"answer the client does not read", "CLOSED"},
        {"a hundred streams at once", "200"},
        {"streams past the connection's budget", fmt::format("200 200 200 200 200 {0} {0} {0} {0} {0}", refused)},
        {"a hundred answers behind a shut window", "100 handlers, 100 answers, then 200"},
    };
    for (const auto& [name, outcome] : expected) {
        const auto line = fmt::format("{}: ", name);
        const auto at = r->out.find(line);
        ASSERT_NE(at, std::string::npos) << name << "\n" << r->out;
        EXPECT_EQ(r->out.substr(at + line.size(), r->out.find('\n', at) - at - line.size()), outcome) << name;
    }
}

// A handler that throws gets the engine's last answer: a 500 whose text says
// nothing of what was thrown (that goes to the log).
TEST(Failure, ThrownTextStaysInTheLog) {
    test_support::TestServer server([](http::Request&) -> asio::awaitable<http::Response> {
        throw std::runtime_error("cannot open /var/lib/corvane-web/admin.json");
        co_return http::Response(200);
    });
    for (const bool h2c : {false, true}) {
        const auto e = test_support::curl(server.base_url() + "/", test_support::curl_options("GET", h2c));
        EXPECT_EQ(e.status, 500) << e.error;
        EXPECT_EQ(e.body, "request failed") << (h2c ? "h2c" : "HTTP/1.1");
    }
}

// A body read whose own coroutine is cancelled while it waits for its
// body's room, the room coming in the same turn, goes on to the body's wait,
// which throws at once. That wait must not stay counted: a handler the
// connection runs later keeps it working, and a full table refuses a
// newcomer rather than take the connection's slot.
namespace h2_body_wait {

using namespace std::chrono_literals;

using loopback::send_text;

sys::UniqueFd dial(unsigned short port, std::uint8_t host) { return loopback::dial(port, 0, host); }

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
    std::string f;
    const auto n = payload.size();
    for (const auto byte : {n >> 16, n >> 8, n}) f += static_cast<char>(byte);
    f += static_cast<char>(type);
    f += static_cast<char>(flags);
    for (const auto byte : {stream >> 24, stream >> 16, stream >> 8, stream}) f += static_cast<char>(byte);
    f.append(payload);
    return f;
}
constexpr std::string_view preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::uint8_t data_frame = 0, headers_frame = 1, settings_frame = 4;
constexpr std::uint8_t end_stream = 0x1, end_headers = 0x4;

// A request head in HPACK, the dynamic table unused: the method and scheme
// indexed, the path, the authority "t" and the length as literals.
std::string head(bool post, std::string_view path, std::optional<std::size_t> length = {}) {
    std::string b(post ? "\x83\x86" : "\x82\x86");
    b += '\x04';
    b += static_cast<char>(path.size());
    b += path;
    b += "\x01\x01t";
    if (length) {
        const auto value = std::to_string(*length);
        b += "\x0f\x0d";  // content-length, index 28
        b += static_cast<char>(value.size());
        b += value;
    }
    return b;
}

// What came for `stream`: "200" (its status indexed, as nghttp2 sends a
// 200), "answered" (another status), "closed" or "timeout".
std::string answer_of(const sys::UniqueFd& fd, std::uint32_t stream, std::chrono::milliseconds limit) {
    std::string buffer;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (true) {
        while (buffer.size() >= 9) {
            const auto* b = reinterpret_cast<const unsigned char*>(buffer.data());
            const std::size_t length = (std::size_t{b[0]} << 16) | (std::size_t{b[1]} << 8) | b[2];
            if (buffer.size() < 9 + length) break;
            const auto id = ((b[5] & 0x7fu) << 24) | (b[6] << 16) | (b[7] << 8) | b[8];
            if (b[3] == headers_frame && id == stream) return length > 0 && b[9] == 0x88 ? "200" : "answered";
            buffer.erase(0, 9 + length);
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd p{fd.get(), POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return "timeout";
        char chunk[16384];
        const auto n = ::recv(fd.get(), chunk, sizeof chunk, 0);
        if (n <= 0) return "closed";
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

// One HTTP/1.1 request from 127.0.0.`host` on a new connection: its status,
// or "closed" when the server closed without one.
std::string ask(unsigned short port, std::uint8_t host) {
    auto fd = dial(port, host);
    if (!fd) return "no connection";
    send_text(fd, "GET / HTTP/1.1\r\nhost: t\r\nconnection: close\r\n\r\n");
    std::string got;
    pollfd p{fd.get(), POLLIN, 0};
    while (::poll(&p, 1, 10000) == 1) {
        char chunk[4096];
        const auto n = ::recv(fd.get(), chunk, sizeof chunk, 0);
        if (n <= 0) break;
        got.append(chunk, static_cast<std::size_t>(n));
    }
    return got.rfind("HTTP/1.1 ", 0) == 0 ? got.substr(9, 3) : "closed";
}

asio::awaitable<void> until_set(const std::atomic<bool>& flag) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (int i = 0; i < 2000 && !flag; ++i) {
        pause.expires_after(5ms);
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

// The read, in a coroutine of its own: "stopped" when a wait of it threw.
asio::awaitable<std::string> read_part(http::Request& r, std::atomic<bool>& reading) {
    try {
        reading = true;
        const auto chunk = co_await r.read_chunk();
        co_return chunk ? std::string("read") : std::string(http::body_error_text(chunk.error()));
    } catch (const boost::system::system_error& e) {
        co_return e.code() == asio::error::operation_aborted ? std::string("stopped") : std::string(e.what());
    }
}

// "/keep" reads a byte of its body (its declared length reserved) and holds
// it until released; "/read" reads in a coroutine that "/keep" cancels as
// it answers; "/hold" runs until released.
struct Probe {
    std::atomic<bool> kept{false}, reading{false}, read{false}, holding{false};
    std::atomic<bool> release{false}, release_hold{false};
    std::mutex mutex;
    std::string said;
    // Emitted and bound on the connection's strand only.
    asio::cancellation_signal cut;

    http::Handler handler() {
        return [this](http::Request& r) -> asio::awaitable<http::Response> {
            r.body_limit = 1 << 20;
            if (r.path() == "/keep") {
                kept = (co_await r.read_chunk()).has_value();
                co_await until_set(release);
                // In one turn: the read is cancelled where it waits for
                // room, and this answer gives the room back.
                cut.emit(asio::cancellation_type::terminal);
                co_return http::text_response(200, "kept");
            }
            if (r.path() == "/read") {
                auto outcome = co_await asio::co_spawn(co_await asio::this_coro::executor, read_part(r, reading),
                                                       asio::bind_cancellation_slot(cut.slot(), asio::use_awaitable));
                // Its handler holds the strand: gone before the server is.
                cut.slot().clear();
                {
                    const std::lock_guard lock(mutex);
                    said = outcome;
                }
                read = true;
                co_return http::text_response(200, std::move(outcome));
            }
            if (r.path() == "/hold") {
                holding = true;
                co_await until_set(release_hold);
            }
            co_return http::text_response(200, "hello");
        };
    }
    std::string outcome() {
        const std::lock_guard lock(mutex);
        return said;
    }
};

// Handlers still waiting end before the server does.
struct Release {
    Probe& probe;
    ~Release() {
        probe.release = true;
        probe.release_hold = true;
    }
};

TEST(Http2BodyWait, AStoppedReadLeavesTheConnectionWorking) {
    Probe probe;
    http::Limits limits;
    limits.connections = 1;
    // With the connection's own memory, 40,000 bytes for "/keep" and 20,000
    // for "/read" do not fit together; either alone does.
    limits.request_bytes = 64 << 10;
    limits.head_time = 30s;
    limits.idle_time = 30s;
    limits.stall_time = 30s;
    test_support::TestServer server(probe.handler(), nullptr, limits);
    const Release release{probe};
    auto a = dial(server.port(), 1);
    ASSERT_TRUE(a);
    send_text(a, std::string(preface) + frame(settings_frame, 0, 0, "") +
                     frame(headers_frame, end_headers, 1, head(true, "/keep", 40000)) + frame(data_frame, 0, 1, "k"));
    ASSERT_TRUE(corvane::test_support::poll_until([&] { return probe.kept.load(); }, 10s, 5ms));
    // Its read joins the line for room in the turn it sets `reading`, so
    // "/keep" is released only once it waits there.
    send_text(a, frame(headers_frame, end_headers, 3, head(true, "/read", 20000)));
    ASSERT_TRUE(corvane::test_support::poll_until([&] { return probe.reading.load(); }, 10s, 5ms));
    probe.release = true;
    ASSERT_TRUE(corvane::test_support::poll_until([&] { return probe.read.load(); }, 10s, 5ms));
    // Granted its room but cancelled, the read went on to the body's wait,
    // which threw.
    ASSERT_EQ(probe.outcome(), "stopped");

    send_text(a, frame(headers_frame, end_headers | end_stream, 5, head(false, "/hold")));
    ASSERT_TRUE(corvane::test_support::poll_until([&] { return probe.holding.load(); }, 10s, 5ms));
    // Another client finds the table full: the connection whose handler
    // runs keeps its slot.
    EXPECT_EQ(ask(server.port(), 2), "closed");
    probe.release_hold = true;
    EXPECT_EQ(answer_of(a, 5, 10s), "200");
}

}  // namespace h2_body_wait

}  // namespace
}  // namespace corvane::web
