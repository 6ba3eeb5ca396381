// RFC 4180 CSV reader with line numbers.
//
// Fields are separated by commas and records by CRLF, LF or a lone CR. A field
// that starts with a double quote runs to the matching closing quote and may
// hold commas, line breaks and doubled quotes; a quote anywhere else is an
// error, as is anything but a separator after a closing quote. Every field
// must be valid UTF-8. Byte-order marks at the very start of the input are
// skipped, and empty lines between records are skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::csv {

class Error {
public:
    enum class Kind {
        unclosed_quote,
        after_closing_quote,
        quote_in_unquoted_field,
        invalid_utf8,
        too_many_fields,
        wrong_width,
    };

    static Error unclosed_quote(std::uint64_t line) { return {Kind::unclosed_quote, line, 0, 0}; }
    static Error after_closing_quote(std::uint64_t line) { return {Kind::after_closing_quote, line, 0, 0}; }
    static Error quote_in_unquoted_field(std::uint64_t line) { return {Kind::quote_in_unquoted_field, line, 0, 0}; }
    static Error invalid_utf8(std::uint64_t line) { return {Kind::invalid_utf8, line, 0, 0}; }
    static Error too_many_fields(std::uint64_t line, std::size_t max_fields) {
        return {Kind::too_many_fields, line, max_fields, 0};
    }
    static Error wrong_width(std::uint64_t line, std::size_t expected, std::size_t found) {
        return {Kind::wrong_width, line, expected, found};
    }

    Kind kind() const { return kind_; }
    // The line where the problem was found (the first line is 1).
    std::uint64_t line() const { return line_; }
    // "line L: reason"
    std::string message() const;

    bool operator==(const Error&) const = default;

private:
    Error(Kind kind, std::uint64_t line, std::size_t expected, std::size_t found)
        : kind_(kind), line_(line), expected_(expected), found_(found) {}

    Kind kind_;
    std::uint64_t line_;
    std::size_t expected_;  // the field bound, or the first record's width
    std::size_t found_;
};

struct ReaderOptions {
    // Strip Unicode white space (the White_Space property) around every field.
    // Spaces and tabs between a separator and an opening quote, or between a
    // closing quote and a separator, are then allowed too.
    bool trim = false;
    // Every record must have as many fields as the first one.
    bool same_width = true;
    // Bounds the memory one record can take, whatever the input.
    std::size_t max_fields = 1024;
};

struct Record {
    std::uint64_t line = 0;  // the line on which the record starts
    std::vector<std::string> fields;
};

class Reader {
public:
    // The reader does not own the input; it must outlive the reader.
    explicit Reader(std::string_view input, ReaderOptions options = {});

    // Reads the next record into `out` (its storage is reused). Returns false
    // at the end of the input. After an error the reader stays at the error.
    std::expected<bool, Error> next(Record& out);

private:
    std::expected<void, Error> read_field(std::string& field);

    std::string_view input_;
    ReaderOptions options_;
    std::size_t pos_ = 0;
    std::uint64_t line_ = 1;
    std::size_t width_ = 0;  // fields of the first record, 0 before it
    std::uint64_t records_ = 0;
    std::optional<Error> failure_;
};

}  // namespace corvane::csv
