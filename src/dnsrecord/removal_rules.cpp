// The rules for a removal of one or all values of one rrset: what stops
// answering, which mail policies are withdrawn and whether a certificate
// authority is locked out. The wildcard rule's removal form is in rules.cpp.
#include "base/fmt.hpp"
#include "dnsrecord/impact.hpp"
#include "dnsrecord/text.hpp"

namespace kelvra::dnsrecord {

using base::Sprintf;

namespace {

// A CAA record that lets the issuer issue: an issue or issuewild tag whose
// value covers it. Records of fewer than three fields permit nothing.
bool permits(const dns::Record& r, std::string_view issuer) {
  // In 0 issue "letsencrypt.org" the tag is the second field and the value the third. A tag such
  // as iodef only names a contact, so it permits nothing.
  auto f = dns::Fields(r.Content);
  if (f.size() <= 2) return false;
  if (!base::ascii::EqualFold(f[1], "issue") && !base::ascii::EqualFold(f[1], "issuewild")) return false;
  return caaValueCovers(f[2], issuer);
}

// False for an empty list, although a name without CAA records is open to every authority. Callers
// have to handle that case themselves, as caaRemovalWouldLockOut does first.
bool anyPermits(const std::vector<dns::Record>& records, std::string_view issuer) {
  for (const auto& r : records)
    if (permits(r, issuer)) return true;
  return false;
}

// The mail policies whose loss has its own finding; none stands for any other text, such as a
// verification token.
enum class txtClass { none, spf, dmarc, dkim };

// Quotes and letter case are removed first, so "V=SPF1 -all" in quotes is still recognised. The
// SPF and DMARC marks have to open the text, while the DKIM mark may stand after other tags.
txtClass classOf(std::string_view content) {
  std::string t = base::ascii::ToLower(trimQuotes(content));
  if (t.starts_with("v=spf1")) return txtClass::spf;
  if (t.starts_with("v=dmarc1")) return txtClass::dmarc;
  if (t.find("v=dkim1") != std::string::npos) return txtClass::dkim;
  return txtClass::none;
}

}  // namespace

bool caaRemovalWouldLockOut(const plannedRemoval& p, std::string_view issuer) {
  if (p.Keep.empty()) return false;
  return anyPermits(p.Removed, issuer) && !anyPermits(p.Keep, issuer);
}

std::vector<DNSImpact> impactContext::removalTXTImpacts(const plannedRemoval& p) const {
  txtClass cls = txtClass::none;
  // Values without a class leave an earlier result alone, so a token removed together with an SPF
  // policy does not hide the policy. The removal gets one finding, however many values it takes.
  for (const auto& r : p.Removed)
    if (txtClass c = classOf(r.Content); c != txtClass::none) cls = c;
  std::string n(bare(p.Name));
  // Only the DKIM key blocks, because the mail server goes on signing with a key that can no
  // longer be looked up. Without SPF or DMARC, mail merely loses a check.
  switch (cls) {
    case txtClass::spf:
      return {finding("warning", "spf_policy_withdrawn", n,
                      "without an SPF policy receivers have nothing to check outgoing mail against, and a DMARC "
                      "policy that relied on it starts failing")};
    case txtClass::dkim:
      return {finding("blocking", "dkim_key_withdrawn", n,
                      "the mail server keeps signing with this selector and receivers can no longer find the key, so "
                      "every signed message fails validation from the moment resolvers notice")};
    case txtClass::dmarc:
      return {finding("warning", "dmarc_policy_withdrawn", n,
                      "receivers stop applying your policy to mail that fails SPF and DKIM, and the reports stop "
                      "arriving")};
    case txtClass::none:
      break;
  }
  return {finding("info", "txt_value_withdrawn", n,
                  "whatever asked for this value — a verification token, a policy — stops finding it")};
}

// Picks the rule by record type. Each branch returns, so a removal gets at most one finding here.
// The types are compared in upper case, which planRemoval provides.
std::vector<DNSImpact> impactContext::removalTypeImpacts(const plannedRemoval& p) const {
  const std::string& t = p.Type;
  std::string n(bare(p.Name));
  std::string nt = nameAndType(p.Name, t);
  bool apex = apexOf(Zone, p.Name);
  if (t == "A" || t == "AAAA") {
    // Blocks only when the set is emptied, a website is hosted here and the name is the zone
    // itself or its www name. With one of two A values left the name still answers, and an address
    // at another name, such as api, raises nothing.
    if (p.Whole && Site && (apex || base::ascii::EqualFold(n, "www." + Zone)))
      return {finding("blocking", "website_loses_its_address", n,
                      Sprintf("%s is a website hosted on this node. Without an %s record visitors cannot reach it, "
                              "and HTTP certificate validation fails at the next renewal",
                              Zone, t))};
    return {};
  }
  // The warning comes even if other DS values stay, as resolvers may still hold the removed one
  // until its TTL has run out.
  if (t == "DS")
    return {finding("warning", "ds_removal_breaks_the_chain", n,
                    "validating resolvers hold this link for as long as its TTL. Withdraw the child's signing before "
                    "the DS, not after, or the name goes dark for them")};
  // Three outcomes: a warning while other MX values remain, a blocking finding when the last one
  // goes and the mailboxes are on this node, and otherwise a warning under the same code. Whoever
  // handles last_mx_removed therefore has to look at the severity too.
  if (t == "MX") {
    if (!p.Whole)
      return {finding("warning", "mail_route_removed", Zone,
                      "senders that were using this route fall back to the remaining MX records; mail already in "
                      "flight is delivered against the answer the sending server had")};
    // Site is null when the zone has no website here, so it is tested before its Mail is read.
    if (Site && Site->Mail == "local")
      return {finding("blocking", "last_mx_removed", Zone,
                      Sprintf("this node holds the mailboxes for %s. Removing the last MX leaves senders falling back "
                              "to the zone's A record, and mail that arrives anywhere else is not delivered to those "
                              "mailboxes",
                              Zone))};
    return {finding("warning", "last_mx_removed", Zone,
                    Sprintf("with no MX left, senders fall back to the A record of %s (RFC 5321 §5.1) — or bounce, if "
                            "there is none",
                            Zone))};
  }
  if (t == "NS") {
    // The apex comes first and blocks even a partial removal. Further down NS records are a
    // delegation, which ends only with the last of them, so a partial removal there gives no
    // finding.
    if (apex)
      return {finding("blocking", "apex_nameservers_are_the_zone_spine", Zone,
                      Sprintf("removing an NS record at the apex of %s takes a server out of the authoritative set. "
                              "That set is reconcile's, not a record to edit",
                              Zone))};
    if (p.Whole)
      return {finding("warning", "delegation_withdrawn", n,
                      Sprintf("%s is no longer delegated. Any records for it that live in this zone start being "
                              "served again, and if there are none the name stops resolving",
                              n))};
    return {};
  }
  // The old SPF type carries the same text as a TXT policy and is classified by the same code.
  if (t == "TXT" || t == "SPF") return removalTXTImpacts(p);
  if (t == "CAA") {
    // Tested before the lock-out, since an empty set opens the name to every authority and cannot
    // shut one out.
    if (p.Whole)
      return {finding("info", "caa_removed_restores_any_issuer", n,
                      "with no CAA record, every authority may issue certificates for this name again — the state "
                      "every name is in by default")};
    // An empty issuer means there is no authority to compare the remaining records with, so the
    // rule is skipped.
    if (std::string issuer = caaIssuer(); !issuer.empty() && caaRemovalWouldLockOut(p, issuer))
      return {finding("blocking", "caa_locks_out_the_issuer_this_node_uses", n,
                      Sprintf("this was the record that permitted %s, and other CAA records stay behind. Renewal on "
                              "this node is refused at the CA from the moment it reads what is left",
                              issuer))};
    return {};
  }
  // Whole is not looked at: a CNAME has a single value, so removing it always takes the target
  // away.
  if (t == "ALIAS" || t == "CNAME")
    return {finding("warning", "name_loses_its_target", n,
                    Sprintf("%s stops pointing anywhere. Unless it gets its own address, everything that used the "
                            "name — web, mail, certificates — stops",
                            n))};
  // The finding names the type as well, because one name can hold pins of several types.
  if (t == "SMIMEA" || t == "SSHFP" || t == "TLSA")
    return {finding("info", "pin_removed", nt,
                    Sprintf("clients stop checking the %s pin for this name and fall back to their ordinary trust "
                            "rules",
                            t))};
  if (t == "HTTPS" || t == "LOC" || t == "NAPTR" || t == "PTR" || t == "SRV" || t == "SVCB" || t == "URI")
    return {finding("info", "clients_stop_finding_this_record", nt,
                    Sprintf("the clients that look this %s record up find nothing and use whatever they do without "
                            "it",
                            t))};
  // A type without a rule gives an empty list, which means no finding and does not stop the
  // removal.
  return {};
}

}  // namespace kelvra::dnsrecord
