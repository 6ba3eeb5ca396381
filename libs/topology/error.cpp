/*
 * Builds the topology errors whose message is fixed or formatted from a label and a limit. The
 * functions only word the error; checking the limit is up to the caller.
 */
#include "libs/topology/error.hpp"

#include <fmt/format.h>

namespace corvane::topology {

TopologyError TopologyError::invalid_mac() { return {Kind::invalid_mac, "topology endpoint MAC address is invalid"}; }

TopologyError TopologyError::text_limit(std::string_view label, std::size_t maximum) {
    return {Kind::text_limit, fmt::format("{} must be at most {} printable UTF-8 bytes", label, maximum)};
}

TopologyError TopologyError::value_limit(std::string_view label, std::size_t maximum) {
    return {Kind::value_limit, fmt::format("{} exceeds the {}-byte limit", label, maximum)};
}

}  // namespace corvane::topology
