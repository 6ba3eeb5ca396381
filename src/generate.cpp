/*
 * Prints the man page or a shell completion script, as the alternative held in mode.what decides.
 * The man page goes out through a callback, while the script is built first and then written.
 */
#include <cstdio>
#include <mutex>

#include "libs/config/generate.hpp"
#include "libs/config/tree.hpp"
#include "libs/sys/expected.hpp"
#include "libs/sys/version.hpp"
#include "src/bodies.hpp"
#include "src/files.hpp"

namespace corvane {

AppResult run_generate(const cli::GenerateMode& mode) {
    // One writer at a time on standard output for the whole page or script.
    static std::mutex stdout_lock;
    std::lock_guard guard(stdout_lock);
    cli::WriteFn out = [](std::string_view bytes) -> std::expected<void, std::string> {
        CORVANE_TRY_VOID_MAP(write_stdout(bytes), [](const AppError& e) { return e.text(); });
        return {};
    };
    if (std::holds_alternative<cli::GenerateMode::Man>(mode.what)) {
        CORVANE_TRY_VOID_MAP(cli::write_man(sys::version, out), AppError::error);
        return {};
    }
    // std::get throws if another alternative is held, so a new kind of output needs its own branch
    // before this line.
    const auto& shell = std::get<cli::GenerateMode::Completions>(mode.what).shell;
    CORVANE_TRY_MAP(auto script, cli::completion_script(shell), AppError::error);
    return write_stdout(script);
}

}  // namespace corvane
