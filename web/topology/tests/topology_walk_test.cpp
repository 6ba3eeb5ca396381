// The topology page in Debian's chromium through the real console (serve and
// the fake daemon with a graph of a few dozen nodes): pan, zoom, fit, filters
// and the print link, search, the inspector and its saves, full screen,
// reset, and the printable report.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "libs/records/detail.hpp"
#include "tests/support/process.hpp"
#include "web/tests/browser/console_harness.hpp"
#include "web/topology/tests/topology_fixture.hpp"

namespace corvane::web {
namespace {

using records::DeviceRole;
using records::TopologyEdgeKind;
using records::TopologyNodeKind;
using test_support::ConsoleHarness;
using test_support::FakeDaemon;
using topology_fixture::device;
using topology_fixture::edge;
using topology_fixture::node;

// The collector, a router, two switches joined by two LLDP edges, thirty
// endpoints behind the switches (two of them the "pair-" devices that the
// walk clicks), an advertisement, and two devices without placement.
struct WalkSite {
    std::vector<records::DeviceSummary> devices;
    records::TopologyGraph graph;
    WalkSite() {
        graph.nodes.push_back(node(1, TopologyNodeKind::collector));
        devices.push_back(device(100, "02:00:00:00:01:00", "sw1", DeviceRole::switch_));
        devices.push_back(device(101, "02:00:00:00:01:01", "sw2", DeviceRole::switch_));
        devices.push_back(device(102, "02:00:00:00:01:02", "gw <script>alert(1)</script>", DeviceRole::router));
        graph.nodes.push_back(node(2, TopologyNodeKind::device, 100));
        graph.nodes.push_back(node(3, TopologyNodeKind::device, 101));
        graph.nodes.push_back(node(4, TopologyNodeKind::device, 102));
        graph.edges.push_back(edge(1, TopologyEdgeKind::default_route, 1, 4));
        graph.edges.push_back(edge(2, TopologyEdgeKind::routed_neighbor, 4, 2));
        graph.edges.push_back(edge(3, TopologyEdgeKind::direct_neighbor, 2, 3));
        graph.edges.push_back(edge(4, TopologyEdgeKind::direct_neighbor, 3, 2));
        for (std::int64_t i = 0; i < 30; ++i) {
            const std::int64_t id = 110 + i;
            std::string name = i == 0 ? "pair-alpha" : i == 1 ? "pair-beta" : fmt::format("client-{:02}", i);
            devices.push_back(device(id, fmt::format("02:00:00:00:02:{:02x}", i), name,
                                     i % 5 == 0 ? DeviceRole::printer : DeviceRole::client));
            graph.nodes.push_back(node(10 + i, TopologyNodeKind::device, id));
            graph.edges.push_back(edge(100 + i, TopologyEdgeKind::endpoint_attachment, i < 15 ? 2 : 3, 10 + i));
        }
        auto advertised = node(50, TopologyNodeKind::advertised);
        advertised.identity_value = "ap-lobby";
        graph.nodes.push_back(advertised);
        graph.edges.push_back(edge(5, TopologyEdgeKind::direct_neighbor, 3, 50));
        devices.push_back(device(200, "02:00:00:00:03:00", "spare-laptop", DeviceRole::client));
        devices.push_back(device(201, "02:00:00:00:03:01", "lab-printer", DeviceRole::printer));
    }
};

std::string detail_json(std::int64_t id, std::string name) {
    records::DeviceDetail d;
    d.device = device(id, fmt::format("02:00:00:00:02:{:02x}", id - 110), std::move(name), DeviceRole::client);
    d.device.current_address = "198.51.100.50";
    d.device.last_seen_ms = topology_fixture::now_ms;
    d.first_seen_ms = topology_fixture::now_ms;
    return json::to_compact(d);
}

std::string script() {
    WalkSite site;
    auto steps = topology_fixture::load_steps(site.devices, site.graph);
    // The first inspector load answers late with the first device: the walk
    // clicks a second device before it arrives.
    steps.push_back(fmt::format(
        R"({{"command": "device_show", "times": 1, "delay_ms": 1500, "ok": {{"kind": "device", "value": {}}}}})",
        detail_json(110, "pair-alpha")));
    steps.push_back(FakeDaemon::ok_step("device_show", "device", detail_json(111, "pair-beta")));
    steps.push_back(FakeDaemon::ok_step(
        "device_update", "mutation",
        R"~({"operation":"device_update","message":"updated device 111 identity (role client, 0 tags)","published_runs":null})~"));
    return topology_fixture::script(steps);
}

TEST(TopologyWalk, CanvasInspectorAndReport) {
    if (auto why = ConsoleHarness::browser_skip_reason()) GTEST_SKIP() << *why;
    if (!corvane::test_support::program_installed("pdftoppm"))
        GTEST_SKIP() << "SKIPPED: pdftoppm (poppler-utils) is not installed";
    auto console = ConsoleHarness::start(script());
    ASSERT_TRUE(console) << console.error();
    auto run = console->walk("topology_walk.mjs");
    ASSERT_TRUE(run) << run.error();
    EXPECT_TRUE(run->exited_zero()) << run->describe() << "\n" << run->out << run->err;
    EXPECT_NE(run->out.find("walk ok"), std::string::npos) << run->out;

    // The save reached the daemon as device_update for the second device.
    bool updated = false;
    for (const auto& line : console->daemon().requests()) {
        if (line.find(R"("command":"device_update")") == std::string::npos) continue;
        updated = true;
        EXPECT_NE(line.find(R"("id":111)"), std::string::npos) << line;
        EXPECT_NE(line.find("pair-beta renamed"), std::string::npos) << line;
    }
    EXPECT_TRUE(updated);
}

}  // namespace
}  // namespace corvane::web
