// The device collector against net-snmp's agent on loopback: the managed and
// IP profiles over real sessions, with net-snmp's own walker as reference.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "libs/snmp/collector.hpp"
#include "libs/snmp/tests/collector_fake_session.hpp"
#include "libs/snmp/tests/peer_suite.hpp"
#include "libs/snmp/tests/peers.hpp"
#include "libs/topology/managed.hpp"

namespace corvane::snmp {
namespace {

using namespace std::chrono_literals;

// The same value goes to the agent at start, to the collector's sessions and to snmpbulkwalk, so
// all three have to take it from here. The second test swaps in another string to be refused.
const std::string collector_community = "corvane-c0llect";

// Both helpers below address the agent through peer(), so the collector and the reference walker
// read the same process and their results can be compared row by row.
class SnmpdCollectorTest : public test_support::PeerSuite<SnmpdCollectorTest, test_support::SnmpdPeer> {
public:
    // The three system strings are the ones the first test expects back at 1.5.0, 1.6.0 and 1.4.0
    // of the system group. A change here has to be made there too.
    static std::expected<test_support::SnmpdPeer, std::string> start_peer() {
        return test_support::SnmpdPeer::start(
            collector_community,
            {"sysName corvane-collect-agent", "sysLocation lab bench 2", "sysContact noc@example.org"});
    }

protected:
    // The result has no profile switched on and no OIDs listed, so each test has to add what it
    // wants read before it collects.
    static collector::InterfaceConfig interface() {
        collector::InterfaceConfig config;
        config.name = "lo";
        config.snmp_community = collector_community;
        config.snmp_port = peer().port();
        config.devices.push_back({"02:00:00:00:00:01", "127.0.0.1", {}});
        return config;
    }

    // One column as snmpbulkwalk sees it: row index to printed value.
    static std::map<std::string, std::string> reference_column(const std::string& column) {
        const auto tool = test_support::find_program("snmpbulkwalk");
        // ASSERT_ macros need a void function, so a failure is recorded by hand and an empty map
        // returned. The caller runs on, but the test is already marked as failed.
        if (!tool) {
            ADD_FAILURE() << "snmpbulkwalk is not installed";
            return {};
        }
        // -On prints numeric OIDs, which the prefix comparison below depends on. With -r 0 a lost
        // answer is not retried and shows up as a failed command.
        auto out = test_support::run_command({tool->string(), "-v2c", "-c", collector_community, "-Cr30", "-On", "-t",
                                              "2", "-r", "0", peer().address(), column});
        if (!out || out->status != 0) {
            ADD_FAILURE() << "snmpbulkwalk failed";
            return {};
        }
        std::map<std::string, std::string> rows;
        for (const auto& [oid, value] : test_support::parse_walk_output(out->out)) {
            // The added dot keeps column 1.3.6.1.2.1.2.2.1.2 from also taking rows of a column
            // ending in .20. The key is what follows that dot, so 1.3.6.1.2.1.2.2.1.2.1 becomes
            // row "1".
            if (oid.starts_with(column + ".")) rows[oid.substr(column.size() + 1)] = value;
        }
        return rows;
    }
};

TEST_F(SnmpdCollectorTest, ManagedAndIpProfilesReadTheAgent) {
    auto config = interface();
    config.managed_profile = true;
    config.ip_profile = true;
    // The four entries are a scalar the managed profile reads anyway, a scalar it does not read, a
    // wildcard with nothing in front of it, and a proper walk. Only the third is an error: its
    // root is the empty text, hence the gap in the expected "WALK : invalid OID: ".
    config.devices[0].oids = {"1.3.6.1.2.1.1.5.0", "1.3.6.1.2.1.1.3.0", ".*", "1.3.6.1.2.1.1.9.1.2.*"};

    const auto output = SnmpCollector(2s).collect(config);
    ASSERT_TRUE(output);
    EXPECT_EQ(test_support::messages(*output), std::vector<std::string>{"WALK : invalid OID: "});
    const auto observations = test_support::snmp_observations(*output);
    ASSERT_EQ(observations.size(), 1u);
    const auto& obs = observations[0];
    EXPECT_EQ(obs.interface, "lo");
    EXPECT_EQ(obs.ipv4_address, "127.0.0.1");
    EXPECT_EQ(obs.values.at("1.3.6.1.2.1.1.5.0"), "corvane-collect-agent");
    EXPECT_EQ(obs.values.at("1.3.6.1.2.1.1.6.0"), "lab bench 2");
    EXPECT_EQ(obs.values.at("1.3.6.1.2.1.1.4.0"), "noc@example.org");
    EXPECT_TRUE(obs.values.at("1.3.6.1.2.1.1.2.0").starts_with("1.3.6.1.4.1.8072."));
    EXPECT_FALSE(obs.values.at("1.3.6.1.2.1.1.3.0").empty());
    // The plain walk of the agent's sysORTable descriptions.
    EXPECT_TRUE(std::any_of(obs.values.begin(), obs.values.end(),
                            [](const auto& kv) { return kv.first.starts_with("1.3.6.1.2.1.1.9.1.2."); }));

    // What the store will derive from the values.
    const auto managed = topology::managed::parse_managed_profile(obs.values, 64);
    EXPECT_TRUE(managed.issues.empty()) << fmt::format("{}", fmt::join(managed.issues, "\n"));
    ASSERT_TRUE(managed.snapshot.identity);
    EXPECT_EQ(managed.snapshot.identity->sys_name, "corvane-collect-agent");
    // The parser was given a cap of 64 rows, so the reference count is cut to the same figure; on
    // a host with 70 interfaces both sides give 64.
    EXPECT_EQ(managed.snapshot.interfaces.size(),
              std::min<std::size_t>(64, reference_column("1.3.6.1.2.1.2.2.1.2").size()));
    EXPECT_TRUE(std::any_of(managed.snapshot.interfaces.begin(), managed.snapshot.interfaces.end(),
                            [](const auto& row) { return row.description == "lo"; }));

    ASSERT_TRUE(obs.ip);
    EXPECT_TRUE(obs.ip->neighbors_complete);
    EXPECT_TRUE(obs.ip->routes_complete);
    // Every local or remote route but those to the loopback addresses.
    std::vector<std::string> routes;
    for (const auto& [index, type] : reference_column("1.3.6.1.2.1.4.24.7.1.8")) {
        // An index starts with the address type, the address length and the octets. "1.4.127." is
        // therefore IPv4 with four octets, the first being 127, and the longer text is IPv6 with
        // sixteen octets spelling ::1.
        const bool loopback =
            index.starts_with("1.4.127.") || index.starts_with("2.16.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.1.");
        // Types 3 and 4 are local and remote. The comparison needs the number printed bare,
        // without an enumeration name.
        if (!loopback && (type == "INTEGER: 3" || type == "INTEGER: 4"))
            routes.push_back("inetCidrRouteTable." + index);
    }
    std::vector<std::string> collected;
    for (const auto& route : obs.ip->routes) collected.push_back(route.source_reference);
    // The vectors are compared in order as well as content. The reference comes out of a std::map,
    // so the collector's routes have to be in text order of their index.
    EXPECT_EQ(collected, routes);
    EXPECT_LE(obs.ip->neighbors.size(), reference_column("1.3.6.1.2.1.4.35.1.4").size());
    EXPECT_FALSE(obs.lldp || obs.bridge || obs.qbridge || obs.vendor_profile);
}

TEST_F(SnmpdCollectorTest, HostsThatDoNotAnswerLeaveNoTrace) {
    auto config = interface();
    config.managed_profile = true;
    config.ip_profile = true;
    // One device under a community the agent refuses, one on a port nobody
    // listens on; then the agent itself.
    config.devices = {{"02:00:00:00:00:02", "127.0.0.1", {}}, {"02:00:00:00:00:03", "127.0.0.1", {}}};
    // Both variants are copied after the device list is set; a later change to config would not
    // reach them.
    auto wrong_community = config;
    wrong_community.snmp_community = "not-the-community";
    auto no_agent = config;
    no_agent.snmp_port = test_support::free_udp_port();

    const SnmpCollector collector(300ms);
    for (const auto* silent : {&wrong_community, &no_agent}) {
        const auto output = collector.collect(*silent);
        ASSERT_TRUE(output);
        EXPECT_TRUE(output->observations.empty());
        EXPECT_TRUE(output->issues.empty());
    }
    // The same collector and the same two devices now answer, so the silence above came from the
    // community and the port. Two entries with one address and different MACs stay two
    // observations.
    const auto output = collector.collect(config);
    ASSERT_TRUE(output);
    EXPECT_EQ(output->observations.size(), 2u);
}

}  // namespace
}  // namespace corvane::snmp
