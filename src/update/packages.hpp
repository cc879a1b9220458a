// The packages on the machine: what dpkg says is installed, holding the
// node's own packages against OS upgrades, what apt would remove, and
// Debian's order of version numbers.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "opreg/ctx.hpp"

namespace kelvra::update {

// The names among `dpkg-query -W -f "${Package}\t${Status}\n" <names>`
// whose status reads as installed, sorted. A query that fails without
// printing anything (nothing matches) is an empty list, not an error.
base::Result<std::vector<std::string>> installedPackages(const std::vector<std::string>& namesOrPatterns);
// The installed version of a package (dpkg's ${Version}), or "" when it
// is not installed or dpkg cannot tell.
std::string installedPackageVersion(std::string_view package);
// Whether installedPackages of the name lists it; false on any error.
bool packageInstalled(std::string_view name);
// Exactly three words, the second "ok" and the third "installed".
bool statusIsInstalled(std::string_view status);

// Every installed kelvra-* package that apt-mark does not hold yet gets one
// `apt-mark hold` call; the error of that call.
base::Error holdKelvraPackages(opreg::Ctx& ctx);

// `apt-mark hold <packages>`. While its error names a dpkg lock ("frontend
// lock", "could not get lock", "dpkg status database is locked", "dpkg
// frontend is locked", any case) it tries again every 2 s, for 300 s in all;
// then "<last error> (waited 5m0s for the dpkg frontend lock)". Any other
// error is returned at once.
base::Error aptMarkHold(const std::vector<std::string>& packages);

// aptMarkHold with its runner, its sleep and its budget given (tests).
struct HoldRetry {
  std::function<base::Error(const std::vector<std::string>& args)> run;
  std::function<void(base::Duration)> sleep;
  base::Duration step;
  base::Duration budget;
};
base::Error aptMarkHoldWith(const std::vector<std::string>& packages, const HoldRetry& how);
// Whether an apt or dpkg error text says that dpkg's lock is held.
bool isDpkgLockError(std::string_view text);

struct debVersion {
  int64_t epoch = 0;
  std::string upstream;
  std::string revision;
};
// The epoch before ":" when that part is all digits (else 0), the revision
// after the last "-" (empty without one), the upstream between them.
debVersion splitVersion(std::string_view version);
// -1, 0 or 1 in Debian's order (epoch, then upstream, then revision; "~"
// sorts before everything, even the end).
int CompareVersions(std::string_view a, std::string_view b);

}  // namespace kelvra::update
