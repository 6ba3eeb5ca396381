/*
 * Serves two paged tables of a device's stored evidence, LLDP neighbours and bridge forwarding
 * entries, and builds the printable rows for both. One handler template does the work for each
 * table: it decodes the query, issues a form token, checks the query's values, and passes a job to
 * the blocking pool that loads and renders. The job asks the daemon for the device's name and then
 * for one page of records, over a single client. Each record becomes a struct of display strings
 * and then template data. Paging goes by cursor, so a link carries the time and ID to continue
 * from and no page number.
 */
#include "web/devices/evidence_page.hpp"

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "web/devices/device_common.hpp"
#include "web/pages/page_support.hpp"
#include "web/http/blocking.hpp"

namespace corvane::web::evidence_page {
namespace {

namespace asio = boost::asio;

// Given to the one client that load_page uses for both the name request and the page request.
constexpr auto control_timeout = std::chrono::seconds(2);

// Puts the subtype in front of the value, as in mac_address:00:11:22:33:44:55. The value may hold
// colons of its own, so only the first one separates the two.
template <class E>
std::string identifier(E subtype, std::string_view value) {
    return fmt::format("{}:{}", json::enum_text(subtype), value);
}

// Tests for presence and not for the number, so a stored 0 prints as 0 and only a missing value
// gets the absent text.
template <class I>
std::string number_or_absent(const std::optional<I>& value) {
    return value ? std::to_string(*value) : std::string(absent_text);
}

frame::View flag(bool on) { return on ? frame::View::type::bool_true : frame::View::type::bool_false; }

// What differs between the two pages.
struct LldpKind {
    using Page = records::LldpNeighborPage;
    using Row = LldpNeighborView;
    // Goes into the newest and older links, so it has to equal the last part of the route. The
    // handler also compares it with the literal lldp to choose the template's branch.
    static constexpr std::string_view word = "lldp";
    // Names the job in the error page shown when the pool reports a failure.
    static constexpr std::string_view worker = "LLDP evidence";
    static constexpr std::string_view title = "LLDP evidence";
    static auto load(const std::filesystem::path& socket, std::int64_t id,
                     std::optional<records::EvidencePageCursor> cursor, std::uint32_t limit) {
        return load_lldp(socket, id, cursor, limit);
    }
    // Returns a reference because the handler moves the records out of the page in place.
    static auto& rows(Page& page) { return page.neighbors; }
    static Row view(records::LldpNeighborRecord r, std::uint64_t now) { return lldp_view(std::move(r), now); }
};

struct ForwardingKind {
    using Page = records::BridgeForwardingPage;
    using Row = BridgeForwardingView;
    // Part of the links like the other kind's word. The handler takes a word other than lldp to
    // mean the forwarding branch.
    static constexpr std::string_view word = "forwarding";
    static constexpr std::string_view worker = "forwarding evidence";
    static constexpr std::string_view title = "Forwarding evidence";
    static auto load(const std::filesystem::path& socket, std::int64_t id,
                     std::optional<records::EvidencePageCursor> cursor, std::uint32_t limit) {
        return load_forwarding(socket, id, cursor, limit);
    }
    static auto& rows(Page& page) { return page.entries; }
    static Row view(records::BridgeForwardingRecord r, std::uint64_t now) { return forwarding_view(std::move(r), now); }
};

// Refuses bad input before pool time is spent: decoding errors first, then a missing token, then
// values out of range. Only a valid query reaches the job.
template <class Kind>
asio::awaitable<http::Response> evidence_handler(RequestContext& context) {
    // A missing id becomes 0 and is sent to the daemon like other numbers. The page's status then
    // follows from the daemon's answer.
    const std::int64_t id = context.id.value_or(0);
    auto query = forms::read_query<EvidenceQuery>(context.request.query().value_or(""));
    if (!query)
        co_return http::text_response(static_cast<unsigned>(query.error().status), std::move(query.error().body));
    // Issued here and copied into the job, so the session is not touched from a pool thread.
    const auto token = context.session.issue_csrf();
    if (!token) co_return http::Response(500);
    auto valid = validated_query(*query);
    if (!valid) co_return page::error_page(400, "Invalid evidence page", valid.error());
    const auto [cursor, page_size] = *valid;

    // Drawn in the job, as the topology page is: a large page is pool time,
    // taken in its client's turn, not the connections' threads' time.
    auto executor = co_await asio::this_coro::executor;
    // Captures are copies because the job runs on a pool thread, apart from this coroutine's
    // locals. The job also keeps its own memory handle, whose pointer it passes to render.
    auto job = [socket = context.state.socket, id, cursor = cursor, page_size = page_size, token = *token,
                memory = context.blocking.memory]() -> std::expected<frame::HtmlAnswer, ControlResponseError> {
        auto loaded = Kind::load(socket, id, cursor, page_size);
        if (!loaded) return std::unexpected(std::move(loaded.error()));
        // Bound by reference, so moving the records below empties them in the loaded page without
        // copying the list.
        auto& [label, page] = *loaded;

        frame::Frame f;
        f.title = fmt::format("{} · {}", Kind::title, label);
        f.csrf_token = token;
        f.scripts = {"forms.js"};
        frame::View view = frame::page_view(f);
        view.set("id", std::to_string(id));
        view.set("label", label);
        // Sets just one of the two flags; the other stays unset in the view.
        view.set(std::string(Kind::word) == "lldp" ? "is_lldp" : "is_forwarding", flag(true));
        view.set("kind", std::string(Kind::word));
        // Read once, so that the times in all rows are relative to the same moment.
        const std::uint64_t now = formatting::current_timestamp_ms();
        frame::View rows = frame::View::type::list;
        for (auto& record : Kind::rows(page)) rows.push_back(to_view(Kind::view(std::move(record), now)));
        // Still correct after the loop: moving from the records leaves the vector's length as it
        // was.
        view.set("has_rows", flag(!Kind::rows(page).empty()));
        view.set("rows", rows);
        const std::string newest = newest_url(id, Kind::word, page_size);
        // Built only if the daemon returned a next cursor. Without one there is no older link, and
        // show_older below turns false.
        const std::string older = page.next_cursor ? evidence_url(id, Kind::word, *page.next_cursor, page_size) : "";
        view.set("newest_url", newest);
        view.set("older_url", older);
        // A cursor in the request means the reader has left the first page. The link goes back to
        // the first page and not one page up, since the cursor only leads onward.
        view.set("show_newer", flag(cursor.has_value()));
        view.set("show_older", flag(!older.empty()));
        // A first page that holds all the evidence has neither link, so the whole pagination block
        // is hidden.
        view.set("show_pagination", flag(cursor.has_value() || !older.empty()));
        frame::View sizes = frame::View::type::list;
        // The same three sizes that validated_query accepts. Change both together, or the menu
        // offers a size that is refused, or a valid page shows none selected.
        for (const std::uint32_t size : {25u, 50u, 100u}) {
            frame::View option = frame::View::type::object;
            option.set("value", std::to_string(size));
            option.set("selected", flag(size == page_size));
            sizes.push_back(option);
        }
        view.set("page_sizes", sizes);
        return frame::render("evidence", view, memory.get());
    };
    auto pending = http::run_blocking(context.blocking, executor, std::move(job));
    auto outcome = co_await std::move(pending);
    // Two layers of failure: the outer one is the pool's and gives 500, the inner one is the
    // daemon request's and brings its own status and message.
    if (!outcome)
        co_return page::error_page(500, "Evidence unavailable", frame::worker_failed(Kind::worker, outcome.error()));
    if (!*outcome) {
        const auto& error = outcome->error();
        co_return page::error_page(error.http_status(false, true), "Evidence unavailable", error.message);
    }
    co_return page::from_answer(std::move(**outcome));
}

// Asks for the name first. If that fails, its error is returned and the page request is never
// sent, so an unknown device costs one request.
template <class Page>
std::expected<std::pair<std::string, Page>, ControlResponseError> load_page(const std::filesystem::path& socket,
                                                                            std::int64_t id,
                                                                            control_client::Command command,
                                                                            std::string_view unexpected) {
    const control::ControlClient client(socket, control_timeout);
    auto label = device_name(client, id);
    if (!label) return std::unexpected(std::move(label.error()));
    auto page = control_client::request<Page>(client, std::move(command), unexpected);
    if (!page) return std::unexpected(std::move(page.error()));
    return std::pair{std::move(*label), std::move(*page)};
}

}  // namespace

// Takes the record by value so that strings can be moved out of it, and the time as a parameter so
// that a caller can use one clock reading for many rows.
LldpNeighborView lldp_view(records::LldpNeighborRecord record, std::uint64_t now) {
    LldpNeighborView v;
    v.local_port = identifier(record.local_port_subtype, record.local_port_value);
    v.interface_index = number_or_absent(record.local_interface_index);
    v.remote_chassis = identifier(record.remote_chassis_subtype, record.remote_chassis_value);
    v.remote_port = identifier(record.remote_port_subtype, record.remote_port_value);
    v.remote_device = number_or_absent(record.remote_device_id);
    v.resolution = formatting::display_word(json::enum_text(record.remote_resolution));
    for (const auto& address : record.management_addresses) {
        if (!v.management_address.empty()) v.management_address += ", ";
        v.management_address += address.canonical_value;
    }
    if (record.management_addresses.empty()) v.management_address = absent_text;
    v.remote_system = record.remote_system_name ? std::move(*record.remote_system_name) : std::string(absent_text);
    v.observed = formatting::time_view_at(record.last_observed_ms, now);
    v.advertising_device_id = record.advertising_device_id;
    v.active = record.active;
    return v;
}

BridgeForwardingView forwarding_view(records::BridgeForwardingRecord record, std::uint64_t now) {
    BridgeForwardingView v;
    v.endpoint_mac_address = std::move(record.endpoint_mac_address);
    v.interface_index = number_or_absent(record.interface_index);
    v.remote_device = number_or_absent(record.remote_device_id);
    v.resolution = formatting::display_word(json::enum_text(record.remote_resolution));
    v.fdb_status = std::string(json::enum_text(record.fdb_status));
    v.confidence = std::string(json::enum_text(record.confidence));
    v.source_reference = std::move(record.source_reference);
    v.observed = formatting::time_view_at(record.last_observed_ms, now);
    v.advertising_device_id = record.advertising_device_id;
    v.bridge_port = record.bridge_port;
    v.active = record.active;
    return v;
}

// The keys are the names the template looks up, so a renamed key has to change there too. Numbers
// are stored as text.
frame::View to_view(const LldpNeighborView& row) {
    frame::View v = frame::View::type::object;
    v.set("local_port", row.local_port);
    v.set("interface_index", row.interface_index);
    v.set("remote_chassis", row.remote_chassis);
    v.set("remote_port", row.remote_port);
    v.set("remote_device", row.remote_device);
    v.set("resolution", row.resolution);
    v.set("management_address", row.management_address);
    v.set("remote_system", row.remote_system);
    v.set("observed", page::time_view(row.observed));
    v.set("advertising_device_id", std::to_string(row.advertising_device_id));
    v.set("active", flag(row.active));
    return v;
}

frame::View to_view(const BridgeForwardingView& row) {
    frame::View v = frame::View::type::object;
    v.set("endpoint_mac_address", row.endpoint_mac_address);
    v.set("interface_index", row.interface_index);
    v.set("remote_device", row.remote_device);
    v.set("resolution", row.resolution);
    v.set("fdb_status", row.fdb_status);
    v.set("confidence", row.confidence);
    v.set("source_reference", row.source_reference);
    v.set("observed", page::time_view(row.observed));
    v.set("advertising_device_id", std::to_string(row.advertising_device_id));
    v.set("bridge_port", std::to_string(row.bridge_port));
    v.set("active", flag(row.active));
    return v;
}

// The cursor is judged before the size, so a query with both wrong reports the cursor.
std::expected<std::pair<std::optional<records::EvidencePageCursor>, std::uint32_t>, std::string> validated_query(
    const EvidenceQuery& query) {
    std::optional<records::EvidencePageCursor> cursor;
    // Presence decides, not value: observed=0 counts as given.
    if (query.observed && query.cursor_id) {
        auto checked = records::EvidencePageCursor{*query.observed, *query.cursor_id}.validated();
        if (!checked) return std::unexpected(checked.error().message());
        // Compared as unsigned, so nothing wraps: 9223372036854775807 passes and
        // 9223372036854775808 is refused.
        if (checked->last_observed_ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::unexpected(std::string(malformed_cursor));
        // Reached only with both parts present and checked. Without either part the cursor stays
        // unset, which asks for the first page.
        cursor = *checked;
    } else if (query.observed || query.cursor_id) {
        return std::unexpected(std::string("evidence cursor is incomplete"));
    }
    const std::uint32_t size = query.page_size.value_or(default_page_size);
    if (size != 25 && size != 50 && size != 100)
        return std::unexpected(std::string("page size must be 25, 50, or 100 rows"));
    return std::pair{cursor, size};
}

std::string newest_url(std::int64_t id, std::string_view kind, std::uint32_t page_size) {
    return fmt::format("/devices/{}/{}?page_size={}", id, kind, page_size);
}

// Extends newest_url, whose question mark is already in place, so the older link keeps the chosen
// page size. The ampersands are raw here and are escaped when the page is rendered.
std::string evidence_url(std::int64_t id, std::string_view kind, const records::EvidencePageCursor& cursor,
                         std::uint32_t page_size) {
    return fmt::format("{}&observed={}&cursor_id={}", newest_url(id, kind, page_size), cursor.last_observed_ms,
                       cursor.id);
}

// Returns the daemon's error unchanged, so the caller can still derive a status from it.
std::expected<std::string, ControlResponseError> device_name(const control::ControlClient& client, std::int64_t id) {
    auto detail = control_client::request<records::DeviceDetail>(client, control::command::DeviceShow{id},
                                                                 "daemon returned an unexpected device response");
    if (!detail) return std::unexpected(std::move(detail.error()));
    auto& device = detail->device;
    return device.display_name ? std::move(*device.display_name) : std::move(device.mac_address);
}

std::expected<std::pair<std::string, records::LldpNeighborPage>, ControlResponseError> load_lldp(
    const std::filesystem::path& socket, std::int64_t id, std::optional<records::EvidencePageCursor> cursor,
    std::uint32_t limit) {
    // The literal true is include_stale: the page lists neighbours that are no longer active as
    // well.
    return load_page<records::LldpNeighborPage>(socket, id, control::command::LldpNeighborPage{id, true, cursor, limit},
                                                "daemon returned an unexpected LLDP-page response");
}

std::expected<std::pair<std::string, records::BridgeForwardingPage>, ControlResponseError> load_forwarding(
    const std::filesystem::path& socket, std::int64_t id, std::optional<records::EvidencePageCursor> cursor,
    std::uint32_t limit) {
    // Stale entries are included here too, and an unset cursor starts at the newest entry.
    return load_page<records::BridgeForwardingPage>(socket, id,
                                                    control::command::BridgeForwardingPage{id, true, cursor, limit},
                                                    "daemon returned an unexpected forwarding-page response");
}

asio::awaitable<http::Response> lldp_page(RequestContext& context) {
    co_return co_await evidence_handler<LldpKind>(context);
}

asio::awaitable<http::Response> forwarding_page(RequestContext& context) {
    co_return co_await evidence_handler<ForwardingKind>(context);
}

}  // namespace corvane::web::evidence_page
