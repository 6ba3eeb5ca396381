#pragma once
// What the action tests share: a real store file and configuration file, and
// collectors, a MIB catalogue and a registry download of the test's own.

#include <gtest/gtest.h>

#include <map>

#include <fmt/format.h>

#include "src/daemon/daemon.hpp"
#include "src/oui_updates/tests/held_download.hpp"
#include "src/setup.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane::daemon::test_support {

// 64 characters, the length of a SHA-256 digest in hexadecimal; profile() uses it when the caller
// gives no digest.
inline const std::string sample_digest(64, 'a');

// Answers every interface with nothing seen; fails on `fail_on` if set.
class QuietCollector final : public collector::Collector {
public:
    explicit QuietCollector(collector::CollectorKind kind) : kind_(kind) {}
    collector::CollectorKind kind() const override { return kind_; }
    std::expected<collector::CollectionOutput, collector::CollectorError> collect(
        const collector::InterfaceConfig& interface) const override {
        // The name is recorded before the failure test, so an interface that fails still shows in
        // `seen`, which is mutable because collect() is const.
        seen.push_back(interface.name);
        if (interface.name == fail_on)
            return std::unexpected(collector::CollectorError::config("link down on " + fail_on));
        return collector::CollectionOutput{};
    }
    std::string fail_on;
    mutable std::vector<std::string> seen;

private:
    collector::CollectorKind kind_;
};

// The catalogue as a map; counts its reads so tests can tell it was untouched.
class MapCatalogue final : public MibCatalogue {
public:
    std::expected<std::vector<records::MibBundleRecord>, AppError> bundles(std::uint32_t) override {
        // Only this method raises the count. It ignores the limit it is given and returns one
        // record per map entry, in digest order.
        ++reads;
        std::vector<records::MibBundleRecord> out;
        for (const auto& [digest, state] : states) out.push_back(record(digest, state));
        return out;
    }
    AppResult mark_degraded(std::string_view d) override {
        // operator[] adds an absent digest, so marking an unknown bundle creates it, while
        // set_enabled() below refuses one.
        states[std::string(d)] = records::MibBundleState::degraded;
        return {};
    }
    AppResult mark_disabled(std::string_view d) override {
        states[std::string(d)] = records::MibBundleState::disabled;
        return {};
    }
    std::expected<records::MibBundleRecord, AppError> set_enabled(std::string_view d, bool on) override {
        auto it = states.find(std::string(d));
        if (it == states.end()) return std::unexpected(AppError::error(fmt::format("MIB bundle {} was not found", d)));
        it->second = on ? records::MibBundleState::enabled : records::MibBundleState::disabled;
        return record(it->first, it->second);
    }
    std::expected<records::MibBundleRecord, AppError> register_bundle(const records::MibBundleRegistration&) override {
        return std::unexpected(AppError::error("not here"));
    }
    static records::MibBundleRecord record(const std::string& digest, records::MibBundleState state) {
        records::MibBundleRecord r;
        r.bundle_sha256 = digest;
        r.state = state;
        return r;
    }
    std::map<std::string, records::MibBundleState> states;
    int reads = 0;
};

inline mib::VendorProfileDefinition profile(std::string name, bool enabled, std::string digest = sample_digest) {
    mib::VendorProfileDefinition p;
    p.name = std::move(name);
    p.bundle_sha256 = std::move(digest);
    // The counter lives as long as the process, so each call gets a prefix of its own: the first
    // ends in .9, the next in .10. Earlier tests in the same process move it, so a test must not
    // count on a fixed number.
    static int enterprise = 9;
    p.sys_object_id_prefixes = {"1.3.6.1.4.1." + std::to_string(enterprise++)};
    p.enabled = enabled;
    mib::VendorProfileSelector selector;
    selector.module = "SNMPv2-MIB";
    selector.symbol = "sysDescr";
    selector.label = "description";
    p.objects = {selector};
    return p;
}

inline mib::ResolvedVendorProfile resolved(std::string name) {
    mib::ResolvedVendorProfile r;
    r.name = std::move(name);
    return r;
}

class Actions : public ::testing::Test {
protected:
    void SetUp() override {
        auto d = corvane::test_support::TempDir::create("corvane-actions");
        ASSERT_TRUE(d) << d.error();
        dir.emplace(std::move(*d));
        config_path = dir->path() / "corvane.toml";
        live = commissioning::build_config("eth9", 300);
        write_config(live);
        auto s = persistence::sqlite::SqliteStore::open_internal(dir->path() / "var" / "corvane.db");
        ASSERT_TRUE(s) << s.error().message();
        store.emplace(std::move(*s));
        routes = dir->path() / "route";
        // Only the header line, so the table holds no routes; the IPv6 path given to RouteFiles is
        // not created here.
        ASSERT_TRUE(dir->write("route", "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\n"));
        ctx.emplace(ActionContext{*store, config_path, live, arp, snmp, catalogue, dir->path() / "mibs",
                                  RouteFiles{routes, dir->path() / "no-ipv6"}});
        ctx->registry = oui_updates::Coordinator(download.function());
    }
    // A failed ASSERT returns from this helper alone, and the caller carries on. The configuration
    // must be one to_toml() can render, since its result is dereferenced directly.
    void write_config(const collector::CollectorConfig& c) { ASSERT_TRUE(dir->write("corvane.toml", *c.to_toml())); }
    std::string file() { return corvane::test_support::read_file(config_path).value_or("<unreadable>"); }
    std::expected<control::DaemonActionResult, AppError> run(control::DaemonAction a) {
        return handle_daemon_action(a, *ctx);
    }

    std::optional<corvane::test_support::TempDir> dir;
    std::filesystem::path config_path, routes;
    collector::CollectorConfig live;
    std::optional<persistence::sqlite::SqliteStore> store;
    QuietCollector arp{collector::CollectorKind::arp}, snmp{collector::CollectorKind::snmp};
    oui_updates::test_support::HeldDownload download;
    MapCatalogue catalogue;
    // Declared last so that it is destroyed first, before the store, collectors, download and
    // directory it was set up with.
    std::optional<ActionContext> ctx;
};

}  // namespace corvane::daemon::test_support
