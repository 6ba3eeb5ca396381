#pragma once
// Printing a control response: human text, pretty JSON or JSON Lines.

#include <expected>
#include <string>

#include "libs/config/modes.hpp"
#include "libs/control/protocol.hpp"
#include "libs/sys/app_error.hpp"

namespace corvane::output {

// Prints the response in the chosen form; an error response fails with
// "{code}: {message}" after the machine forms have printed it.
AppResult render(control::Response response, cli::OutputFormat format);

namespace human {
// The text of a successful response's data.
std::string text(const control::ResponseData& data);
// A daemon-supplied text safe for a terminal: C0, DEL and C1 characters as
// the quoted form writes them, without the quotes.
std::string clean(std::string_view value);
}  // namespace human

namespace json_lines {
// Every line of the response, each ended by "\n".
std::expected<std::string, AppError> text(const control::Response& response);
}  // namespace json_lines

}  // namespace corvane::output
