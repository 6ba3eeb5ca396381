/*
 * Counts the closes made under each rule and turns them into log lines few enough to survive a
 * flood. A close comes in through closed_by, connection_closed_by or listener_closed_by, raises
 * its rule's atomic counter, and is then offered to the process's one CloseLines, which returns a
 * line or keeps a count instead. What is kept goes from a client's record or a window's unlogged
 * closes to the rule's due ones, and comes out with the rule's next line or through
 * log_close_summaries, which has to be called regularly for quiet rules to be reported. The
 * counters are lock-free and miss nothing the bounds leave out; the line state is shared under one
 * mutex.
 */
#include "web/http/closes.hpp"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "web/http/shares.hpp"

namespace corvane::web::http {

namespace detail {
// Defined in connection.cpp; the signature here has to match that one.
spdlog::logger& logger();
}  // namespace detail

namespace {

// The views point at string literals, so they may be handed out and kept for the life of the
// process.
struct RuleText {
    std::string_view name;
    std::string_view what;  // after "client X"
};

// Indexed by the enumerator's value, so the entries must stand in the order of CloseRule. One too
// many does not compile, but one too few leaves an empty name and sentence at the end, and two
// swapped log under each other's names.
constexpr std::array<RuleText, close_rule_count> rule_texts{{
    {"handshake-time", "did not finish its TLS handshake within the handshake time: its connection is closed"},
    {"handshake-turn",
     "opens TLS connections faster than its handshake turns come: a connection whose turn would not come within the "
     "handshake time is closed"},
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
    {"busy", "was refused (503) for want of the console's room or a pool turn: its connection is closed"},
    {"refused-stream",
     "asked for an HTTP/2 stream the console had no room or turn for: it is refused (REFUSED_STREAM), to be "
     "asked again"},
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
    {"descriptors", "the listener cannot accept: the connection waits in its backlog, tried again in 50 ms"},
    {"drain", "has its connection closed as the console drains, once what it has under way is answered"},
    {"drain-grace", "still had its connection open when the drain's grace ran out: it is cut"},
    {"disk-wait",
     "had an answer wait on the console's disk past the disk's bound: its connection is closed (the console's "
     "wait, not the client's)"},
    {"handshake-failed", "failed its TLS handshake: its connection is closed"},
    {"disk-read",
     "had an answer's spilled piece the console's disk could not read back: its connection is closed (the console's "
     "fault, not the client's)"},
    {"engine-error", "had its connection end on an error of the console's own: it is closed"},
    {"handshake-abandoned",
     "went before finishing its TLS handshake, once the console had answered its hello: the key exchange went for "
     "nothing"},
}};

// Same index as rule_texts. Atomic, so a close is counted without the mutex of the lines.
std::array<std::atomic<std::uint64_t>, close_rule_count> close_counts{};

// Made on first use, which the language guarantees happens once even when several threads get here
// together.
detail::CloseLines& process_close_lines() {
    static detail::CloseLines lines;
    return lines;
}

}  // namespace

std::string_view close_rule_name(CloseRule rule) { return rule_texts[static_cast<std::size_t>(rule)].name; }

std::string_view close_rule_what(CloseRule rule) { return rule_texts[static_cast<std::size_t>(rule)].what; }

std::uint64_t close_tally(CloseRule rule) { return close_counts[static_cast<std::size_t>(rule)].load(); }

// Reads the counters one by one, so closes going on meanwhile may show in one rule and not yet in
// another.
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

// No client hashes to a fixed value; the listener's keys then differ by their rule alone.
std::size_t CloseLines::ClientHash::operator()(const std::optional<ClientKey>& client) const noexcept {
    return client ? ClientKeyHash{}(*client) : 0xcbf29ce484222325ull;
}

// The multiplication spreads the small rule numbers over the whole word, so one client under
// several rules gets well separated hashes. It wraps, which is harmless for unsigned values.
std::size_t CloseLines::KeyHash::operator()(const Key& key) const noexcept {
    return ClientHash{}(key.client) ^ (static_cast<std::size_t>(key.rule) * 0x9e3779b97f4a7c15ull);
}

namespace {

// The net of an address's prefix (an IPv4 address is its own, a host's address its host).
Prefix net_of(const Prefix& address) { return wider(address, Level::address); }

}  // namespace

// Counts n closes for the net, under its own name while there is room and among the others after
// that; null means the latter. The pointer stays good as the map grows, since a rehash does not
// move its elements.
CloseLines::Unlogged::Net* CloseLines::Unlogged::named(const Prefix& net, std::uint64_t n) {
    auto it = nets.find(net);
    if (it == nets.end()) {
        // The first named keep their place: no count is carried onto another.
        if (nets.size() >= unlogged_prefixes) {
            other_closes += n;
            other(net);
            return nullptr;
        }
        it = nets.emplace(net, Net{}).first;
    }
    it->second.closes += n;
    return &it->second;
}

// Remembers distinct nets up to the bound. Past it, a net not in the set can only raise the flag,
// which makes the text say "at least".
void CloseLines::Unlogged::other(const Prefix& net) {
    if (other_nets.size() < unlogged_addresses)
        other_nets.insert(net);
    else if (!other_nets.contains(net))
        other_uncounted = true;
}

// The set and its bound are shared by all the named nets, so one net with many addresses can use
// up the room of the rest. An address already in it returns before the bound is looked at and
// leaves the flag alone.
void CloseLines::Unlogged::count(Net& net, const Prefix& address) {
    if (addresses.contains(address)) return;
    if (addresses.size() >= unlogged_addresses) {
        net.uncounted = true;
        return;
    }
    addresses.insert(address);
    ++net.addresses;
}

// The total goes up first, whatever happens to the prefix, so it also covers the listener's closes
// and those of unnamed nets.
void CloseLines::Unlogged::add(const std::optional<ClientKey>& client, std::uint64_t n) {
    closes += n;
    if (!client) return;  // the listener's: in the count, of no prefix
    if (auto* net = named(client->net(), n)) count(*net, client->address());
}

// Merges in an order that matters: the nets first, so that an address finds its net here; an
// address whose net found no place is skipped. The closes of such a net were already put among the
// others by named, on top of those the other side had there.
void CloseLines::Unlogged::take(Unlogged&& other) {
    if (other.closes == 0) return;
    closes += other.closes;
    for (const auto& [prefix, net] : other.nets)
        if (auto* mine = named(prefix, net.closes)) mine->uncounted = mine->uncounted || net.uncounted;
    for (const auto& address : other.addresses)
        if (auto it = nets.find(net_of(address)); it != nets.end()) count(it->second, address);
    other_closes += other.other_closes;
    for (const auto& net : other.other_nets) this->other(net);
    other_uncounted = other_uncounted || other.other_uncounted;
    other = {};
}

// Says the total, then the named nets, then the rest together. With 6 closes, 4 of them of one
// IPv4 client and 2 of two unnamed nets, it ends "4 closes; and 2 more closes from 2 more
// prefixes".
std::string CloseLines::Unlogged::text(std::string_view closes_are) const {
    auto text = fmt::format("{} {}", closes, closes_are);
    struct Named {
        std::string name;
        bool of_addresses;
        const Net* net;
    };
    std::vector<Named> named;
    for (const auto& [prefix, net] : nets)
        named.push_back({to_string(prefix), prefix.v6 || prefix.kind == PrefixKind::host, &net});
    // The map has no order of its own: most closes first, and equal counts by name, give the same
    // text for the same counts.
    std::ranges::sort(named, [](const Named& a, const Named& b) {
        return a.net->closes > b.net->closes || (a.net->closes == b.net->closes && a.name < b.name);
    });
    const auto plural = [](std::uint64_t n, std::string_view one, std::string_view many) {
        return fmt::format("{} {}", n, n == 1 ? one : many);
    };
    // With the flag up, one is added to the addresses counted: 7 of them are said as "at least 8
    // addresses".
    for (const auto& [name, of_addresses, net] : named) {
        fmt::format_to(std::back_inserter(text), "; {}: {}", name, plural(net->closes, "close", "closes"));
        // A /64 or a host says how many addresses it spoke from; an IPv4 one is its own.
        if (of_addresses)
            fmt::format_to(std::back_inserter(text), " from {}{}", net->uncounted ? "at least " : "",
                           plural(net->addresses + (net->uncounted ? 1 : 0), "address", "addresses"));
    }
    // The same for prefixes: a full set of 1024 with the flag up reads "at least 1025 more
    // prefixes".
    if (other_closes > 0)
        fmt::format_to(std::back_inserter(text), "; and {} more {} from {}{} more {}", other_closes,
                       other_closes == 1 ? "close" : "closes", other_uncounted ? "at least " : "",
                       other_nets.size() + (other_uncounted ? 1 : 0),
                       other_nets.size() + (other_uncounted ? 1 : 0) == 1 ? "prefix" : "prefixes");
    return text;
}

// Ends a window that is a full interval old; the next close that needs a line begins another. The
// records and the tally of logged clients stay, as they outlive windows.
void CloseLines::roll(Rule& rule, Clock::time_point now) {
    if (!rule.window || now - *rule.window < interval) return;
    rule.window.reset();
    rule.lines = 0;
    rule.again = 0;
    rule.again_given = {};
    // Merged rather than assigned, since an earlier window's closes may still be waiting to be
    // said.
    rule.due.take(std::move(rule.unlogged));
}

// The erase comes last because the steps before it read the record. Each record with a client
// stands for one in the logged tally, so both must go together, or the site would keep counting as
// logged.
void CloseLines::forget(std::unordered_map<Key, Kept, KeyHash>::iterator it) {
    auto& rule = rules_[static_cast<std::size_t>(it->first.rule)];
    if (it->second.left_out > 0) rule.unlogged.add(it->first.client, it->second.left_out);
    if (it->first.client) rule.logged.remove(*it->first.client, 1);
    kept_.erase(it);
}

// Does nothing until the table holds 1792 records (4 times 28 rules of 16 lines), so the sweep
// over all of them is rare.
void CloseLines::make_room(Clock::time_point now) {
    if (kept_.size() < kept_records) return;
    for (auto it = kept_.begin(); it != kept_.end();) {
        // Stepped on before the record is dropped: erasing invalidates the erased iterator and no
        // other.
        const auto here = it++;
        if (now - here->second.last >= interval) forget(here);
    }
    // Cannot happen (see the class): the oldest goes rather than the table growing.
    if (kept_.size() >= kept_records)
        forget(std::ranges::min_element(kept_, {}, [](const auto& entry) { return entry.second.last; }));
}

// Decides under the lock whether these closes get a line, and counts them on the client's record
// or by prefix if not.
std::optional<std::string> CloseLines::line(CloseRule rule, const std::optional<ClientKey>& client,
                                            std::string_view what, std::size_t n, Clock::time_point now) {
    const auto i = static_cast<std::size_t>(rule);
    std::uint64_t mine = 0;
    std::optional<std::string> unlogged;
    {
        std::lock_guard lock(mutex_);
        auto& state = rules_[i];
        // Before anything reads the rule's counts, or the lines of a window already over would
        // still refuse this one.
        roll(state, now);
        const Key key{rule, client};
        auto it = kept_.find(key);
        // A client with a line less than an interval old only has its count raised, at no cost to
        // the rule's bound. Closes at 0, 3, 9 and 10 s give a line at 0 s and, if the bounds
        // allow, one at 10 s that adds "2 more of this client".
        if (it != kept_.end() && now - it->second.last < interval) {
            it->second.left_out += n;
            return std::nullopt;
        }
        if (!state.window) state.window = now;
        // Known either by its own record, now old enough for a new line, or by another client of
        // its site with a record under this rule.
        const bool again = it != kept_.end() || (client && state.logged.held(*client, Level::site) > 0);
        constexpr std::size_t again_lines = rule_lines / 2;
        // A line is not given back in its window: a prefix that has lines
        // leaves room for one yet to close.
        if (state.lines >= rule_lines ||
            (again &&
             (state.again >= again_lines ||
              (client && !state.again_given.within(*client, 1, again_lines, Tally::Among::holders_and_one_more))))) {
            // A record the client already has is left as it was, so what it left out is still owed
            // to its next line or summary.
            state.unlogged.add(client, n);
            return std::nullopt;
        }
        ++state.lines;
        if (again) {
            ++state.again;
            if (client) state.again_given.add(*client, 1);
        }
        if (it != kept_.end()) {
            it->second.last = now;
            // Takes the count and zeroes it in one step, so it is said once.
            mine = std::exchange(it->second.left_out, 0);
        } else {
            // Room is made before the new record goes in, so the table never passes its bound.
            make_room(now);
            kept_.emplace(key, Kept{now, 0});
            if (client) state.logged.add(*client, 1);
        }
        // The first line to go out after a window ended carries what that window left unsaid;
        // clearing it keeps summaries from saying it again.
        if (state.due.closes > 0) {
            unlogged = state.due.text("more by this rule went unlogged past the log's bound");
            state.due = {};
        }
    }
    // Made only when it goes out: a flood costs a count.
    const auto said = what.empty() ? rule_texts[i].what : what;
    auto line = client ? fmt::format("rule {}: client {} {}", rule_texts[i].name, to_string(*client), said)
                       : fmt::format("rule {}: {}", rule_texts[i].name, said);
    if (n > 1) fmt::format_to(std::back_inserter(line), " ({} of them)", n);
    if (mine > 0)
        fmt::format_to(std::back_inserter(line), "; {} more {}by this rule since its last line", mine,
                       client ? "of this client " : "");
    if (unlogged) fmt::format_to(std::back_inserter(line), "; {}", *unlogged);
    return line;
}

// Old records hand over their counts first, so that the loop over the rules says them in this same
// call. The records themselves stay, and with them the clients' standing as already logged.
std::vector<std::string> CloseLines::summaries(Clock::time_point now) {
    std::vector<std::string> lines;
    std::lock_guard lock(mutex_);
    // Closes left out after a client's line, with no next line within the interval, are said here.
    for (auto& [key, kept] : kept_) {
        if (kept.left_out == 0 || now - kept.last < interval) continue;
        // Straight to the due closes: the unlogged ones would wait for a window to end.
        rules_[static_cast<std::size_t>(key.rule)].due.add(key.client, std::exchange(kept.left_out, 0));
    }
    for (std::size_t i = 0; i < close_rule_count; ++i) {
        auto& state = rules_[i];
        // A rule with no further closes has nobody else to end its window.
        roll(state, now);
        if (state.due.closes == 0) continue;
        lines.push_back(fmt::format(
            "rule {}: {}", rule_texts[i].name,
            state.due.text(state.due.closes == 1 ? "close by this rule went unlogged in its last ten seconds"
                                                 : "closes by this rule went unlogged in its last ten seconds")));
        state.due = {};
    }
    return lines;
}

// Drops the counts not yet said as well; the process's tally is kept elsewhere and does not
// change.
void CloseLines::forget() {
    std::lock_guard lock(mutex_);
    kept_.clear();
    rules_ = {};
}

std::size_t CloseLines::records() const {
    std::lock_guard lock(mutex_);
    return kept_.size();
}

namespace {

// The count comes first and does not depend on whether a line is given. The line is passed as an
// argument, not as the format, so braces in it are printed as they are.
void count_and_log(CloseRule rule, const std::optional<ClientKey>& client, std::string_view what, std::size_t n) {
    close_counts[static_cast<std::size_t>(rule)] += n;
    if (auto line = process_close_lines().line(rule, client, what, n, CloseLines::Clock::now()))
        logger().warn("{}", *line);
}

}  // namespace

void closed_by(CloseRule rule, const ClientKey& client, std::string_view what, std::size_t n) {
    count_and_log(rule, client, what, n);
}

// The first caller for a connection decides its rule, and later ones change neither count nor log.
// That is why the transport reports a drain last, after anything more specific had its chance.
bool connection_closed_by(CloseRule rule, Tenant& connection, std::string_view what) {
    if (!connection.first_close()) return false;
    count_and_log(rule, connection.client(), what, 1);
    return true;
}

// Without a client, all of a rule's closes share one record, so they get one line an interval at
// most.
void listener_closed_by(CloseRule rule, std::string_view what) { count_and_log(rule, std::nullopt, what, 1); }

void forget_close_lines() { process_close_lines().forget(); }

// With all, the time is set one interval ahead, so that a window begun 3 s ago looks 13 s old and
// ends now, as do the records. That time is only compared with, not stored, so later closes are
// unaffected.
void log_close_summaries(bool all) {
    const auto now = CloseLines::Clock::now() + (all ? CloseLines::interval : CloseLines::Clock::duration{});
    // The summaries are returned as text, so the logging happens after the mutex is released.
    for (const auto& line : process_close_lines().summaries(now)) logger().warn("{}", line);
}

// One count above zero is enough to write the line, which covers all the rules; the return stops
// the loop from writing it again.
void log_close_tally() {
    // A drain with nothing closed says nothing: its output stays as it was.
    for (const auto& n : close_counts)
        if (n.load() > 0) return logger().info("{}", close_tally_text());
}

}  // namespace detail

}  // namespace corvane::web::http
