// The DNS side of DNS-01 (RFC 8555 section 8.4): the record's name after the
// CNAMEs a resolver reports for it, and the wait until the zone's
// authoritative servers and the recursive resolver answer the record's
// value. The queries go out over ldns with the settings of one client (its
// resolvers, a limit per query, UDP with TCP after a truncated answer, the
// port of the authoritative servers), so two clients never share them.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"

namespace kelvra::acme {

struct DNS01Settings {
  // Recursive resolvers, "addr" or "addr:port" ("[v6]:port"); the first answers.
  std::vector<std::string> Resolvers;
  base::Duration QueryTimeout = base::Duration(10 * base::Duration::Second);
  int AuthoritativePort = 53;
  // Leave out the wait on the zone's authoritative servers, or on the resolver.
  bool SkipAuthoritative = false;
  bool SkipRecursive = false;
  // The pause between two checks; a real sleep when empty.
  std::function<void(base::Duration)> Sleep;
};

// "_acme-challenge.<domain>." followed through at most 50 CNAMEs the first
// resolver reports. A resolver that cannot be asked leaves the name as it is.
std::string DNS01RecordName(const std::string& domain, const DNS01Settings& s);

// The TXT strings of each record at name, each record's strings joined.
base::Result<std::vector<std::string>> QueryTXT(const std::string& server, int defaultPort, const std::string& name,
                                                bool recursive, base::Duration timeout);

// Waits until the value is visible (checking every interval, for at most
// timeout); the error names the last server that did not have it yet.
base::Error WaitForDNS01(const std::string& fqdn, const std::string& value, base::Duration timeout,
                         base::Duration interval, const DNS01Settings& s);

}  // namespace kelvra::acme
