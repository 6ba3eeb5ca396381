/*
 * Turns millisecond timestamps and vendor data into display text, with the full formatting module
 * where the compiler finds it and the inline definitions below otherwise. In those, time_view_at
 * joins a relative phrase to the exact UTC text from format_timestamp_ms. Both of its times are
 * arguments, so only current_timestamp_ms reads the clock.
 */
#pragma once
// The console's time and vendor texts for the topology views. Until the
// monitoring pages' formatting module is part of this tree, a small stand-in
// with the same names serves; it goes once that module is here.

#if __has_include("web/formatting.hpp")
#include "web/formatting.hpp"
#else
#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace corvane::web::formatting {

struct TimeView {
    std::string relative;
    std::string exact;
    [[nodiscard]] static TimeView unknown() { return TimeView{"Unknown", {}}; }
    friend bool operator==(const TimeView&, const TimeView&) = default;
};

inline std::uint64_t current_timestamp_ms() {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // A clock set before the epoch gives a negative count, which would wrap to a huge unsigned
    // value.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

inline std::string format_timestamp_ms(std::uint64_t ms) {
    // Year 10000 begins at this millisecond, so the years formatted below fit four digits.
    if (ms >= 253'402'300'800'000) return "Unknown";
    const auto seconds = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                   tm.tm_hour, tm.tm_min, tm.tm_sec);
    // Trailing zeros are dropped: 1500 ms ends in 01.5Z, 1050 ms in 01.05Z. The remainder is not
    // zero here, so the loop meets another digit before the string runs empty.
    if (ms % 1000 != 0) {
        std::string fraction = fmt::format("{:03}", ms % 1000);
        while (fraction.back() == '0') fraction.pop_back();
        text += "." + fraction;
    }
    return text + "Z";
}

inline TimeView time_view_at(std::uint64_t time_ms, std::uint64_t now_ms) {
    const bool past = time_ms <= now_ms;
    // The smaller time is taken from the larger, since the unsigned difference would wrap
    // otherwise.
    const std::uint64_t seconds = (past ? now_ms - time_ms : time_ms - now_ms) / 1000;
    std::string relative = "just now";
    if (seconds >= 10) {
        struct Unit {
            std::uint64_t size;
            std::string_view name;
        };
        constexpr Unit units[] = {{86400, "day"}, {3600, "hour"}, {60, "minute"}, {1, "second"}};
        // Largest unit first, rounded down: 90 s past gives "1 minute ago", 7200 s ahead "in 2
        // hours".
        for (const auto& unit : units) {
            if (seconds < unit.size) continue;
            const std::uint64_t count = seconds / unit.size;
            const std::string amount = fmt::format("{} {}{}", count, unit.name, count == 1 ? "" : "s");
            relative = past ? amount + " ago" : "in " + amount;
            break;
        }
    }
    return TimeView{relative, format_timestamp_ms(time_ms)};
}

inline std::string vendor_label(std::string_view status, const std::optional<std::string>& name) {
    if (name) return *name;
    if (status == "multicast") return "Multicast";
    if (status == "locally_administered") return "Private/randomized";
    return "Unknown";
}

}  // namespace corvane::web::formatting
#endif
