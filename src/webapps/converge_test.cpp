// The convergence for real, in a private node of each test's own: the user
// database and /var/log in its layers, tmpfs over /srv, /etc/kelvra and
// /var/lib/kelvra, a tmpfs for staging on /tmp, the real useradd,
// id and chown, and an application engine that stages small release trees
// from tarballs the test makes.
#include "webapps/converge.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "appengine/copy.hpp"
#include "appengine/stage.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/paths_testing.hpp"
#include "state/domain.hpp"
#include "testsupport/testsupport.hpp"
#include "webapps/webapps_testing.hpp"

namespace kelvra::webapps {
namespace {

namespace fs = std::filesystem;

// An engine over tarballs in `dir`: <app>.tar.gz with one wrapping directory.
struct FixtureEngine {
  // Holds the tarballs, and is read when a release is staged.
  std::string dir;
  // Counts the stagings, so a test can tell that a run downloaded nothing.
  int stages = 0;
  bool selectFails = false;
  bool syncFails = false;

  // The callbacks capture this, so the engine must outlive every install made through the
  // override.
  void install() {
    appengine::appSetMirrorOverrideForTesting({
        .SelectRelease = [this](std::string_view app,
                                std::string_view version) -> base::Result<appengine::AppRelease> {
          // Fails the selection before and after a sync alike, for as long as the flag is set.
          if (selectFails)
            return base::Fail(base::Errorf("the mirror does not carry %s %s on this node's channel", app, version));
          appengine::AppRelease r;
          r.Version = std::string(version);
          r.File = std::string(app) + ".tar.gz";
          return r;
        },
        .SyncCatalog = [this](opreg::Ctx&, bool) -> base::Result<appengine::AppSyncResult> {
          if (syncFails) return base::Fail(base::New("catalogue fetch failed"));
          return appengine::AppSyncResult{};
        },
        .StageRelease = [this](opreg::Ctx&, const appengine::AppRelease& r,
                               std::string_view) -> base::Result<appengine::appStagedRelease> {
          // Counted before unpacking, so a failed attempt shows as well.
          ++stages;
          // mkdtemp writes the final name into this buffer, which is why it is a writable array
          // and not a literal.
          char tmpl[] = "/tmp/stage-XXXXXX";
          std::string root = ::mkdtemp(tmpl);
          if (std::system(("tar -xzf " + dir + "/" + r.File + " -C " + root).c_str()) != 0)
            return base::Fail(base::New("unpack failed"));
          // Drops the seven characters of ".tar.gz": "snappymail.tar.gz" has 17, which leaves
          // "snappymail".
          const std::string app = r.File.substr(0, r.File.size() - 7);
          // The release is the wrapping directory inside root, for example snappymail-2.38.2,
          // while root is passed along as the staging directory around it.
          return appengine::appStagedRelease::ForTesting(root + "/" + app + "-" + r.Version, r, root);
        },
    });
  }
};

// A release tarball holding index.php and a marker, and optionally a big file.
void makeRelease(const std::string& dir, const std::string& app, const std::string& version, const std::string& marker,
                 size_t big = 0) {
  // The tree is named like the wrapping directory that StageRelease looks for after unpacking, so
  // the version here must match the one selected.
  std::string tree = dir + "/" + app + "-" + version;
  fs::create_directories(tree + "/public_html");
  std::ofstream(tree + "/index.php") << "<?php // " << app;
  std::ofstream(tree + "/MARKER") << marker;
  if (big) std::ofstream(tree + "/big.bin") << std::string(big, 'x');
  ASSERT_EQ(std::system(("tar -czf " + dir + "/" + app + ".tar.gz -C " + dir + " " + app + "-" + version).c_str()), 0);
  // Only the tarball is left, so an installed tree can come from nowhere else.
  fs::remove_all(tree);
}


// Follows one node through several runs: a first install, a run with nothing to do, phpMyAdmin
// turned off, then webmail turned off. Each part builds on the state the one before it left.
TEST(ReconcileWebapps, InstallsTheUserTreeAndReleases) {
  inNamespace([](const std::string& scratch) {
    std::string rel = scratch + "/releases";
    fs::create_directories(rel);
    makeRelease(rel, "snappymail", "2.38.2", "s1");
    makeRelease(rel, "roundcube", "1.7.2", "r1");
    makeRelease(rel, "phpmyadmin", "5.2.3", "p1");
    FixtureEngine eng{rel};
    eng.install();

    state::NodeState node;
    node.Hostname = "node1.example.com";
    node.Roles = {"web", "mail"};
    node.Webserver = "nginx";
    node.DefaultPHP = "82";
    node.Webapps.Webmail = "snappymail";
    node.Webapps.PHPMyAdmin = true;
    ASSERT_TRUE(node.Save());
    state::Domain d;
    d.Name = "example.com";
    // The node's default is snappymail, so Roundcube is installed only because this domain asks
    // for it.
    d.Webmail.Provider = "roundcube";
    ASSERT_TRUE(d.Save());

    opreg::Ctx ctx;
    std::vector<std::string> logs;
    ctx.Log = [&](const std::string& l) { logs.push_back(l); };
    ASSERT_EQ(reconcileWebapps(ctx, node), nullptr);
    EXPECT_EQ(std::system("id -u kelvra-webapps >/dev/null"), 0);
    // The pattern is anchored at the end of the passwd entry, where the home directory and shell
    // stand.
    EXPECT_EQ(std::system("getent passwd kelvra-webapps | grep -q ':/var/lib/kelvra/webapps:/usr/sbin/nologin$'"), 0);
    struct Want {
      const char* path;
      const char* mode;
    } tree[] = {
        {"/srv/kelvra/webapps", "755 root"},
        {"/srv/kelvra/webapps/apps", "755 root"},
        {"/srv/kelvra/webapps/docroot", "555 webapps"},
        {"/var/lib/kelvra/webapps", "750 webapps"},
        {"/var/lib/kelvra/webapps/tickets", "700 webapps"},
        {"/var/lib/kelvra/webapps/tickets/webmail", "700 webapps"},
        {"/var/lib/kelvra/webapps/sessions", "700 webapps"},
        {"/var/log/kelvra/webapps", "750 webapps"},
        {"/etc/kelvra/secrets/webapps", "700 root"},
        {"/srv/kelvra/webapps/apps/kelvra", "755 root"},
        {"/srv/kelvra/webapps/snappymail-2.38.2", "755 root"},
        {"/srv/kelvra/webapps/roundcube-1.7.2", "755 root"},
    };
    // Covers owned and root-owned directories, and the release trees, which have to come out as
    // 0755.
    for (const Want& w : tree) EXPECT_EQ(modeOwner(w.path), w.mode) << w.path;
    EXPECT_EQ(fs::read_symlink("/srv/kelvra/webapps/apps/phpmyadmin"), "/srv/kelvra/webapps/phpmyadmin-5.2.3");
    // Staging lies on /tmp, another file system: each release was copied.
    ASSERT_EQ(logs.size(), 6u);
    EXPECT_EQ(logs[0], "/srv/kelvra/webapps/snappymail-2.38.2 is on another filesystem than the staging directory; copying instead");
    EXPECT_EQ(logs[1], "snappymail 2.38.2 installed from the application mirror");
    EXPECT_EQ(logs[3], "roundcube 1.7.2 installed from the application mirror");
    auto saved = *state::LoadNode();
    // Read back from disk, which shows that the versions were saved and not just set in memory.
    EXPECT_EQ(saved.Webapps.Versions,
              (std::map<std::string, std::string>{{"phpmyadmin", "5.2.3"}, {"roundcube", "1.7.2"}, {"snappymail", "2.38.2"}}));
    EXPECT_EQ(eng.stages, 3);
    EXPECT_TRUE(fs::is_empty("/tmp")) << "staging directories are removed";

    // A second run downloads nothing, saves nothing.
    std::string before = kelvra::testing::MustRead("/etc/kelvra/node.yaml");
    // Set back by an hour so that any rewrite gives a clearly different time, even if the run ends
    // within one clock tick.
    fs::last_write_time("/etc/kelvra/node.yaml", fs::file_time_type::clock::now() - std::chrono::hours(1));
    auto stamp = fs::last_write_time("/etc/kelvra/node.yaml");
    logs.clear();
    // The saved node already holds the three versions and the trees have their index.php, so no
    // step finds anything to install, log or save.
    ASSERT_EQ(reconcileWebapps(ctx, saved), nullptr);
    EXPECT_EQ(eng.stages, 3);
    EXPECT_TRUE(logs.empty());
    EXPECT_EQ(fs::last_write_time("/etc/kelvra/node.yaml"), stamp);

    // phpMyAdmin off: only the link goes.
    saved.Webapps.PHPMyAdmin = false;
    ASSERT_EQ(reconcileWebapps(ctx, saved), nullptr);
    // symlink_status looks at the link itself; following it would not tell a removed link from a
    // dangling one.
    EXPECT_FALSE(fs::exists(fs::symlink_status("/srv/kelvra/webapps/apps/phpmyadmin")));
    EXPECT_TRUE(fs::exists("/srv/kelvra/webapps/phpmyadmin-5.2.3/index.php"));

    // Webmail off: the domains' choices install nothing either.
    fs::remove_all("/srv/kelvra/webapps/roundcube-1.7.2");
    saved.Webapps.Webmail.clear();
    saved.Webapps.PHPMyAdmin = true;
    ASSERT_EQ(reconcileWebapps(ctx, saved), nullptr);
    EXPECT_FALSE(fs::exists("/srv/kelvra/webapps/roundcube-1.7.2"));
  });
}

// Calls installWebappRelease directly, so the index.php check of installPMA does not stand in the
// way of replacing the tree.
TEST(ReconcileWebapps, FailedInstallsKeepTheEarlierTree) {
  inNamespace([](const std::string& scratch) {
    std::string rel = scratch + "/releases";
    fs::create_directories(rel);
    // A release too big for the destination's file system makes the copy fail.
    ASSERT_EQ(std::system("mount -t tmpfs -o size=256k tmpfs /srv"), 0);
    // The extra file is 1 MiB (1 << 20 bytes) against the 256 KiB of /srv, while staging on /tmp
    // has room for it. The rename fails across file systems, and the copy then runs out of space.
    makeRelease(rel, "phpmyadmin", "5.2.3", "new", 1 << 20);
    FixtureEngine eng{rel};
    eng.install();
    std::string dest = "/srv/kelvra/webapps/phpmyadmin-5.2.3";
    fs::create_directories(dest);
    // Tells the trees apart: the release carries "new" in the same file, so "old" afterwards means
    // the earlier tree was moved back.
    std::ofstream(dest + "/MARKER") << "old";

    opreg::Ctx ctx;
    base::Error e = installWebappRelease(ctx, "phpmyadmin", "5.2.3", dest);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(kelvra::testing::MustRead(dest + "/MARKER"), "old");
    // Putting the tree back is a rename, so the .old name must be free again.
    EXPECT_FALSE(fs::exists(dest + ".old"));
    // The staging area is closed on the failing path too.
    EXPECT_TRUE(fs::is_empty("/tmp"));

    // A selection failure, then a failing sync: the selection's error.
    eng.selectFails = eng.syncFails = true;
    e = installWebappRelease(ctx, "phpmyadmin", "5.2.3", dest);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e.Message(), "the mirror does not carry phpmyadmin 5.2.3 on this node's channel");

    // An existing index.php is never downloaded again.
    eng.selectFails = eng.syncFails = false;
    // Added by hand, because the tree put back held only MARKER and would otherwise count as not
    // installed.
    std::ofstream(dest + "/index.php") << "<?php";
    int before = eng.stages;
    EXPECT_EQ(installPMA(ctx), nullptr);
    EXPECT_EQ(eng.stages, before);
  });
}

// Configured but not served: a warning, and nothing made.
TEST(ReconcileWebapps, NothingServedOnlyWarns) {
  // Paths fall under a temporary root here. No private node is needed, since the run returns
  // before it would create the user.
  kelvra::testing::ScopedRoot root;
  state::NodeState node;
  node.Webserver = "caddy";
  node.Webapps.Webmail = "roundcube";
  opreg::Ctx ctx;
  std::vector<std::string> warned;
  // Collects the warnings so that the exact text can be compared, and a second one would fail the
  // test.
  ctx.Warn = [&](const std::string& w) { warned.push_back(w); };
  ASSERT_EQ(reconcileWebapps(ctx, node), nullptr);
  EXPECT_EQ(warned, (std::vector<std::string>{"[kelvra] warning: webmail/phpMyAdmin are configured but nothing is "
                                              "served: the caddy provider does not render the webapps vhost; nothing "
                                              "is served."}));
  EXPECT_FALSE(fs::exists(root.path() + "/var/lib/kelvra/webapps"));
}

// Covers a link with another target, one that is already right, and a parent directory that does
// not exist.
TEST(Symlink, ReplacesOnlyAWrongLink) {
  kelvra::testing::TempDir dir;
  std::string link = dir.path() + "/l";
  ASSERT_EQ(::symlink("/elsewhere", link.c_str()), 0);
  EXPECT_EQ(symlink("/target", link), nullptr);
  EXPECT_EQ(fs::read_symlink(link), "/target");
  struct stat before, after;
  ::lstat(link.c_str(), &before);
  EXPECT_EQ(symlink("/target", link), nullptr);
  ::lstat(link.c_str(), &after);
  // The same inode means the link was left alone; a link removed and made again would normally get
  // another one.
  EXPECT_EQ(before.st_ino, after.st_ino);
  // Nothing is there to read or remove, so the error comes from the symlink call itself and
  // carries both the target and the link.
  EXPECT_EQ(symlink("/target", dir.path() + "/missing/l").Message(),
            "symlink /target " + dir.path() + "/missing/l: no such file or directory");
}

}  // namespace
}  // namespace kelvra::webapps
