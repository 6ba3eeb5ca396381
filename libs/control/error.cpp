/*
 * Turns a ControlError into display text and into the code and message of a protocol answer. Both
 * mappings switch over the same kinds and must agree on which count as internal.
 */
#include "libs/control/error.hpp"

#include <fmt/format.h>

#include "libs/sys/os_error.hpp"

namespace corvane::control {

ControlError ControlError::os(int error) { return io(sys::os_error_text(error)); }

std::string ControlError::message() const {
    switch (kind_) {
        case Kind::Io: return fmt::format("control I/O error: {}", text_);
        case Kind::Protocol: return fmt::format("control protocol error: {}", text_);
        case Kind::InvalidRequest: return fmt::format("invalid control request: {}", text_);
        case Kind::Repository: return fmt::format("control repository error: {}", text_);
        case Kind::NotFound: return fmt::format("control resource not found: {}", text_);
    }
    // Reached only by a value outside the enumeration; leaving out a default label lets compilers
    // warn about an unhandled kind.
    return text_;
}

ErrorCode ControlError::error_code() const {
    switch (kind_) {
        case Kind::InvalidRequest: return ErrorCode::invalid_request;
        case Kind::Repository: return ErrorCode::repository_error;
        case Kind::NotFound: return ErrorCode::not_found;
        case Kind::Io:
        case Kind::Protocol: break;
    }
    return ErrorCode::internal_error;
}

// not_found("device 7") answers with just "device 7", while protocol("bad line") answers "control
// protocol error: bad line" under the code internal_error.
std::string ControlError::protocol_message() const {
    switch (kind_) {
        case Kind::InvalidRequest:
        case Kind::Repository:
        case Kind::NotFound: return text_;
        case Kind::Io:
        case Kind::Protocol: break;
    }
    return message();
}

}  // namespace corvane::control
