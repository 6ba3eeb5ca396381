#pragma once
// Monitoring event records: one event, a page of events, and the filter of an
// event list request. kind and severity are plain texts in the records: any
// text decodes; only the filter checks them against the known texts.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/json/record.hpp"
#include "libs/json/value.hpp"
#include "libs/records/error.hpp"

namespace corvane::records {

// The eleven event kinds, in the order of the store's list.
inline constexpr std::array<std::string_view, 11> event_kinds = {
    "device_discovered",   "address_changed",        "device_unavailable",      "device_recovered",
    "scan_failed",         "vendor_changed",         "device_attachment_moved", "device_attachment_restored",
    "lldp_adjacency_lost", "lldp_adjacency_changed", "lldp_adjacency_restored",
};

inline constexpr std::array<std::string_view, 3> event_severities = {"info", "warning", "critical"};

// The largest compact details text the store writes.
inline constexpr std::size_t max_event_details_bytes = 4096;

struct EventRecord {
    std::int64_t id = 0;
    std::string kind;
    std::string severity;
    std::uint64_t occurred_at_ms = 0;
    std::optional<std::int64_t> device_id;
    std::optional<std::int64_t> scan_run_id;
    json::Value details;
    std::optional<std::uint64_t> acknowledged_at_ms;
    std::optional<std::string> acknowledged_by;
    // Device labels: present only in answers that carry them, and then only
    // when the event has a device (and, for the name, the device a name).
    std::optional<std::string> device_name;
    std::optional<std::string> device_mac_address;
    friend bool operator==(const EventRecord&, const EventRecord&) = default;
};

struct EventPage {
    std::vector<EventRecord> events;
    std::optional<std::int64_t> next_before_id;
    friend bool operator==(const EventPage&, const EventPage&) = default;
};

// A null or missing member does not filter.
struct EventFilter {
    std::optional<std::int64_t> device_id;
    std::optional<std::string> kind;
    std::optional<std::string> severity;
    std::optional<bool> acknowledged;
    std::optional<std::int64_t> before_id;
    friend bool operator==(const EventFilter&, const EventFilter&) = default;

    // An equal copy, or the first refusal. Texts compare byte for byte.
    std::expected<EventFilter, Error> validated() const;
};

}  // namespace corvane::records

template <>
struct corvane::json::Record<corvane::records::EventRecord> {
    using R = corvane::records::EventRecord;
    static constexpr std::string_view name = "EventRecord";
    static constexpr auto fields = Fields{
        field("id", &R::id),
        field("kind", &R::kind),
        field("severity", &R::severity),
        field("occurred_at_ms", &R::occurred_at_ms),
        field("device_id", &R::device_id),
        field("scan_run_id", &R::scan_run_id),
        field("details", &R::details),
        field("acknowledged_at_ms", &R::acknowledged_at_ms),
        field("acknowledged_by", &R::acknowledged_by),
        field("device_name", &R::device_name).default_none().omit_when_none(),
        field("device_mac_address", &R::device_mac_address).default_none().omit_when_none(),
    };
};

template <>
struct corvane::json::Record<corvane::records::EventPage> {
    using R = corvane::records::EventPage;
    static constexpr std::string_view name = "EventPage";
    static constexpr auto fields = Fields{
        field("events", &R::events),
        field("next_before_id", &R::next_before_id),
    };
};

template <>
struct corvane::json::Record<corvane::records::EventFilter> {
    using R = corvane::records::EventFilter;
    static constexpr std::string_view name = "EventFilter";
    static constexpr auto fields = Fields{
        field("device_id", &R::device_id),       field("kind", &R::kind),           field("severity", &R::severity),
        field("acknowledged", &R::acknowledged), field("before_id", &R::before_id),
    };
};

// Compiled once, in codec_event_scan.cpp.
CORVANE_JSON_EXTERN_CODEC(corvane::records::EventRecord);
CORVANE_JSON_EXTERN_CODEC(corvane::records::EventPage);
CORVANE_JSON_EXTERN_CODEC(corvane::records::EventFilter);
