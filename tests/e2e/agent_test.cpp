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

#include "agent_fixture.hpp"

extern char** environ;

namespace kelvra::e2e {
namespace {

using namespace std::chrono_literals;

class AgentE2E : public AgentTest {};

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
    Ran r = Curl(c.who, "GET", "/v1/node/capabilities", c.extra);
    EXPECT_NE(r.status, 0) << c.name << ": " << r.out;
    EXPECT_EQ(r.out.find("\n200"), std::string::npos) << c.name;
  }
  Ran ok = Curl("admin", "GET", "/v1/node/capabilities");
  EXPECT_NE(ok.out.find("\n200"), std::string::npos) << ok.out << ok.err;
}

TEST_F(AgentE2E, RolesFromTheFirstUnit) {
  struct Case {
    const char* who;
    const char* path;
    const char* status;
    const char* text;
    const char* method = "GET";
  } cases[] = {
      {"admin", "/v1/node/capabilities", "\n200", "\"roles\""},
      {"plain", "/v1/node/capabilities", "\n200", "\"roles\""},  // no unit: admin
      {"metrics", "/v1/node/capabilities", "\n403", "certificate role \\\"metrics\\\" may not use /v1/node/capabilities"},
      {"metrics", "/metrics", "\n200", "# TYPE kelvra_scrape_duration_seconds gauge\n"},
      // Whatever the method: the same page, nothing changed.
      {"metrics", "/metrics", "\n200", "# TYPE kelvra_scrape_duration_seconds gauge\n", "POST"},
      {"admin", "/metrics", "\n200", "kelvra_node_info{version="},
      {"other", "/v1/node/capabilities", "\n403", "role_forbidden"},
      {"other", "/metrics", "\n403", "certificate role \\\"support\\\" may not use /metrics"},
      {"admin", "/elsewhere", "\n404", "404 page not found"},
  };
  for (const auto& c : cases) {
    Ran r = Curl(c.who, c.method, c.path);
    EXPECT_NE(r.out.find(c.status), std::string::npos) << c.who << " " << c.method << " " << c.path << ": " << r.out;
    EXPECT_NE(r.out.find(c.text), std::string::npos) << c.who << " " << c.method << " " << c.path << ": " << r.out;
  }
}

TEST_F(AgentE2E, RevokedSerialRefusedAndRecorded) {
  Spit("/etc/kelvra/agent/revoked", "# revoked\n0x00AB:CD\n");
  for (const char* path : {"/v1/node/capabilities", "/metrics", "/nowhere"}) {
    Ran r = Curl("revoked", "GET", path);
    EXPECT_NE(r.out.find("\n401"), std::string::npos) << path << ": " << r.out;
    EXPECT_NE(r.out.find("certificate lost-laptop (serial abcd) is revoked on this node"), std::string::npos) << r.out;
  }
  std::string ledger = Slurp("/var/lib/kelvra/agent-security.json");
  EXPECT_NE(ledger.find("\"abcd\""), std::string::npos) << ledger;
  EXPECT_NE(ledger.find("lost-laptop"), std::string::npos) << ledger;
  EXPECT_NE(ledger.find("3"), std::string::npos) << ledger;
  // The list deleted: accepted on the next request.
  ::unlink("/etc/kelvra/agent/revoked");
  EXPECT_NE(Curl("revoked", "GET", "/v1/node/capabilities").out.find("\n200"), std::string::npos);
}

TEST_F(AgentE2E, MutationBecomesATaskAndCompletes) {
  std::string id = SubmitSleep(50);
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(WaitState(id, "done")) << Slurp("/var/lib/kelvra/tasks/" + id + ".json");
  Ran r = Curl("admin", "GET", "/v1/tasks/" + id);
  EXPECT_NE(r.out.find("\"actor\": \"panel\""), std::string::npos) << r.out;
}

TEST_F(AgentE2E, SigtermDrains) {
  std::string id = SubmitSleep(1500);
  ASSERT_TRUE(WaitState(id, "running"));
  auto client = tls::TestClient::Dial(addr, As("admin"));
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
  EXPECT_EQ(agent.Stop(0), 0) << Slurp(agent.log);  // signal 0: just wait
  EXPECT_EQ(TaskState(id), "done");
}

TEST_F(AgentE2E, SigkillAndRestartInterruptsTheRunningTask) {
  std::string id = SubmitSleep(5000);
  ASSERT_TRUE(WaitState(id, "running"));
  EXPECT_EQ(agent.Stop(SIGKILL), 128 + SIGKILL);
  agent.Start(Testbed(), addr, agent.log);
  ASSERT_TRUE(agent.WaitFor("agent listening on", 2)) << Slurp(agent.log);
  Ran r = Curl("admin", "GET", "/v1/tasks/" + id);
  EXPECT_NE(r.out.find("\"state\": \"interrupted\""), std::string::npos) << r.out;
}

TEST_F(AgentE2E, RevocationUnderLoad) {
  // Two lists written in turn: one revokes the admin's serial, one another.
  const std::string list = "/etc/kelvra/agent/revoked";
  const std::string lists[2] = {"1002\n", "ffff\n"};
  Spit(list, lists[1]);
  std::atomic<bool> stop{false};
  std::atomic<int> ok{0}, revoked{0}, bad{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i)
    clients.emplace_back([&] {
      auto c = tls::TestClient::Dial(addr, As("admin"));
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
    Spit(list + ".tmp", lists[i % 2]);
    ::rename((list + ".tmp").c_str(), list.c_str());
    std::this_thread::sleep_for(1ms);
  }
  stop = true;
  for (auto& t : clients) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(ok.load(), 0);
  EXPECT_GT(revoked.load(), 0);
}

// join, renew and status against a real `ca serve`, with recording stand-ins
// for systemctl and nft. The join writes the node firewall's boot file: it
// runs over throwaway copies of /etc and /run, so the machine's own files
// stay as they were (the ruleset loaded for real is the package bed's test).
TEST_F(AgentE2E, JoinRenewStatusCallSystemctl) {
  agent.Stop(SIGKILL);
  std::string bin = tmp.path() + "/bin", record = tmp.path() + "/systemctl.log", nft = tmp.path() + "/nft.log";
  ASSERT_EQ(Sh("mkdir -p " + bin + " && printf '#!/bin/sh\\necho \"$*\" >> " + record + "\\n' > " + bin +
               "/systemctl && printf '#!/bin/sh\\necho \"$*\" >> " + nft + "\\n' > " + bin +
               "/nft && chmod +x " + bin + "/systemctl " + bin + "/nft")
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
  int port = FreePort();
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
  const std::string machineRules = Slurp("/etc/nftables.conf"), over = tmp.path() + "/over";
  // /etc and /run each a copy of the test's own bound over it, with the
  // node's kelvra directories bound back in (an overlay over the node's
  // layers would be one more than the kernel stacks).
  const std::string ownCopies =
      "set -e; for d in etc run; do o=" + over + "/$d; mkdir -p $o; cp -ax /$d/. $o/; mkdir -p $o/kelvra; "
      "mount --bind /$d/kelvra $o/kelvra; mount --rbind $o /$d; done; exec \"$@\"";
  Ran join = RunProgram("/usr/bin/unshare",
                        {"unshare", "-m", "--propagation", "private", "sh", "-c", ownCopies, "sh", Kelvctl(), "agent",
                         "join", "127.0.0.1", "--token", token, "--port", std::to_string(port), "--panel-ips",
                         " 192.0.2.1, ,192.0.2.1,192.0.2.2"},
                        env);
  ASSERT_EQ(join.status, 0) << join.out << join.err;
  EXPECT_NE(join.out.find("[kelvra] firewall opens " + std::to_string(port) + " for 127.0.0.1, 192.0.2.1, 192.0.2.2\n"),
            std::string::npos)
      << join.out;
  EXPECT_LT(join.out.find("[kelvra] firewall opens "), join.out.find("[kelvra] kelvra-agent is running"));
  EXPECT_NE(Slurp(over + "/etc/nftables.conf").find("192.0.2.1, 192.0.2.2"), std::string::npos);
  EXPECT_EQ(Slurp("/etc/nftables.conf"), machineRules);
  std::string nftCalls = Slurp(nft);
  EXPECT_NE(nftCalls.find("-c -f "), std::string::npos) << nftCalls;
  EXPECT_NE(nftCalls.find("\n-f "), std::string::npos) << nftCalls;
  EXPECT_NE(join.out.find("[kelvra] kelvra-agent is running"), std::string::npos) << join.out;
  std::string node = Slurp("/etc/kelvra/node.yaml");
  EXPECT_NE(node.find("ca_host: 127.0.0.1"), std::string::npos) << node;
  // The renew restarts the agent only where its unit is on systemd's search
  // path: a file in the package's place, for the stand-in systemctl.
  const std::string unit = "/run/systemd/system/kelvra-agent.service";
  ASSERT_EQ(Sh("mkdir -p /run/systemd/system && printf '[Unit]\\n' > " + unit).status, 0);
  struct RemoveUnit {
    std::string path;
    ~RemoveUnit() { ::unlink(path.c_str()); }
  } remove_unit{unit};
  Ran renew = RunProgram(Kelvctl(), {Kelvctl(), "agent", "renew"}, env);
  EXPECT_NE(renew.out.find("use --force to renew now"), std::string::npos) << renew.out << renew.err;
  renew = RunProgram(Kelvctl(), {Kelvctl(), "agent", "renew", "--force"}, env);
  EXPECT_EQ(renew.status, 0) << renew.err;
  EXPECT_NE(renew.out.find("[kelvra] certificate renewed until"), std::string::npos) << renew.out;
  Ran status = RunProgram(Kelvctl(), {Kelvctl(), "agent", "status"}, env);
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find("panel ips     127.0.0.1, 192.0.2.1, 192.0.2.2\n"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("unit          active\n"), std::string::npos) << status.out;
  std::string calls = Slurp(record);
  EXPECT_NE(calls.find("enable --now kelvra-agent.service\n"), std::string::npos) << calls;
  EXPECT_NE(calls.find("restart kelvra-agent.service\n"), std::string::npos) << calls;
  EXPECT_NE(calls.find("is-active --quiet kelvra-agent.service\n"), std::string::npos) << calls;
  ca.Stop(SIGTERM);
}

}  // namespace
}  // namespace kelvra::e2e

namespace kelvra::e2e {
namespace {

std::string frame(uint8_t type, std::string_view payload) {
  uint32_t n = static_cast<uint32_t>(payload.size());
  std::string out = {static_cast<char>(type), static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 8), static_cast<char>(n)};
  return out.append(payload);
}

// A terminal over the agent's TLS outlives the reaper's head deadline (10
// seconds as shipped, a quarter of it here): keystrokes that are no request
// head keep coming for longer than that, because the taken-over connection is
// detached from the reaper.
TEST_F(AgentE2E, TerminalOverTLSOutlivesTheHeadDeadline) {
  // The shell is a login shell: keep the machine's own profile out of it.
  ASSERT_EQ(::mount("tmpfs", "/root", "tmpfs", 0, "mode=0700"), 0);
  agent.Stop(SIGKILL);
  agent_env.push_back("KELVCTL_TESTBED_LIMIT_DIVISOR=4");
  StartAgent();
  ASSERT_TRUE(agent.WaitFor("agent listening on", 2)) << Slurp(agent.log);
  Spit(tmp.path() + "/first", frame(0, "true\n"));
  Spit(tmp.path() + "/keys", frame(0, "echo kelvra-$((6*7))\n") + frame(0, "exit\n"));
  std::string port = addr.substr(10);
  Ran r = Sh("( printf 'POST /v1/shell HTTP/1.1\\r\\nHost: node1\\r\\nContent-Length: 0\\r\\n\\r\\n'; sleep 2; echo waiting >&2; sleep 1.5; cat " +
             tmp.path() + "/keys; sleep 3 ) | timeout 25 openssl s_client -quiet -connect 127.0.0.1:" + port +
             " -cert " + certs.dir + "/admin.crt -key " + certs.dir + "/admin.key -CAfile " + certs.dir +
             "/ca.crt 2>/dev/null | tr -d '\\000' | grep -a -c kelvra-42");
  ::umount2("/root", MNT_DETACH);
  EXPECT_EQ(r.out, "1\n") << r.err << Slurp(agent.log);
}

}  // namespace
}  // namespace kelvra::e2e
