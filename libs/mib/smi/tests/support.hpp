#pragma once
// Small MIB texts built for one test each.

#include <string>
#include <vector>

#include "libs/mib/bundle/bundle.hpp"

namespace corvane::mib::test_support {

// An SMIv2 module with a module identity under enterprises; `imports` are
// extra IMPORTS lines ("x FROM Y"), `body` follows the identity.
std::string smiv2_module(const std::string& name, const std::vector<std::string>& imports = {},
                         const std::string& body = "", const std::string& organization = "Example");

// A module whose identity imports the identity of `next` (when given):
// the links of an IMPORTS chain.
std::string chain_link(int index, bool last);

// `tables` tables whose rows are indexed by an OBJECT IDENTIFIER column:
// libsmi reports one minor diagnostic for each.
std::string minor_noise_module(int tables);

// Eight modules of scalars with long descriptions, each file just under
// 2 MiB, 6,000 objects each (48,000 in all, under the object limit): the
// largest bundle the limits let through, for CPU time.
std::vector<SourceFile> largest_bundle();

}  // namespace corvane::mib::test_support
