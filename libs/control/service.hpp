#pragma once
// The control service: answers every request of the control socket. Queries
// run on the connection's thread against the read-only store connection
// (one at a time, behind the reader mutex); changes go to the scheduler
// thread over the daemon command channel; backups and MIB bundle
// installation do their file work on the connection's thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "libs/control/command.hpp"
#include "libs/control/error.hpp"
#include "libs/control/protocol.hpp"
#include "libs/control/server.hpp"
#include "libs/persistence/reader.hpp"
#include "libs/records/mib_bundle.hpp"

namespace corvane::mib::library {
struct InstalledManifest;
}

namespace corvane::control {

// A mutex whose holder's abnormal end (an exception unwinding through the
// guard) marks it poisoned for good. Locking a poisoned mutex still works;
// the caller then lets go at once and refuses with its own text.
class PoisonMutex {
public:
    class Guard {
    public:
        explicit Guard(PoisonMutex& m) : owner_(&m), lock_(m.mutex_), unwinding_(std::uncaught_exceptions()) {}
        Guard(Guard&&) noexcept = default;
        Guard& operator=(Guard&&) noexcept = default;
        ~Guard() {
            if (owner_ && lock_.owns_lock() && std::uncaught_exceptions() > unwinding_) owner_->poisoned_ = true;
        }

    private:
        PoisonMutex* owner_;
        std::unique_lock<std::mutex> lock_;
        int unwinding_;
    };

    // The held mutex, or `refusal` (repository error) when it is poisoned.
    std::expected<Guard, ControlError> lock(std::string_view refusal);
    bool poisoned() const { return poisoned_; }

private:
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
};

using persistence::sqlite::SqliteReader;
using persistence::sqlite::StoreResult;

// A catalogue read: a callable, never a pointer (a null one would leave the
// MIB bundle commands without an answer).
template <class F>
concept MibBundleLookup =
    !std::is_pointer_v<F> &&
    std::is_invocable_r_v<StoreResult<std::optional<records::MibBundleRecord>>, F&, SqliteReader&, std::string_view>;
template <class F>
concept MibBundleListing =
    !std::is_pointer_v<F> &&
    std::is_invocable_r_v<StoreResult<std::vector<records::MibBundleRecord>>, F&, SqliteReader&, std::uint32_t>;

// The MIB catalogue reads on the read-only connection, called under the
// reader mutex. Both are required: there is no way to build a service that
// cannot answer the MIB bundle commands. The daemon uses the store's own.
class MibCatalogueReads {
public:
    // The catalogue as the store keeps it.
    static MibCatalogueReads from_store();

    template <MibBundleLookup One, MibBundleListing Many>
    MibCatalogueReads(One bundle, Many bundles) : bundle_(std::move(bundle)), bundles_(std::move(bundles)) {}

    StoreResult<std::optional<records::MibBundleRecord>> bundle(SqliteReader& reader, std::string_view digest) const {
        return bundle_(reader, digest);
    }
    StoreResult<std::vector<records::MibBundleRecord>> bundles(SqliteReader& reader, std::uint32_t limit) const {
        return bundles_(reader, limit);
    }

private:
    std::function<StoreResult<std::optional<records::MibBundleRecord>>(SqliteReader&, std::string_view)> bundle_;
    std::function<StoreResult<std::vector<records::MibBundleRecord>>(SqliteReader&, std::uint32_t)> bundles_;
};

// Where the file work of backups and MIB installation happens.
struct ServicePaths {
    std::filesystem::path backup_directory = "/var/lib/corvane/backups";
    std::filesystem::path mib_library;  // `mibs` beside the database
    std::filesystem::path mib_imports;  // `mib-imports` beside the socket
    std::filesystem::path validator;    // corvane-mib-validator
};

class ControlService final : public ControlHandler {
public:
    // The service over the daemon's read-only connection and the only
    // command sender. The daemon's ids decide who may mutate; `version` is
    // recorded as the validator version of installed bundles.
    static std::shared_ptr<ControlService> with_mib_install(SqliteReader reader, DaemonCommandSender sender,
                                                            std::uint32_t daemon_euid, std::uint32_t daemon_egid,
                                                            ServicePaths paths, std::string version,
                                                            MibCatalogueReads catalogue);

    // Always an answer: version, credentials and rights first, then the command.
    Response execute(const Request& request, const PeerCredentials& peer) override;

    // The command alone, once the checks have passed.
    std::expected<ResponseData, ControlError> execute_query(const RequestCommand& command, const PeerCredentials& peer);
    // The forwarded-mutation path: a `mutation` answer or a protocol error.
    std::expected<ResponseData, ControlError> execute_action(DaemonAction action);

    ControlService(SqliteReader reader, DaemonCommandSender sender, std::uint32_t daemon_euid,
                   std::uint32_t daemon_egid, ServicePaths paths, std::string version, MibCatalogueReads catalogue);

private:
    // Runs `query` with the reader under its mutex; a store failure becomes
    // a repository error with the store's display text.
    template <class F>
    auto with_reader(F&& query)
        -> std::expected<typename std::invoke_result_t<F, SqliteReader&>::value_type, ControlError>;

    std::expected<void, ControlError> device_exists(std::int64_t id);
    std::expected<ResponseData, ControlError> snmp_configuration();
    std::expected<ResponseData, ControlError> backup_create(const command::BackupCreate& request);
    std::expected<ResponseData, ControlError> mib_bundle_install(const command::MibBundleInstall& request,
                                                                 const PeerCredentials& peer);
    std::expected<ResponseData, ControlError> mib_bundle_enablement(const command::MibBundleEnablementUpdate& request);

    // Its own pool of read-only connections: requests read side by side, and a
    // query that throws poisons only the connection it ran on.
    SqliteReader reader_;
    PoisonMutex install_mutex_;
    DaemonCommandSender sender_;
    std::uint32_t daemon_euid_;
    std::uint32_t daemon_egid_;
    std::chrono::steady_clock::time_point started_;
    ServicePaths paths_;
    std::filesystem::path database_;
    std::string version_;
    MibCatalogueReads catalogue_;
};

// The page with every event's device name and MAC address left out.
records::EventPage without_event_device_labels(records::EventPage page);
// Wall-clock milliseconds since the epoch: 0 before it, saturated above.
std::uint64_t unix_time_ms();
// Whole milliseconds of `elapsed`, saturated.
std::uint64_t saturating_ms(std::chrono::nanoseconds elapsed);

// "backup name must be ..." unless 1-128 of [A-Za-z0-9._-], not "." or "..".
std::expected<void, ControlError> check_backup_name(std::string_view name);
// Trimmed, 1-128 bytes, no control character.
std::expected<void, ControlError> check_acknowledgement_identity(std::string_view identity);

// What the daemon catalogues for a published bundle: revisions newest first
// and unique, modules by name (stable).
records::MibBundleRegistration registration_from_manifest(const mib::library::InstalledManifest& manifest);
std::expected<void, ControlError> verify_catalogue_record(const records::MibBundleRecord& record,
                                                          const mib::library::InstalledManifest& manifest);

}  // namespace corvane::control
