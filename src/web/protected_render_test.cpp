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
#include "testsupport/testsupport.hpp"
#include "web/protected.hpp"

namespace kelvra::web {
namespace {

std::string at(const std::string& p) { return paths::At(p); }
bool exists(const std::string& p) {
  struct stat st {};
  return ::lstat(at(p).c_str(), &st) == 0;
}
mode_t modeOf(const std::string& p) {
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
  }
  std::string dir() { return state::ProtectedDomainDir("bob", "shop.example"); }
  std::string file(const std::string& path) { return dir() + "/" + state::HtpasswdName(path); }
  std::string read(const std::string& p) { return testing::ReadFile(at(p)); }
  testing::ScopedRoot root_;
  state::Domain site_;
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

  ASSERT_FALSE(reconcileProtected({site_, {.Name = "old.example", .Account = "bob"}}, "nginx"));
  EXPECT_EQ(read(file("/admin")), std::string(kHeader) + "amy:$2y$10$a\n");
  EXPECT_EQ(read(file("/")), kHeader);
  EXPECT_EQ(modeOf(file("/admin")), 0640u);
  EXPECT_FALSE(exists(dir() + "/stray.htpasswd"));
  EXPECT_FALSE(exists(dir() + "/empty"));
  EXPECT_FALSE(exists(state::ProtectedDomainDir("bob", "old.example")));
  EXPECT_TRUE(exists(state::ProtectedDomainDir("bob", "other.example") + "/x.htpasswd"));
  for (const std::string& d : {std::string("/home/bob/.kelvra"), std::string("/home/bob/.kelvra/protected"), dir()})
    EXPECT_EQ(modeOf(d), 0750u) << d;

  // A stray directory with something in it ends the pass with its name.
  testing::WriteFile(at(dir() + "/full/x"), "x");
  base::Error err = reconcileProtected({site_}, "nginx");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find(dir() + "/full"), std::string::npos) << err.Message();

  // The last folder gone: its directory goes.
  ASSERT_EQ(::system(("rm -r " + at(dir() + "/full")).c_str()), 0);
  site_.ProtectedFolders.clear();
  ASSERT_FALSE(reconcileProtected({site_}, "nginx"));
  EXPECT_FALSE(exists(dir()));
}

TEST_F(ProtectedReconcile, LinksInTheHomeAreNeverFollowed) {
  testing::WriteFile(at("/elsewhere/protected/shop.example/keep"), "keep");
  testing::WriteFile(at("/elsewhere/protected/eve.example/keep"), "keep");
  ASSERT_EQ(::symlink(at("/elsewhere").c_str(), at("/home/bob/.kelvra").c_str()), 0);
  ASSERT_EQ(::symlink(at("/elsewhere").c_str(), at("/home/eve/.kelvra").c_str()), 0);
  // A website without folders behind a link is left alone, one with folders
  // fails naming the link; nothing outside changes either way.
  ASSERT_FALSE(reconcileProtected({{.Name = "eve.example", .Account = "eve"}}, "nginx"));
  base::Error err = reconcileProtected({site_}, "nginx");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("/home/bob/.kelvra"), std::string::npos) << err.Message();
  EXPECT_EQ(read("/elsewhere/protected/shop.example/keep"), "keep");
  EXPECT_EQ(read("/elsewhere/protected/eve.example/keep"), "keep");
  EXPECT_FALSE(exists("/elsewhere/protected/shop.example/" + state::HtpasswdName("/admin")));

  // A password file that is a link is not read for its hashes.
  ASSERT_EQ(::unlink(at("/home/bob/.kelvra").c_str()), 0);
  ASSERT_FALSE(reconcileProtected({site_}, "nginx"));
  testing::WriteFile(at("/elsewhere/secret"), "amy:$6$secret\n");
  ASSERT_EQ(::unlink(at(file("/admin")).c_str()), 0);
  ASSERT_EQ(::symlink(at("/elsewhere/secret").c_str(), at(file("/admin")).c_str()), 0);
  EXPECT_TRUE(htpasswdUsersOf(site_, site_.ProtectedFolders[0]).empty());
  EXPECT_TRUE(reconcileProtected({site_}, "nginx"));
  EXPECT_EQ(read("/elsewhere/secret"), "amy:$6$secret\n");
}

TEST_F(ProtectedReconcile, SignatureOverThePasswordFiles) {
  EXPECT_EQ(protectedFilesSignature({}), "");
  EXPECT_EQ(protectedFilesSignature({{.Name = "plain.example", .Account = "bob"}}), "");
  ASSERT_FALSE(reconcileProtected({site_}, "nginx"));
  state::Domain other{.Name = "two.example", .Account = "bob", .ProtectedFolders = {{.Path = "/x"}}};
  ASSERT_FALSE(reconcileProtected({other}, "nginx"));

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
  EXPECT_EQ(modeOf(record), 0600u);
  EXPECT_FALSE(realmsNeedRestart(sig));
  EXPECT_TRUE(realmsNeedRestart(""));
  ASSERT_FALSE(recordRealmSig(""));
  EXPECT_FALSE(exists(record));
  EXPECT_FALSE(recordRealmSig(""));
}

}  // namespace
}  // namespace kelvra::web
