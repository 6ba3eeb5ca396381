// Sign-in and sign-out through the real engine and curl: tokens, the
// throttle's 429 with its wait, the rotated session, the ignored `next`,
// sign-out, and an attempt abandoned during verification.

#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include <fmt/format.h>

#include "tests/support/temp_dir.hpp"
#include "web/app/app.hpp"
#include "web/core/forms.hpp"
#include "web/identity/login.hpp"
#include "web/tests/engine_support.hpp"

namespace corvane::web {
namespace {

using test_support::CurlOptions;
using test_support::Exchange;

const std::string password = "correct horse battery";

struct LoginApp {
    std::unique_ptr<test_support::TestServer> server;
    std::shared_ptr<Application> app;
    AppState state;

    // The server stops serving before the application it serves goes away;
    // its runtime outlives both, so late completions still have an executor.
    ~LoginApp() {
        if (server) server->stop();
    }

    // Generous group time-outs: an Argon2 run on a busy machine must not
    // turn a sign-in into a 408.
    static ApplicationOptions patient() {
        ApplicationOptions options;
        options.timeouts.open = std::chrono::seconds(60);
        options.timeouts.page = std::chrono::seconds(60);
        return options;
    }

    explicit LoginApp(std::string hash, ApplicationOptions options = patient()) {
        Router router;
        add_standard_routes(router);
        router.add("GET", "/login", RouteGroup::open, login_page);
        router.add("POST", "/login", RouteGroup::open, login);
        router.add("POST", "/logout", RouteGroup::page, logout);
        // The overview's stand-in issues a token, as every page with the
        // sign-out form does.
        router.add("GET", "/", RouteGroup::page, [](RequestContext& c) -> asio::awaitable<http::Response> {
            const auto token = c.session.issue_csrf();
            co_return http::text_response(200, fmt::format("home name=\"csrf_token\" value=\"{}\"", *token));
        });
        state.login_throttle = std::make_shared<SharedLoginThrottle>();
        server = std::make_unique<test_support::TestServer>([&](http::Runtime& runtime) -> http::Handler {
            app = std::make_shared<Application>(state, auth::Backend(auth::StoredAdmin{"admin", std::move(hash)}),
                                                std::move(router), runtime.blocking(), options);
            return [this](http::Request& r) { return app->handle(r); };
        });
    }
    std::size_t throttled_addresses() {
        const std::lock_guard lock(state.login_throttle->mutex);
        return state.login_throttle->throttle.size();
    }
};

// A browser: its cookie, and its form posts.
class Browser {
public:
    Browser(test_support::TestServer& server, corvane::test_support::TempDir& dir, bool h2c)
        : server_(server), dir_(dir), h2c_(h2c) {}

    Exchange get(const std::string& path) {
        return keep(test_support::curl(server_.base_url() + path, options("GET")));
    }
    Exchange post(const std::string& path, const std::vector<std::pair<std::string, std::string>>& fields) {
        auto file = dir_.write(fmt::format("body-{}", n_++), forms::encode_pairs(fields));
        CurlOptions o = options("POST");
        o.body_file = *file;
        o.content_type = "application/x-www-form-urlencoded";
        return keep(test_support::curl(server_.base_url() + path, o));
    }
    // The token of the last sign-in page shown.
    std::string token() const { return token_; }
    std::string cookie() const { return cookie_; }

private:
    CurlOptions options(std::string method) {
        CurlOptions o = test_support::curl_options(std::move(method), h2c_);
        o.cookie = cookie_;
        return o;
    }
    Exchange keep(Exchange e) {
        for (const auto& c : e.all("set-cookie")) {
            const std::string pair = c.substr(0, c.find(';'));
            cookie_ = c.find("Max-Age=0") != std::string::npos ? std::string() : pair;
        }
        std::smatch m;
        if (std::regex_search(e.body, m, std::regex("name=\"csrf_token\" value=\"([^\"]+)\""))) token_ = m[1];
        return e;
    }
    test_support::TestServer& server_;
    corvane::test_support::TempDir& dir_;
    bool h2c_;
    std::string cookie_;
    std::string token_;
    int n_ = 0;
};

std::string hash_of(const std::string& p) {
    auto h = auth::hash_password(p);
    if (!h) throw std::runtime_error(h.error());
    return *h;
}

// Over HTTP/1.1 and over h2c.
class Login : public ::testing::TestWithParam<bool> {
protected:
    corvane::test_support::TempDir dir = *corvane::test_support::TempDir::create("web-login");
};

TEST_P(Login, PageAndSignInAndSignOut) {
    LoginApp app(hash_of(password));
    Browser b(*app.server, dir, GetParam());
    const Exchange page = b.get("/login?next=%2Fevents");
    ASSERT_EQ(page.status, 200) << page.error;
    EXPECT_EQ(page.one("content-type"), "text/html; charset=utf-8");
    EXPECT_NE(page.body.find("<title>Sign in · Corvane</title>"), std::string::npos);
    EXPECT_NE(page.body.find("<script src=\"/static/login.js\" defer></script>"), std::string::npos);
    EXPECT_NE(page.body.find("Version 2.30.0-alpha.2"), std::string::npos);
    EXPECT_NE(page.body.find("id=\"login-password-toggle\""), std::string::npos);
    EXPECT_EQ(page.body.find("role=\"alert\""), std::string::npos);
    EXPECT_EQ(b.token().size(), 22u);
    const std::string anonymous = b.cookie();
    ASSERT_FALSE(anonymous.empty());

    // A wrong token: 403 and no throttle step.
    const Exchange forged = b.post("/login", {{"username", "admin"}, {"password", password}, {"csrf_token", "x"}});
    EXPECT_EQ(forged.status, 403);
    EXPECT_EQ(forged.body, "invalid or expired request token");
    EXPECT_EQ(app.throttled_addresses(), 0u);

    // The wrong name with the right password, and the right name in another case.
    for (const char* name : {"Admin", " admin", "root"}) {
        const Exchange wrong =
            b.post("/login", {{"username", name}, {"password", password}, {"csrf_token", b.token()}});
        EXPECT_EQ(wrong.status, 200) << name;
        EXPECT_NE(wrong.body.find("<div class=\"error\" role=\"alert\">Invalid username or password</div>"),
                  std::string::npos);
    }

    // The right password; `next` is ignored and the session id changes.
    const Exchange signed_in =
        b.post("/login?next=%2Fevents", {{"username", "admin"}, {"password", password}, {"csrf_token", b.token()}});
    EXPECT_EQ(signed_in.status, 303);
    EXPECT_EQ(signed_in.one("location"), "/");
    EXPECT_NE(b.cookie(), anonymous);
    EXPECT_EQ(app.throttled_addresses(), 0u);  // the success forgot the failures
    EXPECT_EQ(b.get("/").status, 200);
    const Exchange again = b.get("/login");
    EXPECT_EQ(again.status, 303);
    EXPECT_EQ(again.one("location"), "/");

    // Sign-out: a wrong token keeps the session; the right one ends it.
    ASSERT_EQ(b.get("/").status, 200);
    const std::string token = b.token();
    EXPECT_EQ(b.post("/logout", {{"csrf_token", "nope"}}).status, 403);
    EXPECT_EQ(b.get("/").status, 200);
    const Exchange out = b.post("/logout", {{"csrf_token", token}});
    EXPECT_EQ(out.status, 303);
    EXPECT_EQ(out.one("location"), "/login");
    EXPECT_EQ(b.get("/").status, 307);
    EXPECT_EQ(b.post("/logout", {{"csrf_token", token}}).status, 307);
}

TEST_P(Login, FiveFailuresLockTheAddress) {
    LoginApp app(hash_of(password));
    Browser b(*app.server, dir, GetParam());
    ASSERT_EQ(b.get("/login").status, 200);
    auto locked_at = std::chrono::steady_clock::now();
    for (int i = 1; i <= 5; ++i) {
        if (i == 5) locked_at = std::chrono::steady_clock::now();
        const Exchange e = b.post("/login", {{"username", "admin"}, {"password", "wrong"}, {"csrf_token", b.token()}});
        if (i < 5) {
            EXPECT_EQ(e.status, 200) << i;
            EXPECT_NE(e.body.find("Invalid username or password"), std::string::npos) << i;
        } else {
            EXPECT_EQ(e.status, 429);
            EXPECT_EQ(e.one("retry-after"), "300");
            EXPECT_NE(e.body.find("Too many failed sign-in attempts. Try again in 5 minutes."), std::string::npos);
        }
    }
    // Locked: the right password is refused too, with the time left.
    const Exchange locked =
        b.post("/login", {{"username", "admin"}, {"password", password}, {"csrf_token", b.token()}});
    EXPECT_EQ(locked.status, 429);
    // The time left, less what passed since the lock (a loaded machine can
    // take seconds over these two requests).
    const auto passed = std::chrono::ceil<std::chrono::seconds>(std::chrono::steady_clock::now() - locked_at);
    const int retry = std::stoi(locked.one("retry-after"));
    EXPECT_GE(retry, 299 - passed.count());
    EXPECT_LE(retry, 300);
    EXPECT_NE(locked.body.find("Try again in 5 minutes."), std::string::npos);
    EXPECT_EQ(b.get("/").status, 307);
}

TEST_P(Login, AnAbandonedVerificationLeavesTheAddressFree) {
    // A costly hash and a short public-group time-out: the attempt is cut
    // during its verification.
    const auto slow = auth::format_phc(auth::PhcString{
        .algorithm = "argon2id",
        .version = 19,
        .params = {{"m", "131072"}, {"t", "3"}, {"p", "1"}},
        .salt = std::string(16, 's'),
        .hash = std::string(32, 'h'),
    });
    ApplicationOptions options;
    options.timeouts.open = std::chrono::milliseconds(300);
    // One verifier thread: the second attempt waits behind the first one's
    // computation and, cut while it waits, is skipped.
    options.verifier_concurrency = 1;
    LoginApp app(slow, options);
    Browser b(*app.server, dir, GetParam());
    ASSERT_EQ(b.get("/login").status, 200);
    const std::string first_token = b.token();
    ASSERT_EQ(b.get("/login").status, 200);
    const Exchange cut = b.post("/login", {{"username", "admin"}, {"password", password}, {"csrf_token", first_token}});
    EXPECT_EQ(cut.status, 408);
    // Not counted, and not held: the next attempt is admitted (and cut
    // again), where a held reservation would answer 429.
    {
        const std::lock_guard lock(app.state.login_throttle->mutex);
        const auto* entry = app.state.login_throttle->throttle.find(boost::asio::ip::make_address("127.0.0.1"));
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->failures, 0);
        EXPECT_FALSE(entry->reserved_until);
    }
    const Exchange next = b.post("/login", {{"username", "admin"}, {"password", password}, {"csrf_token", b.token()}});
    EXPECT_EQ(next.status, 408);
}

INSTANTIATE_TEST_SUITE_P(Protocols, Login, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "h2c" : "http1"; });

TEST(ThrottledLogin, WaitWording) {
    sessions::SessionStore store(sessions::SessionStore::Options{});
    struct Case {
        ThrottleDuration wait;
        std::string retry_after;
        std::string text;
    };
    using namespace std::chrono_literals;
    const std::vector<Case> cases = {
        {300s, "300", "5 minutes"}, {61s, "61", "2 minutes"}, {60s, "60", "1 minute"},  {59'200ms, "60", "1 minute"},
        {59s, "59", "59 seconds"},  {2s, "2", "2 seconds"},   {300ms, "1", "1 second"},
    };
    for (const auto& c : cases) {
        auto session = store.load("");
        const http::Response r = throttled_login(session, c.wait);
        EXPECT_EQ(r.status, 429u) << c.text;
        EXPECT_EQ(r.header("retry-after").value_or(""), c.retry_after) << c.text;
        EXPECT_NE(std::string(r.body()).find(fmt::format(
                      "<div class=\"error\" role=\"alert\">Too many failed sign-in attempts. Try again in {}.</div>",
                      c.text)),
                  std::string::npos)
            << c.text;
        EXPECT_EQ(session.tokens().size(), 1u);  // the page carries a fresh token
    }
}

}  // namespace
}  // namespace corvane::web
