// Test-bed operations for the package layer, so the bed suite asks the bed's
// real dpkg, apt-get and apt-mark through the library itself: the answers of
// the dpkg and hold readers for some names, the product packages' holds, and
// an apt-get simulation. Registered only with KELVCTL_TESTBED_CLI set.
#include <cstdlib>

#include "opreg/registry.hpp"
#include "opreg/testbed.hpp"
#include "textfmt/text.hpp"
#include "base/paths.hpp"
#include "state/node.hpp"
#include "sys/files.hpp"
#include "update/chain.hpp"
#include "update/gate.hpp"
#include "update/origins.hpp"
#include "update/packages.hpp"
#include "update/repo.hpp"
#include "update/trust.hpp"
#include "update/verify.hpp"

namespace kelvra::update {

namespace {

struct NamesParams {
  std::string Names;
};
KV_RECORD(NamesParams, KV_FIELD(Names, R"(json:"names" cli:"names" doc:"Comma-separated names or patterns")"));

struct Answers {
  std::vector<std::string> Lines;
  std::string Text() const { return textfmt::Join(Lines, "\n"); }
};
KV_RECORD(Answers, KV_FIELD(Lines, R"(json:"lines")"));

std::string joined(const std::vector<std::string>& list) { return textfmt::Join(list, "|"); }

base::Result<Answers> readers(opreg::Ctx&, const NamesParams& p) {
  const std::vector<std::string> names = textfmt::splitList(p.Names);
  Answers a;
  a.Lines.push_back("installed: " + joined(*installedPackages(names)));
  a.Lines.push_back("unfinished: " + joined(unfinishedPackages(names)));
  for (const std::string& n : names) a.Lines.push_back("exact " + n + ": " + (packageInstalled(n) ? "yes" : "no"));
  a.Lines.push_back("holds: " + joined(kelvraHolds()));
  return a;
}

base::Result<Answers> hold(opreg::Ctx&, const NamesParams&) {
  Answers a;
  opreg::Ctx ctx{.Log = [&](const std::string& line) { a.Lines.push_back("log: " + line); }};
  if (base::Error err = holdKelvraPackages(&ctx)) return base::Fail(err);
  a.Lines.push_back("holds: " + joined(kelvraHolds()));
  return a;
}

base::Result<Answers> simulate(opreg::Ctx&, const NamesParams& p) {
  auto removed = simulateRemoval(textfmt::splitList(p.Names));
  if (!removed) return base::Fail(removed.error());
  return Answers{{"removals: " + joined(*removed)}};
}

struct InstallParams {
  std::string Names, Reason;
  bool AllowDowngrade = false;
};
KV_RECORD(InstallParams, KV_FIELD(Names, R"(json:"names" cli:"names" doc:"Comma-separated name=version targets")"),
          KV_FIELD(Reason, R"(json:"reason" cli:"reason" doc:"Why a downgrade is allowed")"),
          KV_FIELD(AllowDowngrade, R"(json:"allow_downgrade" cli:"allow-downgrade" doc:"Allow a downgrade")"));

// What a node update does around the verified install, in small: the
// product's apt source and the component pin from node.yaml, apt's lists,
// the channel's freshness, the simulation of the install, the verified
// install and the saved trust state. The log lines and the outcome are the
// answer; a failure is the operation's error.
base::Result<Answers> install(opreg::Ctx&, const InstallParams& p) {
  Answers a;
  opreg::Ctx ctx{.Actor = "testbed", .Log = [&](const std::string& line) { a.Lines.push_back("log: " + line); },
                 .Warn = [&](const std::string& line) { a.Lines.push_back("warn: " + line); }};
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  const std::string channel = node->Updates.ChannelName();
  sys::ChangeResult src = sys::WriteFileIfChanged(paths::At("/etc/apt/sources.list.d/kelvra.sources"),
                                                  Source(node->Updates, channel), 0644);
  if (src.err) return base::Fail(src.err);
  if (base::Error err = ensureComponentPin(&ctx, *node)) return base::Fail(err);
  if (base::Error err = sys::RunQ("apt-get", {"update", "-qq"})) return base::Fail(err);
  auto lock = LockUpdateTrust();
  if (!lock) return base::Fail(lock.error());
  auto rt = loadRepoTrust();
  if (!rt) return base::Fail(rt.error());
  checkChannelFreshness(&ctx, *rt, channel);
  std::vector<std::string> args = {"install", "-y", "--allow-change-held-packages", "--allow-downgrades"};
  for (const std::string& n : textfmt::splitList(p.Names)) args.push_back(n);
  std::vector<std::string> sim = {"-s"};
  sim.insert(sim.end(), args.begin(), args.end());
  sys::Captured planned = aptOutput(sim);
  if (planned.err) return base::Fail(planned.err);
  base::Error err = verifiedAptInstall(&ctx, *rt, args, parseAptChanges(planned.text), p.AllowDowngrade, ctx.Actor,
                                       p.Reason);
  if (base::Error saved = rt->trust.Save()) return base::Fail(saved);
  if (err) return base::Fail(err);
  a.Lines.push_back("installed");
  return a;
}

void registerUpdateTestOps() {
  if (const char* on = std::getenv("KELVCTL_TESTBED_CLI"); !on || !*on) return;
  // A bed's error logs are quiet: a release baseline watches them for a
  // second instead of 15.
  setReleaseErrorWindowForTesting(base::Duration(base::Duration::Second));
  opreg::Register<NamesParams, Answers>({.Name = "testbed.packages.read", .Summary = "Ask the dpkg and hold readers",
                                         .Method = "GET", .Path = "/v1/testbed/packages/read",
                                         .CLI = "testbed packages-read"},
                                        readers);
  opreg::Register<NamesParams, Answers>({.Name = "testbed.packages.hold", .Summary = "Hold the product packages",
                                         .Method = "POST", .Path = "/v1/testbed/packages/hold",
                                         .CLI = "testbed packages-hold", .Mutates = true},
                                        hold);
  opreg::Register<NamesParams, Answers>({.Name = "testbed.packages.simulate",
                                         .Summary = "Simulate an apt-get removal", .Method = "GET",
                                         .Path = "/v1/testbed/packages/simulate", .CLI = "testbed packages-simulate"},
                                        simulate);
  opreg::Register<InstallParams, Answers>({.Name = "testbed.update.install",
                                           .Summary = "Install product packages through the verified install",
                                           .Method = "POST", .Path = "/v1/testbed/update/install",
                                           .CLI = "testbed update-install", .Mutates = true},
                                          install);
}

const opreg::TestbedRegistration reg("update", registerUpdateTestOps);

}  // namespace

}  // namespace kelvra::update
