/*
 * Tests the login shell, the socket server and the client helpers against files below a temporary
 * root. Shell sessions run in a forked child, because a successful one replaces its process. Most
 * server tests hand raw HTTP text to the router with a chosen peer, which skips the socket and the
 * identification; one test goes through a real socket with the client. The operations come from
 * registerOps and echo the actor, account and limit they were called with, so an answer shows what
 * scoping did to the parameters.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "base/fmt.hpp"
#include "base/json.hpp"
#include "http/server.hpp"
#include "opreg/registry.hpp"
#include "task/runner.hpp"
#include "task/store.hpp"
#include "testsupport/testsupport.hpp"
#include "opreg/failure.hpp"
#include "usersock/client.hpp"
#include "usersock/server.hpp"
#include "usersock/shell.hpp"

namespace kelvra::usersock {
namespace {

using kelvra::testing::ReadFile;
using kelvra::testing::ScopedRoot;
using kelvra::testing::WriteFile;

// ---- the login shell ----

TEST(LoginShell, AccessLines) {
  // The third row has a colon inside the shell path, and the last row lacks the fourth field.
  struct Case {
    std::string line, access, shell;
    bool caged, ok;
  } cases[] = {
      {"alice:shell:no:/bin/zsh", "shell", "/bin/zsh", false, true},
      {"  alice:sftp:yes:/bin/bash  ", "sftp", "/bin/bash", true, true},
      {"alice:shell:no:/opt/odd:shell", "shell", "/opt/odd:shell", false, true},
      {"alice:shell:no", "", "", false, false},
  };
  for (auto& c : cases) {
    auto got = parseSSHAccessLine(c.line);
    ASSERT_EQ(bool(got), c.ok) << c.line;
    if (!c.ok) {
      // The one failing row fixes the whole message, including the quotes that %q puts around the
      // line.
      EXPECT_EQ(got.error().Message(), "malformed access line \"alice:shell:no\"");
      continue;
    }
    EXPECT_EQ(got->Access, c.access) << c.line;
    EXPECT_EQ(got->Shell, c.shell) << c.line;
    EXPECT_EQ(got->Caged, c.caged) << c.line;
  }
}

TEST(LoginShell, SFTPRequests) {
  // Spaces around the command are trimmed before the comparison; the path itself must match in
  // full.
  EXPECT_NE(sftpSubsystem({"kelvra-shell", "-c", " /usr/lib/openssh/sftp-server "}), "");
  EXPECT_NE(sftpSubsystem({"kelvra-shell", "-c", "/usr/lib/ssh/sftp-server"}), "");
  // These three give no server: a command that is not in the list, a login without a command, and
  // a fourth argument.
  EXPECT_EQ(sftpSubsystem({"kelvra-shell", "-c", "internal-sftp"}), "");
  EXPECT_EQ(sftpSubsystem({"kelvra-shell"}), "");
  EXPECT_EQ(sftpSubsystem({"kelvra-shell", "-c", "/usr/lib/openssh/sftp-server", "x"}), "");
}

TEST(LoginShell, PolicyFromCageOrAccessList) {
  ScopedRoot root;
  const std::string access = root.path() + "/etc/kelvra/rendered/ssh/access";
  const std::string cage = root.path() + "/run/kelvra/cage";
  const std::string not_set_up =
      "this account is not set up for SSH on this node — an administrator can repair it with `kelvctl reconcile` "
      "(account al)";

  auto policy = sessionPolicyFor("al");
  ASSERT_FALSE(policy);
  EXPECT_EQ(policy.error().Message(), not_set_up) << "no access list";

  // The user al has a line with three fields, placed after alice's, and bob has two lines that
  // disagree about the cage, so the results show which line was used.
  WriteFile(access, "# comment\n\nalice:shell:no:/bin/zsh\nal:shell:no\nbob:sftp:yes:/bin/sh\nbob:shell:no:/bin/sh\n");
  policy = sessionPolicyFor("al");
  ASSERT_FALSE(policy);
  EXPECT_EQ(policy.error().Message(), not_set_up) << "three fields only";
  policy = sessionPolicyFor("alice");
  ASSERT_TRUE(policy);
  EXPECT_EQ(*policy, std::make_pair(std::string("shell"), std::string("/bin/zsh")));
  EXPECT_FALSE(sessionPolicyFor("ali")) << "the match includes the colon";

  // bob's first entry is caged: outside a cage the session is refused.
  policy = sessionPolicyFor("bob");
  ASSERT_FALSE(policy);
  EXPECT_NE(policy.error().Message().find("this account is isolated, but its cage was not set up"), std::string::npos);
  // The cage now exists but belongs to alice, so bob still falls back to the access list and its
  // refusal.
  WriteFile(cage + "/user", "alice\n");
  EXPECT_FALSE(sessionPolicyFor("bob")) << "a marker naming another user counts as none";
  WriteFile(cage + "/user", " bob \n");
  // An empty access file and a missing shell file both take their fallbacks, "shell" and
  // "/bin/bash". The spaces around bob in the marker are trimmed.
  WriteFile(cage + "/access", "");
  policy = sessionPolicyFor("bob");
  ASSERT_TRUE(policy);
  EXPECT_EQ(*policy, std::make_pair(std::string("shell"), std::string("/bin/bash"))) << "cage fallbacks";
  // With both files filled in, the cage's values win over bob's lines in the access list.
  WriteFile(cage + "/access", "sftp\n");
  WriteFile(cage + "/shell", "/bin/dash");
  EXPECT_EQ(*sessionPolicyFor("bob"), std::make_pair(std::string("sftp"), std::string("/bin/dash")));
}

// Runs RunLoginShell in a child; its exit status and standard error.
std::pair<int, std::string> runShell(const std::vector<std::string>& args, const std::string& errfile) {
  // A session that succeeds ends in execve, which would replace the test program itself; the child
  // takes that instead.
  pid_t pid = fork();
  if (pid == 0) {
    // The error file becomes the child's standard error before the shell code runs, and it stays
    // so across execve.
    FILE* f = freopen(errfile.c_str(), "w", stderr);
    (void)f;
    base::Error e = RunLoginShell(args);
    fprintf(stderr, "kelvra-shell: %s\n", e ? e.Message().c_str() : "returned");
    fflush(stderr);
    // _exit ends the child without running the exit handlers and buffer flushes it inherited from
    // the test program. That is why stderr is flushed by hand first.
    _exit(1);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  // -1 stands for a child ended by a signal, which has no exit status.
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, ReadFile(errfile)};
}

TEST(LoginShell, HandsTheSessionOver) {
  ScopedRoot root;
  auto me = currentUser();
  // The session is looked up for the user who runs the tests, so the access lines below are
  // written with that name.
  ASSERT_TRUE(me);
  const std::string access = root.path() + "/etc/kelvra/rendered/ssh/access";
  const std::string rec = root.path() + "/recorded";
  const std::string err = root.path() + "/err";
  // A recording stand-in for the SFTP server and for the account's shell.
  const std::string standin = "#!/bin/sh\nprintf '%s|' \"$0\" \"$@\" > " + rec + "\n";
  const std::string sftp = root.path() + "/usr/lib/openssh/sftp-server";
  WriteFile(sftp, standin);
  // execve refuses a file without the execute bit, and the tests rely on both scripts starting.
  chmod(sftp.c_str(), 0755);
  const std::string shell = root.path() + "/bin/myshell";
  WriteFile(shell, standin);
  chmod(shell.c_str(), 0755);

  WriteFile(access, *me + ":sftp:no:" + shell + "\n");
  auto [st, text] = runShell({"kelvra-shell", "-c", "/usr/lib/openssh/sftp-server"}, err);
  EXPECT_EQ(st, 0) << text;
  // For a script, the kernel puts the script's path in place of the first argument. So the "-c"
  // passed in that position is not in the record, and the command follows directly.
  EXPECT_EQ(ReadFile(rec), sftp + "|/usr/lib/openssh/sftp-server|") << "argv: -c and the command as received";
  // A plain login and a command outside the list get the same refusal under sftp access.
  for (auto args : {std::vector<std::string>{"-kelvra-shell"}, {"kelvra-shell", "-c", "internal-sftp"}}) {
    std::tie(st, text) = runShell(args, err);
    EXPECT_EQ(st, 1);
    EXPECT_EQ(text,
              "kelvra-shell: this account may transfer files (SFTP, and scp on OpenSSH 9 or later) but has no shell "
              "access\n");
  }

  WriteFile(access, *me + ":shell:no:" + shell + "\n");
  unlink(rec.c_str());
  std::tie(st, text) = runShell({"kelvra-shell", "-c", "ls -l"}, err);
  EXPECT_EQ(st, 0) << text;
  // Here "-c" is the second argument and survives, unlike in the sftp case, and "ls -l" stays one
  // argument.
  EXPECT_EQ(ReadFile(rec), shell + "|-c|ls -l|");

  WriteFile(access, *me + ":shell:no:/bin/zsh-not-here\n");
  std::tie(st, text) = runShell({"-kelvra-shell"}, err);
  // The missing shell is noticed by the stat before exec, so the message names the path from the
  // access line.
  EXPECT_EQ(text, "kelvra-shell: this account's shell (/bin/zsh-not-here) is not installed on this node\n");

  WriteFile(access, *me + ":off:no:/bin/sh\n");
  std::tie(st, text) = runShell({"-kelvra-shell"}, err);
  EXPECT_EQ(text, "kelvra-shell: SSH access for this account is switched off\n");
}

// ---- the socket server ----

struct P {
  std::string Account;
  int64_t Limit = 0;
};
KV_RECORD(P, KV_FIELD(Account, R"(json:"account" cli:"account")"), KV_FIELD(Limit, R"(json:"limit" cli:"limit")"));
struct R {
  std::string Actor, Account;
  int64_t Limit = 0;
};
KV_RECORD(R, KV_FIELD(Actor, R"(json:"actor")"), KV_FIELD(Account, R"(json:"account")"), KV_FIELD(Limit, R"(json:"limit")"));

void registerOps() {
  // The registry outlives a single test, and several tests call this function, so the flag makes
  // the registration happen once.
  static bool done = false;
  if (done) return;
  done = true;
  // Two log lines are the least that lets a test tell a filtered log from a whole one. The result
  // echoes the call, so tests can read the scoped account back.
  auto h = [](opreg::Ctx& c, const P& p) -> base::Result<R> {
    c.Logf("one");
    c.Logf("two");
    return R{c.Actor, p.Account, p.Limit};
  };
  opreg::Register<P, R>({.Name = "us.show", .Summary = "s", .Method = "GET", .Path = "/v1/us", .CLI = "us show", .Roles = {"user"}}, h);
  opreg::Register<P, R>({.Name = "us.change", .Summary = "s", .Method = "POST", .Path = "/v1/us", .CLI = "us change",
                         .Mutates = true, .Roles = {"user"}, .Unlocked = true},
                        h);
  // Lists no roles, so an account user is refused while root, whose role is empty, may run it.
  opreg::Register<P, R>({.Name = "us.admin", .Summary = "s", .Method = "GET", .Path = "/v1/us/admin", .CLI = "us admin"}, h);
}

class Socket : public ::testing::Test {
 protected:
  void SetUp() override {
    registerOps();
    // Bob gets a record too, so a refusal of his name to alice is not due to a missing account.
    for (auto name : {"alice", "bob"})
      WriteFile(root.path() + "/etc/kelvra/accounts/" + std::string(name) + ".yaml",
                base::Sprintf("username: %s\ntype: user\nstate: active\n", name));
    task::StoreOptions so;
    so.PruneIdempotency = false;
    store = std::move(*task::NewStore(root.path() + "/var/lib/kelvra/tasks", so));
    runner = std::make_unique<task::Runner>(*store);
    // Must run before a mutation is sent, or the task submitted by call would stay pending.
    runner->Start(ctx);
    api::Handler h;
    h.Store = store.get();
    h.Runner = runner.get();
    srv = std::move(*NewLocalServer({root.path() + "/user.sock", identifyAccountPeer, scopeParams}, h));
  }
  void TearDown() override {
    // Cancels first so the runner is told to stop, then destroys it while the store it uses still
    // exists.
    cancel();
    runner.reset();
  }
  // Status and body of one request from `who` (none: an unidentified peer).
  std::pair<int, std::string> ask(const std::string& method, const std::string& target, const std::string& body,
                                  std::optional<peer> who) {
    // Puts the peer where identifiedStream would put it, so the handlers see the same thing as on
    // a real connection. Without one they act as for a failed identification.
    http::Peer p;
    if (who) p.Transport = *who;
    // The length is taken from the body, so the server knows where the request ends; "Connection:
    // close" ends the exchange after one answer.
    std::string raw = method + " " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body;
    std::string out = http::RoundTrip([this](http::Request& r, http::ResponseWriter& w) { srv->serve(r, w); }, raw, p);
    // "HTTP/1.1 " is nine characters long, so the three digits of the status start at offset 9.
    int status = std::atoi(out.substr(9, 3).c_str());
    size_t at = out.find("\r\n\r\n");
    // Skips the four characters of the blank line between head and body.
    return {status, at == std::string::npos ? "" : out.substr(at + 4)};
  }
  std::string message(const std::string& body) {
    // Falls back to the whole body when there is no error message in it, so a failed comparison
    // prints what came back.
    auto n = base::ParseJSON(body);
    return n && n->Find("error") && n->Find("error")->Find("message") ? n->Find("error")->Find("message")->text : body;
  }

  ScopedRoot root;
  // Members are initialised in the order they are declared, so the pair must stand before ctx and
  // cancel, which are copied from it.
  std::pair<base::Context, base::CancelFunc> cc = base::WithCancel(base::Context::Background());
  base::Context ctx = cc.first;
  base::CancelFunc cancel = cc.second;
  std::unique_ptr<task::Store> store;
  // Declared after the store it refers to, so it is also destroyed first when TearDown has not
  // done so.
  std::unique_ptr<task::Runner> runner;
  std::unique_ptr<LocalServer> srv;
  const peer alice{1001, "user:alice", "user"};
  const peer rootPeer{0, "root", ""};
};

TEST_F(Socket, Calls) {
  // The cases follow the order of checks in call: identity, body, operation, role, parameters and
  // scope.
  struct Case {
    std::string name, body;
    std::optional<peer> who;
    int status;
    std::string want;  // the message, or a part of the body
  } cases[] = {
      {"no identity", R"({"op":"us.show"})", std::nullopt, 403, "this socket is for hosting accounts on this node"},
      {"not JSON", "{", alice, 400, "cannot read the request: unexpected EOF"},
      {"unknown op", R"({"op":"nope"})", alice, 404, "no operation named \"nope\""},
      {"long unknown op", R"({"op":")" + std::string(100000, 'x') + R"("})", alice, 404,
       "no operation named \"" + opreg::Clip(std::string(100000, 'x')) + "\""},
      {"admin only", R"({"op":"us.admin"})", alice, 403, "us.admin is not something a hosting account may do"},
      {"object param", R"({"op":"us.show","params":{"account":{}}})", alice, 422, "account: expected a string, number or boolean, got an object"},
      {"unknown param", R"({"op":"us.show","params":{"x":"1"}})", alice, 400, "unknown parameter \"x\""},
      {"other account", R"({"op":"us.show","params":{"account":"bob"}})", alice, 403, "account \"bob\" is not yours"},
      {"path as name", R"({"op":"us.show","params":{"account":"../../etc/x"}})", alice, 403, "account \"../../etc/x\" is not yours"},
      {"own account", R"({"op":"us.show","params":{"account":"alice","limit":5}})", alice, 200, R"("limit": 5)"},
      {"null is absent", R"({"op":"us.show","params":{"account":null}})", alice, 200, R"("account": "alice")"},
      {"no account: the caller's own", R"({"op":"us.show"})", alice, 200, R"("account": "alice")"},
      {"blank account: the caller's own", R"({"op":"us.show","params":{"account":"  "}})", alice, 200, R"("account": "alice")"},
      {"own account, trimmed", R"({"op":"us.show","params":{"account":" alice "}})", alice, 200, R"("account": "alice")"},
      {"another account by prefix", R"({"op":"us.show","params":{"account":"alic"}})", alice, 403, "account \"alic\" is not yours"},
      {"root unscoped", R"({"op":"us.admin","params":{"account":"bob"}})", rootPeer, 200, R"("actor": "root")"},
  };
  for (auto& c : cases) {
    auto [status, body] = ask("POST", "/call", c.body, c.who);
    EXPECT_EQ(status, c.status) << c.name << ": " << body;
    // A refusal must match its message in full; a success just has to contain the expected part of
    // the JSON.
    if (status >= 400) EXPECT_EQ(message(body), c.want) << c.name;
    else EXPECT_NE(body.find(c.want), std::string::npos) << c.name << ": " << body;
  }
  // Calls scopeParams directly, since ask uses well-formed actors. Both names make ActorUser come
  // back empty and must not be taken for root.
  for (std::string bad : {"user:", "user:../x"}) {
    cli::Values v{{"account", "bob"}};
    cli::Given g{"account"};
    EXPECT_TRUE(scopeParams(bad, *opreg::Lookup("us.show"), v, g)) << bad;
  }
  // Root's calls are not completed: an administrator names the account.
  std::string unscoped = ask("POST", "/call", R"({"op":"us.show"})", rootPeer).second;
  // The account stays empty, which shows that the scope step was skipped for root, not that it
  // filled in something.
  EXPECT_NE(unscoped.find(R"("account": "")"), std::string::npos) << unscoped;
}

TEST_F(Socket, MutationBecomesATaskOnlyItsActorSees) {
  // The extra "wait" key has no effect: call looks up "op" and "params" and leaves other top-level
  // keys alone.
  auto [status, body] = ask("POST", "/call", R"({"op":"us.change","params":{"account":"alice"},"wait":true})", alice);
  ASSERT_EQ(status, 202) << body;
  auto n = base::ParseJSON(body);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Find("state")->text, "pending");
  std::string id = n->Find("task")->text;
  // The log is complete once the task has ended, so the line counts below do not depend on timing.
  store->Wait(id, base::Duration(5 * base::Duration::Second));

  std::tie(status, body) = ask("GET", "/task/" + id + "?since=1", "", alice);
  ASSERT_EQ(status, 200) << body;
  auto t = base::ParseJSON(body);
  ASSERT_TRUE(t);
  const base::Node* log = t->Find("task")->Find("log");
  ASSERT_EQ(log->items.size(), 1u) << body;
  EXPECT_EQ(log->items[0].Find("text")->text, "two");
  // "x" is no number, so the filter is skipped and both lines come back.
  std::tie(status, body) = ask("GET", "/task/" + id + "?since=x", "", alice);
  EXPECT_EQ(base::ParseJSON(body)->Find("task")->Find("log")->items.size(), 2u);

  // Bob has the same role as alice, so the refusal comes from the actor comparison alone.
  const peer bob{1002, "user:bob", "user"};
  std::tie(status, body) = ask("GET", "/task/" + id, "", bob);
  EXPECT_EQ(status, 403);
  EXPECT_EQ(message(body), "that task belongs to somebody else");
  // Root's empty role skips that comparison, so it can read alice's task.
  EXPECT_EQ(ask("GET", "/task/" + id, "", rootPeer).first, 200);
  std::tie(status, body) = ask("GET", "/task/t-1-abcdef", "", alice);
  EXPECT_EQ(status, 404);
  EXPECT_EQ(message(body), "no task \"t-1-abcdef\"");
  // A valid id does not help a connection without an identity: the peer is checked before the id
  // is read.
  EXPECT_EQ(ask("GET", "/task/" + id, "", std::nullopt).first, 403);
}

// What a worker relays into a task's log reaches the account's terminal as
// the administrator's command line shows it: control characters escaped.
TEST_F(Socket, FollowedTaskLinesReachTheTerminalEscaped) {
  // Registered inside the test because no other test uses it; its handler writes terminal control
  // sequences to the log.
  opreg::Register<P, R>({.Name = "us.relay", .Summary = "s", .Method = "POST", .Path = "/v1/us/relay", .CLI = "us relay",
                         .Mutates = true, .Roles = {"user"}, .Unlocked = true},
                        [](opreg::Ctx& c, const P& p) -> base::Result<R> {
                          // Mixes ESC, BEL and CR with the two bytes c2 9b, the UTF-8 form of the
                          // control character U+009B, to cover both one-byte and two-byte
                          // controls.
                          c.Logf("%s", "dest: \x1b]0;owned\x07\x1b[2Jcleared\r\xc2\x9b");
                          c.Warnf("%s", "slow: \x1b[31mred\x1b[0m");
                          return R{c.Actor, p.Account, p.Limit};
                        });
  const std::string path = root.path() + "/follow.sock";
  api::Handler h;
  h.Store = store.get();
  h.Runner = runner.get();
  // The identity function ignores the uid and answers alice, so the test does not need a unix user
  // of that name for the process that connects.
  auto served = NewLocalServer({path, [](uid_t) -> base::Result<Identity> { return Identity{"user:alice", "user"}; },
                                scopeParams},
                               h);
  ASSERT_TRUE(served);
  // Serve blocks until Shutdown, so it needs a thread of its own while the client runs here.
  std::thread serving([&] { (void)(*served)->Serve(); });
  // Listening once the socket is open to everyone (the mode is set after listen).
  for (struct stat st{}; ::lstat(path.c_str(), &st) != 0 || (st.st_mode & 0777) != 0666;)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));

  std::string shown;
  ::testing::internal::CaptureStderr();
  // Log lines arrive through the callback in shown, and warnings go to standard error, which is
  // captured around the call.
  auto r = callAccountAPI([&](std::string_view s) { shown += s; }, socketClient{path}, *opreg::Lookup("us.relay"),
                          {{"account", base::Any::Of(std::string("alice"))}}, false);
  std::string err = ::testing::internal::GetCapturedStderr();
  (void)(*served)->Shutdown(ctx);
  // Shutdown makes Serve return, so this join ends; it comes before the assertions, since a failed
  // one would leave the test with the thread still running.
  serving.join();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(shown, "[kelvra] dest: \\x1b]0;owned\\x07\\x1b[2Jcleared\\x0d\\u009b\n");
  EXPECT_NE(err.find("slow: \\x1b[31mred\\x1b[0m\n"), std::string::npos) << err;
  // Checks for a raw ESC as well: finding the escaped text alone would not show that no unescaped
  // copy came with it.
  EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;
}

TEST(Server, RefusesToReplaceAnythingButASocket) {
  ScopedRoot root;
  std::string path = root.path() + "/not-a-socket";
  WriteFile(path, "keep me");
  // An empty handler is enough, because Serve gives up before it accepts a connection.
  auto srv = NewLocalServer({path, identifyAccountPeer, scopeParams}, api::Handler{});
  ASSERT_TRUE(srv);
  // Can be called without a thread: clearSocket fails before the listener exists, so Serve returns
  // at once.
  base::Error e = (*srv)->Serve();
  ASSERT_TRUE(e);
  EXPECT_EQ(ReadFile(path), "keep me");
  // An empty path and a missing identity function are refused when the server is built, before
  // anything touches the disk.
  EXPECT_FALSE(NewLocalServer({"", identifyAccountPeer, scopeParams}, api::Handler{}));
  EXPECT_FALSE(NewLocalServer({path, nullptr, scopeParams}, api::Handler{}));
}

TEST(Client, WordsAndRefusals) {
  registerOps();
  // Both spellings are removed wherever they stand, and the order of the other words is kept.
  auto [words, json] = stripJSON({"us", "-json", "show", "--json", "--account", "a"});
  EXPECT_TRUE(json);
  EXPECT_EQ(words, (std::vector<std::string>{"us", "show", "--account", "a"}));
  // The words that name the operation are consumed, and what follows them is handed back as its
  // arguments.
  auto m = matchOp(words);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->first->Name, "us.show");
  EXPECT_EQ(m->second, (std::vector<std::string>{"--account", "a"}));
  EXPECT_FALSE(matchOp({"nothing", "here"}));

  EXPECT_EQ(apiError(R"({"error":{"code":"forbidden","message":"no way"}})").Message(), "no way");
  // A body that is not the expected JSON is trimmed and shown as it is behind a general message.
  EXPECT_EQ(apiError(" oops \n").Message(), "the account API refused the request: oops");

  socketClient nobody{"/nonexistent/user.sock"};
  // The path does not exist, so the connect itself fails and the text combines the system's error
  // with the advice for the administrator.
  auto a = nobody.Do("GET", "/task/x", "");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Message(),
            "cannot reach the account API on /nonexistent/user.sock: dial unix /nonexistent/user.sock: connect: no such "
            "file or directory\n(an administrator starts it with: systemctl enable --now kelvra-userd.service)");

  const opreg::Op* op = opreg::Lookup("us.show");
  // A missing result decodes to an empty value, not to an error.
  auto r = decodeResult(*op, nullptr);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->HasValue());
  auto node = base::ParseJSON(R"({"actor":"user:alice","limit":3})");
  r = decodeResult(*op, &*node);
  // The node has no "account", and decoding still succeeds, so a field may be absent from a
  // result.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Get<R>()->Limit, 3);
}

}  // namespace
}  // namespace kelvra::usersock
