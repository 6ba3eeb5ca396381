// The registry update lifecycle row on a store file: start, failure back-off,
// success and configuration, checked with the sqlite3 tool.

#include <gtest/gtest.h>

#include <string>

#include "libs/persistence/write/oui.hpp"
#include "libs/persistence/store.hpp"
#include "libs/persistence/tests/support.hpp"

namespace corvane::persistence::sqlite {
namespace {

// Drives the stored update lifecycle through configuration, start, failure and success, then swaps
// whole registries under a device that is already stored. The lifecycle functions take the current
// time as an argument, so an expected next attempt can be computed exactly. Results are read from
// the returned value, from the file through SQL, or from both. Later steps in a test build on the
// state that earlier ones left.
constexpr std::uint64_t oui_t0 = 1'700'000'000'000;
constexpr std::uint64_t minute = 60'000;

collector::OuiRegistryConfig connected(std::uint32_t hours) { return {collector::OuiUpdatePolicy::connected, hours}; }

TEST(OuiLifecycle, FailuresBackOffFromFifteenMinutesToSixHours) {
    test_support::StoreFile file;
    Connection& db = file.store.connection();
    ASSERT_TRUE(configure_oui_updates(db, connected(24), oui_t0));
    // Without a registry, connecting makes an update due at once.
    EXPECT_EQ(file.sql("SELECT policy || ' ' || update_interval_hours || ' ' || next_attempt_at_ms"
                       " FROM oui_update_lifecycle"),
              "connected 24 " + std::to_string(oui_t0));

    // Minutes to wait after failure 1, 2, 3 and so on: doubling from 15 up to a ceiling of 360.
    // Doubling 240 would give 480, so the sixth wait meets the ceiling and the seventh shows that
    // it holds.
    const std::uint64_t waits[] = {15, 30, 60, 120, 240, 360, 360};
    std::uint64_t now = oui_t0;
    for (std::size_t i = 0; i < std::size(waits); ++i) {
        SCOPED_TRACE(i);
        auto started = mark_oui_update_started(db, now);
        ASSERT_TRUE(started) << started.error().text();
        EXPECT_EQ(started->update.last_attempt_status, "running");
        // While an update runs there is no next attempt; recording the outcome sets it again.
        EXPECT_EQ(started->update.next_attempt_at_ms, std::nullopt);
        auto again = mark_oui_update_started(db, now);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().text(), "an OUI registry update is already running");

        // The wait counts from the failure time, now + 1, so the first round expects oui_t0 + 1 +
        // 900000 ms. The blanks around the message must be trimmed before it is stored.
        auto failed = mark_oui_update_failed(db, now + 1, "  download refused  ");
        ASSERT_TRUE(failed) << failed.error().text();
        EXPECT_EQ(failed->update.next_attempt_at_ms, now + 1 + waits[i] * minute);
        EXPECT_EQ(file.sql("SELECT last_attempt_status || '|' || last_error_message || '|' || consecutive_failures"
                           " FROM oui_update_lifecycle"),
                  "failed|download refused|" + std::to_string(i + 1));
        // 1000 minutes exceed the longest wait of 360, so the following start comes after the
        // stored next attempt.
        now += 1000 * minute;
    }

    auto ok = mark_oui_update_succeeded(db, now);
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(file.sql("SELECT last_attempt_status || '|' || ifnull(last_error_message, '-') || '|' ||"
                       " consecutive_failures FROM oui_update_lifecycle"),
              "success|-|0");
    // No registry stored: the jitter comes from the time itself.
    const std::uint64_t next = now + 24 * 60 * minute + now % (24 * 3 * minute);
    // The jitter stays below 24 * 3 = 72 minutes, or 4320000 ms. Here now is oui_t0 + 420000000,
    // which leaves a remainder of 3200000, so the attempt is due 86400000 + 3200000 = 89600000 ms
    // after now.
    EXPECT_EQ(ok->update.next_attempt_at_ms, next);

    // The same connected policy keeps the stored next attempt.
    ASSERT_TRUE(configure_oui_updates(db, connected(24), now + 5));
    EXPECT_EQ(file.sql("SELECT next_attempt_at_ms FROM oui_update_lifecycle"), std::to_string(next));
}

TEST(OuiLifecycle, IsolatedCountsFailuresWithoutSchedulingAnAttempt) {
    test_support::StoreFile file;
    Connection& db = file.store.connection();
    ASSERT_TRUE(configure_oui_updates(db, {collector::OuiUpdatePolicy::isolated, 48}, oui_t0));
    ASSERT_TRUE(mark_oui_update_started(db, oui_t0));
    // Three blanks trim to nothing, so a fixed text is stored instead; the failure still counts.
    auto failed = mark_oui_update_failed(db, oui_t0 + 1, "   ");
    ASSERT_TRUE(failed) << failed.error().text();
    EXPECT_EQ(file.sql("SELECT policy || '|' || ifnull(next_attempt_at_ms, '-') || '|' || consecutive_failures ||"
                       " '|' || last_error_message FROM oui_update_lifecycle"),
              "isolated|-|1|notification delivery failed");
    // A time SQLite cannot hold changes nothing.
    auto beyond = mark_oui_update_failed(db, std::uint64_t{1} << 63, "x");
    // 2^63 is one more than the largest signed 64-bit integer, the most an SQLite INTEGER can
    // hold.
    ASSERT_FALSE(beyond);
    EXPECT_EQ(beyond.error().text(), "value 9223372036854775808 exceeds SQLite INTEGER");
    EXPECT_EQ(file.sql("SELECT consecutive_failures FROM oui_update_lifecycle"), "1");
}

// The digest is one character repeated 64 times, not computed from the assignments, so a test
// passes another character when it needs to tell which snapshot is stored.
oui::RegistrySnapshot oui_registry(std::vector<oui::Assignment> assignments, char digest) {
    oui::RegistrySnapshot r;
    r.assignments = std::move(assignments);
    r.sha256 = std::string(64, digest);
    r.retrieved_at_ms = oui_t0;
    for (const auto& a : r.assignments) {
        if (a.registry == oui::AssignmentRegistry::ma_l) ++r.ma_l_count;
        if (a.registry == oui::AssignmentRegistry::ma_m) ++r.ma_m_count;
    }
    return r;
}

TEST(OuiRegistry, ALongerAssignmentRaisesVendorChangedAndAFailedReplacementKeepsTheOldOne) {
    test_support::StoreFile file;
    // A universally administered address, so that the registry decides.
    const std::string station = "00:1a:2b:00:00:02";
    // The device has to be stored before the first registry arrives, or there would be no vendor
    // to change.
    ASSERT_TRUE(file.store.publish(test_support::scan_run(
        "lan0", oui_t0, {test_support::arp_sighting("lan0", test_support::test_ipv4(2), station)})));
    // Both prefixes match the station: 001A2B is its first 24 bits and 001A2B0 its first 28.
    const oui::Assignment acme{"Acme", "Street 1", 0x001A2B, oui::AssignmentRegistry::ma_l};
    const oui::Assignment beta{"Beta", "Street 2", 0x001A2B0, oui::AssignmentRegistry::ma_m};
    // Lists vendor events in id order. A missing previous name prints as a dash, so the first one
    // begins with "->Acme". An event of another severity, or one tied to a scan run, would be left
    // out and fail the comparison.
    auto vendor_events = [&] {
        return file.sql(
            "SELECT ifnull(group_concat(ifnull(json_extract(details_json, '$.previous.name'), '-') || '>' ||"
            " json_extract(details_json, '$.current.name') || ' ' ||"
            " json_extract(details_json, '$.current.registry') || ' ' ||"
            " json_extract(details_json, '$.mac_address'), ','), '') FROM (SELECT * FROM events"
            " WHERE kind = 'vendor_changed' AND severity = 'info' AND scan_run_id IS NULL ORDER BY id)");
    };
    auto first = file.store.replace_oui_registry(oui_registry({acme}, 'a'));
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(first->sha256, std::string(64, 'a'));
    EXPECT_EQ(file.sql("SELECT ma_l_url FROM oui_registry_metadata"), "https://standards-oui.ieee.org/oui/oui.csv");
    const std::string unknown_to_acme = vendor_events();
    EXPECT_EQ(unknown_to_acme, "->Acme MA-L " + station);

    // The same contents again: no event.
    ASSERT_TRUE(file.store.replace_oui_registry(oui_registry({acme}, 'a')));
    EXPECT_EQ(vendor_events(), unknown_to_acme);

    // A longer MA-M prefix now matches the device.
    ASSERT_TRUE(file.store.replace_oui_registry(oui_registry({acme, beta}, 'b')));
    const std::string after_beta = vendor_events();
    EXPECT_EQ(after_beta, unknown_to_acme + ",Acme>Beta MA-M " + station);

    // Two assignments of one prefix fail; registry, metadata and events stay.
    auto refused = file.store.replace_oui_registry(oui_registry({acme, acme}, 'c'));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text().rfind("SQLite error: ", 0), 0u) << refused.error().text();
    EXPECT_EQ(
        file.sql("SELECT group_concat(organization, ',') FROM (SELECT * FROM oui_assignments ORDER BY prefix_bits)"),
        "Acme,Beta");
    // The refused snapshot carried digest c, so b shows that the metadata was kept along with the
    // assignments.
    EXPECT_EQ(file.sql("SELECT substr(sha256, 1, 1) FROM oui_registry_metadata"), "b");
    EXPECT_EQ(vendor_events(), after_beta);
}

}  // namespace
}  // namespace corvane::persistence::sqlite
