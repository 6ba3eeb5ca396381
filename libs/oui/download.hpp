// Download of the three IEEE registries over HTTPS into one snapshot.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "libs/oui/registry.hpp"

namespace corvane::oui {

// The public host that serves the IEEE registry files.
inline constexpr std::string_view ieee_registry_base = "https://standards-oui.ieee.org";
inline constexpr std::string_view user_agent = "Corvane OUI updater";

struct DownloadOptions {
    // Scheme and host (and port) of the registry; each request is this followed
    // by the registry's path. Redirects must stay under the same scheme and host.
    std::string registry_base{ieee_registry_base};
    // PEM file of the certificate authorities to trust instead of the system's.
    // Empty: the system's trust store. Verification itself is always on.
    std::string ca_file;
    std::chrono::seconds connect_timeout{20};
    // The read and write time-out: a transfer that moves no data in either
    // direction for this long fails.
    std::chrono::seconds stall_timeout{20};
    // Largest file accepted, by its declared length and by the bytes read.
    std::uint64_t max_file_bytes = max_registry_file_bytes;
};

// Fetches MA-L, MA-M and MA-S in that order and builds the snapshot, minimum
// counts applied. Blocks for the three downloads; the first failure ends it.
std::expected<RegistrySnapshot, RegistryError> download_ieee_snapshot(const DownloadOptions& options = {});

}  // namespace corvane::oui
