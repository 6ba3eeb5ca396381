#pragma once
// A fake daemon on a real Unix socket: it records every request line and
// answers each connection with the next scripted response line.

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <optional>

#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane::cli::test_support {

class FakeServer {
public:
    FakeServer(std::filesystem::path path, std::vector<std::string> answers);
    ~FakeServer();
    std::vector<std::string> requests() const;
    const std::filesystem::path& path() const { return path_; }

private:
    void serve();
    std::filesystem::path path_;
    std::vector<std::string> answers_;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

// A test with a scratch directory of its own.
class ScratchTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = corvane::test_support::TempDir::create("corvane-cli");
        ASSERT_TRUE(dir) << dir.error();
        dir_.emplace(std::move(*dir));
    }
    std::string path(std::string_view name) const { return (dir_->path() / name).string(); }
    std::optional<corvane::test_support::TempDir> dir_;
};

// Runs the real program with these arguments.
corvane::test_support::RunResult corvane(const std::vector<std::string>& args,
                                         const corvane::test_support::RunOptions& options = {});

}  // namespace corvane::cli::test_support
