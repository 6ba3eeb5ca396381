// Reader robustness: any byte string either parses or is refused with a
// positioned error, and what parses survives a write and a re-read unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "libs/json/value.hpp"
#include "libs/json/writer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto v = corvane::json::parse(text);
    if (!v) {
        if (!v.error().has_position()) std::abort();
        return 0;
    }
    auto again = corvane::json::parse(corvane::json::to_compact(*v));
    if (!again || !(*again == *v)) {
        // NaN cannot occur; -0.0 == 0.0 compares equal, which is fine here.
        std::abort();
    }
    return 0;
}
