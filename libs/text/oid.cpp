/*
 * Turns dotted decimal text into 64-bit arcs and back. parse_oid strips surrounding space and
 * leading dots, then reads one arc per dot-separated piece and stops at the first piece that
 * breaks a rule. The canonical text is rebuilt from the numbers by oid_text, which is how plus
 * signs and leading zeros drop out. Errors carry the stripped text, not the caller's original.
 */
#include "libs/text/oid.hpp"

#include <fmt/format.h>

#include "libs/text/quote.hpp"
#include "libs/text/whitespace.hpp"

namespace corvane::text {

std::string OidError::message() const { return fmt::format("invalid OID {}", quoted_form(text_)); }

std::expected<ParsedOid, OidError> parse_oid(std::string_view text, const OidRules& rules) {
    std::string_view rest = trim(text);
    while (!rest.empty() && rest.front() == '.') rest.remove_prefix(1);
    if (rest.empty()) return std::unexpected(OidError::empty(std::string(rest)));

    ParsedOid out;
    for (std::size_t start = 0;;) {
        const std::size_t dot = rest.find('.', start);
        std::string_view piece = rest.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (piece.starts_with('+')) piece.remove_prefix(1);
        if (piece.empty()) return std::unexpected(OidError::invalid_arc(std::string(rest)));
        std::uint64_t value = 0;
        bool too_large = false;
        for (const char c : piece) {
            if (c < '0' || c > '9') return std::unexpected(OidError::invalid_arc(std::string(rest)));
            const auto digit = static_cast<std::uint64_t>(c - '0');
            // Past the limit the arc is refused, but the digits are still checked.
            if (too_large || digit > rules.max_arc || value > (rules.max_arc - digit) / 10) {
                too_large = true;
                continue;
            }
            // The check above keeps this from passing max_arc or wrapping. With max_arc 4294967295
            // and value 429496729, a 5 is taken, as (4294967295 - 5) / 10 is 429496729, but a 6 is
            // refused, as the quotient falls to 429496728.
            value = value * 10 + digit;
        }
        if (too_large) return std::unexpected(OidError::arc_too_large(std::string(rest)));
        if (out.arcs.size() == rules.max_arcs) return std::unexpected(OidError::too_many_arcs(std::string(rest)));
        out.arcs.push_back(value);
        if (dot == std::string_view::npos) break;
        // After a trailing dot, start equals rest.size(), which substr still accepts, so the next
        // piece is empty and refused.
        start = dot + 1;
    }
    out.canonical = oid_text(out.arcs);
    return out;
}

std::string oid_text(std::span<const std::uint64_t> arcs) {
    std::string out;
    for (std::size_t i = 0; i < arcs.size(); ++i) {
        if (i != 0) out += '.';
        out += fmt::format("{}", arcs[i]);
    }
    return out;
}

}  // namespace corvane::text
