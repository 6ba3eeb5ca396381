// wait-ready, doctor, setup, generate and the offline commands, each run as
// the real program against real files, sockets and fake peers.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>

#include "libs/backup/create.hpp"
#include "libs/backup/database_lock.hpp"
#include "libs/persistence/reader.hpp"
#include "libs/persistence/store.hpp"
#include "libs/collector/provider.hpp"
#include "libs/control/protocol.hpp"
#include "src/setup.hpp"
#include "src/tests/support.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/temp_dir.hpp"

extern char** environ;

namespace corvane::cli::test_support {
namespace {

using control::Response;

using Tools = ScratchTest;

std::string fixture(std::string_view name) {
    return corvane::test_support::source_dir() + "/src/tests/fixtures/" + std::string(name);
}

TEST_F(Tools, WaitReady) {
    // The two values sit just outside the accepted range of 1 to 300. The socket is missing as
    // well, yet the range error is the one reported.
    for (const char* bad : {"0", "301"}) {
        auto r = corvane({"wait-ready", "--socket", path("none.sock"), "--timeout-seconds", bad});
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.err, "Error: ready timeout must be between 1 and 300 seconds\n");
    }
    // Nothing creates none.sock, so each attempt ends in ENOENT, and that reason is appended to
    // the timeout message.
    auto missing = corvane({"wait-ready", "--socket", path("none.sock"), "--timeout-seconds", "1"});
    EXPECT_EQ(missing.exit_status, 1);
    EXPECT_EQ(missing.err,
              "Error: daemon control service was not ready within 1 seconds: control I/O error: "
              "No such file or directory (os error 2)\n");
    {
        // One scripted answer is enough for any number of attempts, because FakeServer repeats its
        // last one. The final message carries the code and text of that refusal.
        FakeServer refusing(path("s.sock"),
                            {control::encode_response(Response::error("unauthorized", "peer refused"))});
        auto r = corvane({"wait-ready", "--socket", path("s.sock"), "--timeout-seconds", "1"});
        EXPECT_EQ(r.err, "Error: daemon control service was not ready within 1 seconds: unauthorized: peer refused\n");
        EXPECT_GT(refusing.requests().size(), 1u);  // it kept asking until the deadline
    }
    {
        // A successful response is not enough: it must carry a service status. A mutation result
        // is therefore treated as not ready until the deadline passes.
        FakeServer other(path("o.sock"), {control::encode_response(Response::ok(control::MutationResult{}))});
        auto r = corvane({"wait-ready", "--socket", path("o.sock"), "--timeout-seconds", "1"});
        EXPECT_EQ(r.err,
                  "Error: daemon control service was not ready within 1 seconds: daemon returned an "
                  "unexpected readiness response\n");
    }
    FakeServer ready(path("r.sock"), {control::encode_response(Response::ok(control::ServiceStatus{}))});
    auto r = corvane({"wait-ready", "--socket", path("r.sock")});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, "daemon control service is ready at " + path("r.sock") + "\n");
    // Exactly one request is expected, so the first valid status must end the polling at once. The
    // trailing newline is part of the recorded line.
    EXPECT_EQ(ready.requests(), std::vector<std::string>{"{\"version\":1,\"command\":\"status\"}\n"});
}

// A directory holding a fake `systemctl` that prints `word` (and
// `complaint` on standard error) and exits with `status`, put first on PATH.
std::vector<std::pair<std::string, std::string>> fake_systemctl(const corvane::test_support::TempDir& dir,
                                                                std::string_view word, int status,
                                                                std::string_view complaint = "") {
    // The script lives in its own bin directory, so PATH can name it without exposing the other
    // files the test writes to the scratch directory.
    auto bin = dir.path() / "bin";
    std::filesystem::create_directories(bin);
    // The stream is a temporary and closes at the end of this statement, so the script is complete
    // on disk before it is made executable and run. Both texts land inside single quotes in the
    // shell script, so they must not contain a single quote; newlines pass through unchanged.
    std::ofstream(bin / "systemctl") << "#!/bin/sh\nprintf '%s' '" << word << "'\nprintf '%s' '" << complaint
                                     << "' >&2\nexit " << status << "\n";
    std::filesystem::permissions(bin / "systemctl", std::filesystem::perms::owner_all);
    // The fake directory comes first, so its systemctl is found before one in /usr/bin or /bin.
    return {{"PATH", bin.string() + ":/usr/bin:/bin"}};
}

TEST_F(Tools, DoctorReportsEveryCheck) {
    auto config = dir_->write("collector.toml", *commissioning::build_config("lo", 60).to_toml());
    ASSERT_TRUE(config);
    ::chmod(config->c_str(), 0640);
    // One letter is no SQLite database, yet database_permissions passes below: that check looks at
    // the file's mode, not its contents. The expected 0600 is the mode the helper leaves, since no
    // chmod follows.
    auto db = dir_->write("corvane.db", "x");
    // A regular file at the socket path fails two checks: control_socket sees the wrong file type,
    // and connecting to it gives ECONNREFUSED (111), which fails daemon_status. With no status
    // there is no PID either, so the capability check can only warn.
    auto not_socket = dir_->write("plain", "");
    corvane::test_support::RunOptions options;
    // The fake prints a trailing newline that does not appear in the expected "is inactive" line,
    // so doctor has to trim the word.
    options.environment = fake_systemctl(*dir_, "inactive\n", 3);
    auto r = corvane({"doctor", "--config", path("collector.toml"), "--database", path("corvane.db"), "--socket",
                      path("plain"), "--service", "corvane-test.service"},
                     options);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "Error: one or more doctor checks failed\n");
    EXPECT_EQ(r.out, "[FAIL] config_permissions     " + path("collector.toml") +
                         " mode 0640\n"
                         "[PASS] config_validation      " +
                         path("collector.toml") +
                         " is valid\n"
                         "[PASS] interfaces             1 configured interface(s) are available\n"
                         "[FAIL] control_socket         " +
                         path("plain") +
                         " is not a Unix socket\n"
                         "[FAIL] daemon_status          control I/O error: Connection refused (os error 111)\n"
                         "[PASS] database_permissions   " +
                         path("corvane.db") +
                         " mode 0600\n"
                         "[WARN] cap_net_raw            daemon PID unavailable; capability check skipped\n"
                         "[FAIL] systemd_service        corvane-test.service is inactive\n");

    // Missing configuration: six checks; a silent failing probe says unknown.
    options.environment = fake_systemctl(*dir_, "", 3);
    auto lines = corvane({"doctor", "--config", path("absent.toml"), "--database", path("corvane.db"), "--socket",
                          path("absent.sock"), "--json-lines"},
                         options);
    // Six checks and one summary make seven lines, two checks fewer than the eight of the run
    // above.
    EXPECT_EQ(std::count(lines.out.begin(), lines.out.end(), '\n'), 7);
    // rfind with position 0 can match only at the very start, so a result of 0 means "begins
    // with". The same idiom is used for prefixes throughout these tests.
    EXPECT_EQ(
        lines.out.rfind(
            "{\"kind\":\"doctor_check\",\"value\":{\"message\":\"" + path("absent.toml") +
                ": No such file or directory (os error 2)\",\"name\":\"config_permissions\",\"status\":\"fail\"}}\n",
            0),
        0u)
        << lines.out;
    // No --service was given, so the name in the message is the program's default unit.
    EXPECT_NE(lines.out.find("corvane-local.service is unknown"), std::string::npos);
    EXPECT_NE(lines.out.find("{\"kind\":\"doctor_summary\",\"value\":{\"count\":6,\"healthy\":false}}\n"),
              std::string::npos);

    // No systemctl at all is a warning, not a failure.
    options.environment = {{"PATH", (dir_->path() / "empty").string()}};
    // PATH names a directory that was never created, so looking up systemctl ends in ENOENT. This
    // differs from a systemctl that runs and fails, which counts as a failed check.
    auto json =
        corvane({"doctor", "--config", path("absent.toml"), "--socket", path("absent.sock"), "--json"}, options);
    EXPECT_NE(json.out.find("\"message\": \"could not run systemctl: No such file or directory (os error 2)\""),
              std::string::npos)
        << json.out;
    // The --json form is a single indented document with the verdict ahead of the checks, and each
    // check starts with its name. The JSON Lines form above puts message first instead.
    EXPECT_EQ(
        json.out.rfind("{\n  \"healthy\": false,\n  \"checks\": [\n    {\n      \"name\": \"config_permissions\",", 0),
        0u);
}

// On a host without systemd, systemctl explains itself on standard error
// and prints no state: the state is unknown, the explanation is not shown.
TEST_F(Tools, DoctorTakesTheServiceStateFromStandardOutputOnly) {
    corvane::test_support::RunOptions options;
    // The state is empty and the exit status is nonzero, while all the text goes to standard
    // error. Mixing the two streams would put that text into the message.
    options.environment = fake_systemctl(*dir_, "", 1,
                                         "System has not been booted with systemd as init system (PID 1). Cannot "
                                         "operate.\nFailed to connect to bus: Host is down\n");
    auto r =
        corvane({"doctor", "--config", path("absent.toml"), "--socket", path("absent.sock"), "--json-lines"}, options);
    // The match runs through the closing braces and the newline, so nothing can follow the word
    // "unknown" in the message.
    EXPECT_NE(r.out.find(R"({"kind":"doctor_check","value":{"message":"corvane-local.service is unknown",)"
                         R"("name":"systemd_service","status":"fail"}})"
                         "\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("Failed to connect"), std::string::npos) << r.out;
}

// Setup asks for an interface number only when the host does not have
// exactly one default-route interface; the answers follow the host.
std::string interface_answer() {
    // A set is used so that an interface with both an IPv4 and an IPv6 default route counts once.
    std::set<std::string> routes;
    if (auto v4 = corvane::test_support::read_file("/proc/net/route"))
        routes = commissioning::ipv4_default_route_interfaces(*v4);
    if (auto v6 = corvane::test_support::read_file("/proc/net/ipv6_route"))
        routes.merge(commissioning::ipv6_default_route_interfaces(*v6));
    std::size_t candidates = 0;
    // Loopback and names without an entry in /sys/class/net are not candidates, which keeps this
    // count in step with the one setup makes.
    for (const auto& r : routes)
        if (r != "lo" && std::filesystem::exists("/sys/class/net/" + r)) ++candidates;
    // With one candidate no question is asked, so an extra "1" would be taken as the answer to the
    // next question. For eth0 in both tables the count is 1 and the caller's input is just " 600
    // \n"; with eth0 and wlan0 it is 2 and the input becomes "1\n 600 \n".
    return candidates == 1 ? "" : "1\n";
}

TEST_F(Tools, DoctorAsksTheDaemonAndReadsItsCapabilities) {
    auto config = dir_->write("collector.toml", *commissioning::build_config("lo", 60).to_toml());
    auto db = dir_->write("corvane.db", "x");
    control::ServiceStatus status;
    // The PID has to belong to a live process, because doctor looks up the capabilities of the
    // process the status names.
    status.pid = static_cast<std::uint32_t>(::getpid());
    status.database.schema_version = 26;
    status.database.integrity_check = "ok";
    // The status gives every daemon-related check something to pass on; the chmod to 0660 after it
    // sets the mode that the control_socket line reports.
    FakeServer daemon(path("d.sock"), {control::encode_response(Response::ok(status))});
    ::chmod(path("d.sock").c_str(), 0660);
    corvane::test_support::RunOptions options;
    options.environment = fake_systemctl(*dir_, "active", 0);
    auto r = corvane({"doctor", "--config", path("collector.toml"), "--database", path("corvane.db"), "--socket",
                      path("d.sock"), "--service", "corvane-test.service"},
                     options);
    // This test process stands in for the daemon: its own capabilities decide.
    auto own = corvane::test_support::read_file("/proc/self/status").value_or("");
    auto at = own.find("CapEff:\t");
    ASSERT_NE(at, std::string::npos);
    // "CapEff:\t" is 8 characters long and is followed by 16 hexadecimal digits, hence the offset
    // and the length. CAP_NET_RAW is capability 13, and 1 << 13 is 0x2000. A mask ending in 25fb
    // has that bit set, while one of all zeros does not.
    bool has_raw = (std::stoull(own.substr(at + 8, 16), nullptr, 16) & 0x2000) != 0;
    const std::string pid = std::to_string(::getpid());
    EXPECT_EQ(r.out, "[PASS] config_permissions     " + path("collector.toml") +
                         " mode 0600\n"
                         "[PASS] config_validation      " +
                         path("collector.toml") +
                         " is valid\n"
                         "[PASS] interfaces             1 configured interface(s) are available\n"
                         "[PASS] control_socket         " +
                         path("d.sock") +
                         " mode 0660\n"
                         "[PASS] daemon_status          PID " +
                         pid +
                         "; schema 26; SQLite integrity ok\n"
                         "[PASS] database_permissions   " +
                         path("corvane.db") + " mode 0600\n" +
                         (has_raw ? "[PASS] cap_net_raw            daemon PID " + pid + " has CAP_NET_RAW\n"
                                  : "[FAIL] cap_net_raw            daemon PID " + pid + " lacks CAP_NET_RAW\n") +
                         "[PASS] systemd_service        corvane-test.service is active\n");
    // The capability line is the only one that varies with who runs the test, so it alone decides
    // between exit status 0 and 1.
    EXPECT_EQ(r.exit_status, has_raw ? 0 : 1) << r.err;
    // One status request serves both the daemon_status and the cap_net_raw lines; a second query
    // would add an entry here.
    EXPECT_EQ(daemon.requests(), std::vector<std::string>{"{\"version\":1,\"command\":\"status\"}\n"});
}

TEST_F(Tools, SetupWritesTheMinimalConfiguration) {
    // Standard input closed: every default is taken.
    auto r = corvane({"setup", "--config", path("etc/collector.toml"), "--socket", path("absent.sock")});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    // The scratch directory starts without etc, so setup must create the parent directory as well
    // as the file.
    EXPECT_NE(r.out.find("Wrote " + path("etc/collector.toml") + "\n"), std::string::npos);
    // Reading the file back through the provider shows that setup's output is accepted by the same
    // validation the collector configuration goes through.
    auto config = collector::TomlConfigProvider(path("etc/collector.toml")).validate();
    ASSERT_TRUE(config) << config.error().message();
    ASSERT_EQ(config->interfaces.size(), 1u);
    // The chosen interface depends on the host, so its name is taken from the file. All else must
    // equal a configuration built with the default interval of 300 seconds.
    auto expected = commissioning::build_config(config->interfaces[0].name, 300);
    EXPECT_EQ(*config, expected);
    // The comparison above uses build_config on the expected side, so a changed default there
    // could go unnoticed; these two values are therefore pinned on their own.
    EXPECT_EQ(config->interfaces[0].snmp_community, "");
    EXPECT_EQ(config->oui_registry.policy, collector::OuiUpdatePolicy::isolated);
    struct stat st {};
    ASSERT_EQ(::stat(path("etc/collector.toml").c_str(), &st), 0);
    // The configuration has a field for an SNMP community, which works like a password, so the
    // file must be readable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Existing file, daemon stopped: refused without --force, replaced with it.
    auto again = corvane({"setup", "--config", path("etc/collector.toml"), "--socket", path("absent.sock")});
    EXPECT_EQ(again.err, "Error: configuration " + path("etc/collector.toml") +
                             " already exists; use --force to replace it while the daemon is stopped\n");
    corvane::test_support::RunOptions answers;
    // The spaces around 600 show that answers are trimmed before they are parsed.
    answers.input = interface_answer() + " 600 \n";
    auto forced =
        corvane({"setup", "--config", path("etc/collector.toml"), "--socket", path("absent.sock"), "--force"}, answers);
    EXPECT_EQ(forced.exit_status, 0) << forced.err;
    EXPECT_EQ(collector::TomlConfigProvider(path("etc/collector.toml")).validate()->network_poll_interval_secs, 600u);

    corvane::test_support::RunOptions zero;
    zero.input = interface_answer() + "0\n";
    auto refused = corvane({"setup", "--config", path("other.toml"), "--socket", path("absent.sock")}, zero);
    EXPECT_EQ(refused.err, "Error: poll interval must be greater than zero\n");
    // The refusal must come before any write, so a bad answer leaves no file behind, not even a
    // partial one.
    EXPECT_FALSE(std::filesystem::exists(path("other.toml")));
}

TEST_F(Tools, SetupHandsTheConfigurationToARunningDaemon) {
    // The text "applied /etc/c" is an arbitrary marker: finding it at the end of the output below
    // shows that setup prints the daemon's own message.
    FakeServer daemon(path("d.sock"), {control::encode_response(Response::ok(
                                          control::MutationResult{"config_apply", "applied /etc/c", std::nullopt}))});
    auto guarded = corvane({"setup", "--config", path("c.toml"), "--socket", path("d.sock")});
    EXPECT_EQ(guarded.exit_status, 1);
    EXPECT_EQ(guarded.err, "Error: the running daemon already has a configuration; use --force to replace it\n");
    // Without --force the refusal has to come before the configuration is sent, or the running
    // daemon would already have replaced its own.
    EXPECT_TRUE(daemon.requests().empty());
    auto r = corvane({"setup", "--config", path("c.toml"), "--socket", path("d.sock"), "--force"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with("applied /etc/c\n"));
    // The count covers both runs. FakeServer records an empty string even for a connection closed
    // without a request, so a single entry shows that the refused run never connected.
    ASSERT_EQ(daemon.requests().size(), 1u);
    // Only the start of the request is fixed, because the contents that follow name an interface
    // of the host.
    EXPECT_EQ(daemon.requests()[0].rfind("{\"version\":1,\"command\":\"config_apply\",\"contents\":", 0), 0u);
    // The daemon received the configuration over the socket, so setup must not also write the
    // local path.
    EXPECT_FALSE(std::filesystem::exists(path("c.toml")));
}

TEST(SetupRoutes, DefaultRouteLines) {
    // Each row tests one rule. Flags 0003 mean up and gateway, so eth0 counts; eth1 has 0002 and
    // is not up; eth2 has a nonzero destination and is a subnet route; eth3 has flags that are not
    // hexadecimal and must be passed over without an error.
    const std::string v4 =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\n"
        "eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\n"
        "eth1\t00000000\t0102A8C0\t0002\t0\t0\t100\t00000000\n"
        "eth2\t0002A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\n"
        "eth3\t00000000\t0102A8C0\tzz\t0\t0\t100\t00000000\n";
    EXPECT_EQ(commissioning::ipv4_default_route_interfaces(v4), (std::set<std::string>{"eth0"}));
    // An IPv6 address is written as 32 hexadecimal digits, so 32 zeros with prefix length 00 is
    // the default route. This table has no header line, unlike the IPv4 one, and the flags stand
    // just before the name: 00000003 is up and counts, 00000002 is not up and does not.
    const std::string zeros(32, '0');
    const std::string v6 = zeros + " 00 " + zeros +
                           " 00 fe800000000000000000000000000001 00000400 00000001 00000000 00000003 wlan0\n" + zeros +
                           " 00 " + zeros + " 00 " + zeros + " 00000400 00000001 00000000 00000002 eth9\n";
    EXPECT_EQ(commissioning::ipv6_default_route_interfaces(v6), (std::set<std::string>{"wlan0"}));
}

TEST_F(Tools, GenerateManualAndCompletions) {
    auto man = corvane({"generate", "man"});
    ASSERT_EQ(man.exit_status, 0) << man.err;
    EXPECT_EQ(man.err, "");
    std::size_t sections = 0;
    // Each match begins at the newline before .SS, and the increment steps past it so that the
    // next search finds the following heading. Text that merely mentions .SS inside a line is not
    // counted.
    for (std::size_t at = 0; (at = man.out.find("\n.SS \"", at)) != std::string::npos; ++at) ++sections;
    EXPECT_EQ(sections, 59u);
    // The skip stands after the checks that need no groff, so those still run on every host.
    if (!corvane::test_support::program_installed("groff")) {
        GTEST_SKIP() << "SKIPPED: groff is not installed";
    }
    auto page = dir_->write("corvane.1", man.out);
    // -ww turns on all warnings and -z suppresses the formatted page, so anything groff prints is
    // a complaint about the manual.
    auto groff = corvane::test_support::run_program({"groff", "-man", "-ww", "-z", page->string()});
    ASSERT_TRUE(groff);
    EXPECT_EQ(groff->exit_status, 0);
    EXPECT_EQ(groff->err, "");
    EXPECT_EQ(groff->out, "");
}

TEST_F(Tools, BashCompletionCompletesFromTheTree) {
    auto script = corvane({"generate", "completions", "bash"});
    ASSERT_EQ(script.exit_status, 0);
    auto file = dir_->write("corvane.bash", script.out);
    // With -n bash parses the script without running it, so a syntax error is reported here rather
    // than as a puzzling completion result below.
    auto syntax = corvane::test_support::run_program({"bash", "-n", file->string()});
    ASSERT_TRUE(syntax);
    EXPECT_EQ(syntax->exit_status, 0) << syntax->err;
    // COMP_CWORD is the index of the word being completed, counted from 0 for the program name. In
    // (corvane device li) index 2 is "li", which must become "list". The --role case completes an
    // option's value, and --json-l must yield --json-lines without also offering --json.
    const std::pair<std::string, std::string> cases[] = {
        {"COMP_WORDS=(corvane dev); COMP_CWORD=1", "device"},
        {"COMP_WORDS=(corvane device li); COMP_CWORD=2", "list"},
        {"COMP_WORDS=(corvane storage profile ext); COMP_CWORD=3", "extended"},
        {"COMP_WORDS=(corvane device list --role acc); COMP_CWORD=4", "access-point"},
        {"COMP_WORDS=(corvane device list --json-l); COMP_CWORD=3", "--json-lines"},
    };
    for (const auto& [words, expected] : cases) {
        // Outside an interactive shell nothing fills in the completion variables, so they are set
        // by hand and the function is called directly. COMPREPLY is printed one entry per line, so
        // a surplus candidate adds a line and fails the comparison.
        auto r = corvane::test_support::run_program(
            {"bash", "-c",
             "source " + file->string() + "; " + words + "; _corvane; printf '%s\\n' \"${COMPREPLY[@]}\""});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->out, expected + "\n") << words;
    }
}

TEST_F(Tools, OtherShellsCheckTheirSyntax) {
    // Each option makes its shell parse or compile the script without executing it.
    const std::pair<std::string, std::vector<std::string>> shells[] = {
        {"zsh", {"zsh", "-n"}}, {"fish", {"fish", "-n"}}, {"elvish", {"elvish", "-compileonly"}}};
    std::string skipped;
    for (const auto& [shell, check] : shells) {
        auto script = corvane({"generate", "completions", shell});
        ASSERT_EQ(script.exit_status, 0);
        EXPECT_NE(script.out.find("device"), std::string::npos);
        // Generation is checked before this point, so a missing shell costs only its syntax check.
        // Its name is collected instead of skipping at once, which would leave out the shells
        // after it.
        if (!corvane::test_support::program_installed(check[0])) {
            skipped += " " + check[0];
            continue;
        }
        std::string text = script.out;
        // elvish has its line editor's namespace only when interactive: stand
        // one in so that the script compiles and runs as it would there.
        if (shell == "elvish")
            text =
                "var edit: = (ns [&completion:=(ns [&arg-completer=[&]]) "
                "&complex-candidate~={|@a &display=$nil| }])\n" +
                text;
        auto file = dir_->write("completion." + shell, text);
        auto argv = check;
        argv.push_back(file->string());
        auto r = corvane::test_support::run_program(argv);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->exit_status, 0) << shell << r->err;
    }
    // PowerShell is checked by its text alone, with no shell run. Its using statements must
    // precede other statements, so the first line is matched at position 0.
    auto ps = corvane({"generate", "completions", "powershell"}).out;
    EXPECT_EQ(ps.rfind("using namespace System.Management.Automation\n", 0), 0u);
    EXPECT_NE(ps.find("        'corvane;device;list' {\n"
                      "            [CompletionResult]::new('--socket', 'socket', "
                      "[CompletionResultType]::ParameterName, 'socket')\n"),
              std::string::npos);
    // The skip comes last so that the PowerShell expectations are still evaluated when another
    // shell is absent.
    if (!skipped.empty()) GTEST_SKIP() << "SKIPPED: not installed:" << skipped;
}

TEST_F(Tools, MibValidate) {
    auto clean = corvane({"mib", "validate", fixture("CORVANE-CLEAN-MIB.mib")});
    EXPECT_EQ(clean.exit_status, 0) << clean.err;
    EXPECT_EQ(clean.out.rfind("Installable:      true\nBundle SHA-256:   ", 0), 0u) << clean.out;
    // The hash and the byte count are left open, so only the labels and the file and module counts
    // are fixed.
    EXPECT_NE(clean.out.find("\nFiles:            1\nModules:          1\nSource bytes:     "), std::string::npos);
    EXPECT_NE(clean.out.find("\n  CORVANE-CLEAN-MIB | SMIv2 | CORVANE-CLEAN-MIB.mib | OID 1.3.6.1.4.1.64001 | "),
              std::string::npos)
        << clean.out;
    EXPECT_EQ(clean.out.find("UNRESOLVED"), std::string::npos);

    // A bundle that fails validation still gets its full report on standard output; the failure
    // shows in the exit status and the line on standard error.
    auto needy = corvane({"mib", "validate", fixture("CORVANE-NEEDY-MIB.mib")});
    EXPECT_EQ(needy.exit_status, 1);
    EXPECT_EQ(needy.out.rfind("Installable:      false\n", 0), 0u);
    EXPECT_NE(needy.out.find("\nUNRESOLVED "), std::string::npos) << needy.out;
    EXPECT_EQ(needy.err, "Error: MIB bundle did not pass controlled import validation\n");
    auto json = corvane({"mib", "validate", "--json", fixture("CORVANE-NEEDY-MIB.mib")});
    EXPECT_EQ(
        json.out.rfind(
            "{\n  \"data\": {\n    \"kind\": \"mib_validation\",\n    \"value\": {\n      \"blocking_issues\": ", 0),
        0u)
        << json.out;
    // The envelope says "ok" even for a bundle that cannot be installed, because the report itself
    // was produced. A script has to look at the exit status or at the value, not at this field.
    EXPECT_TRUE(json.out.ends_with("  \"status\": \"ok\",\n  \"version\": 1\n}\n"));
    EXPECT_EQ(json.err, needy.err);

    // The second of three unreadable: its error, the third never read.
    auto unreadable =
        corvane({"mib", "validate", fixture("CORVANE-CLEAN-MIB.mib"), path("gone.mib"), path("other.mib")});
    EXPECT_EQ(unreadable.err,
              "IO Error: could not read MIB file " + path("gone.mib") + ": No such file or directory (os error 2)\n");
    // The first file was readable, but no partial report may appear for it once a later one fails.
    EXPECT_EQ(unreadable.out, "");
    // Oversized: refused from the file's size.
    auto big = dir_->write("BIG.mib", "");
    // truncate extends the empty file to 2 * 1024 * 1024 + 1 = 2097153 bytes, one more than 2 MiB,
    // without writing any data.
    ASSERT_EQ(::truncate(big->c_str(), 2097153), 0);
    auto refused = corvane({"mib", "validate", big->string()});
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_NE(refused.err.find("BIG.mib"), std::string::npos) << refused.err;
}

TEST_F(Tools, BackupSetVerifyAndRestore) {
    namespace sq = persistence::sqlite;
    // var is the source of the backup and live is the target of the restore. Keeping them apart
    // means the restore replaces a database other than the one that was saved.
    std::filesystem::create_directories(path("var/mibs"));
    std::filesystem::create_directories(path("live/mibs"));
    ::chmod(path("var/mibs").c_str(), 0700);
    ::chmod(path("live/mibs").c_str(), 0700);
    ::chmod(path("live").c_str(), 0700);
    // Opening creates each database, as neither file exists yet. The returned store is not kept,
    // so no writer from this test stays open during the backup or the restore.
    ASSERT_TRUE(sq::SqliteStore::open_internal(path("var/corvane.db")));
    ASSERT_TRUE(sq::SqliteStore::open_internal(path("live/corvane.db")));
    auto reader = sq::SqliteReader::open(path("var/corvane.db"));
    ASSERT_TRUE(reader);
    // The reader is moved in, so it must not be used after this call.
    auto created = backup::create_backup_set(std::move(*reader), path("var/mibs"), path("set"));
    ASSERT_TRUE(created) << created.error().message();

    auto verify = corvane({"backup-set", "verify", path("set")});
    EXPECT_EQ(verify.exit_status, 0) << verify.err;
    // The database size is taken from the creation result, since it depends on the schema and on
    // SQLite. The MIB figures are zero because var/mibs is empty.
    EXPECT_EQ(verify.out, fmt::format("Backup set:       {}\nDatabase bytes:   {}\nMIB bundles:      0\n"
                                      "MIB files:        0\nMIB bytes:        0\nVerification:     ok\n",
                                      path("set"), created->database_bytes));
    auto json = corvane({"backup-set", "verify", path("set"), "--json"});
    // Doubled braces are fmt's escape for a literal brace; the single pairs are the placeholders
    // for the size and the path.
    EXPECT_EQ(json.out,
              fmt::format("{{\n  \"data\": {{\n    \"kind\": \"backup_set_verification\",\n    \"value\": {{\n"
                          "      \"database_bytes\": {},\n      \"mib_bundle_count\": 0,\n"
                          "      \"mib_bytes\": 0,\n      \"mib_file_count\": 0,\n      \"path\": \"{}\"\n"
                          "    }}\n  }},\n  \"status\": \"ok\",\n  \"version\": 1\n}}\n",
                          created->database_bytes, path("set")));

    // live/corvane.db already exists, so there is an old database for --rollback to keep. Nothing
    // listens on none.sock, so no running daemon stands in the way.
    auto restore =
        corvane({"backup-set", "restore", path("set"), "--database", path("live/corvane.db"), "--mib-library",
                 path("live/mibs"), "--rollback", path("live/old.db"), "--socket", path("none.sock")});
    EXPECT_EQ(restore.exit_status, 0) << restore.err;
    EXPECT_EQ(restore.out, fmt::format("Backup set:          {}\nDatabase restored:   {}\nRollback retained:   {}\n"
                                       "MIB library:         {}\nMIB bundles added:   0\nMIB bundles reused:  0\n"
                                       "Interrupted recovery: false\nRestore:             ok\n",
                                       path("set"), path("live/corvane.db"), path("live/old.db"), path("live/mibs")));
}

TEST_F(Tools, BackupSetRefusals) {
    auto verify = corvane({"backup-set", "verify", path("no-set")});
    EXPECT_EQ(verify.exit_status, 1);
    EXPECT_EQ(verify.out, "");
    EXPECT_EQ(verify.err.rfind("Error: ", 0), 0u);
    // This daemon answers on the socket passed to restore, unlike the successful restore above,
    // where that path was absent.
    FakeServer daemon(path("d.sock"), {control::encode_response(Response::ok(control::ServiceStatus{}))});
    std::filesystem::create_directories(path("set"));
    auto restore = corvane({"backup-set", "restore", path("set"), "--database", path("db/corvane.db"), "--mib-library",
                            path("mibs"), "--rollback", path("db/old.db"), "--socket", path("d.sock")});
    EXPECT_EQ(restore.exit_status, 1);
    EXPECT_EQ(restore.out, "");
    EXPECT_EQ(restore.err.rfind("Error: ", 0), 0u);
    // The test never creates the db directory, so a database here could only come from a restore
    // that went ahead despite the refusal.
    EXPECT_FALSE(std::filesystem::exists(path("db/corvane.db")));
}

}  // namespace
}  // namespace corvane::cli::test_support

namespace corvane::cli::test_support {
namespace {

// `local` with a configuration of no interfaces: each cycle is empty, so no
// privilege is needed to see the schedule, the output file and the stop.
class Local : public ScratchTest {};

TEST_F(Local, IntervalZeroEndsTheRun) {
    // The file is well-formed TOML and an empty interface list is accepted; it is the zero
    // interval that ends the run, and the message ties that rule to recurring mode.
    auto config = dir_->write("c.toml", "network_poll_interval_secs = 0\ninterfaces = []\n");
    auto r = corvane({"local", config->string(), "-o", path("out.jsonl")});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err,
              "Error: collector configuration error: network_poll_interval_secs must be greater than zero in "
              "recurring mode\n");
    EXPECT_FALSE(std::filesystem::exists(path("db")));
}

TEST_F(Local, DatabaseModeRefusedWhileTheLockIsHeld) {
    auto config = dir_->write("c.toml", "network_poll_interval_secs = 60\ninterfaces = []\n");
    std::filesystem::create_directories(path("db"));
    // The lock lasts as long as this object, so it must stay in scope until the child has
    // finished. The child is a separate process and contends for the lock as another daemon would.
    auto held = backup::lock_database(path("db/corvane.db"));
    ASSERT_TRUE(held) << held.error().message();
    auto r = corvane({"local", config->string(), "--database", path("db/corvane.db")});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err.rfind("Error: database is in use by another process: ", 0), 0u) << r.err;
    // Taking the lock does not create the database file, and neither may the refused run: the lock
    // has to be won before the database is opened.
    EXPECT_FALSE(std::filesystem::exists(path("db/corvane.db")));
}

TEST_F(Local, OutputNeverFollowsALink) {
    // The interval is zero here too, yet the error expected below is about the link, so the output
    // file is opened before the interval is rejected.
    auto config = dir_->write("c.toml", "network_poll_interval_secs = 0\ninterfaces = []\n");
    auto target = dir_->write("target", "keep\n");
    ::chmod(target->c_str(), 0644);
    std::filesystem::create_symlink(*target, path("link.jsonl"));
    auto r = corvane({"local", config->string(), "-o", path("link.jsonl")});
    EXPECT_EQ(r.exit_status, 1);
    // Error 40 is ELOOP, which open returns when the last path component is a symbolic link and
    // following it is forbidden.
    EXPECT_EQ(r.err, "IO Error: Too many levels of symbolic links (os error 40)\n");
    struct stat st {};
    ASSERT_EQ(::stat(target->c_str(), &st), 0);
    // A regular output file ends with mode 0600, so a target still at 0644 shows that its
    // permissions were not changed through the link.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

}  // namespace
}  // namespace corvane::cli::test_support
