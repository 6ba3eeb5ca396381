/*
 * Folds the errors of three libraries into the program's own, keeping only the message text, so
 * callers no longer see which one failed.
 */
#include "src/app_error.hpp"

#include "libs/collector/error.hpp"
#include "libs/control/error.hpp"
#include "libs/json/value.hpp"

namespace corvane {

AppError app_error(const collector::CollectorError& error) { return AppError::error(error.message()); }
AppError app_error(const control::ControlError& error) { return AppError::error(error.message()); }
AppError app_error(const json::Error& error) { return AppError::error(error.message()); }

}  // namespace corvane
