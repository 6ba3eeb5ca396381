#include "libs/snmp/collector.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <limits>
#include <set>
#include <utility>

#include "libs/mib/unicode_text.hpp"
#include "libs/sys/expected.hpp"

namespace corvane::snmp {
namespace {

using collector::CollectionIssue;
using collector::CollectionOutput;
using collector::DeviceConfig;
using collector::InterfaceConfig;
using collector::SnmpObservation;
using collector::VendorProfileSnapshot;
using collector::VendorProfileValue;

constexpr std::string_view sys_descr = "1.3.6.1.2.1.1.1.0";
constexpr std::array<std::string_view, 4> identity_oids = {
    "1.3.6.1.2.1.1.2.0",  // sysObjectID
    "1.3.6.1.2.1.1.4.0",  // sysContact
    "1.3.6.1.2.1.1.5.0",  // sysName
    "1.3.6.1.2.1.1.6.0",  // sysLocation
};
constexpr std::array<std::string_view, 6> interface_columns = {
    "1.3.6.1.2.1.2.2.1.2",     // ifDescr
    "1.3.6.1.2.1.2.2.1.3",     // ifType
    "1.3.6.1.2.1.2.2.1.6",     // ifPhysAddress
    "1.3.6.1.2.1.2.2.1.7",     // ifAdminStatus
    "1.3.6.1.2.1.2.2.1.8",     // ifOperStatus
    "1.3.6.1.2.1.31.1.1.1.1",  // ifName
};

constexpr std::array<std::string_view, 2> lldp_local_chassis = {
    "1.0.8802.1.1.2.1.3.1.0",  // lldpLocChassisIdSubtype
    "1.0.8802.1.1.2.1.3.2.0",  // lldpLocChassisId
};
constexpr std::array<std::string_view, 3> lldp_local_port_columns = {
    "1.0.8802.1.1.2.1.3.7.1.2",  // lldpLocPortIdSubtype
    "1.0.8802.1.1.2.1.3.7.1.3",  // lldpLocPortId
    "1.0.8802.1.1.2.1.3.7.1.4",  // lldpLocPortDesc
};
constexpr std::array<std::string_view, 9> lldp_remote_columns = {
    "1.0.8802.1.1.2.1.4.1.1.4",  "1.0.8802.1.1.2.1.4.1.1.5",  "1.0.8802.1.1.2.1.4.1.1.6",
    "1.0.8802.1.1.2.1.4.1.1.7",  "1.0.8802.1.1.2.1.4.1.1.8",  "1.0.8802.1.1.2.1.4.1.1.9",
    "1.0.8802.1.1.2.1.4.1.1.10", "1.0.8802.1.1.2.1.4.1.1.11", "1.0.8802.1.1.2.1.4.1.1.12",
};
constexpr std::array<std::string_view, 3> lldp_management_columns = {
    "1.0.8802.1.1.2.1.4.2.1.3",  // lldpRemManAddrIfSubtype
    "1.0.8802.1.1.2.1.4.2.1.4",  // lldpRemManAddrIfId
    "1.0.8802.1.1.2.1.4.2.1.5",  // lldpRemManAddrOID
};
constexpr std::uint64_t lldp_management_row_cap = 4096;

constexpr std::string_view bridge_port_if_index = "1.3.6.1.2.1.17.1.4.1.2";
constexpr std::uint64_t bridge_port_limit = 1024;
constexpr std::array<std::string_view, 3> bridge_fdb_columns = {
    "1.3.6.1.2.1.17.4.3.1.1",  // dot1dTpFdbAddress
    "1.3.6.1.2.1.17.4.3.1.2",  // dot1dTpFdbPort
    "1.3.6.1.2.1.17.4.3.1.3",  // dot1dTpFdbStatus
};
constexpr std::string_view qbridge_vlan_fdb_id = "1.3.6.1.2.1.17.7.1.4.2.1.3";
constexpr std::array<std::string_view, 3> qbridge_fdb_columns = {
    "1.3.6.1.2.1.17.7.1.2.2.1.1",  // dot1qTpFdbAddress
    "1.3.6.1.2.1.17.7.1.2.2.1.2",  // dot1qTpFdbPort
    "1.3.6.1.2.1.17.7.1.2.2.1.3",  // dot1qTpFdbStatus
};

constexpr std::array<std::string_view, 3> ip_neighbor_columns = {
    "1.3.6.1.2.1.4.35.1.4",  // ipNetToPhysicalPhysAddress
    "1.3.6.1.2.1.4.35.1.6",  // ipNetToPhysicalType
    "1.3.6.1.2.1.4.35.1.7",  // ipNetToPhysicalState
};
constexpr std::array<std::string_view, 4> ip_route_columns = {
    "1.3.6.1.2.1.4.24.7.1.7",   // inetCidrRouteIfIndex
    "1.3.6.1.2.1.4.24.7.1.8",   // inetCidrRouteType
    "1.3.6.1.2.1.4.24.7.1.9",   // inetCidrRouteProto
    "1.3.6.1.2.1.4.24.7.1.12",  // inetCidrRouteMetric1
};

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
    map.insert_or_assign(row.oid, topology::BridgeValue{row.text, row.octets});
  }
}

template <class Issues>
void append(std::vector<std::string>& to, Issues&& from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

// One profile walk: rows go into `map`; a failure or a cut table adds its
// message and clears `complete`.
struct WalkStep {
  SnmpSession& session;
  topology::ValueMap& map;
  std::vector<std::string>& issues;
  bool& complete;

  template <class TruncatedMessage>
  void walk(std::string_view oid, std::uint64_t limit, std::string_view failure_label,
            TruncatedMessage&& truncated_message) {
    auto result = session.walk_with_limit(oid, limit);
    if (!result) {
      issues.push_back(fmt::format("{} WALK {}: {}", failure_label, oid, result.error().message()));
      complete = false;
      return;
    }
    add_rows(map, result->varbinds);
    if (result->truncated) {
      issues.push_back(truncated_message());
      complete = false;
    }
  }
};

// The longest prefix of `text` of at most `limit` bytes that does not split a
// UTF-8 sequence.
void cut_text(std::string& text, std::size_t limit) {
  if (text.size() <= limit) {
    return;
  }
  std::size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xc0) == 0x80) {
    --n;
  }
  text.resize(n);
}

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
      issues.push_back(fmt::format("SNMP observation exceeds the {} OID limit; {} values from {} to {} were left out",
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
      issues.push_back(
          fmt::format("vendor profile value at {} was read more than once; only its last reading was kept", v.oid));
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
ManagedOutcome collect_managed(SnmpSession& session, const InterfaceConfig& interface, DeviceReadings& readings) {
  auto probe = session.get(sys_descr);
  if (!probe) {
    return ManagedOutcome::dropped;
  }
  extend_values(readings, *probe);
  for (const std::string_view oid : identity_oids) {
    auto got = session.get(oid);
    if (got) {
      extend_values(readings, *got);
    } else {
      readings.issues.push_back(fmt::format("managed identity GET {}: {}", oid, got.error().message()));
    }
  }
  for (const std::string_view oid : interface_columns) {
    auto walked = session.walk_with_limit(oid, interface.managed_interface_limit);
    if (!walked) {
      readings.issues.push_back(fmt::format("managed interface WALK {}: {}", oid, walked.error().message()));
      continue;
    }
    extend_values(readings, walked->varbinds);
    if (walked->truncated) {
      readings.issues.push_back(fmt::format("managed interface column {} exceeded the {}-row limit", oid,
                                            interface.managed_interface_limit));
    }
  }
  append(readings.issues,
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
void collect_plain_oids(SnmpSession& session, std::vector<std::string> oids, const std::set<std::string>& vendor_oids,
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

}  // namespace

std::expected<std::unique_ptr<SnmpSession>, SnmpError> connect_v2c_session(std::string_view address,
                                                                           std::string_view community,
                                                                           std::chrono::milliseconds timeout) {
  CORVANE_TRY(auto session, V2cSession::connect_v2c(address, community, timeout));
  return std::make_unique<V2cSession>(std::move(session));
}

void extend_values(DeviceReadings& readings, const std::vector<VarBind>& varbinds) {
  for (const VarBind& vb : varbinds) {
    readings.values.insert_or_assign(vb.oid, vb.text);
  }
}

VendorProfileCollection collect_vendor_profile(SnmpSession& session,
                                               const std::map<std::string, std::string>& values,
                                               const mib::ResolvedVendorProfile& profile,
                                               std::string_view matched_prefix, std::string_view sys_object_id) {
  VendorProfileCollection out;
  std::uint64_t budget = vendor_device_budget;
  bool complete = true;
  std::vector<VendorProfileValue> collected;

  for (const mib::ResolvedVendorSelector& selector : profile.selectors) {
    if (budget == 0) {
      out.issues.push_back(fmt::format("vendor profile {} exceeded its {}-value device budget",
                                       mib::quoted_form(profile.name), vendor_device_budget));
      complete = false;
      break;
    }
    const bool column = selector.mode == mib::SelectorMode::column;
    const std::string column_prefix = selector.oid + ".";
    std::vector<VarBind> rows;
    if (column) {
      const std::uint64_t limit = std::min(selector.row_limit.value_or(budget), budget);
      for (auto it = values.lower_bound(column_prefix); it != values.end() && it->first.starts_with(column_prefix);
           ++it) {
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
          out.issues.push_back(fmt::format("vendor profile {}::{} WALK {}: {}", selector.module, selector.symbol,
                                           selector.oid, walked.error().message()));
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
      if (!inside || is_exception_text(mib::trim_white_space(row.text))) {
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

  out.snapshot = VendorProfileSnapshot{profile.name,
                                       profile.bundle_sha256,
                                       std::string(sys_object_id),
                                       std::string(matched_prefix),
                                       complete,
                                       std::move(collected)};
  return out;
}

topology::LldpProfileSnapshot collect_lldp_profile(SnmpSession& session, const InterfaceConfig& interface,
                                                   std::string_view device_mac,
                                                   const std::vector<topology::ManagedInterfaceSnapshot>& interfaces,
                                                   DeviceReadings& readings) {
  bool complete = true;
  std::vector<std::string> issues;
  topology::ValueMap map;
  for (const std::string_view oid : lldp_local_chassis) {
    auto got = session.get(oid);
    if (got) {
      add_rows(map, *got);
    } else {
      issues.push_back(fmt::format("LLDP GET {}: {}", oid, got.error().message()));
      complete = false;
    }
  }
  const std::uint64_t limit = interface.lldp_neighbor_limit;
  const std::uint64_t management_limit =
      limit >= lldp_management_row_cap / 4 ? lldp_management_row_cap : limit * 4;
  WalkStep step{session, map, issues, complete};
  const auto walk = [&](std::string_view oid, std::uint64_t row_limit) {
    step.walk(oid, row_limit, "LLDP",
              [&] { return fmt::format("LLDP column {} exceeded the {}-row limit", oid, row_limit); });
  };
  for (const std::string_view oid : lldp_local_port_columns) {
    walk(oid, limit);
  }
  for (const std::string_view oid : lldp_remote_columns) {
    walk(oid, limit);
  }
  for (const std::string_view oid : lldp_management_columns) {
    walk(oid, management_limit);
  }

  auto parsed = topology::lldp::parse_lldp_profile(map, device_mac, interfaces, as_size(limit),
                                                   collector::unix_time_ms(), complete);
  append(readings.issues, issues);
  append(readings.issues, parsed.issues);
  return std::move(parsed.snapshot);
}

topology::BridgeProfileSnapshot collect_bridge_profile(SnmpSession& session, const InterfaceConfig& interface,
                                                       DeviceReadings& readings) {
  bool complete = true;
  std::vector<std::string> issues;
  topology::ValueMap map;
  WalkStep step{session, map, issues, complete};
  step.walk(bridge_port_if_index, bridge_port_limit, "BRIDGE-MIB", [] {
    return fmt::format("BRIDGE-MIB port mapping exceeded the {}-row limit", bridge_port_limit);
  });
  const std::uint64_t limit = interface.bridge_forwarding_limit;
  for (const std::string_view oid : bridge_fdb_columns) {
    step.walk(oid, limit, "BRIDGE-MIB",
              [&] { return fmt::format("BRIDGE-MIB column {} exceeded the {}-row limit", oid, limit); });
  }
  auto parsed = topology::bridge::parse_bridge_profile(map, as_size(limit), complete);
  append(readings.issues, issues);
  append(readings.issues, parsed.issues);
  return std::move(parsed.snapshot);
}

topology::QBridgeProfileSnapshot collect_qbridge_profile(SnmpSession& session, const InterfaceConfig& interface,
                                                         DeviceReadings& readings) {
  bool complete = true;
  std::vector<std::string> issues;
  topology::ValueMap map;
  WalkStep step{session, map, issues, complete};
  const std::uint64_t limit = interface.bridge_forwarding_limit;
  const auto walk = [&](std::string_view oid, std::uint64_t row_limit) {
    step.walk(oid, row_limit, "Q-BRIDGE-MIB",
              [&] { return fmt::format("Q-BRIDGE-MIB column {} exceeded the {}-row limit", oid, row_limit); });
  };
  walk(bridge_port_if_index, bridge_port_limit);
  walk(qbridge_vlan_fdb_id, limit);
  for (const std::string_view oid : qbridge_fdb_columns) {
    walk(oid, limit);
  }
  // The bridge parser only supplies the port mapping here.
  auto ports = topology::bridge::parse_bridge_profile(map, as_size(limit), complete);
  auto parsed = topology::qbridge::parse_qbridge_profile(map, ports.snapshot.ports, as_size(limit), complete);
  append(readings.issues, issues);
  append(readings.issues, ports.issues);
  append(readings.issues, parsed.issues);
  return std::move(parsed.snapshot);
}

topology::IpProfileSnapshot collect_ip_profile(SnmpSession& session, const InterfaceConfig& interface,
                                               DeviceReadings& readings) {
  bool neighbors_walked = true;
  bool routes_walked = true;
  std::vector<std::string> issues;
  topology::ValueMap map;
  const std::uint64_t neighbor_limit = interface.ip_neighbor_limit;
  const std::uint64_t route_limit = interface.ip_route_limit;
  WalkStep neighbors{session, map, issues, neighbors_walked};
  for (const std::string_view oid : ip_neighbor_columns) {
    neighbors.walk(oid, neighbor_limit, "IP-MIB", [&] {
      return fmt::format("IP-MIB neighbor column {} exceeded the {}-row limit", oid, neighbor_limit);
    });
  }
  WalkStep routes{session, map, issues, routes_walked};
  for (const std::string_view oid : ip_route_columns) {
    routes.walk(oid, route_limit, "IP-FORWARD-MIB", [&] {
      return fmt::format("IP-FORWARD-MIB route column {} exceeded the {}-row limit", oid, route_limit);
    });
  }
  auto parsed = topology::ip::parse_ip_profile(map, as_size(neighbor_limit), as_size(route_limit), neighbors_walked,
                                               routes_walked);
  append(readings.issues, issues);
  append(readings.issues, parsed.issues);
  return std::move(parsed.snapshot);
}

std::expected<CollectionOutput, collector::CollectorError> SnmpCollector::collect(
    const InterfaceConfig& interface) const {
  CollectionOutput output;
  for (const DeviceConfig& device : interface.devices) {
    std::vector<std::string> plain_oids = device.oids;
    plain_oids.insert(plain_oids.end(), interface.default_oids.begin(), interface.default_oids.end());
    std::sort(plain_oids.begin(), plain_oids.end());
    plain_oids.erase(std::unique(plain_oids.begin(), plain_oids.end()), plain_oids.end());

    const bool any_profile = interface.managed_profile || interface.lldp_profile || interface.bridge_profile ||
                             interface.qbridge_profile || interface.ip_profile;
    if (plain_oids.empty() && !any_profile && interface.resolved_vendor_profiles.empty()) {
      continue;
    }
    if (!device.ipv4_address) {
      output.issues.push_back(
          CollectionIssue{device.mac_address, "device has no IPv4 address for one-shot SNMP collection"});
      continue;
    }
    const std::string& address = *device.ipv4_address;
    auto session =
        connect_(fmt::format("{}:{}", address, interface.snmp_port), interface.snmp_community, timeout);
    if (!session) {
      output.issues.push_back(CollectionIssue{address, session.error().message()});
      continue;
    }
    SnmpSession& agent = **session;

    const auto started = std::chrono::steady_clock::now();
    DeviceReadings readings;
    if (interface.managed_profile && collect_managed(agent, interface, readings) == ManagedOutcome::dropped) {
      continue;
    }

    const auto managed = topology::managed::parse_managed_profile(
        readings.values, as_size(interface.managed_interface_limit));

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
        collection = collect_vendor_profile(agent, readings.values, *(*matched)->profile, (*matched)->prefix,
                                            sys_object_id);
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
      output.issues.push_back(CollectionIssue{address, std::move(message)});
    }
    if (readings.values.empty()) {
      continue;
    }
    observation.interface = interface.name;
    observation.ipv4_address = address;
    observation.mac_address = device.mac_address;
    observation.rtt_ms =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    observation.values = std::move(readings.values);
    observation.vendor_profile = std::move(vendor);
    output.observations.emplace_back(std::move(observation));
  }
  bound_issues(output.issues);
  return output;
}

}  // namespace corvane::snmp
