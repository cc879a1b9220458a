// The built-in `kelvctl agent` command: enrolment with the panel's CA
// (join), the daemon (serve), renewal by hand (renew), the certificate and
// agent settings (status), and the API description words (spec, manifest,
// client). Failures come back as the error the entry point prints.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"

namespace kelvra::app {

// The words after "agent".
base::Error cmdAgent(const std::vector<std::string>& args);

// The usage text, without a final line feed.
std::string agentUsage();

}  // namespace kelvra::app
