// The pool's turns (web/http/fair_pool.hpp): clients served in turn, level
// by level, a client alone using every turn, a turn past the taken ones
// only for a client within its part of them, reads keeping their places
// whatever writes wait, a job abandoned in line leaving it unrun and whole,
// a job waiting outside the console giving its turn back, and a client's
// jobs beyond its first drawing below the rest.
// Jobs block until the test lets each one go, so every step waits for the
// state it looks at.

#include "web/http/fair_pool.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/thread_pool.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "web/http/blocking.hpp"
#include "web/http/job_stop.hpp"
#include "web/http/shares.hpp"

namespace corvane::web::http::fair_pool_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A failure's deadline, not a measure: every wait ends as soon as its state holds.
constexpr auto patience = 20s;

// Client "A" is 192.0.2.1, "B" 192.0.2.2, and so on; "a" is 2001:db8:51::1,
// "b" 2001:db8:51::2, and so on to "m": addresses of one /64. "n" to "z" are
// each an address of another /64 of the same /48 (2001:db8:51:1::1 on).
ClientKey client(char name) {
    if (name >= 'n' && name <= 'z')
        return client_of(asio::ip::make_address(fmt::format("2001:db8:51:{}::1", static_cast<int>(name - 'n') + 1)));
    if (name >= 'a' && name <= 'm')
        return client_of(asio::ip::make_address(fmt::format("2001:db8:51::{}", static_cast<int>(name - 'a') + 1)));
    return client_of(asio::ip::make_address(fmt::format("192.0.2.{}", static_cast<int>(name - 'A') + 1)));
}

// The i-th IPv4 address of one host that answers for many of its LAN's
// (each a client of its own): 203.0.113.i.
ClientKey host_address(int i) { return client_of(asio::ip::make_address(fmt::format("203.0.113.{}", i))); }

// Jobs that note their start ("A1": client A's first job) and then wait
// until the test lets them go, by name.
class Jobs {
public:
    FairPool::Job job(std::string name) {
        return [this, name = std::move(name)] {
            std::unique_lock lock(mutex_);
            started_.push_back(name);
            changed_.notify_all();
            changed_.wait(lock, [&] { return all_released_ || released_.contains(name); });
            ++finished_;
            changed_.notify_all();
        };
    }
    // A job that waits outside the console ("A1-out" lets it go), with its
    // turn given back, notes its return ("A1-back"), then waits as job() does.
    // Its wait for the turn again is counted in `memory`.
    FairPool::Job aside_job(std::string name, JobMemory* memory = nullptr) {
        return [this, name = std::move(name), memory] {
            const JobMemoryScope counted(memory);
            note(name);
            {
                JobAside aside;
                wait_for(name + "-out");
            }
            note(name + "-back");
            wait_for(name);
            std::lock_guard lock(mutex_);
            ++finished_;
            changed_.notify_all();
        };
    }
    void release(const std::string& name) {
        std::lock_guard lock(mutex_);
        released_.insert(name);
        changed_.notify_all();
    }
    // Until `count` jobs have started; what started, in order.
    std::vector<std::string> started(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, patience, [&] { return started_.size() >= count; });
        return started_;
    }
    bool finished(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, patience, [&] { return finished_ >= count; });
    }
    // Lets every job go, those not started yet too.
    void release_all() {
        std::lock_guard lock(mutex_);
        all_released_ = true;
        changed_.notify_all();
    }

private:
    void note(const std::string& what) {
        std::lock_guard lock(mutex_);
        started_.push_back(what);
        changed_.notify_all();
    }
    void wait_for(const std::string& name) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return all_released_ || released_.contains(name); });
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> started_;
    std::set<std::string> released_;
    bool all_released_ = false;
    std::size_t finished_ = 0;
};

// Each of `submitted` (a client's letter a job) submitted in order, named
// by its client and its place among that client's: "a1 a2 b1".
std::vector<std::string> submit_all(FairPool& pool, Jobs& jobs, std::string_view submitted) {
    std::vector<std::string> names;
    std::map<char, int> counts;
    for (char who : submitted) {
        names.push_back(fmt::format("{}{}", who, ++counts[who]));
        pool.submit(client(who), {}, jobs.job(names.back()));
    }
    return names;
}

// Declared after the threads: lets every job go before they are joined,
// however the test ends.
struct ReleaseAll {
    Jobs& jobs;
    ~ReleaseAll() { jobs.release_all(); }
};

struct Step {
    std::string release;  // running jobs let go, in order ("a1 B1")
    std::string starts;   // the job whose turn comes then
};

void release_each(Jobs& jobs, const std::string& names) {
    for (std::size_t at = 0; at < names.size();) {
        const auto end = std::min(names.find(' ', at), names.size());
        jobs.release(names.substr(at, end - at));
        at = end + 1;
    }
}

struct Case {
    std::string name;
    std::size_t turns;
    std::string submitted;           // clients in order of arrival: "AAB" is A1, A2, B1
    std::vector<std::string> first;  // what starts at once, in any order
    std::vector<Step> steps;
};

TEST(FairPoolTurns, ServesClientsInTurn) {
    const std::string long_line(50, 'A');
    const std::vector<Case> cases = {
        {"a client alone uses every turn", 4, "AAAAAAAAAA", {"A1", "A2", "A3", "A4"}, {{"A2", "A5"}, {"A1", "A6"}}},
        // One job's time: the first of A's running jobs to end hands its
        // turn to B, not to the 48 of A's that came before.
        {"another client goes before the rest of a long line",
         2,
         long_line + "B",
         {"A1", "A2"},
         {{"A1", "B1"}, {"A2", "A3"}, {"B1", "A4"}}},
        // The fewest running first; among equals, the earliest arrival.
        {"fewest running first, then arrival",
         3,
         "AAABCBAC",
         {"A1", "A2", "A3"},
         {{"A1", "B1"}, {"A2", "C1"}, {"A3", "A4"}, {"B1", "B2"}, {"A4", "C2"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Jobs jobs;
        asio::thread_pool threads(c.turns);
        FairPool pool(threads, c.turns);
        const ReleaseAll release{jobs};
        const auto names = submit_all(pool, jobs, c.submitted);
        auto started = jobs.started(c.first.size());
        ASSERT_EQ(std::set<std::string>(started.begin(), started.end()),
                  std::set<std::string>(c.first.begin(), c.first.end()));
        // (A client within its part of the turns started past them,
        // waiting for a thread of the test's as many threads as turns.)
        EXPECT_GE(pool.running(), c.turns);
        EXPECT_EQ(pool.running() + pool.queued(), names.size());
        for (const auto& step : c.steps) {
            release_each(jobs, step.release);
            started = jobs.started(started.size() + 1);
            ASSERT_EQ(started.back(), step.starts) << "after " << step.release << " ended";
        }
        jobs.release_all();
        ASSERT_TRUE(jobs.finished(names.size()));
        threads.join();
        EXPECT_EQ(jobs.started(names.size()).size(), names.size());
        EXPECT_EQ(pool.running(), 0u);
        EXPECT_EQ(pool.queued(), 0u);
    }
}

// A host counts once however many addresses it speaks from: its site
// (the /48) goes behind a client running fewer, and its fresh addresses
// get no turn past the taken ones. Lower-case clients are one host's: "a"
// to "m" addresses of one /64, "n" to "z" each of another /64.
TEST(FairPoolTurns, AHostCountsOnceHoweverManyAddresses) {
    const std::vector<Case> cases = {
        // The host's addresses run every turn; another client, within its
        // part of them, starts at once past them, the host's next only in
        // a turn.
        {"a host's addresses of one /64 do not hold up another client",
         4,
         "abcdefghB",
         {"a1", "b1", "c1", "d1", "B1"},
         {}},
        // The same host over several /64s of its /48: before, each /64 got
        // a turn past the taken ones, until none was left for B.
        {"a host's /64s of one /48 do not hold up another client", 4, "abcdnopqB", {"a1", "b1", "c1", "d1", "B1"}, {}},
        // A neighbour in the host's /64 runs nothing: it takes no turn past
        // the taken ones (its site runs), but is served next, before the
        // host's address that runs more.
        {"a neighbour in the host's /64 is served next", 4, "aaaaaab", {"a1", "a2", "a3", "a4"}, {{"a1", "b1"}}},
        // The host's site runs three of four turns, over its half: B's
        // second starts past them (two is B's half), however many of the
        // host's addresses run nothing; the host's next comes in a turn.
        {"a client within its part starts past a host over its own",
         4,
         "abcBBefgh",
         {"a1", "b1", "c1", "B1", "B2"},
         {{"a1 B1", "e1"}, {"e1", "f1"}}},
        // Two sites run as many (the host's two over two addresses, A's
        // two at one): the next turn goes to the one whose job came first,
        // A's; spreading over addresses buys the host nothing. Z's turn
        // is the one that frees.
        {"a tie between sites goes to the earlier job, not the wider spread",
         5,
         "abAAZAc",
         {"a1", "b1", "A1", "A2", "Z1"},
         {{"Z1", "A3"}, {"A1", "c1"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Jobs jobs;
        asio::thread_pool threads(2 * c.turns);
        FairPool pool(threads, c.turns);
        const ReleaseAll release{jobs};
        const auto names = submit_all(pool, jobs, c.submitted);
        auto started = jobs.started(c.first.size());
        ASSERT_EQ(std::set<std::string>(started.begin(), started.end()),
                  std::set<std::string>(c.first.begin(), c.first.end()));
        for (const auto& step : c.steps) {
            release_each(jobs, step.release);
            started = jobs.started(started.size() + 1);
            ASSERT_EQ(started.back(), step.starts) << "after " << step.release << " ended";
        }
        jobs.release_all();
        ASSERT_TRUE(jobs.finished(names.size()));
        threads.join();
        EXPECT_EQ(pool.running(), 0u);
        EXPECT_EQ(pool.queued(), 0u);
    }
}

// A client within its part of the turns does not wait for another
// client's jobs to end: it starts at once past them, as a turn held past
// its part cannot be taken back. Its part is exact: with A over its own,
// B's is one of two turns, and C's, beside A and B, two thirds of one: C
// waits. A turn that frees goes round: to a client running none other
// than the one whose job let it go.
TEST(FairPoolTurns, AClientWithinItsPartStartsPastTheTurns) {
    Jobs jobs;
    asio::thread_pool threads(8);
    FairPool pool(threads, 2);
    const ReleaseAll release{jobs};
    for (int i = 1; i <= 10; ++i) pool.submit(client('A'), {}, jobs.job(fmt::format("A{}", i)));
    auto started = jobs.started(2);
    EXPECT_EQ(std::set<std::string>(started.begin(), started.end()), (std::set<std::string>{"A1", "A2"}));
    pool.submit(client('B'), {}, jobs.job("B1"));
    pool.submit(client('B'), {}, jobs.job("B2"));
    pool.submit(client('C'), {}, jobs.job("C1"));
    EXPECT_EQ(jobs.started(3).back(), "B1");
    EXPECT_EQ(pool.running(), 3u);
    EXPECT_EQ(pool.queued(), 10u);
    // B's first ends: C, running none as B now does, takes the place.
    jobs.release("B1");
    EXPECT_EQ(jobs.started(4).back(), "C1");
    EXPECT_EQ(pool.queued(client('B')), 1u);
    // A's jobs end: B's second goes before A's third, which came first.
    jobs.release("A1");
    jobs.release("A2");
    EXPECT_EQ(jobs.started(5).back(), "B2");
    EXPECT_EQ(pool.queued(client('A')), 8u);
    jobs.release_all();
    ASSERT_TRUE(jobs.finished(13));
    threads.join();
    EXPECT_EQ(pool.running(), 0u);
}

// One host answering for many IPv4 addresses of its LAN, each a client of
// its own, two jobs from each: no address of it is granted a turn past
// the taken ones (with as many sites running as turns, no one's part is a
// whole turn), so the console runs no more jobs at once beside the
// normal client's than the turns, however many addresses the host has.
// Each turn that frees goes to a site running none, the earliest first.
TEST(FairPoolTurns, AHostOfManyAddressesGetsNoTurnPastTheTaken) {
    constexpr std::size_t turns = 4;
    constexpr int addresses = 32;
    Jobs jobs;
    asio::thread_pool threads(2 * turns);
    FairPool pool(threads, turns);
    const ReleaseAll release{jobs};
    for (int round = 1; round <= 2; ++round)
        for (int i = 1; i <= addresses; ++i)
            pool.submit(host_address(i), {}, jobs.job(fmt::format("h{}-{}", i, round)));
    pool.submit(client('N'), {}, jobs.job("N1"));
    ASSERT_EQ(jobs.started(turns).size(), turns);
    EXPECT_EQ(pool.running(), turns) << "the host's addresses took turns past the taken ones";
    for (int i = 1; i <= 8; ++i) {
        jobs.release(fmt::format("h{}-1", i));
        const auto started = jobs.started(turns + i);
        ASSERT_EQ(started.size(), turns + i);
        EXPECT_EQ(started.back(), fmt::format("h{}-1", turns + i));
        EXPECT_EQ(pool.running(), turns);
    }
    jobs.release_all();
    ASSERT_TRUE(jobs.finished(2 * addresses + 1));
    threads.join();
    EXPECT_EQ(pool.running(), 0u);
    EXPECT_EQ(pool.queued(), 0u);
}

// A job is told where it waits, each time that changes: behind its own
// client's jobs, or only for turns other clients' jobs hold (its owner's
// wait is then the pool's), until it starts. A2 waits behind A1; once A1
// ends, E1 (which came first, its client running nothing too) takes the
// turn, and A2 waits on others alone until B1 ends. (Beside two clients
// running one each, no one's part of the two turns is a whole one.)
TEST(FairPoolTurns, AJobIsToldWhereItWaits) {
    Jobs jobs;
    asio::thread_pool threads(4);
    FairPool pool(threads, 2);
    const ReleaseAll release{jobs};
    std::mutex mutex;
    std::map<std::string, std::vector<std::string>> told;
    const auto noted = [&](std::string name) -> FairPool::WaitNote {
        return [&, name](JobWait where) {
            std::lock_guard lock(mutex);
            told[name].push_back(where == JobWait::own_line ? "own" : where == JobWait::others ? "others" : "started");
        };
    };
    const auto seen = [&](const std::string& name) {
        std::lock_guard lock(mutex);
        return told[name];
    };
    for (const char* name : {"A1", "B1"}) pool.submit(client(name[0]), {}, jobs.job(name), noted(name));
    ASSERT_EQ(jobs.started(2).size(), 2u);
    EXPECT_EQ(pool.submit(client('E'), {}, jobs.job("E1"), noted("E1")), true);
    EXPECT_EQ(pool.submit(client('A'), {}, jobs.job("A2"), noted("A2")), true);
    EXPECT_EQ(seen("A1"), std::vector<std::string>{"started"});
    EXPECT_EQ(seen("E1"), std::vector<std::string>{"others"});
    EXPECT_EQ(seen("A2"), std::vector<std::string>{"own"});
    jobs.release("A1");
    ASSERT_EQ(jobs.started(3).back(), "E1");
    EXPECT_EQ(seen("E1"), (std::vector<std::string>{"others", "started"}));
    EXPECT_EQ(seen("A2"), (std::vector<std::string>{"own", "others"}));
    jobs.release("B1");
    ASSERT_EQ(jobs.started(4).back(), "A2");
    EXPECT_EQ(seen("A2"), (std::vector<std::string>{"own", "others", "started"}));
    jobs.release_all();
    ASSERT_TRUE(jobs.finished(4));
    threads.join();
}

// What a queued job holds, and whether it ran.
struct Held {
    std::shared_ptr<int> marker = std::make_shared<int>(0);
    std::atomic<bool> ran{false};
};

// A job abandoned before its turn is taken out of its line at once, unrun
// (what it held goes with it), and the turn goes to the next in line; one
// abandoned before it is even queued never enters.
TEST(FairPoolTurns, AnAbandonedJobTakesNoTurnAndHoldsNothing) {
    for (const bool before : {false, true}) {
        SCOPED_TRACE(before ? "abandoned before it is queued" : "abandoned while it waits");
        Jobs jobs;
        Held held;
        asio::thread_pool threads(1);
        FairPool pool(threads, 1);
        const ReleaseAll release{jobs};
        pool.submit(client('A'), {}, jobs.job("A1"));
        ASSERT_EQ(jobs.started(1).size(), 1u);

        std::stop_source abandon;
        if (before) abandon.request_stop();
        pool.submit(client('B'), abandon.get_token(), [&held, marker = held.marker] { held.ran = true; });
        pool.submit(client('C'), {}, jobs.job("C1"));
        abandon.request_stop();
        EXPECT_EQ(held.marker.use_count(), 1) << "the abandoned job was not let go at once";
        EXPECT_EQ(pool.queued(client('B')), 0u);
        EXPECT_EQ(pool.queued(), 1u);

        jobs.release("A1");
        const auto started = jobs.started(2);
        ASSERT_EQ(started.size(), 2u);
        EXPECT_EQ(started.back(), "C1");
        jobs.release("C1");
        ASSERT_TRUE(jobs.finished(2));
        threads.join();
        EXPECT_FALSE(held.ran);
        EXPECT_EQ(pool.running(), 0u);
        EXPECT_EQ(pool.queued(), 0u);
    }
}

// A request's wait for a turn, counted as the console's (JobMemory).
class Memory final : public JobMemory {
public:
    bool reserve(std::size_t) override { return true; }
    std::size_t shortfall() override { return 0; }
    void run_begins() override {}
    void count(std::size_t) override {}
    void wait_begins() override { ++waits; }
    void wait_ends() override { --waits; }
    std::chrono::steady_clock::duration waited() const override { return {}; }
    std::atomic<int> waits{0};
};

// Through run_blocking, as a handler's job: the request cut off while its
// job waits in line (its time limit answered) drops the job from the line,
// ends its wait, and is answered "cancelled"; the job never runs.
TEST(FairPoolTurns, ARequestCutOffInLineLeavesIt) {
    Jobs jobs;
    asio::io_context io;
    auto memory = std::make_shared<Memory>();
    std::atomic<bool> ran{false};
    std::optional<std::expected<int, std::string>> outcome;
    asio::cancellation_signal cut;
    asio::thread_pool threads(1);
    FairPool pool(threads, 1);
    const ReleaseAll release{jobs};
    pool.submit(client('A'), {}, jobs.job("A1"));
    ASSERT_EQ(jobs.started(1).size(), 1u);

    JobPool line{threads, memory, nullptr, &pool, client('B')};
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto pending = run_blocking(line, co_await asio::this_coro::executor, [&ran] {
                ran = true;
                return 1;
            });
            outcome = co_await std::move(pending);
        },
        asio::bind_cancellation_slot(cut.slot(), asio::detached));
    io.poll();
    ASSERT_EQ(pool.queued(client('B')), 1u);
    EXPECT_EQ(memory->waits.load(), 1);

    cut.emit(asio::cancellation_type::terminal);
    io.poll();
    ASSERT_TRUE(outcome.has_value());
    ASSERT_FALSE(outcome->has_value());
    EXPECT_EQ(outcome->error(), job_cancelled);
    EXPECT_EQ(pool.queued(), 0u);
    EXPECT_EQ(memory->waits.load(), 0) << "the wait for a turn did not end with the job";
    EXPECT_TRUE(io.stopped()) << "the dropped job still holds the request's executor";

    jobs.release("A1");
    ASSERT_TRUE(jobs.finished(1));
    threads.join();
    EXPECT_FALSE(ran);
    EXPECT_EQ(pool.running(), 0u);
}

// Until `holds`, or the patience is out.
template <class F>
bool eventually(F holds) {
    const auto until = std::chrono::steady_clock::now() + patience;
    while (!holds()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Lets every job go and waits for `count` to end: the pool is left with
// nothing running or waiting.
void finish_all(Jobs& jobs, asio::thread_pool& threads, const FairPool& pool, std::size_t count) {
    jobs.release_all();
    ASSERT_TRUE(jobs.finished(count));
    threads.join();
    EXPECT_EQ(pool.running(), 0u);
    EXPECT_EQ(pool.queued(), 0u);
}

// A turn is the console's CPU: a job waiting outside gives its turn to the
// next in line, and waits for it again before it goes on, counted as the
// console's wait; jobs coming back go before their client's later ones, in
// their order of arrival.
TEST(FairPoolTurns, AJobWaitingOutsideGivesItsTurnBack) {
    Jobs jobs;
    Memory first;
    Memory second;
    asio::thread_pool threads(8);
    FairPool pool(threads, 1, 8);
    const ReleaseAll release{jobs};
    pool.submit(client('A'), {}, jobs.aside_job("A1", &first));
    pool.submit(client('A'), {}, jobs.aside_job("A2", &second));
    pool.submit(client('A'), {}, jobs.job("A3"));
    pool.submit(client('A'), {}, jobs.job("A4"));
    EXPECT_EQ(jobs.started(3), (std::vector<std::string>{"A1", "A2", "A3"})) << "a job kept its turn while it waited";
    EXPECT_EQ(pool.running(), 1u);
    EXPECT_EQ(pool.queued(), 1u);

    // Both answers are in while A3 holds the turn: they wait for it, A2 first.
    jobs.release("A2-out");
    ASSERT_TRUE(eventually([&] { return second.waits == 1; }));
    jobs.release("A1-out");
    ASSERT_TRUE(eventually([&] { return first.waits == 1; }));
    EXPECT_EQ(jobs.started(3).size(), 3u);
    jobs.release("A3");
    EXPECT_EQ(jobs.started(4).back(), "A1-back");
    EXPECT_EQ(first.waits, 0);
    jobs.release("A1");
    EXPECT_EQ(jobs.started(5).back(), "A2-back");
    EXPECT_EQ(pool.queued(), 1u) << "A4 took a turn beside A2";
    jobs.release("A2");
    EXPECT_EQ(jobs.started(6).back(), "A4");
    finish_all(jobs, threads, pool, 4);
}

// While another client has jobs, a client has at most as many jobs waiting
// outside as turns; alone it has no such bound. Its jobs under way are at
// most four times the turns.
TEST(FairPoolTurns, AClientsJobsOutsideAreBounded) {
    Jobs jobs;
    Memory waiting;
    asio::thread_pool threads(8);
    FairPool pool(threads, 1, 8);
    const ReleaseAll release{jobs};
    pool.submit(client('B'), {}, jobs.aside_job("B1"));
    ASSERT_EQ(jobs.started(1).size(), 1u);
    // B waits outside, its turn given back: A's jobs take it, one at a time.
    pool.submit(client('A'), {}, jobs.aside_job("A1"));
    pool.submit(client('A'), {}, jobs.aside_job("A2", &waiting));
    ASSERT_EQ(jobs.started(3).size(), 3u);
    ASSERT_TRUE(eventually([&] { return waiting.waits == 1; })) << "A2 went out beside A1 while B had a job";
    jobs.release("B1-out");
    EXPECT_EQ(jobs.started(4).back(), "B1-back");
    jobs.release("B1");
    ASSERT_TRUE(eventually([&] { return waiting.waits == 0; })) << "A2 stayed in once A was alone";

    pool.submit(client('A'), {}, jobs.aside_job("A3"));
    pool.submit(client('A'), {}, jobs.aside_job("A4"));
    pool.submit(client('A'), {}, jobs.job("A5"));
    ASSERT_EQ(jobs.started(6).size(), 6u);
    ASSERT_TRUE(eventually([&] { return pool.running() == 0; }));
    EXPECT_EQ(pool.queued(), 1u) << "A5 started past the bound of A's jobs under way";
    finish_all(jobs, threads, pool, 6);
}

// Jobs aside hold their threads: a job starts only while one is left for it.
TEST(FairPoolTurns, JobsAsideHoldTheirThreads) {
    Jobs jobs;
    asio::thread_pool threads(2);
    FairPool pool(threads, 1, 2);
    const ReleaseAll release{jobs};
    pool.submit(client('A'), {}, jobs.aside_job("A1"));
    pool.submit(client('A'), {}, jobs.aside_job("A2"));
    ASSERT_EQ(jobs.started(2).size(), 2u);
    ASSERT_TRUE(eventually([&] { return pool.running() == 0; }));
    pool.submit(client('B'), {}, jobs.job("B1"));
    EXPECT_EQ(pool.queued(), 1u) << "B1 started with no thread left";

    jobs.release("A1-out");
    jobs.release("A1");
    EXPECT_EQ(jobs.started(4), (std::vector<std::string>{"A1", "A2", "A1-back", "B1"}));
    finish_all(jobs, threads, pool, 3);
}

// Jobs aside hold their threads, which are not taken back: a host's jobs
// under way are bound to its share of the threads while another client
// holds one (half of them beside one), the same from one address as from
// eight of its /64, so that a third client still finds one. Alone, the
// host may hold them all.
TEST(FairPoolTurns, AHostHoldsItsShareOfTheThreads) {
    for (const std::string host : {"aaaaaaaa", "abcdefgh"}) {
        SCOPED_TRACE(host);
        Jobs jobs;
        asio::thread_pool threads(8);
        FairPool pool(threads, 2, 8);
        const ReleaseAll release{jobs};
        pool.submit(client('B'), {}, jobs.job("B1"));
        ASSERT_EQ(jobs.started(1).size(), 1u);
        std::map<char, int> counts;
        for (char who : host) pool.submit(client(who), {}, jobs.aside_job(fmt::format("{}{}", who, ++counts[who])));
        ASSERT_EQ(jobs.started(5).size(), 5u);
        ASSERT_TRUE(eventually([&] { return pool.running() == 1; }));
        EXPECT_EQ(pool.queued(), 4u) << "the host took more than half the threads beside B";
        pool.submit(client('A'), {}, jobs.job("A1"));
        EXPECT_EQ(jobs.started(6).back(), "A1");
        // B and A gone, the host is alone: it takes every thread left.
        jobs.release("B1");
        jobs.release("A1");
        ASSERT_TRUE(jobs.finished(2));
        EXPECT_EQ(jobs.started(10).size(), 10u);
        ASSERT_TRUE(eventually([&] { return pool.queued() == 0; }));
        finish_all(jobs, threads, pool, 10);
    }
}

// Bulk jobs (a disk's writes) take at most all but a quarter of the
// places, and a job that is not bulk (a read) takes a place kept for it
// whenever one is free, whatever its own client's writes run or wait: it
// never waits behind them, and is never told it waits on its own client
// (its wait on the disk is the console's). Four turns: eight places, six
// for writes, two kept. Each row: writes (a client's letter each), then
// reads that start, then reads that wait.
TEST(FairPoolTurns, ReadsKeepTheirPlacesWhateverTheWrites) {
    struct Row {
        std::string name;
        std::string writes;
        std::size_t writing;  // how many of them run
        std::string reads;
        std::string waiting = "";  // reads that find every place taken
    };
    const std::vector<Row> rows = {
        {"another client's writes hold every turn", "AAAA", 4, "X"},
        {"the reader's own writes hold every turn", "XXXX", 4, "X"},
        {"the reader's own write waits ahead of its read", "XXXXX", 4, "X"},
        {"four users' writes, and one more of the reader's waiting", "ABCDX", 4, "X"},
        {"four users' writes, the reader's among them, and one more of its own waiting", "ABCXX", 4, "X"},
        {"five write places taken, the last the reader's", "AAAAX", 5, "X"},
        {"every write place taken, the reader's among them, one more of its own waiting", "AAAAXXX", 6, "X"},
        {"eight clients' writes: only the turns run; two of them read", "ABCDEFGH", 4, "AH"},
        {"every place taken: a third read waits on others' reads", "AAAABB", 6, "AB", "C"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Before the threads: told until the last job has started.
        std::mutex mutex;
        std::map<std::string, std::vector<JobWait>> told;
        Jobs jobs;
        asio::thread_pool threads(8);
        FairPool pool(threads, 4);
        const ReleaseAll release{jobs};
        ASSERT_EQ(pool.bulk_places(), 6u);
        std::map<char, int> counts;
        for (char who : row.writes)
            pool.submit(client(who), {}, jobs.job(fmt::format("{}-write{}", who, ++counts[who])), {},
                        FairPool::Kind::bulk);
        ASSERT_EQ(jobs.started(row.writing).size(), row.writing);
        ASSERT_TRUE(eventually([&] { return pool.running() == row.writing; }));
        for (char who : row.reads + row.waiting) {
            const auto name = fmt::format("{}-read", who);
            pool.submit(client(who), {}, jobs.job(name), [&, name](JobWait where) {
                std::lock_guard lock(mutex);
                told[name].push_back(where);
            });
        }
        const auto started = jobs.started(row.writing + row.reads.size());
        std::set<std::string> reads;
        for (char who : row.reads) reads.insert(fmt::format("{}-read", who));
        for (const auto& read : reads)
            EXPECT_NE(std::find(started.begin(), started.end(), read), started.end()) << read << " waits";
        EXPECT_EQ(pool.running(), row.writing + row.reads.size());
        EXPECT_EQ(pool.queued(), row.writes.size() - row.writing + row.waiting.size());
        {
            std::lock_guard lock(mutex);
            for (const auto& [name, where] : told) {
                SCOPED_TRACE(name);
                EXPECT_EQ(std::count(where.begin(), where.end(), JobWait::own_line), 0)
                    << "told it waits on its client";
                EXPECT_EQ(where.back(), reads.contains(name) ? JobWait::started : JobWait::others);
            }
        }
        finish_all(jobs, threads, pool, row.writes.size() + row.reads.size() + row.waiting.size());
    }
}

// A job waiting for its turn again when the pool closes goes on without
// one: no turn may come once the threads stop.
TEST(FairPoolTurns, ClosingLetsAReturningJobGoOn) {
    Jobs jobs;
    Memory memory;
    asio::thread_pool threads(4);
    FairPool pool(threads, 1, 4);
    const ReleaseAll release{jobs};
    pool.submit(client('A'), {}, jobs.aside_job("A1", &memory));
    pool.submit(client('A'), {}, jobs.job("A2"));
    ASSERT_EQ(jobs.started(2).size(), 2u);
    jobs.release("A1-out");
    ASSERT_TRUE(eventually([&] { return memory.waits == 1; }));
    pool.close();
    EXPECT_EQ(jobs.started(3).back(), "A1-back");
    EXPECT_EQ(memory.waits, 0);
    finish_all(jobs, threads, pool, 2);
}

// A client's jobs beyond its first under way draw below every other
// thread; its first, and another client's, at the priority of the thread
// that made the pool (as the connections' threads are). A job started
// when its client's others have ended is a first again.
TEST(FairPoolTurns, AClientsExtraJobsDrawBelowTheRest) {
    const auto niceness = [] {
        errno = 0;
        const int value = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
        return errno == 0 ? std::optional<int>(value) : std::nullopt;
    };
    const auto ours = niceness();
    ASSERT_TRUE(ours);
    if (*ours >= 19) GTEST_SKIP() << "SKIPPED: this test runs at the lowest priority, so nothing can run below it";
    Jobs jobs;
    std::mutex mutex;
    std::map<std::string, std::optional<int>> seen;
    const auto job = [&](std::string name) {
        return [&, name, inner = jobs.job(name)]() mutable {
            {
                std::lock_guard lock(mutex);
                seen[name] = niceness();
            }
            inner();
        };
    };
    asio::thread_pool threads(4);
    asio::thread_pool below(4);
    FairPool pool(threads, 4, 4, &below);
    const ReleaseAll release{jobs};
    pool.submit(client('A'), {}, job("A1"));
    pool.submit(client('A'), {}, job("A2"));
    pool.submit(client('A'), {}, job("A3"));
    pool.submit(client('B'), {}, job("B1"));
    ASSERT_EQ(jobs.started(4).size(), 4u);
    jobs.release("A1");
    jobs.release("A2");
    jobs.release("A3");
    ASSERT_TRUE(jobs.finished(3));
    ASSERT_TRUE(eventually([&] { return pool.running(client('A')) == 0; }));
    pool.submit(client('A'), {}, job("A4"));
    ASSERT_EQ(jobs.started(5).size(), 5u);
    jobs.release_all();
    ASSERT_TRUE(jobs.finished(5));
    threads.join();
    below.join();
    std::lock_guard lock(mutex);
    for (const auto& [name, below_the_rest] : std::vector<std::pair<std::string, bool>>{
             {"A1", false}, {"A2", true}, {"A3", true}, {"B1", false}, {"A4", false}}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(seen[name]);
        if (below_the_rest)
            EXPECT_GT(*seen[name], *ours);
        else
            EXPECT_EQ(*seen[name], *ours);
    }
}

}  // namespace
}  // namespace corvane::web::http::fair_pool_test
