/*
 * Brings up a password-protected HTTPS console inside its own network namespace and tears it down
 * again. `start` builds in strict order: scratch directory, namespace, LAN address, TLS files,
 * admin account, then the server, which needs all of these. Each step's failure becomes an error
 * string naming the step. The destructor asks `console_pid` which process is serving, signals it
 * and its wrapper, and reaps the wrapper before the namespace and directory members are destroyed.
 */
#include "web/tests/browser/signin_console.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>

#include <fmt/format.h>

#include "tests/support/paths.hpp"
#include "tests/support/process.hpp"

namespace corvane::web::test_support {

namespace {

// Call only once a run is known to have failed: a run that never happened yields its error, one
// that exited badly yields its description.
std::string failure(const std::expected<corvane::test_support::RunResult, std::string>& r) {
    return r ? r->describe() : r.error();
}

}  // namespace

std::expected<std::unique_ptr<SigninConsole>, std::string> SigninConsole::start(std::string_view name,
                                                                                std::string_view password) {
    auto dir = corvane::test_support::TempDir::create(fmt::format("web-{}", name));
    if (!dir) return std::unexpected(fmt::format("scratch directory: {}", dir.error()));
    auto ns = corvane::test_support::Netns::create(name);
    if (!ns) return std::unexpected(fmt::format("namespace: {}", ns.error()));
    // From here on the object owns the directory and namespace, so an early return below releases
    // both. Until `wrapper_` is set it stays -1 and the destructor signals nothing.
    auto console = std::unique_ptr<SigninConsole>(new SigninConsole(std::move(*dir), std::move(*ns)));
    const auto& net = console->ns_;
    // A veth pair with both ends inside stands in for the LAN port.
    if (auto lan = net.sh(fmt::format("ip link add lan0 type veth peer name lan1 && ip addr add {}/24 dev lan0 && "
                                      "ip link set lan1 up && ip link set lan0 up",
                                      address));
        !lan)
        return std::unexpected(fmt::format("LAN port: {}", lan.error()));

    const std::string web = corvane::test_support::binary_dir() + "/web/corvane-web";
    auto init = net.run(
        {web, "init-tls", "--directory", console->tls_directory().string(), "--ip-address", std::string(address)});
    if (!init || !init->exited_zero()) return std::unexpected(fmt::format("init-tls: {}", failure(init)));
    corvane::test_support::RunOptions with_password;
    // The password travels over standard input, ended by a newline, which keeps it out of the
    // process's argument list.
    with_password.input = std::string(password) + "\n";
    auto admin =
        net.run({web, "init-admin", "--auth-file", console->auth_file().string(), "--password-stdin"}, with_password);
    if (!admin || !admin->exited_zero()) return std::unexpected(fmt::format("init-admin: {}", failure(admin)));

    const auto tls = console->tls_directory();
    console->wrapper_ = corvane::test_support::start_program(
        {"ip", "netns", "exec", net.name(), web, "serve", "--listen", fmt::format("{}:8443", address),
         "--tls-certificate", (tls / "server.crt").string(), "--tls-private-key", (tls / "server.key").string(),
         "--socket", (console->dir() / "no-daemon.sock").string(), "--auth-file", console->auth_file().string(),
         "--mib-staging-directory", (console->dir() / "staging").string()});
    if (console->wrapper_ <= 0) return std::unexpected(std::string("the console did not start"));
    const auto health = console->base_url() + "/healthz";
    // Curl must run inside the namespace, where the address lives. A refused connection, a failed
    // certificate check or an HTTP error status (`-f`) all exit non-zero, so each just means
    // another try 100 ms later, for up to 20 s.
    const bool up = corvane::test_support::poll_until(
        [&] {
            auto r = net.run({"curl", "-sf", "--cacert", console->local_ca().string(), health});
            return r && r->exited_zero();
        },
        std::chrono::seconds(20), std::chrono::milliseconds(100));
    if (!up) return std::unexpected(fmt::format("the console did not answer on {}", console->base_url()));
    return console;
}

SigninConsole::~SigninConsole() {
    if (wrapper_ <= 0) return;
    // Look the child up before any signal is sent: once the wrapper has died, its /proc entry no
    // longer leads to the child.
    const pid_t serving = console_pid();
    if (serving != wrapper_) ::kill(serving, SIGTERM);
    ::kill(wrapper_, SIGTERM);
    // Only the wrapper can be waited for here, since a forked server would be its child and not
    // ours.
    int status = 0;
    ::waitpid(wrapper_, &status, 0);
}

std::string SigninConsole::base_url() const { return fmt::format("https://{}:8443", address); }

pid_t SigninConsole::console_pid() const {
    // `ip netns exec` execs the program in its own process unless it forks;
    // either way the serving process is the wrapper or its only child.
    std::ifstream in(fmt::format("/proc/{}/task/{}/children", wrapper_, wrapper_));
    // Stays 0 when the file is missing or empty, which selects the wrapper below. With wrapper
    // 100, a file holding "101" gives 101 and an empty one gives 100.
    pid_t child = 0;
    in >> child;
    return child > 0 ? child : wrapper_;
}

}  // namespace corvane::web::test_support
