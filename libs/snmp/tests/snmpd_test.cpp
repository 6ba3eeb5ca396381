// The client against net-snmp's agent, with net-snmp's own walker as the
// reference for what a walk must return.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <sstream>

#include "libs/snmp/client.hpp"
#include "libs/snmp/tests/peer_suite.hpp"
#include "libs/snmp/tests/peers.hpp"

namespace corvane::snmp {
namespace {

using namespace std::chrono_literals;

// Three places share this value: the agent's configuration, the default client session and the
// snmpbulkwalk command line. They must agree, or the agent would not answer one of the two
// walkers.
const std::string snmpd_community = "corvane-t3st";

class SnmpdTest : public test_support::PeerSuite<SnmpdTest, test_support::SnmpdPeer> {
public:
    // The sysName and sysLocation values are read back word for word by
    // GetReadsConfiguredIdentityAndMissingInstances, so a change here needs the same change there.
    static std::expected<test_support::SnmpdPeer, std::string> start_peer() {
        return test_support::SnmpdPeer::start(
            snmpd_community, {"sysName corvane-lab-agent", "sysLocation rack 4, row B", "sysContact ops@example.org"});
    }

protected:
    // Each call opens a client of its own, so a test can hold two with different communities at
    // once. The time-out is a parameter so that a test that has to run into it can keep the wait
    // short.
    Snmp2Client session(std::string_view comm = snmpd_community, std::chrono::milliseconds timeout = 2s) {
        auto s = Snmp2Client::connect_v2c(peer().address(), comm, timeout);
        EXPECT_TRUE(s) << s.error().message();
        return std::move(*s);
    }

    // snmpbulkwalk's rows: numeric OIDs, strings always in hex, enumerations
    // and time ticks as bare numbers.
    static std::vector<std::pair<std::string, std::string>> reference_walk(const std::string& root) {
        // Both failure paths record a test failure and return no rows; expect_matches_reference
        // then stops on the empty reference instead of comparing against nothing.
        const auto tool = test_support::find_program("snmpbulkwalk");
        if (!tool) {
            ADD_FAILURE() << "snmpbulkwalk is not installed";
            return {};
        }
        // The -O options fix the printed form that expect_same_value relies on: -On numeric OIDs,
        // -Ox hex strings, -Ot raw time ticks, -Oe enumeration numbers. -Cr30 asks for up to 30
        // repetitions per request, and -r 0 turns retries off, so a silent agent fails after the
        // two seconds of -t.
        auto out = test_support::run_command({tool->string(), "-v2c", "-c", snmpd_community, "-Cr30", "-On", "-Ox",
                                              "-Ot", "-Oe", "-t", "2", "-r", "0", peer().address(), root});
        if (!out || out->status != 0) {
            ADD_FAILURE() << "snmpbulkwalk failed";
            return {};
        }
        return test_support::parse_walk_output(out->out);
    }
};

// Turns the tool's spaced pairs into bytes, so "0A FF" becomes {0x0a, 0xff}. Splitting on any
// whitespace also copes with trailing blanks and joined lines. A piece that is not two characters
// long gives nullopt, and empty text gives an empty result.
std::optional<Bytes> hex_bytes(const std::string& spaced) {
    Bytes out;
    std::stringstream ss(spaced);
    std::string piece;
    while (ss >> piece) {
        if (piece.size() != 2) {
            return std::nullopt;
        }
        out.push_back(static_cast<std::uint8_t>(std::stoul(piece, nullptr, 16)));
    }
    return out;
}

// Values that change between two walks: sysUpTime and the interface counters
// (our own requests cross the loopback interface).
bool volatile_oid(const std::string& oid) {
    if (oid == "1.3.6.1.2.1.1.3.0") {
        return true;
    }
    // The closing dot matters twice: it keeps a longer arc such as 1.3.6.1.2.1.2.2.10 from
    // matching, and it leaves the substring below starting right at the column number.
    const std::string table = "1.3.6.1.2.1.2.2.1.";
    if (!oid.starts_with(table)) {
        return false;
    }
    // std::stoi stops at the first character that is not a digit, so "10.2" (column 10, interface
    // 2) gives 10. Both bounds of the range are included.
    const int column = std::stoi(oid.substr(table.size()));
    return column >= 10 && column <= 21;
}

// Compares one of our rows with the reference tool's printed value.
void expect_same_value(const VarBind& ours, const std::string& theirs) {
    SCOPED_TRACE(ours.oid + " = " + theirs);
    // Splits "Hex-STRING: 0A FF" into the type "Hex-STRING" and the value "0A FF". Text without ":
    // " leaves the type empty and is taken whole as the value.
    const auto colon = theirs.find(": ");
    const std::string type = colon == std::string::npos ? "" : theirs.substr(0, colon);
    const std::string value = colon == std::string::npos ? theirs : theirs.substr(colon + 2);
    // An empty string is printed as two quotes with no type in front. It has to be dealt with
    // first, because further down an empty type means a bare number, for which octets must be
    // absent.
    if (theirs == "\"\"") {
        ASSERT_TRUE(ours.octets);
        EXPECT_TRUE(ours.octets->empty());
        EXPECT_EQ(ours.text, "");
        return;
    }
    if (type == "Hex-STRING") {
        const auto bytes = hex_bytes(value);
        ASSERT_TRUE(bytes);
        ASSERT_TRUE(ours.octets);
        EXPECT_EQ(*ours.octets, *bytes);
        // The raw bytes are compared for every string; the text form is checked only where the
        // expected form is easy to state. Printable ASCII must come through unchanged, and a byte
        // below 0x20 must force hex. Other strings, such as those with bytes from 0x80 up, are
        // held to the byte comparison alone.
        bool plain_ascii = true;
        for (const auto b : *bytes) {
            plain_ascii = plain_ascii && b >= 0x20 && b < 0x7f;
        }
        if (plain_ascii) {
            EXPECT_EQ(ours.text, std::string(bytes->begin(), bytes->end()));
        } else if (std::any_of(bytes->begin(), bytes->end(), [](std::uint8_t b) { return b < 0x20; })) {
            // Each byte takes two digits, with a colon between neighbours, so n bytes make 3n - 1
            // characters: five bytes give 14.
            EXPECT_EQ(ours.text.size(), bytes->size() * 3 - 1);
            EXPECT_EQ(ours.text.find_first_not_of("0123456789abcdef:"), std::string::npos);
        }
        return;
    }
    // Strings have all returned by now, and no other kind of value may carry octets.
    EXPECT_FALSE(ours.octets);
    if (type == "OID") {
        // -On prints OIDs with a leading dot, while the client's text has none, so the dot is
        // dropped before comparing.
        ASSERT_TRUE(value.starts_with("."));
        EXPECT_EQ(ours.text, value.substr(1));
    } else if (type == "INTEGER" || type == "Gauge32" || type == "Counter32" || type == "Counter64" ||
               type == "IpAddress" || type.empty()) {
        // A bare number is a TimeTicks value under -Ot.
        EXPECT_EQ(ours.text, value);
    } else {
        // A type that is not listed fails the test rather than passing unchecked.
        ADD_FAILURE() << "unexpected value form from snmpbulkwalk";
    }
}

void expect_matches_reference(const std::vector<VarBind>& ours,
                              const std::vector<std::pair<std::string, std::string>>& reference) {
    // Without this, a failed reference walk and an empty walk of ours would count as a match.
    ASSERT_FALSE(reference.empty());
    // Equal sizes also make it valid to index both vectors with the same i below.
    ASSERT_EQ(ours.size(), reference.size());
    for (std::size_t i = 0; i < ours.size(); ++i) {
        ASSERT_EQ(ours[i].oid, reference[i].first) << "row " << i;
        // The two walks run one after the other, so these values may differ between them; only
        // their form, a non-empty run of digits, can be checked.
        if (volatile_oid(ours[i].oid)) {
            EXPECT_FALSE(ours[i].text.empty());
            EXPECT_EQ(ours[i].text.find_first_not_of("0123456789"), std::string::npos);
        } else {
            expect_same_value(ours[i], reference[i].second);
        }
    }
}

TEST_F(SnmpdTest, SystemGroupWalkMatchesSnmpbulkwalk) {
    auto s = session();
    auto walk = s.walk_with_limit("1.3.6.1.2.1.1", std::numeric_limits<std::uint64_t>::max());
    ASSERT_TRUE(walk) << walk.error().message();
    EXPECT_FALSE(walk->truncated);
    expect_matches_reference(walk->varbinds, reference_walk("1.3.6.1.2.1.1"));
}

TEST_F(SnmpdTest, IfTableWalkMatchesSnmpbulkwalk) {
    auto s = session();
    // The root has a leading dot here but not in the reference call, so the test also shows that
    // the client accepts that spelling and still returns OIDs without the dot.
    auto walk = s.walk_with_limit(".1.3.6.1.2.1.2.2", std::numeric_limits<std::uint64_t>::max());
    ASSERT_TRUE(walk) << walk.error().message();
    EXPECT_FALSE(walk->truncated);
    expect_matches_reference(walk->varbinds, reference_walk("1.3.6.1.2.1.2.2"));
}

TEST_F(SnmpdTest, GetReadsConfiguredIdentityAndMissingInstances) {
    auto s = session();
    struct Case {
        std::string oid;
        std::string text;
    };
    // The second OID starts with a space and a dot, which the client must tolerate. The last two
    // ask for something that does not exist: the request still succeeds with one row, whose text
    // is a marker. Instance .5.1 is missing under an object that exists, whereas object .99 is
    // itself unknown.
    for (const auto& c :
         {Case{"1.3.6.1.2.1.1.5.0", "corvane-lab-agent"}, Case{" .1.3.6.1.2.1.1.6.0", "rack 4, row B"},
          Case{"1.3.6.1.2.1.1.5.1", "no-such-instance"}, Case{"1.3.6.1.2.1.1.99.0", "no-such-object"}}) {
        auto r = s.get(c.oid);
        ASSERT_TRUE(r) << c.oid << ": " << r.error().message();
        ASSERT_EQ(r->size(), 1u);
        EXPECT_EQ(r->at(0).text, c.text) << c.oid;
    }
    // Only the enterprises prefix is checked, because the rest of sysObjectID depends on the
    // system the agent was built for.
    auto oid = s.get("1.3.6.1.2.1.1.2.0");
    ASSERT_TRUE(oid);
    EXPECT_TRUE(oid->at(0).text.starts_with("1.3.6.1.4.1.")) << oid->at(0).text;
    EXPECT_FALSE(oid->at(0).octets);
}

TEST_F(SnmpdTest, RowLimitCutsARealTable) {
    auto s = session();
    auto full = s.walk_with_limit("1.3.6.1.2.1.1.9.1.2", std::numeric_limits<std::uint64_t>::max());
    ASSERT_TRUE(full) << full.error().message();
    // At least three rows are needed so that the walk limited to n - 1 still returns several.
    ASSERT_GE(full->varbinds.size(), 3u);
    const auto n = full->varbinds.size();

    // A limit equal to the number of rows is not a cut: truncated may be set only when a further
    // row under the root was left out.
    auto exact = s.walk_with_limit("1.3.6.1.2.1.1.9.1.2", n);
    ASSERT_TRUE(exact);
    EXPECT_FALSE(exact->truncated);
    EXPECT_EQ(exact->varbinds, full->varbinds);

    // One row fewer must set the flag and keep the first n - 1 rows in their order.
    auto cut = s.walk_with_limit("1.3.6.1.2.1.1.9.1.2", n - 1);
    ASSERT_TRUE(cut);
    EXPECT_TRUE(cut->truncated);
    EXPECT_EQ(cut->varbinds, std::vector<VarBind>(full->varbinds.begin(), full->varbinds.end() - 1));
}

TEST_F(SnmpdTest, WrongCommunityIsOneTimeout) {
    // An agent does not answer a request with an unknown community, so the client can only wait
    // until its time-out; 300 ms keeps that short.
    auto s = session("not-the-community", 300ms);
    auto r = s.get("1.3.6.1.2.1.1.5.0");
    ASSERT_FALSE(r);
    // A time-out has no message of its own, because UdpSocket::receive reports it with the same
    // kind as any other receive failure.
    EXPECT_EQ(r.error().message(), "SNMP request error: Socket receive error");
    // A fresh session with the right community shows that the agent is still up, so the failure
    // above came from the community.
    auto good = session();
    EXPECT_TRUE(good.get("1.3.6.1.2.1.1.5.0"));
}

}  // namespace
}  // namespace corvane::snmp
