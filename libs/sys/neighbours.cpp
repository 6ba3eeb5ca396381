/*
 * Asks the kernel over netlink which subnets this machine's links carry and which link-layer
 * address a neighbour has there. A Request lays out the message, exchange sends it and hands the
 * answers to a callback, and NeighbourReader turns them into Subnet and LinkHost values.
 * Neighbours puts this behind a coroutine interface: on_link finds a peer's interface among the
 * subnets kept in memory, and host_of takes that index and looks the peer up. After construction
 * the kernel queries are posted to thread_, so a slow answer does not block the caller. mutex_
 * guards the kept subnets and the state of their rereading, while each lookup has a mutex of its
 * own.
 */
#include "libs/sys/neighbours.hpp"

#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <span>

#include "libs/sys/os_error.hpp"

namespace corvane::sys {

namespace {

// An IPv4 client on an IPv6 socket is its IPv4 address.
asio::ip::address unmapped(const asio::ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    return a;
}

// An address's bytes in network order (IPv4's in the first four).
std::array<unsigned char, 16> bytes_of(const asio::ip::address& a) {
    // For IPv4 the last twelve bytes stay zero, so the array does not tell the family;
    // Subnet::contains compares families first.
    std::array<unsigned char, 16> out{};
    if (a.is_v4()) {
        const auto b = a.to_v4().to_bytes();
        std::copy(b.begin(), b.end(), out.begin());
    } else {
        out = a.to_v6().to_bytes();
    }
    return out;
}

// Netlink's messages and attributes, read with copies: the kernel aligns
// them to four bytes, not to their types.
template <class T>
T read_as(std::span<const unsigned char> bytes) {
    // Input shorter than T leaves the rest of it zero. Callers check the size first wherever a
    // partial value would mislead.
    T out{};
    std::memcpy(&out, bytes.data(), std::min(sizeof out, bytes.size()));
    return out;
}

// Each attribute after a family's header of `header` bytes.
void each_attribute(std::span<const unsigned char> payload, std::size_t header,
                    const std::function<void(unsigned type, std::span<const unsigned char> data)>& take) {
    // The first attribute starts at the header's size rounded up to four bytes.
    std::size_t at = NLMSG_ALIGN(header);
    while (at + sizeof(rtattr) <= payload.size()) {
        const auto a = read_as<rtattr>(payload.subspan(at));
        // The length includes the attribute's own header. A smaller one could keep the walk from
        // advancing, and a larger one would run past the payload, so either ends it; attributes
        // already handed over stay taken.
        if (a.rta_len < sizeof(rtattr) || at + a.rta_len > payload.size()) return;
        // The mask removes the flag bits that share the type field, so that callers can compare
        // plain type numbers.
        take(a.rta_type & NLA_TYPE_MASK, payload.subspan(at + RTA_LENGTH(0), a.rta_len - RTA_LENGTH(0)));
        // The length leaves out padding: a six-byte address makes an attribute of 4 + 6 = 10
        // bytes, and the next one starts at 12.
        at += RTA_ALIGN(a.rta_len);
    }
}

// A request being built: its header, its family's header, its attributes.
class Request {
public:
    // The message length stays zero here, since attributes may still follow; bytes() fills it in.
    Request(std::uint16_t type, std::uint16_t flags, std::uint32_t sequence, const void* header, std::size_t size) {
        nlmsghdr h{};
        h.nlmsg_type = type;
        h.nlmsg_flags = flags;
        h.nlmsg_seq = sequence;
        append(&h, sizeof h);
        append(header, size);
    }
    void attribute(std::uint16_t type, const void* data, std::size_t size) {
        rtattr a{};
        a.rta_type = type;
        // Without the padding that append adds: 4 + 4 = 8 for an IPv4 address, 4 + 16 = 20 for an
        // IPv6 one.
        a.rta_len = static_cast<std::uint16_t>(RTA_LENGTH(size));
        append(&a, sizeof a);
        append(data, size);
    }
    // Writes the total length into the header and returns a view of the message, which holds while
    // this object lives and gets no further attribute.
    std::span<const unsigned char> bytes() {
        const auto length = static_cast<std::uint32_t>(bytes_.size());
        std::memcpy(bytes_.data() + offsetof(nlmsghdr, nlmsg_len), &length, sizeof length);
        return bytes_;
    }

private:
    void append(const void* data, std::size_t size) {
        const auto* p = static_cast<const unsigned char*>(data);
        bytes_.insert(bytes_.end(), p, p + size);
        // Pads with zeros to four bytes, so that whatever is appended next starts where the kernel
        // looks for it.
        bytes_.resize(NLMSG_ALIGN(bytes_.size()), 0);
    }
    std::vector<unsigned char> bytes_;
};

// Sends `request` and hands each message of its answer to `take` until the
// answer ends: after one message, or for a dump at its end. An error the
// kernel answers is its errno, negated.
std::expected<void, std::string> exchange(
    int fd, std::vector<unsigned char>& buffer, std::span<const unsigned char> request, std::uint32_t sequence,
    bool dump, const std::function<void(std::uint16_t type, std::span<const unsigned char> payload)>& take,
    int& kernel_error) {
    // The port id stays zero, which addresses the kernel itself.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0)
        return std::unexpected("cannot ask the kernel's tables: " + last_os_error_text());
    // Each recv takes one datagram and loses whatever does not fit, hence the ample size. The
    // caller keeps the buffer, so later queries reuse its memory.
    buffer.resize(64 * 1024);
    // A refusal by the kernel is reported here while the function itself succeeds; the returned
    // error is for a socket that failed. Callers have to check both.
    kernel_error = 0;
    while (true) {
        const auto n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // The receive timeout set in open() also ends up here, so an answer that never comes
            // is an error and not an endless wait.
            return std::unexpected("cannot read the kernel's tables: " + last_os_error_text());
        }
        const std::span<const unsigned char> got(buffer.data(), static_cast<std::size_t>(n));
        std::size_t at = 0;
        // One datagram may carry several messages, above all in a dump.
        while (at + sizeof(nlmsghdr) <= got.size()) {
            const auto h = read_as<nlmsghdr>(got.subspan(at));
            // A length that cannot be right makes the rest of the datagram unreadable; it is
            // dropped and the next one is awaited.
            if (h.nlmsg_len < sizeof(nlmsghdr) || at + h.nlmsg_len > got.size()) break;
            const auto payload = got.subspan(at + NLMSG_HDRLEN, h.nlmsg_len - NLMSG_HDRLEN);
            // Advances before the checks below, so that skipping a message cannot leave the loop
            // at the same place.
            at += NLMSG_ALIGN(h.nlmsg_len);
            // An answer to a request given up before is no answer to this one.
            if (h.nlmsg_seq != sequence) continue;
            if (h.nlmsg_type == NLMSG_DONE) return {};
            if (h.nlmsg_type == NLMSG_ERROR) {
                kernel_error = read_as<nlmsgerr>(payload).error;
                return {};
            }
            take(h.nlmsg_type, payload);
            // A single lookup is answered by one message with no end marker after it; another recv
            // would just run into the timeout.
            if (!dump) return {};
        }
    }
}

}  // namespace

// Compares the whole bytes of the prefix first, then the bits left over. A prefix of 0 bits holds
// each address of its family.
bool Subnet::contains(const asio::ip::address& peer) const {
    const auto a = unmapped(peer);
    if (a.is_v4() != address.is_v4()) return false;
    const auto mine = bytes_of(address);
    const auto theirs = bytes_of(a);
    const std::size_t whole = bits / 8;
    if (!std::equal(mine.begin(), mine.begin() + static_cast<std::ptrdiff_t>(whole), theirs.begin())) return false;
    // Besides being the answer, this keeps a prefix that ends with the array from reading one byte
    // past it below.
    if (bits % 8 == 0) return true;
    const auto mask = static_cast<unsigned char>(0xff << (8 - bits % 8));
    return (mine[whole] & mask) == (theirs[whole] & mask);
}

std::expected<NeighbourReader, std::string> NeighbourReader::open() {
    UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!fd) return std::unexpected("cannot open a netlink socket: " + last_os_error_text());
    // The kernel answers as it is asked; a bound all the same, so that
    // the thread that asks is never held for good.
    const timeval wait{1, 0};
    // The second applies to each recv, so a dump that arrives in many pieces may take longer in
    // all.
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0)
        return std::unexpected("cannot bound a netlink socket's reads: " + last_os_error_text());
    return NeighbourReader(std::move(fd));
}

std::expected<std::vector<Subnet>, std::string> NeighbourReader::subnets() {
    const ifaddrmsg header{};
    // The zeroed header names no family, which asks for IPv4 and IPv6 alike. A new sequence number
    // for each request lets exchange skip late answers to an earlier one.
    Request request(RTM_GETADDR, NLM_F_REQUEST | NLM_F_DUMP, ++sequence_, &header, sizeof header);
    // Gives 0 when there is no such interface; real indexes start at 1, so the comparison below
    // then excludes nothing.
    const auto loopback = ::if_nametoindex("lo");
    std::vector<Subnet> out;
    int error = 0;
    auto done = exchange(
        fd_.get(), buffer_, request.bytes(), sequence_, true,
        [&](std::uint16_t type, std::span<const unsigned char> payload) {
            if (type != RTM_NEWADDR || payload.size() < sizeof(ifaddrmsg)) return;
            const auto ifa = read_as<ifaddrmsg>(payload);
            // A prefix as long as the address (/32 or /128) covers no other host, so it cannot
            // show that a peer is on the link.
            const std::size_t full = ifa.ifa_family == AF_INET ? 32 : 128;
            if ((ifa.ifa_family != AF_INET && ifa.ifa_family != AF_INET6) || ifa.ifa_scope == RT_SCOPE_HOST ||
                ifa.ifa_prefixlen >= full || ifa.ifa_index == loopback)
                return;
            std::optional<asio::ip::address> address;
            each_attribute(payload, sizeof(ifaddrmsg), [&](unsigned t, std::span<const unsigned char> data) {
                if (t != IFA_ADDRESS) return;
                if (ifa.ifa_family == AF_INET && data.size() == 4)
                    address = asio::ip::address_v4(read_as<asio::ip::address_v4::bytes_type>(data));
                else if (ifa.ifa_family == AF_INET6 && data.size() == 16)
                    address = asio::ip::address_v6(read_as<asio::ip::address_v6::bytes_type>(data));
            });
            // A link-local peer says its link itself (on_link).
            if (address && !(address->is_v6() && address->to_v6().is_link_local()))
                out.push_back({*address, ifa.ifa_prefixlen, ifa.ifa_index});
        },
        error);
    // Subnets gathered before a failure are discarded: the caller gets the full list or an error.
    if (!done) return std::unexpected(done.error());
    if (error != 0) return std::unexpected("the kernel's addresses cannot be read: " + os_error_text(-error));
    return out;
}

// Tells three outcomes apart: an error when the table could not be read, an empty optional when
// the kernel has no usable entry, and otherwise the host. The interface is part of the question
// because the same address can exist on several links.
std::expected<std::optional<LinkHost>, std::string> NeighbourReader::neighbour(const asio::ip::address& peer,
                                                                               std::uint32_t ifindex) {
    const auto a = unmapped(peer);
    ndmsg header{};
    header.ndm_family = a.is_v4() ? AF_INET : AF_INET6;
    header.ndm_ifindex = static_cast<int>(ifindex);
    Request request(RTM_GETNEIGH, NLM_F_REQUEST, ++sequence_, &header, sizeof header);
    if (a.is_v4()) {
        const auto bytes = a.to_v4().to_bytes();
        request.attribute(NDA_DST, bytes.data(), bytes.size());
    } else {
        const auto bytes = a.to_v6().to_bytes();
        request.attribute(NDA_DST, bytes.data(), bytes.size());
    }
    std::optional<LinkHost> host;
    int error = 0;
    auto done = exchange(
        fd_.get(), buffer_, request.bytes(), sequence_, false,
        [&](std::uint16_t type, std::span<const unsigned char> payload) {
            if (type != RTM_NEWNEIGH || payload.size() < sizeof(ndmsg)) return;
            const auto ndm = read_as<ndmsg>(payload);
            // What the kernel sends to: an entry it has resolved (or was
            // given), not one it still asks for, gave up on, or has on a
            // link without link-layer addresses.
            constexpr auto usable = NUD_REACHABLE | NUD_STALE | NUD_DELAY | NUD_PROBE | NUD_PERMANENT;
            if ((ndm.ndm_state & usable) == 0 || ndm.ndm_ifindex != static_cast<int>(ifindex)) return;
            each_attribute(payload, sizeof(ndmsg), [&](unsigned t, std::span<const unsigned char> data) {
                LinkHost found{.ifindex = ifindex};
                // Link-layer addresses of any other length than six bytes do not fit a LinkHost
                // and are passed over.
                if (t != NDA_LLADDR || data.size() != found.mac.size()) return;
                std::copy(data.begin(), data.end(), found.mac.begin());
                // An all-zero address identifies no host and counts as none found.
                if (found.mac != decltype(found.mac){}) host = found;
            });
        },
        error);
    if (!done) return std::unexpected(done.error());
    // The kernel answers this when it has no entry for the peer, which is an ordinary result and
    // not a failure.
    if (error == -ENOENT) return std::nullopt;
    if (error != 0) return std::unexpected("the kernel's neighbours cannot be read: " + os_error_text(-error));
    return host;
}

// ------------------------------------------------------------------ Neighbours

struct Neighbours::Lookup {
    // Shared by the waiting coroutine and the work on the thread, either of which may finish last.
    // The timer belongs to the coroutine's executor.
    explicit Lookup(asio::any_io_executor ex) : timer(std::move(ex)) {}
    asio::steady_timer timer;
    std::mutex mutex;
    // Set once the kernel has been asked, even if that failed; `host` is then empty.
    bool done = false;
    // Set by the coroutine when it leaves at the bound, so that the thread knows nobody waits for
    // the result.
    bool given_up = false;
    std::optional<LinkHost> host;
};

// Without a reader, on_link has no subnets to match and host_of answers nothing. If just the
// subnets fail to load, on_link asks for them again later.
Neighbours::Neighbours(std::chrono::milliseconds bound) : bound_(bound) {
    // Read once as the server starts, then on the thread.
    if (auto reader = NeighbourReader::open()) {
        if (auto subnets = reader->subnets()) subnets_ = std::move(*subnets);
        read_at_ = std::chrono::steady_clock::now();
        reader_ = std::move(*reader);
    }
}

Neighbours::~Neighbours() {
    // Work posted to the thread uses this object's members, so the thread must have ended before
    // they are destroyed.
    thread_.stop();
    thread_.join();
}

void Neighbours::refresh() {
    std::optional<std::vector<Subnet>> read;
    // Read before taking the lock, so that on_link does not wait for the kernel. A failed read
    // keeps the old subnets.
    if (reader_)
        if (auto subnets = reader_->subnets()) read = std::move(*subnets);
    std::lock_guard lock(mutex_);
    if (read) subnets_ = std::move(*read);
    // Cleared after a failure too, or on_link would never ask for another read.
    reading_ = false;
}

std::optional<std::uint32_t> Neighbours::on_link(const asio::ip::address& peer) {
    const auto a = unmapped(peer);
    if (a.is_loopback() || a.is_unspecified()) return std::nullopt;
    // A link-local peer says its link itself.
    if (a.is_v6() && a.to_v6().is_link_local()) {
        const auto zone = a.to_v6().scope_id();
        // Zone 0 means the address came without its link, and no subnet could tell it.
        return zone != 0 ? std::optional<std::uint32_t>(zone) : std::nullopt;
    }
    std::lock_guard lock(mutex_);
    // The console itself, speaking from one of its own addresses, is no
    // neighbour.
    if (std::ranges::any_of(subnets_, [&](const Subnet& s) { return s.address == a; })) return std::nullopt;
    // The first subnet that holds the peer decides, in the order the kernel listed them.
    for (const auto& subnet : subnets_)
        if (subnet.contains(a)) return subnet.ifindex;
    // The console's addresses may have changed since they were read.
    const auto now = std::chrono::steady_clock::now();
    // Reached when no subnet matched. One read at a time, begun at least a second after the last,
    // keeps a stream of unknown peers from flooding the kernel; this call still answers nothing,
    // and later ones see the new subnets.
    if (reader_ && !reading_ && now - read_at_ >= std::chrono::seconds(1)) {
        reading_ = true;
        read_at_ = now;
        asio::post(thread_, [this] { refresh(); });
    }
    return std::nullopt;
}

// The peer is taken by value because the coroutine goes on after the caller's expression has
// ended.
asio::awaitable<std::optional<LinkHost>> Neighbours::host_of(asio::ip::address peer, std::uint32_t ifindex) {
    // While a lookup given up earlier still occupies the thread, new ones are answered with
    // nothing at once instead of queueing behind it.
    if (!reader_ || overdue_) co_return std::nullopt;
    auto lookup = std::make_shared<Lookup>(co_await asio::this_coro::executor);
    // The bound counts from here, so time spent waiting for the thread is part of it.
    lookup->timer.expires_after(bound_);
    asio::post(thread_, [this, lookup, peer, ifindex] {
        // Asked before locking, so that a coroutine whose time is up never waits on the mutex for
        // the kernel.
        auto found = reader_->neighbour(peer, ifindex);
        std::lock_guard lock(lookup->mutex);
        lookup->done = true;
        // An error leaves the host empty, so the caller sees the same as for an unknown neighbour.
        if (found) lookup->host = *found;
        // The late answer itself is dropped, but it shows that the thread is free again.
        if (lookup->given_up) overdue_ = false;
        // Posted to the timer's own executor, because a timer must not be used from two threads at
        // once. The captured pointer keeps it alive until then.
        asio::post(lookup->timer.get_executor(), [lookup] { lookup->timer.cancel(); });
    });
    (void)co_await lookup->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // Expiry and cancellation both lead here, and `done` decides between them, so an answer that
    // arrives just as the time runs out is still used.
    std::lock_guard lock(lookup->mutex);
    if (lookup->done) co_return lookup->host;
    // Both flags are set under the lookup's mutex. The thread therefore either finished before,
    // and `done` was seen above, or finds given_up set and clears overdue_ after this.
    lookup->given_up = true;
    overdue_ = true;
    co_return std::nullopt;
}

}  // namespace corvane::sys
