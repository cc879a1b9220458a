/*
 * Runs the agent as a child process for each test and gives the tests their ways to reach it.
 * SetUp enters the namespace, mounts the tmpfs directories, copies certificates, writes the
 * configuration and starts the agent, each step relying on those before it. Tests then observe the
 * agent through its HTTP answers, fetched with curl, and through its log and task files, which are
 * polled. TearDown kills the process before it detaches the mounts.
 */
#include "agent_fixture.hpp"

#include "testsupport/loopback_server.hpp"
#include "testsupport/privnode.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace kelvra::e2e {

using namespace std::chrono_literals;

namespace {
// SetUp mounts and TearDown detaches this same list, so a directory added here is covered by both.
const char* const kDirs[] = {"/etc/kelvra", "/var/lib/kelvra", "/run/kelvra"};
}

// A file that can't be opened gives "", which lets the polling helpers start before the agent has
// created its log or task file.
std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The temporary stream is closed at the end of the statement, so the text is written out before
// the caller goes on; earlier content is replaced.
void Spit(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

int FreePort() { return testing::freePort(); }

Ran Sh(const std::string& script, const std::vector<std::string>& env) {
  return RunProgram("/bin/sh", {"sh", "-c", script}, env);
}

// The private node overlays /etc, /var, /usr and /run before the tests mount
// their own tmpfs over /etc/kelvra, /var/lib/kelvra and /run/kelvra, so the
// machine itself never gains those mount points.
bool EnterNamespace() {
  std::string reason;
  return testing::EnterPrivateNode({}, reason);
}

void Certs::Make(const std::string& d) {
  dir = d;
  // Made once per process and copied into each test's directory: every test
  // starts from the same CA and leaves, and making them (some twenty openssl
  // runs) would be most of each test's set-up.
  static testing::TempDir made;
  static bool ready = false;
  if (!ready) {
    makeInto(made.path());
    // An ASSERT in makeInto returns only from makeInto, so its failure has to be looked up here;
    // ready stays false and the next test tries again.
    if (::testing::Test::HasFatalFailure()) return;
    ready = true;
  }
  std::error_code ec;
  std::filesystem::copy(made.path(), dir,
                        std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing, ec);
  ASSERT_FALSE(ec) << "copying the certificates into " << dir << ": " << ec.message();
}

void Certs::makeInto(const std::string& d) {
  // leaf takes name, subject, extension text and serial. The tests depend on these values:
  // revoking "1002" hits admin, 0xABCD is reported as "abcd", and metrics carries two units to
  // show that the first decides the role.
  std::string s = "set -e; cd " + d + "\n" +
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
  Ran r = Sh(s);
  ASSERT_EQ(r.status, 0) << r.err;
}

void Agent::Start(const std::string& bin, const std::string& listen, const std::string& log_path,
                  const std::vector<std::string>& env) {
  log = log_path;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // File actions run in order: stderr duplicates the log opened just before. Because that log is
  // opened for appending, a restarted agent adds to it, and tests wait for the second "agent
  // listening on".
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<std::string> args = {bin, "agent", "serve", "--listen", listen}, envs;
  for (char** e = environ; *e; e++) envs.emplace_back(*e);
  envs.insert(envs.end(), env.begin(), env.end());
  std::vector<char*> argv, envp;
  // The pointers refer into args and envs, so neither vector may change between here and the
  // spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
}

bool Agent::WaitFor(const std::string& text, int count) {
  // A minute: a sanitized agent on a busy machine takes many seconds to start.
  for (auto until = std::chrono::steady_clock::now() + 60s;; std::this_thread::sleep_for(25ms)) {
    std::string s = Slurp(log);
    int n = 0;
    // The whole log is recounted on each round, so lines written before the call count too.
    for (size_t p = s.find(text); p != std::string::npos; p = s.find(text, p + 1)) ++n;
    if (n >= count) return true;
    if (std::chrono::steady_clock::now() > until) return false;
  }
}

int Agent::Stop(int sig, int wait_s) {
  // Guards against kill(-1), which would signal every process the caller may reach. It also makes
  // a second Stop harmless, as when the destructor follows TearDown.
  if (pid <= 0) return -1;
  if (sig != 0) ::kill(pid, sig);
  int st = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(wait_s);
  // Zero from waitpid means the child is still running. Polling is what allows a time limit; past
  // it, SIGKILL and a blocking wait reap the child.
  while (::waitpid(pid, &st, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  pid = -1;
  // Follows the shell's convention: a child ended by SIGKILL (9) gives 137, while a normal exit
  // gives its own code.
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

void AgentTest::SetUp() {
  if (!EnterNamespace()) GTEST_SKIP() << "needs root and a mount namespace";
  if (Sh("command -v curl && command -v openssl").status != 0) GTEST_SKIP() << "needs curl and openssl";
  for (const char* d : kDirs) {
    ::mkdir(d, 0755);
    ASSERT_EQ(::mount("tmpfs", d, "tmpfs", 0, "mode=0755"), 0) << d;
  }
  certs.Make(tmp.path());
  // root is empty by default, so these files land in the tmpfs mounted above; copying them before
  // the mount would hide them from the agent.
  ASSERT_EQ(Sh("mkdir -p " + root + "/etc/kelvra/agent && cd " + tmp.path() + " && cp node.crt node.key ca.crt " +
               root + "/etc/kelvra/agent/")
                .status,
            0);
  Spit(root + "/etc/kelvra/node.yaml", "hostname: node1\nroles: []\n");
  addr = "127.0.0.1:" + std::to_string(FreePort());
  StartAgent();
  // Without this wait a test's first request could arrive before the agent has its socket open.
  ASSERT_TRUE(agent.WaitFor("agent listening on")) << Slurp(agent.log);
}

void AgentTest::TearDown() {
  agent.Stop(SIGKILL);
  for (const char* d : kDirs) ::umount2(d, MNT_DETACH);
}

Ran AgentTest::Curl(const std::string& who, const std::string& method, const std::string& path,
                    const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"curl", "-sS", "--cacert", certs.dir + "/ca.crt", "-X", method,
                                   "-w", "\n%{http_code}", "--resolve", "node1:" + addr.substr(10) + ":127.0.0.1",
                                   "https://node1:" + addr.substr(10) + path};
  if (!who.empty()) {
    args.insert(args.end(), {"--cert", certs.dir + "/" + who + ".crt", "--key", certs.dir + "/" + who + ".key"});
  }
  args.insert(args.end(), extra.begin(), extra.end());
  return RunProgram("/usr/bin/curl", args);
}

tls::TestClient::Options AgentTest::As(const std::string& who) {
  return {certs.dir + "/" + who + ".crt", certs.dir + "/" + who + ".key", certs.dir + "/ca.crt"};
}

std::string JSONString(const std::string& text, const std::string& key) {
  // Matches exactly one space after the colon: with key "state", the text "state": "done" yields
  // done, while a compact form without the space yields "".
  std::string want = "\"" + key + "\": \"";
  size_t p = text.find(want);
  if (p == std::string::npos) return "";
  p += want.size();
  return text.substr(p, text.find('"', p) - p);
}

std::string AgentTest::SubmitSleep(int ms) {
  Ran r = Curl("admin", "POST", "/v1/testbed/task/sleep", {"-d", "{\"n\":" + std::to_string(ms) + "}"});
  // A non-fatal check: after a refusal the function still returns, with "" if the answer holds no
  // task id, so callers that need the id must test it.
  EXPECT_NE(r.out.find("\n202"), std::string::npos) << r.out << r.err;
  return JSONString(r.out, "task");
}

std::string AgentTest::TaskState(const std::string& id) {
  return JSONString(Slurp(TasksDir() + "/" + id + ".json"), "state");
}

bool AgentTest::WaitState(const std::string& id, const std::string& want) {
  // A minute, as for the daemons' start: the task is a child process of a
  // (possibly sanitized) agent on a busy machine.
  for (auto until = std::chrono::steady_clock::now() + 60s; TaskState(id) != want; std::this_thread::sleep_for(25ms))
    if (std::chrono::steady_clock::now() > until) return false;
  return true;
}

}  // namespace kelvra::e2e
