#pragma once
// The load benchmarks' store: 65,536 devices, each with an address, a state
// and one event, written into a fresh database.

#include <expected>
#include <filesystem>
#include <string>

namespace corvane::bench {

inline constexpr int seeded_devices = 65536;

// Creates the database at `db` and fills it.
[[nodiscard]] std::expected<void, std::string> seed_device_store(const std::filesystem::path& db);

}  // namespace corvane::bench
