/*
 * Turns a finished validation report into the manifest stored beside a bundle, and converts
 * manifests to and from JSON. from_validation first refuses an unfit report, then numbers the
 * files in report order and resolves the source filename of each module to such a number. It ends
 * with a trial serialization, so a manifest it returns is known to fit the size limit.
 * read_manifest goes the other way and only parses; publish.cpp compares the result with the
 * digest and the stored files.
 */
#include "libs/mib/library/manifest.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>

#include "libs/mib/bundle/bundle.hpp"
#include "libs/mib/library/limits.hpp"
#include "libs/sys/expected.hpp"

CORVANE_JSON_INSTANTIATE_CODEC(corvane::mib::library::InstalledFile);
CORVANE_JSON_INSTANTIATE_CODEC(corvane::mib::library::InstalledModule);
CORVANE_JSON_INSTANTIATE_CODEC(corvane::mib::library::InstalledValidation);
CORVANE_JSON_INSTANTIATE_CODEC(corvane::mib::library::InstalledProvenance);
CORVANE_JSON_INSTANTIATE_CODEC(corvane::mib::library::InstalledManifest);

namespace corvane::mib::library {
namespace {

constexpr std::uint64_t u32_max = std::numeric_limits<std::uint32_t>::max();

// Sorting comes first because std::unique drops only neighbouring equals: {"b", "a", "b"} becomes
// {"a", "b"}. The result no longer depends on the order in the report.
std::vector<std::string> sorted_unique(std::vector<std::string> texts) {
    std::ranges::sort(texts);
    texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
    return texts;
}

// Folds ASCII letters only, whatever the locale: "Warning" and "WARNING" match, while "warnings"
// already fails on its length.
bool is_warning(std::string_view severity) {
    constexpr std::string_view word = "warning";
    if (severity.size() != word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        char c = severity[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != word[i]) return false;
    }
    return true;
}

}  // namespace

InstalledProvenance InstalledProvenance::local_upload(std::uint64_t acquired_at_ms) {
    return InstalledProvenance{"local_upload", "Operator supplied", std::nullopt,
                               std::nullopt,   std::nullopt,        acquired_at_ms};
}

std::expected<InstalledManifest, ManifestError> InstalledManifest::from_validation(ValidationReport report,
                                                                                   std::string validator_version,
                                                                                   InstalledProvenance provenance) {
    if (!report.installable || !report.blocking_issues.empty() || !report.unresolved.empty())
        return std::unexpected<ManifestError>(ManifestError::NotInstallable{});
    if (report.diagnostics_truncated || report.unresolved_truncated)
        return std::unexpected<ManifestError>(ManifestError::TruncatedFindings{});

    InstalledManifest m;
    std::map<std::string, std::uint32_t, std::less<>> ordinals;
    m.files.reserve(report.files.size());
    for (std::size_t i = 0; i < report.files.size(); ++i) {
        // Checked before the cast below, which would otherwise wrap and give two files the same
        // ordinal.
        if (i > u32_max) return std::unexpected<ManifestError>(ManifestError::CountRange{});
        auto& f = report.files[i];
        const auto ordinal = static_cast<std::uint32_t>(i);
        // emplace keeps the first entry, so a filename that occurs twice resolves to its lower
        // ordinal.
        ordinals.emplace(f.filename, ordinal);
        m.files.push_back(InstalledFile{ordinal, f.filename, f.bytes, std::move(f.sha256), std::move(f.modules)});
    }
    m.modules.reserve(report.modules.size());
    for (auto& r : report.modules) {
        auto it = ordinals.find(r.source_filename);
        if (it == ordinals.end())
            return std::unexpected<ManifestError>(
                ManifestError::UnknownSource{std::move(r.name), std::move(r.source_filename)});
        m.modules.push_back(InstalledModule{std::move(r.name), it->second, std::move(r.language),
                                            std::move(r.identity_oid), sorted_unique(std::move(r.revisions)),
                                            sorted_unique(std::move(r.imported_modules))});
    }
    // Stable, so modules of the same name stay in report order and the same report gives an equal
    // manifest.
    std::ranges::stable_sort(m.modules, {}, &InstalledModule::name);

    if (report.diagnostics.size() > max_report_diagnostics)
        return std::unexpected<ManifestError>(ManifestError::CountRange{});
    const auto warnings = static_cast<std::size_t>(
        std::ranges::count_if(report.diagnostics, [](const DiagnosticReport& d) { return is_warning(d.severity); }));

    m.version = 1;
    m.bundle_sha256 = std::move(report.bundle_sha256);
    m.total_bytes = report.total_bytes;
    m.validation = InstalledValidation{"corvane-mib", std::move(validator_version), 1,
                                       static_cast<std::uint32_t>(report.diagnostics.size()),
                                       static_cast<std::uint32_t>(warnings)};
    m.provenance = std::move(provenance);
    // The text is thrown away; only the size check inside to_json matters here. An oversized
    // manifest is thus refused before publication touches the disk.
    CORVANE_TRY_VOID_MAP(m.to_json(), std::move);
    return m;
}

std::expected<std::string, ManifestError> InstalledManifest::to_json() const {
    // A text of exactly max_manifest_bytes passes. The readers in publish.cpp apply the same
    // limit, so what is written here can be read back.
    std::string out = json::to_compact(*this);
    if (out.size() > max_manifest_bytes) return std::unexpected<ManifestError>(ManifestError::ManifestTooLarge{});
    return out;
}

std::expected<InstalledManifest, ManifestError> read_manifest(std::string_view json_text) {
    auto m = json::from_text<InstalledManifest>(json_text);
    if (!m) return std::unexpected<ManifestError>(ManifestError::Serialization{m.error().message()});
    return std::move(*m);
}

// Four digits are a minimum width: 7 gives "0007" and 10000 gives "10000". Names stay distinct
// beyond 9999, but their text order no longer follows the ordinals.
std::string source_file_name(std::uint64_t ordinal) { return fmt::format("{:04}", ordinal); }

}  // namespace corvane::mib::library
