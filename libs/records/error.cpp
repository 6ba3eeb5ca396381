/*
 * Formats the error for a refused stored text, repeating that text unchanged after its label.
 */
#include "libs/records/error.hpp"

#include <fmt/format.h>

namespace corvane::records {

Error Error::stored_value(std::string_view what, std::string_view stored) {
    return {Kind::invalid_stored_value, fmt::format("invalid {} in SQLite: {}", what, stored)};
}

}  // namespace corvane::records
