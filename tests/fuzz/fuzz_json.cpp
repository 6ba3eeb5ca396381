// Reader robustness: any byte string either parses or is refused with a
// positioned error whose text is valid UTF-8, and what parses survives a write
// and a re-read unchanged, writing the same bytes again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "libs/json/value.hpp"
#include "libs/text/utf8.hpp"
#include "libs/json/writer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto v = corvane::json::parse(text);
    if (!v) {
        if (!v.error().has_position()) std::abort();
        if (!corvane::text::is_valid_utf8(v.error().message())) std::abort();
        return 0;
    }
    const std::string written = corvane::json::to_compact(*v);
    auto again = corvane::json::parse(written);
    if (!again || !(*again == *v)) {
        // NaN cannot occur; -0.0 == 0.0 compares equal, which is fine here.
        std::abort();
    }
    if (corvane::json::to_compact(*again) != written) std::abort();
    return 0;
}
