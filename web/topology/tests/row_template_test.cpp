// The compiled item templates of the topology lists: the engine's escaping,
// sections and inverted sections over a row's fields, and a template that
// names what the row does not have failing instead of printing nothing.

#include <gtest/gtest.h>

#include "web/topology/row_template.hpp"

namespace corvane::web::topology_page {
namespace {

// One field of each kind the templates below deal with: text to escape, a signed number, and a
// flag that opens or skips a section.
struct Row {
    std::string name;
    std::int64_t id = 0;
    bool on = false;
};

// Each entry pairs a tag name with a writer for {{name}} and, as a third member, a predicate for
// sections. "on" has no writer and the other two have no predicate, which is what the wrong-kind
// cases below run into.
const RowField<Row> fields[] = {
    {"name", [](const Row& r, RowWriter& w) { w.text(r.name); }},
    {"id", [](const Row& r, RowWriter& w) { w.number(r.id); }},
    {"on", nullptr, [](const Row& r) { return r.on; }},
};

TEST(RowTemplate, WritesEveryRow) {
    // The first name holds all five characters that get escaped, and the flags differ, so a
    // section and its inverse each apply to one of the rows.
    const std::vector<Row> rows = {{"a<b>&\"c'd", -12, true}, {"plain", 7, false}};
    struct Case {
        std::string item;
        std::string expected;
    };
    // The item is rendered once per row and the results are joined with nothing between them. In
    // the third case the first row skips the inner inverted section and gives "x.", the second
    // skips the outer one and gives ".", hence "x..".
    const std::vector<Case> cases = {
        {"<li id=\"{{id}}\">{{name}}</li>\n",
         "<li id=\"-12\">a&lt;b&gt;&amp;&quot;c&apos;d</li>\n<li id=\"7\">plain</li>\n"},
        {"{{#on}}[{{ name }}]{{/on}}{{^on}}({{id}}){{/on}};", "[a&lt;b&gt;&amp;&quot;c&apos;d];(7);"},
        {"{{#on}}{{^on}}never{{/on}}x{{/on}}.", "x.."},
        {"no tags ", "no tags no tags "},
    };
    for (const auto& c : cases) {
        auto out = render_rows(c.item, rows, fields);
        ASSERT_TRUE(out) << c.item << ": " << out.error();
        EXPECT_EQ(*out, c.expected) << c.item;
    }
}

TEST(RowTemplate, RefusesWhatTheRowCannotWrite) {
    const std::vector<Row> rows = {{"x", 1, true}};
    // Triple braces and & are not raw-output forms here: the extra character becomes part of the
    // field name, so "{name" is reported as unknown.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{{missing}}", "unknown field missing in a list section"},
        {"{{{name}}}", "unknown field {name in a list section"},
        {"{{& name}}", "unknown field & name in a list section"},
        {"{{#name}}x{{/name}}", "field name used as the wrong kind in a list section"},
        {"{{on}}", "field on used as the wrong kind in a list section"},
        {"{{#on}}x", "unclosed section in a list section"},
        {"x{{/on}}", "unbalanced section on in a list section"},
        {"{{name", "unclosed tag in a list section"},
    };
    for (const auto& [item, message] : cases) {
        auto out = render_rows(item, rows, fields);
        ASSERT_FALSE(out) << item;
        EXPECT_EQ(out.error(), message) << item;
    }
}

}  // namespace
}  // namespace corvane::web::topology_page
