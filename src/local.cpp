// `local`: the collection schedule without the daemon, into the database or,
// as a diagnostic mode, as JSON Lines appended to a file.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "libs/arp/collector.hpp"
#include "libs/backup/database_lock.hpp"
#include "libs/collector/provider.hpp"
#include "libs/collector/runner.hpp"
#include "libs/collector/sink.hpp"
#include "libs/persistence/files.hpp"
#include "libs/persistence/store.hpp"
#include "libs/snmp/collector.hpp"
#include "libs/sys/expected.hpp"
#include "libs/sys/fd.hpp"
#include "libs/sys/os_error.hpp"
#include "src/bodies.hpp"
#include "libs/sys/signals.hpp"

namespace corvane {

namespace {

AppResult run_recurring(const cli::LocalMode& mode, collector::ObservationSink& sink,
                        const std::shared_ptr<std::atomic<bool>>& stop) {
    arp::ArpCollector arp(arp::SweepTiming{std::chrono::milliseconds(1000), std::chrono::milliseconds(500)});
    snmp::SnmpCollector snmp(std::chrono::milliseconds(1000));
    collector::TomlConfigProvider provider(mode.config);
    CORVANE_TRY_VOID_MAP(collector::run_discovery_recurring(provider, arp, snmp, sink,
                                                            [&] { return stop->load(std::memory_order_relaxed); }),
                         app_error);
    return {};
}

}  // namespace

AppResult run_local(const cli::LocalMode& mode) {
    spdlog::info("starting recurring local collection with config {}", mode.config);
    CORVANE_TRY(auto stop, sys::install_cancellation_handlers());

    if (!mode.output) {
        spdlog::info("storing local scan runs in SQLite database {}", mode.database);
        // One database, one writer. The lock file sits beside the database,
        // so its (private) directory comes first.
        CORVANE_TRY_VOID_MAP(persistence::sqlite::prepare_parent(mode.database), app_error);
        CORVANE_TRY_MAP(auto lock, backup::lock_database(mode.database), app_error);
        CORVANE_TRY_MAP(auto store, persistence::sqlite::SqliteStore::open_internal(mode.database), app_error);
        auto ran = run_recurring(mode, store, stop);
        // The checkpoint runs whatever the collection's outcome.
        auto checkpoint = store.checkpoint();
        if (!ran) return ran;
        CORVANE_TRY_VOID_MAP(checkpoint, app_error);
        return {};
    }

    spdlog::info("diagnostic mode: appending local scan runs as JSON Lines to {}", *mode.output);
    // As root the path could be a planted link to a file of someone else's:
    // never follow one, and set the mode on what was actually opened.
    sys::UniqueFd fd(::open(mode.output->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return std::unexpected(AppError::io(sys::last_os_error_text()));
    if (::fchmod(fd.get(), 0600) != 0) return std::unexpected(AppError::io(sys::last_os_error_text()));
    collector::JsonLinesSink sink(std::move(fd));
    return run_recurring(mode, sink, stop);
}

}  // namespace corvane
