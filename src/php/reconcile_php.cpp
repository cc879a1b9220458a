#include "php/reconcile_php.hpp"

#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "state/php_policy.hpp"
#include "state/store.hpp"
#include "sys/render.hpp"
#include "web/services.hpp"

namespace kelvra::php {

namespace {

constexpr const char* kWebappsPool = "kelvra-webapps";
constexpr const char* kUnitDir = "/etc/systemd/system";

struct unitValues {
  std::string User;
  std::string Ver;
  std::string VerDot;
  std::string FPMBinary;
  std::string ConfigPath;
  std::string ServiceType;
  std::string ScanDir;
};
KV_RECORD(unitValues, KV_FIELD(User, ""), KV_FIELD(Ver, ""), KV_FIELD(VerDot, ""), KV_FIELD(FPMBinary, ""),
          KV_FIELD(ConfigPath, ""), KV_FIELD(ServiceType, ""), KV_FIELD(ScanDir, ""));

// System paths matching a pattern under the paths root, as base names.
std::vector<std::string> globNames(const std::string& pattern) {
  std::vector<std::string> out;
  glob_t g{};
  if (::glob(paths::At(pattern).c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; i++) {
      std::string p = g.gl_pathv[i];
      out.push_back(p.substr(p.find_last_of('/') + 1));
    }
  }
  ::globfree(&g);
  return out;
}

// The series directories directly under /etc/kelvra/php.
std::vector<std::string> seriesDirs() {
  std::vector<std::string> out;
  for (const std::string& name : globNames("/etc/kelvra/php/*")) {
    struct stat st{};
    if (::lstat(paths::At("/etc/kelvra/php/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) out.push_back(name);
  }
  return out;
}

std::string joinSpace(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& s : items) {
    if (!out.empty()) out += ' ';
    out += s;
  }
  return out;
}

// Whether systemd holds an older text of one of the units than their files
// (or cannot say).
bool needsReload(web::ServiceManager& sm, const std::set<std::string>& units) {
  if (units.empty()) return false;
  sys::Args args = {"show", "--property=NeedDaemonReload"};
  args.insert(args.end(), units.begin(), units.end());
  auto out = sm.SystemctlOutput(args);
  return !out || out->find("NeedDaemonReload=yes") != std::string::npos;
}

}  // namespace

isolationDropInFn& isolationDropIn() {
  static isolationDropInFn slot = nullptr;
  return slot;
}

std::string fpmUnitName(const std::string& ver, const std::string& pool) {
  return state::PHPUnitFor(pool, ver);
}

base::Error writeDefaultPHPPolicy(opreg::Ctx& ctx) {
  const std::string path = paths::At(state::kPHPPolicyFile);
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0 || errno != ENOENT) return nullptr;
  if (auto r = state::NodeDefaultPHPPolicy().Save(); !r) return r.error();
  ctx.Logf("wrote the default PHP policy to %s", state::kPHPPolicyFile);
  return nullptr;
}

base::Error reconcilePHP(opreg::Ctx& ctx, const state::NodeState& node, const std::vector<state::Domain>& servable,
                         const AccountTable& table) {
  auto policy = state::LoadPHPPolicy();
  if (!policy) return policy.error();

  std::vector<phpPool> pools;
  if (node.Webserver != "litespeed") {
    pools = phpPoolsFor(servable, table, *policy);
    if ((node.WebmailEnabled() || node.PHPMyAdminEnabled()) && !node.WebappsPHP().empty())
      pools.push_back(webapps::webappsPool(node));
  }

  web::ServiceManager& sm = web::Services();
  const auto registry = state::PHPRegistryFor("fpm");
  std::map<std::string, std::set<std::string>> keep;  // series key -> kept entries
  std::set<std::string> units;
  std::vector<std::string> restart;
  bool unitsWritten = false;  // a unit file or drop-in written or removed
  if (!pools.empty()) {
    if (base::Error err = base::MkdirAll(paths::At("/run/kelvra/php"), 0755)) return err;
  }
  for (const phpPool& pool : pools) {
    const bool webappsPool = pool.Account == kWebappsPool;
    state::Account account;
    if (auto it = table.find(pool.Account); it != table.end()) {
      account = it->second;
    } else if (webappsPool) {
      account.Username = kWebappsPool;
      account.State = "active";
      account.Limits.PHPWorkers = 8;
    } else {
      continue;
    }
    auto build = registry.find(pool.Ver);
    if (build == registry.end()) {
      ctx.Warnf("[kelvra] warning: the PHP pool %s asks for PHP %s, which is not installed for PHP-FPM; it is not "
                "started. Install it with: kelvctl php add %s",
                pool.Name, pool.Ver, pool.Ver);
      continue;
    }
    if (account.Limits.PHPWorkers <= 0) {
      ctx.Warnf("[kelvra] warning: account %s allows %d PHP workers, so its PHP pool %s is not started; give it a "
                "positive php_workers limit",
                pool.Account, account.Limits.PHPWorkers, pool.Name);
      continue;
    }
    if (auto ok = state::CheckName("PHP pool", pool.Name); !ok) return ok.error();

    sys::ChangeResult files = renderPHPPool(account, pool, build->second);
    if (files.err) return files.err;
    const std::string unit = fpmUnitName(pool.Ver, pool.Name);
    const std::string config = state::PHPPoolConfig(pool.Ver, pool.Name);
    const std::string iniDir = state::PHPPoolIniDir(pool.Ver, pool.Name);
    unitValues uv{pool.Account,
                  pool.Ver,
                  build->second.Dot,
                  build->second.Binary,
                  config,
                  build->second.ServiceType,
                  state::PHPScanDirFor(pool.Ver, pool.Name, build->second)};
    sys::ChangeResult unitFile =
        sys::RenderToFile("systemd/php-fpm.service.tmpl", paths::At(std::string(kUnitDir) + "/" + unit), uv, 0644);
    if (unitFile.err) return unitFile.err;
    bool changed = files.changed || unitFile.changed;
    unitsWritten |= unitFile.changed;
    if (!webappsPool && isolationDropIn()) {
      sys::ChangeResult cage = isolationDropIn()(node, unit, account, config, iniDir);
      if (cage.err) return cage.err;
      changed |= cage.changed;
      unitsWritten |= cage.changed;
    }
    keep[pool.Ver].insert(pool.Name + ".conf");
    keep[pool.Ver].insert(pool.Name + ".d");
    units.insert(unit);
    if (changed) restart.push_back(unit);
  }

  for (const std::string& ver : seriesDirs()) {
    sys::ChangeResult r = sys::RemoveStaleTree(paths::At("/etc/kelvra/php/" + ver), keep[ver]);
    if (r.err) return r.err;
  }
  for (const std::string& unit : globNames(std::string(kUnitDir) + "/kelvra-php*-fpm-*.service")) {
    if (units.count(unit)) continue;
    (void)sm.Systemctl({"disable", "--now", unit});
    const std::string path = paths::At(std::string(kUnitDir) + "/" + unit);
    ::unlink(path.c_str());
    ::unlink((path + ".d/10-kelvra-isolation.conf").c_str());
    ::rmdir((path + ".d").c_str());
    unitsWritten = true;
  }
  // systemd's count of a unit's recent starts is cleared on every pass, so
  // pools restarted by several changes in a row are not refused as started
  // too often: by the reload where a unit changed on disk (now, or in a run
  // that ended before its reload), which clears it too, and otherwise by
  // reset-failed alone (a failed pool is started again below either way),
  // which spares systemd and its generators a reload per pass. Where a pool
  // is still to be enabled, the reload is the one `systemctl enable --now`
  // runs by itself before it starts anything, which reads every unit's files.
  const sys::Args unitList(units.begin(), units.end());
  bool enableReloads = false;
  if (unitsWritten || needsReload(sm, units)) {
    enableReloads = sm.EnableReloads(unitList);
    if (!enableReloads)
      if (base::Error err = sm.Systemctl({"daemon-reload"})) return err;
  } else if (!units.empty()) {
    sys::Args args = {"reset-failed"};
    args.insert(args.end(), units.begin(), units.end());
    (void)sm.Systemctl(args);
  }
  if (!units.empty()) {
    // A pool started now reads the files just written: restarting it as well
    // would only start it twice.
    sys::Args started;
    if (base::Error err = sm.EnableNow(unitList, &started)) {
      // A refused enable may have stopped short of its reload.
      if (enableReloads) (void)sm.Systemctl({"daemon-reload"});
      return base::Errorf("start the FPM pools: %w", err);
    }
    std::erase_if(restart, [&](const std::string& unit) { return std::ranges::count(started, unit) > 0; });
  }
  if (!restart.empty()) {
    std::sort(restart.begin(), restart.end());
    sys::Args args = {"restart"};
    args.insert(args.end(), restart.begin(), restart.end());
    if (base::Error err = sm.Systemctl(args)) return base::Errorf("restart %s: %w", joinSpace(restart), err);
  }
  return nullptr;
}

}  // namespace kelvra::php
