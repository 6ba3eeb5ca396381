#pragma once
// The rules by which the engine itself ends a connection or cuts an answer,
// as against a client that closes or resets on its own. Each such close
// names its rule and its client in the log (one line a rule every ten
// seconds at most, the next saying how many were left out) and is counted,
// so that no answer is cut without a trace. Where each is decided:
//   handshake-time  a TLS handshake not done within Limits::handshake_time (connection.cpp)
//   idle-time       nothing asked within Limits::idle_time (connection.cpp, both sessions)
//   head-time       a request head not done within Limits::head_time: a 408 and a close on
//                   HTTP/1.1, the stream reset by the sweep on HTTP/2
//   body-stall      nothing of a request body owed for the stall time (HTTP/1.1: the connection
//                   ends after its answer)
//   answer-stall    the transport's watchdog: an HTTP/1.1 answer its client took nothing of for
//                   the stall time
//   writer-stall    the HTTP/2 writer's watch: its socket took nothing for the stall time
//   stall-sweep     the HTTP/2 sweep: answers whose window stayed shut for the stall time are
//                   reset, or the connection closed when no handler of it runs (h2_sweep)
//   closing-write   an HTTP/2 connection whose input has ended and whose writer is not done
//                   a second later: its last answers are cut
//   unread-body     an HTTP/2 stream answered before its body came, reset once the body is
//                   late or too much of it comes
//   shed            a connection whose handler runs resets the answers that made no progress
//                   for a client over its share of the answer memory (h2_shed)
//   resets          a client resetting more started requests than ResetBuckets allows
//   heads-too-large HTTP/2 request heads past their bound, again
//   bad-request     a request the engine cannot take (HTTP/1.1 400 or 431, an HTTP/2
//                   protocol error)
//   slots, handshakes, answer-memory, request-memory
//                   the shares (shares.hpp): a connection gives way for another, or a new
//                   one finds no room at all
//   drain           the server drains: each open connection ends once what it has under way
//                   is answered
//   drain-grace     the drain's grace ran out: the connections still open are cut
//   disk-wait       an answer's spilled piece not read back from the console's disk within
//                   Limits::disk_wait: the HTTP/2 stream reset, the HTTP/1.1 connection closed

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "web/core/peer.hpp"

namespace corvane::web::http {

enum class CloseRule : std::uint8_t {
    handshake_time,
    idle_time,
    head_time,
    body_stall,
    answer_stall,
    writer_stall,
    stall_sweep,
    closing_write,
    unread_body,
    shed,
    resets,
    heads_too_large,
    bad_request,
    slots,
    handshakes,
    answer_memory,
    request_memory,
    drain,
    drain_grace,
    disk_wait,
};
inline constexpr std::size_t close_rule_count = 20;

// Its stable name, as the log says it ("idle-time").
[[nodiscard]] std::string_view close_rule_name(CloseRule rule);
// How many closes the rule has decided in this process.
[[nodiscard]] std::uint64_t close_tally(CloseRule rule);
// "closes by rule: idle-time 3, drain 1", or "closes by rule: none".
[[nodiscard]] std::string close_tally_text();

namespace detail {

// `n` closes of `rule` for `client`: counted, and a line in the log, in
// which `what` (the rule's own sentence when empty) follows the client.
void closed_by(CloseRule rule, const PeerGroup& client, std::string_view what = {}, std::size_t n = 1);

// The lines of the closes: one a rule every ten seconds at most; the next
// says how many closes of the rule were left out since its last.
class CloseLines {
public:
    using Clock = std::chrono::steady_clock;
    // The line for `n` closes of `rule` for `client` at `now` (`what` as
    // for closed_by); none when the rule's last line is less than ten
    // seconds old.
    [[nodiscard]] std::optional<std::string> line(CloseRule rule, const PeerGroup& client, std::string_view what,
                                                  std::size_t n, Clock::time_point now);
    // Every rule's next close is logged.
    void forget();

private:
    struct Kept {
        std::optional<Clock::time_point> last;
        std::uint64_t left_out = 0;
    };
    std::mutex mutex_;
    std::array<Kept, close_rule_count> kept_{};
};

// For tests: the process's next close of each rule is logged, however
// recent its last line.
void forget_close_lines();

// The tally in the log (when the server has drained), unless nothing was closed.
void log_close_tally();

}  // namespace detail

}  // namespace corvane::web::http
