#include "web/http/rates.hpp"

#include <algorithm>
#include <limits>
#include <vector>

namespace corvane::web::http {

// ------------------------------------------------------------------ Rates

namespace {

// What sums of holdings may be off by: a turn a rounding away is a turn.
constexpr double rounding = 1e-9;

double seconds(Rates::Clock::duration d) { return std::chrono::duration<double>(d).count(); }

Rates::Clock::duration after(double seconds) {
    return std::chrono::duration_cast<Rates::Clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

Rates::Record* Rates::find(Level level, const Prefix& key) const {
    auto& table = tables_[static_cast<std::size_t>(level)];
    const auto it = table.find(key);
    return it == table.end() ? nullptr : &it->second;
}

double Rates::left(const Record& r, Level level, Clock::time_point now) const {
    const auto& own = rate(level);
    return std::min(own.burst, r.tokens + std::max(0.0, seconds(now - r.at)) * own.per_second);
}

double Rates::total(const Held& held) {
    return held.ends_sum - static_cast<double>(held.ends.size()) * held.repaid + holding(held, held.unknown_end);
}

std::size_t Rates::holders(const Held& held) { return held.ends.size() + (held.unknown_end > held.repaid ? 1 : 0); }

void Rates::settle(Record& prefix, Level level, Clock::time_point now) const {
    if (!prefix.held) return;
    auto& held = *prefix.held;
    double dt = seconds(now - held.at);
    if (dt <= 0) return;
    held.at = now;
    const double per_second = rate(level).per_second;
    // In steps: the holders' number falls as the least held is paid back.
    while (dt > 0 && per_second > 0) {
        const auto k = static_cast<double>(holders(held));
        if (k == 0) break;
        double next = std::numeric_limits<double>::infinity();
        if (!held.ends.empty()) next = held.ends.begin()->first;
        if (held.unknown_end > held.repaid) next = std::min(next, held.unknown_end);
        const double need = (next - held.repaid) * k / per_second;
        if (need > dt) {
            held.repaid += dt * per_second / k;
            break;
        }
        held.repaid = next;
        dt -= need;
        while (!held.ends.empty() && held.ends.begin()->first <= held.repaid) {
            const auto [end, key] = *held.ends.begin();
            held.ends.erase(held.ends.begin());
            held.ends_sum -= end;
            if (auto* child = find(child_of(level), key)) child->end = 0;
        }
    }
    if (holders(held) == 0) {
        held = Held{};  // counted from zero again
        held.at = now;
    }
}

bool Rates::lately(const Record* child, Level level, Clock::time_point now) const {
    if (!child) return false;
    // One holding a turn, or that took one within the time the prefix's
    // bucket takes to fill (a record kept for a place waiting is not one).
    if (child->end > 0) return true;
    const auto& r = rate(level);
    return r.per_second > 0 && seconds(now - child->spent) <= r.burst / r.per_second;
}

void Rates::hold(Held& held, Record* child, const Prefix& key, double n) {
    if (!child) {
        held.unknown_end = std::max(held.repaid, std::max(held.unknown_end, held.repaid) + n);
        return;
    }
    const double was = child->end;
    if (was > 0) {
        held.ends.erase({was, key});
        held.ends_sum -= was;
    }
    const double end = std::max(was, held.repaid) + n;
    child->end = end > held.repaid ? end : 0;
    if (child->end > 0) {
        held.ends.emplace(end, key);
        held.ends_sum += end;
    }
}

double Rates::tokens(const ClientKey& client, Level level, Clock::time_point now) const {
    auto* r = find(level, client.at(level));
    const auto& own = rate(level);
    if (!r) return own.burst;
    if (level == Level::address) return left(*r, level, now);
    if (!r->held) return own.burst;
    settle(*r, level, now);
    return own.burst - total(*r->held);
}

Rates::Standing Rates::standing(const ClientKey& client, Level level, const Held& held, Clock::time_point now) const {
    const auto* child = find(child_of(level), client.at(child_of(level)));
    const double mine = holding(held, lately(child, level, now) ? child->end : held.unknown_end);
    const auto k = static_cast<double>(holders(held) + (mine > 0 ? 0 : 1));
    return {mine, rate(level).burst / k};
}

Rates::Clock::time_point Rates::turn_at(const ClientKey& client, Level level, Clock::time_point now) const {
    const auto& own = rate(level);
    if (own.per_second <= 0) return now;
    const double have = tokens(client, level, now);
    if (have >= (level == Level::address ? 1 : 1 - rounding)) return now;
    // The holdings fall at the rate while any is held.
    double wait = (1 - have) / own.per_second;
    if (level != Level::address) {
        // Its own holding falls at its part of the rate (as the holders
        // stand now), down to within its part when that is a turn.
        const auto& held = *find(level, client.at(level))->held;  // held: it has less than a turn
        const auto [mine, part] = standing(client, level, held, now);
        if (mine > 0 && part >= 1)
            wait = std::min(wait, std::max(0.0, mine + 1 - part) * static_cast<double>(holders(held)) / own.per_second);
    }
    return now + after(wait);
}

bool Rates::known(const ClientKey& client, Level level) const {
    return tables_[static_cast<std::size_t>(level)].contains(client.at(level));
}

std::optional<Level> Rates::refusal(const ClientKey& client, Clock::time_point now) const {
    if (rate(Level::address).per_second > 0 && tokens(client, Level::address, now) < 1) return Level::address;
    // An IPv4 address is its own prefix: its own bucket bounds it.
    if (client.one_prefix()) return std::nullopt;
    for (auto level : {Level::net, Level::site}) {
        const auto& own = rate(level);
        if (own.per_second <= 0) continue;
        auto* prefix = find(level, client.at(level));
        if (!prefix || !prefix->held) continue;
        settle(*prefix, level, now);
        const auto& held = *prefix->held;
        // Spent: it goes on while it holds less than its part.
        if (total(held) + 1 <= own.burst + rounding) continue;
        if (const auto [mine, part] = standing(client, level, held, now); mine + 1 > part + rounding) return level;
    }
    return std::nullopt;
}

Prefix Rates::parent_of(const Prefix& key, Level level) { return wider(key, level); }

void Rates::forget(Level level, Table::iterator it) {
    if (level != Level::site) {
        // What it held of its prefix's bucket is held on by the children the
        // prefix does not know: forgetting forgives nothing.
        auto* parent = find(static_cast<Level>(static_cast<std::size_t>(level) - 1), parent_of(it->first, level));
        if (parent && parent->children > 0) --parent->children;
        if (auto& end = it->second.end; parent && parent->held && end > 0) {
            auto& held = *parent->held;
            held.ends.erase({end, it->first});
            held.ends_sum -= end;
            hold(held, nullptr, it->first, holding(held, end));
            end = 0;
        }
    }
    tables_[static_cast<std::size_t>(level)].erase(it);
}

Rates::Record& Rates::record(const ClientKey& client, Level level, Clock::time_point now) {
    const auto l = static_cast<std::size_t>(level);
    auto& table = tables_[l];
    const auto& key = client.at(level);
    if (auto it = table.find(key); it != table.end()) return it->second;
    if (table.size() >= limits_.records) {
        // An eighth at a time, so a flood of new keys costs no scan each: first
        // those that never came back (a client spending now and then outlives
        // a flood of one-use addresses), then full buckets, longest idle first.
        struct Kept {
            bool returned;
            bool full;
            Clock::time_point spent;
            Prefix key;
        };
        std::vector<Kept> kept;
        for (auto& [k, r] : table) {
            if (r.pins != 0 || r.children != 0) continue;
            bool full = true;
            if (level == Level::address) {
                full = left(r, level, now) >= rate(level).burst;
            } else if (r.held) {
                settle(r, level, now);
                full = total(*r.held) <= 0;
            }
            kept.push_back({r.returned, full, r.spent, k});
        }
        const auto drop = std::min(kept.size(), limits_.records / 8 + 1);
        std::nth_element(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(drop), kept.end(),
                         [](const Kept& a, const Kept& b) {
                             if (a.returned != b.returned) return b.returned;
                             if (a.full != b.full) return a.full;
                             return a.spent < b.spent;
                         });
        for (std::size_t i = 0; i < drop; ++i) forget(level, table.find(kept[i].key));
    }
    if (level != Level::site && !client.one_prefix()) ++record(client, static_cast<Level>(l - 1), now).children;
    auto& made = table[key];
    made.tokens = limits_.levels[l].burst;
    made.at = now;
    return made;
}

void Rates::spend(const ClientKey& client, Clock::time_point now) {
    const bool prefixes = !client.one_prefix();
    // Whom each prefix knew, and which were full, before this turn.
    std::array<bool, level_count> knew{};
    std::array<bool, level_count> back{};
    for (std::size_t l = 0; l < level_count; ++l) {
        const auto level = static_cast<Level>(l);
        if (!prefixes && level != Level::address) continue;
        if (level != Level::address) knew[l] = lately(find(child_of(level), client.at(child_of(level))), level, now);
        // Full before this turn: it comes back, not a burst going on.
        back[l] = find(level, client.at(level)) && tokens(client, level, now) >= rate(level).burst;
    }
    (void)record(client, Level::address, now);  // and its prefixes'
    for (std::size_t l = 0; l < level_count; ++l) {
        const auto level = static_cast<Level>(l);
        if (!prefixes && level != Level::address) continue;
        auto& r = *find(level, client.at(level));
        if (level == Level::address) {
            r.tokens = left(r, level, now) - 1;
            r.at = std::max(r.at, now);
        } else if (rate(level).per_second > 0) {
            if (!r.held) {
                r.held = std::make_unique<Held>();
                r.held->at = now;
            }
            settle(r, level, now);
            auto& held = *r.held;
            const auto& key = client.at(child_of(level));
            auto& child = *find(child_of(level), key);
            if (!knew[l]) {
                // Held with the others the prefix does not know: its own
                // once it comes back.
                hold(held, nullptr, key, 1);
                child.pooled = true;
            } else {
                if (child.pooled) {
                    const double moved = std::min(1.0, holding(held, held.unknown_end));
                    hold(held, nullptr, key, -moved);
                    hold(held, &child, key, moved);
                    child.pooled = false;
                }
                hold(held, &child, key, 1);
            }
        }
        r.returned = r.returned || back[l];
        r.spent = std::max(r.spent, now);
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
        auto* r = find(level, client.at(level));
        if (!r) continue;  // forgotten: as good as full
        if (level == Level::address) {
            r->tokens = std::min(rate(level).burst, left(*r, level, now) + 1);
            r->at = std::max(r->at, now);
            continue;
        }
        if (!r->held || client.one_prefix()) continue;
        settle(*r, level, now);
        // From its holding, or the unknown children's that it took it among.
        auto* child = find(child_of(level), client.at(child_of(level)));
        hold(*r->held, child && child->end > 0 ? child : nullptr, client.at(child_of(level)), -1);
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
        auto* r = find(static_cast<Level>(l), client.at(static_cast<Level>(l)));
        if (r && r->pins > 0) --r->pins;
    }
}

}  // namespace corvane::web::http
