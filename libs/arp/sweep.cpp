/*
 * Sweeps one interface: it sends an ARP request to the host addresses of the interface's subnet
 * while a second thread collects the replies. sweep_interface looks up the interface, opens the
 * channel, starts the listener and then sends at an even pace. The two threads share the channel
 * and an atomic deadline, which stays at the largest instant until sending ends. The listener's
 * outcome is read after the join, when the replies are matched with the send times.
 */
#include "libs/arp/sweep.hpp"

#include <pthread.h>

#include <array>
#include <atomic>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "libs/arp/frame.hpp"
#include "libs/arp/interfaces.hpp"
#include "libs/arp/internal.hpp"
#include "libs/arp/log.hpp"
#include "libs/arp/reply_filter.hpp"
#include "libs/arp/subnet.hpp"
#include "libs/sys/expected.hpp"
#include "libs/sys/os_error.hpp"
#include "libs/text/utf8.hpp"

namespace corvane::arp {
namespace {

using Clock = std::chrono::steady_clock;

// Bounds how long one receive call waits, and so how late the listener notices a deadline that was
// set or has passed.
constexpr std::chrono::milliseconds receive_wait{25};
constexpr std::size_t read_buffer_size = 4096;
// Reaching this many failed sends ends the sending early; the sweep itself still finishes and
// reports its hosts.
constexpr std::size_t max_send_failures = 10;

// Written by the listener thread alone and read by the sweep after the join, so it needs no lock.
struct ListenerOutcome {
    std::vector<ReceivedReply> replies;  // arrival order
    bool panicked = false;
};

// The deadline is unknown while requests are still going out: it holds the
// largest instant until the send loop ends.
using SharedDeadline = std::atomic<Clock::rep>;

// Thread body: receives until the deadline has passed and keeps the frames accept_reply lets
// through. The deadline is loaded anew on each round because the sending thread changes it
// meanwhile.
void listen(const PacketChannel& channel, const Ipv4Network& own_network, const SharedDeadline& deadline,
            const std::string& thread_name, ListenerOutcome& outcome) {
    // An exception leaving a thread function would end the process, so it is turned into a flag
    // that the sweep reports as an error.
    try {
        pthread_setname_np(pthread_self(), thread_name.c_str());
        std::array<std::uint8_t, read_buffer_size> buffer{};
        while (Clock::now().time_since_epoch().count() < deadline.load(std::memory_order_acquire)) {
            auto length = channel.receive(buffer, receive_wait);
            // A time-out or a receive error leads back to the deadline check.
            if (!length) continue;
            auto reply = accept_reply(std::span(buffer.data(), *length), own_network);
            if (!reply) continue;
            outcome.replies.push_back({*reply, Clock::now()});
        }
    } catch (...) {
        outcome.panicked = true;
    }
}

}  // namespace

std::string internal::listener_thread_name(std::string_view interface_name) {
    const std::string name = fmt::format("arp-once-{}", interface_name);
    // The prefix takes 9 of the 15 bytes, leaving 6 for the interface: "enp0s31f6" becomes
    // "arp-once-enp0s3". On Linux pthread_setname_np refuses a longer name.
    return std::string(text::cut_utf8(name, 15));
}

// Builds and sends one request. Both kinds of failure are logged here and returned as collect
// errors, with the system's text where there is one.
std::expected<void, ArpError> send_arp_packet(const PacketChannel& channel, const MacAddress& own_mac,
                                              Ipv4Address own_address, Ipv4Address target) {
    const ArpRequestFrame frame = build_arp_request(own_mac, own_address, target);
    const PacketChannel::SendOutcome outcome = channel.send(frame);
    switch (outcome.status) {
        case PacketChannel::SendOutcome::Status::sent: return {};
        case PacketChannel::SendOutcome::Status::os_error:
            logger().error("ARP packet: was not sent! Error:{}", outcome.error);
            return std::unexpected(ArpError::collect(outcome.error));
        case PacketChannel::SendOutcome::Status::nothing_sent: break;
    }
    logger().error("ARP packet: was not sent!");
    return std::unexpected(ArpError::collect("ARP packet: was not sent!"));
}

std::expected<SweepResult, ArpError> sweep_interface(const std::string& interface_name, const SweepTiming& timing) {
    const std::vector<NetworkInterface> interfaces = list_interfaces();
    const NetworkInterface* interface = nullptr;
    for (const NetworkInterface& candidate : interfaces) {
        if (candidate.name == interface_name) {
            interface = &candidate;
            break;
        }
    }
    if (interface == nullptr) {
        return std::unexpected(ArpError::config(fmt::format("network interface {} not found", interface_name)));
    }
    // The first IPv4 network in the list decides both the sender address and the subnet; further
    // ones are not swept.
    const InterfaceNetwork* ipv4 = nullptr;
    for (const InterfaceNetwork& network : interface->networks) {
        if (network.is_ipv4) {
            ipv4 = &network;
            break;
        }
    }
    if (ipv4 == nullptr) {
        return std::unexpected(
            ArpError::config(fmt::format("network interface {} has no IPv4 address", interface_name)));
    }
    if (!interface->mac) {
        return std::unexpected(
            ArpError::config(fmt::format("network interface {} has no MAC address", interface_name)));
    }
    const MacAddress own_mac = *interface->mac;
    const Ipv4Network own_network{ipv4->ipv4, ipv4->prefix_length};

    CORVANE_TRY(const PacketChannel channel, PacketChannel::open(interface->index));

    const Clock::time_point start = Clock::now();
    // The largest instant stands for "not set yet"; JoinOnExit tests for this same value.
    SharedDeadline deadline{Clock::time_point::max().time_since_epoch().count()};

    ListenerOutcome listened;
    std::thread listener;
    // Joined on every way out, so the channel and the outcome outlive the thread;
    // a way out before the deadline was set stops the listener at once.
    struct JoinOnExit {
        std::thread& thread;
        SharedDeadline& deadline;
        ~JoinOnExit() {
            if (!thread.joinable()) return;
            Clock::rep unset = Clock::time_point::max().time_since_epoch().count();
            // Swaps in the current time only while the deadline is still unset, so a deadline
            // already stored is kept. Without this, an early exit would wait in join for a
            // listener that has no end.
            deadline.compare_exchange_strong(unset, Clock::now().time_since_epoch().count());
            thread.join();
        }
    } join_on_exit{listener, deadline};
    try {
        // std::thread copies its arguments, so the network and the name belong to the thread; the
        // channel, deadline and outcome are passed by reference and must outlive it.
        listener = std::thread(listen, std::cref(channel), own_network, std::cref(deadline),
                               internal::listener_thread_name(interface_name), std::ref(listened));
    } catch (const std::system_error& error) {
        return std::unexpected(ArpError::collect(sys::os_error_text(error.code().value())));
    }

    const std::chrono::nanoseconds spacing = probe_spacing(
        std::chrono::duration_cast<std::chrono::nanoseconds>(timing.send_window), own_network.prefix_length);
    std::unordered_map<Ipv4Address, SteadyTime> send_times;
    std::vector<SendFailure> failures;
    Clock::time_point last_send = start;

    for (const Ipv4Address target : scan_targets(own_network)) {
        if (!probed(target, own_network.address)) continue;
        const Clock::time_point probe_start = Clock::now();
        auto sent = send_arp_packet(channel, own_mac, own_network.address, target);
        // Taken after failed sends too, so the listening time counts from the last attempt.
        last_send = Clock::now();
        if (sent) {
            // Noted for successful sends only; a host without an entry gets a round trip of 0.
            send_times[target] = Clock::now();
        } else {
            failures.push_back({target, sent.error().message()});
            if (failures.size() == max_send_failures) break;
        }
        // The time spent sending counts towards the spacing: with 4 ms between probes and 1 ms
        // used, the thread sleeps 3 ms. A send slower than the spacing is followed by the next one
        // at once.
        const auto elapsed = Clock::now() - probe_start;
        if (elapsed < spacing) std::this_thread::sleep_for(spacing - elapsed);
    }

    // Sending is over, so the real end can be set. With a window of 5 s and a grace of 1 s, a last
    // send at 3 s gives 6 s after the start, and one at 8 s gives 9 s.
    deadline.store(listen_deadline<Clock::time_point>(start, last_send, timing.send_window, timing.listen_grace)
                       .time_since_epoch()
                       .count(),
                   std::memory_order_release);
    // Must come before `listened` is read. It also leaves the thread unjoinable, so JoinOnExit
    // then does nothing.
    listener.join();
    if (listened.panicked) return std::unexpected(ArpError::collect("ARP listener thread panicked"));

    SweepResult result;
    result.hosts = collate_replies(listened.replies, send_times);
    result.send_failures = std::move(failures);
    return result;
}

}  // namespace corvane::arp
