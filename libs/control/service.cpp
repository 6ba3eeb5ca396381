/*
 * Answers decoded control requests. execute() checks the version, the peer and its rights, then
 * execute_query() picks a path by command type: reads go to the SQLite reader, changes go to the
 * daemon through sender_, and backups and MIB bundle work touch files here first. Failures travel
 * as ControlError and become an error response in execute() alone. install_mutex_ is shared by
 * appliance backups, bundle installs and bundle enabling, so none of them sees the MIB library
 * while another is working on it. Connection threads call in at the same time.
 */
#include "libs/control/service.hpp"

#include <unistd.h>

#include <algorithm>
#include <limits>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "libs/backup/create.hpp"
#include "libs/control/topology_reply.hpp"
#include "libs/mib/bundle/process.hpp"
#include "libs/mib/library/import.hpp"
#include "libs/mib/library/manifest.hpp"
#include "libs/mib/library/publish.hpp"
#include "libs/persistence/backup.hpp"
#include "libs/sys/expected.hpp"
#include "libs/sys/overloaded.hpp"
#include "libs/text/whitespace.hpp"

namespace corvane::control {

namespace {

// Both texts are for the same install_mutex_; they differ so that the refusal names the job that
// was turned away.
constexpr std::string_view library_poisoned = "MIB library lock is poisoned";
constexpr std::string_view backup_poisoned = "appliance backup lock is poisoned";

// The error kind says whose fault a failure is. Trouble in the store or the file work becomes a
// repository error, while `refused` below marks input the caller can correct.
ControlError store_failure(const collector::CollectorError& e) { return ControlError::repository(e.message()); }
// File work and helper runs whose failure the caller cannot mend.
template <class E>
ControlError repository_failure(const E& e) {
    return ControlError::repository(e.message());
}
ControlError refused(const records::Error& e) { return ControlError::invalid_request(e.message()); }

}  // namespace

std::expected<PoisonMutex::Guard, ControlError> PoisonMutex::lock(std::string_view refusal) {
    // The guard is taken before poisoned_ is read, because another thread may set the flag while
    // it holds the mutex. On refusal the guard is destroyed on the way out, so the mutex does not
    // stay locked.
    Guard guard(*this);
    if (poisoned_) return std::unexpected(ControlError::repository(std::string(refusal)));
    return guard;
}

// The page is taken by value, so clearing the labels touches no other copy. EventList and
// DeviceEvents answer through this; EventPageWithDevices sends the labels along.
records::EventPage without_event_device_labels(records::EventPage page) {
    for (auto& event : page.events) {
        event.device_name.reset();
        event.device_mac_address.reset();
    }
    return page;
}

// Rounds down: 1,999,999 ns gives 1 ms. A negative span gives 0 instead of wrapping to a huge
// unsigned number.
std::uint64_t saturating_ms(std::chrono::nanoseconds elapsed) {
    if (elapsed.count() < 0) return 0;
    return static_cast<std::uint64_t>(elapsed.count()) / 1'000'000;
}

std::uint64_t unix_time_ms() {
    // A nanosecond count in 64 bits cannot overflow the millisecond range.
    return saturating_ms(std::chrono::system_clock::now().time_since_epoch());
}

// The name becomes one path component below the backup directory. A slash is not in the allowed
// set, so the name cannot lead elsewhere; "." and ".." consist of allowed characters and need
// their own tests. "nightly_1.db" passes, and so does a name of exactly 128 bytes.
std::expected<void, ControlError> check_backup_name(std::string_view name) {
    const bool allowed =
        !name.empty() && name.size() <= 128 && name != "." && name != ".." && std::ranges::all_of(name, [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
                   c == '_';
        });
    if (allowed) return {};
    return std::unexpected(ControlError::invalid_request(
        "backup name must be 1-128 ASCII letters, numbers, dots, hyphens, or underscores"));
}

// Length is measured after trimming, so 128 bytes with a space on either side pass and a string of
// blanks counts as empty. The identity itself is not changed here.
std::expected<void, ControlError> check_acknowledgement_identity(std::string_view identity) {
    const auto trimmed = text::trim(identity);
    if (trimmed.empty() || trimmed.size() > 128 || text::contains_control(trimmed))
        return std::unexpected(
            ControlError::invalid_request("acknowledgement identity must be 1-128 printable UTF-8 bytes"));
    return {};
}

// Builds the record the daemon stores, in a fixed order so that the order of modules or revisions
// in a manifest makes no difference. It serves both to register a new bundle and, in
// verify_catalogue_record, to compare an installed one with the catalogue. installed_at_ms is the
// time of this call, so it differs between two records built from one manifest.
records::MibBundleRegistration registration_from_manifest(const mib::library::InstalledManifest& manifest) {
    records::MibBundleRegistration r;
    r.bundle_sha256 = manifest.bundle_sha256;
    r.installed_at_ms = unix_time_ms();
    r.total_bytes = manifest.total_bytes;
    r.file_count = static_cast<std::uint32_t>(manifest.files.size());
    r.validator = manifest.validation.validator;
    r.validator_version = manifest.validation.validator_version;
    r.validation_protocol_version = manifest.validation.protocol_version;
    r.diagnostic_count = manifest.validation.diagnostic_count;
    r.warning_count = manifest.validation.warning_count;
    const auto& p = manifest.provenance;
    r.provenance =
        records::MibProvenance{p.kind, p.display_source, p.publisher, p.source_uri, p.license_id, p.acquired_at_ms};
    for (const auto& m : manifest.modules) {
        auto revisions = m.revisions;
        // std::unique drops only neighbours that are equal, so the sort has to come first: b, a, b
        // becomes b, b, a and then b, a. The order is descending, and the work is done on a copy
        // because the manifest is const.
        std::ranges::sort(revisions, std::greater<>{});
        revisions.erase(std::unique(revisions.begin(), revisions.end()), revisions.end());
        r.modules.push_back({m.name, m.source_ordinal, m.language, m.identity_oid, std::move(revisions)});
    }
    // The sort is stable, so modules with the same name keep their manifest order.
    std::ranges::stable_sort(r.modules, {}, &records::MibModuleRegistration::name);
    return r;
}

// The manifest is turned into a registration first, so both sides are compared in the same normal
// form. A mismatch is a repository error, since the caller did nothing wrong by naming the bundle.
std::expected<void, ControlError> verify_catalogue_record(const records::MibBundleRecord& record,
                                                          const mib::library::InstalledManifest& manifest) {
    if (records::catalogue_matches(record, registration_from_manifest(manifest))) return {};
    return std::unexpected(ControlError::repository(records::catalogue_mismatch_message(record.bundle_sha256)));
}

// The catalogue lookups are held as callables, so a service can be built with other ones; this
// pair goes straight to the reader it is given.
MibCatalogueReads MibCatalogueReads::from_store() {
    return MibCatalogueReads([](SqliteReader& r, std::string_view digest) { return r.mib_bundle(digest); },
                             [](SqliteReader& r, std::uint32_t limit) { return r.mib_bundles(limit); });
}

// ------------------------------------------------------------------ service

std::shared_ptr<ControlService> ControlService::with_mib_install(SqliteReader reader, DaemonCommandSender sender,
                                                                 std::uint32_t daemon_euid, std::uint32_t daemon_egid,
                                                                 ServicePaths paths, std::string version,
                                                                 MibCatalogueReads catalogue) {
    return std::make_shared<ControlService>(std::move(reader), std::move(sender), daemon_euid, daemon_egid,
                                            std::move(paths), std::move(version), std::move(catalogue));
}

// database_ takes its path from the reader_ member, because the parameter has been moved from by
// then. That requires reader_ to be declared before database_ in the class. started_ uses the
// steady clock, so the uptime reported by Status does not jump when the wall clock is set.
ControlService::ControlService(SqliteReader reader, DaemonCommandSender sender, std::uint32_t daemon_euid,
                               std::uint32_t daemon_egid, ServicePaths paths, std::string version,
                               MibCatalogueReads catalogue)
    : reader_(std::move(reader)),
      sender_(std::move(sender)),
      daemon_euid_(daemon_euid),
      daemon_egid_(daemon_egid),
      started_(std::chrono::steady_clock::now()),
      paths_(std::move(paths)),
      database_(reader_.path()),
      version_(std::move(version)),
      catalogue_(std::move(catalogue)) {}

Response ControlService::execute(const Request& request, const PeerCredentials& peer) {
    // The version comes first because the meaning of a command is only settled within a known
    // version. Credentials are required next, for reads as well, and the right to mutate is asked
    // only of commands marked as mutating.
    if (request.version != protocol_version)
        return Response::error(
            ErrorCode::unsupported_version,
            fmt::format("protocol version {} is unsupported; expected {}", request.version, protocol_version));
    if (!peer.available()) return Response::error(ErrorCode::unauthorized, "peer credentials are unavailable");
    if (is_mutating(request.command) && !peer.can_mutate(daemon_euid_, daemon_egid_))
        return Response::error(ErrorCode::unauthorized, "peer is not authorized to mutate daemon state");
    // A placeholder that is replaced either by the query's result or in the catch block. An
    // exception not derived from std::exception passes through and is caught in connection_thread,
    // where the peer gets no response.
    std::expected<ResponseData, ControlError> outcome = std::unexpected(ControlError::io(""));
    try {
        outcome = execute_query(request.command, peer);
    } catch (const std::exception& e) {
        // The guards have marked any mutex this request held.
        outcome = std::unexpected(ControlError::io(fmt::format("request ended abnormally: {}", e.what())));
    }
    if (outcome) return Response::ok(std::move(*outcome));
    return Response::error(outcome.error().error_code(), outcome.error().protocol_message());
}

// The query returns an expected, and its value_type becomes this function's value type. Store
// errors turn into repository errors here, so a lookup whose failure means something else must not
// go through this helper; mib_bundle_enablement is such a case.
template <class F>
auto ControlService::with_reader(F&& query)
    -> std::expected<typename std::invoke_result_t<F, SqliteReader&>::value_type, ControlError> {
    CORVANE_TRY_MAP(auto value, query(reader_), store_failure);
    return value;
}

// Two results are told apart: a failing store comes back as a repository error, an empty lookup as
// not_found. It is a check before an action and places no hold on the device.
std::expected<void, ControlError> ControlService::device_exists(std::int64_t id) {
    CORVANE_TRY(auto device, with_reader([&](SqliteReader& r) { return r.device(id); }));
    if (!device) return std::unexpected(ControlError::not_found(fmt::format("device {} was not found", id)));
    return {};
}

// Sends a change to the daemon and repackages its outcome. The sender's errors are ControlErrors
// already and are passed on as they are.
std::expected<ResponseData, ControlError> ControlService::execute_action(DaemonAction action) {
    CORVANE_TRY(auto result, sender_.execute(std::move(action)));
    return ResponseData{MutationResult{std::move(result.operation), std::move(result.message), result.published_runs}};
}

// Does not use execute_action, because the answer lies in snmp_interfaces and not in the operation
// and message. A reply without it is a protocol error rather than an empty list.
std::expected<ResponseData, ControlError> ControlService::snmp_configuration() {
    CORVANE_TRY(auto result, sender_.execute(action::SnmpConfiguration{}));
    if (!result.snmp_interfaces)
        return std::unexpected(ControlError::protocol("daemon omitted the SNMP configuration response"));
    return ResponseData{std::move(*result.snmp_interfaces)};
}

std::expected<ResponseData, ControlError> ControlService::execute_query(const RequestCommand& command,
                                                                        const PeerCredentials& peer) {
    namespace c = command;
    using Out = std::expected<ResponseData, ControlError>;
    // Wraps a reader query whose records are the answer as they come.
    auto read = [this](auto query) -> Out {
        CORVANE_TRY(auto value, with_reader(query));
        // The record's type alone selects the alternative of ResponseData, and with it the "kind"
        // the peer sees.
        return ResponseData{std::move(value)};
    };
    // A lambda that names its command type is preferred over the generic one at the end. A new
    // command without its own lambda therefore goes to the daemon, provided a DaemonAction can be
    // made from it; one that should read the store needs a lambda here.
    return std::visit(
        sys::Overloaded{
            [&](const c::Status&) -> Out {
                // Health is read first, so if the store fails the whole request fails and no
                // partial status is sent.
                CORVANE_TRY(auto health, with_reader([](SqliteReader& r) { return r.health(); }));
                return ResponseData{ServiceStatus{static_cast<std::uint32_t>(::getpid()),
                                                  saturating_ms(std::chrono::steady_clock::now() - started_),
                                                  std::move(health)}};
            },
            [&](const c::DeviceList& q) -> Out {
                // The filter is validated before the store is touched, so a bad one is reported as
                // the caller's mistake. The query uses the validated result, not the raw filter.
                CORVANE_TRY_MAP(auto filter, q.filter.validated(), refused);
                return read([&](SqliteReader& r) { return r.filtered_devices(filter, q.limit); });
            },
            [&](const c::DevicePage& q) -> Out {
                CORVANE_TRY_MAP(auto filter, q.filter.validated(), refused);
                return read([&](SqliteReader& r) { return r.device_page(filter, q.cursor, q.limit); });
            },
            [&](const c::InventorySummary&) -> Out {
                return read([](SqliteReader& r) { return r.inventory_summary(); });
            },
            [&](const c::DeviceShow& q) -> Out {
                // device_exists would throw the record away, so the lookup is done here, where the
                // device itself is the answer.
                CORVANE_TRY(auto device, with_reader([&](SqliteReader& r) { return r.device(q.id); }));
                if (!device)
                    return std::unexpected(ControlError::not_found(fmt::format("device {} was not found", q.id)));
                return ResponseData{std::move(*device)};
            },
            [&](const c::DeviceUpdate& q) -> Out {
                // The identity is checked before the device is looked up, so a bad identity is
                // reported even for an unknown device. The action carries the validated form.
                CORVANE_TRY_MAP(auto identity, q.identity.validated(), refused);
                CORVANE_TRY_VOID(device_exists(q.id));
                return execute_action(action::DeviceUpdate{q.id, std::move(identity)});
            },
            [&](const c::DeviceMonitoringUpdate& q) -> Out {
                CORVANE_TRY_VOID(device_exists(q.id));
                // The command itself serves as the action, so nothing is rebuilt; only the
                // existence check is added in front.
                return execute_action(q);
            },
            [&](const c::DeviceDelete& q) -> Out {
                CORVANE_TRY_VOID(device_exists(q.id));
                return execute_action(q);
            },
            [&](const c::GatewayList& q) -> Out {
                return read([&](SqliteReader& r) { return r.gateway_evidence(q.include_stale, q.limit); });
            },
            [&](const c::LldpNeighborList& q) -> Out {
                return read([&](SqliteReader& r) { return r.lldp_neighbors(q.device_id, q.include_stale, q.limit); });
            },
            [&](const c::LldpNeighborPage& q) -> Out {
                return read([&](SqliteReader& r) {
                    return r.lldp_neighbor_page(q.device_id, q.include_stale, q.cursor, q.limit);
                });
            },
            [&](const c::BridgeForwardingList& q) -> Out {
                return read(
                    [&](SqliteReader& r) { return r.bridge_forwarding(q.device_id, q.include_stale, q.limit); });
            },
            [&](const c::BridgeForwardingPage& q) -> Out {
                return read([&](SqliteReader& r) {
                    return r.bridge_forwarding_page(q.device_id, q.include_stale, q.cursor, q.limit);
                });
            },
            [&](const c::TopologyGraph& q) -> Out {
                CORVANE_TRY(auto graph, with_reader([&](SqliteReader& r) {
                                return r.topology_graph(q.device_id, q.include_stale, q.limit);
                            }));
                // The graph goes through fit_topology_reply before it is encoded. A body above
                // max_response_bytes would be replaced by an error in serve_connection, and the
                // peer would get no graph.
                return ResponseData{fit_topology_reply(std::move(graph))};
            },
            [&](const c::EventList& q) -> Out {
                CORVANE_TRY_MAP(auto filter, q.filter.validated(), refused);
                CORVANE_TRY(auto page, with_reader([&](SqliteReader& r) { return r.events(filter, q.limit); }));
                return ResponseData{without_event_device_labels(std::move(page))};
            },
            [&](const c::EventPageWithDevices& q) -> Out {
                CORVANE_TRY_MAP(auto filter, q.filter.validated(), refused);
                return read([&](SqliteReader& r) { return r.events(filter, q.limit); });
            },
            [&](const c::DeviceEvents& q) -> Out {
                // Without this check an unknown device would look like one that has no events. The
                // filter built next holds just the device and the starting point, and still goes
                // through validated() so that bad values are refused as in the other event
                // queries.
                CORVANE_TRY_VOID(device_exists(q.id));
                records::EventFilter unchecked;
                unchecked.device_id = q.id;
                unchecked.before_id = q.before_id;
                CORVANE_TRY_MAP(auto filter, unchecked.validated(), refused);
                CORVANE_TRY(auto page, with_reader([&](SqliteReader& r) { return r.events(filter, q.limit); }));
                return ResponseData{without_event_device_labels(std::move(page))};
            },
            [&](const c::EventAcknowledge& q) -> Out {
                // The text is checked before the store is asked, so a bad identity is reported
                // even when the event does not exist.
                CORVANE_TRY_VOID(check_acknowledgement_identity(q.acknowledged_by));
                CORVANE_TRY(auto event, with_reader([&](SqliteReader& r) { return r.event(q.id); }));
                if (!event)
                    return std::unexpected(ControlError::not_found(fmt::format("event {} was not found", q.id)));
                // The pid and uid come from the kernel's credentials, not from the request, so
                // they are recorded next to the name the peer chose for itself.
                return execute_action(action::EventAcknowledge{q.id, q.acknowledged_by, peer.pid, peer.uid});
            },
            [&](const c::ScanHistory& q) -> Out {
                return read([&](SqliteReader& r) { return r.recent_scans(q.limit); });
            },
            [&](const c::ScanPage& q) -> Out {
                return read([&](SqliteReader& r) { return r.scan_page(q.before_id, q.limit); });
            },
            [&](const c::StorageStatus&) -> Out { return read([](SqliteReader& r) { return r.storage_status(); }); },
            [&](const c::OuiStatus&) -> Out { return read([](SqliteReader& r) { return r.oui_registry_status(); }); },
            [&](const c::NotificationProviders&) -> Out {
                return read([](SqliteReader& r) { return r.notification_providers(); });
            },
            [&](const c::VendorProfileList& q) -> Out {
                return read([&](SqliteReader& r) { return r.vendor_profiles(q.limit); });
            },
            [&](const c::MibBundleList& q) -> Out {
                // The listing goes through `read`, so a failure is a repository error, unlike the
                // single lookup in mib_bundle_enablement.
                return read([&](SqliteReader& r) { return catalogue_.bundles(r, q.limit); });
            },
            [&](const c::SnmpConfiguration&) -> Out { return snmp_configuration(); },
            [&](const c::MibBundleInstall& q) -> Out { return mib_bundle_install(q, peer); },
            [&](const c::MibBundleEnablementUpdate& q) -> Out { return mib_bundle_enablement(q); },
            [&](const c::BackupCreate& q) -> Out { return backup_create(q); },
            // The rest go to the scheduler as they came: the daemon checks them.
            [&](const auto& q) -> Out { return execute_action(q); },
        },
        command);
}

// ---------------------------------------------------------- file work

std::expected<ResponseData, ControlError> ControlService::backup_create(const command::BackupCreate& request) {
    // Must come before the path is joined, since the join itself checks nothing.
    CORVANE_TRY_VOID(check_backup_name(request.name));
    const auto destination = paths_.backup_directory / request.name;
    // A reader of its own: the copy is one read transaction on it, so the
    // queries of other connections go on meanwhile.
    auto open = [&]() -> std::expected<SqliteReader, ControlError> {
        CORVANE_TRY_MAP(auto reader, SqliteReader::open(database_), store_failure);
        return reader;
    };
    // A plain backup copies the database alone and does not wait for the install mutex, so it can
    // run while a bundle is being installed.
    if (!request.appliance_set) {
        CORVANE_TRY(auto reader, open());
        CORVANE_TRY_VOID_MAP(persistence::sqlite::backup_connection(reader.connection(), destination), store_failure);
        return ResponseData{MutationResult{
            "backup_create", fmt::format("created online backup {}", destination.string()), std::nullopt}};
    }
    // The set also takes in the MIB library, so the mutex is held until the function returns; an
    // install cannot change the library while it is copied. The reader is opened after the wait
    // and given away to create_backup_set.
    CORVANE_TRY(auto guard, install_mutex_.lock(backup_poisoned));
    CORVANE_TRY(auto reader, open());
    CORVANE_TRY_MAP(auto summary, backup::create_backup_set(std::move(reader), paths_.mib_library, destination),
                    repository_failure);
    return ResponseData{MutationResult{"backup_set_create",
                                       fmt::format("created verified appliance backup set {} ({} MIB bundles)",
                                                   destination.string(), summary.mib_bundle_count),
                                       std::nullopt}};
}

// Runs in stages: claim the staged files, have the helper validate them, build a manifest, publish
// into the library, then register with the daemon. A failure at one stage returns at once, so the
// later ones do not run. Bad uploads are reported as invalid requests, while trouble with the
// helper or the library is a repository error.
std::expected<ResponseData, ControlError> ControlService::mib_bundle_install(const command::MibBundleInstall& request,
                                                                             const PeerCredentials& peer) {
    namespace lib = mib::library;
    auto invalid = [](const lib::ManifestError& e) { return ControlError::invalid_request(e.message()); };
    // Locked before the claim and declared first, so it is released last, after the claimed files
    // have been cleaned up. The claim has to live past publishing, which reads the sources from
    // it.
    CORVANE_TRY(auto guard, install_mutex_.lock(library_poisoned));
    // Leaving this scope removes the intake directory, whatever happened.
    CORVANE_TRY_MAP(auto claimed,
                    lib::claim_imported_bundle(paths_.mib_imports, request.staging_token, paths_.mib_library,
                                               static_cast<uid_t>(peer.uid)),
                    invalid);
    CORVANE_TRY_MAP(auto answer,
                    mib::helper::process::run_validator_helper(paths_.validator.string(), claimed.intake().string(),
                                                               claimed.filenames()),
                    repository_failure);
    // An error status is the validator's verdict on the bundle, so its code and message go to the
    // caller as "code: message". A status without the part it promises is the helper's failure and
    // not the caller's.
    if (answer.status == mib::helper::HelperStatus::error) {
        if (!answer.error) return std::unexpected(ControlError::repository("MIB validator omitted its error"));
        return std::unexpected(
            ControlError::invalid_request(fmt::format("{}: {}", answer.error->code, answer.error->message)));
    }
    if (!answer.report) return std::unexpected(ControlError::repository("MIB validator omitted its report"));
    // The report is moved into the manifest, so it cannot be used after this. The provenance is
    // stamped as a local upload made now.
    CORVANE_TRY_MAP(auto manifest,
                    lib::InstalledManifest::from_validation(std::move(*answer.report), version_,
                                                            lib::InstalledProvenance::local_upload(unix_time_ms())),
                    invalid);
    // Publishing precedes registration, so the daemon is not told of a bundle that failed to reach
    // the library. The registration is built from the manifest that publishing returns, not from
    // the one passed in.
    CORVANE_TRY_MAP(auto publication, lib::publish_validated_bundle(paths_.mib_library, claimed.sources(), manifest),
                    repository_failure);
    // The install mutex stays held across the daemon's registration.
    return execute_action(action::MibBundleRegistration{registration_from_manifest(publication.manifest)});
}

std::expected<ResponseData, ControlError> ControlService::mib_bundle_enablement(
    const command::MibBundleEnablementUpdate& request) {
    // Here a refused lookup (a malformed digest) is the caller's fault.
    auto malformed = [](const collector::CollectorError& e) { return ControlError::invalid_request(e.message()); };
    // Calls the lookup directly and not through with_reader, which would turn the error into a
    // repository error before it could be mapped here.
    CORVANE_TRY_MAP(auto record, catalogue_.bundle(reader_, request.bundle_sha256), malformed);
    if (!record)
        return std::unexpected(
            ControlError::not_found(fmt::format("MIB bundle {} was not found", request.bundle_sha256)));
    // Only enabling needs the files, so disabling skips the lock and the verification and still
    // works for a bundle whose files are damaged.
    if (request.enabled) {
        // The guard covers this block and is released before the action is sent, unlike in an
        // install.
        CORVANE_TRY(auto guard, install_mutex_.lock(library_poisoned));
        auto unverified = [&](const mib::library::ManifestError& e) {
            return ControlError::repository(
                fmt::format("MIB bundle {} failed integrity verification: {}", request.bundle_sha256, e.message()));
        };
        CORVANE_TRY_MAP(auto manifest, mib::library::load_verified_bundle(paths_.mib_library, request.bundle_sha256),
                        unverified);
        // Two checks are needed: loading proves the files agree with their manifest, and this
        // proves the manifest agrees with what the catalogue recorded. A bundle that passes the
        // first but differs from its record is not enabled.
        CORVANE_TRY_VOID(verify_catalogue_record(*record, manifest));
    }
    // Both directions end here with the request unchanged; the new state is set by the daemon, not
    // by this code.
    return execute_action(request);
}

}  // namespace corvane::control
