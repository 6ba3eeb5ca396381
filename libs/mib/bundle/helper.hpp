#pragma once
// The answer of the external validator program: its protocol version, the
// claimed outcome, and either a report or an error.

#include <cstdint>
#include <optional>
#include <string>

#include "libs/json/record.hpp"
#include "libs/mib/bundle/report.hpp"

namespace corvane::mib::helper {

enum class HelperStatus : std::uint8_t { ok, error };

struct HelperErrorReport {
    std::string code;
    std::string message;
    friend bool operator==(const HelperErrorReport&, const HelperErrorReport&) = default;
};

struct HelperResponse {
    std::uint32_t version = 1;
    HelperStatus status = HelperStatus::ok;
    std::optional<ValidationReport> report;
    std::optional<HelperErrorReport> error;
    friend bool operator==(const HelperResponse&, const HelperResponse&) = default;
};

inline constexpr std::uint32_t protocol_version = 1;

// The runner hands the validator, as this open descriptor, a private
// directory for its scratch copies; the runner removes it however the
// validator ends, so the bundle's directory is never written.
inline constexpr int scratch_descriptor = 4;

}  // namespace corvane::mib::helper

template <>
struct corvane::json::Enum<corvane::mib::helper::HelperStatus> {
    using E = corvane::mib::helper::HelperStatus;
    static constexpr std::array names = {
        std::pair{E::ok, std::string_view{"ok"}},
        std::pair{E::error, std::string_view{"error"}},
    };
};

// The status is a bare string: anything else is a wrong type.
template <>
struct corvane::json::Traits<corvane::mib::helper::HelperStatus> {
    using E = corvane::mib::helper::HelperStatus;
    static constexpr std::string_view expected = "variant identifier";
    static std::expected<E, Error> read(const Value& v) {
        if (!v.is_string()) return std::unexpected(type_error(v, expected));
        auto e = enum_from_text<E>(v.as_string());
        if (!e) return std::unexpected(unknown_variant(v, v.as_string(), enum_expectation<E>()));
        return *e;
    }
    static void write(Emitter& e, E x) { e.string(enum_text(x)); }
};

template <>
struct corvane::json::Record<corvane::mib::helper::HelperErrorReport> {
    using R = corvane::mib::helper::HelperErrorReport;
    static constexpr std::string_view name = "HelperErrorReport";
    static constexpr auto fields = Fields{
        field("code", &R::code),
        field("message", &R::message),
    };
};

template <>
struct corvane::json::Record<corvane::mib::helper::HelperResponse> {
    using R = corvane::mib::helper::HelperResponse;
    static constexpr std::string_view name = "HelperResponse";
    static constexpr auto fields = Fields{
        field("version", &R::version),
        field("status", &R::status),
        field("report", &R::report),
        field("error", &R::error),
    };
};
