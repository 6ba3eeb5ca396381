/*
 * Converts IP addresses between text and bytes in network order. canonical_ip_text joins the two
 * directions: it parses a text as IPv4, then as IPv6, and writes the resulting bytes back in one
 * fixed form, so different spellings of an address compare equal as strings. parse_ipv6 splits at
 * "::", has parse_groups read each side, and fills the gap with zeros. Input that does not parse
 * gives none.
 */
#include "libs/topology/address.hpp"
#include "libs/topology/text.hpp"

#include <fmt/format.h>

#include <vector>

#include "libs/text/hex.hpp"

namespace corvane::topology::address {

std::string ipv4_text(const Ipv4& a) { return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]); }

std::string ipv6_text(const Ipv6& a) {
    std::array<std::uint16_t, 8> g{};
    for (std::size_t i = 0; i < 8; ++i) g[i] = static_cast<std::uint16_t>((a[2 * i] << 8) | a[2 * i + 1]);
    // IPv4-mapped addresses leave here, before the search for a zero run, so their first five
    // groups are always written as "::".
    if (g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xFFFF)
        return fmt::format("::ffff:{}.{}.{}.{}", a[12], a[13], a[14], a[15]);
    // 8 is no group's position, so a best_start of 8 means that no "::" is written.
    std::size_t best_start = 8, best_len = 0;
    for (std::size_t i = 0; i < 8;) {
        if (g[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && g[j] == 0) ++j;
        // The strict comparison keeps the first of equal runs.
        if (j - i > best_len) {
            best_start = i;
            best_len = j - i;
        }
        i = j;
    }
    if (best_len < 2) best_start = 8;
    std::string out;
    for (std::size_t i = 0; i < 8; ++i) {
        if (i == best_start) {
            out += "::";
            // The loop's own ++i takes the last step over the run. For 2001:db8:0:0:0:0:0:1 the
            // run starts at 2 with length 5, so i goes to 6 and then to 7, giving "2001:db8::1".
            i += best_len - 1;
            continue;
        }
        // No separator is added right after "::", which already ends in a colon.
        if (!out.empty() && out.back() != ':') out.push_back(':');
        out += fmt::format("{:x}", g[i]);
    }
    return out;
}

std::optional<Ipv4> parse_ipv4(std::string_view s) {
    Ipv4 out{};
    std::size_t part = 0;
    std::size_t i = 0;
    while (true) {
        std::size_t start = i;
        unsigned value = 0;
        // At most three digits are taken, so value stays below 1000. A fourth digit is then
        // refused as not being a dot, or as trailing text after the last part.
        while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) {
            value = value * 10 + static_cast<unsigned>(s[i] - '0');
            ++i;
        }
        std::size_t digits = i - start;
        // A lone "0" passes, but "01" does not.
        if (digits == 0 || value > 255 || (digits > 1 && s[start] == '0')) return std::nullopt;
        out[part++] = static_cast<std::uint8_t>(value);
        if (part == 4) break;
        if (i >= s.size() || s[i] != '.') return std::nullopt;
        ++i;
    }
    if (i != s.size()) return std::nullopt;
    return out;
}

namespace {

// Groups of one side of "::" (or the whole address); a dotted IPv4 part is
// allowed only at the very end when `tail_allowed`.
std::optional<std::vector<std::uint16_t>> parse_groups(std::string_view s, bool tail_allowed) {
    std::vector<std::uint16_t> groups;
    if (s.empty()) return groups;
    std::size_t start = 0;
    while (true) {
        std::size_t colon = s.find(':', start);
        std::string_view piece = s.substr(start, colon == std::string_view::npos ? s.npos : colon - start);
        bool last = colon == std::string_view::npos;
        if (last && tail_allowed && piece.find('.') != std::string_view::npos) {
            auto v4 = parse_ipv4(piece);
            if (!v4) return std::nullopt;
            groups.push_back(static_cast<std::uint16_t>(((*v4)[0] << 8) | (*v4)[1]));
            groups.push_back(static_cast<std::uint16_t>(((*v4)[2] << 8) | (*v4)[3]));
            return groups;
        }
        // An empty piece comes from a leading, trailing or doubled colon. Four digits at most keep
        // the value within 16 bits.
        if (piece.empty() || piece.size() > 4) return std::nullopt;
        unsigned value = 0;
        for (char c : piece) {
            auto d = corvane::text::hex_value(c);
            if (!d) return std::nullopt;
            value = value * 16 + *d;
        }
        groups.push_back(static_cast<std::uint16_t>(value));
        if (groups.size() > 8) return std::nullopt;
        if (last) return groups;
        start = colon + 1;
    }
}

}  // namespace

std::optional<Ipv6> parse_ipv6(std::string_view s) {
    std::vector<std::uint16_t> groups;
    std::size_t gap = s.find("::");
    if (gap == std::string_view::npos) {
        auto all = parse_groups(s, true);
        if (!all || all->size() != 8) return std::nullopt;
        groups = std::move(*all);
    } else {
        std::string_view head_text = s.substr(0, gap);
        std::string_view tail_text = s.substr(gap + 2);
        if (tail_text.find("::") != std::string_view::npos) return std::nullopt;
        // A dotted part before "::" would not be at the end of the address, so the head may not
        // have one.
        auto head = parse_groups(head_text, false);
        auto tail = parse_groups(tail_text, true);
        // "::" stands for at least one zero group.
        if (!head || !tail || head->size() + tail->size() > 7) return std::nullopt;
        groups = std::move(*head);
        // The head is padded up to where the tail begins. For "fe80::1", one head group grows to
        // seven and the tail adds the eighth. The limit of 7 above ensures that this never
        // shortens the head.
        groups.resize(8 - tail->size(), 0);
        groups.insert(groups.end(), tail->begin(), tail->end());
    }
    Ipv6 out{};
    for (std::size_t i = 0; i < 8; ++i) {
        out[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
        out[2 * i + 1] = static_cast<std::uint8_t>(groups[i] & 0xFF);
    }
    return out;
}

std::optional<std::string> canonical_ip_text(std::string_view s) {
    if (auto v4 = parse_ipv4(s)) return ipv4_text(*v4);
    if (auto v6 = parse_ipv6(s)) return ipv6_text(*v6);
    return std::nullopt;
}

}  // namespace corvane::topology::address
