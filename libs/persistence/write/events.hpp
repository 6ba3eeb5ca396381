#pragma once
// The single writer of monitoring events, and the canonical MAC form by which
// recording and the evidence writers find devices.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "libs/collector/config.hpp"
#include "libs/json/value.hpp"
#include "libs/persistence/connection.hpp"

namespace corvane::persistence::sqlite {

inline constexpr std::size_t max_event_details_bytes = 4096;

// Writes one event inside the caller's transaction and queues one delivery
// per notification channel whose minimum severity the event meets. Object
// keys of the details are written in ascending byte order. Returns the id.
StoreResult<std::int64_t> insert_event(Connection& db, std::string_view kind, collector::EventSeverity severity,
                                       std::int64_t occurred_at_ms, std::optional<std::int64_t> device_id,
                                       std::optional<std::int64_t> scan_run_id, json::Value details);

// One member of an event's details.
json::Member detail(std::string key, json::Value value);

// The details' stored text: compact, keys sorted at every level.
std::string event_details_text(json::Value details);

// 17 lower-case characters, colon-separated; colons and hyphens of the input
// are dropped wherever they stand. Failure: "invalid MAC address {text}".
StoreResult<std::string> normalize_mac(std::string_view text);

}  // namespace corvane::persistence::sqlite
