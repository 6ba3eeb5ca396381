// Configuration reader robustness: any byte string is read or refused with a
// configuration error, and whatever reads renders to TOML that reads back
// into an equal configuration.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "libs/collector/config.hpp"
#include "libs/collector/toml_read.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 49152) return 0;  // the provider refuses larger texts before reading
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto config = corvane::collector::read_toml_config(text);
    if (!config) {
        if (config.error().kind() != corvane::collector::CollectorError::Kind::config) std::abort();
        return 0;
    }
    (void)config->validate_recurring();
    auto rendered = config->to_toml();
    if (!rendered) std::abort();
    auto again = corvane::collector::read_toml_config(*rendered);
    if (!again || !(*again == *config)) std::abort();
    return 0;
}
