// Base setup and role installation: the machine's main addresses for a fresh
// node record, the base packages and hardening of a bare machine, user quota
// on the root filesystem, and installing one role and recording it.
//
// The role installs and a few checks belong to the subsystems built on this
// one (database server, DNS, mail, FTP, backups, web servers, firewall,
// tools); each fills its entry of setupHooks() from its registration. An
// install whose owner is not built fails its role, never succeeds silently.
//
// Everything here is safe to run again: files are written only when their
// content differs, and apt leaves installed packages as they are.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "opreg/ctx.hpp"
#include "state/dns.hpp"
#include "state/node.hpp"

namespace kelvra::lifecycle {

// What a role install needs beyond the role's name.
struct roleOptions {
  bool ClamAV = false;           // mail: the virus scanner too
  std::string DBSeries;          // db: the series to serve; "" for the default
  std::string DNSMode;           // dns: "primary" or "secondary"
  std::vector<state::DNSPrimary> Primaries;  // dns: what a secondary accepts zones from
  std::string BackupTarget, BackupEndpoint, BackupRepo;  // backup
};

struct SetupHooks {
  base::Error (*reconcileFail2ban)(opreg::Ctx& ctx, const state::NodeState& node) = nullptr;
  bool (*quotaActive)() = nullptr;
  // The series' canonical identifier, or why it cannot be installed here.
  base::Result<std::string> (*requireInstallableSeries)(std::string_view series) = nullptr;
  // Installs the node's engine (DBSpec of the node); `label` names it in the log.
  base::Error (*installEngine)(opreg::Ctx& ctx, const state::NodeState& node) = nullptr;
  std::string (*engineLabel)(const state::NodeState& node) = nullptr;
  base::Error (*installRoleDNS)(opreg::Ctx& ctx, const state::NodeState& node, const roleOptions& o) = nullptr;
  base::Error (*installRoleMail)(opreg::Ctx& ctx, state::NodeState& node, bool clamav) = nullptr;
  base::Error (*installRoleFTP)(opreg::Ctx& ctx, const state::NodeState& node) = nullptr;
  base::Error (*installRoleBackup)(opreg::Ctx& ctx, state::NodeState& node, const roleOptions& o) = nullptr;
  base::Error (*ensureWebserverPackages)(opreg::Ctx& ctx, const state::NodeState& node,
                                        const std::string& provider) = nullptr;
  base::Error (*configureApache)() = nullptr;
  base::Error (*installGeoIPTimer)() = nullptr;
  void (*applyRoleTools)(opreg::Ctx& ctx, state::NodeState& node, std::string_view role) = nullptr;
};
SetupHooks& setupHooks();

// The web role's PHP packages for the providers that use PHP-FPM.
const std::vector<std::string>& webRolePHPPackages();

// The first IPv4 (IPv4-mapped counted as IPv4) and the first global IPv6
// address of the machine's interfaces; either may be empty.
std::pair<std::string, std::string> detectIPs();
base::Error baseSetup(opreg::Ctx& ctx, state::NodeState& node);
base::Error enableQuota(opreg::Ctx& ctx);
// Installs the role and records it (with its default tools) in the node
// record, which it saves. Neither the firewall nor the reconcile runs here.
base::Error addRole(opreg::Ctx& ctx, state::NodeState& node, const std::string& role, const roleOptions& o);
base::Error installRole(opreg::Ctx& ctx, state::NodeState& node, const std::string& role, const roleOptions& o);
base::Error installRoleWeb(opreg::Ctx& ctx, state::NodeState& node);

// enableQuota's rewrite of fstab's text: the ext4 root line gains ",usrquota"
// in its options, its fields joined by single tabs; other lines unchanged.
// The second value tells whether anything changed.
std::pair<std::string, bool> fstabWithUserQuota(std::string_view fstab);

}  // namespace kelvra::lifecycle
