// The reader's pool of read-only connections: queries side by side while the
// writer commits, a connection poisoned by its holder's abnormal end while
// the others go on, and an online copy while queries run.
#include <sched.h>

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

#include "libs/persistence/backup.hpp"
#include "libs/persistence/read/tests/support.hpp"

namespace corvane::persistence::sqlite::read::test_support {
namespace {

// Seeds devices from..to, both ends included, each with its device_state row, inside one
// transaction. A concurrent reader therefore sees a whole batch or none of it, which the tests
// that compare totals during commits rely on.
void pool_seed(ReadDb& db, int from, int to) {
    std::string sql = "BEGIN;";
    for (int i = from; i <= to; ++i) {
        // The id also fills the last two MAC bytes: 300 gives 300 / 256 = 1 and 300 % 256 = 44, so
        // "00:10:00:00:01:2c". Addresses stay distinct for ids up to 65535.
        sql += fmt::format(
            "INSERT INTO devices (id, mac_address, first_seen_ms, last_seen_ms) VALUES ({0}, "
            "'00:10:00:00:{1:02x}:{2:02x}', 1, {0});"
            "INSERT INTO device_state (device_id, reachable, snmp_available, last_seen_ms, scan_status)"
            " VALUES ({0}, 1, 0, {0}, 'success');",
            i, i / 256, i % 256);
    }
    db.exec(sql + "COMMIT;");
}

// The pool follows the cores the process may use (taskset, a container's
// CPU set), not the machine's count.
TEST(ReaderPool, HasAConnectionPerUsableCoreUpToEight) {
    ReadDb db;
    cpu_set_t all;
    // The starting mask is kept in `all` so that it can be put back after each narrowed open.
    ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &all)) cpus.push_back(cpu);
    // Nine is one past the cap, so on a machine with nine usable cores the expected size is 8, not
    // 9. Counts above the usable cores are skipped, as such a mask cannot be built.
    for (std::size_t allowed : {std::size_t{1}, std::size_t{2}, std::size_t{9}}) {
        if (allowed > cpus.size()) continue;
        cpu_set_t some;
        CPU_ZERO(&some);
        for (std::size_t i = 0; i < allowed; ++i) CPU_SET(cpus[i], &some);
        // Pid 0 means the calling thread, the same one that calls open() next, so the pool is
        // sized from this mask.
        ASSERT_EQ(::sched_setaffinity(0, sizeof some, &some), 0);
        auto reader = sqlite::SqliteReader::open(db.path());
        // Restored before anything about the reader is asserted, so a failed open does not leave
        // the thread on the narrowed mask.
        ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
        ASSERT_TRUE(reader) << reader.error().message();
        EXPECT_EQ(reader->pool_size(), std::min<std::size_t>(allowed, 8)) << allowed << " cores";
    }
    auto reader = sqlite::SqliteReader::open(db.path());
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->pool_size(), std::min<std::size_t>(cpus.size(), 8));
}

TEST(ReaderPool, AQueryRunsWhileAnotherHoldsItsConnection) {
    ReadDb db;
    pool_seed(db, 1, 10);
    auto& reader = db.reader();
    // With a single connection the query below would wait for the holder while the holder waits
    // for `release`, and the test would never end.
    if (reader.pool_size() < 2) GTEST_SKIP() << "SKIPPED: one core, so the pool has one connection";
    std::latch holding(1);
    std::latch release(1);
    std::thread holder([&] {
        auto held = reader.with_connection([&](sqlite::Connection&) -> sqlite::StoreResult<int> {
            holding.count_down();
            release.wait();
            return 0;
        });
        EXPECT_TRUE(held);
    });
    // Without this wait the query could finish before the holder has its connection, and the test
    // would pass without showing anything.
    holding.wait();
    // With one connection behind one lock this would wait for the holder.
    auto totals = reader.inventory_summary();
    // The holder is released and joined before the result is asserted: ASSERT_TRUE returns from
    // the test, and destroying a std::thread that is still joinable terminates the process.
    release.count_down();
    holder.join();
    ASSERT_TRUE(totals) << totals.error().message();
    EXPECT_EQ(totals->total, 10u);
}

TEST(ReaderPool, ConcurrentReadersWhileTheWriterCommits) {
    ReadDb db;
    pool_seed(db, 1, 100);
    auto& reader = db.reader();
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> readers;
    // Six readers may outnumber the connections on a small machine; the surplus ones then wait for
    // a connection to be given back. Even threads sort by name and odd ones by vendor, so two
    // orderings run against the commits.
    for (int t = 0; t < 6; ++t) {
        readers.emplace_back([&, t] {
            std::uint64_t last_total = 0;
            while (!done) {
                records::DeviceListFilter filter;
                filter.sort = t % 2 == 0 ? records::DeviceSort::name : records::DeviceSort::vendor;
                // No cursor is passed, so each round asks for the first page. At least 100 devices
                // exist from the start, which is why a page with fewer than 25 counts as a
                // failure.
                auto page = reader.device_page(filter, std::nullopt, 25);
                // Commits only add devices, so no reader sees the total go back.
                if (!page || page->total_matching < last_total || page->devices.size() != 25) {
                    ++failures;
                    return;
                }
                last_total = page->total_matching;
            }
        });
    }
    // Batch 0 adds ids 101 to 110 and batch 39 adds 491 to 500, so 100 + 40 * 10 = 500 devices
    // exist at the end.
    for (int batch = 0; batch < 40; ++batch) pool_seed(db, 101 + batch * 10, 110 + batch * 10);
    done = true;
    for (auto& r : readers) r.join();
    EXPECT_EQ(failures, 0);
    auto totals = reader.inventory_summary();
    ASSERT_TRUE(totals);
    EXPECT_EQ(totals->total, 500u);
}

TEST(ReaderPool, APoisonedConnectionIsLeftAndTheOthersGoOn) {
    ReadDb db;
    pool_seed(db, 1, 3);
    auto& reader = db.reader();
    const std::size_t size = reader.pool_size();
    // Each throw costs one connection, and the next call takes or opens another. With a size of 4
    // the first throw poisons slot 0, the summary opens slot 1, the second throw poisons slot 1,
    // and so on until the fourth leaves none.
    for (std::size_t i = 1; i <= size; ++i) {
        EXPECT_THROW(reader.with_connection(
                         [](sqlite::Connection&) -> sqlite::StoreResult<int> { throw std::runtime_error("fault"); }),
                     std::runtime_error);
        EXPECT_EQ(reader.poisoned_connections(), i);
        // After the last round no usable connection is left, so that case is checked separately
        // below.
        if (i < size) {
            auto totals = reader.inventory_summary();
            ASSERT_TRUE(totals) << totals.error().message();
            EXPECT_EQ(totals->total, 3u);
        }
    }
    // All slots exist and all are poisoned, so acquire() returns an error instead of waiting for a
    // connection that cannot come back.
    auto refused = reader.inventory_summary();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "every database reader connection is poisoned");
}

TEST(ReaderPool, OnlineCopyWhileQueriesRun) {
    ReadDb db;
    pool_seed(db, 1, 300);
    auto& reader = db.reader();
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            while (!done) {
                auto page = reader.device_page({}, std::nullopt, 100);
                if (!page || page->total_matching != 300) ++failures;
            }
        });
    }
    // A copy reads through a reader of its own.
    auto own = sqlite::SqliteReader::open(db.path());
    ASSERT_TRUE(own);
    const auto copy = db.path().parent_path() / "copy.db";
    // connection() hands out the reader's first connection, which is not one of the slots leased
    // to queries.
    auto copied = sqlite::backup_connection(own->connection(), copy);
    done = true;
    for (auto& r : readers) r.join();
    ASSERT_TRUE(copied) << copied.error().message();
    EXPECT_EQ(failures, 0);
    // Opening the copy with the reader shows that it is a complete database by itself, with all
    // 300 devices.
    auto restored = sqlite::SqliteReader::open(copy);
    ASSERT_TRUE(restored);
    auto totals = restored->inventory_summary();
    ASSERT_TRUE(totals);
    EXPECT_EQ(totals->total, 300u);
}

// Status requests side by side share the whole-file check; each still sees
// every commit made before it was asked.
TEST(ReaderPool, HealthRequestsSideBySideWhileTheWriterCommits) {
    ReadDb db;
    pool_seed(db, 1, 50);
    auto& reader = db.reader();
    // Raised only after pool_seed has returned, so it never exceeds the number of devices already
    // committed.
    std::atomic<int> committed{50};
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> askers;
    for (int t = 0; t < 8; ++t) {
        askers.emplace_back([&] {
            while (!done) {
                // Read before health() is called: commits that land in between can only raise the
                // reported count, so the check is "not below" rather than "equal".
                const int before = committed;
                auto health = reader.health();
                if (!health || health->integrity_check != "ok" ||
                    health->counts.devices < static_cast<std::uint64_t>(before))
                    ++failures;
            }
        });
    }
    // Batch 0 adds ids 51 to 55 and batch 19 adds 146 to 150, which gives the final count of 150.
    for (int batch = 0; batch < 20; ++batch) {
        pool_seed(db, 51 + batch * 5, 55 + batch * 5);
        committed = 55 + batch * 5;
    }
    done = true;
    for (auto& a : askers) a.join();
    EXPECT_EQ(failures, 0);
    auto health = reader.health();
    ASSERT_TRUE(health) << health.error().message();
    EXPECT_EQ(health->counts.devices, 150u);
}

}  // namespace
}  // namespace corvane::persistence::sqlite::read::test_support
