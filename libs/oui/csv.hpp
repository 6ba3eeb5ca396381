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
#include <string>
#include <string_view>
#include <vector>

namespace corvane::csv {

struct Error {
  std::uint64_t line = 0;  // the line where the problem was found (first line is 1)
  std::string reason;

  // "line L: reason"
  std::string message() const;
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
  bool failed_ = false;
  Error failure_;
};

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool valid_utf8(std::string_view text);

// `text` (valid UTF-8) without the Unicode white space at both ends.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace corvane::csv
