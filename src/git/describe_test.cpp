// The working-copy description against real git repositories made here,
// its parsers, the protection check, and the views built from entries.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/json.hpp"
#include "git/gitworker.hpp"
#include "git/view.hpp"
#include "opreg/failure.hpp"
#include "testsupport/failure_text.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::git {
namespace {

using testing::said;

TEST(GitParse, CommitAndStatus) {
  auto c = parseGitCommit("abc123\x1f" "abc\x1f" "Fix it\x1f" "Ann\x1f" "2025-03-14T09:15:02+00:00\r\r");
  ASSERT_TRUE(c);
  EXPECT_EQ(base::ToJSON(*c),
            R"({"commit":"abc123","short":"abc","subject":"Fix it","author":"Ann","at":"2025-03-14T09:15:02+00:00"})");
  EXPECT_FALSE(parseGitCommit("\x1f" "a\x1f" "b\x1f" "c\x1f" "d"));
  EXPECT_FALSE(parseGitCommit("abc\x1f" "a\x1f" "b"));
  EXPECT_FALSE(parseGitCommit(""));

  auto changes = parseGitStatus(std::string(" M a.txt\0R  new name\0old name\0?? x\0ab\0", 39));
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(base::ToJSON(changes),
            R"([{"status":" M","path":"a.txt"},{"status":"R ","path":"old name","to":"new name"},)"
            R"({"status":"??","path":"x"}])");
  EXPECT_TRUE(parseGitStatus("").empty());
}

class GitDescribe : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  gitWorker w;
  std::string dir;
  void SetUp() override {
    w.home = tmp.path();
    w.req.Account = "shop1";
    w.req.Path = "repos/site";
    dir = tmp.path() + "/repos/site";
    std::filesystem::create_directories(dir);
    git({"init", "-q", "--initial-branch", "main"});
    testing::WriteFile(dir + "/a.txt", "a\n");
    git({"add", "a.txt"});
    commit("First");
  }
  void git(std::vector<std::string> args) {
    GitRun r = w.runGit(dir, kLocalLimit, w.env(), args);
    ASSERT_FALSE(r.err) << said(r.err);
    ASSERT_EQ(r.status, 0) << r.errout;
  }
  void commit(const std::string& subject) {
    git({"-c", "user.name=Ann Author", "-c", "user.email=ann@example.com", "commit", "-q", "--allow-empty", "-m",
         subject});
  }
};

TEST_F(GitDescribe, CleanWorkingCopy) {
  gitResponse a = w.describe(dir);
  EXPECT_EQ(a.Path, dir);
  EXPECT_EQ(a.Branch, "main");
  EXPECT_FALSE(a.Detached);
  ASSERT_TRUE(a.Head);
  EXPECT_EQ(a.Head->Subject, "First");
  EXPECT_EQ(a.Head->Author, "Ann Author");
  EXPECT_EQ(a.Head->Commit.size(), 40u);
  EXPECT_TRUE(a.Head->Commit.starts_with(a.Head->Short));
  EXPECT_FALSE(a.Dirty);
  EXPECT_TRUE(a.Changes.empty());
  EXPECT_EQ(a.Remote, "");
  EXPECT_EQ(a.Upstream, "");
  EXPECT_EQ(a.Ahead + a.Behind, 0);
  EXPECT_FALSE(a.Diverged);

  // Through the mode, with the ".git" check first.
  gitResponse viaMode = w.inspect();
  EXPECT_EQ(viaMode.Branch, "main");
  w.req.Path = "repos";
  EXPECT_EQ(said(opreg::Fail(w.inspect().Error->Code, w.inspect().Error->Field, w.inspect().Error->Message)),
            "not_a_repository/path: repos has no .git in it, so it is not a repository");
}

TEST_F(GitDescribe, DirtyRenamedDetachedAndTracking) {
  // 1,500 untracked files: 1,000 kept, and the answer says it was cut.
  for (int i = 0; i < 1500; i++) testing::WriteFile(dir + "/n" + std::to_string(i), "x");
  gitResponse dirty = w.describe(dir);
  EXPECT_TRUE(dirty.Dirty);
  EXPECT_TRUE(dirty.Truncated);
  EXPECT_EQ(dirty.Changes.size(), kMaxChanges);
  for (int i = 0; i < 1500; i++) ::unlink((dir + "/n" + std::to_string(i)).c_str());

  git({"mv", "a.txt", "b.txt"});
  gitResponse renamed = w.describe(dir);
  ASSERT_EQ(renamed.Changes.size(), 1u);
  EXPECT_EQ(renamed.Changes[0].Status, "R ");
  EXPECT_EQ(renamed.Changes[0].Path, "a.txt");
  EXPECT_EQ(renamed.Changes[0].To, "b.txt");
  EXPECT_FALSE(renamed.Truncated);
  commit("Renamed");

  // An origin whose URL carries a password, and an upstream one commit
  // behind on each side: diverged.
  git({"remote", "add", "origin", "https://bot:s3cret@example.com/acme/site.git"});
  git({"branch", "side", "HEAD~1"});
  git({"checkout", "-q", "side"});
  commit("Remote only");
  git({"update-ref", "refs/remotes/origin/main", "side"});
  git({"checkout", "-q", "main"});
  git({"branch", "-q", "--set-upstream-to=origin/main"});
  gitResponse tracking = w.describe(dir);
  EXPECT_EQ(tracking.Remote, "https://***@example.com/acme/site.git");
  EXPECT_EQ(tracking.Upstream, "origin/main");
  EXPECT_EQ(tracking.Ahead, 1);
  EXPECT_EQ(tracking.Behind, 1);
  EXPECT_TRUE(tracking.Diverged);

  // Protection: the checked-out branch exactly, never a detached HEAD.
  w.req.Protected = {"Main"};
  EXPECT_FALSE(w.refuseIfProtected(dir, "resetting"));
  w.req.Protected = {"main", "release"};
  EXPECT_EQ(said(w.refuseIfProtected(dir, "throwing away work that is not committed")),
            "branch_protected/: main is a protected branch of repos/site, and throwing away work that is not "
            "committed cannot be undone. Take the protection off first if that is what you mean");

  git({"checkout", "-q", "--detach"});
  gitResponse detached = w.describe(dir);
  EXPECT_TRUE(detached.Detached);
  EXPECT_EQ(detached.Branch, "");
  EXPECT_EQ(detached.Upstream, "");
  EXPECT_EQ(w.currentBranch(dir), "");
  EXPECT_FALSE(w.refuseIfProtected(dir, "resetting"));
}

TEST(GitView, EntriesAndDeployments) {
  struct { const char* home; const char* abs; const char* want; } rels[] = {
      {"/home/shop1", "/home/shop1", ""},
      {"/home/shop1", "/home/shop1/repos/site", "repos/site"},
      {"/home/shop1", "/home/shop10/repos/site", "/home/shop10/repos/site"},
      {"/home/shop1", "/srv/site", "/srv/site"},
  };
  for (const auto& c : rels) EXPECT_EQ(relToHome(c.home, c.abs), c.want) << c.abs;

  GitRepo repo{.Name = "site", .Account = "shop1", .Path = "/home/shop1/repos/site", .Branch = "main",
               .Source = "clone", .CreatedAt = "2025-03-14T09:15:02Z"};
  GitRegistry reg;
  GitRepoView bare = gitRepoView(reg, repo, nullptr);
  EXPECT_EQ(base::ToJSON(bare),
            R"({"name":"site","account":"shop1","path":"/home/shop1/repos/site","rel":"repos/site","branch":"main",)"
            R"("source":"clone","created_at":"2025-03-14T09:15:02Z","present":false})");

  repo.Deploy = GitDeploy{.Root = "/home/shop1/releases/site", .Keep = 3, .Current = "20250314T091502Z-abcdef0"};
  repo.Deploy->Releases = {
      {.ID = "20250314T091502Z-abcdef0", .Commit = "abcdef0123456789", .Ref = "main", .At = "2025-03-14T09:15:02Z",
       .Files = 2, .Bytes = 10},
      {.ID = "20250313T080000Z-1234567", .Commit = "1234567", .Ref = "main", .At = "2025-03-13T08:00:00Z"},
  };
  auto recorded = gitDeployView(repo, nullptr);
  ASSERT_TRUE(recorded);
  EXPECT_EQ(base::ToJSON(*recorded),
            R"({"root":"/home/shop1/releases/site","rel":"releases/site","ref":"main","keep":3,)"
            R"("current":"20250314T091502Z-abcdef0","docroot":"/home/shop1/releases/site/current","releases":[)"
            R"({"id":"20250314T091502Z-abcdef0","commit":"abcdef0123456789","short":"abcdef0","ref":"main",)"
            R"("at":"2025-03-14T09:15:02Z","files":2,"bytes":10,"current":true,"on_disk":true},)"
            R"({"id":"20250313T080000Z-1234567","commit":"1234567","short":"1234567","ref":"main",)"
            R"("at":"2025-03-13T08:00:00Z","on_disk":true}]})");

  // With a listing: only what it found is on disk, what only it found comes
  // after, and its current wins even when empty.
  gitResponse listing;
  listing.Releases = {{.ID = "20250313T080000Z-1234567", .At = "2025-03-13T08:00:01Z"},
                      {.ID = "20250301T000000Z-fedcba9", .At = "2025-03-01T00:00:00Z"}};
  auto listed = gitDeployView(repo, &listing);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->Current, "");
  ASSERT_EQ(listed->Releases.size(), 3u);
  EXPECT_FALSE(listed->Releases[0].OnDisk);
  EXPECT_FALSE(listed->Releases[0].Current);
  EXPECT_TRUE(listed->Releases[1].OnDisk);
  EXPECT_EQ(base::ToJSON(listed->Releases[2]),
            R"({"id":"20250301T000000Z-fedcba9","at":"2025-03-01T00:00:00Z","on_disk":true})");

  repo.Deploy->Releases.clear();
  EXPECT_NE(base::ToJSON(*gitDeployView(repo, nullptr)).find(R"("releases":[])"), std::string::npos);

  gitResponse live;
  live.Branch = "main";
  live.Dirty = false;
  GitRepoView withLive = gitRepoView(reg, repo, &live);
  ASSERT_TRUE(withLive.Live);
  EXPECT_EQ(base::ToJSON(*withLive.Live), R"({"branch":"main","dirty":false})");
}

}  // namespace
}  // namespace kelvra::git
