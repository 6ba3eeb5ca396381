/*
 * Pairs a relative phrase with the exact UTC text of the same instant, both worked out by
 * time_view_at from the caller's clock reading.
 */
#pragma once
// Times and vendor labels as the device pages show them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::web::device_time {

struct TimeView {
    std::string relative;
    std::string exact;
    // The empty exact text marks a time that is not known.
    static TimeView unknown() { return {"Unknown", ""}; }
    friend bool operator==(const TimeView&, const TimeView&) = default;
};

[[nodiscard]] std::uint64_t current_timestamp_ms();
[[nodiscard]] std::string format_timestamp_ms(std::uint64_t ms);
[[nodiscard]] TimeView time_view_at(std::uint64_t t, std::uint64_t now);
[[nodiscard]] std::string vendor_label(std::string_view status, const std::optional<std::string>& name);

}  // namespace corvane::web::device_time
