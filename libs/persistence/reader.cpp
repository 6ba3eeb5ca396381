/*
 * Serves read-only queries on one SQLite file to several threads at a time. Each query method
 * borrows a connection through with_connection and runs one or more read functions on it; the
 * Lease gives the connection back when it ends, or marks it poisoned if an exception ended its
 * holder. Connections are opened when needed up to a fixed size, after which callers wait.
 * health() adds an integrity check that requests share, coordinated by its own mutex and
 * numbering, separate from the pool's lock.
 */
#include "libs/persistence/reader.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "libs/persistence/write/mib_library.hpp"
#include "libs/persistence/read/devices.hpp"
#include "libs/persistence/read/events.hpp"
#include "libs/persistence/read/evidence.hpp"
#include "libs/persistence/read/file_digest.hpp"
#include "libs/persistence/read/health.hpp"
#include "libs/persistence/read/notifications.hpp"
#include "libs/persistence/read/storage.hpp"
#include "libs/persistence/read/topology.hpp"
#include "libs/sys/expected.hpp"

namespace corvane::persistence::sqlite {

namespace {

// With the busy timeout SQLite retries for up to 5000 ms when another connection holds a
// conflicting lock, instead of failing at once.
StoreResult<Connection> open_read_only(const std::filesystem::path& path) {
    CORVANE_TRY(auto db, Connection::open(path, OpenMode::read_only));
    CORVANE_TRY_VOID(db.set_busy_timeout(5000));
    return db;
}

// The cores this process may run on (a CPU affinity mask narrows them), not
// every core of the machine.
std::size_t usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // The call fails if the kernel's mask does not fit cpu_set_t; the machine's core count then
    // serves instead. hardware_concurrency() may return 0 when the count is unknown, so both paths
    // keep the result at 1 or more.
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<std::size_t>(std::max(1, CPU_COUNT(&set)));
    return std::max(1U, std::thread::hardware_concurrency());
}

}  // namespace

// State shared by all users of one reader. It lives on the heap, so moving a SqliteReader leaves
// the mutexes in place and the Pool pointers held by leases valid.
class SqliteReader::Pool {
public:
    Pool(Connection first, std::size_t size) : first(std::move(first)), size(size) {}

    // The connection is held by pointer because `slots` may reallocate as it grows while leases
    // still hold the connection's address. Both flags are guarded by the pool's mutex. Nothing
    // clears `poisoned`, so a poisoned slot keeps its place and counts toward the size.
    struct Slot {
        std::unique_ptr<Connection> db;
        bool busy = false;
        bool poisoned = false;
    };

    // Opened by open(), so an unusable path fails there. It is handed out by connection() and is
    // not one of the slots, so it comes on top of `size`.
    Connection first;
    const std::size_t size;
    std::mutex mutex;
    std::condition_variable freed;
    // Opened on demand, when every open one is busy; never more than `size`.
    std::vector<Slot> slots;

    // The status reply's "PRAGMA quick_check" reads the whole file: one runs
    // at a time, and every request waiting for it takes the result of the
    // first check that started after it arrived, as its own check would.
    // A check also remembers its answer with the digest of the bytes it read
    // (taken before and after it, unchanged in between): while the files
    // still hold exactly those bytes, a fresh check would answer the same,
    // so a later request pays for reading the files, not for checking them.
    struct QuickCheck {
        std::mutex mutex;
        std::condition_variable done;
        // Checks are numbered from 1. `started` is the number of the latest check begun and
        // `finished` that of the latest one completed; a request compares its own wanted number
        // with `finished`.
        std::uint64_t started = 0;
        std::uint64_t finished = 0;
        bool running = false;
        // Holds errors as well as answers, so every request served by a failed check gets the same
        // error. Guarded by this struct's mutex.
        std::optional<StoreResult<std::string>> last;
        // Touched only by the running check.
        std::optional<std::pair<std::vector<read::FileDigest>, std::string>> remembered;
        // Atomic because full_quick_checks() reads it without taking the mutex.
        std::atomic<std::uint64_t> full_checks{0};
    } check;
};

SqliteReader::SqliteReader(std::filesystem::path path, Connection db, std::size_t size)
    : path_(std::move(path)), pool_(std::make_unique<Pool>(std::move(db), size)) {}

// The size is fixed here from the cores usable at this moment; a later change of the affinity mask
// does not alter it. Only the first connection is opened now, the slots follow in acquire().
StoreResult<SqliteReader> SqliteReader::open(const std::filesystem::path& path) {
    CORVANE_TRY(auto db, open_read_only(path));
    return SqliteReader(path, std::move(db), std::min(usable_cores(), max_connections));
}

// Defaulted here rather than in the class, because moving or destroying the owning pointer needs
// the complete Pool type.
SqliteReader::SqliteReader(SqliteReader&&) noexcept = default;
SqliteReader& SqliteReader::operator=(SqliteReader&&) noexcept = default;
SqliteReader::~SqliteReader() = default;

// Takes no lease and no lock, so a caller that shares this connection between threads has to order
// the uses itself.
Connection& SqliteReader::connection() { return pool_->first; }

std::size_t SqliteReader::pool_size() const { return pool_->size; }

std::size_t SqliteReader::poisoned_connections() const {
    std::lock_guard lock(pool_->mutex);
    return static_cast<std::size_t>(std::ranges::count_if(pool_->slots, &Pool::Slot::poisoned));
}

// Remembers how many exceptions were already in flight. A lease taken in a destructor during
// unwinding starts at 1, and an ordinary end still sees 1, so the connection is not poisoned by an
// exception that began before the lease.
SqliteReader::Lease::Lease(Pool* pool, std::size_t slot, Connection* db)
    : pool(pool), slot(slot), db(db), unwinding(std::uncaught_exceptions()) {}

// Clearing the source's pool makes its destructor do nothing. acquire() moves a lease into its
// result while it still holds the pool's mutex; a source that kept the pointer would lock that
// mutex again and free a slot still in use.
SqliteReader::Lease::Lease(Lease&& other) noexcept
    : pool(std::exchange(other.pool, nullptr)), slot(other.slot), db(other.db), unwinding(other.unwinding) {}

SqliteReader::Lease::~Lease() {
    if (pool == nullptr) return;
    {
        std::lock_guard lock(pool->mutex);
        auto& s = pool->slots[slot];
        s.busy = false;
        // More exceptions in flight than at the start means that the holder was left by a throw,
        // perhaps in the middle of a statement or transaction, so the connection is not lent out
        // again.
        if (std::uncaught_exceptions() > unwinding) s.poisoned = true;
    }
    pool->freed.notify_one();
}

// Prefers an idle open connection, then opens a new one, then waits. The lowest free slot wins, so
// light use stays on a few connections.
StoreResult<SqliteReader::Lease> SqliteReader::acquire() {
    Pool& pool = *pool_;
    std::unique_lock lock(pool.mutex);
    while (true) {
        std::size_t poisoned = 0;
        for (std::size_t i = 0; i < pool.slots.size(); ++i) {
            auto& s = pool.slots[i];
            if (s.poisoned) {
                ++poisoned;
            } else if (!s.busy) {
                s.busy = true;
                return Lease(&pool, i, s.db.get());
            }
        }
        // The open happens with the mutex held, which keeps two callers from both taking the last
        // place. If it fails, `slots` is unchanged and a later call may try again.
        if (pool.slots.size() < pool.size) {
            CORVANE_TRY(auto db, open_read_only(path_));
            // The slot is added already busy, so no other caller can take it before this lease
            // ends.
            pool.slots.push_back({std::make_unique<Connection>(std::move(db)), true, false});
            return Lease(&pool, pool.slots.size() - 1, pool.slots.back().db.get());
        }
        if (poisoned == pool.slots.size())
            return std::unexpected(store_error("every database reader connection is poisoned"));
        // wait() gives up the mutex while sleeping. The loop then scans again, as another caller
        // may have taken the freed slot or the wakeup may be spurious.
        pool.freed.wait(lock);
    }
}

// The counts and the status are read on the same leased connection, one after the other.
StoreResult<records::StorageStatus> SqliteReader::storage_status() {
    return with_connection([&](Connection& db) -> StoreResult<records::StorageStatus> {
        CORVANE_TRY(auto counts, read::query_counts(db));
        return read::query_storage_status_with_counts(db, path_, counts);
    });
}

// Called only by the request that set `running` in shared_quick_check, which is why it may use
// `remembered` without the mutex.
StoreResult<std::string> SqliteReader::fresh_quick_check() {
    auto& check = pool_->check;
    const auto before = read::digest_database_files(path_);
    // Same bytes, same answer: no connection is opened and full_checks does not rise. If the files
    // could not be digested, `before` is empty and the full check runs.
    if (before && check.remembered && check.remembered->first == *before) return check.remembered->second;
    // The old answer belongs to other bytes or could not be compared, so it is dropped even if the
    // steps below fail.
    check.remembered.reset();
    // A connection of its own: a pooled one may hold pages in its cache that
    // the file no longer holds (SQLite drops them only when a commit shows).
    CORVANE_TRY(auto db, open_read_only(path_));
    auto result = read::query_quick_check(db);
    check.full_checks.fetch_add(1, std::memory_order_relaxed);
    if (!result) return result;
    const auto after = read::digest_database_files(path_);
    // Equal digests on both sides tie the answer to those bytes. If a commit changed the files
    // during the check, the answer is still returned but not remembered.
    if (before && after && *before == *after) check.remembered.emplace(*before, *result);
    return result;
}

std::uint64_t SqliteReader::full_quick_checks() const {
    return pool_->check.full_checks.load(std::memory_order_relaxed);
}

StoreResult<std::string> SqliteReader::shared_quick_check() {
    auto& check = pool_->check;
    std::unique_lock lock(check.mutex);
    // A check already running may have read pages before a commit this caller knows of, so it is
    // not enough. With started = 3 and finished = 2, the request wants 4: it waits for check 3 to
    // end, then one waiter runs check 4 and the others that want 4 share it.
    const std::uint64_t wanted = check.started + 1;
    while (check.finished < wanted) {
        if (check.running) {
            check.done.wait(lock);
            continue;
        }
        // Set together with the number before the mutex is released, so requests arriving during
        // the check see it running and ask for the one after it.
        check.running = true;
        const std::uint64_t mine = ++check.started;
        lock.unlock();
        std::optional<StoreResult<std::string>> result;
        try {
            result = fresh_quick_check();
        } catch (...) {
            // The waiters start a check of their own.
            lock.lock();
            // `finished` is left alone, since the failed number has no result. If check 4 threw,
            // the next is 5, and finished = 5 also satisfies a request that wanted 4.
            check.running = false;
            check.done.notify_all();
            throw;
        }
        lock.lock();
        check.running = false;
        check.last = std::move(result);
        check.finished = mine;
        check.done.notify_all();
    }
    // Copied while the mutex is still held, as another check may replace it. It may come from a
    // later check than the one wanted, which also started after this request arrived.
    return *check.last;
}

// The counts are read last, on a new lease, so they include commits made while the request waited
// for the check. A failure in an earlier step ends the call with that error.
StoreResult<records::DatabaseHealth> SqliteReader::health() {
    // Connections are held only for each step: a request waiting for the
    // shared check holds none.
    CORVANE_TRY(auto version, with_connection([](Connection& db) { return read::query_schema_version(db); }));
    CORVANE_TRY(auto integrity, shared_quick_check());
    return with_connection(
        [&](Connection& db) { return read::query_health_with(db, path_, version, std::move(integrity)); });
}

StoreResult<std::vector<records::DeviceSummary>> SqliteReader::filtered_devices(const records::DeviceListFilter& filter,
                                                                                std::uint32_t limit) {
    return with_connection([&](Connection& db) { return read::query_devices(db, filter, limit); });
}

StoreResult<records::DevicePage> SqliteReader::device_page(const records::DeviceListFilter& filter,
                                                           const std::optional<records::DevicePageCursor>& cursor,
                                                           std::uint32_t page_size) {
    return with_connection([&](Connection& db) { return read::query_device_page(db, filter, cursor, page_size); });
}

// An empty optional inside a successful result keeps an absent device apart from a failed query.
StoreResult<std::optional<records::DeviceDetail>> SqliteReader::device(std::int64_t device_id) {
    return with_connection([&](Connection& db) { return read::query_device(db, device_id); });
}

StoreResult<records::InventorySummary> SqliteReader::inventory_summary() {
    return with_connection([&](Connection& db) { return read::query_inventory_summary(db); });
}

StoreResult<records::EventPage> SqliteReader::events(const records::EventFilter& filter, std::uint32_t limit) {
    return with_connection([&](Connection& db) { return read::query_events(db, filter, limit); });
}

StoreResult<std::optional<records::EventRecord>> SqliteReader::event(std::int64_t event_id) {
    return with_connection([&](Connection& db) { return read::query_event(db, event_id); });
}

StoreResult<std::vector<records::ScanRunSummary>> SqliteReader::recent_scans(std::uint32_t limit) {
    return with_connection([&](Connection& db) { return read::query_recent_scans(db, limit); });
}

StoreResult<records::ScanPage> SqliteReader::scan_page(std::optional<std::int64_t> before_id, std::uint32_t page_size) {
    return with_connection([&](Connection& db) { return read::query_scan_page(db, before_id, page_size); });
}

StoreResult<std::vector<records::NotificationProviderStatus>> SqliteReader::notification_providers() {
    return with_connection([&](Connection& db) { return read::query_notification_providers(db); });
}

StoreResult<records::OuiRegistryStatus> SqliteReader::oui_registry_status() {
    return with_connection([&](Connection& db) { return read::query_oui_registry_status(db); });
}

StoreResult<std::vector<records::VendorProfileRecord>> SqliteReader::vendor_profiles(std::uint32_t limit) {
    return with_connection([&](Connection& db) { return read::query_vendor_profiles(db, limit); });
}

StoreResult<std::vector<records::GatewayEvidence>> SqliteReader::gateway_evidence(bool include_stale,
                                                                                  std::uint32_t limit) {
    return with_connection([&](Connection& db) { return read::query_gateway_evidence(db, include_stale, limit); });
}

StoreResult<std::vector<records::LldpNeighborRecord>> SqliteReader::lldp_neighbors(
    std::optional<std::int64_t> device_id, bool include_stale, std::uint32_t limit) {
    return with_connection(
        [&](Connection& db) { return read::query_lldp_neighbors(db, device_id, include_stale, limit); });
}

StoreResult<records::LldpNeighborPage> SqliteReader::lldp_neighbor_page(
    std::optional<std::int64_t> device_id, bool include_stale, const std::optional<records::EvidencePageCursor>& cursor,
    std::uint32_t page_size) {
    return with_connection([&](Connection& db) {
        return read::query_lldp_neighbor_page(db, device_id, include_stale, cursor, page_size);
    });
}

StoreResult<std::vector<records::BridgeForwardingRecord>> SqliteReader::bridge_forwarding(
    std::optional<std::int64_t> device_id, bool include_stale, std::uint32_t limit) {
    return with_connection(
        [&](Connection& db) { return read::query_bridge_forwarding(db, device_id, include_stale, limit); });
}

StoreResult<records::BridgeForwardingPage> SqliteReader::bridge_forwarding_page(
    std::optional<std::int64_t> device_id, bool include_stale, const std::optional<records::EvidencePageCursor>& cursor,
    std::uint32_t page_size) {
    return with_connection([&](Connection& db) {
        return read::query_bridge_forwarding_page(db, device_id, include_stale, cursor, page_size);
    });
}

// The whole graph is read on one lease, as it must be: its snapshot belongs to a single
// connection.
StoreResult<records::TopologyGraph> SqliteReader::topology_graph(std::optional<std::int64_t> device_id,
                                                                 bool include_stale, std::uint32_t limit) {
    return with_connection(
        [&](Connection& db) { return read::query_topology_graph(db, device_id, include_stale, limit); });
}

// The MIB queries come from the header on the write side, not from the read namespace, but here
// they run on a read-only connection.
StoreResult<std::optional<records::MibBundleRecord>> SqliteReader::mib_bundle(std::string_view digest) {
    return with_connection([&](Connection& db) { return query_mib_bundle(db, digest); });
}

StoreResult<std::vector<records::MibBundleRecord>> SqliteReader::mib_bundles(std::uint32_t limit) {
    return with_connection([&](Connection& db) { return query_mib_bundles(db, limit); });
}

}  // namespace corvane::persistence::sqlite
