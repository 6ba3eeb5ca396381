#pragma once
// The small enumerations of the inventory, storage and registry records. Each
// value has exactly one text, used alike in SQLite columns, JSON, web forms and
// keyset cursors; stored texts are parsed back strictly (exact, case-sensitive,
// untrimmed).

#include <array>
#include <cstdint>
#include <expected>
#include <string_view>
#include <utility>

#include "libs/json/record.hpp"
#include "libs/records/error.hpp"

namespace corvane::records {

enum class MonitoringLevel : std::uint8_t { observed, monitored, critical };

enum class DeviceRole : std::uint8_t {
    unassigned,
    router,
    switch_,
    access_point,
    firewall,
    server,
    printer,
    client,
    iot_device,
    other,
};

enum class DeviceSort : std::uint8_t { last_seen, name, vendor, state, role };

enum class RetentionProfile : std::uint8_t { compact, default_, extended };

enum class StoragePressure : std::uint8_t { normal, advisory, warning, critical };

// The one text of a value (stored, JSON and form text alike).
template <json::Enumerated E>
constexpr std::string_view text(E e) {
    return json::enum_text(e);
}

// Stored texts read back from the database.
std::expected<MonitoringLevel, Error> monitoring_level_from_database(std::string_view stored);
std::expected<DeviceRole, Error> device_role_from_database(std::string_view stored);
// Also the store's reading of the retention policy's profile column and the
// command line's reading of a profile argument.
std::expected<RetentionProfile, Error> retention_profile_from_str(std::string_view text);

// The web console's reading of a profile form field: an unknown text is
// refused as an unknown variant naming the three accepted texts.
std::expected<RetentionProfile, Error> retention_profile_from_form(std::string_view value);

// The band that a utilisation percentage falls in.
StoragePressure storage_pressure_for(std::uint8_t utilization_percent);

}  // namespace corvane::records

template <>
struct corvane::json::Enum<corvane::records::MonitoringLevel> {
    static constexpr bool unit_may_be_empty_object = true;
    using E = corvane::records::MonitoringLevel;
    static constexpr std::array names = {
        std::pair{E::observed, std::string_view{"observed"}},
        std::pair{E::monitored, std::string_view{"monitored"}},
        std::pair{E::critical, std::string_view{"critical"}},
    };
};

template <>
struct corvane::json::Enum<corvane::records::DeviceRole> {
    static constexpr bool unit_may_be_empty_object = true;
    using E = corvane::records::DeviceRole;
    static constexpr std::array names = {
        std::pair{E::unassigned, std::string_view{"unassigned"}},
        std::pair{E::router, std::string_view{"router"}},
        std::pair{E::switch_, std::string_view{"switch"}},
        std::pair{E::access_point, std::string_view{"access_point"}},
        std::pair{E::firewall, std::string_view{"firewall"}},
        std::pair{E::server, std::string_view{"server"}},
        std::pair{E::printer, std::string_view{"printer"}},
        std::pair{E::client, std::string_view{"client"}},
        std::pair{E::iot_device, std::string_view{"iot_device"}},
        std::pair{E::other, std::string_view{"other"}},
    };
};

template <>
struct corvane::json::Enum<corvane::records::DeviceSort> {
    static constexpr bool unit_may_be_empty_object = true;
    using E = corvane::records::DeviceSort;
    static constexpr std::array names = {
        std::pair{E::last_seen, std::string_view{"last_seen"}}, std::pair{E::name, std::string_view{"name"}},
        std::pair{E::vendor, std::string_view{"vendor"}},       std::pair{E::state, std::string_view{"state"}},
        std::pair{E::role, std::string_view{"role"}},
    };
};

template <>
struct corvane::json::Enum<corvane::records::RetentionProfile> {
    static constexpr bool unit_may_be_empty_object = true;
    using E = corvane::records::RetentionProfile;
    static constexpr std::array names = {
        std::pair{E::compact, std::string_view{"compact"}},
        std::pair{E::default_, std::string_view{"default"}},
        std::pair{E::extended, std::string_view{"extended"}},
    };
};

template <>
struct corvane::json::Enum<corvane::records::StoragePressure> {
    static constexpr bool unit_may_be_empty_object = true;
    using E = corvane::records::StoragePressure;
    static constexpr std::array names = {
        std::pair{E::normal, std::string_view{"normal"}},
        std::pair{E::advisory, std::string_view{"advisory"}},
        std::pair{E::warning, std::string_view{"warning"}},
        std::pair{E::critical, std::string_view{"critical"}},
    };
};
