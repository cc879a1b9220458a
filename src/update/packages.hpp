// The packages on the machine, as every part of the node asks about them:
// Debian's order of version numbers, apt-get's simulated plans (installs,
// upgrades, removals), what dpkg has installed or left unfinished, and the
// holds that keep the product's own kelvra-* packages out of OS updates.
// The layer installs nothing and keeps no state; each call asks the tools
// afresh. Package changes are made by callers under the node write lock.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "opreg/ctx.hpp"
#include "sys/run.hpp"

namespace kelvra::update {

// ---- Debian version order ----

// A digit of Debian's version and package-name syntax: ASCII 0-9 only.
inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

struct debVersion {
  int64_t epoch = 0;  // saturates at the largest int64 (the order itself compares the digits)
  std::string upstream;
  std::string revision;
};
// The version without surrounding (Unicode) white space, cut into the epoch
// before the first ":" when that part is non-empty ASCII digits (else 0 and
// the colon stays in the upstream part), the revision after the last "-"
// (empty without one) and the upstream part between them.
debVersion splitVersion(std::string_view version);
// -1, 0 or 1 in Debian's order: epoch, then upstream, then revision. It
// never fails: every text has a place, and digit runs of any length compare
// by their value.
int CompareVersions(std::string_view a, std::string_view b);

// ---- apt-get plans ----

// One change an apt-get run plans.
struct aptChange {
  std::string Name;
  std::string From;  // installed version; empty for a package new to the machine
  std::string To;
};

// apt-get -o DPkg::Lock::Timeout=600 <args>, DEBIAN_FRONTEND=noninteractive,
// standard output and error together. The output is there in every case;
// a failure reads "apt-get <args>: <run error>\n<output>" with the caller's
// arguments alone.
sys::Captured aptOutput(const std::vector<std::string>& args);
// The "Inst <name> [<from>] (<to> ..." lines of a simulation, trimmed first,
// in output order.
std::vector<aptChange> parseAptChanges(std::string_view output);
// Whether a package is one of the product's own: kelvra-* or a delivered
// component's.
bool productPackage(std::string_view name);
// A simulated run's changes: all of them, in plan order, and the product's
// own among them. The verified plan judges every change by where apt takes it
// from: the product's own packages need a signed manifest, a package of
// another origin (a dependency from the distribution's archive) is installed
// alongside as apt verifies it, and any other package served from the
// product's own channel, which no manifest can vouch for, is refused.
struct plannedChanges {
  std::vector<aptChange> all, product;
};
plannedChanges splitPlannedChanges(std::string_view simulated);
// The product's changes of a plan as their lines: "<name> <from> -> <to>", or
// "<name> <to> (new)" for a package new to the machine.
std::vector<std::string> changeLines(const std::vector<aptChange>& changes);
// The changes of other origin that a plan installs alongside, as
// "<name> <to>", for the log; empty when there are none.
std::string alongsideText(const plannedChanges& planned);
// The names on the "Remv" and "Purg" lines, in output order.
std::vector<std::string> parseAptRemovals(std::string_view output);
// apt-get -s -qq upgrade --with-new-pkgs: the upgrades (and downgrades) of
// installed packages; packages the upgrade would newly install are left out.
base::Result<std::vector<aptChange>> pendingUpgrades();
// apt-get -s -qq <action and arguments>: the names apt would remove or purge.
base::Result<std::vector<std::string>> simulateRemoval(const std::vector<std::string>& aptArgs);
// The planned removals not among the expected names, repeats kept, sorted.
std::vector<std::string> unexpectedRemovals(const std::vector<std::string>& expected,
                                            const std::vector<std::string>& planned);

// ---- dpkg's status database ----
// These never fail: a dpkg-query that fails without printing anything (no
// package matches) is an empty answer, and one that printed lines (some
// patterns matched) is read as if it had succeeded.

// The installed packages among `dpkg-query -W -f '${Package}\t${Status}\n'
// <names or patterns>`, sorted. Always a value; the Result is for callers
// that chain it with failing steps.
base::Result<std::vector<std::string>> installedPackages(const std::vector<std::string>& namesOrPatterns);
// Exactly three words, the second "ok" and the third "installed".
bool statusIsInstalled(std::string_view status);
// "<name> (<status>)" of every package dpkg has not finished with, sorted.
std::vector<std::string> unfinishedPackages(const std::vector<std::string>& namesOrPatterns);
// Exactly three words, the third none of "installed", "config-files" and
// "not-installed".
bool statusIsUnfinished(std::string_view status);
// Whether installedPackages of the one name lists exactly that name.
bool packageInstalled(std::string_view name);
// The installed version of a package (dpkg's ${Version}), or "" when it is
// not installed or dpkg cannot tell.
std::string installedPackageVersion(std::string_view package);
// This machine's Debian architecture: what `dpkg --print-architecture`
// prints, trimmed; "amd64" when it prints nothing or fails.
std::string dpkgArchitecture();

// ---- holds ----

// The held kelvra-* packages of `apt-mark showhold`, sorted; empty when
// apt-mark fails.
std::vector<std::string> kelvraHolds();

// How aptMarkHold runs and waits, replaceable so that the wait can be shown
// without a real lock.
struct HoldRetry {
  // apt-mark with the arguments; by default RunQ of "apt-mark".
  std::function<base::Error(const std::vector<std::string>& args)> run;
  // A monotonic clock; when absent, only the pauses count as time passing.
  std::function<base::Duration()> now;
  std::function<void(base::Duration)> sleep;
  base::Duration step;    // pause between attempts: 2 s
  base::Duration budget;  // total wait: 5 min
};
// The values aptMarkHold uses (tests replace them).
HoldRetry& holdRetry();
// `apt-mark hold <packages>`. While its error names a dpkg lock (any case of
// "frontend lock", "could not get lock", "dpkg status database is locked",
// "dpkg frontend is locked") it is tried again after each pause, as long as
// one more pause ends before the budget; then "<last error> (waited 5m0s for
// the dpkg frontend lock)", wrapping the last error. Any other error is
// returned at once.
base::Error aptMarkHold(const std::vector<std::string>& packages);
base::Error aptMarkHoldWith(const std::vector<std::string>& packages, const HoldRetry& how);
// Whether an apt or dpkg error text says that dpkg's lock is held.
bool isDpkgLockError(std::string_view text);

// Removes the old preferences file /etc/apt/preferences.d/50-kelvra.pref,
// then holds every installed kelvra-* package that apt-mark does not hold
// yet, with one aptMarkHold, and logs which. Nothing runs or is logged when
// all are held.
base::Error holdKelvraPackages(const opreg::Ctx* ctx);

}  // namespace kelvra::update
