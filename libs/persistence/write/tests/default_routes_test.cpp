/*
 * Checks that replacing the default routes updates the stored evidence and the topology edges
 * together, and that a refused snapshot leaves both as they were. The tests seed an EvidenceStore,
 * call replace_default_routes with explicit times and compare query results as text, with columns
 * joined by a bar and rows by a newline. The first test sends three snapshots to one store, so its
 * steps depend on their order; the second takes a new store for each refusal.
 */
#include "libs/persistence/write/default_routes.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "libs/persistence/write/tests/support.hpp"

namespace corvane::persistence::sqlite::write {
namespace {

using test_support::EvidenceStore;
using topology::DefaultRouteObservation;
using topology::DefaultRouteSource;

// Family and source agree here, so a refusal of such a route can come only from its interface or
// next hop, or from the size of the snapshot.
DefaultRouteObservation v4(std::string interface, std::string next_hop, std::uint32_t metric = 0) {
    return {4, std::move(interface), std::move(next_hop), metric, DefaultRouteSource::linux_proc_ipv4};
}

// In the expected edge keys, a number before a colon is the length of the text it introduces,
// nested parts included: 10 covers "device|1:5", and 40 covers the whole interface part up to
// "4:eth0".
TEST(DefaultRoutes, ReplacementResolvesNextHopsAndRebuildsTheGraph) {
    EvidenceStore store;
    for (int id : {5, 6, 7, 8}) store.device(id);
    // Device 5 holds .5 now, while .6 is only a former address of device 6. Address .9 is current
    // for device 7 and former for device 8, which gives two candidates, so the current holder does
    // not win.
    store.current_address(5, "198.51.100.5");
    store.former_address(6, "198.51.100.6");
    store.current_address(6, "198.51.100.66");
    store.current_address(7, "198.51.100.9");
    store.former_address(8, "198.51.100.9");
    // Six reports become five rows, because the repeated eth0 route is stored once.
    const std::vector<DefaultRouteObservation> routes = {
        v4("eth0", "198.51.100.5"),    v4("eth0", "198.51.100.5"),  // reported twice
        v4("eth0", "198.51.100.6", 1), v4("eth1", "198.51.100.9"), v4("eth2", "198.51.100.77"), v4("eth3", "0.0.0.0"),
    };
    auto replaced = replace_default_routes(store.db(), routes, 100);
    ASSERT_TRUE(replaced) << replaced.error().message();
    // quote() turns a missing device into the visible text NULL. Sorting by metric puts the eth0
    // route with metric 0 before the one with metric 1.
    EXPECT_EQ(store.query("SELECT interface, next_hop, quote(device_id), resolution_status, candidate_count, "
                          "confidence, active FROM gateway_evidence ORDER BY interface, metric"),
              "eth0|198.51.100.5|5|resolved_current|1|strong|1\n"
              "eth0|198.51.100.6|6|resolved_historical|1|weak|1\n"
              "eth1|198.51.100.9|NULL|ambiguous|2|unknown|1\n"
              "eth2|198.51.100.77|NULL|unresolved|0|unknown|1\n"
              "eth3|0.0.0.0|NULL|on_link|0|unknown|1");
    // Every route but the on-link one is an edge from the collector.
    EXPECT_EQ(store.query("SELECT stable_key FROM topology_edges ORDER BY stable_key"),
              "default_route|40:interface|15:collector:local|2:os|4:eth0|10:device|1:5\n"
              "default_route|40:interface|15:collector:local|2:os|4:eth0|10:device|1:6\n"
              "default_route|40:interface|15:collector:local|2:os|4:eth1|50:advertised|20:network_address_ipv4|"
              "12:198.51.100.9\n"
              "default_route|40:interface|15:collector:local|2:os|4:eth2|51:advertised|20:network_address_ipv4|"
              "13:198.51.100.77");

    // A refresh without the eth0 routes leaves them inactive; their return
    // keeps the first sighting.
    ASSERT_TRUE(replace_default_routes(store.db(), std::vector{v4("eth3", "0.0.0.0")}, 200));
    // Only the on-link eth3 route is still active, and it has no edge, so no active edge remains.
    EXPECT_EQ(store.query("SELECT COUNT(*) FROM gateway_evidence WHERE active = 1"), "1");
    EXPECT_EQ(store.query("SELECT COUNT(*) FROM topology_edges WHERE active = 1"), "0");
    // The route seen at 100 and absent at 200 is reactivated at 300, which gives the window 100 to
    // 300 instead of a new row.
    ASSERT_TRUE(replace_default_routes(store.db(), std::vector{v4("eth0", "198.51.100.5")}, 300));
    EXPECT_EQ(store.query("SELECT first_observed_ms, last_observed_ms, active FROM gateway_evidence WHERE "
                          "interface = 'eth0' AND metric = 0"),
              "100|300|1");
}

TEST(DefaultRoutes, RefusedSnapshotsChangeNothing) {
    struct Case {
        std::string name;
        std::vector<DefaultRouteObservation> routes;
        std::string message;
    };
    std::vector<DefaultRouteObservation> too_many;
    // Each metric differs, so these are 257 distinct routes and the limit is exceeded even if
    // duplicates are merged.
    for (std::uint32_t metric = 0; metric < 257; ++metric) too_many.push_back(v4("eth0", "198.51.100.1", metric));
    // The last two cases each break a single match: "family" pairs IPv6 with an IPv4 next hop but
    // a fitting source, while "source" has a fitting next hop and the IPv4 source.
    const std::vector<Case> cases = {
        {"257 routes", too_many, "default-route snapshot exceeds the 256-route limit"},
        {"empty interface", {v4("", "198.51.100.1")}, "invalid default-route interface"},
        {"control character", {v4("eth\t0", "198.51.100.1")}, "invalid default-route interface"},
        {"next hop", {v4("eth0", "198.51.100.256")}, "invalid default-route next hop"},
        {"family",
         {{6, "eth0", "198.51.100.1", 0, DefaultRouteSource::linux_proc_ipv6}},
         "default-route address family does not match next hop"},
        {"source",
         {{6, "eth0", "fe80::1", 0, DefaultRouteSource::linux_proc_ipv4}},
         "default-route source does not match address family"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EvidenceStore store;
        // A valid route at time 100 is the state to preserve. If a refused call first deactivated
        // old rows, the check below would show active as 0.
        ASSERT_TRUE(replace_default_routes(store.db(), std::vector{v4("eth9", "198.51.100.1")}, 100));
        auto refused = replace_default_routes(store.db(), c.routes, 200);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().text(), c.message);
        EXPECT_EQ(store.query("SELECT interface, last_observed_ms, active FROM gateway_evidence"), "eth9|100|1");
        EXPECT_EQ(store.query("SELECT COUNT(*) FROM topology_edges"), "1");
    }
    // Exactly 256 routes are accepted, which fixes the limit as inclusive.
    EvidenceStore store;
    std::vector<DefaultRouteObservation> limit(too_many.begin(), too_many.begin() + 256);
    EXPECT_TRUE(replace_default_routes(store.db(), limit, 100));
}

}  // namespace
}  // namespace corvane::persistence::sqlite::write
