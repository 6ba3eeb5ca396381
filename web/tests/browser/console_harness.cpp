#include "web/tests/browser/console_harness.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "libs/sys/os_error.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/ports.hpp"
#include "web/core/auth.hpp"
#include "web/core/forms.hpp"

namespace corvane::web::test_support {
namespace {

std::atomic<int> body_files{0};

// Whether a TCP socket listens on `port` in the tables under `net` (a
// /proc net directory), and when `inodes` is given, one of those sockets.
bool listening(const std::string& net, unsigned port, const std::set<std::string>* inodes) {
    for (const char* table : {"tcp", "tcp6"}) {
        std::ifstream in(net + "/" + table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            const auto colon = local.rfind(':');
            if (state != "0A" || colon == std::string::npos || (inodes && !inodes->contains(inode))) continue;
            if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) return true;
        }
    }
    return false;
}

// Whether process `pid` holds a socket listening on TCP `port`, as its own
// network namespace lists it.
bool listens_on(pid_t pid, unsigned port) {
    std::set<std::string> inodes;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), error)) {
        std::error_code unread;
        const auto target = std::filesystem::read_symlink(entry.path(), unread).string();
        if (!unread && target.starts_with("socket:[") && target.ends_with("]"))
            inodes.insert(target.substr(8, target.size() - 9));
    }
    return listening(fmt::format("/proc/{}/net", pid), port, &inodes);
}

// Whether something listens on `port` of this namespace now (another
// program took the port picked for ours).
bool port_taken(unsigned port) { return listening("/proc/net", port, nullptr); }

// The credential file's bytes, hashed once a process: an Argon2 hash is
// about 0.1 s (more under the sanitizers) and suites start many consoles.
std::expected<std::string, std::string> credential_bytes(std::string_view username, std::string_view password) {
    static std::mutex mutex;
    static std::optional<std::string> bytes;
    std::lock_guard lock(mutex);
    if (bytes) return *bytes;
    auto dir = corvane::test_support::TempDir::create("web-credential");
    if (!dir) return std::unexpected(dir.error());
    const auto file = dir->path() / "admin.json";
    if (auto made = auth::initialize(file, username, password, false); !made)
        return std::unexpected("init-admin: " + made.error());
    auto read = corvane::test_support::read_file(file);
    if (!read) return std::unexpected(read.error());
    bytes = std::move(*read);
    return *bytes;
}

// A file of the console's state directory (mode 0600), written whole.
std::expected<std::filesystem::path, std::string> write_state_file(const std::filesystem::path& file,
                                                                   std::string_view bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    std::error_code ec;
    std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, ec);
    if (!out || ec) return std::unexpected("could not write " + file.string());
    return file;
}

// A CPU's claim file, host-wide: every user's tests pin consoles on the
// same CPUs. Made readable by all and locked through a read-only
// descriptor, so that a file one user's run made serves every other's (a
// file of another user in the sticky /tmp is opened, never created over).
std::expected<corvane::sys::UniqueFd, std::string> claim_file(int cpu) {
    const auto file = fmt::format("/tmp/corvane-console-cpu-{}.lock", cpu);
    for (;;) {
        corvane::sys::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (fd) {
            // One this user made unreadable to others (an older run's 0600)
            // is opened up for them.
            struct stat st {};
            if (::fstat(fd.get(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 0444) != 0444)
                (void)::fchmod(fd.get(), 0444);
            return fd;
        }
        if (errno != ENOENT)
            return std::unexpected(
                fmt::format("cannot open {}: {}{}", file, corvane::sys::last_os_error_text(),
                            errno == EACCES ? " (left unreadable by another user's run: remove it)" : ""));
        fd = corvane::sys::UniqueFd(::open(file.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0444));
        if (fd) {
            (void)::fchmod(fd.get(), 0444);  // whatever the umask
            return fd;
        }
        if (errno != EEXIST)
            return std::unexpected(fmt::format("cannot create {}: {}", file, corvane::sys::last_os_error_text()));
    }
}

struct CpuClaims {
    std::vector<int> console;
    std::vector<int> clients;
    std::vector<corvane::sys::UniqueFd> locks;
};

// `cores` of the CPUs in `ours` that no other console of this host's tests
// is pinned to, each held by an exclusive lock on its claim file until the
// console ends: tests that pin consoles run beside each other, and two
// consoles on the same pinned CPUs would each take the other's time for
// their own. With them, up to `clients` more for the console's clients,
// held by shared locks: other consoles' clients may run there too, never a
// pinned console, or each row's clients would flood another's console.
// Consoles take CPUs from the lowest, clients from the highest, so that the
// clients of rows beside each other share theirs. Takes all or none (a row
// holding its console's CPUs while it waited for its clients' could wait on
// another doing the same), and waits while fewer are free; the clients get
// what `ours` has beside the console's, none where it has no more.
std::expected<CpuClaims, std::string> claim_cpus(const cpu_set_t& ours, unsigned cores, unsigned clients) {
    std::vector<int> set;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &ours)) set.push_back(cpu);
    const auto want = std::min<std::size_t>(cores, set.size());
    const auto want_clients = std::min<std::size_t>(clients, set.size() - want);
    for (;;) {
        CpuClaims claims;
        for (const int cpu : set) {
            if (claims.console.size() >= want) break;
            auto fd = claim_file(cpu);
            if (!fd) return std::unexpected(fd.error());
            if (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) continue;
            claims.console.push_back(cpu);
            claims.locks.push_back(std::move(*fd));
        }
        for (auto at = set.rbegin(); at != set.rend() && claims.clients.size() < want_clients; ++at) {
            if (std::ranges::find(claims.console, *at) != claims.console.end()) continue;
            auto fd = claim_file(*at);
            if (!fd) return std::unexpected(fd.error());
            if (::flock(fd->get(), LOCK_SH | LOCK_NB) != 0) continue;
            claims.clients.push_back(*at);
            claims.locks.push_back(std::move(*fd));
        }
        if (claims.console.size() >= want && claims.clients.size() >= want_clients) return claims;
        claims.locks.clear();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace

std::expected<ConsoleHarness, std::string> ConsoleHarness::start(std::string_view script_json) {
    return start(script_json, ConsoleListen{});
}

std::expected<ConsoleHarness, std::string> ConsoleHarness::start(std::string_view script_json,
                                                                 const ConsoleListen& listen) {
    auto dir = corvane::test_support::TempDir::create("web-console");
    if (!dir) return std::unexpected(dir.error());
    auto daemon = FakeDaemon::start(script_json);
    if (!daemon) return std::unexpected(daemon.error());
    const auto socket = daemon->socket();
    return serve(ConsoleHarness(std::move(*dir), std::move(*daemon)), socket, listen);
}

std::expected<ConsoleHarness, std::string> ConsoleHarness::attach(const std::filesystem::path& socket) {
    auto dir = corvane::test_support::TempDir::create("web-console");
    if (!dir) return std::unexpected(dir.error());
    return serve(ConsoleHarness(std::move(*dir), std::nullopt), socket);
}

std::expected<ConsoleHarness, std::string> ConsoleHarness::serve(ConsoleHarness console,
                                                                 const std::filesystem::path& socket,
                                                                 const ConsoleListen& where) {
    const auto bytes = credential_bytes(username, password);
    if (!bytes) return std::unexpected(bytes.error());
    const auto state = where.state_directory.value_or(console.dir_.path());
    const auto credential = where.state_directory ? write_state_file(state / "admin.json", *bytes)
                                                  : console.dir_.write("admin.json", *bytes);
    if (!credential) return std::unexpected(credential.error());
    // A port found free may be bound by another suite's program before ours
    // binds it: ours then ends, and the other may answer our polls. Only
    // our own listener counts; another port is tried after such an end.
    for (int attempt = 1;; ++attempt) {
        auto port = corvane::test_support::free_port();
        if (!port) return std::unexpected(port.error());
        const bool v6 = where.host.find(':') != std::string::npos;
        const std::string listen =
            v6 ? fmt::format("[{}]:{}", where.host, *port) : fmt::format("{}:{}", where.host, *port);
        console.base_url_ = (where.tls ? "https://" : "http://") + listen;
        std::vector<std::string> argv = {corvane::test_support::web_program(),
                                         "serve",
                                         "--listen",
                                         listen,
                                         "--socket",
                                         socket.string(),
                                         "--auth-file",
                                         credential->string(),
                                         "--mib-staging-directory",
                                         (state / "mib-staging").string()};
        if (where.tls) {
            const auto tls = state / "tls";
            auto init = corvane::test_support::run_program({corvane::test_support::web_program(), "init-tls",
                                                            "--directory", tls.string(), "--ip-address", where.host});
            if (!init) return std::unexpected("init-tls: " + init.error());
            if (!init->exited_zero()) return std::unexpected("init-tls: " + init->describe());
            argv.insert(argv.end(), {"--tls-certificate", (tls / "server.crt").string(), "--tls-private-key",
                                     (tls / "server.key").string()});
        }
        // prlimit, taskset and nice exec `serve` in their own process: the pid stays serve's.
        if (where.descriptor_limit)
            argv.insert(argv.begin(), {"prlimit", fmt::format("--nofile={0}:{0}", *where.descriptor_limit), "--"});
        if (where.cores) {
            cpu_set_t ours;
            CPU_ZERO(&ours);
            if (::sched_getaffinity(0, sizeof ours, &ours) != 0)
                return std::unexpected(std::string("no CPU set to read"));
            auto claimed = claim_cpus(ours, *where.cores, where.client_cores.value_or(0));
            if (!claimed) return std::unexpected(claimed.error());
            console.cpus_ = std::move(claimed->console);
            console.client_cpus_ = std::move(claimed->clients);
            console.cpu_claims_ = std::move(claimed->locks);
            const auto& cpus = console.cpus_;
            argv.insert(argv.begin(), {"taskset", "--cpu-list", fmt::format("{}", fmt::join(cpus, ","))});
            // Its clients stand for other machines: where no core is left for
            // them, they go first, so that their own wait for a core does not
            // count as the console's.
            if (cpus.size() >= static_cast<std::size_t>(CPU_COUNT(&ours)))
                argv.insert(argv.begin(), {"nice", "-n", "5"});
        }
        console.serve_ = corvane::test_support::start_program(argv);
        if (console.serve_ < 0) return std::unexpected(std::string("could not start corvane-web serve"));
        // A bound for a console that never comes up, well past its start on a
        // machine loaded by other suites (20 s was passed there).
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            CurlOptions o;
            o.extra = {"--max-time", "2"};
            // Only whether it answers yet: the certificate is init-tls's own.
            if (where.tls) o.extra.push_back("--insecure");
            if (curl(console.base_url_ + "/healthz", o).status == 200 && listens_on(console.serve_, *port))
                return console;
            int status = 0;
            if (::waitpid(console.serve_, &status, WNOHANG) == console.serve_) {
                console.serve_ = -1;
                if (attempt < 5 && port_taken(*port)) {
                    console.cpu_claims_.clear();  // claimed again with the next port
                    break;
                }
                return std::unexpected(std::string("corvane-web serve ended before it listened"));
            }
            if (std::chrono::steady_clock::now() > deadline)
                return std::unexpected(std::string("corvane-web serve did not answer within 60 s"));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
}

ConsoleHarness::ConsoleHarness(corvane::test_support::TempDir dir, std::optional<FakeDaemon> daemon)
    : dir_(std::move(dir)), daemon_(std::move(daemon)) {}

ConsoleHarness::ConsoleHarness(ConsoleHarness&& other) noexcept
    : dir_(std::move(other.dir_)),
      daemon_(std::move(other.daemon_)),
      serve_(other.serve_),
      base_url_(std::move(other.base_url_)),
      cpus_(std::move(other.cpus_)),
      client_cpus_(std::move(other.client_cpus_)),
      cpu_claims_(std::move(other.cpu_claims_)) {
    other.serve_ = -1;
}

ConsoleHarness::~ConsoleHarness() {
    if (serve_ <= 0) return;
    ::kill(serve_, SIGKILL);
    int status = 0;
    ::waitpid(serve_, &status, 0);
}

ConsoleHarness::Client::Client(const ConsoleHarness& console, bool h2c) : console_(console), h2c_(h2c) {}

CurlOptions ConsoleHarness::Client::options(std::string method) const {
    CurlOptions o = curl_options(std::move(method), h2c_);
    o.cookie = cookie_;
    o.extra = {"--max-time", std::to_string(time_limit_.count())};
    return o;
}

Exchange ConsoleHarness::Client::keep(Exchange e) {
    for (const auto& c : e.all("set-cookie")) {
        const std::string pair = c.substr(0, c.find(';'));
        cookie_ = c.find("Max-Age=0") != std::string::npos ? std::string() : pair;
    }
    static const std::regex token(R"re(name="csrf_token" value="([^"]+)")re");
    std::smatch m;
    if (std::regex_search(e.body, m, token)) token_ = m[1];
    return e;
}

Exchange ConsoleHarness::Client::get(const std::string& path) {
    return keep(curl(console_.base_url_ + path, options("GET")));
}

Exchange ConsoleHarness::Client::post(const std::string& path,
                                      const std::vector<std::pair<std::string, std::string>>& fields,
                                      std::string content_type) {
    auto file = console_.dir_.write(fmt::format("body-{}", body_files++), forms::encode_pairs(fields));
    if (!file) throw std::runtime_error(file.error());
    CurlOptions o = options("POST");
    o.body_file = *file;
    o.content_type = std::move(content_type);
    return keep(curl(console_.base_url_ + path, o));
}

// A sign-in is the set-up of a case, not what it tests: one that the
// console's own time limit ended (408, its password check slow on a loaded
// machine under a sanitizer) is tried again, as a user would.
std::expected<void, std::string> ConsoleHarness::Client::sign_in() {
    for (int attempt = 1;; ++attempt) {
        const Exchange page = get("/login");
        if (page.status != 200) return std::unexpected(fmt::format("GET /login: {} {}", page.status, page.error));
        const Exchange done =
            post("/login",
                 {{"username", std::string(username)}, {"password", std::string(password)}, {"csrf_token", token_}});
        if (done.status == 303 && done.one("location") == "/") return {};
        if (done.status != 408 || attempt == 5)
            return std::unexpected(fmt::format("POST /login: {} {} {}", done.status, done.one("location"), done.body));
    }
}

ConsoleHarness::Client ConsoleHarness::client(bool h2c) const {
    Client c(*this, h2c);
    if (auto signed_in = c.sign_in(); !signed_in) throw std::runtime_error(signed_in.error());
    return c;
}

std::string ConsoleHarness::driver_directory() { return corvane::test_support::binary_dir() + "/web/browser-driver"; }

std::optional<std::string> ConsoleHarness::browser_skip_reason() {
    if (!corvane::test_support::program_installed("node")) return std::string("SKIPPED: node is not installed");
    if (::access("/usr/bin/chromium", X_OK) != 0) return std::string("SKIPPED: /usr/bin/chromium is not installed");
    corvane::test_support::RunOptions long_run;
    long_run.time_limit = std::chrono::seconds(300);
    auto setup = corvane::test_support::run_program(
        {corvane::test_support::source_dir() + "/web/tests/browser/setup", driver_directory()}, long_run);
    if (!setup) return "SKIPPED: browser driver set-up did not start: " + setup.error();
    if (!setup->exited_zero()) return "SKIPPED: npm ci failed: " + setup->describe();
    return std::nullopt;
}

std::expected<corvane::test_support::RunResult, std::string> ConsoleHarness::walk(
    std::string_view script, const std::vector<std::string>& extra) {
    // CORVANE_WALK_SHOTS keeps the screenshots in a directory of one's choice.
    const char* kept = std::getenv("CORVANE_WALK_SHOTS");
    const auto shots = kept && *kept ? std::filesystem::path(kept) : dir_.path() / "screenshots";
    std::filesystem::create_directories(shots);
    std::vector<std::string> argv = {"node",
                                     driver_directory() + "/" + std::string(script),
                                     base_url_,
                                     std::string(username),
                                     std::string(password),
                                     shots.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    corvane::test_support::RunOptions long_run;
    long_run.time_limit = std::chrono::seconds(300);
    return corvane::test_support::run_program(argv, long_run);
}

std::expected<LabDaemon, std::string> LabDaemon::start(const std::string& program, const std::string& netns,
                                                       std::string_view config_toml) {
    auto dir = corvane::test_support::TempDir::create("web-lab-daemon");
    if (!dir) return std::unexpected(dir.error());
    auto config = dir->write("collector.toml", config_toml);
    if (!config) return std::unexpected(config.error());
    if (::chmod(config->c_str(), 0600) != 0) return std::unexpected(std::string("chmod of the configuration failed"));
    const auto socket = dir->path() / "run" / "corvane.sock";
    pid_t pid = -1;
    {
        // The daemon is forked from inside the namespace; this thread leaves it again.
        corvane::test_support::NetnsScope in_lab(netns);
        if (!in_lab.ok()) return std::unexpected("network namespace " + netns + ": " + in_lab.error());
        pid = corvane::test_support::start_program(
            {program, "daemon", config->string(), "--database", (dir->path() / "var" / "corvane.db").string(),
             "--socket", socket.string(), "--backup-directory", (dir->path() / "backups").string()});
    }
    if (pid <= 0) return std::unexpected(std::string("could not start corvane daemon"));
    LabDaemon daemon(std::move(*dir), pid);
    daemon.socket_ = socket;
    auto ready = corvane::test_support::run_program(
        {program, "wait-ready", "--socket", socket.string(), "--timeout-seconds", "30"});
    if (!ready) return std::unexpected("wait-ready: " + ready.error());
    if (!ready->exited_zero()) return std::unexpected("wait-ready: " + ready->describe());
    return daemon;
}

LabDaemon::LabDaemon(corvane::test_support::TempDir dir, pid_t pid) : dir_(std::move(dir)), pid_(pid) {}

LabDaemon::LabDaemon(LabDaemon&& other) noexcept
    : dir_(std::move(other.dir_)), socket_(std::move(other.socket_)), pid_(other.pid_) {
    other.pid_ = -1;
}

LabDaemon::~LabDaemon() { corvane::test_support::stop_program(pid_); }

}  // namespace corvane::web::test_support
