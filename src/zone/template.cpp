/*
 * Builds the record sets of a zone from node, account, DNS and domain state, and lays imported
 * sets over them. zoneTemplate writes the SOA, nameservers and site addresses and appends what
 * mailRRsets yields; mailRRsetNames and mailHostDeletes produce DELETE sets for mail names. The
 * functions return sets and leave applying them to the caller. Two process-wide slots, serialClock
 * and spfSource, steer the serial and the SPF text, and each has a fallback while it is empty.
 */
#include "zone/template.hpp"

#include <map>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/time.hpp"
#include "mail/dkim.hpp"
#include "mail/mail_gateway.hpp"
#include "state/ip_ladder.hpp"
#include "webapps/settings.hpp"

namespace kelvra::zone {

std::string soaContact(std::string_view contact) {
  size_t at = contact.find('@');
  if (at == std::string_view::npos) return dns::FQDN(contact);
  std::string local;
  for (char c : contact.substr(0, at)) {
    if (c == '.') local += '\\';
    local += c;
  }
  return dns::FQDN(local + "." + std::string(contact.substr(at + 1)));
}

std::function<base::Time()>& serialClock() {
  static std::function<base::Time()> clock;
  return clock;
}

// The date and the suffix make ten digits, such as 2026040101, which fits in 32 bits. Taking the
// date in UTC keeps the result independent of the machine's time zone.
uint32_t initialSerial() {
  base::Time now = serialClock() ? serialClock()() : base::Time::Now();
  return static_cast<uint32_t>(std::stoul(now.UTC().Format("20060102") + "01"));
}

int64_t zoneTTL(const state::DNSState& st) { return st.TTL == 0 ? 3600 : st.TTL; }

SPFFn& spfSource() {
  static SPFFn fn;
  return fn;
}

// The ladder takes a pointer to a std::map, so the table is copied into one. Both pointers refer
// to objects that live only for this call, so the ladder must not outlive it.
std::string effectiveIP(const state::NodeState& node, const account::AccountTable& accounts, const state::Domain& d,
                        bool v6) {
  std::map<std::string, state::Account> byName(accounts.begin(), accounts.end());
  state::IPLadder ladder{&node, &byName};
  return ladder.Effective(d, v6);
}

namespace {

dns::RRSet set(std::string name, std::string type, int64_t ttl, std::vector<std::string> contents) {
  dns::RRSet s{.Name = std::move(name), .Type = std::move(type), .TTL = ttl};
  for (std::string& c : contents) s.Records.push_back({std::move(c), false});
  return s;
}

// An empty address yields no set at all, so a host without IPv6 gets no AAAA.
void addresses(std::vector<dns::RRSet>& out, const std::string& name, int64_t ttl, const std::string& v4,
               const std::string& v6) {
  if (!v4.empty()) out.push_back(set(name, "A", ttl, {v4}));
  if (!v6.empty()) out.push_back(set(name, "AAAA", ttl, {v6}));
}

// A deletion names only the owner and type; it carries no records and sets no TTL.
dns::RRSet deletion(std::string name, std::string type) {
  return {.Name = std::move(name), .Type = std::move(type), .ChangeType = "DELETE"};
}

}  // namespace

// The SOA set must stay first, because mergeRRsets reads the apex name from the front of the
// template.
std::vector<dns::RRSet> zoneTemplate(const state::NodeState& node, const account::AccountTable& accounts,
                                     const state::DNSState& st, const state::Domain& d,
                                     const std::vector<std::string>& nameservers, uint32_t serial) {
  int64_t ttl = zoneTTL(st);
  std::string apex = dns::FQDN(d.Name);
  // The first nameserver becomes the SOA primary. With none given the node's hostname takes that
  // place, and no NS set is written.
  std::string primary = dns::FQDN(nameservers.empty() ? node.Hostname : nameservers.front());
  std::vector<dns::RRSet> out;
  // The serial is widened to a signed 64-bit value so that serials above 2147483647 still print as
  // positive numbers. After it come refresh, retry, expire and minimum, in SOA field order.
  out.push_back(set(apex, "SOA", ttl,
                    {base::Sprintf("%s %s %d 10800 3600 604800 3600", primary, soaContact(st.SOAContact),
                                   static_cast<int64_t>(serial))}));
  if (!nameservers.empty()) {
    std::vector<std::string> ns;
    for (const std::string& n : nameservers) ns.push_back(dns::FQDN(n));
    out.push_back(set(apex, "NS", ttl, ns));
  }
  std::string v4 = effectiveIP(node, accounts, d, false), v6 = effectiveIP(node, accounts, d, true);
  addresses(out, apex, ttl, v4, v6);
  addresses(out, "www." + apex, ttl, v4, v6);
  for (dns::RRSet& s : mailRRsets(node, accounts, st, d)) out.push_back(std::move(s));
  return out;
}

std::vector<dns::RRSet> mailRRsets(const state::NodeState& node, const account::AccountTable& accounts,
                                   const state::DNSState& st, const state::Domain& d) {
  std::vector<dns::RRSet> out;
  if (d.Mail != "local") return out;
  int64_t ttl = zoneTTL(st);
  std::string apex = dns::FQDN(d.Name);
  // Only the exact word "off" disables this; an empty or unknown value counts as on. MailHost and
  // MTASTS below are read the same way.
  bool reports = d.MailSec.Reports != "off";

  std::vector<std::string> mx;
  for (const state::MailGatewayHost& h : mail::mailMXHostsFor(node, &d))
    mx.push_back(base::Sprintf("%d %s", h.MXPriority(), dns::FQDN(h.Host)));
  out.push_back(set(apex, "MX", ttl, mx));
  // The apex TXT set built here holds the SPF text alone. Other TXT records of a live zone have to
  // be brought in through mergeAPEXTXT, or replacing the set would lose them.
  std::string spf = spfSource() ? spfSource()(node, accounts, d) : "v=spf1 a mx -all";
  out.push_back(set(apex, "TXT", ttl, {dns::QuoteTXT(spf)}));
  std::string dmarc = "v=DMARC1; p=none";
  if (reports) dmarc += "; rua=mailto:dmarc-reports@" + d.Name + "; fo=1";
  out.push_back(set("_dmarc." + apex, "TXT", ttl, {dns::QuoteTXT(dmarc)}));
  // The mail host points at the node's own addresses, whereas the mta-sts name below uses the
  // site's effective ones.
  if (d.MailSec.MailHost != "off") addresses(out, "mail." + apex, ttl, node.IPv4, node.IPv6);
  if (webapps::webappsServed(node)) out.push_back(set("webmail." + apex, "CNAME", ttl, {dns::FQDN(node.Hostname)}));
  if (auto dk = mail::dkimPublic(d.Name))
    out.push_back(set(dns::FQDN("kelvra._domainkey." + d.Name), "TXT", ttl, {dns::QuoteTXT(dk->value)}));
  if (reports)
    out.push_back(set("_smtp._tls." + apex, "TXT", ttl, {dns::QuoteTXT("v=TLSRPTv1; rua=mailto:tls-reports@" + d.Name)}));
  // The policy name and its id record are written together or not at all: the zone must be served
  // locally and an id must exist.
  if (d.DNS == "local" && d.MailSec.MTASTS != "off" && !d.MailSec.MTASTSID.empty()) {
    out.push_back(set("_mta-sts." + apex, "TXT", ttl, {dns::QuoteTXT("v=STSv1; id=" + d.MailSec.MTASTSID)}));
    addresses(out, "mta-sts." + apex, ttl, effectiveIP(node, accounts, d, false), effectiveIP(node, accounts, d, true));
  }
  return out;
}

// The apex TXT is left out because deleting that set would also remove TXT records unrelated to
// mail. The CNAME at "mail." is listed although mailRRsets writes only addresses there.
std::vector<dns::RRSet> mailRRsetNames(const state::Domain& d) {
  std::string apex = dns::FQDN(d.Name);
  return {deletion(apex, "MX"),
          deletion("_dmarc." + apex, "TXT"),
          deletion("mail." + apex, "CNAME"),
          deletion("mail." + apex, "A"),
          deletion("mail." + apex, "AAAA"),
          deletion(dns::FQDN("kelvra._domainkey." + d.Name), "TXT"),
          deletion("_smtp._tls." + apex, "TXT"),
          deletion("_mta-sts." + apex, "TXT"),
          deletion("mta-sts." + apex, "A"),
          deletion("mta-sts." + apex, "AAAA")};
}

std::vector<dns::RRSet> mailHostDeletes(const dns::Zone& z, const state::Domain& d) {
  std::string name = dns::FQDN("mail." + d.Name);
  std::vector<std::string> types = {"CNAME"};
  // With the mail host on, only a CNAME has to go, since it cannot share a name with the A and
  // AAAA sets. Otherwise the addresses go as well. Only sets the zone really holds are returned.
  if (!(d.Mail == "local" && d.MailSec.MailHost != "off")) types = {"CNAME", "A", "AAAA"};
  std::vector<dns::RRSet> out;
  for (const std::string& t : types)
    if (z.Find(name, t)) out.push_back(deletion(name, t));
  return out;
}

// Only the name is compared, without regard to case, so the TXT set and the address sets both
// match.
bool isMTASTSSet(const dns::RRSet& s) {
  std::string n = base::ascii::ToLower(s.Name);
  return n.starts_with("_mta-sts.") || n.starts_with("mta-sts.");
}

bool isSPF(std::string_view content) {
  while (!content.empty() && content.front() == '"') content.remove_prefix(1);
  return base::ascii::ToLower(content).find("v=spf1") != std::string::npos;
}

// Kept records are copied whole, so a disabled one stays disabled. A null set gives just the SPF
// record.
std::vector<dns::Record> mergeAPEXTXT(const dns::RRSet* existing, std::string_view spf) {
  std::vector<dns::Record> out{{std::string(spf), false}};
  if (existing)
    for (const dns::Record& r : existing->Records)
      if (!isSPF(r.Content)) out.push_back(r);
  return out;
}

// Sets are matched by lower-case absolute name and type, so "SHOP.test" and "shop.test." are the
// same owner. A match is replaced in its template position and other imports are appended in their
// order; when an import repeats a key, the later set replaces the earlier one, except for an SOA.
std::vector<dns::RRSet> mergeRRsets(const std::vector<dns::RRSet>& tmpl, const std::vector<dns::RRSet>& imported) {
  auto key = [](const dns::RRSet& s) { return base::ascii::ToLower(dns::FQDN(s.Name)) + "|" + s.Type; };
  std::vector<dns::RRSet> out = tmpl;
  // True for sets that came from the import. It runs parallel to out, so both must grow together.
  std::vector<bool> marked(out.size(), false);
  std::map<std::string, size_t> index;
  for (size_t i = 0; i < out.size(); i++) index.emplace(key(out[i]), i);
  std::string apex = tmpl.empty() ? "" : base::ascii::ToLower(dns::FQDN(tmpl.front().Name));
  struct Kinds {
    bool cname = false, other = false;
  };
  std::map<std::string, Kinds> kinds;
  for (const dns::RRSet& s : imported) {
    std::string name = base::ascii::ToLower(dns::FQDN(s.Name));
    // Notes what the import holds at each name for the CNAME check below. An SOA is not counted,
    // because an imported one gives way to the template's.
    if (s.Type != "SOA") (s.Type == "CNAME" ? kinds[name].cname : kinds[name].other) = true;
    auto it = index.find(key(s));
    if (it != index.end()) {
      if (s.Type == "SOA") continue;
      // An unmarked apex NS is the template's and wins. A marked one came from an earlier import,
      // as when the template has no nameservers, and may be replaced.
      if (s.Type == "NS" && name == apex && !marked[it->second]) continue;
      out[it->second] = s;
      marked[it->second] = true;
      continue;
    }
    index[key(s)] = out.size();
    out.push_back(s);
    marked.push_back(true);
  }
  std::vector<dns::RRSet> result;
  for (size_t i = 0; i < out.size(); i++) {
    // A CNAME cannot share its name with other types, so a template set gives way to an import of
    // the opposite kind: an imported CNAME at www removes the template's A and AAAA there.
    // Imported sets skip this check.
    if (!marked[i]) {
      auto k = kinds.find(base::ascii::ToLower(dns::FQDN(out[i].Name)));
      if (k != kinds.end()) {
        bool isCNAME = out[i].Type == "CNAME";
        if ((isCNAME && k->second.other) || (!isCNAME && k->second.cname)) continue;
      }
    }
    result.push_back(std::move(out[i]));
  }
  return result;
}

}  // namespace kelvra::zone
