#pragma once
// One way to show times, vendors and activity on every page: a stored time
// as a relative phrase and an exact UTC text, the adapter maker's label, and
// the overview's 24-hour activity chart. Pure apart from the clock reading.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/records/event.hpp"

namespace corvane::web::formatting {

inline constexpr std::string_view unknown_time_text = "Unknown";
// Shown for an absent text: one em dash.
inline constexpr std::string_view absent_text = "\xe2\x80\x94";
// The first millisecond of the year 10000: times from here on are "Unknown".
inline constexpr std::uint64_t year_10000_ms = 253'402'300'800'000;

struct TimeView {
    std::string relative;
    std::string exact;  // RFC 3339, or empty for an unknown time

    [[nodiscard]] static TimeView unknown() { return TimeView{std::string(unknown_time_text), {}}; }
    friend bool operator==(const TimeView&, const TimeView&) = default;
};

// The system clock in Unix milliseconds; a clock before 1970 reads 0.
[[nodiscard]] std::uint64_t current_timestamp_ms();

// "1970-01-01T00:00:01.5Z": milliseconds only when not a whole second,
// trailing zeros dropped; "Unknown" from the year 10000 on.
[[nodiscard]] std::string format_timestamp_ms(std::uint64_t ms);

// "just now", "5 minutes ago", "in 3 days" seen from `now`, with the exact text.
[[nodiscard]] TimeView time_view_at(std::uint64_t time_ms, std::uint64_t now_ms);

// The time view of an optional time; the unknown view when absent.
[[nodiscard]] TimeView time_view_at(const std::optional<std::uint64_t>& time_ms, std::uint64_t now_ms);

// The adapter maker: the registry's name when present (even empty), else by
// the vendor status word.
[[nodiscard]] std::string vendor_label(std::string_view status, const std::optional<std::string>& name);

// A snake_case word as display text: every "_" becomes a blank.
[[nodiscard]] std::string display_word(std::string_view word);

// An optional text, or the em dash.
[[nodiscard]] std::string text_or_dash(const std::optional<std::string>& text);

// One bar of the chart, in drawing units of a 240 x 66 drawing whose bars
// are 7 wide and stand on a base line at 58.
struct ActivityBucket {
    std::string title;  // "2024-05-01T13:00:00Z — 4 events"
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t height = 0;
    friend bool operator==(const ActivityBucket&, const ActivityBucket&) = default;
};

struct ActivityChart {
    std::vector<ActivityBucket> buckets;  // exactly 24, oldest hour first
    std::uint64_t total = 0;
};

inline constexpr std::uint32_t chart_base_line = 58;
inline constexpr std::uint32_t chart_full_height = 54;

// Events per hour over the 24 hours ending with the current, unfinished one.
[[nodiscard]] ActivityChart build_activity_chart(const std::vector<records::EventRecord>& events, std::uint64_t now_ms);

}  // namespace corvane::web::formatting
