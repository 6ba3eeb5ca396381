#pragma once
// A small bundle and its manifest, shared by the tests and the publisher
// program the crash tests run. The texts need not be MIB modules: the library
// checks digests and layout, not content.

#include <string>
#include <vector>

#include "libs/mib/bundle/bundle.hpp"
#include "libs/mib/bundle/report.hpp"
#include "libs/mib/library/manifest.hpp"

namespace corvane::mib::library::test_support {

inline std::vector<SourceFile> sample_sources() {
    std::vector<SourceFile> files;
    // Out of name order on purpose; eleven files so that "0010" exists.
    for (int i = 10; i >= 0; --i)
        files.push_back({"MOD-" + std::string(1, static_cast<char>('A' + i)) + "-MIB.mib",
                         "MOD-" + std::string(1, static_cast<char>('A' + i)) + "-MIB DEFINITIONS ::= BEGIN END\n" +
                             std::string(static_cast<std::size_t>(100 * i), 'x')});
    return files;
}

// An installable report of `files`: one module per file.
inline ValidationReport report_of(std::vector<SourceFile> files) {
    sort_by_filename(files);
    ValidationReport r;
    r.installable = true;
    r.bundle_sha256 = bundle_digest(files);
    for (const auto& f : files) {
        r.total_bytes += f.bytes.size();
        std::string module = f.filename.substr(0, f.filename.find('.'));
        r.files.push_back({f.filename, f.bytes.size(), hex_digest(f.bytes), {module}});
        ModuleReport m;
        m.name = module;
        m.source_filename = f.filename;
        m.language = "SMIv2";
        r.modules.push_back(m);
    }
    return r;
}

inline InstalledManifest sample_manifest(std::uint64_t acquired_at_ms = 1'700'000'000'000) {
    return InstalledManifest::from_validation(report_of(sample_sources()), "2.30.0-alpha.2",
                                              InstalledProvenance::local_upload(acquired_at_ms))
        .value();
}

}  // namespace corvane::mib::library::test_support
