#include "lifecycle/join.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "base/paths.hpp"
#include "ca/ca.hpp"
#include "ca/join.hpp"
#include "caserve/service.hpp"
#include "lifecycle/loopback_testing.hpp"
#include "sys/host.hpp"
#include "tls/tls.hpp"

namespace kelvra::lifecycle::join {
namespace {

TEST(JoinText, PlainEmail) {
  const struct {
    std::string address;
    bool plain;
  } cases[] = {
      {"ops@example.com", true},
      {"first.last+tag@mail.example.co.uk", true},
      {"a@b@example.com", false},
      {"ops,admin@example.com", false},
      {"ops@localhost", false},
      {"@example.com", false},
      {"ops@", false},
      {"-ops@example.com", false},
      {"ops@-example.com", false},
      {"ops@.example.com", false},
      {"ops@example.com.", false},
      {"ops@example..com", false},
      {"o ps@example.com", false},
      {"ops@exa\xc3\xa9mple.com", false},
      {"\"ops\"@example.com", false},
      {"ops;x@example.com", false},
      {"ops$x@example.com", false},
      {"ops@[192.0.2.1]", false},
      {"ops:x@example.com", false},
      {std::string(64, 'a') + "@" + std::string(185, 'b') + ".com", true},  // 254 characters
      {std::string(64, 'a') + "@" + std::string(186, 'b') + ".com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(plainEmail(c.address), c.plain) << c.address;
}

TEST(JoinText, SplitCA) {
  const struct {
    std::string ca, host;
    int port;
  } cases[] = {
      {"ca.example.com", "ca.example.com", 9443}, {"ca.example.com:8443", "ca.example.com", 8443},
      {"ca.example.com:0", "ca.example.com", 9443}, {"ca.example.com:-5", "ca.example.com", 9443},
      {"ca.example.com:x", "ca.example.com", 9443}, {"ca.example.com:", "ca.example.com", 9443},
      {"ca.example.com:443abc", "ca.example.com", 443}, {"10.0.0.1:9444", "10.0.0.1", 9444},
  };
  for (const auto& c : cases) {
    CAEndpoint ep = splitCA(c.ca);
    EXPECT_EQ(ep.host, c.host) << c.ca;
    EXPECT_EQ(ep.port, c.port) << c.ca;
  }
}

Code sampleCode() {
  Code c;
  c.V = 1;
  c.Panel = "https://panel.example.com";
  c.CA = "ca.example.com:9443";
  c.Token = "web1.0123456789abcdef0123456789abcdef.a1b2c3d4e5f60718";
  c.Roles = {"web", "db"};
  c.FQDN = "web1.example.com";
  c.PanelIPs = {"203.0.113.5", "2001:db8::5"};
  c.Webserver = "nginx";
  c.Provision = "prov-7";
  c.ACMEEmail = "ops@example.com";
  return c;
}

TEST(JoinText, PrintCode) {
  Code c = sampleCode();
  c.Profile = "shared";
  c.Expires = base::Time::Unix(1777636800);  // 2026-05-01T12:00:00Z
  std::string shown = printCode(c, c.Expires.Add(base::Duration(base::Duration::Second)));
  EXPECT_EQ(shown,
            "panel        https://panel.example.com\n"
            "node         web1.example.com\n"
            "roles        web, db\n"
            "profile      shared  (the roles above come from it)\n"
            "authority    ca.example.com:9443\n"
            "ca pin       a1b2c3d4e5f60718\n"
            "expires      2026-05-01T12:00:00Z  (EXPIRED)\n"
            "panel ips    203.0.113.5, 2001:db8::5\n");
  EXPECT_NE(printCode(c, c.Expires).find("expires      2026-05-01T12:00:00Z\n"), std::string::npos);
  for (const std::string& secret : {c.Token, c.Webserver, c.Provision, c.ACMEEmail})
    EXPECT_EQ(shown.find(secret), std::string::npos) << secret;

  Code plain = sampleCode();
  plain.PanelIPs.clear();
  EXPECT_EQ(printCode(plain, base::Time::Now()),
            "panel        https://panel.example.com\n"
            "node         web1.example.com\n"
            "roles        web, db\n"
            "authority    ca.example.com:9443\n"
            "ca pin       a1b2c3d4e5f60718\n"
            "expires      never\n");
}

TEST(JoinText, SetupParams) {
  testing::ScopedRoot root;
  const struct {
    std::string flag, codeWebserver, recorded, email;
    std::string webserver, acme, err;
  } cases[] = {
      {"", "", "", "", "nginx_apache", "", ""},
      {"", "", "litespeed", "", "litespeed", "", ""},
      {"", "apache", "litespeed", "", "apache", "", ""},
      {"nginx", "apache", "litespeed", "  ops@example.com\t", "nginx", "ops@example.com", ""},
      {"", "", "", "a@b@example.com", "", "",
       "the join code carries \"a@b@example.com\" as the certificate address, which is not a plain e-mail address; "
       "correct it under Settings → General on the panel and issue a new code"},
      {"", "", "", "ops,x@example.com", "", "", "the join code carries \"ops,x@example.com\" as"},
      {"", "", "", "ops@localhost", "", "", "the join code carries \"ops@localhost\" as"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(paths::Etc() + "/node.yaml");
    if (!c.recorded.empty()) testing::WriteFile(paths::Etc() + "/node.yaml", "roles: [web]\nwebserver: " + c.recorded + "\n");
    Code code = sampleCode();
    code.Webserver = c.codeWebserver;
    code.ACMEEmail = c.email;
    auto p = setupParams(code, c.flag);
    if (!c.err.empty()) {
      ASSERT_FALSE(p) << c.email;
      EXPECT_TRUE(p.error().Message().starts_with(c.err)) << p.error().Message();
      continue;
    }
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(p->Webserver, c.webserver) << c.flag << c.codeWebserver << c.recorded;
    EXPECT_EQ(p->ACMEEmail, c.acme);
    EXPECT_EQ(p->Roles, "web,db");
    EXPECT_EQ(p->Profile, "");
    EXPECT_EQ(p->LSEdition, "ols");
    EXPECT_EQ(p->DNSMode, "primary");
  }
  Code profiled = sampleCode();
  profiled.Profile = "shared";
  auto p = setupParams(profiled, "");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Profile, "shared");
  EXPECT_EQ(p->Roles, "");
}

// The reset's removal, binding and purge, on a rooted tree.
TEST(JoinReset, RemovesTheEnrolmentAndKeepsThePort) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  testing::ScopedRoot root;
  std::string out;
  auto write = [&](std::string_view s) { out += s; };
  const std::string node = paths::Etc() + "/node.yaml";
  testing::WriteFile(node,
                     "hostname: web1.example.com\nroles: [web]\nagent:\n  enabled: true\n  port: 9555\n"
                     "  ca_host: ca.example.com\n  ca_port: 9443\n  panel_ips: [203.0.113.5]\n");
  for (const char* f : {"node.crt", "node.key", "ca.crt"}) testing::WriteFile(paths::AgentDir() + "/" + f, "x");

  base::Error refused = joinReset(true, false, write);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused.Message(),
            "--reset --purge removes /etc/kelvra/node.yaml, which holds this node's roles and configuration. Re-run "
            "with --yes if that is what you want");
  EXPECT_TRUE(std::filesystem::exists(paths::AgentDir() + "/node.key"));
  EXPECT_EQ(out, "");

  ASSERT_FALSE(joinReset(false, false, write));
  EXPECT_EQ(out,
            "[kelvra] removed 3 file(s) from /etc/kelvra/agent\n"
            "[kelvra] cleared the panel binding in node.yaml\n"
            "[kelvra] this machine is no longer enrolled. Issue a new join code in the panel (Servers → Add server) "
            "and run it here.\n");
  auto after = state::LoadNode();
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_FALSE(after->Agent.Enabled);
  EXPECT_EQ(after->Agent.Port, 9555);
  EXPECT_EQ(after->Agent.CAHost, "");
  EXPECT_EQ(after->Agent.CAPort, 0);
  EXPECT_TRUE(after->Agent.PanelIPs.empty());
  EXPECT_EQ(after->Roles, std::vector<std::string>{"web"});
  const std::string yaml = testing::ReadFile(node);
  for (const char* key : {"ca_host", "ca_port", "panel_ips"}) EXPECT_EQ(yaml.find(key), std::string::npos) << yaml;

  out.clear();
  ASSERT_FALSE(joinReset(true, true, write));
  EXPECT_TRUE(out.starts_with("[kelvra] removed 0 file(s) from /etc/kelvra/agent\n")) << out;
  EXPECT_NE(out.find("[kelvra] removed /etc/kelvra/node.yaml\n"), std::string::npos) << out;
  EXPECT_FALSE(std::filesystem::exists(node));
}

// A certificate service of this project's own on loopback, in a child
// process, for the whole suite.
class JoinEnrol : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) return;
    caDir = new testing::TempDir();
    auto c = ca::CA::Init(caDir->path() + "/ca", "Kelvra Root");
    ASSERT_TRUE(c) << c.error().Message();
    authority = c->release();
    int probe = Listen(SOCK_STREAM, "127.0.0.1", 0);
    port = PortOf(probe);
    ::close(probe);
    servicePid = ::fork();
    if (servicePid == 0) {
      int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      ::dup2(null, 1);
      caserve::Serve(*authority, base::Sprintf("127.0.0.1:%d", port), "127.0.0.1");
      ::_exit(1);
    }
    for (int i = 0; i < 200 && !reachable(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(reachable(port)) << "the certificate service did not come up";
  }
  static void TearDownTestSuite() {
    if (servicePid > 0) {
      ::kill(servicePid, SIGKILL);
      ::waitpid(servicePid, nullptr, 0);
    }
    delete authority;
    delete caDir;
  }
  static bool reachable(int p) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(p));
    ::inet_pton(AF_INET, "127.0.0.1", &sin.sin_addr);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0;
    ::close(fd);
    return ok;
  }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    node.Hostname = "web1.example.test";
    node.IPv4 = "192.0.2.10";
    node.IPv6 = "not an address";
    node.Agent.PanelIPs = {"203.0.113.5", "127.0.0.1"};
  }

  Code codeFor(const std::string& label) {
    auto token = authority->NewToken(label, base::Duration(base::Duration::Hour));
    EXPECT_TRUE(token) << token.error().Message();
    Code c;
    c.V = 1;
    c.Panel = "https://panel.example.test";
    c.CA = base::Sprintf("127.0.0.1:%d", port);
    c.Token = token.value_or("");
    c.FQDN = label + ".example.test";
    c.PanelIPs = {"203.0.113.5", "", "198.51.100.7"};
    return c;
  }
  std::string cert() { return testing::ReadFile(paths::AgentDir() + "/node.crt"); }

  static inline testing::TempDir* caDir = nullptr;
  static inline ca::CA* authority = nullptr;
  static inline int port = 0;
  static inline pid_t servicePid = -1;

  testing::ScopedRoot root;
  state::NodeState node;
  std::string terminal;
  Reporter rep{"", "", "", [this](std::string_view s) { terminal += s; }};
};

TEST_F(JoinEnrol, SignsBindsAndResumesOnlyWithRetry) {
  Code code = codeFor("web1");
  auto fp = enrol(code, node, false, rep);
  ASSERT_TRUE(fp) << fp.error().Message();
  ASSERT_EQ(fp->size(), 64u);
  auto stored = ca::LoadNodeCert(paths::AgentDir());
  ASSERT_TRUE(stored);
  EXPECT_EQ(ca::CertFingerprint(*stored), *fp);
  EXPECT_NE(terminal.find("  certificate issued for web1.example.test, valid until "), std::string::npos) << terminal;
  EXPECT_NE(terminal.find("  fingerprint " + fp->substr(0, 16) + " — it is shown in the panel too; they must match\n"),
            std::string::npos)
      << terminal;
  EXPECT_NE(terminal.find("  renews automatically on "), std::string::npos) << terminal;
  EXPECT_EQ(terminal.find(code.Token), std::string::npos);

  auto saved = state::LoadNode();
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_TRUE(saved->Agent.Enabled);
  EXPECT_EQ(saved->Agent.Port, 9443);
  EXPECT_EQ(saved->Agent.CAHost, "127.0.0.1");
  EXPECT_EQ(saved->Agent.CAPort, port);
  EXPECT_EQ(saved->Agent.PanelIPs, (std::vector<std::string>{"203.0.113.5", "127.0.0.1", "198.51.100.7"}));

  // The token is spent: without --retry the authority's words end it.
  const std::string first = cert();
  auto again = enrol(code, node, false, rep);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "invalid or expired token (invalid_token)");
  EXPECT_EQ(cert(), first);

  terminal.clear();
  auto resumed = enrol(code, node, true, rep);
  ASSERT_TRUE(resumed) << resumed.error().Message();
  EXPECT_EQ(*resumed, *fp);
  EXPECT_NE(terminal.find("the token was spent by an earlier attempt, so this run resumes"), std::string::npos)
      << terminal;
  EXPECT_NE(terminal.find("  certificate " + fp->substr(0, 16) + ", valid until "), std::string::npos) << terminal;

  // A stored certificate at or past its end is not reused.
  base::Time notAfter = base::Time::Unix(stored->NotAfter());
  EXPECT_FALSE(resumeWithExistingCert(code, node, true, true, rep, notAfter));
  EXPECT_FALSE(resumeWithExistingCert(code, node, true, false, rep, base::Time::Now()));
  EXPECT_FALSE(resumeWithExistingCert(code, node, false, true, rep, base::Time::Now()));
  EXPECT_EQ(resumeWithExistingCert(code, node, true, true, rep, notAfter.Add(base::Duration(-base::Duration::Second))),
            *fp);
}

// The subjects of the certificates the server on 127.0.0.1:port presents,
// in the order sent, as openssl s_client shows them; what it printed in
// `shown`.
std::vector<std::string> presented(int port, std::string& shown) {
  std::vector<std::string> subjects;
  shown.clear();
  std::string cmd = base::Sprintf("openssl s_client -connect 127.0.0.1:%d -showcerts </dev/null 2>&1", port);
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return subjects;
  char line[4096];
  bool chain = false;
  while (std::fgets(line, sizeof line, p)) {
    std::string l(line);
    shown += l;
    if (l.starts_with("Certificate chain")) chain = true;
    else if (l.starts_with("---")) chain = chain && l.starts_with("-----");
    else if (chain && l.find(" s:") != std::string::npos) subjects.push_back(l.substr(l.find(" s:") + 3));
  }
  ::pclose(p);
  return subjects;
}

// The CA's service and an agent with the certificate it enrolled present
// their own certificate and the root once each, the root last: what the
// join checks its pin against. The agent's chain is the same when its
// certificate file carries the root after its own.
TEST_F(JoinEnrol, TheServiceAndTheAgentPresentEachCertificateOnce) {
  ASSERT_TRUE(enrol(codeFor("web5"), node, false, rep));
  const std::string root_subject = "Kelvra Root";
  std::string shown;
  auto ca = presented(port, shown);
  ASSERT_EQ(ca.size(), 2u) << "the CA's service sent:\n" << shown;
  EXPECT_NE(ca[0].find("127.0.0.1"), std::string::npos) << ca[0];
  EXPECT_NE(ca[1].find(root_subject), std::string::npos) << ca[1];

  const std::string dir = paths::AgentDir();
  testing::WriteFile(dir + "/with-root.crt", cert() + testing::ReadFile(dir + "/ca.crt"));
  for (const std::string file : {"node.crt", "with-root.crt"}) {
    auto ctx = tls::Context::Load(dir + "/" + file, dir + "/node.key", dir + "/ca.crt");
    ASSERT_TRUE(ctx) << file << ": " << ctx.error().Message();
    tls::Server agent(*ctx, [](std::shared_ptr<tls::Conn>) {});
    ASSERT_FALSE(agent.Listen("127.0.0.1:0"));
    std::thread serving([&agent] { (void)agent.Serve(); });
    const std::string addr = agent.Addr();
    auto sent = presented(std::stoi(addr.substr(addr.rfind(':') + 1)), shown);
    (void)agent.Shutdown(base::Context::Background());
    serving.join();
    ASSERT_EQ(sent.size(), 2u) << file << ": the agent sent:\n" << shown;
    EXPECT_NE(sent[0].find("web5.example.test"), std::string::npos) << file << ": " << sent[0];
    EXPECT_NE(sent[1].find(root_subject), std::string::npos) << file << ": " << sent[1];
  }
}

TEST_F(JoinEnrol, AnotherFleetsAuthorityIsRefusedBeforeContact) {
  auto other = ca::CA::Init(root.path() + "/other", "Other Root");
  ASSERT_TRUE(other);
  testing::WriteFile(paths::AgentDir() + "/ca.crt", (*other)->CertPEM());
  Code code = codeFor("web2");
  auto refused = enrol(code, node, true, rep);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "this machine already trusts a different certificate authority (" + (*other)->Pin() +
                "). It belongs to another Kelvra fleet; run `kelvctl join --reset` first if that is intended");
  EXPECT_FALSE(std::filesystem::exists(paths::Etc() + "/node.yaml"));
  // The token was never sent: it still enrols once the old trust is gone.
  std::filesystem::remove(paths::AgentDir() + "/ca.crt");
  auto fp = enrol(code, node, false, rep);
  EXPECT_TRUE(fp) << fp.error().Message();
}

TEST_F(JoinEnrol, ARefusedConnectionIsExplainedWithTheAdmission) {
  int probe = Listen(SOCK_STREAM, "127.0.0.1", 0);
  const int closed = PortOf(probe);
  ::close(probe);
  Code code = codeFor("web3");
  code.CA = base::Sprintf("127.0.0.1:%d", closed);
  auto refused = enrol(code, node, true, rep);
  ASSERT_FALSE(refused);
  const std::string text = refused.error().Message();
  EXPECT_NE(text.find("connect: Connection refused"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(base::Sprintf(
      " — the certificate service at 127.0.0.1:%d admits only the addresses entered in the panel's wizard; check "
      "that this server connects from one of them (and that outbound TCP %d is open)",
      closed, closed)))
      << text;
  EXPECT_EQ(text.find(code.Token), std::string::npos);
}

// An unresolvable service host is a note; repeats and empty entries go.
TEST_F(JoinEnrol, BindingNotesAnUnresolvableHost) {
  sys::SetLookupForTesting(nullptr);
  Code code = codeFor("web4");
  code.CA = "ca.invalid";
  ASSERT_FALSE(bindPanel(code, node, rep));
  EXPECT_NE(terminal.find("  note: ca.invalid could not be resolved, so its address is not in the node's allowlist: "
                          "lookup ca.invalid: "),
            std::string::npos)
      << terminal;
  auto saved = state::LoadNode();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Agent.CAPort, 9443);
  EXPECT_EQ(saved->Agent.PanelIPs, (std::vector<std::string>{"203.0.113.5", "127.0.0.1", "198.51.100.7"}));
}

}  // namespace
}  // namespace kelvra::lifecycle::join
