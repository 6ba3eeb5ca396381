/*
 * Checks the parsing of IEEE registry CSV text, the merging of several such files into one
 * snapshot, and the parsing of MAC addresses, all on text built in memory. Small helpers put a
 * header before the rows and reduce a result to its error message, so that most cases are a plain
 * comparison of strings. The messages are compared whole, which ties these tests to the exact
 * wording, the row numbers and the order in which checks run. Limits are tried on both sides: the
 * largest accepted input and the first one refused.
 */
#include "libs/oui/registry.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "libs/text/quote.hpp"

namespace corvane::oui {
namespace {

using R = AssignmentRegistry;

// Takes up exactly one line, which is why the first data row is reported as row 2 throughout.
constexpr std::string_view header = "Registry,Assignment,Organization Name,Organization Address\r\n";

std::string file_of(std::string_view rows) { return std::string(header) + std::string(rows); }

// Success comes back as "no error", so a case that parses when it should fail shows up as a
// readable mismatch.
std::string error_of(R registry, std::string_view bytes) {
    const auto parsed = parse_ieee_csv(registry, bytes);
    return parsed ? "no error" : parsed.error().message();
}

// `count` rows with prefixes first, first+1, ... of one registry.
std::string rows_of(R registry, std::uint64_t first, std::uint64_t count, std::string_view org = "Org") {
    std::string out(header);
    for (std::uint64_t i = 0; i < count; ++i) {
        // The inner braces take the width from the argument after the number: with 6 digits, the
        // value 10 is written as 00000A.
        out += fmt::format("{},{:0{}X},{},Addr\n", registry_name(registry), first + i, hex_digits(registry), org);
    }
    return out;
}

TEST(IeeeCsv, HeaderColumnsInAnyOrderWithExtrasAndByteOrderMarks) {
    // Byte order marks stand at the start of the file and, doubled, after the space before a later
    // column name; both must be stripped before names are matched. The second "Organization Name"
    // column loses to the first, so "ignored" never reaches the result. The literal is split after
    // the first mark because the hex escape would otherwise take in the E of Extra.
    const std::string bytes =
        "\xEF\xBB\xBF"
        "Extra, \xEF\xBB\xBF\xEF\xBB\xBFOrganization Address,Organization Name,Assignment,Registry,"
        "Organization Name\n"
        "x, 1 Main St ,  Acme  ,00-1A-2B,MA-L,ignored\n";
    const auto parsed = parse_ieee_csv(R::ma_l, bytes);
    ASSERT_TRUE(parsed) << parsed.error().message();
    ASSERT_EQ(parsed->size(), 1u);
    EXPECT_EQ(parsed->front(), (Assignment{"Acme", "1 Main St", 0x1A2B, R::ma_l}));
}

TEST(IeeeCsv, MissingColumns) {
    // Column names are matched with case, so "registry" does not stand in for "Registry".
    EXPECT_EQ(error_of(R::ma_l, "registry,Assignment,Organization Name,Organization Address\n"),
              "IEEE registry CSV is missing the \"Registry\" column");
    EXPECT_EQ(error_of(R::ma_l, "Registry,Assignment,Organization Name\n"),
              "IEEE registry CSV is missing the \"Organization Address\" column");
    // The first missing one in the order Registry, Assignment, ... is named.
    EXPECT_EQ(error_of(R::ma_l, "Organization Name,Organization Address\n"),
              "IEEE registry CSV is missing the \"Registry\" column");
    EXPECT_EQ(error_of(R::ma_l, ""), "invalid IEEE registry CSV: the file has no header row");
}

TEST(IeeeCsv, AssignmentCells) {
    struct Case {
        R registry;
        std::string cell;
        std::uint64_t prefix;
        std::string hex;
    };
    // Separators may stand between any two digits and letters may be of either case. Leading zeros
    // vanish in the number and return in prefix_hex, which pads to the width of the registry: 1 in
    // MA-S reads 000000001. The value 8C1F64C57 needs 36 bits, so a 32-bit prefix would cut it.
    const std::vector<Case> good = {
        {R::ma_l, "00-1A-2B", 0x1A2B, "001A2B"}, {R::ma_l, "00:1a:2b", 0x1A2B, "001A2B"},
        {R::ma_l, "001A2B", 0x1A2B, "001A2B"},   {R::ma_l, "0.0.1.a.2.b", 0x1A2B, "001A2B"},
        {R::ma_l, "FFFFFF", 0xFFFFFF, "FFFFFF"}, {R::ma_m, "abcdef1", 0xABCDEF1, "ABCDEF1"},
        {R::ma_s, "000000001", 1, "000000001"},  {R::ma_s, "8C1F64C57", 0x8C1F64C57, "8C1F64C57"},
    };
    for (const auto& c : good) {
        const auto parsed =
            parse_ieee_csv(c.registry, file_of(fmt::format("{},{},Org,\n", registry_name(c.registry), c.cell)));
        ASSERT_TRUE(parsed) << c.cell << ": " << parsed.error().message();
        EXPECT_EQ(parsed->front().prefix, c.prefix) << c.cell;
        EXPECT_EQ(parsed->front().prefix_hex(), c.hex) << c.cell;
    }

    // Several of these have exactly six characters, among them 0x1A2B and +01A2B, so a length
    // check alone would let them through. A space is not a separator, and a count that is right
    // for MA-L is wrong for MA-M.
    const std::vector<std::pair<R, std::string>> bad = {
        {R::ma_l, "1A2B3"},
        {R::ma_l, "001A2B3"},
        {R::ma_l, "00 1A2B"},
        {R::ma_l, "00-1G-2B"},
        {R::ma_l, "0x1A2B"},
        {R::ma_l, "+01A2B"},
        {R::ma_l, ""},
        {R::ma_m, "001A2B"},
        {R::ma_s, "0000000001"},
        {R::ma_l,
         "\xEF\xBC\x90"
         "01A2B"},  // full-width digit
    };
    for (const auto& [registry, cell] : bad) {
        // The cell is quoted in the CSV, yet the message shows it through quoted_form, so the
        // expected text is built with the same function.
        EXPECT_EQ(error_of(registry, file_of(fmt::format("{},\"{}\",Org,\n", registry_name(registry), cell))),
                  fmt::format("IEEE registry row 2 has invalid assignment {}; expected {} hexadecimal digits",
                              text::quoted_form(cell), hex_digits(registry)))
            << cell;
    }
}

TEST(IeeeCsv, RowChecks) {
    // Both strings sit exactly on their limit in bytes. The cases below add one more byte to go
    // over it, and the last part of the test takes them as they are.
    const std::string name1024(1024, 'n');
    const std::string address4096(4096, 'a');
    struct Case {
        R registry;
        std::string rows;
        std::string message;
    };
    const std::vector<Case> cases = {
        {R::ma_m, "MA-L,1234567,Org,\n", "IEEE registry row 2 is \"MA-L\"; expected \"MA-M\""},
        {R::ma_l, "ma-l,123456,Org,\n", "IEEE registry row 2 is \"ma-l\"; expected \"MA-L\""},
        {R::ma_l, "MA-L,123456,   ,Addr\n", "IEEE registry row 2 has no organization name"},
        {R::ma_l, "MA-L,123456,\"\",Addr\n", "IEEE registry row 2 has no organization name"},
        {R::ma_l, "MA-L,123456," + name1024 + "n,\n",
         "IEEE registry row 2 organization name is 1025 bytes; field is too large"},
        {R::ma_l, "MA-L,123456,Org," + address4096 + "a\n",
         "IEEE registry row 2 organization address is 4097 bytes; field is too large"},
        // The length check comes before the empty check, and both before the address.
        {R::ma_l, "MA-L,123456,," + address4096 + "a\n", "IEEE registry row 2 has no organization name"},
        // Rows are numbered by the line they start on.
        {R::ma_l, "MA-L,123456,Org,\"two\nlines\"\r\nMA-L,12345,Org,\n",
         "IEEE registry row 4 has invalid assignment \"12345\"; expected 6 hexadecimal digits"},
        {R::ma_l, "MA-L,123456,Org\n", "invalid IEEE registry CSV: line 2: expected 4 fields, found 3"},
        {R::ma_l, "MA-L,123456,\"Org\xFF\",\n", "invalid IEEE registry CSV: line 2: invalid UTF-8"},
        {R::ma_l, "MA-L,123456,\"Org,\n", "invalid IEEE registry CSV: line 2: quoted field is not closed"},
    };
    for (const auto& c : cases) {
        // Only the start of the rows is printed on failure, as some cases hold more than 4,000
        // bytes.
        EXPECT_EQ(error_of(c.registry, file_of(c.rows)), c.message) << c.rows.substr(0, 40);
    }

    // The largest fields and an empty address are taken, trimmed.
    const auto parsed = parse_ieee_csv(
        R::ma_l, file_of("MA-L,123456, " + name1024 + " ,\r\nMA-L,654321,Org,\"" + address4096 + " \"\n"));
    ASSERT_TRUE(parsed) << parsed.error().message();
    ASSERT_EQ(parsed->size(), 2u);
    EXPECT_EQ((*parsed)[0].organization, name1024);
    EXPECT_EQ((*parsed)[0].organization_address, "");
    EXPECT_EQ((*parsed)[1].organization_address, address4096);
}

// A device cursor carries the lower-cased organisation name and refuses
// control characters, so none may reach the store: each run becomes one
// space, and a name of nothing else is no name.
TEST(IeeeCsv, ControlCharactersInOrganizationNamesBecomeSpaces) {
    struct Case {
        std::string cell;
        std::string organization;
    };
    // DEL and the two-byte U+0085 form one run and give one space. In the third case the two line
    // feeds become one space and the two real spaces stay, which makes three; the final line feed
    // turns into a space that trimming removes. The é shows that bytes above 0x7F are not replaced
    // as such.
    const std::vector<Case> cases = {
        {"Acme\tNetworks", "Acme Networks"},
        {"\"Acme\r\nNetworks\"", "Acme Networks"},
        {"\"Acme\n\n  Net\x01works\n\"", "Acme   Net works"},
        {"Acme\x7F\xC2\x85Networks", "Acme Networks"},
        {"Caf\xC3\xA9 Networks", "Caf\xC3\xA9 Networks"},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_ieee_csv(R::ma_l, file_of("MA-L,123456," + c.cell + ",\"1 Main\tSt\"\n"));
        ASSERT_TRUE(parsed) << parsed.error().message();
        ASSERT_EQ(parsed->size(), 1u);
        EXPECT_EQ(parsed->front().organization, c.organization) << c.cell;
        // Only the name is a key; the address stays as sent.
        EXPECT_EQ(parsed->front().organization_address, "1 Main\tSt");
    }
    // The run of three control characters becomes a single space, trimming leaves nothing, and the
    // empty name check then applies.
    EXPECT_EQ(error_of(R::ma_l, file_of("MA-L,123456,\"\x01\t\x02\",\n")),
              "IEEE registry row 2 has no organization name");
}

TEST(IeeeCsv, FileSizeLimit) {
    std::string big = file_of("MA-L,123456,Org,\n");
    // The padding consists of line feeds, which are blank lines and add no rows. The file is first
    // one byte over 64 MiB (64 * 1024 * 1024 = 67108864), then cut back to exactly the limit,
    // where its one row must still parse.
    big.resize(max_registry_file_bytes + 1, '\n');
    EXPECT_EQ(error_of(R::ma_l, big), "IEEE registry CSV is 67108865 bytes; limit is 67108864");
    big.resize(max_registry_file_bytes);
    const auto parsed = parse_ieee_csv(R::ma_l, big);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->size(), 1u);
}

TEST(IeeeCsv, RowLimit) {
    std::string bytes(header);
    // A row takes 15 bytes, so 20 for each leaves room and avoids regrowing the string. The whole
    // text is about 15 MB, far below the size limit, so the row limit is the one that is met.
    bytes.reserve(header.size() + (max_rows + 1) * 20);
    // Every row has the same prefix: the parser counts rows and does not merge repeats.
    for (std::uint64_t i = 0; i < max_rows; ++i) bytes += "MA-L,ABCDEF,O,\n";
    const auto parsed = parse_ieee_csv(R::ma_l, bytes);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->size(), max_rows);
    // One more row fails on the count, before its invalid cells are looked at.
    bytes += "MA-S,nonsense,,\n";
    EXPECT_EQ(error_of(R::ma_l, bytes), "IEEE registry contains more than 1000000 assignments (1000001)");
}

TEST(Snapshot, MergesRepeatedPrefixes) {
    // The last row for a prefix wins, and the organization name alone decides how it is counted.
    // Prefix 1 keeps its name and takes addr3, a duplicate although the address differs. Prefix 2
    // goes from Second to Other, a conflict, and then repeats Other with addr5, a duplicate. That
    // makes 2 duplicates and 1 conflict.
    const std::string ma_l = file_of(
        "MA-L,000001,First,addr1\n"
        "MA-L,000002,Second,addr2\n"
        "MA-L,000001,First,addr3\n"    // duplicate
        "MA-L,000002,Other,addr4\n"    // conflict
        "MA-L,000002,Other,addr5\n");  // duplicate of the replacement
    // The same prefix value in another registry is another key.
    const std::string ma_m = file_of("MA-M,0000001,First,m\n");
    const std::array<RegistryFile, 2> files = {{{R::ma_l, ma_l}, {R::ma_m, ma_m}}};
    const auto snapshot = snapshot_from_csvs(42, files, false);
    ASSERT_TRUE(snapshot) << snapshot.error().message();
    const std::vector<Assignment> expected = {
        {"First", "addr3", 1, R::ma_l}, {"Other", "addr5", 2, R::ma_l}, {"First", "m", 1, R::ma_m}};
    // Whole vectors are compared, so the order of the assignments is checked as well as their
    // content.
    EXPECT_EQ(snapshot->assignments, expected);
    EXPECT_EQ(snapshot->ma_l_count, 2u);
    EXPECT_EQ(snapshot->ma_m_count, 1u);
    EXPECT_EQ(snapshot->ma_s_count, 0u);
    EXPECT_EQ(snapshot->duplicate_rows, 2u);
    EXPECT_EQ(snapshot->conflicting_rows, 1u);
    EXPECT_EQ(snapshot->retrieved_at_ms, 42u);
}

TEST(Snapshot, MinimumCounts) {
    // The prefixes run from 0 to 9998, one short of the minimum.
    const std::string ma_l_short = rows_of(R::ma_l, 0, 9999);
    // One prefix repeated: 10,000 rows but 9,999 distinct prefixes.
    const std::string ma_l_repeat = rows_of(R::ma_l, 0, 9999) + "MA-L,000000,Org,Addr\n";
    const std::string ma_l = rows_of(R::ma_l, 0, 10000);
    const std::string ma_m_short = rows_of(R::ma_m, 0, 999);
    const std::string ma_m = rows_of(R::ma_m, 0, 1000);
    const std::string ma_s = rows_of(R::ma_s, 0, 1000);
    const std::string ma_s_short = rows_of(R::ma_s, 0, 999);

    const auto error_for = [](std::string_view l, std::string_view m, std::string_view s) {
        const std::array<RegistryFile, 3> files = {{{R::ma_l, l}, {R::ma_m, m}, {R::ma_s, s}}};
        const auto snapshot = snapshot_from_csvs(0, files, true);
        return snapshot ? std::string("no error") : snapshot.error().message();
    };
    // With two registries too short, the error names the one that comes first among the files:
    // MA-L here, and MA-M ahead of MA-S further down.
    EXPECT_EQ(error_for(ma_l_short, ma_m_short, ma_s),
              "downloaded MA-L registry contains 9999 assignments; expected at least 10000");
    EXPECT_EQ(error_for(ma_l_repeat, ma_m, ma_s),
              "downloaded MA-L registry contains 9999 assignments; expected at least 10000");
    EXPECT_EQ(error_for(ma_l, ma_m_short, ma_s_short),
              "downloaded MA-M registry contains 999 assignments; expected at least 1000");
    EXPECT_EQ(error_for(ma_l, ma_m, ma_s_short),
              "downloaded MA-S registry contains 999 assignments; expected at least 1000");
    EXPECT_EQ(error_for(ma_l, ma_m, ma_s), "no error");

    // Without the minimums a short file is fine.
    const std::array<RegistryFile, 1> one = {{{R::ma_l, ma_l_short}}};
    EXPECT_TRUE(snapshot_from_csvs(0, one, false));
}

TEST(Snapshot, ParseErrorEndsTheRun) {
    const std::string good = rows_of(R::ma_l, 0, 3);
    // The seven digits are valid for MA-M, under which this file is passed, so only the registry
    // cell can be at fault. The rows of the first file do not lead to a partial snapshot.
    const std::string bad = file_of("MA-L,1234567,Org,\n");
    const std::array<RegistryFile, 2> files = {{{R::ma_l, good}, {R::ma_m, bad}}};
    const auto snapshot = snapshot_from_csvs(0, files, false);
    ASSERT_FALSE(snapshot);
    EXPECT_EQ(snapshot.error().kind(), RegistryError::Kind::wrong_registry);
}

TEST(Snapshot, Digest) {
    // A failed snapshot returns its message in place of the digest, so it cannot pass for the
    // expected hash.
    const auto digest = [](std::span<const RegistryFile> files) {
        const auto snapshot = snapshot_from_csvs(0, files, false);
        return snapshot ? snapshot->sha256 : snapshot.error().message();
    };
    // Nothing fed: the SHA-256 of the empty input.
    EXPECT_EQ(digest({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

    const std::string a = rows_of(R::ma_l, 0, 2);
    const std::string b = rows_of(R::ma_m, 0, 2);
    std::string a2 = a;
    // The last line feed becomes a space after Addr. The digest must still differ, because it
    // covers the bytes of the file and not the parsed rows.
    a2.back() = ' ';  // one byte changed, same rows after trimming
    const std::array<RegistryFile, 2> ab = {{{R::ma_l, a}, {R::ma_m, b}}};
    const std::array<RegistryFile, 2> ba = {{{R::ma_m, b}, {R::ma_l, a}}};
    const std::array<RegistryFile, 2> a2b = {{{R::ma_l, a2}, {R::ma_m, b}}};
    const std::string d = digest(ab);
    EXPECT_EQ(d.size(), 64u);
    EXPECT_EQ(d.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(digest(ab), d);
    // The files are hashed in the order given, so a caller has to keep that order fixed for
    // digests to be comparable.
    EXPECT_NE(digest(ba), d);
    EXPECT_NE(digest(a2b), d);
}

TEST(MacAddressText, Parses) {
    const MacAddress expected{{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}};
    // Accepted are six pairs joined by colons, six pairs joined by hyphens, or twelve bare digits,
    // with letters of either case.
    for (const char* text : {"00:1A:2b:3c:4d:5e", "00-1a-2b-3c-4d-5e", "001a2b3c4d5e", "001A2B3C4D5E"}) {
        const auto mac = MacAddress::from_str(text);
        ASSERT_TRUE(mac) << text;
        EXPECT_EQ(*mac, expected) << text;
    }
    // Bytes of 0x80 and above and mixed case within one pair would reveal a sign or case mistake
    // in putting the digits together.
    const auto ff = MacAddress::from_str("ff:FF:fF:00:01:80");
    ASSERT_TRUE(ff);
    EXPECT_EQ(*ff, (MacAddress{{0xFF, 0xFF, 0xFF, 0x00, 0x01, 0x80}}));
}

TEST(MacAddressText, Refuses) {
    // The rules are stricter than for assignment cells: no dots, no mixed separators, no space at
    // either end. The text 0:01a:2b:3c:4d:5e has the right length and twelve digits, so only the
    // position of its first colon is wrong. In the messages a tab is escaped, while é is kept as
    // it is.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"00:1a-2b:3c:4d:5e", "invalid MAC address \"00:1a-2b:3c:4d:5e\""},
        {"001a.2b3c.4d5e", "invalid MAC address \"001a.2b3c.4d5e\""},
        {"00.1a.2b.3c.4d.5e", "invalid MAC address \"00.1a.2b.3c.4d.5e\""},
        {" 001a2b3c4d5e", "invalid MAC address \" 001a2b3c4d5e\""},
        {"001a2b3c4d5e ", "invalid MAC address \"001a2b3c4d5e \""},
        {"\t00:1a:2b:3c:4d:5e", "invalid MAC address \"\\t00:1a:2b:3c:4d:5e\""},
        {"00:1a:2b:3c:4d:5g", "invalid MAC address \"00:1a:2b:3c:4d:5g\""},
        {"0:01a:2b:3c:4d:5e", "invalid MAC address \"0:01a:2b:3c:4d:5e\""},
        {"001a2b3c4d5", "invalid MAC address \"001a2b3c4d5\""},
        {"+01a2b3c4d5e", "invalid MAC address \"+01a2b3c4d5e\""},
        {"", "invalid MAC address \"\""},
        {"00:1a:2b:3c:4d:5\xC3\xA9", "invalid MAC address \"00:1a:2b:3c:4d:5\xC3\xA9\""},
    };
    for (const auto& [text, message] : cases) {
        const auto mac = MacAddress::from_str(text);
        ASSERT_FALSE(mac) << text;
        EXPECT_EQ(mac.error().kind(), RegistryError::Kind::invalid_mac_address);
        EXPECT_EQ(mac.error().message(), message);
    }
}

}  // namespace
}  // namespace corvane::oui
