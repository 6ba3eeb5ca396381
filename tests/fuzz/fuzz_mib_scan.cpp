// The MIB text scanner reads untrusted uploads before any parser does.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "libs/mib/smi/scan.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const auto& m : corvane::mib::smi::scan_modules(text)) {
        if (!corvane::mib::smi::is_module_name(m.name) || m.last_line < m.first_line) __builtin_trap();
    }
    return 0;
}
