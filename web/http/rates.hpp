#pragma once
// Turns a client may take only so often, counted at every level of its key
// (clients.hpp).

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <unordered_map>

#include "web/http/clients.hpp"

namespace corvane::web::http {

// Buckets of turns at every level of a client's key (a burst, then so many a
// second), for what a client may do only so often: reset streams, start TLS
// handshakes. A take needs a turn of its address's bucket. A prefix whose
// bucket is empty still lets a child of it go that it knows (one that took
// a turn of it lately: an address never seen ranks as its prefix's heaviest
// spender, never ahead of one it knows) and that has spent no more than its
// part of the prefix's burst (the burst divided among the children that
// spent lately, never below the child's own per second); the prefix goes
// into debt for it, by at most one child's burst. So a neighbour's few go on
// beside a host spending all its prefix may, however many addresses it has.
// Not locked: its owner's lock guards it.
class Rates {
public:
    using Clock = std::chrono::steady_clock;
    struct Rate {
        double burst = 0;
        double per_second = 0;  // 0: no bound at this level
    };
    struct Limits {
        std::array<Rate, level_count> levels{};
        std::size_t records = 4096;  // kept per level
    };
    explicit Rates(Limits limits) : limits_(limits) {}

    // The level whose turns `client` may not take one of now; none when it may.
    [[nodiscard]] std::optional<Level> refusal(const ClientKey& client, Clock::time_point now) const;
    // Takes one turn at every level (a bucket may go below zero: turns
    // reserved ahead, or a prefix's debt).
    void spend(const ClientKey& client, Clock::time_point now);
    // refusal(), and spend() when none.
    [[nodiscard]] std::optional<Level> take(const ClientKey& client, Clock::time_point now);
    // One turn back at every level (what was taken for nothing).
    void give_back(const ClientKey& client, Clock::time_point now);
    // What `client`'s bucket at `level` holds now (a full one when unknown).
    [[nodiscard]] double tokens(const ClientKey& client, Level level, Clock::time_point now) const;
    // When `client`'s bucket at `level` has a whole turn (now if it has).
    [[nodiscard]] Clock::time_point turn_at(const ClientKey& client, Level level, Clock::time_point now) const;
    // Whether the prefix knows `client` at `level` (it took a turn lately).
    [[nodiscard]] bool known(const ClientKey& client, Level level) const;
    // A pinned record is never forgotten (a place waits on it).
    void pin(const ClientKey& client, Clock::time_point now);
    void unpin(const ClientKey& client);
    [[nodiscard]] std::size_t records(Level level) const { return tables_[static_cast<std::size_t>(level)].size(); }

private:
    struct Record {
        double tokens = 0;
        Clock::time_point at{};
        std::size_t pins = 0;
        std::size_t children = 0;  // records kept one level narrower
    };
    using Table = std::unordered_map<Prefix, Record, PrefixHash>;
    [[nodiscard]] double left(const Record& r, Level level, Clock::time_point now) const;
    // Made, with its wider prefixes', when missing.
    Record& record(const ClientKey& client, Level level, Clock::time_point now);
    void forget(Level level, Table::iterator it);
    static Prefix parent_of(const Prefix& key, Level level);
    // The children of `client`'s prefix at `level` it keeps records of, `client` counted.
    [[nodiscard]] std::size_t spenders(const ClientKey& client, Level level) const;
    const Limits limits_;
    std::array<Table, level_count> tables_;
};

}  // namespace corvane::web::http
