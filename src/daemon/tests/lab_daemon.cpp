/*
 * Builds a two-namespace network, starts the program inside it and watches it from outside through
 * its socket, its pid and its database file. A test calls wire() first, takes its paths from
 * files_in() and passes daemon_args() to spawn_in(). wait_ready() belongs between the start and
 * the first request, and wait_exit() ends the life of the pid. Failures come back as values, so
 * the assertions stay in the tests.
 */
#include "src/daemon/tests/lab_daemon.hpp"

#include <sys/wait.h>

#include "libs/sys/expected.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/process.hpp"

namespace corvane::daemon::test_support {

// Tag "dm" gives the interfaces cvdm0 and cvdm1. Linux limits an interface name to 15 characters,
// which leaves at most 12 for the tag.
std::expected<Wire, std::string> wire(const std::string& tag) {
    CORVANE_TRY(auto daemon, corvane::test_support::Netns::create(tag + "d"));
    CORVANE_TRY(auto host, corvane::test_support::Netns::create(tag + "h"));
    std::string interface = "cv" + tag + "0";
    CORVANE_TRY_VOID(corvane::test_support::cable(daemon, {interface, "", "198.51.100.1/24"}, host,
                                                  {"cv" + tag + "1", host_mac, std::string(host_ip) + "/24"}));
    return Wire{std::move(daemon), std::move(host), std::move(interface)};
}

std::vector<std::string> DaemonFiles::daemon_args() const {
    return {"daemon",   config.string(), "--database",         database.string(),
            "--socket", socket.string(), "--backup-directory", backups.string()};
}

DaemonFiles files_in(const std::filesystem::path& dir) {
    return {dir / "corvane.toml", dir / "var" / "corvane.db", dir / "run" / "corvane.sock", dir / "backups"};
}

pid_t spawn_in(const corvane::test_support::Netns& ns, const std::vector<std::string>& args) {
    std::vector<std::string> words = {"ip", "netns", "exec", ns.name(), corvane::test_support::corvane_program()};
    words.insert(words.end(), args.begin(), args.end());
    return corvane::test_support::start_program(words);
}

int wait_exit(pid_t pid) {
    int status = 0;
    // Blocks without a time limit. A pid can be reaped once, so a second call for it gives -1 as
    // well.
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::expected<void, std::string> wait_ready(const std::filesystem::path& socket) {
    CORVANE_TRY(auto ready,
                corvane::test_support::run_program({corvane::test_support::corvane_program(), "wait-ready", "--socket",
                                                    socket.string(), "--timeout-seconds", "30"}));
    if (!ready.exited_zero()) return std::unexpected(ready.describe());
    return {};
}

// The daemon may be committing meanwhile: sqlite3 waits for its lock as the
// store's connections do (5 s) instead of failing with "database is locked".
std::string sqlite(const std::filesystem::path& db, const std::string& sql) {
    // The -cmd option runs before the query, so the time-out already applies to it. Opening
    // read-only keeps a check from changing what it examines.
    auto r = corvane::test_support::run_program({"sqlite3", "-cmd", ".timeout 5000", "-readonly", db.string(), sql});
    return r && r->exit_status == 0 ? r->out : "error: " + (r ? r->err : r.error());
}

}  // namespace corvane::daemon::test_support
