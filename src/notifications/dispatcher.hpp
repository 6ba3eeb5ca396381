#pragma once
// Sends the store's due delivery rows from a worker thread beside the
// scheduler. The scheduler thread owns the dispatcher and is the only one
// that touches the store; the worker only delivers.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include "libs/collector/config.hpp"
#include "libs/persistence/store.hpp"
#include "libs/sys/app_error.hpp"
#include "src/notifications/channels.hpp"

namespace corvane::notifications {

inline constexpr std::size_t job_queue_capacity = 32;
inline constexpr std::uint64_t due_rows_per_turn = 32;

using DeliveryTarget = std::variant<collector::EmailNotificationConfig, TelegramTarget, WebhookTarget>;

struct DeliveryJob {
    persistence::sqlite::read::PendingNotification pending;
    DeliveryTarget target;
};

struct DeliveryResult {
    std::string channel;
    std::optional<std::string> error;  // none: delivered
    std::int64_t event_id = 0;
};

// Composes the job's message and delivers it; the failure text on failure.
Outcome deliver_job(const DeliveryJob& job, const DeliveryOptions& options);

// The worker's delivery step; tests put a fake one in.
using DeliverFunction = std::function<Outcome(const DeliveryJob&)>;

// The target for a row from the live settings; none when the row's channel
// is not configured (or not a channel at all).
std::optional<DeliveryTarget> target_for(std::string_view channel, const collector::NotificationConfig& settings);

class NotificationDispatcher {
public:
    // Starts the worker thread ("corvane-notifications", cut to 15 bytes).
    static std::expected<NotificationDispatcher, AppError> start(DeliveryOptions options = {});
    static std::expected<NotificationDispatcher, AppError> start_with(DeliverFunction deliver);

    NotificationDispatcher(NotificationDispatcher&&) noexcept;
    NotificationDispatcher& operator=(NotificationDispatcher&&) noexcept;
    NotificationDispatcher(const NotificationDispatcher&) = delete;
    NotificationDispatcher& operator=(const NotificationDispatcher&) = delete;
    // Without shutdown(): stop(), then waits for the delivery in progress;
    // its outcome is not recorded.
    ~NotificationDispatcher();

    // One scheduler turn: records the outcomes reported since the last turn,
    // then hands the due rows to the worker without waiting.
    AppResult pump(persistence::sqlite::SqliteStore& store, const collector::NotificationConfig& settings);

    // Closes the job queue; queued jobs are dropped and stay pending in the
    // store. Does not wait.
    void stop();
    // stop(), waits for the delivery in progress and records every outcome
    // reported, so nothing is sent twice for a recorded row.
    AppResult shutdown(persistence::sqlite::SqliteStore& store);

    // Pairs handed out and not yet recorded.
    const std::set<std::pair<std::int64_t, std::string>>& in_flight() const { return in_flight_; }

    struct Shared;

private:
    NotificationDispatcher(std::shared_ptr<Shared> shared, std::thread worker);
    AppResult record_outcomes(persistence::sqlite::SqliteStore& store);
    void join();

    std::shared_ptr<Shared> shared_;
    std::thread worker_;
    std::set<std::pair<std::int64_t, std::string>> in_flight_;
    bool stopped_ = false;
};

}  // namespace corvane::notifications
