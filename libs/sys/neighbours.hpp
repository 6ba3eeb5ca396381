#pragma once
// The host behind a peer on one of this machine's own links: its link-layer
// address from the kernel's neighbour table, read over rtnetlink, which
// needs no privilege. A host on the LAN may answer for any free address of
// its subnet (ARP and neighbour discovery let it): the web engine keys such
// a peer by its host (web/http/clients.hpp).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "libs/sys/fd.hpp"
#include "libs/sys/link_host.hpp"

namespace corvane::sys {

namespace asio = boost::asio;

// One of the console's own addresses with the length of its subnet, on
// interface `ifindex`.
struct Subnet {
    asio::ip::address address;
    std::uint8_t bits = 0;
    std::uint32_t ifindex = 0;
    [[nodiscard]] bool contains(const asio::ip::address& peer) const;
};

// The kernel's tables of the network namespace it was opened in, one
// request at a time (not locked: one thread uses it).
class NeighbourReader {
public:
    [[nodiscard]] static std::expected<NeighbourReader, std::string> open();

    // The subnets of the console's addresses on its links: none of the
    // loopback's, none that holds only the address itself, none link-local.
    [[nodiscard]] std::expected<std::vector<Subnet>, std::string> subnets();
    // The host the neighbour table holds for `peer` on interface `ifindex`:
    // none when it holds no link-layer address of it that it uses
    // (incomplete, failed, or a link without one).
    [[nodiscard]] std::expected<std::optional<LinkHost>, std::string> neighbour(const asio::ip::address& peer,
                                                                                std::uint32_t ifindex);

private:
    explicit NeighbourReader(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
    std::uint32_t sequence_ = 0;
    std::vector<unsigned char> buffer_;  // the kernel's answers
};

// The hosts of peers, for the accept path, which must not wait on the
// kernel: the console's subnets are kept (read again on a miss, at most
// once a second), and a peer in one of them is looked up on a thread of
// its own and awaited for `bound` at most. A lookup not done by then
// leaves the peer keyed by its address, as are those that come while it
// still runs (the kernel's tables are held up elsewhere).
class Neighbours {
public:
    explicit Neighbours(std::chrono::milliseconds bound = std::chrono::milliseconds(250));
    ~Neighbours();
    Neighbours(const Neighbours&) = delete;
    Neighbours& operator=(const Neighbours&) = delete;

    // The interface on whose subnet `peer` is; none off the console's links.
    [[nodiscard]] std::optional<std::uint32_t> on_link(const asio::ip::address& peer);
    // Its host there (see above); none when the table names none in time.
    asio::awaitable<std::optional<LinkHost>> host_of(asio::ip::address peer, std::uint32_t ifindex);

private:
    struct Lookup;
    void refresh();

    const std::chrono::milliseconds bound_;
    std::optional<NeighbourReader> reader_;  // on the thread only, once built
    std::mutex mutex_;                       // guards the subnets and when they were read
    std::vector<Subnet> subnets_;
    std::chrono::steady_clock::time_point read_at_{};
    bool reading_ = false;
    std::atomic<bool> overdue_{false};  // a lookup past its bound still runs
    asio::thread_pool thread_{1};
};

}  // namespace corvane::sys
