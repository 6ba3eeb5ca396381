#include "libs/sys/signals.hpp"

#include <signal.h>

#include <cerrno>

#include "libs/sys/os_error.hpp"

namespace corvane::sys {

namespace {

// The handlers can only reach a static; it points at the shared flag, which
// is kept alive for the process's lifetime once installed.
std::atomic<bool>* g_stop = nullptr;

extern "C" void on_stop_signal(int) {
    if (g_stop != nullptr) g_stop->store(true, std::memory_order_relaxed);
}

}  // namespace

std::expected<std::shared_ptr<std::atomic<bool>>, AppError> install_cancellation_handlers() {
    static auto flag = std::make_shared<std::atomic<bool>>(false);
    g_stop = flag.get();
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    for (int signal_number : {SIGINT, SIGTERM}) {
        if (sigaction(signal_number, &action, nullptr) != 0)
            return std::unexpected(AppError::error("could not install signal handler: " + last_os_error_text()));
    }
    return flag;
}

}  // namespace corvane::sys
