// The MIB library page and its upload routes through `corvane-web serve`
// (started here with a stand-in validator) and the fake daemon.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "libs/json/record.hpp"
#include "libs/mib/bundle/helper.hpp"
#include "web/admin/tests/mib_console.hpp"
#include "web/admin/tests/mib_fixtures.hpp"
#include "web/monitoring/tests/monitoring_fixtures.hpp"

namespace corvane::web {
namespace {

namespace fs = std::filesystem;
using test_support::Exchange;
using test_support::MibConsole;
using test_support::MultipartPart;

// The search is byte for byte, so an expected piece has to be spelt as the page sends it, with its
// HTML escapes (`&lt;`, `&quot;`) and its UTF-8 bytes.
bool has(const std::string& body, std::string_view piece) { return body.find(piece) != std::string::npos; }

// A missing directory gives the same empty list as an existing one without entries, so a check
// against an empty vector holds whether or not the directory was ever created. The iteration order
// is unspecified and not sorted here.
std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> out;
    if (fs::exists(dir))
        for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    return out;
}

// The daemon's answer to `mib_bundle_list` with no records in it.
std::string empty_catalogue() {
    return test_support::answer("mib_bundle_list", std::vector<records::MibBundleRecord>{});
}

// A well-formed upload: the token first, then two files with accepted names, the second of them
// empty. A refusal of this upload therefore comes from the token, the validator, the drop box or
// the daemon, not from its parts.
std::vector<MultipartPart> bundle(std::string token) {
    return {test_support::token_part(std::move(token)),
            test_support::file_part("VENDOR-MIB.mib", "VENDOR-MIB DEFINITIONS"), test_support::file_part("A.txt", "")};
}

// Each malformed upload goes to both routes, which have to agree on status 400 and on the wording.
// The preview route shows the text inside the library page, the install route through its own
// error title. Then come a body that is not multipart and a good upload with a spent token.
TEST(MibRoutes, RefusalsOfBothRoutes) {
    MibConsole console(
        {empty_catalogue(), test_support::answer("mib_bundle_enablement_update",
                                                 test_support::mutation("mib_bundle_enablement_update", "done"))});
    // With the drop box in place, an install refusal cannot be the 503 that a missing import
    // directory gives, as InstallHandsOverAndAnswers shows.
    console.make_drop_box();
    // The token "stale" is never issued by the console, yet these cases expect 400 and a message
    // about the parts. So the parts are judged before the token is, and a wrong token alone would
    // give 403.
    const struct {
        std::string what;
        std::vector<MultipartPart> parts;
        // The message as it stands in the page, with the quotes around a client's file name or
        // field name already escaped.
        std::string text;
    } cases[] = {
        {"no token", {test_support::file_part("a.mib", "x")}, "request token is missing"},
        {"no file", {test_support::token_part("stale")}, "select at least one MIB source file"},
        {"a bad name",
         {test_support::token_part("stale"), test_support::file_part("a.mib.bak", "x")},
         "invalid MIB filename &quot;a.mib.bak&quot;"},
        {"another field",
         {test_support::token_part("stale"), {std::string("comment"), {}, {}, "x"}},
         "unexpected multipart field &quot;comment&quot;"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(console.get("/admin/mibs").status, 200);
        Exchange r = console.upload("/admin/mibs/validate", c.parts);
        EXPECT_EQ(r.status, 400) << c.what;
        EXPECT_TRUE(has(r.body, "<title>MIB library \xc2\xb7 Corvane</title>")) << c.what;
        EXPECT_TRUE(has(r.body, "<strong>Validation could not complete:</strong> " + c.text)) << c.what << r.body;
        // The same parts go out a second time unchanged. Nothing has to be renewed between the
        // two, since neither upload gets as far as the token check.
        r = console.upload("/admin/mibs/install", c.parts);
        EXPECT_EQ(r.status, 400) << c.what;
        EXPECT_TRUE(test_support::shows_error(r.body, "MIB installation rejected", c.text)) << c.what << r.body;
    }
    for (const std::string path : {"/admin/mibs/validate", "/admin/mibs/install"}) {
        // The form-encoded type carries no boundary, so the multipart reader cannot start. The
        // answer is compared whole because it is the bare text and not a page around it.
        Exchange r = console.post(path, "application/x-www-form-urlencoded", "csrf_token=x");
        EXPECT_EQ(r.status, 400) << path;
        EXPECT_EQ(r.body, "Invalid `boundary` for `multipart/form-data` request");
        // A whole, valid upload with a token already used.
        ASSERT_EQ(console.get("/admin/mibs").status, 200);
        // The token is kept in a variable because the two posts below and the upload after them
        // must all carry the same one.
        const std::string token = console.token();
        // The value "yes" is no accepted boolean and gives 422. The next post succeeds with the
        // same token, so a form refused at this stage does not use it up.
        ASSERT_EQ(console
                      .post("/admin/mibs/enablement", "application/x-www-form-urlencoded",
                            forms::encode_pairs({{"csrf_token", token}, {"bundle_sha256", "x"}, {"enabled", "yes"}}))
                      .status,
                  422);
        ASSERT_EQ(console
                      .post("/admin/mibs/enablement", "application/x-www-form-urlencoded",
                            forms::encode_pairs({{"csrf_token", token}, {"bundle_sha256", "x"}, {"enabled", "true"}}))
                      .status,
                  303);  // the token is spent
        // These parts would be accepted with a fresh token, which leaves the spent token as the
        // only reason for the 403.
        r = console.upload(path, bundle(token));
        EXPECT_EQ(r.status, 403) << path;
        EXPECT_EQ(r.body, "invalid or expired request token");
    }
    // Both routes are covered here: the preview writes below the staging directory, the install
    // below the import directory, and a refused upload may leave an entry in neither.
    EXPECT_EQ(entries(console.staging()), std::vector<std::string>{});
    EXPECT_EQ(entries(console.imports()), std::vector<std::string>{});
    for (const auto& line : console.daemon().requests())
        EXPECT_FALSE(has(line, "mib_bundle_install")) << "nothing refused reaches the daemon";
}

TEST(MibRoutes, PreviewRendersTheReport) {
    // The status is left at its default. PreviewFailures sets it to `error` where the helper is to
    // report a failure.
    mib::helper::HelperResponse ok;
    ok.report = test_support::sample_report();
    MibConsole console({empty_catalogue()}, json::to_compact(ok));
    ASSERT_EQ(console.get("/admin/mibs").status, 200);
    const Exchange r = console.upload("/admin/mibs/validate", bundle(console.token()));
    ASSERT_EQ(r.status, 200) << r.body;
    // Offset of the last match. Each search begins there, so the pieces have to appear in the
    // listed order: summary, files, modules, unresolved references, diagnostics. It begins at the
    // start of the match and not behind it, so one occurrence would satisfy the same piece listed
    // twice in a row.
    std::size_t at = 0;
    for (std::string_view piece : {
             "<section class=\"metric-grid mib-result-summary mib-result-blocked\" aria-label=\"MIB validation "
             "summary\">",
             "<strong><span class=\"mib-red-alert\">Red alert \xc2\xb7 Blocked</span></strong>",
             "<strong>2</strong><small>1 bytes inspected</small>",
             "Bundle SHA-256: 5e1f0c0ffee",
             "<td class=\"mono\">VENDOR-MIB.mib</td><td>VENDOR-MIB, VENDOR-TC</td>",
             "<td class=\"mono\">A.txt</td><td></td><td>0</td>",
             "<strong>VENDOR-MIB</strong><small class=\"table-subtext\">Example &lt;Networks&gt;</small>",
             "<strong>Imports:</strong> SNMPv2-SMI, SNMPv2-TC",
             "<td class=\"mono\">\xe2\x80\x94</td>",
             "<strong>Imports:</strong> \xe2\x80\x94",
             "<li>unresolved import IF-MIB::ifIndex</li>",
             "<h2 id=\"mib-unresolved-title\">Unresolved references</h2>",
             "<td class=\"mono\">ifIndex</td>",
             "Additional unresolved references were omitted at the safety limit.",
             "<td class=\"mono\">VENDOR-MIB:12:4</td>",
             "<td class=\"mono\">bundle</td>",
             "<td class=\"mono\">bundle:7</td>",
             "Additional diagnostics were omitted at the safety limit.",
         }) {
        const std::size_t found = r.body.find(piece, at);
        ASSERT_NE(found, std::string::npos) << "in order: " << piece;
        at = found;
    }
    // The sample bundle is blocked, but the validator did its work. A blocked bundle is a result
    // with status 200 and must not carry the banner used for a validation that failed.
    EXPECT_FALSE(has(r.body, "Validation could not complete"));
    EXPECT_EQ(entries(console.staging()), std::vector<std::string>{}) << "no preview directory is left";
}

// The status tells who is at fault: 400 when the validator ran and rejected the input, 503 when it
// could not be started, 200 when there is a report to show.
TEST(MibRoutes, PreviewFailures) {
    mib::helper::HelperResponse error;
    error.status = mib::helper::HelperStatus::error;
    // The angle brackets are there to show that text from the validator is escaped: `<error>` has
    // to arrive as `&lt;error&gt;`. The page puts the code in front, as in "parse_failed:
    // VENDOR-MIB: ...".
    error.error = mib::helper::HelperErrorReport{"parse_failed", "VENDOR-MIB: syntax <error>"};
    mib::helper::HelperResponse clean;
    // A report with no files, modules or diagnostics added, so the page has a decision to show but
    // no rows.
    clean.report = mib::ValidationReport{};
    clean.report->installable = true;
    // The flag says that references were left out while the list itself is empty. The check for
    // "safety limit" below relies on this pair: the note belongs to a table with rows and must not
    // appear without one.
    clean.report->unresolved_truncated = true;
    const struct {
        std::string what;
        // Without a value the console has no validator program to start, which gives the "No such
        // file or directory" of the second case.
        std::optional<std::string> answer;
        int exit;
        int status;
        std::string shown;
    } cases[] = {
        {"an error answer", json::to_compact(error), 1, 400,
         "<strong>Validation could not complete:</strong> parse_failed: VENDOR-MIB: syntax &lt;error&gt;"},
        {"no validator", std::nullopt, 0, 503,
         "<strong>Validation could not complete:</strong> isolated MIB validation failed: could not start MIB "
         "validator helper: No such file or directory (os error 2)"},
        {"an installable bundle", json::to_compact(clean), 0, 200,
         "<article class=\"metric\"><span>Decision</span><strong>Valid</strong>"},
    };
    for (const auto& c : cases) {
        // The validator's answer and exit status are fixed when the console is built, so each case
        // needs a console of its own.
        MibConsole console({empty_catalogue()}, c.answer, c.exit);
        ASSERT_EQ(console.get("/admin/mibs").status, 200);
        const Exchange r = console.upload("/admin/mibs/validate", bundle(console.token()));
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_TRUE(has(r.body, c.shown)) << c.what << r.body;
        EXPECT_FALSE(has(r.body, "safety limit")) << c.what << ": no note without rows";
        // The preview directory has to be gone after a failure as well as after a good answer.
        EXPECT_EQ(entries(console.staging()), std::vector<std::string>{}) << c.what;
    }
}

// Three stages: what the daemon's refusals turn into, one successful install followed through
// redirect, notice and catalogue row, and last the failures that happen before the daemon can
// answer.
TEST(MibRoutes, InstallHandsOverAndAnswers) {
    records::MibBundleRecord added;
    added.bundle_sha256 = "abc123";
    added.state = records::MibBundleState::disabled;
    // The daemon's error code picks the status. `invalid_request` and `not_found` become 400,
    // `repository_error` becomes 503. A positive answer of the wrong kind, here a record list
    // instead of a mutation, is also 503, since nothing shows that the install took place.
    const struct {
        std::string what;
        std::string step;
        int status;
        std::string title, message;
    } cases[] = {
        {"refused as invalid", test_support::failure("mib_bundle_install", "invalid_request", "bad <bundle>"), 400,
         "MIB installation rejected", "bad &lt;bundle&gt;"},
        {"not found", test_support::failure("mib_bundle_install", "not_found", "gone"), 400,
         "MIB installation rejected", "gone"},
        {"repository failure", test_support::failure("mib_bundle_install", "repository_error", "disk full"), 503,
         "MIB installation rejected", "disk full"},
        {"another kind", test_support::answer("mib_bundle_install", std::vector<records::MibBundleRecord>{}), 503,
         "MIB installation rejected", "daemon returned an unexpected MIB mutation response"},
    };
    for (const auto& c : cases) {
        MibConsole console({empty_catalogue(), c.step});
        console.make_drop_box();
        ASSERT_EQ(console.get("/admin/mibs").status, 200);
        const Exchange r = console.upload("/admin/mibs/install", bundle(console.token()));
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_TRUE(test_support::shows_error(r.body, c.title, c.message)) << c.what << r.body;
        // The upload was placed in the import directory before the daemon refused it, so the web
        // side has to take it away again.
        EXPECT_EQ(entries(console.imports()), std::vector<std::string>{}) << c.what;
    }

    // The catalogue is empty for the first page and holds the new bundle after the install, so the
    // row checked below can only come from a second listing.
    MibConsole console(
        {test_support::answer("mib_bundle_list", std::vector<records::MibBundleRecord>{}, 1),
         test_support::answer("mib_bundle_install",
                              test_support::mutation("mib_bundle_install", "installed MIB bundle abc123 disabled")),
         test_support::answer("mib_bundle_list", std::vector{added})});
    console.make_drop_box();
    ASSERT_EQ(console.get("/admin/mibs").status, 200);
    Exchange r = console.upload("/admin/mibs/install", bundle(console.token()));
    // A success answers with a redirect instead of a page. The daemon's message is kept for the
    // next GET, where it appears as the notice.
    EXPECT_EQ(r.status, 303) << r.body;
    EXPECT_EQ(r.one("location"), "/admin/mibs");
    // The request names only the staging token, `install-` and 32 lower-case hex digits. No file
    // name or content passes through the control socket; the files travel through the import
    // directory. The match covers the whole line, so an additional field would fail it.
    EXPECT_TRUE(std::regex_match(console.daemon().requests().back(),
                                 std::regex(R"(\{"version":1,"command":"mib_bundle_install","staging_token":)"
                                            R"("install-[0-9a-f]{32}"\})")))
        << console.daemon().requests().back();
    EXPECT_EQ(entries(console.imports()), std::vector<std::string>{});
    r = console.get("/admin/mibs");
    EXPECT_TRUE(has(r.body,
                    "<p class=\"notice notice-success\" role=\"status\">installed MIB bundle abc123 "
                    "disabled</p>"));
    EXPECT_TRUE(has(r.body, "<td class=\"mono wrap-anywhere\">abc123</td>"));
    // The installed bundle arrives disabled, so its row offers Enable.
    EXPECT_TRUE(has(r.body, "mib-action-enable\">Enable</button>"));
    r = console.get("/admin/mibs");
    EXPECT_FALSE(has(r.body, "installed MIB bundle abc123 disabled")) << "the flash shows once";

    // Without its drop box, then without the daemon.
    fs::remove(console.imports());
    // The token comes from the page fetched just before. It has not been used yet, so the answer
    // is the 503 for the missing directory and not a 403.
    r = console.upload("/admin/mibs/install", bundle(console.token()));
    EXPECT_EQ(r.status, 503);
    EXPECT_TRUE(test_support::shows_error(r.body, "MIB installation rejected",
                                          "daemon MIB import directory is unavailable: No such file or directory (os "
                                          "error 2)"))
        << r.body;
    // The drop box is back, so what fails now is the control connection.
    console.make_drop_box();
    console.daemon().stop();
    // The page has to load without the daemon too, because the next upload needs a fresh token
    // from it.
    ASSERT_EQ(console.get("/admin/mibs").status, 200);
    r = console.upload("/admin/mibs/install", bundle(console.token()));
    EXPECT_EQ(r.status, 503);
    // Only the beginning of the message is given, as the rest is the operating system's wording
    // for the failed connection.
    EXPECT_TRUE(test_support::shows_error(r.body, "MIB installation rejected", "control I/O error: ")) << r.body;
    EXPECT_EQ(entries(console.imports()), std::vector<std::string>{});
}

// The upload group's 15 s bound the install's body only: a daemon that takes
// longer to claim, validate and publish still gets its answer through.
TEST(MibRoutes, InstallOutlastsTheUploadGroupsLimit) {
    // The delay of 16,000 ms is one second more than the 15 s limit, so a limit that also covered
    // the wait for the daemon would cut this request off. The test takes at least that long to
    // run.
    MibConsole console(
        {empty_catalogue(),
         R"({"command": "mib_bundle_install", "delay_ms": 16000, "ok": {"kind": "mutation", "value": )"
         R"({"operation": "mib_bundle_install", "message": "installed slowly", "published_runs": null}}})"});
    console.make_drop_box();
    ASSERT_EQ(console.get("/admin/mibs").status, 200);
    const Exchange r = console.upload("/admin/mibs/install", bundle(console.token()));
    EXPECT_EQ(r.status, 303) << r.body;
    // The notice proves that the daemon's late answer was read; the redirect alone would not show
    // its message.
    EXPECT_TRUE(has(console.get("/admin/mibs").body, "installed slowly"));
}

// Three bundles in different states, checked on the rendered rows, followed by an enablement
// change that the daemon refuses.
TEST(MibRoutes, CatalogueRows) {
    records::MibBundleRecord enabled;
    enabled.bundle_sha256 = "e1";
    enabled.state = records::MibBundleState::enabled;
    enabled.installed_at_ms = 1'700'000'000'123;
    enabled.total_bytes = 4096;
    enabled.file_count = 3;
    enabled.provenance.display_source = "Local upload";
    records::MibModuleRegistration vendor;
    vendor.name = "VENDOR-MIB";
    // The OID lies under 1.3.6.1.4.1, which makes VENDOR-MIB the title of the row although A-TC
    // comes first in the record. The small print below the title keeps the record's order: "A-TC,
    // VENDOR-MIB".
    vendor.identity_oid = "1.3.6.1.4.1.99991";
    records::MibModuleRegistration tc;
    tc.name = "A-TC";
    enabled.modules = {tc, vendor};
    records::MibBundleRecord disabled;
    // State and modules keep their defaults. The row is expected to offer Enable, so the default
    // state is disabled, and without modules its title is "Unidentified bundle".
    disabled.bundle_sha256 = "d1";
    records::MibBundleRecord degraded = disabled;
    degraded.bundle_sha256 = "g1";
    degraded.state = records::MibBundleState::degraded;
    MibConsole console(
        {test_support::answer("mib_bundle_list", std::vector{enabled, disabled, degraded}),
         test_support::failure("mib_bundle_enablement_update", "not_found", "MIB bundle zz was not found")});
    Exchange page = console.get("/admin/mibs");
    ASSERT_EQ(page.status, 200);
    // The pieces may stand in any order here. In the forms, the hidden `enabled` field holds the
    // state being asked for and not the present one: the enabled bundle e1 sends "false", the
    // disabled d1 sends "true".
    for (std::string_view piece : {
             "<td class=\"mib-identity-cell\"><strong>VENDOR-MIB</strong><small class=\"table-subtext\">2 modules "
             "\xc2\xb7 A-TC, VENDOR-MIB</small></td>",
             "<td>Local upload<small class=\"table-subtext\">Installed 1700000000123 ms</small></td>",
             "<td>3 files<small class=\"table-subtext\">4096 bytes</small></td>",
             "<input type=\"hidden\" name=\"bundle_sha256\" value=\"e1\">\n<input type=\"hidden\" name=\"enabled\" "
             "value=\"false\">\n<button type=\"submit\" class=\"mib-action-button "
             "mib-action-disable\">Disable</button>",
             "<input type=\"hidden\" name=\"bundle_sha256\" value=\"d1\">\n<input type=\"hidden\" name=\"enabled\" "
             "value=\"true\">\n<button type=\"submit\" class=\"mib-action-button mib-action-enable\">Enable</button>",
             "<strong>Unidentified bundle</strong><small class=\"table-subtext\">0 modules \xc2\xb7 </small>",
             "<td class=\"mib-state-cell\"><strong>degraded</strong></td>",
             "<span class=\"mib-red-alert\">Recovery required</span></td>",
         })
        EXPECT_TRUE(has(page.body, piece)) << piece;
    EXPECT_FALSE(has(page.body, "value=\"g1\"")) << "no form for a degraded bundle";
    EXPECT_FALSE(has(page.body, "No MIB bundles are installed."));
    // The spaces around zz are deliberate. The last check finds them unchanged in the daemon's
    // request, so the route passes the identifier on as typed and leaves the judgement to the
    // daemon.
    const Exchange r = console.post(
        "/admin/mibs/enablement", "application/x-www-form-urlencoded",
        forms::encode_pairs({{"csrf_token", console.token()}, {"bundle_sha256", " zz "}, {"enabled", "true"}}));
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(test_support::shows_error(r.body, "MIB bundle update failed", "MIB bundle zz was not found"));
    EXPECT_EQ(console.daemon().requests().back(),
              R"({"version":1,"command":"mib_bundle_enablement_update","bundle_sha256":" zz ","enabled":true})");
}

// An empty catalogue and an unreachable daemon both show the empty state, and only the second adds
// the warning. The page stays at 200 and keeps its upload form, because losing the list must not
// take the rest of the page with it.
TEST(MibRoutes, PageWithTheDaemonStopped) {
    MibConsole console({empty_catalogue()});
    Exchange page = console.get("/admin/mibs");
    ASSERT_EQ(page.status, 200);
    EXPECT_TRUE(has(page.body, "<p class=\"empty-state\">No MIB bundles are installed.</p>"));
    EXPECT_FALSE(has(page.body, "<table")) << "an empty catalogue has no table";
    console.daemon().stop();
    page = console.get("/admin/mibs");
    ASSERT_EQ(page.status, 200);
    EXPECT_TRUE(has(page.body,
                    "<p class=\"notice notice-warning\" role=\"alert\"><strong>Installed catalogue "
                    "unavailable:</strong> control I/O error: "))
        << page.body;
    EXPECT_TRUE(has(page.body, "<p class=\"empty-state\">No MIB bundles are installed.</p>"));
    EXPECT_TRUE(has(page.body,
                    "<form class=\"mib-upload-form\" method=\"post\" action=\"/admin/mibs/validate\" "
                    "enctype=\"multipart/form-data\">"));
    // One form serves both actions: it posts to the validate route by default, and the install
    // button redirects the same fields with `formaction`.
    EXPECT_TRUE(has(page.body, "formaction=\"/admin/mibs/install\""));
}

// MIB sources are parsed by the separate validator helper, so the web binary has no need of
// libsmi. `ldd` also lists what the linked libraries need themselves, so a link through another
// library would show up here too.
TEST(MibRoutes, WebLinksNoMibParser) {
    auto r = corvane::test_support::run_program({"ldd", corvane::test_support::binary_dir() + "/web/corvane-web"});
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(r->exited_zero()) << r->describe();
    EXPECT_FALSE(has(r->out, "libsmi")) << r->out;
}

}  // namespace
}  // namespace corvane::web
