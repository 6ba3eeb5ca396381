// Configuration reader robustness: any byte string is read or refused with a
// configuration error whose text is valid UTF-8, and whatever reads renders to
// TOML that reads back into an equal configuration and renders the same again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "libs/collector/config.hpp"
#include "libs/collector/toml_read.hpp"
#include "libs/text/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 49152) return 0;  // the provider refuses larger texts before reading
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto config = corvane::collector::read_toml_config(text);
    if (!config) {
        if (config.error().kind() != corvane::collector::CollectorError::Kind::config) std::abort();
        if (!corvane::text::is_valid_utf8(config.error().message())) std::abort();
        return 0;
    }
    (void)config->validate_recurring();
    auto rendered = config->to_toml();
    if (!rendered) std::abort();
    auto again = corvane::collector::read_toml_config(*rendered);
    if (!again || !(*again == *config)) std::abort();
    auto twice = again->to_toml();
    if (!twice || *twice != *rendered) std::abort();
    return 0;
}
