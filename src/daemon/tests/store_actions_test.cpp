// Actions and the start-up check of the MIB library over a real store file:
// event acknowledgement, the operator's registry update with a download of
// the test's own, and a degraded bundle whose files verify again.

#include <sstream>
#include <thread>

#include <spdlog/sinks/ostream_sink.h>

#include "libs/mib/library/publish.hpp"
#include "libs/mib/library/tests/sample_bundle.hpp"
#include "src/daemon/log.hpp"
#include "src/daemon/tests/support.hpp"

namespace corvane::daemon {
namespace {

using namespace std::chrono_literals;
namespace action = control::action;
using namespace test_support;

// Actions change the database through the fixture's store, while sql() reads the same file from a
// separate sqlite3 process. A check therefore sees what has been committed, not what the store
// merely holds in memory.
class StoreActions : public Actions {
protected:
    std::string sql(const std::string& query) {
        auto r = corvane::test_support::run_program({"sqlite3", "-readonly", store->path().string(), query});
        return r && r->exit_status == 0 ? r->out : "error: " + (r ? r->err : r.error());
    }
};

// Publishing a scan with a device the store has not seen raises the event. The test then
// acknowledges that event under two names and compares the stored row before and after the second
// attempt.
TEST_F(StoreActions, AcknowledgingAnEventTwiceSucceedsBothTimesAndKeepsTheFirstIdentity) {
    collector::ArpObservation seen;
    seen.interface = "eth9";
    seen.ipv4_address = "198.51.100.7";
    seen.mac_address = "02:00:5e:10:00:07";
    seen.rtt_ms = 1;
    collector::ScanRun scan;
    scan.interface = "eth9";
    scan.collector = collector::CollectorKind::arp;
    // Recent: retention right after the run removes anything old.
    scan.started_at_unix_ms = collector::unix_time_ms() - 1000;
    // One second after the start, which was set one second back, so the run ends at about the
    // present moment.
    scan.finished_at_unix_ms = scan.started_at_unix_ms + 1000;
    scan.observations = {seen};
    ASSERT_TRUE(store->publish(scan));
    const std::string id_text = sql("SELECT min(id) FROM events");
    // On an empty table min(id) is NULL, which sqlite3 prints as an empty line. Stopping here also
    // keeps std::stoll from throwing on it; for a real id it ignores the trailing newline.
    ASSERT_NE(id_text, "\n") << "the new device raised no event";
    const std::int64_t id = std::stoll(id_text);

    // The reply names the identity as received; the store keeps it trimmed.
    auto first = run(action::EventAcknowledge{id, " ops ", 0, 0});
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->operation, "event_acknowledge");
    // Of the two spaces before "ops", one belongs to the message and one to the name as it was
    // sent.
    EXPECT_EQ(first->message, fmt::format("acknowledged event {} as  ops ", id));
    const std::string stored =
        sql(fmt::format("SELECT acknowledged_by, acknowledged_at_ms FROM events WHERE id = {}", id));
    // sqlite3 separates columns with "|", so this prefix means the stored name is exactly "ops".
    // The time after it is not known in advance and is left open.
    EXPECT_EQ(stored.rfind("ops|", 0), 0u) << stored;

    auto second = run(action::EventAcknowledge{id, "someone else", 0, 0});
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(second->operation, "event_acknowledge");
    EXPECT_EQ(second->message, fmt::format("event {} was already acknowledged", id));
    // Comparing the whole row shows that the time of the first acknowledgement was kept along with
    // the name.
    EXPECT_EQ(sql(fmt::format("SELECT acknowledged_by, acknowledged_at_ms FROM events WHERE id = {}", id)), stored);
}

// The stored status goes from never through running to failed. The download's outcome is handed
// over by the test itself, so the update stays running for as long as the refusals are being
// checked.
TEST_F(StoreActions, TheOperatorsRegistryUpdateRunsInTheBackgroundOneAtATime) {
    auto isolated = run(action::OuiUpdate{});
    ASSERT_FALSE(isolated);
    EXPECT_EQ(isolated.error().message(), "Error: OUI registry updates are disabled by the isolated appliance policy");
    // The refusal comes before an attempt is recorded, so the status is still the initial one.
    EXPECT_EQ(sql("SELECT last_attempt_status FROM oui_update_lifecycle"), "never\n");

    // The policy is changed directly in the live settings, and the next action already goes by it.
    live.oui_registry.policy = collector::OuiUpdatePolicy::connected;
    auto started = run(action::OuiUpdate{});
    ASSERT_TRUE(started) << started.error().message();
    EXPECT_EQ(started->operation, "oui_update");
    EXPECT_EQ(started->message, "started IEEE registry update in the background");
    EXPECT_EQ(sql("SELECT last_attempt_status FROM oui_update_lifecycle"), "running\n");

    auto again = run(action::OuiUpdate{});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "Error: an OUI registry update is already running");
    // The only other action refused meanwhile, even with unchanged settings.
    const std::string file_before = file();
    auto policy = run(action::OuiRegistryConfigUpdate{"connected", live.oui_registry.update_interval_hours});
    ASSERT_FALSE(policy);
    EXPECT_EQ(policy.error().message(), "Error: wait for the running OUI registry update before changing its policy");
    // A refused change must leave the configuration file as it was, not just return an error.
    EXPECT_EQ(file(), file_before);

    download.release(std::unexpected(oui::RegistryError::download_failure("HTTP 404")));
    // Calls poll() with the store every 5 ms until the update is no longer running. The limit of
    // 60 s keeps a stuck update from hanging the test, and the assertion after the loop tells
    // running out of time from finishing.
    for (const auto until = std::chrono::steady_clock::now() + 60s;
         ctx->registry.running() && std::chrono::steady_clock::now() < until;) {
        ASSERT_TRUE(ctx->registry.poll(*store));
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_FALSE(ctx->registry.running());
    EXPECT_EQ(sql("SELECT last_attempt_status, last_error_message FROM oui_update_lifecycle"),
              "failed|IEEE registry download failed: HTTP 404\n");
    // The same kind of action that was refused above succeeds once the update has ended, this time
    // with settings that really differ.
    auto now_allowed = run(action::OuiRegistryConfigUpdate{"isolated", 48});
    ASSERT_TRUE(now_allowed) << now_allowed.error().message();
}

TEST_F(StoreActions, ActivationFailsALeftOverRunningUpdateBeforeStoringThePolicy) {
    const std::uint64_t now = collector::unix_time_ms();
    // An update marked as started a minute ago with nothing working on it is the state a daemon
    // leaves when it dies in the middle of one.
    ASSERT_TRUE(store->mark_oui_update_started(now - 60'000));
    live.oui_registry = {collector::OuiUpdatePolicy::connected, 48};
    ASSERT_TRUE(activate_runtime_configuration(*store, live, now));
    // Failed first, under the stored isolated policy; then connecting with
    // no registry installed makes an update due at once (the other order
    // would have backed off 15 minutes).
    EXPECT_EQ(sql("SELECT last_attempt_status, last_error_message, consecutive_failures, policy,"
                  " update_interval_hours, next_attempt_at_ms - last_attempt_finished_at_ms FROM oui_update_lifecycle"),
              "failed|the previous registry update was interrupted before the daemon stopped|1|connected|48|0\n");
}

// The cases run in order on one store, and each starts from the state the one before it left:
// disabled, still disabled, enabled, disabled again. Reordering them would change the expected
// replies.
TEST_F(StoreActions, InstallingABundleAgainSaysItWasAlreadyInstalledAndItsState) {
    auto catalogue = store_catalogue(*store);
    // Has a catalogue over the same store, and the actions below go to handle_daemon_action() with
    // this context rather than through run().
    ActionContext with_store{*store,
                             config_path,
                             live,
                             arp,
                             snmp,
                             *catalogue,
                             dir->path() / "mibs",
                             RouteFiles{routes, dir->path() / "no-ipv6"}};
    // As long as a SHA-256 digest in hex, but made up: this test registers a bundle without
    // publishing files for it.
    const std::string digest(64, 'e');
    records::MibBundleRegistration r;
    r.bundle_sha256 = digest;
    r.total_bytes = 10;
    r.file_count = 1;
    r.validator = "smi";
    r.validator_version = "1";
    r.validation_protocol_version = 1;
    r.provenance.kind = "local_upload";
    r.provenance.display_source = "test";
    r.modules = {{"MOD-A-MIB", 0, "SMIv2", std::nullopt, {}}};
    struct Case {
        std::uint64_t installed_at_ms;
        // No value leaves the state as the previous case left it; true or false sets it before the
        // bundle is installed again.
        std::optional<bool> enable_first;
        std::string message, state;
    };
    const std::vector<Case> cases = {
        {1'700'000'000'000, std::nullopt,
         "installed MIB bundle " + digest + " as disabled (polling profiles unchanged)", "disabled"},
        {1'700'000'000'100, std::nullopt,
         "MIB bundle " + digest + " was already installed and stays disabled (polling profiles unchanged)", "disabled"},
        {1'700'000'000'200, true,
         "MIB bundle " + digest + " was already installed and stays enabled (polling profiles unchanged)", "enabled"},
        {1'700'000'000'300, false,
         "MIB bundle " + digest + " was already installed and stays disabled (polling profiles unchanged)", "disabled"},
    };
    for (const auto& c : cases) {
        if (c.enable_first) {
            ASSERT_TRUE(store->set_mib_bundle_enabled(digest, *c.enable_first));
        }
        r.installed_at_ms = c.installed_at_ms;
        auto reply = handle_daemon_action(action::MibBundleRegistration{r}, with_store);
        ASSERT_TRUE(reply) << reply.error().message();
        EXPECT_EQ(reply->operation, "mib_bundle_install");
        EXPECT_EQ(reply->message, c.message);
        // Each case offers a later installation time, yet the first one, 1700000000000, must
        // remain. Without a filter in the query, a second row for the same bundle would also fail
        // the comparison.
        EXPECT_EQ(sql("SELECT state || ' ' || installed_at_ms FROM mib_bundles"), c.state + " 1700000000000\n");
    }
}

// Publishes `files` into the library and catalogues the bundle.
std::string install(const std::filesystem::path& library, persistence::sqlite::SqliteStore& store,
                    std::vector<mib::SourceFile> files) {
    namespace t = mib::library::test_support;
    // The manifest has to be built before publishing, because the files are moved away there.
    auto manifest = mib::library::InstalledManifest::from_validation(
        t::report_of(files), "2.30.0-alpha.2", mib::library::InstalledProvenance::local_upload(1'700'000'000'000));
    EXPECT_TRUE(manifest);
    auto published = mib::library::publish_validated_bundle(library, std::move(files), *manifest);
    EXPECT_TRUE(published) << published.error().message();
    records::MibBundleRegistration r;
    // The digest, size and file count come from the manifest, so the store's record matches what
    // was published. The module list is a fixed sample and does not follow the files.
    r.bundle_sha256 = manifest->bundle_sha256;
    r.installed_at_ms = 1'700'000'000'000;
    r.total_bytes = manifest->total_bytes;
    r.file_count = static_cast<std::uint32_t>(manifest->files.size());
    r.validator = "smi";
    r.validator_version = "1";
    r.validation_protocol_version = 1;
    r.provenance.kind = "local_upload";
    r.provenance.display_source = "test";
    r.modules = {{"MOD-A-MIB", 0, "SMIv2", std::nullopt, {}}};
    auto registered = store.register_mib_bundle(r);
    EXPECT_TRUE(registered) << registered.error().message();
    return r.bundle_sha256;
}

// Three bundles cover the outcomes: one recorded as degraded whose files are intact, one enabled
// and intact, and one recorded as disabled whose files are gone.
TEST_F(StoreActions, ReconciliationReturnsARepairedBundleToDisabledAndDegradesABrokenOne) {
    const auto library = dir->path() / "mibs";
    auto sources = mib::library::test_support::sample_sources();
    const std::string repaired = install(library, *store, sources);
    // Dropping the last source gives a bundle with different content and so a digest of its own.
    // The three bundles hold all the sources, all but one and all but two.
    sources.pop_back();
    const std::string enabled = install(library, *store, sources);
    sources.pop_back();
    const std::string broken = install(library, *store, sources);
    ASSERT_TRUE(store->mark_mib_bundle_degraded(repaired));
    ASSERT_TRUE(store->set_mib_bundle_enabled(enabled, true));
    // Removes the files alone; the store still lists the bundle, and reconciliation has to notice
    // the difference.
    std::filesystem::remove_all(library / "sha256" / broken);

    std::ostringstream lines;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(lines);
    // Level and message without a time, so that the logged line can be compared from its first
    // character.
    sink->set_pattern("%l %v");
    log().sinks().push_back(sink);
    auto catalogue = store_catalogue(*store);
    auto reconciled = reconcile_mib_library(*catalogue, library);
    // The sink writes to a stream local to this test and must leave the shared logger before that
    // stream is destroyed. Doing it ahead of the assertion covers the early return on failure too.
    std::erase(log().sinks(), sink);
    ASSERT_TRUE(reconciled) << reconciled.error().message();

    auto state = [&](const std::string& digest) {
        return sql("SELECT state FROM mib_bundles WHERE bundle_sha256 = '" + digest + "'");
    };
    EXPECT_EQ(state(repaired), "disabled\n");
    EXPECT_EQ(state(enabled), "enabled\n");
    EXPECT_EQ(state(broken), "degraded\n");
    const std::string logged = lines.str();
    EXPECT_EQ(logged.rfind("warning MIB bundle " + broken + " is degraded: ", 0), 0u) << logged;
    // A single line in total: the repaired and the enabled bundle add nothing to the captured log.
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;

    // Once the files are back, the next start returns it to disabled too.
    sources = mib::library::test_support::sample_sources();
    // Two removals rebuild the very list the broken bundle was made from. The digest follows from
    // the content, so installing it must give the same one again.
    sources.pop_back();
    sources.pop_back();
    ASSERT_EQ(install(library, *store, sources), broken);
    // Installing alone is not relied on to change the state; the check comes after a second
    // reconciliation with the same catalogue.
    ASSERT_TRUE(reconcile_mib_library(*catalogue, library));
    EXPECT_EQ(state(broken), "disabled\n");
}

}  // namespace
}  // namespace corvane::daemon
