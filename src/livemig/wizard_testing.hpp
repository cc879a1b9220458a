// Test-only: a migration of web1 with FTP credentials sealed in a temporary
// node root, for the wizard's operations; its context logs into `logged`
// and `warned`.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "livemig/record.hpp"
#include "livemig/vault.hpp"
#include "opreg/ctx.hpp"
#include "state/account.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::livemig {

class SealedMigration : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE((state::Account{.Username = "web1", .Type = "user", .State = "active"}.Save()));
    auto m = CreateLiveMigration("web1");
    ASSERT_TRUE(m) << m.error().Message();
    id = m->ID;
    creds.FTP = liveFTPCredential{.Host = "ftp.old.test", .User = "old", .Password = "ftp-secret-1"};
    ASSERT_TRUE(sealCredentials(id, creds));
    ctx.Actor = "tester";
    ctx.Log = [this](const std::string& l) { logged.push_back(l); };
    ctx.Warn = [this](const std::string& l) { warned.push_back(l); };
  }
  void change(const std::function<void(LiveMigration&)>& fn) {
    ASSERT_TRUE(changeLiveMigration(id, [&](LiveMigration& m) -> base::Result<void> {
      fn(m);
      return base::Ok();
    }));
  }
  LiveMigration record() { return *LoadLiveMigration(id); }

  kelvra::testing::ScopedRoot root;
  std::string id;
  liveCredentials creds;
  opreg::Ctx ctx;
  std::vector<std::string> logged, warned;
};

}  // namespace kelvra::livemig
