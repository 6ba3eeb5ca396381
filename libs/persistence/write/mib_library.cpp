/*
 * Stores MIB bundles with their modules and revisions in SQLite and moves a bundle between its
 * enabled, disabled and degraded states. A registration is checked in memory first, then written
 * in one transaction, and the result is read back from the tables. Reads go in two steps: a flat
 * row of raw SQLite values, then a completed record with range-checked numbers, a decoded state
 * and its modules. State changes look the bundle up, update the one column and return the row as
 * read again. The bundle digest is the key that ties the three tables together.
 */
#include "libs/persistence/write/mib_library.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <string>

#include "libs/persistence/write/changes.hpp"
#include "libs/persistence/read/common.hpp"
#include "libs/sys/expected.hpp"
#include "libs/text/quote.hpp"

namespace corvane::persistence::sqlite {
namespace {

using records::MibBundleRecord;

// The shared select list for single and list reads; callers append their own WHERE or ORDER BY.
// The column order is a contract with read_base_bundle, which takes the values by position, so a
// column added or moved here must be added or moved there too.
constexpr std::string_view bundle_columns =
    "SELECT bundle_sha256, state, installed_at_ms, total_bytes, file_count, validator, validator_version,"
    " validation_protocol_version, diagnostic_count, warning_count, provenance_kind, display_source, publisher,"
    " source_uri, license_id, acquired_at_ms FROM mib_bundles";

// One mib_bundles row as SQLite holds it: numbers still signed 64-bit and the state still text.
// Nothing here is range-checked; complete_bundle does that and moves the strings out.
struct BaseBundle {
    std::string bundle_sha256;
    std::string state;
    std::int64_t installed_at_ms = 0;
    std::int64_t total_bytes = 0;
    std::int64_t file_count = 0;
    std::string validator;
    std::string validator_version;
    std::int64_t validation_protocol_version = 0;
    std::int64_t diagnostic_count = 0;
    std::int64_t warning_count = 0;
    std::string provenance_kind;
    std::string display_source;
    std::optional<std::string> publisher;
    std::optional<std::string> source_uri;
    std::optional<std::string> license_id;
    std::optional<std::int64_t> acquired_at_ms;
};

StoreResult<void> check_digest(std::string_view digest) {
    if (!records::is_bundle_digest(digest))
        return std::unexpected(store_error("MIB bundle digest must be 64 lowercase hexadecimal characters"));
    return {};
}

// The limit counts bytes, not characters, and is inclusive: with a maximum of 32, a text of 32
// bytes passes and one of 33 fails. A two-byte UTF-8 character uses up two of them.
StoreResult<void> validate_text(std::string_view text, std::string_view label, std::size_t maximum) {
    if (text.empty() || text.size() > maximum || !is_printable_utf8(text))
        return std::unexpected(store_error(fmt::format("{} must be 1-{} printable UTF-8 bytes", label, maximum)));
    return {};
}

// An absent value passes, but a present empty string does not, since validate_text refuses empty
// text. A caller with nothing to store must leave the optional unset.
StoreResult<void> validate_optional_text(const std::optional<std::string>& text, std::string_view label,
                                         std::size_t maximum) {
    if (!text) return {};
    return validate_text(*text, label, maximum);
}

// Narrows a stored integer without wrapping. 4294967295 is the largest value accepted; 4294967296
// or -1 gives an error naming the field instead of a wrong count.
StoreResult<std::uint32_t> to_u32(std::int64_t value, std::string_view label) {
    if (value < 0 || value > std::int64_t{0xFFFF'FFFF})
        return std::unexpected(store_error(fmt::format("invalid {} in SQLite", label)));
    return static_cast<std::uint32_t>(value);
}

// Checks the whole registration before any SQL runs and stops at the first failure, so a refused
// one leaves the tables untouched. The two time stamps are not covered here; register_mib_bundle
// checks them when it converts them for SQLite.
StoreResult<void> check_registration(const records::MibBundleRegistration& r) {
    CORVANE_TRY_VOID(check_digest(r.bundle_sha256));
    // The upper bound is 16 MiB (16 * 1024 * 1024), inclusive, and an empty bundle is refused.
    if (r.total_bytes < 1 || r.total_bytes > 16'777'216)
        return std::unexpected(store_error("MIB bundle byte count is outside the supported bounds"));
    if (r.file_count < 1 || r.file_count > 64)
        return std::unexpected(store_error("MIB file count is outside the supported bounds"));
    if (r.modules.empty() || r.modules.size() > 128)
        return std::unexpected(store_error("MIB module count is outside the supported bounds"));
    if (r.validation_protocol_version < 1)
        return std::unexpected(store_error("MIB validation protocol version must be positive"));
    // Warnings are a subset of the diagnostics: 5 diagnostics with 5 warnings pass, 5 with 6 do
    // not. Zero of both is valid.
    if (r.diagnostic_count > 512 || r.warning_count > r.diagnostic_count)
        return std::unexpected(store_error("MIB validation summary is inconsistent or too large"));
    CORVANE_TRY_VOID(validate_text(r.validator, "MIB validator", 32));
    CORVANE_TRY_VOID(validate_text(r.validator_version, "MIB validator version", 32));
    CORVANE_TRY_VOID(validate_text(r.provenance.kind, "MIB provenance kind", 32));
    CORVANE_TRY_VOID(validate_text(r.provenance.display_source, "MIB display source", 256));
    CORVANE_TRY_VOID(validate_optional_text(r.provenance.publisher, "MIB publisher", 256));
    CORVANE_TRY_VOID(validate_optional_text(r.provenance.source_uri, "MIB source URI", 1024));
    CORVANE_TRY_VOID(validate_optional_text(r.provenance.license_id, "MIB license", 128));
    // The set holds views into r.modules, which stays unchanged for the whole check, so no names
    // are copied.
    std::set<std::string_view> names;
    for (const auto& module : r.modules) {
        CORVANE_TRY_VOID(validate_text(module.name, "MIB module name", 128));
        if (!names.insert(module.name).second)
            return std::unexpected(store_error(fmt::format("duplicate MIB module {}", text::quoted_form(module.name))));
        // Ordinals count from zero: with a file_count of 3 the valid ones are 0, 1 and 2. Several
        // modules may share an ordinal, as one source file can define more than one module.
        if (module.source_ordinal >= r.file_count)
            return std::unexpected(store_error(
                fmt::format("MIB module {} references an absent source ordinal", text::quoted_form(module.name))));
        CORVANE_TRY_VOID(validate_text(module.language, "MIB module language", 32));
        CORVANE_TRY_VOID(validate_optional_text(module.identity_oid, "MIB identity OID", 512));
        // A fresh set for each module, so two modules may carry the same revision while one module
        // may not list it twice.
        std::set<std::string_view> revisions;
        for (const auto& revision : module.revisions) {
            CORVANE_TRY_VOID(validate_text(revision, "MIB module revision", 64));
            if (!revisions.insert(revision).second)
                return std::unexpected(
                    store_error(fmt::format("duplicate revision for MIB module {}", text::quoted_form(module.name))));
        }
    }
    return {};
}

// Takes the columns strictly in the order of bundle_columns. The labels only name the field in
// errors; they do not select a column, so swapping two lines of the same type would silently swap
// their values.
StoreResult<BaseBundle> read_base_bundle(Columns& row) {
    BaseBundle b;
    CORVANE_TRY(b.bundle_sha256, row.text("MIB bundle digest"));
    CORVANE_TRY(b.state, row.text("MIB bundle state"));
    CORVANE_TRY(b.installed_at_ms, row.i64("MIB installation time"));
    CORVANE_TRY(b.total_bytes, row.i64("MIB bundle byte count"));
    CORVANE_TRY(b.file_count, row.i64("MIB file count"));
    CORVANE_TRY(b.validator, row.text("MIB validator"));
    CORVANE_TRY(b.validator_version, row.text("MIB validator version"));
    CORVANE_TRY(b.validation_protocol_version, row.i64("MIB validation protocol version"));
    CORVANE_TRY(b.diagnostic_count, row.i64("MIB diagnostic count"));
    CORVANE_TRY(b.warning_count, row.i64("MIB warning count"));
    CORVANE_TRY(b.provenance_kind, row.text("MIB provenance kind"));
    CORVANE_TRY(b.display_source, row.text("MIB display source"));
    CORVANE_TRY(b.publisher, row.optional_text("MIB publisher"));
    CORVANE_TRY(b.source_uri, row.optional_text("MIB source URI"));
    CORVANE_TRY(b.license_id, row.optional_text("MIB license"));
    CORVANE_TRY(b.acquired_at_ms, row.optional_i64("MIB acquisition time"));
    return b;
}

// Loads the modules of one bundle in name order, which may differ from the order they were
// registered in: modules given as B, A come back as A, B. A bundle without module rows gives an
// empty vector, not an error.
StoreResult<std::vector<records::MibModuleRegistration>> query_modules(Connection& db, std::string_view digest) {
    struct Row {
        std::string name;
        std::int64_t ordinal = 0;
        std::string language;
        std::optional<std::string> identity_oid;
    };
    // The module rows are collected in full before the revision query is prepared, so the two
    // result sets are never stepped at the same time.
    CORVANE_TRY(auto rows, read_rows(
                               db,
                               "SELECT name, source_ordinal, language, identity_oid FROM mib_modules"
                               " WHERE bundle_sha256 = ?1 ORDER BY name ASC",
                               [](Columns& columns) -> StoreResult<Row> {
                                   Row row;
                                   CORVANE_TRY(row.name, columns.text("MIB module name"));
                                   CORVANE_TRY(row.ordinal, columns.i64("MIB module source ordinal"));
                                   CORVANE_TRY(row.language, columns.text("MIB module language"));
                                   CORVANE_TRY(row.identity_oid, columns.optional_text("MIB identity OID"));
                                   return row;
                               },
                               digest));
    std::vector<records::MibModuleRegistration> modules;
    // Prepared once and bound again for each module; the digest stays the same and only the module
    // name changes.
    CORVANE_TRY(Statement * revisions, db.prepare("SELECT revision FROM mib_module_revisions WHERE bundle_sha256 = ?1"
                                                  " AND module_name = ?2 ORDER BY revision DESC"));
    for (auto& row : rows) {
        records::MibModuleRegistration module;
        CORVANE_TRY(module.source_ordinal, to_u32(row.ordinal, "MIB module source ordinal"));
        module.name = std::move(row.name);
        module.language = std::move(row.language);
        module.identity_oid = std::move(row.identity_oid);
        // Binds module.name, not row.name, because the row's string has already been moved from.
        CORVANE_TRY_VOID(revisions->bind_all(digest, module.name));
        CORVANE_TRY(module.revisions,
                    read_rows(*revisions, [](Columns& columns) { return columns.text("MIB module revision"); }));
        modules.push_back(std::move(module));
    }
    return modules;
}

// Turns a raw row into the public record. A stored number out of range or a state that cannot be
// decoded fails the whole read, so callers get either a complete record or an error.
StoreResult<MibBundleRecord> complete_bundle(Connection& db, BaseBundle base) {
    // Must run before the moves below: the query takes a view of base.bundle_sha256, which is
    // moved into the record further down.
    CORVANE_TRY(auto modules, query_modules(db, base.bundle_sha256));
    MibBundleRecord r;
    CORVANE_TRY_MAP(r.state, records::mib_bundle_state_from_database(base.state), read::from_records);
    CORVANE_TRY(r.installed_at_ms, nonnegative(base.installed_at_ms, "MIB installation time"));
    CORVANE_TRY(r.total_bytes, nonnegative(base.total_bytes, "MIB bundle byte count"));
    CORVANE_TRY(r.file_count, to_u32(base.file_count, "MIB file count"));
    CORVANE_TRY(r.validation_protocol_version,
                to_u32(base.validation_protocol_version, "MIB validation protocol version"));
    CORVANE_TRY(r.diagnostic_count, to_u32(base.diagnostic_count, "MIB diagnostic count"));
    CORVANE_TRY(r.warning_count, to_u32(base.warning_count, "MIB warning count"));
    // The acquisition time is optional; a NULL column leaves it unset rather than turning it into
    // zero.
    if (base.acquired_at_ms) {
        CORVANE_TRY(std::uint64_t acquired, nonnegative(*base.acquired_at_ms, "MIB acquisition time"));
        r.provenance.acquired_at_ms = acquired;
    }
    r.bundle_sha256 = std::move(base.bundle_sha256);
    r.validator = std::move(base.validator);
    r.validator_version = std::move(base.validator_version);
    r.provenance.kind = std::move(base.provenance_kind);
    r.provenance.display_source = std::move(base.display_source);
    r.provenance.publisher = std::move(base.publisher);
    r.provenance.source_uri = std::move(base.source_uri);
    r.provenance.license_id = std::move(base.license_id);
    r.modules = std::move(modules);
    return r;
}

// Turns "no such bundle" into an error, for callers that need the bundle to exist.
// query_mib_bundle itself reports absence as an empty optional.
StoreResult<MibBundleRecord> existing_bundle(Connection& db, std::string_view digest) {
    CORVANE_TRY_VOID(check_digest(digest));
    CORVANE_TRY(auto found, query_mib_bundle(db, digest));
    if (!found) return std::unexpected(store_error(fmt::format("MIB bundle {} was not found", digest)));
    return std::move(*found);
}

// Writes the state and returns the row as read again. The state must be a text that
// mib_bundle_state_from_database accepts, or the read after the update fails. No transition rules
// are applied here; each caller decides which moves are allowed.
StoreResult<MibBundleRecord> set_state(Connection& db, std::string_view digest, std::string_view state,
                                       std::string_view vanished) {
    CORVANE_TRY_VOID(execute(db, "UPDATE mib_bundles SET state = ?1 WHERE bundle_sha256 = ?2", state, digest));
    CORVANE_TRY(auto after, query_mib_bundle(db, digest));
    // An UPDATE that matches no row is not an SQL error, so a missing bundle only shows up in this
    // second read. The caller's message tells it apart from a bundle that was not found at the
    // start.
    if (!after) return std::unexpected(store_error(std::string(vanished)));
    return std::move(*after);
}

}  // namespace

// Three outcomes: an error for a malformed digest or failed read, an empty optional when no row
// has the digest, or the complete record with its modules.
StoreResult<std::optional<MibBundleRecord>> query_mib_bundle(Connection& db, std::string_view digest) {
    CORVANE_TRY_VOID(check_digest(digest));
    CORVANE_TRY(auto base, query_optional(db, fmt::format("{} WHERE bundle_sha256 = ?1", bundle_columns),
                                          read_base_bundle, digest));
    if (!base) return std::nullopt;
    CORVANE_TRY(auto record, complete_bundle(db, std::move(*base)));
    return record;
}

StoreResult<std::vector<MibBundleRecord>> query_mib_bundles(Connection& db, std::uint32_t limit) {
    // The limit is pulled into range rather than refused: 0 becomes 1, and anything above
    // max_mib_bundles becomes max_mib_bundles.
    limit = std::clamp<std::uint32_t>(limit, 1, max_mib_bundles);
    // Newest installation first; the digest breaks ties, so bundles installed in the same
    // millisecond keep a stable order between calls.
    CORVANE_TRY(
        auto bases,
        read_rows(db, fmt::format("{} ORDER BY installed_at_ms DESC, bundle_sha256 ASC LIMIT ?1", bundle_columns),
                  read_base_bundle, limit));
    std::vector<MibBundleRecord> records;
    // Each bundle costs its own module and revision queries, and one unreadable bundle fails the
    // whole list.
    for (auto& base : bases) {
        CORVANE_TRY(auto record, complete_bundle(db, std::move(base)));
        records.push_back(std::move(record));
    }
    return records;
}

// Registering is idempotent by digest. New bundles start out disabled and must be enabled in a
// separate call. The returned record comes from the tables, with modules and revisions in query
// order.
StoreResult<MibBundleRecord> register_mib_bundle(Connection& db, records::MibBundleRegistration r) {
    CORVANE_TRY_VOID(check_registration(r));
    CORVANE_TRY(auto existing, query_mib_bundle(db, r.bundle_sha256));
    // A known digest returns the stored record as it is: its state is kept, and differing
    // provenance or validator data in the new registration is ignored. This comes before the limit
    // check, so repeating a registration still succeeds when the library is full.
    if (existing) return std::move(*existing);
    {
        CORVANE_TRY(auto count, query_optional(db, "SELECT COUNT(*) FROM mib_bundles",
                                               [](Columns& row) { return row.i64("MIB bundle count"); }));
        if (!count) return std::unexpected(database_error("no row for the bundle count"));
        if (*count >= std::int64_t{max_mib_bundles})
            return std::unexpected(
                store_error(fmt::format("MIB library is limited to {} installed bundles", max_mib_bundles)));
    }
    // The bundle, module and revision rows are written under one transaction, so other connections
    // see all of them or none; immediate mode takes SQLite's write lock here instead of at the
    // first INSERT.
    CORVANE_TRY(auto transaction, Transaction::begin(db, TransactionMode::immediate));
    // The record keeps unsigned 64-bit values while SQLite integers are signed, so these
    // conversions can fail and must come before the values are bound.
    CORVANE_TRY(std::int64_t installed, to_i64(r.installed_at_ms));
    CORVANE_TRY(std::int64_t total, to_i64(r.total_bytes));
    std::optional<std::int64_t> acquired;
    if (r.provenance.acquired_at_ms) {
        CORVANE_TRY(acquired, to_i64(*r.provenance.acquired_at_ms));
    }
    // The state is a literal in the SQL, so 17 columns take only 16 parameters and the numbering
    // skips it: ?2 is the installation time. Unset optionals are passed as empty optionals of
    // views into r, which outlives the call.
    CORVANE_TRY_VOID(execute(db,
                             "INSERT INTO mib_bundles(bundle_sha256, state, installed_at_ms, total_bytes, file_count,"
                             " module_count, validator, validator_version, validation_protocol_version,"
                             " diagnostic_count, warning_count, provenance_kind, display_source, publisher, source_uri,"
                             " license_id, acquired_at_ms) VALUES (?1, 'disabled', ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9,"
                             " ?10, ?11, ?12, ?13, ?14, ?15, ?16)",
                             r.bundle_sha256, installed, total, r.file_count,
                             static_cast<std::int64_t>(r.modules.size()), r.validator, r.validator_version,
                             r.validation_protocol_version, r.diagnostic_count, r.warning_count, r.provenance.kind,
                             r.provenance.display_source, std::optional<std::string_view>(r.provenance.publisher),
                             std::optional<std::string_view>(r.provenance.source_uri),
                             std::optional<std::string_view>(r.provenance.license_id), acquired));
    CORVANE_TRY(Statement * module_st,
                db.prepare("INSERT INTO mib_modules(bundle_sha256, name, source_ordinal, language, identity_oid)"
                           " VALUES (?1, ?2, ?3, ?4, ?5)"));
    CORVANE_TRY(
        Statement * revision_st,
        db.prepare("INSERT INTO mib_module_revisions(bundle_sha256, module_name, revision) VALUES (?1, ?2, ?3)"));
    // Each module row goes in before its revisions, and both after the bundle row, so a row never
    // precedes the one it refers to.
    for (const auto& module : r.modules) {
        CORVANE_TRY_VOID(module_st->bind_all(r.bundle_sha256, module.name, module.source_ordinal, module.language,
                                             std::optional<std::string_view>(module.identity_oid)));
        CORVANE_TRY_VOID(module_st->run());
        for (const auto& revision : module.revisions) {
            CORVANE_TRY_VOID(revision_st->bind_all(r.bundle_sha256, module.name, revision));
            CORVANE_TRY_VOID(revision_st->run());
        }
    }
    CORVANE_TRY_VOID(transaction.commit());
    CORVANE_TRY(auto stored, query_mib_bundle(db, r.bundle_sha256));
    if (!stored) return std::unexpected(store_error("registered MIB bundle could not be read back from SQLite"));
    return std::move(*stored);
}

// Switches between enabled and disabled only. Asking for the state the bundle already has succeeds
// without a write; a degraded or removing bundle is refused for either target, so even disabling a
// degraded bundle is an error.
StoreResult<MibBundleRecord> set_mib_bundle_enabled(Connection& db, std::string_view digest, bool enabled) {
    CORVANE_TRY(auto current, existing_bundle(db, digest));
    const auto target = enabled ? records::MibBundleState::enabled : records::MibBundleState::disabled;
    if (current.state == target) return current;
    if (current.state == records::MibBundleState::degraded || current.state == records::MibBundleState::removing)
        return std::unexpected(store_error(
            fmt::format("MIB bundle {} is {}; integrity recovery is required before changing enablement", digest,
                        current.state == records::MibBundleState::degraded ? "degraded" : "removing")));
    return set_state(db, digest, enabled ? "enabled" : "disabled", "updated MIB bundle disappeared");
}

// The lookup first makes an unknown digest fail as not found, before anything is written. A bundle
// that is already degraded is simply written again with the same state.
StoreResult<MibBundleRecord> mark_mib_bundle_degraded(Connection& db, std::string_view digest) {
    CORVANE_TRY_VOID(existing_bundle(db, digest));
    return set_state(db, digest, "degraded", "degraded MIB bundle disappeared");
}

// Leads out of degraded, and always to disabled, even if the bundle was enabled before; enabling
// it again takes a separate set_mib_bundle_enabled call. A bundle in any other state is returned
// unchanged, without an error.
StoreResult<MibBundleRecord> restore_degraded_mib_bundle(Connection& db, std::string_view digest) {
    CORVANE_TRY(auto current, existing_bundle(db, digest));
    if (current.state != records::MibBundleState::degraded) return current;
    return set_state(db, digest, "disabled", "restored MIB bundle disappeared");
}

}  // namespace corvane::persistence::sqlite
