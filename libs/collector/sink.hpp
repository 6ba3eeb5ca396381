#pragma once
// Writes each scan run as one line of compact JSON.

#include <string>

#include "libs/collector/collector.hpp"

namespace corvane::collector {

class JsonLinesSink final : public ObservationSink {
public:
    // The sink writes to `fd` (standard output, or a file opened for
    // appending); with `owned` it closes the descriptor when it goes.
    explicit JsonLinesSink(int fd, bool owned = false) : fd_(fd), owned_(owned) {}
    ~JsonLinesSink() override;
    JsonLinesSink(const JsonLinesSink&) = delete;
    JsonLinesSink& operator=(const JsonLinesSink&) = delete;

    std::expected<void, CollectorError> publish(ScanRun run) override;

private:
    int fd_;
    bool owned_;
};

}  // namespace corvane::collector
