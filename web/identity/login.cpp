/*
 * Serves the sign-in page, checks submitted credentials and ends sessions. Both POST handlers
 * first read the form and then spend its CSRF token, before they act on anything. A sign-in next
 * reserves an attempt with the throttle, awaits the password verification, and records success or
 * failure on that attempt. Refused sign-ins go back through render_login, which issues a fresh
 * token for the next try.
 */
#include "web/identity/login.hpp"

#include <openssl/rand.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "web/core/forms.hpp"
#include "web/core/frame.hpp"

namespace corvane::web {
namespace {

namespace asio = boost::asio;

constexpr std::array<std::string_view, 2> taglines = {
    "Every device on the site's network, seen by ARP and SNMP, kept on this appliance.",
    "Inventory, topology and events for one LAN, each backed by the evidence that shows it.",
};

// The top bit of the first random byte chooses: 0x7f gives the first line, 0x80 the second, so
// each has an even chance. The text is only decoration, so a failing generator falls back to the
// first line instead of failing the page.
std::string_view pick_tagline() {
    std::array<unsigned char, 4> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return taglines[0];
    return (bytes[0] & 0x80) != 0 ? taglines[1] : taglines[0];
}

// Status 303 makes the browser fetch the target with GET, so reloading the page after a sign-in
// does not send the form again.
http::Response see_other(std::string location) {
    http::Response r(303);
    r.set_header("location", std::move(location));
    return r;
}

http::Response from_answer(frame::HtmlAnswer answer) {
    http::Response r(static_cast<unsigned>(answer.status));
    r.set_header("content-type", std::string(answer.content_type));
    r.set_body(std::move(answer.body));
    return r;
}

// The form of a POST, or the answer that refuses it before the handler acts.
template <class T>
asio::awaitable<std::expected<T, http::Response>> read_form(http::Request& request) {
    auto body = co_await request.read_body();
    if (!body) {
        // Too large and busy have answers of their own; every other body error shares one answer
        // that carries its text.
        const forms::Rejection rejection = body.error() == http::BodyError::too_large ? forms::body_too_large()
                                           : body.error() == http::BodyError::busy
                                               ? forms::body_busy()
                                               : forms::body_unreadable(http::body_error_text(body.error()));
        co_return std::unexpected(http::text_response(static_cast<unsigned>(rejection.status), rejection.body));
    }
    // A missing content type is passed as an empty string, so the form reader decides what to do
    // with it.
    auto form = forms::read_form<T>(request.header("content-type").value_or(""), *body);
    if (!form) {
        co_return std::unexpected(
            http::text_response(static_cast<unsigned>(form.error().status), std::move(form.error().body)));
    }
    co_return std::move(*form);
}

http::Response invalid_token() { return http::text_response(403, std::string(sessions::invalid_token_text)); }

// Runs one verification on the bounded verifier and waits for it without
// holding a thread. If the request is abandoned (its time-out answered, the
// client gone) the wait ends at once and a verification not yet started is
// skipped.
asio::awaitable<std::optional<auth::Verification>> verify(auth::Verifier& verifier, auth::Verifier::Job job) {
    // Shared by the coroutine and both callbacks. The verifier may report after the request has
    // gone, and the shared pointer keeps the timer and mutex alive for it.
    struct State {
        explicit State(asio::any_io_executor ex) : timer(std::move(ex)) {}
        asio::steady_timer timer;
        std::mutex mutex;
        std::optional<auth::Verification> result;
        std::atomic<bool> abandoned{false};
    };
    auto state = std::make_shared<State>(co_await asio::this_coro::executor);
    // The timer is never meant to expire; it serves as a wake-up signal, and cancelling it ends
    // the wait.
    state->timer.expires_at(asio::steady_timer::time_point::max());
    job.wanted = [state] { return !state->abandoned.load(); };
    job.done = [state](auth::Verification outcome) {
        {
            const std::lock_guard lock(state->mutex);
            state->result = outcome;
        }
        // The result is stored first, so a woken coroutine finds it. The cancel is posted to the
        // timer's executor because a timer must not be used from two threads at once, and this
        // callback may run on a verifier thread.
        asio::post(state->timer.get_executor(), [state] { state->timer.cancel(); });
    };
    verifier.submit(std::move(job));
    while (true) {
        {
            const std::lock_guard lock(state->mutex);
            // The verification may finish before the wait begins; the result is then returned
            // without waiting.
            if (state->result) co_return state->result;
        }
        auto [ec] = co_await state->timer.async_wait(asio::as_tuple(asio::use_awaitable));
        {
            const std::lock_guard lock(state->mutex);
            // Checked before the cancellation, so a result that arrives together with an abandoned
            // request is still returned.
            if (state->result) co_return state->result;
        }
        auto cs = co_await asio::this_coro::cancellation_state;
        // An aborted wait can come from the callback or from a cancelled request; only the second
        // gives up. In the remaining cases the loop looks again.
        if (ec == asio::error::operation_aborted && cs.cancelled() != asio::cancellation_type::none) {
            state->abandoned = true;
            co_return std::nullopt;
        }
    }
}

}  // namespace

http::Response render_login(sessions::Session& session, std::string_view error) {
    // Every rendering gets its own token. Without one the form could not be submitted, so the
    // answer is a bare 500.
    const auto token = session.issue_csrf();
    if (!token) return http::Response(500);
    frame::View view;
    view.set("title", "Sign in");
    frame::View scripts{frame::View::type::list};
    scripts.push_back(frame::View("login.js"));
    view.set("scripts", scripts);
    view.set("version", std::string(sys::version));
    view.set("tagline", std::string(pick_tagline()));
    view.set("has_error", !error.empty());
    view.set("error", std::string(error));
    view.set("csrf_token", *token);
    return from_answer(frame::render("login", view));
}

http::Response throttled_login(sessions::Session& session, ThrottleDuration wait) {
    const ThrottleWait shown = describe_wait(wait);
    http::Response r =
        render_login(session, fmt::format("Too many failed sign-in attempts. Try again in {}.", shown.text));
    // The page is rendered as usual and its status then replaced. The text and the retry-after
    // header come from the same describe_wait result, so they agree.
    r.status = 429;
    r.set_header("retry-after", std::to_string(shown.retry_after_seconds));
    return r;
}

asio::awaitable<http::Response> login_page(RequestContext& context) {
    if (context.user) co_return see_other("/");
    co_return render_login(context.session, "");
}

asio::awaitable<http::Response> login(RequestContext& context) {
    auto form = co_await read_form<forms::LoginForm>(context.request);
    if (!form) co_return std::move(form.error());
    // The token is checked before the throttle, so a request without a valid one uses up no
    // attempt for its address.
    if (!context.session.consume_csrf(form->csrf_token)) co_return invalid_token();

    // One instant for the reservation and, on failure, the failure.
    const ThrottleInstant now = ThrottleClock::now();
    auto admitted = LoginAttempt::begin(context.state.login_throttle, context.request.peer.address(), now);
    // begin returns either the time still to wait or a reserved attempt; while the address is
    // locked, no password is verified.
    if (auto* wait = std::get_if<ThrottleDuration>(&admitted)) co_return throttled_login(context.session, *wait);
    // Released on every way out that records no outcome (the request dropped
    // while it waits), so an abandoned attempt locks nobody out.
    LoginAttempt attempt = std::move(std::get<LoginAttempt>(admitted));

    const auth::Credentials credentials{form->username, form->password};
    // A wrong name does not end the request here. The verification is awaited all the same and
    // conclude weighs both answers, so a wrong name and a wrong password are refused at the same
    // point with the same text.
    const bool username_matched = context.backend.username_matches(credentials.username);
    const auto outcome = co_await verify(context.verifier, context.backend.verification_job(credentials));
    if (!outcome) co_return http::Response(503);  // abandoned: nobody reads this answer

    if (const auto user = context.backend.conclude(username_matched, *outcome)) {
        context.session.sign_in(sessions::LoginState{user->id(), std::string(user->check_value())});
        attempt.succeed();
        co_return see_other("/");
    }
    // fail() yields a duration when this failure brings on a lock; the user then sees the wait at
    // once instead of the plain message.
    if (const auto lock = attempt.fail()) co_return throttled_login(context.session, *lock);
    co_return render_login(context.session, invalid_credentials_text);
}

asio::awaitable<http::Response> logout(RequestContext& context) {
    auto form = co_await read_form<forms::CsrfForm>(context.request);
    if (!form) co_return std::move(form.error());
    if (!context.session.consume_csrf(form->csrf_token)) co_return invalid_token();
    // Reached only with a valid token, so a form posted from another site cannot sign the user
    // out.
    context.session.flush();
    co_return see_other("/login");
}

}  // namespace corvane::web
