// The release gate: node.release.baseline takes the node's picture before an
// update of the product's packages, node.release.gate takes it again after
// and compares (sites answering, units up and not restarting, dpkg sane, the
// disk, the agent's version, error-log growth, the mail queue, latency).
// Between the two the node keeps /var/lib/kelvra/release-baseline.json and
// release-exposure.json (both 0600).
//
// The baseline is a mutation (under the node write lock); the gate takes no
// lock and updates the exposure file under a flock of its own, so two gate
// runs at once both count.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/record.hpp"
#include "opreg/ctx.hpp"
#include "update/probes.hpp"

namespace kelvra::update {

struct ReleaseBaselineParams {
  bool Force = false;
  int64_t MaxAgeMinutes = 0;
  int64_t Sites = 0;
};
KV_RECORD(ReleaseBaselineParams,
          KV_FIELD(Force, R"~(json:"force" cli:"force" doc:"Re-take the baseline even if a fresh one exists (measures the running version, so never during a rollout)")~"),
          KV_FIELD(MaxAgeMinutes, R"~(json:"max_age_minutes" cli:"max-age" doc:"Keep an existing baseline younger than this many minutes (default 60)")~"),
          KV_FIELD(Sites, R"~(json:"sites" cli:"sites" doc:"How many customer vhosts to sample (default: all, capped at 25)")~"));

struct ReleaseBaselineView {
  std::string At;
  bool Kept = false;
  std::vector<std::string> Sites;
  int64_t SitesUp = 0;
  int64_t LatencyMS = 0;
  double ErrorLinesPerMinute = 0;
  std::map<std::string, int64_t> ErrorBytes;
  int64_t MailQueue = 0;
  std::vector<ReleaseService> Services;
  std::string AgentVersion;
  std::vector<ReleaseProbe> Probes;

  std::string Text() const;
};
KV_RECORD(ReleaseBaselineView, KV_FIELD(At, R"(json:"at")"), KV_FIELD(Kept, R"(json:"kept")"),
          KV_FIELD(Sites, R"(json:"sites")"), KV_FIELD(SitesUp, R"(json:"sites_up")"),
          KV_FIELD(LatencyMS, R"(json:"latency_ms")"), KV_FIELD(ErrorLinesPerMinute, R"(json:"error_lines_per_minute")"),
          KV_FIELD(ErrorBytes, R"(json:"error_bytes")"), KV_FIELD(MailQueue, R"(json:"mail_queue")"),
          KV_FIELD(Services, R"(json:"services")"), KV_FIELD(AgentVersion, R"(json:"agent_version,omitempty")"),
          KV_FIELD(Probes, R"(json:"probes,omitempty")"));

struct ReleaseGateParams {
  std::string ExpectVersion;
  bool Latency = false;
  bool HardOnly = false;
};
KV_RECORD(ReleaseGateParams,
          KV_FIELD(ExpectVersion, R"~(json:"expect_version" cli:"expect-version" doc:"Fail unless the agent reports this version — the first heartbeat on the new version is itself a gate signal")~"),
          KV_FIELD(Latency, R"~(json:"latency" cli:"latency" doc:"Also judge synthetic latency against the baseline (later waves only)")~"),
          KV_FIELD(HardOnly, R"~(json:"hard_only" cli:"hard-only" doc:"Judge only hard failures (services, synthetics) — the security-critical lane")~"));

struct ReleaseGateCheck {
  std::string Name, Scope;
  bool OK = false;
  std::string Detail, Value, Baseline;
};
KV_RECORD(ReleaseGateCheck, KV_FIELD(Name, R"(json:"name")"), KV_FIELD(Scope, R"(json:"scope")"),
          KV_FIELD(OK, R"(json:"ok")"), KV_FIELD(Detail, R"(json:"detail")"),
          KV_FIELD(Value, R"(json:"value,omitempty")"), KV_FIELD(Baseline, R"(json:"baseline,omitempty")"));

struct ReleaseGateView {
  bool OK = false;
  std::string Verdict;
  std::string BaselineAt;
  int64_t SinceBaselineSeconds = 0;
  int64_t SuccessesSinceBaseline = 0;
  int64_t SitesUp = 0, Sites = 0, BaselineSitesUp = 0;
  int64_t LatencyMS = 0, BaselineLatencyMS = 0;
  double ErrorLinesPerMinute = 0, BaselineErrorLines = 0;
  int64_t MailQueue = 0, BaselineMailQueue = 0;
  std::string AgentVersion;
  std::vector<ReleaseGateCheck> Checks;
  std::vector<std::string> Failures;
  std::vector<ReleaseProbe> Probes;

  std::string Text() const;
  int ExitCode() const { return OK ? 0 : 1; }
};
KV_RECORD(ReleaseGateView, KV_FIELD(OK, R"(json:"ok")"), KV_FIELD(Verdict, R"(json:"verdict")"),
          KV_FIELD(BaselineAt, R"(json:"baseline_at,omitempty")"),
          KV_FIELD(SinceBaselineSeconds, R"(json:"since_baseline_seconds")"),
          KV_FIELD(SuccessesSinceBaseline, R"(json:"successes_since_baseline")"),
          KV_FIELD(SitesUp, R"(json:"sites_up")"), KV_FIELD(Sites, R"(json:"sites")"),
          KV_FIELD(BaselineSitesUp, R"(json:"baseline_sites_up")"), KV_FIELD(LatencyMS, R"(json:"latency_ms")"),
          KV_FIELD(BaselineLatencyMS, R"(json:"baseline_latency_ms")"),
          KV_FIELD(ErrorLinesPerMinute, R"(json:"error_lines_per_minute")"),
          KV_FIELD(BaselineErrorLines, R"(json:"baseline_error_lines_per_minute")"),
          KV_FIELD(MailQueue, R"(json:"mail_queue")"), KV_FIELD(BaselineMailQueue, R"(json:"baseline_mail_queue")"),
          KV_FIELD(AgentVersion, R"(json:"agent_version,omitempty")"), KV_FIELD(Checks, R"(json:"checks")"),
          KV_FIELD(Failures, R"(json:"failures,omitempty")"), KV_FIELD(Probes, R"(json:"probes,omitempty")"));

// The successes of the gate runs since one baseline.
struct releaseExposure {
  std::string BaselineAt;
  int64_t Successes = 0;
  int64_t Runs = 0;
};
KV_RECORD(releaseExposure, KV_FIELD(BaselineAt, R"(json:"baseline_at")"), KV_FIELD(Successes, R"(json:"successes")"),
          KV_FIELD(Runs, R"(json:"runs")"));

// /var/lib/kelvra/release-baseline.json and release-exposure.json.
std::string releaseBaselinePath();
std::string releaseExposurePath();

// What the gate and the baseline measure; tests hand in their own.
struct releaseMeasures {
  std::function<void(base::Duration)> wait;  // the error-log window
  std::function<ReleaseGateCheck()> apt;
  std::function<std::pair<bool, std::string>()> disk;  // the doctor's disk check
};
releaseMeasures& releaseMeasure();
// How long the baseline watches the error logs (15 s); the test-bed binary
// shortens it.
void setReleaseErrorWindowForTesting(base::Duration d);

base::Result<ReleaseBaselineView> loadBaseline();
// Two-space JSON with a final line feed, 0600, its directory made 0700.
base::Error writeReleaseJSON(const std::string& path, base::Ref value);
// This run added to the exposure of the baseline taken at `baselineAt`.
releaseExposure addExposure(const std::string& baselineAt, int64_t successes);
// The baseline's sites whose domain record still loads, and how many of
// them answered at the baseline.
std::pair<std::vector<std::string>, int64_t> survivingSites(const ReleaseBaselineView& baseline);
// "apt/dpkg": dpkg --audit, then a holder of the frontend lock.
ReleaseGateCheck aptCheck();
ReleaseGateCheck errorRateCheck(double now, double baseline);
ReleaseGateCheck mailQueueCheck(int64_t now, int64_t baseline);

base::Result<ReleaseBaselineView> nodeReleaseBaseline(opreg::Ctx& ctx, const ReleaseBaselineParams& p);
base::Result<ReleaseGateView> nodeReleaseGate(opreg::Ctx& ctx, const ReleaseGateParams& p);
// The comparison of a baseline with what was measured now.
struct releaseNow {
  SiteProbes probes;
  int64_t successesSinceBaseline = 0;
  double sinceSeconds = 0;
  double errorRate = 0;
  int64_t mailQueue = 0;
  std::vector<ReleaseService> services;
  std::string agentVersion;
  int64_t survivors = 0, upBefore = 0;
};
ReleaseGateView judgeRelease(const ReleaseBaselineView& baseline, const releaseNow& now, const ReleaseGateParams& p);

}  // namespace kelvra::update
