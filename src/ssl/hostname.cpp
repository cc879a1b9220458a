#include "ssl/hostname.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "dns/api.hpp"
#include "ssl/ca_ops.hpp"
#include "ssl/dns.hpp"
#include "ssl/order.hpp"
#include "ssl/ssl.hpp"
#include "ssl/store.hpp"
#include "state/certattempt.hpp"
#include "state/dns.hpp"
#include "textfmt/text.hpp"

namespace kelvra::ssl {

namespace {

std::function<base::Time()> gHostnameClock;

base::Time now() { return gHostnameClock ? gHostnameClock() : base::Time::Now(); }

}  // namespace

void setHostnameClockForTesting(std::function<base::Time()> f) { gHostnameClock = std::move(f); }

std::string hostnameMarkerPath() { return paths::Etc() + "/ssl/.hostname-cert-attempt"; }

std::string hostnameOf(const state::NodeState& node) {
  return base::ascii::ToLower(base::ascii::TrimSpace(node.Hostname));
}

base::Duration hostnameRetryInterval(const std::string& host) {
  state::CertAttempts ledger{state::LoadCertAttempts()};
  const state::CertAttempt* rec = ledger.For(host);
  if (!rec || rec->Failures == 0) return kHostnameRetryNoFailures;
  if (rec->Failures < 0) return {};
  return state::certAttemptBackoff(std::min<int64_t>(rec->Failures, 7));
}

bool hostnameCertWanted(const std::optional<ca::Certificate>& leaf, const std::string& host, base::Time at) {
  return !leaf || !leaf->VerifyHostname(host) || base::Time::Unix(leaf->NotAfter()).Sub(at).ns <= kHostnameRenewWithin.ns;
}

bool hostnameAttemptDue(const std::string& host, base::Time at) {
  struct stat st {};
  if (::stat(hostnameMarkerPath().c_str(), &st) != 0) return true;
  base::Time touched = base::Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  return at.Sub(touched).ns >= hostnameRetryInterval(host).ns;
}

void recordHostnameAttempt() {
  std::string dir = paths::Etc() + "/ssl";
  if (base::MkdirAll(dir, 0700)) return;
  std::string path = hostnameMarkerPath();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  (void)::utimensat(AT_FDCWD, path.c_str(), nullptr, 0);
}

base::Result<challengeKind> hostnameChallenge(const state::NodeState& node, const std::string& host) {
  if (node.HasRole("web")) return challengeKind::HTTP01;
  if (node.HasRole("dns")) {
    if (auto st = state::LoadDNS(node); st && st->Mode == "primary")
      if (auto api = dns::pdnsAPI(*st)) {
        pdnsChallenge c(*api, *st);
        if (c.zoneFor("_acme-challenge." + host)) return challengeKind::DNS01;
      }
  }
  return base::Fail(base::Errorf("this node has no web role to answer an HTTP-01 challenge and no zone holding "
                                 "_acme-challenge.%s to answer a DNS-01 one",
                                 host));
}

base::Error issueHostnameCert(opreg::Ctx& ctx, const state::NodeState& node, const std::string& host) {
  base::Error result;
  certAttemptOnExit record{ctx, host, result};
  auto kind = hostnameChallenge(node, host);
  if (!kind) return result = kind.error();
  auto dir = certDir(base::ascii::TrimSpace(node.Hostname));
  if (!dir) return result = dir.error();
  ctx.Logf("requesting SSL for [%s] ...", host);
  orderOutcome got = obtainCertificate(ctx, node, false, {host}, *kind, false, currentLeaf(*dir), host);
  if (got.Err) return result = got.Err;
  if (base::Error e = writeCertFiles(*dir, got.Resource->Certificate, got.Resource->PrivateKey)) return result = e;
  ::unlink(hostnameMarkerPath().c_str());
  reloadCertificateHolders(ctx, node);
  if (got.Profile.Fallback)
    ctx.Logf("certificate active for [%s], issued by %s", host, got.Profile.Label);
  else
    ctx.Logf("certificate active for [%s]", host);
  return result;
}

bool ensureHostnameCert(opreg::Ctx& ctx, const state::NodeState& node, const std::vector<state::Domain>& domains) {
  if (!node.ACME.HostnameCertWanted()) return false;
  std::string host = hostnameOf(node);
  if (host.empty() || host.find('.') == std::string::npos) return false;
  for (const state::Domain& d : domains)
    if (d.Name == host) return false;
  auto dir = certDir(base::ascii::TrimSpace(node.Hostname));
  if (!dir) return false;
  std::optional<ca::Certificate> leaf = currentLeaf(*dir);
  base::Time at = now();
  if (!hostnameCertWanted(leaf, host, at) || !resolvesHere(node, host) || !hostnameAttemptDue(host, at)) return false;
  base::Error err = issueHostnameCert(ctx, node, host);
  if (!err) return true;
  recordHostnameAttempt();
  ctx.Warnf("[kelvra] warning: could not issue the certificate for %s: %v\n"
            "         Nothing else is affected; the next reconcile after %s tries again,\n"
            "         or run `kelvctl ssl issue %s` to see the whole exchange.\n",
            host, textfmt::shortErr(err), hostnameRetryInterval(host), host);
  return false;
}

}  // namespace kelvra::ssl
