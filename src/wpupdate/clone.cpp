/*
 * Clones a WordPress site to another address within the same account, and lists or forgets the
 * records that tie copies to their originals. A clone first goes through its refusals, then builds
 * the domain, database, files, configuration and contents in that order, registering undo steps
 * for what it creates or swaps. Until the URLs are rewritten a failure runs those steps backwards;
 * after that the copy stands and problems are collected as warnings. The address must be settled
 * before the URLs are rewritten, and the copy's credentials before its database is filled.
 */
#include "wpupdate/clone.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "appengine/checks.hpp"
#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "db/client.hpp"
#include "dbserver/sqlquote.hpp"
#include "opreg/failure.hpp"
#include "state/account.hpp"
#include "state/errors.hpp"
#include "state/node.hpp"
#include "sys/host.hpp"
#include "textfmt/text.hpp"
#include "web/domain.hpp"
#include "wp/card.hpp"
#include "wp/harden.hpp"
#include "wp/runner.hpp"
#include "wp/site.hpp"
#include "wp/sites.hpp"
#include "wp/toggle.hpp"
#include "wpupdate/clones.hpp"
#include "wpupdate/points.hpp"
#include "wpupdate/tables.hpp"

namespace kelvra::wpupdate {

namespace {

// Nanoseconds between two looks at DNS. Atomic, so that a test can change it while another thread
// reads it.
std::atomic<int64_t> certPause{3 * base::Duration::Second};

std::string urlOf(bool ssl, const std::string& domain, const std::string& path) {
  return (ssl ? "https://" : "http://") + domain + (path.empty() ? "" : "/" + path);
}

// Drops a copy's database and login; names that could not have come from
// the database tools are left alone.
void dropDatabase(const std::string& database, const std::string& user) {
  // Failures are ignored because this is cleanup. Database and login are tested separately, so an
  // unusable name for one does not keep the other.
  if (!database.empty() && wpTableNameOK(database))
    (void)db::mysqlExec("DROP DATABASE IF EXISTS " + dbserver::sqlIdent(database) + ";");
  if (!user.empty() && wpTableNameOK(user))
    (void)db::mysqlExec("DROP USER IF EXISTS " + dbserver::sqlStr(user) + "@'localhost';");
}

// The undo steps of a run, newest first, each at most once.
class Undo {
 public:
  void push(std::function<void()> step) { steps_.push_back(std::move(step)); }
  // Hands back the error it was given, so a caller can unwind and return in one expression. There
  // is no destructor that unwinds: an Undo that goes out of scope without this call leaves
  // everything in place, which is what a successful clone relies on.
  base::Error fail(base::Error err) {
    while (!steps_.empty()) {
      // Taken off the list before it runs, so a step cannot be run a second time.
      auto step = std::move(steps_.back());
      steps_.pop_back();
      step();
    }
    return err;
  }

 private:
  std::vector<std::function<void()>> steps_;
};

// Closes an opened site on every way out.
struct SiteCloser {
  // Refers to the optional rather than the site, so the guard can be declared before anything is
  // opened and does nothing if opening fails.
  std::optional<wp::wpSite>& site;
  ~SiteCloser() {
    if (site) site->close();
  }
};

}  // namespace

void setWPCertPauseForTesting(base::Duration d) { certPause = d.ns; }

std::string wpInstallDir(std::string_view account, std::string_view domain, const state::Domain* existing,
                         std::string_view path) {
  std::string dir;
  if (existing) {
    dir = existing->Docroot();
  } else {
    // A domain that does not exist yet gets just its name and account, from which the default
    // document root is worked out.
    state::Domain fresh;
    fresh.Name = std::string(domain);
    fresh.Account = std::string(account);
    dir = fresh.DefaultDocroot();
  }
  if (!path.empty()) dir += "/" + std::string(path);
  return dir;
}

// Waits for the name to point at this node before asking for a certificate. The issuing itself is
// tried once; its outcome is returned without another round.
base::Error wpTryIssueCertificate(opreg::Ctx& ctx, state::Domain& dom) {
  auto node = state::LoadNode();
  if (!node) return node.error();
  // Ten looks with a pause after each failed one: at the default of 3 seconds, a name that does
  // not resolve holds the clone up for about 30 seconds.
  for (int i = 0; i < 10; i++) {
    if (web::ResolvesHere(*node, dom.Name)) return web::domainCalls().sslIssueOpts(ctx, *node, dom, false, false);
    std::this_thread::sleep_for(std::chrono::nanoseconds(certPause.load()));
  }
  return base::Errorf("%s does not resolve to this node yet", dom.Name);
}

// Returns a copy, since the registry lives only inside this call. A registry that cannot be loaded
// looks the same as an unknown site.
std::optional<wp::WPRecord> wpRegistryRecord(std::string_view id) {
  auto reg = wp::LoadWPRegistry();
  if (!reg) return std::nullopt;
  reg->Normalise();
  if (wp::WPRecord* rec = reg->Get(id)) return *rec;
  return std::nullopt;
}

// Both errors only end the callback before it touches the record, and the result is discarded, so
// a label that cannot be set does not stop the caller.
void wpLabelSite(std::string_view id, std::string_view label) {
  (void)wp::wpRegistryUpdate([&](wp::WPRegistry& reg) -> base::Error {
    wp::WPRecord* rec = reg.Get(id);
    if (!rec) return base::New("no such site");
    if (rec->Label == label) return base::New("unchanged");
    rec->Label = std::string(label);
    return {};
  });
}

// Only builds text. The lines follow the order of the work in wpCloneOp, so a step changed there
// needs its line changed here. The source, facts and params pointers are read without a test and
// must be set.
std::vector<std::string> wpClonePlan(const wpClonePlanInput& in) {
  const WPCloneParams& p = *in.params;
  const std::string to = base::ascii::ToLower(p.To);
  std::vector<std::string> out;
  out.push_back(in.domainExists ? "the domain " + to + " already exists; it would be reused"
                                : "create the domain " + to + " for account " + in.source->Account +
                                      " (vhost, DNS record in the parent zone, certificate)");
  if (in.wordpressThere)
    out.push_back("take a full restore point of the copy already at " + in.installDir + ", then replace it");
  out.push_back("create a database and login for the copy (" + in.source->Account + "_wpN)");
  out.push_back("copy " + in.facts->Dir + " to " + in.installDir + ", without " +
                textfmt::Join(wpCloneExclusions(), ", "));
  out.push_back("rewrite DB_NAME, DB_USER, DB_PASSWORD and DB_HOST in the copy's wp-config.php, then read them back");
  out.push_back("export the database of " + in.source->ID + " and import it into the copy");
  out.push_back("wp search-replace " + in.facts->SiteURL + " → " + in.targetURL +
                " --all-tables --skip-columns=guid (dry run first)");
  out.push_back("wp config shuffle-salts on the copy, so sessions are not shared with " + in.source->ID);
  out.push_back("blog_public = 0 on the copy (noindex)");
  out.push_back("DISABLE_WP_CRON on the copy, so it does not run the original's scheduled tasks");
  out.push_back(base::Sprintf("attach the copy to the registry as a %s site and record the clone, with a drift "
                              "baseline of %d table(s) in %s",
                              p.Label, in.facts->Tables.size(), in.facts->DBName));
  if (p.Protect == "on") out.push_back("put the copy behind HTTP basic authentication and show the password once");
  return out;
}

base::Result<WPCloneResult> wpCloneOp(opreg::Ctx& ctx, const WPCloneParams& p) {
  // Steps 1 to 14 only look: a refusal changes nothing.
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  if (base::Error err = db::requireDBRole()) return base::Fail(err);
  auto path = wp::wpSubdir(p.Path);
  if (!path) return base::Fail(path.error());
  const std::string domain = wp::wpSiteKey(p.To);
  const std::string target = wp::WPSiteID(domain, *path);

  auto sel = wp::wpOneSite(ctx, p.Account, p.Site);
  if (!sel) return base::Fail(sel.error());
  // A copy of the chosen record; sourceRec below is a second one, handed to wpOpenSite so that
  // this one stays as selected.
  const wp::WPRecord source = *sel->recs.front();
  // The ID is built from domain and path, so the same domain with another path gets past this test
  // and is left to the directory check further down.
  if (source.ID == target)
    return base::Fail(opreg::Fail("invalid_parameter", "to",
                                  base::Sprintf("a site cannot be cloned onto itself; --to needs a different domain, "
                                                "for example staging.%s",
                                                source.Domain)));
  WPCloneResult res;
  res.Source = source.ID;
  res.Target = target;
  res.Account = source.Account;
  res.SourceURL = source.URL;
  // Assumes https for now. It is corrected from an existing domain's settings, and again after the
  // certificate attempt, so a dry run for a new domain shows https.
  res.TargetURL = urlOf(true, domain, *path);

  wp::WPRecord sourceRec = source;
  std::optional<wp::wpSite> src;
  SiteCloser srcCloser{src};
  {
    auto opened = wp::wpOpenSite(ctx, sourceRec);
    if (!opened) return base::Fail(opened.error());
    src.emplace(std::move(*opened));
  }
  auto factsRead = wpReadSiteFacts(*src);
  if (!factsRead) return base::Fail(factsRead.error());
  const wpSiteFacts& facts = *factsRead;
  // The added slash keeps neighbours apart: without it, "/srv/a" would also accept a configuration
  // in "/srv/ab".
  if (!facts.ConfigPath.starts_with(facts.Dir + "/"))
    return base::Fail(opreg::Fail(
        "invalid_parameter", "site",
        base::Sprintf("%s keeps its wp-config.php at %s, outside the installation directory. Cloning it would leave "
                      "the copy reading the original's configuration, so this has to be done by hand.",
                      source.ID, facts.ConfigPath)));

  auto previousLoad = LoadWPCloneByTarget(target);
  // No earlier clone is an empty value, not an error; only a failed lookup stops here.
  if (!previousLoad) return base::Fail(previousLoad.error());
  const std::optional<WPClone> previous = std::move(*previousLoad);

  std::optional<state::Domain> existing;
  if (auto d = state::LoadDomain(domain)) {
    existing = std::move(*d);
  } else if (!base::Is(d.error(), state::ErrNotFound)) {
    return base::Fail(d.error());
  }
  if (existing && existing->Account != source.Account)
    return base::Fail(opreg::Fail("account_mismatch", "to",
                                  base::Sprintf("%s belongs to account %s and %s to %s; a clone across accounts would "
                                                "be a copy of somebody else's website",
                                                domain, existing->Account, source.Domain, source.Account)));
  if (existing) res.TargetURL = urlOf(existing->SSL, domain, *path);

  const std::string installDir = wpInstallDir(source.Account, domain, existing ? &*existing : nullptr, *path);
  // The file operations use installAt, while installDir is kept for messages, the log and the
  // plan.
  const std::string installAt = paths::At(installDir);
  if (base::Error err = wpRefuseCopyOverSource(facts.Dir, installAt, installDir)) return base::Fail(err);
  const bool wordpressThere = wp::wpVersionAt(installAt).second;
  if (wordpressThere && p.Replace != "on")
    return base::Fail(opreg::Fail("docroot_not_empty", "to",
                                  base::Sprintf("there is already a WordPress at %s. `--replace on` overwrites it, "
                                                "and only when it is a recorded clone of %s.",
                                                installDir, source.ID)));
  // Asking for a replacement is not enough: the site there must be on record as a clone of this
  // very source, so an unrelated website or another site's copy is not overwritten.
  if (wordpressThere && (!previous || previous->Source != source.ID))
    return base::Fail(opreg::Fail(
        "conflict", "to",
        base::Sprintf("the WordPress at %s %s, so --replace will not touch it. Move it aside, or clone to another "
                      "subdomain.",
                      installDir, previous ? "is a clone of " + previous->Source : std::string("is not a recorded clone"))));
  // Files that are not a WordPress would be lost to the copy without a
  // restore point: such a directory is refused.
  if (!wordpressThere)
    if (base::Error err = wp::wpRefuseNonEmpty(installAt)) return base::Fail(err);

  // Placed after the refusals, so a dry run meets the same ones as a real run and returns before
  // the first change.
  if (p.DryRun == "on") {
    res.DryRun = true;
    res.Plan = wpClonePlan({.source = &source,
                            .target = target,
                            .targetURL = res.TargetURL,
                            .installDir = installDir,
                            .domainExists = existing.has_value(),
                            .wordpressThere = wordpressThere,
                            .facts = &facts,
                            .params = &p});
    return res;
  }

  Undo undo;
  // The removal step is registered only for a domain created here, so a failed clone does not
  // delete one that was there before.
  if (!existing) {
    ctx.Logf("creating %s for the clone", domain);
    web::DomainAddParams add{.Domain = domain, .Account = source.Account, .PHP = src->dom.PHP, .NoMail = true};
    if (auto made = web::domainAdd(ctx, add); !made) return base::Fail(made.error());
    undo.push([&ctx, domain] { (void)web::domainRemove(ctx, domain, true); });
  }
  if (auto d = state::LoadDomain(domain)) {
    // A record that cannot be read again after the attempt says nothing of
    // its outcome: the address stays as it was.
    bool known = true;
    // An existing domain without a certificate gets an attempt too. A failure is only logged, and
    // the copy then goes on with http addresses.
    if (!d->SSL) {
      if (base::Error err = wpTryIssueCertificate(ctx, *d)) ctx.Logf("no certificate for %s yet: %v", domain, err);
      if (auto again = state::LoadDomain(domain)) *d = std::move(*again);
      else known = false;
    }
    if (known) res.TargetURL = urlOf(d->SSL, domain, *path);
    if (known && !d->SSL)
      res.Warnings.push_back(base::Sprintf("%s has no certificate, so the copy is served over plain http and its own "
                                           "URLs say so. Issue one with `kelvctl ssl issue %s` and clone again to "
                                           "move them.",
                                           domain, domain));
  }

  if (wordpressThere) {
    if (auto old = wpRegistryRecord(target)) {
      if (auto opened = wp::wpOpenSite(ctx, *old)) {
        // Taken while the earlier copy is still in place with its own files and database. A
        // failure here is a warning and does not stop the replacement.
        auto snap = wpTakeSnapshot(ctx, *opened, "pre-clone", "full", {}, true, "before re-cloning " + source.ID + " over it");
        opened->close();
        if (snap)
          res.Snapshot = snap->ID;
        else
          res.Warnings.push_back("no restore point could be taken of the copy being replaced: " +
                                 textfmt::shortErr(snap.error()));
      }
    }
  }

  // From here on a failure has to return through undo.fail, or a newly created domain would be
  // left behind.
  auto acc = state::LoadAccount(source.Account);
  if (!acc) return base::Fail(undo.fail(acc.error()));
  auto creds = wp::appCreateDatabase(*acc, "wp");
  if (!creds) return base::Fail(undo.fail(creds.error()));
  res.Database = creds->Database;
  // The names are captured by value, so the step does not depend on creds. It runs before the
  // domain's removal, because later steps are undone first.
  undo.push([db = creds->Database, user = creds->User] { dropDatabase(db, user); });

  // A copy that replaces an earlier one is made beside it and swapped in
  // whole; until the new copy is complete the earlier one, its database
  // included, stays as it was, and a failure swaps it back.
  const wpTreeOwner owner{src->r->uid(), src->r->gid(), src->home(), src->dom.Account};
  std::vector<std::string> excluded = wpCloneExclusions();
  // When the target lies below the source, as with /srv/a copied to /srv/a/staging, the copy would
  // otherwise take itself in.
  if (auto inner = wpPathBelow(facts.Dir, installAt)) excluded.push_back(*inner);
  // A fresh clone is written straight to its final place; a replacement goes to a sibling
  // directory until the swap.
  std::string copyAt = installAt;
  if (wordpressThere) {
    auto sibling = wpSiblingFor(installAt);
    if (!sibling) return base::Fail(undo.fail(sibling.error()));
    copyAt = *sibling;
    // The step holds owner by reference, which works because fail runs the steps inside the return
    // expression, while owner still exists.
    undo.push([&owner, copyAt] { (void)wpRemoveTree(owner, copyAt); });
  } else if (base::Error err = wpEmptyInstallDir(owner, installAt)) {
    return base::Fail(undo.fail(err));
  }
  ctx.Logf("copying %s to %s", facts.Dir, installDir);
  auto copied = wpCopyDocroot(ctx, owner, facts.Dir, copyAt, excluded);
  if (!copied) return base::Fail(undo.fail(copied.error()));
  res.CopyMode = copied->mode;
  res.Files = copied->files;
  // Comes before the swap, so a replacement goes into place already handed over to its account.
  if (base::Error err = wpHandOverInstall(owner, copyAt)) return base::Fail(undo.fail(err));
  if (wordpressThere) {
    if (base::Error err = wpExchangeDirs(owner, installAt, copyAt)) return base::Fail(undo.fail(err));
    // Swapping twice restores the start. If the import fails after the swap, this step puts the
    // earlier copy back and the new one into the sibling, the step before it deletes the sibling,
    // and the new database is dropped last.
    undo.push([&owner, installAt, copyAt] { (void)wpExchangeDirs(owner, installAt, copyAt); });
  }

  wp::WPRecord copyRec{.ID = target,
                       .Domain = domain,
                       .Account = source.Account,
                       .Path = *path,
                       .URL = res.TargetURL,
                       .Source = "clone",
                       .Label = p.Label};
  std::optional<wp::wpSite> copy;
  SiteCloser copyCloser{copy};
  {
    auto opened = wp::wpOpenSite(ctx, copyRec);
    if (!opened) return base::Fail(undo.fail(opened.error()));
    copy.emplace(std::move(*opened));
  }
  // The copied wp-config.php still names the original's database, so this must come before
  // anything works on the copy's contents.
  if (base::Error err = wpRewriteDBCredentials(*copy, *creds)) return base::Fail(undo.fail(err));
  // Reads the values back before going on: WP-CLI works on whichever database the configuration
  // names, so a rewrite that did not take would turn the search-replace on the original.
  if (base::Error err = wpVerifyDBCredentials(*copy, *creds)) return base::Fail(undo.fail(err));
  ctx.Logf("copying the database of %s into %s", source.ID, creds->Database);
  if (base::Error err = wpCopyDatabase(ctx, *src, *copy)) return base::Fail(undo.fail(err));
  // Uses the address settled by the certificate attempt, which is why that came first. This is the
  // last step whose failure undoes the clone.
  auto lines = wpRewriteURLs(ctx, *copy, res.TargetURL, facts);
  if (!lines) return base::Fail(undo.fail(lines.error()));
  res.Replacements = std::move(*lines);

  // The copy exists from here on: what fails is a warning.
  if (wordpressThere) {
    // After the swap this path holds the earlier copy's files, not the new ones.
    if (base::Error err = wpRemoveTree(owner, copyAt))
      res.Warnings.push_back("the files of the copy it replaced are still at " + copyAt + ": " +
                             textfmt::shortErr(err));
    // The earlier database is dropped only now that no failure can bring its copy back. The
    // comparison with the new name keeps the database just filled from being dropped.
    if (previous && !previous->Database.empty() && previous->Database != creds->Database) {
      ctx.Logf("dropping the previous copy's database %s", previous->Database);
      dropDatabase(previous->Database, previous->DBUser);
    }
  }
  if (auto salts = wp::wpShuffleSalts(*copy))
    res.Salts = true;
  else
    res.Warnings.push_back("the copy still has the original's salts, so sessions are shared with it: kelvctl wp "
                           "harden apply " +
                           target + " --measure salts --yes (" + textfmt::shortErr(salts.error()) + ")");
  // This option is stored in the database, so setting it before the import would have lost it
  // again.
  if (auto r = copy->wp({"option", "update", "blog_public", "0"}))
    res.NoIndex = true;
  else
    res.Warnings.push_back("the copy is not on noindex: kelvctl wp indexing " + target + " --state off (" +
                           textfmt::shortErr(r.error()) + ")");
  // With --raw the constant becomes the PHP value true and not the string 'true'.
  if (auto r = copy->wp({"config", "set", "DISABLE_WP_CRON", "true", "--raw", "--type=constant"}))
    res.CronOff = true;
  else
    res.Warnings.push_back("the copy still runs WordPress's scheduled tasks, so it can send the mail the original "
                           "sends: kelvctl wp clone … again, or set DISABLE_WP_CRON by hand (" +
                           textfmt::shortErr(r.error()) + ")");
  // Closed before the copy is measured and protected; copyCloser calls close again on return, so
  // close has to bear a second call.
  copy->close();

  if (wp::LoadWPRegistry()) {
    // Measured outside the update callback, which then only has to store the result.
    wp::WPCard card = wp::wpMeasure(ctx, copyRec);
    base::Error err = wp::wpRegistryUpdate([&](wp::WPRegistry& reg) -> base::Error {
      auto [stored, added] = reg.Attach(copyRec, base::Time::Now().UTC());
      (void)added;
      // Set on the stored record whether Attach added it or found it, so a re-clone also takes on
      // the new label.
      stored->Label = p.Label;
      stored->Source = "clone";
      wp::wpStoreCard(*stored, std::move(card));
      return {};
    });
    if (err) res.Warnings.push_back("the copy was made but not registered: " + textfmt::shortErr(err));
  }
  // The clone also changes the original's registry entry: its label becomes "production" whatever
  // it was before.
  wpLabelSite(source.ID, "production");

  // Given only the site's ID, so it comes after the registry update. The password reaches the
  // caller through the result and is not put into the clone record.
  if (p.Protect == "on") {
    wp::WPProtectParams prot{.Site = target, .State = "on", .Realm = "Staging copy of " + source.Domain};
    if (auto done = wp::wpProtectOp(ctx, prot)) {
      res.Protected = true;
      res.Password = done->Password;
    } else {
      res.Warnings.push_back("the copy is not password protected: " + textfmt::shortErr(done.error()));
    }
  }

  WPClone rec{.ID = wpCloneID(target),
              .Source = source.ID,
              .Target = target,
              .Account = source.Account,
              .CreatedAt = base::Time::Now().UTC(),
              .SourceURL = facts.SiteURL,
              .TargetURL = res.TargetURL,
              .Database = creds->Database,
              .DBUser = creds->User,
              .SourceDatabase = facts.DBName,
              .Prefix = facts.Prefix,
              .CopyMode = res.CopyMode};
  // Re-cloning writes a new record but carries over the history of pushes from the earlier one.
  if (previous) rec.Pushes = previous->Pushes;
  // Checksums of the original's database, not the copy's: a later push compares against them to
  // tell what changed on production.
  if (auto sums = wpTableChecksums(facts.DBName, {})) {
    rec.Baseline = std::move(*sums);
    rec.BaselineAt = base::Time::Now().UTC();
    rec.BaselineReason = "clone";
  } else {
    res.Warnings.push_back("no drift baseline could be taken, so the first push cannot tell you what changed on "
                           "production: " +
                           textfmt::shortErr(sums.error()));
  }
  if (base::Error err = SaveWPClone(rec))
    res.Warnings.push_back("the copy exists but was not recorded as a clone, so `kelvctl wp push` will refuse: " +
                           textfmt::shortErr(err));

  appengine::appProbeResult probe = appengine::appSettledProbe(res.TargetURL);
  res.Status = probe.Status;
  // Status 0 means no answer. Codes up to 499 count as serving, so the 401 of a copy just put
  // behind a password gives no warning.
  if (probe.Status == 0 || probe.Status > 499)
    res.Warnings.push_back(base::Sprintf("%s answers %d — the copy is there but not serving; `kelvctl wp health "
                                         "--site %s` says why",
                                         res.TargetURL, probe.Status, target));
  ctx.Logf("clone of %s ready at %s", source.ID, res.TargetURL);
  return res;
}

base::Result<WPCloneList> wpCloneListOp(opreg::Ctx&, const WPCloneListParams& p) {
  auto list = ListWPClones(p.Source, p.Account);
  if (!list) return base::Fail(list.error());
  WPCloneList out;
  for (WPClone& c : *list) out.push_back(std::move(c));
  return out;
}

// Removes only the record; the copy's files, database and domain are not touched. A target without
// a record is not an error and comes back with Forgot false.
base::Result<WPCloneForgetResult> wpCloneForgetOp(opreg::Ctx& ctx, const WPCloneForgetParams& p) {
  WPCloneForgetResult out{.Target = wp::wpSiteKey(p.Target)};
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto removed = RemoveWPClone(out.Target);
  if (!removed) return base::Fail(removed.error());
  out.Forgot = *removed;
  if (out.Forgot) ctx.Logf("forgot the clone relationship for %s", out.Target);
  return out;
}

std::string WPCloneResult::Text() const {
  if (DryRun) {
    std::string out = base::Sprintf("[kelvra] clone of %s to %s (dry run — nothing was changed)", Source, Target);
    for (const std::string& line : Plan) out += "\n  " + line;
    return out;
  }
  auto row = [](std::string_view label, const std::string& text) {
    // Labels are padded to eleven characters so the values line up: "files" is followed by six
    // spaces.
    return base::Sprintf("  %-11s%s\n", label, text);
  };
  std::string out = base::Sprintf("[kelvra] %s is now a %s copy of %s\n", TargetURL, "staging", Source);
  out += row("files", base::Sprintf("%d copied (%s)", Files, CopyMode));
  out += row("database", Database);
  for (const std::string& line : Replacements) out += row("urls", line);
  auto yes = [](bool b) { return std::string(b ? "yes" : "no"); };
  out += row("staging", "salts " + yes(Salts) + " · noindex " + yes(NoIndex) + " · wp-cron " + yes(CronOff));
  if (!Snapshot.empty()) out += row("replaced", "the previous copy, restore point " + Snapshot);
  // Left out for status 0, which wpCloneOp has already turned into a warning printed further down.
  if (Status != 0) out += row("http", base::Sprintf("%s answers %d", TargetURL, Status));
  if (!Password.empty()) {
    out += row("password", Password);
    out += "  (shown once — it is not stored anywhere readable)\n";
  }
  for (const std::string& w : Warnings) out += "  ! " + w + "\n";
  out += "  push changes back with: kelvctl wp push " + Target + " --dry-run on";
  return out;
}

std::string WPCloneList::Text() const {
  if (empty()) return "WORDPRESS CLONES\n  (none — `kelvctl wp clone <site> --to staging.<site>` makes one)";
  std::string out = "WORDPRESS CLONES";
  // The first entry of Pushes is shown as the last push, so that list has to be kept newest first.
  for (const WPClone& c : *this)
    out += base::Sprintf("\n  %-30s ← %-30s %-10s cloned %-10s last push %s", c.Target, c.Source, c.Account,
                         textfmt::humanAge(c.CreatedAt), c.Pushes.empty() ? "never" : textfmt::humanAge(c.Pushes.front().At));
  return out;
}

std::string WPCloneForgetResult::Text() const {
  if (Forgot)
    return base::Sprintf("[kelvra] %s is no longer recorded as a clone. Both websites are untouched; `kelvctl wp "
                         "push` will refuse until it is cloned again.",
                         Target);
  return base::Sprintf("[kelvra] %s is not recorded as a clone; nothing to do", Target);
}

}  // namespace kelvra::wpupdate
