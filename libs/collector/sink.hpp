#pragma once
// Writes each scan run as one line of compact JSON.

#include <string>

#include "libs/collector/collector.hpp"
#include "libs/sys/fd.hpp"

namespace corvane::collector {

class JsonLinesSink final : public ObservationSink {
public:
    // Writes to `fd`, which stays the caller's (standard output).
    explicit JsonLinesSink(int fd) : fd_(fd) {}
    // Writes to a descriptor the sink owns and closes when it goes (a file
    // opened for appending).
    explicit JsonLinesSink(sys::UniqueFd owned) : fd_(owned.get()), owned_(std::move(owned)) {}
    JsonLinesSink(const JsonLinesSink&) = delete;
    JsonLinesSink& operator=(const JsonLinesSink&) = delete;

    std::expected<void, CollectorError> publish(ScanRun run) override;

private:
    int fd_;
    sys::UniqueFd owned_;
};

}  // namespace corvane::collector
