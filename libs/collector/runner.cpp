/*
 * Runs one discovery cycle: the sink gets the configuration, then each interface is collected in
 * configured order. For an interface, ARP discoveries are merged into a copy of its settings, the
 * SNMP collector works on that copy, and its results flag the ARP observations before both runs
 * are published, ARP first. The first error ends the cycle; runs published before it have already
 * been handed to the sink.
 */
#include "libs/collector/runner.hpp"

#include <string>
#include <unordered_map>
#include <unordered_set>

namespace corvane::collector {

namespace {

// MACs match ignoring ASCII case only; other bytes compare as they are.
std::string mac_key(const std::string& mac) {
    std::string key = mac;
    for (char& c : key) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return key;
}

// A wall clock stepped back during a run must not produce a run that
// finishes before it started: the store would refuse it and end the cycle.
std::uint64_t finish_time(WallClock clock, std::uint64_t started) { return std::max(clock(), started); }

// Nothing is published until both collections have succeeded, because the ARP observations need
// the SNMP result; an SNMP error therefore leaves neither run published.
std::expected<void, CollectorError> collect_one(const InterfaceConfig& interface, const Collector& arp,
                                                const Collector& snmp, ObservationSink& sink, WallClock clock) {
    std::uint64_t arp_started = clock();
    CORVANE_TRY(CollectionOutput arp_output, arp.collect(interface));

    InterfaceConfig merged = apply_discoveries(interface, arp_output.observations);
    std::uint64_t snmp_started = clock();
    CORVANE_TRY(CollectionOutput snmp_output, snmp.collect(merged));
    // Must come before the observations are moved into the runs below.
    mark_enriched_discoveries(arp_output, snmp_output);

    // The finish time is read here, after the SNMP collection, so the span of the ARP run covers
    // that too. If the start was 1000 and the clock now says 990, the finish is 1000.
    ScanRun arp_run{interface.name,
                    arp.kind(),
                    arp_started,
                    finish_time(clock, arp_started),
                    std::move(arp_output.observations),
                    std::move(arp_output.issues)};
    CORVANE_TRY_VOID(sink.publish(std::move(arp_run)));

    ScanRun snmp_run{interface.name,
                     snmp.kind(),
                     snmp_started,
                     finish_time(clock, snmp_started),
                     std::move(snmp_output.observations),
                     std::move(snmp_output.issues)};
    return sink.publish(std::move(snmp_run));
}

}  // namespace

// Both steps index one side so a /16 with tens of thousands of discoveries
// stays linear.
InterfaceConfig apply_discoveries(const InterfaceConfig& interface, const std::vector<Observation>& arp_observations) {
    InterfaceConfig merged = interface;
    // A discovered device has no OIDs of its own, so it is added only if the interface supplies
    // default OIDs or the managed profile.
    bool adds = interface.managed_profile || !interface.default_oids.empty();
    // The first device holding each MAC, as a front-to-back search would find it.
    std::unordered_map<std::string, std::size_t> by_mac;
    // Upper bound on the entries, reached when every discovery is new. The map holds indexes
    // because push_back may move the devices.
    by_mac.reserve(merged.devices.size() + arp_observations.size());
    for (std::size_t i = 0; i < merged.devices.size(); ++i)
        by_mac.try_emplace(mac_key(merged.devices[i].mac_address), i);
    for (const auto& observation : arp_observations) {
        const auto* arp = std::get_if<ArpObservation>(&observation);
        if (!arp) continue;
        std::string key = mac_key(arp->mac_address);
        if (auto found = by_mac.find(key); found != by_mac.end()) {
            // A configured address wins over a discovered one.
            DeviceConfig& device = merged.devices[found->second];
            // Also settles repeated discoveries: a device added below already has its address, so
            // the first one seen for a MAC stays.
            if (!device.ipv4_address) device.ipv4_address = arp->ipv4_address;
            continue;
        }
        if (adds) {
            // The size before push_back is the index the new device will get, so the order of
            // these two lines matters.
            by_mac.emplace(std::move(key), merged.devices.size());
            merged.devices.push_back(DeviceConfig{arp->mac_address, arp->ipv4_address, {}});
        }
    }
    return merged;
}

void mark_enriched_discoveries(CollectionOutput& arp, const CollectionOutput& snmp) {
    // Matching is by exact IPv4 address, not by MAC, and one SNMP observation is enough.
    std::unordered_set<std::string> seen;
    for (const auto& observation : snmp.observations) {
        if (const auto* s = std::get_if<SnmpObservation>(&observation)) seen.insert(s->ipv4_address);
    }
    for (auto& observation : arp.observations) {
        auto* a = std::get_if<ArpObservation>(&observation);
        if (!a) continue;
        // Assigned either way, so a flag set earlier is cleared when SNMP saw nothing at that
        // address.
        a->snmp_available = seen.contains(a->ipv4_address);
    }
}

std::expected<std::uint64_t, CollectorError> collect_interfaces(const CollectorConfig& config, const Collector& arp,
                                                                const Collector& snmp, ObservationSink& sink,
                                                                WallClock clock) {
    for (const auto& interface : config.interfaces) CORVANE_TRY_VOID(collect_one(interface, arp, snmp, sink, clock));
    // Two runs per interface, ARP and SNMP: three interfaces give 6, none gives 0. Reached only
    // when every publish succeeded.
    return 2 * static_cast<std::uint64_t>(config.interfaces.size());
}

std::expected<std::uint64_t, CollectorError> run_discovery_cycle(const CollectorConfig& config, const Collector& arp,
                                                                 const Collector& snmp, ObservationSink& sink,
                                                                 WallClock clock) {
    // Comes before any collection, so a sink that refuses the configuration receives no runs from
    // it.
    CORVANE_TRY_VOID(sink.apply_config(config));
    return collect_interfaces(config, arp, snmp, sink, clock);
}

}  // namespace corvane::collector
