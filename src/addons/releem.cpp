/*
 * Installs, removes and reports on the database tuning agent, and keeps the my.cnf include that
 * lets its recommendations take effect. Install reads the settings file, creates the database
 * account, writes the include, and only then runs the vendor script with an environment built from
 * all three. Remove lets the vendor script go first and then clears what is left on disk and in
 * the database. reconcileReleem repeats just the include part, so it can run at any time outside
 * an install. The generated my.cnf is recognised by kReleemMarker, which ties the code that writes
 * it to the code that deletes it.
 */
#include "addons/releem.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "addons/cpguard.hpp"
#include "addons/preflight.hpp"
#include "addons/vendors.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "db/client.hpp"
#include "state/db.hpp"
#include "state/store.hpp"
#include "sys/files.hpp"
#include "sys/run.hpp"
#include "sys/systemd.hpp"
#include "sys/vendor.hpp"
#include "textfmt/text.hpp"

namespace kelvra::addons {

namespace {

using base::Sprintf;

// Searched for in both the journal and the install log; the version is read from the text that
// follows it on the same line.
constexpr std::string_view kVersionMarker = "Releem-agent version is";
constexpr std::string_view kInstallLog = "/var/log/releem-install.log";

// The marker must stay in this text, since removeReleemInclude deletes the file only when it finds
// it. The text depends on constants alone, so repeated renders are identical and leave the file
// unwritten. The tuning directory is passed twice: once for the explanation, once for the
// directive.
std::string includeText() {
  return Sprintf(
      "%s\n"
      "#\n"
      "# The Releem addon writes the settings it recommends into %s, and its agent\n"
      "# refuses to apply them unless this directive is in the first my.cnf it finds.\n"
      "# It is this file rather than /etc/mysql/my.cnf because that one is an\n"
      "# update-alternatives symlink onto a package conffile which `kelvctl db engine set`\n"
      "# repoints \xE2\x80\x94 a line appended there is lost on the next engine switch.\n"
      "!includedir %s\n",
      kReleemMarker, kReleemTuningDir, kReleemTuningDir);
}

// A file that is already gone counts as removed, so a removal that stopped halfway can be run
// again.
base::Error removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::PathError("remove", path, errno);
  return nullptr;
}

// Strips quotes of either kind from both ends without pairing them: "db1" and 'db1' both give db1,
// and so does a value with a quote on one end only. A value made of nothing but quotes becomes
// empty.
std::string trimQuotes(std::string_view v) {
  auto quote = [](char c) { return c == '"' || c == '\''; };
  while (!v.empty() && quote(v.front())) v.remove_prefix(1);
  while (!v.empty() && quote(v.back())) v.remove_suffix(1);
  return std::string(v);
}

}  // namespace

// Reads shell-style assignments without running a shell, so variables and escapes are not
// expanded. For example, the line export RELEEM_HOSTNAME="db1" yields RELEEM_HOSTNAME with the
// value db1. The split is at the first equals sign, so later ones stay in the value, and when a
// name occurs twice the later line wins.
ReleemSettings parseReleemSettings(std::string_view text) {
  ReleemSettings out;
  for (std::string_view line : splitLines(text)) {
    line = textfmt::TrimSpace(line);
    if (line.empty() || line.starts_with("#")) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = line.substr(0, eq);
    // Removes the seven characters of the word and one space; the trim that follows takes care of
    // extra spaces.
    if (name.starts_with("export ")) name.remove_prefix(7);
    name = textfmt::TrimSpace(name);
    // Other names are dropped, so a PATH line in the settings file does not reach the installer's
    // environment through this map.
    if (!name.starts_with("RELEEM_")) continue;
    out[std::string(name)] = trimQuotes(textfmt::TrimSpace(line.substr(eq + 1)));
  }
  return out;
}

// A missing file means no settings, which is normal. Any other read error is passed on: Install
// stops on it, while Remove carries on with an empty map.
base::Result<ReleemSettings> releemSettings() {
  auto text = base::ReadFile(paths::At(kReleemSettingsFile));
  if (!text) {
    if (state::IsMissing(text.error())) return ReleemSettings{};
    return base::Fail(text.error());
  }
  return parseReleemSettings(*text);
}

std::map<std::string, std::string> releemInstallerEnv(const state::NodeState& node, ReleemSettings settings,
                                                      const std::string& password) {
  const std::pair<const char*, std::string> defaults[] = {
      {"RELEEM_INSTANCE_TYPE", "local"}, {"RELEEM_MYSQL_TYPE", "1"},           {"RELEEM_DB_MEMORY_LIMIT", "0"},
      {"RELEEM_CRON_ENABLE", "1"},       {"RELEEM_QUERY_OPTIMIZATION", "false"}, {"RELEEM_HOSTNAME", node.Hostname},
  };
  // try_emplace leaves a name that is already present alone, so the settings file wins over these
  // defaults. With RELEEM_CRON_ENABLE=0 in the file the installer gets 0, not 1; a name present
  // with an empty value also counts as set.
  for (const auto& [name, value] : defaults) settings.try_emplace(name, value);
  // These three overwrite whatever the file said, because they must match the account
  // ensureReleemDBUser has just set up and the file renderReleemInclude writes.
  settings["RELEEM_MYSQL_LOGIN"] = std::string(kReleemLogin);
  settings["RELEEM_MYSQL_PASSWORD"] = password;
  settings["RELEEM_MYSQL_MY_CNF_PATH"] = std::string(kReleemMyCnf);
  return settings;
}

std::vector<AddonCheck> releemAddon::Preflight(const state::NodeState& node, const AddonInstallParams&) const {
  std::vector<AddonCheck> rows = {addonCheckRole(node, "db"), addonCheckMemory(512), addonCheckDisk(200)};
  const state::DBEngineSpec spec = state::DBSpec(node);
  // RunQ returns an error or nothing, so the negation means systemctl exited with 0 and the unit
  // is active.
  if (!sys::RunQ("systemctl", {"is-active", "--quiet", spec.Service}))
    rows.push_back({.Name = "database", .OK = true, .Detail = spec.Label + " is running"});
  else
    rows.push_back(
        {.Name = "database", .OK = false, .Detail = spec.Service + " is not running; the agent has nothing to read"});
  return rows;
}

// Each call makes a new password. CREATE USER IF NOT EXISTS leaves an existing account as it is,
// so the ALTER USER after it is what gives a repeated install the new password. The password file
// is written only once the server has accepted the statements, so a failed SQL run leaves the
// earlier file in place.
base::Result<ReleemLogin> ensureReleemDBUser(opreg::Ctx& ctx, const state::NodeState&, bool queryOptimisation) {
  auto password = db::randPassword();
  if (!password) return base::Fail(password.error());
  const std::string id = db::dbIdentified(*password, true);
  const std::string user(kReleemLogin);
  std::string sql = Sprintf("CREATE USER IF NOT EXISTS '%s'@'localhost' %s;\n", user, id) +
                    Sprintf("ALTER USER '%s'@'localhost' %s;\n", user, id) +
                    Sprintf("GRANT PROCESS, REPLICATION CLIENT, SHOW VIEW ON *.* TO '%s'@'localhost';\n", user) +
                    Sprintf("GRANT SELECT ON mysql.* TO '%s'@'localhost';\n", user) +
                    Sprintf("GRANT SELECT ON performance_schema.* TO '%s'@'localhost';\n", user);
  // Reading the tables of all databases is granted only for query optimisation; otherwise SELECT
  // covers just the mysql and performance_schema schemas.
  if (queryOptimisation) sql += Sprintf("GRANT SELECT ON *.* TO '%s'@'localhost';\n", user);
  sql += "FLUSH PRIVILEGES;\n";
  // The statements go in on standard input, which keeps the password out of the mysql command's
  // arguments.
  if (auto out = sys::RunInput(sql, "mysql", {"--protocol=socket"}); !out)
    return base::Fail(base::Errorf("creating the %s database user: %w", user, out.error()));
  const std::string file = paths::At(kReleemPasswordFile);
  // Modes 0700 and 0600 limit the plain-text password to the file's owner.
  if (base::Error err = base::MkdirAll(base::DirOf(file), 0700)) return base::Fail(err);
  if (auto w = base::WriteFileAtomic(file, *password + "\n", 0600); !w) return base::Fail(w.error());
  ctx.Logf("database user %q created; its password is in %s", user, kReleemPasswordFile);
  return ReleemLogin{.user = user, .password = std::move(*password)};
}

// The directory is made first so that the directive in my.cnf has something to point at. Only the
// error of the write is returned, not whether the file changed.
base::Error renderReleemInclude() {
  if (base::Error err = base::MkdirAll(paths::At(kReleemTuningDir), 0755)) return err;
  return sys::WriteFileIfChanged(paths::At(kReleemMyCnf), includeText(), 0644).err;
}

base::Error removeReleemInclude() {
  const std::string myCnf = paths::At(kReleemMyCnf);
  auto text = base::ReadFile(myCnf);
  if (!text) return state::IsMissing(text.error()) ? nullptr : text.error();
  // A my.cnf without the marker was not written by this code and is left untouched.
  if (text->find(kReleemMarker) == std::string::npos) return nullptr;
  return removeFile(myCnf);
}

// Both branches can be repeated without further effect. The removing branch leaves the tuning
// directory and its files alone; only releemAddon::Remove deletes those.
base::Error reconcileReleem(const state::NodeState& node) {
  return node.HasAddon("releem") ? renderReleemInclude() : removeReleemInclude();
}

base::Error releemAddon::Install(opreg::Ctx& ctx, state::NodeState& node, const AddonInstallParams&,
                                 Addon& record) {
  auto settings = releemSettings();
  if (!settings) return settings.error();
  // Exactly "true": "True" or "1" leave it off, and reach the installer as written.
  auto optimisation = settings->find("RELEEM_QUERY_OPTIMIZATION");
  const bool queryOptimisation = optimisation != settings->end() && optimisation->second == "true";
  // Has to come before the environment is built, because the generated password is part of it.
  auto login = ensureReleemDBUser(ctx, node, queryOptimisation);
  if (!login) return login.error();
  if (base::Error err = renderReleemInclude()) return err;
  const auto env = releemInstallerEnv(node, *settings, login->password);

  auto tmp = VendorTempDir::Make("kelvra-releem-");
  if (!tmp) return tmp.error();
  const std::string script = tmp->path() + "/install.sh";
  ctx.Logf("downloading the Releem installer");
  if (base::Error err = downloadVendorFile("releem-installer", script)) return err;
  ctx.Logf("running the Releem installer");
  sys::Captured run = runWithEnv(env, "bash", {script});
  // The error carries the last 25 lines of the script's output, so the cause can be seen without
  // the full log.
  if (run.err) return base::Errorf("the Releem installer failed: %v\n%s", run.err, textfmt::lastLines(run.text, 25));
  // An exit status of 0 is not taken as proof: the agent binary must also exist before anything is
  // recorded.
  const std::string agent = paths::At(kReleemAgent);
  if (::access(agent.c_str(), F_OK) != 0) return base::New(Sprintf("the installer finished but %s is not there", agent));

  // May be empty when neither the journal nor the install log names a version yet; that does not
  // fail the install.
  record.Version = releemVersion();
  record.SetSetting("mysql_user", login->user);
  record.SetSetting("tuning_dir", std::string(kReleemTuningDir));
  if (sys::UnitExists(kReleemUnit))
    if (base::Error err = sys::EnableNow({std::string(kReleemUnit)}))
      ctx.Warnf("warning: could not enable %s: %v", kReleemUnit, err);
  ctx.Logf("Releem is collecting; its recommendations appear in its dashboard (%s)",
           vendorSettingsOrDefaults().Portals["releem"]);
  return nullptr;
}

// The vendor's script is best effort: a failed download or run only warns, and the cleanup below
// still happens. Errors from deleting the tuning directory, the include or the password file do
// end the removal.
base::Error releemAddon::Remove(opreg::Ctx& ctx, state::NodeState& node, const Addon&) {
  auto tmp = VendorTempDir::Make("kelvra-releem-");
  if (!tmp) return tmp.error();
  const std::string script = tmp->path() + "/uninstall";
  if (base::Error err = downloadVendorFile("releem-installer", script)) {
    ctx.Warnf("warning: could not download the Releem uninstaller (%v); removing what is on disk", err);
  } else {
    auto settings = releemSettings();
    // The installer script doubles as the uninstaller when given this argument. Settings that
    // cannot be read are replaced by an empty environment map.
    sys::Captured run = runWithEnv(settings ? *settings : ReleemSettings{}, "bash", {script, "uninstall"});
    if (run.err) ctx.Warnf("warning: the Releem uninstaller reported an error (%v); continuing", run.err);
  }
  (void)sys::RunQ("systemctl", {"disable", "--now", std::string(kReleemUnit)});
  (void)removeTree(paths::At("/opt/releem"));
  if (base::Error err = removeTree(paths::At(kReleemTuningDir))) return err;
  if (base::Error err = removeReleemInclude()) return err;
  const state::DBEngineSpec spec = state::DBSpec(node);
  // The server reads its option files at startup, so the restart has to follow the removal of both
  // the tuning files and the include.
  if (sys::UnitExists(spec.Service)) {
    ctx.Logf("restarting %s so the recommended settings stop applying", spec.Service);
    if (base::Error err = sys::RunQ("systemctl", {"restart", spec.Service}))
      ctx.Warnf("warning: %s did not restart: %v", spec.Service, err);
  }
  // Needs a server that answers, so it comes after the restart. IF EXISTS covers an account the
  // vendor's script has already dropped.
  if (auto out = sys::RunInput(Sprintf("DROP USER IF EXISTS '%s'@'localhost';\n", kReleemLogin), "mysql",
                               {"--protocol=socket"});
      !out)
    ctx.Warnf("warning: could not drop the %s database user: %v", kReleemLogin, out.error());
  return removeFile(paths::At(kReleemPasswordFile));
}

// Asks systemd and the disk afresh on each call; the stored record is not consulted.
AddonRuntime releemAddon::Runtime(const state::NodeState&, const Addon&) const {
  AddonRuntime rt{.Service = std::string(kReleemUnit), .Version = releemVersion()};
  rt.Running = !sys::RunQ("systemctl", {"is-active", "--quiet", rt.Service});
  const int64_t n = countFiles(paths::At(kReleemTuningDir));
  rt.Detail = n == 0 ? "no recommendations yet \xE2\x80\x94 the first ones arrive within a day, or run: "
                       "/opt/releem/releem-agent -f"
                     : Sprintf("%d recommendation file(s) applied from %s", n, kReleemTuningDir);
  return rt;
}

// Counts direct entries that are not directories. A directory that is missing or unreadable gives
// 0, which Runtime shows as no recommendations yet.
int64_t countFiles(const std::string& dir) {
  auto entries = base::ReadDir(dir);
  if (!entries) return 0;
  int64_t n = 0;
  for (const base::DirEntry& e : *entries) n += e.dir ? 0 : 1;
  return n;
}

// Later lines replace earlier ones, so a log holding 1.2.0 and then 1.3.1 after the marker gives
// 1.3.1. A marker line with no version after it keeps the one found before.
std::string lastVersionAfter(std::string_view text, std::string_view marker) {
  std::string version;
  for (std::string_view line : splitLines(text)) {
    size_t at = line.find(marker);
    if (at == std::string_view::npos) continue;
    if (std::string v = firstVersionField(line.substr(at + marker.size())); !v.empty()) version = std::move(v);
  }
  return version;
}

std::string releemVersion() {
  sys::Captured journal =
      sys::vendorOutput("journalctl", {"-u", std::string(kReleemUnit), "-n", "200", "--no-pager", "-o", "cat"});
  // The journal is preferred; the install log serves when journalctl fails or the version line is
  // not among the lines it returned.
  if (!journal.err)
    if (std::string v = lastVersionAfter(journal.text, kVersionMarker); !v.empty()) return v;
  auto log = base::ReadFile(paths::At(kInstallLog));
  return log ? lastVersionAfter(*log, kVersionMarker) : "";
}

}  // namespace kelvra::addons
