/*
 * Takes a bundle that another user dropped into a shared import directory and makes a private copy
 * of it for the library. The token names the upload; claiming checks the token, opens the upload,
 * and confirms its type and owner before reading the files. Each file is checked, read within
 * limits and written to a new intake directory. Only when that copy is flushed is the upload
 * deleted, so a failure up to then leaves the upload in place and removes the copy.
 */
#include "libs/mib/library/import.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

#include "libs/sys/expected.hpp"
#include "libs/sys/fd.hpp"
#include "libs/text/utf8.hpp"

namespace corvane::mib::library {
namespace {

// The prefix takes 8 bytes, so a token has at least 8 characters after it.
constexpr std::size_t min_token_bytes = 16;
constexpr std::size_t max_token_bytes = 96;
constexpr std::string_view token_prefix = "install-";

std::unexpected<ManifestError> unsafe_upload() {
    return std::unexpected<ManifestError>(ManifestError::Io{"MIB import token is not a safe directory"});
}

}  // namespace

std::vector<std::string> ClaimedBundle::filenames() const {
    std::vector<std::string> names;
    names.reserve(files_.size());
    for (const auto& f : files_) names.push_back(f.filename);
    return names;
}

// The mode is set on each call, so an existing directory with other permissions is brought back to
// import_root_mode.
std::expected<void, ManifestError> prepare_import_root(const Path& import_root) {
    struct stat st {};
    if (::lstat(import_root.c_str(), &st) != 0) {
        if (errno != ENOENT) return os_failure(errno);
        if (::mkdir(import_root.c_str(), import_root_mode) != 0) return os_failure(errno);
        // mkdir applies the umask: under 022 the group could not create
        // uploads until the next start. Set the mode on what was just made.
        sys::UniqueFd dir(::open(import_root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dir) return os_failure(errno);
        if (::fchmod(dir.get(), import_root_mode) != 0) return os_failure(errno);
        return {};
    }
    if (!S_ISDIR(st.st_mode))
        return std::unexpected(
            ManifestError::Io{fmt::format("{} is not a safe import directory", import_root.string())});
    if (::chmod(import_root.c_str(), import_root_mode) != 0) return os_failure(errno);
    return {};
}

// With neither '/' nor '.' allowed, a token is a single name inside the import root and cannot be
// "..".
std::expected<void, ManifestError> validate_import_token(std::string_view token) {
    const bool ok = token.size() >= min_token_bytes && token.size() <= max_token_bytes &&
                    token.starts_with(token_prefix) && std::ranges::all_of(token, [](char c) {
                        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
                    });
    if (!ok) return invalid("invalid MIB import token");
    return {};
}

std::expected<ClaimedBundle, ManifestError> claim_imported_bundle(const Path& import_root, std::string_view token,
                                                                  const Path& library_root, uid_t requester) {
    CORVANE_TRY_VOID(validate_import_token(token));
    const std::string name(token);

    // The drop box's group may swap entries at any time: everything below
    // goes through descriptors opened without following links.
    sys::UniqueFd box(::open(import_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!box) return os_failure(errno);
    struct stat st {};
    if (::fstatat(box.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return os_failure(errno);
    if (!S_ISDIR(st.st_mode)) return unsafe_upload();
    sys::UniqueFd upload(::openat(box.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!upload) {
        // The entry was a directory a moment ago; these errors mean it has since become a link or
        // another kind of file.
        if (errno == ELOOP || errno == ENOTDIR) return unsafe_upload();
        return os_failure(errno);
    }
    // Checks again on the opened directory, since the entry may have been replaced between fstatat
    // and openat.
    if (::fstat(upload.get(), &st) != 0) return os_failure(errno);
    if (!S_ISDIR(st.st_mode) || st.st_uid != requester) return unsafe_upload();

    auto entries = list_entries_at(upload.get());
    if (!entries) return os_failure(entries.error());
    // Directory order is arbitrary; sorting makes the file list, and which bad file is reported
    // first, the same on each run.
    std::ranges::sort(*entries);
    if (entries->empty() || entries->size() > max_files) return invalid("import file count is outside bounds");

    CORVANE_TRY_VOID(secure_directory(library_root));
    CORVANE_TRY(auto intake, allocate_named_pending(library_root, intake_prefix));
    // From here to disarm(), an early return removes the intake directory with whatever was
    // copied.
    PendingCleanup guard(intake);

    std::vector<SourceFile> files;
    std::uint64_t total = 0;
    for (const auto& entry : *entries) {
        if (!text::is_valid_utf8(entry)) return invalid("import filename is not UTF-8");
        if (auto r = validate_filename(entry); !r) return invalid(r.error().message());
        // Passing the requester also refuses a file owned by someone else inside the requester's
        // directory.
        CORVANE_TRY_MAP(auto bytes, read_untrusted_at(upload.get(), entry, max_library_file_bytes, requester),
                        std::move);
        total += bytes.size();
        // Counted before writing, so the file that crosses the limit is not stored.
        if (total > max_bundle_bytes) return invalid("import exceeds total byte limit");
        // Disk and memory get the same bytes from one read; reading the upload a second time could
        // give different ones.
        CORVANE_TRY_VOID(write_private_file(intake / entry, bytes));
        files.push_back(SourceFile{entry, std::move(bytes)});
    }
    // Must come before the removal below, or a crash could lose both the upload and the copy.
    CORVANE_TRY_VOID(sync_directory(intake));

    // The upload is ours now; a failure to remove it changes nothing above.
    for (const auto& entry : *entries) (void)remove_tree_at(upload.get(), entry);
    // The directory itself goes only if it is empty; an entry added after the listing keeps it
    // there, and the claim still succeeds.
    upload.reset();
    ::unlinkat(box.get(), name.c_str(), AT_REMOVEDIR);

    // The returned bundle names the intake directory, so it has to stay after this function ends.
    guard.disarm();
    return ClaimedBundle(std::move(intake), std::move(files));
}

}  // namespace corvane::mib::library
