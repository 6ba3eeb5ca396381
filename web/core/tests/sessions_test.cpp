// Sessions and request tokens: a browser (its cookie jar) against the store,
// with a clock the tests move.

#include "web/core/sessions.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <thread>

#include "web/core/forms.hpp"
#include "web/core/peer.hpp"

namespace corvane::web::sessions {
namespace {

// Time stands still unless a test adds to now, so expiry and eviction order don't depend on how
// fast the tests run.
struct FakeClock {
    SessionStore::Clock::time_point now = SessionStore::Clock::time_point{} + std::chrono::hours(1000);
};

// The store reads the time through a reference to clock, so the clock must outlive the store. The
// tests keep to this by declaring the clock first.
SessionStore::Options options(FakeClock& clock, std::size_t max_sessions = max_stored_sessions, bool secure = false) {
    SessionStore::Options o;
    o.secure_cookie = secure;
    o.max_sessions = max_sessions;
    o.now = [&clock] { return clock.now; };
    return o;
}

// A browser's cookie jar of one cookie, and the address it sends from.
struct Browser {
    std::string cookie;  // "corvane_session=..." or empty
    std::string address;

    Session open(SessionStore& store) const { return store.load(cookie, address); }
    // Applies a Set-Cookie answer as a browser would. No header leaves the jar as it is; otherwise
    // the text before the first ';' is kept as the new cookie. "Max-Age=0" clears the jar, and the
    // usual "Max-Age=28800" doesn't contain that text, so a plain search is enough to tell the two
    // apart.
    void receive(const std::optional<std::string>& set_cookie) {
        if (!set_cookie) return;
        const std::string pair = set_cookie->substr(0, set_cookie->find(';'));
        if (set_cookie->find("Max-Age=0") != std::string::npos)
            cookie.clear();
        else
            cookie = pair;
    }
    // One request: `handler` works on the view; the answer has `status`.
    template <class F>
    auto request(SessionStore& store, int status, F&& handler) {
        // The order is load, handler, save: the status given to save decides whether the handler's
        // changes are kept. The handler's result is stored in a variable, so it can't return void;
        // handlers with nothing to report return 0.
        Session session = open(store);
        auto result = handler(session);
        receive(store.save(session, status));
        return result;
    }
    std::string render_page(SessionStore& store) {
        // The token is dereferenced without a check, so this helper suits only stores whose random
        // source works.
        return request(store, 200, [](Session& s) { return *s.issue_csrf(); });
    }
    // The default 303 is no server error, so a token spent here stays spent. Passing a 5xx status
    // would give it back.
    bool submit(SessionStore& store, const std::string& token, int status = 303) {
        return request(store, status, [&](Session& s) { return s.consume_csrf(token); });
    }
};

TEST(Tokens, AreTwentyTwoCharactersOfStandardBase64) {
    FakeClock clock;
    SessionStore store(options(clock));
    Browser browser;
    // All fifty pages belong to one session, so the loop also runs far past the number of tokens a
    // session keeps.
    for (int i = 0; i < 50; ++i) {
        const std::string token = browser.render_page(store);
        ASSERT_EQ(token.size(), token_length);
        // Padding with '=' would fail this check. The cast is needed because std::isalnum is
        // undefined for negative char values.
        for (char c : token) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/') << token;
    }
}

TEST(Tokens, NinthRenderPushesOutTheFirstAndEachOtherWorksOnce) {
    FakeClock clock;
    SessionStore store(options(clock));
    Browser browser;
    std::vector<std::string> tokens;
    // A session holds eight tokens, so the ninth page leaves tokens[1] to tokens[8] in the list.
    for (int i = 0; i < 9; ++i) tokens.push_back(browser.render_page(store));
    EXPECT_FALSE(browser.submit(store, tokens[0])) << "the ninth token pushed the first one out";
    for (int i = 1; i < 9; ++i) {
        EXPECT_TRUE(browser.submit(store, tokens[i])) << i;
        // After the last round's first submission the session has no entries left and the jar is
        // empty, so that repeat arrives without a session and must be refused as well.
        EXPECT_FALSE(browser.submit(store, tokens[i])) << "a second submission of form " << i;
    }
}

TEST(Tokens, LengthAndRawPlusNeverMatch) {
    FakeClock clock;
    SessionStore store(options(clock));
    Browser browser;
    std::string token;
    // A token with a "+" in it, to send it raw.
    for (int i = 0; i < 500 && token.find('+') == std::string::npos; ++i) token = browser.render_page(store);
    // If the characters are evenly spread, about three tokens in ten contain a "+", so 500 tries
    // without one are practically impossible.
    ASSERT_NE(token.find('+'), std::string::npos);
    // One character too few and, below, one too many. Neither attempt may spend the real token,
    // because the last submission of this test still needs it.
    EXPECT_FALSE(browser.submit(store, token.substr(1)));
    EXPECT_FALSE(browser.submit(store, token + "A"));
    // Form decoding turns the raw "+" into a space, so this value has the right length but the
    // wrong content.
    auto raw = forms::read_form<forms::CsrfForm>("application/x-www-form-urlencoded", "csrf_token=" + token);
    ASSERT_TRUE(raw);
    EXPECT_FALSE(browser.submit(store, raw->csrf_token)) << "a raw + reads as a space";
    // percent_encode writes the "+" as %2B, which decodes back to "+", so the token arrives
    // unchanged.
    auto encoded = forms::read_form<forms::CsrfForm>("application/x-www-form-urlencoded",
                                                     "csrf_token=" + forms::percent_encode(token));
    ASSERT_TRUE(encoded);
    EXPECT_TRUE(browser.submit(store, encoded->csrf_token));
}

// Checks that a 5xx answer undoes the whole request: the spent token comes back, while the newly
// issued token and the notice are dropped.
TEST(Tokens, AServerErrorKeepsTheTokenAndStoresNothing) {
    FakeClock clock;
    SessionStore store(options(clock));
    Browser browser;
    const std::string token = browser.render_page(store);
    // The handler spends the token, issues another and sets a notice, then answers 503.
    browser.request(store, 503, [&](Session& s) {
        EXPECT_TRUE(s.consume_csrf(token));
        EXPECT_TRUE(s.issue_csrf());
        s.set_flash("changed");
        return 0;
    });
    // Looks through a fresh view. Two tokens here would mean that the one issued during the failed
    // request was stored.
    EXPECT_EQ(browser.open(store).tokens(), std::vector<std::string>{token});
    EXPECT_EQ(browser.request(store, 200, [](Session& s) { return s.take_flash(); }), "");
    EXPECT_TRUE(browser.submit(store, token)) << "the same form can be sent again";
    // The two ends of the server error range. Each round needs a fresh token, because the
    // submission after the failed request really spends it.
    for (int status : {500, 599}) {
        const std::string t = browser.render_page(store);
        // The spend succeeds inside the request even though the status will undo it: it takes
        // effect at once, and save gives the token back.
        EXPECT_TRUE(browser.request(store, status, [&](Session& s) { return s.consume_csrf(t); }));
        EXPECT_TRUE(browser.submit(store, t)) << status;
    }
}

TEST(Tokens, AReturnedTokenKeepsItsPlaceAmongNewerOnes) {
    FakeClock clock;
    SessionStore store(options(clock));
    Browser browser;
    std::vector<std::string> tokens;
    // Fills the list to its limit of eight, so that whether there is room later depends only on
    // the spend below.
    for (int i = 0; i < 8; ++i) tokens.push_back(browser.render_page(store));
    Session failing = browser.open(store);
    // The spend leaves seven stored tokens, 1 to 7. The page rendered next adds tokens[8] and
    // pushes nothing out. The 503 then puts tokens[0] back in front, which makes nine, and the
    // oldest is dropped: tokens[0] itself.
    ASSERT_TRUE(failing.consume_csrf(tokens[0]));
    // Meanwhile another page is rendered: with the first token spent there is room.
    tokens.push_back(browser.render_page(store));
    (void)store.save(failing, 503);
    // Put back as the oldest it was, the list is over 8 again and it goes first.
    EXPECT_FALSE(browser.submit(store, tokens[0]));
    // The newest token must survive the return. Had the list been cut at its other end, this
    // page's form would have stopped working.
    EXPECT_TRUE(browser.submit(store, tokens[8]));
}

TEST(Tokens, OverlappingRequestsKeepEachOthersTokens) {
    FakeClock clock;
    SessionStore store(options(clock));
    Browser browser;
    const std::string first = browser.render_page(store);
    // Two pages of one session render at once: each view sees only its own new token.
    Session a = browser.open(store);
    // Both views are loaded before either is changed, so each starts from a list that holds only
    // first.
    Session b = browser.open(store);
    const std::string ta = *a.issue_csrf();
    const std::string tb = *b.issue_csrf();
    // This view has first and ta. It doesn't show tb, since issuing a token changes only the
    // issuing view until it is saved.
    EXPECT_EQ(a.tokens().size(), 2u);
    browser.receive(store.save(a, 200));
    // Saving b must add its change to what is stored by now. If it wrote back its own list as
    // loaded, ta would be lost and the next submission would fail.
    browser.receive(store.save(b, 200));
    EXPECT_TRUE(browser.submit(store, ta));
    EXPECT_TRUE(browser.submit(store, tb));
    EXPECT_TRUE(browser.submit(store, first));
}

TEST(Tokens, TwoSubmissionsRacingWithOneTokenPassOnce) {
    FakeClock clock;
    SessionStore store(options(clock));
    Browser browser;
    const std::string token = browser.render_page(store);
    Session a = browser.open(store);
    Session b = browser.open(store);
    EXPECT_TRUE(a.consume_csrf(token));
    // b was loaded while the token was still valid, and a has not been saved yet. The refusal
    // shows that a spend is settled in the store at the moment of the call, not in the view or at
    // save.
    EXPECT_FALSE(b.consume_csrf(token));
    (void)store.save(a, 303);
    (void)store.save(b, 403);
}

TEST(Tokens, ASessionWithASpendInFlightIsNotRemovedAsEmpty) {
    FakeClock clock;
    SessionStore store(options(clock));
    Browser browser;
    const std::string token = browser.render_page(store);
    browser.request(store, 303, [](Session& s) {
        s.set_flash("notice");
        return 0;
    });
    // Sign-in spends the last token; meanwhile another page takes the notice.
    Session login = browser.open(store);
    // From here the stored session holds only the notice, as its one token is out with this
    // unsaved view.
    ASSERT_TRUE(login.consume_csrf(token));
    // Taking the notice leaves the stored session with no entries, which normally ends it. The
    // spend by login is still undecided, so the session has to stay; otherwise the save below
    // would find nothing to sign in.
    EXPECT_EQ(browser.request(store, 200, [](Session& s) { return s.take_flash(); }), "notice");
    login.sign_in(LoginState{"admin", "hash"});
    browser.receive(store.save(login, 303));
    EXPECT_EQ(browser.open(store).login(), (LoginState{"admin", "hash"}));
}

TEST(Tokens, ConsumingTheLastTokenEndsAnEmptySession) {
    FakeClock clock;
    SessionStore store(options(clock));
    Browser browser;
    const std::string token = browser.render_page(store);
    // Rendering the page created the session; merely loading one that doesn't exist stores
    // nothing.
    EXPECT_EQ(store.size(), 1u);
    EXPECT_FALSE(browser.cookie.empty());
    EXPECT_TRUE(browser.submit(store, token));
    // The token was the only entry: no login, no notice. Spending it therefore removes the session
    // itself, not just the token.
    EXPECT_EQ(store.size(), 0u);
    EXPECT_TRUE(browser.cookie.empty()) << "a session left with no entries loses its cookie";
    const std::string next = browser.render_page(store);
    EXPECT_TRUE(browser.submit(store, next)) << "the next page starts a new list";
}

TEST(Flash, IsShownOnceAndANewerNoticeSurvivesAnOlderTake) {
    FakeClock clock;
    SessionStore store(options(clock));
    Browser browser;
    browser.render_page(store);
    browser.request(store, 303, [](Session& s) {
        s.set_flash("Device updated");
        return 0;
    });
    EXPECT_EQ(browser.request(store, 200, [](Session& s) { return s.take_flash(); }), "Device updated");
    // Saving the earlier request cleared the notice, so the second page gets an empty string and
    // not the same text again.
    EXPECT_EQ(browser.request(store, 200, [](Session& s) { return s.take_flash(); }), "");

    browser.request(store, 303, [](Session& s) {
        s.set_flash("first");
        return 0;
    });
    // This view stays open while another request replaces the notice. Its late save may clear only
    // "first", the text it took; clearing whatever is stored would lose "second" before anyone saw
    // it.
    Session page = browser.open(store);
    EXPECT_EQ(page.take_flash(), "first");
    browser.request(store, 303, [](Session& s) {
        s.set_flash("second");
        return 0;
    });
    (void)store.save(page, 200);
    EXPECT_EQ(browser.request(store, 200, [](Session& s) { return s.take_flash(); }), "second");
}

TEST(Cookie, AttributesAndSecureFlag) {
    for (bool secure : {false, true}) {
        FakeClock clock;
        SessionStore store(options(clock, max_stored_sessions, secure));
        Session s = store.load("");
        ASSERT_TRUE(s.issue_csrf());
        const auto set_cookie = store.save(s, 200);
        ASSERT_TRUE(set_cookie);
        // The prefix is 16 characters long, so the id is the id_length characters that start at
        // position 16.
        const std::string id = set_cookie->substr(std::string("corvane_session=").size(), id_length);
        // 28,800 seconds are 8 hours. The secure option changes nothing but the " Secure;"
        // attribute in the middle.
        EXPECT_EQ(*set_cookie, fmt::format("corvane_session={}; HttpOnly; SameSite=Strict;{} Path=/; Max-Age=28800", id,
                                           secure ? " Secure;" : ""));
        // The cookie is found between others in a Cookie header, but only with an id of full
        // length and under its exact name, as the next two lines show.
        EXPECT_EQ(session_cookie("a=b; corvane_session=" + id + "; c=d"), id);
        EXPECT_FALSE(session_cookie("corvane_session=" + id.substr(1)));
        EXPECT_FALSE(session_cookie("other_session=" + id));
    }
}

TEST(Cookie, UnknownOrMalformedIdsCountAsNoSession) {
    FakeClock clock;
    SessionStore store(options(clock));
    // This id has the right length and valid characters but was never issued; the one below
    // already fails on its form. Both give a usable view of no session, not an error.
    EXPECT_FALSE(store.load("corvane_session=" + std::string(id_length, 'A')).exists());
    EXPECT_FALSE(store.load("corvane_session=short").exists());
    Session s = store.load("corvane_session=" + std::string(id_length, 'A'));
    EXPECT_FALSE(s.consume_csrf("anything"));
}

TEST(SignIn, RotatesTheIdKeepsEntriesAndLocksOutTheOldId) {
    FakeClock clock;
    SessionStore store(options(clock));
    Browser browser;
    const std::string token = browser.render_page(store);
    const std::string spare = browser.render_page(store);
    // Kept because the sign-in below replaces the cookie in the browser's jar.
    const std::string before = browser.cookie;
    Browser attacker{before, {}};  // someone who knew the id before sign-in
    // This view is loaded under the old id, before the sign-in changes it, and is saved only
    // afterwards.
    Session late = attacker.open(store);
    ASSERT_TRUE(late.issue_csrf());

    browser.request(store, 303, [&](Session& s) {
        EXPECT_TRUE(s.consume_csrf(token));
        s.sign_in(LoginState{"admin", "hash"});
        return 0;
    });
    EXPECT_NE(browser.cookie, before);
    EXPECT_FALSE(browser.cookie.empty());
    // Exactly one id names a session at any time: the entries move to the new id and no alias
    // stays behind.
    EXPECT_FALSE(store.load(before).exists()) << "the old id no longer names the session";
    EXPECT_EQ(browser.open(store).login(), (LoginState{"admin", "hash"}));
    // A request that came with the old id stores nothing and learns nothing.
    EXPECT_FALSE(store.save(late, 200));
    EXPECT_TRUE(browser.submit(store, spare)) << "other entries stay";
    // The rotated session is still the same single entry. Spending spare didn't end it, because
    // the login remains in it.
    EXPECT_EQ(store.size(), 1u);
}

TEST(SignIn, ResolveLoginChecksTheHashAndFlushesOnMismatch) {
    FakeClock clock;
    SessionStore store(options(clock));
    const auth::Backend backend(auth::StoredAdmin{"admin", "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHQ$aGFzaA"});
    Browser browser;
    browser.render_page(store);
    browser.request(store, 303, [&](Session& s) {
        // Stores the backend's current hash with the login, so that resolve_login can later
        // compare the two.
        s.sign_in(LoginState{"admin", backend.password_hash()});
        return 0;
    });
    EXPECT_TRUE(browser.request(store, 200, [&](Session& s) { return resolve_login(s, backend); }));

    Browser stale;
    stale.render_page(store);
    stale.request(store, 303, [&](Session& s) {
        // The same user name with another hash stands for a login made before a password change.
        s.sign_in(LoginState{"admin", "an older hash"});
        return 0;
    });
    EXPECT_FALSE(stale.request(store, 200, [&](Session& s) { return resolve_login(s, backend); }));
    EXPECT_TRUE(stale.cookie.empty()) << "the session was flushed";
    // Only the first browser's session is left, so the flush removed the mismatched session and no
    // other of the same user.
    EXPECT_EQ(store.size(), 1u);
}

TEST(SignOut, FlushRemovesTheSessionAndItsTokens) {
    FakeClock clock;
    SessionStore store(options(clock));
    Browser browser;
    const std::string page_token = browser.render_page(store);
    const std::string logout_token = browser.render_page(store);
    browser.request(store, 303, [](Session& s) {
        s.sign_in(LoginState{"admin", "hash"});
        return 0;
    });
    // Copied before the sign-out, because the answer to it clears the jar.
    const std::string old_cookie = browser.cookie;
    browser.request(store, 303, [&](Session& s) {
        EXPECT_TRUE(s.consume_csrf(logout_token));
        // The flush discards the whole session, including page_token, which was never submitted.
        s.flush();
        return 0;
    });
    EXPECT_TRUE(browser.cookie.empty());
    EXPECT_EQ(store.size(), 0u);
    // Sends the old cookie again after its session is gone. Neither the id nor the token may bring
    // it back.
    Browser old{old_cookie, {}};
    EXPECT_FALSE(old.submit(store, page_token)) << "forms opened before sign-out are refused";
}

TEST(Expiry, IdleSessionsLapseAndArePurged) {
    FakeClock clock;
    SessionStore store(options(clock));
    Browser kept, idle;
    idle.render_page(store);
    kept.render_page(store);
    // One second before the limit. The idle session still counts, and opening it here without a
    // save doesn't extend its life.
    clock.now += idle_expiry_after - std::chrono::seconds(1);
    kept.render_page(store);  // storing moves its expiry
    EXPECT_TRUE(idle.open(store).exists());
    EXPECT_EQ(store.purge_expired(), 0u);
    clock.now += std::chrono::seconds(1);
    // The limit is inclusive: at exactly idle_expiry_after since the last save, the session no
    // longer exists.
    EXPECT_FALSE(idle.open(store).exists()) << "28,800 s after it was last stored";
    EXPECT_TRUE(kept.open(store).exists());
    Browser other;
    other.render_page(store);
    clock.now += idle_expiry_after;
    // The two are kept and other. The idle session lapsed earlier and is already out of the store
    // by now.
    EXPECT_EQ(store.purge_expired(), 2u);
    EXPECT_EQ(store.size(), 0u);
}

TEST(Cap, EvictsTheLeastRecentlyStoredWithoutSignInThenTheOldest) {
    FakeClock clock;
    // With room for four, the seven browsers cause three evictions, one for each of browsers 4, 5
    // and 6.
    SessionStore store(options(clock, 4));
    std::vector<Browser> browsers(7);
    // Each save gets its own time, so that "least recently stored" has one clear answer.
    auto step = [&] { clock.now += std::chrono::seconds(1); };
    // 0 and 1 sign in; 2 and 3 stay anonymous; 2 is stored again later than 3.
    for (int i = 0; i < 4; ++i) {
        browsers[i].render_page(store);
        step();
    }
    for (int i : {0, 1}) {
        // Signing in also stores the session again, so 0 and 1 are now newer than 3.
        browsers[i].request(store, 303, [](Session& s) {
            s.sign_in(LoginState{"admin", "hash"});
            return 0;
        });
        step();
    }
    // Last-stored times in seconds are now 4 and 5 for the signed-in 0 and 1, 6 for 2, and 3 for
    // 3. The evictions below take 3, then 2, which is newer than both signed-in sessions but
    // anonymous, then 4.
    browsers[2].render_page(store);
    step();
    browsers[4].render_page(store);  // full: the anonymous 3 goes
    step();
    EXPECT_FALSE(browsers[3].open(store).exists());
    EXPECT_TRUE(browsers[2].open(store).exists());
    browsers[5].render_page(store);  // then the anonymous 2
    step();
    EXPECT_FALSE(browsers[2].open(store).exists());
    browsers[6].render_page(store);  // then 4, still anonymous, before any signed-in one
    step();
    EXPECT_FALSE(browsers[4].open(store).exists());
    EXPECT_TRUE(browsers[0].open(store).exists());
    EXPECT_TRUE(browsers[1].open(store).exists());
    EXPECT_EQ(store.size(), 4u);

    // With only signed-in sessions left, the least recently stored goes.
    SessionStore signed_only(options(clock, 2));
    std::vector<Browser> users(3);
    for (auto& user : users) {
        user.render_page(signed_only);
        user.request(signed_only, 303, [](Session& s) {
            s.sign_in(LoginState{"admin", "hash"});
            return 0;
        });
        step();
    }
    // User 0 was stored a second before user 1, so it is the one to go.
    EXPECT_FALSE(users[0].open(signed_only).exists());
    EXPECT_TRUE(users[1].open(signed_only).exists());
    EXPECT_TRUE(users[2].open(signed_only).exists());
}

TEST(Cap, AFloodFromOneAddressEvictsItsOwnSessionsFirst) {
    FakeClock clock;
    SessionStore store(options(clock));
    Browser visitor{"", "198.51.100.20"};
    const std::string token = visitor.render_page(store);
    // The second token keeps the visitor's session alive after the first is spent, so it can be
    // tested again at the end.
    const std::string later_token = visitor.render_page(store);
    Browser admin{"", "198.51.100.21"};
    admin.render_page(store);
    admin.request(store, 303, [](Session& s) {
        s.sign_in(LoginState{"admin", "hash"});
        return 0;
    });
    // Anonymous sign-in pages from one address, twice as many as the store holds.
    std::vector<Browser> flood(2 * max_stored_sessions, Browser{"", "198.51.100.66"});
    for (auto& browser : flood) {
        clock.now += std::chrono::milliseconds(1);
        browser.render_page(store);
    }
    // The full store holds the visitor, the admin and max_stored_sessions - 2 of the flood. The
    // visitor's session is the oldest and anonymous, so judged by age alone it would have been the
    // first to go.
    EXPECT_EQ(store.size(), max_stored_sessions);
    EXPECT_FALSE(flood.front().open(store).exists()) << "the flood's oldest session went first";
    EXPECT_TRUE(flood.back().open(store).exists());
    EXPECT_EQ(admin.open(store).login(), (LoginState{"admin", "hash"}));
    EXPECT_TRUE(visitor.submit(store, token)) << "the visitor's sign-in form still works";

    // Between addresses the one holding most gives way, so the flood still
    // pays for a visitor's second page.
    Browser second{"", visitor.address};
    // The store is full again when this session arrives. The visitor's address now holds two
    // sessions and the flood's nearly all, so another flood session is evicted and not the
    // visitor's older one.
    second.render_page(store);
    EXPECT_TRUE(second.open(store).exists());
    EXPECT_TRUE(visitor.submit(store, later_token));
    EXPECT_EQ(store.size(), max_stored_sessions - 1) << "the last token spent, the visitor's session ended";
}

TEST(Cap, AFloodFromOneIPv6PrefixEvictsItsOwnSessionsFirst) {
    FakeClock clock;
    // A small limit is enough here, as only the way addresses are grouped differs from the test
    // before.
    SessionStore store(options(clock, 64));
    // Visitors from the next /64, from an IPv4 address and from the same IPv4
    // address as an IPv6 socket reports it.
    std::vector<Browser> visitors = {{"", "2001:db8:0:2::20"}, {"", "198.51.100.20"}, {"", "::ffff:198.51.100.21"}};
    std::vector<std::string> tokens;
    for (auto& visitor : visitors) tokens.push_back(visitor.render_page(store));
    // Sign-in pages, each from its own address of one /64, three times as
    // many as the store holds.
    std::vector<Browser> flood;
    // The last four groups change with i while the first four stay 2001:db8:0:1. For i = 1 the
    // address is 2001:db8:0:1:61:1:fffe:2, as 97 is 61 in hex. Counted by full address, each of
    // these 192 clients would hold just one session and the visitors, being older, would be
    // evicted.
    for (unsigned i = 0; i < 3 * 64; ++i)
        flood.push_back(
            Browser{"", fmt::format("2001:db8:0:1:{:x}:{:x}:{:x}:{:x}", i * 97 % 65'536, i, ~i & 0xffff, i + 1)});
    for (auto& browser : flood) {
        clock.now += std::chrono::milliseconds(1);
        browser.render_page(store);
    }
    // 64 sessions are the three visitors and the last 61 of the flood.
    EXPECT_EQ(store.size(), 64u);
    EXPECT_FALSE(flood.front().open(store).exists()) << "the flood's oldest session went first";
    EXPECT_TRUE(flood.back().open(store).exists());
    for (std::size_t i = 0; i < visitors.size(); ++i)
        EXPECT_TRUE(visitors[i].submit(store, tokens[i])) << visitors[i].address << "'s sign-in form still works";
}

TEST(Views, OutliveTheirSaveAndTheStoreSafely) {
    FakeClock clock;
    auto store = std::make_unique<SessionStore>(options(clock));
    Session s = store->load("");
    // Copies of a view share their state, so saving s below also finishes copy.
    Session copy = s;
    ASSERT_TRUE(s.issue_csrf());
    // Must return a cookie, since the token issued above gives the new session its first entry.
    ASSERT_TRUE(store->save(s, 200));
    EXPECT_FALSE(store->save(copy, 200)) << "a view is saved once";
    EXPECT_FALSE(copy.issue_csrf()) << "changes after the save are refused";
    // This view is still unsaved when the store is destroyed. Its methods must notice that and
    // refuse instead of reaching into the store.
    Session orphan = store->load("");
    store.reset();
    EXPECT_FALSE(orphan.issue_csrf());
    EXPECT_FALSE(orphan.consume_csrf("x"));
}

// Eight threads render 200 pages each in one session and submit every token twice, mixing normal
// answers with 503s. No token may be accepted more than once for good.
TEST(Threads, ManyRequestsOfOneSessionAtOnceAcceptEachTokenOnce) {
    FakeClock clock;
    SessionStore store(options(clock));
    Browser first;
    first.render_page(store);
    const std::string cookie = first.cookie;
    std::mutex mutex;
    std::map<std::string, int> accepted;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                // Each round starts with a jar of its own, so the threads share only the store,
                // the constant cookie and the guarded map.
                Browser browser{cookie, {}};
                const std::string token = browser.render_page(store);
                for (int twice = 0; twice < 2; ++twice) {
                    Session s = store.load(cookie);
                    const bool ok = s.consume_csrf(token);
                    (void)store.save(s, i % 5 == 0 ? 503 : 303);
                    // In every fifth round the answer is 503, so the spend is given back and the
                    // second try may rightly succeed too. Only spends that stay are counted.
                    if (ok && i % 5 != 0) {
                        std::lock_guard lock(mutex);
                        ++accepted[token];
                    }
                }
                // The clock stands still here, so nothing lapses; the call is there to run
                // alongside the loads and saves of the other threads.
                if (i % 50 == 0) store.purge_expired();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // A token that is missing from the map is no failure: other threads can push it out of the
    // list of eight before it is submitted.
    for (const auto& [token, count] : accepted) EXPECT_EQ(count, 1) << token;
    EXPECT_LE(store.size(), 1u);
}

TEST(Random, AFailingSourceGivesNoToken) {
    FakeClock clock;
    auto o = options(clock);
    // Reports failure without filling the buffer, as a random source without data would.
    o.random = [](unsigned char*, std::size_t) { return false; };
    SessionStore store(std::move(o));
    Session s = store.load("");
    // The failure must come back as an empty result. A token made from the unfilled buffer would
    // be guessable.
    EXPECT_FALSE(s.issue_csrf());
    EXPECT_FALSE(store.save(s, 500));
}

// How clients are counted where all share a table: the group of each address
// as a connection reports it, and which addresses share one.
TEST(PeerGroup, AnIPv4AddressOrAnIPv6Slash64) {
    // An empty group means that the text is not accepted as an address.
    struct Case {
        std::string_view address;
        std::optional<std::string_view> group;
    };
    const std::vector<Case> cases = {
        {"198.51.100.7", "198.51.100.7"},
        {"198.51.100.8", "198.51.100.8"},
        {"0.0.0.0", "0.0.0.0"},
        {"127.0.0.1", "127.0.0.1"},
        {"::ffff:198.51.100.7", "198.51.100.7"},
        {"::FFFF:c633:6408", "198.51.100.8"},
        {"2001:db8:0:1::1", "2001:db8:0:1::/64"},
        {"2001:db8:0:1:ffff:ffff:ffff:ffff", "2001:db8:0:1::/64"},
        {"2001:DB8:0:1:8000::", "2001:db8:0:1::/64"},
        {"2001:db8:0:2::", "2001:db8:0:2::/64"},
        {"2001:db8:0:0:ffff:ffff:ffff:ffff", "2001:db8::/64"},
        {"2001:db8:0:1:0:ffff:c633:6407", "2001:db8:0:1::/64"},
        {"fd12:3456:789a:1::10", "fd12:3456:789a:1::/64"},
        {"::1", "::/64"},
        {"::", "::/64"},
        {"::198.51.100.7", "::/64"},
        {"::ffff:0:c633:6407", "::/64"},
        {"fe80::1%eth0", "fe80::/64"},
        {"fe80::2%2", "fe80::/64"},
        {"", std::nullopt},
        {"198.51.100", std::nullopt},
        {"198.51.100.7:443", std::nullopt},
        {"[2001:db8::1]", std::nullopt},
        {"2001:db8::1/64", std::nullopt},
        {"%eth0", std::nullopt},
        {"localhost", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        const auto group = peer_group(c.address);
        // Must stop the case on a mismatch, because the check below reads c.group whenever group
        // has a value.
        ASSERT_EQ(group.has_value(), c.group.has_value());
        if (group) {
            EXPECT_EQ(to_string(*group), *c.group);
        }
    }

    // The byte forms agree with the text: the mapped form is the IPv4
    // address, and the /64 alone tells IPv6 addresses apart.
    const PeerGroup v4 = peer_group(std::array<unsigned char, 4>{198, 51, 100, 7});
    EXPECT_EQ(v4, peer_group("198.51.100.7"));
    // Bytes 10 and 11 being ff after ten zero bytes mark a mapped IPv4 address. With zeros there,
    // as in the next line, the same last four bytes are an IPv6 address in ::/64.
    EXPECT_EQ(v4, peer_group(std::array<unsigned char, 16>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 198, 51, 100, 7}));
    EXPECT_NE(v4, peer_group(std::array<unsigned char, 16>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 198, 51, 100, 7}));
    // Both addresses are all zero bits, so the address family has to be part of the comparison.
    EXPECT_NE(peer_group("0.0.0.0"), peer_group("::"));
    EXPECT_EQ(peer_group("2001:db8:0:1::1"), peer_group("2001:db8:0:1:a:b:c:d"));
    EXPECT_NE(peer_group("2001:db8:0:1::1"), peer_group("2001:db8:0:2::1"));
    // The two differ only in the third group of digits, so the whole 64-bit prefix counts and not
    // just its last part.
    EXPECT_NE(peer_group("2001:db8:0:1::1"), peer_group("2001:db8:1:1::1"));
}

}  // namespace
}  // namespace corvane::web::sessions
