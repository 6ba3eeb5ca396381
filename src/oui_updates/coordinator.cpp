/*
 * Runs one registry download at a time on a detached thread and records its course in the store.
 * start marks the attempt as running, then launches the thread, which shares nothing with the
 * coordinator but a mutex-guarded Channel. poll, called repeatedly, takes the result out of the
 * channel, activates the registry and stores success or failure. A non-null channel_ is the sign
 * of an unfinished update, so a result blocks further starts until poll has taken it.
 * fail_interrupted_update belongs before the first start, since it treats a stored "running" as a
 * leftover.
 */
#include "src/oui_updates/coordinator.hpp"

#include <pthread.h>

#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "libs/oui/download.hpp"
#include "libs/sys/expected.hpp"
#include "libs/sys/os_error.hpp"
#include "src/oui_updates/log.hpp"

namespace corvane::oui_updates {

// The result channel of one download: holds one value; the sending side
// marks itself gone when the download thread ends, whether it sent or not.
struct Coordinator::Channel {
    // Guards the two fields below, which both threads use.
    std::mutex mutex;
    std::optional<DownloadResult> value;
    // Set with no value present, it means that no result will come.
    bool sender_gone = false;
};

namespace {

constexpr std::string_view already_running = "an OUI registry update is already running";

AppError store_error(const collector::CollectorError& error) { return AppError::error(error.message()); }

// The download thread's end of the channel.
class Sender {
public:
    explicit Sender(std::shared_ptr<Coordinator::Channel> channel) : channel_(std::move(channel)) {}
    // Moving empties the source's channel_, so of all the Senders a lambda passes through on its
    // way into the thread, only the last one marks the channel.
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender&&) = delete;
    Sender(const Sender&) = delete;
    ~Sender() {
        if (!channel_) return;
        // The lock is released at the end of this body, before the member channel_ is destroyed,
        // so the mutex still exists when it is unlocked even if this was the last reference.
        std::lock_guard lock(channel_->mutex);
        channel_->sender_gone = true;
    }
    void send(DownloadResult result) {
        std::lock_guard lock(channel_->mutex);
        channel_->value = std::move(result);
    }

private:
    std::shared_ptr<Coordinator::Channel> channel_;
};

std::uint64_t assignment_count(const records::OuiRegistryStatus& status) {
    return status.ma_l_count + status.ma_m_count + status.ma_s_count;
}

}  // namespace

DownloadResult download_from_ieee() { return oui::download_ieee_snapshot(); }

Coordinator::Coordinator() : Coordinator(download_from_ieee) {}
Coordinator::Coordinator(DownloadFunction download, WallClock clock)
    : download_(std::move(download)), clock_(std::move(clock)) {}
Coordinator::~Coordinator() = default;
Coordinator::Coordinator(Coordinator&&) noexcept = default;
Coordinator& Coordinator::operator=(Coordinator&&) noexcept = default;

AppResult Coordinator::start(const collector::CollectorConfig& config, persistence::sqlite::SqliteStore& store) {
    if (config.oui_registry.policy == collector::OuiUpdatePolicy::isolated)
        return std::unexpected(AppError::error("OUI registry updates are disabled by the isolated appliance policy"));
    // The policy and this check come before any store write, so a refused start leaves the stored
    // status as it was.
    if (running()) return std::unexpected(AppError::error(std::string(already_running)));
    const std::uint64_t now = clock_();
    // Stored before the thread exists: if the process stops during the download, the "running"
    // left behind is what fail_interrupted_update looks for.
    if (auto started = store.mark_oui_update_started(now); !started)
        return std::unexpected(store_error(started.error()));

    // Kept local until the thread has started, so that running() stays false when the start fails.
    auto channel = std::make_shared<Channel>();
    try {
        // The thread gets its own copy of the download function and its own share of the channel,
        // because the coordinator may be moved or destroyed meanwhile. The thread name has 15
        // characters, the most Linux accepts.
        std::thread([sender = Sender(channel), download = download_]() mutable {
            ::pthread_setname_np(::pthread_self(), "corvane-oui-upd");
            // Whatever escapes the download ends the thread without a
            // result, which the next poll records as a disconnected worker.
            try {
                // An exception that left the thread function would end the whole process through
                // std::terminate.
                sender.send(download());
            } catch (...) {}
        }).detach();
    } catch (const std::system_error& e) {
        // The store already says "running", so the failure must be recorded to undo that. The
        // result of doing so is dropped because the thread error is the one to report.
        std::string text =
            fmt::format("could not start registry update worker: {}", sys::os_error_text(e.code().value()));
        (void)store.mark_oui_update_failed(now, text);
        return std::unexpected(AppError::error(std::move(text)));
    }
    channel_ = std::move(channel);
    return {};
}

AppResult Coordinator::start_if_due(const collector::CollectorConfig& config, persistence::sqlite::SqliteStore& store) {
    // What start refuses with an error is a quiet success here, since the scheduler asks again and
    // again.
    if (running() || config.oui_registry.policy == collector::OuiUpdatePolicy::isolated) return {};
    const std::uint64_t now = clock_();
    CORVANE_TRY_MAP(auto status, store.oui_registry_status(), store_error);
    const auto& next = status.update.next_attempt_at_ms;
    // Equality counts as due. No stored time, as while an attempt is running, means nothing to
    // start.
    if (!next || *next > now) return {};
    if (auto started = start(config, store); started)
        log().info("scheduled IEEE registry update started");
    else
        log().warn("scheduled IEEE registry update could not start: {}", started.error().message());
    return {};
}

AppResult Coordinator::poll(persistence::sqlite::SqliteStore& store) {
    if (!running()) return {};
    std::optional<DownloadResult> result;
    {
        std::lock_guard lock(channel_->mutex);
        // A value is enough; the thread need not have ended, as it keeps the channel alive through
        // its own reference.
        if (!channel_->value && !channel_->sender_gone) return {};
        result = std::move(channel_->value);
    }
    // Done after the lock is gone, since this may destroy the mutex. It also comes before the
    // store writes, so a store failure below ends the update and the result is not tried again.
    channel_.reset();
    const std::uint64_t now = clock_();

    std::string failure;
    // An empty optional means the thread ended without sending; an expected holding an error means
    // the download reported one.
    if (!result)
        failure = "registry update worker disconnected";
    else if (!*result)
        failure = result->error().message();
    if (!failure.empty()) {
        if (auto failed = store.mark_oui_update_failed(now, failure); !failed)
            return std::unexpected(store_error(failed.error()));
        log().warn("IEEE registry update failed: {}", failure);
        return {};
    }

    auto replaced = store.replace_oui_registry(**result);
    if (!replaced) {
        const std::string text = replaced.error().message();
        if (auto failed = store.mark_oui_update_failed(now, text); !failed)
            return std::unexpected(store_error(failed.error()));
        log().warn("IEEE registry activation failed: {}", text);
        return {};
    }
    // Success is stored only after the registry has been replaced.
    if (auto succeeded = store.mark_oui_update_succeeded(now); !succeeded)
        return std::unexpected(store_error(succeeded.error()));
    // The same words whether the scheduler or the operator started it.
    log().info("activated {} IEEE assignments from scheduled registry update", assignment_count(*replaced));
    return {};
}

AppResult fail_interrupted_update(persistence::sqlite::SqliteStore& store, std::uint64_t now_ms) {
    CORVANE_TRY_MAP(auto status, store.oui_registry_status(), store_error);
    // Any other status is a finished attempt, whose time and failure count must stay.
    if (status.update.last_attempt_status != "running") return {};
    CORVANE_TRY_VOID_MAP(
        store.mark_oui_update_failed(now_ms, "the previous registry update was interrupted before the daemon stopped"),
        store_error);
    return {};
}

}  // namespace corvane::oui_updates
