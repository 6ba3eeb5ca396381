// Start-up and shutdown of the daemon.

#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <system_error>
#include <thread>

#include "libs/backup/database_lock.hpp"
#include "libs/control/server.hpp"
#include "libs/control/service.hpp"
#include "libs/mib/library/import.hpp"
#include "libs/persistence/files.hpp"
#include "libs/persistence/reader.hpp"
#include "libs/sys/expected.hpp"
#include "libs/sys/signals.hpp"
#include "libs/sys/version.hpp"
#include "src/daemon/daemon.hpp"
#include "src/daemon/log.hpp"

namespace corvane::daemon {
namespace {

namespace fs = std::filesystem;

// Opens what the daemon needs in a fixed order, then runs the control service on a second thread
// and the scheduler on the calling one. The service holds the sending end of the command channel
// and its own database reader; the scheduler holds the receiver and the store. Both watch the same
// stop flag. Errors before the thread starts return at once, but from then on each path leads
// through the join, because the thread uses locals of run().
fs::path validator_path() {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec && self.has_parent_path()) {
        fs::path beside = self.parent_path() / "corvane-mib-validator";
        // With the error_code overload a failed lookup counts as "not there" instead of throwing.
        // A daemon at /opt/bin/x looks for /opt/bin/corvane-mib-validator.
        if (fs::is_regular_file(beside, ec)) return beside;
    }
    // Returned without checking that it exists.
    return "/usr/local/bin/corvane-mib-validator";
}

// "a/b" has the parent "a", "b" the empty (current) one; "/" has none.
std::optional<fs::path> parent_of(const fs::path& path) {
    // An empty path is refused here as well as "/".
    if (!path.has_relative_path()) return std::nullopt;
    return path.parent_path();
}

}  // namespace

AppResult run(const cli::DaemonMode& mode) {
    log().info("starting authoritative daemon with config {}", mode.config);
    CORVANE_TRY(auto stop, sys::install_cancellation_handlers());

    const fs::path database = mode.database;
    // One database, one writer: a second daemon, `local` or a restore on the
    // same file is refused before anything is opened.
    CORVANE_TRY_VOID_MAP(persistence::sqlite::prepare_parent(database), app_error);
    // Declared before the store and the reader, so it is destroyed after them and the database
    // stays locked until both are gone.
    CORVANE_TRY_MAP(auto lock, backup::lock_database(database), app_error);

    CORVANE_TRY_MAP(auto store, persistence::sqlite::SqliteStore::open_internal(database), app_error);
    CORVANE_TRY_MAP(auto reader, persistence::sqlite::SqliteReader::open(database), app_error);
    CORVANE_TRY_MAP(auto server, control::ControlServer::bind(mode.socket), app_error);
    auto [sender, receiver] = control::command_channel(control::daemon_command_capacity);
    const auto euid = static_cast<std::uint32_t>(::geteuid());
    const auto egid = static_cast<std::uint32_t>(::getegid());
    auto db_parent = parent_of(database);
    if (!db_parent) return std::unexpected(AppError::error("database path has no parent directory"));
    auto socket_parent = parent_of(mode.socket);
    if (!socket_parent) return std::unexpected(AppError::error("control socket has no parent directory"));
    // "/data/a.db" gives "/data/mibs"; a bare "a.db" gives "mibs" in the current directory.
    const fs::path mib_library = *db_parent / "mibs";
    const fs::path mib_imports = *socket_parent / "mib-imports";

    {
        auto catalogue = store_catalogue(store);
        // Comes before the scheduler, which resolves profiles by the states corrected here.
        CORVANE_TRY_VOID(reconcile_mib_library(*catalogue, mib_library));
    }
    CORVANE_TRY_VOID_MAP(mib::library::prepare_import_root(mib_imports), app_error);

    control::ServicePaths paths{mode.backup_directory, mib_library, mib_imports, validator_path()};
    // This and the flag below are written by the control thread and read only after the join, so
    // they need no lock.
    std::expected<void, control::ControlError> control_result;
    bool control_faulted = false;
    std::thread control_thread;
    try {
        control_thread = std::thread(
            [&, server = std::move(server), sender = std::move(sender), reader = std::move(reader)]() mutable {
                // An exception leaving a thread function would terminate the process, so it
                // becomes a flag that is reported after the join.
                try {
                    auto service = control::ControlService::with_mib_install(std::move(reader), std::move(sender), euid,
                                                                             egid, paths, std::string(sys::version),
                                                                             control::MibCatalogueReads::from_store());
                    control_result = std::move(server).serve(service, *stop);
                } catch (...) {
                    control_faulted = true;
                }
            });
    } catch (const std::system_error&) {
        log().critical("failed to spawn thread");
        std::abort();
    }
    log().info("control service listening on {}", mode.socket);

    AppResult scheduled;
    // An exception passing this point would destroy a joinable std::thread, which terminates the
    // process; it is turned into an error so that the shutdown below still runs.
    try {
        scheduled = run_daemon_scheduler(
            {mode.config, store, receiver, *stop, mib_library, [] { return std::chrono::steady_clock::now(); }, {}});
    } catch (const std::exception& e) {
        scheduled = std::unexpected(AppError::error(fmt::format("scheduler failed: {}", e.what())));
    }
    // Needed when the scheduler ended through an error of its own: nothing else may have set the
    // flag, and the join would wait for a service that is still serving.
    stop->store(true, std::memory_order_relaxed);
    control_thread.join();
    if (control_faulted) return std::unexpected(AppError::error("control service thread panicked"));
    // Attempted even after a scheduler error, but reported last: if both failed, the caller gets
    // the scheduler's error.
    auto checkpoint = store.checkpoint();
    if (!scheduled) return scheduled;
    CORVANE_TRY_VOID_MAP(control_result, app_error);
    CORVANE_TRY_VOID_MAP(checkpoint, app_error);
    return {};
}

}  // namespace corvane::daemon
