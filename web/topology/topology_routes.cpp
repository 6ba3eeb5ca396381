// The topology page and its printable report: queries, the daemon load on the
// blocking pool, the report's filter and the template views.

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <limits>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "libs/sys/version.hpp"
#include "web/core/forms.hpp"
#include "web/core/frame.hpp"
#include "web/http/blocking.hpp"
#include "web/topology/row_template.hpp"
#include "web/topology/topology_page.hpp"

namespace corvane::web::topology_page {

// The page's query values. `edge` stays an optional so that a request without a selection differs
// from one with a bad ID; the form reader only yields a number, and page_with then refuses zero
// and negative values.
struct TopologyQuery {
    bool include_stale = false;
    std::optional<std::int64_t> edge;
};

// The report's query values. `scope` and `evidence` stay raw text here and are checked by
// parse_print_scope and parse_print_evidence, which supply the messages of the 400 page. Both are
// optionals because an absent `evidence` and an empty one mean different things.
struct TopologyPrintQuery {
    bool include_stale = false;
    std::optional<std::string> scope;
    std::optional<std::string> evidence;
};

}  // namespace corvane::web::topology_page

// The namespace is closed around these specializations because topology_page does not enclose
// `forms`, and C++ accepts a specialization only in a namespace enclosing the template. They must
// also stand before read_query<Q> is instantiated further down.
template <>
struct corvane::web::forms::FormRecord<corvane::web::topology_page::TopologyQuery> {
    using Q = corvane::web::topology_page::TopologyQuery;
    static constexpr auto fields = Fields{forms::form_field("include_stale", &Q::include_stale).with_default(),
                                          forms::form_field("edge", &Q::edge)};
};

template <>
struct corvane::web::forms::FormRecord<corvane::web::topology_page::TopologyPrintQuery> {
    using Q = corvane::web::topology_page::TopologyPrintQuery;
    static constexpr auto fields =
        Fields{forms::form_field("include_stale", &Q::include_stale).with_default(),
               forms::form_field("scope", &Q::scope), forms::form_field("evidence", &Q::evidence)};
};

namespace corvane::web::topology_page {
namespace {

using View = frame::View;

constexpr std::string_view arrow = " \xe2\x86\x92 ";

// `key` is the text used in the report's query and in an edge's `evidence_kind`; `label` is what
// the report prints for it.
struct EvidenceKind {
    std::string_view key;
    std::string_view label;
};
// The one list of accepted kinds: parse_print_evidence checks against it and print_template walks
// it for the label order. The keys view string literals, which live as long as the program, so
// sets of these views can be copied into a job on another thread.
constexpr EvidenceKind evidence_kinds[] = {{"gateway", "Gateway"}, {"lldp", "LLDP"}, {"fdb", "FDB"}, {"ip", "IP"}};

// Takes the answer by value so that a large body is moved into the response instead of copied.
http::Response from_answer(frame::HtmlAnswer answer) {
    http::Response r(static_cast<unsigned>(answer.status));
    r.set_header("content-type", std::string(answer.content_type));
    r.set_body(std::move(answer.body));
    return r;
}

http::Response error_page(int status, std::string_view title, std::string_view message) {
    return from_answer(frame::render_error(status, title, message));
}

View flag(bool value) { return value ? View::type::bool_true : View::type::bool_false; }
std::string number(std::int64_t value) { return std::to_string(value); }

// A nested object for a single time outside the lists. The edge rows have no nesting: there
// `last_observed` is a section that is always open, and `relative` and `exact` are read as fields
// of the row itself.
View time_view(const TimeView& time) {
    View v = View::type::object;
    v.set("relative", time.relative);
    v.set("exact", time.exact);
    return v;
}

using Writer = RowWriter;

// One value made of several pieces, written one after another.
template <class... Pieces>
void texts(Writer& w, const Pieces&... pieces) {
    (w.text(pieces), ...);
}

// The caller's suffix brings its own separator, because an active node must add nothing at all,
// not even a dangling "; " or dot.
std::string_view stale_suffix(const TopologyNodeView& n, std::string_view suffix) { return n.active ? "" : suffix; }

// The fields the node items of the page and the report read.
const RowField<TopologyNodeView> node_fields[] = {
    {"id", [](const TopologyNodeView& n, Writer& w) { w.number(n.id); }},
    {"device_id", [](const TopologyNodeView& n, Writer& w) { w.number(n.device_id.value_or(0)); }},
    {"has_device", nullptr, [](const TopologyNodeView& n) { return n.device_id.has_value(); }},
    {"scope", [](const TopologyNodeView& n, Writer& w) { w.text(n.scope); }},
    {"search_text", [](const TopologyNodeView& n, Writer& w) { w.text(n.search_text); }},
    {"href", [](const TopologyNodeView& n, Writer& w) { w.text(n.href); }},
    {"css_class", [](const TopologyNodeView& n, Writer& w) { w.text(n.css_class); }},
    {"kind_label", [](const TopologyNodeView& n, Writer& w) { w.text(n.kind_label); }},
    {"label", [](const TopologyNodeView& n, Writer& w) { w.text(n.label); }},
    {"label_line", [](const TopologyNodeView& n, Writer& w) { w.text(n.label_line); }},
    {"detail_line", [](const TopologyNodeView& n, Writer& w) { w.text(n.detail_line); }},
    {"meta_line", [](const TopologyNodeView& n, Writer& w) { w.text(n.meta_line); }},
    {"aria_label",
     [](const TopologyNodeView& n, Writer& w) {
         texts(w, n.kind_label, ": ", n.label, "; ", n.detail_line, "; ", n.meta_line, stale_suffix(n, "; stale"));
     }},
    {"node_title",
     [](const TopologyNodeView& n, Writer& w) {
         // The same parts as `aria_label`, joined with dots. The stale suffix spells its dot out
         // because it is written whole or not at all.
         texts(w, n.kind_label, middle_dot, n.label, middle_dot, n.detail_line, middle_dot, n.meta_line,
               stale_suffix(n, " \xc2\xb7 stale"));
     }},
    {"x", [](const TopologyNodeView& n, Writer& w) { w.number(n.x); }},
    {"y", [](const TopologyNodeView& n, Writer& w) { w.number(n.y); }},
    {"width", [](const TopologyNodeView& n, Writer& w) { w.number(n.width); }},
    {"height", [](const TopologyNodeView& n, Writer& w) { w.number(n.height); }},
    {"state_x", [](const TopologyNodeView& n, Writer& w) { w.number(std::int64_t{n.x} + 18); }},
    {"state_y", [](const TopologyNodeView& n, Writer& w) { w.number(std::int64_t{n.y} + 19); }},
    {"kind_x", [](const TopologyNodeView& n, Writer& w) { w.number(std::int64_t{n.x} + 31); }},
    {"kind_y", [](const TopologyNodeView& n, Writer& w) { w.number(std::int64_t{n.y} + 23); }},
    {"text_x", [](const TopologyNodeView& n, Writer& w) { w.number(std::int64_t{n.x} + 16); }},
    {"label_y", [](const TopologyNodeView& n, Writer& w) { w.number(std::int64_t{n.y} + 52); }},
    {"detail_y", [](const TopologyNodeView& n, Writer& w) { w.number(std::int64_t{n.y} + 73); }},
    {"meta_y", [](const TopologyNodeView& n, Writer& w) { w.number(std::int64_t{n.y} + 92); }},
    {"open_hit_x", [](const TopologyNodeView& n, Writer& w) { w.number(std::int64_t{n.x} + n.width - 25); }},
    {"open_hit_y", [](const TopologyNodeView& n, Writer& w) { w.number(std::int64_t{n.y} + 22); }},
    {"open_icon_x", [](const TopologyNodeView& n, Writer& w) { w.number(std::int64_t{n.x} + n.width - 34); }},
    {"open_icon_y", [](const TopologyNodeView& n, Writer& w) { w.number(std::int64_t{n.y} + 13); }},
};

// The fields the edge items (canvas and tables) read; `exact` and `relative`
// are those of `last_observed`.
const RowField<TopologyEdgeView> edge_fields[] = {
    {"id", [](const TopologyEdgeView& e, Writer& w) { w.number(e.id); }},
    {"href", [](const TopologyEdgeView& e, Writer& w) { w.text(e.href); }},
    {"evidence_kind", [](const TopologyEdgeView& e, Writer& w) { w.text(e.evidence_kind); }},
    {"local_node_id", [](const TopologyEdgeView& e, Writer& w) { w.number(e.local_node_id); }},
    {"remote_node_id", [](const TopologyEdgeView& e, Writer& w) { w.number(e.remote_node_id); }},
    {"kind_label", [](const TopologyEdgeView& e, Writer& w) { w.text(e.kind_label); }},
    {"local_label", [](const TopologyEdgeView& e, Writer& w) { w.text(e.local_label); }},
    {"local_interface", [](const TopologyEdgeView& e, Writer& w) { w.text(e.local_interface); }},
    {"remote_label", [](const TopologyEdgeView& e, Writer& w) { w.text(e.remote_label); }},
    {"remote_interface", [](const TopologyEdgeView& e, Writer& w) { w.text(e.remote_interface); }},
    {"confidence", [](const TopologyEdgeView& e, Writer& w) { w.text(e.confidence); }},
    {"confirmation", [](const TopologyEdgeView& e, Writer& w) { w.text(e.confirmation); }},
    {"evidence_summary", [](const TopologyEdgeView& e, Writer& w) { w.text(e.evidence_summary); }},
    {"last_observed", nullptr, [](const TopologyEdgeView&) { return true; }},
    {"exact", [](const TopologyEdgeView& e, Writer& w) { w.text(e.last_observed.exact); }},
    {"relative", [](const TopologyEdgeView& e, Writer& w) { w.text(e.last_observed.relative); }},
    {"css_class", [](const TopologyEdgeView& e, Writer& w) { w.text(e.css_class); }},
    {"path", [](const TopologyEdgeView& e, Writer& w) { w.text(e.path); }},
    {"directed", nullptr, [](const TopologyEdgeView& e) { return e.directed; }},
    {"selected", nullptr, [](const TopologyEdgeView& e) { return e.selected; }},
    {"active", nullptr, [](const TopologyEdgeView& e) { return e.active; }},
    {"state_text", [](const TopologyEdgeView& e, Writer& w) { w.text(e.active ? "Active" : "Stale"); }},
    {"label", [](const TopologyEdgeView& e, Writer& w) { w.text(e.label); }},
    {"label_x", [](const TopologyEdgeView& e, Writer& w) { w.number(e.label_x); }},
    {"label_y", [](const TopologyEdgeView& e, Writer& w) { w.number(e.label_y); }},
    {"aria_label",
     [](const TopologyEdgeView& e, Writer& w) {
         // For example "LLDP from sw1, port 1, to sw2, port 7; high confidence". The order is
         // local end first, whether or not the edge is directed.
         texts(w, e.kind_label, " from ", e.local_label, ", ", e.local_interface, ", to ", e.remote_label, ", ",
               e.remote_interface, "; ", e.confidence, " confidence");
     }},
    {"edge_title",
     [](const TopologyEdgeView& e, Writer& w) {
         // The arrow here only separates the local end from the remote one and also appears for
         // edges whose `directed` is false; that flag is a field of its own.
         texts(w, e.kind_label, middle_dot, e.local_label, " / ", e.local_interface, arrow, e.remote_label, " / ",
               e.remote_interface, middle_dot, e.confidence, " confidence", middle_dot, e.evidence_summary);
     }},
};

// Only the page lists these devices. The report is given no more than their count, in
// `unattached_device_count`.
const RowField<UnknownTopologyDeviceView> unknown_device_fields[] = {
    {"id", [](const UnknownTopologyDeviceView& d, Writer& w) { w.number(d.id); }},
    {"name", [](const UnknownTopologyDeviceView& d, Writer& w) { w.text(d.name); }},
    {"role", [](const UnknownTopologyDeviceView& d, Writer& w) { w.text(d.role); }},
    {"monitoring", [](const UnknownTopologyDeviceView& d, Writer& w) { w.text(d.monitoring); }},
    {"status", [](const UnknownTopologyDeviceView& d, Writer& w) { w.text(d.status); }},
    {"address", [](const UnknownTopologyDeviceView& d, Writer& w) { w.text(d.address); }},
    {"mac_address", [](const UnknownTopologyDeviceView& d, Writer& w) { w.text(d.mac_address); }},
    {"vendor", [](const UnknownTopologyDeviceView& d, Writer& w) { w.text(d.vendor); }},
};

// The switch has no default, so a compiler can warn when a new scope lacks a label. The return
// after it serves a value outside the enumerators.
std::string_view scope_label(PrintScope scope) {
    switch (scope) {
        case PrintScope::all: return "All evidence";
        case PrintScope::infrastructure: return "Infrastructure";
        case PrintScope::endpoints: return "Endpoints with attachment";
    }
    return "All evidence";
}

// Reads the query string into Q, taking a missing one as empty. A query that cannot be read is
// answered with the reader's own status and body as text, whereas the checks the routes make
// afterwards answer through error_page.
template <class Q>
std::expected<Q, http::Response> read_query(http::Request& request) {
    auto query = forms::read_query<Q>(request.query().value_or(""));
    if (!query)
        return std::unexpected(http::text_response(static_cast<unsigned>(query.error().status), query.error().body));
    return std::move(*query);
}

// Builds the page's view from a finished load. `failure` is shared with the three list sections:
// it starts empty and is filled if one of them cannot be written, which render_page looks at after
// rendering.
View page_template(const TopologyLoad& load, const std::string& token, bool include_stale,
                   const std::shared_ptr<std::string>& failure) {
    frame::Frame f;
    f.title = "Topology";
    f.section = frame::Section::topology;
    f.csrf_token = token;
    f.scripts = {"topology.js"};
    View v = frame::page_view(f);
    // The toggle leads to the opposite state, while the print and clear links keep the current
    // one. With stale links shown, the toggle is "/topology" and the other two carry
    // "include_stale=true". None of the three carries `edge`, so following the toggle also drops
    // the selection.
    v.set("stale_toggle_href", include_stale ? "/topology" : "/topology?include_stale=true");
    v.set("print_href", include_stale ? "/topology/print?include_stale=true" : "/topology/print");
    v.set("clear_href", include_stale ? "/topology?include_stale=true" : "/topology");
    v.set("include_stale", flag(include_stale));
    // The same value as text, for places that print it; the flag above is for sections that are
    // shown or left out.
    v.set("include_stale_text", include_stale ? "true" : "false");
    v.set("nodes", list_section(load.nodes, node_fields, failure));
    v.set("edges", list_section(load.edges, edge_fields, failure));
    v.set("has_edges", flag(!load.edges.empty()));
    v.set("unknown_devices", list_section(load.unknown_devices, unknown_device_fields, failure));
    v.set("has_unknown_devices", flag(!load.unknown_devices.empty()));
    v.set("selected_kind", load.selected_kind);
    v.set("selected_state", load.selected_state);
    v.set("selected_confidence", load.selected_confidence);
    v.set("selected_confirmation", load.selected_confirmation);
    v.set("selected_local_label", load.selected_local_label);
    v.set("selected_local_interface", load.selected_local_interface);
    v.set("selected_remote_label", load.selected_remote_label);
    v.set("selected_remote_interface", load.selected_remote_interface);
    v.set("selected_evidence", load.selected_evidence);
    v.set("selected_vlan", load.selected_vlan);
    v.set("selected_last_observed", time_view(load.selected_last_observed));
    v.set("integrity_check", load.integrity_check);
    v.set("node_count", std::to_string(load.nodes.size()));
    v.set("edge_count", std::to_string(load.edges.size()));
    // These two totals cover the whole graph reply, while `edge_count` counts only the placed
    // edges in the list, so their sum can be larger than `edge_count`.
    v.set("active_links", std::to_string(load.active_links));
    v.set("stale_links", std::to_string(load.stale_links));
    v.set("unknown_count", std::to_string(load.unknown_devices.size()));
    // Zero when nothing is selected. It cannot be mistaken for a requested edge, since page_with
    // refuses IDs below 1; `has_selection` tells the two cases apart.
    v.set("selected_edge_id", number(load.selected_edge_id));
    v.set("canvas_width", number(load.canvas_width));
    v.set("canvas_height", number(load.canvas_height));
    v.set("daemon_pid", std::to_string(load.daemon_pid));
    v.set("empty", flag(load.nodes.empty()));
    v.set("has_selection", flag(load.has_selection));
    return v;
}

// Builds the report's view from a load that apply_print_filter has already reduced: the lists, the
// counts and the view box all follow what is left in it.
View print_template(const TopologyLoad& load, PrintScope scope, const std::set<std::string_view>& kinds,
                    bool include_stale, std::uint64_t now_ms, const std::shared_ptr<std::string>& failure) {
    // The report starts from a bare object instead of frame::page_view, so it sets title, version
    // and scripts itself and carries no sign-out token.
    View v = View::type::object;
    v.set("title", "Topology report");
    v.set("version", std::string(sys::version));
    View scripts = View::type::list;
    scripts.push_back(View(std::string("print.js")));
    v.set("scripts", scripts);
    v.set("generated_at", formatting::format_timestamp_ms(now_ms));
    v.set("scope_label", std::string(scope_label(scope)));
    std::string evidence_label;
    // Walks the table and not the set, because the set sorts its keys alphabetically (fdb,
    // gateway, ip, lldp). A query of "ip,gateway" therefore prints as "Gateway, IP", whatever
    // order was asked for.
    for (const auto& kind : evidence_kinds) {
        if (!kinds.contains(kind.key)) continue;
        if (!evidence_label.empty()) evidence_label += ", ";
        evidence_label += kind.label;
    }
    v.set("evidence_label", evidence_label.empty() ? std::string("No evidence kinds") : evidence_label);
    // print_view_box needs at least one node, so a report without nodes gets an empty text in
    // place of bounds.
    v.set("view_box", load.nodes.empty() ? std::string() : print_view_box(load.nodes));
    v.set("nodes", list_section(load.nodes, node_fields, failure));
    std::uint64_t active = 0;
    std::uint64_t stale = 0;
    // The conditional picks the counter itself, which is then raised. The links are counted again
    // here because the filter removes edges without changing `load.active_links` and
    // `load.stale_links`, which still describe the whole graph.
    for (const auto& e : load.edges) (e.active ? active : stale) += 1;
    v.set("edges", list_section(load.edges, edge_fields, failure));
    v.set("has_edges", flag(!load.edges.empty()));
    v.set("edge_count", std::to_string(load.edges.size()));
    v.set("node_count", std::to_string(load.nodes.size()));
    v.set("active_link_count", std::to_string(active));
    v.set("stale_link_count", std::to_string(stale));
    // The filter leaves the unattached devices alone, so this count is the same for each scope and
    // set of kinds, and nodes dropped by the scope are not added to it.
    v.set("unattached_device_count", std::to_string(load.unknown_devices.size()));
    v.set("include_stale", flag(include_stale));
    v.set("is_empty", flag(load.nodes.empty()));
    return v;
}

// A list section that could not be written fails the page as the engine's
// own failures do.
frame::HtmlAnswer checked(frame::HtmlAnswer answer, const std::string& failure) {
    // An empty text means that no list section failed, and the answer goes out as it is, with
    // whatever status the engine gave it. Otherwise the rendered body is dropped whole, so a page
    // with a cut-off list is not sent.
    if (failure.empty()) return answer;
    return frame::HtmlAnswer{500, frame::text_content_type, fmt::format("template rendering failed: {}", failure)};
}

}  // namespace

frame::HtmlAnswer render_page(const TopologyLoad& load, const std::string& token, bool include_stale,
                              http::JobMemory* build) {
    auto failure = std::make_shared<std::string>();
    // `*failure` is passed by reference and read only inside checked(), after the render has
    // finished. The order in which the two arguments are evaluated therefore does not matter.
    return checked(frame::render("topology", page_template(load, token, include_stale, failure), build), *failure);
}

frame::HtmlAnswer render_report(const TopologyLoad& load, PrintScope scope, const std::set<std::string_view>& kinds,
                                bool include_stale, std::uint64_t now_ms, http::JobMemory* build) {
    auto failure = std::make_shared<std::string>();
    return checked(
        frame::render("topology_print", print_template(load, scope, kinds, include_stale, now_ms, failure), build),
        *failure);
}

// An absent, an empty and an "all" scope mean the same. The match is exact and case-sensitive, so
// "All" gives the error.
std::expected<PrintScope, std::string> parse_print_scope(const std::optional<std::string>& scope) {
    if (!scope || scope->empty() || *scope == "all") return PrintScope::all;
    if (*scope == "infrastructure") return PrintScope::infrastructure;
    if (*scope == "endpoints") return PrintScope::endpoints;
    return std::unexpected(std::string("scope must be all, infrastructure, or endpoints"));
}

std::expected<std::set<std::string_view>, std::string> parse_print_evidence(
    const std::optional<std::string>& evidence) {
    std::set<std::string_view> kinds;
    // Without the parameter all four kinds are chosen. A parameter that is present but empty falls
    // through to the loop and yields an empty set, which leaves a report without edges.
    if (!evidence) {
        for (const auto& kind : evidence_kinds) kinds.insert(kind.key);
        return kinds;
    }
    std::string_view rest = *evidence;
    // Takes the text apart at its commas and skips empty pieces: "lldp,,ip" and "lldp,ip," give
    // {ip, lldp} and {lldp, ip} alike, and repeated kinds collapse in the set. The first unknown
    // piece fails the whole value. Spaces are not trimmed, so "lldp, ip" is refused.
    while (true) {
        const auto comma = rest.find(',');
        const std::string_view piece = rest.substr(0, comma);
        if (!piece.empty()) {
            const auto* kind = std::find_if(std::begin(evidence_kinds), std::end(evidence_kinds),
                                            [&](const EvidenceKind& k) { return k.key == piece; });
            if (kind == std::end(evidence_kinds))
                return std::unexpected(std::string("evidence must contain only gateway, lldp, fdb, or ip"));
            // Inserts the table's key and not `piece`, which views the query text. The set is
            // returned and later copied into the pool job, so it must not depend on how long that
            // text lives.
            kinds.insert(kind->key);
        }
        // Has to come before the prefix is removed: npos + 1 wraps to 0, so nothing would be
        // removed and the loop would not end.
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return kinds;
}

// Works in a fixed order: note the scope of each node, drop edges, collect the ends of the edges
// that remain, then drop nodes. Edges are judged by the scopes of their end nodes, and in the
// endpoints scope nodes are judged by the remaining edges, so the two passes cannot be swapped.
void apply_print_filter(TopologyLoad& load, PrintScope scope, const std::set<std::string_view>& kinds) {
    std::map<std::int64_t, std::string_view> scopes;
    for (const auto& n : load.nodes) scopes[n.id] = n.scope;
    // An end that is not among the nodes gives an empty scope, which matches neither
    // "infrastructure" nor "endpoint".
    auto scope_of = [&](std::int64_t id) {
        auto it = scopes.find(id);
        return it == scopes.end() ? std::string_view{} : it->second;
    };
    std::erase_if(load.edges, [&](const TopologyEdgeView& e) {
        // The kind is tested first and applies to each scope, `all` included.
        if (!kinds.contains(e.evidence_kind)) return true;
        switch (scope) {
            case PrintScope::all: return false;
            case PrintScope::infrastructure:
                // Both ends must be infrastructure; a link from a switch to an endpoint is
                // dropped.
                return !(scope_of(e.local_node_id) == "infrastructure" &&
                         scope_of(e.remote_node_id) == "infrastructure");
            case PrintScope::endpoints:
                // Only forwarding-table edges count as an attachment, and one endpoint end is
                // enough. A request for endpoints with evidence "lldp" therefore keeps no edge,
                // and so no node either.
                return !(e.evidence_kind == "fdb" &&
                         (scope_of(e.local_node_id) == "endpoint" || scope_of(e.remote_node_id) == "endpoint"));
        }
        return true;
    });
    // Collected after the edges were reduced, so it holds only the ends of edges the report will
    // draw. Only the endpoints scope uses it.
    std::set<std::int64_t> ends;
    for (const auto& e : load.edges) {
        ends.insert(e.local_node_id);
        ends.insert(e.remote_node_id);
    }
    // `all` and `infrastructure` keep nodes that have no remaining edge. `endpoints` goes by the
    // edges instead of the node's own scope, so the switch an endpoint hangs on stays in the
    // drawing, while an endpoint without a kept edge goes.
    std::erase_if(load.nodes, [&](const TopologyNodeView& n) {
        switch (scope) {
            case PrintScope::all: return false;
            case PrintScope::infrastructure: return n.scope != "infrastructure";
            case PrintScope::endpoints: return !ends.contains(n.id);
        }
        return true;
    });
}

// Precondition: `nodes` is not empty. The bounds start at the opposite extremes so that the first
// node replaces them all; with no node they would stay there and the width would overflow.
std::string print_view_box(const std::vector<TopologyNodeView>& nodes) {
    std::int32_t min_x = std::numeric_limits<std::int32_t>::max();
    std::int32_t min_y = std::numeric_limits<std::int32_t>::max();
    std::int32_t max_x = std::numeric_limits<std::int32_t>::min();
    std::int32_t max_y = std::numeric_limits<std::int32_t>::min();
    for (const auto& n : nodes) {
        min_x = std::min(min_x, n.x);
        min_y = std::min(min_y, n.y);
        max_x = std::max(max_x, n.x + n.width);
        max_y = std::max(max_y, n.y + n.height);
    }
    // The margin is taken once from the origin and added twice to the size. Two nodes of 200 by
    // 100 at (100, 200) and (400, 200) span 100 to 600 and 200 to 300, which gives "46 146 608
    // 208".
    return fmt::format("{} {} {} {}", min_x - 54, min_y - 54, max_x - min_x + 108, max_y - min_y + 108);
}

// g++ 12 pairs an inlined coroutine frame's sized delete with the wrong new
// and warns; Asio's frame allocator is one pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// Checks the query, issues the token, then loads and renders in one job on the blocking pool and
// turns its result into a response. `loader` is taken by value, so it lives in the coroutine frame
// until it is moved into the job.
asio::awaitable<http::Response> page_with(RequestContext& context, Loader loader) {
    auto query = read_query<TopologyQuery>(context.request);
    if (!query) co_return std::move(query.error());
    // Refused before a token is issued and before a pool job is started.
    if (query->edge && *query->edge <= 0)
        co_return error_page(400, "Invalid topology selection", "Topology edge IDs must be positive.");
    // Issued before the daemon is asked.
    const auto token = context.session.issue_csrf();
    if (!token) co_return http::Response(500);
    const bool include_stale = query->include_stale;
    // The executor and the job first: g++ 12 corrupts a closure made inside a
    // co_await expression.
    // The page is drawn in the job too: a page of megabytes is pool time,
    // taken in its client's turn, not the connections' threads' time.
    const auto executor = co_await asio::this_coro::executor;
    // The closure owns copies of all it uses and refers to neither `context` nor the coroutine's
    // locals, because it runs on another thread. Holding `memory` itself keeps the build memory
    // alive while render_page works with the bare pointer.
    auto job = [loader = std::move(loader), socket = context.state.socket, include_stale, edge = query->edge,
                token = *token, memory = context.blocking.memory]() -> std::expected<frame::HtmlAnswer, std::string> {
        auto load = loader(socket, include_stale, edge);
        if (!load) return std::unexpected(std::move(load.error()));
        return render_page(*load, token, include_stale, memory.get());
    };
    auto pending = http::run_blocking(context.blocking, executor, std::move(job));
    auto result = co_await std::move(pending);
    // The result has two layers. The outer error means the job itself did not complete and gives a
    // 500; the inner one is the loader's text and gives a 503.
    if (!result) co_return error_page(500, "Topology unavailable", frame::worker_failed("topology", result.error()));
    if (!*result) co_return error_page(503, "Daemon unavailable", result->error());
    // The first star opens the worker's result, the second the loader's. The answer inside may
    // still be a 500, when the template or one of its lists failed.
    co_return from_answer(std::move(**result));
}

// The same path as page_with, but without a token. The scope is checked before the evidence, so a
// request with both wrong is told about the scope only.
asio::awaitable<http::Response> print_with(RequestContext& context, Loader loader) {
    auto query = read_query<TopologyPrintQuery>(context.request);
    if (!query) co_return std::move(query.error());
    auto scope = parse_print_scope(query->scope);
    if (!scope) co_return error_page(400, "Invalid topology report", scope.error());
    auto kinds = parse_print_evidence(query->evidence);
    if (!kinds) co_return error_page(400, "Invalid topology report", kinds.error());
    const bool include_stale = query->include_stale;
    // Drawn in the job, as the page is.
    const auto executor = co_await asio::this_coro::executor;
    auto job = [loader = std::move(loader), socket = context.state.socket, include_stale, scope = *scope,
                kinds = *kinds, memory = context.blocking.memory]() -> std::expected<frame::HtmlAnswer, std::string> {
        // The report has no selection, so no edge is passed on.
        auto load = loader(socket, include_stale, std::nullopt);
        if (!load) return std::unexpected(std::move(load.error()));
        // Must run before rendering, since the report takes its link counts and view box from the
        // reduced load. The time is read after the load, so `generated_at` does not predate the
        // data.
        apply_print_filter(*load, scope, kinds);
        return render_report(*load, scope, kinds, include_stale, formatting::current_timestamp_ms(), memory.get());
    };
    auto pending = http::run_blocking(context.blocking, executor, std::move(job));
    auto result = co_await std::move(pending);
    if (!result)
        co_return error_page(500, "Topology report unavailable",
                             frame::worker_failed("topology report", result.error()));
    if (!*result) co_return error_page(503, "Daemon unavailable", result->error());
    co_return from_answer(std::move(**result));
}

// Not a coroutine itself: it hands on page_with's awaitable. `context` is passed by reference and
// must outlive that awaitable.
asio::awaitable<http::Response> page(RequestContext& context) { return page_with(context, load_topology); }

asio::awaitable<http::Response> print(RequestContext& context) { return print_with(context, load_topology); }

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace corvane::web::topology_page

namespace corvane::web {

// Both routes join the signed-in page group. The report belongs there too, although its handler
// does not touch the session itself.
void add_topology_routes(Router& router) {
    router.add("GET", "/topology", RouteGroup::page, topology_page::page);
    router.add("GET", "/topology/print", RouteGroup::page, topology_page::print);
}

}  // namespace corvane::web
