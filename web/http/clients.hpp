#pragma once
// Who a client of the console is, and how what its clients share is divided
// among them: the one model that every rule which refuses, cuts or makes a
// client wait asks (the shares, the pool's and the disk's turns, the spilled
// answers' room, the reset buckets, the handshake turns, the close lines).
//
// A client is an address within its prefixes, widest first: its site (an
// IPv6 /48, what one host or customer is commonly handed), its net (the /64,
// one LAN segment; a link-local address's with its interface) and the
// address itself. An IPv4 address is its own prefix at every level.
//
// A resource is divided level by level, as a CPU is among groups of tasks:
// among the sites holding any of it (the one asking counted), a site's share
// among its nets, a net's among its addresses. A prefix counts once however
// many addresses it speaks from, so no host shrinks another client's share
// by spreading over addresses, and its neighbours in its net share only the
// net's part with it. An address's part never rounds to nothing: it is at
// least a handful (`least`, a browser's connections), never more than a
// quarter of the limit while others hold any.
//
// Shares at one level are equal, so the prefix most over its share is the
// one holding most: room is taken from there, level by level (Tally::visit).

#include <boost/asio/ip/address.hpp>

#include <array>
#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace corvane::web::http {

namespace asio = boost::asio;

enum class Level : std::uint8_t { site = 0, net = 1, address = 2 };
inline constexpr std::size_t level_count = 3;

// One level of a client's key: a prefix of its address.
struct Prefix {
    std::array<unsigned char, 16> bytes{};  // past `bits`, zero
    std::uint32_t zone = 0;                 // a link-local address's interface
    std::uint8_t bits = 0;                  // 32 for IPv4; 48, 64 or 128 for IPv6
    bool v6 = false;
    friend bool operator==(const Prefix&, const Prefix&) = default;
    friend auto operator<=>(const Prefix&, const Prefix&) = default;
};

struct PrefixHash {
    std::size_t operator()(const Prefix& p) const noexcept;
};

// "198.51.100.7", "2001:db8:0:1::9", "2001:db8:0:1::/64", "fe80::/64%2".
[[nodiscard]] std::string to_string(const Prefix& prefix);

class ClientKey {
public:
    ClientKey() = default;
    [[nodiscard]] const Prefix& at(Level level) const { return levels_[static_cast<std::size_t>(level)]; }
    [[nodiscard]] const Prefix& site() const { return at(Level::site); }
    [[nodiscard]] const Prefix& net() const { return at(Level::net); }
    [[nodiscard]] const Prefix& address() const { return at(Level::address); }
    friend bool operator==(const ClientKey&, const ClientKey&) = default;

private:
    friend ClientKey client_key(const std::array<unsigned char, 16>&, std::uint32_t);
    friend ClientKey client_key(const std::array<unsigned char, 4>&);
    std::array<Prefix, level_count> levels_{};
};

struct ClientKeyHash {
    std::size_t operator()(const ClientKey& k) const noexcept { return PrefixHash{}(k.address()); }
};

// From an address's bytes in network order (an IPv4-mapped IPv6 address is
// its IPv4 address; `zone` counts for a link-local address only).
[[nodiscard]] ClientKey client_key(const std::array<unsigned char, 16>& v6, std::uint32_t zone = 0);
[[nodiscard]] ClientKey client_key(const std::array<unsigned char, 4>& v4);
[[nodiscard]] ClientKey client_of(const asio::ip::address& address);
// From text ("198.51.100.7", "2001:db8::7", "fe80::1%2"); none when it is no
// IP address.
[[nodiscard]] std::optional<ClientKey> client_of(std::string_view text);
// The address, as the log names a client.
[[nodiscard]] std::string to_string(const ClientKey& client);

// What each client holds of one resource, counted at every level of its key.
// Not locked: its owner's lock guards it.
class Tally {
public:
    void add(const ClientKey& client, std::size_t n);
    // At most what it holds goes back.
    void remove(const ClientKey& client, std::size_t n);
    [[nodiscard]] std::size_t held() const { return root_.held; }
    [[nodiscard]] std::size_t held(const ClientKey& client, Level level = Level::address) const;
    // How many addresses hold any.
    [[nodiscard]] std::size_t addresses() const { return nodes_[2].size(); }
    // How many prefixes of `level` hold any.
    [[nodiscard]] std::size_t holders(Level level) const { return nodes_[static_cast<std::size_t>(level)].size(); }

    // `client`'s share of `limit` at `level` (its address: its part), with
    // `asker` counted among the holders (for `client` itself: the asker is
    // itself). At every level at least `least`, capped at a quarter of the
    // limit while other clients hold any.
    [[nodiscard]] std::size_t share(const ClientKey& client, Level level, std::size_t limit, std::size_t least = 0,
                                    const ClientKey* asker = nullptr) const;
    // Whether `n` more of `client` stay within its part.
    [[nodiscard]] bool within(const ClientKey& client, std::size_t n, std::size_t limit, std::size_t least = 0) const {
        return held(client) + n <= share(client, Level::address, limit, least);
    }

    // The holding addresses, in the order room is taken from them: the site
    // holding most first, in it the net holding most, in it the address
    // holding most. `visit(client, held)` says whether to go on, and where.
    // At most `budget` addresses are visited, and of one net at most a
    // quarter of them: a decision is bounded, not a scan of every client.
    enum class Next : std::uint8_t { stop, next, next_net };
    void visit(const std::function<Next(const ClientKey&, std::size_t)>& visit, std::size_t budget = 64) const;

private:
    struct Node {
        std::size_t held = 0;
        // Its holding children, most first.
        std::set<std::pair<std::size_t, Prefix>, std::greater<>> children;
    };
    const Node* find(Level level, const Prefix& p) const;
    Node root_;
    std::array<std::unordered_map<Prefix, Node, PrefixHash>, level_count> nodes_;
};

// Buckets of turns at every level of a client's key (a burst, then so many a
// second), for what a client may do only so often: reset streams, start TLS
// handshakes. A take needs a turn of its address's bucket. A prefix whose
// bucket is empty still lets a child of it go that it knows (one that took
// a turn of it lately: an address never seen ranks as its prefix's heaviest
// spender, never ahead of one it knows) and that has spent no more than its
// part of the prefix's burst (the burst divided among the children that
// spent lately, never below the child's own per second); the prefix goes
// into debt for it, by at most one child's burst. So a neighbour's few go on
// beside a host spending all its prefix may, however many addresses it has.
// Not locked: its owner's lock guards it.
class Rates {
public:
    using Clock = std::chrono::steady_clock;
    struct Rate {
        double burst = 0;
        double per_second = 0;  // 0: no bound at this level
    };
    struct Limits {
        std::array<Rate, level_count> levels{};
        std::size_t records = 4096;  // kept per level
    };
    explicit Rates(Limits limits) : limits_(limits) {}

    // The level whose turns `client` may not take one of now; none when it may.
    [[nodiscard]] std::optional<Level> refusal(const ClientKey& client, Clock::time_point now) const;
    // Takes one turn at every level (a bucket may go below zero: turns
    // reserved ahead, or a prefix's debt).
    void spend(const ClientKey& client, Clock::time_point now);
    // refusal(), and spend() when none.
    [[nodiscard]] std::optional<Level> take(const ClientKey& client, Clock::time_point now);
    // One turn back at every level (what was taken for nothing).
    void give_back(const ClientKey& client, Clock::time_point now);
    // What `client`'s bucket at `level` holds now (a full one when unknown).
    [[nodiscard]] double tokens(const ClientKey& client, Level level, Clock::time_point now) const;
    // When `client`'s bucket at `level` has a whole turn (now if it has).
    [[nodiscard]] Clock::time_point turn_at(const ClientKey& client, Level level, Clock::time_point now) const;
    // Whether the prefix knows `client` at `level` (it took a turn lately).
    [[nodiscard]] bool known(const ClientKey& client, Level level) const;
    // A pinned record is never forgotten (a place waits on it).
    void pin(const ClientKey& client, Clock::time_point now);
    void unpin(const ClientKey& client);
    [[nodiscard]] std::size_t records(Level level) const { return tables_[static_cast<std::size_t>(level)].size(); }

private:
    struct Record {
        double tokens = 0;
        Clock::time_point at{};
        std::size_t pins = 0;
        std::size_t children = 0;  // records kept one level narrower
    };
    using Table = std::unordered_map<Prefix, Record, PrefixHash>;
    [[nodiscard]] double left(const Record& r, Level level, Clock::time_point now) const;
    // Made, with its wider prefixes', when missing.
    Record& record(const ClientKey& client, Level level, Clock::time_point now);
    void forget(Level level, Table::iterator it);
    static Prefix parent_of(const Prefix& key, Level level);
    // The children of `client`'s prefix at `level` it keeps records of, `client` counted.
    [[nodiscard]] std::size_t spenders(const ClientKey& client, Level level) const;
    const Limits limits_;
    std::array<Table, level_count> tables_;
};

}  // namespace corvane::web::http
