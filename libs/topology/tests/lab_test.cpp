// Re-captures the agent walks in fresh network namespaces and parses them, so
// the committed fixtures and their capture script cannot drift apart.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "libs/topology/tests/captured.hpp"
#include "libs/topology/tests/support.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane::topology {
namespace {

TEST(TopologyLab, FreshCaptureParses) {
    if (auto missing = corvane::test_support::missing_namespace_privilege()) GTEST_SKIP() << "SKIPPED: " << *missing;
    for (const char* tool : {"lldpd", "lldpcli", "snmpd", "snmpbulkwalk", "snmpsimd"})
        if (!corvane::test_support::program_installed(tool)) GTEST_SKIP() << "SKIPPED: " << tool << " is not installed";

    auto dir = corvane::test_support::TempDir::create("cvtopo-lab");
    ASSERT_TRUE(dir) << dir.error();
    corvane::test_support::RunOptions options;
    options.time_limit = std::chrono::minutes(3);
    // Namespace and interface names of its own (the pid in hex keeps an
    // interface name within 15 bytes), so that a manual capture, or this
    // test of another checkout, runs beside it.
    options.environment = {{"CVTOPO_PREFIX", fmt::format("cvtopo-{:x}", ::getpid())}};
    auto run = corvane::test_support::run_program(
        {"bash", test_support::fixture_path("capture.sh"), dir->path().string()}, options);
    ASSERT_TRUE(run) << run.error();
    ASSERT_TRUE(run->exited_zero()) << "capture.sh: " << run->describe() << "\n" << run->out;
    test_support::check_lldp_capture(dir->path().string());
}

}  // namespace
}  // namespace corvane::topology
