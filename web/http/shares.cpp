#include "web/http/shares.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace corvane::web::http {

namespace detail {
void warn(const std::string& text);
}

namespace {

std::int64_t ticks(Tenant::Clock::time_point at) { return at.time_since_epoch().count(); }

}  // namespace

std::string_view resource_name(Resource r) {
    switch (r) {
        case Resource::slots: return "connection slots";
        case Resource::handshakes: return "TLS handshakes";
        case Resource::answers: return "answer memory";
        case Resource::requests: return "request memory";
    }
    return "?";
}

PeerGroup client_of(const asio::ip::address& address) {
    if (address.is_v4()) return peer_group(address.to_v4().to_bytes());
    return peer_group(address.to_v6().to_bytes());
}

// ------------------------------------------------------------------ Tenant

bool Tenant::stand(Standing standing, Clock::time_point since) {
    const auto wanted = (static_cast<std::uint64_t>(std::max<std::int64_t>(ticks(since), 0)) << 2) |
                        static_cast<std::uint64_t>(standing);
    auto current = state_.load();
    while (true) {
        if (current == claimed_state) return false;
        if (current == wanted || state_.compare_exchange_weak(current, wanted)) return true;
    }
}

void Tenant::progressed(Clock::time_point at) { progress_.store(ticks(at), std::memory_order_relaxed); }

Tenant::Clock::time_point Tenant::progress() const {
    return Clock::time_point(Clock::duration(progress_.load(std::memory_order_relaxed)));
}

void Tenant::set_holder(std::weak_ptr<Holder> holder) {
    std::lock_guard lock(holder_mutex_);
    holder_ = std::move(holder);
}

std::optional<Tenant::Seen> Tenant::seen() const {
    const auto current = state_.load();
    if (current == claimed_state) return std::nullopt;
    return Seen{static_cast<Standing>(current & 3), static_cast<std::int64_t>(current >> 2), current};
}

bool Tenant::claim(std::uint64_t raw) {
    return raw != claimed_state && state_.compare_exchange_strong(raw, claimed_state);
}

// ------------------------------------------------------------------ Shares

std::size_t Shares::Hash::operator()(const PeerGroup& g) const noexcept {
    std::uint64_t h = g.v6 ? 0x9e3779b97f4a7c15ull : 0xcbf29ce484222325ull;
    for (unsigned char b : g.bytes) h = (h ^ b) * 0x100000001b3ull;
    return static_cast<std::size_t>(h);
}

Shares::Shares(Limits limits) : limits_(limits) {}

std::size_t Shares::held(Resource r) const {
    std::lock_guard lock(mutex_);
    return total_[static_cast<std::size_t>(r)];
}

std::size_t Shares::clients(Resource r) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(accounts_.begin(), accounts_.end(), [r](const auto& entry) {
        return entry.second.held[static_cast<std::size_t>(r)] > 0;
    }));
}

std::size_t Shares::held_by(const PeerGroup& client, Resource r) const {
    std::lock_guard lock(mutex_);
    auto it = accounts_.find(client);
    return it == accounts_.end() ? 0 : it->second.held[static_cast<std::size_t>(r)];
}

bool Shares::fits(Resource r, std::size_t n) const {
    const auto i = static_cast<std::size_t>(r);
    return total_[i] + n <= limits_.limit[i];
}

void Shares::count(Tenant& tenant, Account& account, Resource r, std::size_t n) {
    const auto i = static_cast<std::size_t>(r);
    tenant.held_[i] += n;
    account.held[i] += n;
    total_[i] += n;
}

void Shares::uncount(Tenant& tenant, Account& account, Resource r, std::size_t n) {
    const auto i = static_cast<std::size_t>(r);
    n = std::min(n, tenant.held_[i].load());
    tenant.held_[i] -= n;
    account.held[i] -= std::min(n, account.held[i]);
    total_[i] -= std::min(n, total_[i]);
}

void Shares::release_all(Tenant& tenant, Account& account) {
    for (std::size_t i = 0; i < resource_count; ++i)
        uncount(tenant, account, static_cast<Resource>(i), tenant.held_[i].load());
}

// Under the lock. The connection to give way for `asker`'s need of `r`: of
// the clients over their share (the largest holder first), or, failing
// those and where `own_allowed`, of the asker itself.
std::optional<Shares::Victim> Shares::choose(Resource r, const PeerGroup& asker, bool own_allowed,
                                             Clock::time_point now) {
    const auto i = static_cast<std::size_t>(r);
    std::size_t holders = 0;
    bool asker_holds = false;
    for (const auto& [client, account] : accounts_) {
        if (account.held[i] == 0) continue;
        ++holders;
        if (client == asker) asker_holds = true;
    }
    if (!asker_holds) ++holders;
    const std::size_t share = limits_.limit[i] / std::max<std::size_t>(holders, 1);

    std::vector<std::pair<std::size_t, Account*>> over;
    for (auto& [client, account] : accounts_)
        if (!(client == asker) && account.held[i] > share) over.emplace_back(account.held[i], &account);
    std::sort(over.begin(), over.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    if (own_allowed && asker_holds) {
        auto it = accounts_.find(asker);
        if (it != accounts_.end()) over.emplace_back(it->second.held[i], &it->second);
    }

    const auto fresh_since = ticks(now - limits_.fresh_time);
    const auto grace_since = now - limits_.progress_grace;
    const bool memory = r == Resource::answers || r == Resource::requests;
    for (auto [held, account] : over) {
        std::optional<Victim> best;
        int best_rank = 0;
        std::int64_t best_since = 0;
        for (const auto& tenant : account->tenants) {
            if (tenant->held_[i].load() == 0) continue;
            const auto seen = tenant->seen();
            if (!seen) continue;
            int rank = 0;
            std::int64_t since = seen->since;
            if (memory) {
                // What its client is taking (or sending) stays, as does a
                // request body a running handler uses (shedding answers would
                // not give it back).
                if (tenant->progress() > grace_since) continue;
                if (r == Resource::requests && seen->standing == Standing::working) continue;
                since = ticks(tenant->progress());
                rank = seen->standing == Standing::working ? 1 : 0;  // a close frees at once
            } else {
                if (seen->standing == Standing::working) continue;
                if (seen->standing == Standing::idle)
                    rank = seen->since < fresh_since ? 0 : 2;
                else
                    rank = 1;
            }
            if (!best || rank < best_rank || (rank == best_rank && since < best_since)) {
                best = Victim{tenant, memory && seen->standing == Standing::working, seen->raw};
                best_rank = rank;
                best_since = since;
            }
        }
        if (best) return best;
    }
    return std::nullopt;
}

bool Shares::within_share(Resource r, const PeerGroup& client, const Account& account, std::size_t n) const {
    const auto i = static_cast<std::size_t>(r);
    std::size_t holders = 0;
    for (const auto& [other, held] : accounts_)
        if (held.held[i] > 0 || other == client) ++holders;
    return account.held[i] + n <= limits_.limit[i] / std::max<std::size_t>(holders, 1);
}

void Shares::note(Resource r, const PeerGroup& client, bool own) {
    // One line a resource every ten seconds at most: a flood must not fill the log.
    const auto now = Clock::now();
    auto& last = noted_[static_cast<std::size_t>(r)];
    if (last != Clock::time_point{} && now - last < std::chrono::seconds(10)) return;
    last = now;
    detail::warn(own ? fmt::format("client {} holds all it may of the {}: its oldest connection gives way",
                                   to_string(client), resource_name(r))
                     : fmt::format("client {} holds more than its share of the {}: a connection of it gives way",
                                   to_string(client), resource_name(r)));
}

// Outside the lock: a holder's last reference may go here, and its
// connection's end comes back to leave().
void Shares::act(std::vector<std::pair<std::shared_ptr<Tenant>, bool>>& victims) {
    for (auto& [tenant, shed] : victims) {
        std::shared_ptr<Holder> holder;
        {
            std::lock_guard lock(tenant->holder_mutex_);
            holder = tenant->holder_.lock();
        }
        if (!holder) continue;
        if (shed)
            holder->shed(limits_.progress_grace);
        else
            holder->cut();
    }
    victims.clear();
}

std::shared_ptr<Tenant> Shares::join(const PeerGroup& client) {
    std::vector<std::pair<std::shared_ptr<Tenant>, bool>> victims;
    std::shared_ptr<Tenant> joined;
    {
        std::lock_guard lock(mutex_);
        const auto now = Clock::now();
        bool room = fits(Resource::slots, 1);
        for (int attempt = 0; !room && attempt < 3; ++attempt) {
            auto victim = choose(Resource::slots, client, true, now);
            if (!victim) break;
            if (!victim->tenant->claim(victim->raw)) continue;
            auto& account = accounts_[victim->tenant->client_];
            note(Resource::slots, victim->tenant->client_, victim->tenant->client_ == client);
            release_all(*victim->tenant, account);
            victims.emplace_back(std::move(victim->tenant), false);
            room = fits(Resource::slots, 1);
        }
        if (room) {
            joined = std::make_shared<Tenant>();
            joined->client_ = client;
            (void)joined->stand(Standing::idle, now);
            joined->progressed(now);
            auto& account = accounts_[client];
            account.tenants.push_back(joined);
            count(*joined, account, Resource::slots, 1);
        }
    }
    act(victims);
    return joined;
}

void Shares::leave(Tenant& tenant) {
    std::lock_guard lock(mutex_);
    if (tenant.left_) return;
    tenant.left_ = true;
    auto it = accounts_.find(tenant.client_);
    if (it == accounts_.end()) return;
    release_all(tenant, it->second);
    std::erase_if(it->second.tenants, [&](const auto& t) { return t.get() == &tenant; });
    if (it->second.tenants.empty()) accounts_.erase(it);
}

bool Shares::take(Tenant& tenant, Resource r, std::size_t n) {
    Victims victims;
    bool taken = false;
    {
        std::lock_guard lock(mutex_);
        taken = take_locked(tenant, r, n, std::nullopt, victims);
    }
    act(victims);
    return taken;
}

// Under the lock: what the waiters of `r` before `ticket` (all of them
// without one) ask for.
std::size_t Shares::line_before(Resource r, std::optional<std::uint64_t> ticket) const {
    const auto& line = lines_[static_cast<std::size_t>(r)];
    if (line.empty()) return 0;
    const auto i = static_cast<std::size_t>(r);
    auto holds = [&](const PeerGroup& client) {
        auto it = accounts_.find(client);
        return it == accounts_.end() ? std::size_t{0} : it->second.held[i];
    };
    std::optional<std::pair<std::size_t, std::uint64_t>> mine;
    if (ticket) {
        for (const auto& w : line)
            if (w.ticket == *ticket) mine.emplace(holds(w.client), w.ticket);
    }
    std::size_t ahead = 0;
    for (const auto& w : line) {
        if (ticket && w.ticket == *ticket) continue;
        if (!mine || std::pair(holds(w.client), w.ticket) < *mine) ahead += w.n;
    }
    return ahead;
}

// Under the lock: room for `n` and for the waiters before `ticket` (the
// whole line without one). The line is walked only when `n` alone fits:
// while memory is short, each of many waiters looking again costs no walk.
bool Shares::fits_in_turn(Resource r, std::size_t n, std::optional<std::uint64_t> ticket) const {
    if (!fits(r, n)) return false;
    return lines_[static_cast<std::size_t>(r)].empty() || fits(r, n + line_before(r, ticket));
}

bool Shares::take_locked(Tenant& tenant, Resource r, std::size_t n, std::optional<std::uint64_t> ticket,
                         Victims& victims) {
    if (tenant.left_ || tenant.claimed()) return false;
    auto& mine = accounts_[tenant.client_];
    const auto now = Clock::now();
    const bool own_allowed = r == Resource::slots || r == Resource::handshakes;
    bool room = fits_in_turn(r, n, ticket);
    for (int attempt = 0; !room && attempt < 8; ++attempt) {
        auto victim = choose(r, tenant.client_, own_allowed, now);
        if (!victim || victim->tenant.get() == &tenant) break;
        if (victim->shed) {
            // Its bytes come back once its strand has reset its answers.
            note(r, victim->tenant->client_, false);
            victims.emplace_back(std::move(victim->tenant), true);
            break;
        }
        if (!victim->tenant->claim(victim->raw)) continue;
        note(r, victim->tenant->client_, victim->tenant->client_ == tenant.client_);
        release_all(*victim->tenant, accounts_[victim->tenant->client_]);
        victims.emplace_back(std::move(victim->tenant), false);
        room = fits_in_turn(r, n, ticket);
    }
    // A client within its share is not refused for lack of room others
    // hold beyond theirs while they still make progress with it; the
    // total stays within the limit but for that overlap.
    if (!room && !own_allowed) room = within_share(r, tenant.client_, mine, n);
    if (room) count(tenant, mine, r, n);
    return room;
}

std::uint64_t Shares::join_line(Tenant& tenant, Resource r, std::size_t n) {
    std::lock_guard lock(mutex_);
    const auto ticket = ++next_ticket_;
    lines_[static_cast<std::size_t>(r)].push_back({ticket, tenant.client_, n});
    return ticket;
}

bool Shares::take_in_turn(Tenant& tenant, Resource r, std::size_t n, std::uint64_t ticket) {
    Victims victims;
    bool taken = false;
    {
        std::lock_guard lock(mutex_);
        taken = take_locked(tenant, r, n, ticket, victims);
        if (taken)
            std::erase_if(lines_[static_cast<std::size_t>(r)], [&](const Waiter& w) { return w.ticket == ticket; });
    }
    act(victims);
    return taken;
}

void Shares::leave_line(Resource r, std::uint64_t ticket) {
    std::lock_guard lock(mutex_);
    std::erase_if(lines_[static_cast<std::size_t>(r)], [&](const Waiter& w) { return w.ticket == ticket; });
}

void Shares::add(Tenant& tenant, Resource r, std::size_t n) {
    std::lock_guard lock(mutex_);
    if (tenant.left_ || tenant.claimed() || n == 0) return;
    count(tenant, accounts_[tenant.client_], r, n);
}

void Shares::give(Tenant& tenant, Resource r, std::size_t n) {
    std::lock_guard lock(mutex_);
    if (tenant.left_ || n == 0) return;
    auto it = accounts_.find(tenant.client_);
    if (it == accounts_.end()) return;
    uncount(tenant, it->second, r, n);
}

}  // namespace corvane::web::http
