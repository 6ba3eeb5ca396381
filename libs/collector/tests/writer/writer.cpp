// Writes the configuration text argv[2] to argv[1] through the provider and
// says how it went: "written" (exit status 0) or the error's text (exit
// status 1). The tests fail its system calls under strace.
#include <cstdio>

#include "libs/collector/provider.hpp"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const auto written = corvane::collector::TomlConfigProvider(argv[1]).write_atomic(argv[2]);
    if (!written) {
        std::printf("%s\n", written.error().message().c_str());
        return 1;
    }
    std::printf("written\n");
    return 0;
}
