// The daemon actions: every change the control side asks for, executed on
// the scheduler thread with the read-write store and the live configuration.

#include <fmt/format.h>

#include "libs/collector/provider.hpp"
#include "libs/collector/runner.hpp"
#include "libs/json/record.hpp"
#include "libs/sys/expected.hpp"
#include "libs/sys/overloaded.hpp"
#include "libs/text/quote.hpp"
#include "libs/text/whitespace.hpp"
#include "src/daemon/daemon.hpp"
#include "src/notifications/channels.hpp"
#include "src/notifications/providers.hpp"

namespace corvane::daemon {
namespace {

namespace action = control::action;
using Result = std::expected<control::DaemonActionResult, AppError>;

// Counted in bytes after trimming: 255 bytes pass, 256 are refused.
constexpr std::size_t max_community_bytes = 255;
// The single entry snmp_community_update puts in default_oids when it enables an interface,
// replacing whatever was there.
constexpr std::string_view standard_discovery_oid = "1.3.6.1.2.1.1.1.0";

// Leaves both optional payloads empty. scan_run fills in published_runs and snmp_configuration
// fills in snmp_interfaces; the other actions answer with the operation and message alone.
control::DaemonActionResult reply(std::string operation, std::string message) {
    return {std::move(operation), std::move(message), std::nullopt, std::nullopt};
}

// Fixes the argument type to CollectorError, so the conversion can be handed by name to the
// mapping macros below.
AppError store_error(const collector::CollectorError& e) { return app_error(e); }

// The shared path of every configuration-changing action: check, resolve,
// write, apply, adopt. `text` is the exact file contents when given.
AppResult commit_configuration(ActionContext& ctx, collector::CollectorConfig copy,
                               std::optional<std::string_view> text = std::nullopt, bool schedule_registry = false) {
    // Skipped when the caller supplies the text, as config_apply does after passing the same
    // contents through validate_contents.
    if (!text) {
        CORVANE_TRY_VOID_MAP(copy.validate_recurring(), store_error);
    }
    // Profiles are resolved before the file is written, so a configuration that cannot be resolved
    // returns here with the file, the store and ctx.live untouched.
    CORVANE_TRY_VOID(resolve_vendor_profiles(copy, ctx.catalogue, ctx.mib_library));
    // Declared outside the block below because text becomes a view into it and is still read by
    // write_atomic.
    std::string rendered;
    if (!text) {
        CORVANE_TRY_MAP(auto toml, copy.to_toml(), store_error);
        rendered = std::move(toml);
        text = rendered;
    }
    // The file comes before the store: if this write fails, the store has not yet been given the
    // new configuration.
    CORVANE_TRY_VOID_MAP(collector::TomlConfigProvider(ctx.config_path).write_atomic(*text), store_error);
    CORVANE_TRY_VOID_MAP(ctx.store.apply_config(copy), store_error);
    // Only config_apply and oui_registry_config ask for this step. The other callers leave the
    // registry schedule in the store as it is.
    if (schedule_registry) {
        CORVANE_TRY_VOID_MAP(ctx.store.configure_oui_updates(copy.oui_registry, ctx.wall_clock()), store_error);
    }
    // Adoption comes last, so any failure above returns while ctx.live still holds the previous
    // configuration.
    ctx.live = std::move(copy);
    return {};
}

// Reports the live configuration, not the file, and changes nothing. With no interfaces it still
// succeeds, with an empty list and a count of 0.
Result snmp_configuration(const ActionContext& ctx) {
    std::vector<control::SnmpInterfaceStatus> rows;
    for (const auto& i : ctx.live.interfaces) {
        control::SnmpInterfaceStatus row;
        row.interface = i.name;
        // Only whether a community is set goes into the row, never the community itself. Disabling
        // an interface clears the string, so it then reads as not configured.
        row.configured = !i.snmp_community.empty();
        row.port = i.snmp_port;
        row.poll_interval_secs = i.snmp_poll_interval_secs;
        row.managed_profile = i.managed_profile;
        row.lldp_profile = i.lldp_profile;
        row.bridge_profile = i.bridge_profile;
        row.qbridge_profile = i.qbridge_profile;
        row.ip_profile = i.ip_profile;
        rows.push_back(std::move(row));
    }
    // The count is taken here, before rows is moved into the result on the next line.
    auto result = reply("snmp_configuration", fmt::format("loaded {} collector interface(s)", rows.size()));
    result.snmp_interfaces = std::move(rows);
    return result;
}

// Switches SNMP on or off for one named interface. All edits go to a copy, so a refused community
// or a failed commit leaves the live configuration alone.
Result snmp_community_update(ActionContext& ctx, const action::SnmpCommunityUpdate& a) {
    collector::CollectorConfig copy = ctx.live;
    auto it = std::find_if(copy.interfaces.begin(), copy.interfaces.end(),
                           [&](const auto& i) { return i.name == a.interface; });
    if (it == copy.interfaces.end())
        return std::unexpected(
            AppError::error(fmt::format("collector interface {} was not found", text::quoted_form(a.interface))));
    std::string message;
    // An absent community means disable. One that is present but blank is not read as disable: it
    // trims to nothing and is refused below.
    bool on = a.community.has_value();
    if (!on) {
        it->snmp_community.clear();
        it->default_oids.clear();
        message = fmt::format("disabled SNMP collection on {}", a.interface);
    } else {
        // Trimming comes before the checks, so surrounding whitespace does not count towards the
        // limit: 255 bytes plus a trailing space are accepted, and the trimmed form is what gets
        // stored.
        std::string_view community = text::trim(*a.community);
        if (community.empty())
            return std::unexpected(AppError::error("SNMP community cannot be blank when enabling SNMP"));
        if (community.size() > max_community_bytes)
            return std::unexpected(
                AppError::error(fmt::format("SNMP community exceeds {} bytes", max_community_bytes)));
        if (text::contains_control(community))
            return std::unexpected(AppError::error("SNMP community cannot contain control characters"));
        it->snmp_community = std::string(community);
        it->default_oids = {std::string(standard_discovery_oid)};
        message = fmt::format("enabled the standard SNMP discovery profile on {}", a.interface);
    }
    // The five profile flags move together here, so any individual choice made earlier in the
    // configuration is overwritten, both when enabling and when disabling.
    it->managed_profile = it->lldp_profile = it->bridge_profile = it->qbridge_profile = it->ip_profile = on;
    // The message was composed beforehand, but it is sent only if the commit succeeds.
    CORVANE_TRY_VOID(commit_configuration(ctx, std::move(copy)));
    return reply("snmp_community_update", std::move(message));
}

// Only ever adds. A name that is already held is refused whether that profile is enabled or not,
// so replacing one takes a vendor_profile_delete first and then this action.
Result vendor_profile_upsert(ActionContext& ctx, const action::VendorProfileUpsert& a) {
    const std::string name = text::quoted_form(a.profile.name);
    for (const auto& p : ctx.live.vendor_profiles)
        if (p.name == a.profile.name)
            return std::unexpected(AppError::error(fmt::format(
                "vendor profile {} already exists; delete the disabled profile before replacing it", name)));
    collector::CollectorConfig copy = ctx.live;
    // New profiles are stored disabled, as the reply says: enabling one is
    // its own action, which resolves it against its bundle.
    auto profile = a.profile;
    profile.enabled = false;
    copy.vendor_profiles.push_back(std::move(profile));
    CORVANE_TRY_VOID(commit_configuration(ctx, std::move(copy)));
    return reply("vendor_profile_upsert", fmt::format("created disabled vendor profile {}", name));
}

// Setting the flag to the value it already has is not an error and still runs the whole commit.
// Enabling depends on the resolution step inside commit_configuration, whose failure leaves the
// live profile as it was.
Result vendor_profile_enablement(ActionContext& ctx, const action::VendorProfileEnablementUpdate& a) {
    collector::CollectorConfig copy = ctx.live;
    const std::string name = text::quoted_form(a.name);
    auto it = std::find_if(copy.vendor_profiles.begin(), copy.vendor_profiles.end(),
                           [&](const auto& p) { return p.name == a.name; });
    if (it == copy.vendor_profiles.end())
        return std::unexpected(AppError::error(fmt::format("vendor profile {} was not found", name)));
    it->enabled = a.enabled;
    CORVANE_TRY_VOID(commit_configuration(ctx, std::move(copy)));
    return reply("vendor_profile_enablement_update",
                 fmt::format("{} vendor profile {}", a.enabled ? "enabled" : "disabled", name));
}

// Deletion takes two steps for an enabled profile: it has to be disabled through
// vendor_profile_enablement before this action accepts it.
Result vendor_profile_delete(ActionContext& ctx, const action::VendorProfileDelete& a) {
    collector::CollectorConfig copy = ctx.live;
    const std::string name = text::quoted_form(a.name);
    for (const auto& p : copy.vendor_profiles)
        if (p.name == a.name && p.enabled)
            return std::unexpected(
                AppError::error(fmt::format("vendor profile {} is enabled; disable it before deletion", name)));
    // The number of erased entries doubles as the lookup: zero means the name was unknown, and the
    // action returns before anything is committed.
    auto removed = std::erase_if(copy.vendor_profiles, [&](const auto& p) { return p.name == a.name; });
    if (removed == 0) return std::unexpected(AppError::error(fmt::format("vendor profile {} was not found", name)));
    CORVANE_TRY_VOID(commit_configuration(ctx, std::move(copy)));
    return reply("vendor_profile_delete", fmt::format("deleted vendor profile {}", name));
}

// Changes the catalogue and then re-resolves the live profiles against it. Unlike the profile
// actions it does not go through commit_configuration, so the configuration file is not rewritten.
Result mib_bundle_enablement(ActionContext& ctx, const action::MibBundleEnablementUpdate& a) {
    // Checked only when disabling. A profile that refers to the bundle but is itself disabled does
    // not block the change.
    if (!a.enabled)
        for (const auto& p : ctx.live.vendor_profiles)
            if (p.enabled && p.bundle_sha256 == a.bundle_sha256)
                return std::unexpected(AppError::error(
                    fmt::format("MIB bundle {} is referenced by an enabled vendor profile; disable the profile first",
                                a.bundle_sha256)));
    // The state before the change is what a failed re-resolution restores.
    CORVANE_TRY(const auto before, ctx.catalogue.bundles(100));
    auto prior =
        std::find_if(before.begin(), before.end(), [&](const auto& b) { return b.bundle_sha256 == a.bundle_sha256; });
    // Has to come before the resolution below, which consults the catalogue and must see the
    // bundle's new state.
    CORVANE_TRY(const auto record, ctx.catalogue.set_enabled(a.bundle_sha256, a.enabled));
    collector::CollectorConfig copy = ctx.live;
    auto resolved = resolve_vendor_profiles(copy, ctx.catalogue, ctx.mib_library);
    if (!resolved) {
        // The results of these restoring calls are dropped, so the caller gets the resolution
        // error that caused the rollback and not a later one.
        if (prior != before.end()) {
            switch (prior->state) {
                case records::MibBundleState::enabled: (void)ctx.catalogue.set_enabled(a.bundle_sha256, true); break;
                case records::MibBundleState::disabled: (void)ctx.catalogue.set_enabled(a.bundle_sha256, false); break;
                case records::MibBundleState::degraded:
                case records::MibBundleState::removing: (void)ctx.catalogue.mark_degraded(a.bundle_sha256); break;
            }
        }
        return std::unexpected(resolved.error());
    }
    // Takes over the profiles as resolved against the new bundle state; until this point ctx.live
    // was only copied from.
    ctx.live = std::move(copy);
    return reply("mib_bundle_enablement_update", fmt::format("set MIB bundle {} to {} and re-resolved vendor profiles",
                                                             record.bundle_sha256, json::enum_text(record.state)));
}

// Runs one discovery cycle at once, with the configuration read anew from the file, so edits made
// on disk take effect with the scan and do not need config_reload first.
Result scan_run(ActionContext& ctx) {
    CORVANE_TRY_MAP(auto fresh, collector::TomlConfigProvider(ctx.config_path).validate(), store_error);
    CORVANE_TRY_VOID(resolve_vendor_profiles(fresh, ctx.catalogue, ctx.mib_library));
    CORVANE_TRY_MAP(auto runs, collector::run_discovery_cycle(fresh, ctx.arp, ctx.snmp, ctx.store), store_error);
    // Runs after the cycle and before adoption. If the cycle or this refresh fails, the action
    // reports the error and ctx.live keeps the old configuration.
    CORVANE_TRY_VOID(refresh_default_routes(ctx.store, ctx.routes, ctx.wall_clock));
    ctx.live = std::move(fresh);
    auto result = reply("scan_run", "scan completed");
    result.published_runs = runs;
    return result;
}

// Brings the file's contents into the store and the live configuration. It takes the same steps as
// commit_configuration except for writing, since the file is the source here.
Result config_reload(ActionContext& ctx) {
    CORVANE_TRY_MAP(auto fresh, collector::TomlConfigProvider(ctx.config_path).validate(), store_error);
    CORVANE_TRY_VOID(resolve_vendor_profiles(fresh, ctx.catalogue, ctx.mib_library));
    CORVANE_TRY_VOID_MAP(ctx.store.apply_config(fresh), store_error);
    // A reload may carry a changed registry policy or interval, so the update schedule is set
    // again from the fresh values.
    CORVANE_TRY_VOID_MAP(ctx.store.configure_oui_updates(fresh.oui_registry, ctx.wall_clock()), store_error);
    ctx.live = std::move(fresh);
    return reply("config_reload", fmt::format("reloaded {}", ctx.config_path.string()));
}

// Validates the submitted text before the file is touched, then commits the parsed form together
// with the original contents. The file thus receives exactly what was sent, not a rendering of the
// parsed values.
Result config_apply(ActionContext& ctx, const action::ConfigApply& a) {
    CORVANE_TRY_MAP(auto parsed, collector::TomlConfigProvider::validate_contents(a.contents), store_error);
    CORVANE_TRY_VOID(commit_configuration(ctx, std::move(parsed), a.contents, true));
    return reply("config_apply", fmt::format("applied {}", ctx.config_path.string()));
}

Result storage_profile(ActionContext& ctx, const action::StorageProfileUpdate& a) {
    // The reply is built from the status the store returns, not from the request. The ceiling is
    // shown in MiB: 1,073,741,824 bytes divided by 1,048,576 prints as 1024.
    CORVANE_TRY_MAP(auto status, ctx.store.update_retention_profile(a.profile), store_error);
    return reply("storage_profile_update",
                 fmt::format("set storage profile to {} ({} MiB ceiling)", json::enum_text(status.policy.profile),
                             status.configured_maximum_bytes / 1'048'576));
}

// One call may not remove everything that is eligible. The reply then says so, and the action can
// be sent again.
Result storage_prune(ActionContext& ctx) {
    CORVANE_TRY_MAP(auto outcome, ctx.store.prune_storage(), store_error);
    return reply("storage_prune", fmt::format("storage maintenance removed {} rows{}", outcome.last_rows_removed,
                                              outcome.more_eligible ? "; more eligible rows remain" : ""));
}

// The values are matched to the settings by position, so their order must follow the struct's
// fields. Swapping two of the same type would still compile.
notifications::TelegramSettings telegram_settings(const action::TelegramNotificationUpdate& a) {
    return {a.enabled, a.bot_token, a.chat_id, a.minimum_severity};
}

// Positional like telegram_settings, with more neighbours that could be exchanged unnoticed: nine
// values, from the enabled flag to the minimum severity.
notifications::EmailSettings email_settings(const action::EmailNotificationUpdate& a) {
    return {a.enabled, a.smtp_server, a.smtp_port,       a.tls, a.username, a.password,
            a.from,    a.recipients,  a.minimum_severity};
}

// The common end of both notification updates. The caller has already computed the change from
// ctx.live, so this either turns its error text into an AppError or commits the configuration it
// carries.
Result provider_change(ActionContext& ctx, std::string operation,
                       std::expected<notifications::ProviderChange, std::string> change) {
    CORVANE_TRY_MAP(auto accepted, std::move(change), AppError::error);
    CORVANE_TRY_VOID(commit_configuration(ctx, std::move(accepted.config)));
    return reply(std::move(operation), std::move(accepted.message));
}

Result oui_registry_config(ActionContext& ctx, const action::OuiRegistryConfigUpdate& a) {
    // The download's outcome is recorded under the policy it started with.
    if (ctx.registry.running())
        return std::unexpected(AppError::error("wait for the running OUI registry update before changing its policy"));
    collector::CollectorConfig copy = ctx.live;
    // The match is exact, so "Connected" with a capital is refused. Such a refusal only discards
    // the copy.
    if (a.policy == "connected")
        copy.oui_registry.policy = collector::OuiUpdatePolicy::connected;
    else if (a.policy == "isolated")
        copy.oui_registry.policy = collector::OuiUpdatePolicy::isolated;
    else
        return std::unexpected(AppError::error("OUI registry policy must be connected or isolated"));
    copy.oui_registry.update_interval_hours = a.update_interval_hours;
    // The last argument asks for rescheduling: without it the new policy and interval would be in
    // the configuration but not passed to configure_oui_updates.
    CORVANE_TRY_VOID(commit_configuration(ctx, std::move(copy), std::nullopt, true));
    return reply("oui_registry_config_update", fmt::format("set OUI registry policy to {} with a {} hour schedule",
                                                           a.policy, a.update_interval_hours));
}

}  // namespace

// Runs the one handler that matches the action's type and returns its reply or error. Short
// handlers are written in place; the others are the functions above.
Result handle_daemon_action(const control::DaemonAction& daemon_action, ActionContext& ctx) {
    // Each action type needs a lambda here, or the visit does not compile. Lambdas that return
    // both an error and a reply name Result explicitly, because those two have different types and
    // deduction would fail.
    return std::visit(
        sys::Overloaded{
            [&](const action::DeviceUpdate& a) -> Result {
                CORVANE_TRY_MAP(auto applied, ctx.store.update_device_identity(a.id, a.identity), store_error);
                // Describes the identity as the store applied it. Without a role the text reads
                // "role unchanged", and ", pinned" is added only when that flag is set.
                return reply("device_update",
                             fmt::format("updated device {} identity (role {}, {} tags{})", a.id,
                                         applied.role ? std::string(json::enum_text(*applied.role)) : "unchanged",
                                         applied.tags.size(), applied.pinned ? ", pinned" : ""));
            },
            [&](const action::DeviceMonitoringUpdate& a) -> Result {
                CORVANE_TRY_MAP(auto level, ctx.store.update_monitoring_level(a.id, a.level), store_error);
                return reply("device_monitoring_update",
                             fmt::format("set device {} monitoring level to {}", a.id, json::enum_text(level)));
            },
            [&](const action::DeviceDelete& a) -> Result {
                CORVANE_TRY_VOID_MAP(ctx.store.delete_device(a.id), store_error);
                return reply("device_delete", fmt::format("deleted device {}", a.id));
            },
            [&](const action::EventAcknowledge& a) -> Result {
                // The result tells whether this call did the acknowledging. A second
                // acknowledgement of the same event is therefore a success with a different
                // message, not an error.
                CORVANE_TRY_MAP(auto now, ctx.store.acknowledge_event(a.id, a.acknowledged_by), store_error);
                return reply("event_acknowledge",
                             now ? fmt::format("acknowledged event {} as {}", a.id, a.acknowledged_by)
                                 : fmt::format("event {} was already acknowledged", a.id));
            },
            [&](const action::StorageProfileUpdate& a) { return storage_profile(ctx, a); },
            [&](const action::StoragePrune&) { return storage_prune(ctx); },
            [&](const action::NotificationTest& a) -> Result {
                // Sends with the live notification settings, so new settings must be committed by
                // an update action before a test can exercise them.
                CORVANE_TRY_VOID_MAP(notifications::send_test(a.provider, ctx.live.notifications), AppError::error);
                return reply("notification_test",
                             fmt::format("sent test notification through {}", json::enum_text(a.provider)));
            },
            [&](const action::TelegramNotificationUpdate& a) {
                // The new configuration is worked out from ctx.live first; provider_change then
                // commits it or passes on the refusal.
                return provider_change(ctx, "telegram_notification_update",
                                       notifications::apply_telegram_settings(ctx.live, telegram_settings(a)));
            },
            [&](const action::EmailNotificationUpdate& a) {
                return provider_change(ctx, "email_notification_update",
                                       notifications::apply_email_settings(ctx.live, email_settings(a)));
            },
            [&](const action::ScanRun&) { return scan_run(ctx); },
            [&](const action::SnmpConfiguration&) { return snmp_configuration(ctx); },
            [&](const action::SnmpCommunityUpdate& a) { return snmp_community_update(ctx, a); },
            [&](const action::ConfigReload&) { return config_reload(ctx); },
            [&](const action::ConfigApply& a) { return config_apply(ctx, a); },
            [&](const action::OuiUpdate&) -> Result {
                // Success means only that the update was started, so its outcome is not part of
                // this reply. While it runs, oui_registry_config refuses to change the policy.
                CORVANE_TRY_VOID(ctx.registry.start(ctx.live, ctx.store));
                return reply("oui_update", "started IEEE registry update in the background");
            },
            [&](const action::OuiRegistryConfigUpdate& a) { return oui_registry_config(ctx, a); },
            [&](const action::MibBundleEnablementUpdate& a) { return mib_bundle_enablement(ctx, a); },
            [&](const action::MibBundleRegistration& a) -> Result {
                CORVANE_TRY(const auto record, ctx.catalogue.register_bundle(a.registration));
                // The store hands back a bundle it already holds unchanged: its
                // own installation time, and whatever state it is in now.
                const bool added = record.state == records::MibBundleState::disabled &&
                                   record.installed_at_ms == a.registration.installed_at_ms;
                // The installation time settles the case of a bundle that is already held and
                // disabled. If it was stored at 1000 and is sent again with 2000, the state
                // matches but the times differ, so the reply says it was already installed.
                if (!added)
                    return reply("mib_bundle_install",
                                 fmt::format("MIB bundle {} was already installed and stays {} (polling profiles "
                                             "unchanged)",
                                             record.bundle_sha256, json::enum_text(record.state)));
                return reply("mib_bundle_install",
                             fmt::format("installed MIB bundle {} as disabled (polling profiles unchanged)",
                                         record.bundle_sha256));
            },
            [&](const action::VendorProfileUpsert& a) { return vendor_profile_upsert(ctx, a); },
            [&](const action::VendorProfileEnablementUpdate& a) { return vendor_profile_enablement(ctx, a); },
            [&](const action::VendorProfileDelete& a) { return vendor_profile_delete(ctx, a); },
        },
        daemon_action);
}

}  // namespace corvane::daemon
