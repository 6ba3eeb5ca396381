/*
 * Builds the HTTP responses shared by the device pages: error_page renders a frame answer and
 * passes it through from_answer, while see_other and json_response fill a response directly.
 */
#include "web/device_common.hpp"

namespace corvane::web::device_common {

http::Response from_answer(frame::HtmlAnswer answer) {
    http::Response r(static_cast<unsigned>(answer.status));
    r.set_header("content-type", std::string(answer.content_type));
    r.set_body(std::move(answer.body));
    return r;
}

http::Response error_page(int status, std::string_view title, std::string_view message) {
    return from_answer(frame::render_error(status, title, message));
}

// A 303 makes the browser follow with a GET, so reloading the target does not send the form again.
http::Response see_other(std::string location) {
    http::Response r(303);
    r.set_header("location", std::move(location));
    return r;
}

http::Response json_response(unsigned status, std::string body) {
    http::Response r(status);
    r.set_header("content-type", std::string(json_content_type));
    r.set_body(std::move(body));
    return r;
}

std::string spaced(std::string_view word) {
    std::string out(word);
    for (char& c : out)
        if (c == '_') c = ' ';
    return out;
}

}  // namespace corvane::web::device_common
