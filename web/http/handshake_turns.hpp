#pragma once
// When each client's next TLS handshake may start. A handshake costs the
// console a key exchange and a signature, and a client can replay a
// recorded hello and go as soon as it is answered, at no cost of its own.
//
// Three bounds, each a bucket of turns (a burst, then a few a second):
//   - each address: a burst (a browser's first connections, a few users
//     behind one address), then a few a second. Reserved as the connection
//     is accepted, before it takes a slot (server.cpp), so that a
//     connection refused for want of a turn touches no one's slot; a turn
//     whose connection ends before its ClientHello came is given back.
//     Past the burst the connection waits for its turn on a timer; one
//     whose turn would come later than it may wait is refused.
//   - each IPv6 /64 as a whole, a segment on a LAN: room for a segment
//     full of users (four addresses' worth), not for one host rotating
//     its addresses.
//   - all clients together: the handshakes' part of the console's CPU
//     (about half its cores), so that pages are served beside any flood.
// The last two are taken only once a ClientHello has come (there is work),
// in a line served in turn: the address with the fewest recent handshakes
// first, then in order of arrival; one whose /64 has no turn holds up
// nobody from another /64. A place in the line is refused when its wait
// reaches its deadline (its connection's handshake time).
//
// No thread waits here: the line is served as turns come, at the time the
// `alarm` asks for (the server's timer calls serve()), and a place's wake
// is called, outside the lock, when it is granted.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "web/http/shares.hpp"

namespace corvane::web::http {

// Whose turns a connection's handshake takes.
struct HandshakeKeys {
    ClientKey address;
    ClientKey segment;
};

class HandshakeTurns {
public:
    using Clock = std::chrono::steady_clock;
    struct Limits {
        double burst = 64;  // an address's
        double per_second = 32;
        std::size_t clients = 4096;  // the tables' bound (addresses, and /64s)
        double segment_burst = 256;  // an IPv6 /64's, all its addresses together
        double segment_per_second = 128;
        // All clients together; 0: no such bound.
        double all_burst = 0;
        double all_per_second = 0;
    };
    // A connection's place in the line for its /64's and everyone's turns.
    class Place {
    public:
        [[nodiscard]] bool granted() const { return state_.load() == State::granted; }
        [[nodiscard]] bool ended() const { return state_.load() != State::waiting; }

    private:
        friend class HandshakeTurns;
        enum class State : std::uint8_t { waiting, granted, withdrawn };
        ClientKey address;
        ClientKey segment;
        std::uint64_t ticket = 0;
        std::function<void()> wake;  // under the lock
        std::atomic<State> state_{State::waiting};
    };

    explicit HandshakeTurns(Limits limits)
        : limits_(limits),
          all_per_second_(limits.all_per_second),
          all_burst_(limits.all_burst),
          all_{limits.all_burst, {}} {}

    // The keys: an address on its own (an IPv4-mapped IPv6 address is its
    // IPv4 address), and its segment (an IPv6 /64; an IPv4 address itself).
    [[nodiscard]] static ClientKey address_of(const asio::ip::address& address);
    [[nodiscard]] static ClientKey segment_of(const asio::ip::address& address);

    // The next turn of `address`, asked at `now`, reserved for it: `now`
    // while its burst lasts, then one every 1/per_second after the last.
    // None, with nothing reserved, when that turn is later than `latest`.
    [[nodiscard]] std::optional<Clock::time_point> take(const ClientKey& address, Clock::time_point now,
                                                        Clock::time_point latest);
    // The connection whose turn was taken ended before its ClientHello
    // came: the turn goes back to its address.
    void give_back(const ClientKey& address, Clock::time_point now);

    // A ClientHello of `address` (in `segment`) has come: its place in the
    // line, granted at once when the turns allow (`wake` is then never
    // called), otherwise when serve() reaches it.
    [[nodiscard]] std::shared_ptr<Place> wait(const ClientKey& address, const ClientKey& segment, Clock::time_point now,
                                              std::function<void()> wake);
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

    // How many addresses the table keeps.
    [[nodiscard]] std::size_t clients() const;
    // How many places wait in the line.
    [[nodiscard]] std::size_t waiting() const;

private:
    struct Bucket {
        double tokens = 0;  // below zero: turns reserved ahead
        Clock::time_point at{};
    };
    struct Address {
        Bucket own;
        double recent = 0;  // handshakes, decaying
        Clock::time_point recent_at{};
    };
    static double tokens(const Bucket& b, double burst, double per_second, Clock::time_point now);
    static void spend(Bucket& b, double burst, double per_second, Clock::time_point now);
    double recent(const Address& a, Clock::time_point now) const;
    // Under the lock: grants what it can; the next time a turn may come.
    std::optional<Clock::time_point> serve_locked(Clock::time_point now, std::vector<std::function<void()>>& wakes);
    bool may_go_locked(const Place& place, Clock::time_point now) const;
    void grant_locked(Place& place, Clock::time_point now);
    void bound_tables_locked(Clock::time_point now);
    void finish(std::optional<Clock::time_point> next, std::vector<std::function<void()>>& wakes);

    const Limits limits_;
    mutable std::mutex mutex_;
    double all_per_second_;
    double all_burst_;
    std::uint64_t granted_ = 0;
    std::unordered_map<ClientKey, Address, ClientKeyHash> addresses_;
    std::unordered_map<ClientKey, Bucket, ClientKeyHash> segments_;
    Bucket all_;
    std::vector<std::shared_ptr<Place>> line_;
    std::uint64_t next_ticket_ = 0;
    std::function<void(Clock::time_point)> alarm_;
};

}  // namespace corvane::web::http
