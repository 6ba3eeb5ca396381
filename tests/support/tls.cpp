/*
 * Builds a small certificate set by writing one OpenSSL configuration and running four openssl
 * commands in the target directory. The commands hand data on through files there: the first
 * authority's key and certificate sign the request made in the third step. Output collects in
 * openssl.log, and the first failing step ends the run with an error.
 */
#include "tests/support/tls.hpp"

#include <fstream>

#include "tests/support/process.hpp"

namespace corvane::test_support {

std::expected<TestCertificates, std::string> make_test_certificates(const std::filesystem::path& dir,
                                                                    std::string_view dns_names) {
    const auto config = dir / "openssl.cnf";
    {
        std::ofstream out(config, std::ios::binary | std::ios::trunc);
        out << R"([req]
distinguished_name = dn
prompt = no
[dn]
CN = Corvane test CA
[ca_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[server_ext]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
authorityKeyIdentifier = keyid
subjectAltName = IP:127.0.0.1,)"
            << dns_names << "\n";
        // Flushing brings out a failed open or a full disk here, before openssl reads the file.
        if (!out.flush()) return std::unexpected("cannot write " + config.string());
    }
    // -nodes leaves the keys unencrypted, so no step stops to ask for a passphrase.
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    const std::string cd = "cd " + shell_quote(dir.string()) + " && ";
    const std::string quiet = " >>openssl.log 2>&1";
    // Order matters: the last step needs ca.pem, ca.key and server.csr from earlier ones. Both
    // authorities share one subject name but have different keys, so a check against the foreign
    // one must fail on the key, not the name.
    for (const std::string& step : {
             "openssl req -x509 -config openssl.cnf -extensions ca_ext " + ec + " -keyout ca.key -out ca.pem -days 2",
             "openssl req -x509 -config openssl.cnf -extensions ca_ext " + ec +
                 " -keyout other-ca.key -out other-ca.pem -days 2",
             "openssl req -new -config openssl.cnf " + ec + " -subj /CN=127.0.0.1 -keyout server.key -out server.csr",
             std::string("openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
                         " -extfile openssl.cnf -extensions server_ext -out server.pem"),
         }) {
        const auto result = run_shell(cd + step + quiet);
        if (!result || !result->exited_zero())
            return std::unexpected(std::string("openssl could not make the test certificates"));
    }
    return TestCertificates{(dir / "ca.pem").string(), (dir / "other-ca.pem").string(), (dir / "server.pem").string(),
                            (dir / "server.key").string()};
}

}  // namespace corvane::test_support
