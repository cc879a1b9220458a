// The preflight's network checks against real sockets, the real `ss`, a real
// HTTPS server on loopback and glibc's own host lookups. Everything runs in a
// child inside a network namespace and a mount namespace of its own: the
// namespace has no route out, the trust store, /etc/hosts, /etc/resolv.conf
// and /etc/nsswitch.conf are private copies bind-mounted over the real ones.
// This kernel has no dummy interfaces, so the addresses sit on one end of a
// veth pair made inside the namespace.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"
#include "lifecycle/preflight_net.hpp"
#include "lifecycle/loopback_testing.hpp"
#include "lifecycle/preflight_testing.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::lifecycle {
namespace {

using Rows = std::vector<PreflightCheck>;

// A missing row comes back as a placeholder with an empty Status and Detail, so a later
// expectation on either one fails instead of reading past the list.
PreflightCheck Find(const Rows& rows, const std::string& name) {
  for (const auto& r : rows)
    if (r.Name == name) return r;
  return {.Name = "(missing) " + name};
}

// The child returns its rows to this process, and the expectations run here. A setup step that
// fails returns one row named after it, so the size assertion below stops the test and prints that
// name.
TEST(PreflightNet, PortsFromTheRealSS) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  Rows rows = InNamespaces<Rows>([] {
    // A listener whose process `ss` names, on every address.
    int web = Listen(SOCK_STREAM, "0.0.0.0", 80);
    // A resolver-like listener on loopback only, both protocols.
    int dnsT = Listen(SOCK_STREAM, "127.0.0.53", 53), dnsU = Listen(SOCK_DGRAM, "127.0.0.53", 53);
    // A listener `ss` cannot name: held here, looked at from a PID namespace
    // with its own /proc where this process does not appear.
    int ftp = Listen(SOCK_STREAM, "0.0.0.0", 21);
    if (web < 0 || dnsT < 0 || dnsU < 0 || ftp < 0) return Rows{{.Name = "listen failed"}};
    ::prctl(PR_SET_NAME, "kv-listener");
    // Four rows come from this call: web brings 80 and 443, dns brings 53 over both protocols.
    // Port 21 is already held here but gives no row, because the ftp role is not asked for.
    Rows out = preflightPorts({"web", "dns"}, nullptr, false);
    int pipefd[2];
    // Unsharing the PID namespace moves only children forked afterwards, not the caller, hence the
    // second fork. The pipe has to exist before that fork so that both sides share it.
    if (::pipe2(pipefd, O_CLOEXEC) != 0 || ::unshare(CLONE_NEWPID) != 0) return Rows{{.Name = "pidns failed"}};
    pid_t inner = ::fork();
    if (inner == 0) {
      ::close(pipefd[0]);
      // The inner child inherits these sockets. If it kept them open, `ss` would find it in the
      // new /proc and name it as the holder. The outer process still has its own copies, so the
      // ports go on listening.
      for (int fd : {web, dnsT, dnsU, ftp}) ::close(fd);
      // Making the mounts private first keeps the new /proc from spreading to the outer process.
      // The fresh proc mount shows the new PID namespace only, so the outer holder of port 21
      // cannot be seen in it.
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("proc", "/proc", "proc", 0, nullptr) != 0)
        ::_exit(2);
      // The inner process shares no memory with the outer one, so its rows travel through the pipe
      // as JSON.
      std::string json = base::ToJSON(preflightPorts({"ftp"}, nullptr, false));
      (void)!::write(pipefd[1], json.data(), json.size());
      ::_exit(0);
    }
    ::close(pipefd[1]);
    std::string json;
    char buf[4096];
    // Reading ends when no write end is left open, which is why the outer process closes its own
    // copy first. Draining the pipe before waitpid also keeps a child with much output from
    // blocking on a full pipe while its parent waits.
    for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) json.append(buf, n);
    ::waitpid(inner, nullptr, 0);
    Rows ftpRows;
    // The inner exit status is not looked at; a payload that does not parse is what reports
    // trouble in there.
    if (!base::UnmarshalJSON(json, ftpRows)) return Rows{{.Name = "inner child failed"}};
    out.insert(out.end(), ftpRows.begin(), ftpRows.end());
    return out;
  });
  // Four rows from the first call plus the single ftp row from the inner process.
  ASSERT_EQ(rows.size(), 5u) << base::ToJSON(rows);
  // A null remedy means that the row's remedy is not compared; an empty string means that it must
  // be empty.
  struct Want {
    const char* name;
    const char* status;
    const char* detail;
    const char* remedy;
  } want[] = {
      {"port 53/tcp free", "warn", "DNS, held by kv-listener on loopback only",
       "this does not serve the public address, so the dns role can still bind it; installing the role reconfigures "
       "the local resolver where that is needed"},
      {"port 53/udp free", "warn", "DNS, held by kv-listener on loopback only", nullptr},
      {"port 80/tcp free", "fail", "HTTP is in use by kv-listener",
       "find and stop whatever is listening (`ss -lntp 'sport = :80'`), or join this server without the web role"},
      {"port 443/tcp free", "pass", "HTTPS, nothing listening", ""},
      {"port 21/tcp free", "fail", "FTP is in use by an unknown process",
       "find and stop whatever is listening (`ss -lntp 'sport = :21'`), or join this server without the ftp role"},
  };
  // Rows are compared by position, so this also fixes their order: 53, 80, 443 although web was
  // named before dns, then the appended ftp row.
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(rows[i].Name, want[i].name);
    EXPECT_EQ(rows[i].Status, want[i].status) << want[i].name;
    EXPECT_EQ(rows[i].Detail, want[i].detail) << want[i].name;
    if (want[i].remedy) { EXPECT_EQ(rows[i].Remedy, want[i].remedy) << want[i].name; }
  }
  EXPECT_EQ(rows[1].Role, "dns");
  EXPECT_EQ(rows[2].Role, "web");
}

TEST(PreflightNet, GlobalAddressesSortAsText) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  Rows rows = InNamespaces<Rows>([] {
    // The commands are chained with &&, so the first one to fail makes the whole setup fail and no
    // check runs on half the addresses.
    if (sh("ip link add kv0 type veth peer name kv1 && ip link set kv0 up && ip link set kv1 up && "
           "ip addr add 9.9.9.9/32 dev kv0 && ip addr add 10.1.2.3/24 dev kv0 && "
           "ip addr add 169.254.7.7/16 dev kv0 && ip addr add 127.0.0.9/8 dev lo") != 0)
      return Rows{{.Name = "ip failed"}};
    Rows out;
    for (const auto& a : globalIPv4s()) out.push_back({.Name = a});
    // Without a panel, the first address decides: 10.x sorts first and is private.
    out.push_back(preflightAddressing(""));
    return out;
  });
  // Two addresses and the addressing row; a third address let through would make it four.
  ASSERT_EQ(rows.size(), 3u) << base::ToJSON(rows);
  EXPECT_EQ(rows[0].Name, "10.1.2.3");
  EXPECT_EQ(rows[1].Name, "9.9.9.9");
  EXPECT_EQ(rows[2].Status, "warn");
  EXPECT_EQ(rows[2].Detail, "10.1.2.3 (private range)");
}

// Both the fake local clock and the panel's answers are built from this instant, so the difference
// between them is exactly the offset a test asks for.
const base::Time kPanelNow = *base::ParseRFC3339("2026-03-01T12:00:00Z");
base::Time fixedClock() { return kPanelNow; }

// Builds the panel's JSON answer. A positive offset puts the panel ahead of the fixed clock: 91
// gives 12:01:31Z, and -90 gives 11:58:30Z.
std::string hello(const std::string& ip, int64_t offsetSeconds) {
  base::Time t = kPanelNow.Add(base::Duration(offsetSeconds * base::Duration::Second));
  return base::Sprintf(R"({"your_ip":"%s","now":"%s","panel":"test"})", ip, t.RFC3339());
}

// One child runs all the scenarios in sequence, because each builds on the addresses, mounts and
// probe targets set up before it. Marker rows split its single list into sections, which the
// parent then judges one by one.
TEST(PreflightNet, HelloAddressClockMailAndReverseDNS) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  testing::TempDir tls;
  // The directory serves twice: it holds the generated certificates, and it is handed to OverMount
  // along with each file that gets replaced.
  const std::string d = tls.path();
  ASSERT_TRUE(MakeLoopbackCerts(d));
  Rows rows = InNamespaces<Rows>([&] {
    Rows out;
    // A marker is an ordinary row whose name starts with "--- "; section() below cuts the list at
    // these.
    auto mark = [&](const std::string& label) { out.push_back({.Name = "--- " + label}); };
    testing::ScopedRoot root;
    // A Debian release file makes the first check of the full run fail, which shows that the later
    // checks still run after a failure.
    testing::WriteFile(paths::At("/etc/os-release"), "ID=debian\nVERSION_ID=\"12\"\nPRETTY_NAME=\"Debian 12\"\n");
    SetClockForTesting(fixedClock);
    if (sh("ip link add kv0 type veth peer name kv1 && ip link set kv0 up && ip link set kv1 up && "
           "ip addr add 203.0.113.5/24 dev kv0 && ip addr add 10.1.2.3/24 dev kv0") != 0)
      return Rows{{.Name = "ip failed"}};
    LoopbackPanel panel(d + "/srv.crt", d + "/srv.key");
    panel.Answer("200 OK", hello("203.0.113.5", 0));
    const std::string url = panel.URL();

    // Before its CA is trusted, the panel's certificate is refused.
    PanelHello h;
    mark("untrusted");
    // This has to come before the bundle is mounted below; afterwards the panel's CA is trusted
    // and the refusal could no longer be seen.
    out.push_back(preflightPanel(url, h));

    // The test CA is appended to the machine's own bundle, so the certificates trusted before stay
    // trusted.
    std::string bundle = testing::ReadFile("/etc/ssl/certs/ca-certificates.crt") + testing::ReadFile(d + "/ca.crt");
    // With "hosts: files" the reverse lookups are answered from the hosts file alone. Its first
    // name is in mixed case with a trailing dot, to exercise how names are cleaned up and
    // compared.
    if (!OverMount(d, "/etc/ssl/certs/ca-certificates.crt", bundle) ||
        !OverMount(d, "/etc/hosts", "127.0.0.1 localhost\n203.0.113.5 NODE1.Example.COM.\n198.51.100.7 other.example.net\n") ||
        !OverMount(d, "/etc/nsswitch.conf", "hosts: files\n") ||
        !OverMount(d, "/etc/resolv.conf", "nameserver 127.0.0.1\n"))
      return Rows{{.Name = "bind mounts failed"}};

    // Outbound mail: the first target refuses, the second accepts.
    int open = Listen(SOCK_STREAM, "127.0.0.1", 0), closed = Listen(SOCK_STREAM, "127.0.0.1", 0);
    const int openPort = PortOf(open), closedPort = PortOf(closed);
    ::close(closed);
    // The refusing target comes first, so the mail check passes only if it goes on to the second
    // one.
    SetSMTPProbeTargetsForTesting({base::Sprintf("127.0.0.1:%d", closedPort), base::Sprintf("127.0.0.1:%d", openPort)});

    mark("full run");
    // The three trailing slashes test how the request path is joined, and they later give the
    // parent a mark to find the bare URL by.
    PreflightReport r = Preflight({"mail"}, url + "///", false);
    out.insert(out.end(), r.Checks.begin(), r.Checks.end());
    out.push_back({.Name = "public ipv4", .Detail = r.PublicIPv4});
    out.push_back({.Name = "request", .Detail = panel.LastRequestLine()});

    mark("nat and 90s");
    // The panel now reports an address this machine does not hold, and a clock 90 seconds behind
    // the local one.
    panel.Answer("200 OK", hello("198.51.100.7", -90));
    out.push_back(preflightAddressing(url));
    // preflightPanel is called here to fill h with the panel's new time, which preflightTimeSync
    // then reads. Without it the clock would be judged by an earlier answer.
    if (!preflightPanel(url, h).Status.empty()) out.push_back(preflightTimeSync(h));
    mark("91s");
    // One second more than the previous offset and in the other direction, so the pair pins the
    // limit: 90 seconds is still in step, 91 is not.
    panel.Answer("200 OK", hello("203.0.113.5", 91));
    preflightPanel(url, h);
    out.push_back(preflightTimeSync(h));
    mark("404");
    panel.Answer("404 Not Found", "{}");
    out.push_back(preflightPanel(url + "/", h));
    out.push_back(preflightAddressing(url));
    mark("not json");
    // The connection, the certificate and the status are all in order here; only the body shows
    // that this is not a panel.
    panel.Answer("200 OK", "<html>welcome</html>");
    out.push_back(preflightPanel(url, h));

    mark("smtp refused");
    // Both targets refuse now: the first port was closed above, and nothing in this namespace
    // listens on port 1 of 127.0.0.2.
    SetSMTPProbeTargetsForTesting({base::Sprintf("127.0.0.1:%d", closedPort), "127.0.0.2:1"});
    out.push_back(preflightSMTPOut());
    mark("ptr");
    // The first address has a hosts entry under another name and the second has none, which gives
    // the mismatch and the missing-record rows.
    out.push_back(preflightPTR("198.51.100.7", "node1.example.com"));
    out.push_back(preflightPTR("192.0.2.77", "node1.example.com"));
    SetSMTPProbeTargetsForTesting({});
    SetClockForTesting(nullptr);
    ::close(open);
    return out;
  });

  // Collects the rows between the marker with this label and the next marker. If the child stopped
  // early there are no markers, so every section is empty and the size assertions fail.
  auto section = [&](const std::string& label) {
    Rows got;
    bool in = false;
    for (const auto& r : rows) {
      if (r.Name.starts_with("--- ")) {
        in = r.Name == "--- " + label;
        continue;
      }
      if (in) got.push_back(r);
    }
    return got;
  };

  auto untrusted = section("untrusted");
  ASSERT_EQ(untrusted.size(), 1u);
  EXPECT_EQ(untrusted[0].Status, "fail");
  EXPECT_NE(untrusted[0].Remedy.find("certificate"), std::string::npos) << untrusted[0].Remedy;

  auto full = section("full run");
  std::vector<std::string> names;
  for (const auto& r : full) names.push_back(r.Name);
  // The exact list fixes the order of the whole run. The three port rows are those of the mail
  // role, and the last two entries are the ones the test added itself.
  EXPECT_EQ(names, (std::vector<std::string>{"operating system", "architecture", "virtualization", "systemd", "memory",
                                              "disk", "hostname", "port 25/tcp free", "port 587/tcp free",
                                              "port 993/tcp free", "no other control panel", "fresh server",
                                              "no previous Kelvra install", "panel reachable", "public IPv4",
                                              "time synchronised", "outbound SMTP (port 25)", "reverse DNS (PTR)",
                                              "public ipv4", "request"}));
  const std::string reached = Find(full, "panel reachable").Detail;
  const std::string url = reached.substr(0, reached.find("///"));
  EXPECT_EQ(Find(full, "operating system").Status, "fail");
  EXPECT_EQ(Find(full, "panel reachable").Status, "pass");
  EXPECT_TRUE(Find(full, "panel reachable").Detail.ends_with("/// answers, outbound is open"));
  // The extra slashes appear in the row's text but not in the request, which has a single slash
  // before "api".
  EXPECT_EQ(Find(full, "request").Detail, "GET /api/v1/nodes/provision/hello HTTP/1.1");
  EXPECT_EQ(Find(full, "public IPv4").Status, "pass");
  EXPECT_EQ(Find(full, "public IPv4").Detail, "203.0.113.5, the same address the panel sees");
  EXPECT_EQ(Find(full, "public ipv4").Detail, "203.0.113.5");
  // In step with the panel, so the row asks timedatectl, which has no systemd to ask here.
  EXPECT_EQ(Find(full, "time synchronised").Status, "warn");
  EXPECT_EQ(Find(full, "time synchronised").Detail, "timedatectl did not answer");
  auto smtp = Find(full, "outbound SMTP (port 25)");
  EXPECT_EQ(smtp.Status, "pass");
  EXPECT_TRUE(smtp.Detail.starts_with("reaches 127.0.0.1:")) << smtp.Detail;
  EXPECT_EQ(smtp.Role, "mail");
  auto ptr = Find(full, "reverse DNS (PTR)");
  EXPECT_EQ(ptr.Status, "warn") << "the host name of this machine is not node1";
  // The name is shown without its trailing dot but in the case in which it was found.
  EXPECT_EQ(ptr.Detail, "203.0.113.5 resolves to NODE1.Example.COM");

  auto nat = section("nat and 90s");
  ASSERT_EQ(nat.size(), 2u);
  EXPECT_EQ(nat[0].Status, "fail");
  // The row lists all the addresses held, in text order, since none of them matches the one the
  // panel reported.
  EXPECT_EQ(nat[0].Detail, "this server holds 10.1.2.3, 203.0.113.5, the panel sees it as 198.51.100.7");
  EXPECT_TRUE(nat[0].Remedy.starts_with("this machine is behind NAT.")) << nat[0].Remedy;
  // At exactly 90 seconds the panel comparison raises no objection, so the answer comes from
  // timedatectl, as in the full run.
  EXPECT_EQ(nat[1].Detail, "timedatectl did not answer");

  auto off = section("91s");
  ASSERT_EQ(off.size(), 1u);
  EXPECT_EQ(off[0].Status, "fail");
  EXPECT_EQ(off[0].Detail, "this clock is 1m31s away from the panel's");

  auto missing = section("404");
  ASSERT_EQ(missing.size(), 2u);
  EXPECT_EQ(missing[0].Status, "fail");
  EXPECT_EQ(missing[0].Detail, "cannot reach " + url + "/");
  EXPECT_TRUE(missing[0].Remedy.ends_with("usual cause): " + url + "/ answered 404 Not Found")) << missing[0].Remedy;
  // Without a usable hello there is no outside view to compare with, so the addresses are listed
  // with a warning rather than a failure.
  EXPECT_EQ(missing[1].Status, "warn");
  EXPECT_EQ(missing[1].Detail, "10.1.2.3, 203.0.113.5, not confirmed over IPv4");

  auto notJSON = section("not json");
  ASSERT_EQ(notJSON.size(), 1u);
  EXPECT_NE(notJSON[0].Remedy.find("usual cause): this address answers, but not as a Kelvra panel: "),
            std::string::npos)
      << notJSON[0].Remedy;

  auto refused = section("smtp refused");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].Status, "fail");
  // When no target answers, the errors are joined with "; " in the order in which the targets were
  // tried.
  EXPECT_TRUE(refused[0].Detail.starts_with("blocked: dial tcp 127.0.0.1:")) << refused[0].Detail;
  EXPECT_TRUE(refused[0].Detail.ends_with(": connect: connection refused; dial tcp 127.0.0.2:1: connect: connection refused"))
      << refused[0].Detail;

  auto ptrs = section("ptr");
  ASSERT_EQ(ptrs.size(), 2u);
  EXPECT_EQ(ptrs[0].Detail, "198.51.100.7 resolves to other.example.net");
  EXPECT_EQ(ptrs[0].Remedy,
            "the PTR does not match this server's hostname (node1.example.com); make them equal so that forward and "
            "reverse confirm each other");
  EXPECT_EQ(ptrs[1].Status, "warn");
  EXPECT_EQ(ptrs[1].Detail, "192.0.2.77 has no PTR record");
}

// The matching case, which the larger test cannot reach through the machine's own host name. The
// expected name is passed in directly, in lower case and without the dot.
TEST(PreflightNet, ReverseDNSMatchesInAnyCaseWithoutTheDot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  testing::TempDir d;
  Rows rows = InNamespaces<Rows>([&] {
    if (!OverMount(d.path(), "/etc/hosts", "203.0.113.5 NODE1.Example.COM.\n") ||
        !OverMount(d.path(), "/etc/nsswitch.conf", "hosts: files\n"))
      return Rows{{.Name = "bind mounts failed"}};
    return Rows{preflightPTR("203.0.113.5", "node1.example.com")};
  });
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Status, "pass");
  EXPECT_EQ(rows[0].Detail, "203.0.113.5 → NODE1.Example.COM");
  EXPECT_EQ(rows[0].Remedy, "");
}

}  // namespace
}  // namespace kelvra::lifecycle
