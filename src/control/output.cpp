/*
 * Turns a control response into human text, pretty JSON or compact JSON lines, writes it to
 * standard output and reports an error response as a failed result. For the line form the response
 * is encoded to JSON and parsed back, and the kind found in its data then picks the path. The
 * topology graph is split into three lists, a kind in the layout table becomes one line per item,
 * and any other kind becomes a single line. The split kinds end with a summary line that carries
 * the counts.
 */
#include "src/control/output.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "libs/json/value.hpp"
#include "libs/json/writer.hpp"
#include "libs/sys/expected.hpp"
#include "src/files.hpp"

namespace corvane::output {

namespace {

std::string error_text(const control::ProtocolError& e) { return fmt::format("{}: {}", e.code, e.message); }

// Sorts object keys in place at every depth, while arrays keep their element order:
// {"b":1,"a":[{"d":1,"c":2}]} becomes {"a":[{"c":2,"d":1}],"b":1}.
void sort_keys(json::Value& v) {
    if (v.is_array()) {
        for (auto& item : v.as_array()) sort_keys(item);
    } else if (v.is_object()) {
        auto& members = v.as_object();
        std::stable_sort(members.begin(), members.end(),
                         [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
        for (auto& m : members) sort_keys(m.value);
    }
}

// Wraps one value as an output line. The value is the callee's own, so sorting it leaves the
// caller's document alone. sort_keys does not touch the wrapper itself, whose three keys are
// therefore written here in alphabetical order.
json::Value line(std::string_view kind, json::Value value, std::uint16_t version) {
    sort_keys(value);
    return json::Value(json::Object{{"kind", json::Value(kind), {}},
                                    {"value", std::move(value), {}},
                                    {"version", json::Value(static_cast<std::uint64_t>(version)), {}}});
}

// A missing key gives a default json::Value, so a page member copied into a summary keeps its key
// even when the response lacks it.
json::Value member_or_null(const json::Value& object, std::string_view key) {
    const json::Value* v = object.find(key);
    return v == nullptr ? json::Value() : *v;
}

// How a list-carrying kind is written: the item lines' kind, where the
// list is (empty: the value itself is the list), the summary's resource and
// the page members copied into it.
struct ListLayout {
    std::string_view kind;
    std::string_view item;
    std::string_view list_member;
    std::string_view resource;
    std::vector<std::string_view> extra;
};

// Built once, on the first call. The views point at string literals, so they outlive every use. A
// kind without an entry is not an error: text writes it as one line.
const std::vector<ListLayout>& list_layouts() {
    static const std::vector<ListLayout> layouts = {
        {"devices", "device", "", "devices", {}},
        {"device_page", "device", "devices", "device_page", {"next_cursor", "total_matching"}},
        {"event_page", "event", "events", "events", {"next_before_id"}},
        {"gateways", "gateway_evidence", "", "gateway_evidence", {}},
        {"lldp_neighbors", "lldp_neighbor", "", "lldp_neighbors", {}},
        {"lldp_neighbor_page", "lldp_neighbor", "neighbors", "lldp_neighbor_page", {"next_cursor"}},
        {"bridge_forwarding", "bridge_forwarding", "", "bridge_forwarding", {}},
        {"bridge_forwarding_page", "bridge_forwarding", "entries", "bridge_forwarding_page", {"next_cursor"}},
        {"scans", "scan", "", "scans", {}},
        {"scan_page", "scan", "scans", "scan_page", {"next_before_id"}},
        {"notification_providers", "notification_provider", "", "notification_providers", {}},
        {"snmp_configuration", "snmp_interface", "", "snmp_interfaces", {}},
        {"mib_bundles", "mib_bundle", "", "mib_bundles", {}},
        {"vendor_profiles", "vendor_profile", "", "vendor_profiles", {}},
    };
    return layouts;
}

}  // namespace

namespace json_lines {

std::expected<std::string, AppError> text(const control::Response& response) {
    std::string encoded = control::encode_response(response);
    // An error response has no data to split, so its encoded form is the whole output.
    if (response.protocol_error() != nullptr) return encoded + "\n";
    CORVANE_TRY_MAP(auto document, json::parse(encoded), app_error);
    const json::Value* data = document.find("data");
    if (data == nullptr) return std::unexpected(AppError::error("response has no data"));
    std::string kind = data->find("kind")->as_string();
    json::Value value = member_or_null(*data, "value");
    const std::uint16_t version = response.version;

    std::vector<json::Value> lines;
    if (kind == "topology_graph") {
        // Indexed like parts: nodes 0, interfaces 1, edges 2. A list that is missing or not an
        // array keeps its zero, so two nodes and one edge give three item lines and a summary of
        // edges 1, interfaces 0, nodes 2.
        std::uint64_t counts[3] = {0, 0, 0};
        const std::pair<std::string_view, std::string_view> parts[] = {
            {"nodes", "topology_node"}, {"interfaces", "topology_interface"}, {"edges", "topology_edge"}};
        for (std::size_t i = 0; i < 3; ++i) {
            const json::Value* list = value.find(parts[i].first);
            if (list == nullptr || !list->is_array()) continue;
            for (const auto& item : list->as_array()) lines.push_back(line(parts[i].second, item, version));
            counts[i] = list->as_array().size();
        }
        json::Value summary(json::Object{{"edges", json::Value(counts[2]), {}},
                                         {"interfaces", json::Value(counts[1]), {}},
                                         {"nodes", json::Value(counts[0]), {}},
                                         {"resource", json::Value("topology_graph"), {}}});
        lines.push_back(line("summary", std::move(summary), version));
    } else {
        const ListLayout* layout = nullptr;
        for (const auto& l : list_layouts())
            if (l.kind == kind) layout = &l;
        if (layout == nullptr) {
            // status, inventory_summary, device, storage_status, oui_registry, mutation
            lines.push_back(line(kind, std::move(value), version));
        } else {
            // With no member name the value itself is the list. A device_page holding three
            // devices gives three device lines and a summary with count 3, which is the size of
            // this page; total_matching is copied separately.
            const json::Value* list = layout->list_member.empty() ? &value : value.find(layout->list_member);
            std::uint64_t count = 0;
            if (list != nullptr && list->is_array()) {
                for (const auto& item : list->as_array()) lines.push_back(line(layout->item, item, version));
                count = list->as_array().size();
            }
            json::Object summary{{"count", json::Value(count), {}}, {"resource", json::Value(layout->resource), {}}};
            for (auto extra : layout->extra) summary.push_back({std::string(extra), member_or_null(value, extra), {}});
            lines.push_back(line("summary", json::Value(std::move(summary)), version));
        }
    }
    std::string out;
    for (const auto& l : lines) {
        out += json::to_compact(l);
        out += '\n';
    }
    return out;
}

}  // namespace json_lines

AppResult render(control::Response response, cli::OutputFormat format) {
    const control::ProtocolError* error = response.protocol_error();
    switch (format) {
        case cli::OutputFormat::Human:
            // The human form prints nothing for an error, and data() is dereferenced only once an
            // error is ruled out.
            if (error != nullptr) return std::unexpected(AppError::error(error_text(*error)));
            return write_stdout(human::text(*response.data()));
        case cli::OutputFormat::Json: {
            auto written = write_stdout(control::encode_response_pretty(response) + "\n");
            // A failed write is returned at once and takes precedence over a protocol error in the
            // response.
            if (!written) return written;
            break;
        }
        case cli::OutputFormat::JsonLines: {
            CORVANE_TRY(auto lines, json_lines::text(response));
            auto written = write_stdout(lines);
            if (!written) return written;
            break;
        }
    }
    // Reached only by the two machine forms, after their output is written, so an error response
    // is both printed and returned as a failure.
    if (error != nullptr) return std::unexpected(AppError::error(error_text(*error)));
    return {};
}

}  // namespace corvane::output
