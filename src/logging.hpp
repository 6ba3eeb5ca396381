#pragma once
#include <string_view>

namespace corvane::logging {

// Sets the level of every logger whose name begins with `target`,
// "corvane_arp", "corvane_config" or "corvane_snmp" from the -v count
// (none: warn, 1 info, 2 debug, 3 trace, more: warn); SPDLOG_LEVEL governs
// the other loggers. Logs go to standard error.
void init(unsigned verbosity, std::string_view target);

}  // namespace corvane::logging
