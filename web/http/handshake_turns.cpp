#include "web/http/handshake_turns.hpp"

#include <algorithm>

namespace corvane::web::http {

double HandshakeTurns::tokens(const Bucket& b, Clock::time_point now) const {
    const std::chrono::duration<double> since = now - b.at;
    return std::min(limits_.burst, b.tokens + std::max(0.0, since.count()) * limits_.per_second);
}

// A full bucket is the same as none: when the table is full, the clients
// whose buckets have filled again are forgotten, then the one with the most
// left (a client with turns reserved ahead is forgotten last).
std::optional<HandshakeTurns::Clock::time_point> HandshakeTurns::take(const PeerGroup& client, Clock::time_point now,
                                                                      Clock::time_point latest) {
    std::lock_guard lock(mutex_);
    if (buckets_.size() >= limits_.clients && !buckets_.contains(client)) {
        std::erase_if(buckets_, [&](const auto& entry) { return tokens(entry.second, now) >= limits_.burst; });
        if (buckets_.size() >= limits_.clients && !buckets_.empty())
            buckets_.erase(std::max_element(buckets_.begin(), buckets_.end(), [&](const auto& a, const auto& b) {
                return tokens(a.second, now) < tokens(b.second, now);
            }));
    }
    const auto found = buckets_.find(client);
    const double left = found == buckets_.end() ? limits_.burst : tokens(found->second, now);
    auto turn = now;
    if (left < 1) {
        if (limits_.per_second <= 0) return std::nullopt;
        turn +=
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>((1 - left) / limits_.per_second));
    }
    if (turn > latest) return std::nullopt;
    auto& bucket = found == buckets_.end() ? buckets_[client] : found->second;
    bucket.tokens = left - 1;
    bucket.at = std::max(bucket.at, now);
    return turn;
}

std::size_t HandshakeTurns::clients() const {
    std::lock_guard lock(mutex_);
    return buckets_.size();
}

}  // namespace corvane::web::http
