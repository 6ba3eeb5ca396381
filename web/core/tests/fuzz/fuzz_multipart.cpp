// The streaming multipart reader: the same body fed whole or cut into the
// pieces the input chooses gives the same parts or the same refusal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "web/core/multipart.hpp"

namespace {

using namespace corvane::web::multipart;

constexpr std::string_view multipart_type = "multipart/form-data; boundary=XyZ";

struct Collect : Sink {
    std::vector<Part> parts;
    bool open = false;
    bool part_begin(const PartHeaders& headers) override {
        if (open) std::abort();  // a part begins only after the last one ended
        open = true;
        parts.push_back(Part{headers, {}});
        return true;
    }
    bool part_data(std::string_view bytes) override {
        if (!open || bytes.empty()) std::abort();
        parts.back().data.append(bytes);
        return true;
    }
    bool part_end() override {
        if (!open) std::abort();
        open = false;
        return true;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // The first byte sets the piece length; the rest is the body.
    const std::size_t piece = static_cast<std::size_t>(data[0] % 17) + 1;
    const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

    const auto whole = read_all(multipart_type, body);

    auto reader = Reader::for_content_type(multipart_type);
    if (!reader) std::abort();
    Collect sink;
    bool ok = true;
    for (std::size_t at = 0; at < body.size() && ok; at += piece)
        ok = reader->feed(body.substr(at, piece), sink).has_value();
    if (ok) ok = reader->finish(sink).has_value();
    if (ok != whole.has_value()) std::abort();
    if (ok && sink.parts != *whole) std::abort();
    if (!ok && whole.error() != malformed_text) std::abort();
    return 0;
}
