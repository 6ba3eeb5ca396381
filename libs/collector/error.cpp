/*
 * Turns system error codes into io errors and builds the display text by putting a prefix chosen
 * by kind before the carried text.
 */
#include "libs/collector/error.hpp"

#include "libs/sys/os_error.hpp"

namespace corvane::collector {

CollectorError CollectorError::from_io(std::error_code code) {
    // Both categories number their errors as errno does on POSIX; a value from another category
    // would be misread as one, so it keeps its own message.
    if (code.category() == std::system_category() || code.category() == std::generic_category()) {
        return from_errno(code.value());
    }
    return io(code.message());
}

CollectorError CollectorError::from_errno(int error) { return io(sys::os_error_text(error)); }

std::string CollectorError::message() const {
    switch (kind_) {
        case Kind::io: return "collector I/O error: " + text_;
        case Kind::config: return "collector configuration error: " + text_;
        case Kind::collect: return "collection error: " + text_;
        case Kind::sink: return "observation sink error: " + text_;
    }
    return text_;
}

}  // namespace corvane::collector
