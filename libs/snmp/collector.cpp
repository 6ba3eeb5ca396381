#include "libs/snmp/collector.hpp"

#include <fmt/format.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <array>
#include <iterator>
#include <limits>
#include <ranges>
#include <set>
#include <span>
#include <utility>

#include "libs/sys/expected.hpp"
#include "libs/text/quote.hpp"
#include "libs/text/utf8.hpp"
#include "libs/text/whitespace.hpp"
#include "libs/topology/bridge.hpp"
#include "libs/topology/ip.hpp"
#include "libs/topology/lldp.hpp"
#include "libs/topology/managed.hpp"
#include "libs/topology/qbridge.hpp"

namespace corvane::snmp {
namespace {

using collector::CollectionIssue;
using collector::CollectionOutput;
using collector::DeviceConfig;
using collector::InterfaceConfig;
using collector::SnmpObservation;
using collector::VendorProfileSnapshot;
using collector::VendorProfileValue;

constexpr std::uint64_t no_row_limit = std::numeric_limits<std::uint64_t>::max();

std::size_t as_size(std::uint64_t n) {
    return n > std::numeric_limits<std::size_t>::max() ? std::numeric_limits<std::size_t>::max()
                                                       : static_cast<std::size_t>(n);
}

bool is_exception_text(std::string_view text) {
    return text == "no-such-object" || text == "no-such-instance" || text == "end-of-mib-view";
}

// Later bindings of the same OID replace earlier ones, as the parsers expect.
void add_rows(topology::ValueMap& map, const std::vector<VarBind>& rows) {
    for (const VarBind& row : rows) {
        map.insert_or_assign(row.oid, topology::WalkValue{row.text, row.octets});
    }
}

template <class Issues>
void append(std::vector<std::string>& to, Issues&& from) {
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

// The working record of one device.
struct DeviceReadings {
    std::vector<std::string> issues;
    // OID text to value text: what becomes the observation's values.
    std::map<std::string, std::string> values;
};

// The result of reading one vendor profile.
struct VendorProfileCollection {
    std::vector<std::string> issues;
    std::optional<collector::VendorProfileSnapshot> snapshot;
    std::map<std::string, std::string> values;
};

// Sets each binding's OID to its text, replacing what was there; the raw
// octets are dropped.
void extend_values(DeviceReadings& readings, const std::vector<VarBind>& varbinds) {
    for (const VarBind& vb : varbinds) {
        readings.values.insert_or_assign(vb.oid, vb.text);
    }
}

topology::ProfileLimits limits_of(const InterfaceConfig& interface) {
    return {interface.managed_interface_limit, interface.lldp_neighbor_limit, interface.bridge_forwarding_limit,
            interface.ip_neighbor_limit, interface.ip_route_limit};
}

// Reads the OIDs of one profile table, handing each answer to `add`; false
// when a read failed or a walk was cut (each adds its issue). `skip` is an OID
// already read.
template <class Add>
bool read_table(SnmpClient& session, const topology::ProfileTable& table, const topology::ProfileLimits& limits,
                std::vector<std::string>& issues, Add&& add, std::string_view skip = {}) {
    bool complete = true;
    for (const std::string_view oid : table.oids) {
        if (oid == skip) {
            continue;
        }
        if (table.read == topology::ReadKind::get) {
            auto got = session.get(oid);
            if (got) {
                add(*got);
            } else {
                issues.push_back(fmt::format("{} GET {}: {}", table.label, oid, got.error().message()));
                complete = false;
            }
            continue;
        }
        const std::uint64_t limit = table.row_limit(limits);
        auto walked = session.walk_with_limit(oid, limit);
        if (!walked) {
            issues.push_back(fmt::format("{} WALK {}: {}", table.label, oid, walked.error().message()));
            complete = false;
            continue;
        }
        add(walked->varbinds);
        if (walked->truncated) {
            issues.push_back(table.cut_names_column
                                 ? fmt::format("{} {} exceeded the {}-row limit", table.cut_subject, oid, limit)
                                 : fmt::format("{} exceeded the {}-row limit", table.cut_subject, limit));
            complete = false;
        }
    }
    return complete;
}

// Reads every table of a profile into `map`; whether each table was read
// whole, in table order.
std::vector<bool> read_tables(SnmpClient& session, std::span<const topology::ProfileTable> tables,
                              const InterfaceConfig& interface, topology::ValueMap& map,
                              std::vector<std::string>& issues) {
    const topology::ProfileLimits limits = limits_of(interface);
    std::vector<bool> complete;
    for (const topology::ProfileTable& table : tables) {
        complete.push_back(
            read_table(session, table, limits, issues, [&](const std::vector<VarBind>& rows) { add_rows(map, rows); }));
    }
    return complete;
}

bool all_of(const std::vector<bool>& flags) {
    return std::ranges::all_of(flags, [](bool b) { return b; });
}

// Cuts `s` to at most `limit` bytes without splitting a UTF-8 sequence.
void cut_text(std::string& s, std::size_t limit) { s.resize(text::cut_utf8(s, limit).size()); }

// Whether every arc of a dotted decimal OID is at most 2^32 - 1.
bool arcs_fit_32_bits(std::string_view oid) {
    auto arcs = parse_oid(oid);
    return arcs && std::all_of(arcs->begin(), arcs->end(),
                               [](std::uint64_t arc) { return arc <= std::numeric_limits<std::uint32_t>::max(); });
}

// Leaves out what the store would refuse in one observation's values: OIDs
// and values over their byte limits, then everything past the value limit in
// OID text order. A vendor value left out of the values leaves the snapshot
// too, so the two never disagree.
void bound_values(std::map<std::string, std::string>& values, std::optional<VendorProfileSnapshot>& vendor,
                  std::vector<std::string>& issues) {
    std::set<std::string> dropped;
    for (auto it = values.begin(); it != values.end();) {
        if (it->first.size() > max_oid_bytes) {
            issues.push_back(
                fmt::format("SNMP OID {} exceeds the {}-byte limit and was left out", it->first, max_oid_bytes));
        } else if (it->second.size() > max_value_bytes) {
            issues.push_back(fmt::format("SNMP value for {} exceeds the {}-byte limit and was left out", it->first,
                                         max_value_bytes));
        } else {
            ++it;
            continue;
        }
        if (vendor) {
            dropped.insert(it->first);
        }
        it = values.erase(it);
    }
    if (values.size() > max_observation_values) {
        const auto first = std::next(values.begin(), static_cast<std::ptrdiff_t>(max_observation_values));
        const std::size_t count = values.size() - max_observation_values;
        if (count == 1) {
            issues.push_back(fmt::format("SNMP observation exceeds the {} OID limit; the value for {} was left out",
                                         max_observation_values, first->first));
        } else {
            issues.push_back(
                fmt::format("SNMP observation exceeds the {} OID limit; {} values from {} to {} were left out",
                            max_observation_values, count, first->first, std::prev(values.end())->first));
        }
        if (vendor) {
            for (auto it = first; it != values.end(); ++it) {
                dropped.insert(it->first);
            }
        }
        values.erase(first, values.end());
    }
    if (!vendor) {
        return;
    }
    // The store keeps vendor values only under OIDs whose arcs fit 32 bits, as
    // SNMP defines them; an agent can still send larger ones. It also refuses
    // an OID named twice: two selectors (say, the same object in two modules of
    // a bundle) can read one instance, and only the last reading is in the
    // values.
    std::map<std::string, std::size_t> readings_left;
    for (const VendorProfileValue& v : vendor->values) {
        ++readings_left[v.oid];
    }
    std::vector<VendorProfileValue> kept;
    for (VendorProfileValue& v : vendor->values) {
        if (dropped.contains(v.oid)) {
            continue;
        }
        if (--readings_left[v.oid] != 0) {
            issues.push_back(fmt::format(
                "vendor profile value at {} was read more than once; only its last reading was kept", v.oid));
            continue;
        }
        if (!arcs_fit_32_bits(v.oid)) {
            issues.push_back(fmt::format("vendor profile value at {} has an OID arc above {} and was left out", v.oid,
                                         std::numeric_limits<std::uint32_t>::max()));
            continue;
        }
        kept.push_back(std::move(v));
    }
    if (kept.size() != vendor->values.size()) {
        vendor->complete = false;
    }
    vendor->values = std::move(kept);
}

// At most max_run_issues issues, the last kept one telling how many more
// there were; targets and messages cut to their byte limits.
void bound_issues(std::vector<CollectionIssue>& issues) {
    if (issues.size() > max_run_issues) {
        const std::size_t left_out = issues.size() - (max_run_issues - 1);
        issues.resize(max_run_issues - 1);
        issues.push_back(CollectionIssue{
            std::nullopt, fmt::format("{} further collection issues were left out; a run keeps at most {} issues",
                                      left_out, max_run_issues)});
    }
    for (CollectionIssue& issue : issues) {
        if (issue.target) {
            cut_text(*issue.target, max_issue_target_bytes);
        }
        cut_text(issue.message, max_issue_message_bytes);
    }
}

enum class ManagedOutcome { kept, dropped };

// The managed step; `dropped` ends the device without a trace.
ManagedOutcome collect_managed(SnmpClient& session, const InterfaceConfig& interface, DeviceReadings& readings) {
    const std::string_view sys_descr = topology::managed::sys_descr_oid;
    auto probe = session.get(sys_descr);
    if (!probe) {
        return ManagedOutcome::dropped;
    }
    extend_values(readings, *probe);
    const topology::ProfileLimits limits = limits_of(interface);
    for (const topology::ProfileTable& table : topology::managed::profile_tables()) {
        read_table(
            session, table, limits, readings.issues,
            [&](const std::vector<VarBind>& rows) { extend_values(readings, rows); }, sys_descr);
    }
    append(
        readings.issues,
        topology::managed::parse_managed_profile(readings.values, as_size(interface.managed_interface_limit)).issues);

    // A description that is absent or only an exception word means the agent
    // does not really serve this device.
    const auto description = readings.values.find(std::string(sys_descr));
    if (description == readings.values.end() || !topology::managed::optional_value(description->second)) {
        return ManagedOutcome::dropped;
    }
    return ManagedOutcome::kept;
}

// The plain OIDs: GETs of exact OIDs not read yet, then walks of ".*"
// entries. Values that the vendor snapshot carries keep the snapshot's text.
void collect_plain_oids(SnmpClient& session, std::vector<std::string> oids, const std::set<std::string>& vendor_oids,
                        DeviceReadings& readings) {
    const auto wildcard = [](const std::string& oid) { return oid.ends_with(".*"); };
    std::erase_if(oids, [&](const std::string& oid) { return !wildcard(oid) && readings.values.contains(oid); });

    DeviceReadings plain;
    for (const std::string& oid : oids) {
        if (wildcard(oid)) {
            continue;
        }
        auto got = session.get(oid);
        if (got) {
            extend_values(plain, *got);
        } else {
            readings.issues.push_back(fmt::format("GET {}: {}", oid, got.error().message()));
        }
    }
    for (const std::string& oid : oids) {
        if (!wildcard(oid)) {
            continue;
        }
        std::string_view root = oid;
        while (root.ends_with(".*")) {
            root.remove_suffix(2);
        }
        auto walked = session.walk_with_limit(root, no_row_limit);
        if (walked) {
            extend_values(plain, walked->varbinds);
        } else {
            readings.issues.push_back(fmt::format("WALK {}: {}", root, walked.error().message()));
        }
    }
    for (auto& [oid, text] : plain.values) {
        if (!vendor_oids.contains(oid)) {
            readings.values.insert_or_assign(oid, std::move(text));
        }
    }
}

// Reads the selectors of a matched profile, reusing values already read and
// taking at most vendor_device_budget values.
VendorProfileCollection collect_vendor_profile(SnmpClient& session, const std::map<std::string, std::string>& values,
                                               const mib::ResolvedVendorProfile& profile,
                                               std::string_view matched_prefix, std::string_view sys_object_id) {
    VendorProfileCollection out;
    std::uint64_t budget = vendor_device_budget;
    bool complete = true;
    std::vector<VendorProfileValue> collected;

    for (const mib::ResolvedVendorSelector& selector : profile.selectors) {
        if (budget == 0) {
            out.issues.push_back(fmt::format("vendor profile {} exceeded its {}-value device budget",
                                             text::quoted_form(profile.name), vendor_device_budget));
            complete = false;
            break;
        }
        const bool column = selector.mode == mib::SelectorMode::column;
        const std::string column_prefix = selector.oid + ".";
        std::vector<VarBind> rows;
        if (column) {
            const std::uint64_t limit = std::min(selector.row_limit.value_or(budget), budget);
            for (auto it = values.lower_bound(column_prefix);
                 it != values.end() && it->first.starts_with(column_prefix); ++it) {
                rows.push_back(VarBind{it->first, it->second, std::nullopt});
            }
            if (!rows.empty()) {
                if (rows.size() > limit) {
                    rows.resize(as_size(limit));
                    complete = false;
                }
            } else {
                auto walked = session.walk_with_limit(selector.oid, limit);
                if (!walked) {
                    out.issues.push_back(fmt::format("vendor profile {}::{} WALK {}: {}", selector.module,
                                                     selector.symbol, selector.oid, walked.error().message()));
                    complete = false;
                    continue;
                }
                rows = std::move(walked->varbinds);
                if (walked->truncated) {
                    out.issues.push_back(fmt::format("vendor profile {}::{} column {} exceeded the {}-row limit",
                                                     selector.module, selector.symbol, selector.oid, limit));
                    complete = false;
                }
            }
        } else if (const auto known = values.find(selector.oid); known != values.end()) {
            rows.push_back(VarBind{known->first, known->second, std::nullopt});
        } else {
            auto got = session.get(selector.oid);
            if (!got) {
                out.issues.push_back(fmt::format("vendor profile {}::{} GET {}: {}", selector.module, selector.symbol,
                                                 selector.oid, got.error().message()));
                complete = false;
                continue;
            }
            rows = std::move(*got);
        }

        const std::size_t considered = std::min(rows.size(), as_size(budget));
        for (std::size_t i = 0; i < considered; ++i) {
            VarBind& row = rows[i];
            const bool inside = column ? row.oid.starts_with(column_prefix) : row.oid == selector.oid;
            if (!inside || is_exception_text(text::trim(row.text))) {
                out.issues.push_back(fmt::format("vendor profile {}::{} returned unusable value at {}", selector.module,
                                                 selector.symbol, row.oid));
                complete = false;
                continue;
            }
            out.values.insert_or_assign(row.oid, row.text);
            collected.push_back(VendorProfileValue{selector.module, selector.symbol, selector.mode, selector.label,
                                                   std::move(row.oid), std::move(row.text)});
            --budget;
        }
    }

    out.snapshot = VendorProfileSnapshot{
        profile.name, profile.bundle_sha256, std::string(sys_object_id), std::string(matched_prefix),
        complete,     std::move(collected)};
    return out;
}

// The profile steps below append the issues of their reads, then their
// parser's, to the readings' issues and return the parser's snapshot; none of
// them writes the readings' values.
topology::LldpProfileSnapshot collect_lldp_profile(SnmpClient& session, const InterfaceConfig& interface,
                                                   std::string_view device_mac,
                                                   const std::vector<topology::ManagedInterfaceSnapshot>& interfaces,
                                                   DeviceReadings& readings) {
    topology::ValueMap map;
    bool complete =
        all_of(read_tables(session, topology::lldp::local_profile_tables(), interface, map, readings.issues));
    // lldpd moves a remote row to a new index when it changes, and drops one
    // whose remote left, so a walk can find a row's identifiers under one
    // index and its name under another or nowhere, or its addresses under
    // another index. The chassis IDs walked again after the addresses tell
    // whether the table changed under the walk: then the remote tables are
    // walked again, and only the last walk counts.
    topology::ValueMap remote;
    topology::ValueMap check;
    std::vector<std::string> remote_issues;
    bool remote_complete = false;
    bool checked = false;
    for (std::size_t walk = 1;; ++walk) {
        remote.clear();
        check.clear();
        remote_issues.clear();
        remote_complete =
            all_of(read_tables(session, topology::lldp::remote_profile_tables(), interface, remote, remote_issues));
        checked = all_of(read_tables(session, topology::lldp::remote_check_tables(), interface, check, remote_issues));
        const bool changed = topology::lldp::remote_rows_split(remote) ||
                             (checked && topology::lldp::remote_rows_changed(remote, check));
        if (walk == max_lldp_remote_walks || !changed) break;
    }
    map.merge(remote);
    append(readings.issues, remote_issues);
    complete = complete && remote_complete && checked;
    auto parsed =
        topology::lldp::parse_lldp_profile(map, device_mac, interfaces, as_size(interface.lldp_neighbor_limit),
                                           collector::unix_time_ms(), complete, checked ? &check : nullptr);
    append(readings.issues, parsed.issues);
    return std::move(parsed.snapshot);
}

topology::BridgeProfileSnapshot collect_bridge_profile(SnmpClient& session, const InterfaceConfig& interface,
                                                       DeviceReadings& readings) {
    topology::ValueMap map;
    const bool complete =
        all_of(read_tables(session, topology::bridge::profile_tables(), interface, map, readings.issues));
    auto parsed = topology::bridge::parse_bridge_profile(map, as_size(interface.bridge_forwarding_limit), complete);
    append(readings.issues, parsed.issues);
    return std::move(parsed.snapshot);
}

topology::QBridgeProfileSnapshot collect_qbridge_profile(SnmpClient& session, const InterfaceConfig& interface,
                                                         DeviceReadings& readings) {
    topology::ValueMap map;
    const bool complete =
        all_of(read_tables(session, topology::qbridge::profile_tables(), interface, map, readings.issues));
    const std::size_t limit = as_size(interface.bridge_forwarding_limit);
    // The bridge parser only supplies the port mapping here.
    auto ports = topology::bridge::parse_bridge_profile(map, limit, complete);
    auto parsed = topology::qbridge::parse_qbridge_profile(map, ports.snapshot.ports, limit, complete);
    append(readings.issues, ports.issues);
    append(readings.issues, parsed.issues);
    return std::move(parsed.snapshot);
}

topology::IpProfileSnapshot collect_ip_profile(SnmpClient& session, const InterfaceConfig& interface,
                                               DeviceReadings& readings) {
    topology::ValueMap map;
    // One flag per table: neighbours, then routes.
    const auto complete = read_tables(session, topology::ip::profile_tables(), interface, map, readings.issues);
    auto parsed = topology::ip::parse_ip_profile(map, as_size(interface.ip_neighbor_limit),
                                                 as_size(interface.ip_route_limit), complete.at(0), complete.at(1));
    append(readings.issues, parsed.issues);
    return std::move(parsed.snapshot);
}

// What one device adds to the run: its issues, then its observation.
struct DeviceOutcome {
    std::vector<CollectionIssue> issues;
    std::optional<SnmpObservation> observation;
};

DeviceOutcome collect_device(const InterfaceConfig& interface, const DeviceConfig& device,
                             const SessionFactory& connect, std::chrono::milliseconds timeout) {
    DeviceOutcome outcome;
    std::vector<std::string> plain_oids = device.oids;
    plain_oids.insert(plain_oids.end(), interface.default_oids.begin(), interface.default_oids.end());
    std::sort(plain_oids.begin(), plain_oids.end());
    plain_oids.erase(std::unique(plain_oids.begin(), plain_oids.end()), plain_oids.end());

    const bool any_profile = interface.managed_profile || interface.lldp_profile || interface.bridge_profile ||
                             interface.qbridge_profile || interface.ip_profile;
    if (plain_oids.empty() && !any_profile && interface.resolved_vendor_profiles.empty()) {
        return outcome;
    }
    if (!device.ipv4_address) {
        outcome.issues.push_back(
            CollectionIssue{device.mac_address, "device has no IPv4 address for one-shot SNMP collection"});
        return outcome;
    }
    const std::string& address = *device.ipv4_address;
    auto session = connect(fmt::format("{}:{}", address, interface.snmp_port), interface.snmp_community, timeout);
    if (!session) {
        outcome.issues.push_back(CollectionIssue{address, session.error().message()});
        return outcome;
    }
    SnmpClient& agent = **session;

    const auto started = std::chrono::steady_clock::now();
    DeviceReadings readings;
    if (interface.managed_profile && collect_managed(agent, interface, readings) == ManagedOutcome::dropped) {
        return outcome;
    }

    const auto managed =
        topology::managed::parse_managed_profile(readings.values, as_size(interface.managed_interface_limit));

    std::optional<VendorProfileSnapshot> vendor;
    std::set<std::string> vendor_oids;
    const auto& identity = managed.snapshot.identity;
    if (identity && identity->sys_object_id) {
        // The match reads only the arcs; the snapshot carries them in canonical
        // form, which the store requires, even when the agent sent the value as
        // text with a leading dot, plus signs or leading zeros.
        const auto parsed = mib::parse_oid(*identity->sys_object_id);
        const std::string sys_object_id = parsed ? parsed->canonical : *identity->sys_object_id;
        VendorProfileCollection collection;
        auto matched = mib::match_profile_with_prefix(interface.resolved_vendor_profiles, sys_object_id);
        if (!matched) {
            collection.issues.push_back(fmt::format("vendor profile matching failed: {}", matched.error().message()));
        } else if (*matched) {
            collection =
                collect_vendor_profile(agent, readings.values, *(*matched)->profile, (*matched)->prefix, sys_object_id);
        }
        for (auto& [oid, text] : collection.values) {
            vendor_oids.insert(oid);
            readings.values.insert_or_assign(oid, std::move(text));
        }
        append(readings.issues, collection.issues);
        vendor = std::move(collection.snapshot);
    }

    SnmpObservation observation;
    if (interface.lldp_profile) {
        observation.lldp =
            collect_lldp_profile(agent, interface, device.mac_address, managed.snapshot.interfaces, readings);
    }
    if (interface.bridge_profile) {
        observation.bridge = collect_bridge_profile(agent, interface, readings);
    }
    if (interface.qbridge_profile) {
        observation.qbridge = collect_qbridge_profile(agent, interface, readings);
    }
    if (interface.ip_profile) {
        observation.ip = collect_ip_profile(agent, interface, readings);
    }
    collect_plain_oids(agent, std::move(plain_oids), vendor_oids, readings);
    const auto elapsed = std::chrono::steady_clock::now() - started;

    bound_values(readings.values, vendor, readings.issues);
    for (std::string& message : readings.issues) {
        outcome.issues.push_back(CollectionIssue{address, std::move(message)});
    }
    if (readings.values.empty()) {
        return outcome;
    }
    observation.interface = interface.name;
    observation.ipv4_address = address;
    observation.mac_address = device.mac_address;
    observation.rtt_ms =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    observation.values = std::move(readings.values);
    observation.vendor_profile = std::move(vendor);
    outcome.observation = std::move(observation);
    return outcome;
}

// Works through `count` jobs on at most `workers` threads (the calling one
// among them), each job taken by exactly one thread. Every thread is joined
// before it returns; a thread the system refuses leaves its share to the rest.
void run_pooled(std::size_t count, std::size_t workers, const std::function<void(std::size_t)>& job) {
    std::atomic<std::size_t> next{0};
    std::mutex failure_mutex;
    std::exception_ptr failure;
    auto work = [&] {
        try {
            for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) job(i);
        } catch (...) {
            const std::lock_guard lock(failure_mutex);
            if (!failure) failure = std::current_exception();
            next.store(count);  // the others stop after their current device
        }
    };
    std::vector<std::thread> threads;
    const std::size_t extra = std::min(count, std::max<std::size_t>(workers, 1)) - (count == 0 ? 0 : 1);
    threads.reserve(extra);
    for (std::size_t i = 0; i < extra; ++i) {
        try {
            threads.emplace_back([&work, i] {
                const std::string name = fmt::format("snmp-dev-{}", i + 1);  // at most 15 bytes
                pthread_setname_np(pthread_self(), name.c_str());
                work();
            });
        } catch (const std::system_error&) {
            break;
        }
    }
    work();
    for (std::thread& thread : threads) thread.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace

std::expected<std::unique_ptr<SnmpClient>, SnmpError> connect_v2c_session(std::string_view address,
                                                                          std::string_view community,
                                                                          std::chrono::milliseconds timeout) {
    CORVANE_TRY(auto session, Snmp2Client::connect_v2c(address, community, timeout));
    return std::make_unique<Snmp2Client>(std::move(session));
}

std::expected<CollectionOutput, collector::CollectorError> SnmpCollector::collect(
    const InterfaceConfig& interface) const {
    // Devices are read side by side, each over its own session and one request
    // at a time; the run is assembled in device order, as if read in turn.
    std::vector<DeviceOutcome> outcomes(interface.devices.size());
    run_pooled(interface.devices.size(), concurrency_, [&](std::size_t i) {
        outcomes[i] = collect_device(interface, interface.devices[i], connect_, timeout);
    });
    CollectionOutput output;
    for (DeviceOutcome& outcome : outcomes) {
        std::move(outcome.issues.begin(), outcome.issues.end(), std::back_inserter(output.issues));
        if (outcome.observation) output.observations.emplace_back(std::move(*outcome.observation));
    }
    bound_issues(output.issues);
    return output;
}

}  // namespace corvane::snmp
