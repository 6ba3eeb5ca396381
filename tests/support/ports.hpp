#pragma once
// Loopback ports for a test's or benchmark's own servers.

#include <expected>
#include <string>

namespace corvane::test_support {

// A loopback TCP port that nobody held a moment ago (the kernel's choice for
// a bind to port 0). The error says which call failed.
[[nodiscard]] std::expected<unsigned short, std::string> free_port();

}  // namespace corvane::test_support
