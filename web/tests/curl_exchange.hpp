#pragma once
// One HTTP exchange through curl, for tests that talk to a console as any
// client would. Apart from the engine's test server (engine_support.hpp), so
// that page tests parse none of the server's headers.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::web::test_support {

struct Exchange {
    int status = 0;
    std::string protocol;                                      // "HTTP/1.1", "HTTP/2"
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in order
    std::string body;
    std::string error;  // curl's complaint when it failed

    [[nodiscard]] std::vector<std::string> all(std::string_view name) const;
    [[nodiscard]] std::string one(std::string_view name) const;  // "" when absent
};

struct CurlOptions {
    std::string method = "GET";
    bool h2c = false;    // HTTP/2 by prior knowledge
    bool http2 = false;  // HTTP/2 over TLS by ALPN
    std::string cookie;  // Cookie header value
    std::optional<std::filesystem::path> body_file;
    std::optional<std::string> content_type;
    std::optional<std::filesystem::path> ca_file;
    std::vector<std::string> extra;  // further curl arguments
};

[[nodiscard]] inline CurlOptions curl_options(std::string method, bool h2c) {
    CurlOptions o;
    o.method = std::move(method);
    o.h2c = h2c;
    return o;
}

// One curl run for one URL (curl 7.88 mishandles reused h2c connections).
[[nodiscard]] Exchange curl(const std::string& url, const CurlOptions& options = {});

}  // namespace corvane::web::test_support
