#pragma once

// The SNMP device collector: one v2c session per device of an interface, the
// enabled profiles read in a fixed order, their tables handed to the profile
// parsers, and at most one SNMP observation per device.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/collector/collector.hpp"
#include "libs/collector/config.hpp"
#include "libs/collector/scan_run.hpp"
#include "libs/mib/profile.hpp"
#include "libs/snmp/client.hpp"

namespace corvane::snmp {

// Opens a session to "host:port" with a community and a per-request timeout.
using SessionFactory = std::function<std::expected<std::unique_ptr<SnmpClient>, SnmpError>(
    std::string_view address, std::string_view community, std::chrono::milliseconds timeout)>;

// Snmp2Client::connect_v2c behind the session interface.
std::expected<std::unique_ptr<SnmpClient>, SnmpError> connect_v2c_session(std::string_view address,
                                                                          std::string_view community,
                                                                          std::chrono::milliseconds timeout);

// What the store accepts of one run; the collector keeps its output within.
inline constexpr std::size_t max_observation_values = 1024;
inline constexpr std::size_t max_value_bytes = 4096;
inline constexpr std::size_t max_oid_bytes = 512;
inline constexpr std::size_t max_run_issues = 4096;
inline constexpr std::size_t max_issue_target_bytes = 1024;
inline constexpr std::size_t max_issue_message_bytes = 4096;

// The request timeout every program gives the collector.
inline constexpr std::chrono::milliseconds default_request_timeout{1000};

// Vendor values one device may contribute, whatever its profile asks for.
inline constexpr std::uint64_t vendor_device_budget = 512;

// Walks of the LLDP remote tables one device's read may take: one more each
// time a walk found a row split by a change.
inline constexpr std::size_t max_lldp_remote_walks = 3;

// Devices read at the same time, each on its own session and thread.
inline constexpr std::size_t max_concurrent_devices = 128;

class SnmpCollector final : public collector::Collector {
public:
    // `concurrency` (at least 1) exists for measurements; programs keep the default.
    // `connect` is called from several threads at once.
    explicit SnmpCollector(std::chrono::milliseconds request_timeout, SessionFactory connect = connect_v2c_session,
                           std::size_t concurrency = max_concurrent_devices)
        : timeout(request_timeout), connect_(std::move(connect)), concurrency_(std::max<std::size_t>(concurrency, 1)) {}

    // The read timeout of every request.
    std::chrono::milliseconds timeout;

    collector::CollectorKind kind() const override { return collector::CollectorKind::snmp; }

    // Never an error: every problem of a device is an issue or a silent skip.
    std::expected<collector::CollectionOutput, collector::CollectorError> collect(
        const collector::InterfaceConfig& interface) const override;

private:
    SessionFactory connect_;
    std::size_t concurrency_;
};

}  // namespace corvane::snmp
