/*
 * Plain records that carry a backup set's contents, a restore's progress and the results of both,
 * followed by the tables that bind JSON keys to their members. A manifest holds bundles and a
 * bundle holds files, so the tables nest in the same way. RestoreRequest has no table, as it is
 * passed in memory to the phases. The defaulted comparisons go member by member and respect the
 * order of vectors, so two manifests with the same bundles in another order are unequal.
 */
#pragma once
// The records of backup sets and restores, each described once by a field
// table: the manifest and journal files and the command line's summaries all
// come from these.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "libs/json/record.hpp"

namespace corvane::backup {

struct BackupFile {
    std::string path;  // relative to the set, components joined by "/"
    // A restore passes this as the size limit when it copies or inspects the file, so a file that
    // has grown past its recorded size is refused.
    std::uint64_t bytes = 0;
    std::string sha256;  // lower-case hexadecimal
    friend bool operator==(const BackupFile&, const BackupFile&) = default;
};

struct BackupBundle {
    // Also the name of the bundle's directory under "sha256" in the MIB library.
    std::string bundle_sha256;
    std::vector<BackupFile> files;  // manifest.json first, then sources in name order
    friend bool operator==(const BackupBundle&, const BackupBundle&) = default;
};

struct BackupManifest {
    std::uint16_t version = 1;
    std::uint64_t created_at_ms = 0;
    BackupFile database;
    // The order matters beyond looks: validate_journal compares these digests with the journal's
    // list position by position, so a reordered manifest no longer matches a restore in progress.
    std::vector<BackupBundle> mib_bundles;  // ascending digest
    friend bool operator==(const BackupManifest&, const BackupManifest&) = default;
};

struct BackupSummary {
    std::string path;
    std::uint64_t database_bytes = 0;
    std::uint64_t mib_bundle_count = 0;
    std::uint64_t mib_file_count = 0;
    std::uint64_t mib_bytes = 0;
    friend bool operator==(const BackupSummary&, const BackupSummary&) = default;
};

struct RestoreRequest {
    std::filesystem::path backup_set;
    std::filesystem::path database;
    std::filesystem::path mib_library;
    std::filesystem::path rollback_database;
    std::filesystem::path socket;
};

// Holds no phase number. The phases work out how far a restore got by comparing the two database
// digests with the files found under the live, staging and rollback names.
struct RestoreJournal {
    std::uint16_t version = 1;
    std::string database_name;
    std::string rollback_name;
    // Digest of the live database before the restore. validate_journal does not compare it, since
    // neither the request nor the manifest knows it.
    std::string original_database_sha256;
    std::string restored_database_sha256;
    std::vector<std::string> mib_bundle_sha256s;
    friend bool operator==(const RestoreJournal&, const RestoreJournal&) = default;
};

struct RestoreSummary {
    std::string backup_set;
    std::string database;
    std::string rollback_database;
    std::string mib_library;
    std::uint64_t mib_bundles_published = 0;
    std::uint64_t mib_bundles_reused = 0;
    bool recovered_interrupted_restore = false;
    friend bool operator==(const RestoreSummary&, const RestoreSummary&) = default;
};

// The command line's JSON forms: members sorted by key.
json::Value to_json(const BackupSummary& summary);
json::Value to_json(const RestoreSummary& summary);

}  // namespace corvane::backup

// The strings are the keys in the stored JSON and are independent of the member names. Renaming a
// member leaves the format alone, while changing a string changes what is written and what can be
// read back.
template <>
struct corvane::json::Record<corvane::backup::BackupFile> {
    using R = corvane::backup::BackupFile;
    static constexpr std::string_view name = "BackupFile";
    static constexpr auto fields = Fields{
        field("path", &R::path),
        field("bytes", &R::bytes),
        field("sha256", &R::sha256),
    };
};

// Comes after the BackupFile table because its files are records of that type, and a
// specialization must be declared before a use would instantiate the general template.
template <>
struct corvane::json::Record<corvane::backup::BackupBundle> {
    using R = corvane::backup::BackupBundle;
    static constexpr std::string_view name = "BackupBundle";
    static constexpr auto fields = Fields{
        field("bundle_sha256", &R::bundle_sha256),
        field("files", &R::files),
    };
};

template <>
struct corvane::json::Record<corvane::backup::BackupManifest> {
    using R = corvane::backup::BackupManifest;
    static constexpr std::string_view name = "BackupManifest";
    static constexpr auto fields = Fields{
        field("version", &R::version),
        field("created_at_ms", &R::created_at_ms),
        field("database", &R::database),
        field("mib_bundles", &R::mib_bundles),
    };
};

template <>
struct corvane::json::Record<corvane::backup::BackupSummary> {
    using R = corvane::backup::BackupSummary;
    static constexpr std::string_view name = "BackupSummary";
    static constexpr auto fields = Fields{
        field("path", &R::path),
        field("database_bytes", &R::database_bytes),
        field("mib_bundle_count", &R::mib_bundle_count),
        field("mib_file_count", &R::mib_file_count),
        field("mib_bytes", &R::mib_bytes),
    };
};

// read_journal parses through this table, so a changed key also affects a journal left behind by
// an interrupted restore.
template <>
struct corvane::json::Record<corvane::backup::RestoreJournal> {
    using R = corvane::backup::RestoreJournal;
    static constexpr std::string_view name = "RestoreJournal";
    static constexpr auto fields = Fields{
        field("version", &R::version),
        field("database_name", &R::database_name),
        field("rollback_name", &R::rollback_name),
        field("original_database_sha256", &R::original_database_sha256),
        field("restored_database_sha256", &R::restored_database_sha256),
        field("mib_bundle_sha256s", &R::mib_bundle_sha256s),
    };
};

// The order here is not the order shown to the user: to_json sorts it to backup_set, database,
// mib_bundles_published, mib_bundles_reused, mib_library, recovered_interrupted_restore,
// rollback_database.
template <>
struct corvane::json::Record<corvane::backup::RestoreSummary> {
    using R = corvane::backup::RestoreSummary;
    static constexpr std::string_view name = "RestoreSummary";
    static constexpr auto fields = Fields{
        field("backup_set", &R::backup_set),
        field("database", &R::database),
        field("rollback_database", &R::rollback_database),
        field("mib_library", &R::mib_library),
        field("mib_bundles_published", &R::mib_bundles_published),
        field("mib_bundles_reused", &R::mib_bundles_reused),
        field("recovered_interrupted_restore", &R::recovered_interrupted_restore),
    };
};
