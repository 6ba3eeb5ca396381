#pragma once
// Sign-in and sign-out: GET "/login" (the page), POST "/login" (token,
// throttle, password verification off the request threads), POST "/logout".
// The engine registers them: the two sign-in routes in the public group,
// sign-out in the page group.

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "web/app/app.hpp"
#include "web/http/message.hpp"
#include "web/identity/login_throttle.hpp"
#include "web/core/sessions.hpp"

namespace corvane::web {

inline constexpr std::string_view invalid_credentials_text = "Invalid username or password";

[[nodiscard]] boost::asio::awaitable<http::Response> login_page(RequestContext& context);
[[nodiscard]] boost::asio::awaitable<http::Response> login(RequestContext& context);
[[nodiscard]] boost::asio::awaitable<http::Response> logout(RequestContext& context);

// The sign-in page with a fresh token (200), or 500 with an empty body when
// the session cannot take one.
[[nodiscard]] http::Response render_login(sessions::Session& session, std::string_view error);
// The sign-in page with the wait, status 429 and Retry-After.
[[nodiscard]] http::Response throttled_login(sessions::Session& session, ThrottleDuration wait);

}  // namespace corvane::web
