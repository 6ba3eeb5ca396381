#pragma once
// The CLI11 application built from the command table, and one parse of the
// process arguments. CLI11 itself stays out of this header.

#include <cstddef>
#include <expected>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace CLI {
class App;
}

namespace corvane::cli {

namespace builder {
// A complete, fresh CLI11 tree for `corvane` carrying `version`.
std::unique_ptr<CLI::App> app(std::string_view version);
}  // namespace builder

// What one parse found: the command words chosen and the arguments of the
// commands along that path, by identifier, with defaults applied.
struct ParsedArgs {
    std::vector<std::string> path;  // {"device", "list"}; empty for no command
    std::map<std::string, std::vector<std::string>, std::less<>> values;
    std::map<std::string, std::size_t, std::less<>> counts;  // occurrences typed

    bool is(std::initializer_list<std::string_view> words) const;
    bool given(std::string_view id) const;
    std::size_t count(std::string_view id) const;
    // The (last) value, or the default; nothing when neither.
    std::optional<std::string> value(std::string_view id) const;
    std::vector<std::string> all(std::string_view id) const;
};

// Parses `args` (without the program name). Help, the help subcommand and
// version are printed on `out` and answered with status 0; a usage error is
// printed on `err` and answered with status 1.
std::expected<ParsedArgs, int> parse_arguments(std::string_view version, const std::vector<std::string>& args,
                                               std::ostream& out, std::ostream& err);

// The help text of the command at `path` (empty: the top level), as the help
// flag prints it; an error text when the parser fails or no such command.
std::expected<std::string, std::string> help_text(std::string_view version, const std::vector<std::string>& path);

}  // namespace corvane::cli
