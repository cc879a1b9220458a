/*
 * Renders a policy as text and ties its id to that text: mtaStsEnsureID keeps the stored id while
 * the hash of the rendered policy is the stored one. The MX names must therefore come in a stable
 * order, which SortedMX gives, or a mere reordering would count as a new policy.
 */
#include "mailsec/policy.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <set>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"

namespace kelvra::mailsec {

std::string Policy::Render() const {
  std::string out = "version: STSv1\r\nmode: " + Mode + "\r\n";
  for (const std::string& mx : MX) out += "mx: " + mx + "\r\n";
  out += base::Sprintf("max_age: %d\r\n", MaxAge < 1 ? kPolicyMaxAge : MaxAge);
  return out;
}

std::string Policy::Fingerprint() const {
  std::string text = Render();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < 16 && i < len; ++i) hex += base::Sprintf("%02x", int(md[i]));
  return hex;
}

// The layout is a reference time, 2 January 2006 15:04:05, whose digits show where each field
// goes.
std::string NextID(base::Time t) { return t.UTC().Format("20060102150405"); }

std::vector<std::string> SortedMX(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (std::string_view n : names) {
    // The dot goes before the blanks, so "mx.test. " keeps its dot, while " ." shrinks to nothing
    // and is dropped.
    if (n.ends_with('.')) n.remove_suffix(1);
    std::string host = base::ascii::ToLower(base::ascii::TrimSpace(n));
    if (host.empty() || !seen.insert(host).second) continue;
    out.push_back(std::move(host));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string policyRoot(const std::string& domain) { return paths::At("/var/lib/kelvra/mta-sts/" + domain); }

std::string policyFile(const std::string& domain) { return policyRoot(domain) + "/.well-known/mta-sts.txt"; }

bool mtaStsRetiring(const state::Domain& d, base::Time now) {
  if (!d.DNSLocal() || !d.MailLocal() || d.MTASTSMode() != "off" || d.MailSec.MTASTSOffAt.empty()) return false;
  auto off = base::ParseRFC3339(d.MailSec.MTASTSOffAt);
  // The end is exclusive: 604799 seconds after the switch-off still counts, 604800 does not. A
  // moment that does not parse counts as not retiring.
  return off && now.Before(off->Add(base::Duration::Seconds(kPolicyMaxAge)));
}

bool mtaStsServed(const state::Domain& d, base::Time now) { return d.MTASTSWanted() || mtaStsRetiring(d, now); }

Policy retiredPolicy() { return Policy{.Mode = "none"}; }

bool mtaStsEnsureID(state::Domain& d, const Policy& p, base::Time now) {
  std::string fp = p.Fingerprint();
  state::DomainMailSec& m = d.MailSec;
  if (!m.MTASTSID.empty() && m.MTASTSPolicy == fp) return false;
  std::string id = NextID(now);
  // An id equal to the stored one would hide the change from senders, which fetch the policy anew
  // when the id differs.
  if (id == m.MTASTSID) id = NextID(now.Add(base::Duration::Seconds(1)));
  m.MTASTSID = id;
  m.MTASTSPolicy = fp;
  return true;
}

}  // namespace kelvra::mailsec
