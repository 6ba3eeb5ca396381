/*
 * Defines the records that make up a manifest and the tables that map their members to JSON keys.
 * Files are numbered by ordinal, and modules refer to their file by that number instead of by
 * name. Each record compares member by member, which publication uses to tell whether a stored
 * manifest is the expected one. A new member therefore takes part in equality at once, but reaches
 * the JSON only when it is also added to the matching field table.
 */
#pragma once
// The manifest of an installed bundle ("manifest.json"): what was installed,
// from which validation, and where it came from.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/json/record.hpp"
#include "libs/mib/bundle/report.hpp"
#include "libs/mib/library/error.hpp"

namespace corvane::mib::library {

// One source file of the bundle. Publication requires the ordinal to equal the position in
// InstalledManifest::files, with the files sorted by name.
struct InstalledFile {
    std::uint32_t ordinal = 0;
    // The name the file was supplied under. On disk it is stored as source_file_name(ordinal), so
    // this text never becomes a path in the library.
    std::string display_filename;
    // Size and digest of the content; both are compared again whenever the stored file is
    // verified.
    std::uint64_t bytes = 0;
    std::string sha256;
    std::vector<std::string> modules;
    friend bool operator==(const InstalledFile&, const InstalledFile&) = default;
};

struct InstalledModule {
    std::string name;
    // The ordinal of the InstalledFile that holds this module. Several modules may share one file
    // and so one ordinal.
    std::uint32_t source_ordinal = 0;
    std::string language;
    std::optional<std::string> identity_oid;
    // from_validation stores revisions and imports sorted and without duplicates, since their
    // order counts in the comparison.
    std::vector<std::string> revisions;
    std::vector<std::string> imports;
    friend bool operator==(const InstalledModule&, const InstalledModule&) = default;
};

struct InstalledValidation {
    std::string validator;
    std::string validator_version;
    std::uint32_t protocol_version = 0;
    std::uint32_t diagnostic_count = 0;
    // Counts a subset of diagnostic_count: 5 diagnostics of which 2 are warnings give 5 and 2, not
    // 3 and 2.
    std::uint32_t warning_count = 0;
    friend bool operator==(const InstalledValidation&, const InstalledValidation&) = default;
};

// Where the bundle came from. It takes part in manifest equality, so two installs of identical
// files at different times have different manifests although their bundle digest is the same.
struct InstalledProvenance {
    std::string kind;
    std::string display_source;
    std::optional<std::string> publisher;
    std::optional<std::string> source_uri;
    std::optional<std::string> license_id;
    std::optional<std::uint64_t> acquired_at_ms;
    friend bool operator==(const InstalledProvenance&, const InstalledProvenance&) = default;

    // Leaves publisher, source URI and license empty, because an upload supplies none of them
    // here; only the time comes from the caller.
    static InstalledProvenance local_upload(std::uint64_t acquired_at_ms);
};

struct InstalledManifest {
    // from_validation writes 1. The default of 0 marks a manifest that has not been filled in.
    std::uint16_t version = 0;
    // Names the directory the bundle is published under, and is checked against that name on every
    // load.
    std::string bundle_sha256;
    std::uint64_t total_bytes = 0;
    std::vector<InstalledFile> files;
    std::vector<InstalledModule> modules;
    InstalledValidation validation;
    InstalledProvenance provenance;
    friend bool operator==(const InstalledManifest&, const InstalledManifest&) = default;

    // Refuses a report that is not installable, has truncated findings, names
    // a module's source that is not one of its files, or counts beyond range.
    static std::expected<InstalledManifest, ManifestError> from_validation(ValidationReport report,
                                                                           std::string validator_version,
                                                                           InstalledProvenance provenance);

    // Compact JSON, every key present, at most 2,097,152 bytes.
    std::expected<std::string, ManifestError> to_json() const;
};

// Reads "manifest.json" content; the error is `Serialization` with the
// reader's text and position.
std::expected<InstalledManifest, ManifestError> read_manifest(std::string_view json_text);

// "0000", "0001", ...: the stored name of the file with that ordinal.
std::string source_file_name(std::uint64_t ordinal);

}  // namespace corvane::mib::library

// The strings are the keys in manifest.json, so renaming one changes the stored format; renaming
// only the C++ member does not.
template <>
struct corvane::json::Record<corvane::mib::library::InstalledFile> {
    using R = corvane::mib::library::InstalledFile;
    static constexpr std::string_view name = "InstalledFile";
    static constexpr auto fields = Fields{
        field("ordinal", &R::ordinal), field("display_filename", &R::display_filename),
        field("bytes", &R::bytes),     field("sha256", &R::sha256),
        field("modules", &R::modules),
    };
};

template <>
struct corvane::json::Record<corvane::mib::library::InstalledModule> {
    using R = corvane::mib::library::InstalledModule;
    static constexpr std::string_view name = "InstalledModule";
    static constexpr auto fields = Fields{
        field("name", &R::name),           field("source_ordinal", &R::source_ordinal),
        field("language", &R::language),   field("identity_oid", &R::identity_oid),
        field("revisions", &R::revisions), field("imports", &R::imports),
    };
};

template <>
struct corvane::json::Record<corvane::mib::library::InstalledValidation> {
    using R = corvane::mib::library::InstalledValidation;
    static constexpr std::string_view name = "InstalledValidation";
    static constexpr auto fields = Fields{
        field("validator", &R::validator),
        field("validator_version", &R::validator_version),
        field("protocol_version", &R::protocol_version),
        field("diagnostic_count", &R::diagnostic_count),
        field("warning_count", &R::warning_count),
    };
};

template <>
struct corvane::json::Record<corvane::mib::library::InstalledProvenance> {
    using R = corvane::mib::library::InstalledProvenance;
    static constexpr std::string_view name = "InstalledProvenance";
    static constexpr auto fields = Fields{
        field("kind", &R::kind),
        field("display_source", &R::display_source),
        field("publisher", &R::publisher),
        field("source_uri", &R::source_uri),
        field("license_id", &R::license_id),
        field("acquired_at_ms", &R::acquired_at_ms),
    };
};

template <>
struct corvane::json::Record<corvane::mib::library::InstalledManifest> {
    using R = corvane::mib::library::InstalledManifest;
    static constexpr std::string_view name = "InstalledManifest";
    static constexpr auto fields = Fields{
        field("version", &R::version),         field("bundle_sha256", &R::bundle_sha256),
        field("total_bytes", &R::total_bytes), field("files", &R::files),
        field("modules", &R::modules),         field("validation", &R::validation),
        field("provenance", &R::provenance),
    };
};

// Each line here has its CORVANE_JSON_INSTANTIATE_CODEC counterpart in manifest.cpp. A record type
// added to this header needs both.
CORVANE_JSON_EXTERN_CODEC(corvane::mib::library::InstalledFile);
CORVANE_JSON_EXTERN_CODEC(corvane::mib::library::InstalledModule);
CORVANE_JSON_EXTERN_CODEC(corvane::mib::library::InstalledValidation);
CORVANE_JSON_EXTERN_CODEC(corvane::mib::library::InstalledProvenance);
CORVANE_JSON_EXTERN_CODEC(corvane::mib::library::InstalledManifest);
