#pragma once
// What the store derives from the collector configuration: the notification
// policy (with the undelivered rows of dropped channels) and the
// vendor-profile catalogue. The event policy copy is the store's own.

#include <string>
#include <utility>
#include <vector>

#include "libs/collector/config.hpp"
#include "libs/persistence/connection.hpp"

namespace corvane::persistence::sqlite {

// The notification policy rows last written, so that an unchanged
// configuration does not rewrite them. Not valid after opening.
struct NotificationPolicyCache {
    std::vector<std::pair<std::string, collector::EventSeverity>> rows;
    bool valid = false;
};

// Channel and minimum severity of each configured channel: webhook, email,
// telegram.
std::vector<std::pair<std::string, collector::EventSeverity>> desired_notification_policy(
    const collector::NotificationConfig& notifications);

// Rewrites notification_policy unless the cache already matches; deletes the
// undelivered rows of channels no longer configured.
StoreResult<void> apply_notification_policy(Connection& db, NotificationPolicyCache& cache,
                                            const collector::NotificationConfig& notifications);

// Replaces the vendor-profile catalogue whole, in one transaction.
StoreResult<void> replace_vendor_profile_catalogue(Connection& db, const collector::CollectorConfig& config);

}  // namespace corvane::persistence::sqlite
