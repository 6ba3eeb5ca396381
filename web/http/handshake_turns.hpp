#pragma once
// When each client's next TLS handshake may start. A handshake costs the
// console a key exchange and a signature, and a client can replay a
// recorded hello and go as soon as it is answered, at no cost of its own:
// so each client (an IPv4 address, an IPv6 /64) has a bucket of turns, a
// burst (a browser's first connections, a few users behind one address),
// then a few a second. A connection past them is not refused: its turn is
// reserved and it waits for it on a timer; only one whose turn would come
// later than it may wait is closed. The table of clients is bounded. The
// server takes a turn as it accepts a TLS connection (server.cpp), and the
// transport waits for it before its handshake (connection.cpp).

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "web/http/shares.hpp"

namespace corvane::web::http {

class HandshakeTurns {
public:
    using Clock = std::chrono::steady_clock;
    struct Limits {
        double burst = 64;
        double per_second = 32;
        std::size_t clients = 4096;  // the table's bound
    };
    explicit HandshakeTurns(Limits limits) : limits_(limits) {}

    // The next turn of `client`, asked at `now`, reserved for it: `now`
    // while its burst lasts, then one every 1/per_second after the last.
    // None, with nothing reserved, when that turn is later than `latest`.
    [[nodiscard]] std::optional<Clock::time_point> take(const PeerGroup& client, Clock::time_point now,
                                                        Clock::time_point latest);
    // How many clients the table keeps.
    [[nodiscard]] std::size_t clients() const;

private:
    struct Bucket {
        double tokens = 0;  // below zero: turns reserved ahead
        Clock::time_point at{};
    };
    double tokens(const Bucket& b, Clock::time_point now) const;

    const Limits limits_;
    mutable std::mutex mutex_;
    std::unordered_map<PeerGroup, Bucket, PeerGroupHash> buckets_;
};

}  // namespace corvane::web::http
