#pragma once
// Who goes next among clients waiting for the same thing: the one order
// of every fair line of the engine (the shares' lines for room, the pool's
// turns), level by level as the model divides (clients.hpp). Among the
// sites with waiters, the one the line's rule ranks first, equal ranks by
// the arrival of its earliest waiter; in it, its nets the same way; in
// that, its addresses; an address's own waiters by arrival. The rule is
// the line's own (least held, not the prefix that just went), asked of a
// prefix as a whole, so spreading over nets or addresses buys nothing.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "web/http/clients.hpp"

namespace corvane::web::http {

// `Item`: what the caller keeps of each waiter.
template <class Item = char>
class LevelLine {
public:
    // A waiter's place: per level its prefix's rank and earliest arrival,
    // then its own arrival (at the widest level where two waiters'
    // prefixes differ, these differ: arrivals are unique).
    using Key = std::array<std::uint64_t, 2 * level_count + 1>;
    struct Entry {
        Key key{};
        const ClientKey* client = nullptr;  // the caller's, kept while the line is used
        Item item{};
    };

    // A new round: no waiters.
    void clear() {
        entries_.clear();
        for (auto& e : earliest_) e.clear();
    }
    // A waiter of `client`, arrived as `arrival` (unique in the line).
    void add(const ClientKey& client, std::uint64_t arrival, Item item = {}) {
        entries_.push_back({{}, &client, item});
        entries_.back().key.back() = arrival;
        note(client, arrival);
    }
    // The waiters, first first; `rank(client, level)` lower goes first.
    template <class Rank>
    std::vector<Entry>& order(Rank&& rank) {
        for (auto& e : entries_) e.key = key(*e.client, e.key.back(), rank);
        std::sort(entries_.begin(), entries_.end(), before);
        return entries_;
    }
    // The first alone, none when no one waits.
    template <class Rank>
    const Entry* first(Rank&& rank) {
        for (auto& e : entries_) e.key = key(*e.client, e.key.back(), rank);
        const auto it = std::min_element(entries_.begin(), entries_.end(), before);
        return it == entries_.end() ? nullptr : &*it;
    }
    // Into an ordered line, after its first `from`: a waiter whose client's
    // rank changed (it was just served, and has more waiting).
    template <class Rank>
    void insert(std::size_t from, const ClientKey& client, std::uint64_t arrival, Item item, Rank&& rank) {
        note(client, arrival);
        const Entry entry{key(client, arrival, rank), &client, item};
        const auto at =
            std::upper_bound(entries_.begin() + static_cast<std::ptrdiff_t>(from), entries_.end(), entry, before);
        entries_.insert(at, entry);
    }

private:
    static bool before(const Entry& a, const Entry& b) { return a.key < b.key; }
    void note(const ClientKey& client, std::uint64_t arrival) {
        for (std::size_t l = 0; l < level_count; ++l) {
            const auto [it, made] = earliest_[l].try_emplace(client.at(static_cast<Level>(l)), arrival);
            if (!made) it->second = std::min(it->second, arrival);
        }
    }
    template <class Rank>
    Key key(const ClientKey& client, std::uint64_t arrival, Rank& rank) const {
        Key k{};
        for (std::size_t l = 0; l < level_count; ++l) {
            const auto level = static_cast<Level>(l);
            k[2 * l] = rank(client, level);
            k[2 * l + 1] = earliest_[l].at(client.at(level));
        }
        k.back() = arrival;
        return k;
    }

    std::vector<Entry> entries_;
    std::array<std::unordered_map<Prefix, std::uint64_t, PrefixHash>, level_count> earliest_;
};

}  // namespace corvane::web::http
