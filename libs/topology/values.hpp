#pragma once
// What the profile parsers read: maps from OID text (dotted decimal, no
// leading dot) to values, ordered byte by byte as the wire wants. The SNMP
// collector builds them from its varbinds, a repeated OID keeping its last
// value.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvane::topology {

using Octets = std::vector<std::uint8_t>;

// One value read from an agent, for every parser: its display text and, for
// an OCTET STRING or Opaque value, the raw bytes (absent for every other kind
// of value).
struct WalkValue {
    std::string text;
    std::optional<Octets> octets;

    bool operator==(const WalkValue&) const = default;
};

// OID text to value, for the LLDP, bridge, Q-bridge and IP parsers.
using ValueMap = std::map<std::string, WalkValue>;

// OID text to display text, for the managed-device parser (the observation's
// values map).
using TextValueMap = std::map<std::string, std::string>;

}  // namespace corvane::topology
