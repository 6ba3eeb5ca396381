// The MIB library's costs on the daemon's side: publication (new and reused),
// load_verified_bundle, load_verified_sources and resolve_profile, for the
// small fixture bundle and the largest bundle the limits allow (8 files of
// 2 MiB). Prints wall and CPU time of each, the best of a few rounds.
//
//   mib_library_bench [rounds]

#include <sys/resource.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "libs/mib/library/manifest.hpp"
#include "libs/mib/library/publish.hpp"
#include "libs/mib/smi/resolve.hpp"
#include "libs/mib/smi/tests/support.hpp"
#include "libs/mib/smi/validate.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace corvane::mib;

// User plus system time of all threads of this process. Time spent waiting for the disk is not in
// it, so it can be well below the wall time.
double cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return s(u.ru_utime) + s(u.ru_stime);
}

// The starting values are far above any real step, so the first round always replaces them.
struct Figure {
    double wall = 1e9;
    double cpu = 1e9;
};

// Best of `rounds`; `step` gets the round number and says whether it worked.
Figure measure(int rounds, const std::function<bool(int)>& step) {
    // The two minima are kept independently and may come from different rounds: 5 ms wall with 4
    // ms CPU, then 6 ms with 3 ms, gives 5 and 3.
    Figure best;
    for (int i = 0; i < rounds; ++i) {
        const auto w0 = std::chrono::steady_clock::now();
        const double c0 = cpu_seconds();
        // A failed step ends the whole program, since a best time that includes failed work would
        // mean nothing.
        if (!step(i)) {
            std::fprintf(stderr, "step failed\n");
            std::exit(1);
        }
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
        best.wall = std::min(best.wall, wall);
        best.cpu = std::min(best.cpu, cpu_seconds() - c0);
    }
    return best;
}

// Reports and passes on the outcome, so a step can return it directly to measure(). It fits any
// result type with has_value() and an error that has a message().
template <class T>
bool ok(const T& r, const char* what) {
    if (!r) std::fprintf(stderr, "%s: %s\n", what, r.error().message().c_str());
    return r.has_value();
}

void run(const std::string& label, std::vector<SourceFile> files, VendorProfileDefinition definition, int rounds) {
    // Validation and the manifest are preparation and are not timed. The publish steps below reuse
    // this one manifest.
    auto report = validate_bundle(files);
    if (!ok(report, "validation")) std::exit(1);
    auto manifest =
        library::InstalledManifest::from_validation(*report, "bench", library::InstalledProvenance::local_upload(1));
    if (!ok(manifest, "manifest")) std::exit(1);
    // The digest is known only once the manifest exists. The definition is taken by value so that
    // it can be filled in here without changing the caller's.
    definition.bundle_sha256 = manifest->bundle_sha256;
    auto dir = corvane::test_support::TempDir::create("mib-library-bench").value();
    std::uint64_t bytes = 0;
    for (const auto& f : files) bytes += f.bytes.size();

    fmt::print("{} ({} files, {} bytes)\n", label, files.size(), bytes);
    auto show = [](std::string_view what, Figure f) {
        fmt::print("  {:<24} wall {:8.3f} ms  cpu {:8.3f} ms\n", what, f.wall * 1e3, f.cpu * 1e3);
    };
    // Each round publishes into a directory of its own, new0, new1 and so on, so no round finds
    // the bundle already there.
    show("publish (new)", measure(rounds, [&](int i) {
             return ok(library::publish_validated_bundle(dir / fmt::format("new{}", i), files, *manifest), "publish");
         }));
    // This directory always exists by now because main allows no fewer than one round. The steps
    // below all work on the bundle published there.
    const auto root = dir / "new0";
    show("publish (reused)", measure(rounds, [&](int) {
             return ok(library::publish_validated_bundle(root, files, *manifest), "publish again");
         }));
    show("load_verified_bundle", measure(rounds, [&](int) {
             return ok(library::load_verified_bundle(root, manifest->bundle_sha256), "load");
         }));
    // Filled by the loading step and then read by resolve_profile, so these two measurements
    // cannot change places.
    std::vector<SourceFile> loaded;
    show("load_verified_sources", measure(rounds, [&](int) {
             auto r = library::load_verified_sources(root, manifest->bundle_sha256);
             // Moves the files out of the pair but leaves r holding a value, so the check below
             // still sees success. The sources of the last round are the ones kept.
             if (r) loaded = std::move(r->second);
             return ok(r, "load sources");
         }));
    show("resolve_profile",
         measure(rounds, [&](int) { return ok(profile::resolve_profile(definition, loaded), "resolve"); }));
}

std::string read(const std::string& name) {
    return corvane::test_support::read_file(corvane::test_support::source_dir() +
                                            "/libs/mib/smi/tests/fixtures/resolve/" + name)
        .value();
}

}  // namespace

int main(int argc, char** argv) {
    // A non-numeric, zero or negative argument becomes one round. With none, the publish step
    // would create no new0 for the others to load.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    // Selects both scalars and a column, from two modules, so resolving has to look into each of
    // the two fixture files.
    VendorProfileDefinition small{"bench",
                                  "",
                                  {"1.3.6.1.4.1.99991"},
                                  true,
                                  {{"EXAMPLE-MIB", "exampleName", SelectorMode::scalar, "", std::nullopt},
                                   {"EXAMPLE-MIB", "exampleStatus", SelectorMode::column, "", 16},
                                   {"OLD-MIB", "oldCounter", SelectorMode::scalar, "", std::nullopt}}};
    run("fixture bundle", {{"EXAMPLE-MIB.mib", read("EXAMPLE-MIB.mib")}, {"OLD-MIB.my", read("OLD-MIB.my")}}, small,
        rounds);
    // The two selectors name objects in different generated modules, GEN0-MIB and GEN7-MIB, so the
    // resolver cannot finish with a single one.
    VendorProfileDefinition large{"bench",
                                  "",
                                  {"1.3.6.1.4.1.99999"},
                                  true,
                                  {{"GEN0-MIB", "g0o1", SelectorMode::scalar, "", std::nullopt},
                                   {"GEN7-MIB", "g7o6000", SelectorMode::scalar, "", std::nullopt}}};
    run("largest bundle", test_support::largest_bundle(), large, rounds);
    return 0;
}
