/*
 * Brings up the loopback servers on the first call of peers() and hands the same Peers object to
 * each caller. One function-local State holds that object, the scratch directory and the process
 * ids. start_all fills it step by step and, at the first step that fails, puts a text in
 * skip_reason and returns, so a caller must look at skip_reason before it uses a port or a file. A
 * global gtest environment stops the recorded processes once the tests have run.
 */
#include "src/notifications/tests/peers.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "tests/support/temp_dir.hpp"

namespace corvane::notifications::test_support {
namespace {

struct State {
    Peers peers;
    // Empty until start_all has created the directory; held here so that the object outlives
    // start_all.
    std::optional<corvane::test_support::TempDir> dir;
    std::vector<int> pids;
};

State& state() {
    static State s;
    return s;
}

// Starts a stand-in and keeps its pid for the teardown.
std::optional<std::string> start_peer(const std::string& command, const std::filesystem::path& port_file,
                                      const std::filesystem::path& err) {
    auto started = start_stand_in(command, port_file, err);
    if (!started) return std::nullopt;
    state().pids.push_back(started->pid);
    return started->port_text;
}

void start_all() {
    Peers& p = state().peers;
    if (auto missing = missing_stand_in_tools()) {
        p.skip_reason = *missing;
        return;
    }
    auto dir = corvane::test_support::TempDir::create("corvane-notify-test");
    if (!dir) {
        p.skip_reason = "cannot create a scratch directory: " + dir.error();
        return;
    }
    state().dir.emplace(std::move(*dir));
    const auto& root = state().dir->path();
    const auto certs = make_test_certificates(root);
    if (!certs) {
        p.skip_reason = certs.error();
        return;
    }
    p.ca_file = certs->ca_file;
    p.foreign_ca_file = certs->foreign_ca_file;
    p.https_log = (root / "https.log").string();
    p.smtp_log = (root / "smtp.log").string();

    // The port file is named twice: in the command, for the script to write, and as an argument,
    // for the wait that reads it.
    const auto https = start_peer(https_stand_in_command(*certs, p.https_log, (root / "https.port").string()),
                                  root / "https.port", root / "https.err");
    if (!https) {
        p.skip_reason = "the python3 HTTPS stand-in did not start";
        return;
    }
    p.https_port = std::atoi(https->c_str());
    const auto smtp = start_peer(smtp_stand_in_command(*certs, p.smtp_log, (root / "smtp.port").string()),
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
        for (const int pid : state().pids) stop_stand_in(pid);
        state().pids.clear();
    }
};

// Registered during static initialization, ahead of RUN_ALL_TESTS; gtest takes ownership of the
// object and deletes it.
[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new PeersEnvironment);

}  // namespace

const Peers& peers() {
    // The static initializer runs once even if several threads arrive together, and a failed start
    // is not tried again.
    static const bool started = [] {
        start_all();
        return true;
    }();
    (void)started;
    return state().peers;
}

}  // namespace corvane::notifications::test_support
