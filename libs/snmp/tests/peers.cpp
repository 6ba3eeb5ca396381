/*
 * Starts real snmpd and snmpsimd processes for tests and holds the helpers they need: finding
 * programs, picking ports, spawning and stopping children, and reading command output. Each
 * start() prepares a scratch directory, spawns the daemon on a fresh loopback port and probes it
 * with GET requests until it answers, trying again on another port if it does not. A Child owns
 * one process and stops it on destruction, so a peer that fails or goes out of scope takes its
 * daemon with it.
 */
#include "libs/snmp/tests/peers.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdlib>
#include <sstream>
#include <thread>
#include <utility>

#include "libs/snmp/client.hpp"
#include "libs/sys/expected.hpp"
#include "libs/sys/fd.hpp"
#include "libs/sys/os_error.hpp"
#include "tests/support/process.hpp"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace corvane::snmp::test_support {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Returns at most the last max bytes: a log of 2500 bytes is cut to start at offset 500. If the
// file cannot be read, the error text is returned instead, so the caller's message still says
// something.
std::string read_tail(const fs::path& file, std::size_t max = 2000) {
    auto text = corvane::test_support::read_file(file);
    if (!text) {
        return text.error();
    }
    return text->size() > max ? text->substr(text->size() - max) : *text;
}

// A scratch directory that other users may read: snmpsimd drops to nobody.
std::expected<corvane::test_support::TempDir, std::string> shared_temp_dir() {
    auto dir = corvane::test_support::TempDir::create("corvane-snmp");
    if (!dir) {
        return std::unexpected("cannot create a temporary directory: " + dir.error());
    }
    ::chmod(dir->path().c_str(), 0755);
    return dir;
}

std::vector<std::string> environment_with(const std::map<std::string, std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const auto eq = entry.find('=');
        // Inherited entries that extra overrides are left out here and appended below, so the
        // child never sees two values for such a key.
        if (eq != std::string_view::npos && extra.contains(std::string(entry.substr(0, eq)))) {
            continue;
        }
        env.emplace_back(entry);
    }
    for (const auto& [k, v] : extra) {
        env.push_back(k + "=" + v);
    }
    return env;
}

// The pointers refer into the given strings, which must stay alive and unchanged while the result
// is in use. The closing null is how posix_spawn finds the end of the list.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) {
        out.push_back(s.data());
    }
    out.push_back(nullptr);
    return out;
}

// Asks `address` until it answers one GET or the limit passes.
bool wait_for_agent(const std::string& address, const std::string& community, Child& child,
                    std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        // A daemon that has already exited, for instance because its port was taken, ends the wait
        // at once instead of using up the limit.
        if (!child.alive()) {
            return false;
        }
        auto session = Snmp2Client::connect_v2c(address, community, 300ms);
        // Opening a UDP session does not prove that anyone listens; only an answered GET does.
        if (session && session->get("1.3.6.1.2.1.1.1.0")) {
            return true;
        }
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

}  // namespace

// Returns 0 on failure. The socket closes on return, so the port is only likely to be free when
// the caller uses it; the start() functions retry for that reason.
std::uint16_t free_udp_port() {
    const sys::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        return 0;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    std::uint16_t port = 0;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    return port;
}

bool running_as_root() { return ::geteuid() == 0; }

std::optional<fs::path> find_program(const std::string& name) {
    std::vector<std::string> dirs;
    if (const char* path = std::getenv("PATH")) {
        std::stringstream ss(path);
        std::string dir;
        while (std::getline(ss, dir, ':')) {
            if (!dir.empty()) {
                dirs.push_back(dir);
            }
        }
    }
    // These are searched after PATH because daemons often live in sbin directories that an
    // ordinary user's PATH lacks.
    for (const char* extra : {"/usr/sbin", "/sbin", "/usr/local/sbin", "/usr/bin"}) {
        dirs.emplace_back(extra);
    }
    for (const auto& dir : dirs) {
        const fs::path candidate = fs::path(dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

// argv must not be empty, and argv[0] is used as a path without a PATH search, which is why
// callers pass the result of find_program. Success means only that the process was created, not
// that it is ready.
std::expected<Child, std::string> Child::spawn(const std::vector<std::string>& argv,
                                               const std::map<std::string, std::string>& extra_env,
                                               const fs::path& log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // File actions run in the order added, so stderr is duplicated from stdout after that has been
    // pointed at the log. The log is opened for appending, so a retry keeps the output of earlier
    // attempts.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // Local copies give c_strings writable strings that outlive the posix_spawn call.
    std::vector<std::string> args = argv;
    std::vector<std::string> env = environment_with(extra_env);
    auto c_args = c_strings(args);
    auto c_env = c_strings(env);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, c_args[0], &actions, nullptr, c_args.data(), c_env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        // posix_spawn returns the error number itself, so the text comes from rc and not from
        // errno.
        return std::unexpected(fmt::format("cannot start {}: {}", argv[0], sys::os_error_text(rc)));
    }
    Child child;
    child.pid_ = pid;
    return child;
}

// The source is left at -1, so its destructor does nothing and just one Child owns the process.
Child::Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        // The process held so far is stopped before the new one is taken over, otherwise it would
        // keep running with no owner. This can block for as long as stop() does.
        stop();
        pid_ = std::exchange(other.pid_, -1);
    }
    return *this;
}

Child::~Child() { stop(); }

// Asking also reaps: when the process has exited, waitpid collects it and pid_ becomes -1. The
// system may reuse the number after that, so a later stop() must not signal it.
bool Child::alive() {
    if (pid_ < 0) {
        return false;
    }
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

// Sends SIGTERM, polls every 20 ms for up to 5 seconds, then sends SIGKILL and waits without a
// limit. It ends with pid_ at -1, so calling it again has no effect.
void Child::stop() {
    if (pid_ < 0) {
        return;
    }
    ::kill(pid_, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + 5s;
    int status = 0;
    while (std::chrono::steady_clock::now() < until) {
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(20ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

std::expected<CommandOutput, std::string> run_command(const std::vector<std::string>& argv) {
    corvane::test_support::RunOptions options;
    options.environment = {{"MIBS", ""}};
    CORVANE_TRY(auto run, corvane::test_support::run_program(argv, options));
    // A timeout is reported as exit status -1, and a failing command is still a value here; the
    // error case is left for when run_program itself fails.
    return CommandOutput{run.timed_out ? -1 : run.exit_status, std::move(run.out)};
}

std::expected<SnmpdPeer, std::string> SnmpdPeer::start(const std::string& community,
                                                       const std::vector<std::string>& config_lines) {
    const auto snmpd = find_program("snmpd");
    if (!snmpd) {
        return std::unexpected(std::string("snmpd is not installed"));
    }
    // The directory and the child are gathered in peer, so an early return releases whatever has
    // been set up so far.
    SnmpdPeer peer;
    CORVANE_TRY(peer.dir_, shared_temp_dir());
    const fs::path dir = peer.dir_->path();
    std::string config = fmt::format("rocommunity {} 127.0.0.1\n", community);
    for (const auto& line : config_lines) {
        config += line + "\n";
    }
    auto conf = peer.dir_->write("snmpd.conf", config);
    if (!conf) {
        return std::unexpected("cannot write snmpd.conf: " + conf.error());
    }
    const fs::path log = dir / "snmpd.log";
    peer.community_ = community;
    // A port picked a moment ago can be taken in between; try a few.
    for (int attempt = 0; attempt < 5; ++attempt) {
        peer.port_ = free_udp_port();
        // The -f option keeps snmpd in the foreground; if it forked away, the spawned pid would
        // exit and alive() would report it dead. With -C and -c it reads just the configuration
        // written above, and its persistent state goes under the scratch directory.
        CORVANE_TRY(peer.child_, Child::spawn({snmpd->string(), "-f", "-C", "-c", conf->string(), "-Lf", log.string(),
                                               fmt::format("udp:127.0.0.1:{}", peer.port_)},
                                              {{"MIBS", ""},
                                               {"MIBDIRS", (dir / "no-mibs").string()},
                                               {"SNMP_PERSISTENT_DIR", (dir / "persist").string()}},
                                              log));
        if (wait_for_agent(peer.address(), community, peer.child_, 10s)) {
            return peer;
        }
        peer.child_.stop();
    }
    return std::unexpected(fmt::format("snmpd did not answer; its log ends with:\n{}", read_tail(log)));
}

std::string SnmpdPeer::address() const { return fmt::format("127.0.0.1:{}", port_); }

std::expected<SnmpsimPeer, std::string> SnmpsimPeer::start(const std::map<std::string, std::string>& files,
                                                           std::chrono::seconds startup_limit) {
    const auto snmpsimd = find_program("snmpsimd");
    if (!snmpsimd) {
        return std::unexpected(std::string("snmpsimd is not installed"));
    }
    // The readiness probe below takes its community from the first entry, so the map must have
    // one.
    if (files.empty()) {
        return std::unexpected(std::string("no data files"));
    }
    SnmpsimPeer peer;
    CORVANE_TRY(peer.dir_, shared_temp_dir());
    const fs::path dir = peer.dir_->path();
    const fs::path data = dir / "data";
    const fs::path cache = dir / "cache";
    const fs::path log = dir / "snmpsimd.log";
    fs::create_directories(data);
    fs::create_directories(cache);
    for (const auto& [community, contents] : files) {
        // The key names the file, so "public" is written to data/public.snmprec and is the
        // community to query it with.
        auto written = peer.dir_->write("data/" + community + ".snmprec", contents);
        if (!written) {
            return std::unexpected("cannot write a data file: " + written.error());
        }
        ::chmod(written->c_str(), 0644);
    }
    // snmpsimd drops to an unprivileged user when started as root; that user
    // must read the data and write its index cache.
    ::chmod(data.c_str(), 0755);
    ::chmod(cache.c_str(), 0777);

    // The startup limit applies to each attempt, so three failures can take three times as long,
    // plus the time to stop each child.
    for (int attempt = 0; attempt < 3; ++attempt) {
        peer.port_ = free_udp_port();
        std::vector<std::string> argv = {snmpsimd->string(), "--data-dir=" + data.string(),
                                         "--cache-dir=" + cache.string(),
                                         fmt::format("--agent-udpv4-endpoint=127.0.0.1:{}", peer.port_)};
        // Only a process started as root can switch to another user, so the options are left out
        // otherwise.
        if (running_as_root()) {
            argv.emplace_back("--process-user=nobody");
            argv.emplace_back("--process-group=nogroup");
        }
        CORVANE_TRY(peer.child_, Child::spawn(argv, {}, log));
        // The map is sorted, so the probe uses the smallest community name, and that data file is
        // the one that has to answer.
        if (wait_for_agent(peer.address(), files.begin()->first, peer.child_, startup_limit)) {
            return peer;
        }
        peer.child_.stop();
    }
    return std::unexpected(fmt::format("snmpsimd did not answer; its log ends with:\n{}", read_tail(log)));
}

std::string SnmpsimPeer::address() const { return fmt::format("127.0.0.1:{}", port_); }

// Turns the text of a walk into pairs of OID and value, without the leading dot: ".1.3.6 = 42" has
// its separator at offset 6 and gives "1.3.6" and "42".
std::vector<std::pair<std::string, std::string>> parse_walk_output(const std::string& out) {
    std::vector<std::pair<std::string, std::string>> rows;
    std::stringstream ss(out);
    std::string line;
    while (std::getline(ss, line)) {
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) {
            line.pop_back();
        }
        const auto eq = line.find(" = ");
        if (!line.empty() && line.front() == '.' && eq != std::string::npos) {
            rows.emplace_back(line.substr(1, eq - 1), line.substr(eq + 3));
        } else if (!rows.empty() && !line.empty()) {
            // A line that does not start a row continues the previous value, joined by one space
            // in place of the line break. Such lines before the first row are dropped, as are
            // blank ones.
            rows.back().second += " " + line;
        }
    }
    return rows;
}

}  // namespace corvane::snmp::test_support
