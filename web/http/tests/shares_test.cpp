// Who holds what, and who gives way: the rules of web/http/shares.hpp on
// their own, with connections that only record being cut or shed.

#include "web/http/shares.hpp"
#include "web/http/level_line.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/asio/ip/address.hpp>

#include "web/http/connection.hpp"

#include <chrono>
#include <algorithm>
#include <map>
#include <random>
#include <tuple>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::web::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Recorder : Holder {
    int cuts = 0;
    int sheds = 0;
    void cut() override { ++cuts; }
    void shed(Clock::duration) override { ++sheds; }
};

ClientKey client(const char* address) { return client_of(boost::asio::ip::make_address(address)); }

// A connection as the rules see it: its account, what it records, and what
// it is doing.
struct Conn {
    std::shared_ptr<Tenant> tenant;
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
};

Shares::Limits limits(std::size_t slots, std::size_t handshakes = 4, std::size_t answers = 100) {
    Shares::Limits l;
    l.limit = {slots, handshakes, answers, 100};
    return l;
}

Conn join(Shares& shares, const char* address, Standing standing = Standing::idle,
          Clock::duration age = std::chrono::seconds(5)) {
    Conn c;
    c.tenant = shares.join(client(address));
    if (!c.tenant) return c;
    c.tenant->set_holder(c.recorder);
    // An established connection: its handshake done, or a request served.
    c.tenant->proved();
    const auto since = Clock::now() - age;
    EXPECT_TRUE(c.tenant->stand(standing, since));
    c.tenant->progressed(since);
    return c;
}

// Which of the connections were cut, as "a0 b1" (the letter of its client
// in `names`, its place among that client's).
std::string cut_ones(const std::vector<std::pair<char, Conn*>>& conns) {
    std::string out;
    std::map<char, int> seen;
    for (const auto& [name, c] : conns) {
        const int place = seen[name]++;
        if (c->recorder->cuts > 0) out += (out.empty() ? "" : " ") + std::string(1, name) + std::to_string(place);
    }
    return out.empty() ? "none" : out;
}

// A table of connections, then a newcomer: whether it joined, and which
// connections were cut for it.
struct TableCase {
    const char* name;
    // The table's connections: client letter, standing and age; then who asks.
    std::vector<std::tuple<char, Standing, Clock::duration>> table;
    char newcomer;
    const char* cut;
    bool joined;
};

void run_table_cases(const std::vector<TableCase>& cases, const std::map<char, const char*>& addresses) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Shares shares(limits(c.table.size()));
        std::vector<Conn> conns;
        conns.reserve(c.table.size());
        std::vector<std::pair<char, Conn*>> named;
        for (const auto& [who, standing, age] : c.table) {
            conns.push_back(join(shares, addresses.at(who), standing, age));
            ASSERT_TRUE(conns.back().tenant);
            named.emplace_back(who, &conns.back());
        }
        const auto newcomer = shares.join(client(addresses.at(c.newcomer)));
        EXPECT_EQ(newcomer != nullptr, c.joined);
        EXPECT_EQ(cut_ones(named), c.cut);
        EXPECT_LE(shares.held(Resource::slots), c.table.size());
    }
}

TEST(Shares, AFullTableTakesBackFromTheClientHoldingMost) {
    // 'a' 198.51.100.1, 'b' .2, 'c' an IPv6 address.
    const auto old = std::chrono::seconds(5);
    const auto fresh = 100ms;
    const std::vector<TableCase> cases = {
        {"another client gives way from its oldest idle connection",
         {{'a', Standing::idle, 3s}, {'a', Standing::idle, old}, {'a', Standing::idle, 2s}},
         'b',
         "a1",
         true},
        {"a client within its share is not cut: the asker replaces its own",
         {{'a', Standing::idle, 3s}, {'a', Standing::idle, old}, {'b', Standing::idle, 9s}},
         'a',
         "a1",
         true},
        {"a new client takes from the one over its share, not the one within",
         {{'a', Standing::idle, 1s}, {'a', Standing::waiting, 2s}, {'b', Standing::idle, 9s}},
         'c',
         "a0",
         true},
        {"an idle connection before one waiting on its client",
         {{'a', Standing::waiting, old}, {'a', Standing::idle, 2s}, {'a', Standing::waiting, 9s}},
         'b',
         "a1",
         true},
        {"one idle only a moment goes after an older idle one, both before one waiting",
         {{'a', Standing::idle, fresh}, {'a', Standing::idle, 2s}, {'a', Standing::waiting, 9s}},
         'a',
         "a1",
         true},
        {"a download within its share outlasts a flood from another client",
         {{'b', Standing::waiting, 9s}, {'a', Standing::idle, fresh}, {'a', Standing::idle, fresh}},
         'a',
         "a0",
         true},
        {"a connection whose handler runs never gives way",
         {{'a', Standing::working, old}, {'a', Standing::working, old}, {'b', Standing::working, old}},
         'c',
         "none",
         false},
    };
    const std::map<char, const char*> addresses = {{'a', "198.51.100.1"}, {'b', "198.51.100.2"}, {'c', "2001:db8::3"}};
    run_table_cases(cases, addresses);
}

// A host over many addresses of one IPv6 /64 holds the /64's share: a
// newcomer of that /64 is owed its part of it, and comes in at the cost of
// the host (what proved nothing first), never of a visitor of another
// prefix within its share.
TEST(Shares, OneSlash64GivesWayToItsNewcomerAtItsShare) {
    for (const bool proven : {false, true}) {
        SCOPED_TRACE(proven ? "its connections proved something" : "its connections proved nothing");
        Shares shares(limits(4));
        auto visitor = join(shares, "2001:db9::1");
        std::vector<Conn> flood;
        for (const char* a : {"2001:db8:51::1", "2001:db8:51::2", "2001:db8:51::4"}) {
            Conn c;
            c.tenant = shares.join(client(a));
            ASSERT_TRUE(c.tenant);
            c.tenant->set_holder(c.recorder);
            if (proven) c.tenant->proved();
            ASSERT_TRUE(c.tenant->stand(Standing::idle, Clock::now() - (flood.empty() ? 9s : 5s)));
            flood.push_back(std::move(c));
        }
        EXPECT_NE(shares.join(client("2001:db8:51::3")), nullptr);
        EXPECT_EQ(visitor.recorder->cuts, 0);
        EXPECT_EQ(flood[0].recorder->cuts + flood[1].recorder->cuts + flood[2].recorder->cuts, 1);
    }
}

// The client most over its part gives way whatever the table's shape: a
// host holding 100 idle connections from one IPv4 address beside a /48 of
// many /64s, each of its users holding one, gives way to each of 20
// newcomers while it holds more than the /48, however many /64s that has;
// a /48 holding more than the host gives way itself (a prefix counts once).
TEST(Shares, TheMostOverGivesWayWhateverTheTableShape) {
    for (const int nets : {40, 63, 64, 79, 200, 896}) {
        SCOPED_TRACE(fmt::format("a /48 of {} /64s", nets));
        Shares shares(limits(static_cast<std::size_t>(nets) + 100));
        std::vector<Conn> users;
        users.reserve(static_cast<std::size_t>(nets));
        for (int n = 0; n < nets; ++n)
            users.push_back(join(shares, fmt::format("2001:db8:0:{:x}::1", n).c_str(), Standing::idle, 30s));
        std::vector<Conn> hoard;
        hoard.reserve(100);
        for (int i = 0; i < 100; ++i) hoard.push_back(join(shares, "198.51.100.200", Standing::idle, 30s));
        ASSERT_EQ(shares.held(Resource::slots), static_cast<std::size_t>(nets) + 100);
        for (int i = 0; i < 20; ++i) {
            auto newcomer = join(shares, fmt::format("203.0.113.{}", i + 1).c_str(), Standing::idle, 0s);
            EXPECT_TRUE(newcomer.tenant) << "newcomer " << i;
        }
        int users_cut = 0;
        for (const auto& u : users) users_cut += u.recorder->cuts;
        int hoard_cut = 0;
        for (const auto& h : hoard) hoard_cut += h.recorder->cuts;
        EXPECT_EQ(users_cut, nets < 100 ? 0 : 20);
        EXPECT_EQ(hoard_cut, nets < 100 ? 20 : 0);
    }
}

// A request with a valid session is the strongest proof: within its part,
// a signed-in user's connection gives way after an anonymous one like it.
// Limit 9: the /48 of the user, an anonymous neighbour and a busy host
// holds 6 of its 3; each of its three /64s has a share of 1, so the user and
// the neighbour are within theirs, and the host's connections all work.
TEST(Shares, ASignedInUserGivesWayAfterAnonymousOnes) {
    for (const bool vouched : {false, true}) {
        SCOPED_TRACE(vouched ? "the user signed in" : "no one signed in");
        Shares shares(limits(9));
        auto user = join(shares, "2001:db8:0:1::1", Standing::idle, 30s);
        if (vouched) user.tenant->vouch();
        auto anonymous = join(shares, "2001:db8:0:2::1", Standing::idle, 20s);
        std::vector<Conn> busy;
        for (int i = 0; i < 4; ++i) busy.push_back(join(shares, "2001:db8:0:3::1", Standing::working, 10s));
        std::vector<Conn> other;
        for (int i = 0; i < 3; ++i) other.push_back(join(shares, "198.51.100.1", Standing::idle, 10s));
        ASSERT_TRUE(shares.join(client("198.51.100.9")));
        // Alike, the older goes first; signed in, the user stays.
        EXPECT_EQ(user.recorder->cuts, vouched ? 0 : 1);
        EXPECT_EQ(anonymous.recorder->cuts, vouched ? 1 : 0);
    }
}

// Within a /64 each address has its own part, and the prefix counts once:
// an address over its part gives way first, never a neighbour within its
// part, nor a client outside the prefix.
TEST(Shares, EachAddressOfASlash64HasItsOwnShare) {
    // 'n' and 'v' and 'w' are addresses of one /64, 'o' an IPv4 client.
    const auto old = std::chrono::seconds(5);
    const std::vector<TableCase> cases = {
        {"a neighbour over its part replaces its own connection, not its neighbour's",
         {{'v', Standing::idle, 9s},
          {'n', Standing::idle, old},
          {'n', Standing::idle, old},
          {'n', Standing::idle, old},
          {'n', Standing::idle, old},
          {'n', Standing::idle, old},
          {'o', Standing::idle, old},
          {'o', Standing::idle, old}},
         'n',
         "n0",
         true},
        {"the address holding most of the /64 gives way first",
         {{'v', Standing::idle, 9s},
          {'v', Standing::idle, 9s},
          {'n', Standing::idle, old},
          {'n', Standing::idle, old},
          {'n', Standing::idle, old},
          {'w', Standing::idle, old},
          {'o', Standing::idle, old}},
         'w',
         "n0",
         true},
        {"a neighbour within its part does not give way for another address of the /64",
         {{'w', Standing::idle, 9s},
          {'n', Standing::working, old},
          {'n', Standing::working, old},
          {'n', Standing::working, old},
          {'n', Standing::working, old},
          {'n', Standing::working, old},
          {'o', Standing::idle, old},
          {'o', Standing::idle, old}},
         'v',
         "none",
         false},
    };
    const std::map<char, const char*> addresses = {
        {'n', "2001:db8:51::1"}, {'v', "2001:db8:51::2"}, {'w', "2001:db8:51::3"}, {'o', "198.51.100.1"}};
    run_table_cases(cases, addresses);
}

// A host rotating the addresses of its /64 counts once: whatever it holds
// alone, a client outside it, or in another /48, is served its share, and
// only what the host holds gives way for them.
TEST(Shares, AHostRotatingItsAddressesIsHeldToItsShare) {
    Shares shares(limits(8, 4, 100));
    const auto host_holds = [&](Resource r) {
        std::size_t n = 0;
        for (int i = 1; i <= 20; ++i) n += shares.held_by(client(fmt::format("2001:db8:51::{}", i).c_str()), r);
        return n;
    };
    std::vector<Conn> host;
    host.reserve(20);
    for (int i = 1; i <= 20; ++i) {
        // Bare connections, each soon sending a request: none proved anything.
        Conn c;
        c.tenant = shares.join(client(fmt::format("2001:db8:51::{}", i).c_str()));
        if (!c.tenant) continue;
        c.tenant->set_holder(c.recorder);
        (void)c.tenant->stand(Standing::idle, Clock::now() - 5s);
        // It takes its answers steadily: never stalled, never cut for memory.
        c.tenant->progressed();
        (void)shares.take(*c.tenant, Resource::answers, 10);
        host.push_back(std::move(c));
    }
    EXPECT_EQ(host_holds(Resource::slots), 8u);
    auto outside = join(shares, "198.51.100.1", Standing::working, 0s);
    ASSERT_TRUE(outside.tenant);
    // Within its share (half), past the limit while nobody waits.
    EXPECT_TRUE(shares.take(*outside.tenant, Resource::answers, 25));
    auto other_site = join(shares, "2001:db9:52::1", Standing::working, 0s);
    ASSERT_TRUE(other_site.tenant);
    EXPECT_EQ(outside.recorder->cuts, 0);
    EXPECT_EQ(host_holds(Resource::slots), 6u);
}

// Memory: a neighbour holding far over its part, and still taking its
// answers (so never cut), does not refuse an address within its own part;
// in the line, an address of the /64 holding nothing is served before its
// neighbour that holds most.
TEST(Shares, ANeighbourOverItsPartHoldsBackNoAddressWithinItsOwn) {
    {
        Shares shares(limits(8, 4, 100));
        auto neighbour = join(shares, "2001:db8:51::1", Standing::waiting, 0s);
        ASSERT_TRUE(shares.take(*neighbour.tenant, Resource::answers, 90));
        neighbour.tenant->progressed();
        auto victim = join(shares, "2001:db8:51::2", Standing::working, 0s);
        EXPECT_TRUE(shares.take(*victim.tenant, Resource::answers, 20));
        EXPECT_EQ(neighbour.recorder->cuts, 0);
    }
    {
        Shares shares(limits(8, 4, 100));
        auto most = join(shares, "2001:db8:51::1", Standing::waiting, 0s);
        auto next = join(shares, "2001:db8:51::2", Standing::waiting, 0s);
        auto outside = join(shares, "198.51.100.1", Standing::waiting, 0s);
        ASSERT_TRUE(shares.take(*most.tenant, Resource::answers, 40));
        ASSERT_TRUE(shares.take(*next.tenant, Resource::answers, 35));
        ASSERT_TRUE(shares.take(*outside.tenant, Resource::answers, 25));
        for (auto* c : {&most, &next, &outside}) c->tenant->progressed();
        int woken = 0;
        auto waits = shares.wait(most.tenant, Resource::answers, 10, [&] { ++woken; });
        ASSERT_TRUE(waits);
        EXPECT_FALSE(shares.granted(*waits));
        auto nothing = join(shares, "2001:db8:51::3", Standing::working, 0s);
        auto served = shares.wait(nothing.tenant, Resource::answers, 10, [&] { ++woken; });
        ASSERT_TRUE(served);
        EXPECT_TRUE(shares.granted(*served));
        EXPECT_FALSE(shares.granted(*waits));
        (void)shares.withdraw(*waits);
    }
}

// Answer memory: room is taken back only from a client over its share, and
// only what has made no progress lately; a client within its share is
// served whatever others hold; one over its share is refused. Request
// memory a running handler still uses is not taken back.
TEST(Shares, AnswerMemoryComesBackFromStalledHoldersOverTheirShare) {
    struct Case {
        const char* name;
        std::size_t held;
        Standing holder_standing;
        Clock::duration holder_progress;  // ago
        const char* asker;
        std::size_t asked;
        bool taken;
        int cuts;
        int sheds;
        Resource resource = Resource::answers;
        std::optional<Clock::duration> holder_sent{};  // ago: its client sent request bytes
    };
    const std::vector<Case> cases = {
        {"a stalled holder over its share is cut", 90, Standing::waiting, 5s, "198.51.100.2", 20, true, 1, 0},
        {"a holder still taking its answer is not cut", 90, Standing::waiting, 100ms, "198.51.100.2", 20, true, 0, 0},
        {"a holder whose handler runs sheds its unread answers", 90, Standing::working, 5s, "198.51.100.2", 20, true, 0,
         1},
        {"a client over its share is refused", 90, Standing::waiting, 5s, "198.51.100.1", 20, false, 0, 0},
        {"a stalled holder within its share is not cut", 40, Standing::waiting, 5s, "198.51.100.2", 70, false, 0, 0},
        {"a running handler's request body is neither cut nor shed", 90, Standing::working, 5s, "198.51.100.2", 20,
         true, 0, 0, Resource::requests},
        // What a client sends is no progress with its answers.
        {"a client that sends but takes nothing is cut for answers", 90, Standing::waiting, 5s, "198.51.100.2", 20,
         true, 1, 0, Resource::answers, 100ms},
        {"what a client sends keeps its request memory", 90, Standing::waiting, 5s, "198.51.100.2", 20, true, 0, 0,
         Resource::requests, 100ms},
        {"request memory of a client that sends nothing either is cut", 90, Standing::waiting, 5s, "198.51.100.2", 20,
         true, 1, 0, Resource::requests, 5s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Shares shares(limits(8, 4, 100));
        auto holder = join(shares, "198.51.100.1", c.holder_standing, 5s);
        ASSERT_TRUE(shares.take(*holder.tenant, c.resource, c.held));
        holder.tenant->progressed(Clock::now() - c.holder_progress);
        if (c.holder_sent) holder.tenant->sent(Clock::now() - *c.holder_sent);
        auto asker = join(shares, c.asker, Standing::working, 0s);
        EXPECT_EQ(shares.take(*asker.tenant, c.resource, c.asked), c.taken);
        EXPECT_EQ(holder.recorder->cuts, c.cuts);
        EXPECT_EQ(holder.recorder->sheds, c.sheds);
        if (c.cuts > 0) {
            EXPECT_EQ(shares.held_by(client("198.51.100.1"), c.resource), 0u);
        }
    }
}

// A host that spreads what it holds over many addresses of its /64 takes
// no more from another client than over one address: the prefix counts
// once. Each row holds the same in all, over one address and over many.
TEST(Shares, AHostSpreadOverItsAddressesShrinksNoOtherShare) {
    const auto host = [](int i) { return fmt::format("2001:db8:0:1::{:x}", i + 1); };
    for (const int addresses : {1, 12, 100}) {
        SCOPED_TRACE(fmt::format("the host over {} address(es)", addresses));
        {
            // Slots, a table of 16: a victim of another prefix holds 4
            // idle keep-alive connections, the host the rest; a third
            // client connects 6 times.
            Shares shares(limits(16));
            std::vector<Conn> victim;
            for (int i = 0; i < 4; ++i) victim.push_back(join(shares, "2001:db8:0:2::7", Standing::idle, 30s));
            std::vector<Conn> flood;
            for (int i = 0; i < 12; ++i) flood.push_back(join(shares, host(i % addresses).c_str(), Standing::idle, 9s));
            std::vector<std::shared_ptr<Tenant>> third;
            for (int i = 0; i < 6; ++i) third.push_back(shares.join(client("2001:db8:0:3::9")));
            int kept = 0;
            for (const auto& v : victim) kept += v.recorder->cuts == 0 ? 1 : 0;
            EXPECT_EQ(kept, 4);
            EXPECT_EQ(std::count(third.begin(), third.end(), nullptr), 0);
        }
        {
            // Answer memory, 48: a victim holds 18 with no progress for
            // 30 s; the host holds 30 and asks 1 more.
            Shares shares(limits(256, 4, 48));
            auto victim = join(shares, "198.51.100.7", Standing::waiting, 30s);
            ASSERT_TRUE(shares.take(*victim.tenant, Resource::answers, 18));
            victim.tenant->progressed(Clock::now() - 30s);
            std::vector<Conn> flood;
            for (int i = 0; i < addresses; ++i) {
                flood.push_back(join(shares, host(i).c_str(), Standing::waiting, 0s));
                ASSERT_TRUE(
                    shares.take(*flood.back().tenant, Resource::answers, 30 / addresses + (i < 30 % addresses)));
            }
            EXPECT_FALSE(shares.take(*flood.front().tenant, Resource::answers, 1));
            EXPECT_EQ(victim.recorder->cuts, 0);
            EXPECT_EQ(shares.held_by(client("198.51.100.7"), Resource::answers), 18u);
        }
    }
}

// What has proved least gives way first: a newcomer, which has proved
// nothing, never takes the place of a connection that has of a client
// within its part, whatever its prefix holds.
TEST(Shares, ANewcomerNeverDisplacesWhatHasProvedSomething) {
    // 767 addresses of one /64 hold one slot each, a browser of it two.
    Shares shares(limits(769));
    std::vector<Conn> bare;
    bare.reserve(767);
    for (int i = 0; i < 767; ++i) {
        Conn c;
        c.tenant = shares.join(client(fmt::format("2001:db8:0:1::1:{:x}", i).c_str()));
        ASSERT_TRUE(c.tenant);
        c.tenant->set_holder(c.recorder);
        bare.push_back(std::move(c));
    }
    auto browser1 = join(shares, "2001:db8:0:1::b", Standing::idle, 20s);
    auto browser2 = join(shares, "2001:db8:0:1::b", Standing::waiting, 2s);
    for (int i = 0; i < 5; ++i) (void)shares.join(client(fmt::format("2001:db8:0:1::2:{:x}", i).c_str()));
    EXPECT_EQ(browser1.recorder->cuts + browser2.recorder->cuts, 0);
    int bare_cut = 0;
    for (const auto& c : bare) bare_cut += c.recorder->cuts;
    EXPECT_EQ(bare_cut, 5);
}

// A full table held by clients of two /64s of one host churning
// connections that prove nothing: an answer in progress of another client
// is never cut, and that client's new connections come in.
TEST(Shares, AChurningHostCutsNoAnswerInProgress) {
    Shares shares(limits(1024));
    auto answer = join(shares, "2001:db9::7", Standing::waiting, 2s);
    std::vector<std::shared_ptr<Tenant>> flood;
    int refused = 0;
    for (int i = 0; i < 3000; ++i) {
        // Each from a never-used address, each gone a moment later.
        auto t = shares.join(client(fmt::format("2001:db8:0:{}::{:x}", i % 2, i + 1).c_str()));
        if (!t) {
            ++refused;
            continue;
        }
        (void)t->stand(Standing::idle, Clock::now());
        flood.push_back(std::move(t));
        if (i % 50 == 49) {
            EXPECT_TRUE(shares.join(client("2001:db9::7")));
        }
    }
    EXPECT_EQ(answer.recorder->cuts, 0);
    EXPECT_EQ(refused, 0);
    EXPECT_LE(shares.held(Resource::slots), 1024u);
}

// Small limits divide as large ones: a limit of 3 is neither all for one
// prefix nor nothing for a newcomer.
TEST(Shares, ALimitOfThreeIsShared) {
    Shares shares(limits(3));
    auto a = join(shares, "2001:db8:0:1::1", Standing::idle, 9s);
    auto b = join(shares, "2001:db8:0:1::2", Standing::idle, 9s);
    auto c = join(shares, "2001:db8:0:1::3", Standing::idle, 9s);
    // Another prefix's newcomer is within its part: one of the /64's
    // three gives way, the one that has proved least (all alike: the oldest).
    ASSERT_TRUE(shares.join(client("198.51.100.1")));
    EXPECT_EQ(a.recorder->cuts + b.recorder->cuts + c.recorder->cuts, 1);
    // The /64 holding two, the IPv4 client one: a second IPv4 connection is
    // past its part and replaces its own, not the /64's.
    auto v4 = shares.join(client("198.51.100.1"));
    EXPECT_EQ(a.recorder->cuts + b.recorder->cuts + c.recorder->cuts, 1);
    (void)v4;
}

// A holder of answer memory whose client takes a byte now and then keeps
// another client waiting as one that takes nothing: what its client
// acknowledged over a grace or more (5 s) since it began to hold is
// weighed against what it holds (90 of 100), a tenth of it each grace
// being a fair pace. In every case the holder's last byte came a second
// before the ask, within the grace; the asker, another client, asks 20.
TEST(Shares, AnswersTakenByTheByteComeBackToOthers) {
    struct Case {
        const char* name;
        // What its client acknowledged in all, looked at once a second from
        // when the holder began to hold (none: never looked at).
        std::vector<std::uint64_t> acknowledged;
        Clock::duration asked_after;  // since it began to hold
        int cuts;
    };
    const auto counting = [](std::uint64_t from, std::uint64_t each, int seconds) {
        std::vector<std::uint64_t> out;
        for (int k = 0; k <= seconds; ++k) out.push_back(from + each * static_cast<std::uint64_t>(k));
        return out;
    };
    auto fast_start = counting(80, 1, 11);
    fast_start.insert(fast_start.begin(), 0);
    const std::vector<Case> cases = {
        {"a byte a second is cut", counting(0, 1, 12), 12s, 1},
        {"a fast start, then a byte a second, is cut", fast_start, 12s, 1},
        {"a tenth of what it holds each grace is kept", counting(0, 2, 12), 12s, 0},
        {"nothing taken within the grace of its start is kept", counting(0, 0, 4), 4s, 0},
        {"a fast start is kept while the pace still spans it", fast_start, 7s, 0},
        {"a holder never looked at is judged by its last byte", {}, 12s, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto l = limits(8, 4, 100);
        auto now = Clock::now();
        l.now = [&now] { return now; };
        Shares shares(l);
        const auto start = now;
        auto holder = std::make_shared<Recorder>();
        auto tenant = shares.join(client("198.51.100.1"));
        ASSERT_TRUE(tenant);
        tenant->set_holder(holder);
        ASSERT_TRUE(tenant->stand(Standing::waiting, start));
        tenant->progressed(start);
        ASSERT_TRUE(shares.take(*tenant, Resource::answers, 90));
        for (std::size_t k = 0; k < c.acknowledged.size() && std::chrono::seconds(k) <= c.asked_after; ++k) {
            now = start + std::chrono::seconds(k);
            tenant->acknowledged(c.acknowledged[k], now);
        }
        now = start + c.asked_after;
        tenant->progressed(now - 1s);
        auto asker = shares.join(client("198.51.100.2"));
        ASSERT_TRUE(asker);
        ASSERT_TRUE(asker->stand(Standing::working, now));
        EXPECT_TRUE(shares.take(*asker, Resource::answers, 20));
        EXPECT_EQ(holder->cuts, c.cuts);
        EXPECT_EQ(shares.held_by(client("198.51.100.1"), Resource::answers), c.cuts > 0 ? 0u : 90u);
    }
}

// TLS handshakes in progress: a client opening them faster than it
// finishes them gives way to itself, oldest first; others keep theirs.
TEST(Shares, HandshakesInProgressAreBoundedPerClient) {
    Shares shares(limits(16, 3));
    auto other = join(shares, "198.51.100.2", Standing::idle, 9s);
    ASSERT_TRUE(shares.take(*other.tenant, Resource::handshakes, 1));
    auto older = join(shares, "198.51.100.1", Standing::idle, 5s);
    auto newer = join(shares, "198.51.100.1", Standing::idle, 2s);
    ASSERT_TRUE(shares.take(*older.tenant, Resource::handshakes, 1));
    ASSERT_TRUE(shares.take(*newer.tenant, Resource::handshakes, 1));
    auto third = join(shares, "198.51.100.1", Standing::idle, 0s);
    EXPECT_TRUE(shares.take(*third.tenant, Resource::handshakes, 1));
    EXPECT_EQ(older.recorder->cuts, 1);
    EXPECT_EQ(newer.recorder->cuts, 0);
    EXPECT_EQ(other.recorder->cuts, 0);
    EXPECT_EQ(shares.held(Resource::handshakes), 3u);
}

// What a connection held goes back when it leaves, and a connection that
// was chosen to give way takes nothing more.
TEST(Shares, LeavingAndGivingWayReturnEverything) {
    Shares shares(limits(2));
    auto a = join(shares, "198.51.100.1", Standing::idle, 9s);
    ASSERT_TRUE(shares.take(*a.tenant, Resource::answers, 40));
    ASSERT_TRUE(shares.take(*a.tenant, Resource::requests, 30));
    shares.leave(*a.tenant);
    for (auto r : {Resource::slots, Resource::answers, Resource::requests}) EXPECT_EQ(shares.held(r), 0u);
    auto b = join(shares, "198.51.100.1", Standing::idle, 9s);
    auto c = join(shares, "198.51.100.1", Standing::idle, 5s);
    ASSERT_TRUE(shares.join(client("198.51.100.1")));
    EXPECT_EQ(b.recorder->cuts, 1);
    EXPECT_FALSE(b.tenant->stand(Standing::working, Clock::now()));
    EXPECT_FALSE(shares.take(*b.tenant, Resource::answers, 1));
    shares.give(*b.tenant, Resource::answers, 5);  // a late release changes nothing
    EXPECT_EQ(shares.held(Resource::slots), 2u);
}

}  // namespace
}  // namespace corvane::web::http

namespace corvane::web::http {
namespace {

// Requests waiting for answer memory are granted in turn by the release
// that makes room: the clients holding the least first, level by level,
// then in order of arrival; a newcomer leaves room for the whole line
// rather than pass it, and one that gives up leaves it.
TEST(Shares, RequestsWaitingForRoomAreServedInTurn) {
    struct Case {
        const char* name;
        // What each client holds of the 100 bytes before anyone waits.
        std::vector<std::pair<char, std::size_t>> holding;
        // Who joins the line, in order, each asking for 30 bytes.
        std::string line;
        std::size_t freed;         // what one holder then gives back
        const char* served;        // who takes in turn, in order of asking again
        std::size_t newcomer = 0;  // then a new connection of 'a' asks this much outside the line
        bool newcomer_taken = false;
    };
    const std::vector<Case> cases = {
        {"the client holding least goes first", {{'a', 60}, {'b', 10}, {'c', 30}}, "ab", 30, "b"},
        {"ties go in order of arrival", {{'a', 80}, {'b', 10}, {'c', 10}}, "cb", 50, "c"},
        // Two sites hold as much: the earlier goes first, whatever the other
        // holds in the net of its waiter (spreading over nets buys nothing).
        {"a tie between sites goes to the earlier, not the wider spread",
         {{'a', 50}, {'d', 20}, {'e', 10}, {'f', 10}},
         "df",
         30,
         "d"},
        {"room for two serves both", {{'a', 60}, {'b', 10}, {'c', 30}}, "cb", 60, "bc"},
        {"a newcomer does not pass the line", {{'a', 60}, {'b', 10}, {'c', 30}}, "b", 20, "", 10, false},
        {"with no line a newcomer takes the room", {{'a', 60}, {'b', 10}, {'c', 30}}, "", 20, "", 10, true},
    };
    const std::map<char, const char*> addresses = {{'a', "198.51.100.1"},    {'b', "198.51.100.2"},
                                                   {'c', "198.51.100.3"},    {'d', "2001:db8:1:1::1"},
                                                   {'e', "2001:db8:2:1::1"}, {'f', "2001:db8:2:2::1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto l = limits(16);
        l.limit[static_cast<std::size_t>(Resource::answers)] = 100;
        Shares shares(l);
        std::map<char, Conn> conns;
        // Working connections that make progress: nobody is cut here.
        for (const auto& [name, held] : c.holding) {
            conns[name] = join(shares, addresses.at(name), Standing::working, 0ms);
            shares.add(*conns[name].tenant, Resource::answers, held);
        }
        // Each waiter is woken when it is granted: the turn decides, in
        // the order of the grants.
        std::string woken;
        std::vector<std::shared_ptr<Waiter>> waiters;
        for (const char name : std::string(c.line))
            waiters.push_back(
                shares.wait(conns[name].tenant, Resource::answers, 30, [&woken, name] { woken += name; }));
        EXPECT_EQ(woken, "");
        shares.give(*conns['a'].tenant, Resource::answers, c.freed);
        EXPECT_EQ(woken, c.served);
        if (c.newcomer > 0) {
            auto newcomer = join(shares, addresses.at('a'), Standing::working, 0ms);
            EXPECT_EQ(shares.take(*newcomer.tenant, Resource::answers, c.newcomer), c.newcomer_taken);
        }
        for (const auto& waiter : waiters) (void)shares.withdraw(*waiter);
        EXPECT_EQ(shares.waiting(Resource::answers), 0u);
        for (auto& [name, conn] : conns) EXPECT_EQ(conn.recorder->cuts + conn.recorder->sheds, 0);
    }
}

// How a wait ends: each way leaves the line at once, and what is given
// back serves it in turn; a waiter behind it within its share is not held up
// meanwhile.
TEST(Shares, AWaitEndsAtOnceAndLeavesNothingBehind) {
    struct Case {
        const char* name;
        // What ends the first waiter (of client 'b', asking 60 of the 100
        // that 'a' holds 80 of: past its share of a half): "withdraw",
        // "leave", "claim" (its connection chosen to give way), "give"
        // (room comes back).
        std::string ending;
        bool granted;  // the first waiter got its room
        bool woken;    // its wake was called
    };
    const std::vector<Case> cases = {
        {"a waiter that gives up leaves the line", "withdraw", false, false},
        {"a closed connection's waiter leaves with it", "leave", false, true},
        {"a waiter whose connection gives way is ended", "claim", false, true},
        {"room given back is granted in turn", "give", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Shares shares(limits(8, 4, 100));
        auto a = join(shares, "198.51.100.1", Standing::working, 0ms);
        ASSERT_TRUE(shares.take(*a.tenant, Resource::answers, 80));
        auto b = join(shares, "198.51.100.2", Standing::waiting, 9s);
        auto c2 = join(shares, "198.51.100.3", Standing::working, 0ms);
        bool b_woken = false;
        auto first = shares.wait(b.tenant, Resource::answers, 60, [&] { b_woken = true; });
        // 'c' asks 20: no room beside the first's 60, but within its share.
        auto second = shares.wait(c2.tenant, Resource::answers, 20, [] {});
        ASSERT_TRUE(first && second);
        EXPECT_FALSE(shares.granted(*first));
        EXPECT_TRUE(shares.granted(*second));
        EXPECT_TRUE(second->at_once());
        if (c.ending == "withdraw") {
            EXPECT_FALSE(shares.withdraw(*first));
        } else if (c.ending == "leave") {
            shares.leave(*b.tenant);
        } else if (c.ending == "claim") {
            // A newcomer of b's own fills the table of 8 slots: b's idle one gives way.
            std::vector<Conn> more;
            for (int i = 0; i < 6; ++i) more.push_back(join(shares, "198.51.100.2", Standing::waiting, 1s));
            EXPECT_EQ(b.recorder->cuts, 1);
        } else {
            shares.give(*a.tenant, Resource::answers, 70);
        }
        EXPECT_EQ(shares.granted(*first), c.granted);
        EXPECT_EQ(b_woken, c.woken);
        if (c.granted) {
            EXPECT_EQ(shares.held_by(client("198.51.100.2"), Resource::answers), 60u);
        }
        (void)shares.withdraw(*first);
        (void)shares.withdraw(*second);
        EXPECT_EQ(shares.waiting(Resource::answers), 0u);
    }
}

// A client within its share may take room past the limit, but not past a
// request of its own that waits: its small requests would starve its large
// one. An ask larger than all there is is refused at once, not after the wait.
TEST(Shares, NoOnePassesItsOwnWaiterAndAnImpossibleAskIsRefused) {
    Shares shares(limits(8, 4, 100));
    auto holder = join(shares, "198.51.100.1", Standing::waiting, 0ms);  // progressing: not cut
    ASSERT_TRUE(shares.take(*holder.tenant, Resource::answers, 98));
    auto small = join(shares, "198.51.100.2", Standing::working, 0ms);
    EXPECT_TRUE(shares.take(*small.tenant, Resource::answers, 5));         // within its share, past the limit
    auto large = shares.wait(small.tenant, Resource::answers, 48, [] {});  // past its share
    ASSERT_TRUE(large);
    EXPECT_FALSE(shares.granted(*large));
    EXPECT_FALSE(shares.take(*small.tenant, Resource::answers, 5));  // behind its own waiter
    EXPECT_EQ(shares.wait(small.tenant, Resource::answers, 101, [] {}), nullptr);
    shares.give(*holder.tenant, Resource::answers, 60);
    EXPECT_TRUE(shares.granted(*large));
    EXPECT_TRUE(shares.withdraw(*large));  // granted: the caller's to keep
    EXPECT_EQ(holder.recorder->cuts + holder.recorder->sheds, 0);
}

// A wait granted at once inside wait() is not woken; everyone else granted
// or ended by the same step is, once. Limit 100: A (80, its client taking)
// waits for 30 more; B waits for 60; A's client stops; a second later C's
// wait for 10 looks for room: A is cut, its wait ended, B granted, C
// granted at once.
TEST(Shares, EveryoneGrantedOrEndedBesideAnAtOnceGrantIsWoken) {
    auto now = Clock::now();
    auto l = limits(8, 4, 100);
    l.now = [&now] { return now; };
    Shares shares(l);
    auto a = join(shares, "198.51.100.1", Standing::waiting, 0s);
    auto b = join(shares, "198.51.100.2", Standing::idle, 0s);
    auto c = join(shares, "198.51.100.3", Standing::idle, 0s);
    ASSERT_TRUE(shares.take(*a.tenant, Resource::answers, 80));
    a.tenant->progressed(now);
    std::map<char, int> woken;
    const auto wake = [&woken](char who) { return [&woken, who] { ++woken[who]; }; };
    auto a_more = shares.wait(a.tenant, Resource::answers, 30, wake('a'));
    auto b_wait = shares.wait(b.tenant, Resource::answers, 60, wake('b'));
    ASSERT_TRUE(a_more && b_wait);
    EXPECT_FALSE(a_more->at_once() || b_wait->at_once());
    now += 10s;  // A's progress is 10 s old; the last look was 10 s ago
    auto c_wait = shares.wait(c.tenant, Resource::answers, 10, wake('c'));
    ASSERT_TRUE(c_wait);
    EXPECT_EQ(a.recorder->cuts, 1);
    EXPECT_TRUE(shares.ended(*a_more));
    EXPECT_TRUE(shares.granted(*b_wait));
    EXPECT_TRUE(shares.granted(*c_wait));
    EXPECT_TRUE(c_wait->at_once());
    EXPECT_EQ(woken, (std::map<char, int>{{'a', 1}, {'b', 1}}));
    EXPECT_EQ(shares.held(Resource::answers), 70u);
}

// A connection asked to shed may free nothing (its answers all made
// progress lately): the search for room goes on past it to the next client
// over its share. X (working) and Y (waiting) hold 50 and 40 of 100, both
// stalled; Z asks for 40, past its share of a third.
TEST(Shares, AShedThatMayFreeNothingDoesNotEndTheSearch) {
    for (const bool waits : {false, true}) {
        SCOPED_TRACE(waits ? "waiting for room" : "taking room");
        Shares shares(limits(8, 4, 100));
        auto x = join(shares, "198.51.100.1", Standing::working, 9s);
        auto y = join(shares, "198.51.100.2", Standing::waiting, 9s);
        auto z = join(shares, "198.51.100.3", Standing::working, 0s);
        ASSERT_TRUE(shares.take(*x.tenant, Resource::answers, 50));
        ASSERT_TRUE(shares.take(*y.tenant, Resource::answers, 40));
        if (waits) {
            auto w = shares.wait(z.tenant, Resource::answers, 40, [] {});
            ASSERT_TRUE(w);
            EXPECT_TRUE(shares.granted(*w));
            EXPECT_TRUE(shares.withdraw(*w));
        } else {
            EXPECT_TRUE(shares.take(*z.tenant, Resource::answers, 40));
        }
        EXPECT_EQ(x.recorder->sheds, 1);
        EXPECT_EQ(x.recorder->cuts, 0);
        EXPECT_EQ(y.recorder->cuts, 1);
        EXPECT_EQ(shares.held(Resource::answers), 90u);
    }
}

}  // namespace
}  // namespace corvane::web::http

namespace corvane::web::http {
namespace {

// The reset buckets: each address has its own, its /64 and its /48 one of
// their own, larger.
TEST(ResetBuckets, EachAddressHasItsBucketAndItsPrefixesTheirs) {
    using detail::ResetBuckets;
    constexpr std::optional<Level> taken;
    struct Case {
        const char* name;
        // Resets at one moment, in order: an address, how many, what the last gets.
        std::vector<std::tuple<const char*, int, std::optional<Level>>> resets;
    };
    const std::vector<Case> cases = {
        {"a neighbour resetting all it may costs the other addresses of its /64 nothing",
         {{"2001:db8:51::1", 64, taken}, {"2001:db8:51::1", 1, Level::address}, {"2001:db8:51::2", 64, taken}}},
        {"a host spending its /64's bucket costs a client outside the /64 nothing",
         {{"2001:db8:51::1", 64, taken},
          {"2001:db8:51::2", 64, taken},
          {"2001:db8:51::3", 64, taken},
          {"2001:db8:51::4", 64, taken},
          {"198.51.100.1", 64, taken},
          {"2001:db8:52::1", 64, taken}}},
        // The /64's burst among the 6 holding it (::a's turn held with
        // those of the others it does not know): 42 each, ::9's first turn
        // among them.
        {"at the /64's bound an address it knows within its part is served, in debt; one past its part is not",
         {{"2001:db8:51::9", 1, taken},
          {"2001:db8:51::1", 64, taken},
          {"2001:db8:51::2", 64, taken},
          {"2001:db8:51::3", 64, taken},
          {"2001:db8:51::4", 63, taken},
          {"2001:db8:51::4", 1, Level::net},
          {"2001:db8:51::a", 1, taken},
          {"2001:db8:51::9", 42, Level::net}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ResetBuckets buckets;
        const auto now = Clock::now();
        for (const auto& [address, count, last] : c.resets) {
            SCOPED_TRACE(address);
            for (int i = 1; i < count; ++i) ASSERT_EQ(buckets.take(client(address), now), taken);
            EXPECT_EQ(buckets.take(client(address), now), last);
        }
    }
    // Fresh addresses of a host rotating them take one each while the /64's
    // turns last, then none.
    ResetBuckets buckets;
    const auto now = Clock::now();
    const auto fresh = [&](ResetBuckets& b, const std::string& prefix) {
        int served = 0;
        for (int i = 1; i <= 400; ++i)
            if (!b.take(client(fmt::format("{}{:x}", prefix, i).c_str()), now)) ++served;
        return served;
    };
    EXPECT_EQ(fresh(buckets, "2001:db8:51::"), static_cast<int>(ResetBuckets::net.burst));
    EXPECT_EQ(buckets.take(client("198.51.100.1"), now), taken);
    // A host rotating its addresses is held to the /64's bucket: past it,
    // the addresses the /64 does not know share one part of its burst (of
    // 5 holding: four addresses that spent it, and the never seen), 51
    // turns, then none.
    ResetBuckets net;
    for (const auto* address : {"2001:db8:51::1", "2001:db8:51::2", "2001:db8:51::3", "2001:db8:51::4"})
        for (int i = 0; i < 64; ++i) ASSERT_EQ(net.take(client(address), now), taken);
    EXPECT_EQ(fresh(net, "2001:db8:51::1:"), 51);
    // Its /64s together are held to its /48's bucket, four /64s' worth:
    // past it, the /64s it does not know share one part (of 5 holding, as
    // above), 204 turns, then none.
    ResetBuckets site;
    for (int n = 1; n <= 4; ++n)
        EXPECT_EQ(fresh(site, fmt::format("2001:db8:51:{:x}::", n)), static_cast<int>(ResetBuckets::net.burst));
    int fresh_nets = 0;
    for (int n = 5; n < 400; ++n)
        if (!site.take(client(fmt::format("2001:db8:51:{:x}::1", n).c_str()), now)) ++fresh_nets;
    EXPECT_EQ(fresh_nets, 204);
    EXPECT_EQ(site.take(client("2001:db8:52:5::1"), now), taken);
}

// A host resetting 40 a second from fresh addresses of a /64 beside a
// neighbour its /64 knows (it reset before), whose browser cancels 3
// started requests every 5 s: the neighbour is never refused, the host is.
TEST(ResetBuckets, AHostRotatingItsAddressesCostsItsNeighbourNothing) {
    using detail::ResetBuckets;
    const auto refused = [](ResetBuckets& b, const ClientKey& k, Clock::time_point at) {
        return b.take(k, at).has_value();
    };
    ResetBuckets buckets;
    auto now = Clock::now();
    const auto neighbour = client("2001:db8:51::1");
    ASSERT_FALSE(refused(buckets, neighbour, now));
    int host_refused = 0;
    int neighbour_refused = 0;
    for (int i = 0; i < 2400; ++i) {
        now += std::chrono::milliseconds(25);
        if (refused(buckets, client(fmt::format("2001:db8:51::1:{:x}", i + 1).c_str()), now)) ++host_refused;
        if (i % 200 < 3 && refused(buckets, neighbour, now)) ++neighbour_refused;
    }
    EXPECT_EQ(neighbour_refused, 0) << "of 36";
    EXPECT_GT(host_refused, 0) << "of 2400";
}

}  // namespace
}  // namespace corvane::web::http

namespace corvane::web::http {
namespace {

// The engine's client is the whole address, named whole in the log, within
// its /64 and /48; an IPv4-mapped address is its IPv4 address.
TEST(Shares, AClientIsItsWholeAddress) {
    const auto v6 = client("2001:db8:51::7");
    EXPECT_EQ(to_string(v6), "2001:db8:51::7");
    EXPECT_NE(v6, client("2001:db8:51::8"));
    EXPECT_EQ(to_string(v6.net()), "2001:db8:51::/64");
    EXPECT_EQ(v6.net(), client("2001:db8:51::8").net());
    EXPECT_EQ(client("::ffff:198.51.100.7"), client("198.51.100.7"));
    EXPECT_EQ(to_string(client("::ffff:198.51.100.7")), "198.51.100.7");
    EXPECT_EQ(client("198.51.100.7").net(), client("198.51.100.7").address());
    // A zone counts for a link-local address only.
    EXPECT_EQ(*client_of(std::string_view("2001:db8:51::7%2")), v6);
}

}  // namespace
}  // namespace corvane::web::http

namespace corvane::web::http {
namespace {

// The line's first, found level by level without a sort, is the first of
// its sorted order: one order, ties at every level included (ranks of 0 or
// 1; four sites of three nets of four addresses, some with two waiters).
TEST(LevelLine, ItsFirstIsTheFirstOfItsOrder) {
    std::mt19937 random(7);
    for (int round = 0; round < 500; ++round) {
        std::vector<ClientKey> clients;
        for (int s = 0; s < 4; ++s)
            for (int n = 0; n < 3; ++n)
                for (int a = 1; a <= 4; ++a)
                    for (unsigned k = random() % 4; k > 1; --k)
                        clients.push_back(client(fmt::format("2001:db8:{}:{}::{}", s, n, a).c_str()));
        std::shuffle(clients.begin(), clients.end(), random);
        std::map<Prefix, std::uint64_t> ranks;
        for (const auto& c : clients)
            for (const auto level : {Level::site, Level::net, Level::address})
                ranks.try_emplace(c.at(level), random() % 2);
        const auto rank = [&](const ClientKey& c, Level level) { return ranks.at(c.at(level)); };
        LevelLine<std::size_t> sorted;
        LevelLine<std::size_t> chosen;
        for (std::size_t i = 0; i < clients.size(); ++i) {
            sorted.add(clients[i], i, i);
            chosen.add(clients[i], i, i);
        }
        const auto& order = sorted.order(rank);
        const auto* first = chosen.first(rank);
        if (order.empty()) {
            ASSERT_EQ(first, nullptr);
            continue;
        }
        ASSERT_NE(first, nullptr);
        ASSERT_EQ(first->item, order.front().item) << "round " << round;
    }
}

}  // namespace
}  // namespace corvane::web::http
