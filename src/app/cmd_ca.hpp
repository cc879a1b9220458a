// The built-in `kelvctl ca` command: the administrator's tool on the machine
// that holds the panel's certificate authority (init, join tokens, client
// certificates, revocation, the listings, the HTTPS service and the
// admission firewall). Reports go to standard output, notes to standard
// error; failures come back as the error the entry point prints.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"

namespace kelvra::app {

// The words after "ca".
base::Error cmdCA(const std::vector<std::string>& args);

// The usage text of the command, without a final line feed.
std::string caUsage();

}  // namespace kelvra::app
