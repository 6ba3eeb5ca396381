// The client against recorded data served by snmpsim, for the value kinds and
// table shapes that net-snmp's agent does not offer.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "libs/snmp/client.hpp"
#include "libs/snmp/tests/peer_suite.hpp"
#include "libs/snmp/tests/peers.hpp"

namespace corvane::snmp {
namespace {

using namespace std::chrono_literals;

const std::string sim_community = "corvane-sim";
// The table and the scalars sit in separate subtrees of 99999, so a walk of one does not pick up
// rows of the other.
const std::string table = "1.3.6.1.4.1.99999.1.1";
const std::string scalars = "1.3.6.1.4.1.99999.2";

// Builds the data file with one "OID|type|value" line per row, where an x after the type number
// marks a value written in hex. Rows are in ascending OID order, the order in which a walk has to
// meet them.
std::string recording() {
    std::string data = "1.3.6.1.2.1.1.1.0|4|recorded agent\n";
    // Column 1 gets 31 rows and column 2 gets 30, so a limit of 30 falls one row short of the end
    // in the first and exactly on the end in the second.
    for (int i = 1; i <= 31; ++i) {
        data += fmt::format("{}.1.{}|2|{}\n", table, i, 100 + i);
    }
    for (int i = 1; i <= 30; ++i) {
        data += fmt::format("{}.2.{}|2|{}\n", table, i, 200 + i);
    }
    // This row comes straight after column 2, so a walk of that column has to stop at an OID
    // outside its root, not at the end of the data.
    data += table + ".3.1|4|next column\n";
    data += scalars + ".1.0|4x|6c696e650a\n";            // "line\n"
    data += scalars + ".2.0|70|18446744073709551615\n";  // Counter64
    data += scalars + ".3.0|68x|0102ff\n";               // Opaque, binary
    data += scalars + ".4.0|68|abc\n";                   // Opaque, printable
    data += scalars + ".5.0|4x|001a2bff\n";              // a MAC address
    data += scalars + ".6.0|4x|c3a9\n";                  // UTF-8 "é"
    // Nothing follows this row, which lets WalkEndsAtTheEndOfTheAgentsData run off the end of the
    // recording.
    data += "1.3.6.1.4.1.99999.3.0|4|last\n";
    return data;
}

class SnmpsimTest : public test_support::PeerSuite<SnmpsimTest, test_support::SnmpsimPeer> {
public:
    static std::expected<test_support::SnmpsimPeer, std::string> start_peer() {
        return test_support::SnmpsimPeer::start({{sim_community, recording()}}, 60s);
    }

protected:
    Snmp2Client session() {
        auto s = Snmp2Client::connect_v2c(peer().address(), sim_community, 3s);
        EXPECT_TRUE(s) << s.error().message();
        return std::move(*s);
    }
};

TEST_F(SnmpsimTest, RowLimitAtTheEdgeOfAColumn) {
    auto s = session();
    struct Case {
        std::string column;
        std::uint64_t limit;
        std::size_t rows;
        bool truncated;
    };
    // Limit 30 leaves the 31st row of column 1 unread and is truncated; 31 is exact and is not.
    // Limit 0 returns nothing yet counts as truncated, since rows exist. The whole table without a
    // limit has 31 + 30 + 1 = 62 rows.
    for (const auto& c :
         {Case{table + ".1", 30, 30, true}, Case{table + ".1", 31, 31, false}, Case{table + ".2", 30, 30, false},
          Case{table + ".1", 0, 0, true}, Case{table, std::numeric_limits<std::uint64_t>::max(), 62, false}}) {
        SCOPED_TRACE(fmt::format("{} limit {}", c.column, c.limit));
        auto w = s.walk_with_limit(c.column, c.limit);
        ASSERT_TRUE(w) << w.error().message();
        EXPECT_EQ(w->varbinds.size(), c.rows);
        EXPECT_EQ(w->truncated, c.truncated);
    }
    auto w = s.walk_with_limit(table + ".1", 30);
    ASSERT_TRUE(w);
    // The agent's order (numeric), kept as it came.
    for (std::size_t i = 0; i < w->varbinds.size(); ++i) {
        // Row i holds index i + 1 and the value 100 + (i + 1). Sorting the OIDs as text would put
        // .10 before .2 and fail here.
        EXPECT_EQ(w->varbinds[i].oid, fmt::format("{}.1.{}", table, i + 1));
        EXPECT_EQ(w->varbinds[i].text, std::to_string(101 + i));
    }
}

TEST_F(SnmpsimTest, ValueKindsKeepTheirTextForm) {
    auto s = session();
    auto w = s.walk_with_limit(scalars, 100);
    ASSERT_TRUE(w) << w.error().message();
    // Each row pairs the text with the raw octets. Both octet strings and opaque values carry
    // octets, whereas the Counter64 has none. The line feed in the first row turns the whole
    // string into hex, while the two-byte UTF-8 character stays as text.
    const std::vector<VarBind> expected = {
        {scalars + ".1.0", "6c:69:6e:65:0a", Bytes{'l', 'i', 'n', 'e', '\n'}},
        {scalars + ".2.0", "18446744073709551615", std::nullopt},
        {scalars + ".3.0", "01:02:ff", Bytes{0x01, 0x02, 0xff}},
        {scalars + ".4.0", "abc", Bytes{'a', 'b', 'c'}},
        {scalars + ".5.0", "00:1a:2b:ff", Bytes{0x00, 0x1a, 0x2b, 0xff}},
        {scalars + ".6.0", "\xc3\xa9", Bytes{0xc3, 0xa9}},
    };
    EXPECT_EQ(w->varbinds, expected);
    EXPECT_FALSE(w->truncated);

    // A GET must give the same row as the walk did, here with the largest 64-bit value.
    auto g = s.get(scalars + ".2.0");
    ASSERT_TRUE(g) << g.error().message();
    EXPECT_EQ(*g, (std::vector<VarBind>{expected[1]}));
}

TEST_F(SnmpsimTest, WalkEndsAtTheEndOfTheAgentsData) {
    auto s = session();
    auto w = s.walk_with_limit("1.3.6.1.4.1.99999.3", 100);
    ASSERT_TRUE(w) << w.error().message();
    EXPECT_EQ(w->varbinds, (std::vector<VarBind>{{"1.3.6.1.4.1.99999.3.0", "last", Bytes{'l', 'a', 's', 't'}}}));
    // This OID lies beyond the last record. The GET still succeeds, and either marker is accepted
    // for the missing value.
    auto past = s.get("1.3.6.1.4.1.99999.4.0");
    ASSERT_TRUE(past) << past.error().message();
    EXPECT_TRUE(past->at(0).text == "no-such-object" || past->at(0).text == "no-such-instance") << past->at(0).text;
}

}  // namespace
}  // namespace corvane::snmp
