/*
 * Runs the control service without a socket or a real daemon, for tests that call it directly. A
 * request line is decoded and handed to the service; a change that needs the daemon travels over
 * the command channel to a thread, which answers it from a script or with built-in results. The
 * service reads through its own reader while that thread writes through the store, both on one
 * database file. What the thread records is shared with the test under a mutex. The service has to
 * go before the thread, and the thread before the store.
 */
#include "libs/control/tests/service_support.hpp"

#include <unistd.h>

#include <fmt/format.h>
#include <stdexcept>

#include "libs/collector/scan_run.hpp"
#include "libs/persistence/reader.hpp"

namespace corvane::control::test_support {

// The thread owns the receiving end, which is why the lambda is mutable. It wakes at least every
// 20 ms to look at stop_, and ends early once the channel is disconnected. The store is kept by
// reference and must outlive this object.
TestScheduler::TestScheduler(DaemonCommandReceiver receiver, persistence::sqlite::SqliteStore& store) : store_(store) {
    thread_ = std::thread([this, rx = std::move(receiver)]() mutable {
        while (!stop_) {
            auto command = rx.recv_timeout(std::chrono::milliseconds(20));
            if (!command) {
                if (command.error() == RecvError::disconnected) return;
                continue;
            }
            bool moved = std::move(*command).respond_with([this](const DaemonAction& a) { return handle(a); });
            // Locked only after respond_with() has returned, because handle() takes the same mutex
            // while the command is being answered.
            std::lock_guard lock(mutex_);
            postponed_.push_back(moved);
        }
    });
}

// The thread must be joined before the members it uses are destroyed. It finishes the command in
// hand and otherwise notices the flag within about 20 ms; commands still queued are not handled.
TestScheduler::~TestScheduler() {
    stop_ = true;
    thread_.join();
}

// Takes effect with the next command; one already being handled keeps the copy it took.
void TestScheduler::script(Script s) {
    std::lock_guard lock(mutex_);
    script_ = std::move(s);
}

std::vector<DaemonAction> TestScheduler::seen() {
    std::lock_guard lock(mutex_);
    return seen_;
}

std::vector<bool> TestScheduler::postponed() {
    std::lock_guard lock(mutex_);
    return postponed_;
}

// Runs on the scheduler's thread. The action is recorded before it is tried, so seen() also lists
// those that fail. A script has the first say, and an empty result from it falls through to the
// built-in answers below.
Outcome TestScheduler::handle(const DaemonAction& action) {
    Script script;
    {
        std::lock_guard lock(mutex_);
        seen_.push_back(action);
        // Copied so that the script runs without the lock and may itself call seen() or script().
        script = script_;
    }
    if (script)
        if (auto scripted = script(action)) return *scripted;
    if (auto* p = std::get_if<action::StorageProfileUpdate>(&action)) {
        auto status = store_.update_retention_profile(p->profile);
        if (!status) return std::unexpected(AppError::error(status.error().message()));
        // Integer division rounds down to whole MiB: a ceiling of 10,000,000 bytes would read as
        // 9.
        return DaemonActionResult{"storage_profile_update",
                                  fmt::format("set storage profile to {} ({} MiB ceiling)", json::enum_text(p->profile),
                                              status->configured_maximum_bytes / 1'048'576),
                                  std::nullopt, std::nullopt};
    }
    if (std::holds_alternative<action::StoragePrune>(action)) {
        auto status = store_.run_storage_maintenance(32, 256);
        if (!status) return std::unexpected(AppError::error(status.error().message()));
        return DaemonActionResult{"storage_prune",
                                  fmt::format("storage maintenance removed {} rows{}", status->last_rows_removed,
                                              status->more_eligible ? "; more eligible rows remain" : ""),
                                  std::nullopt, std::nullopt};
    }
    // A fixed answer that never touches the store.
    if (std::holds_alternative<action::SnmpConfiguration>(action))
        return DaemonActionResult{"snmp_configuration", "loaded 1 collector interface(s)", std::nullopt,
                                  std::vector<SnmpInterfaceStatus>{{"eth0", true, 161, 300}}};
    return DaemonActionResult{"scripted", "done", std::nullopt, std::nullopt};
}

// Seeds a store with `devices` devices and wires reader, channel, service and scheduler together.
// daemon_ids serves as both user and group id of the daemon. Failures throw, since the fatal
// assertions of GoogleTest cannot be used in a constructor.
ServiceRig::ServiceRig(int devices, std::uint32_t daemon_ids, MibCatalogueReads catalogue)
    : dir_(corvane::test_support::TempDir::create("control-service").value()) {
    auto opened = persistence::sqlite::SqliteStore::open_internal(database());
    if (!opened) throw std::runtime_error(opened.error().message());
    store.emplace(std::move(*opened));
    collector::ScanRun run;
    run.interface = "eth0";
    run.collector = collector::CollectorKind::arp;
    // Now, so that retention after the run keeps it.
    run.finished_at_unix_ms = unix_time_ms();
    run.started_at_unix_ms = run.finished_at_unix_ms - 1000;
    for (int i = 1; i <= devices; ++i) {
        collector::ArpObservation o;
        o.interface = "eth0";
        o.ipv4_address = fmt::format("198.51.100.{}", i);
        // Two hex digits hold up to 255, so `devices` must not exceed that: device 10 ends in 0a,
        // but 256 would give three digits.
        o.mac_address = fmt::format("02:00:00:00:00:{:02x}", i);
        o.rtt_ms = 1;
        run.observations.push_back(o);
    }
    if (auto published = store->publish(std::move(run)); !published)
        throw std::runtime_error(published.error().message());
    auto reader = persistence::sqlite::SqliteReader::open(database());
    if (!reader) throw std::runtime_error(reader.error().message());
    auto [tx, rx] = command_channel(daemon_command_capacity);
    ServicePaths paths{dir_ / "backups", dir_ / "mibs", dir_ / "mib-imports", dir_ / "validator"};
    service = ControlService::with_mib_install(std::move(*reader), std::move(tx), daemon_ids, daemon_ids,
                                               std::move(paths), "2.30.0-alpha.2", std::move(catalogue));
    scheduler = std::make_unique<TestScheduler>(std::move(rx), *store);
}

ServiceRig::~ServiceRig() {
    // The service holds the only sender: release it before the scheduler stops.
    service.reset();
    scheduler.reset();
}

// Skips the socket but keeps its framing, hence the added newline. A line that does not decode is
// answered as invalid_request here and never reaches the service.
Response ServiceRig::answer(const std::string& line, const PeerCredentials& p) {
    auto request = decode_request(line + "\n");
    if (!request) return Response::error(ErrorCode::invalid_request, request.error());
    return service->execute(*request, p);
}

Response ServiceRig::answer(const std::string& line) { return answer(line, peer(0, 0)); }

// The process id is the real one of the test program; user, group and supplementary groups are
// whatever the test claims.
PeerCredentials peer(std::uint32_t uid, std::uint32_t gid, std::vector<std::uint32_t> groups) {
    return PeerCredentials{std::move(groups), static_cast<std::uint32_t>(::getpid()), uid, gid};
}

// Gives "code: message" for an error and "ok" with the kind of data otherwise, as in "ok
// device_page", so a test can compare one short string.
std::string summary(const Response& response) {
    if (auto* e = response.protocol_error()) return e->code + ": " + e->message;
    return "ok " + std::string(kind_tag(*response.data()));
}

std::string body(const Response& response) { return encode_response(response); }

}  // namespace corvane::control::test_support
