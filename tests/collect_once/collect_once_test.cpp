// The one-shot collector as a whole program: arguments, configuration
// failures and their single standard-error line. No privileges needed: every
// case ends before a packet is sent.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/collect_once/run.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::run_program;

class CollectOnce : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("collect-once-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string write_config(const std::string& name, const std::string& text) {
        auto path = dir_ / name;
        std::ofstream(path, std::ios::binary) << text;
        return path.string();
    }

    fs::path dir_;
};

// An interface that exists nowhere, so a run that passes validation stops at
// the sweep before sending anything.
const std::string kMissing = "[[interfaces]]\nname = \"cvnope0\"\n";

TEST_F(CollectOnce, FailuresEndWithOneLineAndStatusOne) {
    struct Case {
        const char* what;
        std::vector<std::string> args;  // after the program name
        std::string err;
    };
    std::string missing = write_config("missing.toml", kMissing);
    std::string empty = write_config("empty.toml", "network_poll_interval_secs = 60\ninterfaces = []\n");
    std::string zero = write_config("zero.toml", "network_poll_interval_secs = 0\n" + kMissing);
    std::string syntax = write_config("syntax.toml", "[[interfaces]\n");
    const std::vector<Case> cases = {
        {"no argument", {}, "corvane-collect-once: usage: corvane-collect-once <collector.toml>\n"},
        {"an option is a path like any other", {"--help"},
         "corvane-collect-once: collector I/O error: No such file or directory\n"},
        {"only the first argument counts", {missing, "/nonexistent/other.toml", "--verbose"},
         "corvane-collect-once: collector configuration error: network interface cvnope0 not found\n"},
        {"no interface", {empty},
         "corvane-collect-once: collector configuration error: collector configuration must contain at least one "
         "interface\n"},
        {"zero interval", {zero},
         "corvane-collect-once: collector configuration error: network_poll_interval_secs must be greater than zero "
         "in recurring mode\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{COLLECT_ONCE_BINARY};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = run_program(args);
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(r.out, "") << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
    }
    auto r = run_program({COLLECT_ONCE_BINARY, syntax});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("corvane-collect-once: collector configuration error: ")) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

TEST_F(CollectOnce, SizeLimitIsExactly49152Bytes) {
    // Padding with a comment keeps the document the same.
    auto padded = [&](std::size_t size) {
        std::string text = kMissing + "#";
        text += std::string(size - text.size() - 1, 'x');
        text += '\n';
        return text;
    };
    auto at_limit = run_program({COLLECT_ONCE_BINARY, write_config("at.toml", padded(49152))});
    EXPECT_EQ(at_limit.err,
              "corvane-collect-once: collector configuration error: network interface cvnope0 not found\n");
    auto over = run_program({COLLECT_ONCE_BINARY, write_config("over.toml", padded(49153))});
    EXPECT_EQ(over.err,
              "corvane-collect-once: collector configuration error: collector configuration exceeds the 49152-byte "
              "limit\n");
}

}  // namespace
}  // namespace corvane
