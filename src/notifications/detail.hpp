#pragma once
// Pieces shared by the channel sources.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/curl/easy.hpp"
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

// The authorities one transfer trusts: `ca_file`, or the client's built-in
// bundle and directory when that is empty. Parsing a bundle of a hundred-odd
// roots costs more CPU than the rest of a delivery, so its certificates are
// kept per file and read again once the file has changed; every connection
// still gets a store of its own.
class TrustAnchors {
public:
    explicit TrustAnchors(std::string ca_file) : file_(std::move(ca_file)) {}
    TrustAnchors(const TrustAnchors&) = delete;
    TrustAnchors& operator=(const TrustAnchors&) = delete;

    // Verification on, each connection's store filled from here; this must
    // outlive the transfer. The first failure is returned.
    CURLcode apply(CURL* handle);

private:
    static CURLcode fill(CURL* handle, void* ssl_ctx, void* self);

    std::string file_, directory_;
};

// The failure is the kind word of the client's error.
std::expected<HttpsAnswer, std::string> https_post(const HttpsRequest& request, const DeliveryOptions& options);

// The short word for a client error code (libcurl's CURLcode).
std::string_view transport_kind(int curl_code);

std::size_t utf8_scalar_count(std::string_view text);

}  // namespace corvane::notifications::detail
