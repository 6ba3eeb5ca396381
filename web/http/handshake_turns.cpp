#include "web/http/handshake_turns.hpp"

#include <algorithm>
#include <cmath>

namespace corvane::web::http {

namespace {

// How long a handshake counts as recent, for the line's order.
constexpr double recent_seconds = 10;
// The alarm never asks for less than this ahead: a turn a rounding away.
constexpr auto least_ahead = std::chrono::milliseconds(1);

}  // namespace

ClientKey HandshakeTurns::address_of(const asio::ip::address& address) { return client_of(address); }

ClientKey HandshakeTurns::segment_of(const asio::ip::address& address) { return http::segment_of(client_of(address)); }

double HandshakeTurns::tokens(const Bucket& b, double burst, double per_second, Clock::time_point now) {
    const std::chrono::duration<double> since = now - b.at;
    return std::min(burst, b.tokens + std::max(0.0, since.count()) * per_second);
}

void HandshakeTurns::spend(Bucket& b, double burst, double per_second, Clock::time_point now) {
    b.tokens = tokens(b, burst, per_second, now) - 1;
    b.at = std::max(b.at, now);
}

double HandshakeTurns::recent(const Address& a, Clock::time_point now) const {
    const std::chrono::duration<double> since = now - a.recent_at;
    return a.recent * std::exp(-std::max(0.0, since.count()) / recent_seconds);
}

// A full bucket is the same as none: when a table is full, the entries
// whose buckets have filled again are forgotten, then the one with the most
// left (one with turns reserved ahead is forgotten last).
void HandshakeTurns::bound_tables_locked(Clock::time_point now) {
    const auto bound = [&](auto& table, auto bucket_of, double burst, double per_second) {
        if (table.size() < limits_.clients) return;
        std::erase_if(
            table, [&](const auto& entry) { return tokens(bucket_of(entry.second), burst, per_second, now) >= burst; });
        if (table.size() >= limits_.clients && !table.empty())
            table.erase(std::max_element(table.begin(), table.end(), [&](const auto& a, const auto& b) {
                return tokens(bucket_of(a.second), burst, per_second, now) <
                       tokens(bucket_of(b.second), burst, per_second, now);
            }));
    };
    bound(
        addresses_, [](const Address& a) -> const Bucket& { return a.own; }, limits_.burst, limits_.per_second);
    bound(
        segments_, [](const Bucket& b) -> const Bucket& { return b; }, limits_.segment_burst,
        limits_.segment_per_second);
}

std::optional<HandshakeTurns::Clock::time_point> HandshakeTurns::take(const ClientKey& address, Clock::time_point now,
                                                                      Clock::time_point latest) {
    std::lock_guard lock(mutex_);
    if (!addresses_.contains(address)) bound_tables_locked(now);
    const auto found = addresses_.find(address);
    const double left =
        found == addresses_.end() ? limits_.burst : tokens(found->second.own, limits_.burst, limits_.per_second, now);
    auto turn = now;
    if (left < 1) {
        if (limits_.per_second <= 0) return std::nullopt;
        turn +=
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>((1 - left) / limits_.per_second));
    }
    if (turn > latest) return std::nullopt;
    auto& bucket = (found == addresses_.end() ? addresses_[address] : found->second).own;
    if (found == addresses_.end()) bucket.tokens = limits_.burst;
    spend(bucket, limits_.burst, limits_.per_second, now);
    return turn;
}

void HandshakeTurns::give_back(const ClientKey& address, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    const auto found = addresses_.find(address);
    if (found == addresses_.end()) return;  // forgotten: as good as full
    auto& bucket = found->second.own;
    bucket.tokens = std::min(limits_.burst, tokens(bucket, limits_.burst, limits_.per_second, now) + 1);
    bucket.at = std::max(bucket.at, now);
}

bool HandshakeTurns::may_go_locked(const Place& place, Clock::time_point now) const {
    const auto seg = segments_.find(place.segment);
    const double seg_left = seg == segments_.end()
                                ? limits_.segment_burst
                                : tokens(seg->second, limits_.segment_burst, limits_.segment_per_second, now);
    if (seg_left < 1) return false;
    return all_per_second_ <= 0 || tokens(all_, all_burst_, all_per_second_, now) >= 1;
}

void HandshakeTurns::grant_locked(Place& place, Clock::time_point now) {
    auto seg = segments_.find(place.segment);
    if (seg == segments_.end()) {
        bound_tables_locked(now);
        seg = segments_.emplace(place.segment, Bucket{limits_.segment_burst, now}).first;
    }
    spend(seg->second, limits_.segment_burst, limits_.segment_per_second, now);
    if (all_per_second_ > 0) spend(all_, all_burst_, all_per_second_, now);
    ++granted_;
    auto a = addresses_.find(place.address);
    if (a == addresses_.end()) {
        bound_tables_locked(now);
        a = addresses_.emplace(place.address, Address{.own = {limits_.burst, now}}).first;
    }
    a->second.recent = recent(a->second, now) + 1;
    a->second.recent_at = now;
    place.state_ = Place::State::granted;
}

// The address with the fewest recent handshakes first, then in order of
// arrival; a place whose /64 has no turn now is passed over.
std::optional<HandshakeTurns::Clock::time_point> HandshakeTurns::serve_locked(
    Clock::time_point now, std::vector<std::function<void()>>& wakes) {
    if (line_.empty()) return std::nullopt;
    const auto recent_of = [&](const Place& p) {
        const auto a = addresses_.find(p.address);
        return a == addresses_.end() ? 0.0 : recent(a->second, now);
    };
    std::vector<std::pair<double, std::shared_ptr<Place>>> order;
    order.reserve(line_.size());
    for (auto& place : line_) order.emplace_back(recent_of(*place), place);
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first < b.first : a.second->ticket < b.second->ticket;
    });
    bool any = false;
    for (auto& [r, place] : order) {
        if (!may_go_locked(*place, now)) continue;
        grant_locked(*place, now);
        if (place->wake) wakes.push_back(std::move(place->wake));
        any = true;
    }
    if (any) std::erase_if(line_, [](const auto& p) { return p->state_ == Place::State::granted; });
    // When the next may go: its /64's turn and everyone's both come.
    std::optional<Clock::time_point> next;
    const auto when = [&](double left, double per_second) {
        if (left >= 1 || per_second <= 0) return now;
        return now +
               std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>((1 - left) / per_second));
    };
    const auto all_at =
        all_per_second_ > 0 ? when(tokens(all_, all_burst_, all_per_second_, now), all_per_second_) : now;
    for (const auto& place : line_) {
        const auto seg = segments_.find(place->segment);
        const double seg_left = seg == segments_.end()
                                    ? limits_.segment_burst
                                    : tokens(seg->second, limits_.segment_burst, limits_.segment_per_second, now);
        const auto at = std::max({when(seg_left, limits_.segment_per_second), all_at, now + least_ahead});
        if (!next || at < *next) next = at;
    }
    return next;
}

void HandshakeTurns::finish(std::optional<Clock::time_point> next, std::vector<std::function<void()>>& wakes) {
    for (auto& wake : wakes) wake();
    if (next && alarm_) alarm_(*next);
}

std::shared_ptr<HandshakeTurns::Place> HandshakeTurns::wait(const ClientKey& address, const ClientKey& segment,
                                                            Clock::time_point now, std::function<void()> wake) {
    auto place = std::make_shared<Place>();
    place->address = address;
    place->segment = segment;
    std::vector<std::function<void()>> wakes;
    std::optional<Clock::time_point> next;
    {
        std::lock_guard lock(mutex_);
        place->ticket = ++next_ticket_;
        line_.push_back(place);
        next = serve_locked(now, wakes);
        if (!place->granted()) place->wake = std::move(wake);
    }
    finish(next, wakes);
    return place;
}

bool HandshakeTurns::withdraw(Place& place) {
    std::lock_guard lock(mutex_);
    if (place.state_ == Place::State::granted) return true;
    if (place.state_ == Place::State::waiting) {
        std::erase_if(line_, [&](const auto& p) { return p.get() == &place; });
        place.state_ = Place::State::withdrawn;
        place.wake = nullptr;
    }
    return false;
}

void HandshakeTurns::serve(Clock::time_point now) {
    std::vector<std::function<void()>> wakes;
    std::optional<Clock::time_point> next;
    {
        std::lock_guard lock(mutex_);
        next = serve_locked(now, wakes);
    }
    finish(next, wakes);
}

std::size_t HandshakeTurns::clients() const {
    std::lock_guard lock(mutex_);
    return addresses_.size();
}

void HandshakeTurns::set_all_rate(double per_second, Clock::time_point now) {
    std::vector<std::function<void()>> wakes;
    std::optional<Clock::time_point> next;
    {
        std::lock_guard lock(mutex_);
        // What is left carries over, within the new burst.
        const double left = all_per_second_ > 0 ? tokens(all_, all_burst_, all_per_second_, now) : per_second;
        all_per_second_ = per_second;
        all_burst_ = per_second;
        all_ = Bucket{std::min(left, all_burst_), now};
        next = serve_locked(now, wakes);
    }
    finish(next, wakes);
}

std::uint64_t HandshakeTurns::granted() const {
    std::lock_guard lock(mutex_);
    return granted_;
}

std::size_t HandshakeTurns::waiting() const {
    std::lock_guard lock(mutex_);
    return line_.size();
}

}  // namespace corvane::web::http
