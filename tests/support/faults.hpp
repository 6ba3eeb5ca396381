#pragma once
// Runs a program with one of its system calls failed or killed, through
// strace's fault injection ("fsync:error=EIO:when=2": the second fsync fails
// with EIO), and says whether the run reached that call.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/process.hpp"

namespace corvane::test_support {

// Why faults cannot be injected here (strace is not installed, or may not
// trace), for GTEST_SKIP(); none when they can.
[[nodiscard]] std::optional<std::string> fault_injection_unavailable();

struct InjectedRun {
    RunResult result;
    // Whether the run made the call the injection names; false once `when`
    // lies past its last such call.
    bool reached = false;
};

// `inject` is strace's "CALL:FAULT:when=N"; the program and its children are
// traced for that call only.
[[nodiscard]] std::expected<InjectedRun, std::string> run_with_fault(const std::vector<std::string>& argv,
                                                                     const std::string& inject,
                                                                     const RunOptions& options = {});

}  // namespace corvane::test_support
