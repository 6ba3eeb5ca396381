/*
 * Turns the daemon's event records into display rows, serves the events page and handles the
 * acknowledgement of an event. view builds a row and reads the record's JSON details through small
 * accessors that treat a missing or mistyped member as absent, so odd details lead to a fallback
 * text and not to an error. The page runs through prepare_page, a blocking job that loads and
 * draws, and finish_page. A successful acknowledgement stores its message as the session's flash
 * and redirects; the next page load takes that message. view and event_rows also serve the
 * overview's recent events.
 */
#include "web/monitoring/events.hpp"

#include <boost/asio/this_coro.hpp>

#include <limits>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "web/http/blocking.hpp"
#include "web/pages/page_support.hpp"
#include "web/pages/pagination.hpp"

namespace corvane::web::events {
namespace {

// Gives null both for a missing key and for a value that is no object, so callers can look into
// nested details without checking the kind first. The pointer refers into the given object and is
// valid only as long as that is.
const json::Value* member(const json::Value& object, std::string_view key) {
    return object.is_object() ? object.find(key) : nullptr;
}

// A member of another kind counts as absent, so a number under "address" leads to the same
// fallback text as no address.
std::optional<std::string> text_member(const json::Value& object, std::string_view key) {
    const json::Value* v = member(object, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->as_string();
}

// A JSON integer within the signed 64-bit range; fractions and larger
// integers count as absent.
std::optional<std::int64_t> signed_member(const json::Value& object, std::string_view key) {
    const json::Value* v = member(object, key);
    if (!v) return std::nullopt;
    // Negative and non-negative integers are separate kinds in this JSON type, so both have to be
    // handled; testing only one would lose half the range.
    if (v->kind() == json::Kind::negative) return v->as_negative();
    // The bound is checked before the cast: 9223372036854775807 passes, while one more is treated
    // as absent instead of turning into a negative id.
    if (v->kind() == json::Kind::unsigned_integer &&
        v->as_unsigned() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(v->as_unsigned());
    return std::nullopt;
}

// Negative numbers count as absent here, which suits the interface and VLAN numbers it is used
// for.
std::optional<std::uint64_t> unsigned_member(const json::Value& object, std::string_view key) {
    const json::Value* v = member(object, key);
    if (!v || v->kind() != json::Kind::unsigned_integer) return std::nullopt;
    return v->as_unsigned();
}

// Keeps a summary readable when a part is unknown: an absent number becomes "?" and the rest of
// the sentence stays.
template <class T>
std::string number_or_question(const std::optional<T>& n) {
    return n ? fmt::format("{}", *n) : std::string("?");
}

// Goes from the most to the least specific source: the name in the record, the caller's label for
// the device id, the record's MAC address, and last the address in the details. The events page
// passes no labels, so there the second step finds nothing.
std::string device_label(const records::EventRecord& record, const DeviceLabels& labels) {
    if (record.device_name) return *record.device_name;
    if (record.device_id)
        if (auto it = labels.find(*record.device_id); it != labels.end()) return it->second;
    if (record.device_mac_address) return *record.device_mac_address;
    if (auto mac = text_member(record.details, "mac_address")) return *mac;
    return "Unknown device";
}

// Maps the event kind to a sentence. Each lookup has its own fallback, so a record with incomplete
// details still gets a summary, and a kind not listed here ends at the general text on the last
// line.
std::string details_text(const records::EventRecord& record) {
    const json::Value& d = record.details;
    const std::string address = text_member(d, "address").value_or("unknown address");
    const std::string_view kind = record.kind;
    if (kind == "device_discovered") return fmt::format("Discovered at {}", address);
    if (kind == "device_unavailable") return fmt::format("Unavailable at {}", address);
    if (kind == "device_recovered") return fmt::format("Recovered at {}", address);
    if (kind == "address_changed")
        return fmt::format("Address changed from {} to {}",
                           text_member(d, "previous_address").value_or("no previous address"), address);
    if (kind == "vendor_changed") {
        // The vendor name sits one level down, in the "current" object; both a missing object and
        // a missing name give "Unknown vendor".
        const json::Value* current = member(d, "current");
        std::optional<std::string> name = current ? text_member(*current, "name") : std::nullopt;
        return fmt::format("Vendor changed to {}", name.value_or("Unknown vendor"));
    }
    if (kind == "scan_failed")
        return fmt::format("Repeated scan failure on {}", text_member(d, "interface").value_or("unknown interface"));
    if (kind == "device_attachment_moved")
        return fmt::format("Moved from {} to {}", attachment_summary(d, "expected"), attachment_summary(d, "observed"));
    if (kind == "device_attachment_restored") return fmt::format("Returned to {}", attachment_summary(d, "expected"));
    if (kind == "lldp_adjacency_lost")
        return fmt::format("Expected LLDP peer lost on {}", lldp_adjacency_summary(d, "expected"));
    if (kind == "lldp_adjacency_changed")
        return fmt::format("LLDP peer changed from {} to {}", lldp_adjacency_summary(d, "expected"),
                           lldp_adjacency_summary(d, "observed"));
    if (kind == "lldp_adjacency_restored")
        return fmt::format("Expected LLDP peer restored on {}", lldp_adjacency_summary(d, "expected"));
    return "Monitoring state changed";
}

}  // namespace

// Describes where a device is attached, from the nested object under the key. With device 3,
// interface 12 and VLAN 20 it gives "switch 3 ifIndex 12, VLAN 20".
std::string attachment_summary(const json::Value& details, std::string_view key) {
    const json::Value* k = member(details, key);
    if (!k) return "an unknown attachment";
    // A null member is present: its parts show as question marks.
    std::string text =
        fmt::format("switch {} ifIndex {}", number_or_question(signed_member(*k, "advertising_device_id")),
                    number_or_question(unsigned_member(*k, "interface_index")));
    // Unlike the two numbers before it, an absent VLAN is left out altogether and not shown as a
    // question mark.
    if (auto vlan = unsigned_member(*k, "vlan_id")) text += fmt::format(", VLAN {}", *vlan);
    return text;
}

// Describes a link to a neighbour, such as "device 3 ifIndex 7 → peer device 9"; the escaped bytes
// are the arrow in UTF-8. A null member counts as unknown here, whereas attachment_summary shows
// question marks for it.
std::string lldp_adjacency_summary(const json::Value& details, std::string_view key) {
    const json::Value* k = member(details, key);
    if (!k || k->is_null()) return "an unknown adjacency";
    const auto peer = signed_member(*k, "remote_device_id");
    return fmt::format("device {} ifIndex {} \xe2\x86\x92 {}",
                       number_or_question(signed_member(*k, "advertising_device_id")),
                       number_or_question(unsigned_member(*k, "local_interface_index")),
                       peer ? fmt::format("peer device {}", *peer) : std::string("peer ?"));
}

// Both time texts use the caller's now_ms, so all rows of a page can share one moment. The record
// is taken by value, and its severity is moved out only after the helpers have read the record.
EventView view(records::EventRecord record, const DeviceLabels& labels, std::uint64_t now_ms) {
    EventView v;
    v.id = record.id;
    v.occurred = formatting::time_view_at(record.occurred_at_ms, now_ms);
    v.kind_label = formatting::display_word(record.kind);
    v.device_id = record.device_id;
    v.device_label = device_label(record, labels);
    v.summary = details_text(record);
    v.acknowledged = record.acknowledged_at_ms.has_value();
    v.acknowledged_at = formatting::time_view_at(record.acknowledged_at_ms, now_ms);
    v.acknowledged_by = record.acknowledged_by.value_or("");
    v.severity = std::move(record.severity);
    return v;
}

// ---------------------------------------------------------------- the events page

std::expected<records::EventPage, std::string> load(const std::filesystem::path& socket, records::EventFilter filter,
                                                    std::uint32_t limit) {
    // Opens a client of its own for this single request. Of a failure only the message is kept,
    // because the page answers each load error with the same status.
    const control::ControlClient client(socket, std::chrono::seconds(2));
    auto page = control_client::request<records::EventPage>(
        client, control::command::EventPageWithDevices{std::move(filter), limit}, unexpected_event_response);
    if (!page) return std::unexpected(std::move(page.error().message));
    return std::move(*page);
}

// Keeps the whole error and not just its text, since acknowledge derives the HTTP status from it.
// On success it returns the daemon's message, which becomes the flash.
std::expected<std::string, ControlResponseError> request_acknowledgement(const std::filesystem::path& socket,
                                                                         std::int64_t id, std::string identity) {
    const control::ControlClient client(socket, std::chrono::seconds(2));
    auto result = control_client::mutate(client, control::command::EventAcknowledge{id, std::move(identity)},
                                         unexpected_acknowledgement_response);
    if (!result) return std::unexpected(std::move(result.error()));
    return std::move(result->message);
}

// The cursor is an argument, so one query can yield the links to the current, the older and the
// newest page; it is ignored when with_cursor is false. Severity "warning", a page size of 50 and
// cursor 120 give "/events?severity=warning&page_size=50&before=120".
std::string event_page_url(const EventQuery& query, bool with_cursor, std::int64_t cursor) {
    std::string pieces;
    auto add = [&](std::string_view key, std::string_view value) {
        if (!pieces.empty()) pieces += '&';
        pieces += key;
        pieces += '=';
        pieces += value;
    };
    // Absent and empty filters are both left out, so an unfiltered page keeps the plain "/events".
    // Filter texts pass through query_value, while the numbers are added as they are.
    auto add_text = [&](std::string_view key, const std::optional<std::string>& value) {
        if (value && !value->empty()) add(key, pagination::query_value(*value));
    };
    add_text("kind", query.kind);
    add_text("severity", query.severity);
    add_text("acknowledgement", query.acknowledgement);
    if (query.page_size) add("page_size", std::to_string(*query.page_size));
    if (with_cursor) add("before", std::to_string(cursor));
    return pieces.empty() ? std::string("/events") : "/events?" + pieces;
}

std::string return_target(std::string_view return_to) {
    // Checked before the daemon acknowledges: a target that cannot stand in
    // the Location header would turn a done acknowledgement into a failure.
    if (!page::valid_header_value(return_to)) return "/events";
    // Only the events page itself, with or without a query, is accepted. "/events?page_size=50" is
    // kept, while "/events/5", "/eventsx" or a full URL falls back to "/events", so the form
    // cannot send the browser elsewhere.
    if (return_to == "/events" || return_to.starts_with("/events?")) return std::string(return_to);
    return "/events";
}

namespace {

constexpr std::string_view invalid_filter_title = "Invalid event filter";
constexpr std::string_view unavailable_title = "Events unavailable";
constexpr std::string_view acknowledgement_failed_title = "Event acknowledgement failed";

// The device id is empty text when the event has none, so has_device tells the template whether
// there is a device to refer to.
frame::View event_row(const EventView& e) {
    frame::View row = frame::View::type::object;
    row.set("id", std::to_string(e.id));
    row.set("occurred", page::time_view(e.occurred));
    row.set("severity", e.severity);
    row.set("kind_label", e.kind_label);
    row.set("has_device", page::flag(e.device_id.has_value()));
    row.set("device_id", e.device_id ? std::to_string(*e.device_id) : std::string());
    row.set("device_label", e.device_label);
    row.set("summary", e.summary);
    row.set("acknowledged", page::flag(e.acknowledged));
    row.set("acknowledged_at", page::time_view(e.acknowledged_at));
    row.set("acknowledged_by", e.acknowledged_by);
    return row;
}

frame::View text_list(std::initializer_list<std::string_view> words) {
    frame::View list = frame::View::type::list;
    for (auto w : words) list.push_back(frame::View(std::string(w)));
    return list;
}

}  // namespace

// Lies outside the unnamed namespace because the overview draws its recent events with the same
// rows.
frame::View event_rows(const std::vector<EventView>& views) {
    frame::View list = frame::View::type::list;
    for (const auto& e : views) list.push_back(event_row(e));
    return list;
}

namespace {

// What the page checked before it asks the daemon.
struct PageRequest {
    EventQuery query;
    std::string token;
    records::EventFilter filter;
    std::uint32_t size = default_page_size;
};

// Steps 1 to 5: the query, the token, the filter and the page size. Plain
// functions around one small coroutine keep g++ 12's coroutine frames sound.
std::expected<PageRequest, http::Response> prepare_page(RequestContext& context) {
    auto query = page::read_query<EventQuery>(context.request);
    if (!query) return std::unexpected(std::move(query.error()));
    const auto token = context.session.issue_csrf();
    if (!token) return std::unexpected(http::Response(500));

    records::EventFilter filter;
    // The two words become a bool for the filter; an absent or empty value leaves it unset, so
    // both sorts of event are listed. Any other word is refused with 400.
    if (query->acknowledgement && !query->acknowledgement->empty()) {
        if (*query->acknowledgement == "unacknowledged")
            filter.acknowledged = false;
        else if (*query->acknowledgement == "acknowledged")
            filter.acknowledged = true;
        else
            return std::unexpected(page::error_page(400, invalid_filter_title, "unsupported acknowledgement filter"));
    }
    // An empty choice must stay unset here; copied as an empty string it would be a filter value
    // of its own. Whether a given word is allowed is left to validated() below.
    if (query->kind && !query->kind->empty()) filter.kind = query->kind;
    if (query->severity && !query->severity->empty()) filter.severity = query->severity;
    filter.before_id = query->before;
    auto validated = filter.validated();
    if (!validated) return std::unexpected(page::error_page(400, invalid_filter_title, validated.error().message()));
    const auto size = pagination::page_size(query->page_size, default_page_size);
    if (!size) return std::unexpected(page::error_page(400, "Invalid page size", size.error()));
    return PageRequest{std::move(*query), *token, std::move(*validated), *size};
}

// Takes the events by value because each record is moved into its row, and the request by
// reference because a second run of the job needs it unchanged.
frame::HtmlAnswer draw_page(const PageRequest& request, records::EventPage events, const std::string& flash,
                            http::JobMemory* build) {
    const EventQuery& query = request.query;

    // Includes the cursor of the page being viewed, so that acknowledging an event brings the user
    // back to the same page and not to the newest one. It always starts with "/events", the form
    // return_target accepts.
    const std::string current_url = event_page_url(query, query.before.has_value(), query.before.value_or(0));
    // Stays empty when the daemon reports nothing further; the flags below use that emptiness to
    // hide the link.
    const std::string older_url =
        events.next_before_id ? event_page_url(query, true, *events.next_before_id) : std::string();
    const std::uint64_t now = formatting::current_timestamp_ms();
    std::vector<EventView> rows;
    rows.reserve(events.events.size());
    // Passes an empty label map, so a row's device label comes from the record alone.
    for (auto& record : events.events) rows.push_back(view(std::move(record), {}, now));

    frame::Frame f;
    f.title = "Events";
    f.section = frame::Section::events;
    f.csrf_token = request.token;
    frame::View v = frame::page_view(f);
    v.set("flash", flash);
    v.set("has_flash", page::flag(!flash.empty()));
    v.set("kind", query.kind.value_or(""));
    v.set("severity", query.severity.value_or(""));
    v.set("acknowledgement", query.acknowledgement.value_or(""));
    v.set("kinds", text_list({"device_discovered", "address_changed", "device_unavailable", "device_recovered",
                              "device_attachment_moved", "device_attachment_restored", "lldp_adjacency_lost",
                              "lldp_adjacency_changed", "lldp_adjacency_restored", "vendor_changed", "scan_failed"}));
    v.set("severities", text_list({"info", "warning", "critical"}));
    v.set("acknowledgements", text_list({"unacknowledged", "acknowledged"}));
    v.set("page_sizes", page::page_size_options(request.size));
    v.set("count", std::to_string(rows.size()));
    v.set("has_events", page::flag(!rows.empty()));
    v.set("events", event_rows(rows));
    v.set("return_to", current_url);
    v.set("newest_url", event_page_url(query, false, 0));
    v.set("older_url", older_url);
    v.set("show_newest", page::flag(query.before.has_value()));
    v.set("show_older", page::flag(!older_url.empty()));
    v.set("has_pagination", page::flag(query.before.has_value() || !older_url.empty()));
    return frame::render("events", v, build);
}

// The outer error is a failed job and gives 500; the inner one is the text from load and gives
// 503. The outer must be tested first, since there is no inner result without it.
http::Response finish_page(std::expected<std::expected<frame::HtmlAnswer, std::string>, std::string> outcome) {
    if (!outcome) return page::error_page(500, unavailable_title, frame::worker_failed("event", outcome.error()));
    if (!*outcome) return page::error_page(503, unavailable_title, outcome->error());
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
    // The job holds its own copies, so nothing in it refers to this coroutine's locals. The shared
    // flash slot outlasts a single run, so a message taken from the session in one run is still
    // there for the next.
    auto job = [socket = context.state.socket, request = *request, session = context.session,
                flash = std::make_shared<std::optional<std::string>>(),
                memory = context.blocking.memory]() mutable -> std::expected<frame::HtmlAnswer, std::string> {
        // The filter is copied into the call and not moved, which leaves the request intact for
        // draw_page and for another run.
        auto events = load(socket, request.filter, request.size);
        if (!events) return std::unexpected(std::move(events.error()));
        // Taken only after a successful load, once: a run again (no room for
        // its build) shows it again.
        if (!*flash) *flash = session.take_flash();
        return draw_page(request, std::move(*events), **flash, memory.get());
    };
    auto pending = http::run_blocking(context.blocking, executor, std::move(job));
    auto outcome = co_await std::move(pending);
    co_return finish_page(std::move(outcome));
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// The checks run from cheap to costly, and the daemon is asked only after all have passed. The
// token is consumed after the id check, so a request with a bad id does not use it up.
boost::asio::awaitable<http::Response> acknowledge(RequestContext& context) {
    auto form = co_await page::read_form<EventAcknowledgeForm>(context.request);
    if (!form) co_return std::move(form.error());
    // A missing id becomes 0, which fails the same test as zero or a negative id and gives 404.
    const std::int64_t id = context.id.value_or(0);
    if (id < 1) co_return page::error_page(404, "Event not found", "Invalid event ID");
    if (!context.session.consume_csrf(form->csrf_token)) co_return page::invalid_token();
    std::string identity = context.user ? context.user->username : std::string(fallback_identity);
    // Worked out before the request, so nothing about the redirect is left to decide once the
    // event has been acknowledged.
    const std::string target = return_target(form->return_to);

    const auto executor = co_await boost::asio::this_coro::executor;
    // The lambda is not mutable, so who is copied on each call and the captured identity remains
    // whole if the job is run again.
    auto pending =
        http::run_blocking(context.blocking, executor, [socket = context.state.socket, id, who = std::move(identity)] {
            return request_acknowledgement(socket, id, who);
        });
    auto outcome = co_await std::move(pending);
    if (!outcome)
        co_return page::error_page(500, acknowledgement_failed_title,
                                   frame::worker_failed("event acknowledgement", outcome.error()));
    if (!*outcome) {
        // The status comes from the daemon's error, so different refusals can give different
        // statuses, unlike on the events page.
        const ControlResponseError& error = outcome->error();
        co_return page::error_page(error.http_status(true, true), acknowledgement_failed_title, error.message);
    }
    // Set only on success and before the redirect is returned, so the page the browser loads next
    // can show the message. The See Other answer makes that next request a GET, so reloading it
    // does not send the form again.
    context.session.set_flash(std::move(**outcome));
    co_return page::see_other(target);
}

}  // namespace corvane::web::events
