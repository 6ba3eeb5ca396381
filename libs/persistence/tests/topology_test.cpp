/*
 * Checks that rebuilding the topology projection leaves the transaction to its caller and
 * tolerates a database without the projection tables. Rows are seeded through the store's own
 * connection and counted by the sqlite3 tool, which sees committed data only. One rebuild is
 * abandoned and one committed, so the counts show who decides the outcome.
 */
#include "libs/persistence/topology.hpp"

#include <gtest/gtest.h>

#include "libs/persistence/store.hpp"
#include "libs/persistence/tests/support.hpp"

namespace corvane::persistence::sqlite {
namespace {

using test_support::sqlite3_cli;
using test_support::TempDir;

TEST(TopologyProjection, RebuildWipesInsideTheCallersTransaction) {
    TempDir dir;
    auto path = dir / "corvane.db";
    auto store = SqliteStore::open_internal(path);
    ASSERT_TRUE(store) << store.error().message();
    auto& db = store->connection();
    // Two nodes, one of them inactive, and one interface per node through the SELECT, which gives
    // the "2|2" below.
    auto seeded = db.exec(
        "INSERT INTO topology_nodes (stable_key, kind, first_observed_ms, last_observed_ms, active)"
        " VALUES ('collector|1:a', 'collector', 1, 2, 1), ('collector|1:b', 'collector', 1, 2, 0);"
        "INSERT INTO topology_interfaces (node_id, stable_key, kind, name, first_observed_ms,"
        " last_observed_ms, active) SELECT id, 'i' || id, 'collector_interface', 'eth0', 1, 2, 1"
        " FROM topology_nodes;");
    ASSERT_TRUE(seeded) << seeded.error().message();
    auto counts = [&] {
        return sqlite3_cli(path,
                           "SELECT (SELECT COUNT(*) FROM topology_nodes), (SELECT COUNT(*) FROM "
                           "topology_interfaces)");
    };
    const std::string before = counts();
    ASSERT_EQ(before, "2|2");
    {
        // Dropping the transaction at the end of the block rolls it back; a commit inside the
        // rebuild would make the wipe permanent and change the counts.
        auto tx = Transaction::begin(db, TransactionMode::immediate);
        ASSERT_TRUE(tx);
        ASSERT_TRUE(rebuild_topology_projection(db, 10));
        // Dropped without commit: the rebuild opened nothing of its own.
    }
    EXPECT_EQ(counts(), before);
    auto tx = Transaction::begin(db, TransactionMode::immediate);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(rebuild_topology_projection(db, 10));
    ASSERT_TRUE(tx->commit());
    // No observations were recorded in this store, so the rebuild has nothing to put back after
    // the wipe.
    EXPECT_EQ(counts(), "0|0");
}

TEST(TopologyProjection, FileWithoutProjectionTablesIsLeftAlone) {
    TempDir dir;
    // Opened as a bare connection, without the store and its migrations, so no topology table
    // exists.
    auto db = Connection::open(dir / "bare.db", OpenMode::read_write);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("CREATE TABLE other (a)"));
    EXPECT_TRUE(rebuild_topology_projection(*db, 10));
    // 2^63 does not fit a signed 64-bit integer and is refused even here, where there is nothing
    // to rebuild.
    auto late = rebuild_topology_projection(*db, std::uint64_t{1} << 63);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().text(), "value 9223372036854775808 exceeds SQLite INTEGER");
}

}  // namespace
}  // namespace corvane::persistence::sqlite
