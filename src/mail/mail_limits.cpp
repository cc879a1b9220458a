/*
 * Works out how much mail a mailbox, an account and the node may send, prepares those figures for
 * Rspamd and reports who reached a limit. Limits are layered from node to reseller to account, and
 * a stored 0 means "not set here", so it lets the layer below show through, while a negative
 * figure means no limit. Raw figures are layered first and defaults filled in afterwards; the
 * other way round, a default would pass for a choice. Changes are saved and then reconciled, and
 * the reply is read back from the state.
 */
#include "mail/mail_limits.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <set>

#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"
#include "lifecycle/reconcile.hpp"
#include "mailbox/mail_role.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"

namespace kelvra::mail {

namespace {

// The figure with its default filled in; negative stays negative.
state::MailLimits filled(const state::MailLimits& m) {
  // Positional: mailbox, account, node, burst. The same order is used wherever a MailLimits is
  // built here, and swapping two would compile without complaint.
  return state::MailLimits{m.MailboxRate(), m.AccountRate(), m.NodeRate(), m.BurstRate()};
}

// Lays one layer over the result and notes where each figure came from. -1 is not 0, so "no limit"
// does override a lower layer. Node is left out because that figure can't be set per account.
void overlay(ResolvedLimits& r, const state::MailLimits& m, const std::string& label) {
  if (m.Mailbox != 0) r.limits.Mailbox = m.Mailbox, r.source["mailbox"] = label;
  if (m.Account != 0) r.limits.Account = m.Account, r.source["account"] = label;
  if (m.Burst != 0) r.limits.Burst = m.Burst, r.source["burst"] = label;
}

// Fills defaults in for display only. A figure nobody set therefore appears with its default value
// and the source "node".
MailLimitsView viewOf(const std::string& scope, const ResolvedLimits& r) {
  state::MailLimits f = filled(r.limits);
  return MailLimitsView{scope, f.Mailbox, f.Account, f.Node, f.Burst, r.source};
}

// 200 with "hour" gives "200/hour"; -1 gives "no limit".
std::string figure(int64_t v, const char* per) { return v < 0 ? "no limit" : base::Sprintf("%d/%s", v, per); }

// Today in local time minus `back` days, as YYYY-MM-DD.
std::string localDay(int back) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  // May drop to zero or below; mktime carries it into the month before. On 3 March with back = 5
  // the day becomes -2, which is 26 February in a common year.
  tm.tm_mday -= back;
  tm.tm_hour = 12;  // clear of daylight-saving edges
  // Has mktime work out whether daylight saving applies on the target day instead of reusing
  // today's flag.
  tm.tm_isdst = -1;
  // Called for its effect on `tm`, which it normalises in place; the returned time isn't needed.
  std::mktime(&tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

base::Result<state::NodeState> nodeAfterSet(const MailLimitsSetParams& p, state::NodeState node) {
  // A reset wins over figures given in the same call: they are dropped and the node returns to its
  // defaults.
  if (p.Reset) {
    node.Mail.Limits = state::MailLimits{};
    return node;
  }
  state::MailLimits given{p.Mailbox, p.Account, p.Node, p.Burst};
  node.Mail.Limits = node.Mail.Limits.Merge(&given);
  return node;
}

}  // namespace

// ---- renderings -------------------------------------------------------------------

std::string MailLimitsView::Text() const {
  auto src = [this](const std::string& k) {
    // Uses find because operator[] would insert a missing key and can't be called on the const
    // map; an unknown key prints as "()".
    auto it = Source.find(k);
    return it == Source.end() ? std::string() : it->second;
  };
  std::string out = base::Sprintf("outgoing mail limits for %s\n", Scope);
  out += base::Sprintf("  %-9s %-12s (%s)\n", "mailbox:", figure(Mailbox, "hour"), src("mailbox"));
  out += base::Sprintf("  %-9s %-12s (%s)\n", "account:", figure(Account, "hour"), src("account"));
  out += base::Sprintf("  %-9s %-12s (%s)\n", "node:", figure(Node, "hour"), src("node"));
  out += base::Sprintf("  %-9s %-12s (%s)\n", "burst:", figure(Burst, "minute"), src("burst"));
  out += "  burst applies to script mail only; authenticated sending is not capped per minute\n";
  out += "  over the limit: deferred (4xx), never bounced";
  return out;
}

std::string MailLimitHits::Text() const {
  if (Hits.empty()) return "no sending limit was reached";
  std::string out = base::Sprintf("%-12s %-6s %-40s %-22s %s\n", "DAY", "LIMIT", "SENDER", "FIRST", "DEFERRED");
  for (const LimitHit& h : Hits)
    out += base::Sprintf("%-12s %-6s %-40s %-22s %d\n", h.Day, h.Kind.empty() ? "hour" : h.Kind, h.Sender, h.FirstAt,
                         h.Count);
  // Drops the last line break, so the text ends without one like the other renderings.
  out.pop_back();
  return out;
}

// ---- resolution -------------------------------------------------------------------

ResolvedLimits mailLimitsFor(const state::NodeState& node, const state::Account* account) {
  // Starts from the node's raw figures with every source set to "node"; without an account that is
  // already the answer.
  ResolvedLimits r{node.Mail.Limits,
                   {{"mailbox", "node"}, {"account", "node"}, {"node", "node"}, {"burst", "node"}}};
  if (!account) return r;
  // The reseller goes first so that the account's own figures, laid on top, win. With 100 per
  // mailbox on the node, 50 from the reseller and 0 on the account, the result is 50 with the
  // source "reseller <owner>". An owner that can't be loaded adds nothing.
  if (!account->Owner.empty())
    if (auto owner = state::LoadAccount(account->Owner); owner && owner->MailLimits)
      overlay(r, *owner->MailLimits, "reseller " + account->Owner);
  if (account->MailLimits) overlay(r, *account->MailLimits, "account " + account->Username);
  r.limits.Node = node.Mail.Limits.Node;
  r.source["node"] = "node";
  return r;
}

// Compares each account's effective figures with the node's, both with defaults filled in, and
// keeps only accounts that differ. An account explicitly set to the node's own figure is thus no
// override.
MailLimitOverrides mailLimitOverridesOf(const state::NodeState& node, const std::vector<state::Account>& accounts) {
  state::MailLimits base = filled(node.Mail.Limits);
  // Sets, so two accounts at 200 an hour yield one rate, and the rates come out in ascending
  // order.
  std::set<int64_t> mailbox, account, burst;
  MailLimitOverrides out;
  for (const state::Account& a : accounts) {
    state::MailLimits eff = filled(mailLimitsFor(node, &a).limits);
    mailLimitOverride o{a.Username};
    // A rate left at 0 means "same as the node". With 100 on the node, an account at 200 gets rate
    // 200 and adds 200 to the list; one at -1 gets rate -1 but adds nothing, as no limit needs no
    // rate of its own.
    auto cmp = [](int64_t mine, int64_t theirs, int64_t& rate, std::set<int64_t>& rates) {
      if (mine == theirs) return;
      rate = mine;
      if (mine > 0) rates.insert(mine);
    };
    cmp(eff.Mailbox, base.Mailbox, o.MailboxRate, mailbox);
    cmp(eff.Account, base.Account, o.AccountRate, account);
    cmp(eff.Burst, base.Burst, o.BurstRate, burst);
    if (o.MailboxRate != 0 || o.AccountRate != 0 || o.BurstRate != 0) out.overrides.push_back(o);
  }
  // Sorted by name so that the result doesn't vary with the order in which accounts were listed.
  std::sort(out.overrides.begin(), out.overrides.end(),
            [](const mailLimitOverride& a, const mailLimitOverride& b) { return a.Name < b.Name; });
  out.mailboxRates.assign(mailbox.begin(), mailbox.end());
  out.accountRates.assign(account.begin(), account.end());
  out.burstRates.assign(burst.begin(), burst.end());
  return out;
}

base::Result<MailLimitOverrides> mailLimitOverrides(const state::NodeState& node) {
  auto accounts = state::ListAccounts();
  if (!accounts) return base::Fail(accounts.error());
  return mailLimitOverridesOf(node, *accounts);
}

std::string mailLimitHitsPath() { return paths::At("/var/lib/kelvra/stats/mail-limit-hits.json"); }

base::Result<std::vector<LimitHit>> readMailLimitHits() {
  auto text = base::ReadFile(mailLimitHitsPath());
  if (!text) {
    struct stat st {};
    // Separates a file that isn't there yet, which simply means no hits, from one that exists but
    // can't be read, which is an error.
    if (::stat(mailLimitHitsPath().c_str(), &st) != 0 && errno == ENOENT) return std::vector<LimitHit>{};
    return base::Fail(text.error());
  }
  std::vector<LimitHit> hits;
  // Content that doesn't parse also counts as no hits, so the operation still answers.
  if (!base::UnmarshalJSON(*text, hits)) return std::vector<LimitHit>{};
  for (LimitHit& h : hits) h.Kind = h.limitKind();
  return hits;
}

// ---- the Rspamd files -------------------------------------------------------------

std::string luaInts(const std::vector<int64_t>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); i++) out += (i ? ", " : "") + std::to_string(v[i]);
  return out;
}

// Filled by position, so the order has to follow the struct's fields. The rate lists go in as text
// here, while ratelimitData passes the same lists as numbers; both must come from the same
// overrides to agree.
KelvraMailLuaData kelvraMailLuaData(const MailLimitOverrides& o) {
  return KelvraMailLuaData{"/etc/kelvra/rendered/mail/accounts.map",
                           "kelvra:senders:",
                           -100,
                           100,
                           15,
                           15,
                           "kelvra-node",
                           o.overrides,
                           luaInts(o.mailboxRates),
                           luaInts(o.accountRates),
                           luaInts(o.burstRates)};
}

RatelimitData ratelimitData(const state::NodeState& node, const MailLimitOverrides& o) {
  state::MailLimits f = filled(node.Mail.Limits);
  // Turns "no limit" into 0, so none of the four node figures is handed over as a negative number.
  // Rates inside the overrides keep their -1.
  auto bucket = [](int64_t v) { return v < 0 ? int64_t{0} : v; };
  return RatelimitData{true,
                       bucket(f.Mailbox),
                       bucket(f.Account),
                       bucket(f.Node),
                       bucket(f.Burst),
                       kHourlyLimitMessage,
                       kBurstLimitMessage,
                       o.mailboxRates,
                       o.accountRates,
                       o.burstRates};
}

// ---- operations -------------------------------------------------------------------

base::Result<MailLimitsView> mailLimitsShow(opreg::Ctx&, const MailLimitsShowParams& p) {
  auto node = mailbox::requireMailRole();
  if (!node) return base::Fail(node.error());
  // No account is loaded for the node's own view; the null pointer makes mailLimitsFor stop after
  // the node layer.
  if (p.Account.empty()) return viewOf("this node", mailLimitsFor(*node, nullptr));
  auto account = state::LoadAccount(p.Account);
  if (!account) return base::Fail(account.error());
  return viewOf("account " + account->Username, mailLimitsFor(*node, &*account));
}

base::Result<MailLimitsView> mailLimitsSet(opreg::Ctx& ctx, const MailLimitsSetParams& p) {
  auto node = mailbox::requireMailRoot();
  if (!node) return base::Fail(node.error());
  struct Given {
    const char* name;
    int64_t value;
  } given[] = {{"mailbox", p.Mailbox}, {"account", p.Account}, {"node", p.Node}, {"burst", p.Burst}};
  // Runs before anything is loaded for change or saved. -1 passes as "no limit" and 0 as "not
  // given"; -2 is refused.
  for (const Given& g : given)
    if (g.value < -1)
      return base::Fail(opreg::Fail(
          "invalid_parameter", g.name,
          base::Sprintf("--%s is a positive number of messages per hour, or -1 for no limit", g.name)));
  if (!p.For.empty()) {
    auto account = state::LoadAccount(p.For);
    if (!account) return base::Fail(account.error());
    // Refused instead of ignored, also together with a reset, since mailLimitsFor takes the node
    // figure from the node alone.
    if (p.Node != 0)
      return base::Fail(opreg::Fail("invalid_parameter", "node",
                                    "the node-wide limit is a property of the node, not of an account — leave --node "
                                    "off when using --for"));
    if (p.Reset) {
      // Removes the whole set and not just its figures, so the reseller's and the node's limits
      // apply again.
      account->MailLimits.reset();
    } else {
      state::MailLimits m = account->MailLimits.value_or(state::MailLimits{});
      // The node figure is fixed at 0, so an account record is never given one here.
      state::MailLimits g{p.Mailbox, p.Account, 0, p.Burst};
      account->MailLimits = m.Merge(&g);
    }
    if (auto saved = account->Save(); !saved) return base::Fail(saved.error());
    if (base::Error err = lifecycle::reconcile(ctx, *node)) return base::Fail(err);
    // Goes through the show operation, which loads node and account again, so the caller sees the
    // saved figures with their sources.
    return mailLimitsShow(ctx, MailLimitsShowParams{account->Username});
  }
  auto next = nodeAfterSet(p, *node);
  if (!next) return base::Fail(next.error());
  *node = std::move(*next);
  // Saved before reconcile runs; if reconcile fails, the new limits remain stored although an
  // error is returned.
  if (auto saved = node->Save(); !saved) return base::Fail(saved.error());
  if (base::Error err = lifecycle::reconcile(ctx, *node)) return base::Fail(err);
  state::MailLimits f = filled(node->Mail.Limits);
  ctx.Logf(
      "outgoing mail limits: %d/hour per mailbox, %d/hour per account, %d/hour for the node, %d/minute burst for "
      "script mail",
      f.Mailbox, f.Account, f.Node, f.Burst);
  return mailLimitsShow(ctx, MailLimitsShowParams{});
}

base::Result<MailLimitHits> mailLimitsHits(opreg::Ctx&, const MailLimitsHitsParams& p) {
  if (auto node = mailbox::requireMailRole(); !node) return base::Fail(node.error());
  auto hits = readMailLimitHits();
  if (!hits) return base::Fail(hits.error());
  // Zero or less means today only. The upper bound keeps the later cast to int within range
  // however large the request is.
  int64_t days = p.Days <= 0 ? 1 : std::min<int64_t>(p.Days, 36500);
  // Today counts as one of the days: for 7 days this is the date 6 days ago, and for 1 day it is
  // today.
  std::string first = localDay(static_cast<int>(days - 1));
  MailLimitHits out;
  // Dates written as YYYY-MM-DD sort as text in calendar order, so a string comparison is enough.
  // Matching entries are moved out, leaving `hits` unusable afterwards.
  for (LimitHit& h : *hits)
    if (h.Day >= first) out.Hits.push_back(std::move(h));
  // Newest day first, then by sender and kind, which keeps one sender's entries for a day
  // together.
  std::sort(out.Hits.begin(), out.Hits.end(), [](const LimitHit& a, const LimitHit& b) {
    if (a.Day != b.Day) return a.Day > b.Day;
    if (a.Sender != b.Sender) return a.Sender < b.Sender;
    return a.Kind < b.Kind;
  });
  return out;
}

// Only the set operation is marked as mutating; the other two just read.
void registerMailLimits() {
  opreg::Register<MailLimitsShowParams, MailLimitsView>(
      {.Name = "mail.limits.show", .Summary = "Show the outgoing mail limits", .Method = "GET",
       .Path = "/v1/mail/limits", .CLI = "mail limits show"},
      mailLimitsShow);
  opreg::Register<MailLimitsSetParams, MailLimitsView>(
      {.Name = "mail.limits.set", .Summary = "Change the outgoing mail limits", .Method = "PUT",
       .Path = "/v1/mail/limits", .CLI = "mail limits set", .Mutates = true},
      mailLimitsSet);
  opreg::Register<MailLimitsHitsParams, MailLimitHits>(
      {.Name = "mail.limits.hits", .Summary = "Senders that reached a limit", .Method = "GET",
       .Path = "/v1/mail/limits/hits", .CLI = "mail limits hits"},
      mailLimitsHits);
}

}  // namespace kelvra::mail
