// ARP sweeps against real kernels in network namespaces: the shared lab for the
// full subnet, and small namespace pairs of our own for the corner cases.

#include <linux/capability.h>
#include <net/if.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <array>
#include <atomic>
#include <expected>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lab/lab_fixture.hpp"
#include "libs/arp/addresses.hpp"
#include "libs/arp/collector.hpp"
#include "libs/arp/frame.hpp"
#include "libs/arp/packet_channel.hpp"
#include "libs/arp/sweep.hpp"
#include "libs/sys/os_error.hpp"
#include "tests/support/netns.hpp"

namespace corvane::arp {
namespace {

using lab::LabEnvironment;
using lab::run_command;
using lab::shell_quote;
using test_support::NetnsScope;

// GoogleTest takes ownership of the environment, so nothing here deletes it. The namespace-scope
// initialiser registers it before main runs the tests; the pointer itself is not read again, hence
// maybe_unused.
[[maybe_unused]] testing::Environment* const lab_environment = testing::AddGlobalTestEnvironment(new LabEnvironment);

// Keyed by address text, so two entries for one address collapse into the later one and the order
// is textual (.101 before .2). Comparing these maps therefore checks neither duplicates nor
// numeric order; tests that care must look at the host list itself.
std::map<std::string, std::string> as_text(const std::vector<DiscoveredHost>& hosts) {
    std::map<std::string, std::string> result;
    for (const DiscoveredHost& host : hosts) result[format_ipv4(host.address)] = format_mac(host.mac);
    return result;
}

// Namespaces made by one test, removed (with anything running in them) at its end.
// A namespace or cable that cannot be made fails the test.
class ScratchNet {
public:
    // Returns the name by value, so callers can keep it while spaces_ grows. On failure the
    // placeholder name lets the setup run on without a check after each call; find() will not know
    // it, and the test stops at its ASSERT on ok().
    std::string add(const std::string& suffix) {
        auto made = test_support::Netns::create(suffix);
        if (!made) {
            ADD_FAILURE() << made.error();
            ok_ = false;
            return "cvs-not-made";
        }
        spaces_.push_back(std::move(*made));
        return spaces_.back().name();
    }

    // A cable between two namespaces, each end with its MAC and address.
    void cable(const std::string& ns_a, const std::string& if_a, const std::string& mac_a, const std::string& cidr_a,
               const std::string& ns_b, const std::string& if_b, const std::string& mac_b, const std::string& cidr_b) {
        // These pointers point into spaces_ and are good for this call alone, since a later add()
        // may move the elements.
        const test_support::Netns* a = find(ns_a);
        const test_support::Netns* b = find(ns_b);
        if (a == nullptr || b == nullptr) {
            // No second failure is reported here: a name that add() could not back with a
            // namespace already has its ADD_FAILURE.
            ok_ = false;
            return;
        }
        check(test_support::cable(*a, {if_a, mac_a, cidr_a}, *b, {if_b, mac_b, cidr_b}));
    }

    // The command has to name its namespace itself, as the callers do with "ip -n"; a failing
    // command is recorded through check() and does not stop the setup.
    void sh(const std::string& command) { check(test_support::host_sh(command)); }
    // To be asserted once after the setup and before the first sweep, because the steps above
    // record failures without ending the test.
    bool ok() const { return ok_; }

private:
    // A linear search is enough for the two namespaces a test makes. The result is null for an
    // unknown name and is invalidated by the next add().
    const test_support::Netns* find(const std::string& name) const {
        for (const auto& ns : spaces_) {
            if (ns.name() == name) return &ns;
        }
        return nullptr;
    }
    // ASSERT macros would leave just this helper and not the test, so the failure is recorded as
    // non-fatal and remembered in ok_ for the test body to act on.
    void check(const std::expected<void, std::string>& done) {
        if (!done) {
            ADD_FAILURE() << done.error();
            ok_ = false;
        }
    }
    // Declare the ScratchNet before any NetnsScope in a test: locals are destroyed in reverse
    // order, so the scope ends before the namespaces held here go away.
    std::vector<test_support::Netns> spaces_;
    bool ok_ = true;
};

// Has to be a macro, because GTEST_SKIP returns from the function it is expanded in and must
// therefore sit directly in the test body.
#define REQUIRE_ROOT() \
    if (auto missing = test_support::missing_namespace_privilege()) GTEST_SKIP() << "SKIPPED: " << *missing

// One lab per test process is the expensive part, so one test covers the full
// subnet: exactly the lab's devices, and arp-scan agreeing on the same interface.
TEST(ArpLab, SweepFindsExactlyTheLabDevicesAndArpScanAgrees) {
    CORVANE_REQUIRE_LAB();
    const auto& lab = LabEnvironment::description();
    // Declared outside the block because it is compared after the namespace scope has ended, first
    // with the lab's description and then with arp-scan's view.
    std::map<std::string, std::string> ours;
    {
        // The scope covers just the collection. The arp-scan command further down picks the
        // namespace on its own through "ip netns exec".
        NetnsScope in_mgmt(lab.at("LAB_MGMT_NS"));
        ASSERT_TRUE(in_mgmt.ok()) << in_mgmt.error();
        // Through the runner's interface, as the programs use it.
        const ArpCollector arp(SweepTiming{std::chrono::milliseconds(1000), std::chrono::milliseconds(500)});
        const collector::Collector& as_collector = arp;
        collector::InterfaceConfig interface;
        interface.name = lab.at("LAB_MGMT_IF");
        auto collected = as_collector.collect(interface);
        ASSERT_TRUE(collected) << collected.error().message();
        EXPECT_TRUE(collected->issues.empty());
        std::vector<Ipv4Address> order;
        for (const collector::Observation& observation : collected->observations) {
            // std::get throws if the collector ever yields another kind of observation, which
            // GoogleTest reports as a failure of this test.
            const auto& arp_observation = std::get<collector::ArpObservation>(observation);
            EXPECT_EQ(arp_observation.interface, interface.name);
            EXPECT_FALSE(arp_observation.snmp_available);
            ours[arp_observation.ipv4_address] = arp_observation.mac_address;
            // One entry is kept per observation, in the order delivered, which the map above
            // cannot show.
            order.push_back(*parse_ipv4(arp_observation.ipv4_address));
        }
        // Ascending numeric order: .2 and .3 before .101.
        EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
        // Equal sizes mean no address was reported twice: a repeated one would add to order but
        // overwrite its entry in ours.
        EXPECT_EQ(order.size(), ours.size());
    }
    EXPECT_EQ(ours, lab.pairs("LAB_ARP_DEVICES"));

    // stderr is merged into the output so that a failing arp-scan shows its reason in the
    // assertion message below.
    const auto scan =
        run_command("ip netns exec " + shell_quote(lab.at("LAB_MGMT_NS")) + " arp-scan -I " +
                    shell_quote(lab.at("LAB_MGMT_IF")) + " -q " + shell_quote(lab.at("LAB_SUBNET")) + " 2>&1");
    ASSERT_EQ(scan.exit_code, 0) << scan.output;
    std::map<std::string, std::string> theirs;
    std::istringstream lines(scan.output);
    std::string line;
    // A line counts when its first two words parse as an address and a MAC, which drops the
    // header, the summary and blank lines without knowing their wording.
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string address, mac;
        // Result lines are "address<TAB>mac"; header and summary lines are not.
        if (fields >> address >> mac && parse_ipv4(address) && parse_mac(mac)) theirs[address] = mac;
    }
    // Equality in both directions: a host that either tool alone has found fails the test, and the
    // raw scan output is printed to help.
    EXPECT_EQ(ours, theirs) << scan.output;
}

// Addresses of the scan result lines of arp-scan ("address<TAB>mac"); header
// and summary lines are not.
std::map<std::string, std::string> arp_scan_hosts(const std::string& output) {
    std::map<std::string, std::string> hosts;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string address, mac;
        // The checks run left to right, so a line with fewer than two words stops before parsing.
        // Further columns are ignored, and a second answer from the same address and MAC folds
        // into one entry.
        if (fields >> address >> mac && parse_ipv4(address) && parse_mac(mac)) hosts[address] = mac;
    }
    return hosts;
}

// A /16 takes longer to send than the send window: replies to the late
// requests still count, so first, middle and last host addresses are all found.
TEST(ArpLab, Slash16IsFoundWholeAndArpScanAgrees) {
    REQUIRE_ROOT();
    ScratchNet net;
    const std::string a = net.add("s16a");
    const std::string b = net.add("s16b");
    const std::string peer_mac = "00:00:5e:00:53:16";
    // A's own address lies inside the range, yet it is absent from the expected map, since a sweep
    // does not probe itself.
    net.cable(a, "p0", "00:00:5e:00:53:15", "198.18.100.1/16", b, "p0", peer_mac, "198.18.0.1/16");
    std::vector<std::string> addresses{"198.18.0.1",   "198.18.0.2",     "198.18.128.9",  "198.18.127.255",
                                       "198.18.128.0", "198.18.255.253", "198.18.255.254"};
    // Adds sixteen addresses spread over the range, third = 7, 23, ... 247. The remainder plus one
    // keeps the last octet within 1 to 254: 7 gives 3 * 7 % 254 + 1 = 22, and 247 gives 741 % 254
    // + 1 = 234.
    for (int third = 7; third < 256; third += 16)
        addresses.push_back(fmt::format("198.18.{}.{}", third, 3 * third % 254 + 1));
    // Starts at 1 because cable() has already put addresses[0] on B's interface.
    for (std::size_t i = 1; i < addresses.size(); ++i) {
        net.sh("ip -n " + shell_quote(b) + " addr add " + addresses[i] + "/16 dev p0");
    }
    ASSERT_TRUE(net.ok());
    std::map<std::string, std::string> expected;
    // The addresses all live on one interface, so they must all be reported with the same MAC.
    for (const auto& address : addresses) expected[address] = peer_mac;

    {
        NetnsScope in_a(a);
        ASSERT_TRUE(in_a.ok()) << in_a.error();
        const auto started = std::chrono::steady_clock::now();
        // A /16 has 65534 host addresses, which leaves about 15 microseconds per request in a 1000
        // ms window. Sending overruns that, and the listening time then has to be counted from the
        // last request.
        auto swept =
            sweep_interface("p0", SweepTiming{std::chrono::milliseconds(1000), std::chrono::milliseconds(500)});
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        ASSERT_TRUE(swept) << swept.error().message();
        EXPECT_TRUE(swept->send_failures.empty());
        EXPECT_EQ(as_text(swept->hosts), expected);
        // The duration is printed for information and not asserted, as it depends on the machine.
        std::printf("/16 sweep: %zu of %zu hosts in %lld ms\n", swept->hosts.size(), expected.size(),
                    static_cast<long long>(took.count()));
    }

    // One attempt per address and a raised bandwidth keep the comparison short; at arp-scan's
    // default rate a /16 takes minutes.
    const auto scan = run_command("ip netns exec " + shell_quote(a) +
                                  " arp-scan -I p0 -q --retry=1 --bandwidth=50M 198.18.0.0/16 2>&1");
    ASSERT_EQ(scan.exit_code, 0) << scan.output;
    EXPECT_EQ(arp_scan_hosts(scan.output), expected) << scan.output;
}

TEST(ArpLab, Slash30ProbesTheOneOtherHost) {
    REQUIRE_ROOT();
    ScratchNet net;
    const std::string a = net.add("p30a");
    const std::string b = net.add("p30b");
    net.cable(a, "p0", "00:00:5e:00:53:fd", "198.51.100.253/30", b, "p0", "00:00:5e:00:53:fe", "198.51.100.254/30");
    ASSERT_TRUE(net.ok());
    NetnsScope in_a(a);
    ASSERT_TRUE(in_a.ok()) << in_a.error();
    // Empty braces take the SweepTiming defaults, a 1000 ms window and 500 ms of grace.
    auto swept = sweep_interface("p0", {});
    ASSERT_TRUE(swept) << swept.error().message();
    EXPECT_EQ(as_text(swept->hosts), (std::map<std::string, std::string>{{"198.51.100.254", "00:00:5e:00:53:fe"}}));
    EXPECT_TRUE(swept->send_failures.empty());
}

// Names of this process's threads, as the kernel holds them.
std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    // Goes to the iterator's constructor, so an unreadable directory gives an empty list instead
    // of an exception.
    std::error_code ignored;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ignored)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        // A thread may end between the listing and this read; its name then cannot be read and it
        // is left out.
        if (std::getline(comm, name)) names.push_back(name);
    }
    return names;
}

// A /31 yields no scan targets, so the sweep does nothing but listen. Two helper threads run
// beside it: one provokes an ARP exchange from A's kernel, the other polls the thread list for the
// listener's shortened name. The host must appear with a zero round trip, as there is no send time
// to measure from.
TEST(ArpLab, Slash31SendsNothingButReportsRepliesToUsWithZeroRtt) {
    REQUIRE_ROOT();
    ScratchNet net;
    const std::string a = net.add("p31a");
    const std::string b = net.add("p31b");
    // A 15-byte interface name: the listener thread's name must be cut to fit.
    const std::string interface = "p31-sweeper-abc";
    net.cable(a, interface, "00:00:5e:00:53:fa", "198.51.100.250/31", b, "p0", "00:00:5e:00:53:fb",
              "198.51.100.251/31");
    ASSERT_TRUE(net.ok());

    // While the sweep listens, A's own kernel asks for B (to send it a datagram);
    // B's reply is addressed to us.
    auto pinger = std::async(std::launch::async, [&] {
        // The delay places the datagram inside the 1500 ms of listening. No receiver is needed on
        // the port: the kernel must resolve B's MAC before it can send, and a UDP write reports
        // success without an answer.
        return run_command("sleep 0.3; ip netns exec " + a + " bash -c 'echo x >/dev/udp/198.51.100.251/9' 2>&1");
    });
    // Shared with the watcher thread below, which polls until it has seen the name or this turns
    // false.
    std::atomic<bool> sweeping{true};
    auto name_seen = std::async(std::launch::async, [&] {
        while (sweeping) {
            for (const std::string& name : thread_names()) {
                // The prefix "arp-once-" takes nine of the fifteen bytes a Linux thread name can
                // hold, which leaves the first six of the interface name, "p31-sw".
                if (name == "arp-once-p31-sw") return true;  // 15 bytes
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    });

    // Starts as an error because a default-constructed expected would hold an empty result and
    // pass for a sweep that had run.
    std::expected<SweepResult, ArpError> swept = std::unexpected(ArpError::collect("not run"));
    {
        NetnsScope in_a(a);
        ASSERT_TRUE(in_a.ok()) << in_a.error();
        swept = sweep_interface(interface, {});
    }
    // Must come before name_seen.get(): if the name never shows up, the watcher's loop ends on
    // this flag alone.
    sweeping = false;
    EXPECT_TRUE(name_seen.get()) << "no thread named arp-once-p31-sw during the sweep";
    const auto ping = pinger.get();
    ASSERT_EQ(ping.exit_code, 0) << ping.output;

    ASSERT_TRUE(swept) << swept.error().message();
    // ASSERT rather than EXPECT, since the lines below index the first element.
    ASSERT_EQ(swept->hosts.size(), 1u);
    EXPECT_EQ(format_ipv4(swept->hosts[0].address), "198.51.100.251");
    EXPECT_EQ(format_mac(swept->hosts[0].mac), "00:00:5e:00:53:fb");
    EXPECT_EQ(swept->hosts[0].rtt_ms, 0u);  // never probed
    EXPECT_TRUE(swept->send_failures.empty());
}

// The two answers carry the same address and different MACs. The sweep has to fold them into one
// host and keep the MAC that came last, here the one sent by the responder thread.
TEST(ArpLab, HostAnsweringTwiceGivesOneObservationWithTheLaterReply) {
    REQUIRE_ROOT();
    ScratchNet net;
    const std::string a = net.add("dupa");
    const std::string b = net.add("dupb");
    net.cable(a, "p0", "00:00:5e:00:53:e0", "198.51.100.225/28", b, "p0", "00:00:5e:00:53:e1", "198.51.100.226/28");
    ASSERT_TRUE(net.ok());

    // In B, a second answer follows the kernel's: once B's own reply to A has gone
    // out, send another claiming B's address for a different MAC.
    const MacAddress second_mac{0x00, 0x00, 0x5e, 0x00, 0x53, 0xe2};
    const Ipv4Address a_address = *parse_ipv4("198.51.100.225");
    const Ipv4Address b_address = *parse_ipv4("198.51.100.226");
    // Filled inside the block below but used by the responder thread after it, so it lives at test
    // scope.
    std::optional<PacketChannel> b_channel;
    {
        NetnsScope in_b(b);
        ASSERT_TRUE(in_b.ok()) << in_b.error();
        // Both namespaces have an interface called p0 and indexes belong to a namespace, so the
        // lookup has to happen while the thread is in B. The socket then stays tied to B after the
        // scope ends.
        auto opened = PacketChannel::open(if_nametoindex("p0"));
        ASSERT_TRUE(opened) << opened.error().message();
        b_channel.emplace(std::move(*opened));
    }
    auto responder = std::async(std::launch::async, [&] {
        std::array<std::uint8_t, 4096> buffer{};
        // Three seconds outlast the 1500 ms the default sweep takes, while still ending the thread
        // if no reply is ever seen.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (std::chrono::steady_clock::now() < until) {
            // The short wait brings the loop back to its time limit; a timeout or an error simply
            // leads to another round.
            auto length = b_channel->receive(buffer, std::chrono::milliseconds(25));
            if (!length) continue;
            auto reply = parse_arp_reply(std::span(buffer.data(), *length), a_address);
            // A's request also passes by here but is no reply, so the parser rejects it. Waiting
            // for B's own reply is what makes the forged one the later of the two.
            if (!reply || reply->sender_address != b_address) continue;
            // The request builder provides the layout: sender fields claim B's address with the
            // second MAC, and the target is A. Bytes 20 and 21 hold the opcode, so changing the
            // low byte from 1 to 2 turns the frame into a reply. Its broadcast destination and
            // zero target MAC stay, which the reply filter does not mind.
            ArpRequestFrame forged = build_arp_request(second_mac, b_address, a_address);
            forged[21] = 2;  // reply
            return b_channel->send(forged).status == PacketChannel::SendOutcome::Status::sent;
        }
        return false;
    });

    std::expected<SweepResult, ArpError> swept = std::unexpected(ArpError::collect("not run"));
    {
        NetnsScope in_a(a);
        ASSERT_TRUE(in_a.ok()) << in_a.error();
        swept = sweep_interface("p0", {});
    }
    // Checked before the sweep result, so that a second answer that was never sent is not mistaken
    // for a sweep that kept the wrong one. get() also waits for the thread to be done with
    // b_channel.
    ASSERT_TRUE(responder.get()) << "the second answer was not sent";
    ASSERT_TRUE(swept) << swept.error().message();
    EXPECT_EQ(as_text(swept->hosts), (std::map<std::string, std::string>{{"198.51.100.226", "00:00:5e:00:53:e2"}}));
}

// The interface is down, so sends fail with ENETDOWN. After ten failures the sweep gives up
// sending, but it still returns a result: the failures are listed in it and are not the call's
// error.
TEST(ArpLab, TenSendFailuresStopTheSweepAndTheCallStillSucceeds) {
    REQUIRE_ROOT();
    ScratchNet net;
    const std::string a = net.add("downa");
    const std::string b = net.add("downb");
    net.cable(a, "p0", "00:00:5e:00:53:d0", "198.51.100.193/27", b, "p0", "00:00:5e:00:53:d1", "198.51.100.194/27");
    // Taking the link down leaves the IPv4 address and MAC in place, so the sweep gets past its
    // interface checks and fails at sending, which is what the test wants.
    net.sh("ip -n " + a + " link set p0 down");
    ASSERT_TRUE(net.ok());
    NetnsScope in_a(a);
    ASSERT_TRUE(in_a.ok()) << in_a.error();
    auto swept = sweep_interface("p0", {});
    ASSERT_TRUE(swept) << swept.error().message();
    EXPECT_TRUE(swept->hosts.empty());
    // The /27 has 30 host addresses, 29 without our own, so ten entries show that the sweep
    // stopped early and did not merely run out of targets.
    ASSERT_EQ(swept->send_failures.size(), 10u);
    const std::string expected_message = "collection error: " + sys::os_error_text(ENETDOWN);
    // The first ten targets in ascending order, skipping the own address .193.
    for (std::size_t i = 0; i < 10; ++i) {
        // Index 0 is .194 and index 9 is .203.
        EXPECT_EQ(format_ipv4(swept->send_failures[i].target), fmt::format("198.51.100.{}", 194 + i));
        EXPECT_EQ(swept->send_failures[i].message, expected_message);
    }
}

// Drops CAP_NET_RAW from this (forked) process's effective and permitted sets.
bool drop_net_raw() {
    // Version 3 of the interface describes 64 capabilities in two 32-bit halves, hence the array
    // of two below. A pid of 0 means the calling thread.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    // The current sets are read first and written back with one bit cleared, so the other
    // capabilities stay as they were.
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    // The quotient picks the half and the remainder the bit: CAP_NET_RAW is 13, which is bit 13 of
    // data[0].
    data[CAP_NET_RAW / 32].effective &= ~(1u << (CAP_NET_RAW % 32));
    data[CAP_NET_RAW / 32].permitted &= ~(1u << (CAP_NET_RAW % 32));
    data[CAP_NET_RAW / 32].inheritable &= ~(1u << (CAP_NET_RAW % 32));
    return ::syscall(SYS_capset, &header, data) == 0;
}

// The capability is dropped in a forked child, because a process that has removed it from its
// permitted set cannot simply take it back and the other tests need it. The child runs the sweep
// and sends the outcome through a pipe as text; the parent does the asserting.
TEST(ArpLab, WithoutNetRawTheSweepFailsWithThePermissionText) {
    REQUIRE_ROOT();
    ScratchNet net;
    const std::string a = net.add("capa");
    const std::string b = net.add("capb");
    net.cable(a, "p0", "00:00:5e:00:53:c8", "198.51.100.201/29", b, "p0", "00:00:5e:00:53:c9", "198.51.100.202/29");
    ASSERT_TRUE(net.ok());
    // Entered before the fork, so the child starts in A's namespace and does not need to switch
    // after giving up the capability.
    NetnsScope in_a(a);
    ASSERT_TRUE(in_a.ok()) << in_a.error();

    // GoogleTest results recorded in the child would stay in the child's memory, so the message
    // travels through this pipe.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must leave through _exit and not by returning: its copies of net and in_a would
    // otherwise run their destructors and could remove namespaces the parent still uses.
    if (child == 0) {
        ::close(fds[0]);
        std::string message;
        if (!drop_net_raw()) {
            message = "SKIPPED: cannot drop CAP_NET_RAW";
        } else {
            auto swept = sweep_interface("p0", {});
            message = swept ? "the sweep succeeded" : swept.error().message();
        }
        // The message is short enough for a pipe to take in a single write. The result is kept in
        // a variable because write may be marked as one whose result must be used.
        [[maybe_unused]] auto written = ::write(fds[1], message.data(), message.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string message;
    char buffer[512];
    // read returns 0 once no write end is open. The parent has closed its own copy above, so the
    // loop ends when the child exits.
    ssize_t n = 0;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) message.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    // Waiting reaps the child, but its status is not examined: a child that died early leaves an
    // empty message, which fails the comparison below.
    int status = 0;
    ::waitpid(child, &status, 0);
    // The child cannot skip the test itself, so it marks its text with this prefix and the parent
    // skips on its behalf.
    if (message.starts_with("SKIPPED:")) GTEST_SKIP() << message;
    EXPECT_EQ(message, "collection error: Operation not permitted (os error 1)");
}

}  // namespace
}  // namespace corvane::arp
