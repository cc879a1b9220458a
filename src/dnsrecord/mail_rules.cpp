// The rules for writes of MX, TXT and CAA records: where mail goes, the mail
// policies receivers act on, and who may issue certificates.
#include "base/fmt.hpp"
#include "dnsrecord/impact.hpp"
#include "dnsrecord/text.hpp"

namespace kelvra::dnsrecord {

using base::Sprintf;

// Judges one MX value. A null MX ends the check with a single finding, as it leaves no target to
// look up; any other value, even one too short to hold a target, ends with the delivery warning as
// the last entry. The target checks read the zone held by this context, so the same content can
// give different findings in two contexts.
std::vector<DNSImpact> impactContext::mxImpacts(std::string_view name, std::string_view content) const {
  (void)name;  // the MX findings speak of the zone's mail, whatever name holds the set
  auto f = dns::Fields(content);
  // The preference has to be written as 0 as well: `0 .` is the null MX, while `10 .` goes on to
  // the target checks.
  if (f.size() >= 2 && f[0] == "0" && f[1] == ".") {
    // Site can be null, hence the test before it is read. The code stays the same in both cases
    // and just the level differs: blocking when this node delivers the zone's mail itself, a
    // warning otherwise.
    if (Site && Site->Mail == "local")
      return {finding("blocking", "null_mx_refuses_all_mail", Zone,
                      Sprintf("this node delivers mail for %s, and a null MX (RFC 7505) tells every sender that the "
                              "domain accepts none. Mail to the mailboxes on this machine would be rejected at the "
                              "sender",
                              Zone))};
    return {finding("warning", "null_mx_refuses_all_mail", Zone,
                    Sprintf("a null MX (RFC 7505) tells every sender that %s accepts no mail. Senders stop trying "
                            "immediately instead of queueing",
                            Zone))};
  }
  std::vector<DNSImpact> out;
  if (f.size() >= 2) {
    // Set names in the zone end in a dot, so the target is brought to that form for the lookups;
    // the bare form goes into subjects and messages.
    std::string target = dns::FQDN(f[1]);
    std::string shown(bare(target));
    // The address check hangs on the else, so one target gives one of these findings and not both.
    // The emptiness test guards Records[0] in the message. A target outside the zone, such as
    // mx.other.net, raises neither, because this zone cannot tell whether it has an address.
    if (const auto* cname = find(target, "CNAME"); cname && !cname->Records.empty())
      out.push_back(finding("blocking", "mx_target_is_an_alias", shown,
                            Sprintf("%s is a CNAME to %s. RFC 2181 §10.3 requires an MX to name a host with its own "
                                    "address, and mail servers that follow the rule will not deliver here",
                                    shown, bare(cname->Records[0].Content))));
    else if (inThisZone(target) && !hasAddress(target))
      out.push_back(finding("warning", "mx_target_has_no_address_here", shown,
                            Sprintf("%s is inside this zone and has no A or AAAA record. Until it gets one, senders "
                                    "resolve the MX and find nowhere to connect",
                                    shown)));
  }
  // Added for every MX value that is not null, after the target findings, so the list is not empty
  // here.
  out.push_back(finding("warning", "mail_delivery_follows_this_record", Zone,
                        Sprintf("mail for @%s is delivered wherever the MX set points. Changing it moves incoming "
                                "mail, and mail already in flight is delivered against whichever answer the sending "
                                "server had",
                                Zone)));
  return out;
}

// Sorts the value by its version tag and answers for that kind alone. SPF is the one branch that
// can gather several findings; the others return exactly one. The duplicate check counts policies
// as they would stand after the write, so the plan has to be on the context before this is called.
std::vector<DNSImpact> impactContext::txtImpacts(std::string_view name, std::string_view content) const {
  std::string n(bare(name));
  // Blanks come off before the quotes, since a quote is outermost only once the space around it is
  // gone. The prefix tests below rely on the unquoted, lower-case form: ` "V=SPF1 -all" ` becomes
  // `v=spf1 -all`.
  std::string policy = base::ascii::ToLower(trimQuotes(base::ascii::TrimSpace(content)));
  std::vector<DNSImpact> out;
  if (policy.starts_with("v=spf1")) {
    // The count includes the value being written, so one is the normal case and two means that
    // another policy stays beside it.
    if (countSPFAt(name) >= 2)
      out.push_back(finding("blocking", "second_spf_policy_at_this_name", n,
                            Sprintf("%s already publishes an SPF policy. Two of them is a permerror (RFC 7208 §4.5) "
                                    "and receivers then treat the domain as having no policy at all — merge them "
                                    "into one record instead",
                                    n)));
    // Ten lookups are still within the limit: a policy with 10 passes and one with 11 is reported.
    if (int lookups = spfLookupCount(policy); lookups > 10)
      out.push_back(finding("warning", "spf_exceeds_the_lookup_limit", n,
                            Sprintf("this policy needs %d DNS lookups and RFC 7208 §4.6.4 allows ten. Receivers that "
                                    "count them return permerror, which is the same as no policy",
                                    lookups)));
    if (policy.find("+all") != std::string::npos)
      out.push_back(finding("warning", "spf_authorises_every_sender", n,
                            "`+all` authorises the whole internet to send as this domain, which is weaker than "
                            "publishing nothing"));
    out.push_back(finding("warning", "spf_decides_who_may_send_as_you", n,
                          "receivers use this to decide whether mail claiming to be from this domain is genuine. A "
                          "sender left out of it — a newsletter service, a second mail server — starts landing in "
                          "spam"));
    return out;
  }
  // The check below compares just the first label, so _dmarc.shop.example.com passes as well as
  // _dmarc.example.com. The name is lower-cased for it because DNS names ignore case, while the
  // finding keeps the spelling given.
  if (policy.starts_with("v=dmarc1")) {
    if (!base::ascii::ToLower(n).starts_with("_dmarc."))
      return {finding("blocking", "dmarc_policy_at_the_wrong_name", n,
                      Sprintf("a DMARC policy is only ever read at _dmarc.%s. At %s no receiver will find it, and the "
                              "domain stays unprotected while the record looks right",
                              Zone, n))};
    return {finding("warning", "dmarc_tells_receivers_what_to_do", n,
                    "with p=quarantine or p=reject, mail from senders that fail SPF and DKIM is put aside or "
                    "refused. Publish it after the legitimate senders pass, not before")};
  }
  // Searched for anywhere in the text, because a key record may put other tags first, as in
  // `k=rsa; v=dkim1; p=...`.
  if (policy.find("v=dkim1") != std::string::npos)
    return {finding("warning", "dkim_selector_signs_your_mail", n,
                    "this is a DKIM public key. Replacing it with a key the mail server does not hold makes every "
                    "message it signs fail validation from the moment resolvers pick the new value up")};
  return {finding("info", "txt_is_read_by_whoever_asked_for_it", n,
                  "a TXT record is published to anyone who asks. Verification tokens and policies live here; nothing "
                  "on this platform acts on an unrecognised one")};
}

// The tags issuemail, issuevmc, contactemail and contactphone raise nothing:
// they govern mail and logo certificates and contact data, which this node
// neither orders nor checks.
std::vector<DNSImpact> impactContext::caaImpacts(std::string_view name, std::string_view content) const {
  // The fields are flags, tag and value. With fewer than three there is no value to judge, so `0
  // issue` gives an empty list.
  auto f = dns::Fields(content);
  if (f.size() < 3) return {};
  std::string n(bare(name));
  std::string tag = base::ascii::ToLower(f[1]);
  // The quotes have to go before the comparison with a lone semicolon below: the field `";"`
  // becomes `;`.
  std::string value = base::ascii::ToLower(trimQuotes(f[2]));
  // Answered before the apex check: a report address restricts nobody, so the advice on where a CA
  // looks would not apply to it.
  if (tag == "iodef")
    return {finding("info", "caa_iodef_is_a_report_address", n,
                    "an iodef tag names where a CA should report a refused request. It does not decide who may "
                    "issue")};
  if (tag != "issue" && tag != "issuewild") return {};
  std::vector<DNSImpact> out;
  // This comes on top of the verdict below, so a name under the apex gets two findings, the advice
  // first.
  if (!apexOf(Zone, name))
    out.push_back(finding("advice", "caa_is_looked_up_upwards", n,
                          Sprintf("a CA looks for CAA at the name it is issuing for and then walks up the tree. A "
                                  "record here governs %s and everything below it, and is not consulted for other "
                                  "names in %s",
                                  n, Zone)));
  // Empty when the authority this node orders from has no known CAA identifier. Exactly one branch
  // of the chain below runs, and the permission check is skipped for an empty issuer because there
  // is nothing to compare with.
  std::string issuer = caaIssuer();
  if (value == ";") {
    if (issuer.empty())
      out.push_back(finding("warning", "caa_forbids_all_issuance", n,
                            "this forbids every authority from issuing certificates for this name"));
    else
      out.push_back(finding("blocking", "caa_forbids_all_issuance", n,
                            Sprintf("this forbids every authority from issuing, and this node renews certificates at "
                                    "%s. Renewal stops at the next attempt, and a certificate that is already "
                                    "installed keeps working only until it expires",
                                    issuer)));
  } else if (!issuer.empty() && !caaSetWouldPermit(name, issuer)) {
    // Decided on the whole set after the write and not on this value alone. `0 issue "pki.goog"`
    // is blocked when it stands by itself, but falls to the last branch when a letsencrypt.org
    // value stays beside it and that is the node's issuer.
    out.push_back(finding("blocking", "caa_locks_out_the_issuer_this_node_uses", n,
                          Sprintf("this node orders and renews certificates at %s, and the CAA set this produces "
                                  "permits only %q. Renewal is refused at the CA from the moment it reads this record "
                                  "— add a `0 issue \"%s\"` record as well",
                                  issuer, value, issuer)));
  } else if (issuer.empty()) {
    // Without an identifier neither yes nor no can be proved, so this is a warning and not a
    // block.
    out.push_back(finding("warning", "caa_issuer_cannot_be_checked_here", n,
                          Sprintf("CAA decides which authority may issue for this name. This node orders from the %q "
                                  "authority, and Kelvra has no published CAA identifier for it, so it cannot tell "
                                  "whether this record still permits renewal here — check the identifier with that "
                                  "authority and make sure the set names it",
                                  acmeProfileName())));
  } else {
    // Left for a known issuer that the resulting set still permits.
    out.push_back(finding("warning", "caa_narrows_who_may_issue", n,
                          Sprintf("only the authorities named in the CAA set may issue for this name from now on. %s, "
                                  "which this node renews with, is still among them",
                                  issuer)));
  }
  return out;
}

}  // namespace kelvra::dnsrecord
