/*
 * Holds the scan history as plain values together with the field tables that map them to JSON. A
 * page owns its runs and a run owns its issues, so copying or comparing a page covers everything
 * beneath it. The tables tie a text name to a member pointer, so renaming a member does not change
 * its JSON name.
 */
#pragma once
// Scan history records: one recorded run with its collection issues, and a
// keyset page of runs. collector and status are plain texts, passed through
// from the stored row.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "libs/json/record.hpp"

namespace corvane::records {

struct ScanIssueRecord {
    // Optional, so an issue can be recorded without naming a target.
    std::optional<std::string> target;
    std::string message;
    friend bool operator==(const ScanIssueRecord&, const ScanIssueRecord&) = default;
};

struct ScanRunSummary {
    std::int64_t id = 0;
    std::string interface;
    std::string collector;
    std::string status;
    std::uint64_t started_at_ms = 0;
    std::uint64_t finished_at_ms = 0;
    std::uint64_t result_count = 0;
    // Order counts in the comparison: the same issues in another order make the runs unequal.
    std::vector<ScanIssueRecord> issues;
    friend bool operator==(const ScanRunSummary&, const ScanRunSummary&) = default;
};

struct ScanPage {
    std::vector<ScanRunSummary> scans;
    // Has the type of the run ID; being optional, it can express the lack of a cursor without
    // reserving an ID value.
    std::optional<std::int64_t> next_before_id;
    friend bool operator==(const ScanPage&, const ScanPage&) = default;
};

}  // namespace corvane::records

template <>
struct corvane::json::Record<corvane::records::ScanIssueRecord> {
    using R = corvane::records::ScanIssueRecord;
    static constexpr std::string_view name = "ScanIssueRecord";
    static constexpr auto fields = Fields{
        field("target", &R::target),
        field("message", &R::message),
    };
};

template <>
struct corvane::json::Record<corvane::records::ScanRunSummary> {
    using R = corvane::records::ScanRunSummary;
    static constexpr std::string_view name = "ScanRunSummary";
    // Kept in step with the struct by hand: a new member takes part in equality at once but needs
    // its own line here.
    static constexpr auto fields = Fields{
        field("id", &R::id),
        field("interface", &R::interface),
        field("collector", &R::collector),
        field("status", &R::status),
        field("started_at_ms", &R::started_at_ms),
        field("finished_at_ms", &R::finished_at_ms),
        field("result_count", &R::result_count),
        field("issues", &R::issues),
    };
};

template <>
struct corvane::json::Record<corvane::records::ScanPage> {
    using R = corvane::records::ScanPage;
    static constexpr std::string_view name = "ScanPage";
    static constexpr auto fields = Fields{
        field("scans", &R::scans),
        field("next_before_id", &R::next_before_id),
    };
};

// Compiled once, in codec_event_scan.cpp.
CORVANE_JSON_EXTERN_CODEC(corvane::records::ScanIssueRecord);
CORVANE_JSON_EXTERN_CODEC(corvane::records::ScanRunSummary);
CORVANE_JSON_EXTERN_CODEC(corvane::records::ScanPage);
