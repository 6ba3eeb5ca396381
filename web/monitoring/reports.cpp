/*
 * Turns the device inventory into a CSV download. The request handler parses the query into a
 * device filter, then hands the daemon calls to the blocking pool, where a cursor walks the pages
 * and the rows are joined into one string. Failures travel as values in two layers: the outer one
 * says the job itself failed, the inner one why the export gave no file. The last step maps each
 * to an HTTP status, so a client gets either a complete file or an error page.
 */
#include "web/monitoring/reports.hpp"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "libs/csv/writer.hpp"
#include "libs/sys/overloaded.hpp"
#include "web/core/control_client.hpp"
#include "web/monitoring/dashboard.hpp"
#include "web/pages/formatting.hpp"
#include "web/core/frame.hpp"
#include "web/http/blocking.hpp"
#include "web/pages/page_support.hpp"
#include "web/pages/pagination.hpp"

namespace corvane::web::reports {

// The array fixes the order of the pairs, whatever order the request had them in.
std::string inventory_export_url(const dashboard::DeviceQuery& query) {
    std::string pairs;
    const std::pair<std::string_view, const std::optional<std::string>*> fields[] = {
        {"search", &query.search},         {"tag", &query.tag},   {"vendor", &query.vendor}, {"state", &query.state},
        {"monitoring", &query.monitoring}, {"role", &query.role}, {"sort", &query.sort},
    };
    for (const auto& [key, value] : fields) {
        // Absent and empty values are both dropped, so an empty search with tag "lab" gives
        // "/inventory.csv?tag=lab".
        if (!*value || (*value)->empty()) continue;
        if (!pairs.empty()) pairs += '&';
        pairs += fmt::format("{}={}", key, pagination::query_value(**value));
    }
    return pairs.empty() ? std::string("/inventory.csv") : "/inventory.csv?" + pairs;
}

std::string spreadsheet_safe(std::string_view text) {
    // Blanks are skipped only to find the deciding character; the text itself is kept whole, so "
    // =1+1" becomes "'  =1+1". Empty or all-blank text has no such character and passes unchanged.
    const auto first = text.find_first_not_of(" \t\r");
    if (first != std::string_view::npos) {
        const char c = text[first];
        if (c == '=' || c == '+' || c == '-' || c == '@') return "'" + std::string(text);
    }
    return std::string(text);
}

namespace {

// The order of the cells must match header_row in reports.hpp, column for column; a new column has
// to be added in both places.
std::vector<std::string> row(const records::DeviceSummary& d) {
    std::string tags;
    for (std::size_t i = 0; i < d.tags.size(); ++i) tags += (i ? ", " : "") + d.tags[i];
    std::vector<std::string> cells = {
        std::to_string(d.id),
        d.display_name.value_or(""),
        d.mac_address,
        d.current_address.value_or(""),
        d.interface.value_or(""),
        d.vendor.status,
        d.vendor.name.value_or(""),
        d.vendor.registry.value_or(""),
        d.vendor.prefix.value_or(""),
        std::string(records::text(d.role)),
        std::string(records::text(d.monitoring_level)),
        d.reachable ? "online" : "offline",
        d.snmp_available ? "true" : "false",
        d.pinned ? "true" : "false",
        std::move(tags),
        d.scan_status,
        formatting::format_timestamp_ms(d.last_seen_ms),
    };
    // Runs after the tags are joined, so that cell is judged by its first tag: "-old, lab" gets
    // the apostrophe, "lab, -old" does not.
    for (auto& cell : cells) cell = spreadsheet_safe(cell);
    return cells;
}

}  // namespace

std::expected<std::string, ExportError> export_inventory(const std::filesystem::path& socket,
                                                         const records::DeviceListFilter& filter) {
    const control::ControlClient client(socket, std::chrono::seconds(2));
    std::optional<records::DevicePageCursor> cursor;
    std::vector<records::DeviceSummary> devices;
    while (true) {
        auto page = control_client::device_page(client, filter, cursor, export_page_size);
        // A failure on a later page discards the devices already collected, so no partial file is
        // returned.
        if (!page) return std::unexpected(DaemonFailure{std::move(page.error())});
        // The first page's count already tells a selection too large to export.
        if (page->total_matching > export_bound) return std::unexpected(TooLarge{page->total_matching});
        for (auto& d : page->devices) devices.push_back(std::move(d));
        // The total is a separate figure from the daemon, so the devices really collected are
        // checked too. Exactly 1,000 still passes.
        if (devices.size() > export_bound) return std::unexpected(TooLarge{devices.size()});
        if (!page->next_cursor) break;
        cursor = std::move(page->next_cursor);
    }
    // The header row brings its own line end; with no matching devices it is the whole file.
    std::string file(header_row);
    for (const auto& d : devices) csv::append_record(file, row(d));
    return file;
}

namespace {

http::Response finish_export(std::expected<std::expected<std::string, ExportError>, std::string> outcome) {
    constexpr std::string_view failed_title = "Inventory export failed";
    if (!outcome) return page::error_page(500, failed_title, frame::worker_failed("inventory export", outcome.error()));
    // From here the job has run, and this layer tells a finished file from an export error.
    if (!*outcome) {
        return std::visit(
            sys::Overloaded{
                [](const TooLarge& e) {
                    return page::error_page(
                        413, "Inventory export is too large",
                        fmt::format("This export matches {} devices; the bounded CSV export supports at most {}. "
                                    "Narrow the inventory filters and try again.",
                                    e.count, export_bound));
                },
                [](const DaemonFailure& e) { return page::error_page(503, "Daemon unavailable", e.message); },
            },
            outcome->error());
    }
    http::Response r(200);
    r.set_header("content-type", "text/csv; charset=utf-8");
    r.set_header("content-disposition", fmt::format("attachment; filename=\"{}\"", file_name));
    // Keeps browsers and proxies from storing a copy of the inventory.
    r.set_header("cache-control", "no-store");
    // Both layers were checked above, so the double dereference reaches the file's text.
    r.set_body(std::move(**outcome));
    return r;
}

}  // namespace

boost::asio::awaitable<http::Response> inventory_csv(RequestContext& context) {
    auto query = page::read_query<dashboard::DeviceQuery>(context.request);
    if (!query) co_return std::move(query.error());
    auto filter = dashboard::device_filter(*query);
    if (!filter) co_return page::error_page(400, "Invalid device filter", filter.error());
    const auto executor = co_await boost::asio::this_coro::executor;
    // The job captures its own copies of the socket path and the filter and uses nothing else of
    // the request.
    auto pending = http::run_blocking(context.blocking, executor, [socket = context.state.socket, f = *filter] {
        return export_inventory(socket, f);
    });
    auto outcome = co_await std::move(pending);
    co_return finish_export(std::move(outcome));
}

}  // namespace corvane::web::reports
