// Kills the real daemon with SIGKILL while it collects, again and again, and
// checks the database after each kill: the daemon runs in a network namespace
// of its own (198.51.100.1/24 on a veth whose far end answers ARP at
// 198.51.100.20), collecting every second and on `scan run` requests. Prints
// how many rounds left an intact file and how many scan runs it held.
// Needs root; nothing leaves the namespaces.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <random>

#include <fmt/format.h>

#include "src/setup.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace corvane;

pid_t spawn_daemon(const test_support::Netns& ns, const std::vector<std::string>& args) {
    std::vector<std::string> words = {"ip", "netns", "exec", ns.name(), corvane::test_support::corvane_program()};
    words.insert(words.end(), args.begin(), args.end());
    return test_support::start_program(words);
}

std::string sqlite(const std::filesystem::path& db, const std::string& sql) {
    auto r = test_support::run_program({"sqlite3", db.string(), sql});
    if (!r) return r.error();
    return r->exit_status == 0 ? r->out.substr(0, r->out.find('\n')) : r->err;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
    if (auto why = test_support::missing_namespace_privilege()) {
        std::printf("SKIPPED: %s\n", why->c_str());
        return 0;
    }
    auto ns = test_support::Netns::create("soak");
    auto peer = test_support::Netns::create("soakh");
    if (!ns || !peer) return std::fprintf(stderr, "namespaces: %s\n", (!ns ? ns.error() : peer.error()).c_str()), 1;
    if (auto c = test_support::cable(*ns, {"cvsk0", "", "198.51.100.1/24"}, *peer,
                                     {"cvsk1", "02:00:5e:10:00:20", "198.51.100.20/24"});
        !c)
        return std::fprintf(stderr, "cable: %s\n", c.error().c_str()), 1;
    auto dir = test_support::TempDir::create("corvane-soak");
    if (!dir) return 1;
    auto config = dir->write("corvane.toml", *commissioning::build_config("cvsk0", 1).to_toml());
    const auto db = dir->path() / "var" / "corvane.db";
    const auto socket = dir->path() / "run" / "corvane.sock";
    std::mt19937 random(12345);
    int intact = 0;
    for (int round = 0; round < rounds; ++round) {
        pid_t pid = spawn_daemon(*ns, {"daemon", config->string(), "--database", db.string(), "--socket",
                                       socket.string(), "--backup-directory", (dir->path() / "b").string()});
        (void)test_support::run_program({corvane::test_support::corvane_program(), "wait-ready", "--socket",
                                         socket.string(), "--timeout-seconds", "30"});
        // A cycle takes about 2.5 s here (ARP window and grace, one SNMP
        // time-out): the kill lands anywhere in the first two cycles.
        test_support::RunOptions quick;
        quick.time_limit = std::chrono::milliseconds(std::uniform_int_distribution<int>(1, 6000)(random));
        (void)test_support::run_program(
            {corvane::test_support::corvane_program(), "scan", "run", "--socket", socket.string()}, quick);
        ::kill(pid, SIGKILL);
        // `ip netns exec` execs the program, so the pid is the daemon's.
        int status = 0;
        ::waitpid(pid, &status, 0);
        std::string check = sqlite(db, "PRAGMA integrity_check");
        std::string runs = sqlite(db, "SELECT count(*) FROM scan_runs");
        if (check == "ok") ++intact;
        std::printf("round %2d: integrity_check %s, %s scan runs\n", round + 1, check.c_str(), runs.c_str());
    }
    std::printf("%d of %d rounds killed with SIGKILL left an intact database\n", intact, rounds);
    return intact == rounds ? 0 : 1;
}
