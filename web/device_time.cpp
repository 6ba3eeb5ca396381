/*
 * Turns millisecond Unix timestamps into page text and picks a vendor's label. time_view_at takes
 * the current time as a parameter, so its result depends on its arguments alone, and it gets the
 * exact half of the view from format_timestamp_ms.
 */
#include "web/device_time.hpp"

#include <chrono>

#include <fmt/format.h>

namespace corvane::web::device_time {

std::uint64_t current_timestamp_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A clock set before 1970 gives a negative count, which the unsigned cast would turn into a
    // huge timestamp.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string format_timestamp_ms(std::uint64_t ms) {
    // The bound is the first millisecond of the year 10000, which no longer fits a four-digit
    // year.
    if (ms >= 253'402'300'800'000ULL) return "Unknown";
    const std::chrono::sys_days day{std::chrono::days(static_cast<std::int64_t>(ms / 86'400'000))};
    const std::chrono::year_month_day date{day};
    const std::uint64_t in_day = ms % 86'400'000;
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                  in_day / 3'600'000, in_day / 60'000 % 60, in_day / 1000 % 60);
    // Trailing zeros are dropped: 1500 ends in "01.5Z", 1050 in "01.05Z", and a whole second has
    // no fraction. frac is not 0 here, so the loop stops at a digit.
    if (const std::uint64_t frac = ms % 1000; frac != 0) {
        std::string digits = fmt::format("{:03}", frac);
        while (digits.back() == '0') digits.pop_back();
        out += "." + digits;
    }
    return out + "Z";
}

TimeView time_view_at(std::uint64_t t, std::uint64_t now) {
    // Subtracts the smaller from the larger, since an unsigned difference would wrap for a time in
    // the future.
    const std::uint64_t d = t > now ? t - now : now - t;
    std::string relative;
    if (d < 10'000) {
        relative = "just now";
    } else {
        struct Unit {
            std::uint64_t below;
            std::uint64_t size;
            std::string_view name;
        };
        static constexpr Unit units[] = {
            {60'000, 1'000, "second"},
            {3'600'000, 60'000, "minute"},
            {86'400'000, 3'600'000, "hour"},
            {604'800'000, 86'400'000, "day"},
            {2'629'746'000, 604'800'000, "week"},
            {31'556'952'000, 2'629'746'000, "month"},
            {UINT64_MAX, 31'556'952'000, "year"},
        };
        for (const auto& u : units) {
            // A distance of 90'000 skips seconds and gives 90'000 / 60'000 = 1, so "1 minute ago".
            // The last row takes whatever is left.
            if (d >= u.below && u.below != UINT64_MAX) continue;
            const std::uint64_t n = d / u.size;
            const std::string_view plural = n == 1 ? "" : "s";
            relative =
                t <= now ? fmt::format("{} {}{} ago", n, u.name, plural) : fmt::format("in {} {}{}", n, u.name, plural);
            break;
        }
    }
    return {std::move(relative), format_timestamp_ms(t)};
}

std::string vendor_label(std::string_view status, const std::optional<std::string>& name) {
    if (name) return *name;
    if (status == "multicast") return "Multicast";
    if (status == "locally_administered") return "Private/randomized";
    return "Unknown";
}

}  // namespace corvane::web::device_time
