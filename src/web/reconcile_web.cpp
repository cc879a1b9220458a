#include "web/reconcile_web.hpp"

#include <glob.h>
#include <unistd.h>

#include <optional>
#include <set>

#include "account/slicehook.hpp"
#include "base/cleanpath.hpp"
#include "base/files.hpp"
#include "base/paths.hpp"
#include "state/php.hpp"
#include "state/store.hpp"
#include "stats/goaccess.hpp"
#include "sys/account.hpp"
#include "sys/files.hpp"
#include "sys/render.hpp"
#include "sys/run.hpp"
#include "sys/write_batch.hpp"
#include "web/seams.hpp"
#include "web/services.hpp"
#include "web/weblogs.hpp"
#include "web/webserver.hpp"

namespace kelvra::web {

namespace {

constexpr const char* kWorkDirs[] = {
    "/etc/kelvra/rendered/nginx",
    "/etc/kelvra/rendered/apache",
    "/var/lib/kelvra/acme/.well-known/acme-challenge",
    "/var/lib/kelvra/pages",
    "/var/log/kelvra/php",
    "/etc/kelvra/php",
};
// Directories whose entries are named after sites or accounts: root alone
// lists them.
constexpr const char* kListlessDirs[] = {
    "/var/log/kelvra/mta-sts",
    "/var/lib/kelvra/mta-sts",
};

constexpr std::string_view kSliceDir = "/etc/systemd/system";
// The write batch's record of the slices (beside the virtual hosts' one).
constexpr std::string_view kSliceRecord = "/etc/kelvra/rendered/slices.record";

struct sliceValues {
  std::string User;
  int64_t CPUPercent = 0;
  int64_t MemoryMB = 0;
  int64_t TasksMax = 0;
  int64_t IOWeight = 0;
};
KV_RECORD(sliceValues, KV_FIELD(User, ""), KV_FIELD(CPUPercent, ""), KV_FIELD(MemoryMB, ""),
          KV_FIELD(TasksMax, ""), KV_FIELD(IOWeight, ""));

// The paths below /etc/systemd/system matching `pattern`, relative to it.
std::vector<std::string> listedInUnitDir(const std::string& pattern) {
  std::vector<std::string> out;
  std::string dir = paths::At(kSliceDir);
  glob_t g{};
  if (::glob((dir + "/" + pattern).c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; i++) out.emplace_back(std::string(g.gl_pathv[i]).substr(dir.size() + 1));
  }
  ::globfree(&g);
  return out;
}

// The drop-in that holds an account's logind slice to her bounds: logind
// puts every login of hers (SSH, su) and her user manager into
// user-<uid>.slice, which systemd bounds only by its defaults.
constexpr std::string_view kUserSliceDropIn = "50-kelvra-account.conf";
std::string userSliceDropIn(int uid) {
  return "user-" + std::to_string(uid) + ".slice.d/" + std::string(kUserSliceDropIn);
}

// The drop-in that puts an account's user manager into her own slice.
std::string userManagerDropIn(int uid) {
  return "user@" + std::to_string(uid) + ".service.d/" + std::string(kUserSliceDropIn);
}

// The uid whose logind slice an account's bounds hold, or -1.
int boundedUID(const state::Account& a, const sys::UserDirectory* users) {
  int uid = -1;
  if (const Seams& hooks = Hooks(); hooks.accountUID) {
    uid = hooks.accountUID(a.Username);
  } else if (users) {
    auto ids = users->IDs(a.Username);
    uid = ids ? ids->uid : -1;
  }
  return uid >= 1000 ? uid : -1;  // never a system user's (or root's) slice
}

}  // namespace

std::vector<const state::Account*> accountsOf(const AccountTable& table) {
  std::vector<const state::Account*> out;
  out.reserve(table.size());
  for (const auto& [name, account] : table) out.push_back(&account);
  return out;
}

std::vector<state::Domain> servableDomains(opreg::Ctx& ctx, const state::NodeState& node,
                                           const std::vector<state::Domain>& domains, const AccountTable& table) {
  const std::string sapi = node.Webserver == "litespeed" ? "lsphp" : "fpm";
  const auto installed = state::PHPRegistryFor(sapi);
  std::vector<state::Domain> out;
  out.reserve(domains.size());
  for (const state::Domain& d : domains) {
    // The root a site is served from lies inside its account's home as
    // written, as domain add and domain docroot set make it: a record that
    // says otherwise (a parent or a path with ".." in it) is not served.
    const std::string root = d.Docroot();
    if (base::CleanPath(root) != root || !root.starts_with(d.Home() + "/")) {
      ctx.Warnf("[kelvra] warning: the document root %s of %s is not inside %s.\n"
                "         The site is not served. Give it one inside the home with: kelvctl domain docroot set %s --path <dir>",
                root, d.Name, d.Home(), d.Name);
      continue;
    }
    auto acct = table.find(d.Account);
    if (acct == table.end() || acct->second.State != "active" || installed.count(d.PHP)) {
      out.push_back(d);
      continue;
    }
    std::string package = (sapi == "lsphp" ? "kelvra-lsphp" : "kelvra-php") + d.PHP;
    ctx.Warnf(
        "[kelvra] warning: %s asks for PHP %s, which is not installed with the %s SAPI that the %s provider needs.\n"
        "         The site is not served. Install it with: kelvctl php add %s (%s)",
        d.Name, d.PHP, sapi, node.Webserver, d.PHP, package);
  }
  return out;
}

base::Error reconcileSlices(const std::vector<state::Account>& accounts) {
  ServiceManager& sm = Services();
  std::set<std::string> wanted;
  // The accounts whose own slice was written: only their units restart.
  std::vector<const state::Account*> rewritten;
  bool changed = false;
  // The slices before a failure are still written, as one by one.
  sys::WriteBatch files(paths::At(kSliceRecord));
  auto fail = [&files](base::Error err) {
    (void)files.Finish();
    return err;
  };
  std::optional<sys::UserDirectory> users;
  if (!Hooks().accountUID && !accounts.empty()) users.emplace();
  std::set<std::string> bounded;  // the user slices' drop-ins, relative to the unit directory
  std::set<std::string> managed;  // the user managers' drop-ins, the same
  for (const state::Account& a : accounts) {
    if (auto ok = state::CheckName("account", a.Username); !ok) return fail(ok.error());
    std::string unit = "kelvra-" + a.Username + ".slice";
    wanted.insert(unit);
    sliceValues v{a.Username, a.Limits.CPUPercent, a.Limits.MemoryMB, a.Limits.TasksMax, a.Limits.IOWeight};
    auto text = sys::RenderTemplate("systemd/account.slice.tmpl", v);
    if (!text) return fail(text.error());
    sys::ChangeResult r = files.WriteIfChanged(paths::At(kSliceDir) + "/" + unit, *text, 0644);
    if (r.err) return fail(r.err);
    if (r.changed) rewritten.push_back(&a);
    changed |= r.changed;
    const int uid = boundedUID(a, users ? &*users : nullptr);
    if (uid < 0) continue;
    const std::string dropIn = userSliceDropIn(uid);
    if (!bounded.insert(dropIn).second) continue;
    auto bounds = sys::RenderTemplate("systemd/user-slice.conf.tmpl", v);
    if (!bounds) return fail(bounds.error());
    const std::string path = paths::At(kSliceDir) + "/" + dropIn;
    if (base::Error err = base::MkdirAll(path.substr(0, path.rfind('/')), 0755)) return fail(err);
    sys::ChangeResult d = files.WriteIfChanged(path, *bounds, 0644);
    if (d.err) return fail(d.err);
    changed |= d.changed;
    auto manager = sys::RenderTemplate("systemd/user-manager.conf.tmpl", v);
    if (!manager) return fail(manager.error());
    const std::string managerPath = paths::At(kSliceDir) + "/" + userManagerDropIn(uid);
    if (base::Error err = base::MkdirAll(managerPath.substr(0, managerPath.rfind('/')), 0755)) return fail(err);
    sys::ChangeResult m = files.WriteIfChanged(managerPath, *manager, 0644);
    if (m.err) return fail(m.err);
    changed |= m.changed;
    managed.insert(userManagerDropIn(uid));
  }
  if (base::Error err = files.Finish()) return err;
  if (base::Error err = account::reconcileCronSliceHook(!accounts.empty())) return err;
  for (const std::string& unit : listedInUnitDir("kelvra-*.slice")) {
    if (wanted.count(unit)) continue;
    (void)sm.Systemctl({"stop", unit});
    ::unlink((paths::At(kSliceDir) + "/" + unit).c_str());
    changed = true;
  }
  for (const auto& [pattern, kept] : {std::pair{"user-*.slice.d/", &bounded}, std::pair{"user@*.service.d/", &managed}})
    for (const std::string& dropIn : listedInUnitDir(pattern + std::string(kUserSliceDropIn))) {
      if (kept->count(dropIn)) continue;
      const std::string path = paths::At(kSliceDir) + "/" + dropIn;
      ::unlink(path.c_str());
      ::rmdir(path.substr(0, path.rfind('/')).c_str());  // stays when it holds other drop-ins
      changed = true;
    }
  if (!changed) return nullptr;
  if (base::Error err = sm.Systemctl({"daemon-reload"})) return err;
  // Another account's slice says nothing to this account's units, so they
  // keep running (and keep the requests they are answering).
  const Seams& hooks = Hooks();
  for (const state::Account* a : rewritten) {
    std::vector<std::string> units;
    if (hooks.fpmUnitsFor) units = hooks.fpmUnitsFor(a->Username);
    if (hooks.lsphpUnitsFor)
      for (std::string& u : hooks.lsphpUnitsFor(a->Username)) units.push_back(std::move(u));
    for (const std::string& unit : units) (void)sm.Systemctl({"try-restart", unit});
  }
  return nullptr;
}

base::Error reconcileWeb(opreg::Ctx& ctx, const state::NodeState& node, const std::vector<state::Account>& accounts,
                         const std::vector<state::Domain>& domains, const AccountTable& table) {
  for (const char* dir : kWorkDirs) {
    if (base::Error err = base::MkdirAll(paths::At(dir), 0755)) return err;
  }
  for (const char* dir : kListlessDirs)
    if (base::Error err = sys::EnsureListlessDir(paths::At(dir))) return err;
  const Seams& hooks = Hooks();
  if (hooks.reconcilePages) {
    if (base::Error err = hooks.reconcilePages(ctx)) return err;
  }
  if (base::Error err = reconcileSlices(accounts)) return err;
  if (node.Webserver != "litespeed" && !stats::GoAccessVersion().found) {
    if (base::Error err = sys::RunV("apt-get", {"install", "-y", "-qq", "goaccess"}))
      ctx.Logf("goaccess could not be installed, so this node writes no visitor reports: %v", err);
  }
  if (hooks.writeDefaultPHPPolicy) {
    if (base::Error err = hooks.writeDefaultPHPPolicy(ctx)) return err;
  }
  std::vector<state::Domain> servable = servableDomains(ctx, node, domains, table);
  if (hooks.reconcilePHP) {
    if (base::Error err = hooks.reconcilePHP(ctx, node, accounts, servable, table)) return err;
  }
  if (base::Error err = reconcileWebLogs(node, domains)) return err;
  return reconcileWebserver(ctx, node, domains, servable, table);
}

}  // namespace kelvra::web
