// The scheduler loop's timing with a clock and steps of the test's own: the
// loop runs on its thread, the test talks to it through the real command
// channel. Every check waits for replies, never for time.

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "src/daemon/daemon.hpp"

namespace corvane::daemon {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

class FakeLoop {
public:
    FakeLoop() {
        auto [sender, receiver] = control::command_channel(8);
        sender_.emplace(std::move(sender));
        receiver_.emplace(std::move(receiver));
        steps_.now = [this] {
            std::lock_guard l(m_);
            return now_;
        };
        steps_.before_cycle = [] { return AppResult{}; };
        steps_.cycle = [this]() -> AppResult {
            std::lock_guard l(m_);
            cycles_.push_back(now_ - start_);
            now_ += cycle_length_;  // the cycle takes time; the schedule counts from its end
            if (fail_cycle_) return std::unexpected(AppError::error("SNMP timeout on eth1"));
            return {};
        };
        steps_.interval_secs = [this] {
            std::lock_guard l(m_);
            return interval_;
        };
        steps_.handle = [this](const control::DaemonAction& a) -> std::expected<control::DaemonActionResult, AppError> {
            if (auto* d = std::get_if<control::action::DeviceDelete>(&a); d && d->id < 0)
                return std::unexpected(AppError::error("device -1 was not found"));
            if (auto* apply = std::get_if<control::action::ConfigApply>(&a)) {
                std::lock_guard l(m_);
                interval_ = std::stoull(apply->contents);
            }
            return control::DaemonActionResult{"op", "done", std::nullopt, std::nullopt};
        };
    }
    ~FakeLoop() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }

    void start() {
        thread_ = std::thread([this] { result_ = scheduler_loop(steps_, *receiver_, stop_); });
    }
    void set_clock(std::chrono::seconds since_start) {
        std::lock_guard l(m_);
        now_ = start_ + since_start;
    }
    // The reply comes before the loop reschedules: one read after it makes
    // sure the loop has done so before the test moves the clock.
    bool send(control::DaemonAction a) {
        bool ok = sender_->execute(std::move(a)).has_value();
        EXPECT_TRUE(sender_->execute(control::action::SnmpConfiguration{}).has_value());
        return ok;
    }
    // Two answered reads: the second one's turn began after the first was
    // answered, so its due-check saw the clock as it is now.
    void settle() {
        ASSERT_TRUE(sender_->execute(control::action::SnmpConfiguration{}).has_value());
        ASSERT_TRUE(sender_->execute(control::action::SnmpConfiguration{}).has_value());
    }
    std::vector<Clock::duration> cycles() {
        std::lock_guard l(m_);
        return cycles_;
    }
    AppResult finish() {
        thread_.join();
        return result_;
    }

    std::mutex m_;
    Clock::time_point start_ = Clock::time_point(100'000s);
    Clock::time_point now_ = start_;
    Clock::duration cycle_length_ = 0s;
    std::uint64_t interval_ = 60;
    bool fail_cycle_ = false;
    std::vector<Clock::duration> cycles_;
    LoopSteps steps_;
    std::optional<control::DaemonCommandSender> sender_;
    std::optional<control::DaemonCommandReceiver> receiver_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    AppResult result_;
};

TEST(SchedulerLoop, CyclesFollowTheIntervalFromEachCycleEndAndMutationsPostponeThem) {
    FakeLoop loop;
    loop.cycle_length_ = 5s;
    loop.start();
    loop.settle();
    ASSERT_EQ(loop.cycles(), (std::vector<Clock::duration>{0s}));  // the first turn collects at once
    // The cycle ended at 5 s: the next is due at 65 s, not 60 s.
    loop.set_clock(64s);
    loop.settle();
    EXPECT_EQ(loop.cycles().size(), 1u);
    loop.set_clock(65s);
    loop.settle();
    ASSERT_EQ(loop.cycles(), (std::vector<Clock::duration>{0s, 65s}));  // ended at 70 s

    // A successful change at 129 s moves the cycle to 189 s; reads and a
    // failed change do not move it.
    loop.set_clock(129s);
    ASSERT_TRUE(loop.send(control::action::DeviceDelete{7}));
    loop.set_clock(150s);
    EXPECT_FALSE(loop.send(control::action::DeviceDelete{-1}));
    loop.set_clock(188s);
    loop.settle();
    EXPECT_EQ(loop.cycles().size(), 2u);
    loop.set_clock(189s);
    loop.settle();
    EXPECT_EQ(loop.cycles().size(), 3u);  // ended at 194 s

    // A change of the interval takes effect with the action itself.
    loop.set_clock(200s);
    ASSERT_TRUE(loop.send(control::action::ConfigApply{"30"}));
    loop.set_clock(229s);
    loop.settle();
    EXPECT_EQ(loop.cycles().size(), 3u);
    loop.set_clock(230s);
    loop.settle();
    EXPECT_EQ(loop.cycles().back(), 230s);

    loop.stop_.store(true);
    EXPECT_TRUE(loop.finish());
}

TEST(SchedulerLoop, ReadsAlonePostponeNothingSoACycleComesDueAmongThem) {
    FakeLoop loop;
    loop.start();
    loop.settle();
    for (int s = 10; s <= 70; s += 10) {
        loop.set_clock(std::chrono::seconds(s));
        loop.settle();
    }
    EXPECT_EQ(loop.cycles(), (std::vector<Clock::duration>{0s, 60s}));
    loop.stop_.store(true);
    EXPECT_TRUE(loop.finish());
}

TEST(SchedulerLoop, EndsWithTheCycleErrorOrWhenTheChannelLosesItsSender) {
    {
        FakeLoop loop;
        loop.fail_cycle_ = true;
        loop.start();
        auto r = loop.finish();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "Error: SNMP timeout on eth1");
    }
    {
        FakeLoop loop;
        loop.start();
        loop.settle();
        loop.sender_.reset();
        auto r = loop.finish();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "daemon command channel disconnected");
    }
    {
        // Stopped before the first turn: no cycle at all.
        FakeLoop loop;
        loop.stop_.store(true);
        loop.start();
        EXPECT_TRUE(loop.finish());
        EXPECT_TRUE(loop.cycles().empty());
    }
}

}  // namespace
}  // namespace corvane::daemon
