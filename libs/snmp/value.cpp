/*
 * Turns a decoded SNMP value into the text shown for it. format_value visits the variant with
 * Formatter, which prints numbers in decimal, gives exception values fixed markers and sends both
 * octet kinds through format_octets. Whatever cannot be shown as text goes through join_hex, which
 * builds on the public format_bytes.
 */
#include "libs/snmp/value.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string_view>

#include "libs/text/oid.hpp"
#include "libs/text/utf8.hpp"
#include "libs/text/whitespace.hpp"

namespace corvane::snmp {
namespace {

std::string join_hex(const Bytes& bytes) { return fmt::format("{}", fmt::join(format_bytes(bytes), ":")); }

// Text is kept only if the whole string is valid UTF-8 without control characters. Both tests are
// needed: "core\n" is valid UTF-8, yet its line feed makes the result 63:6f:72:65:0a. An empty
// string passes and stays empty.
std::string format_octets(const Bytes& bytes) {
    const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (text::is_valid_utf8(view) && !text::contains_control(view)) {
        return std::string(view);
    }
    return join_hex(bytes);
}

std::string constructed_name(std::uint8_t tag) {
    if (tag == 0x30) {
        return "SEQUENCE";
    }
    if (tag == 0x31) {
        return "SET";
    }
    // Tags 0xa0 to 0xa8 are labelled as PDUs, so 0xa2 gives "PDU 0xa2", while 0xa9 falls through
    // to "CONSTRUCTED 0xa9".
    if (tag >= 0xa0 && tag <= 0xa8) {
        return fmt::format("PDU 0x{:02x}", tag);
    }
    return fmt::format("CONSTRUCTED 0x{:02x}", tag);
}

// std::visit needs an overload for every alternative of Value, so a new alternative will not build
// until it is given one here.
struct Formatter {
    std::string operator()(const Boolean& v) const { return v.value ? "true" : "false"; }
    std::string operator()(const Null&) const { return {}; }
    std::string operator()(const Integer& v) const { return fmt::format("{}", v.value); }
    std::string operator()(const OctetString& v) const { return format_octets(v.bytes); }
    std::string operator()(const ObjectIdentifier& v) const { return text::oid_text(v.arcs); }
    std::string operator()(const IpAddress& v) const {
        return fmt::format("{}.{}.{}.{}", v.octets[0], v.octets[1], v.octets[2], v.octets[3]);
    }
    std::string operator()(const Counter32& v) const { return fmt::format("{}", v.value); }
    std::string operator()(const Unsigned32& v) const { return fmt::format("{}", v.value); }
    std::string operator()(const TimeTicks& v) const { return fmt::format("{}", v.value); }
    std::string operator()(const Opaque& v) const { return format_octets(v.bytes); }
    std::string operator()(const Counter64& v) const { return fmt::format("{}", v.value); }
    std::string operator()(const EndOfMibView&) const { return "end-of-mib-view"; }
    std::string operator()(const NoSuchObject&) const { return "no-such-object"; }
    std::string operator()(const NoSuchInstance&) const { return "no-such-instance"; }
    // The contents are not decoded further: tag 0x30 with bytes 02 01 05 gives "SEQUENCE
    // [02:01:05]".
    std::string operator()(const Constructed& v) const {
        return fmt::format("{} [{}]", constructed_name(v.tag), join_hex(v.contents));
    }
};

}  // namespace

std::string format_value(const Value& value) { return std::visit(Formatter{}, value); }

// Gives one string per byte, padded to two lower-case digits, and an empty vector for no bytes.
// join_hex depends on that fixed width.
std::vector<std::string> format_bytes(const Bytes& bytes) {
    std::vector<std::string> out;
    out.reserve(bytes.size());
    for (const std::uint8_t b : bytes) {
        out.push_back(fmt::format("{:02x}", b));
    }
    return out;
}

}  // namespace corvane::snmp
