CREATE TABLE schema_migrations (
  version INTEGER PRIMARY KEY,
  applied_at_ms INTEGER NOT NULL
) STRICT;
CREATE TABLE addresses (
  id INTEGER PRIMARY KEY,
  device_id INTEGER NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
  address TEXT NOT NULL,
  address_family INTEGER NOT NULL CHECK (address_family IN (4, 6)),
  interface TEXT NOT NULL,
  first_seen_ms INTEGER NOT NULL,
  last_seen_ms INTEGER NOT NULL,
  UNIQUE (device_id, address, interface)
) STRICT;
CREATE INDEX addresses_device_last_seen_idx ON addresses(device_id, last_seen_ms DESC);
CREATE TABLE scan_runs (
  id INTEGER PRIMARY KEY,
  interface TEXT NOT NULL,
  collector TEXT NOT NULL CHECK (collector IN ('arp', 'icmp', 'snmp')),
  status TEXT NOT NULL CHECK (status IN ('success', 'partial', 'failed', 'cancelled')),
  started_at_ms INTEGER NOT NULL,
  finished_at_ms INTEGER NOT NULL,
  result_count INTEGER NOT NULL CHECK (result_count >= 0),
  issue_count INTEGER NOT NULL CHECK (issue_count >= 0),
  CHECK (finished_at_ms >= started_at_ms)
) STRICT;
CREATE INDEX scan_runs_finished_idx ON scan_runs(finished_at_ms DESC);
CREATE INDEX scan_runs_interface_finished_idx ON scan_runs(interface, finished_at_ms DESC);
CREATE TABLE scan_issues (
  id INTEGER PRIMARY KEY,
  scan_run_id INTEGER NOT NULL REFERENCES scan_runs(id) ON DELETE CASCADE,
  target TEXT,
  message TEXT NOT NULL
) STRICT;
CREATE TABLE device_state (
  device_id INTEGER PRIMARY KEY REFERENCES devices(id) ON DELETE CASCADE,
  current_address_id INTEGER REFERENCES addresses(id) ON DELETE SET NULL,
  reachable INTEGER NOT NULL CHECK (reachable IN (0, 1)),
  rtt_ms INTEGER,
  snmp_available INTEGER NOT NULL CHECK (snmp_available IN (0, 1)),
  last_seen_ms INTEGER NOT NULL,
  last_scan_run_id INTEGER REFERENCES scan_runs(id) ON DELETE SET NULL,
  scan_status TEXT NOT NULL CHECK (scan_status IN ('success', 'partial', 'failed', 'cancelled'))
) STRICT;
CREATE TABLE observations (
  id INTEGER PRIMARY KEY,
  scan_run_id INTEGER NOT NULL REFERENCES scan_runs(id) ON DELETE CASCADE,
  device_id INTEGER NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
  address_id INTEGER REFERENCES addresses(id) ON DELETE SET NULL,
  kind TEXT NOT NULL CHECK (kind IN ('arp', 'icmp', 'snmp')),
  observed_at_ms INTEGER NOT NULL,
  rtt_ms INTEGER
) STRICT;
CREATE INDEX observations_device_time_idx ON observations(device_id, observed_at_ms DESC);
CREATE INDEX observations_time_idx ON observations(observed_at_ms);
CREATE TABLE snmp_values (
  id INTEGER PRIMARY KEY,
  observation_id INTEGER NOT NULL REFERENCES observations(id) ON DELETE CASCADE,
  oid TEXT NOT NULL,
  value TEXT NOT NULL,
  UNIQUE (observation_id, oid)
) STRICT;
CREATE TABLE snmp_current (
  device_id INTEGER NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
  oid TEXT NOT NULL,
  value TEXT NOT NULL,
  observed_at_ms INTEGER NOT NULL,
  observation_id INTEGER REFERENCES observations(id) ON DELETE SET NULL,
  PRIMARY KEY (device_id, oid)
) STRICT, WITHOUT ROWID;
CREATE TABLE retention_policy (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  observation_retention_ms INTEGER NOT NULL CHECK (observation_retention_ms > 0),
  scan_run_retention_ms INTEGER NOT NULL CHECK (scan_run_retention_ms > 0),
  device_retention_ms INTEGER NOT NULL CHECK (device_retention_ms > 0),
  max_observations INTEGER NOT NULL CHECK (max_observations > 0),
  max_scan_runs INTEGER NOT NULL CHECK (max_scan_runs > 0),
  max_devices INTEGER NOT NULL CHECK (max_devices > 0),
  max_addresses_per_device INTEGER NOT NULL CHECK (max_addresses_per_device > 0),
  max_snmp_values INTEGER NOT NULL CHECK (max_snmp_values > 0),
  max_snmp_oids_per_device INTEGER NOT NULL CHECK (max_snmp_oids_per_device > 0),
  prune_batch_size INTEGER NOT NULL CHECK (prune_batch_size > 0)
, event_retention_ms INTEGER NOT NULL DEFAULT 7776000000 CHECK (event_retention_ms > 0), max_events INTEGER NOT NULL DEFAULT 100000 CHECK (max_events > 0), topology_evidence_retention_ms INTEGER NOT NULL DEFAULT 7776000000 CHECK (topology_evidence_retention_ms > 0), max_gateway_evidence INTEGER NOT NULL DEFAULT 10000 CHECK (max_gateway_evidence > 0), max_lldp_evidence INTEGER NOT NULL DEFAULT 100000 CHECK (max_lldp_evidence > 0), max_bridge_evidence INTEGER NOT NULL DEFAULT 250000 CHECK (max_bridge_evidence > 0), max_vlan_evidence INTEGER NOT NULL DEFAULT 250000 CHECK (max_vlan_evidence > 0), max_ip_neighbor_evidence INTEGER NOT NULL DEFAULT 250000 CHECK (max_ip_neighbor_evidence > 0), max_ip_route_evidence INTEGER NOT NULL DEFAULT 100000 CHECK (max_ip_route_evidence > 0), profile TEXT NOT NULL DEFAULT 'default' CHECK (profile IN ('compact', 'default', 'extended')), maximum_database_bytes INTEGER NOT NULL DEFAULT 268435456
  CHECK (maximum_database_bytes IN (134217728, 268435456, 536870912)), updated_at_ms INTEGER NOT NULL DEFAULT 0 CHECK (updated_at_ms >= 0)) STRICT;
CREATE TABLE oui_assignments (
  prefix_bits INTEGER NOT NULL CHECK (prefix_bits IN (24, 28, 36)),
  prefix_hex TEXT NOT NULL CHECK (length(prefix_hex) = prefix_bits / 4 AND prefix_hex = upper(prefix_hex)),
  registry TEXT NOT NULL CHECK (registry IN ('MA-L', 'MA-M', 'MA-S')),
  organization TEXT NOT NULL
    CHECK (length(organization) >= 1 AND length(CAST(organization AS BLOB)) <= 1024),
  organization_address TEXT NOT NULL CHECK (length(CAST(organization_address AS BLOB)) <= 4096),
  PRIMARY KEY (prefix_bits, prefix_hex)
) STRICT, WITHOUT ROWID;
CREATE TABLE oui_registry_metadata (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  retrieved_at_ms INTEGER NOT NULL CHECK (retrieved_at_ms >= 0),
  sha256 TEXT NOT NULL CHECK (length(sha256) = 64),
  ma_l_count INTEGER NOT NULL CHECK (ma_l_count >= 0),
  ma_m_count INTEGER NOT NULL CHECK (ma_m_count >= 0),
  ma_s_count INTEGER NOT NULL CHECK (ma_s_count >= 0),
  duplicate_rows INTEGER NOT NULL CHECK (duplicate_rows >= 0),
  conflicting_rows INTEGER NOT NULL CHECK (conflicting_rows >= 0),
  ma_l_url TEXT NOT NULL,
  ma_m_url TEXT NOT NULL,
  ma_s_url TEXT NOT NULL
) STRICT;
CREATE TABLE device_tags (
  device_id INTEGER NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
  tag TEXT NOT NULL COLLATE NOCASE CHECK (length(CAST(tag AS BLOB)) BETWEEN 1 AND 32),
  created_at_ms INTEGER NOT NULL,
  PRIMARY KEY (device_id, tag)
) STRICT, WITHOUT ROWID;
CREATE INDEX device_tags_tag_idx ON device_tags(tag, device_id);
CREATE TABLE gateway_evidence (
  id INTEGER PRIMARY KEY,
  address_family INTEGER NOT NULL CHECK (address_family IN (4, 6)),
  interface TEXT NOT NULL CHECK (length(CAST(interface AS BLOB)) BETWEEN 1 AND 255),
  next_hop TEXT NOT NULL CHECK (length(CAST(next_hop AS BLOB)) BETWEEN 2 AND 45),
  metric INTEGER NOT NULL CHECK (metric BETWEEN 0 AND 4294967295),
  source TEXT NOT NULL CHECK (source IN ('linux_proc_ipv4', 'linux_proc_ipv6')),
  first_observed_ms INTEGER NOT NULL CHECK (first_observed_ms >= 0),
  last_observed_ms INTEGER NOT NULL CHECK (last_observed_ms >= first_observed_ms),
  active INTEGER NOT NULL CHECK (active IN (0, 1)),
  device_id INTEGER REFERENCES devices(id) ON DELETE SET NULL,
  resolution_status TEXT NOT NULL CHECK (resolution_status IN
    ('resolved_current', 'resolved_historical', 'unresolved', 'ambiguous', 'on_link')),
  candidate_count INTEGER NOT NULL CHECK (candidate_count >= 0),
  confidence TEXT NOT NULL CHECK (confidence IN ('strong', 'weak', 'unknown')),
  UNIQUE (address_family, interface, next_hop, metric, source)
) STRICT;
CREATE INDEX gateway_evidence_active_idx ON gateway_evidence(active DESC, metric, interface, id);
CREATE INDEX gateway_evidence_device_idx
  ON gateway_evidence(device_id, active DESC, last_observed_ms DESC);
CREATE TABLE managed_identity_history (
  observation_id INTEGER PRIMARY KEY REFERENCES observations(id) ON DELETE CASCADE,
  device_id INTEGER NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
  sys_name TEXT,
  sys_description TEXT,
  sys_object_id TEXT,
  sys_location TEXT,
  sys_contact TEXT,
  observed_at_ms INTEGER NOT NULL CHECK (observed_at_ms >= 0),
  CHECK (sys_name IS NOT NULL OR sys_description IS NOT NULL OR sys_object_id IS NOT NULL
         OR sys_location IS NOT NULL OR sys_contact IS NOT NULL)
) STRICT;
CREATE INDEX managed_identity_history_device_time_idx
  ON managed_identity_history(device_id, observed_at_ms DESC);
CREATE TABLE managed_identity_current (
  device_id INTEGER PRIMARY KEY REFERENCES devices(id) ON DELETE CASCADE,
  sys_name TEXT,
  sys_description TEXT,
  sys_object_id TEXT,
  sys_location TEXT,
  sys_contact TEXT,
  observed_at_ms INTEGER NOT NULL CHECK (observed_at_ms >= 0),
  observation_id INTEGER REFERENCES observations(id) ON DELETE SET NULL,
  CHECK (sys_name IS NOT NULL OR sys_description IS NOT NULL OR sys_object_id IS NOT NULL
         OR sys_location IS NOT NULL OR sys_contact IS NOT NULL)
) STRICT;
CREATE TABLE managed_interface_history (
  observation_id INTEGER NOT NULL REFERENCES observations(id) ON DELETE CASCADE,
  device_id INTEGER NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
  interface_index INTEGER NOT NULL CHECK (interface_index BETWEEN 1 AND 4294967295),
  name TEXT,
  description TEXT,
  interface_type INTEGER NOT NULL CHECK (interface_type BETWEEN 0 AND 4294967295),
  physical_address TEXT,
  admin_status TEXT NOT NULL CHECK (admin_status IN
    ('up', 'down', 'testing', 'unknown', 'dormant', 'not_present', 'lower_layer_down')),
  operational_status TEXT NOT NULL CHECK (operational_status IN
    ('up', 'down', 'testing', 'unknown', 'dormant', 'not_present', 'lower_layer_down')),
  observed_at_ms INTEGER NOT NULL CHECK (observed_at_ms >= 0),
  PRIMARY KEY (observation_id, interface_index)
) STRICT, WITHOUT ROWID;
CREATE INDEX managed_interface_history_device_time_idx
  ON managed_interface_history(device_id, observed_at_ms DESC, interface_index);
CREATE TABLE managed_interface_current (
  device_id INTEGER NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
  interface_index INTEGER NOT NULL CHECK (interface_index BETWEEN 1 AND 4294967295),
  name TEXT,
  description TEXT,
  interface_type INTEGER NOT NULL CHECK (interface_type BETWEEN 0 AND 4294967295),
  physical_address TEXT,
  admin_status TEXT NOT NULL CHECK (admin_status IN
    ('up', 'down', 'testing', 'unknown', 'dormant', 'not_present', 'lower_layer_down')),
  operational_status TEXT NOT NULL CHECK (operational_status IN
    ('up', 'down', 'testing', 'unknown', 'dormant', 'not_present', 'lower_layer_down')),
  observed_at_ms INTEGER NOT NULL CHECK (observed_at_ms >= 0),
  observation_id INTEGER REFERENCES observations(id) ON DELETE SET NULL,
  PRIMARY KEY (device_id, interface_index)
) STRICT, WITHOUT ROWID;
CREATE TABLE lldp_neighbor_evidence (
  id INTEGER PRIMARY KEY,
  advertising_device_id INTEGER NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
  local_port_number INTEGER NOT NULL CHECK (local_port_number BETWEEN 1 AND 4294967295),
  local_port_subtype TEXT NOT NULL,
  local_port_value TEXT NOT NULL,
  local_interface_index INTEGER CHECK (local_interface_index BETWEEN 1 AND 4294967295),
  remote_chassis_subtype TEXT NOT NULL,
  remote_chassis_value TEXT NOT NULL,
  remote_port_subtype TEXT NOT NULL,
  remote_port_value TEXT NOT NULL,
  remote_device_id INTEGER REFERENCES devices(id) ON DELETE SET NULL,
  remote_system_name TEXT,
  remote_system_description TEXT,
  remote_port_description TEXT,
  capabilities_supported TEXT,
  capabilities_enabled TEXT,
  source_reference TEXT NOT NULL,
  first_observed_ms INTEGER NOT NULL CHECK (first_observed_ms >= 0),
  last_observed_ms INTEGER NOT NULL CHECK (last_observed_ms >= first_observed_ms),
  active INTEGER NOT NULL CHECK (active IN (0, 1)),
  confidence TEXT NOT NULL CHECK (confidence IN ('strong', 'weak', 'unknown')), remote_resolution TEXT NOT NULL DEFAULT 'unresolved' CHECK (remote_resolution IN ('chassis_mac',
    'management_address_current', 'management_address_historical', 'ambiguous', 'unresolved')),
  UNIQUE (advertising_device_id, local_port_subtype, local_port_value, remote_chassis_subtype,
          remote_chassis_value, remote_port_subtype, remote_port_value)
) STRICT;
CREATE INDEX lldp_neighbor_advertising_idx
  ON lldp_neighbor_evidence(advertising_device_id, active DESC, last_observed_ms DESC, id);
CREATE INDEX lldp_neighbor_remote_idx
  ON lldp_neighbor_evidence(remote_device_id, active DESC, last_observed_ms DESC, id);
CREATE TABLE lldp_neighbor_management_addresses (
  evidence_id INTEGER NOT NULL REFERENCES lldp_neighbor_evidence(id) ON DELETE CASCADE,
  address_family INTEGER NOT NULL CHECK (address_family BETWEEN 0 AND 4294967295),
  canonical_value TEXT NOT NULL,
  network_address TEXT,
  interface_subtype TEXT NOT NULL CHECK (interface_subtype IN ('unknown', 'if_index', 'system_port_number')),
  interface_id INTEGER NOT NULL CHECK (interface_id BETWEEN -2147483648 AND 2147483647),
  entity_oid TEXT,
  PRIMARY KEY (evidence_id, address_family, canonical_value)
) STRICT, WITHOUT ROWID;
CREATE INDEX lldp_management_network_address_idx
  ON lldp_neighbor_management_addresses(network_address, evidence_id) WHERE network_address IS NOT NULL;
CREATE TABLE topology_nodes (
  id INTEGER PRIMARY KEY,
  stable_key TEXT NOT NULL UNIQUE CHECK (length(CAST(stable_key AS BLOB)) BETWEEN 1 AND 2048),
  kind TEXT NOT NULL CHECK (kind IN ('collector', 'device', 'advertised')),
  device_id INTEGER REFERENCES devices(id) ON DELETE CASCADE,
  identity_subtype TEXT CHECK (length(CAST(identity_subtype AS BLOB)) BETWEEN 1 AND 64),
  identity_value TEXT CHECK (length(CAST(identity_value AS BLOB)) BETWEEN 1 AND 1024),
  display_hint TEXT CHECK (length(CAST(display_hint AS BLOB)) BETWEEN 1 AND 1024),
  first_observed_ms INTEGER NOT NULL CHECK (first_observed_ms >= 0),
  last_observed_ms INTEGER NOT NULL CHECK (last_observed_ms >= first_observed_ms),
  active INTEGER NOT NULL CHECK (active IN (0, 1)),
  CHECK ((kind = 'collector' AND device_id IS NULL AND identity_subtype IS NULL AND identity_value IS NULL)
      OR (kind = 'device' AND device_id IS NOT NULL AND identity_subtype IS NULL AND identity_value IS NULL)
      OR (kind = 'advertised' AND device_id IS NULL AND identity_subtype IS NOT NULL
          AND identity_value IS NOT NULL))
) STRICT;
CREATE UNIQUE INDEX topology_node_device_idx ON topology_nodes(device_id) WHERE device_id IS NOT NULL;
CREATE INDEX topology_node_state_idx ON topology_nodes(active DESC, last_observed_ms DESC, id);
CREATE TABLE topology_interfaces (
  id INTEGER PRIMARY KEY,
  node_id INTEGER NOT NULL REFERENCES topology_nodes(id) ON DELETE CASCADE,
  stable_key TEXT NOT NULL UNIQUE CHECK (length(CAST(stable_key AS BLOB)) BETWEEN 1 AND 4096),
  kind TEXT NOT NULL CHECK (kind IN ('collector_interface', 'managed_interface', 'advertised_port')),
  interface_index INTEGER CHECK (interface_index BETWEEN 1 AND 4294967295),
  port_subtype TEXT CHECK (length(CAST(port_subtype AS BLOB)) BETWEEN 1 AND 64),
  port_value TEXT CHECK (length(CAST(port_value AS BLOB)) BETWEEN 1 AND 1024),
  name TEXT CHECK (length(CAST(name AS BLOB)) BETWEEN 1 AND 255),
  description TEXT CHECK (length(CAST(description AS BLOB)) BETWEEN 1 AND 1024),
  first_observed_ms INTEGER NOT NULL CHECK (first_observed_ms >= 0),
  last_observed_ms INTEGER NOT NULL CHECK (last_observed_ms >= first_observed_ms),
  active INTEGER NOT NULL CHECK (active IN (0, 1)),
  CHECK ((kind = 'collector_interface' AND interface_index IS NULL AND port_subtype IS NULL
          AND port_value IS NULL AND name IS NOT NULL)
      OR (kind = 'managed_interface' AND interface_index IS NOT NULL AND port_subtype IS NULL
          AND port_value IS NULL)
      OR (kind = 'advertised_port' AND interface_index IS NULL AND port_subtype IS NOT NULL
          AND port_value IS NOT NULL))
) STRICT;
CREATE INDEX topology_interface_node_idx ON topology_interfaces(node_id, active DESC, id);
CREATE TABLE IF NOT EXISTS "notification_policy" (
  channel TEXT NOT NULL PRIMARY KEY CHECK (channel IN ('webhook', 'email', 'telegram')),
  minimum_severity TEXT NOT NULL CHECK (minimum_severity IN ('info', 'warning', 'critical'))
) STRICT, WITHOUT ROWID;
CREATE TABLE oui_update_lifecycle (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  policy TEXT NOT NULL CHECK (policy IN ('connected', 'isolated')),
  update_interval_hours INTEGER NOT NULL CHECK (update_interval_hours BETWEEN 24 AND 8760),
  last_attempt_started_at_ms INTEGER CHECK (last_attempt_started_at_ms >= 0),
  last_attempt_finished_at_ms INTEGER CHECK (last_attempt_finished_at_ms >= 0),
  last_attempt_status TEXT NOT NULL CHECK (last_attempt_status IN ('never', 'running', 'success', 'failed')),
  last_error_message TEXT CHECK (length(CAST(last_error_message AS BLOB)) <= 4096),
  next_attempt_at_ms INTEGER CHECK (next_attempt_at_ms >= 0),
  consecutive_failures INTEGER NOT NULL CHECK (consecutive_failures >= 0)
) STRICT;
CREATE TABLE bridge_forwarding_evidence (
  id INTEGER PRIMARY KEY,
  advertising_device_id INTEGER NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
  endpoint_mac_address TEXT NOT NULL
    CHECK (length(endpoint_mac_address) = 17 AND endpoint_mac_address = lower(endpoint_mac_address)),
  bridge_port INTEGER NOT NULL CHECK (bridge_port BETWEEN 1 AND 4294967295),
  interface_index INTEGER CHECK (interface_index BETWEEN 1 AND 4294967295),
  remote_device_id INTEGER REFERENCES devices(id) ON DELETE SET NULL,
  resolution_status TEXT NOT NULL
    CHECK (resolution_status IN ('inventory_mac', 'advertising_device', 'unresolved')),
  fdb_status TEXT NOT NULL CHECK (fdb_status IN ('learned', 'management')),
  source_reference TEXT NOT NULL CHECK (length(CAST(source_reference AS BLOB)) BETWEEN 1 AND 512),
  first_observed_ms INTEGER NOT NULL CHECK (first_observed_ms >= 0),
  last_observed_ms INTEGER NOT NULL CHECK (last_observed_ms >= first_observed_ms),
  active INTEGER NOT NULL CHECK (active IN (0, 1)),
  confidence TEXT NOT NULL CHECK (confidence IN ('strong', 'weak', 'unknown')),
  confirmation TEXT NOT NULL DEFAULT 'unreviewed'
    CHECK (confirmation IN ('unreviewed', 'confirmed', 'rejected')),
  UNIQUE (advertising_device_id, endpoint_mac_address, bridge_port)
) STRICT;
CREATE INDEX bridge_forwarding_advertising_idx
  ON bridge_forwarding_evidence(advertising_device_id, active DESC, last_observed_ms DESC, id);
CREATE INDEX bridge_forwarding_endpoint_idx
  ON bridge_forwarding_evidence(endpoint_mac_address, active DESC, last_observed_ms DESC, id);
CREATE INDEX bridge_forwarding_remote_idx
  ON bridge_forwarding_evidence(remote_device_id, active DESC, last_observed_ms DESC, id);
CREATE TABLE vlan_forwarding_evidence (
  id INTEGER PRIMARY KEY,
  advertising_device_id INTEGER NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
  endpoint_mac_address TEXT NOT NULL,
  filtering_database_id INTEGER NOT NULL CHECK (filtering_database_id BETWEEN 0 AND 4294967295),
  vlan_ids_json TEXT NOT NULL CHECK (length(vlan_ids_json) <= 32768
    AND CASE WHEN json_valid(vlan_ids_json) THEN json_type(vlan_ids_json) = 'array' ELSE 0 END),
  vlan_id INTEGER CHECK (vlan_id BETWEEN 1 AND 4094),
  bridge_port INTEGER NOT NULL CHECK (bridge_port BETWEEN 1 AND 4294967295),
  interface_index INTEGER NOT NULL CHECK (interface_index BETWEEN 0 AND 4294967295),
  remote_device_id INTEGER REFERENCES devices(id) ON DELETE SET NULL,
  resolution_status TEXT NOT NULL
    CHECK (resolution_status IN ('inventory_mac', 'advertising_device', 'unresolved')),
  fdb_status TEXT NOT NULL CHECK (fdb_status IN ('learned', 'management')),
  source_reference TEXT NOT NULL,
  first_observed_ms INTEGER NOT NULL CHECK (first_observed_ms >= 0),
  last_observed_ms INTEGER NOT NULL CHECK (last_observed_ms >= first_observed_ms),
  active INTEGER NOT NULL CHECK (active IN (0, 1)),
  confidence TEXT NOT NULL CHECK (confidence IN ('strong', 'weak', 'unknown')),
  confirmation TEXT NOT NULL DEFAULT 'unreviewed'
    CHECK (confirmation IN ('unreviewed', 'confirmed', 'rejected')),
  UNIQUE (advertising_device_id, filtering_database_id, endpoint_mac_address, bridge_port)
) STRICT;
CREATE INDEX vlan_forwarding_device_idx
  ON vlan_forwarding_evidence(advertising_device_id, active DESC, last_observed_ms DESC, id);
CREATE INDEX vlan_forwarding_remote_idx
  ON vlan_forwarding_evidence(remote_device_id, active DESC, last_observed_ms DESC, id);
CREATE TABLE ip_neighbor_evidence (
  id INTEGER PRIMARY KEY,
  advertising_device_id INTEGER NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
  interface_index INTEGER NOT NULL CHECK (interface_index BETWEEN 1 AND 4294967295),
  network_address TEXT NOT NULL,
  physical_address TEXT NOT NULL,
  neighbor_type TEXT NOT NULL CHECK (neighbor_type IN ('dynamic', 'static')),
  neighbor_state TEXT NOT NULL
    CHECK (neighbor_state IN ('reachable', 'stale', 'delay', 'probe', 'unknown', 'incomplete')),
  remote_device_id INTEGER REFERENCES devices(id) ON DELETE SET NULL,
  resolution_status TEXT NOT NULL
    CHECK (resolution_status IN ('inventory_mac', 'inventory_address', 'ambiguous', 'unresolved')),
  source_reference TEXT NOT NULL,
  first_observed_ms INTEGER NOT NULL CHECK (first_observed_ms >= 0),
  last_observed_ms INTEGER NOT NULL CHECK (last_observed_ms >= first_observed_ms),
  active INTEGER NOT NULL CHECK (active IN (0, 1)),
  confidence TEXT NOT NULL CHECK (confidence IN ('strong', 'weak', 'unknown')),
  confirmation TEXT NOT NULL DEFAULT 'unreviewed'
    CHECK (confirmation IN ('unreviewed', 'confirmed', 'rejected')),
  UNIQUE (advertising_device_id, interface_index, network_address)
) STRICT;
CREATE INDEX ip_neighbor_device_idx
  ON ip_neighbor_evidence(advertising_device_id, active DESC, last_observed_ms DESC, id);
CREATE INDEX ip_neighbor_remote_idx
  ON ip_neighbor_evidence(remote_device_id, active DESC, last_observed_ms DESC, id);
CREATE TABLE ip_route_evidence (
  id INTEGER PRIMARY KEY,
  advertising_device_id INTEGER NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
  destination TEXT NOT NULL,
  prefix_length INTEGER NOT NULL CHECK (prefix_length BETWEEN 0 AND 128),
  next_hop TEXT NOT NULL,
  interface_index INTEGER CHECK (interface_index BETWEEN 1 AND 4294967295),
  next_hop_device_id INTEGER REFERENCES devices(id) ON DELETE SET NULL,
  resolution_status TEXT NOT NULL
    CHECK (resolution_status IN ('inventory_address', 'on_link', 'ambiguous', 'unresolved')),
  route_type TEXT NOT NULL CHECK (route_type IN ('local', 'remote')),
  protocol INTEGER NOT NULL CHECK (protocol BETWEEN 1 AND 2147483647),
  metric INTEGER,
  source_reference TEXT NOT NULL,
  first_observed_ms INTEGER NOT NULL CHECK (first_observed_ms >= 0),
  last_observed_ms INTEGER NOT NULL CHECK (last_observed_ms >= first_observed_ms),
  active INTEGER NOT NULL CHECK (active IN (0, 1)),
  confidence TEXT NOT NULL CHECK (confidence IN ('strong', 'weak', 'unknown')),
  confirmation TEXT NOT NULL DEFAULT 'unreviewed'
    CHECK (confirmation IN ('unreviewed', 'confirmed', 'rejected')),
  UNIQUE (advertising_device_id, source_reference, interface_index)
) STRICT;
CREATE INDEX ip_route_device_idx
  ON ip_route_evidence(advertising_device_id, active DESC, last_observed_ms DESC, id);
CREATE INDEX ip_route_next_hop_idx
  ON ip_route_evidence(next_hop_device_id, active DESC, last_observed_ms DESC, id);
CREATE TABLE topology_edges (
  id INTEGER PRIMARY KEY,
  stable_key TEXT NOT NULL UNIQUE CHECK (length(CAST(stable_key AS BLOB)) BETWEEN 1 AND 8192),
  kind TEXT NOT NULL CHECK (kind IN ('default_route', 'direct_neighbor', 'endpoint_attachment', 'routed_neighbor', 'routed_path')),
  local_node_id INTEGER NOT NULL REFERENCES topology_nodes(id) ON DELETE CASCADE,
  local_interface_id INTEGER REFERENCES topology_interfaces(id) ON DELETE CASCADE,
  remote_node_id INTEGER NOT NULL REFERENCES topology_nodes(id) ON DELETE CASCADE,
  remote_interface_id INTEGER REFERENCES topology_interfaces(id) ON DELETE CASCADE,
  vlan_id INTEGER CHECK (vlan_id BETWEEN 1 AND 4094),
  first_observed_ms INTEGER NOT NULL CHECK (first_observed_ms >= 0),
  last_observed_ms INTEGER NOT NULL CHECK (last_observed_ms >= first_observed_ms),
  active INTEGER NOT NULL CHECK (active IN (0, 1)),
  confidence TEXT NOT NULL CHECK (confidence IN ('strong', 'weak', 'unknown')),
  confirmation TEXT NOT NULL DEFAULT 'unreviewed'
    CHECK (confirmation IN ('unreviewed', 'confirmed', 'rejected')),
  CHECK (local_node_id <> remote_node_id OR local_interface_id IS NULL OR remote_interface_id IS NULL
         OR local_interface_id <> remote_interface_id)
) STRICT;
CREATE INDEX topology_edge_local_idx ON topology_edges(local_node_id, active DESC, id);
CREATE INDEX topology_edge_remote_idx ON topology_edges(remote_node_id, active DESC, id);
CREATE INDEX topology_edge_state_idx ON topology_edges(active DESC, last_observed_ms DESC, id);
CREATE TABLE topology_edge_evidence (
  id INTEGER PRIMARY KEY,
  edge_id INTEGER NOT NULL REFERENCES topology_edges(id) ON DELETE CASCADE,
  source_kind TEXT NOT NULL CHECK (source_kind IN ('gateway', 'lldp', 'bridge', 'qbridge', 'ip_neighbor', 'ip_route')),
  gateway_evidence_id INTEGER UNIQUE REFERENCES gateway_evidence(id) ON DELETE CASCADE,
  lldp_evidence_id INTEGER UNIQUE REFERENCES lldp_neighbor_evidence(id) ON DELETE CASCADE,
  bridge_evidence_id INTEGER UNIQUE REFERENCES bridge_forwarding_evidence(id) ON DELETE CASCADE,
  qbridge_evidence_id INTEGER UNIQUE REFERENCES vlan_forwarding_evidence(id) ON DELETE CASCADE,
  ip_neighbor_evidence_id INTEGER UNIQUE REFERENCES ip_neighbor_evidence(id) ON DELETE CASCADE,
  ip_route_evidence_id INTEGER UNIQUE REFERENCES ip_route_evidence(id) ON DELETE CASCADE,
  CHECK ((source_kind = 'gateway') = (gateway_evidence_id IS NOT NULL)
    AND (source_kind = 'lldp') = (lldp_evidence_id IS NOT NULL)
    AND (source_kind = 'bridge') = (bridge_evidence_id IS NOT NULL)
    AND (source_kind = 'qbridge') = (qbridge_evidence_id IS NOT NULL)
    AND (source_kind = 'ip_neighbor') = (ip_neighbor_evidence_id IS NOT NULL)
    AND (source_kind = 'ip_route') = (ip_route_evidence_id IS NOT NULL))
) STRICT;
CREATE INDEX topology_edge_evidence_edge_idx ON topology_edge_evidence(edge_id, source_kind, id);
CREATE TABLE topology_attachment_expectations (
  device_id INTEGER PRIMARY KEY REFERENCES devices(id) ON DELETE CASCADE,
  advertising_device_id INTEGER NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
  interface_index INTEGER NOT NULL CHECK (interface_index BETWEEN 1 AND 4294967295),
  vlan_id INTEGER CHECK (vlan_id BETWEEN 1 AND 4094),
  source_kind TEXT NOT NULL CHECK (source_kind IN ('bridge', 'qbridge')),
  first_candidate_at_ms INTEGER NOT NULL CHECK (first_candidate_at_ms >= 0),
  last_candidate_at_ms INTEGER NOT NULL CHECK (last_candidate_at_ms >= first_candidate_at_ms),
  consecutive_observations INTEGER NOT NULL CHECK (consecutive_observations > 0),
  established_at_ms INTEGER
    CHECK (established_at_ms BETWEEN first_candidate_at_ms AND last_candidate_at_ms)
) STRICT;
CREATE INDEX topology_attachment_expectation_bridge_idx
  ON topology_attachment_expectations(advertising_device_id, interface_index, device_id);
CREATE TABLE mib_bundles (
  bundle_sha256 TEXT NOT NULL PRIMARY KEY
    CHECK (length(bundle_sha256) = 64 AND bundle_sha256 NOT GLOB '*[^0-9a-f]*'),
  state TEXT NOT NULL DEFAULT 'disabled' CHECK (state IN ('disabled', 'enabled', 'degraded', 'removing')),
  installed_at_ms INTEGER NOT NULL CHECK (installed_at_ms >= 0),
  total_bytes INTEGER NOT NULL CHECK (total_bytes BETWEEN 1 AND 16777216),
  file_count INTEGER NOT NULL CHECK (file_count BETWEEN 1 AND 64),
  module_count INTEGER NOT NULL CHECK (module_count BETWEEN 1 AND 128),
  validator TEXT NOT NULL CHECK (length(validator) BETWEEN 1 AND 32),
  validator_version TEXT NOT NULL CHECK (length(validator_version) BETWEEN 1 AND 32),
  validation_protocol_version INTEGER NOT NULL CHECK (validation_protocol_version > 0),
  diagnostic_count INTEGER NOT NULL CHECK (diagnostic_count BETWEEN 0 AND 512),
  warning_count INTEGER NOT NULL CHECK (warning_count BETWEEN 0 AND diagnostic_count),
  provenance_kind TEXT NOT NULL CHECK (length(provenance_kind) BETWEEN 1 AND 32),
  display_source TEXT NOT NULL CHECK (length(display_source) BETWEEN 1 AND 256),
  publisher TEXT CHECK (length(publisher) BETWEEN 1 AND 256),
  source_uri TEXT CHECK (length(source_uri) BETWEEN 1 AND 1024),
  license_id TEXT CHECK (length(license_id) BETWEEN 1 AND 128),
  acquired_at_ms INTEGER CHECK (acquired_at_ms >= 0)
) STRICT;
CREATE INDEX mib_bundles_state_idx ON mib_bundles(state, installed_at_ms DESC);
CREATE TABLE mib_modules (
  bundle_sha256 TEXT NOT NULL REFERENCES mib_bundles(bundle_sha256) ON DELETE CASCADE,
  name TEXT NOT NULL CHECK (length(name) BETWEEN 1 AND 128),
  source_ordinal INTEGER NOT NULL CHECK (source_ordinal BETWEEN 0 AND 63),
  language TEXT NOT NULL CHECK (length(language) BETWEEN 1 AND 32),
  identity_oid TEXT CHECK (length(identity_oid) BETWEEN 1 AND 512),
  PRIMARY KEY (bundle_sha256, name)
) STRICT;
CREATE INDEX mib_modules_identity_idx ON mib_modules(identity_oid) WHERE identity_oid IS NOT NULL;
CREATE TABLE mib_module_revisions (
  bundle_sha256 TEXT NOT NULL,
  module_name TEXT NOT NULL,
  revision TEXT NOT NULL CHECK (length(revision) BETWEEN 1 AND 64),
  PRIMARY KEY (bundle_sha256, module_name, revision),
  FOREIGN KEY (bundle_sha256, module_name) REFERENCES mib_modules(bundle_sha256, name) ON DELETE CASCADE
) STRICT;
CREATE TABLE vendor_profile_observations (
  observation_id INTEGER PRIMARY KEY REFERENCES observations(id) ON DELETE CASCADE,
  device_id INTEGER NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
  profile_name TEXT NOT NULL CHECK (length(profile_name) BETWEEN 1 AND 96),
  bundle_sha256 TEXT NOT NULL CHECK (length(bundle_sha256) = 64 AND bundle_sha256 NOT GLOB '*[^0-9a-f]*'),
  sys_object_id TEXT NOT NULL CHECK (length(sys_object_id) BETWEEN 1 AND 512),
  matched_prefix TEXT NOT NULL CHECK (length(matched_prefix) BETWEEN 1 AND 512),
  complete INTEGER NOT NULL CHECK (complete IN (0, 1))
) STRICT;
CREATE INDEX vendor_profile_observations_device_idx
  ON vendor_profile_observations(device_id, observation_id DESC);
CREATE TABLE vendor_profile_value_metadata (
  snmp_value_id INTEGER PRIMARY KEY REFERENCES snmp_values(id) ON DELETE CASCADE,
  observation_id INTEGER NOT NULL
    REFERENCES vendor_profile_observations(observation_id) ON DELETE CASCADE,
  oid TEXT NOT NULL CHECK (length(oid) BETWEEN 1 AND 512),
  module_name TEXT NOT NULL CHECK (length(module_name) BETWEEN 1 AND 96),
  symbol_name TEXT NOT NULL CHECK (length(symbol_name) BETWEEN 1 AND 96),
  selector_mode TEXT NOT NULL CHECK (selector_mode IN ('scalar', 'column')),
  display_label TEXT NOT NULL CHECK (length(display_label) BETWEEN 1 AND 128),
  UNIQUE (observation_id, oid)
) STRICT;
CREATE TABLE vendor_profile_current (
  device_id INTEGER PRIMARY KEY REFERENCES devices(id) ON DELETE CASCADE,
  profile_name TEXT NOT NULL CHECK (length(profile_name) BETWEEN 1 AND 96),
  bundle_sha256 TEXT NOT NULL CHECK (length(bundle_sha256) = 64 AND bundle_sha256 NOT GLOB '*[^0-9a-f]*'),
  sys_object_id TEXT NOT NULL CHECK (length(sys_object_id) BETWEEN 1 AND 512),
  matched_prefix TEXT NOT NULL CHECK (length(matched_prefix) BETWEEN 1 AND 512),
  complete INTEGER NOT NULL CHECK (complete IN (0, 1)),
  observed_at_ms INTEGER NOT NULL CHECK (observed_at_ms >= 0),
  observation_id INTEGER REFERENCES observations(id) ON DELETE SET NULL
) STRICT;
CREATE TABLE vendor_profile_value_current (
  device_id INTEGER NOT NULL,
  oid TEXT NOT NULL CHECK (length(oid) BETWEEN 1 AND 512),
  profile_name TEXT NOT NULL CHECK (length(profile_name) BETWEEN 1 AND 96),
  bundle_sha256 TEXT NOT NULL CHECK (length(bundle_sha256) = 64 AND bundle_sha256 NOT GLOB '*[^0-9a-f]*'),
  module_name TEXT NOT NULL CHECK (length(module_name) BETWEEN 1 AND 96),
  symbol_name TEXT NOT NULL CHECK (length(symbol_name) BETWEEN 1 AND 96),
  selector_mode TEXT NOT NULL CHECK (selector_mode IN ('scalar', 'column')),
  display_label TEXT NOT NULL CHECK (length(display_label) BETWEEN 1 AND 128),
  observed_at_ms INTEGER NOT NULL CHECK (observed_at_ms >= 0),
  observation_id INTEGER REFERENCES observations(id) ON DELETE SET NULL,
  PRIMARY KEY (device_id, oid),
  FOREIGN KEY (device_id, oid) REFERENCES snmp_current(device_id, oid) ON DELETE CASCADE
) STRICT, WITHOUT ROWID;
CREATE TABLE vendor_profiles (
  name TEXT NOT NULL PRIMARY KEY CHECK (length(name) BETWEEN 1 AND 96),
  bundle_sha256 TEXT NOT NULL CHECK (length(bundle_sha256) = 64 AND bundle_sha256 NOT GLOB '*[^0-9a-f]*'),
  enabled INTEGER NOT NULL CHECK (enabled IN (0, 1)),
  maximum_values INTEGER NOT NULL CHECK (maximum_values BETWEEN 0 AND 512)
) STRICT;
CREATE TABLE vendor_profile_prefixes (
  profile_name TEXT NOT NULL REFERENCES vendor_profiles(name) ON DELETE CASCADE,
  ordinal INTEGER NOT NULL CHECK (ordinal BETWEEN 0 AND 15),
  prefix TEXT NOT NULL CHECK (length(prefix) BETWEEN 1 AND 512),
  PRIMARY KEY (profile_name, ordinal),
  UNIQUE (profile_name, prefix)
) STRICT, WITHOUT ROWID;
CREATE TABLE vendor_profile_selectors (
  profile_name TEXT NOT NULL REFERENCES vendor_profiles(name) ON DELETE CASCADE,
  ordinal INTEGER NOT NULL CHECK (ordinal BETWEEN 0 AND 63),
  module_name TEXT NOT NULL CHECK (length(module_name) BETWEEN 1 AND 96),
  symbol_name TEXT NOT NULL CHECK (length(symbol_name) BETWEEN 1 AND 96),
  selector_mode TEXT NOT NULL CHECK (selector_mode IN ('scalar', 'column')),
  display_label TEXT NOT NULL CHECK (length(display_label) BETWEEN 1 AND 128),
  row_limit INTEGER CHECK (row_limit BETWEEN 1 AND 128),
  resolved_oid TEXT CHECK (length(resolved_oid) BETWEEN 1 AND 512),
  PRIMARY KEY (profile_name, ordinal),
  UNIQUE (profile_name, module_name, symbol_name)
) STRICT, WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS "events" (
  id INTEGER PRIMARY KEY,
  kind TEXT NOT NULL CHECK (kind IN ('device_discovered', 'address_changed', 'device_unavailable', 'device_recovered', 'vendor_changed', 'scan_failed', 'device_attachment_moved', 'device_attachment_restored', 'lldp_adjacency_lost', 'lldp_adjacency_changed', 'lldp_adjacency_restored')),
  severity TEXT NOT NULL CHECK (severity IN ('info', 'warning', 'critical')),
  occurred_at_ms INTEGER NOT NULL CHECK (occurred_at_ms >= 0),
  device_id INTEGER REFERENCES devices(id) ON DELETE SET NULL,
  scan_run_id INTEGER REFERENCES scan_runs(id) ON DELETE SET NULL,
  details_json TEXT NOT NULL CHECK (length(CAST(details_json AS BLOB)) BETWEEN 2 AND 4096),
  acknowledged_at_ms INTEGER CHECK (acknowledged_at_ms >= 0),
  acknowledged_by TEXT CHECK (length(CAST(acknowledged_by AS BLOB)) BETWEEN 1 AND 128),
  CHECK ((acknowledged_at_ms IS NULL) = (acknowledged_by IS NULL))
) STRICT;
CREATE TABLE IF NOT EXISTS "device_availability_conditions" (
  device_id INTEGER PRIMARY KEY REFERENCES devices(id) ON DELETE CASCADE,
  missed_successful_scans INTEGER NOT NULL DEFAULT 0 CHECK (missed_successful_scans >= 0),
  first_missing_at_ms INTEGER CHECK (first_missing_at_ms >= 0),
  unavailable_event_id INTEGER UNIQUE REFERENCES "events"(id),
  CHECK ((missed_successful_scans = 0 AND first_missing_at_ms IS NULL)
      OR (missed_successful_scans > 0 AND first_missing_at_ms IS NOT NULL)),
  CHECK (unavailable_event_id IS NULL OR missed_successful_scans > 0)
) STRICT;
CREATE TABLE IF NOT EXISTS "scan_failure_conditions" (
  interface TEXT NOT NULL,
  collector TEXT NOT NULL CHECK (collector IN ('arp', 'icmp', 'snmp')),
  consecutive_failures INTEGER NOT NULL DEFAULT 0 CHECK (consecutive_failures >= 0),
  first_failure_at_ms INTEGER CHECK (first_failure_at_ms >= 0),
  active_event_id INTEGER UNIQUE REFERENCES "events"(id),
  PRIMARY KEY (interface, collector),
  CHECK ((consecutive_failures = 0 AND first_failure_at_ms IS NULL)
      OR (consecutive_failures > 0 AND first_failure_at_ms IS NOT NULL)),
  CHECK (active_event_id IS NULL OR consecutive_failures > 0)
) STRICT, WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS "topology_attachment_move_conditions" (
  device_id INTEGER PRIMARY KEY
    REFERENCES topology_attachment_expectations(device_id) ON DELETE CASCADE,
  candidate_advertising_device_id INTEGER NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
  candidate_interface_index INTEGER NOT NULL CHECK (candidate_interface_index BETWEEN 1 AND 4294967295),
  candidate_vlan_id INTEGER CHECK (candidate_vlan_id BETWEEN 1 AND 4094),
  candidate_source_kind TEXT NOT NULL CHECK (candidate_source_kind IN ('bridge', 'qbridge')),
  consecutive_observations INTEGER NOT NULL CHECK (consecutive_observations > 0),
  first_candidate_at_ms INTEGER NOT NULL CHECK (first_candidate_at_ms >= 0),
  last_candidate_at_ms INTEGER NOT NULL CHECK (last_candidate_at_ms >= first_candidate_at_ms),
  active_event_id INTEGER UNIQUE REFERENCES "events"(id),
  CHECK (active_event_id IS NULL OR consecutive_observations > 0)
) STRICT;
CREATE TABLE IF NOT EXISTS "notification_deliveries" (
  event_id INTEGER NOT NULL REFERENCES "events"(id) ON DELETE CASCADE,
  channel TEXT NOT NULL CHECK (channel IN ('webhook', 'email', 'telegram')),
  status TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('pending', 'delivered', 'failed')),
  attempts INTEGER NOT NULL DEFAULT 0 CHECK (attempts >= 0),
  next_attempt_at_ms INTEGER NOT NULL CHECK (next_attempt_at_ms >= 0),
  delivered_at_ms INTEGER CHECK (delivered_at_ms >= 0),
  last_error TEXT CHECK (length(CAST(last_error AS BLOB)) BETWEEN 1 AND 512),
  PRIMARY KEY (event_id, channel),
  CHECK ((status = 'delivered') = (delivered_at_ms IS NOT NULL))
) STRICT, WITHOUT ROWID;
CREATE INDEX events_occurred_idx ON events(occurred_at_ms DESC, id DESC);
CREATE INDEX events_device_occurred_idx ON events(device_id, occurred_at_ms DESC, id DESC);
CREATE INDEX events_kind_id_idx ON events(kind, id DESC);
CREATE INDEX events_severity_id_idx ON events(severity, id DESC);
CREATE INDEX events_acknowledged_id_idx ON events(acknowledged_at_ms, id DESC);
CREATE INDEX topology_attachment_move_bridge_idx
  ON topology_attachment_move_conditions(candidate_advertising_device_id, candidate_interface_index,
                                         device_id);
CREATE INDEX notification_deliveries_pending_idx
  ON notification_deliveries(status, next_attempt_at_ms, event_id);
CREATE TABLE topology_lldp_adjacency_expectations (
  advertising_device_id INTEGER NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
  local_interface_index INTEGER NOT NULL CHECK (local_interface_index BETWEEN 1 AND 4294967295),
  expected_remote_device_id INTEGER NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
  local_port_subtype TEXT NOT NULL CHECK (length(local_port_subtype) BETWEEN 1 AND 64),
  local_port_value TEXT NOT NULL CHECK (length(local_port_value) BETWEEN 1 AND 512),
  remote_chassis_subtype TEXT NOT NULL CHECK (length(remote_chassis_subtype) BETWEEN 1 AND 64),
  remote_chassis_value TEXT NOT NULL CHECK (length(remote_chassis_value) BETWEEN 1 AND 512),
  remote_port_subtype TEXT NOT NULL CHECK (length(remote_port_subtype) BETWEEN 1 AND 64),
  remote_port_value TEXT NOT NULL CHECK (length(remote_port_value) BETWEEN 1 AND 512),
  first_candidate_at_ms INTEGER NOT NULL CHECK (first_candidate_at_ms >= 0),
  last_candidate_at_ms INTEGER NOT NULL CHECK (last_candidate_at_ms >= first_candidate_at_ms),
  consecutive_observations INTEGER NOT NULL CHECK (consecutive_observations > 0),
  established_at_ms INTEGER
    CHECK (established_at_ms BETWEEN first_candidate_at_ms AND last_candidate_at_ms),
  PRIMARY KEY (advertising_device_id, local_interface_index)
) STRICT, WITHOUT ROWID;
CREATE INDEX topology_lldp_adjacency_remote_idx
  ON topology_lldp_adjacency_expectations(expected_remote_device_id);
CREATE TABLE topology_lldp_adjacency_conditions (
  advertising_device_id INTEGER NOT NULL,
  local_interface_index INTEGER NOT NULL,
  candidate_kind TEXT NOT NULL CHECK (candidate_kind IN ('lost', 'changed')),
  candidate_remote_device_id INTEGER REFERENCES devices(id) ON DELETE SET NULL,
  candidate_remote_chassis_subtype TEXT,
  candidate_remote_chassis_value TEXT,
  candidate_remote_port_subtype TEXT,
  candidate_remote_port_value TEXT,
  consecutive_observations INTEGER NOT NULL CHECK (consecutive_observations > 0),
  first_candidate_at_ms INTEGER NOT NULL CHECK (first_candidate_at_ms >= 0),
  last_candidate_at_ms INTEGER NOT NULL CHECK (last_candidate_at_ms >= first_candidate_at_ms),
  active_event_id INTEGER UNIQUE REFERENCES events(id),
  CHECK (active_event_id IS NULL OR consecutive_observations > 0),
  PRIMARY KEY (advertising_device_id, local_interface_index),
  FOREIGN KEY (advertising_device_id, local_interface_index)
    REFERENCES topology_lldp_adjacency_expectations(advertising_device_id, local_interface_index)
    ON DELETE CASCADE
) STRICT, WITHOUT ROWID;
CREATE TABLE storage_maintenance (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  last_started_at_ms INTEGER CHECK (last_started_at_ms >= 0),
  last_finished_at_ms INTEGER CHECK (last_finished_at_ms >= 0),
  last_rows_removed INTEGER NOT NULL DEFAULT 0 CHECK (last_rows_removed >= 0),
  more_eligible INTEGER NOT NULL DEFAULT 0 CHECK (more_eligible IN (0, 1)),
  last_incremental_vacuum_pages INTEGER NOT NULL DEFAULT 0 CHECK (last_incremental_vacuum_pages >= 0),
  last_error TEXT CHECK (length(CAST(last_error AS BLOB)) BETWEEN 1 AND 4096),
  CHECK (last_finished_at_ms >= last_started_at_ms)
) STRICT;
CREATE TABLE IF NOT EXISTS "devices" (
  id INTEGER PRIMARY KEY,
  mac_address TEXT NOT NULL UNIQUE,
  display_name TEXT,
  first_seen_ms INTEGER NOT NULL,
  last_seen_ms INTEGER NOT NULL,
  pinned INTEGER NOT NULL DEFAULT 0 CHECK (pinned IN (0, 1)),
  notes TEXT,
  monitoring_level TEXT NOT NULL DEFAULT 'observed'
    CHECK (monitoring_level IN ('observed', 'monitored', 'critical')),
  role TEXT NOT NULL DEFAULT 'unassigned'
    CHECK (role IN ('unassigned', 'router', 'switch', 'access_point', 'firewall', 'server', 'printer', 'client', 'iot_device', 'other'))
, management_url TEXT
  CHECK (length(CAST(management_url AS BLOB)) <= 2048)) STRICT;
CREATE INDEX devices_last_seen_idx ON devices(last_seen_ms);
CREATE INDEX devices_role_idx ON devices(role, id);
CREATE INDEX observations_scan_run_idx ON observations(scan_run_id);
CREATE INDEX observations_address_idx ON observations(address_id);
CREATE INDEX scan_issues_scan_run_idx ON scan_issues(scan_run_id);
CREATE INDEX device_state_current_address_idx ON device_state(current_address_id);
CREATE INDEX device_state_last_scan_run_idx ON device_state(last_scan_run_id);
CREATE INDEX events_scan_run_idx ON events(scan_run_id);
CREATE INDEX snmp_current_observation_idx ON snmp_current(observation_id);
CREATE INDEX managed_identity_current_observation_idx ON managed_identity_current(observation_id);
CREATE INDEX managed_interface_current_observation_idx ON managed_interface_current(observation_id);
CREATE INDEX vendor_profile_current_observation_idx ON vendor_profile_current(observation_id);
CREATE INDEX vendor_profile_value_current_observation_idx
  ON vendor_profile_value_current(observation_id);
CREATE INDEX topology_edge_local_interface_idx ON topology_edges(local_interface_id);
CREATE INDEX topology_edge_remote_interface_idx ON topology_edges(remote_interface_id);
CREATE INDEX topology_lldp_adjacency_candidate_remote_idx
  ON topology_lldp_adjacency_conditions(candidate_remote_device_id);
