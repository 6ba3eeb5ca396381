#pragma once
// The control leaves: each command record becomes its control request, and
// control_run sends it and prints the answer.

#include <expected>
#include <optional>

#include "libs/config/modes.hpp"
#include "libs/control/client.hpp"
#include "libs/control/protocol.hpp"
#include "src/app_error.hpp"

namespace corvane::commands {

// A family builder answers nothing for a leaf that is not its own.
using Built = std::optional<std::expected<control::Request, AppError>>;

namespace device {
Built build(const control::ControlClient& client, const cli::ControlCommand& command);
}
namespace storage {
Built build(const cli::ControlCommand& command);
}
namespace notification {
Built build(const cli::ControlCommand& command);
}
namespace collection {
Built build(const cli::ControlCommand& command);
}

std::expected<records::DeviceRole, AppError> parse_device_role(std::string_view word);
std::expected<records::MonitoringLevel, AppError> parse_monitoring_level(std::string_view word);

// The request of any leaf, in the family order device, storage,
// notification, collection, then the leaves built directly.
std::expected<control::Request, AppError> build_request(const control::ControlClient& client,
                                                        const cli::ControlCommand& command);

// Sends the leaf's request and renders the answer in the chosen form.
AppResult run(const cli::ControlMode& mode);

// Blocks until the daemon answers `status` or the time-out passes.
AppResult wait_ready(const cli::WaitReadyMode& mode);

}  // namespace corvane::commands
