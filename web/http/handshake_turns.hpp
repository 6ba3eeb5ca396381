#pragma once
// When each client's next TLS handshake may start: a handshake costs the
// console a key exchange and a signature, while a client can replay a
// recorded hello at no cost of its own. First an address's own turns (a
// burst, a browser's first connections, then a few a second), reserved at
// accept before the connection takes a slot, so one refused touches no one's
// slot; then, once its ClientHello has come, a place in the line for turns
// at every level of its key (Rates) and of all clients together (the
// handshakes' part of the CPU, so that pages are served beside any flood).
//
// A completed handshake, which costs its client a key exchange of its own,
// ranks its address, net and site first for Limits::proof_time. It changes
// the order only: every bucket still bounds a proven prefix, and while both
// kinds wait, one turn in `proven_turns + 1` goes to those that proved
// nothing. No thread waits here: the server's timer calls serve() when
// `alarm` asks.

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
#include <set>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "web/http/clients.hpp"
#include "web/http/rates.hpp"

namespace corvane::web::http {

class HandshakeTurns {
public:
    using Clock = std::chrono::steady_clock;
    struct Limits {
        double burst = 64;  // an address's
        double per_second = 32;
        std::size_t clients = 4096;  // records kept per level
        double net_burst = 256;      // an IPv6 /64's, four addresses' worth
        double net_per_second = 128;
        double site_burst = 1024;  // an IPv6 /48's, four /64s' worth
        double site_per_second = 512;
        // All clients together; 0: no such bound.
        double all_burst = 0;
        double all_per_second = 0;
        // How long a completed handshake ranks its address and prefixes
        // first (`clients` proofs kept per level, the oldest forgotten first).
        std::chrono::seconds proof_time{std::chrono::minutes(10)};
    };
    class Place {
    public:
        [[nodiscard]] bool granted() const { return state_.load() == State::granted; }
        [[nodiscard]] bool ended() const { return state_.load() != State::waiting; }
        // Its connection had gone when its turn came: it took none.
        [[nodiscard]] bool gone() const { return state_.load() == State::gone; }

    private:
        friend class HandshakeTurns;
        enum class State : std::uint8_t { waiting, granted, withdrawn, gone };
        ClientKey client;
        std::uint64_t ticket = 0;
        std::function<void()> wake;    // under the lock
        std::function<bool()> closed;  // under the lock: whether its connection has gone
        std::atomic<State> state_{State::waiting};
    };

    explicit HandshakeTurns(Limits limits);

    // Reserves the next turn of `client`'s address: `now` while its burst
    // lasts, then one every 1/per_second; none, reserving nothing, past `latest`.
    [[nodiscard]] std::optional<Clock::time_point> take(const ClientKey& client, Clock::time_point now,
                                                        Clock::time_point latest);
    // The turn's connection ended before its ClientHello came.
    void give_back(const ClientKey& client, Clock::time_point now);

    // A ClientHello of `client` has come. Granted at once when the turns allow
    // (`wake` is then never called); otherwise `wake` is called, outside the
    // lock, when serve() grants it or finds it `closed` as its turn comes.
    [[nodiscard]] std::shared_ptr<Place> wait(const ClientKey& client, Clock::time_point now,
                                              std::function<void()> wake, std::function<bool()> closed = {});
    // `client` completed a TLS handshake (even on a connection since ended).
    void proved(const ClientKey& client, Clock::time_point now);
    // Its deadline passed or its connection ended; true when granted meanwhile.
    bool withdraw(Place& place);
    // Grants the places whose turns have come; tells the alarm when next.
    void serve(Clock::time_point now);
    // Told, outside the lock, when serve() should next run; set before any wait.
    void set_alarm(std::function<void(Clock::time_point)> alarm) { alarm_ = std::move(alarm); }

    // All clients together from here on: `per_second`, as many at once
    // (the server sets it as it learns what a handshake costs it).
    void set_all_rate(double per_second, Clock::time_point now);
    [[nodiscard]] std::uint64_t granted() const;

    // How many addresses the table of reserved turns keeps.
    [[nodiscard]] std::size_t clients() const;
    [[nodiscard]] std::size_t waiting() const;

private:
    struct Bucket {
        double tokens = 0;
        Clock::time_point at{};
    };
    // Proved itself lately, or its net knows it (a turn lately), or neither.
    enum Kind : std::uint8_t { proven = 0, known = 1, never_seen = 2 };
    // An address's rank in its net: its kind; then when its bucket is full
    // again (least spent first, an order time does not change). One never
    // seen ranks as known, just after the heaviest waiting when it came, so
    // it is not starved by them; alone, by its first place's arrival.
    using Rank = std::tuple<Kind, Clock::rep, std::uint64_t>;
    struct Waiter {  // an address with places in the line
        std::deque<std::shared_ptr<Place>> places;
        Rank rank{};
        bool pinned = false;
    };
    // Prefixes of one level waiting their turn: the proven ones in turn, the
    // others taking one turn in proven_turns + 1 while both wait.
    struct Turns {
        std::array<std::set<std::pair<std::uint64_t, Prefix>>, 2> queue;
        unsigned proven_run = 0;  // turns in a row to the proven while others waited
        [[nodiscard]] bool empty() const { return queue[0].empty() && queue[1].empty(); }
        [[nodiscard]] const Prefix* next() const;
        void took(bool proven);
    };
    struct NetLine {
        Prefix site;
        std::set<std::pair<Rank, Prefix>> order;
        bool proven = false;                      // in its site's turns
        std::uint64_t turn = 0;                   // there
        std::optional<Clock::time_point> parked;  // out of them until then
    };
    struct SiteLine {
        Turns nets;            // not parked
        std::size_t held = 0;  // nets with places
        bool proven = false;
        std::uint64_t turn = 0;  // in turns_
    };
    // Who completed handshakes lately, at one level: when each last did.
    struct Proofs {
        std::unordered_map<Prefix, Clock::time_point, PrefixHash> at;
        std::set<std::pair<Clock::time_point, Prefix>> by_age;
    };
    static double tokens(const Bucket& b, double burst, double per_second, Clock::time_point now);
    std::optional<Clock::time_point> serve_locked(Clock::time_point now, std::vector<std::function<void()>>& wakes);
    void step_locked(Prefix net, Clock::time_point now, std::vector<std::function<void()>>& wakes);
    [[nodiscard]] bool proven_locked(Level level, const Prefix& prefix, Clock::time_point now) const;
    Rank rank_locked(const ClientKey& client, std::uint64_t ticket, Clock::time_point now) const;
    void enter_locked(const std::shared_ptr<Place>& place, Clock::time_point now);
    // Its address's, net's and site's entries go with their last place.
    void leave_locked(const Place& place, Clock::time_point now);
    // A net not parked joins its site's turns at the back, as the kind it
    // is now, and its site the line's when none of its nets was in them;
    // or leaves them, and its site the line's with its last.
    void queue_locked(Prefix net, Clock::time_point now);
    void unqueue_locked(Prefix net);
    void park_locked(Prefix net, Clock::time_point until);
    void unpark_locked(Prefix net, Clock::time_point now);  // by value: a key of the sets it changes
    void rotate_locked(Prefix net, Clock::time_point now);
    void finish(std::optional<Clock::time_point> next, std::vector<std::function<void()>>& wakes);

    const Limits limits_;
    mutable std::mutex mutex_;
    Rates own_;   // the addresses' turns, reserved at accept
    Rates line_;  // the line's, at every level
    double all_per_second_;
    double all_burst_;
    Bucket all_;
    std::uint64_t granted_ = 0;
    std::uint64_t next_ticket_ = 0;
    std::uint64_t next_turn_ = 0;
    std::size_t waiting_ = 0;
    Clock::time_point seen_{};  // the latest time asked at
    std::unordered_map<Prefix, Waiter, PrefixHash> waiters_;
    std::unordered_map<Prefix, NetLine, PrefixHash> nets_;
    std::unordered_map<Prefix, SiteLine, PrefixHash> sites_;
    Turns turns_;                                            // sites with a net not parked
    std::set<std::pair<Clock::time_point, Prefix>> parked_;  // nets, until their turn may come
    std::array<Proofs, level_count> proofs_;
    std::function<void(Clock::time_point)> alarm_;
};

}  // namespace corvane::web::http
