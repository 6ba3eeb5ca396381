#pragma once
// The libsmi adapter: loads modules from a scratch directory that holds the
// base modules and one link per bundle module, and hands back what the report
// needs. libsmi keeps process-wide state, so loads are serialised.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "libs/mib/bundle/report.hpp"

namespace corvane::mib::smi {

// The parser's levels 0 to 6, most severe first.
std::string_view severity_text(int level);

struct RawDiagnostic {
    int severity = 0;
    std::string code;     // libsmi's tag
    std::string message;  // raw bytes
    std::string path;     // the file libsmi read, as it named it
    std::uint64_t line = 0;
};

// What libsmi says of one module: the report's facts (name, language,
// identity, revisions and counts; the rest is left empty) and the raw texts
// the caller finishes.
struct LoadedModule {
    ModuleReport facts;
    std::optional<std::string> organization;  // raw bytes
    std::vector<std::string> imports;         // module names, in the module's order
};

struct LoadedSet {
    std::vector<LoadedModule> modules;  // every module but the base ones, in libsmi's order
};

// Receives each diagnostic as libsmi raises it, so a noisy bundle is never
// held whole in memory.
using DiagnosticSink = std::function<void(const RawDiagnostic&)>;

// The diagnostics libsmi is asked for: fatal to minor (level 3), with
// char-illegal-string moved to warning.
inline constexpr int error_level = 3;

// Runs while the parser still holds the loaded modules, under its lock: the
// one moment a caller may query libsmi about them.
using LoadInspector = std::function<void()>;

// Loads `modules` (in the order given) with the search path `directory` only;
// `inspect`, when given, runs after the load. An error is a text for
// ValidationError::Loader.
std::expected<LoadedSet, std::string> load_modules(const std::string& directory,
                                                   const std::vector<std::string>& modules, const DiagnosticSink& sink,
                                                   const LoadInspector* inspect = nullptr);

}  // namespace corvane::mib::smi
