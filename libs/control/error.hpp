#pragma once
// The error value of the control library: five variants, each carrying one
// text. message() is the display text; the protocol mapping decides the code
// and message that a service sends back for it.

#include <string>
#include <string_view>
#include <utility>

#include "libs/control/error_code.hpp"

namespace corvane::control {

class ControlError {
public:
    enum class Kind { Io, Protocol, InvalidRequest, Repository, NotFound };

    ControlError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    static ControlError io(std::string text) { return {Kind::Io, std::move(text)}; }
    // The I/O variant with the operating system's text for `error`.
    static ControlError os(int error);
    static ControlError protocol(std::string text) { return {Kind::Protocol, std::move(text)}; }
    static ControlError invalid_request(std::string text) { return {Kind::InvalidRequest, std::move(text)}; }
    static ControlError repository(std::string text) { return {Kind::Repository, std::move(text)}; }
    static ControlError not_found(std::string text) { return {Kind::NotFound, std::move(text)}; }

    Kind kind() const { return kind_; }
    // The carried text alone.
    const std::string& text() const { return text_; }
    // The display text: "control I/O error: {}" and so on.
    std::string message() const;

    // The protocol error code this error is answered with, and its message:
    // refusals keep their own text, internal failures their whole display text.
    ErrorCode error_code() const;
    std::string_view protocol_code() const { return error_code_text(error_code()); }
    std::string protocol_message() const;

    friend bool operator==(const ControlError&, const ControlError&) = default;

private:
    Kind kind_;
    std::string text_;
};

}  // namespace corvane::control
