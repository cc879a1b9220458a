// Running the commands of outside products (addons, integrations and a few
// tools): output and error go to a private temporary file, of which the last
// MiB comes back to the caller.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/duration.hpp"
#include "sys/run.hpp"

namespace kelvra::sys {

// Runs the program with the program's own environment, then
// DEBIAN_FRONTEND=noninteractive, then `env` in name order; `input` (when
// not empty) on standard input. Always answers the output tail it could read.
// At the limit the program's whole process group is killed and the error is
// "<program> did not finish within <limit>"; otherwise the run's own error.
Captured runVendorInput(base::Duration limit, std::string_view input, const std::map<std::string, std::string>& env,
                        std::string_view program, const Args& args);
// runVendorInput with 300 s, no input and no extra environment; the tail trimmed.
Captured vendorOutput(std::string_view program, const Args& args);

// The last `max` bytes of a file; when it is longer they follow the line
// "[... N earlier bytes of vendor output dropped]". Empty when the file cannot
// be opened, examined or positioned; the line alone when reading fails.
std::string readTail(const std::string& path, int64_t max);

}  // namespace kelvra::sys
