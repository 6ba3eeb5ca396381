#pragma once
// When each client's next TLS handshake may start. A handshake costs the
// console a key exchange and a signature, and a client can replay a
// recorded hello and go as soon as it is answered, at no cost of its own.
//
// Two steps:
//   - each address's turns (a burst, a browser's first connections, then a
//     few a second), reserved as the connection is accepted, before it
//     takes a slot (server.cpp), so that a connection refused for want of a
//     turn touches no one's slot; a turn whose connection ends before its
//     ClientHello came is given back. Past the burst the connection waits
//     for its turn on a timer; one whose turn would come later than it may
//     wait is refused.
//   - once its ClientHello has come (there is work), a place in the line
//     for turns at every level of its key (Rates: its address, its /64, its
//     /48) and of all clients together (the handshakes' part of the
//     console's CPU, so that pages are served beside any flood). The line
//     serves its sites in turn, within a site its nets in turn, within a net
//     the addresses it knows, least spent first, before those it has never
//     seen, in order of arrival. A place is refused when its wait reaches
//     its deadline (its connection's handshake time); one whose connection
//     has gone leaves the line when its turn comes, and takes none.
//
// No thread waits here: the line is served as turns come, at the time the
// `alarm` asks for (the server's timer calls serve()), and a place's wake
// is called, outside the lock, when it is granted or its connection found
// gone.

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
    };
    // A connection's place in the line.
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

    // The next turn of `client`'s address, asked at `now`, reserved for it:
    // `now` while its burst lasts, then one every 1/per_second after the
    // last. None, with nothing reserved, when that turn is later than `latest`.
    [[nodiscard]] std::optional<Clock::time_point> take(const ClientKey& client, Clock::time_point now,
                                                        Clock::time_point latest);
    // The connection whose turn was taken ended before its ClientHello
    // came: the turn goes back to its address.
    void give_back(const ClientKey& client, Clock::time_point now);

    // A ClientHello of `client` has come: its place in the line, granted at
    // once when the turns allow (`wake` is then never called), otherwise
    // when serve() reaches it. `closed` says, as its turn comes after a
    // wait, whether its connection has gone meanwhile.
    [[nodiscard]] std::shared_ptr<Place> wait(const ClientKey& client, Clock::time_point now,
                                              std::function<void()> wake, std::function<bool()> closed = {});
    // Leaves the line (its deadline passed, or its connection ended); true
    // when it had been granted meanwhile.
    bool withdraw(Place& place);
    // Grants the line's places whose turns have come; asks the alarm for
    // the next time one may.
    void serve(Clock::time_point now);
    // Called, outside the lock, with the time serve() should next run
    // (the server's timer); set once, before any wait.
    void set_alarm(std::function<void(Clock::time_point)> alarm) { alarm_ = std::move(alarm); }

    // All clients together from here on: `per_second`, as many at once
    // (the server sets it as it learns what a handshake costs it).
    void set_all_rate(double per_second, Clock::time_point now);
    // How many places have been granted in all.
    [[nodiscard]] std::uint64_t granted() const;

    // How many addresses the table of reserved turns keeps.
    [[nodiscard]] std::size_t clients() const;
    // How many places wait in the line.
    [[nodiscard]] std::size_t waiting() const;

private:
    struct Bucket {
        double tokens = 0;
        Clock::time_point at{};
    };
    // An address's rank in its net: known ones by when their buckets are
    // full again (least spent first, an order time does not change); one
    // never seen as the heaviest known one waiting when it came, after it;
    // alone of its kind, by its first place's arrival.
    using Rank = std::tuple<bool, Clock::rep, std::uint64_t>;
    struct Waiter {  // an address with places in the line
        std::deque<std::shared_ptr<Place>> places;
        Rank rank{};
        bool pinned = false;
    };
    struct NetLine {
        Prefix site;
        std::set<std::pair<Rank, Prefix>> order;
        std::uint64_t turn = 0;                   // in its site's rotation
        std::optional<Clock::time_point> parked;  // out of it until then
    };
    struct SiteLine {
        std::set<std::pair<std::uint64_t, Prefix>> nets;  // not parked, in turn
        std::size_t held = 0;                             // nets with places
        std::uint64_t turn = 0;                           // in turns_
    };
    static double tokens(const Bucket& b, double burst, double per_second, Clock::time_point now);
    std::optional<Clock::time_point> serve_locked(Clock::time_point now, std::vector<std::function<void()>>& wakes);
    void step_locked(Prefix net, Clock::time_point now, std::vector<std::function<void()>>& wakes);
    Rank rank_locked(const ClientKey& client, std::uint64_t ticket, Clock::time_point now) const;
    void enter_locked(const std::shared_ptr<Place>& place, Clock::time_point now);
    // Takes `place` out of the line (its address's, net's and site's
    // entries go with their last place).
    void leave_locked(const Place& place, Clock::time_point now);
    void park_locked(Prefix net, Clock::time_point until);
    void unpark_locked(Prefix net);  // by value: a key of the sets it changes
    void rotate_locked(Prefix net);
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
    std::set<std::pair<std::uint64_t, Prefix>> turns_;       // sites with a net not parked, in turn
    std::set<std::pair<Clock::time_point, Prefix>> parked_;  // nets, until their turn may come
    std::function<void(Clock::time_point)> alarm_;
};

}  // namespace corvane::web::http
