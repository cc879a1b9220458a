// Protected folders as the web role's reconcile renders them, in a temporary
// root as root: the blocks the site templates get, the rewrite and pruning
// of the password files and protected directories, links planted in a home,
// and the signature over the password files that LiteSpeed restarts on.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/paths.hpp"
#include "state/protected.hpp"
#include "testsupport/entry_exists.hpp"
#include "testsupport/testsupport.hpp"
#include "web/protected.hpp"
#include "web/web_testing.hpp"

namespace kelvra::web {
namespace {

// The permission bits of the entry at p itself, a link not followed.
mode_t entryModeOf(const std::string& p) {
  struct stat st {};
  return ::lstat(at(p).c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}
constexpr const char* kHeader = "# Kelvra — generated from /etc/kelvra/domains/shop.example.yaml. Do not edit.\n";

std::vector<std::string> uris(const std::vector<protectedBlock>& blocks) {
  std::vector<std::string> out;
  for (const protectedBlock& b : blocks) out.push_back(b.URI);
  return out;
}

TEST(ProtectedBlocks, OrderAndFields) {
  state::Domain site{.Name = "shop.example", .Account = "bob"};
  site.ProtectedFolders = {{.Path = "/a/b", .Users = {"amy"}}, {.Path = "/c", .Realm = " "}, {.Path = "/", .Realm = "All"}};
  protectedRender r = protectedRenderFor(site, false);
  EXPECT_EQ(uris(r.Others), (std::vector<std::string>{"/a/b/", "/c/"}));
  EXPECT_EQ(uris(r.All), (std::vector<std::string>{"/a/b/", "/c/", "/"}));
  ASSERT_TRUE(r.Root);
  EXPECT_EQ(r.Root->Dir, "/home/bob/domains/shop.example/public_html");
  EXPECT_EQ(r.Root->File, "/home/bob/.kelvra/protected/shop.example/root-8a5edab2.htpasswd");
  EXPECT_EQ(r.Root->Context, "protected_root-8a5edab2");
  EXPECT_EQ(r.Root->Realm, "All");
  EXPECT_TRUE(r.Root->Empty);
  EXPECT_EQ(r.Others[0].Dir, "/home/bob/domains/shop.example/public_html/a/b");
  EXPECT_FALSE(r.Others[0].Empty);
  EXPECT_EQ(r.Others[1].Realm, "Restricted area");

  protectedRender suspended = protectedRenderFor(site, true);
  EXPECT_TRUE(suspended.Others.empty() && suspended.All.empty() && !suspended.Root);

  // A realm stored by hand loses what would end its quoted string or name a
  // variable; nothing left of it is the default one.
  struct Case {
    std::string realm, want;
  } cases[] = {{"Say \"hi\" \\ to $host\n", "Say hi  to host"}, {"\"$\\\t", "Restricted area"}, {"Staff", "Staff"}};
  for (const Case& c : cases)
    EXPECT_EQ(protectedBlockOf(site, {.Path = "/x", .Realm = c.realm}).Realm, c.want) << c.realm;
}

class ProtectedReconcile : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::WriteFile(at("/etc/kelvra/node.yaml"), "hostname: h\nwebserver: nginx\n");
    testing::WriteFile(at("/home/bob/.keep"), "");
    testing::WriteFile(at("/home/eve/.keep"), "");
    site_ = {.Name = "shop.example", .Account = "bob"};
    site_.ProtectedFolders = {{.Path = "/admin", .Users = {"amy", "zed"}}, {.Path = "/", .Users = {}}};
    ctx_.Warn = [this](const std::string& line) { warns_.push_back(line); };
  }
  std::string dir() { return state::ProtectedDomainDir("bob", "shop.example"); }
  std::string file(const std::string& path) { return dir() + "/" + state::HtpasswdName(path); }
  std::string read(const std::string& p) { return testing::ReadFile(at(p)); }
  // One pass; its warnings, which a clean pass has none of.
  std::vector<std::string> pass(const std::vector<state::Domain>& sites) {
    warns_.clear();
    EXPECT_FALSE(reconcileProtected(ctx_, sites, "nginx"));
    return warns_;
  }
  testing::ScopedRoot root_;
  state::Domain site_;
  opreg::Ctx ctx_;
  std::vector<std::string> warns_;
};

TEST_F(ProtectedReconcile, RewritesFromTheFilesOwnHashesAndPrunes) {
  testing::WriteFile(at(file("/admin")), "amy:$2y$10$a\ngone:$2y$10$g\n");
  ::chmod(at(file("/admin")).c_str(), 0666);
  testing::WriteFile(at(dir() + "/stray.htpasswd"), "x");
  ASSERT_EQ(::mkdir(at(dir() + "/empty").c_str(), 0755), 0);
  // A website without folders whose directory is left over, and one that is
  // not in the pass at all.
  testing::WriteFile(at(state::ProtectedDomainDir("bob", "old.example") + "/x.htpasswd"), "x");
  testing::WriteFile(at(state::ProtectedDomainDir("bob", "other.example") + "/x.htpasswd"), "x");

  EXPECT_TRUE(pass({site_, {.Name = "old.example", .Account = "bob"}}).empty());
  EXPECT_EQ(read(file("/admin")), std::string(kHeader) + "amy:$2y$10$a\n");
  EXPECT_EQ(read(file("/")), kHeader);
  EXPECT_EQ(entryModeOf(file("/admin")), 0640u);
  EXPECT_FALSE(kelvra::testing::EntryExists(at(dir() + "/stray.htpasswd")));
  EXPECT_FALSE(kelvra::testing::EntryExists(at(dir() + "/empty")));
  EXPECT_FALSE(kelvra::testing::EntryExists(at(state::ProtectedDomainDir("bob", "old.example"))));
  EXPECT_TRUE(kelvra::testing::EntryExists(at(state::ProtectedDomainDir("bob", "other.example") + "/x.htpasswd")));
  for (const std::string& d : {std::string("/home/bob/.kelvra"), std::string("/home/bob/.kelvra/protected"), dir()})
    EXPECT_EQ(entryModeOf(d), 0750u) << d;

  // A stray directory with something in it is a warning with its name; the
  // website after it in the pass still gets its file.
  testing::WriteFile(at(dir() + "/full/x"), "x");
  state::Domain next{.Name = "next.example", .Account = "eve", .ProtectedFolders = {{.Path = "/x"}}};
  std::vector<std::string> warned = pass({site_, next});
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find(dir() + "/full"), std::string::npos) << warned[0];
  EXPECT_NE(warned[0].find("shop.example (account bob)"), std::string::npos) << warned[0];
  EXPECT_TRUE(kelvra::testing::EntryExists(at(next.HtpasswdPath(next.ProtectedFolders[0]))));

  // The last folder gone: its directory goes.
  ASSERT_EQ(::system(("rm -r " + at(dir() + "/full")).c_str()), 0);
  site_.ProtectedFolders.clear();
  EXPECT_TRUE(pass({site_}).empty());
  EXPECT_FALSE(kelvra::testing::EntryExists(at(dir())));
}

TEST_F(ProtectedReconcile, LinksInTheHomeAreMovedAsideNeverFollowed) {
  testing::WriteFile(at("/elsewhere/protected/shop.example/keep"), "keep");
  testing::WriteFile(at("/elsewhere/protected/eve.example/keep"), "keep");
  ASSERT_EQ(::symlink(at("/elsewhere").c_str(), at("/home/bob/.kelvra").c_str()), 0);
  ASSERT_EQ(::symlink(at("/elsewhere").c_str(), at("/home/eve/.kelvra").c_str()), 0);
  // A website without folders behind a link is left alone. One with folders
  // gets its link moved aside within the home and a real directory in its
  // place, with a warning; nothing outside changes either way.
  EXPECT_TRUE(pass({{.Name = "eve.example", .Account = "eve"}}).empty());
  std::vector<std::string> warned = pass({site_});
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("/home/bob/.kelvra was not a directory; it was moved aside to /home/bob/.kelvra.moved-"), std::string::npos) << warned[0];
  EXPECT_EQ(read("/elsewhere/protected/shop.example/keep"), "keep");
  EXPECT_EQ(read("/elsewhere/protected/eve.example/keep"), "keep");
  EXPECT_FALSE(kelvra::testing::EntryExists(at("/elsewhere/protected/shop.example/" + state::HtpasswdName("/admin"))));
  EXPECT_EQ(entryModeOf("/home/bob/.kelvra"), 0750u);
  EXPECT_EQ(read(file("/")), kHeader);
  EXPECT_EQ(::system(("test -L " + at("/home/bob/.kelvra.moved-*")).c_str()), 0);
  EXPECT_EQ(::system(("test -L " + at("/home/eve/.kelvra")).c_str()), 0);

  // A file at a directory's place further down goes the same way.
  ASSERT_EQ(::system(("rm -r " + at(dir())).c_str()), 0);
  testing::WriteFile(at(dir()), "not a directory");
  warned = pass({site_});
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find(dir() + " was not a directory; it was moved aside to /home/bob/.kelvra/protected/shop.example.moved-"), std::string::npos)
      << warned[0];
  EXPECT_EQ(read(file("/")), kHeader);

  // A password file that is a link is not read for its hashes, nor written
  // through: that website is a warning, the other one in the pass is served.
  testing::WriteFile(at("/elsewhere/secret"), "amy:$6$secret\n");
  ASSERT_EQ(::unlink(at(file("/admin")).c_str()), 0);
  ASSERT_EQ(::symlink(at("/elsewhere/secret").c_str(), at(file("/admin")).c_str()), 0);
  EXPECT_TRUE(htpasswdUsersOf(site_, site_.ProtectedFolders[0]).empty());
  state::Domain next{.Name = "next.example", .Account = "eve", .ProtectedFolders = {{.Path = "/x"}}};
  ASSERT_EQ(::unlink(at("/home/eve/.kelvra").c_str()), 0);
  EXPECT_EQ(pass({site_, next}).size(), 1u);
  EXPECT_EQ(read("/elsewhere/secret"), "amy:$6$secret\n");
  EXPECT_TRUE(kelvra::testing::EntryExists(at(next.HtpasswdPath(next.ProtectedFolders[0]))));
}

TEST_F(ProtectedReconcile, SignatureOverThePasswordFiles) {
  EXPECT_EQ(protectedFilesSignature({}), "");
  EXPECT_EQ(protectedFilesSignature({{.Name = "plain.example", .Account = "bob"}}), "");
  EXPECT_TRUE(pass({site_}).empty());
  state::Domain other{.Name = "two.example", .Account = "bob", .ProtectedFolders = {{.Path = "/x"}}};
  EXPECT_TRUE(pass({other}).empty());

  const std::string sig = protectedFilesSignature({site_, other});
  EXPECT_EQ(sig.size(), 64u);
  state::Domain reordered = site_;
  std::swap(reordered.ProtectedFolders[0], reordered.ProtectedFolders[1]);
  EXPECT_EQ(protectedFilesSignature({other, reordered}), sig);
  // Another set of files is another signature.
  EXPECT_NE(protectedFilesSignature({site_}), sig);

  const std::string f = file("/");
  const std::string before = read(f);
  testing::WriteFile(at(f), before.substr(0, before.size() - 1) + "!");
  EXPECT_NE(protectedFilesSignature({site_, other}), sig);
  testing::WriteFile(at(f), before);
  EXPECT_EQ(protectedFilesSignature({site_, other}), sig);
  state::Domain renamed = other;
  renamed.ProtectedFolders[0].Path = "/y";
  const std::string twoDir = state::ProtectedDomainDir("bob", "two.example");
  ASSERT_EQ(::rename(at(twoDir + "/" + state::HtpasswdName("/x")).c_str(),
                     at(twoDir + "/" + state::HtpasswdName("/y")).c_str()),
            0);
  EXPECT_NE(protectedFilesSignature({site_, renamed}), sig);

  // Recorded after a restart; the empty signature removes the record.
  const std::string record = "/etc/kelvra/rendered/litespeed-realms.signature";
  EXPECT_FALSE(realmsNeedRestart(""));
  EXPECT_TRUE(realmsNeedRestart(sig));
  ASSERT_FALSE(recordRealmSig(sig));
  EXPECT_EQ(read(record), sig);
  EXPECT_EQ(entryModeOf(record), 0600u);
  EXPECT_FALSE(realmsNeedRestart(sig));
  EXPECT_TRUE(realmsNeedRestart(""));
  ASSERT_FALSE(recordRealmSig(""));
  EXPECT_FALSE(kelvra::testing::EntryExists(at(record)));
  EXPECT_FALSE(recordRealmSig(""));
}

}  // namespace
}  // namespace kelvra::web
