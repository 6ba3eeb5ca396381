// The topology view model from fixture replies: node and edge texts, classes
// and links, scopes, evidence summaries, the unattached list and its order,
// the selection and the link counts.

#include <gtest/gtest.h>

#include "web/topology/tests/topology_fixture.hpp"
#include "web/topology/topology_page.hpp"

namespace corvane::web::topology_page {
namespace {

using records::DeviceRole;
using records::MonitoringLevel;
using records::TopologyEdgeKind;
using records::TopologyEvidenceSourceKind;
using records::TopologyInterfaceKind;
using records::TopologyNodeKind;

using topology_fixture::device;
using topology_fixture::edge;
using topology_fixture::node;
using topology_fixture::now_ms;
using topology_fixture::Site;
using topology_fixture::status;

// Lays out the same graph it passes on, so views and positions agree. Tests that need a different
// layout call build_topology_load themselves.
TopologyLoad build(const std::vector<records::DeviceSummary>& devices, const records::TopologyGraph& graph,
                   bool include_stale = false, std::optional<std::int64_t> selected = std::nullopt) {
    return build_topology_load(status(), devices, graph, topology::layout_graph(graph), include_stale, selected,
                               now_ms);
}

// Throws instead of returning nothing, so a missing view fails the test at once. The result refers
// into the load, which must therefore be a named object that outlives it and is not reassigned
// meanwhile.
const TopologyNodeView& node_of(const TopologyLoad& load, std::int64_t id) {
    for (const auto& n : load.nodes)
        if (n.id == id) return n;
    throw std::runtime_error("no node view");
}

// Looks edges up by id rather than by position, with the same lifetime rule as node_of.
const TopologyEdgeView& edge_of(const TopologyLoad& load, std::int64_t id) {
    for (const auto& e : load.edges)
        if (e.id == id) return e;
    throw std::runtime_error("no edge view");
}

TEST(TopologyLoadNodes, KindsStatesLinksAndTexts) {
    Site site;
    const auto load = build(site.devices, site.graph);
    // All six nodes get a view, including the one whose device is not listed and the one without a
    // device.
    ASSERT_EQ(load.nodes.size(), 6u);

    const auto& collector = node_of(load, 1);
    EXPECT_EQ(collector.css_class, "topology-node topology-node-collector topology-node-online topology-node-active");
    // The collector has no device page, so its link points at its own element on the page.
    EXPECT_EQ(collector.href, "#node-1");
    EXPECT_EQ(collector.label, "Corvane collector");
    EXPECT_EQ(collector.kind_label, "Collector");
    EXPECT_EQ(collector.detail_line, "Local observation point");
    EXPECT_EQ(collector.meta_line, "Evidence root");
    EXPECT_EQ(collector.search_text, "Corvane collector");
    EXPECT_EQ(collector.scope, "infrastructure");
    EXPECT_EQ(collector.width, 230);
    EXPECT_EQ(collector.height, 104);

    const auto& sw = node_of(load, 2);
    EXPECT_EQ(sw.css_class, "topology-node topology-node-device topology-node-online topology-node-active");
    EXPECT_EQ(sw.href, "/devices/10");
    EXPECT_EQ(sw.label, "core-switch");  // the display name before the hint
    EXPECT_EQ(sw.detail_line, "switch");
    EXPECT_EQ(sw.meta_line, "198.51.100.2 · Acme Networks");
    // The parts are joined by single blanks: name, MAC address, address, vendor, role, monitoring
    // level and then the tags.
    EXPECT_EQ(sw.search_text, "core-switch 00:11:22:33:44:55 198.51.100.2 Acme Networks switch critical core rack-1");
    EXPECT_EQ(sw.device_id, 10);

    const auto& printer = node_of(load, 3);
    // Two independent facts show here: offline comes from the unreachable device, stale from the
    // inactive node.
    EXPECT_EQ(printer.css_class, "topology-node topology-node-device topology-node-offline topology-node-stale");
    EXPECT_EQ(printer.label, "00:11:22:33:44:66");  // no name, no hint: the MAC address
    // "No address" is a display text only; the search words below keep an empty part in its place,
    // so searching for it does not find the printer.
    EXPECT_EQ(printer.meta_line, "No address · Private/randomized");
    // Empty parts keep their separators.
    EXPECT_EQ(printer.search_text, "00:11:22:33:44:66 00:11:22:33:44:66  Private/randomized printer observed ");
    // The printer is only the remote end of an attachment, so its role decides the scope.
    EXPECT_EQ(printer.scope, "endpoint");

    // A device beyond the listed 500: its state is unknown, not offline.
    const auto& far = node_of(load, 4);
    EXPECT_EQ(far.css_class, "topology-node topology-node-device topology-node-unknown topology-node-active");
    EXPECT_EQ(far.href, "/devices/99");
    EXPECT_EQ(far.label, "far-device");
    EXPECT_EQ(far.detail_line, "Resolved inventory device");
    EXPECT_EQ(far.meta_line, "Inventory details unavailable");
    EXPECT_EQ(far.search_text, "far-device Resolved inventory device Inventory details unavailable");

    const auto& bare = node_of(load, 5);
    // A node without a device has no reachability to report, so its state is unknown while the
    // node itself is active.
    EXPECT_EQ(bare.css_class, "topology-node topology-node-device topology-node-unknown topology-node-active");
    EXPECT_EQ(bare.href, "#node-5");
    // With neither device, hint nor identity, the label falls back to the node id.
    EXPECT_EQ(bare.label, "Device node 5");
    EXPECT_FALSE(bare.device_id);
    // Nothing places this node: it has no role and no edge touches it.
    EXPECT_EQ(bare.scope, "other");

    const auto& advertised = node_of(load, 6);
    EXPECT_EQ(advertised.css_class,
              "topology-node topology-node-advertised topology-node-unknown topology-node-active");
    // There is no hint on this node, so the advertised identity value serves as its label.
    EXPECT_EQ(advertised.label, "aa:bb:cc:dd:ee:ff");
    EXPECT_EQ(advertised.kind_label, "Unresolved identity");
    // Underscores become blanks in the visible line, while the search words keep the raw subtype.
    EXPECT_EQ(advertised.detail_line, "mac address");
    EXPECT_EQ(advertised.search_text, "aa:bb:cc:dd:ee:ff mac_address aa:bb:cc:dd:ee:ff");
    EXPECT_EQ(advertised.scope, "infrastructure");  // the remote end of an LLDP edge
}

TEST(TopologyLoadNodes, LabelsAreCutToTheirLimits) {
    struct Case {
        std::string text;
        std::size_t limit;
        std::string expected;
    };
    // The limit counts characters, not bytes: "é" and 27 letters are 29 bytes but 28 characters,
    // so they stay whole. A longer text keeps limit - 1 characters and the ellipsis takes the last
    // place, so 29 letters at limit 28 become 27 and "…".
    const std::vector<Case> cases = {
        {std::string(28, 'a'), 28, std::string(28, 'a')},
        {std::string(29, 'a'), 28, std::string(27, 'a') + "…"},
        {"é" + std::string(27, 'b'), 28, "é" + std::string(27, 'b')},
        {"é" + std::string(28, 'b'), 28, "é" + std::string(26, 'b') + "…"},
        {"", 28, ""},
        {std::string(31, 'd'), 31, std::string(31, 'd')},
        {std::string(35, 'm'), 34, std::string(33, 'm') + "…"},
    };
    for (const auto& c : cases) EXPECT_EQ(truncate_label(c.text, c.limit), c.expected) << c.text;

    Site site;
    site.devices[0].display_name = "a-very-long-core-switch-name-1";  // 30 characters
    site.devices[0].role = DeviceRole::access_point;
    const auto load = build(site.devices, site.graph);
    // Only the drawn line is cut, to 27 characters and the ellipsis; the full label checked next
    // stays available to the other texts.
    EXPECT_EQ(node_of(load, 2).label_line, "a-very-long-core-switch-nam…");
    EXPECT_EQ(node_of(load, 2).label, "a-very-long-core-switch-name-1");
    EXPECT_EQ(node_of(load, 2).detail_line, "access point");
}

// Calls topology_node_scopes directly, without a layout, to separate what a role decides from what
// an edge decides.
TEST(TopologyLoadNodes, ScopesFollowRolesThenEdges) {
    std::vector<records::DeviceSummary> devices = {
        device(1, "m1", "client-that-serves", DeviceRole::client), device(2, "m2", "printer", DeviceRole::printer),
        device(3, "m3", "unassigned", DeviceRole::unassigned),     device(4, "m4", "lonely-router", DeviceRole::router),
        device(5, "m5", "lonely-phone", DeviceRole::iot_device),   device(6, "m6", "lonely-other", DeviceRole::other),
    };
    records::TopologyGraph graph;
    // Node ids are ten times the device ids, so confusing the two would give a different result.
    for (std::int64_t i = 1; i <= 6; ++i) graph.nodes.push_back(node(i * 10, TopologyNodeKind::device, i));
    graph.nodes.push_back(node(70, TopologyNodeKind::device));
    // Being an end of a neighbor edge makes node 10 infrastructure despite its client role, and
    // node 30 despite having no role. An attachment does not do that for its remote end: node 20
    // stays an endpoint.
    graph.edges = {edge(1, TopologyEdgeKind::routed_neighbor, 10, 70),      // client is a local end
                   edge(2, TopologyEdgeKind::endpoint_attachment, 70, 20),  // printer only attached
                   edge(3, TopologyEdgeKind::direct_neighbor, 70, 30),      // unassigned, LLDP remote
                   edge(4, TopologyEdgeKind::endpoint_attachment, 70, 999)};
    // The map holds pointers into the vector, so devices must not grow or be moved while the map
    // is in use.
    DeviceMap map;
    for (const auto& d : devices) map.emplace(d.id, &d);
    const auto scopes = topology_node_scopes(graph, map);
    // Nodes 40, 50 and 60 have no edges and are placed by role alone. The comparison covers the
    // whole map, so the missing node 999 named by the last edge must not get an entry.
    const std::map<std::int64_t, std::string_view> expected = {
        {10, "infrastructure"}, {20, "endpoint"}, {30, "infrastructure"}, {40, "infrastructure"},
        {50, "endpoint"},       {60, "other"},    {70, "infrastructure"},
    };
    EXPECT_EQ(scopes, expected);
}

TEST(TopologyLoadEdges, ClassesLinksLabelsAndTexts) {
    Site site;
    auto load = build(site.devices, site.graph);
    ASSERT_EQ(load.edges.size(), 3u);
    const auto& route = edge_of(load, 20);
    // The class list gives the kind, confidence, confirmation and activity in a fixed order. The
    // helper sets no evidence details, which read as unknown and unreviewed.
    EXPECT_EQ(route.css_class,
              "topology-edge topology-edge-default_route topology-edge-unknown topology-edge-unreviewed "
              "topology-edge-active");
    EXPECT_EQ(route.href, "/topology?edge=20#edge-details");
    EXPECT_EQ(route.label, "Route");
    EXPECT_EQ(route.kind_label, "Default route");
    EXPECT_TRUE(route.directed);
    EXPECT_EQ(route.evidence_kind, "gateway");
    EXPECT_EQ(route.local_label, "Corvane collector");
    EXPECT_EQ(route.remote_label, "core-switch");
    // An absent interface and an absent VLAN are both shown as a dash.
    EXPECT_EQ(route.local_interface, "—");
    EXPECT_EQ(route.vlan, "—");
    EXPECT_EQ(route.last_observed.relative, "2 minutes ago");
    // now_ms is 22:13:20, and the edge was last seen 120 seconds earlier.
    EXPECT_EQ(route.last_observed.exact, "2023-11-14T22:11:20Z");
    // Compares with a second layout of the same graph, which works because the layout gives equal
    // results for equal input. Its edges are looked up by edge id.
    EXPECT_EQ(route.path, topology::layout_graph(site.graph).edges.at(20).path);

    const auto& fdb = edge_of(load, 21);
    // Resolved through the local interface id 70 to the port with index 3.
    EXPECT_EQ(fdb.local_interface, "ifIndex 3: ge-0/0/3");
    EXPECT_EQ(fdb.vlan, "30");
    EXPECT_EQ(fdb.evidence_kind, "fdb");
    EXPECT_EQ(fdb.label, "FDB");
    EXPECT_FALSE(fdb.directed);

    const auto& lldp = edge_of(load, 22);
    // Activity is the last class when an edge is neither parallel nor selected, so checking the
    // ending is enough.
    EXPECT_TRUE(lldp.css_class.ends_with("topology-edge-stale")) << lldp.css_class;
    EXPECT_EQ(load.active_links, 2u);
    EXPECT_EQ(load.stale_links, 1u);

    // Reassigning the load ends the use of route, fdb and lldp, which refer into the old one. The
    // stale option has to be carried into each link, or following one would drop it.
    load = build(site.devices, site.graph, true);
    EXPECT_EQ(edge_of(load, 20).href, "/topology?include_stale=true&edge=20#edge-details");
}

// Lanes are numbered by rising edge id, not by list order: 3, 5 and 9 become 1/3, 2/3 and 3/3.
// Edge 3 runs the other way and still belongs to the group.
TEST(TopologyLoadEdges, ParallelEdgesAreLabelledByLane) {
    records::TopologyGraph graph;
    graph.nodes = {node(1, TopologyNodeKind::device), node(2, TopologyNodeKind::device)};
    graph.edges = {edge(9, TopologyEdgeKind::direct_neighbor, 1, 2), edge(3, TopologyEdgeKind::direct_neighbor, 2, 1),
                   edge(5, TopologyEdgeKind::direct_neighbor, 1, 2)};
    // Index 2 is edge 5, the one selected below; its neighbors keep the defaults for comparison.
    graph.edges[2].confidence = ::corvane::topology::EvidenceConfidence::strong;
    graph.edges[2].confirmation = ::corvane::topology::ConfirmationState::confirmed;
    const auto load = build({}, graph, false, 5);
    EXPECT_EQ(edge_of(load, 3).label, "LLDP 1/3");
    EXPECT_EQ(edge_of(load, 5).label, "LLDP 2/3");
    EXPECT_EQ(edge_of(load, 9).label, "LLDP 3/3");
    // The parallel mark comes before the selected one, and both follow the activity.
    EXPECT_EQ(edge_of(load, 5).css_class,
              "topology-edge topology-edge-direct_neighbor topology-edge-strong topology-edge-confirmed "
              "topology-edge-active parallel selected");
    EXPECT_EQ(edge_of(load, 3).css_class,
              "topology-edge topology-edge-direct_neighbor topology-edge-unknown topology-edge-unreviewed "
              "topology-edge-active parallel");
}

TEST(TopologyLoadEdges, EvidenceSummaries) {
    // Leaves a missing summary empty, in which case the text shows the source and id without a
    // colon.
    auto reference = [](TopologyEvidenceSourceKind source, std::int64_t id, std::optional<std::string> summary) {
        records::TopologyEvidenceReference r;
        r.source = source;
        r.evidence_id = id;
        r.summary = std::move(summary);
        return r;
    };
    struct Case {
        std::vector<records::TopologyEvidenceReference> references;
        std::uint32_t count;
        bool truncated;
        std::string expected;
    };
    // Without references the text speaks of retained claims. With them, repeated ones are listed
    // once and the order is not that of the input: Q-BRIDGE #4, BRIDGE #7 and Q-BRIDGE #4 again
    // give BRIDGE first, then one Q-BRIDGE. The claim number is the stored count, so it says 5
    // although two references are shown.
    const std::vector<Case> cases = {
        {{}, 3, false, "3 retained claim(s)"},
        {{}, 3, true, "3 retained claim(s) · references truncated"},
        {{reference(TopologyEvidenceSourceKind::lldp, 12, std::nullopt)}, 1, false, "LLDP #12 · 1 claim(s)"},
        {{reference(TopologyEvidenceSourceKind::q_bridge, 4, "aa:bb vlan 30 port 3"),
          reference(TopologyEvidenceSourceKind::bridge, 7, std::nullopt),
          reference(TopologyEvidenceSourceKind::q_bridge, 4, "aa:bb vlan 30 port 3")},
         5,
         true,
         "BRIDGE-MIB #7, Q-BRIDGE-MIB #4: aa:bb vlan 30 port 3 · 5 claim(s) · references truncated"},
        {{reference(TopologyEvidenceSourceKind::ip_route, 2, std::nullopt),
          reference(TopologyEvidenceSourceKind::ip_neighbor, 1, std::nullopt),
          reference(TopologyEvidenceSourceKind::gateway, 3, "via eth0")},
         3,
         false,
         "IP-FORWARD-MIB route #2, IP-MIB neighbor #1, gateway #3: via eth0 · 3 claim(s)"},
    };
    for (const auto& c : cases) {
        // A fresh graph with a single edge for each case, so the view at position 0 is the one
        // under test.
        records::TopologyGraph graph;
        graph.nodes = {node(1, TopologyNodeKind::collector), node(2, TopologyNodeKind::device)};
        auto e = edge(1, TopologyEdgeKind::routed_path, 1, 2);
        e.evidence = c.references;
        e.evidence_count = c.count;
        e.evidence_truncated = c.truncated;
        graph.edges = {e};
        EXPECT_EQ(build({}, graph).edges.at(0).evidence_summary, c.expected);
    }
}

TEST(TopologyLoadEdges, InterfaceLabels) {
    // Leaves every optional field unset, so each record below shows which field its label is taken
    // from.
    auto make = [](std::int64_t id, TopologyInterfaceKind kind) {
        records::TopologyInterfaceRecord i;
        i.id = id;
        i.kind = kind;
        return i;
    };
    std::vector<records::TopologyInterfaceRecord> records;
    auto c1 = make(1, TopologyInterfaceKind::collector_interface);
    c1.name = "eth0";
    c1.port_value = "p";
    auto c2 = make(2, TopologyInterfaceKind::collector_interface);
    c2.port_value = "pv";
    auto c3 = make(3, TopologyInterfaceKind::collector_interface);
    auto m1 = make(4, TopologyInterfaceKind::managed_interface);
    m1.description = "uplink";
    auto m2 = make(5, TopologyInterfaceKind::managed_interface);
    m2.interface_index = 7;
    auto a1 = make(6, TopologyInterfaceKind::advertised_port);
    a1.port_subtype = "interface_name";
    a1.port_value = "Gi0/1";
    auto a2 = make(7, TopologyInterfaceKind::advertised_port);
    a2.name = "port-name";
    auto a3 = make(8, TopologyInterfaceKind::advertised_port);
    records = {c1, c2, c3, m1, m2, a1, a2, a3};
    // Filled after the vector is complete, because the map points at its elements and growth would
    // move them.
    InterfaceMap map;
    for (const auto& r : records) map.emplace(r.id, &r);
    // An id that is not in the map gives the same dash as no id. A name wins over a port value
    // (1), the port value over the fixed text (2 and 3). A managed interface without an index
    // shows just its description (4), and one with an index but no name says so (5). Advertised
    // ports print their subtype with blanks for underscores (6).
    const std::vector<std::pair<std::optional<std::int64_t>, std::string>> cases = {
        {std::nullopt, "—"},
        {99, "—"},
        {1, "eth0"},
        {2, "pv"},
        {3, "Collector interface"},
        {4, "uplink"},
        {5, "ifIndex 7: unnamed"},
        {6, "interface name: Gi0/1"},
        {7, "advertised: port-name"},
        {8, "advertised: unknown"},
    };
    for (const auto& [id, expected] : cases) EXPECT_EQ(topology_interface_label(id, map), expected);
}

TEST(TopologyLoadDevices, UnattachedDevicesAndTheirOrder) {
    Site site;
    // The id is also the last part of the MAC address, which makes the fallback name of device 37
    // predictable.
    auto add = [&](std::int64_t id, std::optional<std::string> name, DeviceRole role, MonitoringLevel level) {
        site.devices.push_back(device(id, fmt::format("00:00:00:00:00:{:02}", id), std::move(name), role, level));
    };
    add(30, "monitored-router", DeviceRole::router, MonitoringLevel::monitored);
    add(31, "critical-client", DeviceRole::client, MonitoringLevel::critical);
    add(32, "zeta client", DeviceRole::client, MonitoringLevel::observed);
    add(33, "Alpha client", DeviceRole::client, MonitoringLevel::observed);
    add(34, "printer", DeviceRole::printer, MonitoringLevel::observed);
    add(35, "Émile", DeviceRole::iot_device, MonitoringLevel::observed);
    add(36, "éclair", DeviceRole::iot_device, MonitoringLevel::observed);
    add(37, std::nullopt, DeviceRole::access_point, MonitoringLevel::observed);
    // Applies to the device added last, so another add must not be put between it and this line.
    site.devices.back().current_address = "198.51.100.37";
    // Device 99 has a node but is not listed; devices 10 and 11 have nodes.
    // Names compare lower-cased byte by byte: "é" sorts after "z".
    const auto load = build(site.devices, site.graph);
    std::vector<std::int64_t> order;
    for (const auto& d : load.unknown_devices) order.push_back(d.id);
    // Monitoring level comes first: critical 31, then monitored 30, then the observed ones. Among
    // those the role decides, access point before printer, client and IoT device, and the name
    // breaks ties: "alpha client" before "zeta client", "éclair" before "émile".
    EXPECT_EQ(order, (std::vector<std::int64_t>{31, 30, 37, 34, 33, 32, 36, 35}));
    // Position 2 is device 37 in the order just checked, and position 3 further down is the
    // printer 34, which has no address.
    const auto& ap = load.unknown_devices[2];
    EXPECT_EQ(ap.name, "00:00:00:00:00:37");
    EXPECT_EQ(ap.role, "access point");
    EXPECT_EQ(ap.monitoring, "observed");
    EXPECT_EQ(ap.status, "Online");
    EXPECT_EQ(ap.address, "198.51.100.37");
    EXPECT_EQ(ap.vendor, "Unknown");
    EXPECT_EQ(load.unknown_devices[3].address, "—");
    // Lower-casing goes beyond ASCII but works letter by letter: "ß" stays, and the last sigma
    // becomes "σ", not the form used at word ends.
    EXPECT_EQ(lower_case("ÉMILE Straße ΣΑΣ"), "émile straße σασ");
}

// Whether a device is unattached is decided by the graph's nodes, not by the views. Device 5 has a
// node that was never placed, so it appears neither as a node nor in the list; device 6 has no
// node and is listed.
TEST(TopologyLoadDevices, ADeviceWithAnUnplacedNodeIsNotUnattached) {
    records::TopologyGraph graph;
    graph.nodes = {node(1, TopologyNodeKind::device, 5)};
    std::vector<records::DeviceSummary> devices = {device(5, "m5", "placed", DeviceRole::client),
                                                   device(6, "m6", "other", DeviceRole::client)};
    topology::CanvasLayout empty_layout;  // a layout that placed nothing
    const auto load = build_topology_load(status(), devices, graph, empty_layout, false, std::nullopt, now_ms);
    EXPECT_TRUE(load.nodes.empty());
    ASSERT_EQ(load.unknown_devices.size(), 1u);
    EXPECT_EQ(load.unknown_devices[0].id, 6);
}

// Edge 21 is the one with an interface and a VLAN, so the details hold both real values and a dash
// for the remote interface.
TEST(TopologyLoadSelection, SelectedEdgeAndItsTexts) {
    Site site;
    const auto load = build(site.devices, site.graph, false, 21);
    EXPECT_TRUE(load.has_selection);
    EXPECT_EQ(load.selected_edge_id, 21);
    EXPECT_EQ(load.selected_kind, "Observed endpoint attachment");
    EXPECT_EQ(load.selected_state, "active");
    EXPECT_EQ(load.selected_confidence, "unknown");
    EXPECT_EQ(load.selected_confirmation, "unreviewed");
    EXPECT_EQ(load.selected_local_label, "core-switch");
    EXPECT_EQ(load.selected_local_interface, "ifIndex 3: ge-0/0/3");
    EXPECT_EQ(load.selected_remote_label, "00:11:22:33:44:66");
    EXPECT_EQ(load.selected_remote_interface, "—");
    // Taken from the count of 1 that the edge helper sets, with no references to list.
    EXPECT_EQ(load.selected_evidence, "1 retained claim(s)");
    EXPECT_EQ(load.selected_vlan, "30");
    EXPECT_EQ(load.selected_last_observed.relative, "2 minutes ago");
    EXPECT_EQ(load.integrity_check, "ok");
    EXPECT_EQ(load.daemon_pid, 4242u);
    // Adds up the flags to make sure that exactly one edge view is marked, not just that the load
    // has a selection.
    int selected = 0;
    for (const auto& e : load.edges) selected += e.selected;
    EXPECT_EQ(selected, 1);

    // Neither value is an edge id in the site. 0 is also what selected_edge_id holds without a
    // selection, so has_selection is the field to test.
    for (std::int64_t missing : {0, 404}) {
        const auto none = build(site.devices, site.graph, false, missing);
        EXPECT_FALSE(none.has_selection);
        EXPECT_EQ(none.selected_edge_id, 0);
        EXPECT_EQ(none.selected_kind, "");
        EXPECT_EQ(none.selected_vlan, "");
        EXPECT_EQ(none.selected_last_observed, formatting::TimeView::unknown());
        for (const auto& e : none.edges) EXPECT_FALSE(e.selected);
    }
}

// A graph without nodes still gets a canvas of 900 by 420. The requested edge 3 cannot be found,
// so nothing is selected, and both devices of the site are unattached because no node carries
// them.
TEST(TopologyLoadSelection, EmptyGraph) {
    Site site;
    const auto load = build(site.devices, records::TopologyGraph{}, false, 3);
    EXPECT_TRUE(load.nodes.empty());
    EXPECT_TRUE(load.edges.empty());
    EXPECT_EQ(load.active_links, 0u);
    EXPECT_EQ(load.stale_links, 0u);
    EXPECT_EQ(load.canvas_width, 900);
    EXPECT_EQ(load.canvas_height, 420);
    EXPECT_FALSE(load.has_selection);
    EXPECT_EQ(load.unknown_devices.size(), 2u);
}

}  // namespace
}  // namespace corvane::web::topology_page
