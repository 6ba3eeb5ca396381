// The three channels end to end: the real daemon in the lab's management
// namespace delivers the first cycle's device_discovered events to loopback
// stand-ins there. The daemon keeps its real endpoints: a wrapper gives it a
// mount namespace of its own in which /etc/hosts points api.telegram.org at
// 127.0.0.1 and the CA bundle also trusts the test authority.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "lab/lab_fixture.hpp"
#include "libs/collector/config.hpp"
#include "src/notifications/tests/stand_ins.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

// POSIX leaves the declaration of environ to the program; spawn() passes it on so that children
// inherit the test's environment.
extern char** environ;

namespace corvane::notifications::test_support {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvane::test_support::shell_quote;

// The initializer registers the environment before main runs the tests. GoogleTest takes ownership
// of the object, so nothing here deletes it, and the variable itself goes unused.
[[maybe_unused]] auto* const lab_environment = ::testing::AddGlobalTestEnvironment(new lab::LabEnvironment);

// Must be the same path as the second bind mount in the wrapper script, because the snapshots
// taken around a test guard that file.
constexpr const char* host_ca_bundle = "/etc/ssl/certs/ca-certificates.crt";
constexpr const char* bot_token = "123456:lab-token";
constexpr const char* chat_id = "-100200300";
constexpr const char* bearer = "lab-bearer";
constexpr const char* sender = "corvane@example.net";
constexpr const char* recipient = "ops@example.net";
// The wrapper's own refusal, distinct from any status of the daemon.
constexpr int resolution_refused = 97;

// Runs its arguments in a private mount namespace with the two files bound
// over the system's, once api.telegram.org resolves to loopback alone.
constexpr const char* wrapper = R"sh(set -eu
mount --bind "$1" /etc/hosts
mount --bind "$2" /etc/ssl/certs/ca-certificates.crt
shift 2
resolved=$(getent ahosts api.telegram.org | awk '{print $1}' | sort -u | tr '\n' ' ')
if [ "$resolved" != "127.0.0.1 " ]; then
  echo "api.telegram.org resolves to '$resolved' inside the wrapper" >&2
  exit 97
fi
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
exec "$@"
)sh";

// Wall-clock time since the epoch, because it is compared with the timestamps that the daemon
// stores.
std::uint64_t now_ms() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// The daemon may be committing meanwhile: sqlite3 waits for its lock as the
// store's connections do (5 s) instead of failing with "database is locked".
std::string sqlite(const fs::path& db, const std::string& sql) {
    // Opened read-only, so a query can neither alter nor create the database. While the file does
    // not exist yet, the query fails and a polling caller tries again.
    auto r = corvane::test_support::run_program({"sqlite3", "-cmd", ".timeout 5000", "-readonly", db.string(), sql});
    // A failure becomes text beginning with "error: ". It matches none of the expected results, so
    // polls go on, and it shows up in the assertion's message. Successful output keeps the newline
    // after each row.
    return r && r->exit_status == 0 ? r->out : "error: " + (r ? r->err : r.error());
}

// Polls until `done` holds or the time is up; the last answer either way.
// The limit leaves room for a loaded CI machine yet stays under the 60 s
// delivery back-off, so a retry cannot change what a test waits for.
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 55s) {
    // The steady clock keeps the limit right even if the system time is adjusted meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        // One last look after the deadline, so that a condition that came true since the previous
        // check still counts.
        if (std::chrono::steady_clock::now() > deadline) return done();
        std::this_thread::sleep_for(200ms);
    }
    return true;
}

// Splits sqlite3's default output into rows and cells. "7|a|" gives "7", "a" and an empty cell,
// which is also how NULL arrives. Nothing is escaped in that output, so a value containing "|"
// would yield extra cells.
std::vector<std::vector<std::string>> rows(const std::string& text) {
    std::vector<std::vector<std::string>> out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> cells;
        std::size_t at = 0;
        // The next search starts behind the bar just handled, since the body moves `at` before the
        // loop expression uses it.
        for (auto bar = line.find('|'); bar != std::string::npos; bar = line.find('|', at)) {
            cells.push_back(line.substr(at, bar - at));
            at = bar + 1;
        }
        // The rest after the last bar; a line without a bar ends up here whole.
        cells.push_back(line.substr(at));
        out.push_back(std::move(cells));
    }
    return out;
}

// Stops what the test started, also when an assertion ends it early.
struct Processes {
    std::vector<pid_t> stand_ins;
    // -1 stands for no daemon: not started, failed to spawn, or already reaped.
    pid_t daemon = -1;

    // The daemon's exit status (-1 for a signal or when it had to be killed).
    int stop_daemon() {
        // More than a shortcut: kill() with pid -1 would signal every process the test is allowed
        // to signal.
        if (daemon <= 0) return -1;
        ::kill(daemon, SIGTERM);
        int status = 0;
        pid_t done = 0;
        // waitpid returns 0 while the daemon still runs, so this allows 300 rounds of 100 ms,
        // about 30 s, for an orderly exit.
        for (int i = 0; i < 300 && (done = ::waitpid(daemon, &status, WNOHANG)) == 0; ++i)
            std::this_thread::sleep_for(100ms);
        // Still running after the grace period: it is killed and then reaped with a blocking wait,
        // and the status is overwritten so that the caller gets -1.
        if (done == 0) {
            ::kill(daemon, SIGKILL);
            ::waitpid(daemon, &status, 0);
            status = -1;
        }
        // Makes a second call harmless; TearDown and the destructor both call this after a test
        // that may have stopped the daemon itself.
        daemon = -1;
        return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Whether the daemon still runs, or how it ended, for a failure message.
    std::string daemon_state() {
        if (daemon <= 0) return "daemon not started";
        int status = 0;
        // Does not block. If the daemon has ended, this call also reaps it, and its status cannot
        // be fetched a second time.
        const pid_t done = ::waitpid(daemon, &status, WNOHANG);
        if (done == 0) return "daemon still running";
        // Once reaped, the pid may be given to another process, so stop_daemon() must not signal
        // it any more.
        daemon = -1;
        if (done < 0) return "daemon not waitable";
        if (WIFSIGNALED(status)) return "daemon killed by signal " + std::to_string(WTERMSIG(status));
        return "daemon exited with status " + std::to_string(WEXITSTATUS(status));
    }
    ~Processes() {
        // The daemon goes first, so that it does not see its peers vanish while it is still
        // delivering.
        stop_daemon();
        for (const pid_t pid : stand_ins) stop_stand_in(pid);
    }
};

// Takes the words by value because argv needs pointers to mutable characters; they point into this
// copy, which lives until the child has been spawned.
pid_t spawn(std::vector<std::string> words) {
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    // posix_spawnp finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    pid_t pid = 0;
    // Reports failure through a nonzero return value, not errno. The result is then -1, which
    // start_daemon() catches with its check for a positive pid.
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

// Columns are kept as the text sqlite3 printed, so they go into the expected bodies unchanged.
struct Discovered {
    std::string id, occurred_at_ms, device_id, scan_run_id, address, interface, mac;
};

// Reads the events from the daemon's database, the source from which the expected message bodies
// are then built.
std::vector<Discovered> discovered_events(const fs::path& db) {
    std::vector<Discovered> out;
    for (auto& r : rows(sqlite(db,
                               "SELECT id, occurred_at_ms, device_id, scan_run_id, json_extract(details_json,"
                               " '$.address'), json_extract(details_json, '$.interface'), json_extract(details_json,"
                               " '$.mac_address') FROM events WHERE kind = 'device_discovered' ORDER BY id"))) {
        // Drops anything that is not a full row, such as the "error: ..." line of a query made
        // before the database exists. A poll then simply sees no events yet.
        if (r.size() == 7) out.push_back({r[0], r[1], r[2], r[3], r[4], r[5], r[6]});
    }
    return out;
}

// Doubled braces are fmt's escape for literal ones. The values are inserted as they stand, without
// JSON escaping.
std::string compact_details(const Discovered& e) {
    return fmt::format(R"({{"address":"{}","interface":"{}","mac_address":"{}"}})", e.address, e.interface, e.mac);
}

// The bodies written out by hand, so that a change in any of them shows.
std::string expected_webhook(const Discovered& e) {
    // The four closing braces at the end come out as two: one for the event, one for the outer
    // object. Ids and times stand without quotes because they are JSON numbers.
    return fmt::format(
        R"({{"version":1,"event":{{"id":{},"kind":"device_discovered","severity":"info","occurred_at_ms":{},)"
        R"("device_id":{},"scan_run_id":{},"details":{},"acknowledged_at_ms":null,"acknowledged_by":null}}}})",
        e.id, e.occurred_at_ms, e.device_id, e.scan_run_id, compact_details(e));
}

std::string expected_telegram(const Discovered& e) {
    // In a raw string, \n and \" stay two characters each, which is how they must appear inside
    // the JSON text. The details are therefore JSON quoted within a JSON string.
    return fmt::format(
        R"({{"chat_id":"{}","text":"Corvane INFO event\n\nKind: device_discovered\nDevice: {}\nOccurred at: {} ms)"
        R"(\nDetails: {{\"address\":\"{}\",\"interface\":\"{}\",\"mac_address\":\"{}\"}}"}})",
        chat_id, e.device_id, e.occurred_at_ms, e.address, e.interface, e.mac);
}

std::string expected_email(const Discovered& e) {
    // The same fields as in the webhook's event, but indented by two spaces and without the
    // version wrapper. The string ends at the closing brace; the caller adds the final newline.
    return fmt::format(R"({{
  "id": {},
  "kind": "device_discovered",
  "severity": "info",
  "occurred_at_ms": {},
  "device_id": {},
  "scan_run_id": {},
  "details": {{
    "address": "{}",
    "interface": "{}",
    "mac_address": "{}"
  }},
  "acknowledged_at_ms": null,
  "acknowledged_by": null
}})",
                       e.id, e.occurred_at_ms, e.device_id, e.scan_run_id, e.address, e.interface, e.mac);
}

// The mount table's lines that name the files the wrapper binds over.
std::string mounts_over_system_files() {
    // Reads the mount table of the test process itself. A bind mount that leaked out of the
    // daemon's private namespace would add lines here.
    std::istringstream lines(corvane::test_support::read_file("/proc/self/mountinfo").value_or(""));
    std::string line, kept;
    while (std::getline(lines, line)) {
        if (line.find("/etc/hosts") != std::string::npos || line.find("ca-certificates") != std::string::npos)
            kept += line + "\n";
    }
    return kept;
}

// A missing field and one that is not a string both become the marker, so a comparison fails with
// a readable value.
std::string text_of(const json::Value& value) { return value.is_string() ? value.as_string() : "<absent>"; }

std::string header(const json::Value& entry, std::string_view name) {
    return text_of(member(member(entry, "headers"), name));
}

corvane::test_support::RunResult corvane(std::vector<std::string> args, const fs::path& socket) {
    // Callers pass just the subcommand and its arguments; the program path goes in front and the
    // socket of this test's daemon at the end.
    args.insert(args.begin(), corvane::test_support::corvane_program());
    args.push_back("--socket");
    args.push_back(socket.string());
    auto r = corvane::test_support::run_program(args);
    // A program that could not be run is returned as a result holding the error text, so callers
    // can treat it like any other failed command and print it with describe().
    if (!r) {
        corvane::test_support::RunResult failed;
        failed.err = r.error();
        return failed;
    }
    return *r;
}

// One lab daemon with its three stand-ins in the management namespace.
class NotificationsLab : public ::testing::Test {
protected:
    void SetUp() override {
        CORVANE_REQUIRE_LAB();
        if (auto missing = missing_stand_in_tools()) GTEST_SKIP() << "SKIPPED: " << *missing;
        for (const char* program : {"sqlite3", "unshare", "mount", "getent"}) {
            if (!corvane::test_support::program_installed(program))
                GTEST_SKIP() << "SKIPPED: " << program << " is not installed";
        }
        // Taken before anything is started, so that TearDown can show that the host's own files
        // and mounts were left alone.
        hosts_before_ = corvane::test_support::read_file("/etc/hosts").value_or("");
        bundle_before_ = corvane::test_support::read_file(host_ca_bundle).value_or("");
        // A failed read becomes an empty string above, and comparing two empty strings later would
        // prove nothing.
        ASSERT_FALSE(hosts_before_.empty() || bundle_before_.empty()) << "cannot read /etc/hosts or the CA bundle";
        mounts_before_ = mounts_over_system_files();

        auto dir = corvane::test_support::TempDir::create("corvane-notify-lab");
        ASSERT_TRUE(dir) << dir.error();
        // From here on TearDown makes its comparisons; with dir_ unset it takes the test as
        // skipped or failed early.
        dir_.emplace(std::move(*dir));
        const fs::path root = dir_->path();
        db_ = root / "var" / "corvane.db";
        socket_ = root / "run" / "corvane.sock";
        telegram_log_ = (root / "telegram.log").string();
        webhook_log_ = (root / "webhook.log").string();
        smtp_log_ = (root / "smtp.log").string();
        const auto certs = make_test_certificates(root);
        ASSERT_TRUE(certs) << certs.error();
        const auto ca = corvane::test_support::read_file(certs->ca_file);
        ASSERT_TRUE(ca) << ca.error();
        // Appends the test authority to the host's bundle instead of replacing it. The newline in
        // between keeps two certificates from running together if the bundle does not end in one.
        auto bundle = dir_->write("ca-certificates.crt", bundle_before_ + "\n" + *ca);
        ASSERT_TRUE(bundle) << bundle.error();
        // This file replaces the whole of /etc/hosts for the daemon, so localhost has to be listed
        // too: the SMTP relay is configured by that name.
        auto hosts = dir_->write("hosts", "127.0.0.1 localhost\n127.0.0.1 api.telegram.org\n");
        ASSERT_TRUE(hosts) << hosts.error();
        // With sh -c, the word after the script becomes $0, so the hosts file is $1 and the bundle
        // $2. The script shifts both away and executes what remains. Every step from ip to the
        // shell replaces itself by exec, so the pid that spawn() returns ends up being the
        // daemon's own, and SIGTERM reaches it directly.
        wrapped_ = {"ip",
                    "netns",
                    "exec",
                    lab().at("LAB_MGMT_NS"),
                    "unshare",
                    "--mount",
                    "--propagation",
                    "private",
                    "/bin/sh",
                    "-c",
                    wrapper,
                    "wrapper",
                    hosts->string(),
                    bundle->string()};

        const auto telegram =
            start("telegram", https_stand_in_command(*certs, telegram_log_, port_file("telegram"), 443, "ok"));
        ASSERT_TRUE(telegram) << telegram.error();
        const auto webhook =
            start("webhook", https_stand_in_command(*certs, webhook_log_, port_file("webhook"), 0, "hook-ok"));
        ASSERT_TRUE(webhook) << webhook.error();
        webhook_pid_ = webhook->pid;
        const auto smtp = start("smtp", smtp_stand_in_command(*certs, smtp_log_, port_file("smtp")));
        ASSERT_TRUE(smtp) << smtp.error();
        const auto smtp_ports = json::parse(smtp->port_text);
        ASSERT_TRUE(smtp_ports) << smtp->port_text;
        const auto& starttls_port = member(*smtp_ports, "starttls");
        ASSERT_TRUE(starttls_port.is_number()) << smtp->port_text;

        collector::CollectorConfig config;
        config.network_poll_interval_secs = 3600;  // the first cycle only
        collector::InterfaceConfig lab_if;
        lab_if.name = lab().at("LAB_MGMT_IF");
        config.interfaces.push_back(lab_if);
        // The device_discovered events have severity info, so all three channels are set to that
        // level.
        const auto info = collector::EventSeverity::info;
        config.notifications.email =
            collector::EmailNotificationConfig{"localhost",
                                               static_cast<std::uint16_t>(starttls_port.as_unsigned()),
                                               collector::SmtpTlsMode::starttls,
                                               "alice",
                                               "s3cret",
                                               sender,
                                               {recipient},
                                               info};
        config.notifications.telegram = collector::TelegramNotificationConfig{bot_token, chat_id, info};
        // Going through stoi and back drops a line end or other text after the number, which would
        // break the URL.
        config.notifications.webhook = collector::WebhookNotificationConfig{
            "https://127.0.0.1:" + std::to_string(std::stoi(webhook->port_text)) + "/hooks/corvane", bearer, info};
        // Checked here so that a bad configuration fails with its own message instead of as a
        // daemon that does not become ready.
        const auto valid = config.validate_recurring();
        ASSERT_TRUE(valid) << valid.error().message();
        const auto toml = config.to_toml();
        ASSERT_TRUE(toml) << toml.error().message();
        auto config_file = dir_->write("corvane.toml", *toml);
        ASSERT_TRUE(config_file) << config_file.error();
        config_file_ = *config_file;
    }

    void TearDown() override {
        // The daemon stops before its peers, and its mount namespace has to be gone before the
        // comparisons below mean anything.
        processes_.stop_daemon();
        for (const pid_t pid : processes_.stand_ins) stop_stand_in(pid);
        processes_.stand_ins.clear();
        // After a skip the snapshots may be empty, and the comparisons would fail for no reason.
        if (!dir_) return;
        // The bind mounts lived and died with the daemon's mount namespace.
        EXPECT_EQ(corvane::test_support::read_file("/etc/hosts").value_or(""), hosts_before_);
        EXPECT_EQ(corvane::test_support::read_file(host_ca_bundle).value_or(""), bundle_before_);
        EXPECT_EQ(mounts_over_system_files(), mounts_before_);
    }

    static const lab::LabDescription& lab() { return lab::LabEnvironment::description(); }

    std::string port_file(const std::string& name) const { return (dir_->path() / (name + ".port")).string(); }

    std::expected<StandIn, std::string> start(const std::string& name, const std::string& command) {
        auto s = start_stand_in("ip netns exec " + shell_quote(lab().at("LAB_MGMT_NS")) + " " + command,
                                port_file(name), dir_->path() / (name + ".err"));
        // Recorded at once, so that a later failed assertion in SetUp does not leave the process
        // behind.
        if (s) processes_.stand_ins.push_back(s->pid);
        return s;
    }

    // Checks the wrapper on its own first (nothing may reach the real Bot
    // API), then starts the daemon through it and waits until it answers.
    void start_daemon() {
        // With `true` as its command, the wrapper succeeds only if both mounts worked and the name
        // resolves to loopback alone.
        auto check = wrapped_;
        check.push_back("true");
        auto checked = corvane::test_support::run_program(check);
        ASSERT_TRUE(checked) << checked.error();
        ASSERT_TRUE(checked->exited_zero()) << checked->describe();
        auto words = wrapped_;
        // The same prefix as in the check, now followed by the daemon's command line. Database,
        // socket and backups all lie under the test's temporary directory.
        for (const std::string& w :
             {std::string(corvane::test_support::corvane_program()), std::string("-v"), std::string("daemon"),
              config_file_.string(), std::string("--database"), db_.string(), std::string("--socket"), socket_.string(),
              std::string("--backup-directory"), (dir_->path() / "backups").string()})
            words.push_back(w);
        processes_.daemon = spawn(words);
        ASSERT_GT(processes_.daemon, 0);
        const auto ready = corvane({"wait-ready", "--timeout-seconds", "30"}, socket_);
        if (!ready.exited_zero()) {
            // Stopping the daemon also yields its exit status, which tells a refusal by the
            // wrapper from a daemon that failed on its own.
            const int status = processes_.stop_daemon();
            ASSERT_NE(status, resolution_refused) << "the wrapper refused to start the daemon";
            FAIL() << "daemon not ready (exit " << status << "): " << ready.describe();
        }
    }

    // The first cycle's events, once every lab station (each answers ARP)
    // has one and the delivery rows read as `settled` gives for that count.
    std::vector<Discovered> first_cycle(const std::string& settled_sql,
                                        const std::function<std::string(std::size_t)>& settled) {
        // The lab's own list of stations says how many events to wait for, and with which
        // addresses.
        const auto stations = lab().pairs("LAB_ARP_DEVICES");
        std::vector<Discovered> events;
        const bool all = eventually([&] {
            // Assigned to the outer variable on every poll, so after a timeout the messages below
            // describe the latest state.
            events = discovered_events(db_);
            return events.size() == stations.size();
        });
        EXPECT_TRUE(all) << "discovered " << events.size() << " of " << stations.size() << "; "
                         << processes_.daemon_state();
        // Keyed by MAC, so two events for one station cannot hide that another is missing: the
        // count would match, but the maps would not.
        std::map<std::string, std::string> want, seen;  // MAC -> address
        for (const auto& [ip, mac] : stations) want[mac] = ip;
        for (const auto& e : events) seen[e.mac] = e.address;
        EXPECT_EQ(seen, want);
        // Uses the number of events actually found, so the delivery check still makes sense after
        // a wrong count. Checks here are EXPECTs because fatal assertions need a function that
        // returns void.
        const std::string expected = settled(events.size());
        EXPECT_TRUE(eventually([&] { return sqlite(db_, settled_sql) == expected; }))
            << sqlite(db_, settled_sql) << processes_.daemon_state();
        return events;
    }

    Processes processes_;
    std::optional<corvane::test_support::TempDir> dir_;
    std::vector<std::string> wrapped_;
    fs::path db_, socket_, config_file_;
    std::string telegram_log_, webhook_log_, smtp_log_;
    pid_t webhook_pid_ = -1;
    std::string hosts_before_, bundle_before_, mounts_before_;
};

// Gives one line for every pair of channel and status. With three events, a finished channel reads
// "email|delivered|3|1|1|3|": three rows, one attempt each, three delivery times and no error. A
// row in another state forms a line of its own, so a poll for the exact text waits until all have
// settled.
constexpr const char* per_channel =
    "SELECT channel, status, count(*), min(attempts), max(attempts), count(delivered_at_ms), "
    "group_concat(DISTINCT last_error) FROM notification_deliveries GROUP BY channel, status ORDER BY channel";

TEST_F(NotificationsLab, TheFirstCycleReachesAllThreeChannelsByteForByte) {
    // A fatal failure inside a helper returns from that helper alone; this macro makes it end the
    // test too.
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    const auto events = first_cycle(per_channel, [](std::size_t n) {
        return fmt::format(
            "email|delivered|{0}|1|1|{0}|\ntelegram|delivered|{0}|1|1|{0}|\nwebhook|delivered|{0}|1|1|{0}|\n", n);
    });
    ASSERT_FALSE(events.empty());

    // Each stand-in got one message per event, byte for byte, and nothing else.
    const auto hooks = log_entries(webhook_log_);
    const auto bots = log_entries(telegram_log_);
    const auto mails = log_entries(smtp_log_);
    ASSERT_EQ(hooks.size(), events.size());
    ASSERT_EQ(bots.size(), events.size());
    ASSERT_EQ(mails.size(), events.size());
    // Multisets ignore the order in which messages arrived but still count duplicates, so a
    // message sent twice in place of another shows up.
    std::multiset<std::string> want_hooks, got_hooks, want_bots, got_bots, want_mails, got_mails;
    for (const auto& e : events) {
        want_hooks.insert(expected_webhook(e));
        want_bots.insert(expected_telegram(e));
        // The relay hands over the body with the line end that closes its
        // last line on the wire.
        want_mails.insert(expected_email(e) + "\n");
    }
    for (const auto& h : hooks) {
        got_hooks.insert(text_of(member(h, "body")));
        EXPECT_EQ(text_of(member(h, "path")), "/hooks/corvane");
        EXPECT_EQ(header(h, "authorization"), std::string("Bearer ") + bearer);
        EXPECT_EQ(header(h, "content-type"), "application/json");
        EXPECT_EQ(header(h, "user-agent"), "Corvane notification delivery");
    }
    for (const auto& b : bots) {
        got_bots.insert(text_of(member(b, "body")));
        EXPECT_EQ(text_of(member(b, "path")), std::string("/bot") + bot_token + "/sendMessage");
        EXPECT_EQ(header(b, "host"), "api.telegram.org");
        EXPECT_EQ(header(b, "authorization"), "<absent>");
    }
    for (const auto& m : mails) {
        got_mails.insert(text_of(member(m, "body")));
        EXPECT_EQ(text_of(member(m, "server")), "starttls");
        EXPECT_TRUE(member(m, "authenticated").is_bool() && member(m, "authenticated").as_bool());
        EXPECT_EQ(text_of(member(m, "mail_from")), sender);
        EXPECT_EQ(header(m, "Subject"), "Corvane info event: device_discovered");
        EXPECT_EQ(header(m, "From"), sender);
        EXPECT_EQ(header(m, "To"), recipient);
    }
    EXPECT_EQ(got_hooks, want_hooks);
    EXPECT_EQ(got_bots, want_bots);
    EXPECT_EQ(got_mails, want_mails);

    // The daemon must exit with status 0 on SIGTERM, and it is stopped first so that the database
    // is checked after its last write.
    EXPECT_EQ(processes_.stop_daemon(), 0);
    EXPECT_EQ(sqlite(db_, "PRAGMA integrity_check"), "ok\n");
}

TEST_F(NotificationsLab, TestNotificationsGoThroughTheDaemonAndStoreNothing) {
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    // The first cycle's deliveries out of the way, so the tests come last.
    const std::string rows = "SELECT count(*) FROM notification_deliveries WHERE status = 'delivered'";
    // Three channels get one row per event, so four events, for example, are settled when the
    // count reads 12.
    const auto events = first_cycle(rows, [](std::size_t n) { return std::to_string(3 * n) + "\n"; });
    ASSERT_FALSE(events.empty());

    const auto mail_test = corvane({"notification", "test", "email"}, socket_);
    EXPECT_TRUE(mail_test.exited_zero()) << mail_test.describe();
    // Position 0 means that the output begins with this text; whatever follows is left open.
    EXPECT_EQ(mail_test.out.find("sent test notification through email"), 0u) << mail_test.out;
    const auto bot_test = corvane({"notification", "test", "telegram"}, socket_);
    EXPECT_TRUE(bot_test.exited_zero()) << bot_test.describe();
    EXPECT_EQ(bot_test.out.find("sent test notification through telegram"), 0u) << bot_test.out;

    const auto mails = log_entries(smtp_log_);
    // Exactly one message more than the cycle produced, so the last entry must be the test
    // message.
    ASSERT_EQ(mails.size(), events.size() + 1);
    EXPECT_EQ(header(mails.back(), "Subject"), "Corvane test notification");
    EXPECT_TRUE(member(mails.back(), "authenticated").is_bool() && member(mails.back(), "authenticated").as_bool());
    // The whole body has to match, with just the digits of the time left open. The final newline
    // is the line end that closes the body on the wire.
    EXPECT_TRUE(std::regex_match(text_of(member(mails.back(), "body")),
                                 std::regex("The SMTP email provider is configured and reachable\\.\n"
                                            "Generated at: [0-9]+ ms\n")))
        << text_of(member(mails.back(), "body"));
    const auto bots = log_entries(telegram_log_);
    ASSERT_EQ(bots.size(), events.size() + 1);
    EXPECT_EQ(text_of(member(bots.back(), "path")), std::string("/bot") + bot_token + "/sendMessage");
    // In the raw string, \\n matches a backslash followed by "n", the JSON escape, and not a real
    // line break. The braces are escaped because they mean repetition in a regular expression.
    EXPECT_TRUE(std::regex_match(
        text_of(member(bots.back(), "body")),
        std::regex(std::string(R"(\{"chat_id":")") + chat_id +
                   R"(","text":"Corvane test notification\\n\\nThe Telegram provider is configured and reachable\.)"
                   R"(\\nGenerated at: [0-9]+ ms"\})")))
        << text_of(member(bots.back(), "body"));
    // No delivery row and no event came of them.
    EXPECT_EQ(sqlite(db_, "SELECT count(*) FROM notification_deliveries"), std::to_string(3 * events.size()) + "\n");
    EXPECT_EQ(sqlite(db_, "SELECT count(*) FROM events"), std::to_string(events.size()) + "\n");
}

TEST_F(NotificationsLab, AWebhookThatCannotBeReachedFailsAndWaitsSixtySeconds) {
    // Stopped before the daemon starts, so that even the first attempt meets a closed port. The
    // configuration from SetUp still names that port.
    stop_stand_in(webhook_pid_);
    // Taken off the list because TearDown would otherwise signal a pid that may belong to another
    // process by then.
    std::erase(processes_.stand_ins, webhook_pid_);
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    const auto events = first_cycle(per_channel, [](std::size_t n) {
        // Email and Telegram must finish as usual. The webhook rows show one attempt each and no
        // delivery time, and DISTINCT folds their equal errors into one.
        return fmt::format(
            "email|delivered|{0}|1|1|{0}|\ntelegram|delivered|{0}|1|1|{0}|\n"
            "webhook|failed|{0}|1|1|0|webhook transport failed: connect\n",
            n);
    });
    ASSERT_FALSE(events.empty());
    // Each failure put the next attempt 60 s after it: after the event, and
    // no later than now.
    const std::string backed_off =
        sqlite(db_, fmt::format("SELECT count(*) FROM notification_deliveries d JOIN events e ON e.id = d.event_id"
                                " WHERE d.channel = 'webhook' AND d.next_attempt_at_ms - 60000 BETWEEN e.occurred_at_ms"
                                " AND {}",
                                now_ms()));
    // For example, an event at 1,000,000 ms whose delivery fails at 1,000,250 is due again at
    // 1,060,250. Taking off 60,000 gives the time of the failure, which lies between the event and
    // now. Every event's row has to pass for the counts to agree.
    EXPECT_EQ(backed_off, std::to_string(events.size()) + "\n")
        << sqlite(db_, "SELECT event_id, next_attempt_at_ms FROM notification_deliveries WHERE channel = 'webhook'");
    EXPECT_TRUE(log_entries(webhook_log_).empty());
}

}  // namespace
}  // namespace corvane::notifications::test_support
