/*
 * Compares the agent's recommended option file with the one in the applied directory, and replaces
 * the second with the first in a way that can be undone. Nothing is cached between calls: the
 * operations load the node record and read the files from disk again. During an apply the saved
 * files travel in memory, from keepReleemPrevious to restoreReleemPrevious, when the check, the
 * restart or the wait fails. A rollback asked for later starts from the copy on disk instead, so
 * it does not depend on the process that applied. The copy has to be taken before the new file is
 * written, or there would be nothing older to return to.
 */
#include "dbserver/tuner.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "base/time.hpp"
#include "dbserver/engine.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"
#include "state/db.hpp"
#include "sys/host.hpp"
#include "sys/systemd.hpp"
#include "sys/vendor.hpp"
#include "textfmt/text.hpp"

namespace kelvra::dbserver {

namespace {

// These paths are built on each call and not held as constants, so they follow whatever root
// paths::At uses at that moment; the tests rely on this.
std::string recommendedFile() { return paths::At("/opt/releem/conf/z_aiops_mysql.cnf"); }
std::string appliedDir() { return paths::At("/etc/mysql/releem.conf.d"); }
std::string appliedFile() { return appliedDir() + "/z_aiops_mysql.cnf"; }
std::string previousDir() { return paths::At("/opt/releem/kelvra-previous"); }
std::string agentProgram() { return paths::At("/opt/releem/releem-agent"); }

// Five minutes, shared by the agent runs and by the server program's configuration check.
const base::Duration kVendorLimit = base::Duration(300LL * base::Duration::Second);

// Strips every leading and trailing quote of either kind without pairing them, so "2G" in double
// quotes and '2G' in single quotes compare as the same value.
std::string stripQuotes(std::string_view v) {
  while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
  return std::string(v);
}

// The settings that differ between the two maps, sorted by name; with
// `appliedOnly` also the keys only the applied map has.
std::vector<DBTunerSetting> differences(const settingsMap& rec, const settingsMap& app, bool appliedOnly) {
  // Every recommended key gets a row, equal ones included with Changed false, so status can show
  // the full list while apply filters on Changed. A key missing from the applied map reads as an
  // empty applied value.
  std::vector<DBTunerSetting> out;
  for (const auto& [k, v] : rec) {
    auto it = app.find(k);
    std::string applied = it == app.end() ? "" : it->second;
    out.push_back({k, v, applied, applied != v});
  }
  // A key that is only applied has no recommended value and is marked Changed, as the
  // recommendation would drop it.
  if (appliedOnly)
    for (const auto& [k, v] : app)
      if (!rec.count(k)) out.push_back({k, "", v, true});
  // Rows from the two maps are appended one after the other, so the joined list has to be sorted
  // again.
  std::sort(out.begin(), out.end(), [](const DBTunerSetting& a, const DBTunerSetting& b) { return a.Name < b.Name; });
  return out;
}

std::string orDash(const std::string& s) { return s.empty() ? "-" : s; }

// The directory must already exist. Each file is replaced atomically, but the set is not: the
// first error stops the loop and files written before it stay. Every file gets mode 0644, whatever
// mode it was read with.
base::Error writeFiles(const std::string& dir, const filesMap& files) {
  for (const auto& [name, content] : files) {
    auto wrote = base::WriteFileAtomic(dir + "/" + name, content, 0644, {.sync = false});
    if (!wrote) return wrote.error();
  }
  return {};
}

// Runs the agent with one argument; the error and the output's last lines.
std::pair<base::Error, std::string> runAgent(const std::string& arg) {
  sys::Captured c = sys::runVendorInput(kVendorLimit, "", {}, agentProgram(), {arg});
  return {c.err, c.text};
}

}  // namespace

settingsMap parseMyCnfSettings(std::string_view text) {
  settingsMap out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    // Without a newline, nl is npos and substr takes the whole rest, so a last line with no line
    // end is still parsed.
    std::string_view line = base::ascii::TrimSpace(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // Section headers are skipped and not remembered, so the same key under two sections ends up
    // as one entry.
    if (line.empty() || line[0] == '#' || line[0] == ';' || line[0] == '[' || line[0] == '!') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      out[std::string(line)] = "on";
      continue;
    }
    std::string_view value = line.substr(eq + 1);
    // The comment is cut first, then blanks, then quotes. For `"2G"  # was 1G` that gives `"2G"`
    // with blanks, `"2G"`, and finally 2G; stripping quotes earlier would miss the closing one. A
    // # with no blank before it cuts too, so a#b reads as a.
    value = value.substr(0, value.find('#'));
    out[std::string(base::ascii::TrimSpace(line.substr(0, eq)))] = stripQuotes(base::ascii::TrimSpace(value));
  }
  return out;
}

settingsMap readMyCnfSettings(const std::string& path) {
  // A missing file and an empty one look the same to callers, which is how "no recommendation yet"
  // is recognised.
  auto text = base::ReadFile(path);
  return text ? parseMyCnfSettings(*text) : settingsMap{};
}

std::string fileTime(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return "";
  return base::Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec).Local().RFC3339();
}

filesMap readDirFiles(const std::string& dir) {
  filesMap out;
  DIR* d = ::opendir(dir.c_str());
  // A directory that cannot be opened gives an empty map, the same as one without files.
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    std::string path = dir + "/" + name;
    // Directories are left out, so neither the kept copy nor a restore touches them. An entry that
    // vanishes before lstat, or that cannot be read, is skipped without an error.
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (auto content = base::ReadFile(path)) out[name] = *content;
  }
  ::closedir(d);
  return out;
}

base::Result<filesMap> keepReleemPrevious() {
  // The files are read into memory before the old copy is removed; the returned map is what an
  // apply in progress restores from.
  filesMap files = readDirFiles(appliedDir());
  std::error_code ec;
  // The old copy goes first, so files from an earlier apply cannot linger and come back in a
  // rollback. There is one generation: each apply that gets this far replaces it, even if the
  // server then refuses the recommendation.
  std::filesystem::remove_all(previousDir(), ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return base::Fail(base::PathError("remove", previousDir(), ec.value()));
  if (base::Error err = base::MkdirAll(previousDir(), 0700)) return base::Fail(err);
  if (base::Error err = writeFiles(previousDir(), files)) return base::Fail(err);
  return files;
}

// Removes what the map does not name, then writes what it does. With an empty map, as after the
// first apply on a node that had no applied files, this deletes the recommendation file and leaves
// the directory without files.
base::Error restoreReleemPrevious(const filesMap& files) {
  if (base::Error err = base::MkdirAll(appliedDir(), 0755)) return err;
  for (const auto& [name, content] : readDirFiles(appliedDir())) {
    if (files.count(name)) continue;
    std::string path = appliedDir() + "/" + name;
    // A file that is already gone is the wanted outcome, so ENOENT is not an error.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::PathError("remove", path, errno);
  }
  return writeFiles(appliedDir(), files);
}

base::Error dbEngineConfigTest(const state::NodeState&) {
  std::string program;
  // mariadbd is looked for first, so it is the one used where both names exist.
  for (const char* p : {"/usr/sbin/mariadbd", "/usr/sbin/mysqld"}) {
    struct stat st;
    if (::stat(paths::At(p).c_str(), &st) == 0) {
      program = paths::At(p);
      break;
    }
  }
  // With no server program at either path there is nothing to ask, and the test counts as passed;
  // the restart and the wait then have to show a bad configuration.
  if (program.empty()) return {};
  // MariaDB has no --validate-config. With --help --verbose it reads its option files, prints the
  // resulting values and exits without starting a server.
  sys::Args args = program.find("mariadbd") != std::string::npos ? sys::Args{"--help", "--verbose"}
                                                                 : sys::Args{"--validate-config"};
  sys::Captured c = sys::runVendorInput(kVendorLimit, "", {}, program, args);
  if (!c.err) return {};
  // Names the program without its directory and joins its arguments, giving for example "mariadbd
  // --help --verbose: exit status 7" followed by up to 12 lines of output.
  return base::Errorf("%s %s: %v\n%s", program.substr(program.rfind('/') + 1), args[0] + (args.size() > 1 ? " " + args[1] : ""),
                      c.err, textfmt::lastLines(c.text, 12));
}

TunerAddonHooks& tunerAddonHooks() {
  // A function-local static is built on first use, so addons can fill the hooks during start-up
  // whatever the initialisation order of other globals.
  static TunerAddonHooks hooks;
  return hooks;
}

// ---- status ----------------------------------------------------------------------------

DBTunerStatus dbTunerStatusOf(const state::NodeState& node) {
  DBTunerStatus st;
  st.Node = node.Hostname;
  st.Dashboard = std::string(kReleemDashboard);
  st.At = textfmt::nowRFC3339();
  // Without the addon the status stops here with Installed false. A node that has the db role gets
  // no Detail, since the agent could still be installed there.
  if (!node.HasAddon("releem")) {
    if (!node.HasRole("db")) st.Detail = "this node does not carry the db role, so there is nothing to tune";
    return st;
  }
  st.Installed = true;
  state::DBEngineSpec spec = state::DBSpec(node);
  st.Engine = spec.Label;
  st.Service = spec.Service;
  // systemctl is-active exits non-zero unless the unit is active, so the absence of an error means
  // running.
  st.Running = !sys::Systemctl({"is-active", "--quiet", "releem-agent.service"});
  if (const auto& version = tunerAddonHooks().Version) st.Version = version();
  settingsMap rec = readMyCnfSettings(recommendedFile()), app = readMyCnfSettings(appliedFile());
  st.Recommended = differences(rec, app, true);
  // Rows that exist only in the applied file count here too. Apply ignores them, so a status can
  // be pending while apply finds nothing to do.
  for (const DBTunerSetting& s : st.Recommended) st.Pending = st.Pending || s.Changed;
  st.RecommendedAt = fileTime(recommendedFile());
  st.AppliedAt = fileTime(appliedFile());
  if (rec.empty()) {
    st.Detail = "the agent has not written a recommendation yet — the first one arrives within a day, or run: "
                "/opt/releem/releem-agent -f";
    // With no recommendation every applied setting was marked Changed above, which would read as
    // pending; this has to come after the loop to undo it.
    st.Pending = false;
  }
  // Uses the same reading as dbTunerRollback, so an empty kept directory counts as no rollback in
  // both places.
  st.RollbackAvailable = !readDirFiles(previousDir()).empty();
  return st;
}

base::Result<DBTunerStatus> dbTunerStatus(opreg::Ctx&, const DBTunerStatusParams&) {
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  return dbTunerStatusOf(*node);
}

std::string DBTunerStatus::Text() const {
  std::string out = base::Sprintf("node        %s\n", Node);
  out += base::Sprintf("agent       %s %s (%s)\n", Provider, orDash(Version), Running ? "running" : "not running");
  if (!Installed) {
    out += "\nnot installed on this node — kelvctl addon install releem\n";
  } else {
    out += base::Sprintf("database    %s (%s)\n", orDash(Engine), orDash(Service));
    out += base::Sprintf("recommended %s\n", orDash(RecommendedAt));
    out += base::Sprintf("applied     %s\n", orDash(AppliedAt));
    if (!Recommended.empty()) {
      out += base::Sprintf("\n%-40s %-18s %-18s\n", "SETTING", "RECOMMENDED", "APPLIED");
      // The two-character marker plus a 38-wide name fills the 40 columns of the heading.
      for (const DBTunerSetting& s : Recommended)
        out += base::Sprintf("%s%-38s %-18s %-18s\n", s.Changed ? "* " : "  ", s.Name, s.Recommended, orDash(s.Applied));
    }
    out += Pending ? "\nthere is a newer recommendation than what is applied — kelvctl db tuner apply\n"
                   : "\nwhat is applied is what is recommended\n";
    if (!Dashboard.empty()) out += base::Sprintf("graphs and history: %s\n", Dashboard);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// RolledBack is looked at first because it covers both an automatic and a requested rollback; a
// dry run has neither flag set and falls to the last case with its reason.
std::string DBTunerApplyResult::Text() const {
  std::string out;
  if (RolledBack)
    out = base::Sprintf("rolled back — %s\n", Reason);
  else if (Applied)
    out = base::Sprintf("applied to %s and %s came back healthy\n", Node, Restarted);
  else
    out = base::Sprintf("nothing to apply — %s\n", orDash(Reason));
  for (const DBTunerSetting& c : Changes) out += base::Sprintf("  %-38s %s → %s\n", c.Name, orDash(c.Applied), c.Recommended);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// ---- apply and rollback ----------------------------------------------------------------

const DBTunerApplyResult* dbTunerResultOf(const base::Error& err) {
  // The returned pointer refers to the result stored inside the error, so it must not outlive that
  // error.
  const DBTunerApplyFailed* failed = base::As<DBTunerApplyFailed>(err);
  return failed ? &failed->Result() : nullptr;
}

// The files go back before the restart because the server reads them as it starts. Each of the
// three steps has its own message, so the operator learns how far the recovery got.
base::Error dbTunerRollbackAfter(const opreg::Ctx& ctx, const state::NodeState& node, const filesMap& previous,
                                 const base::Error& cause, DBTunerApplyResult& res) {
  const state::DBEngineSpec spec = state::DBSpec(node);
  // Set before anything can fail, so the result names the original cause even when the recovery
  // fails as well.
  res.Reason = cause.Message();
  if (base::Error err = restoreReleemPrevious(previous))
    return opreg::Fail("rollback_failed", "recommendation",
                       base::Sprintf("the recommended configuration failed (%v) and the previous one could not be "
                                     "restored either: %v — this needs a look on the machine",
                                     cause, err));
  // The files the server ran with are back, whether or not it starts on them.
  res.RolledBack = true;
  if (base::Error err = sys::Systemctl({"restart", spec.Service}))
    return opreg::Fail("rollback_failed", "recommendation",
                       base::Sprintf("the recommended configuration failed (%v). The previous one is back on disk but "
                                     "%s did not start with it either: %v — this needs a look on the machine",
                                     cause, spec.Service, withEnginePortHolder(err, node)));
  if (base::Error err = waitForEngine(spec))
    return opreg::Fail("rollback_failed", "recommendation",
                       base::Sprintf("the recommended configuration failed (%v). The previous one is back and %s was "
                                     "restarted, but it still does not answer: %v",
                                     cause, spec.Service, err));
  ctx.Logf("rolled back: %s is running on its previous configuration", spec.Service);
  // A complete recovery is still reported as a failure, since the recommendation that was asked
  // for is not in use.
  return opreg::Fail("health_check_failed", "recommendation",
                     base::Sprintf("%s did not stay healthy on the recommended configuration (%v), so it was rolled "
                                   "back automatically. It is running again on the settings it had.",
                                   spec.Label, cause));
}

// Up to the point where the previous files are kept, a return leaves the kept copy and the applied
// directory as they were. Errors before the new file is written are plain; from the configuration
// test on they carry the result as well.
base::Result<DBTunerApplyResult> dbTunerApply(opreg::Ctx& ctx, const DBTunerApplyParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  DBTunerApplyResult res{.Node = node->Hostname, .At = textfmt::nowRFC3339()};
  if (!node->HasAddon("releem"))
    return base::Fail(opreg::Fail("addon_unavailable", "releem",
                                  "the tuning agent is not installed on this node — kelvctl addon install releem"));
  if (p.Refresh != "off") {
    ctx.Logf("asking the agent for the newest recommendation");
    // A failed refresh is only a warning, because an older recommendation may still be on disk and
    // worth applying.
    auto [err, out] = runAgent("-c");
    if (err)
      ctx.Warnf("warning: the agent could not refresh its recommendation (%v); applying the one already on disk\n%s",
                err, textfmt::lastLines(out, 5));
  }
  settingsMap rec = readMyCnfSettings(recommendedFile());
  if (rec.empty()) {
    res.Reason = "the agent has no recommendation on this node yet";
    return res;
  }
  // Keys found only in the applied file do not count as changes, though they disappear once the
  // file is replaced whole. If max_connections is the only difference and is missing from the
  // recommendation, nothing is applied.
  for (DBTunerSetting& s : differences(rec, readMyCnfSettings(appliedFile()), false))
    if (s.Changed) res.Changes.push_back(std::move(s));
  if (res.Changes.empty()) {
    res.Reason = "what is applied is already what is recommended";
    return res;
  }
  // Comes after the check for no changes, so a dry run on an up-to-date node gives that reason and
  // not a count of 0.
  if (p.DryRun) {
    res.Reason = base::Sprintf("--dry-run: %d setting(s) would change", static_cast<int64_t>(res.Changes.size()));
    return res;
  }
  // The raw bytes are copied, not the parsed map, so sections and comments survive. They are read
  // before the kept copy is replaced, so an unreadable file costs nothing.
  auto bytes = base::ReadFile(recommendedFile());
  if (!bytes) return base::Fail(bytes.error());
  state::DBEngineSpec spec = state::DBSpec(*node);
  res.Restarted = spec.Service;
  auto previous = keepReleemPrevious();
  if (!previous) return base::Fail(previous.error());
  int64_t n = static_cast<int64_t>(res.Changes.size());
  ctx.Logf("applying %d recommended setting(s) to %s", n, spec.Label);
  if (base::Error err = base::MkdirAll(appliedDir(), 0755)) return base::Fail(err);
  if (auto wrote = base::WriteFileAtomic(appliedFile(), *bytes, 0644, {.sync = false}); !wrote)
    return base::Fail(wrote.error());
  // From here on a failure carries the result beside it.
  auto failed = [&res](base::Error err) {
    // The lambda holds res by reference and copies it when called, so RolledBack and Reason must
    // be set before the call.
    return base::Fail(base::MakeError<DBTunerApplyFailed>(std::move(err), res));
  };
  // Runs after the file is in place, because the program reads the configuration from its usual
  // locations. The server has not been restarted yet, so a refusal needs the files put back but no
  // restart.
  if (base::Error test = dbEngineConfigTest(*node)) {
    res.Reason = test.Message();
    if (base::Error restore = restoreReleemPrevious(*previous))
      return failed(base::Errorf("%v — and putting the previous configuration back failed: %w", test, restore));
    res.RolledBack = true;
    return failed(opreg::Fail("invalid_value", "recommendation",
                              base::Sprintf("%s refuses the recommended configuration, so nothing was changed: %v",
                                            spec.Label, test)));
  }
  if (base::Error err = sys::Systemctl({"restart", spec.Service})) {
    ctx.Warnf("[kelvra] %s did not restart on the recommended configuration — rolling back", spec.Service);
    base::Error rolled = dbTunerRollbackAfter(ctx, *node, *previous, withEnginePortHolder(err, *node), res);
    return failed(rolled);
  }
  // A successful restart does not prove that the server answers, so the wait is a separate check
  // with the same rollback.
  if (base::Error err = waitForEngine(spec)) {
    ctx.Warnf("[kelvra] %s restarted but does not answer — rolling back", spec.Service);
    base::Error rolled = dbTunerRollbackAfter(ctx, *node, *previous, err, res);
    return failed(rolled);
  }
  res.Applied = true;
  ctx.Logf("%s is running on the recommended configuration (%d setting(s) changed); undo with: kelvctl db tuner "
           "rollback",
           spec.Label, n);
  // Told last, once the server is healthy. A failure here leaves the applied configuration in
  // place, since only the dashboard is affected.
  if (auto [err, out] = runAgent("--event=config_applied"); err)
    ctx.Warnf("warning: the agent was not told the configuration was applied (%v); the dashboard may keep offering it",
              err);
  return res;
}

// Does not require the addon, so a kept configuration can still be restored after the agent is
// removed from the node record. The kept copy is read and not consumed, so repeating the rollback
// gives the same files.
base::Result<DBTunerApplyResult> dbTunerRollback(opreg::Ctx& ctx, const DBTunerRollbackParams&) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  DBTunerApplyResult res{.Node = node->Hostname, .At = textfmt::nowRFC3339()};
  filesMap previous = readDirFiles(previousDir());
  if (previous.empty())
    return base::Fail(opreg::Fail("not_found", "rollback",
                                  "there is no previous database configuration kept on this node; nothing has been "
                                  "applied through `kelvctl db tuner apply` yet"));
  state::DBEngineSpec spec = state::DBSpec(*node);
  res.Restarted = spec.Service;
  if (base::Error err = restoreReleemPrevious(previous)) return base::Fail(err);
  if (base::Error err = sys::Systemctl({"restart", spec.Service}))
    return base::Fail(opreg::Fail("rollback_failed", "rollback",
                                  base::Sprintf("the previous configuration is back on disk but %s did not start with it: %v",
                                                spec.Service, withEnginePortHolder(err, *node))));
  if (base::Error err = waitForEngine(spec))
    return base::Fail(opreg::Fail(
        "rollback_failed", "rollback",
        base::Sprintf("the previous configuration is back and %s was restarted, but it does not answer: %v", spec.Service, err)));
  // Set only once the server answers, unlike the automatic rollback, which sets it as soon as the
  // files are back.
  res.RolledBack = true;
  res.Reason = "asked for";
  ctx.Logf("%s is running on the configuration it had before the last apply", spec.Label);
  return res;
}

// Apply and rollback are marked as mutating and use POST; status only reads and uses GET.
void registerDBTuner() {
  opreg::Register<DBTunerStatusParams, DBTunerStatus>(
      {.Name = "db.tuner.status", .Summary = "Report the database tuning agent and its recommendation", .Method = "GET",
       .Path = "/v1/db/tuner", .CLI = "db tuner status"},
      dbTunerStatus);
  opreg::Register<DBTunerApplyParams, DBTunerApplyResult>(
      {.Name = "db.tuner.apply", .Summary = "Apply the recommended database configuration, with rollback",
       .Method = "POST", .Path = "/v1/db/tuner/apply", .CLI = "db tuner apply", .Mutates = true},
      dbTunerApply);
  opreg::Register<DBTunerRollbackParams, DBTunerApplyResult>(
      {.Name = "db.tuner.rollback", .Summary = "Put the previous database configuration back", .Method = "POST",
       .Path = "/v1/db/tuner/rollback", .CLI = "db tuner rollback", .Mutates = true},
      dbTunerRollback);
}

}  // namespace kelvra::dbserver
