#pragma once
// The catalogue of installed MIB bundles: registration (written "disabled"),
// enablement, the degraded mark and its lifting, and the reads. Every
// operation checks the digest first; at most 100 bundles are catalogued.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "libs/persistence/connection.hpp"
#include "libs/records/mib_bundle.hpp"

namespace corvane::persistence::sqlite {

inline constexpr std::uint32_t max_mib_bundles = 100;

// An already catalogued digest returns the stored record unchanged.
StoreResult<records::MibBundleRecord> register_mib_bundle(Connection& db, records::MibBundleRegistration registration);
// "enabled" or "disabled"; a degraded or removing bundle is refused.
StoreResult<records::MibBundleRecord> set_mib_bundle_enabled(Connection& db, std::string_view digest, bool enabled);
StoreResult<records::MibBundleRecord> mark_mib_bundle_degraded(Connection& db, std::string_view digest);
// A degraded bundle that verifies again goes back to "disabled"; any other
// state is returned unchanged.
StoreResult<records::MibBundleRecord> restore_degraded_mib_bundle(Connection& db, std::string_view digest);

StoreResult<std::optional<records::MibBundleRecord>> query_mib_bundle(Connection& db, std::string_view digest);
// Newest installation first, then by digest; the limit is clamped to 1..100.
StoreResult<std::vector<records::MibBundleRecord>> query_mib_bundles(Connection& db, std::uint32_t limit);

}  // namespace corvane::persistence::sqlite
