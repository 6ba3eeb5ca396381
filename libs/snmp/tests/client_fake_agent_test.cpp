// Error paths of the client against a scripted agent on loopback.

#include <gtest/gtest.h>

#include <cerrno>

#include <fmt/format.h>

#include "libs/snmp/client.hpp"
#include "libs/snmp/tests/fake_agent.hpp"
#include "libs/snmp/tests/peers.hpp"
#include "libs/text/oid.hpp"

namespace corvane::snmp {
namespace {

using namespace std::chrono_literals;
using test_support::arcs;
using test_support::FakeAgent;
using test_support::response_to;

// A request that is answered waits as long as a loaded machine may take;
// one that cannot be answered costs a short time-out.
constexpr auto answered_timeout = 10s;
constexpr auto short_timeout = 200ms;
// Written without a leading dot, the form in which the client reports OIDs, so results can be
// compared with it directly.
const std::string root = "1.3.6.1.4.1.99999.1";

// Connecting sends no request of its own; the tests that count the agent's requests depend on
// that. The time-out belongs to the session and applies to all its requests.
Snmp2Client connect(const FakeAgent& agent, std::chrono::milliseconds timeout = answered_timeout) {
    auto s = Snmp2Client::connect_v2c(agent.address(), "fake", timeout);
    EXPECT_TRUE(s) << s.error().message();
    return std::move(*s);
}

Binding row(const std::string& oid, std::int64_t v) { return Binding{arcs(oid), Integer{v}}; }

// The OID of a request's only binding, as text.
std::string asked(const Message& request) { return text::oid_text(request.bindings.at(0).oid); }

// Answering with endOfMibView for the OID asked satisfies both calls after one request each, so
// the agent records exactly two. The walk root is given with a space and a leading dot to show
// that the client normalises it before sending.
TEST(ClientFakeAgent, GetAndGetBulkRequestsAreWellFormed) {
    FakeAgent agent([](const Message& req, std::size_t) {
        return std::vector<Bytes>{response_to(req, {Binding{req.bindings.at(0).oid, EndOfMibView{}}})};
    });
    auto s = connect(agent);
    ASSERT_TRUE(s.get("1.3.6.1.2.1.1.5.0"));
    ASSERT_TRUE(s.walk_with_limit(" ." + root, 10));
    const auto reqs = agent.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].pdu_type, pdu_type::get_request);
    EXPECT_EQ(reqs[0].community, (Bytes{'f', 'a', 'k', 'e'}));
    EXPECT_EQ(reqs[0].bindings, (std::vector<Binding>{{arcs("1.3.6.1.2.1.1.5.0"), Null{}}}));
    EXPECT_EQ(reqs[1].pdu_type, pdu_type::get_bulk_request);
    EXPECT_EQ(reqs[1].error_status, 0u);  // non-repeaters
    EXPECT_EQ(reqs[1].error_index, 30u);  // max-repetitions
    EXPECT_EQ(asked(reqs[1]), root);      // the canonical root, not the text given
    EXPECT_NE(reqs[0].request_id, reqs[1].request_id);
}

// A request is sent once and not repeated after the time-out. Both gets here run into it, so the
// test takes about twice short_timeout.
TEST(ClientFakeAgent, SilentAgentCostsOneDatagramAndOneTimeout) {
    FakeAgent agent([](const Message&, std::size_t) { return std::vector<Bytes>{}; });
    auto s = connect(agent, short_timeout);
    auto r = s.get("1.3.6.1.2.1.1.1.0");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), SnmpError::Kind::request);
    EXPECT_EQ(r.error().message(), "SNMP request error: Socket receive error");
    EXPECT_EQ(agent.requests().size(), 1u);
    // The session stays usable and the next datagram has its own identifier.
    ASSERT_FALSE(s.get("1.3.6.1.2.1.1.1.0"));
    const auto reqs = agent.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_NE(reqs[0].request_id, reqs[1].request_id);
}

// Neither answer fails the request: the client drops them and goes on waiting, so the outcome is
// the same receive error as with a silent agent. Accepting either one would make the get succeed
// with 1 or 2.
TEST(ClientFakeAgent, AnswersWithAnotherIdentifierOrCommunityAreDiscarded) {
    FakeAgent agent([](const Message& req, std::size_t) {
        Message wrong_id = req;
        wrong_id.request_id = req.request_id + 1000;
        Message wrong_community = req;
        wrong_community.community = {'o', 't', 'h', 'e', 'r'};
        return std::vector<Bytes>{response_to(wrong_id, {row("1.3.6.1.2.1.1.1.0", 1)}),
                                  response_to(wrong_community, {row("1.3.6.1.2.1.1.1.0", 2)})};
    });
    auto s = connect(agent, short_timeout);
    auto r = s.get("1.3.6.1.2.1.1.1.0");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "SNMP request error: Socket receive error");
    EXPECT_EQ(agent.requests().size(), 1u);
}

TEST(ClientFakeAgent, LateAnswerToATimedOutRequestIsNotTakenForTheNextOne) {
    // The first request goes unanswered; its answer arrives just before the
    // answer to the second one.
    FakeAgent agent([](const Message& req, std::size_t index) {
        // The index counts the requests this agent has received, starting at 0.
        if (index == 0) {
            return std::vector<Bytes>{};
        }
        Message first = req;
        // Takes the client's identifiers to rise by one per request. With another numbering this
        // would be just some foreign identifier, and the test would no longer show a late answer.
        first.request_id = req.request_id - 1;
        return std::vector<Bytes>{
            response_to(first, {row(root + ".9", 9)}),
            response_to(req, {row(root + ".1", 1), row(root + ".2", 2), Binding{arcs(root + ".3"), EndOfMibView{}}})};
    });
    auto s = connect(agent);
    // The session has a single time-out, and the walk after this needs the long one, so this
    // unanswered get waits the full ten seconds.
    ASSERT_FALSE(s.get(root + ".0"));
    auto w = s.walk_with_limit(root, 100);
    ASSERT_TRUE(w) << w.error().message();
    // Row 9 from the late answer is missing, and the endOfMibView entry ends the walk without
    // becoming a row.
    EXPECT_EQ(w->varbinds, (std::vector<VarBind>{{root + ".1", "1", std::nullopt}, {root + ".2", "2", std::nullopt}}));
}

// The row after the endOfMibView entry lies under the root but must not be collected, and no
// second request may follow. The limit is the highest 64-bit value, where adding one to look a row
// ahead would wrap to zero.
TEST(ClientFakeAgent, WalkEndsAtEndOfMibViewInsideAResponse) {
    FakeAgent agent([](const Message& req, std::size_t) {
        return std::vector<Bytes>{response_to(req, {row(root + ".1", 1), row(root + ".2", 2),
                                                    Binding{arcs(root + ".2"), EndOfMibView{}}, row(root + ".3", 3)})};
    });
    auto s = connect(agent);
    auto w = s.walk_with_limit(root, std::numeric_limits<std::uint64_t>::max());
    ASSERT_TRUE(w) << w.error().message();
    EXPECT_EQ(w->varbinds.size(), 2u);
    EXPECT_FALSE(w->truncated);
    EXPECT_EQ(agent.requests().size(), 1u);
}

// An answer without bindings counts as a normal end: the rows read so far are returned and the
// walk is not marked truncated.
TEST(ClientFakeAgent, EmptyBindingListEndsTheWalk) {
    FakeAgent agent([](const Message& req, std::size_t index) {
        if (index == 0) {
            return std::vector<Bytes>{response_to(req, {row(root + ".1", 1), row(root + ".2", 2)})};
        }
        return std::vector<Bytes>{response_to(req, {})};
    });
    auto s = connect(agent);
    auto w = s.walk_with_limit(root, 100);
    ASSERT_TRUE(w) << w.error().message();
    EXPECT_EQ(w->varbinds.size(), 2u);
    EXPECT_FALSE(w->truncated);
    const auto reqs = agent.requests();
    ASSERT_EQ(reqs.size(), 2u);
    // A walk continues from the last OID it received, not from the root.
    EXPECT_EQ(asked(reqs[1]), root + ".2");
}

// The second request asks for root.2 and gets root.2 back as an ordinary value. Continuing from
// there would ask the same question again, so the walk fails and returns no rows. An endOfMibView
// under the same OID would be a regular end instead.
TEST(ClientFakeAgent, AnswerWithTheOidAskedForIsNoProgress) {
    FakeAgent agent([](const Message& req, std::size_t index) {
        if (index == 0) {
            return std::vector<Bytes>{response_to(req, {row(root + ".1", 1), row(root + ".2", 2)})};
        }
        return std::vector<Bytes>{response_to(req, {Binding{req.bindings.at(0).oid, Integer{2}}})};
    });
    auto s = connect(agent);
    auto w = s.walk_with_limit(root, 100);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message(), "SNMP walk made no progress after " + root + ".2");
}

// Each answer moves forward by one row, so neither the progress check nor the row limit stops this
// walk; the cap on requests does. Reaching the cap is an error, not a truncated result, and the
// message names the normalised root without the spaces and dot passed in.
TEST(ClientFakeAgent, WalkStopsAfter1024Requests) {
    // One new row per answer, for ever.
    FakeAgent agent([](const Message& req, std::size_t index) {
        return std::vector<Bytes>{response_to(req, {row(root + "." + std::to_string(index + 1), 0)})};
    });
    auto s = connect(agent);
    auto w = s.walk_with_limit(" ." + root + " ", std::numeric_limits<std::uint64_t>::max());
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message(), "SNMP walk exceeded request limit for " + root);
    EXPECT_EQ(agent.requests().size(), 1024u);
}

// As text, the OID of column 20 starts with that of column 2, so a plain string prefix test would
// let it in. The last row is inside the subtree again but is not collected, because the walk ends
// at the first row outside.
TEST(ClientFakeAgent, SubtreeTestIsOnWholeArcs) {
    // ifDescr is 1.3.6.1.2.1.2.2.1.2; column 20 of the same table is outside.
    FakeAgent agent([](const Message& req, std::size_t) {
        return std::vector<Bytes>{response_to(
            req, {row("1.3.6.1.2.1.2.2.1.2.1", 1), row("1.3.6.1.2.1.2.2.1.20.1", 2), row("1.3.6.1.2.1.2.2.1.2.2", 3)})};
    });
    auto s = connect(agent);
    auto w = s.walk_with_limit(".1.3.6.1.2.1.2.2.1.2", 100);
    ASSERT_TRUE(w) << w.error().message();
    EXPECT_EQ(w->varbinds, (std::vector<VarBind>{{"1.3.6.1.2.1.2.2.1.2.1", "1", std::nullopt}}));
}

TEST(ClientFakeAgent, RowLimitStopsReadingOneRowBeyondIt) {
    // Three rows in the first answer, then the next column.
    struct Case {
        std::uint64_t limit;
        std::size_t rows;
        bool truncated;
        std::size_t requests;
    };
    // With limit 2 the third row already proves that more exists, so one request is enough. With
    // limit 3 the first answer fills the limit exactly and leaves open whether more follows; a
    // second request finds the next column, so the result is complete. Limit 0 returns no rows but
    // still needs one request to learn that the table is not empty.
    for (const Case c : {Case{0, 0, true, 1}, Case{2, 2, true, 1}, Case{3, 3, false, 2}, Case{4, 3, false, 2}}) {
        // A new agent for each case starts the request index and the recorded requests from zero.
        FakeAgent fresh([&](const Message& req, std::size_t index) {
            if (index == 0) {
                return std::vector<Bytes>{
                    response_to(req, {row(root + ".1", 1), row(root + ".2", 2), row(root + ".3", 3)})};
            }
            return std::vector<Bytes>{response_to(req, {row("1.3.6.1.4.1.99999.2.1", 4)})};
        });
        auto s = connect(fresh);
        auto w = s.walk_with_limit(root, c.limit);
        ASSERT_TRUE(w) << w.error().message();
        EXPECT_EQ(w->varbinds.size(), c.rows) << "limit " << c.limit;
        EXPECT_EQ(w->truncated, c.truncated) << "limit " << c.limit;
        EXPECT_EQ(fresh.requests().size(), c.requests) << "limit " << c.limit;
    }
}

// The same answer is treated differently: a get returns the bindings before the bad one, while a
// walk fails even though its first row was readable.
TEST(ClientFakeAgent, UndecodableBindingFailsAWalkButEndsAGetQuietly) {
    // A good binding followed by one whose value has an unknown tag.
    FakeAgent agent([](const Message& req, std::size_t) {
        Bytes out = response_to(req, {row(root + ".1", 1), Binding{arcs(root + ".2"), OctetString{{0x01}}}});
        // The last three bytes are the OCTET STRING's tag, length and byte.
        out[out.size() - 3] = 0x45;
        return std::vector<Bytes>{out};
    });
    auto s = connect(agent);
    auto g = s.get(root + ".1");
    ASSERT_TRUE(g) << g.error().message();
    EXPECT_EQ(g->size(), 1u);
    auto w = s.walk_with_limit(root, 100);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message(), "SNMP request error: ASN.1 unsupported type");
}

// The last two arguments are the error status and error index. A non-zero status fails the call
// even though a readable row came with it.
TEST(ClientFakeAgent, AgentErrorStatusFailsGetAndWalk) {
    FakeAgent agent([](const Message& req, std::size_t) {
        return std::vector<Bytes>{response_to(req, {row(root + ".1", 1)}, 5, 1)};
    });
    auto s = connect(agent);
    auto g = s.get(root + ".1");
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().message(), "SNMP agent error status 5 at index 1");
    auto w = s.walk_with_limit(root, 100);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind(), SnmpError::Kind::agent_status);
}

TEST(ClientFakeAgent, UndecodableAnswerFailsTheRequest) {
    FakeAgent agent([](const Message& req, std::size_t) {
        Bytes out = response_to(req, {row(root + ".1", 1)});
        // Offset 4 holds the version value: the outer tag and length, then the INTEGER's tag and
        // length, come before it. This holds while the message body stays below 128 bytes, because
        // a longer one needs more length octets.
        out[4] = 0x00;  // the version: SNMPv1
        return std::vector<Bytes>{out};
    });
    auto s = connect(agent);
    auto g = s.get(root + ".1");
    ASSERT_FALSE(g);
    // The decoding error is reported at once, whereas an answer with a foreign identifier or
    // community is skipped and the wait goes on.
    EXPECT_EQ(g.error().message(), "SNMP request error: Unsupported SNMP version");
}

// The agent would answer whatever reaches it, so an empty request list shows that the refusal
// happens before sending. A get quotes the text as it was given, space and dot included, while a
// walk quotes its normalised root.
TEST(ClientFakeAgent, OidsTheEncoderRefusesAreNeverSent) {
    FakeAgent agent([](const Message& req, std::size_t) {
        return std::vector<Bytes>{response_to(req, {Binding{req.bindings.at(0).oid, NoSuchObject{}}})};
    });
    auto s = connect(agent);
    for (const std::string text : {"1", " .7.1", "1.40.1", "2.40"}) {
        auto g = s.get(text);
        ASSERT_FALSE(g) << text;
        EXPECT_EQ(g.error().message(), "invalid OID: " + text);
    }
    auto w = s.walk_with_limit(" .7.1", 10);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message(), "invalid OID: 7.1");
    EXPECT_TRUE(agent.requests().empty());

    // A lone 0 is the one single-arc OID the encoder takes, as one zero octet. The agent's
    // noSuchObject is not an error either: the get succeeds and the exception arrives as the text
    // of the value.
    auto zero = s.get("0");
    ASSERT_TRUE(zero) << zero.error().message();
    EXPECT_EQ(agent.requests().size(), 1u);
    EXPECT_EQ(zero->at(0).text, "no-such-object");
}

TEST(ClientFakeAgent, ClosedPortFailsAsAReceiveError) {
    const auto port = test_support::free_udp_port();
    // Connecting succeeds because UDP has no handshake; a closed port can show only once a request
    // has been sent. The get then reads like a time-out, as both are reported as a receive error.
    auto s = Snmp2Client::connect_v2c(fmt::format("127.0.0.1:{}", port), "x", 2s);
    ASSERT_TRUE(s);
    auto g = s->get("1.3.6.1.2.1.1.1.0");
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().message(), "SNMP request error: Socket receive error");
}

TEST(ClientFakeAgent, BadAddressesFailToConnect) {
    // Nothing here reaches a resolver over the network: a missing port is
    // refused before the lookup and a port name is looked up locally.
    const std::vector<std::pair<std::string, TransportError::Kind>> cases = {
        {"127.0.0.1", TransportError::Kind::invalid_address},
        {"127.0.0.1:notaport", TransportError::Kind::resolution},
    };
    for (const auto& [address, kind] : cases) {
        // The socket is opened directly first to obtain its own kind and text. The client must
        // pass that text on behind its prefix, under the kind transport.
        auto socket = UdpSocket::connect(address, 1s);
        ASSERT_FALSE(socket) << address;
        EXPECT_EQ(socket.error().kind(), kind) << address;
        auto s = Snmp2Client::connect_v2c(address, "x", 1s);
        ASSERT_FALSE(s) << address;
        EXPECT_EQ(s.error().kind(), SnmpError::Kind::transport);
        EXPECT_EQ(s.error().message(), "SNMP transport error: " + socket.error().message());
    }
    EXPECT_EQ(UdpSocket::connect("127.0.0.1", 1s).error().message(), "invalid socket address");
    // Errors of the socket calls read as every OS error of the system does.
    EXPECT_EQ(TransportError::system(ECONNREFUSED).message(), "Connection refused (os error 111)");
}

}  // namespace
}  // namespace corvane::snmp
