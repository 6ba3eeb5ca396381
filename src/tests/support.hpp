#pragma once
// A fake daemon on a real Unix socket: it records every request line and
// answers each connection with the next scripted response line.

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.hpp"

namespace corvane::cli_test {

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

// Runs the real program with these arguments.
test_support::RunResult corvane(const std::vector<std::string>& args, const test_support::RunOptions& options = {});

}  // namespace corvane::cli_test
