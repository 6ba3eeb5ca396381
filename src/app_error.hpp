#pragma once
// The program-level error of `corvane`: shown as "Error: {}" or
// "IO Error: {}" by the entry point, which then exits with status 1.

#include <expected>
#include <string>

namespace corvane {

namespace collector {
class CollectorError;
}
namespace control {
class ControlError;
}
namespace json {
class Error;
}

class AppError {
public:
    enum class Kind { Error, Io };

    static AppError error(std::string text) { return AppError(Kind::Error, std::move(text)); }
    static AppError io(std::string text) { return AppError(Kind::Io, std::move(text)); }

    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }
    std::string display() const { return (kind_ == Kind::Io ? "IO Error: " : "Error: ") + text_; }

private:
    AppError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
};

using AppResult = std::expected<void, AppError>;

// Component errors become kind Error with their display text.
AppError app_error(const collector::CollectorError& error);
AppError app_error(const control::ControlError& error);
AppError app_error(const json::Error& error);

}  // namespace corvane
