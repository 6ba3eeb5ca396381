#pragma once
// Small pieces the monitoring pages share: answers from the frame, the
// redirect, the refusals of a form or query before a handler acts, and the
// template values of times and select options.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "web/core/forms.hpp"
#include "web/pages/formatting.hpp"
#include "web/core/frame.hpp"
#include "web/http/message.hpp"
#include "web/core/sessions.hpp"

namespace corvane::web::page {

namespace asio = boost::asio;

// The text of a location that cannot be a header value.
inline constexpr std::string_view invalid_header_value_text = "failed to parse header value";

[[nodiscard]] inline http::Response from_answer(frame::HtmlAnswer answer) {
    http::Response r(static_cast<unsigned>(answer.status));
    r.set_header("content-type", std::string(answer.content_type));
    r.set_body(std::move(answer.body));
    return r;
}

[[nodiscard]] inline http::Response error_page(int status, std::string_view title, std::string_view message) {
    return from_answer(frame::render_error(status, title, message));
}

// `build`: the request's build memory, which the page is counted against as it grows.
[[nodiscard]] inline http::Response render(std::string_view template_name, const frame::View& view,
                                           http::JobMemory* build = nullptr) {
    return from_answer(frame::render(template_name, view, build));
}

// Whether a text may stand as a header value: visible ASCII, blanks, tabs
// and bytes from 0x80 on; no control character.
[[nodiscard]] inline bool valid_header_value(std::string_view text) {
    for (unsigned char c : text)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    return true;
}

// 303 See Other to `location`, or 500 with the header error's text.
[[nodiscard]] inline http::Response see_other(std::string location) {
    if (!valid_header_value(location)) return http::text_response(500, std::string(invalid_header_value_text));
    http::Response r(303);
    r.set_header("location", std::move(location));
    return r;
}

[[nodiscard]] inline http::Response invalid_token() {
    return http::text_response(403, std::string(sessions::invalid_token_text));
}

[[nodiscard]] inline http::Response rejected(const forms::Rejection& rejection) {
    return http::text_response(static_cast<unsigned>(rejection.status), rejection.body);
}

// The request's query as T, or the decoder's 400.
template <class T>
[[nodiscard]] std::expected<T, http::Response> read_query(const http::Request& request) {
    auto query = forms::read_query<T>(request.query().value_or(""));
    if (!query) return std::unexpected(rejected(query.error()));
    return std::move(*query);
}

// The body of a POST as the form T, or the answer that refuses it (413, 400,
// 415, 422).
template <class T>
asio::awaitable<std::expected<T, http::Response>> read_form(http::Request& request) {
    auto body = co_await request.read_body();
    if (!body) {
        const forms::Rejection rejection = body.error() == http::BodyError::too_large ? forms::body_too_large()
                                           : body.error() == http::BodyError::busy
                                               ? forms::body_busy()
                                               : forms::body_unreadable(http::body_error_text(body.error()));
        co_return std::unexpected(rejected(rejection));
    }
    auto form = forms::read_form<T>(request.header("content-type").value_or(""), *body);
    if (!form) co_return std::unexpected(rejected(form.error()));
    co_return std::move(*form);
}

[[nodiscard]] inline frame::View flag(bool value) {
    return value ? frame::View::type::bool_true : frame::View::type::bool_false;
}

// {relative, exact} for {{#time}}<time datetime="{{exact}}">{{relative}}</time>{{/time}}.
[[nodiscard]] inline frame::View time_view(const formatting::TimeView& time) {
    frame::View v = frame::View::type::object;
    v.set("relative", time.relative);
    v.set("exact", time.exact);
    return v;
}

// The page-size options 25, 50 and 100 as {value, selected}.
[[nodiscard]] inline frame::View page_size_options(std::uint32_t selected) {
    frame::View list = frame::View::type::list;
    for (std::uint32_t size : {25u, 50u, 100u}) {
        frame::View option = frame::View::type::object;
        option.set("value", std::to_string(size));
        option.set("selected", flag(size == selected));
        list.push_back(option);
    }
    return list;
}

}  // namespace corvane::web::page
