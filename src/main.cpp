// The `corvane` program: reads the verbosity, starts logging, and runs the
// body of the first command family that recognises the command line.

#include <signal.h>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "libs/config/builder.hpp"
#include "libs/config/modes.hpp"
#include "libs/config/tree.hpp"
#include "libs/sys/version.hpp"
#include "src/bodies.hpp"
#include "src/control/commands.hpp"
#include "src/files.hpp"
#include "src/logging.hpp"

namespace {

using namespace corvane;

AppResult dispatch(const cli::Args& args) {
    const auto v = sys::version;
    if (auto m = cli::get_daemon_mode(v, args)) return run_daemon(*m);
    if (auto m = cli::get_control_mode(v, args)) return commands::run(*m);
    if (auto m = cli::get_setup_mode(v, args)) return commissioning::run(*m);
    if (auto m = cli::get_doctor_mode(v, args)) return doctor::run(*m);
    if (auto m = cli::get_wait_ready_mode(v, args)) return commands::wait_ready(*m);
    if (auto m = cli::get_generate_mode(v, args)) return run_generate(*m);
    if (auto m = cli::get_mib_validate_mode(v, args)) return run_mib_validation(*m);
    if (auto m = cli::get_backup_verify_mode(v, args)) return run_backup_verification(*m);
    if (auto m = cli::get_backup_restore_mode(v, args)) return run_backup_restore(*m);
    if (auto m = cli::get_local_mode(v, args)) return run_local(*m);
    return std::unexpected(AppError::error("no command specified; run `corvane --help` to list appliance commands"));
}

}  // namespace

int main(int argc, char** argv) {
    // A closed reader shows up as EPIPE on the write, not as a killed process.
    ::signal(SIGPIPE, SIG_IGN);
    cli::Args args(argv + (argc > 0 ? 1 : 0), argv + argc);
    // Help and version texts are kept and written below, so that a write
    // that fails ends with an I/O error like every other output.
    std::ostringstream shown;
    auto parsed = cli::parse_arguments(sys::version, args, shown, std::cerr);
    if (!parsed) {
        if (auto written = write_stdout(shown.str()); !written) {
            std::string line = written.error().message() + "\n";
            std::fputs(line.c_str(), stderr);
            return 1;
        }
        return parsed.error() == 0 ? 0 : 1;
    }
    logging::init(static_cast<unsigned>(parsed->count("verbose")), "corvane");
    auto result = dispatch(args);
    if (!result) {
        std::string line = result.error().message() + "\n";
        std::fputs(line.c_str(), stderr);
        return 1;
    }
    return 0;
}
