// The page frame, the error page, the compiled-in assets, and the template
// lint: what the content security policy forbids never appears in a
// template, and every class a template names is styled.

#include "web/core/frame.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>

#include "tests/support/temp_dir.hpp"
#include "web/core/assets.hpp"
#include "tests/support/paths.hpp"

namespace corvane::web::frame {
namespace {

// Templates and assets are read from the source tree, so the tests can compare what was compiled
// in with what is on disk now.
const std::filesystem::path SOURCE = std::filesystem::path(corvane::test_support::source_dir()) / "web";

// A file that cannot be read fails the test, and the empty string returned lets the caller go on
// to its remaining checks.
std::string read(const std::filesystem::path& path) {
    auto text = corvane::test_support::read_file(path);
    EXPECT_TRUE(text) << text.error();
    return text ? *text : std::string();
}

// Looks in the one directory, not below it. The directory iterator promises no order, so the sort
// keeps lint failures in the same order from run to run.
std::vector<std::filesystem::path> template_files() {
    std::vector<std::filesystem::path> out;
    for (const auto& entry : std::filesystem::directory_iterator(SOURCE / "templates"))
        if (entry.path().extension() == ".html") out.push_back(entry.path());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(ErrorPage, FramesTitleMessageAndTheWayBack) {
    const auto answer = render_error(404, "Device not found", "Invalid device ID");
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(answer.content_type, "text/html; charset=utf-8");
    const std::string& html = answer.body;
    EXPECT_TRUE(html.starts_with("<!doctype html>\n<html lang=\"en\">")) << html;
    // The pieces are looked for one by one, so this checks that they are present, not their order.
    // The bytes \xc2\xb7 are the UTF-8 middle dot.
    for (const std::string_view piece : {
             "<meta charset=\"utf-8\">",
             "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">",
             "<title>Device not found \xc2\xb7 Corvane</title>",
             "<link rel=\"stylesheet\" href=\"/static/style.css\">",
             "<nav class=\"command-rail\" aria-label=\"Primary navigation\">",
             "<a class=\"brand\" href=\"/\" aria-label=\"Corvane overview\">",
             "<span class=\"brand-mark\" aria-hidden=\"true\">C</span>",
             "<strong>CORVANE</strong><small>v2.30.0-alpha.2</small>",
             "<main class=\"error-page\">",
             "<p class=\"eyebrow\">System message</p>",
             "<h1>Device not found</h1>",
             "<p>Invalid device ID</p>",
             "<a class=\"button-link\" href=\"/\">Return to overview</a>",
         })
        EXPECT_NE(html.find(piece), std::string::npos) << piece << "\n" << html;
    EXPECT_EQ(html.find("primary-links"), std::string::npos) << "no other navigation on the error page";
    EXPECT_EQ(html.find("<script"), std::string::npos);
}

TEST(ErrorPage, EscapesMarkupInTitleAndMessage) {
    const auto answer = render_error(503, "<b>\"Daemon\" & 'co'</b>", "control I/O error: <x> & \"y\"");
    EXPECT_EQ(answer.status, 503);
    EXPECT_NE(answer.body.find("<h1>&lt;b&gt;&quot;Daemon&quot; &amp; &apos;co&apos;&lt;/b&gt;</h1>"),
              std::string::npos)
        << answer.body;
    EXPECT_NE(answer.body.find("<p>control I/O error: &lt;x&gt; &amp; &quot;y&quot;</p>"), std::string::npos);
    // Searching the whole body covers the title element as well as the heading, since the title
    // text goes into both.
    EXPECT_EQ(answer.body.find("<b>"), std::string::npos);
}

TEST(PageFrame, NavigationMarksTheSectionAndCarriesTheToken) {
    Frame frame;
    frame.title = "Events";
    frame.section = Section::events;
    // The quote in the token shows whether the navigation escapes it: left raw, it would end the
    // value attribute early.
    frame.csrf_token = "tok\"en";
    auto nav = render_text("_nav", page_view(frame));
    ASSERT_TRUE(nav) << nav.error();
    EXPECT_NE(nav->find("<a href=\"/events\" class=\"active\" aria-current=\"page\">Events</a>"), std::string::npos)
        << *nav;
    EXPECT_NE(nav->find("<a href=\"/\">Overview</a>"), std::string::npos);
    EXPECT_NE(nav->find("<a href=\"/admin/registry\">Admin</a>"), std::string::npos);
    EXPECT_NE(nav->find("<form class=\"signout\" method=\"post\" action=\"/logout\">"), std::string::npos);
    EXPECT_NE(nav->find("<input type=\"hidden\" name=\"csrf_token\" value=\"tok&quot;en\">"), std::string::npos);
    EXPECT_NE(nav->find("<button type=\"submit\" class=\"button-quiet\">Sign out</button>"), std::string::npos);
    // Order of the primary links.
    const auto at = [&](std::string_view label) { return nav->find(std::string(">") + std::string(label) + "</a>"); };
    // A missing label gives npos, the largest size_t, so Overview, Topology, Events and Scans fail
    // as the left side of a comparison when absent. Admin stands only on the right, where npos
    // would pass, but its link was already looked for above.
    EXPECT_LT(at("Overview"), at("Topology"));
    EXPECT_LT(at("Topology"), at("Events"));
    EXPECT_LT(at("Events"), at("Scans"));
    EXPECT_LT(at("Scans"), at("Admin"));

    // The device page marks Overview with the class alone; an administration
    // page links Admin to itself; the evidence pages mark nothing.
    frame.section = Section::overview;
    frame.aria_current = false;
    auto device = render_text("_nav", page_view(frame));
    EXPECT_NE(device->find("<a href=\"/\" class=\"active\">Overview</a>"), std::string::npos) << *device;
    frame.section = Section::admin;
    frame.aria_current = true;
    frame.admin_path = "/admin/mibs";
    auto admin = render_text("_nav", page_view(frame));
    EXPECT_NE(admin->find("<a href=\"/admin/mibs\" class=\"active\" aria-current=\"page\">Admin</a>"),
              std::string::npos);
    // aria_current and admin_path keep their earlier values, so this shows that they mark nothing
    // without a section. The search covers the whole navigation: "active" inside a longer class
    // name would fail it too.
    frame.section = Section::none;
    auto none = render_text("_nav", page_view(frame));
    EXPECT_EQ(none->find("active"), std::string::npos);
}

TEST(PageFrame, HeadLoadsScriptsFromStatic) {
    Frame frame;
    frame.title = "Topology";
    frame.scripts = {"/static/topology.js"};
    auto head = render_text("_head", page_view(frame));
    ASSERT_TRUE(head) << head.error();
    EXPECT_NE(head->find("<title>Topology \xc2\xb7 Corvane</title>"), std::string::npos);
    EXPECT_NE(head->find("<script src=\"/static/topology.js\" defer></script>"), std::string::npos) << *head;
}

TEST(Render, UnknownTemplateIsAPlainText500) {
    // A failed render still yields an answer, in plain text, so reporting the failure does not
    // depend on another template.
    const auto answer = render("no_such_page", View(View::type::object));
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(answer.body, "template rendering failed: no template named no_such_page");
    EXPECT_EQ(worker_failed("dashboard", "task cancelled"), "dashboard worker failed: task cancelled");
}

TEST(Render, EveryTemplateOnDiskIsCompiledIn) {
    // Comparing whole sets catches both a template on disk that was not compiled in and a compiled
    // one whose file is gone.
    std::set<std::string> on_disk, compiled;
    for (const auto& path : template_files()) on_disk.insert(path.stem().string());
    for (const auto name : template_names()) compiled.insert(std::string(name));
    EXPECT_EQ(on_disk, compiled) << "configure again after adding a template";
    for (const auto& name : compiled) {
        // A default frame carries none of the values a page adds, so a template has to render
        // without them rather than report an error.
        auto text = render_text(name, page_view(Frame{}));
        EXPECT_TRUE(text) << name << ": " << text.error();
    }
}

// A page's text is counted for what its buffer holds, not only its length:
// a buffer that grows ahead of its text holds more than the text.
TEST(Render, CountsWhatThePageHolds) {
    // Grants any reservation and reports no shortfall, so the render is not held back, and adds up
    // the bytes it is told about. count has no way to take bytes off again, which gives the upper
    // bound below its force.
    struct Counted final : http::JobMemory {
        std::size_t counted = 0;
        bool reserve(std::size_t) override { return true; }
        std::size_t shortfall() override { return 0; }
        void run_begins() override {}
        void count(std::size_t bytes) override { counted += bytes; }
        void wait_begins() override {}
        void wait_ends() override {}
        std::chrono::steady_clock::duration waited() const override { return {}; }
    };
    // A less-than sign is escaped to four bytes, so 3,000,000 of them need at least 12,000,000
    // bytes of text.
    for (const std::size_t length : {std::size_t{10}, std::size_t{100'000}, std::size_t{3'000'000}}) {
        SCOPED_TRACE(length);
        View view = View::type::object;
        view.set("title", std::string("t"));
        view.set("message", std::string(length, '<'));  // escaped: four times as long
        view.set("version", std::string("v"));
        Counted memory;
        auto text = render_text("error", view, &memory);
        ASSERT_TRUE(text) << text.error();
        EXPECT_GE(text->size(), 4 * length);
        EXPECT_GE(memory.counted, text->capacity());
        // The 64 KiB are slack for small extra counts. Counting the full size of each successive
        // buffer while the text grows, instead of the increase, could exceed this at the larger
        // lengths.
        EXPECT_LE(memory.counted, text->capacity() + 64 * 1024);
    }
}

TEST(Assets, FiveAssetsServedFromMemoryAsOnDisk) {
    // Listed in the order of assets::all(), because the address check below compares entries by
    // index. Adding or moving an asset means changing this table too.
    const std::pair<std::string_view, std::string_view> expected[] = {
        {"/static/style.css", "text/css; charset=utf-8"},
        {"/static/login.js", "text/javascript; charset=utf-8"},
        {"/static/topology.js", "text/javascript; charset=utf-8"},
        {"/static/print.js", "text/javascript; charset=utf-8"},
        {"/static/forms.js", "text/javascript; charset=utf-8"},
    };
    ASSERT_EQ(assets::all().size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
        const auto* asset = assets::find(expected[i].first);
        ASSERT_NE(asset, nullptr) << expected[i].first;
        EXPECT_EQ(asset, &assets::all()[i]);
        EXPECT_EQ(asset->content_type, expected[i].second);
        const std::string name = std::string(expected[i].first.substr(std::string_view("/static/").size()));
        EXPECT_EQ(asset->bytes, read(SOURCE / "static" / name)) << name;
        EXPECT_EQ(assets::find(expected[i].first)->bytes.data(), asset->bytes.data()) << "the same bytes every time";
    }
    EXPECT_EQ(assets::find("/static/other.css"), nullptr);
    EXPECT_EQ(assets::find("/static/style.css/"), nullptr);
    EXPECT_EQ(assets::health_body.size(), 3u);
    for (const auto* script : {"login.js", "topology.js", "print.js", "forms.js"}) {
        const std::string text = read(SOURCE / "static" / script);
        EXPECT_NE(text.find("\"use strict\";"), std::string::npos) << script;
        // A plain text search, so even a script comment containing eval( would fail.
        EXPECT_EQ(text.find("eval("), std::string::npos) << script;
    }
}

// ---------------------------------------------------------------- lint

// Unescaped output a template may use, as exact texts (none so far).
const std::set<std::string> UNESCAPED_ALLOWED = {};
// Class words that need no rule of their own (none so far).
const std::set<std::string> UNSTYLED_ALLOWED = {};

std::set<std::string> styled_classes() {
    const std::string css = read(SOURCE / "static" / "style.css");
    std::set<std::string> out;
    // A text scan, not a CSS parser: .panel:hover yields panel, while .5rem yields nothing because
    // a name cannot start with a digit.
    static const std::regex selector(R"(\.([A-Za-z_][A-Za-z0-9_-]*))");
    for (auto it = std::sregex_iterator(css.begin(), css.end(), selector); it != std::sregex_iterator(); ++it)
        out.insert((*it)[1].str());
    return out;
}

// What is wrong with one template, one line per problem.
std::vector<std::string> lint_template(const std::string& text, const std::set<std::string>& styled) {
    // Problems come in a fixed order: unescaped output over the whole text first, then tag by tag
    // the element, its attributes, the script and form checks, and its classes. The last test
    // compares the list exactly, so moving a check breaks it.
    std::vector<std::string> problems;
    // Triple braces and the ampersand form are the two ways a mustache template writes a value
    // without escaping it.
    static const std::regex unescaped(R"(\{\{\{[^}]*\}\}\}|\{\{&[^}]*\}\})");
    // Quoted values are consumed whole, so a greater-than sign inside quotes does not end the tag.
    // Closing tags do not match, because a letter must follow the opening bracket.
    static const std::regex tag(R"(<([A-Za-z][A-Za-z0-9-]*)((?:[^>"']|"[^"]*"|'[^']*')*)>)");
    // A name must start the text or follow white space, so data-style= is read as data-style and
    // not reported as style. An attribute without an equals sign, such as defer, is not matched.
    static const std::regex attribute(R"((?:^|\s)([A-Za-z_:][A-Za-z0-9_:.-]*)\s*=)");
    static const std::regex class_attribute(R"((?:^|\s)class\s*=\s*"([^"]*)\")");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), unescaped); it != std::sregex_iterator(); ++it)
        if (!UNESCAPED_ALLOWED.contains(it->str())) problems.push_back("unescaped output " + it->str());
    for (auto it = std::sregex_iterator(text.begin(), text.end(), tag); it != std::sregex_iterator(); ++it) {
        std::string element = (*it)[1].str();
        std::transform(element.begin(), element.end(), element.begin(), ::tolower);
        // Kept in a named string because the regex iterators below point into it; a temporary
        // would leave them dangling.
        const std::string attributes = (*it)[2].str();
        if (element == "style" || element == "base" || element == "object" || element == "embed")
            problems.push_back(element + " element");
        for (auto a = std::sregex_iterator(attributes.begin(), attributes.end(), attribute);
             a != std::sregex_iterator(); ++a) {
            std::string attr = (*a)[1].str();
            std::transform(attr.begin(), attr.end(), attr.begin(), ::tolower);
            if (attr == "style") problems.push_back("style attribute");
            // Matching the prefix covers event handlers without a list of their names to keep up.
            if (attr.starts_with("on")) problems.push_back("event-handler attribute " + attr);
        }
        if (element == "script") {
            if (attributes.find("src=\"/static/") == std::string::npos) problems.push_back("script not from /static/");
            // The index just past the opening tag. The nine characters there must be the closing
            // script tag, so even a space or line break between the two counts as an inline
            // script.
            const auto end = static_cast<std::size_t>(it->position() + it->length());
            if (text.compare(end, 9, "</script>") != 0) problems.push_back("inline script");
        }
        if (element == "form" && attributes.find("action=\"/") == std::string::npos)
            problems.push_back("form posting elsewhere");
        for (auto c = std::sregex_iterator(attributes.begin(), attributes.end(), class_attribute);
             c != std::sregex_iterator(); ++c) {
            std::istringstream words((*c)[1].str());
            // Words are split at white space before the test for braces, so {{state}} is one word
            // and skipped, while {{ state }} would fall into three and have its middle one looked
            // up as a class.
            for (std::string word; words >> word;) {
                if (word.find("{{") != std::string::npos) continue;  // a value's suffix, checked by its page
                if (!styled.contains(word) && !UNSTYLED_ALLOWED.contains(word))
                    problems.push_back("class " + word + " is not styled");
            }
        }
    }
    return problems;
}

TEST(TemplateLint, NothingThePolicyForbidsAndEveryClassStyled) {
    const auto styled = styled_classes();
    for (const auto& path : template_files()) {
        const auto problems = lint_template(read(path), styled);
        EXPECT_TRUE(problems.empty()) << path.filename().string() << ": " << ::testing::PrintToString(problems);
    }
}

TEST(TemplateLint, CatchesWhatItLooksFor) {
    const std::string bad =
        "<div style=\"x\" onclick=\"y()\" class=\"panel unstyled-thing {{state}}\">{{{raw}}} {{& raw}}</div>\n"
        "<STYLE>p{}</STYLE><base href=\"/\"><form action=\"https://elsewhere\"></form>\n"
        "<script>alert(1)</script><script src=\"/static/login.js\"></script>";
    // panel is missing from this list because style.css has to style it, and {{state}} because it
    // is a placeholder. The upper-case STYLE is found since element names are lower-cased first.
    // The first script gives two problems, no /static/ source and text before its closing tag; the
    // second gives none.
    const std::vector<std::string> expected = {
        "unescaped output {{{raw}}}",
        "unescaped output {{& raw}}",
        "style attribute",
        "event-handler attribute onclick",
        "class unstyled-thing is not styled",
        "style element",
        "base element",
        "form posting elsewhere",
        "script not from /static/",
        "inline script",
    };
    EXPECT_EQ(lint_template(bad, styled_classes()), expected);
}

}  // namespace
}  // namespace corvane::web::frame
