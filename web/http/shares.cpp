#include "web/http/shares.hpp"
#include "web/http/closes.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace corvane::web::http {

namespace detail {
void warn(const std::string& text);
std::optional<std::uint64_t> bytes_acknowledged(int fd);
std::optional<std::size_t> bytes_unacknowledged(int fd);
std::optional<std::size_t> bytes_unread(int fd);
}  // namespace detail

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

std::size_t segment_bound(std::size_t limit) { return limit - limit / 4; }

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

void Tenant::sent(Clock::time_point at) { sent_.store(ticks(at), std::memory_order_relaxed); }

Tenant::Clock::time_point Tenant::sent_at() const {
    return Clock::time_point(Clock::duration(sent_.load(std::memory_order_relaxed)));
}

void Tenant::watch(int fd) {
    std::lock_guard lock(watch_mutex_);
    watched_fd_ = fd;
    acknowledged_ = detail::bytes_acknowledged(fd).value_or(0);
    newer_ = Mark{Clock::now(), acknowledged_};
}

void Tenant::unwatch() {
    std::lock_guard lock(watch_mutex_);
    watched_fd_ = -1;
}

Tenant::Clock::time_point Tenant::refresh(Clock::time_point now) { return look(now, false); }

Tenant::Clock::time_point Tenant::refresh_writing(Clock::time_point now) { return look(now, true); }

Tenant::Clock::time_point Tenant::look(Clock::time_point now, bool writing) {
    {
        std::lock_guard lock(watch_mutex_);
        if (watched_fd_ >= 0) {
            const auto acknowledged = detail::bytes_acknowledged(watched_fd_);
            const bool more = acknowledged && *acknowledged > acknowledged_;
            if (acknowledged) acknowledged_locked(*acknowledged, now);
            const bool emptied = detail::bytes_unacknowledged(watched_fd_) == std::size_t{0};
            if (!more && writing && emptied) progressed(now);
            // It took all it was given, and no window of its holds the rest
            // back (or what it sent, maybe opening one, waits for our read):
            // it waits on us (a build, our threads, the disk), and its pace
            // starts again from here.
            if (emptied &&
                (!window_shut_.load(std::memory_order_relaxed) || detail::bytes_unread(watched_fd_).value_or(0) > 0)) {
                older_.reset();
                newer_ = Mark{now, acknowledged_};
            }
        }
    }
    return progress();
}

void Tenant::began(Clock::time_point at) {
    progressed(at);
    std::lock_guard lock(watch_mutex_);
    older_.reset();
    newer_ = Mark{at, acknowledged_};
}

void Tenant::acknowledged(std::uint64_t total, Clock::time_point at) {
    std::lock_guard lock(watch_mutex_);
    acknowledged_locked(total, at);
}

void Tenant::acknowledged_locked(std::uint64_t total, Clock::time_point at) {
    if (total > acknowledged_) {
        acknowledged_ = total;
        progressed(at);
    }
    if (!newer_) {
        newer_ = Mark{at, acknowledged_};
    } else if (at - newer_->at >= grace_) {
        older_ = newer_;
        newer_ = Mark{at, acknowledged_};
    }
}

std::optional<Tenant::Pace> Tenant::pace(Clock::time_point now) {
    (void)look(now, false);
    std::lock_guard lock(watch_mutex_);
    if (!older_ || now - older_->at < grace_) return std::nullopt;
    return Pace{acknowledged_ - std::min(acknowledged_, older_->acknowledged), now - older_->at};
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

Shares::Shares(Limits limits) : limits_(std::move(limits)) {}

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

std::size_t Shares::held_by(const ClientKey& client, Resource r) const {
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
    if (r == Resource::answers && n > 0 && tenant.held_[i].load() == 0) tenant.holding_since_ = clock_now();
    tenant.held_[i] += n;
    account.held[i] += n;
    total_[i] += n;
    if (in_segment(tenant.client_)) segments_[segment_of(tenant.client_)][i] += n;
}

void Shares::uncount(Tenant& tenant, Account& account, Resource r, std::size_t n) {
    const auto i = static_cast<std::size_t>(r);
    n = std::min(n, tenant.held_[i].load());
    n = std::min(n, account.held[i]);
    tenant.held_[i] -= n;
    account.held[i] -= n;
    total_[i] -= std::min(n, total_[i]);
    if (n == 0 || !in_segment(tenant.client_)) return;
    auto it = segments_.find(segment_of(tenant.client_));
    if (it == segments_.end()) return;
    it->second[i] -= std::min(n, it->second[i]);
    if (std::ranges::all_of(it->second, [](std::size_t held) { return held == 0; })) segments_.erase(it);
}

std::size_t Shares::segment_held_locked(Resource r, const ClientKey& client) const {
    auto it = segments_.find(segment_of(client));
    return it == segments_.end() ? 0 : it->second[static_cast<std::size_t>(r)];
}

std::size_t Shares::held_locked(Resource r, const ClientKey& client) const {
    auto it = accounts_.find(client);
    return it == accounts_.end() ? 0 : it->second.held[static_cast<std::size_t>(r)];
}

// Under the lock: the addresses of `client`'s /64 holding any of `r`, the
// client counted.
std::size_t Shares::segment_holders_locked(Resource r, const ClientKey& client) const {
    const auto i = static_cast<std::size_t>(r);
    const auto segment = segment_of(client);
    std::size_t holders = 0;
    for (const auto& [other, account] : accounts_)
        if ((account.held[i] > 0 || other == client) && in_segment(other) && segment_of(other) == segment) ++holders;
    return holders + (accounts_.contains(client) ? 0 : 1);
}

bool Shares::segment_room_locked(Resource r, const ClientKey& client, std::size_t n) const {
    if (!in_segment(client)) return true;
    const auto together = segment_held_locked(r, client);
    // An address alone in its /64 is a client like any other.
    if (together == held_locked(r, client)) return true;
    return together + n <= segment_bound(limit(r));
}

bool Shares::within_part_locked(Resource r, const ClientKey& client, std::size_t n) const {
    if (!in_segment(client)) return true;
    return held_locked(r, client) + n <=
           segment_bound(limit(r)) / std::max<std::size_t>(segment_holders_locked(r, client), 1);
}

bool Shares::segment_allows_locked(Resource r, const ClientKey& client, std::size_t n) const {
    return segment_room_locked(r, client, n) || within_part_locked(r, client, n);
}

void Shares::release_all(Tenant& tenant, Account& account) {
    for (std::size_t i = 0; i < resource_count; ++i)
        uncount(tenant, account, static_cast<Resource>(i), tenant.held_[i].load());
}

// Under the lock. The connection to give way for `asker`'s need of `r`: of
// the clients over their share (the largest holder first), or, failing
// those and where `own_allowed`, of the asker itself; none of `passed`
// (already asked to shed in this search). With `in_segment`, for the
// asker's /64 at its bound: of the /64's addresses over their part of it.
std::optional<Shares::Victim> Shares::choose(Resource r, const ClientKey& asker, bool own_allowed,
                                             Clock::time_point now, const Passed& passed, bool in_segment) {
    const auto i = static_cast<std::size_t>(r);
    const auto segment = segment_of(asker);
    const auto counts = [&](const ClientKey& client) {
        return !in_segment || (http::in_segment(client) && segment_of(client) == segment);
    };
    std::size_t holders = 0;
    bool asker_holds = false;
    for (const auto& [client, account] : accounts_) {
        if (account.held[i] == 0 || !counts(client)) continue;
        ++holders;
        if (client == asker) asker_holds = true;
    }
    if (!asker_holds) ++holders;
    const std::size_t share =
        (in_segment ? segment_bound(limits_.limit[i]) : limits_.limit[i]) / std::max<std::size_t>(holders, 1);

    std::vector<std::pair<std::size_t, Account*>> over;
    for (auto& [client, account] : accounts_)
        if (!(client == asker) && counts(client) && account.held[i] > share)
            over.emplace_back(account.held[i], &account);
    std::sort(over.begin(), over.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    const auto own_at = over.size();
    if (own_allowed && asker_holds) {
        auto it = accounts_.find(asker);
        if (it != accounts_.end()) over.emplace_back(it->second.held[i], &it->second);
    }

    const auto fresh_since = ticks(now - limits_.fresh_time);
    const auto grace_since = now - limits_.progress_grace;
    const bool memory = r == Resource::answers || r == Resource::requests;
    // Of the clients holding most (several alike, as a host's many
    // addresses often are: any of theirs), the connection ranked first.
    std::optional<Victim> best;
    int best_rank = 0;
    std::int64_t best_since = 0;
    for (std::size_t k = 0; k < over.size(); ++k) {
        for (const auto& tenant : over[k].second->tenants) {
            if (tenant->job_ || tenant->held_[i].load() == 0) continue;
            if (std::find(passed.begin(), passed.end(), tenant.get()) != passed.end()) continue;
            const auto seen = tenant->seen();
            if (!seen) continue;
            int rank = 0;
            std::int64_t since = seen->since;
            if (memory) {
                // What its client is taking stays; its request memory also
                // while the client sends (a client that only sends is no
                // reason to keep its answers). So does a request body a
                // running handler uses (shedding answers would not give it back).
                const auto sent = r == Resource::requests ? tenant->sent_at() : Clock::time_point{};
                const bool slowly = r == Resource::answers && taking_slowly(*tenant, now);
                if (!slowly && (std::max(tenant->progress(), sent) > grace_since || tenant->refresh(now) > grace_since))
                    continue;
                const bool busy = seen->standing == Standing::working || seen->standing == Standing::queued;
                if (r == Resource::requests && busy) continue;
                since = ticks(std::max(tenant->progress(), sent));
                rank = busy ? 1 : 0;  // a close frees at once
            } else {
                if (seen->standing == Standing::working) continue;
                if (seen->standing == Standing::idle)
                    rank = seen->since < fresh_since ? 0 : 2;
                else
                    rank = 1;
            }
            if (!best || rank < best_rank || (rank == best_rank && since < best_since)) {
                best = Victim{tenant,
                              memory && (seen->standing == Standing::working || seen->standing == Standing::queued),
                              seen->raw, in_segment};
                best_rank = rank;
                best_since = since;
            }
        }
        const bool alike_next = k + 1 < over.size() && k + 1 != own_at && over[k + 1].first == over[k].first;
        if (best && !alike_next) return best;
    }
    return std::nullopt;
}

// A client is measured over a grace or more since it began to hold (what
// it took before counts for it): a page just begun, or a client back from
// idling, is not judged by time it held nothing in.
bool Shares::taking_slowly(Tenant& tenant, Clock::time_point now) const {
    // A tenth of what it holds each grace: ten graces to take it all.
    constexpr double graces = 10;
    const auto held = tenant.held_[static_cast<std::size_t>(Resource::answers)].load();
    const auto grace = limits_.progress_grace;
    if (held == 0 || now - tenant.holding_since_ < grace) return false;
    const auto pace = tenant.pace(now);
    if (!pace) return false;
    const auto over = std::min(pace->over, now - tenant.holding_since_);
    const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
    return static_cast<double>(pace->taken) * seconds(grace) * graces < static_cast<double>(held) * seconds(over);
}

bool Shares::within_share(Resource r, const ClientKey& client, const Account& account, std::size_t n) const {
    const auto i = static_cast<std::size_t>(r);
    std::size_t holders = 0;
    for (const auto& [other, held] : accounts_)
        if (held.held[i] > 0 || other == client) ++holders;
    return account.held[i] + n <= limits_.limit[i] / std::max<std::size_t>(holders, 1);
}

// A connection chosen to give way: its close is counted under the
// resource's rule (unless another rule ended it first), and logged as every
// close the engine decides (closes.hpp).
void Shares::note(Resource r, Tenant& victim, bool own, bool segment) {
    static constexpr std::array<CloseRule, resource_count> rules = {
        CloseRule::slots, CloseRule::handshakes, CloseRule::answer_memory, CloseRule::request_memory};
    const auto rule = rules[static_cast<std::size_t>(r)];
    if (segment) {
        detail::connection_closed_by(
            rule, victim,
            fmt::format("holds the most of its /64's part of the {}, and the /64 all it may: {}", resource_name(r),
                        own ? "its oldest connection gives way" : "a connection of it gives way"));
        return;
    }
    if (!own) {
        detail::connection_closed_by(rule, victim);
        return;
    }
    detail::connection_closed_by(
        rule, victim, fmt::format("holds all it may of the {}: its oldest connection gives way", resource_name(r)));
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

std::shared_ptr<Tenant> Shares::join(const ClientKey& client) {
    Victims victims;
    Wakes wakes;
    std::shared_ptr<Tenant> joined;
    {
        std::lock_guard lock(mutex_);
        const auto now = clock_now();
        // A /64 at its bound: the newcomer takes the place of a connection
        // of the address holding most of it (or, failing one, passes the
        // bound within its part), so the /64 does not grow.
        bool in_place = false;
        const auto room_now = [&] {
            return fits(Resource::slots, 1) && (in_place || segment_room_locked(Resource::slots, client, 1));
        };
        bool room = room_now();
        for (int attempt = 0; !room && attempt < 3; ++attempt) {
            const bool segment = !in_place && !segment_room_locked(Resource::slots, client, 1);
            // An address within its part replaces none of its own for a neighbour.
            const bool within = segment && within_part_locked(Resource::slots, client, 1);
            auto victim = choose(Resource::slots, client, !within, now, {}, segment);
            if (!victim && within) {
                in_place = true;
                room = room_now();
                continue;
            }
            if (!victim) break;
            if (!victim->tenant->claim(victim->raw)) continue;
            note(Resource::slots, *victim->tenant, victim->tenant->client_ == client, victim->segment);
            give_way_locked(*victim->tenant, wakes);
            victims.emplace_back(std::move(victim->tenant), false);
            if (segment) in_place = true;
            room = room_now();
        }
        if (!victims.empty()) serve_lines_locked(wakes);
        if (room) {
            joined = std::make_shared<Tenant>();
            joined->client_ = client;
            joined->grace_ = limits_.progress_grace;
            (void)joined->stand(Standing::idle, now);
            joined->progressed(now);
            auto& account = accounts_[client];
            account.tenants.push_back(joined);
            count(*joined, account, Resource::slots, 1);
        }
    }
    finish(victims, wakes);
    return joined;
}

std::shared_ptr<Tenant> Shares::join_job(const ClientKey& client) {
    auto joined = std::make_shared<Tenant>();
    joined->client_ = client;
    joined->job_ = true;
    (void)joined->stand(Standing::working, clock_now());
    std::lock_guard lock(mutex_);
    accounts_[client].tenants.push_back(joined);
    return joined;
}

void Shares::pass(Tenant& from, Tenant& to, Resource r, std::size_t n) {
    Victims victims;
    Wakes wakes;
    {
        std::lock_guard lock(mutex_);
        if (n == 0) return;
        if (auto it = accounts_.find(from.client_); it != accounts_.end()) uncount(from, it->second, r, n);
        if (!to.left_ && !to.claimed()) count(to, accounts_[to.client_], r, n);
        // Less may be held than before, or a client in the line holds more.
        serve_line_locked(r, wakes);
    }
    finish(victims, wakes);
}

void Shares::leave(Tenant& tenant) {
    Victims victims;
    Wakes wakes;
    {
        std::lock_guard lock(mutex_);
        if (tenant.left_) return;
        tenant.left_ = true;
        end_waits_locked(tenant, wakes);
        auto it = accounts_.find(tenant.client_);
        if (it == accounts_.end()) return;
        release_all(tenant, it->second);
        std::erase_if(it->second.tenants, [&](const auto& t) { return t.get() == &tenant; });
        if (it->second.tenants.empty()) accounts_.erase(it);
        for (std::size_t i = 0; i < resource_count; ++i) look_if_due_locked(static_cast<Resource>(i), victims, wakes);
        serve_lines_locked(wakes);
    }
    finish(victims, wakes);
}

void Shares::finish(Victims& victims, Wakes& wakes) {
    // Outside the lock: a wake only posts, but a holder's last reference
    // may go in act().
    for (auto& wake : wakes) wake();
    wakes.clear();
    act(victims);
}

bool Shares::take(Tenant& tenant, Resource r, std::size_t n) {
    Victims victims;
    Wakes wakes;
    bool taken = false;
    {
        std::lock_guard lock(mutex_);
        taken = take_locked(tenant, r, n, victims, wakes);
    }
    finish(victims, wakes);
    return taken;
}

// Under the lock: room for `n` within the limit, or within the client's
// share (a client within its share is not refused for room that others
// hold beyond theirs while they still make progress with it).
bool Shares::fits_or_within_share_locked(Resource r, const ClientKey& client, std::size_t n) const {
    return (fits(r, n) || within_share_locked(r, client, n)) && segment_allows_locked(r, client, n);
}

bool Shares::within_share_locked(Resource r, const ClientKey& client, std::size_t n) const {
    if (r == Resource::slots || r == Resource::handshakes) return false;
    auto it = accounts_.find(client);
    static const Account none{};
    return within_share(r, client, it == accounts_.end() ? none : it->second, n);
}

// Under the lock. A take with no place in the line leaves room for the
// whole line, and a client with a request of its own waiting does not pass
// it (its share included): its small requests would starve its large one.
bool Shares::take_locked(Tenant& tenant, Resource r, std::size_t n, Victims& victims, Wakes& wakes) {
    if (tenant.left_ || tenant.claimed()) return false;
    auto& line = lines_[static_cast<std::size_t>(r)];
    const bool own_waits = line.clients.contains(tenant.client_);
    if (own_waits) return false;
    auto& mine = accounts_[tenant.client_];
    const auto now = clock_now();
    const bool own_allowed = r == Resource::slots || r == Resource::handshakes;
    // The asker's /64 at its bound with none of it to give way: an address
    // within its part of the /64 passes the bound (as a client within its
    // share passes the limit), a neighbour's holding is not its cost.
    bool excused = false;
    const auto segment_fits = [&] { return excused || segment_room_locked(r, tenant.client_, n); };
    bool room = fits(r, n + line.asked) && segment_fits();
    // Each turn cuts a connection, passes one asked to shed, or finds one
    // whose standing changed meanwhile (a few times at most).
    Passed passed;
    for (int missed = 0; !room && missed < 8;) {
        const bool segment = !segment_fits();
        const bool within = segment && within_part_locked(r, tenant.client_, n);
        auto victim = choose(r, tenant.client_, own_allowed && !within, now, passed, segment);
        if (!victim && within) {
            excused = true;
            room = fits(r, n + line.asked);
            continue;
        }
        if (!victim || victim->tenant.get() == &tenant) break;
        if (victim->shed) {
            // Its bytes come back once its strand has reset its answers, if
            // any made no progress: the search goes on past it. (What it
            // resets, it logs: closes.hpp's shed.)
            passed.push_back(victim->tenant.get());
            victims.emplace_back(std::move(victim->tenant), true);
            continue;
        }
        if (!victim->tenant->claim(victim->raw)) {
            ++missed;  // its standing changed meanwhile
            continue;
        }
        note(r, *victim->tenant, victim->tenant->client_ == tenant.client_, victim->segment);
        give_way_locked(*victim->tenant, wakes);
        victims.emplace_back(std::move(victim->tenant), false);
        room = fits(r, n + line.asked) && segment_fits();
    }
    if (!room && !own_allowed && line.count == 0)
        room = within_share(r, tenant.client_, mine, n) && (excused || segment_allows_locked(r, tenant.client_, n));
    if (room) count(tenant, mine, r, n);
    // What the connections that gave way held of other resources serves
    // those resources' lines.
    if (!victims.empty()) serve_lines_locked(wakes);
    return room;
}

// Under the lock: the waiter whose turn it is: of the clients holding the
// least of `r`, the earliest.
std::shared_ptr<Waiter> Shares::first_locked(Resource r) const {
    const auto i = static_cast<std::size_t>(r);
    const auto& line = lines_[i];
    std::shared_ptr<Waiter> first;
    std::size_t first_holds = 0;
    for (const auto& [client, waiters] : line.clients) {
        if (waiters.empty()) continue;
        auto it = accounts_.find(client);
        const std::size_t holds = it == accounts_.end() ? 0 : it->second.held[i];
        const auto& head = waiters.front();
        if (!first || holds < first_holds || (holds == first_holds && head->ticket_ < first->ticket_)) {
            first = head;
            first_holds = holds;
        }
    }
    return first;
}

void Shares::serve_line_locked(Resource r, Wakes& wakes) {
    const auto i = static_cast<std::size_t>(r);
    auto& line = lines_[i];
    if (line.count == 0) return;
    // Each client's first waiter, in turn: of the clients holding the least,
    // the earliest. One that cannot be granted holds up nobody behind it
    // who is within their share, or who has room beside what those passed
    // over ask (so a small ask never takes what a larger one before it waits
    // for).
    struct Turn {
        std::size_t holds;
        std::uint64_t ticket;
        const ClientKey* client;
    };
    const auto held_by = [&](const ClientKey& client) {
        auto it = accounts_.find(client);
        return it == accounts_.end() ? std::size_t{0} : it->second.held[i];
    };
    const auto before = [](const Turn& a, const Turn& b) {
        return a.holds != b.holds ? a.holds < b.holds : a.ticket < b.ticket;
    };
    std::vector<Turn> turns;
    turns.reserve(line.clients.size());
    for (const auto& [client, waiters] : line.clients)
        if (!waiters.empty()) turns.push_back({held_by(client), waiters.front()->ticket_, &client});
    std::sort(turns.begin(), turns.end(), before);
    std::size_t passed = 0;  // what the waiters passed over ask
    for (std::size_t k = 0; k < turns.size(); ++k) {
        const ClientKey client = *turns[k].client;
        auto found = line.clients.find(client);
        auto& waiters = found->second;
        const auto first = waiters.front();
        // Past the first, fitting leaves room for those passed over; a
        // share is its client's own either way.
        const bool room = (fits(r, first->n_ + passed) || within_share_locked(r, client, first->n_)) &&
                          segment_allows_locked(r, client, first->n_);
        if (!room) {
            passed += first->n_;
            continue;
        }
        waiters.pop_front();
        --line.count;
        line.asked -= first->n_;
        count(*first->tenant_, accounts_[client], r, first->n_);
        first->state_ = Waiter::State::granted;
        if (first->wake_) wakes.push_back(std::move(first->wake_));
        if (waiters.empty()) {
            line.clients.erase(found);
            continue;
        }
        // Its next waiter's turn comes by what its client now holds.
        const Turn next{held_by(client), waiters.front()->ticket_, &found->first};
        const auto at = std::upper_bound(turns.begin() + static_cast<std::ptrdiff_t>(k) + 1, turns.end(), next, before);
        turns.insert(at, next);
    }
}

void Shares::serve_lines_locked(Wakes& wakes) {
    for (std::size_t i = 0; i < resource_count; ++i) serve_line_locked(static_cast<Resource>(i), wakes);
}

void Shares::make_room_locked(Resource r, Victims& victims, Wakes& wakes, Clock::time_point now) {
    auto& line = lines_[static_cast<std::size_t>(r)];
    line.looked = now;
    Passed passed;
    for (int missed = 0; missed < 8;) {
        auto first = first_locked(r);
        if (!first || fits_or_within_share_locked(r, first->tenant_->client_, first->n_)) return;
        const bool segment = !segment_allows_locked(r, first->tenant_->client_, first->n_);
        auto victim = choose(r, first->tenant_->client_, false, now, passed, segment);
        if (!victim) return;
        if (victim->shed) {
            passed.push_back(victim->tenant.get());
            victims.emplace_back(std::move(victim->tenant), true);
            continue;
        }
        if (!victim->tenant->claim(victim->raw)) {
            ++missed;
            continue;
        }
        note(r, *victim->tenant, false, victim->segment);
        give_way_locked(*victim->tenant, wakes);
        victims.emplace_back(std::move(victim->tenant), false);
    }
}

// Under the lock: a connection chosen to give way holds nothing from here
// on, and its requests waiting for room wait no more.
void Shares::give_way_locked(Tenant& tenant, Wakes& wakes) {
    release_all(tenant, accounts_[tenant.client_]);
    end_waits_locked(tenant, wakes);
}

void Shares::end_waits_locked(Tenant& tenant, Wakes& wakes) {
    for (std::size_t i = 0; i < resource_count; ++i) {
        auto& line = lines_[i];
        auto it = line.clients.find(tenant.client_);
        if (it == line.clients.end()) continue;
        auto& waiters = it->second;
        for (auto w = waiters.begin(); w != waiters.end();) {
            if ((*w)->tenant_.get() != &tenant) {
                ++w;
                continue;
            }
            (*w)->state_ = Waiter::State::ended;
            --line.count;
            line.asked -= (*w)->n_;
            if ((*w)->wake_) wakes.push_back(std::move((*w)->wake_));
            w = waiters.erase(w);
        }
        if (waiters.empty()) line.clients.erase(it);
    }
}

std::shared_ptr<Waiter> Shares::wait(const std::shared_ptr<Tenant>& tenant, Resource r, std::size_t n,
                                     std::function<void()> wake) {
    if (n > limit(r)) return nullptr;
    auto waiter = std::make_shared<Waiter>();
    waiter->tenant_ = tenant;
    waiter->resource_ = r;
    waiter->n_ = n;
    Victims victims;
    Wakes wakes;
    {
        std::lock_guard lock(mutex_);
        waiter->ticket_ = ++next_ticket_;
        if (tenant->left_ || tenant->claimed()) {
            waiter->state_ = Waiter::State::ended;
            waiter->at_once_ = true;
            return waiter;
        }
        auto& line = lines_[static_cast<std::size_t>(r)];
        const bool first = line.count == 0;
        line.clients[tenant->client_].push_back(waiter);
        ++line.count;
        line.asked += n;
        // Its own wake is not in place yet: granted here, the caller sees
        // it (at_once) and is not woken; everyone else granted or ended
        // here is.
        if (first)
            make_room_locked(r, victims, wakes, clock_now());
        else
            look_if_due_locked(r, victims, wakes);
        if (victims.empty())
            serve_line_locked(r, wakes);
        else
            serve_lines_locked(wakes);
        if (waiter->state_ == Waiter::State::waiting)
            waiter->wake_ = std::move(wake);
        else
            waiter->at_once_ = true;
    }
    finish(victims, wakes);
    return waiter;
}

bool Shares::withdraw(Waiter& waiter) {
    Wakes wakes;
    Victims victims;
    bool granted = false;
    {
        std::lock_guard lock(mutex_);
        if (waiter.state_ == Waiter::State::granted) {
            granted = true;
        } else if (waiter.state_ == Waiter::State::waiting) {
            const auto i = static_cast<std::size_t>(waiter.resource_);
            auto& line = lines_[i];
            auto it = line.clients.find(waiter.tenant_->client_);
            if (it != line.clients.end()) {
                std::erase_if(it->second, [&](const auto& w) { return w.get() == &waiter; });
                if (it->second.empty()) line.clients.erase(it);
            }
            --line.count;
            line.asked -= waiter.n_;
            // Those behind it may fit now.
            serve_line_locked(waiter.resource_, wakes);
        }
        waiter.state_ = Waiter::State::ended;
        waiter.wake_ = nullptr;
    }
    finish(victims, wakes);
    return granted;
}

bool Shares::granted(const Waiter& waiter) const {
    std::lock_guard lock(mutex_);
    return waiter.state_ == Waiter::State::granted;
}

bool Shares::ended(const Waiter& waiter) const {
    std::lock_guard lock(mutex_);
    return waiter.state_ == Waiter::State::ended;
}

std::size_t Shares::waiting(Resource r) const {
    std::lock_guard lock(mutex_);
    return lines_[static_cast<std::size_t>(r)].count;
}

void Shares::add(Tenant& tenant, Resource r, std::size_t n) {
    Victims victims;
    Wakes wakes;
    {
        std::lock_guard lock(mutex_);
        if (tenant.left_ || tenant.claimed() || n == 0) return;
        count(tenant, accounts_[tenant.client_], r, n);
        // A client in the line that holds more now may have passed its turn
        // to one that fits.
        if (lines_[static_cast<std::size_t>(r)].clients.contains(tenant.client_)) serve_line_locked(r, wakes);
    }
    finish(victims, wakes);
}

void Shares::give(Tenant& tenant, Resource r, std::size_t n) {
    Victims victims;
    Wakes wakes;
    {
        std::lock_guard lock(mutex_);
        if (tenant.left_ || n == 0) return;
        auto it = accounts_.find(tenant.client_);
        if (it == accounts_.end()) return;
        uncount(tenant, it->second, r, n);
        look_if_due_locked(r, victims, wakes);
        if (victims.empty())
            serve_line_locked(r, wakes);
        else
            serve_lines_locked(wakes);
    }
    finish(victims, wakes);
}

// Under the lock. Room for the line's first may lie with holders that
// have since stopped making progress: looked for as room comes and goes,
// at most once a second however many wait or give (a look visits the
// connections of every client over its share). A holder that stops for
// good is cut by its own stall time, which gives its room back.
void Shares::look_if_due_locked(Resource r, Victims& victims, Wakes& wakes) {
    auto& line = lines_[static_cast<std::size_t>(r)];
    if (line.count == 0) return;
    const auto now = clock_now();
    if (now - line.looked >= std::chrono::seconds(1)) make_room_locked(r, victims, wakes, now);
}

}  // namespace corvane::web::http
