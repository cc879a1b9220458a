// Test-bed operation of the agent: the signal state a child program starts
// with when the daemon runs it (the daemon ignores SIGPIPE and its
// connection threads block it; a child must see neither).
#include <string>

#include "opreg/registry.hpp"
#include "opreg/testbed.hpp"
#include "sys/run.hpp"

namespace kelvra::agent {

namespace {

struct NoParams {};
KV_RECORD(NoParams);

struct ChildSignals {
  std::string Status;
};
KV_RECORD(ChildSignals, KV_FIELD(Status, R"(json:"status")"));

base::Result<ChildSignals> childSignals(opreg::Ctx&, const NoParams&) {
  auto out = sys::Output("sh", {"-c", "grep -E '^Sig(Blk|Ign):' /proc/self/status"});
  if (out.err) return base::Fail(out.err);
  return ChildSignals{out.text};
}

void registerChildSignals() {
  opreg::Register<NoParams, ChildSignals>({.Name = "testbed.child.signals",
                                           .Summary = "The signal state of a child program",
                                           .Method = "GET",
                                           .Path = "/v1/testbed/child/signals"},
                                          childSignals);
}

const opreg::TestbedRegistration reg("agent", registerChildSignals);

}  // namespace

}  // namespace kelvra::agent
