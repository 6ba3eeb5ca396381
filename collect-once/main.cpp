// corvane-collect-once: one discovery cycle from a configuration file, every
// scan run written to standard output as one JSON line.

#include <csignal>
#include <cstdio>
#include <string>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include "libs/arp/collector.hpp"
#include "libs/collector/provider.hpp"
#include "libs/collector/runner.hpp"
#include "libs/collector/sink.hpp"
#include "libs/snmp/collector.hpp"

namespace {

int fail(const std::string& message) {
    std::string line = "corvane-collect-once: " + message + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    // A closed standard output must surface as the sink's write error, not
    // end the process.
    std::signal(SIGPIPE, SIG_IGN);
    // No logger: standard output carries only scan runs, standard error only
    // the final failure line.
    spdlog::set_level(spdlog::level::off);

    if (argc < 2) return fail("usage: corvane-collect-once <collector.toml>");
    const char* path = argv[1];

    using namespace corvane;
    collector::JsonLinesSink sink(STDOUT_FILENO);
    // The same timings as the daemon's cycle: the sweep's defaults and the
    // SNMP collector's request time-out.
    arp::ArpCollector arp_collector(arp::SweepTiming{});
    snmp::SnmpCollector snmp_collector(snmp::default_request_timeout);

    auto config = collector::TomlConfigProvider(path).load();
    if (!config) return fail(config.error().message());
    // Vendor profiles are never resolved here, so no run carries one.
    auto done = collector::collect_interfaces(*config, arp_collector, snmp_collector, sink);
    if (!done) return fail(done.error().message());
    return 0;
}
