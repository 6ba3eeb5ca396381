// Publishes argv[3] as argv[2] inside the directory argv[1] and says how it
// went: "flushed", "directory not opened: ...", "directory cannot be
// flushed: ..." or "directory flush failed: ..." (exit status 0), or the
// error's text (exit status 1). The temporary file's name is fixed, so the
// texts are too. The tests fail its system calls under strace.
#include <fcntl.h>

#include <cstdio>

#include "libs/sys/fd.hpp"
#include "libs/sys/os_error.hpp"
#include "libs/sys/publish.hpp"

int main(int argc, char** argv) {
    using namespace corvane::sys;
    if (argc != 4) return 2;
    const UniqueFd dir(::open(argv[1], O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        std::printf("%s\n", last_os_error_text().c_str());
        return 1;
    }
    PublishOptions options;
    options.temporary_name = ".publish.tmp";
    const auto published = publish_file_at(dir.get(), argv[2], argv[3], options);
    if (!published) {
        std::printf("%s\n", published.error().message().c_str());
        return 1;
    }
    switch (published->directory) {
        case DirectoryFlush::flushed: std::printf("flushed\n"); break;
        case DirectoryFlush::not_opened:
            std::printf("directory not opened: %s\n", os_error_text(published->directory_error).c_str());
            break;
        case DirectoryFlush::not_possible:
            std::printf("directory cannot be flushed: %s\n", os_error_text(published->directory_error).c_str());
            break;
        case DirectoryFlush::failed:
            std::printf("directory flush failed: %s\n", os_error_text(published->directory_error).c_str());
            break;
    }
    return 0;
}
