// The device collector against scripted agents: which requests it makes and in
// what order, when a device ends early, and the texts of its issues.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <set>
#include <thread>

#include "libs/snmp/collector.hpp"
#include "libs/snmp/tests/collector_fake_session.hpp"
#include "libs/topology/bridge.hpp"
#include "libs/topology/ip.hpp"
#include "libs/topology/lldp.hpp"
#include "libs/topology/managed.hpp"
#include "libs/topology/qbridge.hpp"

namespace corvane::snmp {
namespace {

using namespace std::chrono_literals;
using test_support::FakeNetwork;
using test_support::get_request;
using test_support::messages;
using test_support::Request;
using test_support::snmp_observations;
using test_support::walk_request;

// Serves both as the limit expected on plain OID walks, which have no row limit of their own, and
// as the largest neighbour limit tried below.
constexpr std::uint64_t unlimited = std::numeric_limits<std::uint64_t>::max();
const std::string agent_address = "192.0.2.7";
// Scripted agents are looked up by address and port together. A test that changes snmp_port has to
// script its agent under the new endpoint, not this one.
const std::string agent_endpoint = "192.0.2.7:161";

// Turns requests into texts such as "GET 1.3.6.1.2.1.1.1.0", so that a failed comparison can be
// read. Order and repeats are kept.
std::vector<std::string> described(const std::vector<Request>& requests) {
    std::vector<std::string> out;
    for (const auto& r : requests) {
        out.push_back(test_support::describe(r));
    }
    return out;
}

// Five GETs and six walks make the eleven requests that other tests skip or count by number. The
// first GET is the probe: if it fails, nothing else is asked. The limit applies to each column
// walk separately.
std::vector<Request> managed_requests(std::uint64_t limit) {
    return {get_request("1.3.6.1.2.1.1.1.0"),
            get_request("1.3.6.1.2.1.1.2.0"),
            get_request("1.3.6.1.2.1.1.4.0"),
            get_request("1.3.6.1.2.1.1.5.0"),
            get_request("1.3.6.1.2.1.1.6.0"),
            walk_request("1.3.6.1.2.1.2.2.1.2", limit),
            walk_request("1.3.6.1.2.1.2.2.1.3", limit),
            walk_request("1.3.6.1.2.1.2.2.1.6", limit),
            walk_request("1.3.6.1.2.1.2.2.1.7", limit),
            walk_request("1.3.6.1.2.1.2.2.1.8", limit),
            walk_request("1.3.6.1.2.1.31.1.1.1.1", limit)};
}

// Two GETs and sixteen walks. The three management address columns have a limit of their own,
// because one neighbour may have several addresses; the rest share the neighbour limit.
std::vector<Request> lldp_requests(std::uint64_t limit, std::uint64_t management_limit) {
    std::vector<Request> out = {get_request("1.0.8802.1.1.2.1.3.1.0"), get_request("1.0.8802.1.1.2.1.3.2.0")};
    for (int column : {2, 3, 4}) {
        out.push_back(walk_request(fmt::format("1.0.8802.1.1.2.1.3.7.1.{}", column), limit));
    }
    // Columns 4 to 12 inclusive, nine walks in ascending order. Column 5 among them is the one
    // read a second time at the end.
    for (int column = 4; column <= 12; ++column) {
        out.push_back(walk_request(fmt::format("1.0.8802.1.1.2.1.4.1.1.{}", column), limit));
    }
    for (int column : {3, 4, 5}) {
        out.push_back(walk_request(fmt::format("1.0.8802.1.1.2.1.4.2.1.{}", column), management_limit));
    }
    // The chassis IDs again: whether the remote table changed under the walk.
    out.push_back(walk_request("1.0.8802.1.1.2.1.4.1.1.5", limit));
    return out;
}

// The port mapping has a fixed limit of 1024 rows; only the three forwarding columns follow the
// configured limit.
std::vector<Request> bridge_requests(std::uint64_t limit) {
    return {walk_request("1.3.6.1.2.1.17.1.4.1.2", 1024), walk_request("1.3.6.1.2.1.17.4.3.1.1", limit),
            walk_request("1.3.6.1.2.1.17.4.3.1.2", limit), walk_request("1.3.6.1.2.1.17.4.3.1.3", limit)};
}

// The port mapping is walked again here although the bridge step has already read it, so with both
// profiles on it appears twice in the request list.
std::vector<Request> qbridge_requests(std::uint64_t limit) {
    return {walk_request("1.3.6.1.2.1.17.1.4.1.2", 1024), walk_request("1.3.6.1.2.1.17.7.1.4.2.1.3", limit),
            walk_request("1.3.6.1.2.1.17.7.1.2.2.1.1", limit), walk_request("1.3.6.1.2.1.17.7.1.2.2.1.2", limit),
            walk_request("1.3.6.1.2.1.17.7.1.2.2.1.3", limit)};
}

// Three neighbour columns come first, then four route columns. The two groups have separate limits
// and are judged complete separately.
std::vector<Request> ip_requests(std::uint64_t neighbors, std::uint64_t routes) {
    return {walk_request("1.3.6.1.2.1.4.35.1.4", neighbors), walk_request("1.3.6.1.2.1.4.35.1.6", neighbors),
            walk_request("1.3.6.1.2.1.4.35.1.7", neighbors), walk_request("1.3.6.1.2.1.4.24.7.1.7", routes),
            walk_request("1.3.6.1.2.1.4.24.7.1.8", routes),  walk_request("1.3.6.1.2.1.4.24.7.1.9", routes),
            walk_request("1.3.6.1.2.1.4.24.7.1.12", routes)};
}

// The one observation of an output; throws (failing the test) otherwise.
collector::SnmpObservation only_observation(const collector::CollectionOutput& output) {
    auto all = snmp_observations(output);
    // An exception is used because ASSERT_ macros cannot return from a function that has a result.
    if (all.size() != 1) throw std::runtime_error(fmt::format("{} observations", all.size()));
    return all[0];
}

// The fold over the comma operator runs from left to right, so the lists are appended in argument
// order. The expected request sequences depend on that.
template <class... Lists>
std::vector<Request> joined(const Lists&... lists) {
    std::vector<Request> out;
    (out.insert(out.end(), lists.begin(), lists.end()), ...);
    return out;
}

// The limits all differ (16, 300, 2000, 100, 200), so a limit handed to the wrong walk shows in a
// comparison of requests. The Q-bridge step has no limit of its own here and uses the forwarding
// limit of 2000.
collector::InterfaceConfig everything_on() {
    auto interface = test_support::interface_with(agent_address);
    interface.managed_profile = true;
    interface.managed_interface_limit = 16;
    interface.lldp_profile = true;
    interface.lldp_neighbor_limit = 300;
    interface.bridge_profile = true;
    interface.bridge_forwarding_limit = 2000;
    interface.qbridge_profile = true;
    interface.ip_profile = true;
    interface.ip_neighbor_limit = 100;
    interface.ip_route_limit = 200;
    return interface;
}

TEST(SnmpCollector, AsksEveryProfileInTableOrderOverOneSession) {
    FakeNetwork net;
    // The agent on the usual port is scripted as well. A collector that ignored snmp_port would
    // find an answer there, and the checks on port 1161 would fail.
    test_support::fill_managed(net.agent(agent_endpoint), "core-1", 2);
    auto interface = everything_on();
    interface.snmp_port = 1161;
    auto& agent = net.agent("192.0.2.7:1161");
    test_support::fill_managed(agent, "core-1", 2);

    const SnmpCollector collector(1s, net.factory());
    const auto output = collector.collect(interface);
    ASSERT_TRUE(output);

    // Compares the full sequence, so a request that is missing, added, repeated or moved fails the
    // test. The management limit of 1200 is four times the 300 neighbours.
    EXPECT_EQ(described(agent.requests),
              described(joined(managed_requests(16), lldp_requests(300, 1200), bridge_requests(2000),
                               qbridge_requests(2000), ip_requests(100, 200))));
    // One entry means that all five profiles shared a single session; the zero open sessions below
    // mean it was closed before collect returned.
    EXPECT_EQ(net.connections, std::vector<std::string>{"192.0.2.7:1161"});
    EXPECT_EQ(net.communities, std::vector<std::string>{"s3cret-community"});
    EXPECT_EQ(net.open_sessions, 0u);

    const auto observations = snmp_observations(*output);
    ASSERT_EQ(observations.size(), 1u);
    const auto& obs = observations[0];
    EXPECT_EQ(obs.interface, "lab0");
    EXPECT_EQ(obs.ipv4_address, agent_address);
    EXPECT_EQ(obs.values.at("1.3.6.1.2.1.1.5.0"), "core-1");
    EXPECT_EQ(obs.values.at("1.3.6.1.2.1.31.1.1.1.1.2"), "p2");
    // Five scalars plus six columns of two interfaces, 17 in all. Nothing read by the other
    // profiles is counted among the values.
    EXPECT_EQ(obs.values.size(), 5u + 6u * 2u);
    EXPECT_TRUE(obs.lldp && obs.bridge && obs.qbridge && obs.ip);
    EXPECT_FALSE(obs.vendor_profile);
    EXPECT_TRUE(obs.lldp->complete);
    EXPECT_TRUE(obs.bridge->complete);
    EXPECT_TRUE(obs.qbridge->complete);
    EXPECT_TRUE(obs.ip->neighbors_complete && obs.ip->routes_complete);
}

// The parsers' tables are the one list of what a profile reads: the collector
// asks for exactly their OIDs, each walk with its table's limit, and nothing
// else.
TEST(SnmpCollector, ReadsExactlyTheOidsOfTheParsersTables) {
    FakeNetwork net;
    auto& agent = net.agent(agent_endpoint);
    test_support::fill_managed(agent, "core-1", 2);
    const auto interface = everything_on();
    ASSERT_TRUE(SnmpCollector(1s, net.factory()).collect(interface));

    // The limits are filled in by position, so their order has to match the members of
    // ProfileLimits; two swapped numbers would still compile.
    const topology::ProfileLimits limits{interface.managed_interface_limit, interface.lldp_neighbor_limit,
                                         interface.bridge_forwarding_limit, interface.ip_neighbor_limit,
                                         interface.ip_route_limit};
    // A set drops order and repeats. It has to, because the port mapping belongs to both the
    // bridge and the Q-bridge reads and the chassis IDs are walked twice; the previous test covers
    // the sequence.
    std::set<std::string> expected;
    for (const auto tables :
         {topology::managed::profile_tables(), topology::lldp::profile_tables(), topology::bridge::profile_tables(),
          topology::qbridge::profile_tables(), topology::ip::profile_tables()}) {
        for (const auto& table : tables) {
            for (const std::string_view oid : table.oids) {
                // row_limit works out the limit of one table from all five settings, so the
                // expected texts follow the parsers' tables and not a second list kept in this
                // test.
                expected.insert(test_support::describe(table.read == topology::ReadKind::get
                                                           ? get_request(std::string(oid))
                                                           : walk_request(std::string(oid), table.row_limit(limits))));
            }
        }
    }
    const auto asked = described(agent.requests);
    EXPECT_EQ(std::set<std::string>(asked.begin(), asked.end()), expected);
}

TEST(SnmpCollector, ManagementAddressLimitIsFourTimesTheNeighbourLimitAtMost4096) {
    // The pairs sit around the cap: 1023 gives 4092, just below it, 1024 gives exactly 4096, and
    // 5000 would give 20000 but is held at 4096, as is the largest possible setting.
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> cases = {{1, 4},       {256, 1024},  {1023, 4092},
                                                                        {1024, 4096}, {5000, 4096}, {unlimited, 4096}};
    for (const auto& [neighbors, management] : cases) {
        // A new network for each case, so that the recorded requests start empty.
        FakeNetwork net;
        auto& agent = net.agent(agent_endpoint);
        test_support::fill_managed(agent, "sw", 1);
        auto interface = test_support::interface_with(agent_address);
        interface.managed_profile = true;
        interface.lldp_profile = true;
        interface.lldp_neighbor_limit = neighbors;
        ASSERT_TRUE(SnmpCollector(1s, net.factory()).collect(interface));
        // Only the three management walks carry the derived limit; the other LLDP walks keep the
        // neighbour limit as configured. The managed walks run at 64 because this test sets no
        // limit for them.
        EXPECT_EQ(described(agent.requests),
                  described(joined(managed_requests(64), lldp_requests(neighbors, management))))
            << "lldp_neighbor_limit " << neighbors;
    }
}

TEST(SnmpCollector, DeviceWithNothingToCollectIsSkippedEvenWithoutAddress) {
    FakeNetwork net;
    collector::InterfaceConfig interface;
    interface.name = "lab0";
    // With no profile and no OID there is nothing to ask, and that is decided before the address
    // is looked at. Otherwise this device would give the "no IPv4 address" issue of the next test.
    interface.devices.push_back({"02:00:00:00:00:01", std::nullopt, {}});
    interface.devices.push_back({"02:00:00:00:00:02", agent_address, {}});
    const auto output = SnmpCollector(1s, net.factory()).collect(interface);
    ASSERT_TRUE(output);
    EXPECT_TRUE(output->observations.empty());
    EXPECT_TRUE(output->issues.empty());
    EXPECT_TRUE(net.connections.empty());
}

TEST(SnmpCollector, DeviceWithoutAddressOrSessionGivesOneIssueEach) {
    FakeNetwork net;
    // Each of the three devices takes a different path: the first has no address, the second
    // cannot get a session and the third works. One failure must not stop the devices listed after
    // it.
    net.unreachable.insert("192.0.2.9:161");
    test_support::fill_managed(net.agent(agent_endpoint), "sw", 1);
    auto interface = test_support::interface_with("192.0.2.9", "02:00:00:00:00:09");
    interface.managed_profile = true;
    // Inserted at the front so that the order of the issues can be checked against the order of
    // the devices.
    interface.devices.insert(interface.devices.begin(), {"02:00:00:00:00:0A", std::nullopt, {"1.3.6.1.2.1.1.5.0"}});
    interface.devices.push_back({"02:00:00:00:00:07", agent_address, {}});

    const auto output = SnmpCollector(1s, net.factory()).collect(interface);
    ASSERT_TRUE(output);
    // An issue names the device by its IPv4 address, or by its MAC address when it has none.
    EXPECT_EQ(output->issues, (std::vector<collector::CollectionIssue>{
                                  {"02:00:00:00:00:0A", "device has no IPv4 address for one-shot SNMP collection"},
                                  {"192.0.2.9", "SNMP transport error: No address found"}}));
    // The later device is still collected.
    const auto observations = snmp_observations(*output);
    ASSERT_EQ(observations.size(), 1u);
    EXPECT_EQ(observations[0].mac_address, "02:00:00:00:00:07");
}

TEST(SnmpCollector, FailedProbeEndsTheDeviceSilentlyAfterOneRequest) {
    FakeNetwork net;
    auto& silent = net.agent(agent_endpoint);
    test_support::fill_managed(silent, "sw", 1);
    // The description is the first object asked for. Its failure stands for a host that does not
    // answer, which is why it leaves no issue, unlike the failures of later requests.
    silent.failing.insert("1.3.6.1.2.1.1.1.0");
    auto interface = everything_on();
    // Plain OIDs are listed too, to show that the failed probe also cancels them and not just the
    // profiles.
    interface.devices[0].oids = {"1.3.6.1.2.1.1.5.0", "1.3.6.1.4.1.9.*"};

    const auto output = SnmpCollector(1s, net.factory()).collect(interface);
    ASSERT_TRUE(output);
    EXPECT_EQ(described(silent.requests), std::vector<std::string>{"GET 1.3.6.1.2.1.1.1.0"});
    EXPECT_TRUE(output->observations.empty());
    EXPECT_TRUE(output->issues.empty());
    // The early end has to close the session as well.
    EXPECT_EQ(net.open_sessions, 0u);
}

TEST(SnmpCollector, AbsentOrBlankDescriptionDropsTheDeviceAndItsIssues) {
    // An answered probe can still be useless: absent, empty, blank, or one of the texts that stand
    // for a missing object. The leading space in the last case shows that the text is trimmed
    // before it is compared.
    for (const std::optional<std::string>& description :
         {std::optional<std::string>{}, std::optional<std::string>{""}, std::optional<std::string>{" \t "},
          std::optional<std::string>{"no-such-instance"}, std::optional<std::string>{" end-of-mib-view"}}) {
        FakeNetwork net;
        auto& agent = net.agent(agent_endpoint);
        test_support::fill_managed(agent, "sw", 1);
        // Removes the description that fill_managed put there, so the first case really has none.
        agent.objects.erase("1.3.6.1.2.1.1.1.0");
        if (description) {
            agent.set("1.3.6.1.2.1.1.1.0", *description);
        }
        // These two failures would normally be reported as issues. They are set up to prove that
        // the issues go away together with the dropped device.
        agent.failing = {"1.3.6.1.2.1.1.5.0", "1.3.6.1.2.1.2.2.1.2"};
        auto interface = test_support::interface_with(agent_address);
        interface.managed_profile = true;
        interface.lldp_profile = true;

        const auto output = SnmpCollector(1s, net.factory()).collect(interface);
        ASSERT_TRUE(output);
        EXPECT_TRUE(output->observations.empty()) << description.value_or("(absent)");
        EXPECT_TRUE(output->issues.empty()) << description.value_or("(absent)");
        // The check comes after the managed step, before any other profile.
        EXPECT_EQ(agent.requests.size(), managed_requests(64).size());
    }
}

TEST(SnmpCollector, AgentFallingSilentAfterTheProbeGivesOneIssuePerRequest) {
    FakeNetwork net;
    auto& agent = net.agent(agent_endpoint);
    test_support::fill_managed(agent, "sw", 1);
    // Only the probe is answered. The device counts as present from then on, so each later timeout
    // is reported and the remaining steps are still tried.
    agent.answers_before_silence = 1;
    auto interface = everything_on();
    interface.devices[0].oids = {"1.3.6.1.4.1.9.1.0", "1.3.6.1.4.1.9.2.*"};

    const auto output = SnmpCollector(1s, net.factory()).collect(interface);
    ASSERT_TRUE(output);
    const auto observations = snmp_observations(*output);
    ASSERT_EQ(observations.size(), 1u);
    // The one value from the probe is enough for an observation; the profile snapshots exist but
    // are marked incomplete.
    EXPECT_EQ(observations[0].values,
              (std::map<std::string, std::string>{{"1.3.6.1.2.1.1.1.0", "Scripted switch sw"}}));
    EXPECT_FALSE(observations[0].lldp->complete);
    EXPECT_FALSE(observations[0].bridge->complete);
    EXPECT_FALSE(observations[0].qbridge->complete);
    EXPECT_FALSE(observations[0].ip->neighbors_complete);
    EXPECT_FALSE(observations[0].ip->routes_complete);

    const std::string err = "SNMP request error: timed out";
    std::vector<std::string> expected;
    for (const auto& r : joined(managed_requests(16), lldp_requests(300, 1200), bridge_requests(2000),
                                qbridge_requests(2000), ip_requests(100, 200))) {
        // The probe was answered, so it is the only request without an issue.
        if (r.oid == "1.3.6.1.2.1.1.1.0") continue;
        // The first matching prefix decides, so the order matters: 1.3.6.1.2.1.17.7 has to be
        // tested before 1.3.6.1.2.1.17, or the Q-bridge tables would be labelled BRIDGE-MIB.
        const std::string_view family = r.oid.starts_with("1.0.8802")           ? "LLDP"
                                        : r.oid.starts_with("1.3.6.1.2.1.4.35") ? "IP-MIB"
                                        : r.oid.starts_with("1.3.6.1.2.1.4.24") ? "IP-FORWARD-MIB"
                                        : r.oid.starts_with("1.3.6.1.2.1.17.7") ? "Q-BRIDGE-MIB"
                                        : r.oid.starts_with("1.3.6.1.2.1.17")   ? "BRIDGE-MIB"
                                        : r.kind == Request::Kind::get          ? "managed identity"
                                                                                : "managed interface";
        expected.push_back(
            fmt::format("{} {} {}: {}", family, r.kind == Request::Kind::get ? "GET" : "WALK", r.oid, err));
    }
    // The Q-BRIDGE step walks the port mapping under its own name.
    const auto first_q = std::find(expected.begin(), expected.end(), "BRIDGE-MIB WALK 1.3.6.1.2.1.17.1.4.1.2: " + err);
    ASSERT_NE(first_q, expected.end());
    // The search goes on behind the first match and puts "Q-" in front of the second, which gives
    // "Q-BRIDGE-MIB WALK ...". The check above makes sure there is an element to step past.
    std::find(std::next(first_q), expected.end(), "BRIDGE-MIB WALK 1.3.6.1.2.1.17.1.4.1.2: " + err)->insert(0, "Q-");
    // Plain OIDs are read after all profiles, and the walk is named by its root without the ".*".
    expected.push_back("GET 1.3.6.1.4.1.9.1.0: " + err);
    expected.push_back("WALK 1.3.6.1.4.1.9.2: " + err);

    // Any parser texts come after their step's own; here the parsers had
    // nothing to complain about.
    EXPECT_EQ(messages(*output), expected);
    for (const auto& issue : output->issues) {
        EXPECT_EQ(issue.target, agent_address);
    }
}

TEST(SnmpCollector, TruncatedInterfaceColumnsAreReportedAndCut) {
    FakeNetwork net;
    auto& agent = net.agent(agent_endpoint);
    // Three interfaces against a limit of two, so each of the six columns is one row too long and
    // is reported by itself.
    test_support::fill_managed(agent, "sw", 3);
    auto interface = test_support::interface_with(agent_address);
    interface.managed_profile = true;
    interface.managed_interface_limit = 2;
    const auto output = SnmpCollector(1s, net.factory()).collect(interface);
    ASSERT_TRUE(output);
    std::vector<std::string> expected;
    for (const auto* column : {"1.3.6.1.2.1.2.2.1.2", "1.3.6.1.2.1.2.2.1.3", "1.3.6.1.2.1.2.2.1.6",
                               "1.3.6.1.2.1.2.2.1.7", "1.3.6.1.2.1.2.2.1.8", "1.3.6.1.2.1.31.1.1.1.1"}) {
        expected.push_back(fmt::format("managed interface column {} exceeded the 2-row limit", column));
    }
    EXPECT_EQ(messages(*output), expected);
    const auto observations = snmp_observations(*output);
    ASSERT_EQ(observations.size(), 1u);
    // Two rows are kept from each column: 5 + 6 * 2 = 17 values, and row 3 is not among them.
    EXPECT_EQ(observations[0].values.size(), 5u + 6u * 2u);
    EXPECT_FALSE(observations[0].values.contains("1.3.6.1.2.1.2.2.1.2.3"));
}

TEST(SnmpCollector, ObservationKeepsTheDeviceAsListedAndTheDurationOfItsCollection) {
    FakeNetwork net;
    auto& agent = net.agent(agent_endpoint);
    test_support::fill_managed(agent, "sw", 1);
    // The delay runs before each answer, so it adds up over the collection. sleep_for may take
    // longer than asked, which is why only a lower bound is checked.
    agent.before_answer = [](const Request&, test_support::ScriptedAgent&) { std::this_thread::sleep_for(10ms); };
    // The capital letters are deliberate: the address has to come back as listed, without a change
    // of case.
    auto interface = test_support::interface_with(agent_address, "02:AB:00:00:00:01");
    interface.managed_profile = true;
    const auto output = SnmpCollector(1s, net.factory()).collect(interface);
    ASSERT_TRUE(output);
    const auto observations = snmp_observations(*output);
    ASSERT_EQ(observations.size(), 1u);
    EXPECT_EQ(observations[0].mac_address, "02:AB:00:00:00:01");
    // Eleven requests of at least 10 ms each.
    EXPECT_GE(observations[0].rtt_ms, 110u);
}

TEST(SnmpCollector, PlainOidsAreSortedDedupedAndNotAskedTwice) {
    FakeNetwork net;
    auto& agent = net.agent(agent_endpoint);
    test_support::fill_managed(agent, "sw", 1);
    agent.set("1.3.6.1.4.1.9.9.1.0", "nine");
    agent.set("1.3.6.1.4.1.99.1.1", "a");
    agent.set("1.3.6.1.4.1.99.2.1", "b");
    // The plain walk of the system group sees a renamed device.
    agent.before_answer = [](const Request& r, test_support::ScriptedAgent& a) {
        if (r.kind == Request::Kind::walk && r.oid == "1.3.6.1.2.1.1") a.set("1.3.6.1.2.1.1.5.0", "renamed");
    };
    auto interface = test_support::interface_with(agent_address);
    interface.managed_profile = true;
    // The second entry is already among the managed values and is not asked again. The third names
    // a managed object too, but its leading dot makes it a different text, so it is asked once
    // more.
    interface.devices[0].oids = {"1.3.6.1.4.1.9.9.1.0", "1.3.6.1.2.1.1.5.0", ".1.3.6.1.2.1.1.6.0"};
    // Device and default entries are merged, so 1.3.6.1.4.1.9.9.1.0, listed in both, is asked
    // once. The entry ending in ".*.*" loses both wildcards and is walked from 1.3.6.1.4.1.99.
    interface.default_oids = {"1.3.6.1.4.1.99.*.*", "1.3.6.1.4.1.9.9.1.0", "1.3.6.1.2.1.1.*", "1.3.6.1.4.1.7.1.0"};

    const auto output = SnmpCollector(1s, net.factory()).collect(interface);
    ASSERT_TRUE(output);
    // Skips the eleven requests of the managed step.
    const std::vector<Request> plain(agent.requests.begin() + 11, agent.requests.end());
    // GETs come before walks, and each group is sorted as text: the dot sorts before the digit 1,
    // and 1.3.6.1.4.1.7 before 1.3.6.1.4.1.9.
    EXPECT_EQ(described(plain), described({get_request(".1.3.6.1.2.1.1.6.0"), get_request("1.3.6.1.4.1.7.1.0"),
                                           get_request("1.3.6.1.4.1.9.9.1.0"), walk_request("1.3.6.1.2.1.1", unlimited),
                                           walk_request("1.3.6.1.4.1.99", unlimited)}));
    EXPECT_TRUE(output->issues.empty());
    const auto observations = snmp_observations(*output);
    ASSERT_EQ(observations.size(), 1u);
    const auto& values = observations[0].values;
    EXPECT_EQ(values.at("1.3.6.1.2.1.1.5.0"), "renamed");
    EXPECT_EQ(values.at("1.3.6.1.2.1.1.6.0"), "rack 1");
    // For a plain OID the marker for a missing object is stored like any other value and gives no
    // issue. The vendor step, in contrast, refuses such values.
    EXPECT_EQ(values.at("1.3.6.1.4.1.7.1.0"), "no-such-object");
    EXPECT_EQ(values.at("1.3.6.1.4.1.9.9.1.0"), "nine");
    EXPECT_EQ(values.at("1.3.6.1.4.1.99.2.1"), "b");
}

TEST(SnmpCollector, PlainOidFailuresNameTheEntryOrTheWalkRoot) {
    FakeNetwork net;
    auto& agent = net.agent(agent_endpoint);
    agent.set("1.3.6.1.4.1.5.1.0", "kept");
    agent.failing = {"1.3.6.1.4.1.9.1.0", "1.3.6.1.4.1.9.2"};
    auto interface = test_support::interface_with(agent_address);
    // No profile is on, so there is no probe and the failing GET does not end the device.
    interface.default_oids = {"1.3.6.1.4.1.9.1.0", "1.3.6.1.4.1.9.2.*", ".*", "1.3.6.1.4.1.5.1.0"};

    const auto output = SnmpCollector(1s, net.factory()).collect(interface);
    ASSERT_TRUE(output);
    // Issues follow the order of the requests: the GET first, then the walks, with the empty root
    // sorting ahead of 1.3.6.1.4.1.9.2. A GET is named by its entry, a walk by its root.
    EXPECT_EQ(messages(*output), (std::vector<std::string>{
                                     "GET 1.3.6.1.4.1.9.1.0: SNMP request error: timed out",
                                     "WALK : invalid OID: ", "WALK 1.3.6.1.4.1.9.2: SNMP request error: timed out"}));
    EXPECT_EQ(only_observation(*output).values, (std::map<std::string, std::string>{{"1.3.6.1.4.1.5.1.0", "kept"}}));
}

TEST(SnmpCollector, DeviceWhoseReadsAllFailGivesIssuesButNoObservation) {
    FakeNetwork net;
    auto& agent = net.agent(agent_endpoint);
    // The only read fails, so there is no value to report. The issue stays, unlike those of a
    // device dropped for its blank description.
    agent.failing = {"1.3.6.1.4.1.9.1.0"};
    auto interface = test_support::interface_with(agent_address);
    interface.default_oids = {"1.3.6.1.4.1.9.1.0"};
    const auto output = SnmpCollector(1s, net.factory()).collect(interface);
    ASSERT_TRUE(output);
    EXPECT_TRUE(output->observations.empty());
    EXPECT_EQ(messages(*output), std::vector<std::string>{"GET 1.3.6.1.4.1.9.1.0: SNMP request error: timed out"});
}

// Each profile step's own texts for a cut table, ahead of its parser's.
TEST(SnmpCollector, CutTablesNameTheColumnAndTheLimitOfThatWalk) {
    FakeNetwork net;
    auto& agent = net.agent(agent_endpoint);
    test_support::fill_managed(agent, "sw", 1);
    const auto index = [](std::size_t i) { return fmt::format("{}", i); };
    // One row more than the fixed limit of 1024. Both the bridge and the Q-bridge step walk this
    // column, so the cut is reported twice, each time in that step's own words.
    agent.set_column("1.3.6.1.2.1.17.1.4.1.2", 1025, index);
    agent.set_column("1.0.8802.1.1.2.1.4.1.1.9", 3, [](std::size_t i) { return fmt::format("peer{}", i); });
    agent.set_column("1.3.6.1.2.1.4.35.1.6", 3, index);
    agent.set_column("1.3.6.1.2.1.4.24.7.1.12", 3, index);
    // One GET and one walk fail next to the cut tables, to fix where request errors stand among
    // the other texts.
    agent.failing = {"1.3.6.1.2.1.17.4.3.1.2", "1.0.8802.1.1.2.1.3.2.0"};
    auto interface = test_support::interface_with(agent_address);
    interface.managed_profile = true;
    interface.lldp_profile = true;
    interface.lldp_neighbor_limit = 2;
    interface.bridge_profile = true;
    interface.qbridge_profile = true;
    interface.ip_profile = true;
    interface.ip_neighbor_limit = 2;
    interface.ip_route_limit = 1;

    const auto output = SnmpCollector(1s, net.factory()).collect(interface);
    ASSERT_TRUE(output);
    const auto all = messages(*output);
    // Gives the size of the list when the text is absent, which the ASSERT_LT below relies on to
    // tell a missing text from a misplaced one.
    const auto position = [&](const std::string& text) {
        return std::find(all.begin(), all.end(), text) - all.begin();
    };
    // These have to appear in this order, but other texts may stand between them, since the
    // parsers add their own after each step.
    const std::vector<std::string> wanted = {
        "LLDP GET 1.0.8802.1.1.2.1.3.2.0: SNMP request error: timed out",
        "LLDP column 1.0.8802.1.1.2.1.4.1.1.9 exceeded the 2-row limit",
        "BRIDGE-MIB port mapping exceeded the 1024-row limit",
        "BRIDGE-MIB WALK 1.3.6.1.2.1.17.4.3.1.2: SNMP request error: timed out",
        "Q-BRIDGE-MIB column 1.3.6.1.2.1.17.1.4.1.2 exceeded the 1024-row limit",
        "IP-MIB neighbor column 1.3.6.1.2.1.4.35.1.6 exceeded the 2-row limit",
        "IP-FORWARD-MIB route column 1.3.6.1.2.1.4.24.7.1.12 exceeded the 1-row limit",
    };
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        ASSERT_LT(position(wanted[i]), static_cast<long>(all.size())) << wanted[i];
        if (i > 0) {
            EXPECT_LT(position(wanted[i - 1]), position(wanted[i]));
        }
    }
    const auto obs = only_observation(*output);
    // A single cut column is enough to make a snapshot incomplete: the Q-bridge step has no failed
    // request here, only the long port mapping. Neighbours and routes are each cut in one column
    // as well.
    EXPECT_FALSE(obs.lldp->complete);
    EXPECT_FALSE(obs.bridge->complete);
    EXPECT_FALSE(obs.qbridge->complete);
    EXPECT_FALSE(obs.ip->neighbors_complete);
    EXPECT_FALSE(obs.ip->routes_complete);
    // The profile tables never enter the values.
    EXPECT_EQ(obs.values.size(), 5u + 6u);
}

TEST(SnmpCollector, ProfileStepsHandTheirTablesToTheParsers) {
    FakeNetwork net;
    auto& agent = net.agent(agent_endpoint);
    test_support::fill_managed(agent, "sw", 2);
    // Bridge port 1 is interface 2; one learned station on it in VLAN 20.
    agent.set("1.3.6.1.2.1.17.1.4.1.2.1", "2");
    // The address column carries raw octets, so the object is built with its six bytes besides the
    // printed text. The index spells the same address in decimal, where the final 16 is
    // hexadecimal 10.
    agent.objects["1.3.6.1.2.1.17.4.3.1.1.2.0.0.0.0.16"] =
        VarBind{"1.3.6.1.2.1.17.4.3.1.1.2.0.0.0.0.16", "02 00 00 00 00 10", Bytes{2, 0, 0, 0, 0, 0x10}};
    agent.set("1.3.6.1.2.1.17.4.3.1.2.2.0.0.0.0.16", "1");
    agent.set("1.3.6.1.2.1.17.4.3.1.3.2.0.0.0.0.16", "3");
    // The index 0.20 ends in the VLAN number and the value 5 is its filtering database. The rows
    // below start their index with that 5, which is how the station is tied to VLAN 20.
    agent.set("1.3.6.1.2.1.17.7.1.4.2.1.3.0.20", "5");
    // The address column of this table is left empty, so the station's MAC can only come from the
    // index 5.2.0.0.0.0.16.
    agent.set("1.3.6.1.2.1.17.7.1.2.2.1.2.5.2.0.0.0.0.16", "1");
    agent.set("1.3.6.1.2.1.17.7.1.2.2.1.3.5.2.0.0.0.0.16", "3");
    auto interface = test_support::interface_with(agent_address);
    interface.managed_profile = true;
    interface.bridge_profile = true;
    interface.qbridge_profile = true;

    const auto output = SnmpCollector(1s, net.factory()).collect(interface);
    ASSERT_TRUE(output);
    EXPECT_TRUE(output->issues.empty()) << fmt::format("{}", fmt::join(messages(*output), "\n"));
    const auto obs = only_observation(*output);
    ASSERT_EQ(obs.bridge->forwarding_entries.size(), 1u);
    EXPECT_EQ(obs.bridge->forwarding_entries[0].mac_address, "02:00:00:00:00:10");
    // Found in two steps: the forwarding row gives bridge port 1, and the port mapping turns port
    // 1 into interface 2.
    EXPECT_EQ(obs.bridge->forwarding_entries[0].interface_index, 2u);
    ASSERT_EQ(obs.qbridge->forwarding_entries.size(), 1u);
    EXPECT_EQ(obs.qbridge->forwarding_entries[0].filtering_database_id, 5u);
    EXPECT_EQ(obs.qbridge->forwarding_entries[0].vlan_ids, std::vector<std::uint16_t>{20});
    // The Q-bridge step's own port mapping read gives the interface.
    EXPECT_EQ(obs.qbridge->forwarding_entries[0].interface_index, 2u);
}

}  // namespace
}  // namespace corvane::snmp
