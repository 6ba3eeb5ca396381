// The device collector's LLDP step against the walks recorded from lldpd and
// snmpd (libs/topology/tests/fixtures: one neighbour, cvtopo-b, in remote row
// 100.2.1), with the agent changing that row between the walks of two
// columns: moving it to a new index, as lldpd does when a remote changes
// while it is walked, dropping it, or giving its index to another neighbour.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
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

void load_walk(ScriptedAgent& agent, std::string_view text) {
    for (auto& [oid, value] : topology::test_support::load_walk(text)) {
        agent.objects.insert_or_assign(oid, VarBind{oid, value.text, value.octets});
    }
}

void load_recorded_walks(ScriptedAgent& agent) {
    for (const char* walk : {"managed.walk", "lldp.walk"}) load_walk(agent, topology::test_support::read_fixture(walk));
}

// One cell of a remote row: its OID is `column` (with its dot), the row's
// index, then `rest` (a management address's own index).
struct Cell {
    std::string column;
    std::string rest;
    VarBind value;
};

// Takes every cell of remote row `index` (its lldpRemTable columns and its
// management addresses) out of the agent.
std::vector<Cell> take_row(ScriptedAgent& agent, const std::string& index) {
    std::vector<Cell> taken;
    for (auto it = agent.objects.begin(); it != agent.objects.end();) {
        const std::string& oid = it->first;
        const std::string_view table = oid.starts_with(rem_table)        ? rem_table
                                       : oid.starts_with(man_addr_table) ? man_addr_table
                                                                         : std::string_view();
        const std::size_t dot = table.empty() ? std::string::npos : oid.find('.', table.size());
        const std::string_view row =
            dot == std::string::npos ? std::string_view() : std::string_view(oid).substr(dot + 1);
        if (row != index && !row.starts_with(index + ".")) {
            ++it;
            continue;
        }
        taken.push_back(Cell{oid.substr(0, dot + 1), std::string(row.substr(index.size())), it->second});
        it = agent.objects.erase(it);
    }
    return taken;
}

// Puts cells back under remote row `index`.
void put_row(ScriptedAgent& agent, const std::string& index, std::vector<Cell> cells) {
    for (Cell& cell : cells) {
        cell.value.oid = cell.column + index + cell.rest;
        agent.objects.insert_or_assign(cell.value.oid, std::move(cell.value));
    }
}

// Moves every cell of remote row `from` to the index `to`.
void move_row(ScriptedAgent& agent, const std::string& from, const std::string& to) {
    put_row(agent, to, take_row(agent, from));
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

// The row changes once the walk of a column has begun, or once the remote
// table is walked and the management addresses are not yet: a walk must not
// store it as a neighbour without its name, nor give it addresses that are
// not its own (or none, leaving its own without a neighbour). The collector
// walks again, and the last walk, if the table still changed under it, leaves
// the row out.
TEST(SnmpCollectorLldp, ARowThatChangesUnderTheWalkIsNeverStoredInPart) {
    const std::string recorded = "100.2.1";
    // cvtopo-c: another neighbour, with one management address.
    const std::string other =
        "1.0.8802.1.1.2.1.4.1.1.4.100.2.1 = INTEGER: 4\n"
        "1.0.8802.1.1.2.1.4.1.1.5.100.2.1 = Hex-STRING: 00 00 5E 00 53 09\n"
        "1.0.8802.1.1.2.1.4.1.1.6.100.2.1 = INTEGER: 3\n"
        "1.0.8802.1.1.2.1.4.1.1.7.100.2.1 = Hex-STRING: 00 00 5E 00 53 09\n"
        "1.0.8802.1.1.2.1.4.1.1.9.100.2.1 = STRING: \"cvtopo-c\"\n"
        "1.0.8802.1.1.2.1.4.2.1.3.100.2.1.1.4.198.51.100.9 = INTEGER: 2\n"
        "1.0.8802.1.1.2.1.4.2.1.4.100.2.1.1.4.198.51.100.9 = INTEGER: 2\n"
        "1.0.8802.1.1.2.1.4.2.1.5.100.2.1.1.4.198.51.100.9 = OID: .0.0\n";
    using Change = std::function<void(ScriptedAgent&)>;
    const Change gone = [&](ScriptedAgent& a) { take_row(a, recorded); };
    const Change moved = [&](ScriptedAgent& a) { move_row(a, recorded, "21800.2.2"); };
    const Change replaced = [&](ScriptedAgent& a) {
        take_row(a, recorded);
        load_walk(a, other);
    };
    const Change nameless = [&](ScriptedAgent& a) {
        for (int column = 9; column <= 12; ++column)
            a.objects.erase(fmt::format("{}{}.{}", rem_table, column, recorded));
    };
    struct Neighbour {
        std::string row;
        std::string chassis;
        std::optional<std::string> name;
        std::vector<std::string> addresses;
    };
    const Neighbour cvtopo_b{recorded, "00:00:5e:00:53:02", "cvtopo-b", {"198.51.100.2", "fe80::200:5eff:fe00:5302"}};
    struct Case {
        const char* name;
        std::string before;  // the walk the change comes before
        Change change;
        bool every_walk;  // the table as recorded again before each walk, then changed, else changed once
        std::optional<Neighbour> neighbour;
        std::size_t remote_walks;
        std::vector<std::string> issues;
    };
    const auto left_out = [](const std::string& rows) {
        return fmt::format("LLDP remote rows {} of local port 2 changed during the walk and were left out", rows);
    };
    const Case cases[] = {
        {"gone before its name", rem_table + "9", gone, false, std::nullopt, 2, {}},
        {"gone before its port description", rem_table + "8", gone, false, std::nullopt, 2, {}},
        {"gone before its name in every walk",
         rem_table + "9",
         gone,
         true,
         std::nullopt,
         max_lldp_remote_walks,
         {left_out(recorded)}},
        {"gone before the management addresses", man_addr_table + "3", gone, false, std::nullopt, 2, {}},
        {"moved before the management addresses",
         man_addr_table + "3",
         moved,
         false,
         Neighbour{"21800.2.2", cvtopo_b.chassis, cvtopo_b.name, cvtopo_b.addresses},
         2,
         {}},
        {"moved before the management addresses in every walk",
         man_addr_table + "3",
         moved,
         true,
         std::nullopt,
         max_lldp_remote_walks,
         {left_out(recorded + ", 21800.2.2")}},
        {"its index given to another neighbour before the management addresses",
         man_addr_table + "3",
         replaced,
         false,
         Neighbour{recorded, "00:00:5e:00:53:09", "cvtopo-c", {"198.51.100.9"}},
         2,
         {}},
        // A neighbour that advertises no name is whole without one.
        {"no name from the start",
         rem_table + "4",
         nameless,
         false,
         Neighbour{recorded, cvtopo_b.chassis, std::nullopt, cvtopo_b.addresses},
         1,
         {}},
        {"no change", rem_table + "4", [](ScriptedAgent&) {}, false, cvtopo_b, 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeNetwork net;
        ScriptedAgent& agent = net.agent(recorded_endpoint);
        load_recorded_walks(agent);
        const auto as_recorded = agent.objects;
        bool changed = false;
        agent.before_answer = [&](const Request& request, ScriptedAgent& a) {
            if (request.kind != Request::Kind::walk) return;
            if (c.every_walk && request.oid == rem_table + "4") a.objects = as_recorded;
            if (request.oid != c.before || (changed && !c.every_walk)) return;
            c.change(a);
            changed = true;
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
        EXPECT_EQ(lldp.complete, c.issues.empty());
        std::vector<std::string> seen;
        for (const auto& n : lldp.neighbors) {
            std::vector<std::string> addresses;
            for (const auto& a : n.management_addresses) addresses.push_back(a.canonical_value);
            seen.push_back(fmt::format("{} {} {} [{}]", n.evidence.source_reference.value_or("-"),
                                       n.evidence.remote.chassis_id.value_or("-"), n.remote_system_name.value_or("-"),
                                       fmt::join(addresses, " ")));
        }
        std::vector<std::string> wanted;
        if (const auto& n = c.neighbour)
            wanted.push_back(fmt::format("lldpRemTable.{} {} {} [{}]", n->row, n->chassis, n->name.value_or("-"),
                                         fmt::join(n->addresses, " ")));
        EXPECT_EQ(seen, wanted);
    }
}

}  // namespace
}  // namespace corvane::snmp
