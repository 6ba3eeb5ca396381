/*
 * Turns a request into a response: finds the route for a path and method, and runs its handler
 * inside session, sign-in and time-limit handling. Routes are registered in a Router first, which
 * is then moved into the Application. For a request, handle() loads the session, resolves the user
 * and calls route(), which races the handler against a timer. What comes back, error answers
 * included, passes through handle() again for the security headers and the session cookie. The
 * RequestContext carries session, user and parsed id between these steps.
 */
#include "web/app/app.hpp"

#include "web/identity/login.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "web/core/assets.hpp"
#include "web/devices/devices.hpp"
#include "web/core/forms.hpp"
#include "web/http/shares.hpp"
#include "web/monitoring/monitoring_routes.hpp"
#include "web/pages/page_support.hpp"
#include "web/topology/topology_page.hpp"
#include "web/admin/admin_routes.hpp"

namespace corvane::web {

std::chrono::milliseconds GroupTimeouts::of(RouteGroup group) const {
    switch (group) {
        case RouteGroup::page: return page;
        case RouteGroup::form: return form;
        case RouteGroup::upload: return upload;
        case RouteGroup::open: return open;
    }
    // A group with no case above gets the page limit.
    return page;
}

namespace {

constexpr std::string_view handler_failed_title = "Request failed";
constexpr std::string_view handler_failed_text = "The request could not be completed";

// The path is printed quoted and escaped, so a newline in it cannot split the log line.
void report_failure(const http::Request& request, std::string_view what) {
    fmt::print(stderr, "{} {:?} failed: {}\n", request.method, request.path(), what);
}

std::vector<std::string> split_path(std::string_view path) {
    std::vector<std::string> segments;
    // "/" is one empty segment; "/a/b/" keeps its empty last segment.
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    // The piece after the last slash is stored before the loop ends, so even an empty path gives
    // one segment. "/a/{id}" gives "a" and "{id}".
    while (true) {
        const auto slash = path.find('/');
        segments.emplace_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return segments;
}

}  // namespace

// Methods registered for the same pattern share one PathRoutes entry, which lets a wrong method be
// told apart from an unknown path.
void Router::add(std::string_view method, std::string_view pattern, Route route) {
    auto segments = split_path(pattern);
    PathRoutes* entry = nullptr;
    for (auto& p : paths_)
        if (p.segments == segments) entry = &p;
    if (!entry) {
        auto& p = paths_.emplace_back();
        p.segments = segments;
        // Only one index is kept, so a pattern may hold one "{id}": with two, the later would win
        // and match() would compare the earlier one literally.
        for (std::size_t i = 0; i < segments.size(); ++i)
            if (segments[i] == "{id}") {
                p.has_id = true;
                p.id_segment = i;
            }
        entry = &p;
    }
    // emplace leaves an existing entry alone, so a second handler for the same method and pattern
    // would be dropped silently; the process stops instead.
    if (!entry->methods.emplace(std::string(method), std::move(route)).second) {
        fmt::print(stderr, "route {} {} added twice\n", method, pattern);
        std::abort();
    }
}

// Replaces a route or adds it if absent, so unlike add() it accepts a repeated method and pattern.
// The whole Route is overwritten: limits set on the old one are not carried over.
void Router::set(std::string_view method, std::string_view pattern, RouteGroup group, RouteHandler handler) {
    const auto segments = split_path(pattern);
    for (auto& p : paths_) {
        if (p.segments != segments) continue;
        if (auto it = p.methods.find(method); it != p.methods.end()) {
            it->second = Route{group, std::move(handler), std::nullopt, std::nullopt};
            return;
        }
    }
    add(method, pattern, group, std::move(handler));
}

// Returns a pointer into this router, or null if no pattern fits. The id is a view into the given
// path, so that text must outlive it; id_text is written only on a match. "/a/7" has two slashes
// and so fits "/a/{id}", with "7" as the id.
const Router::PathRoutes* Router::match(std::string_view path, std::string_view* id_text) const {
    const PathRoutes* found = nullptr;
    if (path.empty() || path.front() != '/') return nullptr;
    std::size_t count = 0;  // one segment per "/"
    for (char c : path) count += c == '/';
    for (const auto& p : paths_) {
        if (p.segments.size() != count) continue;
        std::string_view rest = path.substr(1);
        bool same = true;
        std::string_view id;
        for (std::size_t i = 0; i < p.segments.size() && same; ++i) {
            const auto slash = rest.find('/');
            const auto segment = rest.substr(0, slash);
            if (p.has_id && i == p.id_segment) {
                // An empty id is no match: "/a/" does not reach "/a/{id}".
                same = !segment.empty();
                id = segment;
            } else {
                same = segment == p.segments[i];
            }
            rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        }
        if (!same) continue;
        // An exact path wins over a "{id}" pattern of the same shape.
        if (!found || (found->has_id && !p.has_id)) {
            found = &p;
            // If an exact path displaces a pattern found earlier, the id taken from that pattern
            // is cleared too.
            if (id_text) *id_text = p.has_id ? id : std::string_view{};
        }
    }
    return found;
}

std::string Router::allow_header(const PathRoutes& routes) {
    std::string allow;
    auto add = [&](std::string_view m) {
        if (!allow.empty()) allow += ", ";
        allow += m;
    };
    for (const auto& [method, route] : routes.methods) {
        add(method);
        // route() answers HEAD through the GET handler, so HEAD is listed as well, unless it has
        // its own entry and would appear twice.
        if (method == "GET" && !routes.methods.contains("HEAD")) add("HEAD");
    }
    return allow;
}

std::string sign_in_location(std::string_view request_uri) {
    constexpr std::string_view sign_in_path = "/login";
    // Encoding never shortens: a longer target is not encoded at all.
    if (request_uri.size() > sign_in_next_limit) return std::string(sign_in_path);
    auto next = forms::percent_encode(request_uri);
    // Escapes take three characters for one, so a target within the limit can exceed it once
    // encoded. It is then dropped whole, since a cut one would lead to another page.
    if (next.size() > sign_in_next_limit) return std::string(sign_in_path);
    return fmt::format("{}?next={}", sign_in_path, next);
}

void apply_security_headers(http::Response& response) {
    // Copies a handler set itself are removed first, so they cannot stand beside the ones the flag
    // asks for.
    for (const auto& h : http::security_header_fields) response.remove_header(h.name);
    response.security_headers = true;
}

void add_standard_routes(Router& router) {
    router.add("GET", assets::health_path, RouteGroup::open, [](RequestContext&) -> asio::awaitable<http::Response> {
        http::Response r(200);
        r.add_header("content-type", std::string(assets::health_content_type));
        r.set_static_body(assets::health_body);
        co_return r;
    });
    for (const auto& asset : assets::all()) {
        // The handler keeps a pointer to the asset, not a copy, so the elements of assets::all()
        // must live as long as the router.
        router.add("GET", asset.path, RouteGroup::open,
                   [a = &asset](RequestContext&) -> asio::awaitable<http::Response> {
                       http::Response r(200);
                       r.add_header("content-type", std::string(a->content_type));
                       r.set_static_body(a->bytes);
                       co_return r;
                   });
    }
}

// The groups added here must not share a method and pattern, as Router::add aborts on a repeat.
Router authenticated_routes() {
    Router router;
    add_standard_routes(router);
    router.add("GET", "/login", RouteGroup::open, login_page);
    router.add("POST", "/login", RouteGroup::open, login);
    router.add("POST", "/logout", RouteGroup::page, logout);
    add_monitoring_routes(router);
    add_device_routes(router);
    add_topology_routes(router);
    add_admin_routes(router);
    return router;
}

Application::Application(AppState state, auth::Backend backend, Router router, http::FairPool& blocking,
                         ApplicationOptions options)
    : state_(std::move(state)),
      backend_(std::move(backend)),
      router_(std::move(router)),
      blocking_(blocking),
      options_(std::move(options)) {
    // Read from the member, as the parameter has been moved from. The copy's secure_cookie is
    // overwritten, so the value in AppState decides.
    auto session_options = options_.sessions;
    session_options.secure_cookie = state_.secure_cookies;
    sessions_ = std::make_unique<sessions::SessionStore>(std::move(session_options));
    verifier_ = std::make_unique<auth::Verifier>(options_.verifier_concurrency);
}

asio::awaitable<http::Response> Application::handle(http::Request& request) {
    // Session and login layers.
    std::string cookies;
    // A client may split its cookies over several headers; "a=1" and "b=2" are joined to "a=1;
    // b=2" before the session is looked up.
    for (const auto& h : request.headers) {
        if (h.name != "cookie") continue;
        if (!cookies.empty()) cookies += "; ";
        cookies += h.value;
    }
    auto session = sessions_->load(cookies, request.peer.address().to_string());
    // Pool time is shared as the rest: the request's jobs take its client's
    // turns, keyed as the engine keys it.
    auto* room = request.build_room();
    // Without a build room, or with one that names no client, the key is derived from the peer
    // address.
    http::JobPool jobs{blocking_.threads(), request.job_memory(), room, &blocking_,
                       room && room->client() ? *room->client() : http::client_of(request.peer.address())};
    RequestContext context{request, state_, std::move(session), std::nullopt, std::nullopt, jobs, backend_, *verifier_};
    context.user = sessions::resolve_login(context.session, backend_);

    // Default body limit, then the routes.
    request.body_limit = default_body_limit;
    http::Response response = co_await route(request, context);
    // Read after the route has run, so it reflects the user as the handler left it.
    response.vouched = context.user.has_value();
    apply_security_headers(response);

    // Saved last, so that changes the handler made to the session are included and the final
    // status is known.
    if (auto cookie = sessions_->save(context.session, static_cast<int>(response.status)))
        response.add_header("set-cookie", std::move(*cookie));
    co_return response;
}

asio::awaitable<http::Response> Application::route(http::Request& request, RequestContext& context) {
    std::string_view id_text;
    const auto* routes = router_.match(request.path(), &id_text);
    if (!routes) co_return http::Response(404);

    // The group of the method asked for; a method the path does not serve
    // takes the group of the path's first route (its guard and time-out).
    const std::string_view method =
        request.method == "HEAD" ? std::string_view("GET") : std::string_view(request.method);
    auto it = routes->methods.find(method);
    if (request.method == "HEAD" && routes->methods.contains("HEAD")) it = routes->methods.find("HEAD");
    // begin() is valid here: Router::add puts a method into each entry it creates.
    const Route& governing = it != routes->methods.end() ? it->second : routes->methods.begin()->second;
    const RouteGroup group = governing.group;

    // The sign-in check comes first, so a visitor without a login is redirected before a 405 or a
    // bad id could be reported. The lambda captures by reference and must stay a named local, as
    // its coroutine reads the captures while suspended.
    auto inner = [&]() -> asio::awaitable<http::Response> {
        if (guarded(group) && !context.user) {
            http::Response redirect(307);
            redirect.add_header("location", sign_in_location(request.target));
            co_return redirect;
        }
        if (it == routes->methods.end()) {
            http::Response refused(405);
            refused.add_header("allow", Router::allow_header(*routes));
            co_return refused;
        }
        if (routes->has_id) {
            std::int64_t id = 0;
            auto [p, ec] = std::from_chars(id_text.data(), id_text.data() + id_text.size(), id);
            // The whole segment must be a number: "12a" stops at "a" and is refused, as is a value
            // too large for 64 bits. "-5" is accepted.
            if (ec != std::errc{} || p != id_text.data() + id_text.size())
                co_return http::text_response(400, fmt::format("Invalid URL: Cannot parse `{}` to a `i64`", id_text));
            context.id = id;
        }
        const Route& route = it->second;
        // Replaces the default that handle() set, and must happen before the handler reads the
        // body.
        if (route.body_limit) request.body_limit = *route.body_limit;
        if (route.body_time) request.body_deadline = std::chrono::steady_clock::now() + *route.body_time;
        // co_await is not allowed inside a catch block, so the failure is only noted there and
        // dealt with below.
        std::optional<http::Response> answer;
        std::string failure;
        try {
            answer.emplace(co_await route.handler(context));
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (...) {
            failure = "unknown failure";
        }
        if (!answer) {
            // The chain's own error page: the text goes to the log only, and
            // as a 500 it stores nothing of the request in its session. A
            // handler cut off by the time limit ends the same way, unseen.
            const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
            if (cancelled == asio::cancellation_type::none) report_failure(request, failure);
            answer.emplace(page::error_page(500, handler_failed_title, handler_failed_text));
        }
        if (request.method == "HEAD") answer->head_only = true;
        co_return std::move(*answer);
    };

    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // A route's own limit goes before that of its group. Session loading in handle() is not
    // counted.
    const auto deadline = std::chrono::steady_clock::now() + governing.time_limit.value_or(options_.timeouts.of(group));
    // The time the handler's jobs waited on the console (for memory, or for
    // a pool turn: that no longer than Limits::answer_wait, then the request
    // is refused) is not the request's: its limit moves on by as much.
    auto limit = [&]() -> asio::awaitable<void> {
        const auto& memory = request.job_memory();
        while (true) {
            // Computed anew each round, as the waited time may have grown during the sleep. With a
            // limit of 10 s and 3 s waited, the timer wakes at 10 s, sees 13 s and sleeps again.
            const auto until = deadline + (memory ? memory->waited() : std::chrono::steady_clock::duration::zero());
            if (std::chrono::steady_clock::now() >= until) co_return;
            timer.expires_at(until);
            (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            // Once the handler has finished, the race cancels this coroutine; the wait then ends
            // early and the loop must not start another.
            if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
        }
    };
    // The first to finish cancels the other. Index 0 holds the handler's response, index 1 means
    // the time ran out.
    auto outcome = co_await (inner() || limit());
    if (outcome.index() == 1) {
        http::Response timed_out(408);
        // A handler cut off midway may leave part of the body unread, which a reused connection
        // would take for the next request.
        timed_out.close = true;
        co_return timed_out;
    }
    co_return std::move(std::get<0>(outcome));
}

}  // namespace corvane::web
