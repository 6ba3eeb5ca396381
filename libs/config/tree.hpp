#pragma once
// The command tree of `corvane` as one declarative table. The CLI11 builder,
// the manual page and the shell completions are all generated from it, so a
// command or option is described exactly once.

#include <string>
#include <string_view>
#include <vector>

namespace corvane::cli {

inline constexpr std::string_view program_name = "corvane";
inline constexpr std::string_view default_socket = "/run/corvane/corvane.sock";

struct ArgSpec {
    std::string id;             // dotted identifier the extractors read ("device.list.limit")
    std::string long_name;      // typed with two dashes; empty when none
    char short_name = 0;        // typed with one dash; 0 when none
    bool positional = false;    // numbered in insertion order
    bool takes_value = false;   // false: a flag
    std::string value_name;     // shown in help; empty: the identifier is shown
    std::string default_value;  // meaningful when has_default
    bool has_default = false;
    std::vector<std::string> accepted;  // exact words; empty: anything
    bool required = false;
    bool repeatable = false;   // every value kept, in order
    bool one_or_more = false;  // a positional taking at least one value
    bool counted = false;      // a flag whose number of occurrences matters
    std::string conflicts;     // identifier of the excluded argument
    std::string help;

    // The name CLI11 knows the argument by.
    std::string lookup_name() const;
};

struct CommandSpec {
    std::string name;
    std::string about;
    bool control_leaf = false;
    std::vector<ArgSpec> args;
    std::vector<CommandSpec> subcommands;

    const CommandSpec* find(std::string_view sub) const;
    const ArgSpec* arg(std::string_view id) const;
};

inline constexpr std::string_view help_command = "help";
inline constexpr std::string_view help_about = "Prints this message or the help of the given subcommand(s)";
inline constexpr std::string_view help_flag_text = "Prints help information";
inline constexpr std::string_view version_flag_text = "Prints version information";
inline constexpr std::string_view program_author = "Corvane maintainers";
inline constexpr std::string_view program_about = "Corvane local network monitoring appliance";

namespace builder {
// The control option set (socket, json, json-lines) put in front of the
// command's own arguments.
CommandSpec control_leaf(CommandSpec command);
}  // namespace builder

// The whole tree, top-level command first. Built afresh on every call.
CommandSpec command_tree();

}  // namespace corvane::cli
