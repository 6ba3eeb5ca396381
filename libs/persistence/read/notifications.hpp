#pragma once
// Notification queue, IEEE registry and vendor-profile queries.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "libs/persistence/connection.hpp"
#include "libs/records/event.hpp"
#include "libs/records/notification.hpp"
#include "libs/records/oui.hpp"
#include "libs/records/vendor_profile.hpp"

namespace corvane::persistence::sqlite::read {

// A delivery that is due, with its event (without device labels).
struct PendingNotification {
    records::EventRecord event;
    std::string channel;
    std::uint32_t attempts = 0;
    friend bool operator==(const PendingNotification&, const PendingNotification&) = default;
};

// Retryable while pending or failed with fewer attempts than this.
inline constexpr std::int64_t notification_attempt_ceiling = 10;

StoreResult<std::vector<PendingNotification>> query_pending_notifications(Connection& db, std::uint64_t now_ms,
                                                                          std::uint32_t limit);
StoreResult<std::vector<records::NotificationProviderStatus>> query_notification_providers(Connection& db);
StoreResult<records::OuiRegistryStatus> query_oui_registry_status(Connection& db);
StoreResult<records::OuiUpdateStatus> query_oui_update_status(Connection& db);
StoreResult<std::vector<records::VendorProfileRecord>> query_vendor_profiles(Connection& db, std::uint32_t limit);
StoreResult<std::optional<records::VendorProfileCurrent>> query_vendor_profile_current(Connection& db,
                                                                                       std::int64_t device_id);

}  // namespace corvane::persistence::sqlite::read
