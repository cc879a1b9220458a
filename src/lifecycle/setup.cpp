/*
 * Prepares a machine as a node and installs roles on it. One entry point applies the base
 * packages, hardening and quota; the other adds a role, deciding first whether it is new or
 * already there and then handing over to the installer for that role. Much of the work is reached
 * through a shared table of hooks, which has to be filled before these functions run, since a
 * required hook that is unset ends the step with an error. Steps run in order, and a failure stops
 * the sequence except where the code merely logs it or drops it.
 */
#include "lifecycle/setup.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "opreg/failure.hpp"
#include "sys/files.hpp"
#include "sys/run.hpp"
#include "sys/systemd.hpp"

namespace kelvra::lifecycle {

namespace {

// /run is emptied at every boot, so the directories are declared here for systemd-tmpfiles to
// recreate rather than made once.
constexpr const char* kTmpfiles = "d /run/kelvra 0755 root root -\nd /run/kelvra/php 0755 root root -\n";
constexpr const char* kSysctl =
    "# Kelvra hardening\n"
    "net.ipv4.tcp_syncookies = 1\n"
    "net.ipv4.conf.all.rp_filter = 1\n"
    "net.ipv4.conf.all.accept_redirects = 0\n"
    "net.ipv6.conf.all.accept_redirects = 0\n"
    "net.ipv4.conf.all.send_redirects = 0\n"
    "net.ipv4.conf.all.accept_source_route = 0\n"
    "net.ipv6.conf.all.accept_source_route = 0\n"
    "kernel.dmesg_restrict = 1\n"
    "fs.suid_dumpable = 0\n";
// Root can still log in with a key, but passwords stop working for everybody. That is why
// baseSetup writes this only after it has found a non-empty authorized_keys.
constexpr const char* kSSHD =
    "# Kelvra hardening\n"
    "PermitRootLogin prohibit-password\n"
    "PasswordAuthentication no\n"
    "KbdInteractiveAuthentication no\n"
    "X11Forwarding no\n"
    "MaxAuthTries 4\n";
// sharedscripts runs the reload once for the whole set of logs, and the reload makes the web
// servers open the new files. `|| true` covers nodes that run just one of the two. delaycompress
// leaves the newest rotated file uncompressed for a cycle, as a server may still be writing to it.
constexpr const char* kLogrotate =
    "/var/log/kelvra/domains/*.log /var/log/kelvra/php/*.log {\n"
    "\tweekly\n"
    "\trotate 8\n"
    "\tcompress\n"
    "\tdelaycompress\n"
    "\tmissingok\n"
    "\tnotifempty\n"
    "\tcreate 0640\n"
    "\tsharedscripts\n"
    "\tpostrotate\n"
    "\t\tsystemctl reload nginx apache2 2>/dev/null || true\n"
    "\tendscript\n"
    "}\n";
// Has no [Install] section because the timer with the same base name starts it.
constexpr const char* kRenewService =
    "[Unit]\nDescription=Kelvra SSL renewal\n\n[Service]\nType=oneshot\nExecStart=/usr/bin/kelvctl ssl renew --all\n";
// Persistent makes up for a run missed while the machine was off, and the random delay spreads the
// start over an hour.
constexpr const char* kRenewTimer =
    "[Unit]\nDescription=Kelvra daily SSL renewal\n\n[Timer]\nOnCalendar=daily\nRandomizedDelaySec=1h\n"
    "Persistent=true\n\n[Install]\nWantedBy=timers.target\n";

constexpr const char* kSSHDDropin = "/etc/ssh/sshd_config.d/50-kelvra.conf";

// The error for an unset hook; callers test the hook first and return this instead of calling it.
base::Error notBuilt(const char* what) { return base::Errorf("%s is not built yet", what); }

// Writes a file only when it differs; whether it changed.
base::Result<bool> write(const std::string& path, std::string_view content) {
  // Callers pass the plain system path, and paths::At is applied here.
  sys::ChangeResult r = sys::WriteFileIfChanged(paths::At(path), content, 0644);
  if (r.err) return base::Fail(r.err);
  return r.changed;
}

// A missing file, a directory or a file of zero bytes gives false. stat follows links, so a link
// to a regular file with content counts.
bool nonEmptyFile(const std::string& path) {
  struct stat st{};
  return ::stat(paths::At(path).c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// Splits on runs of blanks and tabs, so "a \t b" gives "a" and "b". The pieces point into the
// given line and must not outlive it.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') j++;
    // Trailing blanks end with j equal to i, which would otherwise add an empty field.
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

// One table for the whole process, created on first use and handed out by reference so that other
// code can fill it in.
SetupHooks& setupHooks() {
  static SetupHooks hooks;
  return hooks;
}

const std::vector<std::string>& webRolePHPPackages() {
  // PHP 8.5 from the product's package source; Debian 12 itself ships 8.2.
  static const std::vector<std::string> packages = {"php8.5-fpm",      "php8.5-mysql", "php8.5-curl", "php8.5-gd",
                                                    "php8.5-mbstring", "php8.5-xml",   "php8.5-zip",  "php8.5-intl"};
  return packages;
}

// Returns the first usable IPv4 and IPv6 address in the order the system lists them. Either may be
// empty, and both are if the list cannot be read. Private IPv4 addresses are accepted; private
// IPv6 ones are not, since 0xFD & 0xE0 is 0xE0 and not the 0x20 required below.
std::pair<std::string, std::string> detectIPs() {
  std::string v4, v6;
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  for (struct ifaddrs* a = list; a; a = a->ifa_next) {
    // An interface can be listed without an address, and reading its family would then dereference
    // null.
    if (!a->ifa_addr || !a->ifa_netmask) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      const in_addr& in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr;
      const uint32_t h = ntohl(in.s_addr);
      if ((h >> 24) == 127 || (h >> 16) == 0xA9FE) continue;  // loopback, link-local
      if (v4.empty() && ::inet_ntop(AF_INET, &in, text, sizeof text)) v4 = text;
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const in6_addr& in = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr;
      if (IN6_IS_ADDR_LOOPBACK(&in) || IN6_IS_ADDR_LINKLOCAL(&in)) continue;
      if (IN6_IS_ADDR_V4MAPPED(&in)) {
        const uint32_t h = (uint32_t{in.s6_addr[12]} << 24) | (uint32_t{in.s6_addr[13]} << 16);
        if ((h >> 24) == 127 || (h >> 16) == 0xA9FE) continue;
        if (v4.empty() && ::inet_ntop(AF_INET, &in.s6_addr[12], text, sizeof text)) v4 = text;
        continue;
      }
      // Global unicast: 2000::/3.
      if ((in.s6_addr[0] & 0xE0) == 0x20 && v6.empty() && ::inet_ntop(AF_INET6, &in, text, sizeof text)) v6 = text;
    }
  }
  ::freeifaddrs(list);
  return {v4, v6};
}

// Can be run again on a node that is already set up: files are written when they differ, and
// sysctl and the ssh reload follow only such a change.
base::Error baseSetup(opreg::Ctx& ctx, state::NodeState& node) {
  ctx.Logf("base: packages and hardening");
  if (base::Error err = sys::AptInstall({"nftables", "fail2ban", "quota", "curl", "iputils-ping", "dnsutils", "unzip", "rsync"}))
    return err;
  // Has to be in place before systemd-tmpfiles runs, which creates the directories from it.
  if (auto w = write("/etc/tmpfiles.d/kelvra.conf", kTmpfiles); !w) return w.error();
  if (base::Error err = sys::RunQ("systemd-tmpfiles", {"--create"})) return err;
  auto sysctl = write("/etc/sysctl.d/90-kelvra.conf", kSysctl);
  if (!sysctl) return sysctl.error();
  // The result is dropped, so a key the kernel rejects does not stop the setup.
  if (*sysctl) (void)sys::RunQ("sysctl", {"--system"});
  // Without a key in place, turning passwords off could lock the administrator out of the machine.
  if (nonEmptyFile("/root/.ssh/authorized_keys")) {
    auto sshd = write(kSSHDDropin, kSSHD);
    if (!sshd) return sshd.error();
    if (*sshd) {
      // Tests the configuration with the new file included, before the running daemon is told to
      // reload. On failure the file is removed again. If it stayed, the next run would find it
      // unchanged and skip this test.
      if (base::Error err = sys::RunQ("sshd", {"-t"})) {
        ::unlink(paths::At(kSSHDDropin).c_str());
        return base::Errorf("invalid sshd config, hardening rolled back: %w", err);
      }
      (void)sys::RunQ("systemctl", {"reload", "ssh"});
    }
  } else {
    ctx.Warnf("[kelvra] warning: no authorized_keys — ssh hardening skipped");
  }
  if (!setupHooks().reconcileFail2ban) return notBuilt("reconcileFail2ban");
  if (base::Error err = setupHooks().reconcileFail2ban(ctx, node)) return err;
  // Quota is optional: a node where it cannot be switched on gets a warning and the setup
  // continues.
  if (base::Error err = enableQuota(ctx)) ctx.Warnf("[kelvra] warning: quota not active: %v", err);
  if (auto w = write("/etc/logrotate.d/kelvra", kLogrotate); !w) return w.error();
  return {};
}

// Adds usrquota to the options of an ext4 root entry and tells whether anything changed. "UUID=x /
// ext4 defaults 0 1" becomes the same fields joined by tabs, with "defaults,usrquota" as the
// fourth. Lines that do not match are copied as they are.
std::pair<std::string, bool> fstabWithUserQuota(std::string_view fstab) {
  std::string out;
  bool changed = false;
  size_t start = 0;
  for (;;) {
    const size_t nl = fstab.find('\n', start);
    std::string_view line = fstab.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    std::vector<std::string_view> f = fields(line);
    // Fields are device, mount point, type and options, so at least four are needed. An entry that
    // already has the option is skipped, which makes a second run report no change.
    if (f.size() >= 4 && f[1] == "/" && f[2] == "ext4" && f[3].find("usrquota") == std::string_view::npos) {
      std::string joined;
      for (size_t i = 0; i < f.size(); i++) {
        if (i) joined += '\t';
        joined += f[i];
        if (i == 3) joined += ",usrquota";
      }
      out += joined;
      changed = true;
    } else {
      out += line;
    }
    // Leaving before the newline is added keeps the end of the file as it was, with or without a
    // final line break.
    if (nl == std::string_view::npos) break;
    out += '\n';
    start = nl + 1;
  }
  return {out, changed};
}

// The order matters: the option must be active on the mounted root before quotacheck builds its
// file, and quotaon needs that file.
base::Error enableQuota(opreg::Ctx& ctx) {
  auto fstab = base::ReadFile(paths::At("/etc/fstab"));
  if (!fstab) return fstab.error();
  auto [text, changed] = fstabWithUserQuota(*fstab);
  if (changed) {
    // A torn fstab leaves a machine that does not boot: a temporary file
    // beside it, flushed, then renamed over it.
    if (sys::ChangeResult r = sys::WriteFileIfChanged(paths::At("/etc/fstab"), text, 0644); r.err) return r.err;
  }
  if (base::Error err = sys::RunQ("mount", {"-o", "remount,usrquota", "/"})) return err;
  struct stat st{};
  // The presence of the quota file marks the scan as done. It walks the whole file system, so it
  // is not repeated on later runs.
  if (::stat(paths::At("/aquota.user").c_str(), &st) != 0) {
    ctx.Logf("running quotacheck (one-time)...");
    if (base::Error err = sys::RunQ("quotacheck", {"-cum", "/"})) return err;
  }
  if (!setupHooks().quotaActive) return notBuilt("QuotaActive");
  if (!setupHooks().quotaActive()) {
    if (base::Error err = sys::RunQ("quotaon", {"-u", "/"})) return err;
  }
  return {};
}

// For a role the node already has, some roles run their installer again and the rest just log that
// it is there. A new role is installed, recorded and saved, in that order.
base::Error addRole(opreg::Ctx& ctx, state::NodeState& node, const std::string& role, const roleOptions& o) {
  const SetupHooks& h = setupHooks();
  if (node.HasRole(role)) {
    if (role == "db") {
      // An empty series on record stands for 11.8. Asking for 11.8 on such a node is therefore no
      // conflict, and neither is naming no series at all.
      const std::string current = node.Database.Series.empty() ? "11.8" : node.Database.Series;
      if (!o.DBSeries.empty() && o.DBSeries != current)
        return opreg::Fail("conflict", "db_series",
                           base::Sprintf("this node already serves MariaDB %s. A series is not changed by installing "
                                         "the role again — run `kelvctl db series set %s`, which refuses while the "
                                         "node holds a database, and move the accounts if it does",
                                         current, o.DBSeries));
    } else if (role == "mail" && o.ClamAV && !node.Mail.ClamAV) {
      // The one change accepted on an installed mail role is adding ClamAV; without that request
      // it ends at the message below.
      base::Error err = h.installRoleMail ? h.installRoleMail(ctx, node, true) : notBuilt("installRoleMail");
      if (err) return base::Errorf("role mail: %w", err);
      if (auto saved = node.Save(); !saved) return saved.error();
      return {};
    } else if (role == "dns") {
      base::Error err = h.installRoleDNS ? h.installRoleDNS(ctx, node, o) : notBuilt("installRoleDNS");
      return err ? base::Errorf("role dns: %w", err) : base::Error();
    } else if (role == "backup") {
      base::Error err = h.installRoleBackup ? h.installRoleBackup(ctx, node, o) : notBuilt("installRoleBackup");
      if (err) return base::Errorf("role backup: %w", err);
      if (auto saved = node.Save(); !saved) return saved.error();
      return {};
    }
    ctx.Logf("role %s is already installed", role);
    return {};
  }
  if (base::Error err = installRole(ctx, node, role, o)) return base::Errorf("role %s: %w", role, err);
  // Recorded only after the installer succeeded, so a failed attempt leaves the role off the list
  // and the next call tries the full installation again.
  node.Roles.push_back(role);
  // The one hook here that may be unset without an error. It runs after the role has joined the
  // list, so it sees the node with the role included.
  if (h.applyRoleTools) h.applyRoleTools(ctx, node, role);
  if (auto saved = node.Save(); !saved) return saved.error();
  return {};
}

// Picks the installer by role name and leaves recording the role to addRole.
base::Error installRole(opreg::Ctx& ctx, state::NodeState& node, const std::string& role, const roleOptions& o) {
  const SetupHooks& h = setupHooks();
  if (role == "db") {
    if (!o.DBSeries.empty()) {
      if (!h.requireInstallableSeries) return notBuilt("requireInstallableSeries");
      // The requested series is checked before it reaches the record, and what is stored is the id
      // the check returns. It is saved before the engine goes in, so the choice stays on record
      // even if the installation then fails.
      auto id = h.requireInstallableSeries(o.DBSeries);
      if (!id) return id.error();
      node.Database.Series = *id;
      if (auto saved = node.Save(); !saved) return saved.error();
    }
    if (!h.installEngine || !h.engineLabel) return notBuilt("installEngine");
    ctx.Logf("role db: installing %s", h.engineLabel(node));
    return h.installEngine(ctx, node);
  }
  if (role == "dns") return h.installRoleDNS ? h.installRoleDNS(ctx, node, o) : notBuilt("installRoleDNS");
  if (role == "ftp") return h.installRoleFTP ? h.installRoleFTP(ctx, node) : notBuilt("installRoleFTP");
  if (role == "web") return installRoleWeb(ctx, node);
  if (role == "mail") return h.installRoleMail ? h.installRoleMail(ctx, node, o.ClamAV) : notBuilt("installRoleMail");
  if (role == "backup") return h.installRoleBackup ? h.installRoleBackup(ctx, node, o) : notBuilt("installRoleBackup");
  return base::Errorf("role %s not yet available", role);
}

// Installs the web server named in the node record, then PHP, the renewal timer and the GeoIP
// timer. With litespeed, neither goaccess nor the PHP packages are installed here.
base::Error installRoleWeb(opreg::Ctx& ctx, state::NodeState& node) {
  const SetupHooks& h = setupHooks();
  const std::string& provider = node.Webserver;
  ctx.Logf("role web: installing the %s provider and PHP", provider);
  if (!h.ensureWebserverPackages) return notBuilt("ensureWebserverPackages");
  if (base::Error err = h.ensureWebserverPackages(ctx, node, provider)) return err;
  if (base::Error err = sys::AptInstall({"cron"})) return err;
  if (base::Error err = sys::EnableNow({"cron"})) return err;
  if (provider != "litespeed") {
    // Visitor reports are an extra, so a failure is logged and the role goes on. The PHP packages
    // below are required and do stop it.
    if (base::Error err = sys::AptInstall({"goaccess"}))
      ctx.Logf("role web: goaccess could not be installed, so this node writes no visitor reports: %v", err);
    if (base::Error err = sys::AptInstall(webRolePHPPackages())) return err;
    (void)sys::RunQ("systemctl", {"disable", "--now", "php8.5-fpm"});
  }
  // The result is ignored because the file may already be gone. nginx_apache passes both this test
  // and the next.
  if (provider == "nginx" || provider == "nginx_apache") ::unlink(paths::At("/etc/nginx/sites-enabled/default").c_str());
  if (provider == "apache" || provider == "nginx_apache") {
    if (!h.configureApache) return notBuilt("configureApache");
    if (base::Error err = h.configureApache()) return err;
  }
  // Both unit files must exist before systemd reloads. Only the timer is enabled, as it starts the
  // service itself.
  if (auto w = write("/etc/systemd/system/kelvra-ssl-renew.service", kRenewService); !w) return w.error();
  if (auto w = write("/etc/systemd/system/kelvra-ssl-renew.timer", kRenewTimer); !w) return w.error();
  if (base::Error err = sys::ReloadAndEnableNow({"kelvra-ssl-renew.timer"})) return err;
  if (!h.installGeoIPTimer) return notBuilt("InstallGeoIPTimer");
  return h.installGeoIPTimer();
}

}  // namespace kelvra::lifecycle
