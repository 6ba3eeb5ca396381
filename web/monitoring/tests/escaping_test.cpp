// Every text the daemon sends reaches the pages escaped, in element text and
// in attributes (title, value, class suffixes), on the overview, the events
// page and the scan history.

#include <gtest/gtest.h>

#include "web/tests/browser/console_harness.hpp"
#include "web/monitoring/tests/monitoring_fixtures.hpp"

namespace corvane::web {
namespace {

using test_support::Exchange;

// Plants one hostile text in the daemon's answers and looks for its escaped form wherever a page
// prints it. It holds the five characters that matter in HTML, plus a line break that passes
// through unchanged and a final x that shows nothing was cut off. Each page is checked twice: the
// raw text must be absent, and the escaped text must be present in its exact surroundings, so a
// field that is simply not printed fails as well.
const std::string evil = "<b>&\"'\nx";
const std::string escaped = "&lt;b&gt;&amp;&quot;&apos;\nx";

// Resumes one character after each hit, so overlapping occurrences count too.
std::size_t count(const std::string& html, const std::string& piece) {
    std::size_t n = 0;
    for (auto at = html.find(piece); at != std::string::npos; at = html.find(piece, at + 1)) ++n;
    return n;
}

// One console serves all pages. The overview is loaded once for the form token, then the scan is
// posted, and the second overview is the one examined because it carries the notice.
TEST(Escaping, DaemonTextsOnEveryPage) {
    auto d = test_support::device(5, evil, 0);
    d.display_name = evil;
    d.current_address = evil;
    d.tags = {evil};
    d.vendor = records::DeviceVendor{"assigned", evil, std::nullopt, std::nullopt};
    records::DevicePage page{{d}, 1, std::nullopt};
    control::ServiceStatus status;
    status.database.integrity_check = evil;
    records::GatewayEvidence gateway;
    gateway.next_hop = evil;
    gateway.interface = evil;
    // In the raw string, \" and \n are JSON escapes, so the decoded address equals evil.
    auto event = test_support::event_record(3, "device_discovered", 0, R"({"address":"<b>&\"'\nx"})");
    event.severity = evil;
    event.device_name = evil;
    event.device_id = 5;
    // An unknown kind has no wording of its own and is shown as its label, which is another way
    // for daemon text to reach the page.
    auto odd_kind = test_support::event_record(2, evil, 0);
    records::EventPage events{{event, odd_kind}, std::nullopt};
    records::ScanRunSummary run;
    run.id = 2;
    run.interface = evil;
    run.collector = evil;
    run.status = evil;
    run.issues = {{evil, evil}};
    // A copy of the device with a role, so the infrastructure table has a row to print.
    auto server = d;
    server.role = records::DeviceRole::server;

    // Earlier steps win, so the server list must stand before the general device_list answer,
    // which then covers the other roles with an empty list.
    auto console = test_support::ConsoleHarness::start(test_support::script({
        test_support::answer("status", status),
        test_support::answer("inventory_summary", records::InventorySummary{}),
        test_support::answer("device_page", page),
        test_support::answer("device_list", std::vector<records::DeviceSummary>{server}, 0, "\"role\":\"server\""),
        test_support::answer("device_list", std::vector<records::DeviceSummary>{}),
        test_support::answer("gateway_list", std::vector<records::GatewayEvidence>{gateway}),
        test_support::answer("event_page_with_devices", events),
        test_support::answer("scan_page", records::ScanPage{{run}, std::nullopt}),
        test_support::answer("scan_run", test_support::mutation("scan_run", evil)),
    }));
    ASSERT_TRUE(console) << console.error();
    auto client = console->client();

    Exchange overview = client.get("/");
    ASSERT_EQ(overview.status, 200) << overview.body;
    ASSERT_EQ(client.post("/scan", {{"csrf_token", client.token()}}).status, 303);
    // Comes directly after the post, since the notice is shown only once and another page might
    // take it.
    overview = client.get("/");
    ASSERT_EQ(overview.status, 200);
    const Exchange events_page = client.get("/events");
    ASSERT_EQ(events_page.status, 200);
    const Exchange scans = client.get("/scans");
    ASSERT_EQ(scans.status, 200);

    // The search covers the whole body, so the pages' own markup must not use a plain b element,
    // or this check would fail without any escaping error.
    for (const Exchange* page : std::initializer_list<const Exchange*>{&overview, &events_page, &scans}) {
        EXPECT_EQ(page->body.find("<b>"), std::string::npos) << page->body;
        EXPECT_EQ(page->body.find("&\"'"), std::string::npos);
    }
    for (const std::string& piece : {
             "<p class=\"notice\" role=\"status\">" + escaped + "</p>",
             "title=\"" + escaped + "\">" + escaped + "</td>",  // vendor and tags cells
             "<span class=\"severity severity-" + escaped + "\">" + escaped + "</span>",
             "<a href=\"/devices/5\">" + escaped + "</a>",
             "<td class=\"mono\">" + escaped + "</td>",
             "<span>Database " + escaped + "</span>",
             "<td>Discovered at " + escaped + "</td>",
         })
        EXPECT_GE(count(overview.body, piece), 1u) << piece << "\n" << overview.body;
    // An exact count, because with "at least one" either the vendor or the tags cell could be
    // wrong unnoticed.
    EXPECT_EQ(count(overview.body, "title=\"" + escaped + "\">" + escaped + "</td>"), 2u);
    for (const std::string& piece : {
             "<span class=\"severity severity-" + escaped + "\">" + escaped + "</span>",
             "<td>" + escaped + "</td>",  // the odd kind's label
             "<a href=\"/devices/5\">" + escaped + "</a>",
         })
        EXPECT_GE(count(events_page.body, piece), 1u) << piece << "\n" << events_page.body;
    for (const std::string& piece : {
             "<p class=\"eyebrow\">Run 2 / " + escaped + "</p>",
             "<span class=\"scan-status scan-status-" + escaped + "\">" + escaped + "</span>",
             "<dt>Interface</dt><dd>" + escaped + "</dd>",
             "<tr><td>" + escaped + "</td><td>" + escaped + "</td></tr>",
         })
        EXPECT_GE(count(scans.body, piece), 1u) << piece << "\n" << scans.body;

    // A query text comes back escaped in the search box and encoded in links
    // (a line break is refused by the filter).
    const Exchange searched = client.get("/?search=%3Cb%3E%26%22%27x");
    ASSERT_EQ(searched.status, 200) << searched.body;
    EXPECT_NE(searched.body.find("<input name=\"search\" value=\"&lt;b&gt;&amp;&quot;&apos;x\""), std::string::npos);
    EXPECT_NE(searched.body.find("href=\"/inventory.csv?search=%3Cb%3E%26%22%27x\""), std::string::npos)
        << searched.body;
}

}  // namespace
}  // namespace corvane::web
