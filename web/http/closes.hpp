#pragma once
// The rules by which the engine itself ends a connection, cuts an answer or
// refuses a stream, as against a client that closes or resets on its own. Each
// such close is logged with its rule and client and counted, so no answer is
// cut without a trace: a connection once, under the first rule that ended it (a
// drain only when nothing else did); a stream reset or refused for itself.
// The rules, their sentences in closes.cpp:
//   TLS handshakes   handshake-time, handshake-turn (refused at accept, or after waiting in the
//                    line), handshake-failed, and handshake-abandoned: the client's close, logged
//                    as one since its keys were made for nothing (as by replayed hellos)
//   a client's time  idle-time, head-time, body-stall, answer-stall, writer-stall, stall-sweep,
//                    closing-write, unread-body
//   room and turns   busy (a 503), refused-stream, shed, the shares' slots, handshakes,
//                    answer-memory and request-memory; descriptors, the listener's (no client)
//   misuse           resets, heads-too-large, bad-request
//   the console      drain, drain-grace, disk-wait (its own wait, not the client's), disk-read,
//                    engine-error (even once a drain reached the connection)

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "web/http/clients.hpp"

namespace corvane::web::http {

enum class CloseRule : std::uint8_t {
    handshake_time,
    handshake_turn,
    idle_time,
    head_time,
    body_stall,
    answer_stall,
    writer_stall,
    stall_sweep,
    closing_write,
    unread_body,
    busy,
    refused_stream,
    shed,
    resets,
    heads_too_large,
    bad_request,
    slots,
    handshakes,
    answer_memory,
    request_memory,
    descriptors,
    drain,
    drain_grace,
    disk_wait,
    handshake_failed,
    disk_read,
    engine_error,
    handshake_abandoned,
};
inline constexpr std::size_t close_rule_count = 28;

// Its stable name, as the log says it ("idle-time").
[[nodiscard]] std::string_view close_rule_name(CloseRule rule);
// Its sentence, as the log says it after the client.
[[nodiscard]] std::string_view close_rule_what(CloseRule rule);
// How many closes the rule has decided in this process.
[[nodiscard]] std::uint64_t close_tally(CloseRule rule);
// "closes by rule: idle-time 3, drain 1", or "closes by rule: none".
[[nodiscard]] std::string close_tally_text();

class Tenant;

namespace detail {

// `n` closes that end no connection (streams, a newcomer turned away): counted
// and logged, `what` (or the rule's own sentence) following the client.
void closed_by(CloseRule rule, const ClientKey& client, std::string_view what = {}, std::size_t n = 1);
// The end of a connection, counted and logged as above unless it was already (false then).
bool connection_closed_by(CloseRule rule, Tenant& connection, std::string_view what = {});
// The listener's `rule`, before any client is known: a line naming none.
void listener_closed_by(CloseRule rule, std::string_view what);

// The close lines, bounded per rule so a flood under one rule never hides
// another's: a rule's window of `interval`, begun by its first close past the
// last, has at most `rule_lines`. A client of a site the rule has not logged
// has a line while any are left; one of a logged site (a fresh address of it
// included) one every `interval` at most, from the half of the lines kept for
// such clients, divided among their sites, nets and addresses, each leaving
// room for one yet to close: a flood from one prefix takes few. Closes past the
// bound are counted per prefix and said as the window ends (`summaries`). Of at
// most `kept_records` records, those `interval` old go first; since lines within
// any `interval` number at most twice `window_lines`, none younger ever goes.
class CloseLines {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration interval = std::chrono::seconds(10);
    static constexpr std::size_t rule_lines = 16;
    static constexpr std::size_t window_lines = close_rule_count * rule_lines;
    static constexpr std::size_t kept_records = 4 * window_lines;
    // Prefixes named in a rule's unlogged closes (the rest said together), and
    // addresses counted (past them a count says "at least").
    static constexpr std::size_t unlogged_prefixes = 32;
    static constexpr std::size_t unlogged_addresses = 1024;

    // The line for `n` closes (`client` none: the listener's), unless the bounds leave it out.
    [[nodiscard]] std::optional<std::string> line(CloseRule rule, const std::optional<ClientKey>& client,
                                                  std::string_view what, std::size_t n, Clock::time_point now);
    // What ended windows and old records left out: no close waits for a line that may never come.
    [[nodiscard]] std::vector<std::string> summaries(Clock::time_point now);
    // Every next close is logged.
    void forget();
    [[nodiscard]] std::size_t records() const;

private:
    struct ClientHash {
        std::size_t operator()(const std::optional<ClientKey>& client) const noexcept;
    };
    struct Key {
        CloseRule rule;
        std::optional<ClientKey> client;
        friend bool operator==(const Key&, const Key&) = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& key) const noexcept;
    };
    struct Kept {
        Clock::time_point last;
        std::uint64_t left_out = 0;
    };
    // Closes of one rule that had no line of their own, by prefix.
    struct Unlogged {
        struct Net {
            std::uint64_t closes = 0;
            std::size_t addresses = 0;
            bool uncounted = false;  // an address past `unlogged_addresses`
        };
        std::uint64_t closes = 0;  // the listener's among them
        std::unordered_map<Prefix, Net, PrefixHash> nets;
        std::unordered_set<Prefix, PrefixHash> addresses;  // of the named nets
        std::uint64_t other_closes = 0;                    // of nets past the named
        std::unordered_set<Prefix, PrefixHash> other_nets;
        bool other_uncounted = false;
        void add(const std::optional<ClientKey>& client, std::uint64_t n);
        void take(Unlogged&& other);
        [[nodiscard]] std::string text(std::string_view closes_are) const;

    private:
        Net* named(const Prefix& net, std::uint64_t n);
        void other(const Prefix& net);  // one past the named
        void count(Net& net, const Prefix& address);
    };
    struct Rule {
        std::optional<Clock::time_point> window;
        std::size_t lines = 0;
        std::size_t again = 0;  // of them, for clients of sites logged under the rule before
        Tally again_given;      // those, by client
        Tally logged;           // the clients kept_ has records of under the rule
        Unlogged unlogged;      // this window's
        Unlogged due;           // an ended window's, not said yet
    };
    // Under the lock, each: roll closes a window ended by `now`; make_room makes
    // room for a record; forget drops one, what it left out to its rule's unlogged.
    void roll(Rule& rule, Clock::time_point now);
    void make_room(Clock::time_point now);
    void forget(std::unordered_map<Key, Kept, KeyHash>::iterator it);

    mutable std::mutex mutex_;
    std::unordered_map<Key, Kept, KeyHash> kept_;
    std::array<Rule, close_rule_count> rules_{};
};

// For tests: the process's closes are logged as if none had been before.
void forget_close_lines();

// The summaries due, twice a second; once drained, with `all`, all unlogged so far.
void log_close_summaries(bool all = false);

// The tally in the log (when the server has drained), unless nothing was closed.
void log_close_tally();

}  // namespace detail

}  // namespace corvane::web::http
