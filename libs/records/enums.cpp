/*
 * Parses stored and form texts into the record enumerations and sorts a utilisation percentage
 * into a pressure band. The stored-text readers share one template and differ only in their type
 * and the label put into the error.
 */
#include "libs/records/enums.hpp"

#include <fmt/format.h>

namespace corvane::records {

namespace {

template <json::Enumerated E>
std::expected<E, Error> from_stored(std::string_view stored, std::string_view what) {
    if (auto e = json::enum_from_text<E>(stored)) return *e;
    return std::unexpected(Error::stored_value(what, stored));
}

}  // namespace

std::expected<MonitoringLevel, Error> monitoring_level_from_database(std::string_view stored) {
    return from_stored<MonitoringLevel>(stored, "device monitoring level");
}

std::expected<DeviceRole, Error> device_role_from_database(std::string_view stored) {
    return from_stored<DeviceRole>(stored, "device role");
}

std::expected<RetentionProfile, Error> retention_profile_from_str(std::string_view text) {
    return from_stored<RetentionProfile>(text, "retention profile");
}

// Does not go through from_stored, whose error would blame SQLite for a text that came from a
// form.
std::expected<RetentionProfile, Error> retention_profile_from_form(std::string_view value) {
    if (auto e = json::enum_from_text<RetentionProfile>(value)) return *e;
    return std::unexpected(Error::invalid_record(
        fmt::format("unknown variant `{}`, expected {}", value, json::enum_expectation<RetentionProfile>())));
}

StoragePressure storage_pressure_for(std::uint8_t utilization_percent) {
    // Tested from the highest band down, so the first match wins: 84 is advisory, 85 is warning,
    // and anything above 100 is critical.
    if (utilization_percent >= 95) return StoragePressure::critical;
    if (utilization_percent >= 85) return StoragePressure::warning;
    if (utilization_percent >= 70) return StoragePressure::advisory;
    return StoragePressure::normal;
}

}  // namespace corvane::records
