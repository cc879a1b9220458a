/*
 * Resolves which address an account's sites use, and lets an operator show, set or clear that
 * default. accountBinding turns the node's records into the view that all three operations hand
 * back, climbing the owner chain when the account has no address itself. Set and clear share one
 * order: change the record in memory, save it, run lifecycle::reconcile, then bring the DNS of the
 * following sites up to date. Set makes all its checks before the first save, so a refused request
 * leaves the stored records as they were.
 */
#include "ip/accounts.hpp"

#include <algorithm>

#include "base/fmt.hpp"
#include "base/json.hpp"
#include "ip/ladder.hpp"
#include "ip/ptr.hpp"
#include "lifecycle/reconcile.hpp"
#include "opreg/ctx.hpp"
#include "opreg/failure.hpp"
#include "state/addresses.hpp"
#include "state/errors.hpp"
#include "state/ip_ladder.hpp"
#include "sys/host.hpp"
#include "textfmt/text.hpp"

namespace kelvra::ip {
namespace {

// The bound also ends the climb when owner records form a loop, such as two accounts that name
// each other.
constexpr int kChainDepth = 8;

// The separator goes in only once out holds text, so {"a", "b"} with ", " gives "a, b" and an
// empty list gives an empty string.
std::string joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : std::string(sep)) + i;
  return out;
}

}  // namespace

IPAccountBinding accountBinding(const state::NodeState&, const AccountMap& accounts, const state::Account& a,
                                const std::vector<state::Domain>& domains) {
  IPAccountBinding b{.Account = a.Username};
  // One address of either family is enough to stop inheritance for both. An account with just an
  // IPv4 gets an empty IPv6 here, even if its owner has one.
  if (!a.IPv4.empty() || !a.IPv6.empty()) {
    b.IPv4 = a.IPv4;
    b.IPv6 = a.IPv6;
  } else {
    // Each family climbs by itself, so IPv4 may come from the direct owner and IPv6 from an
    // account higher up. The climb ends at the first address found, at an account without an
    // owner, or at an owner that has no record.
    auto up = [&](bool v6) {
      std::string owner = a.Owner;
      for (int i = 0; i < kChainDepth && !owner.empty(); i++) {
        auto it = accounts.find(owner);
        if (it == accounts.end()) break;
        const std::string& ip = v6 ? it->second.IPv6 : it->second.IPv4;
        if (!ip.empty()) return ip;
        owner = it->second.Owner;
      }
      return std::string();
    };
    b.IPv4 = up(false);
    b.IPv6 = up(true);
    if (!b.IPv4.empty() || !b.IPv6.empty()) {
      b.Inherited = true;
      // From names the direct owner, not the account that holds the address. With top holding it
      // and mid between, leaf reads "from mid".
      b.From = a.Owner;
    }
  }
  // These point into domains, so the caller's vector is left unsorted and no record is copied.
  std::vector<const state::Domain*> own;
  for (const auto& d : domains)
    if (d.Account == a.Username) own.push_back(&d);
  std::sort(own.begin(), own.end(), [](const state::Domain* x, const state::Domain* y) { return x->Name < y->Name; });
  for (const state::Domain* d : own) {
    // A site with an address in just one family counts as an override as a whole. Mail is set by
    // following sites alone: a local-mail site with its own address doesn't turn it on.
    if (d->IPv4.empty() && d->IPv6.empty()) {
      b.Sites.push_back(d->Name);
      if (d->Mail == "local") b.Mail = true;
    } else {
      b.Overrides.push_back(d->Name);
    }
  }
  return b;
}

// Picks sites by the same test that fills Sites in accountBinding, so the sites reported as
// following are the ones whose DNS is handled.
void syncAccountDNSIPs(const opreg::Ctx* ctx, const state::NodeState& node, const AccountMap& accounts,
                       const state::Account& a, const std::vector<state::Domain>& domains) {
  for (const auto& d : domains)
    if (d.Account == a.Username && d.IPv4.empty() && d.IPv6.empty()) syncDomainDNSIPs(ctx, node, accounts, d);
}

std::string IPAccountList::Text() const {
  if (Bindings.empty()) return "no account has an address of its own; every site rides the node's pool";
  std::string out;
  for (const auto& b : Bindings) {
    out += b.Account + "\n";
    out += base::Sprintf("  ipv4       %s\n", b.IPv4.empty() ? "-" : b.IPv4);
    out += base::Sprintf("  ipv6       %s\n", b.IPv6.empty() ? "-" : b.IPv6);
    if (b.Inherited) out += base::Sprintf("  inherited  from %s\n", b.From);
    if (!b.Sites.empty()) out += base::Sprintf("  follows    %s\n", joined(b.Sites, ", "));
    if (!b.Overrides.empty()) out += base::Sprintf("  overridden %s\n", joined(b.Overrides, ", "));
    if (b.Mail) out += "  mail       outgoing mail leaves from this address\n";
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The JSON form is the bare array of bindings, without an enclosing object, in both directions.
// The descriptor is built on the first call and lives until the program ends, so callers may keep
// the pointer.
const base::TypeDesc* kelvra_describe(const IPAccountList*) {
  using kv_self = IPAccountList;
  static const base::TypeDesc desc = [] {
    auto t = base::RecordType<IPAccountList>("IPAccountList", {KV_FIELD(Bindings, R"(json:"bindings")")});
    t.encode = [](const void* p, base::Format) {
      return base::EncodeJSON(base::RefOf(static_cast<const IPAccountList*>(p)->Bindings));
    };
    t.decode = [](void* p, const base::Node& n, base::Format) {
      return base::DecodeJSON(n, &static_cast<IPAccountList*>(p)->Bindings,
                              base::TypeOf<std::vector<IPAccountBinding>>());
    };
    return t;
  }();
  return &desc;
}

base::Result<IPAccountList> ipAccountShow(opreg::Ctx&, const IPAccountShowParams& p) {
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  auto rec = loadRecords();
  if (!rec) return base::Fail(rec.error());
  IPAccountList out;
  bool found = false;
  for (const auto& [name, a] : rec->accounts) {
    if (!p.Account.empty() && name != p.Account) continue;
    found = true;
    IPAccountBinding b = accountBinding(*node, rec->accounts, a, rec->domains);
    // Without a name, accounts with neither an own nor an inherited address are left out. A named
    // account is shown even when both are empty, which is why found is tracked apart from the
    // list.
    if (!p.Account.empty() || !b.IPv4.empty() || !b.IPv6.empty()) out.Bindings.push_back(std::move(b));
  }
  if (!p.Account.empty() && !found)
    return base::Fail(state::NotFound("account %q does not exist on this node", p.Account));
  return out;
}

base::Result<IPAccountBinding> ipAccountSet(opreg::Ctx& ctx, const IPAccountSetParams& p) {
  if (base::Error e = sys::RequireRoot()) return base::Fail(e);
  auto loaded = state::LoadNode();
  if (!loaded) return base::Fail(loaded.error());
  state::NodeState& node = *loaded;
  // Puts the management entries into the in-memory node before any FindIP below looks for them.
  node.EnsurePrimaryIPs();
  auto account = state::LoadAccount(p.Account);
  if (!account) return base::Fail(account.error());
  auto rec = loadRecords();
  if (!rec) return base::Fail(rec.error());

  // Blanks become commas so that both spellings split alike. Input of nothing but blanks and
  // commas yields no items and ends in parameter_required below.
  std::string items = p.IP;
  std::replace(items.begin(), items.end(), ' ', ',');
  std::string v4, v6;
  for (const std::string& item : textfmt::splitList(items)) {
    auto addr = state::NormalizeIP(item);
    if (!addr) return base::Fail(opreg::Fail("invalid_parameter", "ip", addr.error().Message()));
    const state::NodeIP* entry = node.FindIP(*addr);
    if (!entry)
      return base::Fail(opreg::Fail(
          "not_found", "ip",
          base::Sprintf("%s is not one of this node's addresses \xE2\x80\x94 add it first: kelvctl ip add %s", *addr, *addr)));
    if (p.Dedicated && entry->Primary)
      return base::Fail(opreg::Fail(
          "in_use", "ip", base::Sprintf("%s is this node's management address and cannot be dedicated to one account", *addr)));
    (state::IsV6(*addr) ? v6 : v4) = *addr;
  }
  if (v4.empty() && v6.empty())
    return base::Fail(opreg::Fail("parameter_required", "ip",
                                  base::Sprintf("usage: kelvctl ip account set %s --ip <address> [--ip <address>]", p.Account)));

  // The ladder works on the records as they are before this change, so it tells who uses the
  // address now.
  const state::IPLadder ladder{&node, &rec->accounts};
  for (const std::string* cand : {&v4, &v6}) {
    if (cand->empty()) continue;
    std::vector<std::string> others;
    // The account itself doesn't count as another user, so setting an address it already has is
    // accepted.
    for (const auto& who : ladder.AccountsOn(rec->domains, *cand))
      if (who != account->Username) others.push_back(who);
    const state::NodeIP* entry = node.FindIP(*cand);
    // Holds for an address that is dedicated already as well as for one about to be. FindIP can't
    // return null here, because the loop above found the same address.
    if ((entry->Dedicated() || p.Dedicated) && !others.empty())
      return base::Fail(opreg::Fail(
          "in_use", "ip",
          base::Sprintf("%s already serves account(s) %s \xE2\x80\x94 a dedicated address serves one account", *cand,
                        joined(others, ", "))));
    if (p.Dedicated && cand == &v4 && !entry->Dedicated()) {
      std::vector<std::string> pool = node.PoolIPs(false);
      if (pool.size() <= 1 && (pool.empty() || pool[0] == *cand))
        return base::Fail(opreg::Fail(
            "last_shared_ip", "ip",
            base::Sprintf("%s is the only shared IPv4 on this node \xE2\x80\x94 dedicating it would leave every unbound "
                          "site without a listener. Add another shared address first: kelvctl ip add <address>",
                          *cand)));
    }
  }
  // Changes start once both families have passed, so an IPv6 refusal can't follow a half-applied
  // IPv4. Without the dedicated flag the entry keeps the type it had.
  for (const std::string* cand : {&v4, &v6}) {
    if (cand->empty()) continue;
    state::NodeIP* entry = node.FindIP(*cand);
    if (p.Dedicated) entry->Type = "dedicated";
    entry->PTR = reverseName(*cand);
  }
  // A family that was not named keeps its earlier default.
  if (!v4.empty()) account->IPv4 = v4;
  if (!v6.empty()) account->IPv6 = v6;

  // Both records are saved before reconcile runs, so an error from reconcile is returned with the
  // new default already stored.
  if (auto r = account->Save(); !r) return base::Fail(r.error());
  if (auto r = node.Save(); !r) return base::Fail(r.error());
  if (base::Error e = lifecycle::reconcile(ctx, node)) return base::Fail(e);

  // rec was loaded before the change. Putting the new account into the map lets the DNS follow-up
  // below resolve addresses from it.
  rec->accounts[account->Username] = *account;
  IPAccountBinding b = accountBinding(node, rec->accounts, *account, rec->domains);
  std::vector<std::string> cands;
  for (const std::string* c : {&v4, &v6})
    if (!c->empty()) cands.push_back(*c);
  ctx.Logf("account %s defaults to %s", account->Username, joined(cands, " "));
  if (!b.Sites.empty()) ctx.Logf("%d site(s) follow it: %s", b.Sites.size(), joined(b.Sites, ", "));
  if (!b.Overrides.empty()) ctx.Logf("%d site(s) keep an address of their own: %s", b.Overrides.size(), joined(b.Overrides, ", "));
  if (b.Mail) ctx.Logf("outgoing mail for this account now leaves from it, and its SPF says so");
  syncAccountDNSIPs(&ctx, node, rec->accounts, *account, rec->domains);
  // The account's first local-mail domain stands for all of them, so each address is warned about
  // at most once, not once per domain.
  for (const auto& d : rec->domains) {
    if (d.Account != account->Username || d.Mail != "local") continue;
    for (const auto& c : cands) warnPTR(&ctx, c, node.FindIP(c)->PTR, &d);
    break;
  }
  return b;
}

base::Result<IPAccountBinding> ipAccountClear(opreg::Ctx& ctx, const IPAccountClearParams& p) {
  if (base::Error e = sys::RequireRoot()) return base::Fail(e);
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  auto account = state::LoadAccount(p.Account);
  if (!account) return base::Fail(account.error());
  // An empty family means both. The two tests below are negative, so "both" passes each, while
  // "v4" clears IPv4 alone. Clearing a default that is already empty is accepted.
  const std::string family = p.Family.empty() ? "both" : p.Family;
  if (family != "v6") account->IPv4.clear();
  if (family != "v4") account->IPv6.clear();
  if (auto r = account->Save(); !r) return base::Fail(r.error());
  if (base::Error e = lifecycle::reconcile(ctx, *node)) return base::Fail(e);
  // Loaded after the save, whereas set loads its records first and has to patch the map.
  auto rec = loadRecords();
  if (!rec) return base::Fail(rec.error());
  ctx.Logf("account %s follows the address it inherits again", account->Username);
  syncAccountDNSIPs(&ctx, *node, rec->accounts, *account, rec->domains);
  return accountBinding(*node, rec->accounts, *account, rec->domains);
}

}  // namespace kelvra::ip
