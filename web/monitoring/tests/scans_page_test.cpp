// Scan history and the scan request through `corvane-web serve` and the
// fake daemon.

#include <gtest/gtest.h>

#include "web/monitoring/scans.hpp"
#include "web/tests/browser/console_harness.hpp"
#include "web/monitoring/tests/monitoring_fixtures.hpp"

namespace corvane::web {
namespace {

using test_support::ConsoleHarness;
using test_support::Exchange;

// Throws the harness's error when it cannot start, so a test stops with the reason instead of
// running on without a console.
ConsoleHarness start_scans(const std::vector<std::string>& steps) {
    auto console = ConsoleHarness::start(test_support::script(steps));
    if (!console) throw std::runtime_error(console.error());
    return std::move(*console);
}

TEST(ScanDuration, SecondsThenMinutes) {
    // Below a minute the text has seconds only; 59,999 ms is the last such value. From 60,000 ms
    // on, the seconds are padded to two digits. Minutes are not carried into hours: 7,384,005 ms
    // is 123 minutes and 4,005 ms. A finish before the start gives zero instead of an unsigned
    // wrap.
    const struct {
        std::uint64_t start, finish;
        std::string_view text;
    } cases[] = {
        {36'000'000, 36'001'234, "1.234s"}, {0, 0, "0.000s"},          {0, 59'999, "59.999s"},
        {0, 60'000, "1m 00.000s"},          {0, 61'234, "1m 01.234s"}, {0, 7'384'005, "123m 04.005s"},
        {5'000, 4'000, "0.000s"},
    };
    for (const auto& c : cases) EXPECT_EQ(scans::duration_text(c.start, c.finish), c.text) << c.finish;
    // The page size is in every link, while "before" appears only when there is a cursor.
    EXPECT_EQ(scans::scan_page_url(std::nullopt, 25), "/scans?page_size=25");
    EXPECT_EQ(scans::scan_page_url(812, 50), "/scans?page_size=50&before=812");
}

// One page with a failed run and a successful one. The second is a copy of the first, so both
// share interface, times and result count and differ in id, status, collector and issues. The
// start is 10:00:00 on the first day of 1970 and the finish 61,234 ms later. `next` is the cursor
// of the older page, if there is one.
records::ScanPage runs(std::optional<std::int64_t> next) {
    records::ScanRunSummary failed;
    failed.id = 9;
    failed.interface = "eth0";
    failed.collector = "snmp";
    failed.status = "failed";
    failed.started_at_ms = 36'000'000;
    failed.finished_at_ms = 36'061'234;
    failed.result_count = 3;
    // An issue without an address is shown as "General", so the pair covers both forms of the
    // table's first cell.
    failed.issues = {{std::nullopt, "interface is down"}, {std::string("10.0.0.9"), "timeout"}};
    records::ScanRunSummary clean = failed;
    clean.id = 8;
    clean.status = "success";
    clean.collector = "arp";
    clean.issues.clear();
    return records::ScanPage{{failed, clean}, next};
}

TEST(ScansPage, RunCardsAndLinks) {
    // This one step serves both requests of the test; the page for "before=812" differs only by
    // what the console adds from the query.
    auto console = start_scans({test_support::answer("scan_page", runs(812))});
    auto client = console.client();
    Exchange page = client.get("/scans?page_size=50");
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_EQ(console.daemon().requests(),
              std::vector<std::string>{R"({"version":1,"command":"scan_page","before_id":null,"limit":50})"});
    // Each piece is searched by itself, so a failure names the missing one, but their order on the
    // page is not checked. The ampersand in the link is escaped because it stands in an HTML
    // attribute.
    for (const std::string_view piece : {
             "<title>Scan history \xc2\xb7 Corvane</title>",
             "<script src=\"/static/forms.js\" defer></script>",
             "<a href=\"/scans\" class=\"active\" aria-current=\"page\">Scans</a>",
             "<select id=\"scan-page-size\" name=\"page_size\" data-auto-submit>",
             "<option value=\"50\" selected>50</option>",
             "<button type=\"submit\" class=\"button-quiet\">Apply</button>",
             "<section class=\"panel scan-card\">",
             "<p class=\"eyebrow\">Run 9 / snmp</p>",
             "<h2><time datetime=\"1970-01-01T10:00:00Z\" title=\"1970-01-01T10:00:00Z\">",
             "<span class=\"scan-status scan-status-failed\">failed</span>",
             "<dt>Interface</dt><dd>eth0</dd>",
             "<dt>Started</dt><dd>1970-01-01T10:00:00Z</dd>",
             "<dt>Finished</dt><dd><time datetime=\"1970-01-01T10:01:01.234Z\"",
             "<dt>Duration</dt><dd>1m 01.234s</dd>",
             "<dt>Results</dt><dd>3</dd>",
             "aria-label=\"Issues for scan 9\"",
             "<tr><td>General</td><td>interface is down</td></tr>",
             "<tr><td>10.0.0.9</td><td>timeout</td></tr>",
             "<span class=\"scan-status scan-status-success\">success</span>",
             "<nav class=\"pagination\" aria-label=\"Scan history pages\">",
             "<a href=\"/scans?page_size=50&amp;before=812\">Older scans →</a>",
         })
        EXPECT_NE(page.body.find(piece), std::string::npos) << piece << "\n" << page.body;
    EXPECT_EQ(page.body.find("Issues for scan 8"), std::string::npos) << "a run without issues has no table";
    // The way back to the newest runs is offered only when the request itself had a "before"; the
    // second request below checks the other case.
    EXPECT_EQ(page.body.find("Newest scans"), std::string::npos);

    page = client.get("/scans?page_size=50&before=812");
    EXPECT_NE(page.body.find("<a href=\"/scans?page_size=50\">← Newest scans</a>"), std::string::npos);
    EXPECT_EQ(console.daemon().requests().back(), R"({"version":1,"command":"scan_page","before_id":812,"limit":50})");
}

TEST(ScansPage, EmptyHistoryAndRefusals) {
    auto console = start_scans({test_support::answer("scan_page", records::ScanPage{})});
    auto client = console.client();
    Exchange page = client.get("/scans");
    ASSERT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<p class=\"empty-state\">No scan runs have been recorded yet.</p>"), std::string::npos);
    EXPECT_NE(page.body.find("<option value=\"25\" selected>25</option>"), std::string::npos);
    EXPECT_EQ(page.body.find("Scan history pages"), std::string::npos);
    // The count after the one valid page is the baseline: the refusals below must leave it
    // unchanged, which shows that they are decided before the daemon is asked.
    const std::size_t asked = console.daemon().requests().size();

    // These values decode as numbers but break a rule of the page, and are answered with a full
    // error page. The second query is wrong twice and reports the cursor, so that is checked
    // before the page size.
    const struct {
        std::string query;
        std::string title, message;
    } cases[] = {
        {"before=0", "Invalid scan cursor", "scan cursor must be a positive ID"},
        {"before=-5&page_size=20", "Invalid scan cursor", "scan cursor must be a positive ID"},
        {"page_size=20", "Invalid page size", "page size must be 25, 50, or 100 rows"},
    };
    for (const auto& c : cases) {
        page = client.get("/scans?" + c.query);
        EXPECT_EQ(page.status, 400) << c.query;
        EXPECT_TRUE(test_support::shows_error(page.body, c.title, c.message)) << page.body;
    }
    // These fail earlier, in the query decoder: a word, a negative page size and a repeated key.
    // The answer is the decoder's plain text and not an error page.
    for (const std::string query : {"page_size=abc", "page_size=-25", "before=1&before=2"}) {
        page = client.get("/scans?" + query);
        EXPECT_EQ(page.status, 400) << query;
        EXPECT_TRUE(page.body.starts_with("Failed to deserialize query string: ")) << page.body;
    }
    EXPECT_EQ(console.daemon().requests().size(), asked);
    console.daemon().stop();
    page = client.get("/scans");
    EXPECT_EQ(page.status, 503);
    EXPECT_TRUE(test_support::shows_error(page.body, "Scan history unavailable", "control I/O error: ")) << page.body;
}

TEST(ScanRequest, RedirectsToTheOverviewWithTheNotice) {
    control::MutationResult done = test_support::mutation("scan_run", "scan completed");
    done.published_runs = 2;
    // The posts that reach the running daemon get the three scan_run steps in turn: an error, an
    // answer of the wrong kind, and success. The event page step serves the visits to /events.
    auto console =
        start_scans({test_support::failure("scan_run", "internal_error", "collector configuration is invalid", 1),
                     test_support::answer("scan_run", records::ScanPage{}, 1), test_support::answer("scan_run", done),
                     test_support::answer("event_page_with_devices", records::EventPage{})});
    auto client = console.client();
    // A page has to be loaded first, since the token comes from it. This is also the single daemon
    // request counted after the stale post.
    ASSERT_EQ(client.get("/events").status, 200);
    // The text is kept in a variable so that the very same token can be posted again after
    // failures and once more after it was spent.
    const std::string token = client.token();

    Exchange r = client.post("/scan", {{"csrf_token", "stale"}});
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "invalid or expired request token");
    EXPECT_TRUE(console.daemon().requests().size() == 1) << "no cycle starts without a token";

    // Failures answer 503 and store nothing: the same token serves again.
    r = client.post("/scan", {{"csrf_token", token}});
    EXPECT_EQ(r.status, 503);
    EXPECT_TRUE(test_support::shows_error(r.body, "Scan request failed", "collector configuration is invalid"));
    // A scan page is a valid answer of the daemon but not the result of a scan run, so it is
    // refused like a failure, and the token remains usable.
    r = client.post("/scan", {{"csrf_token", token}});
    EXPECT_EQ(r.status, 503);
    EXPECT_TRUE(
        test_support::shows_error(r.body, "Scan request failed", "daemon returned an unexpected scan response"));
    r = client.post("/scan", {{"csrf_token", token}});
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.one("location"), "/");
    EXPECT_EQ(console.daemon().requests().back(), R"({"version":1,"command":"scan_run"})");
    r = client.post("/scan", {{"csrf_token", token}});
    EXPECT_EQ(r.status, 403) << "a token serves once";
    // The notice waits for the next page that is shown. The refused post in between does not use
    // it up, and /events displays it although the redirect names "/".
    const Exchange page = client.get("/events");
    EXPECT_NE(page.body.find("<p class=\"notice\" role=\"status\">scan completed</p>"), std::string::npos);

    // A form without the token field fails in the form decoder with 422, unlike a wrong token,
    // which gives 403.
    r = client.post("/scan", {{"token", "x"}});
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(r.body, "Failed to deserialize form body: missing field `csrf_token`");
    // The first token is spent, so a new page supplies another. It must be loaded before the
    // daemon stops, because /events needs the daemon too.
    ASSERT_EQ(client.get("/events").status, 200);
    console.daemon().stop();
    r = client.post("/scan", {{"csrf_token", client.token()}});
    EXPECT_EQ(r.status, 503);
    EXPECT_TRUE(test_support::shows_error(r.body, "Scan request failed", "control I/O error: ")) << r.body;
}

}  // namespace
}  // namespace corvane::web
