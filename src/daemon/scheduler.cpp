// The scheduler loop: the one thread that writes the database and the
// configuration file while the daemon runs.

#include <algorithm>
#include <limits>

#include "libs/arp/collector.hpp"
#include "libs/collector/provider.hpp"
#include "libs/collector/runner.hpp"
#include "libs/snmp/collector.hpp"
#include "libs/sys/expected.hpp"
#include "src/daemon/daemon.hpp"
#include "src/daemon/log.hpp"
#include "src/notifications/dispatcher.hpp"

namespace corvane::daemon {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds max_command_wait{250};

// now + whole seconds, saturating: an interval beyond the clock's range is
// never reached.
Clock::time_point after(Clock::time_point now, std::uint64_t secs) {
    auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now).count();
    if (room <= 0 || secs >= static_cast<std::uint64_t>(room)) return Clock::time_point::max();
    return now + std::chrono::seconds(secs);
}

}  // namespace

AppResult scheduler_loop(LoopSteps& steps, control::DaemonCommandReceiver& receiver, const std::atomic<bool>& stop) {
    Clock::time_point next_cycle = steps.now();
    while (!stop.load(std::memory_order_relaxed)) {
        CORVANE_TRY_VOID(steps.before_cycle());
        Clock::time_point now = steps.now();
        if (now >= next_cycle) {
            CORVANE_TRY_VOID(steps.cycle());
            now = steps.now();
            next_cycle = after(now, steps.interval_secs());
        }
        auto wait = std::min<Clock::duration>(std::max<Clock::duration>(next_cycle - now, Clock::duration::zero()),
                                              max_command_wait);
        auto command = receiver.recv_timeout(std::chrono::duration_cast<std::chrono::milliseconds>(wait));
        if (command) {
            // Only a successful action that changes state postpones the
            // cycle: a read by any peer must not hold discovery off.
            if (std::move(*command).respond_with(steps.handle)) next_cycle = after(steps.now(), steps.interval_secs());
            continue;
        }
        if (command.error() == control::RecvError::disconnected) {
            if (stop.load(std::memory_order_relaxed)) return {};
            return std::unexpected(AppError::error("daemon command channel disconnected"));
        }
    }
    return {};
}

AppResult run_daemon_scheduler(SchedulerInputs in) {
    CORVANE_TRY_MAP(auto read, collector::TomlConfigProvider(in.config_path).validate(), app_error);
    collector::CollectorConfig live = std::move(read);
    auto catalogue = store_catalogue(in.store);
    CORVANE_TRY_VOID(resolve_vendor_profiles(live, *catalogue, in.mib_library));
    CORVANE_TRY_VOID(activate_runtime_configuration(in.store, live, collector::unix_time_ms()));
    CORVANE_TRY(auto dispatcher, notifications::NotificationDispatcher::start());

    arp::ArpCollector arp(arp::SweepTiming{std::chrono::milliseconds(1000), std::chrono::milliseconds(500)});
    snmp::SnmpCollector snmp(std::chrono::milliseconds(1000));
    // Its registry coordinator goes with the loop: a running download is
    // not waited for.
    ActionContext context{in.store, in.config_path, live, arp, snmp, *catalogue, in.mib_library, in.routes};

    LoopSteps steps;
    steps.now = in.clock;
    steps.before_cycle = [&]() -> AppResult {
        CORVANE_TRY_VOID(dispatcher.pump(in.store, live.notifications));
        // A finished download is recorded before a new one may start.
        CORVANE_TRY_VOID(context.registry.poll(in.store));
        return context.registry.start_if_due(live, in.store);
    };
    steps.cycle = [&]() -> AppResult {
        CORVANE_TRY_VOID_MAP(collector::run_discovery_cycle(live, arp, snmp, in.store), app_error);
        return refresh_default_routes(in.store, in.routes);
    };
    steps.interval_secs = [&] { return live.network_poll_interval_secs; };
    steps.handle = [&](const control::DaemonAction& action) { return handle_daemon_action(action, context); };
    auto ended = scheduler_loop(steps, in.receiver, in.stop);
    // Outcomes reported by the worker are recorded so nothing is sent twice.
    auto drained = dispatcher.shutdown(in.store);
    if (!ended) return ended;
    return drained;
}

}  // namespace corvane::daemon
