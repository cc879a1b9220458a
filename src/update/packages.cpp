/*
 * Turns the text printed by apt-get, dpkg-query, dpkg and apt-mark into upgrade plans, package
 * statuses and holds. Simulated runs go through aptOutput to the line parsers, and their changes
 * are then split into the product's own and the rest. Questions about package status go through
 * queryDpkg and dpkgStatus and are filtered by the status predicates. holdKelvraPackages subtracts
 * what apt-mark holds from what dpkg has installed and passes the difference to the retrying hold.
 * Answers are not cached; the mutable state shared between calls is the settings object behind
 * holdRetry.
 */
#include "update/packages.hpp"

#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "state/tables.hpp"
#include "sys/process.hpp"
#include "textfmt/text.hpp"
#include "update/lines.hpp"

namespace kelvra::update {

namespace {

constexpr const char* kDpkgFormat = "${Package}\t${Status}\n";
constexpr const char* kLegacyPref = "/etc/apt/preferences.d/50-kelvra.pref";

// The middle group is optional, and an empty one is how later code recognises a new package: "Inst
// q (2.0 o:s [amd64])" gives q, "" and 2.0. The version ends at the first space, which leaves out
// the origin and architecture.
const RE2& installLine() {
  static const RE2 re(R"(^Inst\s+(\S+)(?:\s+\[([^\]]*)\])?\s+\(([^\s)]+))");
  return re;
}
const RE2& removalLine() {
  static const RE2 re(R"(^(?:Remv|Purg)\s+(\S+))");
  return re;
}
// The (?i) at the front covers all the alternatives, not just the first.
const RE2& lockError() {
  static const RE2 re("(?i)frontend lock|could not get lock|dpkg status database is locked|dpkg frontend is locked");
  return re;
}

// dpkg-query's name and status pairs for the names or patterns.
struct dpkgEntry {
  // Both are views into the text given to dpkgStatus, so that text must outlive the entries. This
  // is why callers keep queryDpkg's answer in a named string.
  std::string_view name, status;
};
std::vector<dpkgEntry> dpkgStatus(std::string_view output) {
  std::vector<dpkgEntry> out;
  for (std::string_view line : trimmedLines(output)) {
    size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    out.push_back({line.substr(0, tab), line.substr(tab + 1)});
  }
  return out;
}
std::string queryDpkg(const std::vector<std::string>& namesOrPatterns) {
  sys::Args args = {"-W", "-f", kDpkgFormat};
  args.insert(args.end(), namesOrPatterns.begin(), namesOrPatterns.end());
  // A failure with lines printed still answers for the patterns that matched.
  return sys::Output("dpkg-query", args).text;
}

std::vector<std::string> words(std::string_view text) { return textfmt::fields(text); }

}  // namespace

// ---- apt-get plans ----

sys::Captured aptOutput(const std::vector<std::string>& args) {
  // The lock options come before the caller's arguments. They are left out of the error text
  // below, which joins args and not full.
  sys::Args full = sys::aptLockArgs("apt-get");
  full.insert(full.end(), args.begin(), args.end());
  sys::Completed done = sys::Execute({.program = "apt-get", .args = full, .env = sys::nonInteractiveEnv(),
                                      .out = sys::Stream::Capture, .err = sys::Stream::Merge});
  if (!done.err) return {std::move(done.out), nullptr};
  base::Error err = base::Errorf("apt-get %s: %v\n%s", textfmt::Join(args, " "), done.err, done.out);
  return {std::move(done.out), err};
}

std::vector<aptChange> parseAptChanges(std::string_view output) {
  std::vector<aptChange> changes;
  for (std::string_view line : trimmedLines(output)) {
    aptChange c;
    // The pattern is anchored at the line's start, so indented lines match only because they were
    // trimmed. "Conf" lines name a package again when it is configured and must not count as a
    // second change.
    if (RE2::PartialMatch(line, installLine(), &c.Name, &c.From, &c.To)) changes.push_back(std::move(c));
  }
  return changes;
}

bool productPackage(std::string_view name) {
  // The hyphen is part of the prefix: "kelvraagent" is not the product's, while a delivered
  // component such as rspamd is, without the prefix.
  return name.starts_with("kelvra-") || state::IsDeliveredComponentPackage(name);
}

plannedChanges splitPlannedChanges(std::string_view simulated) {
  plannedChanges planned{.all = parseAptChanges(simulated)};
  for (const aptChange& c : planned.all)
    if (productPackage(c.Name)) planned.product.push_back(c);
  return planned;
}

std::vector<std::string> changeLines(const std::vector<aptChange>& changes) {
  std::vector<std::string> lines;
  for (const aptChange& c : changes)
    lines.push_back(c.From.empty() ? base::Sprintf("%s %s (new)", c.Name, c.To)
                                   : base::Sprintf("%s %s -> %s", c.Name, c.From, c.To));
  return lines;
}

std::string alongsideText(const plannedChanges& planned) {
  std::vector<std::string> others;
  for (const aptChange& c : planned.all)
    if (!productPackage(c.Name)) others.push_back(c.To.empty() ? c.Name : c.Name + " " + c.To);
  return textfmt::Join(others, ", ");
}

std::vector<std::string> parseAptRemovals(std::string_view output) {
  std::vector<std::string> names;
  for (std::string_view line : trimmedLines(output)) {
    std::string name;
    if (RE2::PartialMatch(line, removalLine(), &name)) names.push_back(std::move(name));
  }
  return names;
}

base::Result<std::vector<aptChange>> pendingUpgrades() {
  sys::Captured out = aptOutput({"-s", "-qq", "upgrade", "--with-new-pkgs"});
  if (out.err) return base::Fail(out.err);
  std::vector<aptChange> changes = parseAptChanges(out.text);
  // --with-new-pkgs lets upgrades that need a new dependency into the plan; the new packages
  // themselves have no From and are dropped here.
  std::erase_if(changes, [](const aptChange& c) { return c.From.empty(); });
  return changes;
}

base::Result<std::vector<std::string>> simulateRemoval(const std::vector<std::string>& aptArgs) {
  // -s must stay in front: it makes apt-get only simulate the removal that the caller's arguments
  // ask for.
  std::vector<std::string> args = {"-s", "-qq"};
  args.insert(args.end(), aptArgs.begin(), aptArgs.end());
  sys::Captured out = aptOutput(args);
  if (out.err) return base::Fail(out.err);
  return parseAptRemovals(out.text);
}

std::vector<std::string> unexpectedRemovals(const std::vector<std::string>& expected,
                                            const std::vector<std::string>& planned) {
  std::vector<std::string> extra;
  for (const std::string& p : planned)
    if (std::find(expected.begin(), expected.end(), p) == expected.end()) extra.push_back(p);
  std::sort(extra.begin(), extra.end());
  return extra;
}

// ---- dpkg ----

base::Result<std::vector<std::string>> installedPackages(const std::vector<std::string>& namesOrPatterns) {
  const std::string output = queryDpkg(namesOrPatterns);
  std::vector<std::string> out;
  for (const dpkgEntry& e : dpkgStatus(output))
    if (statusIsInstalled(e.status)) out.emplace_back(e.name);
  std::sort(out.begin(), out.end());
  return out;
}

bool statusIsInstalled(std::string_view status) {
  // The first word, the wanted state, is ignored, so a held package ("hold ok installed") still
  // counts as installed.
  const auto w = words(status);
  return w.size() == 3 && w[1] == "ok" && w[2] == "installed";
}

std::vector<std::string> unfinishedPackages(const std::vector<std::string>& namesOrPatterns) {
  const std::string output = queryDpkg(namesOrPatterns);
  std::vector<std::string> out;
  for (const dpkgEntry& e : dpkgStatus(output))
    if (statusIsUnfinished(e.status)) out.push_back(base::Sprintf("%s (%s)", e.name, e.status));
  std::sort(out.begin(), out.end());
  return out;
}

bool statusIsUnfinished(std::string_view status) {
  // The second word is not looked at, so "install reinstreq half-installed" is unfinished too.
  // "config-files" is a finished removal that left its configuration behind. A text without
  // exactly three words is neither installed nor unfinished.
  const auto w = words(status);
  return w.size() == 3 && w[2] != "installed" && w[2] != "config-files" && w[2] != "not-installed";
}

bool packageInstalled(std::string_view name) {
  auto names = installedPackages({std::string(name)});
  // The name goes to dpkg-query, which also takes patterns, so the literal comparison is needed:
  // "kelvra-*" may list packages but never equals one of their names.
  return names && std::find(names->begin(), names->end(), name) != names->end();
}

std::string installedPackageVersion(std::string_view package) {
  sys::Captured out = sys::Output("dpkg-query", {"-W", "-f", "${Status}\t${Version}", std::string(package)});
  if (out.err) return "";
  size_t tab = out.text.find('\t');
  // dpkg can still report a version for a removed package whose configuration remains, so the
  // status decides before the version is read.
  if (tab == std::string::npos || !statusIsInstalled(std::string_view(out.text).substr(0, tab))) return "";
  return std::string(textfmt::TrimSpace(std::string_view(out.text).substr(tab + 1)));
}

std::string dpkgArchitecture() {
  sys::Captured out = sys::Output("dpkg", {"--print-architecture"});
  std::string arch(out.err ? std::string_view() : textfmt::TrimSpace(out.text));
  return arch.empty() ? std::string("amd64") : arch;
}

// ---- holds ----

std::vector<std::string> kelvraHolds() {
  sys::Captured out = sys::Output("apt-mark", {"showhold"});
  if (out.err) return {};
  std::vector<std::string> held;
  for (std::string& w : words(out.text))
    if (w.size() >= 7 && w.starts_with("kelvra-")) held.push_back(std::move(w));
  std::sort(held.begin(), held.end());
  return held;
}

bool isDpkgLockError(std::string_view text) { return RE2::PartialMatch(text, lockError()); }

HoldRetry& holdRetry() {
  // One object for the whole process, handed out by reference: a change to it affects later
  // aptMarkHold calls.
  static HoldRetry how{
      .run = [](const std::vector<std::string>& args) { return sys::RunQ("apt-mark", args); },
      .now = [] { return base::Duration(std::chrono::steady_clock::now().time_since_epoch()); },
      .sleep = [](base::Duration d) { std::this_thread::sleep_for(d.Chrono()); },
      .step = base::Duration(2 * base::Duration::Second),
      .budget = base::Duration(5 * base::Duration::Minute)};
  return how;
}

base::Error aptMarkHoldWith(const std::vector<std::string>& packages, const HoldRetry& how) {
  std::vector<std::string> args = {"hold"};
  args.insert(args.end(), packages.begin(), packages.end());
  base::Duration paused;  // the clock when none is given
  // Reads paused by reference, so without a clock the time moves only when the loop adds a pause.
  // Time spent inside run is then not counted.
  auto now = [&] { return how.now ? how.now() : paused; };
  const base::Duration deadline = now() + how.budget;
  while (true) {
    base::Error err = how.run(args);
    if (!err) return nullptr;
    if (!isDpkgLockError(err.Message())) return err;
    // Gives up before a pause that would reach the deadline. With a 2 s step and a 300 s budget,
    // and attempts that take no time, the 150th attempt fails at 298 s and 298 + 2 >= 300 ends the
    // loop. A budget no longer than one step allows a single attempt.
    if (now() + how.step >= deadline)
      return base::Errorf("%w (waited %s for the dpkg frontend lock)", err, how.budget);
    how.sleep(how.step);
    paused = paused + how.step;
  }
}

base::Error aptMarkHold(const std::vector<std::string>& packages) { return aptMarkHoldWith(packages, holdRetry()); }

base::Error holdKelvraPackages(const opreg::Ctx* ctx) {
  // A missing file is the normal case and passes; any other failure returns before a hold is
  // attempted.
  if (::unlink(paths::At(kLegacyPref).c_str()) != 0 && errno != ENOENT)
    return base::PathError("remove", kLegacyPref, errno);
  auto installed = installedPackages({"kelvra-*"});
  if (!installed || installed->empty()) return nullptr;
  sys::Captured shown = sys::Output("apt-mark", {"showhold"});
  // If showhold fails, nothing is taken as held and the installed packages are all passed to the
  // hold, which accepts ones already held.
  const std::vector<std::string> held = shown.err ? std::vector<std::string>{} : words(shown.text);
  std::vector<std::string> toHold;
  for (const std::string& p : *installed)
    if (std::find(held.begin(), held.end(), p) == held.end()) toHold.push_back(p);
  if (toHold.empty()) return nullptr;
  if (base::Error err = aptMarkHold(toHold)) return err;
  opreg::Logf(ctx, "held %d Kelvra package(s) back from OS updates: %s (kelvctl update is what upgrades them)",
              toHold.size(), textfmt::Join(toHold, " "));
  return nullptr;
}

}  // namespace kelvra::update
