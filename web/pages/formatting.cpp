/*
 * Turns stored values into the texts and chart figures that pages display. Times are unsigned Unix
 * milliseconds: the exact text splits them into days and a rest within the day and converts the
 * days to a calendar date, and a time view adds a phrase relative to a given now. The chart counts
 * events by whole UTC hours and titles its bars with the same exact text. Apart from the clock
 * reading, results depend on the arguments alone, so a caller should take one now for everything
 * on a page.
 */
#include "web/pages/formatting.hpp"

#include <array>
#include <chrono>

#include <fmt/format.h>

namespace corvane::web::formatting {
namespace {

constexpr std::uint64_t second_ms = 1'000;
constexpr std::uint64_t minute_ms = 60'000;
constexpr std::uint64_t hour_ms = 3'600'000;
constexpr std::uint64_t day_ms = 86'400'000;
constexpr std::uint64_t week_ms = 604'800'000;
// A year of 365.2425 days, and a twelfth of it.
constexpr std::uint64_t year_ms = 31'556'952'000;
// The division is exact: 2,629,746,000 ms, about 30.44 days.
constexpr std::uint64_t month_ms = year_ms / 12;

// Civil date of a day count from 1970-01-01 (H. Hinnant's algorithm).
struct CivilDate {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// Counts from March 1 of year 0, so that a leap day falls at the end of the counted year, and
// works in eras of 400 years or 146,097 days. Day 0 becomes 719,468: era 4, day 135,080 of it,
// year 369 of the era, day 306 of that year. This gives month index 10, which is January, and day
// 1.
CivilDate civil_from_days(std::int64_t z) {
    z += 719'468;
    // Division truncates toward zero, so a negative count is shifted first to round down.
    const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
    const auto doe = static_cast<unsigned>(z - era * 146'097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the counted year that began the March before: day 0 has y =
    // 1969 and returns 1970.
    return {m <= 2 ? y + 1 : y, m, d};
}

}  // namespace

std::uint64_t current_timestamp_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string format_timestamp_ms(std::uint64_t ms) {
    if (ms >= year_10000_ms) return std::string(unknown_time_text);
    const std::uint64_t days = ms / day_ms;
    const std::uint64_t in_day = ms % day_ms;
    const CivilDate date = civil_from_days(static_cast<std::int64_t>(days));
    std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", date.year, date.month, date.day,
                                   in_day / hour_ms, in_day % hour_ms / minute_ms, in_day % minute_ms / second_ms);
    if (const std::uint64_t millis = ms % second_ms; millis != 0) {
        // The padding keeps the place value: 50 ms is "050" and then "05", giving ".05". The loop
        // ends because a value other than 0 has a digit that is not zero.
        std::string digits = fmt::format("{:03}", millis);
        while (digits.back() == '0') digits.pop_back();
        text += '.';
        text += digits;
    }
    text += 'Z';
    return text;
}

TimeView time_view_at(std::uint64_t time_ms, std::uint64_t now_ms) {
    const bool past = time_ms <= now_ms;
    // Always subtracts the smaller from the larger, as an unsigned difference would wrap.
    const std::uint64_t d = past ? now_ms - time_ms : time_ms - now_ms;
    std::string relative;
    if (d < 10'000) {
        relative = "just now";
    } else {
        struct Row {
            std::uint64_t below;
            std::string_view unit;
            std::uint64_t per;
        };
        // The first row whose limit lies above d wins, so the limits must ascend. Each row's unit
        // equals the limit before it, so n is at least 1: 90,000 ms passes the first row and
        // becomes "1 minute". From a year on no row matches.
        constexpr std::array<Row, 6> rows = {{
            {minute_ms, "second", second_ms},
            {hour_ms, "minute", minute_ms},
            {day_ms, "hour", hour_ms},
            {week_ms, "day", day_ms},
            {month_ms, "week", week_ms},
            {year_ms, "month", month_ms},
        }};
        std::string_view unit = "year";
        std::uint64_t n = d / year_ms;
        for (const Row& row : rows) {
            if (d < row.below) {
                unit = row.unit;
                n = d / row.per;
                break;
            }
        }
        const std::string_view plural = n == 1 ? "" : "s";
        relative = past ? fmt::format("{} {}{} ago", n, unit, plural) : fmt::format("in {} {}{}", n, unit, plural);
    }
    return TimeView{std::move(relative), format_timestamp_ms(time_ms)};
}

TimeView time_view_at(const std::optional<std::uint64_t>& time_ms, std::uint64_t now_ms) {
    return time_ms ? time_view_at(*time_ms, now_ms) : TimeView::unknown();
}

std::string vendor_label(std::string_view status, const std::optional<std::string>& name) {
    if (name) return *name;
    if (status == "multicast") return "Multicast";
    if (status == "locally_administered") return "Private/randomized";
    return "Unknown";
}

std::string display_word(std::string_view word) {
    std::string out(word);
    for (char& c : out)
        if (c == '_') c = ' ';
    return out;
}

std::string text_or_dash(const std::optional<std::string>& text) { return text ? *text : std::string(absent_text); }

ActivityChart build_activity_chart(const std::vector<records::EventRecord>& events, std::uint64_t now_ms) {
    constexpr std::size_t hours = 24;
    const std::uint64_t h = now_ms / hour_ms;
    // In the first 23 hours of 1970 the window starts at hour 0, as the subtraction would wrap.
    const std::uint64_t start = h < hours - 1 ? 0 : h - (hours - 1);
    std::array<std::uint64_t, hours> counts{};
    for (const auto& event : events) {
        const std::uint64_t hour = event.occurred_at_ms / hour_ms;
        // Keeps the index within 0 to 23; events outside the window are missing from the total
        // too.
        if (hour >= start && hour <= h) ++counts[hour - start];
    }
    std::uint64_t scale = 1;
    for (std::uint64_t c : counts) scale = std::max(scale, c);
    ActivityChart chart;
    chart.buckets.reserve(hours);
    for (std::size_t i = 0; i < hours; ++i) {
        const std::uint64_t c = counts[i];
        // An empty hour is 1 high and an hour with events at least 3, so they can be told apart.
        // If the busiest hour has 100 events, 1 event gives 0 and is raised to 3, 50 give 27 and
        // 100 give 54.
        std::uint64_t height = 1;
        if (c != 0) {
            height = c * chart_full_height / scale;
            if (height < 4) height = 3;
        }
        ActivityBucket bucket;
        bucket.height = static_cast<std::uint32_t>(height);
        // The bars start at 2, 12 and so on to 232; the last one, 7 wide, ends at 239.
        bucket.x = static_cast<std::uint32_t>(2 + 10 * i);
        bucket.y = chart_base_line - bucket.height;
        bucket.title = fmt::format("{} \xe2\x80\x94 {} events", format_timestamp_ms((start + i) * hour_ms), c);
        chart.buckets.push_back(std::move(bucket));
        chart.total += c;
    }
    return chart;
}

}  // namespace corvane::web::formatting
