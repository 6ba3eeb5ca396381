#pragma once
// Resolution of a vendor profile against its bundle's modules: each selected
// object looked up, checked for kind and readability, and turned into the
// numeric OID the SNMP collector reads.

#include <expected>
#include <vector>

#include "libs/mib/bundle/bundle.hpp"
#include "libs/mib/profile.hpp"

namespace corvane::mib::profile {

// The bundle is validated again (one parse serves the validation and the
// lookups); the first failure is returned. No file, log or state.
std::expected<ResolvedVendorProfile, ProfileError> resolve_profile(const VendorProfileDefinition& definition,
                                                                   std::vector<SourceFile> sources);

}  // namespace corvane::mib::profile
