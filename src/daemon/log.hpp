#pragma once
#include <memory>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace corvane::daemon {

// The daemon's log target; the -v filter on "corvane" covers it.
inline spdlog::logger& log() {
    static const std::shared_ptr<spdlog::logger> instance = [] {
        if (auto existing = spdlog::get("corvane::daemon")) return existing;
        return spdlog::stderr_color_mt("corvane::daemon");
    }();
    return *instance;
}

}  // namespace corvane::daemon
