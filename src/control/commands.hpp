#pragma once
// The control leaves: each command record becomes its control request, and
// control_run sends it and prints the answer.

#include <expected>

#include "libs/config/modes.hpp"
#include "libs/control/client.hpp"
#include "libs/control/protocol.hpp"
#include "libs/sys/app_error.hpp"

namespace corvane::commands {

std::expected<records::DeviceRole, AppError> parse_device_role(std::string_view word);
std::expected<records::MonitoringLevel, AppError> parse_monitoring_level(std::string_view word);

// The request of any leaf: one arm per command record, so a record without
// its request does not compile.
std::expected<control::Request, AppError> build_request(const control::ControlClient& client,
                                                        const cli::ControlCommand& command);

// Sends the leaf's request and renders the answer in the chosen form.
AppResult run(const cli::ControlMode& mode);

// Blocks until the daemon answers `status` or the time-out passes.
AppResult wait_ready(const cli::WaitReadyMode& mode);

}  // namespace corvane::commands
