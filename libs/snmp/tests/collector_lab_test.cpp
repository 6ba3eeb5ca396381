// The device collector in the network-namespace lab: two switches running
// snmpd with lldpd over AgentX, the first with recorded BRIDGE-MIB and
// Q-BRIDGE-MIB data behind it, seen from the management namespace.
//
// Few test cases: every case of a test binary runs in a process of its own and
// builds the whole lab again.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <sstream>
#include <set>
#include <string>
#include <thread>

#include "lab/lab_fixture.hpp"
#include "lab/lab_interface.hpp"
#include "lab/lab_lldp.hpp"
#include "libs/snmp/collector.hpp"
#include "libs/sys/fd.hpp"
#include "libs/topology/managed.hpp"

namespace corvane::snmp {
namespace {

using namespace std::chrono_literals;
using lab::LabEnvironment;
using lab::NetnsScope;

[[maybe_unused]] ::testing::Environment* const lab_environment =
    ::testing::AddGlobalTestEnvironment(new LabEnvironment);

// An SNMP request's time-out where the test is not about the time-out.
constexpr auto lab_timeout = 10s;

// Interface index by name inside a namespace, from the kernel.
std::uint32_t kernel_ifindex(const std::string& ns, const std::string& name) {
    const auto out = lab::run_command("ip -n " + lab::shell_quote(ns) + " -o link show dev " + lab::shell_quote(name) +
                                      " | cut -d: -f1");
    return out.exit_code == 0 ? static_cast<std::uint32_t>(std::stoul(out.output)) : 0;
}

std::optional<std::uint32_t> interface_index_named(const std::vector<topology::ManagedInterfaceSnapshot>& rows,
                                                   const std::string& description) {
    for (const auto& row : rows) {
        if (row.description == description) return row.interface_index;
    }
    return std::nullopt;
}

TEST(SnmpCollectorLab, EnrichesBothSwitches) {
    CORVANE_REQUIRE_LAB();
    const auto& d = LabEnvironment::description();

    collector::InterfaceConfig interface = lab::lab_interface(d);
    interface.managed_profile = true;
    interface.lldp_profile = true;
    interface.bridge_profile = true;
    interface.qbridge_profile = true;
    interface.ip_profile = true;
    interface.devices.push_back({d.at("LAB_SW1_MAC"), d.at("LAB_SW1_IP"), {}});
    interface.devices.push_back({d.at("LAB_SW2_MAC"), d.at("LAB_SW2_IP"), {}});
    // A host without an agent: one time-out, no trace.
    const auto hosts = d.pairs("LAB_HOSTS");
    interface.devices.push_back({hosts.begin()->second, hosts.begin()->first, {}});

    std::expected<collector::CollectionOutput, collector::CollectorError> output;
    {
        NetnsScope in_mgmt(d.at("LAB_MGMT_NS"));
        ASSERT_TRUE(in_mgmt.ok()) << in_mgmt.error();
        // A request's time-out far past an answer on a loaded machine: the
        // recorded bridge data comes from snmpsim behind snmpd's proxy, and
        // with labs beside it a walk of it missed one second. The silent
        // host costs one of them.
        output = SnmpCollector(lab_timeout).collect(interface);
    }
    ASSERT_TRUE(output);
    for (const auto& issue : output->issues) {
        ADD_FAILURE() << "issue for " << issue.target.value_or("-") << ": " << issue.message;
    }
    ASSERT_EQ(output->observations.size(), 2u);

    std::map<std::string, collector::SnmpObservation> by_name;
    for (const std::string sw : {"SW1", "SW2"}) {
        SCOPED_TRACE(sw);
        const auto& obs = std::get<collector::SnmpObservation>(output->observations[sw == "SW1" ? 0 : 1]);
        const std::string ns = d.at("LAB_" + sw + "_NS");
        const std::string name = d.at("LAB_" + sw + "_SYSNAME");
        by_name[name] = obs;
        EXPECT_EQ(obs.interface, d.at("LAB_MGMT_IF"));
        EXPECT_EQ(obs.ipv4_address, d.at("LAB_" + sw + "_IP"));
        EXPECT_EQ(obs.mac_address, d.at("LAB_" + sw + "_MAC"));

        // Identity and interfaces, as the store will derive them from the values.
        const auto managed = topology::managed::parse_managed_profile(obs.values, 64);
        EXPECT_TRUE(managed.issues.empty()) << fmt::format("{}", fmt::join(managed.issues, "\n"));
        ASSERT_TRUE(managed.snapshot.identity);
        EXPECT_EQ(managed.snapshot.identity->sys_name, name);
        EXPECT_EQ(managed.snapshot.identity->sys_description, "Corvane lab switch " + name);
        EXPECT_EQ(managed.snapshot.identity->sys_location, fmt::format("Corvane lab, rack {}", sw == "SW1" ? 1 : 2));
        const auto eth0 = interface_index_named(managed.snapshot.interfaces, "eth0");
        const auto link = interface_index_named(managed.snapshot.interfaces, d.at("LAB_" + sw + "_LINK_IF"));
        EXPECT_EQ(eth0, kernel_ifindex(ns, "eth0"));
        EXPECT_EQ(link, kernel_ifindex(ns, d.at("LAB_" + sw + "_LINK_IF")));
        for (const auto& row : managed.snapshot.interfaces) {
            if (row.interface_index == link) {
                EXPECT_EQ(row.physical_address, d.at("LAB_" + sw + "_LINK_MAC"));
            }
        }

        // LLDP: our own chassis and ports, and the other switch on the cable.
        ASSERT_TRUE(obs.lldp);
        EXPECT_TRUE(obs.lldp->complete);
        EXPECT_TRUE(obs.lldp->local_chassis_identifier);
        const std::string other = name == "sw1" ? "sw2" : "sw1";
        const auto neighbour = std::find_if(obs.lldp->neighbors.begin(), obs.lldp->neighbors.end(),
                                            [&](const auto& n) { return n.remote_system_name == other; });
        ASSERT_NE(neighbour, obs.lldp->neighbors.end()) << "no LLDP neighbour " << other;
        EXPECT_EQ(neighbour->remote_system_description, "Corvane lab switch " + other);
        const std::string other_key = other == "sw1" ? "SW1" : "SW2";
        EXPECT_EQ(neighbour->evidence.remote.chassis_id, d.at("LAB_" + other_key + "_MAC"));
        EXPECT_EQ(neighbour->evidence.remote.port_id, d.at("LAB_" + other_key + "_LINK_MAC"));
        EXPECT_EQ(neighbour->evidence.local.interface_index, link);
        const auto port = std::find_if(obs.lldp->local_ports.begin(), obs.lldp->local_ports.end(), [&](const auto& p) {
            return p.local_port_number == neighbour->local_port_number;
        });
        ASSERT_NE(port, obs.lldp->local_ports.end());
        EXPECT_EQ(port->resolved_interface_index, link);

        ASSERT_TRUE(obs.ip);
        EXPECT_TRUE(obs.ip->routes_complete);
        EXPECT_TRUE(std::any_of(obs.ip->routes.begin(), obs.ip->routes.end(), [](const auto& r) {
            return r.destination == "198.51.100.0" && r.prefix_length == 24;
        }));
        ASSERT_TRUE(obs.bridge && obs.qbridge);
    }

    // The recorded bridge data of sw1: every station on port 1 (eth0), the other
    // switch's cable end on port 2 (the cable); its own address is a self entry.
    const auto& sw1 = by_name.at("sw1");
    const std::string sw1_ns = d.at("LAB_SW1_NS");
    const std::uint32_t eth0 = kernel_ifindex(sw1_ns, "eth0");
    const std::uint32_t cable = kernel_ifindex(sw1_ns, d.at("LAB_SW1_LINK_IF"));
    EXPECT_TRUE(sw1.bridge->complete);
    EXPECT_EQ(sw1.bridge->ports, (std::vector<topology::BridgePortMapping>{{1, eth0}, {2, cable}}));
    std::map<std::string, std::uint32_t> expected_fdb = {
        {d.at("LAB_MGMT_MAC"), eth0}, {d.at("LAB_SW2_MAC"), eth0}, {d.at("LAB_SW2_LINK_MAC"), cable}};
    for (const auto& [ip, mac] : hosts) expected_fdb[mac] = eth0;
    std::map<std::string, std::uint32_t> fdb;
    for (const auto& entry : sw1.bridge->forwarding_entries) {
        EXPECT_EQ(entry.status, topology::BridgeFdbStatus::learned);
        fdb[entry.mac_address] = entry.interface_index.value_or(0);
    }
    EXPECT_EQ(fdb, expected_fdb);

    // Hosts h11 and h12 sit in VLAN 20, everything else in VLAN 1.
    EXPECT_TRUE(sw1.qbridge->complete);
    std::map<std::string, std::vector<std::uint16_t>> vlans;
    for (const auto& entry : sw1.qbridge->forwarding_entries) {
        vlans[entry.mac_address] = entry.vlan_ids;
        EXPECT_EQ(entry.interface_index, expected_fdb[entry.mac_address]) << entry.mac_address;
    }
    std::map<std::string, std::vector<std::uint16_t>> expected_vlans;
    for (const auto& [mac, index] : expected_fdb) expected_vlans[mac] = {1};
    expected_vlans[hosts.at("198.51.100.111")] = {20};
    expected_vlans[hosts.at("198.51.100.112")] = {20};
    EXPECT_EQ(vlans, expected_vlans);

    // sw2 has no bridge data behind its agent.
    const auto& sw2 = by_name.at("sw2");
    EXPECT_TRUE(sw2.bridge->forwarding_entries.empty());
    EXPECT_TRUE(sw2.qbridge->forwarding_entries.empty());
}

// A session that runs `change` once, before its first walk of `root`, and
// counts those walks in `walks`.
class ChangeBeforeWalk final : public SnmpClient {
public:
    ChangeBeforeWalk(std::unique_ptr<SnmpClient> inner, std::string root, std::function<void()> change, int& walks)
        : walks_(walks), inner_(std::move(inner)), root_(std::move(root)), change_(std::move(change)) {}

    std::expected<std::vector<VarBind>, SnmpError> get(std::string_view oid) override { return inner_->get(oid); }
    std::expected<WalkResult, SnmpError> walk_with_limit(std::string_view root, std::uint64_t row_limit) override {
        if (root == root_) {
            if (++walks_ == 1) change_();
        }
        return inner_->walk_with_limit(root, row_limit);
    }

private:
    int& walks_;
    std::unique_ptr<SnmpClient> inner_;
    std::string root_;
    std::function<void()> change_;
};

// Sets sw2's system description and waits until sw1's lldpd has it.
void describe_sw2(const lab::LabDescription& d, const std::string& text) {
    const auto set = lab::run_command("lldpcli -u " + lab::shell_quote(d.at("LAB_SW2_LLDP_SOCKET")) +
                                      " configure system description " + lab::shell_quote(text) + " 2>&1");
    EXPECT_EQ(set.exit_code, 0) << set.output;
    const std::string seen = "lldpcli -u " + lab::shell_quote(d.at("LAB_SW1_LLDP_SOCKET")) +
                             " -f keyvalue show neighbors details | grep -qxF " +
                             lab::shell_quote("lldp.swp1.chassis.descr=" + text);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (lab::run_command(seen).exit_code != 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "sw1's lldpd never saw sw2 described as " << text;
            return;
        }
        std::this_thread::sleep_for(100ms);
    }
}

// sw2's description as the lab sets it.
std::string sw2_described(const lab::LabDescription& d) { return "Corvane lab switch " + d.at("LAB_SW2_SYSNAME"); }

// Whatever happens, sw2 is described as before for the tests after this one.
struct DescriptionRestore {
    const lab::LabDescription& d;
    ~DescriptionRestore() { describe_sw2(d, sw2_described(d)); }
};

// One collection of sw1's managed and LLDP profiles in which `change` runs
// before the first walk of `root`; `walks` counts the walks of `root`.
std::expected<collector::CollectionOutput, collector::CollectorError> collect_sw1_changing(
    const lab::LabDescription& d, const std::string& root, const std::function<void()>& change, int& walks) {
    collector::InterfaceConfig interface = lab::lab_interface(d);
    interface.managed_profile = true;
    interface.lldp_profile = true;
    interface.devices.push_back({d.at("LAB_SW1_MAC"), d.at("LAB_SW1_IP"), {}});
    const SessionFactory connect =
        [&](std::string_view address, std::string_view community,
            std::chrono::milliseconds timeout) -> std::expected<std::unique_ptr<SnmpClient>, SnmpError> {
        auto session = connect_v2c_session(address, community, timeout);
        if (!session) return session;
        return std::make_unique<ChangeBeforeWalk>(std::move(*session), root, change, walks);
    };
    NetnsScope in_mgmt(d.at("LAB_MGMT_NS"));
    if (!in_mgmt.ok()) return std::unexpected(collector::CollectorError::collect(in_mgmt.error()));
    return SnmpCollector(lab_timeout, connect).collect(interface);
}

// lldpd moves a remote row to a new index when what the neighbour advertises
// changes. sw2's description changes after sw1's collector walked the
// identifier columns of its remote table and before it walks the port
// description: sw1's lldpd re-indexes the row in between, and the collector,
// seeing the row split, walks the table again and reads sw2 whole.
TEST(SnmpCollectorLab, ARowLldpdMovesBetweenColumnsIsReadWhole) {
    CORVANE_REQUIRE_LAB();
    const auto& d = LabEnvironment::description();
    const std::string changed = sw2_described(d) + ", changed";
    DescriptionRestore restore{d};
    int walks = 0;
    const auto output = collect_sw1_changing(
        d, "1.0.8802.1.1.2.1.4.1.1.8", [&] { describe_sw2(d, changed); }, walks);
    ASSERT_TRUE(output);
    for (const auto& issue : output->issues) {
        ADD_FAILURE() << "issue for " << issue.target.value_or("-") << ": " << issue.message;
    }
    ASSERT_EQ(output->observations.size(), 1u);
    EXPECT_EQ(walks, 2) << "walks of lldpRemPortDesc";
    const auto& obs = std::get<collector::SnmpObservation>(output->observations[0]);
    ASSERT_TRUE(obs.lldp);
    EXPECT_TRUE(obs.lldp->complete);
    ASSERT_EQ(obs.lldp->neighbors.size(), 1u);
    const auto& n = obs.lldp->neighbors[0];
    EXPECT_EQ(n.evidence.remote.chassis_id, d.at("LAB_SW2_MAC"));
    EXPECT_EQ(n.remote_system_name, d.at("LAB_SW2_SYSNAME"));
    EXPECT_EQ(n.remote_system_description, changed);
}

// The same move between the walk of the remote table and the walk of the
// management addresses: the addresses sit under the row's new index. The
// collector sees the chassis gone from the row's index, walks again and
// reads sw2 with its address, not sw2 without one beside addresses of no
// neighbour.
TEST(SnmpCollectorLab, ARowLldpdMovesBeforeItsAddressesAreWalkedKeepsThem) {
    CORVANE_REQUIRE_LAB();
    const auto& d = LabEnvironment::description();
    const std::string changed = sw2_described(d) + ", moved";
    DescriptionRestore restore{d};
    int walks = 0;
    const auto output = collect_sw1_changing(
        d, "1.0.8802.1.1.2.1.4.2.1.3", [&] { describe_sw2(d, changed); }, walks);
    ASSERT_TRUE(output);
    for (const auto& issue : output->issues) {
        ADD_FAILURE() << "issue for " << issue.target.value_or("-") << ": " << issue.message;
    }
    ASSERT_EQ(output->observations.size(), 1u);
    EXPECT_EQ(walks, 2) << "walks of lldpRemManAddrIfSubtype";
    const auto& obs = std::get<collector::SnmpObservation>(output->observations[0]);
    ASSERT_TRUE(obs.lldp);
    EXPECT_TRUE(obs.lldp->complete);
    ASSERT_EQ(obs.lldp->neighbors.size(), 1u);
    const auto& n = obs.lldp->neighbors[0];
    EXPECT_EQ(n.evidence.remote.chassis_id, d.at("LAB_SW2_MAC"));
    EXPECT_EQ(n.remote_system_description, changed);
    ASSERT_EQ(n.management_addresses.size(), 1u);
    EXPECT_EQ(n.management_addresses[0].network_address, d.at("LAB_SW2_IP"));
}

// sw1's lldpd drops sw2 (sw1's end of the cable goes down) after the
// collector walked the identifiers of sw2's row and before it walks the
// names: the row is gone from the check walk, the collector walks again and
// finds no neighbour, never sw2 without its name.
TEST(SnmpCollectorLab, ANeighbourLldpdDropsBeforeItsNameIsWalkedIsNotReadNameless) {
    CORVANE_REQUIRE_LAB();
    const auto& d = LabEnvironment::description();
    ASSERT_TRUE(lab::wait_for_lldp(d, true)) << "the switches never saw each other";
    {
        lab::CableEnd cable(d);
        int walks = 0;
        const auto output = collect_sw1_changing(
            d, "1.0.8802.1.1.2.1.4.1.1.9",
            [&] {
                ASSERT_TRUE(cable.set(false));
                ASSERT_TRUE(lab::wait_for_lldp(d, false)) << "the switches still see each other with the cable down";
            },
            walks);
        ASSERT_TRUE(output);
        for (const auto& issue : output->issues) {
            ADD_FAILURE() << "issue for " << issue.target.value_or("-") << ": " << issue.message;
        }
        ASSERT_EQ(output->observations.size(), 1u);
        EXPECT_EQ(walks, 2) << "walks of lldpRemSysName";
        const auto& obs = std::get<collector::SnmpObservation>(output->observations[0]);
        ASSERT_TRUE(obs.lldp);
        EXPECT_TRUE(obs.lldp->complete);
        for (const auto& n : obs.lldp->neighbors) {
            ADD_FAILURE() << "neighbour " << n.evidence.remote.chassis_id.value_or("-") << " named "
                          << n.remote_system_name.value_or("(none)");
        }
        ASSERT_TRUE(cable.set(true));
    }
    // The cable back for the tests after this one.
    EXPECT_TRUE(lab::wait_for_lldp(d, true)) << "the switches did not see each other again";
}

// Hosts that take UDP on port 161 and never answer, interleaved with the two
// switches: read side by side, the run is the one a device-at-a-time collector
// makes, and it lasts about one time-out instead of one per silent host.
TEST(SnmpCollectorLab, SilentHostsBesideTheSwitchesChangeNothingButTime) {
    CORVANE_REQUIRE_LAB();
    const auto& d = LabEnvironment::description();
    std::istringstream namespaces(d.at("LAB_HOST_NAMESPACES"));
    std::string host_ns;
    ASSERT_TRUE(namespaces >> host_ns);
    const std::string host_ip = d.pairs("LAB_HOSTS").begin()->first;
    const auto dev = lab::run_command("ip -n " + lab::shell_quote(host_ns) + " -o -4 addr show to " +
                                      lab::shell_quote(host_ip) + " | awk '{print $2}'");
    ASSERT_EQ(dev.exit_code, 0) << dev.output;
    const std::string host_if = dev.output.substr(0, dev.output.find('\n'));
    ASSERT_FALSE(host_if.empty());

    // Twelve extra addresses on that host, removed again on every way out.
    std::vector<std::string> silent;
    for (int i = 0; i < 12; ++i) silent.push_back(fmt::format("198.51.100.{}", 200 + i));
    struct Remove {
        const std::string& ns;
        const std::string& dev;
        const std::vector<std::string>& addresses;
        ~Remove() {
            for (const auto& a : addresses) {
                lab::run_command("ip -n " + lab::shell_quote(ns) + " addr del " + a + "/24 dev " +
                                 lab::shell_quote(dev) + " 2>/dev/null");
            }
        }
    } remove{host_ns, host_if, silent};
    for (const auto& a : silent) {
        const auto added = lab::run_command("ip -n " + lab::shell_quote(host_ns) + " addr add " + a + "/24 dev " +
                                            lab::shell_quote(host_if) + " 2>&1");
        ASSERT_EQ(added.exit_code, 0) << added.output;
    }
    // One socket on port 161 of every address of the host that reads nothing.
    sys::UniqueFd listener;
    {
        NetnsScope in_host(host_ns);
        ASSERT_TRUE(in_host.ok()) << in_host.error();
        listener = sys::UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        ASSERT_TRUE(listener.valid());
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(161);
        any.sin_addr.s_addr = htonl(INADDR_ANY);
        ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
    }

    collector::InterfaceConfig interface = lab::lab_interface(d);
    interface.managed_profile = true;
    interface.lldp_profile = true;
    interface.ip_profile = true;
    for (std::size_t i = 0; i < silent.size(); ++i) {
        if (i == 3) interface.devices.push_back({d.at("LAB_SW1_MAC"), d.at("LAB_SW1_IP"), {}});
        if (i == 8) interface.devices.push_back({d.at("LAB_SW2_MAC"), d.at("LAB_SW2_IP"), {}});
        interface.devices.push_back({fmt::format("02:00:00:00:53:{:02x}", i), silent[i], {}});
    }

    const auto run = [&](std::size_t concurrency, double& seconds) {
        NetnsScope in_mgmt(d.at("LAB_MGMT_NS"));
        EXPECT_TRUE(in_mgmt.ok()) << in_mgmt.error();
        const auto started = std::chrono::steady_clock::now();
        // Each silent host costs a time-out in the serial run: three
        // seconds, past a switch's answer on a loaded machine (one was at
        // the edge) without making the run a minute.
        auto output = SnmpCollector(3s, connect_v2c_session, concurrency).collect(interface);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        return output;
    };
    double serial_s = 0, pooled_s = 0;
    const auto serial = run(1, serial_s);
    const auto pooled = run(max_concurrent_devices, pooled_s);
    ASSERT_TRUE(serial);
    ASSERT_TRUE(pooled);

    ASSERT_EQ(pooled->observations.size(), 2u);
    ASSERT_EQ(serial->observations.size(), 2u);
    std::uint64_t slowest_ms = 0;
    for (std::size_t i = 0; i < 2; ++i) {
        auto a = std::get<collector::SnmpObservation>(serial->observations[i]);
        auto b = std::get<collector::SnmpObservation>(pooled->observations[i]);
        slowest_ms = std::max(slowest_ms, b.rtt_ms);
        EXPECT_EQ(b.ipv4_address, d.at(i == 0 ? "LAB_SW1_IP" : "LAB_SW2_IP"));
        // Uptime and counters move between the two runs; identity and layout do not.
        EXPECT_EQ(b.mac_address, a.mac_address);
        EXPECT_EQ(b.interface, a.interface);
        const auto managed_a = topology::managed::parse_managed_profile(a.values, 64);
        const auto managed_b = topology::managed::parse_managed_profile(b.values, 64);
        ASSERT_TRUE(managed_a.snapshot.identity && managed_b.snapshot.identity);
        EXPECT_EQ(managed_b.snapshot.identity->sys_name, managed_a.snapshot.identity->sys_name);
        EXPECT_EQ(managed_b.snapshot.interfaces.size(), managed_a.snapshot.interfaces.size());
        std::vector<std::string> keys_a, keys_b;
        for (const auto& [oid, value] : a.values) keys_a.push_back(oid);
        for (const auto& [oid, value] : b.values) keys_b.push_back(oid);
        EXPECT_EQ(keys_b, keys_a);
    }
    // The silent hosts fail their probe and leave no trace; the issues (if any)
    // come in the same order.
    EXPECT_EQ(pooled->issues, serial->issues);
    std::printf(
        "12 silent hosts and 2 switches: one device at a time %.2f s, side by side %.2f s, "
        "slowest switch %llu ms\n",
        serial_s, pooled_s, static_cast<unsigned long long>(slowest_ms));
}

}  // namespace
}  // namespace corvane::snmp
