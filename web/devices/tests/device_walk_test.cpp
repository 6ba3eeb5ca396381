// The device pages in Debian's chromium through the real console (serve and
// the fake daemon).

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "libs/records/detail.hpp"
#include "libs/records/evidence.hpp"
#include "web/tests/browser/console_harness.hpp"

namespace corvane::web {
namespace {

using test_support::ConsoleHarness;
using test_support::FakeDaemon;

// One fixed time in milliseconds serves every timestamp in the scripted records and the paging
// cursor, so the fixture does not depend on the clock of the machine that runs it.
constexpr std::uint64_t seen_at = 1'700'000'000'000;

// Builds the daemon's replies as a JSON array of steps. The records are filled as C++ structs and
// serialised with json::to_compact, so their JSON comes from the records' own serialiser; the
// event page, the mutations and the paging envelopes are written by hand and must be kept in step
// with their formats by hand.
std::string script() {
    records::DeviceDetail d;
    d.device.id = 7;
    d.device.mac_address = "02:00:00:00:00:07";
    d.device.display_name = "core switch";
    d.device.current_address = "10.0.0.7";
    d.device.interface = "eth0";
    d.device.reachable = true;
    d.device.last_seen_ms = seen_at;
    d.device.scan_status = "success";
    d.device.vendor = records::DeviceVendor{"assigned", "Acme", "MA-L", "020000"};
    d.device.role = records::DeviceRole::switch_;
    d.first_seen_ms = seen_at;
    d.management_url = "https://10.0.0.7/";
    // The braces fill these records by position, so a member added or reordered in the struct
    // shifts the values here.
    d.addresses = {records::DeviceAddress{"10.0.0.7", 4, "eth0", seen_at, seen_at, true}};
    d.managed_identity = records::ManagedIdentity{"sw1", "switch", "1.3.6.1.4.1.9", "rack", "noc", seen_at};
    d.managed_interfaces = {records::ManagedInterface{1,
                                                      "ge-0/0/1",
                                                      {},
                                                      6,
                                                      "02:00:00:00:01:01",
                                                      topology::InterfaceStatus::up,
                                                      topology::InterfaceStatus::down,
                                                      seen_at}};
    d.expected_attachment = records::TopologyAttachmentExpectation{3, 12, 30, "bridge", 0, 0, 4, seen_at, {}};
    // The neighbour hangs off the device above: its advertising id 7 is the device's id, and its
    // local port ge-0/0/1 is the managed interface's name. Change these together.
    records::LldpNeighborRecord n;
    n.id = 4;
    n.advertising_device_id = 7;
    n.local_port_value = "ge-0/0/1";
    n.remote_chassis_value = "02:00:00:00:00:08";
    n.remote_port_value = "ge-0/0/2";
    n.remote_device_id = 8;
    n.remote_system_name = "sw2";
    // Values as long as the lab's, so that the columns are measured with them.
    topology::LldpManagementAddress management;
    management.address_family = 1;
    management.network_address = "198.51.100.8";
    management.canonical_value = "198.51.100.8";
    n.management_addresses = {management};
    n.source_reference = "lldpRemTable.0.3.1";
    n.last_observed_ms = seen_at;
    n.active = true;
    records::BridgeForwardingRecord f;
    f.id = 5;
    f.advertising_device_id = 7;
    f.endpoint_mac_address = "02:00:00:00:00:09";
    f.bridge_port = 2;
    f.source_reference = "dot1qTpFdbTable.1.2.0.0.0.0.0.9";
    f.last_observed_ms = seen_at;
    // Each row is serialised once and used twice, in its list step and in its page step, so both
    // replies carry the same record.
    const std::string lldp = json::to_compact(n);
    const std::string forwarding = json::to_compact(f);
    // Doubled braces come out as single ones. Both arguments go in unescaped, so neither may
    // contain a quote or a backslash. For the delete step the result is
    // {"operation":"device_delete","message":"deleted device 7","published_runs":null}.
    const auto mutation = [](std::string_view op, std::string_view text) {
        return fmt::format(R"({{"operation":"{}","message":"{}","published_runs":null}})", op, text);
    };
    // The format string needs one placeholder for each step: fmt ignores surplus arguments, so a
    // step added without its placeholder would vanish silently. The neighbour page carries a next
    // cursor while the forwarding page has null, which covers both forms of the reply.
    return "[" +
           fmt::format(
               "{},{},{},{},{},{},{},{},{}", FakeDaemon::ok_step("device_show", "device", json::to_compact(d)),
               FakeDaemon::ok_step("device_events", "event_page", R"({"events":[],"next_before_id":null})"),
               FakeDaemon::ok_step("lldp_neighbor_list", "lldp_neighbors", "[" + lldp + "]"),
               FakeDaemon::ok_step("bridge_forwarding_list", "bridge_forwarding", "[" + forwarding + "]"),
               FakeDaemon::ok_step("device_update", "mutation",
                                   mutation("device_update", "updated device 7 identity (role switch, 2 tags)")),
               FakeDaemon::ok_step("device_monitoring_update", "mutation",
                                   mutation("device_monitoring_update", "set device 7 monitoring level to critical")),
               FakeDaemon::ok_step("device_delete", "mutation", mutation("device_delete", "deleted device 7")),
               FakeDaemon::ok_step("lldp_neighbor_page", "lldp_neighbor_page",
                                   fmt::format(R"({{"neighbors":[{}],"next_cursor":{{"last_observed_ms":{},"id":3}}}})",
                                               lldp, seen_at)),
               FakeDaemon::ok_step("bridge_forwarding_page", "bridge_forwarding_page",
                                   fmt::format(R"({{"entries":[{}],"next_cursor":null}})", forwarding))) +
           "]";
}

TEST(DeviceWalk, PagesFormsEvidenceAndInspector) {
    // Checked before anything is started, so a machine that cannot run the browser reports a skip
    // with its reason instead of a failure.
    if (auto why = ConsoleHarness::browser_skip_reason()) GTEST_SKIP() << *why;
    auto console = ConsoleHarness::start(script());
    // An assertion that ends the test, since console is dereferenced next; run is guarded the same
    // way below.
    ASSERT_TRUE(console) << console.error();
    auto run = console->walk("device_walk.mjs");
    ASSERT_TRUE(run) << run.error();
    EXPECT_TRUE(run->exited_zero()) << run->describe() << "\n" << run->out << run->err;
    // Exit status zero is not enough: the walk must also have printed its closing words, so a
    // script that ends early without an error still fails here.
    EXPECT_NE(run->out.find("walk ok"), std::string::npos) << run->out;
}

}  // namespace
}  // namespace corvane::web
