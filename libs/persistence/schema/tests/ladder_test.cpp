/*
 * Tests the climb of a SQLite file through numbered schema versions, both from an empty file and
 * from files stopped at an older version. Tests build a file in a temporary directory, may seed
 * rows, run the migration and then read the file mostly through the sqlite3 command line, apart
 * from the connection under test. Rows in schema_migrations carry the time given to the run that
 * applied them, so two fixed times tell an earlier run from a later one. Failing runs are checked
 * for what they leave committed as well as for their error text.
 */
#include "libs/persistence/schema/ladder.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "libs/persistence/schema/ladder_detail.hpp"
#include "libs/persistence/schema/tests/support.hpp"
#include "libs/persistence/tests/support.hpp"
#include "tests/support/paths.hpp"

namespace corvane::persistence::schema {
namespace {

namespace fs = std::filesystem;
using persistence::test_support::sqlite3_cli;
using persistence::test_support::TempDir;
using sqlite::Connection;
using test_support::cli_attempt;
using test_support::open_store;

constexpr std::uint64_t ladder_now_ms = 1'700'000'000'123;
// Must differ from ladder_now_ms, so that a version applied again or by the wrong run shows up in
// applied_at_ms.
constexpr std::uint64_t later_ms = 1'800'000'000'000;

// A file brought to `version` (the full ladder and its indexes at the latest).
void build_file(const fs::path& file, std::int64_t version, std::uint64_t at = ladder_now_ms) {
    auto db = open_store(file);
    // Only the latest version takes the public path of migrate followed by the index step. An
    // older target stops inside the ladder without that step, so an upgrade test reaches it first
    // in its second build.
    if (version == latest_schema_version) {
        auto migrated = migrate(db, at);
        ASSERT_TRUE(migrated) << migrated.error().message();
        auto indexed = ensure_foreign_key_indexes(db);
        ASSERT_TRUE(indexed) << indexed.error().message();
    } else {
        auto migrated = detail::migrate_up_to(db, at, version);
        ASSERT_TRUE(migrated) << migrated.error().message();
    }
}

void ladder_seed(const fs::path& file, const std::string& sql) {
    auto result = cli_attempt(file, sql);
    // A nonzero status means the shell could not run all of the SQL; its message is in result.out
    // and becomes the failure text.
    ASSERT_EQ(result.status, 0) << result.out;
}

std::string schema_text(const fs::path& file) { return sqlite3_cli(file, ".schema"); }

// Trailing newlines and spaces are cut because the command line output is compared without them.
// If the snapshot cannot be opened the result is an empty string, which then shows up as a schema
// difference.
std::string read_snapshot() {
    std::ifstream in(fs::path(corvane::test_support::source_dir()) / "libs/persistence/schema/tests/schema.sql");
    std::stringstream text;
    text << in.rdbuf();
    std::string snapshot = text.str();
    while (!snapshot.empty() && (snapshot.back() == '\n' || snapshot.back() == ' ')) snapshot.pop_back();
    return snapshot;
}

// The schema of a latest file is compared with the checked-in snapshot; on a
// difference the actual text is left beside the build for review.
void expect_snapshot_schema(const fs::path& file) {
    const auto actual = schema_text(file);
    if (actual == read_snapshot()) return;
    const auto written = fs::path(corvane::test_support::binary_dir()) / "schema.sql.actual";
    std::ofstream(written) << actual << '\n';
    // A nonfatal failure, so the caller's remaining checks still run and report.
    ADD_FAILURE() << "the schema differs from libs/persistence/schema/tests/schema.sql; actual text in " << written;
}

void expect_sound(const fs::path& file) {
    EXPECT_EQ(sqlite3_cli(file, "PRAGMA integrity_check;"), "ok");
    EXPECT_EQ(sqlite3_cli(file, "PRAGMA foreign_key_check;"), "");
}

// Gives one "version@time" item per applied version, separated by spaces. The ordered subquery
// feeds group_concat in ascending order, which the comparison with versions_through relies on.
std::string versions_of(const fs::path& file) {
    return sqlite3_cli(file,
                       "SELECT group_concat(version || '@' || applied_at_ms, ' ') FROM "
                       "(SELECT * FROM schema_migrations ORDER BY version);");
}

// Expected counterpart of versions_of when one run applied versions 1 to last: versions_through(2,
// 5) gives "1@5 2@5". The two formats must change together.
std::string versions_through(std::int64_t last, std::uint64_t at) {
    std::string text;
    for (std::int64_t version = 1; version <= last; ++version) {
        if (!text.empty()) text += ' ';
        text += std::to_string(version) + '@' + std::to_string(at);
    }
    return text;
}

TEST(SchemaLadder, FreshFileReachesTheLatestSchemaWithItsSingleRows) {
    TempDir dir;
    const auto file = dir / "fresh.db";
    build_file(file, latest_schema_version);

    expect_snapshot_schema(file);
    expect_sound(file);
    // The 26 is written out, so adding a version to the ladder makes this check fail until the
    // number is raised here and in the other tests.
    EXPECT_EQ(versions_of(file), versions_through(26, ladder_now_ms));
    // The shell joins columns with a bar and prints NULL as nothing. The first periods are in
    // milliseconds: 1209600000 is 14 days, 2592000000 is 30 and 15552000000 is 180. The last
    // column is the time passed to the migration.
    EXPECT_EQ(sqlite3_cli(file, "SELECT * FROM retention_policy;"),
              "1|1209600000|2592000000|15552000000|250000|20000|25000|16|500000|256|1000|7776000000|100000|"
              "7776000000|10000|100000|250000|250000|250000|100000|default|268435456|" +
                  std::to_string(ladder_now_ms));
    EXPECT_EQ(sqlite3_cli(file, "SELECT * FROM storage_maintenance;"), "1|||0|0|0|");
    EXPECT_EQ(sqlite3_cli(file, "SELECT * FROM oui_update_lifecycle;"), "1|isolated|168|||never|||0");
}

TEST(SchemaLadder, LatestFileOpensWithoutAnyChange) {
    TempDir dir;
    const auto file = dir / "latest.db";
    build_file(file, latest_schema_version, ladder_now_ms);
    const auto before = sqlite3_cli(file, ".dump");

    // The second run gets another time on purpose: a single row rewritten or restamped by it would
    // change the dump.
    build_file(file, latest_schema_version, later_ms);

    EXPECT_EQ(sqlite3_cli(file, ".dump"), before);
    EXPECT_EQ(versions_of(file), versions_through(26, ladder_now_ms));
}

TEST(SchemaLadder, NewerFileIsRefusedUnchanged) {
    TempDir dir;
    const auto latest = dir / "latest.db";
    build_file(latest, latest_schema_version);
    // Version 27 is one past the latest, 26, so this file has the full schema and differs only in
    // its recorded version.
    ladder_seed(latest, "INSERT INTO schema_migrations VALUES (27, 1);");
    // Only the version table: nothing else may be created.
    const auto bare = dir / "bare.db";
    ladder_seed(bare,
                "CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, applied_at_ms INTEGER NOT NULL) STRICT;"
                "INSERT INTO schema_migrations VALUES (27, 1);");

    for (const auto& file : {latest, bare}) {
        // Taken before the connection is opened, so that the later dump covers everything the
        // refused migrate call could have committed.
        const auto before = sqlite3_cli(file, ".dump");
        auto db = open_store(file);
        auto migrated = migrate(db, later_ms);
        ASSERT_FALSE(migrated);
        EXPECT_EQ(migrated.error().text(), "database schema version 27 is newer than supported version 26");
        EXPECT_EQ(sqlite3_cli(file, ".dump"), before) << file;
    }
}

TEST(SchemaLadder, FailingVersionLeavesTheEarlierOnesCommittedAndTheNextOpenResumes) {
    TempDir dir;
    const auto file = dir / "clash.db";
    // A table in the way of version 2.
    ladder_seed(file, "CREATE TABLE oui_assignments (x INTEGER);");
    {
        auto db = open_store(file);
        auto migrated = migrate(db, ladder_now_ms);
        ASSERT_FALSE(migrated);
        EXPECT_EQ(migrated.error().text(), "SQLite error: table oui_assignments already exists");
        // The failed version must not leave its transaction open on the connection.
        EXPECT_FALSE(db.in_transaction());
    }
    // Version 1 stays recorded although version 2 failed, which shows that versions are committed
    // one by one and not as a single unit.
    EXPECT_EQ(versions_of(file), versions_through(1, ladder_now_ms));
    // One of the two names may exist, not both: the failed version has to take back whatever it
    // created before the clash.
    EXPECT_EQ(
        sqlite3_cli(file, "SELECT count(*) FROM sqlite_master WHERE name IN ('devices', 'oui_registry_metadata');"),
        "1");

    ladder_seed(file, "DROP TABLE oui_assignments;");
    build_file(file, latest_schema_version, later_ms);
    // A maximum and a count of 26 together mean no gaps from 1 to 26. The minimum is still the
    // first run's time, so version 1 was kept and not applied again.
    EXPECT_EQ(sqlite3_cli(file, "SELECT max(version), count(*), min(applied_at_ms) FROM schema_migrations;"),
              "26|26|" + std::to_string(ladder_now_ms));
    expect_snapshot_schema(file);
}

// Rows that exist before an upgrade and what must be true of them after it.
struct Upgrade {
    // Last version applied before the seed is written; also the source of the test's name.
    std::int64_t from;
    // Runs with foreign keys enforced, so parent rows have to come before the rows that refer to
    // them.
    std::string seed;
    // Queries run in order against the same file, so one that changes rows affects those after it.
    std::vector<std::pair<std::string, std::string>> after;  // query, expected output
};

// Valid from version 11 on: inventory, events with every delivery state,
// open conditions pointing at events.
const std::string base_seed = R"sql(
INSERT INTO devices (id, mac_address, display_name, first_seen_ms, last_seen_ms, pinned, notes, monitoring_level, role)
  VALUES (1, 'aa:bb:cc:00:00:01', 'core', 1, 9, 1, 'rack 2', 'critical', 'switch'),
         (2, 'aa:bb:cc:00:00:02', NULL, 3, 4, 0, NULL, 'observed', 'unassigned');
INSERT INTO addresses VALUES (10, 1, '198.51.100.1', 4, 'eth0', 1, 9);
INSERT INTO device_tags VALUES (1, 'Lab', 5);
INSERT INTO scan_runs VALUES (7, 'eth0', 'arp', 'success', 1, 9, 2, 0);
INSERT INTO device_state VALUES (1, 10, 1, 3, 0, 9, 7, 'success');
INSERT INTO observations VALUES (20, 7, 1, 10, 'arp', 9, 3);
INSERT INTO events VALUES (100, 'device_unavailable', 'warning', 5, 1, 7, '{"a":1}', 6, 'admin'),
                          (101, 'scan_failed', 'critical', 6, NULL, 7, '{}', NULL, NULL);
INSERT INTO notification_policy VALUES ('email', 'warning');
INSERT INTO notification_deliveries VALUES (100, 'email', 'delivered', 1, 5, 6, NULL),
                                           (100, 'webhook', 'failed', 3, 8, NULL, 'HTTP 500'),
                                           (101, 'email', 'pending', 0, 6, NULL, NULL);
INSERT INTO device_availability_conditions VALUES (1, 2, 4, 100);
INSERT INTO scan_failure_conditions VALUES ('eth0', 'arp', 3, 2, 101);
)sql";

// A policy row written before the policy had a profile.
const std::string policy_seed = R"sql(
INSERT INTO retention_policy (id, observation_retention_ms, scan_run_retention_ms, device_retention_ms,
  max_observations, max_scan_runs, max_devices, max_addresses_per_device, max_snmp_values,
  max_snmp_oids_per_device, prune_batch_size, event_retention_ms, max_events)
  VALUES (1, 111, 222, 333, 444, 555, 666, 7, 888, 99, 10, 1212, 1313);
)sql";

// Expected rows for base_seed after any of the upgrades. The id limit on events and the exclusion
// of the telegram channel leave room for a case to seed its own events from 102 up and its own
// telegram delivery without breaking these checks.
const std::vector<std::pair<std::string, std::string>> base_after = {
    {"SELECT id, mac_address, display_name, pinned, notes, monitoring_level, role, management_url IS NULL "
     "FROM devices ORDER BY id;",
     "1|aa:bb:cc:00:00:01|core|1|rack 2|critical|switch|1\n2|aa:bb:cc:00:00:02||0||observed|unassigned|1"},
    {"SELECT * FROM addresses;", "10|1|198.51.100.1|4|eth0|1|9"},
    {"SELECT * FROM device_tags;", "1|Lab|5"},
    {"SELECT * FROM device_state;", "1|10|1|3|0|9|7|success"},
    {"SELECT * FROM events WHERE id <= 101 ORDER BY id;",
     "100|device_unavailable|warning|5|1|7|{\"a\":1}|6|admin\n101|scan_failed|critical|6||7|{}||"},
    {"SELECT * FROM notification_policy;", "email|warning"},
    {"SELECT * FROM notification_deliveries WHERE channel <> 'telegram' ORDER BY event_id, channel;",
     "100|email|delivered|1|5|6|\n100|webhook|failed|3|8||HTTP 500\n101|email|pending|0|6||"},
    {"SELECT * FROM device_availability_conditions;", "1|2|4|100"},
    {"SELECT * FROM scan_failure_conditions;", "eth0|arp|3|2|101"},
};

// Periods and caps kept; the profile, ceiling and device cap of "default".
const std::pair<std::string, std::string> policy_after = {
    "SELECT * FROM retention_policy;",
    "1|111|222|333|444|555|25000|7|888|99|10|1212|1313|7776000000|10000|100000|250000|250000|250000|100000|"
    "default|268435456|" +
        std::to_string(later_ms)};

// The base checks must come first: the case from version 22 ends with an UPDATE of device 2's
// role, while base_after still expects that role to be unassigned.
std::vector<std::pair<std::string, std::string>> with_base(std::vector<std::pair<std::string, std::string>> extra) {
    auto all = base_after;
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
}

// GoogleTest finds this by argument lookup, so it has to stay in the namespace of Upgrade;
// otherwise failures would print the raw bytes of the struct.
void PrintTo(const Upgrade& upgrade, std::ostream* out) { *out << "from version " << upgrade.from; }

class SchemaUpgrade : public ::testing::TestWithParam<Upgrade> {};

TEST_P(SchemaUpgrade, RowsSurviveAndTheSchemaEqualsAFreshOne) {
    const auto& upgrade = GetParam();
    TempDir dir;
    const auto file = dir / "old.db";
    build_file(file, upgrade.from);
    // A fatal failure in build_file ends only that helper, so the starting version is asserted
    // here before any rows are seeded.
    ASSERT_EQ(versions_of(file), versions_through(upgrade.from, ladder_now_ms));
    ladder_seed(file, upgrade.seed);

    build_file(file, latest_schema_version, later_ms);

    // From version 11 the expected text is "15|1800000000000|1800000000000": 26 - 11 versions were
    // added, and an equal minimum and maximum prove that the second run applied them all.
    EXPECT_EQ(sqlite3_cli(file,
                          "SELECT count(*), min(applied_at_ms), max(applied_at_ms) FROM schema_migrations "
                          "WHERE version > " +
                              std::to_string(upgrade.from) + ";"),
              std::to_string(26 - upgrade.from) + "|" + std::to_string(later_ms) + "|" + std::to_string(later_ms));
    for (const auto& [query, expected] : upgrade.after) EXPECT_EQ(sqlite3_cli(file, query), expected) << query;
    expect_snapshot_schema(file);
    expect_sound(file);
}

// The cases from 11, 17 and 20 seed their own policy row and expect its periods kept. The case
// from 22 seeds none: its row was already written during the first build, hence the ladder_now_ms
// stamp. Test names come from the starting version alone, so two cases may not share one.
INSTANTIATE_TEST_SUITE_P(
    FromOlderVersions, SchemaUpgrade,
    ::testing::Values(
        Upgrade{11, base_seed + policy_seed + R"sql(
INSERT INTO topology_nodes VALUES (1, 'collector', 'collector', NULL, NULL, NULL, NULL, 1, 2, 1),
                                  (2, 'device:1', 'device', 1, NULL, NULL, NULL, 1, 2, 1);
INSERT INTO topology_edges (id, stable_key, kind, local_node_id, remote_node_id, first_observed_ms,
  last_observed_ms, active, confidence) VALUES (1, 'edge', 'default_route', 1, 2, 1, 2, 1, 'strong');
)sql",
                // The edge tables were recreated and the projection rebuilt from no evidence.
                with_base({policy_after,
                           {"SELECT (SELECT count(*) FROM topology_edges) + (SELECT count(*) FROM topology_nodes);",
                            "0"}})},
        Upgrade{17, base_seed + policy_seed + R"sql(
INSERT INTO notification_deliveries VALUES (101, 'telegram', 'failed', 2, 9, NULL, 'timeout');
)sql",
                with_base({policy_after,
                           {"SELECT status, attempts, last_error FROM notification_deliveries "
                            "WHERE channel = 'telegram';",
                            "failed|2|timeout"}})},
        Upgrade{20, base_seed + policy_seed + R"sql(
INSERT INTO events VALUES (102, 'device_attachment_moved', 'info', 7, 2, NULL, '{}', NULL, NULL);
INSERT INTO topology_attachment_expectations VALUES (2, 1, 3, 10, 'bridge', 1, 5, 2, 5);
INSERT INTO topology_attachment_move_conditions VALUES (2, 1, 4, NULL, 'qbridge', 2, 6, 7, 102);
)sql",
                with_base({policy_after,
                           {"SELECT * FROM topology_attachment_move_conditions;", "2|1|4||qbridge|2|6|7|102"},
                           {"SELECT kind FROM events WHERE id = 102;", "device_attachment_moved"}})},
        Upgrade{22, base_seed + R"sql(
INSERT INTO events VALUES (103, 'device_recovered', 'info', 8, 1, NULL, '{}', NULL, NULL);
INSERT INTO snmp_current VALUES (1, '1.3.6.1.2.1.1.5.0', 'core', 9, 20);
)sql",
                with_base({{"SELECT kind FROM events WHERE id = 103;", "device_recovered"},
                           {"SELECT * FROM snmp_current;", "1|1.3.6.1.2.1.1.5.0|core|9|20"},
                           {"SELECT profile, max_devices, updated_at_ms FROM retention_policy;",
                            "default|25000|" + std::to_string(ladder_now_ms)},
                           // The widened role is storable only after the rebuild.
                           {"UPDATE devices SET role = 'iot_device' WHERE id = 2; "
                            "SELECT role FROM devices WHERE id = 2;",
                            "iot_device"}})}),
    [](const ::testing::TestParamInfo<Upgrade>& info) { return "FromVersion" + std::to_string(info.param.from); });

TEST(SchemaLadder, DeviceRoleRebuildWithADanglingReferenceRollsBackAndKeepsForeignKeysOn) {
    TempDir dir;
    const auto file = dir / "dangling.db";
    build_file(file, 22);
    // Written with foreign keys off, as a damaged file could hold it.
    auto written = persistence::test_support::run_program(
        {"sqlite3", "-batch", file.string(),
         "INSERT INTO devices (id, mac_address, first_seen_ms, last_seen_ms) VALUES (1, 'aa:bb:cc:00:00:01', 1, 2);"
         "INSERT INTO addresses VALUES (5, 999, '198.51.100.9', 4, 'eth0', 1, 2);"});
    ASSERT_EQ(written.status, 0) << written.out;
    // Taken after the damaged rows are in, so equality later means that no version above 22 was
    // committed and the rows are untouched.
    const auto before = sqlite3_cli(file, ".dump");

    auto db = open_store(file);
    auto migrated = migrate(db, later_ms);
    ASSERT_FALSE(migrated);
    // The message names the child table, the row and the parent table: address 5 points at device
    // 999, which does not exist.
    EXPECT_EQ(migrated.error().text(), "device-role migration left an invalid foreign key: addresses:5 -> devices");
    EXPECT_FALSE(db.in_transaction());
    // Read through db because this setting belongs to the connection, not the file. The fallback
    // 99 keeps a failed query from passing as either on or off.
    EXPECT_EQ(sqlite::query_u64(db, "PRAGMA foreign_keys", "foreign keys").value_or(99), 1u);
    EXPECT_EQ(sqlite3_cli(file, ".dump"), before);

    // Once the reference is repaired the next open completes the ladder.
    ASSERT_TRUE(db.exec("DELETE FROM addresses WHERE id = 5;"));
    // Runs on the same connection that failed before, so the failure must have left it fit for
    // another attempt.
    ASSERT_TRUE(migrate(db, later_ms));
    EXPECT_EQ(sqlite3_cli(file, "SELECT max(version) FROM schema_migrations;"), "26");
    EXPECT_EQ(sqlite::query_u64(db, "PRAGMA foreign_keys", "foreign keys").value_or(99), 1u);
}

}  // namespace
}  // namespace corvane::persistence::schema
