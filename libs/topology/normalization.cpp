/*
 * Brings MAC addresses and free text into one canonical form, or returns an error the caller can
 * report.
 */
#include "libs/topology/normalization.hpp"

#include "libs/text/hex.hpp"
#include "libs/topology/text.hpp"

namespace corvane::topology::normalization {

std::expected<std::string, TopologyError> normalize_mac(std::string_view value) {
    std::string digits;
    digits.reserve(12);
    for (char c : value) {
        // Separators are dropped wherever they stand, so their grouping is not checked. A dot is
        // kept and counts as a character, so 001a.2b3c.4d5e reaches thirteen and is refused.
        if (c == ':' || c == '-') continue;
        digits.push_back(c);
        // Stopping at the thirteenth character bounds the work on long input and still fails the
        // length test below.
        if (digits.size() > 12) break;
    }
    if (digits.size() != 12) return std::unexpected(TopologyError::invalid_mac());
    std::string out;
    out.reserve(17);
    for (std::size_t i = 0; i < 12; ++i) {
        const auto d = corvane::text::hex_value(digits[i]);
        if (!d) return std::unexpected(TopologyError::invalid_mac());
        if (i != 0 && i % 2 == 0) out.push_back(':');
        out.push_back(corvane::text::lower_hex_digit(*d));
    }
    return out;
}

std::expected<std::optional<std::string>, TopologyError> normalize_text(std::optional<std::string_view> value,
                                                                        std::string_view label, std::size_t maximum) {
    if (!value) return std::optional<std::string>{};
    std::string_view trimmed = text::trim(*value);
    if (trimmed.empty()) return std::optional<std::string>{};
    // The limit applies to bytes after trimming, so outer blanks never cause a refusal.
    if (trimmed.size() > maximum || !text::is_printable_utf8(trimmed))
        return std::unexpected(TopologyError::text_limit(label, maximum));
    return std::optional<std::string>{std::string(trimmed)};
}

}  // namespace corvane::topology::normalization
