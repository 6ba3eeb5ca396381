// Recording scan runs: bounds, atomicity, device matching and the inventory
// events, checked in the file with the sqlite3 tool.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "libs/persistence/write/events.hpp"
#include "libs/persistence/store.hpp"
#include "libs/persistence/tests/support.hpp"

namespace corvane::persistence::sqlite {
namespace {

using collector::CollectorKind;
using collector::ScanRun;
using test_support::arp_sighting;
using test_support::scan_run;
using test_support::sqlite3_cli;
using test_support::TempDir;

// Publishes hand-built scan runs into a fresh store file and reads the resulting tables back with
// SQL. A run passes through limit checks, then its observations are matched to devices by
// normalized MAC address, which updates the current address and raises events that may fan out to
// notification deliveries. The tests hold that path to one rule above others: a refused run leaves
// nothing behind, however late the refusal comes. The event writer and the MAC normalizer are also
// called directly, where exact text and byte counts matter.
constexpr std::uint64_t record_t0 = 1'700'000'000'000;

using RecordFixture = test_support::StoreFile;

// Turns success into "ok", so one string comparison checks both the outcome and the exact message,
// and a failed check prints the error.
std::string error_of(const std::expected<void, collector::CollectorError>& r) {
    return r ? std::string("ok") : r.error().text();
}

// Makes `values` distinct OIDs, which matters because they are map keys and equal ones would
// merge. With 512 bytes wanted, the 9 bytes of "1.3.6.1.0" grow in pairs to 511 and the single
// digit completes 512. An `oid_bytes` of 0 adds no padding.
collector::SnmpObservation snmp_sighting(std::size_t values, std::size_t oid_bytes, std::size_t value_bytes) {
    collector::SnmpObservation o;
    o.interface = "lan0";
    o.ipv4_address = "10.0.0.1";
    o.mac_address = "02:00:00:00:00:01";
    for (std::size_t i = 0; i < values; ++i) {
        // Padded to `oid_bytes` with ".1" pairs and one more digit.
        std::string oid = fmt::format("1.3.6.1.{}", i);
        while (oid.size() + 2 <= oid_bytes) oid += ".1";
        if (oid.size() < oid_bytes) oid += "1";
        o.values[oid] = std::string(value_bytes, 'v');
    }
    return o;
}

TEST(RecordBounds, EachLimitIsAcceptedAtItsValueAndRefusedOnePast) {
    struct Case {
        const char* name;
        std::function<void(ScanRun&, bool past)> shape;
        std::string message;
    };
    auto issue = [](std::size_t message, std::optional<std::size_t> target) {
        collector::CollectionIssue i;
        i.message = std::string(message, 'm');
        if (target) i.target = std::string(*target, 't');
        return i;
    };
    std::vector<Case> cases = {
        {"interface", [](ScanRun& r, bool past) { r.interface = std::string(past ? 256 : 255, 'i'); },
         "scan interface exceeds the 255-byte limit"},
        {"times",
         [](ScanRun& r, bool past) {
             r.started_at_unix_ms = record_t0;
             // A run may finish in the millisecond it started; one millisecond earlier is refused.
             r.finished_at_unix_ms = past ? record_t0 - 1 : record_t0;
         },
         "scan run finished before it started"},
        {"observations",
         [](ScanRun& r, bool past) {
             r.observations.clear();
             for (std::uint32_t i = 0; i < (past ? 65'537u : 65'536u); ++i)
                 r.observations.push_back(
                     arp_sighting(r.interface, test_support::test_ipv4(i), test_support::test_mac(i)));
         },
         "scan run exceeds the 65536 observation limit"},
        {"issues", [&](ScanRun& r, bool past) { r.issues.assign(past ? 4097 : 4096, issue(1, std::nullopt)); },
         "scan run exceeds the 4096 issue limit"},
        {"issue message", [&](ScanRun& r, bool past) { r.issues = {issue(past ? 4097 : 4096, std::nullopt)}; },
         "scan issue message exceeds the 4096-byte limit"},
        {"issue target", [&](ScanRun& r, bool past) { r.issues = {issue(1, past ? 1025 : 1024)}; },
         "scan issue target exceeds the 1024-byte limit"},
        {"oid count",
         [](ScanRun& r, bool past) {
             // The collector kind is switched along with the observations, since scan_run is used
             // here for ARP runs as well.
             r.collector = CollectorKind::snmp;
             r.observations = {snmp_sighting(past ? 1025 : 1024, 0, 1)};
         },
         "SNMP observation exceeds the 1024 OID limit"},
        {"oid bytes",
         [](ScanRun& r, bool past) {
             r.collector = CollectorKind::snmp;
             r.observations = {snmp_sighting(1, past ? 513 : 512, 1)};
         },
         "SNMP OID exceeds the 512-byte limit"},
        {"value bytes",
         [](ScanRun& r, bool past) {
             r.collector = CollectorKind::snmp;
             // Eleven bytes give the OID "1.3.6.1.0" plus one ".1" pair, which is the name the
             // expected message quotes.
             r.observations = {snmp_sighting(1, 11, past ? 4097 : 4096)};
         },
         "SNMP value for 1.3.6.1.0.1 exceeds the 4096-byte limit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new store for each case keeps the run count at 1 and stops devices of one case from
        // affecting the next.
        RecordFixture f;
        ScanRun at = scan_run("lan0", record_t0, {});
        c.shape(at, false);
        EXPECT_EQ(error_of(f.store.publish(at)), "ok");
        std::string runs_after_accepted = f.sql("SELECT COUNT(*) FROM scan_runs");
        ScanRun past = scan_run("lan0", record_t0, {});
        c.shape(past, true);
        // The shape lambda changes one property of an otherwise valid run, so the message can come
        // from that limit alone.
        EXPECT_EQ(error_of(f.store.publish(past)), c.message);
        EXPECT_EQ(f.sql("SELECT COUNT(*) FROM scan_runs"), runs_after_accepted);
        // Checked after the comparison above, this rules out that both counts agree because
        // neither run was stored.
        EXPECT_EQ(runs_after_accepted, "1");
    }
}

TEST(RecordRun, StatusCountsAndRowsOfAnArpRun) {
    RecordFixture f;
    collector::CollectionIssue issue;
    issue.message = "host did not answer";
    ASSERT_EQ(error_of(f.store.publish(
                  scan_run("lan0", record_t0, {arp_sighting("lan0", "10.0.0.1", "02-00-00-AA-BB-01")}, {issue}))),
              "ok");
    // An issue without results makes the run failed, while run 1 had a result beside its issue and
    // is partial. Run 3 has neither and counts as a success: an empty sweep is a valid answer.
    ASSERT_EQ(error_of(f.store.publish(scan_run("lan0", record_t0 + 1, {}, {issue}))), "ok");
    ASSERT_EQ(error_of(f.store.publish(scan_run("lan0", record_t0 + 2, {}))), "ok");
    EXPECT_EQ(
        f.sql("SELECT id, status, result_count, issue_count, finished_at_ms FROM scan_runs ORDER BY id"),
        fmt::format("1|partial|1|1|{}\n2|failed|0|1|{}\n3|success|0|0|{}", record_t0, record_t0 + 1, record_t0 + 2));
    // The address was given with dashes and capitals and is stored in canonical form. Both times
    // stay at record_t0, because runs 2 and 3 did not see the device.
    EXPECT_EQ(f.sql("SELECT mac_address, first_seen_ms, last_seen_ms, monitoring_level FROM devices"),
              fmt::format("02:00:00:aa:bb:01|{0}|{0}|observed", record_t0));
    // The clean sweep of run 3 marked the device unreachable.
    EXPECT_EQ(f.sql("SELECT reachable, last_scan_run_id, scan_status FROM device_state"), "0|3|success");
    EXPECT_EQ(f.sql("SELECT target IS NULL, message FROM scan_issues WHERE scan_run_id = 1"), "1|host did not answer");
}

TEST(RecordRun, DevicesMatchByCanonicalMacAndRaiseDiscoveryAndAddressEvents) {
    RecordFixture f;
    // Two sightings of one new MAC at different addresses in one run.
    ASSERT_EQ(error_of(f.store.publish(scan_run("lan0", record_t0,
                                                {arp_sighting("lan0", "10.0.0.1", "02:00:00:00:00:0A"),
                                                 arp_sighting("lan0", "10.0.0.2", "020000-00000a")}))),
              "ok");
    // Same address on another interface: no event, but it becomes current.
    ASSERT_EQ(error_of(f.store.publish(
                  scan_run("lan1", record_t0 + 5, {arp_sighting("lan1", "10.0.0.2", "02:00:00:00:00:0a")}))),
              "ok");
    EXPECT_EQ(f.sql("SELECT COUNT(*) FROM devices"), "1");
    // The second sighting is compared with the address that the first one set within the same run,
    // hence an address change in run 1. The lan1 run adds no third event, as its address text
    // equals the current one.
    EXPECT_EQ(f.sql("SELECT kind, severity, scan_run_id, details_json FROM events ORDER BY id"),
              "device_discovered|info|1|{\"address\":\"10.0.0.1\",\"interface\":\"lan0\",\"mac_address\":"
              "\"02:00:00:00:00:0a\"}\n"
              "address_changed|info|1|{\"address\":\"10.0.0.2\",\"interface\":\"lan0\",\"mac_address\":"
              "\"02:00:00:00:00:0a\",\"previous_address\":\"10.0.0.1\"}");
    EXPECT_EQ(
        f.sql("SELECT a.address, a.interface FROM device_state s JOIN addresses a ON a.id = s.current_address_id"),
        "10.0.0.2|lan1");
    // A device whose current address row went raises "address_changed" with
    // a null previous address.
    f.sql("DELETE FROM addresses");
    ASSERT_EQ(error_of(f.store.publish(
                  scan_run("lan0", record_t0 + 9, {arp_sighting("lan0", "10.0.0.3", "02:00:00:00:00:0a")}))),
              "ok");
    // json_extract yields NULL both for an absent key and for a JSON null, so the LIKE test is
    // needed to prove that the key is written with the value null.
    EXPECT_EQ(f.sql("SELECT json_extract(details_json, '$.previous_address') IS NULL AND"
                    " details_json LIKE '%\"previous_address\":null%' FROM events ORDER BY id DESC LIMIT 1"),
              "1");
}

// Puts the faulty observation behind 500 good ones, so that a refusal found while rows are being
// written has many earlier rows to undo. The cases cover bad input, a number out of range and a
// constraint that SQLite itself reports.
TEST(RecordRun, AFailureAtTheLastObservationLeavesNoTraceOfTheRun) {
    struct Case {
        const char* name;
        collector::ArpObservation last;
        std::string message;
        // Extra SQL run before publishing; empty means that the case needs none.
        std::string plant = "";
    };
    std::vector<Case> cases = {
        {"interface", arp_sighting("lan9", "10.0.0.200", "02:00:00:00:01:00"),
         "observation interface lan9 does not match scan interface lan0"},
        {"mac", arp_sighting("lan0", "10.0.0.200", "001a.2b3c.4d5e"), "invalid MAC address 001a.2b3c.4d5e"},
        {"leading zero", arp_sighting("lan0", "010.0.0.1", "02:00:00:00:01:00"), "invalid IPv4 address 010.0.0.1"},
        {"octet", arp_sighting("lan0", "256.1.1.1", "02:00:00:00:01:00"), "invalid IPv4 address 256.1.1.1"},
        {"three parts", arp_sighting("lan0", "1.2.3", "02:00:00:00:01:00"), "invalid IPv4 address 1.2.3"},
        {"space", arp_sighting("lan0", " 10.0.0.1", "02:00:00:00:01:00"), "invalid IPv4 address  10.0.0.1"},
        {"rtt",
         [] {
             auto o = arp_sighting("lan0", "10.0.0.200", "02:00:00:00:01:00");
             // 2^63 fits the unsigned field but is one above the largest signed 64-bit value, so
             // the refusal comes from the conversion for SQLite.
             o.rtt_ms = 1ull << 63;
             return o;
         }(),
         "value 9223372036854775808 exceeds SQLite INTEGER"},
        // A delivery planted (without its event) under the id the last
        // observation's event will get: its fan-out breaks the key.
        {"planted row", arp_sighting("lan0", "10.0.0.200", "02:00:00:00:01:00"),
         "SQLite error: UNIQUE constraint failed: notification_deliveries.event_id, notification_deliveries.channel",
         "INSERT INTO notification_deliveries (event_id, channel, next_attempt_at_ms) VALUES (501, 'webhook', 0)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordFixture f;
        // With the minimum at info, a discovery event reaches the webhook channel and creates a
        // delivery. Without this policy the planted row would have nothing to collide with.
        f.sql("INSERT INTO notification_policy(channel, minimum_severity) VALUES ('webhook', 'info')");
        if (!c.plant.empty()) f.sql(c.plant);
        std::vector<collector::Observation> observations;
        // These are 500 new devices with one discovery event each, which take event ids 1 to 500
        // in the new file. The last observation therefore gets 501, the id used by the planted
        // delivery.
        for (std::uint32_t i = 0; i < 500; ++i)
            observations.push_back(arp_sighting("lan0", test_support::test_ipv4(i), test_support::test_mac(i)));
        observations.push_back(c.last);
        EXPECT_EQ(error_of(f.store.publish(scan_run("lan0", record_t0, std::move(observations)))), c.message);
        // Counts cannot be negative, so a sum of 0 proves that each table is empty. The delivery
        // for event 501 is left out because the test planted it before the run.
        EXPECT_EQ(f.sql("SELECT (SELECT COUNT(*) FROM scan_runs) + (SELECT COUNT(*) FROM devices) +"
                        " (SELECT COUNT(*) FROM addresses) + (SELECT COUNT(*) FROM observations) +"
                        " (SELECT COUNT(*) FROM events) + (SELECT COUNT(*) FROM notification_deliveries WHERE event_id "
                        "!= 501) +"
                        " (SELECT COUNT(*) FROM device_state) + (SELECT COUNT(*) FROM scan_failure_conditions)"),
                  "0");
    }
}

TEST(EventWriter, DetailsAreSortedCompactAndBoundedAt4096Bytes) {
    RecordFixture f;
    auto& db = f.store.connection();
    auto details = [](std::size_t bytes) {
        // {"a":"…"} is 8 bytes of frame.
        json::Object o;
        // The frame is {"a":" with 6 bytes and "} with 2. For 4096 bytes in total the value gets
        // 4088 characters, none of which needs escaping.
        o.push_back(detail("a", json::Value(std::string(bytes - 8, 'x'))));
        return json::Value(std::move(o));
    };
    json::Object unordered;
    // The keys go in out of order on purpose; the stored text must have address first and no
    // blanks.
    unordered.push_back(detail("mac_address", json::Value("m")));
    unordered.push_back(detail("address", json::Value("a")));
    ASSERT_TRUE(insert_event(db, "device_discovered", collector::EventSeverity::info, 5, std::nullopt, std::nullopt,
                             json::Value(std::move(unordered))));
    EXPECT_EQ(f.sql("SELECT details_json FROM events"), "{\"address\":\"a\",\"mac_address\":\"m\"}");
    EXPECT_TRUE(insert_event(db, "device_discovered", collector::EventSeverity::info, 5, std::nullopt, std::nullopt,
                             details(4096)));
    // One byte over the limit returns an error and adds no row, so the count below stays at the
    // two accepted events.
    auto refused = insert_event(db, "device_discovered", collector::EventSeverity::info, 5, std::nullopt, std::nullopt,
                                details(4097));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "event details exceed the 4096-byte limit");
    EXPECT_EQ(f.sql("SELECT COUNT(*) FROM events"), "2");
}

TEST(NormalizeMac, CanonicalFormOrTheTextUnchangedInTheMessage) {
    struct Case {
        const char* in;
        const char* out;  // nullptr: refused
    };
    // Colons and dashes are dropped wherever they stand, and what remains must be exactly 12 hex
    // digits. "0:01:12:23:34:45:5" leaves 001122334455, which is regrouped in pairs. Ten or
    // fourteen digits, a dot, a blank and a non-ASCII letter are refused.
    for (const Case& c : std::vector<Case>{{"00-1A-2B-3C-4D-5E", "00:1a:2b:3c:4d:5e"},
                                           {"001A2B3C4D5E", "00:1a:2b:3c:4d:5e"},
                                           {"0:01:12:23:34:45:5", "00:11:22:33:44:55"},
                                           {"", nullptr},
                                           {"001a2b3c4d", nullptr},
                                           {"001a2b3c4d5e6f", nullptr},
                                           {"001a.2b3c.4d5e", nullptr},
                                           {"00 1a2b3c4d5e", nullptr},
                                           {"00:1a:2b:3c:4d:5\xc3\xa9", nullptr}}) {
        auto r = normalize_mac(c.in);
        if (c.out) {
            // The fallback text turns an unexpected refusal into an ordinary mismatch, so the
            // remaining inputs are still tried.
            EXPECT_EQ(r.value_or("refused"), c.out) << c.in;
        } else {
            ASSERT_FALSE(r) << c.in;
            // The message repeats the input byte for byte, including the two UTF-8 bytes of the
            // last case.
            EXPECT_EQ(r.error().text(), fmt::format("invalid MAC address {}", c.in));
        }
    }
}

}  // namespace
}  // namespace corvane::persistence::sqlite
