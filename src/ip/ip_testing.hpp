// The frame of the ip operation tests: the registry holding the operations
// under test, a counting step in place of the node-wide reconcile, reverse
// names answered from a table through the query seam (one resolver in
// resolv.conf), and a zone layer that has no DNS, so every DNS follow-up
// ends in its warning. Records live under a private root.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/paths.hpp"
#include "ip/dns_follow.hpp"
#include "ip/ptr.hpp"
#include "lifecycle/reconcile.hpp"
#include "opreg/ctx.hpp"
#include "opreg/registry.hpp"
#include "opreg/registry_testing.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::ip {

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
    reconciles() = 0;
    saved_recurse = recurse;
    recurse = [this](std::string_view, std::string_view name, std::string_view type) {
      lookups++;
      auto it = answers.find(std::string(type) + " " + std::string(name));
      return it == answers.end() ? std::vector<Answer>{} : it->second;
    };
    saved_layer = zoneLayer();
    zoneLayer().surface = [this]() -> base::Result<std::pair<state::NodeState, state::DNSState>> {
      follow.push_back("surface");
      return base::Fail(base::New("no dns here"));
    };
    ctx.Log = [this](const std::string& l) { lines.push_back(l); };
    ctx.Warn = [this](const std::string& l) { lines.push_back("W " + l); };
    testing::WriteFile(paths::At("/etc/resolv.conf"), "nameserver 192.0.2.53\n");
  }
  void TearDown() override {
    recurse = saved_recurse;
    zoneLayer() = saved_layer;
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
  std::vector<std::string> lines, follow;
  int lookups = 0;
  opreg::Ctx ctx;

 private:
  void (*register_)();
  std::function<std::vector<Answer>(std::string_view, std::string_view, std::string_view)> saved_recurse;
  ZoneLayer saved_layer;
};

}  // namespace kelvra::ip
