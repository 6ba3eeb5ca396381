// One discovery cycle over the lab: brings the lab up, runs
// corvane-collect-once in the management namespace and prints the cycle's
// wall time, the SNMP collection time per switch and the program's peak
// memory. Needs root. Usage: discovery_cycle_bench [ROUNDS]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "libs/json/value.hpp"

namespace {

std::map<std::string, std::string> lab_env(const std::string& run_dir) {
    std::map<std::string, std::string> env;
    std::ifstream in(run_dir + "/lab.env");
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
        std::string value = line.substr(eq + 1);
        if (value.size() >= 2 && value.front() == '\'') value = value.substr(1, value.size() - 2);
        env[line.substr(0, eq)] = value;
    }
    return env;
}

struct Child {
    std::string out;
    long peak_kib = 0;
    int status = -1;
};

Child run(const std::vector<std::string>& args) {
    int out[2];
    if (::pipe(out) != 0) std::exit(1);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    Child c;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) c.out.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);  // `ip netns exec` execs the program, so this is its usage
    c.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    c.peak_kib = usage.ru_maxrss;
    return c;
}

}  // namespace

int main(int argc, char** argv) {
    if (::geteuid() != 0) {
        std::fprintf(stderr, "discovery_cycle_bench: needs root (it builds the network-namespace lab)\n");
        return 1;
    }
    int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
    std::string prefix = "cvbench" + std::to_string(::getpid() % 100000) + "-";
    std::string run_dir = "/run/" + prefix + "lab";
    ::setenv("CORVANE_LAB_PREFIX", prefix.c_str(), 1);
    ::setenv("CORVANE_LAB_RUN_DIR", run_dir.c_str(), 1);
    if (std::system((std::string(LAB_SCRIPT) + " up >/dev/null").c_str()) != 0) {
        std::fprintf(stderr, "discovery_cycle_bench: lab did not come up\n");
        std::system((std::string(LAB_SCRIPT) + " down >/dev/null 2>&1").c_str());
        return 1;
    }
    auto env = lab_env(run_dir);
    std::string config = run_dir + "/bench-collector.toml";
    {
        std::ofstream out(config);
        out << "[[interfaces]]\nname = \"" << env["LAB_MGMT_IF"] << "\"\nsnmp_community = \""
            << env["LAB_SNMP_COMMUNITY"]
            << "\"\nmanaged_profile = true\nlldp_profile = true\nbridge_profile = true\n"
               "qbridge_profile = true\nip_profile = true\n";
    }
    std::printf("discovery cycle over the lab (%s): %d round(s)\n", env["LAB_SUBNET"].c_str(), rounds);
    int failures = 0;
    for (int round = 1; round <= rounds; ++round) {
        auto start = std::chrono::steady_clock::now();
        Child c = run({"ip", "netns", "exec", env["LAB_MGMT_NS"], COLLECT_ONCE_BINARY, config});
        double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (c.status != 0) {
            std::printf("round %d: corvane-collect-once failed (status %d)\n", round, c.status);
            ++failures;
            continue;
        }
        std::printf("round %d: cycle wall time %.0f ms, peak memory %ld KiB\n", round, wall, c.peak_kib);
        std::istringstream lines(c.out);
        std::string line;
        while (std::getline(lines, line)) {
            auto v = corvane::json::parse(line);
            if (!v) continue;
            const auto* kind = v->find("collector");
            std::uint64_t span = v->find("finished_at_unix_ms")->as_unsigned() -
                                 v->find("started_at_unix_ms")->as_unsigned();
            std::printf("  %s run: %zu observations, %llu ms\n", kind->as_string().c_str(),
                        v->find("observations")->as_array().size(), static_cast<unsigned long long>(span));
            if (kind->as_string() != "snmp") continue;
            for (const auto& o : v->find("observations")->as_array()) {
                const auto* name = o.find("values")->find("1.3.6.1.2.1.1.5.0");
                std::printf("    SNMP collection of %s (%s): %llu ms\n", o.find("ipv4_address")->as_string().c_str(),
                            name ? name->as_string().c_str() : "?",
                            static_cast<unsigned long long>(o.find("rtt_ms")->as_unsigned()));
            }
        }
    }
    std::system((std::string(LAB_SCRIPT) + " down >/dev/null 2>&1").c_str());
    return failures == 0 ? 0 : 1;
}
