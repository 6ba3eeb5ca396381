// When each client's TLS handshakes may start (web/http/handshake_turns.hpp),
// on a stepped clock: a burst at once, then turns one after another at the
// rate, each client on its own, within a bounded table.

#include "web/http/handshake_turns.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace corvane::web::http {
namespace {

using namespace std::chrono_literals;
using Clock = HandshakeTurns::Clock;

struct TurnStep {
    int at_ms;                                        // on the stepped clock
    const char* client;                               // an address; IPv6 ones count by their /64
    std::optional<int> turn_ms;                       // the turn given, on the same clock; none: no turn
    int wait_ms = 10'000;                             // how long it may wait for its turn
    std::optional<std::size_t> table = std::nullopt;  // the table's size after the step
};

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
        {"each client has its own bucket; one /64 is one client",
         small,
         {{0, "198.51.100.1", 0},
          {0, "198.51.100.1", 0},
          {0, "198.51.100.1", 0},
          {0, "198.51.100.1", 500},
          {0, "198.51.100.2", 0},
          {0, "2001:db8:1:2::1", 0},
          {0, "2001:db8:1:2::2", 0},
          {0, "2001:db8:1:2::3", 0},
          {0, "2001:db8:1:2::4", 500},
          {0, "2001:db8:1:3::1", 0},
          {0, "198.51.100.1", 1000}}},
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
            // The turns are counted per /64 until they take whole addresses.
            const auto client = segment_of(client_of(boost::asio::ip::make_address(step.client)));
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

// However the asks come, the turns given in any span from the first ask
// are at most the burst and the rate times the span; and every ask that
// could wait long enough is given one.
TEST(HandshakeTurns, TurnsInAnySpanStayWithinTheBucket) {
    const HandshakeTurns::Limits limits{.burst = 8, .per_second = 4, .clients = 16};
    HandshakeTurns turns(limits);
    const auto origin = Clock::now();
    const auto client = client_of(boost::asio::ip::make_address("198.51.100.9"));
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
