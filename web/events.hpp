#pragma once
// Monitoring events as the console shows them (`EventView`, used by the
// overview, the device page and the events page), and the events page with
// its acknowledgement.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "libs/json/value.hpp"
#include "libs/records/event.hpp"
#include "web/formatting.hpp"

namespace corvane::web::events {

struct EventView {
    std::int64_t id = 0;
    formatting::TimeView occurred;
    std::string severity;  // unchanged: shown and used as a class suffix
    std::string kind_label;
    std::optional<std::int64_t> device_id;
    std::string device_label;
    std::string summary;
    bool acknowledged = false;
    formatting::TimeView acknowledged_at;
    std::string acknowledged_by;
};

using DeviceLabels = std::map<std::int64_t, std::string>;

// One row of every event list. `now_ms` is the page's one clock reading.
[[nodiscard]] EventView view(records::EventRecord record, const DeviceLabels& labels, std::uint64_t now_ms);

// "switch 12 ifIndex 7, VLAN 30", or "an unknown attachment" when `key` is
// not a member of the details.
[[nodiscard]] std::string attachment_summary(const json::Value& details, std::string_view key);
// "device 4 ifIndex 17 → peer device 9", or "an unknown adjacency" when
// `key` is absent or null.
[[nodiscard]] std::string lldp_adjacency_summary(const json::Value& details, std::string_view key);

}  // namespace corvane::web::events
