// A minimal FastCGI 1.0 client for PHP-FPM pools: one GET of a script
// through a pool's own socket, and a script of ours run in an account's
// pool from a file placed in the account's home for that one request.
//
// Each exchange opens and closes its own connection; nothing is shared
// between calls.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/duration.hpp"
#include "base/error.hpp"

namespace kelvra::sys {

// One GET of the script file through the socket: connecting within
// `timeout`, then the whole exchange within `timeout` more.
base::Result<std::string> fcgiGet(const std::string& socket, const std::string& script, base::Duration timeout);
// The same exchange over a connected descriptor (which the caller closes),
// ending at `deadline` (steady clock, nanoseconds).
base::Result<std::string> fcgiExchange(int fd, const std::string& script, int64_t deadline);
// The body after the response headers, or why there is none.
base::Result<std::string> fcgiBody(const std::string& stdoutText, const std::string& stderrText);
// The FastCGI encoding of name-value pairs, names in byte order.
std::string fcgiPairs(const std::map<std::string, std::string>& params);

// Runs `text` in the pool behind `socket`: the text goes into a file of
// root's own, created afresh in `home` (which must be a directory reached
// without a link at its last name) under a name of this process and call,
// is fetched once through the socket and removed again whatever happened.
// `label` names the pool in errors.
base::Result<std::string> fcgiRunInHome(const std::string& label, const std::string& socket, const std::string& home,
                                        std::string_view text, base::Duration timeout);

}  // namespace kelvra::sys
