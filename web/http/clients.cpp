#include "web/http/clients.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>

namespace corvane::web::http {

std::size_t PrefixHash::operator()(const Prefix& p) const noexcept {
    std::uint64_t h = 0xcbf29ce484222325ull ^ (std::uint64_t{p.bits} << 8) ^ (p.v6 ? 1u : 0u);
    for (unsigned char b : p.bytes) h = (h ^ b) * 0x100000001b3ull;
    h = (h ^ p.zone) * 0x100000001b3ull;
    return static_cast<std::size_t>(h ^ (h >> 29));
}

std::string to_string(const Prefix& prefix) {
    std::array<char, INET6_ADDRSTRLEN> text{};
    if (!prefix.v6) {
        inet_ntop(AF_INET, prefix.bytes.data(), text.data(), text.size());
        return text.data();
    }
    inet_ntop(AF_INET6, prefix.bytes.data(), text.data(), text.size());
    std::string out = text.data();
    if (prefix.bits < 128) out += fmt::format("/{}", prefix.bits);
    if (prefix.zone != 0) out += fmt::format("%{}", prefix.zone);
    return out;
}

namespace {

Prefix cut(const std::array<unsigned char, 16>& bytes, std::uint8_t bits, std::uint32_t zone) {
    Prefix p{.zone = zone, .bits = bits, .v6 = true};
    std::copy_n(bytes.begin(), bits / 8, p.bytes.begin());
    return p;
}

bool link_local(const std::array<unsigned char, 16>& v6) { return v6[0] == 0xfe && (v6[1] & 0xc0) == 0x80; }

}  // namespace

ClientKey client_key(const std::array<unsigned char, 16>& v6, std::uint32_t zone) {
    constexpr std::array<unsigned char, 12> mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(mapped.begin(), mapped.end(), v6.begin()))
        return client_key(std::array<unsigned char, 4>{v6[12], v6[13], v6[14], v6[15]});
    // fe80::/64 is every link's: only its interface tells two links apart.
    if (!link_local(v6)) zone = 0;
    ClientKey key;
    key.levels_[0] = cut(v6, 48, zone);
    key.levels_[1] = cut(v6, 64, zone);
    key.levels_[2] = cut(v6, 128, zone);
    return key;
}

ClientKey client_key(const std::array<unsigned char, 4>& v4) {
    Prefix p{.bits = 32};
    std::copy(v4.begin(), v4.end(), p.bytes.begin());
    ClientKey key;
    key.levels_.fill(p);
    return key;
}

ClientKey client_of(const asio::ip::address& address) {
    if (address.is_v4()) return client_key(address.to_v4().to_bytes());
    const auto v6 = address.to_v6();
    return client_key(v6.to_bytes(), static_cast<std::uint32_t>(v6.scope_id()));
}

std::optional<ClientKey> client_of(std::string_view text) {
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(std::string(text), ec);
    if (ec) return std::nullopt;
    return client_of(address);
}

std::string to_string(const ClientKey& client) { return to_string(client.address()); }

// ------------------------------------------------------------------ Tally

const Tally::Node* Tally::find(Level level, const Prefix& p) const {
    const auto& table = nodes_[static_cast<std::size_t>(level)];
    const auto it = table.find(p);
    return it == table.end() ? nullptr : &it->second;
}

void Tally::add(const ClientKey& client, std::size_t n) {
    if (n == 0) return;
    Node* parent = &root_;
    root_.held += n;
    for (std::size_t l = 0; l < level_count; ++l) {
        const auto& key = client.at(static_cast<Level>(l));
        auto& node = nodes_[l][key];
        if (node.held > 0) parent->children.erase({node.held, key});
        node.held += n;
        parent->children.emplace(node.held, key);
        parent = &node;
    }
}

void Tally::remove(const ClientKey& client, std::size_t n) {
    n = std::min(n, held(client));
    if (n == 0) return;
    root_.held -= n;
    Node* parent = &root_;  // none once a wider prefix holds nothing more
    for (std::size_t l = 0; l < level_count; ++l) {
        const auto& key = client.at(static_cast<Level>(l));
        auto it = nodes_[l].find(key);
        auto& node = it->second;
        if (parent) parent->children.erase({node.held, key});
        node.held -= n;
        if (node.held == 0) {
            nodes_[l].erase(it);
            parent = nullptr;
            continue;
        }
        if (parent) parent->children.emplace(node.held, key);
        parent = &node;
    }
}

std::size_t Tally::held(const ClientKey& client, Level level) const {
    const auto* node = find(level, client.at(level));
    return node ? node->held : 0;
}

std::size_t Tally::share(const ClientKey& client, Level level, std::size_t limit, std::size_t least,
                         const ClientKey* asker) const {
    if (!asker) asker = &client;
    double share = static_cast<double>(limit);
    const Node* parent = &root_;
    for (std::size_t l = 0; l <= static_cast<std::size_t>(level); ++l) {
        const auto lv = static_cast<Level>(l);
        // The holders of this level under the same parent, with the client's
        // own and the asker's counted when they hold nothing yet.
        std::size_t holders = parent ? parent->children.size() : 0;
        const Node* mine = find(lv, client.at(lv));
        if (!mine) ++holders;
        const bool asker_under = l == 0 || asker->at(static_cast<Level>(l - 1)) == client.at(static_cast<Level>(l - 1));
        if (asker_under && !(asker->at(lv) == client.at(lv)) && !find(lv, asker->at(lv))) ++holders;
        share /= static_cast<double>(std::max<std::size_t>(holders, 1));
        parent = mine;
    }
    auto out = static_cast<std::size_t>(share);
    // A part never rounds to nothing, nor a prefix's share below one part;
    // nor does the floor give one client all while others hold any.
    const bool others = root_.held > held(client) || !(*asker == client);
    const std::size_t floor = others ? std::min(least, std::max<std::size_t>(limit / 4, 1)) : least;
    return std::max(out, std::min(floor, limit));
}

void Tally::visit(const std::function<Next(const ClientKey&, std::size_t)>& visit, std::size_t budget) const {
    const std::size_t per_net = std::max<std::size_t>(budget / 4, 1);
    for (const auto& [site_held, site] : root_.children) {
        const auto* site_node = find(Level::site, site);
        for (const auto& [net_held, net] : site_node->children) {
            const auto* net_node = find(Level::net, net);
            std::size_t in_net = 0;
            for (const auto& [held, address] : net_node->children) {
                if (budget == 0) return;
                --budget;
                ClientKey key = address.v6
                                    ? client_key(address.bytes, address.zone)
                                    : client_key(std::array<unsigned char, 4>{address.bytes[0], address.bytes[1],
                                                                              address.bytes[2], address.bytes[3]});
                const auto next = visit(key, held);
                if (next == Next::stop) return;
                if (next == Next::next_net || ++in_net >= per_net) break;
            }
        }
    }
}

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
    if (!client.address().v6) return std::nullopt;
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

Prefix Rates::parent_of(const Prefix& key, Level level) {
    // The prefix one level wider (an IPv4 address is its own).
    if (!key.v6 || level == Level::site) return key;
    Prefix p = key;
    p.bits = level == Level::address ? 64 : 48;
    std::fill(p.bytes.begin() + p.bits / 8, p.bytes.end(), 0);
    return p;
}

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
    if (level != Level::site && key.v6) ++record(client, static_cast<Level>(l - 1), now).children;
    return table.emplace(key, Record{limits_.levels[l].burst, now}).first->second;
}

void Rates::spend(const ClientKey& client, Clock::time_point now) {
    for (std::size_t l = 0; l < level_count; ++l) {
        const auto level = static_cast<Level>(l);
        if (!client.address().v6 && level != Level::address) continue;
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
        if (!client.address().v6 && l != static_cast<std::size_t>(Level::address)) continue;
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
