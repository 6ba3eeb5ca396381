/*
 * Works out the next state of the automatic update cycle from the current one. Each transition
 * copies the status it is given, changes the copy and returns it, so the caller has to keep the
 * result. An attempt begins with oui_update_started and ends with either the failed or the
 * succeeded step, while oui_update_configured applies a new policy or interval. The clock is
 * passed in as now, which makes every result repeatable.
 */
#include "libs/records/oui_lifecycle.hpp"

#include <algorithm>
#include <limits>

#include "libs/records/text.hpp"
#include "libs/text/hex.hpp"
#include "libs/text/utf8.hpp"
#include "libs/text/whitespace.hpp"

namespace corvane::records {

namespace {

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t hour_ms = 3'600'000;
constexpr std::uint64_t six_hours_ms = 21'600'000;
constexpr std::size_t max_error_bytes = 512;

// Compares with the room left above a, because a + b itself could wrap. At the top the result
// stays at u64_max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > u64_max - a ? u64_max : a + b; }

}  // namespace

// Trims first, so a message of blanks alone counts as empty and gets the fixed text.
std::string bounded_error(std::string_view message) {
    const std::string_view t = text::trim(message);
    if (t.empty()) return "notification delivery failed";
    return std::string(text::cut_utf8(t, max_error_bytes));
}

// Doubles from 15 minutes: failure 1 waits 900,000 ms, failure 5 waits 14,400,000 ms, and from
// failure 6 on the six-hour cap replaces 28,800,000 ms. Limiting the doublings to 5 also keeps the
// shift in range for huge counts.
std::uint64_t oui_retry_delay_ms(std::uint32_t consecutive_failures) {
    const std::uint32_t doublings =
        std::min<std::uint32_t>(consecutive_failures == 0 ? 0 : consecutive_failures - 1, 5);
    return std::min<std::uint64_t>(900'000ULL << doublings, six_hours_ms);
}

// Reads the first 16 characters as a hexadecimal number, so "00000000000000ff" gives 255. A
// missing, short or non-hexadecimal digest falls back to base.
std::uint64_t oui_jitter_source(const std::optional<std::string>& sha256, std::uint64_t base) {
    if (!sha256 || sha256->size() < 16) return base;
    std::string_view head = std::string_view(*sha256).substr(0, 16);
    // Standard unsigned parsing also takes a leading '+'.
    if (head.front() == '+') head.remove_prefix(1);
    std::uint64_t value = 0;
    for (char c : head) {
        const auto d = text::hex_value(c);
        if (!d) return base;
        // Cannot overflow: 16 digits of 4 bits fill exactly 64 bits.
        value = value * 16 + *d;
    }
    return value;
}

// Allows 180,000 ms of jitter per hour, 5% of the interval, capped at six hours from 120 hours
// upwards. An interval of 0 yields 1, as a modulus of 0 would be a division by zero.
std::uint64_t oui_jitter_modulus(std::uint32_t interval_hours) {
    if (interval_hours == 0) return 1;
    return std::min<std::uint64_t>(std::uint64_t{interval_hours} * 180'000, six_hours_ms);
}

// With base 1,000,000, one hour and no digest, the jitter is 1,000,000 % 180,000 = 100,000 and the
// result 4,700,000.
std::uint64_t next_oui_attempt_ms(std::uint64_t base, std::uint32_t interval_hours,
                                  const std::optional<std::string>& sha256) {
    const std::uint64_t jitter = oui_jitter_source(sha256, base) % oui_jitter_modulus(interval_hours);
    return saturating_add(saturating_add(base, std::uint64_t{interval_hours} * hour_ms), jitter);
}

OuiUpdateStatus oui_update_configured(const OuiUpdateStatus& status, std::string_view policy,
                                      std::uint32_t interval_hours,
                                      const std::optional<InstalledOuiSnapshot>& installed, std::uint64_t now) {
    OuiUpdateStatus out = status;
    out.policy = std::string(policy);
    out.update_interval_hours = interval_hours;
    if (policy != oui_policy_connected) {
        out.next_attempt_at_ms = std::nullopt;
        return out;
    }
    // Reads status, not out, whose policy and interval have already been overwritten.
    const bool unchanged = status.policy == oui_policy_connected && status.update_interval_hours == interval_hours;
    // Keeps a pending time, so that applying the same settings again does not move the schedule or
    // cut short a retry delay.
    if (unchanged && status.next_attempt_at_ms) return out;
    if (!installed) {
        out.next_attempt_at_ms = now;
        return out;
    }
    const std::uint64_t scheduled = next_oui_attempt_ms(installed->retrieved_at_ms, interval_hours, installed->sha256);
    // With the schedule unchanged a past time makes an update due at once;
    // after a change the next attempt is never in the past.
    out.next_attempt_at_ms = unchanged ? scheduled : std::max(now, scheduled);
    return out;
}

std::expected<OuiUpdateStatus, Error> oui_update_started(const OuiUpdateStatus& status, std::uint64_t now) {
    // Refuses a second start before anything is changed.
    if (status.last_attempt_status == "running") return std::unexpected(Error::update_running());
    OuiUpdateStatus out = status;
    out.last_attempt_started_at_ms = now;
    out.last_attempt_status = "running";
    out.last_attempt_finished_at_ms = std::nullopt;
    out.last_error_message = std::nullopt;
    out.next_attempt_at_ms = std::nullopt;
    return out;
}

OuiUpdateStatus oui_update_failed(const OuiUpdateStatus& status, std::uint64_t now, std::string_view message) {
    OuiUpdateStatus out = status;
    // Stops at the maximum, since wrapping to 0 would bring back the shortest delay.
    if (out.consecutive_failures < std::numeric_limits<std::uint32_t>::max()) ++out.consecutive_failures;
    out.last_attempt_finished_at_ms = now;
    out.last_attempt_status = "failed";
    out.last_error_message = bounded_error(message);
    // Uses the count already raised above, so a first failure waits 15 minutes. Under other
    // policies no retry is planned.
    out.next_attempt_at_ms = status.policy == oui_policy_connected
                                 ? std::optional{saturating_add(now, oui_retry_delay_ms(out.consecutive_failures))}
                                 : std::nullopt;
    return out;
}

OuiUpdateStatus oui_update_succeeded(const OuiUpdateStatus& status, std::uint64_t now,
                                     const std::optional<std::string>& sha256) {
    OuiUpdateStatus out = status;
    out.last_attempt_finished_at_ms = now;
    out.last_attempt_status = "success";
    out.last_error_message = std::nullopt;
    out.consecutive_failures = 0;
    // Counts the interval from the finish of this attempt, not from its start.
    out.next_attempt_at_ms = status.policy == oui_policy_connected
                                 ? std::optional{next_oui_attempt_ms(now, status.update_interval_hours, sha256)}
                                 : std::nullopt;
    return out;
}

}  // namespace corvane::records
