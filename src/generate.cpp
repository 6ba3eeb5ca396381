#include <cstdio>
#include <mutex>

#include "libs/config/generate.hpp"
#include "libs/config/tree.hpp"
#include "src/bodies.hpp"
#include "src/files.hpp"

namespace corvane {

AppResult run_generate(const cli::GenerateMode& mode) {
    // One writer at a time on standard output for the whole page or script.
    static std::mutex stdout_lock;
    std::lock_guard guard(stdout_lock);
    cli::WriteFn out = [](std::string_view bytes) -> std::expected<void, std::string> {
        auto written = write_stdout(bytes);
        if (!written) return std::unexpected(written.error().text());
        return {};
    };
    if (std::holds_alternative<cli::GenerateMode::Man>(mode.what)) {
        auto written = cli::write_man(cli::VERSION, out);
        if (!written) return std::unexpected(AppError::error(written.error()));
        return {};
    }
    const auto& shell = std::get<cli::GenerateMode::Completions>(mode.what).shell;
    auto script = cli::completion_script(shell);
    if (!script) return std::unexpected(AppError::error(script.error()));
    return write_stdout(*script);
}

}  // namespace corvane
