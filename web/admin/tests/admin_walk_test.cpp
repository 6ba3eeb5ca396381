// The six administration pages in Debian's chromium: `corvane-web serve` with
// the real MIB validator, against the fake daemon (web/tests/browser/admin_walk.mjs).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/paths.hpp"
#include "tests/support/process.hpp"
#include "web/tests/browser/console_harness.hpp"
#include "web/admin/tests/mib_console.hpp"

namespace corvane::web {
namespace {

namespace fs = std::filesystem;
using test_support::answer;
using test_support::mutation;

// A module whose type comes from a module the upload lacks.
constexpr std::string_view unresolved_mib = R"(WALK-MIB DEFINITIONS ::= BEGIN
IMPORTS
    MODULE-IDENTITY, OBJECT-TYPE, enterprises FROM SNMPv2-SMI
    AcmeName FROM ACME-TC;

walkMIB MODULE-IDENTITY
    LAST-UPDATED "202601010000Z"
    ORGANIZATION "Walk"
    CONTACT-INFO "none"
    DESCRIPTION  "Imports a module the bundle lacks."
    ::= { enterprises 99993 }

walkName OBJECT-TYPE
    SYNTAX      AcmeName
    MAX-ACCESS  read-only
    STATUS      current
    DESCRIPTION "A name of a type from the missing module."
    ::= { walkMIB 1 }
END
)";

// Builds the script the fake daemon is started with, one entry per command name with the reply it
// gives. The records come first because the replies hold copies of them, so a change to a record
// belongs above the return. Where a command has two entries, as snmp_community_update has, the
// enabling or saving reply stands before the disabling one and only the first carries the extra
// argument 1.
std::vector<std::string> admin_script() {
    control::SnmpInterfaceStatus eth0;
    eth0.interface = "eth0";
    eth0.configured = true;
    eth0.port = 161;
    eth0.poll_interval_secs = 300;
    records::OuiRegistryStatus oui;
    oui.update.policy = "connected";
    oui.update.last_attempt_status = "success";
    records::MibBundleRecord enabled;
    // Sixty-four characters is the length of a SHA-256 digest in hex, and e, d and f are all hex
    // digits, so the three bundles have well-formed digests that differ from one another.
    enabled.bundle_sha256 = std::string(64, 'e');
    enabled.state = records::MibBundleState::enabled;
    enabled.file_count = 1;
    records::MibModuleRegistration vendor;
    vendor.name = "VENDOR-MIB";
    vendor.identity_oid = "1.3.6.1.4.1.99991";
    enabled.modules = {vendor};
    // Copied only after the modules are filled in, so the disabled and degraded bundles list
    // VENDOR-MIB too and differ from the enabled one in digest and state alone.
    records::MibBundleRecord disabled = enabled;
    disabled.bundle_sha256 = std::string(64, 'd');
    disabled.state = records::MibBundleState::disabled;
    records::MibBundleRecord degraded = enabled;
    degraded.bundle_sha256 = std::string(64, 'f');
    degraded.state = records::MibBundleState::degraded;
    records::VendorProfileRecord profile;
    profile.name = "edge";
    // The profile points at the enabled bundle by digest, and its prefix is the same OID as that
    // bundle's module identity; change them together.
    profile.bundle_sha256 = enabled.bundle_sha256;
    profile.sys_object_id_prefixes = {"1.3.6.1.4.1.99991"};
    records::NotificationProviderStatus email;
    email.provider = "email";
    email.minimum_severity = "warning";
    // Takes over the minimum severity of the email provider, so both providers report "warning".
    records::NotificationProviderStatus telegram = email;
    telegram.provider = "telegram";
    return {
        answer("snmp_configuration", std::vector{eth0}),
        answer("snmp_community_update", mutation("x", "enabled the standard SNMP discovery profile on eth0"), 1),
        answer("snmp_community_update", mutation("x", "disabled SNMP collection on eth0")),
        answer("oui_status", oui),
        answer("oui_registry_config_update", mutation("x", "saved IEEE registry policy connected")),
        answer("oui_update", mutation("x", "started IEEE registry update in the background")),
        answer("mib_bundle_list", std::vector{enabled, disabled, degraded}),
        answer("mib_bundle_enablement_update", mutation("x", "enabled MIB bundle dddd")),
        answer("mib_bundle_install",
               mutation("x",
                        "installed MIB bundle 3a7bd3e2360a3d29eea436fcfb7e44c735d117c42d1c1835420b6b9942dd4f1b"
                        " as disabled (polling profiles unchanged)")),
        answer("vendor_profile_list", std::vector{profile}),
        answer("vendor_profile_upsert", mutation("x", "created disabled vendor profile \"core\"")),
        answer("vendor_profile_enablement_update", mutation("x", "enabled vendor profile \"edge\"")),
        answer("vendor_profile_delete", mutation("x", "deleted vendor profile \"edge\"")),
        answer("notification_providers", std::vector{email, telegram}),
        answer("email_notification_update", mutation("x", "saved SMTP email provider"), 1),
        answer("email_notification_update", mutation("x", "disabled SMTP email provider")),
        answer("telegram_notification_update", mutation("x", "saved Telegram provider"), 1),
        answer("telegram_notification_update", mutation("x", "disabled Telegram provider")),
        answer("notification_test", mutation("x", "sent email test notification"), 1),
        answer("notification_test", mutation("x", "sent Telegram test notification")),
        answer("storage_status", records::StorageStatus{}),
        answer("storage_profile_update", mutation("x", "switched retention to compact")),
        answer("storage_prune", mutation("x", "ran 1 pruning pass")),
    };
}

TEST(AdminWalk, SixPagesTheirFormsAndTheMibPreview) {
    // A machine without the browser or the validator skips the test instead of failing it, and
    // both checks come before any process is started.
    if (auto why = test_support::ConsoleHarness::browser_skip_reason()) GTEST_SKIP() << *why;
    const std::string validator = corvane::test_support::binary_dir() + "/mib-validator/corvane-mib-validator";
    if (!fs::exists(validator)) GTEST_SKIP() << "SKIPPED: corvane-mib-validator is not built in this tree";
    test_support::MibConsole console(admin_script(), std::nullopt, 0, fs::path(validator));
    // Has to follow the console's construction, since the drop box lies in the fake daemon's
    // directory, and come before the walk, which uploads into it.
    console.make_drop_box();
    auto dir = corvane::test_support::TempDir::create("admin-walk");
    ASSERT_TRUE(dir) << dir.error();
    auto mib = dir->write("WALK-MIB.mib", unresolved_mib);
    ASSERT_TRUE(mib) << mib.error();
    const char* kept = std::getenv("CORVANE_WALK_SHOTS");
    // An unset variable and an empty one both fall back to the temporary directory; the null check
    // has to stand before the dereference.
    const fs::path shots = kept && *kept ? fs::path(kept) : dir->path() / "screenshots";
    fs::create_directories(shots);
    corvane::test_support::RunOptions long_run;
    long_run.time_limit = std::chrono::seconds(300);
    // The script takes its arguments by position: base URL, user name, password, screenshot
    // directory, then the MIB file to upload. A new argument belongs at the end unless the script
    // changes with it.
    auto run = corvane::test_support::run_program(
        {"node", test_support::ConsoleHarness::driver_directory() + "/admin_walk.mjs", console.base_url(), "admin",
         std::string(test_support::mib_console_password), shots.string(), mib->string()},
        long_run);
    // Stops here on failure because the lines below dereference the result.
    ASSERT_TRUE(run) << run.error();
    EXPECT_TRUE(run->exited_zero()) << run->describe() << "\n" << run->out << run->err;
    // A zero exit status alone is not enough: the script must also have printed its closing line,
    // so a walk that ended early without an error still fails.
    EXPECT_NE(run->out.find("admin walk done"), std::string::npos) << run->out;
    // is_empty throws for a path that does not exist, so this also requires that the staging
    // directory was created during the run.
    EXPECT_TRUE(fs::is_empty(console.staging())) << "no preview directory is left";
    EXPECT_TRUE(fs::is_empty(console.imports())) << "no install directory is left";
}

}  // namespace
}  // namespace corvane::web
