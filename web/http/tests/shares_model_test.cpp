// The shares' rules held by a seeded model: connections of a few clients
// join, take, wait, give back, stall, give way and leave at random while the
// clock steps; so do the accounts of their requests' jobs, which take, give,
// pass memory to and from their connections and are never chosen to give
// way. One of the clients is a host speaking from many addresses of one /64
// and of other /64s of its /48. After every step the outcomes are checked:
// what each connection holds, every grant and end of a wait against its
// wake, the line against the room there is, and who gave way against who
// was within their part: a part the model counts itself, the limit divided
// among the sites holding any, a site's among its nets, a net's among its
// addresses. A failure names its seed: run it alone with
// CORVANE_SHARES_SEED=n, or run more seeds with CORVANE_SHARES_RUNS=n.

#include "web/http/shares.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

namespace corvane::web::http {
namespace shares_model {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::size_t at(Resource r) { return static_cast<std::size_t>(r); }
bool is_memory(Resource r) { return r == Resource::answers || r == Resource::requests; }
bool busy(Standing s) { return s == Standing::working || s == Standing::queued; }
constexpr std::array<Resource, 2> memory_kinds = {Resource::answers, Resource::requests};

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    return std::strtoull(text, nullptr, 10);
}

// CORVANE_SHARES_SEED alone, or the first `runs` seeds (CORVANE_SHARES_RUNS).
std::vector<std::uint64_t> seeds(std::uint64_t runs) {
    if (const auto one = env_number("CORVANE_SHARES_SEED", 0); one != 0) return {one};
    runs = env_number("CORVANE_SHARES_RUNS", runs);
    std::vector<std::uint64_t> out;
    for (std::uint64_t s = 1; s <= runs; ++s) out.push_back(s);
    return out;
}

// Block `block` of `blocks` of those seeds, in their order (a seed asked for
// alone is the first block's). A model's seeds run in blocks, a case each, so
// that the sharded sanitizer runs spread them over their entries: the wide
// table's twenty seeds took minutes in one case under ThreadSanitizer on two
// loaded cores.
std::vector<std::uint64_t> seed_block(std::uint64_t runs, std::size_t block, std::size_t blocks) {
    const auto all = seeds(runs);
    const auto first = (all.size() * block + blocks - 1) / blocks;
    const auto last = (all.size() * (block + 1) + blocks - 1) / blocks;
    return {all.begin() + static_cast<std::ptrdiff_t>(first), all.begin() + static_cast<std::ptrdiff_t>(last)};
}

// Plain modulo draws: the same sequence for a seed on every standard library.
struct Random {
    explicit Random(std::uint64_t seed) : engine(seed) {}
    std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(engine() % n); }
    std::size_t between(std::size_t lo, std::size_t hi) { return lo + below(hi - lo + 1); }
    bool chance(unsigned percent) { return below(100) < percent; }
    Clock::duration millis(std::size_t lo, std::size_t hi) {
        return std::chrono::milliseconds(static_cast<std::int64_t>(between(lo, hi)));
    }
    std::mt19937_64 engine;
};

// Each address is a client; the IPv4-mapped one is the first. The IPv6 ones
// are two /48s of a few neighbours each, and a host's /48 that speaks from
// six addresses of one /64 and two of each of three more: a prefix counts
// once however many addresses it speaks from.
constexpr std::array<const char*, 21> addresses = {
    "198.51.100.1",    "198.51.100.2",    "203.0.113.9",     "2001:db8:7::1",       "2001:db8:7::2",
    "2001:db8:7::3",   "2001:db8:8::1",   "2001:db8:8::2",   "::ffff:198.51.100.1", "2001:db8:9::1",
    "2001:db8:9::2",   "2001:db8:9::3",   "2001:db8:9::4",   "2001:db8:9::5",       "2001:db8:9::6",
    "2001:db8:9:1::1", "2001:db8:9:1::2", "2001:db8:9:2::1", "2001:db8:9:2::2",     "2001:db8:9:3::1",
    "2001:db8:9:3::2"};

std::vector<ClientKey> groups_of_addresses() {
    std::vector<ClientKey> out;
    for (const char* a : addresses) out.push_back(client_of(boost::asio::ip::make_address(a)));
    return out;
}

// A wide table: the addresses above, a host's /48 of six /64s of ten
// addresses each, and ten more IPv4 hosts: 91 addresses over 13 nets, where
// a part is a fraction and no holder is reached by a short walk.
std::vector<std::string> wide_addresses() {
    std::vector<std::string> out(addresses.begin(), addresses.end());
    for (int n = 0; n < 6; ++n)
        for (int a = 1; a <= 10; ++a) out.push_back(fmt::format("2001:db8:a:{:x}::{:x}", n, a));
    for (int a = 10; a < 20; ++a) out.push_back(fmt::format("198.51.100.{}", a));
    return out;
}

const char* standing_name(Standing s) {
    switch (s) {
        case Standing::idle: return "idle";
        case Standing::waiting: return "waiting";
        case Standing::working: return "working";
        case Standing::queued: return "queued";
    }
    return "?";
}

// ------------------------------------------------------------ one thread

// One run: the shares and, beside them, what every connection should hold.
class Model {
public:
    // `wide`: the wide table's addresses, limits of hundreds, and a table
    // filled to its last few slots before the steps begin.
    Model(std::uint64_t seed, bool wide) : seed_(seed), random_(seed), wide_(wide) {
        if (wide)
            for (const auto& a : wide_addresses()) names_.push_back(a);
        else
            names_.assign(addresses.begin(), addresses.end());
        for (const auto& a : names_) groups_.push_back(client_of(boost::asio::ip::make_address(a)));
        Shares::Limits limits;
        limits.limit =
            wide ? std::array<std::size_t, resource_count>{random_.between(200, 240), random_.between(20, 40), 1000,
                                                           1000}
                 : std::array<std::size_t, resource_count>{random_.between(3, 7), random_.between(1, 3), 100, 100};
        limits.progress_grace = 5s;
        limits.fresh_time = 1s;
        limits.now = [this] { return now_; };
        limits_ = limits;
        shares_ = std::make_unique<Shares>(limits);
        for (const auto& g : groups_)
            if (std::find(clients_.begin(), clients_.end(), g) == clients_.end()) clients_.push_back(g);
    }

    // False once a check has failed (reported with the seed and the steps before it).
    bool run(std::size_t steps) {
        if (wide_)
            for (std::size_t i = 0; i + 4 < limit(Resource::slots); ++i) {
                op_join();
                if (!problems_.empty()) return report();
            }
        for (step_ = 0; step_ < steps; ++step_) {
            if (pending() && random_.chance(50))
                deliver();
            else
                random_op();
            if (!problems_.empty()) return report();
        }
        finish();
        return problems_.empty() || report();
    }

private:
    struct Recorder : Holder {
        int cuts = 0;
        int sheds = 0;
        void cut() override { ++cuts; }
        void shed(Clock::duration) override { ++sheds; }
    };
    struct Conn {
        std::size_t client = 0;  // in clients_
        std::size_t address = 0;
        std::shared_ptr<Tenant> tenant;
        std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
        std::array<std::size_t, resource_count> held{};      // what the shares should count for it
        std::array<std::size_t, resource_count> believed{};  // what its charges think they hold
        Standing standing = Standing::idle;
        Clock::time_point taken{};  // its client last took answer bytes
        Clock::time_point sent{};   // its client last sent request bytes
        // What its client acknowledged in all, and the marks of its pace as
        // the tenant keeps them (Tenant::acknowledged).
        std::uint64_t acknowledged = 0;
        std::optional<std::pair<Clock::time_point, std::uint64_t>> older;
        std::optional<std::pair<Clock::time_point, std::uint64_t>> newer;
        bool cut = false;  // chosen to give way: holds and takes nothing
        bool left = false;
        int cuts_seen = 0;
        int sheds_seen = 0;
        bool shed_pending = false;  // its strand has yet to shed
        bool job = false;           // a job's account (Shares::join_job): no slot, never gives way
        bool proven = false;        // its handshake is done, or a request of it came whole
    };
    struct Wait {
        std::shared_ptr<Waiter> waiter;
        std::size_t conn = 0;
        Resource r = Resource::answers;
        std::size_t n = 0;
        std::uint64_t arrival = 0;
        std::shared_ptr<int> wakes = std::make_shared<int>(0);
        bool at_once = false;  // granted or ended inside wait(): never woken
        bool settled = false;  // granted or ended by the shares
        bool granted = false;
        bool withdrawn = false;
    };
    struct Before {
        std::vector<Conn> conns;
        std::vector<std::array<std::size_t, resource_count>> client_held;
    };

    // ---- the model's own view

    std::size_t client_held(std::size_t client, Resource r) const {
        std::size_t n = 0;
        for (const auto& c : conns_)
            if (c.client == client) n += c.held[at(r)];
        return n;
    }
    std::size_t total(Resource r) const {
        std::size_t n = 0;
        for (const auto& c : conns_) n += c.held[at(r)];
        return n;
    }
    std::size_t limit(Resource r) const { return limits_.limit[at(r)]; }
    // What each client holds of `r`, by client.
    using Holdings = std::vector<std::size_t>;
    Holdings holdings(Resource r) const {
        Holdings h(clients_.size(), 0);
        for (std::size_t k = 0; k < clients_.size(); ++k) h[k] = client_held(k, r);
        return h;
    }
    Holdings holdings_before(Resource r) const {
        Holdings h(clients_.size(), 0);
        for (std::size_t k = 0; k < clients_.size(); ++k) h[k] = before_.client_held[k][at(r)];
        return h;
    }
    // As held now, less what the line granted in this step (the state in
    // which the step's room was made).
    Holdings holdings_less_grants(Resource r) const {
        auto h = holdings(r);
        for (const auto& [k, gr, gn] : granted_amounts_)
            if (gr == r) h[k] -= std::min(gn, h[k]);
        return h;
    }
    // Client `k`'s part of `r`, counted by the model from `h`: the limit
    // divided among the /48 sites holding any, a site's share among its
    // /64 nets, a net's among its addresses (an IPv4 address is its own
    // site, net and address); `k` and those asking counted as holders. No
    // floor: the parts of all add up to the limit. `divisor` is what the
    // limit is divided by, so that a comparison is exact.
    std::size_t divisor(const Holdings& h, std::size_t k, const std::vector<std::size_t>& askers) const {
        const auto& me = clients_[k];
        std::vector<Prefix> sites;
        std::vector<Prefix> nets;
        std::vector<Prefix> addrs;
        const auto note = [](std::vector<Prefix>& set, const Prefix& p) {
            if (std::find(set.begin(), set.end(), p) == set.end()) set.push_back(p);
        };
        const auto count = [&](std::size_t j) {
            const auto& c = clients_[j];
            note(sites, c.site());
            if (c.site() == me.site()) note(nets, c.net());
            if (c.net() == me.net()) note(addrs, c.address());
        };
        count(k);
        for (std::size_t j = 0; j < clients_.size(); ++j)
            if (h[j] > 0) count(j);
        for (auto j : askers) count(j);
        return sites.size() * nets.size() * addrs.size();
    }
    double part(const Holdings& h, std::size_t k, Resource r, const std::vector<std::size_t>& askers) const {
        return static_cast<double>(limit(r)) / static_cast<double>(divisor(h, k, askers));
    }
    bool within(const Holdings& h, std::size_t k, Resource r, std::size_t n,
                const std::vector<std::size_t>& askers) const {
        return (h[k] + n) * divisor(h, k, askers) <= limit(r);
    }
    // Whether client `k`'s site and net hold more than their shares, as the
    // model divides them, those asking counted.
    struct PrefixesOver {
        bool site = false;
        bool net = false;
    };
    PrefixesOver prefixes_over(const Holdings& h, std::size_t k, Resource r,
                               const std::vector<std::size_t>& askers) const {
        const auto& me = clients_[k];
        std::vector<Prefix> sites;
        std::vector<Prefix> nets;
        std::size_t site_held = 0;
        std::size_t net_held = 0;
        const auto note = [](std::vector<Prefix>& set, const Prefix& p) {
            if (std::find(set.begin(), set.end(), p) == set.end()) set.push_back(p);
        };
        const auto count = [&](std::size_t j) {
            note(sites, clients_[j].site());
            if (clients_[j].site() == me.site()) note(nets, clients_[j].net());
        };
        count(k);
        for (std::size_t j = 0; j < clients_.size(); ++j) {
            if (h[j] == 0) continue;
            count(j);
            if (clients_[j].site() == me.site()) site_held += h[j];
            if (clients_[j].net() == me.net()) net_held += h[j];
        }
        for (auto j : askers) count(j);
        return {site_held * sites.size() > limit(r), net_held * sites.size() * nets.size() > limit(r)};
    }
    // Whether client `k` gives way to `asker`: it holds more than its part,
    // and each of its prefixes beside the asker's (those that are not the
    // asker's) more than its share; so a prefix within its share gives up
    // nothing to a client outside it, as a CPU's groups.
    bool gives_way_to(const Holdings& h, std::size_t k, Resource r, std::size_t asker) const {
        if (within(h, k, r, 0, {asker})) return false;
        const auto& me = clients_[k];
        const auto& a = clients_[asker];
        const auto over = prefixes_over(h, k, r, {asker});
        if (!(me.site() == a.site()) && !over.site) return false;
        if (!(me.net() == a.net()) && !over.net) return false;
        return true;
    }
    // The prefix of client `k` (its /64 or its /48) that holds more than its
    // share, as the model divides it; none.
    std::optional<Prefix> prefix_over(const Holdings& h, std::size_t k, Resource r,
                                      const std::vector<std::size_t>& askers) const {
        const auto over = prefixes_over(h, k, r, askers);
        if (over.net) return clients_[k].net();
        if (over.site) return clients_[k].site();
        return std::nullopt;
    }
    // The clients that may ask for room of `r` in this step: the step's own
    // asker, or anyone in the line (a look makes room for the line's first).
    std::vector<std::size_t> askers_of(Resource r) const {
        if (!askers_.empty()) return askers_;
        std::vector<std::size_t> out;
        for (const auto& w : waits_)
            if (w.r == r && waits(w)) out.push_back(conns_[w.conn].client);
        return out;
    }
    // What a connection has proved, least first: nothing, then an idle one,
    // then one with a request or answer under way.
    static int proof(const Conn& c) { return !c.proven ? 0 : c.standing == Standing::idle ? 1 : 2; }
    std::string site_note(std::size_t k) const {
        std::size_t speaking = 0;
        for (std::size_t j = 0; j < clients_.size(); ++j)
            if (clients_[j].site() == clients_[k].site()) ++speaking;
        if (speaking < 2) return {};
        return fmt::format(" (its site {} has {} addresses)", to_string(clients_[k].site()), speaking);
    }
    bool waits(const Wait& w) const { return !w.settled && !w.withdrawn; }
    // Each client's first wait in the line of `r`.
    std::vector<const Wait*> fronts(Resource r) const {
        std::vector<const Wait*> out;
        for (const auto& w : waits_) {
            if (w.r != r || !waits(w)) continue;
            const auto client = conns_[w.conn].client;
            if (std::ranges::none_of(out, [&](const Wait* f) { return conns_[f->conn].client == client; }))
                out.push_back(&w);
        }
        return out;
    }
    // Where a front stands in the line, level by level: what its site holds
    // (its addresses counted together), equal sites by their earliest
    // front; in it, what its net holds, equal nets the same way; then what
    // it holds itself; then its arrival.
    std::array<std::uint64_t, 7> turn(const Holdings& h, const std::vector<const Wait*>& line, const Wait& w) const {
        const auto k = conns_[w.conn].client;
        std::array<std::uint64_t, 7> out{0, w.arrival, 0, w.arrival, h[k], w.arrival, w.arrival};
        for (std::size_t j = 0; j < clients_.size(); ++j) {
            if (clients_[j].site() == clients_[k].site()) out[0] += h[j];
            if (clients_[j].net() == clients_[k].net()) out[2] += h[j];
        }
        for (const auto* f : line) {
            const auto& other = clients_[conns_[f->conn].client];
            if (other.site() == clients_[k].site()) out[1] = std::min<std::uint64_t>(out[1], f->arrival);
            if (other.net() == clients_[k].net()) out[3] = std::min<std::uint64_t>(out[3], f->arrival);
        }
        return out;
    }
    // The line's first.
    const Wait* first(Resource r) const {
        const auto h = holdings(r);
        const auto line = fronts(r);
        const auto it = std::ranges::min_element(line, {}, [&](const Wait* w) { return turn(h, line, *w); });
        return it == line.end() ? nullptr : *it;
    }
    // What its client took of answers (answers); or that, or what it sent (requests).
    Clock::time_point progress(const Conn& c, Resource r) const {
        return r == Resource::answers ? c.taken : std::max(c.taken, c.sent);
    }
    bool stalled(const Conn& c, Resource r) const { return progress(c, r) <= now_ - limits_.progress_grace; }
    // Its client takes its answers too slowly to keep them while others
    // wait: less than a tenth of what it holds each grace, over the pace's
    // span (the shares may measure a shorter span, since it began to hold,
    // in which it took the same: a slower pace, so this bounds theirs).
    bool slow(const Conn& c) const {
        const auto held = c.held[at(Resource::answers)];
        if (held == 0 || !c.older || now_ - c.older->first < limits_.progress_grace) return false;
        const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
        return static_cast<double>(c.acknowledged - c.older->second) * seconds(limits_.progress_grace) * 10 <
               static_cast<double>(held) * seconds(now_ - c.older->first);
    }
    bool may_give_way(const Conn& c, Resource r) const { return stalled(c, r) || (r == Resource::answers && slow(c)); }
    bool live(const Conn& c) const { return c.tenant && !c.left; }
    std::string ago(Clock::time_point at) const {
        return at == Clock::time_point{} ? std::string("never") : fmt::format("{}ms ago", (now_ - at) / 1ms);
    }

    // ---- steps

    void random_op() {
        const auto pick = random_.below(100);
        if (pick < 3)
            op_join_job();
        else if (pick < 5)
            op_pass();
        else if (pick < 8)
            op_join();
        else if (pick < 22)
            op_take();
        else if (pick < 27)
            op_add();
        else if (pick < 40)
            op_give();
        else if (pick < 54)
            op_wait();
        else if (pick < 61)
            op_withdraw();
        else if (pick < 65)
            op_leave();
        else if (pick < 73)
            op_progress();
        else if (pick < 83)
            op_stand();
        else if (pick < 93)
            op_clock();
        else
            op_settle();
    }

    // Any live account; only connections when `connections_only` (a job's
    // account neither waits nor stands).
    std::size_t pick_live(bool connections_only = false) {
        std::vector<std::size_t> live_ones;
        for (std::size_t i = 0; i < conns_.size(); ++i)
            if (live(conns_[i]) && !(connections_only && conns_[i].job)) live_ones.push_back(i);
        if (live_ones.empty()) return conns_.size();
        return live_ones[random_.below(live_ones.size())];
    }
    Resource pick_resource(bool with_handshakes) {
        if (with_handshakes && random_.chance(15)) return Resource::handshakes;
        return random_.chance(60) ? Resource::answers : Resource::requests;
    }

    void begin(std::string what, std::vector<Resource> looked_at) {
        log_.push_back(fmt::format("{}: t={}ms {}", step_, (now_ - start_) / 1ms, what));
        if (log_.size() > 14) log_.pop_front();
        looked_at_ = std::move(looked_at);
        before_.conns = conns_;
        before_.client_held.assign(clients_.size(), {});
        for (std::size_t k = 0; k < clients_.size(); ++k)
            for (std::size_t i = 0; i < resource_count; ++i)
                before_.client_held[k][i] = client_held(k, static_cast<Resource>(i));
        cut_now_.clear();
        askers_.clear();
        taker_ = conns_.size();
        granted_now_.clear();
        granted_amounts_.clear();
    }

    void op_join() {
        const auto address = random_.below(names_.size());
        const auto client =
            static_cast<std::size_t>(std::find(clients_.begin(), clients_.end(), groups_[address]) - clients_.begin());
        begin(fmt::format("join {}", names_[address]), {Resource::slots});
        Conn c;
        c.client = client;
        c.address = address;
        askers_ = {client};
        c.tenant = shares_->join(groups_[address]);
        if (c.tenant) {
            c.tenant->set_holder(c.recorder);
            c.held[at(Resource::slots)] = c.believed[at(Resource::slots)] = 1;
            c.taken = now_;
            conns_.push_back(std::move(c));
        } else {
            check_refusal(client, Resource::slots, conns_.size());
        }
        after();
    }

    // Room of a slot or a handshake refused to `asker` (none was made): no
    // connection whose handler does not run was left that could give way,
    // that is of a client over its part, or of the asker's own when it is
    // over its part, or one that has proved nothing. `taker`: the asking
    // connection, which replaces none of its own (conns_.size() for a join).
    void check_refusal(std::size_t asker, Resource r, std::size_t taker) {
        const auto h = holdings(r);
        const bool join = taker == conns_.size();
        const bool asker_within = within(h, asker, r, 1, {asker});
        for (std::size_t i = 0; i < conns_.size(); ++i) {
            const auto& o = conns_[i];
            if (i == taker || !live(o) || o.cut || o.job || o.standing == Standing::working || o.held[at(r)] == 0)
                continue;
            std::string why;
            if (o.client != asker && gives_way_to(h, o.client, r, asker))
                why = fmt::format("its client holding {} over its part of {}", h[o.client],
                                  part(h, o.client, r, {asker}));
            else if (o.client == asker && !asker_within && join)
                why = fmt::format("its own, the asker holding {} over its part of {}", h[asker],
                                  part(h, asker, r, {asker}));
            else if (o.client != asker && !o.proven && (join || asker_within))
                why = "it has proved nothing";
            if (!why.empty())
                problem(fmt::format("{} of {} was refused while #{} ({}) could give way: {}",
                                    join ? "a join" : "a take", resource_name(r), i, standing_name(o.standing), why));
        }
    }

    // A request's jobs get an account of their own, of its client: no slot.
    void op_join_job() {
        const auto address = random_.below(names_.size());
        const auto client =
            static_cast<std::size_t>(std::find(clients_.begin(), clients_.end(), groups_[address]) - clients_.begin());
        begin(fmt::format("join a job's account of {}", names_[address]), {});
        Conn c;
        c.client = client;
        c.address = address;
        c.job = true;
        c.standing = Standing::working;
        c.tenant = shares_->join_job(groups_[address]);
        if (!c.tenant || !c.tenant->job()) {
            problem("a job's account was not made");
            return after();
        }
        // Nothing to cut or shed: whatever it is asked is a problem.
        c.tenant->set_holder(c.recorder);
        conns_.push_back(std::move(c));
        after();
    }

    // What a request counted passes to its jobs' account or back (a build
    // kept by a job still running, or its jobs done before the request).
    void op_pass() {
        std::vector<std::pair<std::size_t, std::size_t>> pairs;
        for (std::size_t i = 0; i < conns_.size(); ++i)
            for (std::size_t j = 0; j < conns_.size(); ++j)
                if (live(conns_[i]) && live(conns_[j]) && conns_[i].job != conns_[j].job &&
                    conns_[i].client == conns_[j].client && conns_[i].believed[at(Resource::answers)] > 0)
                    pairs.emplace_back(i, j);
        if (pairs.empty()) return op_join_job();
        const auto [from, to] = pairs[random_.below(pairs.size())];
        const auto n = random_.between(1, conns_[from].believed[at(Resource::answers)]);
        begin(fmt::format("pass {} of answer memory from #{} to #{}", n, from, to), {});
        shares_->pass(*conns_[from].tenant, *conns_[to].tenant, Resource::answers, n);
        auto& f = conns_[from];
        auto& t = conns_[to];
        f.believed[at(Resource::answers)] -= n;
        f.held[at(Resource::answers)] -= std::min(n, f.held[at(Resource::answers)]);
        t.believed[at(Resource::answers)] += n;
        if (!t.cut) t.held[at(Resource::answers)] += n;
        after();
    }

    void op_take() {
        const auto i = pick_live();
        if (i == conns_.size()) return op_join();
        const auto r = pick_resource(true);
        const auto n = r == Resource::handshakes ? 1 : random_.between(1, 50);
        begin(fmt::format("take #{} {} {}", i, resource_name(r), n), {r});
        auto& c = conns_[i];
        std::size_t line_asked = 0;
        bool own_waits = false;
        for (const auto& w : waits_)
            if (w.r == r && waits(w)) {
                line_asked += w.n;
                if (conns_[w.conn].client == c.client) own_waits = true;
            }
        const bool fits = total(r) + n + line_asked <= limit(r);
        const auto k = c.client;
        askers_ = {k};
        taker_ = i;
        // Memory a client fits within its part is never refused while
        // nobody waits for it.
        const bool within_part = is_memory(r) && line_asked == 0 && within(holdings(r), k, r, n, {k});
        std::vector<std::size_t> waiting;
        for (const auto& w : waits_)
            if (w.r == r && waits(w)) waiting.push_back(w.conn);
        const bool taken = shares_->take(*c.tenant, r, n);
        if (taken && c.cut) problem("a connection that gave way took room");
        if (taken && own_waits) problem("a take passed a request of its own client waiting in the line");
        if (!taken && fits && !c.cut && !own_waits) problem("a take that fits with room for the line was refused");
        if (!taken && within_part && !c.cut && !own_waits)
            problem(fmt::format("a take of {} within its client's part ({} held of {}){} was refused", n,
                                client_held(k, r), part(holdings(r), k, r, {k}), site_note(k)));
        if (!taken && !c.cut && !is_memory(r)) check_refusal(k, r, i);
        if (taken) {
            conns_[i].held[at(r)] += n;
            conns_[i].believed[at(r)] += n;
        }
        after();
        // Past the limit (once what gave way for it had gone) only a client
        // within its part, while nobody waits.
        auto h = holdings_less_grants(r);
        std::size_t in_all = 0;
        for (auto held : h) in_all += held;
        // (A wait of a connection that gave way for it waits no more.)
        const bool others_wait = std::ranges::any_of(
            waiting, [&](std::size_t w) { return std::find(cut_now_.begin(), cut_now_.end(), w) == cut_now_.end(); });
        if (taken && in_all > limit(r)) {
            h[k] -= n;
            if (others_wait || !within(h, k, r, n, {k}))
                problem(fmt::format(
                    "a take of {} went past the limit ({} held of {}) for a client holding {} over "
                    "its part of {}{}",
                    n, in_all, limit(r), h[k], part(h, k, r, {k}), line_asked > 0 ? ", others waiting" : ""));
        }
    }

    void op_add() {
        const auto i = pick_live();
        if (i == conns_.size()) return op_join();
        const auto r = pick_resource(false);
        const auto n = random_.between(1, 20);
        begin(fmt::format("add #{} {} {}", i, resource_name(r), n), {});
        shares_->add(*conns_[i].tenant, r, n);
        if (!conns_[i].cut) conns_[i].held[at(r)] += n;
        conns_[i].believed[at(r)] += n;
        after();
    }

    void op_give() {
        const auto i = pick_live();
        if (i == conns_.size()) return op_join();
        const auto r = pick_resource(true);
        if (conns_[i].believed[at(r)] == 0) return op_take();
        give(i, r, random_.between(1, conns_[i].believed[at(r)]), "give");
    }

    void give(std::size_t i, Resource r, std::size_t n, const char* why) {
        begin(fmt::format("{} #{} {} {}", why, i, resource_name(r), n), {r});
        auto& c = conns_[i];
        shares_->give(*c.tenant, r, n);
        c.believed[at(r)] -= n;
        if (!c.cut) c.held[at(r)] -= n;
        after();
    }

    void op_wait() {
        const auto i = pick_live(true);
        if (i == conns_.size()) return op_join();
        const auto r = pick_resource(false);
        const auto n = random_.chance(3) ? random_.between(101, 150) : random_.between(1, 70);
        begin(fmt::format("wait #{} {} {}", i, resource_name(r), n), {r});
        Wait w;
        w.conn = i;
        w.r = r;
        w.n = n;
        w.arrival = ++arrivals_;
        const auto k = conns_[i].client;
        bool own_waits = false;
        for (const auto& o : waits_)
            if (o.r == r && waits(o) && conns_[o.conn].client == k) own_waits = true;
        // A client within its part waits for nobody: its part counted with
        // those ahead of it in the line, who may be granted first.
        auto line = askers_of(r);
        line.push_back(k);
        const bool within_part = !own_waits && !conns_[i].cut && n <= limit(r) && within(holdings(r), k, r, n, line);
        w.waiter = shares_->wait(conns_[i].tenant, r, n, [wakes = w.wakes] { ++*wakes; });
        if (n > limit(r)) {
            if (w.waiter) problem("an ask past the whole limit was let wait");
            return after();
        }
        if (!w.waiter) {
            problem("an ask within the limit was refused at once");
            return after();
        }
        w.at_once = w.waiter->at_once();
        if (w.at_once != (shares_->granted(*w.waiter) || shares_->ended(*w.waiter)))
            problem("a waiter granted or ended inside wait() does not say so, or one that waits says it was");
        if (conns_[i].cut && !shares_->ended(*w.waiter)) problem("a connection that gave way was let wait");
        // (Unless its connection gave way meanwhile, for the line's first:
        // check_cut judges that.)
        if (within_part && !conns_[i].cut && conns_[i].recorder->cuts == 0 && !shares_->granted(*w.waiter))
            problem(fmt::format("wait {} of {} within its client's part ({} held of {}){} was not granted at once",
                                w.arrival, n, before_.client_held[k][at(r)], part(holdings_before(r), k, r, line),
                                site_note(k)));
        waits_.push_back(std::move(w));
        after();
    }

    void op_withdraw() {
        std::vector<std::size_t> open;
        for (std::size_t k = 0; k < waits_.size(); ++k)
            if (!waits_[k].withdrawn && live(conns_[waits_[k].conn])) open.push_back(k);
        if (open.empty()) return op_wait();
        withdraw(open[random_.below(open.size())]);
    }

    void withdraw(std::size_t k) {
        auto& w = waits_[k];
        begin(fmt::format("withdraw wait {} (#{} {} {})", w.arrival, w.conn, resource_name(w.r), w.n), {});
        const bool granted = shares_->withdraw(*w.waiter);
        w.withdrawn = true;
        if (granted != w.granted)
            problem(fmt::format("withdraw said {} of a waiter the model has {}", granted ? "granted" : "not granted",
                                w.granted ? "granted" : "not granted"));
        after();
    }

    void op_leave() {
        const auto i = pick_live();
        if (i == conns_.size()) return op_join();
        leave(i, "leave");
    }

    void leave(std::size_t i, const char* why) {
        begin(fmt::format("{} #{}", why, i), {Resource::answers, Resource::requests});
        auto& c = conns_[i];
        shares_->leave(*c.tenant);
        c.left = true;
        c.held = {};
        c.shed_pending = false;
        after();
    }

    void op_progress() {
        const auto i = pick_live(true);
        if (i == conns_.size()) return op_join();
        auto& c = conns_[i];
        const auto stamp = now_ - random_.millis(0, 2000);
        if (random_.chance(50)) {
            // Every other connection's client trickles: a byte now and then
            // against what it holds.
            const std::uint64_t more = i % 2 == 0 ? random_.below(2) : random_.below(60);
            begin(fmt::format("#{} takes {} answer bytes", i, more), {});
            c.taken = std::max(stamp, c.taken);
            c.tenant->progressed(c.taken);
            c.acknowledged += more;
            c.tenant->acknowledged(c.acknowledged, c.taken);
            if (!c.newer) {
                c.newer = {c.taken, c.acknowledged};
            } else if (c.taken - c.newer->first >= limits_.progress_grace) {
                c.older = c.newer;
                c.newer = {c.taken, c.acknowledged};
            }
        } else {
            begin(fmt::format("#{} sends request bytes", i), {});
            c.sent = std::max(stamp, c.sent);
            c.tenant->sent(c.sent);
        }
        after();
    }

    void op_stand() {
        const auto i = pick_live(true);
        if (i == conns_.size()) return op_join();
        auto& c = conns_[i];
        if (random_.chance(20)) {
            begin(fmt::format("#{} proves itself (its handshake is done)", i), {});
            c.tenant->proved();
            c.proven = true;
            return after();
        }
        const auto standing = static_cast<Standing>(random_.below(4));
        auto since = now_;
        if (standing == Standing::idle) since = now_ - random_.millis(0, 3000);
        if (standing == Standing::waiting || standing == Standing::queued) since = c.taken;
        begin(fmt::format("#{} stands {}", i, standing_name(standing)), {});
        const bool stood = c.tenant->stand(standing, since);
        if (stood == c.cut) problem(fmt::format("stand said {} for a connection {}", stood, c.cut ? "cut" : "not cut"));
        if (stood) c.standing = standing;
        if (standing != Standing::idle) c.proven = true;
        after();
    }

    void op_clock() {
        const auto step = random_.chance(20) ? random_.millis(3000, 12000) : random_.millis(10, 1500);
        begin(fmt::format("clock +{}ms", step / 1ms), {});
        now_ += step;
        after();
    }

    // Past a second since the last look, room given back looks for room for
    // the line's first: afterwards no connection the rules would let go for
    // it may be left holding.
    void op_settle() {
        std::vector<Resource> lines;
        for (auto r : memory_kinds)
            if (first(r)) lines.push_back(r);
        if (lines.empty()) return op_clock();
        const auto r = lines[random_.below(lines.size())];
        std::vector<std::size_t> givers;
        for (std::size_t i = 0; i < conns_.size(); ++i)
            if (live(conns_[i]) && !conns_[i].cut && conns_[i].held[at(r)] > 0) givers.push_back(i);
        if (givers.empty()) return op_clock();
        now_ += 1100ms;
        std::vector<std::size_t> line_clients;
        for (const auto& w : waits_)
            if (w.r == r && waits(w)) line_clients.push_back(conns_[w.conn].client);
        give(givers[random_.below(givers.size())], r, 1, "settle: give");
        // The first was first throughout the look: nothing was granted, and
        // nobody in the line gave way.
        const auto* f = first(r);
        if (!f || !problems_.empty()) return;
        if (std::find(granted_now_.begin(), granted_now_.end(), r) != granted_now_.end()) return;
        for (auto i : cut_now_)
            if (std::find(line_clients.begin(), line_clients.end(), conns_[i].client) != line_clients.end()) return;
        const auto asker = conns_[f->conn].client;
        const auto h = holdings(r);
        for (std::size_t i = 0; i < conns_.size(); ++i) {
            const auto& c = conns_[i];
            if (!live(c) || c.cut || c.client == asker || c.held[at(r)] == 0) continue;
            if (!gives_way_to(h, c.client, r, asker) || busy(c.standing) || !stalled(c, r)) continue;
            problem(
                fmt::format("the line's first (wait {}, {} of {}) still waits after a look, while #{} ({}, "
                            "its client holding {} over its part of {}) made no progress for {}ms",
                            f->arrival, f->n, resource_name(r), i, standing_name(c.standing), h[c.client],
                            part(h, c.client, r, {asker}), (now_ - progress(c, r)) / 1ms));
        }
    }

    // A connection's strand comes round to what the shares asked of it:
    // one that was cut closes and leaves; one asked to shed resets its
    // answers that made no progress, giving some (or none) of their bytes back.
    bool pending() const {
        return std::any_of(conns_.begin(), conns_.end(),
                           [this](const Conn& c) { return live(c) && (c.cut || c.shed_pending); });
    }
    void deliver() {
        std::vector<std::size_t> due;
        for (std::size_t i = 0; i < conns_.size(); ++i)
            if (live(conns_[i]) && (conns_[i].cut || conns_[i].shed_pending)) due.push_back(i);
        const auto i = due[random_.below(due.size())];
        auto& c = conns_[i];
        if (c.cut) return leave(i, "cut connection leaves");
        c.shed_pending = false;
        const auto held = c.believed[at(Resource::answers)];
        const auto back = random_.chance(40) ? 0 : random_.between(0, held);
        if (back == 0) return;
        give(i, Resource::answers, back, "shed gives back");
    }

    // ---- after every step

    void after() {
        for (std::size_t i = 0; i < conns_.size(); ++i) {
            auto& c = conns_[i];
            if (!live(c)) continue;
            if (c.job) {
                if (c.tenant->claimed() || c.recorder->cuts > 0 || c.recorder->sheds > 0)
                    problem(fmt::format("#{}, a job's account, was chosen to give way", i));
                continue;
            }
            if (c.recorder->cuts > c.cuts_seen) {
                c.cuts_seen = c.recorder->cuts;
                if (c.cut) problem(fmt::format("#{} was cut twice", i));
                check_cut(i);
                c.cut = true;
                c.held = {};
                c.shed_pending = false;
                cut_now_.push_back(i);
                if (!c.tenant->claimed()) problem(fmt::format("#{} was cut without being claimed", i));
            }
            if (c.recorder->sheds > c.sheds_seen) {
                c.sheds_seen = c.recorder->sheds;
                check_shed(i);
                if (!c.cut) c.shed_pending = true;
            }
        }
        sync_waits();
        check_sums();
        check_lines();
        check_room_made();
    }

    // An idle connection of a client within its part whose /64 or /48 holds
    // more than its share gives way to a client outside that prefix (a
    // prefix counts once); never to a neighbour within it, and never an
    // answer in progress.
    bool idle_of_a_prefix_over_for_an_outsider(const Conn& b, const Holdings& h, Resource r, std::size_t asker) const {
        if (proof(b) > 1) return false;
        const auto over = prefix_over(h, b.client, r, {asker});
        if (!over) return false;
        const auto& a = clients_[asker];
        return !(a.net() == *over || a.site() == *over);
    }

    // A connection cut: never one whose handler runs; never one of a client
    // within its part (as the model counts it before the step, the asker
    // counted) for another client's memory, nor, for a slot or a handshake,
    // one that has proved something, but for an idle one of a prefix over
    // its share for a client outside it; for memory, only one whose client
    // made no progress with it for the grace; of the asker's own, only while
    // the asker is over its part.
    void check_cut(std::size_t i) {
        const auto& b = i < before_.conns.size() ? before_.conns[i] : conns_[i];
        if (b.standing == Standing::working) problem(fmt::format("#{} was cut while its handler runs", i));
        if (looked_at_.empty()) return problem(fmt::format("#{} was cut by a step that makes no room", i));
        if (!is_memory(looked_at_.front())) {
            const auto r = looked_at_.front();
            const auto asker = askers_.front();
            const auto h = holdings_before(r);
            if (b.held[at(r)] == 0)
                problem(fmt::format("#{} was cut for {} it does not hold", i, resource_name(r)));
            else if (b.client == asker && within(h, asker, r, 1, {asker}))
                problem(fmt::format("#{} gave way to its own client, within its part of {} ({} held of {})", i,
                                    resource_name(r), h[asker], part(h, asker, r, {asker})));
            else if (b.client != asker && b.proven && within(h, b.client, r, 0, {asker}) &&
                     !idle_of_a_prefix_over_for_an_outsider(b, h, r, asker))
                problem(
                    fmt::format("#{} ({}), which has proved something, gave way to {} for {} while its client "
                                "is within its part ({} held of {}){}",
                                i, standing_name(b.standing), to_string(clients_[asker]), resource_name(r), h[b.client],
                                part(h, b.client, r, {asker}), site_note(b.client)));
            return;
        }
        bool allowed = false;
        for (auto r : looked_at_) {
            if (!is_memory(r) || b.held[at(r)] == 0 || busy(b.standing) || !may_give_way(b, r)) continue;
            if (!within(holdings_before(r), b.client, r, 0, askers_of(r))) allowed = true;
        }
        if (!allowed)
            problem(fmt::format(
                "#{} ({}, answers {} requests {}, took {}ms ago, sent {}) was cut for memory "
                "against the rules: its client holds answers {} of {}, requests {} of {}{}",
                i, standing_name(b.standing), b.held[at(Resource::answers)], b.held[at(Resource::requests)],
                (now_ - b.taken) / 1ms, ago(b.sent), before_.client_held[b.client][at(Resource::answers)],
                part(holdings_before(Resource::answers), b.client, Resource::answers, askers_of(Resource::answers)),
                before_.client_held[b.client][at(Resource::requests)],
                part(holdings_before(Resource::requests), b.client, Resource::requests, askers_of(Resource::requests)),
                site_note(b.client)));
    }

    // A shed: only of a connection whose handler runs or waits its turn,
    // for answers that made no progress, of a client over its part.
    void check_shed(std::size_t i) {
        const auto& b = i < before_.conns.size() ? before_.conns[i] : conns_[i];
        const auto r = Resource::answers;
        const bool looked = std::find(looked_at_.begin(), looked_at_.end(), r) != looked_at_.end();
        if (!looked || !busy(b.standing) || b.held[at(r)] == 0 || !may_give_way(b, r) ||
            within(holdings_before(r), b.client, r, 0, askers_of(r)))
            problem(
                fmt::format("#{} ({}, answers {}, took {}ms ago) was asked to shed against the rules: its "
                            "client holds {} of its part of {}{}",
                            i, standing_name(b.standing), b.held[at(r)], (now_ - b.taken) / 1ms,
                            before_.client_held[b.client][at(r)], part(holdings_before(r), b.client, r, askers_of(r)),
                            site_note(b.client)));
    }

    // After a step that cut connections for a slot or a handshake: of each
    // client, what has proved least went first; and a client within its
    // part gave way only when no connection that could, and had proved no
    // more, was left of a client over its part, nor of the asker's own
    // while it is over its part.
    void check_room_made() {
        if (cut_now_.empty() || looked_at_.empty() || is_memory(looked_at_.front())) return;
        const auto r = looked_at_.front();
        const auto asker = askers_.front();
        auto h = holdings(r);
        h[asker] = before_.client_held[asker][at(r)];
        const auto could_give_way = [&](std::size_t o) {
            const auto& c = conns_[o];
            return o < before_.conns.size() && o != taker_ && live(c) && !c.cut && !c.job &&
                   c.standing != Standing::working && c.held[at(r)] > 0;
        };
        bool within_gave_way = false;
        int within_proof = 2;  // the least a connection of a client within its part had proved
        for (auto v : cut_now_) {
            const auto& b = before_.conns[v];
            for (std::size_t o = 0; o < conns_.size(); ++o)
                if (could_give_way(o) && conns_[o].client == b.client && proof(conns_[o]) < proof(b))
                    problem(fmt::format("#{} ({}{}) gave way while #{} of its client ({}{}) stayed", v,
                                        standing_name(b.standing), b.proven ? ", proved" : "", o,
                                        standing_name(conns_[o].standing), conns_[o].proven ? ", proved" : ""));
            if (b.client != asker && within(holdings_before(r), b.client, r, 0, {asker})) {
                within_gave_way = true;
                within_proof = std::min(within_proof, proof(b));
            }
        }
        if (!within_gave_way) return;
        for (std::size_t o = 0; o < conns_.size(); ++o) {
            if (!could_give_way(o)) continue;
            const auto k = conns_[o].client;
            const bool over = k == asker ? !within(h, k, r, 1, {asker}) : gives_way_to(h, k, r, asker);
            if (over && (k == asker || proof(conns_[o]) <= within_proof))
                problem(
                    fmt::format("a client within its part gave way for {} while #{} of {} (holding {} over its "
                                "part of {}) kept its {}",
                                to_string(clients_[asker]), o, to_string(clients_[k]), h[k], part(h, k, r, {asker}),
                                resource_name(r)));
        }
    }

    void sync_waits() {
        for (auto& w : waits_) {
            if (w.settled || w.withdrawn) {
                const int expected = w.settled && !w.at_once ? 1 : 0;
                if (*w.wakes != expected)
                    problem(fmt::format("wait {} ({}) has been woken {} times, not {}", w.arrival,
                                        w.granted ? "granted" : "ended", *w.wakes, expected));
                continue;
            }
            const bool granted = shares_->granted(*w.waiter);
            const bool ended = shares_->ended(*w.waiter);
            auto& c = conns_[w.conn];
            if (!granted && !ended) {
                if (c.cut || c.left) problem(fmt::format("wait {} still waits, its connection gone", w.arrival));
                if (*w.wakes != 0) problem(fmt::format("wait {} was woken while it waits", w.arrival));
                continue;
            }
            w.settled = true;
            w.granted = granted;
            if (granted) {
                granted_now_.push_back(w.r);
                granted_amounts_.emplace_back(c.client, w.r, w.n);
                c.believed[at(w.r)] += w.n;
                if (!c.cut) c.held[at(w.r)] += w.n;
            }
            const int expected = w.at_once ? 0 : 1;
            if (*w.wakes != expected)
                problem(fmt::format("wait {} (#{} {} {}) was {}{} and woken {} times, not {}", w.arrival, w.conn,
                                    resource_name(w.r), w.n, granted ? "granted" : "ended", w.at_once ? " at once" : "",
                                    *w.wakes, expected));
        }
    }

    void check_sums() {
        for (std::size_t i = 0; i < resource_count; ++i) {
            const auto r = static_cast<Resource>(i);
            if (shares_->held(r) != total(r))
                problem(
                    fmt::format("{} held in all: {}, the model says {}", resource_name(r), shares_->held(r), total(r)));
            std::size_t holding = 0;
            for (std::size_t k = 0; k < clients_.size(); ++k) {
                const auto expected = client_held(k, r);
                if (expected > 0) ++holding;
                if (shares_->held_by(clients_[k], r) != expected)
                    problem(fmt::format("{} held by {}: {}, the model says {}", resource_name(r),
                                        to_string(clients_[k]), shares_->held_by(clients_[k], r), expected));
            }
            if (!is_memory(r) && shares_->held(r) > limit(r))
                problem(fmt::format("{} held past the limit: {} of {}", resource_name(r), shares_->held(r), limit(r)));
            if (shares_->clients(r) != holding)
                problem(fmt::format("{} has {} clients, the model says {}", resource_name(r), shares_->clients(r),
                                    holding));
            for (std::size_t c = 0; c < conns_.size(); ++c)
                if (live(conns_[c]) && conns_[c].tenant->holds(r) != conns_[c].held[i])
                    problem(fmt::format("#{} holds {} of {}, the model says {}", c, conns_[c].tenant->holds(r),
                                        resource_name(r), conns_[c].held[i]));
            std::size_t waiting = 0;
            for (const auto& w : waits_)
                if (w.r == r && waits(w)) ++waiting;
            if (shares_->waiting(r) != waiting)
                problem(fmt::format("{} waiters for {}, the model says {}", shares_->waiting(r), resource_name(r),
                                    waiting));
        }
    }

    // Nobody waits whom the line would grant: of each client's first wait,
    // in turn (turn() above), none within its part or with room for it beside what the
    // waits before it ask. So a wait that cannot be granted holds up nobody
    // entitled behind it.
    void check_lines() {
        for (auto r : memory_kinds) {
            const auto h = holdings(r);
            auto line = fronts(r);
            std::ranges::sort(line, {}, [&](const Wait* w) { return turn(h, line, *w); });
            std::size_t before = 0;
            for (const auto* f : line) {
                const auto client = conns_[f->conn].client;
                const bool within_part = within(h, client, r, f->n, {client});
                if (total(r) + before + f->n <= limit(r) || within_part)
                    problem(
                        fmt::format("wait {} (#{} {} {}) waits with room for it behind {} asked before it: {} "
                                    "held in all, its client {} of its part of {}{}",
                                    f->arrival, f->conn, resource_name(r), f->n, before, total(r), h[client],
                                    part(h, client, r, {client}), site_note(client)));
                before += f->n;
            }
        }
    }

    // Everyone leaves, some giving up their waits first: then nothing is
    // held, nobody waits, and every wake was called.
    void finish() {
        for (std::size_t i = 0; i < conns_.size() && problems_.empty(); ++i) {
            if (!live(conns_[i])) continue;
            for (std::size_t k = 0; k < waits_.size(); ++k)
                if (waits_[k].conn == i && !waits_[k].withdrawn && random_.chance(50)) withdraw(k);
            leave(i, "at the end, leave");
        }
        for (std::size_t i = 0; i < resource_count; ++i) {
            const auto r = static_cast<Resource>(i);
            if (shares_->held(r) != 0 || shares_->clients(r) != 0 || shares_->waiting(r) != 0)
                problem(fmt::format("{} after everyone left: {} held by {} clients, {} waiting", resource_name(r),
                                    shares_->held(r), shares_->clients(r), shares_->waiting(r)));
        }
    }

    void problem(std::string text) { problems_.push_back(std::move(text)); }

    bool report() {
        std::string text = fmt::format("CORVANE_SHARES_SEED={} (limits: {} slots, {} handshakes), step {}:\n", seed_,
                                       limits_.limit[0], limits_.limit[1], step_);
        for (const auto& p : problems_) text += "  " + p + "\n";
        text += "the steps before it:\n";
        for (const auto& l : log_) text += "  " + l + "\n";
        text += "the connections before it:\n";
        for (std::size_t i = 0; i < before_.conns.size(); ++i) {
            const auto& c = before_.conns[i];
            if (!live(c)) continue;
            text +=
                fmt::format("  #{} {} {}{}{}: answers {} requests {}\n", i, to_string(clients_[c.client]),
                            c.job ? "job" : standing_name(c.standing), c.cut ? " (cut)" : "", c.proven ? " proven" : "",
                            c.held[at(Resource::answers)], c.held[at(Resource::requests)]);
        }
        text += "the connections:\n";
        for (std::size_t i = 0; i < conns_.size(); ++i) {
            const auto& c = conns_[i];
            if (!live(c)) continue;
            text += fmt::format("  #{} {} {}{}: answers {} requests {}, took {}ms ago, sent {}\n", i,
                                to_string(clients_[c.client]), c.job ? "job" : standing_name(c.standing),
                                c.cut ? " (cut)" : "", c.held[at(Resource::answers)], c.held[at(Resource::requests)],
                                (now_ - c.taken) / 1ms, ago(c.sent));
        }
        for (const auto& w : waits_)
            if (waits(w)) text += fmt::format("  wait {}: #{} {} {}\n", w.arrival, w.conn, resource_name(w.r), w.n);
        ADD_FAILURE() << text;
        return false;
    }

    std::uint64_t seed_;
    Random random_;
    bool wide_ = false;
    std::vector<std::string> names_;  // the addresses
    std::vector<ClientKey> groups_;   // of each address
    std::vector<ClientKey> clients_;  // distinct
    Shares::Limits limits_;
    const Clock::time_point start_ = Clock::time_point{} + std::chrono::hours(1000);
    Clock::time_point now_ = start_;
    std::unique_ptr<Shares> shares_;
    std::vector<Conn> conns_;  // by index; those that left stay, for their waiters
    std::vector<Wait> waits_;
    std::uint64_t arrivals_ = 0;
    std::size_t step_ = 0;
    Before before_;
    std::vector<Resource> looked_at_;  // where the step may make room
    std::vector<std::size_t> cut_now_;
    // The client the step makes room for, where one does (a join, a take),
    // and the connection that takes (none: conns_.size()).
    std::vector<std::size_t> askers_;
    std::size_t taker_ = 0;
    std::vector<Resource> granted_now_;
    std::vector<std::tuple<std::size_t, Resource, std::size_t>> granted_amounts_;  // client, resource, n
    std::deque<std::string> log_;
    std::vector<std::string> problems_;
};

// 200 seeds of 400 steps, in 4 blocks.
constexpr std::size_t one_thread_blocks = 4;
class OneThread : public ::testing::TestWithParam<std::size_t> {};

TEST_P(OneThread, KeepsEveryRule) {
    std::size_t failed = 0;
    for (const auto seed : seed_block(200, GetParam(), one_thread_blocks)) {
        SCOPED_TRACE(fmt::format("CORVANE_SHARES_SEED={}", seed));
        Model model(seed, false);
        if (!model.run(400) && ++failed >= 3) break;  // the first few tell
    }
}

INSTANTIATE_TEST_SUITE_P(SharesModel, OneThread, ::testing::Range<std::size_t>(0, one_thread_blocks));

// The same rules where parts are fractions: 91 addresses over 13 nets,
// limits of hundreds, the table full from the start. 20 seeds of 2000
// steps, in 10 blocks.
constexpr std::size_t wide_table_blocks = 10;
class AWideTable : public ::testing::TestWithParam<std::size_t> {};

TEST_P(AWideTable, KeepsEveryRule) {
    std::size_t failed = 0;
    for (const auto seed : seed_block(20, GetParam(), wide_table_blocks)) {
        SCOPED_TRACE(fmt::format("CORVANE_SHARES_SEED={}", seed));
        Model model(seed, true);
        if (!model.run(2000) && ++failed >= 3) break;
    }
}

INSTANTIATE_TEST_SUITE_P(SharesModel, AWideTable, ::testing::Range<std::size_t>(0, wide_table_blocks));

// ------------------------------------------------------------ threads

// Several threads on the same connections at once, as the engine's strands
// run them: a connection's own steps one at a time (its lock stands for its
// strand), what the shares ask of it (cut, shed) noted from any thread and
// acted on when its strand comes round, wakes called by whichever thread
// granted. Checked when no step is under way (at barriers) and at the end.
class Crowd {
public:
    static constexpr std::size_t threads = 4;
    static constexpr std::size_t slots = 10;  // connections at once, more than the table holds

    explicit Crowd(std::uint64_t seed) : seed_(seed), groups_(groups_of_addresses()) {
        Random random(seed);
        Shares::Limits limits;
        limits.limit = {random.between(4, 7), 2, 100, 100};
        limits.now = [this] { return Clock::time_point(Clock::duration(now_.load())); };
        limits_ = limits;
        now_ = (Clock::time_point{} + std::chrono::hours(1000)).time_since_epoch().count();
        shares_ = std::make_unique<Shares>(limits);
        for (const auto& g : groups_)
            if (std::find(clients_.begin(), clients_.end(), g) == clients_.end()) clients_.push_back(g);
    }

    void run(std::size_t phases, std::size_t steps) {
        std::barrier sync(static_cast<std::ptrdiff_t>(threads), [this]() noexcept { check("at a barrier"); });
        std::vector<std::thread> crowd;
        for (std::size_t t = 0; t < threads; ++t)
            crowd.emplace_back([this, t, phases, steps, &sync] {
                Random random(seed_ * 1000 + t);
                for (std::size_t p = 0; p < phases; ++p) {
                    for (std::size_t i = 0; i < steps; ++i) step(random);
                    sync.arrive_and_wait();
                }
            });
        for (auto& t : crowd) t.join();
        // Everyone leaves: nothing is held, nobody waits, every wake was called.
        for (auto& slot : slots_) {
            std::lock_guard strand(slot.strand);
            come_round(slot);
            if (slot.tenant) leave(slot);
        }
        check("at the end");
        for (std::size_t i = 0; i < resource_count; ++i) {
            const auto r = static_cast<Resource>(i);
            EXPECT_EQ(shares_->held(r), 0u) << resource_name(r) << " after everyone left";
            EXPECT_EQ(shares_->clients(r), 0u) << resource_name(r) << " after everyone left";
            EXPECT_EQ(shares_->waiting(r), 0u) << resource_name(r) << " after everyone left";
        }
    }

private:
    struct Recorder : Holder {
        std::atomic<int> cuts{0};
        std::atomic<int> sheds{0};
        void cut() override { ++cuts; }
        void shed(Clock::duration) override { ++sheds; }
    };
    struct Wait {
        std::shared_ptr<Waiter> waiter;
        Resource r = Resource::answers;
        std::size_t n = 0;
        std::shared_ptr<std::atomic<int>> wakes = std::make_shared<std::atomic<int>>(0);
        bool at_once = false;
        bool settled = false;  // seen granted or ended
        bool withdrawn = false;
        // Given up while it was seen waiting, and not granted: an end by a
        // cut on another thread may have come first (one wake) or not (none).
        bool either = false;
    };
    struct Slot {
        std::mutex strand;
        std::size_t address = 0;
        std::shared_ptr<Tenant> tenant;
        std::shared_ptr<Recorder> recorder;
        std::array<std::size_t, resource_count> held{};  // unless it has been cut
        std::array<std::size_t, resource_count> believed{};
        bool cut = false;
        int sheds_seen = 0;
        Clock::time_point taken{};
        Clock::time_point sent{};
        std::vector<Wait> waits;
    };

    Clock::time_point now() const { return Clock::time_point(Clock::duration(now_.load())); }

    // What the slot's strand learns when it comes round: grants, a cut, a shed.
    void come_round(Slot& slot) {
        if (!slot.tenant) return;
        for (auto& w : slot.waits) {
            if (w.settled || w.withdrawn) continue;
            const bool granted = shares_->granted(*w.waiter);
            if (!granted && !shares_->ended(*w.waiter)) continue;
            w.settled = true;
            if (granted) {
                slot.believed[at(w.r)] += w.n;
                if (!slot.cut) slot.held[at(w.r)] += w.n;
            }
        }
        if (!slot.cut && slot.recorder->cuts.load() > 0) {
            if (!slot.tenant->claimed()) ADD_FAILURE() << "a connection was cut without being claimed";
            slot.cut = true;
            slot.held = {};
        }
    }

    void leave(Slot& slot) {
        shares_->leave(*slot.tenant);
        for (auto& w : slot.waits) {
            if (w.settled || w.withdrawn) continue;
            if (!shares_->ended(*w.waiter) && !shares_->granted(*w.waiter))
                ADD_FAILURE() << "a waiter still waits after its connection left";
            w.settled = true;
        }
        std::move(slot.waits.begin(), slot.waits.end(), std::back_inserter(done_[&slot - slots_.data()]));
        slot.waits.clear();
        slot.tenant.reset();
        slot.recorder.reset();
        slot.held = {};
        slot.believed = {};
        slot.cut = false;
        slot.sheds_seen = 0;
    }

    void step(Random& random) {
        auto& slot = slots_[random.below(slots)];
        std::lock_guard strand(slot.strand);
        come_round(slot);
        if (!slot.tenant) {
            slot.address = random.below(addresses.size());
            slot.tenant = shares_->join(groups_[slot.address]);
            if (!slot.tenant) return;
            slot.recorder = std::make_shared<Recorder>();
            slot.tenant->set_holder(slot.recorder);
            slot.held[at(Resource::slots)] = slot.believed[at(Resource::slots)] = 1;
            slot.taken = now();
            return;
        }
        if (slot.cut && random.chance(50)) return leave(slot);
        if (const int sheds = slot.recorder->sheds.load(); sheds > slot.sheds_seen) {
            slot.sheds_seen = sheds;
            const auto back = random.between(0, slot.believed[at(Resource::answers)]);
            if (back > 0) give(slot, Resource::answers, back);
            return;
        }
        const auto r = random.chance(55) ? Resource::answers : Resource::requests;
        const auto pick = random.below(100);
        if (pick < 18) {
            const auto n = random.between(1, 50);
            const bool taken = shares_->take(*slot.tenant, r, n);
            if (taken && slot.cut) ADD_FAILURE() << "a connection that gave way took room";
            if (taken) {
                slot.held[at(r)] += n;
                slot.believed[at(r)] += n;
            }
        } else if (pick < 24) {
            const auto n = random.between(1, 20);
            shares_->add(*slot.tenant, r, n);
            slot.believed[at(r)] += n;
            if (!slot.cut) slot.held[at(r)] += n;
        } else if (pick < 40) {
            if (slot.believed[at(r)] > 0) give(slot, r, random.between(1, slot.believed[at(r)]));
        } else if (pick < 56) {
            Wait w;
            w.r = r;
            w.n = random.between(1, 70);
            w.waiter = shares_->wait(slot.tenant, r, w.n, [wakes = w.wakes] { ++*wakes; });
            if (!w.waiter) {
                ADD_FAILURE() << "an ask within the limit was refused at once";
                return;
            }
            w.at_once = w.waiter->at_once();
            slot.waits.push_back(std::move(w));
            come_round(slot);
        } else if (pick < 66) {
            std::vector<Wait*> open;
            for (auto& w : slot.waits)
                if (!w.withdrawn) open.push_back(&w);
            if (open.empty()) return;
            auto& w = *open[random.below(open.size())];
            const bool was_waiting = !w.settled;
            const bool granted = shares_->withdraw(*w.waiter);
            w.withdrawn = true;
            if (granted && was_waiting) {
                w.settled = true;  // granted meanwhile: the caller's to keep
                slot.believed[at(w.r)] += w.n;
                if (!slot.cut) slot.held[at(w.r)] += w.n;
            }
            if (!granted && was_waiting) w.either = true;
        } else if (pick < 70) {
            leave(slot);
        } else if (pick < 80) {
            const auto stamp = now() - random.millis(0, 2000);
            if (random.chance(50)) {
                slot.taken = std::max(slot.taken, stamp);
                slot.tenant->progressed(slot.taken);
            } else {
                slot.sent = std::max(slot.sent, stamp);
                slot.tenant->sent(slot.sent);
            }
        } else if (pick < 94) {
            const auto standing = static_cast<Standing>(random.below(4));
            const auto since = standing == Standing::idle ? now() - random.millis(0, 3000) : slot.taken;
            if (slot.tenant->stand(standing, since) && slot.cut) ADD_FAILURE() << "a cut connection stood";
        } else {
            const auto by = random.chance(15) ? random.millis(2000, 8000) : random.millis(10, 600);
            now_ += by.count();
        }
    }

    void give(Slot& slot, Resource r, std::size_t n) {
        shares_->give(*slot.tenant, r, n);
        slot.believed[at(r)] -= n;
        if (!slot.cut) slot.held[at(r)] -= n;
    }

    // With no step under way: what the shares count agrees with what every
    // connection holds (nothing, once it has been cut), and every wait
    // granted or ended has been woken once, unless it was at once.
    void check(const char* when) {
        SCOPED_TRACE(fmt::format("CORVANE_SHARES_SEED={} (threads), {}", seed_, when));
        std::vector<std::unique_lock<std::mutex>> strands;
        for (auto& slot : slots_) strands.emplace_back(slot.strand);
        for (auto& slot : slots_) come_round(slot);
        for (std::size_t i = 0; i < resource_count; ++i) {
            const auto r = static_cast<Resource>(i);
            std::size_t total = 0;
            std::size_t waiting = 0;
            std::vector<std::size_t> by_client(clients_.size(), 0);
            for (const auto& slot : slots_) {
                if (!slot.tenant) continue;
                const auto held = slot.tenant->claimed() ? 0 : slot.held[i];
                total += held;
                const auto k = std::find(clients_.begin(), clients_.end(), groups_[slot.address]) - clients_.begin();
                by_client[static_cast<std::size_t>(k)] += held;
                EXPECT_EQ(slot.tenant->holds(r), held) << resource_name(r) << " of a connection";
                for (const auto& w : slot.waits)
                    if (w.r == r && !w.settled && !w.withdrawn) ++waiting;
            }
            EXPECT_EQ(shares_->held(r), total) << resource_name(r) << " held in all";
            for (std::size_t k = 0; k < clients_.size(); ++k)
                EXPECT_EQ(shares_->held_by(clients_[k], r), by_client[k])
                    << resource_name(r) << " held by " << to_string(clients_[k]);
            EXPECT_EQ(shares_->waiting(r), waiting) << "waiting for " << resource_name(r);
        }
        const auto woken = [&](const Wait& w) {
            const int wakes = w.wakes->load();
            if (w.at_once)
                EXPECT_EQ(wakes, 0) << "a wait granted or ended inside wait() was woken";
            else if (w.either)
                EXPECT_LE(wakes, 1) << "a wait given up was woken more than once";
            else if (w.settled)
                EXPECT_EQ(wakes, 1) << "a wait granted or ended was not woken exactly once";
            else
                EXPECT_EQ(wakes, 0) << "a wait was woken while it waits, or after it was given up";
        };
        for (const auto& slot : slots_)
            for (const auto& w : slot.waits) woken(w);
        for (const auto& ended : done_)
            for (const auto& w : ended) woken(w);
    }

    std::uint64_t seed_;
    std::vector<ClientKey> groups_;
    std::vector<ClientKey> clients_;
    Shares::Limits limits_;
    std::atomic<Clock::rep> now_{0};
    std::unique_ptr<Shares> shares_;
    std::array<Slot, slots> slots_;
    std::array<std::vector<Wait>, slots> done_;  // the waits of connections that left, by slot
};

TEST(SharesModel, ThreadsAtOnceKeepTheSums) {
    for (const auto seed : seeds(4)) {
        SCOPED_TRACE(fmt::format("CORVANE_SHARES_SEED={}", seed));
        Crowd crowd(seed);
        crowd.run(8, 400);
        if (HasFailure()) break;
    }
}

}  // namespace shares_model
}  // namespace corvane::web::http
