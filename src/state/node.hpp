// The node record, /etc/kelvra/node.yaml: the node's name, roles, web server
// and addresses, and one section per feature area.
//
// The store applies no defaults on load; each section's accessors map an
// empty or unknown value to its fixed default. The sections of addresses,
// firewall and SSH, web server and platform settings, the security ledger
// and the other feature areas are declared by their own headers and take
// their places in NodeState's member list (marked below).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "state/addresses.hpp"
#include "state/firewall.hpp"
#include "state/node_sections.hpp"
#include "state/services.hpp"

namespace kelvra::state {

struct Domain;

// One entry of `placement`: absent or true means the panel may place
// customers on the role.
struct RolePlacement {
  std::optional<bool> Placeable;
};
KV_RECORD(RolePlacement, KV_FIELD(Placeable, R"(yaml:"placeable,omitempty" json:"placeable,omitempty")"));

// Which certificate authority the node orders from.
struct ACMEConfig {
  std::string Directory;
  std::string Profile;
  std::string InternalDirectory;
  std::string Fallback;
  std::string HostnameCert;

  bool FallbackWanted() const { return Fallback != "off"; }
  bool HostnameCertWanted() const { return HostnameCert != "off"; }
  bool InternalWanted() const { return Profile == "internal"; }
};
KV_RECORD(ACMEConfig, KV_FIELD(Directory, R"(yaml:"directory,omitempty")"),
          KV_FIELD(Profile, R"(yaml:"profile,omitempty")"),
          KV_FIELD(InternalDirectory, R"(yaml:"internal_directory,omitempty")"),
          KV_FIELD(Fallback, R"(yaml:"fallback,omitempty")"),
          KV_FIELD(HostnameCert, R"(yaml:"hostname_cert,omitempty")"));

// The agent's own port and the certificate authority the node enrolled with.
struct AgentConfig {
  bool Enabled = false;
  int64_t Port = 0;
  std::string CAHost;
  int64_t CAPort = 0;
  std::vector<std::string> PanelIPs;

  // Port, or 9443 when unset.
  int64_t AgentPort() const { return Port != 0 ? Port : 9443; }
  // "host:port" of the CA service (port 9443 when unset); empty without a host.
  std::string CAAddress() const;
};
KV_RECORD(AgentConfig, KV_FIELD(Enabled, R"(yaml:"enabled")"), KV_FIELD(Port, R"(yaml:"port,omitempty")"),
          KV_FIELD(CAHost, R"(yaml:"ca_host,omitempty")"), KV_FIELD(CAPort, R"(yaml:"ca_port,omitempty")"),
          KV_FIELD(PanelIPs, R"(yaml:"panel_ips,omitempty")"));

// Sending limits: 0 means the default, -1 no limit.
struct MailLimits {
  int64_t Mailbox = 0;
  int64_t Account = 0;
  int64_t Node = 0;
  int64_t Burst = 0;

  int64_t MailboxRate() const { return Mailbox != 0 ? Mailbox : 100; }
  int64_t AccountRate() const { return Account != 0 ? Account : 500; }
  int64_t NodeRate() const { return Node != 0 ? Node : 2500; }
  int64_t BurstRate() const { return Burst != 0 ? Burst : 15; }
  // Each field of the override when not 0, else the receiver's.
  MailLimits Merge(const MailLimits* override_) const;
};
KV_RECORD(MailLimits, KV_FIELD(Mailbox, R"(yaml:"mailbox,omitempty")"), KV_FIELD(Account, R"(yaml:"account,omitempty")"),
          KV_FIELD(Node, R"(yaml:"node,omitempty")"), KV_FIELD(Burst, R"(yaml:"burst,omitempty")"));

// One outside gateway that becomes the MX of every domain.
struct MailGateway {
  std::string Host;
  int64_t Priority = 0;

  bool Enabled() const { return !Host.empty(); }
  int64_t MXPriority() const { return Priority > 0 ? Priority : 10; }
};
KV_RECORD(MailGateway, KV_FIELD(Host, R"(yaml:"host,omitempty")"), KV_FIELD(Priority, R"(yaml:"priority,omitempty")"));

struct MailGatewayHost {
  std::string Host;
  int64_t Priority = 0;
  std::vector<std::string> IPs;

  int64_t MXPriority() const { return Priority > 0 ? Priority : 10; }
};
KV_RECORD(MailGatewayHost, KV_FIELD(Host, R"(yaml:"host")"), KV_FIELD(Priority, R"(yaml:"priority,omitempty")"),
          KV_FIELD(IPs, R"(yaml:"ips,omitempty")"));

// A gateway connection of the panel's gateway plan.
struct MailGatewayConn {
  std::string ID;
  std::string Name;
  std::string Kind;
  std::vector<MailGatewayHost> Hosts;
};
KV_RECORD(MailGatewayConn, KV_FIELD(ID, R"(yaml:"id")"), KV_FIELD(Name, R"(yaml:"name,omitempty")"),
          KV_FIELD(Kind, R"(yaml:"kind,omitempty")"), KV_FIELD(Hosts, R"(yaml:"hosts")"));

// Another server allowed to relay mail through this node.
struct MailRelayClient {
  std::string Host;
  std::vector<std::string> IPs;
  std::vector<std::string> Domains;
};
KV_RECORD(MailRelayClient, KV_FIELD(Host, R"(yaml:"host" json:"host")"), KV_FIELD(IPs, R"(yaml:"ips" json:"ips")"),
          KV_FIELD(Domains, R"(yaml:"domains,omitempty" json:"domains")"));

// Node-wide mail settings.
struct MailConfig {
  std::string Smarthost;
  std::string SmarthostUser;
  bool ClamAV = false;
  MailLimits Limits;
  MailGateway Gateway;
  std::vector<MailGatewayConn> Gateways;
  std::string GatewayOutbound;
  std::vector<MailRelayClient> RelayClients;
  std::string RelayVia;
  // The bytes of queued mail one account may hold (0: the door's default).
  int64_t SpoolShare = 0;

  // The connection with this id inside the section, or nullptr (also for "").
  const MailGatewayConn* Conn(std::string_view id) const;
  MailGatewayConn* Conn(std::string_view id);
};
KV_RECORD(MailConfig, KV_FIELD(Smarthost, R"(yaml:"smarthost,omitempty")"),
          KV_FIELD(SmarthostUser, R"(yaml:"smarthost_user,omitempty")"), KV_FIELD(ClamAV, R"(yaml:"clamav,omitempty")"),
          KV_FIELD(Limits, R"(yaml:"limits,omitempty")"), KV_FIELD(Gateway, R"(yaml:"gateway,omitempty")"),
          KV_FIELD(Gateways, R"(yaml:"gateways,omitempty")"),
          KV_FIELD(GatewayOutbound, R"(yaml:"gateway_outbound,omitempty")"),
          KV_FIELD(RelayClients, R"(yaml:"relay_clients,omitempty")"), KV_FIELD(RelayVia, R"(yaml:"relay_via,omitempty")"),
          KV_FIELD(SpoolShare, R"(yaml:"spool_share,omitempty")"));

// A layer of the customer-backup policy (node, hosting package, account).
struct UserBackupPolicy {
  std::optional<bool> Enabled;
  int64_t MaxPerDay = 0;
  int64_t MaxKeep = 0;
  std::vector<std::string> Dests;
  int64_t MaxDests = 0;
  // The node's layer only (ignored in a package or an account): destinations
  // on this node or on a private network may be stored and reached.
  bool AllowPrivateDests = false;
};
KV_RECORD(UserBackupPolicy, KV_FIELD(Enabled, R"(yaml:"enabled,omitempty" json:"enabled,omitempty")"),
          KV_FIELD(MaxPerDay, R"(yaml:"max_per_day,omitempty" json:"max_per_day,omitempty")"),
          KV_FIELD(MaxKeep, R"(yaml:"max_keep,omitempty" json:"max_keep,omitempty")"),
          KV_FIELD(Dests, R"(yaml:"dests,omitempty" json:"dests,omitempty")"),
          KV_FIELD(MaxDests, R"(yaml:"max_dests,omitempty" json:"max_dests,omitempty")"),
          KV_FIELD(AllowPrivateDests, R"(yaml:"allow_private_dests,omitempty" json:"allow_private_dests,omitempty")"));

// The node record.
struct NodeState {
  std::string Hostname;
  std::vector<std::string> Roles;
  std::map<std::string, RolePlacement> Placement;
  std::string Webserver;
  LiteSpeedConfig LiteSpeed;
  std::string IPv4;
  std::string IPv6;
  std::vector<NodeIP> IPs;
  std::vector<IPOverlap> IPOverlaps;
  std::string DefaultPHP;
  std::string ACMEEmail;
  ACMEConfig ACME;
  std::string Isolation;
  MailConfig Mail;
  AgentConfig Agent;
  MaintenanceConfig Maintenance;
  state::MaintenanceMode MaintenanceMode;
  UpdatesConfig Updates;
  AppUpdatesConfig Apps;
  BackupConfig Backup;
  UserBackupPolicy UserBackups;
  DatabaseConfig Database;
  NodeStoreConfig Store;
  std::vector<Addon> Addons;
  WebappsConfig Webapps;
  WAFConfig WAF;
  std::vector<std::string> Tools;
  std::string Profile;
  WordPressDefaults WordPress;
  bool TestFleet = false;
  bool Docker = false;
  FirewallConfig Firewall;
  SSHDConfig SSHD;
  PlatformConfig Platform;

  // Host name, roles or CA host given (blank texts count as empty).
  bool IsSetUp() const;
  bool HasRole(std::string_view role) const;
  // The tool list, compared exactly: whether an entry is there; adding one
  // (kept sorted) or removing every equal one, true when the list changed.
  bool HasTool(std::string_view entry) const;
  bool AddTool(std::string_view entry);
  bool RemoveTool(std::string_view entry);
  // False for a role the node lacks; else the placement entry's value, or true.
  bool RolePlaceable(std::string_view role) const;
  // The node's roles that are not placeable, sorted; never absent.
  std::vector<std::string> UnplaceableRoles() const;
  void SetRolePlaceable(const std::string& role, bool placeable);

  // Writes /etc/kelvra/node.yaml atomically.
  base::Result<void> Save() const;

  // Addresses (addresses.cpp). FindIP normalises its argument; AddIP
  // replaces the entry of the same address or appends, then sorts (IPv4
  // first, primary first, numeric order); RemoveIP compares exactly.
  const NodeIP* FindIP(std::string_view address) const;
  NodeIP* FindIP(std::string_view address);
  void AddIP(const NodeIP& ip);
  void RemoveIP(std::string_view address);
  void SortIPs();
  // Addresses of type "shared" of the family, in list order.
  std::vector<std::string> PoolIPs(bool v6) const;
  // Primary, else first of the pool, else top-level ipv4/ipv6; then
  // followed through an overlap from it.
  std::string DefaultIP(bool v6) const;
  // The old address of the overlap to `to`, or empty.
  std::string OverlapFor(std::string_view to) const;
  const IPOverlap* FindOverlap(std::string_view from) const;
  IPOverlap* FindOverlap(std::string_view from);
  void RemoveOverlap(std::string_view from);
  std::string PrimaryInterface() const;
  int64_t PrefixFor(std::string_view address) const;
  // Keeps Primary on exactly the top-level addresses; whether it changed.
  bool EnsurePrimaryIPs();

  // SSH (firewall.cpp).
  int64_t SSHPort() const;
  std::vector<int64_t> SSHListenPorts() const;
  bool SSHPortPending() const;
  std::vector<std::string> SSHAllowFrom() const;

  // Services (services.cpp).
  bool WAFEnabled() const;
  // The domain's mode when it is a mode no stronger than the node's.
  std::string WAFModeFor(const Domain* domain) const;
  bool WebmailEnabled() const;
  std::string WebmailFor(const Domain* domain) const;
  std::string WebmailURLFor(const Domain* domain) const;
  // "snappymail" then "roundcube", each when in use.
  std::vector<std::string> WebmailProvidersInUse(const std::vector<Domain>& domains) const;
  bool PHPMyAdminEnabled() const;
  bool WebappsEnabled() const;
  std::string WebappsPHP() const;
  int64_t WebmailSessionHours() const;
  std::string SSOIPCheck() const;
  std::string GuestAgentMode() const;
  std::string FSTrimSchedule() const;
  bool GuestAgentWanted(bool detected) const;
  std::string StoreMajor() const;
  std::string NodeStore() const;
  bool StoreMigrated() const;
  std::string IsolationMode() const;
  bool IsolationEnabled() const;
  const Addon* FindAddon(std::string_view name) const;
  Addon* FindAddon(std::string_view name);
  bool HasAddon(std::string_view name) const;
  // Replaces the addon of the same name or appends; keeps the list sorted.
  void SetAddon(const Addon& addon);
  bool RemoveAddon(std::string_view name);
  // One line per port of every addon: "%d/%s %s (%s)" with the port, the
  // protocol, the name and label, and its allowlist or "closed, no allowlist".
  std::vector<std::string> AddonOpenPorts() const;
  // Every address of every database peer, trimmed, blanks and repeats
  // dropped, sorted byte-wise.
  std::vector<std::string> DBPeerAddresses() const;
};
KV_RECORD(NodeState, KV_FIELD(Hostname, R"(yaml:"hostname")"), KV_FIELD(Roles, R"(yaml:"roles")"),
          KV_FIELD(Placement, R"(yaml:"placement,omitempty")"), KV_FIELD(Webserver, R"(yaml:"webserver")"),
          KV_FIELD(LiteSpeed, R"(yaml:"litespeed,omitempty")"),
          KV_FIELD(IPv4, R"(yaml:"ipv4")"), KV_FIELD(IPv6, R"(yaml:"ipv6,omitempty")"),
          KV_FIELD(IPs, R"(yaml:"ips,omitempty")"), KV_FIELD(IPOverlaps, R"(yaml:"ip_overlaps,omitempty")"),
          KV_FIELD(DefaultPHP, R"(yaml:"default_php")"), KV_FIELD(ACMEEmail, R"(yaml:"acme_email")"),
          KV_FIELD(ACME, R"(yaml:"acme,omitempty")"), KV_FIELD(Isolation, R"(yaml:"isolation,omitempty")"),
          KV_FIELD(Mail, R"(yaml:"mail,omitempty")"), KV_FIELD(Agent, R"(yaml:"agent,omitempty")"),
          KV_FIELD(Maintenance, R"(yaml:"maintenance,omitempty")"),
          KV_FIELD(MaintenanceMode, R"(yaml:"maintenance_mode,omitempty")"),
          KV_FIELD(Updates, R"(yaml:"updates,omitempty")"), KV_FIELD(Apps, R"(yaml:"apps,omitempty")"),
          KV_FIELD(Backup, R"(yaml:"backup,omitempty")"),
          KV_FIELD(UserBackups, R"(yaml:"user_backups,omitempty")"),
          KV_FIELD(Database, R"(yaml:"database,omitempty")"), KV_FIELD(Store, R"(yaml:"store,omitempty")"),
          KV_FIELD(Addons, R"(yaml:"addons,omitempty")"), KV_FIELD(Webapps, R"(yaml:"webapps,omitempty")"),
          KV_FIELD(WAF, R"(yaml:"waf,omitempty")"), KV_FIELD(Tools, R"(yaml:"tools,omitempty")"),
          KV_FIELD(Profile, R"(yaml:"profile,omitempty")"), KV_FIELD(WordPress, R"(yaml:"wordpress,omitempty")"),
          KV_FIELD(TestFleet, R"(yaml:"test_fleet,omitempty")"), KV_FIELD(Docker, R"(yaml:"docker,omitempty")"),
          KV_FIELD(Firewall, R"(yaml:"firewall,omitempty")"), KV_FIELD(SSHD, R"(yaml:"sshd,omitempty")"),
          KV_FIELD(Platform, R"(yaml:"platform,omitempty")"));

// Reads /etc/kelvra/node.yaml; a missing file is the set-up message (a plain
// error, not a not-found one).
base::Result<NodeState> LoadNode();

}  // namespace kelvra::state
