#include "libs/mib/bundle/report.hpp"

namespace corvane::mib {

bool is_blocking_severity(std::string_view severity) {
    return severity == "fatal" || severity == "severe" || severity == "error";
}

}  // namespace corvane::mib
