#pragma once
// The daemon command channel: connection threads hand actions to the one
// scheduler thread through a bounded queue and wait, for a bounded time, on a
// one-slot reply. Only the scheduler thread owns the read-write store and the
// live configuration, so every change travels this way.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "libs/control/error.hpp"
#include "libs/control/protocol.hpp"
#include "libs/records/mib_bundle.hpp"
#include "libs/sys/app_error.hpp"

namespace corvane::control {

// The actions whose payload is exactly the command's fields reuse the
// command's struct; the others carry what the service adds.
namespace action {
using DeviceUpdate = command::DeviceUpdate;  // identity already normalised
using DeviceMonitoringUpdate = command::DeviceMonitoringUpdate;
using DeviceDelete = command::DeviceDelete;
struct EventAcknowledge {
    std::int64_t id = 0;
    std::string acknowledged_by;  // exactly as received: the store trims it
    // Who asked, from the kernel: the identity above is only the client's claim.
    std::uint32_t peer_pid = 0;
    std::uint32_t peer_uid = 0;
    friend bool operator==(const EventAcknowledge&, const EventAcknowledge&) = default;
};
using ScanRun = command::ScanRun;
using StorageProfileUpdate = command::StorageProfileUpdate;
using StoragePrune = command::StoragePrune;
using OuiUpdate = command::OuiUpdate;
using OuiRegistryConfigUpdate = command::OuiRegistryConfigUpdate;
using SnmpConfiguration = command::SnmpConfiguration;
using SnmpCommunityUpdate = command::SnmpCommunityUpdate;
using NotificationTest = command::NotificationTest;
using TelegramNotificationUpdate = command::TelegramNotificationUpdate;
using EmailNotificationUpdate = command::EmailNotificationUpdate;
using MibBundleEnablementUpdate = command::MibBundleEnablementUpdate;
struct MibBundleRegistration {
    records::MibBundleRegistration registration;
    friend bool operator==(const MibBundleRegistration&, const MibBundleRegistration&) = default;
};
using VendorProfileUpsert = command::VendorProfileUpsert;
using VendorProfileEnablementUpdate = command::VendorProfileEnablementUpdate;
using VendorProfileDelete = command::VendorProfileDelete;
using ConfigReload = command::ConfigReload;
using ConfigApply = command::ConfigApply;
}  // namespace action

using DaemonAction =
    std::variant<action::DeviceUpdate, action::DeviceMonitoringUpdate, action::DeviceDelete, action::EventAcknowledge,
                 action::ScanRun, action::StorageProfileUpdate, action::StoragePrune, action::OuiUpdate,
                 action::OuiRegistryConfigUpdate, action::SnmpConfiguration, action::SnmpCommunityUpdate,
                 action::NotificationTest, action::TelegramNotificationUpdate, action::EmailNotificationUpdate,
                 action::MibBundleEnablementUpdate, action::MibBundleRegistration, action::VendorProfileUpsert,
                 action::VendorProfileEnablementUpdate, action::VendorProfileDelete, action::ConfigReload,
                 action::ConfigApply>;

// False for the actions that leave daemon state as it was (the SNMP
// configuration read, a test notification): their success does not move
// the next discovery cycle.
bool changes_state(const DaemonAction& action);

struct DaemonActionResult {
    std::string operation;
    std::string message;
    std::optional<std::uint64_t> published_runs;
    std::optional<std::vector<SnmpInterfaceStatus>> snmp_interfaces;  // SnmpConfiguration only
    friend bool operator==(const DaemonActionResult&, const DaemonActionResult&) = default;
};

// A failed action: its message already carries "Error: " or "IO Error: ".
struct DaemonActionError {
    std::string message;
    friend bool operator==(const DaemonActionError&, const DaemonActionError&) = default;
};

using ActionHandler = std::function<std::expected<DaemonActionResult, AppError>(const DaemonAction&)>;

inline constexpr std::size_t daemon_command_capacity = 8;
inline constexpr std::chrono::milliseconds daemon_reply_timeout{120'000};

namespace detail {
struct CommandQueue;
struct ReplySlot;
}  // namespace detail

// One queued action and its reply slot. Destroying a command that was not
// answered tells its requester "daemon command response was disconnected".
class DaemonCommand {
public:
    DaemonCommand(DaemonAction action, std::shared_ptr<detail::ReplySlot> slot);
    DaemonCommand(DaemonCommand&&) noexcept = default;
    DaemonCommand& operator=(DaemonCommand&&) noexcept = default;
    ~DaemonCommand();

    const DaemonAction& action() const { return action_; }
    // Its requester gave up while it was queued.
    bool abandoned() const;

    // Runs `handler` once and replies, unless the requester gave up while
    // the command was still queued: then the action is dropped unrun. True
    // only for a successful action that changes daemon state.
    bool respond_with(const ActionHandler& handler) &&;

private:
    DaemonAction action_;
    std::shared_ptr<detail::ReplySlot> slot_;
};

// The only sending side; execute() may be called from many threads at once.
class DaemonCommandSender {
public:
    DaemonCommandSender(DaemonCommandSender&&) noexcept = default;
    DaemonCommandSender& operator=(DaemonCommandSender&&) noexcept;
    ~DaemonCommandSender();

    // Queues the action without waiting and waits for its outcome; every
    // failure is the protocol variant of ControlError.
    std::expected<DaemonActionResult, ControlError> execute(DaemonAction action) const;
    // Commands waiting in the queue now (for load figures and tests).
    std::size_t queued() const;

private:
    friend std::pair<DaemonCommandSender, class DaemonCommandReceiver> command_channel(std::size_t,
                                                                                       std::chrono::milliseconds);
    DaemonCommandSender(std::shared_ptr<detail::CommandQueue> queue, std::chrono::milliseconds timeout)
        : queue_(std::move(queue)), timeout_(timeout) {}
    void release();
    std::shared_ptr<detail::CommandQueue> queue_;
    std::chrono::milliseconds timeout_;
};

enum class RecvError { timed_out, disconnected };

// The receiving side, owned by the scheduler loop. Dropping it drops every
// command still queued.
class DaemonCommandReceiver {
public:
    DaemonCommandReceiver(DaemonCommandReceiver&&) noexcept = default;
    DaemonCommandReceiver& operator=(DaemonCommandReceiver&&) noexcept;
    ~DaemonCommandReceiver();

    // The next command in queue order (commands whose requester gave up are
    // skipped), or timed_out, or disconnected once the sender is gone and
    // the queue is empty.
    std::expected<DaemonCommand, RecvError> recv_timeout(std::chrono::milliseconds duration);

private:
    friend std::pair<DaemonCommandSender, DaemonCommandReceiver> command_channel(std::size_t,
                                                                                 std::chrono::milliseconds);
    explicit DaemonCommandReceiver(std::shared_ptr<detail::CommandQueue> queue) : queue_(std::move(queue)) {}
    void release();
    std::shared_ptr<detail::CommandQueue> queue_;
};

// A queue of max(capacity, 1) commands. `reply_timeout` bounds each
// requester's wait, counted from the moment its command was queued.
std::pair<DaemonCommandSender, DaemonCommandReceiver> command_channel(
    std::size_t capacity, std::chrono::milliseconds reply_timeout = daemon_reply_timeout);

}  // namespace corvane::control
