/*
 * Runs a control service inside the benchmark's process on two threads: one serves the socket, the
 * other takes forwarded commands from a channel and answers them. The service holds the channel's
 * sending end, so its lifetime decides when the second thread ends, and the destructor depends on
 * that order.
 */
#include "bench/seed/in_process_daemon.hpp"

#include <chrono>

#include "libs/control/server.hpp"
#include "libs/persistence/reader.hpp"
#include "libs/sys/version.hpp"

namespace corvane::bench {

// The store and the socket are both opened before any thread starts, so a failure returns a
// message with nothing to stop.
std::expected<std::unique_ptr<InProcessDaemon>, std::string> InProcessDaemon::start(Options options) {
    auto reader = persistence::sqlite::SqliteReader::open(options.database);
    if (!reader) return std::unexpected("cannot open the store: " + reader.error().message());
    auto server = control::ControlServer::bind(options.socket);
    if (!server) return std::unexpected("cannot bind the control socket: " + server.error().message());
    std::unique_ptr<InProcessDaemon> daemon(new InProcessDaemon);
    // Read now, because the reader is moved into the service just below.
    daemon->readers_ = reader->pool_size();
    auto [tx, rx] = control::command_channel(control::daemon_command_capacity);
    daemon->service_ = control::ControlService::with_mib_install(
        std::move(*reader), std::move(tx), options.euid, options.egid, std::move(options.paths),
        std::string(sys::version), control::MibCatalogueReads::from_store());
    // A timeout after 250 ms only loops again; the thread returns when the channel reports that it
    // is disconnected.
    daemon->scheduler_ = std::thread([rx = std::move(rx), answer = std::move(options.answer)]() mutable {
        while (true) {
            auto command = rx.recv_timeout(std::chrono::milliseconds(250));
            if (!command) {
                if (command.error() == control::RecvError::disconnected) return;
                continue;
            }
            if (answer) std::move(*command).respond_with(answer);
        }
    });
    // The raw pointer stays valid because the object lives on the heap, cannot be copied, and
    // joins this thread in its destructor.
    daemon->control_ = std::thread(
        [d = daemon.get(), srv = std::move(*server)]() mutable { (void)std::move(srv).serve(d->service_, d->stop_); });
    return daemon;
}

InProcessDaemon::~InProcessDaemon() {
    // The flag is set before the join because serve was given it to know when to stop. The control
    // thread must be finished before service_ is released, as it uses the service until then.
    stop_ = true;
    control_.join();
    // The scheduler ends once the service, which holds the channel's sender, is gone.
    service_.reset();
    scheduler_.join();
}

}  // namespace corvane::bench
