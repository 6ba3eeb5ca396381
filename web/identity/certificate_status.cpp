/*
 * Turns the certificate settings and the files on disk into one panel of fixed texts. Without a
 * certificate path the answer depends on secure_cookies alone. With one, inspect_certificate
 * gathers the leaf's fingerprint, its validity and the manifest, and certificate_status compares
 * them before it grades the dates. The tests run from the gravest to the mildest, and the first
 * that applies decides.
 */
#include "web/identity/certificate_status.hpp"

#include <expected>

#include "web/identity/tls_identity.hpp"

namespace corvane::web {
namespace {

namespace tls = tls_identity;

constexpr std::int64_t expiring_soon_seconds = 2'592'000;  // 30 days

// What was read from the leaf certificate, next to what the manifest claims about it.
struct Inspection {
    std::string fingerprint;
    tls::Validity validity;
    tls::TlsManifest manifest;
};

// Any failure is only "not inspected"; its text is never shown.
std::optional<Inspection> inspect_certificate(const std::filesystem::path& path) {
    const auto chain = tls::read_bounded_regular_file(path, tls::chain_limit, false, "HTTPS certificate chain");
    if (!chain) return std::nullopt;
    const auto certificates = tls::pem_certificates(*chain);
    // The first certificate in the file is taken as the leaf; those after it are not examined
    // here.
    if (!certificates || certificates->empty()) return std::nullopt;
    const auto validity = tls::leaf_validity(certificates->front());
    if (!validity) return std::nullopt;
    // The manifest is looked up in the certificate's own directory: "tls/chain.pem" leads to
    // "tls/manifest.json". A bare file name has no parent path and counts as not inspected.
    if (!path.has_parent_path()) return std::nullopt;
    const auto text = tls::read_bounded_regular_file(path.parent_path() / "manifest.json", tls::manifest_limit, false,
                                                     "TLS identity manifest");
    if (!text) return std::nullopt;
    auto manifest = tls::parse_manifest(*text);
    if (!manifest) return std::nullopt;
    return Inspection{tls::sha256_fingerprint(certificates->front()), *validity, std::move(*manifest)};
}

std::string source_label(const std::string& mode) {
    if (mode == tls::mode_local_ca) return "Corvane local CA";
    if (mode == tls::mode_customer_pki) return "Customer PKI";
    // Such a mode also fails the agreement test in certificate_status, so this label appears only
    // on a "Needs attention" panel.
    return "Unknown";
}

}  // namespace

TlsCertificateStatus certificate_status(const std::optional<std::filesystem::path>& tls_certificate,
                                        bool secure_cookies, std::int64_t now) {
    if (!tls_certificate) {
        // Without secure cookies the console is taken to be plain HTTP on loopback; with them, a
        // TLS terminator in front is assumed.
        if (!secure_cookies) {
            return {.status = "HTTPS not configured",
                    .tone = "warning",
                    .identity = "Loopback access only",
                    .source = "Loopback HTTP",
                    .fingerprint = "Not applicable",
                    .detail = "Configure direct HTTPS or a trusted local TLS terminator before LAN access.",
                    .expires_at_ms = std::nullopt};
        }
        return {.status = "Managed externally",
                .tone = "warning",
                .identity = "Managed by the local TLS terminator",
                .source = "External TLS",
                .fingerprint = "Not available to Corvane",
                .detail = "Inspect the local TLS terminator to verify certificate identity and expiry.",
                .expires_at_ms = std::nullopt};
    }
    const auto inspection = inspect_certificate(*tls_certificate);
    if (!inspection) {
        return {.status = "Needs attention",
                .tone = "critical",
                .identity = "Unavailable",
                .source = "Configured direct HTTPS",
                .fingerprint = "Unavailable",
                .detail = "The configured certificate or identity manifest could not be inspected safely.",
                .expires_at_ms = std::nullopt};
    }
    const tls::TlsManifest& m = inspection->manifest;
    const std::int64_t not_before = inspection->validity.not_before;
    const std::int64_t not_after = inspection->validity.not_after;
    TlsCertificateStatus out;
    out.fingerprint = inspection->fingerprint;
    out.source = source_label(m.mode);
    // A manifest with an empty name or address leaves this empty, which counts as a mismatch
    // below.
    out.identity = m.hostname ? *m.hostname : m.ip_address;
    // Seconds become milliseconds: 1,700,000,000 turns into 1,700,000,000,000. A date before 1970
    // is left unset, since the unsigned field cannot hold it.
    if (not_after >= 0) out.expires_at_ms = static_cast<std::uint64_t>(not_after) * 1000;
    // The manifest must describe this very leaf, by expiry and fingerprint, in a known version and
    // mode. Replacing only one of the two files therefore shows up as a mismatch.
    const bool agree = m.version == 1 && m.server_not_after == not_after &&
                       m.server_sha256_fingerprint == inspection->fingerprint &&
                       (m.mode == tls::mode_local_ca || m.mode == tls::mode_customer_pki) && !out.identity.empty();
    // Fills in the verdict and returns a copy of the panel; fingerprint, source, identity and
    // expiry are already set and stay visible even when the verdict is bad.
    const auto grade = [&](const char* status, const char* tone, std::string detail) {
        out.status = status;
        out.tone = tone;
        out.detail = std::move(detail);
        return out;
    };
    if (!agree) {
        return grade("Needs attention", "critical",
                     "The configured certificate does not match the published identity manifest.");
    }
    if (now < not_before) {
        return grade("Not active yet", "critical", "The certificate is not valid yet; verify this machine's UTC time.");
    }
    // The second named by not_after already counts as expired: with not_after equal to now the
    // difference is 0.
    if (not_after - now <= 0) {
        return grade("Expired", "critical", "Replace the certificate to restore trusted HTTPS access.");
    }
    // Exactly 2,592,000 seconds left still warns; 2,592,001 is graded valid.
    if (not_after - now <= expiring_soon_seconds) {
        return grade("Expiring soon", "warning", "Replace the certificate before trusted HTTPS access fails.");
    }
    return grade("Valid", "healthy",
                 "The configured certificate matches the published identity manifest. Restart the web service after "
                 "replacing certificate files so that its TLS server loads this identity.");
}

}  // namespace corvane::web
