/*
 * Builds CSV text by appending to the caller's string, which is never cleared, so that records can
 * be written one after another.
 */
#include "libs/csv/writer.hpp"

namespace corvane::csv {

void append_field(std::string& out, std::string_view field) {
    if (field.find_first_of(",;\"\r\n") == std::string_view::npos) {
        out += field;
        return;
    }
    out += '"';
    for (char c : field) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

void append_record(std::string& out, const std::vector<std::string>& fields) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
        // The comma goes before every field but the first, so none trails.
        if (i) out += ',';
        append_field(out, fields[i]);
    }
    out += "\r\n";
}

}  // namespace corvane::csv
