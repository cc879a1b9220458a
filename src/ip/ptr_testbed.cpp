// Test-bed operations: the reverse-name check of one address through the
// machine's resolvers, so a bed test can serve the zones from a real DNS
// server; and the network step of the reconcile alone on the node record, so
// a bed test can apply netplan for real without the rest of the reconcile.
// Registered only with KELVCTL_TESTBED_CLI set.
#include <cstdlib>

#include "ip/netplan.hpp"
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

struct NetworkParams {
  int64_t RollbackSeconds = 0;
};
KV_RECORD(NetworkParams, KV_FIELD(RollbackSeconds, R"~(json:"rollback_seconds" cli:"rollback-seconds" doc:"The rollback timer's delay in seconds in place of the node's own (0: its own)")~"));
struct NetworkResult {
  bool Applied = true;
};
KV_RECORD(NetworkResult, KV_FIELD(Applied, R"(json:"applied")"));

base::Result<NetworkResult> network(opreg::Ctx& ctx, const NetworkParams& p) {
  SetNetplanRollbackSecondsForTesting(p.RollbackSeconds);
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  if (base::Error e = reconcileNetwork(ctx, *node)) return base::Fail(e);
  return NetworkResult{};
}

void registerIPTestOps() {
  if (const char* on = std::getenv("KELVCTL_TESTBED_CLI"); !on || !*on) return;
  opreg::Register<PTRParams, PTRResult>({.Name = "testbed.ip.ptr", .Summary = "Check one address's reverse name",
                                         .Method = "GET", .Path = "/v1/testbed/ip/ptr", .CLI = "testbed ip-ptr"},
                                        lookup);
  opreg::Register<NetworkParams, NetworkResult>({.Name = "testbed.ip.network",
                                                 .Summary = "Run the network step of the reconcile alone",
                                                 .Method = "POST", .Path = "/v1/testbed/ip/network",
                                                 .CLI = "testbed ip-network", .Mutates = true},
                                                network);
}

const opreg::TestbedRegistration reg("ip", registerIPTestOps);

}  // namespace
}  // namespace kelvra::ip
