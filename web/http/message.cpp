/*
 * Implements the request and response side of an HTTP message. A request's target is split into
 * path and query through one helper that first strips any scheme and authority, so both accessors
 * agree on where the path starts. Body data is pulled from the attached source piece by piece
 * under a running byte count, and reading the whole body is a loop over that same limited read.
 * Header lookups and target parts are views into the message's own strings, so they last only
 * while those stay unchanged.
 */
#include "web/http/message.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <ctime>

#include <fmt/format.h>

namespace corvane::web::http {

const ConstHeader security_header_fields[5] = {
    {"x-content-type-options", "nosniff"},
    {"x-frame-options", "DENY"},
    {"referrer-policy", "no-referrer"},
    {"cache-control", "no-store"},
    {"content-security-policy",
     "default-src 'self'; script-src 'self'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'; "
     "object-src 'none'"},
};

namespace detail {

std::string_view http_date() {
    static constexpr std::array<const char*, 7> days = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The text is cached per thread and rebuilt when the second changes, so no lock is needed. The
    // returned view points into this thread's buffer, and a later call on the same thread may
    // overwrite it.
    thread_local std::time_t made = -1;
    thread_local std::array<char, 32> text{};
    thread_local std::size_t length = 0;
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    if (now != made) {
        std::tm tm{};
        ::gmtime_r(&now, &tm);
        const auto end = fmt::format_to_n(text.data(), text.size(), "{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT",
                                          days[static_cast<std::size_t>(tm.tm_wday)], tm.tm_mday,
                                          months[static_cast<std::size_t>(tm.tm_mon)], tm.tm_year + 1900, tm.tm_hour,
                                          tm.tm_min, tm.tm_sec);
        // format_to_n reports the untruncated length, hence the cap at the buffer size. A usual
        // date such as "Sun, 06 Nov 1994 08:49:37 GMT" takes 29 of the 32 characters.
        length = std::min(end.size, text.size());
        made = now;
    }
    return {text.data(), length};
}

}  // namespace detail

std::string_view body_error_text(BodyError error) {
    switch (error) {
        case BodyError::too_large: return "length limit exceeded";
        case BodyError::timed_out: return "request body timed out";
        case BodyError::closed: return "connection closed";
        case BodyError::busy: return "the console is busy";
    }
    return "connection closed";
}

// The comparison is exact, so a name passed with capitals does not match the lower-case names
// held.
std::optional<std::string_view> Request::header(std::string_view name) const {
    for (const auto& h : headers)
        if (h.name == name) return std::string_view(h.value);
    return std::nullopt;
}

namespace {

// An absolute-form target (sent by a client talking to a proxy) is served by
// the path and query it names.
std::string_view origin_part(std::string_view target) {
    if (target.empty() || target.front() == '/') return target;
    const auto colon = target.find("://");
    if (colon == std::string_view::npos || colon == 0) return target;
    const auto scheme = target.substr(0, colon);
    const auto scheme_char = [](char c) {
        // The cast matters: isalnum is undefined for a negative char, which bytes above 127 can
        // be.
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    };
    if (!std::isalpha(static_cast<unsigned char>(scheme.front())) ||
        !std::all_of(scheme.begin(), scheme.end(), scheme_char))
        return target;
    const auto rest = target.substr(colon + 3);
    const auto start = rest.find_first_of("/?");
    return start == std::string_view::npos ? rest.substr(rest.size()) : rest.substr(start);
}

}  // namespace

std::string_view Request::path() const {
    const auto t = origin_part(target);
    const auto path = t.substr(0, t.find('?'));
    // An absolute form without a path names the root.
    const bool absolute = t.data() != std::string_view(target).data();
    return path.empty() && absolute ? std::string_view("/") : path;
}

std::optional<std::string_view> Request::query() const {
    const auto t = origin_part(target);
    const auto q = t.find('?');
    // "/a?" yields an empty query, while "/a" yields none.
    if (q == std::string_view::npos) return std::nullopt;
    return t.substr(q + 1);
}

asio::awaitable<std::expected<std::string_view, BodyError>> Request::read_chunk() {
    if (!body_) co_return std::string_view{};
    // A declared length over the limit is refused before anything is read.
    if (body_read_ == 0 && body_->declared_length() && *body_->declared_length() > body_limit)
        co_return std::unexpected(BodyError::too_large);
    std::expected<std::string_view, BodyError> chunk;
    if (body_deadline) {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer timer(co_await asio::this_coro::executor, *body_deadline);
        // Whichever finishes first cancels the other. as_tuple turns the timer's cancellation into
        // a value instead of an exception. The deadline is a fixed point in time, so successive
        // chunks share it rather than each getting a fresh allowance.
        auto r = co_await (body_->next_chunk() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (r.index() == 1) co_return std::unexpected(BodyError::timed_out);
        chunk = std::move(std::get<0>(r));
    } else {
        chunk = co_await body_->next_chunk();
    }
    if (!chunk) co_return chunk;
    body_read_ += chunk->size();
    // The count runs across calls: with a limit of 16384, a body of exactly that size passes and
    // one more byte fails.
    if (body_read_ > body_limit) co_return std::unexpected(BodyError::too_large);
    co_return chunk;
}

asio::awaitable<std::expected<std::string, BodyError>> Request::read_body() {
    std::string body;
    while (true) {
        auto chunk = co_await read_chunk();
        if (!chunk) co_return std::unexpected(chunk.error());
        if (chunk->empty()) co_return body;
        // Copied at once, because the chunk is valid only until the next read.
        body.append(*chunk);
    }
}

void Response::set_header(std::string_view name, std::string value) {
    remove_header(name);
    headers.push_back({std::string(name), std::move(value)});
}

// Existing values of the same name are kept, and header() goes on returning the earliest.
void Response::add_header(std::string_view name, std::string value) {
    headers.push_back({std::string(name), std::move(value)});
}

void Response::remove_header(std::string_view name) {
    std::erase_if(headers, [&](const Header& h) { return h.name == name; });
}

std::optional<std::string_view> Response::header(std::string_view name) const {
    for (const auto& h : headers)
        if (h.name == name) return std::string_view(h.value);
    return std::nullopt;
}

Response text_response(unsigned status, std::string body) {
    Response r(status);
    r.add_header("content-type", "text/plain; charset=utf-8");
    r.set_body(std::move(body));
    return r;
}

}  // namespace corvane::web::http
