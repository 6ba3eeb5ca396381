#pragma once
// The storage page's panel about the certificate that protects the console:
// which transport serves it and, for direct HTTPS, whether the configured
// chain agrees with its identity manifest and how long it stays valid. It
// never fails: every problem is a fixed panel, and no error text is shown.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace corvane::web {

struct TlsCertificateStatus {
    std::string status;
    std::string tone;  // "healthy", "warning" or "critical"
    std::string identity;
    std::string source;
    std::string fingerprint;
    std::string detail;
    std::optional<std::uint64_t> expires_at_ms;
    friend bool operator==(const TlsCertificateStatus&, const TlsCertificateStatus&) = default;
};

// Reads the chain and "manifest.json" beside it afresh on every call; `now`
// is the caller's UTC clock reading in Unix seconds.
[[nodiscard]] TlsCertificateStatus certificate_status(const std::optional<std::filesystem::path>& tls_certificate,
                                                      bool secure_cookies, std::int64_t now);

}  // namespace corvane::web
