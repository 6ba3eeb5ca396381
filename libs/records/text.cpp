/*
 * Cleans and checks optional request text and builds search patterns. normalize_optional_text does
 * the shared trimming, size and control-character checks; the filter and URL functions run it
 * first with line breaks refused, then apply their own rules to the trimmed text. Their results
 * have three states: an error, a success holding no text for missing or blank input, and a success
 * holding text.
 */
#include "libs/records/text.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "libs/records/url.hpp"
#include "libs/text/utf8.hpp"
#include "libs/text/whitespace.hpp"

namespace corvane::records {

namespace {

// Explicit ranges keep the test independent of the locale, and the bytes of multi-byte UTF-8
// characters fail all of them.
bool is_tag_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == ':';
}

std::string ascii_lowercase(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

}  // namespace

bool has_control_character(std::string_view value, bool allow_line_breaks) {
    while (!value.empty()) {
        const auto c = text::decode_utf8(value);
        // A byte that does not decode is stepped over alone, so the loop still advances and
        // decoding resumes at the next byte. Such a byte does not count as a control character.
        value.remove_prefix(c ? c->length : 1);
        if (!c || !text::is_control(c->value)) continue;
        if (allow_line_breaks && (c->value == U'\t' || c->value == U'\n' || c->value == U'\r')) continue;
        return true;
    }
    return false;
}

std::expected<std::optional<std::string>, Error> normalize_optional_text(const std::optional<std::string>& value,
                                                                         std::string_view label, std::size_t max_bytes,
                                                                         bool allow_line_breaks) {
    if (!value) return std::optional<std::string>{};
    std::string_view trimmed = text::trim(*value);
    if (trimmed.empty()) return std::optional<std::string>{};
    // Measured after trimming, so surrounding white space does not use up the limit; a text of
    // exactly max_bytes passes.
    if (trimmed.size() > max_bytes)
        return std::unexpected(
            Error::invalid_record(fmt::format("{} must be at most {} UTF-8 bytes", label, max_bytes)));
    if (has_control_character(trimmed, allow_line_breaks))
        return std::unexpected(Error::invalid_record(fmt::format("{} contains unsupported control characters", label)));
    return std::optional<std::string>{std::string(trimmed)};
}

std::expected<std::optional<std::string>, Error> normalize_filter_text(const std::optional<std::string>& value,
                                                                       std::string_view label, std::size_t max_bytes,
                                                                       bool tag_characters) {
    auto text = normalize_optional_text(value, label, max_bytes, false);
    // Errors and absent text go back unchanged, which also makes the double dereference below
    // valid.
    if (!text || !*text || !tag_characters) return text;
    for (char c : **text)
        if (!is_tag_character(c))
            return std::unexpected(Error::invalid_record(
                fmt::format("{} may contain only ASCII letters, digits, hyphens, underscores, and colons", label)));
    return std::optional<std::string>{ascii_lowercase(**text)};
}

std::expected<std::optional<std::string>, Error> normalize_management_url(const std::optional<std::string>& value) {
    auto text = normalize_optional_text(value, "management URL", 2048, false);
    if (!text || !*text) return text;
    auto url = parse_http_url(**text);
    // The parse result is tested first because the later conditions and checks read through it.
    if (!url || (url->scheme != "http" && url->scheme != "https") || url->host.empty())
        return std::unexpected(Error::invalid_record("management URL must be an absolute HTTP(S) URL"));
    if (!url->username.empty() || !url->password.empty())
        return std::unexpected(Error::invalid_record("management URL must not contain embedded credentials"));
    if (url->query || url->fragment)
        return std::unexpected(Error::invalid_record("management URL must not contain a query string or fragment"));
    return std::optional<std::string>{url->serialize()};
}

std::string sql_contains_pattern(std::string_view text) {
    std::string out = "%";
    out.reserve(text.size() + 2);
    for (char c : text) {
        // The backslash is escaped too, or one in the text would act on the character after it.
        // For example, 50%_A becomes %50\%\_a%, where only the outer percent signs are wildcards.
        if (c == '%' || c == '_' || c == '\\') out += '\\';
        out += ascii_lower(c);
    }
    out += '%';
    return out;
}

}  // namespace corvane::records
