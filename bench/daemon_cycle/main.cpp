// Times the daemon's `scan_run` action end to end on the scheduler side: the
// configuration file read again, one discovery cycle recorded into a real
// store, and the default-route refresh from route tables on disk. The
// collectors are in-process stand-ins that report a fixed set of stations,
// so nothing is sent on any network. Prints the median and worst of several
// rounds for a few station counts.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "src/daemon/daemon.hpp"
#include "src/setup.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace corvane;

class Stations final : public collector::Collector {
public:
    Stations(collector::CollectorKind kind, std::uint32_t count) : kind_(kind), count_(count) {}
    collector::CollectorKind kind() const override { return kind_; }
    std::expected<collector::CollectionOutput, collector::CollectorError> collect(
        const collector::InterfaceConfig& interface) const override {
        collector::CollectionOutput out;
        if (kind_ != collector::CollectorKind::arp) return out;
        for (std::uint32_t i = 0; i < count_; ++i) {
            collector::ArpObservation o;
            o.interface = interface.name;
            o.ipv4_address = fmt::format("10.{}.{}.{}", (i >> 16) & 0xFF, (i >> 8) & 0xFF, i & 0xFF);
            o.mac_address = fmt::format("02:00:00:{:02x}:{:02x}:{:02x}", (i >> 16) & 0xFF, (i >> 8) & 0xFF, i & 0xFF);
            o.rtt_ms = 1;
            out.observations.emplace_back(std::move(o));
        }
        return out;
    }

private:
    collector::CollectorKind kind_;
    std::uint32_t count_;
};

// Listing gives no bundles and the two mark calls succeed without doing anything, while enabling
// or registering returns an error because there is no record to hand back.
class EmptyCatalogue final : public daemon::MibCatalogue {
public:
    std::expected<std::vector<records::MibBundleRecord>, AppError> bundles(std::uint32_t) override { return {}; }
    AppResult mark_degraded(std::string_view) override { return {}; }
    AppResult mark_disabled(std::string_view) override { return {}; }
    std::expected<records::MibBundleRecord, AppError> set_enabled(std::string_view, bool) override {
        return std::unexpected(AppError::error("none"));
    }
    std::expected<records::MibBundleRecord, AppError> register_bundle(const records::MibBundleRegistration&) override {
        return std::unexpected(AppError::error("none"));
    }
};

int run(std::uint32_t stations, int rounds) {
    auto dir = test_support::TempDir::create("corvane-bench-daemon-cycle");
    if (!dir) return std::fprintf(stderr, "%s\n", dir.error().c_str()), 1;
    auto config = commissioning::build_config("lan0", 300);
    if (!dir->write("corvane.toml", *config.to_toml())) return 1;
    if (!dir->write("route",
                    "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\n"
                    "lan0\t00000000\t0100000A\t0003\t0\t0\t100\t00000000\n"))
        return 1;
    auto store = persistence::sqlite::SqliteStore::open_internal(dir->path() / "var" / "corvane.db");
    if (!store) return std::fprintf(stderr, "%s\n", store.error().message().c_str()), 1;
    // The SNMP collector returns an empty output whatever its count, so all observations come from
    // ARP.
    Stations arp(collector::CollectorKind::arp, stations), snmp(collector::CollectorKind::snmp, 0);
    EmptyCatalogue catalogue;
    daemon::ActionContext ctx{*store,
                              dir->path() / "corvane.toml",
                              config,
                              arp,
                              snmp,
                              catalogue,
                              dir->path() / "mibs",
                              {dir->path() / "route", dir->path() / "no-ipv6"}};
    std::vector<double> ms;
    for (int i = 0; i < rounds; ++i) {
        auto start = std::chrono::steady_clock::now();
        auto r = daemon::handle_daemon_action(control::action::ScanRun{}, ctx);
        auto end = std::chrono::steady_clock::now();
        if (!r) return std::fprintf(stderr, "%s\n", r.error().message().c_str()), 1;
        ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    // With 7 rounds ms[3] is the fourth smallest, the median, and the last element is the worst.
    // There must be at least one round, or there is no element to read.
    std::sort(ms.begin(), ms.end());
    std::printf(
        "scan_run with %6u stations: median %8.1f ms, worst %8.1f ms over %d rounds (first round new devices)\n",
        stations, ms[ms.size() / 2], ms.back(), rounds);
    return 0;
}

}  // namespace

int main() {
    for (std::uint32_t n : {16u, 256u, 4096u})
        if (int rc = run(n, 7); rc != 0) return rc;
    return 0;
}
