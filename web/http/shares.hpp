#pragma once
// What the console's clients share, who holds how much of it, and who gives
// way when some of it runs short. Every rule of that kind is here; the
// connections only report what they hold, what they are doing and when their
// client last made progress.
//
// A client is an IPv4 address or an IPv6 /64 (a host is commonly handed a
// whole /64). The resources:
//   slots       the connection table: one for each connection
//   handshakes  TLS handshakes in progress: one for each
//   answers     answer memory: a request's admission reservation (what
//               requests for its path lately needed), what its handler's
//               jobs and pages build beyond it, its built answer until its
//               client has taken it, and the HTTP/2 writer's buffer of
//               bytes the socket has not taken yet
//   requests    request memory: request heads and bodies waiting for, or
//               read by, a handler (HTTP/2 heads queued for their turn,
//               request bodies received and not yet done with), and each
//               connection's own memory (its transport, TLS buffers and
//               HTTP/2 session) for as long as it lives
//
// Taking room:
//   - A take fits within the limit with room left for everyone waiting in
//     the resource's line; a client within its fair share (the resource
//     divided among the clients holding any, the asker counted) may take
//     room past the limit, but not while a request of its own waits in the
//     line, and not past anyone else's place in it.
//   - A request that finds no room waits in the line, and is granted its
//     room by the release that makes it (give, leave, a connection giving
//     way), in turn: the clients holding the least first, then in order of
//     arrival. Nobody polls: room is made again (below) for the line's
//     first as room comes and goes, at most once a second, and a holder
//     that stops for good is cut by its stall time, which gives its room
//     back. A wait ends at once when its
//     request stops (its stream reset, its connection gone) or its
//     connection gives way, and what it was granted meanwhile goes back.
//   - An ask larger than the whole limit is refused at once: it could never
//     be served. (Admission asks for at most the whole limit.)
//   - What is already in memory is counted whatever the room (a built
//     answer, a build that may not be repeated, body bytes a running
//     handler reads): the total may pass the limit by as much, and the
//     requests that follow wait for it.
//
// Making room: when a resource is short, room is taken back from the
// client holding the most of it, provided that client holds more than its
// fair share: a client within its share is never cut for another. When no
// other client is over its share, room is taken from the asker's own
// connections for slots and handshakes (its newest connection replaces its
// least useful one), and for answers and request bodies the asker waits,
// then is refused before anything is done: a 503 or REFUSED_STREAM before
// any byte is safe to retry, an answer cut part-way is not.
//
// Within the client that gives way, the connection that made the least
// progress goes first: for slots and handshakes, one with no complete
// request (idle, in its handshake, preface or head) the longest, then the
// one whose client has taken nothing the longest, then one that has been
// idle only for a moment (so that a client reconnecting as fast as it can
// does not take its own newcomer's place); never one whose handler runs
// (a request waiting its turn for room stands as queued, not working: it
// holds nothing a close would lose, but it is never cut for memory, since
// it waits as it was asked to). For answers and requests, only what has
// made no progress for `progress_grace`: an answer its client is taking is
// never cut to make room, however slowly it goes; such an answer is cut
// only by its connection's stall time (its client took nothing for that
// long). Progress is what the client takes: the bytes its TCP stack
// acknowledged (Tenant::refresh), not the writes the kernel accepted. A
// connection whose handler runs or waits for room is never closed for
// memory: it sheds its answers that made no progress instead, and its
// request memory is never taken back.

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

#include "web/core/peer.hpp"

namespace corvane::web::http {

namespace asio = boost::asio;

enum class Resource : std::uint8_t { slots = 0, handshakes = 1, answers = 2, requests = 3 };
inline constexpr std::size_t resource_count = 4;
[[nodiscard]] std::string_view resource_name(Resource r);

// The client a connection counts for.
[[nodiscard]] PeerGroup client_of(const asio::ip::address& address);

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
    // The client took answer bytes, or sent request bytes.
    void progressed(Clock::time_point at = Clock::now());
    [[nodiscard]] Clock::time_point progress() const;
    // Progress is what the client takes, not what we hand to the kernel: a
    // socket's send buffer may hold a slow reader's next megabytes, and
    // writes then pause for seconds while it reads steadily. So a watched
    // connection's progress is also the kernel's count of bytes its client
    // acknowledged, looked at when someone asks (refresh).
    void watch(int fd);
    void unwatch();
    // Stamps progress now if the client has acknowledged more since the
    // last look; the progress after it.
    Clock::time_point refresh();
    [[nodiscard]] bool claimed() const { return state_.load() == claimed_state; }
    [[nodiscard]] const PeerGroup& client() const { return client_; }
    // What it holds of `r` (a snapshot).
    [[nodiscard]] std::size_t holds(Resource r) const { return held_[static_cast<std::size_t>(r)].load(); }

    void set_holder(std::weak_ptr<Holder> holder);

private:
    friend class Shares;
    struct Seen {
        Standing standing;
        std::int64_t since;
        std::uint64_t raw;
    };
    std::optional<Seen> seen() const;
    bool claim(std::uint64_t raw);

    static constexpr std::uint64_t claimed_state = ~std::uint64_t{0};
    PeerGroup client_;
    std::atomic<std::uint64_t> state_{0};
    std::atomic<std::int64_t> progress_{0};
    std::array<std::atomic<std::size_t>, resource_count> held_{};
    std::mutex holder_mutex_;
    std::weak_ptr<Holder> holder_;
    std::mutex watch_mutex_;  // the descriptor is closed only after unwatch
    int watched_fd_ = -1;
    std::uint64_t acknowledged_ = 0;
    bool left_ = false;  // under the shares' lock
};

struct PeerGroupHash {
    std::size_t operator()(const PeerGroup& g) const noexcept;
};

// A request's place in a line for room (Shares::wait).
class Waiter {
public:
    Waiter() = default;
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;
    [[nodiscard]] std::size_t asked() const { return n_; }

private:
    friend class Shares;
    enum class State : std::uint8_t { waiting, granted, ended };
    std::shared_ptr<Tenant> tenant_;
    Resource resource_ = Resource::answers;
    std::size_t n_ = 0;
    std::uint64_t ticket_ = 0;
    std::function<void()> wake_;
    State state_ = State::waiting;  // under the shares' lock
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
        // link (a retransmission waits 1 s, then 2 s), so that a client that
        // reads, however slowly, is not taken for one that stopped.
        Clock::duration progress_grace = std::chrono::seconds(5);
    };
    explicit Shares(Limits limits);
    Shares(const Shares&) = delete;
    Shares& operator=(const Shares&) = delete;

    [[nodiscard]] std::size_t limit(Resource r) const { return limits_.limit[static_cast<std::size_t>(r)]; }
    [[nodiscard]] std::size_t held(Resource r) const;
    // How many clients hold any of `r`.
    [[nodiscard]] std::size_t clients(Resource r) const;
    // What `client` holds of `r`.
    [[nodiscard]] std::size_t held_by(const PeerGroup& client, Resource r) const;

    // A new connection of `client` takes a slot, the table making room if it
    // is full; none when it cannot (every other connection's handler runs).
    [[nodiscard]] std::shared_ptr<Tenant> join(const PeerGroup& client);
    // Everything the tenant holds goes back (its connection has ended).
    void leave(Tenant& tenant);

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
    // waiter's `wake` is called once, under the shares' lock (it only posts),
    // when the room is granted or the wait is over (its connection was
    // chosen to give way or has left). None when `n` is more than the whole
    // limit: that ask could never be served.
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
    };
    // Under the lock.
    bool fits(Resource r, std::size_t n) const;
    void count(Tenant& tenant, Account& account, Resource r, std::size_t n);
    void uncount(Tenant& tenant, Account& account, Resource r, std::size_t n);
    std::optional<Victim> choose(Resource r, const PeerGroup& asker, bool own_allowed, Clock::time_point now);
    void release_all(Tenant& tenant, Account& account);
    bool within_share(Resource r, const PeerGroup& client, const Account& account, std::size_t n) const;
    void note(Resource r, const PeerGroup& client, bool own);
    void act(std::vector<std::pair<std::shared_ptr<Tenant>, bool>>& victims);
    using Victims = std::vector<std::pair<std::shared_ptr<Tenant>, bool>>;
    using Wakes = std::vector<std::function<void()>>;
    bool take_locked(Tenant& tenant, Resource r, std::size_t n, Victims& victims, Wakes& wakes);
    // Room is made for the line's first (victims) where the rules allow.
    void make_room_locked(Resource r, Victims& victims, Wakes& wakes, Clock::time_point now);
    void look_if_due_locked(Resource r, Victims& victims, Wakes& wakes);
    void give_way_locked(Tenant& tenant, Wakes& wakes);
    // Grants the line's waiters in turn while the first fits.
    void serve_line_locked(Resource r, Wakes& wakes);
    // Every waiter of the tenant: its wait is over.
    void end_waits_locked(Tenant& tenant, Wakes& wakes);
    std::shared_ptr<Waiter> first_locked(Resource r) const;
    bool fits_or_within_share_locked(Resource r, const PeerGroup& client, std::size_t n) const;
    void finish(Victims& victims, Wakes& wakes);

    // The lines: each client's waiters in order of arrival.
    struct Line {
        std::unordered_map<PeerGroup, std::deque<std::shared_ptr<Waiter>>, PeerGroupHash> clients;
        std::size_t count = 0;
        std::size_t asked = 0;  // what they ask in all
        Clock::time_point looked{};
    };
    std::array<Line, resource_count> lines_;
    std::uint64_t next_ticket_ = 0;

    Limits limits_;
    mutable std::mutex mutex_;
    std::unordered_map<PeerGroup, Account, PeerGroupHash> accounts_;
    std::array<std::size_t, resource_count> total_{};
    std::array<Clock::time_point, resource_count> noted_{};
};

}  // namespace corvane::web::http
