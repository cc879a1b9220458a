// DKIM keys: one RSA key pair per domain whose mail this node delivers,
// under /etc/kelvra/dkim/<domain>/ as kelvra.key (the private key) and
// kelvra.txt (its DNS record), selector "kelvra". Rspamd signs with the key
// through the group _rspamd.
//
// Runs under the node write lock.
#pragma once

#include <string>

#include "base/error.hpp"

namespace kelvra::mail {

inline constexpr const char* kDKIMDir = "/etc/kelvra/dkim";
inline constexpr const char* kDKIMSelector = "kelvra";

// Makes the domain's key pair unless both files exist: creates the
// directory (0750), has Rspamd's generator write a 2048-bit key and print
// the record, writes the record (0644), then gives the directory to
// root:_rspamd and the key mode 0640. A generator failure reads
// "generating DKIM key for <domain>: <error>"; the others are returned as
// they come (a key already generated stays).
base::Error dkimEnsure(const std::string& domain);

}  // namespace kelvra::mail
