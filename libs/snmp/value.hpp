#pragma once

// Decoded SNMP v2c values and their text form. The text made here is what the
// store keeps and what every profile parser matches against.

#include <array>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace corvane::snmp {

using Bytes = std::vector<std::uint8_t>;

struct Boolean {
    bool value = false;
    bool operator==(const Boolean&) const = default;
};
struct Null {
    bool operator==(const Null&) const = default;
};
struct Integer {
    std::int64_t value = 0;
    bool operator==(const Integer&) const = default;
};
struct OctetString {
    Bytes bytes;
    bool operator==(const OctetString&) const = default;
};
struct ObjectIdentifier {
    std::vector<std::uint64_t> arcs;
    bool operator==(const ObjectIdentifier&) const = default;
};
struct IpAddress {
    std::array<std::uint8_t, 4> octets{};
    bool operator==(const IpAddress&) const = default;
};
struct Counter32 {
    std::uint32_t value = 0;
    bool operator==(const Counter32&) const = default;
};
// Gauge32 shares this tag on the wire.
struct Unsigned32 {
    std::uint32_t value = 0;
    bool operator==(const Unsigned32&) const = default;
};
struct TimeTicks {
    std::uint32_t value = 0;
    bool operator==(const TimeTicks&) const = default;
};
struct Opaque {
    Bytes bytes;
    bool operator==(const Opaque&) const = default;
};
struct Counter64 {
    std::uint64_t value = 0;
    bool operator==(const Counter64&) const = default;
};
struct EndOfMibView {
    bool operator==(const EndOfMibView&) const = default;
};
struct NoSuchObject {
    bool operator==(const NoSuchObject&) const = default;
};
struct NoSuchInstance {
    bool operator==(const NoSuchInstance&) const = default;
};
// SEQUENCE (0x30), SET (0x31), a nested PDU (0xa0..0xa8) or any other
// constructed value: kept undecoded, as its identifier octet and contents.
struct Constructed {
    std::uint8_t tag = 0;
    Bytes contents;
    bool operator==(const Constructed&) const = default;
};

using Value = std::variant<Boolean, Null, Integer, OctetString, ObjectIdentifier, IpAddress, Counter32, Unsigned32,
                           TimeTicks, Opaque, Counter64, EndOfMibView, NoSuchObject, NoSuchInstance, Constructed>;

// The display text of a value; never fails.
std::string format_value(const Value& value);

// Each byte as two lower-case hexadecimal digits.
std::vector<std::string> format_bytes(const Bytes& bytes);

}  // namespace corvane::snmp
