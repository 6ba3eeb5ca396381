// URL-encoded form bodies: every input decodes or is refused with one of the
// server's texts; decoded values are UTF-8; a decoded form written back reads
// the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "libs/records/enums.hpp"
#include "libs/text/utf8.hpp"
#include "web/core/forms.hpp"

namespace {

// The fields cover a string, a 16-bit number, an optional 64-bit number, a flag and an enum, so
// one body is tried against each of these conversions.
struct Mixed {
    std::string csrf_token;
    std::uint16_t port = 0;
    std::optional<std::int64_t> id;
    bool enabled = false;
    corvane::records::MonitoringLevel level = corvane::records::MonitoringLevel::observed;
};

}  // namespace

template <>
struct corvane::web::forms::FormRecord<Mixed> {
    // The keys in the body are matched through this table, so a new member of Mixed is fuzzed only
    // once it has an entry here.
    static constexpr auto fields = Fields{
        form_field("csrf_token", &Mixed::csrf_token),
        form_field("port", &Mixed::port).with_default(),
        form_field("id", &Mixed::id),
        form_field("enabled", &Mixed::enabled).with_default(),
        form_field("level", &Mixed::level).with_default(),
    };
};

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane::web::forms;
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const auto pairs = parse_pairs(body);
    for (const auto& [key, value] : pairs)
        if (!corvane::text::is_valid_utf8(key) || !corvane::text::is_valid_utf8(value)) std::abort();
    // The decoded pairs are compared, not the bytes, because different bodies can mean the same:
    // "a=%41" and "a=A" both decode to the pair a, A.
    if (parse_pairs(encode_pairs(pairs)) != pairs) std::abort();
    auto form = read_form<Mixed>(form_content_type, body);
    if (!form && (form.error().status != 422 || !form.error().body.starts_with("Failed to deserialize form body: ")))
        std::abort();
    // The charset parameter sends the same bytes through a content type that is more than the bare
    // media type; a refusal for the type itself would carry another status and abort.
    auto login = read_form<LoginForm>("application/x-www-form-urlencoded; charset=utf-8", body);
    if (!login && login.error().status != 422) std::abort();
    return 0;
}
