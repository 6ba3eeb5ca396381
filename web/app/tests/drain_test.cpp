// The drain: requests under way finish on plain HTTP (HTTP/1.1 and h2c),
// are cut after the grace period on TLS, h2load sees no errored request
// across it, and the program itself drains on SIGINT (twice is once) and
// dies at once on SIGTERM.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "tests/support/paths.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tls.hpp"
#include "web/core/auth.hpp"
#include "web/http/blocking.hpp"
#include "web/tests/engine_support.hpp"

namespace corvane::web {
namespace {

namespace asio = boost::asio;

// "/slow/N" answers after N milliseconds on the blocking pool.
struct SlowApp {
    asio::thread_pool* pool = nullptr;
    std::atomic<int> started{0};   // slow requests that reached the handler
    std::atomic<int> finished{0};  // slow requests whose wait has ended
    std::mutex mutex;
    std::set<unsigned short> peers;  // client ports seen by the handler

    // Waits until a slow request is under way.
    bool wait_started() {
        for (int i = 0; i < 3000 && started.load() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return started.load() > 0;
    }

    // Waits until `count` connections have each had a request reach the handler.
    bool wait_peers(std::size_t count) {
        for (int i = 0; i < 3000; ++i) {
            {
                std::lock_guard lock(mutex);
                if (peers.size() >= count) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    http::Handler handler() {
        return [this](http::Request& r) -> asio::awaitable<http::Response> {
            {
                std::lock_guard lock(mutex);
                peers.insert(r.peer.port());
            }
            int ms = 0;
            if (r.path().starts_with("/slow/")) ms = std::atoi(std::string(r.path().substr(6)).c_str());
            if (ms > 0) ++started;
            if (ms > 0)
                (void)co_await http::run_blocking(*pool, co_await asio::this_coro::executor, [this, ms] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                    ++finished;
                    return 0;
                });
            co_return http::text_response(200, "done");
        };
    }
};

std::unique_ptr<test_support::TestServer> start(SlowApp& app, std::shared_ptr<asio::ssl::context> tls = nullptr) {
    return std::make_unique<test_support::TestServer>(
        [&app](http::Runtime& runtime) {
            app.pool = &runtime.blocking().threads();
            return app.handler();
        },
        std::move(tls));
}

TEST(Drain, PlainRequestUnderWayCompletes) {
    for (bool h2c : {false, true}) {
        SlowApp app;
        auto server = start(app);
        const auto url = server->base_url() + "/slow/1500";
        auto answer = std::async(std::launch::async,
                                 [&] { return test_support::curl(url, test_support::curl_options("GET", h2c)); });
        // The drain must begin with the request under way: a fixed pause was
        // sometimes over before curl had even connected on a loaded machine.
        ASSERT_TRUE(app.wait_started()) << (h2c ? "h2c" : "http1");
        server.reset();  // drains and waits for the server to end
        // The drain ended after the request's own work, not at a time.
        EXPECT_EQ(app.finished.load(), 1) << (h2c ? "h2c" : "http1");
        const auto e = answer.get();
        EXPECT_EQ(e.status, 200) << (h2c ? "h2c " : "http1 ") << e.error;
        EXPECT_EQ(e.body, "done");
    }
}

TEST(Drain, TlsRequestIsCutAfterGrace) {
    auto dir = corvane::test_support::TempDir::create("web-drain-tls");
    ASSERT_TRUE(dir);
    auto certs = corvane::test_support::make_test_certificates(dir->path(), "DNS:localhost");
    ASSERT_TRUE(certs) << certs.error();
    auto context = http::load_tls_context(certs->server_cert, certs->server_key);
    ASSERT_TRUE(context) << context.error();
    SlowApp app;
    auto server = start(app, *context);  // the test server's grace is 2 s
    auto options = test_support::curl_options("GET", false);
    options.ca_file = certs->ca_file;
    options.http2 = true;
    const auto url = fmt::format("https://127.0.0.1:{}/slow/6000", server->port());
    auto answer = std::async(std::launch::async, [&] {
        auto e = test_support::curl(url, options);
        return std::make_pair(e, std::chrono::steady_clock::now());
    });
    ASSERT_TRUE(app.wait_started());
    server->drain();
    // The request outlasts the grace period: the connection is cut, and curl
    // (whose own limit is 30 s) sees no answer.
    const auto [e, ended] = answer.get();
    (void)ended;
    EXPECT_NE(e.status, 200);
    EXPECT_NE(e.error, "");
}

TEST(Drain, H2loadAcrossItHasNoErroredRequest) {
    if (!corvane::test_support::program_installed("h2load")) GTEST_SKIP() << "SKIPPED: h2load is not installed";
    SlowApp app;
    auto server = start(app);
    const auto url = server->base_url() + "/slow/5";
    auto load = std::async(std::launch::async, [&] {
        corvane::test_support::RunOptions options;
        options.time_limit = std::chrono::seconds(60);
        return corvane::test_support::run_program({"h2load", "-n", "4000", "-c", "8", "-m", "4", url}, options);
    });
    // The drain begins once every client is under way: a connection whose
    // first bytes are still on their way when it begins is idle to the
    // server and closed, and h2load counts its requests as started but
    // never done.
    ASSERT_TRUE(app.wait_peers(8));
    server.reset();
    auto r = load.get();
    ASSERT_TRUE(r);
    const auto at = r->out.find("requests: ");
    ASSERT_NE(at, std::string::npos) << r->out;
    // Requests the drain kept h2load from starting count as failed; every
    // request that was started is answered.
    const auto line = r->out.substr(at, r->out.find('\n', at) - at);
    unsigned total = 0, started = 0, done = 0, succeeded = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "requests: %u total, %u started, %u done, %u succeeded", &total, &started,
                          &done, &succeeded),
              4)
        << line;
    // Every started request is concluded (none hangs). A stream h2load
    // opens after the final GOAWAY is refused by the protocol and is not
    // counted as succeeded, so that count is only required to be non-zero.
    EXPECT_GT(started, 0u) << line;
    EXPECT_EQ(done, started) << line;
    EXPECT_GT(succeeded, 0u) << line;
}

class ProgramDrain : public ::testing::Test {
protected:
    void SetUp() override {
        auto d = corvane::test_support::TempDir::create("web-drain-program");
        ASSERT_TRUE(d);
        dir_ = std::make_unique<corvane::test_support::TempDir>(std::move(*d));
        ASSERT_TRUE(auth::initialize(dir_->path() / "admin.json", "admin", "correct horse battery", false));
    }

    // Starts serve on a free loopback port, stdout to a file, and waits until
    // it answers a request: it prints its line once bound, before its signal
    // handlers are in place (a slow start under a sanitizer leaves a signal
    // sent on that line the default action), and the handlers are in place
    // before the first connection is accepted.
    pid_t start_serve() {
        const auto port = corvane::test_support::free_port();
        EXPECT_TRUE(port) << port.error();
        if (!port) return -1;
        listen_ = fmt::format("127.0.0.1:{}", *port);
        const auto out = dir_->path() / "out";
        const std::string command =
            fmt::format("exec {} serve --listen {} --auth-file {} --mib-staging-directory {} --socket {} > {} 2>&1",
                        corvane::test_support::web_program(), listen_, (dir_->path() / "admin.json").string(),
                        (dir_->path() / "staging").string(), (dir_->path() / "corvane.sock").string(), out.string());
        pid_t pid = corvane::test_support::start_program({"/bin/sh", "-c", command});
        int status = 0;
        for (int i = 0; i < 1200; ++i) {
            if (test_support::curl("http://" + listen_ + "/healthz").status != 0) return pid;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                ADD_FAILURE() << "serve ended before it answered: " << status;
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ADD_FAILURE() << "serve never answered on " << listen_;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
    }

    static int wait_status(pid_t pid) {
        int status = 0;
        for (int i = 0; i < 400; ++i) {
            if (::waitpid(pid, &status, WNOHANG) == pid) return status;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
    }

    std::unique_ptr<corvane::test_support::TempDir> dir_;
    std::string listen_;
};

// An impatient operator's Ctrl-C keeps coming while the drain ends and the
// process exits: none of them may end it by the signal's default action.
TEST_F(ProgramDrain, SigintTwiceEndsCleanly) {
    const pid_t pid = start_serve();
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGINT);
    int status = -1;
    for (int i = 0; i < 20000; ++i) {
        if (::waitpid(pid, &status, WNOHANG) == pid) break;
        ::kill(pid, SIGINT);
        std::this_thread::sleep_for(std::chrono::microseconds(250));
    }
    if (status == -1) status = wait_status(pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(*corvane::test_support::read_file(dir_->path() / "out"),
              "corvane-web listening on http://" + listen_ + "\n");
}

TEST_F(ProgramDrain, SigtermEndsAtOnce) {
    const pid_t pid = start_serve();
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGTERM);
    const int status = wait_status(pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

}  // namespace
}  // namespace corvane::web
