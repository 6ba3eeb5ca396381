#include "libs/records/text.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "libs/records/url.hpp"

namespace corvane::records {

namespace {

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length,
// or an invalid marker with length 1 for a malformed byte.
constexpr char32_t invalid_code_point = 0xFFFFFFFF;

struct Decoded {
    char32_t cp;
    std::size_t len;
};

Decoded decode_at(std::string_view s, std::size_t i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) return {b, 1};
    std::size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((b & 0xE0) == 0xC0) {
        len = 2;
        cp = b & 0x1F;
        min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
        len = 3;
        cp = b & 0x0F;
        min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
        len = 4;
        cp = b & 0x07;
        min = 0x10000;
    } else {
        return {invalid_code_point, 1};
    }
    if (i + len > s.size()) return {invalid_code_point, 1};
    for (std::size_t k = 1; k < len; ++k) {
        auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) return {invalid_code_point, 1};
        cp = (cp << 6) | (c & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {invalid_code_point, 1};
    return {cp, len};
}

bool is_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

bool is_tag_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == ':';
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lowercase(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto d = decode_at(text, begin);
        if (d.cp == invalid_code_point || !is_white_space(d.cp)) break;
        begin += d.len;
    }
    // From the back: find the end of the last non-white-space code point.
    std::size_t end = begin;
    std::size_t i = begin;
    while (i < text.size()) {
        auto d = decode_at(text, i);
        i += d.len;
        if (d.cp == invalid_code_point || !is_white_space(d.cp)) end = i;
    }
    return text.substr(begin, end - begin);
}

bool has_control_character(std::string_view text, bool allow_line_breaks) {
    for (std::size_t i = 0; i < text.size();) {
        auto d = decode_at(text, i);
        i += d.len;
        if (d.cp == invalid_code_point) continue;
        bool control = d.cp <= 0x1F || (d.cp >= 0x7F && d.cp <= 0x9F);
        if (!control) continue;
        if (allow_line_breaks && (d.cp == U'\t' || d.cp == U'\n' || d.cp == U'\r')) continue;
        return true;
    }
    return false;
}

std::expected<std::optional<std::string>, Error> normalize_optional_text(const std::optional<std::string>& value,
                                                                         std::string_view label, std::size_t max_bytes,
                                                                         bool allow_line_breaks) {
    if (!value) return std::optional<std::string>{};
    std::string_view trimmed = trim_white_space(*value);
    if (trimmed.empty()) return std::optional<std::string>{};
    if (trimmed.size() > max_bytes)
        return std::unexpected(Error(fmt::format("{} must be at most {} UTF-8 bytes", label, max_bytes)));
    if (has_control_character(trimmed, allow_line_breaks))
        return std::unexpected(Error(fmt::format("{} contains unsupported control characters", label)));
    return std::optional<std::string>{std::string(trimmed)};
}

std::expected<std::optional<std::string>, Error> normalize_filter_text(const std::optional<std::string>& value,
                                                                       std::string_view label, std::size_t max_bytes,
                                                                       bool tag_characters) {
    auto text = normalize_optional_text(value, label, max_bytes, false);
    if (!text || !*text || !tag_characters) return text;
    for (char c : **text)
        if (!is_tag_character(c))
            return std::unexpected(Error(
                fmt::format("{} may contain only ASCII letters, digits, hyphens, underscores, and colons", label)));
    return std::optional<std::string>{ascii_lowercase(**text)};
}

std::expected<std::optional<std::string>, Error> normalize_management_url(const std::optional<std::string>& value) {
    auto text = normalize_optional_text(value, "management URL", 2048, false);
    if (!text || !*text) return text;
    auto url = parse_http_url(**text);
    if (!url || (url->scheme != "http" && url->scheme != "https") || url->host.empty())
        return std::unexpected(Error("management URL must be an absolute HTTP(S) URL"));
    if (!url->username.empty() || !url->password.empty())
        return std::unexpected(Error("management URL must not contain embedded credentials"));
    if (url->query || url->fragment)
        return std::unexpected(Error("management URL must not contain a query string or fragment"));
    return std::optional<std::string>{url->serialize()};
}

std::string sql_contains_pattern(std::string_view text) {
    std::string out = "%";
    out.reserve(text.size() + 2);
    for (char c : text) {
        if (c == '%' || c == '_' || c == '\\') out += '\\';
        out += ascii_lower(c);
    }
    out += '%';
    return out;
}

}  // namespace corvane::records
