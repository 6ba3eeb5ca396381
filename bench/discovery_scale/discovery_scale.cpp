// Collection at site scale: a /16 lab interface in a scratch namespace with
// hosts spread over the whole range, every one of them configured as a device
// and taking UDP on port 161 without ever answering. Prints hosts found /
// expected, the ARP and SNMP times, CPU time and peak memory of
// corvane-collect-once, then the same cycle from this program's own driver
// with the SNMP collector at concurrency 1, 32 and 128.
// Needs root. Usage: discovery_scale_bench [HOSTS]
//
// Internal: discovery_scale_bench --drive INTERFACE CONCURRENCY HOSTS runs one cycle
// in the current namespace and prints "hosts arp_ms snmp_ms".

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "libs/arp/collector.hpp"
#include "libs/collector/runner.hpp"
#include "libs/json/value.hpp"
#include "libs/snmp/collector.hpp"
#include "libs/sys/fd.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;

// The cast drops the fraction, so 1.9 ms is reported as 1.
long long ms_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Sums user and system time of children that have ended and been waited for. A running child adds
// nothing yet, and the total never goes back to zero, so callers take the difference of two
// readings around a finished run.
double children_cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The peer's addresses, spread over the range: the last host address, then
// every part of it.
std::set<std::string> host_addresses(int count) {
    // This is the address the peer's end of the cable gets in main, so it counts as one of the
    // hosts.
    std::set<std::string> hosts{"198.18.255.254"};
    // The loop is bound to the size of the set and not to i, so an address that was already
    // present would cost one more pass and not leave the set short.
    for (int i = 0; static_cast<int>(hosts.size()) < count; ++i) {
        const unsigned offset =
            2 + static_cast<unsigned>((static_cast<unsigned long long>(i) * 65531ULL / count) % 65532);
        hosts.insert(fmt::format("198.18.{}.{}", offset / 256, offset % 256));
    }
    return hosts;
}

// The peer answers ARP for all its addresses with one MAC, which would make
// one SNMP device; each address is configured as a device of its own instead.
std::string device_mac(std::size_t n) { return fmt::format("02:00:5e:00:{:02x}:{:02x}", n / 256, n % 256); }

// Runs ARP and then SNMP in this process, feeding the hosts found by the first into the second.
// Standard output carries just the three numbers that main parses, and an ARP error goes to
// standard error.
int drive(const std::string& interface_name, std::size_t concurrency, int host_count) {
    collector::InterfaceConfig interface;
    interface.name = interface_name;
    interface.snmp_community = "public";
    interface.managed_profile = true;
    std::size_t n = 0;
    // The set iterates in string order, here and where main writes the configuration, so an
    // address gets the same MAC in both. Index 257 becomes 02:00:5e:00:01:01.
    for (const auto& address : host_addresses(host_count)) interface.devices.push_back({device_mac(n++), address, {}});
    const arp::ArpCollector arp;
    const snmp::SnmpCollector snmp(snmp::default_request_timeout, snmp::connect_v2c_session, concurrency);
    auto start = Clock::now();
    auto found = arp.collect(interface);
    if (!found) {
        std::fprintf(stderr, "%s\n", found.error().message().c_str());
        return 1;
    }
    const long long arp_ms = ms_since(start);
    // Merging happens after the ARP time has been read and before the clock is restarted, so it
    // counts towards neither figure.
    const auto merged = collector::apply_discoveries(interface, found->observations);
    start = Clock::now();
    auto enriched = snmp.collect(merged);
    const long long snmp_ms = ms_since(start);
    // The devices stay silent by design, so figures are only printed if the collector still
    // returns a value. An error ends this run with status 1, and main reports that concurrency as
    // failed.
    if (!enriched) return 1;
    std::printf("%zu %lld %lld\n", found->observations.size(), arp_ms, snmp_ms);
    return 0;
}

// One row of the report. Hosts and times are read from what the child printed, while CPU time and
// peak memory come from the accounting of its process. A figure the output does not supply stays
// 0.
struct Figures {
    std::size_t hosts = 0;
    long long arp_ms = 0;
    long long snmp_ms = 0;
    double cpu_s = 0;
    long peak_kib = 0;
};

void print(const char* what, const Figures& f, std::size_t expected) {
    std::printf("%-34s hosts %zu/%zu  ARP %lld ms  SNMP %lld ms  CPU %.2f s  peak %ld KiB\n", what, f.hosts, expected,
                f.arp_ms, f.snmp_ms, f.cpu_s, f.peak_kib);
}

}  // namespace

int main(int argc, char** argv) {
    // Line buffering makes each row appear as soon as it is done, even through a pipe. It has to
    // be set before anything is written to the stream.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Handled before the root check and the set-up, because this is the child that main starts
    // inside the namespace it has already built.
    if (argc == 5 && std::string(argv[1]) == "--drive") {
        return drive(argv[2], static_cast<std::size_t>(std::strtoul(argv[3], nullptr, 10)), std::atoi(argv[4]));
    }
    if (::geteuid() != 0) {
        std::fprintf(stderr, "discovery_scale_bench: needs root (it builds network namespaces)\n");
        return 1;
    }
    // A non-numeric argument becomes 0 and is refused by the range check below.
    const int host_count = argc > 1 ? std::atoi(argv[1]) : 256;
    // At the upper limit the highest device index is 4095, or 0f:ff in the last two MAC bytes, so
    // device_mac stays within its two-digit fields.
    if (host_count < 2 || host_count > 4096) {
        std::fprintf(stderr, "discovery_scale_bench: HOSTS is 2 to 4096\n");
        return 1;
    }
    auto own = test_support::Netns::create("dsa");
    auto peer = test_support::Netns::create("dsb");
    if (!own || !peer) {
        std::fprintf(stderr, "discovery_scale_bench: %s\n", (!own ? own.error() : peer.error()).c_str());
        return 1;
    }
    // Both ends are called p0, which is possible because each lives in its own namespace. The /16
    // on both sides puts the whole range on the link, so the hosts are reached by ARP without a
    // router.
    if (auto cabled = test_support::cable(*own, {"p0", "00:00:5e:00:53:20", "198.18.0.1/16"}, *peer,
                                          {"p0", "00:00:5e:00:53:21", "198.18.255.254/16"});
        !cabled) {
        std::fprintf(stderr, "discovery_scale_bench: %s\n", cabled.error().c_str());
        return 1;
    }
    // The result depends on the count alone. The driver child can therefore rebuild the same set
    // from the number on its command line.
    const std::set<std::string> expected = host_addresses(host_count);
    std::string batch;
    for (const auto& a : expected) {
        // The cable has already put this address on p0. Adding it a second time would make the
        // batch fail.
        if (a != "198.18.255.254") batch += "addr add " + a + "/16 dev p0\n";
    }
    test_support::RunOptions batch_input;
    // A single ip process reads all the commands from its standard input, in place of one process
    // per address.
    batch_input.input = batch;
    auto added = test_support::run_program({"ip", "-n", peer->name(), "-b", "-"}, batch_input);
    if (!added || !added->exited_zero()) {
        std::fprintf(stderr, "discovery_scale_bench: addresses: %s\n",
                     added ? added->describe().c_str() : added.error().c_str());
        return 1;
    }
    // One socket takes port 161 of every peer address and never reads.
    sys::UniqueFd silent;
    {
        // A socket belongs to the namespace it was created in and stays there after the thread has
        // left. The scope is therefore needed only for creating it, while the descriptor is
        // declared outside the block to keep the port taken until main ends.
        test_support::NetnsScope in_peer(peer->name());
        if (!in_peer.ok()) {
            std::fprintf(stderr, "discovery_scale_bench: %s\n", in_peer.error().c_str());
            return 1;
        }
        // While the port is bound, the kernel does not answer with port unreachable, so requests
        // run into their timeout. Once the receive buffer is full, further datagrams are dropped
        // just as silently.
        silent = sys::UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(161);
        any.sin_addr.s_addr = htonl(INADDR_ANY);
        if (!silent.valid() || ::bind(silent.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
            std::fprintf(stderr, "discovery_scale_bench: no UDP 161 listener\n");
            return 1;
        }
    }

    auto scratch = test_support::TempDir::create("discovery-scale");
    if (!scratch) return 1;
    // Interface, community and profile match what drive() sets, so the rows of the report compare
    // the same work.
    std::string toml = "[[interfaces]]\nname = \"p0\"\nsnmp_community = \"public\"\nmanaged_profile = true\n";
    std::size_t n = 0;
    for (const auto& address : expected) {
        toml += fmt::format("[[interfaces.devices]]\nmac_address = \"{}\"\nipv4_address = \"{}\"\n", device_mac(n++),
                            address);
    }
    auto config = scratch->write("scale.toml", toml);
    if (!config) return 1;
    std::printf("/16 (198.18.0.0/16) with %zu hosts, every one a silent SNMP listener configured as a device\n",
                expected.size());

    {
        Figures f;
        const double cpu_before = children_cpu_seconds();
        auto run = test_support::run_program(
            {"ip", "netns", "exec", own->name(), corvane::test_support::collect_once_program(), config->string()});
        f.cpu_s = children_cpu_seconds() - cpu_before;
        if (!run || !run->exited_zero()) {
            std::printf("corvane-collect-once failed (%s)\n", run ? run->describe().c_str() : run.error().c_str());
            return 1;
        }
        f.peak_kib = run->max_rss_kib;
        std::istringstream lines(run->out);
        std::string line;
        // Counts down for each expected address that was observed. An unexpected address raises
        // f.hosts but leaves this alone: 256 expected and 255 of them seen leaves 1 missing.
        std::size_t missing = expected.size();
        while (std::getline(lines, line)) {
            auto v = json::parse(line);
            if (!v || !v->find("collector")) continue;
            const long long span = static_cast<long long>(v->find("finished_at_unix_ms")->as_unsigned() -
                                                          v->find("started_at_unix_ms")->as_unsigned());
            if (v->find("collector")->as_string() == "arp") {
                f.arp_ms = span;
                for (const auto& o : v->find("observations")->as_array()) {
                    ++f.hosts;
                    if (expected.contains(o.find("ipv4_address")->as_string())) --missing;
                }
            } else {
                // Any line whose collector is not arp is taken as the SNMP run.
                f.snmp_ms = span;
            }
        }
        print("corvane-collect-once", f, expected.size());
        if (missing != 0) std::printf("  %zu expected hosts missing\n", missing);
    }

    // Resolved to a full path because the child is started through ip, where the name this program
    // was called by might not lead back to it.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    for (const std::size_t concurrency : {std::size_t{1}, std::size_t{32}, snmp::max_concurrent_devices}) {
        Figures f;
        const double cpu_before = children_cpu_seconds();
        test_support::RunOptions options;
        // At concurrency 1 the timeouts of the silent devices follow one another, so this run
        // grows with the number of hosts.
        options.time_limit = std::chrono::minutes(30);
        auto run = test_support::run_program({"ip", "netns", "exec", own->name(), self, "--drive", "p0",
                                              std::to_string(concurrency), std::to_string(host_count)},
                                             options);
        f.cpu_s = children_cpu_seconds() - cpu_before;
        if (!run || !run->exited_zero()) {
            std::printf("driver at concurrency %zu failed (%s)\n", concurrency,
                        run ? run->describe().c_str() : run.error().c_str());
            // A failed driver run costs only its own row, and the exit status stays 0. A failure
            // of corvane-collect-once above ends the program with 1.
            continue;
        }
        f.peak_kib = run->max_rss_kib;
        // The order must match the printf at the end of drive(): hosts, ARP time, SNMP time.
        std::istringstream(run->out) >> f.hosts >> f.arp_ms >> f.snmp_ms;
        print(fmt::format("driver, SNMP concurrency {}", concurrency).c_str(), f, expected.size());
    }
    return 0;
}
