// The daemon actions over a real store file and a real configuration file;
// collectors and the MIB catalogue are the test's own.

#include "libs/collector/provider.hpp"
#include "src/daemon/tests/support.hpp"

namespace corvane::daemon {
namespace {

namespace fs = std::filesystem;
namespace action = control::action;
using namespace test_support;

// The cases run in order on one live configuration, so each starts from what the earlier ones
// left: the community on eth9 is set and then cleared, and Telegram is switched on and then off.
// The file is parsed again after each case, so a change that reached only the file or only `live`
// fails at the case that made it.
TEST_F(Actions, EachConfigurationActionRepliesAndLeavesTheFileAndLiveConfigurationAgreeing) {
    // The quote in the name makes the deletion reply show its escaping: quote"d has to come back
    // as "quote\"d". The profile is disabled because an enabled one is refused deletion.
    live.vendor_profiles.push_back(profile("quote\"d", false));
    write_config(live);
    struct Case {
        control::DaemonAction action;
        std::string operation, message;
    };
    // A community given as a string enables SNMP, while nullopt disables it. The upsert sends a
    // profile whose enabled flag is true, yet the reply calls it disabled; the checks after the
    // loop confirm that the stored flag agrees with the reply.
    std::vector<Case> cases = {
        {action::SnmpCommunityUpdate{"eth9", std::string(" \tsecret ")}, "snmp_community_update",
         "enabled the standard SNMP discovery profile on eth9"},
        {action::SnmpCommunityUpdate{"eth9", std::nullopt}, "snmp_community_update",
         "disabled SNMP collection on eth9"},
        {action::VendorProfileUpsert{profile("second", true)}, "vendor_profile_upsert",
         "created disabled vendor profile \"second\""},
        {action::VendorProfileDelete{"quote\"d"}, "vendor_profile_delete", "deleted vendor profile \"quote\\\"d\""},
        {action::TelegramNotificationUpdate{true, std::string("123:abc"), "42", "warning"},
         "telegram_notification_update", "updated Telegram notification provider"},
        {action::TelegramNotificationUpdate{false, std::nullopt, "", "warning"}, "telegram_notification_update",
         "disabled Telegram notification provider"},
        {action::OuiRegistryConfigUpdate{"isolated", 24}, "oui_registry_config_update",
         "set OUI registry policy to isolated with a 24 hour schedule"},
        {action::ConfigReload{}, "config_reload", "reloaded " + config_path.string()},
    };
    for (const auto& c : cases) {
        auto r = run(c.action);
        // Stops at the first refusal, because later cases and the final checks build on the
        // earlier changes.
        ASSERT_TRUE(r) << c.message << ": " << r.error().message();
        EXPECT_EQ(r->operation, c.operation);
        EXPECT_EQ(r->message, c.message);
        // A new provider parses the file from its path, so the comparison is with what was really
        // written and not with anything held in memory.
        auto on_disk = collector::TomlConfigProvider(config_path).validate();
        ASSERT_TRUE(on_disk) << on_disk.error().message();
        EXPECT_EQ(*on_disk, live) << c.message;
    }
    // What the file holds after the sequence.
    ASSERT_EQ(live.vendor_profiles.size(), 1u);
    // One seeded profile, plus one created, minus one deleted leaves a single entry, so index 0
    // has to be the created one.
    EXPECT_EQ(live.vendor_profiles[0].name, "second");
    EXPECT_FALSE(live.vendor_profiles[0].enabled);  // stored as the reply says
    EXPECT_FALSE(live.notifications.telegram);
    const auto& eth9 = live.interfaces.at(0);
    EXPECT_TRUE(eth9.snmp_community.empty());
    EXPECT_TRUE(eth9.default_oids.empty());
    EXPECT_FALSE(eth9.managed_profile || eth9.lldp_profile || eth9.bridge_profile || eth9.qbridge_profile ||
                 eth9.ip_profile);
}

TEST_F(Actions, RefusalsChangeNeitherTheFileNorTheLiveConfiguration) {
    // The profile goes into `live` only and is not written out, so here the two differ. Each is
    // therefore compared with its own snapshot, and a refusal that still saved `live` would show
    // up in the file.
    live.vendor_profiles.push_back(profile("on", true));
    // The enabled profile "on" references this bundle, which is why the bundle update below is
    // refused.
    catalogue.states[sample_digest] = records::MibBundleState::disabled;
    const std::string before = file();
    const auto live_before = live;
    struct Case {
        control::DaemonAction action;
        std::string error;
    };
    // The community cases sit on the edges: blanks that trim to nothing, 256 bytes against a limit
    // of 255, and U+0085, a control character that UTF-8 encodes as the two bytes C2 85, so a test
    // for bytes below 0x20 would not find it.
    std::vector<Case> cases = {
        {action::SnmpCommunityUpdate{"eth\"0", std::string("x")}, "collector interface \"eth\\\"0\" was not found"},
        {action::SnmpCommunityUpdate{"eth9", std::string(" \t ")}, "SNMP community cannot be blank when enabling SNMP"},
        {action::SnmpCommunityUpdate{"eth9", std::string(256, 'c')}, "SNMP community exceeds 255 bytes"},
        {action::SnmpCommunityUpdate{"eth9", std::string("a\u0085b")},
         "SNMP community cannot contain control characters"},
        {action::VendorProfileUpsert{profile("on", false)},
         "vendor profile \"on\" already exists; delete the disabled profile before replacing it"},
        {action::VendorProfileDelete{"on"}, "vendor profile \"on\" is enabled; disable it before deletion"},
        {action::VendorProfileDelete{"none"}, "vendor profile \"none\" was not found"},
        {action::VendorProfileEnablementUpdate{"none", true}, "vendor profile \"none\" was not found"},
        {action::MibBundleEnablementUpdate{sample_digest, false},
         "MIB bundle " + sample_digest + " is referenced by an enabled vendor profile; disable the profile first"},
        {action::ConfigApply{"network_poll_interval_secs = \"x\"\n"}, ""},
        {action::OuiRegistryConfigUpdate{"online", 24}, "OUI registry policy must be connected or isolated"},
        {action::DeviceDelete{1}, "observation sink error: device 1 was not found"},
        {action::EventAcknowledge{5, "ops", 0, 0}, "observation sink error: event 5 was not found"},
    };
    for (const auto& c : cases) {
        auto r = run(c.action);
        ASSERT_FALSE(r) << c.error;
        // An empty text means that the wording is not compared, as for the TOML with a string
        // where a number belongs. The refusal and the two unchanged snapshots are still required.
        if (!c.error.empty()) {
            EXPECT_EQ(r.error().message(), "Error: " + c.error);
        }
        EXPECT_EQ(file(), before) << c.error;
        EXPECT_EQ(live, live_before) << c.error;
    }
    // 255 bytes after trimming is accepted; the spaces do not count.
    live.vendor_profiles.clear();
    // Two spaces in front and one behind make 258 bytes as sent, so acceptance shows that the
    // limit is applied after trimming.
    auto ok = run(action::SnmpCommunityUpdate{"eth9", "  " + std::string(255, 'c') + " "});
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(live.interfaces[0].snmp_community, std::string(255, 'c'));
    // Enabling SNMP also fills in the default OIDs, here the standard sysDescr.0 alone.
    EXPECT_EQ(live.interfaces[0].default_oids, std::vector<std::string>{"1.3.6.1.2.1.1.1.0"});
}

TEST_F(Actions, ConfigApplyKeepsTheReceivedTextByteForByte) {
    auto text = *live.to_toml();
    // The added comments and blank lines would be lost if the action parsed the text and wrote the
    // result back with to_toml(), so they show that the received text itself is stored.
    text = "# laid out by hand\n\n" + text + "\n\n# trailing note\n";
    auto r = run(action::ConfigApply{text});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->message, "applied " + config_path.string());
    EXPECT_EQ(file(), text);
}

TEST_F(Actions, ScanRunCollectsWithTheFileAsItIsNowAndAdoptsIt) {
    auto edited = live;
    edited.interfaces.push_back(edited.interfaces[0]);
    edited.interfaces[1].name = "eth10";
    write_config(edited);
    // Only the file names eth10 at this point. The size check on `live` below passes only if the
    // scan read the file and took its configuration over.
    auto r = run(action::ScanRun{});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->message, "scan completed");
    // Two interfaces with two runs each give 4.
    EXPECT_EQ(r->published_runs, 4u);
    EXPECT_EQ(live.interfaces.size(), 2u);
    // Looks into the store with a separate read-only process. The order is that of text, so eth10
    // comes before eth9 because '1' sorts before '9'.
    EXPECT_EQ(corvane::test_support::run_program({"sqlite3", "-readonly", store->path().string(),
                                                  "SELECT group_concat(interface) FROM (SELECT DISTINCT interface FROM "
                                                  "scan_runs ORDER BY interface)"})
                  ->out,
              "eth10,eth9\n");

    // An invalid file fails the action before anything is collected.
    ASSERT_TRUE(dir->write("corvane.toml", "network_poll_interval_secs = 0\n"));
    // Forgets what the successful scan recorded, so that anything found here afterwards comes from
    // the rejected one.
    arp.seen.clear();
    auto bad = run(action::ScanRun{});
    ASSERT_FALSE(bad);
    EXPECT_TRUE(arp.seen.empty());
    // The configuration adopted by the good scan stays in force.
    EXPECT_EQ(live.interfaces.size(), 2u);
}

TEST_F(Actions, AFailureOnTheSecondInterfaceKeepsTheFirstOnesRuns) {
    auto two = live;
    two.interfaces.push_back(two.interfaces[0]);
    two.interfaces[1].name = "eth10";
    write_config(two);
    // eth10 is second in the list, so the runs of eth9 are already stored when the failure comes.
    arp.fail_on = "eth10";
    auto r = run(action::ScanRun{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Error: " + collector::CollectorError::config("link down on eth10").message());
    // The grouping gives a row only to an interface that has runs, so the single line shows both
    // that eth9 kept its two and that eth10 left none.
    EXPECT_EQ(corvane::test_support::run_program({"sqlite3", "-readonly", store->path().string(),
                                                  "SELECT interface, count(*) FROM scan_runs GROUP BY interface"})
                  ->out,
              "eth9|2\n");
}

TEST_F(Actions, StorageActionsReport) {
    auto pruned = run(action::StoragePrune{});
    ASSERT_TRUE(pruned) << pruned.error().message();
    EXPECT_EQ(pruned->message, "storage maintenance removed 0 rows");
    auto profile_set = run(action::StorageProfileUpdate{records::RetentionProfile::compact});
    ASSERT_TRUE(profile_set) << profile_set.error().message();
    EXPECT_EQ(profile_set->operation, "storage_profile_update");
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test; what follows the bracket is left open.
    EXPECT_EQ(profile_set->message.rfind("set storage profile to compact (", 0), 0u) << profile_set->message;
}

TEST_F(Actions, SnmpConfigurationListsTheLiveInterfaces) {
    auto r = run(action::SnmpConfiguration{});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->message, "loaded 1 collector interface(s)");
    ASSERT_TRUE(r->snmp_interfaces);
    ASSERT_EQ(r->snmp_interfaces->size(), 1u);
    EXPECT_EQ((*r->snmp_interfaces)[0].interface, "eth9");
}

TEST(Resolution, MessagesPerBundleStateAndAFailureKeepsThePreviousLists) {
    struct Case {
        // No value means that the catalogue has no entry for the bundle at all.
        std::optional<records::MibBundleState> state;
        std::string message;
    };
    // The profile is called v"1, and the message shows it in quotes with the inner quote escaped.
    const std::string name = "\"v\\\"1\"";
    std::vector<Case> cases = {
        {std::nullopt, "vendor profile " + name + " references missing MIB bundle " + sample_digest},
        {records::MibBundleState::disabled, "vendor profile " + name + " requires MIB bundle " + sample_digest +
                                                " to be enabled (current state: disabled)"},
        {records::MibBundleState::degraded, "vendor profile " + name + " requires MIB bundle " + sample_digest +
                                                " to be enabled (current state: degraded)"},
        {records::MibBundleState::removing, "vendor profile " + name + " requires MIB bundle " + sample_digest +
                                                " to be enabled (current state: removing)"},
    };
    for (const auto& c : cases) {
        MapCatalogue catalogue;
        if (c.state) catalogue.states[sample_digest] = *c.state;
        auto config = commissioning::build_config("eth9", 300);
        config.interfaces[0].managed_profile = true;
        config.interfaces[0].resolved_vendor_profiles = {resolved("kept")};
        config.vendor_profiles = {profile("v\"1", true)};
        auto before = config;
        // The library directory does not exist, but these cases are refused on the bundle's state,
        // so the expected text speaks of the state and not of files.
        auto r = resolve_vendor_profiles(config, catalogue, "/nonexistent/mibs");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), c.message);
        // The interface held a resolved profile before the call. Comparing the whole configuration
        // catches a list that was cleared or partly refilled before the failure.
        EXPECT_EQ(config, before);
    }
    // An enabled bundle whose files are missing from the library.
    MapCatalogue catalogue;
    // With the bundle enabled the state check passes, and the missing directory becomes the reason
    // for the failure.
    catalogue.states[sample_digest] = records::MibBundleState::enabled;
    auto config = commissioning::build_config("eth9", 300);
    config.vendor_profiles = {profile("v", true)};
    auto r = resolve_vendor_profiles(config, catalogue, "/nonexistent/mibs");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text().rfind("vendor profile \"v\" could not load MIB bundle " + sample_digest + ": ", 0), 0u)
        << r.error().text();
}

TEST(Resolution, DisabledProfilesNeverTouchTheCatalogueAndClearTheLists) {
    MapCatalogue catalogue;
    auto config = commissioning::build_config("eth9", 300);
    config.interfaces[0].managed_profile = true;
    config.interfaces[0].resolved_vendor_profiles = {resolved("old")};
    // This digest is not in the catalogue, so a lookup that was acted on would fail the call; the
    // read counter below also catches one whose result was ignored.
    config.vendor_profiles = {profile("off", false, std::string(64, 'b'))};
    ASSERT_TRUE(resolve_vendor_profiles(config, catalogue, "/nonexistent/mibs"));
    EXPECT_EQ(catalogue.reads, 0);
    // Success with no enabled profile replaces the old list with an empty one, whereas a failure
    // leaves it alone.
    EXPECT_TRUE(config.interfaces[0].resolved_vendor_profiles.empty());
}

TEST(MibEnablement, AFailedReResolutionRestoresTheStateReadBeforeTheChange) {
    // The enabled profile uses another bundle that is missing, so every
    // re-resolution fails; the bundle under change must end as it began.
    for (auto prior :
         {records::MibBundleState::disabled, records::MibBundleState::enabled, records::MibBundleState::degraded}) {
        // Three prior states and two requests give six combinations, including requests for the
        // state the bundle already has. Each gets its own store and catalogue, so nothing carries
        // over to the next.
        for (bool requested : {true, false}) {
            auto d = corvane::test_support::TempDir::create("corvane-mib-enable");
            ASSERT_TRUE(d);
            auto s = persistence::sqlite::SqliteStore::open_internal(d->path() / "c.db");
            ASSERT_TRUE(s);
            MapCatalogue catalogue;
            catalogue.states[sample_digest] = prior;
            auto live = commissioning::build_config("eth9", 300);
            live.vendor_profiles = {profile("other", true, std::string(64, 'c'))};
            QuietCollector arp{collector::CollectorKind::arp}, snmp{collector::CollectorKind::snmp};
            ActionContext ctx{*s, d->path() / "c.toml", live, arp, snmp, catalogue, d->path() / "mibs", {}};
            auto r = handle_daemon_action(action::MibBundleEnablementUpdate{sample_digest, requested}, ctx);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text(),
                      "vendor profile \"other\" references missing MIB bundle " + std::string(64, 'c'));
            // The degraded state is the telling one: undoing the change by reversing the requested
            // flag could give only enabled or disabled, so the earlier state must have been
            // remembered.
            EXPECT_EQ(catalogue.states[sample_digest], prior) << static_cast<int>(prior) << " " << requested;
        }
    }
}

}  // namespace
}  // namespace corvane::daemon
