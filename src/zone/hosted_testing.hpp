// Test-only: a node in a private root whose hosted backend is the real
// client over the in-process provider stand-in. Never included by shipped
// code.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/paths.hpp"
#include "dns/cffake_testing.hpp"
#include "dns/cloudflare.hpp"
#include "dns/credentials.hpp"
#include "state/dns.hpp"
#include "opreg/ctx.hpp"
#include "testsupport/testsupport.hpp"
#include "zone/provider.hpp"

namespace kelvra::zone::testing {

// While it lives, every hosted backend is the real client over `fake`.
struct HostedStandIn {
  HostedStandIn() {
    hostedFactory() = [this](const dns::Credential& c) -> std::unique_ptr<dns::Provider> {
      tokens.push_back(c.Token);
      return dns::NewCloudflare(c.Token, c.AccountID, "http://cf.invalid/client/v4", fake.transport());
    };
  }
  ~HostedStandIn() { hostedFactory() = nullptr; }
  HostedStandIn(const HostedStandIn&) = delete;
  HostedStandIn& operator=(const HostedStandIn&) = delete;

  // Puts `zone` on the stand-in, bound to it (a binding of `provider`, empty
  // for one that inherits its backend) with the node's default credential;
  // records as the provider lists them, e.g.
  // {"type":"A","name":"shop.test","content":"192.0.2.1","ttl":300}.
  dns::testing::FakeCF::FakeZone& boundZone(const std::string& zone, const std::vector<std::string>& records,
                                            const std::string& provider = "cloudflare") {
    EXPECT_TRUE(dns::Store().Put("default", "cloudflare", "tok", "", "", ""));
    EXPECT_TRUE(state::DNSZone({.Zone = zone, .Provider = provider}).Save());
    auto& z = fake.addZone(zone);
    for (const std::string& r : records) fake.addRecord(z, r);
    return z;
  }
  // The records of that name and type, each "<ttl> <content>", joined by
  // ", "; "none" without any.
  std::string records(const std::string& name, const std::string& type) const {
    std::string out;
    for (const auto& [id, z] : fake.zones)
      for (const base::Node& r : z.records)
        if (r.Find("name")->text == name && r.Find("type")->text == type)
          out += (out.empty() ? "" : ", ") + r.Find("ttl")->text + " " + r.Find("content")->text;
    return out.empty() ? "none" : out;
  }
  // Record batches written.
  int writes() const { return fake.count("POST /zones/"); }

  dns::testing::FakeCF fake;
  std::vector<std::string> tokens;  // one per backend built
};

class HostedNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kelvra::testing::WriteFile(paths::Etc() + "/node.yaml", "hostname: node1.example.net\nroles: [web]\n");
    ctx.Log = [this](const std::string& l) { logs.push_back(l); };
    ctx.Warn = [this](const std::string& l) { warnings.push_back(l); };
  }

  kelvra::testing::ScopedRoot root;
  HostedStandIn hosted;
  dns::testing::FakeCF& fake = hosted.fake;
  std::vector<std::string>& tokens = hosted.tokens;
  std::vector<std::string> logs, warnings;
  opreg::Ctx ctx;
};

}  // namespace kelvra::zone::testing
