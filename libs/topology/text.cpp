#include "libs/topology/text.hpp"

#include <algorithm>

#include <limits>

namespace corvane::topology::text {
namespace {

// Decodes one strict UTF-8 sequence at s[i]; gives its length, or 0 when the
// bytes there are not valid UTF-8.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    std::size_t len = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        cp = b0 & 0x1F;
        min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        cp = b0 & 0x0F;
        min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        cp = b0 & 0x07;
        min = 0x10000;
    } else {
        return 0;
    }
    if (s.size() - i < len) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

template <class Limit>
std::optional<Limit> parse_unsigned(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        if (v > std::numeric_limits<Limit>::max()) return std::nullopt;
    }
    return static_cast<Limit>(v);
}

}  // namespace

std::string_view trim(std::string_view s) {
    std::size_t first = s.size();
    std::size_t last_end = 0;
    std::size_t i = 0;
    while (i < s.size()) {
        char32_t cp = 0;
        std::size_t len = decode(s, i, cp);
        bool space = len != 0 && is_white_space(cp);
        if (len == 0) len = 1;
        if (!space) {
            if (first == s.size()) first = i;
            last_end = i + len;
        }
        i += len;
    }
    if (first == s.size()) return s.substr(s.size());
    return s.substr(first, last_end - first);
}

bool is_printable_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        char32_t cp = 0;
        std::size_t len = decode(s, i, cp);
        if (len == 0 || is_control(cp)) return false;
        i += len;
    }
    return true;
}

bool is_printable_utf8(std::span<const std::uint8_t> bytes) {
    return is_printable_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::optional<std::uint32_t> parse_u32(std::string_view s) { return parse_unsigned<std::uint32_t>(s); }

std::optional<std::uint8_t> parse_u8(std::string_view s) { return parse_unsigned<std::uint8_t>(s); }

std::optional<std::int32_t> parse_i32(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    std::int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
        if (v > static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max()) + 1) return std::nullopt;
    }
    if (negative) v = -v;
    if (v > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    return static_cast<std::int32_t>(v);
}

std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = s.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, dot - start));
        start = dot + 1;
    }
}

std::string hex_octets(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 3);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) out.push_back(':');
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0x0F]);
    }
    return out;
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::optional<std::string_view> index_after(std::string_view key, std::string_view prefix) {
    if (key.size() <= prefix.size() || !key.starts_with(prefix) || key[prefix.size()] != '.') return std::nullopt;
    return key.substr(prefix.size() + 1);
}

std::optional<ColumnCell> match_column(std::string_view key, std::span<const std::string_view> prefixes) {
    for (std::size_t i = 0; i < prefixes.size(); ++i)
        if (auto index = index_after(key, prefixes[i])) return ColumnCell{i, *index};
    return std::nullopt;
}

std::optional<std::vector<std::uint32_t>> dotted_u32s(std::string_view index) {
    std::vector<std::uint32_t> out;
    for (auto part : split_dots(index)) {
        auto n = parse_u32(part);
        if (!n) return std::nullopt;
        out.push_back(*n);
    }
    return out;
}

bool has_issue_with_prefix(const std::vector<std::string>& issues, std::string_view prefix) {
    return std::any_of(issues.begin(), issues.end(), [&](const std::string& s) { return s.starts_with(prefix); });
}

std::optional<unsigned> hex_digit(char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
    return std::nullopt;
}

}  // namespace corvane::topology::text
