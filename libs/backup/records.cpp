/*
 * Builds the summaries' JSON with members ordered by key instead of by field table; sorting one
 * level is enough, since no summary holds a nested record.
 */
#include "libs/backup/records.hpp"

#include <algorithm>

namespace corvane::backup {

namespace {

json::Value sorted_by_key(json::Value v) {
    auto& members = v.as_object();
    std::ranges::stable_sort(members, {}, &json::Member::key);
    return v;
}

}  // namespace

json::Value to_json(const BackupSummary& summary) { return sorted_by_key(json::to_value(summary)); }
json::Value to_json(const RestoreSummary& summary) { return sorted_by_key(json::to_value(summary)); }

}  // namespace corvane::backup
