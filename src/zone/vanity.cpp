/*
 * Publishing a name, withdrawing it and judging its glue share one pattern: normalise the name,
 * find the locally held zone that contains it, and act through that zone's provider. Create makes
 * its checks on the input before it writes, then applies the address records or composes
 * instructions, then extends the account's nameserver set, and ends with a glue check whose bad
 * news becomes warnings rather than a failure. The glue check puts the zone's NS question to the
 * parent's servers, merges their replies and passes the sum to a classifier that does no I/O.
 * Delete refuses while a nameserver set still lists the name.
 */
#include "zone/vanity.hpp"

#include <ldns/ldns.h>

#include <algorithm>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "dns/model.hpp"
#include "dns/status.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"
#include "state/account.hpp"
#include "state/addresses.hpp"
#include "sys/host.hpp"
#include "textfmt/text.hpp"
#include "zone/dnssec_check.hpp"
#include "zone/provider.hpp"
#include "zone/zone_life.hpp"

namespace kelvra::zone {

namespace {

// ldns_rdf2str returns a malloc'd string that the caller must release, so the text is copied into
// the std::string before free. A null result becomes an empty string, and free accepts null.
std::string rdfText(const ldns_rdf* rdf) {
  char* p = ldns_rdf2str(rdf);
  std::string out = p ? p : "";
  free(p);
  return out;
}

// Each record of the section as (owner, type, first rdata field).
template <typename F>
void eachRR(ldns_rr_list* list, F f) {
  // The null test sits in the loop condition, so a section that has no list is treated as an empty
  // one.
  for (size_t i = 0; list && i < ldns_rr_list_rr_count(list); ++i) {
    ldns_rr* rr = ldns_rr_list_rr(list, i);
    // A record without rdata has no field 0 to convert, so it is passed over before the callback
    // sees it.
    if (ldns_rr_rd_count(rr) < 1) continue;
    f(rdfText(ldns_rr_owner(rr)), ldns_rr_get_type(rr), rdfText(ldns_rr_rdf(rr, 0)));
  }
}

// Takes its argument by value: the sort works on that copy, and a caller that wants to avoid
// copying moves its vector in.
std::vector<std::string> sortedCopy(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace

std::vector<std::string> platformNameserverIPs(const state::NodeState& node) {
  std::vector<std::string> out;
  // The order false, true puts IPv4 ahead of IPv6 in the log line and in the records built from
  // this list.
  for (bool v6 : {false, true})
    if (std::string ip = node.DefaultIP(v6); !ip.empty()) out.push_back(ip);
  return out;
}

// Reads a packet without any network access, which lets the tests feed it packets built in memory.
serverGlue glueFromResponse(const dns::Message& response, std::string_view name) {
  serverGlue g;
  int rc = ldns_pkt_get_rcode(response.get());
  // NXDOMAIN still counts as an answer because the server did speak about the zone. Other codes,
  // such as REFUSED or SERVFAIL, leave answered false, and glueCheck then ignores this server
  // instead of reading its silence as "not delegated".
  if (rc != LDNS_RCODE_NOERROR && rc != LDNS_RCODE_NXDOMAIN) return g;
  g.answered = true;
  // ldns prints domain names with their trailing dot, so the name is brought to that form before
  // it is compared.
  std::string target = base::ascii::ToLower(dns::FQDN(name));
  auto ns = [&](const std::string&, ldns_rr_type type, const std::string& data) {
    if (type == LDNS_RR_TYPE_NS && base::ascii::EqualFold(data, target)) g.delegated = true;
  };
  auto glue = [&](const std::string& owner, ldns_rr_type type, const std::string& data) {
    if ((type != LDNS_RR_TYPE_A && type != LDNS_RR_TYPE_AAAA) || !base::ascii::EqualFold(owner, target)) return;
    if (auto ip = state::NormalizeIP(data)) g.addresses.push_back(*ip);
  };
  // A referral carries the NS records in the authority section and the glue in the additional one,
  // while a server that is itself authoritative for the zone puts the NS records in the answer.
  // Both places are read, and the results add up.
  eachRR(ldns_pkt_authority(response.get()), ns);
  eachRR(ldns_pkt_answer(response.get()), ns);
  eachRR(ldns_pkt_additional(response.get()), glue);
  eachRR(ldns_pkt_answer(response.get()), glue);
  return g;
}

serverGlue delegationGlue(std::string_view server, std::string_view zone, std::string_view name) {
  dns::Message q = dns::newQuery(zone, "NS", false);
  // The larger EDNS size leaves room for the NS set and its glue in one UDP reply; without EDNS a
  // reply is limited to 512 bytes and glue may not fit.
  ldns_pkt_set_edns_udp_size(q.get(), 4096);
  ldns_pkt_set_edns_extended_rcode(q.get(), 0);
  ldns_pkt_set_edns_version(q.get(), 0);
  auto m = dns::dnsExchange(server, q);
  // A failed exchange gives the default value with answered false, the same result as a refusal,
  // so the caller handles both in one place.
  if (!m) return {};
  return glueFromResponse(*m, name);
}

std::string glueInstructions(std::string_view name, const std::vector<std::string>& addresses) {
  std::string s =
      "At the registrar of the domain, register the nameserver (the screen is called\n\"register a nameserver\", "
      "\"child host\" or \"glue record\") with:\n\n";
  s += base::Sprintf("  host       %s\n", name);
  if (addresses.empty())
    s += "  addresses  (this node's DNS addresses)\n";
  else
    s += base::Sprintf("  addresses  %s\n", dns::Join(addresses, ", "));
  return s;
}

std::string nameserverRecordText(std::string_view name, const std::vector<std::string>& ipv4,
                                 const std::vector<std::string>& ipv6) {
  // parentZone drops the first label: for ns1.brand.test the text names brand.test.
  std::string s = base::Sprintf("Add these records to the zone of %s, wherever it is served:\n\n", parentZone(name));
  std::string owner = dns::FQDN(name);
  // The owner is padded to 30 characters to line up the columns. The 15 characters of
  // "ns1.brand.test." get 15 spaces; a longer owner is printed whole and shifts its row.
  for (const std::string& ip : ipv4) s += base::Sprintf("  %-30s IN A     %s\n", owner, ip);
  for (const std::string& ip : ipv6) s += base::Sprintf("  %-30s IN AAAA  %s\n", owner, ip);
  return s;
}

// Tests the cases in order: no delegation, no glue, equal sets, differing sets. The order matters,
// since glue found for a name the zone is not delegated to must not raise a warning.
glueOutcome classifyGlue(std::string_view name, std::string_view zone, std::string_view parent, bool delegated,
                         std::vector<std::string> atParent, std::vector<std::string> expected) {
  glueOutcome o;
  if (!delegated) {
    o.status = "ok";
    o.matched = true;
    o.warnings.push_back(base::Sprintf(
        "%s does not delegate %s to %s, so no glue record is needed: a resolver looks the name up the ordinary way",
        parent, zone, name));
    return o;
  }
  if (atParent.empty()) {
    o.status = "warning";
    o.warnings.push_back(base::Sprintf(
        "%s publishes no addresses for %s. Resolvers cannot find %s without them, because the name lives inside the "
        "very zone it serves — this is the chicken-and-egg\nglue records exist for. Nothing is broken while another "
        "nameserver of %s still\nanswers; register the addresses below at the registrar of %s.",
        parent, name, name, zone, zone));
    o.instructions = glueInstructions(name, expected);
    return o;
  }
  // Sorting both sides makes the comparison independent of order; it also fixes the order of the
  // addresses in the warning and the instructions.
  atParent = sortedCopy(std::move(atParent));
  expected = sortedCopy(std::move(expected));
  // With nothing to compare against, whatever the parent publishes is accepted. This happens when
  // the caller could not find out the name's addresses.
  if (expected.empty() || atParent == expected) {
    o.status = "ok";
    o.matched = true;
    return o;
  }
  o.status = "warning";
  o.matched = std::any_of(atParent.begin(), atParent.end(), [&](const std::string& a) {
    return std::find(expected.begin(), expected.end(), a) != expected.end();
  });
  o.warnings.push_back(base::Sprintf(
      "%s hands out %s for %s, and we publish %s. A stale glue address sends part of the\ninternet to a machine "
      "that no longer answers — correct it at the registrar of %s.",
      parent, dns::Join(atParent, ", "), name, dns::Join(expected, ", "), zone));
  o.instructions = glueInstructions(name, expected);
  return o;
}

// Returns a plain value, not a Result: whatever prevents the check leaves the status at "unknown"
// with a warning that says why. Addresses that NormalizeIP rejects are dropped from the expected
// list without a message.
DNSGlueCheck glueCheck(std::string_view name, const std::vector<std::string>& addresses) {
  DNSGlueCheck c{.Name = std::string(name), .Status = "unknown"};
  for (const std::string& a : addresses)
    if (auto ip = state::NormalizeIP(a)) c.Expected.push_back(*ip);
  std::sort(c.Expected.begin(), c.Expected.end());
  c.Zone = parentZone(name);
  if (c.Zone.empty()) {
    c.Warnings.push_back(base::Sprintf("%s has no domain under it to check", name));
    return c;
  }
  c.Parent = parentZone(c.Zone);
  // The parent of a single-label zone is the root: ns1.brand gives the zone "brand" and the parent
  // ".".
  if (c.Parent.empty()) c.Parent = ".";
  c.InZone = std::string_view(name).ends_with("." + c.Zone);
  auto servers = dsServersFor(c.Parent);
  if (!servers || servers->empty()) {
    // Two failures share one warning. A failed lookup passes on its own error, while a lookup that
    // succeeds with an empty list has none, so one is made here.
    base::Error err = servers ? base::Errorf("no addresses for them") : servers.error();
    c.Warnings.push_back(base::Sprintf(
        "the nameservers of %s could not be reached, so the glue could not be checked (%v)", c.Parent, err));
    return c;
  }
  c.ParentServers = *servers;
  bool answered = false;
  // Asks every parent server instead of stopping at the first reply and takes the union. If one
  // server still hands out an old address, that address shows up in AtParent, and one server that
  // delegates to the name is enough to set Delegated.
  for (const std::string& server : c.ParentServers) {
    serverGlue g = delegationGlue(server, c.Zone, name);
    if (!g.answered) continue;
    answered = true;
    c.Delegated = c.Delegated || g.delegated;
    for (std::string& a : g.addresses)
      if (std::find(c.AtParent.begin(), c.AtParent.end(), a) == c.AtParent.end()) c.AtParent.push_back(std::move(a));
  }
  std::sort(c.AtParent.begin(), c.AtParent.end());
  // Silence must be caught before classification: with Delegated still false, classifyGlue would
  // report "ok" and say that no glue is needed.
  if (!answered) {
    c.Warnings.push_back(
        base::Sprintf("none of the nameservers of %s answered, so the glue could not be checked", c.Parent));
    return c;
  }
  glueOutcome o = classifyGlue(name, c.Zone, c.Parent, c.Delegated, c.AtParent, c.Expected);
  c.Status = o.status;
  c.Matched = o.matched;
  // The move replaces the list without losing anything, because each earlier path that adds a
  // warning also returns.
  c.Warnings = std::move(o.warnings);
  c.Instructions = std::move(o.instructions);
  return c;
}

std::string DNSGlueCheck::Text() const {
  // A status other than "ok" or "unknown" prints as RED, so a "warning" from classifyGlue does
  // too.
  std::string word = Status == "ok" ? "green" : Status == "unknown" ? "unknown" : "RED";
  std::string s = base::Sprintf("glue for %s at %s: %s\n", Name, Parent, word);
  if (!ParentServers.empty()) s += base::Sprintf("  asked      %s\n", dns::Join(ParentServers, ", "));
  if (!AtParent.empty()) s += base::Sprintf("  at parent  %s\n", dns::Join(AtParent, ", "));
  if (!Expected.empty()) s += base::Sprintf("  expected   %s\n", dns::Join(Expected, ", "));
  for (const std::string& w : Warnings) s += "\n" + w + "\n";
  // Each block adds its own newlines and the instructions may already end in one, so the tail is
  // trimmed afterwards. A caller can then embed the text and add the spacing it wants.
  if (!Instructions.empty()) s += "\n" + Instructions + "\n";
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

std::string DNSNameserverName::Text() const {
  std::string s = Name + "\n";
  if (!IPv4.empty()) s += base::Sprintf("  A      %s\n", dns::Join(IPv4, ", "));
  if (!IPv6.empty()) s += base::Sprintf("  AAAA   %s\n", dns::Join(IPv6, ", "));
  // The zone line depends on Published, so the result of a delete, which sets Zone but not
  // Published, prints no claim that the name is published.
  if (Published) s += base::Sprintf("  zone   published in %s\n", Zone);
  if (!Account.empty()) s += base::Sprintf("  set    account %s\n", Account);
  if (!Instructions.empty()) s += "\n" + Instructions + "\n";
  if (Glue) s += "\n" + Glue->Text() + "\n";
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// The order of the steps is part of the behaviour: the name, the addresses and the account are
// checked before the provider or the account file is touched. Nothing is rolled back, so an error
// while saving the account leaves the applied records in place.
base::Result<DNSNameserverName> dnsNameserverCreate(opreg::Ctx& ctx, const DNSNameserverCreateParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto role = dns::requireDNSRole();
  if (!role) return base::Fail(role.error());
  std::string name = normZone(p.Name);
  // Runs on the normalised name, where the trailing dot is gone: "NS1." has no dot left and is
  // refused.
  if (name.find('.') == std::string::npos)
    return base::Fail(opreg::Fail(
        "invalid_parameter", "name",
        base::Sprintf("%q is not a nameserver name — it needs a domain under it, e.g. %s", p.Name, kVanityExample)));

  std::string ips = p.IP;
  std::replace(ips.begin(), ips.end(), ' ', ',');
  std::vector<std::string> given = textfmt::splitList(ips);
  if (given.empty()) {
    given = platformNameserverIPs(role->node);
    if (given.empty())
      return base::Fail(
          opreg::Fail("invalid_state", "ip", base::Sprintf("this node has no address to point %s at", name)));
    ctx.Logf("no address given, so %s points at this node's own: %s", name, dns::Join(given, ", "));
  }
  DNSNameserverName out{.Name = name};
  // One unusable address refuses the whole request, unlike glueCheck, which skips such entries.
  // Each accepted one goes to the list of its family, whatever order they were given in.
  for (const std::string& g : given) {
    auto ip = state::NormalizeIP(g);
    if (!ip) return base::Fail(opreg::Fail("invalid_parameter", "ip", ip.error().Message()));
    (state::IsV6(*ip) ? out.IPv6 : out.IPv4).push_back(*ip);
  }
  if (!p.Account.empty()) {
    auto a = state::LoadAccount(p.Account);
    if (!a) return base::Fail(a.error());
    if (a->Type != "reseller" && a->Type != "admin")
      return base::Fail(opreg::Fail(
          "not_permitted", "account",
          base::Sprintf("%s is an end-user account. Vanity nameservers belong to a reseller or the platform: they "
                        "are a brand their customers' zones carry, and an end user has no customers. An address of "
                        "their own is `kelvctl ip account set %s --ip <address>`",
                        a->Username, a->Username)));
    out.Account = a->Username;
  }

  // An empty result means that no zone held here contains the name. That is not an error: the
  // records are then returned as text, and the account and glue steps below still run.
  std::string zone = holdingZoneFor(&ctx, role->node, role->dns, name);
  if (zone.empty()) {
    out.Instructions = nameserverRecordText(name, out.IPv4, out.IPv6);
    ctx.Logf("%s is not in a zone we serve, so the records have to be added where it is:", name);
    ctx.Logf("%s", out.Instructions);
  } else {
    auto b = providerForZone(ctx, zone);
    if (!b) return base::Fail(b.error());
    rememberZoneID(b->provider.get(), b->binding ? &*b->binding : nullptr);
    // A TTL of 0 in the DNS settings counts as unset and becomes 3600 seconds; a configured 600 is
    // used as it is.
    int64_t ttl = role->dns.TTL != 0 ? role->dns.TTL : 3600;
    std::vector<dns::RRSet> sets;
    for (auto [type, list] : {std::pair{"A", &out.IPv4}, std::pair{"AAAA", &out.IPv6}}) {
      // A family without addresses is left out of the request instead of being sent as an empty
      // record set.
      if (list->empty()) continue;
      dns::RRSet s{.Name = dns::FQDN(name), .Type = type, .TTL = ttl};
      for (const std::string& ip : *list) s.Records.push_back({ip});
      sets.push_back(std::move(s));
    }
    // A refused write ends the call here, before the name can enter the account's nameserver set.
    if (auto r = b->provider->Apply(zone, sets); !r) return base::Fail(r.error());
    // The records are already in place at this point, so a failed notification is reported as a
    // warning and the call goes on.
    if (b->provider->SupportsNotify())
      if (auto r = b->provider->Notify(zone); !r)
        ctx.Warnf("[kelvra] warning: notifying the secondaries of %s failed: %v\n", zone, r.error());
    out.Zone = zone;
    out.Published = true;
    ctx.Logf("%s published in %s on %s", name, zone, b->provider->Name());
  }

  if (!out.Account.empty()) {
    // Loads the account afresh instead of reusing the one read during validation, so the name is
    // added to the set as it is stored now.
    auto a = state::LoadAccount(out.Account);
    if (!a) return base::Fail(a.error());
    // The comparison ignores case, and a name already in the set skips the save. Repeating a
    // create therefore does not add the name twice.
    if (!inFold(a->Nameservers, name)) {
      a->Nameservers.push_back(name);
      if (auto r = a->Save(); !r) return base::Fail(r.error());
      ctx.Logf("account %s now hands out %s", a->Username, dns::Join(a->Nameservers, " "));
      ctx.Logf("existing zones keep their current NS records until: kelvctl reconcile");
    }
  }

  std::vector<std::string> all = out.IPv4;
  all.insert(all.end(), out.IPv6.begin(), out.IPv6.end());
  out.Glue = glueCheck(name, all);
  for (const std::string& w : out.Glue->Warnings) ctx.Warnf("[kelvra] warning: %s\n", w);
  if (out.Glue->Status == "ok") ctx.Logf("glue at %s: present and matching", out.Glue->Parent);
  return out;
}

namespace {

// The name's addresses in the zone held here that holds it; none on any failure.
std::vector<std::string> publishedAddresses(const opreg::Ctx& ctx, const dns::DNSRole& role, const std::string& name) {
  std::vector<std::string> out;
  std::string zone = holdingZoneFor(&ctx, role.node, role.dns, name);
  if (zone.empty()) return out;
  auto b = providerForZone(ctx, zone);
  if (!b) return out;
  // Each failure here returns an empty list, because the caller has a second source to try: an
  // ordinary DNS lookup.
  rememberZoneIDRead(b->provider.get(), b->binding ? &*b->binding : nullptr);
  auto z = b->provider->GetZone(zone);
  if (!z) return out;
  for (const char* type : {"A", "AAAA"})
    if (const dns::RRSet* s = z->Find(name, type))
      for (const dns::Record& r : s->Records) out.push_back(r.Content);
  return out;
}

}  // namespace

// Does not ask for root, unlike create and delete.
base::Result<DNSGlueCheck> dnsNameserverGlue(opreg::Ctx& ctx, const DNSNameserverGlueParams& p) {
  auto role = dns::requireDNSRole();
  if (!role) return base::Fail(role.error());
  std::string name = normZone(p.Name);
  std::vector<std::string> expected = publishedAddresses(ctx, *role, name);
  // Falls back to what DNS says about the name when no zone here yields addresses. If that fails
  // as well, the list stays empty and classifyGlue accepts whatever glue the parent has.
  if (expected.empty())
    if (auto found = dns::lookupHost(name)) expected = std::move(*found);
  return glueCheck(name, expected);
}

base::Result<DNSNameserverName> dnsNameserverDelete(opreg::Ctx& ctx, const DNSNameserverDeleteParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto role = dns::requireDNSRole();
  if (!role) return base::Fail(role.error());
  std::string name = normZone(p.Name);
  // The node's own set is tested before the accounts, so a name in both is reported as the node's.
  if (inFold(role->dns.Nameservers, name))
    return base::Fail(opreg::Fail(
        "in_use", "name",
        base::Sprintf("%s is one of this node's nameservers — change the set first: kelvctl dns nameserver set <ns1> "
                      "<ns2>",
                      name)));
  auto accounts = state::ListAccounts();
  if (!accounts) return base::Fail(accounts.error());
  // Collects every account that uses the name before refusing, so the message lists them all at
  // once.
  std::vector<std::string> users;
  for (const state::Account& a : *accounts)
    if (inFold(a.Nameservers, name)) users.push_back(a.Username);
  if (!users.empty())
    return base::Fail(opreg::Fail(
        "in_use", "name",
        base::Sprintf("%s is in the nameserver set of account(s) %s — every zone under them points at it. Change "
                      "those sets first: kelvctl dns nameserver set <ns1> <ns2> --account <name>",
                      name, dns::Join(users, ", "))));
  DNSNameserverName out{.Name = name};
  std::string zone = holdingZoneFor(&ctx, role->node, role->dns, name);
  // A name in no zone held here is a success with an empty Zone: there is nothing to withdraw.
  if (zone.empty()) return out;
  auto b = providerForZone(ctx, zone);
  if (!b) return base::Fail(b.error());
  rememberZoneID(b->provider.get(), b->binding ? &*b->binding : nullptr);
  std::vector<dns::RRSet> gone;
  // Both types are named without first looking up which exist. The sets carry no records, just the
  // owner, the type and the DELETE mark.
  for (const char* type : {"A", "AAAA"})
    gone.push_back({.Name = dns::FQDN(name), .Type = type, .ChangeType = "DELETE"});
  if (auto r = b->provider->Apply(zone, gone); !r) return base::Fail(r.error());
  // The result is dropped on purpose: the withdrawal has been applied, and a failed notification
  // does not change the outcome.
  if (b->provider->SupportsNotify()) (void)b->provider->Notify(zone);
  out.Zone = zone;
  ctx.Logf("%s withdrawn from %s", name, zone);
  return out;
}

// The template arguments are the parameter and result types of the handler passed last, so they
// must change together with its signature. The two operations that write are marked Mutates and
// AIHidden; the glue check is neither.
void registerDNSNameserverManager() {
  opreg::Register<DNSNameserverCreateParams, DNSNameserverName>(
      {.Name = "dns.nameserver.create", .Summary = "Publish a vanity nameserver name and check its glue",
       .Method = "POST", .Path = "/v1/dns/nameservers/names", .CLI = "dns nameserver create", .Mutates = true,
       .AIHidden = true},
      dnsNameserverCreate);
  opreg::Register<DNSNameserverGlueParams, DNSGlueCheck>(
      {.Name = "dns.nameserver.glue", .Summary = "Ask the parent registry whether a nameserver's glue is published",
       .Method = "GET", .Path = "/v1/dns/nameservers/names/{name}/glue", .CLI = "dns nameserver glue"},
      dnsNameserverGlue);
  opreg::Register<DNSNameserverDeleteParams, DNSNameserverName>(
      {.Name = "dns.nameserver.delete", .Summary = "Withdraw a vanity nameserver's addresses", .Method = "DELETE",
       .Path = "/v1/dns/nameservers/names/{name}", .CLI = "dns nameserver delete", .Mutates = true, .AIHidden = true},
      dnsNameserverDelete);
}

}  // namespace kelvra::zone
