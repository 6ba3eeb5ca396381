#pragma once
// The daemon runtime: start-up and shutdown, the scheduler loop on the main
// thread, the actions it executes for the control side, the vendor profile
// resolution and the default-route refresh.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/collector/collector.hpp"
#include "libs/collector/config.hpp"
#include "libs/collector/scan_run.hpp"
#include "libs/config/modes.hpp"
#include "libs/control/command.hpp"
#include "libs/persistence/store.hpp"
#include "libs/records/mib_bundle.hpp"
#include "libs/topology/routes.hpp"
#include "libs/sys/app_error.hpp"
#include "src/oui_updates/coordinator.hpp"

namespace corvane::daemon {

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;
using WallClock = std::uint64_t (*)();

// Where the kernel's route tables are read from (tests point elsewhere).
struct RouteFiles {
    std::filesystem::path ipv4{topology::linux_ipv4_routes};
    std::filesystem::path ipv6{topology::linux_ipv6_routes};
};

// The MIB bundle catalogue as the daemon uses it. The store-backed one is
// built by store_catalogue(); tests put their own in.
class MibCatalogue {
public:
    virtual ~MibCatalogue() = default;
    // Newest first, every state, at most `limit` (1 to 100).
    virtual std::expected<std::vector<records::MibBundleRecord>, AppError> bundles(std::uint32_t limit) = 0;
    virtual AppResult mark_degraded(std::string_view digest) = 0;
    // A degraded bundle that verifies again goes back to disabled.
    virtual AppResult mark_disabled(std::string_view digest) = 0;
    virtual std::expected<records::MibBundleRecord, AppError> set_enabled(std::string_view digest, bool enabled) = 0;
    virtual std::expected<records::MibBundleRecord, AppError> register_bundle(
        const records::MibBundleRegistration& registration) = 0;
};

std::unique_ptr<MibCatalogue> store_catalogue(persistence::sqlite::SqliteStore& store);

// Re-verifies the 100 newest catalogued bundles: a failing one is marked
// degraded (one warning), a degraded one that verifies is marked disabled.
AppResult reconcile_mib_library(MibCatalogue& catalogue, const std::filesystem::path& mib_library);

// Resolves the enabled vendor profiles into the interfaces with
// managed_profile on; on failure the configuration is left as it was.
AppResult resolve_vendor_profiles(collector::CollectorConfig& config, MibCatalogue& catalogue,
                                  const std::filesystem::path& mib_library);

// Hands the live configuration to the store once before the first turn.
AppResult activate_runtime_configuration(persistence::sqlite::SqliteStore& store,
                                         const collector::CollectorConfig& config, std::uint64_t now_ms);

// Stores the kernel's default routes as gateway evidence; an unreadable
// route table only logs a warning.
AppResult refresh_default_routes(persistence::sqlite::SqliteStore& store, const RouteFiles& files = {},
                                 WallClock clock = collector::unix_time_ms);

// What every action may use and change.
struct ActionContext {
    persistence::sqlite::SqliteStore& store;
    std::filesystem::path config_path;
    collector::CollectorConfig& live;
    const collector::Collector& arp;
    const collector::Collector& snmp;
    MibCatalogue& catalogue;
    std::filesystem::path mib_library;
    RouteFiles routes;
    WallClock wall_clock = collector::unix_time_ms;
    // Idle until a download starts; dropping it does not wait for one.
    oui_updates::Coordinator registry{};
};

std::expected<control::DaemonActionResult, AppError> handle_daemon_action(const control::DaemonAction& action,
                                                                          ActionContext& context);

// The loop's steps, so that its timing can be tested with a clock and steps
// of the test's own.
struct LoopSteps {
    SteadyClock now;
    std::function<AppResult()> before_cycle;  // notifications, registry poll and start
    std::function<AppResult()> cycle;         // discovery and route refresh
    std::function<std::uint64_t()> interval_secs;
    control::ActionHandler handle;
};

// Turns until `stop` is set (success) or a step fails (its error).
AppResult scheduler_loop(LoopSteps& steps, control::DaemonCommandReceiver& receiver, const std::atomic<bool>& stop);

struct SchedulerInputs {
    std::filesystem::path config_path;
    persistence::sqlite::SqliteStore& store;
    control::DaemonCommandReceiver& receiver;
    const std::atomic<bool>& stop;
    std::filesystem::path mib_library;
    SteadyClock clock = [] { return std::chrono::steady_clock::now(); };
    RouteFiles routes;
};

AppResult run_daemon_scheduler(SchedulerInputs inputs);

// The `daemon` command.
AppResult run(const cli::DaemonMode& mode);

}  // namespace corvane::daemon
