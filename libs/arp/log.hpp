#pragma once

#include <spdlog/logger.h>

namespace corvane::arp {

// The library's logger, target "corvane_arp"; writes to stderr.
spdlog::logger& logger();

}  // namespace corvane::arp
