/*
 * Turns the five mailbox operations into SQL on the mail database and directory work in the owning
 * account's home. The four mutating ones begin in target(), which passes the root and role gate
 * and yields the normalised address that every later query uses as its key. Adding runs its checks
 * first, then makes the directories, inserts the row and re-renders the spam filter; removing
 * deletes the rows, re-renders and then purges if asked. Listing needs just the role gate and
 * weighs homes on disk as it builds its rows. Errors travel back as Results, and the Text methods
 * format the replies for people.
 */
#include "mail/mailbox.hpp"

#include <unistd.h>

#include "account/homefs.hpp"
#include "account/tree.hpp"
#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "base/strconv.hpp"
#include "db/client.hpp"
#include "homedoor/door.hpp"
#include "homedoor/weigh.hpp"
#include "mail/mail_filter.hpp"
#include "mailbox/mail_role.hpp"
#include "mailbox/maildb.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"
#include "sys/account.hpp"
#include "sys/run.hpp"
#include "textfmt/text.hpp"

namespace kelvra::mail {

namespace {

using mailbox::mailStr;

// Printed after a generated password. The database receives just the hash, so the reply is the one
// place where the plain text appears.
constexpr const char* kStoreNote = "  (store this password — it is not saved anywhere)";

// The node record of the root and role gate, then the address split and
// normalised; a quota, when given, is checked before the address.
struct Target {
  // Kept so that mailboxRemove can hand it to applyMailFilter without loading the node again.
  state::NodeState node;
  mailbox::Address address;
  // Rebuilt from the split parts rather than copied from the input, so lookups and inserts agree
  // on one spelling.
  std::string email;
};
base::Result<Target> target(std::string_view address, const int64_t* quotaMB = nullptr) {
  auto node = mailbox::requireMailRoot();
  if (!node) return base::Fail(node.error());
  // A pointer rather than a number, because 0 is a valid quota: null means the operation has no
  // quota parameter, as in remove and password.
  if (quotaMB)
    if (base::Error err = checkQuotaMB(*quotaMB)) return base::Fail(err);
  auto a = mailbox::splitAddress(address);
  if (!a) return base::Fail(a.error());
  std::string email = a->local + "@" + a->domain;
  return Target{std::move(*node), std::move(*a), std::move(email)};
}

// The first row of the query for one address, or not_found.
base::Result<std::vector<std::string>> mailboxRow(std::string_view columns, const std::string& email) {
  // The column list goes into the SQL unquoted, so callers must pass fixed text; the address is
  // quoted by mailStr.
  auto rows = mailbox::mailRows(base::Sprintf("SELECT %s FROM mailboxes WHERE email=%s;", columns, mailStr(email)));
  if (!rows) return base::Fail(rows.error());
  // An empty first row counts as missing too, so a successful result has at least one column and
  // callers may read [0] unchecked.
  if (rows->empty() || rows->front().empty()) return base::Fail(noMailbox(email));
  return rows->front();
}

// The given password, checked, or a new one; the second is whether it was made here.
base::Result<std::pair<std::string, bool>> passwordOf(const std::string& given) {
  // Empty means "generate one". The flag returned beside the password decides whether the reply
  // shows it: a password the caller supplied is not echoed back.
  if (!given.empty()) {
    if (base::Error err = mailbox::checkMailPassword(given)) return base::Fail(err);
    return std::pair{given, false};
  }
  auto made = db::randPassword();
  if (!made) return base::Fail(made.error());
  return std::pair{std::move(*made), true};
}

// The mailbox home below the account's home: every missing directory made
// 0700 without following a link, then the whole imap tree, however deep
// (mail restored or copied in included), handed to the account, whose uid
// Dovecot reads it as; a link in it is given over itself, never followed.
base::Error makeMailboxHome(const std::string& user, const mailbox::Address& a, const sys::UnixIDs& ids) {
  const std::string base = paths::At("/home/" + user);
  // The descriptor is closed at once, since the call is made for the directories it creates.
  // Existing ones are accepted, so adding a mailbox whose messages were kept by an earlier removal
  // picks up the same home.
  auto fd = account::openDirStrict(base, "imap/" + a.domain + "/" + a.local, true, 0700);
  if (!fd) return fd.error();
  ::close(*fd);
  auto door = homedoor::Door::Open(base, homedoor::kAnyOwner);
  if (!door) return door.error();
  // Starts at imap rather than at the new mailbox, so the imap and domain directories made on the
  // way change hands as well.
  return door->Chown("imap", ids.uid, ids.gid, true);
}

// What the mailbox home takes on disk, as du -sh shows it, or "-". The home
// lies in the account's home, so it is weighed through that home's door:
// a link anywhere on the way or inside is never followed.
std::string usedOf(const std::string& home) {
  // The trailing slash makes the prefix test stop at a whole path component, so a sibling
  // directory whose name merely begins with "home" does not match.
  const std::string homes = paths::At("/home") + "/";
  const std::string path = paths::At(home);
  if (!path.starts_with(homes)) return "-";
  const std::string tail = path.substr(homes.size());
  // Splits the account from the rest. If paths::At leaves the path as it is,
  // /home/ann/imap/example.org/bob gives the tail ann/imap/example.org/bob, the door opens on
  // /home/ann and imap/example.org/bob is weighed. A tail with no slash, or with an empty account
  // name, yields "-".
  const size_t slash = tail.find('/');
  if (slash == std::string::npos || slash == 0) return "-";
  auto door = homedoor::Door::Open(homes + tail.substr(0, slash));
  if (!door) return "-";
  auto w = homedoor::Weigh(*door, tail.substr(slash + 1));
  if (!w || w->entries == 0) return "-";
  return homedoor::DuText(w->bytes) + (w->partial ? " (partial)" : "");
}

}  // namespace

MailOpsHooks& mailOpsHooks() {
  // Built on the first call and shared from then on; the reference is mutable so that start-up
  // code can fill in the hooks.
  static MailOpsHooks hooks;
  return hooks;
}

std::string quotaText(int64_t bytes) {
  // Whole megabytes, rounded down: 536870912 bytes gives "512 MB". Zero falls through to
  // "account", meaning the mailbox has no limit of its own.
  if (bytes > 0) return base::Sprintf("%d MB", bytes / 1048576);
  return "account";
}

base::Error checkQuotaMB(int64_t mb) {
  if (mb < 0)
    return opreg::Fail("invalid_parameter", "quota_mb",
                       "a quota is zero (no mailbox limit) or a positive number of megabytes");
  // Keeps the later multiplication by 1048576 in range: the largest value, 2^43 - 1, becomes 2^63
  // - 2^20 bytes, while one more would be 2^63 and overflow int64_t.
  if (mb > kMaxQuotaMB)
    return opreg::Fail("invalid_parameter", "quota_mb", base::Sprintf("a quota is at most %d MB", kMaxQuotaMB));
  return nullptr;
}

base::Error noMailbox(std::string_view address) {
  return opreg::Fail("not_found", "address", base::Sprintf("mailbox %s does not exist", address));
}

base::Result<std::pair<state::Domain, state::Account>> mailDomain(std::string_view domain) {
  auto d = state::LoadDomain(domain);
  if (!d) return base::Fail(d.error());
  // Tested before the account is loaded, so a domain without local mail is reported as such
  // whatever the state of its account.
  if (!d->MailLocal())
    return base::Fail(opreg::Fail("mail_not_local", "address",
                                  base::Sprintf("%s does not deliver mail locally (kelvctl mail enable %s)", d->Name,
                                                d->Name)));
  auto a = state::LoadAccount(d->Account);
  if (!a) return base::Fail(a.error());
  return std::pair{std::move(*d), std::move(*a)};
}

// ---- texts -------------------------------------------------------------------------

std::string MailboxList::Text() const {
  if (Views.empty()) return "no mailboxes";
  std::string out = base::Sprintf("%-40s %-12s %-10s %-8s %s", "ADDRESS", "ACCOUNT", "QUOTA", "STATE", "USED");
  // The widths must match the header line above. Each row brings its own leading newline, so the
  // text ends without one.
  for (const MailboxView& v : Views)
    out += base::Sprintf("\n%-40s %-12s %-10s %-8s %s", v.Address, v.Account, v.Quota, v.State, v.Used);
  return out;
}

// Maildir holds the mailbox home, and "/Maildir" is appended here for display. The password block
// appears when the field is non-empty, which mailboxAdd arranges for generated passwords.
std::string MailboxCreated::Text() const {
  std::string out = base::Sprintf("[kelvra] mailbox created\n  address:  %s\n  account:  %s\n  maildir:  %s/Maildir\n",
                                  Address, Account, Maildir);
  if (QuotaMB <= 0)
    out += base::Sprintf("  quota:    account disk quota (%d MB)", AccountQuotaMB);
  else
    out += base::Sprintf("  quota:    %d MB", QuotaMB);
  if (!Password.empty()) out += base::Sprintf("\n  password: %s\n%s", Password, kStoreNote);
  if (Suspended) out += base::Sprintf("\n[kelvra] note: account %s is suspended, so this mailbox is inactive", Account);
  return out;
}

std::string MailboxPassword::Text() const {
  std::string out = base::Sprintf("[kelvra] password changed for %s", Address);
  if (!Password.empty()) out += base::Sprintf("\n  password: %s\n%s", Password, kStoreNote);
  return out;
}

// ---- operations ---------------------------------------------------------------------

base::Result<MailboxList> mailboxList(opreg::Ctx&, const MailboxListParams& p) {
  if (auto node = mailbox::requireMailRole(); !node) return base::Fail(node.error());
  std::string query = "SELECT email, account, quota_bytes, active, home FROM mailboxes";
  // The filter is lowercased before it is compared with the stored domain, so Example.ORG lists
  // the same mailboxes as example.org.
  if (!p.Domain.empty()) query += " WHERE domain=" + mailStr(base::ascii::ToLower(p.Domain));
  auto rows = mailbox::mailRows(query + " ORDER BY domain, local_part;");
  if (!rows) return base::Fail(rows.error());
  MailboxList out;
  for (const auto& r : *rows) {
    // Columns up to r[4] are read below, so a shorter row is skipped.
    if (r.size() < 5) continue;
    // A quota that does not parse is treated as 0 and shown as "account" instead of failing the
    // whole list.
    auto bytes = base::ParseInt(r[2]);
    out.Views.push_back(MailboxView{.Address = r[0],
                                    .Account = r[1],
                                    .Quota = quotaText(bytes ? *bytes : 0),
                                    .State = r[3] == "1" ? "active" : "inactive",
                                    .Used = usedOf(r[4])});
  }
  return out;
}

// Everything that can be refused is settled before the disk is touched, and the home exists before
// the row that makes the mailbox usable. Keep that order: a row inserted first could let mail
// arrive for a home not yet created or handed over.
base::Result<MailboxCreated> mailboxAdd(opreg::Ctx& ctx, const MailboxAddParams& p) {
  auto t = target(p.Address, &p.QuotaMB);
  if (!t) return base::Fail(t.error());
  // An empty std::function tests false, so with no hook installed the reservation check is
  // skipped; calling it empty would throw.
  if (const auto& reserved = mailOpsHooks().reservedLocal; reserved && reserved(t->address.local))
    return base::Fail(opreg::Fail(
        "reserved_address", "address",
        base::Sprintf("%s is reserved: it receives this domain's DMARC and TLS reports (kelvctl mail security show %s)",
                      t->email, t->address.domain)));
  auto owner = mailDomain(t->address.domain);
  if (!owner) return base::Fail(owner.error());
  // A reference into owner, which therefore has to stay alive and unmoved until the reply is
  // built.
  const state::Account& account = owner->second;
  // Looked up before the directories are handled, so a duplicate gets mailbox_exists and changes
  // nothing. Lookup and INSERT are separate statements and rely on the node write lock to keep
  // another add from coming between them.
  auto existing = mailbox::mailRows(base::Sprintf("SELECT email FROM mailboxes WHERE email=%s;", mailStr(t->email)));
  if (!existing) return base::Fail(existing.error());
  if (!existing->empty())
    return base::Fail(opreg::Fail("mailbox_exists", "address", base::Sprintf("mailbox %s already exists", t->email)));
  auto password = passwordOf(p.Password);
  if (!password) return base::Fail(password.error());
  auto hash = mailbox::hashPassword(password->first);
  if (!hash) return base::Fail(hash.error());
  auto ids = sys::userIDs(account.Username);
  if (!ids) return base::Fail(ids.error());
  // Stored without paths::At, which usedOf applies when it reads the row back. The layout must
  // stay the same as the one makeMailboxHome creates.
  const std::string home = "/home/" + account.Username + "/imap/" + t->address.domain + "/" + t->address.local;
  if (base::Error err = makeMailboxHome(account.Username, t->address, *ids)) return base::Fail(err);
  // A mailbox may be added to an account that is not active; its row is then written with active=0
  // and the reply sets Suspended.
  const bool active = account.State == "active";
  if (base::Error err = mailbox::mailExec(base::Sprintf(
          "INSERT INTO mailboxes (email, local_part, domain, account, password, home, uid, gid, quota_bytes, active) "
          "VALUES (%s,%s,%s,%s,%s,%s,%d,%d,%d,%d);",
          mailStr(t->email), mailStr(t->address.local), mailStr(t->address.domain), mailStr(account.Username),
          mailStr(*hash), mailStr(home), ids->uid, ids->gid, p.QuotaMB * 1048576, active ? 1 : 0)))
    return base::Fail(err);
  auto node = mailbox::requireMailRole();
  if (!node) return base::Fail(node.error());
  // Has to follow the INSERT, as the rendered files list the mailboxes and would otherwise lack
  // this one.
  if (base::Error err = applyMailFilter(ctx, *node)) return base::Fail(err);
  return MailboxCreated{.Address = t->email,
                        .Account = account.Username,
                        .Maildir = home,
                        .QuotaMB = p.QuotaMB,
                        .AccountQuotaMB = account.Limits.DiskMB,
                        .Password = password->second ? password->first : "",
                        .Suspended = !active};
}

base::Result<MailboxView> mailboxRemove(opreg::Ctx& ctx, const MailboxRemoveParams& p) {
  auto t = target(p.Address);
  if (!t) return base::Fail(t.error());
  // Read before the DELETE, because the home and owner needed for the purge and the log line are
  // recorded in the row about to go.
  auto row = mailboxRow("home, account", t->email);
  if (!row) return base::Fail(row.error());
  const std::string home = (*row)[0], owner = row->size() > 1 ? (*row)[1] : "";
  const std::string q = mailStr(t->email);
  // Aliases that deliver to this address and its sender rules go with the mailbox, so none is left
  // pointing at an address that no longer exists.
  if (base::Error err = mailbox::mailExec(base::Sprintf("DELETE FROM mailboxes WHERE email=%s; DELETE FROM aliases "
                                                        "WHERE destination=%s; DELETE FROM sender_rules WHERE email=%s;",
                                                        q, q, q)))
    return base::Fail(err);
  if (base::Error err = applyMailFilter(ctx, t->node)) return base::Fail(err);
  // The messages go last, once the row that lets mail in has been deleted. homeBelowAccount turns
  // owner and stored home into the base and relative path that removeTreeBeneath takes.
  if (p.Purge) {
    auto where = homeBelowAccount(owner, home);
    if (!where) return base::Fail(where.error());
    if (base::Error err = account::removeTreeBeneath(where->first, where->second)) return base::Fail(err);
    ctx.Logf("mailbox %s removed, messages deleted", t->email);
  } else {
    // Logs the path, since the row that recorded it is gone.
    ctx.Logf("mailbox %s removed; messages kept in %s", t->email, home);
  }
  return MailboxView{.Address = t->email, .State = "removed"};
}

base::Result<MailboxPassword> mailboxPassword(opreg::Ctx&, const MailboxPasswdParams& p) {
  auto t = target(p.Address);
  if (!t) return base::Fail(t.error());
  // An UPDATE that matches no row is not an SQL error, so existence is checked here; otherwise an
  // unknown address would be answered with a new password.
  if (auto row = mailboxRow("email", t->email); !row) return base::Fail(row.error());
  auto password = passwordOf(p.Password);
  if (!password) return base::Fail(password.error());
  auto hash = mailbox::hashPassword(password->first);
  if (!hash) return base::Fail(hash.error());
  if (base::Error err = mailbox::mailExec(
          base::Sprintf("UPDATE mailboxes SET password=%s WHERE email=%s;", mailStr(*hash), mailStr(t->email))))
    return base::Fail(err);
  return MailboxPassword{.Address = t->email, .Password = password->second ? password->first : ""};
}

base::Result<MailboxView> mailboxQuota(opreg::Ctx& ctx, const MailboxQuotaParams& p) {
  auto t = target(p.Address, &p.QuotaMB);
  if (!t) return base::Fail(t.error());
  auto row = mailboxRow("account", t->email);
  if (!row) return base::Fail(row.error());
  // Cannot overflow, since target() has already checked the quota. 2048 MB is stored as
  // 2147483648, and 0 stays 0, which lifts the mailbox limit.
  const int64_t bytes = p.QuotaMB * 1048576;
  if (base::Error err = mailbox::mailExec(
          base::Sprintf("UPDATE mailboxes SET quota_bytes=%d WHERE email=%s;", bytes, mailStr(t->email))))
    return base::Fail(err);
  ctx.Logf("quota of %s set to %s", t->email, quotaText(bytes));
  return MailboxView{.Address = t->email, .Account = (*row)[0], .Quota = quotaText(bytes), .State = "active"};
}

// Ties each operation to its HTTP route, command line and handler; the template arguments must
// match the handler's parameter and result types. ReturnsSecret marks add and password, whose
// results can carry a generated password, and every entry but the list is marked Mutates.
void registerMailboxes() {
  opreg::Register<MailboxListParams, MailboxList>(
      {.Name = "mailbox.list", .Summary = "List mailboxes", .Method = "GET", .Path = "/v1/mailboxes",
       .CLI = "mailbox list"},
      mailboxList);
  opreg::Register<MailboxAddParams, MailboxCreated>(
      {.Name = "mailbox.add", .Summary = "Create a mailbox", .Method = "POST", .Path = "/v1/mailboxes",
       .CLI = "mailbox add", .Mutates = true, .Billable = true, .ReturnsSecret = true},
      mailboxAdd);
  opreg::Register<MailboxRemoveParams, MailboxView>(
      {.Name = "mailbox.remove", .Summary = "Remove a mailbox", .Method = "DELETE", .Path = "/v1/mailboxes/{address}",
       .CLI = "mailbox remove", .Mutates = true, .Destructive = true},
      mailboxRemove);
  opreg::Register<MailboxPasswdParams, MailboxPassword>(
      {.Name = "mailbox.password", .Summary = "Change a mailbox password", .Method = "PUT",
       .Path = "/v1/mailboxes/{address}/password", .CLI = "mailbox passwd", .Aliases = {"mailbox password"},
       .Mutates = true, .ReturnsSecret = true},
      mailboxPassword);
  opreg::Register<MailboxQuotaParams, MailboxView>(
      {.Name = "mailbox.quota", .Summary = "Change a mailbox quota", .Method = "PUT",
       .Path = "/v1/mailboxes/{address}/quota", .CLI = "mailbox quota", .Mutates = true},
      mailboxQuota);
}

}  // namespace kelvra::mail
