#pragma once
// The error of the record library: a refused stored text, a refused request
// record or a refused policy. message() is the text the user sees; the store
// and the control service wrap it into their own errors unchanged.

#include <string>
#include <utility>

namespace corvane::records {

class Error {
public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}
    const std::string& message() const { return message_; }
    friend bool operator==(const Error&, const Error&) = default;

private:
    std::string message_;
};

}  // namespace corvane::records
