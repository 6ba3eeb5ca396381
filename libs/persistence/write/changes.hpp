#pragma once
// The operator's changes: a device's identity, its monitoring level, its
// deletion, and the acknowledgement of an event. The device changes run in
// one IMMEDIATE transaction each; nothing of a failed change stays.

#include <cstdint>
#include <string_view>

#include "libs/persistence/connection.hpp"
#include "libs/records/enums.hpp"
#include "libs/records/requests.hpp"

namespace corvane::persistence::sqlite {

inline constexpr std::size_t max_acknowledgement_identity_bytes = 128;

// Well-formed UTF-8 without C0 or C1 control characters or DEL.
bool is_printable_utf8(std::string_view text);

// Validates the update, stores it (tags replaced, all stamped `now_ms`; no
// role keeps the stored one) and rebuilds the topology projection. Returns
// the update as stored. Unknown id: "device {} was not found".
StoreResult<records::DeviceIdentityUpdate> update_device_identity(Connection& db, std::int64_t device_id,
                                                                  const records::DeviceIdentityUpdate& update,
                                                                  std::uint64_t now_ms);

// "observed" also ends the device's availability condition, its attachment
// expectation and the LLDP adjacency expectations on both sides of it.
StoreResult<records::MonitoringLevel> update_monitoring_level(Connection& db, std::int64_t device_id,
                                                              records::MonitoringLevel level);

// The schema's foreign keys remove what belongs to the device; the topology
// projection is rebuilt.
StoreResult<void> delete_device(Connection& db, std::int64_t device_id, std::uint64_t now_ms);

// true when this call acknowledged the event, false when it had been
// acknowledged already (the first acknowledgement stays). The identity is
// trimmed and must then be 1-128 printable UTF-8 bytes.
StoreResult<bool> acknowledge_event(Connection& db, std::int64_t event_id, std::string_view identity,
                                    std::uint64_t now_ms);

}  // namespace corvane::persistence::sqlite
