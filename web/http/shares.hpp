#pragma once
// What the console's clients share, who holds how much of it, and who gives
// way when some runs short; the connections only report what they hold,
// what they are doing and when their client last made progress. Resources:
// slots (connections), handshakes (TLS handshakes in progress), answers
// (admission reservations, what jobs build beyond them, built answers until
// taken, the HTTP/2 writer's unsent bytes) and requests (heads and bodies,
// and each connection's own memory while it lives).
//
// Each is divided by the one model (clients.hpp): a client within its part
// is never refused, cut or made to wait for another. Who gives way: what has
// proved least first, then whoever is most over its part (Shares::choose);
// for memory, only a holding that made no progress for `progress_grace` or
// is taken too slowly, and a connection whose handler runs sheds instead.
//
// A take leaves room for all that waits in the resource's line, making room
// where it must; failing that, a client within its part may take memory past
// the limit while nobody waits. A client with a request of its own in the
// line takes nothing beside it (its small requests would starve its large
// one). The line serves the clients holding least first (level_line.hpp);
// one that cannot be granted holds up nobody behind it who is within their
// part or fits beside what those passed over ask (a small ask never takes
// what a larger one waits for).
//
// Bounds kept elsewhere: h2_session.cpp (HTTP/2 turns, stream bytes,
// stalls, resets, the shed), pipeline.cpp serve (admission), fair_pool.hpp,
// spill.hpp, handshake_turns.hpp, server.cpp plan_descriptors.

#include <boost/asio/ip/address.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "web/http/clients.hpp"
#include "web/http/level_line.hpp"

namespace corvane::web::http {

namespace asio = boost::asio;

enum class Resource : std::uint8_t { slots = 0, handshakes = 1, answers = 2, requests = 3 };
inline constexpr std::size_t resource_count = 4;
[[nodiscard]] std::string_view resource_name(Resource r);

// What a connection is doing, as the shares see it.
enum class Standing : std::uint8_t {
    idle = 0,     // no complete request head: idle, handshake, preface, head under way
    waiting = 1,  // its answers (or a request body, or an interim answer) wait on its client
    working = 2,  // a handler runs: never cut
    // a request waits its turn for room: a close would lose nothing, so a
    // full table may take its slot, but memory makes it shed, not close
    queued = 3,
};

// What the connection does when it must give way; called on no particular
// thread (implementations post to their own strand).
class Holder {
public:
    virtual ~Holder() = default;
    virtual void cut() = 0;  // close now
    // Instead of a close for answers while a handler runs: resets the answers
    // stalled for `grace`, giving their bytes back; its handlers go on.
    virtual void shed(std::chrono::steady_clock::duration grace) = 0;
};

// One connection's account: its holdings (kept by Shares, under its lock),
// its standing and its client's last progress (published by the connection).
class Tenant {
public:
    using Clock = std::chrono::steady_clock;

    // `since`: when it became idle, or its client's last progress while
    // waiting. False once it was chosen to give way: it takes nothing more.
    [[nodiscard]] bool stand(Standing standing, Clock::time_point since);
    // Its TLS handshake is done, or a request came whole (standing not idle).
    void proved() { proven_.store(true, std::memory_order_relaxed); }
    [[nodiscard]] bool proven() const { return proven_.load(std::memory_order_relaxed); }
    // A request came with a valid session, the strongest proof: within its
    // client's part it gives way after every connection that has not.
    void vouch() {
        proved();
        vouched_.store(true, std::memory_order_relaxed);
    }
    [[nodiscard]] bool vouched() const { return vouched_.load(std::memory_order_relaxed); }
    void progressed(Clock::time_point at = Clock::now());
    // An answer, or a piece that waited on us, begins: progress; its pace starts here.
    void began(Clock::time_point at);
    [[nodiscard]] Clock::time_point progress() const;
    // The client sent request bytes: progress for its request memory only.
    void sent(Clock::time_point at = Clock::now());
    [[nodiscard]] Clock::time_point sent_at() const;
    // Progress is what the client takes, not what the kernel accepts: a send
    // buffer may hold a slow reader's next megabytes for seconds. So a
    // watched socket's progress is also the bytes its client acknowledged.
    void watch(int fd);
    void unwatch();
    // Stamps progress `now` if the client acknowledged more since the last look.
    Clock::time_point refresh(Clock::time_point now = Clock::now());
    // For a write under way an emptied socket is progress too: the write waits
    // on our side. Only the writer's watch asks: a shut HTTP/2 window empties
    // it too, and that waits on the client.
    Clock::time_point refresh_writing(Clock::time_point now = Clock::now());
    // Its client's acknowledged total at `at`: progress if more; a pace mark.
    void acknowledged(std::uint64_t total, Clock::time_point at);
    // What its client took since a mark at least a grace old, and over how
    // long: one to two graces for a client looked at often. A look finding
    // its socket emptied, no shut window holding answers back, restarts it:
    // the client took all it was given and waits on us.
    struct Pace {
        std::uint64_t taken = 0;
        Clock::duration over{};
    };
    [[nodiscard]] std::optional<Pace> pace(Clock::time_point now);
    // Some answer of it waits on a flow-control window its client keeps shut.
    void window_shut(bool shut) { window_shut_.store(shut, std::memory_order_relaxed); }
    [[nodiscard]] bool claimed() const { return state_.load() == claimed_state; }
    // An account of a request's jobs (Shares::join_job): never chosen to give way.
    [[nodiscard]] bool job() const { return job_; }
    [[nodiscard]] const ClientKey& client() const { return client_; }
    // A snapshot: written only under the shares' lock (Shares::count).
    [[nodiscard]] std::size_t holds(Resource r) const { return held_[static_cast<std::size_t>(r)].load(); }

    void set_holder(std::weak_ptr<Holder> holder);

    // True the first time only: a connection's close is counted once, under
    // the first rule that ends it (closes.hpp connection_closed_by).
    [[nodiscard]] bool first_close() { return !close_counted_.exchange(true); }

private:
    friend class Shares;
    struct Seen {
        Standing standing;
        std::int64_t since;
        std::uint64_t raw;
    };
    std::optional<Seen> seen() const;
    bool claim(std::uint64_t raw);
    Clock::time_point look(Clock::time_point now, bool writing);
    void acknowledged_locked(std::uint64_t total, Clock::time_point at);
    struct Mark {
        Clock::time_point at{};
        std::uint64_t acknowledged = 0;
    };

    static constexpr std::uint64_t claimed_state = ~std::uint64_t{0};
    ClientKey client_;
    std::atomic<std::uint64_t> state_{0};
    std::atomic<std::int64_t> progress_{0};
    std::atomic<std::int64_t> sent_{0};
    std::array<std::atomic<std::size_t>, resource_count> held_{};
    std::mutex holder_mutex_;
    std::weak_ptr<Holder> holder_;
    std::mutex watch_mutex_;  // the descriptor is closed only after unwatch
    int watched_fd_ = -1;
    std::uint64_t acknowledged_ = 0;
    std::optional<Mark> older_;  // the pace's marks, under watch_mutex_
    std::optional<Mark> newer_;
    std::atomic<bool> window_shut_{false};
    Clock::duration grace_ = std::chrono::seconds(5);  // set before it is shared
    bool left_ = false;                                // under the shares' lock
    std::array<Tally::Place, resource_count> places_;  // under the shares' lock
    // When it last began to hold answer memory (under the shares' lock).
    Clock::time_point holding_since_{};
    std::atomic<bool> close_counted_{false};
    std::atomic<bool> proven_{false};
    std::atomic<bool> vouched_{false};
    bool job_ = false;  // set before it is shared
};

// A request's place in a line for room (Shares::wait).
class Waiter {
public:
    Waiter() = default;
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;
    [[nodiscard]] std::size_t asked() const { return n_; }
    // Settled inside Shares::wait itself: its wake is never called.
    [[nodiscard]] bool at_once() const { return at_once_; }

private:
    friend class Shares;
    enum class State : std::uint8_t { waiting, granted, ended };
    std::shared_ptr<Tenant> tenant_;
    Resource resource_ = Resource::answers;
    std::size_t n_ = 0;
    std::uint64_t ticket_ = 0;
    std::function<void()> wake_;    // in place only once it waits
    State state_ = State::waiting;  // under the shares' lock
    bool at_once_ = false;          // written in wait() alone
};

class Shares {
public:
    using Clock = std::chrono::steady_clock;
    struct Limits {
        std::array<std::size_t, resource_count> limit{};
        // An idle connection younger than this is replaced last.
        Clock::duration fresh_time = std::chrono::seconds(1);
        // Holdings that made progress more recently are not cut. Longer than a
        // sender's pauses on a lossy link (retransmissions wait 1 s, then 2 s)
        // and a reader's own; the server uses its stall time.
        Clock::duration progress_grace = std::chrono::seconds(5);
        // Empty: the steady clock. Tests step their own.
        std::function<Clock::time_point()> now;
    };
    explicit Shares(Limits limits);
    Shares(const Shares&) = delete;
    Shares& operator=(const Shares&) = delete;

    [[nodiscard]] std::size_t limit(Resource r) const { return limits_.limit[static_cast<std::size_t>(r)]; }
    [[nodiscard]] std::size_t held(Resource r) const;
    [[nodiscard]] std::size_t clients(Resource r) const;
    [[nodiscard]] std::size_t held_by(const ClientKey& client, Resource r) const;

    // A new connection of `client` takes a slot, the table making room if it
    // is full; none when it cannot (every other connection's handler runs).
    [[nodiscard]] std::shared_ptr<Tenant> join(const ClientKey& client);
    // Why `client` found no room of `r`, worded to follow "client X" in its log.
    [[nodiscard]] std::string refusal(Resource r, const ClientKey& client) const;
    // Its connection has ended: everything it holds goes back.
    void leave(Tenant& tenant);
    // For what a request's jobs build: it holds no slot and never gives way,
    // so what a job holds stays counted until the last job ends and it leaves.
    [[nodiscard]] std::shared_ptr<Tenant> join_job(const ClientKey& client);
    // From a request to its jobs' account, or back. If `from` gave way it is
    // counted anew; if `to` gave way or left, it goes back.
    void pass(Tenant& from, Tenant& to, Resource r, std::size_t n);

    // Makes room where the rules allow; false when there is none now.
    [[nodiscard]] bool take(Tenant& tenant, Resource r, std::size_t n);
    // Counted whatever the room (what is already held in memory).
    void add(Tenant& tenant, Resource r, std::size_t n);

    // Granted in the line's order by whoever gives room back, not whoever
    // looks first. `wake` is called once, outside the lock, when granted or
    // when its connection gave way or left; never for what happened inside
    // this call (Waiter::at_once). None when `n` is more than the limit.
    [[nodiscard]] std::shared_ptr<Waiter> wait(const std::shared_ptr<Tenant>& tenant, Resource r, std::size_t n,
                                               std::function<void()> wake);
    // True when granted meanwhile: then counted, the caller's to keep or give back.
    [[nodiscard]] bool withdraw(Waiter& waiter);
    [[nodiscard]] bool granted(const Waiter& waiter) const;
    [[nodiscard]] bool ended(const Waiter& waiter) const;
    [[nodiscard]] std::size_t waiting(Resource r) const;

    void give(Tenant& tenant, Resource r, std::size_t n);

private:
    // A client's connections (what they hold is its tallies' count).
    struct Account {
        std::vector<std::shared_ptr<Tenant>> tenants;
    };
    struct Victim {
        std::shared_ptr<Tenant> tenant;
        bool shed = false;      // a working connection: shed, not cut
        std::uint64_t raw = 0;  // its state when chosen, for the claim
    };
    using Passed = std::vector<const Tenant*>;
    using Victims = std::vector<std::pair<std::shared_ptr<Tenant>, bool>>;
    using Wakes = std::vector<std::function<void()>>;
    // Under the lock.
    [[nodiscard]] bool fits(Resource r, std::size_t n) const;
    [[nodiscard]] bool within_locked(Resource r, const ClientKey& client, std::size_t n) const;
    void count(Tenant& tenant, Resource r, std::size_t n);
    void uncount(Tenant& tenant, Resource r, std::size_t n);
    void release_all(Tenant& tenant);
    // Who gives way for `asker` (the order: shares.cpp): its own only where
    // `own_allowed`, none of `passed`.
    std::optional<Victim> choose(Resource r, const ClientKey& asker, std::size_t n, bool own_allowed,
                                 Clock::time_point now, const Passed& passed);
    // The account's first to give way of those that proved at most `proof`
    // (0 nothing, 1 no more than idle, 2 anything); lower rank goes first.
    using Rank = std::pair<int, std::int64_t>;
    std::optional<std::pair<Victim, Rank>> least_useful(Resource r, Account& account, int proof, Clock::time_point now,
                                                        const Passed& passed);
    std::optional<Victim> unproven_locked(Resource r, const ClientKey& asker, Clock::time_point now,
                                          const Passed& passed);
    // Its client takes its answers too slowly to keep them while others wait.
    bool taking_slowly(Tenant& tenant, Clock::time_point now) const;
    void note(Resource r, Tenant& victim, bool own);
    void act(Victims& victims);
    bool take_locked(Tenant& tenant, Resource r, std::size_t n, Victims& victims, Wakes& wakes);
    // Claims `victim` (its holdings go back, its waits end), or passes it over
    // when it sheds; false when its standing changed meanwhile.
    bool give_way_locked(Resource r, Victim& victim, bool own, Victims& victims, Passed& passed, Wakes& wakes);
    void make_room_locked(Resource r, Victims& victims, Wakes& wakes, Clock::time_point now);
    void look_if_due_locked(Resource r, Victims& victims, Wakes& wakes);
    void release_locked(Tenant& tenant, Wakes& wakes);
    void serve_line_locked(Resource r, Wakes& wakes);
    bool serve_pass_locked(Resource r, Wakes& wakes);
    void serve_lines_locked(Wakes& wakes);
    void end_waits_locked(Tenant& tenant, Wakes& wakes);
    LevelLine<>& order_locked(Resource r);
    std::shared_ptr<Waiter> first_locked(Resource r);
    void finish(Victims& victims, Wakes& wakes);
    Clock::time_point clock_now() const { return limits_.now ? limits_.now() : Clock::now(); }

    // The lines: each client's waiters in order of arrival.
    struct Line {
        std::unordered_map<ClientKey, std::deque<std::shared_ptr<Waiter>>, ClientKeyHash> clients;
        std::size_t count = 0;
        std::size_t asked = 0;  // what they ask in all
        Clock::time_point looked{};
        LevelLine<> order;     // its clients' first waiters
        bool changed = false;  // since `order` was made
    };
    std::array<Line, resource_count> lines_;
    std::uint64_t next_ticket_ = 0;

    Limits limits_;
    mutable std::mutex mutex_;
    std::unordered_map<ClientKey, Account, ClientKeyHash> accounts_;
    std::array<Tally, resource_count> tallies_;
    // The connections that have proved nothing yet, in the order they joined
    // (some since proved or gone: dropped as they come first).
    std::deque<std::weak_ptr<Tenant>> unproven_;
};

}  // namespace corvane::web::http
