/*
 * Tests the pure pieces a sweep is put together from, then the errors it gives before sending
 * anything. The pieces follow the sweep's course: choosing targets, spacing the requests, working
 * out when listening ends, and collating replies with send times into hosts. Times are passed in
 * as values, so these tests need neither a clock nor a network. The last two tests call
 * sweep_interface() with interfaces it must refuse, which needs no special privilege.
 */
#include <gtest/gtest.h>

#include "libs/arp/addresses.hpp"
#include "libs/arp/interfaces.hpp"
#include "libs/arp/internal.hpp"
#include "libs/arp/results.hpp"
#include "libs/arp/subnet.hpp"
#include "libs/arp/sweep.hpp"

namespace corvane::arp {
namespace {

using namespace std::chrono_literals;

// value() throws on a malformed literal, so a mistyped address cannot slip into a test as 0.
Ipv4Address sweep_ip(const char* text) { return parse_ipv4(text).value(); }

// The count is 2^(32 - prefix) - 2, leaving out the network and broadcast addresses: 2^8 - 2 = 254
// for a /24. Prefixes 31, 32 and 0 give an empty range. Our own address is still included, as in
// the /30 row; probed() is what drops it.
TEST(ScanTargets, CoversHostAddressesOnly) {
    struct Case {
        const char* address;
        std::uint8_t prefix;
        std::size_t count;
        const char* first;
        const char* last;
    };
    const Case cases[] = {
        {"192.168.1.10", 24, 254, "192.168.1.1", "192.168.1.254"},
        {"198.51.100.253", 30, 2, "198.51.100.253", "198.51.100.254"},
        {"10.1.2.3", 16, 65534, "10.1.0.1", "10.1.255.254"},
        // Walked lazily: neither of these is ever held in memory.
        {"10.200.1.1", 8, 16777214, "10.0.0.1", "10.255.255.254"},
        {"200.1.2.3", 1, 2147483646, "128.0.0.1", "255.255.255.254"},
        {"198.51.100.250", 31, 0, nullptr, nullptr},
        {"198.51.100.250", 32, 0, nullptr, nullptr},
        {"198.51.100.250", 0, 0, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.address << "/" << int{c.prefix});
        const auto targets = scan_targets({sweep_ip(c.address), c.prefix});
        ASSERT_EQ(targets.size(), c.count);
        // An empty range has no front or back to look at, and its rows hold null pointers there.
        if (c.count == 0) continue;
        EXPECT_EQ(targets.front(), sweep_ip(c.first));
        EXPECT_EQ(targets.back(), sweep_ip(c.last));
    }
}

TEST(ScanTargets, MulticastAndOwnAddressGetNoRequest) {
    const Ipv4Address own = sweep_ip("198.51.100.10");
    const std::pair<const char*, bool> cases[] = {
        {"198.51.100.9", true}, {"198.51.100.10", false}, {"198.51.100.11", true},    {"223.255.255.255", true},
        {"224.0.0.0", false},   {"230.1.2.3", false},     {"239.255.255.255", false}, {"240.0.0.0", true},
    };
    for (const auto& [target, expected] : cases) EXPECT_EQ(probed(sweep_ip(target), own), expected) << target;
}

TEST(ProbeSpacing, DividesTheWindowByAllHostAddresses) {
    // The division truncates to whole nanoseconds: 1,000,000,000 / 254 gives 3,937,007. Our own
    // address counts among the 254 although it gets no request.
    EXPECT_EQ(probe_spacing(1s, 24), std::chrono::nanoseconds(1'000'000'000 / 254));
    EXPECT_EQ(probe_spacing(1s, 30), 500ms);
    // These prefixes have no targets, so the spacing must be zero rather than the result of a
    // division by zero.
    EXPECT_EQ(probe_spacing(1s, 31), 0ns);
    EXPECT_EQ(probe_spacing(1s, 32), 0ns);
    EXPECT_EQ(probe_spacing(1s, 0), 0ns);
}

// The deadline is max(t0 + window, last send) + grace. With a last send at 5700 ms and a window of
// 1000 ms that is 5700 + 500 = 6200 ms; with a last send at 996 ms the window end decides, giving
// 1000 + 500 = 1500 ms.
TEST(ListenDeadline, GraceCountsFromTheLaterOfWindowEndAndLastSend) {
    using Time = std::chrono::steady_clock::time_point;
    const Time t0 = Time{} + 10s;
    struct Case {
        const char* what;
        std::chrono::milliseconds last_send;  // after t0
        std::chrono::milliseconds window;
        std::chrono::milliseconds grace;
        std::chrono::milliseconds deadline;  // after t0
    };
    const Case cases[] = {
        {"a /24 that sends within the window keeps the fixed deadline", 996ms, 1000ms, 500ms, 1500ms},
        {"nothing sent", 0ms, 1000ms, 500ms, 1500ms},
        {"last send exactly at the window end", 1000ms, 1000ms, 500ms, 1500ms},
        {"sending outlasted the window", 5700ms, 1000ms, 500ms, 6200ms},
        {"just past the window", 1001ms, 1000ms, 500ms, 1501ms},
        {"no grace", 3000ms, 1000ms, 0ms, 3000ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(listen_deadline(t0, t0 + c.last_send, c.window, c.grace), t0 + c.deadline);
    }
}

TEST(Addresses, TextForms) {
    EXPECT_EQ(format_ipv4(sweep_ip("198.51.100.2")), "198.51.100.2");
    EXPECT_EQ(format_mac({0x00, 0x00, 0x5E, 0x00, 0x53, 0xAB}), "00:00:5e:00:53:ab");
    // Covers too few parts, a part above 255, a trailing dot, a part of four digits, a leading
    // space, an empty part and empty text.
    for (const char* bad : {"198.51.100", "198.51.100.256", "198.51.100.1.", "1.2.3.0004", " 1.2.3.4", "1..2.3", ""}) {
        EXPECT_FALSE(parse_ipv4(bad)) << bad;
    }
    // Parsing takes upper and lower case alike, while format_mac writes lower case, so text
    // compared with its output must be lower case too.
    EXPECT_EQ(parse_mac("00:00:5E:00:53:ab"), (MacAddress{0, 0, 0x5e, 0, 0x53, 0xab}));
    EXPECT_FALSE(parse_mac("00-00-5e-00-53-ab"));
    EXPECT_FALSE(parse_mac("00:00:5e:00:53:a"));
}

// The round trip is reply time minus send time in whole milliseconds, and 0 when it would be
// negative or when no send is known. For .10 the later reply wins with both its MAC and its time:
// 107 - 100 = 7 ms.
TEST(CollateReplies, LastReplyDecidesAndRoundTripsAreClamped) {
    const SteadyTime t0{};
    const MacAddress first_mac{0, 0, 0x5e, 0, 0x53, 1};
    const MacAddress second_mac{0, 0, 0x5e, 0, 0x53, 2};
    // .99 is left out on purpose, to stand for a host that speaks up without having been asked.
    const std::unordered_map<Ipv4Address, SteadyTime> sent{
        {sweep_ip("198.51.100.10"), t0 + 100ms},
        {sweep_ip("198.51.100.2"), t0 + 10ms},
        {sweep_ip("198.51.100.3"), t0 + 50ms},
    };
    // Listed by test purpose, not by arrival time or address, so the ascending order of the result
    // has to come from collate_replies().
    const std::vector<ReceivedReply> replies{
        {{sweep_ip("198.51.100.10"), first_mac}, t0 + 103ms},
        {{sweep_ip("198.51.100.2"), first_mac}, t0 + 12ms + 900us},  // truncated to 2 ms
        {{sweep_ip("198.51.100.10"), second_mac}, t0 + 107ms},       // answers twice: this one wins
        {{sweep_ip("198.51.100.3"), first_mac}, t0 + 40ms},          // before its send: 0, not negative
        {{sweep_ip("198.51.100.99"), second_mac}, t0 + 60ms},        // never probed: 0
    };
    const std::vector<DiscoveredHost> expected{
        {sweep_ip("198.51.100.2"), first_mac, 2},
        {sweep_ip("198.51.100.3"), first_mac, 0},
        {sweep_ip("198.51.100.10"), second_mac, 7},  // numeric order: .10 after .3
        {sweep_ip("198.51.100.99"), second_mac, 0},
    };
    EXPECT_EQ(collate_replies(replies, sent), expected);
}

// Linux keeps at most 15 bytes of a thread name besides the terminating zero, and "arp-once-" uses
// nine, which leaves six for the interface.
TEST(ListenerThreadName, FitsFifteenBytes) {
    EXPECT_EQ(internal::listener_thread_name("eth0"), "arp-once-eth0");
    EXPECT_EQ(internal::listener_thread_name("enp0s31f"), "arp-once-enp0s3");
    EXPECT_EQ(internal::listener_thread_name("enp0s31f6"), "arp-once-enp0s3");
    // A two-byte character straddling the limit is dropped whole.
    EXPECT_EQ(internal::listener_thread_name("abcde\xc3\xa9"), "arp-once-abcde");
}

TEST(Sweep, MissingInterfaceIsAConfigurationError) {
    // Interface names are compared exactly: a case variant of "lo" is not "lo".
    for (const char* name : {"LO", "no-such-if0", "lo "}) {
        // The last name has a trailing space, so trimming before the lookup would also be noticed.
        auto result = sweep_interface(name, {});
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(),
                  std::string("collector configuration error: network interface ") + name + " not found");
    }
}

TEST(Sweep, LoopbackIsRefusedBeforeAnySocketIsOpened) {
    // The loopback has no MAC; in a fresh namespace it has no IPv4 address either,
    // which is checked first.
    bool has_ipv4 = false;
    // Whether lo has an IPv4 address depends on where the test runs, so the listing is used to
    // find out which of the two errors to expect.
    for (const NetworkInterface& interface : list_interfaces()) {
        if (interface.name != "lo") continue;
        EXPECT_FALSE(interface.mac);
        // A single IPv4 network is enough to set the flag; IPv6 entries leave it unchanged.
        for (const InterfaceNetwork& network : interface.networks) has_ipv4 |= network.is_ipv4;
    }
    auto result = sweep_interface("lo", {});
    ASSERT_FALSE(result);
    // With an IPv4 address present the sweep gets as far as the MAC check and fails there; without
    // one it stops at the earlier address check.
    EXPECT_EQ(result.error().message(), std::string("collector configuration error: network interface lo has no ") +
                                            (has_ipv4 ? "MAC address" : "IPv4 address"));
}

}  // namespace
}  // namespace corvane::arp
