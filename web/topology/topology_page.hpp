#pragma once
// The topology page and its printable report. One load per request asks the
// daemon for its status, the inventory (500 devices) and the topology graph
// (1,000 edges), lays the graph out and turns it into finished views whose
// texts, classes, links and search words the templates print as they stand.
//
//   GET /topology         page: the canvas, the inspector panel, the edge
//                         evidence of `edge`, relationships and unattached devices
//   GET /topology/print   print: the graph reduced to one scope and a set of
//                         evidence kinds; takes no session and issues no token

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "libs/control/protocol.hpp"
#include "libs/records/device.hpp"
#include "libs/records/topology.hpp"
#include "web/app/app.hpp"
#include "web/pages/formatting.hpp"
#include "web/core/frame.hpp"
#include "web/topology/layout.hpp"

namespace corvane::web::topology_page {

using formatting::TimeView;

// The separator of a view's joined parts.
inline constexpr std::string_view middle_dot = " \xc2\xb7 ";

struct TopologyNodeView {
    std::string css_class;
    std::string href;
    std::string label_line;
    std::string label;
    std::string kind_label;
    std::string detail_line;
    std::string meta_line;
    std::string search_text;
    std::string_view scope;  // "infrastructure", "endpoint" or "other"
    std::int64_t id = 0;
    std::optional<std::int64_t> device_id;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = topology::node_width;
    std::int32_t height = topology::node_height;
    bool active = false;
    friend bool operator==(const TopologyNodeView&, const TopologyNodeView&) = default;
};

struct TopologyEdgeView {
    std::string path;
    std::string css_class;
    std::string href;
    std::string label;
    std::string kind_label;
    std::string local_label;
    std::string local_interface;
    std::string remote_label;
    std::string remote_interface;
    std::string confidence;
    std::string confirmation;
    std::string evidence_summary;
    TimeView last_observed;
    std::string vlan;
    std::string_view evidence_kind;  // "gateway", "lldp", "fdb" or "ip"
    std::int64_t id = 0;
    std::int64_t local_node_id = 0;
    std::int64_t remote_node_id = 0;
    std::int32_t label_x = 0;
    std::int32_t label_y = 0;
    bool active = false;
    bool directed = false;  // a default route: drawn with an arrow head
    bool selected = false;
    friend bool operator==(const TopologyEdgeView&, const TopologyEdgeView&) = default;
};

// An inventory device that no graph node carries.
struct UnknownTopologyDeviceView {
    std::string name;
    std::string role;
    std::string monitoring;
    std::string status;
    std::string address;
    std::string mac_address;
    std::string vendor;
    std::int64_t id = 0;
    friend bool operator==(const UnknownTopologyDeviceView&, const UnknownTopologyDeviceView&) = default;
};

struct TopologyLoad {
    std::vector<TopologyNodeView> nodes;  // graph order, placed nodes only
    std::vector<TopologyEdgeView> edges;  // graph order, placed edges only
    std::vector<UnknownTopologyDeviceView> unknown_devices;
    std::string selected_kind;
    std::string selected_state;
    std::string selected_confidence;
    std::string selected_confirmation;
    std::string selected_local_label;
    std::string selected_local_interface;
    std::string selected_remote_label;
    std::string selected_remote_interface;
    std::string selected_evidence;
    TimeView selected_last_observed = TimeView::unknown();
    std::string selected_vlan;
    std::string integrity_check;
    std::uint64_t active_links = 0;  // over the whole graph reply
    std::uint64_t stale_links = 0;
    std::int64_t selected_edge_id = 0;
    std::int32_t canvas_width = topology::min_canvas_width;
    std::int32_t canvas_height = topology::min_canvas_height;
    std::uint32_t daemon_pid = 0;
    bool has_selection = false;
};

inline constexpr std::uint32_t device_list_limit = 500;
inline constexpr std::uint32_t topology_edge_limit = 1000;
inline constexpr std::string_view unexpected_device_response = "daemon returned an unexpected device response";
inline constexpr std::string_view unexpected_topology_response = "daemon returned an unexpected topology response";

// The three daemon requests (2 s each, each on its own connection; the first
// failure ends the load with its text), the layout and the views. Blocking.
[[nodiscard]] std::expected<TopologyLoad, std::string> load_topology(const std::filesystem::path& socket,
                                                                     bool include_stale,
                                                                     std::optional<std::int64_t> selected_edge);

// The views from the three replies; pure.
[[nodiscard]] TopologyLoad build_topology_load(const control::ServiceStatus& status,
                                               const std::vector<records::DeviceSummary>& devices,
                                               const records::TopologyGraph& graph,
                                               const topology::CanvasLayout& layout, bool include_stale,
                                               std::optional<std::int64_t> selected_edge, std::uint64_t now_ms);

using DeviceMap = std::map<std::int64_t, const records::DeviceSummary*>;
using InterfaceMap = std::map<std::int64_t, const records::TopologyInterfaceRecord*>;

// Node id to "infrastructure", "endpoint" or "other".
[[nodiscard]] std::map<std::int64_t, std::string_view> topology_node_scopes(const records::TopologyGraph& graph,
                                                                            const DeviceMap& devices);

// At most `max` characters (scalar values); a longer text keeps max - 1 and "…".
[[nodiscard]] std::string truncate_label(std::string_view text, std::size_t max);

[[nodiscard]] std::string topology_interface_label(std::optional<std::int64_t> interface_id,
                                                   const InterfaceMap& interfaces);

// "LLDP #12" or "LLDP #12: summary".
[[nodiscard]] std::string topology_evidence_label(const records::TopologyEvidenceReference& reference);

// A text lower-cased code point by code point with the C.UTF-8 locale's
// mapping; the unattached list sorts by it.
[[nodiscard]] std::string lower_case(std::string_view text);

// ---------------------------------------------------------------- the report

enum class PrintScope { all, infrastructure, endpoints };

// The report's query values; the error is the 400 page's message.
[[nodiscard]] std::expected<PrintScope, std::string> parse_print_scope(const std::optional<std::string>& scope);
// Kind keys in the fixed order gateway, lldp, fdb, ip.
[[nodiscard]] std::expected<std::set<std::string_view>, std::string> parse_print_evidence(
    const std::optional<std::string>& evidence);

// Keeps the edges of the kinds and the scope, then the nodes of the scope.
void apply_print_filter(TopologyLoad& load, PrintScope scope, const std::set<std::string_view>& kinds);

// The kept nodes' bounds with a 54 px margin: "x y width height".
[[nodiscard]] std::string print_view_box(const std::vector<TopologyNodeView>& nodes);

// ---------------------------------------------------------------- rendering

// The page's HTML; `token` goes into the sign-out form. `build`: the
// request's build memory, which the page is counted against as it grows.
[[nodiscard]] frame::HtmlAnswer render_page(const TopologyLoad& load, const std::string& token, bool include_stale,
                                            http::JobMemory* build = nullptr);
// The report's HTML for a filtered load, generated at `now_ms`.
[[nodiscard]] frame::HtmlAnswer render_report(const TopologyLoad& load, PrintScope scope,
                                              const std::set<std::string_view>& kinds, bool include_stale,
                                              std::uint64_t now_ms, http::JobMemory* build = nullptr);

// ---------------------------------------------------------------- routes

asio::awaitable<http::Response> page(RequestContext& context);
asio::awaitable<http::Response> print(RequestContext& context);

// The routes with another load on the blocking pool in place of
// `load_topology` (tests put in one that fails).
using Loader = std::function<std::expected<TopologyLoad, std::string>(
    const std::filesystem::path& socket, bool include_stale, std::optional<std::int64_t> selected_edge)>;
asio::awaitable<http::Response> page_with(RequestContext& context, Loader loader);
asio::awaitable<http::Response> print_with(RequestContext& context, Loader loader);

}  // namespace corvane::web::topology_page

namespace corvane::web {
// GET "/topology" and "/topology/print" in the signed-in page group.
void add_topology_routes(Router& router);
}  // namespace corvane::web
