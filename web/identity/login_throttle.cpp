/*
 * Keeps a table of recent sign-in attempts per client group and decides whether another may start.
 * begin() reserves under the shared mutex and yields either a wait or a LoginAttempt, which later
 * reports success, failure or, through its destructor, no outcome. Success drops the client's
 * entry, failure raises its count and may lock it, and no outcome clears just the reservation. The
 * instant given to begin() is reused to count the failure and to recognise the reservation. Stale
 * entries are swept by the reserving and failing calls, so no timer is needed.
 */
#include "web/identity/login_throttle.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <random>

#include <fmt/format.h>

namespace corvane::web {
namespace {

bool active_until(const std::optional<ThrottleInstant>& until, ThrottleInstant now) { return until && *until > now; }

bool locked(const AttemptState& s, ThrottleInstant now) { return active_until(s.locked_until, now); }
bool reserved(const AttemptState& s, ThrottleInstant now) { return active_until(s.reserved_until, now); }

PeerGroup group_of(const ClientAddress& address) {
    return address.is_v4() ? peer_group(address.to_v4().to_bytes()) : peer_group(address.to_v6().to_bytes());
}

// The SplitMix64 finalizer. Its steps are invertible, so two different inputs cannot come out
// equal.
std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

}  // namespace

// Keyed per process, so a visitor cannot pick addresses that collide.
LoginThrottle::LoginThrottle()
    : entries_(0, KeyedHash{(std::uint64_t{std::random_device{}()} << 32) ^ std::random_device{}()}) {}

std::size_t LoginThrottle::KeyedHash::operator()(const PeerGroup& group) const noexcept {
    // The 6 or 4 keeps an IPv6 group and an IPv4 group with equal bytes apart. The loop reads
    // whole 8-byte words, so the size of `bytes` must be a multiple of 8.
    std::uint64_t h = key ^ (group.v6 ? 6 : 4);
    for (std::size_t i = 0; i < group.bytes.size(); i += 8) {
        std::uint64_t word = 0;
        for (std::size_t j = 0; j < 8; ++j) word = (word << 8) | group.bytes[i + j];
        h = mix(h ^ word) + key;
    }
    return static_cast<std::size_t>(mix(h));
}

const AttemptState* LoginThrottle::find(const ClientAddress& address) const {
    const auto it = entries_.find(group_of(address));
    return it == entries_.end() ? nullptr : &it->second;
}

void LoginThrottle::sweep(ThrottleInstant now) {
    std::erase_if(entries_, [&](const auto& entry) {
        const AttemptState& s = entry.second;
        // A running reservation cannot be swept: it lasts 300 s from an instant no later than
        // last_seen_at, and idle_age is 300 s as well. A lock needs its own test because it can
        // outlast the idle age.
        return !locked(s, now) && now - s.last_seen_at >= idle_age;
    });
}

std::optional<ThrottleDuration> LoginThrottle::reserve_attempt(const ClientAddress& address, ThrottleInstant now) {
    sweep(now);
    const PeerGroup client = group_of(address);
    if (const auto it = entries_.find(client); it != entries_.end()) {
        AttemptState& s = it->second;
        // A refused try also refreshes the entry.
        s.last_seen_at = now;
        if (locked(s, now)) return *s.locked_until - now;
        if (reserved(s, now)) return *s.reserved_until - now;
        s.reserved_until = now + reservation_length;
        return std::nullopt;
    }
    if (entries_.size() >= max_entries) {
        auto oldest = entries_.end();
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            const AttemptState& s = it->second;
            // Evicting a locked or reserved entry would give that client a fresh start, so when
            // all 1024 are in use the newcomer is refused instead.
            if (locked(s, now) || reserved(s, now)) continue;
            if (oldest == entries_.end() || s.last_seen_at < oldest->second.last_seen_at) oldest = it;
        }
        if (oldest != entries_.end()) entries_.erase(oldest);
        if (entries_.size() >= max_entries) return full_table_wait;
    }
    entries_.emplace(client, AttemptState{.window_started_at = now,
                                          .last_seen_at = now,
                                          .locked_until = std::nullopt,
                                          .reserved_until = now + reservation_length,
                                          .failures = 0});
    return std::nullopt;
}

std::optional<ThrottleDuration> LoginThrottle::record_failure(const ClientAddress& address, ThrottleInstant now) {
    sweep(now);
    const PeerGroup client = group_of(address);
    auto it = entries_.find(client);
    // The entry can be gone by now, swept or evicted while the password was being checked.
    if (it == entries_.end()) {
        if (entries_.size() >= max_entries) {
            const auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
                return a.second.last_seen_at < b.second.last_seen_at;
            });
            entries_.erase(oldest);
        }
        it = entries_.emplace(client, AttemptState{.window_started_at = now, .last_seen_at = now}).first;
    }
    AttemptState& s = it->second;
    // Exactly 300 s is already outside the window. With a window opened at 0 s and the fifth
    // failure at 200 s, the lock ends at 500 s, so the next admitted attempt falls outside and its
    // failure counts as 1.
    if (now - s.window_started_at < failure_window) {
        s.last_seen_at = now;
        s.reserved_until.reset();
        if (s.failures < std::numeric_limits<std::uint8_t>::max()) ++s.failures;
        if (s.failures >= failures_to_lock) {
            s.locked_until = now + lock_length;
            return lock_length;
        }
        return std::nullopt;
    }
    s.window_started_at = now;
    s.last_seen_at = now;
    s.locked_until.reset();
    s.reserved_until.reset();
    s.failures = 1;
    return std::nullopt;
}

void LoginThrottle::record_success(const ClientAddress& address) { entries_.erase(group_of(address)); }

void LoginThrottle::release_reservation(const ClientAddress& address, ThrottleInstant reserved_at) {
    const auto it = entries_.find(group_of(address));
    if (it == entries_.end()) return;
    // The end instant identifies the reservation: one made at 100 s ends at 400 s, and a later one
    // made at 450 s ends at 750 s and does not match. An empty optional compares unequal.
    if (it->second.reserved_until == reserved_at + reservation_length) it->second.reserved_until.reset();
}

std::variant<LoginAttempt, ThrottleDuration> LoginAttempt::begin(std::shared_ptr<SharedLoginThrottle> shared,
                                                                 const ClientAddress& address, ThrottleInstant now) {
    std::optional<ThrottleDuration> wait;
    {
        const std::lock_guard lock(shared->mutex);
        wait = shared->throttle.reserve_attempt(address, now);
    }
    if (wait) return *wait;
    return LoginAttempt(std::move(shared), address, now);
}

// Moving empties other.shared_, so the moved-from object's destructor releases nothing.
LoginAttempt::LoginAttempt(LoginAttempt&& other) noexcept
    : shared_(std::move(other.shared_)), address_(other.address_), began_(other.began_) {}

LoginAttempt::~LoginAttempt() {
    if (!shared_) return;
    const std::lock_guard lock(shared_->mutex);
    shared_->throttle.release_reservation(address_, began_);
}

void LoginAttempt::succeed() {
    if (!shared_) return;
    {
        const std::lock_guard lock(shared_->mutex);
        shared_->throttle.record_success(address_);
    }
    // Reset after the guard's scope: dropping the last owner inside it would destroy a mutex still
    // held.
    shared_.reset();
}

std::optional<ThrottleDuration> LoginAttempt::fail() {
    if (!shared_) return std::nullopt;
    std::optional<ThrottleDuration> lock_for;
    {
        const std::lock_guard lock(shared_->mutex);
        lock_for = shared_->throttle.record_failure(address_, began_);
    }
    shared_.reset();
    return lock_for;
}

ThrottleWait describe_wait(ThrottleDuration wait) {
    using std::chrono::seconds;
    if (wait < ThrottleDuration::zero()) wait = ThrottleDuration::zero();
    const auto whole = std::chrono::duration_cast<seconds>(wait);
    std::uint64_t s = static_cast<std::uint64_t>(whole.count());
    // Rounding up happens before the unit is chosen: 59.2 s becomes 60 and reads "1 minute", 61 s
    // reads "2 minutes", and zero reads "1 second".
    if (wait > whole && s < std::numeric_limits<std::uint64_t>::max()) ++s;
    const std::uint64_t n = std::max<std::uint64_t>(s, 1);
    std::string text;
    if (s < 60) {
        text = fmt::format("{} second{}", n, s > 1 ? "s" : "");
    } else {
        const std::uint64_t m = n / 60 + (n % 60 != 0 ? 1 : 0);
        text = fmt::format("{} minute{}", m, m != 1 ? "s" : "");
    }
    return ThrottleWait{.retry_after_seconds = n, .text = std::move(text)};
}

}  // namespace corvane::web
