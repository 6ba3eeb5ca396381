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
//   answers     bytes of built answers not yet taken by their clients
//   requests    bytes of request heads and bodies waiting for, or read by,
//               a handler (HTTP/2 heads queued for their turn, request
//               bodies received and not yet done with)
//
// When a resource is full, room is taken back from the client holding the
// most of it, provided that client holds more than its fair share (the
// resource divided among the clients holding any, the asker counted): a
// client within its share is never cut for another. When no other client is
// over its share, room is taken from the asker's own connections for slots
// and handshakes (its newest connection replaces its least useful one), and
// for answers and request bodies the asker waits or is refused before
// anything is done: a 503 or REFUSED_STREAM before any byte is safe to
// retry, an answer cut part-way is not.
//
// Within the client that gives way, the connection that made the least
// progress goes first: for slots and handshakes, one with no complete
// request (idle, in its handshake, preface or head) the longest, then the
// one whose client has taken nothing the longest, then one that has been
// idle only for a moment (so that a client reconnecting as fast as it can
// does not take its own newcomer's place); never one whose handler runs.
// For answers and requests, only what has made no progress for
// `progress_grace`: an answer its client is taking is never cut to make
// room, however slowly it goes; such an answer is cut only by its
// connection's stall time (its client took nothing for that long).

#include <boost/asio/ip/address.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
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
    bool left_ = false;  // under the shares' lock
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

    // A request that waits for room of `r` joins its line and asks again in
    // turn: the clients holding the least of `r` first, then in order of
    // arrival, so that neither one client's many requests nor whoever looks
    // again first when room comes back go ahead of the others. take() leaves
    // room for the whole line.
    [[nodiscard]] std::uint64_t join_line(Tenant& tenant, Resource r, std::size_t n);
    // take() for the waiter of `ticket`, with room kept only for those before
    // it; it leaves the line when it has taken.
    [[nodiscard]] bool take_in_turn(Tenant& tenant, Resource r, std::size_t n, std::uint64_t ticket);
    void leave_line(Resource r, std::uint64_t ticket);
    void give(Tenant& tenant, Resource r, std::size_t n);

private:
    struct Account {
        std::array<std::size_t, resource_count> held{};
        std::vector<std::shared_ptr<Tenant>> tenants;
    };
    struct Hash {
        std::size_t operator()(const PeerGroup& g) const noexcept;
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
    bool take_locked(Tenant& tenant, Resource r, std::size_t n, std::optional<std::uint64_t> ticket, Victims& victims);
    bool fits_in_turn(Resource r, std::size_t n, std::optional<std::uint64_t> ticket) const;
    std::size_t line_before(Resource r, std::optional<std::uint64_t> ticket) const;

    struct Waiter {
        std::uint64_t ticket;
        PeerGroup client;
        std::size_t n;
    };
    std::array<std::vector<Waiter>, resource_count> lines_;
    std::uint64_t next_ticket_ = 0;

    Limits limits_;
    mutable std::mutex mutex_;
    std::unordered_map<PeerGroup, Account, Hash> accounts_;
    std::array<std::size_t, resource_count> total_{};
    std::array<Clock::time_point, resource_count> noted_{};
};

}  // namespace corvane::web::http
