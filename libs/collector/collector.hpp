#pragma once
// The interfaces that connect collection to the rest of the system.

#include <expected>

#include "libs/collector/config.hpp"
#include "libs/collector/error.hpp"
#include "libs/collector/scan_run.hpp"

namespace corvane::collector {

// One discovery method, run once per configured interface. Keeps no state
// between calls; problems with single targets are issues in the output.
class Collector {
public:
    virtual ~Collector() = default;
    virtual CollectorKind kind() const = 0;
    virtual std::expected<CollectionOutput, CollectorError> collect(const InterfaceConfig& interface) const = 0;
};

// The destination of scan runs. A run handed to publish is consumed whatever
// the outcome.
class ObservationSink {
public:
    virtual ~ObservationSink() = default;
    virtual std::expected<void, CollectorError> apply_config(const CollectorConfig&) { return {}; }
    virtual std::expected<void, CollectorError> publish(ScanRun run) = 0;
};

// The source of a validated configuration (TomlConfigProvider).
template <class P>
concept ConfigProvider = requires(const P& p) {
    { p.load() } -> std::same_as<std::expected<CollectorConfig, CollectorError>>;
};

}  // namespace corvane::collector
