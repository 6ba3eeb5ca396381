#pragma once
// The manual page and the shell completion scripts, both made from the
// command table.

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::cli {

// Where generated text goes: a write that fails answers its error text.
using WriteFn = std::function<std::expected<void, std::string>(std::string_view)>;

// The roff manual page, written section by section.
std::expected<void, std::string> write_man(std::string_view version, const WriteFn& out);

// The ".SS" sections of every subcommand below the command at `path`,
// depth-first, each section followed by those of its own subcommands.
std::expected<void, std::string> write_subcommand_help(const WriteFn& out, std::string_view version,
                                                       const std::vector<std::string>& path);

// A help text as roff lines: a leading "." or "'" guarded with "\&", every
// "-" written "\-", a carriage return before a line feed dropped.
std::string escape_help_lines(std::string_view text);

inline constexpr std::string_view shells[] = {"zsh", "bash", "fish", "powershell", "elvish"};

// The completion script for one of shells; an error text for another name.
std::expected<std::string, std::string> completion_script(std::string_view shell);

}  // namespace corvane::cli
