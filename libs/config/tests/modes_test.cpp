/*
 * Checks the path from command-line words to typed records, and from the command tree to the
 * manual page. The extractor tests pass plain word lists, so they exercise the tree's defaults and
 * the number rules together with the extractors. The manual tests give write_man a callback that
 * either gathers the text or refuses it, then look at what arrived. Many expected values repeat
 * defaults set in the tree, so the two have to change together.
 */
#include <gtest/gtest.h>

#include "libs/config/generate.hpp"
#include "libs/config/modes.hpp"
#include "libs/config/tree.hpp"
#include "libs/sys/version.hpp"

namespace corvane::cli {
namespace {

const std::string_view V = sys::version;

TEST(NumberRules, LimitsAndIdentifiers) {
    struct Case {
        std::string text;
        std::optional<std::uint32_t> limit;
        std::optional<std::int64_t> id;
    };
    // Each row runs through both parsers because their rules differ: "-5" is an identifier but no
    // limit, and 4294967296 overflows 32 bits yet fits in 64.
    const Case cases[] = {
        {"25", 25, 25},
        {"+25", 25, 25},
        {"0", 0, 0},
        {"4294967295", 4294967295u, 4294967295},
        {"4294967296", std::nullopt, 4294967296},
        {"1e3", std::nullopt, std::nullopt},
        {"abc", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"+", std::nullopt, std::nullopt},
        {"-", std::nullopt, std::nullopt},
        {"-5", std::nullopt, -5},
        {" 5", std::nullopt, std::nullopt},
        {"++5", std::nullopt, std::nullopt},
        {"9223372036854775807", std::nullopt, INT64_MAX},
        {"-9223372036854775808", std::nullopt, INT64_MIN},
        {"9223372036854775808", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_u32_text(c.text), c.limit) << c.text;
        EXPECT_EQ(parse_i64_text(c.text), c.id) << c.text;
    }
    // The largest 64-bit value passes, and one more gives nothing instead of wrapping to zero.
    EXPECT_EQ(parse_u64_text("18446744073709551615"), UINT64_MAX);
    EXPECT_EQ(parse_u64_text("18446744073709551616"), std::nullopt);
}

TEST(Extractors, ControlLeavesBecomeTheirRecords) {
    auto list = get_control_mode(V, {"device", "list"});
    ASSERT_TRUE(list);
    const auto& dl = std::get<control_command::DeviceList>(list->command);
    // No options were given, so sort, limit and socket show the tree's defaults, and Human is what
    // remains without a JSON flag.
    EXPECT_EQ(dl.sort, "last-seen");
    EXPECT_EQ(dl.limit, 100u);
    EXPECT_EQ(list->socket, "/run/corvane/corvane.sock");
    EXPECT_EQ(list->output, OutputFormat::Human);

    // Repeated --tag values gather in order, "+7" uses the optional sign, and --json-lines may
    // follow the leaf's own options.
    auto update = get_control_mode(V, {"device", "update", "+7", "--tag", "a", "--tag", "b", "--pin", "--json-lines"});
    ASSERT_TRUE(update);
    const auto& du = std::get<control_command::DeviceUpdate>(update->command);
    EXPECT_EQ(du.id, 7);
    EXPECT_EQ(du.tags, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(du.pinned, true);
    EXPECT_EQ(update->output, OutputFormat::JsonLines);

    // --clear-tags yields a present but empty list, and the --notes update below an absent one;
    // together they pin down clearing against not touching.
    auto cleared = get_control_mode(V, {"device", "update", "7", "--clear-tags"});
    ASSERT_TRUE(cleared);
    EXPECT_EQ(std::get<control_command::DeviceUpdate>(cleared->command).tags, std::vector<std::string>{});
    auto untouched = get_control_mode(V, {"device", "update", "7", "--notes", "n"});
    EXPECT_FALSE(std::get<control_command::DeviceUpdate>(untouched->command).tags.has_value());

    auto disable = get_control_mode(V, {"mib", "disable", "abc"});
    ASSERT_TRUE(disable);
    EXPECT_FALSE(std::get<control_command::MibSetEnabled>(disable->command).enabled);
    EXPECT_TRUE(std::get<control_command::MibSetEnabled>(get_control_mode(V, {"mib", "enable", "x"})->command).enabled);

    EXPECT_EQ(std::get<control_command::ScanHistory>(get_control_mode(V, {"scan", "history"})->command).limit, 20u);
    EXPECT_EQ(get_wait_ready_mode(V, {"wait-ready"})->timeout_seconds, 10u);
}

TEST(Extractors, BadNumbersAndGroupsAloneGiveNothing) {
    // The first four rows name real leaves but carry a bad number; the others stop at a group or
    // hold no words. Each row goes through four extractors, so a command of another family must
    // give nothing too.
    const std::vector<Args> none = {{"device", "show", "abc"},
                                    {"event", "list", "--device", "12x"},
                                    {"topology", "graph", "--limit", "1e3"},
                                    {"mib", "list", "--limit", "4294967296"},
                                    {"device"},
                                    {"generate"},
                                    {"mib"},
                                    {"backup-set"},
                                    {}};
    for (const auto& args : none) {
        EXPECT_FALSE(get_control_mode(V, args));
        EXPECT_FALSE(get_generate_mode(V, args));
        EXPECT_FALSE(get_mib_validate_mode(V, args));
        EXPECT_FALSE(get_backup_verify_mode(V, args));
    }
    EXPECT_FALSE(get_wait_ready_mode(V, {"wait-ready", "--timeout-seconds", "ten"}));
}

TEST(Extractors, OfflineAndLocalModes) {
    auto mib = get_mib_validate_mode(V, {"mib", "validate", "b.mib", "a.mib", "--json"});
    ASSERT_TRUE(mib);
    EXPECT_EQ(mib->files, (std::vector<std::string>{"b.mib", "a.mib"}));
    EXPECT_TRUE(mib->json);
    // --rollback is given because the tree marks it required; the database and the MIB library
    // fall back to their defaults.
    auto restore = get_backup_restore_mode(V, {"backup-set", "restore", "set", "--rollback", "old.db"});
    ASSERT_TRUE(restore);
    EXPECT_EQ(restore->database, "/var/lib/corvane/corvane.db");
    EXPECT_EQ(restore->mib_library, "/var/lib/corvane/mibs");
    EXPECT_EQ(restore->rollback, "old.db");
    auto local = get_local_mode(V, {"local", "c.toml", "-o", "out.jsonl"});
    ASSERT_TRUE(local);
    EXPECT_EQ(local->output, "out.jsonl");
    EXPECT_FALSE(get_local_mode(V, {"local", "c.toml"})->output);
}

TEST(Manual, EscapingOfHelpLines) {
    // A leading dot or quote would be read as a roff request, so it gets \& in front. Each hyphen
    // becomes \-, the carriage return goes, the blank line stays, and a missing final newline is
    // added.
    EXPECT_EQ(escape_help_lines(".x\n'y\r\n--z\n\nw"), "\\&.x\n\\&'y\n\\-\\-z\n\nw\n");
    EXPECT_EQ(escape_help_lines("a\n"), "a\n");
}

TEST(Manual, SectionsFollowTheTreeDepthFirst) {
    std::string page;
    auto written = write_man(V, [&](std::string_view s) -> std::expected<void, std::string> {
        page += s;
        return {};
    });
    ASSERT_TRUE(written) << written.error();
    // rfind with position 0 can match only at the start, so this tests a prefix.
    EXPECT_EQ(page.rfind(".TH CORVANE 1 \"\" \"corvane 2.30.0-alpha.2\" \"User Commands\"\n.SH NAME\n", 0), 0u);
    std::vector<std::string> headings;
    std::size_t at = 0;
    while ((at = page.find("\n.SS \"", at)) != std::string::npos) {
        // Skips the six characters of the search text, leaving the position on the heading, which
        // runs to the next quote.
        at += 6;
        headings.push_back(page.substr(at, page.find('"', at) - at));
    }
    // Eleven groups with a help entry each give 22 headings, their subcommands 29, the other
    // top-level commands 7 and the top-level help 1, which makes 59. Adding a command to the tree
    // moves this number.
    ASSERT_EQ(headings.size(), 59u);
    EXPECT_EQ(headings[0], "corvane config");
    EXPECT_EQ(headings[1], "corvane config reload");
    EXPECT_EQ(headings[3], "corvane config help");
    EXPECT_EQ(headings.back(), "corvane help");
    EXPECT_NE(std::find(headings.begin(), headings.end(), "corvane backup\\-set restore"), headings.end());
    // A failing writer stops the page with its text.
    int calls = 0;
    auto failed = write_man(V, [&](std::string_view) -> std::expected<void, std::string> {
        // The third chunk is refused, so a count still at 3 afterwards shows that no further write
        // was tried.
        if (++calls == 3) return std::unexpected(std::string("Broken pipe (os error 32)"));
        return {};
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Broken pipe (os error 32)");
    EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace corvane::cli
