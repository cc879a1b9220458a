// Test-bed operations for the package layer, so the bed suite asks the bed's
// real dpkg, apt-get and apt-mark through the library itself: the answers of
// the dpkg and hold readers for some names, the product packages' holds, and
// an apt-get simulation. Registered only with KELVCTL_TESTBED_CLI set.
#include <cstdlib>

#include "opreg/registry.hpp"
#include "opreg/testbed.hpp"
#include "textfmt/text.hpp"
#include "update/packages.hpp"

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

void registerUpdateTestOps() {
  if (const char* on = std::getenv("KELVCTL_TESTBED_CLI"); !on || !*on) return;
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
}

const opreg::TestbedRegistration reg("update", registerUpdateTestOps);

}  // namespace

}  // namespace kelvra::update
