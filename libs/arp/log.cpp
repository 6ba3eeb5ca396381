/*
 * Creates the library's logger once, on first use, and reuses one already registered under that
 * name, because spdlog throws on a duplicate registration.
 */
#include "libs/arp/log.hpp"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace corvane::arp {

spdlog::logger& logger() {
    static const std::shared_ptr<spdlog::logger> instance = [] {
        if (auto existing = spdlog::get("corvane_arp")) return existing;
        return spdlog::stderr_color_mt("corvane_arp");
    }();
    return *instance;
}

}  // namespace corvane::arp
