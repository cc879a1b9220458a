/*
 * Turns domain records into MTA-STS policy files on disk and into the list of policy hosts for the
 * web servers. reconcileMTASTSAt derives a domain's policy, renews its id when the text has
 * changed, then saves, publishes and writes, and at the end sweeps the directories it did not
 * write. mtaStsSites goes by the same published-or-retiring conditions, so files and hosts agree
 * when both are given the same time.
 */
#include "mailsec/mtasts.hpp"

#include <algorithm>
#include <filesystem>
#include <set>

#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/paths.hpp"
#include "sys/files.hpp"

namespace kelvra::mailsec {

MailSecHooks& mailSecHooks() {
  // Made on the first call, so it can be filled during start-up whatever the order of static
  // initialisation. There is one set for the whole process, and no lock guards it.
  static MailSecHooks hooks;
  return hooks;
}

Policy mtaStsPolicyFor(const state::NodeState& node, const state::Domain& d) {
  const MailSecHooks& h = mailSecHooks();
  std::vector<std::string> mx = h.mxHosts ? h.mxHosts(node, d) : std::vector<std::string>{node.Hostname};
  return Policy{.Mode = d.MTASTSMode(), .MX = SortedMX(mx), .MaxAge = kPolicyMaxAge};
}

bool mtaStsRecordSet(std::string_view name) {
  std::string n = base::ascii::ToLower(name);
  return n.starts_with("_mta-sts.") || n.starts_with("mta-sts.");
}

base::Error applyMailZoneRecords(const opreg::Ctx& ctx, const state::NodeState& node, const state::Domain& d,
                                 const RecordSetFilter& filter) {
  const MailSecHooks& h = mailSecHooks();
  return h.applyMailZoneRecords ? h.applyMailZoneRecords(ctx, node, d, filter) : nullptr;
}

bool certificateCovers(const std::string& certDir, const std::string& host) {
  const MailSecHooks& h = mailSecHooks();
  return h.coversHost && h.coversHost(certDir, host);
}

std::vector<mtaStsSite> mtaStsSites(const state::NodeState& node, const std::vector<state::Domain>& websites,
                                    const std::map<std::string, state::Account>& accounts, base::Time now) {
  const MailSecHooks& h = mailSecHooks();
  std::vector<mtaStsSite> out;
  for (const state::Domain& d : websites) {
    if (!accounts.count(d.Account) || !mtaStsServed(d, now)) continue;
    // Root and CertDir are the plain paths, not passed through paths::At as policyRoot is.
    mtaStsSite s{.Domain = d.Name, .Host = "mta-sts." + d.Name, .Root = "/var/lib/kelvra/mta-sts/" + d.Name,
                 .CertDir = "/etc/kelvra/ssl/" + d.Name};
    // The certificate is looked at only when the site has TLS at all.
    s.SSL = d.SSL && certificateCovers(s.CertDir, s.Host);
    if (h.listen) {
      SiteListen l = h.listen(node, accounts, d, websites);
      s.Listen = std::move(l.Listen);
      s.ListenSSL = std::move(l.ListenSSL);
      s.Addr80 = std::move(l.Addr80);
      s.Addr443 = std::move(l.Addr443);
    }
    out.push_back(std::move(s));
  }
  std::sort(out.begin(), out.end(), [](const mtaStsSite& a, const mtaStsSite& b) { return a.Host < b.Host; });
  return out;
}

base::Error reconcileMTASTS(opreg::Ctx& ctx, const state::NodeState& node, const std::vector<state::Domain>& websites) {
  return reconcileMTASTSAt(ctx, node, websites, base::Time::Now());
}

base::Error reconcileMTASTSAt(opreg::Ctx& ctx, const state::NodeState& node,
                              const std::vector<state::Domain>& websites, base::Time now) {
  std::set<std::string> written;
  for (const state::Domain& site : websites) {
    // Retiring domains are handled first and leave the loop here, so their record is neither
    // changed nor saved. Adding the name to `written` is what spares the directory from the sweep.
    if (mtaStsRetiring(site, now)) {
      if (sys::ChangeResult w = sys::WriteFileIfChanged(policyFile(site.Name), retiredPolicy().Render(), 0644); w.err)
        return w.err;
      written.insert(site.Name);
      continue;
    }
    if (!site.MTASTSWanted()) continue;
    // A copy, because the id upkeep changes the record; the caller's list keeps the old id.
    state::Domain d = site;
    Policy p = mtaStsPolicyFor(node, d);
    if (mtaStsEnsureID(d, p, now)) {
      // Saved before anything is published: if this fails, neither the zone nor the policy file
      // has been given the new id.
      if (auto saved = d.Save(); !saved) return saved.error();
      ctx.Logf("MTA-STS policy of %s is now id %s (%s)", d.Name, d.MailSec.MTASTSID, p.Mode);
      // A zone that cannot be reached is only a warning; the policy file is still written and the
      // remaining domains follow.
      if (base::Error err = applyMailZoneRecords(ctx, node, d, mtaStsRecordSet))
        ctx.Warnf("[kelvra] MTA-STS records of %s not published yet: %v", d.Name, err);
    }
    if (sys::ChangeResult w = sys::WriteFileIfChanged(policyFile(d.Name), p.Render(), 0644); w.err) return w.err;
    written.insert(d.Name);
  }
  auto entries = base::ReadDir(paths::At("/var/lib/kelvra/mta-sts"));
  // No directory to read, as before the first policy is written, means nothing to sweep and is no
  // error.
  if (!entries) return nullptr;
  for (const base::DirEntry& e : *entries) {
    if (!e.dir || written.count(e.name)) continue;
    // With `ec` given, remove_all reports instead of throwing; a directory that could not be
    // removed is met again on the next run.
    std::error_code ec;
    std::filesystem::remove_all(policyRoot(e.name), ec);
  }
  return nullptr;
}

}  // namespace kelvra::mailsec
