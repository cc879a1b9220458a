#include "web/packages.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "opreg/failure.hpp"
#include "sys/standin_testing.hpp"
#include "testsupport/testsupport.hpp"
#include "web/web_testing.hpp"

namespace kelvra::web {
namespace {

// dpkg-query and apt-get are stand-ins: dpkg-query reports the packages
// listed in $INSTALLED as installed, apt-get records its call. Apache's
// tools go through the recording service manager.
class WebserverPackages : public ::testing::Test {
 protected:
  void SetUp() override {
    // The script drops the first three arguments and takes the rest as package names. The spaces
    // around $INSTALLED and $p make it match whole names, so "apache2" is not found inside
    // "apache2-data".
    standins.Add("dpkg-query",
                 "shift 3; for p in \"$@\"; do case \" $INSTALLED \" in *\" $p \"*) "
                 "printf '%s\\tinstall ok installed\\n' \"$p\";; esac; done");
    standins.Add("apt-get", "echo \"apt-get $*\" >> \"$LOG\"");
    testing::WriteFile(paths::At("/etc/nginx/sites-enabled/default"), "server {}\n");
    // Keeps the log lines in order, so that a test can compare the whole sequence.
    ctx.Log = [this](const std::string& l) { logs.push_back(l); };
  }
  void installed(const std::string& list) { setenv("INSTALLED", list.c_str(), 1); }
  bool defaultSite() { return ::access(paths::At("/etc/nginx/sites-enabled/default").c_str(), F_OK) == 0; }

  testing::ScopedRoot root;
  sys::StandIns standins;
  RecordingServices services;
  opreg::Ctx ctx;
  std::vector<std::string> logs;
  state::NodeState node;
};

TEST_F(WebserverPackages, InstallsOnlyWhatIsMissingAndPreparesWhatItInstalled) {
  // The rows cover a fresh install, a provider with one component already there, a component with
  // one of its packages missing, a complete provider, and an unknown name, which succeeds without
  // a call. The default site goes only in the first row, the only one where nginx itself gets
  // installed.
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
    // The first case deletes the default site and the call log adds up, so both are reset, along
    // with the log lines and the recorded services, before each case.
    testing::WriteFile(paths::At("/etc/nginx/sites-enabled/default"), "server {}\n");
    ::unlink(standins.Log().c_str());
    logs.clear();
    services.take();
    ASSERT_FALSE(ensureWebserverPackages(ctx, node, c.provider));
    EXPECT_EQ(standins.Calls(), c.apt);
    EXPECT_EQ(logs, c.logs);
    EXPECT_EQ(defaultSite(), c.defaultSiteStays);
    const std::vector<std::string> calls = services.take();
    // The first recorded call being this a2enmod is the sign that Apache was configured; a case
    // that installs no Apache package must not show it.
    EXPECT_EQ(!calls.empty() && calls[0] == "a2enmod -q proxy_fcgi", c.apacheConfigured);
  }
}

TEST_F(WebserverPackages, AFailedInstallIsReturnedAndNothingIsPrepared) {
  installed("");
  standins.Add("apt-get", "echo 'E: Unable to locate package apache2'; exit 100");
  base::Error err = ensureWebserverPackages(ctx, node, "apache");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().ends_with("exit status 100")) << err.Message();
  // Configuring Apache goes through the recorded services, so an empty record shows that the call
  // returned before the preparation step.
  EXPECT_TRUE(services.take().empty());
}

TEST_F(WebserverPackages, LiteSpeedIsNotInstalledByThisBuild) {
  installed("");
  // The node is left at its defaults here, and the message below shows that OpenLiteSpeed is then
  // the wanted edition.
  base::Error err = ensureWebserverPackages(ctx, node, "litespeed");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "installing OpenLiteSpeed is not built yet");
  EXPECT_EQ(standins.Calls(), "");

  // OpenLiteSpeed from its package is there: nothing to do.
  testing::WriteFile(paths::At("/usr/local/lsws/bin/lswsctrl"), "");
  // The package is what tells the two editions apart: with it reported as installed, the server
  // found is "ols", which is what the node wants.
  installed("openlitespeed");
  EXPECT_FALSE(ensureWebserverPackages(ctx, node, "litespeed"));

  // The node wants Enterprise while OpenLiteSpeed is installed.
  node.LiteSpeed.Edition = "lsws";
  err = ensureLiteSpeedInstalled(ctx, node);
  // The plain Error is taken back to its Failure, because the code and the field are checked as
  // well as the text.
  auto f = base::As<opreg::Failure>(err);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Code, "litespeed_edition_conflict");
  EXPECT_EQ(f->Field, "edition");
  EXPECT_EQ(err.Message(),
            "OpenLiteSpeed is already installed in /usr/local/lsws — remove it first (/usr/local/lsws/uninstall.sh for "
            "the enterprise edition, apt purge openlitespeed for OpenLiteSpeed) before installing the LiteSpeed "
            "Enterprise edition");
}

TEST(WebserverCleanup, UnsafeRemovals) {
  const std::vector<const webComponent*> nginx = providerComponents("nginx");
  // Apache and its data package may go, since only nginx is in use.
  EXPECT_EQ(unsafeRemovals({"apache2", "libapache2-mod-fcgid", "apache2-data"}, nginx), std::vector<std::string>{});
  // The result keeps the order of the input and leaves out apache2 and linux-base. nginx is held
  // back because it is in use, the others because of what they are.
  EXPECT_EQ(unsafeRemovals({"apache2", "php8.3-common", "kelvra-php84", "nginx", "linux-image-6.1.0-18-amd64",
                            "mariadb-common", "mysql-common", "linux-base"},
                           nginx),
            (std::vector<std::string>{"php8.3-common", "kelvra-php84", "nginx", "linux-image-6.1.0-18-amd64",
                                      "mariadb-common", "mysql-common"}));
}

// A loopback listener that answers every connection with `reply` (or
// closes it without a word) and reports its port.
class OneShotServer {
 public:
  explicit OneShotServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the kernel picks a free one and tests cannot collide on a fixed number;
    // getsockname then tells which it was.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 1);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    // The thread accepts a single connection and ends. It starts after the socket listens, and a
    // client that connects before accept runs waits in the backlog.
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      // The request is read before the reply and the close, because closing a socket with unread
      // data can reset the connection and lose the reply.
      char buf[512];
      (void)::recv(c, buf, sizeof buf, 0);
      if (!reply_.empty()) (void)::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      ::close(c);
    });
  }
  // On Linux the shutdown wakes a thread still blocked in accept, which then returns an error and
  // ends. Without it the join would hang in a test that never connects. The descriptor is closed
  // last, so the thread cannot use a number that was given out again.
  ~OneShotServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(WebserverServing, AnyStatusLineCountsAndNothingElseDoes) {
  {
    // A 404 is enough: the probe asks whether an HTTP server speaks, not whether a page exists.
    OneShotServer s("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    EXPECT_FALSE(httpAnswers(s.address()));
  }
  {
    // The connection is accepted and closed without a byte, which must read differently from a
    // port where nobody listens.
    OneShotServer s("");
    EXPECT_EQ(httpAnswers(s.address()).Message(), s.address() + " did not answer with an HTTP status line");
  }
  {
    OneShotServer s("SSH-2.0-OpenSSH_9.2\r\n");
    EXPECT_EQ(httpAnswers(s.address()).Message(), s.address() + " did not answer with an HTTP status line");
  }
  // The server's destructor closes the port at the end of the block, while its address is kept for
  // the probe below. The port was free a moment ago, so the connection should be refused.
  std::string closed;
  {
    OneShotServer s("");
    closed = s.address();
  }
  EXPECT_TRUE(httpAnswers(closed).Message().starts_with("nothing is listening on " + closed + ": "));
}

// With keepPackages true, the unit and this program's files go, while the packages and the
// server's own configuration stay.
TEST_F(WebserverPackages, CleanupWithKeptPackagesOnlyStopsAndDeletes) {
  standins.Add("systemctl", "echo \"systemctl $*\" >> \"$LOG\"");
  installed("nginx apache2 libapache2-mod-fcgid");
  for (const char* f : {"/etc/apache2/conf-enabled/kelvra.conf", "/etc/apache2/conf-available/kelvra.conf"})
    testing::WriteFile(paths::At(f), "x\n");
  node.Webserver = "nginx";
  ASSERT_FALSE(cleanupWebserverProvider(ctx, node, true));
  EXPECT_EQ(::access(paths::At("/etc/apache2/conf-available/kelvra.conf").c_str(), F_OK), -1);
  // The whole list is compared, so the log also shows that nothing was said about nginx, which is
  // in use, or LiteSpeed, which is not installed.
  EXPECT_EQ(logs, (std::vector<std::string>{"removed /etc/apache2/conf-enabled/kelvra.conf",
                                            "removed /etc/apache2/conf-available/kelvra.conf",
                                            "apache is no longer used; its packages stay installed (--keep-packages)"}));
  EXPECT_EQ(::access(paths::At("/var/lib/kelvra/webserver-archive").c_str(), F_OK), -1);
  // Not even the simulation may run, so any apt-get call at all fails the test.
  EXPECT_EQ(standins.Calls().find("apt-get"), std::string::npos) << standins.Calls();
}

// Switching nginx_apache to nginx: Apache's unit stopped, its files deleted,
// /etc/apache2 archived, and apt's simulation decides the purge (apt-get is
// a stand-in that answers the simulation with $SIMULATED; tar is real).
TEST_F(WebserverPackages, CleanupArchivesAndPurgesOnlyWhatIsSafe) {
  standins.Add("systemctl", "echo \"systemctl $*\" >> \"$LOG\"");
  // Only a call with a separate -s argument gets the simulated answer; a real purge is just logged
  // and prints nothing.
  standins.Add("apt-get", "echo \"apt-get $*\" >> \"$LOG\"; case \"$*\" in *' -s '*) printf '%s\\n' \"$SIMULATED\";; esac");
  installed("nginx apache2 libapache2-mod-fcgid");
  testing::WriteFile(paths::At("/etc/apache2/apache2.conf"), "ServerRoot /etc/apache2\n");
  node.Webserver = "nginx";

  std::vector<std::string> warned;
  ctx.Warn = [&](const std::string& l) { warned.push_back(l); };
  // Two of the three packages must stay, so the purge has to be refused as a whole and the warning
  // names just those two.
  setenv("SIMULATED", "Purg apache2 [2.4.62]\nPurg php8.3-common [8.3.1]\nPurg kelvra-php84 [1]", 1);
  ASSERT_FALSE(cleanupWebserverProvider(ctx, node, false));
  EXPECT_EQ(warned, std::vector<std::string>{"not removing apache: apt would also remove php8.3-common kelvra-php84"});
  EXPECT_EQ(standins.Calls().find("apt-get -o DPkg::Lock::Timeout=600 purge"), std::string::npos) << standins.Calls();
  // Refusing the purge does not undo the rest: the unit is still disabled and the archive below is
  // still written.
  EXPECT_NE(standins.Calls().find("systemctl disable --now apache2.service\n"), std::string::npos) << standins.Calls();
  auto archives = base::ReadDir(paths::At("/var/lib/kelvra/webserver-archive"));
  ASSERT_TRUE(archives);
  ASSERT_EQ(archives->size(), 1u);
  EXPECT_TRUE(archives->front().name.starts_with("apache-etc-")) << archives->front().name;

  ::unlink(standins.Log().c_str());
  // Now apt would remove only Apache's own packages, apache2-data being an extra that belongs to
  // it, so the purge goes ahead.
  setenv("SIMULATED", "Purg apache2 [2.4.62]\nPurg libapache2-mod-fcgid [1]\nPurg apache2-data [2.4.62]", 1);
  ASSERT_FALSE(cleanupWebserverProvider(ctx, node, false));
  // The command names the component's two packages and leaves the extra one to apt, while the log
  // line lists all three that the simulation reported.
  EXPECT_NE(standins.Calls().find("apt-get -o DPkg::Lock::Timeout=600 purge --auto-remove -y apache2 "
                                  "libapache2-mod-fcgid\n"),
            std::string::npos)
      << standins.Calls();
  EXPECT_NE(std::find(logs.begin(), logs.end(), "removing apache: apache2 libapache2-mod-fcgid apache2-data"),
            logs.end());
  // The environment belongs to the whole process, so the value would otherwise reach tests that
  // run later.
  unsetenv("SIMULATED");
}

}  // namespace
}  // namespace kelvra::web
