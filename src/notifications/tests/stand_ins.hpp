#pragma once
// The loopback stand-ins of the delivery tests, shared by the unit suites and
// the lab test: the test certificate authority and server certificate, and
// the commands that start the python3 HTTPS and aiosmtpd stand-ins.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/json/value.hpp"
#include "tests/support/tls.hpp"

namespace corvane::notifications::test_support {

// The host names the server certificate is valid for, besides 127.0.0.1.
inline constexpr std::string_view server_dns_names = "DNS:localhost,DNS:api.telegram.org";

// What the stand-ins need that may be missing; none when all is there.
std::optional<std::string> missing_stand_in_tools();

using corvane::test_support::TestCertificates;

// Both authorities and the server certificate, for the names above, in `dir`.
std::expected<TestCertificates, std::string> make_test_certificates(const std::filesystem::path& dir);

// The HTTPS stand-in (https_peer.py): logs every request as a JSON line.
// Port 0 picks a free one. Without `answer` the first path segment picks the
// answer; with it every request gets that one.
std::string https_stand_in_command(const TestCertificates& certs, const std::string& log, const std::string& port_file,
                                   int port = 0, std::string_view answer = {});

// The four aiosmtpd relays (smtp_peer.py); the port file holds their ports as
// a JSON object keyed starttls, implicit, plain, noauth.
std::string smtp_stand_in_command(const TestCertificates& certs, const std::string& log, const std::string& port_file);

struct StandIn {
    pid_t pid = -1;
    std::string port_text;  // what it wrote once listening
};

// Starts `command` in the background (it must exec into the stand-in, so the
// pid is the stand-in's) and waits for the port file it writes once it listens.
std::expected<StandIn, std::string> start_stand_in(const std::string& command, const std::filesystem::path& port_file,
                                                   const std::filesystem::path& error_file);

// SIGTERM, then waits up to five seconds for the process to go.
void stop_stand_in(pid_t pid);

// Every JSON line of a stand-in's log so far.
std::vector<json::Value> log_entries(const std::string& path);

// The member `key` of an object value (a null value when absent).
const json::Value& member(const json::Value& object, std::string_view key);

}  // namespace corvane::notifications::test_support
