/*
 * Exercises the walk, the stored file, the sweep, the operations and their text against real files
 * under a temporary root. The Usage fixture points a Sweeper at that root and at a settable clock;
 * UsageOps also installs a copy of it as the shared sweeper and saves a node and four accounts.
 * Expected sizes come from the stat command, so they do not depend on the walk's own arithmetic.
 * Some tests change process-wide state such as the descriptor limit, the operation registry or the
 * agent hooks.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "agent/serve_hooks.hpp"
#include "base/context.hpp"
#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"
#include "http/server.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"
#include "opreg/registry_testing.hpp"
#include "opreg/validator.hpp"
#include "state/account.hpp"
#include "state/node.hpp"
#include "sys/run.hpp"
#include "task/runner.hpp"
#include "task/store.hpp"
#include "telemetry/register.hpp"
#include "telemetry/usage.hpp"
#include "telemetry/usage_ops.hpp"
#include "testsupport/testsupport.hpp"
#include "usersock/server.hpp"

namespace kelvra::telemetry {
namespace {

namespace fs = std::filesystem;

// Dereferences the parse result unchecked, so it is meant for well-formed literals.
base::Time moment(const char* rfc3339) { return *base::ParseRFC3339(rfc3339); }

// Bytes of a path as the walk counts them, from stat(1).
int64_t blocks(const std::string& path) {
  // A separate program supplies the figure, scaled from 512-byte blocks as in Walk. A failed stat
  // gives -1, which then shows up as a mismatch in the comparison.
  auto r = sys::Output("stat", {"-c", "%b", path});
  return r.err ? -1 : std::stoll(r.text) * 512;
}

// Flattens a typed failure to "code/field: message", so one string comparison covers all three.
// Other errors give their message alone.
std::string usageFailure(const base::Error& err) {
  auto* f = base::As<opreg::Failure>(err);
  return f ? f->Code + "/" + f->Field + ": " + f->Message : err.Message();
}

class Usage : public ::testing::Test {
 protected:
  void SetUp() override {
    sweeper.Dir = root_.path() + "/cache";
    sweeper.Home = [this](std::string_view a) { return root_.path() + "/home/" + std::string(a); };
    // Reads the fixture's now at each call, so assigning to now is enough to move the clock
    // between steps. The lambda holds this and must not outlive the fixture.
    sweeper.Now = [this] { return now; };
  }
  std::string home(const std::string& a) { return root_.path() + "/home/" + a; }
  void file(const std::string& account, const std::string& rel, size_t size = 5000) {
    kelvra::testing::WriteFile(home(account) + "/" + rel, std::string(size, 'x'));
  }
  // The pointer refers into list and is good only while that vector lives unchanged. A null result
  // means there is no row with that path.
  const Entry* find(const std::vector<Entry>& list, const std::string& path) {
    for (const Entry& e : list)
      if (e.Path == path) return &e;
    return nullptr;
  }
  // Moves the clock and dates the cache file back with it.
  void age(const std::string& account, base::Duration d) {
    // The age is made through the file's modification time alone, in whole seconds. That is what
    // Due and RetryAfter look at; GeneratedAt inside the file, and with it the status, is
    // unaffected.
    const base::Time t = now.Add(base::Duration(0) - d);
    struct timespec times[2] = {{t.Unix(), 0}, {t.Unix(), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, sweeper.path(account).c_str(), times, 0), 0);
  }

  kelvra::testing::ScopedRoot root_;
  Sweeper sweeper;
  base::Time now = moment("2026-03-02T03:41:00Z");
};

TEST_F(Usage, WalkCountsFoldersMailboxesAndHotspots) {
  file("alice", "top.txt");
  file("alice", "public_html/wp-content/uploads/2024/05/a.jpg", 9000);
  file("alice", "imap/shop.test/info/cur/1.eml", 3000);
  file("alice", "domains/shop.test/public/index.php", 100);
  file("alice", "linked/one", 7000);
  // Two names for one inode, in the same folder, so it does not matter which of them the walk
  // meets first.
  ASSERT_EQ(::link((home("alice") + "/linked/one").c_str(), (home("alice") + "/linked/two").c_str()), 0);
  auto b = sweeper.Walk("alice");
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(b->Status, "ok");
  EXPECT_TRUE(b->GeneratedAt.Equal(now));
  EXPECT_EQ(b->Home, home("alice"));

  const Entry* dot = find(b->Folders, ".");
  ASSERT_TRUE(dot);
  EXPECT_EQ(dot->Bytes, blocks(home("alice") + "/top.txt")) << "a file in the home counts for the folder .";
  ASSERT_TRUE(find(b->Hotspots, "."));
  const Entry* wp = find(b->Folders, "public_html/wp-content");
  ASSERT_TRUE(wp);
  const std::string uploads = home("alice") + "/public_html/wp-content/uploads";
  // The folder itself and everything under it.
  EXPECT_EQ(wp->Bytes, blocks(uploads + "/2024/05/a.jpg") + blocks(uploads + "/2024/05") + blocks(uploads + "/2024") +
                           blocks(uploads) + blocks(home("alice") + "/public_html/wp-content"));
  // The five are wp-content, uploads, 2024, 05 and a.jpg. public_html itself has only one name and
  // is charged to its own row.
  EXPECT_EQ(wp->Inodes, 5);
  const Entry* hot = find(b->Hotspots, "public_html/wp-content/uploads/2024");
  ASSERT_TRUE(hot);
  // The hotspot key stops at four names, so 05 and a.jpg fall under 2024, while uploads has three
  // names and a row of its own.
  EXPECT_EQ(hot->Bytes, blocks(uploads + "/2024/05/a.jpg") + blocks(uploads + "/2024/05") + blocks(uploads + "/2024"));
  ASSERT_EQ(b->Mailboxes.size(), 1u);
  // The key ends after the third name; cur and the message below it are added to the same mailbox.
  // The label turns the path round, to name@domain.
  EXPECT_EQ(b->Mailboxes[0].Path, "imap/shop.test/info");
  EXPECT_EQ(b->Mailboxes[0].Label, "info@shop.test");
  EXPECT_EQ(b->Mailboxes[0].Domain, "shop.test");
  EXPECT_EQ(b->Mailboxes[0].Kind, "mailbox");
  ASSERT_TRUE(find(b->Folders, "imap/shop.test"));
  const Entry* site = find(b->Folders, "domains/shop.test");
  ASSERT_TRUE(site);
  EXPECT_EQ(site->Domain, "shop.test");
  const Entry* linked = find(b->Folders, "linked");
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->Bytes, blocks(home("alice") + "/linked/one") + blocks(home("alice") + "/linked"))
      << "two hard links counted once";
  // The folder itself and the one inode behind both names.
  EXPECT_EQ(linked->Inodes, 2);

  int64_t total = 0, inodes = 0;
  // Recounts the home independently. The iterator does not yield its starting directory, which is
  // why the home's own blocks and one inode are added in the checks below; "two" is passed over as
  // the second name of a counted inode.
  for (auto& p : fs::recursive_directory_iterator(home("alice"))) {
    if (p.path().filename() == "two") continue;
    total += blocks(p.path().string());
    inodes++;
  }
  EXPECT_EQ(b->Bytes, total + blocks(home("alice")));
  EXPECT_EQ(b->Inodes, inodes + 1);

  // Stored two-space JSON with a line feed, 0600 in a 0700 directory.
  const std::string stored = kelvra::testing::ReadFile(sweeper.path("alice"));
  EXPECT_TRUE(stored.starts_with("{\n  \"account\": \"alice\",\n  \"home\": ")) << stored;
  EXPECT_TRUE(stored.ends_with("}\n"));
  // An empty warnings list leaves its key out of the JSON altogether.
  EXPECT_EQ(stored.find("\"warnings\""), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(sweeper.path("alice").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(sweeper.Dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto read = sweeper.Read("alice");
  ASSERT_TRUE(read && *read);
  // Walk returns what it stored, so the figure read back has to match the one in hand.
  EXPECT_EQ((*read)->Bytes, b->Bytes);
}

TEST_F(Usage, ThirteenFoldersAndTies) {
  // Sizes fall from 13 blocks of 4096 bytes for f00 to one for f12. That makes f12 the smallest of
  // the thirteen rows and the one cut off by the limit of twelve.
  for (int i = 0; i < 13; i++) file("bob", base::Sprintf("f%02d/x", i), 4096 * static_cast<size_t>(13 - i));
  auto b = sweeper.Walk("bob");
  ASSERT_TRUE(b);
  ASSERT_EQ(b->Folders.size(), 12u);
  EXPECT_EQ(b->Folders[0].Path, "f00");
  // The remainder covers the whole row that was cut, the directory as well as the file in it.
  EXPECT_EQ(b->OtherBytes, blocks(home("bob") + "/f12/x") + blocks(home("bob") + "/f12"));
  // Exactly twelve rows remain, the boundary at which nothing is cut and the remainder has to be
  // zero.
  fs::remove_all(home("bob") + "/f12");
  b = sweeper.Walk("bob");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->OtherBytes, 0);

  // By bytes c leads with 9, then a and b tie at 5: the path puts a second, and b's 5 become the
  // remainder. By inodes a leads with 2, and b and c leave 1 + 1.
  std::map<std::string, Entry> table = {{"b", {.Path = "b", .Bytes = 5, .Inodes = 1}},
                                        {"a", {.Path = "a", .Bytes = 5, .Inodes = 2}},
                                        {"c", {.Path = "c", .Bytes = 9, .Inodes = 1}}};
  auto [list, rest] = topByBytes(table, 2);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Path, "c");
  EXPECT_EQ(list[1].Path, "a") << "equal sizes in path order";
  EXPECT_EQ(rest, 5);
  auto [byInodes, restInodes] = topByInodes(table, 1);
  EXPECT_EQ(byInodes[0].Path, "a");
  EXPECT_EQ(restInodes, 2);
  EXPECT_EQ(splitPath("."), std::vector<std::string>{});
  EXPECT_EQ(splitPath("a/b"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(relOf("/home/a", "/home/a/x/y"), "x/y");
  EXPECT_EQ(relOf("/home/a", "/home/a"), ".");
  // Only the letters match here, not a whole name, so the path comes back unchanged.
  EXPECT_EQ(relOf("/home/a", "/home/ab/x"), "/home/ab/x");
}

// A chain of 10,000 directories is measured whole under a descriptor
// limit far below its depth; a walk that cannot enter part of the home (here
// for want of descriptors) answers "partial", when written and when read
// while fresh, and never "ok".
TEST_F(Usage, ADeepChainIsMeasuredWholeAndAWalkThatLeftPartOutSaysPartial) {
  fs::create_directories(home("erin"));
  {
    // Built one level at a time relative to an open descriptor: 10,000 levels of "/d" come to
    // 20,000 characters, beyond the 4096 Linux accepts in a single path.
    int cur = ::open(home("erin").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < 10000; i++) {
      ASSERT_EQ(::mkdirat(cur, "d", 0755), 0);
      const int next = ::openat(cur, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(cur);
      cur = next;
    }
    ::close(cur);
  }
  struct rlimit old {};
  ::getrlimit(RLIMIT_NOFILE, &old);
  // Lowers the soft limit and leaves the hard one alone, so the old value can be set again without
  // privilege.
  auto limitTo = [&](rlim_t n) {
    struct rlimit l = old;
    l.rlim_cur = n;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &l), 0);
  };
  // The limit is put back right after the walk and before the checks, because a failing ASSERT
  // returns at once and would leave later tests with few descriptors.
  limitTo(256);
  auto whole = sweeper.Walk("erin");
  ::setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_TRUE(whole) << whole.error().Message();
  EXPECT_EQ(whole->Status, "ok");
  // The 10,000 directories of the chain and the home itself.
  EXPECT_EQ(whole->Inodes, 10001);
  EXPECT_TRUE(whole->Warnings.empty());

  // Descriptors for the home and a few levels, no more.
  const auto open = std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{});
  // The new limit is based on the descriptors already in use, so the walk can open the home and go
  // down a little before it runs out.
  limitTo(static_cast<rlim_t>(open + 4));
  auto cut = sweeper.Walk("erin");
  ::setrlimit(RLIMIT_NOFILE, &old);
  // Running out of descriptors below the home is no failure of Walk: it still returns and stores
  // the figures it has.
  ASSERT_TRUE(cut) << cut.error().Message();
  EXPECT_EQ(cut->Status, "partial");
  EXPECT_LT(cut->Inodes, 10001);
  ASSERT_FALSE(cut->Warnings.empty());
  EXPECT_NE(cut->Warnings[0].find("too many open files"), std::string::npos) << cut->Warnings[0];
  auto read = sweeper.Read("erin");
  ASSERT_TRUE(read && *read);
  // Recomputed from the time alone the status would be ok, since the clock has not moved; Read has
  // to carry the stored partial over.
  EXPECT_EQ((*read)->Status, "partial");
}

TEST_F(Usage, StatusAndAges) {
  EXPECT_EQ(sweeper.statusOf(base::Time()), "pending");
  // Both sides of the limit: exactly 40 hours is still ok, one second more is stale.
  EXPECT_EQ(sweeper.statusOf(now.Add(base::Duration(-40 * base::Duration::Hour))), "ok");
  EXPECT_EQ(sweeper.statusOf(now.Add(base::Duration(-40 * base::Duration::Hour - base::Duration::Second))), "stale");
  auto none = sweeper.Read("carol");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // With no cache file there is no age, so the account is due whatever the maximum and there is
  // nothing to wait for.
  EXPECT_TRUE(sweeper.Due("carol", base::Duration(base::Duration::Hour)));
  EXPECT_EQ(sweeper.RetryAfter("carol"), base::Duration(0));
  kelvra::testing::WriteFile(sweeper.path("carol"), "{not json");
  none = sweeper.Read("carol");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none) << "an unparsable file reads as absent";
}

// A link at the top of the home to "/", another file system under it, a
// directory kept swapping for a link to "/": the walk stays in the home.
TEST_F(Usage, LinksAndMountsDoNotTakeTheWalkOut) {
  file("dave", "keep/a", 100);
  ASSERT_EQ(::symlink("/", (home("dave") + "/root").c_str()), 0);
  auto b = sweeper.Walk("dave");
  ASSERT_TRUE(b);
  // A link is not a directory, so it is charged to its parent, here the home's own row. No other
  // entry lies directly in the home as a non-directory, which makes the expected inode count 1.
  const Entry* link = find(b->Folders, ".");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->Inodes, 1) << "the link counts 1 inode";
  EXPECT_EQ(link->Bytes, 0);
  EXPECT_EQ(b->Inodes, 4) << "home, keep, keep/a, the link";

  // A directory that a helper keeps swapping for a link to "/".
  std::atomic<bool> stop{false};
  const std::string swap = home("dave") + "/swap";
  std::thread helper([&] {
    // Even rounds leave a link to "/", odd rounds a directory with one child, so a walk can meet
    // either form, or nothing, at that name.
    for (int i = 0; !stop; i++) {
      fs::remove_all(swap);
      if (i % 2) fs::create_directories(swap + "/deep");
      else (void)::symlink("/", swap.c_str());
    }
  });
  for (int i = 0; i < 200; i++) {
    auto r = sweeper.Walk("dave");
    ASSERT_TRUE(r);
    // The upper bound is the four entries counted above plus swap and deep. Following the link
    // even once would bring in far more.
    EXPECT_LE(r->Inodes, 6) << "nothing outside the home is counted";
  }
  stop = true;
  helper.join();

  // A file system mounted under the home is neither counted nor entered
  // (in a mount namespace of a child of its own).
  fs::create_directories(home("dave") + "/mnt");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Making the mounts private keeps the tmpfs out of the parent's view. Exit code 2 is kept for
    // a mount that could not be set up, so that it is not mistaken for a wrong count.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(2);
    if (::mount("tmpfs", (home("dave") + "/mnt").c_str(), "tmpfs", 0, "size=1m") != 0) _exit(2);
    kelvra::testing::WriteFile(home("dave") + "/mnt/big", std::string(100000, 'x'));
    // The helper's last round decides what is left at this name, so it is removed to make the
    // count fixed.
    fs::remove_all(swap);
    auto r = sweeper.Walk("dave");
    // Home, keep, keep/a and the link make 4; the mount point is missing from the count because
    // its stat already shows the other device. _exit ends the child without running the test
    // program's own cleanup.
    _exit(r && r->Inodes == 4 && !find(r->Folders, "mnt") ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), 2) << "the mount could not be made";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(Usage, HomeFailures) {
  auto missing = sweeper.Walk("erin");
  ASSERT_FALSE(missing);
  // The missing home fails the whole call, with the account named in front of the system error.
  EXPECT_EQ(missing.error().Message(),
            "home of erin: lstat " + home("erin") + ": no such file or directory");
  fs::create_directories(root_.path() + "/elsewhere");
  fs::create_directories(root_.path() + "/home");
  // The account's home is now itself a link to a directory holding a large file. Had it been
  // followed, that file would show in the bytes.
  ASSERT_EQ(::symlink((root_.path() + "/elsewhere").c_str(), home("erin").c_str()), 0);
  kelvra::testing::WriteFile(root_.path() + "/elsewhere/big", std::string(100000, 'x'));
  auto link = sweeper.Walk("erin");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->Inodes, 1) << "a home that is a link is counted as the link, not followed";
  EXPECT_EQ(link->Bytes, 0);
}

// Lets a test hand a parsed window straight to SweepDue, without a node state.
struct FixedWindow : Window {
  state::MaintenanceWindow w;
  bool Contains(const base::Time& m) const override { return w.Contains(m); }
};

TEST_F(Usage, SweepsWithAFixedClock) {
  FixedWindow night;
  // Runs over midnight, so 00:30 is inside it although that is earlier in the day than its start.
  night.w = *state::ParseMaintenanceWindow("23:00-01:00");
  std::vector<std::string> seven = {"a1", "a2", "a3", "a4", "a5", "a6", "a7"};
  for (auto& n : seven) file(n, "x");
  now = moment("2026-03-02T12:00:00Z");
  // A null log function is accepted; SweepDue tests it before each use.
  SweepResult out = sweeper.SweepDue(seven, &night, nullptr);
  EXPECT_EQ(out.Status, "outside_window");
  // Outside the window the accounts are not examined, and the full number is reported as skipped.
  EXPECT_EQ(out.Skipped, 7);
  EXPECT_EQ(out.Walked, 0);
  // 00:30 UTC is inside a window over midnight; 00:30 at +02:00 (22:30 UTC) is not.
  EXPECT_FALSE(night.Contains(moment("2026-03-02T00:30:00+02:00").UTC()));
  // The same wall-clock reading as the next step, but two hours ahead of UTC. The sweeper converts
  // its clock, gets 22:30 and stays outside the window.
  now = moment("2026-03-02T00:30:00+02:00");
  EXPECT_EQ(sweeper.SweepDue(seven, &night, nullptr).Status, "outside_window") << "the window is UTC";
  now = moment("2026-03-02T00:30:00Z");
  std::vector<std::string> lines;
  // The third account has no home, so its walk fails. The sweep still measures the other two, and
  // the failed one yields a warning but no log line.
  out = sweeper.SweepDue({"a1", "a2", "missing"}, &night, [&](const std::string& l) { lines.push_back(l); });
  EXPECT_EQ(out.Status, "partial");
  EXPECT_EQ(out.Walked, 2);
  ASSERT_EQ(out.Warnings.size(), 1u);
  EXPECT_TRUE(out.Warnings[0].starts_with("missing: home of missing: lstat ")) << out.Warnings[0];
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("usage: a1 measured, ")) << lines[0];
  // Measured now: not due again for 20 hours.
  out = sweeper.SweepDue({"a1", "a2"}, &night, nullptr);
  EXPECT_EQ(out.Skipped, 2);
  // The window closes during the sweep: it stops with a warning.
  bool closed = false;
  // The clock depends on closed, which the log callback sets. SweepDue logs after a walk and
  // before it tests the window again, so the time jumps to 01:00 once a3 is done, and a4 and a5
  // are not started.
  sweeper.Now = [&] { return closed ? moment("2026-03-02T01:00:00Z") : moment("2026-03-02T00:59:00Z"); };
  out = sweeper.SweepDue({"a3", "a4", "a5"}, &night, [&](const std::string&) { closed = true; });
  EXPECT_EQ(out.Status, "partial");
  EXPECT_EQ(out.Walked, 1);
  EXPECT_EQ(out.Warnings, std::vector<std::string>{"the maintenance window closed before every account was measured"});
}

TEST_F(Usage, SweepTakesTheLongestUnmeasuredFirst) {
  for (const char* n : {"aaa", "bbb", "ccc"}) {
    file(n, "x");
    ASSERT_TRUE(sweeper.Walk(n));
  }
  // Both ages pass the 20-hour mark, so both accounts are due and only their order is in question.
  age("aaa", base::Duration(21 * base::Duration::Hour));
  age("bbb", base::Duration(30 * base::Duration::Hour));
  ASSERT_EQ(::unlink(sweeper.path("ccc").c_str()), 0);
  std::vector<std::string> order;
  // "usage: " takes seven characters, so the three-letter name starts at index 7. The names go in
  // alphabetically and should come out reversed: no file first, then 30 hours, then 21.
  sweeper.SweepDue({"aaa", "bbb", "ccc"}, nullptr, [&](const std::string& l) { order.push_back(l.substr(7, 3)); });
  EXPECT_EQ(order, (std::vector<std::string>{"ccc", "bbb", "aaa"}));
}

// The operations as an administrator and as account users.
class UsageOps : public Usage {
 protected:
  void SetUp() override {
    Usage::SetUp();
    // The shared sweeper is replaced by a copy whose lambdas still point into this fixture.
    // TearDown puts the old one back before the fixture goes away.
    saved_ = usageSweeper();
    usageSweeper() = sweeper;
    state::NodeState n;
    n.Hostname = "node1.test";
    n.Roles = {"web"};
    ASSERT_TRUE(n.Save());
    // Two accounts with an empty type, one reseller and one user owned by that reseller: enough to
    // tell own, foreign and owned accounts apart.
    for (auto [name, type, owner] : {std::tuple{"alice", "", ""}, {"bob", "", ""}, {"resel", "reseller", ""},
                                     {"cust", "user", "resel"}}) {
      state::Account a;
      a.Username = name;
      a.Type = type;
      a.Owner = owner;
      ASSERT_TRUE(a.Save());
      file(name, "x");
    }
  }
  void TearDown() override { usageSweeper() = saved_; }
  base::Result<UsageBreakdownView> breakdown(const std::string& actor, const std::string& account) {
    opreg::Ctx ctx;
    ctx.Actor = actor;
    return usageBreakdown(ctx, {.Account = account});
  }
  base::Result<UsageBreakdownView> refresh(const std::string& actor, const std::string& account,
                                           std::vector<std::string>* logs = nullptr) {
    opreg::Ctx ctx;
    ctx.Actor = actor;
    // Log lines are collected only when the caller passes a vector for them.
    if (logs) ctx.Log = [logs](std::string_view l) { logs->emplace_back(l); };
    return usageRefresh(ctx, {.Account = account});
  }
  Sweeper saved_;
};

TEST_F(UsageOps, BreakdownScopes) {
  auto pending = breakdown("panel", "alice");
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->Status, "pending");
  EXPECT_FALSE(pending->Breakdown);
  EXPECT_EQ(pending->RetryAfterS, 0);
  EXPECT_EQ(pending->Text(), "alice: not measured yet (next walk in the 03:00-05:00 window)");
  // An absent breakdown drops its key from the JSON.
  EXPECT_EQ(base::ToJSON(*pending).find("\"breakdown\""), std::string::npos);

  // The same expectations are run through breakdown and refresh. "user:alic" is a prefix of a real
  // name and has to be refused as unknown, and "alice_" does not exist yet gets the same wording
  // as the existing bob.
  struct Case {
    std::string actor, account, want;
  } cases[] = {
      {"panel", "", "parameter_required/account: name the account: --account <user>"},
      {"user:alice", "bob", "forbidden/account: account \"bob\" is not yours"},
      {"user:bob", "alice", "forbidden/account: account \"alice\" is not yours"},
      {"user:alic", "", "forbidden/account: alic is not a hosting account on this node"},
      {"user:alice", "alice_", "forbidden/account: account \"alice_\" is not yours"},
      {"panel", "nobody", "account \"nobody\" does not exist"},
  };
  for (const Case& c : cases) {
    auto r = breakdown(c.actor, c.account);
    ASSERT_FALSE(r) << c.actor << " " << c.account;
    EXPECT_EQ(usageFailure(r.error()), c.want) << c.actor << " " << c.account;
    auto w = refresh(c.actor, c.account);
    ASSERT_FALSE(w);
    EXPECT_EQ(usageFailure(w.error()), c.want) << "refresh " << c.actor << " " << c.account;
  }
  // The refusals must come before any walk, so no cache file may have appeared.
  EXPECT_FALSE(fs::exists(sweeper.path("bob"))) << "no walk for another account";
  // An empty account name stands for the actor's own account.
  auto own = breakdown("user:alice", "");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->Account, "alice");
  // A reseller may act on an account whose owner it is.
  auto owned = refresh("user:resel", "cust");
  ASSERT_TRUE(owned) << usageFailure(owned.error());
  EXPECT_EQ(owned->Account, "cust");
}

TEST_F(UsageOps, RefreshWithinTheHourAnswersTheStoredWalk) {
  auto first = refresh("user:alice", "");
  ASSERT_TRUE(first) << usageFailure(first.error());
  EXPECT_EQ(first->Status, "ok");
  EXPECT_EQ(first->RetryAfterS, 0);
  std::vector<std::string> logs;
  // Ten of the sixty minutes are gone, which leaves 50 minutes, or 3000 seconds, in both the
  // answer and the log line.
  age("alice", base::Duration(10 * base::Duration::Minute));
  auto stored = refresh("user:alice", "", &logs);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->RetryAfterS, 3000);
  ASSERT_TRUE(stored->Breakdown);
  EXPECT_EQ(logs, std::vector<std::string>{"usage: alice was measured less than an hour ago; the stored answer is "
                                           "returned (retry in 50m0s)"});
  age("alice", base::Duration(61 * base::Duration::Minute));
  // The extra second gives a second walk a GeneratedAt different from the first one's. Without it
  // the final check would pass on the stored answer too.
  now = now.Add(base::Duration(base::Duration::Second));
  auto again = refresh("user:alice", "");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->RetryAfterS, 0);
  EXPECT_TRUE(again->Breakdown->GeneratedAt.Equal(now)) << "walked again";
}

TEST_F(UsageOps, SweepSkipsResellersAndUsesTheWindow) {
  state::NodeState n;
  n.Hostname = "node1.test";
  // Does not parse as a window, so the sweep has to fall back to the default and report that text.
  n.Maintenance.Window = "nonsense";
  ASSERT_TRUE(n.Save());
  usageSweeper().Now = [] { return moment("2026-03-02T03:30:00Z"); };
  auto r = SweepUsage(nullptr);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Window, "03:00-05:00");
  // Empty types and "user" are taken, "reseller" is left out.
  EXPECT_EQ(r->Run.Accounts, 3) << "alice, bob, cust; not the reseller";
  EXPECT_EQ(r->Run.Walked, 3);
  EXPECT_FALSE(fs::exists(usageSweeper().path("resel")));
  auto resel = refresh("panel", "resel");
  ASSERT_TRUE(resel) << usageFailure(resel.error());
  EXPECT_EQ(resel->Status, "ok") << "a reseller is measured on request";
  UsageSweepView v{.Run = r->Run, .Window = r->Window};
  v.Run.TookMS = 12;
  EXPECT_EQ(v.Text(), "ok: 3 of 3 accounts measured, 0 already current, 12 ms");
  // The outside-window form prints the number skipped as still due and mentions no duration.
  v.Run = {.Status = "outside_window", .Accounts = 3, .Skipped = 3};
  EXPECT_EQ(v.Text(), "skipped: outside the 03:00-05:00 window \u2014 3 account(s) stay due");
  v.Run = {.Status = "partial", .Accounts = 2, .Walked = 1, .TookMS = 5, .Warnings = {"x: y"}};
  EXPECT_EQ(v.Text(), "partial: 1 of 2 accounts measured, 0 already current, 5 ms\n! x: y");
}

// Through the account socket: an account user reads and measures its own
// account (or, as a reseller, one it owns), never another's, and cannot
// sweep.
TEST_F(UsageOps, AccountUsersThroughTheAccountSocket) {
  opreg::ResetRegistryForTesting();
  opreg::registerValidators();
  registerUsage();
  task::StoreOptions so;
  so.PruneIdempotency = false;
  auto store = std::move(*task::NewStore(paths::At("/var/lib/kelvra/tasks"), so));
  auto runner = std::make_unique<task::Runner>(*store);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // A mutation is answered with a task that the runner carries out, so the runner must be working
  // before the first call.
  runner->Start(ctx);
  api::Handler h;
  h.Store = store.get();
  h.Runner = runner.get();
  auto srv = usersock::NewLocalServer(
      {paths::At("/run/kelvra/user.sock"), usersock::identifyAccountPeer, usersock::scopeParams}, h);
  ASSERT_TRUE(srv) << srv.error().Message();
  // Builds a raw request and passes it to the server's serve function, with the caller's identity
  // set by hand as the transport peer. The status is read from index 9, just past "HTTP/1.1 ".
  auto ask = [&](const std::string& method, const std::string& target, const std::string& body,
                 const usersock::peer& who) {
    http::Peer p;
    p.Transport = who;
    std::string raw = method + " " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body;
    std::string out = http::RoundTrip([&](http::Request& r, http::ResponseWriter& w) { (*srv)->serve(r, w); }, raw, p);
    size_t end = out.find("\r\n\r\n");
    return std::pair<int, std::string>{std::atoi(out.substr(9, 3).c_str()),
                                       end == std::string::npos ? "" : out.substr(end + 4)};
  };
  // A mutation is waited for and its task record returned.
  auto call = [&](const std::string& actor, const std::string& op, const std::string& params) {
    usersock::peer who{1001u, actor, "user"};
    auto [status, out] = ask("POST", "/call", R"({"op":")" + op + R"(","params":)" + params + "}", who);
    // Anything but 202 is already the final answer: a read, or a refusal made before a task
    // existed.
    if (status != 202) return std::pair<int, std::string>{status, out};
    const std::string id = base::ParseJSON(out)->Find("task")->text;
    store->Wait(id, base::Duration(10 * base::Duration::Second));
    // The status returned here belongs to fetching the task record. A 403 in the table therefore
    // shows that the call itself was refused and not merely that its task failed.
    return ask("GET", "/task/" + id, "", who);
  };
  // The order matters for alice: her first row expects pending, so it has to run before her own
  // refresh in the last row.
  struct Case {
    std::string actor, op, params;
    int status;
    std::string has;
  } cases[] = {
      {"user:alice", "usage.breakdown", "{}", 200, R"("status": "pending")"},
      {"user:alice", "usage.breakdown", R"({"account":"bob"})", 403, "not yours"},
      {"user:alice", "usage.breakdown-refresh", R"({"account":"bob"})", 403, "not yours"},
      {"user:alice", "usage.breakdown-refresh", R"({"account":"alice/../bob"})", 403, ""},
      {"user:alice", "usage.sweep", "{}", 403, ""},
      {"user:resel", "usage.breakdown-refresh", R"({"account":"cust"})", 200, R"("home": ")"},
      {"user:alice", "usage.breakdown-refresh", "{}", 200, R"("home": ")"},
  };
  for (const Case& c : cases) {
    auto [status, body] = call(c.actor, c.op, c.params);
    EXPECT_EQ(status, c.status) << c.actor << " " << c.op << " " << c.params << ": " << body;
    EXPECT_NE(body.find(c.has), std::string::npos) << c.op << " " << c.params << ": " << body;
  }
  EXPECT_FALSE(fs::exists(sweeper.path("bob"))) << "bob was never walked";
  EXPECT_TRUE(fs::exists(sweeper.path("alice")));
  EXPECT_TRUE(fs::exists(sweeper.path("cust")));
  // Cancelling the context comes first, then the runner is destroyed while the store it works on
  // still exists.
  cancel();
  runner.reset();
}

// The fourth step of the agent's statistics pass: a failure and each
// warning of the run on standard error.
TEST_F(UsageOps, TheAgentsStatisticsStep) {
  agent::ServeHooks saved = agent::serveHooks();
  registerAgentHooks();
  ASSERT_TRUE(agent::serveHooks().SweepUsage);
  // Holds the usage step alone, so the pass runs nothing else and the captured text comes from
  // this step.
  agent::ServeHooks only;
  only.SweepUsage = agent::serveHooks().SweepUsage;
  std::string err;
  usageSweeper().Now = [] { return moment("2026-03-02T03:30:00Z"); };
  // One missing home makes the run partial. Its warning is printed with the account's name in
  // front, and the measured accounts add no output.
  fs::remove_all(home("bob"));
  agent::StatsPass(only, [&](std::string_view t) { err += t; });
  EXPECT_EQ(err, "kelvctl: disk breakdown: bob: home of bob: lstat " + home("bob") +
                     ": no such file or directory\n");
  err.clear();
  // Without the node file the sweep fails before it lists accounts, which gives the "failed" form
  // of the message in place of a warning per account.
  ASSERT_EQ(::unlink(paths::At("/etc/kelvra/node.yaml").c_str()), 0);
  agent::StatsPass(only, [&](std::string_view t) { err += t; });
  EXPECT_TRUE(err.starts_with("kelvctl: disk breakdown failed: node not set up")) << err;
  agent::serveHooks() = saved;
}

// Sets the fields by hand and compares the whole text, so no file, clock or walk is involved. The
// view says stale while the breakdown says ok, which shows that the heading uses the view's
// status.
TEST(UsageText, BreakdownByteForByte) {
  Breakdown b{.Account = "alice", .Status = "ok", .GeneratedAt = moment("2026-03-02T03:41:09Z"), .Bytes = 3 * 1024 * 1024,
              .Inodes = 42, .OtherBytes = 2048, .OtherInodes = 7};
  // Mailboxes are left empty at first, so that section must be missing from the text together with
  // its heading.
  b.Folders = {{.Path = "public_html", .Kind = "folder", .Bytes = 1536, .Inodes = 12}};
  b.Hotspots = {{.Path = "public_html/wp-content/uploads/2024", .Kind = "hotspot", .Bytes = 1, .Inodes = 30}};
  b.Warnings = {"secret: open /home/alice/secret: permission denied"};
  UsageBreakdownView v{.Account = "alice", .Status = "stale", .Window = "03:00-05:00", .Breakdown = b};
  EXPECT_EQ(v.Text(),
            "alice \u2014 3.0 MiB over 42 files, measured 2026-03-02 03:41 UTC (stale)\n"
            "\nLARGEST FOLDERS\n"
            "     1.5 KiB        12 files  public_html\n"
            "     2.0 KiB            (everything else)\n"
            "\nMOST FILES\n"
            "          30 files  public_html/wp-content/uploads/2024\n"
            "           7 files  (everything else)\n"
            "! secret: open /home/alice/secret: permission denied");
  v.Breakdown->Mailboxes = {{.Path = "imap/a.test/info", .Kind = "mailbox", .Label = "info@a.test", .Bytes = 10,
                             .Inodes = 1, .Domain = "a.test"}};
  // The row shows the label in place of the path, and no remainder line follows.
  EXPECT_NE(v.Text().find("\nMAILBOXES\n        10 B         1 files  info@a.test\n"), std::string::npos) << v.Text();
}

}  // namespace
}  // namespace kelvra::telemetry
