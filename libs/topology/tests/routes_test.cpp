/*
 * Checks how Linux routing table text becomes a list of default routes. Most tests feed rows held
 * in memory to parse_linux_default_routes and compare either the whole list or the exact error
 * text, and one test calls the number parser parse_hex_u32 directly. The last test goes through
 * read_linux_default_routes with real files in a temporary directory, so that operating system
 * errors show up in the messages.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libs/topology/routes.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane::topology {
namespace {

using Routes = std::vector<DefaultRouteObservation>;

// The parser counts this line as row 1, so the first route below it is row 2.
constexpr const char* v4_header =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

// Builds one IPv6 row of ten fields separated by blanks: destination, prefix length, source,
// source prefix length, next hop, metric, reference count, use count, flags and interface. The
// caller passes the numbers as hexadecimal text.
std::string v6_row(std::string_view dest, std::string_view plen, std::string_view hop, std::string_view metric,
                   std::string_view flags, std::string_view iface) {
    return std::string(dest) + " " + std::string(plen) + " 00000000000000000000000000000000 00 " + std::string(hop) +
           " " + std::string(metric) + " 00000001 00000000 " + std::string(flags) + " " + std::string(iface) + "\n";
}

// The address :: as 32 hex digits; as a destination with prefix length 00 it makes a default
// route.
const std::string zeros32(32, '0');

TEST(DefaultRoutes, KeepsOnlyUpDefaultsInOrderWithoutDuplicates) {
    // IPv4 addresses are hex with the bytes reversed: 0101A8C0 is read from its end as C0 A8 01
    // 01, which is 192.168.1.1. The second row has a destination and the blank line must be
    // skipped. The metric +7 is decimal with a sign, and the last row repeats the first and must
    // add nothing.
    std::string v4 = std::string(v4_header) +
                     "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
                     "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
                     "\n"
                     "eth1\t00000000\t00000000\t0001\t0\t0\t+7\t00000000\t0\t0\t0\n"
                     "eth2\t00000000\t0201A8C0\t0002\t0\t0\t5\t00000000\t0\t0\t0\n"  // not up
                     "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n";
    // IPv6 metrics are hexadecimal, so 00000400 means 1024. The flags 00200200 have the lowest bit
    // clear, which is the up bit. The last row has prefix length 20, which is 32 in decimal, so it
    // is no default.
    std::string v6 = v6_row(zeros32, "00", "fe800000000000000000000000000001", "ffffffff", "00000003", "eth0") +
                     v6_row(zeros32, "00", zeros32, "00000400", "00000001", "tun0") +
                     // the kernel's unreachable default on lo: a reject route, not up
                     v6_row(zeros32, "00", zeros32, "ffffffff", "00200200", "lo") +
                     v6_row("20010db8000000000000000000000000", "20", zeros32, "00000100", "00000001", "eth0");
    auto routes = parse_linux_default_routes(v4, &v6);
    ASSERT_TRUE(routes) << routes.error();
    // IPv4 routes come before IPv6 routes, and within a family the table's order is kept rather
    // than the metric's.
    Routes want = {
        {4, "eth0", "192.168.1.1", 100, DefaultRouteSource::linux_proc_ipv4},
        {4, "eth1", "0.0.0.0", 7, DefaultRouteSource::linux_proc_ipv4},
        {6, "eth0", "fe80::1", 4294967295u, DefaultRouteSource::linux_proc_ipv6},
        {6, "tun0", "::", 1024, DefaultRouteSource::linux_proc_ipv6},
    };
    EXPECT_EQ(*routes, want);
}

// Some cases put a good row beside the bad one, to show that a valid route does not rescue the
// read.
TEST(DefaultRoutes, MalformedRowsFailTheWholeReadNamingTheLine) {
    const std::string good = "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\n";
    struct Case {
        std::string v4;
        std::string v6;
        std::string error;
    };
    // Row numbers count headers and blank lines: in the first case the header is row 1, the blank
    // line row 2 and the short row 3. That row fails although its destination is no default. The
    // metric 4294967296 is one past the largest 32-bit value in decimal, as 100000000 is in
    // hexadecimal for IPv6.
    std::vector<Case> cases = {
        {std::string(v4_header) + "\n" + "eth9\t0001A8C0\t0\t1\t0\t0\t100\n", "", "malformed IPv4 route row 3"},
        {good + "eth0\t0x000000\t0\t1\t0\t0\t1\t0\n", "", "invalid IPv4 route destination on row 2"},
        {good + "eth0\t00000000\t0\t1\t0\t0\t1\t-0\n", "", "invalid IPv4 route mask on row 2"},
        {"eth0\t00000000\t0\t1g\t0\t0\t1\t0\n" + good, "", "invalid IPv4 route flags on row 1"},
        {"eth0\t00000000\t1FFFFFFFF\t1\t0\t0\t1\t0\n", "", "invalid IPv4 route gateway on row 1"},
        {"eth0\t00000000\t0\t1\t0\t0\t4294967296\t0\n", "", "invalid IPv4 route metric on row 1"},
        {"eth0\t00000000\t0\t1\t0\t0\t1a\t0\n", "", "invalid IPv4 route metric on row 1"},
        {good, "\n" + zeros32 + " 00 x x x x x x x\n", "malformed IPv6 route row 2"},
        {good, v6_row(zeros32, "00", "fe80", "1", "1", "eth0"), "invalid IPv6 route next hop on row 1"},
        {good, v6_row(zeros32, "00", zeros32, "100000000", "1", "eth0"), "invalid IPv6 route metric on row 1"},
        {good, v6_row(zeros32, "00", zeros32, "1", "+", "eth0"), "invalid IPv6 route flags on row 1"},
    };
    for (const auto& c : cases) {
        auto routes = parse_linux_default_routes(c.v4, &c.v6);
        // Stops here if the parse succeeded, because error() is read next; both table texts are
        // printed to identify the case.
        ASSERT_FALSE(routes) << c.v4 << c.v6;
        EXPECT_EQ(routes.error(), c.error);
    }
}

TEST(DefaultRoutes, HexFieldsAcceptWhatAnUnsigned32BitParserAccepts) {
    struct Case {
        std::string_view text;
        std::optional<std::uint32_t> value;
    };
    // The limit is on the value and not on the number of digits: 00000000FFFFFFFF fits, while the
    // shorter 100000000 does not. One leading plus is allowed, but a minus, a blank, a 0x prefix
    // or a plus without digits is refused.
    const Case cases[] = {{"0", 0},          {"+ff", 255}, {"00000000FFFFFFFF", 0xffffffffu},
                          {"aBc", 0xabc},    {"", {}},     {"+", {}},
                          {"0x1", {}},       {"-1", {}},   {" 1", {}},
                          {"100000000", {}}, {"g", {}},    {"++1", {}}};
    for (const auto& c : cases) {
        // The field name and the row number do not affect parsing; they return in the error text
        // checked below.
        auto v = parse_hex_u32(c.text, "IPv4 route flags", 4);
        if (c.value) {
            ASSERT_TRUE(v) << c.text;
            EXPECT_EQ(*v, *c.value) << c.text;
        } else {
            ASSERT_FALSE(v) << c.text;
            EXPECT_EQ(v.error(), "invalid IPv4 route flags on row 4");
        }
    }
}

TEST(DefaultRoutes, FilesOnDiskAndAMissingIpv6Table) {
    auto dir = corvane::test_support::TempDir::create("routes");
    ASSERT_TRUE(dir) << dir.error();
    auto v4 = dir->write("route", std::string(v4_header) + "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\n");
    ASSERT_TRUE(v4) << v4.error();
    // Without an IPv6 table the read still succeeds, with the IPv4 routes alone.
    auto routes = read_linux_default_routes(*v4, *dir / "absent");
    ASSERT_TRUE(routes) << routes.error();
    EXPECT_EQ(*routes, (Routes{{4, "eth0", "192.168.1.1", 100, DefaultRouteSource::linux_proc_ipv4}}));

    // The IPv4 table is required. The second path exists, so the error can only come from the
    // first.
    auto missing = read_linux_default_routes(*dir / "absent", *v4);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              "could not read " + (*dir / "absent").string() + ": No such file or directory (os error 2)");
    // An IPv6 table that exists but cannot be read is an error, unlike a missing one.
    auto unreadable = read_linux_default_routes(*v4, dir->path());
    ASSERT_FALSE(unreadable);
    // A directory can be opened for reading on Linux, but reading from it fails with error 21.
    EXPECT_EQ(unreadable.error(), "could not read " + dir->path().string() + ": Is a directory (os error 21)");
}

}  // namespace
}  // namespace corvane::topology
