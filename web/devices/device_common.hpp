#pragma once
// What the device page, its forms, the inspector and the evidence pages share
// beyond the monitoring pages' helpers (web/pages/page_support.hpp): the JSON
// answers of the inspector.

#include <string>
#include <string_view>

#include "web/http/message.hpp"

namespace corvane::web::device_common {

inline constexpr std::string_view json_content_type = "application/json";

[[nodiscard]] http::Response json_response(unsigned status, std::string body);

}  // namespace corvane::web::device_common
