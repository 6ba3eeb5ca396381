/*
 * Refuses daemon mode: run_daemon returns an error whatever it is given.
 */
#include "src/bodies.hpp"

namespace corvane {

AppResult run_daemon(const cli::DaemonMode&) {
    return std::unexpected(AppError::error("the daemon runtime is not built into this corvane program"));
}

}  // namespace corvane
