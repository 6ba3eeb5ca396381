#pragma once
// The program-level error: what a command body, the daemon runtime and its
// actions fail with. Shown as "Error: {}" or "IO Error: {}"; the entry point
// then exits with status 1, the control side answers with it.

#include <concepts>
#include <expected>
#include <string>
#include <utility>

namespace corvane::sys {

class AppError {
public:
    enum class Kind { Error, Io };

    static AppError error(std::string text) { return AppError(Kind::Error, std::move(text)); }
    static AppError io(std::string text) { return AppError(Kind::Io, std::move(text)); }

    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }
    // "Error: {}" or "IO Error: {}".
    std::string message() const { return (kind_ == Kind::Io ? "IO Error: " : "Error: ") + text_; }

    friend bool operator==(const AppError&, const AppError&) = default;

private:
    AppError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
};

using AppResult = std::expected<void, AppError>;

// A component error becomes kind Error with its display text.
template <class E>
requires requires(const E& e) {
    { e.message() } -> std::convertible_to<std::string>;
}
AppError app_error(const E& error) { return AppError::error(error.message()); }

}  // namespace corvane::sys

namespace corvane {
// The program and the daemon name these unqualified.
using sys::app_error;
using sys::AppError;
using sys::AppResult;
}  // namespace corvane
