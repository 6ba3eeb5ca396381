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
#include "libs/sys/fd.hpp"
#include "libs/sys/os_error.hpp"
#include "src/bodies.hpp"
#include "src/signals.hpp"

namespace corvane {

namespace {

AppResult run_recurring(const cli::LocalMode& mode, collector::ObservationSink& sink,
                        const std::shared_ptr<std::atomic<bool>>& stop) {
    arp::ArpCollector arp(arp::SweepTiming{std::chrono::milliseconds(1000), std::chrono::milliseconds(500)});
    snmp::SnmpCollector snmp(std::chrono::milliseconds(1000));
    collector::TomlConfigProvider provider(mode.config);
    auto result = collector::run_discovery_recurring(provider, arp, snmp, sink,
                                                     [&] { return stop->load(std::memory_order_relaxed); });
    if (!result) return std::unexpected(app_error(result.error()));
    return {};
}

}  // namespace

AppResult run_local(const cli::LocalMode& mode) {
    spdlog::info("starting recurring local collection with config {}", mode.config);
    auto stop = install_cancellation_handlers();
    if (!stop) return std::unexpected(stop.error());

    if (!mode.output) {
        spdlog::info("storing local scan runs in SQLite database {}", mode.database);
        // One database, one writer. The lock file sits beside the database,
        // so its (private) directory comes first.
        auto parent = persistence::sqlite::prepare_parent(mode.database);
        if (!parent) return std::unexpected(app_error(parent.error()));
        auto lock = backup::lock_database(mode.database);
        if (!lock) return std::unexpected(AppError::error(lock.error().message()));
        auto store = persistence::sqlite::SqliteStore::open_internal(mode.database);
        if (!store) return std::unexpected(app_error(store.error()));
        auto ran = run_recurring(mode, *store, *stop);
        auto checkpoint = store->checkpoint();
        if (!ran) return ran;
        if (!checkpoint) return std::unexpected(app_error(checkpoint.error()));
        return {};
    }

    spdlog::info("diagnostic mode: appending local scan runs as JSON Lines to {}", *mode.output);
    // As root the path could be a planted link to a file of someone else's:
    // never follow one, and set the mode on what was actually opened.
    sys::UniqueFd fd(::open(mode.output->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return std::unexpected(AppError::io(sys::last_os_error_text()));
    if (::fchmod(fd.get(), 0600) != 0) return std::unexpected(AppError::io(sys::last_os_error_text()));
    collector::JsonLinesSink sink(std::move(fd));
    return run_recurring(mode, sink, *stop);
}

}  // namespace corvane
