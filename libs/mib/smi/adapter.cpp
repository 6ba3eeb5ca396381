/*
 * Runs libsmi over a directory of modules and returns plain copies of what it learned.
 * load_modules drives one whole session under a lock: initialise, configure, load, describe, shut
 * down. Meanwhile libsmi reports problems to collect, which finds the caller's sink through a
 * global. describe turns libsmi's structures into values of our own, because those structures do
 * not outlive the session.
 */
#include "libs/mib/smi/adapter.hpp"

#include <fmt/format.h>

#include <array>
#include <ctime>
#include <mutex>
#include <new>

// smi.h names a parameter `class`.
#define class smi_class_
#include <smi.h>
#undef class

#include "libs/mib/smi/base_modules.hpp"

namespace corvane::mib::smi {
namespace {

std::mutex g_libsmi;                     // libsmi's state is process-wide
// libsmi's error handler takes no user pointer, so the sink has to reach collect this way. Set
// only while load_modules runs.
const DiagnosticSink* g_sink = nullptr;  // guarded by g_libsmi
// Stands in for an exception that may not cross the C frames; load_modules turns it into an error
// after the session.
bool g_sink_failed = false;              // guarded by g_libsmi

// libsmi inserts such a revision when LAST-UPDATED has no REVISION of its own; describe drops it
// by this text so that only the module's own entries are listed.
constexpr std::string_view added_revision = "[Revision added by libsmi due to a LAST-UPDATED clause.]";

// Called from C: nothing may propagate out of it.
void collect(char* path, int line, int severity, char* msg, char* tag) {
    if (g_sink == nullptr) return;
    try {
        RawDiagnostic d;
        d.severity = severity;
        d.code = tag ? tag : "";
        d.message = msg ? msg : "";
        d.path = path ? path : "";
        d.line = line > 0 ? static_cast<std::uint64_t>(line) : 0;
        (*g_sink)(d);
    } catch (...) {
        g_sink_failed = true;
    }
}

std::string language_text(SmiLanguage language) {
    switch (language) {
        case SMI_LANGUAGE_SMIV1: return "SMIv1";
        case SMI_LANGUAGE_SMIV2: return "SMIv2";
        case SMI_LANGUAGE_SPPI: return "SPPI";
        default: return "unknown";
    }
}

std::string revision_text(time_t date) {
    std::tm tm{};
    ::gmtime_r(&date, &tm);
    // tm_year counts from 1900 and tm_mon from 0; time 0 gives "197001010000Z".
    return fmt::format("{:04}{:02}{:02}{:02}{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                       tm.tm_min);
}

LoadedModule describe(SmiModule* m) {
    LoadedModule loaded;
    ModuleReport& out = loaded.facts;
    out.name = m->name;
    out.language = language_text(m->language);
    if (m->organization) loaded.organization = std::string(m->organization);
    // A module without an identity node, as in SMIv1, leaves identity_oid untouched.
    if (SmiNode* identity = smiGetModuleIdentityNode(m); identity && identity->oidlen > 0) {
        std::string oid;
        // The dot goes before every arc but the first: 1, 3, 6 becomes "1.3.6".
        for (unsigned int i = 0; i < identity->oidlen; ++i) oid += (i ? "." : "") + std::to_string(identity->oid[i]);
        out.identity_oid = std::move(oid);
    }
    for (SmiRevision* r = smiGetFirstRevision(m); r; r = smiGetNextRevision(r)) {
        if (r->description && std::string_view(r->description) == added_revision) continue;
        out.revisions.push_back(revision_text(r->date));
    }
    for (SmiImport* i = smiGetFirstImport(m); i; i = smiGetNextImport(i)) {
        // A failed import has an empty module name.
        if (i->module && *i->module) loaded.imports.emplace_back(i->module);
    }
    for (SmiNode* n = smiGetFirstNode(m, SMI_NODEKIND_ANY); n; n = smiGetNextNode(n, SMI_NODEKIND_ANY)) {
        // Counted by declaration, apart from the switch on node kind. object_count is the sum of
        // scalars, tables, rows and columns, so a table with one row and three columns adds 5;
        // notifications are not in it.
        if (n->decl == SMI_DECL_OBJECTIDENTITY) ++out.object_identity_count;
        switch (n->nodekind) {
            case SMI_NODEKIND_SCALAR:
                ++out.scalar_count;
                ++out.object_count;
                break;
            case SMI_NODEKIND_TABLE:
                ++out.table_count;
                ++out.object_count;
                break;
            case SMI_NODEKIND_ROW:
                ++out.row_count;
                ++out.object_count;
                break;
            case SMI_NODEKIND_COLUMN:
                ++out.column_count;
                ++out.object_count;
                break;
            case SMI_NODEKIND_NOTIFICATION: ++out.notification_count; break;
            default: break;
        }
    }
    for (SmiType* t = smiGetFirstType(m); t; t = smiGetNextType(t)) ++out.type_count;
    return loaded;
}

}  // namespace

std::string_view severity_text(int level) {
    static constexpr std::array<std::string_view, 7> texts = {"fatal", "severe",  "error", "minor",
                                                              "style", "warning", "info"};
    // Levels outside 0 to 6 are clamped, so the index stays within the table.
    if (level < 0) return texts[0];
    if (level > 6) return texts[6];
    return texts[static_cast<std::size_t>(level)];
}

std::expected<LoadedSet, std::string> load_modules(const std::string& directory,
                                                   const std::vector<std::string>& modules, const DiagnosticSink& sink,
                                                   const LoadInspector* inspect) {
    // Held to the end, also while the sink and the inspector run; neither may call load_modules,
    // as the mutex is not recursive.
    std::lock_guard lock(g_libsmi);
    LoadedSet set;
    g_sink = &sink;
    g_sink_failed = false;
    // Without a tag libsmi reads no configuration file; the path set next
    // replaces whatever SMIPATH said.
    if (smiInit(nullptr) != 0) {
        g_sink = nullptr;
        return std::unexpected(std::string("the SMI library could not be initialised"));
    }
    smiSetErrorHandler(collect);
    smiSetErrorLevel(error_level);
    smiSetFlags(SMI_FLAG_ERRORS | SMI_FLAG_RECURSIVE);
    std::string path = directory;
    smiSetPath(path.c_str());
    std::string tag = "char-illegal-string";
    // Level 5 is "warning" in severity_text. The tag is a std::string because libsmi takes a
    // non-const char pointer.
    smiSetSeverity(tag.data(), 5);

    bool out_of_memory = false;
    try {
        // The result is not examined: one name that fails to load does not stop the rest.
        for (const auto& name : modules) smiLoadModule(name.c_str());
        // Walks everything loaded, so imported modules are described too, not just the requested
        // ones; base modules are left out.
        for (SmiModule* m = smiGetFirstModule(); m; m = smiGetNextModule(m)) {
            if (!m->name || is_base_module(m->name)) continue;
            set.modules.push_back(describe(m));
        }
        // Must run before smiExit, while the loaded modules can still be queried.
        if (inspect && *inspect) (*inspect)();
    } catch (const std::bad_alloc&) {
        out_of_memory = true;  // libsmi's state is still released below
    }
    smiExit();
    g_sink = nullptr;
    // The set is dropped even if modules were described, because its findings would be incomplete.
    if (g_sink_failed || out_of_memory)
        return std::unexpected(std::string("out of memory while collecting the parser's findings"));
    return set;
}

}  // namespace corvane::mib::smi
