/*
 * Shows the scan history page and runs a scan on request. For the history, the query is checked
 * first, then one pool job loads a page of runs from the daemon, turns them into display values
 * and draws the HTML. A scan request is checked for its CSRF token, waits for the daemon's answer
 * in the pool, and leaves that answer in the session as a flash message before redirecting to the
 * overview. Jobs work on copied values, while the session is touched only in the handlers, before
 * and after the job.
 */
#include "web/monitoring/scans.hpp"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "web/core/control_client.hpp"
#include "web/core/frame.hpp"
#include "web/http/blocking.hpp"
#include "web/pages/page_support.hpp"
#include "web/pages/pagination.hpp"

namespace corvane::web::scans {

// Below a minute the text is seconds with three decimals, 59,999 ms giving "59.999s". From a
// minute on, minutes come first: 125,042 ms gives "2m 05.042s". Minutes never roll over into
// hours, so an hour reads "60m 00.000s".
std::string duration_text(std::uint64_t started_at_ms, std::uint64_t finished_at_ms) {
    // The times are unsigned, so a finish before the start would wrap to a huge number; it counts
    // as zero and shows "0.000s".
    const std::uint64_t d = finished_at_ms < started_at_ms ? 0 : finished_at_ms - started_at_ms;
    if (d < 60'000) return fmt::format("{}.{:03}s", d / 1000, d % 1000);
    return fmt::format("{}m {:02}.{:03}s", d / 60'000, d / 1000 % 60, d % 1000);
}

// Takes the run by value so that its texts can be moved into the view. The caller passes the clock
// reading in, which keeps the relative times of all rows on one page consistent.
ScanView view(records::ScanRunSummary run, std::uint64_t now_ms) {
    ScanView v;
    v.id = run.id;
    v.started = formatting::time_view_at(run.started_at_ms, now_ms);
    v.finished = formatting::time_view_at(run.finished_at_ms, now_ms);
    v.duration = duration_text(run.started_at_ms, run.finished_at_ms);
    v.result_count = run.result_count;
    v.interface = std::move(run.interface);
    v.collector = std::move(run.collector);
    v.status = std::move(run.status);
    // An issue that names no target is listed under "General".
    for (auto& issue : run.issues)
        v.issues.push_back(ScanIssueView{issue.target.value_or("General"), std::move(issue.message)});
    return v;
}

std::expected<ScanViewPage, std::string> load(const std::filesystem::path& socket, std::optional<std::int64_t> before,
                                              std::uint32_t limit) {
    // Read once, before the request, and used for every run on the page.
    const std::uint64_t now = formatting::current_timestamp_ms();
    const control::ControlClient client(socket, std::chrono::seconds(2));
    auto page = control_client::request<records::ScanPage>(client, control::command::ScanPage{before, limit},
                                                           unexpected_history_response);
    if (!page) return std::unexpected(std::move(page.error().message));
    ScanViewPage out;
    // Passed on as received; when it is empty, the page offers no older runs.
    out.next_before_id = page->next_before_id;
    out.scans.reserve(page->scans.size());
    for (auto& run : page->scans) out.scans.push_back(view(std::move(run), now));
    return out;
}

// Success and failure are both plain text here, so only the expected's state tells the daemon's
// message from an error.
std::expected<std::string, std::string> request_scan(const std::filesystem::path& socket) {
    const control::ControlClient client(socket, std::chrono::seconds(2));
    auto result = control_client::mutate(client, control::command::ScanRun{}, unexpected_scan_response);
    if (!result) return std::unexpected(std::move(result.error().message));
    return std::move(result->message);
}

// The page size is always written, even when it is the default, so paging keeps the chosen size.
// Cursor 40 with size 25 gives "/scans?page_size=25&before=40".
std::string scan_page_url(std::optional<std::int64_t> cursor, std::uint32_t page_size) {
    std::string url = fmt::format("/scans?page_size={}", page_size);
    if (cursor) url += fmt::format("&before={}", *cursor);
    return url;
}

namespace {

constexpr std::string_view history_title = "Scan history unavailable";
constexpr std::string_view request_title = "Scan request failed";

// What the job needs from a request that passed the checks. It holds values only, so it can be
// copied into the job. The size here is the checked one; the query's own may be absent.
struct PageRequest {
    ScanQuery query;
    std::string token;
    std::uint32_t size = default_page_size;
};

// The checks before the daemon is asked; the token comes first, so a refused
// request still adds one.
std::expected<PageRequest, http::Response> prepare_page(RequestContext& context) {
    auto query = page::read_query<ScanQuery>(context.request);
    if (!query) return std::unexpected(std::move(query.error()));
    const auto token = context.session.issue_csrf();
    if (!token) return std::unexpected(http::Response(500));
    // An absent cursor means the newest page and passes; zero and negative values are refused with
    // 400 before the daemon is asked.
    if (query->before && *query->before < 1)
        return std::unexpected(page::error_page(400, "Invalid scan cursor", "scan cursor must be a positive ID"));
    const auto size = pagination::page_size(query->page_size, default_page_size);
    if (!size) return std::unexpected(page::error_page(400, "Invalid page size", size.error()));
    return PageRequest{*query, *token, *size};
}

frame::View card(const ScanView& s) {
    frame::View v = frame::View::type::object;
    v.set("id", std::to_string(s.id));
    v.set("interface", s.interface);
    v.set("collector", s.collector);
    v.set("status", s.status);
    v.set("started", page::time_view(s.started));
    v.set("finished", page::time_view(s.finished));
    v.set("duration", s.duration);
    v.set("result_count", std::to_string(s.result_count));
    frame::View issues = frame::View::type::list;
    for (const auto& issue : s.issues) {
        frame::View i = frame::View::type::object;
        i.set("target", issue.target);
        i.set("message", issue.message);
        issues.push_back(i);
    }
    v.set("has_issues", page::flag(!s.issues.empty()));
    v.set("issues", issues);
    return v;
}

frame::HtmlAnswer draw_page(const PageRequest& request, const ScanViewPage& loaded, http::JobMemory* build) {
    // An empty text stands for "no older page", and the flags below test for exactly that.
    const std::string older_url =
        loaded.next_before_id ? scan_page_url(loaded.next_before_id, request.size) : std::string();

    frame::Frame f;
    f.title = "Scan history";
    f.section = frame::Section::scans;
    f.csrf_token = request.token;
    f.scripts = {"forms.js"};
    frame::View v = frame::page_view(f);
    frame::View cards = frame::View::type::list;
    for (const auto& s : loaded.scans) cards.push_back(card(s));
    v.set("scans", cards);
    v.set("has_scans", page::flag(!loaded.scans.empty()));
    v.set("page_sizes", page::page_size_options(request.size));
    // Leaves the cursor out, which leads back to the first page, but keeps the page size.
    v.set("newest_url", scan_page_url(std::nullopt, request.size));
    v.set("older_url", older_url);
    // The request's cursor, not the loaded data, decides whether a newer page is offered. A first
    // page with more to come shows only the older link, the last of several only the newest link,
    // and a single page neither.
    v.set("show_newest", page::flag(request.query.before.has_value()));
    v.set("show_older", page::flag(!older_url.empty()));
    v.set("has_pagination", page::flag(request.query.before.has_value() || !older_url.empty()));
    return frame::render("scans", v, build);
}

// A job that failed to run gives 500; a daemon request that failed gives 503 with its message.
http::Response finish_page(std::expected<std::expected<frame::HtmlAnswer, std::string>, std::string> outcome) {
    if (!outcome) return page::error_page(500, history_title, frame::worker_failed("scan history", outcome.error()));
    if (!*outcome) return page::error_page(503, history_title, outcome->error());
    return page::from_answer(std::move(**outcome));
}

}  // namespace

boost::asio::awaitable<http::Response> page(RequestContext& context) {
    auto request = prepare_page(context);
    if (!request) co_return std::move(request.error());
    // Drawn in the job, as the topology page is: a large page is pool time,
    // taken in its client's turn, not the connections' threads' time.
    const auto executor = co_await boost::asio::this_coro::executor;
    // The job captures copies, not the context. Its own memory handle lasts for the whole call, so
    // the raw pointer taken from it stays valid while the page is drawn.
    auto job = [socket = context.state.socket, request = *request,
                memory = context.blocking.memory]() -> std::expected<frame::HtmlAnswer, std::string> {
        auto loaded = load(socket, request.query.before, request.size);
        if (!loaded) return std::unexpected(std::move(loaded.error()));
        return draw_page(request, *loaded, memory.get());
    };
    auto pending = http::run_blocking(context.blocking, executor, std::move(job));
    auto outcome = co_await std::move(pending);
    co_return finish_page(std::move(outcome));
}

namespace {

http::Response finish_run(RequestContext& context,
                          std::expected<std::expected<std::string, std::string>, std::string> outcome) {
    if (!outcome) return page::error_page(500, request_title, frame::worker_failed("scan", outcome.error()));
    if (!*outcome) return page::error_page(503, request_title, outcome->error());
    // The redirect shows no text of its own, so the daemon's message is put in the session first.
    // Failures set no flash; their text is on the error page.
    context.session.set_flash(std::move(**outcome));
    return page::see_other("/");
}

}  // namespace

boost::asio::awaitable<http::Response> run(RequestContext& context) {
    auto form = co_await page::read_form<forms::CsrfForm>(context.request);
    if (!form) co_return std::move(form.error());
    // Checked before the job is started, so a request with a bad token never reaches the daemon.
    if (!context.session.consume_csrf(form->csrf_token)) co_return page::invalid_token();
    const auto executor = co_await boost::asio::this_coro::executor;
    // Only the socket path goes into the job; the session is used again after the wait, in
    // finish_run.
    auto pending = http::run_blocking(context.blocking, executor,
                                      [socket = context.state.socket] { return request_scan(socket); });
    auto outcome = co_await std::move(pending);
    co_return finish_run(context, std::move(outcome));
}

}  // namespace corvane::web::scans
