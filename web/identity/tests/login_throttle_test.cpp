// The throttle over synthetic instants: each transition as a script of calls
// with the answer expected at each step, the full table, address identity,
// the reservation guard and the wording of the wait.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "web/identity/login_throttle.hpp"

namespace corvane::web {
namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

const ThrottleInstant t0 = ThrottleInstant{} + std::chrono::hours(1000);
ThrottleInstant at(Ms offset) { return t0 + offset; }

ClientAddress addr(const std::string& text) { return boost::asio::ip::make_address(text); }
ClientAddress v4(unsigned i) { return boost::asio::ip::address_v4(0x0A000000u + i); }

enum class Op { reserve, fail, succeed, release };
constexpr std::optional<Ms> admitted = std::nullopt;  // also "no lock"
constexpr std::optional<Ms> nothing = std::nullopt;

struct Step {
    Op op;
    Ms when;  // since t0; release: the instant the released attempt began
    std::optional<Ms> answer;
};

struct Final {
    bool present = true;
    std::uint8_t failures = 0;
    std::optional<Ms> locked_until{};
    std::optional<Ms> reserved_until{};
    std::optional<Ms> window_started_at{};
};

std::string describe(const std::optional<ThrottleDuration>& d) {
    if (!d) return "none";
    return fmt::format("{}ms", std::chrono::duration_cast<Ms>(*d).count());
}

TEST(LoginThrottle, TransitionsOfOneAddress) {
    struct Case {
        std::string name;
        std::vector<Step> steps;
        Final final;
    };
    const std::vector<Case> cases = {
        {"absent, reserve: in flight with a new window",
         {{Op::reserve, 0ms, admitted}},
         {.failures = 0, .reserved_until = 300'000ms, .window_started_at = 0ms}},
        {"in flight, reserve: the rest of the reservation",
         {{Op::reserve, 0ms, admitted}, {Op::reserve, 1'500ms, 298'500ms}},
         {.reserved_until = 300'000ms}},
        {"counting, reserve: in flight again",
         {{Op::reserve, 0ms, admitted}, {Op::fail, 0ms, nothing}, {Op::reserve, 10'000ms, admitted}},
         {.failures = 1, .reserved_until = 310'000ms, .window_started_at = 0ms}},
        {"four failures leave the address free, the fifth locks it",
         {{Op::reserve, 0ms, admitted},
          {Op::fail, 0ms, nothing},
          {Op::reserve, 1'000ms, admitted},
          {Op::fail, 1'000ms, nothing},
          {Op::reserve, 2'000ms, admitted},
          {Op::fail, 2'000ms, nothing},
          {Op::reserve, 3'000ms, admitted},
          {Op::fail, 3'000ms, nothing},
          {Op::reserve, 299'999ms, admitted},
          {Op::fail, 299'999ms, 300'000ms}},
         {.failures = 5, .locked_until = 599'999ms, .window_started_at = 0ms}},
        {"locked, reserve: the rest of the lock, also at the last instant",
         {{Op::fail, 0ms, nothing},
          {Op::fail, 0ms, nothing},
          {Op::fail, 0ms, nothing},
          {Op::fail, 0ms, nothing},
          {Op::fail, 10'000ms, 300'000ms},
          {Op::reserve, 70'000ms, 240'000ms},
          {Op::reserve, 309'999ms, 1ms}},
         {.failures = 5, .locked_until = 310'000ms}},
        {"the lock ends exactly at its instant: counting, then in flight",
         {{Op::fail, 0ms, nothing},
          {Op::fail, 0ms, nothing},
          {Op::fail, 0ms, nothing},
          {Op::fail, 0ms, nothing},
          {Op::fail, 0ms, 300'000ms},
          {Op::reserve, 299'000ms, 1'000ms},
          {Op::reserve, 300'000ms, admitted}},
         {.failures = 5, .locked_until = 300'000ms, .reserved_until = 600'000ms, .window_started_at = 0ms}},
        {"the first failure after a lock opens a new window with a count of 1",
         {{Op::fail, 0ms, nothing},
          {Op::fail, 0ms, nothing},
          {Op::fail, 0ms, nothing},
          {Op::fail, 0ms, nothing},
          {Op::fail, 0ms, 300'000ms},
          {Op::reserve, 300'000ms, admitted},
          {Op::fail, 300'000ms, nothing}},
         {.failures = 1, .window_started_at = 300'000ms}},
        {"a fifth failure 300 s after the window began: no lock, count 1",
         {{Op::reserve, 0ms, admitted},
          {Op::fail, 0ms, nothing},
          {Op::fail, 100'000ms, nothing},
          {Op::fail, 200'000ms, nothing},
          {Op::fail, 299'000ms, nothing},
          {Op::fail, 300'000ms, nothing}},
         {.failures = 1, .window_started_at = 300'000ms}},
        {"record_failure without an entry creates one and counts one failure",
         {{Op::fail, 5'000ms, nothing}},
         {.failures = 1, .window_started_at = 5'000ms}},
        {"a success after three failures forgets the address; the next failure counts 1",
         {{Op::fail, 0ms, nothing},
          {Op::fail, 1'000ms, nothing},
          {Op::fail, 2'000ms, nothing},
          {Op::reserve, 3'000ms, admitted},
          {Op::succeed, 4'000ms, nothing},
          {Op::fail, 5'000ms, nothing}},
         {.failures = 1, .window_started_at = 5'000ms}},
        {"success from any state leaves nothing, a lock included",
         {{Op::fail, 0ms, nothing},
          {Op::fail, 0ms, nothing},
          {Op::fail, 0ms, nothing},
          {Op::fail, 0ms, nothing},
          {Op::fail, 0ms, 300'000ms},
          {Op::succeed, 1'000ms, nothing}},
         {.present = false}},
        {"a reservation that ends with no outcome: counting, then in flight again",
         {{Op::reserve, 0ms, admitted}, {Op::reserve, 299'999ms, 1ms}, {Op::reserve, 300'000ms, admitted}},
         {.failures = 0, .reserved_until = 600'000ms, .window_started_at = 0ms}},
        {"released reservation: the next attempt is admitted at once, nothing counted",
         {{Op::reserve, 0ms, admitted}, {Op::release, 0ms, nothing}, {Op::reserve, 1'000ms, admitted}},
         {.failures = 0, .reserved_until = 301'000ms, .window_started_at = 0ms}},
        {"a release for an older attempt leaves a later reservation alone",
         {{Op::reserve, 0ms, admitted},
          {Op::reserve, 300'000ms, admitted},
          {Op::release, 0ms, nothing},
          {Op::reserve, 301'000ms, 299'000ms}},
         {.reserved_until = 600'000ms}},
        {"a refused attempt refreshes last-seen, so a locked entry outlives the idle age",
         {{Op::fail, 0ms, nothing},
          {Op::fail, 0ms, nothing},
          {Op::fail, 0ms, nothing},
          {Op::fail, 0ms, nothing},
          {Op::fail, 0ms, 300'000ms},
          {Op::reserve, 299'000ms, 1'000ms},
          {Op::reserve, 598'000ms, admitted}},
         {.failures = 5, .locked_until = 300'000ms, .reserved_until = 898'000ms, .window_started_at = 0ms}},
        {"counting and idle for 300 s: swept, then a fresh entry",
         {{Op::fail, 0ms, nothing}, {Op::reserve, 300'000ms, admitted}},
         {.failures = 0, .reserved_until = 600'000ms, .window_started_at = 300'000ms}},
        {"the count stops at 255",
         [] {
             std::vector<Step> s;
             for (int i = 0; i < 300; ++i) s.push_back({Op::fail, 0ms, i >= 4 ? std::optional{300'000ms} : nothing});
             return s;
         }(),
         {.failures = 255, .locked_until = 300'000ms}},
    };
    const ClientAddress a = addr("192.168.1.20");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoginThrottle throttle;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            std::optional<ThrottleDuration> got;
            switch (s.op) {
                case Op::reserve: got = throttle.reserve_attempt(a, at(s.when)); break;
                case Op::fail: got = throttle.record_failure(a, at(s.when)); break;
                case Op::succeed: throttle.record_success(a); break;
                case Op::release: throttle.release_reservation(a, at(s.when)); break;
            }
            const std::optional<ThrottleDuration> want =
                s.answer ? std::optional<ThrottleDuration>{*s.answer} : std::nullopt;
            EXPECT_EQ(describe(got), describe(want)) << "step " << i;
        }
        const AttemptState* state = throttle.find(a);
        ASSERT_EQ(state != nullptr, c.final.present);
        if (!state) continue;
        EXPECT_EQ(state->failures, c.final.failures);
        const auto opt = [](const std::optional<Ms>& m) {
            return m ? std::optional<ThrottleInstant>{at(*m)} : std::nullopt;
        };
        EXPECT_EQ(state->locked_until, opt(c.final.locked_until));
        EXPECT_EQ(state->reserved_until, opt(c.final.reserved_until));
        if (c.final.window_started_at) {
            EXPECT_EQ(state->window_started_at, at(*c.final.window_started_at));
        }
    }
}

TEST(LoginThrottle, SweepRemovesAnotherAddressesIdleEntry) {
    LoginThrottle throttle;
    const ClientAddress idle = v4(1), locked = v4(2), other = v4(3);
    ASSERT_FALSE(throttle.record_failure(idle, at(0ms)));
    for (int i = 0; i < 5; ++i) (void)throttle.record_failure(locked, at(1'000ms));
    // Not yet 300 s idle: kept.
    EXPECT_FALSE(throttle.reserve_attempt(other, at(299'999ms)));
    EXPECT_NE(throttle.find(idle), nullptr);
    // The locked one stays while its lock lasts, idle or not.
    EXPECT_FALSE(throttle.record_failure(other, at(300'000ms)));
    EXPECT_EQ(throttle.find(idle), nullptr);
    EXPECT_NE(throttle.find(locked), nullptr);
    EXPECT_FALSE(throttle.reserve_attempt(other, at(301'000ms)));
    EXPECT_EQ(throttle.find(locked), nullptr);
}

TEST(LoginThrottle, FullTable) {
    LoginThrottle throttle;
    // 1,024 addresses in flight or locked.
    for (unsigned i = 0; i < LoginThrottle::max_entries; ++i) {
        if (i % 2 == 0) {
            ASSERT_FALSE(throttle.reserve_attempt(v4(i), at(Ms(i))));
        } else {
            for (int f = 0; f < 4; ++f) ASSERT_FALSE(throttle.record_failure(v4(i), at(Ms(i))));
            ASSERT_TRUE(throttle.record_failure(v4(i), at(Ms(i))));
        }
    }
    ASSERT_EQ(throttle.size(), 1024u);
    const ClientAddress newcomer = addr("10.200.0.1");
    EXPECT_EQ(describe(throttle.reserve_attempt(newcomer, at(5'000ms))), "300000ms");
    EXPECT_EQ(throttle.find(newcomer), nullptr);
    EXPECT_EQ(throttle.size(), 1024u);

    // Two become inactive (their reservations released); the one seen longer
    // ago gives way.
    throttle.release_reservation(v4(10), at(10ms));
    throttle.release_reservation(v4(4), at(4ms));
    EXPECT_FALSE(throttle.reserve_attempt(newcomer, at(6'000ms)));
    EXPECT_EQ(throttle.find(v4(4)), nullptr);
    EXPECT_NE(throttle.find(v4(10)), nullptr);
    EXPECT_EQ(throttle.size(), 1024u);

    // A failure of an unknown address evicts the least recently seen entry,
    // locked or in flight: here v4(0), reserved at t0.
    const ClientAddress failing = addr("10.200.0.2");
    EXPECT_FALSE(throttle.record_failure(failing, at(7'000ms)));
    EXPECT_EQ(throttle.find(v4(0)), nullptr);
    EXPECT_NE(throttle.find(failing), nullptr);
    EXPECT_EQ(throttle.size(), 1024u);
}

TEST(LoginThrottle, IPv4MappedIsItsIPv4Address) {
    LoginThrottle throttle;
    const ClientAddress plain = addr("192.168.1.20");
    const ClientAddress mapped = addr("::ffff:192.168.1.20");
    for (int i = 0; i < 4; ++i) ASSERT_FALSE(throttle.record_failure(plain, at(0ms)));
    ASSERT_TRUE(throttle.record_failure(mapped, at(0ms)));
    EXPECT_EQ(describe(throttle.reserve_attempt(mapped, at(1'000ms))), "299000ms");
    EXPECT_EQ(describe(throttle.reserve_attempt(plain, at(1'000ms))), "299000ms");
    EXPECT_EQ(throttle.size(), 1u);
    ASSERT_NE(throttle.find(mapped), nullptr);
    EXPECT_EQ(throttle.find(mapped), throttle.find(plain));
    // Mapped addresses of other IPv4 clients are clients of their own.
    EXPECT_FALSE(throttle.reserve_attempt(addr("::ffff:192.168.1.21"), at(2'000ms)));
    EXPECT_EQ(throttle.size(), 2u);
}

TEST(LoginThrottle, OneIPv6PrefixIsOneClient) {
    LoginThrottle throttle;
    // Wrong passwords from 1,400 addresses of one /64, each tried until it is
    // refused, as a guesser that owns the /64 would.
    const auto flooder = [](unsigned i) {
        return addr(fmt::format("2001:db8:0:1:{:x}:{:x}:{:x}:{:x}", i * 97 % 65'536, i, ~i & 0xffff, i + 1));
    };
    unsigned admitted_count = 0;
    for (unsigned i = 0; i < 1'400; ++i) {
        for (int f = 0; f < 5; ++f) {
            const ThrottleInstant now = at(Ms(i * 10 + static_cast<unsigned>(f)));
            if (throttle.reserve_attempt(flooder(i), now)) break;
            ++admitted_count;
            (void)throttle.record_failure(flooder(i), now);
        }
    }
    EXPECT_EQ(admitted_count, 5u) << "the /64 got five guesses in all";
    EXPECT_EQ(throttle.size(), 1u);
    ASSERT_NE(throttle.find(flooder(0)), nullptr);
    EXPECT_EQ(throttle.find(flooder(0)), throttle.find(addr("2001:db8:0:1::77")));
    EXPECT_EQ(describe(throttle.reserve_attempt(addr("2001:db8:0:1:ffff::1"), at(15'000ms))), "285004ms") << "its lock";

    // The administrator from the next /64, and from IPv4, is not held up.
    for (const char* fresh : {"2001:db8:0:2::1", "2001:db8:0:0:ffff:ffff:ffff:ffff", "198.51.100.7"}) {
        SCOPED_TRACE(fresh);
        EXPECT_EQ(describe(throttle.reserve_attempt(addr(fresh), at(16'000ms))), "none");
        throttle.record_success(addr(fresh));
    }
}

TEST(LoginAttempt, AbandonedAttemptReleasesItsReservation) {
    auto shared = std::make_shared<SharedLoginThrottle>();
    const ClientAddress a = addr("fd00::7");
    {
        auto first = LoginAttempt::begin(shared, a, at(0ms));
        ASSERT_TRUE(std::holds_alternative<LoginAttempt>(first));
        // A second attempt while the first is in flight is refused.
        auto second = LoginAttempt::begin(shared, a, at(2'000ms));
        ASSERT_TRUE(std::holds_alternative<ThrottleDuration>(second));
        EXPECT_EQ(describe(std::get<ThrottleDuration>(second)), "298000ms");
        // The first ends without an outcome (its request is dropped here).
    }
    auto third = LoginAttempt::begin(shared, a, at(3'000ms));
    ASSERT_TRUE(std::holds_alternative<LoginAttempt>(third));
    EXPECT_EQ(shared->throttle.find(a)->failures, 0);

    // Failures are counted from the attempt's first instant, and moving the
    // attempt keeps exactly one release.
    LoginAttempt moved = std::move(std::get<LoginAttempt>(third));
    EXPECT_FALSE(moved.fail());
    EXPECT_EQ(shared->throttle.find(a)->failures, 1);
    EXPECT_EQ(shared->throttle.find(a)->last_seen_at, at(3'000ms));
    EXPECT_FALSE(shared->throttle.find(a)->reserved_until);

    auto fourth = LoginAttempt::begin(shared, a, at(4'000ms));
    std::get<LoginAttempt>(fourth).succeed();
    EXPECT_EQ(shared->throttle.find(a), nullptr);
}

TEST(LoginAttempt, FifthFailureReportsTheLock) {
    auto shared = std::make_shared<SharedLoginThrottle>();
    const ClientAddress a = addr("10.0.0.9");
    for (int i = 0; i < 5; ++i) {
        auto attempt = LoginAttempt::begin(shared, a, at(Ms(i * 1000)));
        ASSERT_TRUE(std::holds_alternative<LoginAttempt>(attempt)) << i;
        const auto lock = std::get<LoginAttempt>(attempt).fail();
        EXPECT_EQ(lock.has_value(), i == 4) << i;
    }
    auto refused = LoginAttempt::begin(shared, a, at(5'000ms));
    ASSERT_TRUE(std::holds_alternative<ThrottleDuration>(refused));
    EXPECT_EQ(describe(std::get<ThrottleDuration>(refused)), "299000ms");
}

TEST(LoginAttempt, ConcurrentAttemptsOfOneAddressAdmitOne) {
    auto shared = std::make_shared<SharedLoginThrottle>();
    const ClientAddress a = addr("10.0.0.10");
    std::atomic<int> admitted_count{0};
    std::vector<std::thread> threads;
    std::vector<std::optional<LoginAttempt>> kept(8);
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            auto r = LoginAttempt::begin(shared, a, at(0ms));
            if (auto* attempt = std::get_if<LoginAttempt>(&r)) {
                ++admitted_count;
                kept[static_cast<std::size_t>(i)].emplace(std::move(*attempt));
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(admitted_count.load(), 1);
}

TEST(ThrottleWait, Wording) {
    struct Case {
        ThrottleDuration wait;
        std::uint64_t retry_after;
        std::string text;
    };
    const std::vector<Case> cases = {
        {300s, 300, "5 minutes"}, {61s, 61, "2 minutes"},   {60s, 60, "1 minute"},    {59'200ms, 60, "1 minute"},
        {59s, 59, "59 seconds"},  {2s, 2, "2 seconds"},     {300ms, 1, "1 second"},   {1s, 1, "1 second"},
        {0s, 1, "1 second"},      {120s, 120, "2 minutes"}, {121s, 121, "3 minutes"},
    };
    for (const auto& c : cases) {
        const ThrottleWait w = describe_wait(c.wait);
        EXPECT_EQ(w.retry_after_seconds, c.retry_after) << c.text;
        EXPECT_EQ(w.text, c.text);
    }
}

}  // namespace
}  // namespace corvane::web
