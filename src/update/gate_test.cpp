// The release gate's rows and texts from fixture pictures, the baseline
// kept or taken again, the exposure count, and the dpkg check with stand-in
// tools.
#include "update/gate.hpp"

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"
#include "state/domain.hpp"
#include "sys/standin_testing.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::update {
namespace gate_test {

// Measures that read nothing of the machine; restored afterwards.
struct quietMeasures {
  // The default member initializer runs before the constructor body, so this copy holds the real
  // measures and not the stubs set below. The destructor puts it back, also when an ASSERT leaves
  // a test early.
  releaseMeasures saved = releaseMeasure();
  quietMeasures() {
    // The wait returns at once, so taking a baseline in a test does not sit through the error-log
    // window.
    releaseMeasure().wait = [](base::Duration) {};
    // The texts given here turn up unchanged in the expected apt/dpkg and disk rows, which shows
    // that judgeRelease reads both through releaseMeasure() and not from its arguments.
    releaseMeasure().apt = [] { return ReleaseGateCheck{"apt/dpkg", "node", true, "no broken packages, no held lock", "clean", "clean"}; };
    releaseMeasure().disk = [] { return std::pair<bool, std::string>{true, "40.0 GB free"}; };
  }
  ~quietMeasures() { releaseMeasure() = saved; }
};

// Requests is fixed at 2, so a successes value of 2 is a full answer, 1 a partial one and 0 a site
// that is down. The error text is optional, because the failure row prints a site differently with
// and without one.
ReleaseProbe probe(std::string site, int64_t successes, std::string error = "") {
  return {.Site = std::move(site), .Requests = 2, .Successes = successes, .Error = std::move(error)};
}

// The baseline is deliberately imperfect: c.test answers 502, so two of three sites are up, pdns
// is inactive, and nginx has already restarted twice. A gate judging absolute health would fail on
// these; one comparing with the baseline must not.
ReleaseBaselineView picture() {
  return {.At = "2026-05-01T10:00:00Z",
          .Sites = {"a.test", "b.test", "c.test"},
          .SitesUp = 2,
          .LatencyMS = 40,
          .ErrorLinesPerMinute = 0.4,
          .MailQueue = 3,
          .Services = {{"kelvra-agent.service", true, 0}, {"nginx.service", true, 2}, {"pdns.service", false, 0}},
          .AgentVersion = "1.4.1",
          .Probes = {probe("a.test", 2), probe("b.test", 2), probe("c.test", 0, "HTTP 502")}};
}

// A green measurement that sits close under its limits. The error rate of 5.9 is just below the
// floor of 6, and the queue of 13 is the largest that passes against a baseline of 3. Tests copy
// it and push one value over the edge.
releaseNow measured() {
  releaseNow n;
  n.probes = SiteProbes{.Probes = {probe("a.test", 2), probe("b.test", 2), probe("c.test", 1)}, .Answered = 3, .MedianMS = 50};
  // Survivors and upBefore are set by hand here. In the picture all three sites still exist and
  // two of them answered, hence 3 and 2.
  n.survivors = 3;
  n.upBefore = 2;
  // 125 seconds is chosen to need both minutes and seconds in the text, which prints it as 2m5s.
  n.sinceSeconds = 125;
  n.successesSinceBaseline = 5;
  n.errorRate = 5.9;
  n.mailQueue = 13;
  n.services = {{"kelvra-agent.service", true, 0}, {"nginx.service", true, 2}, {"pdns.service", false, 0}};
  n.agentVersion = "1.4.2";
  return n;
}

// Flattens the checks into one string with a line per row, a plus for passed and a minus for
// failed. Comparing that string pins the order, the values and the wording of the rows in a single
// assertion.
std::string rows(const ReleaseGateView& v) {
  std::string out;
  for (const ReleaseGateCheck& c : v.Checks)
    out += (c.OK ? "+ " : "- ") + c.Name + " [" + c.Value + " | " + c.Baseline + "] " + c.Detail + "\n";
  return out;
}

TEST(ReleaseGate, TheRowsOfAGreenRun) {
  quietMeasures q;
  // Latency is judged only on request, so it is switched on here to get the last row as well. The
  // expected version equals the one in measured(), which keeps the heartbeat row green.
  ReleaseGateView v = judgeRelease(picture(), measured(), {.ExpectVersion = "1.4.2", .Latency = true});
  EXPECT_EQ(rows(v),
            "+ kelvra-agent.service [0 | 0] active, restart counter unchanged\n"
            "+ nginx.service [2 | 2] active, restart counter unchanged\n"
            "+ pdns.service [inactive | inactive] not active, and was not active before the update either \u2014 not "
            "this release's doing\n"
            "+ apt/dpkg [clean | clean] no broken packages, no held lock\n"
            "+ disk [40.0 GB free | ] 40.0 GB free\n"
            "+ agent heartbeat [1.4.2 | 1.4.2] the agent is answering on 1.4.2\n"
            "+ HTTP synthetics [3/3 | 2/3] 3 of 3 sampled sites answer, at or above the pre-update rate\n"
            "+ error-log delta [5.9/min | 0.4/min] 5.9 lines/minute against a 0.4 baseline (the limit is 2\u00d7, floor 6)\n"
            "+ mail queue [13 | 3] 13 queued, 3 before the update\n"
            "+ latency delta [50 | 40] 50 ms against a 40 ms baseline (the limit is 2\u00d7)\n");
  EXPECT_TRUE(v.OK);
  EXPECT_EQ(v.Verdict, "green");
  EXPECT_EQ(v.ExitCode(), 0);
  EXPECT_TRUE(v.Failures.empty());
  EXPECT_EQ(v.SinceBaselineSeconds, 125);
  // Only the tail is compared, from the blank line before the exposure, since the rows above it
  // were already checked through rows().
  EXPECT_EQ(v.Text().substr(v.Text().find("\n\nexposure")),
            "\n\nexposure      5 synthetic successes since the baseline, 2m5s ago\nverdict       green");
  EXPECT_TRUE(v.Text().starts_with("[\x1b[1;32m ok \x1b[0m] node       kelvra-agent.service   active, restart"));
}

// Starts from a green run and changes one thing per case, so a case proves both that its own row
// fails and that no other does. Two of the rate cases show the ratio: 6.1 against 0.4 prints as
// 15.2×, while a baseline of zero prints 7.0× for a rate of 7, as if divided by one.
TEST(ReleaseGate, EachRowFailing) {
  quietMeasures q;
  struct {
    const char* what;
    // Gets the baseline, the measurement and the parameters by reference, so a case can alter
    // whichever side it needs; the restart case for a new unit changes two of them.
    std::function<void(ReleaseBaselineView&, releaseNow&, ReleaseGateParams&)> change;
    std::string failure;
  } cases[] = {
      {"unit down", [](auto&, auto& n, auto&) { n.services[1].Active = false; },
       "nginx.service: was active before the update and is not now (journalctl -u nginx.service)"},
      {"restarts 2 to 5", [](auto&, auto& n, auto&) { n.services[1].NRestarts = 5; },
       "nginx.service: restarted 3 time(s) since the baseline \u2014 active is not the same as healthy"},
      {"a unit new since the baseline restarted", [](auto& b, auto& n, auto&) { b.Services.pop_back(); n.services[2] = {"pdns.service", true, 1}; },
       "pdns.service: restarted 1 time(s) since the baseline \u2014 active is not the same as healthy"},
      {"error rate 6.1", [](auto&, auto& n, auto&) { n.errorRate = 6.1; },
       "error-log delta: customer error logs are growing at 6.1 lines/minute, 15.2\u00d7 their pre-update rate of 0.4"},
      {"error rate from nothing", [](auto& b, auto& n, auto&) { b.ErrorLinesPerMinute = 0; n.errorRate = 7; },
       "error-log delta: customer error logs are growing at 7.0 lines/minute, 7.0\u00d7 their pre-update rate of 0.0"},
      {"queue 14", [](auto&, auto& n, auto&) { n.mailQueue = 14; },
       "mail queue: the mail queue has grown from 3 to 14 \u2014 mail is not leaving this node"},
      {"sites lost", [](auto&, auto& n, auto&) {
         // Answered and the probe list are separate fields and must be changed together. One site
         // answering is below the two of the baseline. c.test has no error text, so the failure
         // names it without brackets.
         n.probes.Answered = 1;
         n.probes.Probes = {probe("a.test", 2), probe("b.test", 0, "Connection refused"), probe("c.test", 0)};
       },
       "HTTP synthetics: 1 of 3 sampled sites answer, 2 did before the update: b.test (Connection refused), c.test"},
      {"heartbeat without a version", [](auto&, auto& n, auto& p) { n.agentVersion = ""; p.ExpectVersion = "1.4.2"; },
       "agent heartbeat: the agent reports , not the version this rollout installed"},
      {"latency doubled and more", [](auto&, auto& n, auto& p) { n.probes.MedianMS = 81; p.Latency = true; },
       "latency delta: 81 ms against a 40 ms baseline (the limit is 2\u00d7)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Fresh copies for each case, so that a change made by one cannot leak into the next.
    ReleaseBaselineView b = picture();
    releaseNow n = measured();
    ReleaseGateParams p;
    c.change(b, n, p);
    ReleaseGateView v = judgeRelease(b, n, p);
    EXPECT_FALSE(v.OK);
    EXPECT_EQ(v.Verdict, "red");
    EXPECT_EQ(v.ExitCode(), 1);
    // Compares the whole vector, so an additional failure caused by the same change would also
    // break the test.
    EXPECT_EQ(v.Failures, std::vector<std::string>{c.failure});
    EXPECT_TRUE(v.Text().ends_with("verdict       RED \u2014 " + c.failure)) << v.Text();
  }
}

// Covers the queue limit for a large baseline, the hard-only lane, and the two situations in which
// there is nothing to compare: no baseline latency and no site.
TEST(ReleaseGate, LimitsHardOnlyAndNoSites) {
  quietMeasures q;
  ReleaseBaselineView b = picture();
  // With 40 queued before, doubling sets the limit: 80 passes and 81 fails. The small baseline of
  // 3 used elsewhere allows 13, which is more than its double.
  b.MailQueue = 40;
  releaseNow n = measured();
  n.mailQueue = 80;
  EXPECT_TRUE(judgeRelease(b, n, {}).OK) << "a queue of 40 allows 80";
  n.mailQueue = 81;
  EXPECT_FALSE(judgeRelease(b, n, {}).OK);

  // The queue is still at 81, which failed a moment ago. The run is green because hard-only leaves
  // the row out, and it leaves out the latency row too although latency was asked for.
  ReleaseGateView hard = judgeRelease(b, n, {.Latency = true, .HardOnly = true});
  EXPECT_TRUE(hard.OK);
  for (const ReleaseGateCheck& c : hard.Checks)
    EXPECT_TRUE(c.Name != "error-log delta" && c.Name != "mail queue" && c.Name != "latency delta") << c.Name;

  b.LatencyMS = 0;
  ReleaseGateView noLatency = judgeRelease(b, measured(), {.Latency = true});
  // Latency is the last row when it is present, so finding the mail queue at the end shows that it
  // was skipped and not passed.
  EXPECT_EQ(noLatency.Checks.back().Name, "mail queue") << "no latency row against a zero baseline";

  releaseNow none = measured();
  // The baseline picture still lists three sites, two of them up. The row passes all the same, so
  // a node whose sites were all deleted after the baseline is not blamed on the release.
  none.survivors = 0;
  none.upBefore = 0;
  none.probes = {};
  ReleaseGateView empty = judgeRelease(picture(), none, {});
  auto it = std::find_if(empty.Checks.begin(), empty.Checks.end(), [](auto& c) { return c.Name == "HTTP synthetics"; });
  // ASSERT and not EXPECT, because the iterator is dereferenced right below.
  ASSERT_NE(it, empty.Checks.end());
  EXPECT_TRUE(it->OK);
  EXPECT_EQ(it->Detail, "this node hosts no site, so there is no customer-facing signal to read");
  EXPECT_EQ(it->Value, "0");
  EXPECT_EQ(it->Baseline, "0");
}

// The scoped root is empty, so there is no baseline to load. The call itself succeeds and puts the
// problem into the view, where the unknown verdict still exits with 1, so a script cannot take it
// for green.
TEST(ReleaseGate, WithoutABaselineTheVerdictIsUnknown) {
  kelvra::testing::ScopedRoot root;
  opreg::Ctx ctx;
  auto v = nodeReleaseGate(ctx, {});
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Verdict, "unknown");
  EXPECT_EQ(v->ExitCode(), 1);
  EXPECT_TRUE(v->Checks.empty());
  EXPECT_EQ(v->Text(),
            "\nexposure      0 synthetic successes since the baseline, 0s ago\nverdict       unknown \u2014 no baseline "
            "was taken before the update, so there is nothing to compare with");
  EXPECT_EQ(v->Failures, std::vector<std::string>{"no baseline was taken before this update (kelvctl release "
                                                  "baseline), so there is nothing to compare against"});
  // A run without a baseline has nothing to count its successes against, so it must not create the
  // exposure file.
  EXPECT_FALSE(::access(releaseExposurePath().c_str(), F_OK) == 0) << "nothing written";
  // A baseline that cannot be parsed ends in the same verdict as one that is absent.
  kelvra::testing::WriteFile(releaseBaselinePath(), "{not json");
  EXPECT_EQ(nodeReleaseGate(ctx, {})->Verdict, "unknown");
}

TEST(ReleaseGate, BaselineKeptWhileFreshAndTheExposureCount) {
  kelvra::testing::ScopedRoot root;
  quietMeasures q;
  sys::StandIns bin;
  // Both tools fail, which keeps the units and package versions of the machine running the tests
  // out of the picture. The root holds no domain either, hence 0/0 sampled sites.
  bin.Add("systemctl", "exit 1");
  bin.Add("dpkg-query", "exit 1");
  opreg::Ctx ctx;
  auto first = nodeReleaseBaseline(ctx, {});
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_FALSE(first->Kept);
  EXPECT_TRUE(first->Text().starts_with("baseline      captured, " + first->At + "\nsynthetics    0/0 sampled sites"))
      << first->Text();
  struct stat st{};
  ASSERT_EQ(::stat(releaseBaselinePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = kelvra::testing::ReadFile(releaseBaselinePath());
  EXPECT_TRUE(text.ends_with("}\n"));
  EXPECT_NE(text.find("\n  \"kept\": false,\n"), std::string::npos) << text;
  // An empty map has to be written as an empty object and not as null.
  EXPECT_NE(text.find("\"error_bytes\": {}"), std::string::npos) << text;

  // 30 minutes old: kept by default, taken again with a 20-minute limit or --force.
  ReleaseBaselineView old = *first;
  // Backdated to 30 minutes, which lies between the 20-minute limit tried below and the default of
  // 60.
  old.At = base::Time::Now().UTC().Add(base::Duration(-30 * base::Duration::Minute)).Format("2006-01-02T15:04:05Z07:00");
  // The error type converts to true on failure, so ASSERT_FALSE means that the write succeeded.
  ASSERT_FALSE(writeReleaseJSON(releaseBaselinePath(), base::RefOf(old)));
  auto kept = nodeReleaseBaseline(ctx, {});
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->Kept);
  EXPECT_EQ(kept->At, old.At);
  EXPECT_TRUE(kept->Text().starts_with("baseline      kept (still fresh \u2014 re-taking it after an update would "
                                       "measure the new version against itself), " + old.At));
  EXPECT_NE(nodeReleaseBaseline(ctx, {.MaxAgeMinutes = 20})->At, old.At);
  // The call above replaced the file with a new baseline, so the old one is put back before Force
  // is tried on it.
  ASSERT_FALSE(writeReleaseJSON(releaseBaselinePath(), base::RefOf(old)));
  EXPECT_FALSE(nodeReleaseBaseline(ctx, {.Force = true})->Kept);

  // Two runs of 10 and 12 successes add up; another baseline starts again.
  EXPECT_EQ(addExposure("t1", 10).Successes, 10);
  EXPECT_EQ(addExposure("t1", 12).Successes, 22);
  // A run without successes still counts as a run: the third for t1, with the total staying at 22.
  EXPECT_EQ(addExposure("t1", 0).Runs, 3);
  // The other baseline time drops the stored 22, so the sum is 4 and not 26.
  EXPECT_EQ(addExposure("t2", 4).Successes, 4);
  ASSERT_EQ(::stat(releaseExposurePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ReleaseGate, SurvivingSites) {
  kelvra::testing::ScopedRoot root;
  // b.test gets no record and so counts as deleted. The additional parentheses keep the
  // preprocessor from splitting the braced initializer at its comma.
  for (const char* n : {"a.test", "c.test"}) ASSERT_TRUE((state::Domain{.Name = n, .Account = "web1"}.Save()));
  ReleaseBaselineView b = picture();
  auto [alive, up] = survivingSites(b);
  EXPECT_EQ(alive, (std::vector<std::string>{"a.test", "c.test"}));
  EXPECT_EQ(up, 1) << "b.test was deleted; c.test did not answer then";
  // Without probes nobody can tell which sites were up, only how many. Two survivors and three up
  // give 2, so the count never exceeds the sites that remain.
  b.Probes.clear();
  b.SitesUp = 3;
  EXPECT_EQ(survivingSites(b).second, 2) << "without probes: the smaller of survivors and sites up";
}

// Walks through the check in its own order. At first both tools report trouble, and the broken
// package state wins over the lock holder. Only the first line of the dpkg output reaches the
// detail.
TEST(ReleaseGate, DpkgAuditThenTheFrontendLock) {
  kelvra::testing::ScopedRoot root;
  sys::StandIns bin;
  bin.Add("dpkg", "printf 'The following packages are only half configured:\\n foo\\n'");
  bin.Add("fuser", "echo ' 4242'");
  ReleaseGateCheck c = aptCheck();
  EXPECT_FALSE(c.OK);
  EXPECT_EQ(c.Detail, "dpkg --audit reports a broken package state: The following packages are only half configured:");
  EXPECT_EQ(c.Value, "broken");
  bin.Add("dpkg", "exit 0");
  EXPECT_TRUE(aptCheck().OK) << "no lock file: no holder asked";
  kelvra::testing::WriteFile(paths::At("/var/lib/dpkg/lock-frontend"), "");
  c = aptCheck();
  EXPECT_FALSE(c.OK);
  EXPECT_EQ(c.Detail, "another package operation still holds the dpkg lock");
  EXPECT_EQ(c.Value, "locked");
  // fuser exits with 1 and prints nothing when no process has the file open, which is the one
  // answer that means free.
  bin.Add("fuser", "exit 1");
  EXPECT_EQ(aptCheck().Detail, "no broken packages, no held lock");
  // A fuser that cannot answer leaves the lock unknown, never free.
  bin.Add("fuser", "echo 'fuser: cannot stat' >&2; exit 2");
  c = aptCheck();
  EXPECT_FALSE(c.OK);
  EXPECT_EQ(c.Value, "unknown");
  EXPECT_TRUE(c.Detail.starts_with("whether another package operation holds the dpkg lock could not be told: "))
      << c.Detail;
}

}  // namespace gate_test
}  // namespace kelvra::update
