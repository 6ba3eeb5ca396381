#pragma once
// The administration pages' common request pattern. Each module differs only
// in its constants (paths, titles, worker texts, which daemon codes are the
// operator's fault); the steps below read them from the module's `Module`.
//
//   page view: token, one blocking read, flash taken on success, render;
//   action:    form, token consumed, one blocking mutation, then
//              `mutation_response` (303 with the flash, or the error page).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "libs/control/protocol.hpp"
#include "web/app/app.hpp"
#include "web/core/control_client.hpp"
#include "web/core/frame.hpp"
#include "web/http/blocking.hpp"
#include "web/pages/page_support.hpp"

namespace corvane::web::admin_frame {

// The side navigation's entries, in their order.
enum class Entry { collection, registry, mibs, profiles, notifications, storage };

struct Module {
    Entry entry;
    std::string_view page_path;      // the redirect target
    std::string_view page_failure;   // page-view failure title
    std::string_view page_worker;    // "... worker failed: {}"
    std::string_view action_worker;  // "... worker failed: {}"
    std::string_view unexpected_mutation;
    std::array<std::string_view, 3> codes_400;  // blank slots unused
};

inline constexpr Module admin{Entry::notifications,
                              "/admin/notifications",
                              "Notification providers unavailable",
                              "provider-status worker failed: {}",
                              "provider action worker failed: {}",
                              "daemon returned an unexpected provider-action response",
                              {"invalid_request"}};
inline constexpr Module collection_admin{Entry::collection,
                                         "/admin/collection",
                                         "Collection configuration unavailable",
                                         "collection-status worker failed: {}",
                                         "collection action worker failed: {}",
                                         "daemon returned an unexpected mutation response",
                                         {"invalid_request"}};
inline constexpr Module storage_admin{Entry::storage,
                                      "/admin/storage",
                                      "Storage status unavailable",
                                      "storage-status worker failed: {}",
                                      "storage action worker failed: {}",
                                      "daemon returned an unexpected storage-action response",
                                      {"invalid_request"}};
inline constexpr Module registry_admin{Entry::registry,
                                       "/admin/registry",
                                       "Vendor registry unavailable",
                                       "registry-status worker failed: {}",
                                       "registry action worker failed: {}",
                                       "daemon returned an unexpected registry-action response",
                                       {"invalid_request"}};
inline constexpr Module profile_admin{Entry::profiles,
                                      "/admin/profiles",
                                      "Vendor profiles unavailable",
                                      "vendor-profile worker failed: {}",
                                      "vendor-profile worker failed: {}",
                                      "daemon returned an unexpected mutation response",
                                      {"not_found", "internal_error", "invalid_request"}};
inline constexpr Module mib_admin{Entry::mibs,
                                  "/admin/mibs",
                                  "",  // the page shows a failed read inline
                                  "MIB catalogue worker failed: {}",
                                  "MIB library worker failed: {}",
                                  "daemon returned an unexpected MIB mutation response",
                                  {"not_found", "invalid_request"}};

// The six modules, for tests and tables.
inline constexpr std::array<const Module*, 6> modules = {&admin,          &collection_admin, &storage_admin,
                                                         &registry_admin, &profile_admin,    &mib_admin};

// The status of a daemon refusal of an action: 400 for the module's codes,
// 503 for every other (unreachable, unexpected kind, the daemon's failures).
[[nodiscard]] int action_status(const Module& module, std::string_view code);

// "{}" of a worker text replaced by the pool's description.
[[nodiscard]] std::string worker_text(std::string_view pattern, std::string_view description);

// A page read: one request of kind T on a 2-second client.
template <class T>
[[nodiscard]] std::expected<T, ControlResponseError> request_read(const std::filesystem::path& socket,
                                                                  control_client::Command command,
                                                                  std::string_view unexpected_text) {
    const control::ControlClient client(socket, std::chrono::seconds(2));
    return control_client::request<T>(client, std::move(command), unexpected_text);
}

// The blocking task of an action: failed (the pool's text) or the mutation's
// message or the daemon's refusal.
using ActionOutcome = std::expected<std::expected<std::string, ControlResponseError>, std::string>;

[[nodiscard]] http::Response mutation_response(const Module& module, ActionOutcome outcome, sessions::Session& session,
                                               std::string_view title);

// The frame's keys and the administration chrome: title, the rail's "Admin"
// link to the module's page, the side navigation with its entry marked, the
// token and the flash.
[[nodiscard]] frame::View page_view(const Module& module, std::string_view title, std::string_view csrf_token,
                                    std::string flash);

// The side navigation's entries as {href, group, name, summary, active}.
[[nodiscard]] frame::View navigation(Entry current);

// A page read's blocking outcome.
template <class T>
using ReadOutcome = std::expected<std::expected<T, ControlResponseError>, std::string>;

// The failed page view (500 for the task, 503 for the daemon), or none.
template <class T>
[[nodiscard]] std::optional<http::Response> page_failure(const Module& module, const ReadOutcome<T>& outcome) {
    if (!outcome) return page::error_page(500, module.page_failure, worker_text(module.page_worker, outcome.error()));
    if (!*outcome) return page::error_page(503, module.page_failure, outcome->error().message);
    return std::nullopt;
}

// Runs `work` in the blocking pool and awaits it. g++ 12 corrupts a closure
// made inside a co_await expression: make the closure, then the call, then
// co_await the result, each in its own statement.
template <class Work>
boost::asio::awaitable<std::expected<std::invoke_result_t<Work>, std::string>> blocking(RequestContext& context,
                                                                                        Work work) {
    const auto executor = co_await boost::asio::this_coro::executor;
    auto pending = http::run_blocking(context.blocking, executor, std::move(work));
    co_return co_await std::move(pending);
}

// One mutation and its answer, the token already consumed.
boost::asio::awaitable<http::Response> mutate(RequestContext& context, const Module& module, std::string_view title,
                                              control_client::Command command);

// The action steps after the form: the token, one mutation, the answer.
boost::asio::awaitable<http::Response> act(RequestContext& context, const Module& module, std::string_view title,
                                           std::string_view csrf_token, control_client::Command command);

}  // namespace corvane::web::admin_frame
