#pragma once
// The console's HTTPS identity directory: `init-tls` makes a local
// certificate authority (limited by name constraints to the served address
// and name) and a server certificate; `import-tls` publishes a chain and key
// from the site's own PKI after proving that a TLS server can use them. Both
// fill a hidden staged directory beside the target and rename it into place,
// so the identity directory is either absent or complete.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "libs/json/record.hpp"

namespace corvane::web::tls_identity {

using IpAddress = boost::asio::ip::address;

// A refusal or failure; message() is the text the command prints.
class IdentityError {
public:
    explicit IdentityError(std::string text) : text_(std::move(text)) {}
    [[nodiscard]] const std::string& message() const { return text_; }
    friend bool operator==(const IdentityError&, const IdentityError&) = default;

private:
    std::string text_;
};

template <class T>
using Result = std::expected<T, IdentityError>;

inline constexpr std::string_view mode_local_ca = "isolated_local_ca";
inline constexpr std::string_view mode_customer_pki = "customer_pki";
inline constexpr std::uint16_t url_port = 8443;
inline constexpr std::size_t chain_limit = 1'048'576;
inline constexpr std::size_t key_limit = 65'536;
inline constexpr std::size_t manifest_limit = 65'536;
inline constexpr std::int64_t ca_lifetime_seconds = 315'360'000;     // 3,650 days
inline constexpr std::int64_t server_lifetime_seconds = 34'300'800;  // 397 days
inline constexpr std::int64_t backdate_seconds = 300;

struct TlsManifest {
    std::uint32_t version = 1;
    std::string mode;
    std::string ip_address;
    std::optional<std::string> hostname;
    std::int64_t created_at = 0;
    std::optional<std::int64_t> ca_not_after;
    std::int64_t server_not_after = 0;
    std::optional<std::string> ca_sha256_fingerprint;
    std::string server_sha256_fingerprint;
    friend bool operator==(const TlsManifest&, const TlsManifest&) = default;
};

struct TlsInitializationSummary {
    std::string url;
    std::filesystem::path ca_certificate;
    std::string ca_fingerprint;
    std::string server_fingerprint;
    std::int64_t server_not_after = 0;
};

struct TlsImportSummary {
    std::string url;
    std::string server_fingerprint;
    std::int64_t server_not_after = 0;
};

// Test seam: called before each file of a staged directory is written; an
// error ends the publication there, as a failing write would.
struct PublishHooks {
    std::function<std::expected<void, std::string>(std::string_view file_name)> before_write;
};

// 10/8, 172.16/12, 192.168/16 and fc00::/7; nothing else.
[[nodiscard]] bool is_private_lan_address(const IpAddress& address);
// Dotted quad, or the compressed lower-case IPv6 text without brackets.
[[nodiscard]] std::string address_text(const IpAddress& address);
// The normalised host name, or "HTTPS hostname must be a bounded ASCII DNS name".
[[nodiscard]] Result<std::string> validate_hostname(std::string_view text);
// "https://{host}:8443/", the host name when given, else the address
// (an IPv6 address in brackets).
[[nodiscard]] std::string https_url(const IpAddress& address, const std::optional<std::string>& hostname);
// SHA-256 of the DER bytes, 32 upper-case hex pairs joined by ":".
[[nodiscard]] std::string sha256_fingerprint(std::string_view der);

// Reads a regular file of 1 to `limit` bytes through one descriptor opened
// without following a final symbolic link. A private file must have no group
// or other permission bit.
[[nodiscard]] Result<std::string> read_bounded_regular_file(const std::filesystem::path& path, std::size_t limit,
                                                            bool private_file, std::string_view label);

// The next ".corvane-tls-pending-{pid}-{n}" path in `parent`.
[[nodiscard]] std::filesystem::path staging_directory(const std::filesystem::path& parent);

// Names, creates, fills and publishes a staged directory as `directory`.
[[nodiscard]] Result<void> publish_identity(const std::filesystem::path& directory,
                                            std::span<const std::pair<std::string, std::string>> files,
                                            const PublishHooks& hooks = {});

[[nodiscard]] Result<TlsInitializationSummary> initialize_local_authority(const std::filesystem::path& directory,
                                                                          const IpAddress& address,
                                                                          const std::optional<std::string>& hostname,
                                                                          const PublishHooks& hooks = {});

[[nodiscard]] Result<TlsImportSummary> import_customer_identity(const std::filesystem::path& directory,
                                                                const std::filesystem::path& certificate,
                                                                const std::filesystem::path& private_key,
                                                                const IpAddress& address,
                                                                const std::optional<std::string>& hostname);

// The manifest's text: pretty, no trailing newline, absent values as null.
[[nodiscard]] std::string manifest_text(const TlsManifest& manifest);
// Reads a manifest object (unknown keys ignored; a repeated key, a missing
// required key or a wrong type refused).
[[nodiscard]] std::expected<TlsManifest, std::string> parse_manifest(std::string_view text);

// The "CERTIFICATE" sections of a PEM text, in order, as DER; other sections
// skipped. The error is the PEM reader's text.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> pem_certificates(std::string_view pem);

// A certificate's validity bounds in Unix seconds.
struct Validity {
    std::int64_t not_before = 0;
    std::int64_t not_after = 0;
};
// Parses one DER certificate that must fill `der` exactly; the error is
// "{parser text}" or "trailing" for left-over bytes.
enum class LeafProblem { unparsable, trailing_data };
struct LeafError {
    LeafProblem problem;
    std::string text;
};
[[nodiscard]] std::expected<Validity, LeafError> leaf_validity(std::string_view der);

}  // namespace corvane::web::tls_identity

template <>
struct corvane::json::Record<corvane::web::tls_identity::TlsManifest> {
    using M = corvane::web::tls_identity::TlsManifest;
    static constexpr std::string_view name = "TlsManifest";
    static constexpr auto fields = Fields{
        field("version", &M::version),
        field("mode", &M::mode),
        field("ip_address", &M::ip_address),
        field("hostname", &M::hostname),
        field("created_at", &M::created_at),
        field("ca_not_after", &M::ca_not_after),
        field("server_not_after", &M::server_not_after),
        field("ca_sha256_fingerprint", &M::ca_sha256_fingerprint),
        field("server_sha256_fingerprint", &M::server_sha256_fingerprint),
    };
};
CORVANE_JSON_EXTERN_CODEC(corvane::web::tls_identity::TlsManifest);
