#pragma once
// Test fixtures: OID maps written as text, one binding a line, in the form
// net-snmp's snmpbulkwalk prints with -On -Oe -Ot -OU -Ox:
//
//   .1.0.8802.1.1.2.1.3.2.0 = Hex-STRING: 00 1A 2B 3C 4D 5E
//   1.3.6.1.2.1.1.5.0 = STRING: "sw1"
//   1.3.6.1.2.1.2.2.1.7.1 = INTEGER: 1
//   1.3.6.1.2.1.17.4.3.1.1.0.17.34.51.68.85 = TEXT: 00-11-22-33-44-55
//
// Hex-STRING and STRING carry octets; the value text is made from them as the
// SNMP value formatting does (the bytes when printable UTF-8, else hex pairs
// joined by ':'). TEXT gives a text without octets. Hex lines may continue on
// the next lines. "#" starts a comment line. A repeated OID keeps its last
// value, as the collector's maps do.

#include <string>
#include <string_view>

#include "libs/topology/values.hpp"

namespace corvane::topology::test_support {

ValueMap load_walk(std::string_view text);
TextValueMap texts_of(const ValueMap& values);
std::string read_fixture(std::string_view name);  // a file of tests/fixtures
std::string fixture_path(std::string_view name);

}  // namespace corvane::topology::test_support
