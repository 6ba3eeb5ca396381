#pragma once
// Daemon answers for the monitoring pages' tests: records built in C++ and
// written by the protocol's own encoder, as fake-daemon script steps.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/control/protocol.hpp"
#include "libs/records/scan.hpp"
#include "libs/json/value.hpp"
#include "libs/json/writer.hpp"

namespace corvane::web::test_support {

// A script step answering `command` with `data`; `times` 0 means no limit;
// `contains`, when not empty, narrows the step to request lines holding it.
inline std::string answer(std::string_view command, control::ResponseData data, unsigned times = 0,
                          std::string_view contains = {}) {
    auto parsed = json::parse(control::encode_response(control::Response::ok(std::move(data))));
    const json::Value* payload = parsed->find("data");
    json::Object step;
    step.push_back({"command", json::Value(command), {}});
    if (times > 0) step.push_back({"times", json::Value(std::uint64_t{times}), {}});
    if (!contains.empty()) step.push_back({"contains", json::Value(contains), {}});
    step.push_back({"ok", *payload, {}});
    return json::to_compact(json::Value(std::move(step)));
}

inline std::string failure(std::string_view command, std::string_view code, std::string_view message,
                           unsigned times = 0) {
    json::Object error;
    error.push_back({"code", json::Value(code), {}});
    error.push_back({"message", json::Value(message), {}});
    json::Object step;
    step.push_back({"command", json::Value(command), {}});
    if (times > 0) step.push_back({"times", json::Value(std::uint64_t{times}), {}});
    step.push_back({"error", json::Value(std::move(error)), {}});
    return json::to_compact(json::Value(std::move(step)));
}

inline std::string script(const std::vector<std::string>& steps) {
    std::string out = "[";
    for (std::size_t i = 0; i < steps.size(); ++i) out += (i ? "," : "") + steps[i];
    return out + "]";
}

// A scan history page of about 1 MB: 50 runs, each with four issues of
// 1,250 "<" (5,000 bytes each once escaped). The hostile rows and bench
// hold many of them unread; with six issues a run (about 1.5 MB) their
// users on slow links read it.
inline std::string large_scans_script(std::size_t issues_per_run = 4) {
    records::ScanRunSummary run;
    run.interface = "eth0";
    run.collector = "snmp";
    run.status = "failed";
    run.started_at_ms = 36'000'000;
    run.finished_at_ms = 36'061'234;
    run.issues.assign(issues_per_run, records::ScanIssueRecord{std::nullopt, std::string(1250, '<')});
    records::ScanPage page;
    for (int id = 50; id > 0; --id) {
        run.id = id;
        page.scans.push_back(run);
    }
    return script({answer("scan_page", std::move(page))});
}

inline std::string request_line(control::RequestCommand command) {
    return control::encode_request(control::Request{control::protocol_version, std::move(command)});
}

inline records::EventRecord event_record(std::int64_t id, std::string kind, std::uint64_t occurred_at_ms,
                                         std::string_view details = "{}") {
    records::EventRecord r;
    r.id = id;
    r.kind = std::move(kind);
    r.severity = "info";
    r.occurred_at_ms = occurred_at_ms;
    r.details = *json::parse(details);
    return r;
}

inline records::DeviceSummary device(std::int64_t id, std::string mac, std::uint64_t last_seen_ms = 0) {
    records::DeviceSummary d;
    d.id = id;
    d.mac_address = std::move(mac);
    d.last_seen_ms = last_seen_ms;
    d.scan_status = "ok";
    d.vendor.status = "unknown";
    return d;
}

inline control::MutationResult mutation(std::string operation, std::string message) {
    control::MutationResult m;
    m.operation = std::move(operation);
    m.message = std::move(message);
    return m;
}

// The page's error title and message as the frame writes them.
inline bool shows_error(const std::string& html, std::string_view title, std::string_view message) {
    return html.find("<h1>" + std::string(title) + "</h1>") != std::string::npos &&
           html.find("<p>" + std::string(message)) != std::string::npos;
}

}  // namespace corvane::web::test_support
