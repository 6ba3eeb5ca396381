/*
 * Turns evidence values into graph nodes and interfaces, each under a stable key derived from its
 * identifying fields. An interface key embeds the key of its node, so the node index must come
 * from the same graph before an interface is added to it. Advertised text is bounded first, which
 * keeps key and stored value in agreement. LinkSet separately records device pairs so that either
 * reporting direction finds the same link.
 */
#include "libs/persistence/topology/rules.hpp"

#include <algorithm>
#include <limits>

#include "libs/records/topology.hpp"
#include "libs/sys/expected.hpp"
#include "libs/text/utf8.hpp"

namespace corvane::persistence::sqlite::projection {

std::string advertised_text(std::string_view value) { return std::string(text::cut_utf8(value, max_advertised_bytes)); }

// An absent value stays absent and a short one passes through. The explicit string_view selects
// the overload that cuts; a plain string would convert to either parameter type and be ambiguous.
std::optional<std::string> advertised_text(std::optional<std::string> value) {
    if (value && value->size() > max_advertised_bytes) value = advertised_text(std::string_view(*value));
    return value;
}

bool u32_range(std::int64_t value) { return value >= 0 && value <= std::numeric_limits<std::uint32_t>::max(); }

StoreResult<Window> read_window(Columns& row) {
    Window window;
    CORVANE_TRY(window.first, row.i64("evidence first observation"));
    CORVANE_TRY(window.last, row.i64("evidence last observation"));
    CORVANE_TRY(window.active, row.boolean("evidence activity"));
    return window;
}

std::size_t Rules::device_node(std::int64_t device, std::optional<std::string> hint, const Window& window) {
    return graph.node(
        {records::device_node_key(device), "device", device, std::nullopt, std::nullopt, std::move(hint), window});
}

std::size_t Rules::inventory_node(std::int64_t device, const Window& window) {
    return device_node(device, inventory.hint(device), window);
}

// The value is cut before the key is built, so two values that differ only beyond the cut share
// one node.
std::size_t Rules::advertised_node(std::string_view subtype, std::string_view value, std::optional<std::string> hint,
                                   const Window& window) {
    std::string bounded = advertised_text(value);
    return graph.node({records::advertised_node_key(subtype, bounded), "advertised", std::nullopt, std::string(subtype),
                       bounded, advertised_text(std::move(hint)), window});
}

// The index must already have passed u32_range: the key takes its low 32 bits, so 4294967308 would
// be keyed as 12. Without inventory metadata the name and description stay null.
std::size_t Rules::managed_interface(std::size_t node, std::int64_t device, std::int64_t index, const Window& window) {
    const ManagedInterface* metadata = inventory.interface(device, index);
    return graph.interface({records::managed_interface_key(key(node), static_cast<std::uint32_t>(index)), node,
                            "managed_interface", index, std::nullopt, std::nullopt,
                            metadata ? metadata->name : std::nullopt, metadata ? metadata->description : std::nullopt,
                            window});
}

std::size_t Rules::advertised_port(std::size_t node, std::string_view subtype, std::string_view value,
                                   std::optional<std::string> description, const Window& window) {
    std::string bounded = advertised_text(value);
    return graph.interface({records::advertised_port_key(key(node), subtype, bounded), node, "advertised_port",
                            std::nullopt, std::string(subtype), bounded, std::nullopt,
                            advertised_text(std::move(description)), window});
}

std::size_t Rules::remote_node(std::optional<std::int64_t> device, std::string_view subtype, std::string_view value,
                               const Window& window) {
    if (device) return inventory_node(*device, window);
    return advertised_node(subtype, value, std::string(value), window);
}

// Sorting the pair makes direction irrelevant: add(4, 3, true) and add(3, 4, true) both leave the
// single link (3, 4, true). The neighbour sets are filled both ways.
void LinkSet::add(std::int64_t a, std::int64_t b, bool active) {
    links.emplace(std::min(a, b), std::max(a, b), active);
    neighbours[{a, active}].insert(b);
    neighbours[{b, active}].insert(a);
}

bool LinkSet::holds(std::int64_t a, std::int64_t b, bool active) const {
    return links.contains({std::min(a, b), std::max(a, b), active});
}

}  // namespace corvane::persistence::sqlite::projection
