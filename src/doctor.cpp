// `doctor`: eight checks of a local installation, printed as text, JSON or
// JSON Lines. It changes nothing and opens no database.

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>

#include <fmt/format.h>

#include "libs/collector/provider.hpp"
#include "libs/control/client.hpp"
#include "libs/json/writer.hpp"
#include "libs/sys/expected.hpp"
#include "libs/sys/fd.hpp"
#include "libs/sys/os_error.hpp"
#include "libs/text/utf8.hpp"
#include "libs/text/whitespace.hpp"
#include "src/bodies.hpp"
#include "src/files.hpp"

extern char** environ;

namespace corvane::doctor {

namespace {

// Only `fail` makes the report unhealthy. A `warning` marks a check that could not reach an
// answer, such as one with no daemon PID to look at.
enum class CheckStatus { pass, warning, fail };

std::string_view json_name(CheckStatus s) {
    return s == CheckStatus::pass ? "pass" : s == CheckStatus::warning ? "warning" : "fail";
}
std::string_view label(CheckStatus s) {
    return s == CheckStatus::pass ? "PASS" : s == CheckStatus::warning ? "WARN" : "FAIL";
}

struct DoctorCheck {
    std::string name;
    CheckStatus status;
    std::string message;
};

// Checks are printed in the order they were added. Add them through add() only, since that is what
// keeps `healthy` in step with the list; once false, it never turns true again.
struct DoctorReport {
    std::vector<DoctorCheck> checks;
    bool healthy = true;
    void add(std::string name, CheckStatus status, std::string message) {
        if (status == CheckStatus::fail) healthy = false;
        checks.push_back({std::move(name), status, std::move(message)});
    }
};

// The mask drops the file type and the set-id and sticky bits: a regular file's st_mode of 0100600
// prints as "mode 0600".
std::string mode_text(const std::string& path, mode_t mode) { return fmt::format("{} mode {:04o}", path, mode & 0777); }

// `readable` reports only that stat succeeded, and the caller uses it to decide whether to go on
// to the contents. The mode must be exactly 0600, so 0640 fails and so does the stricter 0400.
// stat follows symbolic links, so the mode is that of the target.
void file_mode_check(DoctorReport& report, std::string name, const std::string& path, bool& readable) {
    struct stat st {};
    readable = ::stat(path.c_str(), &st) == 0;
    if (!readable) {
        report.add(std::move(name), CheckStatus::fail, fmt::format("{}: {}", path, sys::last_os_error_text()));
        return;
    }
    report.add(std::move(name), (st.st_mode & 0777) == 0600 ? CheckStatus::pass : CheckStatus::fail,
               mode_text(path, st.st_mode));
}

// The reasons integer parsing gives, for the CapEff value.
std::expected<std::uint64_t, std::string> parse_hex_u64(std::string_view t) {
    if (t.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
    // std::from_chars takes no leading plus sign, so one is removed here; a lone "+" then falls to
    // the next test.
    if (t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return std::unexpected(std::string("invalid digit found in string"));
    // Checking every character first means a bad digit is reported as such even in a text that is
    // also too long. What is left for from_chars to refuse is size: "1" followed by 16 zeros is
    // 2^64, one more than fits.
    for (char c : t)
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return std::unexpected(std::string("invalid digit found in string"));
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, 16);
    if (ec == std::errc::result_out_of_range)
        return std::unexpected(std::string("number too large to fit in target type"));
    if (ec != std::errc{} || end != t.data() + t.size())
        return std::unexpected(std::string("invalid digit found in string"));
    return v;
}

// Gives exactly one entry whichever way it ends. `pid` comes from the daemon's own status answer,
// so without a healthy answer the check is a warning and not a failure.
void capability_check(DoctorReport& report, std::optional<std::uint32_t> pid) {
    const std::string name = "cap_net_raw";
    if (!pid) {
        report.add(name, CheckStatus::warning, "daemon PID unavailable; capability check skipped");
        return;
    }
    std::string path = fmt::format("/proc/{}/status", *pid);
    // Files under /proc report a size of zero, so the text is read until end of file, with 1 MiB
    // as the upper bound.
    auto text = read_at_most(path, 1 << 20);
    if (!text) {
        report.add(name, CheckStatus::warning, fmt::format("{}: {}", path, sys::os_error_text(text.error())));
        return;
    }
    std::string_view rest(*text);
    while (!rest.empty()) {
        auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        // A last line without a newline is still examined: `line` takes all that remains and
        // `rest` becomes empty, which ends the loop.
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        // The prefix is 8 characters with its tab, so substr(8) below starts at the value. A
        // shorter line simply compares unequal.
        if (line.substr(0, 8) != "CapEff:\t") continue;
        auto value = parse_hex_u64(text::trim(line.substr(8)));
        if (!value) {
            // The mask in the next test is bit 13, CAP_NET_RAW. A value of 0000000000002000
            // passes, while 0000000000001000 has only bit 12 set and fails.
            report.add(name, CheckStatus::warning, fmt::format("invalid CapEff value: {}", value.error()));
        } else if ((*value & 0x2000) != 0) {
            report.add(name, CheckStatus::pass, fmt::format("daemon PID {} has CAP_NET_RAW", *pid));
        } else {
            report.add(name, CheckStatus::fail, fmt::format("daemon PID {} lacks CAP_NET_RAW", *pid));
        }
        return;
    }
    report.add(name, CheckStatus::warning, fmt::format("{} has no CapEff field", path));
}

// Runs "systemctl is-active UNIT" without a shell; the exit status and its
// standard output, or the errno of a failed start. Standard error is not
// the state word (on a host without systemd it explains why there is none),
// so it goes to the null device.
struct ProbeResult {
    // Stays -1 unless the child exited normally, so a child killed by a signal is not taken for an
    // active unit.
    int status = -1;
    std::string out;
};

std::expected<ProbeResult, int> run_systemctl(const std::string& unit) {
    int out_pipe[2];
    // Close-on-exec keeps both pipe ends from leaking into the child; the copy that adddup2 makes
    // on its standard output does not carry the flag and survives the exec.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(errno);
    sys::UniqueFd read_end(out_pipe[0]);
    sys::UniqueFd write_end(out_pipe[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // argv needs writable char pointers, hence the named strings, which must outlive the spawn
    // call. The unit is one argument whatever characters it holds.
    std::string program = "systemctl", verb = "is-active", unit_arg = unit;
    char* argv[] = {program.data(), verb.data(), unit_arg.data(), nullptr};
    pid_t pid = 0;
    // posix_spawnp returns the error number itself and does not report through errno. It looks the
    // program up in PATH.
    int spawned = ::posix_spawnp(&pid, "systemctl", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return std::unexpected(spawned);
    // The parent must drop its write end before reading; while it stays open, read() would never
    // see end of file and the loop would hang.
    write_end.reset();
    ProbeResult result;
    char buffer[4096];
    while (true) {
        ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Reading goes on past the cap so that the child cannot block on a full pipe; the surplus
        // is thrown away. The size is tested before the append, so the text can reach 65535 + 4096
        // = 69631 bytes.
        if (result.out.size() < (1 << 16)) result.out.append(buffer, static_cast<std::size_t>(n));
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// A systemctl that cannot be started says nothing about the unit and gives a warning; one that
// runs and exits non-zero is a failure.
void service_check(DoctorReport& report, const std::string& unit) {
    const std::string name = "systemd_service";
    auto probe = run_systemctl(unit);
    if (!probe) {
        report.add(name, CheckStatus::warning,
                   fmt::format("could not run systemctl: {}", sys::os_error_text(probe.error())));
        return;
    }
    if (probe->status == 0) {
        report.add(name, CheckStatus::pass, fmt::format("{} is active", unit));
        return;
    }
    // Output "inactive\n" becomes "inactive" in the message, and no output at all becomes
    // "unknown".
    std::string state(text::trim(text::lossy_utf8(probe->out)));
    report.add(name, CheckStatus::fail, fmt::format("{} is {}", unit, state.empty() ? "unknown" : state));
}

// Runs the checks in order and carries on after failures, so one run shows every problem it can
// reach. Two results feed later steps: a configuration that cannot be examined skips its
// validation and the interface check, leaving six entries, and an invalid one skips only the
// interface check, leaving seven. The daemon's PID goes on to the capability check.
DoctorReport build_report(const cli::DoctorMode& mode) {
    DoctorReport report;
    bool config_readable = false;
    file_mode_check(report, "config_permissions", mode.config, config_readable);
    if (config_readable) {
        auto config = collector::TomlConfigProvider(mode.config).validate();
        if (!config) {
            report.add("config_validation", CheckStatus::fail, config.error().message());
        } else {
            report.add("config_validation", CheckStatus::pass, fmt::format("{} is valid", mode.config));
            std::vector<std::string> missing;
            for (const auto& i : config->interfaces) {
                struct stat st {};
                // The kernel keeps an entry here for each network interface in this network
                // namespace, so this tests that the interface exists, not that its link is up.
                if (::stat(("/sys/class/net/" + i.name).c_str(), &st) != 0) missing.push_back(i.name);
            }
            if (!missing.empty()) {
                std::string names;
                for (const auto& m : missing) names += (names.empty() ? "" : ", ") + m;
                report.add("interfaces", CheckStatus::fail, "missing interface(s): " + names);
            } else {
                report.add("interfaces", CheckStatus::pass,
                           fmt::format("{} configured interface(s) are available", config->interfaces.size()));
            }
        }
    }

    struct stat st {};
    if (::stat(mode.socket.c_str(), &st) != 0) {
        report.add("control_socket", CheckStatus::fail, fmt::format("{}: {}", mode.socket, sys::last_os_error_text()));
    } else if (S_ISSOCK(st.st_mode)) {
        // Owner and group need read and write and others nothing, exactly: 0600 fails as well as
        // 0666.
        report.add("control_socket", (st.st_mode & 0777) == 0660 ? CheckStatus::pass : CheckStatus::fail,
                   mode_text(mode.socket, st.st_mode));
    } else {
        report.add("control_socket", CheckStatus::fail, fmt::format("{} is not a Unix socket", mode.socket));
    }

    // Set only by a status answer whose integrity check is "ok"; in every other case
    // capability_check() receives no PID.
    std::optional<std::uint32_t> pid;
    control::ControlClient client(mode.socket, std::chrono::seconds(2));
    // The request is made even when the socket check above failed, so both entries appear in the
    // report.
    auto response = client.request(control::Request{control::protocol_version, control::command::Status{}});
    if (!response) {
        report.add("daemon_status", CheckStatus::fail, response.error().message());
    } else if (const auto* e = response->protocol_error()) {
        report.add("daemon_status", CheckStatus::fail, fmt::format("{}: {}", e->code, e->message));
    } else if (const auto* s = std::get_if<control::ServiceStatus>(response->data());
               s != nullptr && s->database.integrity_check == "ok") {
        pid = s->pid;
        report.add("daemon_status", CheckStatus::pass,
                   fmt::format("PID {}; schema {}; SQLite integrity ok", s->pid, s->database.schema_version));
    } else {
        report.add("daemon_status", CheckStatus::fail, "daemon returned an unexpected or unhealthy status response");
    }

    bool database_readable = false;
    file_mode_check(report, "database_permissions", mode.database, database_readable);
    capability_check(report, pid);
    service_check(report, mode.service);
    return report;
}

}  // namespace

// The whole report is built before anything is printed, and an unhealthy one still prints in full
// before the error is returned.
AppResult run(const cli::DoctorMode& mode) {
    DoctorReport report = build_report(mode);
    switch (mode.output) {
        case cli::OutputFormat::Human:
            for (const auto& c : report.checks) {
                // 22 columns hold the longest check name, "database_permissions" at 20, so the
                // messages line up.
                CORVANE_TRY_VOID(write_stdout(fmt::format("[{}] {:<22} {}\n", label(c.status), c.name, c.message)));
            }
            break;
        case cli::OutputFormat::Json: {
            json::Array checks;
            for (const auto& c : report.checks)
                checks.push_back(json::Value(json::Object{{"name", json::Value(c.name), {}},
                                                          {"status", json::Value(json_name(c.status)), {}},
                                                          {"message", json::Value(c.message), {}}}));
            json::Value document(json::Object{{"healthy", json::Value(report.healthy), {}},
                                              {"checks", json::Value(std::move(checks)), {}}});
            CORVANE_TRY_VOID(write_stdout(json::to_pretty(document) + "\n"));
            break;
        }
        case cli::OutputFormat::JsonLines: {
            // One object per check and then one summary. Keys are listed alphabetically here,
            // unlike in the Json form above.
            for (const auto& c : report.checks) {
                json::Value line(
                    json::Object{{"kind", json::Value("doctor_check"), {}},
                                 {"value",
                                  json::Value(json::Object{{"message", json::Value(c.message), {}},
                                                           {"name", json::Value(c.name), {}},
                                                           {"status", json::Value(json_name(c.status)), {}}}),
                                  {}}});
                CORVANE_TRY_VOID(write_stdout(json::to_compact(line) + "\n"));
            }
            // The summary comes last and carries the number of checks, so a reader can tell a
            // complete stream from one cut short: six checks make seven lines with a count of 6.
            json::Value summary(
                json::Object{{"kind", json::Value("doctor_summary"), {}},
                             {"value",
                              json::Value(json::Object{{"count", json::Value(std::uint64_t{report.checks.size()}), {}},
                                                       {"healthy", json::Value(report.healthy), {}}}),
                              {}}});
            CORVANE_TRY_VOID(write_stdout(json::to_compact(summary) + "\n"));
            break;
        }
    }
    if (!report.healthy) return std::unexpected(AppError::error("one or more doctor checks failed"));
    return {};
}

}  // namespace corvane::doctor
