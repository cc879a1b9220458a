// The Installatron driver's own parts over a rooted tree: the series, the
// preflight rows with stand-in PHP runtimes (shell scripts answering -m),
// the runtime link and its reconcile, the version and the runtime view. The
// bootstrap run itself is a bed test.
#include "addons/installatron.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/paths.hpp"
#include "opreg/failure.hpp"
#include "sys/standin_testing.hpp"
#include "testsupport/child.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::addons {
namespace {

using testing::ScopedRoot;
using testing::WriteFile;

// A runtime of that series whose -m prints the modules, or fails.
std::string fakeRuntime(const std::string& series, const std::string& modules, bool fails = false) {
  std::string php = paths::At("/opt/kelvra/php/" + series + "/bin/php");
  WriteFile(php, "#!/bin/sh\n" + std::string(fails ? "exit 1\n" : "printf '" + modules + "'\n"));
  ::chmod(php.c_str(), 0755);
  return php;
}

std::string linkOf(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

struct Sinks {
  std::vector<std::string> log, warnings;
  opreg::Ctx ctx{.Log = [this](const std::string& l) { log.push_back(l); },
                 .Warn = [this](const std::string& l) { warnings.push_back(l); }};
};

TEST(InstallatronSeries, ParameterThenRecordThenDefault) {
  state::NodeState node;
  EXPECT_EQ(installatronPHPSeries(node, {}), "84");
  EXPECT_EQ(installatronPHPSeries(node, {.PHP = "8.3"}), "83");
  node.SetAddon({.Name = "installatron", .Settings = {{"php", "83"}}});
  EXPECT_EQ(installatronPHPSeries(node, {}), "83");
  EXPECT_EQ(installatronPHPSeries(node, {.PHP = "8.2"}), "82");
  // A series names a directory: only digits reach a path.
  EXPECT_EQ(installatronRuntimePath("8/../../../bin"), "");
  EXPECT_EQ(installatronRuntimePath(""), "");
}

TEST(InstallatronPreflight, RuntimeAndSQLiteRows) {
  ScopedRoot root;
  sys::StandIns bin;
  bin.Add("df", "exit 1");
  installatronAddon driver;
  const std::string php84 = fakeRuntime("84", "[PHP Modules]\\nCore\\n  SQLite3 \\npdo_sqlite\\n");
  const std::string php83 = fakeRuntime("83", "[PHP Modules]\\nCore\\npdo_sqlite\\n");
  const std::string php82 = fakeRuntime("82", "", true);
  struct Case {
    std::string php;
    std::vector<std::string> names;
    std::vector<bool> ok;
    std::string last;
  } cases[] = {
      {"", {"memory", "disk", "php runtime", "php sqlite"}, {true, true, true, true}, "sqlite3 and pdo_sqlite present"},
      {"8.3", {"memory", "disk", "php runtime", "php sqlite"}, {true, true, true, false},
       php83 + " has no sqlite3 extension; Installatron stores its state in SQLite"},
      {"8.2", {"memory", "disk", "php runtime", "php sqlite"}, {true, true, true, false},
       php82 + " has no sqlite3 extension; Installatron stores its state in SQLite"},
      {"8.1", {"memory", "disk", "php runtime"}, {true, true, false},
       "kelvra-php81 is not installed (" + paths::At("/opt/kelvra/php/81/bin/php") +
           ") \xE2\x80\x94 kelvctl php add 81"},
  };
  for (const Case& c : cases) {
    std::vector<AddonCheck> rows = driver.Preflight({}, {.PHP = c.php});
    std::vector<std::string> names;
    std::vector<bool> ok;
    for (const AddonCheck& r : rows) names.push_back(r.Name), ok.push_back(r.OK);
    EXPECT_EQ(names, c.names) << c.php;
    EXPECT_EQ(ok, c.ok) << c.php;
    EXPECT_EQ(rows.back().Detail, c.last);
    EXPECT_FALSE(rows.back().DetailMsg);
  }
  EXPECT_EQ(driver.Preflight({}, {})[2].Detail, "kelvra-php84 at " + php84);
}

TEST(InstallatronRuntimeLink, PinnedOnlyWhenMissingOrElsewhere) {
  ScopedRoot root;
  Sinks s;
  const std::string link = paths::At("/usr/local/installatron/bin/run");
  auto missing = installatronPinRuntime(s.ctx, "83");
  ASSERT_TRUE(missing);
  const opreg::Failure* f = base::As<opreg::Failure>(missing);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Code, "addon_preflight_failed");
  EXPECT_EQ(f->Field, "php");
  EXPECT_NE(::access(link.c_str(), F_OK), 0);

  const std::string php83 = fakeRuntime("83", "");
  const std::string php84 = fakeRuntime("84", "");
  const std::string pinnedLine = "Installatron's runtime is kelvra-php83 (" + php83 + ")";
  state::NodeState node;
  node.SetAddon({.Name = "installatron", .Settings = {{"php", "83"}}});
  struct Step {
    std::string before;  // "": no link
    bool logged;
  } steps[] = {{"", true}, {php83, false}, {php84, true}};
  for (const Step& st : steps) {
    ::unlink(link.c_str());
    if (!st.before.empty()) { ASSERT_EQ(::symlink(st.before.c_str(), link.c_str()), 0); }
    s.log.clear();
    ASSERT_FALSE(reconcileInstallatron(s.ctx, node));
    EXPECT_EQ(linkOf(link), php83);
    EXPECT_EQ(s.log, st.logged ? std::vector<std::string>{pinnedLine} : std::vector<std::string>{}) << st.before;
  }

  // The runtime package gone: a warning, nothing changed.
  ::unlink(php83.c_str());
  ::unlink(link.c_str());
  ASSERT_EQ(::symlink(php84.c_str(), link.c_str()), 0);
  s.log.clear();
  ASSERT_FALSE(reconcileInstallatron(s.ctx, node));
  EXPECT_EQ(s.warnings,
            std::vector<std::string>{"warning: Installatron's runtime kelvra-php83 is not installed; its pages will not run"});
  EXPECT_EQ(linkOf(link), php84);
  EXPECT_TRUE(s.log.empty());
  // Without the record nothing happens.
  s.warnings.clear();
  ASSERT_FALSE(reconcileInstallatron(s.ctx, state::NodeState{}));
  EXPECT_TRUE(s.warnings.empty());
}

TEST(InstallatronRuntime, VersionAndRuntimePath) {
  ScopedRoot root;
  installatronAddon driver;
  const std::string php84 = paths::At("/opt/kelvra/php/84/bin/php");
  AddonRuntime rt = driver.Runtime({}, {.Name = "installatron"});
  EXPECT_EQ(rt.Service, "");
  EXPECT_EQ(rt.Version, "");
  EXPECT_FALSE(rt.Running);
  EXPECT_EQ(rt.Detail, "runtime " + php84);
  WriteFile(paths::At("/usr/local/installatron/etc/settings.ini"), "[main]\n  version= 9.1.2 \nversion=0\n");
  EXPECT_EQ(installatronVersion(), "9.1.2");
  EXPECT_FALSE(driver.Runtime({}, {.Name = "installatron"}).Running);  // no runtime
  fakeRuntime("84", "");
  rt = driver.Runtime({}, {.Name = "installatron"});
  EXPECT_TRUE(rt.Running);
  EXPECT_EQ(rt.Version, "9.1.2");
  const std::string php83 = fakeRuntime("83", "");
  EXPECT_EQ(driver.Runtime({}, {.Name = "installatron", .Settings = {{"runtime", php83}}}).Detail, "runtime " + php83);
}

// Removal tries both places, whatever the first says, and reports every
// failure: a product tree it cannot empty (a read-only file system mounted
// inside it, in a mount namespace of the test's own) still lets the data go.
TEST(InstallatronRemove, TriesEveryPlaceAndSaysEveryFailure) {
  ASSERT_EQ(::geteuid(), 0u) << "the mount namespace needs root";
  testing::ChildResult r = testing::RunInChild([]() -> std::string {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return "no mount namespace";
    ScopedRoot root;
    installatronAddon driver;
    Sinks out;
    state::NodeState node;
    const std::string tree = paths::At("/usr/local/installatron"), data = paths::At("/var/installatron");
    WriteFile(data + "/apps/one", "x");
    WriteFile(tree + "/etc/settings.ini", "version=9\n");
    const std::string held = tree + "/held";
    if (::mkdir(held.c_str(), 0755) != 0 || ::mount("kelvra-test", held.c_str(), "tmpfs", 0, nullptr) != 0)
      return "no tmpfs";
    WriteFile(held + "/kept", "y");
    if (::mount(nullptr, held.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) return "no read-only remount";
    base::Error err = driver.Remove(out.ctx, node, {.Name = "installatron"});
    std::string said = err ? err.Message() : "no error";
    ::umount2(held.c_str(), MNT_DETACH);
    if (std::filesystem::exists(data)) said += "; the data stayed";
    if (driver.Remove(out.ctx, node, {.Name = "installatron"})) said += "; a second removal failed";
    if (std::filesystem::exists(tree)) said += "; the tree stayed";
    return said;
  });
  ASSERT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with("remove ") && r.out.find("/usr/local/installatron") != std::string::npos &&
              r.out.find("read-only file system") != std::string::npos &&
              r.out.find("stayed") == std::string::npos && r.out.find("second") == std::string::npos)
      << r.out;
}

}  // namespace
}  // namespace kelvra::addons
