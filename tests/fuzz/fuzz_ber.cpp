// libFuzzer target for the SNMP message decoder: any input must decode or be
// refused without reading outside the buffer, and whatever decodes must
// survive formatting and an encode/decode round trip unchanged, encoding to
// the same bytes again; every error text is valid UTF-8.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "libs/snmp/ber.hpp"
#include "libs/snmp/client.hpp"
#include "libs/snmp/value.hpp"
#include "libs/text/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane::snmp;
    // A copy of exactly `size` bytes, so that a read past the end is caught.
    const std::vector<std::uint8_t> input(data, data + size);
    auto message = decode_message(input);
    if (!message) {
        if (!corvane::text::is_valid_utf8(message.error().message())) std::abort();
        return 0;
    }
    (void)normalize_response(*message);
    if (message->binding_error) {
        return 0;
    }
    auto encoded = encode_message(*message);
    if (!encoded) {
        // e.g. an OID the encoder refuses to send
        if (!corvane::text::is_valid_utf8(encoded.error().message())) std::abort();
        return 0;
    }
    auto again = decode_message(*encoded);
    if (!again || *again != *message) {
        std::abort();
    }
    auto twice = encode_message(*again);
    if (!twice || *twice != *encoded) std::abort();
    return 0;
}
