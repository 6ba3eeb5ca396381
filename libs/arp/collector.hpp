#pragma once
// ArpCollector: the ARP sweep behind the collection runner's Collector interface.

#include <expected>
#include <string>

#include "libs/arp/sweep.hpp"
#include "libs/collector/collector.hpp"

namespace corvane::arp {

class ArpCollector final : public collector::Collector {
public:
    explicit ArpCollector(SweepTiming timing = {}) : timing_(timing) {}

    collector::CollectorKind kind() const override { return collector::CollectorKind::arp; }

    // Sweeps the interface named by `interface.name` (nothing else of it is used).
    std::expected<collector::CollectionOutput, collector::CollectorError> collect(
        const collector::InterfaceConfig& interface) const override;

private:
    SweepTiming timing_;
};

}  // namespace corvane::arp
