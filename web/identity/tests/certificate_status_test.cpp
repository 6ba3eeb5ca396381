// The certificate panel on real init-tls output, with the clock given: the
// two plain-HTTP panels, the validity grades at their edges, disagreement
// with the manifest, and the files it refuses to inspect.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "web/identity/certificate_status.hpp"
#include "web/identity/tls_identity.hpp"

namespace corvane::web {
namespace {

namespace fs = std::filesystem;
namespace tls = tls_identity;

// A file that cannot be read comes back as empty text, so the failure surfaces in whatever parses
// or compares the result.
std::string slurp(const fs::path& p) {
    auto r = corvane::test_support::read_file(p);
    return r ? *r : std::string();
}

// Each test gets its own freshly generated identity in its own temporary directory, so a test may
// overwrite, rename or delete the files without affecting another. The directory is optional
// because it is created in SetUp, where an assertion can report the failure.
class CertificateStatus : public ::testing::Test {
protected:
    void SetUp() override {
        auto d = corvane::test_support::TempDir::create("corvane-status");
        ASSERT_TRUE(d) << d.error();
        dir.emplace(std::move(*d));
        const auto r = tls::initialize_local_authority(dir->path() / "tls", boost::asio::ip::make_address("10.9.8.7"),
                                                       std::string("console.lan"));
        ASSERT_TRUE(r) << r.error().message();
        summary = *r;
        // The manifest is read back from disk, which gives the tests the exact creation and expiry
        // instants they build their clock values from.
        auto m = tls::parse_manifest(slurp(cert().parent_path() / "manifest.json"));
        ASSERT_TRUE(m);
        manifest = *m;
    }
    fs::path cert() const { return dir->path() / "tls" / "server.crt"; }
    // The ASSERT here leaves just this helper; the calling test goes on, with the manifest already
    // removed.
    void rewrite_manifest(const tls::TlsManifest& m) const {
        fs::remove(cert().parent_path() / "manifest.json");
        ASSERT_TRUE(dir->write("tls/manifest.json", tls::manifest_text(m)));
    }

    std::optional<corvane::test_support::TempDir> dir;
    tls::TlsInitializationSummary summary;
    tls::TlsManifest manifest;
};

TEST_F(CertificateStatus, PlainHttpPanelsReadNoFile) {
    // With no certificate path the flag alone chooses between the two panels. The clock is passed
    // as 0, since there is no expiry to grade.
    const auto loopback = certificate_status(std::nullopt, false, 0);
    EXPECT_EQ(loopback, (TlsCertificateStatus{
                            .status = "HTTPS not configured",
                            .tone = "warning",
                            .identity = "Loopback access only",
                            .source = "Loopback HTTP",
                            .fingerprint = "Not applicable",
                            .detail = "Configure direct HTTPS or a trusted local TLS terminator before LAN access.",
                            .expires_at_ms = std::nullopt}));
    const auto external = certificate_status(std::nullopt, true, 0);
    EXPECT_EQ(external.status, "Managed externally");
    EXPECT_EQ(external.source, "External TLS");
    EXPECT_EQ(external.identity, "Managed by the local TLS terminator");
    EXPECT_EQ(external.fingerprint, "Not available to Corvane");
    EXPECT_EQ(external.detail, "Inspect the local TLS terminator to verify certificate identity and expiry.");
    EXPECT_EQ(external.tone, "warning");
    EXPECT_FALSE(external.expires_at_ms);
}

TEST_F(CertificateStatus, GradesOverTheValidityWindow) {
    const std::int64_t not_after = manifest.server_not_after;
    // The generated certificate starts 300 s before the manifest's creation time, so not_before
    // itself must grade as valid and the second before it as not active.
    const std::int64_t not_before = manifest.created_at - 300;
    struct Case {
        std::int64_t now;
        std::string status;
        std::string tone;
    };
    // 2,592,000 s is 30 days. With exactly that much left the grade is already "Expiring soon",
    // and one second more is still "Valid". At the other end not_after itself counts as expired,
    // so the last good second is not_after - 1.
    const std::vector<Case> cases = {
        {manifest.created_at, "Valid", "healthy"},
        {not_before, "Valid", "healthy"},
        {not_before - 1, "Not active yet", "critical"},
        {not_after - 2'592'001, "Valid", "healthy"},
        {not_after - 2'592'000, "Expiring soon", "warning"},
        {not_after - 1, "Expiring soon", "warning"},
        {not_after, "Expired", "critical"},
        {not_after + 86'400, "Expired", "critical"},
    };
    for (const auto& c : cases) {
        const auto s = certificate_status(cert(), true, c.now);
        // The message prints the distance from expiry in seconds, which tells the rows apart when
        // one fails.
        EXPECT_EQ(s.status, c.status) << c.now - not_after;
        EXPECT_EQ(s.tone, c.tone) << c.now - not_after;
        EXPECT_EQ(s.source, "Corvane local CA");
        EXPECT_EQ(s.identity, "console.lan");
        EXPECT_EQ(s.fingerprint, summary.server_fingerprint);
        EXPECT_EQ(s.expires_at_ms, static_cast<std::uint64_t>(not_after) * 1000);
    }
    const auto valid = certificate_status(cert(), true, manifest.created_at);
    // 34,300,800,000 ms is 397 days of 86,400 s, measured from creation. With the 300 s of
    // backdating the certificate's whole span is slightly longer.
    EXPECT_EQ(*valid.expires_at_ms - static_cast<std::uint64_t>(manifest.created_at) * 1000, 34'300'800'000u);
    EXPECT_TRUE(valid.detail.starts_with("The configured certificate matches the published identity manifest. "));
    EXPECT_NE(valid.detail.find("Restart the web service"), std::string::npos);

    // Without a host name the identity is the address.
    auto m = manifest;
    m.hostname.reset();
    rewrite_manifest(m);
    // The flag is false here and true in the loop above; with a certificate path given, the local
    // CA identity is shown in both cases.
    EXPECT_EQ(certificate_status(cert(), false, manifest.created_at).identity, "10.9.8.7");
}

TEST_F(CertificateStatus, DisagreementWithTheManifest) {
    const std::string disagree = "The configured certificate does not match the published identity manifest.";
    const std::int64_t now = manifest.created_at;
    struct Case {
        std::string name;
        void (*change)(tls::TlsManifest&);
        std::string source;
    };
    // Each row alters a fresh copy of the good manifest, so the rows do not build on one another.
    // The lambdas capture nothing, which is what lets them convert to the plain function pointer
    // in Case.
    const std::vector<Case> cases = {
        {"version 2", [](tls::TlsManifest& m) { m.version = 2; }, "Corvane local CA"},
        {"unknown mode", [](tls::TlsManifest& m) { m.mode = "other"; }, "Unknown"},
        {"customer mode agrees", [](tls::TlsManifest& m) { m.mode = "customer_pki"; }, "Customer PKI"},
        {"expiry differs", [](tls::TlsManifest& m) { m.server_not_after += 1; }, "Corvane local CA"},
        {"fingerprint in lower case",
         [](tls::TlsManifest& m) {
             for (char& c : m.server_sha256_fingerprint) c = static_cast<char>(std::tolower(c));
         },
         "Corvane local CA"},
        {"empty identity",
         [](tls::TlsManifest& m) {
             m.hostname.reset();
             m.ip_address.clear();
         },
         "Corvane local CA"},
        {"address and CA fields are not compared",
         [](tls::TlsManifest& m) {
             m.ip_address = "10.0.0.1";
             m.ca_sha256_fingerprint.reset();
             m.created_at = 0;
         },
         "Corvane local CA"},
    };
    for (const auto& c : cases) {
        auto m = manifest;
        c.change(m);
        rewrite_manifest(m);
        const auto s = certificate_status(cert(), true, now);
        // The row's name decides the expectation: a name containing "agree" or "not compared" must
        // grade as valid, and other names must not. Renaming a row or adding one can therefore
        // change what is tested.
        const bool agrees =
            c.name.find("agree") != std::string::npos || c.name.find("not compared") != std::string::npos;
        EXPECT_EQ(s.status, agrees ? "Valid" : "Needs attention") << c.name;
        if (!agrees) {
            EXPECT_EQ(s.detail, disagree) << c.name;
        }
        EXPECT_EQ(s.source, c.source) << c.name;
        // The fingerprint shown comes from the certificate, not the manifest, so even the row with
        // a lower-case manifest fingerprint expects the original value.
        EXPECT_EQ(s.fingerprint, summary.server_fingerprint) << c.name;
    }

    // Another certificate in server.crt, the manifest unchanged: the new
    // certificate's fingerprint and expiry are shown.
    rewrite_manifest(manifest);
    // A complete second identity is generated, but only its server.crt is carried over, so the
    // certificate is well formed and differs from what the manifest describes.
    const auto other =
        tls::initialize_local_authority(dir->path() / "other", boost::asio::ip::make_address("10.9.8.7"), std::nullopt);
    ASSERT_TRUE(other);
    fs::remove(cert());
    ASSERT_TRUE(dir->write("tls/server.crt", slurp(dir->path() / "other" / "server.crt")));
    const auto s = certificate_status(cert(), true, now);
    EXPECT_EQ(s.status, "Needs attention");
    EXPECT_EQ(s.detail, disagree);
    EXPECT_EQ(s.fingerprint, other->server_fingerprint);
    EXPECT_EQ(s.expires_at_ms, static_cast<std::uint64_t>(other->server_not_after) * 1000);
}

TEST_F(CertificateStatus, FilesItWillNotInspect) {
    const std::int64_t now = manifest.created_at;
    // Compares the whole status, so a refusal that still leaked an identity, a fingerprint or an
    // expiry would fail the test.
    const auto unsafe = [&](const fs::path& path) {
        const auto s = certificate_status(path, true, now);
        return s == TlsCertificateStatus{
                        .status = "Needs attention",
                        .tone = "critical",
                        .identity = "Unavailable",
                        .source = "Configured direct HTTPS",
                        .fingerprint = "Unavailable",
                        .detail = "The configured certificate or identity manifest could not be inspected safely.",
                        .expires_at_ms = std::nullopt};
    };
    const fs::path tls_dir = cert().parent_path();
    // A certificate file that is a symbolic link.
    fs::create_symlink(cert(), dir->path() / "link.crt");
    // A good manifest is put beside the link, so the refusal is due to the link and not to a
    // missing manifest. The absent.crt check below uses the same directory.
    fs::copy_file(tls_dir / "manifest.json", dir->path() / "manifest.json");
    EXPECT_TRUE(unsafe(dir->path() / "link.crt"));
    EXPECT_TRUE(unsafe(dir->path() / "absent.crt"));
    // A file without certificates.
    fs::create_directory(dir->path() / "keys");
    // The private key is stored under the certificate's name: a readable file with content, but no
    // certificate in it. The manifest next to it is good.
    ASSERT_TRUE(dir->write("keys/server.crt", slurp(tls_dir / "server.key")));
    ASSERT_TRUE(dir->write("keys/manifest.json", slurp(tls_dir / "manifest.json")));
    EXPECT_TRUE(unsafe(dir->path() / "keys" / "server.crt"));
    // The manifest: missing, over 65,536 bytes, not JSON, a link.
    fs::rename(tls_dir / "manifest.json", dir->path() / "saved.json");
    EXPECT_TRUE(unsafe(cert()));
    const std::string text = slurp(dir->path() / "saved.json");
    // Drops the closing brace, pads with spaces and puts the brace back: (size - 1) + (65,537 -
    // size) + 1 = 65,537 bytes. This relies on the manifest text ending in "}" and keeps the JSON
    // valid, so size is the one thing wrong with it.
    ASSERT_TRUE(dir->write("tls/manifest.json",
                           text.substr(0, text.size() - 1) + std::string(65'537 - text.size(), ' ') + "}"));
    EXPECT_TRUE(unsafe(cert()));
    fs::remove(tls_dir / "manifest.json");
    ASSERT_TRUE(dir->write("tls/manifest.json",
                           text.substr(0, text.size() - 1) + std::string(65'536 - text.size(), ' ') + "}"));
    EXPECT_FALSE(unsafe(cert()));  // exactly at the limit
    fs::remove(tls_dir / "manifest.json");
    ASSERT_TRUE(dir->write("tls/manifest.json", "not json"));
    EXPECT_TRUE(unsafe(cert()));
    fs::remove(tls_dir / "manifest.json");
    // The link points at the good saved manifest, so following it would succeed; being a link is
    // the reason to refuse.
    fs::create_symlink(dir->path() / "saved.json", tls_dir / "manifest.json");
    EXPECT_TRUE(unsafe(cert()));
    fs::remove(tls_dir / "manifest.json");
    // Putting the original back and passing again shows that the refusals above came from the
    // substituted manifests and not from damage to the directory.
    fs::rename(dir->path() / "saved.json", tls_dir / "manifest.json");
    EXPECT_FALSE(unsafe(cert()));
    EXPECT_TRUE(unsafe("server.crt"));  // no identity directory to look in
}

}  // namespace
}  // namespace corvane::web
