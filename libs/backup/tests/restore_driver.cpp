// Runs one restore, as the backup-set command will: the request's five paths
// as arguments; the summary's JSON on standard output, or the error's text on
// standard error and exit status 1.

#include <cstdio>

#include "libs/backup/restore/restore.hpp"

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fputs("usage: backup_restore_driver SET DATABASE MIB_LIBRARY ROLLBACK SOCKET\n", stderr);
        return 2;
    }
    corvane::backup::RestoreRequest request{argv[1], argv[2], argv[3], argv[4], argv[5]};
    auto summary = corvane::backup::restore::restore_backup_set(request);
    if (!summary) {
        std::fprintf(stderr, "%s\n", summary.error().message().c_str());
        return 1;
    }
    std::printf("%s\n", corvane::json::to_compact(corvane::backup::to_json(*summary)).c_str());
    return 0;
}
