/*
 * Turns each kind of manifest error into the one line of text that users see, and builds the I/O
 * kind from an errno value. Texts that came with the error are appended after a fixed phrase, so
 * callers pass just the detail.
 */
#include "libs/mib/library/error.hpp"

#include <fmt/format.h>

#include "libs/mib/library/limits.hpp"
#include "libs/sys/os_error.hpp"
#include "libs/sys/overloaded.hpp"
#include "libs/text/quote.hpp"

namespace corvane::mib::library {
namespace {}  // namespace

std::string ManifestError::message() const {
    // There is no catch-all handler, so a new alternative fails to compile until it gets a text
    // here. The handlers that return a literal spell out std::string because std::visit needs the
    // same return type from all of them.
    return std::visit(
        sys::Overloaded{
            [](const NotInstallable&) -> std::string { return "MIB validation report is not installable"; },
            [](const TruncatedFindings&) -> std::string { return "MIB validation report contains truncated findings"; },
            [](const UnknownSource& e) {
                // Both names come from the report, so they are quoted to set them apart from the
                // sentence.
                return fmt::format("MIB module {} references unknown source {}", text::quoted_form(e.module),
                                   text::quoted_form(e.source));
            },
            [](const CountRange&) -> std::string { return "MIB manifest count exceeds its supported integer range"; },
            [](const ManifestTooLarge&) { return fmt::format("MIB manifest exceeds {} bytes", max_manifest_bytes); },
            [](const Serialization& e) { return fmt::format("MIB manifest serialization failed: {}", e.text); },
            [](const InvalidSourceSet& e) {
                return fmt::format("MIB source set differs from the validated manifest: {}", e.text);
            },
            [](const Io& e) { return fmt::format("MIB library I/O error: {}", e.text); },
            [](const DigestConflict& e) {
                return fmt::format("installed MIB bundle conflicts with immutable digest {}", e.digest);
            },
        },
        value_);
}

ManifestError io_error(int os_error) { return ManifestError::Io{sys::os_error_text(os_error)}; }

}  // namespace corvane::mib::library
