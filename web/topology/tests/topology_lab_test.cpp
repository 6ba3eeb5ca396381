// The topology page against the real daemon after a scan of the lab:
// `corvane daemon` in the lab's management namespace and `corvane-web serve`
// on loopback there. sw1 and sw2 are joined by an LLDP edge, the lab's hosts
// hang off sw1 by forwarding evidence, and the LLDP edge's details list its
// stored evidence.

#include <gtest/gtest.h>

#include <regex>

#include <fmt/format.h>

#include "lab/lab_fixture.hpp"
#include "tests/support/paths.hpp"
#include "web/tests/browser/console_harness.hpp"

namespace corvane::web {
namespace {

[[maybe_unused]] auto* const lab_environment = ::testing::AddGlobalTestEnvironment(new corvane::lab::LabEnvironment);

using test_support::ConsoleHarness;
using test_support::Exchange;
using test_support::LabDaemon;

// The node id of the node whose search words start with `label` followed by
// a blank, or whose search words hold `word`; "" when none.
std::string node_id(const std::string& html, const std::string& pattern) {
    std::smatch m;
    const std::regex node(
        R"re(<g id="node-(\d+)" data-topology-node="\d+" data-device-id="\d+" data-node-scope="[a-z]+" data-search=")re" +
        pattern);
    return std::regex_search(html, m, node) ? m[1].str() : std::string();
}

std::string quoted(const std::string& text) {
    return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

TEST(TopologyLab, SwitchesJoinedByLldpHostsByForwarding) {
    CORVANE_REQUIRE_LAB();
    const auto& lab = corvane::lab::LabEnvironment::description();
    // The five SNMP profiles on: LLDP and BRIDGE-MIB evidence is what the
    // topology is built from.
    const std::string toml = fmt::format(
        "network_poll_interval_secs = 3600\n\n"
        "[[interfaces]]\n"
        "name = \"{}\"\n"
        "snmp_community = \"{}\"\n"
        "snmp_port = {}\n"
        "managed_profile = true\n"
        "lldp_profile = true\n"
        "bridge_profile = true\n"
        "qbridge_profile = true\n"
        "ip_profile = true\n",
        lab.at("LAB_MGMT_IF"), lab.at("LAB_SNMP_COMMUNITY"), lab.at("LAB_SNMP_PORT"));

    corvane::lab::NetnsScope in_mgmt(lab.at("LAB_MGMT_NS"));
    ASSERT_TRUE(in_mgmt.ok()) << in_mgmt.error();
    auto daemon = LabDaemon::start(corvane::test_support::corvane_program(), lab.at("LAB_MGMT_NS"), toml);
    ASSERT_TRUE(daemon) << daemon.error();

    auto console = ConsoleHarness::attach(daemon->socket());
    ASSERT_TRUE(console) << console.error();
    auto client = console->client();
    client.set_time_limit(std::chrono::seconds(55));
    // One full cycle (ARP, then SNMP with LLDP and BRIDGE-MIB) before looking.
    (void)client.get("/");
    const Exchange scan = client.post("/scan", {{"csrf_token", client.token()}});
    ASSERT_EQ(scan.status, 303) << scan.body;

    const Exchange page = client.get("/topology");
    ASSERT_EQ(page.status, 200) << page.body;
    const auto& html = page.body;
    const std::string sw1 = node_id(html, quoted(lab.at("LAB_SW1_SYSNAME")) + " ");
    const std::string sw2 = node_id(html, quoted(lab.at("LAB_SW2_SYSNAME")) + " ");
    ASSERT_FALSE(sw1.empty()) << html;
    ASSERT_FALSE(sw2.empty()) << html;

    std::smatch lldp;
    const std::regex lldp_edge(fmt::format(
        R"re(<a href="(/topology\?edge=(\d+)#edge-details)" data-topology-edge="\d+" data-edge-kind="lldp" data-local-node="({0}|{1})" data-remote-node="({0}|{1})")re",
        sw1, sw2));
    ASSERT_TRUE(std::regex_search(html, lldp, lldp_edge)) << html;
    EXPECT_NE(lldp[3].str(), lldp[4].str());

    const auto hosts = lab.pairs("LAB_HOSTS");
    ASSERT_FALSE(hosts.empty());
    for (const auto& [ip, mac] : hosts) {
        const std::string host = node_id(html, "[^\"]*" + quoted(mac));
        ASSERT_FALSE(host.empty()) << mac;
        const std::string attached =
            fmt::format(R"(data-edge-kind="fdb" data-local-node="{}" data-remote-node="{}")", sw1, host);
        EXPECT_NE(html.find(attached), std::string::npos) << ip << " " << mac;
    }

    // The LLDP edge's evidence as the daemon stored it.
    const Exchange details = client.get(lldp[1].str());
    ASSERT_EQ(details.status, 200) << details.body;
    EXPECT_NE(details.body.find(R"(<section id="edge-details")"), std::string::npos);
    EXPECT_NE(details.body.find(fmt::format(R"(<span class="count">edge {}</span>)", lldp[2].str())),
              std::string::npos);
    EXPECT_TRUE(
        std::regex_search(details.body, std::regex(R"re(<dt>Evidence</dt><dd>[^<]*LLDP #\d+[^<]* claim\(s\)</dd>)re")))
        << details.body;
}

}  // namespace
}  // namespace corvane::web
