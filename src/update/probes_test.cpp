#include "update/probes.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "state/account.hpp"
#include "state/domain.hpp"
#include "state/node.hpp"
#include "sys/standin_testing.hpp"
#include "testsupport/child.hpp"
#include "testsupport/loopback_server.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::update {
namespace {

// The second case holds a separator at offset 0, which is not cut away. The fourth has a tail of
// 70 bytes, too long to stand alone, so the cut at 80 bytes applies; the text is 76 bytes long and
// comes back whole.
TEST(TrimError, KeepsTheShortTail) {
  struct {
    std::string in, want;
  } cases[] = {
      {"GET \"http://a.test/\": Failed to connect to a.test port 80: Connection refused", "Connection refused"},
      {": only a tail", ": only a tail"},
      {"plain text", "plain text"},
      {"head: " + std::string(70, 'x'), ("head: " + std::string(70, 'x')).substr(0, 80)},
      {std::string(100, 'y'), std::string(80, 'y')},
  };
  for (auto& c : cases) EXPECT_EQ(trimError(c.in), c.want) << c.in;
}

// Pick i of n names is the one at i * size / n, rounded down. With 120 names and a count of 4 that
// gives 0, 30, 60 and 90; with 50 the second pick is 120 / 50 = 2.4, so s002.
TEST(SampleSites, EvenlySpacedAndSorted) {
  std::vector<std::string> names;
  for (int i = 0; i < 120; ++i) names.push_back(base::Sprintf("s%03d.test", i));
  auto pick = evenSample(names, 4);
  EXPECT_EQ(pick, (std::vector<std::string>{"s000.test", "s030.test", "s060.test", "s090.test"}));
  // Counts of 0 and 500 lie outside 1 to 49 and fall back to 50, the same size as asking for 50.
  EXPECT_EQ(evenSample(names, 0).size(), 50u);
  EXPECT_EQ(evenSample(names, 50).size(), 50u);
  EXPECT_EQ(evenSample(names, 500).size(), 50u);
  EXPECT_EQ(evenSample(names, 50)[1], "s002.test");
  std::vector<std::string> few = {"a.test", "b.test"};
  EXPECT_EQ(evenSample(few, 3), few);

  kelvra::testing::ScopedRoot root;
  EXPECT_TRUE(sampleSites(0).empty());
  // The names are saved out of order, so the expected result also proves the sort. Two of three
  // picks the indexes 0 and 3 / 2 = 1, which are alpha and mid.
  for (const char* n : {"zeta.test", "alpha.test", "mid.test"})
    ASSERT_TRUE((state::Domain{.Name = n, .Account = "web1"}.Save()));
  EXPECT_EQ(sampleSites(2), (std::vector<std::string>{"alpha.test", "mid.test"}));
}

TEST(ProbeSites, NothingToProbe) {
  SiteProbes p = probeSites({});
  EXPECT_TRUE(p.Probes.empty());
  EXPECT_EQ(p.Answered, 0);
  EXPECT_EQ(p.MedianMS, 0);
}

TEST(SiteAddress, RecordThenMachine) {
  kelvra::testing::ScopedRoot root;
  ASSERT_TRUE((state::Domain{.Name = "own.test", .Account = "web1", .IPv4 = "192.0.2.7"}.Save()));
  EXPECT_EQ(siteAddress("own.test"), "192.0.2.7");
  std::string fallback = siteAddress("missing.test");
  EXPECT_FALSE(fallback.empty());
  EXPECT_FALSE(fallback.starts_with("127.") && fallback != "127.0.0.1") << fallback;
}

// systemctl knows the units in $UNITS; those in $DOWN are not active.
TEST(WatchedServices, ByRoleOnlyExistingOnce) {
  kelvra::testing::ScopedRoot root;
  sys::StandIns bin;
  // The spaces around both the list and the unit make the pattern match whole names. The unit is
  // the second argument of cat and show but the third of is-active. The x that show prints for
  // units other than nginx is not a number and must read as 0 restarts.
  bin.Add("systemctl", "case \"$1\" in\n"
                       "  cat) case \" $UNITS \" in *\" $2 \"*) exit 0 ;; esac; exit 1 ;;\n"
                       "  is-active) case \" $DOWN \" in *\" $3 \"*) exit 3 ;; esac; exit 0 ;;\n"
                       "  show) [ \"$2\" = nginx.service ] && echo 4 || echo x; exit 0 ;;\n"
                       "esac\nexit 1");
  // Each service becomes one string: the unit, a "!" when it is not active, then the restart
  // count. A stopped apache2 without restarts reads "apache2.service!0".
  auto names = [] {
    std::vector<std::string> out;
    for (auto& s : watchedServices()) out.push_back(s.Unit + (s.Active ? "" : "!") + std::to_string(s.NRestarts));
    return out;
  };
  setenv("UNITS", "kelvra-agent.service nginx.service apache2.service mysql.service postfix.service pdns.service", 1);
  // This list and $UNITS name the same six units; keep them equal, or the two sources would
  // disagree on what exists.
  bin.Units("kelvra-agent.service\nnginx.service\napache2.service\nmysql.service\npostfix.service\npdns.service");
  setenv("DOWN", "apache2.service", 1);
  EXPECT_EQ(names(), (std::vector<std::string>{"kelvra-agent.service0"}));  // no node record
  struct {
    std::vector<std::string> roles;
    const char* webserver;
    std::vector<std::string> want;
  } cases[] = {
      {{"web"}, "nginx_apache", {"kelvra-agent.service0", "nginx.service4"}},
      {{"web"}, "apache", {"kelvra-agent.service0", "apache2.service!0"}},
      {{"web"}, "litespeed", {"kelvra-agent.service0"}},
      {{"db", "mail", "dns"}, "", {"kelvra-agent.service0", "mysql.service0", "postfix.service0", "pdns.service0"}},
  };
  // Each round saves the node record anew, and the units follow from its roles and web server. In
  // the first, apache2.service exists but is not expected beside nginx; in the third, no unit for
  // litespeed exists, so just the agent is left.
  for (auto& c : cases) {
    ASSERT_TRUE((state::NodeState{.Roles = c.roles, .Webserver = c.webserver}.Save()));
    EXPECT_EQ(names(), c.want) << c.webserver;
  }
  // The environment belongs to the whole process, so the variables would otherwise reach later
  // tests.
  unsetenv("UNITS");
  unsetenv("DOWN");
}

// Error-log growth: only the range that grew is read, a shrunk log counts
// from its start, a new one wholly, one gone not at all.
TEST(ErrorLogs, GrowthPerMinute) {
  kelvra::testing::ScopedRoot root;
  const std::string a = root.path() + "/a.log", b = root.path() + "/b.log", c = root.path() + "/c.log";
  kelvra::testing::WriteFile(a, "1\n2\n3\n4\n");
  kelvra::testing::WriteFile(b, "x\ny\n");
  // The two newlines sit at offsets 70000 and 70001, past two full chunks of 32 KiB (65536 bytes),
  // so a count that stopped early would miss them.
  kelvra::testing::WriteFile(c, std::string(70000, 'z') + "\n\n");
  // The newlines of a are at offsets 1, 3, 5 and 7. The end is exclusive: [2, 3) holds none, [3,
  // 4) holds one. An end of 100 goes past the 8 bytes and the count stops at the end of the file.
  struct {
    int64_t start, end, want;
  } ranges[] = {{0, 8, 4}, {2, 8, 3}, {2, 3, 0}, {3, 4, 1}, {0, 100, 4}, {8, 8, 0}};
  for (const auto& r : ranges) EXPECT_EQ(countNewlines(a, r.start, r.end), r.want) << r.start << "-" << r.end;
  EXPECT_EQ(countNewlines(c, 0, 70002), 2) << "over two chunks";
  EXPECT_EQ(countNewlines(c, 65536, 70001), 1);
  EXPECT_EQ(countNewlines(root.path() + "/none.log", 0, 10), 0);

  // a grew by two lines, b shrank (rotated: both of its lines count), c is
  // new, "gone" only before.
  errorLogSizes_t before{{a, 4}, {b, 40}, {"gone", 10}};
  errorLogSizes_t after{{a, 8}, {b, 4}, {c, 70002}};
  // Six new lines in 30 seconds, which is half a minute, make 12 per minute.
  EXPECT_DOUBLE_EQ(linesPerMinute(before, after, 30), (2 + 2 + 2) / 0.5);
  // An interval of zero gives 0 instead of a division by zero.
  EXPECT_DOUBLE_EQ(linesPerMinute(before, after, 0), 0);
  // Equal sizes mean no growth, even for b and "gone", whose recorded sizes match no file here.
  EXPECT_DOUBLE_EQ(linesPerMinute(before, before, 60), 0);
}

// The account owns its logs directory: a FIFO or a link named like an
// error log neither hangs the count nor makes root read through it, and
// neither does a logs directory that is a link.
TEST(ErrorLogs, OnlyTheAccountsOwnRegularFiles) {
  kelvra::testing::ScopedRoot root;
  ASSERT_TRUE((state::Account{.Username = "bob"}.Save()));
  ASSERT_TRUE((state::Account{.Username = "carol"}.Save()));
  const std::string logs = paths::At("/home/bob/logs");
  // These 8 bytes are the only size expected below: access.log does not match the name pattern,
  // and the link and the FIFO do match but are not regular files.
  kelvra::testing::WriteFile(logs + "/site-error.log", "one\ntwo\n");
  kelvra::testing::WriteFile(logs + "/access.log", "not an error log\n");
  kelvra::testing::WriteFile(root.path() + "/secret", "s1\ns2\ns3\n");
  ASSERT_EQ(::symlink((root.path() + "/secret").c_str(), (logs + "/x-error.log").c_str()), 0);
  ASSERT_EQ(::mkfifo((logs + "/fifo-error.log").c_str(), 0644), 0);
  errorLogSizes_t sizes = errorLogSizes();
  ASSERT_EQ(sizes.size(), 1u);
  EXPECT_EQ(sizes.begin()->first, logs + "/site-error.log");
  EXPECT_EQ(sizes.begin()->second, 8);
  // Asked directly, neither a link nor a FIFO is read (and nothing waits).
  EXPECT_EQ(countNewlines(logs + "/x-error.log", 0, 100), 0);
  EXPECT_EQ(countNewlines(logs + "/fifo-error.log", 0, 100), 0);
  // The sizes are handed in directly here, past the filter of errorLogSizes, so the count itself
  // has to refuse both paths.
  EXPECT_DOUBLE_EQ(linesPerMinute({}, {{logs + "/fifo-error.log", 100}, {logs + "/x-error.log", 9}}, 60), 0);

  // carol's logs are a link to a directory of root's.
  kelvra::testing::WriteFile(root.path() + "/rootlogs/site-error.log", "r1\nr2\n");
  // No file is written in carol's own home, so the directory is made by hand before the link can
  // be placed in it.
  ASSERT_EQ(::mkdir(paths::At("/home/carol").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((root.path() + "/rootlogs").c_str(), paths::At("/home/carol/logs").c_str()), 0);
  EXPECT_EQ(errorLogSizes().count(paths::At("/home/carol/logs/site-error.log")), 0u);
  EXPECT_EQ(countNewlines(paths::At("/home/carol/logs/site-error.log"), 0, 100), 0);
}

TEST(MailQueue, RegularFilesOfFourQueues) {
  kelvra::testing::ScopedRoot root;
  EXPECT_EQ(mailQueueLength(), 0);
  const std::string spool = paths::At("/var/spool/postfix");
  // The first five files count, two of them in subdirectories of deferred; hold and corrupt are
  // not among the four queues.
  for (const char* f : {"active/A1", "deferred/3/B2", "deferred/4/C3", "incoming/D4", "maildrop/E5", "hold/F6",
                        "corrupt/G7"})
    kelvra::testing::WriteFile(spool + "/" + f, "m");
  // Following either link would reach F6 in hold and raise the result above 5.
  ASSERT_EQ(::symlink((spool + "/hold").c_str(), (spool + "/deferred/held").c_str()), 0);
  ASSERT_EQ(::symlink((spool + "/hold/F6").c_str(), (spool + "/active/link").c_str()), 0);
  EXPECT_EQ(mailQueueLength(), 5);
}

TEST(AgentVersion, FromDpkg) {
  sys::StandIns bin;
  // The script answers only when its third argument is the package name. The spaces around the
  // version check that the output is trimmed.
  bin.Add("dpkg-query", "[ \"$3\" = kelvra-agent ] && printf ' 1.4.2 \\n' && exit 0; exit 1");
  EXPECT_EQ(agentVersion(), "1.4.2");
  bin.Add("dpkg-query", "echo 'no packages found matching kelvra-agent' >&2; exit 1");
  EXPECT_EQ(agentVersion(), "");
}

// The probes over loopback in a network namespace of the test's own: one
// server on 127.0.0.1:80 answers by Host header, each site's record naming
// that address; a site without an address is probed at the machine's
// first global one.
TEST(ProbeSites, AnswersByHostOverLoopback) {
  ASSERT_EQ(::geteuid(), 0u) << "the network namespace needs root";
  kelvra::testing::ChildResult r = kelvra::testing::RunInChild([]() -> std::string {
    // The namespace is changed for the calling process, which is why this runs in a child. It must
    // come before the server is made, because a socket belongs to the namespace it was created in.
    if (::unshare(CLONE_NEWNET) != 0) return "unshare failed";
    // Loopback is down in a new namespace and has to be brought up. The second address is the one
    // siteAddress must find as the machine's first global address.
    if (::system("ip link set lo up && ip addr add 10.9.9.9/32 dev lo") != 0) return "no loopback";
    kelvra::testing::ScopedRoot root;
    for (const char* n : {"up.test", "moved.test", "broken.test", "silent.test"})
      if (!state::Domain{.Name = n, .Account = "web1", .IPv4 = "127.0.0.1"}.Save()) return "domain";
    if (!state::Domain{.Name = "elsewhere.test", .Account = "web1"}.Save()) return "domain";
    kelvra::testing::LoopbackServer server(
        [](const std::string& req) -> std::string {
          // A 400 is below 500 and would count as a success, but the status in the output would
          // then differ from the expected 200 or 301.
          if (req.find("User-Agent: kelvra-release-gate/1\r\n") == std::string::npos) return "HTTP/1.1 400 Bad\r\n\r\n";
          if (req.find("\r\nHost: up.test\r\n") != std::string::npos)
            return "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
          if (req.find("\r\nHost: moved.test\r\n") != std::string::npos)
            return "HTTP/1.1 301 Moved\r\nLocation: https://moved.test/\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
          if (req.find("\r\nHost: broken.test\r\n") != std::string::npos)
            return "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
          return "";  // silent.test: closed without a word
        },
        80);
    if (siteAddress("elsewhere.test") != "10.9.9.9") return "fallback address: " + siteAddress("elsewhere.test");
    // A proxy the environment names is never asked (none answers there).
    ::setenv("http_proxy", "http://127.0.0.1:9", 1);
    ::setenv("ALL_PROXY", "http://127.0.0.1:9", 1);
    // A request that cannot be made is said and not counted.
    SiteProbes p = probeSites({"up.test", "moved.test", "broken.test", "silent.test", "bad host.test"});
    std::string out;
    for (const ReleaseProbe& probe : p.Probes)
      out += base::Sprintf("%s %d/%d %d [%s]\n", probe.Site, probe.Successes, probe.Requests, probe.Status, probe.Error);
    out += base::Sprintf("answered %d\n", p.Answered);
    // Four sites with two requests each make 8; the name with a space must not reach the server.
    // The line is added only on a mismatch, so it shows up as a difference in the output.
    if (server.requests().size() != 8) out += base::Sprintf("requests %d\n", server.requests().size());
    return out;
  });
  EXPECT_EQ(r.status, 0);
  // The redirect is a success because its status is below 500, while the 502 and the empty reply
  // count as requests but not as successes. Latencies are left out since they vary between runs.
  EXPECT_EQ(r.out,
            "up.test 2/2 200 []\nmoved.test 2/2 301 []\nbroken.test 0/2 502 [HTTP 502]\n"
            "silent.test 0/2 0 [Empty reply from server]\n"
            "bad host.test 0/0 0 [GET \"http://bad host.test/\": URL using bad/illegal format or missing URL]\n"
            "answered 2\n");
}

// Sorted, the four values are 10, 20, 30 and 40, and index 4 / 2 = 2 gives 30, the higher of the
// middle two.
TEST(ProbeSites, MedianOfEverySuccess) {
  EXPECT_EQ(medianOf({40, 10, 30, 20}), 30);
  EXPECT_EQ(medianOf({5}), 5);
  EXPECT_EQ(medianOf({}), 0);
}

}  // namespace
}  // namespace kelvra::update
