// The real IEEE registry files that Debian ships in ieee-data.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "libs/csv/reader.hpp"
#include "libs/oui/registry.hpp"
#include "libs/oui/tests/support.hpp"

namespace corvane::oui {
namespace {

using test_support::capture;
using test_support::ieee_data_dir;
using test_support::read_file;

struct RealFile {
    AssignmentRegistry registry;
    std::string name;
};

const std::array<RealFile, 3> registry_files = {{
    {AssignmentRegistry::ma_l, "oui.csv"},
    {AssignmentRegistry::ma_m, "mam.csv"},
    {AssignmentRegistry::ma_s, "oui36.csv"},
}};

std::string path_of(const std::string& name) { return std::string(ieee_data_dir) + "/" + name; }

// Counts a carriage return and line feed pair once, at the line feed, and a lone carriage return
// as a break of its own. For "a\r\nb\rc\n" that gives 3: the first \r is passed over because \n
// follows it.
std::uint64_t line_breaks(std::string_view s) {
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\n' || (s[i] == '\r' && (i + 1 == s.size() || s[i + 1] != '\n'))) ++n;
    }
    return n;
}

// Python's csv module, as an independent reader: the data rows and the
// distinct assignment cells.
std::pair<std::uint64_t, std::uint64_t> python_counts(const std::string& path) {
    // The newline='' argument leaves line breaks inside quoted cells to the csv module, and [1:]
    // drops the header row. The path sits in single quotes for the shell, so it must not hold a
    // single quote itself.
    const std::string out = capture(
        "python3 -c \"import csv,sys\n"
        "rows=list(csv.reader(open(sys.argv[1],newline='',encoding='utf-8')))[1:]\n"
        "print(len(rows), len({r[1].strip() for r in rows}))\" '" +
        path + "'");
    std::uint64_t rows = 0;
    std::uint64_t distinct = 0;
    // Anything but two numbers, such as the empty output of a failed command, becomes {0, 0},
    // which then fails the comparisons against a parsed file that has rows.
    if (std::sscanf(out.c_str(), "%lu %lu", &rows, &distinct) != 2) return {0, 0};
    return {rows, distinct};
}

class IeeeData : public ::testing::Test {
protected:
    void SetUp() override {
        // Only oui.csv is looked for; the other two are expected to be installed along with it.
        if (!std::filesystem::exists(path_of("oui.csv"))) {
            GTEST_SKIP() << "SKIPPED: ieee-data is not installed (" << ieee_data_dir << ")";
        }
    }
};

TEST_F(IeeeData, RecordsAndLineNumbersMatchTheLineCount) {
    for (const auto& f : registry_files) {
        const std::string bytes = read_file(path_of(f.name));
        csv::Reader reader(bytes);
        csv::Record record;
        std::uint64_t records = 0;
        // Holds the line on which the coming record must start. The header is a record too, so it
        // begins at 1.
        std::uint64_t next_line = 1;
        for (;;) {
            const auto more = reader.next(record);
            ASSERT_TRUE(more) << f.name << ": " << more.error().message();
            if (!*more) break;
            ++records;
            // Each record starts right after the lines the previous one spanned.
            ASSERT_EQ(record.line, next_line) << f.name;
            next_line = record.line + 1;
            for (const auto& field : record.fields) next_line += line_breaks(field);
        }
        // wc -l counts line feeds; every record, the last included, ends with one.
        const std::uint64_t wc = std::stoull(capture("wc -l < '" + path_of(f.name) + "'"));
        EXPECT_EQ(next_line - 1, wc) << f.name;

        const auto parsed = parse_ieee_csv(f.registry, bytes);
        ASSERT_TRUE(parsed) << f.name << ": " << parsed.error().message();
        // The header counts as a record but not as an assignment. Repeated prefixes are still
        // separate here, since merging them is left to the snapshot.
        EXPECT_EQ(parsed->size(), records - 1) << f.name;
        const auto [python_rows, python_distinct] = python_counts(path_of(f.name));
        EXPECT_EQ(parsed->size(), python_rows) << f.name;
        // Guards against the counts agreeing only because a file is nearly empty.
        EXPECT_GT(parsed->size(), 1000u) << f.name;
    }
}

TEST_F(IeeeData, SnapshotOfTheThreeFiles) {
    // Declared before the entries that are built from it, so the text outlives them and the
    // snapshot call.
    std::array<std::string, 3> bytes;
    std::array<RegistryFile, 3> files;
    for (std::size_t i = 0; i < registry_files.size(); ++i) {
        bytes[i] = read_file(path_of(registry_files[i].name));
        files[i] = {registry_files[i].registry, bytes[i]};
    }
    // The last argument turns on the minimum counts per registry, which the full files must meet.
    const auto snapshot = snapshot_from_csvs(1, files, true);
    ASSERT_TRUE(snapshot) << snapshot.error().message();

    // The snapshot merges repeated prefixes, so it is held against the distinct cells and not
    // against the row count.
    EXPECT_EQ(snapshot->ma_l_count, python_counts(path_of("oui.csv")).second);
    EXPECT_EQ(snapshot->ma_m_count, python_counts(path_of("mam.csv")).second);
    EXPECT_EQ(snapshot->ma_s_count, python_counts(path_of("oui36.csv")).second);
    EXPECT_EQ(snapshot->assignments.size(), snapshot->ma_l_count + snapshot->ma_m_count + snapshot->ma_s_count);
    EXPECT_EQ(snapshot->sha256,
              test_support::sha256sum_of_registries(path_of("oui.csv"), path_of("mam.csv"), path_of("oui36.csv")));

    // The hex text has 6, 7 or 9 digits depending on the registry, so equal values from two
    // registries stay apart. The pointers refer into the snapshot, which must not change while the
    // map is in use.
    std::map<std::string, const Assignment*> by_prefix;
    for (const auto& a : snapshot->assignments) {
        EXPECT_TRUE(by_prefix.emplace(a.prefix_hex(), &a).second) << a.prefix_hex();
    }
    struct Known {
        std::string prefix;
        AssignmentRegistry registry;
        std::string organization;
    };
    // Names are compared byte for byte, so an update of the installed registry files can make an
    // entry here fail.
    const std::vector<Known> known = {
        {"00000C", AssignmentRegistry::ma_l, "Cisco Systems, Inc"},
        {"080027", AssignmentRegistry::ma_l, "PCS Systemtechnik GmbH"},
        {"000C29", AssignmentRegistry::ma_l, "VMware, Inc."},
        {"B827EB", AssignmentRegistry::ma_l, "Raspberry Pi Foundation"},
        {"208593B", AssignmentRegistry::ma_m, "IOG Products LLC"},
        {"70B3D5F2F", AssignmentRegistry::ma_s, "TELEPLATFORMS"},
    };
    for (const auto& k : known) {
        const auto it = by_prefix.find(k.prefix);
        ASSERT_NE(it, by_prefix.end()) << k.prefix;
        EXPECT_EQ(it->second->organization, k.organization) << k.prefix;
        EXPECT_EQ(it->second->registry, k.registry) << k.prefix;
    }
    // A quoted address, trimmed, and one with a line break inside its quotes.
    EXPECT_EQ(by_prefix.at("70B3D5F2F")->organization_address, "Polbina st., 3/1 Moscow  RU 109388");
    EXPECT_EQ(by_prefix.at("C404D8")->organization_address, "160 E Tasman Dr\nSTE 102 SAN JOSE CA US 95134");
}

}  // namespace
}  // namespace corvane::oui
