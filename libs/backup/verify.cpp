/*
 * Decides whether a backup set on disk is whole, private and usable, going by its own manifest.
 * verify_backup_set runs the sequence: it reads and validates the manifest, derives the set of
 * file names that must exist, walks the tree for those that do, compares sizes and digests, then
 * checks SHA256SUMS and finally opens the database. The order matters, since later steps rely on
 * paths, counts and sizes that earlier ones have bounded. The first failure ends the run and is
 * returned as a BackupError. The set is only read, and the steps can also be called one by one.
 */
#include "libs/backup/verify.hpp"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <sqlite3.h>

#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "libs/persistence/schema/ladder.hpp"
#include "libs/sys/expected.hpp"

namespace corvane::backup {

namespace fs = std::filesystem;

namespace {

BackupError invalid(std::string text) { return BackupError::invalid(std::move(text)); }

// Compares with ASCII digits directly, so the locale has no say and signs or spaces are refused:
// "0001" passes, "+001" and "00a1" do not.
bool four_digits(std::string_view name) {
    if (name.size() != 4) return false;
    for (char c : name)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

// The size limit applies before parsing, so an oversized file never reaches the JSON parser. Only
// the JSON form is settled here; the values still have to go through validate_manifest.
Result<BackupManifest> read_manifest(const fs::path& set) {
    CORVANE_TRY(std::string text, read_bounded_regular(set / manifest_file_name, small_file_byte_limit));
    auto malformed = [](const auto& e) { return invalid(fmt::format("manifest JSON is invalid: {}", e.message())); };
    CORVANE_TRY_MAP(BackupManifest manifest, json::from_text<BackupManifest>(text), malformed);
    return manifest;
}

// Turns a path in the set into one inside its bundle: "mibs/sha256/{digest}/sources/0001" becomes
// "sources/0001". Just two forms get through, manifest.json and sources/ with four digits. Whether
// the digest itself is well formed is for the caller to check.
Result<std::string> bundle_relative_path(const BackupBundle& bundle, std::string_view manifest_path) {
    // The closing slash belongs to the prefix, so a directory whose name merely begins with the
    // digest does not match.
    std::string prefix = fmt::format("mibs/sha256/{}/", bundle.bundle_sha256);
    if (!manifest_path.starts_with(prefix))
        return std::unexpected(invalid(fmt::format("MIB file is outside bundle {}", bundle.bundle_sha256)));
    auto rest = components(manifest_path.substr(prefix.size()));
    bool ok = !rest.absolute && ((rest.names.size() == 1 && rest.names[0] == "manifest.json") ||
                                 (rest.names.size() == 2 && rest.names[0] == "sources" && four_digits(rest.names[1])));
    if (!ok) return std::unexpected(invalid(fmt::format("invalid MIB bundle path: {}", manifest_path)));
    return rest.names.size() == 1 ? std::string("manifest.json") : fmt::format("sources/{}", rest.names[1]);
}

namespace {

// Beyond the path form: the order creation writes (manifest.json, then
// sources 0000 upward), 1 to 64 sources, and the per-file and per-bundle byte
// limits creation applies, so that a set that verifies also restores.
Result<void> validate_bundle_layout(const BackupBundle& bundle) {
    // Entry 0 is manifest.json, so the rest are sources. The caller must have refused an empty
    // list already, because this unsigned subtraction would wrap on it.
    std::size_t sources = bundle.files.size() - 1;
    if (sources < 1 || sources > max_bundle_sources)
        return std::unexpected(invalid("MIB bundle source count is outside the supported range"));
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < bundle.files.size(); ++i) {
        const BackupFile& file = bundle.files[i];
        CORVANE_TRY(std::string relative, bundle_relative_path(bundle, file.path));
        if (i == 0 && relative != "manifest.json")
            return std::unexpected(invalid(fmt::format("invalid MIB bundle path: {}", file.path)));
        if (i > 0) {
            // Entry i must be source i - 1: entry 1 is sources/0000 and entry 2 is sources/0001.
            // Gaps, repeats and a wrong order all fail this one comparison.
            std::string want = fmt::format("sources/{:04}", i - 1);
            // Tested apart from the numbering because the message below cuts off the 8 characters
            // of "sources/", which would turn a second manifest.json into ".json".
            if (relative == "manifest.json")
                return std::unexpected(invalid(fmt::format("invalid MIB bundle path: {}", file.path)));
            if (relative != want)
                return std::unexpected(invalid(fmt::format(
                    "MIB source objects must be contiguously numbered; found {} at {}", relative.substr(8), i - 1)));
        }
        if (file.bytes > small_file_byte_limit)
            return std::unexpected(invalid(fmt::format("file exceeds byte limit: {}", file.path)));
        bytes += file.bytes;  // at most 65 files of at most 2 MiB: no overflow
    }
    if (bytes > bundle_byte_limit)
        return std::unexpected(
            invalid(fmt::format("MIB bundle {} exceeds the backup byte limit", bundle.bundle_sha256)));
    return {};
}

}  // namespace

// Judges the manifest by its contents alone, without touching the files it lists. The version
// comes first, since the other rules hold for version 1 only. An empty bundle list is valid.
Result<void> validate_manifest(const BackupManifest& manifest) {
    if (manifest.version != 1)
        return std::unexpected(invalid(fmt::format("unsupported manifest version {}", manifest.version)));
    if (manifest.database.path != database_file_name)
        return std::unexpected(invalid("database path must be corvane.db"));
    if (manifest.database.bytes > database_byte_limit)
        return std::unexpected(invalid("database exceeds the backup byte limit"));
    if (manifest.mib_bundles.size() > max_bundles) return std::unexpected(invalid("too many MIB bundles in manifest"));
    std::uint64_t total = 0;
    const BackupBundle* previous = nullptr;
    for (const auto& bundle : manifest.mib_bundles) {
        // Comes before the layout check, which uses the digest as part of the path prefix.
        CORVANE_TRY_VOID(validate_digest(bundle.bundle_sha256));
        // Strictly greater, so an equal digest is refused as well as a smaller one. That gives
        // each bundle one place in the list and rules out duplicates without a separate lookup.
        if (previous != nullptr && !(bundle.bundle_sha256 > previous->bundle_sha256))
            return std::unexpected(invalid("MIB bundles must be uniquely sorted by digest"));
        previous = &bundle;
        // The extra one is the bundle's manifest.json. This must precede validate_bundle_layout,
        // which subtracts one from the count.
        if (bundle.files.empty() || bundle.files.size() > max_bundle_sources + 1)
            return std::unexpected(invalid("invalid MIB bundle file count"));
        CORVANE_TRY_VOID(validate_bundle_layout(bundle));
        for (const auto& file : bundle.files) {
            // Compares with the room that is left instead of adding first, because an unsigned sum
            // would wrap unnoticed. With a total 5 below the maximum, a file of 6 bytes is refused
            // here.
            if (file.bytes > std::numeric_limits<std::uint64_t>::max() - total)
                return std::unexpected(invalid("MIB library byte count overflow"));
            total += file.bytes;
        }
    }
    if (total > library_byte_limit) return std::unexpected(invalid("MIB library exceeds byte limit"));
    return {};
}

// Builds the names the tree must hold, in the same relative form that the walk produces, so the
// two sets can be compared directly. One bundle with two sources gives 6: three fixed names, its
// manifest.json and the sources. The database goes in under its fixed name, which
// validate_manifest requires the manifest to use.
Result<std::set<std::string>> expected_files(const BackupManifest& manifest) {
    std::set<std::string> expected{std::string(manifest_file_name), std::string(checksums_file_name),
                                   std::string(database_file_name)};
    for (const auto& bundle : manifest.mib_bundles)
        for (const auto& file : bundle.files) {
            CORVANE_TRY(fs::path checked, checked_relative_path(file.path));
            // A set would swallow a repeated path silently, so the insert result is checked. This
            // also catches a bundle entry that collides with one of the three fixed names.
            if (!expected.insert(checked.native()).second)
                return std::unexpected(invalid(fmt::format("duplicate manifest path {}", file.path)));
        }
    return expected;
}

// The pointers lead into the manifest passed in, which must outlive the result and keep its lists
// unchanged meanwhile. The backup manifest and SHA256SUMS are not among the entries; the caller
// deals with those two.
std::vector<const BackupFile*> manifest_files(const BackupManifest& manifest) {
    std::vector<const BackupFile*> files{&manifest.database};
    for (const auto& bundle : manifest.mib_bundles)
        for (const auto& file : bundle.files) files.push_back(&file);
    return files;
}

namespace {

// Goes down the tree by open directory descriptors, not by full paths, so each entry is looked up
// in the very directory that was listed. Only regular files are added to found; directories are
// checked for their mode and entered, so an empty one leaves no trace in the result. One
// descriptor stays open for each level of depth.
Result<void> walk(int dir, const std::string& prefix, const TreeRules& rules, std::set<std::string>& found) {
    CORVANE_TRY(auto names, directory_entries(dir));
    for (const auto& name : names) {
        // No leading slash at the top level, so names come out as the manifest writes them, such
        // as "mibs/sha256/...".
        std::string relative = prefix.empty() ? name : prefix + "/" + name;
        struct stat st {};
        // Without AT_SYMLINK_NOFOLLOW a link would be reported as its target, and the S_ISLNK
        // branch below could not be reached.
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(io_error(errno));
        if (S_ISDIR(st.st_mode)) {
            CORVANE_TRY_VOID(require_private_mode(st, 0700, relative));
            // O_NOFOLLOW and O_DIRECTORY repeat the check at the moment of opening: if the entry
            // has become a link or a file since fstatat, the open fails.
            sys::UniqueFd child(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!child) return std::unexpected(io_error(errno));
            CORVANE_TRY_VOID(walk(child.get(), relative, rules, found));
        } else if (S_ISREG(st.st_mode)) {
            CORVANE_TRY_VOID(require_private_mode(st, 0600, relative));
            found.insert(relative);
        } else if (S_ISLNK(st.st_mode)) {
            // The caller supplies the wording, so the format is known only at run time. Both texts
            // in the rules take one argument, the path.
            return std::unexpected(invalid(fmt::format(fmt::runtime(rules.symbolic_link), display_path(relative))));
        } else {
            return std::unexpected(invalid(fmt::format(fmt::runtime(rules.special_file), display_path(relative))));
        }
    }
    return {};
}

}  // namespace

// The root is opened without O_NOFOLLOW, so it may itself be reached through a link; links below
// it are refused. Modes are checked for the entries under the root, not for the root.
Result<std::set<std::string>> collect_private_tree(const fs::path& root, const TreeRules& rules) {
    sys::UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return std::unexpected(io_error(errno));
    std::set<std::string> found;
    CORVANE_TRY_VOID(walk(dir.get(), "", rules, found));
    return found;
}

Result<std::set<std::string>> collect_backup_files(const fs::path& set) {
    return collect_private_tree(set, {"symbolic link in backup set: {}", "special file in backup set: {}"});
}

// Renders the text that should be there and compares it byte for byte, without parsing the file.
// Line order, the two spaces and the final line feed therefore count as much as the digests.
Result<void> verify_checksums(const fs::path& set, const std::map<std::string, std::string>& sums) {
    std::string expected = render_checksums(sums);
    CORVANE_TRY(std::string found, read_bounded_regular(set / checksums_file_name, small_file_byte_limit));
    if (found != expected) return std::unexpected(invalid("SHA256SUMS does not match manifest payload"));
    return {};
}

namespace {

// Encodes a path for a SQLite file URI. Slashes stay, as they separate the directories, and a
// percent sign is itself encoded: "a %41" becomes "a%20%2541", which SQLite decodes to the
// original name.
std::string percent_encoded(std::string_view bytes) {
    std::string out;
    for (char ch : bytes) {
        // char may be signed, and a byte such as 0xC3 would then be negative and not come out as
        // C3.
        auto c = static_cast<unsigned char>(ch);
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '.' || c == '/' || c == '_' || c == '~';
        if (plain)
            out += ch;
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

struct ConnectionCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StatementFinalizer {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};

}  // namespace

Result<void> verify_sqlite(const fs::path& database) {
    return verify_sqlite(database, persistence::schema::latest_schema_version);
}

// Checks that the database is sound and that its schema is no newer than supported_version. An
// older schema passes: with 26 supported, 25 is accepted and 27 refused.
Result<void> verify_sqlite(const fs::path& database, std::int64_t supported_version) {
    // Gives an absolute path with links resolved, as the URI needs. realpath allocates the buffer
    // with malloc, so free has to release it.
    std::unique_ptr<char, decltype(&::free)> canonical(::realpath(database.c_str(), nullptr), ::free);
    if (!canonical) return std::unexpected(io_error(errno));
    // With immutable=1 SQLite takes no locks and ignores journal and -wal files, so checking adds
    // nothing to the directory. In return, nobody may change the file while it is open.
    std::string uri = fmt::format("file:{}?mode=ro&immutable=1", percent_encoded(canonical.get()));
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(uri.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
    // Takes ownership before rc is looked at, because SQLite normally hands back a handle even
    // when opening fails, and that handle must be closed too. It is null if memory ran out, hence
    // the sqlite3_errstr fallback.
    std::unique_ptr<sqlite3, ConnectionCloser> db(raw);
    if (rc != SQLITE_OK)
        return std::unexpected(BackupError::database(raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));

    // Errors come back as plain text so that each caller can add its own context. Statements are
    // declared after db and so are finalized before it closes.
    auto prepare =
        [&](const char* sql) -> std::expected<std::unique_ptr<sqlite3_stmt, StatementFinalizer>, std::string> {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db.get(), sql, -1, &s, nullptr) != SQLITE_OK)
            return std::unexpected(sqlite3_errmsg(db.get()));
        return std::unique_ptr<sqlite3_stmt, StatementFinalizer>(s);
    };

    {
        // The argument 1 stops the check at the first problem. A sound database gives a single row
        // reading "ok"; anything else is passed on in the message.
        CORVANE_TRY_MAP(auto check, prepare("PRAGMA integrity_check(1)"), BackupError::database);
        rc = sqlite3_step(check.get());
        if (rc != SQLITE_ROW) return std::unexpected(BackupError::database(sqlite3_errmsg(db.get())));
        const unsigned char* text = sqlite3_column_text(check.get(), 0);
        std::string result = text != nullptr ? reinterpret_cast<const char*>(text) : "";
        if (result != "ok")
            return std::unexpected(BackupError::database(fmt::format("SQLite integrity check returned {}", result)));
    }

    auto unreadable = [](std::string_view why) {
        return std::unexpected(BackupError::database(fmt::format("could not read schema version: {}", why)));
    };
    auto version_query = prepare("SELECT MAX(version) FROM schema_migrations");
    if (!version_query) return unreadable(version_query.error());
    rc = sqlite3_step(version_query->get());
    if (rc != SQLITE_ROW) return unreadable(rc == SQLITE_DONE ? "query returned no rows" : sqlite3_errmsg(db.get()));
    int type = sqlite3_column_type(version_query->get(), 0);
    // An empty schema_migrations table ends up here, since MAX then gives a row holding NULL.
    if (type == SQLITE_NULL) return unreadable("Invalid column type Null at index: 0, name: MAX(version)");
    // Needed because sqlite3_column_int64 converts whatever it finds: the text "abc" would read as
    // 0 and pass as an old version.
    if (type != SQLITE_INTEGER) return unreadable("Invalid column type at index: 0, name: MAX(version)");
    std::int64_t version = sqlite3_column_int64(version_query->get(), 0);
    if (version > supported_version)
        return std::unexpected(BackupError::database(
            fmt::format("database schema version {} is newer than supported version {}", version, supported_version)));
    return {};
}

Result<void> validate_destination(const fs::path& destination) {
    CORVANE_TRY(bool exists, path_entry_exists(destination));
    if (exists)
        return std::unexpected(invalid(fmt::format("destination already exists: {}", display_path(destination))));
    return {};
}

// Ties a bundle's manifest.json to the digest it is filed under. Only the version and
// bundle_sha256 are looked at; further members do not matter.
Result<void> validate_bundle_manifest(const fs::path& manifest, std::string_view digest) {
    CORVANE_TRY(std::string text, read_bounded_regular(manifest, small_file_byte_limit));
    auto malformed = [](const auto& e) {
        return invalid(fmt::format("installed MIB manifest is invalid: {}", e.message()));
    };
    CORVANE_TRY_MAP(json::Value value, json::parse(text), malformed);
    bool ok = value.is_object();
    if (ok) {
        const json::Value* version = value.find("version");
        const json::Value* named = value.find("bundle_sha256");
        // The kind is tested before the value is read, so 1.0 and "1" fail without being
        // converted. A missing member fails at the null test.
        ok = version != nullptr && version->kind() == json::Kind::unsigned_integer && version->as_unsigned() == 1 &&
             named != nullptr && named->is_string() && named->as_string() == digest;
    }
    if (!ok) return std::unexpected(invalid(fmt::format("installed MIB manifest does not identify bundle {}", digest)));
    return {};
}

// An error at any step returns at once, so a summary exists only for a set that passed them all.
Result<BackupSummary> verify_backup_set(const fs::path& set) {
    CORVANE_TRY_VOID(require_directory(set, "backup set"));
    CORVANE_TRY(BackupManifest manifest, read_manifest(set));
    CORVANE_TRY_VOID(validate_manifest(manifest));
    CORVANE_TRY(auto expected, expected_files(manifest));
    CORVANE_TRY(auto found, collect_backup_files(set));
    // Compares the names, not just how many there are. A renamed file is refused as well, and the
    // message then shows the same number twice.
    if (found != expected)
        return std::unexpected(invalid(fmt::format("backup file set differs from manifest (expected {}, found {})",
                                                   expected.size(), found.size())));
    std::map<std::string, std::string> sums;
    for (const BackupFile* entry : manifest_files(manifest)) {
        CORVANE_TRY(fs::path relative, checked_relative_path(entry->path));
        // The recorded size doubles as the read limit, so a file that has grown is refused as too
        // large, while a shorter one fails the comparison below.
        CORVANE_TRY(BackupFile actual, inspect_file(set, relative, entry->bytes));
        if (actual.path != entry->path || actual.bytes != entry->bytes || actual.sha256 != entry->sha256)
            return std::unexpected(invalid(fmt::format("size or SHA-256 mismatch for {}", entry->path)));
        sums.insert_or_assign(entry->path, entry->sha256);
    }
    // The manifest cannot hold its own digest, so that is computed from the file and added to the
    // sums. SHA256SUMS covers the manifest in this way, but not itself.
    CORVANE_TRY(BackupFile manifest_file, inspect_file(set, manifest_file_name, small_file_byte_limit));
    sums.insert_or_assign(std::string(manifest_file_name), manifest_file.sha256);
    CORVANE_TRY_VOID(verify_checksums(set, sums));
    // Comes last, so SQLite opens the database only once its bytes are known to match the
    // manifest.
    CORVANE_TRY_VOID(verify_sqlite(set / database_file_name));

    BackupSummary summary;
    summary.path = display_path(set);
    // The sizes can be taken from the manifest because each was compared with the real file above.
    summary.database_bytes = manifest.database.bytes;
    summary.mib_bundle_count = manifest.mib_bundles.size();
    for (const auto& bundle : manifest.mib_bundles) {
        // Includes manifest.json, so a bundle with two sources adds 3.
        summary.mib_file_count += bundle.files.size();
        for (const auto& file : bundle.files) summary.mib_bytes += file.bytes;
    }
    return summary;
}

}  // namespace corvane::backup
