// The status reply's integrity field: status requests side by side share one
// whole-file check, a file that still holds the bytes of the last check is
// not checked again, and a file damaged on disk behind the reader's back is
// still reported as a fresh check sees it.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "libs/persistence/files.hpp"
#include "libs/persistence/read/file_digest.hpp"
#include "libs/persistence/read/tests/support.hpp"

namespace corvane::persistence::sqlite::read::test_support {
namespace {

std::vector<std::byte> bytes_of(std::string_view text) {
    std::vector<std::byte> out;
    for (char c : text) out.push_back(static_cast<std::byte>(c));
    return out;
}

std::uint64_t hash_of(std::span<const std::byte> bytes, std::size_t split = SIZE_MAX) {
    ContentHash hash;
    for (std::size_t at = 0; at < bytes.size(); at += split)
        hash.update(bytes.subspan(at, std::min(split, bytes.size() - at)));
    return hash.finish();
}

TEST(ContentHash, MatchesTheXxh64ValuesOfSeedZero) {
    std::string long_text;
    for (int i = 0; i < 4; ++i)
        for (int c = 0; c < 256; ++c) long_text.push_back(static_cast<char>(c));
    long_text += "xyz";
    const struct {
        std::string text;
        std::uint64_t hash;
    } cases[] = {
        {"", 0xef46db3751d8e999ULL},        {"a", 0xd24ec4f1a98c6e5bULL},
        {"abc", 0x44bc2cf5ad770999ULL},     {"0123456789abcdef0123456789abcdef0123", 0xc4255ba3d1af5461ULL},
        {long_text, 0xe146cb31b65bc21aULL},
    };
    for (const auto& c : cases) {
        const auto bytes = bytes_of(c.text);
        // However the bytes arrive, the digest is the same.
        for (std::size_t split : {SIZE_MAX, std::size_t{1}, std::size_t{7}, std::size_t{32}, std::size_t{33}})
            EXPECT_EQ(hash_of(bytes, split), c.hash) << c.text.size() << " bytes in pieces of " << split;
    }
}

TEST(ContentHash, EveryChangedByteChangesTheDigest) {
    for (std::size_t length : {1, 7, 31, 32, 33, 64, 100}) {
        std::vector<std::byte> bytes(length);
        for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::byte>(i * 37 + 11);
        const std::uint64_t original = hash_of(bytes);
        for (std::size_t i = 0; i < length; ++i) {
            bytes[i] ^= std::byte{0x01};
            EXPECT_NE(hash_of(bytes), original) << "byte " << i << " of " << length;
            bytes[i] ^= std::byte{0x01};
        }
        bytes.push_back(std::byte{0});
        EXPECT_NE(hash_of(bytes), original) << "a zero byte appended to " << length;
    }
}

// The first row of "PRAGMA quick_check" on a connection opened for it alone.
std::string fresh_quick_check(const std::filesystem::path& path) {
    sqlite3* db = nullptr;
    std::string first;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW)
            first = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        else
            first = sqlite3_errmsg(db);
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return first;
}

std::int64_t one_integer(ReadDb& db, std::string_view sql) {
    auto statement = db.writer().prepare(sql);
    if (!statement) throw std::runtime_error(statement.error().message());
    auto row = (*statement)->step();
    if (!row || !*row) throw std::runtime_error("no row");
    auto value = (*statement)->column_i64(0, "value");
    if (!value) throw std::runtime_error(value.error().message());
    (void)(*statement)->step();
    return *value;
}

// Overwrites `bytes.size()` bytes at `offset` of the file and returns what was there.
std::vector<std::byte> overwrite(const std::filesystem::path& path, off_t offset, std::vector<std::byte> bytes) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open the database file");
    std::vector<std::byte> old(bytes.size());
    const bool done = ::pread(fd, old.data(), old.size(), offset) == static_cast<ssize_t>(old.size()) &&
                      ::pwrite(fd, bytes.data(), bytes.size(), offset) == static_cast<ssize_t>(bytes.size());
    ::close(fd);
    if (!done) throw std::runtime_error("cannot overwrite the database file");
    return old;
}

void seed_tags(ReadDb& db) {
    std::string sql = "BEGIN;";
    for (int id = 1; id <= 40; ++id)
        sql += fmt::format(
            "INSERT INTO devices (id, mac_address, first_seen_ms, last_seen_ms) VALUES ({0}, '00:10:00:00:00:{0:02x}', "
            "1, 1);"
            "INSERT INTO device_state (device_id, reachable, snmp_available, last_seen_ms, scan_status)"
            " VALUES ({0}, 1, 0, 1, 'success');"
            "INSERT INTO device_tags (device_id, tag, created_at_ms) VALUES ({0}, 'rack-{0}', 1);",
            id);
    db.exec(sql + "COMMIT; PRAGMA wal_checkpoint(TRUNCATE);");
}

TEST(StatusIntegrity, AFileDamagedOnDiskIsReportedAsAFreshCheckSeesIt) {
    ReadDb db;
    seed_tags(db);
    auto& reader = db.reader();
    auto health = reader.health();
    ASSERT_TRUE(health) << health.error().message();
    EXPECT_EQ(health->integrity_check, "ok");
    EXPECT_EQ(reader.full_quick_checks(), 1u);

    // The tag table's page is read by the check alone, so the rest of the
    // report still reads; the pooled connections keep the page they cached.
    const std::int64_t page_size = one_integer(db, "PRAGMA page_size");
    const std::int64_t root = one_integer(db, "SELECT rootpage FROM sqlite_schema WHERE name = 'device_tags'");
    records::DeviceListFilter tagged;
    tagged.tag = "rack-7";
    ASSERT_EQ(reader.device_page(tagged, std::nullopt, 25)->total_matching, 1u);
    const off_t page_start = static_cast<off_t>((root - 1) * page_size);
    const struct {
        const char* what;
        off_t offset;
        std::vector<std::byte> bytes;
    } damages[] = {
        {"page type", page_start, {std::byte{0x07}}},
        {"cell count", page_start + 3, {std::byte{0x7f}, std::byte{0x7f}}},
        {"cell bodies", page_start + page_size - 64, std::vector<std::byte>(64, std::byte{0xff})},
    };
    std::uint64_t checks = reader.full_quick_checks();
    for (const auto& damage : damages) {
        const auto old = overwrite(db.path(), damage.offset, damage.bytes);
        const std::string expected = fresh_quick_check(db.path());
        ASSERT_NE(expected, "ok") << damage.what;
        health = reader.health();
        ASSERT_TRUE(health) << damage.what << ": " << health.error().message();
        EXPECT_EQ(health->integrity_check, expected) << damage.what;
        EXPECT_EQ(reader.full_quick_checks(), ++checks) << damage.what;
        // Asked again, the same damage is reported again.
        health = reader.health();
        ASSERT_TRUE(health);
        EXPECT_EQ(health->integrity_check, expected) << damage.what;

        overwrite(db.path(), damage.offset, old);
        health = reader.health();
        ASSERT_TRUE(health);
        EXPECT_EQ(health->integrity_check, "ok") << damage.what << " mended";
        EXPECT_EQ(reader.full_quick_checks(), ++checks) << damage.what;
    }
}

TEST(StatusIntegrity, StatusesSideBySideShareOneCheckUntilTheFileChanges) {
    ReadDb db;
    seed_tags(db);
    auto& reader = db.reader();
    auto ask_together = [&](std::uint64_t at_least_devices) {
        constexpr int askers = 16;
        std::latch start(askers);
        std::atomic<int> wrong{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < askers; ++t) {
            threads.emplace_back([&] {
                start.arrive_and_wait();
                auto health = reader.health();
                if (!health || health->integrity_check != "ok" || health->counts.devices < at_least_devices) ++wrong;
            });
        }
        for (auto& t : threads) t.join();
        EXPECT_EQ(wrong, 0);
    };
    ask_together(40);
    EXPECT_EQ(reader.full_quick_checks(), 1u);
    ask_together(40);
    EXPECT_EQ(reader.full_quick_checks(), 1u);
    // A commit changes the log: the next statuses check again, once.
    db.exec(
        "INSERT INTO devices (id, mac_address, first_seen_ms, last_seen_ms) VALUES (41, '00:10:00:00:01:01', 1, 1)");
    ask_together(41);
    EXPECT_EQ(reader.full_quick_checks(), 2u);
    // So does copying the log back into the file.
    db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    ask_together(41);
    EXPECT_EQ(reader.full_quick_checks(), 3u);
}

// Whether another process would be refused a write lock on those bytes of
// the file, that is whether this process holds a lock on them.
bool another_process_meets_a_lock(const std::filesystem::path& file, off_t offset, off_t length) {
    const pid_t child = ::fork();
    if (child == 0) {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        struct flock probe {};
        probe.l_type = F_WRLCK;
        probe.l_whence = SEEK_SET;
        probe.l_start = offset;
        probe.l_len = length;
        if (fd < 0 || ::fcntl(fd, F_GETLK, &probe) != 0) ::_exit(2);
        ::_exit(probe.l_type == F_UNLCK ? 1 : 0);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Closing any descriptor of a file drops every POSIX lock this process holds
// on it, SQLite's included. Without the store's locks another process takes
// the database for unused: it resets the log index that the store has mapped
// (the store then dies of SIGBUS on its next write) or removes the log.
TEST(StatusIntegrity, AStatusLeavesTheStoresLocksInPlace) {
    ReadDb db;
    seed_tags(db);
    // SQLite's lock bytes: the readers' range of the database file and the
    // log index's "DMS" byte, which every open connection holds.
    const struct {
        std::filesystem::path file;
        off_t offset, length;
    } locks[] = {{db.path(), 0x40000002, 510}, {sidecar(db.path(), "-shm"), 128, 1}};
    for (const auto& lock : locks)
        ASSERT_TRUE(another_process_meets_a_lock(lock.file, lock.offset, lock.length)) << lock.file;
    for (int round = 0; round < 2; ++round) {  // a full check, then a remembered one
        const auto health = db.reader().health();
        ASSERT_TRUE(health) << health.error().message();
        EXPECT_EQ(health->integrity_check, "ok");
        for (const auto& lock : locks)
            EXPECT_TRUE(another_process_meets_a_lock(lock.file, lock.offset, lock.length))
                << lock.file << " after status " << round;
    }
    EXPECT_EQ(db.reader().full_quick_checks(), 1u);
}

}  // namespace
}  // namespace corvane::persistence::sqlite::read::test_support
