// The rules for a write of one value into one rrset: the provider's
// contract, CNAME shape, wildcards, chains of names and the per-type rules.
#include <set>

#include "base/fmt.hpp"
#include "dnsrecord/impact.hpp"
#include "dnsrecord/text.hpp"

namespace kelvra::dnsrecord {
namespace {

using base::Sprintf;

// Gives the leftmost label, as "*" for "*.dev.example.org." and "example" for "example.org". The
// dot at the end goes first, so the root name "." gives an empty label. A name without dots comes
// back whole, because find returns npos and substr takes that as "to the end".
std::string_view firstLabel(std::string_view name) {
  name = bare(name);
  return name.substr(0, name.find('.'));
}

}  // namespace

// Holds the write against the provider's contract. The tests are independent and append in order,
// so one write can gather several findings. The three blocks that need proxied to be true exclude
// each other: the type can be proxied, the type cannot, or the provider has no proxy at all.
std::vector<DNSImpact> impactContext::providerImpacts(std::string_view type, std::string_view name, int64_t ttl,
                                                      bool proxied) const {
  std::vector<DNSImpact> out;
  // Without a provider there is no contract to compare with, so the write passes with no finding.
  if (Provider.empty()) return out;
  dns::Contract c = dns::ContractFor(Provider);
  // A reference into c, so c has to stay alive and unchanged until the last message is built.
  const std::string& shown = c.Provider;
  std::string n(bare(name));
  dns::TypeSupport ts = c.Type(type);
  // Only "refused" blocks, and "unverified" is mere advice. Any other status adds nothing here,
  // and the later checks run in every case.
  if (ts.Status == "refused")
    out.push_back(finding("blocking", "provider_cannot_carry_type", std::string(type),
                          Sprintf("%s does not carry %s records: %s", shown, type, ts.Reason)));
  else if (ts.Status == "unverified")
    out.push_back(finding("advice", "provider_type_unverified", std::string(type),
                          Sprintf("Kelvra has never measured a %s record being accepted by %s. %s", type, shown,
                                  ts.Reason)));
  if (proxied && c.Proxy && c.Proxiable(type)) {
    out.push_back(finding(
        "warning", "proxied_hides_the_origin", n,
        Sprintf("behind the edge this name answers with %s addresses instead of yours. Anything that has to reach the "
                "origin by name — an MX target, an SSH host, a mail client — must use a name that is not proxied",
                shown)));
    // Speaks up only when the contract fixes a TTL and the caller gave a different positive one.
    // With a ProxiedTTL of 300, a ttl of 3600 warns, while 300 or 0 stays quiet.
    if (c.ProxiedTTL > 0 && ttl > 0 && ttl != c.ProxiedTTL)
      out.push_back(finding("warning", "provider_fixes_ttl_when_proxied", n,
                            Sprintf("a proxied record at %s is served with a fixed TTL of %d seconds; the %d you gave "
                                    "is not used",
                                    shown, c.ProxiedTTL, ttl)));
  }
  if (proxied && c.Proxy && !c.Proxiable(type))
    out.push_back(finding("advice", "proxy_not_available_for_type", std::string(type),
                          Sprintf("%s proxies only %s; a %s record is always answered directly", shown,
                                  dns::Join(c.ProxiableTypes, ", "), type)));
  if (proxied && !c.Proxy)
    out.push_back(finding("advice", "proxy_not_available_here", shown,
                          Sprintf("%s has no edge proxy; the record is written as it is and answers with the address "
                                  "you gave it",
                                  shown)));
  // Left out for a proxied write, whose TTL is handled above. With a MinTTL of 60, a ttl of 30
  // warns, 60 passes, and 0 or less counts as not given.
  if (!proxied && c.MinTTL > 0 && ttl > 0 && ttl < c.MinTTL)
    out.push_back(finding("warning", "provider_raises_the_ttl", n,
                          Sprintf("%s does not serve TTLs below %d seconds; %d is raised to it", shown, c.MinTTL,
                                  ttl)));
  if (c.ManagesApex && apexOf(Zone, name) && (type == "NS" || type == "SOA"))
    out.push_back(finding("blocking", "provider_owns_the_apex", nameAndType(name, type),
                          Sprintf("%s owns the %s set at the apex of a zone it hosts; it cannot be written from here",
                                  shown, type)));
  return out;
}

// Keeps the rule that a CNAME stands alone at its name, seen from both sides. A CNAME being
// written is checked against what the name already holds, and any other type is checked against a
// CNAME already there.
std::vector<DNSImpact> impactContext::shapeImpacts(const plannedRecord& p) const {
  std::vector<DNSImpact> out;
  std::string n(bare(p.Name));
  if (p.Type == "CNAME") {
    // Does not return, so a CNAME at an apex that also holds other types yields both blocking
    // findings.
    if (apexOf(Zone, p.Name))
      out.push_back(finding("blocking", "cname_at_the_apex", n,
                            "the apex of a zone carries its SOA and its NS set, and a name with a CNAME may carry "
                            "nothing else — this would make the zone answer inconsistently. Use an ALIAS record, or "
                            "an A record with the address itself"));
    if (auto others = otherTypesAt(p.Name, "CNAME"); !others.empty())
      out.push_back(finding("blocking", "cname_beside_other_data", n,
                            Sprintf("%s already answers %s. A name with a CNAME may carry nothing else (RFC 1034 "
                                    "§3.6.2); remove the other records first",
                                    n, dns::Join(others, ", "))));
    // Leaving here keeps a CNAME from reaching the check below, where changing an existing CNAME
    // would be blocked by the very record it replaces.
    return out;
  }
  // A CNAME set with no records does not block. The emptiness test also has to come before
  // Records[0], which the message quotes.
  if (const auto* cname = find(p.Name, "CNAME"); cname && !cname->Records.empty())
    out.push_back(finding("blocking", "other_data_beside_a_cname", n,
                          Sprintf("%s is a CNAME to %s, and a name with a CNAME may carry nothing else (RFC 1034 "
                                  "§3.6.2). Remove the CNAME first, or use a different name",
                                  n, bare(cname->Records[0].Content))));
  return out;
}

// Covers three cases: a wildcard going away, a wildcard being written, and a plain name stepping
// out from under one. Each call gives at most one finding.
std::vector<DNSImpact> impactContext::wildcardImpacts(std::string_view name, std::string_view type,
                                                      bool removal) const {
  std::vector<DNSImpact> out;
  // Only a leftmost label that is exactly "*" counts, so "*.dev.example.org" is a wildcard here
  // and "a.*.example.org" is not.
  bool star = firstLabel(name) == "*";
  if (removal) {
    if (star)
      out.push_back(finding("warning", "wildcard_stops_covering", nameAndType(name, type),
                            Sprintf("every name under %s that has no %s record of its own stops answering %s — "
                                    "including names nobody has written down",
                                    Zone, type, type)));
    // Removing a name that is not a wildcard ends here without a finding, so the advice about
    // shadowing is given for writes only.
    return out;
  }
  if (star) {
    out.push_back(finding("warning", "wildcard_answers_every_unclaimed_name", nameAndType(name, type),
                          Sprintf("this answers %s for every name under %s that has no record of its own — typos, "
                                  "staging names and subdomains nobody has created yet included",
                                  type, Zone)));
  } else if (!(Planned && Planned->Current) && hasWildcard() && !apexOf(Zone, name)) {
    // Reached for a name that is neither a wildcard nor the apex, in a zone that has a wildcard. A
    // plan whose Current is set is left out, so the advice is not given for it.
    out.push_back(finding("advice", "a_name_shadows_the_wildcard", std::string(bare(name)),
                          Sprintf("this zone has a wildcard. Once %s exists it answers for itself, and the wildcard no "
                                  "longer covers it for any type — including the types you are not adding here",
                                  bare(name))));
  }
  return out;
}

// Follows the target of the record through the aliases of this zone, looking for a way back to a
// name already passed. It gives at most one finding: the record points at itself, the chain loops,
// or the chain is too long.
std::vector<DNSImpact> impactContext::loopImpacts(std::string_view name, std::string_view type,
                                                  std::string_view content) const {
  // The types whose content ends in a host name. The transparent comparator std::less<> is what
  // lets contains take the string_view without building a string.
  static const std::set<std::string, std::less<>> kChained = {"MX", "NS", "PTR", "SRV", "ALIAS", "CNAME"};
  std::vector<DNSImpact> out;
  auto fields = dns::Fields(content);
  // The test for empty fields must stay ahead of fields.back(), which is undefined on an empty
  // list.
  if (!kChained.contains(type) || fields.empty()) return out;
  // The target is the last field whatever the type: an MX of "10 mail.example.org." and a CNAME of
  // "mail.example.org." both give the mail host.
  std::string target = dns::FQDN(fields.back());
  std::string subject = nameAndType(name, type);
  // Both sides go through FQDN and case is ignored, so the two spellings of one name match.
  // Returning from this branch keeps the walk below from reporting the same record again as a
  // loop.
  if (base::ascii::EqualFold(dns::FQDN(name), target)) {
    out.push_back(finding("blocking", "record_points_at_itself", subject,
                          Sprintf("%s %s points at %s — a resolver following it comes straight back here and gives up",
                                  bare(name), type, bare(target))));
    return out;
  }
  // The record's own name is in the set from the start, so a chain that comes back to it counts as
  // a loop. Keys are lowercased because DNS names compare without regard to case.
  std::set<std::string> seen = {base::ascii::ToLower(dns::FQDN(name))};
  std::string cur = target;
  for (int hops = 0;; hops++) {
    // Eight names are taken in at hops 0 to 7, and the warning comes if the eighth still leads on.
    // This test runs before the one for loops, so a chain that closes only at the ninth name is
    // reported as long. It also bounds the walk.
    if (hops >= 8) {
      out.push_back(finding("warning", "alias_chain_is_long", subject,
                            Sprintf("following %s is more than eight hops inside this zone; resolvers stop following "
                                    "long chains and answer nothing",
                                    bare(target))));
      break;
    }
    std::string key = base::ascii::ToLower(cur);
    if (seen.contains(key)) {
      out.push_back(finding("blocking", "alias_chain_loops", subject,
                            Sprintf("following %s leads back to %s: the chain in this zone is a loop and resolves to "
                                    "nothing",
                                    bare(target), bare(cur))));
      break;
    }
    seen.insert(std::move(key));
    cur = aliasTargetOf(cur);
    // With no further alias to follow the chain has ended, and the record gets no finding from
    // here.
    if (cur.empty()) break;
  }
  return out;
}

// Picks the one rule for the record's type. Each branch returns, so their order does not matter.
// Types are compared exactly, which means p.Type has to arrive in upper case.
std::vector<DNSImpact> impactContext::typeImpacts(const plannedRecord& p) const {
  const std::string& t = p.Type;
  std::string n(bare(p.Name));
  // Used where one branch serves two types, HTTPS with SVCB and SMIMEA with TLSA, so that the
  // subject still tells which one was written.
  std::string nt = nameAndType(p.Name, t);
  if (t == "A" || t == "AAAA") return addressImpacts(p);
  if (t == "ALIAS") return aliasImpacts(p);
  if (t == "CAA") return caaImpacts(p.Name, p.Content);
  if (t == "DS") return dsImpacts(p);
  if (t == "MX") return mxImpacts(p.Name, p.Content);
  if (t == "NS") return nsImpacts(p);
  if (t == "SRV") return srvImpacts(p);
  if (t == "TXT") return txtImpacts(p.Name, p.Content);
  // Information only: the conflicts that forbid a CNAME are found in shapeImpacts.
  if (t == "CNAME")
    return {finding("info", "cname_hands_the_name_over", n,
                    Sprintf("everything at %s — web, mail, certificates — follows %s from here on", n,
                            bare(p.Content)))};
  if (t == "HTTPS" || t == "SVCB")
    return {finding("info", "service_binding_is_advisory", nt,
                    Sprintf("%s tells clients that support it how to reach this service. Clients that do not fall "
                            "back to the A/AAAA records, so those still have to be right",
                            t))};
  if (t == "LOC")
    return {finding("info", "loc_is_public", n,
                    "a LOC record publishes a physical position to anyone who asks this zone. It is not used by "
                    "anything on this platform")};
  if (t == "NAPTR")
    return {finding("info", "naptr_rewrites_a_lookup", n,
                    "NAPTR rewrites a lookup for the applications that use it (SIP, ENUM). Nothing on this platform "
                    "reads it; it is published for those clients")};
  if (t == "PTR")
    return {finding("advice", "ptr_is_answered_by_the_address_holder", n,
                    "reverse lookups are answered by whoever holds the IP range — your hosting provider or ISP. A PTR "
                    "in a forward zone like this one is never consulted for the reverse of an address; ask the "
                    "address holder to set it")};
  if (t == "SMIMEA" || t == "TLSA")
    return {finding("warning", "record_pins_a_certificate", nt,
                    Sprintf("%s pins a certificate. Every renewal that changes the key or the certificate must change "
                            "this record in the same window, or validating clients refuse the connection",
                            t))};
  if (t == "SPF")
    return {finding("advice", "spf_record_type_is_deprecated", n,
                    "RFC 7208 §3.1 withdrew the SPF record type in 2014 and senders look the policy up as TXT. This "
                    "record is written, and on its own it protects nothing — publish the same value as a TXT "
                    "record")};
  if (t == "SSHFP")
    return {finding("warning", "record_pins_a_host_key", n,
                    "SSHFP pins this host's key fingerprint. Reinstalling the machine or regenerating its host keys "
                    "makes this record wrong, and clients that check it will refuse to connect")};
  if (t == "URI")
    return {finding("info", "uri_is_read_by_its_own_clients", n,
                    "a URI record is found by the applications that look for its service name. Browsers do not "
                    "consult it, so it does not redirect a website")};
  // A type without a rule of its own has nothing to report, which is not an error.
  return {};
}

// Returns exactly one finding. An address matters to the website only at the apex or at www, and
// there it is a warning when it differs from the site's own address.
std::vector<DNSImpact> impactContext::addressImpacts(const plannedRecord& p) const {
  std::string n(bare(p.Name));
  // The site's address in the family of this record, or empty when there is no site. Everything
  // but "A" takes the IPv6 one, which fits because typeImpacts sends only A and AAAA here.
  std::string site = Site ? (p.Type == "A" ? Site->IPv4 : Site->IPv6) : "";
  // n has lost its final dot, so the www comparison matches only while Zone is held without one.
  // Testing Site first means a zone with no website takes the plain branch below.
  bool ofSite = Site && (apexOf(Zone, p.Name) || base::ascii::EqualFold(n, "www." + Zone));
  if (!ofSite)
    return {finding("info", "address_record_is_the_answer_for_this_name", n,
                    Sprintf("%s answers %s with this address; nothing else on the node changes", n, p.Type))};
  // A site without an address in this family has nothing to move away from and falls through to
  // the information below. The comparison is of text: outer spaces are trimmed, and case is
  // ignored, which matters for the hex digits of IPv6.
  if (!site.empty() && !base::ascii::EqualFold(base::ascii::TrimSpace(p.Content), site))
    return {finding("warning", "site_address_moves_away", n,
                    Sprintf("%s is served from %s on this node. Pointing %s somewhere else sends visitors — and every "
                            "certificate renewal that validates over HTTP — to that other address",
                            Zone, site, n))};
  return {finding("info", "site_address_is_the_front_door", n,
                  Sprintf("%s is what visitors and HTTP certificate validation resolve for this website", n))};
}

// Starts with a warning that holds for every ALIAS and adds advice below the apex, so the result
// has one finding at the apex and two elsewhere.
std::vector<DNSImpact> impactContext::aliasImpacts(const plannedRecord& p) const {
  std::string n(bare(p.Name));
  std::vector<DNSImpact> out = {finding(
      "warning", "alias_is_resolved_by_this_server", n,
      Sprintf("an ALIAS is looked up by this nameserver on every query and answered as an address. If %s stops "
              "resolving, %s answers nothing — and a secondary that receives this zone must expand it too",
              bare(p.Content), n))};
  if (!apexOf(Zone, p.Name))
    out.push_back(finding("advice", "alias_below_the_apex_could_be_a_cname", n,
                          "ALIAS exists because the apex cannot hold a CNAME. Below the apex a plain CNAME does the "
                          "same thing without a lookup on every query"));
  return out;
}

// At the apex an NS write is blocked outright. Anywhere else it is a delegation, and the single
// warning also tells which existing records would go dark.
std::vector<DNSImpact> impactContext::nsImpacts(const plannedRecord& p) const {
  std::string n(bare(p.Name));
  if (apexOf(Zone, p.Name))
    return {finding("blocking", "apex_nameservers_are_the_zone_spine", Zone,
                    Sprintf("the NS set at the apex of %s says which servers are authoritative for it. It is written "
                            "when the zone is created and kept in step by reconcile; editing it as a record is how a "
                            "zone stops answering",
                            Zone))};
  std::string msg = Sprintf(
      "%s and everything below it is answered by %s from here on; this nameserver stops answering for that subtree", n,
      bare(p.Content));
  // namesUnder reports the count through total and returns the names to print. The message takes
  // its number from total, not from the length of the list.
  int total = 0;
  auto under = namesUnder(p.Name, &total);
  if (total > 0)
    msg += Sprintf(". %d record(s) that live here under that name (%s) stay in the zone and stop being served", total,
                   dns::Join(under, ", "));
  return {finding("warning", "subtree_is_delegated_away", n, std::move(msg))};
}

// The information at the end is given only when neither warning applies, so a caller sees either
// the problems or the plain description, not both.
std::vector<DNSImpact> impactContext::srvImpacts(const plannedRecord& p) const {
  std::string n(bare(p.Name));
  std::vector<DNSImpact> out;
  // Looks only at the first character: "_sip._tcp" passes and "sip" warns.
  if (!n.starts_with('_'))
    out.push_back(finding("warning", "srv_name_is_not_a_service_name", n,
                          "an SRV record is only ever looked up as _service._proto.name. At a name without those two "
                          "labels no client will find it"));
  auto f = dns::Fields(p.Content);
  // The content is priority, weight, port and target, as in "10 60 5060 sip.example.org.", which
  // puts the host in f[3]. Content with another number of fields skips the check on the target,
  // and f[3] is never read out of range.
  if (f.size() == 4) {
    std::string target = dns::FQDN(f[3]);
    if (const auto* cname = find(target, "CNAME"); cname && !cname->Records.empty())
      out.push_back(finding("warning", "srv_target_is_an_alias", std::string(bare(target)),
                            Sprintf("RFC 2782 requires the SRV target to be a hostname with its own address; %s is a "
                                    "CNAME",
                                    bare(target))));
  }
  if (out.empty())
    out.push_back(finding("info", "srv_advertises_a_service", n,
                          "clients that look this service up are sent to the host and port in this record, in "
                          "preference and weight order"));
  return out;
}

// Exactly one finding, by place: a DS at the apex is blocked because the parent zone holds the one
// that counts, and below the apex it only warns.
std::vector<DNSImpact> impactContext::dsImpacts(const plannedRecord& p) const {
  std::string n(bare(p.Name));
  if (apexOf(Zone, p.Name))
    return {finding("blocking", "apex_ds_belongs_to_the_parent", Zone,
                    Sprintf("the DS that secures %s lives in its parent zone, at the registrar. A DS published here is "
                            "never consulted, and the copy that matters is managed with `dns dnssec`",
                            Zone))};
  return {finding("warning", "ds_secures_a_delegated_child", n,
                  Sprintf("this splices the DNSSEC chain onto %s. If its key does not match, validating resolvers stop "
                          "answering for that name entirely — not just for the records that changed",
                          n))};
}

}  // namespace kelvra::dnsrecord
