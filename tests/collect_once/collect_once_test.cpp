// The one-shot collector as a whole program: arguments, configuration
// failures and their single standard-error line. No privileges needed: every
// case ends before a packet is sent.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "tests/support/paths.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane {
namespace {

using test_support::RunResult;
using test_support::TempDir;

RunResult run(const std::vector<std::string>& args, const test_support::RunOptions& options = {}) {
    std::vector<std::string> argv{corvane::test_support::collect_once_program()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = test_support::run_program(argv, options);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : RunResult{};
}

class CollectOnce : public ::testing::Test {
protected:
    void SetUp() override {
        auto made = TempDir::create("collect-once");
        ASSERT_TRUE(made) << made.error();
        dir_.emplace(std::move(*made));
    }

    std::string write_config(const std::string& name, const std::string& text) {
        auto path = dir_->write(name, text);
        EXPECT_TRUE(path) << path.error();
        return path ? path->string() : std::string();
    }

    std::optional<TempDir> dir_;
};

// An interface that exists nowhere, so a run that passes validation stops at
// the sweep before sending anything.
const std::string missing_interface = "[[interfaces]]\nname = \"cvnope0\"\n";

TEST_F(CollectOnce, FailuresEndWithOneLineAndStatusOne) {
    struct Case {
        const char* what;
        std::vector<std::string> args;  // after the program name
        std::string err;
    };
    std::string missing = write_config("missing.toml", missing_interface);
    std::string empty = write_config("empty.toml", "network_poll_interval_secs = 60\ninterfaces = []\n");
    std::string zero = write_config("zero.toml", "network_poll_interval_secs = 0\n" + missing_interface);
    std::string syntax = write_config("syntax.toml", "[[interfaces]\n");
    const std::vector<Case> cases = {
        {"no argument", {}, "corvane-collect-once: usage: corvane-collect-once <collector.toml>\n"},
        {"an option is a path like any other",
         {"--help"},
         "corvane-collect-once: collector I/O error: No such file or directory (os error 2)\n"},
        {"only the first argument counts",
         {missing, "/nonexistent/other.toml", "--verbose"},
         "corvane-collect-once: collector configuration error: network interface cvnope0 not found\n"},
        {"no interface",
         {empty},
         "corvane-collect-once: collector configuration error: collector configuration must contain at least one "
         "interface\n"},
        {"zero interval",
         {zero},
         "corvane-collect-once: collector configuration error: network_poll_interval_secs must be greater than zero "
         "in recurring mode\n"},
    };
    for (const auto& c : cases) {
        auto r = run(c.args);
        EXPECT_EQ(r.exit_status, 1) << c.what;
        EXPECT_EQ(r.out, "") << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
    }
    auto r = run({syntax});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("corvane-collect-once: collector configuration error: ")) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

TEST_F(CollectOnce, SizeLimitIsExactly49152Bytes) {
    // Padding with a comment keeps the document the same.
    auto padded = [&](std::size_t size) {
        std::string text = missing_interface + "#";
        text += std::string(size - text.size() - 1, 'x');
        text += '\n';
        return text;
    };
    auto at_limit = run({write_config("at.toml", padded(49152))});
    EXPECT_EQ(at_limit.err,
              "corvane-collect-once: collector configuration error: network interface cvnope0 not found\n");
    auto over = run({write_config("over.toml", padded(49153))});
    EXPECT_EQ(over.err,
              "corvane-collect-once: collector configuration error: collector configuration exceeds the 49152-byte "
              "limit\n");
}

// A FIFO as the configuration path: nobody writing would block an open, a
// writer that stays would block a read. Either way the program refuses at once.
TEST_F(CollectOnce, AFifoIsRefusedWithoutWaiting) {
    const std::string fifo = (dir_->path() / "collector.toml").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string expected =
        "corvane-collect-once: collector I/O error: " + fifo + " is a FIFO, not a regular file\n";
    test_support::RunOptions options;
    options.time_limit = std::chrono::seconds(60);  // only so that a regression ends
    auto no_writer = run({fifo}, options);
    EXPECT_FALSE(no_writer.timed_out);
    EXPECT_EQ(no_writer.exit_status, 1);
    EXPECT_EQ(no_writer.err, expected);

    const int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    auto held = run({fifo}, options);
    ::close(writer);
    EXPECT_FALSE(held.timed_out);
    EXPECT_EQ(held.exit_status, 1);
    EXPECT_EQ(held.err, expected);
}

}  // namespace
}  // namespace corvane
