/*
 * Empties the topology tables that exist and derives their rows again from gateway, LLDP,
 * forwarding, IP neighbour and IP route evidence. The rules read evidence rows and upsert nodes,
 * interfaces and edges through Rules into one shared Graph, which merges by stable key and hands
 * back vector indexes instead of row ids. An Inventory loaded beforehand supplies device labels
 * and interface metadata. LLDP has to run before forwarding, because the links it returns decide
 * which forwarding rows are dropped. Inserts wait until the last rule is done, when Graph::write
 * settles the windows and turns indexes into row ids.
 */
#include "libs/persistence/topology.hpp"

#include "libs/persistence/events.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "libs/persistence/read/evidence.hpp"
#include "libs/persistence/write/evidence.hpp"
#include "libs/records/topology.hpp"
#include "libs/sys/expected.hpp"
#include "libs/text/utf8.hpp"
#include "libs/topology/evidence.hpp"

namespace corvane::persistence::sqlite {

namespace {

// What a neighbour advertises is not bounded on the wire as the projection's
// columns are; an over-long value is cut on a character boundary rather than
// refusing the whole run.
constexpr std::size_t max_advertised_bytes = 1024;

// Identity values pass through here before Rules builds a key from them, so two long values that
// agree in the part kept end up as one node or port.
std::string advertised_text(std::string_view value) { return std::string(text::cut_utf8(value, max_advertised_bytes)); }

// Null stays null, so a text that was not advertised is still distinct from an empty one when it
// reaches an upsert.
std::optional<std::string> advertised_text(std::optional<std::string> value) {
    // The string_view selects the overload above, since a plain std::string would convert to
    // either one. The cut copy is complete before the assignment replaces the text it was read
    // from.
    if (value && value->size() > max_advertised_bytes) value = advertised_text(std::string_view(*value));
    return value;
}

using topology::EvidenceConfidence;

// Children before parents, so the foreign keys never see an orphan.
constexpr std::array<NamedSql, 4> projection_tables{{
    {"topology_edge_evidence", "DELETE FROM topology_edge_evidence"},
    {"topology_edges", "DELETE FROM topology_edges"},
    {"topology_interfaces", "DELETE FROM topology_interfaces"},
    {"topology_nodes", "DELETE FROM topology_nodes"},
}};

// Asks the schema table instead of the table itself, so an absent table gives false and an error
// is left to mean that the query failed.
StoreResult<bool> table_exists(Connection& db, std::string_view name) {
    CORVANE_TRY(Statement * statement, db.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1"));
    CORVANE_TRY_VOID(statement->bind(1, name));
    CORVANE_TRY(bool row, statement->step());
    // step stopped at the first row, so the SELECT may still be open; the reset ends it before the
    // caller deletes from the table.
    statement->reset();
    return row;
}

constexpr std::int64_t max_u32 = std::numeric_limits<std::uint32_t>::max();

// Indexes read from SQLite are tested here before they are narrowed to uint32 for a key. Without
// the test 4294967297 would wrap to 1 and take the key of interface 1. Zero passes, so a rule that
// cannot accept it needs a check of its own.
bool u32_range(std::int64_t value) { return value >= 0 && value <= max_u32; }

// ---------------------------------------------------------------- the graph in memory
//
// Upserts merge into these maps exactly as the table upserts would (first
// kind and identity kept, a later non-NULL text replaces, windows widen,
// activity only rises); rows are written once, in first-upsert order, after
// every rule ran and the windows were aggregated.

struct Window {
    // Milliseconds, as in the first_observed_ms column it is read from and written to.
    std::int64_t first = 0;
    std::int64_t last = 0;
    bool active = false;
};

struct Node {
    std::string key;
    // A view, not a copy, so it has to point at text that outlives the graph; the rules pass
    // string literals.
    std::string_view kind;
    // Set on device nodes. Advertised nodes carry the identity pair below instead, and the
    // collector has neither.
    std::optional<std::int64_t> device_id;
    std::optional<std::string> identity_subtype;
    std::optional<std::string> identity_value;
    std::optional<std::string> display_hint;
    Window window;
    // Set once finalize has given the node a window taken from an edge; until then the window is
    // the merge of the upserts.
    bool touched = false;
};

// Which optionals are filled depends on the kind: a managed interface has an interface_index and
// no port pair, an advertised port has the pair and no index, and a collector interface has just
// its name.
struct Interface {
    std::string key;
    // Position in Graph's node vector, not a row id; write translates it when the interface is
    // inserted.
    std::size_t node = 0;
    std::string_view kind;
    std::optional<std::int64_t> interface_index;
    std::optional<std::string> port_subtype;
    std::optional<std::string> port_value;
    std::optional<std::string> name;
    std::optional<std::string> description;
    Window window;
    bool touched = false;
};

// One enumerator per evidence table. A new one also needs a case in evidence_insert and a column
// for its ids.
enum class Source { gateway, lldp, bridge, qbridge, ip_neighbor, ip_route };

// The source kinds differ in the id column they fill, so a link sets one of the six and leaves the
// others out of the INSERT. The parameters are the same for all: ?1 is the edge row, ?2 the
// evidence row.
constexpr NamedSql evidence_insert(Source source) {
    switch (source) {
        case Source::gateway:
            return {"gateway",
                    "INSERT INTO topology_edge_evidence (edge_id, source_kind, gateway_evidence_id) "
                    "VALUES (?1, 'gateway', ?2)"};
        case Source::lldp:
            return {"lldp",
                    "INSERT INTO topology_edge_evidence (edge_id, source_kind, lldp_evidence_id) "
                    "VALUES (?1, 'lldp', ?2)"};
        case Source::bridge:
            return {"bridge",
                    "INSERT INTO topology_edge_evidence (edge_id, source_kind, bridge_evidence_id) "
                    "VALUES (?1, 'bridge', ?2)"};
        case Source::qbridge:
            return {"qbridge",
                    "INSERT INTO topology_edge_evidence (edge_id, source_kind, qbridge_evidence_id) "
                    "VALUES (?1, 'qbridge', ?2)"};
        case Source::ip_neighbor:
            return {"ip_neighbor",
                    "INSERT INTO topology_edge_evidence (edge_id, source_kind, ip_neighbor_evidence_id) "
                    "VALUES (?1, 'ip_neighbor', ?2)"};
        case Source::ip_route:
            return {"ip_route",
                    "INSERT INTO topology_edge_evidence (edge_id, source_kind, ip_route_evidence_id) "
                    "VALUES (?1, 'ip_route', ?2)"};
    }
    // The enumerators all return above; this ends the path for a value outside them.
    return {};
}

// Keeps the row's own window and confidence instead of merging them on arrival, because finalize
// must know whether any row is active before it can tell which confidences count.
struct EvidenceLink {
    Source source = Source::gateway;
    std::int64_t evidence_id = 0;
    Window window;
    EvidenceConfidence confidence = EvidenceConfidence::unknown;
};

struct Edge {
    std::string key;
    std::string_view kind;
    std::size_t local_node = 0;
    // Null for a route that names no interface; the edge then starts at the node itself.
    std::optional<std::size_t> local_interface;
    std::size_t remote_node = 0;
    // Filled by the LLDP rule, whose rows name the neighbour's port. The other rules know just the
    // remote node and leave it null.
    std::optional<std::size_t> remote_interface;
    // Set for attachments that come from Q-BRIDGE rows, null on other edges.
    std::optional<std::int64_t> vlan_id;
    // A starting value, like the window below; finalize overwrites both from the evidence list
    // before anything is inserted.
    EvidenceConfidence confidence = EvidenceConfidence::unknown;
    Window window{};
    std::vector<EvidenceLink> evidence{};
};

// Example: 10 to 20 inactive, widened with 5 to 15 active, becomes 5 to 20 active. The result is
// one span, so a gap between two sightings is not visible in it.
void widen(Window& into, const Window& with) {
    into.first = std::min(into.first, with.first);
    into.last = std::max(into.last, with.last);
    into.active = into.active || with.active;
}

// The last non-null text wins, which makes the order of the rules and of their rows matter for
// labels. An empty string counts as a text and replaces what is stored.
void keep_new_text(std::optional<std::string>& stored, std::optional<std::string> incoming) {
    if (incoming) stored = std::move(incoming);
}

// Rules refer to nodes and interfaces by vector index, which stays valid while the vectors grow,
// as a pointer or reference would not. Nothing is removed, so an index keeps its meaning until
// write has finished.
class Graph {
public:
    std::size_t node(Node incoming) {
        // Lookup and reservation are one step: a new key is stored with the index its element is
        // about to get, so the push_back has to follow at once. The map copies the key, because
        // incoming is moved from afterwards.
        auto [it, inserted] = node_index_.try_emplace(incoming.key, nodes_.size());
        if (inserted) {
            nodes_.push_back(std::move(incoming));
        } else {
            Node& stored = nodes_[it->second];
            keep_new_text(stored.display_hint, std::move(incoming.display_hint));
            widen(stored.window, incoming.window);
        }
        return it->second;
    }

    // A repeat ignores incoming.node and keeps the parent of the first upsert. Rules derives
    // managed and advertised port keys from the parent's key, so callers should keep passing the
    // node that the key was built from.
    std::size_t interface(Interface incoming) {
        auto [it, inserted] = interface_index_.try_emplace(incoming.key, interfaces_.size());
        if (inserted) {
            interfaces_.push_back(std::move(incoming));
        } else {
            Interface& stored = interfaces_[it->second];
            keep_new_text(stored.name, std::move(incoming.name));
            keep_new_text(stored.description, std::move(incoming.description));
            widen(stored.window, incoming.window);
        }
        return it->second;
    }

    // The edge's endpoints, VLAN and confidence are those of its first upsert.
    void edge(Edge incoming, EvidenceLink link) {
        auto [it, inserted] = edge_index_.try_emplace(incoming.key, edges_.size());
        if (inserted) edges_.push_back(std::move(incoming));
        // The link is added whether the edge is new or known, so no edge is without evidence.
        // finalize relies on that when it calls front().
        edges_[it->second].evidence.push_back(link);
    }

    // The reference points into the vector and may dangle once another node is added, so use it to
    // build a key before the next node upsert. interface_key has the same limit for new
    // interfaces.
    const std::string& node_key(std::size_t node) const { return nodes_[node].key; }
    const std::string& interface_key(std::size_t interface) const { return interfaces_[interface].key; }

    StoreResult<void> write(Connection& db);

private:
    void finalize();

    std::vector<Node> nodes_;
    std::vector<Interface> interfaces_;
    std::vector<Edge> edges_;
    // Stable key to position in the matching vector; map and vector grow together in the upsert
    // methods.
    std::unordered_map<std::string, std::size_t> node_index_;
    std::unordered_map<std::string, std::size_t> interface_index_;
    std::unordered_map<std::string, std::size_t> edge_index_;
};

// An edge's window and activity are its evidence's; its confidence the
// strongest among the active rows, or among all when none is active. Nodes
// and interfaces take theirs from the edges that touch them.
void Graph::finalize() {
    // The first edge to reach a node or interface replaces the window gathered during upserts, and
    // later edges widen it. The outcome therefore rests on the edges' windows alone.
    auto touch = [](Window& window, bool& touched, const Window& edge) {
        if (!touched) {
            window = edge;
            touched = true;
        } else {
            widen(window, edge);
        }
    };
    for (Edge& edge : edges_) {
        // Seeded from the first link, not from a default Window, whose zero would win the min and
        // pin first_observed_ms to 0. Activity starts false and is raised by the loop, which
        // visits the first link too.
        Window window{edge.evidence.front().window.first, edge.evidence.front().window.last, false};
        for (const auto& link : edge.evidence) widen(window, link.window);
        auto confidence = EvidenceConfidence::unknown;
        // window.active already sums up all links, so the comparison keeps the active rows if
        // there are any and otherwise keeps them all. Taking min relies on stronger confidences
        // ordering lower and on unknown being the weakest. A strong but inactive row thus does not
        // lift an edge that has a weaker active one.
        for (const auto& link : edge.evidence)
            if (link.window.active == window.active) confidence = std::min(confidence, link.confidence);
        edge.window = window;
        edge.confidence = confidence;
        touch(nodes_[edge.local_node].window, nodes_[edge.local_node].touched, window);
        touch(nodes_[edge.remote_node].window, nodes_[edge.remote_node].touched, window);
        // Either interface may be missing, while both nodes are present on every edge the rules
        // build.
        for (auto side : {edge.local_interface, edge.remote_interface})
            if (side) touch(interfaces_[*side].window, interfaces_[*side].touched, window);
    }
}

// Fills three consecutive parameters: with first_index 7, ?7 is the first observation, ?8 the last
// and ?9 the activity as 0 or 1. The INSERT must list its columns in the same order.
StoreResult<void> bind_window(Statement* statement, int first_index, const Window& window) {
    CORVANE_TRY_VOID(statement->bind(first_index, window.first));
    CORVANE_TRY_VOID(statement->bind(first_index + 1, window.last));
    return statement->bind(first_index + 2, std::int64_t{window.active ? 1 : 0});
}

// The view borrows from the optional, so the argument has to outlive the use of the result. write
// passes members of the graph's own vectors, which do not change while it runs.
std::optional<std::string_view> view(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return std::string_view(*text);
}

// Inserts parents first: nodes, then interfaces, then edges, with an edge's evidence links right
// after the edge. The first bind or insert that fails returns its error, and nothing here undoes
// the rows already written.
StoreResult<void> Graph::write(Connection& db) {
    finalize();
    // node_ids[i] is the row id of nodes_[i]. This holds because the loop pushes one id per node
    // in vector order, so a loop that skipped a node would shift the ids after it.
    std::vector<std::int64_t> node_ids;
    node_ids.reserve(nodes_.size());
    CORVANE_TRY(Statement * node_insert,
                db.prepare("INSERT INTO topology_nodes (stable_key, kind, device_id, identity_subtype, "
                           "identity_value, display_hint, first_observed_ms, last_observed_ms, active) "
                           "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"));
    for (const Node& node : nodes_) {
        CORVANE_TRY_VOID(node_insert->bind(1, node.key));
        CORVANE_TRY_VOID(node_insert->bind(2, node.kind));
        CORVANE_TRY_VOID(node_insert->bind_optional(3, node.device_id));
        CORVANE_TRY_VOID(node_insert->bind_optional(4, view(node.identity_subtype)));
        CORVANE_TRY_VOID(node_insert->bind_optional(5, view(node.identity_value)));
        CORVANE_TRY_VOID(node_insert->bind_optional(6, view(node.display_hint)));
        CORVANE_TRY_VOID(bind_window(node_insert, 7, node.window));
        CORVANE_TRY_VOID(node_insert->run());
        // Read straight after the insert, because the next insert on this connection changes it.
        node_ids.push_back(db.last_insert_rowid());
    }
    std::vector<std::int64_t> interface_ids;
    interface_ids.reserve(interfaces_.size());
    CORVANE_TRY(Statement * interface_insert,
                db.prepare("INSERT INTO topology_interfaces (node_id, stable_key, kind, interface_index, "
                           "port_subtype, port_value, name, description, first_observed_ms, last_observed_ms, "
                           "active) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)"));
    for (const Interface& interface : interfaces_) {
        // All nodes are in by now, so the graph index can be exchanged for a row id.
        CORVANE_TRY_VOID(interface_insert->bind(1, node_ids[interface.node]));
        CORVANE_TRY_VOID(interface_insert->bind(2, interface.key));
        CORVANE_TRY_VOID(interface_insert->bind(3, interface.kind));
        CORVANE_TRY_VOID(interface_insert->bind_optional(4, interface.interface_index));
        CORVANE_TRY_VOID(interface_insert->bind_optional(5, view(interface.port_subtype)));
        CORVANE_TRY_VOID(interface_insert->bind_optional(6, view(interface.port_value)));
        CORVANE_TRY_VOID(interface_insert->bind_optional(7, view(interface.name)));
        CORVANE_TRY_VOID(interface_insert->bind_optional(8, view(interface.description)));
        CORVANE_TRY_VOID(bind_window(interface_insert, 9, interface.window));
        CORVANE_TRY_VOID(interface_insert->run());
        interface_ids.push_back(db.last_insert_rowid());
    }
    CORVANE_TRY(Statement * edge_insert,
                db.prepare("INSERT INTO topology_edges (stable_key, kind, local_node_id, local_interface_id, "
                           "remote_node_id, remote_interface_id, vlan_id, first_observed_ms, last_observed_ms, "
                           "active, confidence) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)"));
    // Carries a missing interface through as null, so the column becomes NULL instead of naming
    // some other interface. It needs interface_ids complete, hence after the loop above.
    auto interface_id = [&](std::optional<std::size_t> index) {
        return index ? std::optional<std::int64_t>{interface_ids[*index]} : std::optional<std::int64_t>{};
    };
    for (const Edge& edge : edges_) {
        CORVANE_TRY_VOID(edge_insert->bind(1, edge.key));
        CORVANE_TRY_VOID(edge_insert->bind(2, edge.kind));
        CORVANE_TRY_VOID(edge_insert->bind(3, node_ids[edge.local_node]));
        CORVANE_TRY_VOID(edge_insert->bind_optional(4, interface_id(edge.local_interface)));
        CORVANE_TRY_VOID(edge_insert->bind(5, node_ids[edge.remote_node]));
        CORVANE_TRY_VOID(edge_insert->bind_optional(6, interface_id(edge.remote_interface)));
        CORVANE_TRY_VOID(edge_insert->bind_optional(7, edge.vlan_id));
        CORVANE_TRY_VOID(bind_window(edge_insert, 8, edge.window));
        // bind_window has taken parameters 8 to 10, so confidence is 11, matching its place at the
        // end of the column list.
        CORVANE_TRY_VOID(edge_insert->bind(11, topology::to_text(edge.confidence)));
        CORVANE_TRY_VOID(edge_insert->run());
        // Saved before the evidence loop, whose own inserts move last_insert_rowid on; reading it
        // inside the loop would link the second evidence row to the wrong id.
        const std::int64_t edge_id = db.last_insert_rowid();
        for (const auto& link : edge.evidence) {
            // The statement depends on the link's source, so it is asked for per link. edge_insert
            // is used again for the next edge and must stay valid across these calls.
            CORVANE_TRY(Statement * evidence, db.prepare(evidence_insert(link.source).sql));
            CORVANE_TRY_VOID(evidence->bind(1, edge_id));
            CORVANE_TRY_VOID(evidence->bind(2, link.evidence_id));
            CORVANE_TRY_VOID(evidence->run());
        }
    }
    return {};
}

// ---------------------------------------------------------------- inventory the rules consult

struct Device {
    // The shadowing test compares this as plain text with the MACs in forwarding rows, so the two
    // have to be spelled the same way.
    std::string mac_address;
    // The operator's own name, null when none is set. It is kept apart from display_hint, which is
    // also built from the system name and the MAC, because the LLDP rule needs to know whether an
    // operator chose the label.
    std::optional<std::string> display_name;
    std::optional<std::string> display_hint;
};

struct ManagedInterface {
    std::int64_t interface_index = 0;
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::optional<std::string> physical_address;
};

// Changes A to Z and leaves other bytes alone, whatever the locale. It brings a stored physical
// address to lower case for comparison with a normalized MAC.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Filled once by load and then read through a const reference in Rules, so the pointers that
// interface() returns hold for the whole rebuild.
class Inventory {
public:
    // Reads both tables to the end before any rule runs. The LEFT JOIN keeps devices that have no
    // managed identity, with a null system name. The first column that cannot be read fails the
    // load, and with it the rebuild.
    static StoreResult<Inventory> load(Connection& db) {
        Inventory inventory;
        CORVANE_TRY(Statement * devices,
                    db.prepare("SELECT d.id, d.mac_address, d.display_name, m.sys_name FROM devices d "
                               "LEFT JOIN managed_identity_current m ON m.device_id = d.id ORDER BY d.id"));
        for (;;) {
            CORVANE_TRY(bool row, devices->step());
            if (!row) break;
            CORVANE_TRY(std::int64_t id, devices->column_i64(0, "device id"));
            CORVANE_TRY(std::string mac, devices->column_text(1, "device MAC address"));
            CORVANE_TRY(auto display_name, devices->column_optional_text(2, "device display name"));
            CORVANE_TRY(auto sys_name, devices->column_optional_text(3, "device system name"));
            // Has to come before the device is built, since mac is moved from there.
            std::string hint = records::device_display_hint(display_name, sys_name, mac);
            // Empty names and hints become null. Otherwise an empty hint would overwrite a stored
            // label in an upsert, and an empty name would keep the LLDP rule from falling back to
            // the advertised system name.
            Device device{std::move(mac), display_name && !display_name->empty() ? display_name : std::nullopt,
                          hint.empty() ? std::nullopt : std::optional<std::string>{std::move(hint)}};
            // emplace keeps the first row for an id, should the join yield more than one.
            inventory.devices.emplace(id, std::move(device));
        }
        // The sort by interface_index is required, not cosmetic: interface() does a binary search
        // in these lists, and rows are appended in the order they arrive.
        CORVANE_TRY(Statement * interfaces,
                    db.prepare("SELECT device_id, interface_index, name, description, physical_address "
                               "FROM managed_interface_current ORDER BY device_id, interface_index"));
        for (;;) {
            CORVANE_TRY(bool row, interfaces->step());
            if (!row) break;
            CORVANE_TRY(std::int64_t device, interfaces->column_i64(0, "managed interface device"));
            ManagedInterface interface;
            CORVANE_TRY(interface.interface_index, interfaces->column_i64(1, "managed interface index"));
            CORVANE_TRY(interface.name, interfaces->column_optional_text(2, "managed interface name"));
            CORVANE_TRY(interface.description, interfaces->column_optional_text(3, "managed interface description"));
            CORVANE_TRY(interface.physical_address,
                        interfaces->column_optional_text(4, "managed interface physical address"));
            inventory.interfaces[device].push_back(std::move(interface));
        }
        return inventory;
    }

    // Null both for an unknown device and for one without a hint; an upsert then leaves whatever
    // label is already stored.
    std::optional<std::string> hint(std::int64_t device) const {
        auto it = devices.find(device);
        return it == devices.end() ? std::nullopt : it->second.display_hint;
    }

    const ManagedInterface* interface(std::int64_t device, std::int64_t index) const {
        auto it = interfaces.find(device);
        if (it == interfaces.end()) return nullptr;
        // lower_bound finds the first index that is not below the wanted one, so the equality test
        // is still needed. With interfaces 1, 3 and 7, asking for 5 lands on 7 and returns null.
        auto at = std::ranges::lower_bound(it->second, index, {}, &ManagedInterface::interface_index);
        return at != it->second.end() && at->interface_index == index ? &*at : nullptr;
    }

    // The neighbour's port among the remote device's managed interfaces,
    // by the kind of its port identifier; a match of two or more is none.
    StoreResult<std::optional<std::int64_t>> remote_interface_index(std::int64_t device,
                                                                    topology::LldpIdentifierSubtype subtype,
                                                                    std::string_view value) const {
        using S = topology::LldpIdentifierSubtype;
        // An empty result is not an error: the LLDP rule then records the port as an advertised
        // one. Subtypes other than these three are not compared with the inventory.
        if (subtype != S::mac_address && subtype != S::interface_name && subtype != S::locally_assigned)
            return std::optional<std::int64_t>{};
        std::string wanted(value);
        if (subtype == S::mac_address) {
            // A value that normalize_mac rejects fails the call, and so the rebuild, instead of
            // counting as no match. The comparison below relies on the normalized form being lower
            // case.
            CORVANE_TRY(wanted, normalize_mac(value));
        }
        auto it = interfaces.find(device);
        if (it == interfaces.end()) return std::optional<std::int64_t>{};
        const ManagedInterface* found = nullptr;
        // The loop goes on after a match to find out whether a second one makes it ambiguous. If
        // two interfaces are both described as "uplink", a locally assigned identifier "uplink"
        // gives no result. One interface whose name and description both match counts once.
        for (const auto& interface : it->second) {
            // A null name, description or address does not match, not even an empty wanted value.
            bool match = false;
            if (subtype == S::mac_address)
                match = interface.physical_address && ascii_lower(*interface.physical_address) == wanted;
            else if (subtype == S::interface_name)
                match = interface.name == wanted;
            else
                match = interface.name == wanted || interface.description == wanted;
            if (!match) continue;
            if (found) return std::optional<std::int64_t>{};
            found = &interface;
        }
        if (!found) return std::optional<std::int64_t>{};
        // Checked here because project_lldp casts the result to uint32 without a test of its own.
        if (!u32_range(found->interface_index))
            return std::unexpected(store_error("invalid managed interface index in SQLite"));
        return std::optional<std::int64_t>{found->interface_index};
    }

    // Also searched directly by the LLDP rule and the shadowing test, which need more than the
    // hint.
    std::map<std::int64_t, Device> devices;

private:
    // Keyed by device id; each list is in ascending interface_index order.
    std::unordered_map<std::int64_t, std::vector<ManagedInterface>> interfaces;
};

// ---------------------------------------------------------------- rules

struct Rules {
    // Both members are references, so inventory and graph have to outlive the Rules object;
    // rebuild_topology_projection declares them before it.
    const Inventory& inventory;
    Graph& graph;

    // The caller chooses the label. Most rules come in through inventory_node, while the LLDP rule
    // calls this directly for a remote device, where the advertised system name may serve as the
    // label.
    std::size_t device_node(std::int64_t device, std::optional<std::string> hint, const Window& window) {
        return graph.node(
            {records::device_node_key(device), "device", device, std::nullopt, std::nullopt, std::move(hint), window});
    }

    // A device node labelled as the inventory names the device.
    std::size_t inventory_node(std::int64_t device, const Window& window) {
        return device_node(device, inventory.hint(device), window);
    }

    // The bounded value goes into both the key and the stored identity, so the two agree. The hint
    // is cut separately, and a null one leaves an earlier label in place.
    std::size_t advertised_node(std::string_view subtype, std::string_view value, std::optional<std::string> hint,
                                const Window& window) {
        std::string bounded = advertised_text(value);
        return graph.node({records::advertised_node_key(subtype, bounded), "advertised", std::nullopt,
                           std::string(subtype), bounded, advertised_text(std::move(hint)), window});
    }

    // The index must have passed u32_range, because it is narrowed for the key. The node's key is
    // part of the interface key, so index 3 on two devices gives two interfaces. An index the
    // inventory does not know still gets its interface, with null name and description.
    std::size_t managed_interface(std::size_t node, std::int64_t device, std::int64_t index, const Window& window) {
        const ManagedInterface* metadata = inventory.interface(device, index);
        return graph.interface({records::managed_interface_key(key(node), static_cast<std::uint32_t>(index)), node,
                                "managed_interface", index, std::nullopt, std::nullopt,
                                metadata ? metadata->name : std::nullopt,
                                metadata ? metadata->description : std::nullopt, window});
    }

    // For a port known by its advertised identifier instead of by an inventory index. Its name
    // stays null, and the identifier is held in the port pair.
    std::size_t advertised_port(std::size_t node, std::string_view subtype, std::string_view value,
                                std::optional<std::string> description, const Window& window) {
        std::string bounded = advertised_text(value);
        return graph.interface({records::advertised_port_key(key(node), subtype, bounded), node, "advertised_port",
                                std::nullopt, std::string(subtype), bounded, std::nullopt,
                                advertised_text(std::move(description)), window});
    }

    // The remote side shared by the forwarding and IP rules: the named
    // inventory device, else the advertised node of (subtype, value).
    std::size_t remote_node(std::optional<std::int64_t> device, std::string_view subtype, std::string_view value,
                            const Window& window) {
        if (device) return inventory_node(*device, window);
        // With no device to name it, the value serves as identity and label at once.
        return advertised_node(subtype, value, std::string(value), window);
    }

    const std::string& key(std::size_t node) const { return graph.node_key(node); }
};

// Expects three neighbouring columns in the order first, last, active, as the evidence queries
// select them. The column after them is first_column + 3.
StoreResult<Window> read_window(Statement* statement, int first_column) {
    Window window;
    CORVANE_TRY(window.first, statement->column_i64(first_column, "evidence first observation"));
    CORVANE_TRY(window.last, statement->column_i64(first_column + 1, "evidence last observation"));
    CORVANE_TRY(window.active, statement->column_bool(first_column + 2, "evidence activity"));
    return window;
}

// Reads every row of `sql` before any is projected; `row` turns the current
// row into a value.
template <class Row, class Read>
StoreResult<std::vector<Row>> read_rows(Connection& db, std::string_view sql, Read read) {
    // The column numbers used inside `read` follow the order of the SELECT list, so the two have
    // to be changed together.
    CORVANE_TRY(Statement * statement, db.prepare(sql));
    std::vector<Row> rows;
    for (;;) {
        CORVANE_TRY(bool more, statement->step());
        if (!more) break;
        // An error from `read` goes to the caller and discards the rows gathered so far, so a rule
        // does not start on a partial list.
        CORVANE_TRY(Row row, read(statement));
        rows.push_back(std::move(row));
    }
    return rows;
}

// ---------------------------------------------------------------- default routes

StoreResult<void> project_default_routes(Connection& db, Rules& rules) {
    struct Row {
        std::int64_t id;
        std::int64_t family;
        std::string interface, next_hop;
        Window window;
        std::optional<std::int64_t> device;
        std::string resolution;
        std::string confidence;
    };
    CORVANE_TRY(auto rows, read_rows<Row>(db,
                                          "SELECT id, address_family, interface, next_hop, first_observed_ms, "
                                          "last_observed_ms, active, device_id, resolution_status, confidence "
                                          "FROM gateway_evidence ORDER BY id",
                                          [](Statement* st) -> StoreResult<Row> {
                                              Row row;
                                              CORVANE_TRY(row.id, st->column_i64(0, "gateway evidence id"));
                                              CORVANE_TRY(row.family, st->column_i64(1, "gateway address family"));
                                              CORVANE_TRY(row.interface, st->column_text(2, "gateway interface"));
                                              CORVANE_TRY(row.next_hop, st->column_text(3, "gateway next hop"));
                                              CORVANE_TRY(row.window, read_window(st, 4));
                                              CORVANE_TRY(row.device, st->column_optional_i64(7, "gateway device"));
                                              CORVANE_TRY(row.resolution, st->column_text(8, "gateway resolution"));
                                              CORVANE_TRY(row.confidence, st->column_text(9, "gateway confidence"));
                                              return row;
                                          }));
    for (const Row& row : rows) {
        // Skipped before the confidence is parsed, so such a row adds no edge and cannot fail the
        // rebuild through its confidence.
        if (row.resolution == "on_link") continue;
        auto confidence = topology::parse_evidence_confidence(row.confidence);
        if (!confidence) return std::unexpected(store_error("invalid gateway confidence in SQLite"));
        // Default routes all start at one collector node, because its key is a constant; further
        // rows just widen its window.
        const std::size_t collector =
            rules.graph.node({std::string(records::collector_node_key), "collector", std::nullopt, std::nullopt,
                              std::nullopt, std::string(records::collector_display_hint), row.window});
        const std::size_t interface =
            rules.graph.interface({records::collector_interface_key(row.interface), collector, "collector_interface",
                                   std::nullopt, std::nullopt, std::nullopt, row.interface, std::nullopt, row.window});
        // An unresolved next hop becomes an advertised node labelled with its address. Any family
        // other than 4 is treated as IPv6.
        const std::size_t remote =
            row.device ? rules.inventory_node(*row.device, row.window)
                       : rules.advertised_node(row.family == 4 ? "network_address_ipv4" : "network_address_ipv6",
                                               row.next_hop, row.next_hop, row.window);
        // The key holds the interface and the remote node but not the next hop. An IPv4 and an
        // IPv6 row on the same interface that both resolve to device 7 therefore share one edge
        // with two evidence links.
        rules.graph.edge({records::default_route_edge_key(rules.graph.interface_key(interface), rules.key(remote)),
                          "default_route", collector, interface, remote, std::nullopt, std::nullopt},
                         {Source::gateway, row.id, row.window, *confidence});
    }
    return {};
}

// ---------------------------------------------------------------- LLDP

// (lower device id, higher device id, active) of every LLDP row that names
// its remote device, with the neighbours of each (device, active) for the
// shadowing test.
struct LinkSet {
    std::set<std::tuple<std::int64_t, std::int64_t, bool>> links;
    // Holds both directions of each link, so the shadowing test can start from either device
    // without scanning the pairs.
    std::map<std::pair<std::int64_t, bool>, std::set<std::int64_t>> neighbours;

    // add(7, 3, true) stores the pair (3, 7, true), then lists 3 under 7 and 7 under 3. Activity
    // is part of both keys, so an inactive link does not answer a question about an active row.
    void add(std::int64_t a, std::int64_t b, bool active) {
        links.emplace(std::min(a, b), std::max(a, b), active);
        neighbours[{a, active}].insert(b);
        neighbours[{b, active}].insert(a);
    }
    bool holds(std::int64_t a, std::int64_t b, bool active) const {
        return links.contains({std::min(a, b), std::max(a, b), active});
    }
};

// Turns LLDP rows into direct_neighbor edges and returns the device links that project_forwarding
// needs. A subtype or confidence that does not parse fails the rebuild instead of dropping the
// row.
StoreResult<LinkSet> project_lldp(Connection& db, Rules& rules) {
    struct Row {
        std::int64_t id, advertising;
        std::string local_subtype, local_value;
        std::optional<std::int64_t> local_index;
        std::string chassis_subtype, chassis_value, port_subtype, port_value;
        std::optional<std::int64_t> remote_device;
        std::optional<std::string> system_name, port_description;
        Window window;
        std::string confidence;
    };
    CORVANE_TRY(auto rows,
                read_rows<Row>(db,
                               "SELECT id, advertising_device_id, local_port_subtype, local_port_value, "
                               "local_interface_index, remote_chassis_subtype, remote_chassis_value, "
                               "remote_port_subtype, remote_port_value, remote_device_id, remote_system_name, "
                               "remote_port_description, first_observed_ms, last_observed_ms, active, confidence "
                               "FROM lldp_neighbor_evidence ORDER BY id",
                               [](Statement* st) -> StoreResult<Row> {
                                   Row row;
                                   CORVANE_TRY(row.id, st->column_i64(0, "LLDP evidence id"));
                                   CORVANE_TRY(row.advertising, st->column_i64(1, "LLDP advertising device"));
                                   CORVANE_TRY(row.local_subtype, st->column_text(2, "LLDP local port subtype"));
                                   CORVANE_TRY(row.local_value, st->column_text(3, "LLDP local port"));
                                   CORVANE_TRY(row.local_index, st->column_optional_i64(4, "LLDP local interface"));
                                   CORVANE_TRY(row.chassis_subtype, st->column_text(5, "LLDP chassis subtype"));
                                   CORVANE_TRY(row.chassis_value, st->column_text(6, "LLDP chassis"));
                                   CORVANE_TRY(row.port_subtype, st->column_text(7, "LLDP remote port subtype"));
                                   CORVANE_TRY(row.port_value, st->column_text(8, "LLDP remote port"));
                                   CORVANE_TRY(row.remote_device, st->column_optional_i64(9, "LLDP remote device"));
                                   CORVANE_TRY(row.system_name, st->column_optional_text(10, "LLDP system name"));
                                   CORVANE_TRY(row.port_description,
                                               st->column_optional_text(11, "LLDP port description"));
                                   CORVANE_TRY(row.window, read_window(st, 12));
                                   CORVANE_TRY(row.confidence, st->column_text(15, "LLDP confidence"));
                                   return row;
                               }));
    // Filled in a pass of its own over all rows, so it also holds links whose rows the loop below
    // skips.
    LinkSet links;
    for (const Row& row : rows)
        if (row.remote_device) links.add(row.advertising, *row.remote_device, row.window.active);

    for (const Row& row : rows) {
        CORVANE_TRY(auto local_subtype, read::parse_lldp_subtype(row.local_subtype));
        CORVANE_TRY(auto chassis_subtype, read::parse_lldp_subtype(row.chassis_subtype));
        CORVANE_TRY(auto port_subtype, read::parse_lldp_subtype(row.port_subtype));
        auto confidence = topology::parse_evidence_confidence(row.confidence);
        if (!confidence) return std::unexpected(store_error("invalid LLDP confidence in SQLite"));
        // Node and port keys take the parsed subtype written back as text, the same text that is
        // later handed to advertised_node and advertised_port.
        const auto local_subtype_text = topology::to_text(local_subtype);
        const auto chassis_subtype_text = topology::to_text(chassis_subtype);
        const auto port_subtype_text = topology::to_text(port_subtype);

        // Every key first: a port that hears its own LLDPDU would give an
        // edge from an interface to itself, which the edge table refuses.
        const std::string local_node_key = records::device_node_key(row.advertising);
        // Has to precede the cast in the next statement; rules.managed_interface narrows the same
        // value again further down.
        if (row.local_index && !u32_range(*row.local_index))
            return std::unexpected(store_error("invalid LLDP local interface index in SQLite"));
        const std::string local_interface_key =
            row.local_index
                ? records::managed_interface_key(local_node_key, static_cast<std::uint32_t>(*row.local_index))
                : records::advertised_port_key(local_node_key, local_subtype_text, row.local_value);
        const std::string remote_node_key = row.remote_device
                                                ? records::device_node_key(*row.remote_device)
                                                : records::advertised_node_key(chassis_subtype_text, row.chassis_value);
        // Stays null when the row names no remote device or when its port does not match exactly
        // one inventory interface. The remote port is then keyed and stored as an advertised port.
        std::optional<std::int64_t> remote_index;
        if (row.remote_device) {
            CORVANE_TRY(remote_index,
                        rules.inventory.remote_interface_index(*row.remote_device, port_subtype, row.port_value));
        }
        const std::string remote_interface_key =
            remote_index ? records::managed_interface_key(remote_node_key, static_cast<std::uint32_t>(*remote_index))
                         : records::advertised_port_key(remote_node_key, port_subtype_text, row.port_value);
        const std::string a = records::endpoint_text(local_node_key, local_interface_key);
        const std::string b = records::endpoint_text(remote_node_key, remote_interface_key);
        // Nothing has been upserted for this row yet, so skipping it leaves no node or interface
        // behind without an edge. Moving the upserts above this test would break that.
        if (a == b) continue;

        const std::size_t local_node = rules.inventory_node(row.advertising, row.window);
        const std::size_t local_interface =
            row.local_index
                ? rules.managed_interface(local_node, row.advertising, *row.local_index, row.window)
                : rules.advertised_port(local_node, local_subtype_text, row.local_value, std::nullopt, row.window);
        std::size_t remote_node = 0;
        if (row.remote_device) {
            // The operator's name for the device wins over what the neighbour
            // advertises.
            auto found = rules.inventory.devices.find(*row.remote_device);
            // May still be null, which keeps an earlier label. The choice is not final either: a
            // later upsert that brings a hint, such as inventory_node in the forwarding or IP
            // rules, replaces it.
            std::optional<std::string> hint = found != rules.inventory.devices.end() && found->second.display_name
                                                  ? found->second.display_name
                                                  : row.system_name;
            remote_node = rules.device_node(*row.remote_device, std::move(hint), row.window);
        } else {
            remote_node = rules.advertised_node(chassis_subtype_text, row.chassis_value, row.system_name, row.window);
        }
        // remote_index is looked up just for rows with a remote_device, so when it is set the
        // device can be dereferenced as well.
        const std::size_t remote_interface =
            remote_index ? rules.managed_interface(remote_node, *row.remote_device, *remote_index, row.window)
                         : rules.advertised_port(remote_node, port_subtype_text, row.port_value, row.port_description,
                                                 row.window);
        // The advertiser is not always the local side of the edge: is_local_endpoint decides from
        // the two endpoint texts. Node and interface have to swap together, or an interface would
        // be stored against the wrong node.
        const bool advertiser_local = records::is_local_endpoint(a, b);
        Edge edge{records::direct_neighbor_edge_key(a, b),
                  "direct_neighbor",
                  advertiser_local ? local_node : remote_node,
                  advertiser_local ? local_interface : remote_interface,
                  advertiser_local ? remote_node : local_node,
                  advertiser_local ? remote_interface : local_interface,
                  std::nullopt};
        rules.graph.edge(std::move(edge), {Source::lldp, row.id, row.window, *confidence});
    }
    return links;
}

// ---------------------------------------------------------------- forwarding

struct ForwardingRow {
    std::int64_t id = 0;
    std::int64_t advertising = 0;
    std::string mac;
    std::int64_t interface_index = 0;
    // Pairs a bridge row with its Q-BRIDGE twin in project_forwarding; it is not written to the
    // projection.
    std::int64_t bridge_port = 0;
    std::optional<std::int64_t> remote_device;
    // Null in bridge rows, whose query does not select the column.
    std::optional<std::int64_t> vlan_id;
    Window window;
    std::string confidence;
};

// Both forwarding queries list the same first ten columns, 0 to 9. Column 10 exists in the
// Q-BRIDGE query alone, so with_vlan has to match the SQL it is used with.
StoreResult<ForwardingRow> read_forwarding(Statement* st, bool with_vlan) {
    ForwardingRow row;
    CORVANE_TRY(row.id, st->column_i64(0, "forwarding evidence id"));
    CORVANE_TRY(row.advertising, st->column_i64(1, "forwarding advertising device"));
    CORVANE_TRY(row.mac, st->column_text(2, "forwarding endpoint MAC address"));
    CORVANE_TRY(row.interface_index, st->column_i64(3, "forwarding interface index"));
    CORVANE_TRY(row.bridge_port, st->column_i64(4, "forwarding bridge port"));
    CORVANE_TRY(row.remote_device, st->column_optional_i64(5, "forwarding remote device"));
    CORVANE_TRY(row.window, read_window(st, 6));
    CORVANE_TRY(row.confidence, st->column_text(9, "forwarding confidence"));
    if (with_vlan) {
        CORVANE_TRY(row.vlan_id, st->column_optional_i64(10, "forwarding VLAN"));
    }
    return row;
}

// (switch, MAC, active) to the interfaces it is seen on: the index behind the
// shadowing test.
using Sightings = std::map<std::tuple<std::int64_t, std::string_view, bool>, std::set<std::int64_t>>;

// A switch's sighting of M through port P is shadowed when an LLDP neighbour
// D of the switch is also seen through P, and D sees M on a port of its own
// that does not lead back to the switch: M hangs further down, at D.
bool bridge_row_is_shadowed(const ForwardingRow& row, const Sightings& sightings, const Inventory& inventory,
                            const LinkSet& links) {
    // Without the switch's own MAC it cannot be told which of a neighbour's ports leads back to
    // it. Returning false keeps the attachment, as it does wherever information is lacking.
    auto own = inventory.devices.find(row.advertising);
    if (own == inventory.devices.end()) return false;
    const std::string& own_mac = own->second.mac_address;
    auto neighbours = links.neighbours.find({row.advertising, row.window.active});
    if (neighbours == links.neighbours.end()) return false;
    // Looks up sightings in the row's own activity state, so an active row is not shadowed by what
    // was seen in inactive ones. Null means the device has no such sighting.
    auto seen = [&](std::int64_t device, std::string_view mac) -> const std::set<std::int64_t>* {
        auto it = sightings.find({device, mac, row.window.active});
        return it == sightings.end() ? nullptr : &it->second;
    };
    for (std::int64_t neighbour : neighbours->second) {
        // An LLDP row that names its own advertiser as the remote device lists that device among
        // its own neighbours.
        if (neighbour == row.advertising) continue;
        auto device = inventory.devices.find(neighbour);
        if (device == inventory.devices.end()) continue;
        const auto* towards_neighbour = seen(row.advertising, device->second.mac_address);
        // The neighbour must be seen on the very interface where the MAC was seen; one behind
        // another port says nothing about this row.
        if (!towards_neighbour || !towards_neighbour->contains(row.interface_index)) continue;
        const auto* back = seen(neighbour, own_mac);
        // A neighbour that does not see the switch gives no return port to compare with, so it
        // settles nothing.
        if (!back || back->empty()) continue;
        const auto* endpoint = seen(neighbour, row.mac);
        if (!endpoint) continue;
        // Example: switch 1 sees M and neighbour 2 on port 5, while neighbour 2 sees switch 1 on
        // port 24 and M on port 3. Port 3 does not lead back, so the row is shadowed. Had
        // neighbour 2 seen M on 24 alone, this neighbour would not shadow it.
        for (std::int64_t port : *endpoint)
            if (!back->contains(port)) return true;
    }
    return false;
}

// The caller must have checked the interface index and the VLAN range. The VLAN goes into the edge
// key as well as the column, so one MAC on one port in VLANs 10 and 20 gives two edges. The remote
// interface is null because a forwarding row gives a MAC and no port at the far end.
void project_attachment(Rules& rules, const ForwardingRow& row, std::optional<std::uint16_t> vlan,
                        EvidenceConfidence confidence, Source source) {
    const std::size_t local_node = rules.inventory_node(row.advertising, row.window);
    const std::size_t local_interface =
        rules.managed_interface(local_node, row.advertising, row.interface_index, row.window);
    const std::size_t remote = rules.remote_node(row.remote_device, "mac_address", row.mac, row.window);
    rules.graph.edge(
        {records::endpoint_attachment_edge_key(rules.graph.interface_key(local_interface), rules.key(remote), vlan),
         "endpoint_attachment", local_node, local_interface, remote, std::nullopt,
         vlan ? std::optional<std::int64_t>{*vlan} : std::nullopt},
        {source, row.id, row.window, confidence});
}

StoreResult<void> project_forwarding(Connection& db, Rules& rules, const LinkSet& links) {
    CORVANE_TRY(auto bridge_rows,
                read_rows<ForwardingRow>(db,
                                         "SELECT id, advertising_device_id, endpoint_mac_address, interface_index, "
                                         "bridge_port, remote_device_id, first_observed_ms, last_observed_ms, active, "
                                         "confidence FROM bridge_forwarding_evidence "
                                         "WHERE interface_index IS NOT NULL ORDER BY id",
                                         [](Statement* st) { return read_forwarding(st, false); }));
    // Only Q-BRIDGE rows that project (one VLAN and a known interface) are
    // read; they alone may stand in for their BRIDGE-MIB twin.
    CORVANE_TRY(auto vlan_rows,
                read_rows<ForwardingRow>(db,
                                         "SELECT id, advertising_device_id, endpoint_mac_address, interface_index, "
                                         "bridge_port, remote_device_id, first_observed_ms, last_observed_ms, active, "
                                         "confidence, vlan_id FROM vlan_forwarding_evidence "
                                         "WHERE interface_index > 0 AND vlan_id IS NOT NULL ORDER BY id",
                                         [](Statement* st) { return read_forwarding(st, true); }));

    // The string views point into vlan_rows, so that vector must not change while the set is in
    // use.
    std::set<std::tuple<std::int64_t, std::string_view, std::int64_t, bool>> twins;
    for (const auto& row : vlan_rows) twins.emplace(row.advertising, row.mac, row.bridge_port, row.window.active);
    // Holds pointers into bridge_rows, which is not modified after it has been read.
    std::vector<std::pair<const ForwardingRow*, EvidenceConfidence>> list;
    for (const auto& row : bridge_rows) {
        // A bridge row gives way when a VLAN row has the same device, MAC, bridge port and
        // activity. An inactive VLAN row therefore does not replace an active bridge row.
        if (twins.contains({row.advertising, row.mac, row.bridge_port, row.window.active})) continue;
        auto confidence = topology::parse_evidence_confidence(row.confidence);
        if (!confidence) return std::unexpected(store_error("invalid bridge confidence in SQLite"));
        list.emplace_back(&row, *confidence);
    }
    // Built from the whole list before the loop below skips anything. Rows for a linked
    // neighbour's own MAC are dropped there, yet they are what the shadowing test looks up to
    // learn which port leads to that neighbour. The MAC views borrow from bridge_rows.
    Sightings sightings;
    for (const auto& [row, confidence] : list)
        sightings[{row->advertising, row->mac, row->window.active}].insert(row->interface_index);

    for (const auto& [row, confidence] : list) {
        if (row->remote_device) {
            // The switch has seen one of its own addresses; an attachment would lead from the
            // device to itself.
            if (*row->remote_device == row->advertising) continue;
            // An LLDP link between the two devices stands for this connection. It has to be in the
            // same activity state, so an old inactive link does not hide an active forwarding row.
            if (links.holds(row->advertising, *row->remote_device, row->window.active)) continue;
        }
        if (bridge_row_is_shadowed(*row, sightings, rules.inventory, links)) continue;
        // Comes after the skips, so a bad index matters just for a row that would be projected.
        // Zero needs its own test because this query filters NULL but not 0.
        if (!u32_range(row->interface_index) || row->interface_index == 0)
            return std::unexpected(store_error("invalid bridge interface index in SQLite"));
        project_attachment(rules, *row, std::nullopt, confidence, Source::bridge);
    }

    // VLAN rows go through the same self and link skips but not the shadowing test, whose
    // sightings are made from bridge rows.
    for (const auto& row : vlan_rows) {
        if (row.remote_device) {
            if (*row.remote_device == row.advertising) continue;
            if (links.holds(row.advertising, *row.remote_device, row.window.active)) continue;
        }
        if (!u32_range(row.interface_index))
            return std::unexpected(store_error("invalid VLAN forwarding interface index"));
        // The upper bound is the largest uint16, so the cast below keeps the value. The query has
        // already excluded NULL, which is why vlan_id is dereferenced without a test.
        if (*row.vlan_id < 1 || *row.vlan_id > 65535) return std::unexpected(store_error("invalid VLAN ID"));
        auto confidence = topology::parse_evidence_confidence(row.confidence);
        if (!confidence) return std::unexpected(store_error("invalid VLAN confidence"));
        project_attachment(rules, row, static_cast<std::uint16_t>(*row.vlan_id), *confidence, Source::qbridge);
    }
    return {};
}

// ---------------------------------------------------------------- IP neighbours and routes

StoreResult<void> project_ip(Connection& db, Rules& rules) {
    struct Neighbour {
        std::int64_t id, advertising, interface_index;
        std::string address;
        std::optional<std::int64_t> remote_device;
        Window window;
        std::string confidence;
    };
    // The comparison also drops rows whose neighbor_state is NULL, since SQL does not treat an
    // unknown result as true.
    CORVANE_TRY(auto neighbours,
                read_rows<Neighbour>(db,
                                     "SELECT id, advertising_device_id, interface_index, network_address, "
                                     "remote_device_id, first_observed_ms, last_observed_ms, active, confidence "
                                     "FROM ip_neighbor_evidence WHERE neighbor_state != 'incomplete' ORDER BY id",
                                     [](Statement* st) -> StoreResult<Neighbour> {
                                         Neighbour row;
                                         CORVANE_TRY(row.id, st->column_i64(0, "IP neighbor evidence id"));
                                         CORVANE_TRY(row.advertising, st->column_i64(1, "IP neighbor device"));
                                         CORVANE_TRY(row.interface_index, st->column_i64(2, "IP neighbor interface"));
                                         CORVANE_TRY(row.address, st->column_text(3, "IP neighbor address"));
                                         CORVANE_TRY(row.remote_device,
                                                     st->column_optional_i64(4, "IP neighbor remote device"));
                                         CORVANE_TRY(row.window, read_window(st, 5));
                                         CORVANE_TRY(row.confidence, st->column_text(8, "IP neighbor confidence"));
                                         return row;
                                     }));
    for (const auto& row : neighbours) {
        // An entry that resolves to the device itself would give an edge back to its own node. It
        // is skipped before the checks below, so it cannot fail the rebuild through them.
        if (row.remote_device && *row.remote_device == row.advertising) continue;
        if (!u32_range(row.interface_index)) return std::unexpected(store_error("invalid IP neighbor interface index"));
        auto confidence = topology::parse_evidence_confidence(row.confidence);
        if (!confidence) return std::unexpected(store_error("invalid IP neighbor confidence"));
        const std::size_t local_node = rules.inventory_node(row.advertising, row.window);
        const std::size_t local_interface =
            rules.managed_interface(local_node, row.advertising, row.interface_index, row.window);
        const std::size_t remote = rules.remote_node(row.remote_device, "network_address", row.address, row.window);
        // Two addresses that resolve to one remote device behind the same interface share this
        // edge and add a link each. An unresolved address leads to an advertised node keyed by
        // that address.
        rules.graph.edge(
            {records::routed_neighbor_edge_key(rules.graph.interface_key(local_interface), rules.key(remote)),
             "routed_neighbor", local_node, local_interface, remote, std::nullopt, std::nullopt},
            {Source::ip_neighbor, row.id, row.window, *confidence});
    }

    struct Route {
        std::int64_t id, advertising, prefix_length;
        std::string destination, next_hop;
        std::optional<std::int64_t> interface_index, next_hop_device;
        Window window;
        std::string confidence;
    };
    // Default routes are left out by the query. Both conditions must hold for that, so an
    // unspecified destination with a prefix length above 0 still comes through.
    CORVANE_TRY(auto routes,
                read_rows<Route>(db,
                                 "SELECT id, advertising_device_id, destination, prefix_length, next_hop, "
                                 "interface_index, next_hop_device_id, first_observed_ms, last_observed_ms, active, "
                                 "confidence FROM ip_route_evidence "
                                 "WHERE NOT (destination IN ('0.0.0.0','::') AND prefix_length=0) ORDER BY id",
                                 [](Statement* st) -> StoreResult<Route> {
                                     Route row;
                                     CORVANE_TRY(row.id, st->column_i64(0, "IP route evidence id"));
                                     CORVANE_TRY(row.advertising, st->column_i64(1, "IP route device"));
                                     CORVANE_TRY(row.destination, st->column_text(2, "IP route destination"));
                                     CORVANE_TRY(row.prefix_length, st->column_i64(3, "IP route prefix length"));
                                     CORVANE_TRY(row.next_hop, st->column_text(4, "IP route next hop"));
                                     CORVANE_TRY(row.interface_index, st->column_optional_i64(5, "IP route interface"));
                                     CORVANE_TRY(row.next_hop_device,
                                                 st->column_optional_i64(6, "IP route next hop device"));
                                     CORVANE_TRY(row.window, read_window(st, 7));
                                     CORVANE_TRY(row.confidence, st->column_text(10, "IP route confidence"));
                                     return row;
                                 }));
    for (const auto& row : routes) {
        auto confidence = topology::parse_evidence_confidence(row.confidence);
        if (!confidence) return std::unexpected(store_error("invalid route confidence"));
        // Comes after the confidence check, so a route that points back at its own device must
        // still have a confidence that parses.
        if (row.next_hop_device && *row.next_hop_device == row.advertising) continue;
        const std::size_t local_node = rules.inventory_node(row.advertising, row.window);
        // NULL (as the writer stores it) and 0 both mean the route names no
        // interface.
        std::optional<std::size_t> local_interface;
        if (row.interface_index && *row.interface_index != 0) {
            if (!u32_range(*row.interface_index)) return std::unexpected(store_error("invalid route interface index"));
            local_interface = rules.managed_interface(local_node, row.advertising, *row.interface_index, row.window);
        }
        // Used in the edge key and, where there is no next hop, as the identity of the remote
        // node. Destination D with length 24 becomes D/24, distinct from D/16.
        const std::string prefix = fmt::format("{}/{}", row.destination, row.prefix_length);
        std::size_t remote = 0;
        // Tried from the best known to the least: the resolved device, then the next hop address
        // as an advertised node, and for an empty next hop the destination prefix itself.
        if (row.next_hop_device) {
            remote = rules.inventory_node(*row.next_hop_device, row.window);
        } else if (!row.next_hop.empty()) {
            remote = rules.advertised_node("network_address", row.next_hop, row.next_hop, row.window);
        } else {
            remote = rules.advertised_node("network_prefix", prefix, prefix, row.window);
        }
        // Taken after this row's last node and interface upsert, because the reference points into
        // the graph's vectors and a new element could move them. Without an interface the node's
        // key stands in for it.
        const std::string& local_key =
            local_interface ? rules.graph.interface_key(*local_interface) : rules.key(local_node);
        // The prefix in the key keeps routes apart that share an interface and a next hop: two
        // prefixes through one router give two edges to the same remote node.
        rules.graph.edge({records::stable_key("routed_path", {local_key, rules.key(remote), prefix}), "routed_path",
                          local_node, local_interface, remote, std::nullopt, std::nullopt},
                         {Source::ip_route, row.id, row.window, *confidence});
    }
    return {};
}

}  // namespace

// Old rows are deleted first and no transaction is opened here, so a later failure returns with
// the deletes already done. A caller that wants the old projection back on error has to hold a
// transaction around the call.
StoreResult<void> rebuild_topology_projection(Connection& db, std::uint64_t now_ms) {
    // The time is not written (every window comes from the evidence); checked
    // so that a time SQLite cannot hold fails the same way whatever the
    // evidence holds.
    CORVANE_TRY_VOID(to_i64(now_ms));
    bool projection = false;
    for (const auto& table : projection_tables) {
        CORVANE_TRY(bool exists, table_exists(db, table.name));
        // An absent table is passed over, and one that exists is enough to make the rebuild go on.
        if (!exists) continue;
        projection = true;
        CORVANE_TRY(Statement * statement, db.prepare(table.sql));
        CORVANE_TRY_VOID(statement->run());
    }
    // With none of the tables there is nothing to fill, so this succeeds without reading any
    // evidence.
    if (!projection) return {};

    CORVANE_TRY(Inventory inventory, Inventory::load(db));
    Graph graph;
    Rules rules{inventory, graph};
    // The order of the four rules also settles row order and labels: the first upsert of a key
    // fixes its place, and a text from a later rule replaces an earlier one.
    CORVANE_TRY_VOID(project_default_routes(db, rules));
    CORVANE_TRY(LinkSet links, project_lldp(db, rules));
    CORVANE_TRY_VOID(project_forwarding(db, rules, links));
    CORVANE_TRY_VOID(project_ip(db, rules));
    // The rules above read evidence and change memory alone, so an error in one of them returns
    // before a single projection row is inserted.
    return graph.write(db);
}

}  // namespace corvane::persistence::sqlite
