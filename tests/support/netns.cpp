/*
 * Builds throwaway network namespaces by running the ip tool, joins them with veth pairs and moves
 * threads into them. A namespace's name is the only state its owner object holds: a non-empty name
 * means there is a namespace to remove, and an empty one makes removal do nothing. Moves and a
 * failed creation therefore clear it. Set-up commands go through a shared helper that turns a
 * failed start or a non-zero exit into an error text.
 */
#include "tests/support/netns.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "libs/sys/expected.hpp"
#include "libs/sys/os_error.hpp"

namespace corvane::test_support {
namespace {

std::expected<void, std::string> checked(const std::string& what, std::expected<RunResult, std::string> run) {
    if (!run) return std::unexpected(what + ": " + run.error());
    if (!run->exited_zero()) return std::unexpected(fmt::format("{}: {}\n{}", what, run->describe(), run->out));
    return {};
}

bool has_net_admin() {
    // Version 3 sets are 64 bits wide, held in two 32-bit words: CAP_NET_ADMIN is 12, so bit 12 of
    // word 0. Pid 0 in the header means the calling thread.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    return (data[CAP_NET_ADMIN / 32].effective & (1u << (CAP_NET_ADMIN % 32))) != 0 &&
           (data[CAP_SYS_ADMIN / 32].effective & (1u << (CAP_SYS_ADMIN % 32))) != 0;
}

}  // namespace

std::optional<std::string> missing_namespace_privilege() {
    if (::geteuid() != 0) return "needs root (network namespaces)";
    if (!has_net_admin()) return "needs CAP_NET_ADMIN and CAP_SYS_ADMIN (network namespaces)";
    if (!program_installed("ip")) return "ip (iproute2) is not installed";
    return std::nullopt;
}

std::expected<Netns, std::string> Netns::create(std::string_view suffix) {
    static std::atomic<unsigned> counter{0};
    // The counter keeps names apart within the process: the first two calls in pid 41 with suffix
    // "a" give cvs41-0-a and cvs41-1-a.
    Netns ns(fmt::format("cvs{}-{}-{}", ::getpid(), counter++, suffix));
    const std::string q = shell_quote(ns.name_);
    // A namespace left by an earlier process with a recycled pid is stale.
    (void)run_shell("ip netns del " + q + " 2>/dev/null");
    auto made = checked("ip netns add " + ns.name_, run_program({"ip", "netns", "add", ns.name_}));
    if (!made) {
        // Nothing was made, so the destructor must find no name to delete.
        ns.name_.clear();
        return std::unexpected(made.error());
    }
    // From here on ns keeps its name, so a failed set-up makes its destructor remove the
    // namespace.
    CORVANE_TRY_VOID(checked("set-up of " + ns.name_, run_shell("ip -n " + q + " link set lo up && ip netns exec " + q +
                                                                " sysctl -qw net.ipv6.conf.all.disable_ipv6=1 "
                                                                "net.ipv6.conf.default.disable_ipv6=1 2>&1")));
    return ns;
}

Netns& Netns::operator=(Netns&& other) noexcept {
    if (this != &other) {
        remove();
        name_ = std::move(other.name_);
        other.name_.clear();
    }
    return *this;
}

Netns::~Netns() { remove(); }

void Netns::remove() {
    if (name_.empty()) return;
    // Processes are killed before the delete, as a namespace with a running process in it lives on
    // after its name is gone.
    const std::string q = shell_quote(name_);
    (void)run_shell("pids=$(ip netns pids " + q + " 2>/dev/null); [ -z \"$pids\" ] || kill -KILL $pids; ip netns del " +
                    q + " 2>/dev/null");
    name_.clear();
}

std::expected<RunResult, std::string> Netns::run(const std::vector<std::string>& argv,
                                                 const RunOptions& options) const {
    std::vector<std::string> full{"ip", "netns", "exec", name_};
    full.insert(full.end(), argv.begin(), argv.end());
    return run_program(full, options);
}

std::expected<void, std::string> Netns::sh(const std::string& command) const {
    return checked(command, run({"/bin/sh", "-c", command + " 2>&1"}));
}

std::expected<void, std::string> host_sh(const std::string& command) {
    return checked(command, run_shell(command + " 2>&1"));
}

std::expected<void, std::string> cable(const Netns& a, const VethEnd& end_a, const Netns& b, const VethEnd& end_b) {
    const std::string qa = shell_quote(a.name());
    const std::string qb = shell_quote(b.name());
    // The peer is created straight in the second namespace, so neither end has to pass through the
    // host's. With set -e the chain stops at the first failing command.
    std::string command = "set -e; ip -n " + qa + " link add " + shell_quote(end_a.interface) +
                          " type veth peer name " + shell_quote(end_b.interface) + " netns " + qb;
    const auto configure = [&](const std::string& q, const VethEnd& end) {
        const std::string dev = shell_quote(end.interface);
        if (!end.mac.empty()) command += "; ip -n " + q + " link set " + dev + " address " + shell_quote(end.mac);
        if (!end.cidr.empty()) command += "; ip -n " + q + " addr add " + shell_quote(end.cidr) + " dev " + dev;
        command += "; ip -n " + q + " link set " + dev + " up";
    };
    configure(qa, end_a);
    configure(qb, end_b);
    return host_sh(command);
}

bool poll_until(const std::function<bool()>& ready, std::chrono::milliseconds limit,
                std::chrono::milliseconds interval) {
    // ready() is asked at least once, even with a limit of 0. With 250 ms and a 100 ms interval, a
    // quick check runs at about 0, 100, 200 and 300 ms before this gives up.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (ready()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(interval);
    }
}

NetnsScope::NetnsScope(const std::string& name) {
    // setns moves one thread only, so the path must name this thread; /proc/self would give the
    // main thread's namespace.
    sys::UniqueFd original(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    if (!original) {
        error_ = "cannot open this thread's network namespace: " + sys::last_os_error_text();
        return;
    }
    sys::UniqueFd target(::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC));
    if (!target || ::setns(target.get(), CLONE_NEWNET) != 0) {
        error_ = "cannot enter network namespace " + name + ": " + sys::last_os_error_text();
        return;
    }
    // Set only after the move succeeded, so the destructor goes back only when there is something
    // to undo.
    original_ = std::move(original);
}

NetnsScope::~NetnsScope() {
    // A thread left in the wrong namespace would run later work there unnoticed, so the process
    // ends instead.
    if (original_ && ::setns(original_.get(), CLONE_NEWNET) != 0) std::abort();
}

}  // namespace corvane::test_support
