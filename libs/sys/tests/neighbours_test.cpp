// The kernel's neighbour table and this machine's subnets, read on a cable
// between two namespaces. Root only: the namespaces and the links are made
// here.

#include "libs/sys/neighbours.hpp"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <fmt/format.h>

#include "libs/sys/fd.hpp"
#include "tests/support/netns.hpp"

namespace corvane::sys {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using corvane::test_support::Netns;
using corvane::test_support::NetnsScope;

// A console and a peer on a cable: the console's end n0 with
// 198.51.100.1/24 and 2001:db8:2::1/64, the peer 02:00:00:00:00:0c with
// .7 and ::7; in the console's table a permanent entry (.9 and ::9 at
// 02:00:00:00:00:0d) and one that failed (.10).
struct Cable {
    Netns console;
    Netns peer;
};

std::expected<Cable, std::string> make_cable() {
    auto console = Netns::create("nb-console");
    if (!console) return std::unexpected(console.error());
    auto peer = Netns::create("nb-peer");
    if (!peer) return std::unexpected(peer.error());
    for (const auto* ns : {&*console, &*peer})
        if (auto on = ns->sh("sysctl -qw net.ipv6.conf.all.disable_ipv6=0 net.ipv6.conf.default.disable_ipv6=0 "
                             "net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0");
            !on)
            return std::unexpected(on.error());
    using corvane::test_support::VethEnd;
    if (auto c = corvane::test_support::cable(*console, VethEnd{"n0", "", "198.51.100.1/24"}, *peer,
                                              VethEnd{"eth0", "02:00:00:00:00:0c", "198.51.100.7/24"});
        !c)
        return std::unexpected(c.error());
    if (auto a = peer->sh("ip addr add 2001:db8:2::7/64 dev eth0 nodad"); !a) return std::unexpected(a.error());
    if (auto a = console->sh("ip addr add 2001:db8:2::1/64 dev n0 nodad && "
                             "ip neigh add 198.51.100.9 lladdr 02:00:00:00:00:0d dev n0 nud permanent && "
                             "ip -6 neigh add 2001:db8:2::9 lladdr 02:00:00:00:00:0d dev n0 nud permanent && "
                             "ip neigh add 198.51.100.10 dev n0 nud failed");
        !a)
        return std::unexpected(a.error());
    return Cable{std::move(*console), std::move(*peer)};
}

// A datagram from the console's namespace to the peer, so that the kernel
// resolves it.
void send_to_peer(const std::string& address) {
    const auto a = asio::ip::make_address(address);
    const asio::ip::udp::endpoint to(a, 9);
    UniqueFd fd(::socket(a.is_v4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    (void)::sendto(fd.get(), "x", 1, 0, to.data(), static_cast<socklen_t>(to.size()));
}

std::string mac_text(const std::optional<LinkHost>& host) {
    if (!host) return "none";
    const auto& m = host->mac;
    return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", m[0], m[1], m[2], m[3], m[4], m[5]);
}

// The reader names the console's subnets (none of the loopback's) and the
// host of each address its neighbour table has resolved or was given, and
// none where it holds no usable entry.
TEST(Neighbours, TheReaderNamesTheHostOfEachResolvedNeighbour) {
    if (auto why = corvane::test_support::missing_namespace_privilege()) GTEST_SKIP() << "SKIPPED: " << *why;
    auto cable = make_cable();
    ASSERT_TRUE(cable) << cable.error();
    NetnsScope inside(cable->console.name());
    ASSERT_TRUE(inside.ok()) << inside.error();
    const auto n0 = ::if_nametoindex("n0");
    ASSERT_NE(n0, 0u);
    auto reader = NeighbourReader::open();
    ASSERT_TRUE(reader) << reader.error();
    const auto subnets = reader->subnets();
    ASSERT_TRUE(subnets) << subnets.error();
    std::vector<std::string> named;
    for (const auto& s : *subnets) named.push_back(fmt::format("{}/{}@{}", s.address.to_string(), s.bits, s.ifindex));
    std::ranges::sort(named);
    EXPECT_EQ(named, (std::vector<std::string>{fmt::format("198.51.100.1/24@{}", n0),
                                               fmt::format("2001:db8:2::1/64@{}", n0)}));
    // The peer, once the console has sent to it.
    for (const char* address : {"198.51.100.7", "2001:db8:2::7"}) {
        send_to_peer(address);
        EXPECT_TRUE(corvane::test_support::poll_until(
            [&] {
                const auto host = reader->neighbour(asio::ip::make_address(address), n0);
                return host && *host;
            },
            20s, 10ms))
            << address;
    }
    struct Case {
        const char* address;
        std::string host;
    };
    for (const auto& c : std::vector<Case>{{"198.51.100.7", "02:00:00:00:00:0c"},
                                           {"2001:db8:2::7", "02:00:00:00:00:0c"},
                                           {"::ffff:198.51.100.7", "02:00:00:00:00:0c"},
                                           {"198.51.100.9", "02:00:00:00:00:0d"},
                                           {"2001:db8:2::9", "02:00:00:00:00:0d"},
                                           {"198.51.100.10", "none"},
                                           {"198.51.100.11", "none"},
                                           {"2001:db8:2::11", "none"}}) {
        const auto host = reader->neighbour(asio::ip::make_address(c.address), n0);
        ASSERT_TRUE(host) << c.address << ": " << host.error();
        EXPECT_EQ(mac_text(*host), c.host) << c.address;
        if (*host) {
            EXPECT_EQ((*host)->ifindex, n0) << c.address;
        }
    }
    // On another interface the table holds none of them.
    const auto elsewhere = reader->neighbour(asio::ip::make_address("198.51.100.9"), ::if_nametoindex("lo"));
    ASSERT_TRUE(elsewhere) << elsewhere.error();
    EXPECT_FALSE(*elsewhere);
}

// The accept path's view: a peer on a subnet of the console's is a
// candidate on its interface, one elsewhere or on the loopback is not, and
// the awaited lookup names the host on that interface.
TEST(Neighbours, TheAcceptPathFindsTheHostOfAPeerOnALink) {
    if (auto why = corvane::test_support::missing_namespace_privilege()) GTEST_SKIP() << "SKIPPED: " << *why;
    auto cable = make_cable();
    ASSERT_TRUE(cable) << cable.error();
    NetnsScope inside(cable->console.name());
    ASSERT_TRUE(inside.ok()) << inside.error();
    const auto n0 = ::if_nametoindex("n0");
    Neighbours neighbours;
    struct Case {
        const char* address;
        std::optional<std::uint32_t> link;
    };
    for (const auto& c : std::vector<Case>{{"198.51.100.9", n0},
                                           {"::ffff:198.51.100.9", n0},
                                           {"2001:db8:2::9", n0},
                                           {"198.51.101.9", std::nullopt},
                                           {"2001:db8:3::9", std::nullopt},
                                           {"198.51.100.1", std::nullopt},
                                           {"127.0.0.1", std::nullopt},
                                           {"::1", std::nullopt}})
        EXPECT_EQ(neighbours.on_link(asio::ip::make_address(c.address)), c.link) << c.address;
    asio::io_context io;
    std::vector<std::string> found;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (const char* address : {"198.51.100.9", "2001:db8:2::9", "198.51.100.10"}) {
                const auto host = co_await neighbours.host_of(asio::ip::make_address(address), n0);
                found.push_back(mac_text(host));
                if (host) found.push_back(fmt::format("%{}", host->ifindex));
            }
        },
        asio::detached);
    io.run();
    EXPECT_EQ(found, (std::vector<std::string>{"02:00:00:00:00:0d", fmt::format("%{}", n0), "02:00:00:00:00:0d",
                                               fmt::format("%{}", n0), "none"}));
}

}  // namespace
}  // namespace corvane::sys
