#include "web/http/rates.hpp"

#include <algorithm>
#include <vector>

namespace corvane::web::http {

// ------------------------------------------------------------------ Rates

double Rates::left(const Record& r, Level level, Clock::time_point now) const {
    const auto& rate = limits_.levels[static_cast<std::size_t>(level)];
    const std::chrono::duration<double> since = now - r.at;
    return std::min(rate.burst, r.tokens + std::max(0.0, since.count()) * rate.per_second);
}

double Rates::tokens(const ClientKey& client, Level level, Clock::time_point now) const {
    const auto& table = tables_[static_cast<std::size_t>(level)];
    const auto it = table.find(client.at(level));
    return it == table.end() ? limits_.levels[static_cast<std::size_t>(level)].burst : left(it->second, level, now);
}

Rates::Clock::time_point Rates::turn_at(const ClientKey& client, Level level, Clock::time_point now) const {
    const auto& rate = limits_.levels[static_cast<std::size_t>(level)];
    const double have = tokens(client, level, now);
    if (have >= 1 || rate.per_second <= 0) return now;
    return now +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>((1 - have) / rate.per_second));
}

bool Rates::known(const ClientKey& client, Level level) const {
    return tables_[static_cast<std::size_t>(level)].contains(client.at(level));
}

std::size_t Rates::spenders(const ClientKey& client, Level level) const {
    // The children it keeps records of (forgotten once their buckets are
    // full again and room is wanted), the client counted.
    const auto child = static_cast<Level>(static_cast<std::size_t>(level) + 1);
    const auto& table = tables_[static_cast<std::size_t>(level)];
    const auto it = table.find(client.at(level));
    const std::size_t kept = it == table.end() ? 0 : it->second.children;
    return kept + (known(client, child) ? 0 : 1);
}

std::optional<Level> Rates::refusal(const ClientKey& client, Clock::time_point now) const {
    const auto& own = limits_.levels[static_cast<std::size_t>(Level::address)];
    if (own.per_second > 0 && tokens(client, Level::address, now) < 1) return Level::address;
    // An IPv4 address is its own prefix: its own bucket bounds it.
    if (client.one_prefix()) return std::nullopt;
    for (auto level : {Level::net, Level::site}) {
        const auto& rate = limits_.levels[static_cast<std::size_t>(level)];
        if (rate.per_second <= 0) continue;
        const double have = tokens(client, level, now);
        if (have >= 1) continue;
        const auto child = static_cast<Level>(static_cast<std::size_t>(level) + 1);
        const auto& child_rate = limits_.levels[static_cast<std::size_t>(child)];
        // A child it does not know ranks as its heaviest: never excused.
        if (!known(client, child)) return level;
        const double spent = child_rate.burst - tokens(client, child, now);
        const double part = std::max(child_rate.per_second, rate.burst / static_cast<double>(spenders(client, level)));
        if (spent + 1 > part || have < 1 - child_rate.burst) return level;
    }
    return std::nullopt;
}

Prefix Rates::parent_of(const Prefix& key, Level level) { return wider(key, level); }

void Rates::forget(Level level, Table::iterator it) {
    if (level != Level::site) {
        const auto up = static_cast<Level>(static_cast<std::size_t>(level) - 1);
        auto& parents = tables_[static_cast<std::size_t>(up)];
        if (auto p = parents.find(parent_of(it->first, level)); p != parents.end() && p->second.children > 0)
            --p->second.children;
    }
    tables_[static_cast<std::size_t>(level)].erase(it);
}

Rates::Record& Rates::record(const ClientKey& client, Level level, Clock::time_point now) {
    const auto l = static_cast<std::size_t>(level);
    auto& table = tables_[l];
    const auto& key = client.at(level);
    if (auto it = table.find(key); it != table.end()) return it->second;
    if (table.size() >= limits_.records) {
        // A full bucket is the same as none, but for whom the prefix knows:
        // an eighth at a time (a flood of new keys costs no scan each), the
        // fullest go, the longest idle of them first, so a client that
        // spends now and then outlives a flood of addresses used once. A
        // record a place waits on, or a prefix's with children kept, stays.
        struct Kept {
            double left;
            Clock::time_point at;
            Prefix key;
        };
        std::vector<Kept> kept;
        for (const auto& [k, r] : table)
            if (r.pins == 0 && r.children == 0) kept.push_back({left(r, level, now), r.at, k});
        const auto drop = std::min(kept.size(), limits_.records / 8 + 1);
        std::nth_element(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(drop), kept.end(),
                         [](const Kept& a, const Kept& b) { return a.left != b.left ? a.left > b.left : a.at < b.at; });
        for (std::size_t i = 0; i < drop; ++i) forget(level, table.find(kept[i].key));
    }
    if (level != Level::site && !client.one_prefix()) ++record(client, static_cast<Level>(l - 1), now).children;
    return table.emplace(key, Record{limits_.levels[l].burst, now}).first->second;
}

void Rates::spend(const ClientKey& client, Clock::time_point now) {
    for (std::size_t l = 0; l < level_count; ++l) {
        const auto level = static_cast<Level>(l);
        if (client.one_prefix() && level != Level::address) continue;
        auto& r = record(client, level, now);
        r.tokens = left(r, level, now) - 1;
        r.at = std::max(r.at, now);
    }
}

std::optional<Level> Rates::take(const ClientKey& client, Clock::time_point now) {
    auto refused = refusal(client, now);
    if (!refused) spend(client, now);
    return refused;
}

void Rates::give_back(const ClientKey& client, Clock::time_point now) {
    for (std::size_t l = 0; l < level_count; ++l) {
        const auto level = static_cast<Level>(l);
        auto& table = tables_[l];
        auto it = table.find(client.at(level));
        if (it == table.end()) continue;  // forgotten: as good as full
        it->second.tokens = std::min(limits_.levels[l].burst, left(it->second, level, now) + 1);
        it->second.at = std::max(it->second.at, now);
    }
}

void Rates::pin(const ClientKey& client, Clock::time_point now) {
    for (std::size_t l = 0; l < level_count; ++l) {
        if (client.one_prefix() && l != static_cast<std::size_t>(Level::address)) continue;
        ++record(client, static_cast<Level>(l), now).pins;
    }
}

void Rates::unpin(const ClientKey& client) {
    for (std::size_t l = 0; l < level_count; ++l) {
        auto& table = tables_[l];
        auto it = table.find(client.at(static_cast<Level>(l)));
        if (it != table.end() && it->second.pins > 0) --it->second.pins;
    }
}

}  // namespace corvane::web::http
