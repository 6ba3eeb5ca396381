/*
 * Turns an IP address, or a host on a local link, into a key of three nested prefixes, and keeps a
 * tree of how much of a resource is held under each. Keys are built first; a tally then finds or
 * makes one node per level, in a hash table per level, linked upward by parent pointers. A charge
 * starts at the address node and climbs to the root, so a node's count is the sum of its
 * children's. Queries multiply the numbers of holders down the levels into a divisor and compare
 * counts with the limit. Re-sorting children whose counts merely changed is put off until the
 * ordered walk that picks who gives way.
 */
#include "web/http/clients.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <iterator>
#include <vector>

#include <fmt/format.h>

namespace corvane::web::http {

// Mixes in every field that equality compares, so prefixes differing only in zone, kind or link
// usually land apart.
std::size_t PrefixHash::operator()(const Prefix& p) const noexcept {
    std::uint64_t h = 0xcbf29ce484222325ull ^ (std::uint64_t{p.bits} << 8) ^ (p.v6 ? 1u : 0u);
    for (unsigned char b : p.bytes) h = (h ^ b) * 0x100000001b3ull;
    h = (h ^ p.zone) * 0x100000001b3ull;
    // One byte of kind and six of link take 56 bits, so the shifts push nothing out of the 64-bit
    // word.
    std::uint64_t link = static_cast<std::uint64_t>(p.kind);
    for (unsigned char b : p.link) link = (link << 8) | b;
    h = (h ^ link) * 0x100000001b3ull;
    // Folds high bits into the low ones, which matter most when a table picks its bucket.
    return static_cast<std::size_t>(h ^ (h >> 29));
}

namespace {

// Tests the ten bits of fe80::/10: the second byte may run from 0x80 to 0xbf, so febf:: passes and
// fec0:: does not.
bool link_local(const std::array<unsigned char, 16>& v6) { return v6[0] == 0xfe && (v6[1] & 0xc0) == 0x80; }

}  // namespace

std::string to_string(const Prefix& prefix) {
    if (prefix.kind == PrefixKind::host) {
        const auto& m = prefix.link;
        return fmt::format("host {:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}%{}", m[0], m[1], m[2], m[3], m[4], m[5],
                           prefix.zone);
    }
    std::array<char, INET6_ADDRSTRLEN> text{};
    if (!prefix.v6) {
        inet_ntop(AF_INET, prefix.bytes.data(), text.data(), text.size());
        return text.data();
    }
    inet_ntop(AF_INET6, prefix.bytes.data(), text.data(), text.size());
    std::string out = text.data();
    if (prefix.bits < 128) out += fmt::format("/{}", prefix.bits);
    // A host's addresses carry its interface: it says so itself.
    if (prefix.zone != 0 && link_local(prefix.bytes)) out += fmt::format("%{}", prefix.zone);
    return out;
}

namespace {

// Copies whole bytes only, so `bits` must be a multiple of 8: 48 copies 6 bytes, 64 copies 8. The
// rest stay zero, which lets two addresses of one prefix compare and hash equal.
Prefix cut(const std::array<unsigned char, 16>& bytes, std::uint8_t bits, std::uint32_t zone) {
    Prefix p{.zone = zone, .bits = bits, .v6 = true};
    std::copy_n(bytes.begin(), bits / 8, p.bytes.begin());
    return p;
}

bool has_link(const Prefix& p) { return p.link != std::array<unsigned char, 6>{}; }

}  // namespace

ClientKey client_key(const std::array<unsigned char, 16>& v6, std::uint32_t zone) {
    constexpr std::array<unsigned char, 12> mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(mapped.begin(), mapped.end(), v6.begin()))
        return client_key(std::array<unsigned char, 4>{v6[12], v6[13], v6[14], v6[15]});
    // fe80::/64 is every link's: only its interface tells two links apart.
    if (!link_local(v6)) zone = 0;
    ClientKey key;
    key.levels_[0] = cut(v6, 48, zone);
    key.levels_[1] = cut(v6, 64, zone);
    key.levels_[2] = cut(v6, 128, zone);
    return key;
}

ClientKey client_key(const std::array<unsigned char, 4>& v4) {
    Prefix p{.bits = 32};
    std::copy(v4.begin(), v4.end(), p.bytes.begin());
    ClientKey key;
    // The same prefix at all three levels keeps the tree at one depth for both families; below the
    // site such a client has no siblings.
    key.levels_.fill(p);
    return key;
}

ClientKey client_of(const asio::ip::address& address) {
    if (address.is_v4()) return client_key(address.to_v4().to_bytes());
    const auto v6 = address.to_v6();
    return client_key(v6.to_bytes(), static_cast<std::uint32_t>(v6.scope_id()));
}

std::optional<ClientKey> client_of(std::string_view text) {
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(std::string(text), ec);
    if (ec) return std::nullopt;
    return client_of(address);
}

// Site and net become the same host prefix, so all addresses of one host share a single node at
// each of those levels. The address keeps its own bytes but takes the host's zone and link, so the
// same address seen from another host is a different key.
ClientKey client_of(const asio::ip::address& address, const LinkHost& host) {
    auto key = client_of(address);
    const Prefix whole{.zone = host.ifindex, .kind = PrefixKind::host, .link = host.mac};
    Prefix own = key.address();
    own.zone = host.ifindex;
    own.link = host.mac;
    key.levels_ = {whole, whole, own};
    return key;
}

std::string to_string(const ClientKey& client) {
    if (client.site().kind != PrefixKind::host) return to_string(client.address());
    return fmt::format("{} of {}", to_string(client.address()), to_string(client.site()));
}

// Must give exactly the prefix the key builders put one level up, or look-ups by it would miss.
// The link is tested before the family, since a host's address goes to its host and not to a /64:
// the host prefix rebuilt here has zero bytes and bits, as in client_of.
Prefix wider(const Prefix& prefix, Level level) {
    if (level == Level::site || prefix.kind == PrefixKind::host) return prefix;
    if (has_link(prefix)) return Prefix{.zone = prefix.zone, .kind = PrefixKind::host, .link = prefix.link};
    if (!prefix.v6) return prefix;
    return cut(prefix.bytes, level == Level::address ? 64 : 48, prefix.zone);
}

// ------------------------------------------------------------------ Tally

Tally& Tally::operator=(Tally&& other) noexcept {
    if (this == &other) return *this;
    root_ = std::exchange(other.root_, Node{});
    nodes_ = std::exchange(other.nodes_, {});
    holding_ = std::exchange(other.holding_, {});
    moved_ = std::exchange(other.moved_, {});
    // The root is a member, so its address differs in the new tally and the sites must point to
    // it. Deeper nodes live in the tables, whose elements keep their addresses when moved, so
    // other parent pointers, entries and places still hold.
    for (auto& [prefix, site] : nodes_[0]) site.parent = &root_;
    return *this;
}

// A node kept only by a place holds nothing and counts as absent here, so it is no holder in any
// share.
const Tally::Node* Tally::find(Level level, const Prefix& p) const {
    const auto& table = nodes_[static_cast<std::size_t>(level)];
    const auto it = table.find(p);
    return it == table.end() || it->second.held == 0 ? nullptr : &it->second;
}

// Pointers to nodes may be kept because an unordered_map does not move its elements when it
// rehashes. Above the address level the stored key is that of whichever client came first, so only
// its prefixes down to this level describe the node.
Tally::Node& Tally::node(const ClientKey& client, std::size_t level, Node& parent) {
    const auto& key = client.at(static_cast<Level>(level));
    auto [it, made] = nodes_[level].try_emplace(key);
    if (made) {
        it->second.parent = &parent;
        it->second.level = level;
        it->second.key = client;
    }
    return it->second;
}

void Tally::erase_if_unused(Node& node) {
    if (node.held > 0 || node.places > 0 || !node.children.empty()) return;
    const auto level = node.level;
    nodes_[level].erase(node.key.at(static_cast<Level>(level)));
}

Tally::Place Tally::place(const ClientKey& client) {
    Place out;
    Node* parent = &root_;
    // Widest first, since each new node needs its parent. Counting the place at every level keeps
    // the whole chain alive even at zero held.
    for (std::size_t l = 0; l < level_count; ++l) {
        auto& n = node(client, l, *parent);
        ++n.places;
        out.nodes_[l] = &n;
        parent = &n;
    }
    return out;
}

void Tally::release(Place& place) {
    if (!place) return;
    // Narrowest first, so a parent is not erased while a child still points to it.
    for (std::size_t l = level_count; l-- > 0;) {
        --place.nodes_[l]->places;
        erase_if_unused(*place.nodes_[l]);
    }
    // An emptied place tests false, so releasing it again does nothing.
    place = Place{};
}

// A node that begins or ends holding enters or leaves its parent's children
// at once (their number divides shares); one whose count only changed takes
// its new place at the next walk (settle).
void Tally::change(Node& address, std::size_t n, bool more) {
    // Clamping at the address is enough for all levels, because each wider count includes it:
    // taking 5 from an address that holds 3 takes 3 everywhere, and no count wraps below zero.
    if (!more) n = std::min(n, address.held);
    if (n == 0) return;
    root_.held = more ? root_.held + n : root_.held - n;
    for (Node* node = &address; node != &root_;) {
        Node* parent = node->parent;
        auto& children = parent->children;
        const bool was = node->held > 0;
        node->held = more ? node->held + n : node->held - n;
        if (was && node->held > 0) {
            // Queued once only; later changes just update the count, and the entry keeps its old
            // one, so the set's order stays valid meanwhile.
            if (node->moved == unmoved) {
                node->moved = moved_.size();
                moved_.push_back(node);
            }
        } else if (was) {
            // Must come before the erase: a node left in the queue would make settle use an entry
            // that is gone.
            unmove(*node);
            children.erase(node->entry);
            --holding_[node->level];
        } else {
            node->entry = children.insert(Entry{node->held, node->key.at(static_cast<Level>(node->level)), node}).first;
            ++holding_[node->level];
        }
        node = parent;
    }
    // Unused nodes go in a second pass, once all counts are updated. The parent is read first
    // because the node may be freed.
    if (!more)
        for (Node* node = &address; node != &root_;) {
            Node* parent = node->parent;
            erase_if_unused(*node);
            node = parent;
        }
}

// Fills the gap with the last queued node, so removal takes constant time. The node's own mark is
// reset last, as it may itself be that last one.
void Tally::unmove(Node& node) {
    if (node.moved == unmoved) return;
    Node* last = moved_.back();
    moved_[node.moved] = last;
    last->moved = node.moved;
    moved_.pop_back();
    node.moved = unmoved;
}

// Moved, not freed; the hint only spares the search when it stays put.
void Tally::settle() const {
    for (Node* node : moved_) {
        auto& children = node->parent->children;
        const auto hint = std::next(node->entry);
        auto entry = children.extract(node->entry);
        // A set's elements are const while inside it; the count can be changed only in the
        // extracted handle.
        entry.value().held = node->held;
        node->entry = children.insert(hint, std::move(entry));
        node->moved = unmoved;
    }
    moved_.clear();
}

void Tally::add(const Place& place, std::size_t n) {
    if (place) change(*place.nodes_[level_count - 1], n, true);
}

void Tally::remove(const Place& place, std::size_t n) {
    if (place) change(*place.nodes_[level_count - 1], n, false);
}

void Tally::add(const ClientKey& client, std::size_t n) {
    // Without this, a zero charge would make nodes that change leaves at once, with nothing to
    // erase them.
    if (n == 0) return;
    Node* parent = &root_;
    for (std::size_t l = 0; l < level_count; ++l) parent = &node(client, l, *parent);
    change(*parent, n, true);
}

void Tally::remove(const ClientKey& client, std::size_t n) {
    // Only the address is looked up; the wider levels follow from parent pointers. An unknown
    // client changes nothing.
    auto it = nodes_[level_count - 1].find(client.address());
    if (it != nodes_[level_count - 1].end()) change(it->second, n, false);
}

std::size_t Tally::held(const ClientKey& client, Level level) const {
    const auto* node = find(level, client.at(level));
    return node ? node->held : 0;
}

// The limit's divisor at each level: the holders under the same wider
// prefix, the client's own and the asker's counted when they hold nothing
// yet. Products of counts: exact in a long double's 64-bit mantissa.
std::array<long double, level_count> Tally::divisors(const ClientKey& client, const ClientKey& asker,
                                                     Among among) const {
    // With 2 sites holding, 3 nets in the client's site and 1 address in its net, the divisors are
    // 2, 6 and 6: of a limit of 120 the site may hold 60, the net and the address 20 each.
    std::array<long double, level_count> out{};
    long double divisor = 1;
    // The one more comes at one level, beside the prefix it shrinks most:
    // the fewest holders of a level where the client holds.
    std::size_t fewest = 0;
    const Node* parent = &root_;
    for (std::size_t l = 0; l < level_count; ++l) {
        const auto lv = static_cast<Level>(l);
        // Below a level where the client holds nothing there is no parent, so the count starts at
        // zero and the client itself makes it one.
        std::size_t holders = parent ? parent->children.size() : 0;
        const Node* mine = find(lv, client.at(lv));
        if (!mine) ++holders;
        // The asker thins a level only when both share the next wider prefix; a stranger from
        // another site counts among the sites alone.
        const bool asker_under = l == 0 || asker.at(static_cast<Level>(l - 1)) == client.at(static_cast<Level>(l - 1));
        if (asker_under && !(asker.at(lv) == client.at(lv)) && !find(lv, asker.at(lv))) ++holders;
        holders = std::max<std::size_t>(holders, 1);
        divisor *= static_cast<long double>(holders);
        // One more beside a prefix that is its wider one's only child by
        // construction (an IPv4 address, a host) is no one.
        const bool own_level = l == 0 || !(client.at(lv) == client.at(static_cast<Level>(l - 1)));
        // With 4 sites, 2 nets and 3 addresses, `fewest` goes 4, 2, 2: the plain divisors 4, 8 and
        // 24 become 4/4*5 = 5, 8/2*3 = 12 and 24/2*3 = 36.
        if (among == Among::holders_and_one_more && own_level && mine && (fewest == 0 || holders < fewest))
            fewest = holders;
        // The divisor is a multiple of `fewest`: exact.
        out[l] = fewest ? divisor / static_cast<long double>(fewest) * static_cast<long double>(fewest + 1) : divisor;
        parent = mine;
    }
    return out;
}

double Tally::share(const ClientKey& client, Level level, std::size_t limit, const ClientKey* asker) const {
    const auto d = divisors(client, asker ? *asker : client);
    return static_cast<double>(static_cast<long double>(limit) / d[static_cast<std::size_t>(level)]);
}

bool Tally::over(const ClientKey& client, Level level, std::size_t limit, const ClientKey* asker) const {
    const auto d = divisors(client, asker ? *asker : client);
    // Multiplies instead of dividing, so no rounding decides a close case: with limit 100 and
    // divisor 3, holding 33 gives 99 and is within, 34 gives 102 and is over.
    return static_cast<long double>(held(client, level)) * d[static_cast<std::size_t>(level)] >
           static_cast<long double>(limit);
}

std::optional<Level> Tally::past(const ClientKey& client, std::size_t n, std::size_t limit, Among among) const {
    const auto d = divisors(client, client, among);
    for (std::size_t l = 0; l < level_count; ++l) {
        const auto lv = static_cast<Level>(l);
        // Two sites hold and the limit is 90: a site at 40 asking 10 more gives 50 * 2 = 100, so
        // the answer is the site level, before net or address is tried.
        if (static_cast<long double>(held(client, lv) + n) * d[l] > static_cast<long double>(limit)) return lv;
    }
    return std::nullopt;
}

// Checks the address level alone, unlike past: it can be true while other addresses have put the
// client's site over its share.
bool Tally::within_part(const ClientKey& client, std::size_t n, std::size_t limit) const {
    const auto d = divisors(client, client);
    return static_cast<long double>(held(client) + n) * d[level_count - 1] <= static_cast<long double>(limit);
}

double Tally::times_part(const ClientKey& client, std::size_t n, std::size_t limit) const {
    const auto d = divisors(client, client);
    // Exactly 1 means the address would just fill its part; a zero limit counts as 1 to avoid
    // dividing by zero.
    return static_cast<double>(static_cast<long double>(held(client) + n) * d[level_count - 1] /
                               static_cast<long double>(std::max<std::size_t>(limit, 1)));
}

// Under an over prefix `node` of `level`, whose share is the limit divided
// by `divisor`: its addresses in their order (see give_way). True: stop.
bool Tally::walk(const Node& node, std::size_t level, long double divisor, std::size_t limit, bool over_only,
                 const Offer& offer) const {
    const auto over = [&](std::size_t held, long double d) {
        return static_cast<long double>(held) * d > static_cast<long double>(limit);
    };
    // An address is offered only when its being over matches `over_only`, so two calls, one with
    // each value, split the addresses between them.
    if (level + 1 == level_count)
        return over_only == over(node.held, divisor) &&
               offer(node.key, static_cast<double>(static_cast<long double>(node.held) * divisor /
                                                   static_cast<long double>(std::max<std::size_t>(limit, 1))));
    // Only holding children divide the share; the asker is not added, since give_way walks only
    // prefixes it does not belong to.
    const long double d = divisor * static_cast<long double>(node.children.size());
    for (const auto& child : node.children) {
        // Children most first: past the first within its share, none is over.
        if (over_only && !over(child.held, d)) break;
        if (walk(*child.node, level + 1, d, limit, over_only, offer)) return true;
    }
    return false;
}

// `offer` runs while loops stand on the children sets, so it must not charge or release this
// tally: a removal could erase the entry in use. Callers note the clients and act afterwards.
void Tally::give_way(const ClientKey& asker, std::size_t limit, bool over_only, const Offer& offer) const {
    // Needed first, as the early breaks below rely on children sorted by their present counts.
    settle();
    // Siblings share the asker's divisor at each level. With limit 100, sites holding 60 and 40
    // and an asker with nothing, the divisor is 3: 180 and 120 both pass 100, so both are walked.
    const auto d = divisors(asker, asker);
    const Node* parent = &root_;
    for (std::size_t l = 0; l < level_count && parent; ++l) {
        const auto lv = static_cast<Level>(l);
        const auto& mine = asker.at(lv);
        for (const auto& child : parent->children) {
            if (static_cast<long double>(child.held) * d[l] <= static_cast<long double>(limit)) break;
            // The asker's own prefix is not walked whole; the next round looks inside it, at the
            // siblings one level down.
            if (child.prefix == mine) continue;
            if (walk(*child.node, l, d[l], limit, over_only, offer)) return;
        }
        // Null when the asker holds nothing here, which ends the loop: there are no holders beside
        // it further down.
        parent = find(lv, mine);
    }
}

}  // namespace corvane::web::http
