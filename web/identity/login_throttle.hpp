#pragma once
// Sign-in attempts per client: one attempt in flight per client, and five
// failures within 300 s of a client's first attempt lock it for 300 s. A
// client is an IPv4 address, or an IPv6 address with the rest of its /64
// (`peer_group`): one host holding a /64 must not pass for a table of clients.
// Pure: every call is given the monotonic instant by its caller; the clock is
// never read here. The shared instance lives behind one mutex
// (`SharedLoginThrottle`), and a sign-in handler holds its admission in a
// `LoginAttempt`, which hands the reservation back on every exit that records
// no outcome.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include <boost/asio/ip/address.hpp>

#include "web/core/peer.hpp"

namespace corvane::web {

using ClientAddress = boost::asio::ip::address;
using ThrottleClock = std::chrono::steady_clock;
using ThrottleInstant = ThrottleClock::time_point;
using ThrottleDuration = ThrottleClock::duration;

struct AttemptState {
    ThrottleInstant window_started_at{};
    ThrottleInstant last_seen_at{};
    std::optional<ThrottleInstant> locked_until{};
    std::optional<ThrottleInstant> reserved_until{};
    std::uint8_t failures = 0;  // saturates at 255
};

class LoginThrottle {
public:
    static constexpr std::chrono::seconds failure_window{300};
    static constexpr std::chrono::seconds lock_length{300};
    static constexpr std::chrono::seconds reservation_length{300};
    static constexpr std::chrono::seconds idle_age{300};
    static constexpr std::uint8_t failures_to_lock = 5;
    static constexpr std::size_t max_entries = 1024;
    static constexpr std::chrono::seconds full_table_wait{300};

    LoginThrottle();

    // Admits the attempt (none) or refuses it with the wait.
    [[nodiscard]] std::optional<ThrottleDuration> reserve_attempt(const ClientAddress& address, ThrottleInstant now);
    // `now` is the instant the attempt began. Gives the lock length when this
    // failure locks the client.
    [[nodiscard]] std::optional<ThrottleDuration> record_failure(const ClientAddress& address, ThrottleInstant now);
    void record_success(const ClientAddress& address);
    // An attempt admitted at `reserved_at` ended without an outcome (the client
    // went away, or the request timed out): its reservation is cleared, so it
    // counts as neither success nor failure. A later reservation of the same
    // client is left alone.
    void release_reservation(const ClientAddress& address, ThrottleInstant reserved_at);

    [[nodiscard]] std::size_t size() const { return entries_.size(); }
    // The entry of the address's client.
    [[nodiscard]] const AttemptState* find(const ClientAddress& address) const;

private:
    struct KeyedHash {
        std::uint64_t key = 0;
        std::size_t operator()(const PeerGroup& group) const noexcept;
    };
    void sweep(ThrottleInstant now);

    std::unordered_map<PeerGroup, AttemptState, KeyedHash> entries_;
};

// The one throttle of a serve process.
struct SharedLoginThrottle {
    std::mutex mutex;
    LoginThrottle throttle;
};

// One admitted sign-in attempt. Destroying it without succeed() or fail()
// releases the reservation.
class LoginAttempt {
public:
    // The attempt, or the wait that refuses it.
    [[nodiscard]] static std::variant<LoginAttempt, ThrottleDuration> begin(std::shared_ptr<SharedLoginThrottle> shared,
                                                                            const ClientAddress& address,
                                                                            ThrottleInstant now);
    LoginAttempt(LoginAttempt&& other) noexcept;
    LoginAttempt& operator=(LoginAttempt&&) = delete;
    LoginAttempt(const LoginAttempt&) = delete;
    LoginAttempt& operator=(const LoginAttempt&) = delete;
    ~LoginAttempt();

    void succeed();
    // The lock length when this failure locks the address.
    [[nodiscard]] std::optional<ThrottleDuration> fail();

private:
    LoginAttempt(std::shared_ptr<SharedLoginThrottle> shared, const ClientAddress& address, ThrottleInstant began)
        : shared_(std::move(shared)), address_(address), began_(began) {}
    std::shared_ptr<SharedLoginThrottle> shared_;  // empty once the outcome is recorded
    ClientAddress address_;
    ThrottleInstant began_;
};

// The refusal shown to the visitor: the wait rounded up to whole seconds (at
// least 1) for Retry-After, and its wording ("59 seconds", "5 minutes").
struct ThrottleWait {
    std::uint64_t retry_after_seconds = 0;
    std::string text;
};
[[nodiscard]] ThrottleWait describe_wait(ThrottleDuration wait);

}  // namespace corvane::web
