// Request lines come from any local process, response lines from whatever
// listens on the socket. Whatever the bytes, decoding must not crash, and a
// decoded message must encode to a text that decodes to the same message.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "libs/control/protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane::control;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto request = decode_request(text)) {
        auto again = decode_request(encode_request(*request));
        if (!again || !(*again == *request)) std::abort();
    }
    if (auto response = decode_response(text)) {
        auto again = decode_response(encode_response(*response));
        if (!again || !(*again == *response)) std::abort();
    }
    return 0;
}
