/*
 * Compares a node after an update with a picture taken before it and gives a green, red or unknown
 * verdict. nodeReleaseBaseline measures sites, error logs, mail queue and services and stores the
 * result as JSON; nodeReleaseGate loads that, measures again and lets judgeRelease build one row
 * per check, where a single failed row makes the verdict red. A second file counts successful
 * probes across gate runs and is tied to its baseline by the timestamp. The baseline has to be
 * taken before the update, or the new version is compared with itself.
 */
#include "update/gate.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "advisor/host.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"
#include "base/time.hpp"
#include "opreg/registry.hpp"
#include "update/register.hpp"
#include "state/domain.hpp"
#include "sys/process.hpp"
#include "sys/run.hpp"
#include "textfmt/text.hpp"

namespace kelvra::update {

namespace {

// How long a baseline watches the error logs, in nanoseconds. It is atomic so that
// setReleaseErrorWindowForTesting can change it while another thread reads it.
std::atomic<int64_t> errorWindowNs{15 * base::Duration::Second};
constexpr int64_t kDefaultMaxAgeMinutes = 60;

// Without a newline find returns npos, and substr then takes the whole text.
std::string firstLine(std::string_view text) {
  size_t nl = text.find('\n');
  return std::string(textfmt::TrimSpace(text.substr(0, nl)));
}

ReleaseGateCheck row(std::string name, std::string scope, bool ok, std::string detail, std::string value,
                     std::string baseline) {
  return {std::move(name), std::move(scope), ok, std::move(detail), std::move(value), std::move(baseline)};
}

// The state before the update decides how an inactive unit is read: one that was already down
// passes, one that went down fails. For an active unit only a rise in the restart counter fails,
// so 3 before and 5 now reads as 2 restarts.
ReleaseGateCheck unitRow(const ReleaseService& now, const std::vector<ReleaseService>& before) {
  ReleaseService was{.Unit = now.Unit};
  for (const ReleaseService& s : before)
    if (s.Unit == now.Unit) was = s;
  const std::string value = std::to_string(now.NRestarts), base = std::to_string(was.NRestarts);
  if (!now.Active && was.Active)
    return row(now.Unit, "node", false, "was active before the update and is not now (journalctl -u " + now.Unit + ")",
               "inactive", "active");
  if (!now.Active)
    return row(now.Unit, "node", true,
               "not active, and was not active before the update either \u2014 not this release's doing", "inactive",
               "inactive");
  if (now.NRestarts > was.NRestarts)
    return row(now.Unit, "node", false,
               base::Sprintf("restarted %d time(s) since the baseline \u2014 active is not the same as healthy",
                             now.NRestarts - was.NRestarts),
               value, base);
  return row(now.Unit, "node", true, "active, restart counter unchanged", value, base);
}

// The comparison is with the number that answered before, not with all sites. With 10 sites of
// which 9 answered, 9 now passes and 8 fails, so a site that was already down does not turn the
// gate red by itself.
ReleaseGateCheck synthetics(const releaseNow& now) {
  const int64_t survivors = now.survivors;
  if (survivors == 0)
    return row("HTTP synthetics", "customer", true,
               "this node hosts no site, so there is no customer-facing signal to read", "0", "0");
  const std::string value = base::Sprintf("%d/%d", now.probes.Answered, survivors);
  const std::string base = base::Sprintf("%d/%d", now.upBefore, survivors);
  if (now.probes.Answered < now.upBefore) {
    std::vector<std::string> silent;
    // Lists every site without a success in this run, which can include sites that were silent
    // before the update as well.
    for (const ReleaseProbe& p : now.probes.Probes)
      if (p.Successes == 0) silent.push_back(p.Error.empty() ? p.Site : p.Site + " (" + p.Error + ")");
    return row("HTTP synthetics", "customer", false,
               base::Sprintf("%d of %d sampled sites answer, %d did before the update: %s", now.probes.Answered,
                             survivors, now.upBefore, silent.empty() ? "none named" : textfmt::Join(silent, ", ")),
               value, base);
  }
  return row("HTTP synthetics", "customer", true,
             base::Sprintf("%d of %d sampled sites answer, at or above the pre-update rate", now.probes.Answered,
                           survivors),
             value, base);
}

// The layout is written as a sample date, and in UTC its zone part comes out as Z. The text is
// read back with ParseRFC3339 and also serves as the key that ties the exposure file to its
// baseline, so it must be stored and compared unchanged.
std::string utcNow() { return base::Time::Now().UTC().Format("2006-01-02T15:04:05Z07:00"); }

}  // namespace

void setReleaseErrorWindowForTesting(base::Duration d) { errorWindowNs = d.ns; }

std::string releaseBaselinePath() { return paths::VarLib() + "/release-baseline.json"; }
std::string releaseExposurePath() { return paths::VarLib() + "/release-exposure.json"; }

// The measurements that wait or inspect the machine are reached through this one object. It is
// built on the first call and returned by reference, so replacing a member affects every later run
// in the process.
releaseMeasures& releaseMeasure() {
  static releaseMeasures m{
      .wait = [](base::Duration d) { std::this_thread::sleep_for(d.Chrono()); },
      .apt = aptCheck,
      .disk =
          [] {
            advisor::check c = advisor::checkDisk();
            return std::pair{c.ok, c.detail};
          },
  };
  return m;
}

// The path must contain a slash, since everything before the last one is taken as the directory.
// The directory is created only when stat cannot find it, so the mode of an existing one is left
// alone. Both modes keep other users out.
base::Error writeReleaseJSON(const std::string& path, base::Ref value) {
  std::string dir = path.substr(0, path.rfind('/'));
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0)
    if (base::Error err = base::MkdirAll(dir, 0700)) return err;
  auto written = base::WriteFileAtomic(path, base::MarshalJSON(value, {.indent = 2}) + "\n", 0600);
  if (!written) return written.error();
  return {};
}

// A missing file and one that does not parse both come back as an error. The gate answers either
// with "unknown", and the baseline operation answers either by measuring afresh.
base::Result<ReleaseBaselineView> loadBaseline() {
  auto text = base::ReadFile(releaseBaselinePath());
  if (!text) return base::Fail(text.error());
  ReleaseBaselineView b;
  if (auto ok = base::UnmarshalJSON(*text, b); !ok) return base::Fail(ok.error());
  return b;
}

releaseExposure addExposure(const std::string& baselineAt, int64_t successes) {
  // One run at a time reads, adds and writes, so two gate runs both count.
  auto lock = base::FileLock::Acquire(releaseExposurePath() + ".lock");
  // A file that is missing leaves this empty, and the timestamp comparison below then starts a new
  // count.
  releaseExposure e;
  if (auto text = base::ReadFile(releaseExposurePath())) (void)base::UnmarshalJSON(*text, e);
  // Successes belong to one baseline. If the file holds 12 for an older timestamp and this run
  // adds 5, the result is 5 and not 17.
  if (e.BaselineAt != baselineAt) e = releaseExposure{.BaselineAt = baselineAt};
  e.Successes += successes;
  e.Runs++;
  (void)writeReleaseJSON(releaseExposurePath(), base::RefOf(e));
  return e;
}

// Returns the baseline's sites that still exist and how many of those answered then. A site
// deleted since the baseline leaves both numbers, so removing a customer's domain does not look
// like an outage.
std::pair<std::vector<std::string>, int64_t> survivingSites(const ReleaseBaselineView& baseline) {
  std::vector<std::string> alive;
  int64_t up = 0;
  for (const std::string& site : baseline.Sites) {
    if (!state::LoadDomain(site)) continue;
    alive.push_back(site);
    for (const ReleaseProbe& p : baseline.Probes)
      if (p.Site == site && p.Successes > 0) {
        // Leaving the loop here counts a site once even if the baseline holds several probes for
        // it.
        up++;
        break;
      }
  }
  // Without stored probes nothing tells which sites answered, so the stored total is used, capped
  // at the sites still present. A total of 5 with 3 sites left becomes 3; without the cap the gate
  // would ask for more answers than there are sites.
  if (baseline.Probes.empty()) up = std::min<int64_t>(static_cast<int64_t>(alive.size()), baseline.SitesUp);
  return {alive, up};
}

ReleaseGateCheck aptCheck() {
  // dpkg --audit prints nothing when it finds no problem, so any text left after trimming is a
  // finding. Only its first line goes into the row.
  sys::Captured audit = sys::Output("dpkg", {"--audit"});
  std::string damage = audit.err ? "" : std::string(textfmt::TrimSpace(audit.text));
  if (!damage.empty())
    return row("apt/dpkg", "node", false, "dpkg --audit reports a broken package state: " + firstLine(damage), "broken",
               "clean");
  const std::string lock = paths::At("/var/lib/dpkg/lock-frontend");
  struct stat st{};
  // The lock file normally stays on disk between package runs, so its existence says nothing about
  // a lock being held. fuser is asked whether some process has it open.
  if (::stat(lock.c_str(), &st) == 0) {
    // fuser answers 1 when no process has the file open; anything else it
    // could not tell, and a lock it cannot rule out counts as held.
    sys::Captured holder = sys::Output("fuser", {lock});
    const auto* exit = base::As<sys::ExitError>(holder.err);
    if (holder.err && !(exit && exit->ExitCode() == 1))
      return row("apt/dpkg", "node", false,
                 "whether another package operation holds the dpkg lock could not be told: " +
                     firstLine(holder.err.Message()),
                 "unknown", "clean");
    if (!holder.err && !textfmt::TrimSpace(holder.text).empty())
      return row("apt/dpkg", "node", false, "another package operation still holds the dpkg lock", "locked", "clean");
  }
  return row("apt/dpkg", "node", true, "no broken packages, no held lock", "clean", "clean");
}

// The limit is twice the baseline but at least 6 lines a minute, so a quiet node does not fail
// over a few lines. A baseline of 0.5 allows 6, and a baseline of 4 allows 8. Reaching the limit
// exactly still passes.
ReleaseGateCheck errorRateCheck(double now, double baseline) {
  const std::string value = base::Sprintf("%.1f/min", now), base = base::Sprintf("%.1f/min", baseline);
  if (now <= std::max(2 * baseline, 6.0))
    return row("error-log delta", "customer", true,
               base::Sprintf("%.1f lines/minute against a %.1f baseline (the limit is %.0f\u00d7, floor %.0f)", now,
                             baseline, 2.0, 6.0),
               value, base);
  // With a baseline of zero there is no ratio to form, so the current rate stands in its place and
  // the division is avoided.
  return row("error-log delta", "customer", false,
             base::Sprintf("customer error logs are growing at %.1f lines/minute, %.1f\u00d7 their pre-update rate of %.1f",
                           now, baseline > 0 ? now / baseline : now, baseline),
             value, base);
}

// The queue may double or grow by 10, whichever allows more. A baseline of 3 allows 13 and one of
// 40 allows 80; the two rules meet at 10.
ReleaseGateCheck mailQueueCheck(int64_t now, int64_t baseline) {
  const std::string value = std::to_string(now), base = std::to_string(baseline);
  if (now <= std::max(2 * baseline, baseline + 10))
    return row("mail queue", "customer", true, base::Sprintf("%d queued, %d before the update", now, baseline), value, base);
  return row("mail queue", "customer", false,
             base::Sprintf("the mail queue has grown from %d to %d \u2014 mail is not leaving this node", baseline, now),
             value, base);
}

// Builds the view from values already measured, apart from the apt and disk rows, which are
// measured here through releaseMeasure. The rows are appended in the order in which the text
// output and the failure list show them.
ReleaseGateView judgeRelease(const ReleaseBaselineView& b, const releaseNow& now, const ReleaseGateParams& p) {
  ReleaseGateView v{.BaselineAt = b.At,
                    .SinceBaselineSeconds = static_cast<int64_t>(now.sinceSeconds),
                    .SuccessesSinceBaseline = now.successesSinceBaseline,
                    .SitesUp = now.probes.Answered,
                    .Sites = now.survivors,
                    .BaselineSitesUp = now.upBefore,
                    .LatencyMS = now.probes.MedianMS,
                    .BaselineLatencyMS = b.LatencyMS,
                    .ErrorLinesPerMinute = now.errorRate,
                    .BaselineErrorLines = b.ErrorLinesPerMinute,
                    .MailQueue = now.mailQueue,
                    .BaselineMailQueue = b.MailQueue,
                    .AgentVersion = now.agentVersion,
                    .Probes = now.probes.Probes};
  for (const ReleaseService& s : now.services) v.Checks.push_back(unitRow(s, b.Services));
  v.Checks.push_back(releaseMeasure().apt());
  auto [diskOK, diskDetail] = releaseMeasure().disk();
  v.Checks.push_back(row("disk", "node", diskOK, diskDetail, diskDetail, ""));
  // Without an expected version there is nothing to compare the agent with, so the row is left out
  // and does not count as passed.
  if (!p.ExpectVersion.empty()) {
    const bool same = now.agentVersion == p.ExpectVersion;
    v.Checks.push_back(row("agent heartbeat", "node", same,
                           same ? "the agent is answering on " + now.agentVersion
                                : "the agent reports " + now.agentVersion + ", not the version this rollout installed",
                           now.agentVersion, p.ExpectVersion));
  }
  v.Checks.push_back(synthetics(now));
  // HardOnly leaves out the error rate, mail queue and latency rows. Their numbers still appear in
  // the view, but they cannot turn the verdict red.
  if (!p.HardOnly) {
    v.Checks.push_back(errorRateCheck(now.errorRate, b.ErrorLinesPerMinute));
    v.Checks.push_back(mailQueueCheck(now.mailQueue, b.MailQueue));
    // The latency row has to be asked for and needs a median above zero on both sides. A zero
    // baseline would otherwise set a limit of 0 ms that every real answer breaks.
    if (p.Latency && b.LatencyMS > 0 && now.probes.MedianMS > 0) {
      // Exactly double still passes: against 120 ms, 240 passes and 241 fails.
      const bool ok = now.probes.MedianMS <= 2 * b.LatencyMS;
      v.Checks.push_back(row("latency delta", "customer", ok,
                             base::Sprintf("%d ms against a %d ms baseline (the limit is %.0f\u00d7)", now.probes.MedianMS,
                                           b.LatencyMS, 2.0),
                             std::to_string(now.probes.MedianMS), std::to_string(b.LatencyMS)));
    }
  }
  // The verdict starts as green and any failed row turns it, whatever its scope. This has to run
  // after the last row is added, or a later failure would not count.
  v.OK = true;
  for (const ReleaseGateCheck& c : v.Checks)
    if (!c.OK) {
      v.OK = false;
      v.Failures.push_back(c.Name + ": " + c.Detail);
    }
  v.Verdict = v.OK ? "green" : "red";
  return v;
}

base::Result<ReleaseBaselineView> nodeReleaseBaseline(opreg::Ctx&, const ReleaseBaselineParams& p) {
  if (!p.Force) {
    // A baseline younger than the allowed age is returned as it stands, marked Kept, and no file
    // is written. One whose timestamp does not parse is treated as too old and measured again.
    // Force skips this whole step.
    if (auto kept = loadBaseline()) {
      // Zero or a negative age means the default, so neither can be used to ask for a fresh
      // baseline; Force does that.
      const int64_t minutes = p.MaxAgeMinutes > 0 ? p.MaxAgeMinutes : kDefaultMaxAgeMinutes;
      if (auto at = base::ParseRFC3339(kept->At);
          at && base::Time::Now().Sub(*at) < base::Duration(minutes * base::Duration::Minute)) {
        kept->Kept = true;
        return kept;
      }
    }
  }
  ReleaseBaselineView b;
  b.Sites = sampleSites(p.Sites);
  SiteProbes probes = probeSites(b.Sites);
  b.SitesUp = probes.Answered;
  b.LatencyMS = probes.MedianMS;
  b.Probes = std::move(probes.Probes);
  const base::Duration window(errorWindowNs.load());
  // The rate comes from two readings of the log sizes with the wait between them, so this call
  // blocks for the whole window. Nothing slow should be put between the readings, as the time it
  // took would not be in the window that the rate is divided by.
  errorLogSizes_t before = errorLogSizes();
  releaseMeasure().wait(window);
  errorLogSizes_t after = errorLogSizes();
  // Stamped right after the second reading, because the gate measures growth from these sizes and
  // divides by the time since this moment. A stamp from before the wait would make that span too
  // long and the rate too low.
  b.At = utcNow();
  b.ErrorLinesPerMinute = linesPerMinute(before, after, window.SecondsF());
  // The move empties after, so the rate above has to be computed first.
  b.ErrorBytes = std::move(after);
  b.MailQueue = mailQueueLength();
  b.Services = watchedServices();
  b.AgentVersion = agentVersion();
  // Without a stored baseline the gate has nothing to compare with, so this failure is returned.
  // Resetting the exposure file below may fail quietly, since addExposure starts over by itself
  // when the timestamps differ.
  if (base::Error err = writeReleaseJSON(releaseBaselinePath(), base::RefOf(b))) return base::Fail(err);
  (void)writeReleaseJSON(releaseExposurePath(), base::RefOf(releaseExposure{.BaselineAt = b.At}));
  return b;
}

base::Result<ReleaseGateView> nodeReleaseGate(opreg::Ctx&, const ReleaseGateParams& p) {
  auto baseline = loadBaseline();
  // A missing baseline is an answer with the verdict "unknown", not an error of the operation. OK
  // is false, so a caller that looks only at that flag does not go on.
  if (!baseline)
    return ReleaseGateView{
        .OK = false,
        .Verdict = "unknown",
        .Failures = {"no baseline was taken before this update (kelvctl release baseline), so there is nothing to "
                     "compare against"}};
  releaseNow now;
  auto [alive, upBefore] = survivingSites(*baseline);
  now.survivors = static_cast<int64_t>(alive.size());
  now.upBefore = upBefore;
  // Only the surviving sites are probed, so the count that answers now and upBefore refer to the
  // same set.
  now.probes = probeSites(alive);
  int64_t successes = 0;
  for (const ReleaseProbe& probe : now.probes.Probes) successes += probe.Successes;
  // Adds this run to the total of earlier runs against the same baseline. If the earlier runs had
  // 20 successes and this one has 10, the view shows 30.
  now.successesSinceBaseline = addExposure(baseline->At, successes).Successes;
  errorLogSizes_t sizes = errorLogSizes();
  double since = 1;
  // At least one second, so a gate run straight after the baseline, or after the clock was set
  // back, does not divide by zero or a negative time. A timestamp that does not parse leaves the
  // value at 1.
  if (auto at = base::ParseRFC3339(baseline->At)) since = std::max(1.0, base::Time::Now().Sub(*at).SecondsF());
  now.sinceSeconds = since;
  now.errorRate = linesPerMinute(baseline->ErrorBytes, sizes, since);
  now.mailQueue = mailQueueLength();
  now.services = watchedServices();
  now.agentVersion = agentVersion();
  return judgeRelease(*baseline, now, p);
}

std::string ReleaseBaselineView::Text() const {
  std::string out = base::Sprintf(
      "baseline      %s, %s\n",
      Kept ? "kept (still fresh \u2014 re-taking it after an update would measure the new version against itself)"
           : "captured",
      At);
  out += base::Sprintf("synthetics    %d/%d sampled sites answering, %d ms\n", SitesUp, Sites.size(), LatencyMS);
  out += base::Sprintf("error logs    %.1f lines/minute\n", ErrorLinesPerMinute);
  out += base::Sprintf("mail queue    %d\n", MailQueue);
  for (const ReleaseService& s : Services)
    out += base::Sprintf("service       %-24s %s, %d restart(s)\n", s.Unit, s.Active ? "active" : "NOT ACTIVE",
                         s.NRestarts);
  // Drops the last newline. The text cannot be empty here, since the lines above the service loop
  // are added in every case.
  out.pop_back();
  return out;
}

std::string ReleaseGateView::Text() const {
  std::string out;
  for (const ReleaseGateCheck& c : Checks)
    out += base::Sprintf("[%s] %-10s %-22s %s\n", c.OK ? "\x1b[1;32m ok \x1b[0m" : "\x1b[1;31mFAIL\x1b[0m", c.Scope,
                         c.Name, c.Detail);
  // The exposure tells the reader how much a green verdict rests on: few successes since the
  // baseline mean that little has been seen yet.
  out += base::Sprintf("\nexposure      %d synthetic successes since the baseline, %s ago\n", SuccessesSinceBaseline,
                       base::Duration(SinceBaselineSeconds * base::Duration::Second).String());
  if (Verdict == "green")
    out += "verdict       green";
  else if (Verdict == "unknown")
    out += "verdict       unknown \u2014 no baseline was taken before the update, so there is nothing to compare with";
  else
    out += "verdict       RED \u2014 " + textfmt::Join(Failures, "; ");
  return out;
}

// Each operation is registered with its parameter and result types and can be reached by HTTP path
// and by command words. Only the baseline is marked as mutating, and both are hidden from AI use.
void registerReleaseGate() {
  opreg::Register<ReleaseBaselineParams, ReleaseBaselineView>(
      {.Name = "node.release.baseline", .Summary = "Take the before-picture a wave gate compares against",
       .Method = "POST", .Path = "/v1/node/release/baseline", .CLI = "release baseline", .Mutates = true,
       .AIHidden = true},
      nodeReleaseBaseline);
  opreg::Register<ReleaseGateParams, ReleaseGateView>(
      {.Name = "node.release.gate", .Summary = "The wave gate: how this node differs from before its update",
       .Method = "GET", .Path = "/v1/node/release/gate", .CLI = "release gate", .AIHidden = true},
      nodeReleaseGate);
}

}  // namespace kelvra::update
