/*
 * Turns parsed control commands into requests to the daemon and passes the answers on to the
 * output code. Most commands map straight from their options to a request, after words such as
 * roles and levels are checked. A device update first fetches the current record through the same
 * client and lays the given options over it, so building a request can itself talk to the daemon.
 * Waiting for readiness takes its own path: it repeats a status request until a proper answer
 * comes or the deadline passes.
 */
#include "src/control/commands.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "libs/collector/error.hpp"
#include "libs/records/detail.hpp"
#include "libs/sys/expected.hpp"
#include "libs/sys/overloaded.hpp"
#include "src/control/output.hpp"
#include "src/files.hpp"

namespace corvane::commands {

namespace cc = cli::control_command;
using control::Request;

namespace {

// Requests are built through here, so they carry the same protocol version.
Request request(control::RequestCommand command) { return Request{control::protocol_version, std::move(command)}; }

std::string error_text(const control::ProtocolError& e) { return fmt::format("{}: {}", e.code, e.message); }

// The device record a `device update` starts from.
std::expected<records::DeviceDetail, AppError> current_device(const control::ControlClient& client, std::int64_t id) {
    // Three failures stay apart: the exchange itself failing, the daemon answering with a protocol
    // error, and an answer holding another type. get_if returns null for a null pointer as well as
    // for a wrong alternative, so both end in the last error.
    CORVANE_TRY_MAP(auto response, client.request(request(control::command::DeviceShow{id})), app_error);
    if (const auto* e = response.protocol_error()) return std::unexpected(AppError::error(error_text(*e)));
    const auto* detail = std::get_if<records::DeviceDetail>(response.data());
    if (detail == nullptr) return std::unexpected(AppError::error("daemon returned an unexpected device response"));
    return *detail;
}

std::expected<Request, AppError> device_update(const control::ControlClient& client, const cc::DeviceUpdate& c) {
    // Tests whether options were given, not their values: pinned set to false still counts as a
    // change. An update without any option is refused before the daemon is asked for anything.
    bool any = c.name || c.clear_name || c.notes || c.clear_notes || c.management_url || c.clear_management_url ||
               c.pinned || c.tags || c.role;
    if (!any) return std::unexpected(AppError::error("device update requires at least one identity option"));
    CORVANE_TRY(auto detail, current_device(client, c.id));
    // The update carries all six identity fields, so it starts as a copy of the current record.
    // Without the copy, a field the user did not mention would be sent with its default.
    records::DeviceIdentityUpdate patch;
    patch.display_name = detail.device.display_name;
    patch.notes = detail.notes;
    patch.management_url = detail.management_url;
    patch.pinned = detail.pinned;
    patch.tags = detail.device.tags;
    patch.role = detail.device.role;
    // A given value wins over the clear flag, and with neither the copied value stays. With notes
    // "rack 2" on record, clear alone empties them, clear together with "rack 3" stores "rack 3",
    // and no option keeps "rack 2".
    auto merge = [](std::optional<std::string>& field, const std::optional<std::string>& value, bool clear) {
        if (value)
            field = value;
        else if (clear)
            field.reset();
    };
    merge(patch.display_name, c.name, c.clear_name);
    merge(patch.notes, c.notes, c.clear_notes);
    merge(patch.management_url, c.management_url, c.clear_management_url);
    if (c.pinned) patch.pinned = *c.pinned;
    // The given list replaces the current tags as a whole; it is not added to them.
    if (c.tags) patch.tags = *c.tags;
    if (c.role) {
        CORVANE_TRY(patch.role, parse_device_role(*c.role));
    }
    return request(control::command::DeviceUpdate{c.id, std::move(patch)});
}

std::expected<Request, AppError> device_list(const cc::DeviceList& c) {
    // Options that are absent leave their filter field at its default, so the word parsers run
    // only for words the user gave.
    records::DeviceListFilter filter;
    if (c.monitoring_level) {
        CORVANE_TRY(filter.monitoring_level, parse_monitoring_level(*c.monitoring_level));
    }
    if (c.role) {
        CORVANE_TRY(filter.role, parse_device_role(*c.role));
    }
    // The sort word has to match a row exactly. The words differ from one another, so at most one
    // row matches and the loop needs no early exit.
    static constexpr std::pair<std::string_view, records::DeviceSort> sorts[] = {
        {"last-seen", records::DeviceSort::last_seen},
        {"name", records::DeviceSort::name},
        {"vendor", records::DeviceSort::vendor},
        {"state", records::DeviceSort::state},
        {"role", records::DeviceSort::role}};
    bool known = false;
    for (const auto& [word, sort] : sorts)
        if (word == c.sort) {
            filter.sort = sort;
            known = true;
        }
    if (!known) return std::unexpected(AppError::error(fmt::format("unsupported device sort order {}", c.sort)));
    filter.search = c.search;
    filter.tag = c.tag;
    filter.vendor = c.vendor;
    filter.reachable = c.reachable;
    // Validation comes last, when every field of the filter has been filled in. The limit travels
    // beside the filter and is not part of what is validated here.
    CORVANE_TRY_MAP(auto validated, filter.validated(), app_error);
    return request(control::command::DeviceList{std::move(validated), c.limit});
}

}  // namespace

std::expected<records::DeviceRole, AppError> parse_device_role(std::string_view word) {
    using R = records::DeviceRole;
    // The two compound roles are accepted with a hyphen or an underscore, so "iot-device" and
    // "iot_device" give the same role. Matching is exact: "Router" is refused.
    static constexpr std::pair<std::string_view, R> words[] = {{"unassigned", R::unassigned},
                                                               {"router", R::router},
                                                               {"switch", R::switch_},
                                                               {"access-point", R::access_point},
                                                               {"access_point", R::access_point},
                                                               {"firewall", R::firewall},
                                                               {"server", R::server},
                                                               {"printer", R::printer},
                                                               {"client", R::client},
                                                               {"iot-device", R::iot_device},
                                                               {"iot_device", R::iot_device},
                                                               {"other", R::other}};
    for (const auto& [w, role] : words)
        if (w == word) return role;
    return std::unexpected(AppError::error(fmt::format("unsupported device role {}", word)));
}

std::expected<records::MonitoringLevel, AppError> parse_monitoring_level(std::string_view word) {
    using M = records::MonitoringLevel;
    if (word == "observed") return M::observed;
    if (word == "monitored") return M::monitored;
    if (word == "critical") return M::critical;
    return std::unexpected(AppError::error(fmt::format("unsupported monitoring level {}", word)));
}

std::expected<Request, AppError> build_request(const control::ControlClient& client,
                                               const cli::ControlCommand& command) {
    namespace k = control::command;
    using Built = std::expected<Request, AppError>;
    // Only the device update arm captures the client, as it alone needs the daemon while its
    // request is built. The arms spell out their return type because some return a Request and
    // others an error, while visit needs one type from all.
    return std::visit(
        sys::Overloaded{
            [](const cc::Status&) -> Built { return request(k::Status{}); },
            [](const cc::DeviceList& c) -> Built { return device_list(c); },
            [](const cc::DeviceShow& c) -> Built { return request(k::DeviceShow{c.id}); },
            [&](const cc::DeviceUpdate& c) -> Built { return device_update(client, c); },
            [](const cc::DeviceMonitor& c) -> Built {
                CORVANE_TRY(auto level, parse_monitoring_level(c.level));
                return request(k::DeviceMonitoringUpdate{c.id, level});
            },
            [](const cc::DeviceDelete& c) -> Built {
                // Refused here, so an unconfirmed delete never reaches the daemon.
                if (!c.confirmed) return std::unexpected(AppError::error("device delete requires --yes confirmation"));
                return request(k::DeviceDelete{c.id});
            },
            [](const cc::TopologyGateways& c) -> Built {
                return request(k::GatewayList{c.include_stale, c.limit});
            },
            [](const cc::TopologyNeighbors& c) -> Built {
                return request(k::LldpNeighborList{c.device_id, c.include_stale, c.limit});
            },
            [](const cc::TopologyForwarding& c) -> Built {
                return request(k::BridgeForwardingList{c.device_id, c.include_stale, c.limit});
            },
            [](const cc::TopologyGraph& c) -> Built {
                return request(k::TopologyGraph{c.device_id, c.include_stale, c.limit});
            },
            [](const cc::EventList& c) -> Built {
                // The filter is filled by position, so the order of these values has to follow
                // that of EventFilter.
                return request(k::EventList{
                    records::EventFilter{c.device_id, c.kind, c.severity, c.acknowledged, c.before_id}, c.limit});
            },
            [](const cc::EventAcknowledge& c) -> Built {
                return request(k::EventAcknowledge{c.id, c.by});
            },
            [](const cc::ScanHistory& c) -> Built { return request(k::ScanHistory{c.limit}); },
            [](const cc::ScanRun&) -> Built { return request(k::ScanRun{}); },
            [](const cc::StorageStatus&) -> Built { return request(k::StorageStatus{}); },
            [](const cc::StorageProfile& c) -> Built {
                // A bad profile name ends here with no request. Its error text passes through
                // CollectorError::sink, which decides the final wording.
                auto profile = records::retention_profile_from_str(c.profile);
                if (!profile)
                    return std::unexpected(
                        AppError::error(collector::CollectorError::sink(profile.error().message()).message()));
                return request(k::StorageProfileUpdate{*profile});
            },
            [](const cc::StoragePrune&) -> Built { return request(k::StoragePrune{}); },
            [](const cc::OuiStatus&) -> Built { return request(k::OuiStatus{}); },
            [](const cc::OuiUpdate&) -> Built { return request(k::OuiUpdate{}); },
            [](const cc::MibList& c) -> Built { return request(k::MibBundleList{c.limit}); },
            [](const cc::MibSetEnabled& c) -> Built {
                return request(k::MibBundleEnablementUpdate{c.digest, c.enabled});
            },
            [](const cc::NotificationTest& c) -> Built {
                // Both "smtp" and "email" select the email provider; any word other than these and
                // "telegram" is an error.
                if (c.provider == "smtp" || c.provider == "email")
                    return request(k::NotificationTest{control::NotificationProvider::email});
                if (c.provider == "telegram")
                    return request(k::NotificationTest{control::NotificationProvider::telegram});
                return std::unexpected(
                    AppError::error(fmt::format("unsupported notification provider {}", c.provider)));
            },
            [](const cc::Backup& c) -> Built {
                return request(k::BackupCreate{c.name, c.appliance_set});
            },
            [](const cc::ConfigReload&) -> Built { return request(k::ConfigReload{}); },
            [](const cc::ConfigApply& c) -> Built {
                // The file is read by this process and its text is sent, so the path is resolved
                // with the working directory and rights of the command, not the daemon's.
                CORVANE_TRY(auto contents, read_configuration_text(c.path));
                return request(k::ConfigApply{std::move(contents)});
            },
        },
        command);
}

AppResult run(const cli::ControlMode& mode) {
    control::ControlClient client(mode.socket, std::chrono::seconds(2));
    // Building comes first and may fail with nothing sent. For a device update it already makes
    // one exchange with the daemon, so the request below is the second.
    CORVANE_TRY(auto req, build_request(client, mode.command));
    CORVANE_TRY_MAP(auto response, client.request(req), app_error);
    return output::render(std::move(response), mode.output);
}

AppResult wait_ready(const cli::WaitReadyMode& mode) {
    // Both ends are allowed: 1 and 300 pass, 0 and 301 are refused before any attempt to connect.
    if (mode.timeout_seconds < 1 || mode.timeout_seconds > 300)
        return std::unexpected(AppError::error("ready timeout must be between 1 and 300 seconds"));
    control::ControlClient client(mode.socket, std::chrono::seconds(2));
    // The steady clock is not moved by changes to the system time, so such a change cannot shorten
    // or stretch the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(mode.timeout_seconds);
    // Holds the reason of the latest failed attempt. Each round overwrites it, so the time-out
    // error reports the most recent cause.
    std::string last;
    while (true) {
        // A failed exchange, a protocol error and an unexpected answer all count as not ready yet
        // and lead to another try.
        auto response = client.request(request(control::command::Status{}));
        if (!response) {
            last = response.error().message();
        } else if (const auto* e = response->protocol_error()) {
            last = error_text(*e);
        } else if (std::holds_alternative<control::ServiceStatus>(*response->data())) {
            return write_stdout(fmt::format("daemon control service is ready at {}\n", mode.socket));
        } else {
            last = "daemon returned an unexpected readiness response";
        }
        // The deadline is checked after an attempt, so at least one is made, and an attempt that
        // succeeds late still counts as ready.
        if (std::chrono::steady_clock::now() >= deadline)
            return std::unexpected(AppError::error(
                fmt::format("daemon control service was not ready within {} seconds: {}", mode.timeout_seconds, last)));
        // The pause keeps the loop from spinning while the socket refuses at once; it allows at
        // most about 20 attempts a second.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace corvane::commands
