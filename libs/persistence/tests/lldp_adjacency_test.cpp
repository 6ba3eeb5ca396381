// The LLDP adjacency condition machine through recorded SNMP runs on a
// controlled clock: device 1 is a switch whose complete LLDP walk shows its
// neighbours (devices 2 to 4, found by chassis MAC) on its ports; rows and
// event details are read back with the sqlite3 tool.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "libs/json/value.hpp"
#include "libs/persistence/conditions/lldp_adjacency.hpp"
#include "libs/persistence/store.hpp"
#include "libs/persistence/tests/support.hpp"
#include "libs/text/utf8.hpp"

namespace corvane::persistence::sqlite {
namespace {

using test_support::scan_run;
using test_support::test_ipv4;
using test_support::test_mac;

// A fixed base time in milliseconds. The tests give times as seconds from it, so their expected
// values do not depend on the wall clock.
constexpr std::uint64_t lldp_adjacency_t0 = 1'700'000'000'000;
constexpr std::uint64_t lldp_adjacency_sec = 1000;

// One neighbour row of the switch's LLDP table.
struct Peer {
    // The defaults let a test write {1, 2} for "port 1 shows device 2" and name the identifiers
    // only where they matter.
    Peer(std::uint32_t port_, std::uint32_t device_, std::string remote_port_ = "eth0", std::string local_port_ = "",
         std::optional<std::string> port_description_ = std::nullopt)
        : port(port_),
          device(device_),
          remote_port(std::move(remote_port_)),
          local_port(std::move(local_port_)),
          port_description(std::move(port_description_)) {}
    // Used as the interface index and as the LLDP local port number, so one number identifies the
    // port in each table.
    std::uint32_t port;
    // Selects the neighbour's MAC address. It also equals the row id in devices, because the site
    // records devices 1 to 4 in that order before anything else.
    std::uint32_t device;
    std::string remote_port;
    std::string local_port;  // empty: "swp{port}"
    std::optional<std::string> port_description;
};

// A store with four monitored devices and a chosen stability policy. A test feeds it walks at
// given seconds and then reads the expectation rows, the condition rows and the events as short
// lines of text that can be compared whole.
struct LldpAdjacencySite : test_support::StoreFile {
    LldpAdjacencySite(std::uint32_t scans, std::uint64_t grace_secs) {
        // The ARP run comes 10 seconds before the base time and creates the devices. They must
        // exist before the first walk, since a neighbour is matched to a device by its MAC
        // address.
        publish(scan_run("lan0", lldp_adjacency_t0 - 10 * lldp_adjacency_sec,
                         {test_support::arp_sighting("lan0", test_ipv4(1), test_mac(1)),
                          test_support::arp_sighting("lan0", test_ipv4(2), test_mac(2)),
                          test_support::arp_sighting("lan0", test_ipv4(3), test_mac(3)),
                          test_support::arp_sighting("lan0", test_ipv4(4), test_mac(4))}));
        // A port is not learned while either end is only observed, so both ends are raised here.
        // Tests that need another level change it afterwards.
        sql("UPDATE devices SET monitoring_level = 'monitored'");
        policy(scans, grace_secs);
    }
    // Replaces the whole configuration with defaults plus these two settings, so no notification
    // channel is ever configured. A failed assertion returns from this helper only; the test
    // itself goes on.
    void policy(std::uint32_t scans, std::uint64_t grace_secs) {
        collector::CollectorConfig config;
        config.event_policy.topology_stability_scans = scans;
        config.event_policy.topology_stability_grace_secs = grace_secs;
        ASSERT_TRUE(store.apply_config(config));
    }
    void publish(collector::ScanRun run) {
        auto r = store.publish(std::move(run));
        ASSERT_TRUE(r) << r.error().text();
    }
    // The LLDP walk of switch `device` (device 1 unless told).
    static collector::SnmpObservation walk_of(const std::vector<Peer>& peers, bool complete, std::uint32_t device = 1) {
        collector::SnmpObservation o;
        o.interface = "lan0";
        o.ipv4_address = test_ipv4(device);
        o.mac_address = test_mac(device);
        topology::LldpProfileSnapshot lldp;
        // An empty peer list with a complete walk means the switch shows no neighbours, which
        // counts as a loss. An incomplete walk with the same list says nothing about the ports.
        lldp.complete = complete;
        // Counts over the whole walk and not per port, so two rows for the same device on one port
        // still get different references and remote indexes.
        std::uint32_t row = 0;
        for (const Peer& p : peers) {
            topology::LldpNeighborObservation n;
            auto& e = n.evidence;
            e.local.port_id_subtype = topology::LldpIdentifierSubtype::interface_name;
            e.local.port_id = p.local_port.empty() ? fmt::format("swp{}", p.port) : p.local_port;
            e.local.interface_index = p.port;
            e.local.mac_address = test_mac(device);
            e.remote.chassis_id_subtype = topology::LldpIdentifierSubtype::mac_address;
            e.remote.chassis_id = test_mac(p.device);
            e.remote.mac_address = test_mac(p.device);
            e.remote.port_id_subtype = topology::LldpIdentifierSubtype::interface_name;
            e.remote.port_id = p.remote_port;
            e.source_reference = fmt::format("lldpRemTable.0.{}.{}", p.port, ++row);
            n.local_port_number = p.port;
            // Relies on the increment in the line that builds the reference: the first peer gets
            // index 1, the same number that ends its reference.
            n.remote_index = row;
            n.remote_port_description = p.port_description;
            // The evidence carries no time of its own, yet the tables show the offsets given to
            // the walks, so the times under test are those of the run.
            n.evidence.observed_at_ms = 0;
            lldp.neighbors.push_back(std::move(n));
        }
        o.lldp = std::move(lldp);
        return o;
    }
    // The switch's LLDP walk finished at t0 + `secs` seconds.
    void walk(std::int64_t secs, const std::vector<Peer>& peers, bool complete = true) {
        walks(secs, {walk_of(peers, complete)});
    }
    // One SNMP run holding the walks of several switches.
    void walks(std::int64_t secs, std::vector<collector::SnmpObservation> observations) {
        std::vector<collector::Observation> all(observations.begin(), observations.end());
        // The offset stays signed so that a test can step the clock back. A negative product wraps
        // when it is added to the unsigned base and still gives the right earlier time: -600
        // yields the base minus 600,000 ms.
        publish(scan_run("lan0", lldp_adjacency_t0 + secs * static_cast<std::int64_t>(lldp_adjacency_sec),
                         std::move(all), {}, collector::CollectorKind::snmp));
    }
    // One line for each port, as "port device n=count first= last= est=", with times in seconds
    // from the base. A missing establishment time stays NULL through the arithmetic and prints as
    // '-'. With no rows the result is the empty string. The advertising switch orders the lines
    // but is not printed, so this suits tests with a single switch.
    std::string expectations() {
        return sql(fmt::format(
            "SELECT group_concat(r, char(10)) FROM (SELECT local_interface_index || ' ' || expected_remote_device_id"
            " || ' n=' || consecutive_observations || ' first=' || ((first_candidate_at_ms - {0}) / 1000)"
            " || ' last=' || ((last_candidate_at_ms - {0}) / 1000) || ' est=' ||"
            " ifnull((established_at_ms - {0}) / 1000, '-') AS r FROM topology_lldp_adjacency_expectations"
            " ORDER BY advertising_device_id, local_interface_index)",
            lldp_adjacency_t0));
    }
    // The same layout for the conditions: "changed" names the device seen instead, while "lost"
    // has '-' in its place. The last field tells whether an event has been raised and is still
    // open; a condition that is only being counted shows open=0.
    std::string conditions() {
        return sql(fmt::format(
            "SELECT group_concat(r, char(10)) FROM (SELECT local_interface_index || ' ' || candidate_kind || ' '"
            " || ifnull(candidate_remote_device_id, '-') || ' n=' || consecutive_observations || ' first='"
            " || ((first_candidate_at_ms - {0}) / 1000) || ' last=' || ((last_candidate_at_ms - {0}) / 1000)"
            " || ' open=' || (active_event_id IS NOT NULL) AS r FROM topology_lldp_adjacency_conditions"
            " ORDER BY advertising_device_id, local_interface_index)",
            lldp_adjacency_t0));
    }
    // The LLDP events raised since the last call, one line each.
    std::string new_events() {
        const std::string text = sql(
            fmt::format("SELECT ifnull(group_concat(kind || ' ' || severity || ' ' || details_json, char(10)), '') FROM"
                        " (SELECT * FROM events WHERE kind LIKE 'lldp_adjacency%' AND id > {} ORDER BY id)",
                        seen));
        // Moves the mark past events of every kind, after the text has been read. The zero for an
        // empty table matters because the mark is pasted into the next query, where an empty
        // string would break the comparison.
        seen = sql("SELECT ifnull(max(id), 0) FROM events");
        return text;
    }
    // Gives the id that a later restored event must name as its opening event. It has to be read
    // before the restoring walk, which raises a newer LLDP event.
    std::string last_event_id() { return sql("SELECT max(id) FROM events WHERE kind LIKE 'lldp_adjacency%'"); }
    std::string seen = "0";
};

// The adjacency object of the details for the default identifiers.
std::string adj(std::uint32_t port, std::uint32_t device, const std::string& remote_port = "eth0") {
    // Events are compared as exact text, so the keys stand in the order in which the store writes
    // them. The switch is fixed as device 1 and the local port as "swp" plus its number; walks
    // with other identifiers need another check.
    return fmt::format(
        R"({{"advertising_device_id":1,"local_interface_index":{0},"local_port":{{"subtype":"interface_name",)"
        R"("value":"swp{0}"}},"remote_chassis":{{"subtype":"mac_address","value":"{1}"}},"remote_device_id":{2},)"
        R"("remote_port":{{"subtype":"interface_name","value":"{3}"}}}})",
        port, test_mac(device), device, remote_port);
}

// Builds the full line that new_events gives for a change or a loss. The start is in seconds from
// the base but the grace is in milliseconds, so a policy of 300 seconds is passed as 300000. Both
// levels are fixed as monitored. For a loss, the observed adjacency is the word null.
std::string opened(const char* kind, const char* severity, int n, std::int64_t first_secs, std::uint64_t grace_ms,
                   const std::string& expected, const std::string& observed) {
    return fmt::format(
        R"({} {} {{"consecutive_observations":{},"expected":{},"first_candidate_at_ms":{},"grace_ms":{},)"
        R"("local_monitoring_level":"monitored","observed":{},"remote_monitoring_level":"monitored"}})",
        kind, severity, n, expected, static_cast<std::int64_t>(lldp_adjacency_t0) + first_secs * 1000, grace_ms,
        observed);
}

// The duration runs from the first sighting of the condition to the walk that ended it: a change
// first seen at 1 and healed at 3 gives 2 seconds. The last argument is the adjacency seen during
// a change, or null after a loss.
std::string restored(std::int64_t duration_secs, const char* kind, std::int64_t since_secs, const std::string& expected,
                     const std::string& opening_id, const std::string& previously) {
    return fmt::format(
        R"(lldp_adjacency_restored info {{"condition_duration_ms":{},"condition_kind":"{}","condition_since_ms":{},)"
        R"("expected":{},"opening_event_id":{},"previously_observed":{}}})",
        duration_secs * 1000, kind, static_cast<std::int64_t>(lldp_adjacency_t0) + since_secs * 1000, expected,
        opening_id, previously);
}

TEST(LldpAdjacency, EstablishedAtOnceThenChangedLostAndRestoredOnce) {
    // One scan and no grace: each new state counts as stable in the walk that first shows it.
    LldpAdjacencySite site(1, 0);
    site.walk(0, {{1, 2}});
    EXPECT_EQ(site.expectations(), "1 2 n=1 first=0 last=0 est=0");
    // Learning a neighbour raises no event; only a departure from what was learned does.
    EXPECT_EQ(site.new_events(), "");

    // One other device on the port: a change, raised at once under (1, 0).
    site.walk(1, {{1, 3}});
    EXPECT_EQ(site.new_events(), opened("lldp_adjacency_changed", "warning", 1, 1, 0, adj(1, 2), adj(1, 3)));
    EXPECT_EQ(site.conditions(), "1 changed 3 n=1 first=1 last=1 open=1");
    const std::string changed_id = site.last_event_id();

    // An open condition is neither counted nor rewritten.
    site.walk(2, {});
    EXPECT_EQ(site.conditions(), "1 changed 3 n=1 first=1 last=1 open=1");
    EXPECT_EQ(site.new_events(), "");

    site.walk(3, {{1, 2}});
    EXPECT_EQ(site.new_events(), restored(2, "changed", 1, adj(1, 2), changed_id, adj(1, 3)));
    EXPECT_EQ(site.conditions(), "");
    // Once established, the count stays at 1 and only the time of the last sighting moves, here
    // from 0 to 3.
    EXPECT_EQ(site.expectations(), "1 2 n=1 first=0 last=3 est=0");

    site.walk(4, {});
    EXPECT_EQ(site.new_events(), opened("lldp_adjacency_lost", "warning", 1, 4, 0, adj(1, 2), "null"));
    const std::string lost_id = site.last_event_id();

    // The expected peer beside another device is present all the same.
    site.walk(5, {{1, 2}, {1, 3}});
    EXPECT_EQ(site.new_events(), restored(1, "lost", 4, adj(1, 2), lost_id, "null"));
    // The condition was closed by the walk before, so a further normal walk must not report the
    // return a second time.
    site.walk(6, {{1, 2}});
    EXPECT_EQ(site.new_events(), "");
    // The events were recorded, but the site configures no channel, so none of them is queued for
    // delivery.
    EXPECT_EQ(site.sql("SELECT count(*) FROM notification_deliveries"), "0");
}

// Stability needs both the number of scans and the elapsed time. At 100 the count of 2 is reached
// but only 100 seconds have passed; at 300 both hold and the port is established.
TEST(LldpAdjacency, StabilityRuleAndAChangeTurningIntoALoss) {
    LldpAdjacencySite site(2, 300);  // the defaults
    struct Step {
        std::int64_t at;
        std::vector<Peer> peers;
        const char* expectation;
        const char* condition;
    };
    // The steps build on one another in one store and cannot be reordered. The loss starts at 500
    // and reaches its count at 600, but it opens only at 800, when 300 seconds have passed. At 900
    // the port shows one other device, yet the open loss keeps its row as it was.
    const Step steps[] = {
        {0, {{1, 2}}, "1 2 n=1 first=0 last=0 est=-", ""},
        {100, {{1, 2}}, "1 2 n=2 first=0 last=100 est=-", ""},
        {300, {{1, 2}}, "1 2 n=3 first=0 last=300 est=300", ""},
        {400, {{1, 3}}, "1 2 n=3 first=0 last=300 est=300", "1 changed 3 n=1 first=400 last=400 open=0"},
        // The change becomes a loss: counting restarts.
        {500, {}, "1 2 n=3 first=0 last=300 est=300", "1 lost - n=1 first=500 last=500 open=0"},
        {600, {}, "1 2 n=3 first=0 last=300 est=300", "1 lost - n=2 first=500 last=600 open=0"},
        // Two other devices are a loss too; 300 s after its start it opens.
        {800, {{1, 3}, {1, 4}}, "1 2 n=3 first=0 last=300 est=300", "1 lost - n=3 first=500 last=800 open=1"},
        {900, {{1, 4}}, "1 2 n=3 first=0 last=300 est=300", "1 lost - n=3 first=500 last=800 open=1"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.at);
        site.walk(s.at, s.peers);
        EXPECT_EQ(site.expectations(), s.expectation);
        EXPECT_EQ(site.conditions(), s.condition);
    }
    // The events were not read inside the loop, so this covers all eight walks: one loss, and
    // nothing for the change that was seen only once.
    EXPECT_EQ(site.new_events(), opened("lldp_adjacency_lost", "warning", 3, 500, 300000, adj(1, 2), "null"));
    const std::string lost_id = site.last_event_id();
    site.walk(1000, {{1, 2}});
    // The 500 seconds run from the first missed sighting at 500 to the return at 1000, not from
    // the opening at 800.
    EXPECT_EQ(site.new_events(), restored(500, "lost", 500, adj(1, 2), lost_id, "null"));
    EXPECT_EQ(site.expectations(), "1 2 n=3 first=0 last=1000 est=300");
}

TEST(LldpAdjacency, RunsWithoutACompleteLldpWalkChangeNothing) {
    LldpAdjacencySite site(2, 0);
    // Joins both tables into one string, so that a single comparison shows whether anything in
    // either has moved.
    auto tables = [&] { return site.expectations() + "|" + site.conditions(); };
    site.walk(0, {{1, 2}});
    const std::string pending = tables();
    EXPECT_EQ(pending, "1 2 n=1 first=0 last=0 est=-|");
    site.walk(1, {}, false);
    EXPECT_EQ(tables(), pending);
    // walk_of always attaches an LLDP part, so it is removed here to get an SNMP run that has
    // none, as opposed to one with an incomplete walk.
    collector::SnmpObservation no_lldp = LldpAdjacencySite::walk_of({}, true);
    no_lldp.lldp.reset();
    site.publish(
        scan_run("lan0", lldp_adjacency_t0 + 2 * lldp_adjacency_sec, {no_lldp}, {}, collector::CollectorKind::snmp));
    EXPECT_EQ(tables(), pending);

    site.walk(3, {{1, 2}});
    // The grace is zero, so the second sighting at 3 established the port. This first empty walk
    // then starts a loss at count 1, which is one short of opening.
    site.walk(4, {});
    const std::string counting = tables();
    EXPECT_EQ(counting, "1 2 n=2 first=0 last=3 est=3|1 lost - n=1 first=4 last=4 open=0");
    // An incomplete walk that shows another device must neither turn the loss into a change nor
    // add to its count.
    site.walk(5, {{1, 3}}, false);
    EXPECT_EQ(tables(), counting);
    EXPECT_EQ(site.new_events(), "");
    // The count goes from 1 to 2 across the ignored run, so that run did not restart it either,
    // and the loss opens.
    site.walk(6, {});
    EXPECT_EQ(site.conditions(), "1 lost - n=2 first=4 last=6 open=1");
    // The ignored runs are still recorded: the seven cover seconds 0 to 6.
    EXPECT_EQ(site.sql("SELECT count(*) FROM scan_runs WHERE collector = 'snmp'"), "7");
}

// Switch 4's port 1, established with device 2, counts a change or a loss;
// a run in which switch 1's walk is complete and switch 4's is not, or
// absent, must leave switch 4's port as it was: that run never reached it,
// and its evidence still active from the last complete walk is no new
// observation.
TEST(LldpAdjacency, OnlyTheSwitchesWhoseWalkIsCompleteAreCounted) {
    struct Case {
        const char* name;
        std::vector<Peer> after;  // switch 4's port 1 in its last complete walk
        bool walked;              // switch 4 walked (incompletely) beside switch 1
        // The expected line from the local query, which puts the advertising switch before the
        // port.
        const char* counting;
        const char* opened;  // the event kind once that count is stable
    };
    // The expected neighbour is device 2. A single other device is a change that names it; two
    // others leave no single candidate and count as a loss.
    const Case cases[] = {
        {"changed, incomplete walk", {{1, 3}}, true, "4/1 changed 3 n=1", "lldp_adjacency_changed"},
        {"lost among two others, incomplete walk", {{1, 1}, {1, 3}}, true, "4/1 lost - n=1", "lldp_adjacency_lost"},
        {"changed, not walked", {{1, 3}}, false, "4/1 changed 3 n=1", "lldp_adjacency_changed"},
        {"lost among two others, not walked", {{1, 1}, {1, 3}}, false, "4/1 lost - n=1", "lldp_adjacency_lost"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Two scans and no grace, so a count of 1 is always one complete walk away from an event.
        // Each case starts with a new store.
        LldpAdjacencySite site(2, 0);
        // The site's own reader does not print the switch, which is needed here because two
        // switches have the same port number. The times are left out.
        auto conditions = [&] {
            return site.sql(
                "SELECT ifnull(group_concat(r, char(10)), '') FROM (SELECT advertising_device_id || '/' ||"
                " local_interface_index || ' ' || candidate_kind || ' ' || ifnull(candidate_remote_device_id, '-')"
                " || ' n=' || consecutive_observations AS r FROM topology_lldp_adjacency_conditions"
                " ORDER BY advertising_device_id, local_interface_index)");
        };
        // Every column of switch 4's rows in both tables.
        auto state = [&] {
            return site.sql(
                "SELECT * FROM topology_lldp_adjacency_expectations WHERE advertising_device_id = 4 ORDER BY 2;"
                " SELECT * FROM topology_lldp_adjacency_conditions WHERE advertising_device_id = 4 ORDER BY 2");
        };
        // Switch 1 always shows device 2 in a complete walk, so it never has a condition and each
        // run holds at least one complete walk.
        auto both = [&](std::int64_t secs, const std::vector<Peer>& four, bool four_complete = true) {
            site.walks(secs, {LldpAdjacencySite::walk_of({{1, 2}}, true, 1),
                              LldpAdjacencySite::walk_of(four, four_complete, 4)});
        };
        // Two walks establish port 1 of both switches, and the third starts the condition on
        // switch 4 only. The check for two established rows below confirms this starting point.
        both(0, {{1, 2}});
        both(1, {{1, 2}});
        both(2, c.after);
        ASSERT_EQ(conditions(), c.counting);
        EXPECT_EQ(site.sql("SELECT count(*) FROM topology_lldp_adjacency_expectations"
                           " WHERE established_at_ms IS NOT NULL"),
                  "2");
        const std::string before = state();

        // Either switch 4 is in the run with an empty, incomplete walk, or it is missing from the
        // run altogether. Both must leave its rows identical in every column.
        if (c.walked)
            both(3, {}, false);
        else
            site.walks(3, {LldpAdjacencySite::walk_of({{1, 2}}, true, 1)});
        EXPECT_EQ(state(), before);
        EXPECT_EQ(site.new_events(), "");

        // The next complete walk of switch 4 goes on counting.
        both(4, c.after);
        // This is the second counted walk, so the event opens now. Had the run between counted, it
        // would have opened earlier; had it reset the count, there would be no event yet. The
        // event belongs to device 4, the advertising switch.
        EXPECT_EQ(site.sql("SELECT group_concat(kind || ' ' || device_id) FROM events WHERE kind LIKE 'lldp%'"),
                  fmt::format("{} 4", c.opened));
    }
}

TEST(LldpAdjacency, PendingExpectationsRestartAndAreDropped) {
    LldpAdjacencySite site(2, 0);
    site.walk(0, {{1, 2}});
    EXPECT_EQ(site.expectations(), "1 2 n=1 first=0 last=0 est=-");
    // Two devices on a port that is not yet established leave no single candidate, so the pending
    // row is removed and not kept at its old count.
    site.walk(1, {{1, 2}, {1, 3}});
    EXPECT_EQ(site.expectations(), "");
    // The port starts afresh with the device that remains: the count is 1 and the start is 2, with
    // nothing carried over from device 2.
    site.walk(2, {{1, 3}});
    EXPECT_EQ(site.expectations(), "1 3 n=1 first=2 last=2 est=-");
    // Another device restarts the count and never establishes in that scan,
    // even under a policy that establishes a new candidate at once.
    site.policy(1, 0);
    site.walk(3, {{1, 2}});
    // Device 2 replaces the pending device 3 and starts again at count 1. One scan would satisfy
    // the policy, but the establishment time is still missing; the next walk sets it.
    EXPECT_EQ(site.expectations(), "1 2 n=1 first=3 last=3 est=-");
    // One device on two rows of the port is still one peer; the older row's
    // identifiers are kept.
    site.walk(4, {{1, 2}, {1, 2, "eth9"}});
    EXPECT_EQ(site.expectations(), "1 2 n=2 first=3 last=4 est=4");
    EXPECT_EQ(site.sql("SELECT remote_port_value FROM topology_lldp_adjacency_expectations"), "eth0");
    // A peer end set to observed drops a pending expectation.
    site.policy(2, 0);
    site.walk(5, {{1, 2}, {2, 3}});
    // The policy is back at two scans, so the new port 2 is pending at count 1, while the
    // established port 1 only has its last sighting moved.
    EXPECT_EQ(site.expectations(), "1 2 n=2 first=3 last=5 est=4\n2 3 n=1 first=5 last=5 est=-");
    site.sql(fmt::format("UPDATE devices SET monitoring_level = 'observed' WHERE mac_address = '{}'", test_mac(3)));
    // The walk still shows device 3 on port 2, so the row can only have gone because of the
    // device's level. Port 1, whose ends are both monitored, is unaffected.
    site.walk(6, {{1, 2}, {2, 3}});
    EXPECT_EQ(site.expectations(), "1 2 n=2 first=3 last=6 est=4");
}

TEST(LldpAdjacency, ADeviceThatLeftItsEstablishedPortIsNotLearnedOnAnother) {
    LldpAdjacencySite site(1, 0);
    site.walk(0, {{1, 2}});
    // The device has moved from port 1 to port 2. The policy would establish a new port at once,
    // yet port 2 gets no row while the established port 1 lacks the device, and only the loss is
    // reported.
    site.walk(1, {{2, 2}});
    EXPECT_EQ(site.expectations(), "1 2 n=1 first=0 last=0 est=0");
    EXPECT_EQ(site.new_events(), opened("lldp_adjacency_lost", "warning", 1, 1, 0, adj(1, 2), "null"));
    const std::string lost_id = site.last_event_id();
    // Back on port 1 while also on port 2: restored, and port 2 is learned
    // now that port 1 shows the device again.
    site.walk(2, {{1, 2}, {2, 2}});
    EXPECT_EQ(site.new_events(), restored(1, "lost", 1, adj(1, 2), lost_id, "null"));
    EXPECT_EQ(site.expectations(), "1 2 n=1 first=0 last=2 est=0\n2 2 n=1 first=2 last=2 est=2");
}

// One critical end is enough to raise the severity from warning to critical, whichever end it is.
TEST(LldpAdjacency, SeverityFollowsBothMonitoringLevels) {
    struct Case {
        const char* switch_level;
        const char* peer_level;
        const char* severity;
    };
    for (const Case& c : {Case{"monitored", "monitored", "warning"}, Case{"critical", "monitored", "critical"},
                          Case{"monitored", "critical", "critical"}}) {
        SCOPED_TRACE(fmt::format("{} {}", c.switch_level, c.peer_level));
        LldpAdjacencySite site(1, 0);
        // The levels are set before the first walk, so they already apply when the port is learned
        // as well as when the loss is raised.
        site.sql(fmt::format("UPDATE devices SET monitoring_level = '{}' WHERE id = 1", c.switch_level));
        site.sql(fmt::format("UPDATE devices SET monitoring_level = '{}' WHERE id = 2", c.peer_level));
        site.walk(0, {{1, 2}});
        site.walk(1, {});
        // The switch must appear as the local end and the neighbour as the remote end. The two
        // mixed cases would show it if they were swapped.
        EXPECT_EQ(site.sql("SELECT kind || ' ' || severity || ' ' || json_extract(details_json,"
                           " '$.local_monitoring_level') || ' ' || json_extract(details_json,"
                           " '$.remote_monitoring_level') FROM events WHERE kind LIKE 'lldp%'"),
                  fmt::format("lldp_adjacency_lost {} {} {}", c.severity, c.switch_level, c.peer_level));
    }
}

TEST(LldpAdjacency, AnObservedEndDropsTheExpectationWithoutARestoredEvent) {
    LldpAdjacencySite site(1, 0);
    site.walk(0, {{1, 2}});
    site.walk(1, {});
    EXPECT_EQ(site.conditions(), "1 lost - n=1 first=1 last=1 open=1");
    // The loss is open at this point, so removing the expectation has to remove the condition too,
    // without reporting a return that was not seen.
    site.sql("UPDATE devices SET monitoring_level = 'observed' WHERE id = 2");
    // Even a run without an LLDP walk drops it.
    site.walk(2, {{1, 2}}, false);
    EXPECT_EQ(site.expectations(), "");
    EXPECT_EQ(site.conditions(), "");
    // A complete walk shows the neighbour again, but with one end only observed the port is not
    // learned anew.
    site.walk(3, {{1, 2}});
    EXPECT_EQ(site.expectations(), "");
    // The loss stays in the history as the only LLDP event; dropping the expectation does not
    // delete it.
    EXPECT_EQ(site.sql("SELECT group_concat(kind) FROM events WHERE kind LIKE 'lldp%'"), "lldp_adjacency_lost");
}

TEST(LldpAdjacency, AClockSteppedBackKeepsRecording) {
    LldpAdjacencySite site(2, 300);
    site.walk(0, {{1, 2}});
    // The second sighting is dated 600 seconds before the first. It still counts, but the last
    // time stays at 0 and does not fall before the start.
    site.walk(-600, {{1, 2}});
    EXPECT_EQ(site.expectations(), "1 2 n=2 first=0 last=0 est=-");
    site.walk(300, {{1, 2}});
    EXPECT_EQ(site.expectations(), "1 2 n=3 first=0 last=300 est=300");
    site.walk(-100, {{1, 2}});
    // The sighting at -100 is held at the start, so the last time falls from 300 to 0. The
    // establishment time comes down with it, and the order first, established, last still holds.
    EXPECT_EQ(site.expectations(), "1 2 n=3 first=0 last=0 est=0");
    site.walk(400, {});
    // The second miss is dated before the first and is recorded at 400. The count reaches 2, but
    // no time has passed between the two, so the grace keeps the loss from opening.
    site.walk(200, {});
    EXPECT_EQ(site.conditions(), "1 lost - n=2 first=400 last=400 open=0");
    // Six walks, three of them dated before their predecessor, and all were recorded.
    EXPECT_EQ(site.sql("SELECT count(*) FROM scan_runs WHERE collector = 'snmp'"), "6");
}

// A neighbour advertising long identifiers (quotes and characters of 2 to 4
// bytes, so cuts fall inside sequences) and a long port description.
TEST(LldpAdjacency, LongIdentifiersAreCutOnACharacterBoundaryAndTheRunIsRecorded) {
    // The repeated unit is 11 bytes long, two quotes and characters of 2, 3 and 4 bytes, so the
    // loop ends at 92 units or 1012 bytes. The quotes matter for size: each takes two bytes in
    // JSON, which brings the identifier to 1196.
    std::string long_text;
    while (long_text.size() < 1010) long_text += "\"\"\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E";  // "" é € 𝄞
    // Past every column's bound, so the projection has to cut it too.
    std::string description;
    while (description.size() < 5000) description += "d\xE2\x82\xAC";
    LldpAdjacencySite site(1, 0);
    site.walk(0, {{1, 2, long_text, long_text, description}});
    EXPECT_EQ(site.expectations(), "1 2 n=1 first=0 last=0 est=0");
    // Stored at most 512 bytes, as a prefix cut between characters.
    const std::string stored = site.sql("SELECT remote_port_value FROM topology_lldp_adjacency_expectations");
    EXPECT_LE(stored.size(), 512u);
    // The lower bound rules out a cut far too short. The longest run of whole characters within
    // 512 bytes is 510: 46 units make 506, two quotes and the two-byte character add 4, and the
    // next character needs 3 more.
    EXPECT_GT(stored.size(), 500u);
    EXPECT_TRUE(text::is_valid_utf8(stored));
    // Valid text alone could have been altered, so the stored value must also equal the start of
    // what was sent.
    EXPECT_EQ(long_text.substr(0, stored.size()), stored);

    // Device 3 takes the port and raises the change, then the return of device 2 raises the
    // restored event. This gives one event of each kind for the loop below.
    site.walk(1, {{1, 3, long_text, long_text, description}});
    site.walk(2, {{1, 2, long_text, long_text, description}});
    // The change holds two long adjacencies and must be cut; the return holds
    // one whole neighbour port (the condition's candidate) and fits as it is.
    // Local ports and the expectation come from storage, already cut.
    struct Case {
        const char* kind;
        const char* other;
        bool cut;
    };
    for (const Case& c : {Case{"lldp_adjacency_changed", "observed", true},
                          Case{"lldp_adjacency_restored", "previously_observed", false}}) {
        SCOPED_TRACE(c.kind);
        const std::string details = site.sql(fmt::format("SELECT details_json FROM events WHERE kind = '{}'", c.kind));
        // The limit applies to the finished JSON, escapes included, so counting the bytes of the
        // identifiers would not be enough.
        EXPECT_LE(details.size(), 4096u);
        // Cutting must happen inside the values. A cut through the serialised text would leave
        // JSON that cannot be parsed.
        auto parsed = json::parse(details);
        ASSERT_TRUE(parsed) << parsed.error().message();
        for (const char* adjacency : {"expected", c.other}) {
            for (const char* identifier : {"local_port", "remote_port"}) {
                SCOPED_TRACE(fmt::format("{}.{}", adjacency, identifier));
                const json::Value* id = parsed->find(adjacency)->find(identifier);
                const std::string& value = id->find("value")->as_string();
                EXPECT_TRUE(text::is_valid_utf8(value));
                EXPECT_EQ(long_text.substr(0, value.size()), value);
            }
            // The chassis is a short MAC address and is never cut, so it must not carry the
            // truncation mark.
            EXPECT_EQ(parsed->find(adjacency)->find("remote_chassis")->find("value_truncated"), nullptr);
        }
        // This port comes straight from the walk at up to 1012 bytes, so it shows whether the
        // details were cut: below 600 bytes with the mark in the change, and whole without it in
        // the return.
        const json::Value* port = parsed->find(c.other)->find("remote_port");
        const json::Value* flag = port->find("value_truncated");
        if (c.cut) {
            EXPECT_LT(port->find("value")->as_string().size(), 600u);
            ASSERT_NE(flag, nullptr);
            EXPECT_TRUE(flag->as_bool());
        } else {
            EXPECT_EQ(port->find("value")->as_string(), long_text);
            EXPECT_EQ(flag, nullptr);
        }
    }
    EXPECT_EQ(site.sql("SELECT count(*) FROM scan_runs WHERE collector = 'snmp'"), "3");
    // Any advertised port will do, since every walk carried the same description.
    const std::string projected =
        site.sql("SELECT description FROM topology_interfaces WHERE kind = 'advertised_port' LIMIT 1");
    EXPECT_LE(projected.size(), 1024u);
    // The description repeats a unit of 4 bytes, so 256 whole units fill the 1024 bytes exactly.
    EXPECT_GT(projected.size(), 1000u);
    EXPECT_TRUE(text::is_valid_utf8(projected));
    EXPECT_EQ(description.substr(0, projected.size()), projected);
}

// The queries beneath the machine, read on a second connection to the file.
TEST(LldpAdjacency, ActiveAdjacenciesAndTheEstablishedPortGuard) {
    LldpAdjacencySite site(1, 0);
    // Port 2 shows device 3 on two rows, with eth1 first although eth0 sorts before it. This tells
    // whether the earlier row is kept or the smaller name.
    site.walk(0, {{1, 2}, {2, 3, "eth1"}, {2, 3, "eth0"}, {3, 4}});
    // The switch becomes observed, yet its ports are still to be listed, with the local flag
    // false. Port 3 loses its interface index and so can no longer be keyed by port; it must be
    // missing from the result.
    site.sql(
        "UPDATE devices SET monitoring_level = 'observed' WHERE id = 1;"
        " UPDATE lldp_neighbor_evidence SET local_interface_index = NULL WHERE local_interface_index = 3");
    auto db = Connection::open(site.path, OpenMode::read_write);
    ASSERT_TRUE(db) << db.error().message();
    auto active = write::active_adjacencies(*db);
    ASSERT_TRUE(active) << active.error().message();
    std::string seen;
    for (const auto& [key, peers] : *active)
        for (const auto& [remote, a] : peers)
            seen += fmt::format("{}/{} {} {} {}{}\n", key.advertising_device_id, key.local_interface_index, remote,
                                a.remote_port_value, a.local_monitored, a.remote_monitored);
    // The two flags print without a space between them: "falsetrue" is an unmonitored switch with
    // a monitored neighbour.
    EXPECT_EQ(seen, "1/1 2 eth0 falsetrue\n1/2 3 eth1 falsetrue\n");

    // Port 1 established with device 2: the guard holds only while port 1
    // no longer shows it actively.
    auto guard = [&] {
        // Asks on behalf of port 5 of switch 1, a port without any row, whether device 2 is
        // missing from another port where it is established.
        auto r = write::remote_is_missing_from_another_established_port(*db, {1, 5}, 2);
        EXPECT_TRUE(r) << r.error().message();
        // A failed query is already reported by the line above; it counts as false here so that
        // the error is not dereferenced.
        return r && *r;
    };
    EXPECT_FALSE(guard());
    site.sql("UPDATE lldp_neighbor_evidence SET active = 0 WHERE local_interface_index = 1");
    EXPECT_TRUE(guard());
    // Without an establishment time the row on port 1 is only pending, and a pending row does not
    // keep the device from being learned elsewhere.
    site.sql("UPDATE topology_lldp_adjacency_expectations SET established_at_ms = NULL");
    EXPECT_FALSE(guard());
}

}  // namespace
}  // namespace corvane::persistence::sqlite
