// Re-captures the agent walks in fresh network namespaces and parses them, so
// the committed fixtures and their capture script cannot drift apart.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "libs/topology/tests/captured.hpp"
#include "libs/topology/tests/fixture.hpp"

namespace corvane::topology {
namespace {

bool have(const char* tool) {
    std::string command = std::string("command -v ") + tool + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

TEST(TopologyLab, FreshCaptureParses) {
    if (geteuid() != 0) GTEST_SKIP() << "SKIPPED: needs root to build network namespaces";
    for (const char* tool : {"ip", "lldpd", "lldpcli", "snmpd", "snmpbulkwalk", "snmpsimd"})
        if (!have(tool)) GTEST_SKIP() << "SKIPPED: " << tool << " is not installed";

    char pattern[] = "/tmp/cvtopo-lab.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    // Its own namespace names, so a manual capture can run beside it.
    const std::string command = "CVTOPO_PREFIX=cvtopo-t bash '" + testing::fixture_path("capture.sh") + "' '" + dir +
                                "' >'" + dir + "/capture.log' 2>&1";
    const int rc = std::system(command.c_str());
    if (rc == 0) testing::check_lldp_capture(dir);
    else ADD_FAILURE() << "capture.sh failed; see " << dir << "/capture.log";
    if (rc == 0) std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace corvane::topology
