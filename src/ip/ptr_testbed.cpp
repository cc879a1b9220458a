// Test-bed operation: the reverse-name check of one address through the
// machine's resolvers, so a bed test can serve the zones from a real DNS
// server. Registered only with KELVCTL_TESTBED_CLI set.
#include <cstdlib>

#include "ip/ptr.hpp"
#include "opreg/registry.hpp"
#include "opreg/testbed.hpp"

namespace kelvra::ip {
namespace {

struct PTRParams {
  std::string Address;
};
KV_RECORD(PTRParams, KV_FIELD(Address, R"(json:"address" arg:"1" doc:"Address to look up")"));

struct PTRResult {
  std::vector<std::string> Resolvers;
  std::string Name;
};
KV_RECORD(PTRResult, KV_FIELD(Resolvers, R"(json:"resolvers")"), KV_FIELD(Name, R"(json:"name")"));

base::Result<PTRResult> lookup(opreg::Ctx&, const PTRParams& p) { return PTRResult{nodeResolvers(), reverseName(p.Address)}; }

void registerIPTestOps() {
  if (const char* on = std::getenv("KELVCTL_TESTBED_CLI"); !on || !*on) return;
  opreg::Register<PTRParams, PTRResult>({.Name = "testbed.ip.ptr", .Summary = "Check one address's reverse name",
                                         .Method = "GET", .Path = "/v1/testbed/ip/ptr", .CLI = "testbed ip-ptr"},
                                        lookup);
}

const opreg::TestbedRegistration reg("ip", registerIPTestOps);

}  // namespace
}  // namespace kelvra::ip
