#pragma once
// A throw-away public-key set for HTTPS and SMTP peers on loopback: a test
// authority, a second one that signed nothing served (for "foreign CA"
// cases), and a server certificate for 127.0.0.1 plus the given names.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace corvane::test_support {

struct TestCertificates {
    std::string ca_file;          // the test authority that signed the server certificate
    std::string foreign_ca_file;  // an authority that signed nothing we serve
    std::string server_cert;
    std::string server_key;
};

// Makes both authorities and the server certificate (ECDSA P-256, valid two
// days) in `dir` with the openssl program. `dns_names` is the rest of the
// subjectAltName after IP:127.0.0.1, e.g. "DNS:localhost".
[[nodiscard]] std::expected<TestCertificates, std::string> make_test_certificates(const std::filesystem::path& dir,
                                                                                  std::string_view dns_names);

}  // namespace corvane::test_support
