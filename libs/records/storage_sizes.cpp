/*
 * Turns page counters and a configured ceiling into the byte sizes, percentage and pressure level
 * of a storage report. Sizes are computed first, the percentage from the allocated size, and the
 * pressure from the percentage, so that order must stay.
 */
#include "libs/records/storage_sizes.hpp"

#include <algorithm>
#include <limits>

namespace corvane::records {

namespace {

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out = 0;
    if (__builtin_mul_overflow(a, b, &out)) return u64_max;
    return out;
}

}  // namespace

std::uint8_t storage_utilization_percent(std::uint64_t allocated_bytes, std::uint64_t configured_maximum_bytes) {
    if (configured_maximum_bytes == 0) return 0;
    if (allocated_bytes >= configured_maximum_bytes) return 100;
    // allocated * 100 needs more than 64 bits near the top of the range.
    __extension__ using wide = unsigned __int128;
    const wide scaled = static_cast<wide>(allocated_bytes) * 100;
    // Adding the divisor less one rounds up: 1 byte of 1000 gives (100 + 999) / 1000 = 1, so a
    // non-empty database does not show 0.
    const wide percent = (scaled + configured_maximum_bytes - 1) / configured_maximum_bytes;
    return static_cast<std::uint8_t>(std::min<wide>(percent, 100));
}

StorageSizes storage_sizes(const StorageMeasurement& m) {
    StorageSizes s;
    const std::uint64_t ceiling_pages = m.page_size_bytes == 0 ? 0 : m.configured_maximum_bytes / m.page_size_bytes;
    s.maximum_pages = std::max(ceiling_pages, m.allocated_pages);
    s.allocated_bytes = saturating_product(m.allocated_pages, m.page_size_bytes);
    s.reclaimable_bytes = saturating_product(m.reclaimable_pages, m.page_size_bytes);
    // A saturated product is no real size, and a reclaimable size above the allocated one would
    // wrap the subtraction; both give 0.
    s.used_bytes = s.reclaimable_bytes == u64_max || s.reclaimable_bytes > s.allocated_bytes
                       ? 0
                       : s.allocated_bytes - s.reclaimable_bytes;
    s.maximum_bytes = saturating_product(s.maximum_pages, m.page_size_bytes);
    s.ceiling_converging = s.allocated_bytes > m.configured_maximum_bytes;
    s.utilization_percent = storage_utilization_percent(s.allocated_bytes, m.configured_maximum_bytes);
    s.pressure = storage_pressure_for(s.utilization_percent);
    return s;
}

}  // namespace corvane::records
