// Real workers: `runuser -s /bin/sh <user>` starts this test program as the
// file worker, inside a private node (mount namespace with copies of the
// user database, tmpfs over /home, /etc/kelvra, /run/kelvra and
// /sys/fs/cgroup), so nothing reaches the machine's own files. Transfers go
// through the agent's stream routes on a loopback listener.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>

#include "api/handler.hpp"
#include "base/json.hpp"
#include "base/paths_testing.hpp"
#include "files/archives.hpp"
#include "files/ops.hpp"
#include "files/trash.hpp"
#include "files/support.hpp"
#include "files/transfer.hpp"
#include "files/launch.hpp"
#include "files/worker.hpp"
#include "http/server.hpp"
#include "http/stream.hpp"
#include "opreg/failure.hpp"
#include "stream/routes.hpp"
#include "sys/process.hpp"
#include "sys/run.hpp"
#include "files/worker_testing.hpp"
#include "testsupport/privnode.hpp"
#include "testsupport/failure_text.hpp"
#include "testsupport/testsupport.hpp"
#include "textfmt/text.hpp"

namespace kelvra::files {
namespace {

// This program doubles as the worker: runuser runs it as "<program> files-worker".
const bool servedAsWorker = testing::ServedAsWorker("files-worker", RunFilesWorker);

using ::testing::HasSubstr;

using testing::said;

using User = testing::NodeUser;
using testing::homeOf;
// Uids no other suite gives its users: workersGone counts every process of a
// uid on the machine, and suites run side by side.
constexpr User kMain{"kvfile01", 4501}, kOdd{"kvfile02", 4502}, kRootish{"kvroot01", 0}, kQuota{"kvquota1", 4503},
    kSuspended{"kvsusp01", 4504}, kOps{"kvops001", 4505}, kPerms{"kvperm01", 4506};

// Writes the file as root, then hands it to the account. The explicit chmod gives exactly `mode`
// whatever the umask. The chown comes last, and Linux clears setuid and setgid on a regular file
// when its owner changes, so such bits cannot be asked for through `mode`; PermsRepair sets them
// afterwards. Results of chmod and chown are ignored.
void put(const User& u, const std::string& rel, const std::string& content, mode_t mode = 0644) {
  std::string path = homeOf(u) + "/" + rel;
  testing::WriteFile(path, content);
  ::chmod(path.c_str(), mode);
  (void)!::chown(path.c_str(), u.uid, u.uid);
}
// Makes one level only, so a parent must be made first, as in "tree" before "tree/sub". An
// existing directory is accepted as it is: mkdir fails quietly, its mode stays, and just the owner
// is set again.
void dir(const User& u, const std::string& rel) {
  std::string path = homeOf(u) + "/" + rel;
  ::mkdir(path.c_str(), 0755);
  (void)!::chown(path.c_str(), u.uid, u.uid);
}
// lchown changes the owner of the link itself. A plain chown would follow it, and for the link
// "out" that would give the account the directory /etc. A name that already exists is left as it
// is, since symlink does not replace it.
void link(const User& u, const std::string& rel, const std::string& target) {
  std::string path = homeOf(u) + "/" + rel;
  (void)!::symlink(target.c_str(), path.c_str());
  (void)!::lchown(path.c_str(), u.uid, u.uid);
}
// Looks at the entry itself, never at what a link points to. The mask drops the file type and
// keeps the sticky, setuid and setgid bits: a regular file with st_mode 0100640 gives "0640", a
// sticky directory "1777". Tests use "missing" to assert that a path does not exist.
std::string modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  return base::Sprintf("%04o", static_cast<int64_t>(st.st_mode & 07777));
}
// The names in a directory that begin with prefix.
std::vector<std::string> namesLike(const std::string& d, std::string_view prefix) {
  // The order is the directory's own, so a caller that compares whole lists sorts first. A
  // directory that cannot be opened gives an empty list, just like one with no match. An empty
  // prefix matches every name, "." and ".." included, which is why treeOf skips those two.
  std::vector<std::string> out;
  if (DIR* dp = ::opendir(d.c_str())) {
    while (dirent* e = ::readdir(dp))
      if (std::string_view(e->d_name).starts_with(prefix)) out.push_back(e->d_name);
    ::closedir(dp);
  }
  return out;
}
// Whether no process of the user runs any more (bounded: 10 s).
bool workersGone(int uid) {
  // 500 rounds with a pause of 20 ms make the 10 s. The scan returns at the first round that finds
  // no process of the uid, so the usual cost is a single pass over /proc.
  for (int i = 0; i < 500; i++) {
    bool any = false;
    if (DIR* dp = ::opendir("/proc")) {
      while (dirent* e = ::readdir(dp)) {
        // Only the numeric names in /proc are processes. The cast is needed because isdigit is
        // undefined for a negative char.
        if (!isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
        struct stat st {};
        // The owner of /proc/<pid> is the user the process runs as. A process that ends between
        // readdir and stat makes stat fail and so counts as gone, which is the answer wanted here.
        if (::stat((std::string("/proc/") + e->d_name).c_str(), &st) == 0 && static_cast<int>(st.st_uid) == uid)
          any = true;
      }
      ::closedir(dp);
    }
    if (!any) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The fixture for all tests below. The node with its users is entered once for the suite, while
// the account records and kMain's sample files are written again before each test. The helpers
// build requests whose account and home belong to the same user. Shared state such as kOdd's
// prelude, PATH, the worker limits and the quota filesystem outlives a single request, so tests
// that change it put it back.
class Worker : public testing::WorkerProcTest {
 protected:
  // TrashPurgeOverTheAccounts counts these users: seven less the suspended one gives its "across 6
  // accounts". A user added here changes that message.
  static void SetUpTestSuite() { EnterNodeWith({kMain, kOdd, kRootish, kQuota, kSuspended, kOps, kPerms}); }
  void SetUp() override {
    WorkerProcTest::SetUp();
    // A skip or fatal failure inside the base SetUp returns from that function alone, so it has to
    // be asked for here. Going on without the private node would aim the writes below at the paths
    // of the machine itself.
    if (IsSkipped() || HasFatalFailure()) return;
    // Each node user gets an account record. Only the one with kSuspended's uid is suspended;
    // comparing uids is enough because no two users in the list share one.
    for (const User& u : NodeUsers())
      testing::WriteFile(base::Sprintf("/etc/kelvra/accounts/%s.yaml", u.name),
                         base::Sprintf("username: %s\nstate: %s\n", u.name,
                                       u.uid == kSuspended.uid ? "suspended" : "active"));
    testing::WriteFile("/etc/kelvra/node.yaml", "roles: [web]\n");

    // 0640 is neither the default of put() nor a mode the repair sets. DownloadsStayInTheHome can
    // therefore check that the real mode is reported, and PermsRepair that another account's file
    // kept it. docs was not made through dir(), so its owner is set separately.
    put(kMain, "docs/f.txt", "hello", 0640);
    (void)!::chown((homeOf(kMain) + "/docs").c_str(), kMain.uid, kMain.uid);
    // Three dots are an ordinary file name. It checks that the test for ".." looks at whole path
    // components and not at leading dots.
    put(kMain, "...", "dots");
    // The links cover each way a path can resolve: a directory and a file outside the home, a
    // relative and an absolute target inside it, and a target that does not exist. The capital
    // letters in abs.PDF also check that the type lookup ignores case.
    link(kMain, "out", "/etc");
    link(kMain, "pw", "/etc/passwd");
    link(kMain, "in.pdf", "docs/f.txt");
    link(kMain, "abs.PDF", homeOf(kMain) + "/docs/f.txt");
    link(kMain, "dangling", "nowhere");
    ::mkfifo((homeOf(kMain) + "/pipe").c_str(), 0644);
    (void)!::chown((homeOf(kMain) + "/pipe").c_str(), kMain.uid, kMain.uid);
    dir(kMain, "up");
    // The one directory in which TransfersThroughTheAgent expects an upload for a suspended
    // account to be accepted, and then only with move=true.
    dir(kSuspended, ".kelvra-move");
  }

  // Fields not named here keep their defaults; a test that needs another one, such as RequireCage,
  // sets it on the returned value.
  static fileRequest request(const User& u, std::string mode, std::string path = "") {
    return fileRequest{.Mode = std::move(mode), .Account = u.name, .Home = homeOf(u), .Path = std::move(path)};
  }
  // One download: the answer (or failure) and the bytes that followed it.
  static base::Result<fileResponse> download(const User& u, const std::string& path, std::string& bytes,
                                             const opreg::Ctx* ctx = nullptr) {
    // The outer callback runs once the worker's answer is known and returns the sink that takes
    // the file's bytes. The bytes are appended, so the caller passes an empty string. Without a
    // ctx the worker's notes are not collected.
    return runFileWorker(ctx, state::Account{.Username = u.name}, request(u, "download", path),
                         [&](const fileResponse&) -> base::Result<StreamSink> {
                           // The sink holds `bytes` by reference. That is enough, as the string
                           // belongs to the caller and outlives the whole runFileWorker call.
                           return StreamSink([&](std::string_view d) {
                             bytes.append(d);
                             return base::Error{};
                           });
                         });
  }
  // The text is shell code in kOdd's home, so requests for other users are not affected. It stays
  // in force until it is overwritten; prelude("") leaves an empty file, after which the worker
  // runs as usual. A prelude ending in `exit` keeps the real worker from starting, so what it
  // printed is taken as the worker's answer.
  static void prelude(const std::string& text) { put(kOdd, std::string(testing::kWorkerPrelude), text); }
};

TEST_F(Worker, Protocol) {
  // The file exists, so a failure for kOdd in the table comes from the prelude and not from a
  // missing path.
  put(kOdd, "f.txt", "odd");
  // The rows go from a worker that refuses to run, through exits without an answer, to answers the
  // account forged itself. The forged path ../kvfile01/docs/f.txt names a file that really exists,
  // so it is refused for leaving the home and not for being absent. The endless line has
  // 40,000,000 bytes, above the limit of 32 MiB, which is 33,554,432.
  struct Case {
    User user;
    const char* prelude;  // what the account runs in front of the worker
    const char* mode;
    std::string want;
  } cases[] = {
      {kRootish, "", "download",
       "file_worker_failed/: file operation for kvroot01 failed: kelvctl: files-worker must not run as root; it is "
       "started by kelvctl through su"},
      {kMain, nullptr, "List", R"(invalid_parameter/mode: "List" is not a file operation)"},
      {kOdd, "exit 3\n", "download", "file_worker_failed/: file operation for kvfile02 failed: exit status 3"},
      {kOdd, "exit 0\n", "download",
       "file_worker_failed/: file operation for kvfile02 failed: the file worker produced no answer"},
      {kOdd, "echo 'line one' >&2; echo 'line two' >&2; exit 1\n", "download",
       "file_worker_failed/: file operation for kvfile02 failed: line one"},
      // The answer is the account's word: a failure in it passes on whatever
      // the exit, a path outside the home or an endless line does not.
      {kOdd,
       "echo '{\"error\":{\"code\":\"not_found\",\"message\":\"x does not exist\",\"field\":\"path\"},"
       "\"caged\":false,\"mtime\":\"0001-01-01T00:00:00Z\"}'; exit 7\n",
       "download", "not_found/path: x does not exist"},
      {kOdd, "echo '{\"caged\":false,\"path\":\"../kvfile01/docs/f.txt\",\"size\":5,\"mtime\":\"0001-01-01T00:00:00Z\"}'\n"
             "exit 0\n",
       "download",
       "file_worker_failed/: file operation for kvfile02 failed: the file worker's answer names a path outside the "
       "home"},
      {kOdd, "head -c 40000000 /dev/zero | tr '\\0' a; exit 0\n", "download",
       "file_worker_failed/: file operation for kvfile02 failed: the file worker's answer is longer than 32 MiB"},
  };
  for (const Case& c : cases) {
    // A null prelude leaves the file as the previous row wrote it, an empty one clears it. The row
    // with null asks for kMain, who has no prelude, and only checks that mode names are
    // case-sensitive.
    if (c.prelude) prelude(c.prelude);
    std::string bytes;
    fileRequest req = request(c.user, c.mode, "f.txt");
    // No callback for the bytes is needed, since none of these requests gets as far as a download
    // body.
    auto r = runFileWorker(nullptr, state::Account{.Username = c.user.name}, req, nullptr);
    ASSERT_FALSE(r) << c.mode << " " << (c.prelude ? c.prelude : "");
    EXPECT_EQ(said(r.error()), c.want);
  }
  // Clears the endless-line prelude, which would otherwise run in front of the next request for
  // kOdd.
  prelude("");

  // The worker's own refusals of its input, run directly as the account.
  struct Direct {
    const char* input;
    const char* want;
  } direct[] = {
      {"", "kelvctl: files-worker: no request on stdin: EOF\n"},
      {"{nope\n", "kelvctl: files-worker: malformed request: "},
  };
  for (const Direct& d : direct) {
    // This skips runuser and the shell: the program itself starts under kMain's uid and gid, with
    // `input` as its whole stdin. An empty input is then end of file before any request. The root
    // refusal tested above does not get in the way, since the uid is not 0.
    sys::Completed done = sys::Execute(sys::Command{.program = workerProgram(),
                                                    .args = {"files-worker"},
                                                    .input = std::string_view(d.input),
                                                    .out = sys::Stream::Capture,
                                                    .err = sys::Stream::Capture,
                                                    .uid = kMain.uid,
                                                    .gid = kMain.uid});
    EXPECT_EQ(said(done.err), "exit status 1");
    // stdout is where an answer goes, so a worker that refuses its input must leave it empty and
    // explain itself on stderr alone.
    EXPECT_TRUE(done.out.empty());
    // A prefix is compared because the text after "malformed request: " comes from the JSON
    // parser.
    EXPECT_THAT(done.errout, ::testing::StartsWith(d.want));
  }
}

TEST_F(Worker, NotesBecomeWarningsAndTheCageIsChecked) {
  put(kOdd, "f.txt", "odd");
  // Three lines on stderr: one with blanks around it, an empty one and a plain one. The prelude
  // does not exit, so the real worker runs after it and the download still succeeds. The notes are
  // expected trimmed and the empty line dropped, which leaves two warnings.
  prelude("echo '  first note  ' >&2; echo >&2; echo second >&2\n");
  std::vector<std::string> warnings;
  opreg::Ctx ctx{.Warn = [&](const std::string& l) { warnings.push_back(l); }};
  std::string bytes;
  auto r = download(kOdd, "f.txt", bytes, &ctx);
  ASSERT_TRUE(r) << said(r.error());
  EXPECT_EQ(bytes, "odd");
  EXPECT_THAT(warnings, ::testing::ElementsAre("first note", "second"));
  // The same answer reports that no cage was in force. That is not a failure here, as the request
  // did not ask for one.
  EXPECT_FALSE(r->Caged);
  prelude("");

  fileRequest req = request(kMain, "download", "docs/f.txt");
  // With this set, an uncaged worker is a failure where the download above merely reported Caged
  // as false. The request is sent twice: first without a cage, then with the marker file present.
  req.RequireCage = true;
  auto refused = runFileWorker(nullptr, state::Account{.Username = kMain.name}, req, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(said(refused.error()),
            "cage_missing/: this node isolates accounts, but no cage was built for kvfile01 — an administrator can "
            "repair it with `kelvctl reconcile`");
  // The name stands between a blank and a newline, so the match must tolerate white space around
  // it. The file is removed right after the request and before the assertions, so a failing
  // assertion cannot leave later tests with a cage.
  testing::WriteFile("/run/kelvra/cage/user", " kvfile01\n");
  auto caged = runFileWorker(nullptr, state::Account{.Username = kMain.name}, req, nullptr);
  ::unlink("/run/kelvra/cage/user");
  ASSERT_TRUE(caged) << said(caged.error());
  EXPECT_TRUE(caged->Caged);
}

// Whether a process whose command line is exactly these NUL-separated words
// still runs.
bool running(std::string_view cmdline) {
  // The whole command line is compared, not a part of it, so a shell that merely mentions the same
  // words does not match. The kernel ends each argument with a NUL, the last one included.
  bool any = false;
  if (DIR* dp = ::opendir("/proc")) {
    while (dirent* e = ::readdir(dp))
      if (isdigit(static_cast<unsigned char>(e->d_name[0])) &&
          testing::ReadFile(std::string("/proc/") + e->d_name + "/cmdline") == cmdline)
        any = true;
    ::closedir(dp);
  }
  return any;
}

// No request waits without bound on its worker. A listing whose worker
// stalls before it answers, and one whose runuser never gets through its
// session set-up (a PAM module that hangs), each end within their limit saying
// what did not happen, and leave nothing of theirs running. A request whose
// work may rightly take long has no answer limit.
TEST_F(Worker, AStalledWorkerEndsWithinItsLimit) {
  put(kOdd, "f.txt", "odd");
  // workerLimits() hands out the limits themselves, so the assignment below applies to each later
  // request until the saved copy is put back at the end. Two seconds keep the stalling cases
  // short.
  const WorkerLimits saved = workerLimits();
  workerLimits() = {.start = std::chrono::seconds(2), .answer = std::chrono::seconds(2)};
  // Kept so that the original text can be put back after each run. A row's own lines go in front
  // of it, which makes a hanging session module run before the ones already configured.
  const std::string pam = testing::ReadFile("/etc/pam.d/runuser");
  // Each stall sits in a different phase. A sleep in the prelude comes after runuser has started
  // the shell, so the answer limit ends it; a sleep in a PAM session module comes before that, so
  // the start limit does. The last row sleeps 3 s against an answer limit of 2 s and must still
  // succeed, because a removal has no such limit.
  struct Case {
    const char* name;
    const char* prelude;
    std::string pamFront;  // lines put in front of runuser's PAM configuration
    const char* mode;
    std::string want;  // "" for a request that succeeds
    std::string stall;  // the stalling process's command line
  } cases[] = {
      {"a worker that stalls", "sleep 297\n", "", "list",
       "file_worker_failed/: file operation for kvfile02 failed: the worker began no answer within 2s of its start",
       std::string("sleep\0297\0", 10)},
      {"a session set-up that hangs", "", "session required pam_exec.so /bin/sleep 298\n", "list",
       "file_worker_failed/: file operation for kvfile02 failed: runuser had not started the worker within 2s: its "
       "session set-up as kvfile02 had not finished",
       std::string("/bin/sleep\0298\0", 15)},
      {"a removal may work longer", "sleep 3\n", "", "remove", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    prelude(c.prelude);
    testing::WriteFile("/etc/pam.d/runuser", c.pamFront + pam);
    const auto start = std::chrono::steady_clock::now();
    auto r = runFileWorker(nullptr, state::Account{.Username = kOdd.name}, request(kOdd, c.mode, "f.txt"), nullptr);
    const auto took = std::chrono::steady_clock::now() - start;
    // Restored directly after the request and before any assertion, since a fatal one returns from
    // the test and would leave the hanging module in place.
    testing::WriteFile("/etc/pam.d/runuser", pam);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << said(r.error());
      // The lower bound shows that the 3 s sleep really ran in front of the removal. Without it,
      // success would say nothing about the missing answer limit.
      EXPECT_GE(took, std::chrono::seconds(3));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(said(r.error()), c.want);
      // The limit is 2 s and the stall about 300 s: a loaded machine may take
      // a while past the limit to end the worker, never the stall's time.
      EXPECT_LT(took, std::chrono::seconds(60));
      EXPECT_FALSE(running(c.stall)) << "the stalled process was left running";
    }
    // Checked for each row, including the one that succeeds, so that no process of one case is
    // still there when the next begins.
    EXPECT_TRUE(workersGone(kOdd.uid));
  }
  prelude("");
  workerLimits() = saved;
}

// No login file of the account's runs in front of a worker: a ~/.profile
// that leaves a job behind holding the worker's output open would keep the
// request waiting for as long as that job lives.
TEST_F(Worker, TheAccountsLoginFilesHoldNoRequest) {
  put(kOdd, "f.txt", "odd");
  // If this file were read, both lines would show: the background sleep would hold the worker's
  // output open for 300 s, and the echo would arrive as a warning. The test looks for each of the
  // two signs.
  put(kOdd, ".profile", "sleep 300 &\necho 'the profile ran' >&2\n");
  std::vector<std::string> warnings;
  opreg::Ctx ctx{.Warn = [&](const std::string& l) { warnings.push_back(l); }};
  std::string bytes;
  const auto start = std::chrono::steady_clock::now();
  auto r = download(kOdd, "f.txt", bytes, &ctx);
  const auto took = std::chrono::steady_clock::now() - start;
  // Emptied before the assertions so that it cannot reach another test of kOdd's, whatever the
  // outcome here.
  put(kOdd, ".profile", "");
  ASSERT_TRUE(r) << said(r.error());
  EXPECT_EQ(bytes, "odd");
  EXPECT_TRUE(warnings.empty()) << warnings.front();
  // Far above the time of a small download and far below the 300 s of the background job, so a
  // slow machine does not fail the test and a waiting request does.
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST_F(Worker, DownloadsStayInTheHome) {
  // Leading slashes are dropped, so //etc/passwd means etc/passwd inside the home and is simply
  // not found. Any ".." component is refused, even in docs/../docs/f.txt, which would end up
  // inside again. Links are judged by where they lead, while the type comes from the name asked
  // for: in.pdf is application/pdf although its target docs/f.txt is text/plain. The pipe must be
  // refused without being read, as it has no writer and reading would wait.
  struct Case {
    const char* path;
    std::string want;  // "=" and the bytes and type, or the failure
  } cases[] = {
      {"", "not_a_file/path:  is a directory; make an archive of it first"},
      {" / ", "not_a_file/path:  /  is a directory; make an archive of it first"},
      {"./", "not_a_file/path: ./ is a directory; make an archive of it first"},
      {"~/x", R"(invalid_path/path: paths are relative to your home directory; "~/x" is not one)"},
      {"/~x", R"(invalid_path/path: paths are relative to your home directory; "/~x" is not one)"},
      {"docs/../docs/f.txt", R"(invalid_path/path: "docs/../docs/f.txt" leaves your home directory)"},
      {"...", "=dots application/octet-stream ..."},
      {"//etc/passwd", "not_found/path: //etc/passwd does not exist"},
      {"out/passwd", R"(invalid_path/path: "out/passwd" leads outside your home directory through a symbolic link)"},
      {"pw", R"(invalid_path/path: "pw" leads outside your home directory through a symbolic link)"},
      {"in.pdf", "=hello application/pdf in.pdf"},
      {"abs.PDF", "=hello application/pdf abs.PDF"},
      {"docs/f.txt", "=hello text/plain; charset=utf-8 docs/f.txt"},
      {"nodir/x", "not_found/path: nodir/x does not exist"},
      {"dangling", "not_found/path: dangling does not exist"},
      {"pipe", "not_a_file/path: pipe is not a regular file"},
  };
  for (const Case& c : cases) {
    std::string bytes;
    auto r = download(kMain, c.path, bytes);
    // Success and failure are folded into one string so that a single column can hold either. The
    // leading "=" keeps downloaded bytes from being mistaken for an error text.
    std::string got = r ? "=" + bytes + " " + r->ContentType + " " + r->Path : said(r.error());
    EXPECT_EQ(got, c.want) << c.path;
  }
  std::string bytes;
  auto r = download(kMain, "docs/f.txt", bytes);
  ASSERT_TRUE(r);
  // The size, mode and time come with the answer, ahead of the bytes; the fixture wrote "hello"
  // with mode 0640, hence 5 and "0640".
  EXPECT_EQ(r->Size, 5);
  EXPECT_EQ(r->Mode, "0640");
  EXPECT_FALSE(r->ModTime.IsZero());
}

// The announced size is the response's length: a worker that sends more is
// cut off at it, one that sends less ends with an error.
TEST_F(Worker, DownloadsKeepToTheAnnouncedSize) {
  Transfers t;
  // Each row announces 3 bytes and then sends 18, 2 or 3. The surplus in the first row looks like
  // the start of an HTTP response, which a client on a kept-open connection could take for the
  // next answer if it were passed on.
  struct Case {
    const char* bytes;
    const char* want;
    const char* error;
  } cases[] = {
      {"abcHTTP/1.1 200 OK", "abc", "the file worker sent more than the 3 bytes it announced"},
      {"ab", "ab", "the download ended after 2 of its 3 bytes"},
      {"abc", "abc", "nil"},
  };
  for (const Case& c : cases) {
    // Sprintf turns each %% into %, so the shell's printf gets the format '%s\\n%s': the answer
    // line, a newline, then the bytes with nothing after them. A trailing newline would count as
    // one more byte and spoil the exact case. The exit keeps the real worker from adding an answer
    // of its own.
    prelude(base::Sprintf("printf '%%s\\n%%s' '{\"caged\":false,\"path\":\"f.txt\",\"size\":3,"
                          "\"mtime\":\"0001-01-01T00:00:00Z\"}' '%s'; exit 0\n",
                          c.bytes));
    std::string got;
    int started = 0;
    // The first callback gets the announced size before any byte reaches the second. Adding the
    // comparison makes `started` count only calls that announced 3.
    base::Error err = t.Download(
        base::Context::Background(), {.Account = kOdd.name, .Path = "f.txt", .Actor = "panel"},
        [&](const stream::TransferMeta& m) { started += m.Size == 3; },
        [&](std::string_view d) {
          got.append(d);
          return base::Error{};
        });
    // One call even in the rows that fail: the size has already been handed on when the surplus or
    // the shortfall shows. The caller therefore cannot take back the length and can only end the
    // body.
    EXPECT_EQ(started, 1);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(said(err), c.error);
  }
  prelude("");
}

// A loopback listener serving the agent's stream routes with the real
// transfer service.
class Agent {
 public:
  // The order matters. The stream routes are set on the handler before Mux() builds the router,
  // the server is made from that router, and the thread starts last. The routes keep a pointer to
  // h_, so the object must stay where it is; its destructor and its members leave it neither
  // copyable nor movable.
  Agent() {
    h_.ActorOf = [](const http::Request&) { return std::string("panel"); };
    h_.ShuttingDown = [] { return false; };
    h_.MountStreams = stream::Mount(&h_, {.Transfer = std::make_shared<Transfers>()});
    router_ = std::move(*h_.Mux());
    // Port 0 lets the kernel choose a free port, so suites running side by side do not collide.
    ln_ = std::move(*http::ListenTCP("127.0.0.1:0"));
    server_ = std::make_unique<http::Server>(router_->AsHandler(), http::ConnOptions{});
    // Serve blocks for as long as the server runs, so it needs a thread of its own. The listener
    // is already open by then, so a client may connect before the thread gets going and just waits
    // in the queue.
    thread_ = std::thread([this] { (void)server_->Serve(*ln_); });
    port_ = std::stoi(ln_->Addr().substr(ln_->Addr().rfind(':') + 1));
  }
  ~Agent() {
    // Shutdown has to come before the join, because it is what makes Serve return; a join alone
    // would wait for good. Open requests get at most 5 s. The join itself is required, as
    // destroying a joinable std::thread ends the program.
    auto [ctx, done] = base::WithTimeout(base::Context::Background(), base::Duration(5 * base::Duration::Second));
    (void)server_->Shutdown(ctx);
    done();
    thread_.join();
  }
  // The caller owns the descriptor and closes it. Close-on-exec matters because this same program
  // starts workers: a child that inherited the socket would keep the connection open after Cut
  // closed it, and the server would not notice that the client had gone.
  int connect() const {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{.sin_family = AF_INET, .sin_port = htons(static_cast<uint16_t>(port_))};
    // Both address and port have to be in network byte order; the port was converted in the
    // initializer above.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  }
  // One request with the whole body; the whole response.
  std::string Do(const std::string& method, const std::string& target, const std::string& body = "") const {
    int fd = connect();
    // "Connection: close" makes the server close after its response, which is how the read loop
    // below knows the end. On a kept-open connection it would wait for more. A Content-Length is
    // sent for GET as well, then as 0.
    std::string raw = base::Sprintf("%s %s HTTP/1.1\r\nHost: node\r\nConnection: close\r\nContent-Length: %d\r\n\r\n",
                                    method, target, static_cast<int64_t>(body.size())) +
                      body;
    EXPECT_FALSE(sys::WriteAll(fd, raw));
    std::string out;
    char buf[65536];
    // Reads until the server closes. A read error ends the loop in the same way, and what had
    // arrived by then is returned.
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return out;
  }
  // A request whose client goes away after `sent` of `announced` bytes.
  void Cut(const std::string& target, size_t announced, size_t sent) const {
    // The header promises `announced` bytes but only `sent` follow, so when the socket closes the
    // server is still short of the rest. The response, if there is one, is not read.
    int fd = connect();
    std::string raw = base::Sprintf("POST %s HTTP/1.1\r\nHost: node\r\nContent-Length: %d\r\n\r\n", target,
                                    static_cast<int64_t>(announced)) +
                      std::string(sent, 'c');
    EXPECT_FALSE(sys::WriteAll(fd, raw));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the worker is reading the body by now
    ::close(fd);
  }

 private:
  // Members are destroyed in reverse order, so h_, which the routes point to, goes after the
  // router, the listener and the server. The destructor has joined the thread before any of that
  // starts.
  api::Handler h_;
  std::unique_ptr<http::Router> router_;
  std::unique_ptr<http::Listener> ln_;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

// "<status> <code or complete/offset/size>" of an upload route's answer.
std::string summary(const std::string& resp) {
  // "HTTP/1.1 " is nine characters long, so the three digits of the status start at index 9.
  std::string status = resp.substr(9, 3);
  std::string body = resp.substr(resp.find("\r\n\r\n") + 4);
  // A body that is not JSON is shown whole after the word "unparsed", so a failing row prints what
  // the server actually sent.
  if (!base::ParseJSON(body)) return status + " unparsed: " + body;
  if (status != "200") {
    // The searched text, including the blank after the colon and the opening quote, is nine
    // characters long, so the code starts at at + 9 and runs to the next quote. A body holding
    // "code": "not_found" with status 404 gives "404 not_found".
    size_t at = body.find("\"code\": \"");
    return status + " " + body.substr(at + 9, body.find('"', at + 9) - at - 9);
  }
  // A field that does not occur in the body counts as 0, so an offset or size of 0 reads the same
  // whether it was written out or left out. stoll stops at the first character after the digits.
  int64_t offset = 0, size = 0;
  for (auto [key, into] : {std::pair{"\"offset\": ", &offset}, {"\"size\": ", &size}}) {
    size_t at = body.find(key);
    if (at != std::string::npos) *into = std::stoll(body.substr(at + std::string_view(key).size()));
  }
  const bool complete = body.find("\"complete\": true") != std::string::npos;
  return base::Sprintf("200 complete=%v offset=%d size=%d", complete, offset, size);
}

TEST_F(Worker, TransfersThroughTheAgent) {
  Agent agent;
  const std::string up = homeOf(kMain) + "/up";
  // The link's target up/new.txt does not exist yet; the first step creates it. By the time the
  // link itself is uploaded to, it leads to a real file, and the refusal is about the link.
  link(kMain, "up/link", "new.txt");
  ::mkdir((up + "/.kelvra-part-blk").c_str(), 0755);
  // 250 characters are still a valid file name, but with ".kelvra-part-" in front it would have
  // 263, above the usual limit of 255. The name of the part file therefore has to be shortened.
  const std::string longName(250, 'n');
  // The steps run in order and build on each other. Without an offset an upload is complete in one
  // request; with one it is a piece, kept in a part file until final=true. For big.bin, 80 bytes
  // are kept, a piece at 100 is refused, offset 0 starts over with 30, and the final 20 at offset
  // 30 make 50. The directory .kelvra-part-blk occupies the place of the part file for up/blk,
  // hence not_a_file.
  struct Step {
    const char* method;
    std::string target;
    std::string body;
    std::string want;
  } steps[] = {
      {"POST", "/v1/files/kvfile01/upload?path=up/new.txt", "hello world", "200 complete=true offset=11 size=11"},
      {"POST", "/v1/files/kvfile01/upload?path=up/new.txt", "x", "409 already_exists"},
      {"POST", "/v1/files/kvfile01/upload?path=up/new.txt&offset=0", "x", "409 already_exists"},
      {"GET", "/v1/files/kvfile01/upload?path=up/big.bin", "", "200 complete=false offset=0 size=0"},
      {"POST", "/v1/files/kvfile01/upload?path=up/big.bin&offset=0", std::string(80, 'a'),
       "200 complete=false offset=80 size=80"},
      {"POST", "/v1/files/kvfile01/upload?path=up/big.bin&offset=100", "b", "409 offset_mismatch"},
      {"GET", "/v1/files/kvfile01/upload?path=up/big.bin", "", "200 complete=false offset=80 size=80"},
      {"POST", "/v1/files/kvfile01/upload?path=up/big.bin&offset=0", std::string(30, 'c'),
       "200 complete=false offset=30 size=30"},
      {"POST", "/v1/files/kvfile01/upload?path=up/big.bin&offset=30&final=true", std::string(20, 'd'),
       "200 complete=true offset=50 size=50"},
      {"GET", "/v1/files/kvfile01/upload?path=up/big.bin", "", "200 complete=true offset=0 size=50"},
      {"GET", "/v1/files/kvfile01/upload?path=up/new.txt", "", "200 complete=true offset=0 size=11"},
      {"POST", "/v1/files/kvfile01/upload?path=up/" + longName + "&offset=0", "abc",
       "200 complete=false offset=3 size=3"},
      {"POST", "/v1/files/kvfile01/upload?path=nodir/x", "abc", "404 not_found"},
      {"POST", "/v1/files/kvfile01/upload?path=up", "abc", "422 not_a_file"},
      {"POST", "/v1/files/kvfile01/upload?path=up/link&overwrite=true", "abc", "422 is_symlink"},
      {"POST", "/v1/files/kvfile01/upload?path=up/link", "abc", "409 already_exists"},
      {"POST", "/v1/files/kvfile01/upload?path=up/blk&offset=0", "abc", "422 not_a_file"},
      {"POST", "/v1/files/kvfile01/upload?path=../kvfile02/x", "abc", "422 invalid_path"},
      {"POST", "/v1/files/kvsusp01/upload?path=.kelvra-move/a.tar&move=true", "tar", "200 complete=true offset=3 size=3"},
      {"GET", "/v1/files/kvsusp01/upload?path=.kelvra-move/a.tar&move=true", "", "422 account_suspended"},
      {"POST", "/v1/files/kvsusp01/upload?path=a.tar&move=true", "tar", "422 account_suspended"},
  };
  for (const Step& s : steps) EXPECT_EQ(summary(agent.Do(s.method, s.target, s.body)), s.want) << s.target;
  // Still the first body: the two later uploads of one "x" were refused without touching the file.
  EXPECT_EQ(testing::ReadFile(up + "/new.txt"), "hello world");
  EXPECT_EQ(modeOf(up + "/new.txt"), "0644");
  // Thirty c and twenty d, with nothing left of the eighty a: starting over at offset 0 had to cut
  // the part file and not just write over its beginning.
  EXPECT_EQ(testing::ReadFile(up + "/big.bin"), std::string(30, 'c') + std::string(20, 'd'));
  EXPECT_EQ(modeOf(up + "/big.bin"), "0644");
  // The final piece turns the part file into the real one, so its name is gone. The upload under
  // the long name never got a final piece, so its part file is still there, readable by the
  // account alone.
  EXPECT_EQ(modeOf(up + "/.kelvra-part-big.bin"), "missing");
  EXPECT_EQ(modeOf(up + "/" + partPath(longName)), "0600");
  EXPECT_EQ(partPath(longName).size(), 29u);
  EXPECT_EQ(testing::ReadFile(homeOf(kSuspended) + "/.kelvra-move/a.tar"), "tar");
  // The long name's part holds the 3 bytes of "abc". The message must give that number, as it
  // tells the client where to continue.
  EXPECT_THAT(agent.Do("POST", "/v1/files/kvfile01/upload?path=up/" + longName + "&offset=100", "b"),
              HasSubstr("this upload is at 3 bytes, not 100; ask for the offset and send from there"));

  std::string got = agent.Do("GET", "/v1/files/kvfile01/download?path=in.pdf");
  EXPECT_THAT(got, HasSubstr("HTTP/1.1 200"));
  EXPECT_THAT(got, HasSubstr("X-Kelvra-Content-Type: application/pdf\r\n"));
  EXPECT_THAT(got, HasSubstr("filename*=UTF-8''in.pdf"));
  // The body has to follow the blank line directly and end the response, which shows that nothing
  // of the worker's JSON answer leaks in front of the bytes.
  EXPECT_TRUE(got.ends_with("\r\n\r\nhello")) << got;

  // A client that goes away mid-body: neither a whole upload nor a final
  // piece lands, and no temporary file stays behind.
  EXPECT_EQ(summary(agent.Do("POST", "/v1/files/kvfile01/upload?path=up/cutp.bin&offset=0", "abc")),
            "200 complete=false offset=3 size=3");
  // 8 << 20 is 8,388,608 bytes announced and 3 << 20 is 3,145,728 sent, so each worker is left in
  // the middle of the body. The first request is a whole upload, the second the final piece of the
  // one begun just above.
  agent.Cut("/v1/files/kvfile01/upload?path=up/cut.bin", 8 << 20, 3 << 20);
  agent.Cut("/v1/files/kvfile01/upload?path=up/cutp.bin&offset=3&final=true", 8 << 20, 3 << 20);
  // The workers notice the lost client only after Cut has returned. Looking at the directory
  // before they have ended would race with their cleaning up.
  ASSERT_TRUE(workersGone(kMain.uid));
  EXPECT_EQ(modeOf(up + "/cut.bin"), "missing");
  EXPECT_EQ(modeOf(up + "/cutp.bin"), "missing");
  EXPECT_THAT(namesLike(up, ".kelvra-upload-"), ::testing::IsEmpty());
}

// A real quota: a loop-mounted ext4 with user quotas holds the account's home.
TEST_F(Worker, QuotaFailuresNameTheAccountsUse) {
  // Declared first so that it is destroyed last: on leaving the test the quota setting is
  // restored, then the image is unmounted, and only then is the directory with the image file
  // removed.
  testing::TempDir tmp;
  const std::string img = tmp.path() + "/home.img", home = homeOf(kQuota);
  // truncate makes a sparse file, so the 32 MiB take up disk space only as they are written.
  ASSERT_FALSE(sys::RunQ("truncate", {"-s", "32M", img}));
  ASSERT_FALSE(sys::RunQ("mkfs.ext4", {"-q", "-F", "-O", "quota", "-E", "quotatype=usrquota", img}));
  if (base::Error err = sys::RunQ("mount", {"-o", "loop,usrquota", img, home}))
    GTEST_SKIP() << "this kernel mounts no ext4 with user quotas (it needs CONFIG_QUOTA and CONFIG_QFMT_V2), so "
                    "EDQUOT cannot be made to occur here; QuotaDetailThroughTheWorker covers the wording with a "
                    "stand-in quota report: "
                 << err.Message();
  // A destructor does this because the assertions below may return early, and the mount over the
  // account's home would then stay in place for later tests.
  struct Unmount {
    std::string at;
    ~Unmount() { (void)sys::RunQ("umount", {at}); }
  } unmount{home};
  // The root directory of a new ext4 belongs to root and now covers the account's home, so it
  // needs the account as owner before the worker can write there.
  ASSERT_EQ(::chown(home.c_str(), kQuota.uid, kQuota.uid), 0);
  ::chmod(home.c_str(), 0700);
  // The numbers are soft and hard limits, blocks first and files second, with 0 for no soft limit.
  // Blocks count 1 KiB here, so 1024 of them are 1 MiB.
  ASSERT_FALSE(sys::RunQ("setquota", {"-u", kQuota.name, "0", "1024", "0", "100", home}));
  // Quotas are normally looked up for "/", while the limited filesystem of this test is mounted at
  // the home. Restore puts the default back however the test ends.
  quotaFilesystemForTesting() = home;
  struct Restore {
    ~Restore() { quotaFilesystemForTesting() = "/"; }
  } restore;

  Transfers t;
  const std::string body(2 << 20, 'q');
  size_t sent = 0;
  // Hands out the body in pieces of at most n bytes and remembers its place in `sent`. Once
  // everything has been given it returns 0, the end of the input. The 2 MiB body is twice the
  // limit, so the quota is reached while the upload is running.
  auto source = [&](char* b, size_t n) -> base::Result<size_t> {
    n = std::min(n, body.size() - sent);
    std::memcpy(b, body.data() + sent, n);
    sent += n;
    return n;
  };
  auto r = t.Upload(base::Context::Background(),
                    {.Account = kQuota.name, .Path = "big.bin", .Actor = "panel", .Offset = int64_t{0}}, source);
  ASSERT_FALSE(r);
  // Asked after the failed upload, because the message is worked out from the use at that moment.
  // The number of files still free is taken from here and not written down, as it depends on what
  // the filesystem already holds for the account.
  auto usage = accountQuotaUsage(state::Account{.Username = kQuota.name});
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->DiskLimit, 1 << 20);
  EXPECT_EQ(said(r.error()),
            base::Sprintf("quota_exceeded/path: big.bin could not be written: this account has used all the disk space "
                          "it was given — 1.0 MiB of 1.0 MiB. It still has room for %d more files, so deleting "
                          "something large is what frees it up",
                          100 - usage->InodeUsed));

  // With user quotas off the short message stays.
  quotaFilesystemForTesting() = "/";
  // The error is built directly from EDQUOT, with no write behind it. With no quota figures to be
  // had for "/", quotaDetail must hand back the message it was given.
  EXPECT_EQ(said(quotaDetail(state::Account{.Username = kQuota.name}, fsErrno(EDQUOT, "big.bin"))),
            "quota_exceeded/path: big.bin could not be written: this account has reached one of its limits");
}

// The same rewording where the kernel has no quotas: the worker's answer
// carries the quota failure (the account's prelude writes it) and stand-ins
// for quotaon and repquota, first on the root side's PATH, give the report.
// Stand-ins, because this kernel cannot keep user quotas;
// QuotaFailuresNameTheAccountsUse runs the real tools where it can.
TEST_F(Worker, QuotaDetailThroughTheWorker) {
  testing::TempDir bin;
  // Answers only to the exact arguments "-up /" and fails for others, so the test also fixes how
  // the tool is called.
  testing::WriteFile(bin.path() + "/quotaon",
                     "#!/bin/sh\n[ \"$*\" = \"-up /\" ] && echo 'user quota on / (/dev/vda) is on'\n");
  // The row for kvfile020 comes first and begins with the wanted name: a lookup by prefix would
  // report 5 of 9 blocks. The row for kvfile02 has 1024 of 1024 KiB, hence "1.0 MiB of 1.0 MiB",
  // and 3 of 100 files, hence "97 more files". Other arguments exit with 2.
  testing::WriteFile(bin.path() + "/repquota",
                     "#!/bin/sh\n[ \"$*\" = \"-O csv -u /\" ] || exit 2\n"
                     "echo User,BlockStatus,FileStatus,BlockUsed,BlockSoftLimit,BlockHardLimit,BlockGrace,FileUsed,"
                     "FileSoftLimit,FileHardLimit,FileGrace\n"
                     "echo kvfile020,ok,ok,5,0,9,,1,0,7,\n"
                     "echo kvfile02,+,ok,1024,0,1024,6days,3,0,100,\n");
  ::chmod((bin.path() + "/quotaon").c_str(), 0755);
  ::chmod((bin.path() + "/repquota").c_str(), 0755);
  // Putting the scripts first changes PATH for the whole process, so the old value is kept and
  // restored straight after the request, before the assertions can return.
  const std::string path = ::getenv("PATH");
  ::setenv("PATH", (bin.path() + ":" + path).c_str(), 1);
  // The account's side sends just the short message. The figures in the final text must therefore
  // have been added on the root side, after the answer came back.
  prelude("echo '{\"error\":{\"code\":\"quota_exceeded\",\"message\":\"big.bin could not be written: this account "
          "has reached one of its limits\",\"field\":\"path\"},\"caged\":false,\"mtime\":\"0001-01-01T00:00:00Z\"}'\n"
          "exit 0\n");
  auto r = runFileWorker(nullptr, state::Account{.Username = kOdd.name}, request(kOdd, "upload", "big.bin"), nullptr);
  ::setenv("PATH", path.c_str(), 1);
  prelude("");
  ASSERT_FALSE(r);
  EXPECT_EQ(said(r.error()),
            "quota_exceeded/path: big.bin could not be written: this account has used all the disk space it was given "
            "— 1.0 MiB of 1.0 MiB. It still has room for 97 more files, so deleting something large is what frees it "
            "up");
}

}  // namespace
}  // namespace kelvra::files

namespace kelvra::files {
namespace {

// What an operation answered: its JSON, or its failure.
template <class R>
std::string answer(const base::Result<R>& r) {
  // With one string for either outcome a table row can hold both kinds: JSON starts with a brace,
  // a failure with its code, as in "not_found/path: ...".
  return r ? base::ToJSON(*r) : said(r.error());
}

TEST_F(Worker, FileOperations) {
  const User& u = kOps;
  const std::string home = homeOf(u);
  dir(u, "ls");
  // Written in an order that is not sorted, with two names that differ only in case, so the order
  // of the listing cannot come from the order of creation alone.
  for (const char* n : {"b", "A", "a"}) put(u, std::string("ls/") + n, "x");
  dir(u, "ls/Z");
  dir(u, "many");
  // One more than the 5000 entries a listing returns, the smallest number that has to be cut.
  for (int i = 0; i < 5001; i++) put(u, "many/f" + std::to_string(i), "");
  // A zero byte marks a file as binary only within its first 8000 bytes. In z7999 it is at index
  // 7999, the last one looked at, so the content is withheld. In z8000 it is at index 8000, just
  // past that, so all 8001 bytes are returned.
  std::string z7999(8000, 'a'), z8000(8001, 'a');
  z7999[7999] = '\0';
  z8000[8000] = '\0';
  put(u, "z7999", z7999);
  put(u, "z8000", z8000);
  // Exactly 2 MiB, or 2,097,152 bytes, which the editor must still open; big1 has one byte more
  // and must be refused.
  put(u, "big", std::string(size_t{2} << 20, 'b'));
  put(u, "big1", std::string((size_t{2} << 20) + 1, 'b'));
  ::mkfifo((home + "/pipe").c_str(), 0644);
  (void)!::chown((home + "/pipe").c_str(), u.uid, u.uid);
  // A mode other than the 0644 of new files, so that the later write can show it keeps the bits of
  // a file it replaces.
  put(u, "target.txt", "old", 0600);
  // Two links to the same file, because the table removes tl for good and still needs a link for
  // the chmod rows.
  link(u, "tl", "target.txt");
  link(u, "tl2", "target.txt");
  dir(u, "full");
  put(u, "full/x.txt", "x");
  dir(u, "full2");
  put(u, "full2/y.txt", "y");
  // For the recursive chmod: a file beside a directory with a file of its own, so there are two
  // entries to fail at the first level.
  dir(u, "tree");
  dir(u, "tree/sub");
  put(u, "tree/sub/f", "f");
  put(u, "tree/g", "g");

  std::vector<std::string> warnings, logs;
  opreg::Ctx ctx{.Log = [&](const std::string& l) { logs.push_back(l); },
                 .Warn = [&](const std::string& l) { warnings.push_back(l); }};
  const std::string a = u.name;

  // Listing: the home has no parent, a directory in it the empty one; Z
  // first, A and a in the directory's order, then b.
  auto top = filesList(ctx, {.Account = a});
  ASSERT_TRUE(top) << said(top.error());
  EXPECT_FALSE(top->Parent);
  EXPECT_EQ(top->Path, "");
  auto ls = filesList(ctx, {.Account = a, .Path = "ls"});
  ASSERT_TRUE(ls) << said(ls.error());
  ASSERT_EQ(ls->Entries.size(), 4u);
  // An empty string and no value are different here: "" says the parent is the home itself, while
  // the home above has no parent at all.
  EXPECT_EQ(ls->Parent, std::optional<std::string>(""));
  EXPECT_EQ(ls->Entries[0].Name, "Z");
  EXPECT_EQ(ls->Entries[0].Path, "ls/Z");
  EXPECT_EQ(ls->Entries[3].Name, "b");
  EXPECT_EQ(ls->Entries[1].Owner, a);
  auto many = filesList(ctx, {.Account = a, .Path = "many"});
  ASSERT_TRUE(many) << said(many.error());
  EXPECT_EQ(many->Entries.size(), 5000u);
  EXPECT_TRUE(many->Truncated);
  // The 5000 names that are kept must be in order too. A plain byte comparison is enough, as they
  // all consist of "f" and digits.
  EXPECT_TRUE(std::is_sorted(many->Entries.begin(), many->Entries.end(),
                             [](const FileEntry& x, const FileEntry& y) { return x.Name < y.Name; }));
  EXPECT_TRUE(many->Text().ends_with("\n(truncated at 5000 entries)"));

  // The rows share one home and run in order: new.txt is created by one and renamed by a later
  // one, and "new" must have been written to target.txt before "a link alone" reads it. Some rows
  // append a mode or a file's content to the answer, so that the effect on disk is checked along
  // with the text.
  struct Case {
    std::string what;
    std::function<std::string()> run;
    std::string want;  // a prefix of the answer
  } cases[] = {
      {"list a file", [&] { return answer(filesList(ctx, {.Account = a, .Path = "big"})); },
       "not_a_directory/path: big is not a directory"},
      {"zero at 7999", [&] { return answer(filesRead(ctx, {.Account = a, .Path = "z7999"})); },
       R"({"account":"kvops001","path":"z7999","content":"","size":8000,"mode":"0644","binary":true,)"},
      {"zero at 8000", [&] { auto r = filesRead(ctx, {.Account = a, .Path = "z8000"}); return r ? std::to_string(r->Content.size()) : said(r.error()); },
       "8001"},
      {"2 MiB", [&] { auto r = filesRead(ctx, {.Account = a, .Path = "big"}); return r ? std::to_string(r->Content.size()) : said(r.error()); },
       "2097152"},
      {"one byte more", [&] { return answer(filesRead(ctx, {.Account = a, .Path = "big1"})); },
       "file_too_large/path: big1 is 2.0 MiB; the editor opens files up to 2.0 MiB — download it instead"},
      {"a pipe never waits", [&] { return answer(filesRead(ctx, {.Account = a, .Path = "pipe"})); },
       "not_a_file/path: pipe is not a regular file"},
      {"read a directory", [&] { return answer(filesRead(ctx, {.Account = a, .Path = "ls"})); },
       "not_a_file/path: ls is a directory"},
      {"write to a link", [&] { return answer(filesWrite(ctx, {.Account = a, .Path = "tl", .Content = "evil"})); },
       "is_symlink/path: tl is a symbolic link; edit the file it points at instead"},
      {"write keeps the bits", [&] { std::string r = answer(filesWrite(ctx, {.Account = a, .Path = "target.txt", .Content = "new"})); return r + modeOf(home + "/target.txt"); },
       R"~({"account":"kvops001","path":"target.txt","bytes":3,"message":"target.txt written (3 B)"}0600)~"},
      {"a new file", [&] { std::string r = answer(filesWrite(ctx, {.Account = a, .Path = "new.txt", .Content = ""})); return r + modeOf(home + "/new.txt"); },
       R"~({"account":"kvops001","path":"new.txt","message":"new.txt written (0 B)"}0644)~"},
      {"no directories made", [&] { return answer(filesWrite(ctx, {.Account = a, .Path = "nodir/x", .Content = "x"})); },
       "not_found/path: nodir/x does not exist"},
      {"create off", [&] { return answer(filesWrite(ctx, {.Account = a, .Path = "absent", .Content = "x", .Create = false})); },
       "not_found/path: absent does not exist"},
      {"too much content", [&] { return answer(filesWrite(ctx, {.Account = a, .Path = "x", .Content = std::string((size_t{2} << 20) + 1, 'x')})); },
       "file_too_large/content: a file edited through the panel may be at most 2.0 MiB; upload larger files instead"},
      {"mkdir -p", [&] { std::string r = answer(filesMkdir(ctx, {.Account = a, .Path = "m/n", .Parents = true})); return r + answer(filesMkdir(ctx, {.Account = a, .Path = "m/n", .Parents = true})); },
       R"({"account":"kvops001","path":"m/n","message":"m/n created"}{"account":"kvops001","path":"m/n","message":"m/n created"})"},
      {"mkdir existing", [&] { return answer(filesMkdir(ctx, {.Account = a, .Path = "m"})); }, "already_exists/path: m already exists"},
      {"mkdir the home", [&] { return answer(filesMkdir(ctx, {.Account = a, .Path = "/"})); },
       "parameter_required/path: name the directory to create"},
      {"remove to the wastebasket", [&] { return answer(filesRemove(ctx, {.Account = a, .Path = "full"})); },
       R"({"account":"kvops001","path":"full","entries":1,"bytes":1,"trash_id":")"},
      {"final, not empty", [&] { return answer(filesRemove(ctx, {.Account = a, .Path = "full2", .Permanent = true})); },
       "directory_not_empty/path: full2 is not empty; delete it with its contents to remove it"},
      {"final, recursive", [&] { return answer(filesRemove(ctx, {.Account = a, .Path = "full2", .Recursive = true, .Permanent = true})); },
       R"({"account":"kvops001","path":"full2","entries":1,"message":"full2 removed"})"},
      {"remove the home", [&] { return answer(filesRemove(ctx, {.Account = a, .Path = "."})); },
       "path_refused/path: your home directory itself cannot be removed here"},
      {"a link alone", [&] { std::string r = answer(filesRemove(ctx, {.Account = a, .Path = "tl", .Permanent = true})); return r + testing::ReadFile(home + "/target.txt"); },
       R"({"account":"kvops001","path":"tl","entries":1,"message":"tl removed"}new)"},
      {"rename onto an entry", [&] { return answer(filesRename(ctx, {.Account = a, .Path = "new.txt", .To = "target.txt"})); },
       "already_exists/to: target.txt already exists"},
      {"rename to the home", [&] { return answer(filesRename(ctx, {.Account = a, .Path = "new.txt", .To = "."})); },
       "invalid_path/to: name the new path"},
      {"rename the home", [&] { return answer(filesRename(ctx, {.Account = a, .Path = "", .To = "x"})); },
       "path_refused/path: your home directory itself cannot be renamed"},
      {"rename", [&] { return answer(filesRename(ctx, {.Account = a, .Path = "new.txt", .To = "m/n/moved.txt"})); },
       R"({"account":"kvops001","path":"m/n/moved.txt","message":"new.txt renamed to m/n/moved.txt"})"},
      {"chmod a link", [&] { return answer(filesChmod(ctx, {.Account = a, .Path = "tl2", .Mode = "600"})); },
       R"({"account":"kvops001","path":"tl2","message":"tl2 is now 0600"})"},
      {"chmod sticky", [&] { std::string r = answer(filesChmod(ctx, {.Account = a, .Path = "m/n/moved.txt", .Mode = " 1777 "})); return r + modeOf(home + "/m/n/moved.txt"); },
       R"({"account":"kvops001","path":"m/n/moved.txt","entries":1,"message":"m/n/moved.txt is now 0777"}1777)"},
      {"chmod setuid", [&] { return answer(filesChmod(ctx, {.Account = a, .Path = "tl2", .Mode = "4755"})); },
       "mode_refused/mode: setuid and setgid bits cannot be set from the panel"},
      {"chmod -R 0644", [&] { std::string r = answer(filesChmod(ctx, {.Account = a, .Path = "tree", .Mode = "0644", .Recursive = true})); return r + modeOf(home + "/tree"); },
       R"({"account":"kvops001","path":"tree","entries":1,"message":"tree is now 0644"}0644)"},
  };
  for (const Case& c : cases) {
    // Cleared for each row, so the two checks below see only the notes of their own operation.
    warnings.clear();
    // Only a prefix is compared, since answers may go on with values that change from run to run,
    // such as the trash id or a modification time.
    EXPECT_THAT(c.run(), ::testing::StartsWith(c.want)) << c.what;
    if (c.what == "chmod a link") { EXPECT_THAT(warnings, ::testing::ElementsAre("skipped the symbolic link tl2")); }
    // 0644 takes the search bit from tree itself first, and the account can then no longer reach
    // what is inside it. So one entry is changed, both children are reported as skipped, and the
    // mode is put back after the loop.
    if (c.what == "chmod -R 0644") {
      EXPECT_THAT(warnings, ::testing::ElementsAre(::testing::StartsWith("skipped tree/g: "),
                                                   ::testing::StartsWith("skipped tree/sub: ")));
    }
  }
  ::chmod((home + "/tree").c_str(), 0755);

  // Inside the wastebasket removal is final.
  auto inTrash = namesLike(home + "/.trash", "2");
  // Names in the wastebasket start with a date, so "2" finds them. Exactly one is expected, for
  // "full"; the permanent removals in the table must not have left any.
  ASSERT_EQ(inTrash.size(), 1u);
  // Permanent is not set here, yet the answer has no trash_id: an entry already in the wastebasket
  // is deleted and not moved there again.
  EXPECT_EQ(answer(filesRemove(ctx, {.Account = a, .Path = ".trash/" + inTrash[0], .Recursive = true})),
            R"({"account":"kvops001","path":".trash/)" + inTrash[0] + R"(","entries":1,"message":".trash/)" +
                inTrash[0] + R"( removed"})");
  EXPECT_THAT(logs, ::testing::Contains("kvops001: wrote target.txt (3 B)"));
  EXPECT_THAT(logs, ::testing::Contains("kvops001: new.txt renamed to m/n/moved.txt"));

  // Through the account socket: the account's own files with an empty
  // account, never another's.
  opreg::Ctx self{.Actor = std::string("user:") + a};
  // With no account named, the one in the actor "user:kvops001" is used, and the answer names it.
  auto own = filesList(self, {.Path = "ls"});
  ASSERT_TRUE(own) << said(own.error());
  EXPECT_EQ(own->Account, a);
  EXPECT_EQ(answer(filesWrite(self, {.Path = "mine.txt", .Content = "hi"})),
            R"~({"account":"kvops001","path":"mine.txt","bytes":2,"message":"mine.txt written (2 B)"})~");
  EXPECT_THAT(answer(filesList(self, {.Account = kOdd.name})), ::testing::StartsWith("forbidden/account: "));
  EXPECT_THAT(answer(filesWrite(self, {.Account = kMain.name, .Path = "x", .Content = "x"})),
              ::testing::StartsWith("forbidden/account: "));
  // The refused write used kMain's name and path "x"; nothing may have been written in that home
  // before the refusal.
  EXPECT_EQ(testing::ReadFile(homeOf(kMain) + "/x"), "");
}

// Many workers throwing away a file of the same name at once: every one of
// them ends up in the wastebasket, none replaced by another.
TEST_F(Worker, SimultaneousMovesLoseNothing) {
  const User& u = kOps;
  constexpr int kMoves = 12;
  // Twelve directories, each with a file of the same base name, so the names in the wastebasket
  // would clash if they were made from date and name alone. Each file holds its own number, which
  // later tells them apart.
  for (int i = 0; i < kMoves; i++) {
    dir(u, "site" + std::to_string(i));
    put(u, "site" + std::to_string(i) + "/index.php", std::to_string(i));
  }
  std::vector<std::thread> threads;
  // Sized before the threads start and never resized, so each thread writes its own element and no
  // lock is needed. The strings are read only after all threads have been joined.
  std::vector<std::string> got(kMoves);
  for (int i = 0; i < kMoves; i++)
    threads.emplace_back([&, i] {
      opreg::Ctx ctx;
      got[i] = answer(filesRemove(ctx, {.Account = u.name, .Path = "site" + std::to_string(i) + "/index.php"}));
    });
  for (auto& t : threads) t.join();
  for (const std::string& g : got) EXPECT_THAT(g, ::testing::HasSubstr(R"("trash_id":")")) << g;
  // A set of the contents and not a count of files: if one move had replaced another, a number
  // would be missing and the size would fall below 12.
  std::set<std::string> contents;
  for (const std::string& n : namesLike(homeOf(u) + "/.trash", "2"))
    if (n.ends_with("index.php")) contents.insert(testing::ReadFile(homeOf(u) + "/.trash/" + n));
  EXPECT_EQ(contents.size(), static_cast<size_t>(kMoves));
}

TEST_F(Worker, PermsRepair) {
  const User& u = kPerms;
  const std::string home = homeOf(u);
  // Modes are set after the entry exists because dir() always uses 0755 and the chown in put()
  // would clear a setuid bit set before it. For "tool" this is what makes the 4755 hold.
  auto chmodAfter = [&](const std::string& rel, mode_t mode) { ::chmod((home + "/" + rel).c_str(), mode); };
  ::chmod(home.c_str(), 0711);
  for (const char* d : {".trash", "backups", ".ssh", "mail", "site", "site/mail", "tmp", "shared", "locked"}) dir(u, d);
  // mail and site/mail have the same name and mode but different fates: only the one directly
  // under the home keeps its permissions, the one under site is an ordinary directory and becomes
  // 0755.
  for (const char* d : {".trash", "backups", ".ssh", "mail", "site/mail"}) chmodAfter(d, 0700);
  put(u, ".trash/old", "x", 0600);
  put(u, ".ssh/authorized_keys", "x", 0600);
  put(u, "mail/box", "x", 0600);
  chmodAfter("site", 0750);
  put(u, "site/index.php", "x", 0600);
  chmodAfter("tmp", 01777);
  put(u, "sticky.txt", "x", 0644);
  chmodAfter("sticky.txt", 01644);
  chmodAfter("shared", 02775);
  put(u, "shared/a.txt", "x", 0600);
  put(u, "tool", "x", 0755);
  chmodAfter("tool", 04755);
  put(u, "ok.txt", "x", 0644);
  link(u, "ln", "ok.txt");
  // Leads into another account's home. If the repair followed it, docs/f.txt there would be a
  // candidate for change, which the checks of its mode further down rule out.
  link(u, "other", homeOf(kMain));
  ::mkfifo((home + "/fifo").c_str(), 0600);
  (void)!::chown((home + "/fifo").c_str(), u.uid, u.uid);
  // Owned by root, so the account may not change its mode. That must end in a warning and not stop
  // the repair.
  testing::WriteFile(home + "/rootfile", "placed by root");
  ::chmod((home + "/rootfile").c_str(), 0600);
  // The file goes in before the directory is closed with mode 0. The repair can reach it only if
  // it opens the directory to 0755 before going down into it.
  put(u, "locked/f", "x", 0600);
  chmodAfter("locked", 0);

  std::vector<std::string> warnings;
  opreg::Ctx ctx{.Log = [](const std::string&) {}, .Warn = [&](const std::string& l) { warnings.push_back(l); }};
  auto whole = filesPermsRepair(ctx, {.Account = u.name});
  ASSERT_TRUE(whole) << said(whole.error());
  EXPECT_EQ(whole->Path, "");
  // The nine are the home, site, site/index.php, site/mail, tmp, sticky.txt, shared/a.txt, locked
  // and locked/f. Entries whose mode was right already, such as ok.txt, are not counted.
  EXPECT_EQ(whole->Message, "9 entries under the home directory set to 755/644; 6 left alone");
  EXPECT_EQ(whole->Changed, 9);
  EXPECT_EQ(whole->Skipped, 6);
  // The whole list is compared, order included, so the walk has to visit names in sorted order and
  // not as the directory returns them.
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "left .ssh alone: it keeps its own permissions",
                          "left .trash alone: it keeps its own permissions",
                          "left backups alone: it keeps its own permissions",
                          "left mail alone: it keeps its own permissions",
                          "skipped rootfile: chmod " + home + "/rootfile: operation not permitted",
                          "left shared alone: it is setuid or setgid",
                          "left tool alone: it is setuid or setgid",
                      }));
  // The sticky bit stays on a directory, so tmp goes from 1777 to 1755, and is dropped from a
  // file, so sticky.txt ends as 0644. shared keeps its own 2775, yet the file in it is still
  // repaired.
  const std::pair<const char*, const char*> modes[] = {
      {"", "0755"},           {".trash", "0700"},     {".trash/old", "0600"}, {".ssh", "0700"},
      {"backups", "0700"},    {"mail/box", "0600"},   {"site", "0755"},       {"site/index.php", "0644"},
      {"site/mail", "0755"},  {"tmp", "1755"},        {"sticky.txt", "0644"}, {"shared", "2775"},
      {"shared/a.txt", "0644"}, {"tool", "4755"},     {"ok.txt", "0644"},     {"fifo", "0600"},
      {"rootfile", "0600"},   {"locked", "0755"},     {"locked/f", "0644"},
  };
  // An empty name stands for the home itself, which must not get a trailing slash.
  for (auto [rel, want] : modes) EXPECT_EQ(modeOf(home + (*rel ? "/" : "") + rel), want) << rel;
  EXPECT_EQ(modeOf(homeOf(kMain) + "/docs/f.txt"), "0640") << "another account's files are never reached";

  // A tree already right: no count and no "left alone" part. A starting point
  // in the kept set is repaired with what is below it; a single file too.
  auto site = filesPermsRepair(ctx, {.Account = u.name, .Path = "site"});
  ASSERT_TRUE(site) << said(site.error());
  EXPECT_EQ(site->Message, "0 entries under site set to 755/644");
  auto ssh = filesPermsRepair(ctx, {.Account = u.name, .Path = ".ssh"});
  ASSERT_TRUE(ssh) << said(ssh.error());
  // Both the directory, 0700 until now, and authorized_keys in it. The protection from the first
  // run applies when the repair meets .ssh on its way, not when .ssh is what was asked for.
  EXPECT_EQ(ssh->Message, "2 entries under .ssh set to 755/644");
  EXPECT_EQ(modeOf(home + "/.ssh/authorized_keys"), "0644");
  put(u, "single.txt", "x", 0600);
  auto single = filesPermsRepair(ctx, {.Account = u.name, .Path = "single.txt"});
  ASSERT_TRUE(single) << said(single.error());
  EXPECT_EQ(single->Path, "single.txt");
  EXPECT_EQ(single->Changed, 1);

  // The wastebasket, and a link into another account's home, are refused.
  for (const char* path : {".trash", ".trash/old"}) {
    // Both the wastebasket and a path below it are tried, so the refusal cannot rest on a
    // comparison with ".trash" alone.
    auto r = filesPermsRepair(ctx, {.Account = u.name, .Path = path});
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(said(r.error()), "path_refused/path: the wastebasket keeps its own permissions") << path;
  }
  // Here the link lies in the middle of the path, so following it would be needed to get to docs,
  // and the request is refused. The case below has the link as the last component.
  auto through = filesPermsRepair(ctx, {.Account = u.name, .Path = "other/docs"});
  ASSERT_FALSE(through);
  EXPECT_THAT(said(through.error()), HasSubstr("leads outside your home directory"));
  // The link itself as the starting point: never followed, left alone.
  auto link_only = filesPermsRepair(ctx, {.Account = u.name, .Path = "other"});
  ASSERT_TRUE(link_only) << said(link_only.error());
  EXPECT_EQ(link_only->Message, "0 entries under other set to 755/644; 1 left alone");
  EXPECT_EQ(modeOf(homeOf(kMain) + "/docs/f.txt"), "0640");
}

TEST_F(Worker, TrashPurgeOverTheAccounts) {
  dir(kOdd, ".trash");
  // The file has just been written, so its modification time is now; only the date in its name
  // makes it older than 30 days. Its five characters are the 5 B of the message.
  put(kOdd, ".trash/20200101T000000-ancient.txt", "12345");
  std::vector<std::string> warnings, logs;
  opreg::Ctx ctx{.Log = [&](const std::string& l) { logs.push_back(l); },
                 .Warn = [&](const std::string& l) { warnings.push_back(l); }};
  // Neither an account nor a number of days is given, which stands for all accounts that are not
  // suspended and for 30 days.
  auto all = filesTrashPurge(ctx, {});
  ASSERT_TRUE(all) << said(all.error());
  // Every account that is not suspended is chosen; the one whose worker
  // cannot run (a root account) is skipped and still counted.
  EXPECT_EQ(all->Message, "1 entries older than 30 days removed (5 B freed) across 6 accounts");
  EXPECT_EQ(all->Count, 1);
  EXPECT_EQ(all->Bytes, 5);
  // One line only: accounts with nothing to remove are not logged.
  EXPECT_EQ(logs, (std::vector<std::string>{"kvfile02: 1 removed from the wastebasket (5 B)"}));
  ASSERT_EQ(warnings.size(), 1u) << ::testing::PrintToString(warnings);
  EXPECT_THAT(warnings[0], ::testing::StartsWith("kvroot01: skipped: "));
  EXPECT_EQ(modeOf(homeOf(kOdd) + "/.trash/20200101T000000-ancient.txt"), "missing");

  warnings.clear();
  // A negative number of days falls back to the 30 in the message. Naming a suspended account does
  // not get round its suspension: it is skipped with a warning, and as with the root account above
  // still counted.
  auto one = filesTrashPurge(ctx, {.Account = kSuspended.name, .Days = -1});
  ASSERT_TRUE(one) << said(one.error());
  EXPECT_EQ(one->Message, "0 entries older than 30 days removed (0 B freed) across 1 accounts");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], ::testing::StartsWith("kvsusp01: skipped: "));
}

// Builds an archive at path with Python: `body` calls tar(members, mode)
// (members: (name, type, data, mode, link)), zipf(members) ((name, data,
// mode)), gz(tar_bytes(members), cut) (a gzip stream, cut after a full
// flush at that many tar bytes when cut is given) and zero(old, new)
// (replaces bytes in the written file).
void makeArchive(const User& u, const std::string& rel, const std::string& body) {
  // The body is appended at top level and can call the helpers directly. add() fills in what a
  // member leaves out, so ('dev', C) gets no data, mode 0644 and no link target. zero() is used
  // with two strings of equal length, so the sizes and offsets stored in a zip remain right. With
  // a cut, gz() writes everything up to that point in a form that can be unpacked, but no end of
  // stream or checksum.
  const std::string script = R"py(
import sys, tarfile, zipfile, io, zlib, struct
p = sys.argv[1]
R, D, S, H, C, F = tarfile.REGTYPE, tarfile.DIRTYPE, tarfile.SYMTYPE, tarfile.LNKTYPE, tarfile.CHRTYPE, tarfile.FIFOTYPE
def add(t, m):
  name, type, data, mode, link = (list(m) + [R, b'', 0o644, ''][len(m) - 1:])[:5]
  i = tarfile.TarInfo(name); i.type = type; i.mode = mode; i.linkname = link
  i.size = len(data) if type == R else 0
  t.addfile(i, io.BytesIO(data) if type == R else None)
def tar(members, mode='w'):
  with tarfile.open(p, mode, format=tarfile.PAX_FORMAT) as t:
    for m in members: add(t, m)
def tar_bytes(members):
  b = io.BytesIO()
  with tarfile.open(fileobj=b, mode='w', format=tarfile.USTAR_FORMAT) as t:
    for m in members: add(t, m)
  return b.getvalue()
def gz(data, cut=None):
  c = zlib.compressobj(6, zlib.DEFLATED, -15)
  out = b'\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03'
  if cut is None: out += c.compress(data) + c.flush() + struct.pack('<II', zlib.crc32(data), len(data))
  else: out += c.compress(data[:cut]) + c.flush(zlib.Z_FULL_FLUSH)
  open(p, 'wb').write(out)
def zipf(members):
  with zipfile.ZipFile(p, 'w') as z:
    for name, data, mode in members:
      i = zipfile.ZipInfo(name); i.external_attr = mode << 16; i.compress_type = zipfile.ZIP_DEFLATED
      i.create_system = 3; z.writestr(i, data)
def zero(old, new):
  d = open(p, 'rb').read(); open(p, 'wb').write(d.replace(old, new))
)py" + body + "\n";
  const std::string path = homeOf(u) + "/" + rel;
  base::Error err = sys::RunQ("python3", {"-c", script, path});
  // In a helper this returns from the helper alone: the test goes on after a failed build, with
  // the failure recorded. Fatal assertions also require the function to return void.
  ASSERT_FALSE(err) << err.Message();
  (void)!::chown(path.c_str(), u.uid, u.uid);
}

// The regular files and directories under root (relative, sorted) with
// their modes; links shown as "-> target".
std::vector<std::string> treeOf(const std::string& root, const std::string& rel = "") {
  // Each directory is followed by its contents, sorted within each level, so the result can be
  // compared as a whole: "win 0755", "win/dir 0755", "win/dir/f.txt 0644". A link gets the fixed
  // ending " -> link" and is not entered.
  std::vector<std::string> out;
  std::vector<std::string> names = namesLike(root + (rel.empty() ? "" : "/" + rel), "");
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    // namesLike with an empty prefix returns these two as well; descending into "." would never
    // end.
    if (n == "." || n == "..") continue;
    const std::string r = rel.empty() ? n : rel + "/" + n;
    struct stat st {};
    ::lstat((root + "/" + r).c_str(), &st);
    if (S_ISLNK(st.st_mode)) {
      out.push_back(r + " -> link");
      continue;
    }
    out.push_back(r + " " + modeOf(root + "/" + r));
    if (S_ISDIR(st.st_mode))
      for (std::string& sub : treeOf(root, r)) out.push_back(std::move(sub));
  }
  return out;
}

TEST_F(Worker, ExtractHostileArchives) {
  const User& u = kOps;
  const std::string home = homeOf(u);
  // A directory outside the home that anyone may write, reached by links
  // the account placed under the destination.
  const std::string outside = "/home/kv-outside";
  ::mkdir(outside.c_str(), 01777);
  ::chmod(outside.c_str(), 01777);
  struct Case {
    const char* name;
    const char* archive;
    const char* body;
    std::vector<std::string> notes;
    std::vector<std::string> tree;  // of the destination afterwards
    std::string failure;            // "" for success
    std::string message = "";
  };
  // Backslashes count as separators, so win\\dir\\f.txt makes two directories; with good.txt that
  // is 2 entries of 1 byte each. Special bits are dropped, and a file mode of 0 becomes 0644. A
  // tar member is a 512-byte header plus data padded to 512, so the first one ends at 1024: a cut
  // there falls between members, one at 1024 + 512 + 100 falls 100 bytes into the second member's
  // data.
  const Case cases[] = {
      {"hostile names in a tar",
       "a.tar",
       "tar([('/abs', R, b'x'), ('../up', R, b'x'), ('ok/../../up2', R, b'x'), ('win\\\\dir\\\\f.txt', R, b'w'),"
       " ('./', D), ('.', R, b'x'), ('good.txt', R, b'g')])",
       {"refused /abs in the archive: it is an absolute path", "refused ../up in the archive: it points outside the destination",
        "refused ok/../../up2 in the archive: it points outside the destination"},
       {"good.txt 0644", "win 0755", "win/dir 0755", "win/dir/f.txt 0644"},
       "",
       "2 entries extracted into arc/x (2 B)"},
      {"links, devices, pipes and special bits in a tar",
       "b.TAR.GZ",
       "tar([('sym', S, b'', 0o777, '/etc/passwd'), ('hard', H, b'', 0o644, '/etc/shadow'), ('dev', C),"
       " ('fifo', F), ('suid', R, b'#!', 0o4755), ('none', R, b'', 0), ('sticky', D, b'', 0o1777)], 'w:gz')",
       {"skipped the link sym in the archive", "skipped the link hard in the archive",
        "skipped dev in the archive (not a regular file)", "skipped fifo in the archive (not a regular file)"},
       {"none 0644", "sticky 0755", "suid 0755"},
       ""},
      {"links and modes in a zip",
       "c.Zip",
       "zipf([('l', b'/etc/passwd', 0o120777), ('/abs.txt', b'x', 0o100644), ('../esc', b'x', 0o100644),"
       " ('d/', b'', 0o40755), ('d/s', b'x', 0o104755), ('m0', b'x', 0o100000)])",
       {"skipped the symbolic link l in the archive", "refused /abs.txt in the archive: it is an absolute path",
        "refused ../esc in the archive: it points outside the destination"},
       {"d 0755", "d/s 0755", "m0 0644"},
       ""},
      {"a zero byte ends the name where the readers stop",
       "z.zip",
       "zipf([('evilX/../../esc', b'x', 0o100644)]); zero(b'evilX', b'evil\\x00')",
       {},
       {"evil 0644"},
       ""},
      {"members behind links the account placed",
       "l.tar",
       "tar([('abs/f', R, b'x'), ('rel/f', R, b'x'), ('in/f', R, b'in')])",
       {"refused abs/f in the archive: it resolves outside the destination",
        "refused rel/f in the archive: it resolves outside the destination"},
       {"abs -> link", "in -> link", "rel -> link"},
       ""},
      {"a tar.gz cut between members",
       "cut1.tar.gz",
       "gz(tar_bytes([('first', R, b'1' * 10), ('second', R, b'2' * 10)]), 1024)",
       {},
       {"first 0644"},
       "archive_unreadable/path: arc/cut1.tar.gz could not be read to the end: "},
      {"a tar.gz cut inside a member",
       "cut2.tar.gz",
       "gz(tar_bytes([('first', R, b'1' * 10), ('second', R, b'2' * 2000)]), 1024 + 512 + 100)",
       {},
       {"first 0644", "second 0644"},
       "file_operation_failed/path: arc/x/second: "},
      {"a .gz that is no tar", "plain.gz", "open(p, 'wb').write(b'x')", {}, {}, "archive_unsupported/path: arc/plain.gz is not an archive this panel can extract (.zip, .tar, .tar.gz, .tar.bz2 and .tar.xz are)"},
      {"a .tar.gz that is no gzip", "bad.tgz", "open(p, 'wb').write(b'not gzip')", {}, {}, "archive_unreadable/path: arc/bad.tgz is not a valid gzip archive"},
      {"a .zip that is no zip", "bad.zip", "open(p, 'wb').write(b'PK no zip')", {}, {}, "archive_unreadable/path: arc/bad.zip is not a valid zip archive"},
  };
  std::vector<std::string> warnings;
  opreg::Ctx ctx{.Log = [](const std::string&) {}, .Warn = [&](const std::string& l) { warnings.push_back(l); }};
  dir(u, "arc");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)sys::RunQ("rm", {"-rf", home + "/arc/x"});
    // Each case starts with an empty destination, since the whole tree is compared afterwards.
    dir(u, "arc/x");
    // From arc/x, three steps up lead through arc and the home to /home, so "rel" reaches the same
    // outside directory as "abs". "in" goes to arc/inside, still within the home but outside the
    // destination, and is allowed.
    if (std::string_view(c.archive) == "l.tar") {
      link(u, "arc/x/abs", outside);
      link(u, "arc/x/rel", "../../../kv-outside");
      dir(u, "arc/inside");
      link(u, "arc/x/in", "../inside");
    }
    makeArchive(u, std::string("arc/") + c.archive, c.body);
    warnings.clear();
    auto r = filesExtract(ctx, {.Account = u.name, .Path = std::string("arc/") + c.archive, .To = "arc/x"});
    if (c.failure.empty()) {
      ASSERT_TRUE(r) << said(r.error());
      EXPECT_EQ(r->Path, "arc/x");
      if (!c.message.empty()) { EXPECT_EQ(r->Message, c.message); }
    } else {
      ASSERT_FALSE(r);
      // A prefix again, as the reason after it may come from the library that reads the archive or
      // from the system.
      EXPECT_THAT(said(r.error()), ::testing::StartsWith(c.failure));
    }
    // Checked for failing archives too: the refusals must be complete and in the order of the
    // members.
    EXPECT_EQ(warnings, c.notes);
    // After a failure the tree shows what stays: members before a cut are kept, and so is the one
    // that was being written when the data ended.
    EXPECT_EQ(treeOf(home + "/arc/x"), c.tree);
    EXPECT_EQ(namesLike(outside, "f"), std::vector<std::string>{}) << "nothing lands outside the home";
  }
  EXPECT_EQ(testing::ReadFile(home + "/arc/inside/f"), "in") << "a link that stays in the home is followed";
  // The archives held a link to this file, one of them with mode 0777. Had a link been made and
  // its mode applied through it, this would have changed.
  EXPECT_EQ(modeOf("/etc/passwd"), "0644");

  // Beside the archive by default; an existing file is overwritten in place
  // and keeps its mode; a directory at a member's target stops the run.
  makeArchive(u, "arc/keep.tar", "tar([('arc/kept', R, b'new', 0o600), ('arc/inside', R, b'x'), ('later', R, b'l')])");
  // The archive carries mode 0600 for this member and the existing file has 0640; the latter has
  // to win. The archive is then moved to the home, so that its member arc/kept lands on this file
  // when no destination is given.
  put(u, "arc/kept", "old", 0640);
  ::rename((home + "/arc/keep.tar").c_str(), (home + "/keep.tar").c_str());
  auto beside = filesExtract(ctx, {.Account = u.name, .Path = "keep.tar"});
  ASSERT_FALSE(beside);
  EXPECT_THAT(said(beside.error()), HasSubstr("arc/inside"));
  EXPECT_EQ(testing::ReadFile(home + "/arc/kept"), "new");
  EXPECT_EQ(modeOf(home + "/arc/kept"), "0640");
  // The member after the one that failed was never reached, while "kept", which came before it,
  // has already been overwritten. An extraction that stops is not undone.
  EXPECT_EQ(modeOf(home + "/later"), "missing");
  // A destination that does not exist is made, even for an unsupported archive.
  put(u, "arc/odd.rar", "x");
  // The failure comes from the format, which is looked at only after the destination has been
  // made, with its missing parent.
  auto odd = filesExtract(ctx, {.Account = u.name, .Path = "arc/odd.rar", .To = "arc/new/deep"});
  ASSERT_FALSE(odd);
  EXPECT_EQ(modeOf(home + "/arc/new/deep"), "0755");
  // xz through the tool.
  makeArchive(u, "arc/t.tar", "tar([('xz.txt', R, b'xz')])");
  // xz replaces t.tar with t.tar.xz. The command runs as root, so the new file is given to the
  // account afterwards.
  ASSERT_FALSE(sys::RunQ("xz", {"-f", home + "/arc/t.tar"}));
  (void)!::chown((home + "/arc/t.tar.xz").c_str(), u.uid, u.uid);
  auto xz = filesExtract(ctx, {.Account = u.name, .Path = "arc/t.tar.xz", .To = "arc/xz"});
  ASSERT_TRUE(xz) << said(xz.error());
  EXPECT_EQ(xz->Message, "1 entries extracted into arc/xz (2 B)");
  EXPECT_EQ(testing::ReadFile(home + "/arc/xz/xz.txt"), "xz");
}

TEST_F(Worker, CompressAndRoundTrips) {
  const User& u = kOps;
  const std::string home = homeOf(u);
  dir(u, "rt");
  dir(u, "rt/site");
  dir(u, "rt/site/sub");
  put(u, "rt/site/index.html", "<p>hi</p>");
  // With site/sub/ in front the member name has 129 characters, more than the 100 of the classic
  // tar name field, so the writer must use an extended form and the readers must get the full name
  // back.
  put(u, "rt/site/sub/" + std::string(120, 'n'), std::string(5000, 'z'));
  put(u, "rt/a", "a");
  put(u, "rt/b", "bb");
  link(u, "rt/site/ln", "/etc/passwd");
  link(u, "rt/ln", "site");
  ::mkfifo((home + "/rt/site/fifo").c_str(), 0644);
  (void)!::chown((home + "/rt/site/fifo").c_str(), u.uid, u.uid);
  std::vector<std::string> warnings;
  opreg::Ctx ctx{.Log = [](const std::string&) {}, .Warn = [&](const std::string& l) { warnings.push_back(l); }};

  // Splitting at the commas leaves nothing but blanks, and empty parts do not count as paths.
  auto none = filesCompress(ctx, {.Account = u.name, .Paths = " , ,", .To = "rt/x.zip"});
  ASSERT_FALSE(none);
  EXPECT_EQ(said(none.error()), "parameter_required/paths: name at least one file or directory to put in the archive");
  auto exists = filesCompress(ctx, {.Account = u.name, .Paths = "rt/a", .To = "rt/site"});
  ASSERT_FALSE(exists);
  EXPECT_EQ(said(exists.error()), "already_exists/to: rt/site already exists");
  // An empty target means the home itself, which exists; the message shows its empty name before
  // "already exists".
  auto homeTo = filesCompress(ctx, {.Account = u.name, .Paths = "rt/a", .To = ""});
  ASSERT_FALSE(homeTo);
  EXPECT_EQ(said(homeTo.error()), "already_exists/to: " " already exists");
  auto link_only = filesCompress(ctx, {.Account = u.name, .Paths = "rt/ln", .To = "rt/ln.zip"});
  ASSERT_TRUE(link_only) << said(link_only.error());
  // The only source is a link, and links are skipped, so the archive is written with no entries.
  // That counts as success.
  EXPECT_EQ(link_only->Entries, 0);

  for (const char* format : {"zip", "tar.gz"}) {
    SCOPED_TRACE(format);
    // The archive is created inside the directory it packs. It must not appear in itself, which
    // the exact listings below check. It is deleted at the end of each round, or the second format
    // would find the first archive as one more file.
    const std::string to = std::string("rt/site/out.") + (std::string_view(format) == "zip" ? "zip" : "tgz");
    warnings.clear();
    auto r = filesCompress(ctx, {.Account = u.name, .Paths = "rt/site", .To = to, .Format = format});
    ASSERT_TRUE(r) << said(r.error());
    // Only regular files count: index.html and the long name. The directories are in the archive,
    // as the listing shows, but not in the number.
    EXPECT_EQ(r->Entries, 2);
    EXPECT_EQ(r->Message, base::Sprintf("%s written (2 entries, %s)", to, textfmt::humanBytes(r->Bytes)));
    EXPECT_EQ(warnings, (std::vector<std::string>{"skipped rt/site/fifo (not a regular file)",
                                                  "skipped the symbolic link rt/site/ln"}));
    EXPECT_EQ(modeOf(home + "/" + to), "0644");
    const std::string file = home + "/" + to, out = home + "/rt/unpacked-" + format;
    ::mkdir(out.c_str(), 0755);
    if (std::string_view(format) == "zip") {
      auto l = sys::Output("unzip", {"-Z1", file});
      ASSERT_FALSE(l.err) << l.text;
      EXPECT_EQ(l.text, "site/\nsite/index.html\nsite/sub/\nsite/sub/" + std::string(120, 'n'));
      ASSERT_FALSE(sys::RunQ("unzip", {"-q", file, "-d", out}));
    } else {
      auto l = sys::Output("tar", {"-tzf", file});
      ASSERT_FALSE(l.err) << l.text;
      // libarchive's tar writer ends a directory's name with "/".
      EXPECT_EQ(l.text, "site/\nsite/index.html\nsite/sub/\nsite/sub/" + std::string(120, 'n'));
      ASSERT_FALSE(sys::RunQ("tar", {"-xzf", file, "-C", out}));
    }
    // A second, independent reader for both formats: it recognises zip and tar.gz by content, so
    // one command serves both rounds.
    auto b = sys::Output("bsdtar", {"-tf", file});
    ASSERT_FALSE(b.err) << b.text;
    EXPECT_EQ(testing::ReadFile(out + "/site/sub/" + std::string(120, 'n')), std::string(5000, 'z'));
    EXPECT_EQ(testing::ReadFile(out + "/site/index.html"), "<p>hi</p>");
    ::unlink(file.c_str());
  }
  // Two files of the home keep their own names; a tar.gz named .zip is a tar.gz.
  auto two = filesCompress(ctx, {.Account = u.name, .Paths = "rt/a, rt/b", .To = "rt/two.zip", .Format = "tar.gz"});
  // The blank after the comma is trimmed. Members are named after the last part of each path, so
  // the listing shows a and b without rt/, and the given format wins over the .zip in the name.
  ASSERT_TRUE(two) << said(two.error());
  auto l = sys::Output("tar", {"-tzf", home + "/rt/two.zip"});
  EXPECT_EQ(l.text, "a\nb");
  // The archive is named as one of its own sources. The request must fail, and no unfinished file
  // may stay behind under that name.
  auto self = filesCompress(ctx, {.Account = u.name, .Paths = "rt/a,rt/self.zip", .To = "rt/self.zip"});
  ASSERT_FALSE(self);
  EXPECT_EQ(modeOf(home + "/rt/self.zip"), "missing");

  // Archives the tools write, extracted by us.
  ASSERT_FALSE(sys::RunQ("sh", {"-c", "cd " + home + "/rt && zip -qr tools.zip site/index.html site/sub && tar -czf "
                                          "tools.tar.gz site/index.html site/sub && chown " + u.name + " tools.*"}));
  for (const char* a : {"rt/tools.zip", "rt/tools.tar.gz"}) {
    SCOPED_TRACE(a);
    // Both archives hold the same files, so they are unpacked into separate directories, from-zip
    // and from-tar; otherwise the second run could pass on what the first one left.
    const std::string to = std::string("rt/from-") + (std::string_view(a).ends_with("zip") ? "zip" : "tar");
    auto r = filesExtract(ctx, {.Account = u.name, .Path = a, .To = to});
    ASSERT_TRUE(r) << said(r.error());
    EXPECT_EQ(r->Entries, 2);
    // 9 bytes of "<p>hi</p>" and 5000 of the long-named file. The entry for site/sub in these
    // archives adds neither to the bytes nor to the 2 entries.
    EXPECT_EQ(r->Bytes, 5009);
    EXPECT_EQ(testing::ReadFile(home + "/" + to + "/site/sub/" + std::string(120, 'n')), std::string(5000, 'z'));
  }
}

}  // namespace
}  // namespace kelvra::files
