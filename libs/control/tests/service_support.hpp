#pragma once
// A control service over a real store file, and a stand-in scheduler thread
// draining its real command channel: storage actions run the store's own
// writes, the rest answer what the test scripts.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "libs/control/command.hpp"
#include "libs/control/service.hpp"
#include "libs/persistence/store.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane::control::test_support {

using Outcome = std::expected<DaemonActionResult, AppError>;
// Answers an action, or nothing to let the default answer it.
using Script = std::function<std::optional<Outcome>(const DaemonAction&)>;

class TestScheduler {
public:
    TestScheduler(DaemonCommandReceiver receiver, persistence::sqlite::SqliteStore& store);
    ~TestScheduler();
    void script(Script s);
    std::vector<DaemonAction> seen();
    // Results of respond_with, in order.
    std::vector<bool> postponed();

private:
    Outcome handle(const DaemonAction& action);
    persistence::sqlite::SqliteStore& store_;
    std::mutex mutex_;
    Script script_;
    std::vector<DaemonAction> seen_;
    std::vector<bool> postponed_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct ServiceRig {
    // Seeds `devices` devices by one ARP run on eth0 (each a new-device event).
    explicit ServiceRig(int devices = 3, std::uint32_t daemon_ids = 4242,
                        MibCatalogueReads catalogue = MibCatalogueReads::from_store());
    ~ServiceRig();
    std::filesystem::path dir() const { return dir_.path(); }
    std::filesystem::path database() const { return dir_ / "corvane.db"; }
    // The line through the real codec, then the service; a refused line is
    // answered as the server answers it.
    Response answer(const std::string& line, const PeerCredentials& peer);
    Response answer(const std::string& line);  // as root

    corvane::test_support::TempDir dir_;
    std::optional<persistence::sqlite::SqliteStore> store;
    std::shared_ptr<ControlService> service;
    std::unique_ptr<TestScheduler> scheduler;
};

PeerCredentials peer(std::uint32_t uid, std::uint32_t gid, std::vector<std::uint32_t> groups = {});
// "code: message" of an error response, or "ok <kind>".
std::string summary(const Response& response);
// Text of a JSON response body for substring checks.
std::string body(const Response& response);

}  // namespace corvane::control::test_support
