// The overview through `corvane-web serve` and the fake daemon: its ten
// requests in order, stopping at the first failure; the query's refusals in
// their order; the links; the rows; and the one-time notice.

#include <gtest/gtest.h>

#include <limits>

#include "web/monitoring/dashboard.hpp"
#include "web/pages/pagination.hpp"
#include "web/monitoring/reports.hpp"
#include "web/tests/browser/console_harness.hpp"
#include "web/monitoring/tests/monitoring_fixtures.hpp"

namespace corvane::web {
namespace {

using test_support::ConsoleHarness;
using test_support::Exchange;

// Runs the overview page against a scripted daemon and checks both sides of the exchange: the
// requests the daemon received and the HTML the client got back. An Overview holds the daemon's
// data, steps() turns it into script answers, and start_overview() starts a console on them,
// throwing when the start fails because a helper that returns a value cannot use ASSERT. Tests
// fill in the Overview before calling steps(), since the answers are built from its values at that
// moment. Answers may serve several page loads, so the recorded requests grow by ten with each
// complete view. DeviceQueryUrls needs no console and checks the link builders directly.
ConsoleHarness start_overview(const std::vector<std::string>& steps) {
    auto console = ConsoleHarness::start(test_support::script(steps));
    if (!console) throw std::runtime_error(console.error());
    return std::move(*console);
}

// What the daemon answers the overview.
struct Overview {
    control::ServiceStatus status;
    records::InventorySummary summary;
    records::DevicePage page;
    std::map<std::string, std::vector<records::DeviceSummary>> by_role;  // role word -> devices
    std::vector<records::GatewayEvidence> gateways;
    records::EventPage events;

    // The figures are picked so the page's arithmetic and placement show. The three registry
    // counts 30, 2 and 1 must come out as "33 IEEE assignments"; in the summary 12 is the total, 9
    // the online devices, and the last 5 fills the progress bar. Devices, gateways and events stay
    // empty, so an unchanged Overview produces the empty-state texts.
    Overview() {
        status.pid = 4242;
        status.database.integrity_check = "ok";
        status.database.counts.scan_runs = 17;
        status.database.oui_registry.ma_l_count = 30;
        status.database.oui_registry.ma_m_count = 2;
        status.database.oui_registry.ma_s_count = 1;
        summary = records::InventorySummary{12, 9, 3, 1, 4, 5};
    }

    // Builds the answers from the current field values, so a later change to the struct does not
    // reach a console already started. The script is matched by command rather than by position
    // alone, which lets a test put an overriding step in front of these.
    std::vector<std::string> steps() const {
        std::vector<std::string> out = {test_support::answer("status", status),
                                        test_support::answer("inventory_summary", summary),
                                        test_support::answer("device_page", page)};
        // These are the stored role words with underscores, as they stand in the request's JSON.
        // Queries in the page's address use hyphens instead, as in "access-point".
        for (const std::string role : {"router", "switch", "access_point", "firewall", "server"}) {
            auto it = by_role.find(role);
            // All five role requests share the command device_list, so the last argument ties each
            // answer to the request whose text contains that role. A role missing from by_role
            // gets an empty list, which still is a valid answer and lets the view go on.
            out.push_back(test_support::answer("device_list",
                                               it == by_role.end() ? std::vector<records::DeviceSummary>{} : it->second,
                                               0, "\"role\":\"" + role + "\""));
        }
        out.push_back(test_support::answer("gateway_list", gateways));
        out.push_back(test_support::answer("event_page_with_devices", events));
        return out;
    }
};

// Lists the request lines of one complete view in sending order. Filter, cursor and size affect
// only the third line; the role lists, gateways and events are asked for in the same way whatever
// the visitor selected.
std::vector<std::string> overview_requests(records::DeviceListFilter filter,
                                           std::optional<records::DevicePageCursor> cursor, std::uint32_t size) {
    std::vector<std::string> out = {test_support::request_line(control::command::Status{}),
                                    test_support::request_line(control::command::InventorySummary{}),
                                    test_support::request_line(control::command::DevicePage{filter, cursor, size})};
    for (auto role : {records::DeviceRole::router, records::DeviceRole::switch_, records::DeviceRole::access_point,
                      records::DeviceRole::firewall, records::DeviceRole::server}) {
        // A new filter for each role keeps the visitor's own filter out of the role lists.
        records::DeviceListFilter f;
        f.role = role;
        out.push_back(test_support::request_line(control::command::DeviceList{f, 2}));
    }
    out.push_back(test_support::request_line(control::command::GatewayList{false, 100}));
    out.push_back(test_support::request_line(control::command::EventPageWithDevices{{}, 500}));
    return out;
}

bool has(const std::string& html, std::string_view piece) { return html.find(piece) != std::string::npos; }

// An unfiltered view of an empty inventory: it fixes the request sequence, the selected default
// options and the text of each empty panel.
TEST(Overview, TenRequestsInOrder) {
    auto console = start_overview(Overview().steps());
    auto client = console.client();
    const Exchange page = client.get("/");
    ASSERT_EQ(page.status, 200) << page.body;
    const auto requests = console.daemon().requests();
    EXPECT_EQ(requests, overview_requests({}, std::nullopt, 25));
    // The EXPECT above lets the test continue after a mismatch, so the size is asserted before
    // requests[2] is read.
    ASSERT_GE(requests.size(), 4u);
    // Written out as literal JSON so the text on the wire is pinned too, not just its agreement
    // with what request_line builds. Filters that are not set travel as null, while the sort is
    // sent even when it is the default.
    EXPECT_EQ(requests[2],
              R"({"version":1,"command":"device_page","filter":{"search":null,"tag":null,"vendor":null,)"
              R"("reachable":null,"monitoring_level":null,"role":null,"sort":"last_seen"},"cursor":null,"limit":25})");
    for (const std::string_view piece : {
             "<title>Network overview \xc2\xb7 Corvane</title>",
             "<a href=\"/\" class=\"active\" aria-current=\"page\">Overview</a>",
             "<form method=\"post\" action=\"/scan\">",
             "<button type=\"submit\">Run scan now</button>",
             "<a class=\"metric metric-online\" href=\"/?state=online\"><span>Online</span><strong>9</strong>",
             "<div class=\"metric\"><span>Total inventory</span><strong>12</strong><small>0 likely gateway(s)</small>",
             "<progress max=\"12\" value=\"5\">5</progress>",
             "<h2>Devices <span class=\"count\">0 shown · 0 matching</span></h2>",
             "<a class=\"utility-icon-link\" href=\"/inventory.csv\" aria-label=\"Download inventory as CSV\"",
             "<p class=\"empty-state\">No devices match these filters.</p>",
             "<p class=\"empty-state\">No active default-route evidence is available yet.</p>",
             "<p class=\"empty-state\">No infrastructure roles assigned yet.</p>",
             "<p class=\"empty-state\">No monitoring events recorded yet.</p>",
             "<span class=\"panel-number\">5</span>",
             "<option value=\"\" selected>All states</option>",
             "<option value=\"\" selected>All levels</option>",
             "<option value=\"\" selected>All roles</option>",
             "<option value=\"last-seen\" selected>Last seen</option>",
             "<option value=\"25\" selected>25 rows</option>",
             "<span>Daemon 4242</span>",
             "<span>Database ok</span>",
             "<a href=\"/scans\">17 scan runs</a>",
             "<span>33 IEEE assignments</span>",
             "width=\"7\" height=\"1\"><title>",
         })
        EXPECT_TRUE(has(page.body, piece)) << piece << "\n" << page.body;
    // The page answer has no next cursor and the query had none either, so there is neither a next
    // nor a first page to link to.
    EXPECT_FALSE(has(page.body, "Device inventory pages")) << "a single page has no pagination";
    EXPECT_FALSE(has(page.body, "class=\"notice\""));
}

// A step that fails (put before the healthy steps): the requests sent, the
// failed one included, and the text the page shows.
struct FailedStep {
    std::string step;
    std::size_t sent;
    std::string text;
};

// Each entry replaces one answer of an otherwise healthy script. Besides plain daemon failures
// there are answers of the wrong kind, which the page must report with a text of its own. The sent
// count follows from the request order: router is the first role list and so request 4,
// access_point the third and so request 6.
std::vector<FailedStep> failed_steps() {
    // Answers the given command successfully, but with a scan page as its content, which none of
    // the overview's commands expects. The contains text narrows the step to one role's
    // device_list; left empty, the step applies to the first request with that command. That is
    // why "server list failed", which names no role, already stops the view at request 4.
    const auto wrong_kind = [](std::string_view command, std::string_view contains = {}) {
        return test_support::answer(command, records::ScanPage{}, 0, contains);
    };
    return {
        {test_support::failure("status", "internal_error", "status failed"), 1, "status failed"},
        {wrong_kind("status"), 1, "daemon returned an unexpected status response"},
        {test_support::failure("inventory_summary", "repository_error", "summary read failed"), 2,
         "summary read failed"},
        {wrong_kind("inventory_summary"), 2, "daemon returned an unexpected inventory-summary response"},
        {test_support::failure("device_page", "invalid_request", "device cursor must contain a positive ID"), 3,
         "device cursor must contain a positive ID"},
        {wrong_kind("device_page"), 3, "daemon returned an unexpected device-page response"},
        {wrong_kind("device_list", "\"role\":\"router\""), 4, "daemon returned an unexpected device response"},
        {wrong_kind("device_list", "\"role\":\"access_point\""), 6, "daemon returned an unexpected device response"},
        {test_support::failure("device_list", "repository_error", "server list failed"), 4, "server list failed"},
        {wrong_kind("gateway_list"), 9, "daemon returned an unexpected gateway response"},
        {wrong_kind("event_page_with_devices"), 10, "daemon returned an unexpected event response"},
    };
}

// A case a step, each with a console of its own: under a sanitizer on two
// loaded cores the consoles took some two minutes in all, more than one
// ctest entry should.
class OverviewFailedStep : public ::testing::TestWithParam<std::size_t> {};

// The healthy steps stay in the script behind the failing one, so a view that wrongly carried on
// would still get answers and be caught by its request count. With the gateway step, for instance,
// status, summary, devices and five role lists succeed, the gateway request is number 9, and the
// event request must not follow.
TEST_P(OverviewFailedStep, StopsAtTheFirstFailureWithItsText) {
    const auto c = failed_steps().at(GetParam());
    auto healthy = Overview().steps();
    std::vector<std::string> steps = {c.step};
    // The failing step has to stand first: for a request that two steps could answer, the earlier
    // one wins.
    steps.insert(steps.end(), healthy.begin(), healthy.end());
    auto console = start_overview(steps);
    auto client = console.client();
    const Exchange page = client.get("/");
    EXPECT_EQ(page.status, 503) << c.text;
    EXPECT_TRUE(test_support::shows_error(page.body, "Daemon unavailable", c.text)) << page.body;
    EXPECT_EQ(console.daemon().requests().size(), c.sent) << c.text;
}

// The parameter is an index into failed_steps(), so a new entry there becomes a test by itself.
// The index also ends up in the test's name, which means that inserting an entry in the middle
// renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Overview, OverviewFailedStep, ::testing::Range<std::size_t>(0, failed_steps().size()));

// The console is started while the daemon still runs, and the daemon is stopped before the first
// view. Only the fixed beginning of the message is given; what follows the colon is left open.
TEST(Overview, StopsWhenTheDaemonIsGone) {
    auto console = start_overview({});
    console.daemon().stop();
    auto client = console.client();
    const Exchange page = client.get("/");
    EXPECT_EQ(page.status, 503);
    EXPECT_TRUE(test_support::shows_error(page.body, "Daemon unavailable", "control I/O error: ")) << page.body;
}

// Checks run in the order filter, page size, cursor, and the first refusal is the one shown. One
// console serves every query, which works because none of them may reach the daemon.
TEST(Overview, QueryRefusalsInTheirOrder) {
    auto console = start_overview(Overview().steps());
    auto client = console.client();
    // A cursor belongs to the sort it was made for. This one is for name, while the query that
    // carries it names no sort and therefore gets last_seen.
    const std::string wrong_sort =
        pagination::encode_device_cursor(records::DevicePageCursor{records::DeviceSort::name, "x", 1, 2});
    // Well formed and of the right sort, but with ID 0, so only the check for a positive ID can
    // refuse it.
    const std::string no_id =
        pagination::encode_device_cursor(records::DevicePageCursor{records::DeviceSort::last_seen, std::nullopt, 1, 0});
    // 1 << 63 is 9223372036854775808, one more than the largest signed 64-bit value, so this is
    // the smallest time that must be refused.
    const std::string beyond = pagination::encode_device_cursor(
        records::DevicePageCursor{records::DeviceSort::last_seen, std::nullopt, records::UnixMs{1} << 63, 1});
    // Queries with two errors pin the order: "state=x&role=y" reports the state,
    // "state=up&page_size=10" the state before the size, and "page_size=10&cursor=zz" the size
    // before the cursor. Words must match exactly, so "ONLINE" and the underscore forms
    // "last_seen" and "access_point" are refused. The search text has 129 bytes, one above the
    // limit.
    const struct {
        std::string query;
        std::string title, message;
    } cases[] = {
        {"state=ONLINE", "Invalid device filter", "unsupported device state filter"},
        {"monitoring=high", "Invalid device filter", "unsupported monitoring filter"},
        {"sort=last_seen", "Invalid device filter", "unsupported device sort order"},
        {"role=access_point", "Invalid device filter", "unsupported device role filter"},
        {"state=x&role=y", "Invalid device filter", "unsupported device state filter"},
        {"state=up&page_size=10", "Invalid device filter", "unsupported device state filter"},
        {"tag=a%20b", "Invalid device filter",
         "tag filter may contain only ASCII letters, digits, hyphens, underscores, and colons"},
        {"search=" + std::string(129, 'x'), "Invalid device filter", "device search must be at most 128 UTF-8 bytes"},
        {"page_size=10", "Invalid page size", "page size must be 25, 50, or 100 rows"},
        {"page_size=10&cursor=zz", "Invalid page size", "page size must be 25, 50, or 100 rows"},
        {"cursor=abc", "Invalid device cursor", "device cursor is malformed"},
        {"cursor=" + wrong_sort, "Invalid device cursor", "device cursor does not match the selected sort"},
        {"cursor=" + no_id, "Invalid device cursor", "device cursor must contain a positive ID"},
        // The store cannot hold a time beyond the signed 64-bit range.
        {"cursor=" + beyond, "Invalid device cursor", "device cursor is malformed"},
        {"cursor=" + pagination::encode_device_cursor(records::DevicePageCursor{
                         records::DeviceSort::last_seen, std::nullopt, std::numeric_limits<std::uint64_t>::max(), 1}),
         "Invalid device cursor", "device cursor is malformed"},
    };
    for (const auto& c : cases) {
        const Exchange page = client.get("/?" + c.query);
        EXPECT_EQ(page.status, 400) << c.query;
        EXPECT_TRUE(test_support::shows_error(page.body, c.title, c.message)) << c.query << "\n" << page.body;
    }
    // These fail earlier, while the query string is being read into its record, and get a plain
    // text instead of the titled error page. An empty number is no number, a field may appear
    // once, and 4294967296 is 2^32, one too large for a 32-bit page size.
    for (const std::string query : {"page_size=abc", "page_size=", "tag=a&tag=b", "page_size=4294967296"}) {
        const Exchange page = client.get("/?" + query);
        EXPECT_EQ(page.status, 400) << query;
        EXPECT_TRUE(page.body.starts_with("Failed to deserialize query string")) << page.body;
    }
    // Counted after every query above: a refused query costs the daemon no request.
    EXPECT_TRUE(console.daemon().requests().empty());
}

// Follows one selection in two directions, normalised into the daemon's filter and unchanged into
// the links. Three views run on one console, so their device_page requests sit at indexes 2, 12
// and 22.
TEST(Overview, FilterReachesTheDaemonAndTheLinks) {
    Overview o;
    o.page.devices = {test_support::device(5, "00:00:00:00:00:05", 1'000)};
    o.page.total_matching = 60;
    // The cursor's sort equals the sort in the query. With another one, the second view below
    // would be refused instead of reaching the daemon.
    o.page.next_cursor = records::DevicePageCursor{records::DeviceSort::role, "router", 1'000, 5};
    auto console = start_overview(o.steps());
    auto client = console.client();
    const Exchange page = client.get("/?role=router&page_size=50&search=%20%20&tag=Core&sort=role&state=online");
    ASSERT_EQ(page.status, 200) << page.body;
    // The search of two spaces counts as no search and stays unset, "Core" is lowered to "core",
    // and "online" becomes reachable = true.
    records::DeviceListFilter filter;
    filter.role = records::DeviceRole::router;
    filter.tag = "core";
    filter.reachable = true;
    filter.sort = records::DeviceSort::role;
    EXPECT_EQ(console.daemon().requests().at(2),
              test_support::request_line(control::command::DevicePage{filter, std::nullopt, 50}));
    // Links keep the visitor's own spelling, blank search and capital letter included, but in a
    // fixed field order: page_size came second in the query and stands last here. The ampersands
    // appear as &amp; because the link is compared as it stands in the HTML.
    const std::string base =
        "/?search=%20%20&amp;tag=Core&amp;state=online&amp;role=router&amp;sort=role&amp;page_size=50";
    const std::string next = base + "&amp;cursor=" + pagination::encode_device_cursor(*o.page.next_cursor);
    EXPECT_TRUE(has(page.body, "<a href=\"" + next + "\">Next page →</a>")) << page.body;
    // This view had no cursor, so it is the first page already.
    EXPECT_FALSE(has(page.body, "First page"));
    EXPECT_TRUE(has(page.body, "<input name=\"search\" value=\"  \""));
    EXPECT_TRUE(has(page.body, "<option value=\"router\" selected>Router</option>"));
    EXPECT_TRUE(has(page.body, "<option value=\"role\" selected>Role</option>"));
    EXPECT_TRUE(has(page.body, "<option value=\"50\" selected>50 rows</option>"));
    EXPECT_TRUE(has(page.body, "<option value=\"online\" selected>Online</option>"));
    // The export link carries the same filter and sort but no page_size, as an export is not
    // paged.
    EXPECT_TRUE(
        has(page.body,
            "href=\"/inventory.csv?search=%20%20&amp;tag=Core&amp;state=online&amp;role=router&amp;sort=role\""));
    EXPECT_TRUE(has(page.body, "<h2>Devices <span class=\"count\">1 shown · 60 matching</span></h2>"));

    // The next page: its cursor goes to the daemon, the first-page link comes back.
    const Exchange second =
        client.get("/?role=router&sort=role&cursor=" + pagination::encode_device_cursor(*o.page.next_cursor));
    ASSERT_EQ(second.status, 200) << second.body;
    records::DeviceListFilter role_sort;
    role_sort.role = records::DeviceRole::router;
    role_sort.sort = records::DeviceSort::role;
    // Index 12 is the third request of the second view, after the ten of the first. The cursor
    // must arrive decoded to the value the daemon gave out, and the size falls back to 25 because
    // this query leaves it out.
    EXPECT_EQ(console.daemon().requests().at(12),
              test_support::request_line(control::command::DevicePage{role_sort, o.page.next_cursor, 25}));
    // Going back to the first page means the same query without its cursor.
    EXPECT_TRUE(has(second.body, "<a href=\"/?role=router&amp;sort=role\">← First page</a>")) << second.body;

    // An empty cursor is the first page; role words with hyphens select the stored role.
    EXPECT_EQ(client.get("/?cursor=&role=access-point").status, 200);
    records::DeviceListFilter ap;
    ap.role = records::DeviceRole::access_point;
    EXPECT_EQ(console.daemon().requests().at(22),
              test_support::request_line(control::command::DevicePage{ap, std::nullopt, 25}));
}

// Guards the longest cursor the page can hand out: the link made from it must be accepted when it
// comes back, not refused for its length or its time.
TEST(Overview, NextPageAfterTheLongestVendorName) {
    // A vendor name at the daemon's limit whose every byte the JSON text
    // escapes, seen at the latest time the store holds.
    std::string name;
    while (name.size() < records::max_cursor_primary_bytes) name += name.size() % 2 ? "\\" : "\"";
    // The largest time a cursor may hold; one millisecond more is refused in
    // QueryRefusalsInTheirOrder.
    constexpr records::UnixMs latest = std::numeric_limits<std::int64_t>::max();
    auto last = test_support::device(9, "00:00:00:00:00:09", latest);
    last.vendor = records::DeviceVendor{"assigned", name, "MA-L", "000000"};
    Overview o;
    o.page.devices = {last};
    o.page.total_matching = 30;
    // Made from the last row by cursor_after, so the name and time in the cursor are those of the
    // device itself.
    o.page.next_cursor = records::cursor_after(last, records::DeviceSort::vendor);
    auto console = start_overview(o.steps());
    auto client = console.client();

    const Exchange first = client.get("/?sort=vendor");
    // Failure output is cut to 500 characters, since the long name and cursor would otherwise
    // swamp it.
    ASSERT_EQ(first.status, 200) << first.body.substr(0, 500);
    const std::string cursor = pagination::encode_device_cursor(*o.page.next_cursor);
    EXPECT_TRUE(has(first.body, "<a href=\"/?sort=vendor&amp;cursor=" + cursor + "\">Next page →</a>"));

    const Exchange second = client.get("/?sort=vendor&cursor=" + cursor);
    ASSERT_EQ(second.status, 200) << second.body.substr(0, 500);
    records::DeviceListFilter by_vendor;
    by_vendor.sort = records::DeviceSort::vendor;
    EXPECT_EQ(console.daemon().requests().at(12),
              test_support::request_line(control::command::DevicePage{by_vendor, o.page.next_cursor, 25}));
}

// Default values leave no trace in an address, so an untouched query gives the bare path.
TEST(DeviceQueryUrls, OverviewAndExportLinks) {
    dashboard::DeviceQuery q;
    EXPECT_EQ(dashboard::device_page_url(q, std::nullopt), "/");
    EXPECT_EQ(reports::inventory_export_url(q), "/inventory.csv");
    q.role = "router";
    q.page_size = 50;
    q.cursor = "ab";
    // The cursor held in the query is ignored: device_page_url adds only the one passed as its
    // argument. Otherwise a link to the first page would drag the current position along.
    EXPECT_EQ(dashboard::device_page_url(q, std::nullopt), "/?role=router&page_size=50");
    EXPECT_EQ(dashboard::device_page_url(q, std::string("7b7d")), "/?role=router&page_size=50&cursor=7b7d");
    dashboard::DeviceQuery only_paging;
    only_paging.cursor = "ab";
    only_paging.page_size = 100;
    EXPECT_EQ(reports::inventory_export_url(only_paging), "/inventory.csv");
    dashboard::DeviceQuery all;
    all.search = "a b&c";
    // An empty tag is set but says nothing, so it is left out like an absent one. In the search,
    // the space becomes %20 and the ampersand %26, which keeps it from starting a new field.
    all.tag = "";
    all.vendor = "Acme";
    all.state = "offline";
    all.monitoring = "critical";
    all.role = "iot-device";
    all.sort = "name";
    EXPECT_EQ(
        reports::inventory_export_url(all),
        "/inventory.csv?search=a%20b%26c&vendor=Acme&state=offline&monitoring=critical&role=iot-device&sort=name");
    EXPECT_EQ(dashboard::device_page_url(all, std::nullopt),
              "/?search=a%20b%26c&vendor=Acme&state=offline&monitoring=critical&role=iot-device&sort=name");
}

// Fills every panel at once. IDs are chosen so that the links tell which record a row came from.
TEST(Overview, RowsPreviewGatewaysAndEvents) {
    Overview o;
    // Times 3,000, 2,000 and 1,000 are spread over three role lists, so the expected order 11, 21,
    // 30, 20 cannot come from joining the lists as they arrive: the router list is requested
    // first, the server list last. The tie at 3,000 is settled by the ID.
    auto router_old = test_support::device(20, "00:00:00:00:00:20", 1'000);
    auto router_new = test_support::device(21, "00:00:00:00:00:21", 3'000);
    router_new.display_name = "edge";
    router_old.role = router_new.role = records::DeviceRole::router;
    auto a_switch = test_support::device(30, "00:00:00:00:00:30", 2'000);
    a_switch.role = records::DeviceRole::switch_;
    auto server = test_support::device(11, "00:00:00:00:00:11", 3'000);
    server.current_address = "10.0.0.11";
    server.reachable = true;
    server.role = records::DeviceRole::server;
    o.by_role["router"] = {router_new, router_old};
    o.by_role["switch"] = {a_switch};
    o.by_role["server"] = {server};
    auto pinned = test_support::device(5, "00:00:00:00:00:05", 0);
    pinned.display_name = "printer";
    pinned.pinned = true;
    pinned.tags = {"core", "lab"};
    pinned.role = records::DeviceRole::iot_device;
    pinned.monitoring_level = records::MonitoringLevel::critical;
    // A vendor without a name is shown by its kind, here as "Multicast".
    pinned.vendor = records::DeviceVendor{"multicast", std::nullopt, std::nullopt, std::nullopt};
    o.page.devices = {pinned};
    o.page.total_matching = 1;
    records::GatewayEvidence known;
    known.next_hop = "10.0.0.1";
    known.interface = "eth0";
    known.metric = 100;
    known.device_id = 21;
    known.resolution = records::GatewayResolution::on_link;
    known.source = topology::DefaultRouteSource::linux_proc_ipv6;
    known.confidence = topology::EvidenceConfidence::strong;
    // Three ways a gateway can relate to the devices: 21 is in the router list and shows its name,
    // 99 is in no list and keeps its link under "Unresolved device", and the one without an ID
    // gets that text with no link.
    records::GatewayEvidence stranger = known;
    stranger.device_id = 99;
    records::GatewayEvidence none = known;
    none.device_id.reset();
    o.gateways = {known, stranger, none};
    const std::uint64_t now = formatting::current_timestamp_ms();
    for (int i = 0; i < 500; ++i) {
        // IDs run from 600 down to 101, newest first. The time is taken from the current clock, so
        // the result does not depend on the day the test runs.
        auto e = test_support::event_record(600 - i, "device_discovered", now - 1'000, R"({"address":"10.0.0.5"})");
        // Only the ID is set here; the name expected in the row is "printer", that of device 5 in
        // the page's list.
        if (i == 0) e.device_id = 5;
        o.events.events.push_back(e);
    }
    auto console = start_overview(o.steps());
    auto client = console.client();
    const Exchange page = client.get("/");
    ASSERT_EQ(page.status, 200) << page.body;
    const std::string& html = page.body;
    // Searching from this table on keeps earlier links to the same devices from being found first.
    // If the table is missing, find gives npos and substr throws, which fails the test.
    const std::string preview = html.substr(html.find("Infrastructure devices table"));

    // Preview: the server and the router seen at 3,000 (smaller id first), the switch, the older router.
    const auto server_at = preview.find("<td><a href=\"/devices/11\">00:00:00:00:00:11</a></td>");
    const auto edge_at = preview.find("<td><a href=\"/devices/21\">edge</a></td>");
    const auto switch_at = preview.find("<td><a href=\"/devices/30\">00:00:00:00:00:30</a></td>");
    const auto old_at = preview.find("<td><a href=\"/devices/20\">00:00:00:00:00:20</a></td>");
    // Asserting the last position is enough. npos is the largest value, so a missing earlier row
    // would break one of the comparisons below.
    ASSERT_NE(old_at, std::string::npos) << preview;
    EXPECT_LT(server_at, edge_at);
    EXPECT_LT(edge_at, switch_at);
    EXPECT_LT(switch_at, old_at);
    EXPECT_TRUE(has(preview, "<td>server</td>\n<td>Online</td>\n<td class=\"mono\">10.0.0.11</td>"));
    EXPECT_TRUE(has(preview, "<td>router</td>\n<td>Offline</td>\n<td class=\"mono\">\xe2\x80\x94</td>"));

    for (const std::string_view piece : {
             "<a href=\"/devices/5\"><span title=\"Pinned\">★</span> printer</a>",
             "<td data-label=\"Role\">iot device</td>",
             "<span class=\"policy policy-critical\">critical</span>",
             "<td class=\"truncate\" data-label=\"Vendor\" title=\"Multicast\">Multicast</td>",
             "<td class=\"truncate\" data-label=\"Tags\" title=\"core, lab\">core, lab</td>",
             "<span class=\"state\"><span class=\"status-dot offline\"></span>Offline</span>",
             "<td class=\"mono\" data-label=\"Address\">\xe2\x80\x94</td>",
             "<td data-label=\"SNMP\">\xe2\x80\x94</td>",
             "<small>3 likely gateway(s)</small>",
             "<td><a href=\"/devices/21\">edge</a></td>",
             "<td><a href=\"/devices/99\">Unresolved device</a></td>",
             "<td>Unresolved device</td>",
             "Metric 100 \xc2\xb7 on link \xc2\xb7 linux proc ipv6 \xc2\xb7 ",
             "<span class=\"panel-number\">500</span>",
             "<td><a href=\"/devices/5\">printer</a></td>",
         })
        EXPECT_TRUE(has(html, piece)) << piece << "\n" << html;
    // Twenty recent rows of the 500 events.
    std::size_t rows = 0;
    // Every event has the same text, so its occurrences count the rows; the panel number still
    // reports all 500.
    for (auto at = html.find("<td>Discovered at 10.0.0.5</td>"); at != std::string::npos;
         at = html.find("<td>Discovered at 10.0.0.5</td>", at + 1))
        ++rows;
    EXPECT_EQ(rows, 20u);
    EXPECT_TRUE(has(html, "height=\"54\"><title>"));
}

// A notice waits until a view actually shows it: the failed view in between must not use it up,
// and the one after that must no longer have it.
TEST(Overview, NoticeShowsOnceAndSurvivesAFailedView) {
    Overview o;
    auto steps = o.steps();
    // The final 1 limits this failure to a single use, after which the healthy status answer
    // behind it takes over.
    steps.insert(steps.begin(), test_support::failure("status", "internal_error", "briefly away", 1));
    steps.push_back(test_support::answer("scan_run", test_support::mutation("scan_run", "scan completed")));
    steps.push_back(test_support::answer("event_page_with_devices", records::EventPage{}));
    auto console = start_overview(steps);
    auto client = console.client();
    // Loads a page before the post so that the client has a token to send. The events page is used
    // because it leaves the single status failure for the overview.
    ASSERT_EQ(client.get("/events").status, 200);
    Exchange r = client.post("/scan", {{"csrf_token", client.token()}});
    ASSERT_EQ(r.status, 303);
    r = client.get("/");
    EXPECT_EQ(r.status, 503) << "the first status request fails";
    r = client.get("/");
    ASSERT_EQ(r.status, 200);
    EXPECT_TRUE(has(r.body, "<p class=\"notice\" role=\"status\">scan completed</p>")) << r.body;
    r = client.get("/");
    EXPECT_FALSE(has(r.body, "class=\"notice\""));
}

}  // namespace
}  // namespace corvane::web
