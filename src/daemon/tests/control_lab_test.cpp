// Every control command, answered by the real `corvane daemon` through its
// socket: one row per command, in an order where each read sees what the
// mutation before it changed. The daemon runs in a namespace of the test's
// own (198.51.100.1/24, one host at 198.51.100.20); its MIB validator is the
// real one, beside a copy of the program as it is installed.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "libs/control/client.hpp"
#include "libs/control/protocol.hpp"
#include "src/daemon/tests/lab_daemon.hpp"
#include "src/setup.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane::daemon {
namespace {

namespace fs = std::filesystem;
using control::Response;
using test_support::host_mac;

// The module uploaded by the mib_bundle_install row. The vendor profile further down refers to its
// symbol exampleName, which has to resolve to 1.3.6.1.4.1.99991.1.1.0, where the final 0 is the
// instance of a scalar.
const std::string example_mib =
    corvane::test_support::source_dir() + "/libs/mib/smi/tests/fixtures/resolve/EXAMPLE-MIB.mib";

// The first number after `"key":` at or after `from` in compact JSON; -1 when
// there is none.
std::int64_t number_after(const std::string& json, const std::string& key, std::size_t from = 0) {
    // The quotes and the colon make the key match whole: looking for id does not stop at
    // "device_id":7, because the character before id there is an underscore and not a quote.
    const std::string needle = "\"" + key + "\":";
    const auto at = json.find(needle, from);
    // A caller may pass the result of a find that failed as `from`. Searching from npos finds
    // nothing, so that case ends here as -1 too.
    if (at == std::string::npos) return -1;
    std::size_t end = at + needle.size();
    std::int64_t value = 0;
    bool any = false;
    // Reads decimal digits only: 42 is built as 4 and then 4 * 10 + 2. A null, a quoted string or
    // a minus sign stops the loop at once.
    while (end < json.size() && json[end] >= '0' && json[end] <= '9') {
        value = value * 10 + (json[end++] - '0');
        any = true;
    }
    // Tells a real 0 from a value without digits, which `value` alone could not do.
    return any ? value : -1;
}

// Reads in binary so that the bytes arrive unchanged. A file that cannot be opened gives an empty
// string and no error, so a caller notices it only when the text it looks for is absent.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A quoted JSON string of `text` (the config file holds quotes and newlines).
std::string json_string(const std::string& text) {
    // Works in one pass over the input, so the backslashes it adds are not escaped again: the two
    // characters a" become "a\"" with the outer quotes.
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            // Bytes of multi-byte UTF-8 characters come through here unchanged, which JSON allows.
            default: out += c;
        }
    }
    return out + "\"";
}

// The program and its validator side by side, as installed: the daemon
// looks for the validator beside its own executable.
std::expected<fs::path, std::string> install_programs(const fs::path& bin) {
    // A directory that could not be created is reported through the copy that then fails, since
    // copy_file sets the same error code afresh.
    std::error_code ec;
    fs::create_directories(bin, ec);
    for (const auto& [from, name] :
         {std::pair<std::string, std::string>{corvane::test_support::corvane_program(), "corvane"},
          {corvane::test_support::mib_validator_program(), "corvane-mib-validator"}}) {
        // The first failed copy ends the loop, and its source path and system message become the
        // error.
        fs::copy_file(from, bin / name, fs::copy_options::overwrite_existing, ec);
        if (ec) return std::unexpected(fmt::format("copy {}: {}", from, ec.message()));
        // Sets the execute bits explicitly, because both copies are started as programs.
        fs::permissions(bin / name, fs::perms(0755), ec);
    }
    return bin / "corvane";
}

// One step of the sequence: what to send and which answer is right. The request is a function
// because the table is built before the daemon has answered anything, while many lines need an id
// or a digest from an earlier answer; it is called only when its row's turn comes.
struct Row {
    std::string command;
    std::function<std::string()> request;  // the JSON line without its newline
    // "code: words of the message" when an error is the right answer;
    // empty for an ok answer.
    std::string refusal;
    // Runs only on an ok answer and receives the whole encoded response. An empty function,
    // written as {} in the table, means that being answered ok is enough.
    std::function<void(const std::string& body)> check;
};

// The test starts one daemon and sends it the rows of a table in order, with the variables ahead
// of the table carrying ids from one answer to later requests. It then compares the table with the
// protocol's list of commands, uses the command line on the same daemon, and ends it with SIGTERM.
TEST(ControlLab, EveryCommandIsAnsweredByTheRealDaemon) {
    // The test needs network namespaces of its own, so without the privilege to make them it is
    // skipped and not failed.
    if (auto why = corvane::test_support::missing_namespace_privilege()) GTEST_SKIP() << "SKIPPED: " << *why;
    auto wire = test_support::wire("cl");
    ASSERT_TRUE(wire) << wire.error();
    auto dir = corvane::test_support::TempDir::create("corvane-control-lab");
    ASSERT_TRUE(dir) << dir.error();
    auto program = install_programs(dir->path() / "bin");
    ASSERT_TRUE(program) << program.error();
    const auto files = test_support::files_in(dir->path());
    // A long interval: after the first cycle only `scan run` collects.
    auto config = dir->write("corvane.toml", *commissioning::build_config(wire->interface, 3600).to_toml());
    ASSERT_TRUE(config) << config.error();

    // `ip netns exec` turns into the program it is given, so the pid returned by start_program is
    // the daemon's own. The status row compares it with the pid the daemon reports, and the
    // signals are sent to it.
    std::vector<std::string> args = {"ip", "netns", "exec", wire->daemon.name(), program->string()};
    for (const auto& a : files.daemon_args()) args.push_back(a);
    const pid_t pid = corvane::test_support::start_program(args);
    ASSERT_GT(pid, 0);
    // A failed ASSERT returns from the test at once, and this guard then kills the daemon and
    // collects its exit. It has to exist before the next ASSERT; the end of the test sets its pid
    // to -1 once the daemon has exited.
    struct Stop {
        pid_t pid;
        ~Stop() {
            if (pid > 0) {
                ::kill(pid, SIGKILL);
                test_support::wait_exit(pid);
            }
        }
    } stop{pid};
    // No request may be sent before this succeeds. The socket is a path in the file system, so the
    // test reaches it from outside the daemon's network namespace.
    auto ready = test_support::wait_ready(files.socket);
    ASSERT_TRUE(ready) << ready.error();

    // Generous bounds: a mutation may wait for a collection cycle.
    const control::ControlClient client(files.socket, std::chrono::seconds(60), std::chrono::seconds(300));
    auto ask = [&](const std::string& line) -> Response {
        // The line goes through the protocol's own decoder before the client sends it, so a row
        // with a misspelt field can fail here without reaching the daemon.
        auto request = control::decode_request(line + "\n");
        EXPECT_TRUE(request) << line << ": " << (request ? "" : request.error());
        // ASSERT works only in functions that return void, so the failure is recorded with EXPECT
        // and an error response is returned for the caller to examine.
        if (!request) return Response::error("test", "unreadable request");
        auto answer = client.request(*request);
        EXPECT_TRUE(answer) << line << ": " << (answer ? "" : answer.error().message());
        if (!answer) return Response::error("test", "no answer");
        return *answer;
    };
    // For the extra requests that a row makes inside its own functions. An error answer is
    // recorded as a failure, yet the body is still returned so that the caller's searches can run.
    auto ok_body = [&](const std::string& line) {
        auto r = ask(line);
        EXPECT_TRUE(r.data()) << line << ": " << control::encode_response(r);
        return control::encode_response(r);
    };
    auto contains = [](const std::string& needle) {
        // The text is captured by copy, since the returned function runs long after this call has
        // ended.
        return [needle](const std::string& body) { EXPECT_NE(body.find(needle), std::string::npos) << body; };
    };
    auto req = [](std::string line) { return [line] { return line; }; };

    // What the rows learn from the daemon as they go.
    std::int64_t device = -1, event = -1;
    // Set by the mib_bundle_install row and captured by reference, so the rows placed after it see
    // the value, while one moved ahead of it would send an empty digest.
    std::string digest;
    // Serves both as the name of the upload directory and as the staging token in the request; the
    // two have to match for the daemon to find the upload.
    const std::string token = "install-controllab0001";
    // %D marks where the digest goes once it is known. The object is given by module and symbol
    // only, without a numeric OID, which is what the later listing relies on.
    const std::string profile =
        R"({"name":"example-profile","bundle_sha256":"%D","sys_object_id_prefixes":["1.3.6.1.4.1.99991"],)"
        R"("enabled":false,"objects":[{"module":"EXAMPLE-MIB","symbol":"exampleName","mode":"scalar","label":"name"}]})";
    // Takes the template by value, so the original keeps its marker. Only the first %D is
    // replaced.
    auto with_digest = [&](std::string text) {
        const auto at = text.find("%D");
        if (at != std::string::npos) text.replace(at, 2, digest);
        return text;
    };
    auto with_device = [&](const std::string& format) {
        // The format is copied, but `device` is held by reference and read when the row runs,
        // after device_list has set it. Doubled braces in these formats stand for the single
        // braces of the JSON, and the lone {} takes the id.
        return [&device, format] { return fmt::format(fmt::runtime(format), device); };
    };

    // The order matters: device_list supplies the id for the device rows, event_list the one for
    // the acknowledgement, and the bundle has to be installed and enabled before the profile is.
    // The device is deleted last because other rows still need it. A row that is moved must stay
    // behind the ones it learns from.
    const std::vector<Row> rows = {
        {"status", req(R"({"version":1,"command":"status"})"), "",
         [&](const std::string& b) { EXPECT_EQ(number_after(b, "pid"), pid) << b; }},
        {"scan_run", req(R"({"version":1,"command":"scan_run"})"), "", contains(R"("message":"scan completed")")},
        {"scan_history", req(R"({"version":1,"command":"scan_history","limit":10})"), "",
         contains(R"("collector":"arp")")},
        {"scan_page", req(R"({"version":1,"command":"scan_page","limit":25})"), "", contains(R"("collector":"arp")")},
        {"device_list", req(R"({"version":1,"command":"device_list","limit":100})"), "",
         [&](const std::string& b) {
             // Finds the lab host by its MAC and steps back to the nearest opening brace, so the
             // id is taken from beside that address and not from the start of the response.
             const auto mac = b.find(host_mac);
             ASSERT_NE(mac, std::string::npos) << b;
             device = number_after(b, "id", b.rfind('{', mac));
             // Later rows put this id into their requests, so a missing one is fatal and ends the
             // test after this row.
             ASSERT_GT(device, 0) << b;
         }},
        {"device_update",
         with_device(R"({{"version":1,"command":"device_update","id":{},"identity":{{"display_name":"lab-printer",)"
                     R"("notes":"by the lab","management_url":null,"pinned":true,"tags":["lab"],"role":"printer"}}}})"),
         "", contains(R"("operation":"device_update")")},
        {"device_show", with_device(R"({{"version":1,"command":"device_show","id":{}}})"), "",
         [&](const std::string& b) {
             EXPECT_NE(b.find(R"("display_name":"lab-printer")"), std::string::npos) << b;
             EXPECT_NE(b.find(R"("notes":"by the lab")"), std::string::npos) << b;
         }},
        {"device_monitoring_update",
         with_device(R"({{"version":1,"command":"device_monitoring_update","id":{},"level":"critical"}})"), "",
         contains(R"("operation":"device_monitoring_update")")},
        {"device_page", req(R"({"version":1,"command":"device_page","limit":25})"), "",
         [&](const std::string& b) {
             // The name comes from device_update and the level from device_monitoring_update, so
             // this page shows that both changes were stored.
             EXPECT_NE(b.find("lab-printer"), std::string::npos) << b;
             EXPECT_NE(b.find(R"("monitoring_level":"critical")"), std::string::npos) << b;
         }},
        {"inventory_summary", req(R"({"version":1,"command":"inventory_summary"})"), "",
         [&](const std::string& b) {
             // The wire has a single host, so the inventory holds exactly one device.
             EXPECT_EQ(number_after(b, "total"), 1) << b;
             EXPECT_EQ(number_after(b, "critical"), 1) << b;  // the device set critical above
         }},
        {"event_list", req(R"({"version":1,"command":"event_list","limit":100})"), "",
         [&](const std::string& b) {
             // Starts the search at the events array, so that an id elsewhere in the response
             // cannot be taken for an event's. If there is no such array, the result is -1 and the
             // next line fails.
             event = number_after(b, "id", b.find(R"("events":)"));
             ASSERT_GT(event, 0) << b;
         }},
        {"event_acknowledge",
         [&] {
             // Formatted when the row runs, because the event id is known only after event_list.
             return fmt::format(
                 R"({{"version":1,"command":"event_acknowledge","id":{},"acknowledged_by":"lab-operator"}})", event);
         },
         "", contains(R"("operation":"event_acknowledge")")},
        {"event_page_with_devices", req(R"({"version":1,"command":"event_page_with_devices","limit":100})"), "",
         contains(R"("acknowledged_by":"lab-operator")")},
        {"device_events", with_device(R"({{"version":1,"command":"device_events","id":{},"limit":100}})"), "",
         [&](const std::string& b) { EXPECT_GT(number_after(b, "device_id"), 0) << b; }},
        {"gateway_list", req(R"({"version":1,"command":"gateway_list","include_stale":true,"limit":100})"), "", {}},
        {"lldp_neighbor_list", req(R"({"version":1,"command":"lldp_neighbor_list","limit":100})"), "", {}},
        {"lldp_neighbor_page", req(R"({"version":1,"command":"lldp_neighbor_page","limit":100})"), "", {}},
        {"bridge_forwarding_list", req(R"({"version":1,"command":"bridge_forwarding_list","limit":100})"), "", {}},
        {"bridge_forwarding_page", req(R"({"version":1,"command":"bridge_forwarding_page","limit":100})"), "", {}},
        {"topology_graph", req(R"({"version":1,"command":"topology_graph","include_stale":true,"limit":100})"), "",
         contains(R"("kind":"topology_graph")")},
        {"storage_profile_update", req(R"({"version":1,"command":"storage_profile_update","profile":"compact"})"), "",
         contains(R"("operation":"storage_profile_update")")},
        {"storage_status", req(R"({"version":1,"command":"storage_status"})"), "", contains(R"("profile":"compact")")},
        {"storage_prune", req(R"({"version":1,"command":"storage_prune"})"), "",
         contains(R"("operation":"storage_prune")")},
        // The registry stays isolated: nothing is fetched from outside.
        {"oui_registry_config_update",
         req(R"({"version":1,"command":"oui_registry_config_update","policy":"isolated","update_interval_hours":24})"),
         "", contains(R"("operation":"oui_registry_config_update")")},
        {"oui_status", req(R"({"version":1,"command":"oui_status"})"), "", contains(R"("update_interval_hours":24)")},
        {"oui_update",
         req(R"({"version":1,"command":"oui_update"})"),
         "internal_error: OUI registry updates are disabled by the isolated appliance policy",
         {}},
        // Enabled only until the read below has seen it: the daemon's
        // namespace has no route out, and the test sends nothing there.
        {"telegram_notification_update",
         req(R"({"version":1,"command":"telegram_notification_update","enabled":true,"bot_token":"123:lab",)"
             R"("chat_id":"42","minimum_severity":"critical"})"),
         "", contains(R"("operation":"telegram_notification_update")")},
        // A relay on the daemon's own loopback, where nothing listens.
        {"email_notification_update",
         req(R"({"version":1,"command":"email_notification_update","enabled":true,"smtp_server":"127.0.0.1",)"
             R"("smtp_port":2525,"tls":"starttls","username":"","password":null,"from":"corvane@example.test",)"
             R"("recipients":["ops@example.test"],"minimum_severity":"critical"})"),
         "", contains(R"("operation":"email_notification_update")")},
        {"notification_providers", req(R"({"version":1,"command":"notification_providers"})"), "",
         [&](const std::string& b) {
             // Both providers were stored by the two rows before this one, each with the severity
             // it was sent.
             EXPECT_NE(b.find(R"("provider":"email","minimum_severity":"critical")"), std::string::npos) << b;
             EXPECT_NE(b.find(R"("provider":"telegram","minimum_severity":"critical")"), std::string::npos) << b;
             // Turning the provider off needs neither a token nor a chat id. The second listing
             // has to be without it, so from here on only the email provider is left for the later
             // rows.
             auto off = ok_body(R"({"version":1,"command":"telegram_notification_update","enabled":false,)"
                                R"("bot_token":null,"chat_id":"","minimum_severity":"critical"})");
             EXPECT_NE(off.find("disabled Telegram notification provider"), std::string::npos) << off;
             auto left = ok_body(R"({"version":1,"command":"notification_providers"})");
             EXPECT_EQ(left.find(R"("provider":"telegram")"), std::string::npos) << left;
         }},
        {"notification_test",
         req(R"({"version":1,"command":"notification_test","provider":"email"})"),
         "internal_error: SMTP delivery failed: Couldn't connect to server: Connection refused",
         {}},
        {"snmp_community_update",
         [&] {
             // The interface name belongs to the wire made for this run, so it cannot be written
             // into the table as fixed text.
             return fmt::format(
                 R"({{"version":1,"command":"snmp_community_update","interface":"{}","community":"lab-community"}})",
                 wire->interface);
         },
         "", contains(R"("operation":"snmp_community_update")")},
        {"snmp_configuration", req(R"({"version":1,"command":"snmp_configuration"})"), "",
         [&](const std::string& b) {
             // The reply tells that a community is set without giving it, and the line below
             // checks that the value itself appears nowhere in the body.
             EXPECT_NE(b.find(fmt::format(R"("interface":"{}","configured":true)", wire->interface)), std::string::npos)
                 << b;
             EXPECT_EQ(b.find("lab-community"), std::string::npos) << b;  // a secret
         }},
        {"mib_bundle_install",
         [&] {
             // The upload as the console leaves it in the drop box.
             const fs::path upload = files.socket.parent_path() / "mib-imports" / token;
             // Creates only the last directory level and throws if its parent is missing, so the
             // drop box has to exist by now. The file is in place before the request is sent,
             // because this function runs first.
             fs::create_directory(upload);
             fs::copy_file(example_mib, upload / "EXAMPLE-MIB.mib");
             return fmt::format(R"({{"version":1,"command":"mib_bundle_install","staging_token":"{}"}})", token);
         },
         "",
         [&](const std::string& b) {
             EXPECT_NE(b.find(R"("operation":"mib_bundle_install")"), std::string::npos) << b;
             const auto at = b.find("installed MIB bundle ");
             ASSERT_NE(at, std::string::npos) << b;
             // The words searched for are 21 characters long, so the digest starts right behind
             // them; a SHA-256 digest in hexadecimal has 64 characters.
             digest = b.substr(at + 21, 64);
         }},
        {"mib_bundle_enablement_update",
         [&] {
             return fmt::format(
                 R"({{"version":1,"command":"mib_bundle_enablement_update","bundle_sha256":"{}","enabled":true}})",
                 digest);
         },
         "", contains(R"( to enabled and re-resolved vendor profiles")")},
        {"mib_bundle_list", req(R"({"version":1,"command":"mib_bundle_list","limit":0})"), "",
         [&](const std::string& b) {
             // Digest and state are matched as one piece of text, so the enabled state has to
             // belong to this very bundle.
             EXPECT_NE(b.find(fmt::format(R"("bundle_sha256":"{}","state":"enabled")", digest)), std::string::npos)
                 << b;
         }},
        {"vendor_profile_upsert",
         [&] { return R"({"version":1,"command":"vendor_profile_upsert","profile":)" + with_digest(profile) + "}"; },
         "", contains(R"("message":"created disabled vendor profile \"example-profile\"")")},
        {"vendor_profile_enablement_update",
         req(R"({"version":1,"command":"vendor_profile_enablement_update","name":"example-profile","enabled":true})"),
         "", contains(R"("message":"enabled vendor profile \"example-profile\"")")},
        // Enabled and resolved: the selector carries its numeric OID.
        {"vendor_profile_list", req(R"({"version":1,"command":"vendor_profile_list","limit":100})"), "",
         [&](const std::string& b) {
             EXPECT_NE(b.find(R"("name":"example-profile")"), std::string::npos) << b;
             EXPECT_NE(b.find(R"("enabled":true)"), std::string::npos) << b;
             // The profile as sent holds only the prefix 1.3.6.1.4.1.99991 and the symbol's name.
             // The longer number can therefore come only from resolving the symbol against the
             // installed module.
             EXPECT_NE(b.find("1.3.6.1.4.1.99991.1.1.0"), std::string::npos) << b;
         }},
        {"vendor_profile_delete",
         [&] {
             // Only a disabled profile is deleted; the bundle can then be disabled too.
             ok_body(
                 R"({"version":1,"command":"vendor_profile_enablement_update","name":"example-profile","enabled":false})");
             return std::string(R"({"version":1,"command":"vendor_profile_delete","name":"example-profile"})");
         },
         "",
         [&](const std::string& b) {
             EXPECT_NE(b.find(R"("operation":"vendor_profile_delete")"), std::string::npos) << b;
             auto left = ok_body(R"({"version":1,"command":"vendor_profile_list","limit":100})");
             EXPECT_EQ(left.find("example-profile"), std::string::npos) << left;
             // With the profile gone, nothing refers to the bundle and the change is accepted. It
             // also leaves the bundle disabled, which gives the `mib enable` command at the end of
             // the test a real change to make.
             auto disabled = ok_body(fmt::format(
                 R"({{"version":1,"command":"mib_bundle_enablement_update","bundle_sha256":"{}","enabled":false}})",
                 digest));
             EXPECT_NE(disabled.find(" to disabled and re-resolved vendor profiles"), std::string::npos) << disabled;
             auto listed = ok_body(R"({"version":1,"command":"mib_bundle_list","limit":0})");
             EXPECT_NE(listed.find(fmt::format(R"("bundle_sha256":"{}","state":"disabled")", digest)),
                       std::string::npos)
                 << listed;
         }},
        {"backup_create", req(R"({"version":1,"command":"backup_create","name":"lab-online"})"), "",
         [&](const std::string& b) {
             EXPECT_NE(b.find(R"("operation":"backup_create")"), std::string::npos) << b;
             // A plain backup is a single file, while the appliance set in the next row is a
             // directory.
             EXPECT_TRUE(fs::is_regular_file(files.backups / "lab-online")) << b;
         }},
        {"backup_create", req(R"({"version":1,"command":"backup_create","name":"lab-set","appliance_set":true})"), "",
         [&](const std::string& b) {
             // The one installed bundle is counted although it has been disabled by now.
             EXPECT_NE(b.find("(1 MIB bundles)"), std::string::npos) << b;
             EXPECT_TRUE(fs::is_directory(files.backups / "lab-set")) << b;
         }},
        {"config_reload", req(R"({"version":1,"command":"config_reload"})"), "",
         contains(R"("operation":"config_reload")")},
        {"config_apply",
         [&] {
             // The file is read when the row runs, so it already holds what the earlier rows
             // stored. Read while the table was being built, it would put the starting
             // configuration back and undo those changes.
             return R"({"version":1,"command":"config_apply","contents":)" + json_string(read_text(files.config)) + "}";
         },
         "",
         [&](const std::string& b) {
             EXPECT_NE(b.find(R"("operation":"config_apply")"), std::string::npos) << b;
             // What the mutations above stored in the configuration survives.
             const auto now = read_text(files.config);
             // This recipient was not in the configuration the daemon started with; it came from
             // the email row.
             EXPECT_NE(now.find("ops@example.test"), std::string::npos) << now;
         }},
        {"device_delete", with_device(R"({{"version":1,"command":"device_delete","id":{}}})"), "",
         [&](const std::string& b) {
             EXPECT_NE(b.find(R"("operation":"device_delete")"), std::string::npos) << b;
             // Uses `ask` and not `ok_body`, because here an error is the right answer: the id was
             // valid a moment ago and must now be unknown.
             auto gone = ask(fmt::format(R"({{"version":1,"command":"device_show","id":{}}})", device));
             ASSERT_TRUE(gone.protocol_error());
             EXPECT_EQ(gone.protocol_error()->code, "not_found");
         }},
    };

    for (const auto& row : rows) {
        SCOPED_TRACE(row.command);
        // Called once per row and kept, since building a request can itself act, as when it copies
        // the upload or disables the profile first.
        const std::string line = row.request();
        const Response answer = ask(line);
        const std::string body = control::encode_response(answer);
        if (const auto* e = answer.protocol_error()) {
            // This check and the next apply to each error answer, including those of rows that
            // expect a refusal.
            EXPECT_NE(e->code, "repository_error") << line << "\n" << body;
            EXPECT_EQ(e->message.find("not available"), std::string::npos) << line << "\n" << body;
            EXPECT_FALSE(row.refusal.empty()) << line << "\n" << body;
            // The code, then words of the message (the daemon's own failures
            // arrive wrapped in the channel's words).
            const auto colon = row.refusal.find(": ");
            // Splits at the first ": " only. In "internal_error: SMTP delivery failed: Couldn't
            // connect" that is position 14, so the code is the first 14 characters and the message
            // words start at 16, with their own colon intact.
            EXPECT_EQ(e->code, row.refusal.substr(0, colon)) << line << "\n" << body;
            EXPECT_NE(e->message.find(row.refusal.substr(colon + 2)), std::string::npos) << line << "\n" << body;
        } else {
            // An ok answer is wrong for a row that names a refusal, so a command that stops being
            // refused is noticed as well.
            EXPECT_TRUE(row.refusal.empty()) << line << "\n" << body;
            if (row.check) row.check(body);
        }
        // A failed ASSERT inside a check returns only from that check. Without this line the
        // remaining rows would go on with an id of -1 or an empty digest and bury the first
        // failure under others.
        if (::testing::Test::HasFatalFailure()) return;
    }

    // One row for every command of the protocol.
    std::set<std::string> covered;
    // A set, so the two backup_create rows count once. It is the label that is counted, so it has
    // to name the command that the row really sends.
    for (const auto& row : rows) covered.insert(row.command);
    std::set<std::string> all(control::command_tags.begin(), control::command_tags.end());
    // Fails in both directions: when the protocol gains a command that has no row, and when a
    // label names no command of the protocol.
    EXPECT_EQ(covered, all);

    // The command line reaches the same catalogue.
    auto enabled = corvane::test_support::run_program(
        {corvane::test_support::corvane_program(), "mib", "enable", digest, "--socket", files.socket.string()});
    ASSERT_TRUE(enabled) << enabled.error();
    // Checks the exit status separately, since a program that ran and then reported an error still
    // gives a result.
    EXPECT_TRUE(enabled->exited_zero()) << enabled->describe() << enabled->err;
    auto listed = corvane::test_support::run_program(
        {corvane::test_support::corvane_program(), "mib", "list", "--socket", files.socket.string(), "--json"});
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_TRUE(listed->exited_zero()) << listed->describe() << listed->err;
    EXPECT_NE(listed->out.find(digest), std::string::npos) << listed->out;
    // The command line prints its JSON with a space after the colon, unlike the compact responses
    // searched above. The state was disabled before, so this shows that the command took effect.
    EXPECT_NE(listed->out.find(R"("state": "enabled")"), std::string::npos) << listed->out;

    // Asks the daemon to stop by itself, in contrast to the SIGKILL of the guard, and expects it
    // to end with status 0.
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_EQ(test_support::wait_exit(pid), 0);
    // The exit has been collected, so the system may give this pid to another process. Clearing it
    // keeps the guard from sending its signal there.
    stop.pid = -1;
}

}  // namespace
}  // namespace corvane::daemon
