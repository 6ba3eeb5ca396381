#pragma once
// A lexical scan of MIB source text that knows ASN.1 comments and strings:
// the module definitions a file advertises, their IMPORTS and LAST-UPDATED.
// No parser runs; the text is untrusted and may be anything.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::mib::smi {

struct ScannedImport {
    std::string module;
    std::vector<std::string> symbols;
};

struct ScannedModule {
    std::string name;
    std::uint64_t first_line = 0;             // the line of its name
    std::uint64_t last_line = 0;              // the line of its closing END (or the file's last)
    std::vector<ScannedImport> imports;       // in the order written
    std::optional<std::string> last_updated;  // the raw bytes between the quotes
};

// Module names the parser can be asked for: [A-Za-z][A-Za-z0-9-]*.
bool is_module_name(std::string_view name);

// The modules defined in the text, in the order written; definitions whose
// name is not a module name are skipped.
std::vector<ScannedModule> scan_modules(std::string_view text);

// The same, adding to `steps` a count of the scanner's work (tokens made and
// visited), so tests and the fuzzer can bound the work per input byte without
// timing it.
std::vector<ScannedModule> scan_modules(std::string_view text, std::uint64_t& steps);

}  // namespace corvane::mib::smi
