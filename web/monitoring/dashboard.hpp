/*
 * Holds the types that carry an overview request from query to page, and the functions that
 * convert between them. A DeviceQuery becomes a records::DeviceListFilter through device_filter,
 * load_dashboard uses that filter to fill a DashboardLoad, and page ties the steps together. The
 * view structs hold mostly finished display text, so drawing needs no further requests. The limits
 * below are shared by the load and the page.
 */
#pragma once
// The overview (GET "/"): the device query and its filter, the ten-request
// data load, and the page.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/control/protocol.hpp"
#include "libs/records/device.hpp"
#include "libs/records/requests.hpp"
#include "web/app/app.hpp"
#include "web/monitoring/events.hpp"
#include "web/pages/formatting.hpp"
#include "web/core/forms.hpp"

namespace corvane::web::dashboard {

// The overview's query; the role and sort words use hyphens
// ("access-point", "iot-device", "last-seen"). Also read by the export.
struct DeviceQuery {
    std::optional<std::string> search;
    std::optional<std::string> tag;
    std::optional<std::string> vendor;
    std::optional<std::string> state;       // "online", "offline"
    std::optional<std::string> monitoring;  // "observed", "monitored", "critical"
    std::optional<std::string> role;
    std::optional<std::string> sort;
    // The position as encoded text. It is decoded and checked against the sort before use, and
    // device_page_url takes its cursor as an argument instead of reading this one.
    std::optional<std::string> cursor;
    std::optional<std::uint32_t> page_size;  // 25, 50 or 100; 25 when absent
};

// One table row, made by dashboard_device from a record. The texts are ready to show: tags are
// already joined with commas and a missing address has its placeholder.
struct DashboardDevice {
    std::int64_t id = 0;
    std::string label;
    std::string address;
    std::string mac_address;
    std::string vendor;
    formatting::TimeView last_seen;
    std::string tags;
    std::string monitoring;
    std::string role;
    bool online = false;
    bool snmp_available = false;
    bool pinned = false;
};

struct InfrastructureView {
    std::int64_t id = 0;
    std::string label;
    std::string role;
    std::string state;  // "Online" or "Offline"
    std::string address;
};

// One gateway row. device_id may be set while device_label still holds the fallback text, since
// labels are known only for devices loaded for the same page.
struct GatewayView {
    std::string next_hop;
    std::string interface;
    std::string confidence;
    std::string resolution;
    std::string source;
    std::uint32_t metric = 0;
    formatting::TimeView observed;
    std::optional<std::int64_t> device_id;
    std::string device_label;
};

// The complete result of a load; a failed request yields an error in its place, so no caller sees
// it half filled.
struct DashboardLoad {
    control::ServiceStatus status;
    records::InventorySummary summary;
    std::vector<DashboardDevice> devices;
    std::uint64_t total_matching = 0;
    std::optional<records::DevicePageCursor> next_cursor;
    std::vector<InfrastructureView> infrastructure;
    std::vector<GatewayView> gateways;
    formatting::ActivityChart activity;
    std::vector<events::EventView> events;
    // The moment that all relative times in this load were computed against, kept so that drawing
    // can use it for the registry's age too.
    std::uint64_t now_ms = 0;
};

inline constexpr std::uint32_t default_page_size = 25;
// Applied to each of the five infrastructure roles: 5 times 2 gives the 10 of preview_rows.
// Raising this alone fetches more devices but shows no more rows.
inline constexpr std::uint32_t preview_per_role = 2;
inline constexpr std::size_t preview_rows = 10;
inline constexpr std::uint32_t gateway_limit = 100;
// The number of events asked for to draw the chart; the first recent_event_rows of the same reply
// fill the table, so this must not be the smaller of the two.
inline constexpr std::uint32_t activity_event_limit = 500;
inline constexpr std::size_t recent_event_rows = 20;
inline constexpr std::string_view unexpected_device_response = "daemon returned an unexpected device response";
inline constexpr std::string_view unexpected_gateway_response = "daemon returned an unexpected gateway response";

// The validated filter of the query's search, tag, vendor, state,
// monitoring, role and sort, or the refusal text.
[[nodiscard]] std::expected<records::DeviceListFilter, std::string> device_filter(const DeviceQuery& query);

// "/?search=…&…&page_size=N&cursor=…", or "/" with no part.
[[nodiscard]] std::string device_page_url(const DeviceQuery& query, const std::optional<std::string>& cursor);

[[nodiscard]] DashboardDevice dashboard_device(records::DeviceSummary device, std::uint64_t now_ms);

// The ten requests, one after another; the first failure's text ends it.
[[nodiscard]] std::expected<DashboardLoad, std::string> load_dashboard(const std::filesystem::path& socket,
                                                                       records::DeviceListFilter filter,
                                                                       std::optional<records::DevicePageCursor> cursor,
                                                                       std::uint32_t page_size);

// Both the refusal of a bad query and a failed load come back as ordinary responses. The context
// is taken by reference and must outlive the coroutine.
[[nodiscard]] boost::asio::awaitable<http::Response> page(RequestContext& context);

}  // namespace corvane::web::dashboard

// Ties each query parameter to its member. device_page_url writes the same names, so a renamed
// field has to change in both places. The specialization must be visible before forms code is
// first used with DeviceQuery.
template <>
struct corvane::web::forms::FormRecord<corvane::web::dashboard::DeviceQuery> {
    using R = corvane::web::dashboard::DeviceQuery;
    static constexpr auto fields = Fields{
        form_field("search", &R::search),
        form_field("tag", &R::tag),
        form_field("vendor", &R::vendor),
        form_field("state", &R::state),
        form_field("monitoring", &R::monitoring),
        form_field("role", &R::role),
        form_field("sort", &R::sort),
        form_field("cursor", &R::cursor),
        form_field("page_size", &R::page_size),
    };
};
