/*
 * Turns the backup target configuration into systemd units, a service account, directories and a
 * firewall port for an append-only rest-server. The unit builders only return text;
 * applyTargetWith collects the wanted texts in a map, makes the machine match it, and removes the
 * units that are not in it. Account and directories come before the units, and a daemon reload
 * comes before units are enabled. reconcileBackupTarget runs the same path from the stored
 * configuration without touching the firewall, while targetFirewallPort derives the port rule from
 * that configuration.
 */
#include "backup/target_units.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <vector>

#include "backup/target.hpp"
#include "backup/timers.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "firewall/desired.hpp"
#include "state/node.hpp"
#include "sys/account.hpp"
#include "sys/files.hpp"
#include "sys/run.hpp"
#include "sys/systemd.hpp"

namespace kelvra::backup {

namespace {

constexpr const char* kRestServerService = "kelvra-rest-server.service";
constexpr const char* kDistroRestServer = "restic-rest-server.service";

// Expects a path already passed through paths::At. Every stat failure counts as absent, not just a
// missing file, and a dangling link is absent too.
bool present(const std::string& machinePath) {
  struct stat st{};
  return ::stat(machinePath.c_str(), &st) == 0;
}

// The result is already mapped by paths::At, so it must not be mapped a second time.
std::string unitPath(std::string_view unit) { return paths::At(std::string(kUnitDir) + "/" + std::string(unit)); }

base::Error chownRetrying(const std::string& path, int uid, int gid) {
  while (::chown(path.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0)
    if (errno != EINTR) return base::Errorf("chown %s: %s", path, base::ErrnoText(errno));
  return {};
}

// Owner and mode of a directory through a descriptor that refuses a link in
// its place, so a link planted there cannot hand another tree over.
base::Error handOver(const std::string& dir, int uid, int gid, mode_t mode) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::PathError("open", dir, errno);
  base::Error err;
  // An interrupted call is retried; another failure leaves the loop with err set, which skips the
  // chmod below but still reaches the close.
  while (::fchown(fd, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0) {
    if (errno == EINTR) continue;
    err = base::Errorf("chown %s: %s", dir, base::ErrnoText(errno));
    break;
  }
  if (!err && ::fchmod(fd, mode) != 0) err = base::PathError("chmod", dir, errno);
  ::close(fd);
  return err;
}

// The watch does not depend on Enabled: a machine can watch the panel without serving backups.
bool watchWanted(const state::BackupTargetConfig& c) { return c.PanelWatch.Enabled(); }

}  // namespace

// The certificate alone decides which pair is used, so a configured key without a certificate is
// ignored and the agent's pair is served.
TLSPair targetTLSPair(const state::BackupTargetConfig& c) {
  if (!c.TLSCert.empty()) return {c.TLSCert, c.TLSKey};
  return {kAgentCert, kAgentKey};
}

// Builds the server's unit text. LoadCredential has systemd read the certificate and key and pass
// them on in a credentials directory, so the service account needs no access to the original
// files. ProtectSystem=strict makes the file system read-only to the service, which is why the
// repository root appears both as --path and in ReadWritePaths. The Sprintf arguments are
// positional and must keep the order of the placeholders.
std::string restServerUnit(const state::BackupTargetConfig& c, const std::string& cert, const std::string& key) {
  const std::string root = PathOr(c);
  const std::string listen = ListenOr(c);
  auto port = listenPort(listen);
  // Ports below 1024 need a capability to bind as a non-root user. Port 443 gives
  // CAP_NET_BIND_SERVICE; port 8000, or a listen value with no port, gives an empty string, which
  // leaves both capability lines empty so the service holds none.
  const bool low = port && *port >= 1 && *port <= 1023;
  const std::string cap = low ? "CAP_NET_BIND_SERVICE" : "";
  // The doubled percent sign in %%d comes out as %d, which systemd itself expands to the
  // credentials directory.
  return base::Sprintf(
      "# Written by kelvctl (backup target serve); edit /etc/kelvra/backup-target.yaml instead.\n"
      "[Unit]\n"
      "Description=Kelvra backup server (rest-server, append-only)\n"
      "Documentation=%s\n"
      "After=network-online.target\n"
      "Wants=network-online.target\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "User=%s\n"
      "Group=%s\n"
      "LoadCredential=tls.crt:%s\n"
      "LoadCredential=tls.key:%s\n"
      "ExecStart=%s --path %s --listen %s --append-only --private-repos --tls --tls-cert %%d/tls.crt "
      "--tls-key %%d/tls.key --htpasswd-file %s\n"
      "ExecReload=/bin/kill -HUP $MAINPID\n"
      "Restart=on-failure\n"
      "RestartSec=5\n"
      "UMask=0027\n"
      "NoNewPrivileges=true\n"
      "ProtectSystem=strict\n"
      "ProtectHome=true\n"
      "PrivateTmp=true\n"
      "PrivateDevices=true\n"
      "ProtectKernelTunables=true\n"
      "ProtectKernelModules=true\n"
      "ProtectControlGroups=true\n"
      "RestrictSUIDSGID=true\n"
      "RestrictNamespaces=true\n"
      "LockPersonality=true\n"
      "MemoryDenyWriteExecute=true\n"
      "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX\n"
      "SystemCallArchitectures=native\n"
      "ReadWritePaths=%s\n"
      "CapabilityBoundingSet=%s\n"
      "AmbientCapabilities=%s\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      sys::kUnitDocumentation, kTargetAccount, kTargetAccount, cert, key, kRestServerBinary, root, listen,
      kTargetHtpasswd, root, cap, cap);
}

// A change to either file starts the oneshot service below. A restart is needed rather than a
// reload because credentials are loaded when the service starts.
std::string restServerCertPathUnit(const TLSPair& pair) {
  return base::Sprintf(
      "[Unit]\n"
      "Description=Restart the Kelvra backup server when its certificate changes\n"
      "\n"
      "[Path]\n"
      "PathChanged=%s\n"
      "PathChanged=%s\n"
      "Unit=kelvra-rest-server-cert.service\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      pair.cert, pair.key);
}

// try-restart acts only on a running service, so a renewed certificate does not start a server
// that was stopped on purpose.
std::string restServerCertServiceUnit() {
  return "[Unit]\n"
         "Description=Restart the Kelvra backup server for a renewed certificate\n"
         "\n"
         "[Service]\n"
         "Type=oneshot\n"
         "ExecStart=/usr/bin/systemctl try-restart kelvra-rest-server.service\n";
}

// The words go into ExecStart unquoted, so systemd splits them at spaces: "backup target prune"
// becomes three arguments. There is no [Install] section because these services are started by
// their timers and not enabled themselves.
std::string targetOneshotUnit(std::string_view description, std::string_view words) {
  return base::Sprintf(
      "[Unit]\n"
      "Description=%s\n"
      "Documentation=%s\n"
      "After=network-online.target\n"
      "Wants=network-online.target\n"
      "\n"
      "[Service]\n"
      "Type=oneshot\n"
      "ExecStart=%s %s\n"
      "Nice=10\n"
      "IOSchedulingClass=idle\n",
      description, sys::kUnitDocumentation, kelvctlPath(), words);
}

// Persistent=true makes up for a run missed while the machine was off. The random delay spreads
// the start: a calendar time of 03:00 runs up to ten minutes later.
std::string targetPruneTimerUnit(const std::string& calendar) {
  return base::Sprintf(
      "[Unit]\n"
      "Description=Kelvra backup server retention (%s)\n"
      "\n"
      "[Timer]\n"
      "OnCalendar=%s\n"
      "RandomizedDelaySec=10m\n"
      "Persistent=true\n"
      "Unit=kelvra-backup-target-prune.service\n"
      "\n"
      "[Install]\n"
      "WantedBy=timers.target\n",
      calendar, calendar);
}

// OnUnitActiveSec counts from the last activation of the service, so it needs a first run to count
// from; OnBootSec provides it.
std::string targetWatchTimerUnit() {
  return "[Unit]\n"
         "Description=Kelvra panel watch (dead-man), once a minute\n"
         "\n"
         "[Timer]\n"
         "OnBootSec=2min\n"
         "OnUnitActiveSec=1min\n"
         "AccuracySec=10s\n"
         "Unit=kelvra-backup-target-watch.service\n"
         "\n"
         "[Install]\n"
         "WantedBy=timers.target\n";
}

// The path ends up in ExecStart, so it must be absolute and name the installed program. A failed
// lookup, an empty or relative path, or a binary ending in ".test" falls back to the standard
// location.
std::string kelvctlPathFrom(const base::Result<std::string>& self) {
  if (!self || self->empty() || !self->starts_with('/') || self->ends_with(".test")) return "/usr/bin/kelvctl";
  return *self;
}

std::string kelvctlPath() { return kelvctlPathFrom(sys::SelfExecutable()); }

// Installs just what is missing and does not call apt-get when both programs are found. The server
// is looked for at its fixed path, because the unit runs it from there, while restic may be
// anywhere on the PATH.
base::Error ensureTargetPackages(opreg::Ctx& ctx) {
  sys::Args missing;
  if (!present(paths::At(kRestServerBinary))) missing.push_back("restic-rest-server");
  if (sys::Output("sh", {"-c", "command -v restic"}).err) missing.push_back("restic");
  if (missing.empty()) return {};
  std::string names;
  for (const std::string& m : missing) names += (names.empty() ? "" : " ") + m;
  ctx.Logf("installing %s", names);
  sys::Args args = {"install", "-y", "-qq"};
  args.insert(args.end(), missing.begin(), missing.end());
  return sys::RunV("apt-get", args);
}

// Stops at the first file that cannot be found. The message depends on where the pair came from: a
// configured pair reports the path and system error, while the default pair explains that the
// machine has not joined a panel.
base::Error checkTargetTLS(const state::BackupTargetConfig& c) {
  const TLSPair pair = targetTLSPair(c);
  for (const std::string& p : {pair.cert, pair.key}) {
    struct stat st{};
    if (::stat(paths::At(p).c_str(), &st) == 0) continue;
    if (!c.TLSCert.empty()) return base::Errorf("cannot read %s: %w", p, base::PathError("stat", p, errno));
    return base::Errorf(
        "no certificate to serve: %s is missing (this machine is not joined to a panel; pass --tls-cert and "
        "--tls-key)",
        p);
  }
  return {};
}

void reloadRestServer(opreg::Ctx& ctx) {
  // is-active fails when the server is not running, and then there is nothing to reload.
  if (sys::Output("systemctl", {"is-active", "--quiet", kRestServerService}).err) return;
  if (base::Error err = sys::Systemctl({"reload", kRestServerService}))
    ctx.Warnf("warning: rest-server did not reload its logins (%v); it re-reads them within 30 seconds", err);
}

// Mode 0711 lets other accounts pass through to a path they know without listing the directory.
base::Error ensureTargetCacheRoot() {
  const std::string root = paths::At(kTargetCacheRoot);
  if (base::Error err = base::MkdirAll(root, 0711)) return err;
  struct stat st{};
  const std::string parent = paths::At("/var/cache/kelvra");
  // The parent must be passable as well, or the root below stays out of reach. Only execute bits
  // are added: 0700 becomes 0711 and 0750 becomes 0751.
  if (::stat(parent.c_str(), &st) == 0 && !(st.st_mode & S_IXOTH))
    ::chmod(parent.c_str(), (st.st_mode & 07777) | 0011);
  // Set explicitly because the umask, or an existing directory, may have left a different mode.
  if (::chmod(root.c_str(), 0711) != 0) return base::PathError("chmod", root, errno);
  return {};
}

// Creates the account only when the lookup finds none, so repeated calls are harmless, then reads
// the ids back through targetAccount.
base::Result<TargetAccount> ensureTargetAccount() {
  if (!sys::userIDs(kTargetAccount))
    if (base::Error err = sys::RunQ("useradd", {"--system", "--user-group", "--no-create-home", "--home-dir",
                                                "/nonexistent", "--shell", "/usr/sbin/nologin", kTargetAccount}))
      return base::Fail(err);
  return targetAccount();
}

base::Error ensureTargetDirs(const state::BackupTargetConfig& c, int uid, int gid) {
  // A record edited by hand never hands a directory of the system over.
  if (base::Error err = checkRepoRoot(PathOr(c))) return err;
  // The check above takes the configured path, while the calls from here on use the mapped one.
  const std::string root = paths::At(PathOr(c));
  if (base::Error err = base::MkdirAll(root, 0750)) return err;
  if (base::Error err = handOver(root, uid, gid, 0750)) return err;
  const std::string logins = paths::At(kTargetLoginDir);
  if (base::Error err = base::MkdirAll(logins, 0750)) return err;
  // Root owns the logins and the service group may only read them, so the server can check a
  // password but not change the list.
  if (base::Error err = handOver(logins, 0, gid, 0750)) return err;
  const std::string htpasswd = paths::At(kTargetHtpasswd);
  // Written only when absent, so existing logins survive each later apply.
  if (!present(htpasswd))
    if (base::Error err = writeSecretFile(htpasswd, "", 0640)) return err;
  if (base::Error err = chownRetrying(htpasswd, 0, gid)) return err;
  // The key directory is not handed to the service account, unlike the repository root.
  if (base::Error err = base::MkdirAll(paths::At(kTargetKeyDir), 0700)) return err;
  return ensureTargetCacheRoot();
}

// Either state, enabled or running, is enough to disable and stop the packaged unit. It is masked
// even when idle, so nothing can start it later. Failures are ignored and do not stop the apply.
void stopDistroRestServer() {
  if (!sys::UnitExists(kDistroRestServer)) return;
  if (!sys::Output("systemctl", {"is-enabled", "--quiet", kDistroRestServer}).err ||
      !sys::Output("systemctl", {"is-active", "--quiet", kDistroRestServer}).err)
    (void)sys::Systemctl({"disable", "--now", kDistroRestServer});
  (void)sys::Systemctl({"mask", kDistroRestServer});
}

// Brings the machine to the state the configuration describes. With the target disabled and no
// watch wanted the map stays empty, so the same loop that writes units removes them all. An error
// returns at once and leaves the earlier steps in place; running it again continues, since
// unchanged files are not rewritten.
base::Error applyTargetWith(opreg::Ctx& ctx, const state::BackupTargetConfig& c, bool firewall) {
  // The transparent comparator allows lookups by string_view. Each key must also be listed in
  // kTargetUnits, because the loop below walks that list and would never write a unit missing from
  // it.
  std::map<std::string, std::string, std::less<>> wanted;
  if (c.Enabled) {
    struct stat st{};
    if (::stat(paths::At(kRestServerBinary).c_str(), &st) != 0)
      return base::Errorf("rest-server is not installed (kelvctl backup target serve installs it): %w",
                          base::PathError("stat", kRestServerBinary, errno));
    auto acct = ensureTargetAccount();
    if (!acct) return acct.error();
    if (base::Error err = ensureTargetDirs(c, acct->uid, acct->gid)) return err;
    stopDistroRestServer();
    const TLSPair pair = targetTLSPair(c);
    wanted["kelvra-rest-server.service"] = restServerUnit(c, pair.cert, pair.key);
    wanted["kelvra-rest-server-cert.path"] = restServerCertPathUnit(pair);
    wanted["kelvra-rest-server-cert.service"] = restServerCertServiceUnit();
    wanted["kelvra-backup-target-prune.service"] =
        targetOneshotUnit("Kelvra backup server retention", "backup target prune");
    wanted["kelvra-backup-target-prune.timer"] = targetPruneTimerUnit(PruneOr(c));
  }
  if (watchWanted(c)) {
    wanted["kelvra-backup-target-watch.service"] =
        targetOneshotUnit("Kelvra panel watch (dead-man)", "backup target check-panel");
    wanted["kelvra-backup-target-watch.timer"] = targetWatchTimerUnit();
  }
  bool reload = false, restart = false;
  for (std::string_view unit : kTargetUnits) {
    const std::string path = unitPath(unit);
    if (auto it = wanted.find(unit); it != wanted.end()) {
      sys::ChangeResult r = sys::WriteFileIfChanged(path, it->second, 0644);
      if (r.err) return r.err;
      if (r.changed) {
        reload = true;
        // Only these units affect the running server; a new prune calendar or watch timer reloads
        // systemd without interrupting backups.
        if (unit == "kelvra-rest-server.service" || unit == "kelvra-rest-server-cert.path" ||
            unit == "kelvra-rest-server-cert.service")
          restart = true;
      }
      continue;
    }
    if (!present(path)) continue;
    // Disabled while the file still exists, because systemctl needs its [Install] section to
    // remove the links.
    if (sys::UnitExists(unit)) (void)sys::Systemctl({"disable", "--now", std::string(unit)});
    if (::unlink(path.c_str()) == 0) {
      reload = true;
    } else if (errno != ENOENT) {
      return base::PathError("remove", path, errno);
    }
  }
  // systemd has to read the new files before the units can be enabled from them.
  if (reload)
    if (base::Error err = sys::DaemonReload()) return err;
  sys::Args activate;
  // Just the units with an [Install] section; the oneshot services are started by their timer or
  // path unit.
  for (const char* unit : {"kelvra-rest-server.service", "kelvra-rest-server-cert.path",
                           "kelvra-backup-target-prune.timer", "kelvra-backup-target-watch.timer"})
    if (wanted.contains(std::string_view(unit))) activate.push_back(unit);
  if (!activate.empty())
    if (base::Error err = sys::EnableNow(activate)) return err;
  // Enabling does not restart a server that is already running, so a changed unit would otherwise
  // not take effect.
  if (restart && c.Enabled)
    if (base::Error err = sys::Systemctl({"restart", kRestServerService})) return err;
  if (!firewall) return {};
  auto node = state::LoadNode();
  // A machine without a readable node state, or without roles, has no firewall applied here, and
  // that counts as success.
  if (!node || node->Roles.empty()) return {};
  auto applied = firewall::ApplyFirewall(&ctx, *node);
  return applied ? base::Error() : applied.error();
}

base::Error reconcileBackupTarget(opreg::Ctx& ctx) {
  auto c = LoadBackupTarget();
  if (!c) return c.error();
  if (!c->Enabled && !watchWanted(*c)) {
    // Leftover units of a target since turned off still need removing, so only a machine with none
    // of them returns early.
    bool any = false;
    for (const char* unit : kTargetUnits) any = any || present(unitPath(unit));
    if (!any) return {};
  }
  // applyTargetWith treats a missing binary as an error; here it is a warning, and the reconcile
  // still succeeds.
  if (c->Enabled && !present(paths::At(kRestServerBinary))) {
    ctx.Warnf("warning: the backup server is on but rest-server is not installed (kelvctl backup target serve)");
    return {};
  }
  return applyTargetWith(ctx, *c, false);
}

// Yields a port only when the configuration loads, the target is enabled, the listen value has a
// port and at least one source remains.
std::optional<firewall::Port> targetFirewallPort(const opreg::Ctx* ctx) {
  auto c = LoadBackupTarget();
  if (!c || !c->Enabled) return std::nullopt;
  auto port = listenPort(ListenOr(*c));
  if (!port) return std::nullopt;
  std::vector<std::string> from =
      firewall::warnUnplaceable(ctx, "backup-target.yaml clients[].from / allow_from", FirewallFrom(*c));
  // With no sources there is nobody to admit, so no rule is produced rather than one without a
  // source list.
  if (from.empty()) return std::nullopt;
  return firewall::Port{.Comment = "backup server (rest-server) — the clients in backup-target.yaml and nobody else",
                        .Proto = "tcp",
                        .Spec = std::to_string(*port),
                        .From = from};
}

}  // namespace kelvra::backup
