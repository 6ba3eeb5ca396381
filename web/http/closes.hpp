#pragma once
// The rules by which the engine itself ends a connection, cuts an answer or
// refuses a stream, as against a client that closes or resets on its own.
// Each such close names its rule and its client in the log and is counted,
// so that no answer is cut without a trace. A connection is counted once,
// under the rule that ended it (the first decided; a drain only when nothing
// else ended it); a stream reset or refused is counted for itself.
// The log's bound is divided per rule (CloseLines). Where each is decided:
//   handshake-time  a TLS handshake not done within Limits::handshake_time (connection.cpp)
//   handshake-turn  an address opening TLS connections faster than its handshake turns come
//                   (HandshakeTurns): a connection whose turn would not come within
//                   Limits::handshake_time, closed as it is accepted (server.cpp); or one
//                   whose hello waited the handshake time in the line for its /64's and all
//                   clients' turns (connection.cpp handshake_line)
//   idle-time       nothing asked within Limits::idle_time (connection.cpp, both sessions)
//   head-time       a request head not done within Limits::head_time: a 408 and a close on
//                   HTTP/1.1, the stream reset by the sweep on HTTP/2
//   body-stall      nothing of a request body owed for the stall time (HTTP/1.1: the connection
//                   ends after its answer)
//   answer-stall    the transport's watchdog: an HTTP/1.1 answer its client took nothing of for
//                   the stall time
//   writer-stall    the HTTP/2 writer's watch: its socket took nothing for the stall time; the
//                   line says what the watch saw (what the kernel still held, what the client
//                   acknowledged and when, how late the looks ran, how far the writer got)
//   stall-sweep     the HTTP/2 sweep: answers whose window stayed shut for the stall time are
//                   reset, or the connection closed when no handler of it runs (h2_sweep)
//   closing-write   an HTTP/2 connection whose input has ended and whose writer is not done
//                   a second later: its last answers are cut
//   unread-body     an answer sent before its request's body came: on HTTP/2 the stream is
//                   reset once the body is late or too much of it comes; on HTTP/1.1 the
//                   connection ends after the answer (h1_session.cpp run)
//   busy            a request refused 503 for want of the console's room or a pool turn
//                   (pipeline.cpp refuse_busy): on HTTP/1.1, or whose body found no room, the
//                   connection ends after the refusal, whatever its client asked
//                   (h1_session.cpp run); on HTTP/2 the stream is counted (h2_submit)
//   refused-stream  an HTTP/2 stream refused before its handler ran (REFUSED_STREAM: past the
//                   connection's streams or stream bytes, no room for its head or body, its
//                   connection giving way), counted as each reset goes out (on_frame_send)
//   shed            a connection whose handler runs resets the answers that made no progress
//                   for a client over its share of the answer memory (h2_shed)
//   resets          a client resetting more started requests than ResetBuckets allows
//   heads-too-large an HTTP/2 request head past its bound: the first its stream reset, the
//                   second the connection closed
//   bad-request     a request the engine cannot take (HTTP/1.1 400 or 431, an HTTP/2
//                   protocol error: ours, or one nghttp2 ends the connection for itself,
//                   counted as its GOAWAY goes out; the first HTTP/2 head with an invalid
//                   field, its stream reset by nghttp2)
//   slots, handshakes, answer-memory, request-memory
//                   the shares (shares.hpp): a connection gives way for another, or a new
//                   one finds no room at all
//   descriptors     the listener cannot accept for want of descriptors (or memory): the
//                   connection waits in the backlog, tried again every 50 ms; counted once
//                   an episode (from the first failed try to the next accept), its line
//                   naming no client (server.cpp accept_loop)
//   drain           the server drains: each open connection ends once what it has under way
//                   is answered (counted as it ends, connection.cpp run)
//   drain-grace     the drain's grace ran out: the connections still open are cut (a wait
//                   on the console's disk ends with the cut)
//   disk-wait       an answer's spilled piece not read back from the console's disk within
//                   Limits::disk_wait: the HTTP/2 stream reset, the HTTP/1.1 connection closed
//   handshake-failed  a TLS handshake that fails for a reason other than time (not TLS at all,
//                   no version, cipher or group we speak), its line saying what failed
//                   (connection.cpp)
//   disk-read       an answer's spilled piece that could not be read back (an I/O error, a
//                   short file): the HTTP/2 stream reset, the HTTP/1.1 connection closed
//   engine-error    a connection ended by an error of the console's own (an exception out of
//                   its session), even one a drain had reached (connection.cpp run)
//   handshake-abandoned  not the engine's close but its client's, logged as one: a TLS client
//                   that went (closed or reset) once the console had answered its hello, its
//                   keys made for nothing, as a flood of replayed hellos does (connection.cpp)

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

// `n` closes of `rule` for `client` that end no connection (streams reset or
// refused, a newcomer turned away): counted, and a line in the log, in which
// `what` (the rule's own sentence when empty) follows the client.
void closed_by(CloseRule rule, const ClientKey& client, std::string_view what = {}, std::size_t n = 1);
// The end of a connection (`connection` its account) by `rule`: counted and
// logged as above, unless its close was counted already (false then).
bool connection_closed_by(CloseRule rule, Tenant& connection, std::string_view what = {});
// The listener's `rule`, before any client is known: a line naming none.
void listener_closed_by(CloseRule rule, std::string_view what);

// The lines of the closes, bounded per rule so that a flood under one rule
// never hides another's. Each rule has windows of `interval`, each begun by
// the rule's first close past the last; in a window a rule has at most
// `rule_lines` lines. A client of a site the rule keeps no record of has a
// line while the window has lines left. One of a site it has logged (a fresh
// address of a logged prefix is no newcomer) gets one line every `interval`
// at most, the next saying how many of that client's were left out, and only
// from the half of the window's lines kept for such clients, divided among
// their sites, nets and addresses, each leaving room for one yet to close
// (Tally::past). So a flood from one prefix, however many addresses, takes a
// few of its rule's lines, and a client of another prefix still has its own.
// A close past the bound is counted for its prefix (its /64, or its IPv4
// address), no record made; when the window ends its rule says how many went
// unlogged so and, per prefix, how many and from how many addresses
// (`summaries`, or the rule's next line if it comes first). Records of
// (rule, client) are kept only for logged clients, at most `kept_records`:
// one whose line is `interval` old or more is forgotten first (what it left
// out goes to its rule's unlogged), and since lines within any `interval`
// number at most twice `window_lines`, none under `interval` old is ever
// forgotten.
class CloseLines {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration interval = std::chrono::seconds(10);
    static constexpr std::size_t rule_lines = 16;
    // The bound over all rules together.
    static constexpr std::size_t window_lines = close_rule_count * rule_lines;
    static constexpr std::size_t kept_records = 4 * window_lines;
    // Prefixes a rule's unlogged closes are named for, each with its own
    // count; past them the rest are said together ("and 15 more closes from
    // 7 more prefixes"). Addresses (and prefixes past the named) counted
    // apart, beyond which a count says "at least".
    static constexpr std::size_t unlogged_prefixes = 32;
    static constexpr std::size_t unlogged_addresses = 1024;

    // The line for `n` closes of `rule` for `client` (none: the listener's)
    // at `now` (`what` as for closed_by); none when the bounds above leave
    // it out.
    [[nodiscard]] std::optional<std::string> line(CloseRule rule, const std::optional<ClientKey>& client,
                                                  std::string_view what, std::size_t n, Clock::time_point now);
    // The lines of the rules whose window has ended by `now` with closes
    // left unlogged, each said once; with them, what a client's record left
    // out of the log (its line `interval` old or more), so that no close
    // waits past its window for a next line that may never come.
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
        // "400 ...; 2001:db8:0:1::/64: 398 closes from 199 addresses; 198.51.100.8: 2 closes"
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
    // Under the lock: the rule's window ended by `now` is closed.
    void roll(Rule& rule, Clock::time_point now);
    // Under the lock: room for one more record.
    void make_room(Clock::time_point now);
    // Under the lock: the record goes, what it left out to its rule's unlogged.
    void forget(std::unordered_map<Key, Kept, KeyHash>::iterator it);

    mutable std::mutex mutex_;
    std::unordered_map<Key, Kept, KeyHash> kept_;
    std::array<Rule, close_rule_count> rules_{};
};

// For tests: the process's closes are logged as if none had been before.
void forget_close_lines();

// The summaries due (CloseLines::summaries) in the log: the server calls it
// twice a second, so a rule's unlogged closes are said as its window ends;
// once drained, with `all`, every rule's unlogged so far.
void log_close_summaries(bool all = false);

// The tally in the log (when the server has drained), unless nothing was closed.
void log_close_tally();

}  // namespace detail

}  // namespace corvane::web::http
