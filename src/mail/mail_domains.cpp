/*
 * Switches a domain between local and remote mail delivery and builds the views an operator reads
 * about it. The switch changes the saved domain record, then lets the node-wide reconcile act on
 * it, and touches DNS last. The views read the node state, the domain records, the mail database
 * and the DKIM key, and put the results in plain records whose Text() methods lay them out for a
 * terminal. registerMailDomains ties the handlers to their command lines and HTTP routes. Errors
 * come back as failed Results, except for a failed DNS update or mailbox count, which does not
 * fail the operation.
 */
#include "mail/mail_domains.hpp"

#include "base/fmt.hpp"
#include "lifecycle/reconcile.hpp"
#include "mail/dkim.hpp"
#include "mail/mail_gateway.hpp"
#include "mail/mailbox.hpp"
#include "mailbox/mail_role.hpp"
#include "mailbox/maildb.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"
#include "sys/host.hpp"

namespace kelvra::mail {

namespace {

constexpr const char* kDMARCReports = "dmarc-reports";

std::string dmarcText(const state::Domain& d) {
  std::string out = "v=DMARC1; p=none";
  if (d.MailSec.Reports != "off") out += "; rua=mailto:" + std::string(kDMARCReports) + "@" + d.Name + "; fo=1";
  return out;
}

// Leaves the two counts empty: mailStatus fills them in, while the switch returns the view without
// them.
MailDomainView viewOf(const state::Domain& d) {
  return MailDomainView{.Domain = d.Name, .Delivery = d.MailLocal() ? "local" : "remote"};
}

}  // namespace

// ---- texts -------------------------------------------------------------------------

std::string MailStatus::Text() const {
  std::string out = base::Sprintf("node      %s\nsmarthost %s\nclamav    %v\n\n", Node,
                                  Smarthost.empty() ? std::string("none (direct delivery)") : Smarthost, ClamAV);
  // The widths pad but do not cut, so a domain name over 32 characters pushes its own row to the
  // right and loses nothing.
  out += base::Sprintf("%-32s %-10s %-9s %s\n", "DOMAIN", "DELIVERY", "MAILBOXES", "ALIASES");
  if (Domains)
    for (const MailDomainView& v : *Domains)
      out += base::Sprintf("%-32s %-10s %-9s %s\n", v.Domain, v.Delivery, v.Mailboxes, v.Aliases);
  // Drops the last newline. The heading row has been added by now, so there is one to drop even
  // when no domain is listed.
  out.pop_back();
  return out;
}

std::string MailDKIM::Text() const {
  return base::Sprintf("DKIM record for %s (selector %s)\n\n", Domain, Selector) +
         base::Sprintf("As a control panel wants it:\n  name:  %s\n  type:  TXT\n  value: %s\n\n", Name, Value) +
         base::Sprintf("As a zone file wants it:\n%s", ZoneLine);
}

std::string MailRecords::Text() const {
  std::string out = base::Sprintf("DNS records for %s\n\n", Domain);
  out += base::Sprintf("%-42s %-6s %s\n", "NAME", "TYPE", "VALUE");
  for (const MailRecord& r : Records) out += base::Sprintf("%-42s %-6s %s\n", r.Name, r.Type, r.Value);
  out += "\nZone-file form:\n\n";
  for (const std::string& line : Zone) out += line + "\n";
  if (!Gateway.empty())
    out += base::Sprintf(
        "\nThe MX is %s, the mail gateway in front of this node: the world delivers\nthere and the gateway hands the "
        "mail on to us. mail.%s stays pointed here —\nthat is where the mailbox owner's client signs in.\n",
        Gateway, Domain);
  out += "\nDMARC starts at p=none on purpose: publish it, watch the reports, and only\nthen move to quarantine or "
         "reject. Tightening first silently drops real mail.";
  return out;
}

// ---- the switch and the views -------------------------------------------------------

base::Result<MailDomainView> setMailDelivery(opreg::Ctx& ctx, std::string_view domain, bool enable) {
  auto node = mailbox::requireMailRoot();
  if (!node) return base::Fail(node.error());
  auto d = state::LoadDomain(domain);
  if (!d) return base::Fail(d.error());
  if (enable) {
    d->Mail = "local";
    // The key comes before the save: if it cannot be made, the stored record still has its old
    // delivery.
    if (base::Error err = dkimEnsure(d->Name)) return base::Fail(err);
  } else {
    d->Mail = "remote";
  }
  // Reconcile is handed the node and not this record, so the new delivery must be stored before it
  // runs. If reconcile then fails, the caller gets the error but the stored delivery is not rolled
  // back here.
  if (auto saved = d->Save(); !saved) return base::Fail(saved.error());
  if (base::Error err = lifecycle::reconcile(ctx, *node)) return base::Fail(err);
  // Runs for both directions, with the record already carrying its new delivery. The switch has
  // taken effect by this point, so a DNS failure is a warning and not an error.
  if (d->DNSLocal())
    if (base::Error err = applyMailZoneRecords(ctx, *node, *d))
      ctx.Warnf("[kelvra] warning: DNS records not updated: %v", err);
  if (enable) {
    ctx.Logf("local delivery enabled for %s", d->Name);
    if (!d->DNSLocal()) ctx.Logf("publish the DNS records before using it: kelvctl mail records %s", d->Name);
  } else {
    ctx.Logf("local delivery disabled for %s — mail now follows its MX", d->Name);
    ctx.Logf("mailboxes and aliases are kept; re-enable to restore delivery");
  }
  return viewOf(*d);
}

// Fills Records and Zone side by side, one entry in each per DNS record and in the same order: the
// MX hosts, then SPF, DKIM, DMARC and the CNAME. Two MX hosts thus give six entries in both lists.
// A record added to one list needs its twin in the other.
base::Result<MailRecords> mailRecordsOf(const state::NodeState& node, const state::Domain& d) {
  auto dkim = dkimPublic(d.Name);
  if (!dkim) return base::Fail(dkim.error());
  // The SPF text is supplied through a hook; while none is set the whole call fails, so a record
  // set lacking SPF is never returned.
  const auto& spfHook = mailOpsHooks().spf;
  if (!spfHook) return base::Fail(base::New("the SPF text of mail domains has no source"));
  const std::string spf = spfHook(node, d);
  const std::string dmarc = dmarcText(d);
  MailRecords out{.Domain = d.Name};
  for (const state::MailGatewayHost& mx : mailMXHostsFor(node, &d)) {
    const int64_t priority = mx.MXPriority();
    out.Records.push_back({d.Name, "MX", base::Sprintf("%d %s (priority %d)", priority, mx.Host, priority)});
    // Zone names end in a dot, since a name without one is taken as relative to the zone's origin.
    // Priority 10 and host mx.example.net give "10 mx.example.net." here and "10 mx.example.net
    // (priority 10)" in the panel form.
    out.Zone.push_back(base::Sprintf("%s.\t3600\tIN\tMX\t%d %s.", d.Name, priority, mx.Host));
  }
  out.Records.push_back({d.Name, "TXT", spf});
  // Quoted because TXT values hold spaces and may hold semicolons, and an unquoted semicolon
  // starts a comment in a zone file.
  out.Zone.push_back(base::Sprintf("%s.\t3600\tIN\tTXT\t%q", d.Name, spf));
  out.Records.push_back({dkim->name, "TXT", dkim->value});
  out.Zone.push_back(base::Sprintf("%s.\t3600\tIN\tTXT\t%q", dkim->name, dkim->value));
  out.Records.push_back({"_dmarc." + d.Name, "TXT", dmarc});
  out.Zone.push_back(base::Sprintf("_dmarc.%s.\t3600\tIN\tTXT\t%q", d.Name, dmarc));
  out.Records.push_back({"mail." + d.Name, "CNAME", node.Hostname});
  out.Zone.push_back(base::Sprintf("mail.%s.\t3600\tIN\tCNAME\t%s.", d.Name, node.Hostname));
  // Only the first host of the inbound connection is named. Without one Gateway stays empty, and
  // Text() then leaves out its closing paragraph about the gateway.
  if (auto conn = inboundConnFor(node, &d); conn && !conn->Hosts.empty()) out.Gateway = conn->Hosts.front().Host;
  return out;
}

// ---- operations ---------------------------------------------------------------------

base::Result<MailStatus> mailStatus(opreg::Ctx&, const MailStatusParams& p) {
  auto node = mailbox::requireMailRole();
  if (!node) return base::Fail(node.error());
  auto domains = state::ListDomains();
  if (!domains) return base::Fail(domains.error());
  // A named domain replaces the full list, and one that cannot be loaded is an error, not an empty
  // view.
  if (!p.Domain.empty()) {
    auto one = state::LoadDomain(p.Domain);
    if (!one) return base::Fail(one.error());
    *domains = {std::move(*one)};
  }
  MailStatus out{.Node = node->Hostname, .Smarthost = node->Mail.Smarthost, .ClamAV = node->Mail.ClamAV};
  for (const state::Domain& d : *domains) {
    MailDomainView v = viewOf(d);
    // "-" means not counted, as opposed to "0": it stays for remote domains and for local ones
    // whose count query fails.
    v.Mailboxes = v.Aliases = "-";
    if (d.MailLocal()) {
      // The query puts no quotes around this value, so mailStr has to return a complete SQL
      // literal.
      const std::string q = mailbox::mailStr(d.Name);
      auto rows = mailbox::mailRows(base::Sprintf(
          "SELECT (SELECT COUNT(*) FROM mailboxes WHERE domain=%s),(SELECT COUNT(*) FROM aliases WHERE domain=%s);", q,
          q));
      // One query returns both counts as a single row of two columns; any other shape is ignored
      // and the rest of the status is still shown.
      if (rows && rows->size() == 1 && rows->front().size() == 2) {
        v.Mailboxes = rows->front()[0];
        v.Aliases = rows->front()[1];
      }
    }
    // Created with the first domain, so an empty listing stays absent instead of becoming an empty
    // list.
    if (!out.Domains) out.Domains.emplace();
    out.Domains->push_back(std::move(v));
  }
  return out;
}

base::Result<MailDomainView> mailEnable(opreg::Ctx& ctx, const MailDeliveryParams& p) {
  return setMailDelivery(ctx, p.Domain, true);
}

base::Result<MailDomainView> mailDisable(opreg::Ctx& ctx, const MailDeliveryParams& p) {
  return setMailDelivery(ctx, p.Domain, false);
}

base::Result<MailDKIM> mailDKIM(opreg::Ctx&, const MailDKIMParams& p) {
  auto record = dkimRecord(p.Domain);
  if (!record) return base::Fail(record.error());
  auto pub = dkimPublic(p.Domain);
  if (!pub) return base::Fail(pub.error());
  // Trailing line ends are trimmed so that the printed text does not end in a blank line; line
  // breaks inside the record stay.
  std::string line = *record;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return MailDKIM{.Domain = p.Domain,
                  .Selector = std::string(kDKIMSelector),
                  .Name = pub->name,
                  .Value = pub->value,
                  .ZoneLine = line};
}

base::Result<MailRecords> mailRecords(opreg::Ctx&, const MailRecordsParams& p) {
  auto node = mailbox::requireMailRole();
  if (!node) return base::Fail(node.error());
  auto d = state::LoadDomain(p.Domain);
  if (!d) return base::Fail(d.error());
  // mailRecordsOf does not check delivery itself, so a remote domain has to be turned away here.
  if (!d->MailLocal())
    return base::Fail(opreg::Fail("mail_not_local", "domain",
                                  base::Sprintf("%s does not deliver locally (kelvctl mail enable %s)", d->Name,
                                                d->Name)));
  auto out = mailRecordsOf(*node, *d);
  if (!out) return out;
  // The reply repeats the domain as the caller wrote it, while the records keep the name from the
  // stored domain.
  out->Domain = p.Domain;
  return out;
}

// Only enable and disable set Mutates, in line with the switch running under the node write lock
// and the views running inline.
void registerMailDomains() {
  opreg::Register<MailStatusParams, MailStatus>(
      {.Name = "mail.status", .Summary = "Show mail delivery per domain", .Method = "GET", .Path = "/v1/mail/status",
       .CLI = "mail status"},
      mailStatus);
  opreg::Register<MailDeliveryParams, MailDomainView>(
      {.Name = "mail.enable", .Summary = "Deliver a domain's mail on this node", .Method = "POST",
       .Path = "/v1/mail/domains/{domain}/enable", .CLI = "mail enable", .Mutates = true},
      mailEnable);
  opreg::Register<MailDeliveryParams, MailDomainView>(
      {.Name = "mail.disable", .Summary = "Stop delivering a domain's mail here; it follows its MX", .Method = "POST",
       .Path = "/v1/mail/domains/{domain}/disable", .CLI = "mail disable", .Mutates = true},
      mailDisable);
  opreg::Register<MailDKIMParams, MailDKIM>(
      {.Name = "mail.dkim", .Summary = "Show a domain's DKIM record", .Method = "GET",
       .Path = "/v1/mail/domains/{domain}/dkim", .CLI = "mail dkim show"},
      mailDKIM);
  opreg::Register<MailRecordsParams, MailRecords>(
      {.Name = "mail.records", .Summary = "Show the DNS records a mail domain needs", .Method = "GET",
       .Path = "/v1/mail/domains/{domain}/records", .CLI = "mail records"},
      mailRecords);
}

}  // namespace kelvra::mail
