#pragma once
// What the provider's own tests reach beyond its interface.

#include <cstdint>

namespace corvane::collector::internal {

// The number the next temporary configuration file name will carry in this process.
std::uint64_t next_temp_file_number();

}  // namespace corvane::collector::internal
