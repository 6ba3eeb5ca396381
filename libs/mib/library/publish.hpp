#pragma once
// Publication of a validated bundle under its digest (written under a hidden
// scratch name, verified, flushed, moved with a rename that never replaces)
// and the re-verification of a published bundle before every use.

#include <expected>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/mib/bundle/bundle.hpp"
#include "libs/mib/library/files.hpp"
#include "libs/mib/library/manifest.hpp"

namespace corvane::mib::library {

inline constexpr std::string_view digest_directory = "sha256";
inline constexpr std::string_view manifest_file = "manifest.json";
inline constexpr std::string_view sources_directory = "sources";

struct Publication {
    InstalledManifest manifest;
    Path path;
    bool newly_installed = false;
};

// Sorts `sources` by name, then checks them against the manifest's files.
std::expected<void, ManifestError> validate_publication_sources(std::vector<SourceFile>& sources,
                                                                const InstalledManifest& manifest);

std::expected<Publication, ManifestError> publish_validated_bundle(const Path& library_root,
                                                                   std::vector<SourceFile> sources,
                                                                   const InstalledManifest& manifest);

std::expected<void, ManifestError> verify_published_bundle(const Path& bundle_directory,
                                                           const InstalledManifest& expected);

std::expected<InstalledManifest, ManifestError> load_verified_bundle(const Path& library_root, std::string_view digest);

// The manifest and the files as verified, under their display names, in the
// manifest's order.
std::expected<std::pair<InstalledManifest, std::vector<SourceFile>>, ManifestError> load_verified_sources(
    const Path& library_root, std::string_view digest);

}  // namespace corvane::mib::library
