// Vendor profile resolution, the start-up check of the MIB library and the
// runtime activation of the configuration.

#include <map>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "libs/json/record.hpp"
#include "libs/mib/library/publish.hpp"
#include "libs/mib/smi/resolve.hpp"
#include "libs/text/quote.hpp"
#include "libs/sys/expected.hpp"
#include "src/daemon/daemon.hpp"
#include "src/daemon/log.hpp"

namespace corvane::daemon {
namespace {

// Ties three views of the vendor profiles together: the configuration, the bundle states in the
// store and the bundle files on disk. Start-up first reconciles the recorded states with the
// files; the scheduler then resolves the enabled profiles, with those states as the gate, and
// hands the configuration to the store before its first turn. Catalogue access goes through
// MibCatalogue, so the checks run equally against a test's own catalogue. A bundle that fails
// verification or an unreadable route table is only logged, while store errors go back to the
// caller.
class StoreCatalogue final : public MibCatalogue {
public:
    explicit StoreCatalogue(persistence::sqlite::SqliteStore& store) : store_(store) {}
    std::expected<std::vector<records::MibBundleRecord>, AppError> bundles(std::uint32_t limit) override {
        return lift(store_.mib_bundles(limit));
    }
    // Only success or failure is passed on; the value the store call returns is dropped.
    AppResult mark_degraded(std::string_view digest) override {
        CORVANE_TRY_VOID(lift(store_.mark_mib_bundle_degraded(digest)));
        return {};
    }
    AppResult mark_disabled(std::string_view digest) override {
        CORVANE_TRY_VOID(lift(store_.restore_degraded_mib_bundle(digest)));
        return {};
    }
    std::expected<records::MibBundleRecord, AppError> set_enabled(std::string_view digest, bool enabled) override {
        return lift(store_.set_mib_bundle_enabled(digest, enabled));
    }
    std::expected<records::MibBundleRecord, AppError> register_bundle(
        const records::MibBundleRegistration& registration) override {
        return lift(store_.register_mib_bundle(registration));
    }

private:
    // T is deduced from the store call, so one helper serves every method: the value is moved out,
    // or the store's error is converted by app_error.
    template <class T>
    static std::expected<T, AppError> lift(persistence::sqlite::StoreResult<T> r) {
        CORVANE_TRY_MAP(auto value, std::move(r), app_error);
        return value;
    }
    // Not owned: the store must outlive the catalogue.
    persistence::sqlite::SqliteStore& store_;
};

}  // namespace

std::unique_ptr<MibCatalogue> store_catalogue(persistence::sqlite::SqliteStore& store) {
    return std::make_unique<StoreCatalogue>(store);
}

AppResult reconcile_mib_library(MibCatalogue& catalogue, const std::filesystem::path& mib_library) {
    // 100 is the largest limit the interface takes; bundles older than these are not checked and
    // keep their recorded state.
    CORVANE_TRY(const auto bundles, catalogue.bundles(100));
    for (const auto& bundle : bundles) {
        auto verified = mib::library::load_verified_bundle(mib_library, bundle.bundle_sha256);
        if (verified) {
            // A bundle repaired on disk comes back disabled: the operator
            // enables it again, which re-resolves the profiles using it.
            if (bundle.state == records::MibBundleState::degraded)
                CORVANE_TRY_VOID(catalogue.mark_disabled(bundle.bundle_sha256));
            // An enabled or disabled bundle that verifies keeps its state.
            continue;
        }
        // A bundle that is already degraded and fails again is marked and logged again. Only a
        // failing store call ends the loop early.
        CORVANE_TRY_VOID(catalogue.mark_degraded(bundle.bundle_sha256));
        log().warn("MIB bundle {} is degraded: {}", bundle.bundle_sha256, verified.error().message());
    }
    return {};
}

AppResult resolve_vendor_profiles(collector::CollectorConfig& config, MibCatalogue& catalogue,
                                  const std::filesystem::path& mib_library) {
    // Points into config.vendor_profiles, which must not change while these are in use; only the
    // interfaces are written below.
    std::vector<const mib::VendorProfileDefinition*> enabled;
    for (const auto& profile : config.vendor_profiles)
        if (profile.enabled) enabled.push_back(&profile);

    std::vector<mib::ResolvedVendorProfile> resolved;
    // Without an enabled profile the catalogue is not read, and the last loop clears whatever an
    // earlier call had resolved.
    if (!enabled.empty()) {
        CORVANE_TRY(const auto bundles, catalogue.bundles(100));
        std::map<std::string, records::MibBundleState, std::less<>> states;
        // Holds the 100 newest bundles, so a profile naming an older one gets the "missing" error
        // below.
        for (const auto& b : bundles) states.emplace(b.bundle_sha256, b.state);
        for (const auto* profile : enabled) {
            const std::string name = text::quoted_form(profile->name);
            const std::string& digest = profile->bundle_sha256;
            auto state = states.find(digest);
            if (state == states.end())
                return std::unexpected(
                    AppError::error(fmt::format("vendor profile {} references missing MIB bundle {}", name, digest)));
            // A bundle that reconcile_mib_library has just set to degraded or disabled stops here
            // too: if an enabled profile names it, the scheduler returns this error before its
            // first turn.
            if (state->second != records::MibBundleState::enabled)
                return std::unexpected(AppError::error(
                    fmt::format("vendor profile {} requires MIB bundle {} to be enabled (current state: {})", name,
                                digest, json::enum_text(state->second))));
            // The recorded state may be older than the files, so they are verified again. Each
            // profile loads its own copy, which lets the sources be moved out below even when two
            // profiles share a bundle.
            auto sources = mib::library::load_verified_sources(mib_library, digest);
            if (!sources)
                return std::unexpected(AppError::error(fmt::format("vendor profile {} could not load MIB bundle {}: {}",
                                                                   name, digest, sources.error().message())));
            auto profile_resolved = mib::profile::resolve_profile(*profile, std::move(sources->second));
            if (!profile_resolved)
                return std::unexpected(AppError::error(fmt::format("vendor profile {} could not be resolved: {}", name,
                                                                   profile_resolved.error().message())));
            resolved.push_back(std::move(*profile_resolved));
        }
    }
    // The first write to config, after every error return, which is what leaves it untouched on
    // failure. With two enabled profiles, a managed interface gets a copy of both and an unmanaged
    // one an empty list.
    for (auto& interface : config.interfaces)
        interface.resolved_vendor_profiles =
            interface.managed_profile ? resolved : std::vector<mib::ResolvedVendorProfile>{};
    return {};
}

// Must run before the loop can start a registry download, because the second step treats an update
// recorded as running as interrupted.
AppResult activate_runtime_configuration(persistence::sqlite::SqliteStore& store,
                                         const collector::CollectorConfig& config, std::uint64_t now_ms) {
    CORVANE_TRY_VOID_MAP(store.apply_config(config), app_error);
    // No download runs yet: a "running" left behind was cut off by a stop.
    CORVANE_TRY_VOID(oui_updates::fail_interrupted_update(store, now_ms));
    CORVANE_TRY_VOID_MAP(store.configure_oui_updates(config.oui_registry, now_ms), app_error);
    return {};
}

AppResult refresh_default_routes(persistence::sqlite::SqliteStore& store, const RouteFiles& files, WallClock clock) {
    auto routes = topology::read_linux_default_routes(files.ipv4, files.ipv6);
    if (!routes) {
        log().warn("default-route evidence unavailable: {}", routes.error());
        // Reported as success, so the routes stored earlier stay and the scheduler goes on; a
        // failing store call below ends its loop instead.
        return {};
    }
    CORVANE_TRY_VOID_MAP(store.replace_default_routes(*routes, clock()), app_error);
    return {};
}

}  // namespace corvane::daemon
