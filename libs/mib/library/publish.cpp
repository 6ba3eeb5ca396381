/*
 * Stores a validated bundle under its digest and checks it again whenever it is loaded.
 * Publication compares the sources with the manifest, then either reuses a bundle already standing
 * under the digest or builds a scratch directory and renames it into place. Publishing, reusing
 * and loading all go through verify, which compares the manifest, the number of stored files and
 * the size and digest of each one. The order of writing, flushing and renaming matters: contents
 * must be on disk before the final name appears, and the digest directory must be flushed before
 * success is reported.
 */
#include "libs/mib/library/publish.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

#include "libs/sys/expected.hpp"
#include "libs/sys/fd.hpp"
#include "libs/text/quote.hpp"

namespace corvane::mib::library {
namespace {

std::unexpected<ManifestError> conflict(std::string_view digest) {
    return std::unexpected<ManifestError>(ManifestError::DigestConflict{std::string(digest)});
}

// The digest becomes a path component in load, so this also keeps out separators and "..".
// Uppercase is refused too, which leaves one spelling for each digest.
bool is_digest(std::string_view digest) {
    return digest.size() == 64 &&
           std::ranges::all_of(digest, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The verification, keeping the verified bytes when `kept` is given so that
// a load need not read the files a second time.
std::expected<void, ManifestError> verify(const Path& dir, const InstalledManifest& expected,
                                          std::vector<SourceFile>* kept) {
    CORVANE_TRY_VOID(require_private_directory(dir));
    CORVANE_TRY(std::string text, read_private_file(dir / manifest_file, max_manifest_bytes));
    CORVANE_TRY(InstalledManifest stored, read_manifest(text));
    // Full equality, provenance and validation included, not just the digest.
    if (stored != expected) return conflict(expected.bundle_sha256);
    const Path sources = dir / sources_directory;
    CORVANE_TRY_VOID(require_private_directory(sources));
    {
        // The descriptor lives only in this block and is closed before the files are read.
        // O_NOFOLLOW refuses a sources directory that is a symbolic link.
        sys::UniqueFd fd(::open(sources.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) return std::unexpected(io_error(errno));
        CORVANE_TRY_MAP(auto names, list_entries_at(fd.get()), io_error);
        // Finds surplus entries, which the loop below would miss because it opens only the
        // expected names.
        if (names.size() != expected.files.size()) return conflict(expected.bundle_sha256);
    }
    for (const auto& f : expected.files) {
        // The manifest limits nothing by itself: a file over max_library_file_bytes fails here
        // whatever size the manifest records.
        CORVANE_TRY(std::string bytes,
                    read_private_file(sources / source_file_name(f.ordinal), max_library_file_bytes));
        if (bytes.size() != f.bytes || hex_digest(bytes) != f.sha256) return conflict(expected.bundle_sha256);
        // Files are appended as they pass, so after a later failure `kept` holds only some of them
        // and must not be used.
        if (kept) kept->push_back(SourceFile{f.display_filename, std::move(bytes)});
    }
    return {};
}

// The manifest read here serves as the expected one for verify, which reads it again from disk.
// That comparison alone would prove little, so the digest is matched against the directory name
// first.
std::expected<InstalledManifest, ManifestError> load(const Path& root, std::string_view digest,
                                                     std::vector<SourceFile>* kept) {
    if (!is_digest(digest)) return invalid("bundle digest must be 64 lowercase hexadecimal characters");
    const Path dir = root / digest_directory / std::string(digest);
    CORVANE_TRY(std::string text, read_private_file(dir / manifest_file, max_manifest_bytes));
    CORVANE_TRY(InstalledManifest manifest, read_manifest(text));
    if (manifest.bundle_sha256 != digest) return conflict(digest);
    CORVANE_TRY_VOID(verify(dir, manifest, kept));
    return manifest;
}

// An identical bundle already stands under the digest.
std::expected<Publication, ManifestError> reuse(const Path& root, const Path& bundle, std::vector<SourceFile>& sources,
                                                const InstalledManifest& manifest) {
    // The stored manifest is returned, not the caller's. If the same files are uploaded a second
    // time, the answer carries the acquisition time and other provenance of the first install.
    CORVANE_TRY(InstalledManifest stored, load(root, manifest.bundle_sha256, nullptr));
    CORVANE_TRY_VOID(validate_publication_sources(sources, stored));
    // The publication that renamed it there may not have flushed the digest
    // directory yet, or died before it did: until it is flushed, a crash
    // could take the bundle away from under this answer. Its contents were
    // flushed before the rename. The bundle stays if this flush fails:
    // others may use it already.
    CORVANE_TRY_VOID(sync_directory(bundle.parent_path()));
    return Publication{std::move(stored), bundle, false};
}

}  // namespace

std::expected<void, ManifestError> validate_publication_sources(std::vector<SourceFile>& sources,
                                                                const InstalledManifest& manifest) {
    sort_by_filename(sources);
    // Count and bundle digest are compared first; the loop can then index manifest.files with the
    // same i.
    if (sources.size() != manifest.files.size() || bundle_digest(sources) != manifest.bundle_sha256)
        return invalid("bundle digest or file count changed");
    for (std::size_t i = 0; i < sources.size(); ++i) {
        const SourceFile& s = sources[i];
        if (auto r = validate_filename(s.filename); !r) return invalid(r.error().message());
        const InstalledFile& f = manifest.files[i];
        // Requiring ordinal i at position i is what lets publish_validated_bundle name the stored
        // files by index. The file at position 2 must have ordinal 2 and is stored as "0002".
        if (f.ordinal != i || f.display_filename != s.filename || f.bytes != s.bytes.size() ||
            f.sha256 != hex_digest(s.bytes))
            return invalid(fmt::format("source {} changed after validation", text::quoted_form(s.filename)));
    }
    return {};
}

std::expected<Publication, ManifestError> publish_validated_bundle(const Path& library_root,
                                                                   std::vector<SourceFile> sources,
                                                                   const InstalledManifest& manifest) {
    // Runs before anything is created, and leaves `sources` sorted for the writes below.
    CORVANE_TRY_VOID(validate_publication_sources(sources, manifest));
    CORVANE_TRY_VOID(secure_directory(library_root));
    const Path digests = library_root / digest_directory;
    CORVANE_TRY_VOID(secure_directory(digests));
    const Path bundle = digests / manifest.bundle_sha256;
    struct stat st {};
    // A shortcut for content already installed. Any failure of stat falls through to a full
    // publication, where the rename still refuses a taken name.
    if (::stat(bundle.c_str(), &st) == 0) return reuse(library_root, bundle, sources, manifest);

    // Allocated inside the digest directory, beside its final place, so that the rename does not
    // have to cross file systems.
    CORVANE_TRY(Path pending, allocate_pending(digests));
    // Removes the scratch directory on every return before disarm, including the one that reuses a
    // bundle.
    PendingCleanup guard(pending);
    const Path stored_sources = pending / sources_directory;
    CORVANE_TRY_VOID(create_private_directory(stored_sources));
    for (std::size_t i = 0; i < sources.size(); ++i)
        CORVANE_TRY_VOID(write_private_file(stored_sources / source_file_name(i), sources[i].bytes));
    CORVANE_TRY(std::string json_text, manifest.to_json());
    CORVANE_TRY_VOID(write_private_file(pending / manifest_file, json_text));
    // Reads everything back through the same checks a later load makes, so a bad write is found
    // before the bundle gets its final name.
    CORVANE_TRY_VOID(verify_published_bundle(pending, manifest));
    // The inner directory is flushed before the outer one, and both before the rename, so the
    // final name does not appear ahead of its contents.
    CORVANE_TRY_VOID(sync_directory(stored_sources));
    CORVANE_TRY_VOID(sync_directory(pending));

    // The stat above cannot rule out a concurrent publication, so the rename decides who installs.
    // The loser answers from the winner's bundle, and the guard removes its own copy.
    if (auto moved = rename_no_replace(pending, bundle); !moved) {
        // Another publication of the same content got there first.
        if (moved.error() == EEXIST) return reuse(library_root, bundle, sources, manifest);
        return std::unexpected(io_error(moved.error()));
    }
    // The directory now stands under its final name, so the scratch name has nothing left to clean
    // up.
    guard.disarm();
    // Until the digest directory is flushed the rename may not survive a
    // crash: a bundle whose flush failed is taken out again, so that no later
    // publication reuses it as installed.
    if (auto synced = sync_directory(digests); !synced) {
        PendingCleanup withdrawn(bundle);
        return std::unexpected(synced.error());
    }
    return Publication{manifest, bundle, true};
}

std::expected<void, ManifestError> verify_published_bundle(const Path& bundle_directory,
                                                           const InstalledManifest& expected) {
    return verify(bundle_directory, expected, nullptr);
}

std::expected<InstalledManifest, ManifestError> load_verified_bundle(const Path& library_root,
                                                                     std::string_view digest) {
    return load(library_root, digest, nullptr);
}

// The files returned are the very bytes that were hashed, so a change on disk after the check
// cannot reach the caller. On failure the partly filled list is dropped.
std::expected<std::pair<InstalledManifest, std::vector<SourceFile>>, ManifestError> load_verified_sources(
    const Path& library_root, std::string_view digest) {
    std::vector<SourceFile> files;
    CORVANE_TRY(InstalledManifest manifest, load(library_root, digest, &files));
    return std::pair{std::move(manifest), std::move(files)};
}

}  // namespace corvane::mib::library
