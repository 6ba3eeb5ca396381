#pragma once
// The certificate authorities of a verified transfer, parsed once per
// version of their file instead of once per connection.

#include <curl/curl.h>

#include <string>
#include <utility>

namespace corvane::curl {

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

}  // namespace corvane::curl
