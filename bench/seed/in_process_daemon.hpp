#pragma once
// The daemon's control side inside a benchmark: the control service over a
// store, the control server on a socket, and a stand-in scheduler that
// answers every forwarded action at once. Stops and joins when destroyed.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "libs/control/command.hpp"
#include "libs/control/service.hpp"
#include "libs/sys/app_error.hpp"

namespace corvane::bench {

class InProcessDaemon {
public:
    using Answer = control::ActionHandler;

    struct Options {
        std::filesystem::path database;
        std::filesystem::path socket;
        control::ServicePaths paths;
        // The daemon's ids: who may mutate.
        std::uint32_t euid = 0;
        std::uint32_t egid = 0;
        // Without one, forwarded actions are never answered.
        Answer answer;
    };

    [[nodiscard]] static std::expected<std::unique_ptr<InProcessDaemon>, std::string> start(Options options);
    ~InProcessDaemon();
    InProcessDaemon(const InProcessDaemon&) = delete;
    InProcessDaemon& operator=(const InProcessDaemon&) = delete;

    [[nodiscard]] std::size_t readers() const { return readers_; }

private:
    InProcessDaemon() = default;

    std::shared_ptr<control::ControlService> service_;
    std::atomic<bool> stop_{false};
    std::thread scheduler_;
    std::thread control_;
    std::size_t readers_ = 0;
};

}  // namespace corvane::bench
