/*
 * Builds the records the topology tests run on and wraps them as scripted daemon answers. The
 * small helpers fill one device, node, edge or status with plain defaults, and the two site
 * structs combine them and then adjust single fields. Site is small enough to check by hand, while
 * LargeSite draws its contents from a fixed-seed generator, so the sequence of draws is part of
 * its data. Edges refer to nodes by id, and nodes to devices by id, so the ids given out in one
 * step must agree with those used in the next. The functions at the end turn such records into
 * steps and join the steps into one script.
 */
#pragma once
// Fixture replies for the topology tests: a small site, and the daemon steps
// that answer a topology load with it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "libs/control/protocol.hpp"
#include "libs/json/value.hpp"
#include "libs/json/writer.hpp"
#include "libs/records/device.hpp"
#include "libs/records/topology.hpp"

namespace corvane::web::topology_fixture {

// The clock of the fixtures, 2023-11-14T22:13:20Z. Tests pass it as the current time, so relative
// texts such as "2 minutes ago" do not depend on when they run.
inline constexpr std::uint64_t now_ms = 1'700'000'000'000;

// No address and no tags are set, and the vendor status is "unknown"; callers add what they need
// afterwards. A missing name stays empty, which makes the page fall back to another label.
inline records::DeviceSummary device(std::int64_t id, std::string mac, std::optional<std::string> name,
                                     records::DeviceRole role,
                                     records::MonitoringLevel level = records::MonitoringLevel::observed,
                                     bool reachable = true) {
    records::DeviceSummary d;
    d.id = id;
    d.mac_address = std::move(mac);
    d.display_name = std::move(name);
    d.role = role;
    d.monitoring_level = level;
    d.reachable = reachable;
    d.vendor.status = "unknown";
    d.scan_status = "success";
    return d;
}

// The stable key is derived from the id, so distinct ids give distinct keys. Nodes start active; a
// stale one has to be switched off by the caller.
inline records::TopologyNodeRecord node(std::int64_t id, records::TopologyNodeKind kind,
                                        std::optional<std::int64_t> device_id = {},
                                        std::optional<std::string> hint = {}) {
    records::TopologyNodeRecord n;
    n.id = id;
    n.stable_key = fmt::format("node:{}", id);
    n.kind = kind;
    n.device_id = device_id;
    n.display_hint = std::move(hint);
    n.active = true;
    return n;
}

// The default time lies 120 seconds before now_ms, which the page shows as "2 minutes ago". The
// evidence count is 1 although the list of references stays empty, so the summary reads "1
// retained claim(s)".
inline records::TopologyEdgeRecord edge(std::int64_t id, records::TopologyEdgeKind kind, std::int64_t local,
                                        std::int64_t remote, std::uint64_t last_observed_ms = now_ms - 120'000) {
    records::TopologyEdgeRecord e;
    e.id = id;
    e.stable_key = fmt::format("edge:{}", id);
    e.kind = kind;
    e.local_node_id = local;
    e.remote_node_id = remote;
    e.active = true;
    e.last_observed_ms = last_observed_ms;
    e.evidence_count = 1;
    return e;
}

// The load tests compare the pid and the integrity text with what the view model reports, so
// changing them here means changing those expectations.
inline control::ServiceStatus status() {
    control::ServiceStatus s;
    s.pid = 4242;
    s.database.schema_version = 17;
    s.database.integrity_check = "ok";
    return s;
}

// The collector; a switch (device 10) behind a default route; a printer
// (device 11, stale node) attached to the switch; a device node whose device
// is not listed (99); a device node without a device; an LLDP advertisement
// behind a stale LLDP edge.
struct Site {
    // The switch is at index 0 and the printer at index 1; tests change the switch through
    // devices[0].
    std::vector<records::DeviceSummary> devices;
    records::TopologyGraph graph;
    Site() {
        using records::TopologyEdgeKind;
        using records::TopologyNodeKind;
        auto sw = device(10, "00:11:22:33:44:55", "core-switch", records::DeviceRole::switch_,
                         records::MonitoringLevel::critical);
        sw.current_address = "198.51.100.2";
        sw.vendor = {"assigned", "Acme Networks", "MA-L", "001122"};
        sw.tags = {"core", "rack-1"};
        // Without a name, and with no hint on its node, the printer is labelled by its MAC
        // address.
        auto printer = device(11, "00:11:22:33:44:66", std::nullopt, records::DeviceRole::printer,
                              records::MonitoringLevel::observed, false);
        printer.vendor.status = "locally_administered";
        devices = {sw, printer};
        // Node ids run from 1 in list order, so index i holds node i + 1. The statements below
        // address nodes by index and the edges by id; inserting a node in the middle would shift
        // the former.
        graph.nodes = {node(1, TopologyNodeKind::collector),  node(2, TopologyNodeKind::device, 10, "sw-hint"),
                       node(3, TopologyNodeKind::device, 11), node(4, TopologyNodeKind::device, 99, "far-device"),
                       node(5, TopologyNodeKind::device),     node(6, TopologyNodeKind::advertised)};
        graph.nodes[5].identity_subtype = "mac_address";
        graph.nodes[5].identity_value = "aa:bb:cc:dd:ee:ff";
        // This is node 3, the printer's. Node staleness is separate from the device being
        // unreachable, and the printer has both.
        graph.nodes[2].active = false;
        records::TopologyInterfaceRecord port;
        port.id = 70;
        // The port sits on the switch's node, which is also the local end of edge 21, the edge
        // that names it.
        port.node_id = 2;
        port.stable_key = "if:70";
        port.kind = records::TopologyInterfaceKind::managed_interface;
        port.interface_index = 3;
        port.name = "ge-0/0/3";
        graph.interfaces = {port};
        auto route = edge(20, TopologyEdgeKind::default_route, 1, 2);
        auto fdb = edge(21, TopologyEdgeKind::endpoint_attachment, 2, 3);
        fdb.local_interface_id = 70;
        fdb.vlan_id = 30;
        auto lldp = edge(22, TopologyEdgeKind::direct_neighbor, 2, 6);
        // One stale edge beside two active ones gives the link counts 2 and 1 that the load tests
        // expect.
        lldp.active = false;
        graph.edges = {route, fdb, lldp};
    }
};

// A site at the load's limits: 500 listed devices, 1,000 edges of every kind
// (parallel groups up to 20 lanes, stale ones, evidence with and without
// summaries, duplicates and truncation), interfaces of every kind, nodes of
// unlisted devices, advertisements, names with markup and non-ASCII text,
// and devices no node carries. The same every time.
struct LargeSite {
    std::vector<records::DeviceSummary> devices;
    records::TopologyGraph graph;
    LargeSite() {
        using records::DeviceRole;
        using records::TopologyEdgeKind;
        using records::TopologyInterfaceKind;
        using records::TopologyNodeKind;
        // The generator is a xorshift: its state must not be zero, because zero would map to
        // itself and every draw would be 0.
        std::uint64_t seed = 88172645463325252ull;
        // Returns 0 to bound - 1, so bound must not be 0. Each call advances the shared state.
        // Adding, removing or moving a single draw therefore changes what is generated after it,
        // and with it the digests in the golden test.
        auto next = [&seed](std::uint64_t bound) {
            seed ^= seed << 13;
            seed ^= seed >> 7;
            seed ^= seed << 17;
            return seed % bound;
        };
        const DeviceRole roles[] = {DeviceRole::unassigned,   DeviceRole::router,   DeviceRole::switch_,
                                    DeviceRole::access_point, DeviceRole::firewall, DeviceRole::server,
                                    DeviceRole::printer,      DeviceRole::client,   DeviceRole::iot_device,
                                    DeviceRole::other};
        // These are used as run-time format strings, so each must hold one valid placeholder for
        // the id; a stray brace would make the formatting throw.
        const char* names[] = {"Ägir-{}", "core <sw> & {}", "host-{}", "\"quoted\" {}",
                               "Œuvre {} très longue étiquette"};
        for (std::int64_t id = 1; id <= 500; ++id) {
            std::optional<std::string> name;
            // The second draw, which picks the pattern, happens only when the first grants a name,
            // so devices use up different numbers of draws.
            if (next(5) != 0) name = fmt::format(fmt::runtime(names[next(5)]), id);
            // One draw a statement: the order of a call's arguments differs
            // between compilers. These are in the order the pinned bytes used.
            const bool reachable = next(4) != 0;
            const auto level = static_cast<records::MonitoringLevel>(next(3));
            // Devices 1 to 4 are switches and skip the role draw. They end up on nodes 2 to 5,
            // which the LLDP groups and the attachments below use as their ends.
            const auto role = id <= 4 ? DeviceRole::switch_ : roles[next(10)];
            // The id is spread over the last two bytes to keep addresses unique past 255: device
            // 500 becomes 02:00:00:00:01:f4.
            auto d =
                device(id, fmt::format("02:00:00:00:{:02x}:{:02x}", id >> 8, id & 255), name, role, level, reachable);
            // Addresses repeat, as devices 1 and 251 can both have 198.51.100.1. Nothing may rely
            // on them being unique.
            if (next(3) != 0) d.current_address = fmt::format("198.51.100.{}", id % 250);
            if (next(2) == 0) d.vendor = {"assigned", "Acme Networks", "MA-L", "020000"};
            // Zero to two tags from seven texts, so a device can carry the same tag twice.
            for (std::uint64_t t = next(3); t > 0; --t) d.tags.push_back(fmt::format("tag-{}", next(7)));
            devices.push_back(std::move(d));
        }
        // Nodes: the collector, devices 1..480, devices beyond the list,
        // device nodes without a device, advertisements.
        graph.nodes.push_back(node(1, TopologyNodeKind::collector, std::nullopt, "collector"));
        // Ids are handed out without gaps from here on. Device n gets node n + 1, and devices 481
        // to 500 get no node at all.
        std::int64_t node_id = 2;
        for (std::int64_t id = 1; id <= 480; ++id) {
            auto n = node(node_id++, TopologyNodeKind::device, id);
            if (next(3) == 0) n.display_hint = fmt::format("hint-{}", id);
            n.active = next(8) != 0;
            graph.nodes.push_back(std::move(n));
        }
        for (std::int64_t id = 501; id <= 510; ++id)
            graph.nodes.push_back(node(node_id++, TopologyNodeKind::device, id, fmt::format("far-{}", id)));
        for (int i = 0; i < 5; ++i) graph.nodes.push_back(node(node_id++, TopologyNodeKind::device));
        // The three remainders vary independently: i = 0 has a hint but neither subtype nor value,
        // and i = 12 has none of the three.
        for (int i = 0; i < 20; ++i) {
            auto n = node(node_id++, TopologyNodeKind::advertised);
            if (i % 3 != 0) n.identity_subtype = "mac_address";
            if (i % 4 != 0) n.identity_value = fmt::format("aa:bb:cc:00:00:{:02x}", i);
            if (i % 5 == 0) n.display_hint = fmt::format("peer-{}", i);
            graph.nodes.push_back(std::move(n));
        }
        // Taken once all nodes exist: 1 + 480 + 10 + 5 + 20 = 516. Because the ids are 1 to 516,
        // any id in that range names an existing node. This must stay ahead of the shuffle only in
        // so far as ids, not positions, are used.
        const auto node_count = static_cast<std::int64_t>(graph.nodes.size());
        // Interfaces of every kind on the first nodes.
        for (std::int64_t id = 1; id <= 300; ++id) {
            records::TopologyInterfaceRecord i;
            i.id = 1000 + id;
            // With 300 interfaces and 516 nodes this gives nodes 2 to 301, one interface each, and
            // none on the collector.
            i.node_id = 1 + id % node_count;
            i.stable_key = fmt::format("if:{}", i.id);
            i.kind = static_cast<TopologyInterfaceKind>(id % 3);
            if (next(2) == 0) i.interface_index = static_cast<std::uint32_t>(id);
            if (next(2) == 0) i.name = fmt::format("ge-0/0/{}", id);
            if (next(3) == 0) i.description = fmt::format("uplink «{}»", id);
            if (next(2) == 0) i.port_subtype = "interface_name";
            if (next(2) == 0) i.port_value = fmt::format("port {}", id);
            graph.interfaces.push_back(std::move(i));
        }
        // Edges: the collector's routes, LLDP between the switches (a group of
        // three and one of twenty), attachments, IP relationships, and a few
        // that name missing nodes.
        std::int64_t edge_id = 5000;
        // Appends one edge with drawn details. Every call makes several draws, and how many
        // depends on their results, so the order of the calls below matters too.
        auto add = [&](TopologyEdgeKind kind, std::int64_t local, std::int64_t remote) {
            // Up to 90,000,000 ms back, or 25 hours, so that the ages span minutes, hours and a
            // day.
            auto e = edge(edge_id, kind, local, remote, now_ms - next(90'000'000));
            // Ids grow by 1 to 3, which keeps them unique but leaves gaps; an id cannot be used to
            // compute a position.
            edge_id += 1 + static_cast<std::int64_t>(next(3));
            e.active = next(6) != 0;
            e.confidence = static_cast<::corvane::topology::EvidenceConfidence>(next(3));
            e.confirmation = static_cast<::corvane::topology::ConfirmationState>(next(3));
            // Interfaces exist for ids 1001 to 1300, while the draw reaches 1320. The last twenty
            // name no interface, and an existing one need not belong to the edge's own node.
            if (next(2) == 0) e.local_interface_id = 1001 + static_cast<std::int64_t>(next(320));
            if (next(2) == 0) e.remote_interface_id = 1001 + static_cast<std::int64_t>(next(320));
            if (next(4) == 0) e.vlan_id = static_cast<std::uint16_t>(1 + next(4094));
            const auto references = next(5);
            for (std::uint64_t r = 0; r < references; ++r) {
                records::TopologyEvidenceReference ref;
                ref.source = static_cast<records::TopologyEvidenceSourceKind>(next(6));
                // Forty ids over six sources make it possible for one edge to list the same
                // reference twice.
                ref.evidence_id = static_cast<std::int64_t>(next(40));
                if (next(2) == 0) ref.summary = fmt::format("port {} <seen>", next(9));
                e.evidence.push_back(std::move(ref));
            }
            // The total is never below the number of references listed, and exceeds it by up to 3.
            e.evidence_count = static_cast<std::uint32_t>(references + next(4));
            e.evidence_truncated = next(10) == 0;
            graph.edges.push_back(std::move(e));
        };
        for (std::int64_t sw = 2; sw <= 5; ++sw) add(TopologyEdgeKind::default_route, 1, sw);
        for (int i = 0; i < 3; ++i) add(TopologyEdgeKind::direct_neighbor, 2, 3);
        // Odd lanes are LLDP from node 4 to 5, even ones routed paths from 5 to 4, so the group of
        // twenty mixes kinds and directions.
        for (int i = 0; i < 20; ++i)
            add(i % 2 ? TopologyEdgeKind::direct_neighbor : TopologyEdgeKind::routed_path, i % 2 ? 4 : 5,
                i % 2 ? 5 : 4);
        // Each node from 6 to 515 hangs off one of the four switches: node 6 goes to 2 + 6 % 4 =
        // 4. Node 516 gets no attachment here.
        for (std::int64_t n = 6; n < node_count; ++n) add(TopologyEdgeKind::endpoint_attachment, 2 + n % 4, n);
        // Stops three short of 1,000, leaving room for the three special edges added after it. The
        // golden test asserts the exact total.
        while (graph.edges.size() < 997) {
            const auto kind = static_cast<TopologyEdgeKind>(next(5));
            // Three separate statements fix the order of the draws. Both ends may turn out equal,
            // giving an edge from a node to itself.
            const auto remote = 1 + static_cast<std::int64_t>(next(node_count));
            const auto local = 1 + static_cast<std::int64_t>(next(node_count));
            add(kind, local, remote);
        }
        // A loop on node 7, then one edge with a missing remote end and one with a missing local
        // end; no node has an id near 9999.
        add(TopologyEdgeKind::routed_neighbor, 7, 7);
        add(TopologyEdgeKind::routed_neighbor, 7, 9999);
        add(TopologyEdgeKind::routed_path, 9998, 8);
        // The graph lists its records in no particular order.
        for (std::size_t i = graph.edges.size(); i > 1; --i) std::swap(graph.edges[i - 1], graph.edges[next(i)]);
        for (std::size_t i = graph.nodes.size(); i > 1; --i) std::swap(graph.nodes[i - 1], graph.nodes[next(i)]);
    }
};

// Yields a quoted and escaped JSON string, ready to be placed in a larger JSON text.
inline std::string json_text(std::string_view text) { return json::to_compact(json::Value(text)); }

// A fake-daemon step whose answer is our own encoding of `response`.
inline std::string raw_step(std::string_view command, const control::Response& response) {
    // The encoded reply with its closing newline is itself JSON, so it is escaped once more and
    // carried as a string. The doubled braces are literal braces to the formatter.
    return fmt::format(R"({{"command": {}, "raw": {}}})", json_text(command),
                       json_text(control::encode_response(response) + "\n"));
}

// The three answers of one topology load.
inline std::vector<std::string> load_steps(const std::vector<records::DeviceSummary>& devices,
                                           const records::TopologyGraph& graph) {
    // Status, devices and graph, in that order. Each is encoded when this is called, so later
    // changes to the records do not reach the steps.
    return {raw_step("status", control::Response::ok(status())),
            raw_step("device_list", control::Response::ok(devices)),
            raw_step("topology_graph", control::Response::ok(graph))};
}

// Joins the steps, which must already be JSON, into an array; no steps give "[]".
inline std::string script(const std::vector<std::string>& steps) {
    std::string out = "[";
    for (std::size_t i = 0; i < steps.size(); ++i) out += (i ? ",\n" : "") + steps[i];
    return out + "]";
}

}  // namespace corvane::web::topology_fixture
