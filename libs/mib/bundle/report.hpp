/*
 * Holds the result of checking a bundle as plain structs and binds each of them to JSON through a
 * json::Record specialisation. ValidationReport is the root and owns the other four kinds in
 * vectors, so its record depends on theirs. A new member has to be added to both the struct and
 * its fields list: operator== picks it up by itself, the key list does not. report_to_value gives
 * the same data with sorted keys.
 */
#pragma once
// The validation report of one MIB bundle and its JSON form: every key
// written in declaration order (absent optionals as null); read with unknown
// keys ignored, repeated keys refused, and the array form accepted.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "libs/json/record.hpp"

namespace corvane::mib {

// Equality is member by member and the vector compares in order, so the same modules listed in
// another order make two reports unequal.
struct FileReport {
    std::string filename;
    std::uint64_t bytes = 0;
    std::string sha256;
    std::vector<std::string> modules;
    friend bool operator==(const FileReport&, const FileReport&) = default;
};

struct ModuleReport {
    std::string name;
    std::string source_filename;
    std::string language;
    // An absent optional is not the same as an empty string: the two compare unequal, and only the
    // absent one is written as null.
    std::optional<std::string> identity_oid;
    std::optional<std::string> organization;
    std::optional<std::string> last_updated;
    std::vector<std::string> revisions;
    std::vector<std::string> imported_modules;
    std::uint64_t object_identity_count = 0;
    std::uint64_t object_count = 0;
    std::uint64_t scalar_count = 0;
    std::uint64_t table_count = 0;
    std::uint64_t row_count = 0;
    std::uint64_t column_count = 0;
    std::uint64_t type_count = 0;
    std::uint64_t notification_count = 0;
    friend bool operator==(const ModuleReport&, const ModuleReport&) = default;
};

struct DiagnosticReport {
    std::string severity;
    std::string code;
    std::string message;
    std::optional<std::string> module;
    // Line and column are separate optionals, so a diagnostic can carry neither, or a line alone,
    // without a made-up zero.
    std::optional<std::uint64_t> line;
    std::optional<std::uint64_t> column;
    friend bool operator==(const DiagnosticReport&, const DiagnosticReport&) = default;
};

struct UnresolvedReference {
    std::string module;
    std::string symbol;
    std::string kind;
    std::string reason;
    friend bool operator==(const UnresolvedReference&, const UnresolvedReference&) = default;
};

// A default-constructed report is not installable, so a producer has to set that flag explicitly.
struct ValidationReport {
    bool installable = false;
    std::string bundle_sha256;
    std::uint64_t total_bytes = 0;
    std::vector<FileReport> files;
    std::vector<ModuleReport> modules;
    std::vector<DiagnosticReport> diagnostics;
    bool diagnostics_truncated = false;
    std::vector<UnresolvedReference> unresolved;
    bool unresolved_truncated = false;
    std::vector<std::string> blocking_issues;
    friend bool operator==(const ValidationReport&, const ValidationReport&) = default;
};

// Severities from most to least severe; the first three block installation.
inline constexpr std::array<std::string_view, 7> severities = {"fatal", "severe",  "error", "minor",
                                                               "style", "warning", "info"};
// Matches the exact lower-case words and does not consult the severities array, so a change to its
// first three entries must be repeated in the function. For example "severe" gives true, while
// "minor", "Error" and an unknown word give false.
bool is_blocking_severity(std::string_view severity);

// The report as a generic JSON value whose objects keep their keys in byte
// order (blocking_issues, bundle_sha256, diagnostics, ...), for embedding in
// other output.
json::Value report_to_value(const ValidationReport& report);

}  // namespace corvane::mib

// The specialisations stand outside the namespace under qualified names, after the structs are
// complete. They must be visible before any code converts these types, because a specialisation
// declared after its first implicit instantiation is ill-formed.
template <>
struct corvane::json::Record<corvane::mib::FileReport> {
    using R = corvane::mib::FileReport;
    static constexpr std::string_view name = "FileReport";
    static constexpr auto fields = Fields{
        field("filename", &R::filename),
        field("bytes", &R::bytes),
        field("sha256", &R::sha256),
        field("modules", &R::modules),
    };
};

template <>
struct corvane::json::Record<corvane::mib::ModuleReport> {
    using R = corvane::mib::ModuleReport;
    static constexpr std::string_view name = "ModuleReport";
    static constexpr auto fields = Fields{
        field("name", &R::name),
        field("source_filename", &R::source_filename),
        field("language", &R::language),
        field("identity_oid", &R::identity_oid),
        field("organization", &R::organization),
        field("last_updated", &R::last_updated),
        field("revisions", &R::revisions),
        field("imported_modules", &R::imported_modules),
        field("object_identity_count", &R::object_identity_count),
        field("object_count", &R::object_count),
        field("scalar_count", &R::scalar_count),
        field("table_count", &R::table_count),
        field("row_count", &R::row_count),
        field("column_count", &R::column_count),
        field("type_count", &R::type_count),
        field("notification_count", &R::notification_count),
    };
};

template <>
struct corvane::json::Record<corvane::mib::DiagnosticReport> {
    using R = corvane::mib::DiagnosticReport;
    static constexpr std::string_view name = "DiagnosticReport";
    // The order here is the order of the plain JSON form. After report_to_value the same object
    // reads code, column, line, message, module, severity.
    static constexpr auto fields = Fields{
        field("severity", &R::severity), field("code", &R::code), field("message", &R::message),
        field("module", &R::module),     field("line", &R::line), field("column", &R::column),
    };
};

template <>
struct corvane::json::Record<corvane::mib::UnresolvedReference> {
    using R = corvane::mib::UnresolvedReference;
    static constexpr std::string_view name = "UnresolvedReference";
    static constexpr auto fields = Fields{
        field("module", &R::module),
        field("symbol", &R::symbol),
        field("kind", &R::kind),
        field("reason", &R::reason),
    };
};

template <>
struct corvane::json::Record<corvane::mib::ValidationReport> {
    using R = corvane::mib::ValidationReport;
    static constexpr std::string_view name = "ValidationReport";
    // These ten keys, in this order, are the ones the sample report in process_test.cpp spells
    // out, so a change here affects that literal too.
    static constexpr auto fields = Fields{
        field("installable", &R::installable),
        field("bundle_sha256", &R::bundle_sha256),
        field("total_bytes", &R::total_bytes),
        field("files", &R::files),
        field("modules", &R::modules),
        field("diagnostics", &R::diagnostics),
        field("diagnostics_truncated", &R::diagnostics_truncated),
        field("unresolved", &R::unresolved),
        field("unresolved_truncated", &R::unresolved_truncated),
        field("blocking_issues", &R::blocking_issues),
    };
};
