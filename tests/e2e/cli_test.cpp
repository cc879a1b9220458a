// The operation command line, run through the test-bed binary's test
// operations: what reaches standard output and standard error, exit
// statuses, JSON mode and the node write lock between two processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "run.hpp"
#include "testsupport/testsupport.hpp"

extern char** environ;

namespace kelvra::e2e {
namespace {

// A test-bed run with its paths rooted in a temporary tree and the given
// bytes on standard input.
class CLI : public ::testing::Test {
 protected:
  Ran run(std::vector<std::string> args, const std::string& input = "", std::vector<std::string> env = {}) {
    args.insert(args.begin(), "kelvctl-testbed");
    env.push_back("KELVCTL_TESTBED_ROOT=" + root.path());
    env.push_back("KELVCTL_TESTBED_CLI=1");
    if (input.empty()) return RunProgram(Testbed(), args, env);
    // Standard input from a file holding the input.
    std::string in = root.path() + "/stdin";
    testing::WriteFile(in, input);
    std::vector<std::string> wrapped = {"/bin/sh", "-c", "exec \"$0\" \"$@\" < " + in, Testbed()};
    wrapped.insert(wrapped.end(), args.begin() + 1, args.end());
    return RunProgram("/bin/sh", wrapped, env);
  }
  testing::TempDir root;
};

TEST_F(CLI, OutputsAndStatuses) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      // A read prints its log lines and then its result.
      {{"tb", "show", "web1"}, 0, "[kelvra] looking up web1\nname:   web1\nroles:  [web dns]\ncount:  1\nnote:   \n", ""},
      {{"tb", "list"}, 0, "NAME  ROLES  COUNT  NOTE\na     [web]  1      \nbbb   []     22     x\n", ""},
      // The longer form wins.
      {{"tb", "list", "wide"}, 0, "one\ntwo\n", ""},
      // A mutation without a text form prints nothing of its result.
      {{"tb", "touch", "x"}, 0, "[kelvra] touching x\ndirect x\n", "warning: x was touched\n"},
      {{"tb", "unlocked", "u", "--json"}, 0, "{\n  \"text\": \"unlocked u ran as pid ", ""},
      {{"tb", "say", "al", "hello", "big world", "--to", "a", "--to", "b"}, 0, "al says hello big world to [a,b]\n", ""},
      {{"tb", "check", "--code", "4"}, 4, "state:  degraded\ncode:   4\n", ""},
      {{"tb", "check", "--json", "--code", "5"}, 5, "{\n  \"state\": \"degraded\",\n  \"code\": 5\n}\n", ""},
      {{"tb", "ask"}, 0, "answer: from the hook\n", ""},
      {{"tb", "ask", "--answer", "none"}, 1, "", "kelvctl: no answer given\n"},
      // Errors: text, or the one JSON line for a failure under --json.
      {{"tb", "fail", "n"}, 1, "", "kelvctl: site <n> & co not found\n"},
      {{"tb", "fail", "n", "-json"}, 1, "",
       "{\"error\":{\"code\":\"not_found\",\"message\":\"site \\u003cn\\u003e \\u0026 co not found\",\"field\":\"name\"}}\n"},
      {{"tb", "show", "--json"}, 1, "", "kelvctl: usage: kelvctl tb show <name> [--count COUNT] [--verbose] [--kind KIND]\n"},
      {{"tb", "show", "a", "--kind", "ftp", "--json"}, 1, "",
       "{\"error\":{\"code\":\"invalid_parameter\",\"message\":\"kind: \\\"ftp\\\" is not one of web, mail\",\"field\":\"kind\"}}\n"},
      {{"tb", "show", "a", "b"}, 1, "", "kelvctl: unexpected argument \"b\"\n"},
      {{"tb"}, 1, "", "kelvctl: usage: kelvctl tb show|list|touch|unlocked|batch|login|say|check|ask|fail|zone|count ...\n"},
      {{"tb", "zone", "drop"}, 1, "", "kelvctl: unknown subcommand: tb zone drop\n"},
      {{"tb", "show", "--", "--json"}, 1, "", "kelvctl: usage: kelvctl tb show <name> [--count COUNT] [--verbose] [--kind KIND]\n"},
  };
  for (const auto& c : cases) {
    Ran r = run(c.args);
    std::string what = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.status, c.status) << what << "\n" << r.err;
    if (c.args.size() > 1 && c.args[1] == "unlocked")
      EXPECT_TRUE(r.out.starts_with(c.out)) << what << "\n" << r.out;
    else
      EXPECT_EQ(r.out, c.out) << what;
    EXPECT_EQ(r.err, c.err) << what;
  }
  // --json alone is left to the entry, which knows no such command.
  Ran alone = run({"--json"});
  EXPECT_EQ(alone.status, 2);
  EXPECT_TRUE(alone.err.starts_with("unknown command: --json\n\n")) << alone.err;
}

TEST_F(CLI, JSONModeKeepsStandardOutputForTheResult) {
  Ran r = run({"tb", "touch", "x", "--json"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\n  \"name\": \"x\"\n}\n");
  // Log lines, warnings and what the handler printed itself, on standard error.
  EXPECT_EQ(r.err, "[kelvra] touching x\nwarning: x was touched\ndirect x\n");
}

TEST_F(CLI, SecretsFromStandardInput) {
  Ran r = run({"tb", "login", "bob", "--password-stdin", "--json"}, "  s3cret\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"user\": \"bob\",\n  \"password\": \"s3cret\",\n  \"token\": \"\",\n  \"token_stdin\": false\n}\n");

  r = run({"tb", "login", "bob", "--token-stdin", "--json"}, "line1\nline2\n");
  EXPECT_NE(r.out.find("\"token\": \"line1\\nline2\",\n  \"token_stdin\": false"), std::string::npos) << r.out;

  r = run({"tb", "login", "bob", "--password-stdin", "--token-stdin", "--json"}, "x");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "{\"error\":{\"code\":\"invalid_parameter\",\"message\":\"only one value can be read from stdin per "
            "invocation (--password-stdin, --token-stdin)\",\"field\":\"token\"}}\n");

  r = run({"tb", "login", "bob", "--password-stdin"});  // /dev/null
  EXPECT_EQ(r.err, "kelvctl: --password-stdin was given but stdin held no password\n");
}

// Runs the test-bed in the background; the caller waits for it.
pid_t spawnBackground(const std::string& root, const std::vector<std::string>& args) {
  std::vector<std::string> all = {"kelvctl-testbed"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envs;
  for (char** e = environ; *e; e++) envs.emplace_back(*e);
  envs.push_back("KELVCTL_TESTBED_ROOT=" + root);
  envs.push_back("KELVCTL_TESTBED_CLI=1");
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  posix_spawn(&pid, Testbed().c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Waits (up to 10 s, for loaded machines) until the holder record names an
// operation, which the lock's owner writes just after taking the lock.
void waitForHolder(const std::string& root) {
  for (int i = 0; i < 500; i++) {
    if (testing::ReadFile(root + "/var/lib/kelvra/tasks/.lock.holder").find("\"op\":") != std::string::npos) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  FAIL() << "the holder never showed";
}

int waitFor(pid_t pid) {
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
}

TEST_F(CLI, BusyLockAfterTheWait) {
  pid_t holder = spawnBackground(root.path(), {"tb", "touch", "h", "--sleep-ms", "3000"});
  waitForHolder(root.path());
  EXPECT_NE(testing::ReadFile(root.path() + "/var/lib/kelvra/tasks/.lock.holder")
                .find("\"op\":\"testbed.cli.touch\",\"actor\":\"cli\",\"since\""),
            std::string::npos);

  auto start = std::chrono::steady_clock::now();
  Ran r = run({"tb", "touch", "y"}, "", {"KELVCTL_LOCK_WAIT=1"});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::milliseconds(2500));
  // The waiting line once, then the failure.
  EXPECT_TRUE(r.err.starts_with("kelvctl: waiting for the node write lock: testbed.cli.touch")) << r.err;
  size_t second = r.err.find('\n') + 1;
  EXPECT_NE(r.err.find(" is rendering this node\n"), std::string::npos) << r.err;
  std::string failure = r.err.substr(second);
  EXPECT_TRUE(failure.starts_with("kelvctl: this node is busy with testbed.cli.touch")) << failure;
  EXPECT_TRUE(failure.ends_with("; testbed.cli.touch did not start (waited 1s). Try again when it has finished\n"))
      << failure;

  // Reads and unlocked mutations never wait.
  EXPECT_EQ(run({"tb", "show", "a"}, "", {"KELVCTL_LOCK_WAIT=1"}).status, 0);
  Ran u = run({"tb", "unlocked", "u"}, "", {"KELVCTL_LOCK_WAIT=1"});
  EXPECT_EQ(u.status, 0);
  EXPECT_EQ(u.err, "");

  // Parsing comes before the lock: a bad line fails at once.
  Ran bad = run({"tb", "touch", "--nope"}, "", {"KELVCTL_LOCK_WAIT=1"});
  EXPECT_EQ(bad.err, "kelvctl: flag provided but not defined: -nope\n");
  EXPECT_EQ(waitFor(holder), 0);
}

TEST_F(CLI, BatchHandsTheLockOver) {
  pid_t batch = spawnBackground(root.path(), {"tb", "batch", "--units", "4", "--sleep-ms", "400"});
  waitForHolder(root.path());
  std::string holder = testing::ReadFile(root.path() + "/var/lib/kelvra/tasks/.lock.holder");
  EXPECT_NE(holder.find("\"op\":\"testbed.cli.batch\",\"actor\":\"cli\",\"yields\":true"), std::string::npos) << holder;

  Ran r = run({"tb", "touch", "z", "--json"}, "", {"KELVCTL_LOCK_WAIT=10"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"name\": \"z\"\n}\n");
  EXPECT_TRUE(r.err.starts_with("kelvctl: waiting for the node write lock: testbed.cli.batch")) << r.err;
  EXPECT_EQ(waitFor(batch), 0);

  // A holder that yields gets the other ending.
  batch = spawnBackground(root.path(), {"tb", "batch", "--units", "1", "--sleep-ms", "2500"});
  waitForHolder(root.path());
  r = run({"tb", "touch", "z"}, "", {"KELVCTL_LOCK_WAIT=0.5"});
  EXPECT_TRUE(r.err.ends_with("(waited 500ms). It gives the node up between units, so try again shortly\n")) << r.err;
  EXPECT_EQ(waitFor(batch), 0);
}

}  // namespace
}  // namespace kelvra::e2e
