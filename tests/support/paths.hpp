#pragma once
// Where the checkout and the build tree are, learned at run time so that no
// compile line carries an absolute path (a second checkout then reuses the
// compiler cache). ctest sets CORVANE_SOURCE_DIR and CORVANE_BINARY_DIR; a test
// or benchmark started by hand finds its build tree by walking up from its own
// executable to CMakeCache.txt, and the checkout from that cache.

#include <string>
#include <string_view>

namespace corvane::test_support {

// The checkout's root, without a trailing slash. Ends the process with a
// message when it cannot be found.
[[nodiscard]] const std::string& source_dir();

// The build tree's root, without a trailing slash. Ends the process with a
// message when it cannot be found.
[[nodiscard]] const std::string& binary_dir();

// A program this build tree makes, by its path under binary_dir()
// ("libs/mib/bundle/mib_runner_probe").
[[nodiscard]] std::string built(std::string_view path_in_build_tree);

// The programs that many tests and benchmarks run.
[[nodiscard]] const std::string& corvane_program();
[[nodiscard]] const std::string& web_program();
[[nodiscard]] const std::string& collect_once_program();
[[nodiscard]] const std::string& mib_validator_program();

}  // namespace corvane::test_support
