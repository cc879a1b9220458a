// Protected folders: the one normal form of a folder path, the password
// file names, the folder list's order and logins compared without case.
#include "state/protected.hpp"

#include <gtest/gtest.h>

#include "base/paths.hpp"
#include "state/domain.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::state {
namespace {

// Pins the normal form case by case: trimming, backslashes, doubled slashes and "." segments, then
// names that only look like a step up, then the refusals. Whole error texts are compared, so
// rewording a message in NormalizeProtectedPath fails here.
TEST(ProtectedPaths, Normalised) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  admin/ ", "/admin"},
      {"\\admin\\x", "/admin/x"},
      {"//a/./b/", "/a/b"},
      {"", "/"},
      {" / ", "/"},
      {"/.", "/"},
      {"/members only", "/members only"},
      {"/a/.../b..c", "/a/.../b..c"},
      {"/a;{}$#", "/a;{}$#"},
      {"/a\tb", "error: a folder path may not contain control characters"},
      {"/a\nb", "error: a folder path may not contain control characters"},
      {"/say \"hi\"", "error: a folder path may not contain a quote"},
      {"/a/../b", "error: a folder path may not step above the document root"},
      {"..", "error: a folder path may not step above the document root"},
  };
  for (const Case& c : cases) {
    auto r = NormalizeProtectedPath(c.in);
    // One string carries either outcome, the path or "error: " and the message, so a single table
    // covers both.
    EXPECT_EQ(r ? *r : "error: " + r.error().Message(), c.want) << c.in;
  }
}

// The digests are written out because a password file is found by its name: a change in
// normalising or hashing would point to a different file, and fails here.
TEST(ProtectedPaths, PasswordFileNames) {
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/", "root-8a5edab2.htpasswd"},
      {"/admin", "admin-84a04c24.htpasswd"},
      {"/a/b", "a_b-662b7b62.htpasswd"},
      {"/members only", "members_only-9db87e63.htpasswd"},
      {"admin/", "admin-84a04c24.htpasswd"},  // normalised first
  };
  for (const Case& c : cases) EXPECT_EQ(HtpasswdName(c.path), c.want) << c.path;
  // Sixty letters are cut to 48, so the dash before the digest is the 49th character.
  EXPECT_EQ(HtpasswdName("/" + std::string(60, 'x')).substr(0, 49), std::string(48, 'x') + "-");
  EXPECT_EQ(ProtectedContextName("/"), "protected_root-8a5edab2");
  Domain d{.Name = "shop.example", .Account = "bob"};
  ProtectedFolder f{.Path = "/admin"};
  EXPECT_EQ(d.HtpasswdPath(f), "/home/bob/.kelvra/protected/shop.example/admin-84a04c24.htpasswd");
  EXPECT_EQ(d.ProtectedFSPath(f), "/home/bob/domains/shop.example/public_html/admin");
  EXPECT_EQ(d.ProtectedFSPath({.Path = "/"}), "/home/bob/domains/shop.example/public_html");
}

TEST(ProtectedPaths, PasswordFileParsing) {
  testing::ScopedRoot root;
  // Covers the parser's rules in one text: a comment, a blank line, padding, no colon, an empty
  // login, a second colon in the hash, and alice twice, where the last line wins.
  testing::WriteFile(paths::At("/f"), "# Kelvra — generated\n\n  alice:$2y$10$aaa  \nnocolon\n:nologin\nBob:$2y$x:y\n"
                                      "alice:$2y$10$bbb\n");
  EXPECT_EQ(htpasswdUsers("/f"),
            (std::map<std::string, std::string>{{"Bob", "$2y$x:y"}, {"alice", "$2y$10$bbb"}}));
  EXPECT_TRUE(htpasswdUsers("/missing").empty());
}

TEST(ProtectedFolders, OrderRealmAndLogins) {
  Domain d;
  d.ProtectedFolders = {{.Path = "/"}, {.Path = "/b"}, {.Path = "/a/b"}, {.Path = "/a"}, {.Path = "/zz"}};
  d.SortProtected();
  std::vector<std::string> order;
  for (const auto& f : d.ProtectedFolders) order.push_back(f.Path);
  // The lengths run 4, 3, 2, 2, 1; "/a" and "/b" tie and fall back to text order.
  EXPECT_EQ(order, (std::vector<std::string>{"/a/b", "/zz", "/a", "/b", "/"}));
  EXPECT_NE(d.Protected(" a/b/ "), nullptr);
  EXPECT_EQ(d.Protected("/a/../b"), nullptr);
  EXPECT_FALSE(d.RemoveProtected("/nothing"));
  EXPECT_TRUE(d.RemoveProtected("\\zz"));
  EXPECT_EQ(d.ProtectedFolders.size(), 4u);

  ProtectedFolder f{.Realm = "   "};
  EXPECT_EQ(f.RealmName(), "Restricted area");
  f.Realm = "Staff";
  EXPECT_EQ(f.RealmName(), "Staff");
  f.AddUser("carol");
  f.AddUser("Alice");
  // Differs from "Alice" in case only, so the list stays as it was and keeps the first spelling.
  f.AddUser("ALICE");
  EXPECT_EQ(f.Users, (std::vector<std::string>{"Alice", "carol"}));
  // Added past AddUser, which would skip it, so that RemoveUser has two spellings of one login to
  // drop in a single call.
  f.Users.push_back("alice");
  EXPECT_TRUE(f.RemoveUser("aLiCe"));
  EXPECT_EQ(f.Users, std::vector<std::string>{"carol"});
  EXPECT_FALSE(f.RemoveUser("dave"));
}

}  // namespace
}  // namespace kelvra::state
