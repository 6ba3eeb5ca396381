// The IEEE MAC address registries (MA-L, MA-M, MA-S): parsing their CSV files
// into one snapshot with its digest, and MAC address texts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::oui {

// In the order of download, digest and counts.
enum class AssignmentRegistry : std::uint8_t { ma_l, ma_m, ma_s };

inline constexpr std::array all_registries = {AssignmentRegistry::ma_l, AssignmentRegistry::ma_m,
                                              AssignmentRegistry::ma_s};

std::string_view registry_name(AssignmentRegistry registry);  // "MA-L", "MA-M", "MA-S"
unsigned prefix_bits(AssignmentRegistry registry);            // 24, 28, 36
unsigned hex_digits(AssignmentRegistry registry);             // 6, 7, 9
std::string_view registry_path(AssignmentRegistry registry);  // path on the registry host
std::uint64_t minimum_count(AssignmentRegistry registry);     // fewest prefixes a download may give

inline constexpr std::uint64_t max_registry_file_bytes = 67108864;
inline constexpr std::uint64_t max_rows = 1000000;
inline constexpr std::size_t max_organization_bytes = 1024;
inline constexpr std::size_t max_address_bytes = 4096;

class RegistryError {
public:
    enum class Kind {
        csv,
        file_too_large,
        too_many_rows,
        missing_column,
        wrong_registry,
        invalid_assignment,
        missing_organization,
        field_too_large,
        download_failure,
        too_few_assignments,
        invalid_mac_address,
    };

    static RegistryError csv(std::string_view reader_error);
    static RegistryError file_too_large(std::uint64_t size, std::uint64_t limit = max_registry_file_bytes);
    static RegistryError too_many_rows();
    static RegistryError missing_column(std::string_view name);
    static RegistryError wrong_registry(std::uint64_t row, std::string_view cell, AssignmentRegistry expected);
    static RegistryError invalid_assignment(std::uint64_t row, std::string_view cell, unsigned digits);
    static RegistryError missing_organization(std::uint64_t row);
    // `field` is "organization name" or "organization address".
    static RegistryError field_too_large(std::uint64_t row, std::string_view field, std::uint64_t length);
    static RegistryError download_failure(std::string_view download_message);
    static RegistryError too_few_assignments(AssignmentRegistry registry, std::uint64_t count, std::uint64_t minimum);
    static RegistryError invalid_mac_address(std::string_view text);

    Kind kind() const { return kind_; }
    // The text the user sees.
    const std::string& message() const { return message_; }

private:
    RegistryError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

    Kind kind_;
    std::string message_;
};

struct Assignment {
    std::string organization;
    std::string organization_address;
    std::uint64_t prefix = 0;
    AssignmentRegistry registry = AssignmentRegistry::ma_l;

    // Upper-case hexadecimal, zero-padded to the registry's 6, 7 or 9 digits.
    std::string prefix_hex() const;

    bool operator==(const Assignment&) const = default;
};

struct RegistrySnapshot {
    std::vector<Assignment> assignments;  // MA-L in file order, then MA-M, then MA-S
    std::string sha256;                   // 64 lower-case hexadecimal characters
    std::uint64_t retrieved_at_ms = 0;
    std::uint64_t ma_l_count = 0;
    std::uint64_t ma_m_count = 0;
    std::uint64_t ma_s_count = 0;
    std::uint64_t duplicate_rows = 0;    // repeated prefix, same organisation name
    std::uint64_t conflicting_rows = 0;  // repeated prefix, another organisation name
};

// One registry file as received; the bytes are not owned.
struct RegistryFile {
    AssignmentRegistry registry;
    std::string_view bytes;
};

// Digests, parses and merges the files in the order given. A later row for a
// registry and prefix already seen replaces the earlier one in its place.
std::expected<RegistrySnapshot, RegistryError> snapshot_from_csvs(std::uint64_t retrieved_at_ms,
                                                                  std::span<const RegistryFile> files,
                                                                  bool apply_minimums);

// The file's assignments in file order, duplicates not merged.
std::expected<std::vector<Assignment>, RegistryError> parse_ieee_csv(AssignmentRegistry registry,
                                                                     std::string_view bytes);

// Index of the first header equal to `name`, ignoring byte-order marks at the
// start of each header.
std::expected<std::size_t, RegistryError> column(std::span<const std::string> header, std::string_view name);

struct MacAddress {
    std::array<std::uint8_t, 6> octets{};  // first octet first

    // "00:1a:2b:3c:4d:5e", "00-1A-2B-3C-4D-5E" or "001a2b3c4d5e".
    static std::expected<MacAddress, RegistryError> from_str(std::string_view text);

    bool operator==(const MacAddress&) const = default;
};

}  // namespace corvane::oui
