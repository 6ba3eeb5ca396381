// Browser walks through the real console (serve + the fake daemon) in
// Debian's chromium.

#include <gtest/gtest.h>

#include "web/tests/browser/console_harness.hpp"

namespace corvane::web {
namespace {

using testing::ConsoleHarness;

TEST(ConsoleWalk, HarnessSignsIn) {
    if (auto why = ConsoleHarness::browser_skip_reason()) GTEST_SKIP() << *why;
    auto console = ConsoleHarness::start("[]");
    ASSERT_TRUE(console) << console.error();
    auto run = console->walk("harness_walk.mjs");
    ASSERT_TRUE(run) << run.error();
    EXPECT_TRUE(run->exited_zero()) << run->describe() << "\n" << run->out << run->err;
    EXPECT_NE(run->out.find("signed in as admin"), std::string::npos) << run->out;
}

}  // namespace
}  // namespace corvane::web
