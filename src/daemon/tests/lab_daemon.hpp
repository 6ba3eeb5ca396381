#pragma once
// The real `corvane daemon` on a wire of the test's own: a daemon namespace
// holding 198.51.100.1/24, cabled to a host namespace at 198.51.100.20 with
// a fixed MAC. Shared by the lab tests that start, stop and kill the daemon.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/netns.hpp"

namespace corvane::daemon::test_support {

inline constexpr const char* host_mac = "02:00:5e:10:00:20";
inline constexpr const char* host_ip = "198.51.100.20";

struct Wire {
    corvane::test_support::Netns daemon;
    corvane::test_support::Netns host;
    std::string interface;  // the daemon's end
};

// `tag` keeps the namespace and interface names of concurrent tests apart.
std::expected<Wire, std::string> wire(const std::string& tag);

// The daemon's files under one directory.
struct DaemonFiles {
    std::filesystem::path config, database, socket, backups;
    std::vector<std::string> daemon_args() const;
};
DaemonFiles files_in(const std::filesystem::path& dir);

// `corvane ARGS...` inside the namespace; `ip netns exec` execs the program,
// so the pid is the daemon's own. -1 when it cannot be spawned.
pid_t spawn_in(const corvane::test_support::Netns& ns, const std::vector<std::string>& args);
// The exit status, or -1 when a signal ended it.
int wait_exit(pid_t pid);
// `corvane wait-ready` on the socket; the failure's description otherwise.
std::expected<void, std::string> wait_ready(const std::filesystem::path& socket);
// The sqlite3 tool's output, or "error: " and its complaint.
std::string sqlite(const std::filesystem::path& db, const std::string& sql);

}  // namespace corvane::daemon::test_support
