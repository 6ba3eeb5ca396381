/*
 * Passes actions from many requesting threads to one receiving thread and brings the outcomes
 * back. execute() queues a command together with a reply slot it shares, then sleeps on that slot;
 * recv_timeout() takes the command out and respond_with() runs it and fills the slot. The queue
 * has one mutex and each slot its own. When both are held, the queue's is taken first, as when a
 * command is destroyed inside the queue, so never lock the queue while holding a slot.
 */
#include "libs/control/command.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include <fmt/format.h>

namespace corvane::control {

namespace detail {

// queued -> running (the scheduler took it) or queued -> abandoned (the
// requester gave up first); whichever swap wins decides whether it runs.
enum : int { state_queued = 0, state_abandoned = 1, state_running = 2 };

// Shared by the waiting requester and the queued command, so it outlives whichever lets go first.
// `mutex` guards `value` and `closed`; `state` is atomic because it is read and swapped without
// that mutex.
struct ReplySlot {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<std::expected<DaemonActionResult, DaemonActionError>> value;
    bool closed = false;
    std::atomic<int> state{state_queued};

    void put(std::expected<DaemonActionResult, DaemonActionError> outcome) {
        {
            std::lock_guard lock(mutex);
            value = std::move(outcome);
        }
        ready.notify_all();
    }
    void close() {
        {
            std::lock_guard lock(mutex);
            closed = true;
        }
        ready.notify_all();
    }
};

// `mutex` guards every other field. Both channel ends own the queue jointly, and the two flags
// tell one end that the other has gone.
struct CommandQueue {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<DaemonCommand> items;
    std::size_t capacity = 1;
    bool sender_alive = true;
    bool receiver_alive = true;
};

}  // namespace detail

// Names the exceptions, so a newly added action counts as a change until it is listed here.
bool changes_state(const DaemonAction& action) {
    return !std::holds_alternative<action::SnmpConfiguration>(action) &&
           !std::holds_alternative<action::NotificationTest>(action);
}

DaemonCommand::DaemonCommand(DaemonAction action, std::shared_ptr<detail::ReplySlot> slot)
    : action_(std::move(action)), slot_(std::move(slot)) {}

bool DaemonCommand::abandoned() const { return slot_ && slot_->state.load() == detail::state_abandoned; }

// A command that was moved from or answered has no slot left, so only an unanswered one closes its
// slot here.
DaemonCommand::~DaemonCommand() {
    if (slot_) slot_->close();
}

bool DaemonCommand::respond_with(const ActionHandler& handler) && {
    int expected = detail::state_queued;
    if (!slot_ || !slot_->state.compare_exchange_strong(expected, detail::state_running)) {
        // The requester gave up while it waited in the queue: never run it.
        slot_.reset();
        return false;
    }
    auto outcome = handler(action_);
    // Taken out only after the handler returns: if it throws, the slot is still in the command and
    // the destructor wakes the requester.
    auto slot = std::move(slot_);
    if (outcome) {
        slot->put(std::move(*outcome));
        return changes_state(action_);
    }
    slot->put(std::unexpected(DaemonActionError{outcome.error().message()}));
    return false;
}

DaemonCommandSender& DaemonCommandSender::operator=(DaemonCommandSender&& other) noexcept {
    if (this != &other) {
        release();
        queue_ = std::move(other.queue_);
        timeout_ = other.timeout_;
    }
    return *this;
}

DaemonCommandSender::~DaemonCommandSender() { release(); }

void DaemonCommandSender::release() {
    if (!queue_) return;
    {
        std::lock_guard lock(queue_->mutex);
        // Changed under the mutex so that a receiver between testing its condition and going to
        // sleep cannot miss the wake-up.
        queue_->sender_alive = false;
    }
    queue_->changed.notify_all();
    queue_.reset();
}

std::expected<DaemonActionResult, ControlError> DaemonCommandSender::execute(DaemonAction action) const {
    auto slot = std::make_shared<detail::ReplySlot>();
    std::chrono::steady_clock::time_point deadline;
    {
        std::lock_guard lock(queue_->mutex);
        if (!queue_->receiver_alive)
            return std::unexpected(ControlError::protocol("daemon command queue is unavailable"));
        // The sweep runs only when the queue looks full, so until then queued() may count
        // abandoned commands too.
        if (queue_->items.size() >= queue_->capacity) {
            // Commands whose requesters gave up hold no room.
            std::erase_if(queue_->items, [](const DaemonCommand& c) { return c.abandoned(); });
        }
        if (queue_->items.size() >= queue_->capacity)
            return std::unexpected(ControlError::protocol("daemon command queue is full"));
        queue_->items.emplace_back(std::move(action), slot);
        deadline = std::chrono::steady_clock::now() + timeout_;
    }
    queue_->changed.notify_all();

    std::unique_lock lock(slot->mutex);
    // The condition is tested before sleeping, so a reply that came before this wait is not lost.
    slot->ready.wait_until(lock, deadline, [&] { return slot->value.has_value() || slot->closed; });
    // Looked at before `closed` and before the time-out, so a reply that arrives right at the
    // deadline is still delivered.
    if (slot->value) {
        if (*slot->value) return std::move(**slot->value);
        return std::unexpected(ControlError::protocol(std::move(slot->value->error().message)));
    }
    if (slot->closed) return std::unexpected(ControlError::protocol("daemon command response was disconnected"));
    int expected = detail::state_queued;
    // The result is ignored on purpose: if the scheduler won the swap, the requester gets the same
    // time-out error.
    slot->state.compare_exchange_strong(expected, detail::state_abandoned);
    // Abandoned: the scheduler drops it unrun. Already running: it may
    // still take effect, and its reply is discarded.
    return std::unexpected(ControlError::protocol("daemon command timed out"));
}

std::size_t DaemonCommandSender::queued() const {
    std::lock_guard lock(queue_->mutex);
    return queue_->items.size();
}

DaemonCommandReceiver& DaemonCommandReceiver::operator=(DaemonCommandReceiver&& other) noexcept {
    if (this != &other) {
        release();
        queue_ = std::move(other.queue_);
    }
    return *this;
}

DaemonCommandReceiver::~DaemonCommandReceiver() { release(); }

void DaemonCommandReceiver::release() {
    if (!queue_) return;
    std::deque<DaemonCommand> dropped;
    {
        std::lock_guard lock(queue_->mutex);
        // Done in the same locked section as the swap: a concurrent execute() either has its
        // command dropped here or sees the flag and is refused.
        queue_->receiver_alive = false;
        dropped.swap(queue_->items);
    }
    queue_.reset();
    // `dropped` goes here, outside the lock: each waiting requester hears
    // "daemon command response was disconnected".
}

// Looks at the queue before the clock and the sender flag, so a waiting command is returned even
// with a zero duration or after the sender has gone. The deadline is fixed once, and skipping
// abandoned commands does not extend it.
std::expected<DaemonCommand, RecvError> DaemonCommandReceiver::recv_timeout(std::chrono::milliseconds duration) {
    const auto deadline = std::chrono::steady_clock::now() + duration;
    std::unique_lock lock(queue_->mutex);
    while (true) {
        while (!queue_->items.empty()) {
            DaemonCommand next = std::move(queue_->items.front());
            queue_->items.pop_front();
            if (!next.abandoned()) return next;
        }
        if (!queue_->sender_alive) return std::unexpected(RecvError::disconnected);
        if (!queue_->changed.wait_until(lock, deadline,
                                        [&] { return !queue_->items.empty() || !queue_->sender_alive; }))
            return std::unexpected(RecvError::timed_out);
    }
}

std::pair<DaemonCommandSender, DaemonCommandReceiver> command_channel(std::size_t capacity,
                                                                      std::chrono::milliseconds reply_timeout) {
    auto queue = std::make_shared<detail::CommandQueue>();
    // With a capacity of 0 the test 0 >= 0 in execute() would refuse every command as full.
    queue->capacity = std::max<std::size_t>(capacity, 1);
    return {DaemonCommandSender(queue, reply_timeout), DaemonCommandReceiver(queue)};
}

}  // namespace corvane::control
