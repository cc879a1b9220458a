// The agent daemon as a process, for end-to-end and reliability tests: run as
// root in a private mount namespace with tmpfs over /etc/kelvra,
// /var/lib/kelvra and /run/kelvra, certificates made with the openssl
// command, calls made with curl or the in-process TLS client.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run.hpp"
#include "testsupport/testsupport.hpp"
#include "tls/client_testing.hpp"

namespace kelvra::e2e {

std::string Slurp(const std::string& path);
void Spit(const std::string& path, const std::string& text);
int FreePort();
Ran Sh(const std::string& script, const std::vector<std::string>& env = {});

// Unshares the mount namespace of the whole test process, once; false when
// not root or not allowed.
bool EnterNamespace();

// A CA in `dir` and leaves signed by it: node (server), admin, plain,
// metrics, other, serveronly and revoked (<name>.crt, <name>.key).
struct Certs {
  std::string dir;
  void Make(const std::string& d);

 private:
  static void makeInto(const std::string& d);
};

// A running agent (`agent serve`) with its output appended to a file.
struct Agent {
  pid_t pid = -1;
  std::string log;
  // `env`: extra "NAME=value" entries.
  void Start(const std::string& bin, const std::string& listen, const std::string& log_path,
             const std::vector<std::string>& env = {});
  // Waits up to a minute for `text` to appear `count` times in the log.
  bool WaitFor(const std::string& text, int count = 1);
  // Sends `sig` (0: none), then waits up to `wait_s` seconds for the exit and
  // kills it after that; the exit status, or 128+signal.
  int Stop(int sig, int wait_s = 30);
  ~Agent() { Stop(SIGKILL); }
};

// A test with the namespace, the three tmpfs mounts and a started agent.
// `root` (set before SetUp by a subclass constructor) prefixes the agent's
// configuration for a test-bed agent rooted by KELVCTL_TESTBED_ROOT;
// `agent_env` goes to the agent.
class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // curl as `who` (empty: no certificate); the body, then the status.
  Ran Curl(const std::string& who, const std::string& method, const std::string& path,
           const std::vector<std::string>& extra = {});
  tls::TestClient::Options As(const std::string& who);
  // Submits testbed.task.sleep; the task id.
  std::string SubmitSleep(int ms);
  std::string TasksDir() const { return root + "/var/lib/kelvra/tasks"; }
  std::string TaskState(const std::string& id);
  // Waits up to a minute.
  bool WaitState(const std::string& id, const std::string& want);
  void StartAgent() { agent.Start(Testbed(), addr, tmp.path() + "/agent.log", agent_env); }

  testing::TempDir tmp;
  Certs certs;
  Agent agent;
  std::string addr, root;
  std::vector<std::string> agent_env;
};

// The value of "key": "..." in a JSON text, "" when absent.
std::string JSONString(const std::string& text, const std::string& key);

}  // namespace kelvra::e2e
