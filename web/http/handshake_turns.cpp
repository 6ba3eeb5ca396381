/*
 * Grants TLS handshake turns at bounded rates and in a fair order. take() and give_back() work on
 * own_ alone, while wait() puts a place in a line nested as sites, their nets, the nets' addresses
 * and each address's places. serve_locked() picks a site and one of its nets, and step_locked()
 * then grants, drops or parks there. Between calls, a net with places stands either in its site's
 * turns or in parked_, not in both. The functions named _locked need mutex_ held; the wakes they
 * collect run in finish(), once it is released.
 */
#include "web/http/handshake_turns.hpp"

#include <algorithm>
#include <limits>

namespace corvane::web::http {

namespace {

// The alarm never asks for less than this ahead: a turn a rounding away.
constexpr auto least_ahead = std::chrono::milliseconds(1);
// While proven and other prefixes wait at one level, the others' turn comes
// after this many.
constexpr unsigned proven_turns = 3;

}  // namespace

// own_ gets real limits only in its last slot, the address level, since take() asks about no
// other. all_ starts full with a zero time, which is harmless because tokens() caps the refill at
// the burst.
HandshakeTurns::HandshakeTurns(Limits limits)
    : limits_(limits),
      own_({.levels = {Rates::Rate{}, Rates::Rate{}, Rates::Rate{limits.burst, limits.per_second}},
            .records = limits.clients}),
      line_({.levels = {Rates::Rate{limits.site_burst, limits.site_per_second},
                        Rates::Rate{limits.net_burst, limits.net_per_second},
                        Rates::Rate{limits.burst, limits.per_second}},
             .records = limits.clients}),
      all_per_second_(limits.all_per_second),
      all_burst_(limits.all_burst),
      all_{limits.all_burst, {}} {}

// Computes the refill on demand, so nothing has to tick. With a burst of 64 and 32 a second, 10
// tokens left half a second ago are 26 now, and after two seconds the cap holds them at 64. A time
// before b.at adds nothing instead of taking tokens away.
double HandshakeTurns::tokens(const Bucket& b, double burst, double per_second, Clock::time_point now) {
    const std::chrono::duration<double> since = now - b.at;
    return std::min(burst, b.tokens + std::max(0.0, since.count()) * per_second);
}

std::optional<HandshakeTurns::Clock::time_point> HandshakeTurns::take(const ClientKey& client, Clock::time_point now,
                                                                      Clock::time_point latest) {
    std::lock_guard lock(mutex_);
    const auto turn = own_.turn_at(client, Level::address, now);
    // Compared before spend(), so a refused client leaves its bucket as it was and does not push
    // its own later turns further away.
    if (turn > latest) return std::nullopt;
    own_.spend(client, now);
    return turn;
}

void HandshakeTurns::give_back(const ClientKey& client, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    own_.give_back(client, now);
}

// queue[0] holds the proven, queue[1] the others, each ordered by turn number, so begin() has
// waited longest. With both filled the picks run proven, proven, proven, other, then again. Null
// only when both are empty.
const Prefix* HandshakeTurns::Turns::next() const {
    if (queue[1].empty()) return queue[0].empty() ? nullptr : &queue[0].begin()->second;
    if (queue[0].empty() || proven_run >= proven_turns) return &queue[1].begin()->second;
    return &queue[0].begin()->second;
}

// The run grows only while others wait, so proven turns taken with nobody else there are not held
// against the proven later. A turn of the other kind sets it back to 0.
void HandshakeTurns::Turns::took(bool proven) { proven_run = proven && !queue[1].empty() ? proven_run + 1 : 0; }

// A proof exactly proof_time old no longer counts, which agrees with the >= in proved(). The age
// is checked here because old records are dropped only when proved() runs, so an expired one may
// still be found.
bool HandshakeTurns::proven_locked(Level level, const Prefix& prefix, Clock::time_point now) const {
    const auto& proofs = proofs_[static_cast<std::size_t>(level)];
    const auto it = proofs.at.find(prefix);
    return it != proofs.at.end() && now - it->second < limits_.proof_time;
}

// Ranks by the moment the address's bucket is full again, which stays put as time passes. With a
// burst of 64 and 32 a second, 48 tokens are full in 0.5 s; 0.25 s later there are 56, full in
// 0.25 s, the same moment. So the sets need no re-sorting until something is spent.
HandshakeTurns::Rank HandshakeTurns::rank_locked(const ClientKey& client, std::uint64_t ticket,
                                                 Clock::time_point now) const {
    const bool proved = proven_locked(Level::address, client.address(), now);
    if (!proved && !line_.known(client, Level::address)) {
        const auto net = nets_.find(client.net());
        if (net != nets_.end()) {
            // Finds where the never seen begin; the entry before it is the last of the proven or
            // known. The newcomer takes that entry's full time as a known one, and its ticket
            // settles ties by arrival. With no such entry it stays never_seen.
            const auto fresh = net->second.order.lower_bound({Rank{never_seen, 0, 0}, Prefix{}});
            if (fresh != net->second.order.begin()) {
                const auto heaviest = std::prev(fresh)->first;
                return {known, std::get<1>(heaviest), ticket};
            }
        }
        return {never_seen, 0, ticket};
    }
    const double spent = std::max(0.0, limits_.burst - line_.tokens(client, Level::address, now));
    // With no refill the bucket is never full again, so the spent tokens themselves serve as
    // seconds: this avoids a division by zero and still puts the least spent first.
    const auto full_at = now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                   limits_.per_second > 0 ? spent / limits_.per_second : spent));
    return {proved ? proven : known, full_at.time_since_epoch().count(), ticket};
}

void HandshakeTurns::queue_locked(Prefix net, Clock::time_point now) {
    auto& n = nets_.at(net);
    auto& s = sites_.at(n.site);
    // Tested before the net is added: an empty set means the site is not in turns_ yet. Adding the
    // net first would leave the site out of the line.
    if (s.nets.empty()) {
        s.proven = proven_locked(Level::site, n.site, now);
        s.turn = ++next_turn_;
        turns_.queue[s.proven ? 0 : 1].emplace(s.turn, n.site);
    }
    // The kind and turn are stored because they are the key unqueue_locked() erases by. Asking
    // again there could give another answer, as proofs expire, and miss the entry.
    n.proven = proven_locked(Level::net, net, now);
    n.turn = ++next_turn_;
    s.nets.queue[n.proven ? 0 : 1].emplace(n.turn, net);
}

void HandshakeTurns::unqueue_locked(Prefix net) {
    auto& n = nets_.at(net);
    auto& s = sites_.at(n.site);
    s.nets.queue[n.proven ? 0 : 1].erase({n.turn, net});
    if (s.nets.empty()) turns_.queue[s.proven ? 0 : 1].erase({s.turn, n.site});
}

// After a grant: the net and its site to the back, each as the kind it is now.
void HandshakeTurns::rotate_locked(Prefix net, Clock::time_point now) {
    auto& n = nets_.at(net);
    auto& s = sites_.at(n.site);
    // Counted before queuing again, which may overwrite both flags: the turn belongs to the kind
    // it was taken as.
    s.nets.took(n.proven);
    turns_.took(s.proven);
    unqueue_locked(net);
    // With other nets still queued, the site kept its old turn and is moved to the back here.
    // Otherwise unqueue_locked() took it out and queue_locked() below adds it anew, so it ends at
    // the back either way.
    if (!s.nets.empty()) {
        turns_.queue[s.proven ? 0 : 1].erase({s.turn, n.site});
        s.proven = proven_locked(Level::site, n.site, now);
        s.turn = ++next_turn_;
        turns_.queue[s.proven ? 0 : 1].emplace(s.turn, n.site);
    }
    queue_locked(net, now);
}

void HandshakeTurns::park_locked(Prefix net, Clock::time_point until) {
    auto& n = nets_.at(net);
    if (n.parked) return;
    // The net keeps its entry in nets_ and its addresses in order; only its turn goes, and its
    // site's too if no other net is queued there.
    unqueue_locked(net);
    n.parked = until;
    parked_.emplace(until, net);
}

void HandshakeTurns::unpark_locked(Prefix net, Clock::time_point now) {
    auto& n = nets_.at(net);
    if (!n.parked) return;
    parked_.erase({*n.parked, net});
    n.parked.reset();
    queue_locked(net, now);
}

// Adds the place and whatever entries its address, net and site lack. A new net is queued before
// its order has an address, which holds only because both happen under one lock, before
// serve_locked() looks.
void HandshakeTurns::enter_locked(const std::shared_ptr<Place>& place, Clock::time_point now) {
    const auto& client = place->client;
    auto site = sites_.try_emplace(client.site()).first;
    auto [net, new_net] = nets_.try_emplace(client.net());
    if (new_net) {
        net->second.site = client.site();
        ++site->second.held;
        queue_locked(client.net(), now);
    }
    auto [waiter, new_waiter] = waiters_.try_emplace(client.address());
    waiter->second.places.push_back(place);
    ++waiting_;
    // An address has one rank however many places it holds, so further connections just join the
    // back of its own queue.
    if (!new_waiter) return;
    waiter->second.rank = rank_locked(client, place->ticket, now);
    if (std::get<0>(waiter->second.rank) != never_seen) {
        line_.pin(client, now);
        waiter->second.pinned = true;
    }
    auto& order = net->second.order;
    const auto at = order.emplace(waiter->second.rank, client.address()).first;
    // A net waiting for its turn still tries a newcomer first of its kind:
    // one its net knows may go on in the net's debt.
    if (net->second.parked && (at == order.begin() || std::get<0>(std::prev(at)->first) < std::get<0>(at->first)))
        unpark_locked(client.net(), now);
}

// Takes the place out of the line and tidies up after it; a place no longer there changes nothing.
// The caller must keep the place alive, since its client is still read after the queue drops its
// pointer.
void HandshakeTurns::leave_locked(const Place& place, Clock::time_point now) {
    const auto& client = place.client;
    const auto w = waiters_.find(client.address());
    if (w == waiters_.end()) return;
    auto& waiter = w->second;
    const auto it =
        std::find_if(waiter.places.begin(), waiter.places.end(), [&](const auto& p) { return p.get() == &place; });
    if (it == waiter.places.end()) return;
    const bool first = it == waiter.places.begin();
    waiter.places.erase(it);
    --waiting_;
    auto& net = nets_.at(client.net());
    if (!waiter.places.empty()) {
        if (!first) return;
        // Re-ranked as it stands now (a grant made it known).
        net.order.erase({waiter.rank, client.address()});
        // The old entry is erased under the old rank first, as the set is sorted by it. The new
        // rank carries the next place's ticket and, after a grant, the tokens just spent.
        waiter.rank = rank_locked(client, waiter.places.front()->ticket, now);
        if (!waiter.pinned && std::get<0>(waiter.rank) != never_seen) {
            line_.pin(client, now);
            waiter.pinned = true;
        }
        net.order.emplace(waiter.rank, client.address());
        return;
    }
    net.order.erase({waiter.rank, client.address()});
    if (waiter.pinned) line_.unpin(client);
    waiters_.erase(w);
    if (!net.order.empty()) return;
    if (net.parked)
        parked_.erase({*net.parked, client.net()});
    else
        unqueue_locked(client.net());
    // Comes after unqueue_locked(), which still looks the net up. held counts parked nets too, so
    // a site stays while any of its nets has places.
    nets_.erase(client.net());
    auto& site = sites_.at(client.site());
    if (--site.held == 0) sites_.erase(client.site());
}

// The net's least spent address of each kind is tried, best kind first, past
// one that its own or its net's bucket held (a net lets one it knows within
// its part go on in its debt); what stops one at its site stops the others.
void HandshakeTurns::step_locked(Prefix net_key, Clock::time_point now, std::vector<std::function<void()>>& wakes) {
    // Ends in one of three ways: a place granted, a place found gone, or the net parked. Each
    // takes a place or a net out of the turns, which is what lets the loop in serve_locked() end.
    auto& net = nets_.at(net_key);
    std::array<const Prefix*, 3> candidates{};
    for (const auto kind : {proven, known, never_seen}) {
        const auto first = net.order.lower_bound({Rank{kind, std::numeric_limits<Clock::rep>::min(), 0}, Prefix{}});
        if (first != net.order.end() && std::get<0>(first->first) == kind) candidates[kind] = &first->second;
    }
    auto until = Clock::time_point::max();
    for (const Prefix* address : candidates) {
        if (!address) continue;
        // A copy of the pointer, so the place outlives its removal in leave_locked() below.
        const auto place = waiters_.at(*address).places.front();
        const auto refused = line_.refusal(place->client, now);
        if (refused) {
            until = std::min(until, line_.turn_at(place->client, *refused, now));
            if (*refused == Level::site) break;
            continue;
        }
        // Runs with mutex_ held, so closed must not call back into this object. A place found gone
        // spends no tokens and does not rotate its net, which keeps its turn for the next address.
        if (place->closed && place->closed()) {
            place->state_ = Place::State::gone;
        } else {
            // Spent before leave_locked(), so that the address's next place is ranked by what is
            // left, and rotated before it too, because leaving may erase the net.
            line_.spend(place->client, now);
            if (all_per_second_ > 0) {
                all_.tokens = tokens(all_, all_burst_, all_per_second_, now) - 1;
                all_.at = std::max(all_.at, now);
            }
            ++granted_;
            place->state_ = Place::State::granted;
            rotate_locked(net_key, now);
        }
        if (place->wake) wakes.push_back(std::move(place->wake));
        place->closed = nullptr;
        leave_locked(*place, now);
        return;
    }
    // Parked until the earliest turn any tried address may get, but at least 1 ms ahead, so the
    // alarm is not asked for a moment already reached.
    park_locked(net_key, std::max(until, now + least_ahead));
}

std::optional<HandshakeTurns::Clock::time_point> HandshakeTurns::serve_locked(
    Clock::time_point now, std::vector<std::function<void()>>& wakes) {
    while (!parked_.empty() && parked_.begin()->first <= now) unpark_locked(parked_.begin()->second, now);
    while (const Prefix* site = turns_.next()) {
        // Stops with the line intact when all clients together have less than one token.
        if (all_per_second_ > 0 && tokens(all_, all_burst_, all_per_second_, now) < 1) break;
        step_locked(*sites_.at(*site).nets.next(), now, wakes);
    }
    std::optional<Clock::time_point> next;
    if (!parked_.empty()) next = parked_.begin()->first;
    // Turns remain only after the break above, so all_per_second_ is positive and the division is
    // sound. At 50 a second with 0.4 tokens left, the next turn is 0.6 / 50 s, or 12 ms, away; an
    // earlier parked net comes first.
    if (!turns_.empty()) {
        // Everyone's turn is what they wait for.
        const double left = tokens(all_, all_burst_, all_per_second_, now);
        const auto at =
            std::max(now + least_ahead, now + std::chrono::duration_cast<Clock::duration>(
                                                  std::chrono::duration<double>((1 - left) / all_per_second_)));
        if (!next || at < *next) next = at;
    }
    return next;
}

// Called without mutex_, so a wake or the alarm may call back into this object without a deadlock.
void HandshakeTurns::finish(std::optional<Clock::time_point> next, std::vector<std::function<void()>>& wakes) {
    for (auto& wake : wakes) wake();
    if (next && alarm_) alarm_(*next);
}

std::shared_ptr<HandshakeTurns::Place> HandshakeTurns::wait(const ClientKey& client, Clock::time_point now,
                                                            std::function<void()> wake, std::function<bool()> closed) {
    auto place = std::make_shared<Place>();
    place->client = client;
    std::vector<std::function<void()>> wakes;
    std::optional<Clock::time_point> next;
    {
        std::lock_guard lock(mutex_);
        seen_ = std::max(seen_, now);
        place->ticket = ++next_ticket_;
        enter_locked(place, now);
        // The new place has no wake yet, so a grant here is seen only through the returned place.
        // Others whose turn has come may be granted in the same pass, and their wakes run below.
        next = serve_locked(now, wakes);
        // One granted at once has its hello checked by TLS before any key
        // is made; one that waits is checked as its turn comes.
        if (!place->ended()) {
            place->wake = std::move(wake);
            place->closed = std::move(closed);
        }
    }
    finish(next, wakes);
    return place;
}

void HandshakeTurns::proved(const ClientKey& client, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    seen_ = std::max(seen_, now);
    // Each level keeps its own proofs, with one by_age entry for each prefix in at. Addresses
    // already waiting keep their rank until they are ranked again.
    for (std::size_t l = 0; l < level_count; ++l) {
        auto& proofs = proofs_[l];
        const auto& prefix = client.at(static_cast<Level>(l));
        const auto [it, made] = proofs.at.try_emplace(prefix, now);
        if (!made) {
            if (it->second >= now) continue;
            proofs.by_age.erase({it->second, prefix});
            it->second = now;
        }
        proofs.by_age.emplace(now, prefix);
        // The oldest go, past the proof time or for room.
        while (!proofs.by_age.empty() &&
               (proofs.at.size() > limits_.clients || now - proofs.by_age.begin()->first >= limits_.proof_time)) {
            // The map entry goes first, since its key is read from the by_age entry erased next.
            proofs.at.erase(proofs.by_age.begin()->second);
            proofs.by_age.erase(proofs.by_age.begin());
        }
    }
}

// The lock settles the race with a grant: either the grant came first and the caller holds a turn,
// or the place leaves and cannot get one. With no time passed in, the latest one seen is used for
// ranking.
bool HandshakeTurns::withdraw(Place& place) {
    std::lock_guard lock(mutex_);
    if (place.state_ == Place::State::granted) return true;
    if (place.state_ == Place::State::waiting) {
        leave_locked(place, seen_);
        place.state_ = Place::State::withdrawn;
        place.wake = nullptr;
        place.closed = nullptr;
    }
    return false;
}

void HandshakeTurns::serve(Clock::time_point now) {
    std::vector<std::function<void()>> wakes;
    std::optional<Clock::time_point> next;
    {
        std::lock_guard lock(mutex_);
        seen_ = std::max(seen_, now);
        next = serve_locked(now, wakes);
    }
    finish(next, wakes);
}

std::size_t HandshakeTurns::clients() const {
    std::lock_guard lock(mutex_);
    return own_.records(Level::address);
}

void HandshakeTurns::set_all_rate(double per_second, Clock::time_point now) {
    std::vector<std::function<void()>> wakes;
    std::optional<Clock::time_point> next;
    {
        std::lock_guard lock(mutex_);
        // What is left carries over, within the new burst.
        const double left = all_per_second_ > 0 ? tokens(all_, all_burst_, all_per_second_, now) : per_second;
        // Set after the old rate has been used to work out what is left. With 80 left, a change to
        // 50 a second keeps 50 and one to 200 keeps 80; from no bound at all, the bucket starts
        // full.
        all_per_second_ = per_second;
        all_burst_ = per_second;
        all_ = Bucket{std::min(left, all_burst_), now};
        // A higher rate, or none, may let places go that were waiting on the shared bucket.
        next = serve_locked(now, wakes);
    }
    finish(next, wakes);
}

std::uint64_t HandshakeTurns::granted() const {
    std::lock_guard lock(mutex_);
    return granted_;
}

std::size_t HandshakeTurns::waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
}

}  // namespace corvane::web::http
