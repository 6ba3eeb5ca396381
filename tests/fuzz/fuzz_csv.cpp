// CSV reader and IEEE registry parser on arbitrary bytes. The first byte picks
// the reader options and the registry; the rest is the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "libs/csv/reader.hpp"
#include "libs/oui/registry.hpp"
#include "libs/text/utf8.hpp"
#include "libs/text/whitespace.hpp"

namespace {

// Calls abort directly, so the checks also work in builds where assert is compiled out, and
// libFuzzer records the input as a crash.
void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Without a first byte there is no mode, and size - 1 below would wrap round.
    if (size == 0) return 0;
    const std::uint8_t mode = data[0];
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

    using namespace corvane;
    csv::ReaderOptions options;
    // Bit 0 sets trim, bit 1 same_width, and the high four bits give a field limit of 1 to 16. For
    // example, 0x27 turns both options on, allows 3 fields and picks registry 9 % 3 = 0.
    options.trim = (mode & 1) != 0;
    options.same_width = (mode & 2) != 0;
    options.max_fields = 1 + (mode >> 4);
    csv::Reader reader(input, options);
    csv::Record record;
    std::uint64_t last_line = 0;
    std::size_t width = 0;
    for (int n = 0;; ++n) {
        const auto more = reader.next(record);
        if (!more) {
            check(more.error().line() >= 1);
            break;
        }
        if (!*more) break;
        // Strictly rising line numbers also prove that the reader advances, so the loop ends.
        check(record.line > last_line);
        last_line = record.line;
        check(!record.fields.empty() && record.fields.size() <= options.max_fields);
        if (n == 0) width = record.fields.size();
        if (options.same_width) check(record.fields.size() == width);
        for (const auto& f : record.fields) {
            check(text::is_valid_utf8(f));
            // Trimming a second time must remove nothing.
            if (options.trim) check(text::trim(f).size() == f.size());
        }
    }

    const auto registry = oui::all_registries[(mode >> 2) % 3];
    if (const auto parsed = oui::parse_ieee_csv(registry, input)) {
        for (const auto& a : *parsed) {
            check(!a.organization.empty() && a.organization.size() <= oui::max_organization_bytes);
            check(a.organization_address.size() <= oui::max_address_bytes);
            // The prefix must fit its registry's width: with 24 bits it stays below 16777216.
            check(a.prefix < (std::uint64_t{1} << oui::prefix_bits(registry)));
            check(a.prefix_hex().size() == oui::hex_digits(registry));
        }
    } else {
        check(!parsed.error().message().empty());
    }
    return 0;
}
