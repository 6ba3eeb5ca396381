// Request lines come from any local process, response lines from whatever
// listens on the socket. Whatever the bytes, decoding must not crash, and a
// decoded message must encode to a text that decodes to the same message and
// encodes to the same bytes again. Every refusal's text is valid UTF-8: it goes
// back to the peer inside a JSON response.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "libs/control/protocol.hpp"
#include "libs/text/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane::control;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto request = decode_request(text)) {
        const std::string encoded = encode_request(*request);
        auto again = decode_request(encoded);
        if (!again || !(*again == *request)) std::abort();
        if (encode_request(*again) != encoded) std::abort();
    } else if (!corvane::text::is_valid_utf8(request.error())) {
        std::abort();
    }
    if (auto response = decode_response(text)) {
        const std::string encoded = encode_response(*response);
        auto again = decode_response(encoded);
        if (!again || !(*again == *response)) std::abort();
        if (encode_response(*again) != encoded) std::abort();
    } else if (!corvane::text::is_valid_utf8(response.error())) {
        std::abort();
    }
    return 0;
}
