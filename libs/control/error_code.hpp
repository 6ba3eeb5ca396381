#pragma once
// The codes of a control error response. Every side names a code through
// this enumeration; its text exists once, in error_code.cpp. The console
// maps a code to an HTTP status, the CLI prints its text.

#include <optional>
#include <string_view>

namespace corvane::control {

enum class ErrorCode {
    invalid_request,
    unauthorized,
    unsupported_version,
    not_found,
    repository_error,
    response_too_large,
    internal_error,
};

// The code's text on the wire.
std::string_view error_code_text(ErrorCode code);
// The code a wire text names, or nothing for a text no code has.
std::optional<ErrorCode> error_code_from_text(std::string_view text);

}  // namespace corvane::control
