/*
 * Turns the process arguments into a typed mode value for the command that was chosen.
 * get_log_level does the parse that prints, while the get_*_mode functions each parse the same
 * arguments again in silence and answer nothing when the command words are not theirs, so a caller
 * can try them in turn. Control commands go through control_rows, which maps command words to an
 * extractor. Numbers pass through the strict text parsers here, and one malformed number makes the
 * whole mode come back empty.
 */
#include "libs/config/modes.hpp"
#include "libs/sys/expected.hpp"

#include <array>
#include <charconv>
#include <iostream>
#include <limits>
#include <sstream>

#include <fmt/format.h>

namespace corvane::cli {

namespace {

// Every extractor parses afresh; the first parse already printed whatever
// the parser had to say, so later ones stay silent.
std::optional<ParsedArgs> parse_quietly(std::string_view version, const Args& args) {
    // Takes both the help output and the error output, and is dropped on return.
    std::ostringstream sink;
    auto parsed = parse_arguments(version, args, sink, sink);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

// Accepts ASCII digits and nothing else: no sign, space or empty text. from_chars then catches
// overflow, so "4294967296" read as a 32-bit value gives nothing instead of wrapping to 0.
template <class T>
std::optional<T> digits(std::string_view text) {
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// A missing argument becomes an empty string. For number arguments this is enough to be refused,
// because digits rejects empty text.
std::string text(const ParsedArgs& p, std::string_view id) { return p.value(id).value_or(std::string{}); }

// JSON lines win when both flags are given.
OutputFormat output_format(const ParsedArgs& p, std::string_view json_lines, std::string_view json) {
    if (p.given(json_lines)) return OutputFormat::JsonLines;
    if (p.given(json)) return OutputFormat::Json;
    return OutputFormat::Human;
}

// An optional identifier: absent is fine, present must follow the rule.
bool optional_id(const ParsedArgs& p, std::string_view id, std::optional<std::int64_t>& out) {
    // False only for a value that is present and malformed; when it is absent, out is left alone.
    // Callers must check the result, as an empty out alone does not tell the two apart.
    auto v = p.value(id);
    if (!v) return true;
    out = parse_i64_text(*v);
    return out.has_value();
}

// Folds a pair of opposite flags into three states, with nothing meaning neither was given. The
// yes flag wins if both are.
std::optional<bool> either(const ParsedArgs& p, std::string_view yes, std::string_view no) {
    if (p.given(yes)) return true;
    if (p.given(no)) return false;
    return std::nullopt;
}

namespace cc = control_command;
using Extracted = std::optional<ControlCommand>;

// The leaves whose only argument is a limit.
template <class Command>
Extracted limited(const ParsedArgs& p, std::string_view id) {
    // An argument with neither a typed value nor a default also ends here as nothing.
    auto limit = parse_u32(p, id);
    if (!limit) return std::nullopt;
    return Command{*limit};
}

// The leaves whose only argument is a required identifier.
template <class Command, class... Rest>
Extracted identified(const ParsedArgs& p, std::string_view id, Rest... rest) {
    // The identifier fills the first field of Command and rest the following ones in order, so the
    // arguments at the call must follow the field order of the type.
    auto parsed = parse_i64_text(text(p, id));
    if (!parsed) return std::nullopt;
    return Command{*parsed, rest...};
}

// Filters stay optional so that absent differs from empty, while sort falls back to empty text.
// The limit has to parse or the whole command is dropped.
Extracted device_list(const ParsedArgs& p) {
    cc::DeviceList c;
    c.search = p.value("device.list.search");
    c.tag = p.value("device.list.tag");
    c.vendor = p.value("device.list.vendor");
    c.reachable = either(p, "device.list.online", "device.list.offline");
    c.monitoring_level = p.value("device.list.monitoring");
    c.role = p.value("device.list.role");
    c.sort = text(p, "device.list.sort");
    auto limit = parse_u32(p, "device.list.limit");
    if (!limit) return std::nullopt;
    c.limit = *limit;
    return c;
}

// The new value and the clear flag of name, notes and management URL are passed on side by side,
// without settling here which of them wins. Tags are different: both flags fold into one field.
Extracted device_update(const ParsedArgs& p) {
    const std::string u = "device.update.";
    cc::DeviceUpdate c;
    auto id = parse_i64_text(text(p, u + "id"));
    if (!id) return std::nullopt;
    c.id = *id;
    c.name = p.value(u + "name");
    c.clear_name = p.given(u + "clear_name");
    c.notes = p.value(u + "notes");
    c.clear_notes = p.given(u + "clear_notes");
    c.management_url = p.value(u + "management_url");
    c.clear_management_url = p.given(u + "clear_management_url");
    // Clearing comes first, so it beats any tags typed along with it. An empty list is set
    // explicitly, while giving neither flag leaves the field at its default.
    if (p.given(u + "clear_tags"))
        c.tags = std::vector<std::string>{};
    else if (p.given(u + "tag"))
        c.tags = p.all(u + "tag");
    c.pinned = either(p, u + "pin", u + "unpin");
    c.role = p.value(u + "role");
    return c;
}

// Shared by the topology leaves that have the same three arguments. The leaf name builds the
// identifiers: "neighbors" reads "topology.neighbors.device" and so on, so it must match the
// spelling in the command table.
template <class Command>
Extracted evidence_listing(const ParsedArgs& p, std::string_view leaf) {
    const std::string prefix = fmt::format("topology.{}.", leaf);
    Command c;
    if (!optional_id(p, prefix + "device", c.device_id)) return std::nullopt;
    c.include_stale = p.given(prefix + "include_stale");
    auto limit = parse_u32(p, prefix + "limit");
    if (!limit) return std::nullopt;
    c.limit = *limit;
    return c;
}

// Three numbers can fail here: the limit, the device and the before identifier. A bad one gives up
// the whole command, so a mistyped filter is not silently ignored.
Extracted event_list(const ParsedArgs& p) {
    cc::EventList c;
    auto limit = parse_u32(p, "event.list.limit");
    if (!limit) return std::nullopt;
    c.limit = *limit;
    if (!optional_id(p, "event.list.device", c.device_id)) return std::nullopt;
    if (!optional_id(p, "event.list.before", c.before_id)) return std::nullopt;
    c.kind = p.value("event.list.kind");
    c.severity = p.value("event.list.severity");
    c.acknowledged = either(p, "event.list.acknowledged", "event.list.unacknowledged");
    return c;
}

// One row per control leaf of the command tree: its words and how its
// ControlCommand is read from the parse. A leaf without a row is not a
// control command; an extractor answers nothing when an argument breaks its
// number rule.
struct ControlRow {
    std::array<std::string_view, 2> path;  // the second word empty for a top-level leaf
    // A plain function pointer, which lambdas without captures convert to; this lets the table be
    // constexpr.
    Extracted (*extract)(const ParsedArgs&);
};

// The identifiers in a row are plain strings matched at run time, so a misspelt one compiles and
// then reads as an absent argument. Leaves handled by another mode, such as mib validate, have no
// row on purpose of being skipped here.
constexpr ControlRow control_rows[] = {
    {{"status", ""}, [](const ParsedArgs&) -> Extracted { return cc::Status{}; }},
    {{"backup", ""},
     [](const ParsedArgs& p) -> Extracted {
         return cc::Backup{text(p, "backup.name"), p.given("backup.appliance_set")};
     }},
    {{"device", "list"}, device_list},
    {{"device", "show"}, [](const ParsedArgs& p) { return identified<cc::DeviceShow>(p, "device.show.id"); }},
    {{"device", "update"}, device_update},
    {{"device", "monitor"},
     [](const ParsedArgs& p) {
         return identified<cc::DeviceMonitor>(p, "device.monitor.id", text(p, "device.monitor.level"));
     }},
    {{"device", "delete"},
     [](const ParsedArgs& p) {
         return identified<cc::DeviceDelete>(p, "device.delete.id", p.given("device.delete.yes"));
     }},
    {{"topology", "gateways"},
     [](const ParsedArgs& p) -> Extracted {
         // Parsed first so that a bad limit stops before the command is built; the stale flag
         // comes ahead of the limit in the braces because the fields are filled by position.
         auto limit = parse_u32(p, "topology.gateways.limit");
         if (!limit) return std::nullopt;
         return cc::TopologyGateways{p.given("topology.gateways.include_stale"), *limit};
     }},
    {{"topology", "neighbors"},
     [](const ParsedArgs& p) { return evidence_listing<cc::TopologyNeighbors>(p, "neighbors"); }},
    {{"topology", "forwarding"},
     [](const ParsedArgs& p) { return evidence_listing<cc::TopologyForwarding>(p, "forwarding"); }},
    {{"topology", "graph"}, [](const ParsedArgs& p) { return evidence_listing<cc::TopologyGraph>(p, "graph"); }},
    {{"event", "list"}, event_list},
    {{"event", "acknowledge"},
     [](const ParsedArgs& p) {
         return identified<cc::EventAcknowledge>(p, "event.acknowledge.id", text(p, "event.acknowledge.by"));
     }},
    {{"scan", "history"}, [](const ParsedArgs& p) { return limited<cc::ScanHistory>(p, "scan.history.limit"); }},
    {{"scan", "run"}, [](const ParsedArgs&) -> Extracted { return cc::ScanRun{}; }},
    {{"storage", "status"}, [](const ParsedArgs&) -> Extracted { return cc::StorageStatus{}; }},
    {{"storage", "profile"},
     [](const ParsedArgs& p) -> Extracted { return cc::StorageProfile{text(p, "storage.profile.name")}; }},
    {{"storage", "prune"}, [](const ParsedArgs&) -> Extracted { return cc::StoragePrune{}; }},
    {{"oui", "status"}, [](const ParsedArgs&) -> Extracted { return cc::OuiStatus{}; }},
    {{"oui", "update"}, [](const ParsedArgs&) -> Extracted { return cc::OuiUpdate{}; }},
    {{"mib", "list"}, [](const ParsedArgs& p) { return limited<cc::MibList>(p, "mib.list.limit"); }},
    {{"mib", "enable"},
     [](const ParsedArgs& p) -> Extracted {
         // Enable and disable build the same command type and differ only in this last flag.
         return cc::MibSetEnabled{text(p, "mib.enable.digest"), true};
     }},
    {{"mib", "disable"},
     [](const ParsedArgs& p) -> Extracted {
         return cc::MibSetEnabled{text(p, "mib.disable.digest"), false};
     }},
    {{"notification", "test"},
     [](const ParsedArgs& p) -> Extracted { return cc::NotificationTest{text(p, "notification.test.provider")}; }},
    {{"config", "reload"}, [](const ParsedArgs&) -> Extracted { return cc::ConfigReload{}; }},
    {{"config", "apply"},
     [](const ParsedArgs& p) -> Extracted { return cc::ConfigApply{text(p, "config.apply.path")}; }},
};

// A one-word path gets an empty leaf, so "status" matches the row {"status", ""}, while "device"
// alone matches no row. Nothing is the answer both for a command without a row and for a row whose
// extractor refused an argument.
Extracted control_command_of(const ParsedArgs& p) {
    if (p.path.empty() || p.path.size() > 2) return std::nullopt;
    const std::string_view leaf = p.path.size() == 2 ? std::string_view(p.path[1]) : std::string_view{};
    for (const auto& row : control_rows)
        if (row.path[0] == p.path[0] && row.path[1] == leaf) return row.extract(p);
    return std::nullopt;
}

}  // namespace

// One leading "+" is allowed. "+5" gives 5, while "+" alone leaves empty text and "++5" leaves a
// sign, and digits refuses both. A minus is refused too.
std::optional<std::uint64_t> parse_u64_text(std::string_view t) {
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    return digits<std::uint64_t>(t);
}

// Same rule as the 64-bit form, with 4294967295 as the largest accepted value.
std::optional<std::uint32_t> parse_u32_text(std::string_view t) {
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    return digits<std::uint32_t>(t);
}

// Reads the sign apart and the magnitude as unsigned, because the magnitude of the smallest value
// does not fit in a positive int64.
std::optional<std::int64_t> parse_i64_text(std::string_view t) {
    bool negative = false;
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
        negative = t.front() == '-';
        t.remove_prefix(1);
    }
    auto magnitude = digits<std::uint64_t>(t);
    if (!magnitude) return std::nullopt;
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        if (*magnitude > max + 1) return std::nullopt;
        // "-9223372036854775808" has magnitude max + 1, which cannot be cast to int64 and then
        // negated, so the minimum is returned directly. One more is refused by the line above.
        if (*magnitude == max + 1) return std::numeric_limits<std::int64_t>::min();
        return -static_cast<std::int64_t>(*magnitude);
    }
    if (*magnitude > max) return std::nullopt;
    return static_cast<std::int64_t>(*magnitude);
}

// Nothing stands for both a missing and a malformed value; callers treat the two alike.
std::optional<std::uint32_t> parse_u32(const ParsedArgs& parsed, std::string_view id) {
    auto v = parsed.value(id);
    if (!v) return std::nullopt;
    return parse_u32_text(*v);
}

// The parse that talks to the user, so it belongs before the silent getters. The error is an exit
// status and not always a failure: it is 0 after help or version and 1 after a usage error. On
// success the level is the number of times verbose was typed.
std::expected<unsigned, int> get_log_level(std::string_view version, const Args& args) {
    CORVANE_TRY(auto parsed, parse_arguments(version, args, std::cout, std::cerr));
    return static_cast<unsigned>(parsed.count("verbose"));
}

std::optional<DaemonMode> get_daemon_mode(std::string_view version, const Args& args) {
    auto p = parse_quietly(version, args);
    if (!p || !p->is({"daemon"})) return std::nullopt;
    // Filled by position with strings throughout, so two swapped lines would still compile; keep
    // the order of the fields in DaemonMode.
    return DaemonMode{text(*p, "daemon.config"), text(*p, "daemon.database"), text(*p, "daemon.socket"),
                      text(*p, "daemon.backup_directory")};
}

// Empty when parsing failed, when the command is not a control command, or when one of its numbers
// was malformed. Socket and output format are read under shared "control." identifiers, whichever
// leaf was chosen.
std::optional<ControlMode> get_control_mode(std::string_view version, const Args& args) {
    auto p = parse_quietly(version, args);
    if (!p) return std::nullopt;
    auto command = control_command_of(*p);
    if (!command) return std::nullopt;
    return ControlMode{text(*p, "control.socket"), std::move(*command),
                       output_format(*p, "control.json_lines", "control.json")};
}

// Missing text options arrive as empty strings, so the caller cannot tell them from an empty
// value.
std::optional<SetupMode> get_setup_mode(std::string_view version, const Args& args) {
    auto p = parse_quietly(version, args);
    if (!p || !p->is({"setup"})) return std::nullopt;
    return SetupMode{text(*p, "setup.config"), text(*p, "setup.socket"), p->given("setup.force")};
}

// Uses its own "doctor." identifiers for the output format, but the same rule that JSON lines beat
// JSON.
std::optional<DoctorMode> get_doctor_mode(std::string_view version, const Args& args) {
    auto p = parse_quietly(version, args);
    if (!p || !p->is({"doctor"})) return std::nullopt;
    return DoctorMode{text(*p, "doctor.config"), text(*p, "doctor.database"), text(*p, "doctor.socket"),
                      text(*p, "doctor.service"), output_format(*p, "doctor.json_lines", "doctor.json")};
}

std::optional<WaitReadyMode> get_wait_ready_mode(std::string_view version, const Args& args) {
    auto p = parse_quietly(version, args);
    if (!p || !p->is({"wait-ready"})) return std::nullopt;
    // A missing timeout reads as empty text and fails just like a malformed one. The command word
    // has a hyphen, "wait-ready", while the argument identifiers use an underscore.
    auto timeout = parse_u64_text(text(*p, "wait_ready.timeout"));
    if (!timeout) return std::nullopt;
    return WaitReadyMode{text(*p, "wait_ready.socket"), *timeout};
}

// Serves two commands with one mode type, the alternative held inside telling them apart. The
// shell name is passed on as text; completion_script answers an error for one it does not know.
std::optional<GenerateMode> get_generate_mode(std::string_view version, const Args& args) {
    auto p = parse_quietly(version, args);
    if (!p) return std::nullopt;
    if (p->is({"generate", "completions"}))
        return GenerateMode{GenerateMode::Completions{text(*p, "generate.completions.shell")}};
    if (p->is({"generate", "man"})) return GenerateMode{GenerateMode::Man{}};
    return std::nullopt;
}

std::optional<MibValidateMode> get_mib_validate_mode(std::string_view version, const Args& args) {
    auto p = parse_quietly(version, args);
    if (!p || !p->is({"mib", "validate"})) return std::nullopt;
    // Takes the full list of files and not just the last value, which is what value() would give.
    return MibValidateMode{p->all("mib.validate.files"), p->given("mib.validate.json")};
}

std::optional<BackupVerifyMode> get_backup_verify_mode(std::string_view version, const Args& args) {
    auto p = parse_quietly(version, args);
    // Hyphen in the command word, underscore in the identifiers, as with wait-ready.
    if (!p || !p->is({"backup-set", "verify"})) return std::nullopt;
    return BackupVerifyMode{text(*p, "backup_set.verify.path"), p->given("backup_set.verify.json")};
}

std::optional<BackupRestoreMode> get_backup_restore_mode(std::string_view version, const Args& args) {
    auto p = parse_quietly(version, args);
    if (!p || !p->is({"backup-set", "restore"})) return std::nullopt;
    const std::string r = "backup_set.restore.";
    // Five strings in a row filled by position: path, database, library, rollback, socket. A
    // change in the order of the fields must be repeated here, as the types would not reveal it.
    return BackupRestoreMode{text(*p, r + "path"),     text(*p, r + "database"), text(*p, r + "mib_library"),
                             text(*p, r + "rollback"), text(*p, r + "socket"),   p->given(r + "json")};
}

std::optional<LocalMode> get_local_mode(std::string_view version, const Args& args) {
    auto p = parse_quietly(version, args);
    if (!p || !p->is({"local"})) return std::nullopt;
    // The output stays optional, unlike the two paths before it, so the caller can see whether it
    // was given at all.
    return LocalMode{text(*p, "local.config"), text(*p, "local.database"), p->value("local.output")};
}

}  // namespace corvane::cli
