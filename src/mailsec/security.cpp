/*
 * Derives a domain's mail records, policy and certificate state into one view, and changes the
 * three settings that shape it. The read path goes from loadScopedDomain to mailSecView and
 * changes nothing. A switch runs startSwitch, edits the MailSec part of the loaded record and
 * hands it to afterSwitch, which saves, reconciles, publishes and builds the view again. The edit
 * lives only in memory until afterSwitch saves it, so a refusal before that point leaves the
 * stored record alone.
 */
#include "mailsec/security.hpp"

#include <algorithm>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "lifecycle/reconcile.hpp"
#include "mailbox/mail_role.hpp"
#include "mailsec/mtasts.hpp"
#include "mailsec/store.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"
#include "state/ip_ladder.hpp"
#include "state/scope.hpp"

namespace kelvra::mailsec {

namespace {

// Starts with a blank line to stand apart from a note before it; withZoneRemark trims that away
// when there is no note.
constexpr const char* kZoneElsewhere = "\n\nThis domain's zone is elsewhere: publish the records above by hand.";

std::string certDirOf(const state::Domain& d) { return "/etc/kelvra/ssl/" + d.Name; }

// A failed listing gives nullopt, not an empty map, so that the caller can pass "accounts unknown"
// on as a null pointer. The view is still built then.
std::optional<std::map<std::string, state::Account>> machineAccounts() {
  auto listed = state::ListAccounts();
  if (!listed) return std::nullopt;
  std::map<std::string, state::Account> out;
  // The pair builds its key before its value, so the user name is copied before the account is
  // moved from.
  for (state::Account& a : *listed) out.emplace(a.Username, std::move(a));
  return out;
}

// Computes the view from its arguments and the certificate on disk. `accounts` may be null, and
// `now` matters only when a published policy has no stored id. Fields of a feature that is
// switched off stay empty or false, and Text relies on that to leave out their lines.
MailSecView viewOf(const state::NodeState& node, const std::map<std::string, state::Account>* accounts,
                   const state::Domain& d, base::Time now, bool hasReports) {
  MailSecView v{.Domain = d.Name, .Node = node.Hostname, .MailLocal = d.MailLocal(), .DNSLocal = d.DNSLocal(),
                .ReportsEnabled = d.ReportsWanted(), .DMARCPolicy = "none", .MTASTSMode = d.MTASTSMode(),
                .MTASTSPublished = d.MTASTSWanted(), .MailHostname = d.MailHostName(),
                .MailHostnameEnabled = d.MailHostWanted(), .Manual = !d.DNSLocal(), .HasReports = hasReports};
  v.DMARCRecord = "v=DMARC1; p=" + v.DMARCPolicy;
  if (v.ReportsEnabled) {
    v.DMARCAddress = "dmarc-reports@" + d.Name;
    v.TLSRPTAddress = "tls-reports@" + d.Name;
    v.DMARCRecord += "; rua=mailto:" + v.DMARCAddress + "; fo=1";
    v.TLSRPTRecord = "v=TLSRPTv1; rua=mailto:" + v.TLSRPTAddress;
  }
  if (v.MTASTSPublished) {
    // A fresh id made here is only shown, not stored: `d` is const, and mailMTASTSSet is where an
    // id enters the record.
    v.MTASTSID = d.MailSec.MTASTSID.empty() ? NextID(now) : d.MailSec.MTASTSID;
    v.MTASTSHost = "mta-sts." + d.Name;
    v.MTASTSURL = "https://" + v.MTASTSHost + "/.well-known/mta-sts.txt";
    v.MTASTSPolicy = mtaStsPolicyFor(node, d).Render();
    v.MTASTSRecord = "v=STSv1; id=" + v.MTASTSID;
    v.CertNameCovered = certificateCovers(certDirOf(d), v.MTASTSHost);
  }
  if (v.MailHostnameEnabled) v.MailHostnameCovered = certificateCovers(certDirOf(d), v.MailHostname);
  // The list to publish is filled only for a domain whose mail is delivered here. The single
  // record strings above are set either way, so a non-empty DMARCRecord does not mean that Records
  // has an entry for it.
  if (v.MailLocal) {
    v.Records.push_back({"_dmarc." + d.Name, "TXT", v.DMARCRecord});
    if (v.MailHostnameEnabled) {
      // A node without an address of one family gets no record for it, instead of one with an
      // empty value.
      if (!node.IPv4.empty()) v.Records.push_back({v.MailHostname, "A", node.IPv4});
      if (!node.IPv6.empty()) v.Records.push_back({v.MailHostname, "AAAA", node.IPv6});
    }
    if (v.MTASTSPublished) {
      v.Records.push_back({"_mta-sts." + d.Name, "TXT", v.MTASTSRecord});
      v.Records.push_back({v.MTASTSHost, "A", mtaStsAddressHint(node, accounts, d)});
    }
    if (v.ReportsEnabled) v.Records.push_back({"_smtp._tls." + d.Name, "TXT", v.TLSRPTRecord});
  }
  return v;
}

// A note with the remark for a zone kept elsewhere.
std::string withZoneRemark(const state::Domain& d, std::string note) {
  if (!d.DNSLocal()) note += kZoneElsewhere;
  return std::string(base::ascii::TrimSpace(note));
}

// Saves the changed record, converges the node, publishes the domain's mail
// records where its zone is here, and answers with the view and the note.
base::Result<MailSecChanged> afterSwitch(opreg::Ctx& ctx, state::NodeState& node, const state::Domain& d,
                                         const std::function<std::string(const state::Domain&)>& note) {
  // Saving comes first, so a failed save returns before the node is touched. If the reconcile
  // fails, the new setting is already stored and a later reconcile can pick it up.
  if (auto saved = d.Save(); !saved) return base::Fail(saved.error());
  if (base::Error err = lifecycle::reconcile(ctx, node)) return base::Fail(err);
  // Reads the record again so that the zone, the view and the note reflect what is stored after
  // the reconcile. If that load fails, the caller's copy serves. The reference points into `now`
  // or `d`, and both outlive its use.
  auto now = state::LoadDomain(d.Name);
  const state::Domain& current = now ? *now : d;
  // A DNS failure is only a warning, because the setting is saved and the node converged by now;
  // the caller still gets the view.
  if (current.DNSLocal())
    if (base::Error err = applyMailZoneRecords(ctx, node, current))
      ctx.Warnf("[kelvra] warning: DNS records not updated: %v", err);
  MailSecChanged v = mailSecView(node, current);
  v.Note = note(current);
  return v;
}

// Root, the mail role and the domain record, in that order.
struct SwitchStart {
  state::NodeState node;
  state::Domain domain;
};
base::Result<SwitchStart> startSwitch(const std::string& name) {
  auto node = mailbox::requireMailRoot();
  if (!node) return base::Fail(node.error());
  auto d = state::LoadDomain(name);
  if (!d) return base::Fail(d.error());
  return SwitchStart{std::move(*node), std::move(*d)};
}

// Reduces the argument to the two stored forms: "OFF" becomes "off" and "on" becomes the empty
// string. The notes below compare with exactly "off" and depend on this.
std::string onOff(const std::string& state) { return base::ascii::EqualFold(state, "off") ? "off" : ""; }

}  // namespace

std::string mtaStsAddressHint(const state::NodeState& node, const std::map<std::string, state::Account>* accounts,
                              const state::Domain& d) {
  // The ladder holds pointers to the node and the accounts, so both must live until Effective
  // returns.
  state::IPLadder ladder{.Node = &node, .Accounts = accounts};
  std::string ip = ladder.Effective(d, false);
  return ip.empty() ? node.Hostname : ip;
}

MailSecView mailSecView(const state::NodeState& node, const state::Domain& d, base::Time now) {
  auto accounts = machineAccounts();
  // The pointer leads into the local optional, which lives until viewOf has returned; the view
  // keeps no reference to it.
  return viewOf(node, accounts ? &*accounts : nullptr, d, now, Store::Machine().HasReports(d.Name));
}

MailSecView mailSecView(const state::NodeState& node, const state::Domain& d) {
  return mailSecView(node, d, base::Time::Now());
}

std::string MailSecView::Text() const {
  std::string out = base::Sprintf("mail security for %s\n\n", Domain);
  auto here = [](bool local) { return local ? "this node" : "elsewhere"; };
  auto on = [](bool b) { return b ? "on" : "off"; };
  out += base::Sprintf("delivery      %s\nzone          %s\n", here(MailLocal), here(DNSLocal));
  out += base::Sprintf("reports       %s\n", on(ReportsEnabled));
  // viewOf sets both report addresses together, so testing one is enough.
  if (!DMARCAddress.empty()) out += base::Sprintf("  aggregate   %s\n  tls         %s\n", DMARCAddress, TLSRPTAddress);
  if (!MailHostname.empty()) {
    out += base::Sprintf("mail host     %s", on(MailHostnameEnabled));
    if (!MailHostnameEnabled) out += base::Sprintf(" (%s is not published)\n", MailHostname);
    else if (MailHostnameCovered) out += base::Sprintf(" (%s, in the certificate)\n", MailHostname);
    else out += base::Sprintf(" (%s, on the certificate at the next renewal)\n", MailHostname);
  }
  out += base::Sprintf("mta-sts       %s", MTASTSMode);
  if (MTASTSPublished && !MTASTSID.empty()) out += base::Sprintf(" (id %s)", MTASTSID);
  if (!MTASTSPublished && MTASTSMode != "off") out += " (not published: this domain's zone is not on this node)";
  out += "\n";
  // The URL is set only for a published policy, so the certificate warning cannot appear for a
  // domain without one.
  if (!MTASTSURL.empty()) {
    out += base::Sprintf("  policy      %s\n", MTASTSURL);
    if (!CertNameCovered)
      out += base::Sprintf(
          "  ! %s is not in the certificate yet \xE2\x80\x94 senders will ignore the policy\n    until it is "
          "(kelvctl ssl issue %s)\n",
          MTASTSHost, Domain);
  }
  if (Manual && !Records.empty()) {
    out += "\nThis domain's zone is not on this node. Publish these records there:\n\n";
    out += base::Sprintf("%-42s %-6s %s\n", "NAME", "TYPE", "VALUE");
    for (const MailRecord& r : Records) out += base::Sprintf("%-42s %-6s %s\n", r.Name, r.Type, r.Value);
  }
  if (!HasReports)
    out += "\nNo reports have arrived yet. Receivers send them once a day, so the\nfirst ones appear a day or two "
           "after the record is published.";
  while (out.ends_with('\n')) out.pop_back();
  // The trailing newlines are gone by now, so exactly one blank line separates the note from
  // whatever section came last.
  if (!Note.empty()) out += "\n\n" + Note;
  return out;
}

base::Result<state::Domain> loadScopedDomain(const opreg::Ctx& ctx, const std::string& account,
                                             const std::string& domain) {
  auto d = state::LoadDomain(domain);
  if (!d) return base::Fail(d.error());
  // Asks for the scope with the name from the loaded record, not with the caller's spelling.
  auto scope = state::statsScope(ctx, account, d->Name);
  if (!scope) return base::Fail(scope.error());
  // Without a domain list in the scope there is no restriction. With one, the name must be in it,
  // ignoring case, and an empty list admits no domain. A domain outside the scope is answered as
  // not found, so the caller is not told that it exists.
  if (scope->Domains &&
      std::none_of(scope->Domains->begin(), scope->Domains->end(),
                   [&](const std::string& n) { return base::ascii::EqualFold(n, d->Name); }))
    return base::Fail(opreg::Fail("not_found", "domain", base::Sprintf("no domain %s on this node", domain)));
  return d;
}

base::Result<MailSecView> mailSecurityShow(opreg::Ctx& ctx, const MailSecShowParams& p) {
  // Reading asks for the mail role, where the switches go through requireMailRoot. Which domains a
  // caller may see is settled by loadScopedDomain.
  auto node = mailbox::requireMailRole();
  if (!node) return base::Fail(node.error());
  auto d = loadScopedDomain(ctx, p.Account, p.Domain);
  if (!d) return base::Fail(d.error());
  return mailSecView(*node, *d);
}

base::Result<MailSecChanged> mailMTASTSSet(opreg::Ctx& ctx, const MailMTASTSSetParams& p) {
  auto start = startSwitch(p.Domain);
  if (!start) return base::Fail(start.error());
  state::Domain& d = start->domain;
  if (!d.MailLocal())
    return base::Fail(opreg::Fail(
        "mail_not_local", "domain",
        base::Sprintf("%s does not deliver mail here, so a policy naming this node's MX would be wrong", p.Domain)));
  // Normalised once, because the comparisons below and the stored value use the lower-case form: "
  // Enforce " must not slip past the confirmation.
  std::string mode = base::ascii::ToLower(base::ascii::TrimSpace(p.Mode));
  // Both confirmations come before the record is changed. "testing" needs none, and "off" asks
  // even when the mode is off already.
  if (!p.Confirm && mode == "off")
    return base::Fail(opreg::Fail("confirmation_required", "confirm",
                                  base::Sprintf("senders cache this policy for up to %d seconds, so turning it off "
                                                "takes that long\nto take effect everywhere. Repeat with --confirm",
                                                kPolicyMaxAge)));
  if (!p.Confirm && mode == "enforce")
    return base::Fail(opreg::Fail(
        "confirmation_required", "confirm",
        base::Sprintf("enforce tells senders to refuse mail they cannot deliver over verified TLS to %s.\nRead the "
                      "TLS reports first (kelvctl mail security reports %s), then repeat with --confirm",
                      start->node.Hostname, p.Domain)));
  // Taken before the assignment below, since the off time and the enforce note depend on whether
  // the mode really changes.
  std::string before = d.MTASTSMode();
  d.MailSec.MTASTS = mode;
  const base::Time now = base::Time::Now();
  if (mode != "off") {
    // The policy is built from `d`, so the new mode must already be in it; otherwise the id would
    // be matched against the previous policy.
    mtaStsEnsureID(d, mtaStsPolicyFor(start->node, d), now);
    d.MailSec.MTASTSOffAt.clear();
  } else if (before != "off") {
    // Set only on the step from another mode to off. Switching off at 10:00 and again at 11:00
    // keeps 10:00, so a repeat does not restart the period.
    d.MailSec.MTASTSOffAt = now.UTC().RFC3339();
  }
  // The lambda captures locals by reference, which holds because afterSwitch calls it before
  // returning. Its `now` is the reloaded domain and hides the time of the same name. For "testing"
  // the note stays empty but for the zone remark.
  return afterSwitch(ctx, start->node, d, [&](const state::Domain& now) {
    std::string note;
    if (mode == "off")
      note = base::Sprintf(
          "The _mta-sts record is withdrawn. Senders that already fetched the\npolicy keep honouring it for up to "
          "%d seconds; the policy host still serves a policy\nuntil then, in mode none, which is deliberate \xE2\x80\x94 "
          "removing it now\nwould break the very senders that trusted it.",
          kPolicyMaxAge);
    else if (mode == "enforce" && before != "enforce")
      note = "Senders now refuse to deliver to this domain over a connection they cannot\nverify. Watch the TLS "
             "reports for a few days: a failure there is mail that\nis not arriving.";
    return withZoneRemark(now, note);
  });
}

base::Result<MailSecChanged> mailReportsSet(opreg::Ctx& ctx, const MailReportsSetParams& p) {
  auto start = startSwitch(p.Domain);
  if (!start) return base::Fail(start.error());
  // Needs neither local delivery nor a confirmation, unlike the MTA-STS switch.
  start->domain.MailSec.Reports = onOff(p.State);
  return afterSwitch(ctx, start->node, start->domain, [](const state::Domain& now) {
    return now.MailSec.Reports == "off" ? std::string("The rua= is out of the _dmarc record. Reports already in "
                                                      "flight are refused\nat the door; nothing that was collected "
                                                      "is deleted.")
                                        : std::string();
  });
}

base::Result<MailSecChanged> mailHostnameSet(opreg::Ctx& ctx, const MailHostnameSetParams& p) {
  auto start = startSwitch(p.Domain);
  if (!start) return base::Fail(start.error());
  state::Domain& d = start->domain;
  if (!d.MailLocal())
    return base::Fail(opreg::Fail("mail_not_local", "domain",
                                  base::Sprintf("%s does not deliver mail here, so mail.%s would point a mail client "
                                                "at a server that has no mailbox for it",
                                                p.Domain, p.Domain)));
  d.MailSec.MailHost = onOff(p.State);
  // This is the same object that afterSwitch passes to the reconcile, so the note reads the
  // address as it stands after that step.
  const state::NodeState& node = start->node;
  return afterSwitch(ctx, start->node, d, [&](const state::Domain& now) {
    std::string note =
        now.MailSec.MailHost == "off"
            ? base::Sprintf("%s is withdrawn from the zone. The certificate keeps the name until it\nis next renewed, "
                            "which is harmless \xE2\x80\x94 a certificate may name more than what\nresolves \xE2\x80\x94 "
                            "and a mail client still configured for it will fail to connect,\nwhich is the point.",
                            now.MailHostName())
            : base::Sprintf("%s now points at %s. It joins the certificate at the next renewal\n(`kelvctl ssl issue "
                            "%s` does it now, at the cost of one issuance).",
                            now.MailHostName(), node.IPv4, now.Name);
    return withZoneRemark(now, note);
  });
}

void registerMailSecurity() {
  // Gives the three switches the same method and the mutating mark. It sets no Roles; of the four
  // operations, only the show entry names "user".
  auto change = [](std::string name, std::string summary, std::string path, std::string cli) {
    return opreg::Op{.Name = std::move(name), .Summary = std::move(summary), .Method = "PUT",
                     .Path = std::move(path), .CLI = std::move(cli), .Mutates = true};
  };
  opreg::Register<MailSecShowParams, MailSecView>(
      {.Name = "mail.security.show", .Summary = "Show a domain's DMARC, MTA-STS and TLS-RPT state", .Method = "GET",
       .Path = "/v1/mail/domains/{domain}/security", .CLI = "mail security show", .Roles = {"user"}},
      mailSecurityShow);
  opreg::Register<MailMTASTSSetParams, MailSecChanged>(
      change("mail.mtasts.set", "Set a domain's MTA-STS mode (testing, enforce or off)",
             "/v1/mail/domains/{domain}/mtasts", "mail mtasts set"),
      mailMTASTSSet);
  opreg::Register<MailReportsSetParams, MailSecChanged>(
      change("mail.reports.set", "Turn a domain's DMARC and TLS report address on or off",
             "/v1/mail/domains/{domain}/reports", "mail reports set"),
      mailReportsSet);
  opreg::Register<MailHostnameSetParams, MailSecChanged>(
      change("mail.hostname.set", "Publish mail.<domain> and put it on the certificate, or not",
             "/v1/mail/domains/{domain}/hostname", "mail hostname set"),
      mailHostnameSet);
}

}  // namespace kelvra::mailsec
