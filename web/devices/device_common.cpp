/*
 * Builds the inspector's JSON answers: the caller's finished body goes out unchanged under the
 * JSON content type.
 */
#include "web/devices/device_common.hpp"

namespace corvane::web::device_common {

http::Response json_response(unsigned status, std::string body) {
    http::Response r(status);
    r.set_header("content-type", std::string(json_content_type));
    r.set_body(std::move(body));
    return r;
}

}  // namespace corvane::web::device_common
