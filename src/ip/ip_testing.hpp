// The frame of the ip operation tests: the registry holding the operations
// under test, a counting step in place of the node-wide reconcile, reverse
// names answered from a table through the query seam (one resolver in
// resolv.conf), and the zone subsystem's own choice of backends with the
// hosted provider's stand-in behind it (a hosted DNS provider cannot run
// here): a node with neither the dns role nor a zone on the stand-in, so
// every DNS follow-up ends in its warning until a test puts a zone there.
// Records live under a private root.
#pragma once

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/paths.hpp"
#include "ip/dns_follow.hpp"
#include "ip/ptr.hpp"
#include "lifecycle/reconcile.hpp"
#include "opreg/ctx.hpp"
#include "opreg/registry.hpp"
#include "opreg/registry_testing.hpp"
#include "lifecycle/reconcile_testing.hpp"
#include "testsupport/testsupport.hpp"
#include "zone/hosted_testing.hpp"

namespace kelvra::ip {

// Runs a shell script quietly; its exit status.
inline int sh(const std::string& script) { return std::system(("{ " + script + "; } >/dev/null 2>&1").c_str()); }

// Moves the calling thread (the one that runs the tests) into a network
// namespace of its own with k0 (192.0.2.10/24, 2001:db8::10/64) and both
// default routes. Empty when done; else why not.
inline std::string ownNetwork() {
  static const std::string why = []() -> std::string {
    if (::geteuid() != 0) return "needs root for a network namespace";
    if (::unshare(CLONE_NEWNET) != 0) return "unshare(CLONE_NEWNET) refused";
    if (sh("ip link set lo up && ip link add k0 type veth peer name k1 && ip link set k1 up && ip link set k0 up && "
           "ip addr add 192.0.2.10/24 dev k0 && ip -6 addr add 2001:db8::10/64 dev k0 nodad") != 0)
      return "could not set up the veth pair";
    return "";
  }();
  return why;
}

class IPOpsTest : public ::testing::Test {
 protected:
  explicit IPOpsTest(void (*registerOps)()) : register_(registerOps) {}

  void SetUp() override {
    opreg::ResetRegistryForTesting();
    register_();
    lifecycle::SetStep(lifecycle::Step::Network, [](lifecycle::ReconcileInput&) {
      reconciles()++;
      return base::Error{};
    });
    testing::FillReconcileSteps();
    reconciles() = 0;
    saved_recurse = recurse;
    recurse = [this](std::string_view, std::string_view name, std::string_view type) {
      lookups++;
      auto it = answers.find(std::string(type) + " " + std::string(name));
      return it == answers.end() ? std::vector<Answer>{} : it->second;
    };
    ctx.Log = [this](const std::string& l) { lines.push_back(l); };
    ctx.Warn = [this](const std::string& l) { lines.push_back("W " + l); };
    testing::WriteFile(paths::At("/etc/resolv.conf"), "nameserver 192.0.2.53\n");
  }
  void TearDown() override {
    recurse = saved_recurse;
    lifecycle::SetStep(lifecycle::Step::Network, nullptr);
    opreg::ResetRegistryForTesting();
  }
  static int& reconciles() {
    static int n = 0;
    return n;
  }
  template <class R, class P>
  base::Result<R> Call(const std::string& op, const P& params) {
    auto r = opreg::Lookup(op)->Invoke(ctx, base::Any::Of(params));
    if (!r) return base::Fail(r.error());
    return *r->template Get<R>();
  }

  testing::ScopedRoot root;
  // "PTR 10.113.0.203.in-addr.arpa." -> the answer section.
  std::map<std::string, std::vector<Answer>> answers = {
      {"PTR 10.113.0.203.in-addr.arpa.", {{"PTR", "ten.example.test."}}},
      {"A ten.example.test", {{"A", "203.0.113.10"}}},
  };
  zone::testing::HostedStandIn hosted;
  std::vector<std::string> lines;
  int lookups = 0;
  opreg::Ctx ctx;

 private:
  void (*register_)();
  std::function<std::vector<Answer>(std::string_view, std::string_view, std::string_view)> saved_recurse;
};

}  // namespace kelvra::ip
