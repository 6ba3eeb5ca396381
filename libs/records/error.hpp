#pragma once
// The error of the record library: a refused stored text, a refused request
// or record, or a refused policy. message() is the text the user sees; the
// store and the control service wrap it into their own errors unchanged.

#include <string>
#include <string_view>
#include <utility>

namespace corvane::records {

class Error {
public:
    enum class Kind {
        invalid_stored_value,  // a stored text that names no known value
        invalid_record,        // a request or record its validation refuses
        invalid_mac_address,
        update_running,
    };

    // "invalid {what} in SQLite: {stored}"
    static Error stored_value(std::string_view what, std::string_view stored);
    static Error invalid_record(std::string message) { return {Kind::invalid_record, std::move(message)}; }
    // The registry library's text, which quotes the address.
    static Error invalid_mac_address(std::string message) { return {Kind::invalid_mac_address, std::move(message)}; }
    static Error update_running() { return {Kind::update_running, "an OUI registry update is already running"}; }

    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }
    friend bool operator==(const Error&, const Error&) = default;

private:
    Error(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    Kind kind_;
    std::string message_;
};

}  // namespace corvane::records
