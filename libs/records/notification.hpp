/*
 * Describes one notification provider as a plain value: its delivery counts, the optional times
 * and error text, and the JSON table that names them. The counts start at 0 and the optionals
 * start empty.
 */
#pragma once
// Delivery state of one notification provider. provider and minimum_severity
// are plain texts.

#include <cstdint>
#include <optional>
#include <string>

#include "libs/json/record.hpp"

namespace corvane::records {

struct NotificationProviderStatus {
    std::string provider;
    std::string minimum_severity;
    std::uint32_t pending_deliveries = 0;
    std::uint32_t retrying_deliveries = 0;
    std::uint32_t exhausted_deliveries = 0;
    // Empty and 0 stay distinct, so a missing time needs no reserved number.
    std::optional<std::uint64_t> last_delivered_at_ms;
    std::optional<std::uint64_t> next_retry_at_ms;
    std::optional<std::string> last_error;
    friend bool operator==(const NotificationProviderStatus&, const NotificationProviderStatus&) = default;
};

}  // namespace corvane::records

template <>
struct corvane::json::Record<corvane::records::NotificationProviderStatus> {
    using R = corvane::records::NotificationProviderStatus;
    static constexpr std::string_view name = "NotificationProviderStatus";
    // The counts carry with_default() and the optionals default_none(); provider and
    // minimum_severity have neither, so a new field needs a deliberate choice between these forms.
    static constexpr auto fields = Fields{
        field("provider", &R::provider),
        field("minimum_severity", &R::minimum_severity),
        field("pending_deliveries", &R::pending_deliveries).with_default(),
        field("retrying_deliveries", &R::retrying_deliveries).with_default(),
        field("exhausted_deliveries", &R::exhausted_deliveries).with_default(),
        field("last_delivered_at_ms", &R::last_delivered_at_ms).default_none(),
        field("next_retry_at_ms", &R::next_retry_at_ms).default_none(),
        field("last_error", &R::last_error).default_none(),
    };
};

// Compiled once, in codec_event_scan.cpp.
CORVANE_JSON_EXTERN_CODEC(corvane::records::NotificationProviderStatus);
