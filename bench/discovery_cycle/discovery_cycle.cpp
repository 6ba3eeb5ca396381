// One discovery cycle over the lab: brings the lab up, runs
// corvane-collect-once in the management namespace and prints the cycle's
// wall time, the SNMP collection time per switch and the program's peak
// memory. Needs root. Usage: discovery_cycle_bench [ROUNDS]

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "libs/json/value.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using corvane::test_support::RunOptions;
using corvane::test_support::RunResult;

// Reads shell-style assignments. Each line is split at its first '=', so a value may hold further
// ones: A=b=c gives key A with value b=c. Blank lines, lines starting with '#' and lines without
// '=' are skipped, and a repeated key keeps its last value.
std::map<std::string, std::string> lab_env(const std::string& text) {
    std::map<std::string, std::string> env;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
        std::string value = line.substr(eq + 1);
        // Strips a pair of single quotes: the five characters 'abc' become substr(1, 3), which is
        // abc. The size check comes first because a lone quote would make size() - 2 wrap around.
        if (value.size() >= 2 && value.front() == '\'') value = value.substr(1, value.size() - 2);
        env[line.substr(0, eq)] = value;
    }
    return env;
}

// The lab script with this benchmark's own prefix and run directory.
RunResult lab(const std::vector<std::pair<std::string, std::string>>& environment, const std::string& verb) {
    RunOptions options;
    options.environment = environment;
    // The limit applies to each verb separately, so up, env and down may each take five minutes.
    options.time_limit = std::chrono::minutes(5);
    auto r = corvane::test_support::run_program({corvane::test_support::source_dir() + "/lab/lab", verb}, options);
    if (!r) {
        std::fprintf(stderr, "discovery_cycle_bench: %s\n", r.error().c_str());
        // The reason has been printed by now. The caller gets a default-constructed result and has
        // no error text of its own to pass on.
        return RunResult{};
    }
    return *r;
}

}  // namespace

int main(int argc, char** argv) {
    if (::geteuid() != 0) {
        std::fprintf(stderr, "discovery_cycle_bench: needs root (it builds the network-namespace lab)\n");
        return 1;
    }
    // atoi turns a non-numeric argument into 0. The loop then runs no round, and the exit status
    // is 0 because nothing failed.
    int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
    // The remainder keeps at most five digits of the process id: 1234567 gives the prefix
    // cvbench34567- and the run directory /run/cvbench34567-lab.
    const std::string prefix = "cvbench" + std::to_string(::getpid() % 100000) + "-";
    const std::vector<std::pair<std::string, std::string>> environment = {
        {"CORVANE_LAB_PREFIX", prefix}, {"CORVANE_LAB_RUN_DIR", "/run/" + prefix + "lab"}};
    // Taken down on every way out.
    struct Down {
        // Held by reference, so the vector must outlive the guard. It does, because it is declared
        // earlier in main and locals are destroyed in reverse order.
        const std::vector<std::pair<std::string, std::string>>& environment;
        ~Down() { lab(environment, "down"); }
    } down{environment};
    // The guard already exists here, so a lab that came up only in part is taken down by the
    // return below as well.
    if (!lab(environment, "up").exited_zero()) {
        std::fprintf(stderr, "discovery_cycle_bench: lab did not come up\n");
        return 1;
    }
    // Not const, because the lookups below use operator[]: a variable the script did not print
    // reads as an empty string.
    auto env = lab_env(lab(environment, "env").out);
    auto scratch = corvane::test_support::TempDir::create("discovery-cycle");
    if (!scratch) {
        std::fprintf(stderr, "discovery_cycle_bench: %s\n", scratch.error().c_str());
        return 1;
    }
    auto config = scratch->write("bench-collector.toml",
                                 "[[interfaces]]\nname = \"" + env["LAB_MGMT_IF"] + "\"\nsnmp_community = \"" +
                                     env["LAB_SNMP_COMMUNITY"] +
                                     "\"\nmanaged_profile = true\nlldp_profile = true\nbridge_profile = true\n"
                                     "qbridge_profile = true\nip_profile = true\n");
    if (!config) {
        std::fprintf(stderr, "discovery_cycle_bench: %s\n", config.error().c_str());
        return 1;
    }
    std::printf("discovery cycle over the lab (%s): %d round(s)\n", env["LAB_SUBNET"].c_str(), rounds);
    int failures = 0;
    for (int round = 1; round <= rounds; ++round) {
        auto start = std::chrono::steady_clock::now();
        // `ip netns exec` execs the program, so the usage measured is its own.
        auto run =
            corvane::test_support::run_program({"ip", "netns", "exec", env["LAB_MGMT_NS"],
                                                corvane::test_support::collect_once_program(), config->string()});
        // Covers the whole child process, including the start of ip and of the collector. It is
        // therefore a wider measure than the spans printed per collector below.
        double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (!run || !run->exited_zero()) {
            std::printf("round %d: corvane-collect-once failed (%s)\n", round,
                        run ? run->describe().c_str() : run.error().c_str());
            // A failed round does not stop the later ones. It is only remembered, so that the exit
            // status becomes 1 at the end.
            ++failures;
            continue;
        }
        const RunResult& c = *run;
        std::printf("round %d: cycle wall time %.0f ms, peak memory %ld KiB\n", round, wall, c.max_rss_kib);
        std::istringstream lines(c.out);
        std::string line;
        while (std::getline(lines, line)) {
            // The program's output is read as one JSON document per line, and a line that does not
            // parse is passed over.
            auto v = corvane::json::parse(line);
            if (!v) continue;
            const auto* kind = v->find("collector");
            // The difference of the program's own timestamps in milliseconds: 5000 to 5250 gives
            // 250. Process start-up outside these two moments is not in it.
            std::uint64_t span =
                v->find("finished_at_unix_ms")->as_unsigned() - v->find("started_at_unix_ms")->as_unsigned();
            std::printf("  %s run: %zu observations, %llu ms\n", kind->as_string().c_str(),
                        v->find("observations")->as_array().size(), static_cast<unsigned long long>(span));
            // Other collectors get only the summary line above. The breakdown per device needs
            // fields read from SNMP observations.
            if (kind->as_string() != "snmp") continue;
            for (const auto& o : v->find("observations")->as_array()) {
                // This is the instance sysName.0. A device that returned no value for it is
                // printed as "?".
                const auto* name = o.find("values")->find("1.3.6.1.2.1.1.5.0");
                std::printf("    SNMP collection of %s (%s): %llu ms\n", o.find("ipv4_address")->as_string().c_str(),
                            name ? name->as_string().c_str() : "?",
                            static_cast<unsigned long long>(o.find("rtt_ms")->as_unsigned()));
            }
        }
    }
    return failures == 0 ? 0 : 1;
}
