#include "src/notifications/tests/stand_ins.hpp"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "tests/support/paths.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane::notifications::test_support {
namespace {

using corvane::test_support::run_shell;
using corvane::test_support::shell_quote;

// An absolute path, so the interpreter checked for aiosmtpd is the one that later runs the
// scripts, whatever PATH says.
constexpr const char* python = "/usr/bin/python3";

bool run(const std::string& command) {
    const auto result = run_shell(command);
    return result && result->exited_zero();
}

std::string script(std::string_view name) {
    return shell_quote(corvane::test_support::source_dir() + "/src/notifications/tests/" + std::string(name));
}

std::string cert_args(const TestCertificates& certs) {
    return " --cert " + shell_quote(certs.server_cert) + " --key " + shell_quote(certs.server_key);
}

// Signal 0 delivers nothing and only tests whether the process can be signalled. A zombie still
// passes that test, hence the look at its state in /proc.
bool gone(pid_t pid) {
    if (::kill(pid, 0) != 0) return true;
    // Reparented and not yet reaped: it has ended all the same.
    const auto stat = corvane::test_support::read_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    // The program name stands in parentheses and may itself contain spaces or ")", so the last ")"
    // is the one to count from. In "123 (python3) Z 1" it is at index 12, and the state letter is
    // at 14.
    const auto close = stat->rfind(')');
    return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
}

}  // namespace

std::optional<std::string> missing_stand_in_tools() {
    if (!std::filesystem::exists(python)) return "/usr/bin/python3 is not installed";
    if (!run(std::string(python) + " -c 'import aiosmtpd' 2>/dev/null")) return "python3-aiosmtpd is not installed";
    if (!corvane::test_support::program_installed("openssl")) return "openssl is not installed";
    return std::nullopt;
}

std::expected<TestCertificates, std::string> make_test_certificates(const std::filesystem::path& dir) {
    return corvane::test_support::make_test_certificates(dir, server_dns_names);
}

std::string https_stand_in_command(const TestCertificates& certs, const std::string& log, const std::string& port_file,
                                   int port, std::string_view answer) {
    std::string command = std::string(python) + " " + script("https_peer.py") + cert_args(certs) + " --log " +
                          shell_quote(log) + " --port-file " + shell_quote(port_file) + " --port " +
                          std::to_string(port);
    if (!answer.empty()) command += " --answer " + shell_quote(std::string(answer));
    return command;
}

std::string smtp_stand_in_command(const TestCertificates& certs, const std::string& log, const std::string& port_file) {
    return std::string(python) + " " + script("smtp_peer.py") + cert_args(certs) + " --log " + shell_quote(log) +
           " --port-file " + shell_quote(port_file);
}

std::expected<StandIn, std::string> start_stand_in(const std::string& command, const std::filesystem::path& port_file,
                                                   const std::filesystem::path& error_file) {
    const auto started =
        run_shell("exec " + command + " >/dev/null 2>" + shell_quote(error_file.string()) + " & echo $!");
    // A zero exit only says that the shell launched the job; a script that dies at once is noticed
    // in the loop below.
    if (!started || !started->exited_zero()) return std::unexpected("cannot start: " + command);
    StandIn s;
    s.pid = std::atoi(started->out.c_str());
    // The wait only guards against a stand-in that never comes up.
    for (int i = 0; i < 600; ++i) {
        // A port file left from an earlier start would be taken as the answer at once, so each
        // start needs a path not yet in use.
        if (auto text = corvane::test_support::read_file(port_file)) {
            s.port_text = *text;
            return s;
        }
        if (s.pid > 0 && gone(s.pid)) break;
        // 600 rounds of 50 ms limit the wait to about 30 seconds.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const auto why = corvane::test_support::read_file(error_file);
    if (s.pid > 0) stop_stand_in(s.pid);
    return std::unexpected("the stand-in did not start: " + command + (why ? "\n" + *why : std::string()));
}

void stop_stand_in(pid_t pid) {
    // For kill, a pid of 0 or below means a process group or every process, so such values must
    // not get through.
    if (pid <= 0 || ::kill(pid, SIGTERM) != 0) return;
    // Waits up to about 5 seconds for the process to end, then returns either way.
    for (int i = 0; i < 100 && !gone(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

std::vector<json::Value> log_entries(const std::string& path) {
    std::vector<json::Value> entries;
    const auto text = corvane::test_support::read_file(path);
    if (!text) return entries;
    std::size_t at = 0;
    while (at < text->size()) {
        auto end = text->find('\n', at);
        if (end == std::string::npos) end = text->size();
        // Lines that do not parse as JSON are skipped, so the result can have fewer entries than
        // the log has lines.
        if (auto v = json::parse(std::string_view(*text).substr(at, end - at))) entries.push_back(std::move(*v));
        // Without a final newline, end is the text size, so this steps past it and the loop stops.
        at = end + 1;
    }
    return entries;
}

// The result refers into the object, which must outlive it. A missing key or a non-object gives a
// shared default value, so calls can be nested without checks; with duplicate keys the first wins.
const json::Value& member(const json::Value& object, std::string_view key) {
    static const json::Value none;
    if (!object.is_object()) return none;
    for (const auto& m : object.as_object()) {
        if (m.key == key) return m.value;
    }
    return none;
}

}  // namespace corvane::notifications::test_support
