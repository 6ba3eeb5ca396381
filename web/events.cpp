/*
 * Turns a stored event record into the text and fields of one row in the console. The view copies
 * or formats the plain fields, picks a device label from several sources, and builds a one-line
 * summary chosen by the event's kind. The summary reads the record's free-form JSON details
 * through small typed lookups that treat a missing member and one of the wrong type alike, so
 * incomplete details yield placeholder words instead of an error. Nothing is kept between calls.
 */
#include "web/events.hpp"

#include <limits>

#include <fmt/format.h>

namespace corvane::web::events {
namespace {

// Details that are not an object, such as null or an array, act as if they lacked the key. A
// member whose value is JSON null is still found, so callers that care must test for it.
const json::Value* member(const json::Value& object, std::string_view key) {
    return object.is_object() ? object.find(key) : nullptr;
}

// An empty string counts as present, so a caller's fallback word does not replace it.
std::optional<std::string> text_member(const json::Value& object, std::string_view key) {
    const json::Value* v = member(object, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->as_string();
}

// A JSON integer within the signed 64-bit range; fractions and larger
// integers count as absent.
std::optional<std::int64_t> signed_member(const json::Value& object, std::string_view key) {
    const json::Value* v = member(object, key);
    if (!v) return std::nullopt;
    if (v->kind() == json::Kind::negative) return v->as_negative();
    // Checked before the cast: 9223372036854775807 passes, while one more would turn negative and
    // is treated as absent.
    if (v->kind() == json::Kind::unsigned_integer &&
        v->as_unsigned() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(v->as_unsigned());
    return std::nullopt;
}

// Negative numbers and fractions have another kind and count as absent, so an index of -1 is later
// shown as a question mark.
std::optional<std::uint64_t> unsigned_member(const json::Value& object, std::string_view key) {
    const json::Value* v = member(object, key);
    if (!v || v->kind() != json::Kind::unsigned_integer) return std::nullopt;
    return v->as_unsigned();
}

// Only a missing number becomes a question mark; zero is printed as 0.
template <class T>
std::string number_or_question(const std::optional<T>& n) {
    return n ? fmt::format("{}", *n) : std::string("?");
}

// The first source present wins: the name in the record, the caller's label for the id, the
// record's MAC address, then the one in the details. An id missing from the map falls through, so
// such a device can still be shown by its MAC address.
std::string device_label(const records::EventRecord& record, const DeviceLabels& labels) {
    if (record.device_name) return *record.device_name;
    if (record.device_id)
        if (auto it = labels.find(*record.device_id); it != labels.end()) return it->second;
    if (record.device_mac_address) return *record.device_mac_address;
    if (auto mac = text_member(record.details, "mac_address")) return *mac;
    return "Unknown device";
}

// Kinds are matched exactly. For example, vendor_changed with details {"current":{"name":"Acme"}}
// gives "Vendor changed to Acme".
std::string details_text(const records::EventRecord& record) {
    const json::Value& d = record.details;
    const std::string address = text_member(d, "address").value_or("unknown address");
    const std::string_view kind = record.kind;
    if (kind == "device_discovered") return fmt::format("Discovered at {}", address);
    if (kind == "device_unavailable") return fmt::format("Unavailable at {}", address);
    if (kind == "device_recovered") return fmt::format("Recovered at {}", address);
    if (kind == "address_changed")
        return fmt::format("Address changed from {} to {}",
                           text_member(d, "previous_address").value_or("no previous address"), address);
    if (kind == "vendor_changed") {
        const json::Value* current = member(d, "current");
        // A missing or null current and a current without a text name all end in the same
        // fallback.
        std::optional<std::string> name = current ? text_member(*current, "name") : std::nullopt;
        return fmt::format("Vendor changed to {}", name.value_or("Unknown vendor"));
    }
    if (kind == "scan_failed")
        return fmt::format("Repeated scan failure on {}", text_member(d, "interface").value_or("unknown interface"));
    if (kind == "device_attachment_moved")
        return fmt::format("Moved from {} to {}", attachment_summary(d, "expected"), attachment_summary(d, "observed"));
    if (kind == "device_attachment_restored") return fmt::format("Returned to {}", attachment_summary(d, "expected"));
    if (kind == "lldp_adjacency_lost")
        return fmt::format("Expected LLDP peer lost on {}", lldp_adjacency_summary(d, "expected"));
    if (kind == "lldp_adjacency_changed")
        return fmt::format("LLDP peer changed from {} to {}", lldp_adjacency_summary(d, "expected"),
                           lldp_adjacency_summary(d, "observed"));
    if (kind == "lldp_adjacency_restored")
        return fmt::format("Expected LLDP peer restored on {}", lldp_adjacency_summary(d, "expected"));
    // Reached by every kind not matched above, so a new kind shows this general sentence until it
    // gets its own branch.
    return "Monitoring state changed";
}

}  // namespace

std::string attachment_summary(const json::Value& details, std::string_view key) {
    const json::Value* k = member(details, key);
    if (!k) return "an unknown attachment";
    // A null member is present: its parts show as question marks.
    std::string text =
        fmt::format("switch {} ifIndex {}", number_or_question(signed_member(*k, "advertising_device_id")),
                    number_or_question(unsigned_member(*k, "interface_index")));
    // Unlike the two numbers before it, a VLAN that is missing or not an unsigned integer is left
    // out, not shown as a question mark.
    if (auto vlan = unsigned_member(*k, "vlan_id")) text += fmt::format(", VLAN {}", *vlan);
    return text;
}

std::string lldp_adjacency_summary(const json::Value& details, std::string_view key) {
    const json::Value* k = member(details, key);
    // Null counts as absent here, whereas attachment_summary prints question marks for it.
    if (!k || k->is_null()) return "an unknown adjacency";
    const auto peer = signed_member(*k, "remote_device_id");
    // The escapes are the UTF-8 bytes of the arrow. The space after the last one also ends the hex
    // escape, which would otherwise take in any hex digits that followed.
    return fmt::format("device {} ifIndex {} \xe2\x86\x92 {}",
                       number_or_question(signed_member(*k, "advertising_device_id")),
                       number_or_question(unsigned_member(*k, "local_interface_index")),
                       peer ? fmt::format("peer device {}", *peer) : std::string("peer ?"));
}

EventView view(records::EventRecord record, const DeviceLabels& labels, std::uint64_t now_ms) {
    EventView v;
    v.id = record.id;
    v.occurred = formatting::time_view_at(record.occurred_at_ms, now_ms);
    v.kind_label = formatting::display_word(record.kind);
    v.device_id = record.device_id;
    v.device_label = device_label(record, labels);
    v.summary = details_text(record);
    // The time alone decides this; a name without a time leaves the event unacknowledged.
    v.acknowledged = record.acknowledged_at_ms.has_value();
    v.acknowledged_at = formatting::time_view_at(record.acknowledged_at_ms, now_ms);
    v.acknowledged_by = record.acknowledged_by.value_or("");
    // The record is the function's own copy, so its severity can be moved out. Keep this after the
    // calls that read the record.
    v.severity = std::move(record.severity);
    return v;
}

}  // namespace corvane::web::events
