// The device collector's LLDP step against the walks recorded from lldpd and
// snmpd (libs/topology/tests/fixtures: one neighbour, cvtopo-b, in remote row
// 100.2.1), with the agent moving that row to a new index between the walks
// of two columns, as lldpd does when a remote changes while it is walked.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "libs/snmp/collector.hpp"
#include "libs/snmp/tests/collector_fake_session.hpp"
#include "libs/topology/tests/support.hpp"

namespace corvane::snmp {
namespace {

using namespace std::chrono_literals;
using test_support::FakeNetwork;
using test_support::Request;
using test_support::ScriptedAgent;

const std::string recorded_address = "192.0.2.7";
const std::string recorded_endpoint = "192.0.2.7:161";
const std::string recorded_mac = "00:00:5e:00:53:01";  // capture.env
const std::string rem_table = "1.0.8802.1.1.2.1.4.1.1.";
const std::string man_addr_table = "1.0.8802.1.1.2.1.4.2.1.";

void load_recorded_walks(ScriptedAgent& agent) {
    for (const char* walk : {"managed.walk", "lldp.walk"}) {
        for (auto& [oid, value] : topology::test_support::load_walk(topology::test_support::read_fixture(walk))) {
            agent.objects.insert_or_assign(oid, VarBind{oid, value.text, value.octets});
        }
    }
}

// Moves every cell of remote row `from` (its lldpRemTable columns and its
// management addresses) to the index `to`.
void move_row(ScriptedAgent& agent, const std::string& from, const std::string& to) {
    std::vector<VarBind> moved;
    for (auto it = agent.objects.begin(); it != agent.objects.end();) {
        const std::string& oid = it->first;
        const std::string_view table = oid.starts_with(rem_table)        ? rem_table
                                       : oid.starts_with(man_addr_table) ? man_addr_table
                                                                         : std::string_view();
        const std::size_t dot = table.empty() ? std::string::npos : oid.find('.', table.size());
        const std::string_view index =
            dot == std::string::npos ? std::string_view() : std::string_view(oid).substr(dot + 1);
        if (index != from && !index.starts_with(from + ".")) {
            ++it;
            continue;
        }
        VarBind cell = it->second;
        cell.oid = oid.substr(0, dot + 1) + to + std::string(index.substr(from.size()));
        moved.push_back(std::move(cell));
        it = agent.objects.erase(it);
    }
    for (VarBind& cell : moved) agent.objects.insert_or_assign(cell.oid, std::move(cell));
}

std::size_t walks_of_root(const ScriptedAgent& agent, const std::string& root) {
    return static_cast<std::size_t>(std::ranges::count_if(
        agent.requests, [&](const Request& r) { return r.kind == Request::Kind::walk && r.oid == root; }));
}

TEST(SnmpCollectorLldp, ARowMovedBetweenColumnsIsWalkedAgain) {
    struct Case {
        const char* name;
        int moved_before;                // the lldpRemTable column whose walk the move comes before
        bool every_walk;                 // moved again before each walk of that column, else once
        std::optional<std::string> row;  // where the neighbour is read whole, if it is
        std::size_t remote_walks;
        std::vector<std::string> issues;
    };
    const Case cases[] = {
        {"once, between the identifiers and the port description", 8, false, "21800.2.2", 2, {}},
        {"once, between the port subtype and the port ID", 7, false, "21800.2.2", 2, {}},
        {"once, after the system name", 10, false, "21800.2.2", 2, {}},
        {"once, before the first column: no split", 4, false, "21800.2.2", 1, {}},
        {"before every walk: still split after the last",
         8,
         true,
         std::nullopt,
         max_lldp_remote_walks,
         {"LLDP remote rows 22000.2.4, 22200.2.5 of local port 2 changed during the walk and were left out"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeNetwork net;
        ScriptedAgent& agent = net.agent(recorded_endpoint);
        load_recorded_walks(agent);
        std::vector<std::string> indexes = {"100.2.1", "21800.2.2", "22000.2.4", "22200.2.5"};
        std::size_t moves = 0;
        agent.before_answer = [&](const Request& request, ScriptedAgent& a) {
            if (request.oid != rem_table + std::to_string(c.moved_before)) return;
            if (moves == (c.every_walk ? indexes.size() - 1 : 1)) return;
            move_row(a, indexes[moves], indexes[moves + 1]);
            ++moves;
        };
        auto interface = test_support::interface_with(recorded_address, recorded_mac);
        interface.managed_profile = true;
        interface.lldp_profile = true;
        interface.lldp_neighbor_limit = 16;

        const auto output = SnmpCollector(1s, net.factory()).collect(interface);
        ASSERT_TRUE(output);
        EXPECT_EQ(test_support::messages(*output), c.issues);
        const auto observations = test_support::snmp_observations(*output);
        ASSERT_EQ(observations.size(), 1u);
        ASSERT_TRUE(observations[0].lldp);
        const auto& lldp = *observations[0].lldp;

        EXPECT_EQ(walks_of_root(agent, rem_table + "4"), c.remote_walks);
        EXPECT_EQ(walks_of_root(agent, man_addr_table + "5"), c.remote_walks);
        EXPECT_EQ(walks_of_root(agent, "1.0.8802.1.1.2.1.3.7.1.2"), 1u);  // the local ports, once
        EXPECT_EQ(lldp.complete, c.row.has_value());
        ASSERT_EQ(lldp.local_ports.size(), 1u);
        if (!c.row) {
            // Not a neighbour without its name: none, and the snapshot is not
            // complete, so what was stored before for the port stands.
            EXPECT_TRUE(lldp.neighbors.empty());
            continue;
        }
        ASSERT_EQ(lldp.neighbors.size(), 1u);
        const auto& n = lldp.neighbors[0];
        EXPECT_EQ(n.evidence.source_reference, "lldpRemTable." + *c.row);
        using Text = std::optional<std::string>;
        EXPECT_EQ(n.evidence.remote.chassis_id, Text("00:00:5e:00:53:02"));
        EXPECT_EQ(n.remote_system_name, Text("cvtopo-b"));
        EXPECT_EQ(n.remote_system_description, Text("cvtopo capture cvtopo-b"));
        EXPECT_EQ(n.remote_port_description, Text("cvtopo-b0"));
        ASSERT_EQ(n.management_addresses.size(), 2u);
        EXPECT_EQ(n.management_addresses[0].network_address, "198.51.100.2");
    }
}

}  // namespace
}  // namespace corvane::snmp
