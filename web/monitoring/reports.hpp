#pragma once
// The inventory CSV export (GET "/inventory.csv"): the overview's filter
// and order, at most 1,000 devices collected 100 at a time, every cell made
// safe for spreadsheets.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "libs/records/device.hpp"
#include "libs/records/requests.hpp"
#include "web/app/app.hpp"

namespace corvane::web::dashboard {
struct DeviceQuery;
}

namespace corvane::web::reports {

inline constexpr std::uint64_t export_bound = 1'000;
inline constexpr std::uint32_t export_page_size = 100;
inline constexpr std::string_view file_name = "corvane-inventory.csv";
inline constexpr std::string_view header_row =
    "device_id,display_name,mac_address,current_address,interface,vendor_status,vendor_name,vendor_registry,"
    "vendor_prefix,role,monitoring_level,state,snmp_available,pinned,tags,scan_status,last_seen_utc\r\n";

// Why an export gave no file.
struct TooLarge {
    std::uint64_t count = 0;
    friend bool operator==(const TooLarge&, const TooLarge&) = default;
};
struct DaemonFailure {
    std::string message;
    friend bool operator==(const DaemonFailure&, const DaemonFailure&) = default;
};
using ExportError = std::variant<TooLarge, DaemonFailure>;

// "/inventory.csv?search=…&tag=…&vendor=…&state=…&monitoring=…&role=…&sort=…"
// with the query's non-empty values; never the cursor or the page size.
[[nodiscard]] std::string inventory_export_url(const dashboard::DeviceQuery& query);

// A leading "=", "+", "-" or "@" (after blanks, tabs and CRs) gets an
// apostrophe before the whole text.
[[nodiscard]] std::string spreadsheet_safe(std::string_view text);

// The file's bytes: the header row and one row per device, in the daemon's
// order. A cell is quoted when RFC 4180 asks, and when it holds ";".
[[nodiscard]] std::expected<std::string, ExportError> export_inventory(const std::filesystem::path& socket,
                                                                       const records::DeviceListFilter& filter);

[[nodiscard]] boost::asio::awaitable<http::Response> inventory_csv(RequestContext& context);

}  // namespace corvane::web::reports
