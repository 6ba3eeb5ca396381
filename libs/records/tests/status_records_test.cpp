// Storage figures and pressure bands, the registry update life cycle with its
// back-off and jitter, and the shortened forms that device detail and
// provider status readers accept.

#include <gtest/gtest.h>

#include <limits>

#include "libs/records/detail.hpp"
#include "libs/records/notification.hpp"
#include "libs/records/oui_lifecycle.hpp"
#include "libs/records/storage_sizes.hpp"

namespace corvane::records {
namespace {

// Serves below both as the largest input and as the value at which sums and products stop instead
// of wrapping round.
constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();
// One hour in milliseconds, the unit of the times and delays in these tests.
constexpr std::uint64_t hour = 3'600'000;

// Each band is checked at its first and last percentage, so a threshold moved by one breaks a row:
// 69 is still normal, 70 is already advisory.
TEST(StoragePressureBands, Boundaries) {
    const std::pair<std::uint8_t, StoragePressure> cases[] = {
        {0, StoragePressure::normal},    {69, StoragePressure::normal},    {70, StoragePressure::advisory},
        {84, StoragePressure::advisory}, {85, StoragePressure::warning},   {94, StoragePressure::warning},
        {95, StoragePressure::critical}, {100, StoragePressure::critical},
    };
    // A uint8_t goes to a stream as a character; the cast makes a failure print the number.
    for (const auto& [percent, band] : cases) EXPECT_EQ(storage_pressure_for(percent), band) << int(percent);
}

// The share is rounded up and capped at 100. Against 409,600 bytes, 69 whole pages are exactly 69
// percent, one byte more gives 70, and a single byte already counts as 1.
TEST(StorageSizesFigures, UtilisationRoundsUpAgainstTheConfiguredCeiling) {
    const std::uint64_t ceiling = 100 * 4096;  // 100 pages
    struct Case {
        std::uint64_t allocated_bytes;
        std::uint8_t percent;
    };
    const Case cases[] = {
        {0, 0},
        {1, 1},
        {69 * 4096, 69},
        {69 * 4096 + 1, 70},
        {ceiling - 1, 100},
        {ceiling, 100},
        {ceiling * 3, 100},
        {u64_max, 100},
    };
    for (const auto& c : cases)
        EXPECT_EQ(storage_utilization_percent(c.allocated_bytes, ceiling), c.percent) << c.allocated_bytes;
    // A ceiling of zero gives 0 and must not reach a division.
    EXPECT_EQ(storage_utilization_percent(5, 0), 0);
    // Near the top of the range the product needs more than 64 bits.
    EXPECT_EQ(storage_utilization_percent(u64_max / 2, u64_max), 50);
    // u64_max is odd, so its truncated half lies just under 50 percent and rounds up to 50; one
    // byte more lies just over and rounds up to 51.
    EXPECT_EQ(storage_utilization_percent(u64_max / 2 + 1, u64_max), 51);
}

// The page limit rises to the page count when more pages exist than the ceiling allows:
// 134,217,728 bytes hold 32,768 pages, but 40,000 are allocated, so the limit becomes 40,000 pages
// or 163,840,000 bytes and the flag is set. At exactly 32,768 pages the flag stays false, although
// the utilisation is 100.
TEST(StorageSizesFigures, Table) {
    struct Case {
        const char* what;
        // In order: page size, page count, free pages, configured ceiling in bytes.
        StorageMeasurement m;
        // In order: page limit; allocated, used and free bytes; byte limit; whether the ceiling is
        // exceeded; percent; band.
        StorageSizes expected;
    };
    // In the first row 1000 pages take 4,096,000 bytes; the 10 free ones are 40,960 of these and
    // the other 990 are 4,055,040, about 1.5 percent of the ceiling, hence 2. A ceiling of 12,388
    // bytes is cut to 3 whole pages, 12,288 bytes, and one page of three rounds up to 34. With a
    // page size of zero the page count survives and the byte figures are zero.
    const Case cases[] = {
        {"below the ceiling",
         {4096, 1000, 10, 268'435'456},
         {65536, 4'096'000, 4'055'040, 40'960, 268'435'456, false, 2, StoragePressure::normal}},
        {"larger than a smaller ceiling",
         {4096, 40'000, 0, 134'217'728},
         {40'000, 163'840'000, 163'840'000, 0, 163'840'000, true, 100, StoragePressure::critical}},
        {"exactly at the ceiling",
         {4096, 32768, 0, 134'217'728},
         {32768, 134'217'728, 134'217'728, 0, 134'217'728, false, 100, StoragePressure::critical}},
        {"ceiling not a whole number of pages",
         {4096, 1, 0, 4096 * 3 + 100},
         {3, 4096, 4096, 0, 12288, false, 34, StoragePressure::normal}},
        {"products saturate",
         {u64_max, 2, 3, 4096},
         {2, u64_max, 0, u64_max, u64_max, true, 100, StoragePressure::critical}},
        {"no page size", {0, 5, 1, 4096}, {5, 0, 0, 0, 0, false, 0, StoragePressure::normal}},
    };
    for (const auto& c : cases) EXPECT_EQ(storage_sizes(c.m), c.expected) << c.what;
}

// The delay doubles from 15 minutes: 15, 30, 60, 120, 240. A sixth doubling would give 480
// minutes, so the cap of 360 applies from there on, and it must still hold at the largest failure
// count.
TEST(OuiBackOff, DelayAfterEachFailure) {
    const std::pair<std::uint32_t, std::uint64_t> cases[] = {
        {1, 15 * 60'000}, {2, 30 * 60'000}, {3, hour},     {4, 2 * hour},
        {5, 4 * hour},    {6, 6 * hour},    {7, 6 * hour}, {4294967295u, 6 * hour},
    };
    for (const auto& [n, delay] : cases) EXPECT_EQ(oui_retry_delay_ms(n), delay) << n;
}

// The next attempt is the finish time plus the interval plus the jitter source modulo the jitter
// modulus: 1,000,000 + 86,400,000 + 100 = 87,400,100.
TEST(OuiJitter, SourceModulusAndNextAttempt) {
    // The first 16 hex digits are read as the number, here 0x64 = 100. The trailing f digits would
    // change the result if they were read too.
    const std::string hundred = "0000000000000064" + std::string(48, 'f');
    EXPECT_EQ(next_oui_attempt_ms(1'000'000, 24, hundred), 87'400'100u);
    // The modulus is 180,000 ms for each hour of the interval, a twentieth of it, and stops at 6
    // hours, which 120 hours reach exactly.
    EXPECT_EQ(oui_jitter_modulus(24), 4'320'000u);
    EXPECT_EQ(oui_jitter_modulus(119), 21'420'000u);
    EXPECT_EQ(oui_jitter_modulus(120), 21'600'000u);
    EXPECT_EQ(oui_jitter_modulus(168), 21'600'000u);
    // An interval of zero must still give a modulus of 1, since a remainder by zero is undefined.
    EXPECT_EQ(oui_jitter_modulus(0), 1u);
    EXPECT_EQ(next_oui_attempt_ms(77, 0, hundred), 77u);

    // 555 is the fallback for a digest that is absent or whose first 16 characters don't read as a
    // hex number. Characters after the sixteenth are ignored, as the row with the extra "00"
    // shows.
    const std::pair<std::optional<std::string>, std::uint64_t> sources[] = {
        {std::nullopt, 555},
        {std::string("ABCDEF0123456789"), 0xABCDEF0123456789ULL},
        {std::string("ffffffffffffffff") + "00", u64_max},
        {std::string("+00000000000000a"), 10},  // a sign and 15 digits read too
        {std::string("00000000000000a"), 555},  // too short
        {std::string("000000000000000g1"), 555},
        {std::string("-00000000000000a"), 555},
    };
    for (const auto& [digest, expected] : sources) EXPECT_EQ(oui_jitter_source(digest, 555), expected);

    // The jitter stays below the bound and depends on the content only.
    for (std::uint32_t hours : {24u, 100u, 168u, 8760u}) {
        for (const std::string& d : {hundred, std::string(64, 'f'), std::string("9") + std::string(63, '1')}) {
            const std::uint64_t at = next_oui_attempt_ms(5'000, hours, d);
            // Restates the modulus independently of the code under test: 24 hours give 4,320,000,
            // while 168 and 8760 both meet the cap.
            const std::uint64_t bound = std::min<std::uint64_t>(hours * 180'000ULL, 21'600'000);
            EXPECT_GE(at, 5'000 + hours * hour);
            EXPECT_LT(at, 5'000 + hours * hour + bound);
            // Moving the finish time by 4000 ms moves the next attempt by the same amount, so the
            // jitter doesn't depend on the clock.
            EXPECT_EQ(next_oui_attempt_ms(9'000, hours, d) - 9'000, at - 5'000);
        }
    }
    // The sum saturates; a wrapped result would lie in the distant past.
    EXPECT_EQ(next_oui_attempt_ms(u64_max - 5, 24, hundred), u64_max);
}

// A status under the "connected" policy with everything else at its default, so that each test
// sets only what it is about.
OuiUpdateStatus connected(std::uint32_t hours = 168) {
    OuiUpdateStatus s;
    s.policy = "connected";
    s.update_interval_hours = hours;
    return s;
}

TEST(OuiLifeCycle, StartFailSucceed) {
    auto running = oui_update_started(connected(), 1000);
    ASSERT_TRUE(running.has_value());
    EXPECT_EQ(running->last_attempt_status, "running");
    EXPECT_EQ(running->last_attempt_started_at_ms, 1000u);
    EXPECT_FALSE(running->next_attempt_at_ms.has_value());
    // Starting is refused while the status reads "running", whatever the time passed.
    auto twice = oui_update_started(*running, 2000);
    ASSERT_FALSE(twice.has_value());
    EXPECT_EQ(twice.error().message(), "an OUI registry update is already running");

    // Failures under "connected" back off; the fourth waits 2 hours, the
    // sixth and later 6 hours.
    OuiUpdateStatus s = *running;
    std::uint64_t now = 10'000;
    for (std::uint32_t n = 1; n <= 7; ++n, now += 1000) {
        // Each failure is applied to the previous failed status without a start in between, so the
        // counter grows from the record alone. The message is stored trimmed.
        s = oui_update_failed(s, now, "  download failed\n");
        EXPECT_EQ(s.consecutive_failures, n);
        EXPECT_EQ(s.last_attempt_status, "failed");
        EXPECT_EQ(s.last_error_message, "download failed");
        EXPECT_EQ(s.last_attempt_finished_at_ms, now);
        EXPECT_EQ(*s.next_attempt_at_ms - now, oui_retry_delay_ms(n));
    }
    // Failures record their finish time but leave the start time alone.
    EXPECT_EQ(s.last_attempt_started_at_ms, 1000u);

    const std::string digest = "0000000000000064" + std::string(48, '0');
    const auto ok = oui_update_succeeded(s, 1'000'000, digest);
    EXPECT_EQ(ok.last_attempt_status, "success");
    EXPECT_EQ(ok.consecutive_failures, 0u);
    EXPECT_FALSE(ok.last_error_message.has_value());
    // Success returns to the normal interval: 168 hours after the finish plus the jitter of 100
    // taken from the digest, with no trace of the back-off.
    EXPECT_EQ(ok.next_attempt_at_ms, 1'000'000 + 168 * hour + 100);

    // A default status isn't under the "connected" policy, so neither outcome schedules another
    // attempt.
    OuiUpdateStatus isolated;
    EXPECT_FALSE(oui_update_failed(isolated, 5, "x").next_attempt_at_ms.has_value());
    EXPECT_FALSE(oui_update_succeeded(isolated, 5, digest).next_attempt_at_ms.has_value());
    OuiUpdateStatus saturated = connected();
    // Both the failure counter and the time stop at their maximum; a counter wrapping to 0 would
    // restart the back-off.
    saturated.consecutive_failures = 4294967295u;
    EXPECT_EQ(oui_update_failed(saturated, u64_max - 1, "x").consecutive_failures, 4294967295u);
    EXPECT_EQ(oui_update_failed(saturated, u64_max - 1, "x").next_attempt_at_ms, u64_max);
}

TEST(OuiLifeCycle, Configure) {
    const InstalledOuiSnapshot installed{1'000'000, "0000000000000064" + std::string(48, '0')};
    // What the installed snapshot alone yields: 1,000,000 + 86,400,000 + 100 = 87,400,100.
    const std::uint64_t scheduled = 1'000'000 + 24 * hour + 100;

    // Isolated: no next attempt, whatever was scheduled.
    OuiUpdateStatus s = connected(24);
    s.next_attempt_at_ms = 5;
    s.last_attempt_status = "failed";
    auto iso = oui_update_configured(s, "isolated", 48, installed, 9);
    EXPECT_EQ(iso.policy, "isolated");
    EXPECT_EQ(iso.update_interval_hours, 48u);
    EXPECT_FALSE(iso.next_attempt_at_ms.has_value());
    // Changing the configuration doesn't erase the outcome of the last attempt.
    EXPECT_EQ(iso.last_attempt_status, "failed");

    // Unchanged schedule keeps its time.
    EXPECT_EQ(oui_update_configured(s, "connected", 24, installed, 9).next_attempt_at_ms, 5u);
    // Unchanged schedule without a time: from the installed snapshot, even in
    // the past; without a snapshot, now.
    s.next_attempt_at_ms.reset();
    // The current time is the largest possible, yet the result stays at the snapshot's schedule:
    // with policy and interval unchanged it isn't moved up to now.
    EXPECT_EQ(oui_update_configured(s, "connected", 24, installed, u64_max).next_attempt_at_ms, scheduled);
    EXPECT_EQ(oui_update_configured(s, "connected", 24, std::nullopt, 42).next_attempt_at_ms, 42u);
    // A changed interval or policy: never before now.
    EXPECT_EQ(oui_update_configured(OuiUpdateStatus{}, "connected", 24, installed, 7).next_attempt_at_ms, scheduled);
    // Here the policy changes, and now lies 1 ms past the snapshot's schedule, so the later of the
    // two wins.
    EXPECT_EQ(oui_update_configured(OuiUpdateStatus{}, "connected", 24, installed, scheduled + 1).next_attempt_at_ms,
              scheduled + 1);
    EXPECT_EQ(oui_update_configured(connected(24), "connected", 25, std::nullopt, 3).next_attempt_at_ms, 3u);
}

TEST(OuiLifeCycle, BoundedErrorCutsAtACharacterBoundary) {
    // Text that is blank after trimming is replaced by a fixed message, so the stored error is
    // never empty.
    EXPECT_EQ(bounded_error(" \t\n"), "notification delivery failed");
    EXPECT_EQ(bounded_error(std::string(512, 'x')), std::string(512, 'x'));
    // A three-byte character at bytes 511..513 is left out whole.
    const std::string text = std::string(510, 'x') + "\xE2\x9C\x93" + "tail";
    EXPECT_EQ(bounded_error(text), std::string(510, 'x'));
    // The two-byte character would fill bytes 512 and 513; cutting at 512 would leave half of it,
    // so only 511 bytes remain.
    const std::string two = std::string(511, 'x') + "\xC3\xA9";
    EXPECT_EQ(bounded_error(two), std::string(511, 'x'));
    // Trimming covers Unicode spaces as well: U+00A0 in front and U+2003 at the end.
    EXPECT_EQ(bounded_error("\xC2\xA0 trimmed \xE2\x80\x83"), "trimmed");
}

TEST(ShortenedForms, DeviceDetailWithoutItsLastFiveMembers) {
    const std::string summary =
        R"({"id":1,"mac_address":"02:00:00:00:00:01","display_name":null,"current_address":null,"interface":null,)"
        R"("reachable":false,"snmp_available":false,"last_seen_ms":5,"scan_status":"success",)"
        R"("vendor":{"status":"unknown","name":null,"registry":null,"prefix":null}})";
    // Besides the last five members this leaves out two nullable ones in the middle, which the
    // array form below has to spell out as null.
    auto object = json::from_text<DeviceDetail>(
        R"({"device":)" + summary + R"(,"first_seen_ms":1,"pinned":false,"addresses":[],"current_oids":[]})");
    ASSERT_TRUE(object.has_value()) << object.error().message();
    EXPECT_FALSE(object->vendor_profile.has_value());
    EXPECT_FALSE(object->managed_identity.has_value());
    EXPECT_TRUE(object->managed_interfaces.empty());
    EXPECT_FALSE(object->expected_attachment.has_value());
    EXPECT_TRUE(object->expected_lldp_adjacencies.empty());
    EXPECT_FALSE(object->notes.has_value());

    // An array is read by position, so it may only drop members from the end: seven of twelve
    // values are enough.
    auto array = json::from_text<DeviceDetail>("[" + summary + R"(,1,false,null,null,[],[]])");
    ASSERT_TRUE(array.has_value()) << array.error().message();
    EXPECT_EQ(*array, *object);
    auto too_short = json::from_text<DeviceDetail>("[" + summary + R"(,1,false,null,null,[]])");
    ASSERT_FALSE(too_short.has_value());
    // The message names the full count of 12, although 7 are accepted.
    EXPECT_EQ(too_short.error().text(), "invalid length 6, expected struct DeviceDetail with 12 elements");

    // Both pinned and addresses are absent here; the error names only pinned.
    auto missing =
        json::from_text<DeviceDetail>(R"({"device":)" + summary + R"(,"first_seen_ms":1,"current_oids":[]})");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().text(), "missing field `pinned`");
}

TEST(ShortenedForms, ProviderStatusFromThreeElements) {
    auto r = json::from_text<NotificationProviderStatus>(R"(["email","warning",1])");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // The five members after the third element take their defaults: two zeros and three empty
    // optionals.
    EXPECT_EQ(*r, (NotificationProviderStatus{"email", "warning", 1, 0, 0, std::nullopt, std::nullopt, std::nullopt}));
    auto one = json::from_text<NotificationProviderStatus>(R"(["email"])");
    ASSERT_FALSE(one.has_value());
    EXPECT_EQ(one.error().text(), "invalid length 1, expected struct NotificationProviderStatus with 8 elements");
}

}  // namespace
}  // namespace corvane::records
