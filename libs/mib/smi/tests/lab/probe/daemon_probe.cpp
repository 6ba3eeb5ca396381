// The daemon's side of an install, run by the lab tests under a uid of its
// own: prepares the drop box, claims an upload and, for "install", validates
// it with the real validator program, publishes, loads and resolves.
//   daemon_probe prepare BOX
//   daemon_probe claim BOX TOKEN ROOT REQUESTER_UID
//   daemon_probe install BOX TOKEN ROOT REQUESTER_UID VALIDATOR
// Prints what happened; an error's text and exit status 1 on failure.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "libs/mib/bundle/process.hpp"
#include "libs/mib/library/import.hpp"
#include "libs/mib/library/publish.hpp"
#include "libs/mib/smi/resolve.hpp"

namespace {

using namespace corvane::mib;

// Prints to standard output, where the tests compare the text exactly, and returns the exit status
// so that callers can write `return fail(...)`.
int fail(const std::string& text) {
    std::printf("%s\n", text.c_str());
    return 1;
}

// Carries a claimed upload through to resolved OIDs, stopping at the first step that fails. The
// order is fixed by the data: the manifest is built from the validator's report, publishing needs
// the manifest, and loading needs the digest that publishing returns.
int install(const library::ClaimedBundle& claimed, const library::Path& root, const std::string& validator) {
    auto answer = helper::process::run_validator_helper(validator, claimed.intake().string(), claimed.filenames());
    if (!answer) return fail(answer.error().message());
    // A helper run can succeed and still carry no report, so this is checked before the report is
    // read.
    if (!answer->report) return fail("the validator answered without a report");
    const auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    auto manifest = library::InstalledManifest::from_validation(*answer->report, "lab",
                                                                library::InstalledProvenance::local_upload(now));
    if (!manifest) return fail(manifest.error().message());
    auto published = library::publish_validated_bundle(root, claimed.sources(), *manifest);
    if (!published) return fail(published.error().message());
    std::printf("published %s %s\n", published->manifest.bundle_sha256.c_str(),
                published->newly_installed ? "new" : "reused");
    // Reads the sources back from the library instead of using those in memory, so the OIDs below
    // come from what was published.
    auto loaded = library::load_verified_sources(root, published->manifest.bundle_sha256);
    if (!loaded) return fail(loaded.error().message());
    // Names the bundle by its digest and picks two scalars and a column from the test's two
    // fixture modules. The test expects the OIDs in this order.
    VendorProfileDefinition definition{"Lab",
                                       published->manifest.bundle_sha256,
                                       {"1.3.6.1.4.1.99991"},
                                       true,
                                       {{"EXAMPLE-MIB", "exampleName", SelectorMode::scalar, "", std::nullopt},
                                        {"EXAMPLE-MIB", "exampleStatus", SelectorMode::column, "", 16},
                                        {"OLD-MIB", "oldCounter", SelectorMode::scalar, "", std::nullopt}}};
    auto resolved = profile::resolve_profile(definition, std::move(loaded->second));
    if (!resolved) return fail(resolved.error().message());
    for (const auto& s : resolved->selectors) std::printf("oid %s\n", s.oid.c_str());
    return 0;
}

}  // namespace

// Exit status 1 means that a step failed and its text was printed; 2 means the arguments do not
// fit a command.
int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string command = argv[1];
    if (command == "prepare") {
        auto r = library::prepare_import_root(argv[2]);
        return r ? 0 : fail(r.error().message());
    }
    // Six counts the program, the command, BOX, TOKEN, ROOT and the uid.
    if (argc < 6) return 2;
    const library::Path root = argv[4];
    // `claimed` must outlive the work below, because both commands still read the files in its
    // intake directory.
    auto claimed =
        library::claim_imported_bundle(argv[2], argv[3], root, static_cast<uid_t>(std::strtoul(argv[5], nullptr, 10)));
    if (!claimed) return fail(claimed.error().message());
    if (command == "claim") {
        for (const auto& f : claimed->sources()) {
            // Size comes from the bytes in memory and mode from the file on disk; a failed lstat
            // would show as mode 0.
            struct stat st {};
            ::lstat((claimed->intake() / f.filename).c_str(), &st);
            std::printf("%s %zu %o\n", f.filename.c_str(), f.bytes.size(), st.st_mode & 07777);
        }
        return 0;
    }
    if (command == "install" && argc > 6) return install(*claimed, root, argv[6]);
    return 2;
}
