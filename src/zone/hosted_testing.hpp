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
#include "opreg/ctx.hpp"
#include "testsupport/testsupport.hpp"
#include "zone/provider.hpp"

namespace kelvra::zone::testing {

class HostedNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kelvra::testing::WriteFile(paths::Etc() + "/node.yaml", "hostname: node1.example.net\nroles: [web]\n");
    hostedFactory() = [this](const dns::Credential& c) -> std::unique_ptr<dns::Provider> {
      tokens.push_back(c.Token);
      return dns::NewCloudflare(c.Token, c.AccountID, "http://cf.invalid/client/v4", fake.transport());
    };
    ctx.Log = [this](const std::string& l) { logs.push_back(l); };
    ctx.Warn = [this](const std::string& l) { warnings.push_back(l); };
  }
  void TearDown() override { hostedFactory() = nullptr; }

  kelvra::testing::ScopedRoot root;
  dns::testing::FakeCF fake;
  std::vector<std::string> tokens, logs, warnings;  // tokens: one per backend built
  opreg::Ctx ctx;
};

}  // namespace kelvra::zone::testing
