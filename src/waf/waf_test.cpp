// The firewall's model, engines, directories and engine adapters, without a
// web server: packages, a2enmod and apt are stand-ins here (the bed test runs
// the real ones).
#include "waf/waf.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "opreg/failure.hpp"
#include "sys/standin_testing.hpp"
#include "testsupport/testsupport.hpp"
#include "testsupport/failure_text.hpp"
#include "update/packages.hpp"

namespace kelvra::waf {
namespace {

using kelvra::testing::failureOf;

// Builds a node in memory with just a host name, a web server and an edition. The edition is set
// for any web server, which lets a row give nginx_apache the edition lsws and show that it has no
// effect there.
state::NodeState nodeWith(std::string ws, std::string edition = "") {
  state::NodeState n;
  n.Hostname = "node1.a.test";
  n.Webserver = std::move(ws);
  n.LiteSpeed.Edition = std::move(edition);
  return n;
}

// Each row asks both questions of one node: which engine it gets, and whether the firewall is
// supported. The two must agree, so a row with an engine has an empty code, and a row without one
// names the failure's code and field. LiteSpeed is the only server here whose answer depends on
// the edition, and an empty edition is refused just like ols.
TEST(Engines, PerWebServerAndSupport) {
  struct Case {
    std::string ws, edition, engine, code, field;
  } cases[] = {
      {"apache", "", "modsecurity2", "", ""},
      {"nginx_apache", "lsws", "modsecurity2", "", ""},
      {"nginx", "", "modsecurity3", "", ""},
      {"litespeed", "lsws", "litespeed", "", ""},
      {"litespeed", "ols", "", "waf_unsupported_edition", "edition"},
      {"litespeed", "", "", "waf_unsupported_edition", "edition"},
      {"caddy", "", "", "waf_unsupported_provider", "provider"},
  };
  for (const Case& c : cases) {
    state::NodeState n = nodeWith(c.ws, c.edition);
    EXPECT_EQ(wafEngineFor(n), c.engine) << c.ws;
    base::Error err = wafSupportedHere(n);
    if (c.code.empty()) {
      EXPECT_FALSE(err) << c.ws;
      // A supported row has no error to unpack, so the failure checks below are for the refused
      // rows.
      continue;
    }
    const opreg::Failure* f = failureOf(err);
    // The pointer is dereferenced on the next lines, so a null must end the test here and not
    // merely be recorded.
    ASSERT_NE(f, nullptr) << c.ws;
    EXPECT_EQ(f->Code, c.code);
    EXPECT_EQ(f->Field, c.field);
  }
  EXPECT_EQ(wafSupportedHere(nodeWith("caddy")).Message(),
            "the web application firewall runs on the apache, nginx_apache and nginx providers and on LiteSpeed "
            "Enterprise, and this node serves with caddy.\nSwitch the provider first: kelvctl webserver set "
            "nginx_apache");
  // Only the beginning is compared, so the explanation after it can be reworded without touching
  // this test. The caddy message above is compared in full.
  EXPECT_TRUE(wafSupportedHere(nodeWith("litespeed")).Message().starts_with(
      "the web application firewall needs LiteSpeed Enterprise: its ModSecurity engine is what reads the OWASP rule "
      "set.\nOpenLiteSpeed's module speaks"));
  EXPECT_TRUE(wafWorkerEngine("modsecurity3"));
  EXPECT_FALSE(wafWorkerEngine("litespeed"));
}

// The node's mode is a ceiling that a site can lower but not raise: node block with site detect
// gives detect, while node detect with site block stays detect. The site values "node" and "" both
// inherit. Node modes are matched exactly, so "Block" and "on" count as off, and the site's own
// block cannot revive them.
TEST(Settings, ModesDefaultsAndRuleIDs) {
  state::NodeState n = nodeWith("nginx");
  struct ModeCase {
    std::string node, site, want;
  } modes[] = {
      {"Block", "", "off"}, {"on", "block", "off"},     {"detect", "block", "detect"}, {"block", "off", "off"},
      {"block", "node", "block"}, {"block", "", "block"}, {"block", "detect", "detect"}, {"off", "block", "off"},
  };
  for (const ModeCase& c : modes) {
    n.WAF.Mode = c.node;
    state::Domain d;
    d.WAF.Mode = c.site;
    EXPECT_EQ(n.WAFModeFor(&d), c.want) << c.node << "/" << c.site;
  }
  // Surrounding blanks in the setting are dropped, because the version becomes part of a directory
  // name.
  n.WAF.CRSVersion = "  4.25.1 ";
  EXPECT_EQ(wafCRSVersion(n), "4.25.1");
  // An empty setting falls back to the default release. The 4.3.0 that follows differs from that
  // default, so the path it yields can only come from the node's own setting.
  n.WAF.CRSVersion = "";
  EXPECT_EQ(wafCRSVersion(n), "4.25.1");
  n.WAF.CRSVersion = "4.3.0";
  EXPECT_EQ(crsDir(wafCRSVersion(n)), "/opt/kelvra/crs/4.3.0");
  // Zero and negative ids are dropped, duplicates collapse and the rest come out ascending: five
  // ids go in and two come out. A list with no positive id gives an empty result, not an error.
  EXPECT_EQ(sortedRuleIDs({942100, 0, -5, 942100, 941100}), (std::vector<int64_t>{941100, 942100}));
  EXPECT_TRUE(sortedRuleIDs({0, -1}).empty());
  EXPECT_EQ(wafDomainFile("a.test"), "/etc/kelvra/rendered/waf/domains/a.test.conf");
}

// The engines share everything but the owner lines, which match the mode and owner that
// ensureWAFLogDir gives the log. With copytruncate the file is emptied in place, so a web server
// that holds it open goes on writing to the same file.
TEST(Logrotate, PerEngine) {
  const std::string head =
      "/var/log/kelvra/waf/modsec_audit.log {\n\tdaily\n\trotate 14\n\tcompress\n\tdelaycompress\n\tmissingok\n"
      "\tnotifempty\n\tcopytruncate\n";
  EXPECT_EQ(wafLogrotate("modsecurity2"), head + "\tcreate 0600 root root\n\tsu root root\n}\n");
  EXPECT_EQ(wafLogrotate("litespeed"), head + "\tcreate 0640 nobody nogroup\n\tsu root nogroup\n}\n");
}

// A rooted tree with its own /etc/passwd and /etc/group.
class Dirs : public ::testing::Test {
 protected:
  // The tests give files to uids 33 and 65534, which only root may do, and a skip here also skips
  // the test body. The defaults are both accounts present and nginx; a test that needs something
  // else calls the helpers again.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "owners are changed as root";
    accounts(true, true);
    node("nginx");
  }
  // Rewrites both files whole, so calling it again with false removes an account that SetUp
  // created. The ids 33 and 65534 are the numbers the expectOwner calls compare against, so they
  // must change together.
  void accounts(bool www, bool nobody) {
    std::string passwd = "root:x:0:0:root:/root:/bin/bash\n";
    if (www) passwd += "www-data:x:33:33:www-data:/var/www:/usr/sbin/nologin\n";
    if (nobody) passwd += "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n";
    testing::WriteFile(paths::At("/etc/passwd"), passwd);
    testing::WriteFile(paths::At("/etc/group"),
                       std::string("root:x:0:\n") + (www ? "www-data:x:33:\n" : "") + (nobody ? "nogroup:x:65534:\n" : ""));
  }
  void node(const std::string& ws) {
    testing::WriteFile(paths::At("/etc/kelvra/node.yaml"),
                       "hostname: node1.a.test\nroles:\n  - web\nwebserver: " + ws + "\nipv4: 192.0.2.1\n");
  }
  // Uses lstat so that a link is reported as itself and not as its target, which the legacy log
  // test relies on. A missing path fails the test but still returns a zeroed struct, so the
  // caller's own comparisons run on zeros.
  struct stat look(const std::string& p) {
    struct stat st{};
    EXPECT_EQ(::lstat(paths::At(p).c_str(), &st), 0) << p;
    return st;
  }
  void expectOwner(const std::string& p, mode_t mode, uid_t uid, gid_t gid) {
    struct stat st = look(p);
    // The mask strips the file type but keeps the setuid, setgid and sticky bits, so a stray
    // special bit fails the comparison too.
    EXPECT_EQ(st.st_mode & 07777, mode) << p;
    EXPECT_EQ(st.st_uid, uid) << p;
    EXPECT_EQ(st.st_gid, gid) << p;
  }
  // Being a member, it is in place before SetUp writes through paths::At, and it lasts until the
  // test's fixture is destroyed.
  testing::ScopedRoot root;
};

// The second call runs over the tree the first one left, as when a node changes engine. The parent
// and tmp go back to root, while data keeps its worker owner.
TEST_F(Dirs, WorkerStateDirBelongsToWWWData) {
  ASSERT_FALSE(ensureWAFStateDir("modsecurity3"));
  // Mode 0710 with group 33 lets www-data pass through to tmp and data without listing the parent
  // or creating anything in it.
  expectOwner("/var/lib/kelvra/waf", 0710, 0, 33);
  expectOwner("/var/lib/kelvra/waf/tmp", 0700, 33, 33);
  expectOwner("/var/lib/kelvra/waf/data", 0700, 33, 33);
  ASSERT_FALSE(ensureWAFStateDir("litespeed"));
  expectOwner("/var/lib/kelvra/waf", 0700, 0, 0);
  expectOwner("/var/lib/kelvra/waf/tmp", 0700, 0, 0);
  expectOwner("/var/lib/kelvra/waf/data", 0700, 33, 33);  // left as it was
}

// A missing www-data account is not an error: the directories are still made, but closed to
// everyone except root.
TEST_F(Dirs, WorkerWithoutWWWDataStaysRoots) {
  accounts(false, true);
  ASSERT_FALSE(ensureWAFStateDir("modsecurity2"));
  expectOwner("/var/lib/kelvra/waf", 0700, 0, 0);
  expectOwner("/var/lib/kelvra/waf/tmp", 0700, 0, 0);
  // Only the directory's existence is checked; its owner and mode are left open here.
  EXPECT_TRUE(S_ISDIR(look("/var/lib/kelvra/waf/data").st_mode));
}

// An ownership change that followed the link would hand over a directory elsewhere on the system.
// The parent is created first so that the link can be planted before the call.
TEST_F(Dirs, ALinkInPlaceOfTmpIsRefusedAndItsTargetUntouched) {
  ASSERT_EQ(base::MkdirAll(paths::At("/var/lib/kelvra/waf"), 0700), nullptr);
  ASSERT_EQ(base::MkdirAll(paths::At("/srv/elsewhere"), 0755), nullptr);
  ASSERT_EQ(::symlink(paths::At("/srv/elsewhere").c_str(), paths::At("/var/lib/kelvra/waf/tmp").c_str()), 0);
  base::Error err = ensureWAFStateDir("modsecurity3");
  ASSERT_TRUE(err);
  // The path is reported without the test root in front. The brackets begin with the file type, L
  // for a link and a dash for a regular file.
  EXPECT_EQ(err.Message(),
            "/var/lib/kelvra/waf/tmp is not a plain directory (L---------); refusing to change its owner \u2014 "
            "remove it and reconcile again");
  expectOwner("/srv/elsewhere", 0755, 0, 0);
  // A regular file is refused as well, so the rule is that the path must be a real directory, not
  // merely that it must not be a link.
  testing::WriteFile(paths::At("/srv/file"), "x");
  EXPECT_EQ(wafRequirePlainDir("/srv/file").Message(),
            "/srv/file is not a plain directory (----------); refusing to change its owner \u2014 remove it and "
            "reconcile again");
}

// The second call converts an existing log in place, from root's 0600 to nobody's 0640. The
// directory stays root's, with mode 0750 letting the group in to read but not to create or remove
// files.
TEST_F(Dirs, AuditLogPerEngine) {
  ASSERT_FALSE(ensureWAFLogDir("modsecurity3"));
  expectOwner("/var/log/kelvra/waf", 0700, 0, 0);
  expectOwner("/var/log/kelvra/waf/modsec_audit.log", 0600, 0, 0);
  node("litespeed");
  ASSERT_FALSE(ensureWAFLogDir("litespeed"));
  expectOwner("/var/log/kelvra/waf", 0750, 0, 65534);
  expectOwner("/var/log/kelvra/waf/modsec_audit.log", 0640, 65534, 65534);
}

// Without the nobody account the call still succeeds. The modes are LiteSpeed's 0750 and 0640, but
// root remains owner and group.
TEST_F(Dirs, LiteSpeedWithoutNobodyKeepsOwners) {
  node("litespeed");
  accounts(true, false);
  ASSERT_FALSE(ensureWAFLogDir("litespeed"));
  expectOwner("/var/log/kelvra/waf", 0750, 0, 0);
  expectOwner("/var/log/kelvra/waf/modsec_audit.log", 0640, 0, 0);
}

TEST_F(Dirs, LegacyLogMovedOnceAndLinksLeftAlone) {
  testing::WriteFile(paths::At("/var/log/kelvra/modsec_audit.log"), "old\n");
  // The file starts as 0644 and owned by 33, so finding 0600 and root after the move proves that
  // the migration sets them and does not carry the old ones over.
  ASSERT_EQ(::chmod(paths::At("/var/log/kelvra/modsec_audit.log").c_str(), 0644), 0);
  ASSERT_EQ(::chown(paths::At("/var/log/kelvra/modsec_audit.log").c_str(), 33, 33), 0);
  ASSERT_FALSE(ensureWAFLogDir("modsecurity2"));
  const std::string moved = "/var/log/kelvra/waf/modsec_audit.log.before-0.19.35";
  EXPECT_EQ(testing::ReadFile(paths::At(moved)), "old\n");
  expectOwner(moved, 0600, 0, 0);

  // A second legacy file beside the migrated copy stays, secured.
  testing::WriteFile(paths::At("/var/log/kelvra/modsec_audit.log"), "again\n");
  ASSERT_EQ(::chown(paths::At("/var/log/kelvra/modsec_audit.log").c_str(), 33, 33), 0);
  ASSERT_FALSE(ensureWAFLogDir("modsecurity2"));
  expectOwner("/var/log/kelvra/modsec_audit.log", 0600, 0, 0);
  // The first migrated copy must survive, because a second move onto the same name would destroy
  // the older entries.
  EXPECT_EQ(testing::ReadFile(paths::At(moved)), "old\n");

  // The path has to be free first, since symlink fails on an existing name.
  ASSERT_EQ(::unlink(paths::At("/var/log/kelvra/modsec_audit.log").c_str()), 0);
  testing::WriteFile(paths::At("/srv/target"), "t");
  ASSERT_EQ(::chown(paths::At("/srv/target").c_str(), 33, 33), 0);
  ASSERT_EQ(::symlink(paths::At("/srv/target").c_str(), paths::At("/var/log/kelvra/modsec_audit.log").c_str()), 0);
  // The destination is a fresh name, so the link is left alone for being a link and not because a
  // migrated copy is in the way.
  ASSERT_FALSE(migrateLegacyWAFLog("/var/log/kelvra/modsec_audit.log", "/var/log/kelvra/elsewhere.log"));
  // A plain chown follows links, so an unchanged uid 33 on the target shows that none was made
  // through it.
  EXPECT_EQ(look("/srv/target").st_uid, 33u);
  EXPECT_TRUE(S_ISLNK(look("/var/log/kelvra/modsec_audit.log").st_mode));
}

// Only an error that speaks of the dpkg lock is worth waiting out. An unknown package fails after
// one run with its message unchanged, and a lock that never clears has the waiting time added to
// its message.
TEST(AptMarkHold, RetriesOnTheDpkgLockOnly) {
  struct Case {
    std::vector<std::string> answers;  // "" is success
    int runs;
    std::string err;
  } cases[] = {
      {{"E: Could not get lock /var/lib/dpkg/lock-frontend", ""}, 2, ""},
      // Attempts at 0, 2 and 4 s: one more pause would reach the 6 s budget.
      {{"dpkg frontend is locked by another process"}, 3,
       "dpkg frontend is locked by another process (waited 6s for the dpkg frontend lock)"},
      {{"E: Unable to locate package x"}, 1, "E: Unable to locate package x"},
  };
  for (const Case& c : cases) {
    int runs = 0;
    base::Duration slept;
    update::HoldRetry how{
        .run = [&](const std::vector<std::string>& args) -> base::Error {
          EXPECT_EQ(args, (std::vector<std::string>{"hold", "kelvra-nginx-modsecurity"}));
          // Once the answers run out the last one repeats, so a single lock message stands for a
          // lock that is never released. With two answers, run one takes index 0 and run two index
          // 1; with one answer, all three runs take index 0.
          const std::string& a = c.answers[std::min<size_t>(runs++, c.answers.size() - 1)];
          return a.empty() ? base::Error() : base::New(a);
        },
        .sleep = [&](base::Duration d) { slept = slept + d; },
        .step = base::Duration(2 * base::Duration::Second),
        .budget = base::Duration(6 * base::Duration::Second)};
    base::Error err = update::aptMarkHoldWith({"kelvra-nginx-modsecurity"}, how);
    EXPECT_EQ(runs, c.runs) << c.err;
    EXPECT_EQ(err ? err.Message() : "", c.err);
  }
}

// An install is needed when no version was parsed, when the version is older than the pinned one,
// or when the module file is absent. So 2.9.13+kelvra1 is replaced, 2.9.14+kelvra1 is reinstalled
// if its file is gone, and the newer 2.9.14+kelvra2 is left alone. The state rc means removed with
// configuration left behind, so it yields no version.
TEST(ModSec2, DpkgAnswersAndInstallDecision) {
  struct Case {
    std::string query, version;
    bool modulePresent, needs;
  } cases[] = {
      {"rc 2.9.14+kelvra1\n", "", true, true},
      {"ii 2.9.13+kelvra1\n", "2.9.13+kelvra1", true, true},
      {"ii 2.9.14+kelvra1\n", "2.9.14+kelvra1", false, true},  // path 2 missing
      {"ii 2.9.14+kelvra2\n", "2.9.14+kelvra2", true, false},
      {"ii 2.9.14+kelvra1", "2.9.14+kelvra1", true, false},
      {"hi 2.9.14+kelvra1 extra", "", true, true},
      {"", "", true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(modsec2ParseInstalled(c.query), c.version) << c.query;
    EXPECT_EQ(modsec2NeedsInstall(c.version, c.modulePresent), c.needs) << c.query;
  }
}

TEST(ModSec2, ModuleDumpAndMaps) {
  EXPECT_FALSE(modsec2CheckModules("Loaded Modules:\n core_module (static)\n security2_module (shared)\n "
                                   "unique_id_module (shared)\n"));
  // Just the missing module is named, and both are named when neither is loaded.
  EXPECT_EQ(modsec2CheckModules(" security2_module (shared)\n").Message(),
            "the website firewall is on, and Apache's configuration does not load unique_id_module.\nWithout them "
            "ModSecurity scans nothing. Check with: apachectl -M");
  EXPECT_NE(modsec2CheckModules("core_module (static)\n").Message().find("security2_module and unique_id_module"),
            std::string::npos);
  const std::string mapped = "7f1-7f2 r-xp 0 08:01 1 /usr/lib/kelvra/modsecurity2/mod_security2.so\n";
  // Stands in for reading /proc: one process has the module mapped and every other path fails. A
  // failed read counts as not mapped and is not passed on as an error.
  auto reader = [&](const std::string& path) -> base::Result<std::string> {
    if (path == "/proc/1234/maps") return mapped;
    return base::Fail(base::New("permission denied"));
  };
  EXPECT_TRUE(modsec2MapsHaveModule("1234", reader));
  EXPECT_FALSE(modsec2MapsHaveModule("0", reader));
  EXPECT_FALSE(modsec2MapsHaveModule("1", reader));
  EXPECT_FALSE(modsec2MapsHaveModule("4321", reader));  // unreadable
  EXPECT_FALSE(modsec2MapsHaveModule("x", reader));
}

TEST(ModSec3, VersionsConnectorsAndBuiltFor) {
  struct VersionCase {
    std::string out, release;
  } versions[] = {
      {"nginx version: nginx/1.28.3\n", "1.28.3"},
      {"nginx version: nginx/1.28.3 (Ubuntu)\n", "1.28.3"},
      {"nginx version: nginx/1.28\n", ""},
      {"nginx version: openresty/1.21.4.1\n", ""},
      {"built by gcc\nnginx version: nginx/1.22.1\n", "1.22.1"},
  };
  // A release needs three numbers straight after "nginx/", so 1.28 and an openresty banner both
  // give an empty string. The version line may follow other output.
  for (const VersionCase& c : versions) EXPECT_EQ(modsec3ParseNginxVersion(c.out), c.release) << c.out;

  // The query is a shared global, so it is put back for later code in the same process. The check
  // in between is an EXPECT, which does not return on a mismatch, so the restore still runs.
  auto saved = modsec3VersionQuery;
  modsec3VersionQuery = []() -> base::Result<std::string> { return std::string("  nginx version: openresty/1.2\n"); };
  EXPECT_EQ(modsec3NginxVersion().error().Message(), "nginx -v answered \"nginx version: openresty/1.2\", which names no release");
  modsec3VersionQuery = saved;

  auto missing = modsec3PackageFor("1.26.3");
  ASSERT_FALSE(missing);
  const opreg::Failure* f = failureOf(missing.error());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Code, "waf_connector_missing");
  EXPECT_EQ(f->Message,
            "this server runs nginx 1.26.3, and the website firewall's connector is built for nginx 1.28.3.\nAn nginx "
            "module only loads into the release it was compiled for, so there is none to install here.\nKeep nginx "
            "at a release with a connector, or install a kelvctl that pins one for 1.26.3.");
  EXPECT_EQ(*modsec3PackageFor("1.28.3"), "3.0.16+nginx1.28.3+kelvra2");

  struct NeedCase {
    std::string installed;
    bool present, needs;
  } needs[] = {
      {"", true, true},
      {"3.0.16+nginx1.28.3+kelvra2", false, true},
      {"3.0.16+nginx1.28.3+kelvra1", true, true},
      {"3.0.16+nginx1.29.0+kelvra2", true, true},
      {"3.0.16+kelvra2", true, true},
      {"3.0.16+nginx1.28.3+kelvra2", true, false},
      {"3.0.17+nginx1.28.3+kelvra1", true, false},
  };
  // The release inside the version must equal the wanted one before age matters.
  // 3.0.16+nginx1.29.0+kelvra2 would sort as newer, yet it is replaced because it is built for
  // another nginx; 3.0.17+nginx1.28.3+kelvra1 is newer for the right nginx and stays.
  for (const NeedCase& c : needs)
    EXPECT_EQ(modsec3NeedsInstall(c.installed, "3.0.16+nginx1.28.3+kelvra2", c.present), c.needs) << c.installed;

  // The comparison is exact down to the last number, so 1.28.2 against 1.28.3 is refused. An empty
  // release gets its own message, as there is no version to compare.
  EXPECT_FALSE(modsec3CompareBuilt("1.28.3", "1.28.3"));
  EXPECT_EQ(modsec3CompareBuilt("1.28.2", "1.28.3").Message(),
            "the installed firewall connector was built for nginx 1.28.2 and this server runs nginx 1.28.3.\nnginx "
            "refuses a module built for another release, so it is not loaded. Bring nginx back to 1.28.2, or install "
            "the connector for 1.28.3.");
  EXPECT_EQ(modsec3CompareBuilt("", "1.28.3").Message(),
            "/usr/share/kelvra/nginx-modsecurity/nginx-version does not say which nginx the connector was built for "
            "\u2014 the package is incomplete.\nReinstall it: apt-get install --reinstall kelvra-nginx-modsecurity");
  testing::ScopedRoot root;
  // Index 1 is the file that records the connector's nginx release, so the order of modsec3Paths
  // matters. The blanks and newline around the release are trimmed on reading.
  testing::WriteFile(paths::At(modsec3Paths[1]), "  1.28.3\n");
  EXPECT_EQ(modsec3BuiltFor(), "1.28.3");
  EXPECT_FALSE(modsec3Installed());  // no module file
  // With no load file to remove, disabling succeeds and returns false for nothing changed, so it
  // can be repeated.
  auto gone = modsec3Disable();
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
}

// Linux marks a mapping "(deleted)" once its file is unlinked, as happens when a package upgrade
// replaces it. The mark must be on a line of the firewall's own library or connector: process 11
// maps a deleted libfoo.so beside a current libmodsecurity and is not stale. Process 12 shows that
// a last line without a newline is still read.
TEST(ModSec3, StaleMapsAndLoadFile) {
  auto reader = [](const std::string& path) -> base::Result<std::string> {
    if (path == "/proc/10/maps")
      return std::string("7f-8f r-xp 0 08:01 5 /usr/lib/kelvra/modsecurity3/libmodsecurity.so.3 (deleted)\n");
    if (path == "/proc/11/maps")
      return std::string("7f-8f r-xp 0 08:01 5 /usr/lib/kelvra/modsecurity3/libmodsecurity.so.3\n"
                         "7f-8f r-xp 0 08:01 6 /usr/lib/x86_64-linux-gnu/libfoo.so (deleted)\n");
    if (path == "/proc/12/maps")
      return std::string("1-2 r-xp 0 08:01 7 /usr/lib/kelvra/nginx-modsecurity/ngx_http_modsecurity_module.so (deleted)");
    return base::Fail(base::New("no such process"));
  };
  EXPECT_TRUE(modsec3MapsStale("10", reader));
  EXPECT_FALSE(modsec3MapsStale("11", reader));
  EXPECT_TRUE(modsec3MapsStale("12", reader));
  EXPECT_FALSE(modsec3MapsStale("0", reader));
  EXPECT_FALSE(modsec3MapsStale("13", reader));
  EXPECT_EQ(modsec3LoadConf(),
            "# Kelvra \u2014 written by kelvctl while the website firewall is on for this server.\n"
            "# Removed by `kelvctl waf set --mode off`; the package kelvra-nginx-modsecurity\n"
            "# refuses to be removed while this file exists.\n"
            "load_module /usr/lib/kelvra/nginx-modsecurity/ngx_http_modsecurity_module.so;\n");
}

// Keys are compared in order, so moving a note fails the test as surely as dropping one. Every
// node gets the edition lsws, which matters only for litespeed, and that engine has no notes.
TEST(EngineNotes, PerWebServer) {
  struct Case {
    std::string ws;
    std::vector<std::string> keys;
  } cases[] = {
      {"nginx_apache", {"waf.note.bodyPartial", "waf.note.nginxOwnAnswers"}},
      {"apache", {"waf.note.bodyPartial", "waf.note.webappsUnscanned"}},
      {"nginx", {"waf.note.bodyPartial", "waf.note.nginxUnscanned", "waf.note.modsec3Gaps"}},
      {"litespeed", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> keys;
    for (const opreg::Message& m : wafEngineNotes(nodeWith(c.ws, "lsws"))) keys.push_back(m.Key);
    EXPECT_EQ(keys, c.keys) << c.ws;
  }
  // The body size note comes first for apache. Its limit appears both as an argument and inside
  // the text, so the two must stay equal.
  opreg::Message body = wafEngineNotes(nodeWith("apache"))[0];
  EXPECT_EQ(body.Args.at("size"), "128");
  EXPECT_EQ(body.Text,
            "a request body larger than 128 MiB \u2014 an upload, usually \u2014 is scanned up to 128 MiB and the rest "
            "is passed on unscanned");
}

}  // namespace
}  // namespace kelvra::waf
