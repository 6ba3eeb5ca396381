// Query strings: decoded or refused with status 400 and the query text;
// percent-encoding a decoded value and decoding it again is the identity.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "web/core/forms.hpp"

namespace {

struct Query {
    std::optional<bool> include_stale;
    std::optional<std::uint32_t> page_size;
    std::optional<std::string> search;
    std::optional<std::int64_t> cursor;
};

}  // namespace

template <>
struct corvane::web::forms::FormRecord<Query> {
    static constexpr auto fields = Fields{
        form_field("include_stale", &Query::include_stale),
        form_field("page_size", &Query::page_size),
        form_field("search", &Query::search),
        form_field("cursor", &Query::cursor),
    };
};

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane::web::forms;
    const std::string_view query(reinterpret_cast<const char*>(data), size);
    auto q = read_query<Query>(query);
    if (!q && (q.error().status != 400 || !q.error().body.starts_with("Failed to deserialize query string: ")))
        std::abort();
    if (q && q->search && decode_component(percent_encode(*q->search)) != *q->search) std::abort();
    return 0;
}
