/*
 * Pins the arithmetic that turns page counts and a byte ceiling into storage figures, then checks
 * the same figures read from a real database file. The file tests share a fixture that creates the
 * database and closes it again, so each body starts with a migrated file and no open connection.
 * The sqlite3 tool then alters rows from another process, and a reader must report what that
 * process committed. The last tests cover the retention policy: which rule reports first when a
 * stored row is bad, and what the built-in profiles hold.
 */
#include "libs/persistence/read/storage.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "libs/persistence/files.hpp"
#include "libs/persistence/reader.hpp"
#include "libs/persistence/write/retention.hpp"
#include "libs/persistence/store.hpp"
#include "libs/persistence/tests/support.hpp"

namespace corvane::persistence::sqlite {
namespace {

using records::StoragePressure;
using test_support::sqlite3_cli;
using test_support::TempDir;

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

TEST(StorageFigures, FromPagesAndCeiling) {
    // The first four fields are the arguments in call order, the rest are the expected figures.
    // Rows are positional, so a field added in the middle shifts every value after it.
    struct Case {
        std::uint64_t page_size, page_count, freelist, ceiling;
        std::uint64_t allocated, reclaimable, used, maximum_pages, maximum_bytes;
        int percent;
        StoragePressure pressure;
        bool converging;
    };
    // Rows are written in multiples of one page, so byte figures can be checked by eye: 100 pages
    // with 10 free leave 90 * p in use.
    constexpr std::uint64_t p = 4096;
    // The percentage compares allocated pages, free ones included, with the ceiling and rounds up:
    // 841 of 1000 is 84.1 % and reports 85. It stops at 100, and a ceiling of 0 gives 0 instead of
    // a division by zero. The rows place advisory at 70, warning at 85 and critical at 95. A page
    // size of 0 must not divide either: the maximum falls back to the page count.
    const Case cases[] = {
        {p, 100, 10, 1000 * p, 100 * p, 10 * p, 90 * p, 1000, 1000 * p, 10, StoragePressure::normal, false},
        {p, 690, 0, 1000 * p, 690 * p, 0, 690 * p, 1000, 1000 * p, 69, StoragePressure::normal, false},
        // 69.1 % rounds up into the advisory band.
        {p, 691, 0, 1000 * p, 691 * p, 0, 691 * p, 1000, 1000 * p, 70, StoragePressure::advisory, false},
        {p, 700, 0, 1000 * p, 700 * p, 0, 700 * p, 1000, 1000 * p, 70, StoragePressure::advisory, false},
        {p, 841, 0, 1000 * p, 841 * p, 0, 841 * p, 1000, 1000 * p, 85, StoragePressure::warning, false},
        {p, 950, 0, 1000 * p, 950 * p, 0, 950 * p, 1000, 1000 * p, 95, StoragePressure::critical, false},
        {p, 1000, 0, 1000 * p, 1000 * p, 0, 1000 * p, 1000, 1000 * p, 100, StoragePressure::critical, false},
        // Above the ceiling: the reported maximum is what is allocated.
        {p, 1200, 300, 1000 * p, 1200 * p, 300 * p, 900 * p, 1200, 1200 * p, 100, StoragePressure::critical, true},
        // A ceiling that is not whole pages counts its whole pages.
        {p, 10, 0, 1000 * p + 100, 10 * p, 0, 10 * p, 1000, 1000 * p, 1, StoragePressure::normal, false},
        // More free pages than pages (a corrupt report) gives no negative use.
        {p, 10, 20, 1000 * p, 10 * p, 20 * p, 0, 1000, 1000 * p, 1, StoragePressure::normal, false},
        {p, 10, 0, 0, 10 * p, 0, 10 * p, 10, 10 * p, 0, StoragePressure::normal, true},
        {p, 0, 0, 1000 * p, 0, 0, 0, 1000, 1000 * p, 0, StoragePressure::normal, false},
        // Sizes saturate instead of wrapping.
        {65536, u64_max / 2, u64_max / 2, 1000 * p, u64_max, u64_max, 0, u64_max / 2, u64_max, 100,
         StoragePressure::critical, true},
        {0, 10, 0, 1000 * p, 0, 0, 0, 10, 0, 0, StoragePressure::normal, false},
    };
    for (const auto& c : cases) {
        // The rows have no names, so the four inputs identify the one that failed.
        SCOPED_TRACE(::testing::Message()
                     << c.page_size << " x " << c.page_count << ", free " << c.freelist << ", ceiling " << c.ceiling);
        auto f = read::storage_figures(c.page_size, c.page_count, c.freelist, c.ceiling);
        EXPECT_EQ(f.allocated_bytes, c.allocated);
        EXPECT_EQ(f.reclaimable_bytes, c.reclaimable);
        EXPECT_EQ(f.used_bytes, c.used);
        EXPECT_EQ(f.maximum_pages, c.maximum_pages);
        EXPECT_EQ(f.maximum_bytes, c.maximum_bytes);
        EXPECT_EQ(f.utilization_percent, c.percent);
        EXPECT_EQ(f.pressure, c.pressure);
        EXPECT_EQ(f.ceiling_converging, c.converging);
    }
}

// Leaves a freshly migrated database on disk for each test, with the store that made it already
// closed.
class StoredFile : public ::testing::Test {
protected:
    void SetUp() override {
        // No policy is given, so the file gets the default profile that the status test expects. A
        // failed assertion here makes gtest skip the test body.
        auto store = SqliteStore::open_internal(path, std::nullopt, [] { return std::uint64_t{42}; });
        ASSERT_TRUE(store) << store.error().message();
        // The store closes here: the last connection removes the -wal.
    }
    // Must stay declared before the path, whose initializer uses it.
    TempDir dir;
    std::filesystem::path path = dir / "corvane.db";
};

TEST_F(StoredFile, StatusOfARealFileWithoutWal) {
    // Shows that the fixture's store closed cleanly; a leftover WAL would spoil the zero WAL size
    // expected below.
    ASSERT_FALSE(std::filesystem::exists(sidecar(path, "-wal")));
    // Opened before the tool writes, so the status below also shows that an idle reader picks up a
    // later commit from another process.
    auto reader = SqliteReader::open(path);
    ASSERT_TRUE(reader) << reader.error().message();
    // The insert makes sure row 1 exists, whether or not the store already created it. The
    // checkpoint prints busy|log|checkpointed, so a leading "0|" means that nothing blocked it and
    // the WAL was truncated to zero bytes.
    ASSERT_TRUE(sqlite3_cli(path,
                            "INSERT INTO storage_maintenance (id) VALUES (1) ON CONFLICT DO NOTHING; "
                            "UPDATE storage_maintenance SET last_started_at_ms = 7, last_finished_at_ms = 9,"
                            " last_rows_removed = 3, more_eligible = 1, last_incremental_vacuum_pages = 2,"
                            " last_error = 'disk full' WHERE id = 1; PRAGMA wal_checkpoint(TRUNCATE);")
                    .find("0|") == 0);
    auto status = reader->storage_status();
    ASSERT_TRUE(status) << status.error().message();
    // The page count comes from a separate process, so the reader's figures are not compared with
    // themselves.
    auto pages = std::stoull(sqlite3_cli(path, "PRAGMA page_count"));
    EXPECT_EQ(status->page_size_bytes, 4096u);
    EXPECT_EQ(status->allocated_pages, pages);
    EXPECT_EQ(status->database_file_bytes, std::filesystem::file_size(path));
    EXPECT_EQ(status->database_file_bytes, pages * 4096);
    EXPECT_EQ(status->wal_file_bytes, 0u);
    EXPECT_EQ(status->policy, retention_policy_for(records::RetentionProfile::default_));
    EXPECT_EQ(status->configured_maximum_bytes, 268435456u);
    // The ceiling in pages: 268435456 / 4096 = 65536.
    EXPECT_EQ(status->maximum_pages, 65536u);
    // A new file fills far less than 1 % of the ceiling, and rounding up makes that 1.
    EXPECT_EQ(status->utilization_percent, 1);
    EXPECT_EQ(status->pressure, StoragePressure::normal);
    // Migration alone adds no counted rows; a default-constructed value has every count at zero.
    EXPECT_EQ(status->counts, records::DatabaseCounts{});
    EXPECT_EQ(status->maintenance.last_started_at_ms, 7u);
    EXPECT_EQ(status->maintenance.last_finished_at_ms, 9u);
    EXPECT_EQ(status->maintenance.last_rows_removed, 3u);
    EXPECT_TRUE(status->maintenance.more_eligible);
    EXPECT_EQ(status->maintenance.last_incremental_vacuum_pages, 2u);
    EXPECT_EQ(status->maintenance.last_error, "disk full");

    // Without a path the file counts as its allocated pages and the WAL as empty.
    auto counts = read::query_counts(reader->connection());
    ASSERT_TRUE(counts);
    auto pathless = read::query_storage_status_with_counts(reader->connection(), std::nullopt, *counts);
    ASSERT_TRUE(pathless);
    EXPECT_EQ(pathless->database_file_bytes, pathless->allocated_bytes);
    EXPECT_EQ(pathless->wal_file_bytes, 0u);
}

// Counts are checked as a whole struct and for a single table.
TEST_F(StoredFile, CountsFollowTheTables) {
    sqlite3_cli(path,
                "PRAGMA foreign_keys = ON; INSERT INTO devices (mac_address, first_seen_ms, last_seen_ms)"
                " VALUES ('00:00:5e:00:53:01', 1, 2), ('00:00:5e:00:53:02', 1, 2);");
    auto reader = SqliteReader::open(path);
    ASSERT_TRUE(reader);
    auto counts = read::query_counts(reader->connection());
    ASSERT_TRUE(counts) << counts.error().message();
    // Only devices is set, so the comparison also fails if the insert is counted under another
    // table.
    records::DatabaseCounts expected;
    expected.devices = 2;
    EXPECT_EQ(*counts, expected);
    EXPECT_EQ(count_rows(reader->connection(), CountedTable::devices).value(), 2u);
    EXPECT_EQ(table_name(CountedTable::managed_identity_current), "managed_identity_current");
}

// A stored policy row altered behind the store's back (CHECKs switched off
// in the sqlite3 tool) is refused with the first failing rule.
TEST_F(StoredFile, StoredPolicyIsCheckedInOrder) {
    // The first member is the SET clause that damages the row, the second the exact message
    // expected.
    struct Case {
        std::string update;
        std::string error;
    };
    // Rows that break two rules fix the order. A negative duration is reported before a zero batch
    // size, and a zero limit before a negative update time. 4095 is positive but one byte short of
    // a 4096-byte page, so it reaches the whole-pages rule.
    const Case cases[] = {
        {"profile = 'Default'", "invalid retention profile in SQLite: Default"},
        {"device_retention_ms = -1, prune_batch_size = 0", "negative device retention in SQLite"},
        {"prune_batch_size = -1", "negative prune batch size in SQLite"},
        {"prune_batch_size = 0", "retention policy values must be greater than zero"},
        {"maximum_database_bytes = 4095", "retention database ceiling must be a positive whole number of pages"},
        {"updated_at_ms = -5, max_events = 0", "retention policy values must be greater than zero"},
        {"updated_at_ms = -5", "negative retention policy update time in SQLite"},
        {"max_snmp_oids_per_device = -2", "negative maximum current OIDs per device in SQLite"},
    };
    // Keeps an undamaged copy of the row. A table made by CREATE TABLE AS carries over no
    // constraints, and it lets every case start from the same values.
    sqlite3_cli(path, "CREATE TABLE saved AS SELECT * FROM retention_policy");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.update);
        sqlite3_cli(path,
                    "PRAGMA ignore_check_constraints = ON; DELETE FROM retention_policy;"
                    " INSERT INTO retention_policy SELECT * FROM saved;"
                    " UPDATE retention_policy SET " +
                        c.update + " WHERE id = 1;");
        auto reader = SqliteReader::open(path);
        ASSERT_TRUE(reader);
        auto policy = read::query_retention_policy(reader->connection());
        // The bad row must surface as an error; falling back to a default policy would fail here.
        ASSERT_FALSE(policy);
        EXPECT_EQ(policy.error().kind(), collector::CollectorError::Kind::sink);
        EXPECT_EQ(policy.error().text(), c.error);
        // Opening the store reads the same row and fails the same way.
        auto store = SqliteStore::open_internal(path);
        ASSERT_FALSE(store);
        EXPECT_EQ(store.error().text(), c.error);
    }
}

}  // namespace
}  // namespace corvane::persistence::sqlite

namespace corvane::persistence::sqlite {
namespace {

TEST(RetentionPresets, EveryProfileIsValidWithItsPageCeiling) {
    // Ceilings in pages, each twice the one before; the loop multiplies by 4096, so 32768 pages
    // stand for 134217728 bytes.
    const std::pair<records::RetentionProfile, std::uint64_t> ceilings[] = {
        {records::RetentionProfile::compact, 32768},
        {records::RetentionProfile::default_, 65536},
        {records::RetentionProfile::extended, 131072},
    };
    for (const auto& [profile, pages] : ceilings) {
        auto policy = retention_policy_for(profile);
        EXPECT_EQ(policy.profile, profile);
        // Presets must pass the same validation as any other policy, which includes the
        // whole-pages rule for the ceiling.
        EXPECT_TRUE(policy.validate());
        EXPECT_EQ(policy.maximum_database_bytes, pages * 4096);
        // Events and topology evidence are kept equally long in each profile; changing one
        // duration means changing the other.
        EXPECT_EQ(policy.event_retention_ms, policy.topology_evidence_retention_ms);
    }
}

}  // namespace
}  // namespace corvane::persistence::sqlite
