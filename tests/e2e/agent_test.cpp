// The agent daemon as a process, as root in a private mount namespace with
// tmpfs over /etc/kelvra, /var/lib/kelvra and /run/kelvra: certificates
// made with openssl, calls made with curl and with an in-process TLS client.
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "run.hpp"
#include "testsupport/testsupport.hpp"
#include "tls/client_testing.hpp"

extern char** environ;

namespace kelvra::e2e {
namespace {

using namespace std::chrono_literals;

const char* const kDirs[] = {"/etc/kelvra", "/var/lib/kelvra", "/run/kelvra"};

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}
void spit(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

Ran sh(const std::string& script, const std::vector<std::string>& env = {}) {
  return RunProgram("/bin/sh", {"sh", "-c", script}, env);
}

// The process-wide namespace, entered once: the test process unshares its
// mount namespace, so nothing it mounts is seen outside.
bool enterNamespace() {
  static int ok = [] {
    if (::geteuid() != 0) return 0;
    if (::unshare(CLONE_NEWNS) != 0) return 0;
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 0;
    return 1;
  }();
  return ok == 1;
}

// A CA, and certificates signed by it, made with the openssl command.
struct Certs {
  std::string dir;
  void Make(const std::string& d) {
    dir = d;
    std::string s = "set -e; cd " + dir + "\n" +
                    "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.crt "
                    "-days 30 -subj /CN=Test-Root -addext basicConstraints=critical,CA:TRUE "
                    "-addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null\n"
                    "leaf() { openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout $1.key "
                    "-out $1.csr -subj \"$2\" 2>/dev/null; printf '%s\\n' \"$3\" > $1.ext; "
                    "openssl x509 -req -in $1.csr -CA ca.crt -CAkey ca.key -set_serial $4 -days 30 -out $1.crt "
                    "-extfile $1.ext 2>/dev/null; }\n"
                    "leaf node /CN=node1 'subjectAltName=DNS:node1,IP:127.0.0.1\nextendedKeyUsage=serverAuth,clientAuth' 0x1001\n"
                    "leaf admin /OU=Admin/CN=panel 'extendedKeyUsage=clientAuth' 0x1002\n"
                    "leaf plain /CN=plain 'extendedKeyUsage=clientAuth' 0x1003\n"
                    "leaf metrics '/OU=Metrics/OU=Admin/CN=mon' 'extendedKeyUsage=clientAuth' 0x1004\n"
                    "leaf other /OU=support/CN=helper 'extendedKeyUsage=clientAuth' 0x1005\n"
                    "leaf serveronly /CN=impostor 'extendedKeyUsage=serverAuth' 0x1006\n"
                    "leaf revoked /CN=lost-laptop 'extendedKeyUsage=clientAuth' 0xABCD\n";
    Ran r = sh(s);
    ASSERT_EQ(r.status, 0) << r.err;
  }
};

// A running agent with its output in a file.
struct Agent {
  pid_t pid = -1;
  std::string log;
  void Start(const std::string& bin, const std::string& listen, const std::string& log_path) {
    log = log_path;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<std::string> args = {bin, "agent", "serve", "--listen", listen};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
  }
  bool WaitFor(const std::string& text, int count = 1) {
    for (int i = 0; i < 200; ++i) {
      std::string s = slurp(log);
      int n = 0;
      for (size_t p = s.find(text); p != std::string::npos; p = s.find(text, p + 1)) ++n;
      if (n >= count) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }
  int Stop(int sig) {
    if (pid <= 0) return -1;
    ::kill(pid, sig);
    int st = 0;
    ::waitpid(pid, &st, 0);
    pid = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  ~Agent() { Stop(SIGKILL); }
};

class AgentE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!enterNamespace()) GTEST_SKIP() << "needs root and a mount namespace";
    if (sh("command -v curl && command -v openssl").status != 0) GTEST_SKIP() << "needs curl and openssl";
    for (const char* d : kDirs) {
      ::mkdir(d, 0755);
      ASSERT_EQ(::mount("tmpfs", d, "tmpfs", 0, "mode=0755"), 0) << d;
    }
    certs.Make(tmp.path());
    ASSERT_EQ(sh("mkdir -p /etc/kelvra/agent && cd " + tmp.path() +
                 " && cp node.crt node.key ca.crt /etc/kelvra/agent/")
                  .status,
              0);
    spit("/etc/kelvra/node.yaml", "hostname: node1\nroles: []\n");
    addr = "127.0.0.1:" + std::to_string(freePort());
    agent.Start(Testbed(), addr, tmp.path() + "/agent.log");
    ASSERT_TRUE(agent.WaitFor("agent listening on")) << slurp(agent.log);
  }
  void TearDown() override {
    agent.Stop(SIGKILL);
    for (const char* d : kDirs) ::umount2(d, MNT_DETACH);
  }

  // curl as `who` (empty: no certificate); the body, then the status.
  Ran curl(const std::string& who, const std::string& method, const std::string& path,
           const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"curl", "-sS", "--cacert", certs.dir + "/ca.crt", "-X", method,
                                     "-w", "\n%{http_code}", "--resolve", "node1:" + addr.substr(10) + ":127.0.0.1",
                                     "https://node1:" + addr.substr(10) + path};
    if (!who.empty()) {
      args.insert(args.end(), {"--cert", certs.dir + "/" + who + ".crt", "--key", certs.dir + "/" + who + ".key"});
    }
    args.insert(args.end(), extra.begin(), extra.end());
    return RunProgram("/usr/bin/curl", args);
  }
  tls::TestClient::Options as(const std::string& who) {
    return {certs.dir + "/" + who + ".crt", certs.dir + "/" + who + ".key", certs.dir + "/ca.crt"};
  }
  // Submits testbed.task.sleep; the task id.
  std::string submitSleep(int ms) {
    Ran r = curl("admin", "POST", "/v1/testbed/task/sleep", {"-d", "{\"n\":" + std::to_string(ms) + "}"});
    EXPECT_NE(r.out.find("\n202"), std::string::npos) << r.out << r.err;
    size_t p = r.out.find("\"task\": \"");
    return p == std::string::npos ? "" : r.out.substr(p + 9, r.out.find('"', p + 9) - p - 9);
  }
  std::string taskState(const std::string& id) {
    std::string rec = slurp("/var/lib/kelvra/tasks/" + id + ".json");
    size_t p = rec.find("\"state\": \"");
    return p == std::string::npos ? "" : rec.substr(p + 10, rec.find('"', p + 10) - p - 10);
  }
  bool waitState(const std::string& id, const std::string& want) {
    for (int i = 0; i < 200 && taskState(id) != want; ++i) std::this_thread::sleep_for(25ms);
    return taskState(id) == want;
  }

  testing::TempDir tmp;
  Certs certs;
  Agent agent;
  std::string addr;
};

TEST_F(AgentE2E, HandshakeRefusals) {
  struct Case {
    const char* name;
    std::string who;
    std::vector<std::string> extra;
  } cases[] = {
      {"no certificate", "", {}},
      {"server-only certificate", "serveronly", {}},
      {"TLS 1.2", "admin", {"--tls-max", "1.2"}},
  };
  for (const auto& c : cases) {
    Ran r = curl(c.who, "GET", "/v1/node/capabilities", c.extra);
    EXPECT_NE(r.status, 0) << c.name << ": " << r.out;
    EXPECT_EQ(r.out.find("\n200"), std::string::npos) << c.name;
  }
  Ran ok = curl("admin", "GET", "/v1/node/capabilities");
  EXPECT_NE(ok.out.find("\n200"), std::string::npos) << ok.out << ok.err;
}

TEST_F(AgentE2E, RolesFromTheFirstUnit) {
  struct Case {
    const char* who;
    const char* path;
    const char* status;
    const char* text;
  } cases[] = {
      {"admin", "/v1/node/capabilities", "\n200", "\"roles\""},
      {"plain", "/v1/node/capabilities", "\n200", "\"roles\""},  // no unit: admin
      {"metrics", "/v1/node/capabilities", "\n403", "certificate role \\\"metrics\\\" may not use /v1/node/capabilities"},
      {"metrics", "/metrics", "\n404", "404 page not found"},  // no metrics handler yet: not served
      {"other", "/v1/node/capabilities", "\n403", "role_forbidden"},
      {"other", "/metrics", "\n404", "404 page not found"},
      {"admin", "/elsewhere", "\n404", "404 page not found"},
  };
  for (const auto& c : cases) {
    Ran r = curl(c.who, "GET", c.path);
    EXPECT_NE(r.out.find(c.status), std::string::npos) << c.who << " " << c.path << ": " << r.out;
    EXPECT_NE(r.out.find(c.text), std::string::npos) << c.who << " " << c.path << ": " << r.out;
  }
}

TEST_F(AgentE2E, RevokedSerialRefusedAndRecorded) {
  spit("/etc/kelvra/agent/revoked", "# revoked\n0x00AB:CD\n");
  for (const char* path : {"/v1/node/capabilities", "/metrics", "/nowhere"}) {
    Ran r = curl("revoked", "GET", path);
    EXPECT_NE(r.out.find("\n401"), std::string::npos) << path << ": " << r.out;
    EXPECT_NE(r.out.find("certificate lost-laptop (serial abcd) is revoked on this node"), std::string::npos) << r.out;
  }
  std::string ledger = slurp("/var/lib/kelvra/agent-security.json");
  EXPECT_NE(ledger.find("\"abcd\""), std::string::npos) << ledger;
  EXPECT_NE(ledger.find("lost-laptop"), std::string::npos) << ledger;
  EXPECT_NE(ledger.find("3"), std::string::npos) << ledger;
  // The list deleted: accepted on the next request.
  ::unlink("/etc/kelvra/agent/revoked");
  EXPECT_NE(curl("revoked", "GET", "/v1/node/capabilities").out.find("\n200"), std::string::npos);
}

TEST_F(AgentE2E, MutationBecomesATaskAndCompletes) {
  std::string id = submitSleep(50);
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(waitState(id, "done")) << slurp("/var/lib/kelvra/tasks/" + id + ".json");
  Ran r = curl("admin", "GET", "/v1/tasks/" + id);
  EXPECT_NE(r.out.find("\"actor\": \"panel\""), std::string::npos) << r.out;
}

TEST_F(AgentE2E, SigtermDrains) {
  std::string id = submitSleep(1500);
  ASSERT_TRUE(waitState(id, "running"));
  auto client = tls::TestClient::Dial(addr, as("admin"));
  ASSERT_TRUE(client) << client.error().Message();
  ::kill(agent.pid, SIGTERM);
  ASSERT_TRUE(agent.WaitFor("draining before shutdown"));
  ::kill(agent.pid, SIGTERM);  // absorbed
  auto refused = (*client)->Do("POST", "/v1/testbed/task/sleep", "{\"n\":1}");
  ASSERT_TRUE(refused) << refused.error().Message();
  EXPECT_EQ(refused->status, 503);
  EXPECT_NE(refused->body.find("shutting_down"), std::string::npos) << refused->body;
  auto read = (*client)->Do("GET", "/v1/tasks/" + id);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->status, 200);
  EXPECT_EQ(agent.Stop(0), 0) << slurp(agent.log);  // signal 0: just wait
  EXPECT_EQ(taskState(id), "done");
}

TEST_F(AgentE2E, SigkillAndRestartInterruptsTheRunningTask) {
  std::string id = submitSleep(5000);
  ASSERT_TRUE(waitState(id, "running"));
  EXPECT_EQ(agent.Stop(SIGKILL), 128 + SIGKILL);
  agent.Start(Testbed(), addr, agent.log);
  ASSERT_TRUE(agent.WaitFor("agent listening on", 2)) << slurp(agent.log);
  Ran r = curl("admin", "GET", "/v1/tasks/" + id);
  EXPECT_NE(r.out.find("\"state\": \"interrupted\""), std::string::npos) << r.out;
}

TEST_F(AgentE2E, RevocationUnderLoad) {
  // Two lists written in turn: one revokes the admin's serial, one another.
  const std::string list = "/etc/kelvra/agent/revoked";
  const std::string lists[2] = {"1002\n", "ffff\n"};
  spit(list, lists[1]);
  std::atomic<bool> stop{false};
  std::atomic<int> ok{0}, revoked{0}, bad{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i)
    clients.emplace_back([&] {
      auto c = tls::TestClient::Dial(addr, as("admin"));
      if (!c) {
        bad++;
        return;
      }
      while (!stop) {
        auto a = (*c)->Do("GET", "/v1/node/capabilities");
        if (!a) {
          bad++;
          return;
        }
        if (a->status == 200) ok++;
        else if (a->status == 401 && a->body.find("certificate_revoked") != std::string::npos) revoked++;
        else bad++;
      }
    });
  for (int i = 0; i < 200; ++i) {
    spit(list + ".tmp", lists[i % 2]);
    ::rename((list + ".tmp").c_str(), list.c_str());
    std::this_thread::sleep_for(1ms);
  }
  stop = true;
  for (auto& t : clients) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(ok.load(), 0);
  EXPECT_GT(revoked.load(), 0);
}

// join, renew and status against a real `ca serve`, with a recording
// stand-in for systemctl.
TEST_F(AgentE2E, JoinRenewStatusCallSystemctl) {
  agent.Stop(SIGKILL);
  std::string bin = tmp.path() + "/bin", record = tmp.path() + "/systemctl.log";
  ASSERT_EQ(sh("mkdir -p " + bin + " && printf '#!/bin/sh\\necho \"$*\" >> " + record + "\\n' > " + bin +
               "/systemctl && chmod +x " + bin + "/systemctl")
                .status,
            0);
  // The stand-in first on PATH for the children of this test.
  struct PathFront {
    std::string old = std::getenv("PATH") ? std::getenv("PATH") : "";
    explicit PathFront(const std::string& dir) { ::setenv("PATH", (dir + ":" + old).c_str(), 1); }
    ~PathFront() { ::setenv("PATH", old.c_str(), 1); }
  } path_front(bin);
  std::vector<std::string> env;
  ::unlink("/etc/kelvra/agent/node.crt");
  ASSERT_EQ(RunProgram(Kelvctl(), {Kelvctl(), "ca", "init"}).status, 0);
  int port = freePort();
  Agent ca;
  ca.log = tmp.path() + "/ca.log";
  {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, ca.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string k = Kelvctl(), listen = "127.0.0.1:" + std::to_string(port);
    std::vector<std::string> args = {k, "ca", "serve", "--listen", listen, "--host", "localhost"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn(&ca.pid, k.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
  }
  ASSERT_TRUE(ca.WaitFor("CA serving on"));
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  std::string label(host);
  label = label.substr(0, label.find('.'));
  Ran tok = RunProgram(Kelvctl(), {Kelvctl(), "ca", "token", "new", "--node", label});
  ASSERT_EQ(tok.status, 0) << tok.err;
  std::string token = tok.out.substr(0, tok.out.find('\n'));
  Ran join = RunProgram(Kelvctl(), {Kelvctl(), "agent", "join", "127.0.0.1", "--token", token, "--port",
                                    std::to_string(port), "--panel-ips", " 192.0.2.1, ,192.0.2.1,192.0.2.2"}, env);
  ASSERT_EQ(join.status, 0) << join.out << join.err;
  EXPECT_NE(join.out.find("[kelvra] kelvra-agent is running"), std::string::npos) << join.out;
  std::string node = slurp("/etc/kelvra/node.yaml");
  EXPECT_NE(node.find("ca_host: 127.0.0.1"), std::string::npos) << node;
  Ran renew = RunProgram(Kelvctl(), {Kelvctl(), "agent", "renew"}, env);
  EXPECT_NE(renew.out.find("use --force to renew now"), std::string::npos) << renew.out << renew.err;
  renew = RunProgram(Kelvctl(), {Kelvctl(), "agent", "renew", "--force"}, env);
  EXPECT_EQ(renew.status, 0) << renew.err;
  EXPECT_NE(renew.out.find("[kelvra] certificate renewed until"), std::string::npos) << renew.out;
  Ran status = RunProgram(Kelvctl(), {Kelvctl(), "agent", "status"}, env);
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find("panel ips     127.0.0.1, 192.0.2.1, 192.0.2.2\n"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("unit          active\n"), std::string::npos) << status.out;
  std::string calls = slurp(record);
  EXPECT_NE(calls.find("enable --now kelvra-agent.service\n"), std::string::npos) << calls;
  EXPECT_NE(calls.find("restart kelvra-agent.service\n"), std::string::npos) << calls;
  EXPECT_NE(calls.find("is-active --quiet kelvra-agent.service\n"), std::string::npos) << calls;
  ca.Stop(SIGTERM);
}

}  // namespace
}  // namespace kelvra::e2e
