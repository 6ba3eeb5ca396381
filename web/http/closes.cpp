#include "web/http/closes.hpp"

#include <atomic>
#include <iterator>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace corvane::web::http {

namespace detail {
spdlog::logger& logger();
}  // namespace detail

namespace {

struct RuleText {
    std::string_view name;
    std::string_view what;  // after "client X"
};

constexpr std::array<RuleText, close_rule_count> rule_texts{{
    {"handshake-time", "did not finish its TLS handshake within the handshake time: its connection is closed"},
    {"idle-time", "asked nothing within the idle time: its connection is closed"},
    {"head-time", "did not finish a request head within the head time: its connection is closed"},
    {"body-stall", "sent nothing of a request body it owes for the stall time: its connection is closed"},
    {"answer-stall", "took nothing of its answer for the stall time: its connection is closed"},
    {"writer-stall", "took nothing of what its HTTP/2 connection wrote for the stall time: the connection is closed"},
    {"stall-sweep",
     "let nothing of its HTTP/2 answers through for the stall time while no handler of it ran: the connection is "
     "closed"},
    {"closing-write", "had not taken its last HTTP/2 answers a second after its input ended: they are cut"},
    {"unread-body", "did not send the body of a request answered without it: the stream is reset"},
    {"shed",
     "holds more than its share of the answer memory while a handler of it runs: its answers that made no progress "
     "are reset"},
    {"resets", "keeps resetting the HTTP/2 requests it asks for: its connection is closed"},
    {"heads-too-large", "keeps sending HTTP/2 request heads past their bound: its connection is closed"},
    {"bad-request", "sent a request the console cannot take: its connection is closed"},
    {"slots", "holds more than its share of the connection slots: a connection of it gives way"},
    {"handshakes", "holds more than its share of the TLS handshakes: a connection of it gives way"},
    {"answer-memory", "holds more than its share of the answer memory: a connection of it gives way"},
    {"request-memory", "holds more than its share of the request memory: a connection of it gives way"},
    {"drain", "has its connection closed as the console drains, once what it has under way is answered"},
    {"drain-grace", "still had its connection open when the drain's grace ran out: it is cut"},
    {"disk-wait",
     "had an answer wait on the console's disk past the disk's bound: its connection is closed (the console's "
     "wait, not the client's)"},
}};

std::array<std::atomic<std::uint64_t>, close_rule_count> close_counts{};

detail::CloseLines& process_close_lines() {
    static detail::CloseLines lines;
    return lines;
}

}  // namespace

std::string_view close_rule_name(CloseRule rule) { return rule_texts[static_cast<std::size_t>(rule)].name; }

std::uint64_t close_tally(CloseRule rule) { return close_counts[static_cast<std::size_t>(rule)].load(); }

std::string close_tally_text() {
    std::string text = "closes by rule:";
    bool any = false;
    for (std::size_t i = 0; i < close_rule_count; ++i) {
        const auto n = close_counts[i].load();
        if (n == 0) continue;
        fmt::format_to(std::back_inserter(text), "{} {} {}", any ? "," : "", rule_texts[i].name, n);
        any = true;
    }
    if (!any) text += " none";
    return text;
}

namespace detail {

std::optional<std::string> CloseLines::line(CloseRule rule, const PeerGroup& client, std::string_view what,
                                            std::size_t n, Clock::time_point now) {
    const auto i = static_cast<std::size_t>(rule);
    auto& kept = kept_[i];
    std::uint64_t left_out = 0;
    {
        std::lock_guard lock(mutex_);
        if (kept.last && now - *kept.last < std::chrono::seconds(10)) {
            kept.left_out += n;
            return std::nullopt;
        }
        kept.last = now;
        left_out = std::exchange(kept.left_out, 0);
    }
    // Made only when it goes out: a flood costs a count.
    auto line = fmt::format("rule {}: client {} {}", rule_texts[i].name, to_string(client),
                            what.empty() ? rule_texts[i].what : what);
    if (n > 1) fmt::format_to(std::back_inserter(line), " ({} of them)", n);
    if (left_out > 0) fmt::format_to(std::back_inserter(line), "; {} more by this rule since its last line", left_out);
    return line;
}

void CloseLines::forget() {
    std::lock_guard lock(mutex_);
    for (auto& kept : kept_) kept.last.reset();
}

void closed_by(CloseRule rule, const PeerGroup& client, std::string_view what, std::size_t n) {
    close_counts[static_cast<std::size_t>(rule)] += n;
    if (auto line = process_close_lines().line(rule, client, what, n, CloseLines::Clock::now()))
        logger().warn("{}", *line);
}

void forget_close_lines() { process_close_lines().forget(); }

void log_close_tally() {
    // A drain with nothing closed says nothing: its output stays as it was.
    for (const auto& n : close_counts)
        if (n.load() > 0) return logger().info("{}", close_tally_text());
}

}  // namespace detail

}  // namespace corvane::web::http
