#pragma once
// What the console's clients share, who holds how much of it, and who gives
// way when some of it runs short. The rules of that kind are here; the
// connections only report what they hold, what they are doing and when their
// client last made progress. (The few kept elsewhere are listed at the end.)
//
// A client is one address, IPv4 or IPv6 (client_of): on a LAN one /64 is
// the whole segment, and a neighbour's conduct must cost nobody else of it.
// But a host is commonly handed a whole /64 and may send from any address
// in it, so a /64's addresses together have a bound of their own: three
// quarters of each resource (segment_bound). A segment full of users is
// served (their shares are their own, within a bound no single client
// reaches while others hold), and a host rotating its addresses leaves at
// least a quarter to the clients outside its /64, who need not even find
// it over a share to make room. An address alone in its /64 holding any of
// a resource is a client like any other (its own share bounds it). The
// resources:
//   slots       the connection table: one for each connection
//   handshakes  TLS handshakes in progress: one for each
//   answers     answer memory: a request's admission reservation, what its
//               handler's jobs and pages build beyond it, its built answer
//               until its client has taken it, and the HTTP/2 writer's
//               buffer of bytes the socket has not taken yet
//   requests    request memory: request heads and bodies waiting for, or
//               read by, a handler, and each connection's own memory (its
//               transport, TLS buffers and HTTP/2 session) while it lives
// A client's share of a resource is its limit divided among the clients
// holding any of it, the one asking counted.
//
// Taking room (take):
//   - A take fits within the limit with room left for all that waits in the
//     resource's line. Failing that, room is made (below); failing that, a
//     client within its share may take answer or request memory past the
//     limit, if nobody waits in the line. A client with a request of its own
//     in the line takes nothing beside it (its small requests would starve
//     its large one).
//   - What is already in memory is counted whatever the room (add: a built
//     answer, a build that may not be repeated, body bytes a running handler
//     reads): the total may pass the limit by as much, and those that follow
//     wait for it.
//   - An ask larger than the whole limit is refused at once: it could never
//     be served. (Admission asks for at most the whole limit.)
//
// Waiting for room (wait):
//   - A request that finds no room stands in the resource's line, served in
//     turn: the clients holding the least first, then in order of arrival.
//     The line's first is granted when it fits within the limit or (memory)
//     within its client's share; whatever changes that (give, leave, a
//     connection giving way, a client in the line adding) serves the line.
//     A first that cannot be granted holds up nobody behind it (each
//     client's own waiters keep their order) who is within their share or
//     fits beside what those passed over ask.
//   - Nobody polls: room is made for the line's first when it joins an empty
//     line, and again as room comes and goes, at most once a second; a holder
//     that stops for good is cut by its stall time, which gives its room back.
//   - A wait ends when its connection leaves or gives way, or its caller
//     withdraws it; what was granted meanwhile is the caller's to keep or
//     give back.
//   - The waiter's wake is called once when it is granted or its wait ends,
//     after the shares' lock is released (it only posts), unless that
//     happened inside wait() itself (Waiter::at_once: the caller looks).
//
// Making room: room is taken back from the clients over their share, the
// one holding most first: a client within its share is never cut for
// another. For slots and handshakes, when no other client is over its share,
// the asker's own connections give way (its newest replaces its least useful
// one); for memory the asker waits, and is refused before anything is done
// (a 503 or REFUSED_STREAM before any byte is safe to retry, an answer cut
// part-way is not). What a connection that gave way held of any resource
// serves that resource's line.
//
// A /64 at its bound is to its addresses what the limit is to all clients:
// room for one of them is taken back from its addresses over their part of
// the bound (the bound divided among its addresses holding any, the asker
// counted), the one holding most first, by the rules above. An address
// within its part is never refused, made to wait or cut for its neighbours:
// failing room, it passes the /64's bound (slots too; what it takes of the
// limit is still under the rules above). A newcomer's slot at the bound
// takes the place of a connection of the /64's largest holder, so the /64
// does not grow; the line lets an address with nothing held go first. The
// close lines say where the /64's bound chose.
//
// Within a client, the connection that made the least progress goes first.
// For slots and handshakes: one with no complete request (idle, in its
// handshake, preface or head) the longest, then one waiting on its client
// or queued for room, its client's progress oldest first, then one idle for
// less than `fresh_time` (a client reconnecting as fast as it can does not
// take its own newcomer's place); never one whose handler runs (working). For memory, only a connection that made
// no progress for `progress_grace`, or, for answer memory, one whose client
// takes it too slowly to matter: over the last grace or more (since it began
// to hold, at least a grace ago) it took less than a tenth of what it holds,
// so at its pace it would keep that memory for ten graces or more (a byte
// now and then is no progress while others wait); not while it has taken
// all it was given (its socket empty, no window of its shut): it then
// waits on us. A reader that takes a fair
// part of what it holds each grace (a slow link's 24 KB/s of a 1.5 MB page)
// is never cut for memory, however slowly it goes (only its connection's
// stall time cuts it). Progress with answers is what the client takes: the
// bytes its TCP stack acknowledged (Tenant::refresh, Tenant::progressed,
// Tenant::pace), not the writes the kernel accepted. Progress with request memory is that, or the client
// sending (Tenant::sent). A connection whose handler runs or waits its turn
// for room (working, queued) is not closed for memory: for answers it is
// asked to shed those that made no progress (Holder::shed; what that frees
// comes back later, so the search goes on past it), and its request memory
// is never taken back.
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
//   - The reset bucket: a client that resets streams whose handler started,
//     across its connections, faster than ResetBuckets allows (a burst, then
//     a few a second; its /64 a bucket of four addresses' worth) has the
//     connection that reset closed (h2_session.cpp h2_client_reset).
//   - Handshake turns: each address's TLS handshakes start as its bucket
//     allows (a burst, then a few a second); a connection past it waits for
//     its turn, reserved as it is accepted before it takes a slot and given
//     back if it ends before its ClientHello, and one whose turn would not
//     come within the handshake time is closed; its hello then waits its
//     turn of its /64's and all clients' buckets, the fewest recent first
//     (web/http/handshake_turns.hpp, server.cpp accept_loop).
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
//   - Pool turns: at most `turns` jobs run at once, the clients running the
//     fewest first; a client running none starts past them, up to as many
//     again; a /64's addresses at three quarters of the turns wait behind
//     the rest but for those within their part (fair_pool.hpp). A job waits for its turn at most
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
//     behind its own client's disk jobs, as waiting on its client
//     (FairPool's JobWait). The piece begins as progress (h1_session.cpp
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

namespace corvane::web::http {

namespace asio = boost::asio;

enum class Resource : std::uint8_t { slots = 0, handshakes = 1, answers = 2, requests = 3 };
inline constexpr std::size_t resource_count = 4;
[[nodiscard]] std::string_view resource_name(Resource r);

// For the rules not yet on the one model: an address of a /64 that may
// hold others, and that /64 as one key.
[[nodiscard]] inline bool in_segment(const ClientKey& k) { return k.address().v6; }
[[nodiscard]] inline ClientKey segment_of(const ClientKey& k) { return ClientKey::whole(k.net()); }
// What a /64's addresses hold together of a resource whose limit is `limit`
// (see the top of this file).
[[nodiscard]] std::size_t segment_bound(std::size_t limit);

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
    // When it last began to hold answer memory (under the shares' lock).
    Clock::time_point holding_since_{};
    std::atomic<bool> close_counted_{false};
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
    // the line's order: the clients holding the least of `r` first, then in
    // order of arrival, so that neither one client's many requests nor
    // whoever looks first when room comes back go ahead of the others. The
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
    struct Account {
        std::array<std::size_t, resource_count> held{};
        std::vector<std::shared_ptr<Tenant>> tenants;
    };
    struct Victim {
        std::shared_ptr<Tenant> tenant;
        bool shed = false;      // a working connection: shed, not cut
        std::uint64_t raw = 0;  // its state when chosen, for the claim
        bool segment = false;   // chosen for its /64's bound
    };
    // Under the lock.
    bool fits(Resource r, std::size_t n) const;
    void count(Tenant& tenant, Account& account, Resource r, std::size_t n);
    void uncount(Tenant& tenant, Account& account, Resource r, std::size_t n);
    using Passed = std::vector<const Tenant*>;
    std::optional<Victim> choose(Resource r, const ClientKey& asker, bool own_allowed, Clock::time_point now,
                                 const Passed& passed, bool in_segment);
    // The /64's bound, for an address of one (true for any other client).
    std::size_t held_locked(Resource r, const ClientKey& client) const;
    std::size_t segment_held_locked(Resource r, const ClientKey& client) const;
    std::size_t segment_holders_locked(Resource r, const ClientKey& client) const;
    bool segment_room_locked(Resource r, const ClientKey& client, std::size_t n) const;
    bool within_part_locked(Resource r, const ClientKey& client, std::size_t n) const;
    bool segment_allows_locked(Resource r, const ClientKey& client, std::size_t n) const;
    void release_all(Tenant& tenant, Account& account);
    bool within_share(Resource r, const ClientKey& client, const Account& account, std::size_t n) const;
    // Under the lock: its client takes its answers too slowly to keep them
    // while others wait (see the top of this file).
    bool taking_slowly(Tenant& tenant, Clock::time_point now) const;
    void note(Resource r, Tenant& victim, bool own, bool segment);
    void act(std::vector<std::pair<std::shared_ptr<Tenant>, bool>>& victims);
    using Victims = std::vector<std::pair<std::shared_ptr<Tenant>, bool>>;
    using Wakes = std::vector<std::function<void()>>;
    bool take_locked(Tenant& tenant, Resource r, std::size_t n, Victims& victims, Wakes& wakes);
    // Room is made for the line's first (victims) where the rules allow.
    void make_room_locked(Resource r, Victims& victims, Wakes& wakes, Clock::time_point now);
    void look_if_due_locked(Resource r, Victims& victims, Wakes& wakes);
    void give_way_locked(Tenant& tenant, Wakes& wakes);
    // Grants the line's waiters in turn: see the definition.
    void serve_line_locked(Resource r, Wakes& wakes);
    // Every line: what a connection that gave way held of any resource
    // serves that resource's line.
    void serve_lines_locked(Wakes& wakes);
    // Every waiter of the tenant: its wait is over.
    void end_waits_locked(Tenant& tenant, Wakes& wakes);
    std::shared_ptr<Waiter> first_locked(Resource r) const;
    bool fits_or_within_share_locked(Resource r, const ClientKey& client, std::size_t n) const;
    bool within_share_locked(Resource r, const ClientKey& client, std::size_t n) const;
    void finish(Victims& victims, Wakes& wakes);
    Clock::time_point clock_now() const { return limits_.now ? limits_.now() : Clock::now(); }

    // The lines: each client's waiters in order of arrival.
    struct Line {
        std::unordered_map<ClientKey, std::deque<std::shared_ptr<Waiter>>, ClientKeyHash> clients;
        std::size_t count = 0;
        std::size_t asked = 0;  // what they ask in all
        Clock::time_point looked{};
    };
    std::array<Line, resource_count> lines_;
    std::uint64_t next_ticket_ = 0;

    Limits limits_;
    mutable std::mutex mutex_;
    std::unordered_map<ClientKey, Account, ClientKeyHash> accounts_;
    std::array<std::size_t, resource_count> total_{};
    // What each /64's addresses hold together (only /64s holding any).
    std::unordered_map<ClientKey, std::array<std::size_t, resource_count>, ClientKeyHash> segments_;
};

}  // namespace corvane::web::http
