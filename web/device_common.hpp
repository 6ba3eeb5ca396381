#pragma once
// What the device page, its forms, the inspector and the evidence pages share:
// turning a frame answer into a response, the 303 and JSON answers, reading a
// form body, and the words of the daemon's enumerations as the pages print them.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>
#include <string_view>

#include "web/forms.hpp"
#include "web/frame.hpp"
#include "web/http/message.hpp"

namespace corvane::web::device_common {

inline constexpr std::string_view json_content_type = "application/json";

[[nodiscard]] http::Response from_answer(frame::HtmlAnswer answer);
[[nodiscard]] http::Response error_page(int status, std::string_view title, std::string_view message);
[[nodiscard]] http::Response see_other(std::string location);
[[nodiscard]] http::Response json_response(unsigned status, std::string body);

// The form of a POST, or the plain-text refusal (413, 415, 422, 400).
template <class T>
boost::asio::awaitable<std::expected<T, http::Response>> read_form(http::Request& request) {
    auto body = co_await request.read_body();
    if (!body) {
        const forms::Rejection rejection = body.error() == http::BodyError::too_large
                                               ? forms::body_too_large()
                                               : forms::body_unreadable(http::body_error_text(body.error()));
        co_return std::unexpected(http::text_response(static_cast<unsigned>(rejection.status), rejection.body));
    }
    auto form = forms::read_form<T>(request.header("content-type").value_or(""), *body);
    if (!form)
        co_return std::unexpected(
            http::text_response(static_cast<unsigned>(form.error().status), std::move(form.error().body)));
    co_return std::move(*form);
}

// A snake_case word as display text: every "_" becomes a blank.
[[nodiscard]] std::string spaced(std::string_view word);

}  // namespace corvane::web::device_common
