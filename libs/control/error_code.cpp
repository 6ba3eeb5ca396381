/*
 * Translates error codes to their wire words and back by scanning one table, so both directions
 * agree.
 */
#include "libs/control/error_code.hpp"

#include <array>
#include <utility>

namespace corvane::control {

namespace {

// A new enumerator needs a row here and a larger array size; without a row it would be sent as
// "internal_error" and its own word would not be recognised.
constexpr std::array<std::pair<ErrorCode, std::string_view>, 7> code_texts{{
    {ErrorCode::invalid_request, "invalid_request"},
    {ErrorCode::unauthorized, "unauthorized"},
    {ErrorCode::unsupported_version, "unsupported_version"},
    {ErrorCode::not_found, "not_found"},
    {ErrorCode::repository_error, "repository_error"},
    {ErrorCode::response_too_large, "response_too_large"},
    {ErrorCode::internal_error, "internal_error"},
}};

}  // namespace

std::string_view error_code_text(ErrorCode code) {
    for (const auto& [c, text] : code_texts)
        if (c == code) return text;
    return "internal_error";
}

std::optional<ErrorCode> error_code_from_text(std::string_view text) {
    for (const auto& [code, t] : code_texts)
        if (t == text) return code;
    return std::nullopt;
}

}  // namespace corvane::control
