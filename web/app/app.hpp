#pragma once
// The console's application: the shared state, the route table with its four
// groups, and the request chain every answer passes, outer to inner:
//
//   session layer -> login layer -> security headers -> default body limit
//   -> route match (404) -> group time-out (408) -> sign-in guard (307)
//   -> method dispatch (405, HEAD) -> route body limit -> handler
//
// A handler that throws is answered with the 500 error page; what it threw
// goes to standard error only.
//
// Later pages add their routes to the table that `standard_routes` starts.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/core/auth.hpp"
#include "web/http/blocking.hpp"
#include "web/http/fair_pool.hpp"
#include "web/http/message.hpp"
#include "web/identity/login_throttle.hpp"
#include "web/core/sessions.hpp"

namespace corvane::web {

namespace asio = boost::asio;

// Built once by `serve`; every handler sees the same value. Copies share the
// login throttle.
struct AppState {
    std::filesystem::path socket;
    std::filesystem::path mib_validator;
    std::filesystem::path mib_staging_directory;
    std::filesystem::path mib_import_directory;
    std::optional<std::filesystem::path> tls_certificate;
    std::shared_ptr<SharedLoginThrottle> login_throttle;
    bool secure_cookies = false;
};

enum class RouteGroup { page, form, upload, open };

inline constexpr std::size_t default_body_limit = 16'384;
inline constexpr std::size_t upload_body_limit = 17'301'504;

struct GroupTimeouts {
    std::chrono::milliseconds page{std::chrono::seconds(5)};
    std::chrono::milliseconds form{std::chrono::seconds(125)};
    std::chrono::milliseconds upload{std::chrono::seconds(15)};
    std::chrono::milliseconds open{std::chrono::seconds(5)};
    [[nodiscard]] std::chrono::milliseconds of(RouteGroup group) const;
};

// Whether the group's routes need a signed-in administrator.
[[nodiscard]] constexpr bool guarded(RouteGroup group) { return group != RouteGroup::open; }

// What a handler is given. The session is this request's view (handlers may
// copy it); `id` is the route's "{id}" segment when it has one.
struct RequestContext {
    http::Request& request;
    const AppState& state;
    sessions::Session session;
    std::optional<auth::User> user;
    std::optional<std::int64_t> id;
    http::JobPool blocking;
    const auth::Backend& backend;
    auth::Verifier& verifier;
};

using RouteHandler = std::function<asio::awaitable<http::Response>(RequestContext&)>;

struct Route {
    RouteGroup group = RouteGroup::page;
    RouteHandler handler;
    // Replaces the default body limit for this route (the uploads).
    std::optional<std::size_t> body_limit;
    // Bounds the arrival of this route's body on its own.
    std::optional<std::chrono::milliseconds> body_time;
    // Replaces the group's time limit for this route (the MIB install).
    std::optional<std::chrono::milliseconds> time_limit{};
};

// Exact paths; a "{id}" segment stands for one non-empty segment that the
// route reads as a signed 64-bit integer (400 when it is not one).
class Router {
public:
    // A path and method may be added once; a repeat is a programming error
    // and aborts at start-up.
    void add(std::string_view method, std::string_view pattern, Route route);
    void add(std::string_view method, std::string_view pattern, RouteGroup group, RouteHandler handler) {
        add(method, pattern, Route{group, std::move(handler), std::nullopt, std::nullopt});
    }
    // Adds the route, or replaces the one the path and method have (tests put
    // stand-ins over the console's pages).
    void set(std::string_view method, std::string_view pattern, RouteGroup group, RouteHandler handler);

    struct PathRoutes {
        std::vector<std::string> segments;
        std::map<std::string, Route, std::less<>> methods;
        bool has_id = false;
        std::size_t id_segment = 0;
    };
    // The routes of the path, and the text of its "{id}" segment.
    [[nodiscard]] const PathRoutes* match(std::string_view path, std::string_view* id_text) const;
    // "GET, HEAD, POST": the methods a path serves, HEAD with GET.
    [[nodiscard]] static std::string allow_header(const PathRoutes& routes);

private:
    std::vector<PathRoutes> paths_;
};

// The longest `next` value the sign-in guard carries, counted encoded: that
// is what the Location header holds, and encoding may triple a target, so a
// bound on the raw target would not bound the answer.
inline constexpr std::size_t sign_in_next_limit = 2'048;

// "/login?next=" and the request URI percent-encoded byte by byte (letters,
// digits and "-._~" stay); "/login" alone when the encoded URI is longer
// than sign_in_next_limit.
[[nodiscard]] std::string sign_in_location(std::string_view request_uri);

// Stamps the five security headers on an answer, replacing any of their
// names a handler set.
void apply_security_headers(http::Response& response);

// The routes every console has: "/healthz" and the four assets.
void add_standard_routes(Router& router);

struct ApplicationOptions {
    GroupTimeouts timeouts;
    std::size_t verifier_concurrency = auth::Verifier::default_concurrency;
    sessions::SessionStore::Options sessions;  // secure_cookie is set from the state
};

// The finished application: immutable once built, shared by all connections.
class Application {
public:
    // `blocking` runs the handlers' jobs, each in its request's client's turn.
    Application(AppState state, auth::Backend backend, Router router, http::FairPool& blocking,
                ApplicationOptions options = {});

    // The whole chain for one request.
    asio::awaitable<http::Response> handle(http::Request& request);

    [[nodiscard]] sessions::SessionStore& sessions() { return *sessions_; }
    [[nodiscard]] const AppState& state() const { return state_; }

private:
    asio::awaitable<http::Response> route(http::Request& request, RequestContext& context);

    AppState state_;
    auth::Backend backend_;
    Router router_;
    http::FairPool& blocking_;
    ApplicationOptions options_;
    std::unique_ptr<sessions::SessionStore> sessions_;
    std::unique_ptr<auth::Verifier> verifier_;
};

// The console's router: `add_standard_routes` plus every page's routes.
// Later features register theirs in `authenticated_routes`.
[[nodiscard]] Router authenticated_routes();

}  // namespace corvane::web
