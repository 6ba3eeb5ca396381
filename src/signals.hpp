#pragma once
#include <atomic>
#include <expected>
#include <memory>

#include "src/app_error.hpp"

namespace corvane {

// SIGINT and SIGTERM set the returned flag and do nothing else.
std::expected<std::shared_ptr<std::atomic<bool>>, AppError> install_cancellation_handlers();

}  // namespace corvane
