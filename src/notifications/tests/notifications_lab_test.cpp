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
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

extern char** environ;

namespace corvane::notifications::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::shell_quote;

[[maybe_unused]] auto* const lab_environment = ::testing::AddGlobalTestEnvironment(new lab::LabEnvironment);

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

std::uint64_t now_ms() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

std::string sqlite(const fs::path& db, const std::string& sql) {
    auto r = test_support::run_program({"sqlite3", "-readonly", db.string(), sql});
    return r && r->exit_status == 0 ? r->out : "error: " + (r ? r->err : r.error());
}

// Polls until `done` holds or the time is up; the last answer either way.
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return done();
        std::this_thread::sleep_for(200ms);
    }
    return true;
}

std::vector<std::vector<std::string>> rows(const std::string& text) {
    std::vector<std::vector<std::string>> out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> cells;
        std::size_t at = 0;
        for (auto bar = line.find('|'); bar != std::string::npos; bar = line.find('|', at)) {
            cells.push_back(line.substr(at, bar - at));
            at = bar + 1;
        }
        cells.push_back(line.substr(at));
        out.push_back(std::move(cells));
    }
    return out;
}

// Stops what the test started, also when an assertion ends it early.
struct Processes {
    std::vector<pid_t> stand_ins;
    pid_t daemon = -1;

    // The daemon's exit status (-1 for a signal or when it had to be killed).
    int stop_daemon() {
        if (daemon <= 0) return -1;
        ::kill(daemon, SIGTERM);
        int status = 0;
        pid_t done = 0;
        for (int i = 0; i < 300 && (done = ::waitpid(daemon, &status, WNOHANG)) == 0; ++i)
            std::this_thread::sleep_for(100ms);
        if (done == 0) {
            ::kill(daemon, SIGKILL);
            ::waitpid(daemon, &status, 0);
            status = -1;
        }
        daemon = -1;
        return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ~Processes() {
        stop_daemon();
        for (const pid_t pid : stand_ins) stop_stand_in(pid);
    }
};

pid_t spawn(std::vector<std::string> words) {
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

struct Discovered {
    std::string id, occurred_at_ms, device_id, scan_run_id, address, interface, mac;
};

std::vector<Discovered> discovered_events(const fs::path& db, const std::string& where = "") {
    std::vector<Discovered> out;
    for (auto& r : rows(sqlite(db,
                               "SELECT id, occurred_at_ms, device_id, scan_run_id, json_extract(details_json,"
                               " '$.address'), json_extract(details_json, '$.interface'), json_extract(details_json,"
                               " '$.mac_address') FROM events WHERE kind = 'device_discovered' " +
                                   where + " ORDER BY id"))) {
        if (r.size() == 7) out.push_back({r[0], r[1], r[2], r[3], r[4], r[5], r[6]});
    }
    return out;
}

std::string compact_details(const Discovered& e) {
    return fmt::format(R"({{"address":"{}","interface":"{}","mac_address":"{}"}})", e.address, e.interface, e.mac);
}

// The bodies written out by hand, so that a change in any of them shows.
std::string expected_webhook(const Discovered& e) {
    return fmt::format(
        R"({{"version":1,"event":{{"id":{},"kind":"device_discovered","severity":"info","occurred_at_ms":{},)"
        R"("device_id":{},"scan_run_id":{},"details":{},"acknowledged_at_ms":null,"acknowledged_by":null}}}})",
        e.id, e.occurred_at_ms, e.device_id, e.scan_run_id, compact_details(e));
}

std::string expected_telegram(const Discovered& e) {
    return fmt::format(
        R"({{"chat_id":"{}","text":"Corvane INFO event\n\nKind: device_discovered\nDevice: {}\nOccurred at: {} ms)"
        R"(\nDetails: {{\"address\":\"{}\",\"interface\":\"{}\",\"mac_address\":\"{}\"}}"}})",
        chat_id, e.device_id, e.occurred_at_ms, e.address, e.interface, e.mac);
}

std::string expected_email(const Discovered& e) {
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
    std::istringstream lines(test_support::read_file("/proc/self/mountinfo").value_or(""));
    std::string line, kept;
    while (std::getline(lines, line)) {
        if (line.find("/etc/hosts") != std::string::npos || line.find("ca-certificates") != std::string::npos)
            kept += line + "\n";
    }
    return kept;
}

std::string text_of(const json::Value& value) { return value.is_string() ? value.as_string() : "<absent>"; }

std::string header(const json::Value& entry, std::string_view name) {
    return text_of(member(member(entry, "headers"), name));
}

test_support::RunResult corvane(std::vector<std::string> args, const fs::path& socket) {
    args.insert(args.begin(), CORVANE_PROGRAM);
    args.push_back("--socket");
    args.push_back(socket.string());
    auto r = test_support::run_program(args);
    if (!r) {
        test_support::RunResult failed;
        failed.err = r.error();
        return failed;
    }
    return *r;
}

TEST(NotificationsLab, TheDaemonDeliversOverAllThreeChannelsAndBacksOffAFailedWebhook) {
    CORVANE_REQUIRE_LAB();
    if (auto missing = missing_stand_in_tools()) GTEST_SKIP() << "SKIPPED: " << *missing;
    for (const char* program : {"sqlite3", "unshare", "mount", "getent"}) {
        if (!test_support::program_installed(program)) GTEST_SKIP() << "SKIPPED: " << program << " is not installed";
    }
    const auto& lab = lab::LabEnvironment::description();
    const std::string ns = lab.at("LAB_MGMT_NS");
    const std::string in_ns = "ip netns exec " + shell_quote(ns) + " ";
    const auto hosts_before = test_support::read_file("/etc/hosts");
    const auto bundle_before = test_support::read_file(host_ca_bundle);
    ASSERT_TRUE(hosts_before && bundle_before) << "cannot read the host's /etc/hosts or CA bundle";
    const std::string mounts_before = mounts_over_system_files();

    auto dir = test_support::TempDir::create("corvane-notify-lab");
    ASSERT_TRUE(dir) << dir.error();
    const fs::path root = dir->path();
    const auto certs = make_test_certificates(root);
    ASSERT_TRUE(certs) << certs.error();
    auto ca = test_support::read_file(certs->ca_file);
    ASSERT_TRUE(ca) << ca.error();
    auto bundle = dir->write("ca-certificates.crt", *bundle_before + "\n" + *ca);
    ASSERT_TRUE(bundle) << bundle.error();
    auto hosts = dir->write("hosts", "127.0.0.1 localhost\n127.0.0.1 api.telegram.org\n");
    ASSERT_TRUE(hosts) << hosts.error();

    Processes processes;
    const auto start = [&](const std::string& name, const std::string& command) {
        auto s = start_stand_in(in_ns + command, root / (name + ".port"), root / (name + ".err"));
        if (s) processes.stand_ins.push_back(s->pid);
        return s;
    };
    const std::string telegram_log = (root / "telegram.log").string();
    const std::string webhook_log = (root / "webhook.log").string();
    const std::string smtp_log = (root / "smtp.log").string();
    const auto telegram = start("telegram", https_stand_in_command(*certs, telegram_log,
                                                                   (root / "telegram.port").string(), 443, "ok"));
    ASSERT_TRUE(telegram) << telegram.error();
    const auto webhook =
        start("webhook", https_stand_in_command(*certs, webhook_log, (root / "webhook.port").string(), 0, "hook-ok"));
    ASSERT_TRUE(webhook) << webhook.error();
    const auto smtp = start("smtp", smtp_stand_in_command(*certs, smtp_log, (root / "smtp.port").string()));
    ASSERT_TRUE(smtp) << smtp.error();
    const auto smtp_ports = json::parse(smtp->port_text);
    ASSERT_TRUE(smtp_ports) << smtp->port_text;
    const auto& starttls_port = member(*smtp_ports, "starttls");
    ASSERT_TRUE(starttls_port.is_number()) << smtp->port_text;

    collector::CollectorConfig config;
    config.network_poll_interval_secs = 3600;  // after the first cycle only `scan run` collects
    collector::InterfaceConfig lab_if;
    lab_if.name = lab.at("LAB_MGMT_IF");
    config.interfaces.push_back(lab_if);
    const auto info = collector::EventSeverity::info;
    config.notifications.email = collector::EmailNotificationConfig{
        "localhost", static_cast<std::uint16_t>(starttls_port.as_unsigned()), collector::SmtpTlsMode::starttls,
        "alice", "s3cret", sender, {recipient}, info};
    config.notifications.telegram = collector::TelegramNotificationConfig{bot_token, chat_id, info};
    config.notifications.webhook = collector::WebhookNotificationConfig{
        "https://127.0.0.1:" + std::to_string(std::stoi(webhook->port_text)) + "/hooks/corvane", bearer, info};
    const auto valid = config.validate_recurring();
    ASSERT_TRUE(valid) << valid.error().message();
    const auto toml = config.to_toml();
    ASSERT_TRUE(toml) << toml.error().message();
    auto config_file = dir->write("corvane.toml", *toml);
    ASSERT_TRUE(config_file) << config_file.error();

    const fs::path db = root / "var" / "corvane.db";
    const fs::path socket = root / "run" / "corvane.sock";
    const std::vector<std::string> wrapped = {
        "ip", "netns", "exec", ns, "unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", wrapper,
        "wrapper", hosts->string(), bundle->string()};

    // The wrapper on its own first: nothing may reach the real Bot API.
    {
        auto words = wrapped;
        words.push_back("true");
        auto check = test_support::run_program(words);
        ASSERT_TRUE(check) << check.error();
        ASSERT_TRUE(check->exited_zero()) << check->describe();
    }
    auto words = wrapped;
    for (const std::string& w : {std::string(CORVANE_PROGRAM), std::string("daemon"), config_file->string(),
                                std::string("--database"), db.string(), std::string("--socket"), socket.string(),
                                std::string("--backup-directory"), (root / "backups").string()})
        words.push_back(w);
    processes.daemon = spawn(words);
    ASSERT_GT(processes.daemon, 0);
    const auto ready = corvane({"wait-ready", "--timeout-seconds", "30"}, socket);
    if (!ready.exited_zero()) {
        const int status = processes.stop_daemon();
        ASSERT_NE(status, resolution_refused) << "the wrapper refused to start the daemon";
        FAIL() << "daemon not ready (exit " << status << "): " << ready.describe();
    }

    // Every lab station answers ARP, so each one is a discovered device.
    const auto stations = lab.pairs("LAB_ARP_DEVICES");
    std::vector<Discovered> events;
    ASSERT_TRUE(eventually([&] {
        events = discovered_events(db);
        return events.size() == stations.size();
    })) << "discovered " << events.size() << " of " << stations.size();
    const std::string all_delivered = std::to_string(3 * events.size()) + "\n";
    const std::string count_delivered = "SELECT count(*) FROM notification_deliveries WHERE status = 'delivered'";
    ASSERT_TRUE(eventually([&] { return sqlite(db, count_delivered) == all_delivered; }))
        << sqlite(db, "SELECT event_id, channel, status, attempts, last_error FROM notification_deliveries");
    EXPECT_EQ(sqlite(db,
                     "SELECT channel, count(*), min(attempts), max(attempts), count(delivered_at_ms), count(last_error)"
                     " FROM notification_deliveries GROUP BY channel ORDER BY channel"),
              fmt::format("email|{0}|1|1|{0}|0\ntelegram|{0}|1|1|{0}|0\nwebhook|{0}|1|1|{0}|0\n", events.size()));

    std::map<std::string, std::string> macs;  // station MAC -> address
    for (const auto& [ip, mac] : stations) macs[mac] = ip;
    std::map<std::string, std::string> seen;
    for (const auto& e : events) seen[e.mac] = e.address;
    EXPECT_EQ(seen, macs);

    // Each stand-in got one message per event, byte for byte, and nothing else.
    const auto hooks = log_entries(webhook_log);
    const auto bots = log_entries(telegram_log);
    const auto mails = log_entries(smtp_log);
    ASSERT_EQ(hooks.size(), events.size());
    ASSERT_EQ(bots.size(), events.size());
    ASSERT_EQ(mails.size(), events.size());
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
        EXPECT_EQ(text_of(member(m, "mail_from")), "corvane@example.net");
        EXPECT_EQ(header(m, "Subject"), "Corvane info event: device_discovered");
        EXPECT_EQ(header(m, "From"), sender);
        EXPECT_EQ(header(m, "To"), recipient);
    }
    EXPECT_EQ(got_hooks, want_hooks);
    EXPECT_EQ(got_bots, want_bots);
    EXPECT_EQ(got_mails, want_mails);

    // The operator's tests go out through the same daemon and store nothing.
    const std::string rows_before = sqlite(db, "SELECT count(*) FROM notification_deliveries");
    const auto mail_test = corvane({"notification", "test", "email"}, socket);
    EXPECT_TRUE(mail_test.exited_zero()) << mail_test.describe();
    EXPECT_NE(mail_test.out.find("sent test notification through email"), std::string::npos) << mail_test.out;
    const auto bot_test = corvane({"notification", "test", "telegram"}, socket);
    EXPECT_TRUE(bot_test.exited_zero()) << bot_test.describe();
    EXPECT_NE(bot_test.out.find("sent test notification through telegram"), std::string::npos) << bot_test.out;
    const auto mails_after = log_entries(smtp_log);
    ASSERT_EQ(mails_after.size(), events.size() + 1);
    EXPECT_EQ(header(mails_after.back(), "Subject"), "Corvane test notification");
    EXPECT_TRUE(std::regex_match(text_of(member(mails_after.back(), "body")),
                                 std::regex("The SMTP email provider is configured and reachable\\.\n"
                                            "Generated at: [0-9]+ ms\n?")))
        << text_of(member(mails_after.back(), "body"));
    const auto bots_after = log_entries(telegram_log);
    ASSERT_EQ(bots_after.size(), events.size() + 1);
    EXPECT_TRUE(std::regex_match(
        text_of(member(bots_after.back(), "body")),
        std::regex(std::string(R"(\{"chat_id":")") + chat_id +
                   R"(","text":"Corvane test notification\\n\\nThe Telegram provider is configured and reachable\.)"
                   R"(\\nGenerated at: [0-9]+ ms"\})")))
        << text_of(member(bots_after.back(), "body"));
    EXPECT_EQ(sqlite(db, "SELECT count(*) FROM notification_deliveries"), rows_before);

    // Webhook stand-in gone: a device deleted and found again raises a new
    // event whose webhook row fails and waits 60 s, while the others go out.
    stop_stand_in(webhook->pid);
    const auto lab_hosts = lab.pairs("LAB_HOSTS");
    ASSERT_FALSE(lab_hosts.empty());
    const auto& [h01_ip, h01_mac] = *lab_hosts.begin();
    const std::string device_id = sqlite(db, "SELECT id FROM devices WHERE mac_address = '" + h01_mac + "'");
    ASSERT_FALSE(device_id.empty());
    const auto deleted = corvane({"device", "delete", device_id.substr(0, device_id.size() - 1), "--yes"}, socket);
    ASSERT_TRUE(deleted.exited_zero()) << deleted.describe();
    const std::uint64_t before_scan = now_ms();
    const auto scan = corvane({"scan", "run"}, socket);
    ASSERT_TRUE(scan.exited_zero()) << scan.describe();
    const auto again = discovered_events(db, "AND id > " + events.back().id);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].mac, h01_mac);
    EXPECT_EQ(again[0].address, h01_ip);
    const std::string outcome = "SELECT channel, status, attempts, last_error FROM notification_deliveries"
                                " WHERE event_id = " +
                                again[0].id + " ORDER BY channel";
    const std::string want_outcome =
        "email|delivered|1|\ntelegram|delivered|1|\nwebhook|failed|1|webhook transport failed: connect\n";
    EXPECT_TRUE(eventually([&] { return sqlite(db, outcome) == want_outcome; })) << sqlite(db, outcome);
    const std::uint64_t after_failure = now_ms();
    const auto next = sqlite(db, "SELECT next_attempt_at_ms FROM notification_deliveries WHERE event_id = " +
                                     again[0].id + " AND channel = 'webhook'");
    const std::uint64_t next_attempt = std::stoull(next.empty() ? "0" : next);
    EXPECT_GE(next_attempt, before_scan + 60'000) << next;
    EXPECT_LE(next_attempt, after_failure + 60'000) << next;
    EXPECT_EQ(log_entries(webhook_log).size(), events.size());

    EXPECT_EQ(processes.stop_daemon(), 0);
    EXPECT_EQ(sqlite(db, "PRAGMA integrity_check"), "ok\n");
    // The bind mounts lived and died with the daemon's mount namespace.
    EXPECT_EQ(test_support::read_file("/etc/hosts").value_or(""), *hosts_before);
    EXPECT_EQ(test_support::read_file(host_ca_bundle).value_or(""), *bundle_before);
    EXPECT_EQ(mounts_over_system_files(), mounts_before);
}

}  // namespace
}  // namespace corvane::notifications::test
