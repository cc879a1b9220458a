/*
 * Runs the mariadb-upgrade tool as a child process and turns its exit status and output into one
 * state that two callers read in their own way. checkMariaDBUpgrade rules out nodes it does not
 * apply to, runs the tool's check mode and passes the result to classifyUpgradeCheck.
 * maintenanceDBUpgrade acts on that state and checks again after a real run, while checkDBUpgrade
 * only reports it. No result is kept between calls.
 */
#include "dbserver/upgrade.hpp"

#include <sys/stat.h>

#include <re2/re2.h>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "state/db.hpp"
#include "sys/process.hpp"

namespace kelvra::dbserver {

namespace {

struct toolRun {
  base::Error err;  // nil, an ExitError, or the start error
  std::string output;
};

toolRun runTool(const std::vector<std::string>& args, bool english) {
  sys::Command c{.program = mariadbUpgradePath(), .args = args};
  // The check needs English output because classifyUpgradeCheck looks for the phrase "no need to
  // run"; the real run's output is only logged, so it keeps the caller's locale.
  if (english) c.env = sys::MergeEnv(sys::Environ(), {"LC_ALL=C"});
  c.out = sys::Stream::Capture;
  c.err = sys::Stream::Merge;
  sys::Completed done = sys::Execute(c);
  return {done.err, done.out};
}

}  // namespace

std::string mariadbUpgradePath() { return paths::At("/usr/bin/mariadb-upgrade"); }

std::string firstUsefulLine(std::string_view text) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = base::ascii::TrimSpace(text.substr(0, nl));
    // On a last line without a newline, nl is npos: the line takes all the remaining text and text
    // becomes empty, which ends the loop. "\n  \n ok \n" gives "ok".
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty()) return std::string(line.substr(0, 200));
  }
  return "";
}

upgradeCheck classifyUpgradeCheck(int exitCode, std::string_view output) {
  static const RE2 kNoNeed("(?i)no need to run");
  upgradeCheck c;
  c.Detail = firstUsefulLine(output);
  if (c.Detail.empty()) c.Detail = base::Sprintf("mariadb-upgrade exited %d and printed nothing", exitCode);
  // Exit 1 alone proves nothing, so the phrase must be there too: exit 1 with a connection error
  // ends in state 3.
  if (exitCode == 0)
    c.State = 2;
  else if (exitCode == 1 && RE2::PartialMatch(output, kNoNeed))
    c.State = 1;
  else
    c.State = 3;
  return c;
}

upgradeCheck checkMariaDBUpgrade(const state::NodeState* node) {
  // The default result has state 0, so no node, a MySQL node and a missing tool all look alike to
  // the callers, which then stay silent.
  if (!node || state::DBEngine(*node) == "mysql") return {};
  struct stat st;
  if (::stat(mariadbUpgradePath().c_str(), &st) != 0) return {};
  toolRun r = runTool({"--check-if-upgrade-is-needed"}, true);
  int code = 0;
  if (r.err) {
    const sys::ExitError* exit = base::As<sys::ExitError>(r.err);
    // Without an ExitError the tool never started, so there is no output to classify and the start
    // error becomes the detail.
    if (!exit) return {3, r.err.Message()};
    code = exit->ExitCode();
  }
  return classifyUpgradeCheck(code, r.output);
}

base::Error runMariaDBUpgrade(const opreg::Ctx& ctx) {
  ctx.Logf("the database was upgraded while its data was not: running mariadb-upgrade");
  toolRun r = runTool({}, false);
  std::string_view text = base::ascii::TrimSpace(r.output);
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty()) ctx.Logf("mariadb-upgrade: %s", line);
  }
  // Returned only after the output is logged, so a failed run still leaves the tool's own words in
  // the log.
  if (r.err) return base::Errorf("mariadb-upgrade: %v", r.err);
  return {};
}

std::pair<bool, std::string> maintenanceDBUpgrade(const opreg::Ctx& ctx, const state::NodeState* node, bool dryRun) {
  upgradeCheck c = checkMariaDBUpgrade(node);
  if (c.State == 0 || c.State == 1) return {false, ""};
  if (c.State == 3) return {false, "could not tell whether mariadb-upgrade is still needed: " + c.Detail};
  if (dryRun) {
    ctx.Logf("would run mariadb-upgrade: %s", c.Detail);
    return {false, ""};
  }
  if (base::Error err = runMariaDBUpgrade(ctx)) return {false, err.Message()};
  // The tool's success is not taken as proof: only a second check that answers "up to date" counts
  // as upgraded.
  upgradeCheck after = checkMariaDBUpgrade(node);
  if (after.State == 1) return {true, ""};
  return {false, "mariadb-upgrade ran and the data is still not upgraded: " + after.Detail};
}

std::pair<advisor::check, bool> checkDBUpgrade(const state::NodeState* node) {
  upgradeCheck c = checkMariaDBUpgrade(node);
  if (c.State == 2)
    return {advisor::failingCheck(
                "db upgrade",
                opreg::Message{"check.detail.dbupgrade-needed", {{"detail", c.Detail}},
                               base::Sprintf("the database was updated and its data was not — run `kelvctl maintenance "
                                             "run --now` or `mariadb-upgrade` (%s)",
                                             c.Detail)}),
            true};
  if (c.State == 3)
    return {advisor::failingCheck("db upgrade",
                                 opreg::Message{"check.detail.dbupgrade-unknown", {{"error", c.Detail}},
                                                "could not tell whether mariadb-upgrade is still needed: " + c.Detail}),
            true};
  return {advisor::check{}, false};
}

}  // namespace kelvra::dbserver
