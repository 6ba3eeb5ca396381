/*
 * Pairs what is known of the installed registry data with the state of its update cycle, which is
 * nested in the registry status as its update member. The in-class initial values of the update
 * state serve twice: for a default-constructed object and, through initial(), as the JSON default
 * of the update key. Changing one of them changes both.
 */
#pragma once
// IEEE registry status records: the installed snapshot and the life cycle of
// its automatic updates. policy and last_attempt_status are plain texts.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "libs/json/record.hpp"

namespace corvane::records {

// A default-constructed status is the life cycle of a store that has never
// been configured: "isolated", 168 hours, "never", no failures.
struct OuiUpdateStatus {
    std::string policy = "isolated";
    // 168 hours is 7 days of 24 hours.
    std::uint32_t update_interval_hours = 168;
    std::optional<std::uint64_t> last_attempt_started_at_ms;
    // oui_update_started clears this, so that the finish time of an earlier attempt does not stand
    // beside the new start time.
    std::optional<std::uint64_t> last_attempt_finished_at_ms;
    std::string last_attempt_status = "never";
    std::optional<std::string> last_error_message;
    std::optional<std::uint64_t> next_attempt_at_ms;
    // Goes up with a failed attempt, is left alone by a start, and returns to 0 on success; the
    // retry delay is worked out from it.
    std::uint32_t consecutive_failures = 0;
    friend bool operator==(const OuiUpdateStatus&, const OuiUpdateStatus&) = default;

    // Exists as a function because the JSON table below takes its address as the source of a
    // default.
    static OuiUpdateStatus initial() { return OuiUpdateStatus{}; }
};

struct OuiRegistryStatus {
    // Can be empty, unlike the counts below, where 0 looks the same whether nothing was counted or
    // nothing was found.
    std::optional<std::uint64_t> retrieved_at_ms;
    std::optional<std::string> sha256;
    std::uint64_t ma_l_count = 0;
    std::uint64_t ma_m_count = 0;
    std::uint64_t ma_s_count = 0;
    std::uint64_t duplicate_rows = 0;
    std::uint64_t conflicting_rows = 0;
    std::vector<std::string> source_urls;
    OuiUpdateStatus update;
    friend bool operator==(const OuiRegistryStatus&, const OuiRegistryStatus&) = default;
};

}  // namespace corvane::records

template <>
struct corvane::json::Record<corvane::records::OuiUpdateStatus> {
    using R = corvane::records::OuiUpdateStatus;
    static constexpr std::string_view name = "OuiUpdateStatus";
    static constexpr auto fields = Fields{
        field("policy", &R::policy),
        field("update_interval_hours", &R::update_interval_hours),
        field("last_attempt_started_at_ms", &R::last_attempt_started_at_ms),
        field("last_attempt_finished_at_ms", &R::last_attempt_finished_at_ms),
        field("last_attempt_status", &R::last_attempt_status),
        field("last_error_message", &R::last_error_message),
        field("next_attempt_at_ms", &R::next_attempt_at_ms),
        field("consecutive_failures", &R::consecutive_failures),
    };
};

template <>
struct corvane::json::Record<corvane::records::OuiRegistryStatus> {
    using R = corvane::records::OuiRegistryStatus;
    static constexpr std::string_view name = "OuiRegistryStatus";
    // Only update names a default here; the other keys, optionals included, have none.
    static constexpr auto fields = Fields{
        field("retrieved_at_ms", &R::retrieved_at_ms),
        field("sha256", &R::sha256),
        field("ma_l_count", &R::ma_l_count),
        field("ma_m_count", &R::ma_m_count),
        field("ma_s_count", &R::ma_s_count),
        field("duplicate_rows", &R::duplicate_rows),
        field("conflicting_rows", &R::conflicting_rows),
        field("source_urls", &R::source_urls),
        field("update", &R::update).with_default(&corvane::records::OuiUpdateStatus::initial),
    };
};

// Compiled once, in codec_storage.cpp.
CORVANE_JSON_EXTERN_CODEC(corvane::records::OuiUpdateStatus);
CORVANE_JSON_EXTERN_CODEC(corvane::records::OuiRegistryStatus);
