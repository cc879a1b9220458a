// reconcileWAF's order and change flags in a rooted tree. The packages count
// as installed through stand-ins for dpkg-query, and a2enmod and a2dismod are
// stand-ins that make and remove the links they would; the bed test runs the
// real tools against real Apache and nginx.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "opreg/failure.hpp"
#include "sys/standin_testing.hpp"
#include "testsupport/testsupport.hpp"
#include "waf/waf.hpp"

namespace kelvra::waf {
namespace {

class Reconcile : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "owners are changed as root";
    const std::string r = root.path();
    testing::WriteFile(paths::At("/etc/passwd"), "root:x:0:0::/root:/bin/sh\nwww-data:x:33:33::/var/www:/bin/false\n");
    testing::WriteFile(paths::At("/etc/group"), "root:x:0:\nwww-data:x:33:\n");
    testing::WriteFile(paths::At("/opt/kelvra/crs/4.25.1/rules/REQUEST-901-INITIALIZATION.conf"), "# rules\n");
    testing::WriteFile(paths::At(modsec2Paths[0]), "so");
    testing::WriteFile(paths::At(modsec2Paths[1]), "LoadModule security2_module x\n");
    testing::WriteFile(paths::At(modsec3Paths[0]), "so");
    testing::WriteFile(paths::At(modsec3Paths[1]), "1.28.3\n");
    base::MkdirAll(r + "/etc/apache2/mods-enabled", 0755);
    standIns.Add("dpkg-query",
                 "case \"$*\" in *kelvra-modsecurity2*) echo 'ii 2.9.14+kelvra1';; "
                 "*kelvra-nginx-modsecurity*) echo 'ii 3.0.16+nginx1.28.3+kelvra2';; *) exit 1;; esac");
    standIns.Add("a2enmod", "echo \"a2enmod $*\" >>\"$LOG\"; ln -s x '" + r + "/etc/apache2/mods-enabled/'\"$2\".load");
    standIns.Add("a2dismod", "echo \"a2dismod $*\" >>\"$LOG\"; rm -f '" + r + "/etc/apache2/mods-enabled/'\"$2\".load");
    standIns.Add("apt-get", "echo \"apt-get $*\" >>\"$LOG\"; exit 1");
    standIns.Add("apt-mark", "echo \"apt-mark $*\" >>\"$LOG\"");
    savedQuery = modsec3VersionQuery;
    savedProbe = modsec3LoadProbe;
    modsec3VersionQuery = []() -> base::Result<std::string> { return std::string("nginx version: nginx/1.28.3\n"); };
    modsec3LoadProbe = [this](const std::string& directive) -> base::Error {
      probes.push_back(directive);
      return probeFails ? base::New("nginx: [emerg] module is not binary compatible") : base::Error();
    };
  }
  void TearDown() override {
    if (savedQuery) modsec3VersionQuery = savedQuery;
    if (savedProbe) modsec3LoadProbe = savedProbe;
  }
  WAFReport pass(const state::NodeState& node, const std::vector<state::Domain>& sites = {}) {
    opreg::Ctx ctx;
    return reconcileWAF(ctx, node, sites);
  }
  static state::NodeState node(std::string ws, std::string mode) {
    state::NodeState n;
    n.Hostname = "node1.a.test";
    n.Webserver = std::move(ws);
    n.WAF.Mode = std::move(mode);
    return n;
  }
  bool exists(const std::string& p) {
    struct stat st{};
    return ::lstat(paths::At(p).c_str(), &st) == 0;
  }
  struct Flags {
    bool files, apache, nginx;
  };
  void expectFlags(const WAFReport& r, Flags want, const std::string& what) {
    ASSERT_FALSE(r.err) << what << ": " << r.err.Message();
    EXPECT_EQ(r.filesChanged, want.files) << what;
    EXPECT_EQ(r.modsec2Switched, want.apache) << what;
    EXPECT_EQ(r.modsec3Switched, want.nginx) << what;
  }

  testing::ScopedRoot root;
  sys::StandIns standIns;
  std::function<base::Result<std::string>()> savedQuery;
  std::function<base::Error(const std::string&)> savedProbe;
  std::vector<std::string> probes;
  bool probeFails = false;
};

TEST_F(Reconcile, OnOffAndProviderChanges) {
  state::NodeState off = node("nginx", "off");
  expectFlags(pass(off), {false, false, false}, "off from nothing");

  state::NodeState nginx = node("nginx", "block");
  expectFlags(pass(nginx), {true, false, true}, "nginx on");
  EXPECT_EQ(probes.size(), 1u);
  EXPECT_TRUE(exists(modsec3Paths[2]));
  EXPECT_TRUE(exists("/etc/logrotate.d/kelvra-waf"));
  EXPECT_NE(testing::ReadFile(paths::At(wafMainFile())).find("# ModSecurity 3"), std::string::npos);
  expectFlags(pass(nginx), {false, false, false}, "nginx again");
  EXPECT_EQ(probes.size(), 1u);  // the load file exists: no probe

  state::NodeState apache = node("apache", "block");
  expectFlags(pass(apache), {true, true, true}, "nginx to apache");
  EXPECT_FALSE(exists(modsec3Paths[2]));
  EXPECT_TRUE(exists(modsec2Paths[2]));
  EXPECT_NE(testing::ReadFile(paths::At(wafMainFile())).find("# ModSecurity 2"), std::string::npos);
  expectFlags(pass(apache), {false, true, false}, "unique_id enabled on the second pass");
  expectFlags(pass(apache), {false, false, false}, "apache settled");

  state::NodeState ols = node("litespeed", "block");
  expectFlags(pass(ols), {true, true, false}, "OpenLiteSpeed in block");
  EXPECT_FALSE(exists(kRenderedDir));
  EXPECT_FALSE(exists(kStateDir));
  EXPECT_FALSE(exists(kLogrotateFile));
  EXPECT_TRUE(exists(kAuditLog));  // the audit log stays
  expectFlags(pass(off), {false, false, false}, "off twice");
  EXPECT_NE(standIns.Calls().find("a2dismod -q kelvra_security2"), std::string::npos);
  EXPECT_EQ(standIns.Calls().find("apt-get"), std::string::npos);
}

TEST_F(Reconcile, ExclusionsAndSiteFiles) {
  state::NodeState n = node("nginx", "block");
  state::Domain a, b;
  a.Name = "a.test";
  a.WAF.Mode = "detect";
  b.Name = "b.test";
  expectFlags(pass(n, {a, b}), {true, false, true}, "first");
  EXPECT_TRUE(exists(wafExclusionsFile()));
  EXPECT_TRUE(exists(wafDomainFile("a.test")));
  EXPECT_FALSE(exists(wafDomainFile("b.test")));

  testing::WriteFile(paths::At(wafDomainDir() + "/stale.conf"), "x");
  ASSERT_EQ(base::MkdirAll(paths::At(wafDomainDir() + "/stray"), 0755), nullptr);
  a.WAF.Mode = "";
  expectFlags(pass(n, {a, b}), {true, false, false}, "back to the node's settings");
  EXPECT_FALSE(exists(wafDomainFile("a.test")));
  EXPECT_FALSE(exists(wafDomainDir() + "/stale.conf"));
  EXPECT_TRUE(exists(wafDomainDir() + "/stray"));

  n.WAF.AppExclusions = false;
  expectFlags(pass(n, {a, b}), {true, false, false}, "exclusions off");
  EXPECT_FALSE(exists(wafExclusionsFile()));
  EXPECT_EQ(testing::ReadFile(paths::At(wafMainFile())).find("exclusions.conf"), std::string::npos);
  expectFlags(pass(n, {a, b}), {false, false, false}, "exclusions off again");
}

TEST_F(Reconcile, ChecksComeBeforeAnyFile) {
  probeFails = true;
  WAFReport r = pass(node("nginx", "detect"));
  ASSERT_TRUE(r.err);
  const opreg::Failure* f = base::As<opreg::Failure>(r.err);
  ASSERT_NE(f, nullptr) << r.err.Message();
  EXPECT_EQ(f->Code, "waf_connector_load");
  EXPECT_EQ(f->Message,
            "nginx does not load the website firewall's connector, so it was not switched on and nginx keeps the "
            "configuration it runs:\nnginx: [emerg] module is not binary compatible");
  EXPECT_EQ(probes, (std::vector<std::string>{
                        "load_module /usr/lib/kelvra/nginx-modsecurity/ngx_http_modsecurity_module.so;"}));
  EXPECT_FALSE(exists(wafMainFile()));
  EXPECT_FALSE(exists(kStateDir));
  EXPECT_FALSE(exists(modsec3Paths[2]));

  testing::WriteFile(paths::At(modsec3Paths[1]), "1.28.2\n");
  r = pass(node("nginx", "detect"));
  ASSERT_NE(base::As<opreg::Failure>(r.err), nullptr);
  EXPECT_EQ(base::As<opreg::Failure>(r.err)->Code, "waf_connector_mismatch");

  ::unlink(paths::At("/opt/kelvra/crs/4.25.1/rules/REQUEST-901-INITIALIZATION.conf").c_str());
  r = pass(node("apache", "block"));
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Message().rfind("installing kelvra-crs=4.25.1-kelvra2: ", 0), 0u) << r.err.Message();
  EXPECT_FALSE(exists(wafMainFile()));
}

}  // namespace
}  // namespace kelvra::waf
