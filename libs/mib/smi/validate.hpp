#pragma once
// Validation of a MIB bundle held in memory: the file and module checks, the
// load with libsmi against our base modules, and the report.

#include <expected>
#include <vector>

#include "libs/mib/bundle/bundle.hpp"
#include "libs/mib/bundle/report.hpp"
#include "libs/mib/smi/adapter.hpp"

namespace corvane::mib {

// A chain of IMPORTS among bundle modules longer than this is refused before
// libsmi runs (libsmi's recursive loader aborts on deep chains).
inline constexpr std::size_t max_import_depth = 16;

// The parser works from a scratch directory it creates inside the system's
// temporary directory and removes before returning.
std::expected<ValidationReport, ValidationError> validate_bundle(std::vector<SourceFile> files);

// The same, with the scratch directory (".scratch-" and six characters)
// created inside the directory `parent_fd`; it is removed when the call
// returns, and whoever owns that directory removes what an interrupted call
// leaves.
std::expected<ValidationReport, ValidationError> validate_bundle_in(std::vector<SourceFile> files, int parent_fd);

// validate_bundle, with `inspect` run inside the load (see LoadInspector),
// so that lookups need no second parse of the bundle.
std::expected<ValidationReport, ValidationError> validate_bundle_inspecting(std::vector<SourceFile> files,
                                                                            const smi::LoadInspector& inspect);

}  // namespace corvane::mib
