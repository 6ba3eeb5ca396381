#pragma once
// What the console's clients share, who holds how much of it, and who gives
// way when some of it runs short. The connections only report what they
// hold, what they are doing and when their client last made progress.
//
// The resources:
//   slots       the connection table: one for each connection
//   handshakes  TLS handshakes in progress: one for each
//   answers     answer memory: a request's admission reservation, what its
//               handler's jobs and pages build beyond it, its built answer
//               until its client has taken it, and the HTTP/2 writer's
//               buffer of bytes the socket has not taken yet
//   requests    request memory: request heads and bodies waiting for, or
//               read by, a handler, and each connection's own memory (its
//               transport, TLS buffers and HTTP/2 session) while it lives
// Each is divided among the clients by the one model (clients.hpp): a
// client within its part is never refused, cut or made to wait for another,
// and room comes from the prefix most over its share, then its address
// most over its part.
//
// Taking room: a take fits within the limit with room left for all that
// waits in the resource's line; failing that, room is made; failing that,
// a client within its part may take memory past the limit while nobody
// waits. A client with a request of its own in the line takes nothing
// beside it. What is already in memory is counted whatever the room (add).
//
// Waiting: the line serves the clients holding least first, level by
// level (level_line.hpp: the site holding least, equal sites by their
// earliest waiter; in it the net; then the address), then in order of
// arrival; one that cannot be granted holds up nobody behind it who is
// within their part or fits beside what those passed over ask. Room is made
// for the line's first when it joins an empty line, and again as room comes
// and goes, at most once a second.
//
// Who gives way. First a client over its own part, the prefix most over
// first; then the asker's own connections, where it is over its part; then,
// for slots and handshakes, a client within its part whose prefix is over
// its share: for a client outside that prefix it gives up an idle
// connection, never an answer in progress, and for its neighbours only
// what has proved nothing, so they never pay for each other; last, what has
// proved nothing of anyone (the newcomer has proved nothing either).
// Within a client, for slots and handshakes, what has proved least first: a
// connection with no handshake done and no request ever before an idle one,
// an idle one before one whose answer waits on its client; the oldest first
// among equals, one younger than `fresh_time` after an older one like it;
// never one whose handler runs. For memory, only a connection that made no
// progress for `progress_grace`, or whose client takes its answers too
// slowly to matter (less than a tenth of what it holds each grace, while it
// has not taken all it was given); one whose handler runs or waits for room
// sheds its answers that made no progress instead (Holder::shed), and its
// request memory is never taken back. Progress is what the client's TCP
// stack acknowledged (Tenant::refresh), or for request memory what the
// client sent.
//
// Elsewhere:
//   - HTTP/2 turns: at most Limits::h2_answers handlers of one connection run
//     at once, its other complete heads wait in order of arrival
//     (h2_session.cpp h2_turn_free).
//   - Per-connection stream bytes: an HTTP/2 connection holding
//     Limits::stream_bytes of unanswered heads and bodies refuses new streams
//     (h2_session.cpp on_begin_headers).
//   - The sweep closes an HTTP/2 connection with a stalled answer whose
//     client took no answer byte for the stall time while no handler of it
//     runs; otherwise it resets the stalled streams (h2_session.cpp h2_sweep).
//   - The reset buckets: a client that resets streams whose handler
//     started, across its connections, faster than its buckets allow (a
//     burst, then a few a second, at every level of its key: Rates) has the
//     connection that reset closed (h2_session.cpp h2_client_reset).
//   - Handshake turns: an address's, reserved at accept, then a line for
//     its prefixes' and all clients' (handshake_turns.hpp, server.cpp
//     accept_loop).
//   - The shed's own progress test: a connection whose client took answer
//     bytes within the grace sheds nothing; otherwise it resets its unsent
//     answers and gives their bytes back at once (h2_session.cpp h2_shed).
//   - Admission: a request reserves what requests for its path lately needed
//     (AnswerSizes in connection.cpp: the most in this minute or the last, at
//     least admission_bytes), capped at the whole answer limit, waiting its
//     turn for it before its handler runs (pipeline.cpp serve).
//   - Builds without room: a GET or HEAD job whose build finds no room ends
//     and is run again once the request's turn has brought the room; any
//     other is counted whatever the room (BuildMemory in connection.cpp,
//     run_blocking(JobPool&) in blocking.hpp).
//   - A route's time limit moves on by the time its jobs waited for a pool
//     turn (at most Limits::answer_wait) or for memory (web/app/app.cpp route).
//   - Pool turns (fair_pool.hpp). A job waits for its turn at most
//     Limits::answer_wait, as a request waits for answer memory; past it the
//     job leaves its line unrun and its request is refused (503 before any
//     byte, its admission given back), unless a job of a request that may not
//     be repeated has run (blocking.hpp run_blocking(JobPool&), pipeline.cpp
//     serve).
//   - A job's memory: what a request's jobs counted stays counted until the
//     last of them ends, not until the request does, whoever gives way
//     meanwhile: it is counted for an account of the jobs' own (join_job),
//     of the same client, that holds no slot and is never chosen to give
//     way; a connection that ends while a job of it runs leaves the shares
//     when that job ends, standing as working meanwhile (BuildMemory, Lease
//     in transport.hpp).
//   - Descriptors: one budget from the process's limit keeps a reserve for
//     accept, handshakes and the daemon's sockets; the slots above and the
//     spilled answers' files share the rest (server.cpp plan_descriptors).
//   - Disk: an answer its client takes slowly moves to a file whose
//     descriptor and bytes are shared per client, within a bound that
//     leaves its filesystem free space and is never memory; where there is
//     none, the answer stays under the memory's rules (web/http/spill.hpp).
//     While its next piece is read back, or waits for disk turns other
//     clients' jobs hold, its connection stands as working (the console's
//     wait, under Limits::disk_wait, not its client's); while it waits
//     behind its own client's reads, as waiting on its client (FairPool's
//     JobWait; never for its client's writes, which leave it a place). The piece begins as progress (h1_session.cpp
//     h1_write_spillable, h2_session.cpp h2_read_spill).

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
    // a request waits its turn for the console's room: it holds nothing a
    // close would lose, so a full table may take its slot, but it waits
    // as asked and is not cut for memory (its connection sheds instead)
    queued = 3,
};

// What the connection does when it must give way; called on no particular
// thread (implementations post to their own strand).
class Holder {
public:
    virtual ~Holder() = default;
    virtual void cut() = 0;  // close now
    // A connection whose handler runs is not closed for answers: it resets
    // its answers that have made no progress for `grace`, giving their bytes
    // back; its handlers go on.
    virtual void shed(std::chrono::steady_clock::duration grace) = 0;
};

// One connection's account: its holdings (kept by Shares, under its lock),
// its standing and its client's last progress (published by the connection).
class Tenant {
public:
    using Clock = std::chrono::steady_clock;

    // Publishes the standing; `since` is when the connection became idle, or
    // its client's last progress while waiting. False once the connection
    // has been chosen to give way: it then takes nothing more.
    [[nodiscard]] bool stand(Standing standing, Clock::time_point since);
    // It has proved something: its TLS handshake is done, or (any standing
    // but idle) a request of it came whole. Once, for good.
    void proved() { proven_.store(true, std::memory_order_relaxed); }
    [[nodiscard]] bool proven() const { return proven_.load(std::memory_order_relaxed); }
    // A request of it came with a valid session: the strongest proof, so
    // within its client's part it gives way after every connection that
    // has not (Shares::least_useful). Once, for good.
    void vouch() {
        proved();
        vouched_.store(true, std::memory_order_relaxed);
    }
    [[nodiscard]] bool vouched() const { return vouched_.load(std::memory_order_relaxed); }
    // The client took answer bytes: its answers' progress.
    void progressed(Clock::time_point at = Clock::now());
    // An answer, or a piece of one that waited on us, begins: progress, and
    // its client's pace (below) is measured from here.
    void began(Clock::time_point at);
    [[nodiscard]] Clock::time_point progress() const;
    // The client sent request bytes: progress for its request memory only.
    void sent(Clock::time_point at = Clock::now());
    [[nodiscard]] Clock::time_point sent_at() const;
    // Progress is what the client takes, not what we hand to the kernel: a
    // socket's send buffer may hold a slow reader's next megabytes, and
    // writes then pause for seconds while it reads steadily. So a watched
    // connection's progress is also the kernel's count of bytes its client
    // acknowledged, looked at when someone asks (refresh).
    void watch(int fd);
    void unwatch();
    // Stamps progress now if the client has acknowledged more since the
    // last look (stamped `now`); the progress after it.
    Clock::time_point refresh(Clock::time_point now = Clock::now());
    // The same for a connection whose write is under way: a socket that
    // holds nothing its client has not acknowledged leaves the client
    // nothing to take, so the write waits on our side (its thread held, its
    // next piece not yet handed over), and that is no stall of the client.
    // Only the writer's watch asks this: an answer held back by a shut
    // HTTP/2 window leaves the socket empty too, and waits on its client.
    Clock::time_point refresh_writing(Clock::time_point now = Clock::now());
    // What its client acknowledged in all, as read at `at` (a look at the
    // watched socket says it; so may a test without one): progress if more
    // than before, and a mark of its pace (below).
    void acknowledged(std::uint64_t total, Clock::time_point at);
    // What its client took since a mark at least a grace old, and over how
    // long: looked at now (as refresh). The marks move on at each look a
    // grace or more after the last, so a client looked at often (every
    // write looks) is measured over one to two graces. None while no mark
    // is that old.
    // A look that finds its socket holding nothing its client has not
    // acknowledged, while no window its client keeps shut holds its answers
    // back, starts the pace again: the client has taken all it was given,
    // and waits on us (a build, our threads, the disk).
    struct Pace {
        std::uint64_t taken = 0;
        Clock::duration over{};
    };
    [[nodiscard]] std::optional<Pace> pace(Clock::time_point now);
    // Published by an HTTP/2 connection: some answer of it waits on a
    // flow-control window its client keeps shut (a socket emptied then
    // waits on the client, not on us).
    void window_shut(bool shut) { window_shut_.store(shut, std::memory_order_relaxed); }
    [[nodiscard]] bool claimed() const { return state_.load() == claimed_state; }
    // An account of a request's jobs (Shares::join_job): never chosen to give way.
    [[nodiscard]] bool job() const { return job_; }
    [[nodiscard]] const ClientKey& client() const { return client_; }
    // What it holds of `r` (a snapshot).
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
    // Granted or ended inside Shares::wait itself: its wake is never called
    // (the caller looks at granted() and ended() instead).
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
        // Answers and requests that made progress more recently are not cut
        // to make room. Longer than a TCP sender's pauses on a slow or lossy
        // link (a retransmission waits 1 s, then 2 s) and than a reader's
        // own pauses, so that a client that reads, however slowly, is not
        // taken for one that stopped; the server uses its stall time.
        Clock::duration progress_grace = std::chrono::seconds(5);
        // The time the shares go by (grace, freshness, how often they look
        // for room); empty: the steady clock. Tests step their own.
        std::function<Clock::time_point()> now;
    };
    explicit Shares(Limits limits);
    Shares(const Shares&) = delete;
    Shares& operator=(const Shares&) = delete;

    [[nodiscard]] std::size_t limit(Resource r) const { return limits_.limit[static_cast<std::size_t>(r)]; }
    [[nodiscard]] std::size_t held(Resource r) const;
    // How many clients hold any of `r`.
    [[nodiscard]] std::size_t clients(Resource r) const;
    // What `client` holds of `r`.
    [[nodiscard]] std::size_t held_by(const ClientKey& client, Resource r) const;

    // A new connection of `client` takes a slot, the table making room if it
    // is full; none when it cannot (every other connection's handler runs).
    [[nodiscard]] std::shared_ptr<Tenant> join(const ClientKey& client);
    // Why `client` found no room of `r` that anyone gave way for, as its
    // line says it after "client X": all it may held by itself, or by
    // those over their parts (named, most over first), all of them running
    // handlers.
    [[nodiscard]] std::string refusal(Resource r, const ClientKey& client) const;
    // Everything the tenant holds goes back (its connection has ended).
    void leave(Tenant& tenant);
    // An account for what a request's jobs build, of `client`: it holds no
    // slot and is never chosen to give way, so what a job holds stays
    // counted until the job ends whoever else gives way; it leaves (leave)
    // when the last job of the request has ended.
    [[nodiscard]] std::shared_ptr<Tenant> join_job(const ClientKey& client);
    // `n` of `r` counted for `from` are counted for `to` from here (both of
    // one client): what a request counted passing to its jobs, or back.
    // What `from` no longer holds (it gave way) is counted anew; what `to`
    // may not hold (it gave way, or left) goes back.
    void pass(Tenant& from, Tenant& to, Resource r, std::size_t n);

    // `n` more of `r` for the tenant if there is room, room being taken
    // back from other clients over their share where needed; false when
    // there is none now (the caller refuses or waits and asks again).
    [[nodiscard]] bool take(Tenant& tenant, Resource r, std::size_t n);
    // Counted whatever the room (what is already held in memory).
    void add(Tenant& tenant, Resource r, std::size_t n);

    // A request that waits for room of `r` stands in its line, and is
    // granted its room by whoever gives room back (give, leave, a cut), in
    // the line's order (Waiting, above), not whoever looks first. The
    // waiter's `wake` is called once, after the shares' lock is released (it
    // only posts), when the room is granted or the wait is over (its
    // connection was chosen to give way or has left); never when that
    // happened inside this call (Waiter::at_once). None when `n` is more
    // than the whole limit: that ask could never be served.
    [[nodiscard]] std::shared_ptr<Waiter> wait(const std::shared_ptr<Tenant>& tenant, Resource r, std::size_t n,
                                               std::function<void()> wake);
    // Leaves the line; true when the room had been granted meanwhile (it is
    // then counted for the tenant, the caller's to keep or give back).
    [[nodiscard]] bool withdraw(Waiter& waiter);
    // Whether the waiter has been granted its room, or its wait is over.
    [[nodiscard]] bool granted(const Waiter& waiter) const;
    [[nodiscard]] bool ended(const Waiter& waiter) const;
    // How many wait in the line of `r`, and what they ask in all.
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
    // The connection to give way for `asker`'s need of `r`, by the rules at
    // the top of this file; of its own where `own_allowed`; none of `passed`.
    std::optional<Victim> choose(Resource r, const ClientKey& asker, std::size_t n, bool own_allowed,
                                 Clock::time_point now, const Passed& passed);
    // Of `account`'s connections, the one that gives way first, if any may,
    // and its rank (lower goes first): what it has proved, then its age.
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
    // Claims `victim`, or passes it when it sheds; false when its standing
    // changed meanwhile.
    bool give_way_locked(Resource r, Victim& victim, bool own, Victims& victims, Passed& passed, Wakes& wakes);
    // Room is made for the line's first (victims) where the rules allow.
    void make_room_locked(Resource r, Victims& victims, Wakes& wakes, Clock::time_point now);
    void look_if_due_locked(Resource r, Victims& victims, Wakes& wakes);
    void release_locked(Tenant& tenant, Wakes& wakes);
    // Grants the line's waiters in turn: see the definition.
    void serve_line_locked(Resource r, Wakes& wakes);
    bool serve_pass_locked(Resource r, Wakes& wakes);
    void serve_lines_locked(Wakes& wakes);
    // Every waiter of the tenant: its wait is over.
    void end_waits_locked(Tenant& tenant, Wakes& wakes);
    // The line's clients, to be put in their turn's order.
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
