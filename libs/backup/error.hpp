#pragma once
// The one error of the backup library: three kinds, each holding a text.

#include <string>
#include <utility>

namespace corvane::backup {

class BackupError {
public:
    enum class Kind { invalid, io, database };

    static BackupError invalid(std::string text) { return BackupError(Kind::invalid, std::move(text)); }
    static BackupError io(std::string text) { return BackupError(Kind::io, std::move(text)); }
    static BackupError database(std::string text) { return BackupError(Kind::database, std::move(text)); }

    Kind kind() const { return kind_; }
    // The held text, without the kind's prefix.
    const std::string& text() const { return text_; }
    // "invalid appliance backup: {}", "appliance backup I/O error: {}" or
    // "appliance backup database error: {}".
    std::string message() const;

    friend bool operator==(const BackupError&, const BackupError&) = default;

private:
    BackupError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
};

// BackupError::io holding the operating system's text for `error_number`.
BackupError io_error(int error_number);

}  // namespace corvane::backup
