/*
 * Builds the key-sorted JSON form of a report and classifies severity words.
 */
#include "libs/mib/bundle/report.hpp"

#include <algorithm>

namespace corvane::mib {
namespace {

// Recurses through arrays without reordering their items; only object members move, and values
// that are neither are left alone.
void sort_keys(json::Value& v) {
    if (v.is_array()) {
        for (auto& item : v.as_array()) sort_keys(item);
    } else if (v.is_object()) {
        auto& members = v.as_object();
        std::ranges::stable_sort(members, {}, &json::Member::key);
        for (auto& m : members) sort_keys(m.value);
    }
}

}  // namespace

json::Value report_to_value(const ValidationReport& report) {
    json::Value v = json::to_value(report);
    sort_keys(v);
    return v;
}

bool is_blocking_severity(std::string_view severity) {
    return severity == "fatal" || severity == "severe" || severity == "error";
}

}  // namespace corvane::mib
