/*
 * Copies two parts of the collector configuration into SQLite, each replaced whole in a
 * transaction of its own. For the notification policy, the configured channels become an ordered
 * list that is compared with the caller's cache; only a difference reaches the database. For the
 * vendor profiles, the configured definitions supply the rows, and what the interfaces resolved is
 * joined in by name for limits, labels and OIDs. A definition that nothing resolved is stored all
 * the same, with fallbacks in those places.
 */
#include "libs/persistence/write/config.hpp"

#include <algorithm>
#include <map>

#include "libs/sys/expected.hpp"
#include "libs/text/oid.hpp"
#include "libs/text/whitespace.hpp"

namespace corvane::persistence::sqlite {

namespace {

// The catalogue's keys: the name as the resolution carries it (trimmed) and
// the prefix in canonical form, so a padded name or a dotted prefix cannot
// break the table's checks.
std::string catalogue_name(const std::string& name) { return std::string(text::trim(name)); }

// Text that does not parse as an OID is kept rather than refused: it is trimmed and loses its
// leading dots, so " ..1.3.x" becomes "1.3.x" and a text of dots alone becomes empty.
std::string catalogue_prefix(const std::string& prefix) {
    auto parsed = text::parse_oid(prefix);
    if (parsed) return parsed->canonical;
    std::string_view rest = text::trim(prefix);
    while (!rest.empty() && rest.front() == '.') rest.remove_prefix(1);
    return std::string(rest);
}

bool has_visible_character(std::string_view text) { return !text::trim(text).empty(); }

}  // namespace

// The fixed order matters: the cache compares whole vectors, so the same channels in another order
// would count as a change.
std::vector<std::pair<std::string, collector::EventSeverity>> desired_notification_policy(
    const collector::NotificationConfig& n) {
    std::vector<std::pair<std::string, collector::EventSeverity>> out;
    if (n.webhook) out.emplace_back("webhook", n.webhook->minimum_severity);
    if (n.email) out.emplace_back("email", n.email->minimum_severity);
    if (n.telegram) out.emplace_back("telegram", n.telegram->minimum_severity);
    return out;
}

StoreResult<void> apply_notification_policy(Connection& db, NotificationPolicyCache& cache,
                                            const collector::NotificationConfig& notifications) {
    auto desired = desired_notification_policy(notifications);
    // The valid flag covers the first call: with no channel configured, the desired list equals
    // the cache's initial empty rows, yet rows from an earlier run may still be in the table and
    // have to go.
    if (cache.valid && cache.rows == desired) return {};
    CORVANE_TRY(auto transaction, Transaction::begin(db, TransactionMode::deferred));
    {
        CORVANE_TRY(Statement * s, db.prepare("DELETE FROM notification_policy"));
        CORVANE_TRY_VOID(s->run());
    }
    for (const auto& [channel, severity] : desired) {
        CORVANE_TRY_VOID(execute(db, "INSERT INTO notification_policy(channel, minimum_severity) VALUES (?1, ?2)",
                                 channel, collector::event_severity_text(severity)));
    }
    {
        // Has to follow the inserts, because the subquery reads the new policy; run against the
        // emptied table it would drop every undelivered row. Delivered rows stay, even for a
        // dropped channel.
        CORVANE_TRY(Statement * s, db.prepare("DELETE FROM notification_deliveries WHERE status != 'delivered'"
                                              " AND channel NOT IN (SELECT channel FROM notification_policy)"));
        CORVANE_TRY_VOID(s->run());
    }
    CORVANE_TRY_VOID(transaction.commit());
    // Updated only after the commit, so a failed write leaves the cache as it was and the next
    // call with this configuration tries again.
    cache.rows = std::move(desired);
    cache.valid = true;
    return {};
}

StoreResult<void> replace_vendor_profile_catalogue(Connection& db, const collector::CollectorConfig& config) {
    // Later interfaces win for a name resolved more than once.
    std::map<std::string, const mib::ResolvedVendorProfile*> resolved;
    // The map points into `config`, which therefore has to stay unchanged until the last insert
    // below.
    for (const auto& interface : config.interfaces)
        for (const auto& profile : interface.resolved_vendor_profiles) resolved[profile.name] = &profile;

    CORVANE_TRY(auto transaction, Transaction::begin(db, TransactionMode::deferred));
    {
        CORVANE_TRY(Statement * s, db.prepare("DELETE FROM vendor_profiles"));
        CORVANE_TRY_VOID(s->run());
    }
    for (const auto& definition : config.vendor_profiles) {
        std::string name = catalogue_name(definition.name);
        auto found = resolved.find(name);
        const mib::ResolvedVendorProfile* profile = found == resolved.end() ? nullptr : found->second;
        // A definition without a resolved profile is stored with a maximum of 0.
        CORVANE_TRY(std::int64_t maximum, to_i64(profile ? profile->maximum_values : 0));
        CORVANE_TRY_VOID(execute(db,
                                 "INSERT INTO vendor_profiles(name, bundle_sha256, enabled, maximum_values)"
                                 " VALUES (?1, ?2, ?3, ?4)",
                                 name, definition.bundle_sha256, definition.enabled, maximum));

        for (std::size_t i = 0; i < definition.sys_object_id_prefixes.size(); ++i) {
            CORVANE_TRY_VOID(execute(db,
                                     "INSERT INTO vendor_profile_prefixes(profile_name, ordinal, prefix)"
                                     " VALUES (?1, ?2, ?3)",
                                     name, static_cast<std::int64_t>(i),
                                     catalogue_prefix(definition.sys_object_id_prefixes[i])));
        }
        for (std::size_t i = 0; i < definition.objects.size(); ++i) {
            const auto& selector = definition.objects[i];
            const mib::ResolvedVendorSelector* match = nullptr;
            if (profile) {
                auto it = std::find_if(profile->selectors.begin(), profile->selectors.end(), [&](const auto& r) {
                    return r.module == selector.module && r.symbol == selector.symbol;
                });
                if (it != profile->selectors.end()) match = &*it;
            }
            // The resolved label wins, then the configured one if it is more than whitespace, then
            // the symbol. With no match and a label of two blanks, the symbol is shown. A
            // configured label is stored untrimmed.
            std::string_view label = match && !match->label.empty()          ? std::string_view(match->label)
                                     : has_visible_character(selector.label) ? std::string_view(selector.label)
                                                                             : std::string_view(selector.symbol);
            std::optional<std::int64_t> row_limit;
            if (selector.row_limit) {
                CORVANE_TRY(std::int64_t limit, to_i64(*selector.row_limit));
                row_limit = limit;
            }
            CORVANE_TRY_VOID(
                execute(db,
                        "INSERT INTO vendor_profile_selectors(profile_name, ordinal, module_name,"
                        " symbol_name, selector_mode, display_label, row_limit, resolved_oid)"
                        " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                        name, static_cast<std::int64_t>(i), selector.module, selector.symbol,
                        selector.mode == mib::SelectorMode::scalar ? "scalar" : "column", label, row_limit,
                        match ? std::optional<std::string_view>(match->oid) : std::optional<std::string_view>{}));
        }
    }
    return transaction.commit();
}

}  // namespace corvane::persistence::sqlite
