// When each client's TLS handshakes may start (web/http/handshake_turns.hpp),
// on a stepped clock: a burst at once, then turns one after another at the
// rate, each client on its own, within a bounded table.

#include "web/http/handshake_turns.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::web::http {
namespace {

using namespace std::chrono_literals;
using Clock = HandshakeTurns::Clock;

struct TurnStep {
    int at_ms;                                        // on the stepped clock
    const char* client;                               // an address, each on its own
    std::optional<int> turn_ms;                       // the turn given, on the same clock; none: no turn
    int wait_ms = 10'000;                             // how long it may wait for its turn
    std::optional<std::size_t> table = std::nullopt;  // the table's size after the step
    bool give_back = false;                           // its connection ended before its hello: no turn asked
};

ClientKey address(const char* text) { return client_of(boost::asio::ip::make_address(text)); }

// A place in the line for a ClientHello of `text`.
std::shared_ptr<HandshakeTurns::Place> place(
    HandshakeTurns& turns, const std::string& text, Clock::time_point now, std::function<void()> wake = [] {}) {
    return turns.wait(address(text.c_str()), now, std::move(wake));
}

struct TurnCase {
    std::string name;
    HandshakeTurns::Limits limits;
    std::vector<TurnStep> steps;
};

TEST(HandshakeTurns, TurnsComeAsEachClientsBucketAllows) {
    // A burst of 3, then 2 a second: a turn every 500 ms.
    const HandshakeTurns::Limits small{.burst = 3, .per_second = 2, .clients = 4096};
    const std::vector<TurnCase> cases = {
        {"a burst starts at once, the next ones one by one at the rate",
         small,
         {{0, "198.51.100.1", 0},
          {0, "198.51.100.1", 0},
          {0, "198.51.100.1", 0},
          {0, "198.51.100.1", 500},
          {0, "198.51.100.1", 1000},
          {200, "198.51.100.1", 1500}}},
        {"turns come back at the rate",
         small,
         {{0, "198.51.100.1", 0},
          {0, "198.51.100.1", 0},
          {0, "198.51.100.1", 0},
          {1000, "198.51.100.1", 1000},
          {1000, "198.51.100.1", 1000},
          {1000, "198.51.100.1", 1500}}},
        {"a client quiet for long has its burst again, no more",
         small,
         {{0, "198.51.100.1", 0},
          {100'000, "198.51.100.1", 100'000},
          {100'000, "198.51.100.1", 100'000},
          {100'000, "198.51.100.1", 100'000},
          {100'000, "198.51.100.1", 100'500}}},
        // On a LAN a /64 is the whole segment: a neighbour's turns are not
        // an address's own.
        {"each address has its own bucket, within one /64 too",
         small,
         {{0, "198.51.100.1", 0},
          {0, "198.51.100.1", 0},
          {0, "198.51.100.1", 0},
          {0, "198.51.100.1", 500},
          {0, "198.51.100.2", 0},
          {0, "2001:db8:1:2::1", 0},
          {0, "2001:db8:1:2::1", 0},
          {0, "2001:db8:1:2::1", 0},
          {0, "2001:db8:1:2::1", 500},
          {0, "2001:db8:1:2::2", 0},
          {0, "::ffff:198.51.100.1", 1000}}},
        {"a turn whose connection ended before its hello goes back",
         small,
         {{0, "198.51.100.1", 0},
          {0, "198.51.100.1", 0},
          {0, "198.51.100.1", 0},
          {0, "198.51.100.1", std::nullopt, 10'000, std::nullopt, true},
          {0, "198.51.100.1", std::nullopt, 10'000, std::nullopt, true},
          {0, "198.51.100.1", 0},
          {0, "198.51.100.1", 0},
          {0, "198.51.100.1", 500}}},
        {"no more goes back than the burst",
         small,
         {{0, "198.51.100.1", 0},
          {0, "198.51.100.1", std::nullopt, 10'000, std::nullopt, true},
          {0, "198.51.100.1", std::nullopt, 10'000, std::nullopt, true},
          {0, "198.51.100.1", 0},
          {0, "198.51.100.1", 0},
          {0, "198.51.100.1", 0},
          {0, "198.51.100.1", 500}}},
        {"a turn later than the wait allows is not given, and nothing is reserved",
         small,
         {{0, "198.51.100.1", 0},
          {0, "198.51.100.1", 0},
          {0, "198.51.100.1", 0},
          {0, "198.51.100.1", std::nullopt, 400},
          {0, "198.51.100.1", std::nullopt, 499},
          {0, "198.51.100.1", 500, 500},
          {0, "198.51.100.1", 1000}}},
        // A table of two: the clients whose buckets are full go first, then
        // the one with the most left; a client with turns reserved ahead
        // stays, and so stays paced.
        {"the table is bounded, and keeps the clients paced",
         {.burst = 3, .per_second = 2, .clients = 2},
         {{0, "198.51.100.1", 0},
          {0, "198.51.100.1", 0},
          {0, "198.51.100.1", 0},
          {0, "198.51.100.1", 500},
          {0, "198.51.100.2", 0, 10'000, 2},
          {0, "198.51.100.3", 0, 10'000, 2},  // .2 goes: it has more left than .1
          {0, "198.51.100.2", 0, 10'000, 2},  // .3 goes
          {0, "198.51.100.1", 1000, 10'000, 2},
          {1000, "198.51.100.4", 1000, 10'000, 2},  // .2 has filled again and goes first
          {1000, "198.51.100.1", 1500, 10'000, 2}}},
        {"a table of one forgets a full bucket before a reserved one",
         {.burst = 1, .per_second = 1, .clients = 1},
         {{0, "198.51.100.1", 0, 10'000, 1},
          {0, "198.51.100.2", 0, 10'000, 1},
          {0, "198.51.100.1", 0, 10'000, 1},
          {0, "198.51.100.1", 1000, 10'000, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HandshakeTurns turns(c.limits);
        const auto origin = Clock::now();
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const auto& step = c.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            const auto now = origin + std::chrono::milliseconds(step.at_ms);
            const auto client = address(step.client);
            if (step.give_back) {
                turns.give_back(client, now);
                continue;
            }
            const auto turn = turns.take(client, now, now + std::chrono::milliseconds(step.wait_ms));
            ASSERT_EQ(turn.has_value(), step.turn_ms.has_value());
            if (turn) {
                EXPECT_EQ(std::chrono::round<std::chrono::milliseconds>(*turn - origin).count(), *step.turn_ms);
            }
            if (step.table) {
                EXPECT_EQ(turns.clients(), *step.table);
            }
        }
    }
}

// The line for a /64's and everyone's turns, taken once a ClientHello has
// come: each step asks for a place, serves the line (the alarm's time come)
// or withdraws a place, then says which places have been granted so far and
// when the line asked to be served next.
struct LineStep {
    int at_ms;
    enum { wait, serve, withdraw } what = wait;
    const char* client = nullptr;  // wait: its address
    int place = -1;                // withdraw: which
    std::vector<int> granted;      // after the step, in order of places
    std::optional<int> alarm_ms = std::nullopt;
};

struct LineCase {
    std::string name;
    HandshakeTurns::Limits limits;
    std::vector<LineStep> steps;
};

TEST(HandshakeTurns, TheLineServesEachPrefixInTurnWithinEachBound) {
    // A /64: a burst of 2, then one a second; addresses' own buckets (64) not reached.
    const HandshakeTurns::Limits net{.net_burst = 2, .net_per_second = 1};
    const std::vector<LineCase> cases = {
        {"a /64 past its burst waits for its rate; another /64 and IPv4 do not wait behind it",
         net,
         {{0, LineStep::wait, "2001:db8:1::1", -1, {0}},
          {0, LineStep::wait, "2001:db8:1::2", -1, {0, 1}},
          {0, LineStep::wait, "2001:db8:1::3", -1, {0, 1}, 1000},
          {0, LineStep::wait, "2001:db8:2::1", -1, {0, 1, 3}, 1000},
          {0, LineStep::wait, "198.51.100.1", -1, {0, 1, 3, 4}, 1000},
          {1000, LineStep::serve, nullptr, -1, {0, 1, 2, 3, 4}}}},
        // A /64 of 4, one a second, spent by four addresses it had not
        // seen (their turns held together). ::a comes back: known, holding
        // none, its part 2 of 4 among 2, it goes on in the /64's debt; ::b,
        // never seen, counts with the others the /64 does not know, past
        // their part (3 of 2): it waits for the /64's turn.
        {"within a /64 at its bound, an address it knows within its part goes on, one never seen waits",
         {.net_burst = 4, .net_per_second = 1},
         {{0, LineStep::wait, "2001:db8:1::c", -1, {0}},
          {0, LineStep::wait, "2001:db8:1::d", -1, {0, 1}},
          {0, LineStep::wait, "2001:db8:1::e", -1, {0, 1, 2}},
          {0, LineStep::wait, "2001:db8:1::a", -1, {0, 1, 2, 3}},
          {0, LineStep::wait, "2001:db8:1::a", -1, {0, 1, 2, 3, 4}},
          {0, LineStep::wait, "2001:db8:1::b", -1, {0, 1, 2, 3, 4}, 2000},
          {1000, LineStep::serve, nullptr, -1, {0, 1, 2, 3, 4}, 2000},
          {2000, LineStep::serve, nullptr, -1, {0, 1, 2, 3, 4, 5}}}},
        {"all clients together: a burst, then the rate",
         {.all_burst = 1, .all_per_second = 2},
         {{0, LineStep::wait, "198.51.100.1", -1, {0}},
          {0, LineStep::wait, "198.51.100.2", -1, {0}, 500},
          {0, LineStep::wait, "2001:db8:3::1", -1, {0}, 500},
          {500, LineStep::serve, nullptr, -1, {0, 1}, 1000},
          {1000, LineStep::serve, nullptr, -1, {0, 1, 2}}}},
        {"a withdrawn place is never granted, and holds up nobody",
         {.net_burst = 1, .net_per_second = 1},
         {{0, LineStep::wait, "2001:db8:1::1", -1, {0}},
          {0, LineStep::wait, "2001:db8:1::2", -1, {0}, 1000},
          {0, LineStep::withdraw, nullptr, 1, {0}},
          {0, LineStep::wait, "2001:db8:1::3", -1, {0}, 1000},
          {1000, LineStep::serve, nullptr, -1, {0, 2}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HandshakeTurns turns(c.limits);
        const auto origin = Clock::now();
        std::optional<Clock::time_point> alarm;
        turns.set_alarm([&](Clock::time_point at) { alarm = at; });
        std::vector<std::shared_ptr<HandshakeTurns::Place>> places;
        std::vector<int> wakes;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const auto& step = c.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            const auto now = origin + std::chrono::milliseconds(step.at_ms);
            alarm.reset();
            if (step.what == LineStep::wait) {
                const int n = static_cast<int>(places.size());
                places.push_back(place(turns, step.client, now, [&wakes, n] { wakes.push_back(n); }));
            } else if (step.what == LineStep::serve) {
                turns.serve(now);
            } else {
                EXPECT_FALSE(turns.withdraw(*places.at(static_cast<std::size_t>(step.place))));
            }
            std::vector<int> granted;
            for (std::size_t k = 0; k < places.size(); ++k)
                if (places[k]->granted()) granted.push_back(static_cast<int>(k));
            EXPECT_EQ(granted, step.granted);
            ASSERT_EQ(alarm.has_value(), step.alarm_ms.has_value());
            if (alarm) {
                EXPECT_EQ(std::chrono::round<std::chrono::milliseconds>(*alarm - origin).count(), *step.alarm_ms);
            }
        }
        // A place granted later was woken once; one granted at once, never.
        std::vector<int> later;
        for (std::size_t i = 0, placed = 0; i < c.steps.size(); ++i) {
            if (c.steps[i].what != LineStep::wait) continue;
            const auto& step = c.steps[i];
            if (places[placed]->granted() &&
                std::find(step.granted.begin(), step.granted.end(), static_cast<int>(placed)) == step.granted.end())
                later.push_back(static_cast<int>(placed));
            ++placed;
        }
        std::sort(wakes.begin(), wakes.end());
        EXPECT_EQ(wakes, later);
    }
}

// 900 hellos of never-seen addresses of 32 /64s of one host's /48 wait in
// the line, held by all clients' turns together (100 a second): a client
// returning serves within the first grants, from another /48 as from one of
// the host's /64s (within a round of its nets), not behind all of them.
TEST(HandshakeTurns, AReturningClientGoesBeforeAddressesNeverSeen) {
    struct Case {
        const char* returning;
        int within;  // grants before its own, at most
    };
    for (const auto& c : std::vector<Case>{{"2001:db8:99::7", 1}, {"2001:db8:7:5::7", 32}}) {
        SCOPED_TRACE(c.returning);
        HandshakeTurns turns({.all_burst = 1, .all_per_second = 100});
        std::optional<Clock::time_point> alarm;
        turns.set_alarm([&](Clock::time_point at) { alarm = at; });
        auto now = Clock::now();
        ASSERT_TRUE(place(turns, c.returning, now)->granted());
        now += 1s;
        std::vector<std::shared_ptr<HandshakeTurns::Place>> flood;
        for (int i = 0; i < 900; ++i)
            flood.push_back(place(turns, fmt::format("2001:db8:7:{:x}::{:x}", i % 32, i + 1), now));
        const auto before = turns.granted();
        const auto back = place(turns, c.returning, now);
        while (!back->granted() && turns.waiting() > 0) {
            ASSERT_TRUE(alarm);
            now = *alarm;
            alarm.reset();
            turns.serve(now);
        }
        ASSERT_TRUE(back->granted());
        EXPECT_LE(turns.granted() - before - 1, static_cast<std::uint64_t>(c.within));
    }
}

// Hellos of 1,000 never-seen prefixes wait in the line, held by all
// clients' turns together (100 a second), each its site's; then a client's
// hello. Counted: the grants made before its own. What completed a
// handshake lately (its address, its /64 or its /48) goes first, whatever
// the count of the flood's prefixes; a hello alone proves nothing.
TEST(HandshakeTurns, WhatProvedItselfGoesBeforeAFloodOfNeverSeenPrefixes) {
    struct Case {
        std::string name;
        std::vector<std::string> proved;  // completed handshakes, in order, before the flood
        std::string hello;
        std::string (*flood)(int);                   // the i-th of the flood's 1,000 hellos
        std::optional<int> within = std::nullopt;    // grants before its own, at most
        std::optional<int> at_least = std::nullopt;  // or at least
        HandshakeTurns::Limits limits = {.all_burst = 1, .all_per_second = 100};
        std::chrono::seconds proved_ago = 1s;
        bool granted_before = false;  // its hello was granted before, no handshake completed
    };
    const auto sites = [](int i) { return fmt::format("2001:db8:{:x}::1", 0x400 + i); };
    const auto v4 = [](int i) { return fmt::format("10.1.{}.{}", i / 250, i % 250 + 1); };
    const auto own_site = [](int i) { return fmt::format("2001:db8:99:{:x}::1", 0x100 + i); };
    std::vector<std::string> nets_of_one_site;
    for (int n = 0; n < 32; ++n) nets_of_one_site.push_back(fmt::format("2001:db8:99:{:x}::7", n));
    const std::vector<Case> cases = {
        {"an address that completed a handshake, beside 1,000 /48s",
         {"2001:db8:99:5::7"},
         "2001:db8:99:5::7",
         sites,
         1},
        {"a client of 32 /64s of one /48, from a fresh address of one", nets_of_one_site, "2001:db8:99:1f::1234", sites,
         1},
        {"a client of 32 /64s of one /48, from a fresh /64 of it", nets_of_one_site, "2001:db8:99:ab::1", sites, 1},
        {"an IPv4 address that completed a handshake, beside 1,000 IPv4 addresses",
         {"198.51.100.7"},
         "198.51.100.7",
         v4,
         1},
        {"beside 1,000 fresh /64s of its own /48", {"2001:db8:99:5::7"}, "2001:db8:99:5::7", own_site, 1},
        {"a hello granted, no handshake completed: no proof",
         {},
         "2001:db8:99:5::7",
         sites,
         std::nullopt,
         999,
         {.all_burst = 1, .all_per_second = 100},
         1s,
         true},
        {"a proof older than the proof time: none",
         {"2001:db8:99:5::7"},
         "2001:db8:99:5::7",
         sites,
         std::nullopt,
         999,
         {.all_burst = 1, .all_per_second = 100, .proof_time = 60s},
         61s},
        // Proofs kept for two addresses: the oldest is forgotten first.
        {"a proof forgotten for newer ones",
         {"2001:db8:99:5::7", "2001:db8:98::1", "2001:db8:97::1"},
         "2001:db8:99:5::7",
         sites,
         std::nullopt,
         999,
         {.clients = 2, .all_burst = 1, .all_per_second = 100}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HandshakeTurns turns(c.limits);
        std::optional<Clock::time_point> alarm;
        turns.set_alarm([&](Clock::time_point at) { alarm = at; });
        auto now = Clock::now();
        if (c.granted_before) {
            ASSERT_TRUE(place(turns, c.hello, now)->granted());
        }
        for (const auto& text : c.proved) {
            turns.proved(address(text.c_str()), now);
            now += 1ms;
        }
        now += c.proved_ago;
        // The burst of all clients' turns is spent first: the line holds.
        std::vector<std::shared_ptr<HandshakeTurns::Place>> flood;
        for (int i = 0; i < 1000; ++i) flood.push_back(place(turns, c.flood(i), now));
        const auto before = turns.granted();
        const auto back = place(turns, c.hello, now);
        while (!back->granted() && turns.waiting() > 0) {
            ASSERT_TRUE(alarm);
            now = *alarm;
            alarm.reset();
            turns.serve(now);
        }
        ASSERT_TRUE(back->granted());
        const auto ahead = static_cast<int>(turns.granted() - before - 1);
        std::printf("[ figures  ] %s: %d grants before it\n", c.name.c_str(), ahead);
        if (c.within) {
            EXPECT_LE(ahead, *c.within);
        }
        if (c.at_least) {
            EXPECT_GE(ahead, *c.at_least);
        }
    }
}

// A proof changes the order, not the count. 1,000 hellos of 200 /48s that
// proved themselves wait, held by all clients' turns together: a
// never-seen site's hello still has its turn within a few grants. And a
// proven /48's hellos from 2,000 fresh addresses of its fresh /64s, beside
// a never-seen /48's as many, are granted within its /48's bucket (a
// burst of 1,024, then 512 a second) at every moment, the rest of all
// clients' turns (2,000 a second) going to the other.
TEST(HandshakeTurns, AProofLeavesOthersTheirTurnsAndEveryBucketItsBound) {
    {
        HandshakeTurns turns({.all_burst = 1, .all_per_second = 100});
        std::optional<Clock::time_point> alarm;
        turns.set_alarm([&](Clock::time_point at) { alarm = at; });
        auto now = Clock::now();
        std::vector<std::shared_ptr<HandshakeTurns::Place>> flood;
        for (int i = 0; i < 200; ++i) turns.proved(address(fmt::format("2001:db8:{:x}::1", 0x400 + i).c_str()), now);
        now += 1s;
        for (int i = 0; i < 1000; ++i)
            flood.push_back(place(turns, fmt::format("2001:db8:{:x}::1", 0x400 + i % 200), now));
        const auto before = turns.granted();
        const auto newcomer = place(turns, "2001:db8:99::1", now);
        while (!newcomer->granted() && turns.waiting() > 0) {
            ASSERT_TRUE(alarm);
            now = *alarm;
            alarm.reset();
            turns.serve(now);
        }
        ASSERT_TRUE(newcomer->granted());
        EXPECT_LE(turns.granted() - before - 1, 4u) << "grants before the newcomer's";
    }
    {
        HandshakeTurns turns({.all_burst = 1, .all_per_second = 2000});
        std::optional<Clock::time_point> alarm;
        turns.set_alarm([&](Clock::time_point at) { alarm = at; });
        const auto origin = Clock::now();
        auto now = origin;
        turns.proved(address("2001:db8:99:5::7"), now);
        std::vector<std::shared_ptr<HandshakeTurns::Place>> proven;
        std::vector<std::shared_ptr<HandshakeTurns::Place>> other;
        for (int i = 0; i < 2000; ++i) {
            proven.push_back(place(turns, fmt::format("2001:db8:99:{:x}::1", 0x100 + i), now));
            other.push_back(place(turns, fmt::format("2001:db8:98:{:x}::1", 0x100 + i), now));
        }
        const auto count = [](const auto& places) {
            return std::ranges::count_if(places, [](const auto& p) { return p->granted(); });
        };
        while (turns.waiting() > 0 && alarm) {
            now = *alarm;
            alarm.reset();
            turns.serve(now);
            const std::chrono::duration<double> since = now - origin;
            ASSERT_LE(static_cast<double>(count(proven)), 1024 + 512 * since.count() + 1) << since.count() << " s";
        }
        EXPECT_EQ(count(proven), 2000);
        EXPECT_EQ(count(other), 2000);
    }
}

// 400 hellos a second from fresh addresses of the neighbour's /64 (past
// the /64's 128): the neighbour, whose hellos the /64 knows, has each of
// its own, one a second, granted at once; the host's wait, and past their
// handshake time (10 s) leave the line.
TEST(HandshakeTurns, AHostRotatingItsAddressesHoldsUpNoNeighbour) {
    HandshakeTurns turns({});
    std::optional<Clock::time_point> alarm;
    turns.set_alarm([&](Clock::time_point at) { alarm = at; });
    auto now = Clock::now();
    const std::string neighbour = "2001:db8:5::1";
    ASSERT_TRUE(place(turns, neighbour, now)->granted());
    std::deque<std::pair<Clock::time_point, std::shared_ptr<HandshakeTurns::Place>>> host;
    int neighbour_granted = 0;
    int host_refused = 0;
    for (int i = 0; i < 12'000; ++i) {  // 30 s
        now += 2500us;
        if (alarm && *alarm <= now) {
            alarm.reset();
            turns.serve(now);
        }
        while (!host.empty() && host.front().first + 10s <= now) {
            if (!turns.withdraw(*host.front().second)) ++host_refused;
            host.pop_front();
        }
        host.emplace_back(now, place(turns, fmt::format("2001:db8:5::1:{:x}", i + 1), now));
        if (i % 400 == 399 && place(turns, neighbour, now)->granted()) ++neighbour_granted;
    }
    EXPECT_EQ(neighbour_granted, 30) << "of 30";
    EXPECT_GT(host_refused, 0);
}

// A place whose connection has gone when its turn comes leaves the line
// unblamed (gone, not granted) and takes no turn from the place after it.
TEST(HandshakeTurns, APlaceWhoseConnectionWentTakesNoTurn) {
    HandshakeTurns turns({.all_burst = 1, .all_per_second = 1});
    std::optional<Clock::time_point> alarm;
    turns.set_alarm([&](Clock::time_point at) { alarm = at; });
    const auto origin = Clock::now();
    ASSERT_TRUE(place(turns, "198.51.100.1", origin)->granted());
    bool closed = false;
    int woken = 0;
    const auto gone = turns.wait(
        address("198.51.100.2"), origin, [&] { ++woken; }, [&] { return closed; });
    const auto next = place(turns, "198.51.100.3", origin);
    closed = true;
    ASSERT_TRUE(alarm);
    turns.serve(*alarm);
    EXPECT_TRUE(gone->gone());
    EXPECT_FALSE(gone->granted());
    EXPECT_FALSE(turns.withdraw(*gone));
    EXPECT_EQ(woken, 1);
    EXPECT_TRUE(next->granted());
    EXPECT_EQ(turns.granted(), 2u);
    EXPECT_EQ(turns.waiting(), 0u);
}

// However the asks come, the turns given in any span from the first ask
// are at most the burst and the rate times the span; and every ask that
// could wait long enough is given one.
TEST(HandshakeTurns, TurnsInAnySpanStayWithinTheBucket) {
    const HandshakeTurns::Limits limits{.burst = 8, .per_second = 4, .clients = 16};
    HandshakeTurns turns(limits);
    const auto origin = Clock::now();
    const auto client = address("198.51.100.9");
    std::vector<Clock::time_point> given;
    unsigned seed = 7;
    auto now = origin;
    for (int i = 0; i < 400; ++i) {
        seed = seed * 1103515245u + 12345u;
        now += std::chrono::milliseconds((seed >> 16) % 120);
        if (const auto turn = turns.take(client, now, now + 3s)) {
            EXPECT_GE(*turn, now);
            given.push_back(*turn);
        }
    }
    ASSERT_FALSE(given.empty());
    for (std::size_t i = 0; i < given.size(); ++i) {
        for (std::size_t j = i; j < given.size(); ++j) {
            const std::chrono::duration<double> span = given[j] - given[i];
            if (static_cast<double>(j - i + 1) > limits.burst + limits.per_second * span.count() + 1e-6) {
                ADD_FAILURE() << "turns " << i << " to " << j << " within " << span.count() << " s";
                return;
            }
        }
    }
    // The asks came faster than the rate (60 ms apart on average, against
    // 250 ms): the turns given kept up with the rate over the whole span.
    const std::chrono::duration<double> whole = given.back() - given.front();
    EXPECT_GE(static_cast<double>(given.size()), limits.per_second * whole.count());
}

}  // namespace
}  // namespace corvane::web::http
