#pragma once
// The import drop box through which the web console hands uploads to the
// daemon, and the claim of one upload into a private intake copy.

#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "libs/mib/bundle/bundle.hpp"
#include "libs/mib/library/files.hpp"

namespace corvane::mib::library {

inline constexpr unsigned import_root_mode = 01730;
inline constexpr std::string_view intake_prefix = ".intake";

// A claimed upload: the intake directory and its files in name order.
// Destroying it removes the intake directory.
class ClaimedBundle {
public:
    ClaimedBundle(Path intake, std::vector<SourceFile> files)
        : intake_(std::move(intake)), files_(std::move(files)), cleanup_(intake_) {}
    ClaimedBundle(ClaimedBundle&&) noexcept = default;
    ClaimedBundle& operator=(ClaimedBundle&&) = delete;

    const Path& intake() const { return intake_; }
    std::vector<SourceFile> sources() const { return files_; }
    std::vector<std::string> filenames() const;

private:
    Path intake_;
    std::vector<SourceFile> files_;
    PendingCleanup cleanup_;
};

// Creates the drop box (exactly 01730) or sets an existing directory to
// 01730; anything else is "{} is not a safe import directory".
std::expected<void, ManifestError> prepare_import_root(const Path& import_root);

std::expected<void, ManifestError> validate_import_token(std::string_view token);

// Takes the upload `token` out of the drop box into a new intake directory
// inside `library_root`. The upload and each of its files must belong to
// `requester` (the uid of the client that asked). On failure the upload is
// left as it was and no intake directory remains.
std::expected<ClaimedBundle, ManifestError> claim_imported_bundle(const Path& import_root, std::string_view token,
                                                                  const Path& library_root, uid_t requester);

}  // namespace corvane::mib::library
