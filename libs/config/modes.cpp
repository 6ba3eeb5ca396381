#include "libs/config/modes.hpp"

#include <charconv>
#include <iostream>
#include <limits>
#include <sstream>

namespace corvane::cli {

namespace {

// Every extractor parses afresh; the first parse already printed whatever
// the parser had to say, so later ones stay silent.
std::optional<ParsedArgs> parse_quietly(std::string_view version, const Args& args) {
    std::ostringstream sink;
    auto parsed = parse_arguments(version, args, sink, sink);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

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

std::string text(const ParsedArgs& p, std::string_view id) { return p.value(id).value_or(std::string{}); }

OutputFormat output_format(const ParsedArgs& p, std::string_view json_lines, std::string_view json) {
    if (p.given(json_lines)) return OutputFormat::JsonLines;
    if (p.given(json)) return OutputFormat::Json;
    return OutputFormat::Human;
}

// An optional identifier: absent is fine, present must follow the rule.
bool optional_id(const ParsedArgs& p, std::string_view id, std::optional<std::int64_t>& out) {
    auto v = p.value(id);
    if (!v) return true;
    out = parse_i64_text(*v);
    return out.has_value();
}

std::optional<bool> either(const ParsedArgs& p, std::string_view yes, std::string_view no) {
    if (p.given(yes)) return true;
    if (p.given(no)) return false;
    return std::nullopt;
}

std::optional<ControlCommand> device_command(const ParsedArgs& p, const std::string& leaf) {
    namespace cc = control_command;
    if (leaf == "list") {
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
    if (leaf == "show") {
        auto id = parse_i64_text(text(p, "device.show.id"));
        if (!id) return std::nullopt;
        return cc::DeviceShow{*id};
    }
    if (leaf == "update") {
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
        if (p.given(u + "clear_tags"))
            c.tags = std::vector<std::string>{};
        else if (p.given(u + "tag"))
            c.tags = p.all(u + "tag");
        c.pinned = either(p, u + "pin", u + "unpin");
        c.role = p.value(u + "role");
        return c;
    }
    if (leaf == "monitor") {
        auto id = parse_i64_text(text(p, "device.monitor.id"));
        if (!id) return std::nullopt;
        return cc::DeviceMonitor{*id, text(p, "device.monitor.level")};
    }
    if (leaf == "delete") {
        auto id = parse_i64_text(text(p, "device.delete.id"));
        if (!id) return std::nullopt;
        return cc::DeviceDelete{*id, p.given("device.delete.yes")};
    }
    return std::nullopt;
}

template <class Command>
std::optional<ControlCommand> evidence_command(const ParsedArgs& p, const std::string& leaf) {
    const std::string prefix = "topology." + leaf + ".";
    Command c;
    if (!optional_id(p, prefix + "device", c.device_id)) return std::nullopt;
    c.include_stale = p.given(prefix + "include_stale");
    auto limit = parse_u32(p, prefix + "limit");
    if (!limit) return std::nullopt;
    c.limit = *limit;
    return c;
}

std::optional<ControlCommand> control_command_of(const ParsedArgs& p) {
    namespace cc = control_command;
    if (p.path.empty()) return std::nullopt;
    const std::string& top = p.path[0];
    const std::string leaf = p.path.size() > 1 ? p.path[1] : std::string{};
    if (p.path.size() == 1) {
        if (top == "status") return cc::Status{};
        if (top == "backup") return cc::Backup{text(p, "backup.name"), p.given("backup.appliance_set")};
        return std::nullopt;
    }
    if (p.path.size() != 2) return std::nullopt;
    if (top == "device") return device_command(p, leaf);
    if (top == "topology") {
        if (leaf == "gateways") {
            auto limit = parse_u32(p, "topology.gateways.limit");
            if (!limit) return std::nullopt;
            return cc::TopologyGateways{p.given("topology.gateways.include_stale"), *limit};
        }
        if (leaf == "neighbors") return evidence_command<cc::TopologyNeighbors>(p, leaf);
        if (leaf == "forwarding") return evidence_command<cc::TopologyForwarding>(p, leaf);
        if (leaf == "graph") return evidence_command<cc::TopologyGraph>(p, leaf);
        return std::nullopt;
    }
    if (top == "event") {
        if (leaf == "list") {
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
        if (leaf == "acknowledge") {
            auto id = parse_i64_text(text(p, "event.acknowledge.id"));
            if (!id) return std::nullopt;
            return cc::EventAcknowledge{*id, text(p, "event.acknowledge.by")};
        }
        return std::nullopt;
    }
    if (top == "scan") {
        if (leaf == "history") {
            auto limit = parse_u32(p, "scan.history.limit");
            if (!limit) return std::nullopt;
            return cc::ScanHistory{*limit};
        }
        if (leaf == "run") return cc::ScanRun{};
        return std::nullopt;
    }
    if (top == "storage") {
        if (leaf == "status") return cc::StorageStatus{};
        if (leaf == "profile") return cc::StorageProfile{text(p, "storage.profile.name")};
        if (leaf == "prune") return cc::StoragePrune{};
        return std::nullopt;
    }
    if (top == "oui") {
        if (leaf == "status") return cc::OuiStatus{};
        if (leaf == "update") return cc::OuiUpdate{};
        return std::nullopt;
    }
    if (top == "mib") {
        if (leaf == "list") {
            auto limit = parse_u32(p, "mib.list.limit");
            if (!limit) return std::nullopt;
            return cc::MibList{*limit};
        }
        if (leaf == "enable") return cc::MibSetEnabled{text(p, "mib.enable.digest"), true};
        if (leaf == "disable") return cc::MibSetEnabled{text(p, "mib.disable.digest"), false};
        return std::nullopt;
    }
    if (top == "notification" && leaf == "test") return cc::NotificationTest{text(p, "notification.test.provider")};
    if (top == "config") {
        if (leaf == "reload") return cc::ConfigReload{};
        if (leaf == "apply") return cc::ConfigApply{text(p, "config.apply.path")};
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> parse_u64_text(std::string_view t) {
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    return digits<std::uint64_t>(t);
}

std::optional<std::uint32_t> parse_u32_text(std::string_view t) {
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    return digits<std::uint32_t>(t);
}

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
        if (*magnitude == max + 1) return std::numeric_limits<std::int64_t>::min();
        return -static_cast<std::int64_t>(*magnitude);
    }
    if (*magnitude > max) return std::nullopt;
    return static_cast<std::int64_t>(*magnitude);
}

std::optional<std::uint32_t> parse_u32(const ParsedArgs& parsed, std::string_view id) {
    auto v = parsed.value(id);
    if (!v) return std::nullopt;
    return parse_u32_text(*v);
}

std::expected<unsigned, int> get_log_level(std::string_view version, const Args& args) {
    auto parsed = parse_arguments(version, args, std::cout, std::cerr);
    if (!parsed) return std::unexpected(parsed.error());
    return static_cast<unsigned>(parsed->count("verbose"));
}

std::optional<DaemonMode> get_daemon_mode(std::string_view version, const Args& args) {
    auto p = parse_quietly(version, args);
    if (!p || !p->is({"daemon"})) return std::nullopt;
    return DaemonMode{text(*p, "daemon.config"), text(*p, "daemon.database"), text(*p, "daemon.socket"),
                      text(*p, "daemon.backup_directory")};
}

std::optional<ControlMode> get_control_mode(std::string_view version, const Args& args) {
    auto p = parse_quietly(version, args);
    if (!p) return std::nullopt;
    auto command = control_command_of(*p);
    if (!command) return std::nullopt;
    return ControlMode{text(*p, "control.socket"), std::move(*command),
                       output_format(*p, "control.json_lines", "control.json")};
}

std::optional<SetupMode> get_setup_mode(std::string_view version, const Args& args) {
    auto p = parse_quietly(version, args);
    if (!p || !p->is({"setup"})) return std::nullopt;
    return SetupMode{text(*p, "setup.config"), text(*p, "setup.socket"), p->given("setup.force")};
}

std::optional<DoctorMode> get_doctor_mode(std::string_view version, const Args& args) {
    auto p = parse_quietly(version, args);
    if (!p || !p->is({"doctor"})) return std::nullopt;
    return DoctorMode{text(*p, "doctor.config"), text(*p, "doctor.database"), text(*p, "doctor.socket"),
                      text(*p, "doctor.service"), output_format(*p, "doctor.json_lines", "doctor.json")};
}

std::optional<WaitReadyMode> get_wait_ready_mode(std::string_view version, const Args& args) {
    auto p = parse_quietly(version, args);
    if (!p || !p->is({"wait-ready"})) return std::nullopt;
    auto timeout = parse_u64_text(text(*p, "wait_ready.timeout"));
    if (!timeout) return std::nullopt;
    return WaitReadyMode{text(*p, "wait_ready.socket"), *timeout};
}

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
    return MibValidateMode{p->all("mib.validate.files"), p->given("mib.validate.json")};
}

std::optional<BackupVerifyMode> get_backup_verify_mode(std::string_view version, const Args& args) {
    auto p = parse_quietly(version, args);
    if (!p || !p->is({"backup-set", "verify"})) return std::nullopt;
    return BackupVerifyMode{text(*p, "backup_set.verify.path"), p->given("backup_set.verify.json")};
}

std::optional<BackupRestoreMode> get_backup_restore_mode(std::string_view version, const Args& args) {
    auto p = parse_quietly(version, args);
    if (!p || !p->is({"backup-set", "restore"})) return std::nullopt;
    const std::string r = "backup_set.restore.";
    return BackupRestoreMode{text(*p, r + "path"),     text(*p, r + "database"), text(*p, r + "mib_library"),
                             text(*p, r + "rollback"), text(*p, r + "socket"),   p->given(r + "json")};
}

std::optional<LocalMode> get_local_mode(std::string_view version, const Args& args) {
    auto p = parse_quietly(version, args);
    if (!p || !p->is({"local"})) return std::nullopt;
    return LocalMode{text(*p, "local.config"), text(*p, "local.database"), p->value("local.output")};
}

}  // namespace corvane::cli
