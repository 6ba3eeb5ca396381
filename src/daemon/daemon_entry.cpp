#include <unistd.h>

#include <cstdio>

#include <spdlog/spdlog.h>

#include "src/bodies.hpp"
#include "src/daemon/daemon.hpp"

namespace corvane {

AppResult run_daemon(const cli::DaemonMode& mode) {
    auto result = daemon::run(mode);
    // A registry download or a connection thread may still run; exit handlers
    // (OpenSSL's among them) must not run under them, so the process ends here.
    int status = 0;
    if (!result) {
        std::string line = result.error().message() + "\n";
        std::fputs(line.c_str(), stderr);
        status = 1;
    }
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
    std::fflush(nullptr);
    ::_exit(status);
}

}  // namespace corvane
