/*
 * Turns URL-encoded text into key and value pairs and back, and builds the refusals that go with
 * reading it. The header's read_form first asks is_form_content_type, then hands the output of
 * parse_pairs to read_pairs, while read_query goes to parse_pairs directly. parse_pairs splits the
 * raw text before decode_component touches either side, and that order keeps escaped separators
 * inside values. When a record does not fit, read_pairs passes the message through
 * deserialize_error, which picks the status. The functions share no state.
 */
#include "web/core/forms.hpp"

#include "libs/text/utf8.hpp"

namespace corvane::web::forms {
namespace {

// Returns 0 to 15, or -1 for a character that is not a hex digit; decode_component tests for the
// -1 before it combines two digits.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// Strips spaces and tabs only, and returns a view into the caller's text, so the result lives no
// longer than that text.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Folds ASCII letters by hand, so the result does not depend on the process locale.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace

Rejection unsupported_form_type() {
    return {415, "Form requests must have `Content-Type: application/x-www-form-urlencoded`"};
}

Rejection body_too_large() { return {413, "Failed to buffer the request body: length limit exceeded"}; }

Rejection body_busy() { return {503, "Failed to buffer the request body: the console is busy"}; }

Rejection body_unreadable(std::string_view cause) {
    return {400, fmt::format("Failed to buffer the request body: {}", cause)};
}

std::string decode_component(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    // An escape needs two more characters: in "a%2" the "%" is at 1 and 1 + 2 is not below 3, so
    // it is copied as it stands. "%4A" gives 4 * 16 + 10 = 74, the letter J, and the index skips
    // both digits.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            bytes.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            bytes.push_back(c);
        }
    }
    // Validity is checked on the whole decoded text, since one character may span several escapes:
    // "%C3%A9" is a single two-byte letter.
    if (text::is_valid_utf8(bytes)) return bytes;
    return text::lossy_utf8(bytes);
}

std::vector<std::pair<std::string, std::string>> parse_pairs(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> out;
    while (!text.empty()) {
        const std::size_t end = text.find('&');
        const std::string_view piece = text.substr(0, end);
        // The last piece has no "&" after it; the empty view then ends the loop.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (piece.empty()) continue;
        // Only the first "=" splits, so "a=b=c" gives the key "a" and the value "b=c". An escaped
        // "%26" or "%3D" is still undecoded here and cannot split anything.
        const std::size_t eq = piece.find('=');
        if (eq == std::string_view::npos)
            out.emplace_back(decode_component(piece), std::string());
        else
            out.emplace_back(decode_component(piece.substr(0, eq)), decode_component(piece.substr(eq + 1)));
    }
    return out;
}

std::string percent_encode(std::string_view bytes) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size());
    // The unsigned type matters: with a signed char, a byte above 0x7F could make the shift below
    // give a negative index into HEX. Byte 0xE9 gives 14 and 9, written "%E9".
    for (unsigned char c : bytes) {
        if (is_unreserved(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(HEX[c >> 4]);
            out.push_back(HEX[c & 0xf]);
        }
    }
    return out;
}

std::string encode_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    const auto encode = [](std::string& out, std::string_view bytes) {
        for (unsigned char c : bytes) {
            // This set differs from is_unreserved: "*" stays bare and "~" is escaped. A literal
            // "+" becomes %2B, which keeps it apart from an encoded space.
            if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
                c == '.' || c == '_') {
                out.push_back(static_cast<char>(c));
            } else if (c == ' ') {
                out.push_back('+');
            } else {
                out.push_back('%');
                out.push_back(HEX[c >> 4]);
                out.push_back(HEX[c & 0xf]);
            }
        }
    };
    std::string out;
    for (const auto& [key, value] : pairs) {
        // The "=" is written even for an empty key and value, so after the first pair the text is
        // never empty and this test is enough to place the separators.
        if (!out.empty()) out.push_back('&');
        encode(out, key);
        out.push_back('=');
        encode(out, value);
    }
    return out;
}

bool is_form_content_type(std::string_view content_type) {
    // The cut at ";" comes before the trim, so a space ahead of the semicolon goes too. Without a
    // ";" the whole header is compared, and an empty header does not match.
    const std::string_view essence = trim(content_type.substr(0, content_type.find(';')));
    return equal_ignoring_case(essence, form_content_type);
}

std::string integer_error_text(std::string_view value, bool is_signed, bool too_small) {
    if (value.empty()) return "cannot parse integer from empty string";
    if (too_small && is_signed) return "number too small to fit in target type";
    return "number too large to fit in target type";
}

namespace detail {

// The same decoder message is a 422 for a form body and a 400 for a query string.
Rejection deserialize_error(Source source, std::string_view message) {
    if (source == Source::form) return {422, fmt::format("Failed to deserialize form body: {}", message)};
    return {400, fmt::format("Failed to deserialize query string: {}", message)};
}

std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }

std::string duplicate_field(std::string_view name) { return fmt::format("duplicate field `{}`", name); }

}  // namespace detail
}  // namespace corvane::web::forms
