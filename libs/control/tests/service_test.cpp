// The control service over a real store file and a real command channel.

#include "libs/control/service.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "libs/collector/scan_run.hpp"
#include "libs/control/tests/service_support.hpp"
#include "libs/control/tests/support.hpp"
#include "libs/mib/bundle/helper.hpp"
#include "libs/mib/library/import.hpp"
#include "libs/mib/library/tests/sample_bundle.hpp"
#include "libs/topology/evidence.hpp"

namespace corvane::control {
namespace {

using test_support::peer;
using test_support::ServiceRig;
using test_support::summary;
namespace fs = std::filesystem;

// Equals the default `daemon_ids` of ServiceRig. The rig takes one number for both user and group,
// so the cases below can offer it as a uid, as a primary gid or as a supplementary group.
constexpr std::uint32_t daemon_uid = 4242;

// The sqlite3 tool's count of `table`'s rows.
std::string sqlite3_count(const fs::path& db, const std::string& table) {
    // The shell sees the path inside single quotes and the whole statement inside another pair, so
    // neither the path nor `table` may contain a single quote.
    const std::string cmd = fmt::format("sqlite3 '{}' 'SELECT count(*) FROM {}'", db.string(), table);
    std::string out;
    // If the command cannot be started the result stays empty, and a caller's comparison with a
    // count then fails instead of crashing. The loop appends piece by piece, so output longer than
    // the buffer is not cut.
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        ::pclose(p);
    }
    // The tool's newline is kept: a table of three rows gives "3\n", and callers compare against
    // that form.
    return out;
}

// Walks the decision order: first the protocol version, then whether the peer's credentials are
// known at all, then whether that peer may change state. Each case sends one line and compares the
// whole summary, so a refusal from the wrong stage shows up as a different code or text.
TEST(ServiceAuthorisation, VersionCredentialsAndRightsInThatOrder) {
    ServiceRig rig;
    struct Case {
        std::string name;
        PeerCredentials who;
        // Picks which of two lines is sent: `scan_run`, which needs the right to mutate, or
        // `device_list`, which a stranger may send too.
        bool mutating;
        std::string expected;
    };
    // Credentials that could not be read: pid 0 and both ids with all bits set. The "pid 0" case
    // below keeps the zero pid but has uid 0, and is refused just the same, so being root does not
    // make up for a missing pid.
    const PeerCredentials unavailable{{}, 0, 0xFFFF'FFFF, 0xFFFF'FFFF};
    // The first four cases are allowed to mutate, and they account for the count of 4 checked at
    // the end. The stranger carries supplementary groups as well, 10 and 4300, to show that having
    // groups is not enough: one of them must be 4242.
    const Case cases[] = {
        {"root mutates", peer(0, 0), true, "ok mutation"},
        {"the daemon's user", peer(daemon_uid, 100), true, "ok mutation"},
        {"the daemon's group", peer(5000, daemon_uid), true, "ok mutation"},
        {"the daemon's group as a supplementary one", peer(5000, 5000, {10, daemon_uid}), true, "ok mutation"},
        {"a stranger", peer(5000, 5000, {10, 4300}), true,
         "unauthorized: peer is not authorized to mutate daemon state"},
        {"a stranger reads", peer(5000, 5000), false, "ok devices"},
        {"no credentials, even to read", unavailable, false, "unauthorized: peer credentials are unavailable"},
        {"pid 0", PeerCredentials{{}, 0, 0, 0}, false, "unauthorized: peer credentials are unavailable"},
    };
    for (const auto& c : cases) {
        const std::string line =
            c.mutating ? R"({"version":1,"command":"scan_run"})" : R"({"version":1,"command":"device_list","limit":5})";
        EXPECT_EQ(summary(rig.answer(line, c.who)), c.expected) << c.name;
    }
    // The version is judged before anything else, credentials included.
    EXPECT_EQ(summary(rig.answer(R"({"version":2,"command":"status"})", unavailable)),
              "unsupported_version: protocol version 2 is unsupported; expected 1");
    // Refused mutations never reached the scheduler: one scan_run per allowed peer.
    EXPECT_EQ(rig.scheduler->seen().size(), 4u);
}

// Sends one request per row and compares the start of its summary. The code in front tells who
// refused: `invalid_request` for a request that does not decode or validate, `repository_error`
// for a limit or filter the store rejects, `not_found` for a missing row.
TEST(ServiceBodies, QueriesAnswerOrRefuseAsTheStoreAndTheValidatorsSay) {
    ServiceRig rig;
    struct Case {
        std::string body;
        std::string expected;  // a prefix of summary()
    };
    // Several rows break two rules at once to pin which is judged first. Device 999 with cursor 0
    // gives not_found, while device 1 with cursor 0 gives the cursor error, so the device is
    // looked up first. In `scan_page` the cursor 0 is reported ahead of the page size 30, and in
    // `event_list` the device id 0 ahead of the kind. Unknown members such as `extra` are ignored.
    // An explicit null passes for `device_id` but not for `filter` in `device_list` or for
    // `include_stale`.
    const Case cases[] = {
        {R"("command":"device_list","limit":5)", "ok devices"},
        {R"("command":"device_list")", "invalid_request: missing field `limit`"},
        {R"("command":"device_list","filter":null,"limit":5)", "invalid_request: invalid type: null"},
        {R"("command":"device_page","limit":30)",
         "repository_error: observation sink error: page size must be 25, 50, or 100 rows"},
        {R"("command":"device_page","limit":25)", "ok device_page"},
        {R"("command":"device_page","filter":{"search":")" + std::string(129, 'a') + R"("},"limit":25)",
         "invalid_request: device search must be at most 128 UTF-8 bytes"},
        {R"("command":"device_show","id":0)", "not_found: device 0 was not found"},
        {R"("command":"device_show","id":-4)", "not_found: device -4 was not found"},
        {R"("command":"lldp_neighbor_list","device_id":0,"limit":5)",
         "repository_error: observation sink error: LLDP device filter must be positive"},
        {R"("command":"lldp_neighbor_list","device_id":null,"limit":5)", "ok lldp_neighbors"},
        {R"("command":"lldp_neighbor_page","cursor":{"last_observed_ms":5,"id":0},"limit":25)",
         "repository_error: observation sink error: evidence cursor must contain a positive ID"},
        {R"("command":"topology_graph","device_id":0,"limit":5)",
         "repository_error: observation sink error: topology device filter must be positive"},
        {R"("command":"device_monitoring_update","id":1,"level":"CRITICAL")", "invalid_request: unknown variant"},
        {R"("command":"event_list","filter":{"kind":"ARP"},"limit":5)",
         "invalid_request: unsupported event kind filter"},
        {R"("command":"event_list","filter":{"device_id":0,"kind":"ARP"},"limit":5)",
         "invalid_request: event device filter must be a positive ID"},
        {R"("command":"device_events","id":999,"before_id":0,"limit":5)", "not_found: device 999 was not found"},
        {R"("command":"device_events","id":1,"before_id":0,"limit":5)",
         "invalid_request: event cursor must be a positive ID"},
        {R"("command":"scan_page","before_id":0,"limit":30)",
         "repository_error: observation sink error: scan cursor must be a positive ID"},
        {R"("command":"gateway_list","include_stale":null,"limit":5)", "invalid_request:"},
        {R"("command":"gateway_list","limit":5,"device_id":3,"filter":{})", "ok gateways"},
        {R"("command":"storage_status","extra":[1])", "ok storage_status"},
        {R"("command":"status")", "ok status"},
        {R"("command":"inventory_summary")", "ok inventory_summary"},
        {R"("command":"oui_status")", "ok oui_registry"},
        {R"("command":"notification_providers")", "ok notification_providers"},
        {R"("command":"vendor_profile_list","limit":0)", "ok vendor_profiles"},
        {R"("command":"scan_history","limit":0)", "ok scans"},
    };
    for (const auto& c : cases) {
        // A row holds just the members after the version, so the braces and `"version":1` are
        // added here. The expected text may be shorter than the answer, which lets a row stop
        // before the decoder's own detail.
        auto got = summary(rig.answer(R"({"version":1,)" + c.body + "}"));
        EXPECT_TRUE(got.starts_with(c.expected)) << c.body << "\n  got: " << got;
    }
    // The rows are either queries the service answers itself or requests it refuses, the
    // monitoring update with an unknown level among them, so no action may have crossed the
    // channel.
    EXPECT_TRUE(rig.scheduler->seen().empty());
}

// Reads the events once in a single large page and once in pages of two, then requires both to
// give the same ids in the same order.
TEST(ServiceBodies, EventPagesContinueWithoutOverlapAndLabelsOnlyWhereAsked) {
    ServiceRig rig(5);
    auto all = rig.answer(R"({"version":1,"command":"event_page_with_devices","limit":1000})");
    ASSERT_EQ(summary(all), "ok event_page");
    // A reference into `all`, so that answer has to stay alive and unchanged until the comparison
    // at the end.
    const auto& every = std::get<records::EventPage>(*all.data()).events;
    ASSERT_GE(every.size(), 5u);
    EXPECT_NE(test_support::body(all).find("\"device_mac_address\""), std::string::npos);

    std::vector<std::int64_t> walked;
    // Written as JSON text, so the first request uses the same format string as the later ones. A
    // null `before_id` means no cursor and starts at the first page.
    std::string cursor = "null";
    // The bound keeps a cursor that stops advancing from looping forever: after 100 pages the walk
    // ends and the comparison of ids fails instead.
    for (int guard = 0; guard < 100; ++guard) {
        auto page = rig.answer(
            fmt::format(R"({{"version":1,"command":"event_list","filter":{{"before_id":{}}},"limit":2}})", cursor));
        ASSERT_EQ(summary(page), "ok event_page");
        // The plain list leaves the device labels out, whereas `event_page_with_devices` above
        // must contain them.
        EXPECT_EQ(test_support::body(page).find("device_mac_address"), std::string::npos);
        const auto& p = std::get<records::EventPage>(*page.data());
        for (const auto& e : p.events) walked.push_back(e.id);
        if (!p.next_before_id) break;
        // The cursor is the id of the last row handed out and is itself excluded from the next
        // page. If a page ends with id 4, the next request asks for `before_id` 4 and must not
        // return 4 again.
        EXPECT_EQ(*p.next_before_id, p.events.back().id);
        cursor = std::to_string(*p.next_before_id);
    }
    std::vector<std::int64_t> expected;
    for (const auto& e : every) expected.push_back(e.id);
    // Comparing whole vectors catches a skipped event, a repeated one and a changed order alike.
    EXPECT_EQ(walked, expected);
}

// The rows of a list or page answer; -1 for any other kind.
long rows_of(const Response& response) {
    // An error response carries no data, so a refused request counts as -1 and cannot be mistaken
    // for an empty list, which counts as 0.
    if (!response.data()) return -1;
    return std::visit(
        [](const auto& value) -> long {
            // The branch is chosen at compile time for each type the answer can hold, since a
            // plain `if` would not compile for types without the named member. Pages are
            // recognised by their `events` or `scans` member, plain lists by `size()`.
            if constexpr (requires { value.events; })
                return static_cast<long>(value.events.size());
            else if constexpr (requires { value.scans; })
                return static_cast<long>(value.scans.size());
            else if constexpr (requires { value.size(); })
                return static_cast<long>(value.size());
            else
                return -1;
        },
        *response.data());
}

// Builds a minimal registration with one file and one module. The digit fills the 64-character
// digest and also names the module, so 'a' and 'b' give two bundles that clash in neither.
records::MibBundleRegistration bundle_registration(char digit, std::uint64_t installed_at_ms) {
    records::MibBundleRegistration r;
    r.bundle_sha256 = std::string(64, digit);
    r.installed_at_ms = installed_at_ms;
    r.total_bytes = 10;
    r.file_count = 1;
    r.validator = "corvane-mib-validator";
    r.validator_version = "1.0";
    r.validation_protocol_version = 1;
    r.provenance.kind = "local_upload";
    r.provenance.display_source = "upload";
    r.modules = {{fmt::format("M{}-MIB", digit), 0, "SMIv2", std::nullopt, {}}};
    return r;
}

// Every list limit is the store's to clamp: 0 counts as 1 and the top is
// 1,000 or 100, except the vendor profile list, which is only capped, so 0
// lists nothing. A scan page size is not clamped but refused, as a store
// failure.
TEST(ServiceBodies, ListLimitsAsTheStoreClampsThem) {
    // Each table gets more rows than the limit under test should let through, because a clamp
    // cannot be seen on a table that is already short enough. The three seeded devices do this for
    // limits 0 and 2.
    ServiceRig rig(3);
    // The rig's seeding published one run; this second one makes two scans, so that `scan_history`
    // with limit 0 returning one row shows a clamp to 1 and not simply the whole table.
    collector::ScanRun second;
    second.interface = "eth1";
    second.collector = collector::CollectorKind::arp;
    second.finished_at_unix_ms = unix_time_ms();
    second.started_at_unix_ms = second.finished_at_unix_ms - 1000;
    ASSERT_TRUE(rig.store->publish(std::move(second)));
    ASSERT_TRUE(rig.store->register_mib_bundle(bundle_registration('a', 5000)));
    ASSERT_TRUE(rig.store->register_mib_bundle(bundle_registration('b', 6000)));
    const std::vector<topology::DefaultRouteObservation> routes = {{4, "eth0", "198.51.100.1", 100},
                                                                   {4, "eth1", "198.51.100.2", 200}};
    ASSERT_TRUE(rig.store->replace_default_routes(routes, unix_time_ms()));
    // Writes 101 profiles directly, one more than the cap of 100, so the largest limit must return
    // 100 and not 101. They name bundle 'a', which was registered above.
    ASSERT_TRUE(rig.store->connection().exec(
        fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 101)"
                    " INSERT INTO vendor_profiles (name, bundle_sha256, enabled, maximum_values)"
                    " SELECT printf('profile-%03d', i), '{}', 0, 16 FROM n",
                    std::string(64, 'a'))));

    const std::string page_size = "repository_error: observation sink error: page size must be 25, 50, or 100 rows";
    struct Case {
        std::string body;
        std::string expected;  // summary()
        long rows;
    };
    // 4294967295 is the largest 32-bit value: it must be cut down to the store's own top and not
    // wrap. With three devices it returns all 3, with two bundles 2, and with 101 profiles 100.
    // The refused page sizes expect -1 rows, the mark for an answer without data.
    const Case cases[] = {
        {R"("command":"device_list","limit":0)", "ok devices", 1},
        {R"("command":"device_list","limit":2)", "ok devices", 2},
        {R"("command":"device_list","limit":4294967295)", "ok devices", 3},
        {R"("command":"event_list","limit":0)", "ok event_page", 1},
        {R"("command":"gateway_list","include_stale":false,"limit":0)", "ok gateways", 1},
        {R"("command":"scan_history","limit":0)", "ok scans", 1},
        {R"("command":"mib_bundle_list","limit":0)", "ok mib_bundles", 1},
        {R"("command":"mib_bundle_list","limit":1)", "ok mib_bundles", 1},
        {R"("command":"mib_bundle_list","limit":4294967295)", "ok mib_bundles", 2},
        {R"("command":"vendor_profile_list","limit":0)", "ok vendor_profiles", 0},
        {R"("command":"vendor_profile_list","limit":1)", "ok vendor_profiles", 1},
        {R"("command":"vendor_profile_list","limit":4294967295)", "ok vendor_profiles", 100},
        {R"("command":"scan_page","limit":25)", "ok scan_page", 2},
        {R"("command":"scan_page","limit":0)", page_size, -1},
        {R"("command":"scan_page","limit":10)", page_size, -1},
        {R"("command":"scan_page","before_id":null,"limit":101)", page_size, -1},
    };
    for (const auto& c : cases) {
        const auto answer = rig.answer(R"({"version":1,)" + c.body + "}");
        EXPECT_EQ(summary(answer), c.expected) << c.body;
        EXPECT_EQ(rows_of(answer), c.rows) << c.body;
    }
}

// Checks the action as the scheduler gets it, after decoding and normalising, since the answer "ok
// mutation" alone would not show what was passed on.
TEST(ServiceForwarding, WhatTheSchedulerReceives) {
    ServiceRig rig;
    struct Case {
        std::string body;
        std::string expected;
        std::function<void(const DaemonAction&)> check;
    };
    // A missing community and a null one both arrive as no value, but an empty string arrives as
    // an empty string, so the scheduler can tell the two apart. The misspelt `passwrd` is ignored
    // like other unknown members and does not fill in the password, which stays unset.
    const Case cases[] = {
        {R"("command":"device_update","id":1,"identity":{"pinned":true,"tags":[" Core ","core","CORE"]})",
         "ok mutation",
         [](const DaemonAction& a) {
             // Tags are trimmed, lower-cased and then made unique: " Core ", "core" and "CORE" all
             // become "core", and a single one is left.
             EXPECT_EQ(std::get<action::DeviceUpdate>(a).identity.tags, std::vector<std::string>{"core"});
         }},
        {R"("command":"snmp_community_update","interface":"eth0")", "ok mutation",
         [](const DaemonAction& a) { EXPECT_FALSE(std::get<action::SnmpCommunityUpdate>(a).community); }},
        {R"("command":"snmp_community_update","interface":"eth0","community":null)", "ok mutation",
         [](const DaemonAction& a) { EXPECT_FALSE(std::get<action::SnmpCommunityUpdate>(a).community); }},
        {R"("command":"snmp_community_update","interface":"eth0","community":"")", "ok mutation",
         [](const DaemonAction& a) { EXPECT_EQ(std::get<action::SnmpCommunityUpdate>(a).community, ""); }},
        {R"("command":"email_notification_update","enabled":true,"smtp_server":"s","smtp_port":25,"tls":"starttls","username":"u","password":null,"passwrd":"typo","from":"a@b","recipients":["c@d"],"minimum_severity":"info")",
         "ok mutation",
         [](const DaemonAction& a) { EXPECT_FALSE(std::get<action::EmailNotificationUpdate>(a).password); }},
        {R"("command":"event_acknowledge","id":1,"acknowledged_by":"  ops  ")", "ok mutation",
         [](const DaemonAction& a) {
             const auto& ack = std::get<action::EventAcknowledge>(a);
             // The spaces are still there: the service accepts the identity but forwards the text
             // as it was sent.
             EXPECT_EQ(ack.acknowledged_by, "  ops  ");
             // The request line has no pid in it. The service takes it from the peer's
             // credentials, which for the rig's default peer hold the pid of this process.
             EXPECT_EQ(ack.peer_pid, static_cast<std::uint32_t>(::getpid()));
         }},
    };
    for (const auto& c : cases) {
        // The scheduler's record grows over the whole loop, so the count before the request is
        // needed to prove that this one request added exactly one action.
        const auto before = rig.scheduler->seen().size();
        EXPECT_EQ(summary(rig.answer(R"({"version":1,)" + c.body + "}")), c.expected) << c.body;
        auto seen = rig.scheduler->seen();
        // Has to stop here on a mismatch, because `back()` on an empty record would be undefined.
        // `seen()` returns a copy, so the reference given to the check stays valid while the
        // scheduler thread runs on.
        ASSERT_EQ(seen.size(), before + 1) << c.body;
        c.check(seen.back());
    }
}

TEST(ServiceForwarding, AcknowledgementIdentities) {
    ServiceRig rig;
    // The letter takes two bytes in UTF-8, so 65 of them make 130 bytes. That is over the limit of
    // 128 although there are far fewer than 128 characters, which shows that bytes are counted.
    std::string e_acute;
    for (int i = 0; i < 65; ++i) e_acute += "\xC3\xA9";
    struct Case {
        std::string identity;  // JSON string contents
        bool accepted;
    };
    // The length is judged without the surrounding spaces: one space, 128 letters and one space
    // are 130 bytes as sent, yet accepted. Blanks alone leave nothing and are refused. A tab or a
    // DEL between letters is refused as unprintable, while the wide and no-break spaces around
    // "ops" are accepted.
    const Case cases[] = {
        {"   ", false},
        {" " + std::string(128, 'a') + " ", true},
        {std::string(129, 'a'), false},
        {"a\\tb", false},
        {"a\\u007fb", false},
        {e_acute, false},
        {"\\u00a0ops\\u3000", true},
    };
    for (const auto& c : cases) {
        // Event 999 does not exist: a bad identity is refused before the lookup.
        auto bad = rig.answer(fmt::format(
            R"({{"version":1,"command":"event_acknowledge","id":999,"acknowledged_by":"{}"}})", c.identity));
        // The two messages tell the stages apart: a good identity gets as far as the event lookup
        // and fails there, a bad one never does. In neither case is an action forwarded.
        EXPECT_EQ(summary(bad), c.accepted
                                    ? "not_found: event 999 was not found"
                                    : "invalid_request: acknowledgement identity must be 1-128 printable UTF-8 bytes")
            << c.identity;
    }
    EXPECT_TRUE(rig.scheduler->seen().empty());
}

// Follows failures from the scheduler back to the wire. An error the daemon returns becomes
// `internal_error` with its own text kept behind a fixed prefix, and a success that lacks the
// expected payload is turned into an error too.
TEST(ServiceMapping, FailuresOfTheChannelAndTheDaemon) {
    ServiceRig rig;
    // not_found before forwarding.
    EXPECT_EQ(summary(rig.answer(R"({"version":1,"command":"device_delete","id":77})")),
              "not_found: device 77 was not found");
    EXPECT_TRUE(rig.scheduler->seen().empty());

    // Returning no value hands the action to the scheduler's default, so just these three kinds
    // are overridden. The two errors differ in kind, which shows in the answer as "Error:" against
    // "IO Error:".
    rig.scheduler->script([](const DaemonAction& a) -> std::optional<test_support::Outcome> {
        if (std::holds_alternative<action::OuiUpdate>(a))
            return std::unexpected(
                AppError::error("OUI registry updates are disabled by the isolated appliance policy"));
        if (std::holds_alternative<action::ConfigReload>(a))
            return std::unexpected(AppError::io("Permission denied (os error 13)"));
        // Reports success but leaves the optional parts empty. The service needs the interface
        // list from this action, so it must not pass the result on as an empty configuration.
        if (std::holds_alternative<action::SnmpConfiguration>(a))
            return DaemonActionResult{"snmp_configuration", "loaded 0", std::nullopt, std::nullopt};
        return std::nullopt;
    });
    EXPECT_EQ(summary(rig.answer(R"({"version":1,"command":"oui_update"})")),
              "internal_error: control protocol error: Error: OUI registry updates are disabled by the isolated "
              "appliance policy");
    EXPECT_EQ(summary(rig.answer(R"({"version":1,"command":"config_reload"})")),
              "internal_error: control protocol error: IO Error: Permission denied (os error 13)");
    // Asked by a peer without the right to mutate: the command counts as a read, even though the
    // scheduler answers it.
    EXPECT_EQ(summary(rig.answer(R"({"version":1,"command":"snmp_configuration"})", peer(5000, 5000))),
              "internal_error: control protocol error: daemon omitted the SNMP configuration response");
    // Without a script each action gets the default answer again, so the same request now succeeds
    // and lists eth0.
    rig.scheduler->script(nullptr);
    auto snmp = rig.answer(R"({"version":1,"command":"snmp_configuration"})", peer(5000, 5000));
    ASSERT_EQ(summary(snmp), "ok snmp_configuration");
    EXPECT_EQ(std::get<std::vector<SnmpInterfaceStatus>>(*snmp.data()).at(0).interface, "eth0");
    // Real store writes: the profile and a prune.
    auto profile = rig.answer(R"({"version":1,"command":"storage_profile_update","profile":"compact"})");
    ASSERT_EQ(summary(profile), "ok mutation");
    EXPECT_EQ(std::get<MutationResult>(*profile.data()).message, "set storage profile to compact (128 MiB ceiling)");
    auto prune = rig.answer(R"({"version":1,"command":"storage_prune"})");
    ASSERT_EQ(summary(prune), "ok mutation");
    EXPECT_EQ(std::get<MutationResult>(*prune.data()).message, "storage maintenance removed 0 rows");
    // Only state-changing successes postpone discovery: the failures and
    // both SNMP reads do not, the profile and the prune do.
    ASSERT_TRUE(test_support::eventually([&] { return rig.scheduler->postponed().size() == 6; }));
    EXPECT_EQ(rig.scheduler->postponed(), (std::vector<bool>{false, false, false, false, true, true}));
}

// ------------------------------------------------------------ the channel

DaemonActionResult done() { return {"x", "done", std::nullopt, std::nullopt}; }

// Fills the queue to its limit, checks that one more command is turned away without waiting, then
// drains it and checks that the refused one left no trace. Runs with capacities 0 and 8.
TEST(CommandChannel, FullQueueRefusesAtOnceAndCapacityZeroIsOne) {
    for (std::size_t capacity : {std::size_t{0}, std::size_t{8}}) {
        auto [tx, rx] = command_channel(capacity);
        // A capacity of 0 still leaves room for one command, so the loop starts one thread for it
        // and eight for capacity 8.
        const std::size_t room = std::max<std::size_t>(capacity, 1);
        std::vector<std::thread> waiting;
        // `execute` blocks until its command is answered, so each command that is to sit in the
        // queue needs a thread of its own.
        for (std::size_t i = 0; i < room; ++i)
            waiting.emplace_back([&tx] { (void)tx.execute(action::StoragePrune{}); });
        // The queue must really be full before the next call. Otherwise that call would be
        // accepted and would block this thread, the very one that has to answer.
        ASSERT_TRUE(test_support::eventually([&] { return tx.queued() == room; }));
        auto refused = tx.execute(action::ScanRun{});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), "control protocol error: daemon command queue is full");
        // The refused action is not in the queue.
        for (std::size_t i = 0; i < room; ++i) {
            auto c = rx.recv_timeout(std::chrono::seconds(5));
            ASSERT_TRUE(c);
            EXPECT_TRUE(std::holds_alternative<action::StoragePrune>(c->action()));
            // Answering consumes the command, hence the move: a command can be responded to once.
            // The true result means the action ran and its requester got the outcome.
            EXPECT_TRUE(std::move(*c).respond_with([](const DaemonAction&) { return done(); }));
        }
        for (auto& t : waiting) t.join();
        // All accepted commands have been answered by now, so a further one could only be the
        // refused scan. Timing out shows that the queue is empty, and that the channel is still
        // connected.
        EXPECT_EQ(rx.recv_timeout(std::chrono::milliseconds(1)).error(), RecvError::timed_out);
    }
}

TEST(CommandChannel, ACommandWhoseRequesterGaveUpIsNeverRun) {
    // The second argument is how long a requester waits for its answer. Nobody is receiving yet,
    // so `execute` can run on this thread and returns after about a millisecond.
    auto [tx, rx] = command_channel(8, std::chrono::milliseconds(1));
    auto late = tx.execute(action::DeviceDelete{5});
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().text(), "daemon command timed out");
    // The abandoned command is skipped by the receiver.
    EXPECT_EQ(rx.recv_timeout(std::chrono::milliseconds(1)).error(), RecvError::timed_out);
    // The receiver removes an abandoned command while it looks for a live one, so it no longer
    // takes up room in the queue.
    EXPECT_EQ(tx.queued(), 0u);
}

// Covers the later moment of giving up: the command has already left the queue, and the requester
// times out before the response is made.
TEST(CommandChannel, AbandonedAfterReceiptIsStillDroppedUnrun) {
    // The 200 ms must be long enough for the receiver to take the command first, and still short
    // enough to wait out at the join below.
    auto [tx, rx] = command_channel(8, std::chrono::milliseconds(200));
    // Starts out as a success, so the failure checked later can only have been written by the
    // requester. Reading it is sound after the join and not before.
    std::expected<DaemonActionResult, ControlError> outcome = done();
    std::thread requester([&] { outcome = tx.execute(action::ConfigApply{"x"}); });
    auto command = rx.recv_timeout(std::chrono::seconds(10));
    ASSERT_TRUE(command);
    requester.join();  // gives up after its time-out while the command is held here
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().text(), "daemon command timed out");
    bool ran = false;
    // Whether the requester still waits is checked before the callback is called, so a change the
    // client was told had timed out is not made afterwards.
    EXPECT_FALSE(std::move(*command).respond_with([&](const DaemonAction&) {
        ran = true;
        return done();
    }));
    EXPECT_FALSE(ran);
}

TEST(CommandChannel, DroppedReceiverDisconnectsWaitersAndLaterSenders) {
    auto [tx, rx] = command_channel(8);
    std::expected<DaemonActionResult, ControlError> outcome = done();
    // The reference is captured with an initialiser because `tx` is a structured binding, and it
    // gives the lambda an ordinary reference to the sender.
    std::thread requester([&, &tx = tx] { outcome = tx.execute(action::StoragePrune{}); });
    // The command must be queued before the receiver goes away. If the receiver went first,
    // `execute` would report that the queue is unavailable, and not that the response was
    // disconnected.
    ASSERT_TRUE(test_support::eventually([&] { return tx.queued() == 1; }));
    { auto gone = std::move(rx); }
    requester.join();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().text(), "daemon command response was disconnected");
    // With the receiver gone a new command is refused at once, under a different text from that of
    // a requester who was already waiting.
    EXPECT_EQ(tx.execute(action::StoragePrune{}).error().text(), "daemon command queue is unavailable");
}

TEST(CommandChannel, DroppedSenderEndsTheReceiverAfterTheQueue) {
    auto [tx, rx] = command_channel(8);
    std::thread requester([&tx = tx] { (void)tx.execute(action::OuiUpdate{}); });
    auto c = rx.recv_timeout(std::chrono::seconds(10));
    ASSERT_TRUE(c);
    EXPECT_TRUE(std::move(*c).respond_with([](const DaemonAction&) { return done(); }));
    // The thread uses the sender by reference, so it has to finish before the sender is moved away
    // and destroyed in the next block.
    requester.join();
    { auto gone = std::move(tx); }
    // The end comes as `disconnected` and not as `timed_out`: once the last sender is gone and the
    // queue is empty there is nothing left to wait for, so a receiving loop can use this to stop.
    EXPECT_EQ(rx.recv_timeout(std::chrono::seconds(10)).error(), RecvError::disconnected);
}

TEST(PoisonMutex, AnExceptionThroughTheGuardPoisonsForGood) {
    PoisonMutex m;
    // The guard is released normally at the end of this statement, which does not poison the
    // mutex. The lock inside the try block depends on that.
    ASSERT_TRUE(m.lock("poisoned"));
    try {
        // The guard must be alive when the exception is thrown, because it is its destruction
        // during unwinding that marks the mutex as poisoned.
        auto guard = m.lock("poisoned");
        throw std::runtime_error("fault");
    } catch (const std::runtime_error&) {}
    // The text given to `lock` becomes the error's text, so each caller names its own lock.
    // Catching the exception did not clear the mark, and the lock is refused from now on.
    auto again = m.lock("control database reader lock is poisoned");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().protocol_code(), "repository_error");
    EXPECT_EQ(again.error().text(), "control database reader lock is poisoned");
}

// ------------------------------------------------------------ file work

TEST(ServiceBackups, NamesAndTheOnlineCopy) {
    ServiceRig rig;
    const std::string refused =
        "invalid_request: backup name must be 1-128 ASCII letters, numbers, dots, hyphens, or underscores";
    const std::pair<std::string, bool> names[] = {
        {".", false},
        {"..", false},
        {"", false},
        {std::string(129, 'a'), false},
        {"a/b", false},
        {"a b", false},
        {"n\\u00e9", false},
        {std::string(128, 'a'), true},
        {"nightly-2026_12.db", true},
    };
    for (const auto& [name, ok] : names) {
        auto r = rig.answer(fmt::format(R"({{"version":1,"command":"backup_create","name":"{}"}})", name));
        if (ok) {
            EXPECT_EQ(summary(r), "ok mutation") << name;
            // The message carries the full path, in a `backups` directory next to the database.
            // That directory was not created here: the service makes it when needed.
            EXPECT_EQ(std::get<MutationResult>(*r.data()).message,
                      fmt::format("created online backup {}", (rig.dir() / "backups" / name).string()));
        } else {
            EXPECT_EQ(summary(r), refused) << name;
        }
    }
    // The copy is a database with the seeded devices.
    EXPECT_EQ(sqlite3_count(rig.dir() / "backups" / "nightly-2026_12.db", "devices"), "3\n");
    // An existing name is refused and left as it was.
    std::ofstream(rig.dir() / "backups" / "taken") << "keep";
    auto taken = rig.answer(R"({"version":1,"command":"backup_create","name":"taken","appliance_set":false})");
    // The name itself is well formed, so the refusal is a `repository_error` from the file work
    // and not an `invalid_request`.
    EXPECT_TRUE(summary(taken).starts_with("repository_error: ")) << summary(taken);
    std::ifstream in(rig.dir() / "backups" / "taken");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
    // An appliance set of the database and the (empty) MIB library.
    fs::create_directory(rig.dir() / "mibs");
    fs::permissions(rig.dir() / "mibs", fs::perms(0700));
    auto set = rig.answer(R"({"version":1,"command":"backup_create","name":"set1","appliance_set":true})");
    ASSERT_EQ(summary(set), "ok mutation");
    EXPECT_EQ(std::get<MutationResult>(*set.data()).message,
              fmt::format("created verified appliance backup set {} (0 MIB bundles)",
                          (rig.dir() / "backups" / "set1").string()));
    EXPECT_TRUE(fs::exists(rig.dir() / "backups" / "set1" / "backup-manifest.json"));
    // Backups are made by the service itself: not one of the requests above went through the
    // command channel.
    EXPECT_TRUE(rig.scheduler->seen().empty());
}

// Stages an upload, installs a shell script in place of the validator and sends the install
// request, so each test can choose what the validator prints and how it exits.
class ServiceMibInstall : public ::testing::Test {
protected:
    // Replaces the script of the previous case. The stream is a temporary that closes before the
    // mode is set, which matters because a file still open for writing cannot be executed.
    void validator(const std::string& body) {
        const auto path = rig_.dir() / "validator";
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(path, fs::perms(0755));
    }
    // Called once per case with a new token, so the steps that make the shared directories have to
    // accept that they already exist. The token names the directory under the import root that the
    // request later refers to.
    void upload(const std::string& token) {
        ASSERT_TRUE(mib::library::prepare_import_root(rig_.dir() / "mib-imports"));
        fs::create_directories(rig_.dir() / "mibs");
        fs::permissions(rig_.dir() / "mibs", fs::perms(0700));
        fs::create_directory(rig_.dir() / "mib-imports" / token);
        std::ofstream(rig_.dir() / "mib-imports" / token / "A-MIB.mib") << "A-MIB DEFINITIONS ::= BEGIN END\n";
    }
    std::string install(const std::string& token) {
        return summary(
            rig_.answer(fmt::format(R"({{"version":1,"command":"mib_bundle_install","staging_token":"{}"}})", token)));
    }
    ServiceRig rig_;
};

TEST_F(ServiceMibInstall, ValidatorAnswersAndTokens) {
    struct Case {
        std::string script;
        std::string expected;  // prefix
    };
    // Just the first answer is complete, with a code and a message, and is passed on as the
    // caller's mistake. An error without details, an "ok" without a report and no output at all
    // mean that the validator itself misbehaved, so they become `repository_error`, whatever the
    // exit status.
    const Case cases[] = {
        {R"(echo '{"version":1,"status":"error","error":{"code":"parse_failed","message":"bad module"}}'; exit 1)",
         "invalid_request: parse_failed: bad module"},
        {R"(echo '{"version":1,"status":"error"}'; exit 1)", "repository_error: "},
        {R"(echo '{"version":1,"status":"ok"}'; exit 0)", "repository_error: "},
        {"exit 0", "repository_error: "},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each case needs its own token because an install uses up its upload, even when it fails.
        // The first is "install-case0000".
        const std::string token = fmt::format("install-case{:04}", n++);
        upload(token);
        validator(c.script);
        auto got = install(token);
        EXPECT_TRUE(got.starts_with(c.expected)) << c.script << "\n  got: " << got;
        // The upload is consumed and no intake directory stays behind.
        EXPECT_FALSE(fs::exists(rig_.dir() / "mib-imports" / token));
        for (const auto& e : fs::directory_iterator(rig_.dir() / "mibs"))
            EXPECT_FALSE(e.path().filename().string().starts_with(".intake")) << e.path();
    }
    // This script leaves a file behind when it runs. Its absence at the end shows that both
    // tokens, one with no upload and one that is a path, were refused before the validator was
    // started.
    validator("touch " + (rig_.dir() / "ran").string() + "; exit 1");
    EXPECT_TRUE(install("install-nothing-here").starts_with("invalid_request: "));
    EXPECT_TRUE(install("../../etc").starts_with("invalid_request: "));
    EXPECT_FALSE(fs::exists(rig_.dir() / "ran"));
    EXPECT_TRUE(rig_.scheduler->seen().empty());
}

TEST(ServiceMibBundles, RegistrationOrdersModulesByNameAndRevisionsNewestFirstOnce) {
    mib::library::InstalledManifest m;
    m.bundle_sha256 = std::string(64, 'a');
    // The registration's `file_count` comes from these two entries and not from the number of
    // modules, which is three.
    m.files.resize(2);
    // The two IF-MIB entries differ in ordinal and language, so they stay separate rows and show
    // that the sort by name is stable. The revisions are out of order and name 2010 twice: newest
    // first without repeats leaves 2020, then 2010.
    m.modules = {{"IF-MIB", 1, "SMIv2", "1.3.6.1.2.1.31", {"201001010000Z", "202001010000Z", "201001010000Z"}, {"X"}},
                 {"BRIDGE-MIB", 0, "SMIv2", std::nullopt, {}, {}},
                 {"IF-MIB", 2, "SMIv1", std::nullopt, {}, {}}};
    m.provenance = mib::library::InstalledProvenance::local_upload(5);
    const auto r = registration_from_manifest(m);
    ASSERT_EQ(r.modules.size(), 3u);
    EXPECT_EQ(r.modules[0].name, "BRIDGE-MIB");
    EXPECT_EQ(r.modules[1].source_ordinal, 1u);  // same names keep the manifest's order
    EXPECT_EQ(r.modules[2].source_ordinal, 2u);
    EXPECT_EQ(r.modules[1].revisions, (std::vector<std::string>{"202001010000Z", "201001010000Z"}));
    EXPECT_EQ(r.file_count, 2u);
    EXPECT_EQ(r.provenance.acquired_at_ms, 5u);
}

// The rig's default is the daemon's: the store's catalogue. Listing and a
// lookup by digest answer from the store, never "not available".
TEST(ServiceMibBundles, TheStoreCatalogueAnswersListAndLookup) {
    ServiceRig rig(1);
    records::MibBundleRegistration r;
    r.bundle_sha256 = std::string(64, 'a');
    r.installed_at_ms = 5000;
    r.total_bytes = 10;
    r.file_count = 1;
    r.validator = "corvane-mib-validator";
    r.validator_version = "1.0";
    r.validation_protocol_version = 1;
    r.provenance.kind = "local_upload";
    r.provenance.display_source = "upload";
    r.modules = {{"ALPHA-MIB", 0, "SMIv2", std::nullopt, {}}};
    ASSERT_TRUE(rig.store->register_mib_bundle(r));

    auto listed = rig.answer(R"({"version":1,"command":"mib_bundle_list","limit":0})");
    ASSERT_EQ(summary(listed), "ok mib_bundles");
    // Matches a piece of the compact JSON, so the digest and the state must stand next to each
    // other in this order. A bundle starts out disabled when it is registered.
    EXPECT_NE(test_support::body(listed).find(R"("bundle_sha256":")" + r.bundle_sha256 + R"(","state":"disabled")"),
              std::string::npos)
        << test_support::body(listed);
    // A lookup that finds nothing is the caller's not_found; one that finds
    // the row goes on to the library, which holds no such bundle.
    const auto toggle = [&](char digit) {
        return summary(rig.answer(fmt::format(
            R"({{"version":1,"command":"mib_bundle_enablement_update","bundle_sha256":"{}","enabled":true}})",
            std::string(64, digit))));
    };
    EXPECT_EQ(toggle('e'), fmt::format("not_found: MIB bundle {} was not found", std::string(64, 'e')));
    EXPECT_TRUE(toggle('a').starts_with(
        fmt::format("repository_error: MIB bundle {} failed integrity verification: ", r.bundle_sha256)))
        << toggle('a');
}

// The catalogue as the daemon would keep it: what the scheduler registered.
struct FakeCatalogue {
    // The rows are written from the script on the scheduler thread and read by the service on the
    // thread that asks, so each access takes this lock.
    std::mutex mutex;
    std::map<std::string, records::MibBundleRecord> rows;
    // The returned functions keep a pointer to this object, so it has to outlive the service that
    // uses them. The test below declares the catalogue before the rig for that reason, as locals
    // are destroyed in reverse order.
    MibCatalogueReads reads() {
        return MibCatalogueReads(
            [this](SqliteReader&, std::string_view digest) -> StoreResult<std::optional<records::MibBundleRecord>> {
                std::lock_guard lock(mutex);
                auto it = rows.find(std::string(digest));
                if (it == rows.end()) return std::nullopt;
                return it->second;
            },
            [this](SqliteReader&, std::uint32_t) -> StoreResult<std::vector<records::MibBundleRecord>> {
                std::lock_guard lock(mutex);
                std::vector<records::MibBundleRecord> all;
                for (const auto& [_, row] : rows) all.push_back(row);
                return all;
            });
    }
};

// Follows one bundle from upload to enabling: the service publishes the files, the scheduler
// records the row, and enabling then checks the row against the manifest and the files before
// anything is forwarded.
TEST(ServiceMibBundles, PublishedThenRegisteredThenVerifiedBeforeEnabling) {
    FakeCatalogue catalogue;
    ServiceRig rig(1, daemon_uid, catalogue.reads());
    rig.scheduler->script([&](const DaemonAction& a) -> std::optional<test_support::Outcome> {
        // The row is stored before the script returns, and so before the install is answered,
        // which means a later enable request finds it. Returning no value still leaves the answer
        // to the scheduler's default.
        if (auto* reg = std::get_if<action::MibBundleRegistration>(&a)) {
            const auto& r = reg->registration;
            std::lock_guard lock(catalogue.mutex);
            catalogue.rows[r.bundle_sha256] =
                records::MibBundleRecord{r.bundle_sha256,     records::MibBundleState::disabled,
                                         r.installed_at_ms,   r.total_bytes,
                                         r.file_count,        r.validator,
                                         r.validator_version, r.validation_protocol_version,
                                         r.diagnostic_count,  r.warning_count,
                                         r.provenance,        r.modules};
        }
        return std::nullopt;
    });
    ASSERT_TRUE(mib::library::prepare_import_root(rig.dir() / "mib-imports"));
    fs::create_directory(rig.dir() / "mibs");
    fs::permissions(rig.dir() / "mibs", fs::perms(0700));
    fs::create_directory(rig.dir() / "mib-imports" / "install-sample01");
    const auto sources = mib::library::test_support::sample_sources();
    for (const auto& f : sources) std::ofstream(rig.dir() / "mib-imports" / "install-sample01" / f.filename) << f.bytes;
    // Computed from the same sources that were just written to the upload, so the digest in the
    // validator's answer fits the files being installed.
    const auto report = mib::library::test_support::report_of(sources);
    const auto answer =
        json::to_compact(mib::helper::HelperResponse{1, mib::helper::HelperStatus::ok, report, std::nullopt});
    // The JSON is an argument to `printf '%s'` and not its format, so percent signs and
    // backslashes in it come out unchanged. It is wrapped in single quotes and therefore must not
    // contain one.
    std::ofstream(rig.dir() / "validator") << "#!/bin/sh\nprintf '%s' '" << answer << "'\n";
    fs::permissions(rig.dir() / "validator", fs::perms(0755));

    auto installed = rig.answer(R"({"version":1,"command":"mib_bundle_install","staging_token":"install-sample01"})");
    ASSERT_EQ(summary(installed), "ok mutation");
    auto seen = rig.scheduler->seen();
    // The files are published by the service, and the registration is the one step that goes to
    // the scheduler.
    ASSERT_EQ(seen.size(), 1u);
    const auto& reg = std::get<action::MibBundleRegistration>(seen[0]).registration;
    EXPECT_EQ(reg.bundle_sha256, report.bundle_sha256);
    EXPECT_EQ(reg.file_count, 11u);
    EXPECT_EQ(reg.validator_version, "2.30.0-alpha.2");
    EXPECT_EQ(reg.provenance.kind, "local_upload");
    ASSERT_EQ(reg.modules.size(), 11u);
    EXPECT_EQ(reg.modules.front().name, "MOD-A-MIB");
    EXPECT_EQ(reg.modules.back().name, "MOD-K-MIB");

    const std::string digest = report.bundle_sha256;
    // A bool formats as `true` or `false`, which is valid JSON as it stands.
    auto toggle = [&](bool enabled) {
        return summary(rig.answer(
            fmt::format(R"({{"version":1,"command":"mib_bundle_enablement_update","bundle_sha256":"{}","enabled":{}}})",
                        digest, enabled)));
    };
    EXPECT_EQ(toggle(true), "ok mutation");
    EXPECT_EQ(summary(rig.answer(fmt::format(
                  R"({{"version":1,"command":"mib_bundle_enablement_update","bundle_sha256":"{}","enabled":true}})",
                  std::string(64, 'e')))),
              fmt::format("not_found: MIB bundle {} was not found", std::string(64, 'e')));
    // A catalogue row that disagrees with the manifest is refused.
    {
        std::lock_guard lock(catalogue.mutex);
        // The manifest lists 11 files, so 12 makes the row disagree with it. The value is put back
        // afterwards, so that the next refusal can come from the altered source alone.
        catalogue.rows[digest].file_count = 12;
    }
    EXPECT_EQ(toggle(true), "repository_error: " + records::catalogue_mismatch_message(digest));
    {
        std::lock_guard lock(catalogue.mutex);
        catalogue.rows[digest].file_count = 11;
    }
    // An altered source in the library fails verification; disabling is not checked.
    bool altered = false;
    for (const auto& e : fs::recursive_directory_iterator(rig.dir() / "mibs" / "sha256" / digest)) {
        if (!altered && e.is_regular_file() && e.path().parent_path().filename() == "sources") {
            // Adds write permission for the owner and leaves the other bits as they are, so that
            // the append below can open the installed file even if it was stored read-only.
            fs::permissions(e.path(), fs::perms::owner_write, fs::perm_options::add);
            std::ofstream(e.path(), std::ios::app) << "tampered";
            altered = true;
        }
    }
    // Without this check a changed library layout would leave each source untouched, and the
    // failure below would point at the verification instead of at the search.
    ASSERT_TRUE(altered);
    EXPECT_TRUE(toggle(true).starts_with(
        fmt::format("repository_error: MIB bundle {} failed integrity verification: ", digest)))
        << toggle(true);
    // A damaged bundle can still be switched off, although it can no longer be switched on.
    EXPECT_EQ(toggle(false), "ok mutation");
    // The refused requests, for the unknown digest, the mismatched row and the altered source,
    // were stopped in the service and add nothing to the count.
    EXPECT_EQ(rig.scheduler->seen().size(), 3u);  // registration, one enable, one disable
}

}  // namespace
}  // namespace corvane::control
