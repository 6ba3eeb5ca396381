#pragma once
// The life cycle of automatic IEEE registry updates: the steps the store
// takes when the policy is configured and when an attempt starts, fails or
// succeeds, with the failure back-off and the content-derived jitter of the
// next scheduled attempt. "now" is the time of the store call.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "libs/records/error.hpp"
#include "libs/records/oui.hpp"

namespace corvane::records {

inline constexpr std::string_view oui_policy_connected = "connected";
inline constexpr std::string_view oui_policy_isolated = "isolated";

// Trimmed of white space and cut to at most 512 bytes at a character
// boundary; "notification delivery failed" when nothing is left.
std::string bounded_error(std::string_view text);

// The wait after the n-th consecutive failure (n >= 1): 15 minutes doubling
// per failure up to the sixth, then 6 hours.
std::uint64_t oui_retry_delay_ms(std::uint32_t consecutive_failures);

// The jitter source: the first 16 characters of the digest read as an
// unsigned hexadecimal number, else `base` (no digest, a shorter one, or one
// that does not read).
std::uint64_t oui_jitter_source(const std::optional<std::string>& sha256, std::uint64_t base);

// The jitter modulus: min(hours x 3 minutes, 6 hours); 1 for 0 hours.
std::uint64_t oui_jitter_modulus(std::uint32_t interval_hours);

// base + interval + jitter source modulo the modulus, both additions
// saturating.
std::uint64_t next_oui_attempt_ms(std::uint64_t base, std::uint32_t interval_hours,
                                  const std::optional<std::string>& sha256);

// What the registry holds when the policy is configured: its retrieval time
// and digest, if a snapshot is installed.
struct InstalledOuiSnapshot {
    std::uint64_t retrieved_at_ms = 0;
    std::optional<std::string> sha256;
};

// Writes policy, interval and the next attempt; the attempt fields stay.
OuiUpdateStatus oui_update_configured(const OuiUpdateStatus& status, std::string_view policy,
                                      std::uint32_t interval_hours,
                                      const std::optional<InstalledOuiSnapshot>& installed, std::uint64_t now);

// Refused with "an OUI registry update is already running" while one runs.
std::expected<OuiUpdateStatus, Error> oui_update_started(const OuiUpdateStatus& status, std::uint64_t now);

OuiUpdateStatus oui_update_failed(const OuiUpdateStatus& status, std::uint64_t now, std::string_view message);

// sha256: the digest of the registry now stored (after a replacement, the new
// one).
OuiUpdateStatus oui_update_succeeded(const OuiUpdateStatus& status, std::uint64_t now,
                                     const std::optional<std::string>& sha256);

}  // namespace corvane::records
