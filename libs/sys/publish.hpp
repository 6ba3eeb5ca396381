#pragma once
// The one way a component publishes a file it owns: the bytes go to a new
// temporary file beside the target (mode 0600, O_EXCL|O_NOFOLLOW), are
// flushed, get their final mode on the descriptor, and replace the target in
// one rename; then the directory is flushed so the rename survives a crash.
// Readers see the old file or the new one, never a part.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::sys {

class PublishError {
public:
    enum class Kind {
        open_directory,    // the directory could not be opened
        create_temporary,  // the temporary file could not be created (one may already stand there)
        write,
        flush,
        set_mode,
        rename,  // includes a target that exists when replacing was not allowed
    };

    static PublishError at(Kind kind, std::string path, int os_error) { return {kind, std::move(path), os_error}; }

    [[nodiscard]] Kind kind() const { return kind_; }
    // The file the step failed on: the temporary file, the target or the directory.
    [[nodiscard]] const std::string& path() const { return path_; }
    [[nodiscard]] int os_error() const { return os_error_; }
    // "cannot write /etc/x/.y.tmp-1-0: No space left on device (os error 28)"
    [[nodiscard]] std::string message() const;

    friend bool operator==(const PublishError&, const PublishError&) = default;

private:
    PublishError(Kind kind, std::string path, int os_error)
        : kind_(kind), path_(std::move(path)), os_error_(os_error) {}
    Kind kind_;
    std::string path_;
    int os_error_;
};

struct PublishOptions {
    mode_t mode = 0600;
    // With false the rename fails (EEXIST) when the target exists
    // (RENAME_NOREPLACE), for files that must not be overwritten.
    bool replace = true;
    // The temporary file's name inside the target's directory; by default
    // ".{name}.tmp-{pid}-{n}" with a process-wide counter.
    std::optional<std::string> temporary_name;
};

// How the flush of the directory after the rename went. Unless flushed, the
// file is replaced, but a crash could still bring back the old one.
enum class DirectoryFlush : std::uint8_t {
    flushed,
    // The directory could not be opened for reading (one the caller may
    // write but not read, say), so it was not flushed.
    not_opened,
    // The file system cannot flush a directory: its fsync answers EINVAL,
    // or EBADF since a directory opens read-only. Nothing more can be done
    // for the rename, so it is as done as it gets there, as durable
    // databases take it.
    not_possible,
    // Opened, and its fsync failed otherwise: the rename may never reach the
    // disk, and a later fsync need not say so again. Wherever durability is
    // promised, the publication failed.
    failed,
};

// What happened once the new file is in place.
struct Published {
    DirectoryFlush directory = DirectoryFlush::flushed;
    int directory_error = 0;  // the open's or the fsync's error, when not flushed

    // Flushed, or on a file system where that is not possible.
    [[nodiscard]] bool durable() const {
        return directory == DirectoryFlush::flushed || directory == DirectoryFlush::not_possible;
    }
};

// Flushes the directory open at `dir_fd` (O_PATH is enough) as a publication
// does after its rename, for a caller that renames on its own.
[[nodiscard]] Published flush_directory(int dir_fd);

// Publishes `bytes` as `name` inside the directory open at `dir_fd` (a
// descriptor opened with O_PATH is enough). On any error the target is
// unchanged and the temporary file is removed.
[[nodiscard]] std::expected<Published, PublishError> publish_file_at(int dir_fd, std::string_view name,
                                                                     std::string_view bytes,
                                                                     const PublishOptions& options = {});

// The same for a path; a bare file name is in the current directory.
[[nodiscard]] std::expected<Published, PublishError> publish_file(const std::filesystem::path& path,
                                                                  std::string_view bytes,
                                                                  const PublishOptions& options = {});

}  // namespace corvane::sys
