#include "dbserver/engine.hpp"
#include "dbserver/tuner.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <thread>

#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "base/record.hpp"
#include "base/time.hpp"
#include "sys/secret.hpp"
#include "dbserver/peers.hpp"
#include "lifecycle/reconcile.hpp"
#include "sys/account.hpp"
#include "sys/files.hpp"
#include "sys/render.hpp"
#include "sys/run.hpp"
#include "sys/systemd.hpp"
#include "update/packages.hpp"
#include "update/repo.hpp"

namespace kelvra::dbserver {

namespace {

struct dbConfigValues {
  std::string Label;
  bool IsMySQL = false;
  bool NativeAuth = false;
};
KV_RECORD(dbConfigValues, KV_FIELD(Label, ""), KV_FIELD(IsMySQL, ""), KV_FIELD(NativeAuth, ""));

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Removes a file; a missing one is no error.
base::Error removeIfPresent(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return base::PathError("remove", path, errno);
}

}  // namespace

std::string policyRCDPath() { return paths::At("/usr/sbin/policy-rc.d"); }
std::string dbSourcePath() { return paths::At("/etc/apt/sources.list.d/kelvra-db.sources"); }
std::string dbPinPath() { return paths::At("/etc/apt/preferences.d/kelvra-db.pref"); }
std::string dbConfigPath() { return paths::At("/etc/mysql/conf.d/kelvra.cnf"); }
std::string dbRootDefaultsPath() { return paths::Run() + "/db-root.cnf"; }
std::string dbMigrateDir() { return paths::VarLib() + "/db-migrate"; }

std::string utcStamp() { return base::Time::Now().UTC().Format("20060102-150405"); }

// ---- the install ----------------------------------------------------------------

base::Error installEngine(const opreg::Ctx& ctx, const state::NodeState& node, const state::DBEngineSpec& spec) {
  if (base::Error err = ensureDBSource(ctx, spec)) return err;
  if (base::Error err = ensureDBPin(ctx, spec)) return err;
  std::vector<std::string> conflicts;
  for (const std::string& p : spec.Conflicts)
    if (update::packageInstalled(p)) conflicts.push_back(p);
  if (!conflicts.empty()) {
    ctx.Logf("removing the previous engine: %s", joined(conflicts, " "));
    sys::Args args{"remove", "-y", "-qq"};
    args.insert(args.end(), conflicts.begin(), conflicts.end());
    if (base::Error err = sys::RunV("apt-get", args)) return err;
  }
  if (base::Error err = repairEngineAccount(ctx)) return err;
  if (base::Error err = clearIncompleteDataDir(ctx, spec)) return err;
  selectMyCnf(ctx, spec);
  if (base::Error err = renderDBConfig(node)) return err;
  if (spec.Name == "mysql")
    if (base::Error err = preseedMySQLRoot(ctx)) return err;
  ctx.Logf("installing %s", spec.Label);
  if (base::Error err = sys::RunV("apt-get", {"update", "-qq"})) return err;
  sys::Args line{"install", "-y", "-qq"};
  std::vector<std::string> packages;
  if (spec.Name == "mariadb") {
    line.push_back("--allow-downgrades");
    packages = mariadbFamilyPackages(spec);
  } else {
    packages = spec.ServerPackages;
  }
  if (!spec.ServerPackages.empty() && update::packageInstalled(spec.ServerPackages[0])) {
    ctx.Logf("%s is installed but not serving — reinstalling so it initialises its data directory",
             spec.ServerPackages[0]);
    line.push_back("--reinstall");
  }
  line.insert(line.end(), packages.begin(), packages.end());
  if (base::Error err = withServiceStartsDenied(ctx, [&] { return sys::RunV("apt-get", line); })) return err;
  selectMyCnf(ctx, spec);
  if (base::Error err = ensureDataDir(ctx, spec)) return err;
  if (base::Error err = renderDBConfig(node)) return err;
  if (base::Error err = sys::Enable({spec.Service})) return err;
  if (base::Error err = sys::Systemctl({"restart", spec.Service})) return err;
  if (base::Error err = waitForEngine(spec)) return err;
  return ensureRootSocketAuth(ctx, spec);
}

// ---- service starts -------------------------------------------------------------

base::Error withServiceStartsDenied(const opreg::Ctx& ctx, const std::function<base::Error()>& run) {
  const std::string path = policyRCDPath();
  auto have = base::ReadFile(path);
  if (!have) {
    auto wrote = base::WriteFileAtomic(path, kPolicyDeny, 0755, {.sync = false});
    if (!wrote) return wrote.error();
  } else if (*have != kPolicyDeny) {
    ctx.Logf("%s already exists and is not ours — leaving it alone and installing with it in force", path);
    return run();
  } else {
    ctx.Warnf("warning: %s was left behind by an interrupted install — taking it over and removing it when this "
              "one finishes",
              path);
  }
  base::Error result = run();
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    ctx.Warnf("warning: could not remove %s — services will not start from package scripts until it is gone: %v", path,
              base::PathError("remove", path, errno));
  return result;
}

void clearOrphanedPolicyRCD(const opreg::Ctx& ctx) {
  const std::string path = policyRCDPath();
  auto have = base::ReadFile(path);
  if (!have || *have != kPolicyDeny) return;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    ctx.Warnf("warning: %s is left over from an interrupted database install and could not be removed — no package "
              "can start a service until it is gone: %v",
              path, base::PathError("remove", path, errno));
    return;
  }
  ctx.Logf("removed %s, left behind by an interrupted database install", path);
}

// ---- packages --------------------------------------------------------------------

std::vector<std::string> mariadbFamilyPackagesFrom(const state::DBEngineSpec& spec,
                                                   const std::vector<std::string>& installed) {
  std::vector<std::string> out;
  auto add = [&](const std::string& n) {
    if (!n.empty() && std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
  };
  for (const std::string& p : spec.ServerPackages) add(p);
  for (const char* p : {"mariadb-server-core", "mariadb-client-core", "mariadb-common"}) add(p);
  for (const std::string& p : installed)
    if (p.find("-10.") == std::string::npos && p.find("-11.") == std::string::npos) add(p);
  return out;
}

std::vector<std::string> mariadbFamilyPackages(const state::DBEngineSpec& spec) {
  auto installed = update::installedPackages({"mariadb-*", "galera-*", "libmariadb*", "mysql-common"});
  return mariadbFamilyPackagesFrom(spec, installed ? *installed : std::vector<std::string>{});
}

std::string servingDBSeries(const state::DBEngineSpec& spec) {
  if (spec.ServerPackages.empty()) return "";
  if (sys::Systemctl({"is-active", "--quiet", spec.Service})) return "";
  std::string version = installedPackageVersion(spec.ServerPackages[0]);
  if (version.empty()) return "";
  std::string upstream = update::splitVersion(version).upstream;
  size_t dot = upstream.find('.');
  if (dot == std::string::npos) return "";
  size_t second = upstream.find('.', dot + 1);
  return upstream.substr(0, second);
}

// ---- apt source and pin ------------------------------------------------------------

std::string dbSourceText(const state::DBEngineSpec& spec, const state::UpdatesConfig& cfg) {
  return base::Sprintf(
             "# Kelvra — generated by kelvctl. The %s engine, mirrored into our own\n"
             "# package repository, so this node never talks to the vendor.\n",
             spec.Label) +
         update::repoSourceFields(cfg.Repo.URL, spec.AptSuite, cfg.RepoKeyring());
}

base::Error ensureDBSource(const opreg::Ctx& ctx, const state::DBEngineSpec& spec) {
  if (spec.AptSuite.empty()) return removeIfPresent(dbSourcePath());
  auto node = state::LoadNode();
  if (!node) return node.error();
  auto cfg = update::repoUpdatesConfig(*node);
  if (!cfg) return cfg.error();
  sys::ChangeResult r = sys::WriteFileIfChanged(dbSourcePath(), dbSourceText(spec, *cfg), 0644);
  if (r.err) return r.err;
  if (r.changed) ctx.Logf("apt source for %s added (%s %s)", spec.Label, cfg->Repo.URL, spec.AptSuite);
  return {};
}

std::string dbPinText(const state::DBEngineSpec& spec) {
  return base::Sprintf(
      "# Kelvra — generated by kelvctl. Do not edit.\n"
      "#\n"
      "# This node serves %s, and only that series. The distribution ships a\n"
      "# newer mariadb-server under the same package name: without this file apt\n"
      "# would resolve the newer version and take the node off its series, once at\n"
      "# install time and again at every unattended upgrade. The priority is 1001\n"
      "# rather than 990 because it has to win against a newer installed version,\n"
      "# which is the case on a node put on an older series.\n"
      "Package: mariadb-* galera-* libmariadb* mysql-common\n"
      "Pin: release n=%s\n"
      "Pin-Priority: 1001\n",
      spec.Label, spec.AptSuite);
}

base::Error ensureDBPin(const opreg::Ctx& ctx, const state::DBEngineSpec& spec) {
  if (spec.Name != "mariadb" || spec.AptSuite.empty()) return removeIfPresent(dbPinPath());
  sys::ChangeResult r = sys::WriteFileIfChanged(dbPinPath(), dbPinText(spec), 0644);
  if (r.err) return r.err;
  if (r.changed) ctx.Logf("apt is pinned to %s for the database packages", spec.AptSuite);
  return {};
}

// ---- configuration file and my.cnf --------------------------------------------------

base::Result<std::string> dbConfigText(const state::NodeState& node) {
  state::DBEngineSpec spec = state::DBSpec(node);
  dbConfigValues v{spec.Label, spec.Name == "mysql", state::DBAuthPlugin(node) == "native"};
  return sys::RenderTemplate("db/kelvra.cnf.tmpl", v);
}

base::Result<bool> renderDBConfigChanged(const state::NodeState& node) {
  auto text = dbConfigText(node);
  if (!text) return base::Fail(text.error());
  if (base::Error err = base::MkdirAll(paths::At("/etc/mysql/conf.d"), 0755)) return base::Fail(err);
  sys::ChangeResult r = sys::WriteFileIfChanged(dbConfigPath(), *text, 0644);
  if (r.err) return base::Fail(r.err);
  return r.changed;
}

base::Error renderDBConfig(const state::NodeState& node) {
  auto r = renderDBConfigChanged(node);
  return r ? base::Error{} : r.error();
}

void selectMyCnf(const opreg::Ctx& ctx, const state::DBEngineSpec& spec) {
  if (spec.MyCnf.empty() || !exists(paths::At(spec.MyCnf))) return;
  const std::string link = paths::At("/etc/mysql/my.cnf");
  char target[4096];
  ssize_t n = ::readlink(link.c_str(), target, sizeof target);
  if (n > 0 && std::string_view(target, static_cast<size_t>(n)) == spec.MyCnf) return;
  if (sys::RunQ("update-alternatives", {"--set", "my.cnf", spec.MyCnf})) {
    if (base::Error err = sys::RunQ("update-alternatives", {"--install", "/etc/mysql/my.cnf", "my.cnf", spec.MyCnf, "300"})) {
      ctx.Warnf("warning: could not register %s as the my.cnf alternative: %v", spec.MyCnf, err);
      return;
    }
    if (base::Error err = sys::RunQ("update-alternatives", {"--set", "my.cnf", spec.MyCnf})) {
      ctx.Warnf("warning: could not point /etc/mysql/my.cnf at %s: %v", spec.MyCnf, err);
      return;
    }
  }
  ctx.Logf("/etc/mysql/my.cnf now reads %s", spec.MyCnf);
}

// ---- data directory and system account ------------------------------------------------

base::Error clearIncompleteDataDir(const opreg::Ctx& ctx, const state::DBEngineSpec& spec) {
  if (spec.DataDir.empty()) return {};
  const std::string dir = paths::At(spec.DataDir);
  if (!exists(dir) || exists(dir + "/" + spec.DataDirMarker)) return {};
  if (base::Error err = base::MkdirAll(dbMigrateDir(), 0700)) return err;
  std::string aside = dbMigrateDir() + "/incomplete-" + spec.Name + "-" + utcStamp();
  ctx.Logf("%s holds a half-initialised data directory from an earlier attempt — moving it to %s", spec.DataDir, aside);
  if (::rename(dir.c_str(), aside.c_str()) != 0) return base::Errorf("rename %s %s: %w", dir, aside, base::Errno(errno));
  return {};
}

base::Error ensureDataDir(const opreg::Ctx& ctx, const state::DBEngineSpec& spec) {
  if (spec.DataDir.empty() || spec.DataDirMarker.empty() || spec.InitArgv.empty()) return {};
  const std::string dir = paths::At(spec.DataDir);
  const std::string marker = dir + "/" + spec.DataDirMarker;
  if (exists(marker)) return {};
  if (base::Error err = clearIncompleteDataDir(ctx, spec)) return err;
  ctx.Logf("initialising the %s data directory at %s", spec.Name, spec.DataDir);
  if (base::Error err = base::MkdirAll(dir, 0750)) return err;
  if (base::Error err = sys::RunQ("chown", {"mysql:mysql", dir})) return err;
  sys::Args init{"-u", "mysql", "--"};
  init.insert(init.end(), spec.InitArgv.begin(), spec.InitArgv.end());
  if (base::Error err = sys::RunQ("runuser", init)) return base::Errorf("initialise %s: %w", spec.DataDir, err);
  if (base::Error err = sys::RunQ("chown", {"-R", "mysql:mysql", dir})) return err;
  if (!exists(marker))
    return base::Errorf("%s ran but %s still has no privilege tables", spec.InitArgv[0], spec.DataDir);
  return {};
}

base::Error repairEngineAccount(const opreg::Ctx& ctx) {
  if (!sys::userIDs("mysql")) return {};
  sys::Captured out = sys::Output("chage", {"-l", "mysql"});
  if (out.err) return {};
  std::string value;
  bool seen = false;
  std::string_view text = out.text;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || line.substr(0, colon).find("Account expires") == std::string_view::npos)
      continue;
    value = std::string(base::ascii::TrimSpace(line.substr(colon + 1)));
    seen = true;
  }
  if (!seen || value == "never") return {};
  ctx.Logf("clearing the expiry the package removal put on the mysql system account");
  return sys::RunQ("usermod", {"--expiredate", "", "mysql"});
}

// ---- root -------------------------------------------------------------------------------

std::string mysqlPreseedSelections(std::string_view password) {
  return base::Sprintf(
      "mysql-community-server mysql-community-server/root-pass password %s\n"
      "mysql-community-server mysql-community-server/re-root-pass password %s\n"
      "mysql-community-server mysql-server/default-auth-override select Use Strong Password Encryption "
      "(RECOMMENDED)\n",
      password, password);
}

base::Error preseedMySQLRoot(const opreg::Ctx& ctx) {
  auto password = sys::RandPassword();
  if (!password) return password.error();
  if (auto r = sys::RunInput(mysqlPreseedSelections(*password), "debconf-set-selections"); !r)
    return base::Errorf("preseed the MySQL package: %w", r.error());
  if (base::Error err = base::MkdirAll(paths::Run(), 0700)) return err;
  auto wrote = base::WriteFileAtomic(dbRootDefaultsPath(), "[client]\nuser=root\npassword=" + *password + "\n", 0600,
                                     {.sync = false});
  if (!wrote) return wrote.error();
  ctx.Logf("preseeded the MySQL installation (root moves to socket authentication straight after)");
  return {};
}

base::Error ensureRootSocketAuth(const opreg::Ctx& ctx, const state::DBEngineSpec& spec) {
  const std::string defaults = dbRootDefaultsPath();
  const base::RemovedAtEnd cleanup(defaults);
  sys::Captured plugin = sys::Output(
      "mysql", {"--protocol=socket", "-N", "-B", "-e", "SELECT plugin FROM mysql.user WHERE user='root' AND host='localhost';"});
  if (!plugin.err && plugin.text == spec.SocketPlugin) return {};
  std::vector<std::string> statements;
  if (!spec.SocketPluginLib.empty())
    statements.push_back(base::Sprintf("INSTALL PLUGIN %s SONAME '%s';", spec.SocketPlugin, spec.SocketPluginLib));
  statements.push_back(base::Sprintf("ALTER USER 'root'@'localhost' IDENTIFIED WITH %s;", spec.SocketPlugin));
  for (const std::string& stmt : statements) {
    base::Error err = sys::RunQ("mysql", {"--protocol=socket", "-e", stmt});
    if (err && exists(defaults))
      err = sys::RunQ("mysql", {"--defaults-file=" + defaults, "--protocol=socket", "-e", stmt});
    if (!err) continue;
    if (stmt.starts_with("INSTALL PLUGIN")) continue;
    return base::Errorf("give root socket authentication on %s: %w", spec.Name, err);
  }
  ctx.Logf("root@localhost authenticates by unix socket");
  return {};
}

base::Error stopEngine(const opreg::Ctx& ctx, std::string_view engine) {
  const state::DBEngineSpec* spec = state::FindDBEngine(engine);
  if (!spec || !sys::UnitExists(spec->Service)) return {};
  ctx.Logf("stopping %s", spec->Service);
  return sys::Systemctl({"stop", spec->Service});
}

// ---- waiting ------------------------------------------------------------------------------

base::Error probeEngine() {
  const std::string defaults = dbRootDefaultsPath();
  if (exists(defaults)) return sys::RunQ("mysqladmin", {"--defaults-file=" + defaults, "--protocol=socket", "ping"});
  return sys::RunQ("mysql", {"--protocol=socket", "-N", "-B", "-e", "SELECT 1;"});
}

base::Error waitForEngine(const state::DBEngineSpec& spec, const EngineWaitSeams& seams) {
  auto now = seams.now;
  auto deadline = now() + std::chrono::nanoseconds(kEngineWait.ns);
  base::Error last;
  while (now() < deadline) {
    last = seams.probe ? seams.probe() : probeEngine();
    if (!last) return {};
    if (seams.sleep)
      seams.sleep(std::chrono::seconds(1));
    else
      std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  return base::Errorf("%s did not become reachable within %s: %w", spec.Service, kEngineWait, last);
}

// ---- reconcile ------------------------------------------------------------------------------

namespace {

DBLimitsPass gLimitsPass = nullptr;  // set during registration, read only afterwards

base::Error databaseStep(lifecycle::ReconcileInput& in) { return reconcileDatabase(in.ctx, in.node, in.accounts); }

}  // namespace

void SetDBLimitsPass(DBLimitsPass pass) { gLimitsPass = pass; }

void registerDBServerSteps() { lifecycle::SetStep(lifecycle::Step::Database, databaseStep); }

base::Error reconcileDatabase(const opreg::Ctx& ctx, const state::NodeState& node,
                              const std::vector<state::Account>& accounts) {
  state::DBEngineSpec spec = state::DBSpec(node);
  if (base::Error err = ensureDBSource(ctx, spec)) return err;
  if (base::Error err = ensureDBPin(ctx, spec)) return err;
  clearOrphanedPolicyRCD(ctx);
  auto configChanged = renderDBConfigChanged(node);
  if (!configChanged) return configChanged.error();
  std::string snapshot = dbAccessSnapshot(node);
  auto accessChanged = renderDBAccessConfig(node);
  if (!accessChanged) return accessChanged.error();
  if (const auto& releem = tunerAddonHooks().Reconcile)
    if (base::Error err = releem(node)) return err;
  if (sys::UnitExists(spec.Service)) {
    if (base::Error err = sys::EnableNow({spec.Service})) {
      ctx.Warnf("warning: %s does not start — finishing the engine change (%v)", spec.Service,
                withEnginePortHolder(err, node));
      if (base::Error again = installEngine(ctx, node, spec))
        return base::Errorf("%s does not start and could not be repaired: %w", spec.Service, again);
    } else if (*configChanged || *accessChanged) {
      ctx.Logf("%s configuration changed — restarting", spec.Service);
      if (base::Error err = restartWithRollback(ctx, snapshot, spec)) return withEnginePortHolder(err, node);
      if (base::Error err = ensureRootSocketAuth(ctx, spec)) return err;
    }
  } else if (base::Error err = installEngine(ctx, node, spec)) {
    return err;
  }
  return gLimitsPass ? gLimitsPass(ctx, node, accounts) : base::Error{};
}

}  // namespace kelvra::dbserver
