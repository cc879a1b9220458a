// The WordPress registry's least reading and the account scope of a caller.
#include "wp/registry.hpp"

#include <gtest/gtest.h>

#include "base/paths.hpp"
#include "opreg/failure.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::wp {
namespace {

std::string failure(const base::Error& err) {
  const opreg::Failure* f = base::As<opreg::Failure>(err);
  return f ? f->Code + "/" + f->Field + ": " + f->Message : "plain: " + err.Message();
}

TEST(WPRegistry, MissingEmptyAndUnreadable) {
  testing::ScopedRoot root;
  auto none = LoadWPRegistry();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Sites.empty());
  testing::WriteFile(paths::At("/var/lib/kelvra/wp/registry.json"),
                     R"({"_note":"x","sites":{"a":{"domain":"a.example","path":"blog","extra":1}}})");
  auto reg = LoadWPRegistry();
  ASSERT_TRUE(reg) << reg.error().Message();
  EXPECT_EQ(reg->Sites.at("a").ID, "a");
  EXPECT_EQ(reg->Sites.at("a").Path, "blog");
  testing::WriteFile(paths::At("/var/lib/kelvra/wp/registry.json"), "{");
  EXPECT_NE(LoadWPRegistry().error().Message().find("is unreadable ("), std::string::npos);

  testing::WriteFile(paths::At("/srv/wp/wp-includes/version.php"), "<?php\n$wp_version = '6.5.2';\n");
  EXPECT_EQ(wpVersionAt("/srv/wp"), std::make_pair(std::string("6.5.2"), true));
  testing::WriteFile(paths::At("/srv/odd/wp-includes/version.php"), "<?php\n");
  EXPECT_EQ(wpVersionAt("/srv/odd"), std::make_pair(std::string(""), true));
  EXPECT_EQ(wpVersionAt("/srv/none"), std::make_pair(std::string(""), false));
}

TEST(WPScope, WhomACallerActsFor) {
  testing::ScopedRoot root;
  auto account = [](const std::string& name, const std::string& type, const std::string& owner) {
    testing::WriteFile(paths::At("/etc/kelvra/accounts/" + name + ".yaml"),
                       "username: " + name + "\ntype: " + type + "\nowner: " + owner +
                           "\nstate: active\ncreated_at: \"2026-01-01T00:00:00Z\"\n");
  };
  account("res", "reseller", "");
  account("kid", "user", "res");
  account("bob", "user", "");
  struct Case {
    std::string actor, account, want;
  } cases[] = {
      {"admin", " carol ", "carol"},
      {"panel", "", ""},
      {"user:bob", "", "bob"},
      {"user:bob", "bob", "bob"},
      {"user:bob", "kid", "not_found/account: there is no WordPress site here that belongs to kid"},
      {"user:res", "kid", "kid"},
      {"user:res", "bob", "not_found/account: there is no WordPress site here that belongs to bob"},
      {"user:ghost", "kid", "forbidden/account: ghost is not a hosting account on this node"},
  };
  for (const Case& c : cases) {
    opreg::Ctx ctx;
    ctx.Actor = c.actor;
    auto r = wpScopeAccount(ctx, c.account);
    EXPECT_EQ(r ? *r : failure(r.error()), c.want) << c.actor << " " << c.account;
  }
}

}  // namespace
}  // namespace kelvra::wp
