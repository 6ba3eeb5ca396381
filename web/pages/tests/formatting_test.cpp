// Time phrases, exact timestamps, vendor labels and the activity chart.

#include "web/pages/formatting.hpp"

#include <gtest/gtest.h>

namespace corvane::web::formatting {
namespace {

// Trailing zeros of the milliseconds go, and a whole second has no fraction: 500 ms reads ".5", 10
// ms reads ".01". The last two dated cases lie one millisecond apart, on either side of the end of
// year 9999.
TEST(FormatTimestamp, Rfc3339WithTrimmedMilliseconds) {
    const struct {
        std::uint64_t ms;
        std::string_view text;
    } cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {1'500, "1970-01-01T00:00:01.5Z"},
        {1'010, "1970-01-01T00:00:01.01Z"},
        {1'001, "1970-01-01T00:00:01.001Z"},
        {951'782'400'000, "2000-02-29T00:00:00Z"},  // leap day of a century leap year
        {1'714'568'709'250, "2024-05-01T13:05:09.25Z"},
        {253'402'300'799'999, "9999-12-31T23:59:59.999Z"},
        {253'402'300'800'000, "Unknown"},
        {UINT64_MAX, "Unknown"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_timestamp_ms(c.ms), c.text) << c.ms;
}

TEST(TimeView, RelativePhrases) {
    constexpr std::uint64_t now = 100'000'000'000;
    // Pairs on either side of a limit pin where each unit starts and that amounts round down:
    // 119,999 ms is still one minute. A year is 31,556,952,000 ms (365.2425 days) and a month a
    // twelfth of it, 2,629,746,000 ms, so "4 weeks" lasts until one millisecond before that.
    const struct {
        std::int64_t offset;  // time minus now
        std::string_view phrase;
    } cases[] = {
        {0, "just now"},
        {-9'999, "just now"},
        {9'999, "just now"},
        {-10'000, "10 seconds ago"},
        {10'000, "in 10 seconds"},
        {-60'000, "1 minute ago"},
        {-119'999, "1 minute ago"},
        {-120'000, "2 minutes ago"},
        {-3'600'000, "1 hour ago"},
        {3 * 86'400'000, "in 3 days"},
        {-604'799'999, "6 days ago"},
        {-604'800'000, "1 week ago"},
        {-2'629'745'999, "4 weeks ago"},
        {-2'629'746'000, "1 month ago"},
        {-31'556'951'999, "11 months ago"},
        {-31'556'952'000, "1 year ago"},
        {-63'113'904'000, "2 years ago"},
    };
    for (const auto& c : cases) {
        // The sum is made in signed arithmetic, as offsets may be negative; the largest step back,
        // about 63 billion ms, still leaves a positive time.
        const auto t = static_cast<std::uint64_t>(static_cast<std::int64_t>(now) + c.offset);
        const TimeView v = time_view_at(t, now);
        EXPECT_EQ(v.relative, c.phrase) << c.offset;
        EXPECT_EQ(v.exact, format_timestamp_ms(t));
    }
}

TEST(TimeView, YearTenThousandIsUnknownButStillRelative) {
    const TimeView v = time_view_at(year_10000_ms, 0);
    EXPECT_EQ(v.exact, "Unknown");
    // The calendar counts 8,030 years from 1970, but 8,030 average years end 6.6 hours after year
    // 10000 begins, so rounding down gives 8,029.
    EXPECT_EQ(v.relative, "in 8029 years");
    EXPECT_EQ(TimeView::unknown(), (TimeView{"Unknown", ""}));
    EXPECT_EQ(time_view_at(std::optional<std::uint64_t>{}, 5), TimeView::unknown());
}

// A name that is present wins even when empty; the status decides only without one, and it is
// matched by exact case.
TEST(VendorLabel, NameFirstThenStatus) {
    EXPECT_EQ(vendor_label("multicast", std::nullopt), "Multicast");
    EXPECT_EQ(vendor_label("multicast", "Acme"), "Acme");
    EXPECT_EQ(vendor_label("assigned", ""), "");
    EXPECT_EQ(vendor_label("locally_administered", std::nullopt), "Private/randomized");
    EXPECT_EQ(vendor_label("assigned", std::nullopt), "Unknown");
    EXPECT_EQ(vendor_label("Multicast", std::nullopt), "Unknown");
    EXPECT_EQ(display_word("management_address_historical"), "management address historical");
}

records::EventRecord at(std::uint64_t ms) {
    records::EventRecord r;
    r.occurred_at_ms = ms;
    return r;
}

TEST(ActivityChart, OneEventInTheCurrentHour) {
    constexpr std::uint64_t hour = 3'600'000;
    // The clock stands 1,234 ms into hour 1,000, so the 24 buckets are hours 977 to 1,000. The
    // event 5 ms ago shares the current hour, and the one 24 hours old falls in hour 976, just
    // outside.
    const std::uint64_t now = 1'000 * hour + 1'234;
    // An event exactly 24 hours old and one in the future are not counted.
    const auto chart = build_activity_chart({at(now - 5), at(now - 24 * hour), at(now + hour)}, now);
    ASSERT_EQ(chart.buckets.size(), 24u);
    EXPECT_EQ(chart.total, 1u);
    // Bars stand on a common base line at 58: an empty hour is 1 high from y 57, and the full bar
    // checked below is 54 high from y 4.
    for (std::size_t i = 0; i < 23; ++i) {
        EXPECT_EQ(chart.buckets[i].height, 1u) << i;
        EXPECT_EQ(chart.buckets[i].y, 57u);
        EXPECT_EQ(chart.buckets[i].x, 2 + 10 * i);
    }
    EXPECT_EQ(chart.buckets[23],
              (ActivityBucket{format_timestamp_ms(1'000 * hour) + " \xe2\x80\x94 1 events", 232, 4, 54}));
    EXPECT_EQ(chart.buckets[0].title, format_timestamp_ms(977 * hour) + " \xe2\x80\x94 0 events");
}

// The busiest hour sets the scale: 100 events take the full 54, and the other hours are worked out
// in whole numbers against it.
TEST(ActivityChart, ScaleAndSmallBarsAndEarlyClock) {
    constexpr std::uint64_t hour = 3'600'000;
    const std::uint64_t now = 50 * hour;
    std::vector<records::EventRecord> events(100, at(now));
    events.push_back(at(now - hour));
    for (int i = 0; i < 20; ++i) events.push_back(at(now - 2 * hour));
    const auto chart = build_activity_chart(events, now);
    EXPECT_EQ(chart.total, 121u);
    EXPECT_EQ(chart.buckets[23].height, 54u);
    EXPECT_EQ(chart.buckets[22].height, 3u);   // 1 x 54 / 100 = 0, shown as 3
    EXPECT_EQ(chart.buckets[21].height, 10u);  // 20 x 54 / 100
    // Before hour 23 of the epoch the chart starts at hour 0.
    const auto early = build_activity_chart({at(0)}, 2 * hour);
    // At hour 2 a full day back would pass below zero, so bucket 0 is hour 0 and its single event
    // is the peak.
    EXPECT_EQ(early.buckets[0].height, 54u);
    EXPECT_EQ(early.buckets[0].title, "1970-01-01T00:00:00Z \xe2\x80\x94 1 events");
    const auto empty = build_activity_chart({}, now);
    EXPECT_EQ(empty.total, 0u);
    // With no events the peak count is zero, and the bars must still come out at the height of an
    // empty hour.
    for (const auto& b : empty.buckets) EXPECT_EQ(b.height, 1u);
}

}  // namespace
}  // namespace corvane::web::formatting
