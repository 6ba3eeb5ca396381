// The MIB text scanner reads untrusted uploads before any parser does.
// Besides not crashing: modules come in the order written, each within its
// own lines, and the scanner's work stays proportional to the input (a
// quadratic walk shows at a few KiB as a step count, long before a time-out).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "libs/mib/smi/scan.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::uint64_t steps = 0;
    std::uint64_t previous_last = 0;
    for (const auto& m : corvane::mib::smi::scan_modules(text, steps)) {
        if (!corvane::mib::smi::is_module_name(m.name) || m.last_line < m.first_line) __builtin_trap();
        if (m.first_line < previous_last) __builtin_trap();
        previous_last = m.last_line;
    }
    if (steps > 8 * size + 64) __builtin_trap();
    return 0;
}
