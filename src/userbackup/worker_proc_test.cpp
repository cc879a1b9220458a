// The launcher and the real worker as a test account: a user of a private
// copy of the user files, its home on a tmpfs in a private mount namespace
// (with /sys/fs/cgroup on a tmpfs too), so nothing reaches the machine's own
// files. This test program doubles as the worker: the launcher starts it as
// "<program> userbackup-worker". Remote destinations are rclone's own sftp
// server on loopback (Debian's rclone serves no ftp, so the ftp environment
// is compared exactly in transport_test). Small shell programs of the test
// stand in for the worker through the executable seam where the launcher's
// edges are tested.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include "homedoor/door.hpp"
#include "archive/extract.hpp"
#include "archive/restore_steps.hpp"
#include "archive/writer.hpp"
#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/json.hpp"
#include "nodelock/lock.hpp"
#include "base/paths_testing.hpp"
#include "opreg/failure.hpp"
#include "sys/process.hpp"
#include "sys/run.hpp"
#include "sys/systemd.hpp"
#include "testsupport/privnode.hpp"
#include "testsupport/loopback_server.hpp"
#include "testsupport/testsupport.hpp"
#include "textfmt/text.hpp"
#include "userbackup/backups.hpp"
#include "userbackup/create.hpp"
#include "userbackup/dest.hpp"
#include "base/paths.hpp"
#include "userbackup/launcher.hpp"
#include "state/errors.hpp"
#include "userbackup/restore.hpp"
#include "userbackup/worker.hpp"

extern char** environ;

namespace kelvra::userbackup {
namespace {

const bool servedAsWorker = [] {
  std::string cmdline = kelvra::testing::ReadFile("/proc/self/cmdline");
  size_t first = cmdline.find('\0');
  if (first == std::string::npos ||
      cmdline.compare(first + 1, std::string::npos, std::string("userbackup-worker\0", 18)))
    return false;
  paths::SetRootForTesting("");
  if (base::Error err = RunUserBackupWorker()) {
    std::string line = "kelvctl: " + err.Message() + "\n";
    (void)!::write(2, line.data(), line.size());
    ::_exit(1);
  }
  ::_exit(0);
}();

constexpr const char* kUser = "kvub01";
constexpr int kUID = 4401;
const std::string kHome = std::string("/home/") + kUser;
const std::string kScripts = "/home/kvscripts";

std::string said(const base::Error& err) {
  if (const auto* f = base::As<opreg::Failure>(err)) return f->Code + ": " + f->Message;
  return err ? err.Message() : "nil";
}

void put(const std::string& rel, const std::string& content, mode_t mode = 0644) {
  const std::string path = kHome + "/" + rel;
  kelvra::testing::WriteFile(path, content);
  ::chmod(path.c_str(), mode);
  for (std::string p = path; p.size() > kHome.size(); p = p.substr(0, p.rfind('/')))
    (void)!::chown(p.c_str(), kUID, kUID);
}

std::string sh(const std::string& script) {
  sys::Completed r = sys::Execute({.program = "sh", .args = {"-c", script}, .out = sys::Stream::Capture,
                                   .err = sys::Stream::Merge});
  return r.out;
}

using kelvra::testing::accepts;
using kelvra::testing::freePort;

// `rclone serve <proto>` on a loopback port over a directory of its own,
// until the object goes away.
class rcloneServer {
 public:
  rcloneServer(const std::string& proto, std::vector<std::string> extra, int port = 0)
      : port_(port ? port : freePort()) {
    ::mkdir(dir_.c_str(), 0755);
    std::vector<std::string> argv{"rclone", "serve", proto, "--addr", "127.0.0.1:" + std::to_string(port_)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(dir_);
    std::vector<char*> cargv;
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    EXPECT_EQ(posix_spawnp(&pid_, "rclone", &fa, nullptr, cargv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    for (int i = 0; i < 400 && !accepts(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_TRUE(accepts(port_)) << kelvra::testing::ReadFile(log_);
  }
  ~rcloneServer() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  int port() const { return port_; }
  std::string dir() const { return dir_; }

 private:
  int port_;
  std::string dir_ = "/home/kvserve-" + std::to_string(port_);
  std::string log_ = "/home/kvserve-" + std::to_string(port_) + ".log";
  pid_t pid_ = -1;
};

// A context that keeps what it was told.
struct recorder {
  std::vector<std::string> logs, warnings;
  std::mutex mu;
  opreg::Ctx ctx() {
    opreg::Ctx c;
    c.Actor = "root";
    c.Log = [this](const std::string& l) {
      std::lock_guard lock(mu);
      logs.push_back(l);
    };
    c.Warn = [this](const std::string& l) {
      std::lock_guard lock(mu);
      warnings.push_back(l);
    };
    return c;
  }
};

archive::AccountMeta metaOf() {
  archive::AccountMeta m;
  m.Format = std::string(archive::kMetaFormat);
  m.SchemaVersion = archive::kMetaSchemaVersion;
  m.CreatedAt = "2025-03-14T09:30:05Z";
  m.Producer = "kelvctl test";
  m.SourceNode = "node1.test";
  m.Account.Username = kUser;
  m.Account.Type = "user";
  m.Account.State = "active";
  m.Contents.Zones = 1;
  return m;
}

class WorkerProc : public ::testing::Test {
 protected:
  static inline bool entered = false;
  static inline std::string reason;

  static void SetUpTestSuite() {
    if (::geteuid() != 0) return;
    entered = kelvra::testing::EnterPrivateNode({"/sys/fs/cgroup"}, reason);
    if (!entered) return;
    kelvra::testing::WriteFile("/etc/passwd", kelvra::testing::ReadFile("/etc/passwd") +
                                          base::Sprintf("%s:x:%d:%d::%s:/bin/sh\n", kUser, kUID, kUID, kHome));
    kelvra::testing::WriteFile("/etc/group", kelvra::testing::ReadFile("/etc/group") + base::Sprintf("%s:x:%d:\n", kUser, kUID));
    ::chmod("/etc/passwd", 0644);
    ::chmod("/etc/group", 0644);
    ::mkdir(kScripts.c_str(), 0755);
    sh("mkdir -p /sys/fs/cgroup/kelvra.slice/kelvra-kvub01.slice");
  }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "real workers need root (a private mount namespace, another user)";
    ASSERT_TRUE(entered) << reason;
    sh("rm -rf " + kHome + " && mkdir -m 0700 " + kHome + " && chown " + kUser + ": " + kHome);
    setWorkerExecutableForTesting("");
  }
  void TearDown() override { setWorkerExecutableForTesting(""); }

  static state::Account account() { return state::Account{.Username = kUser}; }
  // The tests' rclone servers listen on loopback, which the node must allow.
  static void allowLoopbackDests() {
    kelvra::testing::WriteFile("/etc/kelvra/node.yaml",
                               "hostname: node1.test\nuser_backups:\n  allow_private_dests: true\n");
  }

  static workerControl control(std::string mode, std::string id = "") {
    return workerControl{.Mode = std::move(mode),
                         .Account = kUser,
                         .Home = kHome,
                         .ID = std::move(id),
                         .DestName = "local",
                         .DestType = "local",
                         .LocalDir = kHome + "/backups"};
  }

  // A small worker program of the test in the real worker's place.
  static void standIn(const std::string& name, const std::string& body) {
    const std::string path = kScripts + "/" + name;
    kelvra::testing::WriteFile(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    setWorkerExecutableForTesting(path);
  }

  // A gathered account: two entries from memory, a dump staged on disk.
  struct gathered {
    kelvra::testing::TempDir spool;
    archive::accountGather g;
    gathered() {
      g.Meta = metaOf();
      g.Generated["ssl/a/cert.pem"] = {.Bytes = "CERT\n"};
      g.Generated["cron/crontab"] = {.Bytes = "* * * * * true\n"};
      g.Generated["dns/alpha.zone"] = {.Bytes = "$ORIGIN alpha.\n"};
      const std::string dump = spool.path() + "/db.sql";
      kelvra::testing::WriteFile(dump, std::string(300000, 'd'));
      g.Generated["db/kvub01_app.sql"] = {.File = dump, .Size = 300000};
    }
  };

  static base::Result<workerResult> create(recorder& rec, const std::string& id, int64_t keep = 0,
                                           workerControl c = control("create")) {
    gathered ga;
    auto payload = payloadOf(ga.g);
    EXPECT_TRUE(payload);
    c.ID = id;
    c.Meta = ga.g.Meta;
    c.Files = payload->files;
    c.Keep = keep;
    opreg::Ctx ctx = rec.ctx();
    return runUserWorker(ctx, account(), c, payload->reader.get(), nullptr);
  }
  static base::Result<workerResult> run(recorder& rec, const workerControl& c, std::string* archive = nullptr) {
    opreg::Ctx ctx = rec.ctx();
    archiveSink sink;
    if (archive) sink = [archive](std::string_view s) -> base::Error {
        archive->append(s);
        return {};
      };
    return runUserWorker(ctx, account(), c, nullptr, sink);
  }
};

// ---- the launcher -----------------------------------------------------------------

TEST_F(WorkerProc, LauncherGivesTheWorkerItsIdentityAndProtocol) {
  standIn("ident.sh",
          "tr '\\0' '\\n' < /proc/$$/environ > $HOME/env.txt\n"
          "{ id -u; id -g; id -G; pwd; [ -p /dev/fd/3 ] && [ -p /dev/fd/4 ] && echo pipes; } > $HOME/id.txt\n"
          "echo $$ > $HOME/pid.txt\n"
          "cat <&3 > $HOME/ctl.json\n"
          "cat > $HOME/payload.bin\n"
          "cat /sys/fs/cgroup/kelvra.slice/kelvra-kvub01.slice/kelvra-userbackup/cgroup.procs > $HOME/cg.txt\n"
          "echo 'log: hello'; echo 'warn: rclone: careful' >&2; echo '' >&2; echo 'kelvctl: plain' >&2\n"
          "printf 'log: no newline' >&2\n"
          "printf '{\"removed\":[\"x.tar\"],\"warnings\":[\"w1\"]}\\n' >&4\n");
  ::setenv("KELVRA_LEAK_CHECK", "leaked", 1);
  gathered ga;
  auto payload = payloadOf(ga.g);
  ASSERT_TRUE(payload);
  ASSERT_EQ(payload->files.size(), 4u);
  EXPECT_EQ(base::ToJSON(payload->files),
            R"([{"name":"cron/crontab","mode":384,"size":15},{"name":"db/kvub01_app.sql","mode":384,"size":300000},)"
            R"({"name":"dns/alpha.zone","mode":420,"size":15},{"name":"ssl/a/cert.pem","mode":384,"size":5}])");
  workerControl c = control("create", "kvub01-1");
  c.Files = payload->files;
  recorder rec;
  opreg::Ctx ctx = rec.ctx();
  auto r = runUserWorker(ctx, account(), c, payload->reader.get(), nullptr);
  ::unsetenv("KELVRA_LEAK_CHECK");
  ASSERT_TRUE(r) << said(r.error());
  EXPECT_EQ(r->Removed, std::vector<std::string>{"x.tar"});
  EXPECT_EQ(r->Warnings, std::vector<std::string>{"w1"});

  EXPECT_EQ(kelvra::testing::ReadFile(kHome + "/env.txt"),
            "HOME=/home/kvub01\nUSER=kvub01\nPATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\n"
            "LANG=C.UTF-8\n");
  // uid, gid, the one supplementary group, the home; 3 and 4 are the pipes.
  EXPECT_EQ(kelvra::testing::ReadFile(kHome + "/id.txt"), "4401\n4401\n4401\n/home/kvub01\npipes\n");
  EXPECT_EQ(kelvra::testing::ReadFile(kHome + "/ctl.json"), base::ToJSON(c) + "\n");
  EXPECT_EQ(kelvra::testing::ReadFile(kHome + "/payload.bin"),
            "* * * * * true\n" + std::string(300000, 'd') + "$ORIGIN alpha.\nCERT\n");
  // The control group (a tmpfs here, which keeps what was written to it).
  EXPECT_EQ(kelvra::testing::ReadFile(kHome + "/cg.txt") + "\n", kelvra::testing::ReadFile(kHome + "/pid.txt"));
  std::lock_guard lock(rec.mu);
  EXPECT_EQ(rec.logs, (std::vector<std::string>{"kelvctl: plain", "no newline"}));
  EXPECT_EQ(rec.warnings, std::vector<std::string>{"warning: rclone: careful"});
}

TEST_F(WorkerProc, LauncherOutcomes) {
  struct Case {
    const char* what;
    const char* body;
    std::string want;  // "ok" or the error
  };
  const std::vector<Case> cases = {
      {"error in the result, exit 1",
       "printf '{\"error\":\"no backup \\\\\"x\\\\\" at destination local\"}\\n' >&4; exit 1\n",
       "backup_failed: no backup \"x\" at destination local"},
      {"nothing written, exit 0", "exit 0\n", "ok"},
      {"nothing written, exit 1", "exit 1\n", "the backup worker failed: exit status 1"},
      {"killed", "kill -9 $$\n", "the backup worker failed: signal: killed"},
      {"malformed result", "echo '{nope' >&4\n", "the backup worker returned nothing readable: "},
      {"a result of 2 MiB", "head -c 2097152 /dev/zero | tr '\\0' a >&4\n",
       "the backup worker returned nothing readable: the result document is larger than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    standIn("outcome.sh", c.body);
    recorder rec;
    auto r = run(rec, control("list"));
    if (c.want == "ok") {
      ASSERT_TRUE(r) << c.what << ": " << said(r.error());
      EXPECT_EQ(base::ToJSON(*r), "{}") << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_TRUE(said(r.error()).starts_with(c.want)) << c.what << ": " << said(r.error());
    }
  }
}

// The run's clock ends a worker that waits on its destination for ever,
// with what it started: past the deadline, and at once on a cancel.
TEST_F(WorkerProc, TheRunsClockEndsTheWorkerAndItsChildren) {
  standIn("stuck.sh", "sleep 300 & echo $! > $HOME/child.txt\nwait\n");
  struct Case {
    const char* what;
    bool cancel;
  } cases[] = {{"deadline", false}, {"cancel", true}};
  for (const Case& c : cases) {
    recorder rec;
    opreg::Ctx ctx = rec.ctx();
    auto [clock, stop] = c.cancel ? base::WithCancel(base::Context::Background())
                                  : base::WithTimeout(base::Context::Background(), base::Duration::Seconds(0.5));
    ctx.Clock = clock;
    std::thread canceller;
    if (c.cancel) canceller = std::thread([stop = stop] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        stop();
      });
    const auto t0 = std::chrono::steady_clock::now();
    auto r = runUserWorker(ctx, account(), control("list"), nullptr, nullptr);
    if (canceller.joinable()) canceller.join();
    stop();
    ASSERT_FALSE(r) << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20)) << c.what;
    const std::string written = kelvra::testing::ReadFile(kHome + "/child.txt");
    const std::string child(base::ascii::TrimSpace(written));
    ASSERT_FALSE(child.empty()) << c.what;
    const pid_t pid = std::stoi(child);
    for (int i = 0; i < 100 && ::kill(pid, 0) == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_NE(::kill(pid, 0), 0) << c.what << ": the worker's child outlived it";
    ::unlink((kHome + "/child.txt").c_str());
  }
}

// A backup has no bound on its whole time, only on its progress: a worker
// that reports progress (a byte on its standard output) runs well past the
// bound, one that reports none for the bound is stopped with its group.
TEST_F(WorkerProc, ABackupIsBoundedByItsProgressNotItsTime) {
  const base::Duration kept = fetchIdleBound();
  struct Restore {
    base::Duration kept;
    ~Restore() { fetchIdleBound() = kept; }
  } restore{kept};
  fetchIdleBound() = base::Duration(2 * base::Duration::Second);
  standIn("slow.sh", "cat >/dev/null; i=0; while [ $i -lt 30 ]; do printf .; sleep 0.2; i=$((i+1)); done\n");
  recorder rec;
  const auto started = std::chrono::steady_clock::now();
  auto r = create(rec, "kvub01-slow");
  ASSERT_TRUE(r) << said(r.error());
  EXPECT_GT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4)) << "it ran past the bound";
  standIn("stalled.sh", "cat >/dev/null; printf .; sleep 300 & exec sleep 300\n");
  r = create(rec, "kvub01-stalled");
  ASSERT_FALSE(r);
  EXPECT_EQ(said(r.error()), std::string("backup_failed: the backup worker of ") + kUser +
                                 " made no progress for 2s and was stopped");
  EXPECT_EQ(sh(std::string("sleep 0.5; ps -u ") + kUser + " -o stat=,comm= | grep -v '^Z' | grep -c sleep"), "0\n");
}

TEST_F(WorkerProc, LauncherRefusesAnAccountWithoutAUserBeforeStarting) {
  standIn("never.sh", "touch /home/kvscripts/ran\n");
  recorder rec;
  opreg::Ctx ctx = rec.ctx();
  auto r = runUserWorker(ctx, state::Account{.Username = "kvnouser"}, control("list"), nullptr, nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(said(r.error()).starts_with("unix user kvnouser not found")) << said(r.error());
  EXPECT_NE(::access((kScripts + "/ran").c_str(), F_OK), 0);
}

TEST_F(WorkerProc, WorkerStartedByHandRefuses) {
  auto self = sys::SelfExecutable();
  ASSERT_TRUE(self);
  sys::Completed r = sys::Execute({.program = *self, .args = {"userbackup-worker"}, .err = sys::Stream::Capture});
  EXPECT_TRUE(r.err);
  EXPECT_EQ(r.errout, "kelvctl: userbackup-worker is started by kelvctl, not by hand\n");
}

// ---- the real worker at a local destination ---------------------------------------

TEST_F(WorkerProc, CreateListFetchRemoveLocal) {
  put("site/index.html", "<h1>hi</h1>\n");
  put("site/empty", "");
  put("imap/INBOX/cur/1", "mail one\n");
  put("backups/old.txt", "not archived\n");
  put(".trash/junk", "junk\n");
  put(".kelvra/protected/shop.test/admin.htpasswd", "amy:$2y$10$x\n");
  ::symlink("site/index.html", (kHome + "/link").c_str());
  ::link((kHome + "/site/index.html").c_str(), (kHome + "/hard").c_str());

  recorder rec;
  auto r = create(rec, "kvub01-20250314T093005Z");
  ASSERT_TRUE(r) << said(r.error());
  ASSERT_TRUE(r->Backup);
  const std::string tarPath = kHome + "/backups/kvub01-20250314T093005Z.tar";
  const std::string jsonPath = kHome + "/backups/kvub01-20250314T093005Z.json";
  struct stat st{};
  ASSERT_EQ(::stat(tarPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(static_cast<int>(st.st_uid), kUID);
  ASSERT_EQ(::stat(jsonPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(static_cast<int>(st.st_uid), kUID);
  EXPECT_EQ(r->Backup->Bytes, static_cast<int64_t>(kelvra::testing::ReadFile(tarPath).size()));
  EXPECT_EQ(r->Backup->Contents.HomeFiles, 1);  // the empty file, the link and the second hard link do not count
  EXPECT_EQ(r->Backup->Contents.HomeBytes, 12);
  EXPECT_EQ(r->Backup->Contents.MailFiles, 1);
  EXPECT_EQ(r->Backup->Contents.Zones, 1);
  EXPECT_EQ(r->Backup->Producer, "kelvctl test");
  EXPECT_TRUE(r->Warnings.empty()) << r->Warnings[0];

  // GNU tar and bsdtar read it; meta.json first, then the payload in its
  // order, home without imap, backups, .trash and .kelvra, then mail.
  const std::string gnu = sh("tar -tf " + tarPath);
  EXPECT_EQ(gnu,
            "meta.json\ncron/crontab\ndb/kvub01_app.sql\ndns/alpha.zone\nssl/a/cert.pem\nhome/\nhome/hard\nhome/link\n"
            "home/site/\nhome/site/empty\nhome/site/index.html\nmail/\nmail/INBOX/\nmail/INBOX/cur/\n"
            "mail/INBOX/cur/1\n");
  EXPECT_EQ(sh("bsdtar -tf " + tarPath), gnu);
  EXPECT_EQ(sh("tar -xOf " + tarPath + " db/kvub01_app.sql | wc -c"), "300000\n");
  EXPECT_EQ(sh("tar -tvf " + tarPath + " dns/alpha.zone | cut -c1-10"), "-rw-r--r--\n");
  auto meta = archive::readArchiveMeta(tarPath);
  ASSERT_TRUE(meta) << said(meta.error());
  EXPECT_EQ(meta->Contents.HomeFiles, 1);
  EXPECT_EQ(meta->Contents.MailBytes, 9);
  const std::string sum = sh("sha256sum " + tarPath + " | cut -d' ' -f1");
  EXPECT_EQ(r->Backup->SHA256 + "\n", sum);
  workerBackup side;
  ASSERT_TRUE(base::UnmarshalJSON(kelvra::testing::ReadFile(jsonPath), side));
  EXPECT_EQ(base::ToJSON(side), base::ToJSON(*r->Backup));
  EXPECT_EQ(kelvra::testing::ReadFile(jsonPath), base::ToJSON(side, {.indent = 2}) + "\n");
  {
    std::lock_guard lock(rec.mu);
    EXPECT_EQ(rec.logs[0], "archiving 1 home files (12 B)") << rec.logs[0];
  }

  // The same id again fails and leaves the first archive as it was.
  recorder again;
  auto dup = create(again, "kvub01-20250314T093005Z");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(said(dup.error()).starts_with("backup_failed: open " + tarPath + ": file exists")) << said(dup.error());
  EXPECT_EQ(sh("sha256sum " + tarPath + " | cut -d' ' -f1"), sum);

  // With no_mail the maildirs stay out.
  workerControl nm = control("create");
  nm.NoMail = true;
  ASSERT_TRUE(create(rec, "kvub01-2", 0, nm));
  EXPECT_EQ(sh("tar -tf " + kHome + "/backups/kvub01-2.tar | grep -c ^mail"), "0\n");

  // A listing: ids in order, with their sidecars; a lone .json is no backup.
  put("backups/stray.json", "{}");
  put("backups/odd.tar", "x");
  auto list = run(rec, control("list"));
  ASSERT_TRUE(list) << said(list.error());
  ASSERT_EQ(list->Backups.size(), 3u);
  EXPECT_EQ(list->Backups[0].ID, "kvub01-2");
  EXPECT_EQ(list->Backups[1].ID, "kvub01-20250314T093005Z");
  EXPECT_EQ(list->Backups[1].SHA256, r->Backup->SHA256);
  EXPECT_EQ(base::ToJSON(list->Backups[2]), R"({"id":"odd","bytes":1,"contents":{"home_files":0,"home_bytes":0,)"
                                            R"("mail_files":0,"mail_bytes":0,"databases":0,"zones":0,"certificates":0}})");

  // Fetch whole and in part; a backup without sidecar is warned about.
  std::string got;
  auto f = run(rec, control("fetch", "kvub01-20250314T093005Z"), &got);
  ASSERT_TRUE(f) << said(f.error());
  EXPECT_EQ(got, kelvra::testing::ReadFile(tarPath));
  ASSERT_TRUE(f->Backup);
  EXPECT_EQ(f->Backup->SHA256, r->Backup->SHA256);
  got.clear();
  workerControl head = control("fetch", "kvub01-20250314T093005Z");
  head.HeadBytes = 262144;
  ASSERT_TRUE(run(rec, head, &got));
  EXPECT_EQ(got, kelvra::testing::ReadFile(tarPath).substr(0, 262144));
  got.clear();
  f = run(rec, control("fetch", "odd"), &got);
  ASSERT_TRUE(f) << said(f.error());
  EXPECT_EQ(got, "x");
  EXPECT_FALSE(f->Backup);
  EXPECT_EQ(f->Warnings, std::vector<std::string>{"this backup has no sidecar, so its checksum cannot be verified"});

  // Remove: both files; a lone sidecar; nothing at all.
  auto rm = run(rec, control("remove", "kvub01-2"));
  ASSERT_TRUE(rm) << said(rm.error());
  EXPECT_EQ(rm->Removed, (std::vector<std::string>{"kvub01-2.tar", "kvub01-2.json"}));
  rm = run(rec, control("remove", "stray"));
  ASSERT_TRUE(rm) << said(rm.error());
  EXPECT_EQ(rm->Removed, std::vector<std::string>{"stray.json"});
  rm = run(rec, control("remove", "gone"));
  ASSERT_FALSE(rm);
  EXPECT_EQ(said(rm.error()), "backup_failed: no backup \"gone\" at destination local");
  rm = run(rec, control("remove", "../kvub01"));
  ASSERT_FALSE(rm);
  EXPECT_EQ(said(rm.error()), "backup_failed: invalid backup id \"../kvub01\"");
}

TEST_F(WorkerProc, QuotaRoomRetentionAndAChangedHome) {
  put("big", std::string(4 << 20, 'b'));
  recorder rec;
  workerControl tight = control("create");
  tight.QuotaFreeBytes = 5 << 20;  // needs 4 MiB + payload, a tenth, and 1 MiB
  auto r = create(rec, "kvub01-a", 0, tight);
  ASSERT_FALSE(r);
  EXPECT_TRUE(said(r.error()).starts_with("backup_failed: a local backup needs about 5.7 MiB and only 5.0 MiB of the "
                                          "disk quota is free — remove an older backup"))
      << said(r.error());
  EXPECT_NE(::access((kHome + "/backups").c_str(), F_OK), 0);
  tight.QuotaFreeBytes = 6 << 20;
  ASSERT_TRUE(create(rec, "kvub01-a", 0, tight));

  ASSERT_TRUE(create(rec, "kvub01-b"));
  auto kept = create(rec, "kvub01-c", 2);
  ASSERT_TRUE(kept) << said(kept.error());
  EXPECT_EQ(kept->Removed, (std::vector<std::string>{"kvub01-a.tar", "kvub01-a.json"}));
  EXPECT_EQ(sh("ls " + kHome + "/backups"), "kvub01-b.json\nkvub01-b.tar\nkvub01-c.json\nkvub01-c.tar\n");
  {
    std::lock_guard lock(rec.mu);
    EXPECT_EQ(rec.logs.back(), "retention: removed kvub01-a");
  }

  // The newest by when they were made, not by name: a's record is a day
  // newer than b's and c's (b and c, made alike, go by id). Files named like
  // backups without a record are none: not kept in b's place, not removed.
  sh("rm -f " + kHome + "/backups/* && true");
  ASSERT_TRUE(create(rec, "kvub01-a"));
  ASSERT_TRUE(create(rec, "kvub01-b"));
  sh("sed -i 's/2025-03-14T09:30:05Z/2025-03-15T09:30:05Z/' " + kHome + "/backups/kvub01-a.json && cd " + kHome +
     "/backups && echo x > kvub01-zzz.tar && echo x > kvub01-29991231T235959Z.tar && chown " + kUser + ": *");
  auto byTime = create(rec, "kvub01-c", 2);
  ASSERT_TRUE(byTime) << said(byTime.error());
  EXPECT_EQ(byTime->Removed, (std::vector<std::string>{"kvub01-b.tar", "kvub01-b.json"}));
  EXPECT_EQ(sh("ls " + kHome + "/backups"),
            "kvub01-29991231T235959Z.tar\nkvub01-a.json\nkvub01-a.tar\nkvub01-c.json\nkvub01-c.tar\nkvub01-zzz.tar\n");

  // A file added between the count and the archiving: the backup succeeds
  // with a warning. The first payload entry comes from a FIFO that is fed
  // only once the archive file exists, that is after the count.
  gathered ga;
  const std::string fifo = ga.spool.path() + "/slow.sql";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ga.g.Generated["cron/crontab"] = {.File = fifo, .Size = 4};
  auto payload = payloadOf(ga.g);
  workerControl c = control("create", "kvub01-d");
  c.Meta = ga.g.Meta;
  c.Files = payload->files;
  std::thread feeder([&] {
    for (int i = 0; i < 500 && ::access((kHome + "/backups/kvub01-d.tar").c_str(), F_OK) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    put("late.txt", "late\n");
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    (void)!::write(fd, "cron", 4);
    ::close(fd);
  });
  opreg::Ctx ctx = rec.ctx();
  auto changed = runUserWorker(ctx, account(), c, payload->reader.get(), nullptr);
  feeder.join();
  ASSERT_TRUE(changed) << said(changed.error());
  EXPECT_EQ(changed->Warnings,
            std::vector<std::string>{"the home directory changed while it was being archived: meta.json claims 1 "
                                     "files (4.0 MiB), the archive holds 2 (4.0 MiB)"});
}

TEST_F(WorkerProc, AShortPayloadFailsAndLeavesNoArchive) {
  gathered ga;
  auto payload = payloadOf(ga.g);
  workerControl c = control("create", "kvub01-short");
  c.Meta = ga.g.Meta;
  c.Files = payload->files;
  c.Files.back().Size += 10;  // announces more than the payload holds
  recorder rec;
  opreg::Ctx ctx = rec.ctx();
  auto r = runUserWorker(ctx, account(), c, payload->reader.get(), nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(said(r.error()).starts_with("backup_failed: reading ssl/a/cert.pem from the node: unexpected EOF")) << said(r.error());
  EXPECT_EQ(sh("ls -A " + kHome + "/backups"), "");
}

// ---- the real worker through rclone -------------------------------------------------

struct remoteCase {
  std::string what;
  UserDest dest;
};

TEST_F(WorkerProc, RemoteDestinationsThroughRclone) {
  allowLoopbackDests();
  put("site/index.html", std::string(400000, 'i'));  // an archive larger than the fetched head
  const std::string keys = "/home/kvkeys";
  ::mkdir(keys.c_str(), 0700);
  ASSERT_EQ(sh("rm -f " + keys + "/* && ssh-keygen -q -t ed25519 -N '' -f " + keys + "/host && ssh-keygen -q -t "
               "ed25519 -N '' -f " + keys + "/client && echo ok"),
            "ok\n");
  rcloneServer sftp("sftp", {"--user", "bk", "--pass", "s3cret", "--key", keys + "/host", "--authorized-keys",
                             keys + "/client.pub"});
  const std::vector<remoteCase> cases = {
      {"sftp with a password",
       UserDest{.Name = "off", .Type = "sftp", .Host = "127.0.0.1", .Port = sftp.port(), .User = "bk",
                .Path = "/pw/", .Password = "s3cret"}},
      {"sftp with a key",
       UserDest{.Name = "off", .Type = "sftp", .Host = "127.0.0.1", .Port = sftp.port(), .User = "bk",
                .Path = "/key", .PrivateKey = kelvra::testing::ReadFile(keys + "/client")}},
  };
  for (const remoteCase& rc : cases) {
    SCOPED_TRACE(rc.what);
    const std::string served = sftp.dir() + rc.dest.remotePath();
    auto remote = [&](std::string mode, std::string id = "") {
      workerControl c = control(std::move(mode), std::move(id));
      c.DestName = rc.dest.Name;
      c.DestType = rc.dest.Type;
      c.LocalDir.clear();
      EXPECT_TRUE(attachTransport(c, rc.dest));
      return c;
    };
    recorder rec;
    // A directory that does not exist yet lists as empty.
    auto list = run(rec, remote("list"));
    ASSERT_TRUE(list) << said(list.error());
    EXPECT_TRUE(list->Backups.empty());

    auto made = create(rec, "kvub01-1", 0, remote("create"));
    ASSERT_TRUE(made) << said(made.error());
    ASSERT_TRUE(made->Backup);
    const std::string tar = kelvra::testing::ReadFile(served + "/kvub01-1.tar");
    EXPECT_EQ(static_cast<int64_t>(tar.size()), made->Backup->Bytes);
    EXPECT_EQ(sh("sha256sum " + served + "/kvub01-1.tar | cut -d' ' -f1"), made->Backup->SHA256 + "\n");
    EXPECT_EQ(sh("tar -tf " + served + "/kvub01-1.tar | head -1"), "meta.json\n");
    {
      std::lock_guard lock(rec.mu);
      EXPECT_NE(std::find(rec.logs.begin(), rec.logs.end(),
                          "uploaded kvub01-1.tar to off (" + textfmt::humanBytes(made->Backup->Bytes) + ")"),
                rec.logs.end());
    }
    ASSERT_TRUE(create(rec, "kvub01-2", 0, remote("create")));

    list = run(rec, remote("list"));
    ASSERT_TRUE(list) << said(list.error());
    ASSERT_EQ(list->Backups.size(), 2u);
    EXPECT_EQ(list->Backups[0].SHA256, made->Backup->SHA256);
    EXPECT_EQ(list->Backups[0].Bytes, made->Backup->Bytes);

    std::string got;
    workerControl head = remote("fetch", "kvub01-1");
    head.HeadBytes = 262144;
    auto f = run(rec, head, &got);
    ASSERT_TRUE(f) << said(f.error());
    EXPECT_EQ(got.size(), 262144u);
    EXPECT_EQ(got, tar.substr(0, 262144));
    ASSERT_TRUE(f->Backup);

    ::unlink((served + "/kvub01-2.json").c_str());
    got.clear();
    f = run(rec, remote("fetch", "kvub01-2"), &got);
    ASSERT_TRUE(f) << said(f.error());
    EXPECT_EQ(got, kelvra::testing::ReadFile(served + "/kvub01-2.tar"));
    EXPECT_EQ(f->Warnings, std::vector<std::string>{"this backup has no sidecar, so its checksum cannot be verified"});

    auto rm = run(rec, remote("remove", "kvub01-1"));
    ASSERT_TRUE(rm) << said(rm.error());
    EXPECT_EQ(rm->Removed, (std::vector<std::string>{"kvub01-1.tar", "kvub01-1.json"}));
    rm = run(rec, remote("remove", "kvub01-1"));
    ASSERT_FALSE(rm);
    EXPECT_TRUE(said(rm.error()).starts_with("backup_failed: rclone deletefile: ")) << said(rm.error());
  }

  // A wrong password fails the upload with rclone's own words relayed.
  UserDest wrong{.Name = "off", .Type = "sftp", .Host = "127.0.0.1", .Port = sftp.port(), .User = "bk",
                 .Path = "/pw", .Password = "wrong"};
  workerControl c = control("create");
  c.DestName = "off";
  c.DestType = "sftp";
  c.LocalDir.clear();
  ASSERT_TRUE(attachTransport(c, wrong));
  recorder rec;
  auto r = create(rec, "kvub01-9", 0, c);
  ASSERT_FALSE(r);
  EXPECT_TRUE(said(r.error()).find("uploading to off: exit status") != std::string::npos ||
              said(r.error()).find("write") != std::string::npos)
      << said(r.error());
  std::lock_guard lock(rec.mu);
  EXPECT_FALSE(rec.warnings.empty());
  if (!rec.warnings.empty()) { EXPECT_TRUE(rec.warnings[0].starts_with("warning: rclone: ")) << rec.warnings[0]; }
}

// The first transfer pins the server's host key; a server that later offers
// another one is refused before the worker starts, and rclone itself refuses
// a key outside the ones it was given.
TEST_F(WorkerProc, SftpHostKeyPinnedOnFirstUseAndAChangeRefused) {
  allowLoopbackDests();
  const std::string keys = "/home/kvpin";
  ::mkdir(keys.c_str(), 0700);
  ASSERT_EQ(sh("rm -f " + keys + "/* && ssh-keygen -q -t ed25519 -N '' -f " + keys + "/a && ssh-keygen -q -t ed25519 "
               "-N '' -f " + keys + "/b && echo ok"),
            "ok\n");
  auto fingerprint = [&](const std::string& k) { return sh("ssh-keygen -lf " + keys + "/" + k + ".pub | cut -d' ' -f2"); };
  const int port = freePort();
  const UserDest d{.Name = "pinned", .Type = "sftp", .Host = "127.0.0.1", .Port = port, .User = "bk", .Path = "/p",
                   .Password = "s3cret"};
  ASSERT_TRUE(newUserDestStore(kUser).Put(d));
  auto remote = [&](const UserDest& dest) {
    workerControl c = control("list");
    c.DestName = dest.Name;
    c.DestType = dest.Type;
    c.LocalDir.clear();
    return c;
  };
  workerControl first = remote(d);
  recorder rec;
  {
    rcloneServer a("sftp", {"--user", "bk", "--pass", "s3cret", "--key", keys + "/a"}, port);
    ASSERT_TRUE(attachTransport(first, d));
    EXPECT_TRUE(first.KnownHosts.starts_with("[127.0.0.1]:" + std::to_string(port) + " ssh-ed25519 "))
        << first.KnownHosts;
    EXPECT_EQ(hostKeyFingerprints(first.KnownHosts) + "\n", fingerprint("a"));
    auto listed = run(rec, first);
    ASSERT_TRUE(listed) << said(listed.error());
    ASSERT_TRUE(pinHostKey(kUser, d, first));
    auto stored = newUserDestStore(kUser).Get("pinned");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->HostKey, first.KnownHosts);
    // Still the same key: accepted.
    workerControl again = remote(*stored);
    EXPECT_TRUE(attachTransport(again, *stored));
  }
  rcloneServer b("sftp", {"--user", "bk", "--pass", "s3cret", "--key", keys + "/b"}, port);
  auto stored = newUserDestStore(kUser).Get("pinned");
  ASSERT_TRUE(stored);
  workerControl changed = remote(*stored);
  auto r = attachTransport(changed, *stored);
  ASSERT_FALSE(r);
  EXPECT_EQ(said(r.error()),
            "conflict: the SSH host key of 127.0.0.1 changed: it was " + fingerprint("a").substr(0, 50) +
                " and is now " + fingerprint("b").substr(0, 50) +
                "; if the server's key was changed on purpose, store the destination again (kelvctl userbackup dest "
                "add pinned ...) to accept the new one");
  auto refused = run(rec, first);  // the keys of the first run, against the other server
  ASSERT_FALSE(refused);
  EXPECT_NE(said(refused.error()).find("rclone lsjson: "), std::string::npos) << said(refused.error());
}

// The list and remove operations, through the gate and the worker.
TEST_F(WorkerProc, ListAndRemoveOperations) {
  kelvra::testing::WriteFile("/etc/kelvra/node.yaml", "hostname: node1.test\n");
  kelvra::testing::WriteFile(std::string("/etc/kelvra/accounts/") + kUser + ".yaml",
                             std::string("username: ") + kUser + "\nstate: active\n");
  recorder rec;
  opreg::Ctx ctx = rec.ctx();
  auto empty = userBackupList(ctx, {.Account = kUser});
  ASSERT_TRUE(empty) << said(empty.error());
  EXPECT_EQ(base::ToJSON(*empty), R"({"account":"kvub01","dest":"local","backups":[]})");
  ASSERT_TRUE(create(rec, "kvub01-20240101T000000Z"));
  ASSERT_TRUE(create(rec, "kvub01-20240301T000000Z"));
  auto list = userBackupList(ctx, {.Account = kUser, .Dest = "local"});
  ASSERT_TRUE(list) << said(list.error());
  ASSERT_EQ(list->Items.size(), 2u);
  EXPECT_EQ(list->Items[0].ID, "kvub01-20240301T000000Z");
  EXPECT_EQ(list->Items[0].Dest, "local");
  EXPECT_EQ(list->Items[0].Node, "node1.test");
  auto rm = userBackupRemove(ctx, {.Account = kUser, .ID = "kvub01-20240101T000000Z", .Dest = "local"});
  ASSERT_TRUE(rm) << said(rm.error());
  EXPECT_EQ(rm->Removed, (std::vector<std::string>{"kvub01-20240101T000000Z.tar", "kvub01-20240101T000000Z.json"}));
  EXPECT_EQ(rm->Location, "~/backups");
  auto again = userBackupRemove(ctx, {.Account = kUser, .ID = "kvub01-20240101T000000Z", .Dest = "local"});
  ASSERT_FALSE(again);
  EXPECT_EQ(said(again.error()), "backup_failed: no backup \"kvub01-20240101T000000Z\" at destination local");
  std::lock_guard lock(rec.mu);
  EXPECT_NE(std::find(rec.logs.begin(), rec.logs.end(), "removed kvub01-20240101T000000Z from local"), rec.logs.end());
}

// userbackup.create end to end: the node's gather, the worker as the
// account, the run in the ledger.
TEST_F(WorkerProc, CreateOperationGathersRunsAndRecords) {
  kelvra::testing::WriteFile("/etc/kelvra/node.yaml", "hostname: node1.test\n");
  kelvra::testing::WriteFile(std::string("/etc/kelvra/accounts/") + kUser + ".yaml",
                             std::string("username: ") + kUser + "\nstate: active\nbackup_package:\n  max_per_day: 1\n");
  ::unlink((std::string("/var/lib/kelvra/userbackup/") + kUser + ".yaml").c_str());
  put("site/index.html", "<h1>hi</h1>\n");
  recorder rec;
  opreg::Ctx ctx = rec.ctx();
  auto r = userBackupCreate(ctx, {.Account = kUser, .Dest = "local"});
  ASSERT_TRUE(r) << said(r.error());
  EXPECT_TRUE(r->Backup.ID.starts_with("kvub01-")) << r->Backup.ID;
  EXPECT_EQ(r->Backup.Contents.HomeFiles, 1);
  const std::string tar = kHome + "/backups/" + r->Backup.ID + ".tar";
  EXPECT_EQ(sh("tar -tf " + tar + " | head -1"), "meta.json\n");
  EXPECT_EQ(sh("sha256sum " + tar + " | cut -d' ' -f1"), r->Backup.SHA256 + "\n");
  auto st = LoadUserBackupState(kUser);
  ASSERT_TRUE(st);
  ASSERT_EQ(st->Runs.size(), 1u);
  EXPECT_EQ(st->Runs[0].ID, r->Backup.ID);
  EXPECT_EQ(st->Runs[0].Trigger, "manual");
  EXPECT_EQ(st->Runs[0].Bytes, r->Backup.Bytes);
  {
    std::lock_guard lock(rec.mu);
    EXPECT_NE(std::find(rec.logs.begin(), rec.logs.end(), "backing up kvub01 to local (~/backups), as the account user"),
              rec.logs.end());
  }
  // The package allows one a day.
  auto again = userBackupCreate(ctx, {.Account = kUser, .Dest = "local"});
  ASSERT_FALSE(again);
  EXPECT_TRUE(said(again.error()).starts_with("rate_limited: kvub01's package allows 1 backup(s) per day to local"))
      << said(again.error());
}

// ---- the customer restore -------------------------------------------------------

// The node's side of a restore: the worker fetches as the account, the node
// stages, checks the digest and removes the staging file on every way out.
class CustomerRestore : public WorkerProc {
 protected:
  void SetUp() override {
    WorkerProc::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    sh("umount " + kStaging + " 2>/dev/null; rm -rf " + kStaging);
    kelvra::testing::WriteFile("/etc/kelvra/node.yaml", "hostname: node1.test\n");
    kelvra::testing::WriteFile(std::string("/etc/kelvra/accounts/") + kUser + ".yaml",
                               std::string("username: ") + kUser + "\nstate: active\n");
    setStagingObserverForTesting([this](const std::string& path) {
      seen.push_back(path + " " + sh("stat -c '%s %a' " + path + " | tr -d '\\n'"));
    });
  }
  void TearDown() override {
    setStagingObserverForTesting(nullptr);
    sh("umount " + kStaging + " 2>/dev/null");
    WorkerProc::TearDown();
  }
  static base::Result<fetchedUserArchive> fetch(recorder& rec, const std::string& id, bool dryRun) {
    opreg::Ctx ctx = rec.ctx();
    return fetchUserArchive(ctx, account(), id, dryRun, UserDest{.Name = "local", .Type = "local"});
  }
  static std::string staged(const std::string& id) { return kStaging + "/" + kUser + "-" + id + ".tar"; }
  static std::string leftover() { return sh("ls -A " + kStaging + " 2>&1"); }

  inline static const std::string kStaging = "/var/lib/kelvra/restore";
  std::vector<std::string> seen;  // "<path> <size> <mode>" of each staging file removed
};

TEST_F(CustomerRestore, IdsThatLeaveTheDirectoryAreRefusedBeforeAWorkerStarts) {
  standIn("never.sh", "touch /home/kvscripts/ran\n");
  const struct {
    std::string id, want;
  } cases[] = {
      {"../x", "invalid_parameter: invalid backup id \"../x\""},
      {"a/b", "invalid_parameter: invalid backup id \"a/b\""},
      {"..", "invalid_parameter: invalid backup id \"..\""},
      {"a\\b", "invalid_parameter: invalid backup id \"a\\\\b\""},
      {"kvub01..tar", "invalid_parameter: invalid backup id \"kvub01..tar\""},
      {std::string("x\0y", 3), "invalid_parameter: invalid backup id \"x\\x00y\""},
      {"", "parameter_required: name the backup: --id <backup> (kelvctl userbackup list)"},
  };
  for (const auto& c : cases) {
    recorder rec;
    auto r = fetch(rec, c.id, false);
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(said(r.error()), c.want);
    EXPECT_EQ(base::As<opreg::Failure>(r.error())->Field, "id");
  }
  EXPECT_FALSE(std::filesystem::exists("/home/kvscripts/ran"));
  EXPECT_FALSE(std::filesystem::exists(kStaging));
}

TEST_F(CustomerRestore, TheFetchAgainstTheSidecarsDigest) {
  recorder rec;
  auto made = create(rec, "kvub01-1");
  ASSERT_TRUE(made) << said(made.error());
  const std::string tar = kelvra::testing::ReadFile(kHome + "/backups/kvub01-1.tar");
  ASSERT_GT(tar.size(), 262144u);
  // An earlier, interrupted fetch left a larger file of another mode.
  ::mkdir(kStaging.c_str(), 0700);
  kelvra::testing::WriteFile(staged("kvub01-1"), std::string(tar.size() + 5000, 'x'));
  ::chmod(staged("kvub01-1").c_str(), 0644);

  recorder whole;
  auto f = fetch(whole, "kvub01-1", false);
  ASSERT_TRUE(f) << said(f.error());
  EXPECT_EQ(f->Path, staged("kvub01-1"));
  EXPECT_EQ(f->Note, "");
  EXPECT_EQ(kelvra::testing::ReadFile(f->Path), tar);
  EXPECT_EQ(sh("stat -c %a " + kStaging + " " + f->Path), "700\n600\n");
  {
    std::lock_guard lock(whole.mu);
    EXPECT_EQ(whole.logs.front(), "fetching kvub01-1 from local");
    EXPECT_EQ(whole.logs.back(), "checksum verified (sha256 " + made->Backup->SHA256.substr(0, 16) + "…)");
  }
  f->Cleanup();
  EXPECT_EQ(leftover(), "");

  // A dry run brings the head alone and checks no digest.
  recorder dry;
  f = fetch(dry, "kvub01-1", true);
  ASSERT_TRUE(f) << said(f.error());
  EXPECT_EQ(kelvra::testing::ReadFile(f->Path), tar.substr(0, 262144));
  f->Cleanup();
  EXPECT_EQ(seen.back(), staged("kvub01-1") + " 262144 600");
  {
    std::lock_guard lock(dry.mu);
    EXPECT_EQ(dry.logs.back().find("checksum"), std::string::npos) << dry.logs.back();
  }

  // A sidecar whose digest differs: nothing is handed on, nothing is left.
  const std::string sidecar = kHome + "/backups/kvub01-1.json";
  std::string side = kelvra::testing::ReadFile(sidecar);
  const std::string forged = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  side.replace(side.find(made->Backup->SHA256), forged.size(), forged);
  kelvra::testing::WriteFile(sidecar, side);
  recorder bad;
  f = fetch(bad, "kvub01-1", false);
  ASSERT_FALSE(f);
  EXPECT_EQ(said(f.error()),
            "invalid_archive: the archive that came back from local does not match its recorded checksum (expected "
            "0011223344556677, got " + made->Backup->SHA256.substr(0, 16) +
                ") — it was damaged or replaced in transit");
  EXPECT_EQ(base::As<opreg::Failure>(f.error())->Field, "id");
  EXPECT_EQ(leftover(), "");

  // Without a sidecar: the worker's warning, and the note for the result.
  ::unlink(sidecar.c_str());
  recorder none;
  f = fetch(none, "kvub01-1", false);
  ASSERT_TRUE(f) << said(f.error());
  EXPECT_EQ(f->Note, "this backup carries no checksum, so only its format could be verified");
  f->Cleanup();
  std::lock_guard lock(none.mu);
  EXPECT_EQ(none.warnings,
            std::vector<std::string>{"warning: this backup has no sidecar, so its checksum cannot be verified"});
}

// The operation's dry run reads the whole archive, as the restore does, so
// that it makes the same checks of every entry before it plans.
TEST_F(CustomerRestore, TheOperationsDryRunReadsTheWholeArchive) {
  recorder rec;
  ASSERT_TRUE(create(rec, "kvub01-2"));
  opreg::Ctx ctx = rec.ctx();
  auto r = userBackupRestore(ctx, {.Account = kUser, .ID = "kvub01-2", .Dest = "local", .DryRun = true});
  ASSERT_TRUE(r) << said(r.error());
  EXPECT_EQ(r->Source, "kvub01-2 at local");
  EXPECT_TRUE(r->DryRun);
  EXPECT_TRUE(r->Existing);
  ASSERT_FALSE(r->Items.empty());
  EXPECT_EQ(r->Items.front().Kind, "account");
  EXPECT_EQ(seen, std::vector<std::string>{staged("kvub01-2") + " " +
                                           std::to_string(std::filesystem::file_size(kHome + "/backups/kvub01-2.tar")) +
                                           " 600"});
  EXPECT_EQ(leftover(), "");

  // A failing worker: the staging file goes too.
  auto missing = userBackupRestore(ctx, {.Account = kUser, .ID = "kvub01-9", .Dest = "local"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(said(missing.error()).starts_with("backup_failed: open /home/kvub01/backups/kvub01-9.tar: ")) << said(missing.error());
  EXPECT_EQ(leftover(), "");

  // An account removed from the node, its backups still there.
  ::unlink((std::string("/etc/kelvra/accounts/") + kUser + ".yaml").c_str());
  auto gone = userBackupRestore(ctx, {.Account = kUser, .ID = "kvub01-2", .Dest = "local"});
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), state::ErrNotFound)) << said(gone.error());
  EXPECT_EQ(gone.error().Message(), "account \"kvub01\" does not exist");
  EXPECT_TRUE(std::filesystem::exists(kHome + "/backups/kvub01-2.tar"));
}

// Her files go into her home beside the node write lock: while their
// placing is held, an administrator takes the node at once; a second
// restore of the same backup waits for the first, before its fetch; once
// the first lets go, both complete.
TEST_F(CustomerRestore, HerFilesArePlacedBesideTheNodeLock) {
  put("site/index.html", "from the backup\n");
  recorder made;
  ASSERT_TRUE(create(made, "kvub01-4"));
  put("site/index.html", "changed since\n");
  std::promise<void> placing, finish;
  std::shared_future<void> finished = finish.get_future().share();
  std::atomic<int> placings{0};
  archive::setHomePlacementHookForTesting([&] {
    if (placings.fetch_add(1) == 0) placing.set_value();
    finished.wait_for(std::chrono::seconds(20));
  });
  recorder first, second;
  base::Result<archive::AccountRestoreResult> r1 = base::Fail(base::New("not run")), r2 = r1;
  auto restore = [](recorder& rec, base::Result<archive::AccountRestoreResult>& out) {
    opreg::Ctx ctx = rec.ctx();
    out = userBackupRestore(ctx, {.Account = kUser, .ID = "kvub01-4", .Dest = "local", .NoDB = true});
  };
  std::thread one([&] { restore(first, r1); });
  const bool began = placing.get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  std::thread two([&] { restore(second, r2); });
  bool waited = false;
  auto admin = began ? nodelock::AcquireWait(paths::Tasks(), base::Duration(3 * base::Duration::Second),
                                             [&] { waited = true; })
                     : base::Result<std::unique_ptr<nodelock::Handle>>(base::Fail(base::New("no placing began")));
  if (admin) (*admin)->Release();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int placingsBeforeRelease = placings.load();
  size_t secondLogged = 0;
  {
    std::lock_guard lock(second.mu);
    secondLogged = second.logs.size();
  }
  finish.set_value();
  one.join();
  two.join();
  archive::setHomePlacementHookForTesting(nullptr);
  ASSERT_TRUE(admin) << said(admin.error());
  EXPECT_FALSE(waited) << "the placing held the node write lock";
  EXPECT_EQ(placingsBeforeRelease, 1);
  EXPECT_EQ(secondLogged, 0u) << "the second restore began its fetch beside the first";
  EXPECT_EQ(placings.load(), 2);
  EXPECT_EQ(leftover(), "");
  // The copy itself is rsync's, as the account; a machine without rsync
  // shows its absence in both results (the bed suites copy for real).
  if (!sys::LookPath("rsync")) {
    for (const auto* r : {&r1, &r2}) {
      ASSERT_FALSE(*r);
      EXPECT_NE(said(r->error()).find("\"rsync\": executable file not found"), std::string::npos)
          << said(r->error());
    }
    return;
  }
  ASSERT_TRUE(r1) << said(r1.error());
  ASSERT_TRUE(r2) << said(r2.error());
  auto restored = homedoor::ReadIn(kHome, "site/index.html");
  ASSERT_TRUE(restored) << said(restored.error());
  EXPECT_EQ(*restored, "from the backup\n");
}

// A fetch whose worker sends nothing (she stopped it, or her destination
// went quiet) ends at its idle bound with the worker's whole group, saying
// so, and leaves nothing.
TEST_F(CustomerRestore, AFetchThatSendsNothingEndsAtItsIdleBound) {
  standIn("stalled.sh", "sleep 300 & exec sleep 300\n");
  const base::Duration kept = fetchIdleBound();
  fetchIdleBound() = base::Duration(base::Duration::Second);
  recorder rec;
  const auto started = std::chrono::steady_clock::now();
  auto f = fetch(rec, "kvub01-3", false);
  fetchIdleBound() = kept;
  ASSERT_FALSE(f);
  EXPECT_EQ(said(f.error()), std::string("backup_failed: the backup worker of ") + kUser +
                                 " sent nothing for 1s and was stopped");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_EQ(sh(std::string("sleep 0.5; ps -u ") + kUser + " -o stat=,comm= | grep -v '^Z' | grep -c sleep"), "0\n")
      << "her worker's group outlived it: " << sh(std::string("ps -o pid,ppid,pgid,stat,args -u ") + kUser);
  EXPECT_EQ(leftover(), "");
}

// Her restore's fetch runs at the pace of her destination, beside the node
// write lock, under her account's lock: held from the fetch on, so her
// account is not removed while it fetches, and a second restore of hers
// waits before its fetch begins. A cancel ends both, and nothing is left.
TEST_F(CustomerRestore, HerFetchHoldsHerAccountsLock) {
  standIn("stalled.sh", "touch $HOME/fetching\nexec sleep 300\n");
  const std::string dir = archive::accountStagingDir(kUser);
  ASSERT_FALSE(archive::makeStaging(dir));
  auto [clock, stop] = base::WithCancel(base::Context::Background());
  recorder first, second;
  base::Result<archive::AccountRestoreResult> r1 = base::Fail(base::New("not run")), r2 = r1;
  auto restore = [&clock](recorder& rec, base::Result<archive::AccountRestoreResult>& out) {
    opreg::Ctx ctx = rec.ctx();
    ctx.Clock = clock;
    out = userBackupRestore(ctx, {.Account = kUser, .ID = "kvub01-5", .Dest = "local"});
  };
  std::thread one([&] { restore(first, r1); });
  bool fetching = false;
  for (int i = 0; i < 500 && !(fetching = std::filesystem::exists(kHome + "/fetching")); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::thread two([&] { restore(second, r2); });
  const int fd = ::open((dir + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  const bool herLockHeld = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  if (fd >= 0) ::close(fd);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  size_t secondLogged = 0;
  {
    std::lock_guard lock(second.mu);
    secondLogged = second.logs.size();
  }
  stop();
  one.join();
  two.join();
  ::unlink((kHome + "/fetching").c_str());
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(fetching) << "the fetch never began";
  EXPECT_TRUE(herLockHeld) << "her account's lock was free during the fetch";
  EXPECT_EQ(secondLogged, 0u) << "the second restore began its fetch beside the first";
  EXPECT_FALSE(r1);
  EXPECT_FALSE(r2);
  EXPECT_EQ(leftover(), "");
}

// The destination is the account's to shape: a stream without end is
// stopped at the size this node recorded for the backup, or, for a backup
// its ledger does not know, once the staging filesystem's free space would
// fall below the restore headroom; a dry run at the head it reads. The
// staging file goes each time. A small backup fits even where the
// filesystem is nearly full.
TEST_F(CustomerRestore, TheStagingBound) {
  recorder rec;
  auto made = create(rec, "kvub01-3");
  ASSERT_TRUE(made && made->Backup) << (made ? "no backup record" : said(made.error()));
  // The run ledger, as the create operation leaves it.
  UserBackupState ledger;
  ledger.Runs.push_back({.ID = "kvub01-3", .Dest = "local", .At = "2026-12-19T00:00:00Z", .Bytes = made->Backup->Bytes});
  ASSERT_TRUE(ledger.Save(kUser));
  ASSERT_EQ(sh("mkdir -p " + kStaging + " && mount -t tmpfs -o size=8m,mode=0700 tmpfs " + kStaging + " && echo ok"),
            "ok\n");
  recorder fits;
  auto small = fetch(fits, "kvub01-3", false);
  ASSERT_TRUE(small) << said(small.error());
  small->Cleanup();

  standIn("endless.sh", "exec cat /dev/zero\n");
  {
    recorder endless;
    auto f = fetch(endless, "kvub01-3", false);
    ASSERT_FALSE(f);
    const std::string msg = said(f.error());
    EXPECT_TRUE(msg.starts_with("the fetch of kvub01-3 from local was stopped after ")) << msg;
    EXPECT_NE(msg.find(": local sent more than the "), std::string::npos) << msg;
    EXPECT_TRUE(msg.ends_with(" this backup was when it was made")) << msg;
    EXPECT_EQ(leftover(), "");
  }
  // A dry run takes its head, whatever room is left.
  {
    recorder head;
    auto f = fetch(head, "kvub01-3", true);
    ASSERT_TRUE(f) << said(f.error());
    EXPECT_EQ(std::filesystem::file_size(f->Path), static_cast<uintmax_t>(kDryRunHeadBytes));
    f->Cleanup();
  }

  // Unknown to the ledger: 1100 MiB with 1 GiB kept free stops the endless
  // stream after about 75 MiB; a tmpfs of 8 MiB before the first byte.
  ::unlink((std::string("/var/lib/kelvra/userbackup/") + kUser + ".yaml").c_str());
  const struct {
    const char* size;
    const char* after;  // the start of the amount it stopped after
  } cases[] = {{"1100m", "7"}, {"8m", "0 B"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    ASSERT_EQ(sh(std::string("mount -o remount,size=") + c.size + " " + kStaging + " && echo ok"), "ok\n");
    recorder endless;
    const auto started = std::chrono::steady_clock::now();
    auto f = fetch(endless, "kvub01-3", false);
    ASSERT_FALSE(f);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
    const std::string msg = said(f.error());
    EXPECT_TRUE(msg.starts_with(std::string("the fetch of kvub01-3 from local was stopped after ") + c.after)) << msg;
    EXPECT_NE(msg.find(": " + kStaging + " has "), std::string::npos) << msg;
    EXPECT_NE(msg.find(" free, and a restore keeps a twentieth of the filesystem (at least 1 GiB) free"),
              std::string::npos)
        << msg;
    EXPECT_EQ(leftover(), "");
    EXPECT_EQ(sh("df --output=used -B1 " + kStaging + " | tail -1 | tr -d ' '"), "0\n");
  }
}

}  // namespace
}  // namespace kelvra::userbackup
