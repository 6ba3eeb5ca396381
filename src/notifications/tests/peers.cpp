#include "src/notifications/tests/peers.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane::notifications::test {
namespace {

using test_support::run_shell;
using test_support::shell_quote;

constexpr const char* openssl_config = R"([req]
distinguished_name = dn
prompt = no
[dn]
CN = Corvane notification test CA
[ca_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[server_ext]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1,DNS:localhost
authorityKeyIdentifier = keyid
)";

struct State {
    Peers peers;
    std::optional<test_support::TempDir> dir;
    std::vector<int> pids;
};

State& state() {
    static State s;
    return s;
}

bool run(const std::string& command) {
    const auto result = run_shell(command);
    return result && result->exited_zero();
}

// Starts a peer in the background and waits for the file it writes once it
// listens. The wait only guards against a peer that never comes up.
std::optional<std::string> start_peer(const std::string& command, const std::filesystem::path& port_file,
                                      const std::filesystem::path& err) {
    const auto started = run_shell(command + " >/dev/null 2>" + shell_quote(err.string()) + " & echo $!");
    if (!started || !started->exited_zero()) return std::nullopt;
    state().pids.push_back(std::atoi(started->out.c_str()));
    for (int i = 0; i < 600; ++i) {
        if (auto text = test_support::read_file(port_file)) return *text;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
}

void start_all() {
    Peers& p = state().peers;
    const std::string python = "/usr/bin/python3";
    if (!std::filesystem::exists(python)) {
        p.skip_reason = "/usr/bin/python3 is not installed";
        return;
    }
    if (!run(python + " -c 'import aiosmtpd' 2>/dev/null")) {
        p.skip_reason = "python3-aiosmtpd is not installed";
        return;
    }
    if (!test_support::program_installed("openssl")) {
        p.skip_reason = "openssl is not installed";
        return;
    }
    auto dir = test_support::TempDir::create("corvane-notify-test");
    if (!dir) {
        p.skip_reason = "cannot create a scratch directory: " + dir.error();
        return;
    }
    state().dir.emplace(std::move(*dir));
    const auto& root = state().dir->path();
    (void)state().dir->write("openssl.cnf", openssl_config);
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    const std::string cd = "cd " + shell_quote(root.string()) + " && ";
    const std::string quiet = " >>openssl.log 2>&1";
    const bool made = run(cd + "openssl req -x509 -config openssl.cnf -extensions ca_ext " + ec +
                          " -keyout ca.key -out ca.pem -days 2" + quiet) &&
                      run(cd + "openssl req -x509 -config openssl.cnf -extensions ca_ext " + ec +
                          " -keyout other-ca.key -out other-ca.pem -days 2" + quiet) &&
                      run(cd + "openssl req -new -config openssl.cnf " + ec +
                          " -subj /CN=127.0.0.1 -keyout server.key -out server.csr" + quiet) &&
                      run(cd +
                          "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
                          " -extfile openssl.cnf -extensions server_ext -out server.pem" +
                          quiet);
    if (!made) {
        p.skip_reason = "openssl could not make the test certificates";
        return;
    }
    p.ca_file = (root / "ca.pem").string();
    p.foreign_ca_file = (root / "other-ca.pem").string();
    p.https_log = (root / "https.log").string();
    p.smtp_log = (root / "smtp.log").string();
    const std::string cert_args = " --cert " + shell_quote((root / "server.pem").string()) + " --key " +
                                  shell_quote((root / "server.key").string());
    const std::string here = std::string(CORVANE_SOURCE_DIR) + "/src/notifications/tests/";

    const auto https =
        start_peer(python + " " + shell_quote(here + "https_peer.py") + cert_args + " --log " +
                       shell_quote(p.https_log) + " --port-file " + shell_quote((root / "https.port").string()),
                   root / "https.port", root / "https.err");
    if (!https) {
        p.skip_reason = "the python3 HTTPS stand-in did not start";
        return;
    }
    p.https_port = std::atoi(https->c_str());
    const auto smtp =
        start_peer(python + " " + shell_quote(here + "smtp_peer.py") + cert_args + " --log " + shell_quote(p.smtp_log) +
                       " --port-file " + shell_quote((root / "smtp.port").string()),
                   root / "smtp.port", root / "smtp.err");
    if (!smtp) {
        p.skip_reason = "the aiosmtpd relays did not start";
        return;
    }
    const auto ports = json::parse(*smtp);
    if (!ports || !ports->is_object()) {
        p.skip_reason = "the aiosmtpd relays wrote no ports";
        return;
    }
    for (const auto& m : ports->as_object()) p.smtp_ports[m.key] = static_cast<int>(m.value.as_unsigned());
    // Loopback requests must not go to a proxy from the environment.
    setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    unsetenv("HTTPS_PROXY");
    unsetenv("https_proxy");
    unsetenv("ALL_PROXY");
    unsetenv("all_proxy");
}

class PeersEnvironment : public ::testing::Environment {
public:
    void TearDown() override {
        for (const int pid : state().pids) {
            if (pid > 0) kill(pid, SIGTERM);
        }
        state().pids.clear();
    }
};

[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new PeersEnvironment);

}  // namespace

const Peers& peers() {
    static const bool started = [] {
        start_all();
        return true;
    }();
    (void)started;
    return state().peers;
}

std::vector<json::Value> log_entries(const std::string& path) {
    std::vector<json::Value> entries;
    const auto text = test_support::read_file(path);
    if (!text) return entries;
    std::size_t at = 0;
    while (at < text->size()) {
        auto end = text->find('\n', at);
        if (end == std::string::npos) end = text->size();
        if (auto v = json::parse(std::string_view(*text).substr(at, end - at))) entries.push_back(std::move(*v));
        at = end + 1;
    }
    return entries;
}

const json::Value& member(const json::Value& object, std::string_view key) {
    static const json::Value none;
    if (!object.is_object()) return none;
    for (const auto& m : object.as_object()) {
        if (m.key == key) return m.value;
    }
    return none;
}

}  // namespace corvane::notifications::test
