/*
 * Orders a site's certificate, installs it and reloads the services that use it, and answers which
 * names a certificate carries, lacks or covers. An issue run sorts the site's names into its own,
 * the extra mail names and those that do not point here, orders the first two groups and may place
 * one further order. Then the files are written, the domain record saved, the node reconciled and
 * the services reloaded, in that sequence. One result variable is shared with a scope guard that
 * records the attempt. The name checks read the stored leaf and compare names in lower case.
 */
#include "ssl/ssl.hpp"

#include <openssl/x509v3.h>

#include <set>

#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "dns/query.hpp"
#include "lifecycle/reconcile.hpp"
#include "mailsec/certnames.hpp"
#include "opreg/failure.hpp"
#include "ssl/ca.hpp"
#include "ssl/ca_ops.hpp"
#include "ssl/dnslag.hpp"
#include "ssl/order.hpp"
#include "ssl/store.hpp"
#include "state/certattempt.hpp"
#include "state/dns.hpp"
#include "sys/dovecot.hpp"
#include "sys/run.hpp"
#include "textfmt/text.hpp"

namespace kelvra::ssl {

namespace {

using base::ascii::ToLower;

// A %v list: "[a b]".
std::string listText(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); i++) out += (i ? " " : "") + names[i];
  return out + "]";
}

// An exact comparison that folds nothing itself: both the list and lowerName must already be lower
// case. Callers pass certNames output and ToLower(n).
bool contains(const std::vector<std::string>& list, const std::string& lowerName) {
  for (const std::string& n : list)
    if (n == lowerName) return true;
  return false;
}

// A name certDir rejects and a site with no stored leaf look the same here, so callers treat both
// as having no certificate yet.
std::optional<ca::Certificate> leafOf(const state::Domain& d) {
  auto dir = certDir(d.Name);
  if (!dir) return std::nullopt;
  return currentLeaf(*dir);
}

}  // namespace

// Redirecting aliases are included, unlike in siteNames, because a browser needs a valid
// certificate for the old name before it can follow an HTTPS redirect.
std::vector<std::string> wantedNames(const state::NodeState& node, const state::Domain& d) {
  std::vector<std::string> out{d.Name};
  for (const state::DomainAlias& a : d.Aliases) out.push_back(a.Name);
  if (d.Wildcard) out.push_back("*." + d.Name);
  for (std::string& n : mailsec::certExtraNames(node, d)) out.push_back(std::move(n));
  return out;
}

std::vector<std::string> siteNames(const state::Domain& d) {
  std::vector<std::string> out{d.Name};
  for (const state::DomainAlias& a : d.Aliases)
    if (!a.Redirect) out.push_back(a.Name);
  if (d.Wildcard) out.push_back("*." + d.Name);
  return out;
}

std::vector<std::string> certNames(const ca::Certificate& leaf) {
  ca::Names n = leaf.GetNames();
  std::vector<std::string> out;
  for (const std::string& dns : n.dns) out.push_back(ToLower(dns));
  if (out.empty() && !n.common_name.empty()) out.push_back(ToLower(n.common_name));
  return out;
}

void recordCertAttempt(const opreg::Ctx& ctx, const std::string& name, const base::Error& err) {
  auto r = state::RecordCertAttempt(name, err ? err.Message() : "", base::Time::Now());
  if (!r) ctx.Warnf("[kelvra] warning: could not record the issuance attempt for %s: %v\n", name, r.error());
}

// Compares the fresh DNS result with each alias's stored flag and reports only changes: a warning
// when an alias drops out, a log line when it comes back, nothing while it stays the same. The
// flags change in memory only, so the caller has to save d.
void markPendingAliases(const opreg::Ctx& ctx, state::Domain& d, const std::vector<std::string>& notHere) {
  std::set<std::string> missing;
  for (const std::string& n : notHere) missing.insert(ToLower(n));
  for (state::DomainAlias& a : d.Aliases) {
    bool pending = missing.contains(ToLower(a.Name));
    if (pending && !a.PendingDNS)
      ctx.Warnf("[kelvra] %s does not point to this server yet — left out of the certificate (the rest of %s is "
                "unaffected).\n         It is picked up by the next `kelvctl ssl issue %s` once its DNS is right.\n",
                a.Name, d.Name, d.Name);
    if (!pending && a.PendingDNS) ctx.Logf("%s now points here and is included in the certificate", a.Name);
    a.PendingDNS = pending;
  }
}

void markDegraded(const opreg::Ctx& ctx, const state::Domain& d, const std::vector<std::string>& notHere) {
  // Aliases are filtered out because markPendingAliases already speaks for them. What remains is
  // the site's own name and the extra mail names, and this warning repeats on each issue as no
  // flag is kept for them.
  std::set<std::string> aliases;
  for (const state::DomainAlias& a : d.Aliases) aliases.insert(ToLower(a.Name));
  std::vector<std::string> left;
  for (const std::string& n : notHere)
    if (!aliases.contains(ToLower(n))) left.push_back(n);
  if (left.empty()) return;
  ctx.Warnf("[kelvra] the certificate for %s leaves out %s: %s to this server yet.\n"
            "         Everything else is issued as normal — a certificate missing a name beats no\n"
            "         certificate — and it joins the list at the next issue or renewal once its\n"
            "         DNS is right (`kelvctl ssl issue %s`).\n",
            d.Name, textfmt::joinOr(left, ""),
            left.size() == 1 ? "that name does not point" : "those names do not point", d.Name);
}

std::string staleResolverHint(const state::NodeState& node, const std::string& name) {
  auto st = state::LoadDNS(node);
  if (!st || st->Mode != "primary") return {};
  // Asks the name server on this machine directly, bypassing the system resolver whose cached
  // answer may differ. The hint is given only if an A record equals the node's own non-empty IPv4;
  // a failed query or another address yields no hint.
  auto answers = dns::queryAt("127.0.0.1", name, "A");
  if (!answers || answers->empty()) return {};
  for (const dns::DNSRR& rr : *answers)
    if (rr.Type == "A" && rr.Data() == node.IPv4 && !node.IPv4.empty())
      return base::Sprintf(".\n  This node is authoritative for %s and answers %s for it, so the zone is\n"
                           "  already correct; the local resolver still has the older answer cached.\n"
                           "  Wait for the negative TTL to pass and run the same command again.",
                           name, node.IPv4);
  return {};
}

// A plain, case-sensitive substring search in the error text. Empty names are skipped because
// find("") matches in every string and would blame any error on them.
bool failedOver(const base::Error& err, const std::vector<std::string>& names) {
  if (!err) return false;
  std::string text = err.Message();
  for (const std::string& n : names)
    if (!n.empty() && text.find(n) != std::string::npos) return true;
  return false;
}

std::vector<std::string> certMissingNames(const state::NodeState& node, const state::Domain& d) {
  auto leaf = leafOf(d);
  if (!leaf) return {};
  std::vector<std::string> have = certNames(*leaf), out;
  for (const std::string& n : wantedNames(node, d))
    if (!n.starts_with("*.") && !contains(have, ToLower(n))) out.push_back(n);
  return out;
}

bool certLacksResolvingName(const state::NodeState& node, const state::Domain& d) {
  auto leaf = leafOf(d);
  if (!leaf) return false;
  std::vector<std::string> have = certNames(*leaf);
  bool mailExempt = node.HasRole("mail") && d.MailHostWanted();
  for (const std::string& n : wantedNames(node, d)) {
    if (n.starts_with("*.") || contains(have, ToLower(n))) continue;
    // On a mail node whose domain wants its mail host, the absence of mail.<domain> alone does not
    // make this return true. resolvesHere comes last, so it runs only for names that are really
    // absent and not exempt.
    if (mailExempt && ToLower(n) == ToLower("mail." + d.Name)) continue;
    if (resolvesHere(node, n)) return true;
  }
  return false;
}

base::Error certificateCovers(const ca::Certificate& leaf, const state::Domain& d) {
  std::vector<std::string> site = siteNames(d);
  ca::Names names = leaf.GetNames();
  for (const std::string& n : site) {
    if (n.starts_with("*.")) {
      // The site's own wildcard: only the same entry covers it.
      for (const std::string& dns : names.dns)
        if (ToLower(dns) == ToLower(n)) return nullptr;
      continue;
    }
    if (X509_check_host(leaf.get(), n.data(), n.size(),
                        X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr) == 1)
      return nullptr;
  }
  std::vector<std::string> shown = names.dns;
  if (shown.empty() && !names.common_name.empty()) shown.push_back(names.common_name);
  return opreg::Fail("certificate_name_mismatch", "cert",
                     base::Sprintf("that certificate covers %s, and this site answers to %s",
                                   textfmt::joinOr(shown, ""), textfmt::joinOr(site, "")));
}

// Runs after the new files are in place, since these services keep using the certificate they
// loaded until told to reload. Nothing is returned: a failed reload does not undo an installed
// certificate. With nginx_apache both servers are reloaded.
void reloadCertificateHolders(const opreg::Ctx& ctx, const state::NodeState& node) {
  if (node.HasRole("mail")) {
    (void)sys::RunQ("systemctl", {"reload-or-restart", "postfix"});
    (void)sys::ReloadDovecot();
  }
  if (!node.HasRole("web")) return;
  const std::string& ws = node.Webserver;
  if (ws == "nginx" || ws == "nginx_apache") (void)sys::RunQ("systemctl", {"reload-or-restart", "nginx"});
  if (ws == "apache" || ws == "nginx_apache") (void)sys::RunQ("systemctl", {"reload-or-restart", "apache2"});
  if (ws == "litespeed")
    if (base::Error e = sys::RunQ("/usr/local/lsws/bin/lswsctrl", {"restart"}))
      ctx.Warnf("[kelvra] warning: litespeed did not reload: %v", e);
}

base::Error writeCertFiles(const std::string& dir, const std::string& fullchain, const std::string& key) {
  if (base::Error e = base::MkdirAll(dir, 0755)) return e;
  // The key first: a chain whose key is not there yet is what a web server
  // refuses; a key beside the old chain is only unused for a moment.
  if (auto r = base::WriteFileAtomic(dir + "/privkey.pem", key, 0600, {.keep_owner = true}); !r) return r.error();
  if (auto r = base::WriteFileAtomic(dir + "/fullchain.pem", fullchain, 0644, {.keep_owner = true}); !r)
    return r.error();
  return nullptr;
}

base::Error sslIssueOpts(opreg::Ctx& ctx, state::NodeState& node, state::Domain& d, bool staging, bool skipProp) {
  base::Error result;
  // The guard holds a reference to result and reads it on destruction, so every return below
  // assigns result first. Returning an error without that assignment would record the attempt as a
  // success. It is declared after result so that it is destroyed before it.
  certAttemptOnExit record{ctx, d.Name, result};

  auto dir = certDir(d.Name);
  if (!dir) return result = dir.error();

  std::vector<std::string> own, extra, notHere;
  // A wildcard name can only be validated over DNS-01, which does not need the names to point at
  // this server, so no resolvesHere check is made and the order holds exactly the name and its
  // wildcard.
  if (d.Wildcard) {
    own = {d.Name, "*." + d.Name};
  } else {
    std::vector<std::string> names{d.Name};
    for (const state::DomainAlias& a : d.Aliases) names.push_back(a.Name);
    for (const std::string& n : names) (resolvesHere(node, n) ? own : notHere).push_back(n);
    for (const std::string& n : mailsec::certExtraNames(node, d)) (resolvesHere(node, n) ? extra : notHere).push_back(n);
    markPendingAliases(ctx, d, notHere);
    markDegraded(ctx, d, notHere);
  }
  std::vector<std::string> order = own;
  order.insert(order.end(), extra.begin(), extra.end());
  // No order is placed without names, but the alias flags set above are still saved so the record
  // shows which aliases are pending.
  if (order.empty()) {
    (void)d.Save();
    return result = opreg::Fail("dns_not_pointing_here", "domain",
                                base::Sprintf("none of the names of %s point to this server%s", d.Name,
                                              staleResolverHint(node, d.Name)));
  }

  ctx.Logf("requesting SSL for %s ...", listText(order));
  challengeKind kind = d.Wildcard ? challengeKind::DNS01 : challengeKind::HTTP01;
  orderOutcome got = obtainCertificate(ctx, node, staging, order, kind, skipProp, currentLeaf(*dir), d.Name);

  bool reordered = false;
  // One extra name can fail the whole order. If the error mentions mail.a.test, the website's
  // names are ordered again without the extras. This needs names in both groups and an error that
  // another CA would not cure. If the second order fails too, got keeps the first error.
  if (got.Err && !d.Wildcard && !own.empty() && !extra.empty() && !retryableAtAnotherCA(got.Err) &&
      failedOver(got.Err, extra)) {
    reordered = true;
    ctx.Warnf("[kelvra] the order for %s failed over the names in it (%v).\n"
              "         Re-ordering with the website's own names only; %s are left for the next renewal.\n",
              d.Name, got.Err, listText(extra));
    orderOutcome second = obtainCertificate(ctx, node, staging, own, kind, skipProp, currentLeaf(*dir), d.Name);
    if (!second.Err) {
      got = std::move(second);
      order = own;
    }
  }
  // Skipped after a re-order, which keeps this call at two orders at most. The decision has three
  // outcomes: wait and order once more, warn with the reason for not retrying, or, with an empty
  // Detail, fall through silently.
  if (got.Err && !reordered) {
    dnsLagDecision lag = dnsLagRetry(got.Err, order);
    if (!lag.Retry && !lag.Detail.empty()) {
      ctx.Warnf("[kelvra] the certificate authority could not resolve a name of %s, and no second order\n"
                "         is placed: %s.\n",
                d.Name, lag.Detail);
    } else if (lag.Retry) {
      waitForDNSLag(ctx, d.Name, lag.Wait, lag.Detail);
      orderOutcome again = obtainCertificate(ctx, node, staging, order, kind, skipProp, currentLeaf(*dir), d.Name);
      if (again.Err)
        got.Err = base::Errorf("%w; one more order after %s failed as well: %v", got.Err, wholeSeconds(lag.Wait),
                               again.Err);
      else
        got = std::move(again);
    }
  }
  if (got.Err) return result = got.Err;

  // The files come first so that the record never claims SSL before they exist. Reconcile then
  // works from the saved record, and the reload comes last so services see both the new files and
  // the reconciled state.
  if (base::Error e = writeCertFiles(*dir, got.Resource->Certificate, got.Resource->PrivateKey)) return result = e;
  d.SSL = true;
  d.CertSource = "acme";
  if (auto saved = d.Save(); !saved) return result = saved.error();
  if (base::Error e = lifecycle::reconcile(ctx, node)) return result = e;
  reloadCertificateHolders(ctx, node);
  if (got.Profile.Fallback)
    ctx.Logf("certificate active for %s, issued by %s", listText(order), got.Profile.Label);
  else
    ctx.Logf("certificate active for %s", listText(order));
  return result;
}

}  // namespace kelvra::ssl
