// The MTA-STS policy text of a domain (RFC 8461), its fingerprint and id.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "state/domain.hpp"

namespace kelvra::mailsec {

// A policy never lives longer in a sender's cache than this (one week).
inline constexpr int64_t kPolicyMaxAge = 604800;

struct Policy {
  std::string Mode;             // "testing" or "enforce"
  std::vector<std::string> MX;  // host names, in the order written
  int64_t MaxAge = kPolicyMaxAge;

  // "version: STSv1", "mode: ", one "mx: " per host, "max_age: " (below 1
  // written as one week), each line ended by CR LF.
  std::string Render() const;
  // SHA-256 of the text, its first 16 bytes in lower-case hex.
  std::string Fingerprint() const;
};

// The UTC time as YYYYMMDDhhmmss.
std::string NextID(base::Time t);

// One trailing dot dropped, then surrounding white space, lower-cased;
// empty and repeated names dropped (the first kept); sorted.
std::vector<std::string> SortedMX(const std::vector<std::string>& names);

// /var/lib/kelvra/mta-sts/<domain>/.well-known/mta-sts.txt under the root.
std::string policyRoot(const std::string& domain);
std::string policyFile(const std::string& domain);

// A domain switched off at most one policy lifetime ago (its DNS and mail
// still local) keeps its policy host, serving the "mode: none" policy
// (retiredPolicy), so a sender that refreshes what it cached learns the
// policy is gone instead of finding no host; then the host goes.
bool mtaStsRetiring(const state::Domain& d, base::Time now);
// The host is served: MTA-STS is published, or retiring.
bool mtaStsServed(const state::Domain& d, base::Time now);
Policy retiredPolicy();

// Gives the domain a new id when the policy's fingerprint is not the one its
// id belongs to: the id of `now`, or of one second later when that is the
// stored id. Whether the record changed (it is not saved here).
bool mtaStsEnsureID(state::Domain& d, const Policy& p, base::Time now);

}  // namespace kelvra::mailsec
