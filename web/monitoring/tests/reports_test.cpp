// The inventory export through `corvane-web serve` and the fake daemon: the
// file's bytes, the pages of 100, the bound of 1,000 devices, failures that
// download nothing, and the spreadsheet-safe cells.

#include <gtest/gtest.h>

#include "libs/csv/reader.hpp"
#include "web/pages/pagination.hpp"
#include "web/monitoring/reports.hpp"
#include "web/tests/browser/console_harness.hpp"
#include "web/monitoring/tests/monitoring_fixtures.hpp"

namespace corvane::web {
namespace {

using test_support::ConsoleHarness;
using test_support::Exchange;

// Builds a console whose fake daemon plays the given steps. A start failure is thrown, since
// gtest's ASSERT macros only work in functions that return void; the exception fails the test and
// carries the harness's error text.
ConsoleHarness start_reports(const std::vector<std::string>& steps) {
    auto console = ConsoleHarness::start(test_support::script(steps));
    if (!console) throw std::runtime_error(console.error());
    return std::move(*console);
}

TEST(SpreadsheetSafe, FormulaStartsGetAnApostrophe) {
    // The first character after leading blanks, tabs and carriage returns decides, and the
    // apostrophe goes before the whole text, so "  -5" keeps its blanks behind it. A newline is
    // not skipped, which leaves "\n=x" as it is. A sign further in ("a=b") or behind an apostrophe
    // changes nothing.
    const struct {
        std::string_view text, safe;
    } cases[] = {
        {"=SUM(A1:A9)", "'=SUM(A1:A9)"},
        {"  -5", "'  -5"},
        {"+1", "'+1"},
        {"@cmd", "'@cmd"},
        {"\t\r=x", "'\t\r=x"},
        {"\n=x", "\n=x"},
        {"printer", "printer"},
        {"", ""},
        {"   ", "   "},
        {"a=b", "a=b"},
        {"'=x", "'=x"},
    };
    for (const auto& c : cases) EXPECT_EQ(reports::spreadsheet_safe(c.text), c.safe) << c.text;
}

// A device with a value for every column of the export. The name starts with a formula sign, and
// the vendor name holds both a comma and quotes, so one row exercises the apostrophe and the CSV
// quoting. The time 1,714,568,709,250 ms is written as 2024-05-01T13:05:09.25Z.
records::DeviceSummary full_device() {
    auto d = test_support::device(7, "00:11:22:33:44:55", 1'714'568'709'250);
    d.display_name = "=SUM(A1:A9)";
    d.current_address = "10.0.0.7";
    d.interface = "eth0";
    d.reachable = true;
    d.snmp_available = true;
    d.pinned = true;
    d.tags = {"core", "lab"};
    d.vendor = records::DeviceVendor{"assigned", "Acme, \"Inc\"", "MA-L", "001122"};
    d.role = records::DeviceRole::access_point;
    d.monitoring_level = records::MonitoringLevel::critical;
    return d;
}

TEST(InventoryCsv, TwoDevicesExactBytes) {
    records::DevicePage page;
    // The second device keeps the fixture's defaults and shows how absent values are exported: as
    // empty cells, not as a dash or the word null.
    page.devices = {full_device(), test_support::device(-3, "02:00:00:00:00:01", 0)};
    page.total_matching = 2;
    auto console = start_reports({test_support::answer("device_page", page)});
    auto client = console.client();
    const Exchange csv = client.get("/inventory.csv?role=access-point&sort=name&cursor=zz&page_size=50");
    ASSERT_EQ(csv.status, 200) << csv.body;
    EXPECT_EQ(csv.one("content-type"), "text/csv; charset=utf-8");
    EXPECT_EQ(csv.one("content-disposition"), "attachment; filename=\"corvane-inventory.csv\"");
    EXPECT_EQ(csv.one("cache-control"), "no-store");
    EXPECT_EQ(
        csv.body,
        "device_id,display_name,mac_address,current_address,interface,vendor_status,vendor_name,vendor_registry,"
        "vendor_prefix,role,monitoring_level,state,snmp_available,pinned,tags,scan_status,last_seen_utc\r\n"
        "7,'=SUM(A1:A9),00:11:22:33:44:55,10.0.0.7,eth0,assigned,\"Acme, \"\"Inc\"\"\",MA-L,001122,access_point,"
        "critical,online,true,true,\"core, lab\",ok,2024-05-01T13:05:09.25Z\r\n"
        "'-3,,02:00:00:00:00:01,,,unknown,,,,unassigned,observed,offline,false,false,,ok,1970-01-01T00:00:00Z\r\n");
    // Every cell passes spreadsheet_safe, the id of a negative device too.
    // The cursor and page size of the overview's query are ignored.
    records::DeviceListFilter filter;
    // The query spells the role "access-point", while the exported cell says "access_point"; both
    // stand for this enum value. The limit expected below is the export's own 100, not the 50 of
    // the query.
    filter.role = records::DeviceRole::access_point;
    filter.sort = records::DeviceSort::name;
    EXPECT_EQ(
        console.daemon().requests(),
        std::vector<std::string>{test_support::request_line(control::command::DevicePage{filter, std::nullopt, 100})});
}

TEST(InventoryCsv, EmptySelectionAndRefusedFilter) {
    // One scripted answer is enough, because the two refused queries below must not reach the
    // daemon; the request count of 1 proves it.
    auto console = start_reports({test_support::answer("device_page", records::DevicePage{})});
    auto client = console.client();
    Exchange csv = client.get("/inventory.csv");
    ASSERT_EQ(csv.status, 200);
    EXPECT_EQ(csv.body, std::string(reports::header_row));
    csv = client.get("/inventory.csv?state=up");
    EXPECT_EQ(csv.status, 400);
    EXPECT_TRUE(test_support::shows_error(csv.body, "Invalid device filter", "unsupported device state filter"));
    // The export does not use the page size, but the query is still decoded as a whole, so a value
    // that is not a number is refused.
    csv = client.get("/inventory.csv?page_size=abc");
    EXPECT_EQ(csv.status, 400);
    EXPECT_EQ(console.daemon().requests().size(), 1u);
    // Stopping comes after the count above, since from here on a valid request can only end in the
    // 503 for a daemon that does not answer.
    console.daemon().stop();
    csv = client.get("/inventory.csv");
    EXPECT_EQ(csv.status, 503);
    EXPECT_TRUE(test_support::shows_error(csv.body, "Daemon unavailable", "control I/O error: ")) << csv.body;
}

// The cells of a CSV line as a spreadsheet splitting on ";" sees them:
// quoted runs stay whole.
std::vector<std::string> split_on_semicolons(std::string_view line) {
    // Starting with one empty cell keeps back() valid from the first character on.
    std::vector<std::string> cells(1);
    bool quoted = false;
    for (char c : line) {
        // A doubled quote inside a quoted cell flips the flag twice and so leaves it set: in
        // "Acme; ""Labs"" ;@x" both semicolons stay within the cell. The quotes themselves are
        // kept in the result.
        if (c == '"') quoted = !quoted;
        if (c == ';' && !quoted)
            cells.emplace_back();
        else
            cells.back() += c;
    }
    return cells;
}

TEST(InventoryCsv, CellsWithSemicolonsAreQuoted) {
    auto d = test_support::device(7, "00:11:22:33:44:55", 0);
    // This name starts with a letter, so it gets no apostrophe. Only the quotes around the cell
    // keep "=cmd" from starting a cell of its own when a spreadsheet splits on semicolons. The
    // vendor name does the same with "@x".
    d.display_name = "lab;=cmd|' /C calc'!A0";
    d.vendor = records::DeviceVendor{"assigned", "Acme; \"Labs\" ;@x", "MA-L", "001122"};
    d.interface = "a;b,c";
    records::DevicePage page;
    page.devices = {d};
    page.total_matching = 1;
    auto console = start_reports({test_support::answer("device_page", page)});
    auto client = console.client();
    const Exchange csv = client.get("/inventory.csv");
    ASSERT_EQ(csv.status, 200) << csv.body;
    // The header row includes its own line end, so what remains is exactly the device's row.
    const std::string line = csv.body.substr(reports::header_row.size());
    EXPECT_EQ(line,
              "7,\"lab;=cmd|' /C calc'!A0\",00:11:22:33:44:55,,\"a;b,c\",assigned,\"Acme; \"\"Labs\"\" ;@x\",MA-L,"
              "001122,unassigned,observed,offline,false,false,,ok,1970-01-01T00:00:00Z\r\n");
    for (const auto& cell : split_on_semicolons(line)) {
        // The quote is skipped along with the blanks because the splitter leaves it in the cell.
        // Empty cells have no first character and are passed over.
        const auto first = cell.find_first_not_of(" \t\r\"");
        if (first != std::string::npos) {
            EXPECT_EQ(std::string("=+-@").find(cell[first]), std::string::npos) << cell;
        }
    }

    // An RFC 4180 reader gets every value back unchanged.
    csv::Reader reader(csv.body);
    // The first record is the header and the second the device. value_or(false) makes a read error
    // fail these assertions, and value_or(true) does the same for the last one, where only a plain
    // false counts as the end.
    csv::Record record;
    ASSERT_TRUE(reader.next(record).value_or(false));
    ASSERT_TRUE(reader.next(record).value_or(false));
    ASSERT_EQ(record.fields.size(), 17u);
    EXPECT_EQ(record.fields[1], *d.display_name);
    EXPECT_EQ(record.fields[4], *d.interface);
    EXPECT_EQ(record.fields[6], *d.vendor.name);
    EXPECT_FALSE(reader.next(record).value_or(true));
}

// `pages` pages of 100 devices, each page found by its cursor; the last one
// may be cut short or fail.
std::vector<std::string> paged_inventory(int pages, std::uint64_t total, int failing_page = -1) {
    // The id runs on across the pages, so page p starts after device 100 * p and its request is
    // expected to carry that id in the cursor. With a total of 450, the fifth page holds the
    // remaining 50 devices.
    std::vector<std::string> steps;
    std::int64_t id = 1;
    for (int p = 0; p < pages; ++p) {
        records::DevicePage page;
        page.total_matching = total;
        const std::string cursor_text =
            p == 0 ? std::string("\"cursor\":null")
                   : fmt::format(
                         "\"cursor\":{{\"sort\":\"last_seen\",\"primary_value\":null,\"last_seen_ms\":5,\"id\":{}}}",
                         id - 1);
        // A failing page adds no devices and does not advance the id. The steps after it would
        // repeat its cursor, which does not matter as long as the export stops at the failure.
        if (p == failing_page) {
            steps.push_back(test_support::failure("device_page", "repository_error", "page three failed"));
            continue;
        }
        for (int i = 0; i < 100 && static_cast<std::uint64_t>(id) <= total; ++i, ++id)
            page.devices.push_back(
                test_support::device(id, fmt::format("02:00:00:00:{:02x}:{:02x}", id / 256, id % 256), 5));
        // The id has already moved past the page, so id - 1 is its last device: page 0 ends with
        // the cursor 100. The 5 matches the last-seen time given to the devices above. The final
        // page has no next cursor, which ends the paging.
        if (p + 1 < pages)
            page.next_cursor = records::DevicePageCursor{records::DeviceSort::last_seen, std::nullopt, 5, id - 1};
        steps.push_back(test_support::answer("device_page", page, 0, cursor_text));
    }
    return steps;
}

// The pages of 100 up to the bound of 1,000, a case each with a console of
// its own: under a sanitizer on two loaded cores the four took most of a
// minute together.
TEST(InventoryCsv, AThousandComeInPagesOfOneHundred) {
    auto console = start_reports(paged_inventory(10, 1'000));
    auto client = console.client();
    const Exchange csv = client.get("/inventory.csv");
    ASSERT_EQ(csv.status, 200) << csv.body.substr(0, 500);
    std::size_t lines = 0;
    // Each find resumes behind the two bytes of the last line end. A thousand devices and the
    // header make 1,001 lines.
    for (std::size_t at = csv.body.find("\r\n"); at != std::string::npos; at = csv.body.find("\r\n", at + 2)) ++lines;
    EXPECT_EQ(lines, 1'001u);
    EXPECT_EQ(console.daemon().requests().size(), 10u);
    // The tenth request must continue after device 900, the last one of the ninth page.
    EXPECT_NE(console.daemon().requests().at(9).find("\"id\":900},\"limit\":100}"), std::string::npos);
}

TEST(InventoryCsv, OneMoreThanTheBoundIsRefusedFromTheCount) {
    // 1,001 matching: refused from the first page's count.
    auto console = start_reports(paged_inventory(11, 1'001));
    auto client = console.client();
    const Exchange csv = client.get("/inventory.csv");
    EXPECT_EQ(csv.status, 413);
    EXPECT_TRUE(test_support::shows_error(csv.body, "Inventory export is too large",
                                          "This export matches 1001 devices; the bounded CSV export supports at most "
                                          "1000. Narrow the inventory filters and try again."))
        << csv.body;
    EXPECT_EQ(console.daemon().requests().size(), 1u);
}

TEST(InventoryCsv, AnUnderstatedCountIsRefusedPastTheBound) {
    // A daemon whose count understates the pages: refused once the list passes the bound.
    auto steps = paged_inventory(11, 1'100);
    std::vector<std::string> understated;
    for (auto& step : steps) {
        const auto at = step.find("\"total_matching\":1100");
        // The searched text is 21 characters long. If a step lacked it, find would give npos and
        // replace would throw, so the test cannot pass with the true count left in.
        understated.push_back(step.replace(at, 21, "\"total_matching\":1000"));
    }
    auto console = start_reports(understated);
    auto client = console.client();
    const Exchange csv = client.get("/inventory.csv");
    EXPECT_EQ(csv.status, 413);
    // The message names the 1,100 devices gathered from eleven pages, not the 1,000 the daemon
    // claimed.
    EXPECT_TRUE(
        test_support::shows_error(csv.body, "Inventory export is too large", "This export matches 1100 devices"))
        << csv.body;
}

TEST(InventoryCsv, AFailedPageDownloadsNothing) {
    auto console = start_reports(paged_inventory(5, 450, 2));
    auto client = console.client();
    const Exchange csv = client.get("/inventory.csv");
    EXPECT_EQ(csv.status, 503);
    EXPECT_TRUE(test_support::shows_error(csv.body, "Daemon unavailable", "page three failed"));
    EXPECT_EQ(csv.one("content-disposition"), "") << "nothing downloads";
    // The 200 devices of the first two pages are dropped and pages four and five are not asked
    // for. The answer can still be a 503 without the download header because nothing is sent
    // before the last page is in.
    EXPECT_EQ(console.daemon().requests().size(), 3u);
}

}  // namespace
}  // namespace corvane::web
