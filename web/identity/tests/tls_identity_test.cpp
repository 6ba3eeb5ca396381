// The HTTPS identity against the openssl tool: what init-tls publishes (files,
// modes, extensions, validity, fingerprints, the authority's limits), the
// preconditions and host-name rules, a failed publication, and import-tls
// over fixtures that openssl makes.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "web/identity/tls_identity.hpp"

namespace corvane::web::tls_identity {
namespace {

namespace fs = std::filesystem;
using corvane::test_support::run_shell;
using corvane::test_support::shell_quote;

IpAddress ip(const std::string& text) { return boost::asio::ip::make_address(text); }

corvane::test_support::TempDir scratch() {
    auto d = corvane::test_support::TempDir::create("corvane-tls");
    if (!d) throw std::runtime_error(d.error());
    return std::move(*d);
}

std::string slurp(const fs::path& p) {
    auto r = corvane::test_support::read_file(p);
    return r ? *r : std::string("<unreadable: ") + r.error() + ">";
}

// Runs a shell line in `dir`; standard output, or a failure with its text.
std::string sh(const fs::path& dir, const std::string& command) {
    auto r = run_shell("cd " + shell_quote(dir.string()) + " && " + command);
    if (!r) {
        ADD_FAILURE() << r.error();
        return {};
    }
    if (!r->exited_zero()) ADD_FAILURE() << command << ": " << r->describe() << r->out;
    return r->out;
}

// Runs a shell line whose failure is the point; stdout and stderr together.
std::string sh_any(const fs::path& dir, const std::string& command) {
    auto r = run_shell("cd " + shell_quote(dir.string()) + " && " + command + " 2>&1");
    return r ? r->out : r.error();
}

std::int64_t openssl_date(const fs::path& dir, const std::string& cert, const std::string& which) {
    std::string out = sh(dir, fmt::format("openssl x509 -in {} -noout -{}", shell_quote(cert), which));
    out = out.substr(out.find('=') + 1);
    std::tm tm{};
    if (::strptime(out.c_str(), "%b %d %H:%M:%S %Y GMT", &tm) == nullptr) {
        ADD_FAILURE() << "date " << out;
        return 0;
    }
    return static_cast<std::int64_t>(::timegm(&tm));
}

std::string openssl_fingerprint(const fs::path& dir, const std::string& cert) {
    std::string out = sh(dir, fmt::format("openssl x509 -in {} -noout -fingerprint -sha256", shell_quote(cert)));
    out = out.substr(out.find('=') + 1);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// ------------------------------------------------------------ rules

TEST(TlsIdentityRules, PrivateLanAddresses) {
    for (const char* text : {"10.1.2.3", "172.16.0.1", "172.31.255.254", "192.168.1.10", "fd00::1", "fc00::1"}) {
        EXPECT_TRUE(is_private_lan_address(ip(text))) << text;
    }
    auto dir = scratch();
    for (const char* text : {"172.15.0.1", "172.32.0.1", "192.169.0.1", "127.0.0.1", "100.64.0.1", "1.2.3.4", "fe80::1",
                             "::1", "::ffff:10.0.0.1", "0.0.0.0", "::"}) {
        EXPECT_FALSE(is_private_lan_address(ip(text))) << text;
        const auto r = initialize_local_authority(dir / "tls", ip(text), std::nullopt);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().message(), "HTTPS identity requires one explicit private LAN address");
    }
    EXPECT_TRUE(entries(dir.path()).empty());
}

TEST(TlsIdentityRules, HostNames) {
    const std::string refused = "HTTPS hostname must be a bounded ASCII DNS name";
    const std::string label63(63, 'a');
    std::string name253;
    while (name253.size() < 248) name253 += std::string(61, 'b') + ".";
    name253 += "ccccc";  // 253 bytes in labels of at most 63
    ASSERT_EQ(name253.size(), 253u);
    struct Case {
        std::string in;
        std::string out;  // empty: refused
    };
    const std::vector<Case> cases = {
        {" Console.Site.LAN. ", "console.site.lan"},
        {"\u00a0console\u2003", "console"},
        {"console..", "console"},
        {"10.1.2.3", "10.1.2.3"},
        {"x-1.example", "x-1.example"},
        {label63 + ".lan", label63 + ".lan"},
        {name253, name253},
        {name253 + "d", ""},
        {std::string(64, 'a') + ".lan", ""},
        {"...", ""},
        {"", ""},
        {"   ", ""},
        {"-console.lan", ""},
        {"console-.lan", ""},
        {"con_sole.lan", ""},
        {"console..lan", ""},
        {".console", ""},
        {"cönsole", ""},
        {"con sole", ""},
    };
    for (const auto& c : cases) {
        const auto r = validate_hostname(c.in);
        if (c.out.empty()) {
            ASSERT_FALSE(r) << c.in;
            EXPECT_EQ(r.error().message(), refused);
        } else {
            ASSERT_TRUE(r) << c.in;
            EXPECT_EQ(*r, c.out);
        }
    }
}

TEST(TlsIdentityRules, UrlsAndAddressTexts) {
    EXPECT_EQ(https_url(ip("fd00::5"), std::nullopt), "https://[fd00::5]:8443/");
    EXPECT_EQ(https_url(ip("fd00::5"), "console.lan"), "https://console.lan:8443/");
    EXPECT_EQ(https_url(ip("10.0.0.2"), std::nullopt), "https://10.0.0.2:8443/");
    EXPECT_EQ(address_text(ip("FD00:0:0:0:0:0:0:1")), "fd00::1");
    EXPECT_EQ(address_text(ip("fd00:0:1:0:0:1:0:1")), "fd00:0:1::1:0:1");
}

TEST(TlsIdentityRules, Preconditions) {
    auto dir = scratch();
    ASSERT_TRUE(dir.write("file", "x"));
    fs::create_directory(dir / "existing");
    fs::create_directory(dir / "real");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    fs::create_directory_symlink(dir / "real", dir / "linked");
    const auto a = ip("10.1.2.3");
    struct Case {
        fs::path directory;
        std::string message;
    };
    const std::string d = dir.path().string();
    const std::vector<Case> cases = {
        {dir / "existing", fmt::format("TLS identity directory {}/existing already exists", d)},
        {dir / "file", fmt::format("TLS identity directory {}/file already exists", d)},
        {dir / "dangling", fmt::format("TLS identity directory {}/dangling already exists", d)},
        {dir / "linked" / "tls", fmt::format("TLS identity parent {}/linked must be a real directory", d)},
        {dir / "file" / "tls", fmt::format("TLS identity parent {}/file must be a real directory", d)},
        {dir / "missing" / "tls",
         fmt::format("could not inspect {}/missing: No such file or directory (os error 2)", d)},
        {"tls", "TLS identity directory requires an existing parent"},
        {"/", "TLS identity directory / already exists"},
        {"", "TLS identity directory requires an existing parent"},
    };
    for (const auto& c : cases) {
        const auto r = initialize_local_authority(c.directory, a, std::nullopt);
        ASSERT_FALSE(r) << c.directory;
        EXPECT_EQ(r.error().message(), c.message);
    }
    // The host name is checked before the directory.
    const auto r = initialize_local_authority(dir / "existing", a, std::string("bad_name"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "HTTPS hostname must be a bounded ASCII DNS name");
    EXPECT_EQ(entries(dir / "existing").size(), 0u);
}

TEST(TlsIdentityRules, BoundedReads) {
    auto dir = scratch();
    const std::string d = dir.path().string();
    ASSERT_TRUE(dir.write("empty", ""));
    ASSERT_TRUE(dir.write("big", std::string(11, 'x')));
    ASSERT_TRUE(dir.write("ten", std::string(10, 'x')));
    ASSERT_TRUE(dir.write("shared", "key"));
    fs::permissions(dir / "shared", fs::perms(0640));
    fs::create_symlink(dir / "ten", dir / "link");
    fs::create_directory(dir / "sub");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    struct Case {
        std::string name;
        bool private_file;
        std::string result;  // "ok:<bytes>" or the message
    };
    const std::vector<Case> cases = {
        {"ten", true, "ok:xxxxxxxxxx"},
        {"empty", false, fmt::format("thing {}/empty must contain between 1 and 10 bytes", d)},
        {"big", false, fmt::format("thing {}/big must contain between 1 and 10 bytes", d)},
        {"shared", true, fmt::format("private key {}/shared must not be accessible by group or other users", d)},
        {"shared", false, "ok:key"},
        {"link", false, fmt::format("thing {}/link must be a regular file", d)},
        {"sub", false, fmt::format("thing {}/sub must be a regular file", d)},
        {"fifo", false, fmt::format("thing {}/fifo must be a regular file", d)},
        {"absent", false, fmt::format("could not inspect thing {}/absent: No such file or directory (os error 2)", d)},
    };
    for (const auto& c : cases) {
        const auto r = read_bounded_regular_file(dir / c.name, 10, c.private_file, "thing");
        EXPECT_EQ(r ? "ok:" + *r : r.error().message(), c.result) << c.name;
    }
}

TEST(TlsIdentityRules, ManifestReading) {
    const std::string good =
        R"({"version":1,"mode":"customer_pki","ip_address":"10.0.0.1","created_at":5,"server_not_after":9,)"
        R"("server_sha256_fingerprint":"AA","extra":[1,2]})";
    const auto m = parse_manifest(good);
    ASSERT_TRUE(m) << m.error();
    EXPECT_FALSE(m->hostname);
    EXPECT_FALSE(m->ca_not_after);
    EXPECT_EQ(m->server_not_after, 9);
    for (const std::string& bad : {
             std::string(R"({"version":1,"mode":"customer_pki","ip_address":"10.0.0.1","created_at":5,)"
                         R"("server_sha256_fingerprint":"AA"})"),
             std::string(R"({"version":1,"version":1,"mode":"customer_pki","ip_address":"10.0.0.1","created_at":5,)"
                         R"("server_not_after":9,"server_sha256_fingerprint":"AA"})"),
             std::string(R"({"version":"1","mode":"customer_pki","ip_address":"10.0.0.1","created_at":5,)"
                         R"("server_not_after":9,"server_sha256_fingerprint":"AA"})"),
             good.substr(0, good.size() - 1) + R"(,"extra":0})",
             std::string(R"([1,"customer_pki","10.0.0.1",null,5,null,9,null,"AA"])"),
             good + "x",
         }) {
        EXPECT_FALSE(parse_manifest(bad)) << bad;
    }
}

// ------------------------------------------------------------ init-tls

class InitTls : public ::testing::Test {
protected:
    corvane::test_support::TempDir dir = scratch();
    fs::path tls = dir / "tls";
    std::string d = tls.string();
};

TEST_F(InitTls, PublishesAnIdentityTheOpensslToolAccepts) {
    const auto summary = initialize_local_authority(tls, ip("10.1.2.3"), std::string(" Console.Site.LAN. "));
    ASSERT_TRUE(summary) << summary.error().message();
    EXPECT_EQ(summary->url, "https://console.site.lan:8443/");
    EXPECT_EQ(summary->ca_certificate, tls / "local-ca.crt");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"tls"});
    EXPECT_EQ(entries(tls),
              (std::vector<std::string>{"local-ca.crt", "local-ca.key", "manifest.json", "server.crt", "server.key"}));

    // server.crt: the server's block, then the authority's, nothing between.
    const std::string ca_pem = slurp(tls / "local-ca.crt");
    const std::string chain = slurp(tls / "server.crt");
    ASSERT_TRUE(chain.ends_with(ca_pem));
    const std::string server_pem = chain.substr(0, chain.size() - ca_pem.size());
    const std::regex one_block(
        "-----BEGIN CERTIFICATE-----\n([A-Za-z0-9+/=]{64}\n)*[A-Za-z0-9+/=]{1,64}\n"
        "-----END CERTIFICATE-----\n");
    EXPECT_TRUE(std::regex_match(server_pem, one_block));
    EXPECT_TRUE(std::regex_match(ca_pem, one_block));
    EXPECT_TRUE(slurp(tls / "server.key").starts_with("-----BEGIN PRIVATE KEY-----\n"));
    EXPECT_TRUE(slurp(tls / "local-ca.key").starts_with("-----BEGIN PRIVATE KEY-----\n"));
    ASSERT_TRUE(dir.write("leaf.pem", server_pem));
    const std::string leaf = (dir / "leaf.pem").string();

    // Keys: P-256, and each one belongs to its certificate.
    EXPECT_NE(sh(tls, "openssl pkey -in server.key -noout -text").find("NIST CURVE: P-256"), std::string::npos);
    EXPECT_EQ(sh(tls, "openssl pkey -in server.key -pubout"), sh(tls, "openssl x509 -in server.crt -noout -pubkey"));
    EXPECT_EQ(sh(tls, "openssl pkey -in local-ca.key -pubout"),
              sh(tls, "openssl x509 -in local-ca.crt -noout -pubkey"));

    // Extensions, criticality and the SAN order.
    const std::string ca_ext = sh(tls,
                                  "openssl x509 -in local-ca.crt -noout -subject -issuer -serial -ext "
                                  "basicConstraints,keyUsage,extendedKeyUsage,subjectKeyIdentifier,"
                                  "authorityKeyIdentifier,nameConstraints,subjectAltName");
    EXPECT_NE(ca_ext.find("subject=CN = Corvane Local Appliance CA, O = Corvane\n"), std::string::npos) << ca_ext;
    EXPECT_NE(ca_ext.find("X509v3 Basic Constraints: critical\n    CA:TRUE, pathlen:0\n"), std::string::npos);
    EXPECT_NE(ca_ext.find("X509v3 Key Usage: critical\n    Digital Signature, Certificate Sign, CRL Sign\n"),
              std::string::npos);
    EXPECT_NE(ca_ext.find("X509v3 Subject Key Identifier: \n"), std::string::npos);
    EXPECT_NE(ca_ext.find("X509v3 Name Constraints: critical\n    Permitted:\n      "
                          "IP:10.1.2.3/255.255.255.255\n      DNS:console.site.lan\n"
                          "    Excluded:\n      DNS:.console.site.lan\n"),
              std::string::npos)
        << ca_ext;
    EXPECT_EQ(ca_ext.find("Authority Key Identifier"), std::string::npos);
    EXPECT_EQ(ca_ext.find("Alternative Name"), std::string::npos);
    EXPECT_EQ(ca_ext.find("Extended Key Usage"), std::string::npos);
    const std::string server_ext = sh(dir.path(),
                                      "openssl x509 -in leaf.pem -noout -subject -issuer -serial -ext "
                                      "basicConstraints,keyUsage,extendedKeyUsage,subjectKeyIdentifier,"
                                      "authorityKeyIdentifier,nameConstraints,subjectAltName");
    EXPECT_NE(server_ext.find("subject=CN = console.site.lan, O = Corvane\n"), std::string::npos) << server_ext;
    EXPECT_NE(server_ext.find("issuer=CN = Corvane Local Appliance CA, O = Corvane\n"), std::string::npos);
    EXPECT_EQ(server_ext.find("Basic Constraints"), std::string::npos);
    EXPECT_NE(server_ext.find("X509v3 Key Usage: critical\n    Digital Signature\n"), std::string::npos);
    EXPECT_NE(server_ext.find("X509v3 Extended Key Usage: \n    TLS Web Server Authentication\n"), std::string::npos);
    EXPECT_NE(server_ext.find("X509v3 Subject Alternative Name: \n    IP Address:10.1.2.3, DNS:console.site.lan\n"),
              std::string::npos);
    EXPECT_NE(server_ext.find("X509v3 Authority Key Identifier: \n"), std::string::npos);
    // 16-byte serials: 32 hex digits, the first not 0.
    for (const std::string& text : {ca_ext, server_ext}) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(text, m, std::regex("serial=([0-9A-F]+)\n")));
        EXPECT_EQ(m[1].str().size(), 32u);
    }

    // The chain verifies under the strict profile.
    EXPECT_EQ(sh(tls, "openssl verify -x509_strict -purpose sslserver -CAfile local-ca.crt server.crt"),
              "server.crt: OK\n");

    // Validity, fingerprints and the manifest.
    const std::string manifest_text = slurp(tls / "manifest.json");
    const auto manifest = parse_manifest(manifest_text);
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ(manifest->server_not_after - manifest->created_at, 34'300'800);
    ASSERT_TRUE(manifest->ca_not_after);
    EXPECT_EQ(*manifest->ca_not_after - manifest->created_at, 315'360'000);
    EXPECT_EQ(openssl_date(dir.path(), leaf, "startdate"), manifest->created_at - 300);
    EXPECT_EQ(openssl_date(tls, "local-ca.crt", "startdate"), manifest->created_at - 300);
    EXPECT_EQ(openssl_date(dir.path(), leaf, "enddate"), manifest->server_not_after);
    EXPECT_EQ(openssl_date(tls, "local-ca.crt", "enddate"), *manifest->ca_not_after);
    EXPECT_LE(std::abs(manifest->created_at - static_cast<std::int64_t>(std::time(nullptr))), 60);
    EXPECT_EQ(summary->server_not_after, manifest->server_not_after);
    EXPECT_EQ(summary->server_fingerprint, openssl_fingerprint(dir.path(), leaf));
    EXPECT_EQ(summary->ca_fingerprint, openssl_fingerprint(tls, "local-ca.crt"));
    EXPECT_EQ(summary->server_fingerprint.size(), 95u);
    const std::string expected_manifest = fmt::format(
        "{{\n  \"version\": 1,\n  \"mode\": \"isolated_local_ca\",\n  \"ip_address\": \"10.1.2.3\",\n"
        "  \"hostname\": \"console.site.lan\",\n  \"created_at\": {},\n  \"ca_not_after\": {},\n"
        "  \"server_not_after\": {},\n  \"ca_sha256_fingerprint\": \"{}\",\n"
        "  \"server_sha256_fingerprint\": \"{}\"\n}}",
        manifest->created_at, *manifest->ca_not_after, manifest->server_not_after, summary->ca_fingerprint,
        summary->server_fingerprint);
    EXPECT_EQ(manifest_text, expected_manifest);
}

TEST_F(InitTls, TheAuthorityCanSignForNothingElse) {
    ASSERT_TRUE(initialize_local_authority(tls, ip("10.1.2.3"), std::string("console.site.lan")));
    const std::string conf =
        "[leaf]\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n"
        "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid:always\nsubjectAltName=@alt\n"
        "[alt]\nIP.1=10.1.2.4\n"
        "[sub]\nbasicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
        "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid:always\n"
        "[good]\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n"
        "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid:always\nsubjectAltName=IP:10.1.2.3\n";
    ASSERT_TRUE(dir.write("ext.cnf", conf));
    const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
    const std::string ca = "-CA tls/local-ca.crt -CAkey tls/local-ca.key -days 2";
    sh(dir.path(), "openssl req -new " + key + " -keyout other.key -subj /CN=10.1.2.4 -out other.csr 2>/dev/null");
    sh(dir.path(), "openssl x509 -req -in other.csr " + ca + " -extfile ext.cnf -extensions leaf -out other.pem 2>&1");
    EXPECT_NE(sh_any(dir.path(), "openssl verify -x509_strict -CAfile tls/local-ca.crt other.pem")
                  .find("permitted subtree violation"),
              std::string::npos);

    sh(dir.path(), "openssl req -new " + key + " -keyout sub.key -subj /CN=sub -out sub.csr 2>/dev/null");
    sh(dir.path(), "openssl x509 -req -in sub.csr " + ca + " -extfile ext.cnf -extensions sub -out sub.pem 2>&1");
    sh(dir.path(), "openssl req -new " + key + " -keyout below.key -subj /CN=10.1.2.3 -out below.csr 2>/dev/null");
    sh(dir.path(),
       "openssl x509 -req -in below.csr -CA sub.pem -CAkey sub.key -days 2 -extfile ext.cnf "
       "-extensions good -out below.pem 2>&1");
    EXPECT_NE(sh_any(dir.path(), "openssl verify -x509_strict -CAfile tls/local-ca.crt -untrusted sub.pem below.pem")
                  .find("path length constraint exceeded"),
              std::string::npos);
}

// Leaves that anyone holding local-ca.key could make, checked the way a
// client checks them. OpenSSL reads a leaf's common name as a DNS name when
// it has no DNS SAN, so the console's own leaf without a host name (common
// name = the address text) must still pass.
TEST_F(InitTls, NameConstraintsAdmitOnlyTheConsolesNames) {
    struct Authority {
        std::string directory;
        std::string address;
        std::optional<std::string> hostname;
    };
    const std::vector<Authority> authorities = {
        {"v4", "10.1.2.3", std::nullopt},
        {"v6", "fd00::5", std::nullopt},
        {"named", "10.1.2.3", std::string("console.site.lan")},
    };
    for (const auto& a : authorities) {
        const auto r = initialize_local_authority(dir / a.directory, ip(a.address), a.hostname);
        ASSERT_TRUE(r) << r.error().message();
    }
    struct Case {
        std::string authority;
        std::string subject;  // of a new leaf; empty: the console's server.crt
        std::string san;      // empty: none
        std::string check;    // openssl verify option
        std::string outcome;  // "OK" or the verifier's error
    };
    const std::string permitted = "permitted subtree violation";
    const std::string excluded = "excluded subtree violation";
    const std::vector<Case> cases = {
        {"v4", "", "", "-verify_ip 10.1.2.3", "OK"},
        {"v4", "/CN=www.bank.example", "DNS:www.bank.example", "-verify_hostname www.bank.example", permitted},
        {"v4", "/CN=www.bank.example", "", "-verify_hostname www.bank.example", permitted},
        {"v4", "/CN=www.bank.example", "IP:10.1.2.3", "-verify_hostname www.bank.example", permitted},
        {"v4", "/CN=x", "DNS:www.10.1.2.3", "-verify_hostname www.10.1.2.3", excluded},
        {"v6", "", "", "-verify_ip fd00::5", "OK"},
        {"v6", "/CN=www.bank.example", "DNS:www.bank.example", "-verify_hostname www.bank.example", permitted},
        {"v6", "/CN=www.bank.example", "IP:fd00::5", "-verify_hostname www.bank.example", permitted},
        {"named", "", "", "-verify_hostname console.site.lan", "OK"},
        {"named", "", "", "-verify_ip 10.1.2.3", "OK"},
        {"named", "/CN=console.site.lan", "DNS:console.site.lan", "-verify_hostname console.site.lan", "OK"},
        {"named", "/CN=www.bank.example", "DNS:www.bank.example", "-verify_hostname www.bank.example", permitted},
        {"named", "/CN=www.bank.example", "IP:10.1.2.3", "-verify_hostname www.bank.example", permitted},
        {"named", "/CN=x", "DNS:www.console.site.lan", "-verify_hostname www.console.site.lan", excluded},
    };
    const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {} {} {}", c.authority, c.subject, c.san, c.check));
        std::string leaf = c.authority + "/server.crt";
        if (!c.subject.empty()) {
            leaf = fmt::format("leaf-{}.pem", n++);
            std::string ext =
                "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n"
                "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid:always\n";
            if (!c.san.empty()) ext += "subjectAltName=" + c.san + "\n";
            ASSERT_TRUE(dir.write(leaf + ".ext", ext));
            sh(dir.path(), fmt::format("openssl req -new {} -keyout {}.key -subj {} -out {}.csr 2>/dev/null", key, leaf,
                                       shell_quote(c.subject), leaf));
            sh(dir.path(), fmt::format("openssl x509 -req -in {0}.csr -CA {1}/local-ca.crt -CAkey {1}/local-ca.key "
                                       "-days 2 -extfile {0}.ext -out {0} 2>&1",
                                       leaf, c.authority));
        }
        const std::string out = sh_any(
            dir.path(), fmt::format("openssl verify -x509_strict -purpose sslserver -CAfile {}/local-ca.crt {} {}",
                                    c.authority, c.check, leaf));
        if (c.outcome == "OK") {
            EXPECT_EQ(out, leaf + ": OK\n");
        } else {
            EXPECT_NE(out.find(c.outcome), std::string::npos) << out;
        }
    }
}

TEST_F(InitTls, WithoutHostNameAndOverIPv6) {
    const auto v4 = initialize_local_authority(tls, ip("192.168.1.10"), std::nullopt);
    ASSERT_TRUE(v4) << v4.error().message();
    ASSERT_TRUE(dir.write("v4.pem", slurp(tls / "server.crt")));
    const std::string text = sh(dir.path(), "openssl x509 -in v4.pem -noout -subject -ext subjectAltName");
    EXPECT_EQ(text,
              "subject=CN = 192.168.1.10, O = Corvane\nX509v3 Subject Alternative Name: \n"
              "    IP Address:192.168.1.10\n");
    EXPECT_EQ(sh(tls, "openssl x509 -in local-ca.crt -noout -ext nameConstraints"),
              "X509v3 Name Constraints: critical\n    Permitted:\n      IP:192.168.1.10/255.255.255.255\n"
              "      DNS:192.168.1.10\n    Excluded:\n      DNS:.192.168.1.10\n");
    EXPECT_EQ(sh(tls, "openssl verify -x509_strict -CAfile local-ca.crt server.crt"), "server.crt: OK\n");
    EXPECT_TRUE(slurp(tls / "manifest.json").find("\"hostname\": null,\n") != std::string::npos);
    EXPECT_TRUE(slurp(tls / "manifest.json").find("\"ip_address\": \"192.168.1.10\"") != std::string::npos);

    const fs::path tls6 = dir / "tls6";
    const auto v6 = initialize_local_authority(tls6, ip("fd00:0::5"), std::nullopt);
    ASSERT_TRUE(v6) << v6.error().message();
    EXPECT_EQ(v6->url, "https://[fd00::5]:8443/");
    EXPECT_EQ(sh(tls6, "openssl verify -x509_strict -CAfile local-ca.crt server.crt"), "server.crt: OK\n");
    EXPECT_NE(sh(tls6, "openssl x509 -in server.crt -noout -subject -ext subjectAltName")
                  .find("IP Address:FD00:0:0:0:0:0:0:5"),
              std::string::npos);
    EXPECT_TRUE(slurp(tls6 / "manifest.json").find("\"ip_address\": \"fd00::5\"") != std::string::npos);
}

TEST_F(InitTls, ModesWhateverTheUmask) {
    for (const mode_t mask : {mode_t{022}, mode_t{027}, mode_t{077}}) {
        const fs::path target = dir / fmt::format("tls-{:o}", mask);
        const mode_t old = ::umask(mask);
        const auto r = initialize_local_authority(target, ip("10.0.0.1"), std::nullopt);
        ::umask(old);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(mode_of(target), 0700u) << mask;
        for (const auto& name : entries(target)) EXPECT_EQ(mode_of(target / name), 0600u) << name << " " << mask;
    }
}

TEST_F(InitTls, AFailedWriteLeavesNothingBehind) {
    PublishHooks hooks;
    hooks.before_write = [](std::string_view name) -> std::expected<void, std::string> {
        if (name == "server.key") return std::unexpected("No space left on device (os error 28)");
        return {};
    };
    const auto r = initialize_local_authority(tls, ip("10.0.0.1"), std::nullopt, hooks);
    ASSERT_FALSE(r);
    EXPECT_TRUE(std::regex_match(
        r.error().message(),
        std::regex("could not write .*/\\.corvane-tls-pending-[0-9]+-[0-9]+/server\\.key: No space left on device "
                   "\\(os error 28\\)")))
        << r.error().message();
    EXPECT_TRUE(entries(dir.path()).empty());
    // A file already standing where one is written is refused, not replaced.
    const auto twice = publish_identity(tls, std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"a", "2"}});
    ASSERT_FALSE(twice);
    EXPECT_TRUE(twice.error().message().starts_with("could not create ")) << twice.error().message();
    EXPECT_TRUE(twice.error().message().ends_with("/a: File exists (os error 17)")) << twice.error().message();
    EXPECT_TRUE(entries(dir.path()).empty());
    // Two staged names never repeat.
    EXPECT_NE(staging_directory(dir.path()), staging_directory(dir.path()));
}

// ------------------------------------------------------------ import-tls

class ImportTls : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string p256 = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
        ASSERT_TRUE(dir.write("ca.cnf",
                              "[ca]\ndefault_ca=d\n[d]\ndatabase=index.txt\nnew_certs_dir=.\nserial=serial\n"
                              "default_md=sha256\npolicy=p\ncopy_extensions=copy\nunique_subject=no\n"
                              "[p]\ncommonName=supplied\n"));
        ASSERT_TRUE(dir.write("index.txt", ""));
        ASSERT_TRUE(dir.write("serial", "01\n"));
        const std::vector<std::string> steps = {
            // A site authority and leaves it signs.
            "openssl req -x509 " + p256 + " -keyout ca.key -out ca.pem -subj /CN=Site-CA -days 30",
            "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out pkcs8.key",
            "openssl ec -in pkcs8.key -out sec1.key",
            "openssl genrsa -traditional -out pkcs1.key 2048",
            leaf("pkcs8.key", "IP:10.1.2.3,DNS:console.site.lan", "leaf.pem"),
            leaf("pkcs1.key", "IP:10.1.2.3", "rsa.pem"),
            leaf("pkcs8.key", "DNS:CONSOLE.SITE.LAN", "upper.pem"),
            leaf("pkcs8.key", "DNS:console.site.lan,DNS:other.lan", "dns-only.pem"),
            leaf("pkcs8.key", "IP:10.1.2.4,IP:::ffff:10.1.2.3", "other-ip.pem"),
            "openssl req -new -key pkcs8.key -subj /CN=nosan | openssl x509 -req -CA ca.pem -CAkey ca.key -days 2 "
            "-out nosan.pem",
            "openssl req -new " + p256 + " -keyout foreign.key -subj /CN=x -out foreign.csr",
            // Expired one second ago.
            "openssl req -new -key pkcs8.key -subj /CN=old -addext subjectAltName=IP:10.1.2.3 -out old.csr && "
            "openssl ca -batch -config ca.cnf -selfsign -keyfile pkcs8.key -in old.csr -notext -out expired.pem "
            "-startdate 20200101000000Z -enddate $(date -u -d '-1 second' +%Y%m%d%H%M%SZ)",
        };
        for (const auto& s : steps) sh(dir.path(), s + " 2>/dev/null");
        for (const char* k : {"pkcs8.key", "sec1.key", "pkcs1.key", "foreign.key"}) {
            fs::permissions(dir / k, fs::perms(0600));
        }
    }

    static std::string leaf(const std::string& key, const std::string& san, const std::string& out) {
        return fmt::format(
            "openssl req -new -key {} -subj /CN=leaf -out {}.csr && printf 'subjectAltName={}\\n' > {}.ext && "
            "openssl x509 -req -in {}.csr -CA ca.pem -CAkey ca.key -days 2 -extfile {}.ext -out {}",
            key, out, san, out, out, out, out);
    }

    // Writes a fixture file from others' contents, mode as given.
    fs::path compose(const std::string& name, const std::vector<std::string>& parts, mode_t mode = 0600) {
        std::string bytes;
        for (const auto& p : parts) bytes += p.starts_with("text:") ? p.substr(5) : slurp(dir / p);
        auto path = dir.write(name, bytes);
        EXPECT_TRUE(path);
        fs::permissions(*path, fs::perms(mode));
        return *path;
    }

    corvane::test_support::TempDir dir = scratch();
};

TEST_F(ImportTls, Table) {
    const std::string d = dir.path().string();
    compose("chain.pem", {"leaf.pem", "ca.pem"});
    compose("key-first.pem", {"pkcs8.key", "leaf.pem", "ca.pem"});
    compose("two-keys.key", {"pkcs8.key", "sec1.key"});
    compose("key-and-cert.key", {"leaf.pem", "text:comment\n", "sec1.key"});
    compose("key-0640.key", {"pkcs8.key"}, 0640);
    compose("key-0400.key", {"pkcs8.key"}, 0400);
    compose("empty.pem", {});
    compose("no-cert.pem", {"text:nothing here\n"});
    compose("broken.pem", {"text:-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n"});
    compose("no-key.key", {"leaf.pem"});
    compose("broken.key", {"text:-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"});
    compose("key-then-broken.key", {"pkcs8.key", "text:-----BEGIN CERTIFICATE-----\nAAAA\n"});
    {
        std::string big = slurp(dir / "pkcs8.key");
        const std::string exact = big + std::string(65'536 - big.size() - 1, '#') + "\n";
        ASSERT_EQ(exact.size(), 65'536u);
        compose("exact.key", {"text:" + exact});
        compose("over.key", {"text:" + exact + "#"});
    }
    fs::create_symlink(dir / "chain.pem", dir / "link.pem");
    const std::string host = "console.site.lan";
    struct Case {
        std::string name;
        std::string chain;
        std::string key;
        std::optional<std::string> hostname;
        std::string error;  // empty: published
    };
    const std::vector<Case> cases = {
        {"PKCS#8 key, chain of two", "chain.pem", "pkcs8.key", host, ""},
        {"SEC1 key, by address", "leaf.pem", "sec1.key", std::nullopt, ""},
        {"PKCS#1 RSA key", "rsa.pem", "pkcs1.key", std::nullopt, ""},
        {"key section before the certificates", "key-first.pem", "pkcs8.key", host, ""},
        {"certificate beside the one key", "leaf.pem", "key-and-cert.key", host, ""},
        {"host name in upper case in the SAN", "upper.pem", "pkcs8.key", std::string(" Console.Site.Lan. "), ""},
        {"key at 0400", "leaf.pem", "key-0400.key", host, ""},
        {"key of exactly 65,536 bytes", "leaf.pem", "exact.key", host, ""},
        {"key at 0640", "leaf.pem", "key-0640.key", host,
         fmt::format("private key {}/key-0640.key must not be accessible by group or other users", d)},
        {"key of 65,537 bytes", "leaf.pem", "over.key", host,
         fmt::format("private key {}/over.key must contain between 1 and 65536 bytes", d)},
        {"chain through a symbolic link", "link.pem", "pkcs8.key", host,
         fmt::format("certificate chain {}/link.pem must be a regular file", d)},
        {"empty chain", "empty.pem", "pkcs8.key", host,
         fmt::format("certificate chain {}/empty.pem must contain between 1 and 1048576 bytes", d)},
        {"chain without certificates", "no-cert.pem", "pkcs8.key", host,
         "customer certificate chain contains no certificates"},
        {"malformed chain", "broken.pem", "pkcs8.key", host, "could not parse certificate chain: "},
        {"no key", "leaf.pem", "no-key.key", host, "customer private-key file contains no private key"},
        {"malformed key", "leaf.pem", "broken.key", host, "could not parse private key: "},
        {"malformed section after the key", "leaf.pem", "key-then-broken.key", host,
         "could not finish parsing private key: "},
        {"two keys", "leaf.pem", "two-keys.key", host,
         "customer private-key file must contain exactly one private key"},
        {"a key of another certificate", "leaf.pem", "foreign.key", host,
         "customer certificate and private key are not usable: "},
        {"expired a second ago", "expired.pem", "pkcs8.key", std::nullopt,
         "customer leaf certificate is not currently valid"},
        {"no SAN", "nosan.pem", "pkcs8.key", std::nullopt, "customer certificate requires a Subject Alternative Name"},
        {"host name asked, SAN has only the address", "rsa.pem", "pkcs1.key", host,
         "customer certificate SAN does not contain hostname console.site.lan"},
        {"address asked, SAN has only names", "dns-only.pem", "pkcs8.key", std::nullopt,
         "customer certificate SAN does not contain IP address 10.1.2.3"},
        {"address asked, SAN has another and the mapped form", "other-ip.pem", "pkcs8.key", std::nullopt,
         "customer certificate SAN does not contain IP address 10.1.2.3"},
        {"public address", "leaf.pem", "pkcs8.key", std::nullopt,
         "HTTPS identity requires one explicit private LAN address"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path target = dir / fmt::format("out-{}", n++);
        const IpAddress address = c.name == "public address" ? ip("1.2.3.4") : ip("10.1.2.3");
        const auto r = import_customer_identity(target, dir / c.chain, dir / c.key, address, c.hostname);
        if (!c.error.empty()) {
            ASSERT_FALSE(r);
            if (c.error.ends_with(": ")) {
                EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
                EXPECT_GT(r.error().message().size(), c.error.size());
            } else {
                EXPECT_EQ(r.error().message(), c.error);
            }
            EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
            continue;
        }
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(entries(target), (std::vector<std::string>{"manifest.json", "server.crt", "server.key"}));
        EXPECT_EQ(slurp(target / "server.crt"), slurp(fs::canonical(dir / c.chain)));
        EXPECT_EQ(slurp(target / "server.key"), slurp(dir / c.key));
        EXPECT_EQ(mode_of(target), 0700u);
        for (const auto& name : entries(target)) EXPECT_EQ(mode_of(target / name), 0600u);
        EXPECT_EQ(r->server_fingerprint, openssl_fingerprint(dir.path(), c.chain));
        EXPECT_EQ(r->server_not_after, openssl_date(dir.path(), c.chain, "enddate"));
        const auto manifest = parse_manifest(slurp(target / "manifest.json"));
        ASSERT_TRUE(manifest) << manifest.error();
        EXPECT_EQ(manifest->mode, "customer_pki");
        EXPECT_EQ(manifest->hostname, c.hostname ? std::optional<std::string>(host) : std::nullopt);
        EXPECT_EQ(manifest->server_sha256_fingerprint, r->server_fingerprint);
        EXPECT_EQ(manifest->server_not_after, r->server_not_after);
        EXPECT_FALSE(manifest->ca_not_after);
        EXPECT_FALSE(manifest->ca_sha256_fingerprint);
        EXPECT_EQ(r->url, c.hostname ? "https://console.site.lan:8443/" : "https://10.1.2.3:8443/");
    }
    // Nothing but the published directories and the fixtures: no staged leftovers.
    for (const auto& name : entries(dir.path())) EXPECT_FALSE(name.starts_with(".corvane-tls-pending")) << name;
}

}  // namespace
}  // namespace corvane::web::tls_identity
