// Retention batches against a reference model, protected events, the
// maintenance record, and a database at its ceiling.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <random>

#include "libs/persistence/write/retention.hpp"
#include "libs/persistence/store.hpp"
#include "libs/persistence/tests/support.hpp"

namespace corvane::persistence::sqlite {
namespace {

using test_support::arp_sighting;
using test_support::scan_run;
using test_support::sqlite3_cli;
using test_support::TempDir;

// Checks how old rows leave the store, from a single pruning batch up to a publish that needs
// space first. Rows are planted by SQL with small times, so age is decided by the cut-offs passed
// in or by the distance to this time. A batch removes rows past their cut-off or beyond a cap; a
// maintenance run repeats batches and records the outcome in its own row. Rows still in use, such
// as active gateways and events that something refers to, have to survive both rules.
constexpr std::uint64_t retention_t0 = 1'700'000'000'000;

struct RetentionFixture : test_support::StoreFile {
    using StoreFile::StoreFile;

    // Runs one batch in its own transaction and commits it, so that the sqlite3 tool can see the
    // result. A failed batch is reported and returns 0, which also ends the loop of a caller that
    // runs until nothing is removed.
    std::uint64_t batch(const retention::Cutoffs& cutoffs, const records::RetentionPolicy& policy, std::int64_t size) {
        auto& db = store.connection();
        auto tx = Transaction::begin(db, TransactionMode::deferred).value();
        auto removed = retention::prune_batch(db, cutoffs, policy, size);
        EXPECT_TRUE(removed) << removed.error().text();
        EXPECT_TRUE(tx.commit());
        return removed.value_or(0);
    }
};

TEST(RetentionBatch, InactiveGatewayRowsBeyondTheCapGoOldestFirstAsTheModelSays) {
    for (std::int64_t batch_size : {2, 1000}) {
        SCOPED_TRACE(batch_size);
        RetentionFixture f;
        // Ten inactive rows with shuffled times (two share a time: the id
        // decides), all newer than the cut-off, and two active old ones.
        std::vector<std::int64_t> times = {50, 20, 90, 20, 70, 10, 60, 30, 80, 40};
        std::string inserts;
        for (std::size_t i = 0; i < times.size(); ++i)
            inserts += fmt::format(
                "INSERT INTO gateway_evidence (id, address_family, interface, next_hop, metric, source,"
                " first_observed_ms, last_observed_ms, active, resolution_status, candidate_count, confidence)"
                " VALUES ({}, 4, 'lan0', '10.0.0.1', {}, 'linux_proc_ipv4', 0, {}, 0, 'unresolved', 0, 'unknown');",
                i + 1, i, times[i]);
        // Time 1 is older than the cut-off of 5, so just the active flag protects these two rows.
        // They must not count toward the cap either: 12 rows against a cap of 7 would remove 5
        // instead of 3.
        inserts +=
            "INSERT INTO gateway_evidence (id, address_family, interface, next_hop, metric, source,"
            " first_observed_ms, last_observed_ms, active, resolution_status, candidate_count, confidence)"
            " VALUES (11, 4, 'lan0', '10.0.0.2', 0, 'linux_proc_ipv4', 0, 1, 1, 'unresolved', 0, 'unknown'),"
            " (12, 4, 'lan0', '10.0.0.3', 0, 'linux_proc_ipv4', 0, 1, 1, 'unresolved', 0, 'unknown');";
        f.sql(inserts);
        auto policy = retention_policy_for(records::RetentionProfile::compact);
        policy.max_gateway_evidence = 7;
        retention::Cutoffs cutoffs{0, 0, 0, 0, 5};  // row times equal to 5 would stay

        // Reference: (time, id) ascending; the first count - cap rows go,
        // at most batch_size per batch.
        std::vector<std::pair<std::int64_t, std::int64_t>> model;
        // Sorted pairs begin (10, 6), (20, 2), (20, 4), so those three ids go. With a batch size
        // of 2 the first batch ends between the two rows of time 20, which makes the order by id
        // visible.
        for (std::size_t i = 0; i < times.size(); ++i) model.emplace_back(times[i], i + 1);
        std::sort(model.begin(), model.end());
        std::vector<std::uint64_t> removed_per_batch;
        while (true) {
            std::uint64_t removed = f.batch(cutoffs, policy, batch_size);
            if (removed == 0) break;
            removed_per_batch.push_back(removed);
            // Ten rows against a cap of 7 leave 3 to remove: a batch size of 2 gives 2 and then 1,
            // a size of 1000 gives 3 at once.
            std::size_t expected = std::min<std::size_t>(model.size() - 7, static_cast<std::size_t>(batch_size));
            EXPECT_EQ(removed, expected);
            model.erase(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(expected));
            std::string ids;
            std::vector<std::int64_t> kept;
            for (auto& [time, id] : model) kept.push_back(id);
            std::sort(kept.begin(), kept.end());
            // The trailing comma matches the one that the query appends to its list.
            for (auto id : kept) ids += fmt::format("{},", id);
            EXPECT_EQ(f.sql("SELECT group_concat(id, ',') || ',' FROM (SELECT id FROM gateway_evidence WHERE active = 0"
                            " ORDER BY id)"),
                      ids);
        }
        EXPECT_EQ(removed_per_batch,
                  (batch_size == 2 ? std::vector<std::uint64_t>{2, 1} : std::vector<std::uint64_t>{3}));
        EXPECT_EQ(f.sql("SELECT COUNT(*) FROM gateway_evidence WHERE active = 1"), "2");
    }
}

TEST(RetentionBatch, ProtectedEventsSurviveAgeAndCapWhileOthersGo) {
    RetentionFixture f;
    f.sql(
        "INSERT INTO devices (id, mac_address, first_seen_ms, last_seen_ms, monitoring_level)"
        " VALUES (1, '02:00:00:00:00:01', 1, 1, 'monitored');"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 8)"
        " INSERT INTO events (id, kind, severity, occurred_at_ms, details_json)"
        " SELECT i, 'scan_failed', 'warning', i, '{}' FROM n;"
        "INSERT INTO device_availability_conditions VALUES (1, 3, 1, 1);"
        "INSERT INTO scan_failure_conditions VALUES ('lan0', 'arp', 3, 1, 2);"
        "INSERT INTO notification_deliveries (event_id, channel, status, attempts, next_attempt_at_ms) VALUES"
        " (3, 'webhook', 'pending', 0, 1), (4, 'webhook', 'failed', 9, 1), (5, 'webhook', 'failed', 10, 1);"
        "INSERT INTO notification_deliveries (event_id, channel, status, attempts, next_attempt_at_ms,"
        " delivered_at_ms) VALUES (6, 'webhook', 'delivered', 1, 1, 1);");
    // Events 1 and 2 are held by the open conditions, 3 by a pending delivery and 4 by a failed
    // one with 9 attempts. Event 5 has used 10 attempts, 6 is delivered, and 7 and 8 have no
    // reference, so these four may go.
    auto policy = retention_policy_for(records::RetentionProfile::compact);
    policy.max_events = 1;
    // Age path: everything is older than the cut-off.
    f.batch({0, 0, 0, 1'000, 0}, policy, 1000);
    EXPECT_EQ(f.sql("SELECT group_concat(id) FROM (SELECT id FROM events ORDER BY id)"), "1,2,3,4");
    // Cap path only.
    f.sql(
        "INSERT INTO events (id, kind, severity, occurred_at_ms, details_json) VALUES (9, 'scan_failed', 'info', 0,"
        " '{}')");
    // Five events stand against a cap of 1, but only event 9 is unprotected. The table stays at
    // four rows: protection outranks the cap.
    f.batch({0, 0, 0, 0, 0}, policy, 1000);
    EXPECT_EQ(f.sql("SELECT group_concat(id) FROM (SELECT id FROM events ORDER BY id)"), "1,2,3,4");
}

TEST(StorageMaintenance, RecordsItsOutcomeAndStopsAtTheFirstEmptyBatch) {
    auto policy = retention_policy_for(records::RetentionProfile::compact);
    policy.prune_batch_size = 2;
    RetentionFixture f(policy);
    auto empty = f.store.run_storage_maintenance(32, 256).value();
    // Nothing was eligible, so the run ends without using its 32 batches, yet it still writes a
    // maintenance row.
    EXPECT_EQ(empty.last_rows_removed, 0u);
    EXPECT_FALSE(empty.more_eligible);
    EXPECT_EQ(f.sql("SELECT last_started_at_ms, last_finished_at_ms, last_rows_removed, more_eligible,"
                    " last_incremental_vacuum_pages, last_error IS NULL FROM storage_maintenance"),
              fmt::format("{0}|{0}|0|0|0|1", retention_t0));
    // Seven old scan runs: three batches of 2, 2, 2 and one of 1.
    for (int i = 0; i < 7; ++i)
        f.sql(
            "INSERT INTO scan_runs (interface, collector, status, started_at_ms,"
            " finished_at_ms, result_count, issue_count) VALUES ('x', 'arp', 'success', 0, 0, 0, 0)");
    auto once = f.store.run_storage_maintenance(1, 64).value();
    EXPECT_EQ(once.last_rows_removed, 2u);
    // The one batch allowed removes 2 of 7 rows, and the flag tells the caller that another run is
    // worthwhile.
    EXPECT_TRUE(once.more_eligible);
    // The recorded figure equals the 64 passed in, whereas the empty run above recorded 0 although
    // it was given 256.
    EXPECT_EQ(once.last_incremental_vacuum_pages, 64u);
    auto rest = f.store.prune_storage().value();
    EXPECT_EQ(rest.last_rows_removed, 5u);
    EXPECT_FALSE(rest.more_eligible);
    // The row describes the latest run, so it holds 5 and not the total of 7.
    EXPECT_EQ(f.sql("SELECT COUNT(*), (SELECT last_rows_removed || '|' || more_eligible FROM storage_maintenance)"
                    " FROM scan_runs"),
              "0|5|0");
}

TEST(StorageMaintenance, ProfileChangeSavesPresetsPrunesAndReports) {
    RetentionFixture f;
    auto status = f.store.update_retention_profile(records::RetentionProfile::extended);
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(status->policy, retention_policy_for(records::RetentionProfile::extended));
    EXPECT_EQ(f.sql("SELECT profile, maximum_database_bytes, prune_batch_size, updated_at_ms FROM retention_policy"),
              fmt::format("extended|536870912|2000|{}", retention_t0));
    // A start time in this table shows that the profile change also ran maintenance, not just
    // saved the policy.
    EXPECT_EQ(f.sql("SELECT last_started_at_ms FROM storage_maintenance"), std::to_string(retention_t0));
}

TEST(FullDatabase, AFileAtItsCeilingRecordsTheNextRunAfterPruning) {
    RetentionFixture f(retention_policy_for(records::RetentionProfile::compact));
    // Old runs whose issues fill the file past the 128 MiB ceiling.
    f.sql(
        "INSERT INTO scan_runs (id, interface, collector, status, started_at_ms, finished_at_ms, result_count,"
        " issue_count) VALUES (1, 'x', 'arp', 'failed', 0, 0, 0, 1);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 140)"
        " INSERT INTO scan_issues (scan_run_id, message) SELECT 1, hex(randomblob(500000)) FROM n;"
        "PRAGMA wal_checkpoint(TRUNCATE);");
    // Hex doubles 500000 random bytes to 1000000 characters, so 140 issues take about 140 MB. At
    // 4096 bytes a page, 32768 pages are 128 MiB; the check proves that the file really is at the
    // ceiling before the publish, and the checkpoint has moved the pages out of the log.
    ASSERT_GE(std::stoull(f.sql("PRAGMA page_count")), 32768u);
    std::vector<collector::Observation> seen;
    for (std::uint32_t i = 0; i < 2000; ++i)
        seen.push_back(arp_sighting("lan0", test_support::test_ipv4(i), test_support::test_mac(i)));
    auto result = f.store.publish(scan_run("lan0", retention_t0, std::move(seen)));
    ASSERT_TRUE(result) << result.error().text();
    // The old run is gone and the new one is stored, so publishing made room by pruning instead of
    // returning a full-database error. The issues that filled the file went with their run.
    EXPECT_EQ(f.sql("SELECT interface FROM scan_runs"), "lan0");
    EXPECT_EQ(f.sql("SELECT COUNT(*) FROM scan_issues"), "0");
    EXPECT_EQ(f.sql("SELECT COUNT(*) FROM devices"), "2000");
    EXPECT_EQ(f.sql("PRAGMA integrity_check"), "ok");
}

}  // namespace
}  // namespace corvane::persistence::sqlite
