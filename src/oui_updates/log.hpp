#pragma once
#include <memory>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace corvane::oui_updates {

// The coordinator's log target; the -v filter on "corvane" covers it.
inline spdlog::logger& log() {
    static const std::shared_ptr<spdlog::logger> instance = [] {
        if (auto existing = spdlog::get("corvane::oui_updates")) return existing;
        return spdlog::stderr_color_mt("corvane::oui_updates");
    }();
    return *instance;
}

}  // namespace corvane::oui_updates
