// Mailing lists on mlmmj. The list's row in the mail database's
// `mailinglists` table holds its settings (address, owner, moderators,
// posting policy, prefix, digest); members, digest members, the archive and
// the held posts live only in the list's spool directory, in mlmmj's own
// files, and change only through mlmmj's tools (mlmmj-sub, mlmmj-unsub,
// mlmmj-send) or, for a rejected post, by deleting its file.
//
// The list operations change rows and then run the node-wide reconcile; the
// mail reconcile renders the control files and the Postfix tables from the
// rows (maillist_render.hpp). The membership and moderation operations act at
// once and run no reconcile.
//
// mlmmj's own processes change the list directories at any time: every read
// here tolerates files that vanish between listing and reading.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/list_record.hpp"
#include "base/record.hpp"
#include "homedoor/door.hpp"
#include "opreg/ctx.hpp"

namespace kelvra::mail {

// At most this many members and digest members together.
constexpr int kMailListMemberLimit = 5000;

// ---- records ----------------------------------------------------------------------

struct MailListView {
  std::string Address;
  std::string Domain;
  std::string Account;
  std::string Description;
  std::string Policy;
  std::string Prefix;
  std::vector<std::string> Moderators;
  bool Digest = false;
  int64_t DigestIntervalHours = 0;
  int64_t Members = 0;
  int64_t Digesters = 0;
  int64_t Pending = 0;
  std::string State;
  std::string Directory;
  std::string Text() const;
};
KV_RECORD(MailListView, KV_FIELD(Address, R"(json:"address")"), KV_FIELD(Domain, R"(json:"domain")"),
          KV_FIELD(Account, R"(json:"account")"), KV_FIELD(Description, R"(json:"description")"),
          KV_FIELD(Policy, R"(json:"policy")"), KV_FIELD(Prefix, R"(json:"prefix,omitempty")"),
          KV_FIELD(Moderators, R"(json:"moderators")"), KV_FIELD(Digest, R"(json:"digest")"),
          KV_FIELD(DigestIntervalHours, R"(json:"digest_interval_hours")"), KV_FIELD(Members, R"(json:"members")"),
          KV_FIELD(Digesters, R"(json:"digesters")"), KV_FIELD(Pending, R"(json:"pending")"),
          KV_FIELD(State, R"(json:"state")"), KV_FIELD(Directory, R"(json:"directory")"));

// maillist.list's result: a JSON array with a table as its text.
struct MailListList {
  std::vector<MailListView> Views;
  std::string Text() const;
};
KV_LIST_RECORD(MailListList, Views)

struct MailListResult {
  std::string Address;
  std::string State;
  std::string Detail;
  std::string Text() const;
};
KV_RECORD(MailListResult, KV_FIELD(Address, R"(json:"address")"), KV_FIELD(State, R"(json:"state")"),
          KV_FIELD(Detail, R"(json:"detail,omitempty")"));

struct MailListMembers {
  std::string Address;
  std::vector<std::string> Members;
  std::vector<std::string> Digesters;
  int64_t Limit = kMailListMemberLimit;
  std::string Text() const;
};
KV_RECORD(MailListMembers, KV_FIELD(Address, R"(json:"address")"), KV_FIELD(Members, R"(json:"members")"),
          KV_FIELD(Digesters, R"(json:"digesters")"), KV_FIELD(Limit, R"(json:"limit")"));

struct MailListPost {
  std::string ID;
  std::string From;
  std::string Subject;
  std::string Date;
  int64_t Size = 0;
};
KV_RECORD(MailListPost, KV_FIELD(ID, R"(json:"id")"), KV_FIELD(From, R"(json:"from")"),
          KV_FIELD(Subject, R"(json:"subject")"), KV_FIELD(Date, R"(json:"date")"), KV_FIELD(Size, R"(json:"size")"));

struct MailListModeration {
  std::string Address;
  std::vector<MailListPost> Posts;
  std::string Text() const;
};
KV_RECORD(MailListModeration, KV_FIELD(Address, R"(json:"address")"), KV_FIELD(Posts, R"(json:"posts")"));

// ---- parameters -------------------------------------------------------------------

#define KELVRA_LIST_ADDRESS KV_FIELD(Address, R"t(json:"address" arg:"1" doc:"The list address (list@domain)")t")

struct MailListListParams {
  std::string Domain;
  std::string Account;
};
KV_RECORD(MailListListParams, KV_FIELD(Domain, R"(json:"domain" cli:"domain" doc:"Only lists on this domain")"),
          KV_FIELD(Account,
                   R"(json:"account" cli:"account" validate:"username" doc:"Only this hosting account's lists")"));

struct MailListShowParams {
  std::string Address;
};
KV_RECORD(MailListShowParams, KELVRA_LIST_ADDRESS);

struct MailListAddParams {
  std::string Address;
  std::string Description;
  std::string Policy = "members_moderated";
  std::string Prefix;
  std::string Moderators;
  bool Digest = false;
};
KV_RECORD(MailListAddParams, KELVRA_LIST_ADDRESS,
          KV_FIELD(Description,
                   R"(json:"description" cli:"description" doc:"What the list is for; shown in the panel")"),
          KV_FIELD(Policy, R"(json:"policy" cli:"policy" default:"members_moderated" )"
                           R"(enum:"open,members,members_moderated,moderated" doc:"Who may post")"),
          KV_FIELD(Prefix, R"t(json:"prefix" cli:"prefix" doc:"Subject prefix (default: the list name in brackets)")t"),
          KV_FIELD(Moderators, R"(json:"moderators" cli:"moderators" doc:"Comma-separated moderator addresses")"),
          KV_FIELD(Digest, R"(json:"digest" cli:"digest" default:"false" doc:"Offer a digest version of the list")"));

struct MailListSetParams {
  std::string Address;
  std::string Description;
  std::string Policy;
  std::string Prefix;
  std::string Moderators;
  std::string Digest;
  int64_t DigestIntervalHours = 0;
};
KV_RECORD(MailListSetParams, KELVRA_LIST_ADDRESS,
          KV_FIELD(Description, R"(json:"description" cli:"description" doc:"What the list is for")"),
          KV_FIELD(Policy,
                   R"(json:"policy" cli:"policy" enum:"open,members,members_moderated,moderated" doc:"Who may post")"),
          KV_FIELD(Prefix, R"(json:"prefix" cli:"prefix" doc:"Subject prefix; use '-' to remove it")"),
          KV_FIELD(Moderators,
                   R"(json:"moderators" cli:"moderators" doc:"Comma-separated moderator addresses; use '-' to clear")"),
          KV_FIELD(Digest, R"(json:"digest" cli:"digest" enum:"on,off" doc:"Offer a digest version of the list")"),
          KV_FIELD(DigestIntervalHours, R"t(json:"digest_interval_hours" cli:"digest-interval" )t"
                                        R"t(doc:"Hours between digests (default 24)")t"));

struct MailListRemoveParams {
  std::string Address;
  bool Purge = false;
};
KV_RECORD(MailListRemoveParams, KELVRA_LIST_ADDRESS,
          KV_FIELD(Purge, R"(json:"purge" cli:"purge" default:"false" )"
                          R"(doc:"Also delete the members, the archive and the queued posts")"));

struct MailListMemberParams {
  std::string Address;
  std::string Member;
  bool Digest = false;
  bool Notify = false;
};
KV_RECORD(MailListMemberParams, KELVRA_LIST_ADDRESS,
          KV_FIELD(Member, R"(json:"member" arg:"2" doc:"The subscriber's e-mail address")"),
          KV_FIELD(Digest, R"(json:"digest" cli:"digest" doc:"Subscribe to the digest version instead")"),
          KV_FIELD(Notify, R"(json:"notify" cli:"notify" doc:"Send the subscriber the list's welcome message")"));

struct MailListModerationParams {
  std::string Address;
};
KV_RECORD(MailListModerationParams, KELVRA_LIST_ADDRESS);

struct MailListModerateParams {
  std::string Address;
  std::string ID;
};
KV_RECORD(MailListModerateParams, KELVRA_LIST_ADDRESS,
          KV_FIELD(ID, R"(json:"id" arg:"2" doc:"The queued post, as 'maillist moderation' names it")"));

#undef KELVRA_LIST_ADDRESS

// ---- names and helpers ------------------------------------------------------------

// /var/spool/mlmmj/<domain>--<local>, lower case.
std::string mlmmjDir(std::string_view local, std::string_view domain);
// <domain>--<local>, lower case: the list's next hop in Postfix.
std::string mlmmjNexthop(std::string_view local, std::string_view domain);
// The spool root /var/spool/mlmmj.
std::string mlmmjSpool();

// A stored digest_interval in seconds: empty is 0, anything but the digits
// 0-9 is 86400.
int64_t mailListIntervalSeconds(const std::string& text);

// The wording of a posting policy (members_moderated's for an unknown one).
std::string policyWording(std::string_view policy);

// Trimmed, split and rebuilt as local@domain; the split's error unchanged.
base::Result<std::string> normaliseAddress(std::string_view text);
// Comma-separated addresses, each normalised, sorted; duplicates stay. The
// first invalid one aborts.
base::Result<std::vector<std::string>> parseModerators(std::string_view text);
// The non-empty trimmed items of a comma-separated text, unchecked.
std::vector<std::string> splitAddresses(std::string_view text);
// The first active mailbox of the domain as the one owner.
base::Result<std::vector<std::string>> defaultModerators(std::string_view domain);
// The account owning the domain in the mail database.
base::Result<std::string> mailDomainAccount(std::string_view domain);
// " WHERE ..." limiting the lists a caller sees, or "".
base::Result<std::string> mailListScope(const opreg::Ctx& ctx, std::string_view account, std::string_view domain);

struct FoundList {
  std::string address;
  std::string dir;
};
// The list within the caller's scope: not_found "no mailing list %s".
base::Result<FoundList> requireList(const opreg::Ctx& ctx, std::string_view address);
base::Result<MailListView> mailListViewOf(std::string_view address);

// Installs the package when /usr/bin/mlmmj-receive is missing, then
// mlmmjEnsureUser.
base::Error mlmmjEnsureInstalled(const opreg::Ctx& ctx);
// The spool root (0750) and the system user `mlmmj`, the root handed to it.
base::Error mlmmjEnsureUser();
// The fourteen directories of a list, the English texts copied once.
base::Error mlmmjEnsureDir(const std::string& dir);

// The sorted addresses of subscribers.d (or digesters.d), not de-duplicated.
std::vector<std::string> mlmmjMembers(const std::string& dir, bool digest);
// The held posts of <dir>/moderation, sorted by id; a missing directory is
// an empty queue.
base::Result<std::vector<MailListPost>> mlmmjModerationQueue(const std::string& dir);
// A post held in <dir>/moderation, the directory opened without following
// a link (one there is refused by its name) and the post's name checked in
// it: the approve and the reject act on that descriptor only.
struct QueuedPost {
  homedoor::Fd dir;
  std::string id, path;
};
base::Result<QueuedPost> queuedPost(const std::string& dir, std::string_view id);

struct MailHeaders {
  std::string from, subject, date;
};
// From, Subject and Date of a message's header block; folded lines are not
// joined, the last of a repeated field wins. Empty when unreadable.
MailHeaders readHeaders(const std::string& path);

// ---- operations -------------------------------------------------------------------

base::Result<MailListList> mailListList(opreg::Ctx& ctx, const MailListListParams& p);
base::Result<MailListView> mailListShow(opreg::Ctx& ctx, const MailListShowParams& p);
base::Result<MailListView> mailListAdd(opreg::Ctx& ctx, const MailListAddParams& p);
base::Result<MailListView> mailListSet(opreg::Ctx& ctx, const MailListSetParams& p);
base::Result<MailListResult> mailListRemove(opreg::Ctx& ctx, const MailListRemoveParams& p);
base::Result<MailListMembers> mailListMembers(opreg::Ctx& ctx, const MailListShowParams& p);
base::Result<MailListResult> mailListSubscribe(opreg::Ctx& ctx, const MailListMemberParams& p);
base::Result<MailListResult> mailListUnsubscribe(opreg::Ctx& ctx, const MailListMemberParams& p);
base::Result<MailListModeration> mailListModeration(opreg::Ctx& ctx, const MailListModerationParams& p);
base::Result<MailListResult> mailListApprove(opreg::Ctx& ctx, const MailListModerateParams& p);
base::Result<MailListResult> mailListReject(opreg::Ctx& ctx, const MailListModerateParams& p);

void registerMailLists();

}  // namespace kelvra::mail
