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

inline constexpr std::uint64_t now_ms = 1'700'000'000'000;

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
        auto printer = device(11, "00:11:22:33:44:66", std::nullopt, records::DeviceRole::printer,
                              records::MonitoringLevel::observed, false);
        printer.vendor.status = "locally_administered";
        devices = {sw, printer};
        graph.nodes = {node(1, TopologyNodeKind::collector),  node(2, TopologyNodeKind::device, 10, "sw-hint"),
                       node(3, TopologyNodeKind::device, 11), node(4, TopologyNodeKind::device, 99, "far-device"),
                       node(5, TopologyNodeKind::device),     node(6, TopologyNodeKind::advertised)};
        graph.nodes[5].identity_subtype = "mac_address";
        graph.nodes[5].identity_value = "aa:bb:cc:dd:ee:ff";
        graph.nodes[2].active = false;
        records::TopologyInterfaceRecord port;
        port.id = 70;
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
        lldp.active = false;
        graph.edges = {route, fdb, lldp};
    }
};

inline std::string json_text(std::string_view text) { return json::to_compact(json::Value(text)); }

// A fake-daemon step whose answer is our own encoding of `response`.
inline std::string raw_step(std::string_view command, const control::Response& response) {
    return fmt::format(R"({{"command": {}, "raw": {}}})", json_text(command),
                       json_text(control::encode_response(response) + "\n"));
}

// The three answers of one topology load.
inline std::vector<std::string> load_steps(const std::vector<records::DeviceSummary>& devices,
                                           const records::TopologyGraph& graph) {
    return {raw_step("status", control::Response::ok(status())),
            raw_step("device_list", control::Response::ok(devices)),
            raw_step("topology_graph", control::Response::ok(graph))};
}

inline std::string script(const std::vector<std::string>& steps) {
    std::string out = "[";
    for (std::size_t i = 0; i < steps.size(); ++i) out += (i ? ",\n" : "") + steps[i];
    return out + "]";
}

}  // namespace corvane::web::topology_fixture
