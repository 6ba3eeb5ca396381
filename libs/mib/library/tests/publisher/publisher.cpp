// Publishes the sample bundle into the library root argv[1] and says how it
// went: "new", "reused", or the error's text (exit status 1). The crash tests
// kill it or fail its system calls at each step.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "libs/mib/library/publish.hpp"
#include "libs/mib/library/tests/sample_bundle.hpp"

int main(int argc, char** argv) {
    using namespace corvane::mib::library;
    if (argc < 2) return 2;
    const std::uint64_t at = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1'700'000'000'000;
    auto r = publish_validated_bundle(argv[1], test_support::sample_sources(), test_support::sample_manifest(at));
    if (!r) {
        std::printf("%s\n", r.error().message().c_str());
        return 1;
    }
    std::printf("%s\n", r->newly_installed ? "new" : "reused");
    return 0;
}
