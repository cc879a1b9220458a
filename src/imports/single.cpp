/*
 * Brings one account from a DirectAdmin, cPanel or Plesk backup onto this node. An operation's
 * handler checks the request and builds an importInput; the panel's run function wraps its reader
 * and mapper as callbacks in a `panel`, and runPipeline calls them in a fixed order: read, map,
 * change the node, verify. The parsed archive lives in the run function and the callbacks share it
 * by reference, so reading has to come before mapping. A dry run ends after the plan, without the
 * account's lock and without verification.
 */
#include "imports/single.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>

#include "account/staging.hpp"
#include "archive/restore.hpp"
#include "archive/restore_result.hpp"
#include "archive/safeguards.hpp"
#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "base/time.hpp"
#include "foreign/cp_map.hpp"
#include "foreign/cp_read.hpp"
#include "foreign/da_map.hpp"
#include "foreign/da_read.hpp"
#include "foreign/plesk_map.hpp"
#include "foreign/staging.hpp"
#include "foreign/stream.hpp"
#include "homedoor/opennamed.hpp"
#include "imports/afterwork.hpp"
#include "imports/register.hpp"
#include "imports/upload.hpp"
#include "imports/verify.hpp"
#include "lifecycle/reconcile.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"
#include "state/account.hpp"
#include "state/php.hpp"
#include "state/reserved.hpp"
#include "sys/randhex.hpp"
#include "sys/host.hpp"
#include "textfmt/text.hpp"

namespace kelvra::imports {

namespace {

// The staging directory of one pipeline run; one the pipeline made goes
// when the run ends, whatever its outcome.
class stagingDir {
 public:
  // A directory the caller gave stays, as made_ is false for it. The error_code overload is used
  // because a destructor must not throw.
  ~stagingDir() {
    if (made_) {
      std::error_code ec;
      std::filesystem::remove_all(path_, ec);
    }
  }
  // Call it once, before path(). A given directory may exist already; otherwise one is made under
  // the restore root, named by the prefix and the UTC time to the second, with a random part where
  // the panel asks for it.
  base::Error take(const std::string& given, std::string_view prefix, bool randomSuffix) {
    if (!given.empty()) {
      path_ = given;
      return base::MkdirAll(given, 0700);
    }
    const std::string root = paths::At(archive::kRestoreDir);
    if (base::Error err = base::MkdirAll(root, 0700)) return err;
    std::string name = std::string(prefix) + base::Time::Now().UTC().Format("20060102T150405Z");
    if (randomSuffix) name += "-" + sys::randHex(4);
    path_ = root + "/" + name;
    // Plain mkdir fails when the name is taken, so two runs of one panel in the same second cannot
    // share a stage.
    if (::mkdir(path_.c_str(), 0700) != 0) return base::PathError("mkdir", path_, errno);
    // Set only after mkdir succeeded: the destructor must not remove a directory that another run
    // made.
    made_ = true;
    return nullptr;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool made_ = false;
};

// What the panels' pipelines differ in. `read` unpacks the backup into the
// stage; `map` maps what was read and counts it.
struct panelMapped {
  foreign::importMapping mapping;
  std::map<std::string, int64_t> counts;
  std::vector<std::string> ftp;  // the FTP logins verification reports
};
// The callbacks capture the archive, the input and the parameters by reference, so a panel must
// not outlive the run function that fills it. All but `spaceTest` must be set before runPipeline,
// which calls them without asking.
struct panel {
  std::string_view format, stagePrefix;
  bool randomSuffix = false;
  std::function<base::Error(opreg::Ctx&, foreign::Stage&)> read;
  std::function<base::Result<panelMapped>(opreg::Ctx&, foreign::Stage&, const foreign::importOptions&)> map;
  std::function<void(const opreg::Ctx*, const archive::AccountMeta&, afterWorkResult)> linkRoots;
  std::function<base::Error(const std::string& stage)> spaceTest;  // may be empty
};

// cpLinkDocRoots reports into a restore result, so a scratch one collects its items and warnings,
// which are then appended behind those already in `r`. cPanel and Plesk share it.
void linkDocRoots(const opreg::Ctx* ctx, const archive::AccountMeta& meta, afterWorkResult r) {
  archive::AccountRestoreResult res;
  foreign::cpLinkDocRoots(ctx, meta, res);
  r.Items.insert(r.Items.end(), res.Items.begin(), res.Items.end());
  r.Warnings.insert(r.Warnings.end(), res.Warnings.begin(), res.Warnings.end());
}

// Opens the backup, reads it with `read`, and closes it whatever the reader
// gave.
template <class A, class F>
base::Error readStream(const importInput& in, A& out, const F& read) {
  // A Plesk directory has no Open; its reader takes in.Dir and does not come through here.
  if (!in.Open) return base::New("no backup to read");
  auto stream = in.Open();
  if (!stream) return stream.error();
  auto a = read(**stream);
  (void)(*stream)->Close();
  // Looked at only after the close, so a failed read closes the stream too. `out` is replaced as a
  // whole, and only on success.
  if (!a) return a.error();
  out = std::move(*a);
  return nullptr;
}

// Adds what the caller prepared to what the reader found: 10 home files read and 5 prepared count
// as 15. It has to follow readStream, which replaces the whole archive and would wipe anything
// added earlier.
template <class A>
void addPrepared(const std::optional<importPrepared>& p, A& a) {
  if (!p) return;
  a.DBNames.insert(a.DBNames.end(), p->Databases.begin(), p->Databases.end());
  a.HomeFiles += p->HomeFiles;
  a.HomeBytes += p->HomeBytes;
  a.MailFiles += p->MailFiles;
  a.MailBytes += p->MailBytes;
}

// Gives one "domain: reason" line for each skipped domain, sorted so that the result does not hang
// on the container's order.
std::vector<std::string> skippedLines(const foreign::importMapping& m) {
  std::vector<std::string> out;
  for (const auto& [domain, reason] : m.SkippedDomains) out.push_back(domain + ": " + reason);
  std::sort(out.begin(), out.end());
  return out;
}

// An account of the backup's own name is already on this node and the
// administrator did not name it.
base::Error existingAccountRefusal(const archive::AccountMeta& meta) {
  const std::string& account = meta.Account.Username;
  std::vector<std::string> names;
  // Aliases are listed beside their domains, so the refusal shows each name the backup claims:
  // a.example with the alias b.example reads "the domains a.example, b.example".
  for (const archive::AccountMetaDomain& d : meta.Domains) {
    names.push_back(d.Name);
    for (const state::DomainAlias& a : d.Aliases) names.push_back(a.Name);
  }
  const std::string claims =
      names.empty() ? std::string("no domains") : "the domains " + textfmt::Join(names, ", ");
  return opreg::Fail("account_exists", "account",
                     base::Sprintf("the backup is for the account %s, which already exists on this node, and claims "
                                   "%s; nothing was changed. Import into that account only by naming it with "
                                   "--account %s, or give the new account another name with --account",
                                   account, claims, account));
}

// The pipeline the three panels share.
base::Result<ImportResult> runPipeline(opreg::Ctx& ctx, state::NodeState& node, const importInput& in,
                                       const commonImportParams& common, const std::string& report,
                                       const panel& pn) {
  ImportResult r;
  r.Source = in.Source;
  r.Format = std::string(pn.format);
  r.DryRun = common.DryRun;
  // Declared before the stage and the account's lock, so it is destroyed after them: the stage is
  // closed before its directory goes. Early returns clean up the same way.
  stagingDir staging;
  if (base::Error err = staging.take(in.Stage, pn.stagePrefix, pn.randomSuffix)) return base::Fail(err);
  const std::string& dir = staging.path();
  ctx.Logf("reading %s", in.Label);
  // Asked before the reader unpacks anything, so a backup that cannot fit is refused without
  // filling the disk first.
  if (pn.spaceTest)
    if (base::Error err = pn.spaceTest(dir)) return base::Fail(err);
  auto stage = foreign::Stage::open(dir);
  if (!stage) return base::Fail(stage.error());
  if (base::Error err = pn.read(ctx, **stage)) return base::Fail(err);
  // Resolved only now, so a missing PHP version is reported after the backup has been read.
  auto opts = importOptionsFrom(node, common);
  if (!opts) return base::Fail(opts.error());
  auto mapped = pn.map(ctx, **stage, *opts);
  if (!mapped) return base::Fail(mapped.error());
  const std::string account = mapped->mapping.Meta.Account.Username;
  // The name is known for certain only after mapping, since it may come from the backup. A
  // reserved one is refused here, before the account's lock is taken or the node is changed.
  if (base::Error err = state::RefuseReservedAccountName(account)) return base::Fail(err);
  r.Account = account;
  r.Notes = mapped->mapping.Notes;
  r.Warnings = mapped->mapping.Warnings;
  for (std::string& w : (*stage)->leftOut().warnings()) r.Warnings.push_back(std::move(w));
  if (mapped->mapping.warnMsgs) r.warningMsgs = *mapped->mapping.warnMsgs;
  r.Skipped = skippedLines(mapped->mapping);
  r.Counts = mapped->counts;
  // The backup came from elsewhere: what it holds gets the safeguards of
  // an archive its account could have written (databases and grants of
  // the account's own only); the account itself is as the reader mapped it.
  const archive::restoreChoices choices{.DryRun = common.DryRun, .NoMail = common.NoMail, .NoDB = common.NoDB,
                                        .NoDNS = common.NoDNS, .SelfService = false, .Untrusted = true,
                                        .AccountMapped = true};
  // The mapped account without the names that others hold. It lives outside `steps` because
  // verification runs after them and must look for what was really imported; `steps` fills it
  // before any path on which it succeeds.
  std::optional<archive::AccountMeta> kept;
  // Whether the account exists and who holds which name is asked in here rather than earlier,
  // because another operation may change both until the node lock is held. It captures locals by
  // reference and so must run before this function returns.
  auto steps = [&]() -> base::Error {
    // A backup of `shop` on a node that already has `shop` is refused when no account was named,
    // and goes into that account when the parameters name `shop`.
    r.Existing = state::LoadAccount(account).has_value();
    // The backup names its own user: it never chooses the account it lands in.
    if (r.Existing && common.Account != account) return existingAccountRefusal(mapped->mapping.Meta);
    // Every name the backup brings that another account holds stays out, and
    // keeps the import from passing.
    archive::AccountRestoreResult res;
    res.Account = account;
    std::vector<archive::DroppedName> dropped;
    // Works out a copy to import and lists what was taken out in `dropped`; the mapping itself is
    // still whole when the refusal above quotes its domains.
    auto own = archive::keepOwnNames(mapped->mapping.Meta, account, choices, res, dropped);
    if (!own) return own.error();
    kept = std::move(*own);
    const archive::AccountMeta& meta = *kept;
    for (const archive::DroppedName& d : dropped) r.Skipped.push_back(d.Skipped());
    // Sorted again: the dropped names were appended behind the already sorted lines of the domains
    // that mapping skipped.
    std::sort(r.Skipped.begin(), r.Skipped.end());
    // The plan ends here, with its report written inside the steps. No checks run, so OK says only
    // that nothing was skipped.
    if (common.DryRun) {
      r.Items = archive::planRestore(node, meta, account, choices, r.Existing);
      archive::addDroppedItems(dropped, r.Items);
      r.Warnings.insert(r.Warnings.end(), res.Warnings.begin(), res.Warnings.end());
      r.OK = r.Skipped.empty();
      return writeReport(report, r);
    }
    if (base::Error err = archive::applyRestore(ctx, node, meta, dir, res, account, choices)) return err;
    archive::addDroppedItems(dropped, res.Items);
    // The after-work reports into `res` through this, so moving res.Items into the result must
    // stay behind both calls. Both also need the restore applied first.
    const afterWorkResult after{res.Items, res.Warnings};
    daInstallDKIM(&ctx, node, meta, dir, after);
    pn.linkRoots(&ctx, meta, after);
    r.Items = std::move(res.Items);
    r.Warnings.insert(r.Warnings.end(), res.Warnings.begin(), res.Warnings.end());
    // Last of the changing steps, so that it sees what the restore and the after-work left. Its
    // failure fails the import.
    return in.Reconcile ? in.Reconcile(ctx, node) : lifecycle::reconcile(ctx, node);
  };
  // The import writes her home: from here to its end it holds her account's
  // lock, taken before the node's, so none of her restores, backups or
  // installs runs beside it and her removal refuses; it refuses while one
  // of them holds it.
  std::optional<base::FileLock> held;
  // A dry run writes nothing to the home and needs no lock. `held` sits outside this block so that
  // the lock also covers verification and the report.
  if (!common.DryRun) {
    auto lock = account::tryLockStaging(account, "import it");
    if (!lock) return base::Fail(lock.error());
    held.emplace(std::move(*lock));
  }
  if (base::Error err = in.Changing ? in.Changing(steps) : steps()) return base::Fail(err);
  // The steps have already written a dry run's report.
  if (common.DryRun) return r;
  const archive::AccountMeta& meta = *kept;
  // Needs the unpacked files in `dir`, so it must run before the stage is removed. It gets the
  // same switches as the restore, so that content left out on request is not expected on the node.
  r.Checks = verifyImport(ctx, node, meta, mapped->ftp, dir,
                          {.NoMail = common.NoMail, .NoDB = common.NoDB, .NoDNS = common.NoDNS});
  // A failed check is not an error: the result is still returned, with OK false. One skipped
  // domain does the same even when no check is at FAIL.
  r.OK = r.Skipped.empty() &&
         std::none_of(r.Checks.begin(), r.Checks.end(), [](const ImportCheck& c) { return c.Status == "FAIL"; });
  // The node is already changed by now: a report that cannot be written turns the answer into a
  // failure but undoes nothing.
  if (base::Error err = writeReport(report, r)) return base::Fail(err);
  ctx.Logf("import of %s complete — %d item(s), %d check(s)", account, static_cast<int64_t>(r.Items.size()),
           static_cast<int64_t>(r.Checks.size()));
  return r;
}

// An entry without a domain gives an empty name instead of failing, so it still has its place in
// the list of names.
std::string mainDomainOf(const foreign::pleskDomainEntry& e) {
  return e.Domain ? std::string(base::ascii::TrimSpace(e.Domain->Name)) : std::string();
}

}  // namespace

base::Result<foreign::importOptions> importOptionsFrom(const state::NodeState& node, const commonImportParams& p) {
  // LiteSpeed runs its own PHP builds, so the versions that count as installed depend on the
  // node's web server.
  const auto registry = state::PHPRegistryFor(node.Webserver == "litespeed" ? "lsphp" : "fpm");
  // A version given with the import wins over the node's default: 8.3 given on a node that
  // defaults to 8.2 gives 8.3, if it is installed. The checks below cover either source.
  const std::string version = p.PHPDefault.empty() ? node.DefaultPHP : p.PHPDefault;
  if (version.empty())
    return base::Fail(opreg::Fail("no_php", "php_default",
                                  "this node has no default PHP version and none was given; pass --php-default "
                                  "<version>"));
  if (!registry.contains(version))
    return base::Fail(opreg::Fail(
        "no_php", "php_default",
        base::Sprintf("PHP %s is not installed on this node; install it with `kelvctl php add %s` or name one that is",
                      version, version)));
  foreign::importOptions o;
  o.Account = p.Account;
  // An import that names no reseller belongs to `admin`.
  o.Owner = p.Owner.empty() ? "admin" : p.Owner;
  o.PHPDefault = version;
  o.PHPFallback = p.PHPFallback;
  o.KeepAddresses = p.KeepIP;
  o.NoMail = p.NoMail;
  o.NoDatabases = p.NoDB;
  o.NoDNS = p.NoDNS;
  // The default address of each family comes first and the node's own recorded address fills in
  // when there is none. Both may still end up empty.
  o.NodeIPv4 = node.DefaultIP(false);
  if (o.NodeIPv4.empty()) o.NodeIPv4 = node.IPv4;
  o.NodeIPv6 = node.DefaultIP(true);
  if (o.NodeIPv6.empty()) o.NodeIPv6 = node.IPv6;
  // Only the version keys are taken: the set of installed versions that a domain's own wish can be
  // matched against.
  for (const auto& [key, build] : registry) o.PHPSeries.insert(key);
  return o;
}

// One name per entry, so entries without a domain appear as empty strings and duplicates stay.
std::vector<std::string> pleskSubscriptionNames(const foreign::pleskArchive& a) {
  std::vector<std::string> names;
  for (const auto& e : a.Domains) names.push_back(mainDomainOf(e));
  std::sort(names.begin(), names.end());
  return names;
}

base::Result<foreign::pleskDomainEntry> pleskPickSubscription(const foreign::pleskArchive& a,
                                                              std::string_view wanted) {
  const std::string want = base::ascii::TrimmedLower(wanted);
  if (!want.empty()) {
    // Both sides are trimmed and lowercased, so " Shop.Example " finds shop.example. With
    // duplicates the first entry wins.
    for (const auto& e : a.Domains)
      if (base::ascii::ToLower(mainDomainOf(e)) == want) return e;
    // The only subscription is taken even when its name differs: b.example wanted from a backup
    // that holds just a.example gives a.example. With two or more, a wrong name fails and the
    // message lists the choices.
    if (a.Domains.size() == 1) return a.Domains.front();
    return base::Fail(opreg::Fail("not_found", "subscription",
                                  base::Sprintf("the backup holds no subscription %q; it holds: %s", want,
                                                textfmt::Join(pleskSubscriptionNames(a), ", "))));
  }
  if (a.Domains.size() == 1) return a.Domains.front();
  // Reached when several are held and none was named, and also for a backup with no subscription,
  // where the message counts 0.
  return base::Fail(opreg::Fail(
      "invalid_parameter", "subscription",
      base::Sprintf("the backup holds %d subscriptions (%s); name the one to import with --subscription, or migrate "
                    "them all with `kelvctl import plesk-server --mode dir`",
                    static_cast<int64_t>(a.Domains.size()), textfmt::Join(pleskSubscriptionNames(a), ", "))));
}

base::Result<ImportResult> runDAImport(opreg::Ctx& ctx, state::NodeState& node, const importInput& in,
                                       const ImportDirectAdminParams& p) {
  // Filled by `read`, used by `map`; it stands before the panel so that it outlives the callbacks
  // that refer to it.
  foreign::daArchive a;
  panel pn{.format = "directadmin", .stagePrefix = "da-import-"};
  pn.read = [&](opreg::Ctx& c, foreign::Stage& stage) {
    if (base::Error err = readStream(in, a, [&](foreign::ByteReader& s) {
          return foreign::readDATar(&c, s, in.Label, stage);
        }))
      return err;
    addPrepared(in.Prepared, a);
    return base::Error(nullptr);
  };
  pn.map = [&](opreg::Ctx& c, foreign::Stage& stage,
               const foreign::importOptions& o) -> base::Result<panelMapped> {
    auto m = foreign::daToMeta(&c, a, stage, o);
    if (!m) return base::Fail(m.error());
    panelMapped out{.mapping = std::move(*m)};
    // Counted from out.mapping because `m` has been moved from by now.
    out.counts = daCounts(out.mapping.Meta, a);
    out.ftp = foreign::daFTPAccounts(a);
    return out;
  };
  pn.linkRoots = daLinkSubdomainRoots;
  return runPipeline(ctx, node, in, commonOf(p), p.Report, pn);
}

base::Result<ImportResult> runCPImport(opreg::Ctx& ctx, state::NodeState& node, const importInput& in,
                                       const ImportCPanelParams& p) {
  // Same shape as the DirectAdmin run; what differs is the reader, the mapper, the counts and how
  // document roots are linked.
  foreign::cpArchive a;
  panel pn{.format = "cpanel", .stagePrefix = "cp-import-"};
  pn.read = [&](opreg::Ctx& c, foreign::Stage& stage) {
    if (base::Error err = readStream(in, a, [&](foreign::ByteReader& s) {
          return foreign::readCPTar(&c, s, in.Label, stage);
        }))
      return err;
    addPrepared(in.Prepared, a);
    return base::Error(nullptr);
  };
  pn.map = [&](opreg::Ctx& c, foreign::Stage& stage,
               const foreign::importOptions& o) -> base::Result<panelMapped> {
    auto m = foreign::cpToMeta(&c, a, stage, o);
    if (!m) return base::Fail(m.error());
    panelMapped out{.mapping = std::move(*m)};
    out.counts = cpCounts(out.mapping.Meta, a);
    // The cPanel archive carries its FTP logins as read, while DirectAdmin's are worked out from
    // the archive.
    out.ftp = a.FTP;
    return out;
  };
  pn.linkRoots = linkDocRoots;
  return runPipeline(ctx, node, in, commonOf(p), p.Report, pn);
}

base::Result<ImportResult> runPleskImport(opreg::Ctx& ctx, state::NodeState& node, const importInput& in,
                                          const ImportPleskParams& p) {
  foreign::pleskArchive a;
  panel pn{.format = "plesk", .stagePrefix = "plesk-import-", .randomSuffix = true};
  // The handler knows a size only for a plain file. For an upload or a directory it stays 0 and no
  // space test is made.
  if (in.Size > 0)
    pn.spaceTest = [&](const std::string& dir) -> base::Error {
      const foreign::FreeBytes free = foreign::freeBytes(dir);
      // Free space that cannot be determined does not stop the import. Otherwise twice the export
      // must fit: 10 GiB needs 20 GiB free, and 19 GiB is refused.
      if (!free.known || free.bytes >= 2 * static_cast<uint64_t>(in.Size)) return nullptr;
      return opreg::Fail("no_space", "file",
                         base::Sprintf("%s free under %s, the export is %s and unpacks to at least twice that; free "
                                       "space on this node first",
                                       textfmt::humanBytes(static_cast<int64_t>(free.bytes)), dir,
                                       textfmt::humanBytes(in.Size)));
    };
  pn.read = [&](opreg::Ctx& c, foreign::Stage& stage) -> base::Error {
    // An unpacked directory is read through the descriptor held in the input, with no stream to
    // open or close. Either way the mail and database switches already go to the reader, unlike
    // with the other two panels.
    if (in.Dir) {
      auto got = foreign::readPleskDir(&c, *in.Dir, stage, p.NoMail, p.NoDB);
      if (!got) return got.error();
      a = std::move(*got);
      return nullptr;
    }
    return readStream(in, a, [&](foreign::ByteReader& s) {
      return foreign::readPleskTar(&c, s, in.Label, stage, p.NoMail, p.NoDB);
    });
  };
  pn.map = [&](opreg::Ctx& c, foreign::Stage& stage,
               const foreign::importOptions& o) -> base::Result<panelMapped> {
    // The spool has served once the mapping is done, whatever it gave.
    struct spoolRemover {
      // Declared first in the callback and so destroyed last, after the mapper is done with the
      // spool. The spool is gone before the restore starts to write.
      foreign::Stage& stage;
      ~spoolRemover() { (void)stage.remove(foreign::kPleskSpool); }
    } removeSpool{stage};
    // Can be chosen only after the read, as the names come from the archive. A failure here leaves
    // the node untouched.
    auto sub = pleskPickSubscription(a, p.Subscription);
    if (!sub) return base::Fail(sub.error());
    auto m = foreign::pleskToMeta(&c, a, *sub, stage, o);
    if (!m) return base::Fail(m.error());
    panelMapped out{.mapping = std::move(*m)};
    // `ftp` stays empty for Plesk, so verification gets no FTP logins to report.
    out.counts = foreign::pleskCounts(out.mapping.Meta, a);
    return out;
  };
  pn.linkRoots = linkDocRoots;
  return runPipeline(ctx, node, in, commonOf(p), p.Report, pn);
}

namespace {

// The handler the three operations share: checks, then the input of the
// panel's pipeline from the file or the upload.
template <class P, class Run>
base::Result<ImportResult> handle(opreg::Ctx& ctx, const std::string& op, const P& p, std::string_view neitherText,
                                  bool dirAllowed, const Run& run) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  // Both at once is refused rather than ranked; neither is refused further down with the panel's
  // own text.
  if (!p.File.empty() && !p.Upload.empty())
    return base::Fail(opreg::Fail("invalid_parameter", "upload", "name a file or a staged upload, not both"));
  importInput in;
  if (!p.Upload.empty()) {
    auto up = LoadMigrationUpload(p.Upload);
    if (!up) return base::Fail(up.error());
    in.Source = base::Sprintf("%s (upload %s)", up->Name, up->ID);
    in.Label = up->Name;
    // The ID and name are copied into the callback because `up` ends with this block, while the
    // pipeline opens the backup later.
    in.Open = [id = up->ID, name = up->Name] { return OpenStagedBackup(id, name); };
  } else if (p.File.empty()) {
    return base::Fail(opreg::Fail("invalid_parameter", "file", std::string(neitherText)));
  } else {
    in.Source = p.File;
    // Messages use the last path element: /backups/shop.tar is shown as shop.tar.
    const size_t slash = p.File.find_last_of('/');
    in.Label = slash == std::string::npos ? p.File : p.File.substr(slash + 1);
    // The file as root may open one an account names or plants: a regular
    // file, no link of an account's on the way, never a FIFO that holds the
    // import (openBackupStream opens it by the same rules).
    // A Plesk directory is opened by the same rules, once, and read through
    // that descriptor alone.
    auto named = homedoor::OpenNamed(p.File, -1, homedoor::Pipes::look);
    std::optional<base::Result<homedoor::NamedDir>> dir;
    // A directory is tried only for a panel that allows one, and only when the path was turned
    // down for not being a regular file; other failures keep their own error.
    if (!named && dirAllowed && base::Is(named.error(), homedoor::ErrNotFile())) {
      dir = homedoor::OpenNamedDir(p.File);
      // Not a directory either (a FIFO): the file's own refusal stands.
      if (!*dir && base::Is(dir->error(), homedoor::ErrNotDir())) dir.reset();
    }
    // `dir` is set only when a directory was tried and its answer counts: a value is the opened
    // backup, an error is the refusal to report. When it is empty, the outcome of the file
    // decides.
    if (dir && *dir) {
      in.Dir = std::make_shared<const homedoor::NamedDir>(std::move(**dir));
    } else if (dir) {
      return base::Fail(opreg::Fail("not_found", "file", dir->error().Message()));
    } else if (!named) {
      // A refusal by the opening rules keeps its own message, hence code 0. An error with an
      // errno, such as a missing file, is worded as a failed stat of the path.
      const int code = base::Is(named.error(), homedoor::ErrRefused()) ? 0 : base::ErrnoOf(named.error());
      return base::Fail(opreg::Fail(
          "not_found", "file", code ? base::PathError("stat", p.File, code).Message() : named.error().Message()));
    } else {
      // `named` gives the early refusal and the size; the pipeline opens the path anew when it
      // starts to read.
      in.Open = [path = p.File] { return foreign::openBackupStream(path); };
      in.Size = named->st.st_size;
    }
  }
  // The backup is read and mapped beside the node write lock (it is the
  // customer's, read at length); what changes the node takes it.
  in.Changing = archive::underNodeLock(ctx, op, *node);
  return run(ctx, *node, in, p);
}

}  // namespace

base::Result<ImportResult> importDirectAdmin(opreg::Ctx& ctx, const ImportDirectAdminParams& p) {
  return handle(ctx, "import.directadmin", p, "name the backup file, or a staged upload with --upload", false, runDAImport);
}

base::Result<ImportResult> importCPanel(opreg::Ctx& ctx, const ImportCPanelParams& p) {
  return handle(ctx, "import.cpanel", p, "name the cPanel archive, or a staged upload with --upload", false, runCPImport);
}

// The only one of the three that accepts a directory in place of a file.
base::Result<ImportResult> importPlesk(opreg::Ctx& ctx, const ImportPleskParams& p) {
  return handle(ctx, "import.plesk", p, "name the Plesk backup, or a staged upload with --upload", true, runPleskImport);
}

// `Unlocked` goes with the handler's in.Changing: the operation takes the node write lock itself,
// for its changing steps alone, so a long read does not hold up the node. The other two
// registrations rely on the same.
void registerImportDirectAdmin() {
  opreg::Register<ImportDirectAdminParams, ImportResult>(
      {.Name = "import.directadmin", .Summary = "Import an account from a native DirectAdmin user backup",
       .Method = "POST", .Path = "/v1/import/directadmin", .CLI = "import directadmin", .Mutates = true,
       .Unlocked = true, .AIHidden = true},
      [](opreg::Ctx& ctx, const ImportDirectAdminParams& p) { return importDirectAdmin(ctx, p); });
}

void registerImportCPanel() {
  opreg::Register<ImportCPanelParams, ImportResult>(
      {.Name = "import.cpanel", .Summary = "Import an account from a cPanel archive (cpmove/pkgacct)",
       .Method = "POST", .Path = "/v1/import/cpanel", .CLI = "import cpanel", .Mutates = true,
       .Unlocked = true, .AIHidden = true},
      [](opreg::Ctx& ctx, const ImportCPanelParams& p) { return importCPanel(ctx, p); });
}

// One call brings one subscription, so a backup that holds several needs a call for each, naming
// it by its main domain.
void registerImportPlesk() {
  opreg::Register<ImportPleskParams, ImportResult>(
      {.Name = "import.plesk", .Summary = "Import a subscription from a Plesk backup", .Method = "POST",
       .Path = "/v1/import/plesk", .CLI = "import plesk", .Mutates = true,
       .Unlocked = true, .AIHidden = true},
      [](opreg::Ctx& ctx, const ImportPleskParams& p) { return importPlesk(ctx, p); });
}

}  // namespace kelvra::imports
