#include "web/http/fair_pool.hpp"

#include <boost/asio/post.hpp>

#include <sched.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "web/http/shares.hpp"

namespace corvane::web::http {

unsigned usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

std::size_t default_turns() { return std::max<std::size_t>(4, 2 * std::size_t{usable_cores()}); }

struct FairPool::Core : std::enable_shared_from_this<Core> {
    Core(asio::thread_pool& threads, std::size_t turns) : threads(threads), turns(std::max<std::size_t>(turns, 1)) {}

    struct Entry;

    // Takes an abandoned job out of its line. It runs inside request_stop,
    // on the abandoning thread, and may destroy the entry that holds it (a
    // stop callback may be destroyed by its own run): it reads its members
    // before the call and nothing after.
    struct Withdraw {
        std::weak_ptr<Core> core;
        PeerGroup client;
        const Entry* entry;
        void operator()() const;
    };

    struct Entry {
        Entry(const PeerGroup& client, std::stop_token abandoned, Job job)
            : client(client), abandoned(std::move(abandoned)), job(std::move(job)) {}
        PeerGroup client;
        std::stop_token abandoned;
        Job job;
        std::uint64_t ticket = 0;  // its arrival, under the lock
        // Last: destroyed first, once a run of it on another thread has ended.
        std::optional<std::stop_callback<Withdraw>> on_abandon;
    };

    struct Line {
        std::size_t running = 0;
        std::deque<std::shared_ptr<Entry>> queued;  // in order of arrival
    };

    asio::thread_pool& threads;
    const std::size_t turns;

    mutable std::mutex mutex;
    std::unordered_map<PeerGroup, Line, PeerGroupHash> lines;  // clients that run or wait
    std::size_t running = 0;
    std::size_t queued = 0;
    std::uint64_t next_ticket = 0;
    bool closed = false;

    using Entries = std::vector<std::shared_ptr<Entry>>;

    // Under the lock: hands the free turns out in order; `start` gets the
    // jobs whose turn came, `dropped` those abandoned meanwhile (their stop
    // callbacks may be running on another thread, waiting for this lock).
    void take_turns_locked(Entries& start, Entries& dropped) {
        while (!closed && running < 2 * turns && queued > 0) {
            auto best = lines.end();
            for (auto it = lines.begin(); it != lines.end(); ++it) {
                if (it->second.queued.empty()) continue;
                if (best == lines.end() || it->second.running < best->second.running ||
                    (it->second.running == best->second.running &&
                     it->second.queued.front()->ticket < best->second.queued.front()->ticket))
                    best = it;
            }
            auto& line = best->second;
            // Past the turns only for a client that runs nothing (the one
            // running fewest runs something: nobody queued runs nothing).
            if (running >= turns && line.running > 0) break;
            auto entry = std::move(line.queued.front());
            line.queued.pop_front();
            --queued;
            if (entry->abandoned.stop_requested()) {
                if (line.running == 0 && line.queued.empty()) lines.erase(best);
                dropped.push_back(std::move(entry));
                continue;
            }
            ++running;
            ++line.running;
            start.push_back(std::move(entry));
        }
    }

    // Outside the lock: entries dropped here wait for their stop callbacks
    // to end, which take the lock.
    void launch(Entries& start, Entries& dropped) {
        dropped.clear();
        for (auto& entry : start) {
            entry->on_abandon.reset();
            asio::post(threads,
                       [turn = Turn{shared_from_this(), entry->client}, job = std::move(entry->job)]() mutable {
                           job();
                           job = nullptr;
                           turn.end();
                       });
        }
        start.clear();
    }

    void finished(const PeerGroup& client) {
        Entries start;
        Entries dropped;
        {
            std::lock_guard lock(mutex);
            --running;
            auto it = lines.find(client);
            if (it != lines.end()) {
                --it->second.running;
                if (it->second.running == 0 && it->second.queued.empty()) lines.erase(it);
            }
            take_turns_locked(start, dropped);
        }
        launch(start, dropped);
    }

    void withdraw(const PeerGroup& client, const Entry* entry) {
        std::shared_ptr<Entry> gone;
        {
            std::lock_guard lock(mutex);
            auto it = lines.find(client);
            if (it == lines.end()) return;
            auto& waiting = it->second.queued;
            auto at = std::find_if(waiting.begin(), waiting.end(), [&](const auto& e) { return e.get() == entry; });
            if (at == waiting.end()) return;  // started, or dropped already
            gone = std::move(*at);
            waiting.erase(at);
            --queued;
            if (it->second.running == 0 && waiting.empty()) lines.erase(it);
        }
        // `gone` goes here, outside the lock: its job unrun, and the stop
        // callback running this.
    }

    // A job's turn, given back when the job ends, or when the threads drop
    // it unrun (stopped).
    struct Turn {
        std::shared_ptr<Core> core;
        PeerGroup client;
        Turn(std::shared_ptr<Core> core, const PeerGroup& client) : core(std::move(core)), client(client) {}
        Turn(Turn&&) noexcept = default;
        Turn& operator=(Turn&&) = delete;
        Turn(const Turn&) = delete;
        ~Turn() { end(); }
        void end() {
            if (auto c = std::exchange(core, nullptr)) c->finished(client);
        }
    };
};

void FairPool::Core::Withdraw::operator()() const {
    const auto pool = core.lock();
    const PeerGroup who = client;
    const Entry* const which = entry;
    if (pool) pool->withdraw(who, which);
}

FairPool::FairPool(asio::thread_pool& threads, std::size_t turns)
    : threads_(threads), core_(std::make_shared<Core>(threads, turns)) {}

FairPool::~FairPool() {
    Core::Entries dropped;
    {
        std::lock_guard lock(core_->mutex);
        core_->closed = true;
        for (auto& [client, line] : core_->lines) {
            for (auto& entry : line.queued) dropped.push_back(std::move(entry));
            line.queued.clear();
        }
        std::erase_if(core_->lines, [](const auto& entry) { return entry.second.running == 0; });
        core_->queued = 0;
    }
}

std::size_t FairPool::turns() const { return core_->turns; }

bool FairPool::submit(const PeerGroup& client, std::stop_token abandoned, Job job) {
    if (abandoned.stop_requested()) return false;
    auto entry = std::make_shared<Core::Entry>(client, abandoned, std::move(job));
    const auto* const mine = entry.get();
    // Registered before the entry is in line, outside the lock: a stop that
    // comes first finds nothing to take out, and the look below sees it.
    entry->on_abandon.emplace(std::move(abandoned), Core::Withdraw{core_, client, entry.get()});
    Core::Entries start;
    Core::Entries dropped;
    {
        std::lock_guard lock(core_->mutex);
        if (core_->closed || entry->abandoned.stop_requested()) {
            dropped.push_back(std::move(entry));
        } else {
            entry->ticket = ++core_->next_ticket;
            core_->lines[client].queued.push_back(std::move(entry));
            ++core_->queued;
            core_->take_turns_locked(start, dropped);
        }
    }
    const auto among = [mine](const Core::Entries& entries) {
        return std::any_of(entries.begin(), entries.end(), [mine](const auto& e) { return e.get() == mine; });
    };
    const bool waits = !among(start) && !among(dropped);
    core_->launch(start, dropped);
    return waits;
}

std::size_t FairPool::running() const {
    std::lock_guard lock(core_->mutex);
    return core_->running;
}

std::size_t FairPool::queued() const {
    std::lock_guard lock(core_->mutex);
    return core_->queued;
}

std::size_t FairPool::running(const PeerGroup& client) const {
    std::lock_guard lock(core_->mutex);
    auto it = core_->lines.find(client);
    return it == core_->lines.end() ? 0 : it->second.running;
}

std::size_t FairPool::queued(const PeerGroup& client) const {
    std::lock_guard lock(core_->mutex);
    auto it = core_->lines.find(client);
    return it == core_->lines.end() ? 0 : it->second.queued.size();
}

}  // namespace corvane::web::http
