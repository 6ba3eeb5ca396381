#include "web/http/fair_pool.hpp"

#include <boost/asio/post.hpp>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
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

namespace {

// How many steps of niceness a client's extra jobs run below the rest.
constexpr int job_niceness_step = 10;

// A client's jobs beyond its first draw below everything else: the threads
// that serve connections and every client's first job, so that a client
// with one page in hand is not slowed by another's many. Once a thread: an
// unprivileged thread may lower its priority but not raise it again, and
// those threads run only such jobs.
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

    // Takes an abandoned job out of its line. It runs inside request_stop,
    // on the abandoning thread, and may destroy the entry that holds it (a
    // stop callback may be destroyed by its own run): it reads its members
    // before the call and nothing after.
    struct Withdraw {
        std::weak_ptr<Core> core;
        ClientKey client;
        const Entry* entry;
        void operator()() const;
    };

    struct Entry {
        Entry(const ClientKey& client, std::stop_token abandoned, Job job, WaitNote noted)
            : client(client), abandoned(std::move(abandoned)), job(std::move(job)), noted(std::move(noted)) {}
        ClientKey client;
        std::stop_token abandoned;
        Job job;
        WaitNote noted;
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
        std::size_t running = 0;  // jobs in a turn
        // Started jobs that gave their turn back (waiting outside, or for
        // the turn again): they hold a thread each.
        std::size_t aside = 0;
        std::size_t outside = 0;                    // of those, waiting on the daemon now
        std::deque<std::shared_ptr<Entry>> queued;  // in order of arrival
        std::deque<Return*> returning;              // in order of their jobs' arrival
        [[nodiscard]] std::size_t under_way() const { return running + aside; }
        [[nodiscard]] std::uint64_t first() const {
            return returning.empty() ? queued.front()->ticket : returning.front()->ticket;
        }
        [[nodiscard]] bool idle() const { return running == 0 && aside == 0 && queued.empty() && returning.empty(); }
    };

    asio::thread_pool& threads;
    asio::thread_pool* const below;  // for extra jobs; none: on `threads`
    const std::size_t turns;
    const std::size_t seats;  // the threads; 0: no job gives its turn back

    mutable std::mutex mutex;
    std::condition_variable returned;                          // a Return's state moved on
    std::condition_variable seated;                            // a job came back from outside, or a client is alone
    std::unordered_map<ClientKey, Line, ClientKeyHash> lines;  // clients that run or wait
    // Per /64 (of addresses in one): its addresses' lines, and their jobs in a turn.
    struct Segment {
        std::size_t lines = 0;
        std::size_t running = 0;
        std::size_t aside = 0;
    };
    std::unordered_map<ClientKey, Segment, ClientKeyHash> segments;
    std::size_t running = 0;
    std::size_t aside = 0;
    std::size_t queued = 0;
    std::size_t returning = 0;
    std::uint64_t next_ticket = 0;
    bool closed = false;

    using Entries = std::vector<std::shared_ptr<Entry>>;

    // Under the lock: tells a waiting job where it stands, if that changed.
    // A note that cannot be posted (no memory) is lost: its owner's
    // standing stays as it was, and a stop's withdrawal, which tells the
    // next in line, never throws.
    static void tell_locked(Entry& entry, JobWait where) noexcept {
        if (!entry.noted || entry.told == where) return;
        entry.told = where;
        try {
            entry.noted(where);
        } catch (...) {}
    }
    // Under the lock, after anything that may move a line: a line's first
    // waits behind its own client's jobs while its client runs some, and
    // only for other clients' turns otherwise; those behind it wait behind
    // it (told so as they join the line).
    void tell_fronts_locked() {
        for (auto& [client, line] : lines)
            if (!line.queued.empty())
                tell_locked(*line.queued.front(), line.running > 0 ? JobWait::own_line : JobWait::others);
    }

    // A client's jobs under way at most: enough for a client alone to keep
    // the daemon busy (it answers many at once) while its pages are drawn.
    [[nodiscard]] std::size_t under_way_bound() const { return 4 * turns; }

    // A client left alone may send all its jobs waiting to the daemon.
    void erase_locked(std::unordered_map<ClientKey, Line, ClientKeyHash>::iterator it) {
        if (in_segment(it->first)) {
            auto segment = segments.find(segment_of(it->first));
            if (segment != segments.end() && --segment->second.lines == 0) segments.erase(segment);
        }
        lines.erase(it);
        if (lines.size() == 1) seated.notify_all();
    }

    Line& line_locked(const ClientKey& client) {
        auto [it, added] = lines.try_emplace(client);
        if (added && in_segment(client)) ++segments[segment_of(client)].lines;
        return it->second;
    }

    void ran_locked(const ClientKey& client, bool more) { count_locked(client, &Segment::running, more ? 1 : -1); }
    void aside_locked(const ClientKey& client, std::ptrdiff_t by) { count_locked(client, &Segment::aside, by); }
    void count_locked(const ClientKey& client, std::size_t Segment::*what, std::ptrdiff_t by) {
        if (!in_segment(client)) return;
        auto it = segments.find(segment_of(client));
        if (it == segments.end()) return;
        auto& n = it->second.*what;
        n = by >= 0 ? n + static_cast<std::size_t>(by) : n - std::min(n, static_cast<std::size_t>(-by));
    }

    // The threads too: a /64's addresses together hold at most three
    // quarters of them under way (in a turn or aside) when it has several;
    // one address alone is bound as any client is.
    [[nodiscard]] bool segment_seated_locked(const ClientKey& client) const {
        if (seats == 0 || !in_segment(client)) return false;
        const auto it = segments.find(segment_of(client));
        return it != segments.end() && it->second.lines > 1 &&
               it->second.running + it->second.aside >= segment_bound(seats);
    }

    // A /64's addresses together run at most three quarters of the turns
    // (shares.hpp segment_bound) while others wait. At that bound, a line
    // of the /64 that runs its part of it or more (the bound divided among
    // the /64's lines) waits behind every other client, and takes no turn
    // past the turns; one within its part is served as any client is.
    [[nodiscard]] bool held_back_locked(const ClientKey& client, const Line& line) const {
        if (!in_segment(client)) return false;
        const auto it = segments.find(segment_of(client));
        if (it == segments.end()) return false;
        const auto bound = segment_bound(turns);
        if (it->second.running < bound) return false;
        return line.running + 1 > bound / std::max<std::size_t>(it->second.lines, 1);
    }

    // Whether `line`'s first may take a turn now: while turns are left, or
    // past them, up to as many again, for a client with none. A job back
    // from its wait holds its thread already; a new one needs a thread left
    // (those aside hold theirs) and its client under its bound of jobs
    // under way.
    [[nodiscard]] bool may_take_locked(const Line& line, bool coming_back, bool held_back, bool seated) const {
        if (running >= turns && (running >= 2 * turns || line.running > 0 || held_back)) return false;
        if (coming_back) return true;
        if (seats > 0 && (running + aside >= seats || seated)) return false;
        return line.under_way() < under_way_bound();
    }

    // Under the lock: hands the free turns out in order; `start` gets the
    // jobs whose turn came, `dropped` those abandoned meanwhile (their stop
    // callbacks may be running on another thread, waiting for this lock).
    // True when a returning job's turn came.
    bool take_turns_locked(Entries& start, Entries& dropped) {
        bool woke = false;
        while (!closed && (queued > 0 || returning > 0)) {
            auto best = lines.end();
            bool best_held_back = false;
            for (auto it = lines.begin(); it != lines.end(); ++it) {
                const auto& line = it->second;
                const bool back = !line.returning.empty();
                if (!back && line.queued.empty()) continue;
                const bool held_back = held_back_locked(it->first, line);
                if (!may_take_locked(line, back, held_back, segment_seated_locked(it->first))) continue;
                if (best == lines.end() || (!held_back && best_held_back) ||
                    (held_back == best_held_back &&
                     (line.under_way() < best->second.under_way() ||
                      (line.under_way() == best->second.under_way() && line.first() < best->second.first())))) {
                    best = it;
                    best_held_back = held_back;
                }
            }
            if (best == lines.end()) break;
            auto& line = best->second;
            if (!line.returning.empty()) {
                line.returning.front()->state = Return::granted;
                line.returning.pop_front();
                --returning;
                --line.aside;
                --aside;
                aside_locked(best->first, -1);
                ++line.running;
                ++running;
                ran_locked(best->first, true);
                woke = true;
                continue;
            }
            auto entry = std::move(line.queued.front());
            line.queued.pop_front();
            --queued;
            if (entry->abandoned.stop_requested()) {
                if (line.idle()) erase_locked(best);
                dropped.push_back(std::move(entry));
                continue;
            }
            entry->extra = line.under_way() > 0;
            ++running;
            ++line.running;
            ran_locked(best->first, true);
            start.push_back(std::move(entry));
        }
        tell_fronts_locked();
        return woke;
    }

    // Outside the lock: entries dropped here wait for their stop callbacks
    // to end, which take the lock.
    void launch(Entries& start, Entries& dropped, bool woke) {
        if (woke) returned.notify_all();
        dropped.clear();
        for (auto& entry : start) {
            entry->on_abandon.reset();
            // Before the job is posted: its end is told after this.
            tell_locked(*entry, JobWait::started);
            entry->noted = nullptr;
            const bool lowered = entry->extra && below != nullptr;
            asio::post(lowered ? *below : threads, [turn = Turn{shared_from_this(), entry->client, entry->ticket},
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

    // `client`'s job gives its turn back (holding its thread) or ends. One
    // that gives it back goes outside at once when there is room for it
    // (true), before the job its turn goes to can.
    bool let_go(const ClientKey& client, bool to_come_back) {
        Entries start;
        Entries dropped;
        bool woke = false;
        bool out = false;
        {
            std::lock_guard lock(mutex);
            --running;
            ran_locked(client, false);
            auto it = lines.find(client);
            if (it != lines.end()) {
                --it->second.running;
                if (to_come_back) {
                    ++it->second.aside;
                    ++aside;
                    aside_locked(client, 1);
                    out = room_outside_locked(it->second);
                    if (out) ++it->second.outside;
                } else if (it->second.idle()) {
                    erase_locked(it);
                }
            }
            woke = take_turns_locked(start, dropped);
        }
        launch(start, dropped, woke);
        return out;
    }

    // A job that gave its turn back goes outside while its client has
    // fewer than the turns of its jobs there, or is the only client: the
    // daemon's answers are shared in turn as the cores are, and a client
    // alone may use all the console asks of it at once.
    [[nodiscard]] bool room_outside_locked(const Line& line) const {
        return line.outside < turns || lines.size() == 1 || closed;
    }

    // Waits on `changed`, with `lock` held, until `ready`. The wait is the
    // console's, not the request's own time (the job's memory says so,
    // outside the lock: it takes the shares' own).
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

    // Waits for that room.
    void go_out(const ClientKey& client) {
        std::unique_lock lock(mutex);
        auto& line = line_locked(client);
        wait_as_console(lock, seated, [&] { return room_outside_locked(line); });
        ++line.outside;
    }

    // A job that gave its turn back waits for it again, first among its
    // client's. False when the pool has closed meanwhile: the job goes on
    // without one.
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
            auto it = lines.find(client);
            if (it != lines.end()) {
                --it->second.aside;
                aside_locked(client, -1);
                if (it->second.idle()) erase_locked(it);
            }
            --aside;
            return false;
        }
        lock.unlock();
        launch(start, dropped, woke);
        return true;
    }

    // Jobs in line are dropped unrun, and jobs waiting for their turn again
    // go on without one: the threads may stop before any turn comes.
    Entries close() {
        Entries dropped;
        {
            std::lock_guard lock(mutex);
            closed = true;
            for (auto& [client, line] : lines) {
                for (auto& entry : line.queued) dropped.push_back(std::move(entry));
                line.queued.clear();
                for (auto* r : line.returning) r->state = Return::released;
                line.aside -= line.returning.size();
                aside -= line.returning.size();
                aside_locked(client, -static_cast<std::ptrdiff_t>(line.returning.size()));
                line.returning.clear();
            }
            for (auto it = lines.begin(); it != lines.end();) {
                auto at = it++;
                if (at->second.idle()) erase_locked(at);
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
            auto& waiting = it->second.queued;
            auto at = std::find_if(waiting.begin(), waiting.end(), [&](const auto& e) { return e.get() == entry; });
            if (at == waiting.end()) return;  // started, or dropped already
            gone = std::move(*at);
            waiting.erase(at);
            --queued;
            if (it->second.idle()) erase_locked(it);
            tell_fronts_locked();
        }
        // `gone` goes here, outside the lock: its job unrun, and the stop
        // callback running this.
    }

    // A job's turn, given back when the job ends, or when the threads drop
    // it unrun (stopped); given back and taken again around the job's
    // waits outside the console (JobAside).
    struct Turn final : JobTurn {
        std::shared_ptr<Core> core;
        ClientKey client;
        std::uint64_t ticket;
        bool holds = true;
        Turn(std::shared_ptr<Core> core, const ClientKey& client, std::uint64_t ticket)
            : core(std::move(core)), client(client), ticket(ticket) {}
        Turn(Turn&& other) noexcept
            : core(std::move(other.core)), client(other.client), ticket(other.ticket), holds(other.holds) {}
        Turn& operator=(Turn&&) = delete;
        Turn(const Turn&) = delete;
        ~Turn() override { end(); }
        bool step_aside() override {
            if (!core || !holds || core->seats == 0) return false;
            holds = false;
            if (!core->let_go(client, true)) core->go_out(client);
            return true;
        }
        void step_back() override {
            if (core && !holds) holds = core->come_back(client, ticket);
        }
        void end() {
            auto c = std::exchange(core, nullptr);
            if (c && holds) c->let_go(client, false);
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

bool FairPool::submit(const ClientKey& client, std::stop_token abandoned, Job job, WaitNote noted) {
    if (abandoned.stop_requested()) return false;
    auto entry = std::make_shared<Core::Entry>(client, abandoned, std::move(job), std::move(noted));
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
            // Behind its client's jobs already in line; a first is told by
            // take_turns_locked, unless it starts.
            if (!line.queued.empty()) Core::tell_locked(*entry, JobWait::own_line);
            line.queued.push_back(std::move(entry));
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
    return core_->running;
}

std::size_t FairPool::queued() const {
    std::lock_guard lock(core_->mutex);
    return core_->queued;
}

std::size_t FairPool::running(const ClientKey& client) const {
    std::lock_guard lock(core_->mutex);
    auto it = core_->lines.find(client);
    return it == core_->lines.end() ? 0 : it->second.running;
}

std::size_t FairPool::queued(const ClientKey& client) const {
    std::lock_guard lock(core_->mutex);
    auto it = core_->lines.find(client);
    return it == core_->lines.end() ? 0 : it->second.queued.size();
}

}  // namespace corvane::web::http
