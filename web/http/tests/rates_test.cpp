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

ClientKey at(const std::string& text) {
    auto k = client_of(text);
    EXPECT_TRUE(k) << text;
    return k.value_or(ClientKey{});
}

// A neighbour's few turns go on beside a host spending all its /64 may
// from addresses the /64 has never seen.
TEST(Rates, AHostRotatingItsAddressesDrainsOnlyItsOwn) {
    using Clock = Rates::Clock;
    Rates rates({.levels = {Rates::Rate{1024, 128}, Rates::Rate{256, 32}, Rates::Rate{64, 8}}});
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

// Records are bounded; those forgotten first are of addresses used once,
// not of a client that spends now and then: it stays known to its /64
// through a flood of fresh addresses of it.
TEST(Rates, AClientThatSpendsNowAndThenOutlivesAFloodOfAddressesUsedOnce) {
    using Clock = Rates::Clock;
    Rates rates({.levels = {Rates::Rate{8192, 1024}, Rates::Rate{4096, 512}, Rates::Rate{64, 8}}, .records = 1024});
    auto now = Clock::now();
    const auto neighbour = at("2001:db8::1");
    ASSERT_FALSE(rates.take(neighbour, now));
    int forgotten = 0;
    for (int i = 0; i < 4000; ++i) {
        now += 2500us;  // 400 a second, each a record
        ASSERT_FALSE(rates.take(at(fmt::format("2001:db8::1:{:x}", i + 1)), now));
        if (i % 400 != 399) continue;
        if (!rates.known(neighbour, Level::address)) ++forgotten;
        EXPECT_FALSE(rates.take(neighbour, now));
    }
    EXPECT_EQ(forgotten, 0) << "of 10";
    EXPECT_LE(rates.records(Level::address), 1024u);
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
