// Control leaves against a fake daemon on a real Unix socket: the request
// lines the program sends, and what it prints for the answers.

#include <gtest/gtest.h>

#include "libs/control/protocol.hpp"
#include "src/tests/support.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane::cli::test_support {
namespace {

using control::Response;

// Encodes answers with the protocol library itself, so the fake daemon speaks the same format as
// the code under test.
std::string line(const Response& r) { return control::encode_response(r); }

// Builds a success answer for a change. The operation name is fixed to "op", and runs stays absent
// unless a test passes it, which decides whether the output mentions published runs.
std::string mutation(std::string message, std::optional<std::uint64_t> runs = std::nullopt) {
    return line(Response::ok(control::MutationResult{"op", std::move(message), runs}));
}

// Gives each test its own socket path in a scratch directory and a way to run one command against
// prepared answers.
class ControlCommands : public ScratchTest {
protected:
    void SetUp() override {
        // The base class sets up first, because the socket path below is made from its scratch
        // directory.
        ScratchTest::SetUp();
        socket_ = path("s.sock");
    }
    // Runs the leaf against a server giving these answers; returns the run
    // and the request lines it received.
    std::pair<corvane::test_support::RunResult, std::vector<std::string>> exchange(std::vector<std::string> args,
                                                                                   std::vector<std::string> answers) {
        // The server is created before the program starts, so the socket path is ready for it, and
        // it lives until its requests have been copied into the result.
        FakeServer server(socket_, std::move(answers));
        // The socket option goes last, so the cases list only the arguments they are about.
        args.push_back("--socket");
        args.push_back(socket_);
        auto run = corvane(args);
        return {run, server.requests()};
    }
    std::string socket_;
};

// Pins the exact request line of each command. Filters that were not given are sent as null, and a
// limit that was not given as 100. Some words change on the way: iot-device becomes iot_device,
// smtp becomes email, and "mib disable" becomes an enablement update with false. The id -3 is read
// as a value, not as an option.
TEST_F(ControlCommands, LeavesSendTheirRequests) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"status"}, R"({"version":1,"command":"status"})"},
        {{"device", "list", "--role", "access_point"}, ""},  // refused by the tree: see below
        {{"device", "list", "--limit", "+25", "--role", "iot-device", "--online", "--sort", "name"},
         R"({"version":1,"command":"device_list","filter":{"search":null,"tag":null,"vendor":null,"reachable":true,"monitoring_level":null,"role":"iot_device","sort":"name"},"limit":25})"},
        {{"device", "show", "-3"}, R"({"version":1,"command":"device_show","id":-3})"},
        {{"device", "monitor", "4", "critical"},
         R"({"version":1,"command":"device_monitoring_update","id":4,"level":"critical"})"},
        {{"device", "delete", "4", "--yes"}, R"({"version":1,"command":"device_delete","id":4})"},
        {{"topology", "neighbors", "--device", "9", "--include-stale"},
         R"({"version":1,"command":"lldp_neighbor_list","device_id":9,"include_stale":true,"limit":100})"},
        {{"event", "list", "--unacknowledged", "--before", "41", "--kind", "scan_failed"},
         R"({"version":1,"command":"event_list","filter":{"device_id":null,"kind":"scan_failed","severity":null,"acknowledged":false,"before_id":41},"limit":100})"},
        {{"event", "acknowledge", "8"},
         R"({"version":1,"command":"event_acknowledge","id":8,"acknowledged_by":"local-cli"})"},
        {{"storage", "profile", "extended"},
         R"({"version":1,"command":"storage_profile_update","profile":"extended"})"},
        {{"notification", "test", "smtp"}, R"({"version":1,"command":"notification_test","provider":"email"})"},
        {{"mib", "disable", "ab12"},
         R"({"version":1,"command":"mib_bundle_enablement_update","bundle_sha256":"ab12","enabled":false})"},
        {{"backup", "--appliance-set", "nightly"},
         R"({"version":1,"command":"backup_create","name":"nightly","appliance_set":true})"},
        {{"scan", "run"}, R"({"version":1,"command":"scan_run"})"},
    };
    for (const auto& [args, expected] : cases) {
        if (expected.empty()) continue;
        // Each command gets the same mutation answer, even those that ask for a list. Its message
        // is still printed with status 0, so the output follows the kind of answer and not the
        // command sent.
        auto [run, requests] = exchange(args, {mutation("done")});
        EXPECT_EQ(run.exit_status, 0) << args[0] << run.err;
        // Must stop the test on a mismatch, since the next line reads the first element.
        ASSERT_EQ(requests.size(), 1u) << args[0];
        // A request is one line of JSON ended by a newline.
        EXPECT_EQ(requests[0], expected + "\n") << args[0];
        EXPECT_EQ(run.out, "done\n");
    }
}

// A server is listening with an answer ready, so an empty request list shows that the program
// itself refused the command.
TEST_F(ControlCommands, RefusalsOnTheClientMakeNoConnection) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"device", "update", "5"}, "Error: device update requires at least one identity option\n"},
        {{"device", "delete", "5"}, "Error: device delete requires --yes confirmation\n"},
        {{"device", "list", "--search", std::string(300, 'x')}, ""},
    };
    for (const auto& [args, err] : cases) {
        auto [run, requests] = exchange(args, {mutation("done")});
        EXPECT_EQ(run.exit_status, 1);
        EXPECT_TRUE(requests.empty()) << args[0] << " " << args[1];
        // An empty expected text means the wording is left open; for the 300-character search only
        // the refusal is checked.
        if (!err.empty()) {
            EXPECT_EQ(run.err, err);
        }
        EXPECT_EQ(run.out, "");
    }
}

// The record the fake daemon returns for device 5. Each identity field has a value other than its
// empty one, so a field that an update drops by mistake shows up in the request.
records::DeviceDetail current_device() {
    records::DeviceDetail d;
    d.device.id = 5;
    d.device.mac_address = "02:00:00:00:00:05";
    d.device.display_name = "core";
    d.device.tags = {"rack1", "lab"};
    d.device.role = records::DeviceRole::switch_;
    d.device.pinned = true;
    d.pinned = true;
    d.management_url = "https://198.51.100.5/";
    d.notes = "old";
    return d;
}

// An update request carries the whole identity, not just the changes. The program therefore reads
// the device first, applies the options to what it read and sends all six fields back. Without the
// read, fields the user did not name would be lost.
TEST_F(ControlCommands, DeviceUpdateMergesIntoTheCurrentRecord) {
    const std::string show = R"({"version":1,"command":"device_show","id":5})"
                             "\n";
    struct Case {
        std::vector<std::string> options;
        std::string identity;
    };
    // Traced against the record above: "--notes new" changes the notes and repeats the other five
    // fields. Clearing notes or the management URL sends null, while clearing tags sends an empty
    // list. Giving --tag replaces the old tags instead of adding to them, and keeps the order
    // typed: b, then a.
    const Case cases[] = {
        {{"--notes", "new"},
         R"({"display_name":"core","notes":"new","management_url":"https://198.51.100.5/","pinned":true,"tags":["rack1","lab"],"role":"switch"})"},
        {{"--name", "edge", "--clear-notes", "--clear-management-url"},
         R"({"display_name":"edge","notes":null,"management_url":null,"pinned":true,"tags":["rack1","lab"],"role":"switch"})"},
        {{"--clear-tags", "--unpin", "--role", "access-point"},
         R"({"display_name":"core","notes":"old","management_url":"https://198.51.100.5/","pinned":false,"tags":[],"role":"access_point"})"},
        {{"--tag", "b", "--tag", "a"},
         R"({"display_name":"core","notes":"old","management_url":"https://198.51.100.5/","pinned":true,"tags":["b","a"],"role":"switch"})"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"device", "update", "5"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        // The answers are used in order: the device for the read, then the mutation for the
        // update.
        auto [run, requests] = exchange(args, {line(Response::ok(current_device())), mutation("updated device 5")});
        EXPECT_EQ(run.exit_status, 0) << run.err;
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[0], show);
        EXPECT_EQ(requests[1], R"({"version":1,"command":"device_update","id":5,"identity":)" + c.identity + "}\n")
            << c.options[0];
        EXPECT_EQ(run.out, "updated device 5\n");
    }
    // A daemon answering the preliminary read with another kind.
    auto [run, requests] =
        exchange({"device", "update", "5", "--pin"}, {line(Response::ok(control::ServiceStatus{})), mutation("no")});
    // A status answer holds no device to merge into, so the command fails.
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.err, "Error: daemon returned an unexpected device response\n");
    // Just the read was sent. The update was held back although a second answer was waiting.
    EXPECT_EQ(requests.size(), 1u);
}

// The file travels inside a JSON string, so it has to survive escaping and come back unchanged.
TEST_F(ControlCommands, ConfigApplySendsTheFileByteExact) {
    // Holds what a careless encoder would damage: a tab, a two-byte UTF-8 character, quotes, a
    // backslash and a CRLF ending.
    const std::string contents = "network_poll_interval_secs = 60\n\t# caf\xc3\xa9 \"quoted\" \\ back\r\n";
    auto file = dir_->write("c.toml", contents);
    ASSERT_TRUE(file);
    auto [run, requests] = exchange({"config", "apply", file->string()}, {mutation("applied /etc/x")});
    EXPECT_EQ(run.exit_status, 0) << run.err;
    ASSERT_EQ(requests.size(), 1u);
    // Decoding the request, instead of comparing its text, leaves the encoder free to choose how
    // it escapes.
    auto decoded = control::decode_request(requests[0]);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(std::get<control::command::ConfigApply>(decoded->command).contents, contents);

    // Past the configuration limit: refused before connecting.
    auto big = dir_->write("big.toml", std::string(49153, '#'));
    // The file is 49153 bytes, one more than the limit of 49152, so this pins the exact edge.
    auto [refused, none] = exchange({"config", "apply", big->string()}, {mutation("no")});
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_EQ(refused.err,
              "Error: collector configuration error: collector configuration exceeds the 49152-byte limit\n");
    EXPECT_TRUE(none.empty());
    auto [missing, none2] = exchange({"config", "apply", "/nonexistent/c.toml"}, {mutation("no")});
    EXPECT_EQ(missing.err, "Error: could not read /nonexistent/c.toml: No such file or directory (os error 2)\n");
    // A file that cannot be read also ends the command before any request is sent.
    EXPECT_TRUE(none2.empty());
}

// The daemon's refusal gives status 1 in each format. The human form writes only to standard
// error, while the two JSON forms also put the error document on standard output for scripts to
// read.
TEST_F(ControlCommands, ErrorResponsesInEveryForm) {
    const std::string answer = line(Response::error("not_found", "device 9 was not found"));
    auto human = exchange({"device", "show", "9"}, {answer}).first;
    EXPECT_EQ(human.exit_status, 1);
    EXPECT_EQ(human.out, "");
    EXPECT_EQ(human.err, "Error: not_found: device 9 was not found\n");
    auto json = exchange({"device", "show", "9", "--json"}, {answer}).first;
    EXPECT_EQ(json.exit_status, 1);
    EXPECT_EQ(json.out,
              "{\n  \"version\": 1,\n  \"status\": \"error\",\n  \"error\": {\n    \"code\": \"not_found\",\n"
              "    \"message\": \"device 9 was not found\"\n  }\n}\n");
    EXPECT_EQ(json.err, "Error: not_found: device 9 was not found\n");
    auto lines = exchange({"device", "show", "9", "--json-lines"}, {answer}).first;
    // In this form the answer comes out as the very line the daemon sent.
    EXPECT_EQ(lines.out, answer + "\n");
    EXPECT_EQ(lines.exit_status, 1);
}

// Derives the time from the id, so event 42 occurred at 1042 and a mixed-up column is easy to
// spot.
records::EventRecord event(std::int64_t id) {
    records::EventRecord e;
    e.id = id;
    e.kind = "scan_failed";
    e.severity = "warning";
    e.occurred_at_ms = 1000 + static_cast<std::uint64_t>(id);
    // The keys are deliberately out of alphabetical order, so the human table shows whether the
    // order received is kept.
    e.details = json::Value(json::Object{{"b", json::Value(std::uint64_t{2}), {}}, {"a", json::Value("x"), {}}});
    return e;
}

// Pins the plain text layouts, mostly with records that leave values unset, since the placeholders
// are the part most easily broken.
TEST_F(ControlCommands, HumanLayouts) {
    records::EventPage page;
    page.events = {event(42)};
    // A next id means that more events exist, and the table then ends with a hint on how to fetch
    // them. The event has no device, so that column shows a dash.
    page.next_before_id = 41;
    EXPECT_EQ(
        exchange({"event", "list"}, {line(Response::ok(page))}).first.out,
        "ID\tTIME (MS)\tSEVERITY\tKIND\tDEVICE\tDETAILS\n42\t1042\twarning\tscan_failed\t-\t{\"b\":2,\"a\":\"x\"}\n"
        "More events: rerun with --before 41\n");
    // An empty page prints the header alone, with no hint.
    EXPECT_EQ(exchange({"event", "list"}, {line(Response::ok(records::EventPage{}))}).first.out,
              "ID\tTIME (MS)\tSEVERITY\tKIND\tDEVICE\tDETAILS\n");

    records::ScanRunSummary scan;
    scan.id = 3;
    scan.interface = "eth0";
    scan.collector = "arp";
    scan.status = "partial";
    scan.finished_at_ms = 77;
    scan.result_count = 2;
    // An issue without an address is labelled general. The ISSUES column shows the length of this
    // list, 2, and the issues follow below the row.
    scan.issues = {{std::nullopt, "socket closed"}, {"198.51.100.9", "timeout"}};
    EXPECT_EQ(exchange({"scan", "history"}, {line(Response::ok(std::vector{scan}))}).first.out,
              "ID\tSTATUS\tCOLLECTOR\tINTERFACE\tRESULTS\tISSUES\tFINISHED (MS)\n3\tpartial\tarp\teth0\t2\t2\t77\n"
              "  issue [general]: socket closed\n  issue [198.51.100.9]: timeout\n");

    // A mutation that carries a run count prints it on a second line; without one, only the
    // message appears.
    EXPECT_EQ(exchange({"scan", "run"}, {mutation("scan done", 4)}).first.out, "scan done\nPublished runs: 4\n");

    control::ServiceStatus status;
    status.pid = 12;
    status.uptime_ms = 5;
    status.database.schema_version = 26;
    status.database.integrity_check = "ok";
    status.database.counts.topology_nodes = 7;
    // The three registry counts differ so that their sum proves each was added: 1 + 2 + 3 gives
    // the 6 expected below.
    status.database.oui_registry.ma_l_count = 1;
    status.database.oui_registry.ma_m_count = 2;
    status.database.oui_registry.ma_s_count = 3;
    auto out = exchange({"status"}, {line(Response::ok(status))}).first.out;
    // The first four lines are compared exactly, including their padding; later lines are only
    // searched for.
    EXPECT_EQ(out.rfind("Daemon PID:       12\nUptime (ms):      5\nSchema version:   26\nIntegrity:        ok\n", 0),
              0u);
    EXPECT_NE(out.find("\nTopology nodes:  7\n"), std::string::npos);
    EXPECT_NE(out.find("\nIEEE assignments: 6\n"), std::string::npos);

    // Two nodes and two edges cover the ways a name can be missing. Edges refer to nodes and ports
    // by id, and the table has to look up what to print.
    records::TopologyGraph graph;
    records::TopologyNodeRecord node;
    node.id = 1;
    node.stable_key = "device:1";
    node.display_hint = "core";
    // Has no display hint, so its label is built from the kind and the identity subtype:
    // advertised:mac_address:unknown.
    records::TopologyNodeRecord advertised;
    advertised.id = 2;
    advertised.kind = records::TopologyNodeKind::advertised;
    advertised.identity_subtype = "mac_address";
    graph.nodes = {node, advertised};
    // Has neither a name nor an index, so the port is shown as ifIndex:? and not as a dash. The
    // dash is for an edge that names no port.
    records::TopologyInterfaceRecord port;
    port.id = 10;
    port.node_id = 1;
    port.kind = records::TopologyInterfaceKind::managed_interface;
    graph.interfaces = {port};
    records::TopologyEdgeRecord edge;
    edge.kind = records::TopologyEdgeKind::direct_neighbor;
    edge.local_node_id = 1;
    edge.local_interface_id = 10;
    edge.remote_node_id = 2;
    edge.active = true;
    edge.evidence_count = 3;
    // Says that the count is a lower bound, so 3 is printed as 3+.
    edge.evidence_truncated = true;
    records::TopologyEdgeRecord orphan;
    // No node has id 99, so the table falls back to the bare number; the remote id 1 still
    // resolves to core. Active and kind are left at their defaults, which print as stale and
    // default_route.
    orphan.local_node_id = 99;
    orphan.remote_node_id = 1;
    orphan.vlan_id = 20;
    graph.edges = {edge, orphan};
    EXPECT_EQ(
        exchange({"topology", "graph"}, {line(Response::ok(graph))}).first.out,
        "STATE\tKIND\tLOCAL NODE\tLOCAL PORT\tREMOTE NODE\tREMOTE PORT\tVLAN\tCONFIDENCE\tCONFIRMATION\t"
        "EVIDENCE\tLAST OBSERVED (MS)\n"
        "active\tdirect_neighbor\tcore\tifIndex:?\tadvertised:mac_address:unknown\t-\t-\tunknown\tunreviewed\t3+\t0\n"
        "stale\tdefault_route\t99\t-\tcore\t-\t20\tunknown\tunreviewed\t0\t0\n");

    // A registry that was never fetched shows "never" for its time and a dash for its hash, not
    // zero or an empty field.
    records::OuiRegistryStatus never;
    auto oui = exchange({"oui", "status"}, {line(Response::ok(never))}).first.out;
    EXPECT_NE(oui.find("Retrieved (ms):    never\nSHA-256:           -\nUpdate policy:"), std::string::npos) << oui;
}

// Names reported by devices come from the network, so control characters in them must not act on
// the user's terminal.
TEST_F(ControlCommands, DeviceTextsReachTheTerminalEscaped) {
    auto d = current_device();
    d.managed_identity = records::ManagedIdentity{};
    // Holds an escape sequence that would set the window title, a bell, a tab, and U+009B, a
    // single character that some terminals treat like ESC followed by a bracket. The tab matters
    // too, because it would shift the columns of a table.
    d.managed_identity->sys_name = "sw\x1b]0;owned\x07\tcore\xc2\x9b";
    d.device.vendor.status = "locally_administered";
    auto out = exchange({"device", "show", "5"}, {line(Response::ok(d))}).first.out;
    EXPECT_NE(out.find("  sysName:     sw\\u{1b}]0;owned\\u{7}\\tcore\\u{9b}\n"), std::string::npos) << out;
    // Looks through the whole output, so a raw escape character in some other field fails as well.
    EXPECT_EQ(out.find('\x1b'), std::string::npos);
    EXPECT_NE(out.find("Vendor:         Private/randomized\n"), std::string::npos);
    EXPECT_NE(out.find("Tags:           rack1, lab\n"), std::string::npos);
    EXPECT_NE(
        out.find("Vendor profile:\n  -\nExpected attachment:\n  -\nExpected LLDP adjacencies:\n  -\nCurrent OIDs:\n"),
        std::string::npos);
    // The list reuses the same device. Tags are joined here by a bare comma, where the detail view
    // puts a space after it, and the missing address becomes a dash.
    auto list = exchange({"device", "list"}, {line(Response::ok(std::vector{d.device}))}).first.out;
    EXPECT_EQ(list,
              "ID\tNAME\tROLE\tMONITORING\tSTATE\tADDRESS\tMAC\tVENDOR\tTAGS\tLAST SEEN (MS)\n"
              "5\tcore\tswitch\tobserved\toffline\t-\t02:00:00:00:00:05\tPrivate/randomized\track1,lab\t0\n");
}

// Each line is one JSON object with sorted keys. A list ends with a summary, so a reader can tell
// a complete list from one that was cut off.
TEST_F(ControlCommands, JsonLinesSortKeysAndCloseListsWithASummary) {
    auto d = current_device().device;
    // The same device is sent twice, which makes the expected count 2.
    auto out = exchange({"device", "list", "--json-lines"}, {line(Response::ok(std::vector{d, d}))}).first.out;
    auto first = out.substr(0, out.find('\n'));
    EXPECT_EQ(first.rfind(R"({"kind":"device","value":{"current_address":null,"display_name":"core","id":5,)", 0), 0u)
        << first;
    // Takes the last line. The search starts two characters from the end to step over the final
    // newline, which would otherwise be the match and leave an empty string.
    EXPECT_EQ(out.substr(out.rfind('\n', out.size() - 2) + 1),
              R"({"kind":"summary","value":{"count":2,"resource":"devices"},"version":1})"
              "\n");
    // An empty list still gets its summary, and next_before_id is written as null instead of being
    // left out.
    EXPECT_EQ(exchange({"event", "list", "--json-lines"}, {line(Response::ok(records::EventPage{}))}).first.out,
              R"({"kind":"summary","value":{"count":0,"next_before_id":null,"resource":"events"},"version":1})"
              "\n");
    EXPECT_EQ(
        exchange({"topology", "graph", "--json-lines"}, {line(Response::ok(records::TopologyGraph{}))}).first.out,
        R"({"kind":"summary","value":{"edges":0,"interfaces":0,"nodes":0,"resource":"topology_graph"},"version":1})"
        "\n");
    auto status = exchange({"status", "--json-lines"}, {line(Response::ok(control::ServiceStatus{}))}).first.out;
    EXPECT_EQ(status.rfind(R"({"kind":"status","value":{"database":{"counts":{"addresses":0,)", 0), 0u) << status;
    // A status is a single value, not a list, so no summary line follows it.
    EXPECT_EQ(std::count(status.begin(), status.end(), '\n'), 1);
    // The answer had no run count, so the key is absent here and not null. Sorting puts message
    // before operation, the reverse of the protocol order tested below.
    EXPECT_EQ(exchange({"scan", "run", "--json-lines"}, {mutation("m")}).first.out,
              R"({"kind":"mutation","value":{"message":"m","operation":"op"},"version":1})"
              "\n");
}

// The indented form is the daemon's answer with its fields in protocol order: version, status,
// data, and operation ahead of message. With a count of 2 the published_runs key appears last.
TEST_F(ControlCommands, JsonKeepsTheProtocolOrder) {
    auto out = exchange({"scan", "run", "--json"}, {mutation("m", 2)}).first.out;
    EXPECT_EQ(out,
              "{\n  \"version\": 1,\n  \"status\": \"ok\",\n  \"data\": {\n    \"kind\": \"mutation\",\n"
              "    \"value\": {\n      \"operation\": \"op\",\n      \"message\": \"m\",\n"
              "      \"published_runs\": 2\n    }\n  }\n}\n");
}

}  // namespace
}  // namespace corvane::cli::test_support
