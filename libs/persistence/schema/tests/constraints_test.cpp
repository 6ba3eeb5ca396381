// The keys, CHECKs and ON DELETE actions live in the file itself: they are
// exercised through the sqlite3 tool, which knows nothing of the store.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "libs/persistence/schema/ladder.hpp"
#include "libs/persistence/schema/ladder_detail.hpp"
#include "libs/persistence/schema/tests/support.hpp"
#include "libs/persistence/tests/support.hpp"
#include "libs/sys/expected.hpp"

namespace corvane::persistence::schema {
namespace {

namespace fs = std::filesystem;
using persistence::test_support::sqlite3_cli;
using persistence::test_support::TempDir;
using sqlite::Connection;
using test_support::cli_attempt;
using test_support::open_store;

// Stamps the migration's own rows. The seed uses tiny times such as 1, 2 and 3 instead, which lets
// a case step outside a time window by setting a 0.
constexpr std::uint64_t constraints_now_ms = 1'700'000'000'000;

// One row or two in nearly every table, each at a boundary that must be
// accepted: a 2048-byte management URL, an empty VLAN list, a Q-BRIDGE MAC
// in upper case, a negative LLDP interface id, two routes whose NULL
// interface index keeps them apart.
const std::string seed = R"sql(
INSERT INTO devices (id, mac_address, first_seen_ms, last_seen_ms, management_url)
  VALUES (1, 'aa:bb:cc:00:00:01', 1, 2, hex(zeroblob(1024))), (2, 'aa:bb:cc:00:00:02', 1, 2, NULL);
INSERT INTO addresses VALUES (10, 1, '198.51.100.1', 4, 'eth0', 1, 2);
INSERT INTO device_tags VALUES (1, 'lab', 1);
INSERT INTO scan_runs VALUES (7, 'eth0', 'snmp', 'success', 1, 2, 1, 0);
INSERT INTO scan_issues VALUES (1, 7, NULL, 'timeout');
INSERT INTO device_state VALUES (1, 10, 1, NULL, 1, 2, 7, 'success');
INSERT INTO observations VALUES (20, 7, 1, 10, 'snmp', 2, NULL);
INSERT INTO snmp_values VALUES (30, 20, '1.3.6.1.2.1.1.5.0', 'core');
INSERT INTO snmp_current VALUES (1, '1.3.6.1.2.1.1.5.0', 'core', 2, 20);
INSERT INTO managed_identity_history (observation_id, device_id, sys_name, observed_at_ms) VALUES (20, 1, 'core', 2);
INSERT INTO managed_identity_current (device_id, sys_name, observed_at_ms, observation_id) VALUES (1, 'core', 2, 20);
INSERT INTO managed_interface_history VALUES (20, 1, 1, 'eth0', NULL, 6, NULL, 'up', 'lower_layer_down', 2);
INSERT INTO managed_interface_current VALUES (1, 1, 'eth0', NULL, 4294967295, NULL, 'up', 'up', 2, 20);
INSERT INTO vendor_profile_observations VALUES
  (20, 1, 'acme', '0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef', '1.3.6.1.4.1.9.1',
   '1.3.6.1.4.1.9', 1);
INSERT INTO vendor_profile_value_metadata VALUES
  (30, 20, '1.3.6.1.2.1.1.5.0', 'SNMPv2-MIB', 'sysName', 'scalar', 'Name');
INSERT INTO vendor_profile_current VALUES
  (1, 'acme', '0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef', '1.3.6.1.4.1.9.1',
   '1.3.6.1.4.1.9', 1, 2, 20);
INSERT INTO vendor_profile_value_current VALUES
  (1, '1.3.6.1.2.1.1.5.0', 'acme', '0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef',
   'SNMPv2-MIB', 'sysName', 'scalar', 'Name', 2, 20);
INSERT INTO vendor_profiles VALUES ('acme', '0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef', 1, 16);
INSERT INTO vendor_profile_prefixes VALUES ('acme', 0, '1.3.6.1.4.1.9');
INSERT INTO vendor_profile_selectors VALUES ('acme', 0, 'SNMPv2-MIB', 'sysName', 'scalar', 'Name', NULL, NULL);
INSERT INTO mib_bundles (bundle_sha256, installed_at_ms, total_bytes, file_count, module_count, validator,
  validator_version, validation_protocol_version, diagnostic_count, warning_count, provenance_kind, display_source)
  VALUES ('0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef', 1, 100, 1, 1, 'smi', '1', 1, 2, 2,
          'upload', 'acme.zip');
INSERT INTO mib_modules VALUES
  ('0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef', 'ACME-MIB', 0, 'SMIv2', NULL);
INSERT INTO mib_module_revisions VALUES
  ('0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef', 'ACME-MIB', '202401010000Z');
INSERT INTO lldp_neighbor_evidence (id, advertising_device_id, local_port_number, local_port_subtype,
  local_port_value, remote_chassis_subtype, remote_chassis_value, remote_port_subtype, remote_port_value,
  remote_device_id, source_reference, first_observed_ms, last_observed_ms, active, confidence)
  VALUES (40, 1, 1, 'local', '1', 'mac_address', 'aa:bb:cc:00:00:02', 'local', '7', 2, 'lldp', 1, 2, 1, 'strong');
INSERT INTO lldp_neighbor_management_addresses VALUES (40, 1, '198.51.100.2', '198.51.100.2', 'if_index', -5, NULL);
INSERT INTO bridge_forwarding_evidence (id, advertising_device_id, endpoint_mac_address, bridge_port,
  remote_device_id, resolution_status, fdb_status, source_reference, first_observed_ms, last_observed_ms, active,
  confidence)
  VALUES (41, 1, 'aa:bb:cc:00:00:02', 3, 2, 'inventory_mac', 'learned', 'fdb', 1, 2, 1, 'weak');
INSERT INTO vlan_forwarding_evidence (id, advertising_device_id, endpoint_mac_address, filtering_database_id,
  vlan_ids_json, bridge_port, interface_index, resolution_status, fdb_status, source_reference, first_observed_ms,
  last_observed_ms, active, confidence)
  VALUES (42, 1, 'AA:BB', 0, '[]', 3, 0, 'unresolved', 'learned', 'q', 1, 1, 0, 'unknown');
INSERT INTO ip_route_evidence (advertising_device_id, destination, prefix_length, next_hop, resolution_status,
  route_type, protocol, source_reference, first_observed_ms, last_observed_ms, active, confidence)
  VALUES (1, '0.0.0.0', 0, '198.51.100.254', 'unresolved', 'remote', 2, 'r1', 1, 1, 1, 'weak'),
         (1, '0.0.0.0', 0, '198.51.100.253', 'unresolved', 'remote', 2, 'r1', 1, 1, 1, 'weak');
INSERT INTO topology_nodes VALUES (1, 'n1', 'device', 1, NULL, NULL, NULL, 1, 2, 1),
                                  (2, 'n2', 'device', 2, NULL, NULL, NULL, 1, 2, 1);
INSERT INTO topology_interfaces (id, node_id, stable_key, kind, interface_index, first_observed_ms,
  last_observed_ms, active) VALUES (1, 1, 'i1', 'managed_interface', 1, 1, 2, 1);
INSERT INTO topology_edges (id, stable_key, kind, local_node_id, local_interface_id, remote_node_id,
  first_observed_ms, last_observed_ms, active, confidence) VALUES (1, 'e1', 'direct_neighbor', 1, 1, 2, 1, 2, 1, 'strong');
INSERT INTO topology_edge_evidence (id, edge_id, source_kind, lldp_evidence_id) VALUES (1, 1, 'lldp', 40);
INSERT INTO events VALUES (100, 'device_unavailable', 'warning', 1, 1, 7, '{}', NULL, NULL),
                          (101, 'lldp_adjacency_restored', 'info', 1, NULL, 7, '{}', 3, 'admin');
INSERT INTO notification_deliveries VALUES (100, 'telegram', 'pending', 0, 1, NULL, NULL);
INSERT INTO device_availability_conditions VALUES (1, 1, 1, 100);
INSERT INTO topology_attachment_expectations VALUES (2, 1, 3, NULL, 'bridge', 1, 2, 2, 2);
INSERT INTO topology_attachment_move_conditions VALUES (2, 1, 4, 4094, 'qbridge', 1, 1, 2, NULL);
INSERT INTO topology_lldp_adjacency_expectations VALUES
  (1, 1, 2, 'local', '1', 'mac_address', 'aa:bb:cc:00:00:02', 'local', '7', 1, 2, 2, 1);
INSERT INTO topology_lldp_adjacency_conditions VALUES (1, 1, 'lost', NULL, NULL, NULL, NULL, NULL, 1, 1, 1, NULL);
INSERT INTO oui_assignments VALUES (24, 'ABCDEF', 'MA-L', 'Acme', ''), (36, '012345678', 'MA-S', 'é', '');
)sql";

// Gives each test a migrated, indexed and seeded file in a directory of its own, so what one test
// does to the file cannot reach the other.
class SchemaConstraints : public ::testing::Test {
protected:
    // The order matters: the indexes need the migrated tables, and the seed needs the constraints
    // it is measured against. A failed ASSERT here makes GoogleTest skip the test body, so no case
    // runs on a half-built file.
    void SetUp() override {
        {
            // The inner block ends the connection's life before the sqlite3 tool opens the same
            // file.
            auto db = open_store(file);
            auto migrated = migrate(db, constraints_now_ms);
            ASSERT_TRUE(migrated) << migrated.error().message();
            auto indexed = ensure_foreign_key_indexes(db);
            ASSERT_TRUE(indexed) << indexed.error().message();
        }
        // A check in its own right: the seed's rows sit on the edges of what is legal, so a
        // constraint that is one step too strict fails here, before any test body starts.
        auto seeded = cli_attempt(file, seed);
        ASSERT_EQ(seeded.status, 0) << seeded.out;
    }
    TempDir dir;
    // Built from `dir`, so it must stay declared after it: members are initialised in the order of
    // their declaration.
    fs::path file = dir / "store.db";
};

// One statement that the file itself must turn down, with the reason it must give.
struct Refused {
    // Labels the case in failure messages, which is how a failing row of the table is found.
    std::string what;
    // Should break just one rule: if SQLite trips over another constraint first, the message
    // differs and the case fails.
    std::string sql;
    std::string error;  // part of sqlite3's message
};

// Only the start of SQLite's message, which goes on to name the constraint. Several CHECK cases go
// one step past a value that the seed shows to be accepted: interface type 4294967296 after
// 4294967295, VLAN 4095 after 4094, and 3 warnings where 2 warnings among 2 diagnostics were
// stored.
const std::string check_failed = "CHECK constraint failed";
// SQLite appends the columns concerned. The tag case proves that the key ignores case, as device 1
// already has 'lab' and 'LAB' collides with it. The edge evidence case reuses LLDP row 40, which
// already backs edge 1.
const std::string unique_failed = "UNIQUE constraint failed";
// The tool leaves foreign keys off unless told otherwise, so these cases, and the cascades of the
// delete test, need `cli_attempt` to run with them on. Deleting event 100 is refused because the
// seeded availability condition still points to it.
const std::string foreign_key_failed = "FOREIGN KEY constraint failed";

// All cases run against the same file with no reset in between. That works because a refused
// statement changes nothing, which the comparison of dumps at the end confirms for the whole run.
TEST_F(SchemaConstraints, IllegalRowsAreRefusedByTheFile) {
    // An UPDATE that matches no row succeeds, so each update case relies on a row from the
    // migration or the seed; a new case may need a new seed row. The two URL cases show that the
    // limit counts bytes: hex(zeroblob(1024)) || 'x' is 2048 + 1 = 2049 characters, while
    // hex(zeroblob(513)) is 1026 zeros, each replaced by the two-byte 'é', so 1026 characters take
    // 2052 bytes. The digest case drops the first of 64 digits with substr(…, 2), leaving 63.
    const std::vector<Refused> cases = {
        {"role in another case", "UPDATE devices SET role = 'Router' WHERE id = 1;", check_failed},
        {"role with a space", "UPDATE devices SET role = ' router' WHERE id = 1;", check_failed},
        {"management URL of 2049 bytes", "UPDATE devices SET management_url = hex(zeroblob(1024)) || 'x';",
         check_failed},
        {"management URL of 1026 characters in 2052 bytes",
         "UPDATE devices SET management_url = replace(hex(zeroblob(513)), '0', 'é');", check_failed},
        {"tag differing only in case", "INSERT INTO device_tags VALUES (1, 'LAB', 2);", unique_failed},
        {"second retention policy row", "UPDATE retention_policy SET id = 2;", check_failed},
        {"second maintenance row", "INSERT INTO storage_maintenance (id) VALUES (2);", check_failed},
        {"second registry lifecycle row", "UPDATE oui_update_lifecycle SET id = 2;", check_failed},
        {"registry metadata row other than 1",
         "INSERT INTO oui_registry_metadata VALUES (2, 0, hex(zeroblob(32)), 0, 0, 0, 0, 0, 'a', 'b', 'c');",
         check_failed},
        {"ceiling that is no profile's", "UPDATE retention_policy SET maximum_database_bytes = 200000000;",
         check_failed},
        {"unknown retention profile", "UPDATE retention_policy SET profile = 'huge';", check_failed},
        {"bundle digest in upper case", "UPDATE vendor_profiles SET bundle_sha256 = upper(bundle_sha256);",
         check_failed},
        {"bundle digest of 63 digits", "UPDATE mib_bundles SET bundle_sha256 = substr(bundle_sha256, 2);",
         check_failed},
        {"registry prefix in lower case", "INSERT INTO oui_assignments VALUES (24, 'abcdee', 'MA-L', 'x', '');",
         check_failed},
        {"registry prefix of 7 characters", "INSERT INTO oui_assignments VALUES (24, 'ABCDEF0', 'MA-L', 'x', '');",
         check_failed},
        {"unknown event kind", "UPDATE events SET kind = 'device_exploded' WHERE id = 100;", check_failed},
        {"acknowledged without a name", "UPDATE events SET acknowledged_at_ms = 5 WHERE id = 100;", check_failed},
        {"acknowledger without a time", "UPDATE events SET acknowledged_at_ms = NULL WHERE id = 101;", check_failed},
        {"delivered without a time", "UPDATE notification_deliveries SET status = 'delivered';", check_failed},
        {"pending with a delivery time", "UPDATE notification_deliveries SET delivered_at_ms = 5;", check_failed},
        {"unknown channel", "UPDATE notification_deliveries SET channel = 'pager';", check_failed},
        {"VLAN list that is an object", "UPDATE vlan_forwarding_evidence SET vlan_ids_json = '{}';", check_failed},
        {"VLAN list that is no JSON", "UPDATE vlan_forwarding_evidence SET vlan_ids_json = '[1,';", check_failed},
        {"bridge endpoint in upper case",
         "UPDATE bridge_forwarding_evidence SET endpoint_mac_address = 'AA:BB:CC:00:00:02';", check_failed},
        {"bridge endpoint of 16 characters",
         "UPDATE bridge_forwarding_evidence SET endpoint_mac_address = 'aa:bb:cc:00:00:0';", check_failed},
        {"interface type beyond 32 bits", "UPDATE managed_interface_current SET interface_type = 4294967296;",
         check_failed},
        {"VLAN 4095", "UPDATE topology_attachment_move_conditions SET candidate_vlan_id = 4095;", check_failed},
        {"second node for one device",
         "INSERT INTO topology_nodes VALUES (3, 'n3', 'device', 1, NULL, NULL, NULL, 1, 2, 1);", unique_failed},
        {"device node with an identity", "UPDATE topology_nodes SET identity_subtype = 'mac' WHERE id = 1;",
         check_failed},
        {"edge from an interface to itself", "UPDATE topology_edges SET remote_node_id = 1, remote_interface_id = 1;",
         check_failed},
        {"edge evidence in the wrong column",
         "INSERT INTO topology_edge_evidence (edge_id, source_kind, bridge_evidence_id) VALUES (1, 'lldp', 41);",
         check_failed},
        {"evidence row backing two edges",
         "INSERT INTO topology_edge_evidence (edge_id, source_kind, lldp_evidence_id) VALUES (1, 'lldp', 40);",
         unique_failed},
        {"window ending before it starts", "UPDATE lldp_neighbor_evidence SET last_observed_ms = 0;", check_failed},
        {"missed scans reset under an open event",
         "UPDATE device_availability_conditions SET missed_successful_scans = 0, first_missing_at_ms = NULL;",
         check_failed},
        {"established outside the candidate window",
         "UPDATE topology_attachment_expectations SET established_at_ms = 3;", check_failed},
        {"identity without any value", "UPDATE managed_identity_current SET sys_name = NULL;", check_failed},
        {"warnings beyond the diagnostics", "UPDATE mib_bundles SET warning_count = 3;", check_failed},
        {"observation of a missing scan run", "INSERT INTO observations VALUES (21, 99, 1, NULL, 'arp', 1, NULL);",
         foreign_key_failed},
        {"event still held by an open condition", "DELETE FROM events WHERE id = 100;", foreign_key_failed},
        {"profile value without a current value",
         "INSERT INTO vendor_profile_value_current SELECT device_id, '1.3.6.1.2.1.1.6.0', profile_name, "
         "bundle_sha256, module_name, symbol_name, selector_mode, display_label, observed_at_ms, NULL "
         "FROM vendor_profile_value_current;",
         foreign_key_failed},
        {"text in an integer column", "INSERT INTO scan_issues (scan_run_id, message) VALUES ('seven', 'x');",
         "cannot store TEXT value in INTEGER column scan_issues.scan_run_id"},
    };
    // The schema and all rows as SQL text, taken after seeding and before the first case.
    const auto before = sqlite3_cli(file, ".dump");
    for (const auto& refused : cases) {
        auto result = cli_attempt(file, refused.sql);
        // EXPECT rather than ASSERT, so one statement that gets through does not hide the results
        // of the cases after it.
        EXPECT_NE(result.status, 0) << refused.what << " was stored";
        // A non-zero status alone would also come from a misspelt column or table. Matching the
        // message ties the refusal to the intended constraint.
        EXPECT_NE(result.out.find(refused.error), std::string::npos) << refused.what << ": " << result.out;
    }
    // Catches partial effects as well: many cases update a whole table, and the rows changed
    // before the offending one must have been put back.
    EXPECT_EQ(sqlite3_cli(file, ".dump"), before);
}

// One deletion, and what must be left of the rows that depended on the deleted ones.
struct Removal {
    std::string what;
    // May hold several statements when one delete has to prepare another: event 100 can go only
    // after the availability condition that points to it.
    std::string sql;
    // Queries run right after the deletion. Each prints its row on a line of its own, in the order
    // written.
    std::string probe;
    // The probe's complete output, one line per query, without the final newline.
    std::string expected;
};

// Row counts of `tables`, joined by spaces.
std::string counts(const std::vector<std::string>& tables) {
    // Builds a single SELECT that yields one text value: for events and notification_deliveries it
    // is (SELECT count(*) FROM events) || ' ' || (SELECT count(*) FROM notification_deliveries),
    // which prints "2 1" on the seeded file. The names are pasted in unquoted, so they must be
    // plain table names, and the list needs at least one, or the result is no valid SQL.
    std::string sql = "SELECT ";
    for (std::size_t i = 0; i < tables.size(); ++i) {
        if (i > 0) sql += " || ' ' || ";
        sql += "(SELECT count(*) FROM " + tables[i] + ")";
    }
    return sql + ";";
}

// Every case starts from its own copy of the seeded file, so the expected counts follow from the
// seed alone and the cases can be reordered or extended freely.
TEST_F(SchemaConstraints, DeletesReachTheirDependantsThroughTheirActions) {
    // Some references cascade and others become NULL, and the numbers tell them apart. Deleting
    // device 1 empties the first 27 tables listed, yet both events stay with a null device and one
    // delivery stays with them. Deleting device 2 keeps the LLDP evidence with its remote end
    // cleared, but takes the device's node and so the edge: "1 0 0 1". Deleting scan run 7 removes
    // the observation and its values, while the current SNMP value survives without its
    // observation.
    const std::vector<Removal> cases = {
        {"device with everything it owns", "DELETE FROM devices WHERE id = 1;",
         counts({"addresses",
                 "device_tags",
                 "device_state",
                 "observations",
                 "snmp_values",
                 "snmp_current",
                 "managed_identity_history",
                 "managed_identity_current",
                 "managed_interface_history",
                 "managed_interface_current",
                 "vendor_profile_observations",
                 "vendor_profile_value_metadata",
                 "vendor_profile_current",
                 "vendor_profile_value_current",
                 "lldp_neighbor_evidence",
                 "lldp_neighbor_management_addresses",
                 "bridge_forwarding_evidence",
                 "vlan_forwarding_evidence",
                 "ip_route_evidence",
                 "topology_interfaces",
                 "topology_edges",
                 "topology_edge_evidence",
                 "device_availability_conditions",
                 "topology_attachment_expectations",
                 "topology_attachment_move_conditions",
                 "topology_lldp_adjacency_expectations",
                 "topology_lldp_adjacency_conditions",
                 "events",
                 "notification_deliveries"}) +
             "SELECT group_concat(id || ':' || coalesce(device_id, 'null'), ' ') FROM (SELECT * FROM events ORDER BY "
             "id);",
         "0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 2 1\n100:null 101:null"},
        {"device seen as a remote end", "DELETE FROM devices WHERE id = 2;",
         "SELECT remote_device_id IS NULL FROM lldp_neighbor_evidence;"
         "SELECT remote_device_id IS NULL FROM bridge_forwarding_evidence;" +
             counts({"topology_nodes", "topology_edges", "topology_edge_evidence", "lldp_neighbor_evidence"}),
         "1\n1\n1 0 0 1"},
        {"scan run", "DELETE FROM scan_runs WHERE id = 7;",
         counts({"scan_issues", "observations", "snmp_values", "vendor_profile_value_metadata"}) +
             "SELECT last_scan_run_id IS NULL FROM device_state;"
             "SELECT count(*) FROM events WHERE scan_run_id IS NULL;"
             "SELECT observation_id IS NULL FROM snmp_current;",
         "0 0 0 0\n1\n2\n1"},
        {"address", "DELETE FROM addresses WHERE id = 10;",
         "SELECT current_address_id IS NULL FROM device_state; SELECT address_id IS NULL FROM observations;", "1\n1"},
        {"evidence row behind an edge", "DELETE FROM lldp_neighbor_evidence WHERE id = 40;",
         counts({"topology_edge_evidence", "topology_edges", "lldp_neighbor_management_addresses"}), "0 1 0"},
        {"event without a condition", "DELETE FROM device_availability_conditions; DELETE FROM events WHERE id = 100;",
         counts({"events", "notification_deliveries"}), "1 0"},
        {"attachment expectation", "DELETE FROM topology_attachment_expectations;",
         counts({"topology_attachment_move_conditions"}), "0"},
        {"LLDP adjacency expectation", "DELETE FROM topology_lldp_adjacency_expectations;",
         counts({"topology_lldp_adjacency_conditions"}), "0"},
        {"MIB bundle", "DELETE FROM mib_bundles;", counts({"mib_modules", "mib_module_revisions"}), "0 0"},
        {"vendor profile", "DELETE FROM vendor_profiles;",
         counts({"vendor_profile_prefixes", "vendor_profile_selectors", "vendor_profile_current",
                 "vendor_profile_observations"}),
         "0 0 1 1"},
        {"current SNMP value", "DELETE FROM snmp_current;", counts({"vendor_profile_value_current"}), "0"},
    };
    for (const auto& removal : cases) {
        // The same name serves every case, so the copy below has to overwrite the one before it.
        const auto copy = dir / "copy.db";
        // Takes the main database file alone. If the file is in WAL mode, the seed must already be
        // checkpointed into it, which SQLite does when the last connection closes; a connection
        // held open across the loop could leave rows out of the copy.
        fs::copy_file(file, copy, fs::copy_options::overwrite_existing);
        // The deletion and the probe go to the tool as one script, so the probe sees the file just
        // as the deletion left it.
        auto result = cli_attempt(copy, removal.sql + "\n" + removal.probe);
        // Stops the test at once, because the output of a failed script would say nothing about
        // the remaining rows.
        ASSERT_EQ(result.status, 0) << removal.what << ": " << result.out;
        while (!result.out.empty() && result.out.back() == '\n') result.out.pop_back();
        // The newlines at the end have been trimmed, but those between lines count: "1\n1" stands
        // for two queries that each printed 1.
        EXPECT_EQ(result.out, removal.expected) << removal.what;
        // Prints one line per dangling reference, so an empty answer covers the tables that the
        // probe does not look at.
        EXPECT_EQ(sqlite3_cli(copy, "PRAGMA foreign_key_check;"), "") << removal.what;
    }
}

// Foreign keys whose child lookup (what a parent's delete runs) would scan
// the child table, as "table(columns)".
std::set<std::string> unindexed_foreign_keys(Connection& db) {
    // Works on the schema and the query planner alone, so the tables may be empty. For each
    // foreign key it builds the lookup by the key's columns and asks SQLite how it would run it.
    std::vector<std::string> tables;
    // The names are gathered first, so that this statement has been stepped to its end before the
    // next ones are prepared.
    auto* list = db.prepare("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name").value();
    while (list->step().value()) tables.push_back(list->column_text(0, "table").value());
    std::set<std::string> scanned;
    for (const auto& table : tables) {
        auto* keys = db.prepare("SELECT id, \"from\" FROM pragma_foreign_key_list(?1) ORDER BY id, seq").value();
        EXPECT_TRUE(keys->bind(1, table));
        std::vector<std::pair<std::int64_t, std::string>> columns;
        while (keys->step().value())
            columns.emplace_back(keys->column_i64(0, "id").value(), keys->column_text(1, "from").value());
        // Has no increment of its own: the inner loop moves `i` past all the columns of one key.
        // It takes at least one column each time, since the first always matches its own id, so
        // the loop ends.
        for (std::size_t i = 0; i < columns.size();) {
            std::string where;
            std::string names;
            const auto id = columns[i].first;
            // For a key over columns a and b this leaves `where` as "a = 1 AND b = 1" and `names`
            // as "a,b". A composite key is thus tested as one lookup, not as a lookup per column.
            for (; i < columns.size() && columns[i].first == id; ++i) {
                where += (where.empty() ? "" : " AND ") + columns[i].second + " = 1";
                names += (names.empty() ? "" : ",") + columns[i].second;
            }
            // Reports the plan without running the query, so the constant 1 merely takes the place
            // of a parent key and need not exist.
            auto* plan = db.prepare("EXPLAIN QUERY PLAN SELECT 1 FROM " + table + " WHERE " + where).value();
            while (plan->step().value()) {
                // Column 3 holds the plan's text. It starts with "SEARCH" when an index or the row
                // id narrows the lookup and with "SCAN" when the rows are walked from end to end.
                // The set keeps one entry if two keys use the same columns.
                if (plan->column_text(3, "detail").value().starts_with("SCAN"))
                    scanned.insert(table + "(" + names + ")");
            }
        }
    }
    return scanned;
}

// Shows both halves: the ladder alone leaves certain lookups scanning, and the extra indexes cover
// them all. No seed is needed, as only plans are compared.
TEST(SchemaForeignKeyIndexes, EveryChildLookupUsesAnIndexOnceTheyExist) {
    TempDir dir;
    auto db = open_store(dir / "store.db");
    ASSERT_TRUE(migrate(db, constraints_now_ms));
    // An exact list, with one entry for each of the 14 indexes that `ensure_foreign_key_indexes`
    // creates. A new version that adds an unindexed foreign key, or brings an index for one of
    // these, changes the set and fails here, a sign that the index list needs a look too.
    EXPECT_EQ(
        unindexed_foreign_keys(db),
        (std::set<std::string>{
            "device_state(current_address_id)", "device_state(last_scan_run_id)", "events(scan_run_id)",
            "managed_identity_current(observation_id)", "managed_interface_current(observation_id)",
            "observations(address_id)", "observations(scan_run_id)", "scan_issues(scan_run_id)",
            "snmp_current(observation_id)", "topology_edges(local_interface_id)", "topology_edges(remote_interface_id)",
            "topology_lldp_adjacency_conditions(candidate_remote_device_id)", "vendor_profile_current(observation_id)",
            "vendor_profile_value_current(observation_id)"}));

    ASSERT_TRUE(ensure_foreign_key_indexes(db));
    // Fails for any foreign key added later without an index, naming the table and columns in the
    // output.
    EXPECT_EQ(unindexed_foreign_keys(db), std::set<std::string>{});
    // A second open finds them in place and still records no new version.
    ASSERT_TRUE(ensure_foreign_key_indexes(db));
    // The number is `latest_schema_version` as text, so it has to be raised along with that
    // constant.
    EXPECT_EQ(sqlite3_cli(dir / "store.db", "SELECT max(version) FROM schema_migrations;"), "26");
}

}  // namespace
}  // namespace corvane::persistence::schema
