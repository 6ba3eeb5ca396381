#pragma once
// Checks shared by the tests of the committed captures and of a fresh capture.

#include <string>

namespace corvane::topology::test_support {

// Parses the walks in `dir` (managed.walk, lldp.walk, capture.env) and checks
// the one LLDP neighbour that the capture set up.
void check_lldp_capture(const std::string& dir);

}  // namespace corvane::topology::test_support
