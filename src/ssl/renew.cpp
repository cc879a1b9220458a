/*
 * Renews certificates in one pass over the listed websites, followed by the node's host name. With
 * --all the planner judges each certificate and the attempts ledger can hold it back; naming a
 * certificate bypasses both. A failed order is noted and the pass goes on, but one failure is
 * enough to turn the final result into an error. What the planner decided is stored at the end,
 * after a dry run too.
 */
#include "ssl/renew.hpp"

#include <map>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"
#include "ssl/hostname.hpp"
#include "ssl/ops.hpp"
#include "ssl/order.hpp"
#include "ssl/ssl.hpp"
#include "ssl/store.hpp"
#include "state/certattempt.hpp"
#include "state/domain.hpp"
#include "state/node.hpp"
#include "sys/host.hpp"
#include "textfmt/text.hpp"

namespace kelvra::ssl {

namespace {

// The ledger's record when its back-off has not passed at now.
const state::CertAttempt* inBackoff(const state::CertAttempts& ledger, const std::string& name, base::Time now) {
  const state::CertAttempt* rec = ledger.For(name);
  // Null means "go ahead", both for a name without a record and for one whose waiting time is
  // over.
  return rec && !rec->Due(now) ? rec : nullptr;
}

void logLeftAlone(const opreg::Ctx& ctx, const std::string& name, const state::CertAttempt& rec) {
  ctx.Logf("leaving %s alone: %d failed %s, next attempt %s", name, rec.Failures,
           rec.Failures == 1 ? "attempt" : "attempts", viewTime(rec.RetryAfter()));
}

// A name without a usable directory and a directory without a leaf both count as no certificate.
std::optional<ca::Certificate> onDisk(const std::string& name) {
  auto dir = certDir(name);
  if (!dir) return std::nullopt;
  return currentLeaf(*dir);
}

}  // namespace

// When something failed, only the failed names are listed: one renewed and b.test failed gives "1
// renewed, 1 failed: b.test".
std::string SSLRenewResult::Text() const {
  std::string verb = DryRun ? "would be renewed" : "renewed";
  std::string out;
  if (!Failed.empty())
    out = base::Sprintf("%d %s, %d failed: %s", static_cast<int64_t>(Renewed.size()), verb,
                        static_cast<int64_t>(Failed.size()), textfmt::joinOr(Failed, ""));
  else if (!Renewed.empty())
    out = base::Sprintf("%d %s: %s", static_cast<int64_t>(Renewed.size()), verb, textfmt::joinOr(Renewed, ""));
  else
    out = "certificates up to date";
  if (Skipped > 0) out += base::Sprintf("\n%d left alone", Skipped);
  if (!Planner.empty()) out += base::Sprintf("\nrenewal moment decided by: %s", Planner);
  return out;
}

base::Result<SSLRenewResult> sslRenewOp(opreg::Ctx& ctx, const SSLRenewParams& p) {
  if (p.Domain.empty() && !p.All)
    return base::Fail(opreg::Fail("parameter_required", "domain", "name a domain or pass --all"));
  if (base::Error e = sys::RequireRoot()) return base::Fail(e);
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  auto domains = state::ListDomains();
  if (!domains) return base::Fail(domains.error());

  state::CertAttempts ledger{state::LoadCertAttempts()};
  base::Time now = base::Time::Now();
  ariPlanner planner(ctx, *node);
  std::map<std::string, state::CertRenewalNote> notes;
  SSLRenewResult out{.DryRun = p.DryRun};

  auto matches = [&](const state::Domain& d) { return d.SSL && (p.All || d.Name == p.Domain); };
  // Uploaded certificates are left out because the loop passes them over before it reports
  // progress. Three matching websites with one upload count 1 of 2, then 2 of 2.
  int64_t total = 0;
  for (const state::Domain& d : *domains)
    if (matches(d) && d.CertSource != "custom") total++;

  int64_t done = 0;
  for (const state::Domain& listed : *domains) {
    if (!matches(listed)) continue;
    if (listed.CertSource == "custom") {
      if (!p.All)
        return base::Fail(opreg::Fail(
            "custom_certificate", "domain",
            base::Sprintf("%s serves a certificate that was uploaded, not issued here; upload a new one with `kelvctl "
                          "ssl install`, or switch the domain back to Let's Encrypt with `kelvctl ssl issue %s`",
                          listed.Name, listed.Name)));
      out.Skipped++;
      continue;
    }
    ctx.Progress(++done, total, "certificates");
    if (p.All) {
      state::CertRenewalNote note;
      auto [due, reason] = planner.decide(onDisk(listed.Name), now, note);
      // Kept before the decision is acted on, so websites that are then left alone get their note
      // stored as well.
      notes[listed.Name] = note;
      // A certificate that is not due is still renewed when it lacks a name that now resolves
      // here, such as a new alias. That case logs no reason, since the planner's reason speaks
      // against renewing.
      if (!due && !certLacksResolvingName(*node, listed)) {
        out.Skipped++;
        continue;
      }
      if (due && !reason.empty()) ctx.Logf("%s %s: %s", p.DryRun ? "would renew" : "renewing", listed.Name, reason);
      if (const state::CertAttempt* rec = inBackoff(ledger, listed.Name, now)) {
        logLeftAlone(ctx, listed.Name, *rec);
        out.Skipped++;
        continue;
      }
    }
    // Leaves before the record is read again and before the lock is offered, so a dry run lets no
    // mutation in.
    if (p.DryRun) {
      out.Renewed.push_back(listed.Name);
      continue;
    }
    // A mutation that ran while the lock was offered may have changed or
    // removed this website: renew what the record says now.
    auto d = state::LoadDomain(listed.Name);
    if (!d || !d->SSL || d->CertSource == "custom") {
      out.Skipped++;
      continue;
    }
    if (base::Error e = sslIssueOpts(ctx, *node, *d, false, false)) {
      ctx.Warnf("[kelvra] renewal of %s failed: %v", d->Name, e);
      out.Failed.push_back(d->Name);
    } else {
      out.Renewed.push_back(d->Name);
    }
    // Reached after each attempted order, failed ones included. From here on the listed records
    // may be out of date, hence the LoadDomain at the next website's turn.
    if (base::Error e = ctx.Yield()) return base::Fail(e);
  }

  std::string host = hostnameOf(*node);
  bool hostIsSite = false;
  // A host name that is also a website belongs to the loop above; without this check it could be
  // ordered twice in one run.
  for (const state::Domain& d : *domains) hostIsSite = hostIsSite || d.Name == host;
  if (!host.empty() && (p.All || base::ascii::ToLower(p.Domain) == host) && !hostIsSite) {
    bool renew = false;
    std::string reason;
    if (p.All) {
      // With --all the host name is considered only if it already has a certificate. Without one,
      // renew stays false and it counts as skipped.
      if (auto leaf = onDisk(std::string(base::ascii::TrimSpace(node->Hostname)))) {
        state::CertRenewalNote note;
        std::tie(renew, reason) = planner.decide(leaf, now, note);
        notes[host] = note;
      }
      if (renew)
        if (const state::CertAttempt* rec = inBackoff(ledger, host, now)) {
          logLeftAlone(ctx, host, *rec);
          renew = false;
        }
    } else {
      renew = true;
      reason = "asked for by name";
    }
    if (!renew) {
      out.Skipped++;
    } else if (p.DryRun) {
      ctx.Logf("%s %s: %s", "would renew", host, reason);
      out.Renewed.push_back(host);
    } else {
      ctx.Logf("renewing %s: %s", host, reason);
      if (base::Error e = issueHostnameCert(ctx, *node, host)) {
        ctx.Warnf("[kelvra] renewal of %s failed: %v", host, e);
        out.Failed.push_back(host);
      } else {
        out.Renewed.push_back(host);
      }
    }
  }

  out.Planner = planner.Source();
  // Failing to store the notes only warns, because the certificates themselves are already in
  // place.
  if (auto r = state::RecordCertRenewals(notes); !r)
    ctx.Warnf("[kelvra] warning: could not record what this run decided about renewals: %v\n", r.error());
  if (!out.Failed.empty())
    return base::Fail(opreg::Fail("renewal_failed", "",
                                  base::Sprintf("%d certificates not renewed", static_cast<int64_t>(out.Failed.size()))));
  return out;
}

void registerSSLRenew() {
  opreg::Register<SSLRenewParams, SSLRenewResult>(
      {.Name = "ssl.renew", .Summary = "Renew one certificate or every certificate that is due", .Method = "POST",
       .Path = "/v1/ssl/renew", .CLI = "ssl renew", .Mutates = true, .Batch = true, .Billable = true},
      sslRenewOp);
}

}  // namespace kelvra::ssl
