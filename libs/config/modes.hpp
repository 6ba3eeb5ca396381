/*
 * Turns parsed command lines into one typed record per command family. Each get_*_mode extractor
 * takes the same version and argument list and gives its record, or nothing when the words belong
 * to another family or a number breaks the rules, so a caller can try them one after another.
 * Requests built on the shared control arguments all travel in ControlMode, whose variant holds
 * the specific request beside the socket and output choice. Fields are optional where the absence
 * of an option must stay visible to the command body.
 */
#pragma once
// The mode records the entry point fills from the command line, and the
// extractors that recognise each command family. Words (roles, levels,
// kinds...) stay text here; the command bodies interpret them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "libs/config/builder.hpp"

namespace corvane::cli {

// The command tree makes --json and --json-lines exclude each other, so one value covers both
// flags; families that offer only --json carry a bool instead.
enum class OutputFormat { Human, Json, JsonLines };

struct DaemonMode {
    std::string config, database, socket, backup_directory;
};
struct LocalMode {
    std::string config, database;
    // The tree gives --output no default, so nullopt means the option was not given.
    std::optional<std::string> output;
};
struct SetupMode {
    std::string config, socket;
    bool force = false;
};
struct DoctorMode {
    std::string config, database, socket, service;
    OutputFormat output = OutputFormat::Human;
};
struct WaitReadyMode {
    std::string socket;
    // The tree's default is 10. Text that breaks the number rule, such as "ten", yields no record
    // at all, so this zero does not stand for a bad timeout.
    std::uint64_t timeout_seconds = 0;
};
struct GenerateMode {
    struct Completions {
        std::string shell;
    };
    struct Man {};
    std::variant<Completions, Man> what;
};
struct MibValidateMode {
    std::vector<std::string> files;
    bool json = false;
};
struct BackupVerifyMode {
    std::string path;
    bool json = false;
};
struct BackupRestoreMode {
    std::string path, database, mib_library, rollback, socket;
    bool json = false;
};

namespace control_command {
// Requests without arguments stay empty structs, since the alternative held by ControlCommand is
// the whole message.
struct Status {};
struct DeviceList {
    std::optional<std::string> search, tag, vendor;
    std::optional<bool> reachable;
    std::optional<std::string> monitoring_level, role;
    std::string sort;
    // The zero is only the initial value; device list without --limit arrives here as 100, the
    // tree's default.
    std::uint32_t limit = 0;
};
struct DeviceShow {
    std::int64_t id = 0;
};
// An update must tell "leave alone" from "clear". Name, notes and URL do it with an optional plus
// a clear flag, which the tree marks as conflicting.
struct DeviceUpdate {
    std::int64_t id = 0;
    std::optional<std::string> name;
    bool clear_name = false;
    std::optional<std::string> notes;
    bool clear_notes = false;
    std::optional<std::string> management_url;
    bool clear_management_url = false;
    // nullopt leaves the tags alone, while an empty vector, from --clear-tags, removes them all;
    // merging the two would lose tags on an update that only sets notes.
    std::optional<std::vector<std::string>> tags;
    std::optional<bool> pinned;
    std::optional<std::string> role;
};
struct DeviceMonitor {
    std::int64_t id = 0;
    std::string level;
};
struct DeviceDelete {
    std::int64_t id = 0;
    bool confirmed = false;
};
struct TopologyGateways {
    bool include_stale = false;
    std::uint32_t limit = 0;
};
// The three evidence listings take the same arguments.
struct EvidenceListing {
    std::optional<std::int64_t> device_id;
    bool include_stale = false;
    std::uint32_t limit = 0;
};
// Distinct types rather than aliases: the same type three times in ControlCommand would make
// std::get by type ill-formed.
struct TopologyNeighbors : EvidenceListing {};
struct TopologyForwarding : EvidenceListing {};
struct TopologyGraph : EvidenceListing {};
struct EventList {
    std::uint32_t limit = 0;
    std::optional<std::int64_t> device_id, before_id;
    std::optional<std::string> kind, severity;
    std::optional<bool> acknowledged;
};
struct EventAcknowledge {
    std::int64_t id = 0;
    std::string by;
};
struct ScanHistory {
    std::uint32_t limit = 0;
};
struct ScanRun {};
struct StorageStatus {};
struct StorageProfile {
    std::string profile;
};
struct StoragePrune {};
struct OuiStatus {};
struct OuiUpdate {};
struct MibList {
    std::uint32_t limit = 0;
};
// Serves both mib enable and mib disable; the leaf chosen decides enabled.
struct MibSetEnabled {
    std::string digest;
    bool enabled = false;
};
struct NotificationTest {
    std::string provider;
};
struct Backup {
    std::string name;
    bool appliance_set = false;
};
struct ConfigReload {};
struct ConfigApply {
    std::string path;
};
}  // namespace control_command

using ControlCommand =
    std::variant<control_command::Status, control_command::DeviceList, control_command::DeviceShow,
                 control_command::DeviceUpdate, control_command::DeviceMonitor, control_command::DeviceDelete,
                 control_command::TopologyGateways, control_command::TopologyNeighbors,
                 control_command::TopologyForwarding, control_command::TopologyGraph, control_command::EventList,
                 control_command::EventAcknowledge, control_command::ScanHistory, control_command::ScanRun,
                 control_command::StorageStatus, control_command::StorageProfile, control_command::StoragePrune,
                 control_command::OuiStatus, control_command::OuiUpdate, control_command::MibList,
                 control_command::MibSetEnabled, control_command::NotificationTest, control_command::Backup,
                 control_command::ConfigReload, control_command::ConfigApply>;

struct ControlMode {
    std::string socket;
    // Default-constructs to Status, the variant's first alternative, so reordering that list
    // changes what an unfilled record asks for.
    ControlCommand command;
    OutputFormat output = OutputFormat::Human;
};

using Args = std::vector<std::string>;

// The number of -v flags, or the exit status when the parse ended the
// process (usage error, help, version), after the parser printed its text.
std::expected<unsigned, int> get_log_level(std::string_view version, const Args& args);

// In this and the extractors below, nullopt does not say why: "device show abc" with its bad id
// gives the same empty result as a lone "device".
std::optional<DaemonMode> get_daemon_mode(std::string_view version, const Args& args);
std::optional<ControlMode> get_control_mode(std::string_view version, const Args& args);
std::optional<SetupMode> get_setup_mode(std::string_view version, const Args& args);
std::optional<DoctorMode> get_doctor_mode(std::string_view version, const Args& args);
std::optional<WaitReadyMode> get_wait_ready_mode(std::string_view version, const Args& args);
std::optional<GenerateMode> get_generate_mode(std::string_view version, const Args& args);
std::optional<MibValidateMode> get_mib_validate_mode(std::string_view version, const Args& args);
std::optional<BackupVerifyMode> get_backup_verify_mode(std::string_view version, const Args& args);
std::optional<BackupRestoreMode> get_backup_restore_mode(std::string_view version, const Args& args);
std::optional<LocalMode> get_local_mode(std::string_view version, const Args& args);

// Number rules: an optional "+", then decimal digits, within range; a limit
// that is absent or breaks the rule gives nothing.
std::optional<std::uint32_t> parse_u32(const ParsedArgs& parsed, std::string_view id);
// 4294967295 parses and 4294967296 gives nothing rather than wrapping; a leading "-" is refused.
std::optional<std::uint32_t> parse_u32_text(std::string_view text);
std::optional<std::uint64_t> parse_u64_text(std::string_view text);
// Identifiers: an optional "+" or "-", then decimal digits, signed 64-bit.
std::optional<std::int64_t> parse_i64_text(std::string_view text);

}  // namespace corvane::cli
