// The topology page and the printable report through the console's request
// chain and the real engine, against web_fake_daemon: the requests sent and
// their order, the page's ids, data attributes and order of drawing, the
// failures, the report's validation and filter, and the session left alone.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <stdexcept>

#include "web/app/app.hpp"
#include "web/tests/engine_support.hpp"
#include "web/tests/fake_daemon/fake_daemon_client.hpp"
#include "web/topology/tests/topology_fixture.hpp"
#include "web/topology/topology_page.hpp"

namespace corvane::web::topology_page {
namespace {

using test_support::Exchange;
using test_support::FakeDaemon;
using topology_fixture::load_steps;
using topology_fixture::node;
using topology_fixture::Site;

// Each browser-facing test builds a Console, which scripts a fake daemon, serves the real
// application in front of it, signs in over HTTP and keeps the session cookie. A test then fetches
// a page with curl and checks the answer, the request lines the fake daemon recorded and, through
// a test route, what the session holds. Consoles are built per test or per case, since a script
// answers one topology load. The last test skips the server and calls the print filter directly.
// The hash below only fills the stored admin record: no test submits a password, because the test
// sign-in route opens the session itself.
constexpr std::string_view stored_hash = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0$aGFzaGhhc2hoYXNoaGFzaA";

// The console's routes beside three of the tests' own: sign in, leave a
// flash message, and read the session's token count and flash.
class Console {
public:
    // The server stops serving before the application it serves goes away;
    // its runtime outlives both, so late completions still have an executor.
    ~Console() {
        if (server_) server_->stop();
    }

    // `more` may add routes or put stand-ins over the console's.
    explicit Console(const std::vector<std::string>& steps, const std::function<void(Router&)>& more = {}) {
        // A constructor cannot use the ASSERT macros, so a daemon that fails to start becomes an
        // exception, which gtest reports as a failure of the test with the daemon's own message.
        auto daemon = FakeDaemon::start(topology_fixture::script(steps));
        if (!daemon) throw std::runtime_error(daemon.error());
        daemon_.emplace(std::move(*daemon));
        Router router = authenticated_routes();
        // The constructor sends this request before it has a cookie, so the route must be
        // reachable without a session.
        router.add("POST", "/test/sign-in", RouteGroup::open, [](RequestContext& c) -> asio::awaitable<http::Response> {
            // The result is dereferenced unchecked, so the id here must stay the same as the one
            // given to StoredAdmin below.
            auto user = c.backend.user_by_id("admin");
            // The session gets the user's id together with the check value taken from the same
            // backend, so the authenticated pages accept it as they would a real sign-in.
            c.session.sign_in({user->id(), std::string(user->check_value())});
            co_return http::Response(204);
        });
        router.add("POST", "/test/flash", RouteGroup::open, [](RequestContext& c) -> asio::awaitable<http::Response> {
            c.session.set_flash("saved before printing");
            co_return http::Response(204);
        });
        router.add("GET", "/test/session", RouteGroup::open, [](RequestContext& c) -> asio::awaitable<http::Response> {
            // The space is printed even without a flash, so a session with no tokens and no flash
            // reads "0 ". Taking the flash removes it, so a second read no longer shows it.
            co_return http::text_response(200, fmt::format("{} {}", c.session.tokens().size(), c.session.take_flash()));
        });
        // This runs after the routes above are in place, so a test can replace them, and before
        // the router is moved into the application, after which changes here would have no effect.
        if (more) more(router);
        AppState state;
        state.socket = daemon_->socket();
        state.login_throttle = std::make_shared<SharedLoginThrottle>();
        // The application needs the server's runtime for its blocking pool, so it is built inside
        // this callback and not before the server. The callback holds the local state and router
        // by reference and moves the router out, so it must run once, before this constructor
        // returns.
        server_ = std::make_unique<test_support::TestServer>([&](http::Runtime& runtime) -> http::Handler {
            app_ = std::make_shared<Application>(state,
                                                 auth::Backend(auth::StoredAdmin{"admin", std::string(stored_hash)}),
                                                 std::move(router), runtime.blocking());
            // The handler reaches the application through this object's address. That address
            // stays valid because Console can be neither copied nor moved: it holds a unique_ptr
            // and declares its own destructor.
            return [this](http::Request& r) { return app_->handle(r); };
        });
        const auto signed_in =
            test_support::curl(server_->base_url() + "/test/sign-in", test_support::curl_options("POST", false));
        const auto cookie = signed_in.one("set-cookie");
        // Only the name=value pair before the first semicolon goes back in a request; the
        // attributes after it are for the client. The cookie is read once here, and cookies set by
        // later answers are not picked up.
        cookie_ = cookie.substr(0, cookie.find(';'));
    }

    Exchange get(const std::string& target) {
        test_support::CurlOptions options;
        options.cookie = cookie_;
        return test_support::curl(server_->base_url() + target, options);
    }
    Exchange post(const std::string& target) {
        auto options = test_support::curl_options("POST", false);
        options.cookie = cookie_;
        return test_support::curl(server_->base_url() + target, options);
    }
    // "{tokens} {flash}" of the session; takes the flash.
    std::string session() { return get("/test/session").body; }

    FakeDaemon& daemon() { return *daemon_; }
    // Gives the command tags in the order the daemon received them, for tests that care about
    // which requests were sent and not about their arguments.
    std::vector<std::string> commands() {
        std::vector<std::string> out;
        for (const auto& line : daemon_->requests()) {
            // The recorded lines lack the newline that ends a request on the wire, so it is put
            // back before decoding.
            auto request = control::decode_request(line + "\n");
            // A line that does not decode is returned as it was received, so a failed comparison
            // shows the offending text.
            out.push_back(request ? std::string(std::visit([](const auto& c) { return c.tag; }, request->command))
                                  : line);
        }
        return out;
    }

private:
    // Members are destroyed in reverse order, so the daemon goes last, after the server and
    // application that send requests to it.
    std::optional<FakeDaemon> daemon_;
    std::unique_ptr<test_support::TestServer> server_;
    std::shared_ptr<Application> app_;
    std::string cookie_;
};

bool has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// A missing part gives npos, the largest size_t. In the order checks below, a part missing on the
// left of EXPECT_LT therefore fails the comparison, while one missing on the right does not.
std::size_t at(const std::string& text, std::string_view part) { return text.find(part); }

TEST(TopologyPage, LoadsOnceAndDrawsEdgesBeforeNodes) {
    Site site;
    // Markup in a device name has to come out escaped wherever the name is drawn: search data,
    // labels, link text and titles.
    site.devices[0].display_name = "core <script>alert(1)</script>";
    Console console(load_steps(site.devices, site.graph));
    // Read before the page is fetched, so that the token count can be compared with the one after
    // it.
    const auto before = console.session();
    // The unknown parameter foo must be ignored, not refused as a malformed query.
    const auto page = console.get("/topology?foo=bar");
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_EQ(page.one("content-type"), "text/html; charset=utf-8");

    // One load: three requests in order, each exactly as the load sends it.
    const auto lines = console.daemon().requests();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], R"({"version":1,"command":"status"})");
    auto list = control::decode_request(lines[1] + "\n");
    ASSERT_TRUE(list);
    const auto& device_list = std::get<control::command::DeviceList>(list->command);
    // The device list is asked for once, with a limit of 500 and a default filter, so the page
    // does not narrow the inventory.
    EXPECT_EQ(device_list.limit, 500u);
    EXPECT_EQ(device_list.filter, records::DeviceListFilter{});
    auto graph = control::decode_request(lines[2] + "\n");
    ASSERT_TRUE(graph);
    // The single flag is include_stale, which is false because the query does not ask for stale
    // evidence.
    EXPECT_EQ(std::get<control::command::TopologyGraph>(graph->command),
              (control::command::TopologyGraph{std::nullopt, false, 1000}));

    // A token for the sign-out form, kept in the session.
    EXPECT_EQ(before.substr(0, 1), "0");
    // The count is compared together with the space after it, so that a session with 10 or more
    // tokens would not pass as one.
    EXPECT_EQ(console.session().substr(0, 2), "1 ");

    const auto& html = page.body;
    EXPECT_TRUE(has(html, "<title>Topology · Corvane</title>"));
    EXPECT_TRUE(has(html, R"(<script src="/static/topology.js" defer></script>)"));
    EXPECT_TRUE(has(html, R"(<a href="/topology" class="active" aria-current="page">Topology</a>)"));
    EXPECT_TRUE(has(html, R"(viewBox="0 0 1766 420")")) << html;
    EXPECT_TRUE(has(html, R"(data-canvas-width="1766" data-canvas-height="420")"));
    // The fake daemon returns the scripted graph whatever the request's flags say, so all three
    // edges are counted here, including the stale one.
    EXPECT_TRUE(has(html, "6 nodes and 3 visible links."));
    EXPECT_TRUE(has(
        html,
        R"(<marker id="topology-arrow" viewBox="0 0 10 10" refX="9" refY="5" markerWidth="7" markerHeight="7" orient="auto-start-reverse">)"));
    // Edges first, then nodes, so nodes are drawn over edges.
    ASSERT_NE(at(html, R"(<g class="topology-edges">)"), std::string::npos);
    EXPECT_LT(at(html, R"(<g class="topology-edges">)"), at(html, R"(data-topology-edge="20")"));
    EXPECT_LT(at(html, R"(data-topology-edge="22")"), at(html, R"(<g class="topology-nodes">)"));
    EXPECT_LT(at(html, R"(<g class="topology-nodes">)"), at(html, R"(id="node-1")"));

    // Node attributes; only nodes with a device are tab stops and buttons.
    EXPECT_TRUE(has(
        html,
        R"(<g id="node-2" data-topology-node="2" data-device-id="10" data-node-scope="infrastructure" data-search="core &lt;script&gt;alert(1)&lt;/script&gt; 00:11:22:33:44:55 198.51.100.2 Acme Networks switch critical core rack-1" tabindex="0" role="button" aria-label="Observed device: core &lt;script&gt;alert(1)&lt;/script&gt;; switch; 198.51.100.2 · Acme Networks">)"))
        << html;
    EXPECT_TRUE(has(
        html,
        R"(<g id="node-5" data-topology-node="5" data-device-id="0" data-node-scope="other" data-search="Device node 5 Resolved inventory device Inventory details unavailable" aria-label="Observed device: Device node 5; Resolved inventory device; Inventory details unavailable">)"));
    // Complements the escaped matches above: no copy of the name may reach the page as live
    // markup, wherever it is drawn.
    EXPECT_FALSE(has(html, "<script>alert"));
    // This node is labelled by its MAC address, and staleness is the last part of the label. The
    // next check expects the same facts in the tooltip, joined by middle dots instead of
    // semicolons.
    EXPECT_TRUE(has(
        html, R"(aria-label="Observed device: 00:11:22:33:44:66; printer; No address · Private/randomized; stale")"));
    EXPECT_TRUE(
        has(html,
            "<title>Observed device · 00:11:22:33:44:66 · printer · No address · Private/randomized · stale</title>"));
    EXPECT_TRUE(has(
        html,
        R"(<a class="topology-node-open-link" href="/devices/10" aria-label="Open device details for core &lt;script&gt;)"));
    // Node 5 has no device behind it, so it must not get an open link, not even one that points
    // back at itself.
    EXPECT_FALSE(has(html, R"(href="#node-5" aria-label="Open)"));
    // The node box is 230 by 104 at (420, 158), so its left edge has its middle at y = 158 + 52 =
    // 210. The route drawn to it ends at exactly (420, 210). It starts at x = 302, the right edge
    // of the collector's box, and both control points lie halfway, at (302 + 420) / 2 = 361, which
    // makes this edge a straight line.
    EXPECT_TRUE(has(
        html,
        R"(<rect x="420" y="158" width="230" height="104" rx="16"/><circle class="topology-node-state" cx="438" cy="177" r="5"/><text class="topology-node-kind" x="451" y="181">Observed device</text><text class="topology-node-label" x="436" y="210">)"));
    // The icon is centred in the hit circle: 625 - 9 = 616 and 180 - 9 = 171 for an icon 18 units
    // wide and high.
    EXPECT_TRUE(has(
        html,
        R"(<circle class="topology-node-open-hit" cx="625" cy="180" r="17"/><svg class="topology-node-open-icon" x="616" y="171" width="18" height="18")"));

    // Edges: the route alone carries the arrow.
    EXPECT_TRUE(has(
        html,
        R"~(<a href="/topology?edge=20#edge-details" data-topology-edge="20" data-edge-kind="gateway" data-local-node="1" data-remote-node="2" aria-label="Default route from Corvane collector, —, to core &lt;script&gt;alert(1)&lt;/script&gt;, —; unknown confidence"><path class="topology-edge topology-edge-default_route topology-edge-unknown topology-edge-unreviewed topology-edge-active" d="M 302 210 C 361 210, 361 210, 420 210" marker-end="url(#topology-arrow)">)~"))
        << html;
    // The first and last match are at the same place, so the marker occurs once. The check above
    // has already shown that it occurs at all.
    EXPECT_EQ(html.find("marker-end"), html.rfind("marker-end"));
    EXPECT_TRUE(has(html, R"(data-edge-kind="fdb" data-local-node="2" data-remote-node="3")"));

    // Print link, status strip, no selection, tables, footer.
    EXPECT_TRUE(has(
        html,
        R"(<a id="topology-print" class="icon-button topology-print-link" href="/topology/print" data-include-stale="false")"));
    // The toggle links to the opposite of the current state, so a page without stale evidence
    // offers the address that includes it.
    EXPECT_TRUE(has(html, R"(href="/topology?include_stale=true" aria-label="Include stale topology evidence")"));
    EXPECT_TRUE(has(html, "hidden · select to include"));
    EXPECT_TRUE(
        has(html, R"(<div class="topology-toolbar" role="group" aria-label="Topology canvas controls" hidden>)"));
    EXPECT_TRUE(has(
        html,
        R"(<aside id="topology-inspector" class="topology-inspector" aria-labelledby="topology-inspector-title" hidden>)"));
    // With no edge in the query there is neither a details section nor a highlighted table row.
    EXPECT_FALSE(has(html, R"(id="edge-details")"));
    EXPECT_FALSE(has(html, "selected-row"));
    EXPECT_TRUE(has(html, R"(<span class="count">3 visible</span>)"));
    // Both inventory devices belong to nodes of the graph, so none is left for the unattached
    // table, which shows its empty message instead.
    EXPECT_TRUE(has(html, R"(<span class="count">0 devices</span>)"));
    EXPECT_TRUE(has(html, "Every inventoried device in this view has topology evidence."));
    EXPECT_TRUE(has(html, "<span>Daemon 4242</span><span>Database ok</span>"));
}

TEST(TopologyPage, SelectedEdgeWithStaleEvidence) {
    Site site;
    Console console(load_steps(site.devices, site.graph));
    const auto page = console.get("/topology?include_stale=true&edge=21");
    ASSERT_EQ(page.status, 200) << page.body;
    // This is the third request of the load, after status and device list. Using at() turns a load
    // that stopped early into a reported exception instead of a read past the end.
    auto graph = control::decode_request(console.daemon().requests().at(2) + "\n");
    EXPECT_TRUE(std::get<control::command::TopologyGraph>(graph->command).include_stale);
    const auto& html = page.body;
    EXPECT_TRUE(has(html, R"(<section id="edge-details" class="panel topology-evidence" tabindex="-1">)"));
    EXPECT_TRUE(has(html, R"(<h2>Observed endpoint attachment <span class="count">edge 21</span></h2>)"));
    // Clearing the selection drops the edge but keeps include_stale, so the view does not change
    // in any other way.
    EXPECT_TRUE(has(html, R"(<a class="button-link" href="/topology?include_stale=true">Clear selection</a>)"));
    EXPECT_TRUE(has(html, R"(<dt>Ports</dt><dd>ifIndex 3: ge-0/0/3 <span aria-hidden="true">→</span> —</dd>)"));
    EXPECT_TRUE(has(html, R"(<dt>VLAN</dt><dd>30</dd>)"));
    EXPECT_TRUE(has(html, R"(<time datetime="2023-11-14T22:11:20Z" title="2023-11-14T22:11:20Z">)"));
    EXPECT_TRUE(has(html, R"(<text class="topology-edge-label selected")"));
    // Equal first and last positions mean that just one edge label is marked as selected.
    EXPECT_EQ(html.find("topology-edge-label selected"), html.rfind("topology-edge-label selected"));
    // The ampersand between the two parameters must be escaped inside the attribute. The link
    // carries both, so following it keeps the stale view and the selection.
    EXPECT_TRUE(has(
        html,
        R"(<tr class="selected-row"><td>Active</td><td><a href="/topology?include_stale=true&amp;edge=21#edge-details">)"));
    EXPECT_TRUE(has(html, R"(href="/topology/print?include_stale=true" data-include-stale="true")"));
    // With stale evidence shown, the toggle points back at the plain address, where the parameter
    // is absent.
    EXPECT_TRUE(
        has(html, R"(<a class="metric metric-offline" href="/topology" aria-label="Hide stale topology evidence">)"));
    EXPECT_TRUE(has(html, "shown · select to hide"));
    EXPECT_TRUE(has(html, "<tr><td>Stale</td>"));
}

// An empty graph is a normal answer, not a failure: the page drops the canvas, toolbar and
// inspector but still shows the status strip and the tables.
TEST(TopologyPage, EmptyGraph) {
    Site site;
    Console console(load_steps(site.devices, records::TopologyGraph{}));
    const auto page = console.get("/topology");
    ASSERT_EQ(page.status, 200) << page.body;
    const auto& html = page.body;
    EXPECT_TRUE(has(html, "No topology evidence is available yet."));
    EXPECT_FALSE(has(html, "topology-toolbar"));
    EXPECT_FALSE(has(html, "topology-canvas"));
    EXPECT_FALSE(has(html, "topology-inspector"));
    EXPECT_TRUE(has(html, R"(aria-label="Topology status")"));
    EXPECT_TRUE(has(html, "No relationships match this view."));
    // With no nodes to refer to them, both inventory devices count as unattached, against 0 with
    // the full graph.
    EXPECT_TRUE(has(html, R"(<span class="count">2 devices</span>)"));
    EXPECT_TRUE(has(html, R"(<a href="/devices/10">core-switch</a>)"));
    EXPECT_TRUE(has(html, R"(<span class="policy policy-critical">critical</span>)"));
}

TEST(TopologyPage, RefusalsBeforeTheDaemonIsAsked) {
    Site site;
    // One Console serves all the cases, because a refused query must not use up any of the
    // scripted answers.
    Console console(load_steps(site.devices, site.graph));
    struct Case {
        std::string target;
        int status;
        std::string body_part;
    };
    // Values such as 0 and -3 parse as integers and are refused by the check for positive IDs.
    // Text, an empty value, a bad boolean and a repeated field already fail while the query is
    // parsed, which gives the other kind of message.
    const std::vector<Case> cases = {
        {"/topology?edge=0", 400, "<h1>Invalid topology selection</h1>\n<p>Topology edge IDs must be positive.</p>"},
        {"/topology?edge=-3", 400, "<p>Topology edge IDs must be positive.</p>"},
        {"/topology?edge=abc", 400, "Failed to deserialize query string: edge: invalid digit found in string"},
        {"/topology?edge=", 400, "Failed to deserialize query string: edge: cannot parse integer from empty string"},
        {"/topology?include_stale=yes", 400,
         "Failed to deserialize query string: include_stale: provided string was not `true` or `false`"},
        {"/topology?edge=1&edge=2", 400, "Failed to deserialize query string: duplicate field `edge`"},
    };
    for (const auto& c : cases) {
        const auto answer = console.get(c.target);
        EXPECT_EQ(answer.status, c.status) << c.target;
        EXPECT_TRUE(has(answer.body, c.body_part)) << c.target << ": " << answer.body;
    }
    EXPECT_TRUE(console.daemon().requests().empty());
    // A refused query must not leave a token in the session either.
    EXPECT_EQ(console.session().substr(0, 2), "0 ");
}

TEST(TopologyPage, DaemonFailuresAre503) {
    {
        // The script ends in an error at the second step, so the load has to stop there and the
        // graph must never be requested.
        Console console({topology_fixture::raw_step("status", control::Response::ok(topology_fixture::status())),
                         FakeDaemon::error_step("device_list", "repository_error", "store <b>locked</b>")});
        const auto page = console.get("/topology");
        EXPECT_EQ(page.status, 503);
        // The daemon's message is shown to the user, so the markup in it has to be escaped.
        EXPECT_TRUE(has(page.body, "<h1>Daemon unavailable</h1>\n<p>store &lt;b&gt;locked&lt;/b&gt;</p>")) << page.body;
        EXPECT_EQ(console.commands(), (std::vector<std::string>{"status", "device_list"}));
        // The token was issued, but a 5xx answer stores nothing of the session.
        EXPECT_EQ(console.session().substr(0, 2), "0 ");
    }
    {
        Site site;
        auto steps = load_steps(site.devices, site.graph);
        // The third answer reports success but carries a device list where a graph belongs, so the
        // load has to check the type of the payload and not only the status.
        steps[2] = topology_fixture::raw_step("topology_graph", control::Response::ok(site.devices));
        Console console(steps);
        const auto page = console.get("/topology");
        EXPECT_EQ(page.status, 503);
        EXPECT_TRUE(has(page.body, "<p>daemon returned an unexpected topology response</p>")) << page.body;
    }
    {
        Site site;
        Console console(load_steps(site.devices, site.graph));
        // Stopped only after the Console is built, so sign-in has worked and the print request is
        // the first to find the daemon gone. Just the prefix of the message is compared, as the
        // rest comes from the failed I/O.
        console.daemon().stop();
        const auto page = console.get("/topology/print");
        EXPECT_EQ(page.status, 503);
        EXPECT_TRUE(has(page.body, "<p>control I/O error: ")) << page.body;
    }
}

// A load that throws on the blocking pool (as an allocation failure would)
// is the worker's failure: 500, never a 503 or a page.
TEST(TopologyPage, FailedWorkerIs500) {
    struct Case {
        std::string target;
        std::function<void()> fail;
        std::vector<std::string> body_parts;
    };
    // Covers both pages and both kinds of exception. One derived from std::exception has its text
    // shown, escaped; anything else, such as the thrown int, is reported as "unknown failure".
    const std::vector<Case> cases = {
        {"/topology",
         [] { throw std::runtime_error("std::bad_alloc <x>"); },
         {"<title>Topology unavailable · Corvane</title>",
          "<h1>Topology unavailable</h1>\n<p>topology worker failed: std::bad_alloc &lt;x&gt;</p>"}},
        {"/topology?edge=4", [] { throw 7; }, {"<p>topology worker failed: unknown failure</p>"}},
        {"/topology/print?scope=endpoints",
         [] { throw std::runtime_error("out of memory"); },
         {"<title>Topology report unavailable · Corvane</title>",
          "<h1>Topology report unavailable</h1>\n<p>topology report worker failed: out of memory</p>"}},
    };
    for (const auto& c : cases) {
        Site site;
        // Holding the case by reference is sound because the Console, and with it every handler
        // that calls this loader, is destroyed before the loop moves on.
        Loader failing = [&c](const std::filesystem::path&, bool,
                              std::optional<std::int64_t>) -> std::expected<TopologyLoad, std::string> {
            c.fail();
            // Not reached, since each case throws above; it only satisfies the return type.
            return TopologyLoad{};
        };
        Console console(load_steps(site.devices, site.graph), [&failing](Router& router) {
            // The handler takes its own copy of the loader, because it runs on later requests,
            // long after this setup callback has returned.
            router.set("GET", "/topology", RouteGroup::page,
                       [failing](RequestContext& context) { return page_with(context, failing); });
            router.set("GET", "/topology/print", RouteGroup::page,
                       [failing](RequestContext& context) { return print_with(context, failing); });
        });
        const auto answer = console.get(c.target);
        EXPECT_EQ(answer.status, 500) << c.target;
        EXPECT_EQ(answer.one("content-type"), "text/html; charset=utf-8") << c.target;
        for (const auto& part : c.body_parts) EXPECT_TRUE(has(answer.body, part)) << c.target << ": " << answer.body;
        EXPECT_TRUE(console.daemon().requests().empty()) << c.target;
        // The page's token was issued, but a 5xx answer stores nothing of the session.
        EXPECT_EQ(console.session().substr(0, 2), "0 ") << c.target;
    }
}

TEST(TopologyPrint, ValidationBeforeTheDaemonIsAsked) {
    Site site;
    Console console(load_steps(site.devices, site.graph));
    const std::string scope_text =
        "<h1>Invalid topology report</h1>\n<p>scope must be all, infrastructure, or endpoints</p>";
    const std::string evidence_text =
        "<h1>Invalid topology report</h1>\n<p>evidence must contain only gateway, lldp, fdb, or ip</p>";
    // Names are matched exactly, without folding case or trimming blanks, so "Infrastructure" and
    // a kind after an encoded space are both refused. When scope and evidence are both wrong, the
    // scope message wins, which fixes the order of the two checks.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"scope=Infrastructure", scope_text},
        {"scope=bogus&evidence=LLDP", scope_text},
        {"evidence=LLDP", evidence_text},
        {"evidence=lldp,%20fdb", evidence_text},
        {"evidence=%20lldp", evidence_text},
        {"include_stale=yes",
         "Failed to deserialize query string: include_stale: provided string was not `true` or `false`"},
        {"scope=all&scope=all", "Failed to deserialize query string: duplicate field `scope`"},
    };
    for (const auto& [query, text] : cases) {
        const auto answer = console.get("/topology/print?" + query);
        EXPECT_EQ(answer.status, 400) << query;
        EXPECT_TRUE(has(answer.body, text)) << query << ": " << answer.body;
    }
    EXPECT_TRUE(console.daemon().requests().empty());
}

TEST(TopologyPrint, ReportLeavesTheSessionAlone) {
    Site site;
    Console console(load_steps(site.devices, site.graph));
    // The flash is stored before the report is fetched, so that the last check can tell whether
    // the report consumed it.
    console.post("/test/flash");
    const auto report = console.get("/topology/print");
    ASSERT_EQ(report.status, 200) << report.body;
    const auto& html = report.body;
    EXPECT_TRUE(has(html, "<title>Topology report · Corvane</title>"));
    EXPECT_TRUE(has(html, R"(<script src="/static/print.js" defer></script>)"));
    EXPECT_TRUE(has(html, R"(<body class="report-page">)"));
    EXPECT_FALSE(has(html, "command-rail"));
    // The report has no sign-out form, so it needs no token and must not issue one.
    EXPECT_FALSE(has(html, "csrf_token"));
    EXPECT_TRUE(has(html, " · Scope: All evidence · Evidence: Gateway, LLDP, FDB, IP · active evidence only</p>"));
    EXPECT_TRUE(has(html, R"(<button type="button" id="report-print">Print / Save PDF</button>)"));
    EXPECT_TRUE(has(html, "<span><strong>6</strong> nodes</span>"));
    // The scripted graph has three edges, two active and one stale, and the report counts them
    // separately although its heading says active evidence only.
    EXPECT_TRUE(has(html, "<span><strong>2</strong> active links</span>"));
    EXPECT_TRUE(has(html, "<span><strong>1</strong> stale links</span>"));
    EXPECT_TRUE(has(html, "<span><strong>0</strong> unattached inventory devices</span>"));
    // The report crops the drawing to its nodes plus a margin of 54, unlike the page's full 1766
    // by 420 canvas. The leftmost box starts at x = 72, so the view starts at 72 - 54 = 18, and
    // the width of 1730 ends it 18 short of the canvas edge on the right.
    EXPECT_TRUE(has(html, R"(<svg class="topology-canvas report-topology-canvas" viewBox="18 16 1730 388")")) << html;
    // On paper nothing can be selected or focused, so the nodes carry no script data and no tab
    // stops.
    EXPECT_FALSE(has(html, "data-topology-node"));
    EXPECT_FALSE(has(html, "tabindex"));
    // The report runs the same three requests in the same order as the interactive page.
    EXPECT_EQ(console.commands(), (std::vector<std::string>{"status", "device_list", "topology_graph"}));
    // No token issued, and the flash is still waiting for the next page.
    EXPECT_EQ(console.session(), "0 saved before printing");
}

TEST(TopologyPrint, FilterTable) {
    struct Case {
        std::string query;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    // Repeated and empty items in the evidence list are ignored, and the one LLDP link is stale,
    // hence 0 active. An empty evidence value means no kinds at all, while an empty scope means
    // all. Endpoint scope without fdb loses the only attachment, and with it every node and the
    // drawing. For plain endpoint scope the switch's box at (420, 158) sets the left and bottom of
    // the view: 420 - 54 = 366, and 158 + 104 + 54 = 316 = 16 + 300.
    const std::vector<Case> cases = {
        {"evidence=lldp,lldp,",
         {"Evidence: LLDP ·", R"(<span class="count">1</span>)", "<strong>0</strong> active links"},
         {"Default route"}},
        {"evidence=",
         {"Evidence: No evidence kinds", "No relationships match this report.", "<strong>6</strong> nodes"},
         {"<tbody>"}},
        {"scope=endpoints&evidence=gateway,lldp,ip",
         {"Scope: Endpoints with attachment", "No nodes match the selected report scope and evidence filters."},
         {"<svg class=\"topology-canvas"}},
        {"scope=endpoints",
         {"<strong>2</strong> nodes", "Observed endpoint attachment", R"(viewBox="366 16 686 300")"},
         {"Default route", "Corvane collector ·"}},
        {"scope=infrastructure&evidence=gateway",
         {"Scope: Infrastructure", "<strong>3</strong> nodes", "<strong>1</strong> active links", "Default route"},
         {"Direct LLDP neighbor", "Observed endpoint attachment"}},
        {"scope=&include_stale=true", {"Scope: All evidence", "active and stale evidence</p>", "<td>Stale</td>"}, {}},
    };
    for (const auto& c : cases) {
        Site site;
        // Each case runs a complete load, so each gets a fresh daemon with its own three answers.
        Console console(load_steps(site.devices, site.graph));
        const auto report = console.get("/topology/print?" + c.query);
        ASSERT_EQ(report.status, 200) << c.query << ": " << report.body;
        for (const auto& part : c.present) EXPECT_TRUE(has(report.body, part)) << c.query << ": " << part;
        for (const auto& part : c.absent) EXPECT_FALSE(has(report.body, part)) << c.query << ": " << part;
    }
}

// The smallest drawing shows the crop most plainly. The lone box is 230 by 104 at (72, 158), so
// the view starts at 72 - 54 = 18 and 158 - 54 = 104 and measures 230 + 108 = 338 by 104 + 108 =
// 212.
TEST(TopologyPrint, SingleNodeViewBox) {
    records::TopologyGraph graph;
    graph.nodes = {node(1, records::TopologyNodeKind::collector)};
    Console console(load_steps({}, graph));
    const auto report = console.get("/topology/print");
    ASSERT_EQ(report.status, 200) << report.body;
    EXPECT_TRUE(has(report.body, R"(viewBox="18 104 338 212")")) << report.body;
}

TEST(TopologyPrintFilter, KeptEdgesAndNodes) {
    Site site;
    // The load is built directly from the fixture, with a fixed time so that the result does not
    // depend on the clock. It is the unfiltered starting point for every case.
    const auto full =
        build_topology_load(topology_fixture::status(), site.devices, site.graph, topology::layout_graph(site.graph),
                            true, std::nullopt, topology_fixture::now_ms);
    struct Case {
        PrintScope scope;
        std::set<std::string_view> kinds;
        std::vector<std::int64_t> edges;
        std::vector<std::int64_t> nodes;
    };
    // Infrastructure scope picks nodes by their own scope, so 1, 2 and 6 stay even when no edge
    // does; edge 21 goes because its far end, node 3, is an endpoint. Endpoint scope works from
    // the edges instead: nodes stay only as ends of a kept attachment, so without fdb both lists
    // are empty.
    const std::vector<Case> cases = {
        {PrintScope::all, {"gateway", "lldp", "fdb", "ip"}, {20, 21, 22}, {1, 2, 3, 4, 5, 6}},
        {PrintScope::all, {}, {}, {1, 2, 3, 4, 5, 6}},
        // The printer is an endpoint; the far device and the bare node are other.
        {PrintScope::infrastructure, {"gateway", "lldp", "fdb", "ip"}, {20, 22}, {1, 2, 6}},
        {PrintScope::infrastructure, {"fdb"}, {}, {1, 2, 6}},
        // The switch stays as the other end of the attachment.
        {PrintScope::endpoints, {"gateway", "lldp", "fdb", "ip"}, {21}, {2, 3}},
        {PrintScope::endpoints, {"lldp"}, {}, {}},
    };
    for (const auto& c : cases) {
        // The filter changes the load in place, so each case works on a copy and leaves the full
        // one intact for the next.
        auto load = full;
        apply_print_filter(load, c.scope, c.kinds);
        std::vector<std::int64_t> edges, nodes;
        for (const auto& e : load.edges) edges.push_back(e.id);
        for (const auto& n : load.nodes) nodes.push_back(n.id);
        // Comparing whole vectors also checks that the filter keeps the original order. The
        // scope's number and the count of kinds identify the failing case.
        EXPECT_EQ(edges, c.edges) << static_cast<int>(c.scope) << " " << c.kinds.size();
        EXPECT_EQ(nodes, c.nodes) << static_cast<int>(c.scope) << " " << c.kinds.size();
        // Scope and evidence narrow only the graph, so the list of unattached devices must keep
        // its size.
        EXPECT_EQ(load.unknown_devices.size(), full.unknown_devices.size());
    }
    // Empty items between and after commas are skipped, and the set merges the repeated kind.
    EXPECT_EQ(*parse_print_evidence(std::string("lldp,,lldp,")), (std::set<std::string_view>{"lldp"}));
    // An empty value and a missing one differ: the first selects no kinds, the second all four.
    EXPECT_EQ(parse_print_evidence(std::string(""))->size(), 0u);
    EXPECT_EQ(parse_print_evidence(std::nullopt)->size(), 4u);
}

}  // namespace
}  // namespace corvane::web::topology_page
