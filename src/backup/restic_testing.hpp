// Test-only: a REST repository server on loopback (rclone's "serve restic",
// which speaks restic's REST protocol) over a directory of its own, and a
// node whose backup section points at it. The server runs until the object
// is destroyed.
//
// A repository the program makes on such a server opens in milliseconds:
// right after its `restic init`, the key files are rewritten with low scrypt
// parameters (testsupport/restic_key.hpp), so the test's later restic runs
// skip the half CPU-second of key derivation at the parameters restic
// calibrated. The repository, its master key and password stay the same.
#pragma once

#include <arpa/inet.h>
#include <crypt.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backup/restic.hpp"
#include "backup/secrets.hpp"
#include "base/paths.hpp"
#include "opreg/ctx.hpp"
#include "opreg/failure.hpp"
#include "state/node.hpp"
#include "sys/process.hpp"
#include "sys/run.hpp"
#include "testsupport/loopback_server.hpp"
#include "testsupport/restic_key.hpp"
#include "testsupport/testsupport.hpp"

extern char** environ;

namespace kelvra::backup::testing {

// "code/field: message" of a failure, "plain: message" of another error.
inline std::string codeOf(const base::Error& err) {
  auto f = base::As<opreg::Failure>(err);
  return f ? f->Code + "/" + f->Field + ": " + f->Message : "plain: " + err.Message();
}

using kelvra::testing::accepts;
using kelvra::testing::freePort;

// The directories of the live servers by port.
inline std::mutex restDirsMu;
inline std::map<int, std::string> restDirs;

// The directory of a "rest:http(s)://[login@]127.0.0.1:<port>/<path>/"
// repository on a live server; empty for any other.
inline std::string restRepoDir(std::string_view repo) {
  if (!repo.starts_with("rest:")) return "";
  repo.remove_prefix(5);
  for (std::string_view scheme : {"http://", "https://"})
    if (repo.starts_with(scheme)) repo.remove_prefix(scheme.size());
  const size_t slash = repo.find('/');
  if (slash == std::string_view::npos) return "";
  std::string_view host = repo.substr(0, slash), path = repo.substr(slash + 1);
  if (const size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  while (path.ends_with('/')) path.remove_suffix(1);
  if (!host.starts_with("127.0.0.1:") || path.empty() || path.find("..") != std::string_view::npos) return "";
  const int port = std::atoi(std::string(host.substr(10)).c_str());
  std::lock_guard lock(restDirsMu);
  auto it = restDirs.find(port);
  return it == restDirs.end() ? "" : it->second + "/" + std::string(path);
}

// The program's hook after a `restic init`: a repository on a live server
// gets cheap key files.
inline void rekeyMadeRepository(const std::vector<std::string>& env) {
  std::string repo, password;
  for (const std::string& kv : env) {
    if (kv.starts_with("RESTIC_REPOSITORY=")) repo = kv.substr(18);
    if (kv.starts_with("RESTIC_PASSWORD=")) password = kv.substr(16);
  }
  const std::string dir = restRepoDir(repo);
  if (dir.empty() || password.empty()) return;
  if (base::Error err = kelvra::testing::RekeyResticRepository(dir, password))
    ADD_FAILURE() << "cannot give " << dir << " cheap keys: " << err.Message();
}

// A write lease on a file, held while this lives: another's open of it
// waits until the lease is given up (or the kernel takes it, after
// /proc/sys/fs/lease-break-time). The break is told by SIGIO, ignored
// meanwhile.
class HeldLease {
 public:
  explicit HeldLease(const std::string& path) {
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGIO, &ignore, &was_);
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0 || ::fcntl(fd_, F_SETLEASE, F_WRLCK) != 0)
      ADD_FAILURE() << "cannot take a lease on " << path << ": " << std::strerror(errno);
  }
  HeldLease(const HeldLease&) = delete;
  HeldLease& operator=(const HeldLease&) = delete;
  ~HeldLease() {
    if (fd_ >= 0) ::close(fd_);
    ::sigaction(SIGIO, &was_, nullptr);
  }

 private:
  int fd_ = -1;
  struct sigaction was_ {};
};

class RestServer {
 public:
  // `extra`: further options of "rclone serve restic" (--append-only,
  // --htpasswd FILE, --cert FILE --key FILE).
  explicit RestServer(std::vector<std::string> extra = {}) : port_(freePort()) {
    std::vector<std::string> argv{"rclone", "serve", "restic", "--addr", "127.0.0.1:" + std::to_string(port_)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(dir_.path());
    std::vector<char*> cargv;
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string log = dir_.path() + "/.rclone.log";
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (posix_spawnp(&pid_, "rclone", &fa, nullptr, cargv.data(), environ) != 0)
      throw std::runtime_error("cannot start rclone");
    posix_spawn_file_actions_destroy(&fa);
    for (int i = 0; i < 200 && !accepts(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    if (!accepts(port_)) throw std::runtime_error("rclone serve restic did not come up: " + kelvra::testing::ReadFile(log));
    static std::once_flag hooked;
    std::call_once(hooked, [] { SetRepositoryMadeHookForTesting(rekeyMadeRepository); });
    std::lock_guard lock(restDirsMu);
    restDirs[port_] = dir_.path();
  }
  ~RestServer() {
    {
      std::lock_guard lock(restDirsMu);
      restDirs.erase(port_);
    }
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string endpoint(const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_);
  }
  // The directory it serves: one repository per subdirectory.
  const std::string& dir() const { return dir_.path(); }

 private:
  kelvra::testing::TempDir dir_;
  int port_;
  pid_t pid_ = -1;
};

// The password of the repositories backupNode points at.
inline constexpr const char* kNodeRepoPassword = "correct horse";

// A copy of one `restic init` this process made, its key given cheap
// parameters, at `dir` (which must not be there yet), opened by `password`
// alone: what a test whose repository is a fixture rather than its subject
// starts from, instead of an init of its own at the parameters restic
// calibrated. Each copy has the template's id and master key; every test
// keeps a cache of its own, in its own root.
inline void copyTemplateRepository(const std::string& dir, const std::string& password = kNodeRepoPassword) {
  static kelvra::testing::TempDir templ;
  static const std::string made = [] {
    const std::string repo = templ.path() + "/repo";
    sys::Command init{.program = "restic", .args = {"-q", "--no-cache", "-r", repo, "init"},
                      .env = sys::MergeEnv(sys::Environ(), {std::string("RESTIC_PASSWORD=") + kNodeRepoPassword})};
    if (base::Error err = sys::Execute(init).err) return "restic init: " + err.Message();
    if (base::Error err = kelvra::testing::RekeyResticRepository(repo, kNodeRepoPassword)) return err.Message();
    return std::string();
  }();
  ASSERT_EQ(made, "") << "cannot make the template repository";
  ASSERT_FALSE(std::filesystem::exists(dir)) << dir << " is there already";
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(dir).parent_path(), ec);
  std::filesystem::copy(templ.path() + "/repo", dir, std::filesystem::copy_options::recursive, ec);
  ASSERT_FALSE(ec) << "cannot copy the template repository to " << dir << ": " << ec.message();
  if (password == kNodeRepoPassword) return;
  // Another password: a key of its own for the master key, the template's removed.
  auto keys = kelvra::testing::ResticKeys(dir);
  ASSERT_TRUE(keys) << keys.error().Message();
  base::Error err = kelvra::testing::AddResticKey(dir, kNodeRepoPassword, password);
  ASSERT_FALSE(err) << err.Message();
  for (const kelvra::testing::ResticKeyFile& k : *keys) {
    std::filesystem::remove(dir + "/keys/" + k.name, ec);
    ASSERT_FALSE(ec) << "cannot remove the template's key " << k.name << ": " << ec.message();
  }
}

// The same as b.Repo on `server`, with the password backupNode writes: the
// program's own init then finds it.
inline void seedRepository(const RestServer& server, const state::BackupConfig& b) {
  copyTemplateRepository(server.dir() + "/" + b.Repo);
}

// A test CA and a server certificate for 127.0.0.1 signed by it (P-256,
// two days), made with openssl in a directory of their own.
struct TestTLS {
  kelvra::testing::TempDir dir;
  std::string ca = dir.path() + "/ca.pem", cert = dir.path() + "/srv.pem", key = dir.path() + "/srv.key";
  TestTLS() {
    const std::string d = dir.path();
    base::Error err = sys::RunQ("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                            "-nodes", "-days", "2", "-subj", "/CN=Test CA", "-keyout", d + "/ca.key",
                                            "-out", ca});
    kelvra::testing::WriteFile(d + "/ext", "subjectAltName=IP:127.0.0.1\n");
    if (!err)
      err = sys::RunQ("openssl", {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj",
                                  "/CN=127.0.0.1", "-keyout", key, "-out", d + "/srv.csr"});
    if (!err)
      err = sys::RunQ("openssl", {"x509", "-req", "-in", d + "/srv.csr", "-CA", ca, "-CAkey", d + "/ca.key",
                                  "-CAcreateserial", "-days", "2", "-extfile", d + "/ext", "-out", cert});
    if (err) throw std::runtime_error(err.Message());
  }
};

// A login file of one bcrypt line for a REST server, written to `path`.
inline void writeHtpasswd(const std::string& path, const std::string& user, const std::string& password) {
  char salt[64];
  struct crypt_data data{};
  if (!crypt_gensalt_rn("$2y$", 4, nullptr, 0, salt, sizeof salt)) throw std::runtime_error("crypt_gensalt");
  kelvra::testing::WriteFile(path, user + ":" + crypt_r(password.c_str(), salt, &data) + "\n");
}

// node.yaml with the backup role and this backup section, and a secrets
// file holding the repository password.
inline void backupNode(const state::BackupConfig& b, std::vector<std::string> roles = {"web", "backup"}) {
  state::NodeState n{.Hostname = "web1.example.com", .Roles = std::move(roles)};
  n.Backup = b;
  if (!n.Save()) throw std::runtime_error("cannot save node.yaml");
  if (writeBackupEnv({{"RESTIC_PASSWORD", kNodeRepoPassword}}, true)) throw std::runtime_error("cannot write backup.env");
}

// One REST server for a suite, one repository per test named after it, the
// node pointing at it in a root of its own, and the operation log collected.
class RestRepoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = new RestServer(); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    b = {.Target = "rest", .Endpoint = server->endpoint(),
         .Repo = ::testing::UnitTest::GetInstance()->current_test_info()->name()};
    backupNode(b);
    ctx.Log = [this](const std::string& l) { logs += l + "\n"; };
    ctx.Warn = [this](const std::string& l) { logs += l + "\n"; };
  }

  // The test's repository where it is a fixture, not the subject: a copy
  // (seedRepository) that ensureRepo then finds.
  void seed() { seedRepository(*server, b); }
  bool seeded() const { return std::filesystem::exists(server->dir() + "/" + b.Repo); }

  inline static RestServer* server = nullptr;
  kelvra::testing::ScopedRoot root;
  state::BackupConfig b;
  opreg::Ctx ctx;
  std::string logs;
};

// A restic that holds a lock on the repository while it waits for input
// that is never written: `restic backup --stdin` a shared one, `restic key
// passwd` (waiting for the new password) an exclusive one.
class LockHolder {
 public:
  LockHolder(const state::BackupConfig& b, const std::string& locks,
             std::vector<std::string> args = {"backup", "--stdin"}) {
    int fds[2];
    ::pipe2(fds, O_CLOEXEC);
    in_ = fds[0];
    feed_ = fds[1];
    thread_ = std::thread([this, b, args] {
      sys::Command c{.program = "restic", .args = resticArgs(b, args), .env = resticEnv(b).value()};
      c.input_fd = in_;
      c.started = [this](pid_t pid) { pid_ = pid; };
      sys::Execute(c);
    });
    // Restic derives its key before it locks, which takes seconds on a busy
    // machine: the bound only stops a restic that never locks. A lock file
    // that is there may still be half written, and restic passes over a lock
    // it cannot read: the holder has its lock once the lock reads back.
    for (int i = 0; i < 2400 && (pid_ <= 0 || !holds(b, locks)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ~LockHolder() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::kill(pid_, SIGCONT);
    }
    thread_.join();
    ::close(in_);
    ::close(feed_);
  }
  void signal(int sig) { ::kill(pid_, sig); }
  void kill() {
    ::kill(pid_, SIGKILL);
    thread_.join();
    thread_ = std::thread([] {});
    pid_ = -1;
  }

 private:
  static bool holds(const state::BackupConfig& b, const std::string& locks) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(locks, ec))
      if (!restic(b, {"cat", "lock", e.path().filename().string(), "--no-lock"}).err) return true;
    return false;
  }

  int in_ = -1, feed_ = -1;
  std::atomic<pid_t> pid_{-1};
  std::thread thread_;
};

// What follows a restic command line in a shell script so that a delete
// refused by an append-only server ends soon: the command runs in the
// background with its standard error in errFile until the server's first
// refusal shows there (restic 0.14 tries a refused delete again for about
// 44 s before it gives up), then an interrupt ends it, which also takes its
// lock away. The script exits with restic's status and prints errFile on
// its standard error; a restic that ends by itself first is waited for.
inline std::string untilRefused(const std::string& errFile) {
  return " 2>" + errFile + " & p=$!; for i in $(seq 300); do grep -q 'server response: 403' " + errFile +
         " && break; kill -0 $p 2>/dev/null || break; sleep 0.1; done; kill -INT $p 2>/dev/null; wait $p; s=$?; "
         "cat " + errFile + " >&2; exit $s";
}

// What restic said when an append-only server refused the removal of the
// snapshot (its id or a prefix of at least 8 characters).
inline void expectRefusedRemoval(const std::string& err, const std::string& snapshot) {
  EXPECT_NE(err.find("Remove(<snapshot/" + snapshot.substr(0, 8)), std::string::npos) << err;
  EXPECT_NE(err.find(") returned error, retrying after "), std::string::npos) << err;
  EXPECT_NE(err.find("blob not removed, server response: 403 Forbidden (403)"), std::string::npos) << err;
}

}  // namespace kelvra::backup::testing
