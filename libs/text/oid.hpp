#pragma once
// Dotted decimal OID texts: white space around the text and leading dots are
// ignored; each arc is ASCII digits with an optional "+". The canonical form
// is the arcs in decimal without leading zeros, joined by dots.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::text {

// What a caller accepts beyond the syntax. The defaults are the wire's: any
// 64-bit arc, any number of arcs.
struct OidRules {
    std::uint64_t max_arc = std::numeric_limits<std::uint64_t>::max();
    std::size_t max_arcs = std::numeric_limits<std::size_t>::max();
};

class OidError {
public:
    enum class Kind { empty, invalid_arc, arc_too_large, too_many_arcs };

    static OidError empty(std::string text) { return {Kind::empty, std::move(text)}; }
    static OidError invalid_arc(std::string text) { return {Kind::invalid_arc, std::move(text)}; }
    static OidError arc_too_large(std::string text) { return {Kind::arc_too_large, std::move(text)}; }
    static OidError too_many_arcs(std::string text) { return {Kind::too_many_arcs, std::move(text)}; }

    Kind kind() const { return kind_; }
    // The refused text, trimmed and without its leading dots.
    const std::string& text() const { return text_; }
    // "invalid OID " and the text's quoted form.
    std::string message() const;

    friend bool operator==(const OidError&, const OidError&) = default;

private:
    OidError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
};

struct ParsedOid {
    std::vector<std::uint64_t> arcs;
    std::string canonical;
    friend bool operator==(const ParsedOid&, const ParsedOid&) = default;
};

std::expected<ParsedOid, OidError> parse_oid(std::string_view text, const OidRules& rules = {});

// The canonical form of arcs.
std::string oid_text(std::span<const std::uint64_t> arcs);

}  // namespace corvane::text
