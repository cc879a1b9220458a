// Test-bed operation: dnsStoreEnsure on the node record on disk, so tests in
// the daemon test bed run the DNS backend's node-store road against the
// real PostgreSQL cluster and its packaged gpgsql schema. Registered only
// with KELVCTL_TESTBED_CLI set, like the other command-line test operations.
#include <cstdlib>

#include "dns/role.hpp"
#include "opreg/registry.hpp"
#include "opreg/testbed.hpp"

namespace kelvra::dns {

namespace {

struct StoreEnsureParams {
  std::string Note;
};
KV_RECORD(StoreEnsureParams, KV_FIELD(Note, R"(json:"note,omitempty" cli:"note" doc:"Free text, ignored")"));

struct StoreEnsureResult {
  std::string Result;
};
KV_RECORD(StoreEnsureResult, KV_FIELD(Result, R"(json:"result")"));

void registerDNSTestOps() {
  if (const char* on = std::getenv("KELVCTL_TESTBED_CLI"); !on || !*on) return;
  opreg::Register<StoreEnsureParams, StoreEnsureResult>(
      {.Name = "testbed.dns.store", .Summary = "Ensure the DNS backend in the node store", .Method = "POST",
       .Path = "/v1/testbed/dns/store", .CLI = "testbed dns-store", .Mutates = true},
      [](opreg::Ctx& c, const StoreEnsureParams&) -> base::Result<StoreEnsureResult> {
        if (base::Error err = dnsDBEnsure(c)) return base::Fail(err);
        return StoreEnsureResult{dnsStorePG() ? "postgres" : "customer-engine"};
      });
}

const opreg::TestbedRegistration reg("dns", registerDNSTestOps);

}  // namespace

}  // namespace kelvra::dns
