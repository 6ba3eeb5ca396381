// The device page, its forms, the inspector and the evidence pages through
// the real request chain and curl, against the fake daemon: the exact
// requests sent, the statuses, the token and flash rules, and escaping.

#include <gtest/gtest.h>

#include <regex>

#include <fmt/format.h>

#include "libs/control/protocol.hpp"
#include "tests/support/temp_dir.hpp"
#include "web/app/app.hpp"
#include "web/devices/devices.hpp"
#include "web/core/forms.hpp"
#include "web/tests/engine_support.hpp"
#include "web/tests/fake_daemon/fake_daemon_client.hpp"

namespace corvane::web {
namespace {

using test_support::CurlOptions;
using test_support::Exchange;
using test_support::FakeDaemon;

// Used twice: to make the stored hash and to sign in, so both always agree.
const std::string password = "correct horse battery";
const std::string page_dash = "\u2014";

// Hashes the password on the first call and keeps the result for the whole process, so the many
// consoles in these tests do not each pay for a hash. A failure throws, and the next call tries
// again.
const std::string& admin_hash() {
    static const std::string hash = [] {
        auto h = auth::hash_password(password);
        if (!h) throw std::runtime_error(h.error());
        return *h;
    }();
    return hash;
}

// Returns the count as text, so expectations compare it with "2" and not 2. The search resumes one
// character after each hit, so overlapping matches count: "aa" occurs twice in "aaa".
std::string count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return std::to_string(n);
}

// The console against a fake daemon running `script`, signed in.
class Console {
public:
    // The server stops serving before the application it serves goes away;
    // its runtime outlives both, so late completions still have an executor.
    ~Console() {
        if (server_) server_->stop();
    }

    // Brings the parts up in the order they depend on each other: the fake daemon, the state with
    // its socket, the server with the application, then a sign-in over HTTP. A failing step
    // throws, so a test body starts only with a working session.
    explicit Console(const std::string& script) {
        auto started = FakeDaemon::start(script);
        if (!started) throw std::runtime_error(started.error());
        daemon_.emplace(std::move(*started));
        // Has to be set before the server starts, because the application is built from this state
        // inside the factory below.
        state_.socket = daemon_->socket();
        state_.login_throttle = std::make_shared<SharedLoginThrottle>();
        ApplicationOptions options;
        options.timeouts.open = std::chrono::seconds(60);
        options.timeouts.page = std::chrono::seconds(60);
        // The factory receives the server's runtime because the application needs that runtime's
        // blocking pool. The handler it returns holds this, so the console must stay where it is
        // while the server runs.
        server_ = std::make_unique<test_support::TestServer>([&](http::Runtime& runtime) -> http::Handler {
            app_ = std::make_shared<Application>(state_, auth::Backend(auth::StoredAdmin{"admin", admin_hash()}),
                                                 authenticated_routes(), runtime.blocking(), options);
            return [this](http::Request& r) { return app_->handle(r); };
        });
        get("/login");
        // The login page fetched just before left a cookie and a token in the members, and this
        // post needs both. A successful sign-in redirects with 303.
        const Exchange in = post("/login", {{"username", "admin"}, {"password", password}, {"csrf_token", token_}});
        if (in.status != 303) throw std::runtime_error("sign-in failed");
    }

    // Sends the current cookie, and adds extra to the curl arguments, for instance -H with an
    // Accept header.
    Exchange get(const std::string& path, std::vector<std::string> extra = {}) {
        CurlOptions o = test_support::curl_options("GET", false);
        o.cookie = cookie_;
        o.extra = std::move(extra);
        return keep(test_support::curl(server_->base_url() + path, o));
    }
    Exchange post(const std::string& path, const std::vector<std::pair<std::string, std::string>>& fields,
                  std::string content_type = "application/x-www-form-urlencoded") {
        return post_raw(path, forms::encode_pairs(fields), std::move(content_type));
    }
    // Sends the body exactly as given, for bodies a test wants to spell out itself, such as one
    // that names csrf_token twice.
    Exchange post_raw(const std::string& path, const std::string& body,
                      std::string content_type = "application/x-www-form-urlencoded") {
        // The counter gives each post its own file, so a later body never overwrites an earlier
        // one.
        auto file = dir_.write(fmt::format("body-{}", n_++), body);
        CurlOptions o = test_support::curl_options("POST", false);
        o.cookie = cookie_;
        o.body_file = *file;
        o.content_type = std::move(content_type);
        return keep(test_support::curl(server_->base_url() + path, o));
    }

    // The token of the last page or JSON answer that carried one.
    const std::string& token() const { return token_; }
    // Requests the daemon received since the last call.
    std::vector<std::string> requests() {
        // The daemon keeps its whole log, and seen_ marks how much of it was already handed out.
        // After a page load with four requests, one call returns those four, and the next call
        // starts with the fifth. Calling it and dropping the result clears the backlog before the
        // step under test.
        auto all = daemon_->requests();
        std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end());
        seen_ = all.size();
        return fresh;
    }
    FakeDaemon& daemon() { return *daemon_; }

private:
    // Each answer passes through here, so cookie and token follow the server without help from the
    // tests. An answer that carries neither leaves the old values in place.
    Exchange keep(Exchange e) {
        // Keeps only the name and value before the first semicolon. A cookie with Max-Age=0 is
        // being deleted, so the stored one is cleared.
        for (const auto& c : e.all("set-cookie"))
            cookie_ = c.find("Max-Age=0") != std::string::npos ? std::string() : c.substr(0, c.find(';'));
        std::smatch m;
        // Pages carry the token in a hidden form field and inspector answers carry it as JSON, so
        // both patterns are tried. The match points into the body, and the token is copied out
        // before the exchange is returned.
        if (std::regex_search(e.body, m, std::regex("name=\"csrf_token\" value=\"([^\"]+)\""))) token_ = m[1];
        if (std::regex_search(e.body, m, std::regex("\"csrf_token\":\"([^\"]+)\""))) token_ = m[1];
        return e;
    }
    corvane::test_support::TempDir dir_ = *corvane::test_support::TempDir::create("web-devices");
    std::optional<FakeDaemon> daemon_;
    AppState state_;
    std::unique_ptr<test_support::TestServer> server_;
    // Declared after server_ and therefore destroyed before it, which is why the destructor has to
    // stop the server explicitly.
    std::shared_ptr<Application> app_;
    std::string cookie_;
    std::string token_;
    std::size_t seen_ = 0;
    int n_ = 0;
};

// Joins steps that are already JSON into one array. The size test asks whether anything follows
// the opening bracket, so no comma comes before the first step, and an empty list gives [].
std::string step_array(const std::vector<std::string>& steps) {
    std::string out = "[";
    for (const auto& s : steps) out += (out.size() > 1 ? "," : "") + s;
    return out + "]";
}

// One observation time shared by the sample records, the cursors and the expected links, so
// expectations can be formatted from the same value that the daemon sends.
constexpr std::uint64_t seen_at = 1'700'000'000'000;

// A device whose text fields carry markup characters and quotes, so that missing escaping shows.
// Tests that look for the name in titles or labels pass a plain one; the other fields keep their
// markup either way.
records::DeviceDetail sample_detail(std::string display_name = "core <sw> & \"co\" 'x'\nline") {
    records::DeviceDetail d;
    d.device.id = 7;
    d.device.mac_address = "02:00:00:00:00:07";
    d.device.display_name = display_name;
    d.device.current_address = "10.0.0.7";
    d.device.interface = "eth0";
    d.device.reachable = true;
    d.device.last_seen_ms = seen_at;
    d.device.scan_status = "success";
    d.device.vendor = records::DeviceVendor{"assigned", "Acme", "MA-L", "020000"};
    d.device.tags = {"t<1>", "a&b"};
    // Named with a trailing underscore because switch is a C++ keyword. On the wire and in the
    // form it is "switch".
    d.device.role = records::DeviceRole::switch_;
    d.device.monitoring_level = records::MonitoringLevel::monitored;
    d.first_seen_ms = seen_at;
    d.notes = "notes <b>\"q\" & 'a'\nnext";
    d.management_url = "https://10.0.0.7/?\"<x>'&";
    d.managed_identity = records::ManagedIdentity{"sys<name>&\"'", {}, {}, {}, {}, seen_at};
    // The two statuses differ on purpose: lower_layer_down has underscores, which lets a test tell
    // the display text from the raw word.
    d.managed_interfaces = {records::ManagedInterface{3,
                                                      "ge<0>&\"'",
                                                      {},
                                                      6,
                                                      {},
                                                      topology::InterfaceStatus::up,
                                                      topology::InterfaceStatus::lower_layer_down,
                                                      seen_at}};
    return d;
}

// Only the ID and the chassis vary. The subtypes keep their defaults, which the page prints as
// mac_address for the chassis and interface_name for the remote port.
std::string lldp_record_json(std::int64_t id, const std::string& chassis) {
    records::LldpNeighborRecord r;
    r.id = id;
    r.advertising_device_id = 7;
    r.local_port_value = "Gi1/0/7";
    r.local_interface_index = 7;
    r.remote_chassis_value = chassis;
    r.remote_port_value = "port<&>";
    r.remote_device_id = 9;
    r.remote_system_name = "sw2";
    r.source_reference = "lldpRemTable";
    r.last_observed_ms = seen_at;
    r.active = true;
    return json::to_compact(r);
}

// Device 3 reports the sample device's MAC address on its port 12, so the sample device is the
// endpoint here and not the one that advertises.
std::string forwarding_record_json(std::int64_t id) {
    records::BridgeForwardingRecord r;
    r.id = id;
    r.advertising_device_id = 3;
    r.endpoint_mac_address = "02:00:00:00:00:07";
    r.bridge_port = 12;
    r.interface_index = 12;
    r.source_reference = "dot1dTpFdbTable";
    r.last_observed_ms = seen_at;
    return json::to_compact(r);
}

// The doubled braces are fmt escapes for single ones, and the one plain pair takes the time. The
// address ends in a less-than sign so that the event text is tested for escaping too.
const std::string one_event = fmt::format(
    R"({{"events":[{{"id":3,"kind":"device_discovered","severity":"info","occurred_at_ms":{},"device_id":7,)"
    R"("scan_run_id":null,"details":{{"address":"10.0.0.7<"}},"acknowledged_at_ms":null,"acknowledged_by":null,)"
    R"("device_name":null,"device_mac_address":null}}],"next_before_id":null}})",
    seen_at);

// The four answers a device page needs, in the order the page asks for them. Tests add their own
// mutation steps to this list.
std::vector<std::string> device_page_steps(const records::DeviceDetail& detail) {
    return {
        FakeDaemon::ok_step("device_show", "device", json::to_compact(detail)),
        FakeDaemon::ok_step("device_events", "event_page", one_event),
        FakeDaemon::ok_step("lldp_neighbor_list", "lldp_neighbors",
                            "[" + lldp_record_json(1, "00:11:22:33:44:55") + "]"),
        FakeDaemon::ok_step("bridge_forwarding_list", "bridge_forwarding",
                            "[" + forwarding_record_json(2) + "," + forwarding_record_json(3) + "]"),
    };
}

// The exact text of those four requests, in order. A changed field order, limit or command in the
// page's code fails the comparison.
const std::vector<std::string> device_page_requests = {
    R"({"version":1,"command":"device_show","id":7})",
    R"({"version":1,"command":"device_events","id":7,"before_id":null,"limit":10})",
    R"({"version":1,"command":"lldp_neighbor_list","device_id":7,"include_stale":true,"limit":10})",
    R"({"version":1,"command":"bridge_forwarding_list","device_id":7,"include_stale":true,"limit":10})",
};

TEST(DevicePage, FourRequestsAndThePanels) {
    Console console(step_array(device_page_steps(sample_detail("core switch"))));
    const Exchange page = console.get("/devices/7");
    ASSERT_EQ(page.status, 200) << page.body;
    // Taken right after the page, so the list holds that page's requests and nothing else. The
    // sign-in in the constructor must not reach the daemon either, or it would show up here.
    EXPECT_EQ(console.requests(), device_page_requests);
    EXPECT_NE(page.body.find("<title>core switch · Corvane</title>"), std::string::npos);
    EXPECT_NE(page.body.find("<a href=\"/\" class=\"active\">Overview</a>"), std::string::npos);
    // Counts across the whole page, so a second preselected option in either menu is caught as
    // well as a missing one.
    EXPECT_EQ(count_of(page.body, " selected>"), "2");  // one role, one level
    EXPECT_NE(page.body.find("<option value=\"switch\" selected>Switch</option>"), std::string::npos);
    EXPECT_NE(page.body.find("<option value=\"monitored\" selected>"), std::string::npos);
    EXPECT_NE(page.body.find("latest 10</span>"), std::string::npos);
    EXPECT_NE(page.body.find("latest 2</span>"), std::string::npos);
    EXPECT_NE(page.body.find("I understand this permanently deletes 02:00:00:00:00:07"), std::string::npos);
    EXPECT_NE(page.body.find("<span class=\"severity severity-info\">info</span>"), std::string::npos);
    // Checks two conversions in one row: the event kind loses its underscore, and the less-than
    // sign in the address is escaped.
    EXPECT_NE(page.body.find("<td>device discovered</td>\n<td>Discovered at 10.0.0.7&lt;</td>"), std::string::npos);
    // The status appears once as words for the reader and once with its underscores as part of a
    // class name, so both forms are looked for.
    EXPECT_NE(page.body.find("lower layer down"), std::string::npos);
    EXPECT_NE(page.body.find("interface-state-lower_layer_down"), std::string::npos);
    EXPECT_EQ(page.body.find("class=\"notice\""), std::string::npos);  // no flash
}

// The script answers the first request and fails the second, which covers refusals made before the
// daemon is asked as well as a failure halfway through a page.
TEST(DevicePage, InvalidIdsAndFailures) {
    Console console(step_array({
        FakeDaemon::ok_step("device_show", "device", json::to_compact(sample_detail())),
        FakeDaemon::error_step("device_events", "repository_error", "store read failed"),
    }));
    // Both numbers decode but are not positive, so the page refuses them itself with 404. The path
    // with x below is not a number at all and gets 400.
    for (const char* path : {"/devices/0", "/devices/-5"}) {
        const Exchange e = console.get(path);
        EXPECT_EQ(e.status, 404) << path;
        EXPECT_NE(e.body.find("<h1>Device not found</h1>"), std::string::npos);
        EXPECT_NE(e.body.find("<p>Invalid device ID</p>"), std::string::npos);
    }
    EXPECT_EQ(console.get("/devices/x").status, 400);
    // Proves that none of the three refusals above reached the daemon.
    EXPECT_TRUE(console.requests().empty());

    // A failing second request: the error page with its status, no partial page.
    const Exchange failed = console.get("/devices/7");
    EXPECT_EQ(failed.status, 503);
    EXPECT_NE(failed.body.find("<h1>Device unavailable</h1>"), std::string::npos);
    EXPECT_NE(failed.body.find("<p>store read failed</p>"), std::string::npos);
    // The show request and the failing events request: the two list requests that would follow are
    // not sent.
    EXPECT_EQ(console.requests().size(), 2u);
}

// Contrasts an error the daemon reports, whose code gives 404, with a daemon that does not answer,
// which gives 503.
TEST(DevicePage, UnknownDeviceAndStoppedDaemon) {
    Console console(step_array({FakeDaemon::error_step("device_show", "not_found", "device 99 was not found")}));
    const Exchange missing = console.get("/devices/99");
    EXPECT_EQ(missing.status, 404);
    EXPECT_NE(missing.body.find("device 99 was not found"), std::string::npos);
    // The console and its session live on; only the socket's other end goes away, so the second
    // request fails as I/O.
    console.daemon().stop();
    const Exchange stopped = console.get("/devices/99");
    EXPECT_EQ(stopped.status, 503);
    EXPECT_NE(stopped.body.find("<p>control I/O error: "), std::string::npos);
}

// Looks for the escaped form of each hostile field in each place it is printed, then makes sure
// that no raw form is left anywhere.
TEST(DevicePage, EscapesEverything) {
    auto detail = sample_detail();
    Console console(step_array({
        FakeDaemon::ok_step("device_show", "device", json::to_compact(detail)),
        FakeDaemon::ok_step("device_events", "event_page", R"({"events":[],"next_before_id":null})"),
        FakeDaemon::ok_step("lldp_neighbor_list", "lldp_neighbors", "[" + lldp_record_json(1, "ch<&\"'>") + "]"),
        FakeDaemon::ok_step("bridge_forwarding_list", "bridge_forwarding", "[]"),
    }));
    const Exchange page = console.get("/devices/7");
    ASSERT_EQ(page.status, 200);
    const std::string& b = page.body;
    // The name is printed as a heading and again as an input's value, and both need quotes and
    // apostrophes escaped. The line break inside it passes through unchanged.
    EXPECT_NE(b.find("<h1>core &lt;sw&gt; &amp; &quot;co&quot; &apos;x&apos;\nline</h1>"), std::string::npos);
    EXPECT_NE(b.find("value=\"core &lt;sw&gt; &amp; &quot;co&quot; &apos;x&apos;\nline\""), std::string::npos);
    EXPECT_NE(b.find(">notes &lt;b&gt;&quot;q&quot; &amp; &apos;a&apos;\nnext</textarea>"), std::string::npos);
    // The tags are joined with a comma and a space into one input, the same shape in which the
    // form sends them back.
    EXPECT_NE(b.find("value=\"t&lt;1&gt;, a&amp;b\""), std::string::npos);
    // The URL goes into a link and into an input. Escaping must not alter its plain characters, so
    // the colon, slashes and question mark stay as they are.
    EXPECT_NE(b.find("<a href=\"https://10.0.0.7/?&quot;&lt;x&gt;&apos;&amp;\" target=\"_blank\""), std::string::npos);
    EXPECT_NE(b.find("value=\"https://10.0.0.7/?&quot;&lt;x&gt;&apos;&amp;\""), std::string::npos);
    EXPECT_NE(b.find("<dd>sys&lt;name&gt;&amp;&quot;&apos;</dd>"), std::string::npos);
    EXPECT_NE(b.find("<td>ge&lt;0&gt;&amp;&quot;&apos;</td>"), std::string::npos);
    EXPECT_NE(b.find("mac_address:ch&lt;&amp;&quot;&apos;&gt;"), std::string::npos);
    EXPECT_NE(b.find("interface_name:port&lt;&amp;&gt;"), std::string::npos);
    // Searches the whole page, so a template that used one of these short tags for its own layout
    // would fail here too.
    for (const char* raw : {"<sw>", "<b>", "<x>", "t<1>", "<name>", "ge<0>", "ch<&", "port<&>"})
        EXPECT_EQ(b.find(raw), std::string::npos) << raw;
}

// ---------------------------------------------------------------- forms

std::string mutation(std::string_view operation, std::string_view message) {
    // The answer to a successful change. Its message is what the console later shows to the user,
    // so tests pass the same text here and in their expectation.
    return fmt::format(R"({{"operation":"{}","message":"{}","published_runs":null}})", operation, message);
}

// Follows one save from the form to the daemon's request, the redirect, and the message that is
// shown once.
TEST(DeviceForms, IdentitySaveFlashesOnceWithTheExactRequest) {
    auto steps = device_page_steps(sample_detail("core switch"));
    // Put in front of the page's steps although the page is loaded first. The test relies on the
    // fake daemon choosing a step by its command and using it again for later requests.
    steps.insert(steps.begin(),
                 FakeDaemon::ok_step("device_update", "mutation",
                                     mutation("device_update", "updated device 7 identity (role switch, 2 tags)")));
    Console console(step_array(steps));
    ASSERT_EQ(console.get("/devices/7").status, 200);
    // Drops the four requests of the page load, so the next call returns only what the save sent.
    console.requests();
    // The input shows what the form changes and what it leaves alone. The display name keeps its
    // spaces, since trimming is not done here. The tags are split at commas, trimmed and freed of
    // blanks but keep their case, so "lab, Lab,, core ," becomes lab, Lab and core. The field
    // management_url is left out and is still part of the request.
    const Exchange saved = console.post("/devices/7/identity", {{"csrf_token", console.token()},
                                                                {"display_name", " Core "},
                                                                {"role", "switch"},
                                                                {"tags", "lab, Lab,, core ,"},
                                                                {"notes", "rack 2"},
                                                                {"pinned", ""}});
    EXPECT_EQ(saved.status, 303) << saved.body;
    EXPECT_EQ(saved.one("location"), "/devices/7");
    EXPECT_EQ(
        console.requests(),
        (std::vector<std::string>{
            R"({"version":1,"command":"device_update","id":7,"identity":{"display_name":" Core ","notes":"rack 2","management_url":"","pinned":true,"tags":["lab","Lab","core"],"role":"switch"}})"}));
    // The redirect itself carries no text; the message waits in the session until the next page
    // shows it.
    const Exchange shown = console.get("/devices/7");
    EXPECT_NE(
        shown.body.find("<p class=\"notice\" role=\"status\">updated device 7 identity (role switch, 2 tags)</p>"),
        std::string::npos);
    // The first view used the message up, so a reload must not show it again.
    EXPECT_EQ(console.get("/devices/7").body.find("class=\"notice\""), std::string::npos);
}

// Sends one monitoring change, two deletions without proper confirmation and one with it, then
// reads the daemon's log to see which of them arrived.
TEST(DeviceForms, MonitoringAndDeleteRequests) {
    auto steps = device_page_steps(sample_detail("core switch"));
    steps.push_back(
        FakeDaemon::ok_step("device_monitoring_update", "mutation",
                            mutation("device_monitoring_update", "set device 7 monitoring level to critical")));
    steps.push_back(FakeDaemon::ok_step("device_delete", "mutation", mutation("device_delete", "deleted device 7")));
    Console console(step_array(steps));
    ASSERT_EQ(console.get("/devices/7").status, 200);
    console.requests();
    const Exchange level =
        console.post("/devices/7/monitoring", {{"csrf_token", console.token()}, {"monitoring_level", "critical"}});
    EXPECT_EQ(level.status, 303);
    EXPECT_EQ(level.one("location"), "/devices/7");
    // Fetches a new token, because the post above has spent the last one.
    ASSERT_EQ(console.get("/devices/7").status, 200);

    // Not confirmed: 400 and no request.
    for (const auto& confirm : {std::optional<std::string>(), std::optional<std::string>("Yes")}) {
        // The field is left out in the first round and is "Yes" in the second. Only the exact
        // lower-case word confirms a deletion.
        std::vector<std::pair<std::string, std::string>> fields = {{"csrf_token", console.token()}};
        if (confirm) fields.emplace_back("confirm", *confirm);
        const Exchange refused = console.post("/devices/7/delete", fields);
        EXPECT_EQ(refused.status, 400);
        EXPECT_NE(refused.body.find("<h1>Device deletion not confirmed</h1>"), std::string::npos);
        EXPECT_NE(refused.body.find("Confirm permanent deletion before continuing"), std::string::npos);
        // Each round gets a fresh token, so that a refusal can come only from the confirmation and
        // not from a spent token.
        ASSERT_EQ(console.get("/devices/7").status, 200);
    }
    const Exchange deleted = console.post("/devices/7/delete", {{"csrf_token", console.token()}, {"confirm", "yes"}});
    EXPECT_EQ(deleted.status, 303);
    EXPECT_EQ(deleted.one("location"), "/");
    // Leaves out the requests of the page loads in between. Exactly two lines must remain, which
    // also proves that the refused deletions sent nothing.
    std::vector<std::string> mutations;
    for (const auto& line : console.requests())
        if (line.find("device_monitoring_update") != std::string::npos ||
            line.find("device_delete") != std::string::npos)
            mutations.push_back(line);
    EXPECT_EQ(mutations, (std::vector<std::string>{
                             R"({"version":1,"command":"device_monitoring_update","id":7,"level":"critical"})",
                             R"({"version":1,"command":"device_delete","id":7})"}));
}

// Walks through the checks in the order the server makes them: the form decoder, the device ID,
// the token, the role and last the daemon. Each case passes all earlier checks, so the status
// shows which one refused.
TEST(DeviceForms, RefusalsInOrder) {
    auto steps = device_page_steps(sample_detail("core switch"));
    steps.push_back(
        FakeDaemon::error_step("device_update", "invalid_request", "display name must be at most 128 UTF-8 bytes"));
    Console console(step_array(steps));
    ASSERT_EQ(console.get("/devices/7").status, 200);
    // A complete, valid identity form unless a test passes another role. The token is a parameter
    // because several cases below reuse one on purpose.
    const auto identity = [&](std::string token, std::string role = "router") {
        return std::vector<std::pair<std::string, std::string>>{
            {"csrf_token", std::move(token)}, {"display_name", "x"}, {"notes", ""}, {"tags", ""}, {"role", role}};
    };
    // Decoder refusals come first, as plain text.
    const Exchange type = console.post("/devices/7/identity", identity(console.token()), "text/plain");
    EXPECT_EQ(type.status, 415);
    EXPECT_EQ(type.body, "Form requests must have `Content-Type: application/x-www-form-urlencoded`");
    const Exchange missing = console.post(
        "/devices/7/identity", {{"csrf_token", console.token()}, {"display_name", "x"}, {"notes", ""}, {"role", "x"}});
    // The role is invalid as well, but the missing field is found while decoding, before any role
    // is looked at.
    EXPECT_EQ(missing.status, 422);
    EXPECT_EQ(missing.body, "Failed to deserialize form body: missing field `tags`");
    // Nearly all other fields are missing too. The duplicate is what gets reported.
    const Exchange twice = console.post_raw("/devices/7/identity", "csrf_token=a&csrf_token=b");
    EXPECT_EQ(twice.status, 422);
    EXPECT_EQ(twice.body, "Failed to deserialize form body: duplicate field `csrf_token`");
    // The body is 20,006 bytes, the six of the field name and equals sign plus 20,000, which is
    // over the limit for a form. It is refused for its size before its fields matter.
    const Exchange big = console.post_raw("/devices/7/identity", "notes=" + std::string(20'000, 'n'));
    EXPECT_EQ(big.status, 413);
    EXPECT_TRUE(big.body.starts_with("Failed to buffer the request body: ")) << big.body;

    // Id 0: 404 and the token is not spent.
    const std::string token = console.token();
    // The ID is checked before the token. The next post shows that the token survived, since it
    // gets as far as the role check.
    const Exchange zero = console.post("/devices/0/identity", identity(token));
    EXPECT_EQ(zero.status, 404);
    EXPECT_NE(zero.body.find("Invalid device ID"), std::string::npos);
    // A bad role after the token: 400, token spent.
    const Exchange role = console.post("/devices/7/identity", identity(token, "Router"));
    EXPECT_EQ(role.status, 400);
    EXPECT_NE(role.body.find("<h1>Invalid device role</h1>"), std::string::npos);
    EXPECT_NE(role.body.find("Unsupported operator role"), std::string::npos);
    // The same form with a valid role now fails on the token, which proves that the refusal before
    // it used the token up.
    const Exchange spent = console.post("/devices/7/identity", identity(token));
    EXPECT_EQ(spent.status, 403);
    EXPECT_EQ(spent.body, "invalid or expired request token");

    ASSERT_EQ(console.get("/devices/7").status, 200);
    const Exchange level =
        console.post("/devices/7/monitoring", {{"csrf_token", console.token()}, {"monitoring_level", "Critical"}});
    EXPECT_EQ(level.status, 400);
    EXPECT_NE(level.body.find("Unsupported monitoring level"), std::string::npos);

    // The daemon's validation refusal is 400 for the identity form.
    ASSERT_EQ(console.get("/devices/7").status, 200);
    console.requests();
    // This form shows the daemon's validation error as the user's mistake. The table in the next
    // test has the same code giving 503 for monitoring and deletion.
    const Exchange refused = console.post("/devices/7/identity", identity(console.token()));
    EXPECT_EQ(refused.status, 400);
    EXPECT_NE(refused.body.find("<h1>Device update failed</h1>"), std::string::npos);
    EXPECT_NE(refused.body.find("display name must be at most 128 UTF-8 bytes"), std::string::npos);
    // One request means that the refusal came from the daemon and not from a check in the console.
    EXPECT_EQ(console.requests().size(), 1u);
}

// Runs each form against the error codes the daemon may return and checks the status, the heading
// and the message. It also checks what happens to the token, which depends on the status.
TEST(DeviceForms, DaemonCodesToStatuses) {
    struct Case {
        std::string path;
        std::vector<std::pair<std::string, std::string>> fields;
        std::string command;
        std::string code;
        int status;
        std::string title;
    };
    // These field lists have no token, because it differs for each console and is added inside the
    // loop.
    const std::vector<std::pair<std::string, std::string>> identity = {
        {"display_name", ""}, {"notes", ""}, {"tags", ""}, {"role", "router"}};
    const std::vector<std::pair<std::string, std::string>> level = {{"monitoring_level", "observed"}};
    const std::vector<std::pair<std::string, std::string>> confirm = {{"confirm", "yes"}};
    // The forms agree on not_found, which is 404. The forms for monitoring and deletion turn
    // invalid_request into 503, because their input was already checked before it was sent.
    const std::vector<Case> cases = {
        {"identity", identity, "device_update", "not_found", 404, "Device update failed"},
        {"identity", identity, "device_update", "internal_error", 503, "Device update failed"},
        {"monitoring", level, "device_monitoring_update", "not_found", 404, "Monitoring update failed"},
        {"monitoring", level, "device_monitoring_update", "invalid_request", 503, "Monitoring update failed"},
        {"delete", confirm, "device_delete", "invalid_request", 503, "Device deletion failed"},
        {"delete", confirm, "device_delete", "not_found", 404, "Device deletion failed"},
        {"delete", confirm, "device_delete", "unauthorized", 503, "Device deletion failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + c.code);
        auto steps = device_page_steps(sample_detail("core switch"));
        steps.push_back(FakeDaemon::error_step(c.command, c.code, "daemon says no"));
        // Each case has its own daemon script and session, so a token or message from one case
        // cannot affect the next.
        Console console(step_array(steps));
        ASSERT_EQ(console.get("/devices/7").status, 200);
        const std::string token = console.token();
        // Copied because the cases are constant and the token has to be added.
        auto fields = c.fields;
        fields.emplace_back("csrf_token", token);
        const Exchange e = console.post("/devices/7/" + c.path, fields);
        EXPECT_EQ(e.status, c.status);
        EXPECT_NE(e.body.find("<h1>" + c.title + "</h1>"), std::string::npos);
        EXPECT_NE(e.body.find("<p>daemon says no</p>"), std::string::npos);
        // An answer of 500-599 stores nothing: the token is still good.
        const Exchange again = console.post("/devices/7/" + c.path, fields);
        // Repeats the post with the same token. After a 404 the token is spent and the answer is
        // 403; after a 503 it still counts, so the daemon is asked again and the answer is 503
        // once more.
        EXPECT_EQ(again.status, c.status >= 500 ? c.status : 403);
    }
}

// ---------------------------------------------------------------- inspector

TEST(Inspector, ReadSaveRefusedSaveReadRotation) {
    // Two steps are enough, because the inspector reads a device with a single show request and
    // asks for no events or evidence.
    Console console(step_array({
        FakeDaemon::ok_step("device_show", "device", json::to_compact(sample_detail("core switch"))),
        FakeDaemon::ok_step("device_update", "mutation",
                            mutation("device_update", "updated device 7 identity (role router, 0 tags)")),
    }));
    // The same rule for ID 0 as on the device page, but answered as JSON, and again without asking
    // the daemon.
    const Exchange zero = console.get("/devices/0/inspector", {"-H", "Accept: application/json"});
    EXPECT_EQ(zero.status, 404);
    EXPECT_EQ(zero.one("content-type"), "application/json");
    EXPECT_EQ(zero.body, R"({"error":"Invalid device ID"})");
    EXPECT_TRUE(console.requests().empty());

    const Exchange read = console.get("/devices/7/inspector", {"-H", "Accept: application/json"});
    ASSERT_EQ(read.status, 200) << read.body;
    EXPECT_EQ(read.one("content-type"), "application/json");
    EXPECT_EQ(read.one("x-content-type-options"), "nosniff");
    // The answer holds a form token. Without this header a browser does not let a page from
    // another origin read it.
    EXPECT_EQ(read.one("access-control-allow-origin"), "");
    // The console took its token from this same body, so the comparison checks where the token
    // stands and that it comes before the ID and the label.
    EXPECT_TRUE(read.body.starts_with("{\"csrf_token\":\"" + console.token() + "\",\"id\":7,\"label\":\"core switch\""))
        << read.body;
    EXPECT_EQ(console.requests(), (std::vector<std::string>{R"({"version":1,"command":"device_show","id":7})"}));

    const auto identity = [](const std::string& token) {
        return std::vector<std::pair<std::string, std::string>>{
            {"csrf_token", token}, {"display_name", ""}, {"notes", ""}, {"tags", ""}, {"role", "router"}};
    };
    // Kept by value, since each later answer replaces the console's own token.
    const std::string first = console.token();
    // Id 0 issues no token: eight of them would push `first` out of the
    // session's bounded list.
    for (int i = 0; i < 8; ++i) ASSERT_EQ(console.get("/devices/0/inspector").status, 404);
    // Saves from the inspector answer 200 with JSON where the page's forms redirect. The answer
    // must carry a new token, because the save has spent the one it was sent with.
    const Exchange saved = console.post("/devices/7/inspector/identity", identity(first));
    EXPECT_EQ(saved.status, 200);
    const std::string second = console.token();
    EXPECT_NE(second, first);
    // The raw string needs its own delimiter, because the message ends in a parenthesis followed
    // by a quote, which would close a plain one.
    const std::string saved_json =
        R"J({"ok":true,"message":"updated device 7 identity (role router, 0 tags)","csrf_token":")J" + second + "\"}";
    EXPECT_EQ(saved.body, saved_json);

    // A spent token is refused, yet the answer brings a usable one, so the inspector can try again
    // without reloading.
    const Exchange reused = console.post("/devices/7/inspector/identity", identity(first));
    EXPECT_EQ(reused.status, 403);
    const std::string third = console.token();
    const std::string reused_json =
        R"({"ok":false,"message":"Invalid or expired request token","csrf_token":")" + third + "\"}";
    EXPECT_EQ(reused.body, reused_json);
    // Getting 400 and not 403 shows that the token from the refusal above was accepted and that
    // only the role was wrong.
    const Exchange role =
        console.post("/devices/7/inspector/identity",
                     {{"csrf_token", third}, {"display_name", ""}, {"notes", ""}, {"tags", ""}, {"role", "ROUTER"}});
    EXPECT_EQ(role.status, 400);
    EXPECT_NE(role.body.find("\"message\":\"Unsupported operator role\""), std::string::npos);
    // Uses the token that the console holds after the 400 answer, so a refused save must also
    // leave the inspector able to go on.
    EXPECT_EQ(console.post("/devices/7/inspector/identity", identity(console.token())).status, 200);
    // The token here was never issued. The answer is still 404, so the ID is checked first.
    const Exchange zero_save =
        console.post("/devices/0/inspector/monitoring", {{"csrf_token", "x"}, {"monitoring_level", "observed"}});
    EXPECT_EQ(zero_save.status, 404);
    EXPECT_NE(zero_save.body.find("\"message\":\"Invalid device ID\""), std::string::npos);
    // Decoding errors come before the inspector's own code and stay plain text, even on a route
    // that otherwise answers JSON.
    const Exchange no_tags =
        console.post("/devices/7/inspector/identity",
                     {{"csrf_token", console.token()}, {"display_name", ""}, {"notes", ""}, {"role", "router"}});
    EXPECT_EQ(no_tags.status, 422);
    EXPECT_EQ(no_tags.one("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(console.get("/devices/7/inspector").status, 200);
}

// Covers the inspector's read and both of its saves against daemon errors, and which token each
// answer hands back.
TEST(Inspector, DaemonErrorsAsJson) {
    Console console(step_array({
        FakeDaemon::error_step("device_show", "not_found", "device 99 was not found"),
        FakeDaemon::error_step("device_monitoring_update", "not_found", "device 99 was not found"),
        FakeDaemon::error_step("device_update", "internal_error", "scheduler stopped"),
    }));
    // A failed read returns only the error, without a token, so the next steps have to get one
    // from somewhere else.
    const Exchange missing = console.get("/devices/99/inspector");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, R"({"error":"device 99 was not found"})");

    ASSERT_EQ(console.get("/login").status, 303);  // signed in: no new token from there
    // A token from a 404 JSON answer of the save route.
    const Exchange seed =
        console.post("/devices/0/inspector/monitoring", {{"csrf_token", "x"}, {"monitoring_level", "observed"}});
    // The refused save with ID 0 still carries a new token, which the monitoring post below uses.
    ASSERT_EQ(seed.status, 404);
    const Exchange level = console.post("/devices/99/inspector/monitoring",
                                        {{"csrf_token", console.token()}, {"monitoring_level", "observed"}});
    EXPECT_EQ(level.status, 404);
    EXPECT_NE(level.body.find("\"message\":\"device 99 was not found\""), std::string::npos);

    // A 503 stores nothing; its answer hands back the token that stays valid.
    const std::string kept = console.token();
    const auto identity = [&](const std::string& token) {
        return std::vector<std::pair<std::string, std::string>>{
            {"csrf_token", token}, {"display_name", ""}, {"notes", ""}, {"tags", ""}, {"role", "router"}};
    };
    const Exchange failed = console.post("/devices/99/inspector/identity", identity(kept));
    // An internal error is not the user's fault, so it is 503, and the token in the answer must be
    // the very one that was sent.
    EXPECT_EQ(failed.status, 503);
    const std::string failed_json = R"({"ok":false,"message":"scheduler stopped","csrf_token":")" + kept + "\"}";
    EXPECT_EQ(failed.body, failed_json);
    // A second 503 proves that the token still works; a spent one would have given 403.
    EXPECT_EQ(console.post("/devices/99/inspector/identity", identity(kept)).status, 503);
}

// ---------------------------------------------------------------- evidence pages

std::string lldp_page_json(const std::vector<std::int64_t>& ids,
                           std::optional<std::pair<std::uint64_t, std::int64_t>> next) {
    // Builds the daemon's answer for a page of neighbours. The optional pair is the time and ID of
    // the next cursor; without it the answer says null, which marks the last page.
    std::string rows;
    for (auto id : ids) rows += (rows.empty() ? "" : ",") + lldp_record_json(id, "00:11:22:33:44:55");
    const std::string cursor =
        next ? fmt::format(R"({{"last_observed_ms":{},"id":{}}})", next->first, next->second) : "null";
    return fmt::format(R"({{"neighbors":[{}],"next_cursor":{}}})", rows, cursor);
}

// Loads a first page that has more to follow and then a later page that is the last one, so both
// states of the pagination links are seen.
TEST(EvidencePages, CursorLinksAndRequests) {
    Console console(step_array({
        FakeDaemon::ok_step("device_show", "device", json::to_compact(sample_detail("core switch"))),
        FakeDaemon::ok_step("lldp_neighbor_page", "lldp_neighbor_page", lldp_page_json({4, 3}, std::pair{seen_at, 3})),
        FakeDaemon::ok_step("bridge_forwarding_page", "bridge_forwarding_page",
                            R"({"entries":[)" + forwarding_record_json(5) + R"(],"next_cursor":null})"),
    }));
    // No query at all: the cursor goes out as null and the limit as the default of 25.
    const Exchange first = console.get("/devices/7/lldp");
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(
        console.requests(),
        (std::vector<std::string>{
            R"({"version":1,"command":"device_show","id":7})",
            R"({"version":1,"command":"lldp_neighbor_page","device_id":7,"include_stale":true,"cursor":null,"limit":25})"}));
    EXPECT_NE(first.body.find("<title>LLDP evidence · core switch · Corvane</title>"), std::string::npos);
    // The link is made from the next cursor in the daemon's answer. Its ampersands are escaped
    // because it stands in an attribute.
    EXPECT_NE(
        first.body.find(fmt::format(
            "<a href=\"/devices/7/lldp?page_size=25&amp;observed={}&amp;cursor_id=3\">Older evidence →</a>", seen_at)),
        std::string::npos);
    // A first page has nothing newer, so this link must be missing.
    EXPECT_EQ(first.body.find("← Newest evidence"), std::string::npos);
    EXPECT_NE(first.body.find("<option value=\"25\" selected>25</option>"), std::string::npos);
    EXPECT_NE(first.body.find("<script src=\"/static/forms.js\" defer></script>"), std::string::npos);
    EXPECT_EQ(count_of(first.body, "<tr>"), "3");

    // The time and ID reach the daemon unchanged in the cursor, and the size becomes the limit.
    // The ID does not belong to any row in the script, so it can only have come from the query.
    const Exchange older =
        console.get(fmt::format("/devices/7/forwarding?page_size=50&observed={}&cursor_id=42", seen_at));
    ASSERT_EQ(older.status, 200) << older.body;
    EXPECT_EQ(
        console.requests(),
        (std::vector<std::string>{
            R"({"version":1,"command":"device_show","id":7})",
            fmt::format(
                R"({{"version":1,"command":"bridge_forwarding_page","device_id":7,"include_stale":true,"cursor":{{"last_observed_ms":{},"id":42}},"limit":50}})",
                seen_at)}));
    // Keeps the size of 50 but drops the cursor, which leads back to the first page.
    EXPECT_NE(older.body.find("<a href=\"/devices/7/forwarding?page_size=50\">← Newest evidence</a>"),
              std::string::npos);
    // The scripted answer has no next cursor, so no older link may appear.
    EXPECT_EQ(older.body.find("Older evidence"), std::string::npos);
    EXPECT_NE(older.body.find("<option value=\"50\" selected>50</option>"), std::string::npos);
    EXPECT_NE(older.body.find("Standard BRIDGE-MIB and Q-BRIDGE-MIB forwarding evidence."), std::string::npos);
}

// The daemon is scripted for one request only, which the last case uses. The other cases must be
// refused before it is asked.
TEST(EvidencePages, QueryRefusalsAskNothing) {
    Console console(step_array({
        FakeDaemon::error_step("device_show", "not_found", "device 0 was not found"),
    }));
    // The fifth case has a bad cursor and a bad size and must report the cursor. The last two
    // times fit in 64 unsigned bits, so they decode, but they lie above the signed range: the
    // first is exactly one too high and the second is the largest possible value.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/devices/7/lldp?observed=5", "evidence cursor is incomplete"},
        {"/devices/7/forwarding?cursor_id=42", "evidence cursor is incomplete"},
        {"/devices/7/lldp?observed=5&cursor_id=0", "evidence cursor must contain a positive ID"},
        {"/devices/7/lldp?page_size=10", "page size must be 25, 50, or 100 rows"},
        {"/devices/7/lldp?observed=5&cursor_id=0&page_size=10", "evidence cursor must contain a positive ID"},
        {"/devices/7/lldp?observed=9223372036854775808&cursor_id=3", "evidence cursor is malformed"},
        {"/devices/7/forwarding?observed=18446744073709551615&cursor_id=3", "evidence cursor is malformed"},
    };
    for (const auto& [path, message] : cases) {
        const Exchange e = console.get(path);
        EXPECT_EQ(e.status, 400) << path;
        EXPECT_NE(e.body.find("<h1>Invalid evidence page</h1>"), std::string::npos) << path;
        EXPECT_NE(e.body.find("<p>" + message + "</p>"), std::string::npos) << path;
    }
    // Fails while decoding, before the checks on the values, so only its status is compared and
    // not the page's heading.
    EXPECT_EQ(console.get("/devices/7/lldp?page_size=abc").status, 400);
    EXPECT_TRUE(console.requests().empty());
    // Unlike the device page, the evidence pages send ID 0 to the daemon, and the 404 comes from
    // its answer.
    const Exchange zero = console.get("/devices/0/lldp");
    EXPECT_EQ(zero.status, 404);
    EXPECT_NE(zero.body.find("<h1>Evidence unavailable</h1>"), std::string::npos);
    // The failed name request is the only one; the request for the rows is not sent after it.
    EXPECT_EQ(console.requests().size(), 1u);
}

}  // namespace
}  // namespace corvane::web
