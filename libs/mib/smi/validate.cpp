/*
 * Checks a bundle of files held in memory and returns a report, or the first error that refuses
 * the bundle. The files are sorted, hashed and scanned for modules, the import nesting is
 * measured, the bytes go to a scratch directory, and libsmi loads the modules from there while its
 * diagnostics pass through a callback into one Findings object. File indexes and pointers into the
 * scan results tie the steps together, so the files and scans must keep their places once modules
 * are recorded. The entry points differ only in who supplies the parent directory and whether an
 * inspector takes part in the load.
 */
#include "libs/mib/smi/validate.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <tuple>

#include "libs/mib/smi/adapter.hpp"
#include "libs/mib/smi/base_modules.hpp"
#include "libs/mib/smi/scan.hpp"
#include "libs/mib/smi/scratch.hpp"
#include "libs/sys/expected.hpp"
#include "libs/sys/fd.hpp"
#include "libs/sys/os_error.hpp"
#include "libs/text/utf8.hpp"
#include "libs/text/whitespace.hpp"

namespace corvane::mib {
namespace {

using smi::ScannedModule;

struct BundleModule {
    std::size_t file = 0;  // index into the sorted files
    // Points into the per-file scan vectors owned by validate(), so it dangles if such a vector is
    // resized or replaced.
    const ScannedModule* scanned = nullptr;
};

std::string utf8(std::string_view raw) { return text::lossy_utf8(raw); }

// Absent text and blank text both come back as nullopt. The result is a copy because the trimmed
// view refers to a local string.
std::optional<std::string> trimmed(const std::optional<std::string>& raw) {
    if (!raw) return std::nullopt;
    std::string text = utf8(*raw);
    std::string_view t = text::trim(text);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// The nth name between ` and ' in a libsmi message.
std::optional<std::string> quoted_name(std::string_view message, int nth = 0) {
    std::size_t at = 0;
    // For "`a' in `b'" and nth 1, the first round moves `at` past the quote that closes a, and the
    // second returns b. An opening mark without a closing one gives nullopt.
    for (int i = 0;; ++i) {
        std::size_t open = message.find('`', at);
        if (open == std::string_view::npos) return std::nullopt;
        std::size_t close = message.find('\'', open + 1);
        if (close == std::string_view::npos) return std::nullopt;
        if (i == nth) return std::string(message.substr(open + 1, close - open - 1));
        at = close + 1;
    }
}

// Returns a view into the argument, which must outlive it. A path ending in a slash gives an empty
// name.
std::string_view basename(std::string_view path) {
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Letters, digits and hyphens count as parts of a word, so INDEX is not found in MY-INDEX but is
// found in "INDEX{". The comparison is case-sensitive.
bool has_word(std::string_view line, std::string_view word) {
    // A rejected hit moves the search on by one character, so a whole word later in the line is
    // still found.
    for (std::size_t at = line.find(word); at != std::string_view::npos; at = line.find(word, at + 1)) {
        // The cast is needed because std::isalnum is undefined for negative char values.
        bool left = at == 0 || !(std::isalnum(static_cast<unsigned char>(line[at - 1])) || line[at - 1] == '-');
        std::size_t end = at + word.size();
        bool right = end >= line.size() || !(std::isalnum(static_cast<unsigned char>(line[end])) || line[end] == '-');
        if (left && right) return true;
    }
    return false;
}

// A file's lines by number, indexed once.
class Lines {
public:
    // For "ab\ncd" the starts are 0 and 3. Text ending in a line feed gets one more, empty, last
    // line.
    explicit Lines(std::string_view text) : text_(text) {
        starts_.push_back(0);
        for (std::size_t i = 0; i < text.size(); ++i)
            if (text[i] == '\n') starts_.push_back(i + 1);
    }
    std::string_view line(std::uint64_t number) const {
        if (number == 0 || number > starts_.size()) return {};
        std::size_t begin = starts_[number - 1];
        std::size_t end = number < starts_.size() ? starts_[number] - 1 : text_.size();
        return text_.substr(begin, end - begin);
    }

private:
    // Only a view is kept: the file's bytes must stay in place as long as this object is used.
    std::string_view text_;
    std::vector<std::size_t> starts_;
};

// Which clause an unknown label stands in: look back from its line to the
// nearest clause keyword of the definition.
std::string_view label_kind(const Lines& lines, std::uint64_t line) {
    for (std::uint64_t l = line; l >= 1 && l + 40 > line; --l) {
        std::string_view text = lines.line(l);
        // Drops everything from the first "--", so that a keyword in a comment does not decide the
        // kind.
        if (auto dash = text.find("--"); dash != std::string_view::npos) text = text.substr(0, dash);
        // The tests run in this order on each line, so a line with both INDEX and ::= counts as
        // Index.
        if (has_word(text, "INDEX") || has_word(text, "AUGMENTS")) return "Index";
        if (has_word(text, "OBJECTS") || has_word(text, "VARIABLES")) return "NotificationObject";
        // These marks end the search, which keeps it from running back into an earlier clause
        // whose INDEX or OBJECTS has nothing to do with this label.
        if (text.find("::=") != std::string_view::npos || has_word(text, "SYNTAX") || has_word(text, "DESCRIPTION") ||
            has_word(text, "OBJECT-TYPE"))
            return "Oid";
    }
    return "Oid";
}

// The deepest nesting of IMPORTS among bundle modules when they are loaded
// in `order`, each import loading what is not loaded yet, as libsmi does.
std::size_t import_depth(const std::vector<std::string>& order, const std::map<std::string, BundleModule>& modules) {
    // Shared by all roots, so the result depends on the order. If A imports B and B imports C, the
    // order A, B, C gives 3, while C, B, A gives 1, since each import is then loaded already.
    std::set<std::string> loaded;
    std::size_t deepest = 0;
    // An explicit stack: the chain may be as long as the bundle has modules.
    struct Frame {
        const ScannedModule* module;
        // Where to resume once the modules pushed above this frame are done.
        std::size_t next_import = 0;
    };
    for (const auto& root : order) {
        if (loaded.contains(root)) continue;
        loaded.insert(root);
        // at() throws for a name that is not a key of `modules`; validate() builds the order from
        // those keys.
        std::vector<Frame> stack{{modules.at(root).scanned}};
        deepest = std::max(deepest, stack.size());
        while (!stack.empty()) {
            Frame& f = stack.back();
            if (f.next_import >= f.module->imports.size()) {
                stack.pop_back();
                continue;
            }
            // The index advances before the push below, which may move the frames and leave `f`
            // dangling. `target` refers into the scanned module, not into the frame, so it stays
            // valid.
            const std::string& target = f.module->imports[f.next_import++].module;
            auto it = modules.find(target);
            // Modules from outside the bundle add no depth. Import cycles end here too, because a
            // module is marked as loaded when it is pushed, not when it is finished.
            if (it == modules.end() || loaded.contains(target)) continue;
            loaded.insert(target);
            stack.push_back({it->second.scanned});
            deepest = std::max(deepest, stack.size());
        }
    }
    return deepest;
}

// The report's findings as libsmi raises them: the first 512 diagnostics
// and unresolved references are kept, the rest only counted. Diagnostics in
// base modules are libsmi's opinion of the RFC texts, not of the bundle, and
// are dropped; each other one is attributed to the module whose lines hold it.
class Findings {
public:
    // Keeps references only: all three containers must outlive this object, and every scanned name
    // must already be a key of `modules`.
    Findings(const std::vector<SourceFile>& files, const std::vector<std::vector<ScannedModule>>& scans,
             const std::map<std::string, BundleModule>& modules)
        : files_(files), scans_(scans), modules_(modules) {}

    void add(const smi::RawDiagnostic& d) {
        // The scratch directory links each file under its modules' names, so the last path
        // component is a module name.
        std::string_view file_name = basename(d.path);
        if (smi::is_base_module(file_name)) return;
        DiagnosticReport r;
        r.severity = std::string(smi::severity_text(d.severity));
        r.code = utf8(d.code);
        r.message = utf8(d.message);
        if (d.line > 0) r.line = d.line;
        const BundleModule* origin = nullptr;
        if (auto it = modules_.find(std::string(file_name)); it != modules_.end()) {
            const ScannedModule* holder = nullptr;
            for (const auto& m : scans_[it->second.file])
                if (m.first_line <= d.line || !holder) holder = &m;
            if (holder) {
                r.module = holder->name;
                origin = &modules_.at(holder->name);
            }
        }
        // Must run before `r` is moved away below, since the references copy its module and
        // message.
        derive_unresolved(d, r, origin);
        add(std::move(r));
    }

    void add(DiagnosticReport r) {
        // Set before the limit is applied, so a blocking diagnostic that is counted but not kept
        // still blocks the bundle.
        if (is_blocking_severity(r.severity)) blocked = true;
        if (++diagnostic_count <= max_report_diagnostics) diagnostics.push_back(std::move(r));
    }

    std::vector<DiagnosticReport> diagnostics;
    std::uint64_t diagnostic_count = 0;
    bool blocked = false;
    std::vector<UnresolvedReference> unresolved;
    std::uint64_t unresolved_count = 0;

private:
    // libsmi names one unknown type at its definition and again at each use
    // ("unknown type", "does not resolve"): one name is one reference.
    void add_unresolved(UnresolvedReference u) {
        // The message is not part of the key, so the first one stays. One symbol missing as both
        // Import and Type makes two references.
        if (!seen_.emplace(u.module, u.symbol, u.kind).second) return;
        if (++unresolved_count <= max_report_unresolved) unresolved.push_back(std::move(u));
    }

    // Unresolved references, from the diagnostic's tag.
    void derive_unresolved(const smi::RawDiagnostic& d, const DiagnosticReport& r, const BundleModule* origin) {
        const std::string module = r.module.value_or("");
        if (d.code == "import-failed") {
            if (auto symbol = quoted_name(d.message)) add_unresolved({module, utf8(*symbol), "Import", r.message});
        } else if (d.code == "module-not-found") {
            // A missing module is expanded into the symbols imported from it: "IMPORTS a, b FROM
            // X-MIB" gives one reference for a and one for b.
            auto from = quoted_name(d.message);
            if (!from) return;
            bool any = false;
            if (origin)
                for (const auto& imp : origin->scanned->imports)
                    if (imp.module == *from)
                        for (const auto& s : imp.symbols) {
                            add_unresolved({module, utf8(s), "Import", r.message});
                            any = true;
                        }
            // Without a known origin, or without symbols listed for that module, the module's own
            // name stands in, so the failure still leaves a reference.
            if (!any) add_unresolved({module, utf8(*from), "Import", r.message});
        } else if (d.code == "type-unknown" || d.code == "basetype-unknown") {
            if (auto symbol = quoted_name(d.message)) add_unresolved({module, utf8(*symbol), "Type", r.message});
        } else if (d.code == "object-identifier-unknown") {
            auto symbol = quoted_name(d.message);
            if (!symbol) return;
            std::string_view kind = "Oid";
            if (origin) {
                // The line index is built on the first need and kept per file, not per module,
                // because diagnostic lines count from the top of the file.
                auto it = lines_.find(origin->file);
                if (it == lines_.end()) it = lines_.emplace(origin->file, Lines(files_[origin->file].bytes)).first;
                kind = label_kind(it->second, d.line);
            }
            add_unresolved({module, utf8(*symbol), std::string(kind), r.message});
        }
    }

    const std::vector<SourceFile>& files_;
    const std::vector<std::vector<ScannedModule>>& scans_;
    const std::map<std::string, BundleModule>& modules_;
    std::map<std::size_t, Lines> lines_;
    std::set<std::tuple<std::string, std::string, std::string>> seen_;
};

// A failure of the scratch directory or of libsmi's load.
ValidationError loader_failure(std::string text) { return ValidationError::Loader{std::move(text)}; }

struct Parent {
    // Borrowed: validate() hands it on and does not close it.
    int fd;
    const smi::LoadInspector* inspect = nullptr;
};

// Takes the files by value because it sorts them in place. libsmi's complaints do not make the
// call fail; they end up in the report and decide whether it is installable.
std::expected<ValidationReport, ValidationError> validate(std::vector<SourceFile> files, Parent parent) {
    // 1, 2: counts, names and sizes in the caller's order.
    CORVANE_TRY_VOID(check_files(files));
    // 3, 4
    sort_by_filename(files);
    ValidationReport report;
    for (const auto& f : files) report.total_bytes += f.bytes.size();
    // Computed after the sort, so the digest does not follow the order in which the caller passed
    // the files.
    report.bundle_sha256 = bundle_digest(files);

    // 5: the modules each file advertises.
    std::vector<std::vector<ScannedModule>> scans(files.size());
    std::map<std::string, BundleModule> modules;
    for (std::size_t i = 0; i < files.size(); ++i) {
        // `scans` already has its full size, so scanning later files does not move the vectors
        // that recorded modules point into.
        scans[i] = smi::scan_modules(files[i].bytes);
        std::vector<std::string> names;
        for (const auto& m : scans[i]) names.push_back(m.name);
        std::ranges::sort(names);
        // std::unique removes adjacent duplicates only, hence the sort before it.
        names.erase(std::unique(names.begin(), names.end()), names.end());
        if (names.empty()) return std::unexpected(ValidationError::NoModule{files[i].filename});
        for (const auto& name : names) {
            // Findings drops diagnostics by base module name, so a bundle module under such a name
            // would lose its own.
            if (smi::is_base_module(name))
                return std::unexpected(ValidationError::ReservedModule{files[i].filename, name});
            // Names are already unique within one file, so a hit here means an earlier file
            // defines the same module.
            if (auto it = modules.find(name); it != modules.end())
                return std::unexpected(
                    ValidationError::DuplicateModule{name, files[it->second.file].filename, files[i].filename});
            const ScannedModule* first =
                &*std::ranges::find(scans[i], name, &ScannedModule::name);  // a repeated definition counts once
            modules.emplace(name, BundleModule{i, first});
        }
        report.files.push_back({files[i].filename, files[i].bytes.size(), hex_digest(files[i].bytes), names});
    }
    // 6
    if (modules.size() > max_modules)
        return std::unexpected(ValidationError::TooManyModules{modules.size(), max_modules});

    // 7
    std::vector<std::string> order;
    // The map yields names in sorted order. The same vector goes to the depth check and to the
    // load, since the depth depends on it.
    for (const auto& [name, _] : modules) order.push_back(name);
    // A module without bundle imports has depth 1, so 16 nested modules pass and 17 are refused.
    if (import_depth(order, modules) > max_import_depth)
        return std::unexpected(
            ValidationError::Loader{fmt::format("IMPORTS nest more than {} modules deep", max_import_depth)});

    // 8: the load, from a scratch directory that holds each file once.
    CORVANE_TRY_MAP(auto scratch, smi::ScratchDirectory::create(parent.fd, ".scratch-"), loader_failure);
    auto prepare = [&]() -> std::expected<void, std::string> {
        CORVANE_TRY_VOID(scratch.write_base_modules());
        for (std::size_t i = 0; i < files.size(); ++i)
            CORVANE_TRY_VOID(scratch.write_file(fmt::format(".file-{:02}", i), files[i].bytes));
        // A file at index 3 holding A-MIB and B-MIB is written once as .file-03 and gets two
        // links, one for each name.
        for (const auto& [name, m] : modules) CORVANE_TRY_VOID(scratch.link(name, fmt::format(".file-{:02}", m.file)));
        return {};
    };
    CORVANE_TRY_VOID_MAP(prepare(), loader_failure);
    // libsmi opens files by path: the descriptor's path must lead there.
    if (::access(scratch.path().c_str(), X_OK) != 0)
        return std::unexpected(ValidationError::Loader{fmt::format("the scratch directory cannot be reached as {}: {}",
                                                                   scratch.path(), sys::last_os_error_text())});
    // Must exist before the load, because the callback below adds to it while libsmi parses.
    Findings findings(files, scans, modules);
    auto on_diagnostic = [&](const smi::RawDiagnostic& d) { findings.add(d); };
    CORVANE_TRY_MAP(auto loaded, smi::load_modules(scratch.path(), order, on_diagnostic, parent.inspect),
                    loader_failure);

    // 9
    std::uint64_t objects = 0;
    for (const auto& m : loaded.modules) objects += m.facts.object_count;
    // Can be tested only after the load, which supplies the counts. Exactly max_objects is still
    // accepted.
    if (objects > max_objects) return std::unexpected(ValidationError::TooManyObjects{objects, max_objects});

    std::set<std::string> loaded_names;
    for (const auto& m : loaded.modules) loaded_names.insert(m.facts.name);
    // Each requested module that did not load becomes a diagnostic of its own and counts towards
    // the same limit as libsmi's.
    for (const auto& name : order)
        if (!loaded_names.contains(name))
            findings.add(DiagnosticReport{"fatal", "module-not-loaded",
                                          fmt::format("module `{}' could not be loaded", name), name,
                                          modules.at(name).scanned->first_line, std::nullopt});

    // 10, 11: module reports.
    for (const auto& m : loaded.modules) {
        ModuleReport r = m.facts;
        if (r.language != "SMIv1" && r.language != "SMIv2")
            report.blocking_issues.push_back(
                fmt::format("module {} uses unsupported or unknown language {}", utf8(r.name), r.language));
        // Looked up before the name is converted on the next line, because the map's keys are the
        // raw scanned names.
        auto known = modules.find(r.name);
        r.name = utf8(r.name);
        r.source_filename = known != modules.end() ? files[known->second.file].filename : "unknown";
        r.organization = trimmed(m.organization);
        if (known != modules.end()) r.last_updated = trimmed(known->second.scanned->last_updated);
        // The set merges the imports reported by the load with those found by the scan, so a
        // module seen by both is listed once, in sorted order.
        std::set<std::string> imports(m.imports.begin(), m.imports.end());
        if (known != modules.end())
            for (const auto& imp : known->second.scanned->imports) imports.insert(imp.module);
        for (const auto& i : imports) r.imported_modules.push_back(utf8(i));
        report.modules.push_back(std::move(r));
    }
    std::ranges::stable_sort(report.modules, {}, &ModuleReport::name);

    // 12 to 17
    report.diagnostics = std::move(findings.diagnostics);
    report.diagnostics_truncated = findings.diagnostic_count > max_report_diagnostics;
    report.unresolved = std::move(findings.unresolved);
    report.unresolved_truncated = findings.unresolved_count > max_report_unresolved;
    // A truncated list blocks installation by itself, since the report no longer shows all that
    // was found.
    if (report.diagnostics_truncated)
        report.blocking_issues.push_back(
            fmt::format("diagnostic count exceeds report limit {}", max_report_diagnostics));
    if (report.unresolved_truncated)
        report.blocking_issues.push_back(
            fmt::format("unresolved reference count exceeds report limit {}", max_report_unresolved));
    // Comes last because it reads the final blocking issues. The unresolved list is read from the
    // report, as the one in `findings` has been moved out.
    report.installable = !findings.blocked && report.unresolved.empty() && report.blocking_issues.empty();
    return report;
}

}  // namespace

std::expected<ValidationReport, ValidationError> validate_bundle(std::vector<SourceFile> files) {
    // The empty inspector is a temporary that lives until the call returns. The load therefore
    // gets a pointer to an empty inspector here, but a null pointer from validate_bundle_in.
    return validate_bundle_inspecting(std::move(files), {});
}

std::expected<ValidationReport, ValidationError> validate_bundle_inspecting(std::vector<SourceFile> files,
                                                                            const smi::LoadInspector& inspect) {
    std::error_code ec;
    // The error_code overload reports failure without throwing, which lets the next line fall back
    // to /tmp.
    auto tmp = std::filesystem::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    // O_DIRECTORY makes the open fail on anything but a directory. The descriptor stays open until
    // validate() has returned.
    sys::UniqueFd parent(::open(tmp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent)
        return std::unexpected(ValidationError::Loader{
            fmt::format("could not open the temporary directory: {}", sys::last_os_error_text())});
    return validate(std::move(files), Parent{parent.get(), &inspect});
}

std::expected<ValidationReport, ValidationError> validate_bundle_in(std::vector<SourceFile> files, int parent_fd) {
    return validate(std::move(files), Parent{parent_fd});
}

}  // namespace corvane::mib
