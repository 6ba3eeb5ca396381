#pragma once
// Pieces shared by the channel sources.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/curl/trust.hpp"
#include "src/notifications/channels.hpp"

namespace corvane::notifications::detail {

// One HTTPS POST with the delivery settings: no redirects, 10-s connect and
// stall limits, verification on.
struct HttpsRequest {
    std::string url;
    std::string body;
    std::vector<std::string> headers;  // beyond User-Agent and Content-Type
    // Bytes of the answer's body kept; 0 reads none.
    std::size_t body_limit = 0;
};

struct HttpsAnswer {
    long status = 0;
    std::string body;
    bool body_cut = false;  // more than body_limit bytes arrived
};

// The failure is the kind word of the client's error.
std::expected<HttpsAnswer, std::string> https_post(const HttpsRequest& request, const DeliveryOptions& options);

// The short word for a client error code (libcurl's CURLcode).
std::string_view transport_kind(int curl_code);

std::size_t utf8_scalar_count(std::string_view text);

}  // namespace corvane::notifications::detail
