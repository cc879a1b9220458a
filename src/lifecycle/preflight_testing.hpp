// Test-only: moves what the preflight probes. Never included by shipped code.
#pragma once

#include <string>
#include <vector>

#include "base/time.hpp"

namespace kelvra::lifecycle {

// The "host:port" targets of the outbound SMTP check ({} restores the real ones).
void SetSMTPProbeTargetsForTesting(std::vector<std::string> targets);
// The clock the time check compares with the panel's (nullptr restores it).
void SetClockForTesting(base::Time (*now)());

}  // namespace kelvra::lifecycle
