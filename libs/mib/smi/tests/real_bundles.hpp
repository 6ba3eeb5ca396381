#pragma once
// Real MIB files read at test time: net-snmp's own modules from the
// libsnmp-base package, and modules of keepalived and squid fetched from the
// Debian mirror and unpacked into the build tree (never committed). What the distribution
// lacks of their imports comes from our stand-ins in fixtures/stubs.

#include <optional>
#include <string>
#include <vector>

#include "libs/mib/bundle/bundle.hpp"

namespace corvane::mib::test_support {

struct RealSet {
    std::vector<SourceFile> files;
    std::optional<std::string> missing;  // why the set is unavailable
};

const RealSet& netsnmp_modules();
const RealSet& debian_package_modules();
std::vector<SourceFile> stub_modules(const std::vector<std::string>& names);

// The files of `set` and of `extra` whose modules `roots` need, imports
// followed transitively.
std::vector<SourceFile> closure(const std::vector<std::string>& roots, const std::vector<SourceFile>& pool);

std::string read_file(const std::string& path);

}  // namespace corvane::mib::test_support
