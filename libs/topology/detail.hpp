#pragma once
// Helpers the profile parsers share with each other and with their tests;
// not for other components.

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "libs/topology/error.hpp"
#include "libs/topology/lldp.hpp"
#include "libs/topology/managed.hpp"
#include "libs/topology/text.hpp"
#include "libs/topology/values.hpp"

namespace corvane::topology {

// How one table's cells become rows.
struct GatherRules {
    std::span<const std::string_view> columns;
    std::size_t row_limit = 1;
    // A new row past the limit is left out and marks the table incomplete;
    // the first one adds the issue "{limit_issue} of {row_limit} was
    // reached". Empty: the limit is never reported, only marked.
    std::string_view limit_issue;
    // Whether a cell whose index does not read marks the table incomplete
    // (its issue is added either way).
    bool invalid_index_incomplete = false;
};

// The rows of the cells of `rules.columns` in `values`, keyed by
// `key_of(index, oid, value)` (a std::expected<Key, std::string> whose error
// is the issue for that cell); `fill(key, row, column position, value)`
// writes one cell into its row.
template <class Key, class Row, class Values, class KeyOf, class Fill>
std::map<Key, Row> gather_rows(const Values& values, const GatherRules& rules, std::vector<std::string>& issues,
                               bool& complete, KeyOf&& key_of, Fill&& fill) {
    std::map<Key, Row> rows;
    bool limit_reported = false;
    for (const auto& [oid, value] : values) {
        auto cell = text::match_column(oid, rules.columns);
        if (!cell) continue;
        auto key = key_of(cell->index, std::string_view(oid), value);
        if (!key) {
            issues.push_back(std::move(key.error()));
            if (rules.invalid_index_incomplete) complete = false;
            continue;
        }
        auto it = rows.find(*key);
        if (it == rows.end()) {
            if (rows.size() >= rules.row_limit) {
                complete = false;
                if (!rules.limit_issue.empty() && !limit_reported) {
                    issues.push_back(fmt::format("{} of {} was reached", rules.limit_issue, rules.row_limit));
                    limit_reported = true;
                }
                continue;
            }
            it = rows.emplace(std::move(*key), Row{}).first;
        }
        fill(it->first, it->second, cell->column, value);
    }
    return rows;
}

// A `key_of` for tables keyed by their index text: `valid(index)` accepts
// the index, else the cell's issue is "{refusal}: {oid}".
template <class Valid>
auto index_text_key(Valid valid, std::string_view refusal) {
    return [valid, refusal](std::string_view index, std::string_view oid,
                            const auto&) -> std::expected<std::string, std::string> {
        if (!valid(index)) return std::unexpected(fmt::format("{}: {}", refusal, oid));
        return std::string(index);
    };
}

namespace lldp {

// Decodes a chassis (`chassis` true) or port identifier of an LLDP-MIB
// subtype number.
std::expected<LldpIdentifier, TopologyError> parse_identifier(std::uint32_t subtype, const WalkValue& value,
                                                              bool chassis);

// The trimmed text as an unsigned 32-bit decimal number.
std::optional<std::uint32_t> parse_u32_value(std::string_view text);

// Capability octets (at most 64) as hexadecimal, or the trimmed text without
// octets; none when empty or an SNMP exception word.
std::expected<std::optional<std::string>, TopologyError> bounded_lldp_octets(const WalkValue& value,
                                                                             std::string_view label);

// Whether a managed interface row matches a local port identifier.
bool resolve_local_interface(const ManagedInterfaceSnapshot& row, const LldpIdentifier& port);

// The row limits that a neighbour limit gives: N for local-port and remote
// rows, M for management-address rows.
std::size_t row_limit(std::size_t neighbor_limit);
std::size_t management_address_limit(std::size_t neighbor_limit);

}  // namespace lldp

namespace bridge {

// A row of the BRIDGE-MIB or Q-BRIDGE-MIB forwarding table: address, port and
// status columns, in that order.
struct ForwardingRow {
    std::optional<WalkValue> address;
    std::optional<std::uint32_t> port;
    std::optional<std::uint32_t> status;
};

void fill_forwarding_cell(ForwardingRow& row, std::size_t column, const WalkValue& value);

// Six decimal octets joined by '.' give the MAC text; anything else none.
std::optional<std::string> canonical_index_mac(std::string_view index);

// False for a group address (first octet odd), the all-zero address and a
// text whose first octet does not read.
bool is_unicast_endpoint(std::string_view mac);

// Whether an address column agrees with the MAC of its row's index.
bool address_matches(const WalkValue& value, std::string_view mac);

// Effective forwarding row limit: 0 gives 1, above 16,384 gives 16,384.
std::size_t effective_limit(std::size_t limit);

}  // namespace bridge

namespace ip {

// (interface index, address text)
std::optional<std::pair<std::uint32_t, std::string>> parse_neighbor_index(std::string_view index);

// (destination text, prefix length, next-hop text)
std::optional<std::tuple<std::string, std::uint8_t, std::optional<std::string>>> parse_route_index(
    std::string_view index);

// Reads type, length and octets at `position` and moves past them.
std::optional<std::string> parse_inet_address(const std::vector<std::uint32_t>& numbers, std::size_t& position);

}  // namespace ip
}  // namespace corvane::topology
