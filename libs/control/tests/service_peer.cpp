// Test-only program for the two-user tests: `serve STATE_DIR SOCKET` runs the
// control service as whoever starts it (over a store seeded in STATE_DIR,
// with a stand-in scheduler that deletes devices), `ask SOCKET LINE` sends
// one request and prints "code: message" or "ok kind".

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "libs/collector/scan_run.hpp"
#include "libs/control/client.hpp"
#include "libs/control/service.hpp"
#include "libs/control/tests/service_support.hpp"

namespace {

// Set by the signal handler and watched by the server's loop in serve(), which receives it by
// reference.
std::atomic<bool> stop{false};

void on_term(int) { stop = true; }

using namespace corvane;
using namespace corvane::control;

// Seeds the store, binds the socket and serves until SIGTERM. Returns 0 after an orderly stop and
// 1 when a step fails, and this becomes the exit status that the lab test checks.
int serve(const std::filesystem::path& state, const std::filesystem::path& socket) {
    auto opened = persistence::sqlite::SqliteStore::open_internal(state / "corvane.db");
    if (!opened) return std::fprintf(stderr, "%s\n", opened.error().message().c_str()), 1;
    auto& store = *opened;
    collector::ScanRun run;
    run.interface = "eth0";
    run.finished_at_unix_ms = unix_time_ms();
    run.started_at_unix_ms = run.finished_at_unix_ms - 1000;
    // Three devices with distinct IPv4 and MAC addresses; the lab test deletes id 1 and expects
    // two to remain.
    for (int i = 1; i <= 3; ++i) {
        collector::ArpObservation o;
        o.interface = "eth0";
        o.ipv4_address = fmt::format("198.51.100.{}", i);
        o.mac_address = fmt::format("02:00:00:00:00:{:02x}", i);
        o.rtt_ms = 1;
        run.observations.push_back(o);
    }
    if (auto p = store.publish(std::move(run)); !p) return std::fprintf(stderr, "%s\n", p.error().message().c_str()), 1;
    auto reader = persistence::sqlite::SqliteReader::open(state / "corvane.db");
    if (!reader) return 1;
    auto server = ControlServer::bind(socket);
    if (!server) return std::fprintf(stderr, "%s\n", server.error().message().c_str()), 1;
    auto [tx, rx] = command_channel(daemon_command_capacity);
    // The ids of the running process become the ones that peers are measured against, so started
    // as user and group 4242 the service authorizes changes by 4242.
    auto service = ControlService::with_mib_install(
        std::move(*reader), std::move(tx), ::geteuid(), ::getegid(),
        ServicePaths{state / "backups", state / "mibs", state / "imports", state / "validator"}, "2.30.0-alpha.2",
        MibCatalogueReads::from_store());
    auto scheduler = std::make_unique<control::test_support::TestScheduler>(std::move(rx), store);
    // Handles deletions only. An empty optional hands the action back to the scheduler's built-in
    // answers.
    scheduler->script([&store](const DaemonAction& a) -> std::optional<control::test_support::Outcome> {
        auto* del = std::get_if<action::DeviceDelete>(&a);
        if (!del) return std::nullopt;
        auto* st = store.connection().prepare("DELETE FROM devices WHERE id = ?1").value();
        if (!st->bind(1, del->id) || !st->step()) return std::unexpected(AppError::error("delete failed"));
        return DaemonActionResult{"device_delete", fmt::format("deleted device {}", del->id), std::nullopt,
                                  std::nullopt};
    });
    ::signal(SIGTERM, on_term);
    // The parent waits for this line, so the socket is bound and the SIGTERM handler installed
    // before it is printed.
    std::printf("ready\n");
    // Standard output is a pipe under the test and would be buffered; without the flush the parent
    // would keep waiting.
    std::fflush(stdout);
    auto served = std::move(*server).serve(service, stop);
    // The service holds the sending end of the channel and is dropped first, then the scheduler,
    // whose thread uses the store. The store goes last, when the function returns.
    service.reset();
    scheduler.reset();
    return served ? 0 : 1;
}

// Returns 0 for any response, including a refusal such as "unauthorized: ...", 1 when the exchange
// fails and 2 when the line is not a valid request. The line is decoded here first, so a malformed
// one never reaches the daemon.
int ask(const std::filesystem::path& socket, const std::string& line) {
    auto request = decode_request(line + "\n");
    if (!request) return 2;
    // Not a test of the time-out: one no loaded machine reaches.
    auto response = ControlClient(socket, std::chrono::seconds(60)).request(*request);
    if (!response) {
        std::printf("%s\n", response.error().message().c_str());
        return 1;
    }
    std::printf("%s\n", control::test_support::summary(*response).c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Both modes take exactly two operands, which makes argc 4 with the program name and the mode.
    // Anything else prints the usage and returns 2.
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "serve" && argc == 4) return serve(argv[2], argv[3]);
    if (mode == "ask" && argc == 4) return ask(argv[2], argv[3]);
    std::fprintf(stderr, "usage: service_peer serve STATE SOCKET | ask SOCKET LINE\n");
    return 2;
}
