// Who a client is, and what its share of a resource is: the outcomes the
// rules built on web/http/clients.hpp rely on.

#include "web/http/clients.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace corvane::web::http {
namespace {

using namespace std::chrono_literals;

ClientKey key(const std::string& text) {
    auto k = client_of(text);
    EXPECT_TRUE(k) << text;
    return k.value_or(ClientKey{});
}

TEST(ClientKeys, EachLevelNamesItsPrefix) {
    struct Case {
        const char* address;
        const char* site;
        const char* net;
        const char* named;
    };
    const std::vector<Case> cases = {
        {"198.51.100.7", "198.51.100.7", "198.51.100.7", "198.51.100.7"},
        {"::ffff:198.51.100.7", "198.51.100.7", "198.51.100.7", "198.51.100.7"},
        {"2001:db8:0:1::9", "2001:db8::/48", "2001:db8:0:1::/64", "2001:db8:0:1::9"},
        {"fe80::1%2", "fe80::/48%2", "fe80::/64%2", "fe80::1%2"},
        {"fe80::1%3", "fe80::/48%3", "fe80::/64%3", "fe80::1%3"},
    };
    for (const auto& c : cases) {
        const auto k = key(c.address);
        EXPECT_EQ(to_string(k.site()), c.site) << c.address;
        EXPECT_EQ(to_string(k.net()), c.net) << c.address;
        EXPECT_EQ(to_string(k), c.named) << c.address;
    }
    // Link-local addresses of two interfaces are two nets, not one.
    EXPECT_NE(key("fe80::1%2").net(), key("fe80::1%3").net());
    EXPECT_FALSE(client_of("not an address"));
}

// A peer on one of the console's links is keyed by its host: the host
// stands at the wider levels whatever addresses it speaks from, its
// addresses are its own parts (another host speaking from one later is
// not it), and the log names both.
TEST(ClientKeys, ALanHostStandsAtTheWiderLevels) {
    const LinkHost host{{0x02, 0, 0, 0, 0, 0x01}, 3};
    const auto v4 = client_of(boost::asio::ip::make_address("198.51.100.7"), host);
    const auto v6 = client_of(boost::asio::ip::make_address("2001:db8:0:1::9"), host);
    const auto mapped = client_of(boost::asio::ip::make_address("::ffff:198.51.100.7"), host);
    EXPECT_EQ(to_string(v4.site()), "host 02:00:00:00:00:01%3");
    EXPECT_EQ(v4.site(), v6.site());
    EXPECT_EQ(v4.net(), v4.site());
    EXPECT_EQ(v6.net(), v4.net());
    EXPECT_EQ(mapped, v4);
    EXPECT_EQ(to_string(v4), "198.51.100.7 of host 02:00:00:00:00:01%3");
    EXPECT_EQ(to_string(v6), "2001:db8:0:1::9 of host 02:00:00:00:00:01%3");
    EXPECT_FALSE(v4.one_prefix());
    EXPECT_TRUE(key("198.51.100.7").one_prefix());
    EXPECT_NE(v4.address(), key("198.51.100.7").address());
    for (const LinkHost& other : {LinkHost{{0x02, 0, 0, 0, 0, 0x02}, 3}, LinkHost{{0x02, 0, 0, 0, 0, 0x01}, 4}}) {
        const auto k = client_of(boost::asio::ip::make_address("198.51.100.7"), other);
        EXPECT_NE(k.site(), v4.site()) << to_string(k);
        EXPECT_NE(k.address(), v4.address()) << to_string(k);
    }
    // One level wider, as the rules that keep records per level find a
    // parent from a prefix alone.
    struct Wider {
        ClientKey key;
        Level level;
        std::string parent;
    };
    for (const auto& c : std::vector<Wider>{{v4, Level::address, "host 02:00:00:00:00:01%3"},
                                            {v6, Level::address, "host 02:00:00:00:00:01%3"},
                                            {v4, Level::net, "host 02:00:00:00:00:01%3"},
                                            {key("2001:db8:0:1::9"), Level::address, "2001:db8:0:1::/64"},
                                            {key("2001:db8:0:1::9"), Level::net, "2001:db8::/48"},
                                            {key("fe80::1%2"), Level::address, "fe80::/64%2"},
                                            {key("198.51.100.7"), Level::address, "198.51.100.7"}}) {
        const auto parent = wider(c.key.at(c.level), c.level);
        EXPECT_EQ(to_string(parent), c.parent) << to_string(c.key);
        EXPECT_EQ(parent, c.key.at(static_cast<Level>(static_cast<int>(c.level) - 1))) << to_string(c.key);
    }
}

// What is not given back leaves room for one more client, wherever it
// comes: beside the prefix of the client it would shrink most. A client
// alone takes half, whatever the levels of its key; beside others, the
// part it would keep with one more in its own /64, counted from the holders.
TEST(Tally, WhatIsNotGivenBackLeavesRoomForOneMoreWhereverItComes) {
    struct Case {
        const char* name;
        ClientKey client;
        std::vector<ClientKey> others;  // holding one each
        std::size_t limit;
        std::size_t taken;
    };
    const LinkHost host{{0x02, 0, 0, 0, 0, 0x0a}, 2};
    const std::vector<Case> cases = {
        {"IPv4 alone", key("198.51.100.7"), {}, 16, 8},
        {"LAN host alone", client_of(boost::asio::ip::make_address("198.51.100.7"), host), {}, 16, 8},
        {"IPv6 alone", key("2001:db8:0:1::9"), {}, 16, 8},
        // 24 / 2 sites / 2 nets / 2 addresses with one more in its /64.
        {"IPv6 beside a site and a net of its own site",
         key("2001:db8:0:1::9"),
         {key("2001:db8:5::1"), key("2001:db8:0:2::1")},
         24,
         3},
        // 24 / 3 sites with one more site: 6, of which the other two hold 2.
        {"IPv4 beside two sites", key("198.51.100.7"), {key("198.51.100.8"), key("2001:db8:5::1")}, 24, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Tally tally;
        for (const auto& o : c.others) tally.add(o, 1);
        std::size_t taken = 0;
        while (taken < 100 && tally.within(c.client, 1, c.limit, Tally::Among::holders_and_one_more)) {
            tally.add(c.client, 1);
            ++taken;
        }
        EXPECT_EQ(taken, c.taken);
    }
}

// A host on the console's LAN that speaks from many addresses of its
// subnet (any free one answers to it) shrinks no other client's share.
TEST(Tally, ALanHostCountsOnceHoweverManyAddressesOfItsSubnetItSpeaksFrom) {
    const LinkHost host{{0x02, 0, 0, 0, 0, 0x0a}, 2};
    const auto user = client_of(boost::asio::ip::make_address("198.51.100.2"), LinkHost{{0x02, 0, 0, 0, 0, 0x0b}, 2});
    for (const int addresses : {1, 12, 100}) {
        SCOPED_TRACE(fmt::format("{} addresses", addresses));
        Tally tally;
        const std::size_t limit = 1024;
        tally.add(user, 1);
        for (int i = 0; i < addresses; ++i) {
            const auto text = i % 2 ? fmt::format("198.51.100.{}", 100 + i) : fmt::format("2001:db8:1::{:x}", i + 1);
            tally.add(client_of(boost::asio::ip::make_address(text), host), 750 / addresses);
        }
        EXPECT_EQ(tally.holders(Level::site), 2u);
        EXPECT_EQ(tally.share(user, Level::address, limit), limit / 2);
        EXPECT_TRUE(tally.within(user, 16, limit));
        tally.remove(user, 1);
        EXPECT_EQ(tally.holders(Level::site), 1u);
    }
}

// A host that spreads what it holds over many addresses of its prefixes
// shrinks no other client's share: a prefix counts once.
TEST(Tally, APrefixCountsOnceHoweverManyAddressesItSpeaksFrom) {
    struct Case {
        const char* name;
        int addresses;  // the host's, all of one /64
        int nets;       // over how many /64s of its /48
    };
    for (const auto& c : std::vector<Case>{{"one address", 1, 1}, {"100 addresses", 100, 1}, {"12 of 4 /64s", 12, 4}}) {
        SCOPED_TRACE(c.name);
        Tally tally;
        const std::size_t limit = 1024;
        for (int i = 0; i < c.addresses; ++i)
            tally.add(key(fmt::format("2001:db8:0:{:x}::{:x}", i % c.nets, i + 1)), 750 / c.addresses);
        const auto victim = key("198.51.100.7");
        EXPECT_EQ(tally.share(victim, Level::address, limit), limit / 2);
        EXPECT_TRUE(tally.within(victim, 16, limit));
    }
}

// What the parts of all holders come to, each asking for itself: the limit,
// whatever the shape, with no floor or extra per prefix beside it.
TEST(Tally, PartsAddUpToTheLimit) {
    struct Case {
        const char* name;
        int sites, nets, addresses;  // nets a site, addresses a net
        std::size_t limit;
    };
    for (const auto& c : std::vector<Case>{{"129 IPv4 hosts", 129, 1, 1, 1024},
                                           {"a /48 of 896 /64s beside 64 addresses", 2, 448, 1, 1024},
                                           {"3 over 5", 3, 5, 7, 3},
                                           {"many small", 40, 3, 3, 200}}) {
        SCOPED_TRACE(c.name);
        Tally tally;
        std::vector<ClientKey> holders;
        for (int s = 0; s < c.sites; ++s)
            for (int n = 0; n < c.nets; ++n)
                for (int a = 0; a < c.addresses; ++a) {
                    holders.push_back(c.nets == 1 && c.addresses == 1
                                          ? key(fmt::format("10.0.{}.{}", s / 250, s % 250 + 1))
                                          : key(fmt::format("2001:db8:{:x}:{:x}::{:x}", s, n, a + 1)));
                    tally.add(holders.back(), 1 + static_cast<std::size_t>(a % 3));
                }
        double sum = 0;
        for (const auto& h : holders) sum += tally.share(h, Level::address, c.limit);
        EXPECT_NEAR(sum, static_cast<double>(c.limit), 1e-6 * static_cast<double>(c.limit));
        // A newcomer is owed its 1/(N+1) of the sites, and finds someone
        // over it whenever the limit is all held.
        const auto newcomer = key("203.0.113.9");
        EXPECT_NEAR(tally.share(newcomer, Level::address, c.limit),
                    static_cast<double>(c.limit) / static_cast<double>(c.sites + 1), 1e-9);
        if (tally.held() >= c.limit) {
            int offered = 0;
            tally.give_way(newcomer, c.limit, true, [&](const ClientKey&, double) { return ++offered > 0; });
            EXPECT_EQ(offered, 1);
        }
    }
}

// The order room is taken in: the asker's widest level first, there the
// prefix most over its share, in it the address most over its part; a
// prefix within its share gives nothing up to it.
TEST(Tally, RoomComesFromThePrefixMostOverItsShareThenItsAddressMostOver) {
    Tally tally;
    const std::size_t limit = 120;
    tally.add(key("198.51.100.1"), 30);
    for (int i = 0; i < 10; ++i) tally.add(key(fmt::format("2001:db8:0:1::{:x}", i + 1)), 5);  // 50 in one /64
    tally.add(key("2001:db8:0:2::1"), 20);                                                     // its /48: 76
    tally.add(key("2001:db8:0:1::99"), 6);
    const auto order = [&](const char* asker, bool over_only) {
        std::vector<std::string> out;
        tally.give_way(key(asker), limit, over_only, [&](const ClientKey& k, double) {
            out.push_back(to_string(k));
            return false;
        });
        return out;
    };
    // A newcomer of another site: three sites of 40; the /48 (76) is over,
    // its /64s have 20 each: 0:1 (56) is over, 0:2 (20) is not, and each
    // address of 0:1 is over its 20/11.
    auto out = order("198.51.100.200", true);
    ASSERT_EQ(out.size(), 11u);
    EXPECT_EQ(out[0], "2001:db8:0:1::99");
    EXPECT_EQ(order("198.51.100.200", false), std::vector<std::string>{"2001:db8:0:2::1"});
    // An address of 0:2: its /48 is its own, so room comes from within it:
    // the /64 beside (56 of 30), then its neighbour over 120/8.
    out = order("2001:db8:0:2::5", true);
    ASSERT_EQ(out.size(), 12u);
    EXPECT_EQ(out.front(), "2001:db8:0:1::99");
    EXPECT_EQ(out.back(), "2001:db8:0:2::1");
    // The IPv4 host within its share gives nothing to anyone.
    for (const auto* asker : {"198.51.100.200", "2001:db8:0:2::5"})
        for (const bool over_only : {true, false})
            for (const auto& k : order(asker, over_only)) EXPECT_NE(k, "198.51.100.1");
    // Each count goes back whole.
    for (int i = 0; i < 10; ++i) tally.remove(key(fmt::format("2001:db8:0:1::{:x}", i + 1)), 5);
    tally.remove(key("2001:db8:0:2::1"), 100);
    tally.remove(key("2001:db8:0:1::99"), 6);
    tally.remove(key("198.51.100.1"), 30);
    EXPECT_EQ(tally.held(), 0u);
    EXPECT_EQ(tally.holders(Level::site), 0u);
    EXPECT_EQ(tally.addresses(), 0u);
}

// However holdings come and go (many changes between two walks, one, or
// a tally moved whole meanwhile), a walk offers every holder, the site
// holding most first, in it the net holding most, in that the address.
TEST(Tally, TheOrderFollowsEveryChange) {
    std::vector<ClientKey> keys;
    for (int site = 0; site < 3; ++site)
        for (int net = 0; net < 2; ++net)
            for (int a = 0; a < 3; ++a) keys.push_back(key(fmt::format("2001:db8:{:x}:{:x}::{:x}", site, net, a + 1)));
    keys.push_back(key("198.51.100.1"));
    keys.push_back(key("198.51.100.2"));
    const auto newcomer = key("203.0.113.9");
    std::mt19937 random(90);
    Tally tally;
    std::vector<std::size_t> held(keys.size());
    for (int step = 0; step < 400; ++step) {
        if (step == 200) {
            Tally moved(std::move(tally));
            tally = std::move(moved);
        }
        for (int change = 0, changes = 1 + static_cast<int>(random() % 8); change < changes; ++change) {
            const auto k = random() % keys.size();
            const std::size_t n = 1 + random() % 20;
            if (random() % 2) {
                tally.add(keys[k], n);
                held[k] += n;
            } else {
                tally.remove(keys[k], n);
                held[k] -= std::min(held[k], n);
            }
        }
        const auto sum = [&](const ClientKey& client, Level level) {
            std::size_t total = 0;
            for (std::size_t k = 0; k < keys.size(); ++k)
                if (keys[k].at(level) == client.at(level)) total += held[k];
            return total;
        };
        // A limit of one: every holder is over its part, so each is offered.
        std::vector<ClientKey> offered;
        tally.give_way(newcomer, 1, true, [&](const ClientKey& client, double) {
            offered.push_back(client);
            return false;
        });
        SCOPED_TRACE(fmt::format("step {}", step));
        EXPECT_EQ(offered.size(),
                  static_cast<std::size_t>(std::count_if(held.begin(), held.end(), [](auto h) { return h > 0; })));
        for (std::size_t i = 0; i < offered.size(); ++i) {
            EXPECT_EQ(tally.held(offered[i]), sum(offered[i], Level::address));
            if (i == 0) continue;
            const auto& a = offered[i - 1];
            const auto& b = offered[i];
            // A prefix's addresses come together, after those of every
            // prefix beside it that holds more.
            for (const auto level : {Level::site, Level::net, Level::address}) {
                if (a.at(level) == b.at(level)) continue;
                EXPECT_GE(sum(a, level), sum(b, level)) << to_string(a) << " before " << to_string(b);
                for (std::size_t j = 0; j + 1 < i; ++j)
                    EXPECT_FALSE(offered[j].at(level) == b.at(level)) << to_string(b) << " apart from its prefix";
                break;
            }
        }
    }
}

}  // namespace
}  // namespace corvane::web::http
