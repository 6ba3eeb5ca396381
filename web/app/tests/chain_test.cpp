// The request chain through the real engine, over HTTP/1.1 and h2c: one
// table of cases against a test application with slow, body-reading,
// sign-in, throwing and daemon-asking routes beside the console's own public
// routes. Then mutations against a stand-in daemon that counts what it
// carried out: each is either answered or not carried out.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "libs/control/server.hpp"
#include "libs/sys/fd.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "web/app/app.hpp"
#include "web/core/control_client.hpp"
#include "web/core/forms.hpp"
#include "web/http/blocking.hpp"
#include "web/tests/engine_support.hpp"

namespace corvane::web {
namespace {

using test_support::CurlOptions;
using test_support::Exchange;

// No test in this file sends a password: the sign-in route below takes the account by its id, so
// this hash only fills the stored account.
constexpr std::string_view stored_hash = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0$aGFzaGhhc2hoYXNoaGFzaA";
// Compared as one string, so a changed order or spacing of the directives fails the tests as well.
constexpr std::string_view expected_policy =
    "default-src 'self'; script-src 'self'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'; "
    "object-src 'none'";

struct TestApp {
    // Started minus done is the number of slow jobs still in the pool. Both are atomic because
    // pool threads count while the test thread reads.
    std::atomic<int> slow_jobs_started{0};
    std::atomic<int> slow_jobs_done{0};
    // While held, a slow job that has slept stays unfinished: a test can then
    // look at it without racing the clock.
    std::mutex gate_mutex;
    // Signalled when `held` is cleared; `held` is read by the jobs and written by the tests under
    // gate_mutex.
    std::condition_variable gate;
    bool held = false;
    // The console's pool size: more jobs at once than the daemon takes, and
    // as many turns, so that one client's burst meets the daemon's queue.
    asio::thread_pool threads{64};
    http::FairPool blocking{threads, 64};
    std::unique_ptr<test_support::TestServer> server;
    std::shared_ptr<Application> app;

    // The server stops serving before the application it serves goes away;
    // its runtime outlives both, so late completions still have an executor.
    ~TestApp() {
        if (server) server->stop();
        // Waits for the jobs that still run, since they use this object's counters and gate. A
        // test that sets `held` must clear it again, or a job waiting at the gate would keep this
        // join from returning.
        threads.join();
    }

    explicit TestApp(std::filesystem::path daemon_socket, std::size_t max_sessions = sessions::max_stored_sessions,
                     std::chrono::milliseconds form_time = GroupTimeouts{}.form, http::Limits limits = {}) {
        // The routes have to be complete before the application is built, because it takes the
        // router over and is immutable from then on.
        Router router = authenticated_routes();
        // `set` instead of `add`, which aborts when the path and method are already in the table.
        // The fixed body lets a test recognise that this handler answered.
        router.set("GET", "/", RouteGroup::page, [](RequestContext&) -> asio::awaitable<http::Response> {
            co_return http::text_response(200, "home");
        });
        router.set("GET", "/devices/{id}", RouteGroup::page, [](RequestContext& c) -> asio::awaitable<http::Response> {
            // The id is present here: the router reads the "{id}" segment first and answers 400
            // itself when it is not a number.
            co_return http::text_response(200, fmt::format("device {}", *c.id));
        });
        // The job sleeps 1.5 s against the 500 ms page limit set below, so the client gets 408
        // while the job is still running. It counts itself as done only after it has passed the
        // gate.
        router.add("GET", "/slow", RouteGroup::page, [this](RequestContext& c) -> asio::awaitable<http::Response> {
            auto done = co_await http::run_blocking(c.blocking, co_await asio::this_coro::executor, [this] {
                ++slow_jobs_started;
                std::this_thread::sleep_for(std::chrono::milliseconds(1500));
                {
                    std::unique_lock lock(gate_mutex);
                    // The predicate is tested before the first wait, so a job that finds the gate
                    // open goes straight through.
                    gate.wait(lock, [this] { return !held; });
                }
                ++slow_jobs_done;
                return 1;
            });
            co_return http::text_response(200, done ? "done" : "failed");
        });
        // Answers with the number of bytes read. "/echo" uses it with the default limit of 16,384
        // bytes and "/upload" with a limit of its own, so a body of 20,000 bytes tells the two
        // apart.
        auto echo = [](RequestContext& c) -> asio::awaitable<http::Response> {
            auto body = co_await c.request.read_body();
            if (!body) {
                // A body over the route's limit is the one read error with a status of its own;
                // the others become 400 with their own text.
                if (body.error() == http::BodyError::too_large)
                    co_return http::text_response(413, "Failed to buffer the request body: length limit exceeded");
                co_return http::text_response(400, std::string(http::body_error_text(body.error())));
            }
            co_return http::text_response(200, fmt::format("read {}", body->size()));
        };
        router.add("POST", "/echo", RouteGroup::form, echo);
        router.add("POST", "/upload", Route{RouteGroup::upload, echo, upload_body_limit, std::nullopt});
        router.add("GET", "/cached", RouteGroup::open, [](RequestContext&) -> asio::awaitable<http::Response> {
            http::Response r = http::text_response(200, "cached");
            // Both names are among those the security headers stamp. The values differ from the
            // stamped ones, so a handler's header that survived would show in the test.
            r.add_header("cache-control", "max-age=600");
            r.add_header("x-frame-options", "SAMEORIGIN");
            co_return r;
        });
        // In the open group, because a client without a session must reach it. The session stores
        // the account's id and check value, and the result of the lookup is used without a test,
        // as the application below is built with the account "admin".
        router.add("POST", "/test/sign-in", RouteGroup::open, [](RequestContext& c) -> asio::awaitable<http::Response> {
            auto user = c.backend.user_by_id("admin");
            c.session.sign_in({user->id(), std::string(user->check_value())});
            co_return http::Response(204);
        });
        // Also open, so that a client without a cookie gets a session and a token in one request,
        // which the session cap test relies on. An empty body means that no token was issued.
        router.add("GET", "/test/token", RouteGroup::open, [](RequestContext& c) -> asio::awaitable<http::Response> {
            co_return http::text_response(200, c.session.issue_csrf().value_or(""));
        });
        // Spends the token it is sent, then fails.
        router.add("POST", "/test/throw", RouteGroup::form, [](RequestContext& c) -> asio::awaitable<http::Response> {
            // Spent before the throw on purpose: only then can a test see whether the session
            // change of a failed request was kept.
            if (!c.session.consume_csrf(c.request.header("x-csrf-token").value_or(""))) co_return http::Response(403);
            throw std::runtime_error("secret detail of the failure");
        });
        // Tells whether the session still has the token: 204 if so, 403 if not. Asking spends it,
        // so a second question about the same token gets 403.
        router.add("POST", "/test/spend", RouteGroup::open, [](RequestContext& c) -> asio::awaitable<http::Response> {
            co_return http::Response(c.session.consume_csrf(c.request.header("x-csrf-token").value_or("")) ? 204 : 403);
        });
        // One daemon request, with a page's time limit.
        auto ask_daemon = [](RequestContext& c) -> asio::awaitable<http::Response> {
            auto executor = co_await asio::this_coro::executor;
            // The job takes its own copy of the socket path, because it runs on a pool thread and
            // may outlast the request whose context it would otherwise refer to.
            auto job = [socket = c.state.socket] {
                const control::ControlClient client(socket, std::chrono::seconds(2));
                return control_client::status(client);
            };
            auto pending = http::run_blocking(c.blocking, executor, std::move(job));
            auto outcome = co_await std::move(pending);
            // Two results are nested here: the outer one tells whether the job itself ran (500 if
            // not), the inner one whether the daemon's answer was good (503 if not).
            if (!outcome) co_return http::text_response(500, outcome.error() + "\n");
            if (!*outcome) co_return http::text_response(503, outcome->error() + "\n");
            co_return http::text_response(200, "ok\n");
        };
        // The page limit of this application is 500 ms, which requests queued behind others could
        // exceed, so the route has five seconds of its own.
        router.add("GET", "/test/daemon",
                   Route{RouteGroup::page, ask_daemon, std::nullopt, std::nullopt, std::chrono::seconds(5)});
        // One mutation that holds a daemon connection as long as the daemon
        // takes (see AcknowledgingDaemon), with time to spare.
        auto hold_daemon = [](RequestContext& c) -> asio::awaitable<http::Response> {
            auto executor = co_await asio::this_coro::executor;
            auto job = [socket = c.state.socket] {
                const control::ControlClient client(socket, std::chrono::seconds(2));
                // The name "holder" is what makes AcknowledgingDaemon keep this call waiting until
                // its `release`.
                return control_client::mutate(client, control::command::EventAcknowledge{1, "holder"}, "unexpected");
            };
            auto pending = http::run_blocking(c.blocking, executor, std::move(job));
            auto outcome = co_await std::move(pending);
            if (!outcome || !*outcome) co_return http::text_response(503, "not held\n");
            co_return http::text_response(200, "held\n");
        };
        // The route's own 60 s replace the form group's limit. The queue test sets that limit to 1
        // s, and the holders must last longer than the mutation queued behind them.
        router.add("POST", "/test/hold",
                   Route{RouteGroup::form, hold_daemon, std::nullopt, std::nullopt, std::chrono::seconds(60)});
        ApplicationOptions options;
        // Short enough that the 1.5 s job of "/slow" runs into it without making the test slow.
        options.timeouts.page = std::chrono::milliseconds(500);
        options.timeouts.form = form_time;
        options.verifier_concurrency = 1;
        options.sessions.max_sessions = max_sessions;
        AppState state;
        state.socket = std::move(daemon_socket);
        state.login_throttle = std::make_shared<SharedLoginThrottle>();
        // The lambda refers to locals of this constructor and moves the router out, so it has to
        // run once and before the constructor returns. `app` is null until then.
        server = std::make_unique<test_support::TestServer>(
            [&](http::Runtime&) -> http::Handler {
                app = std::make_shared<Application>(state,
                                                    auth::Backend(auth::StoredAdmin{"admin", std::string(stored_hash)}),
                                                    std::move(router), blocking, options);
                return [this](http::Request& r) { return app->handle(r); };
            },
            nullptr, limits);
    }
};

// One request and what its answer must be. An empty location or allow is not compared, so such a
// row does not claim that the header is absent. A body of "" does claim an empty body; only
// nullopt leaves it unchecked.
struct Case {
    std::string name;
    std::string method;
    std::string path;
    bool signed_in = false;
    std::size_t body_bytes = 0;  // a body of this many bytes ("x"), when not 0
    int status = 200;
    std::string location;             // expected location header, when not empty
    std::string allow;                // expected allow header, when not empty
    std::optional<std::string> body;  // expected body, when given
};

// The parameter picks the protocol: true is h2c, false HTTP/1.1. Both runs share one application
// and one signed-in session, so a test must not count on fresh counters or a fresh session.
class ChainTest : public ::testing::TestWithParam<bool> {
protected:
    static void SetUpTestSuite() {
        dir_ = new corvane::test_support::TempDir(*corvane::test_support::TempDir::create("web-chain"));
        // Nothing listens on this socket until the burst test binds a daemon there.
        app_ = new TestApp(dir_->path() / "daemon.sock");
        // Signs in over HTTP/1.1 for both protocols, since a static function has no parameter to
        // ask. The cookie is then used with either.
        auto signed_in =
            test_support::curl(app_->server->base_url() + "/test/sign-in", test_support::curl_options("POST", false));
        const auto cookie = signed_in.one("set-cookie");
        // Keeps the "name=value" part that a client sends back and drops the attributes after the
        // first semicolon.
        cookie_ = cookie.substr(0, cookie.find(';'));
    }
    static void TearDownTestSuite() {
        // The application goes first: its destructor stops the server and joins the pool, and the
        // daemon socket's path lies in the directory removed after it.
        delete app_;
        delete dir_;
    }

    CurlOptions signed_in(std::string method) const {
        CurlOptions options = test_support::curl_options(std::move(method), GetParam());
        options.cookie = cookie_;
        return options;
    }

    // Files are named by their size and reused, so the 16 MiB body is written once although both
    // protocols send it.
    std::filesystem::path body_of(std::size_t bytes) {
        auto path = dir_->path() / fmt::format("body-{}", bytes);
        if (!std::filesystem::exists(path)) (void)dir_->write(path.filename().string(), std::string(bytes, 'x'));
        return path;
    }

    // Without body_bytes the request has no body at all, and without signed_in it carries no
    // cookie, so the guard sees a client it does not know.
    Exchange run(const Case& c) {
        CurlOptions options = test_support::curl_options(c.method, GetParam());
        if (c.signed_in) options.cookie = cookie_;
        if (c.body_bytes) {
            options.body_file = body_of(c.body_bytes);
            options.content_type = "application/octet-stream";
        }
        return test_support::curl(app_->server->base_url() + c.path, options);
    }

    static inline TestApp* app_ = nullptr;
    static inline corvane::test_support::TempDir* dir_ = nullptr;
    static inline std::string cookie_;
};

// Compares the list of all values of each name with a list of one, so a second header beside the
// right one fails too, such as a handler's SAMEORIGIN left next to DENY.
void expect_security_headers(const Exchange& e, const std::string& name) {
    EXPECT_EQ(e.all("x-content-type-options"), std::vector<std::string>{"nosniff"}) << name;
    EXPECT_EQ(e.all("x-frame-options"), std::vector<std::string>{"DENY"}) << name;
    EXPECT_EQ(e.all("referrer-policy"), std::vector<std::string>{"no-referrer"}) << name;
    EXPECT_EQ(e.all("cache-control"), std::vector<std::string>{"no-store"}) << name;
    EXPECT_EQ(e.all("content-security-policy"), std::vector<std::string>{std::string(expected_policy)}) << name;
}

TEST_P(ChainTest, Table) {
    // Without a cookie every signed-in row would fail with 307 and hide the real cause.
    ASSERT_FALSE(cookie_.empty()) << "the sign-in route set no cookie";
    // The rows pin the order of the chain. An unknown path is 404 even for an anonymous client,
    // because matching comes before the guard; a wrong method is 307 for the same client, because
    // the guard comes before method dispatch. In the short raw row each "!" becomes "%21", so 679
    // of them take 2,037 bytes and with the 12 of the path make 2,049, one past the bound.
    const std::vector<Case> cases = {
        {"anonymous page", "GET", "/", false, 0, 307, "/login?next=%2F", "", ""},
        {"signed-in page", "GET", "/", true, 0, 200, "", "", "home"},
        {"next keeps unreserved, encodes the rest", "GET", "/devices/5?q=a%20b&r=-._~+/", false, 0, 307,
         "/login?next=%2Fdevices%2F5%3Fq%3Da%2520b%26r%3D-._~%2B%2F", "", ""},
        // The events page is the console's own now: guarded, the query kept in `next`.
        {"query with several keys", "GET", "/events?severity=critical&page_size=50", false, 0, 307,
         "/login?next=%2Fevents%3Fseverity%3Dcritical%26page_size%3D50", "", ""},
        {"id read", "GET", "/devices/42", true, 0, 200, "", "", "device 42"},
        {"id that is not a number", "GET", "/devices/abc", true, 0, 400, "", "", std::nullopt},
        {"unknown path anonymous", "GET", "/no-such-page", false, 0, 404, "", "", ""},
        {"unknown path signed in", "GET", "/no-such-page", true, 0, 404, "", "", ""},
        {"trailing slash is another path", "GET", "/devices/5/", true, 0, 404, "", "", ""},
        {"wrong method anonymous", "PUT", "/", false, 0, 307, "/login?next=%2F", "", ""},
        {"wrong method signed in", "PUT", "/", true, 0, 405, "", "GET, HEAD", ""},
        {"GET on a form route signed in", "GET", "/echo", true, 0, 405, "", "POST", ""},
        {"form route anonymous, body unread", "POST", "/echo", false, 100, 307, "/login?next=%2Fecho", "", ""},
        {"health", "GET", "/healthz", false, 0, 200, "", "", "ok\n"},
        {"HEAD health", "HEAD", "/healthz", false, 0, 200, "", "", std::nullopt},
        {"stylesheet", "GET", "/static/style.css", false, 0, 200, "", "", std::nullopt},
        {"form body at the limit", "POST", "/echo", true, 16384, 200, "", "", "read 16384"},
        {"form body over the limit", "POST", "/echo", true, 16385, 413, "", "",
         "Failed to buffer the request body: length limit exceeded"},
        {"upload body above the default limit", "POST", "/upload", true, 20000, 200, "", "", "read 20000"},
        {"anonymous 16 MiB upload", "POST", "/upload", false, 16 << 20, 307, "/login?next=%2Fupload", "", ""},
        {"slow page times out", "GET", "/slow", true, 0, 408, "", "", ""},
        {"handler's cache-control replaced", "GET", "/cached", false, 0, 200, "", "", "cached"},
        // `next` holds at most sign_in_next_limit encoded bytes: "%2Fevents%3F" is 12.
        {"next of exactly the bound", "GET", "/events?" + std::string(sign_in_next_limit - 12, 'a'), false, 0, 307,
         "/login?next=%2Fevents%3F" + std::string(sign_in_next_limit - 12, 'a'), "", ""},
        {"next one byte past the bound", "GET", "/events?" + std::string(sign_in_next_limit - 11, 'a'), false, 0, 307,
         "/login", "", ""},
        {"next short raw, past the bound encoded", "GET", "/events?" + std::string(679, '!'), false, 0, 307, "/login",
         "", ""},
        {"next of a target near the head's bound", "GET", "/events?" + std::string(15'000, '!'), false, 0, 307,
         "/login", "", ""},
    };
    for (const auto& c : cases) {
        const auto e = run(c);
        // The path is cut to 80 characters, as one row's target is over 15,000 bytes long.
        const std::string name = fmt::format("{} ({} {:.80})", c.name, c.method, c.path);
        EXPECT_EQ(e.status, c.status) << name << " " << e.error;
        // Shows that the request really went over the protocol under test and did not fall back to
        // the other.
        EXPECT_EQ(e.protocol, GetParam() ? "HTTP/2" : "HTTP/1.1") << name;
        if (!c.location.empty()) {
            // Compared as a bool with a message of its own, so that a failure prints the received
            // value's length and first 80 bytes, not all of a long target.
            const auto location = e.one("location");
            EXPECT_TRUE(location == c.location) << name << ": a location of " << location.size()
                                                << " bytes: " << location.substr(0, 80) << ", not " << c.location;
        }
        if (!c.allow.empty()) {
            EXPECT_EQ(e.one("allow"), c.allow) << name;
        }
        if (c.body) {
            EXPECT_EQ(e.body, *c.body) << name;
        }
        // The HEAD row asks for "/healthz", whose GET body "ok\n" has 3 bytes: the length is
        // announced although no body follows.
        if (c.method == "HEAD") {
            EXPECT_EQ(e.one("content-length"), "3") << name;
        }
        // Checked for each row, so redirects, time-outs and refusals need the headers just as a
        // handler's own answer does.
        expect_security_headers(e, name);
    }
}

// The gate fixes the order of events: while `held` is set the job cannot finish, however slow the
// machine, so the counters can be read between the 408 and the job's end.
TEST_P(ChainTest, TimedOutJobStillCompletes) {
    // Slow jobs of earlier tests end first, or one of them would be counted
    // as this test's (waited for up to a minute, far past a loaded machine).
    ASSERT_TRUE(
        corvane::test_support::poll_until([&] { return app_->slow_jobs_done.load() == app_->slow_jobs_started.load(); },
                                          std::chrono::seconds(60), std::chrono::milliseconds(50)));
    const int before = app_->slow_jobs_done.load();
    // Nothing is in flight now, so a rise by one below can only come from this test's request.
    ASSERT_EQ(app_->slow_jobs_started.load(), before);
    {
        std::lock_guard lock(app_->gate_mutex);
        // Set before the request is sent, so that its job is sure to meet a closed gate.
        app_->held = true;
    }
    const auto e = run({"slow", "GET", "/slow", true, 0, 408, "", "", std::nullopt});
    // These checks are EXPECT and not ASSERT: an early return would leave the gate closed and the
    // job waiting at it.
    EXPECT_EQ(e.status, 408);
    // The answer came before the job ended; the job runs to its end anyway.
    EXPECT_EQ(app_->slow_jobs_started.load(), before + 1);
    EXPECT_EQ(app_->slow_jobs_done.load(), before);
    {
        std::lock_guard lock(app_->gate_mutex);
        // Cleared under the mutex, so a job cannot test the old value and then miss the
        // notification that follows.
        app_->held = false;
    }
    app_->gate.notify_all();
    EXPECT_TRUE(corvane::test_support::poll_until([&] { return app_->slow_jobs_done.load() != before; },
                                                  std::chrono::seconds(60), std::chrono::milliseconds(50)));
    // Exactly one more: the job neither ran twice nor was dropped with its request.
    EXPECT_EQ(app_->slow_jobs_done.load(), before + 1);
}

// A Max-Age of 28800 seconds is eight hours. Secure must be missing because the test state leaves
// secure_cookies false, as fits plain HTTP.
TEST_P(ChainTest, SessionCookieAttributes) {
    auto e =
        test_support::curl(app_->server->base_url() + "/test/sign-in", test_support::curl_options("POST", GetParam()));
    const auto cookie = e.one("set-cookie");
    EXPECT_NE(cookie.find("corvane_session="), std::string::npos) << cookie;
    EXPECT_NE(cookie.find("HttpOnly"), std::string::npos) << cookie;
    EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos) << cookie;
    EXPECT_NE(cookie.find("Max-Age=28800"), std::string::npos) << cookie;
    EXPECT_EQ(cookie.find("Secure"), std::string::npos) << cookie;
}

TEST_P(ChainTest, AThrowingHandlerGetsTheErrorPageAndItsTokenBack) {
    const std::string base = app_->server->base_url();
    // The token comes from the suite's shared session, and the requests below send the same
    // cookie, so they act on the session that holds it.
    const auto token = test_support::curl(base + "/test/token", signed_in("GET"));
    ASSERT_EQ(token.status, 200) << token.error;
    CurlOptions with_token = signed_in("POST");
    with_token.extra = {"-H", "x-csrf-token: " + token.body};

    ::testing::internal::CaptureStderr();
    // The server runs in this process, so what it writes to standard error lands in the capture.
    // The capture ends before the checks.
    const auto failed = test_support::curl(base + "/test/throw", with_token);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(failed.status, 500) << failed.error;
    EXPECT_EQ(failed.one("content-type"), "text/html; charset=utf-8");
    EXPECT_NE(failed.body.find("<title>Request failed · Corvane</title>"), std::string::npos) << failed.body;
    // The same text is looked for twice: it must be missing from the page the client sees and
    // present in the log.
    EXPECT_EQ(failed.body.find("secret detail"), std::string::npos) << failed.body;
    expect_security_headers(failed, "throwing handler");
    EXPECT_NE(log.find("secret detail of the failure"), std::string::npos) << "the text goes to the log: " << log;

    // A 500 stores nothing: the spent token came back, once.
    EXPECT_EQ(test_support::curl(base + "/test/spend", with_token).status, 204);
    EXPECT_EQ(test_support::curl(base + "/test/spend", with_token).status, 403);
}

TEST(SessionCap, AFloodOfSignInPagesFromOneAddressSparesAnother) {
    auto dir = corvane::test_support::TempDir::create("web-chain-cap");
    ASSERT_TRUE(dir) << dir.error();
    TestApp small(dir->path() / "daemon.sock", 4);
    const std::string base = small.server->base_url();
    // The visitor's browser sends from another loopback address.
    CurlOptions visitor = test_support::curl_options("GET", false);
    visitor.extra = {"--interface", "127.0.0.2"};
    const auto token = test_support::curl(base + "/test/token", visitor);
    ASSERT_EQ(token.status, 200) << token.error;
    const auto cookie = token.one("set-cookie");
    ASSERT_FALSE(cookie.empty());

    // Sign-in pages without a cookie, three times what the store holds.
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "30", "-w", "%{http_code}\n"};
    // curl's "-o" applies to one URL, so each gets its own. The pages are thrown away and standard
    // output holds the status lines alone.
    for (int i = 0; i < 12; ++i) argv.insert(argv.end(), {"-o", "/dev/null", base + "/login"});
    auto flood = corvane::test_support::run_program(argv);
    ASSERT_TRUE(flood) << flood.error();
    ASSERT_TRUE(flood->exited_zero()) << flood->describe();
    std::string all_shown;
    for (int i = 0; i < 12; ++i) all_shown += "200\n";
    EXPECT_EQ(flood->out, all_shown);
    // The store is full but not over its limit, so sessions were really replaced during the flood.
    EXPECT_EQ(small.app->sessions().size(), 4u);

    CurlOptions spend = test_support::curl_options("POST", false);
    spend.cookie = cookie.substr(0, cookie.find(';'));
    spend.extra = {"--interface", "127.0.0.2", "-H", "x-csrf-token: " + token.body};
    EXPECT_EQ(test_support::curl(base + "/test/spend", spend).status, 204) << "the visitor's session survived";
}

// A stand-in daemon behind the real control server (its connection bound
// included) whose every answer takes a while, so a burst overlaps there.
class SlowDaemon final : public control::ControlHandler {
public:
    control::Response execute(const control::Request&, const control::PeerCredentials&) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ++answered_;
        return control::Response::ok(control::ServiceStatus{});
    }
    // Atomic because calls on different connections may overlap.
    std::atomic<int> answered_{0};
};

// Sends 16 requests more than the daemon takes connections. Each must come back 200: one that the
// daemon turned away would show up as 503 from the route.
TEST_P(ChainTest, ABurstBeyondTheDaemonsConnectionsIsQueued) {
    auto server = control::ControlServer::bind(app_->app->state().socket);
    ASSERT_TRUE(server) << server.error().message();
    auto daemon = std::make_shared<SlowDaemon>();
    std::atomic<bool> stop{false};
    // `serve` is called on an rvalue and uses up the server; `stop` ends it. The thread refers to
    // locals of this test, so it is joined before any of them goes.
    std::thread serving([&] { (void)std::move(*server).serve(daemon, stop); });

    // One curl running every request at once, each on a connection of its
    // own (HTTP/1.1) or as streams of one (h2c); each answer's body, then its
    // status, one per line.
    constexpr int burst = static_cast<int>(control::max_control_connections) + 16;
    std::vector<std::string> argv = {"curl",
                                     "-sS",
                                     "--max-time",
                                     "30",
                                     "--parallel",
                                     "--parallel-immediate",
                                     "--parallel-max",
                                     std::to_string(burst),
                                     "-H",
                                     "Cookie: " + cookie_,
                                     "-w",
                                     "%{http_code}\n",
                                     GetParam() ? "--http2-prior-knowledge" : "--http1.1"};
    // The same URL once per request, which makes curl start one transfer for each.
    for (int i = 0; i < burst; ++i) argv.push_back(app_->server->base_url() + "/test/daemon");
    auto run = corvane::test_support::run_program(argv);
    // Stopped and joined before the first ASSERT after the run: returning with a joinable thread
    // would end the whole test program.
    stop = true;
    serving.join();

    ASSERT_TRUE(run) << run.error();
    EXPECT_TRUE(run->exited_zero()) << run->describe();
    std::vector<std::string> lines;
    // Splits the output at newlines; a last line without one is taken whole.
    for (std::string_view rest = run->out; !rest.empty();) {
        const auto eol = rest.find('\n');
        lines.emplace_back(rest.substr(0, eol));
        rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 1);
    }
    // Parallel transfers finish in no fixed order, so the lines are counted and not compared by
    // position. Each good answer adds one "ok" and one "200".
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "200"), burst) << run->out;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "ok"), burst) << run->out;
    EXPECT_EQ(daemon->answered_.load(), burst) << "each request reached the daemon once";
}

// The second argument names the two runs, so a failure reads as "http1" or "h2c" and not as a
// number.
INSTANTIATE_TEST_SUITE_P(Protocols, ChainTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "h2c" : "http1"; });

// A stand-in daemon behind the real control server that acknowledges events
// and keeps count of what it received and what it carried out. An
// acknowledgement by "holder" waits until `release`; any other first runs
// what `set_before_acting` gave, if anything. Other commands get a status.
class AcknowledgingDaemon final : public control::ControlHandler {
public:
    // Runs on the control server's side, perhaps for several connections at once, so the shared
    // lists are touched only under the mutex. An event is noted as received on entry and as
    // carried out just before the answer; a test can look in between.
    control::Response execute(const control::Request& request, const control::PeerCredentials&) override {
        const auto* ack = std::get_if<control::command::EventAcknowledge>(&request.command);
        if (!ack) return control::Response::ok(control::ServiceStatus{});
        const bool holder = ack->acknowledged_by == "holder";
        {
            std::unique_lock lock(mutex_);
            // Noted and announced before any waiting, so that wait_received can count holders that
            // are still held.
            received_.push_back(ack->id);
            changed_.notify_all();
            // Waiting lets go of the mutex, so other calls and the test's own questions go on.
            // `released_` is not reset, so later holders pass at once.
            if (holder) changed_.wait(lock, [&] { return released_; });
        }
        if (!holder) {
            std::function<void()> act;
            {
                std::lock_guard lock(mutex_);
                // Copied under the lock but run without it: the function may take seconds, and
                // holding the mutex would block the other calls and the test.
                act = before_acting_;
            }
            if (act) act();
        }
        {
            std::lock_guard lock(mutex_);
            // Reached after the hold or the function has ended, so an event in received_ but not
            // yet here is one the daemon is still working on.
            carried_out_.push_back(ack->id);
        }
        changed_.notify_all();
        return control::Response::ok(control::MutationResult{
            "event_acknowledge", fmt::format("acknowledged event {} as {}", ack->id, ack->acknowledged_by), {}});
    }

    // Until `count` acknowledgements of event `id` arrived (or were carried
    // out), at most 30 s.
    bool wait_received(std::int64_t id, long count) { return wait(received_, id, count); }
    bool wait_carried_out(std::int64_t id, long count) { return wait(carried_out_, id, count); }
    void release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        // Wakes all, because holders and the test's own waits share one condition variable and
        // each tests its own predicate.
        changed_.notify_all();
    }
    long received(std::int64_t id) {
        std::lock_guard lock(mutex_);
        return std::count(received_.begin(), received_.end(), id);
    }
    long carried_out(std::int64_t id) {
        std::lock_guard lock(mutex_);
        return std::count(carried_out_.begin(), carried_out_.end(), id);
    }

    void set_before_acting(std::function<void()> act) {
        std::lock_guard lock(mutex_);
        before_acting_ = std::move(act);
    }

private:
    // `list` refers to one of the guarded members, which the predicate reads only with the lock
    // held. More than `count` is enough too, so a test that needs an exact number asks for it
    // separately. False means that the time ran out.
    bool wait(const std::vector<std::int64_t>& list, std::int64_t id, long count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30),
                                 [&] { return std::count(list.begin(), list.end(), id) >= count; });
    }

    // Guards all the members below it except the condition variable.
    std::mutex mutex_;
    std::condition_variable changed_;
    bool released_ = false;
    std::function<void()> before_acting_;
    std::vector<std::int64_t> received_;
    std::vector<std::int64_t> carried_out_;
};

// The daemon's socket in a directory of the test's own, served until the
// object goes (holders released first).
struct ServedDaemon {
    std::shared_ptr<AcknowledgingDaemon> handler = std::make_shared<AcknowledgingDaemon>();
    corvane::test_support::TempDir dir = *corvane::test_support::TempDir::create("web-chain-daemon");
    // Initialised from `dir`, so it has to stay declared after it.
    std::filesystem::path socket = dir.path() / "daemon.sock";
    std::atomic<bool> stop{false};
    std::thread serving;

    // The socket is bound before the thread starts, so a client can connect as soon as the object
    // exists. The thread owns the server from then on.
    ServedDaemon() {
        auto server = control::ControlServer::bind(socket);
        // An exception, because gtest's ASSERT macros return from the function and cannot be used
        // in a constructor.
        if (!server) throw std::runtime_error(server.error().message());
        serving = std::thread([this, s = std::move(*server)]() mutable { (void)std::move(s).serve(handler, stop); });
    }
    ~ServedDaemon() {
        // A holder still waiting would keep its call from returning, and the join below could then
        // wait for it without end.
        handler->release();
        stop = true;
        serving.join();
    }
};

// Counts whole lines only: in "held\nheld\n200\n" the line "held" occurs twice. A last line
// without a newline counts as well.
long lines_equal_to(std::string_view text, std::string_view line) {
    long count = 0;
    while (!text.empty()) {
        const auto eol = text.find('\n');
        // The comparison adds 1 or 0; without a newline, substr with npos takes the rest of the
        // text.
        count += text.substr(0, eol) == line;
        text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
    }
    return count;
}

// A signed-in session's cookie and one form token of it.
std::pair<std::string, std::string> sign_in(const std::string& base) {
    const auto signed_in = test_support::curl(base + "/test/sign-in", test_support::curl_options("POST", false));
    auto cookie = signed_in.one("set-cookie");
    cookie = cookie.substr(0, cookie.find(';'));
    CurlOptions options = test_support::curl_options("GET", false);
    options.cookie = cookie;
    // Asked for with the session's cookie, so the token belongs to that session. It is empty when
    // none was issued, which the callers check.
    return {cookie, test_support::curl(base + "/test/token", options).body};
}

// The daemon's connections all held by mutations it has not finished; a
// form mutation queued behind them whose route time (1 s here) runs out is
// answered 408 and never reaches the daemon, even once connections free up.
// Each mutation the daemon carried out was answered.
TEST(DaemonQueue, AMutationWhoseRouteTimeRunsOutWhileQueuedIsNeverSent) {
    // Declared before the application, so it is destroyed after it: the console's last jobs still
    // find a daemon that answers.
    ServedDaemon daemon;
    TestApp app(daemon.socket, sessions::max_stored_sessions, std::chrono::seconds(1));
    const std::string base = app.server->base_url();
    const auto [cookie, token] = sign_in(base);
    ASSERT_FALSE(token.empty());

    // As many as the daemon takes connections, so the next request has to queue.
    constexpr long holders = control::max_control_connections;
    std::vector<std::string> argv = {"curl",
                                     "-sS",
                                     "--max-time",
                                     "60",
                                     "--parallel",
                                     "--parallel-immediate",
                                     "--parallel-max",
                                     std::to_string(holders),
                                     "-H",
                                     "Cookie: " + cookie,
                                     "--data",
                                     "",
                                     "-w",
                                     "%{http_code}\n",
                                     "--http1.1"};
    // The empty "--data" among the arguments makes each of these a POST without content.
    for (long i = 0; i < holders; ++i) argv.push_back(base + "/test/hold");
    // Starts as an error, so a run that never happened cannot pass for a good one. The thread
    // writes it, and it is read after the join.
    std::expected<corvane::test_support::RunResult, std::string> held = std::unexpected(std::string("not run"));
    // On a thread of its own, because curl returns only when the holders are answered, which takes
    // the `release` further down.
    std::thread holding([&] { held = corvane::test_support::run_program(argv); });
    // The mutation may be sent only when every connection is taken, or it would not queue. The
    // result is kept and asserted after the holders have been released and joined.
    const bool all_held = daemon.handler->wait_received(1, holders);

    auto form = corvane::test_support::TempDir::create("web-chain-form");
    ASSERT_TRUE(form) << form.error();
    CurlOptions acknowledge = test_support::curl_options("POST", false);
    acknowledge.cookie = cookie;
    // The token is percent-encoded because it travels as a form value; "%2Fevents" is "/events" in
    // the same encoding.
    acknowledge.body_file = *form->write("body", "csrf_token=" + forms::percent_encode(token) + "&return_to=%2Fevents");
    acknowledge.content_type = "application/x-www-form-urlencoded";
    const auto timed_out =
        all_held ? test_support::curl(base + "/events/7/acknowledge", acknowledge) : test_support::Exchange{};

    // Comes after the 408 has arrived, so the connections free up at a time when a job still
    // queued for that request could go out.
    daemon.handler->release();
    holding.join();
    ASSERT_TRUE(all_held) << "the holders did not all reach the daemon";
    EXPECT_EQ(timed_out.status, 408) << timed_out.error;
    ASSERT_TRUE(held) << held.error();
    // Two counts, as each holder's answer gives a "held" line and a "200" line: no mutation the
    // daemon carried out went unanswered.
    EXPECT_EQ(lines_equal_to(held->out, "200"), holders) << held->out;
    EXPECT_EQ(lines_equal_to(held->out, "held"), holders) << held->out;

    // A request queued now comes after the one that timed out: once it is
    // answered, that one would have been sent too.
    CurlOptions signed_in = test_support::curl_options("GET", false);
    signed_in.cookie = cookie;
    const auto probe = test_support::curl(base + "/test/daemon", signed_in);
    EXPECT_EQ(probe.status, 200) << probe.error << probe.body;
    // Asks for receipt and not just for the effect: a request that reached the daemon and failed
    // there would be a breach too.
    EXPECT_EQ(daemon.handler->received(7), 0) << "a mutation answered 408 was sent to the daemon";
    EXPECT_EQ(daemon.handler->carried_out(7), 0) << "a mutation answered 408 was carried out";
    EXPECT_EQ(daemon.handler->carried_out(1), holders);
}

// An HTTP/2 connection whose first stream is stalled (window 0) POSTs an
// acknowledgement; while the daemon acts, a second client fills the
// connection table (4 here) with idle connections. The connection whose
// handler runs is not the one replaced: the mutation is answered 303. The
// stalled stream is reset, or the connection closed once no handler of its
// runs (its client takes nothing).
TEST(StalledConnection, AMutationAfterAStalledStreamIsAnswered) {
    // The client is a Python script that needs the h2 module; where either is missing, the test is
    // skipped and not failed.
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "SKIPPED: /usr/bin/python3 is not installed";
    auto probe = corvane::test_support::run_program({"/usr/bin/python3", "-c", "import h2"});
    if (!probe || !probe->exited_zero()) GTEST_SKIP() << "SKIPPED: python3-h2 is not installed";

    // The filler: more idle connections than the table holds, opened while
    // the daemon acts, until the server has closed one of them to make room
    // (it chose whom to replace by then). Kept open until the daemon is gone.
    std::vector<sys::UniqueFd> filler;
    // Set on the daemon's side by the function below and read by the test at the end. It stands
    // before the daemon because that function refers to it.
    std::atomic<bool> made_room{false};
    ServedDaemon daemon;
    http::Limits limits;
    limits.connections = 4;
    // Half a second, so the stalled stream runs into its limit early in the test.
    limits.stall_time = std::chrono::milliseconds(500);
    TestApp app(daemon.socket, sessions::max_stored_sessions, GroupTimeouts{}.form, limits);
    const auto [cookie, token] = sign_in(app.server->base_url());
    ASSERT_FALSE(token.empty());

    const unsigned short port = app.server->port();
    // Runs inside the daemon's call, while the console's handler is waiting for the
    // acknowledgement. The port and table size are copied; the filler and the flag are references
    // to the test's own.
    daemon.handler->set_before_acting([&filler, &made_room, port, table = limits.connections] {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Two more than the table holds: six idle connections for four places, beside the script's
        // own, so the server has to replace some.
        for (std::size_t i = 0; i < table + 2; ++i) {
            sys::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
                filler.push_back(std::move(fd));
        }
        // Up to 1,000 rounds of 10 ms, so about ten seconds at most, and it ends as soon as one
        // connection is seen closed.
        for (int round = 0; round < 1000 && !made_room; ++round) {
            for (const auto& fd : filler) {
                pollfd p{fd.get(), POLLIN, 0};
                char byte = 0;
                // Readable with nothing to read means that the server ended the connection: recv
                // gives 0 for a close and -1 for a reset. Received data would not count.
                if (::poll(&p, 1, 0) == 1 && ::recv(fd.get(), &byte, 1, MSG_DONTWAIT) <= 0) made_room = true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });

    corvane::test_support::RunOptions options;
    options.time_limit = std::chrono::seconds(120);
    // The script gets the port, the session's cookie and its form token, and reports what became
    // of each stream in lines that the checks below look for.
    auto r = corvane::test_support::run_program(
        {"/usr/bin/python3", corvane::test_support::source_dir() + "/web/app/tests/stalled_then_post.py",
         std::to_string(port), cookie, token},
        options);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->exited_zero()) << r->describe();
    EXPECT_TRUE(r->out.find("first stream: RST CANCEL\n") != std::string::npos ||
                r->out.find("first stream: CLOSED\n") != std::string::npos)
        << r->out;
    // Event 7 is the one the script acknowledges. That it was carried out is checked on its own,
    // so a missing 303 below means a lost answer and not a lost request.
    EXPECT_TRUE(daemon.handler->wait_carried_out(7, 1));
    EXPECT_TRUE(made_room) << "the table never made room: the filler proved nothing";
    EXPECT_NE(r->out.find("mutation: 303\n"), std::string::npos)
        << r->out << "the daemon carried the mutation out, but its connection was replaced while the handler ran";
}

}  // namespace
}  // namespace corvane::web
