/*
 * Builds the whole command line as data: a tree of commands with their arguments, defaults,
 * accepted words and conflicts. Small helpers make one argument or command each, wrappers add a
 * property to an argument and hand it back, and command_tree() nests the results under a root.
 * Arguments are known by dotted ids such as device.list.limit, which conflict entries and lookups
 * through arg() use, so an id and its readers must change together. Commands made with leaf() also
 * receive the shared control arguments.
 */
#include "libs/config/tree.hpp"

#include <utility>

namespace corvane::cli {

// A positional goes by its value name, such as ID; otherwise the long name wins over the short
// one. The output option of local gives --output though it also has -o, and verbose, without a
// long name, gives -v.
std::string ArgSpec::lookup_name() const {
    if (positional) return value_name;
    if (!long_name.empty()) return "--" + long_name;
    return std::string("-") + short_name;
}

// Matches the exact name among direct children only; the first hit wins and nullptr means none.
// The pointer refers into subcommands, so it ends with this CommandSpec or when that vector
// changes.
const CommandSpec* CommandSpec::find(std::string_view sub) const {
    for (const auto& c : subcommands)
        if (c.name == sub) return &c;
    return nullptr;
}

// Searches this command's own arguments by id, not by option name, and does not look at parents:
// verbose is found on the root alone. The pointer has the same lifetime limits as the one from
// find().
const ArgSpec* CommandSpec::arg(std::string_view id) const {
    for (const auto& a : args)
        if (a.id == id) return &a;
    return nullptr;
}

namespace {

// Small constructors keep the table below readable as a table.
ArgSpec positional(std::string id, std::string value_name, std::string help = {}) {
    ArgSpec a;
    a.id = std::move(id);
    a.positional = true;
    a.takes_value = true;
    // Positionals start out required, while option() and flag() do not touch this field.
    a.required = true;
    a.value_name = std::move(value_name);
    a.help = std::move(help);
    return a;
}

ArgSpec option(std::string id, std::string long_name, std::string value_name, std::string help = {}) {
    ArgSpec a;
    a.id = std::move(id);
    a.long_name = std::move(long_name);
    a.takes_value = true;
    a.value_name = std::move(value_name);
    a.help = std::move(help);
    return a;
}

// Does not set takes_value, which is what separates a flag from an option() here.
ArgSpec flag(std::string id, std::string long_name, std::string help = {}) {
    ArgSpec a;
    a.id = std::move(id);
    a.long_name = std::move(long_name);
    a.help = std::move(help);
    return a;
}

// Takes and returns the argument by value, as the other wrappers do, so they nest in either order.
// The separate has_default lets an empty default be told from none.
ArgSpec defaulted(ArgSpec a, std::string value) {
    a.default_value = std::move(value);
    a.has_default = true;
    return a;
}

ArgSpec one_of(ArgSpec a, std::vector<std::string> words) {
    a.accepted = std::move(words);
    return a;
}

// Records the conflict on one side only, and by id rather than long name, so each pair in the
// table is written twice, once from either end. A second call replaces the first: an argument
// holds one conflict.
ArgSpec excluding(ArgSpec a, std::string other) {
    a.conflicts = std::move(other);
    return a;
}

// For commands that do without the shared control arguments. The braces fill CommandSpec by
// position, here and in leaf() and group(), so its field order matters.
CommandSpec command(std::string name, std::string about, std::vector<ArgSpec> args = {}) {
    return CommandSpec{std::move(name), std::move(about), false, std::move(args), {}};
}

// Shared arguments come first: c enters control_leaf() with none of its own, and the caller's are
// appended afterwards. "device show" ends up with control.socket, control.json,
// control.json_lines, device.show.id. Arguments passed here must not reuse --socket, --json or
// --json-lines, which each leaf already has.
CommandSpec leaf(std::string name, std::string about, std::vector<ArgSpec> args = {}) {
    CommandSpec c{std::move(name), std::string{}, false, {}, {}};
    c.about = std::move(about);
    c = builder::control_leaf(std::move(c));
    for (auto& a : args) c.args.push_back(std::move(a));
    return c;
}

// Gives the group no arguments of its own. The help entries that the manual lists under groups are
// not added here.
CommandSpec group(std::string name, std::string about, std::vector<CommandSpec> subcommands) {
    return CommandSpec{std::move(name), std::move(about), false, {}, std::move(subcommands)};
}

// The default stays text, such as "100", and becomes a number only when an extractor reads it. The
// limit of mib list is spelled out with option() instead, as it shows COUNT for its value.
ArgSpec limit(std::string id, std::string value) {
    // No value name: the help shows the identifier in its place.
    return defaulted(option(std::move(id), "limit", ""), std::move(value));
}

// Shared by the device list filter and device update, so a role added here is accepted by both.
// These vectors and the strings below are built at program start, so command_tree() must not be
// called from another file's static initialiser, which could run first.
const std::vector<std::string> role_words = {"unassigned", "router",  "switch", "access-point", "firewall",
                                             "server",     "printer", "client", "iot-device",   "other"};
// Used both to filter device list and as the level given to device monitor.
const std::vector<std::string> level_words = {"observed", "monitored", "critical"};
const std::vector<std::string> event_kinds = {"device_discovered",       "address_changed",
                                              "device_unavailable",      "device_recovered",
                                              "vendor_changed",          "scan_failed",
                                              "device_attachment_moved", "device_attachment_restored",
                                              "lldp_adjacency_lost",     "lldp_adjacency_changed",
                                              "lldp_adjacency_restored"};

// One path for local, daemon, doctor and backup-set restore, so commands run with defaults meet on
// the same database.
const std::string database_default = "/var/lib/corvane/corvane.db";
// A default for setup and doctor only; daemon and local take their path as a required positional.
const std::string config_default = "/etc/corvane/collector.toml";
// The daemon and the commands that connect to it default to this one value; changing it for one
// side alone would keep them from meeting.
const std::string socket_default{default_socket};

CommandSpec device_group() {
    // Prefix for ids only: u + "clear_name" gives device.update.clear_name, while the long name
    // has a hyphen, clear-name. Conflict entries need the underscore form.
    const std::string u = "device.update.";
    return group(
        "device", "Query discovered devices",
        {
            leaf("list", "List, search, filter, and sort devices",
                 {
                     option("device.list.search", "search", "TEXT",
                            "Search names, MACs, addresses, interfaces, vendors, and tags"),
                     option("device.list.tag", "tag", "TAG", "Require an exact device tag"),
                     option("device.list.vendor", "vendor", "TEXT", "Match an assigned IEEE vendor name"),
                     excluding(flag("device.list.online", "online", "Show only reachable devices"),
                               "device.list.offline"),
                     excluding(flag("device.list.offline", "offline", "Show only unreachable devices"),
                               "device.list.online"),
                     one_of(option("device.list.monitoring", "monitoring", "LEVEL"), level_words),
                     one_of(option("device.list.role", "role", "ROLE"), role_words),
                     one_of(defaulted(option("device.list.sort", "sort", "ORDER"), "last-seen"),
                            {"last-seen", "name", "vendor", "state", "role"}),
                     limit("device.list.limit", "100"),
                 }),
            leaf("show", "Show one device", {positional("device.show.id", "ID")}),
            leaf("update", "Update operator-owned device identity fields",
                 {
                     positional(u + "id", "ID"),
                     excluding(option(u + "name", "name", "NAME"), u + "clear_name"),
                     excluding(flag(u + "clear_name", "clear-name"), u + "name"),
                     excluding(option(u + "notes", "notes", "TEXT"), u + "clear_notes"),
                     excluding(flag(u + "clear_notes", "clear-notes"), u + "notes"),
                     excluding(option(u + "management_url", "management-url", "URL"), u + "clear_management_url"),
                     excluding(flag(u + "clear_management_url", "clear-management-url"), u + "management_url"),
                     excluding(flag(u + "pin", "pin"), u + "unpin"),
                     excluding(flag(u + "unpin", "unpin"), u + "pin"),
                     [&] {
                         // Built in a lambda called on the spot because no wrapper sets
                         // repeatable, which lets "--tag a --tag b" gather both values.
                         auto a = excluding(option(u + "tag", "tag", "TAG"), u + "clear_tags");
                         a.repeatable = true;
                         return a;
                     }(),
                     excluding(flag(u + "clear_tags", "clear-tags"), u + "tag"),
                     one_of(option(u + "role", "role", "ROLE"), role_words),
                 }),
            leaf("monitor", "Set availability monitoring policy",
                 {positional("device.monitor.id", "ID"),
                  one_of(positional("device.monitor.level", "LEVEL"), level_words)}),
            leaf("delete", "Delete a device and its collected inventory state",
                 {positional("device.delete.id", "ID"),
                  flag("device.delete.yes", "yes", "Confirm permanent deletion of the device inventory record")}),
        });
}

// Builds neighbors, forwarding and graph, whose arguments match EvidenceListing. The gateways leaf
// is written out by hand because it has no --device.
CommandSpec topology_leaf(const std::string& name, const std::string& about, const std::string& stale_help) {
    // The command name is part of each id: "graph" gives topology.graph.device,
    // topology.graph.include_stale and topology.graph.limit. Renaming a command therefore renames
    // the ids its readers look up.
    const std::string p = "topology." + name + ".";
    return leaf(name, about,
                {option(p + "device", "device", "DEVICE_ID"), flag(p + "include_stale", "include-stale", stale_help),
                 limit(p + "limit", "100")});
}

}  // namespace

namespace builder {

// Puts the shared arguments ahead of those the command already has, keeping the latter in order,
// and marks the command. The ids are the same in every leaf, which works because arg() searches a
// single command.
CommandSpec control_leaf(CommandSpec command) {
    std::vector<ArgSpec> args = {
        defaulted(option("control.socket", "socket", "SOCKET"), socket_default),
        excluding(flag("control.json", "json", "Emit stable JSON output"), "control.json_lines"),
        excluding(flag("control.json_lines", "json-lines", "Emit stable JSON Lines output"), "control.json"),
    };
    for (auto& a : command.args) args.push_back(std::move(a));
    command.args = std::move(args);
    command.control_leaf = true;
    return command;
}

}  // namespace builder

// Builds a new tree on each call and returns it by value. Keep the result in a variable while
// using pointers from find() or arg(); taken from a temporary, they dangle once the statement
// ends.
CommandSpec command_tree() {
    CommandSpec root = command(std::string(program_name), std::string(program_about));
    // Filled in by hand since no helper sets a short name or counting. It belongs to the root's
    // own arguments and takes no value; -vv counts as 2.
    ArgSpec verbose;
    verbose.id = "verbose";
    verbose.short_name = 'v';
    verbose.counted = true;
    verbose.repeatable = true;
    verbose.help = "verbosity level -v -vv -vvv";
    root.args.push_back(verbose);

    // positional() already makes this required; one_or_more then lets it take several files, as in
    // "mib validate b.mib a.mib".
    auto mib_files = positional("mib.validate.files", "FILE", "MIB source files to parse and resolve together");
    mib_files.one_or_more = true;
    auto rollback = option("backup_set.restore.rollback", "rollback", "FILE",
                           "New path in the live database directory that will retain the previous database");
    // No other option in the tree is marked required. This one has no default either, so restore
    // has to be told where the previous database goes.
    rollback.required = true;
    auto local_output =
        option("local.output", "output", "JSONL_FILE", "Diagnostic mode: append JSON Lines instead of using SQLite");
    // Adds -o beside --output, since option() sets only the long name.
    local_output.short_name = 'o';

    // Order here shows in the manual, which walks the tree depth first and so begins with config
    // and config reload. Groups may mix leaf() and command(): mib list is a control request, but
    // mib validate and both backup-set commands use command() and bring their own --json. Turning
    // one of those into a leaf() would give it --json twice.
    root.subcommands = {
        group("config", "Manage the local collector configuration",
              {leaf("reload", "Validate and reload collector configuration"),
               leaf("apply", "Atomically apply collector configuration",
                    {positional("config.apply.path", "TOML_FILE")})}),
        group("notification", "Manage outbound notification providers",
              {leaf("test", "Send a provider test message",
                    {one_of(positional("notification.test.provider", "PROVIDER"), {"email", "smtp", "telegram"})})}),
        group(
            "mib", "Inspect administrator-supplied SNMP MIB definitions",
            {command("validate", "Validate a complete local MIB dependency set without installing it",
                     {mib_files, flag("mib.validate.json", "json", "Emit a stable JSON validation report")}),
             leaf("list", "List installed MIB bundles", {defaulted(option("mib.list.limit", "limit", "COUNT"), "100")}),
             leaf("enable", "Enable an installed bundle for future profile eligibility",
                  {positional("mib.enable.digest", "SHA256")}),
             leaf("disable", "Disable an installed bundle without removing it",
                  {positional("mib.disable.digest", "SHA256")})}),
        group("backup-set", "Verify or restore a versioned Corvane appliance backup set offline",
              {command("verify", "Verify paths, checksums, MIB assets, and SQLite integrity",
                       {positional("backup_set.verify.path", "DIRECTORY"),
                        flag("backup_set.verify.json", "json", "Emit a stable JSON verification summary")}),
               command("restore", "Restore verified SQLite and immutable MIB assets while the daemon is stopped",
                       {positional("backup_set.restore.path", "DIRECTORY"),
                        defaulted(option("backup_set.restore.database", "database", "FILE"), database_default),
                        defaulted(option("backup_set.restore.mib_library", "mib-library", "DIRECTORY"),
                                  "/var/lib/corvane/mibs"),
                        rollback, defaulted(option("backup_set.restore.socket", "socket", "SOCKET"), socket_default),
                        flag("backup_set.restore.json", "json", "Emit a stable JSON restore summary")})}),
        command(
            "local", "Run recurring local collection directly",
            {positional("local.config", "COLLECTOR_CONFIG", "Path to the local collector TOML configuration"),
             defaulted(option("local.database", "database", "SQLITE_FILE", "Store scan runs in this SQLite database"),
                       database_default),
             local_output}),
        command("daemon", "Run the authoritative local collector and control service",
                {positional("daemon.config", "COLLECTOR_CONFIG", "Path to the local collector TOML configuration"),
                 defaulted(option("daemon.database", "database", "SQLITE_FILE"), database_default),
                 defaulted(option("daemon.socket", "socket", "SOCKET"), socket_default),
                 defaulted(option("daemon.backup_directory", "backup-directory", "DIRECTORY"),
                           "/var/lib/corvane/backups")}),
        command("setup", "Guided local-appliance commissioning",
                {defaulted(option("setup.config", "config", "COLLECTOR_CONFIG"), config_default),
                 defaulted(option("setup.socket", "socket", "SOCKET"), socket_default),
                 flag("setup.force", "force", "Replace an existing config when the daemon is stopped")}),
        command("doctor", "Diagnose local appliance configuration and service health",
                {defaulted(option("doctor.config", "config", "COLLECTOR_CONFIG"), config_default),
                 defaulted(option("doctor.database", "database", "SQLITE_FILE"), database_default),
                 defaulted(option("doctor.socket", "socket", "SOCKET"), socket_default),
                 defaulted(option("doctor.service", "service", "SYSTEMD_UNIT"), "corvane-local.service"),
                 excluding(flag("doctor.json", "json", "Emit stable JSON output"), "doctor.json_lines"),
                 excluding(flag("doctor.json_lines", "json-lines", "Emit stable JSON Lines output"), "doctor.json")}),
        command("wait-ready", "Wait for the daemon control service to accept requests",
                {defaulted(option("wait_ready.socket", "socket", "SOCKET"), socket_default),
                 defaulted(option("wait_ready.timeout", "timeout-seconds", "SECONDS"), "10")}),
        group("generate", "Generate shell integration and documentation",
              {command("completions", "Write shell completions to standard output",
                       {one_of(positional("generate.completions.shell", "SHELL"),
                               {"zsh", "bash", "fish", "powershell", "elvish"})}),
               command("man", "Write a roff manual page to standard output")}),
        leaf("status", "Show daemon and database health"),
        device_group(),
        group("topology", "Inspect topology evidence",
              {leaf("gateways", "List likely-gateway default-route evidence",
                    {flag("topology.gateways.include_stale", "include-stale",
                          "Include routes no longer present in the active snapshot"),
                     limit("topology.gateways.limit", "100")}),
               topology_leaf("neighbors", "List direct LLDP neighbor evidence",
                             "Include LLDP claims absent from the latest complete snapshot"),
               topology_leaf("forwarding", "List BRIDGE-MIB MAC forwarding evidence",
                             "Include forwarding claims absent from the latest complete snapshot"),
               topology_leaf("graph", "Show persisted evidence-backed topology relationships",
                             "Include relationships with no active supporting evidence")}),
        group("event", "Query and acknowledge monitoring events",
              {leaf("list", "List recent events",
                    {limit("event.list.limit", "100"), option("event.list.device", "device", "DEVICE_ID"),
                     option("event.list.before", "before", "EVENT_ID"),
                     one_of(option("event.list.kind", "kind", "KIND"), event_kinds),
                     one_of(option("event.list.severity", "severity", "SEVERITY"), {"info", "warning", "critical"}),
                     excluding(flag("event.list.acknowledged", "acknowledged"), "event.list.unacknowledged"),
                     excluding(flag("event.list.unacknowledged", "unacknowledged"), "event.list.acknowledged")}),
               leaf("acknowledge", "Acknowledge one monitoring event",
                    {positional("event.acknowledge.id", "ID"),
                     defaulted(option("event.acknowledge.by", "by", "IDENTITY"), "local-cli")})}),
        group("scan", "Query scan activity",
              {leaf("history", "Show recent scans", {limit("scan.history.limit", "20")}),
               leaf("run", "Request an immediate scan")}),
        group("storage", "Inspect and maintain bounded appliance storage",
              {leaf("status", "Show retention policy, database utilization, and maintenance status"),
               leaf("profile", "Select a predefined bounded retention profile",
                    {one_of(positional("storage.profile.name", "PROFILE"), {"compact", "default", "extended"})}),
               leaf("prune", "Run bounded retention and incremental vacuum maintenance")}),
        group("oui", "Manage IEEE MAC assignment vendor data",
              {leaf("status", "Show registry status"),
               leaf("update", "Download and atomically activate current IEEE registries")}),
        leaf("backup", "Create a consistent online database or versioned appliance backup set",
             {flag("backup.appliance_set", "appliance-set",
                   "Create a directory containing SQLite, MIB assets, manifest, and checksums"),
              positional("backup.name", "NAME",
                         "New file or backup-set directory name in the daemon backup directory")}),
    };
    return root;
}

}  // namespace corvane::cli
