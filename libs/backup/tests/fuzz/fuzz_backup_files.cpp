// The manifest of a backup set and the restore journal are files a person may
// have edited or a crash may have cut short. Whatever their bytes, reading
// them must not crash; what reads must write back to the same record, and
// every error text must be valid UTF-8 (it is printed and sent as JSON).
//
// The first byte picks the file: even for the manifest, odd for the journal.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "libs/backup/restore/journal.hpp"
#include "libs/backup/verify.hpp"
#include "libs/text/utf8.hpp"

namespace fs = std::filesystem;
using namespace corvane::backup;

namespace {

// One scratch set for the whole run, removed at exit. The path is never
// destroyed: the exit handler, registered while the static was being made,
// runs after a static's destructor, and read an emptied path.
const fs::path& scratch() {
    static const fs::path* const dir = [] {
        std::string t = (fs::temp_directory_path() / "fuzz-backup-XXXXXX").string();
        if (::mkdtemp(t.data()) == nullptr) std::abort();
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(scratch(), ec);
        });
        return new fs::path(t);
    }();
    return *dir;
}

void put(const fs::path& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
    ::close(fd);
}

template <typename T>
void check_error(const Result<T>& r) {
    if (!r && !corvane::text::is_valid_utf8(r.error().message())) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool journal = (data[0] & 1) != 0;
    std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

    if (!journal) {
        put(scratch() / std::string(manifest_file_name), bytes);
        auto manifest = read_manifest(scratch());
        check_error(manifest);
        if (!manifest) return 0;
        auto again = corvane::json::from_text<BackupManifest>(corvane::json::to_pretty(*manifest));
        if (!again || !(*again == *manifest)) __builtin_trap();
        check_error(validate_manifest(*manifest));
        check_error(expected_files(*manifest));
        for (const auto* file : manifest_files(*manifest))
            if (file == nullptr) __builtin_trap();
        return 0;
    }

    const fs::path path = scratch() / std::string(restore::journal_name);
    put(path, bytes);
    auto read = restore::read_journal(path);
    check_error(read);
    if (!read) return 0;
    auto again = corvane::json::from_text<RestoreJournal>(corvane::json::to_pretty(*read));
    if (!again || !(*again == *read)) __builtin_trap();
    RestoreRequest request{.backup_set = scratch(),
                           .database = scratch() / "corvane.db",
                           .mib_library = scratch() / "mibs",
                           .rollback_database = scratch() / "corvane.db.rollback",
                           .socket = scratch() / "control.sock"};
    check_error(restore::validate_journal(request, BackupManifest{}, *read));
    return 0;
}
