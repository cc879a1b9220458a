/*
 * Backs three operations on nameserver sets, which live in two places: the DNS role's config for
 * the node and each account's own record. registerDNSNameservers binds the handlers to their
 * operation names, and each handler first requires the DNS role, or root and then the role when it
 * writes. A set request passes through parseNameservers before anything is saved, so a refused
 * name leaves the stored set as it was. An empty Account stands for the node throughout, and an
 * account with an empty set counts as following the node.
 */
#include "zone/nameservers.hpp"

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/hostname.hpp"
#include "dns/model.hpp"
#include "dns/status.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"
#include "state/account.hpp"
#include "state/tables.hpp"
#include "sys/host.hpp"
#include "textfmt/text.hpp"

namespace kelvra::zone {

namespace {

// Turns an empty set into null, so the node's row is present in the listing even when nothing is
// set.
std::optional<std::vector<std::string>> orNull(std::vector<std::string> v) {
  if (v.empty()) return std::nullopt;
  return v;
}

base::Result<DNSNameserverList> dnsNameserverShow(opreg::Ctx&, const DNSNameserverShowParams&) {
  auto role = dns::requireDNSRole();
  if (!role) return base::Fail(role.error());
  DNSNameserverList out;
  // The node row goes first, and its empty account name is what Text() uses to tell it from
  // account rows.
  out.push_back({"", orNull(role->dns.Nameservers)});
  auto accounts = state::ListAccounts();
  if (!accounts) return base::Fail(accounts.error());
  // Accounts without a set of their own get no row.
  for (const state::Account& a : *accounts)
    if (!a.Nameservers.empty()) out.push_back({a.Username, a.Nameservers});
  return out;
}

base::Result<DNSNameserverSet> dnsNameserverSet(opreg::Ctx& ctx, const DNSNameserverSetParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto role = dns::requireDNSRole();
  if (!role) return base::Fail(role.error());
  auto names = parseNameservers(p.Nameservers);
  if (!names) return base::Fail(names.error());
  if (!p.Account.empty()) {
    auto a = state::LoadAccount(p.Account);
    if (!a) return base::Fail(a.error());
    // The new names replace the whole previous set; nothing is merged.
    a->Nameservers = *names;
    if (auto r = a->Save(); !r) return base::Fail(r.error());
    ctx.Logf("nameservers for account %s: %s", a->Username, dns::Join(*names, " "));
  } else {
    role->dns.Nameservers = *names;
    if (auto r = role->dns.Save(); !r) return base::Fail(r.error());
    ctx.Logf("node nameservers: %s", dns::Join(*names, " "));
  }
  // The checks run after the save, so a warning informs the caller but neither undoes the change
  // nor fails the request.
  for (const std::string& n : *names) {
    auto [info, warn] = dns::nameserverCheck(role->node, role->dns, n);
    if (!info.empty()) ctx.Logf("%s", info);
    if (!warn.empty()) ctx.Warnf("[kelvra] warning: %s", warn);
  }
  ctx.Logf("existing zones keep their current NS records until: kelvctl reconcile");
  return DNSNameserverSet{p.Account, *names};
}

base::Result<DNSNameserverSet> dnsNameserverClear(opreg::Ctx& ctx, const DNSNameserverClearParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  // The role is only a precondition here; its config is neither changed nor saved.
  if (auto role = dns::requireDNSRole(); !role) return base::Fail(role.error());
  auto a = state::LoadAccount(p.Account);
  if (!a) return base::Fail(a.error());
  // An empty set is the cleared state, which the show handler then skips.
  a->Nameservers.clear();
  if (auto r = a->Save(); !r) return base::Fail(r.error());
  ctx.Logf("account %s falls back to the node nameservers", a->Username);
  return DNSNameserverSet{a->Username, std::nullopt};
}

}  // namespace

base::Result<std::vector<std::string>> parseNameservers(const std::string& text) {
  std::string commas = text;
  // Spaces become commas so that one split handles both: "ns1.a.net ns2.a.net" becomes
  // "ns1.a.net,ns2.a.net".
  for (char& c : commas)
    if (c == ' ') c = ',';
  std::vector<std::string> items = textfmt::splitList(commas);
  // Refusing an empty list means a set request can't be used to clear the node or an account.
  if (items.empty())
    return base::Fail(opreg::Fail("parameter_required", "nameservers",
                                  "usage: kelvctl dns nameserver set <ns1> <ns2> [...] [--account <reseller>]"));
  std::vector<std::string> out;
  for (std::string item : items) {
    // The dot goes before validation and storage, so "NS1.Example.net." is checked and kept as
    // "ns1.example.net".
    if (item.ends_with('.')) item.pop_back();
    item = base::ascii::ToLower(item);
    if (!base::validDomain(item))
      return base::Fail(opreg::Fail("invalid_parameter", "nameservers", base::Sprintf("invalid nameserver %q", item)));
    out.push_back(item);
  }
  return out;
}

std::string DNSNameserverList::Text() const {
  std::string s;
  for (const DNSNameserverSet& row : *this) {
    // A null set is treated as an empty list, which the node row prints as "(none set)".
    std::vector<std::string> names = row.Nameservers.value_or(std::vector<std::string>{});
    if (row.Account.empty())
      s += base::Sprintf("node          %s\n", textfmt::joinOr(names, "(none set)"));
    else
      s += base::Sprintf("account %-12s %s\n", row.Account, dns::Join(names, ", "));
  }
  // Each row ends in a newline; the last one is dropped, and the guard covers a list without rows,
  // where pop_back would be undefined.
  if (!s.empty()) s.pop_back();
  return s;
}

void registerDNSNameservers() {
  opreg::Register<DNSNameserverShowParams, DNSNameserverList>(
      {.Name = "dns.nameserver.show", .Summary = "Show the node and per-account nameserver sets", .Method = "GET",
       .Path = "/v1/dns/nameservers", .CLI = "dns nameserver show",
       .Aliases = {"dns nameserver list", "dns nameservers show"}},
      dnsNameserverShow);
  opreg::Register<DNSNameserverSetParams, DNSNameserverSet>(
      {.Name = "dns.nameserver.set", .Summary = "Set the nameservers for new zones", .Method = "PUT",
       .Path = "/v1/dns/nameservers", .CLI = "dns nameserver set", .Aliases = {"dns nameservers set"},
       .Mutates = true, .AIHidden = true},
      dnsNameserverSet);
  opreg::Register<DNSNameserverClearParams, DNSNameserverSet>(
      {.Name = "dns.nameserver.clear", .Summary = "Drop an account's nameserver set so it follows the node again",
       .Method = "DELETE", .Path = "/v1/dns/nameservers", .CLI = "dns nameserver clear",
       .Aliases = {"dns nameservers clear"}, .Mutates = true, .AIHidden = true},
      dnsNameserverClear);
}

}  // namespace kelvra::zone
