// `setup`: finds the interface that carries the default route (or asks),
// asks for the poll interval, and writes a minimal configuration with SNMP
// off, or hands it to the running daemon.

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <iostream>
#include <set>

#include <fmt/format.h>

#include "libs/collector/config.hpp"
#include "libs/collector/provider.hpp"
#include "libs/control/client.hpp"
#include "libs/sys/os_error.hpp"
#include "libs/text/utf8.hpp"
#include "libs/text/whitespace.hpp"
#include "src/bodies.hpp"
#include "src/files.hpp"
#include "src/setup.hpp"
#include "libs/sys/expected.hpp"

namespace corvane::commissioning {

namespace {

// Any failure of stat counts as absent, not just a missing file. Symbolic links are followed, so a
// link whose target is gone also counts as absent.
bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Runs of blanks count as one separator, so columns padded to line up still get stable indexes:
// "eth0 \t 00000000" gives two fields.
std::vector<std::string> fields(std::string_view line) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        // Trailing blanks leave start at the end of the line; without this test they would add an
        // empty last field, and the IPv6 parser takes its interface name from the last field.
        if (i > start) out.emplace_back(line.substr(start, i - start));
    }
    return out;
}

// The whole text must be hexadecimal digits that fit T. "0003" gives 3, "0x3" stops at the x and
// is refused, and "10000" overflows a 16-bit T and is refused too.
template <class T>
std::optional<T> hex(std::string_view t) {
    T v{};
    if (t.empty()) return std::nullopt;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, 16);
    if (ec != std::errc{} || end != t.data() + t.size()) return std::nullopt;
    return v;
}

// Calls f once per line, without the newline. A last line with no newline still counts, while a
// final newline adds no empty line: "a\n\nb\n" gives "a", "" and "b".
template <class F>
void each_line(std::string_view text, F&& f) {
    while (!text.empty()) {
        auto end = text.find('\n');
        f(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    }
}

// Accepts decimal digits with at most one leading plus: "+25" gives 25, while "+", "-1", "2.5" and
// "++2" give nothing. A number past 64 bits also gives nothing rather than wrapping. Zero passes,
// so callers check the range themselves.
std::optional<std::uint64_t> unsigned_answer(std::string_view t) {
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    for (char c : t)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc{} || end != t.data() + t.size()) return std::nullopt;
    return v;
}

}  // namespace

// Takes the text of /proc/net/route. Its header line needs no special case, since its second
// column is a word and not 00000000.
std::set<std::string> ipv4_default_route_interfaces(std::string_view route_file) {
    std::set<std::string> out;
    each_line(route_file, [&](std::string_view line) {
        auto f = fields(line);
        if (f.size() < 4 || f[1] != "00000000") return;
        auto flags = hex<std::uint16_t>(f[3]);
        // Bit 0 of the flags marks a route that is up. "0003" has it set and is kept; "0002" does
        // not and is dropped.
        if (flags && (*flags & 1) != 0) out.insert(f[0]);
    });
    return out;
}

// Takes the text of /proc/net/ipv6_route, which has no header: the destination comes first, its
// prefix length second, the flags ninth and the interface last. Both the all-zero address and a
// length of 00 are required.
std::set<std::string> ipv6_default_route_interfaces(std::string_view route_file) {
    std::set<std::string> out;
    each_line(route_file, [&](std::string_view line) {
        auto f = fields(line);
        if (f.size() < 10 || f[0] != std::string(32, '0') || f[1] != "00") return;
        // These flags are eight digits wide, so 16 bits would not do: 00450003 would overflow and
        // its route would be lost.
        auto flags = hex<std::uint32_t>(f[8]);
        if (flags && (*flags & 1) != 0) out.insert(f.back());
    });
    return out;
}

// Does not check the interval; `run` refuses zero before calling. The one answer sets the global,
// ARP and SNMP intervals alike, and what is not set here keeps the defaults of the configuration
// types.
collector::CollectorConfig build_config(const std::string& interface, std::uint64_t interval) {
    collector::CollectorConfig config;
    config.network_poll_interval_secs = interval;
    config.oui_registry.policy = collector::OuiUpdatePolicy::isolated;
    // 168 hours is seven days.
    config.oui_registry.update_interval_hours = 168;
    collector::InterfaceConfig entry;
    entry.name = interface;
    // The empty community is what leaves SNMP off, although a port and an interval are filled in.
    entry.snmp_community = "";
    entry.snmp_port = 161;
    entry.arp_poll_interval_secs = interval;
    entry.snmp_poll_interval_secs = interval;
    config.interfaces.push_back(std::move(entry));
    return config;
}

// Returns the trimmed answer, or the fallback when the answer is blank. The fallback is not
// checked here; the caller parses it just like typed text.
std::expected<std::string, AppError> prompt_with_default(std::string_view label, std::string_view fallback) {
    CORVANE_TRY_VOID(write_stdout(fmt::format("{} [{}]: ", label, fallback)));
    std::string line;
    if (!std::getline(std::cin, line)) {
        // End of input also makes getline fail, but without setting bad(). It then counts as a
        // blank answer, so a run with no input takes each default.
        if (std::cin.bad()) return std::unexpected(AppError::io(sys::last_os_error_text()));
        line.clear();
    }
    std::string_view answer = text::trim(line);
    if (answer.empty()) return std::string(fallback);
    return std::string(answer);
}

AppResult run(const cli::SetupMode& mode) {
    // A running daemon always has a configuration: replacing it is as
    // deliberate an act as replacing a file on disk.
    if (exists(mode.socket) && !mode.force)
        return std::unexpected(
            AppError::error("the running daemon already has a configuration; use --force to replace it"));
    if (!exists(mode.socket) && exists(mode.config) && !mode.force)
        return std::unexpected(AppError::error(fmt::format(
            "configuration {} already exists; use --force to replace it while the daemon is stopped", mode.config)));

    DIR* dir = ::opendir("/sys/class/net");
    // Interface names come from the entries of this directory, one per network device.
    if (dir == nullptr) return std::unexpected(AppError::io(sys::last_os_error_text()));
    std::vector<std::string> available;
    while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == ".." || name == "lo" || !text::is_valid_utf8(name)) continue;
        available.push_back(name);
    }
    ::closedir(dir);
    // readdir promises no order. Sorting keeps the menu numbers, and so the meaning of the default
    // answer 1, the same from run to run.
    std::sort(available.begin(), available.end());
    if (available.empty()) return std::unexpected(AppError::error("no non-loopback network interfaces were found"));

    std::string joined;
    for (const auto& n : available) joined += (joined.empty() ? "" : ", ") + n;
    CORVANE_TRY_VOID(write_stdout(fmt::format("Available interfaces: {}\n", joined)));

    std::set<std::string> routes;
    // A table that cannot be read is skipped, so a host without IPv6 still gets its IPv4 route. An
    // interface with both default routes appears once in the set and so remains a single
    // candidate.
    if (auto v4 = read_at_most("/proc/net/route", 1 << 22)) routes.merge(ipv4_default_route_interfaces(*v4));
    if (auto v6 = read_at_most("/proc/net/ipv6_route", 1 << 22)) routes.merge(ipv6_default_route_interfaces(*v6));
    std::vector<std::string> candidates;
    // Keeps only routes over interfaces that were offered above, which drops the loopback device.
    for (const auto& r : routes)
        if (std::find(available.begin(), available.end(), r) != available.end()) candidates.push_back(r);

    std::string chosen;
    // Only a single candidate is taken without asking. With none, or with two such as eth0 and
    // wlan0, the user picks from the whole list of interfaces, not just the candidates.
    if (candidates.size() == 1) {
        chosen = candidates.front();
        CORVANE_TRY_VOID(write_stdout(fmt::format("Selected default-route interface: {}\n", chosen)));
    } else {
        std::string list;
        for (std::size_t i = 0; i < available.size(); ++i) list += fmt::format("  {}) {}\n", i + 1, available[i]);
        CORVANE_TRY_VOID(write_stdout(list));
        CORVANE_TRY(auto answer, prompt_with_default("Select interface number", "1"));
        auto number = unsigned_answer(answer);
        // The menu counts from 1, so zero must be refused before the subtraction below, where it
        // would wrap to a huge index.
        if (!number || *number < 1 || *number > available.size())
            return std::unexpected(
                AppError::error(fmt::format("interface selection must be between 1 and {}", available.size())));
        chosen = available[*number - 1];
    }

    CORVANE_TRY(auto interval_text, prompt_with_default("Network poll interval in seconds", "300"));
    auto interval = unsigned_answer(interval_text);
    if (!interval) return std::unexpected(AppError::error("poll interval must be a positive integer"));
    if (*interval == 0) return std::unexpected(AppError::error("poll interval must be greater than zero"));
    CORVANE_TRY_VOID(write_stdout("SNMP starts disabled; enable it later from Admin > Collection.\n"));

    // Rendering comes before anything is written or sent, so a configuration that fails to render
    // leaves the present one as it was.
    CORVANE_TRY_MAP(auto rendered, build_config(chosen, *interval).to_toml(), app_error);

    // With no socket the file is written here; otherwise the text goes to the daemon and this
    // process does not write mode.config.
    if (!exists(mode.socket)) {
        CORVANE_TRY_VOID_MAP(collector::TomlConfigProvider(mode.config).write_atomic(rendered), app_error);
        return write_stdout(
            fmt::format("Wrote {}\nStart or restart corvane-local.service to begin collection.\n", mode.config));
    }
    control::ControlClient client(mode.socket, std::chrono::seconds(2));
    CORVANE_TRY_MAP(
        auto response,
        client.request(control::Request{control::protocol_version, control::command::ConfigApply{rendered}}),
        app_error);
    // An answer can arrive and still be a refusal, so the daemon's error is looked for before the
    // result is unpacked.
    if (const auto* e = response.protocol_error())
        return std::unexpected(AppError::error(fmt::format("{}: {}", e->code, e->message)));
    const auto* result = std::get_if<control::MutationResult>(response.data());
    if (result == nullptr) return std::unexpected(AppError::error("daemon returned an unexpected setup response"));
    return write_stdout(result->message + "\n");
}

}  // namespace corvane::commissioning
