#include "web/http/shares.hpp"
#include "web/http/closes.hpp"

#include "libs/sys/tcp_counts.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

namespace corvane::web::http {

namespace detail {
void warn(const std::string& text);
}  // namespace detail

namespace {

std::int64_t ticks(Tenant::Clock::time_point at) { return at.time_since_epoch().count(); }

// A line's rank (level_line.hpp): what a prefix holds, least first.
auto held_rank(const Tally& tally) {
    return [&tally](const ClientKey& client, Level level) { return std::uint64_t{tally.held(client, level)}; };
}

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

// ------------------------------------------------------------------ Tenant

bool Tenant::stand(Standing standing, Clock::time_point since) {
    if (standing != Standing::idle) proved();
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
    acknowledged_ = sys::bytes_acknowledged(fd).value_or(0);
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
            const auto acknowledged = sys::bytes_acknowledged(watched_fd_);
            const bool more = acknowledged && *acknowledged > acknowledged_;
            if (acknowledged) acknowledged_locked(*acknowledged, now);
            const bool emptied = sys::bytes_unacknowledged(watched_fd_) == std::size_t{0};
            if (!more && writing && emptied) progressed(now);
            // Emptied: the pace restarts, unless a shut window holds answers
            // back and nothing the client sent (maybe opening it) waits unread.
            if (emptied &&
                (!window_shut_.load(std::memory_order_relaxed) || sys::bytes_unread(watched_fd_).value_or(0) > 0)) {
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
    return tallies_[static_cast<std::size_t>(r)].held();
}

std::size_t Shares::clients(Resource r) const {
    std::lock_guard lock(mutex_);
    return tallies_[static_cast<std::size_t>(r)].addresses();
}

std::size_t Shares::held_by(const ClientKey& client, Resource r) const {
    std::lock_guard lock(mutex_);
    return tallies_[static_cast<std::size_t>(r)].held(client);
}

bool Shares::fits(Resource r, std::size_t n) const {
    const auto i = static_cast<std::size_t>(r);
    return tallies_[i].held() + n <= limits_.limit[i];
}

bool Shares::within_locked(Resource r, const ClientKey& client, std::size_t n) const {
    const auto i = static_cast<std::size_t>(r);
    return tallies_[i].within_part(client, n, limits_.limit[i]);
}

void Shares::count(Tenant& tenant, Resource r, std::size_t n) {
    const auto i = static_cast<std::size_t>(r);
    const auto held = tenant.held_[i].load(std::memory_order_relaxed);
    if (r == Resource::answers && n > 0 && held == 0) tenant.holding_since_ = clock_now();
    tenant.held_[i].store(held + n, std::memory_order_relaxed);
    auto& place = tenant.places_[i];
    if (!place) place = tallies_[i].place(tenant.client_);
    tallies_[i].add(place, n);
}

void Shares::uncount(Tenant& tenant, Resource r, std::size_t n) {
    const auto i = static_cast<std::size_t>(r);
    const auto held = tenant.held_[i].load(std::memory_order_relaxed);
    n = std::min(n, held);
    tenant.held_[i].store(held - n, std::memory_order_relaxed);
    tallies_[i].remove(tenant.places_[i], n);
}

void Shares::release_all(Tenant& tenant) {
    for (std::size_t i = 0; i < resource_count; ++i) {
        uncount(tenant, static_cast<Resource>(i), tenant.held_[i].load(std::memory_order_relaxed));
        tallies_[i].release(tenant.places_[i]);
    }
}

std::optional<std::pair<Shares::Victim, Shares::Rank>> Shares::least_useful(Resource r, Account& account, int proof,
                                                                            Clock::time_point now,
                                                                            const Passed& passed) {
    const auto i = static_cast<std::size_t>(r);
    const bool memory = r == Resource::answers || r == Resource::requests;
    const auto fresh_since = ticks(now - limits_.fresh_time);
    const auto grace_since = now - limits_.progress_grace;
    std::optional<Victim> best;
    Rank best_rank{};
    for (const auto& tenant : account.tenants) {
        if (tenant->job_ || tenant->held_[i].load() == 0) continue;
        if (std::find(passed.begin(), passed.end(), tenant.get()) != passed.end()) continue;
        const auto seen = tenant->seen();
        if (!seen) continue;
        const bool busy = seen->standing == Standing::working || seen->standing == Standing::queued;
        Rank rank{0, seen->since};
        if (memory) {
            if (proof < 2) continue;
            // A request body a running handler uses stays: shedding answers
            // would not give it back.
            const auto sent = r == Resource::requests ? tenant->sent_at() : Clock::time_point{};
            const bool slowly = r == Resource::answers && taking_slowly(*tenant, now);
            if (!slowly && (std::max(tenant->progress(), sent) > grace_since || tenant->refresh(now) > grace_since))
                continue;
            if (r == Resource::requests && busy) continue;
            rank = {busy ? 1 : 0, ticks(std::max(tenant->progress(), sent))};  // a close frees at once
        } else {
            if (seen->standing == Standing::working) continue;
            const bool fresh = seen->standing == Standing::idle && seen->since >= fresh_since;
            // What has proved least first; among equals the oldest, one
            // younger than fresh_time after an older one like it; a signed-in
            // user's after every anonymous one like it.
            const int proved = !tenant->proven() ? 0 : seen->standing == Standing::idle ? 1 : 2;
            if (proved > proof) continue;
            rank = {(tenant->vouched() ? 8 : 0) + proved * 2 + (fresh ? 1 : 0), seen->since};
        }
        if (!best || rank < best_rank) {
            best = Victim{tenant, memory && busy, seen->raw};
            best_rank = rank;
        }
    }
    if (!best) return std::nullopt;
    return std::pair{std::move(*best), best_rank};
}

// Who gives way, in order: 1. (slots, handshakes) what proved nothing of an
// address over its part, the most over first; 2. where the asker would pass
// its part (`own_allowed`): of an address more over than the asker would be,
// an idle connection before an answer in progress, then the asker's own, so
// it never grows at the cost of those no more over than itself; 3. (slots,
// handshakes) what proved nothing of anyone; 4. of any address over its
// part; 5. (slots, handshakes) an idle connection of an address within its
// part whose prefix is over its share. So a newcomer, having proved nothing,
// never displaces what has proved something where one that has not will do.
std::optional<Shares::Victim> Shares::choose(Resource r, const ClientKey& asker, std::size_t n, bool own_allowed,
                                             Clock::time_point now, const Passed& passed) {
    const auto i = static_cast<std::size_t>(r);
    const auto& tally = tallies_[i];
    const auto limit = limits_.limit[i];
    const bool memory = r == Resource::answers || r == Resource::requests;
    const double asker_times = tally.times_part(asker, n, limit);
    const auto account_of = [&](const ClientKey& client) -> Account* {
        auto it = accounts_.find(client);
        return it == accounts_.end() ? nullptr : &it->second;
    };
    std::optional<Victim> found;
    // An address more than `above` times its part, with one proved at most `proof`.
    const auto over = [&](int proof, double above) {
        tally.give_way(asker, limit, true, [&](const ClientKey& client, double times) {
            if (times <= above) return true;  // the rest are no more over
            if (auto* account = account_of(client))
                if (auto v = least_useful(r, *account, proof, now, passed)) found = std::move(v->first);
            return found.has_value();
        });
        return found.has_value();
    };
    const auto own = [&] {
        if (auto* account = account_of(asker))
            if (auto v = least_useful(r, *account, 2, now, passed)) found = std::move(v->first);
        return found.has_value();
    };
    if (!memory && over(0, 1)) return found;
    if (own_allowed && ((!memory && over(1, asker_times)) || over(2, asker_times) || own())) return found;
    if (memory) return over(2, 1) ? found : std::nullopt;
    if (auto v = unproven_locked(r, asker, now, passed)) return v;
    if (over(1, 1) || over(2, 1)) return found;
    std::optional<Rank> best_rank;
    tally.give_way(asker, limit, false, [&](const ClientKey& client, double) {
        if (auto* account = account_of(client))
            if (auto v = least_useful(r, *account, 1, now, passed); v && (!best_rank || v->second < *best_rank)) {
                found = std::move(v->first);
                best_rank = v->second;
            }
        return best_rank && best_rank->first == 0;  // nothing goes before what proved nothing
    });
    return found;
}

// Of anyone but the asker, the oldest idle connection that proved nothing,
// one older than fresh_time first.
std::optional<Shares::Victim> Shares::unproven_locked(Resource r, const ClientKey& asker, Clock::time_point now,
                                                      const Passed& passed) {
    const auto i = static_cast<std::size_t>(r);
    const auto fresh_since = ticks(now - limits_.fresh_time);
    std::optional<Victim> fresh;
    while (!unproven_.empty()) {
        const auto t = unproven_.front().lock();
        if (t && !t->left_ && !t->claimed() && !t->proven()) break;
        unproven_.pop_front();
    }
    for (const auto& weak : unproven_) {
        const auto tenant = weak.lock();
        if (!tenant || tenant->left_ || tenant->proven() || tenant->client_ == asker || tenant->held_[i].load() == 0)
            continue;
        if (std::find(passed.begin(), passed.end(), tenant.get()) != passed.end()) continue;
        const auto seen = tenant->seen();
        if (!seen || seen->standing != Standing::idle) continue;
        Victim v{tenant, false, seen->raw};
        if (seen->since < fresh_since) return v;
        if (!fresh) fresh = std::move(v);
    }
    return fresh;
}

// Less than a tenth of what it holds each grace, over no more than the time
// since it began to hold: a page just begun, or a client back from idling,
// is not judged by time it held nothing in.
bool Shares::taking_slowly(Tenant& tenant, Clock::time_point now) const {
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

// Counted under the resource's rule unless another rule ended it first.
void Shares::note(Resource r, Tenant& victim, bool own) {
    static constexpr std::array<CloseRule, resource_count> rules = {
        CloseRule::slots, CloseRule::handshakes, CloseRule::answer_memory, CloseRule::request_memory};
    const auto rule = rules[static_cast<std::size_t>(r)];
    if (!own) {
        detail::connection_closed_by(rule, victim);
        return;
    }
    detail::connection_closed_by(
        rule, victim, fmt::format("holds all it may of the {}: its oldest connection gives way", resource_name(r)));
}

// Outside the lock: a holder's last reference may go here, and its
// connection's end comes back to leave().
void Shares::act(Victims& victims) {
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
    // What may fail is done before any connection is claimed.
    auto joined = std::make_shared<Tenant>();
    joined->client_ = client;
    joined->grace_ = limits_.progress_grace;
    Victims victims;
    Wakes wakes;
    victims.reserve(4);
    wakes.reserve(16);
    bool room = false;
    // Whatever fails past a victim's release, its cut and its waiters'
    // wakes still happen.
    try {
        std::lock_guard lock(mutex_);
        const auto now = clock_now();
        auto& account = accounts_[client];
        if (account.tenants.size() == account.tenants.capacity())
            account.tenants.reserve(2 * account.tenants.size() + 1);
        Passed passed;
        room = fits(Resource::slots, 1);
        for (int missed = 0; !room && missed < 3;) {
            // A client within its part replaces none of its own.
            auto victim = choose(Resource::slots, client, 1, !within_locked(Resource::slots, client, 1), now, passed);
            if (!victim) break;
            if (!give_way_locked(Resource::slots, *victim, victim->tenant->client_ == client, victims, passed, wakes)) {
                ++missed;
                continue;
            }
            room = fits(Resource::slots, 1);
        }
        if (!victims.empty()) serve_lines_locked(wakes);
        if (room) {
            (void)joined->stand(Standing::idle, now);
            joined->progressed(now);
            account.tenants.push_back(joined);
            // Proved or gone ones behind the first are dropped now and then.
            if (unproven_.size() >= 2 * limits_.limit[0] + 64)
                std::erase_if(unproven_, [](const auto& w) {
                    const auto t = w.lock();
                    return !t || t->left_ || t->claimed() || t->proven();
                });
            unproven_.push_back(joined);
            count(*joined, Resource::slots, 1);
        } else if (account.tenants.empty()) {
            accounts_.erase(client);
        }
    } catch (...) {
        finish(victims, wakes);
        throw;
    }
    finish(victims, wakes);
    return room ? joined : nullptr;
}

std::string Shares::refusal(Resource r, const ClientKey& client) const {
    std::lock_guard lock(mutex_);
    const auto& tally = tallies_[static_cast<std::size_t>(r)];
    const auto limit = limits_.limit[static_cast<std::size_t>(r)];
    const auto held = tally.held(client);
    if (held > 0 && !tally.within_part(client, 1, limit))
        return fmt::format("holds all it may of the {} ({}), and every connection of it runs a handler",
                           resource_name(r), held);
    std::string over;
    std::size_t named = 0;
    tally.give_way(client, limit, true, [&](const ClientKey& holder, double) {
        if (named == 3) {
            over += " and others";
            return true;
        }
        fmt::format_to(std::back_inserter(over), "{}{} ({})", named > 0 ? ", " : "", to_string(holder),
                       tally.held(holder));
        ++named;
        return false;
    });
    if (named == 0) return fmt::format("finds all the {} held, each holder within its part", resource_name(r));
    return fmt::format("finds all the {} held: those over their parts, {}, run a handler on every connection",
                       resource_name(r), over);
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
        uncount(from, r, n);
        if (!to.left_ && !to.claimed()) count(to, r, n);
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
        release_all(tenant);
        std::erase_if(it->second.tenants, [&](const auto& t) { return t.get() == &tenant; });
        if (it->second.tenants.empty()) accounts_.erase(it);
        for (std::size_t i = 0; i < resource_count; ++i) look_if_due_locked(static_cast<Resource>(i), victims, wakes);
        serve_lines_locked(wakes);
    }
    finish(victims, wakes);
}

void Shares::finish(Victims& victims, Wakes& wakes) {
    // Outside the lock: act() may drop a holder's last reference.
    for (auto& wake : wakes) wake();
    wakes.clear();
    act(victims);
}

bool Shares::take(Tenant& tenant, Resource r, std::size_t n) {
    Victims victims;
    Wakes wakes;
    bool taken = false;
    try {
        std::lock_guard lock(mutex_);
        taken = take_locked(tenant, r, n, victims, wakes);
    } catch (...) {
        finish(victims, wakes);
        throw;
    }
    finish(victims, wakes);
    return taken;
}

bool Shares::give_way_locked(Resource r, Victim& victim, bool own, Victims& victims, Passed& passed, Wakes& wakes) {
    if (victim.shed) {
        // Its bytes come back once its strand has reset its answers, if any
        // made no progress (what it resets, it logs: closes.hpp's shed).
        passed.push_back(victim.tenant.get());
        victims.emplace_back(std::move(victim.tenant), true);
        return true;
    }
    if (!victim.tenant->claim(victim.raw)) return false;  // its standing changed meanwhile
    note(r, *victim.tenant, own);
    release_locked(*victim.tenant, wakes);
    victims.emplace_back(std::move(victim.tenant), false);
    return true;
}

bool Shares::take_locked(Tenant& tenant, Resource r, std::size_t n, Victims& victims, Wakes& wakes) {
    if (tenant.left_ || tenant.claimed()) return false;
    auto& line = lines_[static_cast<std::size_t>(r)];
    if (line.clients.contains(tenant.client_)) return false;
    const bool own_allowed = r == Resource::slots || r == Resource::handshakes;
    bool room = fits(r, n + line.asked);
    const auto now = room ? Clock::time_point{} : clock_now();
    Passed passed;
    if (!room) passed.push_back(&tenant);  // the asker never gives way to itself
    // Each turn cuts a connection, passes one asked to shed, or finds one
    // whose standing changed meanwhile (a few times at most).
    for (int missed = 0; !room && missed < 8;) {
        auto victim = choose(r, tenant.client_, n, own_allowed && !within_locked(r, tenant.client_, n), now, passed);
        if (!victim || victim->tenant.get() == &tenant) break;
        const bool shed = victim->shed;
        if (!give_way_locked(r, *victim, victim->tenant->client_ == tenant.client_, victims, passed, wakes)) {
            ++missed;
            continue;
        }
        if (!shed) room = fits(r, n + line.asked);
    }
    if (!room && !own_allowed && line.count == 0) room = within_locked(r, tenant.client_, n);
    if (room) count(tenant, r, n);
    // What those that gave way held of other resources serves those lines.
    if (!victims.empty()) serve_lines_locked(wakes);
    return room;
}

// Kept while no one joins or leaves the line: a pass that grants nothing
// (someone's holdings changed) only ranks and sorts it again.
LevelLine<>& Shares::order_locked(Resource r) {
    auto& line = lines_[static_cast<std::size_t>(r)];
    if (!line.changed) return line.order;
    line.order.clear();
    for (const auto& [client, waiters] : line.clients)
        if (!waiters.empty()) line.order.add(client, waiters.front()->ticket_);
    line.changed = false;
    return line.order;
}

std::shared_ptr<Waiter> Shares::first_locked(Resource r) {
    const auto* first = order_locked(r).first(held_rank(tallies_[static_cast<std::size_t>(r)]));
    return first ? lines_[static_cast<std::size_t>(r)].clients.at(*first->client).front() : nullptr;
}

// A grant changes what its prefixes hold, and with it the turns of their
// other addresses: the line is served again until a pass grants nothing.
void Shares::serve_line_locked(Resource r, Wakes& wakes) {
    while (serve_pass_locked(r, wakes)) {}
}

bool Shares::serve_pass_locked(Resource r, Wakes& wakes) {
    auto& line = lines_[static_cast<std::size_t>(r)];
    bool granted = false;
    if (line.count == 0) return false;
    const auto rank = held_rank(tallies_[static_cast<std::size_t>(r)]);
    auto& turns = order_locked(r).order(rank);
    std::size_t passed = 0;  // what the waiters passed over ask
    for (std::size_t k = 0; k < turns.size(); ++k) {
        const ClientKey client = *turns[k].client;
        auto found = line.clients.find(client);
        auto& waiters = found->second;
        const auto first = waiters.front();
        if (!fits(r, first->n_ + passed) && !within_locked(r, client, first->n_)) {
            passed += first->n_;
            continue;
        }
        waiters.pop_front();
        --line.count;
        line.changed = true;
        line.asked -= first->n_;
        count(*first->tenant_, r, first->n_);
        first->state_ = Waiter::State::granted;
        granted = true;
        if (first->wake_) wakes.push_back(std::move(first->wake_));
        if (waiters.empty()) {
            line.clients.erase(found);
            continue;
        }
        // Its next waiter's turn comes by what its client now holds.
        line.order.insert(k + 1, found->first, waiters.front()->ticket_, {}, rank);
    }
    return granted;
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
        if (!first || fits(r, first->n_) || within_locked(r, first->tenant_->client_, first->n_)) return;
        auto victim = choose(r, first->tenant_->client_, first->n_, false, now, passed);
        if (!victim) return;
        if (!give_way_locked(r, *victim, false, victims, passed, wakes)) ++missed;
    }
}

void Shares::release_locked(Tenant& tenant, Wakes& wakes) {
    release_all(tenant);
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
            line.changed = true;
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
        line.changed = true;
        line.asked += n;
        // Its own wake is not in place yet: granted here, the caller sees it
        // (at_once); everyone else granted or ended here is woken.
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
            line.changed = true;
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
        count(tenant, r, n);
        // Its client holds more now: the line's order may have changed.
        if (lines_[static_cast<std::size_t>(r)].count > 0) serve_line_locked(r, wakes);
    }
    finish(victims, wakes);
}

void Shares::give(Tenant& tenant, Resource r, std::size_t n) {
    Victims victims;
    Wakes wakes;
    {
        std::lock_guard lock(mutex_);
        if (tenant.left_ || n == 0) return;
        uncount(tenant, r, n);
        look_if_due_locked(r, victims, wakes);
        if (victims.empty())
            serve_line_locked(r, wakes);
        else
            serve_lines_locked(wakes);
    }
    finish(victims, wakes);
}

// Room for the line's first may lie with holders that have since stopped:
// looked for as room comes and goes, at most once a second (a look visits
// the connections of every client over its share). One stopped for good is
// cut by its own stall time.
void Shares::look_if_due_locked(Resource r, Victims& victims, Wakes& wakes) {
    auto& line = lines_[static_cast<std::size_t>(r)];
    if (line.count == 0) return;
    const auto now = clock_now();
    if (now - line.looked >= std::chrono::seconds(1)) make_room_locked(r, victims, wakes, now);
}

}  // namespace corvane::web::http
