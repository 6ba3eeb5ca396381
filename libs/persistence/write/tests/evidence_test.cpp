/*
 * Exercises the writers that store topology evidence, managed identity and vendor profile data
 * from SNMP walks. Rules common to the evidence tables run from a list of small writer functions,
 * and separate tests cover missing interfaces, refusals, the matching of neighbours to devices,
 * and vendor metadata. Device 1 reports the evidence, and results are compared as query text with
 * bars between columns. Several tests write to one store repeatedly, so their times and the order
 * of their steps are part of what they check.
 */
#include "libs/persistence/write/evidence.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "libs/persistence/write/tests/support.hpp"

namespace corvane::persistence::sqlite::write {
namespace {

using test_support::device_mac;
using test_support::EvidenceStore;
using topology::LldpIdentifierSubtype;

// Gives the neighbour complete local and remote port identifiers, so that tests vary only the
// chassis text, its MAC and the management addresses.
topology::LldpNeighborObservation neighbor(std::string chassis, std::optional<std::string> chassis_mac = std::nullopt,
                                           std::vector<std::string> management = {}) {
    topology::LldpNeighborObservation n;
    n.local_port_number = 3;
    n.evidence.local.port_id_subtype = LldpIdentifierSubtype::interface_name;
    n.evidence.local.port_id = "ge-0/0/3";
    n.evidence.local.interface_index = 3;
    n.evidence.remote.chassis_id_subtype = LldpIdentifierSubtype::mac_address;
    n.evidence.remote.chassis_id = std::move(chassis);
    n.evidence.remote.port_id_subtype = LldpIdentifierSubtype::interface_name;
    n.evidence.remote.port_id = "eth1";
    // Held apart from the chassis text, which lets a test keep one chassis identifier while the
    // MAC that names a device changes or is absent.
    n.evidence.remote.mac_address = std::move(chassis_mac);
    n.evidence.source_reference = "lldpRemTable.0.3.1";
    for (auto& address : management) {
        // The canonical and network forms get the same text, since the tests pass plain IPv4
        // addresses.
        topology::LldpManagementAddress m;
        m.address_family = 1;
        m.canonical_value = address;
        m.network_address = address;
        n.management_addresses.push_back(m);
    }
    return n;
}

// One writer with a single entry, so that the common upsert rules can be
// checked table by table.
struct WriterCase {
    std::string name;
    // Formatted straight into the SQL, because a table name cannot be a bound parameter.
    std::string table;
    // False for LLDP, where the test neither sets nor reads a confirmation column.
    bool has_confirmation;
    // "complete" says whether the walk reached its end; without an entry the snapshot is empty,
    // which is how the test makes a known row disappear.
    std::function<StoreResult<void>(Connection&, std::int64_t at, bool complete, bool with_entry)> write;
};

// Each function reports the same entry from device 1 on every call, so a second write should meet
// the existing row and not add another.
std::vector<WriterCase> writer_cases() {
    return {
        {"lldp", "lldp_neighbor_evidence", false,
         [](Connection& db, std::int64_t at, bool complete, bool with_entry) {
             topology::LldpProfileSnapshot s;
             s.complete = complete;
             if (with_entry) s.neighbors.push_back(neighbor("00:00:00:00:00:09"));
             return persist_lldp_snapshot(db, 1, at, s);
         }},
        {"bridge", "bridge_forwarding_evidence", true,
         [](Connection& db, std::int64_t at, bool complete, bool with_entry) {
             topology::BridgeProfileSnapshot s;
             s.complete = complete;
             // The MAC has hyphens and capitals here, so this case also shows that the writer
             // accepts that form.
             if (with_entry) s.forwarding_entries.push_back({"00-AA-00-00-00-01", 4, 12, {}, "dot1dTpFdbTable.1"});
             return persist_bridge_snapshot(db, 1, at, s);
         }},
        {"qbridge", "vlan_forwarding_evidence", true,
         [](Connection& db, std::int64_t at, bool complete, bool with_entry) {
             topology::QBridgeProfileSnapshot s;
             s.complete = complete;
             if (with_entry)
                 s.forwarding_entries.push_back({"00:aa:00:00:00:01", 1, {10}, 4, 12, {}, "dot1qTpFdbTable.1"});
             return persist_qbridge_snapshot(db, 1, at, s);
         }},
        {"ip_neighbor", "ip_neighbor_evidence", true,
         [](Connection& db, std::int64_t at, bool complete, bool with_entry) {
             // IP snapshots carry one completeness flag for neighbours and one for routes. This
             // case sets only the neighbour flag, as only that table is examined.
             topology::IpProfileSnapshot s;
             s.neighbors_complete = complete;
             if (with_entry)
                 s.neighbors.push_back({2, "198.51.100.7", "00:aa:00:00:00:01", {}, {}, "ipNetToPhysicalTable.1"});
             return persist_ip_snapshot(db, 1, at, s);
         }},
        {"ip_route", "ip_route_evidence", true,
         [](Connection& db, std::int64_t at, bool complete, bool with_entry) {
             // Goes through the same writer as the neighbour case but sets the route flag, so
             // deactivation is tested for routes on their own.
             topology::IpProfileSnapshot s;
             s.routes_complete = complete;
             if (with_entry)
                 s.routes.push_back({"10.0.0.0", 8, "198.51.100.1", std::nullopt, {}, 2, 5, "inetCidrRouteTable.1"});
             return persist_ip_snapshot(db, 1, at, s);
         }},
    };
}

// The row's window is followed through five writes. Losing the entry at 300 clears active but
// leaves the last time at 100, and the return at 400 sets active again while the first time stays
// 100.
TEST(EvidenceWriters, IncompleteWalksKeepRowsCompleteOnesDeactivateFirstRepeatsKeepFirstTime) {
    for (const auto& c : writer_cases()) {
        SCOPED_TRACE(c.name);
        EvidenceStore store;
        store.device(1);
        auto& db = store.db();
        const std::string window = fmt::format("SELECT first_observed_ms, last_observed_ms, active FROM {}", c.table);
        // ASSERT_TRUE returns only from this lambda, so after a failed write the remaining steps
        // of the case still run.
        auto step = [&](std::int64_t at, bool complete, bool with_entry) {
            auto written = c.write(db, at, complete, with_entry);
            ASSERT_TRUE(written) << written.error().message();
        };
        step(100, true, true);
        EXPECT_EQ(store.query(window), "100|100|1");
        // Set after the first write, so that the later writes at 400 and 350 have a value they
        // could wrongly overwrite.
        if (c.has_confirmation) store.seed(fmt::format("UPDATE {} SET confirmation = 'confirmed'", c.table));
        step(200, false, false);
        EXPECT_EQ(store.query(window), "100|100|1") << "an incomplete walk deactivates nothing";
        step(300, true, false);
        EXPECT_EQ(store.query(window), "100|100|0") << "a complete walk deactivates before it writes";
        step(400, false, true);
        EXPECT_EQ(store.query(window), "100|400|1");
        // This walk is complete, so it first deactivates the row and then writes it again with an
        // earlier time. Active must return to 1 although the last time stays at the larger value,
        // 400.
        step(350, true, true);
        EXPECT_EQ(store.query(window), "100|400|1") << "an older sighting never lowers the last time";
        if (c.has_confirmation) {
            EXPECT_EQ(store.query(fmt::format("SELECT confirmation FROM {}", c.table)), "confirmed");
        }
        // Three of the five writes carried the entry, yet one row remains: repeats update it.
        EXPECT_EQ(store.query(fmt::format("SELECT COUNT(*) FROM {}", c.table)), "1");
    }
}

TEST(EvidenceWriters, QBridgeEntryWithoutInterfaceIsStoredWithZero) {
    EvidenceStore store;
    store.device(1);
    topology::QBridgeProfileSnapshot s;
    s.complete = true;
    // Two VLANs leave no single value for vlan_id, so that column is NULL while the list keeps
    // both. The entry also lacks an interface, so its weak confidence cannot be put down to one of
    // the two causes here.
    s.forwarding_entries.push_back({"00:aa:00:00:00:01", 1, {5, 7}, 4, std::nullopt, {}, "dot1qTpFdbTable.1"});
    // The contrast to the first entry: one VLAN and a known interface give vlan_id 5 and strong
    // confidence.
    s.forwarding_entries.push_back({"00:aa:00:00:00:02", 1, {5}, 4, 9, {}, "dot1qTpFdbTable.2"});
    auto written = persist_qbridge_snapshot(store.db(), 1, 100, s);
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(store.query("SELECT endpoint_mac_address, interface_index, vlan_ids_json, quote(vlan_id), confidence "
                          "FROM vlan_forwarding_evidence ORDER BY id"),
              "00:aa:00:00:00:01|0|[5,7]|NULL|weak\n00:aa:00:00:00:02|9|[5]|5|strong");
}

// SQLite treats NULLs as distinct in a unique index, so a plain conflict rule would not match a
// route whose interface is NULL. The second write must still find the first row.
TEST(EvidenceWriters, RouteWithoutInterfaceIsStoredNullAndFoundAgain) {
    EvidenceStore store;
    store.device(1);
    store.device(2);
    // Makes device 2 the only current holder of the first route's next hop, so that route resolves
    // by address.
    store.current_address(2, "198.51.100.1");
    topology::IpProfileSnapshot s;
    s.routes_complete = false;
    s.routes.push_back({"10.0.0.0", 8, "198.51.100.1", std::nullopt, {}, 2, std::nullopt, "inetCidrRouteTable.1"});
    // No next hop means an on-link route: the column reads as blank, no device is named, and
    // confidence is still strong.
    s.routes.push_back({"192.168.5.0", 24, std::nullopt, 7, {}, 2, 1, "inetCidrRouteTable.2"});
    // The same snapshot is written twice. Two rows with the window 100 to 200 show updates; four
    // rows would mean the repeat was inserted.
    for (std::int64_t at : {100, 200}) {
        auto written = persist_ip_snapshot(store.db(), 1, at, s);
        ASSERT_TRUE(written) << written.error().message();
    }
    EXPECT_EQ(store.query("SELECT quote(interface_index), next_hop, quote(next_hop_device_id), resolution_status, "
                          "confidence, first_observed_ms, last_observed_ms FROM ip_route_evidence ORDER BY id"),
              "NULL|198.51.100.1|2|inventory_address|strong|100|200\n7||NULL|on_link|strong|100|200");
}

TEST(EvidenceWriters, RefusalsNameTheFirstBadEntry) {
    struct Case {
        std::string name;
        std::function<StoreResult<void>(Connection&)> write;
        std::string message;
    };
    // One byte beyond the accepted length of 512, which the end of this test checks from the other
    // side.
    const std::string long_ref(513, 'r');
    const std::vector<Case> cases = {
        {"bridge zero port",
         [](Connection& db) {
             // The braces give the ports, the forwarding entries and the complete flag, in that
             // order. Port 0 is the only bad value.
             return persist_bridge_snapshot(db, 1, 1, {{}, {{"00:aa:00:00:00:01", 0, 1, {}, "x"}}, true});
         },
         "bridge forwarding evidence contains a zero port or interface index"},
        {"bridge long reference",
         [&](Connection& db) {
             // Captures long_ref by reference, which works because the string outlives the loop
             // that calls the cases.
             return persist_bridge_snapshot(db, 1, 1, {{}, {{"00:aa:00:00:00:01", 1, 1, {}, long_ref}}, true});
         },
         "bridge forwarding source reference is invalid"},
        {"bridge bad MAC",
         [](Connection& db) {
             // The dotted form of a MAC is not accepted, and the message repeats the text as it
             // was given.
             return persist_bridge_snapshot(db, 1, 1, {{}, {{"001a.2b3c.4d5e", 1, 1, {}, "x"}}, true});
         },
         "invalid MAC address 001a.2b3c.4d5e"},
        {"qbridge VLAN 4095",
         [](Connection& db) {
             // Usable VLAN numbers end at 4094 in IEEE 802.1Q, so 4095 is the first value above
             // the range.
             return persist_qbridge_snapshot(db, 1, 1, {{{"00:aa:00:00:00:01", 1, {4095}, 1, 1, {}, "x"}}, true});
         },
         "Q-BRIDGE evidence contains an invalid port, interface, or VLAN"},
        {"IPv4 route prefix 33",
         [](Connection& db) {
             topology::IpProfileSnapshot s;
             // An IPv4 prefix has at most 32 bits, so 33 is the smallest length that is too long.
             s.routes.push_back({"10.0.0.0", 33, std::nullopt, 1, {}, 2, std::nullopt, "x"});
             return persist_ip_snapshot(db, 1, 1, s);
         },
         "IP route evidence is invalid"},
        {"neighbour address",
         [](Connection& db) {
             topology::IpProfileSnapshot s;
             s.neighbors.push_back({2, "198.51.100.300", "00:aa:00:00:00:01", {}, {}, "x"});
             return persist_ip_snapshot(db, 1, 1, s);
         },
         "IP neighbor evidence is invalid"},
        {"LLDP without remote port",
         [](Connection& db) {
             auto n = neighbor("00:00:00:00:00:09");
             // Only the identifier is removed. Its subtype stays set, so a subtype alone is not
             // enough for a remote port.
             n.evidence.remote.port_id.reset();
             return persist_lldp_snapshot(db, 1, 1, {{}, {}, {n}, true});
         },
         "LLDP remote endpoint is missing its port identifier"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new store for each case keeps rows from an earlier case out of the result.
        EvidenceStore store;
        store.device(1);
        auto written = c.write(store.db());
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().text(), c.message);
    }
    // A 512-byte reference is still accepted.
    EvidenceStore store;
    store.device(1);
    auto written =
        persist_bridge_snapshot(store.db(), 1, 1, {{}, {{"00:aa:00:00:00:01", 1, 1, {}, std::string(512, 'r')}}, true});
    EXPECT_TRUE(written) << written.error().message();
}

TEST(EvidenceWriters, IpNeighbourResolution) {
    EvidenceStore store;
    // Device 1 reports the neighbours; the others are possible matches by MAC, by address or by
    // both.
    for (int id : {1, 4, 9, 10}) store.device(id);
    store.current_address(9, "198.51.100.9");
    store.current_address(10, "198.51.100.10");
    store.current_address(4, "198.51.100.10");  // two devices hold .10
    topology::IpProfileSnapshot s;
    // The MAC names device 4 and the address names device 9. The conflict is stored as ambiguous
    // with unknown confidence, and neither device is chosen.
    s.neighbors.push_back({4, "198.51.100.9", device_mac(4), {}, {}, "a"});         // MAC 4, address 9
    // No device has this MAC, and the address has two holders, 4 and 10. The result is unresolved,
    // not ambiguous, and confidence stays strong, unlike in the conflict above.
    s.neighbors.push_back({2, "198.51.100.10", "00:bb:00:00:00:01", {}, {}, "b"});  // shared address
    // With an unknown MAC, the single current holder of the address is enough to name device 9.
    s.neighbors.push_back({2, "198.51.100.9", "00:bb:00:00:00:02", {}, {}, "c"});   // address only
    // When both point to device 9, the stored resolution names the MAC as the reason.
    s.neighbors.push_back({3, "198.51.100.9", device_mac(9), {}, {}, "d"});         // both agree
    auto written = persist_ip_snapshot(store.db(), 1, 100, s);
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(store.query("SELECT source_reference, quote(remote_device_id), resolution_status, confidence "
                          "FROM ip_neighbor_evidence ORDER BY source_reference"),
              "a|NULL|ambiguous|unknown\nb|NULL|unresolved|strong\nc|9|inventory_address|strong\n"
              "d|9|inventory_mac|strong");
}

TEST(EvidenceWriters, LldpRemoteResolutionAndManagementAddresses) {
    EvidenceStore store;
    for (int id : {1, 3, 4, 5, 7, 9}) store.device(id);
    // Together with the next line this makes the address useless as proof: the first case carries
    // device 7's MAC, but two holders of its address turn the result ambiguous, while the same MAC
    // alone resolves to 7.
    store.current_address(7, "198.51.100.7");
    store.current_address(9, "198.51.100.7");  // .7 is current for 7 and 9
    store.current_address(3, "198.51.100.3");
    store.current_address(5, "198.51.100.5");
    // Device 4 has moved on from .44, so a neighbour giving only that address is matched through
    // history, and the stored resolution says so.
    store.former_address(4, "198.51.100.44");
    store.current_address(4, "198.51.100.4");
    struct Case {
        std::string name;
        topology::LldpNeighborObservation n;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"chassis MAC against two current holders", neighbor("c1", device_mac(7), {"198.51.100.7"}), "NULL|ambiguous"},
        {"chassis MAC alone", neighbor("c2", device_mac(7)), "7|chassis_mac"},
        {"two addresses naming two devices", neighbor("c3", std::nullopt, {"198.51.100.3", "198.51.100.5"}),
         "NULL|ambiguous"},
        {"a former address only", neighbor("c4", std::nullopt, {"198.51.100.44"}), "4|management_address_historical"},
        {"a current address", neighbor("c5", std::nullopt, {"198.51.100.3"}), "3|management_address_current"},
    };
    // The cases share one store. Each has its own chassis text, and the query selects by that
    // text, so rows left by earlier cases do not affect the result.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto written = persist_lldp_snapshot(store.db(), 1, 100, {{}, {}, {c.n}, true});
        ASSERT_TRUE(written) << written.error().message();
        EXPECT_EQ(store.query(fmt::format("SELECT quote(remote_device_id), remote_resolution FROM "
                                          "lldp_neighbor_evidence WHERE remote_chassis_value = '{}'",
                                          *c.n.evidence.remote.chassis_id)),
                  c.expected);
    }

    // Incomplete: the stored resolution and addresses stay even though the
    // chassis MAC now names another device; a new row gets no addresses.
    auto moved = neighbor("c5", device_mac(9), {"198.51.100.9"});
    // In a complete walk this address resolved c5 to device 3. Here the walk is incomplete, so the
    // new row stays unresolved.
    auto fresh = neighbor("c6", std::nullopt, {"198.51.100.3"});
    auto written = persist_lldp_snapshot(store.db(), 1, 200, {{}, {}, {moved, fresh}, false});
    ASSERT_TRUE(written) << written.error().message();
    // The last column is blank for c6 because group_concat over no addresses gives NULL. For c5
    // the old .3 remains, and .9 from the incomplete walk is not added.
    EXPECT_EQ(store.query("SELECT remote_chassis_value, quote(remote_device_id), remote_resolution, "
                          "(SELECT group_concat(network_address) FROM lldp_neighbor_management_addresses m "
                          "WHERE m.evidence_id = e.id) FROM lldp_neighbor_evidence e WHERE remote_chassis_value "
                          "IN ('c5', 'c6') ORDER BY id"),
              "c5|3|management_address_current|198.51.100.3\nc6|NULL|unresolved|");
}

TEST(EvidenceWriters, WriteSnmpEvidenceStoresManagedIdentityAndVendorProfile) {
    EvidenceStore store;
    store.device(1);
    // Puts the value that the profile describes into both SNMP tables under observation 1, so its
    // metadata has stored rows to refer to.
    store.seed(
        "INSERT INTO snmp_values (observation_id, oid, value) VALUES (1, '1.3.6.1.4.1.9.1.0', 'x');"
        "INSERT INTO snmp_current (device_id, oid, value, observed_at_ms, observation_id) "
        "VALUES (1, '1.3.6.1.4.1.9.1.0', 'x', 500, 1)");
    collector::SnmpObservation observation;
    // The first OID is the standard sysName. No system description is reported, which is why that
    // column is expected to be NULL. The second repeats the seeded value, which the profile must
    // match.
    observation.values = {{"1.3.6.1.2.1.1.5.0", "core-sw"}, {"1.3.6.1.4.1.9.1.0", "x"}};
    collector::VendorProfileSnapshot profile{
        "acme",
        std::string(64, 'a'),
        "1.3.6.1.4.1.9.1",
        "1.3.6.1.4.1.9",
        true,
        {{"ACME-MIB", "acmeThing", mib::SelectorMode::scalar, "Thing", "1.3.6.1.4.1.9.1.0", "x"}}};
    observation.vendor_profile = profile;
    auto written = write_snmp_evidence(store.db(), 1, 1, observation, 500);
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(store.query("SELECT sys_name, quote(sys_description), observed_at_ms FROM managed_identity_current"),
              "core-sw|NULL|500");
    // The join has no condition, so a single result row also shows that each of the two tables
    // holds exactly one row.
    EXPECT_EQ(store.query("SELECT m.display_label, c.profile_name, c.complete FROM vendor_profile_value_metadata m, "
                          "vendor_profile_current c"),
              "Thing|acme|1");

    // The profile now says "y" while the observation still holds "x" for the same OID. The
    // snapshot writer is called directly and must refuse the mismatch itself.
    profile.values[0].value = "y";
    auto refused = persist_vendor_profile_snapshot(store.db(), 1, 1, 600, observation.values, profile);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "vendor profile value metadata is invalid or inconsistent");
}

}  // namespace
}  // namespace corvane::persistence::sqlite::write
