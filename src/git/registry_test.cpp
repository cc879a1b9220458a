// The git registry: its file byte for byte, the damaged file left alone,
// the record rules, and concurrent changes from two processes both kept.
#include "git/registry.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/paths.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::git {
namespace {

namespace fs = std::filesystem;

std::string registryFile() { return paths::At(kGitRegistryPath); }

// Fills the members that are written without omitempty. Path reads r.Account and r.Name because
// the parameters have already been moved from.
GitRepo repo(std::string account, std::string name) {
  GitRepo r;
  r.Account = std::move(account);
  r.Name = std::move(name);
  r.Path = "/home/" + r.Account + "/repos/" + r.Name;
  r.Source = "init";
  r.CreatedAt = "2025-03-14T09:15:02Z";
  return r;
}

// Compares the saved file with a stored one, so a change of field order, key spelling, indentation
// or escaping shows up as a failure. The records mix set and unset optional members to cover both
// forms.
TEST(GitRegistry, FileByteForByte) {
  testing::ScopedRoot root;
  auto empty = LoadGitRegistry();
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_TRUE(empty->Repos.empty() && empty->Keys.empty() && empty->Tokens.empty());

  GitRegistry reg;
  GitRepo site = repo("shop1", "site");
  site.Remote = "https://github.com/acme/site.git";
  site.Branch = "main";
  site.Source = "clone";
  site.Key = "deploy";
  site.SetProtected({" main", "main", "", "release"});
  site.HostKey = "SHA256:abc";
  GitDeploy d;
  d.Root = "/home/shop1/releases/site";
  d.Keep = 3;
  d.Current = "20250314T091502Z-abcdef0";
  d.At = "2025-03-14T09:15:02Z";
  // The subject carries <, > and & to pin down how the JSON writer puts them out.
  d.AddRelease({.ID = d.Current, .Commit = "abcdef0123", .Ref = "main", .Subject = "Ship <it> & go", .At = d.At,
                .Files = 12, .Bytes = 4096});
  site.Deploy = d;
  reg.Put(site);
  reg.Put(repo("shop1", "blog"));
  // In the file this comes after the records of shop1, since the slash sorts before the digit 0:
  // shop1/blog, shop1/site, shop10/a.
  reg.Put(repo("shop10", "a"));
  reg.PutKey({.Label = "deploy", .Account = "shop1", .Public = "ssh-ed25519 AAAA shop1", .Fingerprint = "SHA256:k",
              .Type = "ssh-ed25519", .CreatedAt = "2025-03-14T09:15:02Z", .Path = "/home/shop1/.ssh/kelvra_deploy"});
  reg.PutToken({.Label = "gh", .Account = "shop1", .Host = "github.com", .Username = "bot",
                .CreatedAt = "2025-03-14T09:15:02Z", .Path = "/home/shop1/.config/kelvra/git/gh"});
  ASSERT_EQ(reg.Save(), nullptr);

  const std::string golden =
      (fs::path(KELVRA_SOURCE_DIR) / "src" / "git" / "testdata" / "registry.json").string();
  // With KELVRA_UPDATE_GOLDEN set the stored file is overwritten first, so the comparison below
  // passes whatever was written; read the difference before keeping it.
  if (std::getenv("KELVRA_UPDATE_GOLDEN")) testing::WriteFile(golden, testing::ReadFile(registryFile()));
  EXPECT_EQ(testing::ReadFile(registryFile()), testing::ReadFile(golden));
  struct stat st {};
  ASSERT_EQ(::stat(registryFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_EQ(::stat(base::DirOf(registryFile()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);

  // It reads back as written; dropping the only token leaves no tokens member.
  auto back = LoadGitRegistry();
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_TRUE(back->Note.empty());
  ASSERT_NE(back->Repo("shop1", "site"), nullptr);
  EXPECT_EQ(back->Repo("shop1", "site")->Deploy->Releases.at(0).Bytes, 4096);
  EXPECT_TRUE(back->DropToken("shop1", "gh"));
  EXPECT_FALSE(back->DropToken("shop1", "gh"));
  ASSERT_EQ(back->Save(), nullptr);
  const std::string text = testing::ReadFile(registryFile());
  EXPECT_EQ(text.find("\"tokens\""), std::string::npos);
  EXPECT_NE(text.find("\"keys\""), std::string::npos);
  EXPECT_TRUE(text.ends_with("}\n"));
  std::vector<std::string> names;
  // Save is called directly in this test, without LockGitRegistry, so no registry.lock is expected
  // beside the file.
  for (const auto& e : fs::directory_iterator(base::DirOf(registryFile()))) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"registry.json"});  // no temporary left behind
}

TEST(GitRegistry, UndecodableFileStaysUntouched) {
  testing::ScopedRoot root;
  // Wrong in two ways: name holds a number where the record has a string, and the outermost brace
  // is never closed.
  const std::string damaged = R"({"repos": {"shop1/site": {"name": 7}})";
  testing::WriteFile(registryFile(), damaged);
  auto reg = LoadGitRegistry();
  ASSERT_FALSE(reg);
  const std::string msg = reg.error().Message();
  EXPECT_TRUE(msg.starts_with(registryFile() + " is unreadable (")) << msg;
  EXPECT_NE(msg.find("removing it takes every repository on this node out of management"), std::string::npos);
  // UpdateGitRegistry stops at the failed load, before the change function or Save can run, which
  // is what keeps the damaged bytes.
  EXPECT_NE(GitDropAccount("shop1"), nullptr);
  EXPECT_EQ(testing::ReadFile(registryFile()), damaged);
}

TEST(GitRegistry, RecordRules) {
  GitRepo r;
  r.SetProtected({" main", "main", "", "release", "Main"});
  EXPECT_EQ(r.Protected, (std::vector<std::string>{"Main", "main", "release"}));
  EXPECT_TRUE(r.IsProtected("main"));
  EXPECT_FALSE(r.IsProtected(""));
  // Only SetProtected trims; the query compares the bytes it is given.
  EXPECT_FALSE(r.IsProtected(" main"));
  r.SetProtected({" ", ""});
  EXPECT_TRUE(r.Protected.empty());

  // The edge lies between 5 and 6: twice 5 is still the floor of ten, twice 6 is 12. Twenty
  // releases exceed every limit in the table, so each row is really cut and release 0 is among
  // those dropped.
  struct { int64_t keep; size_t kept; } cases[] = {{0, 10}, {1, 10}, {4, 10}, {5, 10}, {6, 12}, {8, 16}};
  for (auto c : cases) {
    GitDeploy d;
    d.Keep = c.keep;
    for (int i = 0; i < 20; ++i) d.AddRelease({.ID = std::to_string(i)});
    EXPECT_EQ(d.Releases.size(), c.kept) << "keep " << c.keep;
    EXPECT_EQ(d.Releases.front().ID, "19");
    ASSERT_NE(d.ReleaseByID("19"), nullptr);
    // Writing through the pointer and reading the vector shows that it leads into Releases and not
    // to a copy.
    d.ReleaseByID("19")->Files = 5;
    EXPECT_EQ(d.Releases.front().Files, 5);
    EXPECT_EQ(d.ReleaseByID("0"), nullptr);
  }

  // The zone is an hour ahead, so local time reads 10:15:02; the id must still say 09.
  const base::Time at = base::Time::Unix(1741943702).In(3600, "CET");  // 2025-03-14 09:15:02 UTC
  EXPECT_EQ(GitReleaseID(at, "ABCDEF0123"), "20250314T091502Z-abcdef0");
  EXPECT_EQ(GitReleaseID(at, "ABCDE"), "20250314T091502Z-abcde");

  GitRegistry reg;
  for (auto [a, n] : {std::pair{"shop1", "site"}, {"shop1", "blog"}, {"shop2", "site"}, {"shop10", "x"}})
    reg.Put(repo(a, n));
  reg.Repo("shop1", "site")->Key = "k";
  reg.Repo("shop1", "blog")->Key = "k";
  // The same label under another account must not show up among the users of shop1's key.
  reg.Repo("shop2", "site")->Key = "k";
  reg.PutKey({.Label = "k", .Account = "shop1"});
  reg.PutToken({.Label = "t", .Account = "shop1"});
  EXPECT_EQ(reg.UsesKey("shop1", "k"), (std::vector<std::string>{"blog", "site"}));
  EXPECT_TRUE(reg.UsesToken("shop1", "k").empty());
  auto mine = reg.ReposOf("shop1");
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0].Name, "blog");
  // Two repositories, one key and one token.
  EXPECT_EQ(reg.DropAccount("shop1"), 4);
  EXPECT_EQ(reg.Repo("shop1", "site"), nullptr);
  EXPECT_NE(reg.Repo("shop2", "site"), nullptr);
  EXPECT_NE(reg.Repo("shop10", "x"), nullptr);
  EXPECT_EQ(reg.DropAccount("shop1"), 0);
}

TEST(GitRegistry, ConcurrentChangesAreAllKept) {
  testing::ScopedRoot root;
  constexpr int kEach = 40;
  pid_t kids[2];
  for (int k = 0; k < 2; ++k) {
    // Separate processes share no memory, so only the lock file and the fresh load can keep both
    // sets of changes.
    kids[k] = ::fork();
    ASSERT_GE(kids[k], 0);
    if (kids[k] == 0) {
      for (int i = 0; i < kEach; ++i) {
        auto err = UpdateGitRegistry([&](GitRegistry& reg) -> base::Result<bool> {
          // Each record has its own key, shop0/r0 to shop1/r39, so a lost save lowers the final
          // count instead of being hidden by an overwrite.
          reg.Put(repo("shop" + std::to_string(k), "r" + std::to_string(i)));
          return true;
        });
        // _exit skips destructors and exit handlers, so the child neither runs ScopedRoot's
        // destructor nor repeats the test runner's reporting; the parent sees only the status.
        if (err) ::_exit(1);
      }
      ::_exit(0);
    }
  }
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto reg = LoadGitRegistry();
  ASSERT_TRUE(reg) << reg.error().Message();
  // 80 records. If the load came before the lock, one child could save a copy that lacks the
  // other's latest record.
  EXPECT_EQ(reg->Repos.size(), 2u * kEach);

  // An account's removal drops its records and saves; a second one saves nothing.
  ASSERT_EQ(GitDropAccount("shop0"), nullptr);
  // The 40 left are those of shop1.
  EXPECT_EQ(LoadGitRegistry()->Repos.size(), size_t{kEach});
}

}  // namespace
}  // namespace kelvra::git
