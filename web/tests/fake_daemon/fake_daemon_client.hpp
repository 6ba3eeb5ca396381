#pragma once
// Starting and stopping web_fake_daemon from a test (see fake_daemon.cpp for
// the script's steps):
//
//   auto daemon = FakeDaemon::start(R"([{"command": "status", "ok": {"kind": "status", "value": {...}}}])");
//   ASSERT_TRUE(daemon) << daemon.error();
//   control::ControlClient client(daemon->socket(), std::chrono::seconds(2));
//   ... daemon->requests() lists the request lines received so far.
//
// The socket lives in a directory of the test's own, removed with the object.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace corvane::web::test_support {

class FakeDaemon {
public:
    // Writes the script, starts the program and waits (up to 10 s) until its
    // socket accepts.
    [[nodiscard]] static std::expected<FakeDaemon, std::string> start(std::string_view script_json);

    FakeDaemon(FakeDaemon&& other) noexcept;
    FakeDaemon& operator=(FakeDaemon&&) = delete;
    FakeDaemon(const FakeDaemon&) = delete;
    FakeDaemon& operator=(const FakeDaemon&) = delete;
    ~FakeDaemon();

    [[nodiscard]] const std::filesystem::path& socket() const { return socket_; }
    // The directory the socket is in (the test's own).
    [[nodiscard]] const std::filesystem::path& directory() const { return dir_.path(); }
    // Every request line received so far, oldest first.
    [[nodiscard]] std::vector<std::string> requests() const;

    // Stops the program now (its socket file stays, as a dead daemon's would).
    void stop();

    // Script step texts.
    [[nodiscard]] static std::string ok_step(std::string_view command, std::string_view kind,
                                             std::string_view value_json);
    [[nodiscard]] static std::string error_step(std::string_view command, std::string_view code,
                                                std::string_view message);

    // The program's path.
    [[nodiscard]] static std::string program();

private:
    FakeDaemon(corvane::test_support::TempDir dir, pid_t pid);
    corvane::test_support::TempDir dir_;
    std::filesystem::path socket_;
    pid_t pid_ = -1;
};

}  // namespace corvane::web::test_support
