/*
 * Carries a clone's files and chosen tables back over the site it was cloned from, and reports
 * which production tables have changed since the clone's baseline. The push runs in stages: cheap
 * refusals, opening both sites and reading their facts, choosing tables, measuring drift, then
 * building the plan and hints, where a dry run stops. Only after that come the restore point, the
 * file copy and the table import under a maintenance hold, and last the probe and the new
 * baseline. The clone record ties the two operations together: its baseline decides what counts as
 * drift, and a finished push records itself there for the next comparison.
 */
#include "wpupdate/push.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <set>

#include "appengine/checks.hpp"
#include "appengine/poolcode.hpp"
#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "opreg/failure.hpp"
#include "sys/host.hpp"
#include "textfmt/text.hpp"
#include "wp/card.hpp"
#include "wp/sites.hpp"
#include "wpupdate/clones.hpp"
#include "wpupdate/points.hpp"
#include "wpupdate/safeupdate.hpp"
#include "wpupdate/tables.hpp"

namespace kelvra::wpupdate {

namespace {

// The content tables the settings preset keeps, by suffix.
const std::vector<std::string>& contentSuffixes() {
  // Kept without a prefix, because the settings preset puts the copy's prefix in front while the
  // hints only compare name endings. The first entry also serves as the example in the preset's
  // error message.
  static const std::vector<std::string> s = {"posts", "postmeta", "users", "usermeta"};
  return s;
}

// Exact comparison: "ON", "yes" and an empty value all read as off. The Files parameter is tested
// the other way round, against "off", so any other value there means files are pushed.
bool on(const std::string& v) { return v == "on"; }

std::string joined(const std::vector<std::string>& v) { return textfmt::Join(v, ", "); }

// An opened site closed on every way out.
struct OpenSite {
  // Declared before site, so it is destroyed after it: the site is opened on a record that this
  // selection holds.
  std::optional<wp::WPSelection> sel;
  std::optional<wp::wpSite> site;
  // Runs on early error returns too. When opening failed, site is empty and there is nothing to
  // close.
  ~OpenSite() {
    if (site) site->close();
  }
};

// Fills the caller's OpenSite in place instead of returning one, so the destructor that closes the
// site runs once, in the caller's scope.
base::Error openByID(const opreg::Ctx& ctx, const std::string& id, OpenSite& out) {
  auto sel = wp::wpSiteRecords(ctx, "", id);
  if (!sel) return sel.error();
  // The selection is moved to its final place before a site is opened on one of its records.
  // front() relies on a successful lookup holding at least one record.
  out.sel.emplace(std::move(*sel));
  auto site = wp::wpOpenSite(ctx, *out.sel->recs.front());
  if (!site) return site.error();
  out.site.emplace(std::move(*site));
  return {};
}

}  // namespace

// Paths are relative to the installation's top directory and carry no leading slash; wpPushTree
// adds the one that anchors them there. An entry added here is both withheld from the copy and
// protected when removal is on.
const std::vector<std::string>& wpPushExclusions() {
  static const std::vector<std::string> paths = {
      "wp-config.php",      ".htaccess",          ".well-known",           ".maintenance",
      "wp-content/cache",   "wp-content/upgrade", "wp-content/upgrade-temp-backup",
      "wp-content/backups", "wp-content/object-cache.php", "wp-content/advanced-cache.php",
      "wp-content/debug.log"};
  return paths;
}

// Looks the record up by the copy's name, so naming the original site gives not_found even though
// it has clones. Both operations start here; the push passes no account and compares the accounts
// itself once the sites are open.
base::Result<WPClone> wpRequireClone(std::string_view site, std::string_view account) {
  const std::string id = wp::wpSiteKey(site);
  auto clone = LoadWPCloneByTarget(id);
  if (!clone) return base::Fail(clone.error());
  // Two layers are checked: an error means the records could not be read, an empty value means
  // that no clone has this target.
  if (!*clone)
    return base::Fail(opreg::Fail("not_found", "site",
                                  base::Sprintf("%s is not recorded as a clone of anything. `kelvctl wp clones` lists "
                                                "the clones on this node, and `kelvctl wp clone <site> --to %s` makes "
                                                "one.",
                                                id, id)));
  // An empty or blank account skips the check. Otherwise the trimmed name must match exactly,
  // letter case included, and a mismatch is reported as not_found, like a missing clone.
  const std::string acc(base::ascii::TrimSpace(account));
  if (!acc.empty() && acc != (*clone)->Account)
    return base::Fail(
        opreg::Fail("not_found", "site", base::Sprintf("%s does not belong to account %s", id, acc)));
  return std::move(**clone);
}

namespace {

// The copy's one table whose name, with or without its prefix, is `name`
// when letter case is ignored; nothing when there is none, and an empty
// answer inside when there are several.
std::optional<std::optional<std::string>> tableIgnoringCase(const wpSiteFacts& copy, const std::string& name) {
  // With prefix "wp_", the name "Wp_X" is compared as "wp_x" and as "wp_wp_x", so both ways of
  // writing a table name are covered in one pass.
  const std::string want = base::ascii::ToLower(name), prefixed = base::ascii::ToLower(copy.Prefix + name);
  std::optional<std::optional<std::string>> out;
  for (const std::string& t : copy.Tables) {
    const std::string folded = base::ascii::ToLower(t);
    if (folded != want && folded != prefixed) continue;
    // A second match settles the answer as ambiguous. The outer optional is set and the inner one
    // empty, which the caller must tell apart from an unset outer one, meaning no match.
    if (out) return std::optional<std::string>{};
    out = t;
  }
  return out;
}

}  // namespace

// Turns the tables parameter into two lists drawn from the copy's tables alone; a table that
// exists only on production appears in neither. The value is a keyword (none, all, settings) or a
// comma-separated list of names, and one bad name refuses the whole choice.
base::Result<wpPushTableChoice> wpSelectPushTables(std::string_view value, const wpSiteFacts& copy,
                                                   const wpSiteFacts& production, std::string_view copyID) {
  const std::string v = base::ascii::ToLower(base::ascii::TrimSpace(value));
  wpPushTableChoice out;
  // Returns before the prefix and empty-database checks, so a files-only push still works between
  // sites whose prefixes differ. Both lists stay empty here; the copy's tables are not listed as
  // kept.
  if (v.empty() || v == "none") return out;
  // Compared only when both prefixes are known. A table keeps its name through the dump, so
  // wp_options imported into a site that reads shop_options would land beside the live table and
  // change nothing visible.
  if (!copy.Prefix.empty() && !production.Prefix.empty() && copy.Prefix != production.Prefix)
    return base::Fail(opreg::Fail(
        "conflict", "tables",
        base::Sprintf("the two sites use different table prefixes (%q on the copy, %q on production), so a table "
                      "pushed from one would not be the table the other reads. Push the files only, or make the "
                      "prefixes match.",
                      copy.Prefix, production.Prefix)));
  if (copy.Tables.empty())
    return base::Fail(opreg::Fail("conflict", "tables",
                                  base::Sprintf("the copy's database %s has no tables to push", copy.DBName)));
  // Sets make repeated names harmless: "options, wp_options" selects one table.
  const std::set<std::string> have(copy.Tables.begin(), copy.Tables.end());
  std::set<std::string> push;
  if (v == "all") {
    push = have;
  } else if (v == "settings") {
    // Matching is by full name. With prefix "wp_" this holds wp_posts, wp_postmeta, wp_users and
    // wp_usermeta, and every other table of the copy is pushed, plugin tables included.
    std::set<std::string> content;
    for (const std::string& s : contentSuffixes()) content.insert(copy.Prefix + s);
    for (const std::string& t : copy.Tables)
      if (!content.count(t)) push.insert(t);
    // Equal sizes mean that nothing was excluded. For tables wp_options and other, both are
    // selected, 2 == 2, and the preset is refused because it would have pushed the entire
    // database.
    if (push.size() == have.size())
      return base::Fail(opreg::Fail("conflict", "tables",
                                    base::Sprintf("the settings preset excludes %s%s and friends, and the copy's "
                                                  "database has none of them — is %s really a WordPress database?",
                                                  copy.Prefix, contentSuffixes().front(), copy.DBName)));
  } else {
    // Splits the original value, not the lowered v, so that a table with capitals in its name can
    // still be matched exactly.
    for (const std::string& raw : textfmt::splitList(value)) {
      const std::string name(base::ascii::TrimSpace(raw));
      if (name.empty()) continue;
      // The order of the three attempts matters: the exact name, then the name with the prefix,
      // and only then any letter case. With both wp_x and wp_X present, "wp_X" is found here and
      // never reaches the ambiguous case.
      if (have.count(name)) {
        push.insert(name);
      } else if (have.count(copy.Prefix + name)) {
        push.insert(copy.Prefix + name);
      } else if (auto folded = tableIgnoringCase(copy, name)) {
        if (!*folded)
          return base::Fail(opreg::Fail(
              "invalid_parameter", "tables",
              base::Sprintf("%q names more than one table of the copy's database when letter case is ignored; give "
                            "the table's name exactly",
                            name)));
        push.insert(**folded);
      } else {
        return base::Fail(opreg::Fail(
            "invalid_parameter", "tables",
            base::Sprintf("the copy's database has no table %q. `kelvctl wp push %s --dry-run on` lists what there "
                          "is; a name may be given with or without the %q prefix.",
                          name, copyID, copy.Prefix)));
      }
    }
  }
  // Walks the copy's tables once, so each goes to one list or the other. For the settings preset
  // on wp_options, wp_posts and wp_yoast, push gets the first and last and keep gets wp_posts.
  for (const std::string& t : copy.Tables) (push.count(t) ? out.push : out.keep).push_back(t);
  std::sort(out.push.begin(), out.push.end());
  std::sort(out.keep.begin(), out.keep.end());
  // Reached by a list of nothing but separators, such as " , ", and by the settings preset on a
  // database that holds only content tables.
  if (out.push.empty())
    return base::Fail(opreg::Fail("invalid_parameter", "tables", base::Sprintf("no table matched %q", v)));
  return out;
}

// Only builds text and touches neither site, so a dry run and a real push show the same lines. The
// wording has to follow wpPushOp by hand when a step there changes.
std::vector<std::string> wpPushPlan(const WPClone& clone, const wpPushTableChoice& tables, const WPPushParams& p,
                                    const wpSiteFacts& copy, const wpSiteFacts& production) {
  std::vector<std::string> out;
  if (p.Files == "off") {
    out.push_back("no files: --files off");
  } else {
    const std::string what = on(p.Uploads) ? "files including wp-content/uploads (not wp-config.php, not .htaccess)"
                                           : "files (not uploads, not wp-config.php, not .htaccess)";
    out.push_back("copy " + what + " from " + copy.Dir + " to " + production.Dir +
                  (on(p.Delete) ? ", removing what production has and staging does not" : ""));
  }
  if (!tables.push.empty()) {
    out.push_back(base::Sprintf("overwrite %d table(s) in %s: %s", tables.push.size(), production.DBName,
                                joined(tables.push)));
    // Left out when every table of the copy is pushed, as with "all".
    if (!tables.keep.empty())
      out.push_back(base::Sprintf("keep %d table(s) as they are on production: %s", tables.keep.size(),
                                  joined(tables.keep)));
    out.push_back("then wp search-replace " + copy.SiteURL + " → " + production.SiteURL +
                  " --all-tables --skip-columns=guid on production");
  } else {
    out.push_back("no tables: production's database is left exactly as it is");
  }
  // Listed last although its text says "first": the restore point is taken before any of the steps
  // above it.
  out.push_back("take a full restore point of " + clone.Source + " first (files and database)");
  return out;
}

// Works from the chosen tables and the parameters only. Drift and blocking are passed in, blocking
// being the part of drift that the push would overwrite.
std::vector<std::string> wpPushHints(const wpPushTableChoice& tables, const WPPushParams& p,
                                     const std::vector<std::string>& drift, const std::vector<std::string>& blocking,
                                     bool woocommerce) {
  std::vector<std::string> out;
  const bool files = p.Files != "off";
  if (!tables.push.empty()) {
    out.push_back("A database push is an overwrite, not a merge: for every table listed, production's rows are "
                  "replaced by the copy's. Nothing merges two WordPress databases; that is why the choice is per "
                  "table.");
    // Goes by name ending, which is wider than the settings preset's exact names: wp_2_posts
    // counts as content here too. The result is grouped by suffix, posts first, and not
    // alphabetical.
    std::vector<std::string> content;
    for (const std::string& suffix : contentSuffixes())
      for (const std::string& t : tables.push)
        if (t.ends_with(suffix) && std::find(content.begin(), content.end(), t) == content.end()) content.push_back(t);
    if (!content.empty())
      out.push_back("This push includes " + joined(content) +
                    ". Anything written on production since the clone — a new post, a registration, an edited page "
                    "— is gone afterwards. If the site takes content or sign-ups, push the settings preset instead.");
    if (woocommerce)
      out.push_back("WooCommerce is active on production. Never push a database that is older than the last order: "
                    "orders, stock levels and customer accounts all live in the database, and an overwrite loses the "
                    "ones taken while you were working on the copy.");
  } else {
    out.push_back("Files only: production's database — posts, orders, users, comments, plugin settings — is "
                  "untouched. This is the right shape for a theme, template or plugin change.");
  }
  if (files && !on(p.Uploads))
    out.push_back("wp-content/uploads is not pushed: media uploaded on production since the clone is not on the "
                  "copy, and overwriting the directory would delete it. --uploads on pushes it anyway.");
  if (files)
    out.push_back("wp-config.php and .htaccess are never pushed: one holds the copy's own database credentials and "
                  "the other the hardening and password rules that were applied to each site separately.");
  // One message at most. When some changed tables are in the push, only those are named; the
  // milder sentence is for drift that lies wholly outside it.
  if (!blocking.empty())
    out.push_back("Production changed since the clone in " + joined(blocking) +
                  ". Cloning again first is almost always the cheaper answer than forcing this through.");
  else if (!drift.empty())
    out.push_back("Production changed since the clone in " + joined(drift) + ", none of which this push overwrites.");
  return out;
}

// Asks WP-CLI for the plugin's status. A null site and a failed command both answer false, so a
// plugin that is not installed and one that could not be queried look the same to the caller.
bool wpHasActivePlugin(wp::wpSite* site, const std::string& slug) {
  if (!site) return false;
  auto status = site->wp({"plugin", "get", slug, "--field=status"});
  if (!status) return false;
  // The command's output is trimmed before comparing, since a trailing newline would make each
  // comparison fail.
  const std::string_view s = base::ascii::TrimSpace(*status);
  return s == "active" || s == "dropin" || s == "must-use";
}

base::Result<int64_t> wpPushTree(const opreg::Ctx& ctx, const wpTreeOwner& owner, const std::string& from,
                                 const std::string& to, const std::vector<std::string>& excluded, bool remove) {
  struct stat st {};
  // The target must already exist. rsync creates a missing last directory of its destination, so a
  // wrong path would be filled with files instead of being reported.
  if (::stat(to.c_str(), &st) != 0)
    return base::Fail(opreg::Fail("not_found", "to",
                                  base::Sprintf("production's installation is not at %s: %v", to,
                                                base::PathError("stat", to, errno))));
  // Both ends are checked against the owner's home before rsync gets either path, since with
  // removal on it deletes as well as writes.
  if (base::Error err = wpCheckBelowHome(owner, {from, to})) return base::Fail(err);
  // Itemizing prints a line for each path that is changed or deleted, which is what the count at
  // the end is made from.
  std::vector<std::string> args = {"-a", "--itemize-changes"};
  if (remove) args.push_back("--delete");
  // The leading slash anchors a pattern at the top of the tree: "/wp-config.php" skips the
  // installation's own file, while a file of that name deeper down is still copied. Excluded paths
  // also survive --delete, because --delete-excluded is not passed.
  for (const std::string& path : excluded) args.push_back("--exclude=/" + path);
  // A copy that lives inside production (or production inside its copy) is
  // left out: neither pushed into itself nor deleted as a file production
  // does not have.
  for (const auto& [outer, inner] : {std::pair{from, to}, std::pair{to, from}})
    if (auto below = wpPathBelow(outer, inner)) {
      // With production at /p and its copy at /p/staging, the pair (to, from) yields "staging" and
      // the pattern "/staging", which keeps the copy from being deleted while it is being read.
      ctx.Logf("leaving %s out of the push", *below);
      args.push_back("--exclude=/" + *below);
    }
  // The slash after the source makes rsync copy the directory's contents. Without it the copy's
  // directory itself would be created inside production.
  args.push_back(from + "/");
  args.push_back(to + "/");
  auto out = wpRunAsOwner(owner, "rsync", args);
  if (!out)
    return base::Fail(opreg::Fail("internal", "", base::Sprintf("copying %s to %s failed: %v", from, to, out.error())));
  int64_t n = 0;
  // Counts the lines that are not blank: "a\n\nb\n" gives 2, and a last line without a newline
  // still counts, as find then returns npos and substr takes the rest.
  for (std::string_view rest = *out; !rest.empty();) {
    const size_t nl = rest.find('\n');
    if (!base::ascii::TrimSpace(rest.substr(0, nl)).empty()) n++;
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  ctx.Logf("rsync moved %d path(s) from the copy to production", n);
  return n;
}

// Hands three steps to wpThroughDump: writing the dump from the copy, logging its size, and
// importing it into production. The helper owns the file, so neither step here creates or removes
// it.
base::Error wpPushTables(const opreg::Ctx& ctx, wp::wpSite& copy, wp::wpSite& production,
                         const std::vector<std::string>& tables) {
  return wpThroughDump(
      "push",
      [&](const std::string& file) {
        ctx.Logf("exporting %d table(s) from %s", tables.size(), copy.rec->ID);
        return wpDumpTables(ctx, copy, file, tables);
      },
      [&](int64_t size) { ctx.Logf("dumped %s", textfmt::humanBytes(size)); },
      [&](const std::string& file) {
        ctx.Logf("importing them into %s", production.rec->ID);
        return wpImportDatabase(ctx, production, file);
      });
}

// Up to the dry-run return nothing is written to either site. After it the order is what protects
// production: drift refusal, restore point, maintenance hold, files, tables. Once both have
// landed, later trouble becomes a warning, because an error would suggest that the push had not
// happened.
base::Result<WPPushResult> wpPushOp(opreg::Ctx& ctx, const WPPushParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto found = wpRequireClone(p.Site, "");
  if (!found) return base::Fail(found.error());
  WPClone& clone = *found;
  WPPushResult res;
  // The names swap here: a clone's target is the copy, which is the source of a push. From here on
  // res.Target is production, while clone.Source still means the same site.
  res.Source = clone.Target;
  res.Target = clone.Source;
  res.Files = p.Files != "off";
  res.Uploads = on(p.Uploads);
  // The parameter cannot choose a destination; it only confirms one. Empty is accepted, and
  // "Shop.test" matches shop.test because the key is normalised first.
  if (const std::string to = wp::wpSiteKey(p.To); !to.empty() && to != clone.Source)
    return base::Fail(opreg::Fail("invalid_parameter", "to",
                                  base::Sprintf("%s is a clone of %s, not of %s. A push only ever goes back to the "
                                                "site the copy came from; cloning again is how a copy changes origin.",
                                                clone.Target, clone.Source, to)));
  // An empty table choice selects nothing, as "none" does.
  if (const std::string tables = base::ascii::ToLower(base::ascii::TrimSpace(p.Tables));
      p.Files == "off" && (tables.empty() || tables == "none"))
    return base::Fail(opreg::Fail("invalid_parameter", "files",
                                  "a push with neither files nor tables would do nothing; choose --files on, --tables "
                                  "settings, or both"));

  // Both are declared before either is opened, so every return below closes whatever had been
  // opened by then.
  OpenSite copy, prod;
  if (base::Error err = openByID(ctx, clone.Target, copy)) return base::Fail(err);
  if (base::Error err = openByID(ctx, clone.Source, prod)) return base::Fail(err);
  // Both trees are copied with the rights of one account: the clone's.
  for (const wp::wpSite* s : {&*copy.site, &*prod.site})
    if (s->rec->Account != clone.Account)
      return base::Fail(opreg::Fail("account_mismatch", "site",
                                    base::Sprintf("%s belongs to account %s, not to the clone's account %s",
                                                  s->rec->ID, s->rec->Account, clone.Account)));
  // Facts are read before anything is written and reused to the end. The URL rewrite needs
  // production's address as it stood before the copy's options table replaced it.
  auto copyFacts = wpReadSiteFacts(*copy.site);
  if (!copyFacts) return base::Fail(copyFacts.error());
  auto prodFacts = wpReadSiteFacts(*prod.site);
  if (!prodFacts) return base::Fail(prodFacts.error());

  auto chosen = wpSelectPushTables(p.Tables, *copyFacts, *prodFacts, clone.Target);
  if (!chosen) return base::Fail(chosen.error());
  res.Tables = chosen->push;
  res.Skipped = chosen->keep;
  res.DriftSince = clone.BaselineAt;
  res.DriftReason = clone.BaselineReason.empty() ? "clone" : clone.BaselineReason;
  // Without a baseline DriftBlocking stays empty, so the refusal further down cannot trigger, and
  // the warning is what tells the caller that drift was not measured.
  if (!clone.Baseline.empty()) {
    auto sums = wpTableChecksums(prodFacts->DBName, {});
    if (!sums) return base::Fail(sums.error());
    res.Drift = Drift(&clone, *sums);
    for (const std::string& t : res.Drift)
      if (std::find(res.Tables.begin(), res.Tables.end(), t) != res.Tables.end()) res.DriftBlocking.push_back(t);
  } else {
    res.Warnings.push_back("this clone has no drift baseline, so nothing can be said about what changed on " +
                           clone.Source + " since it was taken");
  }
  // The plugin is asked about only when tables are pushed; a files-only push is spared the WP-CLI
  // call, and its hints would not use the answer.
  res.Hints = wpPushHints(*chosen, p, res.Drift, res.DriftBlocking,
                          !chosen->push.empty() && wpHasActivePlugin(&*prod.site, "woocommerce"));
  res.Plan = wpPushPlan(clone, *chosen, p, *copyFacts, *prodFacts);
  // Comes before the drift refusal, so a dry run succeeds and shows the blocking tables even
  // without force.
  if (on(p.DryRun)) {
    res.DryRun = true;
    return res;
  }
  if (!res.DriftBlocking.empty() && !on(p.Force))
    return base::Fail(opreg::Fail(
        "drift_detected", "tables",
        base::Sprintf("these tables changed on %s since the %s was taken %s, and this push would overwrite them: "
                      "%s.\nPush the files only (--tables none), pick different tables, take the clone again, or say "
                      "you mean it with --force on.",
                      clone.Source, res.DriftReason, textfmt::humanAge(res.DriftSince), joined(res.DriftBlocking))));
  // Getting past the refusal with blocking tables means force was on. Force given without any such
  // table is not recorded as forced.
  res.Forced = !res.DriftBlocking.empty();

  // The scope follows the files being pushed: "none" without files, "everything" when uploads go
  // too, and otherwise "full".
  const std::string scope = !res.Files ? "none" : res.Uploads ? "everything" : "full";
  // Must succeed before production is touched; a failure ends the push here with nothing changed.
  auto snap = wpTakeSnapshot(ctx, *prod.site, "pre-push", scope, {}, true,
                             "before pushing " + clone.Target + " to " + clone.Source);
  if (!snap) return base::Fail(snap.error());
  res.Snapshot = snap->ID;
  // Logged at once, because a failure further down returns an error instead of res, and the log is
  // then where the restore point's name can still be read.
  ctx.Logf("restore point %s taken before the push", res.Snapshot);

  {
    // The block sets how long the hold lasts. It ends before the HTTP probe, which would otherwise
    // be asking a site under maintenance.
    std::function<void()> release = wpHoldMaintenance(ctx, *prod.site);
    // Releases on error returns as well. The test matters because calling an empty std::function
    // throws, and a throw from a destructor ends the program.
    struct Hold {
      std::function<void()>& release;
      ~Hold() {
        if (release) release();
      }
    } hold{release};
    if (res.Files) {
      // A copy of the shared list, so adding uploads for this push does not change it for the next
      // one.
      std::vector<std::string> excluded = wpPushExclusions();
      if (!res.Uploads) excluded.push_back("wp-content/uploads");
      // The identity is production's. It serves the copy's tree as well, since both sites were
      // checked above to belong to the clone's account.
      const wpTreeOwner owner{prod.site->r->uid(), prod.site->r->gid(), prod.site->home(), prod.site->dom.Account};
      auto moved = wpPushTree(ctx, owner, copyFacts->Dir, prodFacts->Dir, excluded, on(p.Delete));
      if (!moved) return base::Fail(moved.error());
      res.FileCount = *moved;
      if (base::Error err = wpHandOverInstall(owner, prodFacts->Dir))
        res.Warnings.push_back("the pushed files could not all be given back to the account: " +
                               textfmt::shortErr(err));
    }
    if (!res.Tables.empty()) {
      // Read before the import, which may replace the options table and with it this value. If the
      // read fails, the restoring step below is skipped.
      auto before = prod.site->wp({"option", "get", "blog_public"});
      if (base::Error err = wpPushTables(ctx, *copy.site, *prod.site, res.Tables)) return base::Fail(err);
      // Runs after the import because the imported rows still carry the copy's address.
      auto lines = wpRewriteURLs(ctx, *prod.site, prodFacts->SiteURL, *copyFacts);
      if (!lines) return base::Fail(lines.error());
      res.Replacements = std::move(*lines);
      if (before) {
        const std::string was(base::ascii::TrimSpace(*before));
        auto after = prod.site->wp({"option", "get", "blog_public"});
        // If the options table was not pushed, the two values agree and nothing is written. If
        // production had "1" and the copy "0", the import leaves "0" and "1" is put back.
        if (after && base::ascii::TrimSpace(*after) != was) {
          if (auto put = prod.site->wp({"option", "update", "blog_public", was}); !put)
            res.Warnings.push_back("the copy's noindex setting came across with its options and could not be "
                                   "undone: kelvctl wp indexing " +
                                   clone.Source + " --state on (" + textfmt::shortErr(put.error()) + ")");
          else
            res.Hints.push_back("The copy is on noindex and production is not, so blog_public was put back to " + was +
                                " after the options landed.");
        }
      }
    }
  }

  if (base::Error err = appengine::appServeCurrentCode(ctx, prod.site->dom))
    res.Warnings.push_back(textfmt::shortErr(err) + "; production may answer from its old code for a while");
  appengine::appProbeResult probe = appengine::appSettledProbe(prodFacts->SiteURL);
  res.Status = probe.Status;
  // Status 0 and server errors draw the warning; a redirect or a 404 passes without one.
  if (probe.Status == 0 || probe.Status >= 500)
    res.Warnings.push_back(base::Sprintf("%s answers %d after the push. Put it back with: kelvctl wp restore %s",
                                         prodFacts->SiteURL, probe.Status, res.Snapshot));
  // Production's state after the push becomes the new reference, so the tables just overwritten do
  // not show up as drift next time. It stays unset when the checksums fail, and the push is still
  // recorded.
  std::optional<std::map<std::string, std::string>> baseline;
  if (auto sums = wpTableChecksums(prodFacts->DBName, {}))
    baseline = std::move(*sums);
  else
    res.Warnings.push_back("the drift baseline was not refreshed: " + textfmt::shortErr(sums.error()));
  const base::Time now = base::Time::Now().UTC();
  // Drift here is what was measured before the overwrite, so the record keeps which production
  // changes existed when the push went ahead.
  RecordPush(clone,
             WPPushRecord{.At = now,
                          .By = ctx.Actor,
                          .Files = res.Files,
                          .Tables = res.Tables,
                          .Snapshot = res.Snapshot,
                          .Drift = res.Drift,
                          .Forced = res.Forced,
                          .Status = res.Status},
             baseline, now);
  if (base::Error err = SaveWPClone(clone))
    res.Warnings.push_back("the push is done and was not recorded: " + textfmt::shortErr(err));

  // Refreshes production's stored card. The measuring is done before the registry update, whose
  // callback only looks the record up again and stores the card if it is still there. The result
  // is ignored, as a stale card does not undo a push.
  if (auto again = wp::wpSiteRecords(ctx, "", clone.Source)) {
    wp::WPCard card = wp::wpMeasure(ctx, *again->recs.front());
    (void)wp::wpRegistryUpdate([&](wp::WPRegistry& reg) -> base::Error {
      if (wp::WPRecord* stored = reg.Get(clone.Source)) wp::wpStoreCard(*stored, std::move(card));
      return {};
    });
  }
  ctx.Logf("pushed %s to %s", clone.Target, clone.Source);
  return res;
}

// Compares only and writes nothing. A missing baseline is an error here, whereas the push merely
// warns, because the comparison is the whole answer.
base::Result<WPDrift> wpDriftOp(opreg::Ctx&, const WPDriftParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto clone = wpRequireClone(p.Site, p.Account);
  if (!clone) return base::Fail(clone.error());
  WPDrift out{.Source = clone->Source,
              .Target = clone->Target,
              .Since = clone->BaselineAt,
              .Reason = clone->BaselineReason.empty() ? "clone" : clone->BaselineReason};
  if (clone->Baseline.empty())
    return base::Fail(opreg::Fail("conflict", "site",
                                  base::Sprintf("%s has no drift baseline, so there is nothing to compare against. "
                                                "Clone it again to take one: kelvctl wp clone %s --to %s --replace on",
                                                clone->Target, clone->Source, clone->Target)));
  auto sums = wpTableChecksums(clone->SourceDatabase, {});
  if (!sums) return base::Fail(sums.error());
  out.Changed = Drift(&*clone, *sums);
  // Tables measured now minus those changed: 11 measured and 2 changed gives 9. The floor at zero
  // covers a Changed list longer than the set of measured tables.
  out.Unchanged = std::max<int64_t>(0, static_cast<int64_t>(sums->size()) - static_cast<int64_t>(out.Changed.size()));
  return out;
}

// Source and Target follow the direction of the push, so Target is production. The plan, drift,
// hints and warnings print in both modes; the block of outcomes is left out of a dry run.
std::string WPPushResult::Text() const {
  std::string out = base::Sprintf("[kelvra] push %s → %s%s\n", Source, Target,
                                  DryRun ? " (dry run — nothing was changed)" : "");
  for (const std::string& line : Plan) out += "  " + line + "\n";
  if (!Drift.empty()) {
    out += base::Sprintf("\n  DRIFT — these tables changed on %s since the %s (%s):\n", Target, DriftReason,
                         textfmt::humanAge(DriftSince));
    for (const std::string& t : Drift) {
      const bool blocks = std::find(DriftBlocking.begin(), DriftBlocking.end(), t) != DriftBlocking.end();
      out += base::Sprintf("   %s %s\n", blocks ? "!" : " ", t);
    }
    if (!DriftBlocking.empty()) out += "    the ones marked ! are in this push and would be overwritten\n";
  }
  if (!DryRun) {
    if (!Snapshot.empty())
      out += base::Sprintf("  restore point %s  (kelvctl wp restore %s puts it all back)\n", Snapshot, Snapshot);
    if (Files) out += base::Sprintf("  pushed %s (%d)\n", Uploads ? "files including uploads" : "files", FileCount);
    if (!Tables.empty()) out += base::Sprintf("  pushed %d table(s): %s\n", Tables.size(), joined(Tables));
    if (!Skipped.empty()) out += base::Sprintf("  kept   %d table(s) on production: %s\n", Skipped.size(), joined(Skipped));
    for (const std::string& r : Replacements) out += "  urls   " + r + "\n";
    // Zero means that there was no answer to report; wpPushOp has already added a warning for it.
    if (Status != 0) out += base::Sprintf("  http   %s answers %d\n", Target, Status);
  }
  for (const std::string& h : Hints) out += "  · " + h + "\n";
  for (const std::string& w : Warnings) out += "  ! " + w + "\n";
  return textfmt::trimTrailingNewlines(std::move(out));
}

// Here the names follow the clone, the reverse of the push result: Source is production, where the
// changes happened, and Target is the copy.
std::string WPDrift::Text() const {
  std::string out = base::Sprintf("DRIFT %s (cloned from %s)\n", Target, Source);
  out += base::Sprintf("  measured against the %s of %s\n", Reason, textfmt::humanAge(Since));
  if (!Changed.empty()) {
    out += base::Sprintf("  %d table(s) changed on %s since then:\n", Changed.size(), Source);
    for (const std::string& t : Changed) out += "    " + t + "\n";
    out += base::Sprintf("  %d table(s) unchanged", Unchanged);
  } else {
    out += base::Sprintf("  nothing on %s has changed since; all %d table(s) match", Source, Unchanged);
  }
  return textfmt::trimTrailingNewlines(std::move(out));
}

}  // namespace kelvra::wpupdate
