// Rows that the schema's checks would refuse, planted with the checks off:
// each decoder refuses its row with its own text instead of passing a
// damaged value on.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <ostream>
#include <vector>

#include "libs/persistence/read/devices.hpp"
#include "libs/persistence/read/evidence.hpp"
#include "libs/persistence/read/notifications.hpp"
#include "libs/persistence/read/tests/support.hpp"
#include "libs/persistence/read/topology.hpp"

namespace corvane::persistence::sqlite::read::test_support {
namespace {

using Query = std::function<std::optional<std::string>(sqlite::SqliteReader&)>;

// Reduces results of different value types to one shape: the error text, or nullopt on success.
// The decoded value itself is dropped, so a single Query signature can serve every decoder in the
// table.
template <class Result>
std::optional<std::string> error_of(const Result& result) {
    if (result) return std::nullopt;
    return result.error().text();
}

// The placeholders take port number, port subtype, last observation and confidence, in that order.
// They are spliced in as SQL text, so a string argument must carry its own single quotes.
constexpr const char* lldp_row =
    "INSERT INTO lldp_neighbor_evidence (id, advertising_device_id, local_port_number, local_port_subtype,"
    " local_port_value, local_interface_index, remote_chassis_subtype, remote_chassis_value, remote_port_subtype,"
    " remote_port_value, source_reference, first_observed_ms, last_observed_ms, active, confidence,"
    " remote_resolution) VALUES (1, 1, {}, {}, 'ge-0/0/1', 3, 'mac_address', '00:10:00:00:00:09', 'interface_name',"
    " 'eth0', 'ref', 1, {}, 1, {}, 'unresolved')";

// The defaults supply the columns a case leaves alone, so one altered argument is the only
// difference. Being positional, a change to a later column means spelling out the earlier ones
// again.
std::string lldp(std::string port = "4", std::string subtype = "'interface_name'", std::string last = "2",
                 std::string confidence = "'strong'") {
    return fmt::format(fmt::runtime(lldp_row), port, subtype, last, confidence);
}

constexpr const char* bridge_row =
    "INSERT INTO bridge_forwarding_evidence (id, advertising_device_id, endpoint_mac_address, bridge_port,"
    " resolution_status, fdb_status, source_reference, first_observed_ms, last_observed_ms, active, confidence,"
    " confirmation) VALUES (1, 1, '00:10:00:00:00:09', {}, 'unresolved', {}, 'ref', 1, 2, 1, 'weak', {})";

// The port is pasted as an SQL token, so a case may write it in hexadecimal: 0x100000000 is
// 4294967296, one more than 32 bits can hold.
std::string bridge(std::string port = "4", std::string fdb = "'learned'", std::string confirmation = "'unreviewed'") {
    return fmt::format(fmt::runtime(bridge_row), port, fdb, confirmation);
}

std::string gateway(std::string metric, std::string source = "'linux_proc_ipv4'") {
    return fmt::format(
        "INSERT INTO gateway_evidence (address_family, interface, next_hop, metric, source,"
        " first_observed_ms, last_observed_ms, active, resolution_status, candidate_count,"
        " confidence) VALUES (4, 'eth0', '198.51.100.1', {}, {}, 1, 2, 1, 'unresolved', 0, 'unknown')",
        metric, source);
}

// Plants both end nodes before the edge that names them, as two statements in one script. The
// edge's placeholders run vlan, first, confirmation, which is not the parameter order, so the
// format arguments below are deliberately arranged differently.
std::string edge(std::string vlan = "NULL", std::string confirmation = "'unreviewed'", std::string first = "1") {
    return fmt::format(
        "INSERT INTO topology_nodes (id, stable_key, kind, first_observed_ms, last_observed_ms,"
        " active) VALUES (1, 'a', 'collector', 1, 2, 1), (2, 'b', 'collector', 1, 2, 1);"
        "INSERT INTO topology_edges (stable_key, kind, local_node_id, remote_node_id, vlan_id,"
        " first_observed_ms, last_observed_ms, active, confidence, confirmation)"
        " VALUES ('e', 'default_route', 1, 2, {}, {}, 2, 1, 'weak', {})",
        vlan, first, confirmation);
}

Query devices() {
    return [](sqlite::SqliteReader& r) { return error_of(r.filtered_devices({}, 10)); };
}
// Asks for id 1, the device the test adds; the address and interface cases plant their rows under
// that same id.
Query detail() {
    return [](sqlite::SqliteReader& r) { return error_of(r.device(1)); };
}
Query lldp_list() {
    return [](sqlite::SqliteReader& r) { return error_of(r.lldp_neighbors(std::nullopt, true, 10)); };
}
Query bridge_list() {
    return [](sqlite::SqliteReader& r) { return error_of(r.bridge_forwarding(std::nullopt, true, 10)); };
}
Query gateways() {
    return [](sqlite::SqliteReader& r) { return error_of(r.gateway_evidence(true, 10)); };
}
Query graph() {
    return [](sqlite::SqliteReader& r) { return error_of(r.topology_graph(std::nullopt, true, 10)); };
}
// Its cases plant with an UPDATE that has no WHERE clause, so they depend on a new store already
// holding a lifecycle row.
Query decoding_registry() {
    return [](sqlite::SqliteReader& r) { return error_of(r.oui_registry_status()); };
}

// A damaged row: what is planted, the query that reads it, and the text it
// is refused with. Each is a case of its own, in a store of its own.
struct Case {
    std::string planted;
    Query query;
    // The whole error text, compared for equality, so a changed prefix or a missing value after
    // the colon fails the case.
    std::string error;
};

// googletest finds this by argument-dependent lookup and shows the expected text for a failing
// case instead of the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* out) { *out << c.error; }

// Numbers sit just outside their type: 256 for eight bits, 4294967296 for unsigned 32 bits,
// 2147483648 for signed 32 bits. Words such as 'Router' and 'Strong' differ from accepted ones
// only in case, which holds the decoders to exact matching. The list is built while tests are
// registered, so it may hold only text and callables, never an open store.
std::vector<Case> cases() {
    return {
        {"UPDATE devices SET role = 'Router'", devices(), "invalid device role in SQLite: Router"},
        {"UPDATE devices SET monitoring_level = 'loud'", devices(), "invalid device monitoring level in SQLite: loud"},
        {"UPDATE device_state SET last_seen_ms = -1", devices(), "negative last_seen_ms in SQLite"},
        {"UPDATE devices SET first_seen_ms = -5", detail(), "negative first_seen_ms in SQLite"},
        {"INSERT INTO addresses (device_id, address, address_family, interface, first_seen_ms, last_seen_ms)"
         " VALUES (1, '198.51.100.3', 256, 'eth0', 1, 2)",
         detail(), "invalid address family in SQLite"},
        {"INSERT INTO managed_interface_current (device_id, interface_index, interface_type, admin_status,"
         " operational_status, observed_at_ms) VALUES (1, 1, 6, 'sideways', 'up', 1)",
         detail(), "invalid managed interface admin status in SQLite: sideways"},
        {"INSERT INTO managed_interface_current (device_id, interface_index, interface_type, admin_status,"
         " operational_status, observed_at_ms) VALUES (1, 4294967296, 6, 'up', 'up', 1)",
         detail(), "invalid managed interface index in SQLite"},
        {lldp("4294967296"), lldp_list(), "invalid LLDP local port number in SQLite"},
        {lldp("4", "'port'"), lldp_list(), "invalid LLDP identifier subtype in SQLite: port"},
        {lldp("4", "'interface_name'", "-1"), lldp_list(), "negative LLDP last observation in SQLite"},
        {lldp("4", "'interface_name'", "2", "'Strong'"), lldp_list(), "invalid LLDP confidence in SQLite: Strong"},
        {lldp() + ";INSERT INTO lldp_neighbor_management_addresses (evidence_id, address_family, canonical_value,"
                  " interface_subtype, interface_id) VALUES (1, 1, '198.51.100.4', 'if_index', 2147483648)",
         lldp_list(), "invalid LLDP management interface ID in SQLite"},
        {bridge("4", "'other'"), bridge_list(), "invalid bridge FDB status in SQLite"},
        {bridge("0x100000000"), bridge_list(), "invalid bridge port in SQLite"},
        {bridge("4", "'learned'", "'Confirmed'"), bridge_list(), "invalid topology confirmation state in SQLite"},
        {gateway("4294967296"), gateways(), "invalid gateway metric in SQLite"},
        {gateway("1", "'kernel'"), gateways(), "invalid default-route source in SQLite: kernel"},
        {edge("70000"), graph(), "invalid topology VLAN in SQLite"},
        {edge("-1"), graph(), "invalid topology VLAN in SQLite"},
        {edge("NULL", "'Confirmed'"), graph(), "invalid topology confirmation state in SQLite"},
        {edge("NULL", "'unreviewed'", "-3"), graph(), "negative topology edge first observation in SQLite"},
        {"UPDATE oui_update_lifecycle SET update_interval_hours = 4294967296", decoding_registry(),
         "OUI update interval exceeds u32"},
        {"UPDATE oui_update_lifecycle SET consecutive_failures = -1", decoding_registry(),
         "negative OUI consecutive failures in SQLite"},
    };
}

class ReadDecoding : public testing::TestWithParam<Case> {};

TEST_P(ReadDecoding, EachDecoderRefusesADamagedRowWithItsLabel) {
    const auto& c = GetParam();
    SCOPED_TRACE(c.planted);
    ReadDb db;
    db.add_device({.id = 1, .mac = "00:10:00:00:00:01"});
    // The same query has to succeed before anything is planted; otherwise the error expected below
    // could have been there from the start.
    EXPECT_EQ(c.query(db.reader()), std::nullopt) << "the sound row decodes";
    db.exec("PRAGMA ignore_check_constraints = ON; PRAGMA foreign_keys = OFF;" + c.planted);
    // A query that wrongly succeeds yields nullopt, which is unequal to any string, so acceptance
    // of the damaged row fails here too.
    EXPECT_EQ(c.query(db.reader()), c.error);
}

// A case is named by its index and the text it expects (two texts are
// expected twice).
INSTANTIATE_TEST_SUITE_P(Rows, ReadDecoding, testing::ValuesIn(cases()), [](const testing::TestParamInfo<Case>& info) {
    // The index keeps names unique where two cases expect the same text, and it guarantees that
    // name is never empty when back() is called below.
    std::string name = fmt::format("{:02}_", info.index);
    // googletest accepts only letters, digits and underscores here, so each run of other
    // characters becomes one underscore: case 0 is named 00_invalid_device_role_in_SQLite_Router.
    for (const char ch : info.param.error) {
        // The cast matters because isalnum is undefined for a negative char other than EOF.
        if (std::isalnum(static_cast<unsigned char>(ch)))
            name += ch;
        else if (name.back() != '_')
            name += '_';
    }
    while (name.back() == '_') name.pop_back();
    return name;
});

}  // namespace
}  // namespace corvane::persistence::sqlite::read::test_support
