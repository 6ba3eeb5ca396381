/*
 * Sets log levels from the command line's verbosity for this program's loggers and from
 * SPDLOG_LEVEL for the others. init() reads the environment, overrides the entries that name its
 * own loggers, then applies the result to the loggers registered so far and makes the target's
 * logger the default.
 */
#include "src/logging.hpp"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <array>
#include <cstdlib>
#include <string>
#include <unordered_map>

namespace corvane::logging {

namespace {

spdlog::level::level_enum level_for(unsigned verbosity) {
    switch (verbosity) {
        case 1: return spdlog::level::info;
        case 2: return spdlog::level::debug;
        case 3: return spdlog::level::trace;
        default: return spdlog::level::warn;
    }
}

// SPDLOG_LEVEL: "level" and "name=level" items separated by commas.
void read_environment(std::unordered_map<std::string, spdlog::level::level_enum>& named,
                      spdlog::level::level_enum& rest) {
    // "debug,foo=info" sets `rest` to debug and named["foo"] to info. If an item is repeated, the
    // later one wins.
    const char* env = std::getenv("SPDLOG_LEVEL");
    if (env == nullptr) return;
    std::string text(env);
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(',', start);
        std::string item = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        auto eq = item.find('=');
        if (eq == std::string::npos) {
            auto level = spdlog::level::from_str(item);
            // from_str answers `off` for a word it does not know, so `off` counts only when it was
            // spelled out; an unknown word leaves `rest` as it was.
            if (level != spdlog::level::off || item == "off") rest = level;
        } else {
            auto level = spdlog::level::from_str(item.substr(eq + 1));
            named[item.substr(0, eq)] = level;
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
}

}  // namespace

void init(unsigned verbosity, std::string_view target) {
    const auto level = level_for(verbosity);
    const std::array<std::string, 4> filters = {std::string(target), "corvane_arp", "corvane_config", "corvane_snmp"};
    auto covered = [&](const std::string& name) {
        // Names match by prefix: "corvane_arp_x" is covered by "corvane_arp".
        for (const auto& f : filters)
            if (name.compare(0, f.size(), f) == 0) return true;
        return false;
    };
    std::unordered_map<std::string, spdlog::level::level_enum> named;
    // Loggers of other libraries stay silent unless the environment says otherwise.
    auto rest = spdlog::level::off;
    read_environment(named, rest);
    for (auto& [name, l] : named)
        if (covered(name)) l = level;

    // Creating a second logger under a registered name throws in spdlog, so an existing one is
    // reused.
    auto main_logger = spdlog::get(std::string(target));
    if (!main_logger) main_logger = spdlog::stderr_color_mt(std::string(target));
    // Every logger of this program is named after one of the filters, and
    // libraries create theirs on first use: the default level is the one new
    // loggers take.
    spdlog::set_level(level);
    // This must follow set_level, which also changes every registered logger; the loop gives the
    // uncovered ones their own level back.
    spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& logger) {
        const auto& name = logger->name();
        if (covered(name)) {
            logger->set_level(level);
        } else {
            auto it = named.find(name);
            logger->set_level(it != named.end() ? it->second : rest);
        }
    });
    spdlog::set_default_logger(main_logger);
}

}  // namespace corvane::logging
