#pragma once
// The size and ceiling figures of a storage report, computed from the
// database's page counters and the configured ceiling. Products stop at the
// largest u64 instead of wrapping.

#include <cstdint>

#include "libs/records/enums.hpp"

namespace corvane::records {

struct StorageMeasurement {
    std::uint64_t page_size_bytes = 0;
    std::uint64_t allocated_pages = 0;
    std::uint64_t reclaimable_pages = 0;
    std::uint64_t configured_maximum_bytes = 0;
};

struct StorageSizes {
    std::uint64_t maximum_pages = 0;
    std::uint64_t allocated_bytes = 0;
    std::uint64_t used_bytes = 0;
    std::uint64_t reclaimable_bytes = 0;
    std::uint64_t maximum_bytes = 0;
    bool ceiling_converging = false;
    std::uint8_t utilization_percent = 0;
    StoragePressure pressure = StoragePressure::normal;
    friend bool operator==(const StorageSizes&, const StorageSizes&) = default;
};

// maximum_pages is the larger of the ceiling in whole pages and the allocated
// pages. Utilisation is the allocated size against the configured ceiling
// (not the ceiling in force), rounded up, at most 100, 0 without a ceiling.
StorageSizes storage_sizes(const StorageMeasurement& m);

// The utilisation alone.
std::uint8_t storage_utilization_percent(std::uint64_t allocated_bytes, std::uint64_t configured_maximum_bytes);

}  // namespace corvane::records
