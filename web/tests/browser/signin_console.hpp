#pragma once
// The real `corvane-web serve` over HTTPS for the sign-in test and benchmark:
// a network namespace of its own whose veth pair holds 10.99.0.2 (a private
// LAN address, as the HTTPS identity requires; nothing leaves the namespace),
// the identity `init-tls` made and the account `init-admin` stored. Root.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "tests/support/netns.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane::web::test_support {

class SigninConsole {
public:
    static constexpr std::string_view address = "10.99.0.2";

    // Up and answering /healthz over HTTPS, or why not. `name` names the
    // namespace and the scratch directory.
    [[nodiscard]] static std::expected<std::unique_ptr<SigninConsole>, std::string> start(std::string_view name,
                                                                                          std::string_view password);
    ~SigninConsole();  // ends the console
    SigninConsole(const SigninConsole&) = delete;
    SigninConsole& operator=(const SigninConsole&) = delete;

    [[nodiscard]] const corvane::test_support::Netns& ns() const { return ns_; }
    [[nodiscard]] const std::filesystem::path& dir() const { return dir_.path(); }
    [[nodiscard]] std::filesystem::path tls_directory() const { return dir() / "tls"; }
    [[nodiscard]] std::filesystem::path local_ca() const { return tls_directory() / "local-ca.crt"; }
    [[nodiscard]] std::filesystem::path auth_file() const { return dir() / "admin.json"; }
    [[nodiscard]] std::string base_url() const;  // https://10.99.0.2:8443
    // The serving process itself (not its `ip netns exec` wrapper).
    [[nodiscard]] pid_t console_pid() const;

private:
    SigninConsole(corvane::test_support::TempDir dir, corvane::test_support::Netns ns)
        : dir_(std::move(dir)), ns_(std::move(ns)) {}
    corvane::test_support::TempDir dir_;
    corvane::test_support::Netns ns_;
    pid_t wrapper_ = -1;
};

}  // namespace corvane::web::test_support
