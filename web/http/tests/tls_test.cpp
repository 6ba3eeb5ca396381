// The console's TLS set-up against real clients: only the cheap key
// exchanges are agreed, a client offering none of them is refused before the
// server computes anything, and a ClientHello whose client has already gone
// costs no key exchange. What the server did is read from its TLS library's
// message callback (each handshake message and alert it writes) and from the
// process's CPU time, the server's threads being this process's.

#include <gtest/gtest.h>
#include <signal.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <fmt/format.h>

#include "libs/sys/fd.hpp"
#include "libs/sys/os_error.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tls.hpp"
#include "web/http/closes.hpp"
#include "web/http/connection.hpp"
#include "web/http/server.hpp"
#include "web/http/tests/loopback_client.hpp"
#include "web/tests/engine_support.hpp"

namespace corvane::web::tls_setup {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// What the server wrote during handshakes.
struct Written {
    std::atomic<int> server_hellos{0};
    std::atomic<int> handshake_failures{0};  // alerts "handshake failure"
    std::atomic<int> alerts{0};              // fatal alerts of any kind
};

void count_written(int write_p, int, int content_type, const void* buf, std::size_t len, SSL*, void* arg) {
    if (!write_p || len < 1) return;
    auto& written = *static_cast<Written*>(arg);
    const auto* bytes = static_cast<const unsigned char*>(buf);
    if (content_type == SSL3_RT_HANDSHAKE && bytes[0] == SSL3_MT_SERVER_HELLO) ++written.server_hellos;
    if (content_type == SSL3_RT_ALERT && len >= 2 && bytes[0] == SSL3_AL_FATAL) {
        ++written.alerts;
        if (bytes[1] == SSL3_AD_HANDSHAKE_FAILURE) ++written.handshake_failures;
    }
}

double cpu_ms(clockid_t clock) {
    timespec t{};
    ::clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}
double thread_cpu_ms() { return cpu_ms(CLOCK_THREAD_CPUTIME_ID); }
// Every thread of the process but the calling one: the consoles' threads,
// while the calling one starts the clients (forking costs it much).
double servers_cpu_ms() { return cpu_ms(CLOCK_PROCESS_CPUTIME_ID) - thread_cpu_ms(); }

// The CPU of one ffdhe8192 key exchange as a server does it: its own key
// generated, the client's share checked, the secret derived.
double ffdhe8192_exchange_ms() {
    using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
    using Ctx = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
    auto generate = [] {
        Ctx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr), &EVP_PKEY_CTX_free);
        EVP_PKEY* key = nullptr;
        if (ctx && EVP_PKEY_keygen_init(ctx.get()) == 1 && EVP_PKEY_CTX_set_group_name(ctx.get(), "ffdhe8192") == 1)
            (void)EVP_PKEY_generate(ctx.get(), &key);
        return Pkey(key, &EVP_PKEY_free);
    };
    const Pkey client = generate();
    const double before = thread_cpu_ms();
    const Pkey server = generate();
    if (!client || !server) return -1;
    Ctx derive(EVP_PKEY_CTX_new(server.get(), nullptr), &EVP_PKEY_CTX_free);
    std::size_t length = 0;
    if (!derive || EVP_PKEY_derive_init(derive.get()) != 1 ||
        EVP_PKEY_derive_set_peer_ex(derive.get(), client.get(), 1) != 1 ||
        EVP_PKEY_derive(derive.get(), nullptr, &length) != 1)
        return -1;
    std::vector<unsigned char> secret(length);
    if (EVP_PKEY_derive(derive.get(), secret.data(), &length) != 1) return -1;
    return thread_cpu_ms() - before;
}

http::Handler hello() {
    return [](http::Request& r) -> asio::awaitable<http::Response> {
        co_return http::text_response(200, fmt::format("answered {}", r.peer.address().to_string()));
    };
}

corvane::test_support::RunResult run(const std::vector<std::string>& argv, std::optional<std::string> input = {}) {
    corvane::test_support::RunOptions options;
    options.time_limit = 30s;
    options.input = std::move(input);
    auto r = corvane::test_support::run_program(argv, options);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? *r : corvane::test_support::RunResult{};
}

// One console per identity: the ECDSA P-256 key that init-tls makes, and an
// RSA key such as an operator may bring (the only kind DHE could sign for).
struct Console {
    std::string ca_file;
    Written written;
    std::unique_ptr<test_support::TestServer> server;

    std::string connect() const { return fmt::format("127.0.0.1:{}", server->port()); }
};

class TlsSetup : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // A client writing to a connection the server refused meets EPIPE.
        ::signal(SIGPIPE, SIG_IGN);
        dir_ = new corvane::test_support::TempDir(*corvane::test_support::TempDir::create("web-tls-groups"));
        auto certs = corvane::test_support::make_test_certificates(dir_->path(), "DNS:localhost");
        ASSERT_TRUE(certs) << certs.error();
        ecdsa_ = start(certs->server_cert, certs->server_key, certs->ca_file);

        const auto rsa_cert = (dir_->path() / "rsa-cert.pem").string();
        const auto rsa_key = (dir_->path() / "rsa-key.pem").string();
        auto made = run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", rsa_key, "-out",
                         rsa_cert, "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
        ASSERT_TRUE(made.exited_zero()) << made.describe();
        rsa_ = start(rsa_cert, rsa_key, rsa_cert);
    }
    static void TearDownTestSuite() {
        delete ecdsa_;
        delete rsa_;
        delete dir_;
    }

    static Console* start(const std::string& cert, const std::string& key, const std::string& ca) {
        auto console = new Console;
        console->ca_file = ca;
        auto context = http::load_tls_context(cert, key);
        EXPECT_TRUE(context) << context.error();
        if (!context) return console;
        SSL_CTX_set_msg_callback((*context)->native_handle(), &count_written);
        SSL_CTX_set_msg_callback_arg((*context)->native_handle(), &console->written);
        console->server = std::make_unique<test_support::TestServer>(hello(), *context);
        return console;
    }

    static inline corvane::test_support::TempDir* dir_ = nullptr;
    static inline Console* ecdsa_ = nullptr;
    static inline Console* rsa_ = nullptr;
};

struct ExchangeCase {
    const char* what;
    bool rsa;                        // the RSA identity, else ECDSA P-256
    std::vector<std::string> offer;  // s_client's version and key exchange options
    const char* agreed;              // s_client's "Server Temp Key" line; none: refused
};

TEST_F(TlsSetup, OnlyCheapKeyExchangesAreAgreed) {
    const ExchangeCase cases[] = {
        {"X25519, TLS 1.3", false, {"-tls1_3", "-groups", "X25519"}, "Server Temp Key: X25519"},
        {"P-256, TLS 1.3", false, {"-tls1_3", "-groups", "P-256"}, "Server Temp Key: ECDH, prime256v1"},
        // TLS 1.2 takes an ECDSA certificate only on a curve the client
        // offers, so P-256 is there; the server prefers X25519.
        {"X25519, TLS 1.2", false, {"-tls1_2", "-groups", "P-256:X25519"}, "Server Temp Key: X25519"},
        {"P-256, TLS 1.2", false, {"-tls1_2", "-groups", "P-256"}, "Server Temp Key: ECDH, prime256v1"},
        {"RSA identity, X25519, TLS 1.2", true, {"-tls1_2", "-groups", "X25519"}, "Server Temp Key: X25519"},
        {"RSA identity, P-256, TLS 1.3", true, {"-tls1_3", "-groups", "P-256"}, "Server Temp Key: ECDH, prime256v1"},
        {"ffdhe8192 only, TLS 1.3", false, {"-tls1_3", "-groups", "ffdhe8192"}, nullptr},
        {"ffdhe2048 only, TLS 1.3", false, {"-tls1_3", "-groups", "ffdhe2048"}, nullptr},
        {"P-384 only, TLS 1.3", false, {"-tls1_3", "-groups", "P-384"}, nullptr},
        {"RSA identity, ffdhe8192 only, TLS 1.3", true, {"-tls1_3", "-groups", "ffdhe8192"}, nullptr},
        {"RSA identity, P-521 only, TLS 1.2", true, {"-tls1_2", "-groups", "P-521"}, nullptr},
        {"RSA identity, DHE suites only, TLS 1.2",
         true,
         {"-tls1_2", "-cipher", "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-CHACHA20-POLY1305"},
         nullptr},
    };
    // A refused connection makes no key: no ServerHello goes out, only the
    // alert. What it cost the server beside one ffdhe8192 exchange on the
    // same machine is printed for the record, not judged (the sanitizer
    // trees slow the server, not the library's exchange).
    ASSERT_TRUE(ecdsa_ != nullptr && rsa_ != nullptr);
    const double ffdhe = ffdhe8192_exchange_ms();
    ASSERT_GT(ffdhe, 0) << "the TLS library did no ffdhe8192 exchange";
    constexpr int refusals = 5;

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Console& console = c.rsa ? *rsa_ : *ecdsa_;
        ASSERT_TRUE(console.server);
        std::vector<std::string> argv = {"openssl",         "s_client", "-connect",
                                         console.connect(), "-CAfile",  console.ca_file};
        argv.insert(argv.end(), c.offer.begin(), c.offer.end());
        if (c.agreed) {
            argv.push_back("-ign_eof");
            auto r = run(argv, "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
            EXPECT_NE(r.out.find(c.agreed), std::string::npos) << r.out << r.err;
            EXPECT_NE(r.out.find("Verify return code: 0 (ok)"), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("answered 127.0.0.1"), std::string::npos) << r.out << r.err;
            continue;
        }
        const int hellos_before = console.written.server_hellos;
        const int failures_before = console.written.handshake_failures;
        const double cpu_before = servers_cpu_ms();
        for (int i = 0; i < refusals; ++i) {
            auto r = run(argv, "");
            EXPECT_NE(r.exit_status, 0) << r.out;
            EXPECT_NE(r.err.find("alert handshake failure"), std::string::npos) << r.out << r.err;
        }
        const double per_refusal = (servers_cpu_ms() - cpu_before) / refusals;
        EXPECT_EQ(console.written.server_hellos - hellos_before, 0) << "the server answered the hello";
        EXPECT_EQ(console.written.handshake_failures - failures_before, refusals);
        std::printf("[ figures  ] %s: %.2f CPU ms per refusal; one ffdhe8192 exchange %.2f ms\n", c.what, per_refusal,
                    ffdhe);
    }
}

// TLS 1.2 agrees AEAD suites only: a client offering nothing but CBC suites
// (each alone) is refused, whatever the identity's key, and each AEAD suite
// is agreed. TLS 1.3 keeps its three.
TEST_F(TlsSetup, OnlyAeadSuitesAreAgreed) {
    struct Case {
        bool rsa;
        const char* version;
        const char* suite;
        bool agreed;
    };
    const Case cases[] = {
        {false, "-tls1_2", "ECDHE-ECDSA-AES128-GCM-SHA256", true},
        {false, "-tls1_2", "ECDHE-ECDSA-AES256-GCM-SHA384", true},
        {false, "-tls1_2", "ECDHE-ECDSA-CHACHA20-POLY1305", true},
        {false, "-tls1_2", "ECDHE-ECDSA-AES128-SHA", false},
        {false, "-tls1_2", "ECDHE-ECDSA-AES256-SHA", false},
        {false, "-tls1_2", "ECDHE-ECDSA-AES128-SHA256", false},
        {false, "-tls1_2", "ECDHE-ECDSA-AES256-SHA384", false},
        {true, "-tls1_2", "ECDHE-RSA-AES128-GCM-SHA256", true},
        {true, "-tls1_2", "ECDHE-RSA-CHACHA20-POLY1305", true},
        {true, "-tls1_2", "ECDHE-RSA-AES128-SHA", false},
        {true, "-tls1_2", "ECDHE-RSA-AES256-SHA384", false},
        {false, "-tls1_3", "TLS_AES_128_GCM_SHA256", true},
        {false, "-tls1_3", "TLS_AES_256_GCM_SHA384", true},
        {false, "-tls1_3", "TLS_CHACHA20_POLY1305_SHA256", true},
    };
    ASSERT_TRUE(ecdsa_ != nullptr && rsa_ != nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}{}", c.version, c.suite, c.rsa ? ", RSA identity" : ""));
        const Console& console = c.rsa ? *rsa_ : *ecdsa_;
        ASSERT_TRUE(console.server);
        const bool tls13 = std::string_view(c.version) == "-tls1_3";
        auto r = run({"openssl", "s_client", "-connect", console.connect(), "-CAfile", console.ca_file, c.version,
                      tls13 ? "-ciphersuites" : "-cipher", c.suite, "-ign_eof"},
                     "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
        if (c.agreed) {
            EXPECT_NE(r.out.find(fmt::format("Cipher is {}", c.suite)), std::string::npos) << r.out << r.err;
            EXPECT_NE(r.out.find("answered 127.0.0.1"), std::string::npos) << r.out << r.err;
        } else {
            EXPECT_NE(r.exit_status, 0) << r.out;
            EXPECT_NE(r.err.find("alert handshake failure"), std::string::npos) << r.out << r.err;
            EXPECT_EQ(r.out.find("answered"), std::string::npos) << r.out;
        }
    }
}

// Keeps every serving thread of a console busy, so that what clients send
// meanwhile waits in the kernel, as it does in front of a console that has
// fallen behind.
class Hold {
public:
    explicit Hold(http::Runtime& runtime) : state_(std::make_shared<State>()) {
        state_->threads = runtime.workers();
        for (unsigned i = 0; i < state_->threads; ++i)
            asio::post(runtime.io(), [state = state_] {
                std::unique_lock lock(state->mutex);
                ++state->held;
                state->changed.notify_all();
                state->changed.wait(lock, [&] { return state->released; });
            });
    }
    ~Hold() { release(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

    bool holding() {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, 10s, [this] { return state_->held == state_->threads; });
    }
    void release() {
        std::lock_guard lock(state_->mutex);
        state_->released = true;
        state_->changed.notify_all();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        unsigned threads = 0;
        unsigned held = 0;
        bool released = false;
    };
    std::shared_ptr<State> state_;
};

// A client's first flight, from an in-memory handshake with the library's
// default offer (X25519 and P-256 among it).
std::string client_hello(int version) {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx.get(), version);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), &SSL_free);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl.get(), in, out);
    SSL_set_connect_state(ssl.get());
    SSL_set_tlsext_host_name(ssl.get(), "localhost");
    (void)SSL_do_handshake(ssl.get());
    char* data = nullptr;
    const long length = BIO_get_mem_data(out, &data);
    return std::string(data, static_cast<std::size_t>(length));
}

// A connection from an address of its own (127.0.0.16 and up), so that no
// one client's share decides what the server does with it.
sys::UniqueFd connect_from(int n, unsigned short port) {
    sys::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 16 + static_cast<unsigned>(n));
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
    return fd;
}

struct GoneCase {
    const char* what;
    int version;
    bool reset;     // else an orderly close
    bool accepted;  // the server took the connection before the hello came
};

// The clients send their hello and go while the server is busy; it comes
// to them afterwards, as to a burst of replayed hellos.
TEST_F(TlsSetup, HelloFromAClientThatHasGoneCostsNoKeyExchange) {
    const GoneCase cases[] = {
        {"TLS 1.3, reset, accepted", TLS1_3_VERSION, true, true},
        {"TLS 1.3, closed, accepted", TLS1_3_VERSION, false, true},
        {"TLS 1.3, reset, waiting for accept", TLS1_3_VERSION, true, false},
        {"TLS 1.3, closed, waiting for accept", TLS1_3_VERSION, false, false},
        {"TLS 1.2, reset, accepted", TLS1_2_VERSION, true, true},
        {"TLS 1.2, closed, accepted", TLS1_2_VERSION, false, true},
        {"TLS 1.2, reset, waiting for accept", TLS1_2_VERSION, true, false},
        {"TLS 1.2, closed, waiting for accept", TLS1_2_VERSION, false, false},
    };
    constexpr int clients = 16;
    ASSERT_TRUE(ecdsa_ != nullptr);
    Console& console = *ecdsa_;
    ASSERT_TRUE(console.server);
    const unsigned short port = console.server->port();
    const auto request = std::string("GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    // The earlier cases' connections are gone first: the count of live
    // connections says when the server has let go of these.
    auto none_left = [] { return http::detail::live_connections() == 0; };
    ASSERT_TRUE(corvane::test_support::poll_until(none_left, 30s, 10ms));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string hello = client_hello(c.version);
        ASSERT_GT(hello.size(), 100u);
        const int hellos_before = console.written.server_hellos;
        const int alerts_before = console.written.alerts;
        const auto failed_before = http::close_tally(http::CloseRule::handshake_failed);
        const auto abandoned_before = http::close_tally(http::CloseRule::handshake_abandoned);
        std::vector<sys::UniqueFd> fds;
        auto open = [&] {
            for (int i = 0; i < clients; ++i) {
                fds.push_back(connect_from(i, port));
                ASSERT_TRUE(fds.back()) << sys::last_os_error_text();
            }
        };
        if (c.accepted) {
            open();
            ASSERT_TRUE(corvane::test_support::poll_until([] { return http::detail::live_connections() >= clients; },
                                                          30s, 5ms));
        }
        {
            Hold hold(console.server->runtime());
            ASSERT_TRUE(hold.holding());
            if (!c.accepted) open();
            for (auto& fd : fds) {
                ASSERT_EQ(::send(fd.get(), hello.data(), hello.size(), MSG_NOSIGNAL),
                          static_cast<ssize_t>(hello.size()));
                if (c.reset) {
                    const linger now{1, 0};
                    ASSERT_EQ(::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &now, sizeof now), 0);
                }
                fd.reset();
            }
        }
        // A client that stays, accepted after them all, is served; then the
        // server has let go of every one of them.
        auto r = run({"openssl", "s_client", "-connect", console.connect(), "-CAfile", console.ca_file, "-ign_eof"},
                     request);
        EXPECT_NE(r.out.find("answered 127.0.0.1"), std::string::npos) << r.out << r.err;
        EXPECT_TRUE(corvane::test_support::poll_until(none_left, 30s, 10ms))
            << http::detail::live_connections() << " connections left";
        EXPECT_EQ(console.written.server_hellos - hellos_before, 1)
            << "server hellos: one for the client that stayed, none for those gone (the check needs the "
               "connection to name its socket with watch_tls_client before its handshake)";
        // Those it had taken before their hello were refused at the hello.
        if (c.accepted) {
            EXPECT_EQ(console.written.alerts - alerts_before, clients);
        }
        // None of them is blamed for a failed handshake: it only went away,
        // before the console made any key for it.
        EXPECT_EQ(http::close_tally(http::CloseRule::handshake_failed), failed_before);
        EXPECT_EQ(http::close_tally(http::CloseRule::handshake_abandoned), abandoned_before);
    }
}

// A whole TLS handshake as a client, on a connected socket; when it ended.
std::optional<std::chrono::steady_clock::time_point> handshake_on(sys::UniqueFd fd) {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
    if (!ctx || !fd) return std::nullopt;
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), &SSL_free);
    if (!ssl || SSL_set_fd(ssl.get(), fd.get()) != 1 || SSL_connect(ssl.get()) != 1) return std::nullopt;
    return std::chrono::steady_clock::now();
}

// One client's handshakes past its burst start as its turns come, whatever
// it opens at once: none is refused, and by each one's end no more had
// started than the burst and the rate since the first connection allow.
// Another client's, opened meanwhile, are not held behind them.
TEST_F(TlsSetup, OneClientsHandshakesStartAsItsTurnsCome) {
    constexpr unsigned burst = 4;
    constexpr double per_second = 5;
    constexpr int many = 24;  // from 127.0.0.16
    constexpr int few = 4;    // from 127.0.0.17
    http::Limits limits;
    limits.handshake_burst = burst;
    limits.handshakes_per_second = per_second;
    ASSERT_TRUE(dir_ != nullptr);
    std::filesystem::create_directories(dir_->path() / "paced");
    auto certs = corvane::test_support::make_test_certificates(dir_->path() / "paced", "DNS:localhost");
    ASSERT_TRUE(certs) << certs.error();
    auto context = http::load_tls_context(certs->server_cert, certs->server_key);
    ASSERT_TRUE(context) << context.error();
    test_support::TestServer server(hello(), *context, limits);
    const auto began = std::chrono::steady_clock::now();
    std::vector<std::optional<std::chrono::steady_clock::time_point>> ends(many + few);
    std::vector<std::thread> clients;
    for (int i = 0; i < many; ++i)
        clients.emplace_back([&, i] { ends[i] = handshake_on(connect_from(0, server.port())); });
    for (int i = 0; i < few; ++i)
        clients.emplace_back([&, i] { ends[many + i] = handshake_on(connect_from(1, server.port())); });
    for (auto& t : clients) t.join();
    ASSERT_TRUE(std::ranges::all_of(ends, [](const auto& end) { return end.has_value(); }))
        << "a handshake was refused";
    std::vector<std::chrono::steady_clock::time_point> paced;
    for (int i = 0; i < many; ++i) paced.push_back(*ends[i]);
    std::ranges::sort(paced);
    for (std::size_t k = 0; k < paced.size(); ++k) {
        const std::chrono::duration<double> since = paced[k] - began;
        EXPECT_LE(static_cast<double>(k + 1), burst + per_second * since.count() + 1)
            << (k + 1) << " handshakes of one client done " << since.count() << " s after its first connection";
    }
    const auto other_done = *std::ranges::max_element(ends.begin() + many, ends.end());
    EXPECT_LT(other_done, paced.back()) << "the other client's handshakes waited behind the first one's";
}

// A TLS client that keeps its connection: one whole handshake, then
// HTTP/1.1 requests on it.
struct KeptClient {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx{SSL_CTX_new(TLS_client_method()), &SSL_CTX_free};
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl{nullptr, &SSL_free};
    sys::UniqueFd fd;

    bool connect(sys::UniqueFd socket) {
        fd = std::move(socket);
        if (!ctx || !fd) return false;
        // No ticket to wait for: the request is read in one go.
        SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION);
        ssl.reset(SSL_new(ctx.get()));
        return ssl && SSL_set_fd(ssl.get(), fd.get()) == 1 && SSL_connect(ssl.get()) == 1;
    }
    // A keep-alive GET answered on this connection.
    bool answered() {
        const std::string request = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
        if (!ssl || SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())) <= 0) return false;
        char buffer[4096];
        const int n = SSL_read(ssl.get(), buffer, sizeof buffer);
        return n > 0 && std::string_view(buffer, static_cast<std::size_t>(n)).starts_with("HTTP/1.1 200");
    }
};

// Whether the server closed a connection it was given (an orderly end or a
// reset, not a read that would wait).
bool closed_by_server(const sys::UniqueFd& fd) {
    timeval limit{10, 0};
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char byte = 0;
    return ::recv(fd.get(), &byte, 1, 0) <= 0 && errno != EAGAIN;
}

// An address's burst of turns, then one every 100 s: past its burst, none
// comes within the handshake time.
http::Limits paced(unsigned burst, std::chrono::milliseconds handshake_time) {
    http::Limits limits;
    limits.handshake_burst = burst;
    limits.handshakes_per_second = 0.01;
    limits.handshake_time = handshake_time;
    return limits;
}

std::shared_ptr<asio::ssl::context> paced_context(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    auto certs = corvane::test_support::make_test_certificates(dir, "DNS:localhost");
    EXPECT_TRUE(certs) << certs.error();
    if (!certs) return nullptr;
    auto context = http::load_tls_context(certs->server_cert, certs->server_key);
    EXPECT_TRUE(context) << context.error();
    return context ? *context : nullptr;
}

// Nothing is spent before there is work: a connection that ends before its
// ClientHello (closed, reset, or silent for the handshake time) gives its
// address's turn back, so however many such connections an address opens,
// its next handshakes start as its burst allows. (Before, each took a turn
// for good: with a burst of 2 and a turn every 100 s, the address was
// refused from its third connection on, and so, an IPv6 client being its
// /64, was every address of its segment.)
TEST_F(TlsSetup, ATurnWhoseConnectionEndedBeforeItsHelloGoesBack) {
    enum class End { close, reset, silent };
    struct Case {
        const char* what;
        End end;
        int from;  // connect_from's address
    };
    const Case cases[] = {{"closed at once", End::close, 8},
                          {"reset at once", End::reset, 9},
                          {"silent until the handshake time", End::silent, 10}};
    ASSERT_TRUE(dir_ != nullptr);
    auto context = paced_context(dir_->path() / "given-back");
    ASSERT_TRUE(context);
    test_support::TestServer server(hello(), context, paced(2, 1s));
    const auto baseline = http::detail::live_connections();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto refused_before = http::close_tally(http::CloseRule::handshake_turn);
        for (int i = 0; i < 6; ++i) {
            auto fd = connect_from(c.from, server.port());
            ASSERT_TRUE(fd) << sys::last_os_error_text();
            if (c.end == End::silent) {
                EXPECT_TRUE(closed_by_server(fd));
            } else if (c.end == End::reset) {
                const linger now{1, 0};
                ASSERT_EQ(::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &now, sizeof now), 0);
            }
            fd.reset();
            // Each is let go before the next comes: no two wait at once.
            ASSERT_TRUE(corvane::test_support::poll_until([&] { return http::detail::live_connections() <= baseline; },
                                                          30s, 5ms));
        }
        KeptClient first;
        KeptClient second;
        EXPECT_TRUE(first.connect(connect_from(c.from, server.port()))) << "the address's first handshake";
        EXPECT_TRUE(second.connect(connect_from(c.from, server.port()))) << "the address's second handshake";
        EXPECT_EQ(http::close_tally(http::CloseRule::handshake_turn), refused_before);
    }
}

// A connection refused for want of its address's turn is refused before it
// takes a slot: no other client's connection gives way for it. (Before, the
// slot came first: with the table full, each refused connection cost a
// connection of the client over its share, and the slot stood empty.)
TEST_F(TlsSetup, AConnectionRefusedItsTurnTakesNoOnesSlot) {
    auto limits = paced(3, 2s);
    limits.connections = 3;
    ASSERT_TRUE(dir_ != nullptr);
    auto context = paced_context(dir_->path() / "turn-before-slot");
    ASSERT_TRUE(context);
    test_support::TestServer server(hello(), context, limits);
    constexpr int a = 12;  // out of turns
    constexpr int b = 13;  // holds the table
    const auto baseline = http::detail::live_connections();
    for (int i = 0; i < 3; ++i) {
        KeptClient spent;
        ASSERT_TRUE(spent.connect(connect_from(a, server.port())));
    }
    // A's connections are let go before B fills the table.
    ASSERT_TRUE(
        corvane::test_support::poll_until([&] { return http::detail::live_connections() <= baseline; }, 30s, 5ms));
    std::vector<KeptClient> held(3);
    for (auto& client : held) ASSERT_TRUE(client.connect(connect_from(b, server.port())));
    for (auto& client : held) ASSERT_TRUE(client.answered());
    const auto slots_before = http::close_tally(http::CloseRule::slots);
    const auto refused_before = http::close_tally(http::CloseRule::handshake_turn);
    for (int i = 0; i < 5; ++i) {
        auto fd = connect_from(a, server.port());
        ASSERT_TRUE(fd);
        EXPECT_TRUE(closed_by_server(fd)) << "connection " << i << " of the client out of turns";
    }
    EXPECT_EQ(http::close_tally(http::CloseRule::handshake_turn) - refused_before, 5u);
    EXPECT_EQ(http::close_tally(http::CloseRule::slots) - slots_before, 0u) << "connections that gave way";
    for (std::size_t i = 0; i < held.size(); ++i) EXPECT_TRUE(held[i].answered()) << "held connection " << i;
}

// A connection that ends while it waits in the handshake line is judged by
// nothing but itself when its turn comes, even once its descriptor's
// number is another connection's. The engine is run here by hand, one
// handler at a time: the cut closes the socket, and before the connection
// has left the line a new connection takes the number. (Before, the line
// looked at the number: the new connection was alive, so the gone one was
// granted a turn, spent from its client's and everyone's buckets.)
TEST_F(TlsSetup, AGoneConnectionInTheLineIsNotJudgedByItsNumbersNextOwner) {
    ASSERT_TRUE(dir_ != nullptr);
    auto context = paced_context(dir_->path() / "reused-number");
    ASSERT_TRUE(context);
    const auto baseline = http::detail::live_connections();
    sys::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(listener.get(), 8), 0);
    ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&at), &length), 0);
    const auto port = ntohs(at.sin_port);

    asio::io_context io;
    auto shared = std::make_shared<http::detail::Shared>();
    shared->tls = true;
    http::Shares::Limits shares;
    shares.limit = {4, 4, 1 << 20, 1 << 20};
    shared->shares = std::make_shared<http::Shares>(shares);
    // No turn for anyone until the test gives some.
    shared->handshake_turns =
        std::make_shared<http::HandshakeTurns>(http::HandshakeTurns::Limits{.all_burst = 0, .all_per_second = 1});
    auto& turns = *shared->handshake_turns;
    const auto client = http::client_of(asio::ip::make_address("127.0.0.60"));

    auto gone = connect_from(44, port);
    ASSERT_TRUE(gone);
    const int number = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    ASSERT_GE(number, 0);
    asio::ip::tcp::socket socket(asio::make_strand(io));
    socket.assign(asio::ip::tcp::v4(), number);
    auto conn = http::detail::start_tls(shared, 1, shared->shares->join(client), std::move(socket), *context,
                                        std::chrono::steady_clock::now(), client);
    // Its hello has come (a byte is enough): it waits in the line.
    loopback::send_text(gone, "\x16\x03\x01");
    for (int i = 0; i < 10000 && turns.waiting() == 0; ++i) io.run_one_for(10ms);
    while (io.poll_one() > 0) {}
    ASSERT_EQ(turns.waiting(), 1u);

    // Its number's next owner, waiting to be accepted (its own socket here
    // takes a number first).
    auto next = connect_from(45, port);
    ASSERT_TRUE(next);
    // The cut's handler alone: the socket is closed, the place not left yet.
    conn->cut();
    ASSERT_EQ(io.poll_one(), 1u);
    ASSERT_EQ(turns.waiting(), 1u);
    char byte = 0;
    pollfd p{gone.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1);
    ASSERT_EQ(::recv(gone.get(), &byte, 1, 0), 0) << "the cut connection is still open";

    // The new connection, alive, under the same number.
    sys::UniqueFd reused(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_EQ(reused.get(), number);

    turns.set_all_rate(1000, std::chrono::steady_clock::now());
    turns.serve(std::chrono::steady_clock::now() + 1s);
    EXPECT_EQ(turns.granted(), 0u) << "a turn was granted to a connection that had gone";
    EXPECT_EQ(turns.waiting(), 0u);

    conn.reset();
    for (int i = 0; i < 10000 && http::detail::live_connections() > baseline; ++i) io.run_one_for(10ms);
    EXPECT_EQ(http::detail::live_connections(), baseline);
}

// How a TLS connection ended, as its client read it.
enum class Ending { close_notify, bare_eof, reset, still_open, other };

std::string_view ending_name(Ending e) {
    switch (e) {
        case Ending::close_notify: return "close_notify, then EOF";
        case Ending::bare_eof: return "EOF without close_notify";
        case Ending::reset: return "reset";
        case Ending::still_open: return "still open";
        case Ending::other: return "another error";
    }
    return "?";
}

// A TLS client on a connected socket: TLS 1.2 or 1.3, HTTP/1.1 or h2 by ALPN.
struct TlsClient {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx{SSL_CTX_new(TLS_client_method()), &SSL_CTX_free};
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl{nullptr, &SSL_free};
    sys::UniqueFd fd;
    std::string got;

    bool connect(sys::UniqueFd socket, int version, bool h2, SSL_SESSION* resume = nullptr) {
        fd = std::move(socket);
        if (!ctx || !fd) return false;
        SSL_CTX_set_min_proto_version(ctx.get(), version);
        SSL_CTX_set_max_proto_version(ctx.get(), version);
        // TLS 1.2 resumption by session ID only.
        SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET);
        static constexpr unsigned char h2_alpn[] = "\x02h2";
        static constexpr unsigned char h1_alpn[] = "\x08http/1.1";
        if (h2)
            SSL_CTX_set_alpn_protos(ctx.get(), h2_alpn, sizeof h2_alpn - 1);
        else
            SSL_CTX_set_alpn_protos(ctx.get(), h1_alpn, sizeof h1_alpn - 1);
        ssl.reset(SSL_new(ctx.get()));
        if (!ssl || SSL_set_fd(ssl.get(), fd.get()) != 1) return false;
        if (resume && SSL_set_session(ssl.get(), resume) != 1) return false;
        return SSL_connect(ssl.get()) == 1;
    }
    bool send(std::string_view text) {
        return ssl && SSL_write(ssl.get(), text.data(), static_cast<int>(text.size())) == static_cast<int>(text.size());
    }
    // Reads until `enough` holds of what came or the connection ends: false
    // when it ended first.
    bool read_until(const std::function<bool(const std::string&)>& enough) {
        set_read_limit(30);
        char buffer[16384];
        while (!enough(got)) {
            const int n = SSL_read(ssl.get(), buffer, sizeof buffer);
            if (n <= 0) return false;
            got.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }
    // Reads until the connection ends (or nothing comes for 30 s): how.
    // Reads all that comes (with `pause` after each piece: a slow reader)
    // and says how it ended.
    Ending read_to_end(std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
        set_read_limit(30);
        char buffer[16384];
        while (true) {
            ERR_clear_error();
            errno = 0;
            const int n = SSL_read(ssl.get(), buffer, sizeof buffer);
            if (n > 0) {
                got.append(buffer, static_cast<std::size_t>(n));
                if (pause.count() > 0) std::this_thread::sleep_for(pause);
                continue;
            }
            const int error = SSL_get_error(ssl.get(), n);
            const unsigned long library = ERR_peek_error();
            if (error == SSL_ERROR_ZERO_RETURN) {
                // The alert came: then the end of the stream, nothing after it.
                char byte = 0;
                return ::recv(fd.get(), &byte, 1, 0) == 0 ? Ending::close_notify : Ending::other;
            }
            if (error == SSL_ERROR_SSL && ERR_GET_REASON(library) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
                return Ending::bare_eof;
            if (error == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK)) return Ending::still_open;
            if (error == SSL_ERROR_SYSCALL && errno == ECONNRESET) return Ending::reset;
            return Ending::other;
        }
    }

private:
    void set_read_limit(int seconds) {
        timeval limit{seconds, 0};
        (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
};

std::string_view http2_hello() {
    static const std::string hello =
        std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\x4\0\0\0\0\0", 9);
    return hello;
}

// A frame of `type` on `stream` among what came, an HTTP/2 server's frames
// from the start.
bool has_frame(const std::string& got, int type, unsigned stream) {
    for (std::size_t at = 0; at + 9 <= got.size();) {
        const auto byte = [&](std::size_t k) { return std::size_t{static_cast<unsigned char>(got[at + k])}; };
        if (byte(3) == static_cast<std::size_t>(type) &&
            ((byte(5) & 0x7f) << 24 | byte(6) << 16 | byte(7) << 8 | byte(8)) == stream)
            return true;
        at += 9 + (byte(0) << 16 | byte(1) << 8 | byte(2));
    }
    return false;
}
// A SETTINGS frame among what came: the server's, as its session begins.
bool has_settings(const std::string& got) { return has_frame(got, 4, 0); }
// The answer on stream 1 has begun: its handler has returned.
bool h2_answer_began(const std::string& got) { return has_frame(got, 1, 1); }

// Each way the console ends a TLS connection, on TLS 1.2 and 1.3, HTTP/1.1
// and HTTP/2: the client reading the close finds close_notify, then the
// end of the stream. (Before, a bare FIN: "unexpected eof while reading".)
TEST_F(TlsSetup, EveryCloseSaysCloseNotify) {
    enum class How { answer, idle, drain, cut };
    struct Case {
        How how;
        int version;
        bool h2;
    };
    const auto how_name = [](How h) {
        switch (h) {
            case How::answer: return "an answer with Connection: close";
            case How::idle: return "the idle time";
            case How::drain: return "a drain";
            case How::cut: return "giving way to a newcomer";
        }
        return "?";
    };
    const Case cases[] = {
        {How::answer, TLS1_2_VERSION, false}, {How::answer, TLS1_3_VERSION, false}, {How::idle, TLS1_2_VERSION, false},
        {How::idle, TLS1_3_VERSION, false},   {How::idle, TLS1_3_VERSION, true},    {How::drain, TLS1_2_VERSION, false},
        {How::drain, TLS1_3_VERSION, false},  {How::drain, TLS1_3_VERSION, true},   {How::cut, TLS1_2_VERSION, false},
        {How::cut, TLS1_3_VERSION, false},    {How::cut, TLS1_3_VERSION, true},
    };
    ASSERT_TRUE(dir_ != nullptr);
    auto context = paced_context(dir_->path() / "close-notify");
    ASSERT_TRUE(context);
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}, TLS 1.{}, {}", how_name(c.how), c.version == TLS1_3_VERSION ? 3 : 2,
                                 c.h2 ? "HTTP/2" : "HTTP/1.1"));
        http::Limits limits;
        limits.idle_time = c.how == How::idle ? 300ms : 60s;
        limits.connections = c.how == How::cut ? 1 : 16;
        test_support::TestServer server(hello(), context, limits);
        TlsClient client;
        ASSERT_TRUE(client.connect(connect_from(20, server.port()), c.version, c.h2));
        if (c.h2) {
            ASSERT_TRUE(client.send(http2_hello()));
            ASSERT_TRUE(client.read_until(has_settings));
        } else {
            ASSERT_TRUE(client.send(fmt::format("GET / HTTP/1.1\r\nHost: a\r\n{}\r\n",
                                                c.how == How::answer ? "Connection: close\r\n" : "")));
            ASSERT_TRUE(client.read_until([](const std::string& got) { return got.ends_with("answered 127.0.0.37"); }))
                << client.got;
        }
        if (c.how == How::drain) server.drain();
        if (c.how == How::cut) {
            // Its own client's newcomer: another's, which has proved
            // nothing, would not displace a connection that has.
            TlsClient newcomer;
            ASSERT_TRUE(newcomer.connect(connect_from(20, server.port()), TLS1_3_VERSION, false));
            ASSERT_TRUE(newcomer.send("GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
            EXPECT_EQ(newcomer.read_to_end(), Ending::close_notify);
            EXPECT_NE(newcomer.got.find("answered 127.0.0.37"), std::string::npos) << newcomer.got;
        }
        const auto ending = client.read_to_end();
        EXPECT_EQ(ending, Ending::close_notify) << ending_name(ending);
    }
}

// The cut's wait for a write as a test sets it, back to its own after.
struct CutWait {
    CutWait(std::chrono::milliseconds moment, int moments, bool taking = false) {
        http::detail::set_cut_wait(moment, moments, taking);
    }
    ~CutWait() { http::detail::set_cut_wait(500ms, 4); }
    CutWait(const CutWait&) = delete;
    CutWait& operator=(const CutWait&) = delete;
};

// "/big" is an answer no kernel buffers hold whole.
const std::string& big_body() {
    static const std::string big(loopback::past_kernel_buffers(16 << 20), 'b');
    return big;
}
http::Handler big_answer() {
    return [](http::Request& r) -> asio::awaitable<http::Response> {
        if (r.path() != "/big") co_return http::text_response(200, "answered");
        http::Response response(200);
        response.set_static_body(big_body());
        co_return response;
    };
}

// Whether the server's end of `client`'s connection is full for good while
// its client reads nothing: all it sent was taken (nothing in flight, so
// no window will open), more waits behind the window, and the socket is
// not writable, so a write to it waits on the client. The server runs in
// this process: its socket is the one whose peer is the client's address.
bool server_end_full(const sys::UniqueFd& client) {
    sockaddr_in mine{};
    socklen_t length = sizeof mine;
    if (::getsockname(client.get(), reinterpret_cast<sockaddr*>(&mine), &length) != 0) return false;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        int fd = -1;
        try {
            fd = std::stoi(it->path().filename().string());
        } catch (const std::exception&) {
            continue;
        }
        sockaddr_in peer{};
        length = sizeof peer;
        if (fd == client.get() || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
            peer.sin_family != AF_INET || peer.sin_port != mine.sin_port ||
            peer.sin_addr.s_addr != mine.sin_addr.s_addr)
            continue;
        tcp_info info{};
        length = sizeof info;
        int queued = 0;
        pollfd p{fd, POLLOUT, 0};
        return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 && info.tcpi_unacked == 0 &&
               ::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0 && ::poll(&p, 1, 0) == 0;
    }
    return false;
}

// A connection of client 127.0.0.38 whose answer to GET /big is being
// written, cut for its client's newcomer (a table of one), which is then
// served, while a write of it waits on its client, which reads nothing
// until then. Whether a write of it is still under way as the cut comes,
// and stays so, is the engine's threads' to decide (one whose end was
// queued, or that the socket could still take, ends by itself: the answer
// stops, or the cut's wait ends with it): tried again, ten times at most,
// until the cut waits and the write has not ended. The same client's
// newcomer, as another's, which has proved nothing, would be refused (an
// answer in progress within its client's part stays).
struct CutWhileWritten {
    TlsClient cut;
    TlsClient newcomer;
    http::detail::CutWaits before;
    std::uint64_t slots_before = 0;                             // the slots rule's tally before the newcomer came
    std::chrono::duration<double, std::milli> newcomer_took{};  // from its connect to its answer's end

    void make(unsigned short port, bool h2, std::size_t baseline) {
        for (int attempt = 0; attempt < 30; ++attempt) {
            ASSERT_TRUE(corvane::test_support::poll_until([&] { return http::detail::live_connections() <= baseline; },
                                                          30s, 5ms));
            cut = TlsClient{};
            ASSERT_TRUE(cut.connect(loopback::dial(port, 4096, 38), TLS1_3_VERSION, h2));
            if (h2) {
                // GET /big on stream 1, its windows opened wide.
                const std::string block("\x82\x87\x41\x01t\x44\x04/big", 11);
                std::string frames("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
                frames += std::string("\0\0\x6\x4\0\0\0\0\0\0\x4\x7f\xff\xff\xff", 15);
                frames += std::string("\0\0\x4\x8\0\0\0\0\0\x7f\xff\0\0", 13);
                frames += std::string("\0\0", 2) + static_cast<char>(block.size()) + std::string("\x1\x5\0\0\0\x1", 6) +
                          block;
                ASSERT_TRUE(cut.send(frames));
            } else {
                ASSERT_TRUE(cut.send("GET /big HTTP/1.1\r\nHost: a\r\n\r\n"));
            }
            // The answer has begun (on HTTP/2 the server's SETTINGS come before it).
            ASSERT_TRUE(
                cut.read_until([h2](const std::string& got) { return h2 ? h2_answer_began(got) : !got.empty(); }));
            ASSERT_TRUE(corvane::test_support::poll_until([&] { return server_end_full(cut.fd); }, 30s, 1ms));
            before = http::detail::cut_waits();
            slots_before = http::close_tally(http::CloseRule::slots);
            const auto came = std::chrono::steady_clock::now();
            newcomer = TlsClient{};
            ASSERT_TRUE(newcomer.connect(connect_from(38 - 17, port), TLS1_3_VERSION, false));
            // Accepted: the cut waits, or has closed its connection.
            ASSERT_TRUE(corvane::test_support::poll_until(
                [&] {
                    return http::detail::cut_waits().began > before.began ||
                           http::detail::live_connections() <= baseline + 1;
                },
                30s, 1ms));
            ASSERT_TRUE(newcomer.send("GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
            EXPECT_EQ(newcomer.read_to_end(), Ending::close_notify);
            EXPECT_TRUE(newcomer.got.ends_with("answered")) << newcomer.got;
            newcomer_took = std::chrono::steady_clock::now() - came;
            const auto waits = http::detail::cut_waits();
            if (waits.began == before.began + 1 && waits.write_ended == before.write_ended) return;
        }
        FAIL() << "no cut in thirty found a write under way that stayed so";
    }
};

// How the cuts' waits since `before` ended.
std::string waits_text(const http::detail::CutWaits& before) {
    const auto w = http::detail::cut_waits();
    return fmt::format(" (since: {} began, {} ended with the write, {} silent, {} capped)", w.began - before.began,
                       w.write_ended - before.write_ended, w.silent - before.silent, w.capped - before.capped);
}

// A cut of a connection whose answer is being written, each way its client
// reads: the cut finds the write under way and waits for it. One that
// reads nothing is not waited on past a lingering moment in which it took
// nothing: its answer fills the kernel's buffers and stops, the stall time
// is long, and the newcomer it gives way to is served all the same. One
// reading steadily again has the write under way end, then close_notify:
// it can tell the close from a cut-off record (before, the close came bare
// whenever a write was under way); no moment passes here before the write
// ends.
TEST_F(TlsSetup, ACutOfAnAnswerBeingWritten) {
    ASSERT_TRUE(dir_ != nullptr);
    auto context = paced_context(dir_->path() / "quick-cut");
    ASSERT_TRUE(context);
    http::Limits limits;
    limits.connections = 1;
    limits.stall_time = 120s;
    test_support::TestServer server(big_answer(), context, limits);
    const auto baseline = http::detail::live_connections();
    for (const auto& [reads, h2] : {std::pair{false, false}, {false, true}, {true, false}, {true, true}}) {
        SCOPED_TRACE(h2 ? "HTTP/2" : "HTTP/1.1");
        SCOPED_TRACE(reads ? "its client reads steadily" : "its client reads nothing");
        const CutWait wait(reads ? 60s : 500ms, 4);
        CutWhileWritten c;
        ASSERT_NO_FATAL_FAILURE(c.make(server.port(), h2, baseline));
        Ending ending = Ending::still_open;
        std::thread reading;
        if (reads) reading = std::thread([&] { ending = c.cut.read_to_end(1ms); });
        if (!reads)
            std::printf("[ figures  ] %s: the newcomer answered %.1f ms after it came\n", h2 ? "HTTP/2" : "HTTP/1.1",
                        c.newcomer_took.count());
        if (reading.joinable()) reading.join();
        EXPECT_EQ(http::close_tally(http::CloseRule::slots) - c.slots_before, 1u);
        if (reads) {
            EXPECT_LT(c.cut.got.size(), big_body().size()) << "the answer went out whole before the cut";
            EXPECT_EQ(ending, Ending::close_notify) << ending_name(ending);
            EXPECT_EQ(http::detail::cut_waits().write_ended, c.before.write_ended + 1) << "the write did not end it";
        } else {
            EXPECT_TRUE(corvane::test_support::poll_until(
                [&] { return http::detail::cut_waits().silent == c.before.silent + 1; }, 30s, 5ms))
                << "a moment in which its client took nothing did not end it" << waits_text(c.before);
        }
    }
}

// A cut connection's descriptor stays counted in the table until its
// socket closes, not only until its slot goes to the newcomer: while the
// cut waits for the write under way (no moment passes here), the table
// holds it; once its client has taken the write's end and the close_notify
// after it, the count falls. (Before, it was counted nowhere for as long as
// it lingered.)
TEST_F(TlsSetup, ACutConnectionIsCountedUntilItsSocketCloses) {
    ASSERT_TRUE(dir_ != nullptr);
    auto context = paced_context(dir_->path() / "counted-until-closed");
    ASSERT_TRUE(context);
    const CutWait wait(60s, 4);
    http::Limits limits;
    limits.connections = 1;
    limits.stall_time = 120s;
    test_support::TestServer server(big_answer(), context, limits);
    const auto baseline = http::detail::live_connections();
    CutWhileWritten c;
    ASSERT_NO_FATAL_FAILURE(c.make(server.port(), false, baseline));
    // The newcomer has gone; the cut connection waits for its write.
    ASSERT_TRUE(
        corvane::test_support::poll_until([&] { return http::detail::live_connections() <= baseline + 1; }, 30s, 5ms));
    const auto waits = http::detail::cut_waits();
    EXPECT_EQ(waits.write_ended + waits.silent + waits.capped,
              c.before.write_ended + c.before.silent + c.before.capped);
    EXPECT_EQ(server.server().holdings()[0], 1u) << "the cut connection's descriptor is not counted";
    const auto ending = c.cut.read_to_end();
    EXPECT_EQ(ending, Ending::close_notify) << ending_name(ending);
    EXPECT_EQ(http::detail::cut_waits().write_ended, c.before.write_ended + 1);
    EXPECT_TRUE(corvane::test_support::poll_until(
        [&] { return server.server().holdings()[0] == 0 && http::detail::live_connections() <= baseline; }, 30s, 5ms));
}

// The cut's wait has a bound however its client reads: one taking
// something within every moment (as the wait is told here: a real client
// that takes a little lets a write end soon) while its write never ends (it
// reads nothing) is closed once the moments have run out, without
// close_notify, a record being part sent.
TEST_F(TlsSetup, ACutsWaitEndsWithItsMoments) {
    ASSERT_TRUE(dir_ != nullptr);
    auto context = paced_context(dir_->path() / "capped");
    ASSERT_TRUE(context);
    const CutWait wait(200ms, 3, true);
    http::Limits limits;
    limits.connections = 1;
    limits.stall_time = 120s;
    test_support::TestServer server(big_answer(), context, limits);
    CutWhileWritten c;
    ASSERT_NO_FATAL_FAILURE(c.make(server.port(), false, http::detail::live_connections()));
    ASSERT_TRUE(corvane::test_support::poll_until(
        [&] { return http::detail::cut_waits().capped == c.before.capped + 1; }, 30s, 5ms))
        << waits_text(c.before);
    const auto waits = http::detail::cut_waits();
    EXPECT_EQ(waits.write_ended, c.before.write_ended) << "the write ended";
    EXPECT_EQ(waits.silent, c.before.silent);
    const auto ending = c.cut.read_to_end();
    EXPECT_TRUE(ending == Ending::bare_eof || ending == Ending::reset) << ending_name(ending);
}

// A TLS 1.2 session resumes by its ID after its first connection closed:
// the server keeps a session only when its connection said close_notify.
TEST_F(TlsSetup, ATls12SessionResumesAfterItsConnectionClosed) {
    ASSERT_TRUE(ecdsa_ != nullptr && ecdsa_->server);
    const unsigned short port = ecdsa_->server->port();
    const auto baseline = http::detail::live_connections();
    std::unique_ptr<SSL_SESSION, decltype(&SSL_SESSION_free)> session(nullptr, &SSL_SESSION_free);
    {
        TlsClient first;
        ASSERT_TRUE(first.connect(connect_from(24, port), TLS1_2_VERSION, false));
        ASSERT_TRUE(first.send("GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
        ASSERT_TRUE(first.read_until([](const std::string& got) { return got.ends_with("answered 127.0.0.41"); }))
            << first.got;
        // A copy of its own: what the client makes of the close is not in it.
        session.reset(SSL_SESSION_dup(SSL_get_session(first.ssl.get())));
        ASSERT_TRUE(session);
        unsigned length = 0;
        (void)SSL_SESSION_get_id(session.get(), &length);
        ASSERT_GT(length, 0u) << "the server gave no session ID";
        EXPECT_EQ(first.read_to_end(), Ending::close_notify);
    }
    // The server has let go of the first connection.
    ASSERT_TRUE(
        corvane::test_support::poll_until([&] { return http::detail::live_connections() <= baseline; }, 30s, 5ms));
    TlsClient second;
    ASSERT_TRUE(second.connect(connect_from(24, port), TLS1_2_VERSION, false, session.get()));
    EXPECT_EQ(SSL_session_reused(second.ssl.get()), 1) << "the session was not resumed";
    ASSERT_TRUE(second.send("GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(second.read_to_end(), Ending::close_notify);
    EXPECT_TRUE(second.got.ends_with("answered 127.0.0.41")) << second.got;
}

}  // namespace
}  // namespace corvane::web::tls_setup
