// The handler guard's script: each document root with the handlers of its
// sites, every name a Lua literal no byte of it can end.
#include "web/php_guard.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/paths.hpp"
#include "sys/account.hpp"
#include "testsupport/testsupport.hpp"
#include "web/golden_testing.hpp"

namespace kelvra::web {
namespace {

state::Domain site(std::string name, std::string account, std::string docroot = "") {
  state::Domain d;
  d.Name = std::move(name);
  d.Account = std::move(account);
  d.PHP = "82";
  d.DocrootPath = std::move(docroot);
  return d;
}

TEST(PHPGuard, LuaLiteralsEscapeEveryByteThatCouldEndThem) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"/home/ali/domains/ali.test/public_html", "\"/home/ali/domains/ali.test/public_html\""},
      {"proxy:unix:/run/kelvra/php/ali-82.sock|fcgi://localhost",
       "\"proxy:unix:/run/kelvra/php/ali-82.sock|fcgi://localhost\""},
      // What would end the literal or the table, or start a comment.
      {"a\"]]\n--\\ b", "\"a\\034\\093\\093\\010--\\092\\032b\""},
      {std::string("\0\xff", 2), "\"\\000\\255\""},
  };
  for (const Case& c : cases) EXPECT_EQ(luaQuoted(c.in), c.out) << c.in;
}

// Two accounts, a site with a pool of its own sharing its document root with
// a sibling, a site whose account is gone, and a document root with bytes Lua
// would read as code.
TEST(PHPGuard, EachDocumentRootNamesTheHandlersOfItsOwnSites) {
  testing::ScopedRoot root;
  AccountTable table;
  for (const char* name : {"ali", "bob"}) table[name].Username = name;
  state::Domain own = site("shop.ali.test", "ali", "/home/ali/domains/ali.test/public_html");
  own.PHPOverrides["memory_limit"] = "512M";
  const Sites sites = {
      site("ali.test", "ali"),
      own,
      site("bob.test", "bob"),
      site("gone.test", "carol"),
      site("odd.test", "bob", "/home/bob/x\"] = {}; os.exit() --"),
  };
  EXPECT_EQ(phpHandlerOf(sites[0]), "proxy:unix:/run/kelvra/php/ali-82.sock|fcgi://localhost");
  EXPECT_EQ(phpHandlerOf(own), "proxy:unix:/run/kelvra/php/ali.shop.ali.test-82.sock|fcgi://localhost");

  state::NodeState node;
  node.Webserver = "apache";
  sys::ChangeResult r = renderPHPGuard(node, sites, table);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_TRUE(r.changed);
  const std::string text = testing::ReadFile(paths::At(kPHPGuardPath));
  compareGolden("guard", "php-guard.lua", text);
  EXPECT_EQ(text.find("carol"), std::string::npos);
  EXPECT_EQ(text.find("os.exit()"), std::string::npos) << "the hostile root is one literal";
  EXPECT_FALSE(renderPHPGuard(node, sites, table).changed);
  struct stat st{};
  ASSERT_EQ(::stat(paths::At(kPHPGuardPath).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(static_cast<int>(st.st_gid), *sys::groupID("www-data"));
}

}  // namespace
}  // namespace kelvra::web
