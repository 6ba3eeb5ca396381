// The administration pages against the real daemon, each program as its own
// user as on an appliance: `corvane daemon` as uid D in group G (inside a
// namespace of the test's own, 198.51.100.1/24), `corvane-web serve` as uid W
// with G as a supplementary group, on loopback. A real bundle is previewed and
// installed through the drop box with the real validator, then enabled; a
// vendor profile is created on it and enabled; the SNMP community is set and
// cleared; the storage profile is changed. Needs root for setpriv and the
// namespace; numeric ids, no accounts.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "src/setup.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "web/core/auth.hpp"
#include "web/core/forms.hpp"
#include "web/tests/engine_support.hpp"
#include "web/admin/tests/mib_fixtures.hpp"

namespace corvane::web {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::Exchange;

// The group id is what the two roles share. The console uses web_uid as its primary group too, so
// it reaches the daemon's files only through daemon_gid as a supplementary group.
constexpr unsigned daemon_uid = 47111;
constexpr unsigned daemon_gid = 47112;
constexpr unsigned web_uid = 47113;
const std::string password = "correct horse battery staple";

// A file that cannot be opened gives an empty string, not an error.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Compares byte for byte, so the markup expected below has to match the page's spacing and
// attribute order exactly.
bool has(const std::string& body, std::string_view piece) { return body.find(piece) != std::string::npos; }

// A signed-in curl browser.
struct Browser {
    std::string base;
    fs::path dir;
    // The braces let a Browser be made from a base URL and a directory alone; cookie and token
    // stay empty until an answer brings them.
    std::string cookie{}, token{};
    int bodies = 0;

    // Remembers the session from each answer: the cookie without its attributes, and the form
    // token if the page has one. Otherwise the earlier values stay.
    Exchange keep(Exchange e) {
        for (const auto& c : e.all("set-cookie")) cookie = c.substr(0, c.find(';'));
        std::smatch m;
        if (std::regex_search(e.body, m, std::regex("name=\"csrf_token\" value=\"([^\"]+)\""))) token = m[1];
        return e;
    }
    test_support::CurlOptions options(std::string method) const {
        auto o = test_support::curl_options(std::move(method), false);
        o.cookie = cookie;
        o.extra = {"--max-time", "200"};
        return o;
    }
    Exchange get(const std::string& path) { return keep(test_support::curl(base + path, options("GET"))); }
    // Sends the body as it is given, without a token, through a numbered file (body-0, body-1 and
    // so on) in binary mode so that multipart line endings survive.
    Exchange send(const std::string& path, const std::string& type, const std::string& body) {
        const fs::path file = dir / fmt::format("body-{}", bodies++);
        std::ofstream(file, std::ios::binary) << body;
        auto o = options("POST");
        o.body_file = file;
        o.content_type = type;
        return keep(test_support::curl(base + path, o));
    }
    // Puts the latest token in front of the caller's fields. The token comes from the last page
    // that had a form, which is why the test fetches a page before it posts to it.
    Exchange post(const std::string& path, std::vector<std::pair<std::string, std::string>> fields) {
        fields.insert(fields.begin(), {"csrf_token", token});
        return send(path, "application/x-www-form-urlencoded", forms::encode_pairs(fields));
    }
};

// Copies of the programs in a directory every role can read (the build tree
// may not be).
fs::path install(const fs::path& bin, const std::string& from, const std::string& name) {
    // Returns the path of the copy, so callers start that one and not the program in the build
    // tree.
    fs::copy_file(from, bin / name, fs::copy_options::overwrite_existing);
    // Set outright, whatever the source file's mode was, because the copies are made by root and
    // run under other uids.
    fs::permissions(bin / name, fs::perms(0755));
    return bin / name;
}

TEST(MibLab, AdministrationAgainstTheDaemonAsTwoUsers) {
    // The checks run before anything is created, so a machine that lacks root, setpriv, namespaces
    // or one of the three programs skips the test and leaves nothing behind.
    if (::geteuid() != 0) GTEST_SKIP() << "SKIPPED: needs root to run the two roles under setpriv";
    if (!corvane::test_support::program_installed("setpriv")) GTEST_SKIP() << "SKIPPED: setpriv is not installed";
    if (auto why = corvane::test_support::missing_namespace_privilege()) GTEST_SKIP() << "SKIPPED: " << *why;
    const std::string build = corvane::test_support::binary_dir();
    for (const char* program : {"/src/corvane", "/web/corvane-web", "/mib-validator/corvane-mib-validator"})
        if (!fs::exists(build + program)) GTEST_SKIP() << "SKIPPED: " << program << " is not built in this tree";

    auto daemon_ns = corvane::test_support::Netns::create("mld");
    ASSERT_TRUE(daemon_ns) << daemon_ns.error();
    auto host_ns = corvane::test_support::Netns::create("mlh");
    ASSERT_TRUE(host_ns) << host_ns.error();
    const std::string interface = "cvml0";
    auto cabled = corvane::test_support::cable(*daemon_ns, {interface, "", "198.51.100.1/24"}, *host_ns,
                                               {"cvml1", "02:00:5e:10:00:21", "198.51.100.21/24"});
    ASSERT_TRUE(cabled) << cabled.error();

    auto base = corvane::test_support::TempDir::create("mib-lab");
    ASSERT_TRUE(base) << base.error();
    // Both uids have to pass through this directory to reach the programs and their own
    // directories, and neither owns it.
    fs::permissions(base->path(), fs::perms(0755));
    const fs::path bin = base->path() / "bin";
    fs::create_directory(bin);
    fs::permissions(bin, fs::perms(0755));
    const auto corvane = install(bin, build + "/src/corvane", "corvane");
    install(bin, build + "/mib-validator/corvane-mib-validator", "corvane-mib-validator");
    const auto web = install(bin, build + "/web/corvane-web", "corvane-web");

    // The daemon's directory: its own, searchable by its group.
    const fs::path daemon_dir = base->path() / "daemon";
    fs::create_directory(daemon_dir);
    const fs::path config = daemon_dir / "corvane.toml";
    // Written by root, so the next line hands it over: the daemon saves settings into this file,
    // as the later checks on it show.
    std::ofstream(config) << *commissioning::build_config(interface, 3600).to_toml();
    for (const auto& p : {daemon_dir, config}) ASSERT_EQ(::chown(p.c_str(), daemon_uid, daemon_gid), 0);
    // Members of the daemon's group may enter and read but not write, and other users get nothing.
    // The console's way to the socket depends on the group bits.
    fs::permissions(daemon_dir, fs::perms(0750));
    // Only the path is settled here; the test makes no "run" directory itself.
    const fs::path socket = daemon_dir / "run" / "corvane.sock";

    // The console's directory: its credential and staging root.
    const fs::path web_dir = base->path() / "web";
    fs::create_directory(web_dir);
    const fs::path credential = web_dir / "admin.json";
    // Runs as root, so the file is root's until the chown below; the console could not be sure of
    // reading its credential otherwise.
    ASSERT_TRUE(auth::initialize(credential, "admin", password, false));
    for (const auto& p : {web_dir, credential}) ASSERT_EQ(::chown(p.c_str(), web_uid, web_uid), 0);
    // Closed to everyone but the console's uid, the daemon's included, so an upload cannot reach
    // the daemon by way of the staging directory and has to go through the drop box.
    fs::permissions(web_dir, fs::perms(0700));

    corvane::test_support::RunningProgram daemon;
    // The order of the wrappers matters: ip netns exec needs root to enter the namespace, and only
    // then does setpriv drop to the daemon's uid. Capabilities would be lost with the change of
    // uid and the exec, so net_raw and net_admin are raised as ambient ones, which the kernel
    // allows only if they are inheritable too.
    daemon.pid = corvane::test_support::start_program({"ip",
                                                       "netns",
                                                       "exec",
                                                       daemon_ns->name(),
                                                       "setpriv",
                                                       fmt::format("--reuid={}", daemon_uid),
                                                       fmt::format("--regid={}", daemon_gid),
                                                       fmt::format("--groups={}", daemon_gid),
                                                       "--inh-caps=+net_raw,+net_admin",
                                                       "--ambient-caps=+net_raw,+net_admin",
                                                       "--",
                                                       corvane.string(),
                                                       "daemon",
                                                       config.string(),
                                                       "--database",
                                                       (daemon_dir / "var" / "corvane.db").string(),
                                                       "--socket",
                                                       socket.string(),
                                                       "--backup-directory",
                                                       (daemon_dir / "backups").string()});
    ASSERT_GT(daemon.pid, 0);
    // Waits up to 60 seconds for the daemon's socket, so the console is not started against a
    // daemon that is still coming up.
    auto ready = corvane::test_support::run_program(
        {corvane.string(), "wait-ready", "--socket", socket.string(), "--timeout-seconds", "60"});
    // The message picks its source: the program's output if it ran and failed, or the launch error
    // if it never ran.
    ASSERT_TRUE(ready && ready->exited_zero()) << (ready ? ready->describe() + ready->out + ready->err : ready.error());

    const auto port = corvane::test_support::free_port();
    ASSERT_TRUE(port) << port.error();
    corvane::test_support::RunningProgram serve;
    // Stays in the test's own network namespace so that curl reaches it on loopback. It can still
    // reach the daemon in the other namespace, because a Unix socket with a path is found through
    // the file system. The --groups option replaces all supplementary groups with the daemon's
    // group.
    serve.pid = corvane::test_support::start_program(
        {"setpriv", fmt::format("--reuid={}", web_uid), fmt::format("--regid={}", web_uid),
         fmt::format("--groups={}", daemon_gid), "--", web.string(), "serve", "--listen",
         fmt::format("127.0.0.1:{}", *port), "--socket", socket.string(), "--auth-file", credential.string(),
         "--mib-validator", (bin / "corvane-mib-validator").string(), "--mib-staging-directory",
         (web_dir / "mib-staging").string()});
    ASSERT_GT(serve.pid, 0);
    // Request bodies are written to the base directory by the test itself, as root, and not by
    // either role.
    Browser browser{fmt::format("http://127.0.0.1:{}", *port), base->path()};
    // Allows 1000 pauses of 20 ms, at least 20 seconds, before the assertion ends the test.
    for (int i = 0; browser.get("/healthz").status != 200; ++i) {
        ASSERT_LT(i, 1000) << "corvane-web serve did not come up";
        std::this_thread::sleep_for(20ms);
    }
    // Loads the token that the sign-in below sends; the two cannot change places.
    ASSERT_EQ(browser.get("/login").status, 200);
    ASSERT_EQ(
        browser
            .send("/login", "application/x-www-form-urlencoded",
                  forms::encode_pairs({{"username", "admin"}, {"password", password}, {"csrf_token", browser.token}}))
            .status,
        303);

    // Preview, then install, the real bundle.
    const std::string fixtures = corvane::test_support::source_dir() + "/libs/mib/smi/tests/fixtures/resolve/";
    // A lambda and not a fixed string, because the body carries the token and an answer in between
    // may have replaced it. The files are the same for preview and install.
    auto bundle = [&] {
        return test_support::multipart_body(
            {test_support::token_part(browser.token),
             test_support::file_part("EXAMPLE-MIB.mib", read_text(fixtures + "EXAMPLE-MIB.mib")),
             test_support::file_part("OLD-MIB.my", read_text(fixtures + "OLD-MIB.my"))});
    };
    ASSERT_EQ(browser.get("/admin/mibs").status, 200);
    // A preview answers 200 with the report as its page, while the install further down answers
    // 303 and shows its outcome on the next page fetched.
    Exchange r = browser.send("/admin/mibs/validate", test_support::multipart_type, bundle());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(has(r.body, "<span>Decision</span><strong>Valid</strong>")) << r.body;
    EXPECT_TRUE(has(r.body, "<strong>EXAMPLE-MIB</strong>"));
    // The preview must remove its working files by the time it answers, since this runs directly
    // after the response.
    EXPECT_TRUE(fs::is_empty(web_dir / "mib-staging"));
    r = browser.send("/admin/mibs/install", test_support::multipart_type, bundle());
    ASSERT_EQ(r.status, 303) << r.body;
    EXPECT_TRUE(fs::is_empty(daemon_dir / "run" / "mib-imports")) << "the daemon claimed the upload";
    // The redirect is not followed by itself, so this request fetches the page that carries the
    // success notice and the new bundle's row.
    r = browser.get("/admin/mibs");
    std::smatch found;
    ASSERT_TRUE(std::regex_search(r.body, found, std::regex("name=\"bundle_sha256\" value=\"([0-9a-f]{64})\"")))
        << r.body;
    // Copied out at once: the match holds iterators into r.body, which the next assignment to r
    // would leave dangling.
    const std::string digest = found[1];
    // An installed bundle starts out disabled, and takes the separate enablement request below to
    // change.
    EXPECT_TRUE(has(r.body, "<td class=\"mib-state-cell\"><strong>disabled</strong></td>"));
    EXPECT_TRUE(has(r.body, "<strong>EXAMPLE-MIB</strong><small class=\"table-subtext\">2 modules"));
    EXPECT_TRUE(has(r.body, "<p class=\"notice notice-success\" role=\"status\">")) << r.body;
    // The bundle is named by the digest read from the page, so the test does not depend on a
    // digest worked out beforehand.
    r = browser.post("/admin/mibs/enablement", {{"bundle_sha256", digest}, {"enabled", "true"}});
    ASSERT_EQ(r.status, 303) << r.body;
    r = browser.get("/admin/mibs");
    EXPECT_TRUE(has(r.body, "<td class=\"mib-state-cell\"><strong>enabled</strong></td>")) << r.body;

    // A vendor profile on the bundle, enabled.
    ASSERT_EQ(browser.get("/admin/profiles").status, 200);
    // Selectors go in as one text field with a line for each, its three parts divided by bars: the
    // object, then scalar or column, then a value for that kind. The two adjacent literals join
    // into one string, so the \n at the end of the first is what separates the lines.
    r = browser.post("/admin/profiles", {{"name", "example"},
                                         {"bundle_sha256", digest},
                                         {"sys_object_id_prefixes", "1.3.6.1.4.1.99991"},
                                         {"selectors",
                                          "EXAMPLE-MIB::exampleName | scalar | Name\n"
                                          "EXAMPLE-MIB::exampleStatus | column | 8"}});
    ASSERT_EQ(r.status, 303) << r.body;
    ASSERT_EQ(browser.get("/admin/profiles").status, 200);
    // Creating the profile does not make it active; this second request does, and the active card
    // class on the page confirms it.
    r = browser.post("/admin/profiles/enablement", {{"name", "example"}, {"enabled", "true"}});
    ASSERT_EQ(r.status, 303) << r.body;
    r = browser.get("/admin/profiles");
    EXPECT_TRUE(has(r.body, "<article class=\"profile-card profile-card-active\">")) << r.body;
    EXPECT_TRUE(has(read_text(config), "example")) << "the profile is in the daemon's configuration";

    // The SNMP community set, then cleared, as the configuration file shows.
    ASSERT_EQ(browser.get("/admin/collection").status, 200);
    // The spaces around the value are deliberate input: " lab-community " must be stored as
    // 'lab-community', which the check on the file confirms.
    r = browser.post("/admin/collection/snmp", {{"interface", interface}, {"community", " lab-community "}});
    ASSERT_EQ(r.status, 303) << r.body;
    EXPECT_TRUE(has(read_text(config), "snmp_community = 'lab-community'")) << read_text(config);
    r = browser.get("/admin/collection");
    // Looks at the whole page, so the value may not appear in a form field either.
    EXPECT_FALSE(has(r.body, "lab-community")) << "a secret never comes back";
    r = browser.post("/admin/collection/snmp/disable", {{"interface", interface}});
    ASSERT_EQ(r.status, 303) << r.body;
    // Reads the file again after the redirect, so the change must already be written by the time
    // the request is answered.
    EXPECT_FALSE(has(read_text(config), "lab-community")) << read_text(config);

    // The storage profile.
    ASSERT_EQ(browser.get("/admin/storage").status, 200);
    r = browser.post("/admin/storage/profile", {{"profile", "compact"}});
    ASSERT_EQ(r.status, 303) << r.body;
    // Fetched anew, so the profile shown is what the console reports after the change and not an
    // echo of the form.
    r = browser.get("/admin/storage");
    EXPECT_TRUE(has(r.body, "<strong>compact</strong>")) << r.body;
}

}  // namespace
}  // namespace corvane::web
