#include "web/http/fair_pool.hpp"

#include <boost/asio/post.hpp>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "web/http/job_stop.hpp"
#include "web/http/level_line.hpp"

namespace corvane::web::http {

unsigned usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

std::size_t default_turns() { return std::max<std::size_t>(4, 2 * std::size_t{usable_cores()}); }

namespace {

// How many steps of niceness a client's extra jobs run below the rest.
constexpr int job_niceness_step = 10;

// Once a thread: an unprivileged thread cannot raise its priority again, and
// `below`'s threads run only a client's extra jobs.
void draw_below() {
    static thread_local const bool lowered = [] {
        const auto self = static_cast<id_t>(::gettid());
        errno = 0;
        const int now = ::getpriority(PRIO_PROCESS, self);
        return errno == 0 && ::setpriority(PRIO_PROCESS, self, std::min(19, now + job_niceness_step)) == 0;
    }();
    (void)lowered;
}

}  // namespace

struct FairPool::Core : std::enable_shared_from_this<Core> {
    Core(asio::thread_pool& threads, std::size_t turns, std::size_t seats, asio::thread_pool* below)
        : threads(threads), below(below), turns(std::max<std::size_t>(turns, 1)), seats(seats) {}

    struct Entry;

    // Runs inside request_stop on the abandoning thread and may destroy the entry
    // holding it (a stop callback may be destroyed by its own run): it reads its
    // members before the call and nothing after.
    struct Withdraw {
        std::weak_ptr<Core> core;
        ClientKey client;
        const Entry* entry;
        void operator()() const;
    };

    struct Entry {
        Entry(const ClientKey& client, std::stop_token abandoned, Job job, WaitNote noted, bool bulk)
            : client(client),
              abandoned(std::move(abandoned)),
              job(std::move(job)),
              noted(std::move(noted)),
              bulk(bulk) {}
        ClientKey client;
        std::stop_token abandoned;
        Job job;
        WaitNote noted;
        bool bulk;
        std::optional<JobWait> told;  // what `noted` was told last, under the lock
        std::uint64_t ticket = 0;     // its arrival, under the lock
        bool extra = false;           // started while its client had others under way
        // Last: destroyed first, once a run of it on another thread has ended.
        std::optional<std::stop_callback<Withdraw>> on_abandon;
    };

    // A started job waiting, on its thread, for its turn again.
    struct Return {
        std::uint64_t ticket;  // its job's arrival
        enum { waiting, granted, released } state = waiting;
    };

    struct Line {
        std::size_t outside = 0;  // started jobs waiting on the daemon now
        std::size_t bulk = 0;     // its bulk jobs running
        // In order of arrival, each kind apart: a job waits behind its own kind only.
        std::array<std::deque<std::shared_ptr<Entry>>, 2> queued;  // [bulk]
        std::deque<Return*> returning;                             // in order of their jobs' arrival
        [[nodiscard]] bool waiting() const { return !queued[0].empty() || !queued[1].empty(); }
    };
    using Lines = std::unordered_map<ClientKey, Line, ClientKeyHash>;

    enum class Next : std::uint8_t { back, job, bulk };
    struct Candidate {
        Lines::iterator line;
        Next next;
    };

    asio::thread_pool& threads;
    asio::thread_pool* const below;  // for extra jobs; none: on `threads`
    const std::size_t turns;
    const std::size_t seats;  // the threads; 0: no job gives its turn back

    mutable std::mutex mutex;
    std::condition_variable returned;  // a Return's state moved on
    std::condition_variable seated;    // a job came back from outside, or a client is alone
    Lines lines;                       // clients that run or wait
    // Jobs in a turn, and jobs started and not ended (in a turn or aside, each holding a thread).
    Tally running;
    Tally under_way;
    std::size_t bulk_running = 0;
    std::size_t queued = 0;
    std::size_t returning = 0;
    std::uint64_t next_ticket = 0;
    bool closed = false;
    LevelLine<Candidate> candidates;  // take_turns_locked's, kept for their room

    using Entries = std::vector<std::shared_ptr<Entry>>;

    [[nodiscard]] bool idle(const ClientKey& client, const Line& line) const {
        return under_way.held(client) == 0 && !line.waiting() && line.returning.empty();
    }

    // A note that cannot be posted (no memory) is lost, its owner's standing left
    // as it was: a stop's withdrawal, which tells the next in line, never throws.
    static void tell_locked(Entry& entry, JobWait where) noexcept {
        if (!entry.noted || entry.told == where) return;
        entry.told = where;
        try {
            entry.noted(where);
        } catch (...) {}
    }
    // After anything that may move a line: its first of a kind waits on its own
    // client while that runs some of the kind; those behind it were told as they joined.
    void tell_fronts_locked() {
        for (auto& [client, line] : lines)
            for (const bool bulk : {false, true}) {
                const auto& waiting = line.queued[bulk];
                if (waiting.empty()) continue;
                const auto own = bulk ? line.bulk : running.held(client) - line.bulk;
                tell_locked(*waiting.front(), own > 0 ? JobWait::own_line : JobWait::others);
            }
    }

    // The threads, and no more than lets a client alone keep the daemon busy (it
    // answers many at once) while its pages are drawn.
    [[nodiscard]] std::size_t under_way_bound() const { return seats > 0 ? std::min(seats, 4 * turns) : 4 * turns; }

    // A client left alone may send all its jobs waiting to the daemon.
    void erase_locked(Lines::iterator it) {
        lines.erase(it);
        if (lines.size() == 1) seated.notify_all();
    }

    Line& line_locked(const ClientKey& client) { return lines.try_emplace(client).first->second; }

    // A client over its share waits even with threads free (a started job is not
    // taken back); a site with none under way may start one: the threads bound those.
    [[nodiscard]] bool within_share_locked(const ClientKey& client) const {
        return under_way.held(client, Level::site) == 0 || under_way.within(client, 1, under_way_bound());
    }

    [[nodiscard]] bool turn_for_locked(const ClientKey& client) const {
        const auto now = running.held();
        return now < turns || (now < 2 * turns && running.within(client, 1, turns));
    }

    // `kept`: in a place kept from bulk jobs, whatever the turns. A job coming back
    // holds its thread already; a new one needs one left (those aside hold theirs).
    [[nodiscard]] bool may_take_locked(const ClientKey& client, bool coming_back, bool kept) const {
        if (!kept && !turn_for_locked(client)) return false;
        if (coming_back) return true;
        if (seats > 0 && under_way.held() >= seats) return false;
        return kept || within_share_locked(client);
    }

    // All but a quarter of the places (twice the turns), at least one kept for other jobs.
    [[nodiscard]] std::size_t bulk_places() const {
        const auto places = 2 * turns;
        return places - std::max<std::size_t>(1, places / 4);
    }
    // A kept place for other jobs: bulk ones never step aside, so the rest under way are the others.
    [[nodiscard]] bool kept_place_locked() const { return under_way.held() - bulk_running < 2 * turns - bulk_places(); }

    // Whose turn it is, in the header's order (level_line.hpp); `ended` is the
    // client whose job just let its turn go, so turns go round.
    [[nodiscard]] std::optional<Candidate> choose_locked(const ClientKey* ended) {
        candidates.clear();
        const bool kept = kept_place_locked();
        for (auto it = lines.begin(); it != lines.end(); ++it) {
            const auto& client = it->first;
            auto& line = it->second;
            if (!line.returning.empty() && may_take_locked(client, true, false))
                candidates.add(client, line.returning.front()->ticket, {it, Next::back});
            if (!line.queued[0].empty() && may_take_locked(client, false, kept))
                candidates.add(client, line.queued[0].front()->ticket, {it, Next::job});
            if (!line.queued[1].empty() && bulk_running < bulk_places() && may_take_locked(client, false, false))
                candidates.add(client, line.queued[1].front()->ticket, {it, Next::bulk});
        }
        const auto* first = candidates.first([&](const ClientKey& key, Level level) {
            return 2 * std::uint64_t{running.held(key, level)} + (ended && ended->at(level) == key.at(level) ? 1 : 0);
        });
        if (!first) return std::nullopt;
        return first->item;
    }

    // `dropped` gets jobs abandoned meanwhile (their stop callbacks may be waiting
    // for this lock on another thread). True when a returning job's turn came.
    bool take_turns_locked(Entries& start, Entries& dropped, const ClientKey* ended = nullptr) {
        bool woke = false;
        while (!closed && (queued > 0 || returning > 0)) {
            const auto chosen = choose_locked(ended);
            if (!chosen) break;
            const auto& client = chosen->line->first;
            auto& line = chosen->line->second;
            if (chosen->next == Next::back) {
                line.returning.front()->state = Return::granted;
                line.returning.pop_front();
                --returning;
                running.add(client, 1);
                woke = true;
                continue;
            }
            auto& waiting = line.queued[chosen->next == Next::bulk];
            auto entry = std::move(waiting.front());
            waiting.pop_front();
            --queued;
            if (entry->abandoned.stop_requested()) {
                if (idle(client, line)) erase_locked(chosen->line);
                dropped.push_back(std::move(entry));
                continue;
            }
            entry->extra = under_way.held(client, Level::site) > 0;
            running.add(client, 1);
            under_way.add(client, 1);
            if (entry->bulk) {
                ++bulk_running;
                ++line.bulk;
            }
            start.push_back(std::move(entry));
        }
        tell_fronts_locked();
        return woke;
    }

    // Outside the lock: dropped entries wait for their stop callbacks, which take it.
    void launch(Entries& start, Entries& dropped, bool woke) {
        if (woke) returned.notify_all();
        dropped.clear();
        for (auto& entry : start) {
            entry->on_abandon.reset();
            // Before the job is posted: its end is told after this.
            tell_locked(*entry, JobWait::started);
            entry->noted = nullptr;
            const bool lowered = entry->extra && below != nullptr;
            asio::post(lowered ? *below : threads,
                       [turn = Turn{shared_from_this(), entry->client, entry->ticket, entry->bulk},
                        job = std::move(entry->job), lowered]() mutable {
                           if (lowered) draw_below();
                           {
                               const JobTurnScope scope(&turn);
                               job();
                           }
                           job = nullptr;
                           turn.end();
                       });
        }
        start.clear();
    }

    // One giving its turn back (keeping its thread) goes outside at once when there
    // is room (true), before the job its turn goes to can.
    bool let_go(const ClientKey& client, bool to_come_back, bool bulk = false) {
        Entries start;
        Entries dropped;
        bool woke = false;
        bool out = false;
        {
            std::lock_guard lock(mutex);
            running.remove(client, 1);
            if (!to_come_back) under_way.remove(client, 1);
            auto it = lines.find(client);
            if (bulk) {
                --bulk_running;
                if (it != lines.end()) --it->second.bulk;
            }
            if (it != lines.end()) {
                if (to_come_back) {
                    out = room_outside_locked(it->second);
                    if (out) ++it->second.outside;
                } else if (idle(client, it->second)) {
                    erase_locked(it);
                }
            }
            woke = take_turns_locked(start, dropped, &client);
        }
        launch(start, dropped, woke);
        return out;
    }

    // The daemon's answers are shared in turn as the cores are; a client alone may have them all.
    [[nodiscard]] bool room_outside_locked(const Line& line) const {
        return line.outside < turns || lines.size() == 1 || closed;
    }

    // The console's wait, not the request's; told to the job's memory outside the lock (it takes the shares').
    template <class Ready>
    static void wait_as_console(std::unique_lock<std::mutex>& lock, std::condition_variable& changed, Ready ready) {
        if (ready()) return;
        auto* memory = detail::current_job_memory;
        lock.unlock();
        if (memory) memory->wait_begins();
        lock.lock();
        changed.wait(lock, ready);
        lock.unlock();
        if (memory) memory->wait_ends();
        lock.lock();
    }

    void go_out(const ClientKey& client) {
        std::unique_lock lock(mutex);
        auto& line = line_locked(client);
        wait_as_console(lock, seated, [&] { return room_outside_locked(line); });
        ++line.outside;
    }

    // First among its client's. False when the pool closed meanwhile: go on without one.
    bool come_back(const ClientKey& client, std::uint64_t ticket) {
        Return mine{ticket};
        Entries start;
        Entries dropped;
        bool woke = false;
        std::unique_lock lock(mutex);
        --line_locked(client).outside;
        seated.notify_all();
        if (!closed) {
            auto& line = line_locked(client);
            auto at = std::find_if(line.returning.begin(), line.returning.end(),
                                   [ticket](const Return* r) { return r->ticket > ticket; });
            line.returning.insert(at, &mine);
            ++returning;
            woke = take_turns_locked(start, dropped);
        }
        if (mine.state == Return::waiting && !closed) {
            lock.unlock();
            launch(start, dropped, woke);
            lock.lock();
            wait_as_console(lock, returned, [&] { return mine.state != Return::waiting; });
            return mine.state == Return::granted;
        }
        if (mine.state == Return::waiting) {  // closed
            under_way.remove(client, 1);
            auto it = lines.find(client);
            if (it != lines.end() && idle(client, it->second)) erase_locked(it);
            return false;
        }
        lock.unlock();
        launch(start, dropped, woke);
        return true;
    }

    Entries close() {
        Entries dropped;
        {
            std::lock_guard lock(mutex);
            closed = true;
            for (auto& [client, line] : lines) {
                for (auto& waiting : line.queued) {
                    for (auto& entry : waiting) dropped.push_back(std::move(entry));
                    waiting.clear();
                }
                for (auto* r : line.returning) r->state = Return::released;
                under_way.remove(client, line.returning.size());
                line.returning.clear();
            }
            for (auto it = lines.begin(); it != lines.end();) {
                auto at = it++;
                if (idle(at->first, at->second)) erase_locked(at);
            }
            queued = 0;
            returning = 0;
        }
        returned.notify_all();
        seated.notify_all();
        return dropped;
    }

    void withdraw(const ClientKey& client, const Entry* entry) {
        std::shared_ptr<Entry> gone;
        {
            std::lock_guard lock(mutex);
            auto it = lines.find(client);
            if (it == lines.end()) return;
            // Looked for, not read: it may have started, or been dropped.
            for (auto& waiting : it->second.queued) {
                auto at = std::find_if(waiting.begin(), waiting.end(), [&](const auto& e) { return e.get() == entry; });
                if (at == waiting.end()) continue;
                gone = std::move(*at);
                waiting.erase(at);
                break;
            }
            if (!gone) return;  // started, or dropped already
            --queued;
            if (idle(client, it->second)) erase_locked(it);
            tell_fronts_locked();
        }
        // `gone` goes here, outside the lock: its job unrun, and the stop callback running this.
    }

    // Given back when the job ends or the threads drop it unrun; given back and
    // taken again around the job's waits outside the console (JobAside).
    struct Turn final : JobTurn {
        std::shared_ptr<Core> core;
        ClientKey client;
        std::uint64_t ticket;
        bool bulk;  // keeps its turn through its waits
        bool holds = true;
        Turn(std::shared_ptr<Core> core, const ClientKey& client, std::uint64_t ticket, bool bulk)
            : core(std::move(core)), client(client), ticket(ticket), bulk(bulk) {}
        Turn(Turn&& other) noexcept
            : core(std::move(other.core)),
              client(other.client),
              ticket(other.ticket),
              bulk(other.bulk),
              holds(other.holds) {}
        Turn& operator=(Turn&&) = delete;
        Turn(const Turn&) = delete;
        ~Turn() override { end(); }
        bool step_aside() override {
            if (!core || !holds || core->seats == 0 || bulk) return false;
            holds = false;
            if (!core->let_go(client, true)) core->go_out(client);
            return true;
        }
        void step_back() override {
            if (core && !holds) holds = core->come_back(client, ticket);
        }
        void end() {
            auto c = std::exchange(core, nullptr);
            if (c && holds) c->let_go(client, false, bulk);
        }
    };
};

void FairPool::Core::Withdraw::operator()() const {
    const auto pool = core.lock();
    const ClientKey who = client;
    const Entry* const which = entry;
    if (pool) pool->withdraw(who, which);
}

FairPool::FairPool(asio::thread_pool& threads, std::size_t turns, std::size_t seats, asio::thread_pool* below)
    : threads_(threads), core_(std::make_shared<Core>(threads, turns, seats, below)) {}

FairPool::~FairPool() { close(); }

void FairPool::close() { (void)core_->close(); }

std::size_t FairPool::turns() const { return core_->turns; }

std::size_t FairPool::bulk_places() const { return core_->bulk_places(); }

bool FairPool::submit(const ClientKey& client, std::stop_token abandoned, Job job, WaitNote noted, Kind kind) {
    if (abandoned.stop_requested()) return false;
    auto entry = std::make_shared<Core::Entry>(client, abandoned, std::move(job), std::move(noted), kind == Kind::bulk);
    const auto* const mine = entry.get();
    // Registered before the entry is in line, outside the lock: a stop that
    // comes first finds nothing to take out, and the look below sees it.
    entry->on_abandon.emplace(std::move(abandoned), Core::Withdraw{core_, client, entry.get()});
    Core::Entries start;
    Core::Entries dropped;
    bool woke = false;
    {
        std::lock_guard lock(core_->mutex);
        if (core_->closed || entry->abandoned.stop_requested()) {
            dropped.push_back(std::move(entry));
        } else {
            entry->ticket = ++core_->next_ticket;
            auto& line = core_->line_locked(client);
            // Behind its kind already in line; a first is told by take_turns_locked.
            auto& waiting = line.queued[entry->bulk];
            if (!waiting.empty()) Core::tell_locked(*entry, JobWait::own_line);
            waiting.push_back(std::move(entry));
            ++core_->queued;
            woke = core_->take_turns_locked(start, dropped);
        }
    }
    const auto among = [mine](const Core::Entries& entries) {
        return std::any_of(entries.begin(), entries.end(), [mine](const auto& e) { return e.get() == mine; });
    };
    const bool waits = !among(start) && !among(dropped);
    core_->launch(start, dropped, woke);
    return waits;
}

std::size_t FairPool::running() const {
    std::lock_guard lock(core_->mutex);
    return core_->running.held();
}

std::size_t FairPool::queued() const {
    std::lock_guard lock(core_->mutex);
    return core_->queued;
}

std::size_t FairPool::running(const ClientKey& client) const {
    std::lock_guard lock(core_->mutex);
    return core_->running.held(client);
}

std::size_t FairPool::queued(const ClientKey& client) const {
    std::lock_guard lock(core_->mutex);
    auto it = core_->lines.find(client);
    return it == core_->lines.end() ? 0 : it->second.queued[0].size() + it->second.queued[1].size();
}

}  // namespace corvane::web::http
