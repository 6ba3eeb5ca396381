#include "libs/collector/runner.hpp"

#include <cctype>

namespace corvane::collector {

namespace {

bool same_mac_ignoring_ascii_case(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x < 0x80) x = static_cast<unsigned char>(std::tolower(x));
        if (y < 0x80) y = static_cast<unsigned char>(std::tolower(y));
        if (x != y) return false;
    }
    return true;
}

// A wall clock stepped back during a run must not produce a run that
// finishes before it started: the store would refuse it and end the cycle.
std::uint64_t finish_time(WallClock clock, std::uint64_t started) { return std::max(clock(), started); }

std::expected<void, CollectorError> collect_one(const InterfaceConfig& interface, const Collector& arp,
                                                const Collector& snmp, ObservationSink& sink, WallClock clock) {
    std::uint64_t arp_started = clock();
    CORVANE_TRY(CollectionOutput arp_output, arp.collect(interface));

    InterfaceConfig merged = apply_discoveries(interface, arp_output.observations);
    std::uint64_t snmp_started = clock();
    CORVANE_TRY(CollectionOutput snmp_output, snmp.collect(merged));
    mark_enriched_discoveries(arp_output, snmp_output);

    ScanRun arp_run{interface.name, arp.kind(), arp_started, finish_time(clock, arp_started),
                    std::move(arp_output.observations), std::move(arp_output.issues)};
    CORVANE_TRY_VOID(sink.publish(std::move(arp_run)));

    ScanRun snmp_run{interface.name, snmp.kind(), snmp_started, finish_time(clock, snmp_started),
                     std::move(snmp_output.observations), std::move(snmp_output.issues)};
    return sink.publish(std::move(snmp_run));
}

}  // namespace

InterfaceConfig apply_discoveries(const InterfaceConfig& interface, const std::vector<Observation>& arp_observations) {
    InterfaceConfig merged = interface;
    bool adds = interface.managed_profile || !interface.default_oids.empty();
    for (const auto& observation : arp_observations) {
        const auto* arp = std::get_if<ArpObservation>(&observation);
        if (!arp) continue;
        auto found = std::find_if(merged.devices.begin(), merged.devices.end(), [&](const DeviceConfig& d) {
            return same_mac_ignoring_ascii_case(d.mac_address, arp->mac_address);
        });
        if (found != merged.devices.end()) {
            // A configured address wins over a discovered one.
            if (!found->ipv4_address) found->ipv4_address = arp->ipv4_address;
            continue;
        }
        if (adds) merged.devices.push_back(DeviceConfig{arp->mac_address, arp->ipv4_address, {}});
    }
    return merged;
}

void mark_enriched_discoveries(CollectionOutput& arp, const CollectionOutput& snmp) {
    for (auto& observation : arp.observations) {
        auto* a = std::get_if<ArpObservation>(&observation);
        if (!a) continue;
        a->snmp_available = std::any_of(snmp.observations.begin(), snmp.observations.end(), [&](const Observation& o) {
            const auto* s = std::get_if<SnmpObservation>(&o);
            return s && s->ipv4_address == a->ipv4_address;
        });
    }
}

std::expected<std::uint64_t, CollectorError> collect_interfaces(const CollectorConfig& config, const Collector& arp,
                                                                const Collector& snmp, ObservationSink& sink,
                                                                WallClock clock) {
    for (const auto& interface : config.interfaces) CORVANE_TRY_VOID(collect_one(interface, arp, snmp, sink, clock));
    return 2 * static_cast<std::uint64_t>(config.interfaces.size());
}

std::expected<std::uint64_t, CollectorError> run_discovery_cycle(const CollectorConfig& config, const Collector& arp,
                                                                 const Collector& snmp, ObservationSink& sink,
                                                                 WallClock clock) {
    CORVANE_TRY_VOID(sink.apply_config(config));
    return collect_interfaces(config, arp, snmp, sink, clock);
}

}  // namespace corvane::collector
