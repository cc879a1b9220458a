// The operation command line, run through the test-bed binary's test
// operations: what reaches standard output and standard error, exit
// statuses, JSON mode and the node write lock between two processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>

#include "run.hpp"
#include "testsupport/testsupport.hpp"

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
  // A run whose standard output goes where the shell redirection `to` says,
  // with SIGPIPE ignored, so a write to a pipe nobody reads fails (EPIPE)
  // rather than ending the process.
  Ran runTo(const std::vector<std::string>& args, const std::string& to) {
    std::vector<std::string> wrapped = {"/bin/sh", "-c", "trap '' PIPE; exec \"$0\" \"$@\" " + to, Testbed()};
    wrapped.insert(wrapped.end(), args.begin(), args.end());
    return RunProgram("/bin/sh", wrapped, {"KELVCTL_TESTBED_ROOT=" + root.path(), "KELVCTL_TESTBED_CLI=1"});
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
      {{"tb", "show"}, 1, "", "kelvctl: usage: kelvctl tb show <name> [--count COUNT] [--verbose] [--kind KIND]\n"},
      // A missing parameter under --json: the API's own failure.
      {{"tb", "show", "--json"}, 1, "",
       "{\"error\":{\"code\":\"parameter_required\",\"message\":\"name is required\",\"field\":\"name\"}}\n"},
      {{"stats", "report"}, 1, "", "kelvctl: domain is required\n"},
      {{"stats", "report", "--json"}, 1, "",
       "{\"error\":{\"code\":\"parameter_required\",\"message\":\"domain is required\",\"field\":\"domain\"}}\n"},
      {{"tb", "show", "a", "--kind", "ftp", "--json"}, 1, "",
       "{\"error\":{\"code\":\"invalid_parameter\",\"message\":\"kind: \\\"ftp\\\" is not one of web, mail\",\"field\":\"kind\"}}\n"},
      {{"tb", "show", "a", "b"}, 1, "", "kelvctl: unexpected argument \"b\"\n"},
      {{"tb"}, 1, "", "kelvctl: usage: kelvctl tb show|list|touch|unlocked|batch|login|say|check|ask|fail|zone|count ...\n"},
      {{"tb", "zone", "drop"}, 1, "", "kelvctl: unknown subcommand: tb zone drop\n"},
      {{"tb", "show", "--", "--json"}, 1, "",
       "{\"error\":{\"code\":\"parameter_required\",\"message\":\"name is required\",\"field\":\"name\"}}\n"},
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

// A result that cannot be written is the command's error. Log lines are
// not a result: a mutation whose lines are lost still succeeded. A text
// result whose reader went away ends quietly; a JSON one does not, since a
// program reads it.
TEST_F(CLI, AResultThatCannotBeWrittenFailsTheCommand) {
  int unread[2];
  ASSERT_EQ(::pipe(unread), 0);  // without O_CLOEXEC: the run writes to it
  ::close(unread[0]);
  const std::string full = ">/dev/full", gone = ">&" + std::to_string(unread[1]);
  const std::string noSpace = "kelvctl: write standard output: no space left on device\n";
  struct Case {
    std::vector<std::string> args;
    std::string to;
    int status;
    std::string err;
  } cases[] = {
      {{"tb", "show", "web1"}, full, 1, noSpace},
      {{"tb", "list"}, full, 1, noSpace},
      {{"tb", "list", "--json"}, full, 1, noSpace},
      {{"tb", "check", "--code", "4"}, full, 1, noSpace},
      {{"tb", "touch", "x"}, full, 0, "warning: x was touched\n"},
      {{"tb", "touch", "x", "--json"}, full, 1, "[kelvra] touching x\nwarning: x was touched\ndirect x\n" + noSpace},
      {{"tb", "list"}, gone, 0, ""},
      {{"tb", "list", "--json"}, gone, 1, "kelvctl: write standard output: broken pipe\n"},
  };
  for (const auto& c : cases) {
    Ran r = runTo(c.args, c.to);
    std::string what = ::testing::PrintToString(c.args) + " " + c.to;
    EXPECT_EQ(r.status, c.status) << what << "\n" << r.err;
    EXPECT_EQ(r.err, c.err) << what;
  }
  ::close(unread[1]);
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

// A test-bed run in the background: a holder given --hold keeps the node
// write lock until the test sends it a byte or closes its input.
std::unique_ptr<Child> background(const std::string& root, std::vector<std::string> args,
                                  std::vector<std::string> env = {}) {
  args.insert(args.begin(), "kelvctl-testbed");
  env.push_back("KELVCTL_TESTBED_ROOT=" + root);
  env.push_back("KELVCTL_TESTBED_CLI=1");
  return std::make_unique<Child>(Testbed(), args, env);
}

// Waits (a minute at most, for loaded machines) until a process has
// registered as a waiter for the lock: it holds .lock.want shared while it
// waits, which is what a yielding batch looks at between its units.
bool waiterRegistered(const std::string& root) {
  std::string want = root + "/var/lib/kelvra/tasks/.lock.want";
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
    int fd = ::open(want.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    bool waiting = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);  // frees the lock again when the try succeeded
    if (waiting) return true;
  }
  return false;
}

std::string holderRecord(const std::string& root) {
  return testing::ReadFile(root + "/var/lib/kelvra/tasks/.lock.holder");
}

TEST_F(CLI, BusyLockAfterTheWait) {
  auto holder = background(root.path(), {"tb", "touch", "h", "--hold"});
  // The handler prints once the lock is taken and its record written.
  ASSERT_TRUE(holder->Printed("direct h\n")) << "the holder never took the lock";
  EXPECT_NE(holderRecord(root.path()).find("\"op\":\"testbed.cli.touch\",\"actor\":\"cli\",\"since\""),
            std::string::npos);

  auto start = std::chrono::steady_clock::now();
  auto contender = background(root.path(), {"tb", "touch", "y"}, {"KELVCTL_LOCK_WAIT=1"});
  ASSERT_TRUE(contender->Printed("kelvctl: waiting for the node write lock: ")) << "the contender never waited";
  // The wait is timed from the waiting line, past the program's start.
  auto waiting = std::chrono::steady_clock::now();
  Ran r = contender->Wait();
  auto end = std::chrono::steady_clock::now();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_GE(end - start, std::chrono::milliseconds(1000));
  EXPECT_LT(end - waiting, std::chrono::milliseconds(2500));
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
  EXPECT_NE(holderRecord(root.path()), "") << "the holder let go before it was told";
  EXPECT_EQ(holder->Wait().status, 0);
}

TEST_F(CLI, BatchHandsTheLockOver) {
  auto batch = background(root.path(), {"tb", "batch", "--units", "4", "--hold"});
  ASSERT_TRUE(batch->Printed("holding unit 1\n")) << "the batch never took the lock";
  std::string holder = holderRecord(root.path());
  EXPECT_NE(holder.find("\"op\":\"testbed.cli.batch\",\"actor\":\"cli\",\"yields\":true"), std::string::npos) << holder;

  auto contender = background(root.path(), {"tb", "touch", "z", "--json"}, {"KELVCTL_LOCK_WAIT=60"});
  ASSERT_TRUE(waiterRegistered(root.path())) << "the contender never registered as a waiter";
  // The first unit ends and hands the lock over: the contender runs while the
  // batch is held in its second unit.
  batch->Send("1");
  Ran r = contender->Wait();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"name\": \"z\"\n}\n");
  EXPECT_TRUE(r.err.starts_with("kelvctl: waiting for the node write lock: testbed.cli.batch")) << r.err;
  ASSERT_TRUE(batch->Printed("holding unit 2\n")) << "the batch never took the lock back";
  Ran b = batch->Wait();
  EXPECT_EQ(b.status, 0) << b.err;
  EXPECT_NE(b.out.find("[kelvra] unit 4 done\n"), std::string::npos) << b.out;

  // A holder that yields gets the other ending.
  batch = background(root.path(), {"tb", "batch", "--units", "1", "--hold"});
  ASSERT_TRUE(batch->Printed("holding unit 1\n")) << "the batch never took the lock";
  r = run({"tb", "touch", "z"}, "", {"KELVCTL_LOCK_WAIT=0.5"});
  EXPECT_TRUE(r.err.ends_with("(waited 500ms). It gives the node up between units, so try again shortly\n")) << r.err;
  EXPECT_EQ(batch->Wait().status, 0);
}

}  // namespace
}  // namespace kelvra::e2e
