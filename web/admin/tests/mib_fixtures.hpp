/*
 * Writes multipart request bodies byte by byte and fills in a validation report for tests to
 * render. token_part and file_part make the usual parts, and multipart_body joins parts in the
 * order given, using the same boundary that multipart_type announces in the header. The optional
 * fields of a part let a test leave out a header parameter that a browser would send.
 */
#pragma once
// Multipart bodies as a browser sends them, and a validation report with a
// little of everything, for the MIB upload's tests and benchmark.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/mib/bundle/report.hpp"

namespace corvane::web::test_support {

// Must not occur in any part's data, since multipart_body does not look for it there.
inline constexpr std::string_view multipart_boundary = "----corvaneTestBoundary7MA4YWxkTrZu0gW";
inline const std::string multipart_type = "multipart/form-data; boundary=" + std::string(multipart_boundary);

struct MultipartPart {
    std::optional<std::string> name;      // absent: no name parameter
    std::optional<std::string> filename;  // absent: no filename parameter
    std::optional<std::string> content_type;
    std::string data;
};

inline MultipartPart token_part(std::string token) {
    return {std::string("csrf_token"), std::nullopt, std::nullopt, std::move(token)};
}

// Every file goes under the same field name, so an upload of several files is several parts named
// mib_files.
inline MultipartPart file_part(std::string filename, std::string bytes) {
    return {std::string("mib_files"), std::move(filename), std::string("application/octet-stream"), std::move(bytes)};
}

// A header parameter's quoted value: backslash before a quote or backslash.
inline std::string quoted_parameter(const std::string& value) {
    std::string out = "\"";
    for (char c : value) {
        // For example a"b comes out as "a\"b". Other characters, line breaks included, pass
        // through unchanged.
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

inline std::string multipart_body(const std::vector<MultipartPart>& parts) {
    std::string body;
    for (const auto& p : parts) {
        body += "--" + std::string(multipart_boundary) + "\r\nContent-Disposition: form-data";
        if (p.name) body += "; name=" + quoted_parameter(*p.name);
        if (p.filename) body += "; filename=" + quoted_parameter(*p.filename);
        body += "\r\n";
        if (p.content_type) body += "Content-Type: " + *p.content_type + "\r\n";
        // The first CRLF is the blank line that ends the headers, needed even without a content
        // type. The one after the data belongs to the next boundary and not to the data.
        body += "\r\n" + p.data + "\r\n";
    }
    // The trailing "--" marks the end; an empty list gives this closing line alone.
    return body + "--" + std::string(multipart_boundary) + "--\r\n";
}

inline mib::ValidationReport sample_report() {
    mib::ValidationReport r;
    r.installable = false;
    r.bundle_sha256 = "5e1f0c0ffee";
    r.total_bytes = 1;
    // One file defines two modules and the other is empty and defines none; the sizes 1 and 0 add
    // up to total_bytes.
    r.files = {{"VENDOR-MIB.mib", 1, "aa11", {"VENDOR-MIB", "VENDOR-TC"}}, {"A.txt", 0, "bb22", {}}};
    mib::ModuleReport vendor;
    vendor.name = "VENDOR-MIB";
    vendor.source_filename = "VENDOR-MIB.mib";
    vendor.language = "SMIv2";
    vendor.identity_oid = "1.3.6.1.4.1.99991";
    // The angle brackets need escaping in HTML, so a page that prints this name raw shows up in a
    // test.
    vendor.organization = "Example <Networks>";
    vendor.imported_modules = {"SNMPv2-SMI", "SNMPv2-TC"};
    vendor.object_count = 17;
    vendor.notification_count = 2;
    // Sets no identity, organization or counts, so those stay at their defaults, beside a module
    // that has them all.
    mib::ModuleReport tc;
    tc.name = "VENDOR-TC";
    tc.source_filename = "VENDOR-MIB.mib";
    tc.language = "SMIv2";
    r.modules = {vendor, tc};
    // The last two values are line and column. The four entries cover both present, column only
    // with and without a module, and line only.
    r.diagnostics = {
        {"error", "undefined-import", "IF-MIB::ifIndex is not defined", std::string("VENDOR-MIB"), 12, 4},
        {"warning", "empty-file", "A.txt holds no module", std::nullopt, std::nullopt, 3},
        {"info", "column-only", "a column without a line", std::string("VENDOR-MIB"), std::nullopt, 9},
        {"minor", "line-only", "a line alone", std::nullopt, 7, std::nullopt},
    };
    r.diagnostics_truncated = true;
    r.unresolved = {{"VENDOR-MIB", "ifIndex", "object", "module IF-MIB was not supplied"}};
    r.unresolved_truncated = true;
    r.blocking_issues = {"unresolved import IF-MIB::ifIndex"};
    return r;
}

}  // namespace corvane::web::test_support
