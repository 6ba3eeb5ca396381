// The offline commands: MIB validation and the backup-set verification and
// restore, each printing a human report or one sorted JSON document.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "libs/backup/records.hpp"
#include "libs/backup/restore/restore.hpp"
#include "libs/backup/verify.hpp"
#include "libs/json/writer.hpp"
#include "libs/mib/bundle/bundle.hpp"
#include "libs/mib/bundle/report.hpp"
#include "libs/mib/smi/validate.hpp"
#include "libs/sys/expected.hpp"
#include "libs/sys/fd.hpp"
#include "libs/sys/os_error.hpp"
#include "libs/text/utf8.hpp"
#include "src/bodies.hpp"
#include "src/control/output.hpp"
#include "src/files.hpp"

namespace corvane {

namespace {

// The document every offline command prints with --json: its members, and
// those of every object inside, in name order.
AppResult print_envelope(std::string_view kind, json::Value value) {
    // The status is "ok" whenever a document is printed, even for a bundle that cannot be
    // installed; that verdict is in the value and in the error run_mib_validation returns
    // afterwards.
    json::Value document(json::Object{
        {"data", json::Value(json::Object{{"kind", json::Value(kind), {}}, {"value", std::move(value), {}}}), {}},
        {"status", json::Value("ok"), {}},
        {"version", json::Value(std::uint64_t{1}), {}}});
    return write_stdout(json::to_pretty(document) + "\n");
}

// Paths may hold any bytes, so they are made valid UTF-8 before they go into a message or a
// report.
std::string shown(std::string_view path) { return text::lossy_utf8(path); }

// Used for the early checks here and for validate_bundle's own errors, so a limit reads the same
// wherever it is hit.
AppError refusal(mib::ValidationError error) { return AppError::error(error.message()); }

// Reads one MIB file, refusing sizes the validator would refuse before
// reading them: the size from fstat first, then at most one byte past the
// limit in case the file grew.
std::expected<mib::SourceFile, AppError> read_mib_file(const std::string& path, std::uint64_t& running_total) {
    std::filesystem::path p(path);
    std::string name = p.filename().string();
    // A path that ends in a slash, such as "mibs/", has an empty filename and is refused here
    // before anything is opened.
    if (name.empty() || !text::is_valid_utf8(name))
        return std::unexpected(AppError::error(fmt::format("MIB path {} has no portable UTF-8 filename", shown(path))));
    // Takes the error number as an argument so that errno is read right after the failed call,
    // before formatting can change it.
    auto read_error = [&](int error) {
        return AppError::io(fmt::format("could not read MIB file {}: {}", shown(path), sys::os_error_text(error)));
    };
    sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(read_error(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(read_error(errno));
    // A negative size would become a huge number in the unsigned cast, so it counts as 0.
    auto declared = static_cast<std::uint64_t>(st.st_size > 0 ? st.st_size : 0);
    if (declared > mib::max_file_bytes)
        return std::unexpected(refusal(mib::ValidationError::FileTooLarge{name, declared, mib::max_file_bytes}));
    // The sum stays small: running_total is within the bundle limit after each file that was
    // accepted, and declared has just been held to the file limit.
    if (running_total + declared > mib::max_bundle_bytes)
        return std::unexpected(
            refusal(mib::ValidationError::BundleTooLarge{running_total + declared, mib::max_bundle_bytes}));
    mib::SourceFile file{name, {}};
    char buffer[65536];
    // The condition is <= so that a file of exactly the limit gets one more read, which tells its
    // end from further bytes. An input without end, or one whose declared size was 0, stops the
    // loop once it passes the limit.
    while (file.bytes.size() <= mib::max_file_bytes) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            // A signal interrupted the read before any data arrived; the read is simply repeated.
            if (errno == EINTR) continue;
            return std::unexpected(read_error(errno));
        }
        if (n == 0) break;
        file.bytes.append(buffer, static_cast<std::size_t>(n));
    }
    if (file.bytes.size() > mib::max_file_bytes)
        return std::unexpected(
            refusal(mib::ValidationError::FileTooLarge{name, file.bytes.size(), mib::max_file_bytes}));
    // Adds the bytes really read, not the declared size, so the bundle limit is checked again for
    // files that grew after fstat.
    running_total += file.bytes.size();
    if (running_total > mib::max_bundle_bytes)
        return std::unexpected(refusal(mib::ValidationError::BundleTooLarge{running_total, mib::max_bundle_bytes}));
    return file;
}

// Builds the whole report as one string for a single write. Names, messages and other text of the
// report pass through clean, while the hash and the counts are printed as they are.
std::string human_report(const mib::ValidationReport& r) {
    using output::human::clean;
    std::string s;
    auto line = [&](std::string text) { s += text + "\n"; };
    line(fmt::format("Installable:      {}", r.installable ? "true" : "false"));
    line(fmt::format("Bundle SHA-256:   {}", r.bundle_sha256));
    line(fmt::format("Files:            {}", r.files.size()));
    line(fmt::format("Modules:          {}", r.modules.size()));
    line(fmt::format("Source bytes:     {}", r.total_bytes));
    for (const auto& m : r.modules)
        line(fmt::format("  {} | {} | {} | OID {} | {} identities | {} objects | {} tables", clean(m.name),
                         clean(m.language), clean(m.source_filename), m.identity_oid ? clean(*m.identity_oid) : "-",
                         m.object_identity_count, m.object_count, m.table_count));
    for (const auto& b : r.blocking_issues) line("BLOCK: " + clean(b));
    for (const auto& d : r.diagnostics) {
        std::string severity = d.severity;
        // Raises ASCII letters only, independent of the locale: "warning" becomes "WARNING" and
        // other bytes stay.
        for (auto& c : severity)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        std::string location;
        if (d.module) {
            location = " " + clean(*d.module);
            if (d.line) {
                location += fmt::format(":{}", *d.line);
                if (d.column) location += fmt::format(":{}", *d.column);
            }
        }
        line(fmt::format("{} {}{}: {}", clean(severity), clean(d.code), location, clean(d.message)));
    }
    for (const auto& u : r.unresolved)
        line(fmt::format("UNRESOLVED {}::{} ({}): {}", clean(u.module), clean(u.symbol), clean(u.kind),
                         clean(u.reason)));
    return s;
}

}  // namespace

AppResult run_mib_validation(const cli::MibValidateMode& mode) {
    // Checked before the first file is opened, so too long a list costs no reading.
    if (mode.files.size() > mib::max_files)
        return std::unexpected(refusal(mib::ValidationError::TooManyFiles{mode.files.size(), mib::max_files}));
    std::vector<mib::SourceFile> files;
    // Carried through all read_mib_file calls, which add to it and hold the sum to the bundle
    // limit.
    std::uint64_t total = 0;
    for (const auto& path : mode.files) {
        CORVANE_TRY(auto file, read_mib_file(path, total));
        files.push_back(std::move(file));
    }
    CORVANE_TRY_MAP(auto report, mib::validate_bundle(std::move(files)), refusal);
    // The report is printed before the verdict is turned into an error, so the operator sees the
    // blocking issues of a refused bundle. If the printing itself fails, that error is returned
    // instead of the verdict.
    auto printed =
        mode.json ? print_envelope("mib_validation", mib::report_to_value(report)) : write_stdout(human_report(report));
    if (!printed) return printed;
    if (!report.installable)
        return std::unexpected(AppError::error("MIB bundle did not pass controlled import validation"));
    return {};
}

AppResult run_backup_verification(const cli::BackupVerifyMode& mode) {
    // A failed verification returns here, which is why the text below can state "ok" as a
    // constant.
    CORVANE_TRY_MAP(auto summary, backup::verify_backup_set(mode.path), app_error);
    if (mode.json) return print_envelope("backup_set_verification", backup::to_json(summary));
    return write_stdout(fmt::format(
        "Backup set:       {}\nDatabase bytes:   {}\nMIB bundles:      {}\n"
        "MIB files:        {}\nMIB bytes:        {}\nVerification:     ok\n",
        shown(mode.path), summary.database_bytes, summary.mib_bundle_count, summary.mib_file_count, summary.mib_bytes));
}

AppResult run_backup_restore(const cli::BackupRestoreMode& mode) {
    // The values are matched by position, so this order has to follow the one RestoreRequest
    // expects.
    backup::RestoreRequest request{mode.path, mode.database, mode.mib_library, mode.rollback, mode.socket};
    CORVANE_TRY_MAP(auto summary, backup::restore::restore_backup_set(request), app_error);
    if (mode.json) return print_envelope("backup_set_restore", backup::to_json(summary));
    const auto& s = summary;
    // The paths come from the summary of the finished restore, not from the command line.
    return write_stdout(
        fmt::format("Backup set:          {}\nDatabase restored:   {}\nRollback retained:   {}\n"
                    "MIB library:         {}\nMIB bundles added:   {}\nMIB bundles reused:  {}\n"
                    "Interrupted recovery: {}\nRestore:             ok\n",
                    shown(s.backup_set), shown(s.database), shown(s.rollback_database), shown(s.mib_library),
                    s.mib_bundles_published, s.mib_bundles_reused, s.recovered_interrupted_restore ? "true" : "false"));
}

}  // namespace corvane
