/*
 * Turns backup errors into readable text, prefixing the held text by kind and wrapping errno
 * values as I/O errors.
 */
#include "libs/backup/error.hpp"

#include "libs/sys/os_error.hpp"

namespace corvane::backup {

std::string BackupError::message() const {
    switch (kind_) {
        case Kind::invalid: return "invalid appliance backup: " + text_;
        case Kind::io: return "appliance backup I/O error: " + text_;
        case Kind::database: return "appliance backup database error: " + text_;
    }
    // Reached only if kind_ holds a value outside the enumeration.
    return text_;
}

BackupError io_error(int error_number) { return BackupError::io(sys::os_error_text(error_number)); }

}  // namespace corvane::backup
