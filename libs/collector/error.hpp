#pragma once
// The error of the whole collection side: configuration, collectors, sinks.

#include <string>
#include <system_error>

namespace corvane::collector {

class CollectorError {
public:
    enum class Kind { io, config, collect, sink };

    static CollectorError io(std::string text) { return {Kind::io, std::move(text)}; }
    static CollectorError config(std::string text) { return {Kind::config, std::move(text)}; }
    static CollectorError collect(std::string text) { return {Kind::collect, std::move(text)}; }
    static CollectorError sink(std::string text) { return {Kind::sink, std::move(text)}; }
    // A store failure that SQLite reported, with its primary result code.
    static CollectorError sqlite(std::string text, int result_code) {
        CollectorError e{Kind::sink, std::move(text)};
        e.sqlite_code_ = result_code;
        return e;
    }
    // The io variant carrying an I/O error's description,
    // "No such file or directory (os error 2)" for an operating-system error.
    static CollectorError from_io(std::error_code code);
    static CollectorError from_errno(int error);

    Kind kind() const { return kind_; }
    // The carried text, without the variant's prefix.
    const std::string& text() const { return text_; }
    // The display text: the variant's prefix and the carried text.
    std::string message() const;
    // SQLite's primary result code (SQLITE_FULL, SQLITE_BUSY, ...) for a
    // store failure that SQLite reported; 0 for every other failure.
    int sqlite_code() const { return sqlite_code_; }

    friend bool operator==(const CollectorError&, const CollectorError&) = default;

private:
    CollectorError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
    int sqlite_code_ = 0;
};

}  // namespace corvane::collector
