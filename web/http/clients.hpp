#pragma once
// Who a client of the console is, and how what its clients share is divided
// among them: the one model every rule that refuses, cuts or makes a client
// wait asks. A client is an address within its prefixes, widest first: its
// site (an IPv6 /48, one host or customer), its net (the /64, one LAN
// segment; a link-local address's with its interface) and the address; an
// IPv4 address is its own prefix at every level. A peer on one of the
// console's own links is keyed by its host instead (its link-layer address,
// from the kernel's neighbour table) at the site and net levels: a host may
// answer for any free address of its subnet, so it counts once.
//
// A resource is divided level by level, as a CPU among groups of tasks:
// among the sites holding any (the asker counted), a site's share among its
// nets, a net's among its addresses, so spreading over addresses shrinks no
// one else's share. Exact, with no floor: the parts add up to the limit.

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
#include <vector>

#include "libs/sys/link_host.hpp"

namespace corvane::web::http {

namespace asio = boost::asio;

enum class Level : std::uint8_t { site = 0, net = 1, address = 2 };
inline constexpr std::size_t level_count = 3;

using sys::LinkHost;

enum class PrefixKind : std::uint8_t {
    ip,    // an address or a prefix of addresses
    host,  // a host on one of the console's links (`link` on interface `zone`)
};

// One level of a client's key: a prefix of its address, or its host.
struct Prefix {
    std::array<unsigned char, 16> bytes{};  // past `bits`, zero
    std::uint32_t zone = 0;                 // a link-local address's interface; a host's
    std::uint8_t bits = 0;                  // 32 for IPv4; 48, 64 or 128 for IPv6
    bool v6 = false;
    PrefixKind kind = PrefixKind::ip;
    // A host's link-layer address, at every level of its key (its addresses
    // are its own, whoever else once spoke from them); zero otherwise.
    std::array<unsigned char, 6> link{};
    friend bool operator==(const Prefix&, const Prefix&) = default;
    friend auto operator<=>(const Prefix&, const Prefix&) = default;
};

struct PrefixHash {
    std::size_t operator()(const Prefix& p) const noexcept;
};

// "2001:db8:0:1::/64", "fe80::/64%2", "host 02:00:00:00:00:01%3".
[[nodiscard]] std::string to_string(const Prefix& prefix);

class ClientKey {
public:
    ClientKey() = default;
    [[nodiscard]] const Prefix& at(Level level) const { return levels_[static_cast<std::size_t>(level)]; }
    [[nodiscard]] const Prefix& site() const { return at(Level::site); }
    [[nodiscard]] const Prefix& net() const { return at(Level::net); }
    [[nodiscard]] const Prefix& address() const { return at(Level::address); }
    // An IPv4 address off the console's links: one prefix at every level.
    [[nodiscard]] bool one_prefix() const { return site() == address(); }
    friend bool operator==(const ClientKey&, const ClientKey&) = default;

private:
    friend ClientKey client_key(const std::array<unsigned char, 16>&, std::uint32_t);
    friend ClientKey client_key(const std::array<unsigned char, 4>&);
    friend ClientKey client_of(const asio::ip::address&, const LinkHost&);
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
[[nodiscard]] ClientKey client_of(const asio::ip::address& address, const LinkHost& host);
// From text ("198.51.100.7", "fe80::1%2"); none when it is no IP address.
[[nodiscard]] std::optional<ClientKey> client_of(std::string_view text);
// The address, as the log names a client, with its host when it has one:
// "198.51.100.7 of host 02:00:00:00:00:01%3".
[[nodiscard]] std::string to_string(const ClientKey& client);
// One level wider than `prefix` at `level` (a site's is itself): an IPv4
// address's is itself, a host's address's the host.
[[nodiscard]] Prefix wider(const Prefix& prefix, Level level);

// What each client holds of one resource, at every level of its key. Not
// locked: its owner's lock guards it. With N holders each may keep its 1/N;
// a newcomer finds room with whoever holds more than its 1/(N+1).
class Tally {
    struct Node;

public:
    Tally() = default;
    // Moved whole: its nodes stay where they are (places into it hold).
    Tally(Tally&& other) noexcept { *this = std::move(other); }
    Tally& operator=(Tally&& other) noexcept;

    // A client's nodes, kept by whoever charges it often (no look-ups); they
    // stay until release().
    class Place {
    public:
        Place() = default;
        explicit operator bool() const { return nodes_[0] != nullptr; }

    private:
        friend class Tally;
        std::array<Node*, level_count> nodes_{};
    };
    [[nodiscard]] Place place(const ClientKey& client);
    void release(Place& place);
    void add(const Place& place, std::size_t n);
    // At most what it holds goes back.
    void remove(const Place& place, std::size_t n);

    void add(const ClientKey& client, std::size_t n);
    void remove(const ClientKey& client, std::size_t n);
    [[nodiscard]] std::size_t held() const { return root_.held; }
    [[nodiscard]] std::size_t held(const ClientKey& client, Level level = Level::address) const;
    // How many addresses, or prefixes of `level`, hold any.
    [[nodiscard]] std::size_t addresses() const { return holding_[level_count - 1]; }
    [[nodiscard]] std::size_t holders(Level level) const { return holding_[static_cast<std::size_t>(level)]; }

    // At its address level a share is its part; `asker` (none: the client
    // itself) is counted among the holders.
    [[nodiscard]] double share(const ClientKey& client, Level level, std::size_t limit,
                               const ClientKey* asker = nullptr) const;
    [[nodiscard]] bool over(const ClientKey& client, Level level, std::size_t limit,
                            const ClientKey* asker = nullptr) const;
    // Among whom a share is divided: those holding and the asker, or those
    // holding and one more client, wherever it comes, for what is not given
    // back when another comes (a holder then leaves room for one yet to come).
    enum class Among : std::uint8_t { holders_and_asker, holders_and_one_more };
    // The widest level at which `n` more of `client` would pass its share:
    // the one place that says whether a client is within its share.
    [[nodiscard]] std::optional<Level> past(const ClientKey& client, std::size_t n, std::size_t limit,
                                            Among among = Among::holders_and_asker) const;
    [[nodiscard]] bool within(const ClientKey& client, std::size_t n, std::size_t limit,
                              Among among = Among::holders_and_asker) const {
        return !past(client, n, limit, among);
    }
    // Within its own part whatever its neighbours hold: none can take from it.
    [[nodiscard]] bool within_part(const ClientKey& client, std::size_t n, std::size_t limit) const;
    [[nodiscard]] double times_part(const ClientKey& client, std::size_t n, std::size_t limit) const;

    // The addresses that give way to `asker`: from its widest level, the
    // prefixes beside its own over their share, holding most first, and in
    // each its addresses, most over their parts first; `over_only`: only
    // those (an over prefix has one: parts add up), else only the others.
    // `offer` gets how many times its part the address holds and says
    // whether to stop. A logarithm for each prefix passed, not a scan.
    using Offer = std::function<bool(const ClientKey& client, double times_part)>;
    void give_way(const ClientKey& asker, std::size_t limit, bool over_only, const Offer& offer) const;

private:
    // Children most first, the prefix breaking ties: every run orders alike.
    struct Entry {
        std::size_t held;
        Prefix prefix;
        Node* node;
    };
    struct MostFirst {
        bool operator()(const Entry& a, const Entry& b) const {
            return a.held != b.held ? a.held > b.held : b.prefix < a.prefix;
        }
    };
    using Children = std::set<Entry, MostFirst>;
    static constexpr std::size_t unmoved = ~std::size_t{0};
    struct Node {
        std::size_t held = 0;
        std::size_t places = 0;  // places holding it
        Node* parent = nullptr;
        std::size_t level = 0;
        ClientKey key;                // the client that made it (its address's, at the address level)
        Children children;            // those holding any
        Children::iterator entry{};   // its own among its parent's children, while it holds any
        std::size_t moved = unmoved;  // where it stands in moved_, while its entry waits
    };
    // Puts moved_'s entries in place before any walk: each walk sees it exact.
    void settle() const;
    void unmove(Node& node);
    const Node* find(Level level, const Prefix& p) const;
    Node& node(const ClientKey& client, std::size_t level, Node& parent);
    void erase_if_unused(Node& node);
    void change(Node& address, std::size_t n, bool more);
    [[nodiscard]] std::array<long double, level_count> divisors(const ClientKey& client, const ClientKey& asker,
                                                                Among among = Among::holders_and_asker) const;
    bool walk(const Node& node, std::size_t level, long double divisor, std::size_t limit, bool over_only,
              const Offer& offer) const;
    Node root_;
    std::array<std::unordered_map<Prefix, Node, PrefixHash>, level_count> nodes_;
    std::array<std::size_t, level_count> holding_{};
    // Nodes whose entries hold an older count, each moved once at the next
    // walk however often it changed: a charge costs no search.
    mutable std::vector<Node*> moved_;
};

}  // namespace corvane::web::http
