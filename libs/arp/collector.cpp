/*
 * Runs an ARP sweep for the collection runner and translates its outcome into the runner's types.
 * The interface name and the stored timing go to sweep_interface; a failed sweep is converted by
 * to_collector_error, a finished one by to_collection_output, which turns addresses into text.
 */
#include "libs/arp/collector.hpp"

#include "libs/arp/internal.hpp"
#include "libs/sys/expected.hpp"

namespace corvane::arp {
namespace internal {

collector::CollectionOutput to_collection_output(const std::string& interface_name, const SweepResult& result) {
    collector::CollectionOutput output;
    output.observations.reserve(result.hosts.size());
    for (const DiscoveredHost& host : result.hosts) {
        output.observations.emplace_back(collector::ArpObservation{interface_name, format_ipv4(host.address),
                                                                   format_mac(host.mac), host.rtt_ms, false});
    }
    // Failed sends travel beside the observations as issues, so a partly failed sweep still
    // delivers the hosts it found.
    for (const SendFailure& failure : result.send_failures) {
        output.issues.push_back(collector::CollectionIssue{format_ipv4(failure.target), failure.message});
    }
    return output;
}

collector::CollectorError to_collector_error(const ArpError& error) {
    // text() is passed on rather than message(), which would put its own prefix in front.
    return error.kind() == ArpError::Kind::config ? collector::CollectorError::config(error.text())
                                                  : collector::CollectorError::collect(error.text());
}

}  // namespace internal

std::expected<collector::CollectionOutput, collector::CollectorError> ArpCollector::collect(
    const collector::InterfaceConfig& interface) const {
    CORVANE_TRY_MAP(const SweepResult swept, sweep_interface(interface.name, timing_), internal::to_collector_error);
    return internal::to_collection_output(interface.name, swept);
}

}  // namespace corvane::arp
