/*
 * Brings one item of an account archive back into the live account, or reports it on a dry run.
 * backupRestoreItem takes the account's staging lock, opens the archive, waits one turn for the
 * node write lock unless the run is dry, and picks the restore function by kind. Those functions
 * share one path: find the item, measure it, describe it, stop there on a dry run, and otherwise
 * extract it into a staging directory and apply it from there. An itemRun carries node and account
 * through these steps; stillThere refreshes the account, and underNode guards the steps that
 * change the node's records.
 */
#include "archive/item_restore.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>

#include "account/cron.hpp"
#include "account/homefs.hpp"
#include "account/staging.hpp"
#include "archive/fdclose.hpp"
#include "archive/restore.hpp"
#include "archive/restore_steps.hpp"
#include "archive/safeguards.hpp"
#include "archive/writer.hpp"
#include "archive/written.hpp"
#include "base/ascii.hpp"
#include "base/cleanpath.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "dbserver/dbload.hpp"
#include "dns/model.hpp"
#include "homedoor/ascopy.hpp"
#include "homedoor/door.hpp"
#include "mailbox/maildb.hpp"
#include "mailbox/schema.hpp"
#include "opreg/failure.hpp"
#include "opreg/validator.hpp"
#include "state/domain.hpp"
#include "state/errors.hpp"
#include "state/scope.hpp"
#include "sys/account.hpp"
#include "sys/host.hpp"
#include "textfmt/text.hpp"
#include "zone/provider.hpp"
#include "zone/zone_import.hpp"
#include "zone/zone_ops.hpp"

namespace kelvra::archive {

namespace {

std::string human(int64_t n) { return textfmt::humanBytes(n); }

// The item's one staging directory with the entries `select` takes,
// removed when the restore ends whichever way.
struct stagedItem {
  itemStageDir stage;
  ~stagedItem() {
    // `remove` is empty until stageInto has moved a directory in. Calling an empty std::function
    // throws, and a throw out of a destructor ends the process, so it is tested first.
    if (stage.remove) stage.remove();
  }
};

// Its links are judged by where they point once restored (homeLinks); those
// left out become warnings of `res`.
base::Error stageInto(stagedItem& s, const itemArchive& a, const std::string& account, const std::string& kind,
                      const entrySelector& select, ItemRestoreResult& res) {
  auto st = itemStage(account, kind);
  if (!st) return st.error();
  // The directory belongs to `s` before anything is extracted into it, so an extraction that fails
  // halfway is still removed when the caller returns.
  s.stage = std::move(*st);
  homeLinks links{.home = "/home/" + account};
  base::Error err = extractSelected(a.Path, s.stage.Dir, select, &links);
  for (std::string& w : links.leftOut) res.Warnings.push_back(std::move(w));
  return err;
}

// A self-service restore never reaches a domain that another account holds
// on this node.
base::Error refuseOthersDomain(const std::string& domain, const std::string& account) {
  // The record is looked up by the lower-case name, so Example.ORG and example.org lead to the
  // same owner. Callers ask twice, early and again under the node write lock, because a domain can
  // change hands in between.
  auto d = state::LoadDomain(base::ascii::ToLower(domain));
  if (d && d->Account != account)
    return opreg::Fail("forbidden", "name", base::Sprintf("%s belongs to another account on this node", domain));
  return {};
}

// The item appended to the result: a restore (or its dry run) that went through.
base::Error settled(ItemRestoreResult& res, RestoredItem item) {
  res.Items.push_back(std::move(item));
  return {};
}

// The first of the manifest's `list` whose key equals `name` ignoring case.
template <class T, class Key>
const T* findFold(const std::vector<T>& list, Key key, std::string_view name) {
  // The result points into `list`, so it is valid only while the archive's manifest is. Callers go
  // on with the name as the manifest spells it, not as it was typed. A key function must return a
  // reference, as the lambdas here spell out, or each comparison would copy a string.
  for (const T& x : list)
    if (base::ascii::EqualFold(key(x), name)) return &x;
  return nullptr;
}

// A measured archive file the manifest names: not found is invalid_archive.
base::Result<subtreeMeasure> measureListed(const itemArchive& a, const std::string& item, const std::string& entry) {
  auto m = measureSubtree(a.Path, entry);
  if (!m) return base::Fail(m.error());
  if (!m->Found)
    return base::Fail(opreg::Fail("invalid_archive", "name",
                                  base::Sprintf("the backup lists %s but carries no %s", item, entry)));
  return m;
}

// The start of a copy into her home: the testing hook, then the account
// read again, as she may have gone while her item was read and staged.
base::Error beginCopy(itemRun& run) {
  if (itemCopyHook()) itemCopyHook()();
  return run.stillThere();
}

}  // namespace

// ---- the run -------------------------------------------------------------------------------------

std::function<void()>& itemCopyHook() {
  // One hook for the whole process, handed out by reference so that a test can assign to it and
  // clear it again.
  static std::function<void()> hook;
  return hook;
}

// Loads the account again by name and compares it with the one the run began with. Callers use it
// after slow work and before the first write that depends on the account.
base::Error itemRun::stillThere() {
  const std::string user = account.Username;
  auto gone = [&] {
    return opreg::Fail("not_found", "account",
                       base::Sprintf("account %s was removed while this restore ran; the item was not restored", user));
  };
  auto again = state::LoadAccount(user);
  // Only a missing account is reported as removed. Another load error is passed on as it is, since
  // it does not say that the account is gone.
  if (!again) return base::Is(again.error(), state::ErrNotFound) ? gone() : again.error();
  // The name alone proves nothing: an account removed and created again under the same name loads
  // without error, but carries another CreatedAt. Without this test the old owner's data would go
  // to the new one.
  if (again->CreatedAt != account.CreatedAt) return gone();
  if (selfService)
    if (auto scope = state::scopeAccount(ctx, user); !scope) return scope.error();
  // Replaced only once the checks have passed, so a failed call leaves the run as it was. Later
  // steps, such as the State test for a mailbox, then see the fresh values.
  account = std::move(*again);
  return {};
}

base::Error itemRun::underNode(const std::function<base::Error()>& steps, base::Duration wait) {
  // `steps` runs only when stillThere passes, so it may take run.account as current. What was
  // checked about the node before the lock has to be checked again inside `steps`, because the
  // wait for the lock can be long.
  return underNodeLock(ctx, "backup.restore.item", node, wait)([&]() -> base::Error {
    if (base::Error err = stillThere()) return err;
    return steps();
  });
}

// ---- selectors and paths -------------------------------------------------------------------

std::vector<std::string> ancestorsWithin(const std::string& base, const std::string& path) {
  // Works on the text of the paths and does not touch the disk. With base /home/ann and path
  // /home/ann/a/b/c.txt the relative path is a/b/c.txt, and the result is /home/ann/a, then
  // /home/ann/a/b.
  std::error_code ec;
  const std::filesystem::path rel = std::filesystem::path(path).lexically_relative(base);
  std::vector<std::string> out;
  const std::string r = rel.generic_string();
  // A path outside the base gives a relative path such as ../bob, and two paths that cannot be
  // related give an empty one. Both yield an empty list, not directories outside the base.
  if (rel.empty() || r.starts_with("..")) return out;
  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos <= r.size()) {
    const size_t slash = r.find('/', pos);
    parts.push_back(r.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos));
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  std::string at = base;
  // The loop stops before the last part, which is the path itself. When path and base are equal
  // the one part is ".", and the list stays empty.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i].empty() || parts[i] == ".") continue;
    at += "/" + parts[i];
    out.push_back(at);
  }
  return out;
}

// The returned function keeps its own copy of the cleaned entry, so it may outlive the argument.
// Names are cleaned as well, so that both sides are compared in the same form.
entrySelector subtreeSelector(const std::string& entry) {
  const std::string e = base::CleanPath(entry);
  return [e](std::string_view name) {
    const std::string n = base::CleanPath(name);
    // The slash test keeps siblings out. For the entry home/docs, nine characters long,
    // home/docs/a.txt has '/' at index 9 and is taken, while home/docs2/a.txt has '2' there and is
    // not. The last test works the other way round: home is taken because the entry has '/' at
    // index 4.
    if (n == e || (n.size() > e.size() && n.starts_with(e) && n[e.size()] == '/')) return true;
    // The directories leading to the entry.
    return n != "." && n != "/" && e.size() > n.size() && e.starts_with(n) && e[n.size()] == '/';
  };
}

// Meant for items that are one file in the archive: the dump, the zone file and the crontab. Given
// a directory it would select the bare directory without its contents.
entrySelector exactSelector(const std::string& entry) {
  const std::string e = base::CleanPath(entry);
  return [e](std::string_view name) { return base::CleanPath(name) == e; };
}

base::Result<itemStageDir> itemStage(const std::string& account, const std::string& kind) {
  const base::Time now = base::Time::Now().UTC();
  // Milliseconds within the second: nanoseconds 5123456789 become 5123 ms, and the remainder is
  // 123, written as ".123Z". As one archive job of an account runs at a time, the stamp only has
  // to tell successive restores of a kind apart.
  const int64_t ms = (now.UnixNano() / 1000000) % 1000;
  const std::string stamp = now.Format("20060102T150405") + base::Sprintf(".%03dZ", ms);
  const std::string dir = paths::At(kRestoreDir) + "/" + base::Sprintf("item-%s-%s-%s", account, kind, stamp);
  if (base::Error err = base::MkdirAll(dir, 0700)) return base::Fail(err);
  // The path is captured by value because the function is called long after this one has returned.
  return itemStageDir{.Dir = dir, .remove = [dir] { removeStage(dir); }};
}

// ---- home items --------------------------------------------------------------------------------

base::Error restoreHomeItem(itemRun& run, const itemArchive& a, const std::string& kind, const std::string& name,
                            bool dryRun, ItemRestoreResult& res) {
  // Restores a file or a directory. Everything up to the dry-run return only reads; after it come
  // staging, the check that the account still stands, the parent directories and the copy, in that
  // order.
  const std::string user = run.account.Username;
  const std::string rel = itemRelPath(name);
  if (rel.empty())
    return opreg::Fail("invalid_parameter", "name",
                       base::Sprintf("the whole home directory is not an item — restore the account (kelvctl backup "
                                     "restore account %s) or name a path inside it",
                                     user));
  // Home entries lie under home/ in the archive without the account name: docs/a.txt of account
  // ann is home/docs/a.txt there and /home/ann/docs/a.txt as the target.
  const std::string entry = "home/" + rel;
  auto m = measureSubtree(a.Path, entry);
  if (!m) return m.error();
  if (!m->Found)
    return opreg::Fail("not_found", "name",
                       base::Sprintf("%s is not in this backup (kelvctl backup items %s --path %s)", rel, user,
                                     relParent(rel)));
  // The kind must match what the archive holds, so that someone asking for a file does not
  // overwrite a whole tree that happens to have that name.
  if (m->Dir && kind == "file")
    return opreg::Fail("invalid_parameter", "kind", base::Sprintf("%s is a directory in this backup — use --kind dir", rel));
  if (!m->Dir && kind == "dir")
    return opreg::Fail("invalid_parameter", "kind", base::Sprintf("%s is a file in this backup — use --kind file", rel));
  const std::string target = "/home/" + user + "/" + rel;
  const std::string live = paths::At(target);
  const itemState s = pathState(target);
  std::string detail = base::Sprintf("%d file(s), %s", m->Files, human(m->Bytes));
  if (s.Exists) {
    // The file itself, reached through the home door: a link there tells
    // nothing of what it points at.
    auto now = homedoor::LstatIn(paths::At("/home/" + user), rel);
    // For a single file both sizes are known, so the text is written anew as "new size; replaces
    // the old size". For a directory, or when the live file cannot be examined, a note is added to
    // the count and size already there.
    if (!m->Dir && now)
      detail = base::Sprintf("%s; replaces the %s that is there now", human(m->Bytes), human(now->st_size));
    else
      detail += m->Dir ? "; replaces what is there now (files added since the backup are kept)"
                       : "; replaces what is there now";
  }
  RestoredItem item{.Kind = kind, .Name = rel, .Action = s.Action, .Detail = detail, .Target = target,
                    .Bytes = m->Bytes, .Files = m->Files};
  if (dryRun) return settled(res, std::move(item));
  // Declared before the descriptor into it, and so destroyed after it: the descriptor is closed
  // first, then the directory is removed. The other restore functions keep the same order.
  stagedItem staged;
  if (base::Error err = stageInto(staged, a, user, kind, subtreeSelector(entry), res)) return err;
  if (base::Error err = beginCopy(run)) return err;
  // Looked up after beginCopy, so that the uid and gid are those of the account just confirmed.
  auto ids = sys::userIDs(user);
  if (!ids) return ids.error();
  // An item directly in the home has the parent "." and needs no directory made. Trouble with the
  // parents below is only a warning here, and the copy itself then decides whether the restore
  // succeeds.
  const std::string home = paths::At("/home/" + user);
  // The directories between the home and the item are the account's: made
  // or handed over without following a link out of the home, before the
  // copy (which runs as the account and needs them).
  if (const std::string parent = relParent(rel); parent != ".")
    if (base::Error err =
            account::ensureDirBeneath(home, parent, ids->uid, ids->gid, 0, account::OwnScope::ownWholePath))
      res.Warnings.push_back("ownership above " + target + ": " + textfmt::firstLine(err.Message()));
  // Opened at the stage's home directory, not at the item, because `rel` names the item on both
  // sides: docs/a.txt is read below this directory and written below the account's home.
  auto src = openStagedDir(staged.stage.Dir, "home");
  if (!src) return src.error();
  fdCloser closeSrc{*src};
  run.ctx.Logf("restoring %s into %s", rel, home + "/");
  if (base::Error err = homedoor::CopyAsAccount(*src, home, user, *ids, rel)) return err;
  return settled(res, std::move(item));
}

// ---- databases --------------------------------------------------------------------------------

base::Error restoreDatabaseItem(itemRun& run, const itemArchive& a, const std::string& name, bool dryRun,
                                ItemRestoreResult& res) {
  // Works in two phases: the dump is loaded without holding the node, as that takes as long as the
  // database is big, and then the users and grants are restored under the node write lock. An
  // error in the second phase leaves the loaded tables in place, since nothing here undoes the
  // load.
  opreg::Ctx& ctx = run.ctx;
  const std::string user = run.account.Username;
  const AccountMetaDatabase* d =
      findFold(a.Meta.Databases, [](const AccountMetaDatabase& x) -> const std::string& { return x.Name; }, name);
  if (!d)
    return opreg::Fail("not_found", "name",
                       base::Sprintf("this backup holds no database %q (kelvctl backup items %s --kind database)", name,
                                     user));
  // Reads run.node at the moment of each call, so the same lambda serves for the early refusal and
  // for the repeated check under the lock.
  auto noRole = [&]() -> base::Error {
    if (run.node.HasRole("db")) return {};
    return opreg::Fail("role_required", "",
                       base::Sprintf("this node has no database role, so %s cannot be loaded here", d->Name));
  };
  if (base::Error err = noRole()) return err;
  auto m = measureListed(a, d->Name, d->Dump);
  if (!m) return m.error();
  const itemState s = databaseState(d->Name);
  std::string detail = base::Sprintf("%s dump, %d database user(s)", human(m->Bytes),
                                     static_cast<int64_t>(d->Users.size()));
  if (s.Exists) detail += "; replaces the tables that are there now";
  const std::string target = "database " + d->Name;
  RestoredItem item{.Kind = "database", .Name = d->Name, .Action = s.Action, .Detail = detail, .Target = target,
                    .TargetMsg = opreg::Message{.Key = "backup.item.target.database", .Args = {{"name", d->Name}},
                                                .Text = target},
                    .Bytes = m->Bytes};
  if (dryRun) return settled(res, std::move(item));
  stagedItem staged;
  if (base::Error err = stageInto(staged, a, user, "database", exactSelector(d->Dump), res)) return err;
  auto fd = openStaged(staged.stage.Dir, d->Dump);
  if (!fd) return fd.error();
  fdCloser dump{*fd};
  // The dump loads through the login limited to its database, beside the
  // node write lock: whoever wrote the archive, the dump is an account's text.
  {
    if (base::Error err = run.stillThere()) return err;
    // Has to be created before the load, as its After call below is the other half of the pair.
    // After is called before `err` is looked at, so it also runs when the load failed part of the
    // way.
    auto watch = dbserver::outsideWatch::Before(d->Name);
    if (!watch) return watch.error();
    // Hands the descriptor over and leaves -1 behind. Otherwise `dump` would close the same number
    // a second time, when it might already stand for another open file.
    const int in = std::exchange(dump.fd, -1);  // the loaders close it
    loadedDefiners definers{.owners = archivedLogins(*d)};
    // When the archive's claims count as the account's own, in a self-service restore or from a
    // file the node did not write, the load is also given the account name. A node-written archive
    // restored by an operator takes the other loader.
    base::Error err = run.accountsOwn() ? loadDumpAsOwner(d->Name, user, in, true, &definers)
                                        : loadDumpRestricted(d->Name, in, true, &definers);
    watch->After(ctx, res.Warnings);
    if (err) return err;
    ctx.Logf("database %s loaded (%s)", d->Name, human(m->Bytes));
    definers.tell(ctx, res.Warnings);
  }
  base::Error err = run.underNode([&]() -> base::Error {
    if (base::Error err = noRole()) return err;
    // restoreDBUser reports into the result type of a whole-account restore, so a local one
    // collects its notes and only the warnings are carried over. With no users in the manifest the
    // loop does nothing and the step succeeds.
    AccountRestoreResult users;
    for (const AccountMetaDBUser& u : d->Users)
      restoreDBUser(u.User, u.Host, u.CreateUser, u.Grants, user,
                    {.SelfService = run.selfService, .Untrusted = run.untrusted}, users);
    res.Warnings.insert(res.Warnings.end(), users.Warnings.begin(), users.Warnings.end());
    return {};
  });
  if (err) return err;
  return settled(res, std::move(item));
}

// ---- mailboxes ------------------------------------------------------------------------------------

base::Error restoreMailboxItem(itemRun& run, const itemArchive& a, const std::string& name, bool dryRun,
                               ItemRestoreResult& res) {
  // Copies the mail first and writes the database row last, so a copy that fails leaves the
  // existing row as it was. The copy runs without the node write lock; only the row needs it.
  opreg::Ctx& ctx = run.ctx;
  const std::string user = run.account.Username;
  const std::string address = base::ascii::ToLower(base::ascii::TrimSpace(name));
  const AccountMetaMailbox* mb =
      findFold(a.Meta.Mailboxes, [](const AccountMetaMailbox& x) -> const std::string& { return x.Address; }, address);
  if (!mb)
    return opreg::Fail("not_found", "name",
                       base::Sprintf("this backup holds no mailbox %q (kelvctl backup items %s --kind mailbox)", address,
                                     user));
  // Asked again under the node write lock: the domain or the role may have
  // gone meanwhile.
  auto refused = [&]() -> base::Error {
    // Ownership of the domain is asked only when the archive's claims count as the account's own;
    // an operator restoring from an archive the node wrote is not held to it.
    if (run.accountsOwn())
      if (base::Error err = refuseOthersDomain(mb->Domain, user)) return err;
    if (!run.node.HasRole("mail"))
      return opreg::Fail("role_required", "",
                         base::Sprintf("this node has no mail role, so %s cannot be restored here", mb->Address));
    return {};
  };
  if (base::Error err = refused()) return err;
  // Both names come from the archive and become directories in the path below. A local part such
  // as ../x would lead out of the domain's directory, so this test must stay ahead of `rel`.
  if (!validDomainName(mb->Domain) || !onePathComponent(mb->LocalPart))
    return opreg::Fail("invalid_archive", "name",
                       base::Sprintf("the mailbox %s in this backup has a domain or local part that cannot name a "
                                     "directory",
                                     mb->Address));
  const std::string rel = "imap/" + mb->Domain + "/" + mb->LocalPart;
  const std::string target = "/home/" + user + "/" + rel;
  // Stays at its default, with Found false, when the manifest names no maildir. A maildir that is
  // named but absent from the archive ends up the same way: only the row is restored. A missing
  // database dump, by contrast, is refused.
  subtreeMeasure m;
  if (!mb->Maildir.empty()) {
    auto got = measureSubtree(a.Path, mb->Maildir);
    if (!got) return got.error();
    m = *got;
  }
  const itemState s = mailboxState(mb->Address);
  std::string detail = "the mailbox row only — this backup carries no maildir for it";
  if (m.Found) {
    detail = base::Sprintf("%d message file(s), %s, password hash preserved", m.Files, human(m.Bytes));
    if (s.Exists) detail += "; mail added since the backup is kept";
  }
  RestoredItem item{.Kind = "mailbox", .Name = mb->Address, .Action = s.Action, .Detail = detail, .Target = target,
                    .Bytes = m.Bytes, .Files = m.Files};
  if (dryRun) return settled(res, std::move(item));
  if (m.Found) {
    stagedItem staged;
    if (base::Error err = stageInto(staged, a, user, "mailbox", subtreeSelector(mb->Maildir), res)) return err;
    if (base::Error err = beginCopy(run)) return err;
    // Unlike for a home item, failing to make the directories ends the restore here, before any
    // mail is copied and before the row could point at a maildir that does not exist.
    auto ids = sys::userIDs(user);
    if (!ids) return ids.error();
    // The maildir and the directories above it are made (0700, the
    // account's) without following a link out of the home, before anything
    // is copied; the copy runs as the account.
    if (base::Error err = account::ensureDirBeneath(paths::At("/home/" + user), rel, ids->uid, ids->gid, 0700,
                                                    account::OwnScope::ownNewOnly))
      return base::Errorf("%s: %w", paths::At(target), err);
    // Opened at the maildir itself, so its contents go straight into the target and the copy needs
    // no relative path.
    auto src = openStagedDir(staged.stage.Dir, mb->Maildir);
    if (!src) return src.error();
    fdCloser closeSrc{*src};
    ctx.Logf("restoring the maildir of %s into %s", mb->Address, target);
    if (base::Error err = homedoor::CopyAsAccount(*src, paths::At(target), user, *ids)) return err;
  }
  // The row, from the account as it stands under the lock (a suspended one
  // gets its mailbox back inactive).
  base::Error err = run.underNode([&]() -> base::Error {
    if (base::Error err = refused()) return err;
    if (base::Error err = mailbox::mailDBEnsure()) return err;
    // Looked up again, because the earlier ids exist only in the branch that copied mail, and
    // because the row must carry the ids of the account as confirmed under the lock.
    auto ids = sys::userIDs(user);
    if (!ids) return ids.error();
    auto q = [](std::string_view v) { return mailbox::mailStr(v); };
    // Both must hold: a mailbox that was active in the backup is written with "0" while the
    // account's state is anything other than "active", and one inactive in the backup stays so.
    const bool active = mb->Active && run.account.State == "active";
    // Text values pass through q for quoting, and numbers are turned to text directly. The values
    // follow the order of the first column list. The last list names what is updated when the
    // email already exists, so a new column belongs in all three.
    const std::string sql = mailbox::mailUpsert(
        "mailboxes",
        {"email", "local_part", "domain", "account", "password", "home", "uid", "gid", "quota_bytes", "active"},
        {q(mb->Address), q(mb->LocalPart), q(mb->Domain), q(user), q(mb->PasswordHash), q(paths::At(target)),
         std::to_string(ids->uid), std::to_string(ids->gid), std::to_string(mb->QuotaBytes), active ? "1" : "0"},
        {"email"}, {"local_part", "domain", "account", "password", "home", "uid", "gid", "quota_bytes", "active"});
    return mailbox::mailExec(sql);
  });
  if (err) return err;
  return settled(res, std::move(item));
}

// ---- zones -------------------------------------------------------------------------------------------

base::Error restoreZoneItem(itemRun& run, const itemArchive& a, const std::string& name, bool dryRun,
                            ItemRestoreResult& res) {
  opreg::Ctx& ctx = run.ctx;
  // Brings the name to one form: " Example.ORG. " becomes example.org. One final dot is dropped,
  // so a lone "." becomes empty and is answered as a domain the backup does not hold.
  std::string zone(base::ascii::TrimSpace(name));
  if (zone.ends_with('.')) zone.pop_back();
  zone = base::ascii::ToLower(zone);
  const std::string& user = a.Meta.Account.Username;
  const AccountMetaDomain* d =
      findFold(a.Meta.Domains, [](const AccountMetaDomain& x) -> const std::string& { return x.Name; }, zone);
  if (!d)
    return opreg::Fail("not_found", "name",
                       base::Sprintf("this backup holds no domain %q (kelvctl backup items %s --kind zone)", zone,
                                     user));
  auto othersDomain = [&]() -> base::Error {
    return run.accountsOwn() ? refuseOthersDomain(zone, res.Account) : base::Error{};
  };
  if (base::Error err = othersDomain()) return err;
  // Tested before the missing zone file, so that a domain whose records live in a parent zone gets
  // the answer that names the parent, not a complaint about the archive.
  if (!d->ZoneInParent.empty())
    return opreg::Fail("invalid_parameter", "name",
                       base::Sprintf("%s has no zone of its own: its records live in %s — restore that zone instead",
                                     zone, d->ZoneInParent));
  if (d->ZoneFile.empty())
    return opreg::Fail("invalid_archive", "name", base::Sprintf("this backup carries no zone file for %s", zone));
  auto noRole = [&]() -> base::Error {
    if (run.node.HasRole("dns")) return {};
    return opreg::Fail("role_required", "", base::Sprintf("this node has no dns role, so %s cannot be published here", zone));
  };
  if (base::Error err = noRole()) return err;
  auto m = measureListed(a, zone, d->ZoneFile);
  if (!m) return m.error();
  const std::string target = "zone " + zone;
  RestoredItem item{.Kind = "zone", .Name = zone, .Target = target,
                    .TargetMsg = opreg::Message{.Key = "backup.item.target.zone", .Args = {{"zone", zone}},
                                                .Text = target},
                    .Bytes = m->Bytes};
  // Called for the dry run and again under the lock, where the zone may have appeared or gone
  // meanwhile. It sets Detail from the start each time, so the second call does not add to the
  // first text.
  auto describe = [&](const itemState& s) {
    item.Action = s.Action;
    item.Detail = "from " + d->ZoneFile;
    if (s.Exists)
      item.Detail += "; the archived records replace the live ones (the SOA and the apex NS stay this node's)";
  };
  describe(zoneState(ctx, zone));
  if (dryRun) return settled(res, std::move(item));
  stagedItem staged;
  if (base::Error err = stageInto(staged, a, user, "zone", exactSelector(d->ZoneFile), res)) return err;
  auto fd = openStaged(staged.stage.Dir, d->ZoneFile);
  if (!fd) return fd.error();
  // Must stay open until the node step has ended: the path below names this descriptor by number,
  // and that number means nothing, or another file, once it is closed.
  fdCloser closeFd{*fd};
  // The zone readers are given the file already opened without links.
  const std::string file = "/proc/self/fd/" + std::to_string(*fd);
  base::Error err = run.underNode([&]() -> base::Error {
    if (base::Error err = othersDomain()) return err;
    if (base::Error err = noRole()) return err;
    // Whether the zone is there now decides between adding and replacing.
    const itemState s = zoneState(ctx, zone);
    describe(s);
    // A zone that is not there is created from the whole file, and the item keeps the text that
    // describe gave it. The filtering below applies only when a live zone already has its own SOA
    // and name servers.
    if (!s.Exists) {
      auto added = zone::dnsZoneAdd(ctx, {.Domain = zone, .ImportFile = file});
      if (!added) return added.error();
      return {};
    }
    auto backend = zone::providerForZone(ctx, zone);
    if (!backend) return backend.error();
    zone::rememberZoneID(backend->provider.get(), backend->binding ? &*backend->binding : nullptr);
    auto sets = zone::importFromFile(file, zone);
    if (!sets) return sets.error();
    const std::string apex = zone + ".";
    std::vector<dns::RRSet> kept;
    for (dns::RRSet& set : *sets) {
      // The dot is added to a copy for the comparison only; the record set keeps its name as read.
      // For example.org the SOA and the NS sets named example.org or example.org. are dropped,
      // while an NS set of sub.example.org, a delegation, is kept along with the other types.
      std::string owner = set.Name;
      if (!owner.ends_with('.')) owner += ".";
      if (set.Type == "SOA" || (set.Type == "NS" && base::ascii::EqualFold(owner, apex))) continue;
      kept.push_back(std::move(set));
    }
    // A file with nothing but an SOA and the apex NS leaves no sets. It is refused before Apply,
    // so the provider is not asked to put an empty list in place of the live records.
    if (kept.empty())
      return opreg::Fail("invalid_archive", "name",
                         base::Sprintf("the archived zone file for %s holds no records to restore", zone));
    if (auto ok = backend->provider->Apply(zone, kept); !ok) return ok.error();
    ctx.Logf("zone %s: %d record set(s) restored from %s", zone, static_cast<int64_t>(kept.size()), d->ZoneFile);
    // The records are already in place by now, so a notify that fails is told as a warning and
    // does not turn the restore into an error.
    if (backend->provider->SupportsNotify())
      if (auto ok = backend->provider->Notify(zone); !ok)
        res.Warnings.push_back("notify: " + textfmt::firstLine(ok.error().Message()));
    item.Detail = base::Sprintf("%d record set(s) from %s", static_cast<int64_t>(kept.size()), d->ZoneFile);
    return {};
  });
  if (err) return err;
  return settled(res, std::move(item));
}

// ---- the crontab ------------------------------------------------------------------------------------

base::Error restoreCronItem(itemRun& run, const itemArchive& a, bool dryRun, ItemRestoreResult& res) {
  // The manifest's Cron is the path of the crontab inside the archive, and an empty one means the
  // backup has none. A path with no entry behind it is a different answer, invalid_archive.
  opreg::Ctx& ctx = run.ctx;
  const std::string user = run.account.Username;
  if (a.Meta.Cron.empty())
    return opreg::Fail("not_found", "name", base::Sprintf("this backup holds no crontab for %s", user));
  auto m = measureSubtree(a.Path, a.Meta.Cron);
  if (!m) return m.error();
  if (!m->Found)
    return opreg::Fail("invalid_archive", "name",
                       base::Sprintf("the backup lists a crontab but carries no %s", a.Meta.Cron));
  const itemState s = cronState(user);
  std::string detail = human(m->Bytes);
  if (s.Exists) detail += "; replaces the crontab that is there now";
  const std::string target = "crontab of " + user;
  RestoredItem item{.Kind = "cron", .Name = user, .Action = s.Action, .Detail = detail, .Target = target,
                    .TargetMsg = opreg::Message{.Key = "backup.item.target.crontab", .Args = {{"user", user}},
                                                .Text = target},
                    .Bytes = m->Bytes};
  if (dryRun) return settled(res, std::move(item));
  stagedItem staged;
  if (base::Error err = stageInto(staged, a, user, "cron", exactSelector(a.Meta.Cron), res)) return err;
  auto fd = openStaged(staged.stage.Dir, a.Meta.Cron);
  if (!fd) return fd.error();
  fdCloser closeFd{*fd};
  // The crontab is already extracted and open here, so the node is held only for the installation.
  // ensureCron comes first, and its failure leaves the account's crontab untouched.
  base::Error err = run.underNode([&]() -> base::Error {
    if (base::Error err = account::ensureCron(ctx)) return err;
    return installCrontab(user, *fd);
  });
  if (err) return err;
  ctx.Logf("crontab of %s restored", user);
  return settled(res, std::move(item));
}

// ---- the operation ----------------------------------------------------------------------------------

base::Result<ItemRestoreResult> backupRestoreItem(opreg::Ctx& ctx, const BackupItemRestoreParams& p) {
  // The order matters: rights and reach of the account are settled first, then the staging lock is
  // taken, then the archive is opened, and only then is the node write lock asked for.
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto scope = state::scopeAccount(ctx, p.Account);
  if (!scope) return base::Fail(scope.error());
  const std::string name(base::ascii::TrimSpace(p.Name));
  // Asked of every kind, so a crontab restore needs a name too, although restoreCronItem is not
  // given it.
  if (name.empty())
    return base::Fail(opreg::Fail("parameter_required", "name", "name the item: --name <path|database|address|zone>"));
  // Her archive jobs one at a time, this one to its end: taken before the
  // node write lock is ever asked for.
  auto held = account::lockPresentStaging(scope->Account.Username);
  // Held by this local until the function returns. As it is declared before the archive and the
  // run, it is released after both are gone.
  if (!held) return base::Fail(held.error());
  // Node and account are moved out of `scope`, so `scope` must not be read after this; the lock
  // above needed the user name from it first.
  itemRun run{.ctx = ctx, .node = std::move(scope->Node), .account = std::move(scope->Account),
              .selfService = !state::ActorUser(ctx.Actor).empty()};
  auto a = openItemArchive(ctx, run.account, p.From, p.File);
  if (!a) return base::Fail(a.error());
  // A file the node did not write (or she may change) is hers: what it says
  // of databases, logins and grants is checked as in her own restore.
  if (!p.File.empty() && !run.selfService && !nodeWroteArchive(*a->held, run.account.Username, p.File)) {
    // Reached only for an archive given as a file. It has to be set before the item is restored,
    // because the restore functions read it through accountsOwn to choose their checks and the
    // dump loader.
    run.untrusted = true;
    logAccountsOwnArchive(ctx, p.File, run.account.Username);
  }
  ItemRestoreResult res{.Account = run.account.Username, .Source = a->Source, .SnapshotID = a->Snapshot,
                        .DryRun = p.DryRun};
  // A first turn under the node write lock before anything of hers is
  // written: a removal of her account or a domain that holds the node now is
  // waited for (and the account read again), and one that comes later finds
  // her staging lock taken and refuses while this restore runs. Nothing is
  // done yet: the turn waits as long as the caller waits for the node.
  if (!p.DryRun)
    if (base::Error err = run.underNode([] { return base::Error{}; }, lifecycle::firstTurnWait(ctx)))
      return base::Fail(err);
  base::Error err;
  // Both kinds go to one function, which compares the kind asked for with what the archive holds.
  // The kind cron alone is called without the name.
  if (p.Kind == "file" || p.Kind == "dir")
    err = restoreHomeItem(run, *a, p.Kind, name, p.DryRun, res);
  else if (p.Kind == "database")
    err = restoreDatabaseItem(run, *a, name, p.DryRun, res);
  else if (p.Kind == "mailbox")
    err = restoreMailboxItem(run, *a, name, p.DryRun, res);
  else if (p.Kind == "zone")
    err = restoreZoneItem(run, *a, name, p.DryRun, res);
  else if (p.Kind == "cron")
    err = restoreCronItem(run, *a, p.DryRun, res);
  else
    err = opreg::Fail("invalid_parameter", "kind",
                      base::Sprintf("%q is not an item kind; the six are file, dir, database, mailbox, zone, cron",
                                    p.Kind));
  // On an error `res` is dropped together with the warnings gathered so far; the caller sees them
  // only when the restore went through.
  if (err) return base::Fail(err);
  return res;
}

// Builds the plain-text report: a heading, one or two lines for an item, then the warnings. The
// final newline is stripped, so the caller adds its own.
std::string ItemRestoreResult::Text() const {
  std::string out = base::Sprintf("restore item(s) of %s from %s", Account, Source);
  if (DryRun) out += " (dry run — nothing was written)";
  out += "\n";
  for (const RestoredItem& it : Items) {
    // The columns are padded, not cut: a name longer than 40 characters pushes the rest of its
    // line to the right. The target goes on a second line behind an empty nine-character column,
    // which places it directly under the name.
    out += base::Sprintf("  %-9s %-40s %-12s %s", it.Kind, it.Name, it.Action, it.Detail) + "\n";
    if (!it.Target.empty()) out += base::Sprintf("  %-9s %s", "", it.Target) + "\n";
  }
  for (const std::string& w : Warnings) out += "warning: " + w + "\n";
  while (out.ends_with('\n')) out.pop_back();
  return out;
}

}  // namespace kelvra::archive
