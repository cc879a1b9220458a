// The advisor refresh end to end, in a mount and network namespace of the
// test's own: a DNS responder on 127.0.0.1:53 (named by a private
// resolv.conf) answers the blocklist names, a loopback HTTP server the
// lifecycle lists. The probes of the subsystems above the advisor (SSH, mail,
// opcache, replication, applications) are stand-ins that record their
// calls: their own suites test them. Also the runtime and blocklist pieces
// on their own.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>

#include "advisor/cache.hpp"
#include "advisor/hooks.hpp"
#include "advisor/refresh.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"
#include "state/phpseries.hpp"
#include "testsupport/dns_answerer.hpp"
#include "testsupport/loopback_server.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::advisor {
namespace refresh_test {

// ---- pieces ----

TEST(RefreshPieces, Addresses) {
  state::NodeState node;
  node.IPv4 = "192.0.2.7";
  node.IPv6 = "2001:db8::1";
  node.IPs = {{.Address = "192.0.2.7"}, {.Address = "10.0.0.5"}, {.Address = "127.0.0.1"}, {.Address = "fd00::4"},
              {.Address = "fe80::1"},   {.Address = "169.254.0.9"}, {.Address = "bogus"},  {.Address = "172.20.1.1"},
              {.Address = "172.32.0.1"}, {.Address = "::ffff:198.51.100.3"}};
  EXPECT_EQ(publicAddressesOf(node),
            (std::vector<std::string>{"192.0.2.7", "2001:db8::1", "172.32.0.1", "::ffff:198.51.100.3"}));
  state::NodeState privateOnly;
  // A node with nothing but private and loopback addresses gives an empty list, not an error.
  privateOnly.IPv4 = "10.0.0.5";
  privateOnly.IPs = {{.Address = "127.0.0.1"}, {.Address = "10.0.0.5"}};
  EXPECT_TRUE(publicAddressesOf(privateOnly).empty());
  EXPECT_EQ(reverseIPv4("192.0.2.7"), "7.2.0.192");
  // The mapped form is reversed by its IPv4 part, since publicAddressesOf can return such an
  // address.
  EXPECT_EQ(reverseIPv4("::ffff:198.51.100.3"), "3.100.51.198");
}

TEST(RefreshPieces, RuntimesAndLifecycle) {
  // Double quotes around a value are removed, and a line without an equals sign does no harm.
  EXPECT_EQ(osReleaseOf("NAME=\"Ubuntu\"\nID=ubuntu\nVERSION_ID=\"24.04\"\nnoequals\n"),
            (std::pair<std::string, std::string>{"ubuntu", "24.04"}));
  // The indented VERSION_ID is not taken as a key, so the version stays empty.
  EXPECT_EQ(osReleaseOf("ID='debian'\nID=debian\n VERSION_ID=1\n"), (std::pair<std::string, std::string>{"debian", ""}));
  // Blanks around " 10.11 " are dropped, but " 8 " has only one part and comes back untouched,
  // blanks included.
  for (auto [in, want] : {std::pair{"11.8.2-MariaDB-deb12", "11.8"}, {"8.0.36", "8.0"}, {" 10.11 ", "10.11"}, {" 8 ", " 8 "}})
    EXPECT_EQ(majorMinor(in), want) << in;

  const base::Time day = base::ParseDay("2024-11-28").value();
  // The two moments lie one smallest step apart, the end of the day before and midnight of the day
  // itself. They pin down that a cycle has ended from the first instant of its date.
  const base::Time before = day.Add(base::Duration(-1)), at = day;
  struct {
    const char* raw;
    // The raw values are JSON, so strings carry their quotes. A bare true means ended without a
    // date; false, null, an empty string and an unreadable date all mean not ended and undated.
    bool dated, endedBefore, endedAt;
  } cases[] = {{"true", false, true, true},         {"false", false, false, false}, {"null", false, false, false},
               {"\"\"", false, false, false},       {"\"soon\"", false, false, false},
               {"\"2024-11-28\"", true, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto [date, ended] = eol({.Cycle = "x", .EOL = c.raw}, before);
    EXPECT_EQ(!date.IsZero(), c.dated);
    EXPECT_EQ(ended, c.endedBefore);
    EXPECT_EQ(eol({.Cycle = "x", .EOL = c.raw}, at).second, c.endedAt);
  }
  // The element without either key still counts, which is why three are expected. The eol value is
  // kept as raw JSON, so a date keeps its quotes until eol() reads it.
  auto list = parseEOLList(R"([{"cycle":"8.1","eol":"2025-12-31","lts":false},{"cycle":"8.3","eol":false},{"other":1}])");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].EOL, "\"2025-12-31\"");
  EXPECT_EQ((*list)[1].EOL, "false");
  // One element whose cycle is a number spoils the whole list, even though its text looks like a
  // version.
  EXPECT_FALSE(parseEOLList(R"([{"cycle":8.1,"eol":true}])"));
  EXPECT_FALSE(parseEOLList("{}"));
  EXPECT_FALSE(parseEOLList("[{\"cycle\":\"8.1\""));

  // A fixed moment keeps the coverage answers from changing with the day the test runs.
  const base::Time now = base::ParseRFC3339("2026-05-01T00:00:00Z").value();
  EXPECT_EQ(runtimeCoverage("mariadb", "11.8", now), "");
  EXPECT_EQ(runtimeCoverage("php", "8.4", now), std::string(state::kPHPUpstream)) << "a supported series keeps its source";
  EXPECT_EQ(runtimeCoverage("php", "9.9", now), std::string(state::kPHPUpstream)) << "a series the table lacks";
  // The expected text comes from the same table the code uses, so an edit to the table's wording
  // does not break this.
  EXPECT_EQ(runtimeCoverage("php", "7.4", now), state::PHPSeriesSpecOf("7.4").Coverage);
}

// One GET per product of <base>/api/<product>.json: the status rule, the
// 1 MiB read, and answers that are not the list.
TEST(RefreshPieces, FetchEOL) {
  // Valid JSON, an empty list, but 1,048,578 bytes long: two more than the 1 MiB that is read. The
  // closing bracket is cut off and the text no longer parses, so a missing limit would show as a
  // success.
  const std::string big = "[" + std::string(1 << 20, ' ') + "]";
  testing::LoopbackServer server([&](const std::string& req) -> std::string {
    auto reply = [](const std::string& body) {
      return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    };
    if (req.starts_with("GET /api/php.json ")) return reply(R"([{"cycle":"8.3","eol":"2027-12-31"}])");
    if (req.starts_with("GET /api/big.json ")) return reply(big);
    if (req.starts_with("GET /api/object.json ")) return reply(R"({"cycle":"8.3"})");
    if (req.starts_with("GET /api/number.json ")) return reply(R"([{"cycle":8.3,"eol":true}])");
    return std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  });
  const std::string base = "http://" + server.address();
  const base::Duration limit(2 * base::Duration::Second);
  auto ok = fetchEOL(base, limit, "php");
  ASSERT_TRUE(ok) << ok.error().Message();
  ASSERT_EQ(ok->size(), 1u);
  EXPECT_EQ((*ok)[0].Cycle, "8.3");
  // Checks the header as it went over the wire, with its line end, so extra text after the closing
  // bracket would fail.
  EXPECT_NE(server.requests().at(0).find("User-Agent: kelvctl (Kelvra node advisor)\r\n"), std::string::npos);
  auto missing = fetchEOL(base, limit, "nothing");
  ASSERT_FALSE(missing);
  // The message gives the full address and the status line, which the refresh later repeats in its
  // warning.
  EXPECT_EQ(missing.error().Message(), base + "/api/nothing.json answered 404 Not Found");
  // Three different faults, a truncated body, an object in place of a list and a numeric cycle,
  // share one beginning; what follows it is left open.
  for (const char* product : {"big", "object", "number"}) {
    auto bad = fetchEOL(base, limit, product);
    ASSERT_FALSE(bad) << product;
    EXPECT_TRUE(bad.error().Message().starts_with(base + "/api/" + product +
                                                  ".json answered something that is not the lifecycle list: "))
        << bad.error().Message();
  }
}

TEST(RefreshPieces, RuntimesOfTheNode) {
  testing::ScopedRoot root;
  // The hooks are one object for the whole process, so they are copied here and put back at the
  // end; otherwise this engine would leak into later tests.
  AdvisorHooks saved = advisorHooks();
  testing::WriteFile(paths::At("/etc/os-release"), "ID=debian\nVERSION_ID=\"12\"\n");
  // Written with 83 first on purpose of order: the expected list has 8.1 before 8.3, so the series
  // come back sorted.
  for (const char* v : {"83", "81"}) testing::WriteFile(paths::At(std::string("/opt/kelvra/php/") + v + "/sbin/php-fpm"), "");
  testing::WriteFile(paths::At("/opt/kelvra/lsphp/84/bin/lsphp"), "");
  advisorHooks().dbEngine = []() -> base::Result<engineFacts> { return engineFacts{"MySQL", "8.0.36"}; };
  auto text = [](const std::vector<wantedRuntime>& rts) {
    std::string out;
    for (const auto& r : rts) out += r.Product + "/" + r.Cycle + "/" + r.Label + "|";
    return out;
  };
  state::NodeState node;
  node.Roles = {"web"};
  // The database hook is set already, yet no engine appears, because the node lacks the db role.
  EXPECT_EQ(text(runtimesOf(node)), "debian/12/Debian 12|php/8.1/PHP 8.1|php/8.3/PHP 8.3|");
  node.Roles = {"web", "db"};
  // Another web server means another PHP tree: the 8.1 and 8.3 of php-fpm disappear and only the
  // 8.4 under lsphp counts.
  node.Webserver = "litespeed";
  EXPECT_EQ(text(runtimesOf(node)), "debian/12/Debian 12|php/8.4/PHP 8.4|mysql/8.0/MySQL 8.0|");
  // An engine that reports no version is left out altogether instead of giving a row with an empty
  // cycle.
  advisorHooks().dbEngine = []() -> base::Result<engineFacts> { return engineFacts{"MariaDB", ""}; };
  EXPECT_EQ(text(runtimesOf(node)), "debian/12/Debian 12|php/8.4/PHP 8.4|");
  advisorHooks() = saved;
}

TEST(RefreshPieces, Text) {
  // The second name is longer than the 16-column field and must come out whole, with a single
  // space before the detail.
  AdvisorView v{.Checks = {{.Name = "open ports", .Severity = "ok", .Detail = "3 public listener(s)"},
                           {.Name = "a name longer than sixteen", .Severity = "crit", .Detail = "x"}},
                .Measured = {"ip reputation", "opcache"},
                .Took = "1.234s"};
  EXPECT_EQ(v.Text(),
            "measured: ip reputation, opcache (1.234s)\n[ok  ] open ports       3 public listener(s)\n"
            "[crit] a name longer than sixteen x");
  // With no names and no rows only the one sentence is left, and it must not end in a newline.
  v.Measured.clear();
  v.Checks.clear();
  EXPECT_EQ(v.Text(), "nothing was due \u2014 every measurement is still fresh (--force to re-measure)");
}

// ---- end to end ----

// Answers A queries on 127.0.0.1:53 from a table of names: addresses,
// "NX" (or a name not in the table) for no such name, "SILENT" for no answer
// at all.
std::string blocklistReply(const std::map<std::string, std::vector<std::string>>& table, const std::string& name,
                           const std::string& question) {
  // Names arrive fully qualified, with a final dot, while the table's keys have none, so the last
  // character is cut before the lookup.
  auto it = table.find(name.substr(0, name.size() - 1));
  const std::vector<std::string> answers = it == table.end() ? std::vector<std::string>{"NX"} : it->second;
  // An empty reply stands for silence: the client gets nothing and has to run into its own time
  // limit.
  if (answers == std::vector<std::string>{"SILENT"}) return "";
  // Response code 3 is DNS's "no such name", sent with no answer records; for a blocklist it means
  // not listed.
  if (answers == std::vector<std::string>{"NX"}) return testing::DNSAnswerer::ReplyHead(question, 3, 0);
  std::string r = testing::DNSAnswerer::ReplyHead(question, 0, static_cast<int>(answers.size()));
  for (const std::string& a : answers) {
    // The first twelve bytes are the same for every record; inet_pton fills the last four with the
    // address in network byte order.
    unsigned char rr[16] = {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
    inet_pton(AF_INET, a.c_str(), rr + 12);
    // The length is given explicitly because the record contains zero bytes, which would end a C
    // string early.
    r.append(reinterpret_cast<char*>(rr), sizeof rr);
  }
  return r;
}

// Runs body in a child inside a mount and network namespace of its own,
// loopback up and /etc/resolv.conf naming 127.0.0.1; the body returns ""
// on success or what went wrong.
void inPrivateNet(const std::function<std::string()>& body) {
  // The skip returns from this helper, so the body never runs. The caller has to do all its work
  // inside the body, since code after the call would run even when skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: it makes private mount and network namespaces";
  testing::TempDir out;
  // Both paths are settled before the fork, so parent and child name the same files.
  const std::string report = out.path() + "/report", resolv = out.path() + "/resolv.conf";
  testing::WriteFile(resolv, "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Each setup step has its own exit code, 77 to 80, and the parent prints it. That keeps a host
    // that cannot make namespaces apart from a wrong result.
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) ::_exit(77);
    // Has to come before the bind mount: where the root mount is shared, a new mount would
    // otherwise spread back to the host and replace its resolv.conf for everyone.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(78);
    if (::mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) ::_exit(79);
    if (::system("ip link set lo up") != 0) ::_exit(80);
    // A proxy inherited from the environment could draw the HTTP requests away from the loopback
    // server.
    for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(v);
    // The report file is the way back to the parent, because failures recorded in the child's copy
    // of the test framework are lost with it. The child then leaves through _exit, so it does not
    // run the destructor of the temporary directory the parent still needs.
    testing::WriteFile(report, body());
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child killed by a signal fails here, before its exit code is read.
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the namespace could not be set up (step " << WEXITSTATUS(status) << ")";
  EXPECT_EQ(testing::ReadFile(report), "");
}

// Collects what went wrong in the child.
struct findings {
  std::string out;
  template <class A, class B>
  void eq(const A& got, const B& want, const std::string& what) {
    // A mismatch is noted and the run goes on, so one failing run lists everything that differs.
    if (!(got == want)) out += what + ": got " + ::testing::PrintToString(got) + ", want " + ::testing::PrintToString(want) + "\n";
  }
};

std::vector<std::string> gCalls;

void standIns() {
  AdvisorHooks& h = advisorHooks();
  // Starts from empty hooks, so whatever is not set below counts as absent for the code under
  // test.
  h = AdvisorHooks{};
  h.sshProbe = [] {
    gCalls.push_back("ssh");
    // The current time makes the section fresh. Without it the section would count as never
    // measured and the second refresh would probe again.
    return AdvisorSSH{.Probe = {.CheckedAt = base::Time::Now().UTC()}, .FailedPerHour = 3, .AllowlistOpen = true};
  };
  h.mailProbe = [] {
    gCalls.push_back("mail");
    return AdvisorMail{.Probe = {.CheckedAt = base::Time::Now().UTC()}};
  };
  h.measureOpcache = [](const opreg::Ctx&, const std::string& after) {
    // Records the cursor it was given; on the first run that is empty, hence the expected "opcache
    // after " with nothing behind it.
    gCalls.push_back("opcache after " + after);
    return AdvisorOpcache{.Probe = {.CheckedAt = base::Time::Now().UTC()}, .NextAfter = "p2"};
  };
  h.measureReplication = [](const opreg::Ctx*, const AdvisorReplication&) {
    gCalls.push_back("replication");
    // The number 4 reappears as "renotify 4", which shows that the second hook gets this new
    // section and not the one from the cache.
    return AdvisorReplication{.Probe = {.CheckedAt = base::Time::Now().UTC()}, .Zones = 4};
  };
  h.renotifyBehind = [](const opreg::Ctx*, const AdvisorReplication& s) {
    gCalls.push_back("renotify " + std::to_string(s.Zones));
  };
  h.appRuns = []() -> base::Result<std::vector<appRunFacts>> {
    gCalls.push_back("runs");
    return std::vector<appRunFacts>{};
  };
}

TEST(Refresh, EndToEndInAPrivateNetwork) {
  inPrivateNet([] {
    findings f;
    testing::ScopedRoot root;
    const std::string zone = "bl.test";
    const std::map<std::string, std::vector<std::string>> table{{"7.2.0.192." + zone, {"127.0.0.2", "127.0.0.4"}},
                                                                {"8.113.0.203." + zone, {"127.0.0.99"}},
                                                                {"9.100.51.198." + zone, {"127.255.255.254"}},
                                                                {"6.113.0.203." + zone, {"SILENT"}}};
    testing::DNSAnswerer dns(
        [&](const std::string& name, const std::string& question) { return blocklistReply(table, name, question); }, 53);
    // Any text returned from the body reaches the parent as a failure, so the early returns need
    // no assertion.
    if (!dns.bound()) return std::string("the responder could not bind 127.0.0.1:53");
    std::atomic<int> phpAsked{0};
    testing::LoopbackServer lifecycle([&](const std::string& request) -> std::string {
      // Only PHP has a list. The request for debian gets the 404, which gives the failing case in
      // the same run.
      if (request.starts_with("GET /api/php.json ")) {
        phpAsked++;
        std::string body = R"([{"cycle":"8.1","eol":"2025-12-31"},{"cycle":"8.3","eol":false}])";
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      }
      return std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    });
    advisorSourceSet savedSources = advisorSources();
    advisorSources().BlocklistZone = zone;
    advisorSources().LookupBase = "https://lookup.test";
    advisorSources().LifecycleBase = "http://127.0.0.1:" + std::to_string(lifecycle.port());
    AdvisorHooks savedHooks = advisorHooks();
    standIns();

    testing::WriteFile(paths::At("/etc/os-release"), "ID=debian\nVERSION_ID=12\n");
    for (const char* v : {"81", "83"}) testing::WriteFile(paths::At(std::string("/opt/kelvra/php/") + v + "/sbin/php-fpm"), "");
    testing::WriteFile(paths::Etc() + "/node.yaml",
                       "hostname: n1.example\nroles: [web, mail, dns]\nipv4: 192.0.2.7\nipv6: 2001:db8::1\nips:\n"
                       "  - {address: 192.0.2.7, type: shared}\n  - {address: 10.0.0.5, type: shared}\n"
                       "  - {address: 203.0.113.5, type: shared}\n  - {address: 203.0.113.8, type: shared}\n"
                       "  - {address: 198.51.100.9, type: shared}\n");
    std::vector<std::string> warnings;
    opreg::Ctx ctx;
    ctx.Warn = [&](const std::string& line) { warnings.push_back(line); };

    auto view = advisorRefresh(ctx, {.Force = true});
    if (!view) return "refresh failed: " + view.error().Message();
    f.eq(view->Measured,
         std::vector<std::string>{"ip reputation", "runtime support", "ssh exposure", "mail exposure", "opcache",
                                  "dns replication", "applications"},
         "measured");
    // The order is as important as the set: renotify has to follow replication directly.
    f.eq(gCalls, std::vector<std::string>{"ssh", "mail", "opcache after ", "replication", "renotify 4", "runs"}, "calls");
    f.eq(view->Took.empty(), false, "took");
    f.eq(view->Checks.size() >= 11, true, "rows");
    f.eq(view->Checks.at(0).Name, std::string("open ports"), "first row");
    f.eq(view->Checks.at(2).ID, std::string("node.config.blocklist"), "rows enriched");
    f.eq(view->Checks.at(1).ActionLink, std::string("/nodes/n1.example/php-policy"), "the node's host name in links");

    // The final dot shows the names were asked as absolute ones, and an exact list rules out
    // retries and extra queries.
    f.eq(dns.asked(), std::vector<std::string>{"7.2.0.192.bl.test.", "5.113.0.203.bl.test.", "8.113.0.203.bl.test.",
                                               "9.100.51.198.bl.test."},
         "the names asked, once each");
    AdvisorCache cache = LoadAdvisorCache();
    f.eq(cache.RBL.Checked, std::vector<std::string>{"192.0.2.7", "203.0.113.5", "203.0.113.8", "198.51.100.9"},
         "checked, IPv6 and private left out, once each");
    // Four addresses checked but two listed: the unknown name and the refusal are not listings.
    f.eq(cache.RBL.Listings.size(), size_t(2), "listings");
    if (cache.RBL.Listings.size() == 2) {
      const AdvisorListing& a = cache.RBL.Listings[0];
      f.eq(a.Address, std::string("192.0.2.7"), "listed address");
      f.eq(a.Codes, std::vector<std::string>{"127.0.0.2", "127.0.0.4"}, "codes");
      f.eq(a.Reason, std::string("SBL \u2014 a known spam source; XBL \u2014 an infected or compromised machine"), "reason");
      f.eq(a.Delist, std::string("https://lookup.test/listed/?searchterm=192.0.2.7"), "delist");
      f.eq(a.Zone, zone, "zone");
      f.eq(cache.RBL.Listings[1].Codes, std::vector<std::string>{"127.0.0.99"}, "unknown code kept");
      f.eq(cache.RBL.Listings[1].Reason, std::string(), "unknown code without reason");
    }
    // The refusal becomes the section's error, while the two listings found in the same pass are
    // kept.
    f.eq(cache.RBL.Probe.Error, blocklistRefusal(zone), "refusal");
    f.eq(cache.EOL.Runtimes.size(), size_t(3), "runtimes");
    if (cache.EOL.Runtimes.size() == 3) {
      // A failed fetch does not drop the runtime; it stays in the list, marked unknown.
      f.eq(cache.EOL.Runtimes[0].Unknown, true, "debian unknown after a 404");
      f.eq(cache.EOL.Runtimes[1].Label, std::string("PHP 8.1"), "php 8.1");
      f.eq(cache.EOL.Runtimes[1].Ended, true, "8.1 ended");
      f.eq(cache.EOL.Runtimes[1].EOL.has_value(), true, "8.1 dated");
      f.eq(cache.EOL.Runtimes[2].Ended, false, "8.3 running");
      f.eq(cache.EOL.Runtimes[2].Unknown, false, "8.3 known");
    }
    // Two PHP series are installed, but they share one answer.
    f.eq(phpAsked.load(), 1, "one lifecycle request per product");
    for (const std::string& r : lifecycle.requests())
      f.eq(r.find("User-Agent: kelvctl (Kelvra node advisor)\r\n") != std::string::npos, true, "user agent");
    f.eq(cache.EOL.Probe.Error.find("answered 404 Not Found") != std::string::npos, true, "404 kept: " + cache.EOL.Probe.Error);
    f.eq(cache.Opcache.NextAfter, std::string("p2"), "opcache section");
    // Just the debian fetch warns; the blocklist refusal shows in the cache and not as a warning.
    f.eq(warnings.size(), size_t(1), "warnings");
    if (!warnings.empty())
      f.eq(warnings[0].starts_with("warning: the lifecycle data for debian could not be fetched: http://127.0.0.1:"), true,
           "lifecycle warning: " + warnings[0]);

    // Nothing due: the file is not written.
    struct stat before{}, after{};
    ::stat(AdvisorCachePath().c_str(), &before);
    // Equal bytes alone would not prove that nothing was written, as a rewrite could produce the
    // same text. The modification time is compared too, and the short sleep gives a rewrite a
    // different one.
    const std::string bytes = testing::ReadFile(AdvisorCachePath());
    gCalls.clear();
    ::usleep(20000);
    // Not forced, and every section was stamped moments ago, so none is due. The two sections that
    // carry an error count as measured as well.
    auto again = advisorRefresh(ctx, {});
    if (!again) return "second refresh failed: " + again.error().Message();
    ::stat(AdvisorCachePath().c_str(), &after);
    f.eq(again->Measured.empty(), true, "nothing measured");
    f.eq(gCalls.empty(), true, "no probe ran");
    f.eq(testing::ReadFile(AdvisorCachePath()), bytes, "cache bytes");
    f.eq(after.st_mtim.tv_nsec == before.st_mtim.tv_nsec && after.st_mtim.tv_sec == before.st_mtim.tv_sec, true, "mtime");
    // The namespace has listeners on loopback alone, hence 0 public ones. The row still says warn,
    // because nothing confirms a loaded ruleset.
    f.eq(again->Text().starts_with("nothing was due \u2014 every measurement is still fresh (--force to re-measure)\n[warn] open ports       0 public listener(s)"),
         true, "text: " + again->Text());

    // Without the mail, dns and web roles only four are measured.
    testing::WriteFile(paths::Etc() + "/node.yaml", "hostname: n1.example\nroles: [db]\nipv4: 10.0.0.5\n");
    // Forcing skips the age check but not the role checks.
    auto db = advisorRefresh(ctx, {.Force = true});
    if (!db) return "db refresh failed: " + db.error().Message();
    f.eq(db->Measured, std::vector<std::string>{"ip reputation", "runtime support", "ssh exposure", "opcache"}, "db measured");

    // One deadline for the whole blocklist pass: the silent server uses it
    // up and the next lookup fails at once.
    state::NodeState silent;
    // The silent address comes first so that it uses up the time. The second one is in the table
    // with two codes, so an empty result proves its lookup did not go through.
    silent.IPv4 = "203.0.113.6";
    silent.IPs = {{.Address = "192.0.2.7"}};
    advisorSources().BlocklistDeadline = base::Duration(1 * base::Duration::Second);
    warnings.clear();
    const auto start = std::chrono::steady_clock::now();
    AdvisorRBL rbl = measureBlocklist(ctx, silent);
    const auto took = std::chrono::steady_clock::now() - start;
    // Well above the one-second deadline to allow for a slow machine, yet tight enough to catch a
    // pass that hangs.
    f.eq(took < std::chrono::seconds(4), true, "bounded by the deadline");
    // Checked lists the addresses that were tried, even those whose lookup failed.
    f.eq(rbl.Checked, std::vector<std::string>{"203.0.113.6", "192.0.2.7"}, "both checked");
    f.eq(rbl.Listings.empty(), true, "nothing listed");
    // The section keeps only the last error, whereas each failed address has a warning of its own.
    f.eq(rbl.Probe.Error, std::string("lookup 7.2.0.192.bl.test: the blocklist pass ran out of time"), "last error");
    f.eq(warnings.size(), size_t(2), "two warnings");
    if (!warnings.empty())
      f.eq(warnings[0], std::string("warning: 203.0.113.6 could not be checked against bl.test: lookup 6.113.0.203.bl.test: "
                                    "i/o timeout"),
           "timeout warning");

    advisorSources() = savedSources;
    advisorHooks() = savedHooks;
    return f.out;
  });
}

TEST(Refresh, RefusalsBeforeMeasuring) {
  testing::ScopedRoot root;
  opreg::Ctx ctx;
  auto view = advisorRefresh(ctx, {});
  ASSERT_FALSE(view);
  // The root check comes before the node state is read, so the expected message depends on who
  // runs the test. As root, the missing node.yaml in the empty test root is what stops it.
  if (::geteuid() == 0) {
    EXPECT_NE(view.error().Message().find("node not set up"), std::string::npos) << view.error().Message();
  } else {
    EXPECT_EQ(view.error().Message(), "this command requires root");
  }
  EXPECT_FALSE(::access(AdvisorCachePath().c_str(), F_OK) == 0) << "nothing written";
}

}  // namespace refresh_test
}  // namespace kelvra::advisor
