#include "libs/persistence/backup.hpp"

#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "libs/persistence/files.hpp"
#include "libs/sys/expected.hpp"

namespace corvane::persistence::sqlite {

namespace {

constexpr int pages_per_step = 128;
// A busy destination or source is retried this long (the busy timeout).
constexpr auto busy_limit = std::chrono::seconds(5);

StoreResult<void> copy_into(Connection& source, Connection& destination) {
    // One read transaction for the whole copy: the snapshot is fixed before
    // the first step, so writes by other connections neither show up in the
    // copy nor restart it.
    CORVANE_TRY(auto snapshot, Transaction::begin(source, TransactionMode::deferred));
    CORVANE_TRY_VOID(query_u64(source, "SELECT COUNT(*) FROM sqlite_master", "schema entries"));

    sqlite3_backup* backup = sqlite3_backup_init(destination.handle(), "main", source.handle(), "main");
    if (backup == nullptr) return std::unexpected(database_error(destination.handle()));
    auto busy_since = std::chrono::steady_clock::time_point{};
    int rc = SQLITE_OK;
    for (;;) {
        rc = sqlite3_backup_step(backup, pages_per_step);
        if (rc == SQLITE_DONE) break;
        if (rc == SQLITE_OK) {
            busy_since = {};
            continue;
        }
        if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
            auto now = std::chrono::steady_clock::now();
            if (busy_since == std::chrono::steady_clock::time_point{}) busy_since = now;
            if (now - busy_since < busy_limit) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
        }
        break;
    }
    sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE) {
        // The step's code is the one to report; finish may have reset the
        // connection's message.
        const char* message = sqlite3_errmsg(destination.handle());
        if (sqlite3_errcode(destination.handle()) == SQLITE_OK) message = sqlite3_errstr(rc);
        return std::unexpected(database_error(message, rc));
    }
    return snapshot.commit();
}

}  // namespace

StoreResult<void> backup_connection(Connection& source, const std::filesystem::path& destination) {
    CORVANE_TRY_VOID(prepare_parent(destination));
    CORVANE_TRY_VOID(create_new_file(destination));
    auto copied = [&]() -> StoreResult<void> {
        CORVANE_TRY(auto target, Connection::open(destination, OpenMode::read_write));
        CORVANE_TRY_VOID(copy_into(source, target));
        CORVANE_TRY_VOID(set_private_mode(destination, false));
        return {};
    }();
    if (!copied) {
        std::error_code ignored;
        std::filesystem::remove(destination, ignored);
        std::filesystem::remove(sidecar(destination, "-journal"), ignored);
    }
    return copied;
}

}  // namespace corvane::persistence::sqlite
