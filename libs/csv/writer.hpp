// RFC 4180 CSV writer: records end with CRLF, and a field is quoted only
// when it holds a comma, a semicolon, a double quote, a CR or an LF (its
// quotes doubled). The semicolon is for spreadsheets that split on it: a
// piece of a cut cell could start a formula; RFC 4180 readers see the same
// value either way.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvane::csv {

// Appends one field, quoted when it must be.
void append_field(std::string& out, std::string_view field);
// Appends the fields joined by commas and the record's CRLF.
void append_record(std::string& out, const std::vector<std::string>& fields);

}  // namespace corvane::csv
