// Test-only: what both files of the mail bed suite use (mail_bedtest.cpp,
// mail_conf_bedtest.cpp): programs run inside the bed, real Rspamd scans and
// its private places, and a mail node over the bed's MariaDB for the spam
// filter.
#pragma once

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "mail/mail_conf.hpp"
#include "mail/mailbox_ops_bed_testing.hpp"
#include "sys/account.hpp"
#include "sys/process.hpp"
#include "sys/render.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::mail {

inline sys::Completed run(const std::vector<std::string>& argv, const std::string& input = "") {
  return runInBed(argv, input);
}

inline std::string sh(const std::string& script) { return run({"sh", "-c", script}).out; }

struct Scan {
  std::string out;
  bool has(const std::string& s) const { return out.find(s) != std::string::npos; }
};

inline Scan scan(const std::vector<std::string>& flags, const std::string& message) {
  std::vector<std::string> argv = {"rspamc", "-h", "/run/kelvra-rspamd/scan.sock"};
  argv.insert(argv.end(), flags.begin(), flags.end());
  argv.push_back("symbols");
  sys::Completed r = run(argv, message);
  return Scan{r.out + r.errout};
}

// Rspamd's workers as the node renders them: the milter and the scanner on
// their sockets, in a directory only Rspamd's user and Postfix's group enter.
// With `ownSockets` (a test's own mount namespace, its own Rspamd) the
// directory is a tmpfs of the test's: the sockets of one test's Rspamd never
// meet another's.
inline bool writeRspamdWorkers(bool ownSockets = false) {
  if (ownSockets) {
    sys::Completed mnt = run({"sh", "-c", "mkdir -p /run/kelvra-rspamd && mount -t tmpfs tmpfs /run/kelvra-rspamd"});
    EXPECT_FALSE(mnt.err) << mnt.errout;
    if (mnt.err) return false;
  }
  for (const char* name : kRspamdWorkers) {
    auto text = sys::RenderTemplate("rspamd/" + std::string(name) + ".inc.tmpl", RspamdModulesData{});
    EXPECT_TRUE(text) << name;
    if (!text) return false;
    testing::WriteFile("/etc/rspamd/override.d/" + std::string(name) + ".inc", *text);
  }
  sys::Completed dir = run({"sh", "-c", "install -d /run/kelvra-rspamd && chown _rspamd:postfix /run/kelvra-rspamd && "
                                        "chmod 0750 /run/kelvra-rspamd"});
  EXPECT_FALSE(dir.err) << dir.errout;
  return !dir.err;
}

// The bed's own Rspamd as a test found it, put back when the object goes
// away (also when an assertion ended the test early): its local.d and
// override.d, the workers' socket directory, and whether Rspamd and Redis
// ran.
class RspamdAsFound {
 public:
  RspamdAsFound() {
    for (const char* unit : kUnits) active_.push_back(run({"systemctl", "is-active", "--quiet", unit}).err == nullptr);
    sys::Completed kept = run({"sh", "-c", "cd /etc/rspamd && cp -a " + std::string(kDirs) + " " + saved_.path() +
                                               "/ 2>/dev/null; test -e /run/kelvra-rspamd && touch " + saved_.path() +
                                               "/sockets; true"});
    EXPECT_FALSE(kept.err) << kept.errout;
  }
  ~RspamdAsFound() {
    const std::string s = saved_.path();
    sys::Completed back = run({"sh", "-c", "cd /etc/rspamd && rm -rf " + std::string(kDirs) + " && for d in " + kDirs +
                                               "; do if [ -e " + s + "/$d ]; then cp -a " + s + "/$d .; fi; done; " +
                                               "[ -e " + s + "/sockets ] || rm -rf /run/kelvra-rspamd"});
    EXPECT_FALSE(back.err) << back.errout;
    for (size_t i = 0; i < std::size(kUnits); i++)
      run({"systemctl", active_[i] ? "restart" : "stop", kUnits[i]});
  }
  RspamdAsFound(const RspamdAsFound&) = delete;
  RspamdAsFound& operator=(const RspamdAsFound&) = delete;

 private:
  static constexpr const char* kUnits[] = {"rspamd", "redis-server"};
  static constexpr const char* kDirs = "local.d override.d";
  testing::TempDir saved_;
  std::vector<bool> active_;
};

// A tmpfs over dir holding a copy of the named entries of the original (the
// distribution's files the daemon needs beside the ones under test), or of
// all of them for "."; in the caller's mount namespace. The bed's root is an
// overlay already, as deep as the kernel stacks them where the image lies on
// an overlay itself: a copy, not another overlay.
inline bool copyUnderTmpfs(const std::string& dir, const std::string& keep) {
  testing::TempDir saved;
  sys::Completed cp = run({"sh", "-c", "cd " + dir + " && cp -a " + keep + " " + saved.path() + "/"});
  EXPECT_FALSE(cp.err) << cp.errout;
  sys::Completed mnt = run({"mount", "-t", "tmpfs", "tmpfs", dir});
  EXPECT_FALSE(mnt.err) << mnt.errout;
  sys::Completed back = run({"sh", "-c", "cp -a " + saved.path() + "/. " + dir + "/"});
  EXPECT_FALSE(back.err) << back.errout;
  // The copy gave the directory the temporary one's mode (0700); the
  // daemons' unprivileged processes need the original one.
  sys::Completed mode = run({"chmod", "0755", dir});
  return !cp.err && !mnt.err && !back.err && !mode.err;
}

// In this test's own mount namespace: a copy of /etc/rspamd of its own (the
// node's worker files in it) and a tmpfs over /etc/kelvra.
inline bool mountRspamdPlaces() {
  sys::Completed dirs = run({"mkdir", "-p", "/etc/kelvra"});
  sys::Completed tmpfs = run({"mount", "-t", "tmpfs", "tmpfs", "/etc/kelvra"});
  return copyUnderTmpfs("/etc/rspamd", ".") && !dirs.err && !tmpfs.err && writeRspamdWorkers(true);
}

// copyUnderTmpfs in a mount namespace of the test's own.
inline bool privateDir(const std::string& dir, const std::string& keep) {
  EXPECT_EQ(::unshare(CLONE_NEWNS), 0);
  EXPECT_EQ(run({"mount", "--make-rprivate", "/"}).err, nullptr);
  return copyUnderTmpfs(dir, keep);
}

// The spam filter's node: the mail database in the bed's MariaDB, the mailboxes'
// owner bob, and a test-only valkey-cli (redis-cli) and systemctl on PATH.
class FilterNode {
 public:
  FilterNode() {
    ::chmod(root.path().c_str(), 0755);
    freshMariaDBMail();
    Exec("INSERT INTO domains (domain, account) VALUES ('shop.test','bob');");
    // A unix user for the mailboxes' owner, its home below this test's root.
    run({"useradd", "-M", "-d", paths::At("/home/bob"), "-s", "/usr/sbin/nologin", "bob"});
    auto ids = sys::userIDs("bob");
    EXPECT_TRUE(ids) << ids.error().Message();
    if (ids) bob = *ids;
    EXPECT_FALSE(base::MkdirAll(paths::At("/home/bob"), 0711));
    EXPECT_EQ(::chown(paths::At("/home/bob").c_str(), bob.uid, bob.gid), 0);
    // The test-only valkey-cli.
    bin = root.path() + "/test-bin";
    testing::WriteFile(bin + "/valkey-cli", "#!/bin/sh\nexec redis-cli \"$@\"\n");
    ::chmod((bin + "/valkey-cli").c_str(), 0755);
    testing::WriteFile(bin + "/systemctl", "#!/bin/sh\necho \"systemctl $*\" >> " + root.path() + "/systemctl.log\n");
    ::chmod((bin + "/systemctl").c_str(), 0755);
    oldPath = std::getenv("PATH") ? std::getenv("PATH") : "/usr/sbin:/usr/bin:/sbin:/bin";
    ::setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
  }
  ~FilterNode() { ::setenv("PATH", oldPath.c_str(), 1); }
  void Mailbox(const std::string& local, bool active, const std::string& spam = "1, 6, 'junk'") {
    Exec(base::Sprintf("INSERT INTO mailboxes (email, local_part, domain, account, password, home, uid, gid, active, "
                       "spam_enabled, spam_threshold, spam_action) VALUES ('%s@shop.test','%s','shop.test','bob','x',"
                       "'/home/bob/imap/shop.test/%s',%d,%d,%d,%s);",
                       local, local, local, bob.uid, bob.gid, active ? 1 : 0, spam));
  }
  void Rule(const std::string& local, const std::string& pattern, const std::string& kind) {
    Exec(base::Sprintf("INSERT INTO sender_rules (email, domain, account, kind, pattern) VALUES "
                       "('%s@shop.test','shop.test','bob','%s','%s');",
                       local, kind, pattern));
  }
  void Exec(const std::string& sql) { sqlExec(sql); }
  // Redis on 127.0.0.1:6379 of the test's network namespace, without persistence.
  void StartRedis() {
    sh(storeRedisCommand(">" + root.path() + "/redis.log 2>&1 &"));
    for (int i = 0; i < 100 && run({"redis-cli", "PING"}).out.find("PONG") == std::string::npos; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::string Redis(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"redis-cli"};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::string(base::ascii::TrimSpace(run(argv).out));
  }
  std::string Home(const std::string& local) { return paths::At("/home/bob/imap/shop.test/" + local); }

  testing::ScopedRoot root;
  sys::UnixIDs bob;
  std::string bin, oldPath;
};

inline std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

struct Stat {
  bool ok = false;
  uid_t uid = 0;
  mode_t mode = 0;
};
inline Stat lstatOf(const std::string& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return {};
  return {true, st.st_uid, st.st_mode};
}

}  // namespace kelvra::mail
