// The attachment condition machine through recorded SNMP runs on a
// controlled clock: a switch's complete forwarding walk shows a monitored
// station at a port; rows and event details are read with the sqlite3 tool.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "libs/persistence/store.hpp"
#include "libs/persistence/tests/support.hpp"

namespace corvane::persistence::sqlite {
namespace {

using test_support::scan_run;
using test_support::test_ipv4;
using test_support::test_mac;

// A fixed base time, so the queries below can subtract it and the expected strings show small
// offsets such as 300000.
constexpr std::uint64_t attachment_t0 = 1'700'000'000'000;
constexpr std::uint64_t attachment_sec = 1000;

// Device 1 is the switch, device 2 the station.
struct AttachmentSite : test_support::StoreFile {
    // An ARP run ten seconds before the base time creates both devices without a switch walk, so
    // each test starts with no expectation. The level is then written straight into the table, for
    // the station only.
    explicit AttachmentSite(const char* station_level) {
        publish(scan_run("lan0", attachment_t0 - 10 * attachment_sec,
                         {test_support::arp_sighting("lan0", test_ipv4(1), test_mac(1)),
                          test_support::arp_sighting("lan0", test_ipv4(2), test_mac(2))}));
        sql(fmt::format("UPDATE devices SET monitoring_level = '{}' WHERE mac_address = '{}'", station_level,
                        test_mac(2)));
    }
    // ASSERT_TRUE returns from the function it stands in, so a failed publish is reported but the
    // calling test goes on.
    void publish(collector::ScanRun run) {
        auto r = store.publish(std::move(run));
        ASSERT_TRUE(r) << r.error().text();
    }
    // The switch's walk at `at`: the station behind `port` (none: absent).
    void walk(std::uint64_t at, std::optional<std::uint32_t> port, bool complete = true,
              std::optional<std::uint32_t> second_port = std::nullopt) {
        collector::SnmpObservation o;
        o.interface = "lan0";
        o.ipv4_address = test_ipv4(1);
        o.mac_address = test_mac(1);
        topology::BridgeProfileSnapshot bridge;
        bridge.complete = complete;
        // Each of the four bridge ports gets the interface index of the same number, which is why
        // port 3 in a walk appears as interface 3 in the rows and events.
        for (std::uint32_t p = 1; p <= 4; ++p) bridge.ports.push_back({p, p});
        if (port)
            bridge.forwarding_entries.push_back({test_mac(2), *port, *port, topology::BridgeFdbStatus::learned,
                                                 fmt::format("dot1dTpFdbTable.{}", *port)});
        if (second_port)
            bridge.forwarding_entries.push_back({test_mac(2), *second_port, *second_port,
                                                 topology::BridgeFdbStatus::learned,
                                                 fmt::format("dot1dTpFdbTable.{}", *second_port)});
        o.bridge = bridge;
        publish(scan_run("lan0", at, {o}, {}, collector::CollectorKind::snmp));
    }
    // One line per row, for example "3 n=2 first=0 last=100000 est=-": interface 3, two sightings,
    // times in ms after the base time. Subtracting from a null established time gives null, which
    // is shown as a dash. Without a row the result is empty.
    std::string expectation() {
        return sql(
            fmt::format("SELECT interface_index || ' n=' || consecutive_observations || ' first=' ||"
                        " (first_candidate_at_ms - {0}) || ' last=' || (last_candidate_at_ms - {0}) ||"
                        " ' est=' || ifnull(established_at_ms - {0}, '-')"
                        " FROM topology_attachment_expectations",
                        attachment_t0));
    }
    // The same form for a pending or raised move: open=1 means that the row is linked to an event,
    // open=0 that the move is still being counted.
    std::string move() {
        return sql(
            fmt::format("SELECT candidate_interface_index || ' n=' || consecutive_observations || ' first=' ||"
                        " (first_candidate_at_ms - {}) || ' open=' || (active_event_id IS NOT NULL)"
                        " FROM topology_attachment_move_conditions",
                        attachment_t0));
    }
    // The inner query sorts by id so that the lines come in the order the events were raised, one
    // per line.
    std::string events() {
        return sql(
            "SELECT group_concat(kind || ' ' || severity || ' ' || details_json, char(10)) FROM"
            " (SELECT * FROM events WHERE kind LIKE 'device_attachment%' ORDER BY id)");
    }
};

TEST(Attachment, EstablishedUnderTheStabilityRuleThenMovedThenRestored) {
    AttachmentSite site("monitored");
    // Defaults: two sightings and 300 s.
    site.walk(attachment_t0, 3);
    // The first sighting only starts the count and the window; nothing is established yet.
    EXPECT_EQ(site.expectation(), "3 n=1 first=0 last=0 est=-");
    site.walk(attachment_t0 + 100 * attachment_sec, 3);
    // Two sightings satisfy the count, but only 100 s of the required 300 s have passed, so both
    // conditions have to hold.
    EXPECT_EQ(site.expectation(), "3 n=2 first=0 last=100000 est=-");
    site.walk(attachment_t0 + 300 * attachment_sec, 3);
    // 300 s after the first sighting is enough, so the limit itself counts as reached, and the
    // established time is that of this walk.
    EXPECT_EQ(site.expectation(), "3 n=3 first=0 last=300000 est=300000");

    // Seen at port 4 (and no longer at 3): counted, raised after 2 scans and
    // 300 s, once.
    site.walk(attachment_t0 + 400 * attachment_sec, 4);
    EXPECT_EQ(site.move(), "4 n=1 first=400000 open=0");
    site.walk(attachment_t0 + 500 * attachment_sec, 4);
    // The move follows the same rule: two scans, but only 100 s since it was first seen at 400 s.
    EXPECT_EQ(site.move(), "4 n=2 first=400000 open=0");
    // 700 s minus 400 s is the full grace time, so this third sighting raises the event. The next
    // walk raises the count to 4 without a second event.
    site.walk(attachment_t0 + 700 * attachment_sec, 4);
    site.walk(attachment_t0 + 800 * attachment_sec, 4);
    // The details were fixed when the event was raised, so they say 3 observations although the
    // row has reached 4 by now. Doubled braces are fmt's way of writing a single one.
    const std::string moved = fmt::format(
        R"(device_attachment_moved warning {{"consecutive_observations":3,"expected":{{"advertising_device_id":1,)"
        R"("interface_index":3,"source":"bridge","vlan_id":null}},"first_candidate_at_ms":{},"grace_ms":300000,)"
        R"("mac_address":"{}","monitoring_level":"monitored","observed":{{"advertising_device_id":1,)"
        R"("interface_index":4,"source":"bridge","vlan_id":null}}}})",
        attachment_t0 + 400 * attachment_sec, test_mac(2));
    EXPECT_EQ(site.events(), moved);
    EXPECT_EQ(site.move(), "4 n=4 first=400000 open=1");
    // Read while the move row still exists, because returning to the expected port deletes it and
    // the restored event has to name this id.
    const std::string moved_id = site.sql("SELECT active_event_id FROM topology_attachment_move_conditions");

    // A third port while the move event is open changes nothing.
    site.walk(attachment_t0 + 900 * attachment_sec, 2);
    EXPECT_EQ(site.move(), "4 n=4 first=400000 open=1");
    EXPECT_EQ(site.expectation(), "3 n=3 first=0 last=300000 est=300000");

    // An incomplete walk changes nothing either.
    site.walk(attachment_t0 + 950 * attachment_sec, 3, false);
    EXPECT_EQ(site.move(), "4 n=4 first=400000 open=1");

    // One complete walk at the expected port is enough to end the move; there is no waiting time.
    // The duration of 600000 ms runs from the first sighting at port 4, 400 s, to this walk at
    // 1000 s.
    site.walk(attachment_t0 + 1000 * attachment_sec, 3);
    EXPECT_EQ(site.move(), "");
    EXPECT_EQ(site.events(),
              moved + "\n" +
                  fmt::format(R"(device_attachment_restored info {{"expected":{{"advertising_device_id":1,)"
                              R"("interface_index":3,"source":"bridge","vlan_id":null}},"moved_event_id":{},)"
                              R"("moved_since_ms":{},"movement_duration_ms":600000,"previously_observed":)"
                              R"({{"advertising_device_id":1,"interface_index":4,"source":"bridge","vlan_id":null}}}})",
                              moved_id, attachment_t0 + 400 * attachment_sec));
    site.walk(attachment_t0 + 1100 * attachment_sec, 3);
    // Another walk at the expected port adds nothing: one moved and one restored event remain.
    EXPECT_EQ(site.sql("SELECT count(*) FROM events WHERE kind LIKE 'device_attachment%'"), "2");
}

TEST(Attachment, SeverityFollowsTheMonitoringLevelAndObservedDevicesAreDropped) {
    struct Case {
        const char* level;
        std::string severity;  // empty: no expectation at all
    };
    for (const Case& c : {Case{"monitored", "warning"}, Case{"critical", "critical"}, Case{"observed", ""}}) {
        SCOPED_TRACE(c.level);
        AttachmentSite site(c.level);
        collector::CollectorConfig config;
        // One scan and no grace time, so a single walk establishes the expectation and the next
        // one at another port raises the event at once.
        config.event_policy.topology_stability_scans = 1;
        config.event_policy.topology_stability_grace_secs = 0;
        ASSERT_TRUE(site.store.apply_config(config));
        site.walk(attachment_t0, 3);
        // The observed level creates no row at all, so the walk at port 4 has nothing to be
        // compared with and no event follows.
        EXPECT_EQ(site.expectation(), c.severity.empty() ? "" : "3 n=1 first=0 last=0 est=0");
        site.walk(attachment_t0 + attachment_sec, 4);
        // With no matching event group_concat gives null, which ifnull turns into the empty string
        // expected for the observed level.
        EXPECT_EQ(
            site.sql("SELECT ifnull(group_concat(severity), '') FROM events WHERE kind = 'device_attachment_moved'"),
            c.severity);
    }
}

TEST(Attachment, TwoPortsAtOnceEndAPendingExpectationButNotAnEstablishedOne) {
    AttachmentSite site("monitored");
    site.walk(attachment_t0, 3);
    EXPECT_EQ(site.expectation(), "3 n=1 first=0 last=0 est=-");
    // The walk is complete but shows the station at ports 3 and 2 together, so it names no single
    // port, and the expectation that was still being counted is dropped.
    site.walk(attachment_t0 + 100 * attachment_sec, 3, true, 2);
    EXPECT_EQ(site.expectation(), "");

    site.walk(attachment_t0 + 200 * attachment_sec, 3);
    site.walk(attachment_t0 + 600 * attachment_sec, 3);
    // Counting started afresh at 200 s: the sighting at 0 isn't included, and 600 s minus 200 s
    // exceeds the grace time.
    EXPECT_EQ(site.expectation(), "3 n=2 first=200000 last=600000 est=600000");
    site.walk(attachment_t0 + 700 * attachment_sec, 3, true, 2);
    // Once established, the row stays as it was; even the last sighting remains at 600000, and no
    // move is started.
    EXPECT_EQ(site.expectation(), "3 n=2 first=200000 last=600000 est=600000");
    EXPECT_EQ(site.move(), "");
}

TEST(Attachment, AClockSteppedBackKeepsRecording) {
    AttachmentSite site("monitored");
    site.walk(attachment_t0, 3);
    site.walk(attachment_t0 + 400 * attachment_sec, 3);
    EXPECT_EQ(site.expectation(), "3 n=2 first=0 last=400000 est=400000");
    // The clock steps back before the first sighting: the run is recorded,
    // the window holds.
    site.walk(attachment_t0 - 600 * attachment_sec, 3);
    // The walk's time of -600000 lies before the first sighting at 0. The last and established
    // times drop from 400000 to 0 and no further, so neither precedes the first, and the count
    // stays at 2.
    EXPECT_EQ(site.expectation(), "3 n=2 first=0 last=0 est=0");
    site.walk(attachment_t0 - 500 * attachment_sec, 4);
    EXPECT_EQ(site.move(), "4 n=1 first=-500000 open=0");
    site.walk(attachment_t0 - 550 * attachment_sec, 4);
    // This walk is 50 s earlier than the one before. It still counts as a second sighting, while
    // the first time keeps its value of -500000.
    EXPECT_EQ(site.move(), "4 n=2 first=-500000 open=0");
    // All five walks are stored, including the three with times before the base; the run in the
    // constructor is ARP and isn't counted.
    EXPECT_EQ(site.sql("SELECT count(*) FROM scan_runs WHERE collector = 'snmp'"), "5");
}

}  // namespace
}  // namespace corvane::persistence::sqlite

namespace corvane::persistence::sqlite {
namespace {

// The switch's Q-BRIDGE walk at `at`: the station behind `port` in `vlans`,
// beside a complete BRIDGE walk that shows it there too.
void vlan_walk(test_support::StoreFile& site, std::uint64_t at, std::uint32_t port, std::vector<std::uint16_t> vlans) {
    // Sends both walks in one observation, so the two sources compete for the same station and
    // port. It takes the plain StoreFile and therefore publishes for itself.
    collector::SnmpObservation o;
    o.interface = "lan0";
    o.ipv4_address = test_ipv4(1);
    o.mac_address = test_mac(1);
    topology::BridgeProfileSnapshot bridge;
    bridge.complete = true;
    for (std::uint32_t p = 1; p <= 4; ++p) bridge.ports.push_back({p, p});
    bridge.forwarding_entries.push_back(
        {test_mac(2), port, port, topology::BridgeFdbStatus::learned, fmt::format("dot1dTpFdbTable.{}", port)});
    o.bridge = bridge;
    topology::QBridgeProfileSnapshot qbridge;
    qbridge.complete = true;
    for (std::uint16_t vlan : vlans)
        qbridge.forwarding_entries.push_back({test_mac(2),
                                              vlan,
                                              {vlan},
                                              port,
                                              port,
                                              topology::BridgeFdbStatus::learned,
                                              fmt::format("dot1qTpFdbTable.{}.{}", vlan, port)});
    o.qbridge = qbridge;
    auto r = site.store.publish(scan_run("lan0", at, {o}, {}, collector::CollectorKind::snmp));
    ASSERT_TRUE(r) << r.error().text();
}

TEST(Attachment, AQBridgeWalkGivesTheExpectationItsVlan) {
    AttachmentSite site("monitored");
    collector::CollectorConfig config;
    // Again one scan without grace time, so each walk below takes effect immediately.
    config.event_policy.topology_stability_scans = 1;
    config.event_policy.topology_stability_grace_secs = 0;
    ASSERT_TRUE(site.store.apply_config(config));
    const std::string query =
        "SELECT source_kind || ' ' || interface_index || ' ' || ifnull(vlan_id, '-')"
        " FROM topology_attachment_expectations";
    // Q-BRIDGE wins over BRIDGE on the same port.
    vlan_walk(site, attachment_t0, 3, {20});
    EXPECT_EQ(site.sql(query), "qbridge 3 20");
    // Seen in two VLANs of the port: no VLAN.
    vlan_walk(site, attachment_t0 + attachment_sec, 3, {10, 20});
    // The port is unchanged, so the row is updated in place and no move starts; only the VLAN
    // becomes null because 10 and 20 are both possible.
    EXPECT_EQ(site.sql(query), "qbridge 3 -");
    vlan_walk(site, attachment_t0 + 2 * attachment_sec, 4, {20});
    // The expected side carries the null VLAN left by the second walk, not the 20 of the first.
    // The observed side has 20, the only VLAN in which port 4 showed the station.
    EXPECT_EQ(site.sql("SELECT json_extract(details_json, '$.expected') || ' ' ||"
                       " json_extract(details_json, '$.observed') FROM events WHERE kind = 'device_attachment_moved'"),
              R"({"advertising_device_id":1,"interface_index":3,"source":"qbridge","vlan_id":null} )"
              R"({"advertising_device_id":1,"interface_index":4,"source":"qbridge","vlan_id":20})");
}

TEST(Attachment, AnIdentityUpdateRebuildsTheProjectionAndKeepsTheExpectation) {
    AttachmentSite site("monitored");
    site.walk(attachment_t0, 3);
    site.walk(attachment_t0 + 300 * attachment_sec, 3);
    // Kept as text so that the whole row can be compared after the update: port, count and all
    // times.
    const std::string established = site.expectation();
    EXPECT_EQ(established, "3 n=2 first=0 last=300000 est=300000");
    const std::int64_t station =
        std::stoll(site.sql(fmt::format("SELECT id FROM devices WHERE mac_address = '{}'", test_mac(2))));
    records::DeviceIdentityUpdate update;
    update.display_name = "printer";
    auto r = site.store.update_device_identity(station, update);
    ASSERT_TRUE(r) << r.error().text();
    // Finds the station as the remote end of its attachment edge and shows the node's label with
    // the edge's active flag.
    const std::string edge = fmt::format(
        "SELECT rn.display_hint || ' ' || e.active FROM topology_edges e JOIN topology_nodes rn"
        " ON rn.id = e.remote_node_id WHERE e.kind = 'endpoint_attachment' AND rn.device_id = {}",
        station);
    EXPECT_EQ(site.sql(edge), "printer 1");
    // The new label shows that the projection follows the identity update, while the expectation
    // lives in its own table and loses neither its count nor its established time.
    EXPECT_EQ(site.expectation(), established);
    // A further SNMP run rebuilds the projection again; the name has to survive that too, and the
    // unchanged port must raise neither a move nor an event.
    site.walk(attachment_t0 + 400 * attachment_sec, 3);
    EXPECT_EQ(site.sql(edge), "printer 1");
    EXPECT_EQ(site.move(), "");
    EXPECT_EQ(site.sql("SELECT count(*) FROM events WHERE kind LIKE 'device_attachment%'"), "0");
}

}  // namespace
}  // namespace corvane::persistence::sqlite
