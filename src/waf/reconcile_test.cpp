// reconcileWAF's order and change flags in a rooted tree. The packages count
// as installed through stand-ins for dpkg-query, and a2enmod and a2dismod are
// stand-ins that make and remove the links they would; the bed test runs the
// real tools against real Apache and nginx.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "opreg/failure.hpp"
#include "testsupport/testsupport.hpp"
#include "waf/installed_testing.hpp"
#include "waf/waf.hpp"

namespace kelvra::waf {
namespace {

// gtest builds a new fixture for each test, so a test starts on its own root, and its later passes
// meet the files that its earlier ones left.
class Reconcile : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "owners are changed as root";
    installed = std::make_unique<InstalledWAF>(root.path());
  }
  WAFReport pass(const state::NodeState& node, const std::vector<state::Domain>& sites = {}) {
    opreg::Ctx ctx;
    return reconcileWAF(ctx, node, sites);
  }
  // Leaves the rest of the node at its defaults, among them the release and the LiteSpeed edition.
  static state::NodeState node(std::string ws, std::string mode) {
    state::NodeState n;
    n.Hostname = "node1.a.test";
    n.Webserver = std::move(ws);
    n.WAF.Mode = std::move(mode);
    return n;
  }
  // lstat does not follow the last link, so a link under the root counts as present even where its
  // target is not.
  bool exists(const std::string& p) {
    struct stat st{};
    return ::lstat(paths::At(p).c_str(), &st) == 0;
  }
  // Order matters in the braces below: {true, false, true} means files written, Apache's module
  // untouched, nginx's switched.
  struct Flags {
    bool files, apache, nginx;
  };
  // A failed ASSERT leaves only this helper, not the calling test, so the passes after it still
  // run; the text in what tells which pass failed.
  void expectFlags(const WAFReport& r, Flags want, const std::string& what) {
    ASSERT_FALSE(r.err) << what << ": " << r.err.Message();
    ASSERT_FALSE(r.unavailable) << what << ": " << r.unavailable.Message();
    EXPECT_EQ(r.filesChanged, want.files) << what;
    EXPECT_EQ(r.modsec2Switched, want.apache) << what;
    EXPECT_EQ(r.modsec3Switched, want.nginx) << what;
  }

  kelvra::testing::ScopedRoot root;
  std::unique_ptr<InstalledWAF> installed;
};

TEST_F(Reconcile, OnOffAndProviderChanges) {
  state::NodeState off = node("nginx", "off");
  expectFlags(pass(off), {false, false, false}, "off from nothing");

  state::NodeState nginx = node("nginx", "block");
  expectFlags(pass(nginx), {true, false, true}, "nginx on");
  EXPECT_EQ(installed->probes.size(), 1u);
  EXPECT_TRUE(exists(modsec3Paths[2]));
  EXPECT_TRUE(exists("/etc/logrotate.d/kelvra-waf"));
  EXPECT_NE(testing::ReadFile(paths::At(wafMainFile())).find("# ModSecurity 3"), std::string::npos);
  expectFlags(pass(nginx), {false, false, false}, "nginx again");
  EXPECT_EQ(installed->probes.size(), 1u);  // the load file exists: no probe

  state::NodeState apache = node("apache", "block");
  // All three flags are set in one pass: nginx's connector goes off, Apache's module comes on, and
  // main.conf is rendered for the other engine.
  expectFlags(pass(apache), {true, true, true}, "nginx to apache");
  EXPECT_FALSE(exists(modsec3Paths[2]));
  EXPECT_TRUE(exists(modsec2Paths[2]));
  EXPECT_NE(testing::ReadFile(paths::At(wafMainFile())).find("# ModSecurity 2"), std::string::npos);
  expectFlags(pass(apache), {false, true, false}, "unique_id enabled on the second pass");
  expectFlags(pass(apache), {false, false, false}, "apache settled");

  state::NodeState ols = node("litespeed", "block");
  // The default edition is not lsws, so wafEngineFor returns an empty engine and the pass takes
  // the same teardown path as mode off.
  expectFlags(pass(ols), {true, true, false}, "OpenLiteSpeed in block");
  EXPECT_FALSE(exists(kRenderedDir));
  EXPECT_FALSE(exists(kStateDir));
  EXPECT_FALSE(exists(kLogrotateFile));
  EXPECT_TRUE(exists(kAuditLog));  // the audit log stays
  expectFlags(pass(off), {false, false, false}, "off twice");
  EXPECT_NE(installed->standIns.Calls().find("a2dismod -q kelvra_security2"), std::string::npos);
  // The packages counted as installed throughout, so no pass may have reached for apt.
  EXPECT_EQ(installed->standIns.Calls().find("apt-get"), std::string::npos);
}

TEST_F(Reconcile, ExclusionsAndSiteFiles) {
  state::NodeState n = node("nginx", "block");
  state::Domain a, b;
  a.Name = "a.test";
  a.WAF.Mode = "detect";
  // b.test sets no mode and removes no rule, so it follows the node and gets no file; a.test
  // differs by its detect mode.
  b.Name = "b.test";
  expectFlags(pass(n, {a, b}), {true, false, true}, "first");
  EXPECT_TRUE(exists(wafExclusionsFile()));
  EXPECT_TRUE(exists(wafDomainFile("a.test")));
  EXPECT_FALSE(exists(wafDomainFile("b.test")));

  // A leftover file and a directory are planted to show that the sweep unlinks unknown files and
  // passes over directories.
  testing::WriteFile(paths::At(wafDomainDir() + "/stale.conf"), "x");
  ASSERT_EQ(base::MkdirAll(paths::At(wafDomainDir() + "/stray"), 0755), nullptr);
  a.WAF.Mode = "";
  expectFlags(pass(n, {a, b}), {true, false, false}, "back to the node's settings");
  EXPECT_FALSE(exists(wafDomainFile("a.test")));
  EXPECT_FALSE(exists(wafDomainDir() + "/stale.conf"));
  EXPECT_TRUE(exists(wafDomainDir() + "/stray"));

  // Two changes make one flag here: exclusions.conf is unlinked, and main.conf loses its Include
  // line.
  n.WAF.AppExclusions = false;
  expectFlags(pass(n, {a, b}), {true, false, false}, "exclusions off");
  EXPECT_FALSE(exists(wafExclusionsFile()));
  EXPECT_EQ(testing::ReadFile(paths::At(wafMainFile())).find("exclusions.conf"), std::string::npos);
  // Unlinking a file that is already gone must not count as a change.
  expectFlags(pass(n, {a, b}), {false, false, false}, "exclusions off again");
}

TEST_F(Reconcile, ChecksComeBeforeAnyFile) {
  // What cannot be installed or loaded is reported apart from other errors:
  // the web step goes on without the firewall rather than failing.
  installed->probeFails = true;
  WAFReport r = pass(node("nginx", "detect"));
  ASSERT_FALSE(r.err);
  ASSERT_TRUE(r.unavailable);
  const opreg::Failure* f = base::As<opreg::Failure>(r.unavailable);
  ASSERT_NE(f, nullptr) << r.unavailable.Message();
  EXPECT_EQ(f->Code, "waf_connector_load");
  EXPECT_EQ(f->Message,
            "nginx does not load the website firewall's connector, so it was not switched on and nginx keeps the "
            "configuration it runs:\nnginx: [emerg] module is not binary compatible");
  EXPECT_EQ(installed->probes, (std::vector<std::string>{
                                   "load_module /usr/lib/kelvra/nginx-modsecurity/ngx_http_modsecurity_module.so;"}));
  // The probe runs before directories or files are made, so a refused connector leaves the tree
  // without them.
  EXPECT_FALSE(exists(wafMainFile()));
  EXPECT_FALSE(exists(kStateDir));
  EXPECT_FALSE(exists(modsec3Paths[2]));

  // The version check runs before the load probe, so this code wins although probeFails is still
  // set.
  kelvra::testing::WriteFile(paths::At(modsec3Paths[1]), "1.28.2\n");
  r = pass(node("nginx", "detect"));
  ASSERT_NE(base::As<opreg::Failure>(r.unavailable), nullptr);
  EXPECT_EQ(base::As<opreg::Failure>(r.unavailable)->Code, "waf_connector_mismatch");

  ::unlink(paths::At(InstalledWAF::rulesFile("4.25.1")).c_str());
  // With the rules file gone, crsInstalled is false and the pass tries apt. The prefix shows that
  // the error came from the install itself, not from the crs_missing check after it.
  r = pass(node("apache", "block"));
  ASSERT_TRUE(r.unavailable);
  EXPECT_EQ(r.unavailable.Message().rfind("installing kelvra-crs=4.25.1-kelvra2: ", 0), 0u) << r.unavailable.Message();
  EXPECT_FALSE(exists(wafMainFile()));
}

}  // namespace
}  // namespace kelvra::waf
