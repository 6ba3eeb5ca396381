/*
 * Checks what the reader returns for stored LLDP and bridge forwarding evidence, for the detail of
 * one device and for the health report. Each test fills its own ReadDb, asks db.reader() and
 * compares the answer with values worked out from the inserted rows. The seed derives activity and
 * observation time from the row number, so expected orders and counts follow by arithmetic. The
 * page walker feeds the cursor of one page into the request for the next, which brings a lost or
 * repeated row to light.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "libs/persistence/read/evidence.hpp"
#include "libs/persistence/read/tests/support.hpp"

namespace corvane::persistence::sqlite::read::test_support {
namespace {

// `rows` LLDP neighbours and bridge entries of switch 1, with only three
// distinct last-observation times so that pages split runs of ties.
void seed_evidence(ReadDb& db, int rows) {
    // Device 1 advertises all seeded rows. Device 2 gets no evidence of its own, so it can serve
    // as a filter that matches nothing.
    db.add_device({.id = 1, .mac = "00:10:00:00:00:01"});
    db.add_device({.id = 2, .mac = "00:10:00:00:00:02"});
    for (int i = 1; i <= rows; ++i) {
        // Argument {1} is the last observation, 100 + i % 3, and {2} the active flag, 0 for each
        // fourth row: row 4 gets time 101 and is stale, row 5 gets 102 and is active. {0} doubles
        // as id, port and last MAC byte in two hex digits, so rows must not exceed 255 if the
        // addresses are to keep their form.
        db.exec(fmt::format(
            "INSERT INTO lldp_neighbor_evidence (id, advertising_device_id, local_port_number, local_port_subtype,"
            " local_port_value, remote_chassis_subtype, remote_chassis_value, remote_port_subtype, remote_port_value,"
            " source_reference, first_observed_ms, last_observed_ms, active, confidence, remote_resolution)"
            " VALUES ({0}, 1, {0}, 'interface_name', 'ge{0}', 'mac_address', '00:30:00:00:00:{0:02x}',"
            " 'interface_name', 'eth0', 'ref', 1, {1}, {2}, 'strong', 'unresolved');"
            "INSERT INTO bridge_forwarding_evidence (id, advertising_device_id, endpoint_mac_address, bridge_port,"
            " resolution_status, fdb_status, source_reference, first_observed_ms, last_observed_ms, active,"
            " confidence) VALUES ({0}, 1, '00:20:00:00:00:{0:02x}', {0}, 'unresolved', 'learned', 'ref', 1, {1},"
            " {2}, 'weak')",
            i, 100 + i % 3, i % 4 == 0 ? 0 : 1));
    }
}

// Follows next_cursor from the first page until a page has none and returns the ids in the order
// met; sizes gets one entry per page read. The caller must name Page, which cannot be deduced,
// because it selects the member that holds the rows.
template <class Page, class Fetch>
std::vector<std::int64_t> walk(Fetch fetch, std::size_t page_size, std::vector<std::size_t>& sizes) {
    std::vector<std::int64_t> ids;
    std::optional<records::EvidencePageCursor> cursor;
    // Ten pages at most, so a cursor that never runs out ends in a failed comparison and not in an
    // endless loop.
    for (int guard = 0; guard < 10; ++guard) {
        auto page = fetch(cursor);
        EXPECT_TRUE(page) << page.error().message();
        if (!page) break;
        // The lambda is called on the spot and returns a reference into page, so rows is valid
        // just for this round. With if constexpr the branch not taken need not compile for the
        // other page type.
        const auto& rows = [&]() -> const auto& {
            if constexpr (std::is_same_v<Page, records::LldpNeighborPage>)
                return page->neighbors;
            else
                return page->entries;
        }
        ();
        sizes.push_back(rows.size());
        for (const auto& r : rows) ids.push_back(r.id);
        if (page->next_cursor) {
            // The cursor has to match the last row handed out in both parts: where many rows share
            // one time, the time alone cannot say where to go on.
            EXPECT_EQ(page->next_cursor->id, rows.back().id);
            EXPECT_EQ(page->next_cursor->last_observed_ms, rows.back().last_observed_ms);
        } else {
            EXPECT_LE(rows.size(), page_size);
            break;
        }
        cursor = page->next_cursor;
    }
    return ids;
}

// With 51 rows, 17 ids share each of the three times. At 25 rows a page the first page ends 8 ids
// into time 101, at id 28, the second ends at id 6 of time 100, and the third holds id 3 alone.
TEST(ReadEvidencePages, TiesSplitAcrossPagesWithoutLossOrRepeat) {
    ReadDb db;
    seed_evidence(db, 51);
    // Expected: newest first, then descending id; stale rows interleave.
    std::vector<std::int64_t> expected;
    for (int t = 102; t >= 100; --t)
        for (int i = 51; i >= 1; --i)
            if (100 + i % 3 == t) expected.push_back(i);
    auto& reader = db.reader();
    std::vector<std::size_t> lldp_sizes;
    auto lldp = walk<records::LldpNeighborPage>(
        [&](auto cursor) { return reader.lldp_neighbor_page(std::nullopt, true, cursor, 25); }, 25, lldp_sizes);
    EXPECT_EQ(lldp, expected);
    EXPECT_EQ(lldp_sizes, (std::vector<std::size_t>{25, 25, 1}));
    std::vector<std::size_t> bridge_sizes;
    auto bridge = walk<records::BridgeForwardingPage>(
        [&](auto cursor) { return reader.bridge_forwarding_page(1, true, cursor, 50); }, 50, bridge_sizes);
    EXPECT_EQ(bridge, expected);
    EXPECT_EQ(bridge_sizes, (std::vector<std::size_t>{50, 1}));

    // The list puts every active entry first; it is capped at 100 (bridge).
    auto list = reader.bridge_forwarding(std::nullopt, true, 1000);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), 51u);
    // Nothing active may follow the first stale entry. Twelve of the 51 rows are stale (4, 8 and
    // so on up to 48), so the range checked is not empty.
    auto first_stale = std::find_if(list->begin(), list->end(), [](const auto& r) { return !r.active; });
    EXPECT_TRUE(std::all_of(first_stale, list->end(), [](const auto& r) { return !r.active; }));
    auto active_only = reader.lldp_neighbors(std::nullopt, false, 1000);
    ASSERT_TRUE(active_only);
    // 51 rows less the 12 stale ones.
    EXPECT_EQ(active_only->size(), 39u);

    struct Refusal {
        // Wrapping the call lets readers with different result types share one table. An accepted
        // call gives nullopt, which equals no error string and so fails the comparison.
        std::function<std::optional<std::string>()> run;
        std::string error;
    };
    auto text = [](const auto& result) -> std::optional<std::string> {
        if (result) return std::nullopt;
        return result.error().text();
    };
    const Refusal refusals[] = {
        {[&] { return text(reader.lldp_neighbors(0, true, 10)); }, "LLDP device filter must be positive"},
        {[&] { return text(reader.bridge_forwarding(-1, true, 10)); },
         "bridge forwarding device filter must be positive"},
        {[&] { return text(reader.bridge_forwarding_page(std::nullopt, true, std::nullopt, 30)); },
         "page size must be 25, 50, or 100 rows"},
        {[&] {
             // The cursor holds the time first and the id second: time 5 passes, id 0 is refused.
             return text(reader.lldp_neighbor_page(std::nullopt, true, records::EvidencePageCursor{5, 0}, 25));
         },
         "evidence cursor must contain a positive ID"},
        {[&] {
             // The time is 2^63, one more than the largest signed 64-bit integer that SQLite can
             // store, and must be refused, not wrapped to a negative number.
             return text(reader.lldp_neighbor_page(std::nullopt, true,
                                                   records::EvidencePageCursor{std::uint64_t{1} << 63, 1}, 25));
         },
         "value 9223372036854775808 exceeds SQLite INTEGER"},
    };
    for (const auto& r : refusals) EXPECT_EQ(r.run(), r.error);
}

TEST(ReadEvidence, ManagementAddressesAndExpectationsInTheirOrder) {
    ReadDb db;
    seed_evidence(db, 1);
    // The addresses go in as the exact reverse of the expected order, so insertion order cannot
    // pass for sorting. Event 9 exists for the condition on port 7 to point at.
    db.exec(
        "INSERT INTO lldp_neighbor_management_addresses (evidence_id, address_family, canonical_value,"
        " network_address, interface_subtype, interface_id) VALUES (1, 2, '2001:db8::1', '2001:db8::1',"
        " 'if_index', -1), (1, 1, '198.51.100.9', '198.51.100.9', 'unknown', 0), (1, 1, '198.51.100.10', NULL,"
        " 'system_port_number', 4);"
        "INSERT INTO events (id, kind, severity, occurred_at_ms, details_json) VALUES (9, 'lldp_adjacency_lost',"
        " 'warning', 5, '{}');");
    for (int port : {7, 3, 12})
        db.exec(
            fmt::format("INSERT INTO topology_lldp_adjacency_expectations (advertising_device_id,"
                        " local_interface_index, expected_remote_device_id, local_port_subtype, local_port_value,"
                        " remote_chassis_subtype, remote_chassis_value, remote_port_subtype, remote_port_value,"
                        " first_candidate_at_ms, last_candidate_at_ms, consecutive_observations)"
                        " VALUES (1, {0}, 2, 'interface_name', 'ge{0}', 'mac_address', '00:10:00:00:00:02',"
                        " 'interface_name', 'eth0', 1, 2, 3)",
                        port));
    // Port 3 gets no condition, port 7 a lost one with an event, and port 12 a changed one whose
    // event is NULL.
    db.exec(
        "INSERT INTO topology_lldp_adjacency_conditions (advertising_device_id, local_interface_index,"
        " candidate_kind, consecutive_observations, first_candidate_at_ms, last_candidate_at_ms, active_event_id)"
        " VALUES (1, 7, 'lost', 2, 1, 2, 9), (1, 12, 'changed', 1, 1, 1, NULL)");
    auto neighbors = db.reader().lldp_neighbors(2, true, 10);
    ASSERT_TRUE(neighbors) << neighbors.error().message();
    EXPECT_TRUE(neighbors->empty()) << "device 2 neither advertised nor was resolved";
    neighbors = db.reader().lldp_neighbors(1, true, 10);
    ASSERT_TRUE(neighbors);
    ASSERT_EQ(neighbors->size(), 1u);
    std::vector<std::string> values;
    for (const auto& m : neighbors->front().management_addresses) values.push_back(m.canonical_value);
    EXPECT_EQ(values, (std::vector<std::string>{"198.51.100.10", "198.51.100.9", "2001:db8::1"}));
    EXPECT_EQ(neighbors->front().management_addresses.back().interface_id, -1);

    auto detail = db.reader().device(1);
    ASSERT_TRUE(detail) << detail.error().message();
    const auto& expectations = (*detail)->expected_lldp_adjacencies;
    ASSERT_EQ(expectations.size(), 3u);
    EXPECT_EQ(expectations[0].local_interface_index, 3u);
    EXPECT_FALSE(expectations[0].active_condition_kind);
    EXPECT_EQ(expectations[1].local_interface_index, 7u);
    EXPECT_EQ(expectations[1].active_condition_kind, "lost");
    EXPECT_EQ(expectations[1].active_event_id, 9);
    EXPECT_EQ(expectations[2].active_condition_kind, "changed");
    EXPECT_FALSE(expectations[2].active_event_id);
    // Device 2 is the expected remote end of all three rows, yet they are listed under the
    // advertising device alone.
    auto remote_end = db.reader().device(2);
    ASSERT_TRUE(remote_end);
    EXPECT_TRUE((*remote_end)->expected_lldp_adjacencies.empty());
}

TEST(ReadHealth, ReportsVersionIntegrityAndTheSameCountsAsTheStorageStatus) {
    ReadDb db;
    seed_evidence(db, 3);
    auto health = db.reader().health();
    ASSERT_TRUE(health) << health.error().message();
    EXPECT_GT(health->schema_version, 0);
    EXPECT_EQ(health->integrity_check, "ok");
    EXPECT_EQ(health->counts.devices, 2u);
    EXPECT_EQ(health->counts.lldp_neighbors, 3u);
    EXPECT_EQ(health->storage.counts, health->counts);
    EXPECT_EQ(health->oui_registry.update.policy, "isolated");
    // An empty migration table is read as version 0 and does not make the report fail.
    db.exec("DELETE FROM schema_migrations");
    health = db.reader().health();
    ASSERT_TRUE(health);
    EXPECT_EQ(health->schema_version, 0);
}

}  // namespace
}  // namespace corvane::persistence::sqlite::read::test_support
