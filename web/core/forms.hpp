#pragma once
// URL-encoded forms and query strings. A body is read as a form and a query
// as a query, never the two merged. Records are described once by a field
// table, like the JSON records:
//
//   struct CsrfForm { std::string csrf_token; };
//   template <> struct corvane::web::forms::FormRecord<CsrfForm> {
//       static constexpr auto fields = Fields{forms::form_field("csrf_token", &CsrfForm::csrf_token)};
//   };
//   auto form = forms::read_form<CsrfForm>(content_type, body);   // or read_query<Q>(query)
//   if (!form) return plain_text(form.error().status, form.error().body);
//
// Field types: std::string (required), std::optional<std::string> and other
// optionals (absent is none), bool ("true" / "false"), integers, enumerations
// with a corvane::json::Enum table; `.with_default()` makes an absent key give
// the member's initial value. Keys a record does not name are ignored; a key
// it names may appear once. Refusals carry the server's usual status and text:
//   415 "Form requests must have `Content-Type: application/x-www-form-urlencoded`"
//   422 "Failed to deserialize form body: missing field `x`" / "duplicate field `x`"
//   422 "Failed to deserialize form body: port: invalid digit found in string"
//   400 "Failed to deserialize query string: ..." (same decoder messages)
//   413 "Failed to buffer the request body: length limit exceeded" (`body_too_large`)

#include <array>
#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "libs/json/record.hpp"
#include "libs/sys/expected.hpp"

namespace corvane::web::forms {

// Form tables are written like the JSON records' field tables.
using json::Fields;

// A refusal before the handler runs: status and plain-text body.
struct Rejection {
    int status = 400;
    std::string body;
    friend bool operator==(const Rejection&, const Rejection&) = default;
};

inline constexpr std::string_view form_content_type = "application/x-www-form-urlencoded";

[[nodiscard]] Rejection unsupported_form_type();  // 415
[[nodiscard]] Rejection body_too_large();         // 413 "... length limit exceeded"
// 400 "Failed to buffer the request body: {cause}"
[[nodiscard]] Rejection body_unreadable(std::string_view cause);
// 503 "... the console is busy": no room to hold the body (safe to repeat).
[[nodiscard]] Rejection body_busy();

// Percent-decoding of the URL-encoded form rules: "+" is a space, "%XX" a
// byte, a "%" without two hex digits stays as it is; bytes that are not UTF-8
// become U+FFFD.
[[nodiscard]] std::string decode_component(std::string_view text);
// The pairs of a form body or query string, in order ("a=1&&b" gives a=1 and
// b=""; empty pieces are skipped).
[[nodiscard]] std::vector<std::pair<std::string, std::string>> parse_pairs(std::string_view text);
// The value of "key=value" pairs for percent-encoding: every byte but ASCII
// letters, digits and "-._~" becomes %XX (upper-case), a space included.
[[nodiscard]] std::string percent_encode(std::string_view bytes);
// application/x-www-form-urlencoded serialisation (space as "+"), for tests
// and clients.
[[nodiscard]] std::string encode_pairs(const std::vector<std::pair<std::string, std::string>>& pairs);

// Whether a Content-Type names the URL-encoded form type (parameters such as
// charset allowed; the type compared without regard to case).
[[nodiscard]] bool is_form_content_type(std::string_view content_type);

// ---------------------------------------------------------------- field tables

template <class T>
struct FormRecord;  // specialise: fields

template <class T, class M>
struct FormField {
    using record_type = T;
    using member_type = M;
    std::string_view name;
    M T::*member;
    bool defaulted = false;
    constexpr FormField with_default() const {
        FormField f = *this;
        f.defaulted = true;
        return f;
    }
};

template <class T, class M>
constexpr FormField<T, M> form_field(std::string_view name, M T::*member) {
    return FormField<T, M>{name, member, false};
}

// How one value decodes; the error is the decoder's message alone.
template <class M>
struct ValueDecoder;

template <>
struct ValueDecoder<std::string> {
    static std::expected<std::string, std::string> decode(std::string value) { return value; }
};

template <>
struct ValueDecoder<bool> {
    static std::expected<bool, std::string> decode(const std::string& value) {
        if (value == "true") return true;
        if (value == "false") return false;
        return std::unexpected(std::string("provided string was not `true` or `false`"));
    }
};

// Rust-style integer parse messages, which the pages show unchanged.
[[nodiscard]] std::string integer_error_text(std::string_view value, bool is_signed, bool too_small);

template <std::integral I>
requires(!std::same_as<I, bool>) struct ValueDecoder<I> {
    static std::expected<I, std::string> decode(const std::string& value) {
        std::string_view text = value;
        if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
        // A leading "+" is accepted, a lone sign is not a number.
        const bool plus = text.front() == '+';
        if (plus) text.remove_prefix(1);
        const bool negative = !plus && !text.empty() && text.front() == '-';
        if (std::is_unsigned_v<I> && negative) return std::unexpected(std::string("invalid digit found in string"));
        std::string_view digits = negative ? text.substr(1) : text;
        if (digits.empty()) return std::unexpected(std::string("invalid digit found in string"));
        for (char c : digits)
            if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
        I out{};
        auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
        if (ec == std::errc::result_out_of_range)
            return std::unexpected(std::string(negative ? "number too small to fit in target type"
                                                        : "number too large to fit in target type"));
        if (ec != std::errc{} || ptr != text.data() + text.size())
            return std::unexpected(std::string("invalid digit found in string"));
        return out;
    }
};

template <json::Enumerated E>
struct ValueDecoder<E> {
    static std::expected<E, std::string> decode(const std::string& value) {
        if (auto e = json::enum_from_text<E>(value)) return *e;
        return std::unexpected(fmt::format("unknown variant `{}`, expected {}", value, json::enum_expectation<E>()));
    }
};

template <class M>
struct ValueDecoder<std::optional<M>> {
    static std::expected<std::optional<M>, std::string> decode(std::string value) {
        CORVANE_TRY(auto v, ValueDecoder<M>::decode(std::move(value)));
        return std::optional<M>{std::move(v)};
    }
};

namespace detail {

template <class M>
struct is_optional : std::false_type {};
template <class M>
struct is_optional<std::optional<M>> : std::true_type {};

enum class Source { form, query };

[[nodiscard]] Rejection deserialize_error(Source source, std::string_view message);
[[nodiscard]] std::string missing_field(std::string_view name);
[[nodiscard]] std::string duplicate_field(std::string_view name);

template <class T>
std::expected<T, Rejection> read_pairs(Source source, std::vector<std::pair<std::string, std::string>> pairs) {
    constexpr auto& fields = FormRecord<T>::fields;
    constexpr std::size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
    T out{};
    std::array<bool, count> seen{};
    // Keys are taken in body order: a repeat is refused where it appears, a
    // bad value where it is decoded; missing fields at the end, in table order.
    for (auto& [key, value] : pairs) {
        std::optional<Rejection> failure;
        bool matched = false;
        std::size_t index = 0;
        fields.apply([&](const auto&... f) {
            auto visit = [&](const auto& field) {
                if (matched || field.name != key) {
                    ++index;
                    return;
                }
                matched = true;
                if (seen[index]) {
                    failure = deserialize_error(source, duplicate_field(field.name));
                    return;
                }
                seen[index] = true;
                using M = typename std::remove_cvref_t<decltype(field)>::member_type;
                auto decoded = ValueDecoder<M>::decode(std::move(value));
                if (!decoded) {
                    failure = deserialize_error(source, fmt::format("{}: {}", field.name, decoded.error()));
                    return;
                }
                out.*(field.member) = std::move(*decoded);
            };
            (visit(f), ...);
        });
        if (failure) return std::unexpected(std::move(*failure));
    }
    std::optional<Rejection> missing;
    std::size_t index = 0;
    fields.apply([&](const auto&... f) {
        auto check = [&](const auto& field) {
            using M = typename std::remove_cvref_t<decltype(field)>::member_type;
            if (!missing && !seen[index] && !field.defaulted && !is_optional<M>::value)
                missing = deserialize_error(source, missing_field(field.name));
            ++index;
        };
        (check(f), ...);
    });
    if (missing) return std::unexpected(std::move(*missing));
    return out;
}

}  // namespace detail

// A URL-encoded body into T. `content_type` is the request's Content-Type
// header ("" when absent).
template <class T>
std::expected<T, Rejection> read_form(std::string_view content_type, std::string_view body) {
    if (!is_form_content_type(content_type)) return std::unexpected(unsupported_form_type());
    return detail::read_pairs<T>(detail::Source::form, parse_pairs(body));
}

// A query string (without the "?") into T.
template <class T>
std::expected<T, Rejection> read_query(std::string_view query) {
    return detail::read_pairs<T>(detail::Source::query, parse_pairs(query));
}

// ---------------------------------------------------------------- the two token forms

// The sign-in form.
struct LoginForm {
    std::string username;
    std::string password;
    std::string csrf_token;
};

// Forms that carry only their request token (sign-out, the scan request).
struct CsrfForm {
    std::string csrf_token;
};

template <>
struct FormRecord<LoginForm> {
    static constexpr auto fields = Fields{
        form_field("username", &LoginForm::username),
        form_field("password", &LoginForm::password),
        form_field("csrf_token", &LoginForm::csrf_token),
    };
};

template <>
struct FormRecord<CsrfForm> {
    static constexpr auto fields = Fields{form_field("csrf_token", &CsrfForm::csrf_token)};
};

}  // namespace corvane::web::forms

// The password never appears in a diagnostic form.
template <>
struct fmt::formatter<corvane::web::forms::LoginForm> : fmt::formatter<std::string_view> {
    auto format(const corvane::web::forms::LoginForm& form, fmt::format_context& ctx) const {
        return fmt::format_to(ctx.out(), "LoginForm {{ username: {:?}, password: <redacted>, csrf_token: {:?} }}",
                              form.username, form.csrf_token);
    }
};
