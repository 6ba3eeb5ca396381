// One record of each family written compact and pretty, compared byte for
// byte with python3's json module writing the same value, spelled out here
// independently as a Python literal.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "libs/records/records.hpp"

namespace corvane::records {
namespace {

// Checks the JSON writer against an independent one. Each test fills a record in C++ and hands it,
// with the same value spelled as a Python literal, to expect_same_as_python. That helper has
// python_dump run a temporary script, then compares the compact and pretty texts byte for byte.
// Key order, escapes, number forms and null handling are therefore all fixed by the literals, and
// a changed record needs its literal changed too. Without the interpreter at this path the tests
// are skipped, not failed.
constexpr const char* python = "/usr/bin/python3";

// Both texts come from one run over the same value, so they cannot differ in content, only in
// layout.
struct PythonDump {
    std::string compact;
    std::string pretty;
};

// Runs python3 over the literal; the two texts come back separated by a NUL.
std::optional<PythonDump> python_dump(const std::string& literal) {
    // A writable array is needed because mkstemp replaces the six X characters in place. The
    // resulting unique name keeps parallel test runs apart.
    char path[] = "/tmp/corvane-records-golden-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return std::nullopt;
    // The descriptor served only to create the file; the stream below opens it again by name.
    close(fd);
    {
        // The inner block matters: leaving it closes and flushes the stream, so python reads the
        // whole script.
        std::ofstream script(path);
        // The literal follows "value = " directly, so it has to open its brace on its first line
        // to be able to span several. ensure_ascii=False keeps non-ASCII text as characters, and
        // writing encoded bytes makes the output independent of the locale. JSON escapes control
        // characters inside strings, so the NUL between the texts cannot occur within either of
        // them.
        script << "import json, sys\n"
               << "value = " << literal << "\n"
               << "out = json.dumps(value, ensure_ascii=False, separators=(',', ':'))\n"
               << "out += '\\0' + json.dumps(value, ensure_ascii=False, indent=2)\n"
               << "sys.stdout.buffer.write(out.encode('utf-8'))\n";
    }
    // Both parts reach the shell unquoted, so neither may contain a space or a shell character.
    std::string command = std::string(python) + " " + path;
    FILE* p = popen(command.c_str(), "r");
    std::string out;
    if (p) {
        // The chunks are appended by length, since treating the buffer as a C string would stop at
        // the separating NUL.
        char buf[4096];
        std::size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        // A script error gives a non-zero status. Clearing the output drops any partial text, and
        // the search for the NUL then reports the failure, as it also does when popen itself
        // failed.
        if (pclose(p) != 0) out.clear();
    }
    // Removed before the returns below, so the script is deleted on failure as well as on success.
    unlink(path);
    auto nul = out.find('\0');
    if (nul == std::string::npos) return std::nullopt;
    return PythonDump{out.substr(0, nul), out.substr(nul + 1)};
}

// Returns void because the skip and assert macros leave by a plain return. They end only this
// function, not the calling test, so the call belongs last in a test.
template <class T>
void expect_same_as_python(const T& record, const std::string& literal) {
    if (access(python, X_OK) != 0) GTEST_SKIP() << "SKIPPED: " << python << " is not installed";
    // Python dictionaries keep the order in which keys are written, so the literal must list its
    // keys in the order the record writes them.
    auto expected = python_dump(literal);
    ASSERT_TRUE(expected.has_value()) << "python3 failed on:\n" << literal;
    EXPECT_EQ(json::to_compact(record), expected->compact);
    EXPECT_EQ(json::to_pretty(record), expected->pretty);
    // The value form writes the same text.
    EXPECT_EQ(json::to_compact(json::to_value(record)), expected->compact);
}

TEST(RecordGolden, DevicePage) {
    DeviceSummary named;
    named.id = 42;
    named.mac_address = "00:1a:2b:3c:4d:5e";
    // The literal is split after \xBC because a hex escape takes every hex digit that follows, and
    // the c of "ck" would be read as part of it. The quote and backslash must come out escaped,
    // the slash and the accented letters as they are.
    named.display_name =
        "Caf\xC3\xA9 \"core\" \\ r\xC3\xBC"
        "ck/1 \xE2\x9C\x93";
    named.current_address = "198.51.100.7";
    named.interface = "eth0";
    named.reachable = true;
    named.snmp_available = true;
    // The largest unsigned 64-bit value, which would turn negative in a signed type and lose
    // digits in a double.
    named.last_seen_ms = 18446744073709551615ull;
    named.scan_status = "partial";
    named.vendor = DeviceVendor{"assigned", "Acme \xE6\x97\xA5\xE6\x9C\xAC", "MA-L", "001A2B"};
    named.pinned = true;
    named.tags = {"core", "rack:1"};
    named.monitoring_level = MonitoringLevel::critical;
    named.role = DeviceRole::access_point;
    // Only a few fields are set, so the expected text also fixes the defaults: unset optionals as
    // null, an empty tag list, level observed and role unassigned.
    DeviceSummary bare;
    bare.id = 7;
    bare.mac_address = "02:00:00:00:00:01";
    bare.last_seen_ms = 0;
    bare.scan_status = "success";
    bare.vendor = DeviceVendor{"locally_administered", std::nullopt, std::nullopt, std::nullopt};
    // The total is written as given, 12 here with two devices listed; it is not counted from the
    // list.
    DevicePage page{{named, bare}, 12, DevicePageCursor{DeviceSort::name, "caf\xC3\xA9", 5, 7}};
    expect_same_as_python(page, R"py({
  "devices": [
    {"id": 42, "mac_address": "00:1a:2b:3c:4d:5e", "display_name": "Café \"core\" \\ rück/1 ✓",
     "current_address": "198.51.100.7", "interface": "eth0", "reachable": True, "snmp_available": True,
     "last_seen_ms": 18446744073709551615, "scan_status": "partial",
     "vendor": {"status": "assigned", "name": "Acme 日本", "registry": "MA-L", "prefix": "001A2B"},
     "pinned": True, "tags": ["core", "rack:1"], "monitoring_level": "critical", "role": "access_point"},
    {"id": 7, "mac_address": "02:00:00:00:00:01", "display_name": None, "current_address": None,
     "interface": None, "reachable": False, "snmp_available": False, "last_seen_ms": 0, "scan_status": "success",
     "vendor": {"status": "locally_administered", "name": None, "registry": None, "prefix": None},
     "pinned": False, "tags": [], "monitoring_level": "observed", "role": "unassigned"},
  ],
  "total_matching": 12,
  "next_cursor": {"sort": "name", "primary_value": "café", "last_seen_ms": 5, "id": 7},
})py");
}

TEST(RecordGolden, EventPage) {
    EventRecord labelled;
    labelled.id = 9;
    labelled.kind = "vendor_changed";
    labelled.severity = "info";
    labelled.occurred_at_ms = 1700000000000;
    labelled.device_id = 3;
    // The escapes reach the JSON parser undecoded because the string is raw. On writing, the tab
    // and the controls below 0x20 become escapes again, while the delete character is output as a
    // plain byte.
    labelled.details = *json::parse(
        R"({"current":{"name":null,"prefix":null,"registry":null,"status":"unknown"},"mac_address":"00:1a:2b:3c:4d:5e",)"
        R"("note":"tab\there \u0001 \u001f del\u007f","previous":{"name":"Acme","prefix":"001A2B","registry":"MA-L","status":"assigned"}})");
    labelled.acknowledged_at_ms = 1700000001000;
    labelled.acknowledged_by = "admin";
    labelled.device_name = "printer";
    labelled.device_mac_address = "00:1a:2b:3c:4d:5e";
    // Unset optionals are written in two ways: device_id and the acknowledgement members appear as
    // null, but device_name and device_mac_address are left out entirely.
    EventRecord bare;
    bare.id = 8;
    bare.kind = "scan_failed";
    bare.severity = "warning";
    bare.occurred_at_ms = 1;
    bare.scan_run_id = -5;
    // A default JSON value is null, so details is present as null and not as an empty object.
    bare.details = json::Value();
    EventPage page{{labelled, bare}, 8};
    expect_same_as_python(page, R"py({
  "events": [
    {"id": 9, "kind": "vendor_changed", "severity": "info", "occurred_at_ms": 1700000000000, "device_id": 3,
     "scan_run_id": None,
     "details": {"current": {"name": None, "prefix": None, "registry": None, "status": "unknown"},
                 "mac_address": "00:1a:2b:3c:4d:5e", "note": "tab\there \u0001 \u001f del\u007f",
                 "previous": {"name": "Acme", "prefix": "001A2B", "registry": "MA-L", "status": "assigned"}},
     "acknowledged_at_ms": 1700000001000, "acknowledged_by": "admin", "device_name": "printer",
     "device_mac_address": "00:1a:2b:3c:4d:5e"},
    {"id": 8, "kind": "scan_failed", "severity": "warning", "occurred_at_ms": 1, "device_id": None,
     "scan_run_id": -5, "details": None, "acknowledged_at_ms": None, "acknowledged_by": None},
  ],
  "next_before_id": 8,
})py");
}

TEST(RecordGolden, EventFilter) {
    // The false is a set value and must be written as false; only the unset members become null.
    EventFilter filter{std::nullopt, "device_discovered", std::nullopt, false, 100};
    expect_same_as_python(filter, R"py({"device_id": None, "kind": "device_discovered", "severity": None,
                                       "acknowledged": False, "before_id": 100})py");
}

TEST(RecordGolden, ScanPage) {
    // Positional values: id, interface, collector, status, start, finish, result count, issues.
    // The messages hold a line break and quotes to exercise escaping inside nested records.
    ScanRunSummary run{5,
                       "eth0",
                       "snmp",
                       "partial",
                       1000,
                       2000,
                       3,
                       {ScanIssueRecord{"198.51.100.9", "timeout after 2 s\nretrying"},
                        ScanIssueRecord{std::nullopt, "walk \"ended\" early"}}};
    // An empty issue list must be written as [] in the pretty form too, with no line break between
    // the brackets.
    ScanRunSummary clean{4, "eth1", "arp", "success", 10, 10, 0, {}};
    ScanPage page{{run, clean}, std::nullopt};
    expect_same_as_python(page, R"py({
  "scans": [
    {"id": 5, "interface": "eth0", "collector": "snmp", "status": "partial", "started_at_ms": 1000,
     "finished_at_ms": 2000, "result_count": 3,
     "issues": [{"target": "198.51.100.9", "message": "timeout after 2 s\nretrying"},
                {"target": None, "message": "walk \"ended\" early"}]},
    {"id": 4, "interface": "eth1", "collector": "arp", "status": "success", "started_at_ms": 10,
     "finished_at_ms": 10, "result_count": 0, "issues": []},
  ],
  "next_before_id": None,
})py");
}

TEST(RecordGolden, DatabaseHealth) {
    // Fields not set below keep their defaults, which the literal spells out. Most are zero or
    // null, but the update interval is 168 hours and the last attempt status is "never".
    DatabaseHealth health;
    health.schema_version = 26;
    health.integrity_check = "ok";
    health.counts.devices = 3;
    health.counts.mib_bundles = 1;
    health.oui_registry.retrieved_at_ms = 1;
    health.oui_registry.sha256 = std::string(64, 'a');
    health.oui_registry.ma_l_count = 30000;
    health.oui_registry.source_urls = {"https://a.test/oui.csv", "https://a.test/mam.csv", "https://a.test/oui36.csv"};
    health.oui_registry.update.policy = "connected";
    health.oui_registry.update.last_error_message = "status 503 \xE2\x80\x94 later";
    RetentionPolicy& p = health.storage.policy;
    // The limits run from 1 to 18 so that each has its own value, and two swapped members would
    // show in the output. The enumerator default_ is written as "default".
    p = RetentionPolicy{
        RetentionProfile::default_, 268435456, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 500};
    // This copies the counts, so it has to come after they are set above; later changes to
    // health.counts would not reach storage.
    health.storage.counts = health.counts;
    health.storage.utilization_percent = 100;
    health.storage.pressure = StoragePressure::critical;
    health.storage.ceiling_converging = true;
    health.storage.maintenance.last_started_at_ms = 77;
    health.storage.maintenance.more_eligible = true;
    // Kept as one text because the same counts object appears twice in the output, at the top
    // level and under storage.
    const std::string counts =
        R"py({"devices": 3, "addresses": 0, "scan_runs": 0, "observations": 0, "scan_issues": 0, "snmp_values": 0,
              "events": 0, "managed_identities": 0, "managed_interfaces": 0, "lldp_neighbors": 0,
              "bridge_forwarding_entries": 0, "vlan_forwarding_entries": 0, "ip_neighbors": 0, "ip_routes": 0,
              "topology_nodes": 0, "topology_interfaces": 0, "topology_edges": 0, "mib_bundles": 1})py";
    expect_same_as_python(health, R"py({"schema_version": 26, "integrity_check": "ok", "counts": )py" + counts +
                                      R"py(,
  "oui_registry": {"retrieved_at_ms": 1, "sha256": ")py" +
                                      std::string(64, 'a') + R"py(", "ma_l_count": 30000,
    "ma_m_count": 0, "ma_s_count": 0, "duplicate_rows": 0, "conflicting_rows": 0,
    "source_urls": ["https://a.test/oui.csv", "https://a.test/mam.csv", "https://a.test/oui36.csv"],
    "update": {"policy": "connected", "update_interval_hours": 168, "last_attempt_started_at_ms": None,
               "last_attempt_finished_at_ms": None, "last_attempt_status": "never",
               "last_error_message": "status 503 — later", "next_attempt_at_ms": None, "consecutive_failures": 0}},
  "storage": {
    "policy": {"profile": "default", "maximum_database_bytes": 268435456, "observation_retention_ms": 1,
               "scan_run_retention_ms": 2, "device_retention_ms": 3, "event_retention_ms": 4,
               "topology_evidence_retention_ms": 5, "max_observations": 6, "max_scan_runs": 7, "max_devices": 8,
               "max_events": 9, "max_gateway_evidence": 10, "max_lldp_evidence": 11, "max_bridge_evidence": 12,
               "max_vlan_evidence": 13, "max_ip_neighbor_evidence": 14, "max_ip_route_evidence": 15,
               "max_addresses_per_device": 16, "max_snmp_values": 17, "max_snmp_oids_per_device": 18,
               "prune_batch_size": 500},
    "counts": )py" + counts + R"py(,
    "policy_updated_at_ms": 0, "database_file_bytes": 0, "wal_file_bytes": 0, "page_size_bytes": 0,
    "allocated_pages": 0, "reclaimable_pages": 0, "maximum_pages": 0, "allocated_bytes": 0, "used_bytes": 0,
    "reclaimable_bytes": 0, "configured_maximum_bytes": 0, "maximum_bytes": 0, "ceiling_converging": True,
    "utilization_percent": 100, "pressure": "critical",
    "maintenance": {"last_started_at_ms": 77, "last_finished_at_ms": None, "last_rows_removed": 0,
                    "more_eligible": True, "last_incremental_vacuum_pages": 0, "last_error": None}}})py");
}

TEST(RecordGolden, DeviceIdentityUpdate) {
    // The notes keep their CR LF and tab: they are written as escapes, with no change to the line
    // endings.
    DeviceIdentityUpdate update{"Front desk", "line one\r\nline two\ttabbed", std::nullopt, true,
                                {"a", "b:c"}, DeviceRole::iot_device};
    expect_same_as_python(update, R"py({"display_name": "Front desk", "notes": "line one\r\nline two\ttabbed",
        "management_url": None, "pinned": True, "tags": ["a", "b:c"], "role": "iot_device"})py");
}

TEST(RecordGolden, DeviceListFilter) {
    DeviceListFilter filter;
    // The percent sign and underscore pass through unchanged, as search text is not escaped for
    // pattern matching in the JSON form.
    filter.search = "50%_off";
    filter.reachable = true;
    // The enumerator ends in an underscore because switch is a C++ keyword; the written text is
    // plain "switch".
    filter.role = DeviceRole::switch_;
    expect_same_as_python(filter, R"py({"search": "50%_off", "tag": None, "vendor": None, "reachable": True,
        "monitoring_level": None, "role": "switch", "sort": "last_seen"})py");
}

TEST(RecordGolden, NotificationProviderStatus) {
    NotificationProviderStatus status{"webhook", "warning", 2, 1, 0, 1234, std::nullopt, "HTTP 500 \x08\x0c"};
    expect_same_as_python(status, R"py({"provider": "webhook", "minimum_severity": "warning",
        "pending_deliveries": 2, "retrying_deliveries": 1, "exhausted_deliveries": 0, "last_delivered_at_ms": 1234,
        "next_retry_at_ms": None, "last_error": "HTTP 500 \b\f"})py");
}

TEST(RecordGolden, ManagedInterface) {
    // The two states differ, so exchanging the administrative and operational members would be
    // noticed.
    ManagedInterface row{3,
                         "ge-0/0/1",
                         std::nullopt,
                         6,
                         "00:1a:2b:3c:4d:5e",
                         topology::InterfaceStatus::up,
                         topology::InterfaceStatus::lower_layer_down,
                         99};
    expect_same_as_python(row, R"py({"interface_index": 3, "name": "ge-0/0/1", "description": None,
        "interface_type": 6, "physical_address": "00:1a:2b:3c:4d:5e", "admin_status": "up",
        "operational_status": "lower_layer_down", "observed_at_ms": 99})py");
}

}  // namespace
}  // namespace corvane::records
