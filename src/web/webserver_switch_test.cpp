/*
 * Checks that a provider switch installs just what is missing, that the probe tells a serving node
 * from a silent one, and that the clean-up holds back a purge that would take too much. Commands
 * are replaced by small shell scripts steered through environment variables ($INSTALLED, $ACTIVE,
 * $SIMULATED), some of which append their calls to $LOG, so the tests compare recorded calls and
 * log lines. Files lie under a scoped root reached through paths::At. Tests that need fixed ports
 * run in namespaces and hand their findings back as strings, which are compared outside.
 */
#include "web/webserver_switch.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "lifecycle/loopback_testing.hpp"
#include "sys/standin_testing.hpp"
#include "sys/run.hpp"
#include "testsupport/loopback_server.hpp"
#include "testsupport/testsupport.hpp"
#include "web/backend.hpp"
#include "web/web_testing.hpp"

namespace kelvra::web {
namespace {

// dpkg-query and apt-get are stand-ins: dpkg-query reports the packages
// listed in $INSTALLED as installed, apt-get records its call. Apache's
// tools go through the recording service manager.
class WebserverPackages : public ::testing::Test {
 protected:
  void SetUp() override {
    // The shift drops the three arguments before the package names. Both the list and the name are
    // padded with spaces, so that "apache2" does not match inside "apache2-data"; a package not in
    // the list prints nothing.
    standins.Add("dpkg-query",
                 "shift 3; for p in \"$@\"; do case \" $INSTALLED \" in *\" $p \"*) "
                 "printf '%s\\tinstall ok installed\\n' \"$p\";; esac; done");
    standins.Add("apt-get", "echo \"apt-get $*\" >> \"$LOG\"");
    testing::WriteFile(paths::At("/etc/nginx/sites-enabled/default"), "server {}\n");
    ctx.Log = [this](const std::string& l) { logs.push_back(l); };
  }
  void installed(const std::string& list) { setenv("INSTALLED", list.c_str(), 1); }
  bool defaultSite() { return ::access(paths::At("/etc/nginx/sites-enabled/default").c_str(), F_OK) == 0; }

  // Declared first, so the scoped root is set up before the other members and torn down after
  // them.
  testing::ScopedRoot root;
  sys::StandIns standins;
  RecordingServices services;
  opreg::Ctx ctx;
  std::vector<std::string> logs;
  state::NodeState node;
};

// Each case runs against the same fixture, so everything a case leaves behind is reset at the top
// of the loop.
TEST_F(WebserverPackages, InstallsOnlyWhatIsMissingAndPreparesWhatItInstalled) {
  // What counts is whether a component had to be installed, not how much of it: with apache2
  // present and only libapache2-mod-fcgid missing, Apache is still configured, while nginx found
  // complete keeps its default site. An unknown provider has no components, so it succeeds without
  // doing anything.
  struct Case {
    std::string provider, installed;
    std::string apt;                // the recorded apt-get calls
    std::vector<std::string> logs;
    bool defaultSiteStays, apacheConfigured;
  } cases[] = {
      {"nginx", "", "apt-get -o DPkg::Lock::Timeout=600 install -y -qq nginx\n", {"installing nginx (nginx)"}, false, false},
      {"nginx_apache", "nginx", "apt-get -o DPkg::Lock::Timeout=600 install -y -qq apache2 libapache2-mod-fcgid\n",
       {"installing apache (apache2 libapache2-mod-fcgid)"}, true, true},
      {"apache", "apache2", "apt-get -o DPkg::Lock::Timeout=600 install -y -qq libapache2-mod-fcgid\n",
       {"installing apache (libapache2-mod-fcgid)"}, true, true},
      {"nginx_apache", "nginx apache2 libapache2-mod-fcgid", "", {}, true, false},
      {"caddy", "", "", {}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider + " with " + c.installed);
    installed(c.installed);
    // The nginx case deletes the site, so it is written again for each case.
    testing::WriteFile(paths::At("/etc/nginx/sites-enabled/default"), "server {}\n");
    ::unlink(standins.Log().c_str());
    logs.clear();
    // Drops the calls recorded for the previous case; otherwise calls[0] below could belong to
    // that one.
    services.take();
    ASSERT_FALSE(ensureWebserverPackages(ctx, node, c.provider));
    EXPECT_EQ(standins.Calls(), c.apt);
    EXPECT_EQ(logs, c.logs);
    EXPECT_EQ(defaultSite(), c.defaultSiteStays);
    const std::vector<std::string> calls = services.take();
    // The first recorded call stands for the whole configuration of Apache. The empty check comes
    // first because most cases record no call, and calls[0] would then be out of range.
    EXPECT_EQ(!calls.empty() && calls[0] == "a2enmod -q proxy_fcgi", c.apacheConfigured);
  }
}

TEST_F(WebserverPackages, AFailedInstallIsReturnedAndNothingIsPrepared) {
  installed("");
  standins.Add("apt-get", "echo 'E: Unable to locate package apache2'; exit 100");
  base::Error err = ensureWebserverPackages(ctx, node, "apache");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().ends_with("exit status 100")) << err.Message();
  // An empty recording shows that the error ended the work before any of Apache's tools ran.
  EXPECT_TRUE(services.take().empty());
}

// The cases fix where the line runs between similar names: linux-base and linux-libc-dev may go
// though they begin like kernel packages, and so may nginx-common, since only nginx itself is
// listed for the component in use. With "caddy" no component is in use, so even nginx may go, but
// the database and PHP packages still stay.
TEST(WebserverCleanup, UnsafeRemovals) {
  struct Case {
    std::string provider;
    std::vector<std::string> removed, unsafe;
  } cases[] = {
      {"nginx", {"apache2", "libapache2-mod-fcgid", "apache2-data", "linux-base"}, {}},
      {"nginx", {"apache2", "php8.3-common", "kelvra-php84"}, {"php8.3-common", "kelvra-php84"}},
      // An --auto-remove dependency that the provider in use still needs.
      {"nginx", {"apache2", "nginx", "nginx-common"}, {"nginx"}},
      {"nginx_apache", {"openlitespeed", "libapache2-mod-fcgid"}, {"libapache2-mod-fcgid"}},
      {"apache",
       {"linux-image-6.1.0-18-amd64", "linux-headers-6.1.0-18-common", "linux-image-6.12.9+bpo-amd64",
        "linux-modules-6.8.0-45-generic", "linux-libc-dev", "linux-image-amd64"},
       {"linux-image-6.1.0-18-amd64", "linux-headers-6.1.0-18-common", "linux-modules-6.8.0-45-generic"}},
      {"caddy", {"mariadb-common", "mysql-common", "nginx", "php-common", "phpmyadmin"},
       {"mariadb-common", "mysql-common", "php-common", "phpmyadmin"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider + ": " + c.removed.front());
    // The vectors are compared element by element, so the order of the input must be kept as well.
    EXPECT_EQ(unsafeRemovals(c.removed, providerComponents(c.provider)), c.unsafe);
  }
}

TEST(WebserverCleanup, ArchiveDirHoldsTheDirectoryUnderItsOwnName) {
  testing::ScopedRoot root;
  opreg::Ctx ctx;
  std::vector<std::string> logs;
  ctx.Log = [&](const std::string& l) { logs.push_back(l); };
  testing::WriteFile(paths::At("/etc/apache2/apache2.conf"), "ServerRoot /etc/apache2\n");
  testing::WriteFile(paths::At("/etc/apache2/sites-available/000-default.conf"), "<VirtualHost *:80>\n");
  ASSERT_FALSE(archiveDir(ctx, "/etc/apache2", "apache"));

  const std::string dir = paths::At(std::string(kWebserverArchiveDir));
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits too, so the mode must be 0700 exactly, with none of
  // them set.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  auto entries = base::ReadDir(dir);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  const std::string name = entries->front().name;
  EXPECT_TRUE(RE2::FullMatch(name, R"(apache-etc-\d{8}T\d{6}Z\.tar\.gz)")) << name;
  EXPECT_EQ(logs, std::vector<std::string>{"archived /etc/apache2 to " + dir + "/" + name});
  // Lists the archive with the real tar. The members must begin with "apache2/", not with the full
  // path or the scoped root, so that unpacking gives one directory.
  sys::Captured listed = sys::Output("tar", {"-tzf", dir + "/" + name});
  ASSERT_FALSE(listed.err);
  std::vector<std::string> members;
  // Splits the listing into lines. A last line without a newline ends at the text's end, and the
  // step past it then ends the loop.
  for (size_t pos = 0; pos < listed.text.size();) {
    size_t nl = listed.text.find('\n', pos);
    if (nl == std::string::npos) nl = listed.text.size();
    members.push_back(listed.text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  // tar stores entries in the order the directory yields them, which is not fixed, so they are
  // sorted before the comparison.
  std::sort(members.begin(), members.end());
  EXPECT_EQ(members, (std::vector<std::string>{"apache2/", "apache2/apache2.conf", "apache2/sites-available/",
                                               "apache2/sites-available/000-default.conf"}));

  // A directory that is not there is not archived.
  logs.clear();
  ASSERT_FALSE(archiveDir(ctx, "/usr/local/lsws/conf", "litespeed"));
  EXPECT_TRUE(logs.empty());
  // Still the one archive from before: the skipped call added no file, not even an empty one.
  EXPECT_EQ(base::ReadDir(dir)->size(), 1u);
}

// Error statuses and redirects count as an answer, since they prove that an HTTP server is there.
// The line must be ended, by a bare newline if need be, and must begin with HTTP in capitals.
TEST(WebserverServing, AnyStatusLineCountsAndNothingElseDoes) {
  struct Case {
    std::string reply;
    bool answers;
  } cases[] = {
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", true},
      {"HTTP/1.0 301 Moved Permanently\r\nLocation: https://elsewhere.example/\r\n\r\n", true},
      {"HTTP/1.1 503 Service Unavailable\n", true},
      {"", false},                          // closed without a line
      {"SSH-2.0-OpenSSH_9.2\r\n", false},  // not HTTP
      {"HTTP/1.1 200 OK", false},           // the line never ends
      {"http/1.1 200 OK\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    testing::LoopbackServer s(c.reply);
    base::Error err = httpAnswers(s.address());
    if (c.answers) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_EQ(err.Message(), s.address() + " did not answer with an HTTP status line");
    }
    // Compared for every reply, also the redirect: a single recorded request shows that its
    // Location was not followed.
    EXPECT_EQ(s.requests(), std::vector<std::string>{"HEAD /.well-known/acme-challenge/kelvra-probe HTTP/1.0\r\n"
                                                     "Host: localhost\r\nConnection: close\r\n\r\n"});
  }
  std::string closed;
  {
    // The server lives just long enough to learn a port number. Once the scope closes it, that
    // port has no listener, and the probe must fail at connecting rather than at reading.
    testing::LoopbackServer s("");
    closed = s.address();
  }
  EXPECT_TRUE(httpAnswers(closed).Message().starts_with("nothing is listening on " + closed + ": "));
}

// systemctl is a stand-in: is-active succeeds for the units in $ACTIVE.
TEST(WebserverServing, TheProviderUnitsMustBeActive) {
  sys::StandIns standins;
  standins.Add("systemctl", "case \" $ACTIVE \" in *\" $3 \"*) exit 0;; esac; exit 3");
  state::NodeState node;
  struct Case {
    std::string provider, active, err;
  } cases[] = {
      {"nginx", "", "nginx.service is not active"},
      {"apache", "nginx.service", "apache2.service is not active"},
      {"litespeed", "nginx.service", "lshttpd.service is not active"},
      {"nginx_apache", "apache2.service", "nginx.service is not active"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider);
    setenv("ACTIVE", c.active.c_str(), 1);
    node.Webserver = c.provider;
    // The error names the unit, not the port, so the unit is checked before anything is probed;
    // these cases therefore need no listener. For nginx_apache, nginx is reported first even
    // though Apache's unit is active.
    EXPECT_EQ(webserverServing(node).Message(), c.err);
  }

  // nginx_apache probes nginx on port 80 and then Apache behind it, in a
  // network namespace of the test's own; the recorder says Apache's own
  // process holds its port unless told otherwise.
  node.Webserver = "nginx_apache";
  // The four entries follow the chain of checks, each step mending what the one before it failed
  // on: Apache's unit, its port, the port's holder, and at last success.
  std::vector<std::string> got = lifecycle::InNamespaces<std::vector<std::string>>([&] {
    std::vector<std::string> out;
    RecordingServices services;
    // A 404 is enough for nginx to pass, so the failures that follow all come from Apache's side.
    testing::LoopbackServer nginx("HTTP/1.1 404 Not Found\r\n\r\n", 80);
    setenv("ACTIVE", "nginx.service", 1);
    out.push_back(webserverServing(node).Message());
    setenv("ACTIVE", "nginx.service apache2.service", 1);
    out.push_back(webserverServing(node).Message());
    // Nothing listens on port 81 yet, but the message is now the holder's and not "connection
    // refused", so the holder is checked before the port is probed.
    services.holder = "apache2 does not listen on 127.0.0.80:81: nothing listens on port 81";
    out.push_back(webserverServing(node).Message());
    services.holder.clear();
    testing::LoopbackServer apache("HTTP/1.1 200 OK\r\n\r\n", 81, testing::LoopbackTurn::Request, 0x7f000050);
    out.push_back(webserverServing(node) ? "not serving" : "serving");
    return out;
  });
  EXPECT_EQ(got, (std::vector<std::string>{"apache2.service is not active",
                                           "nothing is listening on 127.0.0.80:81: connection refused",
                                           "apache2 does not listen on 127.0.0.80:81: nothing listens on port 81",
                                           "serving"}));
  unsetenv("ACTIVE");
}

// Behind nginx only Apache's own process stands for Apache: a listener on
// its port outside apache2.service, root's too, is named and refused.
TEST(WebserverServing, OnlyApachesOwnProcessHoldsTheBackendPort) {
  std::vector<std::string> got = lifecycle::InNamespaces<std::vector<std::string>>([] {
    std::vector<std::string> out;
    out.push_back(apacheHoldsBackend(std::chrono::milliseconds(0)).Message());
    // Answers with a proper status line, so the HTTP probe alone would accept it; only the look at
    // the owning process tells it from Apache.
    testing::LoopbackServer squatter("HTTP/1.1 200 OK\r\n\r\n", 81, testing::LoopbackTurn::Request, 0x7f000050);
    out.push_back(apacheHoldsBackend(std::chrono::milliseconds(0)).Message());
    // Taken inside the namespaces, in the process that holds the listener, because the expected
    // message names that pid.
    out.push_back(std::to_string(::getpid()));
    return out;
  });
  // Ends the test here if the run returned fewer strings, before they are indexed.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "apache2 does not listen on 127.0.0.80:81: nothing listens on port 81");
  EXPECT_EQ(got[1], "apache2 does not listen on 127.0.0.80:81: 127.0.0.80:81 is held by uid 0 (root), pid " + got[2] +
                        " (web_tests), not by apache2.service");
}

TEST_F(WebserverPackages, CleanupWithKeptPackagesOnlyStopsAndDeletes) {
  standins.Add("systemctl", "echo \"systemctl $*\" >> \"$LOG\"");
  installed("nginx apache2 libapache2-mod-fcgid");
  for (const char* f : {"/etc/apache2/conf-enabled/kelvra.conf", "/etc/apache2/conf-available/kelvra.conf"})
    testing::WriteFile(paths::At(f), "x\n");
  node.Webserver = "nginx";
  ASSERT_FALSE(cleanupWebserverProvider(ctx, node, true));
  EXPECT_EQ(::access(paths::At("/etc/apache2/conf-available/kelvra.conf").c_str(), F_OK), -1);
  // The whole list is compared, so LiteSpeed, which nginx does not use either but which is not
  // installed, must not add a line.
  EXPECT_EQ(logs, (std::vector<std::string>{"removed /etc/apache2/conf-enabled/kelvra.conf",
                                            "removed /etc/apache2/conf-available/kelvra.conf",
                                            "apache is no longer used; its packages stay installed (--keep-packages)"}));
  EXPECT_EQ(::access(paths::At("/var/lib/kelvra/webserver-archive").c_str(), F_OK), -1);
  // With the packages kept, apt is not even asked for a simulation.
  EXPECT_EQ(standins.Calls().find("apt-get"), std::string::npos) << standins.Calls();
}

// Switching nginx_apache to nginx: Apache's unit stopped, its files deleted,
// /etc/apache2 archived, and apt's simulation decides the purge (apt-get is
// a stand-in that answers the simulation with $SIMULATED; tar is real).
TEST_F(WebserverPackages, CleanupArchivesAndPurgesOnlyWhatIsSafe) {
  standins.Add("systemctl", "echo \"systemctl $*\" >> \"$LOG\"");
  // Every call is recorded, but only one with a separate -s argument prints the simulated
  // removals, so a real purge can be told from its simulation in the log.
  standins.Add("apt-get", "echo \"apt-get $*\" >> \"$LOG\"; case \"$*\" in *' -s '*) printf '%s\\n' \"$SIMULATED\";; esac");
  standins.Units("apache2.service");
  installed("nginx apache2 libapache2-mod-fcgid");
  testing::WriteFile(paths::At("/etc/apache2/apache2.conf"), "ServerRoot /etc/apache2\n");
  node.Webserver = "nginx";

  std::vector<std::string> warned;
  ctx.Warn = [&](const std::string& l) { warned.push_back(l); };
  // Two of the three packages must stay, and one is enough to hold back the purge. The clean-up
  // still returns no error: the refusal is a warning that names just those two.
  setenv("SIMULATED", "Purg apache2 [2.4.62]\nPurg php8.3-common [8.3.1]\nPurg kelvra-php84 [1]", 1);
  ASSERT_FALSE(cleanupWebserverProvider(ctx, node, false));
  EXPECT_EQ(warned, std::vector<std::string>{"not removing apache: apt would also remove php8.3-common kelvra-php84"});
  // The simulation is in the log too; the search text is the start of the real call, which has no
  // -s before "purge".
  EXPECT_EQ(standins.Calls().find("apt-get -o DPkg::Lock::Timeout=600 purge"), std::string::npos) << standins.Calls();
  // Stopping the unit and archiving the configuration do not depend on apt's answer, so both are
  // done although the packages stay.
  EXPECT_NE(standins.Calls().find("systemctl disable --now apache2.service\n"), std::string::npos) << standins.Calls();
  auto archives = base::ReadDir(paths::At("/var/lib/kelvra/webserver-archive"));
  ASSERT_TRUE(archives);
  ASSERT_EQ(archives->size(), 1u);
  EXPECT_TRUE(archives->front().name.starts_with("apache-etc-")) << archives->front().name;

  ::unlink(standins.Log().c_str());
  setenv("SIMULATED", "Purg apache2 [2.4.62]\nPurg libapache2-mod-fcgid [1]\nPurg apache2-data [2.4.62]", 1);
  ASSERT_FALSE(cleanupWebserverProvider(ctx, node, false));
  // The command names the component's own two packages; apache2-data goes through --auto-remove.
  // The log line below lists all three, because it comes from the simulation.
  EXPECT_NE(standins.Calls().find("apt-get -o DPkg::Lock::Timeout=600 purge --auto-remove -y apache2 "
                                  "libapache2-mod-fcgid\n"),
            std::string::npos)
      << standins.Calls();
  EXPECT_NE(std::find(logs.begin(), logs.end(), "removing apache: apache2 libapache2-mod-fcgid apache2-data"),
            logs.end());
  unsetenv("SIMULATED");
}

}  // namespace
}  // namespace kelvra::web
