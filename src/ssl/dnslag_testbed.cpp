// Test-bed operation "testbed ssl-dnslag": the resolver-lag decision for an
// order error of a given kind over names, as the machine's resolver and the
// zones' servers answer them, and the warning before the second order (its
// sleep only recorded). With --late, the clock jumps past the budget after
// the first name. Registered only with KELVCTL_TESTBED_CLI set.
#include <cstdlib>

#include "acme/problem.hpp"
#include "base/joined.hpp"
#include "opreg/registry.hpp"
#include "opreg/testbed.hpp"
#include "ssl/dnslag.hpp"
#include "textfmt/text.hpp"

namespace kelvra::ssl {

namespace {

struct LagParams {
  std::string Problem;
  std::string Names;
  bool Late = false;
};
KV_RECORD(LagParams,
          KV_FIELD(Problem, R"(json:"problem" cli:"problem" default:"nxdomain" enum:"nxdomain,timeout,dns,joined,ratelimited" doc:"The order's error")"),
          KV_FIELD(Names, R"(json:"names" cli:"names" doc:"Comma-separated names")"),
          KV_FIELD(Late, R"(json:"late,omitempty" cli:"late" doc:"Spend the budget on the first name")"));

struct LagResult {
  bool Retry = false;
  std::string Wait;
  std::string Detail;
  std::string Slept;
};
KV_RECORD(LagResult, KV_FIELD(Retry, R"(json:"retry")"), KV_FIELD(Wait, R"(json:"wait")"),
          KV_FIELD(Detail, R"(json:"detail")"), KV_FIELD(Slept, R"(json:"slept,omitempty")"));

base::Error problem(const std::string& type, const std::string& detail) {
  auto p = std::make_shared<acme::ProblemError>();
  p->Type = type;
  p->Detail = detail;
  p->Status = 400;
  return base::Error(p);
}

base::Error orderError(const std::string& kind) {
  const std::string conn = "urn:ietf:params:acme:error:connection";
  if (kind == "timeout") return problem(conn, "Timeout during connect (likely firewall problem)");
  if (kind == "dns") return problem("urn:ietf:params:acme:error:dns", "DNS problem: SERVFAIL looking up A");
  if (kind == "joined")
    return base::Join({problem(conn, "Timeout during connect"), problem(conn, "DNS problem: NXDOMAIN looking up A")});
  if (kind == "ratelimited") {
    auto p = std::make_shared<acme::RateLimitedError>();
    p->Type = "urn:ietf:params:acme:error:rateLimited";
    p->Status = 429;
    return base::Error(p);
  }
  return problem(conn, "DNS problem: NXDOMAIN looking up A for the name");
}

base::Result<LagResult> lag(opreg::Ctx& c, const LagParams& p) {
  base::Time t0 = base::Time::Now();
  int readings = 0;
  std::string slept;
  setDNSLagClockForTesting(
      [&] {
        // The deadline, the check before the first name, then later ones.
        return ++readings > 2 && p.Late ? t0.Add(base::Duration(31 * base::Duration::Second)) : t0;
      },
      [&](base::Duration d) { slept = d.String(); });
  std::vector<std::string> names = textfmt::splitList(p.Names);
  dnsLagDecision d = dnsLagRetry(orderError(p.Problem), names);
  if (d.Retry) waitForDNSLag(c, names.front(), d.Wait, d.Detail);
  setDNSLagClockForTesting(nullptr, nullptr);
  return LagResult{d.Retry, d.Wait.String(), d.Detail, slept};
}

void registerLagOps() {
  if (const char* on = std::getenv("KELVCTL_TESTBED_CLI"); !on || !*on) return;
  opreg::Register<LagParams, LagResult>(
      {.Name = "testbed.ssl.dnslag", .Summary = "Decide about a second order after a resolution failure",
       .Method = "GET", .Path = "/v1/testbed/ssl/dnslag", .CLI = "testbed ssl-dnslag"},
      lag);
}

const opreg::TestbedRegistration dnsLagReg("ssl-dnslag", registerLagOps);

}  // namespace

}  // namespace kelvra::ssl
