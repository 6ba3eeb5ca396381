#pragma once
// The IEEE registry update coordinator: decides when a fresh registry is
// fetched, runs the download on a thread of its own so that the scheduler
// never waits for the network, and records the outcome on the scheduler
// thread. At most one download runs at a time.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string_view>

#include "libs/collector/config.hpp"
#include "libs/collector/scan_run.hpp"
#include "libs/oui/registry.hpp"
#include "libs/persistence/store.hpp"
#include "libs/sys/app_error.hpp"

namespace corvane::oui_updates {

using DownloadResult = std::expected<oui::RegistrySnapshot, oui::RegistryError>;
// Runs on the download thread; must not touch the store.
using DownloadFunction = std::function<DownloadResult()>;
using WallClock = std::function<std::uint64_t()>;

// The real download from the IEEE registry host.
DownloadResult download_from_ieee();

class Coordinator {
public:
    Coordinator();  // downloads from the IEEE registry host
    explicit Coordinator(DownloadFunction download, WallClock clock = collector::unix_time_ms);
    // Drops a pending result without waiting for its download: the thread
    // finds nobody listening and ends.
    ~Coordinator();
    Coordinator(Coordinator&&) noexcept;
    Coordinator& operator=(Coordinator&&) noexcept;
    Coordinator(const Coordinator&) = delete;
    Coordinator& operator=(const Coordinator&) = delete;

    // Starts a download now (the operator's `oui_update`).
    AppResult start(const collector::CollectorConfig& config, persistence::sqlite::SqliteStore& store);
    // Starts a download when the stored next attempt has come; a start that
    // fails is only logged. Errors are store failures.
    AppResult start_if_due(const collector::CollectorConfig& config, persistence::sqlite::SqliteStore& store);
    // Takes a finished result, if any, and records it. Errors are store
    // failures.
    AppResult poll(persistence::sqlite::SqliteStore& store);

    // A download is running, or has finished and is not recorded yet.
    bool running() const { return channel_ != nullptr; }

    struct Channel;

private:
    DownloadFunction download_;
    WallClock clock_;
    std::shared_ptr<Channel> channel_;
};

// A status left "running" when no download can be running (at start-up)
// belongs to a download cut off by a stop: it is recorded as failed.
AppResult fail_interrupted_update(persistence::sqlite::SqliteStore& store, std::uint64_t now_ms);

}  // namespace corvane::oui_updates
