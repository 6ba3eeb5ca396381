#pragma once
// Scan history (GET "/scans") and the immediate scan request (POST "/scan").

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/records/scan.hpp"
#include "web/app/app.hpp"
#include "web/pages/formatting.hpp"
#include "web/core/forms.hpp"

namespace corvane::web::scans {

struct ScanQuery {
    std::optional<std::int64_t> before;
    std::optional<std::uint32_t> page_size;  // 25, 50 or 100; 25 when absent
};

struct ScanIssueView {
    std::string target;  // "General" when the issue names none
    std::string message;
};

struct ScanView {
    std::int64_t id = 0;
    std::string interface;
    std::string collector;
    std::string status;
    formatting::TimeView started;
    formatting::TimeView finished;
    std::string duration;
    std::uint64_t result_count = 0;
    std::vector<ScanIssueView> issues;
};

struct ScanViewPage {
    std::vector<ScanView> scans;
    std::optional<std::int64_t> next_before_id;
};

inline constexpr std::uint32_t default_page_size = 25;
inline constexpr std::string_view unexpected_history_response = "daemon returned an unexpected scan-history response";
inline constexpr std::string_view unexpected_scan_response = "daemon returned an unexpected scan response";

// "1.234s" below a minute, "1m 01.234s" from there; 0.000s when the finish
// lies before the start.
[[nodiscard]] std::string duration_text(std::uint64_t started_at_ms, std::uint64_t finished_at_ms);

// One run card at the page's clock reading.
[[nodiscard]] ScanView view(records::ScanRunSummary run, std::uint64_t now_ms);

// One `scan_page` request; the error is the text the page shows.
[[nodiscard]] std::expected<ScanViewPage, std::string> load(const std::filesystem::path& socket,
                                                            std::optional<std::int64_t> before, std::uint32_t limit);
// One `scan_run` mutation: the daemon's message.
[[nodiscard]] std::expected<std::string, std::string> request_scan(const std::filesystem::path& socket);

// "/scans?page_size=N" and "&before=C" with a cursor.
[[nodiscard]] std::string scan_page_url(std::optional<std::int64_t> cursor, std::uint32_t page_size);

[[nodiscard]] boost::asio::awaitable<http::Response> page(RequestContext& context);
[[nodiscard]] boost::asio::awaitable<http::Response> run(RequestContext& context);

}  // namespace corvane::web::scans

template <>
struct corvane::web::forms::FormRecord<corvane::web::scans::ScanQuery> {
    using R = corvane::web::scans::ScanQuery;
    static constexpr auto fields = Fields{
        form_field("before", &R::before),
        form_field("page_size", &R::page_size),
    };
};
