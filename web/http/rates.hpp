#pragma once
// Turns a client may take only so often (a burst, then so many a second):
// reset streams, start TLS handshakes. A take needs a turn of its address's
// bucket and of its prefixes' (clients.hpp), where each spender pays for
// itself: a prefix's bucket is what its children hold of it, refilled
// equally among those holding; children it does not know lately hold theirs
// together, so a flood of addresses used once is one spender. Once the
// bucket is spent, a child goes on while it holds less than its part of the
// burst (divided among those holding, itself counted): what others ran up
// past their parts is theirs to pay back. Not locked: its owner's lock
// guards it.

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include "web/http/clients.hpp"

namespace corvane::web::http {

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
    // Takes one turn at every level (an address's bucket may go below zero:
    // turns reserved ahead; a prefix's children may hold more than its burst).
    void spend(const ClientKey& client, Clock::time_point now);
    // refusal(), and spend() when none.
    [[nodiscard]] std::optional<Level> take(const ClientKey& client, Clock::time_point now);
    // One turn back at every level (what was taken for nothing).
    void give_back(const ClientKey& client, Clock::time_point now);
    // What `client`'s bucket at `level` holds now (a full one when unknown;
    // below zero, what its children hold past it).
    [[nodiscard]] double tokens(const ClientKey& client, Level level, Clock::time_point now) const;
    // When its bucket has a whole turn or, at a prefix, its holding is back
    // within its part (`now` if it may take one now).
    [[nodiscard]] Clock::time_point turn_at(const ClientKey& client, Level level, Clock::time_point now) const;
    [[nodiscard]] bool known(const ClientKey& client, Level level) const;
    // A pinned record is never forgotten (a place waits on it).
    void pin(const ClientKey& client, Clock::time_point now);
    void unpin(const ClientKey& client);
    [[nodiscard]] std::size_t records(Level level) const { return tables_[static_cast<std::size_t>(level)].size(); }

private:
    // What a prefix's children hold of its bucket: each holder's `end` less
    // `repaid`, what the refill has paid back to each holder all along.
    struct Held {
        double repaid = 0;
        std::set<std::pair<double, Prefix>> ends;  // the known holders, by end
        double ends_sum = 0;
        double unknown_end = 0;  // the children it does not know lately, together
        Clock::time_point at{};  // repaid as of
    };
    struct Record {
        double tokens = 0;  // an address's own bucket
        Clock::time_point at{};
        Clock::time_point spent{};  // its last turn
        double end = 0;             // its holding of its prefix's bucket: see Held
        std::size_t pins = 0;
        std::size_t children = 0;    // records kept one level narrower
        bool returned = false;       // it took a turn again once its bucket was full
        bool pooled = false;         // its prefix holds a turn of it with the unknown children's
        std::unique_ptr<Held> held;  // a prefix's, once a child held a turn of it
    };
    using Table = std::unordered_map<Prefix, Record, PrefixHash>;
    [[nodiscard]] const Rate& rate(Level level) const { return limits_.levels[static_cast<std::size_t>(level)]; }
    [[nodiscard]] Record* find(Level level, const Prefix& key) const;
    // An address's own bucket now.
    [[nodiscard]] double left(const Record& r, Level level, Clock::time_point now) const;
    // A prefix's holdings, with the refill up to `now` paid back.
    void settle(Record& prefix, Level level, Clock::time_point now) const;
    [[nodiscard]] static double holding(const Held& held, double end) { return std::max(0.0, end - held.repaid); }
    [[nodiscard]] static double total(const Held& held);
    [[nodiscard]] static std::size_t holders(const Held& held);
    // Whether the prefix at `level` knows `child` (one level narrower) lately.
    [[nodiscard]] bool lately(const Record* child, Level level, Clock::time_point now) const;
    // What `client` holds of its prefix's bucket at `level` (with the unknown
    // children's when it is one of them), and its part of the burst.
    struct Standing {
        double mine;
        double part;
    };
    [[nodiscard]] Standing standing(const ClientKey& client, Level level, const Held& held,
                                    Clock::time_point now) const;
    // Adds `n` (negative: gives back) to `child`'s holding, or when none the unknown children's.
    static void hold(Held& held, Record* child, const Prefix& key, double n);
    // Made, with its wider prefixes', when missing.
    Record& record(const ClientKey& client, Level level, Clock::time_point now);
    void forget(Level level, Table::iterator it);
    static Prefix parent_of(const Prefix& key, Level level);
    static Level child_of(Level level) { return static_cast<Level>(static_cast<std::size_t>(level) + 1); }
    const Limits limits_;
    // Settled even when only looked at: a query sees the same either way.
    mutable std::array<Table, level_count> tables_;
};

}  // namespace corvane::web::http
