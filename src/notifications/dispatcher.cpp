/*
 * Moves notification deliveries off the scheduler thread. On each turn pump first writes finished
 * outcomes to the store, then turns due rows into jobs for the worker, which delivers them one at
 * a time and queues a result for the next turn. The two threads meet in Shared, under its mutex;
 * the in-flight set and the stopped flag belong to the scheduler side and have no lock. A row
 * stays in the in-flight set from hand-out until its outcome is taken up, which keeps it from
 * being queued twice. Ending goes stop, join, then a last recording of outcomes.
 */
#include "src/notifications/dispatcher.hpp"

#include <fmt/format.h>
#include <pthread.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>

#include "libs/sys/expected.hpp"
#include "libs/sys/os_error.hpp"

namespace corvane::notifications {
namespace {

// record_outcomes compares the store's error text with this to tell a vanished row from a real
// failure, so the wording must match the store's exactly.
constexpr std::string_view not_pending = "notification delivery was not pending";

// Looks for a registered logger first, because spdlog throws when a second one is created under
// the same name.
spdlog::logger& logger() {
    static const std::shared_ptr<spdlog::logger> instance = [] {
        if (auto existing = spdlog::get("corvane::notifications")) return existing;
        return spdlog::stderr_color_mt("corvane::notifications");
    }();
    return *instance;
}

AppError store_error(const collector::CollectorError& error) { return AppError::error(error.message()); }

}  // namespace

// The two queues between the scheduler thread and the worker.
struct NotificationDispatcher::Shared {
    // Guards the fields below except deliver, which is set before the thread starts and then
    // called without the lock.
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<DeliveryJob> jobs;
    bool closed = false;
    std::deque<DeliveryResult> results;
    // True from the start, so that a pump that runs before the thread gets going does not take it
    // for dead.
    bool worker_running = true;
    bool worker_faulted = false;
    DeliverFunction deliver;
};

namespace {

// Runs until the queue is closed and empty, or until a delivery throws. A failed delivery is an
// ordinary result and the loop goes on; an exception ends the thread, and the job it came from
// leaves no result.
void worker_loop(const std::shared_ptr<NotificationDispatcher::Shared>& shared) {
    pthread_setname_np(pthread_self(), "corvane-notific");
    bool faulted = false;
    try {
        for (;;) {
            std::unique_lock lock(shared->mutex);
            // The condition is tested before sleeping and after each wake-up, so a job queued
            // earlier is not missed and a spurious wake-up does no harm.
            shared->wake.wait(lock, [&] { return shared->closed || !shared->jobs.empty(); });
            if (shared->jobs.empty()) break;
            DeliveryJob job = std::move(shared->jobs.front());
            shared->jobs.pop_front();
            // Delivery can take many seconds on the network; holding the mutex would block the
            // scheduler in pump or stop for that long.
            lock.unlock();
            Outcome outcome = shared->deliver(job);
            DeliveryResult result{std::move(job.pending.channel), std::nullopt, job.pending.event.id};
            if (!outcome) result.error = std::move(outcome.error());
            lock.lock();
            shared->results.push_back(std::move(result));
        }
    } catch (...) {
        faulted = true;
    }
    // The loop's own lock ended with its scope, on the break as well as on an exception, so the
    // mutex can be taken again here.
    const std::lock_guard lock(shared->mutex);
    shared->worker_running = false;
    shared->worker_faulted = faulted;
}

}  // namespace

// Composes the message at delivery time, on the worker thread, from the event copy inside the job.
Outcome deliver_job(const DeliveryJob& job, const DeliveryOptions& options) {
    const records::EventRecord& event = job.pending.event;
    return std::visit(
        [&](const auto& target) -> Outcome {
            using T = std::remove_cvref_t<decltype(target)>;
            if constexpr (std::is_same_v<T, collector::EmailNotificationConfig>) {
                return deliver_email_message(target, email_subject(event), email_body(event), options);
            } else if constexpr (std::is_same_v<T, TelegramTarget>) {
                return deliver_telegram_text(target, telegram_text(event), options);
            } else {
                // WebhookTarget is the one alternative left. A new kind of target would land here
                // and needs its own branch above.
                return deliver_webhook_body(target, webhook_body(event), options);
            }
        },
        job.target);
}

// Copies the settings into the target, so a queued job keeps the values it was made with and holds
// no reference to the live configuration.
std::optional<DeliveryTarget> target_for(std::string_view channel, const collector::NotificationConfig& settings) {
    if (channel == "email" && settings.email) return DeliveryTarget{*settings.email};
    if (channel == "telegram" && settings.telegram) {
        return DeliveryTarget{TelegramTarget{settings.telegram->bot_token, settings.telegram->chat_id}};
    }
    if (channel == "webhook" && settings.webhook) {
        return DeliveryTarget{WebhookTarget{settings.webhook->url, settings.webhook->bearer_token}};
    }
    return std::nullopt;
}

std::expected<NotificationDispatcher, AppError> NotificationDispatcher::start(DeliveryOptions options) {
    return start_with([options = std::move(options)](const DeliveryJob& job) { return deliver_job(job, options); });
}

std::expected<NotificationDispatcher, AppError> NotificationDispatcher::start_with(DeliverFunction deliver) {
    auto shared = std::make_shared<Shared>();
    shared->deliver = std::move(deliver);
    try {
        // The thread gets its own shared_ptr, so Shared stays at the same address and alive for
        // the worker even when the dispatcher object is moved.
        std::thread worker(worker_loop, shared);
        return NotificationDispatcher(std::move(shared), std::move(worker));
    } catch (const std::system_error& error) {
        return std::unexpected(AppError::error(
            fmt::format("could not start notification worker: {}", sys::os_error_text(error.code().value()))));
    }
}

NotificationDispatcher::NotificationDispatcher(std::shared_ptr<Shared> shared, std::thread worker)
    : shared_(std::move(shared)), worker_(std::move(worker)) {}

// A moved-from dispatcher has no Shared and no joinable thread: stop, join and shutdown then do
// nothing, and pump returns an error.
NotificationDispatcher::NotificationDispatcher(NotificationDispatcher&&) noexcept = default;

NotificationDispatcher& NotificationDispatcher::operator=(NotificationDispatcher&& other) noexcept {
    if (this != &other) {
        // The old worker must be finished first, since assigning to a std::thread that is still
        // joinable terminates the program.
        stop();
        join();
        shared_ = std::move(other.shared_);
        worker_ = std::move(other.worker_);
        in_flight_ = std::move(other.in_flight_);
        stopped_ = other.stopped_;
    }
    return *this;
}

NotificationDispatcher::~NotificationDispatcher() {
    stop();
    join();
}

void NotificationDispatcher::stop() {
    if (!shared_ || stopped_) return;
    stopped_ = true;
    {
        const std::lock_guard lock(shared_->mutex);
        shared_->closed = true;
        // Dropped jobs were never marked: their rows stay due.
        for (const auto& job : shared_->jobs) in_flight_.erase({job.pending.event.id, job.pending.channel});
        shared_->jobs.clear();
    }
    // A worker asleep on an empty queue would not notice closed without this, and join would wait
    // forever.
    shared_->wake.notify_all();
}

// Call stop first; otherwise the worker keeps waiting for jobs and this does not return. After the
// first join the thread is no longer joinable, so further calls return at once.
void NotificationDispatcher::join() {
    if (!worker_.joinable()) return;
    worker_.join();
    const std::lock_guard lock(shared_->mutex);
    if (shared_->worker_faulted) logger().error("notification worker panicked during shutdown");
}

// Takes one result at a time and holds the mutex just for that, so the worker is not held up by
// store writes.
AppResult NotificationDispatcher::record_outcomes(persistence::sqlite::SqliteStore& store) {
    for (;;) {
        DeliveryResult result;
        {
            const std::lock_guard lock(shared_->mutex);
            if (shared_->results.empty()) {
                // Looked at once the results are used up, so outcomes from before a worker's death
                // are still recorded. After stop the worker's end is expected and no error.
                if (!shared_->worker_running && !stopped_) {
                    return std::unexpected(AppError::error("notification worker disconnected"));
                }
                return {};
            }
            result = std::move(shared_->results.front());
            shared_->results.pop_front();
        }
        // Released before the store is updated, whatever comes of that: a row the store still
        // lists as due can be handed out again.
        in_flight_.erase({result.event_id, result.channel});
        const std::uint64_t now = store.now_ms();
        std::expected<void, collector::CollectorError> marked;
        if (!result.error) {
            marked = store.mark_notification_delivered(result.event_id, result.channel, now);
        } else {
            logger().warn("{} notification for event {} failed: {}", result.channel, result.event_id, *result.error);
            marked = store.mark_notification_failed(result.event_id, result.channel, now, *result.error);
        }
        if (marked) continue;
        // The row went while it was in flight (its channel was switched off):
        // there is nothing left to record.
        if (marked.error().kind() == collector::CollectorError::Kind::sink && marked.error().text() == not_pending) {
            logger().warn("{} notification for event {} could not be recorded: {}", result.channel, result.event_id,
                          marked.error().text());
            continue;
        }
        return std::unexpected(store_error(marked.error()));
    }
}

AppResult NotificationDispatcher::pump(persistence::sqlite::SqliteStore& store,
                                       const collector::NotificationConfig& settings) {
    if (!shared_) return std::unexpected(AppError::error("notification worker is no longer available"));
    // Comes before the query so that finished rows are marked before the store is asked what is
    // due.
    CORVANE_TRY_VOID(record_outcomes(store));
    CORVANE_TRY_MAP(auto due, store.pending_notifications(store.now_ms(), due_rows_per_turn), store_error);
    for (auto& row : due) {
        // The key is copied here because the row is moved into the job below.
        std::pair<std::int64_t, std::string> key{row.event.id, row.channel};
        // Handing out a row does not mark it in the store, so it can come back as due while it is
        // still queued or being sent.
        if (in_flight_.contains(key)) continue;
        auto target = target_for(row.channel, settings);
        // A row whose channel is not configured stays in the store and does not hold up the rows
        // after it.
        if (!target) continue;
        if (stopped_) return std::unexpected(AppError::error("notification worker is no longer available"));
        {
            const std::lock_guard lock(shared_->mutex);
            if (!shared_->worker_running) return std::unexpected(AppError::error("notification worker disconnected"));
            // A full queue is no error: the remaining rows stay due and are met again on a later
            // turn. With 30 jobs waiting and none taken meanwhile, two more fit and the third ends
            // the turn.
            if (shared_->jobs.size() >= job_queue_capacity) return {};
            shared_->jobs.push_back(DeliveryJob{std::move(row), std::move(*target)});
        }
        shared_->wake.notify_one();
        // Adding the key after the push is in time even if the worker is already done, because
        // results are taken up on this same thread, in a later call.
        in_flight_.insert(std::move(key));
    }
    return {};
}

// The join comes before the recording, so the result of the delivery in progress is already queued
// when the outcomes are read.
AppResult NotificationDispatcher::shutdown(persistence::sqlite::SqliteStore& store) {
    if (!shared_) return {};
    stop();
    join();
    return record_outcomes(store);
}

}  // namespace corvane::notifications
