// Human layouts of the control responses: tab-separated tables with an
// upper-case header, fixed-width label blocks, "-" for an absent value.

#include <fmt/format.h>

#include <numeric>

#include "libs/json/record.hpp"
#include "libs/sys/overloaded.hpp"
#include "libs/text/quote.hpp"
#include "src/control/output.hpp"

namespace corvane::output::human {

namespace {

using records::UnixMs;

// Takes the word from the JSON library's enum text, so no second table of enum words has to be
// kept in step here.
template <class E>
std::string name(E e) {
    return std::string(json::enum_text(e));
}

std::string b(bool v) { return v ? "true" : "false"; }

// Only an absent value becomes "-". A string that is present but empty prints as an empty cell.
std::string opt(const std::optional<std::string>& v) { return v ? clean(*v) : "-"; }

// A present zero prints as "0", which keeps it apart from an absent value.
template <class N>
std::string opt_num(const std::optional<N>& v) {
    return v ? fmt::format("{}", *v) : "-";
}

// Cleans the items but not the separator. An empty list gives an empty string, not "-", so a
// caller that wants the dash has to add it.
std::string join(const std::vector<std::string>& items, std::string_view sep) {
    std::string s;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) s += sep;
        s += clean(items[i]);
    }
    return s;
}

// Gathers the whole answer in one string. The layout functions only append to it, and nothing is
// written out until the caller of text prints the result.
class Out {
public:
    // Values go in as arguments and never as the format itself, so braces in a device name are
    // printed as they stand.
    template <class... A>
    void line(fmt::format_string<A...> f, A&&... a) {
        fmt::format_to(std::back_inserter(s), f, std::forward<A>(a)...);
        s += '\n';
    }
    // Joins the cells with tabs and ends the line, without escaping. Free text has to be cleaned
    // by the caller first, since a tab or newline inside a cell would add a column or a row.
    void row(const std::vector<std::string>& cells) {
        for (std::size_t i = 0; i < cells.size(); ++i) {
            if (i > 0) s += '\t';
            s += cells[i];
        }
        s += '\n';
    }
    // Adds no line end, so the table headers passed to it carry their own.
    void raw(std::string_view t) { s += t; }
    std::string s;
};

// A known name wins over the status. Without a name, two statuses have their own label and the
// rest read as "Unknown".
std::string vendor_label(const records::DeviceVendor& v) {
    if (v.name) return clean(*v.name);
    if (v.status == "multicast") return "Multicast";
    if (v.status == "locally_administered") return "Private/randomized";
    return "Unknown";
}

std::string state(bool active) { return active ? "active" : "stale"; }

// The cells have to stay in the order of the header, ten of each; nothing checks that they match.
void devices(Out& o, const std::vector<records::DeviceSummary>& list) {
    o.raw("ID\tNAME\tROLE\tMONITORING\tSTATE\tADDRESS\tMAC\tVENDOR\tTAGS\tLAST SEEN (MS)\n");
    for (const auto& d : list)
        o.row({fmt::format("{}", d.id), opt(d.display_name), name(d.role), name(d.monitoring_level),
               d.reachable ? "online" : "offline", opt(d.current_address), clean(d.mac_address), vendor_label(d.vendor),
               join(d.tags, ","), fmt::format("{}", d.last_seen_ms)});
}

// Section headings are printed even without data. Absent optional sections, an empty value list
// and an empty adjacency list show "-" below, while addresses, managed interfaces and current OIDs
// show the bare heading.
void device(Out& o, const records::DeviceDetail& d) {
    const auto& s = d.device;
    o.line("ID:             {}", s.id);
    o.line("MAC:            {}", clean(s.mac_address));
    o.line("Management UI:  {}", opt(d.management_url));
    o.line("Vendor:         {}", vendor_label(s.vendor));
    o.line("Name:           {}", opt(s.display_name));
    o.line("Reachable:      {}", b(s.reachable));
    o.line("SNMP available: {}", b(s.snmp_available));
    o.line("First seen:     {}", d.first_seen_ms);
    o.line("Last seen:      {}", s.last_seen_ms);
    o.line("Pinned:         {}", b(d.pinned));
    o.line("Role:           {}", name(s.role));
    o.line("Monitoring:     {}", name(s.monitoring_level));
    o.line("Tags:           {}", join(s.tags, ", "));
    o.line("Notes:          {}", opt(d.notes));
    o.line("Addresses:");
    for (const auto& a : d.addresses)
        o.line("  {} on {}{}", clean(a.address), clean(a.interface), a.current ? " (current)" : "");
    o.line("Managed identity:");
    if (!d.managed_identity) {
        o.line("  -");
    } else {
        const auto& m = *d.managed_identity;
        o.line("  sysName:     {}", opt(m.sys_name));
        o.line("  sysObjectID: {}", opt(m.sys_object_id));
        o.line("  sysDescr:    {}", opt(m.sys_description));
        o.line("  sysLocation: {}", opt(m.sys_location));
        o.line("  sysContact:  {}", opt(m.sys_contact));
    }
    o.line("Managed interfaces:");
    for (const auto& i : d.managed_interfaces) {
        // Prefers the interface name, then its description, then "-".
        std::string label = i.name ? clean(*i.name) : i.description ? clean(*i.description) : "-";
        o.line("  {} {} type={} admin={} oper={} physical={}", i.interface_index, label, i.interface_type,
               name(i.admin_status), name(i.operational_status), opt(i.physical_address));
    }
    o.line("Vendor profile:");
    if (!d.vendor_profile) {
        o.line("  -");
    } else {
        const auto& p = *d.vendor_profile;
        o.line("  Profile:       {}", clean(p.profile_name));
        // "partial" tells the reader that the values listed below may not be the whole set.
        o.line("  Collection:    {}", p.complete ? "complete" : "partial");
        o.line("  sysObjectID:   {}", clean(p.sys_object_id));
        o.line("  Matched prefix: {}", clean(p.matched_prefix));
        o.line("  Bundle:        {}", clean(p.bundle_sha256));
        o.line("  Observed (ms): {}", p.observed_at_ms);
        o.line("  Values:");
        if (p.values.empty()) o.line("    -");
        for (const auto& v : p.values)
            o.line("    {} = {} [{}::{} {} {}]", clean(v.label), clean(v.value), clean(v.module), clean(v.symbol),
                   clean(v.mode), clean(v.oid));
    }
    o.line("Expected attachment:");
    if (!d.expected_attachment) {
        o.line("  -");
    } else {
        const auto& a = *d.expected_attachment;
        o.line("  Bridge device: {}", a.advertising_device_id);
        o.line("  ifIndex:       {}", a.interface_index);
        o.line("  VLAN:          {}", opt_num(a.vlan_id));
        o.line("  Source:        {}", clean(a.source_kind));
        // The order of the tests matters: an active move event hides the established state, so an
        // attachment with both reads "moved". With neither it is still "stabilizing".
        o.line("  State:         {}", a.active_move_event_id ? "moved"
                                      : a.established_at_ms  ? "established"
                                                             : "stabilizing");
        o.line("  Observations:  {}", a.consecutive_observations);
    }
    o.line("Expected LLDP adjacencies:");
    if (d.expected_lldp_adjacencies.empty()) o.line("  -");
    for (const auto& e : d.expected_lldp_adjacencies) {
        // An active condition is shown by its own kind and takes precedence over "established", as
        // a move does for the attachment above.
        std::string st = e.active_condition_kind ? clean(*e.active_condition_kind)
                         : e.established_at_ms   ? "established"
                                                 : "stabilizing";
        o.line("  ifIndex {} {}:{} -> device {} {}:{} state={} observations={}", e.local_interface_index,
               clean(e.local_port_subtype), clean(e.local_port_value), e.expected_remote_device_id,
               clean(e.remote_port_subtype), clean(e.remote_port_value), st, e.consecutive_observations);
    }
    o.line("Current OIDs:");
    for (const auto& v : d.current_oids) o.line("  {} = {}", clean(v.oid), clean(v.value));
}

void gateways(Out& o, const std::vector<records::GatewayEvidence>& list) {
    // The family column puts "IPv" before the number, so 4 reads "IPv4". A gateway that is not
    // tied to a device shows "-" under DEVICE.
    o.raw("STATE\tFAMILY\tINTERFACE\tNEXT HOP\tMETRIC\tRESOLUTION\tCONFIDENCE\tDEVICE\tLAST OBSERVED (MS)\n");
    for (const auto& g : list)
        o.row({state(g.active), fmt::format("IPv{}", g.address_family), clean(g.interface), clean(g.next_hop),
               fmt::format("{}", g.metric), name(g.resolution), name(g.confidence), opt_num(g.device_id),
               fmt::format("{}", g.last_observed_ms)});
}

void neighbors(Out& o, const std::vector<records::LldpNeighborRecord>& list) {
    o.raw(
        "STATE\tLOCAL DEVICE\tLOCAL PORT\tIFINDEX\tREMOTE CHASSIS\tREMOTE PORT\tREMOTE DEVICE\tRESOLUTION\t"
        "MANAGEMENT ADDRESSES\tLAST OBSERVED (MS)\n");
    for (const auto& n : list) {
        // The addresses are copied uncleaned because join cleans each of them. The row tests for
        // an empty list itself, as join would leave the cell blank.
        std::vector<std::string> addresses;
        for (const auto& a : n.management_addresses) addresses.push_back(a.canonical_value);
        o.row({state(n.active), fmt::format("{}", n.advertising_device_id),
               name(n.local_port_subtype) + ":" + clean(n.local_port_value), opt_num(n.local_interface_index),
               name(n.remote_chassis_subtype) + ":" + clean(n.remote_chassis_value),
               name(n.remote_port_subtype) + ":" + clean(n.remote_port_value), opt_num(n.remote_device_id),
               name(n.remote_resolution), addresses.empty() ? "-" : join(addresses, ","),
               fmt::format("{}", n.last_observed_ms)});
    }
}

void forwarding(Out& o, const std::vector<records::BridgeForwardingRecord>& list) {
    o.raw(
        "STATE\tBRIDGE DEVICE\tMAC\tBRIDGE PORT\tIFINDEX\tDEVICE\tRESOLUTION\tFDB STATUS\tCONFIDENCE\t"
        "LAST OBSERVED (MS)\n");
    // Device and ifIndex are optional here, so an endpoint seen on a bridge port but not matched
    // to a device still gets its row, with "-" in those cells.
    for (const auto& f : list)
        o.row({state(f.active), fmt::format("{}", f.advertising_device_id), clean(f.endpoint_mac_address),
               fmt::format("{}", f.bridge_port), opt_num(f.interface_index), opt_num(f.remote_device_id),
               name(f.remote_resolution), name(f.fdb_status), name(f.confidence),
               fmt::format("{}", f.last_observed_ms)});
}

// Finds the node by a linear search. An advertised node is named by subtype and value, with
// "unknown" for a missing part; others use the display hint or else the stable key. An id that is
// not among the nodes is printed as the bare number, so the edge still shows where it leads.
std::string node_label(const records::TopologyGraph& g, std::int64_t id) {
    for (const auto& n : g.nodes) {
        if (n.id != id) continue;
        if (n.kind == records::TopologyNodeKind::advertised)
            return fmt::format("advertised:{}:{}", n.identity_subtype ? clean(*n.identity_subtype) : "unknown",
                               n.identity_value ? clean(*n.identity_value) : "unknown");
        return clean(n.display_hint ? *n.display_hint : n.stable_key);
    }
    return fmt::format("{}", id);
}

// Unlike a node, an interface that is absent and one that is not in the graph both print "-", so
// the two cases look alike in the table.
std::string interface_label(const records::TopologyGraph& g, const std::optional<std::int64_t>& id) {
    if (!id) return "-";
    for (const auto& i : g.interfaces) {
        if (i.id != *id) continue;
        // There is no default case, so a new kind can be flagged by the compiler. A value outside
        // these three would leave the switch, and the search would end at "-".
        switch (i.kind) {
            case records::TopologyInterfaceKind::collector_interface: return clean(i.name ? *i.name : i.stable_key);
            case records::TopologyInterfaceKind::managed_interface: {
                // With index 7 and name eth0 the label is "ifIndex:7:eth0", without the name
                // "ifIndex:7", and without the index "ifIndex:?:eth0".
                std::string index = i.interface_index ? fmt::format("{}", *i.interface_index) : "?";
                return i.name ? fmt::format("ifIndex:{}:{}", index, clean(*i.name)) : fmt::format("ifIndex:{}", index);
            }
            case records::TopologyInterfaceKind::advertised_port:
                return fmt::format("advertised:{}:{}", i.port_subtype ? clean(*i.port_subtype) : "unknown",
                                   i.port_value ? clean(*i.port_value) : "unknown");
        }
    }
    return "-";
}

void graph(Out& o, const records::TopologyGraph& g) {
    o.raw(
        "STATE\tKIND\tLOCAL NODE\tLOCAL PORT\tREMOTE NODE\tREMOTE PORT\tVLAN\tCONFIDENCE\tCONFIRMATION\t"
        "EVIDENCE\tLAST OBSERVED (MS)\n");
    // Each edge runs two node and two interface searches over the full lists, so the work grows
    // with the edges times the size of the graph. A truncated evidence count gets a plus sign: 20
    // becomes "20+".
    for (const auto& e : g.edges)
        o.row({state(e.active), name(e.kind), node_label(g, e.local_node_id), interface_label(g, e.local_interface_id),
               node_label(g, e.remote_node_id), interface_label(g, e.remote_interface_id), opt_num(e.vlan_id),
               name(e.confidence), name(e.confirmation),
               fmt::format("{}{}", e.evidence_count, e.evidence_truncated ? "+" : ""),
               fmt::format("{}", e.last_observed_ms)});
}

void scans(Out& o, const std::vector<records::ScanRunSummary>& list) {
    o.raw("ID\tSTATUS\tCOLLECTOR\tINTERFACE\tRESULTS\tISSUES\tFINISHED (MS)\n");
    for (const auto& s : list) {
        o.row({fmt::format("{}", s.id), clean(s.status), clean(s.collector), clean(s.interface),
               fmt::format("{}", s.result_count), fmt::format("{}", s.issues.size()),
               fmt::format("{}", s.finished_at_ms)});
        // Issues follow their run as indented lines without tabs, so a reader that splits this
        // table on tabs has to expect them between the rows. An issue without a target is shown as
        // "general".
        for (const auto& i : s.issues)
            o.line("  issue [{}]: {}", i.target ? clean(*i.target) : "general", clean(i.message));
    }
}

void status(Out& o, const control::ServiceStatus& s) {
    const auto& c = s.database.counts;
    const auto& r = s.database.oui_registry;
    o.line("Daemon PID:       {}", s.pid);
    o.line("Uptime (ms):      {}", s.uptime_ms);
    o.line("Schema version:   {}", s.database.schema_version);
    o.line("Integrity:        {}", clean(s.database.integrity_check));
    o.line("Devices:          {}", c.devices);
    o.line("Recent scan rows: {}", c.scan_runs);
    o.line("Events:           {}", c.events);
    o.line("Managed devices:  {}", c.managed_identities);
    o.line("Managed ports:    {}", c.managed_interfaces);
    o.line("Topology nodes:  {}", c.topology_nodes);
    o.line("Topology ports:  {}", c.topology_interfaces);
    o.line("Topology edges:  {}", c.topology_edges);
    o.line("Forwarding rows:  {}", c.bridge_forwarding_entries);
    o.line("VLAN FDB rows:    {}", c.vlan_forwarding_entries);
    o.line("IP neighbors:     {}", c.ip_neighbors);
    o.line("IP routes:        {}", c.ip_routes);
    o.line("MIB bundles:      {}", c.mib_bundles);
    // The sum of the three registry counts; with 5, 3 and 2 it prints 10. The OUI layout computes
    // the same figure and also lists the parts.
    o.line("IEEE assignments: {}", r.ma_l_count + r.ma_m_count + r.ma_s_count);
}

void inventory(Out& o, const records::InventorySummary& s) {
    o.line("Devices:        {}", s.total);
    o.line("Online:         {}", s.online);
    o.line("Offline:        {}", s.offline);
    o.line("Critical:       {}", s.critical);
    o.line("Unassigned:     {}", s.unassigned);
    o.line("Infrastructure: {}", s.infrastructure);
}

void storage(Out& o, const records::StorageStatus& s) {
    o.line("Profile:             {}", name(s.policy.profile));
    o.line("Pressure:            {}", name(s.pressure));
    o.line("Utilization:         {}%", s.utilization_percent);
    o.line("Database file bytes: {}", s.database_file_bytes);
    o.line("WAL file bytes:      {}", s.wal_file_bytes);
    o.line("Allocated bytes:     {}", s.allocated_bytes);
    o.line("Used bytes:          {}", s.used_bytes);
    o.line("Reclaimable bytes:   {}", s.reclaimable_bytes);
    // The configured and the SQLite ceiling are separate figures and may differ; the line on
    // converging below belongs to this pair.
    o.line("Configured ceiling:  {}", s.configured_maximum_bytes);
    o.line("SQLite ceiling:      {}", s.maximum_bytes);
    o.line("Ceiling converging:  {}", b(s.ceiling_converging));
    o.line("Events retained:     {}", s.policy.max_events);
    o.line("Events current:      {}", s.counts.events);
    o.line("Devices current:     {}", s.counts.devices);
    o.line("Scans current:       {}", s.counts.scan_runs);
    o.line("Observations now:    {}", s.counts.observations);
    // 86'400'000 is the number of milliseconds in a day, so a retention of 2'592'000'000 is shown
    // as 30.
    o.line("Event age (days):     {}", s.policy.event_retention_ms / 86'400'000);
    o.line("Last prune rows:     {}", s.maintenance.last_rows_removed);
    o.line("More eligible:       {}", b(s.maintenance.more_eligible));
    o.line("Last prune (ms):      {}", opt_num(s.maintenance.last_finished_at_ms));
    // Printed only when there is an error, while a missing prune time keeps its line and shows
    // "-".
    if (s.maintenance.last_error) o.line("Last error:           {}", clean(*s.maintenance.last_error));
}

void oui(Out& o, const records::OuiRegistryStatus& r) {
    o.line("IEEE assignments: {}", r.ma_l_count + r.ma_m_count + r.ma_s_count);
    o.line("MA-L:             {}", r.ma_l_count);
    o.line("MA-M:             {}", r.ma_m_count);
    o.line("MA-S:             {}", r.ma_s_count);
    o.line("Duplicate rows:   {}", r.duplicate_rows);
    o.line("Conflicting rows: {}", r.conflicting_rows);
    // Absent here means that no registry was retrieved, so it reads "never" instead of the usual
    // dash.
    o.line("Retrieved (ms):    {}", r.retrieved_at_ms ? fmt::format("{}", *r.retrieved_at_ms) : "never");
    o.line("SHA-256:           {}", opt(r.sha256));
    // One line for each URL; with no URLs there is no line at all.
    for (const auto& url : r.source_urls) o.line("Source:            {}", clean(url));
    o.line("Update policy:      {}", clean(r.update.policy));
    o.line("Update interval:    {} hours", r.update.update_interval_hours);
    o.line("Last attempt:       {}", clean(r.update.last_attempt_status));
    o.line("Next attempt (ms):  {}", opt_num(r.update.next_attempt_at_ms));
    if (r.update.last_error_message) o.line("Last error:         {}", clean(*r.update.last_error_message));
}

void events(Out& o, const records::EventPage& page) {
    o.raw("ID\tTIME (MS)\tSEVERITY\tKIND\tDEVICE\tDETAILS\n");
    // The details are structured data, and compact JSON keeps them in the one cell they have.
    for (const auto& e : page.events)
        o.row({fmt::format("{}", e.id), fmt::format("{}", e.occurred_at_ms), clean(e.severity), clean(e.kind),
               opt_num(e.device_id), clean(json::to_compact(e.details))});
    // Printed only when the page names a next id. It tells the user which value to pass to get the
    // following page.
    if (page.next_before_id) o.line("More events: rerun with --before {}", *page.next_before_id);
}

void snmp(Out& o, const std::vector<control::SnmpInterfaceStatus>& list) {
    o.raw("INTERFACE\tSTATE\tPORT\tPOLL (SECS)\tMANAGED\tLLDP\tBRIDGE\tQ-BRIDGE\tIP\n");
    // The profile columns print true or false whether or not the interface is configured, so a
    // "disabled" row still shows its flags.
    for (const auto& s : list)
        o.row({clean(s.interface), s.configured ? "configured" : "disabled", fmt::format("{}", s.port),
               fmt::format("{}", s.poll_interval_secs), b(s.managed_profile), b(s.lldp_profile), b(s.bridge_profile),
               b(s.qbridge_profile), b(s.ip_profile)});
}

void providers(Out& o, const std::vector<records::NotificationProviderStatus>& list) {
    o.raw("PROVIDER\tMINIMUM SEVERITY\tPENDING\tRETRYING\tEXHAUSTED\tLAST DELIVERED (MS)\n");
    // A provider that has not delivered anything yet shows "-" as its last delivery, while its
    // counters print as numbers, zero included.
    for (const auto& p : list)
        o.row({clean(p.provider), clean(p.minimum_severity), fmt::format("{}", p.pending_deliveries),
               fmt::format("{}", p.retrying_deliveries), fmt::format("{}", p.exhausted_deliveries),
               opt_num(p.last_delivered_at_ms)});
}

void bundles(Out& o, const std::vector<records::MibBundleRecord>& list) {
    o.raw("STATE\tDIGEST\tMODULES\tFILES\tBYTES\tSOURCE\tINSTALLED (MS)\n");
    // The module column counts the list in the record, while the file column is a stored number;
    // the two need not agree, since one file can define several modules.
    for (const auto& m : list)
        o.row({name(m.state), clean(m.bundle_sha256), fmt::format("{}", m.modules.size()),
               fmt::format("{}", m.file_count), fmt::format("{}", m.total_bytes), clean(m.provenance.display_source),
               fmt::format("{}", m.installed_at_ms)});
}

void profiles(Out& o, const std::vector<records::VendorProfileRecord>& list) {
    o.raw("STATE\tNAME\tBUNDLE\tPREFIXES\tSELECTORS\tMAX VALUES\n");
    // Prefixes are written out, joined by commas, but selectors appear only as a count.
    for (const auto& p : list)
        o.row({p.enabled ? "enabled" : "disabled", clean(p.name), clean(p.bundle_sha256),
               join(p.sys_object_id_prefixes, ","), fmt::format("{}", p.selectors.size()),
               fmt::format("{}", p.maximum_values)});
}

void mutation(Out& o, const control::MutationResult& m) {
    o.line("{}", clean(m.message));
    // The line depends on the count being present, not on its value, so a result of 0 is still
    // reported.
    if (m.published_runs) o.line("Published runs: {}", *m.published_runs);
}

}  // namespace

// Replaces control characters with their escaped form and copies all other bytes, so text that
// comes from devices can neither break a table row nor send control codes to the terminal. Free
// text in the layouts passes through here before it is printed.
std::string clean(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        auto c = static_cast<unsigned char>(value[i]);
        // Stays 0 for a byte to copy, else it is the length of the control character. C1
        // characters are two bytes in UTF-8, C2 80 to C2 9F, so C2 85 is escaped while C2 A0, the
        // no-break space, is kept. The test on i + 1 keeps a C2 at the very end from reading past
        // the text.
        std::size_t width = 0;
        if (c < 0x20 || c == 0x7F)
            width = 1;
        else if (c == 0xC2 && i + 1 < value.size() && static_cast<unsigned char>(value[i + 1]) >= 0x80 &&
                 static_cast<unsigned char>(value[i + 1]) <= 0x9F)
            width = 2;  // a C1 control character
        if (width == 0) {
            // Copying byte by byte leaves longer UTF-8 characters whole, since none of their bytes
            // falls in the ranges tested above.
            out += value[i];
            continue;
        }
        // The quoted form has a quote mark at each end, and only the inside is wanted. A tab
        // quoted as a backslash and a t is four characters long, and substr(1, 2) leaves the two
        // in the middle.
        std::string quoted = text::quoted_form(value.substr(i, width));
        out += quoted.substr(1, quoted.size() - 2);
        // The loop adds one more, so a two-byte character at index 3 moves i to 4 here and to 5
        // for the next round.
        i += width - 1;
    }
    return out;
}

std::string text(const control::ResponseData& data) {
    // Picks the layout by the type the response holds. Paged answers reuse the layout of the plain
    // list, so both print the same table. A new response type needs an arm here, or the visit does
    // not compile.
    Out o;
    std::visit(sys::Overloaded{
                   [&](const control::ServiceStatus& v) { status(o, v); },
                   [&](const std::vector<records::DeviceSummary>& v) { devices(o, v); },
                   [&](const records::DevicePage& v) {
                       devices(o, v.devices);
                       // The total can exceed the rows above it, as it counts all matches and not
                       // just this page. The other paged answers print only their rows, apart from
                       // the hint that events add.
                       o.line("Matching devices: {}", v.total_matching);
                   },
                   [&](const records::InventorySummary& v) { inventory(o, v); },
                   [&](const records::DeviceDetail& v) { device(o, v); },
                   [&](const records::EventPage& v) { events(o, v); },
                   [&](const std::vector<records::GatewayEvidence>& v) { gateways(o, v); },
                   [&](const std::vector<records::LldpNeighborRecord>& v) { neighbors(o, v); },
                   [&](const records::LldpNeighborPage& v) { neighbors(o, v.neighbors); },
                   [&](const std::vector<records::BridgeForwardingRecord>& v) { forwarding(o, v); },
                   [&](const records::BridgeForwardingPage& v) { forwarding(o, v.entries); },
                   [&](const records::TopologyGraph& v) { graph(o, v); },
                   [&](const std::vector<records::ScanRunSummary>& v) { scans(o, v); },
                   [&](const records::ScanPage& v) { scans(o, v.scans); },
                   [&](const records::StorageStatus& v) { storage(o, v); },
                   [&](const records::OuiRegistryStatus& v) { oui(o, v); },
                   [&](const std::vector<records::NotificationProviderStatus>& v) { providers(o, v); },
                   [&](const std::vector<control::SnmpInterfaceStatus>& v) { snmp(o, v); },
                   [&](const std::vector<records::MibBundleRecord>& v) { bundles(o, v); },
                   [&](const std::vector<records::VendorProfileRecord>& v) { profiles(o, v); },
                   [&](const control::MutationResult& v) { mutation(o, v); },
               },
               data);
    // A member of a local object is not moved implicitly on return, so without std::move the whole
    // text would be copied.
    return std::move(o.s);
}

}  // namespace corvane::output::human
