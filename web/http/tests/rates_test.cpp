// Turns a client may take only so often: what its neighbours keep beside a
// host spending all it may.

#include "web/http/rates.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

namespace corvane::web::http {
namespace {

using namespace std::chrono_literals;
using Clock = Rates::Clock;

ClientKey at(const std::string& text) {
    auto k = client_of(text);
    EXPECT_TRUE(k) << text;
    return k.value_or(ClientKey{});
}

// The reset buckets' bounds (connection.hpp): an address 64 and 8 a second,
// its /64 four addresses' worth, its /48 four /64s' worth.
const Rates::Limits resets{.levels = {Rates::Rate{1024, 128}, Rates::Rate{256, 32}, Rates::Rate{64, 8}}};

// A neighbour's few turns go on beside a host spending all its /64 may
// from addresses the /64 has never seen.
TEST(Rates, AHostRotatingItsAddressesDrainsOnlyItsOwn) {
    Rates rates(resets);
    auto now = Clock::now();
    const auto neighbour = at("2001:db8::1");
    ASSERT_FALSE(rates.take(neighbour, now));  // known from here
    int host_refused = 0;
    int neighbour_refused = 0;
    for (int i = 0; i < 2400; ++i) {
        now += 25ms;  // 40 a second
        if (rates.take(at(fmt::format("2001:db8::1:{:x}", i + 1)), now)) ++host_refused;
        if (i % 200 == 0 && rates.take(neighbour, now)) ++neighbour_refused;  // 3 in 5 s
        if (i % 200 == 1 && rates.take(neighbour, now)) ++neighbour_refused;
        if (i % 200 == 2 && rates.take(neighbour, now)) ++neighbour_refused;
    }
    EXPECT_EQ(neighbour_refused, 0);
    EXPECT_GT(host_refused, 0);
    // A record a place waits on is never forgotten.
    Rates small({.levels = {Rates::Rate{8, 1}, Rates::Rate{8, 1}, Rates::Rate{2, 1}}, .records = 16});
    const auto waiting = at("2001:db8:1::1");
    small.spend(waiting, now);
    small.pin(waiting, now);
    for (int i = 0; i < 200; ++i) small.spend(at(fmt::format("2001:db8:1::1:{:x}", i)), now);
    EXPECT_TRUE(small.known(waiting, Level::address));
    EXPECT_LE(small.records(Level::address), 17u);
}

// A host resetting from addresses of its neighbour's /64, each used once
// while the neighbour's browser cancels 3 requests every 5 s for a minute:
// never seen before, or seen long before (the host went through them
// earlier, slowly enough for the /64 to let each go). The host spends the
// /64's turns and is held to them; the neighbour, which the /64 knows,
// keeps all of its own.
TEST(Rates, ANeighbourKeepsItsTurnsBesideAHostsAddressesUsedOnce) {
    struct Case {
        int per_second;  // the host's resets
        bool used_before;
    };
    for (const auto c : {Case{40, false}, Case{100, false}, Case{40, true}, Case{100, true}, Case{400, true}}) {
        SCOPED_TRACE(fmt::format("{} a second from addresses {}", c.per_second,
                                 c.used_before ? "used once before" : "never used"));
        const int flood = 60 * c.per_second;
        auto limits = resets;
        limits.records = 2 * static_cast<std::size_t>(flood);
        Rates rates(limits);
        auto now = Clock::now();
        const auto host = [](int i) { return at(fmt::format("2001:db8::1:{:x}", i + 1)); };
        const auto neighbour = at("2001:db8::1");
        if (c.used_before) {
            // Each once, under the /64's rate: none refused.
            for (int i = 0; i < flood; ++i) {
                now += 40ms;
                ASSERT_FALSE(rates.take(host(i), now)) << i;
            }
            now += 10s;
        }
        ASSERT_FALSE(rates.take(neighbour, now));
        int host_refused = 0;
        int neighbour_refused = 0;
        const auto step = std::chrono::microseconds(1'000'000 / c.per_second);
        for (int i = 0; i < flood; ++i) {
            now += step;
            if (rates.take(host(i), now)) ++host_refused;
            if (i % (5 * c.per_second) == 0)
                for (int n = 0; n < 3; ++n)
                    if (rates.take(neighbour, now)) ++neighbour_refused;
        }
        EXPECT_EQ(neighbour_refused, 0) << "of 36";
        // Held to the /64's burst and rate, less the neighbour's few.
        EXPECT_GE(flood - host_refused, 32 * 60 - 36) << "of " << flood;
        EXPECT_LE(flood - host_refused, 256 + 32 * 60) << "of " << flood;
    }
}

// Sixty-four /64s of a /48 each resetting 7 a second, past the /48's bound
// together, beside a /64 of the same /48 whose browser cancels a request
// now and then (every 2 s, or every 10 s: by then the /48 no longer knows
// it, and it shares one part with the /64s it has never seen): a /64
// within its part of the /48's bound is never refused for what the others
// ran up; the flood is refused past its parts, and the /48 lets through
// little more than its bound (what parts taken as holders come and go add
// to it, a few parts).
TEST(Rates, APrefixRefusesOnlyTheChildrenPastTheirParts) {
    for (const int pace : {2, 10}) {
        SCOPED_TRACE(fmt::format("a cancel every {} s", pace));
        Rates rates(resets);
        auto now = Clock::now();
        const auto user = at("2001:db8:60:1::2");
        int user_refused = 0;
        int user_served = 0;
        int flood_served = 0;
        int flood_refused = 0;
        const int seconds = 60;
        for (int tick = 0; tick < 7 * seconds; ++tick) {
            now += std::chrono::microseconds(1'000'000 / 7);
            for (int n = 0; n < 64; ++n) {
                if (rates.take(at(fmt::format("2001:db8:60:{:x}::1", 0x100 + n)), now))
                    ++flood_refused;
                else
                    ++flood_served;
            }
            if (tick % (7 * pace) == 0) (rates.take(user, now) ? user_refused : user_served) += 1;
        }
        EXPECT_EQ(user_refused, 0) << "of " << user_served + user_refused;
        EXPECT_GT(flood_refused, 0);
        EXPECT_LE(flood_served, 1024 + 128 * seconds + 1024 / 8);
    }
}

// Ten addresses of a /64 keeping its bucket spent, each within its own
// rate: an address the /64 has not seen for longer than its bucket takes
// to fill still finds a part of it beside them, each time it comes.
TEST(Rates, ANewcomerFindsAPartBesideChildrenKeepingThePrefixSpent) {
    Rates rates(resets);
    auto now = Clock::now();
    const auto newcomer = at("2001:db8::1");
    int refused = 0;
    int tries = 0;
    for (int tick = 0; tick < 6 * 60; ++tick) {
        now += std::chrono::microseconds(1'000'000 / 6);
        for (int n = 0; n < 10; ++n) (void)rates.take(at(fmt::format("2001:db8::1:{:x}", n + 1)), now);
        if (tick % 60 == 59) {
            ++tries;
            if (rates.take(newcomer, now)) ++refused;
        }
    }
    EXPECT_LT(rates.tokens(newcomer, Level::net, now), 1) << "the /64 kept spent";
    EXPECT_EQ(refused, 0) << "of " << tries;
}

// Records are bounded; those forgotten first are of addresses used once,
// not of a client that spends now and then: it stays known to its /64
// through a flood of fresh addresses of it, whatever its pace.
TEST(Rates, AClientThatSpendsNowAndThenOutlivesAFloodOfAddressesUsedOnce) {
    for (const auto pace : {1s, 3s, 5s}) {
        SCOPED_TRACE(fmt::format("every {} s", pace.count()));
        Rates rates({.levels = {Rates::Rate{8192, 1024}, Rates::Rate{4096, 512}, Rates::Rate{64, 8}}, .records = 1024});
        auto now = Clock::now();
        const auto neighbour = at("2001:db8::1");
        // A client of some time: it has come back before.
        ASSERT_FALSE(rates.take(neighbour, now));
        now += pace;
        ASSERT_FALSE(rates.take(neighbour, now));
        int forgotten = 0;
        int turns = 0;
        const auto step = 2500us;  // 400 a second, each a record
        for (int i = 1; i <= 8000; ++i) {
            now += step;
            ASSERT_FALSE(rates.take(at(fmt::format("2001:db8::1:{:x}", i)), now));
            if (i % (pace / step) != 0) continue;
            ++turns;
            if (!rates.known(neighbour, Level::address)) ++forgotten;
            EXPECT_FALSE(rates.take(neighbour, now));
        }
        EXPECT_EQ(forgotten, 0) << "of " << turns;
        EXPECT_LE(rates.records(Level::address), 1024u);
    }
}

// A host on the console's LAN is one spender whatever addresses of its
// subnet it speaks from: its turns run out at its own level, a user beside
// it on the same LAN keeps its few, and the host's records (forgotten
// first, their parents found from the prefix alone) stay bounded.
TEST(Rates, ALanHostRotatingItsAddressesDrainsOnlyItsOwn) {
    using Clock = Rates::Clock;
    Rates rates({.levels = {Rates::Rate{1024, 128}, Rates::Rate{256, 32}, Rates::Rate{64, 8}}, .records = 64});
    auto now = Clock::now();
    const LinkHost host{{0x02, 0, 0, 0, 0, 0x0a}, 2};
    const auto user = client_of(boost::asio::ip::make_address("198.51.100.2"), LinkHost{{0x02, 0, 0, 0, 0, 0x0b}, 2});
    ASSERT_FALSE(rates.take(user, now));
    int host_refused = 0;
    int user_refused = 0;
    for (int i = 0; i < 2400; ++i) {
        now += 25ms;  // 40 a second, each address once in a while
        const auto address = boost::asio::ip::make_address(fmt::format("198.51.100.{}", 10 + i % 240));
        if (rates.take(client_of(address, host), now)) ++host_refused;
        if (i % 200 < 3 && rates.take(user, now)) ++user_refused;  // 3 in 5 s
    }
    EXPECT_EQ(user_refused, 0);
    EXPECT_GT(host_refused, 0);
    EXPECT_LE(rates.records(Level::address), 65u);
    EXPECT_TRUE(rates.known(user, Level::site));
}

}  // namespace
}  // namespace corvane::web::http
