// Times the topology rebuild over growing evidence: 1k, 10k and 100k bridge
// rows, with one switch per 100 of them, LLDP links between neighbouring
// switches, one endpoint device per 20 rows and one IP neighbour per 10.
//   topology_rebuild [ROUNDS] [DIR]   DIR defaults to a new directory under /tmp
#include <stdlib.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "libs/persistence/store.hpp"
#include "libs/persistence/topology.hpp"
#include "libs/sys/expected.hpp"

namespace {

using Steady = std::chrono::steady_clock;
using namespace corvane::persistence::sqlite;

double ms_since(Steady::time_point start) {
    return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

// Spreads the low 40 bits of n over the five octets after 02, so 258 becomes 02:00:00:00:01:02.
// Different numbers below 2^40 give different addresses, which lets the code below recompute a
// device's address from its id.
std::string mac(std::int64_t n) {
    return fmt::format("02:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", (n >> 32) & 0xff, (n >> 24) & 0xff, (n >> 16) & 0xff,
                       (n >> 8) & 0xff, n & 0xff);
}

StoreResult<void> run(Statement* statement) { return statement->run(); }

// Devices 1..switches are switches; the next ones are endpoint devices.
StoreResult<void> seed(Connection& db, std::int64_t bridge_rows) {
    // At least two switches, so that there is a link to seed. For 1,000 bridge rows this gives 10
    // switches and 50 endpoints: ids 1 to 10 and 11 to 60.
    const std::int64_t switches = std::max<std::int64_t>(2, bridge_rows / 100);
    const std::int64_t endpoints = bridge_rows / 20;
    // All four tables are filled in this one transaction, and the commit is the last step, so a
    // failed bind or insert returns before anything is committed.
    CORVANE_TRY(auto tx, Transaction::begin(db, TransactionMode::immediate));
    auto device =
        db.prepare("INSERT INTO devices (id, mac_address, first_seen_ms, last_seen_ms) VALUES (?1, ?2, 1, 1)");
    if (!device) return std::unexpected(device.error());
    // Ids are set explicitly because the evidence below works out device ids by arithmetic instead
    // of reading them back.
    for (std::int64_t id = 1; id <= switches + endpoints; ++id) {
        if (auto r = (*device)->bind(1, id); !r) return r;
        if (auto r = (*device)->bind(2, mac(id)); !r) return r;
        if (auto r = run(*device); !r) return r;
    }
    CORVANE_TRY(
        auto lldp,
        db.prepare(
            "INSERT INTO lldp_neighbor_evidence (advertising_device_id, local_port_number, local_port_subtype, "
            "local_port_value, local_interface_index, remote_chassis_subtype, remote_chassis_value, "
            "remote_port_subtype, "
            "remote_port_value, remote_device_id, source_reference, first_observed_ms, last_observed_ms, active, "
            "confidence) VALUES (?1, ?2, 'interface_name', ?3, ?2, 'mac_address', ?4, 'interface_name', ?5, ?6, 'l', "
            "1, "
            "2, 1, 'strong')"));
    // Stops one short, as the last switch has no next one: 10 switches make 9 links and 18 rows,
    // one for each direction.
    for (std::int64_t s = 1; s < switches; ++s) {
        // Port 48 of switch s leads to port 47 of switch s + 1, both ways.
        for (auto [from, to, local, remote] : {std::tuple{s, s + 1, 48, 47}, std::tuple{s + 1, s, 47, 48}}) {
            if (auto r = (lldp)->bind(1, from); !r) return r;
            if (auto r = (lldp)->bind(2, std::int64_t{local}); !r) return r;
            if (auto r = (lldp)->bind(3, fmt::format("p{}", local)); !r) return r;
            // The same function filled the device's mac_address, so this chassis address and the
            // device id bound to ?6 name the same switch.
            if (auto r = (lldp)->bind(4, mac(to)); !r) return r;
            if (auto r = (lldp)->bind(5, fmt::format("p{}", remote)); !r) return r;
            if (auto r = (lldp)->bind(6, to); !r) return r;
            if (auto r = run(lldp); !r) return r;
        }
    }
    CORVANE_TRY(
        auto bridge,
        db.prepare(
            "INSERT INTO bridge_forwarding_evidence (advertising_device_id, endpoint_mac_address, bridge_port, "
            "interface_index, remote_device_id, resolution_status, fdb_status, source_reference, first_observed_ms, "
            "last_observed_ms, active, confidence) VALUES (?1, ?2, ?3, ?3, ?4, 'unresolved', 'learned', 'b', 1, 2, 1, "
            "'strong')"));
    for (std::int64_t n = 0; n < bridge_rows; ++n) {
        // Deals the rows out in turn: with 10 switches, row 0 goes to switch 1, row 9 to switch 10
        // and row 10 to switch 1 again, so 1,000 rows leave 100 on each.
        const std::int64_t on = 1 + n % switches;
        // Every twentieth row is an inventory endpoint, the rest unknown MACs.
        const bool known = n % 20 == 0 && n / 20 < endpoints;
        // Endpoint ids follow the switches. With 10 switches, row 40 gives 10 + 1 + 2 = 13, and
        // row 980, the last known one, gives 60, the last device. For the rows between, the value
        // is not used.
        const std::int64_t endpoint = switches + 1 + n / 20;
        if (auto r = (bridge)->bind(1, on); !r) return r;
        // Adding 2^32 sets the second octet to 01, while device ids are far too small to reach it.
        // Row 5 becomes 02:01:00:00:00:05, which no device has.
        if (auto r = (bridge)->bind(2, known ? mac(endpoint) : mac((std::int64_t{1} << 32) + n)); !r) return r;
        // Ports run from 1 to 46 and then wrap, which keeps endpoints off ports 47 and 48, where
        // the LLDP links are.
        if (auto r = (bridge)->bind(3, 1 + n % 46); !r) return r;
        if (auto r = (bridge)->bind_optional(4, known ? std::optional<std::int64_t>{endpoint} : std::nullopt); !r)
            return r;
        if (auto r = run(bridge); !r) return r;
    }
    CORVANE_TRY(
        auto neighbour,
        db.prepare(
            "INSERT INTO ip_neighbor_evidence (advertising_device_id, interface_index, network_address, "
            "physical_address, neighbor_type, neighbor_state, resolution_status, source_reference, first_observed_ms, "
            "last_observed_ms, active, confidence) VALUES (?1, 1, ?2, ?3, 'dynamic', 'reachable', 'unresolved', 'n', "
            "1, "
            "2, 1, 'strong')"));
    for (std::int64_t n = 0; n < bridge_rows / 10; ++n) {
        // The same turn order as the bridge rows, so neighbour n sits on the switch that holds
        // bridge row n.
        if (auto r = (neighbour)->bind(1, 1 + n % switches); !r) return r;
        // Writes n as the low three octets, so 300 becomes 10.0.1.44. The largest run has 10,000
        // neighbours, far below the 2^24 at which addresses would repeat.
        if (auto r = (neighbour)->bind(2, fmt::format("10.{}.{}.{}", (n >> 16) & 0xff, (n >> 8) & 0xff, n & 0xff)); !r)
            return r;
        // The formula for unknown bridge addresses, so neighbour n shares its MAC with bridge row
        // n, except at every twentieth row, where the bridge row carries a device's address.
        if (auto r = (neighbour)->bind(3, mac((std::int64_t{1} << 32) + n)); !r) return r;
        if (auto r = run(neighbour); !r) return r;
    }
    return tx.commit();
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    std::filesystem::path dir;
    if (argc > 2) {
        dir = argv[2];
    } else {
        std::string pattern = (std::filesystem::temp_directory_path() / "topology-rebuild-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            fmt::print(stderr, "cannot create a directory under {}\n", std::filesystem::temp_directory_path().string());
            return 1;
        }
        dir = pattern;
    }
    // Zero means no baseline yet. The first size sets it, so 1,000 must stay first in the list for
    // the printed "1k cost" to be true.
    double first_per_row = 0;
    for (std::int64_t rows : {1000, 10000, 100000}) {
        // Each size gets its own database, because seed numbers its devices from 1 and the row
        // counts must not add up across sizes.
        auto store = SqliteStore::open_internal(dir / fmt::format("rows-{}/corvane.db", rows));
        if (!store) {
            fmt::print(stderr, "open: {}\n", store.error().message());
            return 1;
        }
        if (auto seeded = seed(store->connection(), rows); !seeded) {
            fmt::print(stderr, "seed: {}\n", seeded.error().message());
            return 1;
        }
        std::vector<double> times;
        for (int round = 0; round < rounds; ++round) {
            // Begin and commit lie outside the timed span, so the figures cover the rebuild call
            // alone. Each round commits, so later rounds start from what the one before left
            // behind.
            auto tx = Transaction::begin(store->connection(), TransactionMode::immediate);
            if (!tx) return 1;
            auto start = Steady::now();
            auto rebuilt = rebuild_topology_projection(store->connection(), 3);
            times.push_back(ms_since(start));
            if (!rebuilt) {
                fmt::print(stderr, "rebuild: {}\n", rebuilt.error().message());
                return 1;
            }
            if (!tx->commit()) return 1;
        }
        std::sort(times.begin(), times.end());
        const double median = times[times.size() / 2];
        // Divides by bridge rows only, though the rebuild also has the other evidence to work
        // from. A median of 50 ms at 10,000 rows prints 5.00 ms per 1k; had the first size cost
        // 4.00, the factor would be x1.25. A factor near 1 means the time grows in line with the
        // rows.
        const double per_row = median / static_cast<double>(rows);
        if (first_per_row == 0) first_per_row = per_row;
        fmt::print(
            "bridge rows {:>7}  rounds {}  min {:9.1f} ms  median {:9.1f} ms  per 1k rows {:6.2f} ms  "
            "(x{:.2f} of the 1k cost per row)\n",
            rows, times.size(), times.front(), median, per_row * 1000, per_row / first_per_row);
    }
    // The early error returns skip this, so after a failure the temporary directory and its
    // databases stay on disk.
    if (argc <= 2) std::filesystem::remove_all(dir);
    return 0;
}
