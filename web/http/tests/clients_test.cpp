// Who a client is, and what its share of a resource is: the outcomes the
// rules built on web/http/clients.hpp rely on.

#include "web/http/clients.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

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
        // A neighbour in the host's /64 shares the /64's part, never less
        // than its floor.
        const auto neighbour = key("2001:db8::ffff");
        EXPECT_GE(tally.share(neighbour, Level::address, limit, 8), 8u);
    }
}

TEST(Tally, APartNeverRoundsToAllOrNothing) {
    struct Case {
        std::size_t limit;
        int holders;
        std::size_t least;
        std::size_t part;  // of a newcomer
    };
    for (const auto& c :
         std::vector<Case>{{3, 4, 8, 1}, {3, 0, 8, 3}, {16, 20, 8, 4}, {1024, 768, 8, 8}, {1024, 2, 8, 341}}) {
        SCOPED_TRACE(fmt::format("limit {}, {} holders", c.limit, c.holders));
        Tally tally;
        for (int i = 0; i < c.holders; ++i) tally.add(key(fmt::format("2001:db8::{:x}", i + 1)), 1);
        EXPECT_EQ(tally.share(key("2001:db8::ffff"), Level::address, c.limit, c.least), c.part);
    }
}

TEST(Tally, RoomComesFromThePrefixHoldingMostThenItsAddressHoldingMost) {
    Tally tally;
    tally.add(key("198.51.100.1"), 30);
    for (int i = 0; i < 10; ++i) tally.add(key(fmt::format("2001:db8:0:1::{:x}", i + 1)), 5);  // 50 in one /64
    tally.add(key("2001:db8:0:2::1"), 20);                                                     // its /48: 70
    tally.add(key("2001:db8:0:1::99"), 6);
    std::vector<std::string> order;
    tally.visit([&](const ClientKey& k, std::size_t) {
        order.push_back(to_string(k));
        return Tally::Next::next;
    });
    ASSERT_GE(order.size(), 3u);
    EXPECT_EQ(order[0], "2001:db8:0:1::99");
    EXPECT_EQ(order.back(), "198.51.100.1");
    // Each count goes back whole.
    for (int i = 0; i < 10; ++i) tally.remove(key(fmt::format("2001:db8:0:1::{:x}", i + 1)), 5);
    tally.remove(key("2001:db8:0:2::1"), 100);
    tally.remove(key("2001:db8:0:1::99"), 6);
    tally.remove(key("198.51.100.1"), 30);
    EXPECT_EQ(tally.held(), 0u);
    EXPECT_EQ(tally.holders(Level::site), 0u);
    EXPECT_EQ(tally.addresses(), 0u);
}

// A neighbour's few turns go on beside a host spending all its /64 may
// from addresses the /64 has never seen.
TEST(Rates, AHostRotatingItsAddressesDrainsOnlyItsOwn) {
    using Clock = Rates::Clock;
    Rates rates({.levels = {Rates::Rate{1024, 128}, Rates::Rate{256, 32}, Rates::Rate{64, 8}}});
    auto now = Clock::now();
    const auto neighbour = key("2001:db8::1");
    ASSERT_FALSE(rates.take(neighbour, now));  // known from here
    int host_refused = 0;
    int neighbour_refused = 0;
    for (int i = 0; i < 2400; ++i) {
        now += 25ms;  // 40 a second
        if (rates.take(key(fmt::format("2001:db8::1:{:x}", i + 1)), now)) ++host_refused;
        if (i % 200 == 0 && rates.take(neighbour, now)) ++neighbour_refused;  // 3 in 5 s
        if (i % 200 == 1 && rates.take(neighbour, now)) ++neighbour_refused;
        if (i % 200 == 2 && rates.take(neighbour, now)) ++neighbour_refused;
    }
    EXPECT_EQ(neighbour_refused, 0);
    EXPECT_GT(host_refused, 0);
    // A record a place waits on is never forgotten.
    Rates small({.levels = {Rates::Rate{8, 1}, Rates::Rate{8, 1}, Rates::Rate{2, 1}}, .records = 16});
    const auto waiting = key("2001:db8:1::1");
    small.spend(waiting, now);
    small.pin(waiting, now);
    for (int i = 0; i < 200; ++i) small.spend(key(fmt::format("2001:db8:1::1:{:x}", i)), now);
    EXPECT_TRUE(small.known(waiting, Level::address));
    EXPECT_LE(small.records(Level::address), 17u);
}

// Records are bounded; those forgotten first are of addresses used once,
// not of a client that spends now and then: it stays known to its /64
// through a flood of fresh addresses of it.
TEST(Rates, AClientThatSpendsNowAndThenOutlivesAFloodOfAddressesUsedOnce) {
    using Clock = Rates::Clock;
    Rates rates({.levels = {Rates::Rate{8192, 1024}, Rates::Rate{4096, 512}, Rates::Rate{64, 8}}, .records = 1024});
    auto now = Clock::now();
    const auto neighbour = key("2001:db8::1");
    ASSERT_FALSE(rates.take(neighbour, now));
    int forgotten = 0;
    for (int i = 0; i < 4000; ++i) {
        now += 2500us;  // 400 a second, each a record
        ASSERT_FALSE(rates.take(key(fmt::format("2001:db8::1:{:x}", i + 1)), now));
        if (i % 400 != 399) continue;
        if (!rates.known(neighbour, Level::address)) ++forgotten;
        EXPECT_FALSE(rates.take(neighbour, now));
    }
    EXPECT_EQ(forgotten, 0) << "of 10";
    EXPECT_LE(rates.records(Level::address), 1024u);
}

}  // namespace
}  // namespace corvane::web::http
