/*
 * Answers the overview page: it turns the query into a checked device filter, gathers data from
 * the daemon and fills the template. prepare_page runs first and may end the request early with an
 * error response; what it returns is copied into a blocking job. In that job load_dashboard makes
 * its requests one after another through one client, and template_view joins the result with the
 * same query to produce the values for the template. finish_page then maps the job's outcome to a
 * response. The word tables tie the form's options to the filter's enum values, and
 * device_page_url writes the query back into the paging links.
 */
#include "web/monitoring/dashboard.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "libs/topology/json.hpp"
#include "web/core/control_client.hpp"
#include "web/core/frame.hpp"
#include "web/http/blocking.hpp"
#include "web/pages/page_support.hpp"
#include "web/pages/pagination.hpp"
#include "web/monitoring/reports.hpp"

namespace corvane::web::dashboard {
namespace {

using records::DeviceRole;
using records::DeviceSort;
using records::MonitoringLevel;

// The query's words and what they select; the first entry of each table is
// the form's "all" option (value empty).
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> state_options = {{
    {"", "All states"},
    {"online", "Online"},
    {"offline", "Offline"},
}};
// Each non-empty word here also needs an entry in monitoring_words; without one, choosing that
// option would make device_filter refuse the query.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> monitoring_options = {{
    {"", "All levels"},
    {"observed", "Observed"},
    {"monitored", "Monitored"},
    {"critical", "Critical"},
}};
// The words after the first match role_words one for one. A role added to only one of the two
// tables would either be offered and then refused, or be accepted in a URL but missing from the
// form.
constexpr std::array<std::pair<std::string_view, std::string_view>, 11> role_options = {{
    {"", "All roles"},
    {"unassigned", "Unassigned"},
    {"router", "Router"},
    {"switch", "Switch"},
    {"access-point", "Access point"},
    {"firewall", "Firewall"},
    {"server", "Server"},
    {"printer", "Printer"},
    {"client", "Client"},
    {"iot-device", "IoT device"},
    {"other", "Other"},
}};
// There is no entry with an empty value here, since a list always has some order. template_view
// therefore passes "last-seen" to options() as the word to mark when the query names no sort.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> sort_options = {{
    {"last-seen", "Last seen"},
    {"name", "Name"},
    {"vendor", "Vendor"},
    {"state", "State"},
    {"role", "Role"},
}};

// The words are the URL form of a role, with hyphens. The enumerator is switch_ because switch is
// a C++ keyword.
constexpr std::array<std::pair<std::string_view, DeviceRole>, 10> role_words = {{
    {"unassigned", DeviceRole::unassigned},
    {"router", DeviceRole::router},
    {"switch", DeviceRole::switch_},
    {"access-point", DeviceRole::access_point},
    {"firewall", DeviceRole::firewall},
    {"server", DeviceRole::server},
    {"printer", DeviceRole::printer},
    {"client", DeviceRole::client},
    {"iot-device", DeviceRole::iot_device},
    {"other", DeviceRole::other},
}};
// Holds the same five words as sort_options, so that each order the form offers can be turned into
// a DeviceSort.
constexpr std::array<std::pair<std::string_view, DeviceSort>, 5> sort_words = {{
    {"last-seen", DeviceSort::last_seen},
    {"name", DeviceSort::name},
    {"vendor", DeviceSort::vendor},
    {"state", DeviceSort::state},
    {"role", DeviceSort::role},
}};
// Has no entry for the empty word: device_filter leaves the level unset for an empty value and
// does not look it up.
constexpr std::array<std::pair<std::string_view, MonitoringLevel>, 3> monitoring_words = {{
    {"observed", MonitoringLevel::observed},
    {"monitored", MonitoringLevel::monitored},
    {"critical", MonitoringLevel::critical},
}};
// The infrastructure preview asks for each of these roles in turn.
constexpr std::array<DeviceRole, 5> infrastructure_roles = {
    DeviceRole::router, DeviceRole::switch_, DeviceRole::access_point, DeviceRole::firewall, DeviceRole::server};

// An absent value and an empty one count as the same, because the form's "all" options send an
// empty value: "?state=" selects the same devices as no state at all.
bool empty(const std::optional<std::string>& text) { return !text || text->empty(); }

// Scans the table for an exact, case-sensitive match. "access-point" finds its role, while
// "access_point" or "Router" gives nullopt, which device_filter reports as a refusal rather than
// ignoring.
template <class T, std::size_t N>
std::optional<T> lookup(const std::array<std::pair<std::string_view, T>, N>& table, std::string_view word) {
    for (const auto& [w, value] : table)
        if (w == word) return value;
    return std::nullopt;
}

// Falls back to the MAC address only when the display name is absent. It reads mac_address, so it
// has to run before that member is moved out of the summary.
std::string label_of(const records::DeviceSummary& d) { return d.display_name ? *d.display_name : d.mac_address; }

// Puts the separator only between parts: "a" and "b" with ", " give "a, b", a single part stays as
// it is, and no parts give an empty string.
std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += separator;
        out += parts[i];
    }
    return out;
}

}  // namespace

// Checks the fixed-choice fields against their words first and leaves the free texts to the
// filter's own validated(). The first refusal ends it, so the caller gets one message even when
// several fields are bad.
std::expected<records::DeviceListFilter, std::string> device_filter(const DeviceQuery& query) {
    records::DeviceListFilter filter;
    // The state becomes an optional bool: "online" is true, "offline" is false, and an unset value
    // means no restriction on reachability.
    if (!empty(query.state)) {
        if (*query.state == "online")
            filter.reachable = true;
        else if (*query.state == "offline")
            filter.reachable = false;
        else
            return std::unexpected(std::string("unsupported device state filter"));
    }
    if (!empty(query.monitoring)) {
        // The lookup result goes straight into the optional member, so nullopt after this line can
        // only mean an unknown word; the empty case was skipped above.
        filter.monitoring_level = lookup(monitoring_words, *query.monitoring);
        if (!filter.monitoring_level) return std::unexpected(std::string("unsupported monitoring filter"));
    }
    if (!empty(query.sort)) {
        // The sort goes through a local optional because filter.sort holds a plain value. When the
        // query has no sort, the filter's default order stays in place.
        const auto sort = lookup(sort_words, *query.sort);
        if (!sort) return std::unexpected(std::string("unsupported device sort order"));
        filter.sort = *sort;
    }
    if (!empty(query.role)) {
        filter.role = lookup(role_words, *query.role);
        if (!filter.role) return std::unexpected(std::string("unsupported device role filter"));
    }
    // The three texts are passed on unchanged, empty strings included, so what validated() makes
    // of them decides the result.
    filter.search = query.search;
    filter.tag = query.tag;
    filter.vendor = query.vendor;
    auto validated = filter.validated();
    if (!validated) return std::unexpected(validated.error().message());
    return std::move(*validated);
}

// The cursor is a separate argument and query.cursor is not read, so a link can keep the filters
// and page size while it changes or drops the position. With search "lab", a page size of 50 and
// no cursor the result is "/?search=lab&page_size=50".
std::string device_page_url(const DeviceQuery& query, const std::optional<std::string>& cursor) {
    std::vector<std::string> parts;
    // Pointers to the query's members let one loop handle the seven text fields without copying
    // them. The keys have to equal the names in the query's FormRecord, or a followed link would
    // lose that filter.
    const std::pair<std::string_view, const std::optional<std::string>*> texts[] = {
        {"search", &query.search},         {"tag", &query.tag},   {"vendor", &query.vendor}, {"state", &query.state},
        {"monitoring", &query.monitoring}, {"role", &query.role}, {"sort", &query.sort},
    };
    for (const auto& [key, value] : texts)
        if (!empty(*value)) parts.push_back(fmt::format("{}={}", key, pagination::query_value(**value)));
    // Written only if the query named a size, so a page opened with the default keeps short links.
    if (query.page_size) parts.push_back(fmt::format("page_size={}", *query.page_size));
    if (cursor) parts.push_back("cursor=" + *cursor);
    return parts.empty() ? std::string("/") : "/?" + joined(parts, "&");
}

// Takes the summary by value so that its MAC address can be moved out. That move comes last
// because label_of needs the address when the device has no display name.
DashboardDevice dashboard_device(records::DeviceSummary device, std::uint64_t now_ms) {
    DashboardDevice d;
    d.id = device.id;
    d.label = label_of(device);
    d.address = formatting::text_or_dash(device.current_address);
    d.vendor = formatting::vendor_label(device.vendor.status, device.vendor.name);
    d.last_seen = formatting::time_view_at(device.last_seen_ms, now_ms);
    d.tags = joined(device.tags, ", ");
    d.monitoring = std::string(records::text(device.monitoring_level));
    d.role = formatting::display_word(records::text(device.role));
    d.online = device.reachable;
    d.snmp_available = device.snmp_available;
    d.pinned = device.pinned;
    d.mac_address = std::move(device.mac_address);
    return d;
}

// Everything is loaded or nothing is: any failed request returns its error text at once and the
// partly filled DashboardLoad is dropped. The device summaries and event records are moved into
// their views along the way, so the order of the steps below matters.
std::expected<DashboardLoad, std::string> load_dashboard(const std::filesystem::path& socket,
                                                         records::DeviceListFilter filter,
                                                         std::optional<records::DevicePageCursor> cursor,
                                                         std::uint32_t page_size) {
    const control::ControlClient client(socket, std::chrono::seconds(2));
    DashboardLoad load;
    // One timestamp is taken before the requests and used for devices, gateways, events and the
    // chart, so that all relative times on the page refer to the same moment.
    load.now_ms = formatting::current_timestamp_ms();
    const std::uint64_t now = load.now_ms;

    auto status = control_client::status(client);
    if (!status) return std::unexpected(std::move(status.error()));
    auto summary = control_client::inventory_summary(client);
    if (!summary) return std::unexpected(std::move(summary.error()));
    auto page = control_client::device_page(client, std::move(filter), std::move(cursor), page_size);
    if (!page) return std::unexpected(std::move(page.error()));

    // The filter takes a single role, so the preview needs one request per role, each with the
    // default filter otherwise. The page's own filters do not affect it.
    std::vector<records::DeviceSummary> preview;
    for (const DeviceRole role : infrastructure_roles) {
        records::DeviceListFilter by_role;
        by_role.role = role;
        auto devices = control_client::request<std::vector<records::DeviceSummary>>(
            client, control::command::DeviceList{std::move(by_role), preview_per_role}, unexpected_device_response);
        if (!devices) return std::unexpected(std::move(devices.error().message));
        for (auto& d : *devices) preview.push_back(std::move(d));
    }
    // The replies arrive grouped by role; sorting merges them into one list with the latest
    // last_seen_ms first. Equal times are ordered by the lower id, which keeps the rows in the
    // same order from one load to the next.
    std::stable_sort(preview.begin(), preview.end(), [](const auto& a, const auto& b) {
        if (a.last_seen_ms != b.last_seen_ms) return a.last_seen_ms > b.last_seen_ms;
        return a.id < b.id;
    });
    // Cuts after the sort, so that the rows dropped are those seen longest ago and not those of
    // the last role asked for.
    if (preview.size() > preview_rows) preview.resize(preview_rows);

    // Device id to display label, shared by the preview, gateway and event rows below. It must be
    // filled before page->devices is moved from, as label_of reads the names and addresses. A
    // device in both lists is entered twice under one key, and the preview's label stays.
    std::map<std::int64_t, std::string> labels;
    for (const auto& d : page->devices) labels[d.id] = label_of(d);
    for (const auto& d : preview) labels[d.id] = label_of(d);

    for (const auto& d : preview) {
        const auto it = labels.find(d.id);
        load.infrastructure.push_back(InfrastructureView{
            d.id, it != labels.end() ? it->second : d.mac_address, formatting::display_word(records::text(d.role)),
            d.reachable ? "Online" : "Offline", formatting::text_or_dash(d.current_address)});
    }
    load.total_matching = page->total_matching;
    load.next_cursor = std::move(page->next_cursor);
    // The summaries are consumed here; from this point only the labels map and load.devices still
    // hold their text.
    for (auto& d : page->devices) load.devices.push_back(dashboard_device(std::move(d), now));

    auto gateways = control_client::request<std::vector<records::GatewayEvidence>>(
        client, control::command::GatewayList{false, gateway_limit}, unexpected_gateway_response);
    if (!gateways) return std::unexpected(std::move(gateways.error().message));
    for (auto& g : *gateways) {
        GatewayView v;
        v.next_hop = std::move(g.next_hop);
        v.interface = std::move(g.interface);
        v.confidence = std::string(json::enum_text(g.confidence));
        v.resolution = formatting::display_word(json::enum_text(g.resolution));
        v.source = formatting::display_word(json::enum_text(g.source));
        v.metric = g.metric;
        v.observed = formatting::time_view_at(g.last_observed_ms, now);
        v.device_id = g.device_id;
        // Only devices on the current page or in the preview have a label. For any other device
        // the row keeps its id but shows the fallback text, and a gateway without a device id
        // skips the lookup.
        const auto it = g.device_id ? labels.find(*g.device_id) : labels.end();
        v.device_label = it != labels.end() ? it->second : std::string("Unresolved device");
        load.gateways.push_back(std::move(v));
    }

    auto recent = control_client::request<records::EventPage>(
        client, control::command::EventPageWithDevices{records::EventFilter{}, activity_event_limit},
        events::unexpected_event_response);
    if (!recent) return std::unexpected(std::move(recent.error().message));
    // The chart has to be built before the loop below, which moves the first records out of the
    // same list. It covers all the events fetched, not just the rows shown.
    load.activity = formatting::build_activity_chart(recent->events, now);
    // Stops at whichever comes first, the end of the list or recent_event_rows: 7 events give 7
    // rows and 500 give 20.
    for (std::size_t i = 0; i < recent->events.size() && i < recent_event_rows; ++i)
        load.events.push_back(events::view(std::move(recent->events[i]), labels, now));

    load.status = std::move(*status);
    load.summary = *summary;
    return load;
}

namespace {

// The checked input of one page view. The raw query is kept beside the filter built from it,
// because the form fields and the links are filled with the words as the user sent them.
struct PageRequest {
    DeviceQuery query;
    std::string token;
    records::DeviceListFilter filter;
    std::optional<records::DevicePageCursor> cursor;
    std::uint32_t size = default_page_size;
};

// Makes the checks that need no daemon, so a bad query is answered with 400 without starting a
// blocking job. The success value has everything the job needs from the query and the token.
std::expected<PageRequest, http::Response> prepare_page(RequestContext& context) {
    auto query = page::read_query<DeviceQuery>(context.request);
    if (!query) return std::unexpected(std::move(query.error()));
    // If no token can be issued the answer is a plain 500, as the page carries the token in its
    // frame.
    const auto token = context.session.issue_csrf();
    if (!token) return std::unexpected(http::Response(500));
    auto filter = device_filter(*query);
    if (!filter) return std::unexpected(page::error_page(400, "Invalid device filter", filter.error()));
    const auto size = pagination::page_size(query->page_size, default_page_size);
    if (!size) return std::unexpected(page::error_page(400, "Invalid page size", size.error()));
    // There are two levels here: the outer error is a cursor that cannot be decoded, and an empty
    // inner optional means there is no position to check.
    auto cursor = pagination::decode_device_cursor(query->cursor);
    if (!cursor) return std::unexpected(page::error_page(400, "Invalid device cursor", cursor.error()));
    if (*cursor) {
        // A cursor is checked against the sort order in use, so the filter must already be built.
        // It is refused here if it does not pass for that order, before it can reach the daemon.
        auto checked = (*cursor)->validated(filter->sort);
        if (!checked) return std::unexpected(page::error_page(400, "Invalid device cursor", checked.error().message()));
    }
    return PageRequest{std::move(*query), *token, std::move(*filter), std::move(*cursor), *size};
}

// Builds the entries of one select field and marks those whose word equals the chosen one. The
// when_empty word stands in for an absent or empty value: "" marks the "all" entry, and
// "last-seen" marks the default sort.
template <std::size_t N>
frame::View options(const std::array<std::pair<std::string_view, std::string_view>, N>& table,
                    const std::optional<std::string>& value, std::string_view when_empty) {
    const std::string_view chosen = empty(value) ? when_empty : std::string_view(*value);
    frame::View list = frame::View::type::list;
    for (const auto& [word, text] : table) {
        frame::View option = frame::View::type::object;
        option.set("value", std::string(word));
        option.set("text", std::string(text));
        option.set("selected", page::flag(word == chosen));
        list.push_back(option);
    }
    return list;
}

// Counts are handed to the template as decimal text rather than as numbers.
frame::View number(std::uint64_t n) { return frame::View(std::to_string(n)); }

// Only converts: it sends no requests and makes no checks of its own. Flags such as has_devices
// are set beside each list so that the template can choose between a table and an empty notice.
frame::View template_view(const PageRequest& request, DashboardLoad load, const std::string& flash) {
    const DeviceQuery& query = request.query;
    frame::Frame f;
    f.title = "Network overview";
    f.section = frame::Section::overview;
    f.csrf_token = request.token;
    frame::View v = frame::page_view(f);
    v.set("flash", flash);
    v.set("has_flash", page::flag(!flash.empty()));

    const auto& s = load.summary;
    frame::View summary = frame::View::type::object;
    summary.set("total", number(s.total));
    summary.set("online", number(s.online));
    summary.set("offline", number(s.offline));
    summary.set("critical", number(s.critical));
    summary.set("unassigned", number(s.unassigned));
    summary.set("infrastructure", number(s.infrastructure));
    v.set("summary", summary);
    // Kept at 1 or more, so that an empty inventory gives bars of 0 out of 1 and not a maximum of
    // zero.
    v.set("progress_max", number(std::max<std::uint64_t>(s.total, 1)));

    frame::View chart = frame::View::type::list;
    for (const auto& b : load.activity.buckets) {
        frame::View bar = frame::View::type::object;
        bar.set("x", std::to_string(b.x));
        bar.set("y", std::to_string(b.y));
        bar.set("height", std::to_string(b.height));
        bar.set("title", b.title);
        chart.push_back(bar);
    }
    v.set("activity", chart);
    v.set("activity_total", number(load.activity.total));

    frame::View devices = frame::View::type::list;
    for (const auto& d : load.devices) {
        frame::View row = frame::View::type::object;
        row.set("id", std::to_string(d.id));
        row.set("label", d.label);
        row.set("pinned", page::flag(d.pinned));
        row.set("role", d.role);
        row.set("monitoring", d.monitoring);
        row.set("vendor", d.vendor);
        row.set("tags", d.tags);
        row.set("online", page::flag(d.online));
        row.set("address", d.address);
        row.set("mac_address", d.mac_address);
        row.set("snmp_available", page::flag(d.snmp_available));
        row.set("last_seen", page::time_view(d.last_seen));
        devices.push_back(row);
    }
    v.set("devices", devices);
    v.set("has_devices", page::flag(!load.devices.empty()));
    // The rows on this page, as opposed to total_matching, which is the daemon's count for the
    // filter.
    v.set("shown", number(load.devices.size()));
    v.set("total_matching", number(load.total_matching));

    v.set("search", query.search.value_or(""));
    v.set("tag", query.tag.value_or(""));
    v.set("vendor", query.vendor.value_or(""));
    v.set("state_options", options(state_options, query.state, ""));
    v.set("monitoring_options", options(monitoring_options, query.monitoring, ""));
    v.set("role_options", options(role_options, query.role, ""));
    v.set("sort_options", options(sort_options, query.sort, "last-seen"));
    v.set("page_sizes", page::page_size_options(request.size));

    v.set("export_url", reports::inventory_export_url(query));
    // A cursor in the query means that the view did not start at the first page, so a link back to
    // it is offered. The next link depends only on the daemon having returned a further cursor.
    const bool show_first = !empty(query.cursor);
    const bool has_next = load.next_cursor.has_value();
    v.set("first_page_url", device_page_url(query, std::nullopt));
    v.set("show_first_page", page::flag(show_first));
    // The new cursor replaces the one in the query while the filters stay the same. The text is
    // empty on the last page, where has_next_page is false as well.
    v.set("next_page_url",
          has_next ? device_page_url(query, pagination::encode_device_cursor(*load.next_cursor)) : std::string());
    v.set("has_next_page", page::flag(has_next));
    v.set("has_pagination", page::flag(show_first || has_next));

    frame::View gateways = frame::View::type::list;
    for (const auto& g : load.gateways) {
        frame::View row = frame::View::type::object;
        row.set("next_hop", g.next_hop);
        row.set("interface", g.interface);
        row.set("confidence", g.confidence);
        row.set("has_device", page::flag(g.device_id.has_value()));
        row.set("device_id", g.device_id ? std::to_string(*g.device_id) : std::string());
        row.set("device_label", g.device_label);
        row.set("observed", page::time_view(g.observed));
        // The escaped bytes are the UTF-8 middle dot, giving text like "Metric 100 · …". The space
        // after each one also ends the hex escape, which would otherwise take in a following hex
        // digit.
        row.set("observed_title", fmt::format("Metric {} \xc2\xb7 {} \xc2\xb7 {} \xc2\xb7 {}", g.metric, g.resolution,
                                              g.source, g.observed.exact));
        gateways.push_back(row);
    }
    v.set("gateways", gateways);
    v.set("has_gateways", page::flag(!load.gateways.empty()));
    v.set("gateway_count", number(load.gateways.size()));

    frame::View infrastructure = frame::View::type::list;
    for (const auto& i : load.infrastructure) {
        frame::View row = frame::View::type::object;
        row.set("id", std::to_string(i.id));
        row.set("label", i.label);
        row.set("role", i.role);
        row.set("state", i.state);
        row.set("address", i.address);
        infrastructure.push_back(row);
    }
    v.set("infrastructure", infrastructure);
    v.set("has_infrastructure", page::flag(!load.infrastructure.empty()));

    v.set("events", events::event_rows(load.events));
    v.set("has_events", page::flag(!load.events.empty()));

    const auto& db = load.status.database;
    v.set("daemon_pid", std::to_string(load.status.pid));
    v.set("database_check", db.integrity_check);
    v.set("scan_run_count", number(db.counts.scan_runs));
    // One figure for the registry: the sum of its three separately counted assignment blocks.
    v.set("ieee_assignments",
          number(db.oui_registry.ma_l_count + db.oui_registry.ma_m_count + db.oui_registry.ma_s_count));
    v.set("registry_updated_known", page::flag(db.oui_registry.retrieved_at_ms.has_value()));
    // Uses the load's timestamp and not a new one, so this age agrees with the other times on the
    // page.
    v.set("registry_updated", page::time_view(formatting::time_view_at(db.oui_registry.retrieved_at_ms, load.now_ms)));
    return v;
}

// The outcome is nested: the outer error means that the job itself failed, which gives 500, and
// the inner one is load_dashboard's text, which gives 503. The order matters, as the inner value
// exists only when the outer one holds a result.
http::Response finish_page(std::expected<std::expected<frame::HtmlAnswer, std::string>, std::string> outcome) {
    if (!outcome)
        return page::error_page(500, "Dashboard unavailable", frame::worker_failed("dashboard", outcome.error()));
    if (!*outcome) return page::error_page(503, "Daemon unavailable", outcome->error());
    return page::from_answer(std::move(**outcome));
}

}  // namespace

// g++ 12 pairs an inlined coroutine frame's sized delete with the wrong new
// and warns; Asio's frame allocator is one pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

boost::asio::awaitable<http::Response> page(RequestContext& context) {
    auto request = prepare_page(context);
    if (!request) co_return std::move(request.error());
    // Drawn in the job, as the topology page is: a large page is pool time,
    // taken in its client's turn, not the connections' threads' time.
    const auto executor = co_await boost::asio::this_coro::executor;
    // The job owns copies of what it uses and does not refer to the coroutine's locals. The flash
    // sits behind a shared pointer, so that copies of the job share one slot and a message already
    // taken from the session is not lost.
    auto job = [socket = context.state.socket, request = *request, session = context.session,
                flash = std::make_shared<std::optional<std::string>>(),
                memory = context.blocking.memory]() mutable -> std::expected<frame::HtmlAnswer, std::string> {
        // The filter and cursor are copied into the call, not moved: template_view still reads the
        // request afterwards, and a second run of the job needs it whole.
        auto load = load_dashboard(socket, request.filter, request.cursor, request.size);
        if (!load) return std::unexpected(std::move(load.error()));
        // Taken only after a successful load: an error page leaves it for the
        // next view. A run again (no room for its build) shows it again.
        if (!*flash) *flash = session.take_flash();
        return frame::render("dashboard", template_view(request, std::move(*load), **flash), memory.get());
    };
    auto pending = http::run_blocking(context.blocking, executor, std::move(job));
    auto outcome = co_await std::move(pending);
    co_return finish_page(std::move(outcome));
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace corvane::web::dashboard
