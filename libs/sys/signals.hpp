#pragma once
// The program's stop signals.
#include <atomic>
#include <expected>
#include <memory>

#include "libs/sys/app_error.hpp"

namespace corvane::sys {

// SIGINT and SIGTERM set the returned flag and do nothing else.
std::expected<std::shared_ptr<std::atomic<bool>>, AppError> install_cancellation_handlers();

}  // namespace corvane::sys
