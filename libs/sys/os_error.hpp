#pragma once

#include <string>

namespace corvane::sys {

// "description (os error N)", the one way every message shows an
// operating-system error, for example "No such file or directory (os error 2)".
// The description is the C locale's text whatever the process locale is.
[[nodiscard]] std::string os_error_text(int error);

// os_error_text(errno), read at the call.
[[nodiscard]] std::string last_os_error_text();

}  // namespace corvane::sys
