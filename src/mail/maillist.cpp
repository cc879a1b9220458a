/*
 * Mailing lists are kept in two places: a mailinglists table holds the settings, and an mlmmj
 * directory per list holds members, moderation posts and texts. The operations check the node's
 * role first, then resolve the address to a row the caller may see, and only then touch the table
 * or the directory. Creating, changing and removing a list write the row first and then run
 * lifecycle::reconcile; membership and moderation act directly on the directory, through mlmmj's
 * own programs or descriptor-based file calls. Views are assembled afresh from both places.
 */
#include "mail/maillist.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "homedoor/named.hpp"
#include "homedoor/tree.hpp"
#include "lifecycle/reconcile.hpp"
#include "mailbox/mail_role.hpp"
#include "mailbox/maildb.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"
#include "state/scope.hpp"
#include "sys/account.hpp"
#include "sys/host.hpp"
#include "sys/run.hpp"
#include "textfmt/text.hpp"

namespace kelvra::mail {

namespace {

using base::ascii::ToLower;
using base::ascii::TrimSpace;
using mailbox::mailStr;

// A parent stands before its child here (queue before queue/discarded), because mlmmjEnsureDir
// makes the directories in this order.
constexpr const char* kSubdirs[] = {"incoming",  "queue",   "queue/discarded", "archive",       "text",
                                    "subconf",   "unsubconf", "bounce",        "control",       "moderation",
                                    "subscribers.d", "digesters.d", "nomailsubs.d", "requeue"};

// The most root reads of one file of a list's directory (a subscribers
// file, a post waiting for moderation).
constexpr int64_t kListFileCap = 64LL << 20;

// lstat looks at the name itself, so a dangling symlink counts as existing. Any lstat failure, not
// just a missing name, gives false.
bool existsNoFollow(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The first max-1 bytes and an ellipsis when the text is longer than max.
std::string clip(const std::string& s, size_t max) {
  if (s.size() <= max) return s;
  return s.substr(0, max - 1) + "…";
}

// requireList and mailListViewOf share this error, so an unknown list reads the same whichever of
// them notices it.
base::Error noList(std::string_view address) {
  return opreg::Fail("not_found", "address", base::Sprintf("no mailing list %s", address));
}

}  // namespace

// Turns the stored digest_interval text into seconds without ever failing: empty text gives 0,
// text with any non-digit (a minus sign included) gives one day, 86400, and plain digits give
// their value.
int64_t mailListIntervalSeconds(const std::string& text) {
  if (text.empty()) return 0;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return 86400;
  int64_t v = 0;
  for (char c : text) {
    v = v * 10 + (c - '0');
    // Stops long before int64_t could overflow: the value being multiplied is at most 2^40, so the
    // next step stays near 1.1e13. Digits after the stop are ignored, so a huge input yields a
    // large number rather than its exact value.
    if (v > (int64_t{1} << 40)) break;
  }
  return v;
}

namespace {

// The comma-joined form is what the moderators column stores; mailListViewOf takes it apart again
// with splitAddresses.
std::string joinedModerators(const std::vector<std::string>& mods) { return textfmt::Join(mods, ","); }

}  // namespace

// ---- names ------------------------------------------------------------------------

std::string mlmmjSpool() { return paths::At("/var/spool/mlmmj"); }

// Domain first, both parts lowercased: local "News" at "Example.org" gives "example.org--news".
// Lists of one domain therefore sort together in the spool.
std::string mlmmjNexthop(std::string_view local, std::string_view domain) {
  return ToLower(domain) + "--" + ToLower(local);
}

// This path is derived from the address and not stored, so a change to the naming here would cut
// existing lists off from their directories.
std::string mlmmjDir(std::string_view local, std::string_view domain) {
  return mlmmjSpool() + "/" + mlmmjNexthop(local, domain);
}

// Three policies are matched by name; whatever else is passed, an empty string included, gets the
// last wording.
std::string policyWording(std::string_view policy) {
  if (policy == "open") return "anyone may post";
  if (policy == "members") return "members only; other senders are refused";
  if (policy == "moderated") return "every post waits for a moderator";
  return "members post directly; other senders wait for a moderator";
}

// ---- renderings -------------------------------------------------------------------

std::string MailListView::Text() const {
  // The interval is shown only while digests are on, although the view carries it either way.
  std::string digest = Digest ? base::Sprintf("on, every %d hour(s)", DigestIntervalHours) : "off";
  return base::Sprintf("mailing list %s\n  description: %s\n  posting:     %s\n", Address,
                       Description.empty() ? "-" : Description, policyWording(Policy)) +
         base::Sprintf("  prefix:      %s\n  moderators:  %s\n", Prefix.empty() ? "-" : Prefix,
                       textfmt::joinOr(Moderators, "-")) +
         base::Sprintf("  digest:      %s\n  members:     %d (%d on digest)\n", digest, Members, Digesters) +
         base::Sprintf("  moderation:  %d post(s) waiting\n  directory:   %s\n  state:       %s", Pending, Directory,
                       State);
}

std::string MailListList::Text() const {
  if (Views.empty()) return "no mailing lists";
  std::string out = base::Sprintf("%-36s %-18s %8s %8s %s\n", "ADDRESS", "POSTING", "MEMBERS", "WAITING", "STATE");
  for (const MailListView& v : Views)
    out += base::Sprintf("%-36s %-18s %8d %8d %s\n", v.Address, v.Policy, v.Members, v.Pending, v.State);
  // Drops the last newline, as the other renderings also end without one. The string cannot be
  // empty here, since the header has been written.
  out.pop_back();
  return out;
}

std::string MailListResult::Text() const {
  if (!Detail.empty()) return base::Sprintf("%s: %s (%s)", Address, State, Detail);
  return base::Sprintf("%s: %s", Address, State);
}

// Ordinary members come first, then digest members with a "(digest)" mark; an address on both
// lists is printed twice. The early return also guarantees that pop_back has a character to
// remove.
std::string MailListMembers::Text() const {
  if (Members.empty() && Digesters.empty()) return "no members yet";
  std::string out;
  for (const auto& m : Members) out += base::Sprintf("%s\n", m);
  for (const auto& m : Digesters) out += base::Sprintf("%s (digest)\n", m);
  out.pop_back();
  return out;
}

std::string MailListModeration::Text() const {
  if (Posts.empty()) return "no posts waiting for moderation";
  std::string out = base::Sprintf("%-24s %-32s %s\n", "ID", "FROM", "SUBJECT");
  for (const MailListPost& p : Posts) out += base::Sprintf("%-24s %-32s %s\n", p.ID, clip(p.From, 32), clip(p.Subject, 50));
  out.pop_back();
  return out;
}

// ---- addresses, owners, scope -----------------------------------------------------

base::Result<std::string> normaliseAddress(std::string_view text) {
  // Only the surrounding space is trimmed here; splitAddress does the parsing and its error is
  // passed on unchanged. Rebuilding the address from the two parsed parts gives callers one form
  // to store and compare.
  auto a = mailbox::splitAddress(TrimSpace(text));
  if (!a) return base::Fail(a.error());
  return a->local + "@" + a->domain;
}

// One bad address fails the whole list, so a partly valid set is never returned. The result is
// sorted, which makes the stored text independent of the order typed; duplicates stay.
base::Result<std::vector<std::string>> parseModerators(std::string_view text) {
  std::vector<std::string> out;
  for (const std::string& item : splitAddresses(text)) {
    auto a = normaliseAddress(item);
    if (!a) return base::Fail(a.error());
    out.push_back(*a);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> splitAddresses(std::string_view text) { return textfmt::splitList(text); }

// Picks the active mailbox of the domain whose address sorts first, so the choice is repeatable as
// long as the mailboxes stay the same. With none to pick, the caller gets parameter_required and
// has to name moderators.
base::Result<std::vector<std::string>> defaultModerators(std::string_view domain) {
  std::string d = ToLower(domain);
  auto rows = mailbox::mailRows(
      base::Sprintf("SELECT email FROM mailboxes WHERE domain=%s AND active=1 ORDER BY email LIMIT 1;", mailStr(d)));
  if (!rows) return base::Fail(rows.error());
  if (rows->empty() || rows->front().empty() || rows->front()[0].empty())
    return base::Fail(opreg::Fail("parameter_required", "moderators",
                                  base::Sprintf("a mailing list needs an owner address for administrative mail: "
                                                "create a mailbox on %s first, or pass --moderators",
                                                d)));
  return std::vector<std::string>{rows->front()[0]};
}

// Two outcomes look alike but differ: no row means the domain is not set up for mail here and is
// an error, while a row with an empty account is a success with an empty string.
base::Result<std::string> mailDomainAccount(std::string_view domain) {
  auto rows = mailbox::mailRows(base::Sprintf("SELECT account FROM domains WHERE domain=%s;", mailStr(domain)));
  if (!rows) return base::Fail(rows.error());
  if (rows->empty())
    return base::Fail(opreg::Fail(
        "not_found", "address",
        base::Sprintf("%s does not deliver mail here — enable it with: kelvctl mail enable %s", domain, domain)));
  return rows->front().empty() ? std::string() : rows->front()[0];
}

// Builds the WHERE clause that limits a query to what the caller may see. The result is either
// empty or starts with " WHERE ", so it can be appended directly to a SELECT. With no account
// named, a user actor still gets an account condition, whereas another actor gets none.
base::Result<std::string> mailListScope(const opreg::Ctx& ctx, std::string_view account, std::string_view domain) {
  std::vector<std::string> conds;
  if (state::IsUserActor(ctx.Actor) || !account.empty()) {
    auto scope = state::scopeAccount(ctx, account);
    if (!scope) return base::Fail(scope.error());
    // Uses the username scopeAccount came back with, not the text the caller passed in.
    conds.push_back("account=" + mailStr(scope->Account.Username));
  }
  if (!domain.empty()) conds.push_back("domain=" + mailStr(ToLower(domain)));
  if (conds.empty()) return std::string();
  return " WHERE " + textfmt::Join(conds, " AND ");
}

// The gate the single-list operations pass through before touching an existing list. A list
// outside the caller's scope gives the same not_found as one that does not exist, so the answer
// does not reveal it.
base::Result<FoundList> requireList(const opreg::Ctx& ctx, std::string_view address) {
  auto a = mailbox::splitAddress(address);
  if (!a) return base::Fail(a.error());
  std::string addr = a->local + "@" + a->domain;
  auto scope = mailListScope(ctx, "", "");
  if (!scope) return base::Fail(scope.error());
  // The scope may or may not have opened a WHERE already, so the address condition joins it with
  // AND or opens its own. An unscoped caller gets "... FROM mailinglists WHERE address=...", a
  // user "... WHERE account=... AND address=...".
  std::string q = "SELECT address FROM mailinglists" + *scope + (scope->empty() ? " WHERE " : " AND ") +
                  "address=" + mailStr(addr) + ";";
  auto rows = mailbox::mailRows(q);
  if (!rows) return base::Fail(rows.error());
  if (rows->empty()) return base::Fail(noList(addr));
  return FoundList{addr, mlmmjDir(a->local, a->domain)};
}

// Does no scope check of its own: callers must have vetted the address, as requireList does, or
// have taken it from a scoped query or their own insert. Settings come from the row, while the
// counts are read from the list's directory on each call.
base::Result<MailListView> mailListViewOf(std::string_view address) {
  auto rows = mailbox::mailRows(base::Sprintf(
      "SELECT address, local_part, domain, account, description, policy, prefix, moderators, digest, "
      "digest_interval, active FROM mailinglists WHERE address=%s;",
      mailStr(address)));
  if (!rows) return base::Fail(rows.error());
  if (rows->empty()) return base::Fail(noList(address));
  std::vector<std::string> r = rows->front();
  // Pads a short row with empty strings, so the fixed indices 0 to 10 below are valid. The count
  // must follow the columns of the SELECT, and so must the order of the indices.
  r.resize(11);
  MailListView v;
  v.Address = r[0];
  v.Domain = r[2];
  v.Account = r[3];
  v.Description = r[4];
  v.Policy = r[5];
  v.Prefix = r[6];
  v.Moderators = splitAddresses(r[7]);
  v.Digest = r[8] == "1";
  // Whole hours, rounded down: 86400 gives 24 and 5400 gives 1.
  v.DigestIntervalHours = mailListIntervalSeconds(r[9]) / 3600;
  v.Directory = mlmmjDir(r[1], r[2]);
  v.Members = static_cast<int64_t>(mlmmjMembers(v.Directory, false).size());
  v.Digesters = static_cast<int64_t>(mlmmjMembers(v.Directory, true).size());
  // A queue that cannot be read counts as 0 here, so the rest of the view can still be shown;
  // mailListModeration reports that same error instead.
  auto queue = mlmmjModerationQueue(v.Directory);
  v.Pending = queue ? static_cast<int64_t>(queue->size()) : 0;
  v.State = r[10] == "1" ? "active" : "inactive (account suspended)";
  return v;
}

// ---- mlmmj on disk ----------------------------------------------------------------

base::Error mlmmjEnsureInstalled(const opreg::Ctx& ctx) {
  // The presence of this one program stands for the whole package, so apt-get runs only when it is
  // absent. The user and the spool are checked on each call, installed or not.
  if (!existsNoFollow(paths::At("/usr/bin/mlmmj-receive"))) {
    ctx.Logf("%s", "installing mlmmj (first mailing list on this node)");
    if (base::Error err = sys::RunV("apt-get", {"install", "-y", "-qq", "mlmmj"})) return err;
  }
  return mlmmjEnsureUser();
}

// Can be repeated: the directory is made if needed, the user is added only when id cannot find it,
// and the ownership is set again each time. The chown comes last because it needs both the
// directory and the user, and it covers the spool directory itself, not what lies below it.
base::Error mlmmjEnsureUser() {
  std::string spool = mlmmjSpool();
  if (base::Error err = base::MkdirAll(spool, 0750)) return err;
  if (sys::Output("id", {"-u", "mlmmj"}).err)
    if (base::Error err = sys::RunQ("useradd", {"--system", "--home-dir", "/var/spool/mlmmj", "--shell",
                                                "/usr/sbin/nologin", "mlmmj"}))
      return err;
  return sys::RunQ("chown", {"mlmmj:mlmmj", spool});
}

// Makes the list's subdirectories and fills text with mlmmj's English templates if it is still
// empty. Running it again on a finished list leaves the texts alone.
base::Error mlmmjEnsureDir(const std::string& dir) {
  // The list's directory is mlmmj's once handed over: each directory in it
  // is made by descriptor, and the texts are copied in as mlmmj, so that a
  // link it put there leads nowhere it could not write itself.
  for (const char* sub : kSubdirs)
    if (auto made = homedoor::MakeTreeDir(dir + "/" + sub, 0750); !made) return made.error();
  std::string skel = paths::At("/usr/share/mlmmj/text.skel/en");
  auto texts = homedoor::OpenTreeDir(dir + "/text");
  if (!texts) return texts.error();
  const homedoor::Door text = homedoor::Door::Adopt(std::move(*texts), dir + "/text", homedoor::kAnyOwner);
  auto names = text.List("");
  // Any entry in text means the templates, or someone's edited versions, are already there and
  // must not be overwritten. A listing that fails or a missing skeleton also ends here with
  // success, leaving the directories without texts.
  if (!names || !names->empty() || !existsNoFollow(skel)) return {};
  auto ids = sys::userIDs("mlmmj");
  if (!ids) return ids.error();
  // The copy runs as mlmmj: the list's directory and its texts are given to
  // it first (the rest follows with the list's handing over).
  auto list = homedoor::OpenTreeDir(dir);
  if (!list) return list.error();
  if (base::Error err = homedoor::SetDirAt(list->get(), dir, homedoor::kKeepMode, ids->uid, ids->gid)) return err;
  if (base::Error err = text.Chown("", ids->uid, ids->gid)) return err;
  // The "/." after the skeleton path copies what is inside it, rather than creating an "en"
  // directory under text. Clearing the groups keeps the copy from carrying root's supplementary
  // groups along.
  return sys::RunQ("setpriv",
                   {"--reuid=mlmmj", "--regid=mlmmj", "--clear-groups", "cp", "-a", skel + "/.", dir + "/text/"});
}

// Gathers the addresses from all files in the chosen directory, one per line, lowercased and
// sorted. It cannot report an error: a missing directory gives an empty list and an unreadable
// file is skipped, so an empty result does not prove that the list has no members. Duplicates are
// kept and count towards the totals.
std::vector<std::string> mlmmjMembers(const std::string& dir, bool digest) {
  std::string sub = dir + (digest ? "/digesters.d" : "/subscribers.d");
  std::vector<std::string> out;
  auto entries = base::ReadDir(sub);
  if (!entries) return out;
  for (const base::DirEntry& e : *entries) {
    if (e.dir) continue;
    // mlmmj's files: no link followed, no FIFO waited on.
    auto text = homedoor::ReadNamed(sub + "/" + e.name, kListFileCap);
    if (!text) continue;
    std::string_view rest = *text;
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      std::string_view line = TrimSpace(rest.substr(0, nl));
      rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
      if (!line.empty()) out.push_back(ToLower(line));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Reads the three headers the moderation listing shows. An unreadable file gives empty fields
// rather than an error, so the post still appears in the queue under its ID.
MailHeaders readHeaders(const std::string& path) {
  MailHeaders h;
  auto text = homedoor::ReadNamed(path, kListFileCap);
  if (!text) return h;
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    // Messages may have CRLF line ends. Without this, the blank line that ends the headers would
    // be "\r", the loop would miss it and go on into the body.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) break;
    // Splits at the first colon only, so "Subject: Re: hello" keeps "Re: hello" as its value.
    // Lines with no colon, or with one at the very start, are passed over.
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    std::string name = ToLower(TrimSpace(line.substr(0, colon)));
    std::string value(TrimSpace(line.substr(colon + 1)));
    // If a header occurs more than once, the last value wins.
    if (name == "from") h.from = value;
    else if (name == "subject") h.subject = value;
    else if (name == "date") h.date = value;
  }
  return h;
}

// Lists the posts in the moderation directory, sorted by file name, which is also the ID that
// approving and rejecting take.
base::Result<std::vector<MailListPost>> mlmmjModerationQueue(const std::string& dir) {
  std::string mod = dir + "/moderation";
  std::vector<MailListPost> out;
  auto entries = base::ReadDir(mod);
  if (!entries) {
    // A moderation directory that is not there means nothing is waiting, not a failure. One that
    // exists but cannot be listed is an error, so the caller does not mistake it for an empty
    // queue.
    if (!existsNoFollow(mod)) return out;
    return base::Fail(entries.error());
  }
  for (const base::DirEntry& e : *entries) {
    // Dot files are left out, in step with queuedPost, which refuses an ID that starts with a dot.
    if (e.dir || e.name.starts_with(".")) continue;
    std::string path = mod + "/" + e.name;
    struct stat st {};
    // mlmmj works in this directory at the same time, so a name can vanish between the listing and
    // this lstat; such a post is simply skipped.
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    MailHeaders h = readHeaders(path);
    out.push_back(MailListPost{e.name, h.from, h.subject, h.date, static_cast<int64_t>(st.st_size)});
  }
  std::sort(out.begin(), out.end(), [](const MailListPost& a, const MailListPost& b) { return a.ID < b.ID; });
  return out;
}

// Turns an ID from the caller into a post that exists at this moment. The result keeps the
// moderation directory open, so that later steps can act on the name relative to that descriptor
// instead of walking the path again.
base::Result<QueuedPost> queuedPost(const std::string& dir, std::string_view id) {
  std::string trimmed(TrimSpace(id));
  // The ID must be a single name inside the moderation directory. Without slashes and a leading
  // dot, neither "../control/x" nor ".." can lead out of it.
  if (trimmed.empty() || trimmed.find_first_of("/\\") != std::string::npos || trimmed.starts_with("."))
    return base::Fail(opreg::Fail("invalid_parameter", "id", base::Sprintf("%q is not a queued post", trimmed)));
  auto gone = [&] {
    return base::Fail(opreg::Fail(
        "not_found", "id",
        base::Sprintf("no post %s is waiting for moderation (it may already have been handled)", trimmed)));
  };
  const std::string mod = dir + "/moderation";
  auto fd = homedoor::OpenTreeDir(mod);
  if (!fd) {
    // A missing directory is answered like a missing post, because either way nothing with this ID
    // is waiting; other errors keep their own text.
    if (homedoor::Missing(fd.error())) return gone();
    return base::Fail(fd.error());
  }
  QueuedPost post{.dir = std::move(*fd), .id = trimmed, .path = mod + "/" + trimmed};
  struct stat st {};
  // Looks the name up under the open descriptor without following a link, so a symlink is found as
  // itself and not as its target. ENOENT is the ordinary case of a post that was handled in the
  // meantime.
  if (::fstatat(post.dir.get(), trimmed.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return gone();
    return base::Fail(base::PathError("stat", post.path, errno));
  }
  return post;
}

// ---- list operations --------------------------------------------------------------

base::Result<MailListList> mailListList(opreg::Ctx& ctx, const MailListListParams& p) {
  // Reading operations ask for requireMailRole, while those that change something ask for
  // requireMailRoot.
  if (auto node = mailbox::requireMailRole(); !node) return base::Fail(node.error());
  auto scope = mailListScope(ctx, p.Account, p.Domain);
  if (!scope) return base::Fail(scope.error());
  auto rows = mailbox::mailRows("SELECT address FROM mailinglists" + *scope + " ORDER BY domain, address;");
  if (!rows) return base::Fail(rows.error());
  MailListList out;
  for (const auto& r : *rows) {
    // Each address comes from the scoped query above, which is why the unscoped mailListViewOf may
    // be used here. An error on one list ends the whole listing with that error.
    auto v = mailListViewOf(r.empty() ? "" : r[0]);
    if (!v) return base::Fail(v.error());
    out.Views.push_back(std::move(*v));
  }
  return out;
}

base::Result<MailListView> mailListShow(opreg::Ctx& ctx, const MailListShowParams& p) {
  if (auto node = mailbox::requireMailRole(); !node) return base::Fail(node.error());
  auto list = requireList(ctx, p.Address);
  if (!list) return base::Fail(list.error());
  return mailListViewOf(list->address);
}

// Checks everything that can be refused before changing the node: the domain must take mail here,
// the address must be neither a mailbox nor a list, and there must be a moderator. Installing
// mlmmj, inserting the row and reconciling follow in that order.
base::Result<MailListView> mailListAdd(opreg::Ctx& ctx, const MailListAddParams& p) {
  auto node = mailbox::requireMailRoot();
  if (!node) return base::Fail(node.error());
  auto a = mailbox::splitAddress(p.Address);
  if (!a) return base::Fail(a.error());
  std::string addr = a->local + "@" + a->domain;
  auto account = mailDomainAccount(a->domain);
  if (!account) return base::Fail(account.error());
  auto boxes = mailbox::mailRows(base::Sprintf("SELECT email FROM mailboxes WHERE email=%s;", mailStr(addr)));
  if (!boxes) return base::Fail(boxes.error());
  if (!boxes->empty())
    return base::Fail(opreg::Fail("conflict", "address",
                                  base::Sprintf("%s is already a mailbox — a list needs an address of its own", addr)));
  auto lists = mailbox::mailRows(base::Sprintf("SELECT address FROM mailinglists WHERE address=%s;", mailStr(addr)));
  if (!lists) return base::Fail(lists.error());
  if (!lists->empty())
    return base::Fail(opreg::Fail("conflict", "address", base::Sprintf("mailing list %s already exists", addr)));
  auto mods = parseModerators(p.Moderators);
  if (!mods) return base::Fail(mods.error());
  // Naming no moderators is allowed; the domain's first active mailbox then takes the role, and
  // only if there is none does the call fail.
  if (mods->empty()) {
    mods = defaultModerators(a->domain);
    if (!mods) return base::Fail(mods.error());
  }
  std::string prefix(TrimSpace(p.Prefix));
  if (prefix.empty()) prefix = "[" + a->local + "]";
  // Comes before the insert, so a failed installation leaves no row behind for a list that mlmmj
  // could not serve.
  if (base::Error err = mlmmjEnsureInstalled(ctx)) return base::Fail(err);
  // A new list starts as active, with a digest interval of 86400 seconds, which the view shows as
  // 24 hours. The interval is stored even when digests are off.
  std::string insert = base::Sprintf(
      "INSERT INTO mailinglists (address, local_part, domain, account, description, policy, prefix, moderators, "
      "digest, digest_interval, active) VALUES (%s,%s,%s,%s,%s,%s,%s,%s,%d,%d,1);",
      mailStr(addr), mailStr(a->local), mailStr(a->domain), mailStr(*account), mailStr(p.Description),
      mailStr(p.Policy), mailStr(prefix), mailStr(joinedModerators(*mods)), p.Digest ? 1 : 0, 86400);
  if (base::Error err = mailbox::mailExec(insert)) return base::Fail(err);
  if (base::Error err = lifecycle::reconcile(ctx, *node)) return base::Fail(err);
  ctx.Logf("mailing list %s created", addr);
  ctx.Logf("  posting: %s", policyWording(p.Policy));
  ctx.Logf("  members subscribe themselves by mailing %s+subscribe@%s", a->local, a->domain);
  return mailListViewOf(addr);
}

// Changes only the fields that were given; an empty one means "leave as it is". That is why
// removing a value needs the separate mark "-", which the prefix and the moderators understand.
base::Result<MailListView> mailListSet(opreg::Ctx& ctx, const MailListSetParams& p) {
  auto node = mailbox::requireMailRoot();
  if (!node) return base::Fail(node.error());
  auto list = requireList(ctx, p.Address);
  if (!list) return base::Fail(list.error());
  std::vector<std::string> sets;
  if (!p.Description.empty()) sets.push_back("description=" + mailStr(p.Description));
  if (!p.Policy.empty()) sets.push_back("policy=" + mailStr(p.Policy));
  if (p.Prefix == "-") sets.push_back("prefix=''");
  else if (!p.Prefix.empty()) sets.push_back("prefix=" + mailStr(p.Prefix));
  if (!p.Moderators.empty()) {
    // "-" does not leave the list without moderators but goes back to the default, chosen anew
    // from the domain's mailboxes as they are now.
    auto mods = p.Moderators == "-" ? defaultModerators(list->address.substr(list->address.find('@') + 1))
                                    : parseModerators(p.Moderators);
    if (!mods) return base::Fail(mods.error());
    sets.push_back("moderators=" + mailStr(joinedModerators(*mods)));
  }
  // Only "on" switches digests on; any other non-empty text switches them off.
  if (!p.Digest.empty()) sets.push_back(base::Sprintf("digest=%d", p.Digest == "on" ? 1 : 0));
  if (p.DigestIntervalHours > 720)
    return base::Fail(opreg::Fail("invalid_parameter", "digest_interval_hours",
                                  "a digest interval is at most 720 hours (30 days)"));
  // Given in hours, stored in seconds: 720 hours, the most allowed, becomes 2592000. Zero or less
  // leaves the interval untouched.
  if (p.DigestIntervalHours > 0) sets.push_back(base::Sprintf("digest_interval=%d", p.DigestIntervalHours * 3600));
  // Without this an empty request would produce an UPDATE with nothing after SET, which is not
  // valid SQL.
  if (sets.empty())
    return base::Fail(opreg::Fail(
        "parameter_required", "policy",
        "name something to change (--policy, --description, --prefix, --moderators, --digest, --digest-interval)"));
  if (base::Error err = mailbox::mailExec("UPDATE mailinglists SET " + textfmt::Join(sets, ", ") +
                                          " WHERE address=" + mailStr(list->address) + ";"))
    return base::Fail(err);
  if (base::Error err = lifecycle::reconcile(ctx, *node)) return base::Fail(err);
  ctx.Logf("mailing list %s updated", list->address);
  return mailListViewOf(list->address);
}

// Deleting the row ends the list, while its directory survives unless Purge is set. Since the
// directory name follows from the address, a list created later under the same address finds the
// old members and archive there.
base::Result<MailListResult> mailListRemove(opreg::Ctx& ctx, const MailListRemoveParams& p) {
  auto node = mailbox::requireMailRoot();
  if (!node) return base::Fail(node.error());
  auto list = requireList(ctx, p.Address);
  if (!list) return base::Fail(list.error());
  if (base::Error err =
          mailbox::mailExec("DELETE FROM mailinglists WHERE address=" + mailStr(list->address) + ";"))
    return base::Fail(err);
  std::string detail = "the members and the archive are kept in " + list->dir;
  if (p.Purge) {
    std::error_code ec;
    // The error_code form reports a failure instead of throwing, and a directory that is already
    // gone is no error.
    std::filesystem::remove_all(list->dir, ec);
    if (ec) return base::Fail(base::Errorf("removing %s: %s", list->dir, ec.message()));
    detail = "members, archive and queued posts deleted";
  }
  if (base::Error err = lifecycle::reconcile(ctx, *node)) return base::Fail(err);
  ctx.Logf("mailing list %s removed — %s", list->address, detail);
  return MailListResult{list->address, "removed", detail};
}

// ---- membership and moderation ----------------------------------------------------

base::Result<MailListMembers> mailListMembers(opreg::Ctx& ctx, const MailListShowParams& p) {
  if (auto node = mailbox::requireMailRole(); !node) return base::Fail(node.error());
  auto list = requireList(ctx, p.Address);
  if (!list) return base::Fail(list.error());
  return MailListMembers{list->address, mlmmjMembers(list->dir, false), mlmmjMembers(list->dir, true),
                         kMailListMemberLimit};
}

base::Result<MailListResult> mailListSubscribe(opreg::Ctx& ctx, const MailListMemberParams& p) {
  auto node = mailbox::requireMailRoot();
  if (!node) return base::Fail(node.error());
  auto list = requireList(ctx, p.Address);
  if (!list) return base::Fail(list.error());
  auto member = normaliseAddress(p.Member);
  if (!member) return base::Fail(member.error());
  // Counts what is on disk, ordinary and digest members together, so an address on both counts
  // twice. A list that has exactly reached the limit accepts nobody further.
  size_t count = mlmmjMembers(list->dir, false).size() + mlmmjMembers(list->dir, true).size();
  if (count >= static_cast<size_t>(kMailListMemberLimit))
    return base::Fail(opreg::Fail(
        "limit_reached", "member",
        base::Sprintf("%s has reached the limit of %d members", list->address, kMailListMemberLimit)));
  // The administrator's request stands in for the usual steps: -f subscribes without moderation,
  // -q does not tell the owner, and -s sends no mail if the address is already subscribed. A
  // welcome mail goes out only with -c, added below for Notify.
  sys::Args args{"-L", list->dir, "-a", *member, "-f", "-q", "-s"};
  if (p.Digest) args.push_back("-d");
  if (p.Notify) args.push_back("-c");
  sys::Captured out = sys::Output("/usr/bin/mlmmj-sub", args);
  if (out.err) return base::Fail(base::Errorf("mlmmj-sub: %w: %s", out.err, out.text));
  ctx.Logf("%s subscribed to %s", *member, list->address);
  return MailListResult{list->address, "subscribed", *member};
}

base::Result<MailListResult> mailListUnsubscribe(opreg::Ctx& ctx, const MailListMemberParams& p) {
  auto node = mailbox::requireMailRoot();
  if (!node) return base::Fail(node.error());
  auto list = requireList(ctx, p.Address);
  if (!list) return base::Fail(list.error());
  auto member = normaliseAddress(p.Member);
  if (!member) return base::Fail(member.error());
  sys::Args args{"-L", list->dir, "-a", *member, "-q", "-s"};
  // The caller need not know which kind of member this is: the first run covers ordinary delivery,
  // the second, with -d added to the same arguments, the digest. One success is enough, and only
  // two failures make an error.
  sys::Captured normal = sys::Output("/usr/bin/mlmmj-unsub", args);
  args.push_back("-d");
  sys::Captured digest = sys::Output("/usr/bin/mlmmj-unsub", args);
  if (normal.err && digest.err) return base::Fail(base::Errorf("mlmmj-unsub: %s", digest.text));
  ctx.Logf("%s unsubscribed from %s", *member, list->address);
  return MailListResult{list->address, "unsubscribed", *member};
}

base::Result<MailListModeration> mailListModeration(opreg::Ctx& ctx, const MailListModerationParams& p) {
  if (auto node = mailbox::requireMailRole(); !node) return base::Fail(node.error());
  auto list = requireList(ctx, p.Address);
  if (!list) return base::Fail(list.error());
  auto posts = mlmmjModerationQueue(list->dir);
  if (!posts) return base::Fail(posts.error());
  return MailListModeration{list->address, std::move(*posts)};
}

// Sends a waiting post to the list and then removes it from the queue. The removal comes last, so
// a failed mlmmj-send leaves the post waiting and it can be approved again.
base::Result<MailListResult> mailListApprove(opreg::Ctx& ctx, const MailListModerateParams& p) {
  auto node = mailbox::requireMailRoot();
  if (!node) return base::Fail(node.error());
  auto list = requireList(ctx, p.Address);
  if (!list) return base::Fail(list.error());
  auto post = queuedPost(list->dir, p.ID);
  if (!post) return base::Fail(post.error());
  auto ids = sys::userIDs("mlmmj");
  if (!ids) return base::Fail(ids.error());
  // A regular file of mlmmj's, told apart by its descriptor; mlmmj-send
  // reads it and works in the list's directory as mlmmj, whose they are.
  if (auto held = homedoor::OpenFileIn(post->dir.get(), post->id, post->path, ids->uid); !held)
    return base::Fail(held.error());
  // Opening the file beforehand only checks it; mlmmj-send is given the path and opens it itself.
  // Root's user, group and supplementary groups are dropped before it starts.
  sys::Captured out = sys::Output("setpriv", {"--reuid=mlmmj", "--regid=mlmmj", "--clear-groups", "/usr/bin/mlmmj-send",
                                              "-L", list->dir, "-m", post->path});
  if (out.err) return base::Fail(base::Errorf("mlmmj-send: %w: %s", out.err, out.text));
  ::unlinkat(post->dir.get(), post->id.c_str(), 0);  // delivered; a file left over is handled again
  ctx.Logf("post %s approved and delivered to the members of %s", post->id, list->address);
  return MailListResult{list->address, "approved", post->id};
}

base::Result<MailListResult> mailListReject(opreg::Ctx& ctx, const MailListModerateParams& p) {
  auto node = mailbox::requireMailRoot();
  if (!node) return base::Fail(node.error());
  auto list = requireList(ctx, p.Address);
  if (!list) return base::Fail(list.error());
  auto post = queuedPost(list->dir, p.ID);
  if (!post) return base::Fail(post.error());
  // The name itself goes, whatever mlmmj put there; nothing it names.
  if (::unlinkat(post->dir.get(), post->id.c_str(), 0) != 0)
    return base::Fail(base::PathError("remove", post->path, errno));
  ctx.Logf("post %s discarded; the sender is not notified", post->id);
  return MailListResult{list->address, "rejected", "the sender is not notified"};
}

// Ties each operation to its parameter and result types, its HTTP route and its command. Those
// marked Mutates are the ones that call requireMailRoot; Destructive is added for removing a list
// and rejecting a post, which can discard data for good.
void registerMailLists() {
  opreg::Register<MailListListParams, MailListList>(
      {.Name = "maillist.list", .Summary = "List the mailing lists on this node", .Method = "GET",
       .Path = "/v1/maillists", .CLI = "maillist list"},
      mailListList);
  opreg::Register<MailListShowParams, MailListView>(
      {.Name = "maillist.show", .Summary = "Show one mailing list", .Method = "GET",
       .Path = "/v1/maillists/{address}", .CLI = "maillist show"},
      mailListShow);
  opreg::Register<MailListAddParams, MailListView>(
      {.Name = "maillist.add", .Summary = "Create a mailing list", .Method = "POST", .Path = "/v1/maillists",
       .CLI = "maillist add", .Mutates = true},
      mailListAdd);
  opreg::Register<MailListSetParams, MailListView>(
      {.Name = "maillist.set", .Summary = "Change a mailing list's settings", .Method = "PUT",
       .Path = "/v1/maillists/{address}", .CLI = "maillist set", .Mutates = true},
      mailListSet);
  opreg::Register<MailListRemoveParams, MailListResult>(
      {.Name = "maillist.remove", .Summary = "Remove a mailing list", .Method = "DELETE",
       .Path = "/v1/maillists/{address}", .CLI = "maillist remove", .Mutates = true, .Destructive = true},
      mailListRemove);
  opreg::Register<MailListShowParams, MailListMembers>(
      {.Name = "maillist.members", .Summary = "List a mailing list's members", .Method = "GET",
       .Path = "/v1/maillists/{address}/members", .CLI = "maillist members"},
      mailListMembers);
  opreg::Register<MailListMemberParams, MailListResult>(
      {.Name = "maillist.subscribe", .Summary = "Add a member to a mailing list", .Method = "POST",
       .Path = "/v1/maillists/{address}/members", .CLI = "maillist subscribe", .Mutates = true},
      mailListSubscribe);
  opreg::Register<MailListMemberParams, MailListResult>(
      {.Name = "maillist.unsubscribe", .Summary = "Remove a member from a mailing list", .Method = "DELETE",
       .Path = "/v1/maillists/{address}/members/{member}", .CLI = "maillist unsubscribe", .Mutates = true},
      mailListUnsubscribe);
  opreg::Register<MailListModerationParams, MailListModeration>(
      {.Name = "maillist.moderation", .Summary = "List the posts waiting for a moderator", .Method = "GET",
       .Path = "/v1/maillists/{address}/moderation", .CLI = "maillist moderation"},
      mailListModeration);
  opreg::Register<MailListModerateParams, MailListResult>(
      {.Name = "maillist.approve", .Summary = "Deliver a post that was waiting for a moderator", .Method = "POST",
       .Path = "/v1/maillists/{address}/moderation/{id}/approve", .CLI = "maillist approve", .Mutates = true},
      mailListApprove);
  opreg::Register<MailListModerateParams, MailListResult>(
      {.Name = "maillist.reject", .Summary = "Discard a post that was waiting for a moderator", .Method = "POST",
       .Path = "/v1/maillists/{address}/moderation/{id}/reject", .CLI = "maillist reject", .Mutates = true,
       .Destructive = true},
      mailListReject);
}

}  // namespace kelvra::mail
