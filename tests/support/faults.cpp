/*
 * Wraps a command in strace so that a chosen system call fails or kills the program, then reads
 * strace's log to learn whether that happened. The log lives in a temporary directory that goes
 * when the function returns, so it is read before then. A probe run tells callers beforehand
 * whether strace may trace here at all.
 */
#include "tests/support/faults.hpp"

#include <csignal>

#include "tests/support/temp_dir.hpp"

namespace corvane::test_support {

std::optional<std::string> fault_injection_unavailable() {
    if (!program_installed("strace")) return "strace is not installed";
    auto probe = run_program({"strace", "-qq", "-o", "/dev/null", "true"});
    if (!probe || !probe->exited_zero()) return "strace cannot trace here (no ptrace permission)";
    return std::nullopt;
}

std::expected<InjectedRun, std::string> run_with_fault(const std::vector<std::string>& argv, const std::string& inject,
                                                       const RunOptions& options) {
    auto dir = TempDir::create("corvane-fault");
    if (!dir) return std::unexpected(dir.error());
    // strace's own record of the traced calls: the injected one is marked.
    const std::string trace = (*dir / "strace").string();
    // For "fsync:error=EIO:when=2" the part before the first colon gives "trace=fsync", while
    // "inject=" takes the whole text.
    std::vector<std::string> traced = {
        "strace",          "-f", "-qq", "-o", trace, "-e", "trace=" + inject.substr(0, inject.find(':')), "-e",
        "inject=" + inject};
    traced.insert(traced.end(), argv.begin(), argv.end());
    RunOptions run_options = options;
    // The leak checker of a sanitizer build cannot run under ptrace.
    run_options.environment.emplace_back("ASAN_OPTIONS", "detect_leaks=0");
    auto run = run_program(traced, run_options);
    if (!run) return std::unexpected(run.error());
    auto record = read_file(trace);
    if (!record) return std::unexpected(record.error());
    // A run ended by SIGKILL counts as reached even without the mark.
    return InjectedRun{*run, run->signal == SIGKILL || record->find("(INJECTED)") != std::string::npos};
}

}  // namespace corvane::test_support
