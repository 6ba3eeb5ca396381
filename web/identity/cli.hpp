#pragma once
// The command line of `corvane-web`: `serve` (registered and run through the
// entry the program hands in), `init-admin`, `init-tls`, `import-tls`, help
// and version. Usage errors end with status 2 on standard error; a failed
// subcommand prints "Error: " and its message quoted, and ends with status 1.

#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "libs/sys/version.hpp"
#include "web/identity/tls_identity.hpp"

namespace CLI {
class App;
}

namespace corvane::web {

inline constexpr std::string_view program_name = "corvane-web";
inline constexpr std::string_view program_version = sys::version;
inline constexpr std::string_view program_description = "Unprivileged Corvane web service";

// `serve` lives with the engine: `add` registers the subcommand and its
// options on the program's parser (first, so help lists it first) and `run`
// runs it once the command line has chosen it.
struct ServeEntry {
    std::function<CLI::App*(CLI::App&)> add;
    std::function<std::expected<void, std::string>()> run;
};

struct CliIo {
    std::FILE* out = stdout;
    std::FILE* err = stderr;
    int input = 0;                      // init-admin --password-stdin
    const char* terminal = "/dev/tty";  // init-admin's prompts
};

// Parses `argv` and runs one subcommand; the result is the exit status.
[[nodiscard]] int run_cli(int argc, const char* const* argv, const ServeEntry& serve, const CliIo& io = {});

// "Error: \"…\"\n" with quotes, backslashes and invisible characters escaped,
// so every message is one line.
[[nodiscard]] std::string error_line(std::string_view message);

// The six and four summary lines of init-tls and import-tls.
[[nodiscard]] std::string initialization_summary_text(const std::filesystem::path& directory,
                                                      const tls_identity::TlsInitializationSummary& summary);
[[nodiscard]] std::string import_summary_text(const std::filesystem::path& directory,
                                              const tls_identity::TlsImportSummary& summary);

}  // namespace corvane::web
