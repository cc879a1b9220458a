// The disk-usage sweep's cache of per-account measurements.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kelvra::telemetry {

struct Sweeper {
  // The cache directory; empty: /var/cache/kelvra/usage.
  std::string Dir;

  std::string dir() const;
  // <cache directory>/<account>.json.
  std::string path(std::string_view account) const;
  // Deletes the account's cached measurement; a missing file is no error.
  base::Error Forget(std::string_view account) const;
};

}  // namespace kelvra::telemetry
