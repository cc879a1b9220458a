/*
 * Reads and changes a mailbox's spam settings and its allowed and blocked senders, all kept in the
 * mail database. Addresses and patterns are normalised first, so queries, messages and answers
 * share one spelling. A change is validated in full, written with one SQL statement and then
 * handed to the function from mailFilterApply; if that last step fails, the error is returned and
 * the write stays. Settings are columns of the mailbox's row, while rules are rows of
 * sender_rules, written with mailbox and pattern as the key, so adding a known pattern under the
 * other kind moves it.
 */
#include "mail/mail_spam.hpp"

#include <algorithm>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/strconv.hpp"
#include "mail/mail_filter.hpp"
#include "mail/mailbox.hpp"
#include "mail/register.hpp"
#include "mailbox/mail_role.hpp"
#include "mailbox/maildb.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"
#include "textfmt/text.hpp"

namespace kelvra::mail {

namespace {

using mailbox::mailStr;

// Used in three places: a reset writes it, a stored threshold that cannot be read falls back to
// it, and the defaults flag compares against it.
constexpr int64_t kDefaultThreshold = 6;
constexpr const char* kDefaultAction = "junk";
// The error message in mailboxSpamSet names these entries by index, so a further action has to be
// added there as well.
constexpr const char* kActions[] = {"junk", "delete", "reject"};

// A decimal count or score as stored; the fallback for anything else.
int64_t storedNumber(std::string_view text, int64_t fallback) {
  // 63 bits is the widest unsigned value that still fits int64_t, so the cast cannot turn
  // negative. "7" gives 7, an empty text gives the fallback.
  auto v = base::ParseUint(text, 63);
  return v ? static_cast<int64_t>(*v) : fallback;
}

// The at sign is enough to tell the two apart because senderPattern has already dropped a leading
// one: "@example.org" is stored as "example.org" and counts as a domain.
std::string scopeOf(std::string_view pattern) {
  return pattern.find('@') == std::string_view::npos ? "domain" : "address";
}

const char* onOff(bool on) { return on ? "on" : "off"; }

}  // namespace

// ---- renderings ---------------------------------------------------------------------

std::string MailboxSpam::Text() const {
  std::string out = base::Sprintf("spam filter for %s\n  filter:    %s\n  threshold: %d\n  action:    %s\n", Address,
                                  onOff(Enabled), Threshold, Action);
  if (Defaults) out += "  (platform defaults)\n";
  return out + base::Sprintf("  senders:   %d always allowed, %d always blocked", Allow, Block);
}

std::string SenderRuleList::Text() const {
  if (Rules.empty()) return "no sender rules";
  constexpr std::string_view row = "%-40s %-8s %s\n";
  std::string out = base::Sprintf(row, "SENDER", "LIST", "SCOPE");
  for (const SenderRule& r : Rules) out += base::Sprintf(row, r.Pattern, r.Kind, r.Scope);
  // The header line is always there, so there is a final newline to remove and the string is never
  // empty here.
  out.pop_back();
  return out;
}

// ---- helpers ------------------------------------------------------------------------

base::Result<std::string> mailboxAddress(std::string_view address) {
  // Putting the address together again from its parts means that later queries use the spelling
  // splitAddress returns, not the one typed.
  auto a = mailbox::splitAddress(address);
  if (!a) return base::Fail(a.error());
  return a->local + "@" + a->domain;
}

base::Result<MailboxSpam> mailboxSpamRow(std::string_view address) {
  // One statement fetches the settings and both rule counts, so they describe the same moment. The
  // column order matters, as the fields below are filled by position.
  auto rows = mailbox::mailRows(base::Sprintf(
      "SELECT spam_enabled, spam_threshold, spam_action, (SELECT COUNT(*) FROM sender_rules s WHERE s.email=m.email "
      "AND s.kind='allow'), (SELECT COUNT(*) FROM sender_rules s WHERE s.email=m.email AND s.kind='block') FROM "
      "mailboxes m WHERE email=%s;",
      mailStr(address)));
  if (!rows) return base::Fail(rows.error());
  // No row means there is no such mailbox; a row of an unexpected width is answered the same way,
  // which also guards the indexing below.
  if (rows->empty() || rows->front().size() != 5) return base::Fail(noMailbox(address));
  const auto& row = rows->front();
  // A row of "1", "6", "junk", "2", "0" becomes an enabled filter with threshold 6 and action
  // junk, two allowed senders and no blocked one, and is flagged as defaults.
  MailboxSpam out{.Address = std::string(address),
                  .Enabled = row[0] == "1",
                  .Threshold = storedNumber(row[1], kDefaultThreshold),
                  .Action = row[2],
                  .Allow = storedNumber(row[3], 0),
                  .Block = storedNumber(row[4], 0)};
  // Sender rules do not count here: a mailbox with rules but untouched settings still shows as
  // having the defaults.
  out.Defaults = out.Enabled && out.Threshold == kDefaultThreshold && out.Action == kDefaultAction;
  return out;
}

base::Result<std::string> senderPattern(std::string_view text) {
  // Lower case and trimming make different spellings meet in one rule: " @Example.ORG " and
  // "example.org" both end up as "example.org".
  std::string p = base::ascii::ToLower(base::ascii::TrimSpace(text));
  // Done before the empty check, so a lone "@" is reported as a missing pattern and not as a
  // malformed one.
  if (p.starts_with("@")) p.erase(0, 1);
  if (p.empty())
    return base::Fail(opreg::Fail("parameter_required", "pattern", "a sender rule needs an address or a domain"));
  if (p.size() > 320) return base::Fail(opreg::Fail("invalid_parameter", "pattern", "that sender is too long"));
  // The explicit bool gives both arms of the conditional the same type; only whether the address
  // splits matters here, not its parts.
  bool ok = p.find('@') == std::string::npos ? mailbox::validMailDomain(p) : bool(mailbox::splitAddress(p));
  if (!ok)
    return base::Fail(
        opreg::Fail("invalid_parameter", "pattern", base::Sprintf("%q is neither an address nor a domain", text)));
  return p;
}

// ---- operations ---------------------------------------------------------------------

base::Result<MailboxSpam> mailboxSpamShow(opreg::Ctx&, const MailboxSpamShowParams& p) {
  // Reading asks for the mail role only, while the changing operations go through requireMailRoot.
  if (auto node = mailbox::requireMailRole(); !node) return base::Fail(node.error());
  auto address = mailboxAddress(p.Address);
  if (!address) return base::Fail(address.error());
  return mailboxSpamRow(*address);
}

base::Result<MailboxSpam> mailboxSpamSet(opreg::Ctx& ctx, const MailboxSpamSetParams& p) {
  auto node = mailbox::requireMailRoot();
  if (!node) return base::Fail(node.error());
  auto address = mailboxAddress(p.Address);
  if (!address) return base::Fail(address.error());
  auto current = mailboxSpamRow(*address);
  if (!current) return current;
  // Starting from the stored settings means a parameter that is left out keeps its present value.
  MailboxSpam want = *current;
  // The reset comes first and the other parameters are laid over it: a reset with threshold 9
  // gives filter on, threshold 9 and action junk.
  if (p.Reset) {
    want.Enabled = true;
    want.Threshold = kDefaultThreshold;
    want.Action = kDefaultAction;
  }
  if (p.Filter == "on" || p.Filter == "off")
    want.Enabled = p.Filter == "on";
  else if (!p.Filter.empty())
    return base::Fail(
        opreg::Fail("invalid_parameter", "filter", base::Sprintf("--filter is on or off, got %q", p.Filter)));
  // Zero stands for a threshold that was not given, so it passes the check and changes nothing. 1
  // and 15 are both accepted, 16 is refused.
  if (p.Threshold != 0 && (p.Threshold < 1 || p.Threshold > 15))
    return base::Fail(opreg::Fail("invalid_parameter", "threshold",
                                  base::Sprintf("--threshold is between %d and %d, got %d", 1, 15, p.Threshold)));
  if (p.Threshold != 0) want.Threshold = p.Threshold;
  if (!p.Action.empty()) {
    if (std::find(std::begin(kActions), std::end(kActions), p.Action) == std::end(kActions))
      return base::Fail(
          opreg::Fail("invalid_parameter", "action",
                      base::Sprintf("--action is one of %s, got %q",
                                    textfmt::Join({kActions[0], kActions[1], kActions[2]}, ", "), p.Action)));
    want.Action = p.Action;
  }
  // With nothing to change there is no write, no filter run and no log line; the row read above is
  // still the right answer.
  if (want.Enabled == current->Enabled && want.Threshold == current->Threshold && want.Action == current->Action)
    return current;
  if (base::Error err = mailbox::mailExec(
          base::Sprintf("UPDATE mailboxes SET spam_enabled=%d, spam_threshold=%d, spam_action=%s WHERE email=%s;",
                        want.Enabled ? 1 : 0, want.Threshold, mailStr(want.Action), mailStr(*address))))
    return base::Fail(err);
  // Runs after the UPDATE, so anything it reads from the database already has the new settings.
  // The first pair of parentheses fetches the function, the second calls it.
  if (base::Error err = mailFilterApply()(ctx, *node)) return base::Fail(err);
  ctx.Logf("spam settings for %s: filter %s, threshold %d, action %s", *address, onOff(want.Enabled), want.Threshold,
           want.Action);
  // Read again instead of returning the wanted record, whose defaults flag and counts were copied
  // from the state before the change.
  return mailboxSpamRow(*address);
}

base::Result<SenderRuleList> mailboxSendersList(opreg::Ctx&, const MailboxSendersListParams& p) {
  if (auto node = mailbox::requireMailRole(); !node) return base::Fail(node.error());
  auto address = mailboxAddress(p.Address);
  if (!address) return base::Fail(address.error());
  // Only the rules are queried, not the mailbox, so an address without rules gives an empty list
  // and no error.
  auto rows = mailbox::mailRows(base::Sprintf(
      "SELECT pattern, kind FROM sender_rules WHERE email=%s ORDER BY kind, pattern;", mailStr(*address)));
  if (!rows) return base::Fail(rows.error());
  SenderRuleList out;
  for (const auto& row : *rows)
    if (row.size() == 2) out.Rules.push_back({row[0], row[1], scopeOf(row[0])});
  return out;
}

namespace {

// The start of adding or removing a rule: root and the mail role, the
// mailbox's address and the pattern, normalised.
struct RuleTarget {
  // Kept from the role check so that the filter step can use the same record without loading it
  // again.
  state::NodeState node;
  std::string address;
  std::string pattern;
};
// Role, address and pattern are checked in this order, and the first failure decides the error the
// caller sees. Adding and removing share these steps so that a rule added as "@Example.org" can be
// removed as "example.org".
base::Result<RuleTarget> ruleTarget(std::string_view address, std::string_view pattern) {
  auto node = mailbox::requireMailRoot();
  if (!node) return base::Fail(node.error());
  auto a = mailboxAddress(address);
  if (!a) return base::Fail(a.error());
  auto p = senderPattern(pattern);
  if (!p) return base::Fail(p.error());
  return RuleTarget{std::move(*node), std::move(*a), std::move(*p)};
}

}  // namespace

base::Result<SenderRule> mailboxSendersAdd(opreg::Ctx& ctx, const MailboxSenderAddParams& p) {
  auto target = ruleTarget(p.Address, p.Pattern);
  if (!target) return base::Fail(target.error());
  // The names refer to the members of target and do not copy them, so target has to outlive their
  // last use.
  auto& [node, address, pattern] = *target;
  if (p.Kind != "allow" && p.Kind != "block")
    return base::Fail(
        opreg::Fail("invalid_parameter", "kind", base::Sprintf("--kind is allow or block, got %q", p.Kind)));
  // Shows that the mailbox exists and fetches its account and domain, which are copied into the
  // rule's row.
  auto owner =
      mailbox::mailRows(base::Sprintf("SELECT account, domain FROM mailboxes WHERE email=%s;", mailStr(address)));
  if (!owner) return base::Fail(owner.error());
  if (owner->empty() || owner->front().size() != 2) return base::Fail(noMailbox(address));
  // The limit counts the other rules, so a pattern already listed can still
  // move to the other list at the limit.
  auto others = mailbox::mailQuery(base::Sprintf("SELECT COUNT(*) FROM sender_rules WHERE email=%s AND pattern<>%s;",
                                                 mailStr(address), mailStr(pattern)));
  if (!others) return base::Fail(others.error());
  // One rule below the limit still leaves room for this one; once the other rules reach the limit,
  // a new pattern is refused.
  if (storedNumber(base::ascii::TrimSpace(*others), 0) >= kSenderRuleLimit)
    return base::Fail(
        opreg::Fail("limit_reached", "pattern",
                    base::Sprintf("%s already has %d sender rules, which is the maximum — remove one first", address,
                                  kSenderRuleLimit)));
  const auto& row = owner->front();
  // Columns and values are matched by position. The query above returned the account first, so
  // row[1] is the domain and row[0] the account. When the mailbox already has the pattern, only
  // its kind is replaced: blocking an allowed sender moves it to the other list.
  std::string upsert =
      mailbox::mailUpsert("sender_rules", {"email", "domain", "account", "kind", "pattern"},
                          {mailStr(address), mailStr(row[1]), mailStr(row[0]), mailStr(p.Kind), mailStr(pattern)},
                          {"email", "pattern"}, {"kind"});
  if (base::Error err = mailbox::mailExec(upsert)) return base::Fail(err);
  if (base::Error err = mailFilterApply()(ctx, node)) return base::Fail(err);
  ctx.Logf("%s is now on the %s list of %s", pattern, p.Kind, address);
  return SenderRule{pattern, p.Kind, scopeOf(pattern)};
}

base::Result<SenderRule> mailboxSendersRemove(opreg::Ctx& ctx, const MailboxSenderRemoveParams& p) {
  auto target = ruleTarget(p.Address, p.Pattern);
  if (!target) return base::Fail(target.error());
  auto& [node, address, pattern] = *target;
  // Without a kind the rule goes whichever list it is on. With one, a rule on the other list
  // counts as not found. The same condition is used in the SELECT and the DELETE, so both address
  // the same rule.
  const std::string limit = p.Kind.empty() ? "" : " AND kind=" + mailStr(p.Kind);
  // Read before deleting because the answer names the list the rule was on, and because a DELETE
  // that matches nothing is no error in SQL and would hide a missing rule.
  auto rows = mailbox::mailRows(base::Sprintf("SELECT kind FROM sender_rules WHERE email=%s AND pattern=%s%s;",
                                              mailStr(address), mailStr(pattern), limit));
  if (!rows) return base::Fail(rows.error());
  if (rows->empty() || rows->front().empty())
    return base::Fail(opreg::Fail("not_found", "pattern", base::Sprintf("%s has no rule for %s", address, pattern)));
  const std::string kind = rows->front()[0];
  if (base::Error err = mailbox::mailExec(base::Sprintf("DELETE FROM sender_rules WHERE email=%s AND pattern=%s%s;",
                                                        mailStr(address), mailStr(pattern), limit)))
    return base::Fail(err);
  if (base::Error err = mailFilterApply()(ctx, node)) return base::Fail(err);
  ctx.Logf("%s is no longer on a sender list of %s", pattern, address);
  return SenderRule{pattern, kind, scopeOf(pattern)};
}

// The two types given to each Register call are the parameter and result types of its handler, so
// a changed signature has to be followed here.
void registerMailSpam() {
  opreg::Register<MailboxSpamShowParams, MailboxSpam>({.Name = "mailbox.spam.show",
                                                       .Summary = "Show a mailbox's spam settings",
                                                       .Method = "GET",
                                                       .Path = "/v1/mailboxes/{address}/spam",
                                                       .CLI = "mailbox spam show"},
                                                      mailboxSpamShow);
  opreg::Register<MailboxSpamSetParams, MailboxSpam>({.Name = "mailbox.spam.set",
                                                      .Summary = "Change a mailbox's spam settings",
                                                      .Method = "PUT",
                                                      .Path = "/v1/mailboxes/{address}/spam",
                                                      .CLI = "mailbox spam set",
                                                      .Mutates = true},
                                                     mailboxSpamSet);
  opreg::Register<MailboxSendersListParams, SenderRuleList>({.Name = "mailbox.senders.list",
                                                             .Summary = "List a mailbox's allowed and blocked senders",
                                                             .Method = "GET",
                                                             .Path = "/v1/mailboxes/{address}/senders",
                                                             .CLI = "mailbox senders list"},
                                                            mailboxSendersList);
  opreg::Register<MailboxSenderAddParams, SenderRule>({.Name = "mailbox.senders.add",
                                                       .Summary = "Always allow or always block a sender",
                                                       .Method = "POST",
                                                       .Path = "/v1/mailboxes/{address}/senders",
                                                       .CLI = "mailbox senders add",
                                                       .Mutates = true},
                                                      mailboxSendersAdd);
  // The pattern is part of the path, so the request names a single rule, and a kind can only
  // narrow the match.
  opreg::Register<MailboxSenderRemoveParams, SenderRule>({.Name = "mailbox.senders.remove",
                                                          .Summary = "Forget a sender rule",
                                                          .Method = "DELETE",
                                                          .Path = "/v1/mailboxes/{address}/senders/{pattern}",
                                                          .CLI = "mailbox senders remove",
                                                          .Mutates = true},
                                                         mailboxSendersRemove);
}

}  // namespace kelvra::mail
