#pragma once
// Browser sessions, kept in this process's memory only.
//
// A request works on its own view of its session (`Session`, loaded from the
// cookie) and records what it changes as operations: tokens issued, a token
// spent, a notice set or taken, a sign-in, a flush. `SessionStore::save`
// applies them to the stored session after the handler, so requests of one
// session that overlap lose none of each other's tokens. An answer of 500-599
// stores nothing (a spent token comes back). A spent token leaves the store at
// once, so two submissions of one form racing each other cannot both pass.
//
//   auto session = store.load(cookie_header, peer_ip);   // before the chain
//   if (auto user = sessions::resolve_login(session, backend)) ...
//   auto token = session.issue_csrf();                   // in handlers
//   auto set_cookie = store.save(session, status);       // after the answer
//   if (set_cookie) response.set("set-cookie", *set_cookie);
//
// The engine calls `purge_expired` once a minute.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/core/auth.hpp"

namespace corvane::web::sessions {

inline constexpr std::string_view cookie_name = "corvane_session";
inline constexpr std::chrono::seconds idle_expiry_after{28'800};
inline constexpr std::size_t max_stored_sessions = 10'000;
inline constexpr std::size_t max_tokens = 8;
inline constexpr std::size_t token_length = 22;  // 16 random bytes, unpadded standard Base64
inline constexpr std::size_t id_length = 43;     // 32 random bytes, unpadded URL-safe Base64

inline constexpr std::string_view csrf_key = "csrf_token";
inline constexpr std::string_view flash_key = "flash_message";
inline constexpr std::string_view invalid_token_text = "invalid or expired request token";

// The login layer's record: the user's id and check value (Part of `User`).
struct LoginState {
    std::string user_id;
    std::string check_value;
    friend bool operator==(const LoginState&, const LoginState&) = default;
};

class SessionStore;

// One request's view of its session. Copies share one view (give the handler
// a copy and keep one for the save). Thread-safe; after the save every change
// is ignored.
class Session {
public:
    Session();  // no session, detached from any store

    // A session was named by the cookie and found.
    [[nodiscard]] bool exists() const;
    // The login state as loaded (or as this request set it).
    [[nodiscard]] std::optional<LoginState> login() const;
    // The request changed something that a save would store.
    [[nodiscard]] bool changed() const;

    // A new single-use token, appended to the view's list (the oldest beyond 8
    // drops out). None when the random source fails: answer 500, empty body.
    [[nodiscard]] std::optional<std::string> issue_csrf();
    // True when `submitted` is one of the session's current tokens; it is then
    // spent. Every stored token is compared, each in constant time.
    [[nodiscard]] bool consume_csrf(std::string_view submitted);

    // Replaces the one-time notice.
    void set_flash(std::string text);
    // Takes the notice out; empty when there is none.
    [[nodiscard]] std::string take_flash();

    // Stores the login state under a new session id at save (the old id no
    // longer names the session); the other entries stay.
    void sign_in(LoginState state);
    // Removes every entry and the stored session; the cookie is removed.
    void flush();

    // The tokens of the view, oldest first (tests).
    [[nodiscard]] std::vector<std::string> tokens() const;

    struct State;  // the view, shared by copies

private:
    friend class SessionStore;
    explicit Session(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

// "Signed in" as the login layer decides it on every request: the session's
// login state names the backend's user and carries its check value (compared
// in constant time). A check value that differs flushes the session.
[[nodiscard]] std::optional<auth::User> resolve_login(Session& session, const auth::Backend& backend);

// The session cookie's value from a Cookie header (several Cookie headers,
// as HTTP/2 may send, joined with "; "). Only a well-formed id counts.
[[nodiscard]] std::optional<std::string_view> session_cookie(std::string_view cookie_header);

class SessionStore {
public:
    using Clock = std::chrono::steady_clock;

    struct Options {
        bool secure_cookie = false;  // adds "Secure" to the cookie
        std::size_t max_sessions = max_stored_sessions;
        std::chrono::seconds idle_expiry = idle_expiry_after;
        std::function<Clock::time_point()> now;  // default: Clock::now
        // Test seam: the random source (fills the buffer; false on failure).
        std::function<bool(unsigned char*, std::size_t)> random;
    };

    explicit SessionStore(Options options);
    SessionStore(const SessionStore&) = delete;
    SessionStore& operator=(const SessionStore&) = delete;
    ~SessionStore();

    // The view for a request, from its Cookie header ("" when it has none)
    // and the IP address of the connection's peer. A session it creates
    // counts against that client when the store is full: the address, or for
    // IPv6 its /64 (`peer_group`).
    [[nodiscard]] Session load(std::string_view cookie_header, std::string_view client_address = {});

    // Applies the view's operations unless `status` is 500-599. Returns the
    // Set-Cookie value to send, if any: the id (with Max-Age=28800) when the
    // session was stored, a removal (Max-Age=0) when it was flushed or left
    // empty. Saving a view twice does nothing the second time.
    [[nodiscard]] std::optional<std::string> save(const Session& session, int status);

    // Removes sessions not stored for the idle expiry; returns how many.
    std::size_t purge_expired();

    [[nodiscard]] std::size_t size() const;

    struct Stored;

private:
    friend class Session;
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace corvane::web::sessions
