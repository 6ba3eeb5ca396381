// The events page and acknowledgement through `corvane-web serve` and the
// fake daemon: the exact request, the refusals in their order, links, the
// acknowledgement's redirect and notice, and the session rule on failures.

#include <gtest/gtest.h>

#include "web/monitoring/events.hpp"
#include "web/tests/browser/console_harness.hpp"
#include "web/monitoring/tests/monitoring_fixtures.hpp"

namespace corvane::web {
namespace {

using test_support::ConsoleHarness;
using test_support::Exchange;

// The two rows are opposites on purpose: 42 has a device and awaits acknowledgement, 41 has no
// device and is already acknowledged. `next` is the cursor for the link to older events and need
// not match either row's id.
records::EventPage two_events(std::optional<std::int64_t> next) {
    records::EventPage page;
    auto first = test_support::event_record(42, "device_discovered", 1'000, R"({"address":"10.0.0.5"})");
    first.device_id = 3;
    first.device_name = "printer";
    auto second = test_support::event_record(41, "scan_failed", 900, R"({"interface":"eth0"})");
    second.severity = "warning";
    second.acknowledged_at_ms = 950;
    second.acknowledged_by = "admin";
    page.events = {first, second};
    page.next_before_id = next;
    return page;
}

// A helper that returns a value cannot use ASSERT, so a failed start is thrown, and googletest
// reports the exception as a failure of the calling test.
ConsoleHarness start(const std::vector<std::string>& steps) {
    auto console = ConsoleHarness::start(test_support::script(steps));
    if (!console) throw std::runtime_error(console.error());
    return std::move(*console);
}

// One query is followed both ways: into the request line sent to the daemon, and into the links
// and form of the page built from the answer.
TEST(EventsPage, SendsOneRequestAndShowsTheRows) {
    auto console = start({test_support::answer("event_page_with_devices", two_events(751))});
    auto client = console.client();
    const Exchange page =
        client.get("/events?severity=warning&kind=scan_failed&acknowledgement=unacknowledged&page_size=100&before=900");
    ASSERT_EQ(page.status, 200) << page.body;
    // Comparing the whole list also proves that a single request was sent. "unacknowledged"
    // becomes false, `before` becomes before_id, page_size becomes the limit, and the device
    // filter that was not given goes out as null.
    EXPECT_EQ(console.daemon().requests(),
              std::vector<std::string>{
                  R"({"version":1,"command":"event_page_with_devices","filter":{"device_id":null,"kind":"scan_failed",)"
                  R"("severity":"warning","acknowledged":false,"before_id":900},"limit":100})"});
    // The filters are written back in the link's own order, kind first, although the query began
    // with severity. The cursor is left out because the uses below differ in it: none for the
    // newest events, 900 to return to this page, 751 for older ones. The ampersands are escaped
    // since the text is searched for in HTML.
    const std::string current =
        "/events?kind=scan_failed&amp;severity=warning&amp;acknowledgement=unacknowledged&amp;page_size=100";
    // The literals are wrapped in std::string because a braced list in a range-for needs one
    // element type, and the concatenated pieces are already std::string. The row acknowledged at
    // 950 ms appears as 00.95Z, without a trailing zero.
    for (const std::string& piece : {
             std::string("<title>Events \xc2\xb7 Corvane</title>"),
             std::string("<a href=\"/events\" class=\"active\" aria-current=\"page\">Events</a>"),
             std::string("<h2>Event log <span class=\"count\">2 shown</span></h2>"),
             std::string("<td class=\"mono\">42</td>"),
             std::string("<time datetime=\"1970-01-01T00:00:01Z\" title=\"1970-01-01T00:00:01Z\">"),
             std::string("<span class=\"severity severity-warning\">warning</span>"),
             std::string("<a href=\"/devices/3\">printer</a>"),
             std::string("<td>Discovered at 10.0.0.5</td>"),
             std::string("<td>Repeated scan failure on eth0</td>"),
             std::string("<span class=\"acknowledged\">Acknowledged <time datetime=\"1970-01-01T00:00:00.95Z\""),
             std::string(" by admin</span>"),
             std::string("<form class=\"inline-form\" method=\"post\" action=\"/events/42/acknowledge\">"),
             "<input type=\"hidden\" name=\"return_to\" value=\"" + current + "&amp;before=900\">",
             "<a href=\"" + current + "\">← Newest events</a>",
             "<a href=\"" + current + "&amp;before=751\">Older events →</a>",
             std::string("<input name=\"kind\" value=\"scan_failed\""),
             std::string("<option value=\"100\" selected>100 rows</option>"),
         })
        EXPECT_NE(page.body.find(piece), std::string::npos) << piece << "\n" << page.body;
    // The form for 42 was found above, so its absence here belongs to row 41 and not to the page
    // as a whole.
    EXPECT_EQ(page.body.find("action=\"/events/41/acknowledge\""), std::string::npos) << "an acknowledged row";
    EXPECT_EQ(page.body.find("class=\"notice\""), std::string::npos);
}

// Filters that are present but empty count as not given: the request must equal the one encoded
// from a default filter with a limit of 50.
TEST(EventsPage, DefaultsAndNoPagination) {
    records::EventPage empty;
    auto console = start({test_support::answer("event_page_with_devices", empty)});
    auto client = console.client();
    const Exchange page = client.get("/events?kind=&severity=&acknowledgement=");
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_EQ(console.daemon().requests(),
              std::vector<std::string>{test_support::request_line(control::command::EventPageWithDevices{{}, 50})});
    EXPECT_NE(page.body.find("<p class=\"empty-state\">No events match these filters.</p>"), std::string::npos);
    // The query has no cursor and the answer has no next_before_id, so there is neither a newer
    // nor an older page to link to.
    EXPECT_EQ(page.body.find("Event pages"), std::string::npos);
    EXPECT_NE(page.body.find("<option value=\"50\" selected>50 rows</option>"), std::string::npos);
}

// The daemon has no script steps, since these queries must be refused before it is asked. The last
// two rows hold several bad values at once and so fix the order of the checks: the acknowledgement
// filter goes before the page size, and the cursor goes before both the kind and the page size.
TEST(EventsPage, RefusalsInTheirOrderWithoutAskingTheDaemon) {
    auto console = start({});
    auto client = console.client();
    const struct {
        std::string query;
        int status;
        std::string title;
        std::string message;
    } cases[] = {
        {"acknowledgement=Acknowledged", 400, "Invalid event filter", "unsupported acknowledgement filter"},
        {"kind=Device_discovered", 400, "Invalid event filter", "unsupported event kind filter"},
        {"severity=fatal", 400, "Invalid event filter", "unsupported event severity filter"},
        {"before=0", 400, "Invalid event filter", "event cursor must be a positive ID"},
        {"page_size=20", 400, "Invalid page size", "page size must be 25, 50, or 100 rows"},
        {"page_size=20&acknowledgement=x", 400, "Invalid event filter", "unsupported acknowledgement filter"},
        {"page_size=20&kind=nope&before=-1", 400, "Invalid event filter", "event cursor must be a positive ID"},
    };
    for (const auto& c : cases) {
        const Exchange page = client.get("/events?" + c.query);
        EXPECT_EQ(page.status, c.status) << c.query;
        EXPECT_TRUE(test_support::shows_error(page.body, c.title, c.message)) << c.query << "\n" << page.body;
    }
    // These queries fail earlier, while being decoded, so the answer is plain text and not the
    // error page. An empty page_size is refused here although an empty kind is accepted, and
    // page_size=-1 stops here whereas before=-1 gets as far as the filter checks.
    for (const std::string query : {"before=abc", "page_size=", "kind=a&kind=b", "page_size=-1"}) {
        const Exchange page = client.get("/events?" + query);
        EXPECT_EQ(page.status, 400) << query;
        EXPECT_TRUE(page.body.starts_with("Failed to deserialize query string: ")) << query << ": " << page.body;
    }
    // Checked once at the end, this covers both loops.
    EXPECT_TRUE(console.daemon().requests().empty());
}

// Three kinds of failure in turn: an error reported by the daemon, an answer holding the wrong
// type of data, and no daemon at all. The limit of 1 on the steps makes the second request move on
// to the second step.
TEST(EventsPage, DaemonFailuresAnswer503) {
    auto console = start({test_support::failure("event_page_with_devices", "repository_error", "store read failed", 1),
                          test_support::answer("event_page_with_devices", records::ScanPage{}, 1)});
    auto client = console.client();
    Exchange page = client.get("/events");
    EXPECT_EQ(page.status, 503);
    EXPECT_TRUE(test_support::shows_error(page.body, "Events unavailable", "store read failed")) << page.body;
    page = client.get("/events");
    EXPECT_EQ(page.status, 503);
    EXPECT_TRUE(
        test_support::shows_error(page.body, "Events unavailable", "daemon returned an unexpected event response"));
    console.daemon().stop();
    page = client.get("/events");
    EXPECT_EQ(page.status, 503);
    // shows_error does not look for the closing tag of the message, so a prefix is enough and the
    // rest of the I/O error text is left open.
    EXPECT_TRUE(test_support::shows_error(page.body, "Events unavailable", "control I/O error: ")) << page.body;
}

// The flag says whether a cursor is written and the last argument is its value, so the 0 passed
// with false never shows up.
TEST(EventPageUrl, PiecesInTheirFixedOrder) {
    events::EventQuery q;
    EXPECT_EQ(events::event_page_url(q, false, 0), "/events");
    // An empty filter is dropped just like an unset one, which leaves the page size as the sole
    // parameter.
    q.kind = "";
    q.page_size = 25;
    EXPECT_EQ(events::event_page_url(q, false, 0), "/events?page_size=25");
    q.severity = "warning";
    q.kind = "scan_failed";
    // The space and the ampersand must be percent-encoded; a bare "&" would end the value and
    // start another parameter.
    q.acknowledgement = "a b&c";
    q.before = 12;  // never copied: only the cursor argument writes "before"
    EXPECT_EQ(events::event_page_url(q, true, 900),
              "/events?kind=scan_failed&severity=warning&acknowledgement=a%20b%26c&page_size=25&before=900");
    // A target is kept if it is "/events" itself or goes on with "?"; a mere prefix match would
    // let "/eventsx" through. CR, LF, NUL and DEL are refused, while a tab and bytes above 0x7f
    // pass unchanged. The NUL row gives its length, 11, because a plain literal would stop at the
    // NUL and test "/events?a" instead.
    for (const auto& [given, target] : std::vector<std::pair<std::string, std::string>>{
             {"/events", "/events"},
             {"/events?page_size=25&before=40", "/events?page_size=25&before=40"},
             {"//x", "/events"},
             {"/eventsx", "/events"},
             {"/events/7", "/events"},
             {"https://elsewhere.example/events", "/events"},
             {"", "/events"},
             // No header value: back to the events page too.
             {"/events?a\rb", "/events"},
             {"/events?a\nb", "/events"},
             {"/events?a\r\nx-evil: 1", "/events"},
             {std::string("/events?a\0b", 11), "/events"},
             {"/events?a\x7f", "/events"},
             {"/events?kind=a\tb&x=\xc3\xa9", "/events?kind=a\tb&x=\xc3\xa9"},
         })
        EXPECT_EQ(events::return_target(given), target) << given;
}

// Neither step has a limit, so the same two answers serve all the rounds below.
TEST(Acknowledge, RedirectsBackWithTheNoticeOnce) {
    auto console =
        start({test_support::answer("event_acknowledge",
                                    test_support::mutation("event_acknowledge", "acknowledged event 7 as admin")),
               test_support::answer("event_page_with_devices", records::EventPage{})});
    auto client = console.client();
    // A page is fetched before the first post, and again between rounds, so that token() gives one
    // that has not been spent.
    ASSERT_EQ(client.get("/events").status, 200);
    const Exchange done = client.post(
        "/events/7/acknowledge", {{"csrf_token", client.token()}, {"return_to", "/events?page_size=25&before=40"}});
    EXPECT_EQ(done.status, 303) << done.body;
    EXPECT_EQ(done.one("location"), "/events?page_size=25&before=40");
    // The form carries no name, so "admin" comes from the signed-in session. That this is the last
    // request also shows that the client did not follow the redirect by itself.
    EXPECT_EQ(console.daemon().requests().back(),
              R"({"version":1,"command":"event_acknowledge","id":7,"acknowledged_by":"admin"})");
    // The first page after the redirect shows the notice and uses it up; the next one must not
    // have it.
    Exchange page = client.get("/events");
    EXPECT_NE(page.body.find("<p class=\"notice\" role=\"status\">acknowledged event 7 as admin</p>"),
              std::string::npos)
        << page.body;
    page = client.get("/events");
    EXPECT_EQ(page.body.find("class=\"notice\""), std::string::npos) << "the notice shows once";

    // Another host, a look-alike path: back to the events page.
    for (const std::string target : {"//x", "/eventsx", "https://x.example/"}) {
        const Exchange r =
            client.post("/events/7/acknowledge", {{"csrf_token", client.token()}, {"return_to", target}});
        EXPECT_EQ(r.status, 303) << target;
        EXPECT_EQ(r.one("location"), "/events") << target;
        // This visit takes up the waiting notice and readies a token for the next target.
        client.get("/events");
    }
    // A line break cannot be a header: the acknowledgement is made and
    // reported, and the browser goes back to the events page.
    for (const std::string target : {"/events?a\rb", "/events?a\nb", "/events?a\r\nx-evil: 1"}) {
        // The count is taken before the post so that exactly one more request can be demanded
        // afterwards: a refused target changes where the browser goes, not whether the event is
        // acknowledged.
        const std::size_t asked = console.daemon().requests().size();
        // The token is kept in a variable because it is sent a second time below, after another
        // page has been fetched.
        const std::string token = client.token();
        const Exchange r = client.post("/events/7/acknowledge", {{"csrf_token", token}, {"return_to", target}});
        EXPECT_EQ(r.status, 303) << target << " " << r.body;
        EXPECT_EQ(r.one("location"), "/events") << target;
        // Had the line break reached the header, the text after it would have become a header of
        // its own.
        EXPECT_EQ(r.one("x-evil"), "");
        ASSERT_EQ(console.daemon().requests().size(), asked + 1) << target;
        EXPECT_EQ(console.daemon().requests().back(),
                  R"({"version":1,"command":"event_acknowledge","id":7,"acknowledged_by":"admin"})");
        page = client.get("/events");
        EXPECT_NE(page.body.find("<p class=\"notice\" role=\"status\">acknowledged event 7 as admin</p>"),
                  std::string::npos)
            << target;
        // A successful acknowledgement uses up its token, so sending the same form again gets 403.
        EXPECT_EQ(client.post("/events/7/acknowledge", {{"csrf_token", token}, {"return_to", "/events"}}).status, 403)
            << "the token was spent";
        client.get("/events");
    }
}

// The four acknowledgement steps answer once each and in this order, so the posts that reach the
// daemon must keep to it. Refusals made before the daemon is asked use up no step. The page step
// has no limit, as pages are fetched in between for new tokens.
TEST(Acknowledge, StatusTable) {
    auto console = start({test_support::failure("event_acknowledge", "not_found", "event 9 was not found", 1),
                          test_support::failure("event_acknowledge", "invalid_request", "identity refused", 1),
                          test_support::failure("event_acknowledge", "internal_error", "daemon busy", 1),
                          test_support::answer("event_acknowledge", records::ScanPage{}, 1),
                          test_support::answer("event_page_with_devices", records::EventPage{})});
    auto client = console.client();
    ASSERT_EQ(client.get("/events").status, 200);
    const std::string token = client.token();
    // The first row pairs a bad id with a stale token and expects 404, so the id is checked ahead
    // of the token. An empty content_type means the client's default.
    const struct {
        std::string path;
        std::vector<std::pair<std::string, std::string>> fields;
        std::string content_type;
        int status;
        std::string text;  // the error page's message, or the plain body's start
    } cases[] = {
        {"/events/0/acknowledge", {{"csrf_token", "stale"}, {"return_to", "/events"}}, "", 404, "Invalid event ID"},
        {"/events/7/acknowledge",
         {{"csrf_token", "stale"}, {"return_to", "/events"}},
         "",
         403,
         "invalid or expired request token"},
        {"/events/7/acknowledge",
         {{"csrf_token", token}},
         "",
         422,
         "Failed to deserialize form body: missing field `return_to`"},
        {"/events/7/acknowledge",
         {{"csrf_token", token}, {"return_to", "/events"}},
         "text/plain",
         415,
         "Form requests must have `Content-Type: application/x-www-form-urlencoded`"},
        {"/events/7/acknowledge",
         {{"csrf_token", token}, {"return_to", std::string(20'000, 'x')}},
         "",
         413,
         "Failed to buffer the request body: length limit exceeded"},
        {"/events/x/acknowledge", {{"csrf_token", token}, {"return_to", "/events"}}, "", 400, "Invalid URL"},
        // The daemon's codes; each failure keeps the token (a 5xx stores nothing,
        // and a 4xx after the token was spent spends it).
        {"/events/9/acknowledge", {{"csrf_token", token}, {"return_to", "/events"}}, "", 404, "event 9 was not found"},
    };
    // The rows share one token. The last one still reaches the daemon and gets its not_found,
    // which shows that the refusals before it did not spend the token.
    for (const auto& c : cases) {
        const Exchange r =
            c.content_type.empty() ? client.post(c.path, c.fields) : client.post(c.path, c.fields, c.content_type);
        EXPECT_EQ(r.status, c.status) << c.path << " " << r.body;
        // Failures come in two forms: an HTML error page, where the message must fill a whole
        // paragraph, and a plain text body, which need only begin with the expected text.
        if (r.one("content-type").starts_with("text/html"))
            EXPECT_NE(r.body.find("<p>" + c.text + "</p>"), std::string::npos) << r.body;
        else
            EXPECT_TRUE(r.body.starts_with(c.text)) << r.body;
    }
    // The token was spent by the 404 answer of the daemon's not_found.
    EXPECT_EQ(client.post("/events/9/acknowledge", {{"csrf_token", token}, {"return_to", "/events"}}).status, 403);

    // A new page supplies an unspent token for the second step, where invalid_request becomes a
    // 400 with the daemon's own message.
    client.get("/events");
    Exchange r = client.post("/events/9/acknowledge", {{"csrf_token", client.token()}, {"return_to", "/events"}});
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(test_support::shows_error(r.body, "Event acknowledgement failed", "identity refused"));
    client.get("/events");
    // This one token serves the next three posts. Were it spent by any of the first two, the
    // following post would get 403 instead of 503.
    const std::string kept = client.token();
    r = client.post("/events/9/acknowledge", {{"csrf_token", kept}, {"return_to", "/events"}});
    EXPECT_EQ(r.status, 503);
    EXPECT_TRUE(test_support::shows_error(r.body, "Event acknowledgement failed", "daemon busy"));
    // A 503 stores nothing: the token is still good.
    r = client.post("/events/9/acknowledge", {{"csrf_token", kept}, {"return_to", "/events"}});
    EXPECT_EQ(r.status, 503);
    EXPECT_TRUE(test_support::shows_error(r.body, "Event acknowledgement failed",
                                          "daemon returned an unexpected event-acknowledgement response"));
    // With the daemon stopped, the token is still accepted and the failure comes from the
    // connection. Only the start of the message is compared.
    console.daemon().stop();
    r = client.post("/events/9/acknowledge", {{"csrf_token", kept}, {"return_to", "/events"}});
    EXPECT_EQ(r.status, 503);
    EXPECT_TRUE(test_support::shows_error(r.body, "Event acknowledgement failed", "control I/O error: ")) << r.body;
}

// Without a session both requests are sent to sign-in and the daemon is not asked.
TEST(EventsPage, SignedOutBrowsersAreSentToSignIn) {
    auto console = start({});
    ConsoleHarness::Client anonymous(console);
    const Exchange page = anonymous.get("/events?kind=scan_failed");
    EXPECT_EQ(page.status, 307);
    // The path and its query travel as one value, so "/", "?" and "=" are encoded as %2F, %3F and
    // %3D.
    EXPECT_EQ(page.one("location"), "/login?next=%2Fevents%3Fkind%3Dscan_failed");
    // The made-up token does not matter: the session is checked first, so the answer is the
    // redirect and not a 403.
    const Exchange post = anonymous.post("/events/7/acknowledge", {{"csrf_token", "x"}, {"return_to", "/events"}});
    EXPECT_EQ(post.status, 307);
    EXPECT_TRUE(console.daemon().requests().empty());
}

}  // namespace
}  // namespace corvane::web
