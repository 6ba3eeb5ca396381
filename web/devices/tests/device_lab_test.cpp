// The device page and its forms against the real daemon: `corvane daemon` in
// the lab's management namespace collects sw1 (LLDP neighbour sw2, bridge
// forwarding rows), and `corvane-web serve` on loopback, run by the same user,
// talks to its socket.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "lab/lab_fixture.hpp"
#include "lab/lab_interface.hpp"
#include "libs/collector/config.hpp"
#include "libs/control/client.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "web/core/auth.hpp"
#include "web/core/control_client.hpp"
#include "web/core/forms.hpp"
#include "web/tests/browser/console_harness.hpp"
#include "web/tests/engine_support.hpp"

namespace corvane::web {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::CurlOptions;
using test_support::Exchange;

[[maybe_unused]] auto* const lab_environment = ::testing::AddGlobalTestEnvironment(new lab::LabEnvironment);

const std::string password = "correct horse battery staple";

// A signed-in curl browser.
struct Browser {
    std::string base;
    const corvane::test_support::TempDir& dir;
    std::string cookie;
    std::string token;
    int bodies = 0;

    Exchange keep(Exchange e) {
        for (const auto& c : e.all("set-cookie"))
            cookie = c.find("Max-Age=0") != std::string::npos ? std::string() : c.substr(0, c.find(';'));
        std::smatch m;
        if (std::regex_search(e.body, m, std::regex("name=\"csrf_token\" value=\"([^\"]+)\""))) token = m[1];
        return e;
    }
    Exchange get(const std::string& path) {
        CurlOptions o;
        o.cookie = cookie;
        return keep(test_support::curl(base + path, o));
    }
    Exchange post(const std::string& path, const std::vector<std::pair<std::string, std::string>>& fields) {
        auto file = dir.write(fmt::format("body-{}", bodies++), forms::encode_pairs(fields));
        CurlOptions o = test_support::curl_options("POST", false);
        o.cookie = cookie;
        o.body_file = *file;
        o.content_type = "application/x-www-form-urlencoded";
        return keep(test_support::curl(base + path, o));
    }
};

std::optional<std::int64_t> device_id_of(const control::ControlClient& client, const std::string& mac) {
    auto devices = control_client::request<std::vector<records::DeviceSummary>>(
        client, control::command::DeviceList{records::DeviceListFilter{}, 1000}, "devices");
    if (!devices) return std::nullopt;
    for (const auto& d : *devices)
        if (d.mac_address == mac) return d.id;
    return std::nullopt;
}

TEST(DeviceLab, PageFormsAndDeletionAgainstTheDaemon) {
    CORVANE_REQUIRE_LAB();
    const auto& lab = lab::LabEnvironment::description();
    auto dir = corvane::test_support::TempDir::create("web-device-lab");
    ASSERT_TRUE(dir) << dir.error();

    collector::CollectorConfig config;
    config.network_poll_interval_secs = 3600;  // the first cycle only
    auto interface = lab::lab_interface(lab);
    interface.managed_profile = true;
    interface.lldp_profile = true;
    interface.bridge_profile = true;
    interface.qbridge_profile = true;
    config.interfaces.push_back(interface);
    const auto toml = config.to_toml();
    ASSERT_TRUE(toml) << toml.error().message();
    auto daemon =
        test_support::LabDaemon::start(corvane::test_support::corvane_program(), lab.at("LAB_MGMT_NS"), *toml);
    ASSERT_TRUE(daemon) << daemon.error();
    const fs::path socket = daemon->socket();

    // What the page's assertions read: sw1 with its LLDP neighbour sw2, by
    // name, and forwarding rows. A cycle can miss sw2's name: each column is
    // a walk of its own, and a neighbour that lapsed on a busy machine (no
    // frame within its TTL) while the daemon walked it leaves its
    // identifiers without its name. One that came back or advertised
    // something new meanwhile has moved to a new index (lldpd indexes a
    // remote row by when it last changed): the daemon walks the table
    // again, and stores nothing new for it if it keeps moving. Once sw1's
    // forwarding rows are stored (by the same run) without sw2 by name, the
    // wait asks for another cycle.
    const control::ControlClient client(socket, std::chrono::seconds(5));
    const std::string sw1_mac = lab.at("LAB_SW1_MAC");
    const std::string sw2_name = lab.at("LAB_SW2_SYSNAME");
    std::optional<std::int64_t> sw1;
    bool collected = false;
    std::string seen = "no LLDP neighbour";
    int scans = 0;
    for (auto deadline = std::chrono::steady_clock::now() + 120s;
         !collected && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(500ms)) {
        if (!sw1) sw1 = device_id_of(client, sw1_mac);
        if (!sw1) continue;
        auto lldp = control_client::request<std::vector<records::LldpNeighborRecord>>(
            client, control::command::LldpNeighborList{*sw1, true, 10}, "lldp");
        auto fdb = control_client::request<std::vector<records::BridgeForwardingRecord>>(
            client, control::command::BridgeForwardingList{*sw1, true, 10}, "fdb");
        const bool named = lldp && std::ranges::any_of(*lldp, [&](const records::LldpNeighborRecord& n) {
                               return n.remote_system_name == sw2_name;
                           });
        collected = named && fdb && !fdb->empty();
        if (fdb && !fdb->empty() && !named) {
            seen = "LLDP neighbours";
            if (!lldp || lldp->empty()) seen += " none";
            if (lldp)
                for (const auto& n : *lldp)
                    seen += fmt::format(" {} ({})", n.remote_chassis_value, n.remote_system_name.value_or("no name"));
            // A scan is a whole cycle, answered once it ends; one asked for
            // while the first still runs is refused, and asked for again.
            ++scans;
            (void)corvane::test_support::run_program(
                {corvane::test_support::corvane_program(), "scan", "run", "--socket", socket.string()});
        }
    }
    ASSERT_TRUE(collected) << "sw1 " << (sw1 ? std::to_string(*sw1) : "not found") << " without evidence: " << seen
                           << " after " << scans << " scans asked for";

    const auto credential = dir->path() / "admin.json";
    ASSERT_TRUE(auth::initialize(credential, "admin", password, false));
    const auto port = corvane::test_support::free_port();
    ASSERT_TRUE(port) << port.error();
    const std::string listen = fmt::format("127.0.0.1:{}", *port);
    const corvane::test_support::RunningProgram serve(corvane::test_support::start_program(
        {corvane::test_support::web_program(), "serve", "--listen", listen, "--socket", socket.string(), "--auth-file",
         credential.string(), "--mib-staging-directory", (dir->path() / "staging").string()}));
    ASSERT_GT(serve.pid, 0);
    Browser b{"http://" + listen, *dir, {}, {}, 0};
    for (int i = 0; i < 200 && b.get("/healthz").status != 200; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(b.get("/login").status, 200);
    ASSERT_EQ(b.post("/login", {{"username", "admin"}, {"password", password}, {"csrf_token", b.token}}).status, 303);

    const std::string page_path = fmt::format("/devices/{}", *sw1);
    const Exchange page = b.get(page_path);
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_NE(page.body.find("<td>" + lab.at("LAB_SW2_SYSNAME") + "</td>"), std::string::npos);
    EXPECT_NE(page.body.find("aria-label=\"Bridge forwarding evidence\""), std::string::npos);
    EXPECT_NE(page.body.find("aria-label=\"LLDP neighbor evidence\""), std::string::npos);

    const Exchange saved = b.post(page_path + "/identity", {{"csrf_token", b.token},
                                                            {"display_name", "lab switch"},
                                                            {"notes", ""},
                                                            {"tags", "Lab, core,"},
                                                            {"role", "switch"}});
    ASSERT_EQ(saved.status, 303) << saved.body;
    const std::string identity_flash = fmt::format("updated device {} identity (role switch, 2 tags)", *sw1);
    EXPECT_NE(b.get(page_path).body.find(identity_flash), std::string::npos) << identity_flash;
    const auto shown =
        corvane::test_support::run_program({corvane::test_support::corvane_program(), "device", "show",
                                            std::to_string(*sw1), "--socket", socket.string(), "--json"});
    ASSERT_TRUE(shown && shown->exited_zero()) << (shown ? shown->describe() : shown.error());
    for (const char* pattern : {R"re("role":\s*"switch")re", R"re("tags":\s*\[\s*"core",\s*"lab"\s*\])re",
                                R"re("display_name":\s*"lab switch")re"})
        EXPECT_TRUE(std::regex_search(shown->out, std::regex(pattern))) << pattern << "\n" << shown->out;

    const Exchange level =
        b.post(page_path + "/monitoring", {{"csrf_token", b.token}, {"monitoring_level", "critical"}});
    ASSERT_EQ(level.status, 303) << level.body;
    const std::string level_flash = fmt::format("set device {} monitoring level to critical", *sw1);
    EXPECT_NE(b.get(page_path).body.find(level_flash), std::string::npos) << level_flash;

    // An agentless host: deleted, then its page is not found.
    const auto hosts = lab.pairs("LAB_HOSTS");
    ASSERT_FALSE(hosts.empty());
    const auto host = device_id_of(client, hosts.begin()->second);
    ASSERT_TRUE(host) << hosts.begin()->second;
    const Exchange deleted =
        b.post(fmt::format("/devices/{}/delete", *host), {{"csrf_token", b.token}, {"confirm", "yes"}});
    ASSERT_EQ(deleted.status, 303) << deleted.body;
    EXPECT_EQ(deleted.one("location"), "/");
    EXPECT_NE(b.get(page_path).body.find(fmt::format("deleted device {}", *host)), std::string::npos);
    const Exchange gone = b.get(fmt::format("/devices/{}", *host));
    EXPECT_EQ(gone.status, 404);
    EXPECT_NE(gone.body.find(fmt::format("device {} was not found", *host)), std::string::npos);
}

}  // namespace
}  // namespace corvane::web
