// The protected-folder operations in a temporary root, as the administrator
// and as account users (the actor "user:<name>" the account socket gives):
// folders, realms, logins, generated passwords and the password files.
#include "web/protect_ops.hpp"

#include <gtest/gtest.h>

#include "base/paths.hpp"
#include "opreg/failure.hpp"
#include "testsupport/failure_text.hpp"
#include "state/protected.hpp"
#include "lifecycle/reconcile_testing.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::web {
namespace {

using kelvra::testing::failureOrPlain;

// Calls the operations directly, with no socket or task in between, and checks the returned record
// or failure, the log and warning lines, and the password file on disk. SetUp writes a node file,
// two websites and three accounts before each test. Within a test the calls build on each other: a
// folder has to be added before its duplicate, its logins or its removal can be tried.
class ProtectOps : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::FillReconcileSteps();
    testing::WriteFile(paths::At("/etc/kelvra/node.yaml"), "hostname: h\nwebserver: nginx\n");
    for (const auto& [name, account] : {std::pair{"shop.example", "bob"}, std::pair{"kid.example", "kid"}})
      testing::WriteFile(paths::At(std::string("/etc/kelvra/domains/") + name + ".yaml"),
                         std::string("name: ") + name + "\naccount: " + account +
                             "\nphp: \"84\"\nssl: false\ncreated_at: \"2026-01-01T00:00:00Z\"\n");
    // bob stands alone, kid is owned by the reseller res, and res has no website of its own; the
    // ownership test needs all three.
    for (const auto& [name, type, owner] : {std::tuple{"bob", "user", ""}, std::tuple{"res", "reseller", ""},
                                            std::tuple{"kid", "user", "res"}}) {
      testing::WriteFile(paths::At(std::string("/etc/kelvra/accounts/") + name + ".yaml"),
                         std::string("username: ") + name + "\ntype: " + type + "\nowner: " + owner +
                             "\nstate: active\ncreated_at: \"2026-01-01T00:00:00Z\"\n");
      testing::WriteFile(paths::At(std::string("/home/") + name + "/.keep"), "");
    }
    ctx_.Log = [this](const std::string& l) { logs_.push_back(l); };
    ctx_.Warn = [this](const std::string& l) { warns_.push_back(l); };
  }
  // Text of one password file of bob's shop.example. Its location follows from the website's name,
  // its account and the folder path; callers pass the normalised path, such as /admin.
  std::string file(const std::string& path) {
    state::Domain d{.Name = "shop.example", .Account = "bob"};
    return testing::ReadFile(paths::At(d.HtpasswdPath({.Path = path})));
  }
  testing::ScopedRoot root_;
  opreg::Ctx ctx_;
  std::vector<std::string> logs_, warns_;
};

TEST_F(ProtectOps, FoldersPathsAndRealms) {
  // A blank path stands for the whole site: it is stored as / and shown as shop.example/.
  auto whole = protectAdd(ctx_, {.Domain = "shop.example", .Path = ""});
  ASSERT_TRUE(whole) << failureOrPlain(whole.error());
  EXPECT_EQ(whole->Text(), "shop.example/ asks for a password");
  EXPECT_EQ(whole->User, "");
  EXPECT_EQ(whole->Password, "");
  EXPECT_EQ(warns_.back(), "[kelvra] shop.example/ has no logins yet, so nobody can get in.\n"
                           "         Add one with: kelvctl domain protect grant shop.example / <login>");
  // Blanks are trimmed, a leading slash is added and the trailing one dropped, so "  admin/ " is
  // stored as /admin; messages put the slash back at the end. A password without a login is no
  // error.
  ASSERT_TRUE(protectAdd(ctx_, {.Domain = "shop.example", .Path = "  admin/ ", .Password = "ignored without a user"}));
  EXPECT_EQ(logs_.back(), "shop.example/admin/ asks for a password");

  // The first two rows meet the /admin added above. The second also has a bad realm, yet the
  // duplicate is what gets reported. The realm rows use paths not yet protected, so that only the
  // realm can refuse them.
  struct Case {
    ProtectAddParams p;
    std::string want;
  } cases[] = {
      {{.Path = "/admin"}, "protected_exists/path: /admin of shop.example already asks for a password; add a login to it instead"},
      {{.Path = "/admin", .Realm = "say \"hi\""}, "protected_exists/path: /admin of shop.example already asks"},
      {{.Path = "/a\t\"b"}, "invalid_parameter/path: a folder path may not contain control characters"},
      {{.Path = "/a/../b"}, "invalid_parameter/path: a folder path may not step above the document root"},
      {{.Path = "/r1", .Realm = "say \"hi\""}, "invalid_parameter/realm: a realm may not contain a quote, a backslash"},
      {{.Path = "/r2", .Realm = "end\\"}, "invalid_parameter/realm: a realm may not contain a quote, a backslash"},
      {{.Path = "/r3", .Realm = "$host"}, "invalid_parameter/realm: a realm may not contain a quote, a backslash"},
      {{.Path = "/r4", .Realm = "bell\x07"}, "invalid_parameter/realm: a realm may not contain a quote, a backslash"},
  };
  for (Case& c : cases) {
    c.p.Domain = "shop.example";
    auto r = protectAdd(ctx_, c.p);
    ASSERT_FALSE(r) << c.p.Path;
    EXPECT_TRUE(failureOrPlain(r.error()).starts_with(c.want)) << failureOrPlain(r.error());
  }
  // Three dots are an ordinary directory name, unlike the two dots refused above. The realm loses
  // its outer blanks.
  ASSERT_TRUE(protectAdd(ctx_, {.Domain = "shop.example", .Path = "/a/.../b", .Realm = "  Staff only  "}));
  auto list = protectList(ctx_, {});
  ASSERT_TRUE(list);
  std::vector<std::string> order;
  for (const auto& v : list->Folders) order.push_back(v.Path + "|" + v.Realm);
  // The whole site comes last, although / would be first in a plain string sort, and a blank realm
  // has become "Restricted area".
  EXPECT_EQ(order, (std::vector<std::string>{"/a/.../b|Staff only", "/admin|Restricted area", "/|Restricted area"}));
  EXPECT_EQ(protectList(ctx_, {"ghost.example"})->Text(), "no protected folders");
  EXPECT_TRUE(list->Text().starts_with("DOMAIN                           PATH                         REALM                    USERS\n"
                                       "shop.example                     /a/.../b                     Staff only               "
                                       "(none — nobody can get in)\n"));

  auto gone = protectRemove(ctx_, {"shop.example", "/a/.../b/"});
  ASSERT_TRUE(gone);
  EXPECT_EQ(logs_.back(), "shop.example/a/.../b/ is served without a password again");
  EXPECT_EQ(failureOrPlain(protectRemove(ctx_, {"shop.example", "/a/.../b"}).error()),
            "protected_not_found/path: /a/.../b of shop.example does not ask for a password");
}

TEST_F(ProtectOps, LoginsAndTheirPasswords) {
  ASSERT_TRUE(protectAdd(ctx_, {.Domain = "shop.example", .Path = "/admin", .User = "amy", .Password = "  long enough pw "}));
  // The newline in front makes amy the start of a line, not the tail of another login; $2y$10$ is
  // the bcrypt prefix with cost 10.
  EXPECT_NE(file("/admin").find("\namy:$2y$10$"), std::string::npos);
  const std::string first = file("/admin");

  auto made = protectUserSet(ctx_, {.Domain = "shop.example", .Path = "/admin", .User = "zed"});
  ASSERT_TRUE(made) << failureOrPlain(made.error());
  EXPECT_EQ(made->Password.size(), 24u);
  EXPECT_EQ(made->Text(), "zed may open shop.example/admin/\nuser:     zed\npassword: " + made->Password +
                              "\n\nWrite it down now — it is not stored and cannot be shown again.");
  EXPECT_EQ(made->Folder.Users, (std::vector<std::string>{"amy", "zed"}));
  EXPECT_TRUE(made->Folder.Missing.empty());

  // The same login in other letters is the stored one: it gets the new hash.
  auto again = protectUserSet(ctx_, {.Domain = "shop.example", .Path = "/admin", .User = "AMY", .Password = "another password"});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Message, "amy may open shop.example/admin/");
  // A password the caller chose is not echoed; the field was filled above because that one was
  // generated.
  EXPECT_EQ(again->Password, "");
  // Counts the logins in the file itself: amy and zed make 2, and AMY as a separate login would
  // make 3.
  EXPECT_EQ(state::htpasswdUsers(state::ProtectedDomainDir("bob", "shop.example") + "/" + state::HtpasswdName("/admin"))
                .size(),
            2u);
  EXPECT_NE(file("/admin"), first);

  // A leading dash is refused although dashes are allowed further on. Outer blanks do not count
  // towards the length: " 123456789 " has 11 characters but 9 without them, below the minimum of
  // 10. Granting a login does not protect a folder by itself, hence the refusal for /none.
  struct Case {
    ProtectUserSetParams p;
    std::string want;
  } cases[] = {
      {{.Path = "/admin", .User = "-bad", .Password = "long enough pw"},
       "invalid_parameter/user: a login is letters, digits, dot, dash or underscore, up to 63 characters"},
      {{.Path = "/admin", .User = "sam", .Password = " 123456789 "},
       "password_too_short/password: a folder password must be at least 10 characters; leave it out and one is generated"},
      {{.Path = "/none", .User = "sam"}, "protected_not_found/path: /none of shop.example does not ask for a password yet"},
  };
  for (Case& c : cases) {
    c.p.Domain = "shop.example";
    auto r = protectUserSet(ctx_, c.p);
    ASSERT_FALSE(r);
    EXPECT_EQ(failureOrPlain(r.error()), c.want);
  }

  EXPECT_EQ(failureOrPlain(protectUserRemove(ctx_, {"shop.example", "/admin", "sam"}).error()),
            "protected_user_not_found/user: sam may not open shop.example/admin/");
  ASSERT_TRUE(protectUserRemove(ctx_, {"shop.example", "/admin", "ZED"}));
  // Removing the last login succeeds and leaves the folder protected, closed to everyone; the
  // warning says so and names the command that lifts the protection.
  auto last = protectUserRemove(ctx_, {"shop.example", "/admin", "amy"});
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->Users.empty());
  EXPECT_EQ(warns_.back(), "[kelvra] shop.example/admin/ now has no logins at all, so nobody can get in.\n"
                           "         Remove the protection with: kelvctl domain protect remove shop.example /admin");
}

TEST_F(ProtectOps, AccountUsersReachTheirOwnWebsites) {
  // With a blank account the caller's own is meant, so res reaches kid.example only by naming kid.
  // The last row fails on the account, even though shop.example does belong to bob.
  struct Case {
    std::string actor, domain, account, want;
  } cases[] = {
      {"user:bob", "shop.example", "", "ok"},
      {"user:bob", "kid.example", "", "not_found/domain: there is no website kid.example that belongs to bob"},
      {"user:res", "kid.example", "kid", "ok"},
      {"user:res", "kid.example", "", "not_found/domain: there is no website kid.example that belongs to res"},
      {"user:kid", "shop.example", "bob", "not_found/account: there is no WordPress site here that belongs to bob"},
  };
  for (const Case& c : cases) {
    ctx_.Actor = c.actor;
    // substr(5) drops "user:", so user:bob asks for /p-bob and the actors do not share a folder.
    auto r = protectAdd(ctx_, {.Domain = c.domain, .Path = "/p-" + c.actor.substr(5), .Account = c.account});
    EXPECT_EQ(r ? "ok" : failureOrPlain(r.error()), c.want) << c.actor << " " << c.domain;
  }
  ctx_.Actor = "user:bob";
  auto mine = protectList(ctx_, {});
  ASSERT_TRUE(mine);
  // Two adds went through, /p-bob on shop.example and /p-res on kid.example; bob's list holds just
  // the first. The assert also guards the index below.
  ASSERT_EQ(mine->Folders.size(), 1u);
  EXPECT_EQ(mine->Folders[0].Domain, "shop.example");
}

}  // namespace
}  // namespace kelvra::web
