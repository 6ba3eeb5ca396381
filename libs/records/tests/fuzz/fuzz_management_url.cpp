// Management links come from web forms and the control socket. Whatever the
// text, normalising must not crash, and a normalised link must come back
// unchanged when normalised again (unless its serialisation outgrew the input
// limit, which is measured before parsing only).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "libs/records/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    auto once = corvane::records::normalize_management_url(text);
    if (!once || !*once || (*once)->size() > 2048) return 0;
    auto twice = corvane::records::normalize_management_url(*once);
    if (!twice || *twice != *once) std::abort();
    (void)corvane::records::sql_contains_pattern(text);
    return 0;
}
