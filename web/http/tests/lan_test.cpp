// A host on the console's own LAN is one client, however many addresses of
// the subnet it answers for. The kernel's neighbour table read on a cable
// between two namespaces; then a real server in a namespace of its own, on
// a bridge with a LAN host (one link-layer address, up to 120 IPv4
// addresses and 100 IPv6 addresses of the subnet) and a user (another)
// beside it. Root only: the namespaces and the links are made here.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <fmt/format.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "libs/sys/fd.hpp"
#include "tests/support/netns.hpp"
#include "web/http/closes.hpp"
#include "web/http/server.hpp"
#include "web/http/transport.hpp"
#include "web/http/tests/loopback_client.hpp"
#include "web/tests/engine_support.hpp"

namespace corvane::web::lan {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using corvane::test_support::Netns;
using corvane::test_support::NetnsScope;
using loopback::send_text;

constexpr std::string_view host_mac = "02:00:00:00:00:0a";
constexpr std::string_view user_mac = "02:00:00:00:00:0b";

// The LAN's addresses: the console .1, the user .2, the host's from .100.
struct Family {
    bool v6;
    [[nodiscard]] std::string console() const { return v6 ? "2001:db8:1::1" : "198.51.100.1"; }
    [[nodiscard]] std::string user() const { return v6 ? "2001:db8:1::2" : "198.51.100.2"; }
    [[nodiscard]] std::string host(int i) const {
        return v6 ? fmt::format("2001:db8:1::{:x}", 0x100 + i) : fmt::format("198.51.100.{}", 100 + i);
    }
};

// The console's namespace with a bridge, the host's and the user's, each on
// a cable into the bridge.
struct Lan {
    Netns console;
    Netns host;
    Netns user;
};

std::expected<Lan, std::string> make_lan(int host_v4, int host_v6) {
    auto console = Netns::create("lan-console");
    if (!console) return std::unexpected(console.error());
    auto host = Netns::create("lan-host");
    if (!host) return std::unexpected(host.error());
    auto user = Netns::create("lan-user");
    if (!user) return std::unexpected(user.error());
    // IPv6 on, no duplicate-address probes, before the links are made.
    const std::string v6_on =
        "sysctl -qw net.ipv6.conf.all.disable_ipv6=0 net.ipv6.conf.default.disable_ipv6=0 "
        "net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0";
    for (const auto* ns : {&*console, &*host, &*user})
        if (auto on = ns->sh(v6_on); !on) return std::unexpected(on.error());
    if (auto made = console->sh("ip link add br0 type bridge forward_delay 0 mcast_snooping 0 && ip link set br0 up && "
                                "ip addr add 198.51.100.1/24 dev br0 && ip addr add 2001:db8:1::1/64 dev br0 nodad");
        !made)
        return std::unexpected(made.error());
    using corvane::test_support::VethEnd;
    if (auto c = corvane::test_support::cable(*console, VethEnd{"to-host", "", ""}, *host,
                                              VethEnd{"eth0", std::string(host_mac), "198.51.100.100/24"});
        !c)
        return std::unexpected(c.error());
    if (auto c = corvane::test_support::cable(*console, VethEnd{"to-user", "", ""}, *user,
                                              VethEnd{"eth0", std::string(user_mac), "198.51.100.2/24"});
        !c)
        return std::unexpected(c.error());
    if (auto up = console->sh("ip link set to-host master br0 && ip link set to-user master br0"); !up)
        return std::unexpected(up.error());
    if (auto a = user->sh("ip addr add 2001:db8:1::2/64 dev eth0 nodad"); !a) return std::unexpected(a.error());
    const Family v4{false};
    const Family v6{true};
    std::string addresses = "true";
    for (int i = 1; i < host_v4; ++i) addresses += fmt::format(" && ip addr add {}/24 dev eth0", v4.host(i));
    for (int i = 0; i < host_v6; ++i) addresses += fmt::format(" && ip addr add {}/64 dev eth0 nodad", v6.host(i));
    if (auto a = host->sh(addresses); !a) return std::unexpected(a.error());
    return Lan{std::move(*console), std::move(*host), std::move(*user)};
}

// A connection from `source` in namespace `from` to the console; empty
// when it cannot connect.
sys::UniqueFd dial(const Netns& from, const Family& family, const std::string& source, unsigned short port) {
    NetnsScope there(from.name());
    if (!there.ok()) return {};
    const int domain = family.v6 ? AF_INET6 : AF_INET;
    sys::UniqueFd fd(::socket(domain, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage here{};
    sockaddr_storage to{};
    socklen_t length = 0;
    if (family.v6) {
        auto& a = reinterpret_cast<sockaddr_in6&>(here);
        auto& b = reinterpret_cast<sockaddr_in6&>(to);
        a.sin6_family = b.sin6_family = AF_INET6;
        b.sin6_port = htons(port);
        if (::inet_pton(AF_INET6, source.c_str(), &a.sin6_addr) != 1 ||
            ::inet_pton(AF_INET6, family.console().c_str(), &b.sin6_addr) != 1)
            return {};
        length = sizeof(sockaddr_in6);
    } else {
        auto& a = reinterpret_cast<sockaddr_in&>(here);
        auto& b = reinterpret_cast<sockaddr_in&>(to);
        a.sin_family = b.sin_family = AF_INET;
        b.sin_port = htons(port);
        if (::inet_pton(AF_INET, source.c_str(), &a.sin_addr) != 1 ||
            ::inet_pton(AF_INET, family.console().c_str(), &b.sin_addr) != 1)
            return {};
        length = sizeof(sockaddr_in);
    }
    if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&here), length) != 0 ||
        ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), length) != 0)
        return {};
    return fd;
}

// Everything that comes within `limit`, until the status line's head is
// whole or the peer closes.
std::string receive_head(const sys::UniqueFd& fd, std::chrono::milliseconds limit) {
    std::string got;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (got.find("\r\n\r\n") == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd.get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
        char buffer[4096];
        const auto n = ::recv(fd.get(), buffer, sizeof buffer, 0);
        if (n <= 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}

// One request on a keep-alive connection: its answer's status, or "closed".
std::string ask_kept(const sys::UniqueFd& fd) {
    if (!fd) return "no connection";
    send_text(fd, "GET / HTTP/1.1\r\nhost: t\r\n\r\n");
    const auto got = receive_head(fd, 20s);
    if (got.size() < 12 || got.substr(0, 9) != "HTTP/1.1 ") return "closed";
    // The small answer comes whole with its head: the next read starts clean.
    return got.substr(9, 3);
}

http::Limits patient(std::size_t connections) {
    http::Limits limits;
    limits.connections = connections;
    limits.head_time = 30s;
    limits.idle_time = 30s;
    limits.handshake_time = 30s;
    limits.stall_time = 30s;
    return limits;
}

http::Handler hello() {
    return [](http::Request&) -> asio::awaitable<http::Response> { co_return http::text_response(200, "hello"); };
}

// The engine's log lines while it lives (added and removed while no server
// runs: spdlog's sinks are not for changing while others log).
class Captured {
public:
    Captured() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1024)) {
        http::detail::logger().sinks().push_back(sink_);
    }
    ~Captured() { std::erase(http::detail::logger().sinks(), sink_); }
    Captured(const Captured&) = delete;
    Captured& operator=(const Captured&) = delete;

    [[nodiscard]] std::size_t count(std::string_view text) const {
        const auto lines = sink_->last_formatted();
        return static_cast<std::size_t>(
            std::ranges::count_if(lines, [&](const std::string& l) { return l.find(text) != std::string::npos; }));
    }
    [[nodiscard]] std::string all() const {
        std::string text;
        for (const auto& l : sink_->last_formatted()) text += l;
        return text;
    }

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

// A user of the LAN keeps its part of the connection table beside a host
// of the same LAN however many addresses the host speaks from. A table of
// 128: the user holds 16 idle keep-alive connections (each served), the
// host the other 112, from one address or spread over 100 addresses of the
// user's IPv4 subnet or IPv6 /64; then 16 more come from the host. The
// user keeps 16 of 16 and the newcomers are answered, their room taken
// from the host. (Keyed by address, a host over 100 addresses was 100
// clients: the user's part fell to 1/101 of the table, and it gave way.)
TEST(Lan, AHostOverManyAddressesOfTheUsersSubnetShrinksNoOtherShare) {
    if (auto why = corvane::test_support::missing_namespace_privilege()) GTEST_SKIP() << "SKIPPED: " << *why;
    auto lan = make_lan(100, 100);
    ASSERT_TRUE(lan) << lan.error();
    struct Case {
        bool v6;
        int host_addresses;
    };
    for (const auto& c : {Case{false, 1}, Case{false, 100}, Case{true, 1}, Case{true, 100}}) {
        const Family family{c.v6};
        const auto name = fmt::format("IPv{}, the host over {} address{}", c.v6 ? 6 : 4, c.host_addresses,
                                      c.host_addresses == 1 ? "" : "es");
        SCOPED_TRACE(name);
        NetnsScope inside(lan->console.name());
        ASSERT_TRUE(inside.ok()) << inside.error();
        web::test_support::TestServer server(hello(), nullptr, patient(128), family.console());
        ASSERT_EQ(server.server().connection_table(), 128u);
        std::vector<sys::UniqueFd> user;
        std::vector<sys::UniqueFd> host;
        for (int i = 0; i < 16; ++i) {
            user.push_back(dial(lan->user, family, family.user(), server.port()));
            ASSERT_EQ(ask_kept(user.back()), "200");
        }
        for (int i = 0; i < 112; ++i) {
            host.push_back(dial(lan->host, family, family.host(i % c.host_addresses), server.port()));
            ASSERT_EQ(ask_kept(host.back()), "200");
        }
        ASSERT_TRUE(
            corvane::test_support::poll_until([&] { return server.server().holdings()[0] == 128u; }, 20s, 10ms));
        std::vector<sys::UniqueFd> newcomers;
        int answered = 0;
        for (int i = 0; i < 16; ++i) {
            newcomers.push_back(dial(lan->host, family, family.host((112 + i) % c.host_addresses), server.port()));
            answered += ask_kept(newcomers.back()) == "200";
        }
        int kept = 0;
        for (const auto& fd : user) kept += ask_kept(fd) == "200";
        std::printf("[ figures  ] %s: the user keeps %d of 16, the host's newcomers answered %d of 16\n", name.c_str(),
                    kept, answered);
        EXPECT_EQ(kept, 16) << "the user's connections kept";
        EXPECT_EQ(answered, 16) << "the host's newcomers answered, from its own room";
    }
}

// A user's closes are logged beside a host of its LAN closing from fresh
// addresses: 20 fresh IPv4 addresses of the host each send a request the
// engine cannot take (400, rule bad-request), then the user sends 12 such
// from its one address. The user has a line of its own, and the host's
// lines name it. (Keyed by address, the host's first 16 addresses took all
// 16 lines of the rule's window: the user had none.)
TEST(Lan, AUsersClosesAreLoggedBesideFreshAddressesOfAHost) {
    if (auto why = corvane::test_support::missing_namespace_privilege()) GTEST_SKIP() << "SKIPPED: " << *why;
    auto lan = make_lan(120, 0);
    ASSERT_TRUE(lan) << lan.error();
    const Family family{false};
    http::detail::forget_close_lines();
    Captured log;
    {
        NetnsScope inside(lan->console.name());
        ASSERT_TRUE(inside.ok()) << inside.error();
        web::test_support::TestServer server(hello(), nullptr, patient(128), family.console());
        const auto bad = [&](const Netns& from, const std::string& source) {
            auto fd = dial(from, family, source, server.port());
            if (!fd) return std::string("no connection");
            send_text(fd, "NOT HTTP AT ALL\r\n\r\n");
            const auto got = receive_head(fd, 20s);
            return got.size() < 12 ? std::string("closed") : got.substr(9, 3);
        };
        for (int i = 0; i < 20; ++i) ASSERT_EQ(bad(lan->host, family.host(100 + i)), "400");
        for (int i = 0; i < 12; ++i) ASSERT_EQ(bad(lan->user, family.user()), "400");
        const auto user_line = fmt::format("rule bad-request: client {} ", family.user());
        const bool logged = corvane::test_support::poll_until([&] { return log.count(user_line) > 0; }, 20s, 10ms);
        std::printf("[ figures  ] the user's lines: %zu; the host's lines naming it: %zu\n", log.count(user_line),
                    log.count(fmt::format("host {}", host_mac)));
        EXPECT_TRUE(logged) << log.all();
        EXPECT_GT(log.count(fmt::format("host {}", host_mac)), 0u) << log.all();
        server.stop();
    }
}

}  // namespace
}  // namespace corvane::web::lan
