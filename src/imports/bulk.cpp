/*
 * Runs the import of a whole server: it finds or creates a migration run, picks the accounts, and
 * either checks them or hands them to the runner. The three panel entry points refuse what their
 * panel can't do, then meet in runFleetImport, which takes the runner lock before it loads or
 * creates anything. A run records its source, mode, options and account list, and a resume works
 * from that record and not from a new listing. sourceFor turns the run into the object that lists
 * and checks accounts, and platformPipeline imports one account with its panel's importer.
 */
#include "imports/bulk.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "imports/cp_source.hpp"
#include "imports/da_assemble.hpp"
#include "imports/da_source.hpp"
#include "imports/plesk_source.hpp"
#include "imports/runner.hpp"
#include "opreg/failure.hpp"
#include "state/node.hpp"
#include "sys/host.hpp"
#include "textfmt/text.hpp"

namespace kelvra::imports {

namespace {

base::Error noPresyncFor(std::string_view panel) {
  return opreg::Fail(
      "no_presync", "presync",
      base::Sprintf("a %s source has no delta to pre-sync: the whole account arrives as one archive at the moment it "
                    "is made. Use --mode assemble for a presync, which reads the source's files directly over rsync",
                    panel));
}

// An option that was not recorded reads as empty, the same as one left unset.
std::string optionOr(const MigrationRun& run, const std::string& key) {
  auto it = run.Options.find(key);
  return it == run.Options.end() ? std::string() : it->second;
}

// Returns 0 for a port that is missing, not all digits or longer than five characters. These
// checks also keep stoi from throwing: "2222" gives 2222, "22a" gives 0.
int recordedPort(const MigrationRun& run) {
  const std::string v = optionOr(run, "port");
  if (v.empty() || !std::all_of(v.begin(), v.end(), [](unsigned char c) { return std::isdigit(c); }) ||
      v.size() > 5)
    return 0;
  return std::stoi(v);
}

// Account names and both filter lists go through this one folding, so --exclude Bob matches bob.
std::string lowerKey(std::string_view s) { return base::ascii::ToLower(s); }

}  // namespace

// Copies the common options into the panel's own parameter type. Only Plesk needs the user here,
// as the subscription name; the others work from the input alone. A platform that is neither plesk
// nor cpanel goes to the DirectAdmin importer.
base::Result<ImportResult> platformPipeline(opreg::Ctx& ctx, state::NodeState& node, std::string_view platform,
                                            std::string_view user, const importInput& in,
                                            const commonImportParams& c) {
  if (platform == "plesk") {
    ImportPleskParams p{.Subscription = std::string(user), .Owner = c.Owner, .DryRun = c.DryRun,
                        .PHPDefault = c.PHPDefault, .PHPFallback = c.PHPFallback, .KeepIP = c.KeepIP,
                        .NoMail = c.NoMail, .NoDB = c.NoDB, .NoDNS = c.NoDNS};
    return runPleskImport(ctx, node, in, p);
  }
  if (platform == "cpanel") {
    ImportCPanelParams p{.Owner = c.Owner, .DryRun = c.DryRun, .PHPDefault = c.PHPDefault,
                         .PHPFallback = c.PHPFallback, .KeepIP = c.KeepIP, .NoMail = c.NoMail, .NoDB = c.NoDB,
                         .NoDNS = c.NoDNS};
    return runCPImport(ctx, node, in, p);
  }
  ImportDirectAdminParams p{.Owner = c.Owner, .DryRun = c.DryRun, .PHPDefault = c.PHPDefault,
                            .PHPFallback = c.PHPFallback, .KeepIP = c.KeepIP, .NoMail = c.NoMail, .NoDB = c.NoDB,
                            .NoDNS = c.NoDNS};
  return runDAImport(ctx, node, in, p);
}

// An explicit mode is passed on unchecked; sourceFor rejects one the platform doesn't have.
// Otherwise a local path means dir, and just cPanel looks at the login.
std::string resolveMode(const fleetParams& p) {
  if (!p.Mode.empty() && p.Mode != "auto") return p.Mode;
  if (p.Source.starts_with("/") || p.Source.starts_with("./")) return "dir";
  if (p.Platform != "cpanel") return "native";
  const size_t at = p.Source.find('@');
  // "host" and "root@host" give pkgacct, while "bob@host" gives user, since a plain login reaches
  // only its own account.
  return at == std::string::npos || p.Source.substr(0, at) == "root" ? "pkgacct" : "user";
}

// Keeps only what was set, so a missing key means the default. sourceFor reads port and work_dir
// back on a resume. The ssh identity and config are not recorded here and come from the current
// call.
std::map<std::string, std::string> optionsOf(const fleetParams& p) {
  std::map<std::string, std::string> o;
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) o[key] = v;
  };
  text("owner", p.Common.Owner);
  text("php_default", p.Common.PHPDefault);
  text("work_dir", p.WorkDir);
  text("reseller", p.Reseller);
  text("accounts", p.Accounts);
  text("exclude", p.Exclude);
  if (p.SSHPort > 0) o["port"] = std::to_string(p.SSHPort);
  auto flag = [&](const char* key, bool on) {
    if (on) o[key] = "true";
  };
  flag("php_fallback", p.Common.PHPFallback);
  flag("keep_ip", p.Common.KeepIP);
  flag("no_mail", p.Common.NoMail);
  flag("no_db", p.Common.NoDB);
  flag("no_dns", p.Common.NoDNS);
  return o;
}

// Blank text gives no set at all, which callers take as "no filter". Names that differ only in
// case fall together.
std::optional<std::set<std::string>> commaSet(std::string_view text) {
  if (base::ascii::TrimSpace(text).empty()) return std::nullopt;
  std::set<std::string> out;
  for (const std::string& piece : textfmt::splitList(text)) out.insert(lowerKey(piece));
  return out;
}

// The order of the tests decides what the run shows. Accounts outside --accounts or of another
// reseller vanish without a trace, while excluded, admin and over-limit accounts are kept with a
// reason.
accountSelection selectAccounts(const std::vector<importSourceAccount>& accounts, const fleetParams& p) {
  const auto include = commaSet(p.Accounts);
  const auto exclude = commaSet(p.Exclude);
  accountSelection sel;
  for (const importSourceAccount& a : accounts) {
    const std::string key = lowerKey(a.User);
    // A list that held no names filters nothing, rather than shutting out each account.
    if (include && !include->empty() && !include->contains(key)) continue;
    // Tested before the reseller, so an excluded account is recorded as skipped even when it
    // belongs to someone else. A name in both lists ends up excluded.
    if (exclude && exclude->contains(key)) {
      const std::string why = "excluded with --exclude";
      sel.skipped.push_back({a, why, opreg::New("import.reason.excluded", why)});
      continue;
    }
    // Unlike the user names, the creator is compared with its case.
    if (!p.Reseller.empty() && a.Creator != p.Reseller) continue;
    if (a.UserType == "admin") {
      const std::string why = "the source panel's own admin account; Kelvra's admin is not a hosting account";
      sel.skipped.push_back({a, why, opreg::New("import.reason.sourceAdmin", why)});
      continue;
    }
    // Only accounts that passed the tests above use up the limit. With --limit 2 and five left,
    // the first two in the source's order are selected and three are skipped; a limit below 1
    // means none.
    if (p.Limit < 1 || static_cast<int64_t>(sel.selected.size()) < p.Limit) {
      sel.selected.push_back(a);
      continue;
    }
    const std::string why = base::Sprintf("beyond --limit %d", p.Limit);
    sel.skipped.push_back(
        {a, why, opreg::New("import.reason.beyondLimit", why).With({{"limit", std::to_string(p.Limit)}})});
  }
  return sel;
}

// Sets up the run's ssh settings first and then chooses by platform and mode. The run's directory
// is therefore created even for a dir source or a mode that is refused; loadOrCreateRun removes it
// again for a run it did not save.
base::Result<std::unique_ptr<importSource>> sourceFor(const MigrationRun& run, const fleetParams& p,
                                                      const opreg::Ctx* ctx) {
  // A port given now wins over the recorded one, so a resume can follow a server whose ssh port
  // has moved. The work directory below follows the same rule.
  importSSH ssh{.Target = run.Source,
                .Port = p.SSHPort > 0 ? static_cast<int>(p.SSHPort) : recordedPort(run),
                .Identity = p.SSHIdentity,
                .Config = p.SSHConfig,
                .Share = sshShare::Make(),
                .KnownHosts = MigrationRunDir(run.ID) + "/known_hosts"};
  // The source's host keys are the run's own: kept for its resumes, and
  // never mixed into root's known_hosts or another run's.
  if (base::Error err = base::MkdirAll(MigrationRunDir(run.ID), 0700)) return base::Fail(err);
  std::vector<std::string> notes;
  if (base::Error err = stageSSHFiles(ssh, notes)) return base::Fail(err);
  for (const std::string& n : notes) opreg::Warnf(ctx, "warning: %s", n);
  std::string workDir = p.WorkDir.empty() ? optionOr(run, "work_dir") : p.WorkDir;
  // Each panel passes its own default directory, used only when neither this call nor the run
  // names one.
  auto work = [&](const char* fallback) { return workDir.empty() ? std::string(fallback) : workDir; };
  const std::string platform = run.PlatformOr();
  const std::string& mode = run.Mode;
  if (platform == "plesk") {
    if (mode == "dir") return std::unique_ptr<importSource>(new pleskDirSource(run.Source));
    if (mode == "native") return std::unique_ptr<importSource>(new pleskNativeSource(ssh, work("/root/kelvra_migrate")));
    return base::Fail(opreg::Fail("invalid", "mode",
                                  base::Sprintf("%q is not a Plesk source mode; the two are native and dir", mode)));
  }
  if (platform == "cpanel") {
    if (mode == "user") {
      // The login in front of the @ is the cPanel account itself: "bob@host" gives bob. Without an
      // @ the user is left empty.
      const size_t at = run.Source.find('@');
      return std::unique_ptr<importSource>(
          new cpUserSource(ssh, at == std::string::npos ? std::string() : run.Source.substr(0, at)));
    }
    if (mode == "pkgacct") return std::unique_ptr<importSource>(new cpPkgacctSource(ssh, work("/home/kelvra_migrate")));
    if (mode == "dir") return std::unique_ptr<importSource>(new cpDirSource(run.Source));
    return base::Fail(opreg::Fail(
        "invalid", "mode", base::Sprintf("%q is not a cPanel source mode; the three are pkgacct, user and dir", mode)));
  }
  if (mode == "native") return std::unique_ptr<importSource>(new daNativeSource(ssh, work("/home/admin/kelvra_migrate")));
  if (mode == "assemble") return std::unique_ptr<importSource>(new daAssembleSource(ssh, false));
  if (mode == "dir") return std::unique_ptr<importSource>(new daDirSource(run.Source));
  return base::Fail(opreg::Fail("invalid", "mode", base::Sprintf("unknown source mode %q", mode)));
}

// The returned flag is true for a resumed run. A resume does not list the source again, so it
// keeps the accounts chosen at the start; a new run is listed, filtered and saved before it is
// returned.
base::Result<std::pair<MigrationRun, bool>> loadOrCreateRun(opreg::Ctx& ctx, const fleetParams& p) {
  if (!p.Resume.empty()) {
    auto run = LoadMigrationRun(p.Resume);
    if (!run) return base::Fail(run.error());
    // Naming the source again is optional on a resume, but it must then equal the recorded text
    // exactly; otherwise accounts from one server could be continued against another.
    if (!p.Source.empty() && p.Source != run->Source)
      return base::Fail(opreg::Fail(
          "source_mismatch", "source",
          base::Sprintf("run %s was started against %s, not %s", run->ID, run->Source, p.Source)));
    if (run->PlatformOr() != p.Platform)
      return base::Fail(opreg::Fail("platform_mismatch", "resume",
                                    base::Sprintf("run %s is a %s migration; resume it with `kelvctl import "
                                                  "%s-server --resume %s`",
                                                  run->ID, run->PlatformOr(), run->PlatformOr(), run->ID)));
    // Only a positive value replaces the recorded parallelism, and kMaxParallel caps it.
    if (p.Parallel > 0) run->Parallel = std::min(p.Parallel, kMaxParallel);
    return std::pair{std::move(*run), true};
  }
  if (p.Source.empty())
    return base::Fail(opreg::Fail(
        "missing", "source", base::Sprintf("name the %s server to migrate from, or --resume a run", p.Platform)));
  auto id = NewMigrationID();
  if (!id) return base::Fail(id.error());
  // The mode is resolved once and stored, so later resumes use it whatever their own --mode says.
  // Parallelism defaults to 2 when the call gives none.
  MigrationRun run{.ID = *id, .Source = p.Source, .Mode = resolveMode(p), .State = "running",
                   .Platform = p.Platform, .Presync = p.Presync, .DryRun = p.DryRun, .Options = optionsOf(p),
                   .Parallel = p.Parallel <= 0 ? 2 : std::min(p.Parallel, kMaxParallel), .CreatedAt = utcNow()};
  // The run's directory (its known-hosts file made there on the first
  // contact) goes again when the run is never saved.
  struct unsaved {
    // An empty path tells the destructor to keep the directory.
    std::string dir;
    ~unsaved() {
      if (dir.empty()) return;
      // With an error code remove_all reports a failed removal without throwing, which must not
      // happen in a destructor.
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } fresh{MigrationRunDir(run.ID)};
  // Comes after the guard above, because sourceFor creates the run's directory; an error here or
  // in the listing then leaves nothing behind.
  auto src = sourceFor(run, p, &ctx);
  if (!src) return base::Fail(src.error());
  ctx.Logf("enumerating accounts on %s", (*src)->Describe());
  auto listed = (*src)->List(&ctx);
  if (!listed) return base::Fail(listed.error());
  const accountSelection sel = selectAccounts(*listed, p);
  for (const importSourceAccount& a : sel.selected)
    run.Accounts.push_back({.User = a.User, .Creator = a.Creator, .Domain = a.Domain, .Ref = a.Ref,
                            .State = "pending"});
  // Skipped accounts are stored with their reasons, so a later check or resume can still show why
  // they were left out.
  for (const skippedAccount& s : sel.skipped)
    run.Accounts.push_back({.User = s.account.User, .Creator = s.account.Creator, .Domain = s.account.Domain,
                            .Ref = s.account.Ref, .State = "skipped", .Reason = s.why, .ReasonMsgs = {s.msg}});
  ctx.Logf("run %s: %d account(s) selected, %d skipped, from %d on the source", run.ID,
           static_cast<int64_t>(sel.selected.size()), static_cast<int64_t>(sel.skipped.size()),
           static_cast<int64_t>(listed->size()));
  if (auto saved = run.Save(); !saved) return base::Fail(saved.error());
  // Disarms the guard only once the run is saved; earlier, a failed save would leave a directory
  // without a run.
  fresh.dir.clear();
  return std::pair{std::move(run), false};
}

// Returns one row per account and whether all of them may go ahead. A failing account does not
// stop the others from being checked.
std::pair<std::vector<ImportRunAccount>, bool> checkAccounts(const opreg::Ctx* ctx, const importSource& src,
                                                             const MigrationRun& run) {
  bool ok = true;
  std::vector<ImportRunAccount> rows;
  for (const MigrationAccount& a : run.Accounts) {
    ImportRunAccount row{.User = a.User, .Creator = a.Creator, .Domain = a.Domain, .State = a.State};
    // Keeps its recorded reason and is not checked, so a skipped account can't turn the result to
    // false.
    if (a.State == "skipped") {
      row.Reason = a.Reason;
      row.ReasonMsgs = a.ReasonMsgs;
      rows.push_back(std::move(row));
      continue;
    }
    auto checks = src.Check(ctx, {.User = a.User, .Creator = a.Creator, .Ref = a.Ref});
    // Here the check itself could not be carried out, for example because the source did not
    // answer. That counts as a failure of the account, not of the whole call.
    if (!checks) {
      const std::string line = textfmt::firstLine(checks.error().Message());
      row.Status = "FAIL";
      row.Reason = line;
      row.ReasonMsgs = {opreg::New("import.reason.quoted", line).With({{"text", line}})};
      ok = false;
    } else {
      row.Checks = std::move(*checks);
      row.Status = "OK";
      // The worst result wins: OK, WARN, FAIL, WARN ends as FAIL, because WARN only replaces OK.
      // Warnings leave ok true, and an account with no checks stays OK.
      for (const ImportCheck& c : row.Checks) {
        if (c.Status == "FAIL") {
          row.Status = "FAIL";
          ok = false;
        } else if (c.Status == "WARN" && row.Status == "OK") {
          row.Status = "WARN";
        }
      }
    }
    rows.push_back(std::move(row));
  }
  return {std::move(rows), ok};
}

base::Error writeRunReport(const std::string& path, const ImportRunResult& r) {
  return writeReportJSON(path, base::RefOf(r));
}

// Root, lock and node state are tested first, so a call that can't go on fails before a run is
// created. The lock is held in a local until the function returns, over the whole check or import.
base::Result<ImportRunResult> runFleetImport(opreg::Ctx& ctx, const fleetParams& p, const fleetSeams& seams) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  // The whole call, a check's too, runs beside the node write lock; the
  // runner lock keeps a second server import from starting meanwhile.
  auto held = TakeMigrationRunnerLock(
      "another server import is running on this node; this one did not start. Try again when it has finished");
  if (!held) return base::Fail(held.error());
  // Only whether the state loads matters here; the loaded value is dropped at the end of the
  // statement.
  if (auto node = state::LoadNode(); !node) return base::Fail(node.error());
  auto loaded = loadOrCreateRun(ctx, p);
  if (!loaded) return base::Fail(loaded.error());
  // These names refer into loaded, which has to stay alive as long as the runner uses run.
  auto& [run, resumed] = *loaded;
  // A new run told what its ssh files lost when it listed the source.
  auto src = sourceFor(run, p, resumed ? &ctx : nullptr);
  if (!src) return base::Fail(src.error());
  std::unique_ptr<importSource> source = std::move(*src);
  // The seam takes over the source and may hand back another one, so the steps after it use only
  // what it returned.
  if (seams.wrapSource) source = seams.wrapSource(std::move(source));

  ImportRunResult out{.RunID = run.ID, .Platform = run.Platform, .Source = run.Source, .Mode = run.Mode,
                      .DryRun = p.DryRun, .Presync = p.Presync, .Check = p.Check, .Resumed = resumed};
  // A check imports nothing, but a new run was already saved above, so the reported id belongs to
  // a stored run.
  if (p.Check) {
    auto [rows, ok] = checkAccounts(&ctx, *source, run);
    if (!rows.empty()) out.Accounts = std::move(rows);
    out.OK = ok;
    out.State = "planned";
    out.Counts = run.Tally();
    if (base::Error err = writeRunReport(p.Report, out)) return base::Fail(err);
    return out;
  }
  runner r(ctx, *source, run, p, seams.pipeline ? seams.pipeline : importPipeline(platformPipeline));
  // An error from the pass returns before the report is written.
  if (base::Error err = r.pass(resumed, out)) return base::Fail(err);
  if (base::Error err = writeRunReport(p.Report, out)) return base::Fail(err);
  return out;
}

base::Result<ImportRunResult> importDirectAdminServer(opreg::Ctx& ctx, const ImportServerParams& p) {
  return runFleetImport(ctx, fleetOf("directadmin", p));
}

base::Result<ImportRunResult> importCPanelServer(opreg::Ctx& ctx, const ImportCPanelServerParams& p) {
  // Refused before the root test and the lock, so no run is created for it. DirectAdmin has no
  // such test because its assemble mode can pre-sync.
  if (p.Presync) return base::Fail(noPresyncFor("cPanel"));
  return runFleetImport(ctx, fleetOf("cpanel", p));
}

base::Result<ImportRunResult> importPleskServer(opreg::Ctx& ctx, const ImportPleskServerParams& p) {
  if (p.Presync) return base::Fail(noPresyncFor("Plesk"));
  // A reseller of only blanks counts as not given.
  if (!base::ascii::TrimSpace(p.Reseller).empty())
    return base::Fail(opreg::Fail("invalid_parameter", "reseller",
                                  "--reseller is not available for Plesk: the owner hierarchy is read from each "
                                  "backup, not from the listing"));
  return runFleetImport(ctx, fleetOf("plesk", p));
}

}  // namespace kelvra::imports
