#pragma once
// Storage and retention (GET "/admin/storage"): the database ceiling and its
// use, the retention profile with its windows and caps, the last maintenance
// run, and the console's own HTTPS certificate.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "libs/records/storage.hpp"
#include "web/app/app.hpp"
#include "web/identity/certificate_status.hpp"
#include "web/core/control_client.hpp"
#include "web/pages/formatting.hpp"
#include "web/core/forms.hpp"

namespace corvane::web::storage_admin {

inline constexpr std::string_view unexpected_status = "daemon returned an unexpected storage-status response";
inline constexpr std::string_view profile_failed = "Storage profile update failed";
inline constexpr std::string_view prune_failed = "Storage maintenance failed";

struct StorageProfileForm {
    std::string csrf_token;
    records::RetentionProfile profile = records::RetentionProfile::default_;
};

// "1023 B", "1.5 KiB", "256.0 MiB" (no larger unit).
[[nodiscard]] std::string byte_size_text(std::uint64_t bytes);
// Whole days of a period in milliseconds, truncated.
[[nodiscard]] std::uint64_t whole_days(std::uint64_t ms);

// The certificate panel's template values.
struct CertificatePanel {
    std::string state, css_class, identity, source, fingerprint, message;
    bool has_expiry = false;
    formatting::TimeView expiry;
    bool attention = false;  // the message as a warning: every state but healthy
};
[[nodiscard]] CertificatePanel certificate_panel(const TlsCertificateStatus& status, std::uint64_t now_ms);

// The page's daemon read and, only when it succeeded, the certificate.
struct StorageLoad {
    records::StorageStatus status;
    TlsCertificateStatus certificate;
};

[[nodiscard]] std::expected<records::StorageStatus, ControlResponseError> load_status(
    const std::filesystem::path& socket);

[[nodiscard]] boost::asio::awaitable<http::Response> page(RequestContext& context);
[[nodiscard]] boost::asio::awaitable<http::Response> update_profile(RequestContext& context);
[[nodiscard]] boost::asio::awaitable<http::Response> prune(RequestContext& context);

}  // namespace corvane::web::storage_admin

template <>
struct corvane::web::forms::FormRecord<corvane::web::storage_admin::StorageProfileForm> {
    using R = corvane::web::storage_admin::StorageProfileForm;
    static constexpr auto fields = Fields{
        form_field("csrf_token", &R::csrf_token),
        form_field("profile", &R::profile),
    };
};
