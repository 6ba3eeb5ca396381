#pragma once
// The IEEE registry update lifecycle row: policy, schedule and the outcome of
// the latest attempt. Each operation returns the status read back.

#include <cstdint>
#include <string_view>

#include "libs/collector/config.hpp"
#include "libs/oui/registry.hpp"
#include "libs/persistence/connection.hpp"
#include "libs/records/oui.hpp"

namespace corvane::persistence::sqlite {

// Replaces the assignments and their metadata in one IMMEDIATE transaction
// and raises "vendor_changed" for each device whose vendor the new registry
// changes. A failure leaves the previous registry whole.
StoreResult<records::OuiRegistryStatus> replace_oui_registry(Connection& db, const oui::RegistrySnapshot& snapshot,
                                                             std::uint64_t now_ms);

StoreResult<records::OuiRegistryStatus> configure_oui_updates(Connection& db,
                                                              const collector::OuiRegistryConfig& config,
                                                              std::uint64_t now_ms);
// Refused with "an OUI registry update is already running" while one runs.
StoreResult<records::OuiRegistryStatus> mark_oui_update_started(Connection& db, std::uint64_t now_ms);
StoreResult<records::OuiRegistryStatus> mark_oui_update_failed(Connection& db, std::uint64_t now_ms,
                                                               std::string_view message);
StoreResult<records::OuiRegistryStatus> mark_oui_update_succeeded(Connection& db, std::uint64_t now_ms);

}  // namespace corvane::persistence::sqlite
