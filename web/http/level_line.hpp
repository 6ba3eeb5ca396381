#pragma once
// Who goes next among clients waiting for the same thing, in every fair line
// of the engine (the shares', the pool's turns): level by level as the model
// divides (clients.hpp), the prefix the line's rank puts first, equal ranks
// by their earliest waiter. The rank is asked of a prefix as a whole, so
// spreading over nets or addresses buys nothing.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "web/http/clients.hpp"

namespace corvane::web::http {

// `Item`: the caller's, kept with each waiter; `rank(client, level)`: lower first.
template <class Item = char>
class LevelLine {
public:
    // Its site's rank and earliest arrival, its net's, its address's rank,
    // then its own arrival (unique, so no two keys are equal).
    using Key = std::array<std::uint64_t, 2 * level_count>;
    struct Entry {
        Key key{};
        const ClientKey* client = nullptr;  // the caller's, kept while the line is used
        Item item{};
        std::array<const std::uint64_t*, level_count - 1> earliest{};  // its site's and net's
    };

    void clear() {
        entries_.clear();
        for (auto& e : earliest_) e.clear();
    }
    // A waiter of `client`, arrived as `arrival` (unique in the line).
    void add(const ClientKey& client, std::uint64_t arrival, Item item = {}) {
        entries_.push_back({{}, &client, item, {}});
        entries_.back().key.back() = arrival;
    }
    template <class Rank>
    std::vector<Entry>& order(Rank&& rank) {
        for (auto& e : entries_) group(e);
        for (auto& e : entries_) key(e, rank);
        std::sort(entries_.begin(), entries_.end(), before);
        return entries_;
    }
    // The first as order() would put it, without the sort: at each level only
    // the waiters of the prefix of least rank and arrival go on.
    template <class Rank>
    const Entry* first(Rank&& rank) {
        auto end = entries_.end();
        for (std::size_t l = 0; l < level_count && end != entries_.begin(); ++l) {
            const auto level = static_cast<Level>(l);
            for (auto it = entries_.begin(); it != end; ++it) it->key[0] = rank(*it->client, level);
            const auto& best = *std::min_element(entries_.begin(), end, [](const Entry& a, const Entry& b) {
                return std::pair{a.key[0], a.key.back()} < std::pair{b.key[0], b.key.back()};
            });
            const auto prefix = best.client->at(level);
            end = std::partition(entries_.begin(), end, [&](const Entry& e) { return e.client->at(level) == prefix; });
        }
        const auto it = std::min_element(entries_.begin(), end,
                                         [](const Entry& a, const Entry& b) { return a.key.back() < b.key.back(); });
        return it == end ? nullptr : &*it;
    }
    // After the first `from` of an ordered line: a just-served client's next.
    template <class Rank>
    void insert(std::size_t from, const ClientKey& client, std::uint64_t arrival, Item item, Rank&& rank) {
        Entry e{{}, &client, item, {}};
        e.key.back() = arrival;
        group(e);
        key(e, rank);
        entries_.insert(
            std::upper_bound(entries_.begin() + static_cast<std::ptrdiff_t>(from), entries_.end(), e, before), e);
    }

private:
    static bool before(const Entry& a, const Entry& b) { return a.key < b.key; }
    // Looked up once per entry: a prefix's hash is not cheap.
    void group(Entry& e) {
        for (std::size_t l = 0; l + 1 < level_count; ++l) {
            if (e.earliest[l]) continue;
            auto& earliest = earliest_[l].try_emplace(e.client->at(static_cast<Level>(l)), e.key.back()).first->second;
            earliest = std::min(earliest, e.key.back());
            e.earliest[l] = &earliest;
        }
    }
    template <class Rank>
    static void key(Entry& e, Rank& rank) {
        for (std::size_t l = 0; l < level_count; ++l) {
            e.key[2 * l] = rank(*e.client, static_cast<Level>(l));
            if (l + 1 < level_count) e.key[2 * l + 1] = *e.earliest[l];
        }
    }

    std::vector<Entry> entries_;
    std::array<std::unordered_map<Prefix, std::uint64_t, PrefixHash>, level_count - 1> earliest_;
};

}  // namespace corvane::web::http
