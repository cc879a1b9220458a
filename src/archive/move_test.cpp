// Moves without daemons: the staging directory's cleanup and its refusal
// of a link, the archive names an import accepts, the scope checks of an
// import, the digest, and node.rtt against loopback ports of this test.
#include "archive/move.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "archive/archive_testing.hpp"
#include "archive/written.hpp"
#include "backup/restic_testing.hpp"
#include "base/paths.hpp"
#include "state/node.hpp"
#include "testsupport/child.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::archive {
namespace {

using backup::testing::codeOf;
using kelvra::testing::WriteFile;
namespace fs = std::filesystem;

// The saved node carries web and db but not mail, so tests that want a role_missing refusal ask
// for mail, and those that must get past the role check ask for web or db.
class Move : public ::testing::Test {
 protected:
  void SetUp() override {
    state::NodeState node{.Hostname = "web2.test", .Roles = {"web", "db"}};
    ASSERT_TRUE(node.Save());
  }
  // An archive of alice's with the scope of `role` (none: a whole account).
  std::string archive(const std::string& role) {
    // The tar holds a single entry, meta.json, and is named after the role: "db" gives db.tar in
    // the temporary directory, an empty role gives whole.tar. Each call overwrites the same
    // meta.json, and a second call for one role targets the same tar path, so a test that needs
    // two differing archives of a role has to build the second one itself.
    AccountMeta m;
    m.Format = std::string(kMetaFormat);
    m.SchemaVersion = 1;
    m.Account.Username = "alice";
    // An unset Scope, not an empty role name, is what marks a whole-account archive; the import's
    // scope_mismatch refusal for whole.tar rests on it.
    if (!role.empty()) m.Scope = AccountMetaScope{.Role = role};
    WriteFile(tmp.path() + "/meta.json", metaJSON(m));
    const std::string path = tmp.path() + "/" + (role.empty() ? "whole" : role) + ".tar";
    makeTar(path, "f('meta.json', open('" + tmp.path() + "/meta.json', 'rb').read())");
    return path;
  }
  kelvra::testing::ScopedRoot root;
  kelvra::testing::TempDir tmp;
  opreg::Ctx ctx;
};

TEST_F(Move, CleanupTakesOnlyStagedTarFiles) {
  // This test has not made a staging directory yet, and cleaning up is expected to succeed with an
  // empty list instead of failing.
  auto none = cleanMoveDir("alice");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ((MoveExportResult{.Account = "alice"}.Text()), "removed 0 staged archive(s)");

  const std::string dir = paths::At("/home/alice/.kelvra-move");
  // b.tar is written before a.tar while the expected list has a.tar first, so the result has to
  // come back sorted and not in order of creation.
  WriteFile(dir + "/b.tar", "b");
  WriteFile(dir + "/a.tar", "a");
  WriteFile(dir + "/notes.txt", "keep");
  // Here x.tar is a directory: the suffix alone must not be enough for an entry to be removed.
  WriteFile(dir + "/x.tar/inside", "keep");
  auto removed = cleanMoveDir("alice");
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, (std::vector<std::string>{dir + "/a.tar", dir + "/b.tar"}));
  EXPECT_TRUE(fs::exists(dir + "/notes.txt"));
  EXPECT_TRUE(fs::exists(dir + "/x.tar/inside"));
  EXPECT_EQ((MoveExportResult{.Account = "alice", .Removed = *removed}.Text()),
            "removed 2 staged archive(s)\n  " + dir + "/a.tar\n  " + dir + "/b.tar");

  // A link in the staging directory's place is refused, nothing behind it deleted.
  WriteFile(tmp.path() + "/victim.tar", "v");
  // The real directory has to go first, or the link could not be created under its name. The link
  // points at the directory holding victim.tar, whose suffix is one the cleanup would delete if it
  // followed the link.
  fs::remove_all(dir);
  fs::create_directory_symlink(tmp.path(), dir);
  auto linked = cleanMoveDir("alice");
  ASSERT_FALSE(linked);
  EXPECT_NE(linked.error().Message().find(dir), std::string::npos) << linked.error().Message();
  EXPECT_TRUE(fs::exists(tmp.path() + "/victim.tar"));
}

TEST_F(Move, ArchiveNames) {
  const std::string dir = paths::At("/home/alice/.kelvra-move");
  const std::string pathRefusal =
      "invalid/file: a relative archive name is looked up in " + dir + " and may not contain a path";
  // The name ".." contains no slash, so it needs a refusal of its own beside the two names with a
  // slash. "gone.tar" is an acceptable name and gets as far as the lookup, which is why its code
  // is not_found and not invalid.
  const std::pair<const char*, std::string> refusals[] = {
      {"", "invalid/file: name the archive to import"},
      {"../x.tar", pathRefusal},
      {"sub/x.tar", pathRefusal},
      {"..", pathRefusal},
      {"gone.tar", "not_found/file: stat " + dir + "/gone.tar: no such file or directory"},
  };
  for (const auto& [file, want] : refusals) EXPECT_EQ(codeOf(resolveMoveArchive("alice", file).error()), want) << file;
  WriteFile(dir + "/a.tar", "a");
  auto bare = resolveMoveArchive("alice", "a.tar");
  ASSERT_TRUE(bare);
  // A bare name is looked up in the staging directory and kept in Name. An absolute path, further
  // down, comes back unchanged with Name empty, so Name tells the two kinds of archive apart.
  EXPECT_EQ(bare->Path, dir + "/a.tar");
  EXPECT_EQ(bare->Name, "a.tar");
  const std::string file = archive("db");
  auto abs = resolveMoveArchive("alice", file);
  ASSERT_TRUE(abs);
  EXPECT_EQ(abs->Path, file);
  EXPECT_EQ(abs->Name, "");
}

// Wherever an archive lies, the import takes it as the node's own only by
// the node's record of it while root alone can change it: her record is
// then rewritten from it; an edited copy, or the recorded one once others
// may write it, is hers, and her record stays as the node keeps it.
TEST_F(Move, AnImportTakesTheNodesWordOnlyForAnArchiveItRecorded) {
  ASSERT_TRUE((state::Account{.Username = "alice", .Type = "user", .State = "active"}.Save()));
  const std::string file = archive("db");
  // The mode is set explicitly because the one a new file gets depends on the umask, and this test
  // turns on who may write the archive.
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  // The record is made for the digest of the finished tar. The later chmod calls leave the content
  // alone, so the digest still matches and the mode is the only thing that differs between the
  // first two checks.
  auto digest = sha256File(file);
  ASSERT_TRUE(digest);
  ASSERT_FALSE(recordWrittenArchive(*digest, "alice"));
  // Reduces an import to one word: the action of its first item, or the error code if it fails.
  // The dry run lets the calls follow each other from the same stored account record.
  auto accountItem = [&](const std::string& path) {
    auto r = moveImport(ctx, {.Account = "alice", .Role = "db", .File = path, .DryRun = true});
    if (!r) return codeOf(r.error());
    return r->Items.empty() ? std::string("no items") : r->Items[0].Action;
  };
  EXPECT_EQ(accountItem(file), "overwritten") << "the node's own archive";
  ASSERT_EQ(::chmod(file.c_str(), 0606), 0);
  EXPECT_EQ(accountItem(file), "unchanged") << "others may write it";
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  AccountMeta edited;
  edited.Format = std::string(kMetaFormat);
  edited.SchemaVersion = 1;
  // The edited copy claims another account type. It gets mode 0600 below, like the recorded
  // archive, so the missing record is the only ground left for "unchanged".
  edited.Account = {.Username = "alice", .Type = "reseller"};
  edited.Scope = AccountMetaScope{.Role = "db"};
  WriteFile(tmp.path() + "/edited.json", metaJSON(edited));
  const std::string copy = tmp.path() + "/edited.tar";
  makeTar(copy, "f('meta.json', open('" + tmp.path() + "/edited.json', 'rb').read())");
  ASSERT_EQ(::chmod(copy.c_str(), 0600), 0);
  EXPECT_EQ(accountItem(copy), "unchanged") << "an archive the node did not record";
}

TEST_F(Move, AnImportChecksTheRoleAndTheScope) {
  // The rows also pin the order of the checks. A db archive imported as mail breaks both the role
  // and the scope rule, and role_missing must win. The node does carry web, so that row gets
  // through to the scope comparison. The last row gives no role at all, so the refusal has to come
  // from the role in the archive's own scope.
  const std::pair<MoveImportParams, const char*> refusals[] = {
      {{.Account = "alice", .Role = "mail", .File = archive("db")},
       "role_missing/role: this node does not carry the mail role — install it before moving that service here "
       "(kelvctl role add mail)"},
      {{.Account = "alice", .Role = "web", .File = archive("db")},
       "scope_mismatch/file: this archive holds the db role, not web"},
      {{.Account = "alice", .Role = "db", .File = archive("")},
       "scope_mismatch/file: this archive is a whole-account backup, not a db move — restore it with `kelvctl backup "
       "restore account`"},
      {{.Account = "alice", .File = archive("backup")},
       "not_movable/role: the backup role has nothing to export — moving it re-points future runs"},
  };
  for (const auto& [p, want] : refusals) EXPECT_EQ(codeOf(moveImport(ctx, p).error()), want) << p.File;
  WriteFile(tmp.path() + "/junk.tar", "junk");
  EXPECT_TRUE(codeOf(moveImport(ctx, {.Account = "alice", .File = tmp.path() + "/junk.tar"}).error())
                  .starts_with("invalid_archive/file: "));
  // A FIFO is not read (and never waited on), as no file root is given by name.
  ASSERT_EQ(::mkfifo((tmp.path() + "/fifo.tar").c_str(), 0600), 0);
  // A plain open of a FIFO for reading blocks until a writer appears, and none does here. The file
  // type therefore has to be checked before such an open; otherwise the test would hang instead of
  // failing on the message.
  EXPECT_EQ(codeOf(moveImport(ctx, {.Account = "alice", .File = tmp.path() + "/fifo.tar"}).error()),
            "not_found/file: " + tmp.path() + "/fifo.tar: is not a regular file");
  // Nothing of the copies is left.
  EXPECT_TRUE(fs::is_empty(paths::At("/var/lib/kelvra/restore")));
}

TEST_F(Move, TheImportReadsItsOwnCopy) {
  // The archive is rewritten (another account's, another source) right
  // after the copy: the dry run still reports the archive as it was copied.
  AccountMeta m;
  m.Format = std::string(kMetaFormat);
  m.SchemaVersion = 1;
  m.Account.Username = "alice";
  m.Scope = AccountMetaScope{.Role = "db"};
  const std::string file = archive("db");
  // Only the account and the source change; the scope stays db. An import that read the replaced
  // file would thus not stop at a scope mismatch, but show the wrong account or source.
  m.Account.Username = "mallory";
  m.SourceNode = "evil.test";
  WriteFile(tmp.path() + "/evil.json", metaJSON(m));
  makeTar(tmp.path() + "/evil.tar", "f('meta.json', open('" + tmp.path() + "/evil.json', 'rb').read())");
  // The hook gets the path of the original and overwrites it in place, so it strikes between the
  // copy and everything the import reads afterwards.
  moveCopiedHook() = [&](const std::string& original) { fs::copy_file(tmp.path() + "/evil.tar", original, fs::copy_options::overwrite_existing); };
  auto r = moveImport(ctx, {.Account = "alice", .Role = "db", .File = file, .DryRun = true, .Cleanup = true});
  // The hook outlives this test while its lambda refers to the fixture. It is cleared before the
  // first ASSERT, which would return early on failure and leave a dangling callback for later
  // tests.
  moveCopiedHook() = nullptr;
  ASSERT_TRUE(r) << codeOf(r.error());
  // The archive made by the fixture names no source node, hence the general wording; "evil.test"
  // here would mean the replaced file was read.
  EXPECT_EQ(r->Source, "move from another node");
  EXPECT_EQ(r->Role, "db");
  EXPECT_TRUE(r->DryRun);
  // Cleanup was requested as well, so this shows that the dry run takes precedence over it.
  EXPECT_TRUE(fs::exists(file)) << "a dry run deletes nothing";
  EXPECT_TRUE(fs::is_empty(paths::At("/var/lib/kelvra/restore")));
}

TEST_F(Move, ExportRefusals) {
  state::Account a{.Username = "alice", .Type = "user", .State = "active"};
  ASSERT_TRUE(a.Save());
  // The node lacks the backup role too, yet that row expects not_movable: whether a role can move
  // at all is decided before whether the node carries it.
  const std::pair<MoveExportParams, const char*> refusals[] = {
      {{.Account = "alice"}, "invalid_role/role: \"\" is not a service role; the five are web, db, mail, dns, backup"},
      {{.Account = "alice", .Role = "backup"},
       "not_movable/role: the backup role has nothing to export — moving it re-points future runs"},
      {{.Account = "alice", .Role = "mail"},
       "role_missing/role: this node does not carry the mail role, so it has nothing of that kind to export"},
  };
  for (const auto& [p, want] : refusals) EXPECT_EQ(codeOf(moveExport(ctx, p).error()), want) << p.Role;
  // No role is given, which the first row above shows to be refused for an export. Cleanup
  // therefore has to be handled before the role is checked.
  auto clean = moveExport(ctx, {.Account = "alice", .Cleanup = true});
  ASSERT_TRUE(clean) << codeOf(clean.error());
  EXPECT_TRUE(clean->Removed.empty());
}

TEST(MoveDigest, SHA256OfAFile) {
  kelvra::testing::TempDir tmp;
  WriteFile(tmp.path() + "/abc", "abc");
  // This is the well-known SHA-256 test value for "abc", so the digest is compared with an outside
  // reference and must be in lowercase hex.
  EXPECT_EQ(*sha256File(tmp.path() + "/abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  WriteFile(tmp.path() + "/big", std::string(200000, 'a'));
  // SHA-256 yields 32 bytes at two hex digits each, 64 characters whatever the file's size.
  EXPECT_EQ(sha256File(tmp.path() + "/big")->size(), 64u);
  EXPECT_FALSE(sha256File(tmp.path() + "/none"));
}

// A listening loopback socket that counts the connections it accepts.
struct Listener {
  int fd = -1;
  int port = 0;
  // The accept thread increments this while the test thread reads it, hence the atomic.
  std::atomic<int> accepted{0};
  std::thread t;
  explicit Listener(int family) {
    fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The storage fits an address of either family. Zeroing it leaves the port at 0, which makes
    // the kernel pick a free one at bind; getsockname then reads the chosen port back into the
    // same storage.
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET6) {
      auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
      s6->sin6_family = AF_INET6;
      s6->sin6_addr = in6addr_loopback;
      len = sizeof *s6;
    } else {
      auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
      s4->sin_family = AF_INET;
      s4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *s4;
    }
    ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len);
    ::listen(fd, 64);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                    : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    // The thread starts last, once the socket is listening and the port is known. It holds a
    // pointer to this object and runs until accept4 fails, so the object has to stay in place
    // until the destructor has joined it.
    t = std::thread([this] {
      for (int c; (c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        accepted++;
        ::close(c);
      }
    });
  }
  // On Linux, shutdown wakes an accept that is blocked on the socket, which closing the descriptor
  // alone does not. Without it the join would wait forever, and destroying a thread that was not
  // joined ends the process.
  ~Listener() {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    t.join();
  }
};

// A name with an address of each family, in a mount namespace whose
// /etc/hosts says so: whichever family listens, the measurement reaches it,
// the other address tried first or not.
TEST(NodeRTT, EveryAddressOfTheNameIsTried) {
  ASSERT_EQ(::geteuid(), 0u) << "a mount namespace needs root";
  kelvra::testing::TempDir d;
  kelvra::testing::WriteFile(d.path() + "/hosts", "::1 both.test\n127.0.0.1 both.test\n");
  kelvra::testing::ChildResult got = kelvra::testing::RunInChild([&] {
    // The mounts are made private before the bind, or the replaced /etc/hosts could propagate out
    // of the new namespace.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount((d.path() + "/hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
      ::_exit(3);
    std::string out;
    opreg::Ctx ctx;
    // Each round listens on one family only while the name resolves to both, so one of the two
    // addresses normally refuses the connection and the other must still be reached.
    for (int family : {AF_INET, AF_INET6}) {
      Listener l(family);
      auto r = nodeRTT(ctx, {.Target = "both.test", .Port = l.port, .Samples = 1});
      // The outcome travels back as text for the parent to compare: one "reached " per round, so
      // two rounds give "reached reached ".
      out += r && r->Reachable ? "reached " : "not reached (" + (r ? r->Error : r.error().Message()) + ") ";
    }
    return out;
  });
  ASSERT_EQ(got.status, 0) << "3: mounts";
  EXPECT_EQ(got.out, "reached reached ");
}

TEST(NodeRTT, SamplesAgainstLoopback) {
  opreg::Ctx ctx;
  {
    Listener l(AF_INET);
    // The blanks around the target must be trimmed, and the 50 samples asked for are capped at 20.
    auto r = nodeRTT(ctx, {.Target = " 127.0.0.1 ", .Port = l.port, .Samples = 50});
    ASSERT_TRUE(r) << codeOf(r.error());
    EXPECT_EQ(r->Target, "127.0.0.1");
    EXPECT_TRUE(r->Reachable);
    EXPECT_EQ(r->Samples, 20);
    EXPECT_LE(*r->MinMS, *r->AvgMS);
    EXPECT_LE(*r->AvgMS, *r->MaxMS);
    // A connect can succeed as soon as the kernel completes the handshake, before the accept
    // thread has counted it. The loop allows up to 100 × 10 ms, one second, for the counter to
    // catch up.
    for (int i = 0; i < 100 && l.accepted < 20; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(l.accepted, 20);
  }
  {
    Listener l6(AF_INET6);
    auto r = nodeRTT(ctx, {.Target = "::1", .Port = l6.port});
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->Reachable);
    // No sample count was given, so this is the default.
    EXPECT_EQ(r->Samples, 5);
  }
  const int closed = backup::testing::freePort();
  auto r = nodeRTT(ctx, {.Target = "127.0.0.1", .Port = closed, .Samples = 2});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Reachable);
  // Samples counts the connections that succeeded, not the two attempted. With none, the averages
  // stay unset instead of being zero.
  EXPECT_EQ(r->Samples, 0);
  EXPECT_FALSE(r->AvgMS.has_value());
  EXPECT_EQ(r->Error, "dial tcp 127.0.0.1:" + std::to_string(closed) + ": connect: connection refused");
  EXPECT_EQ(r->Text(), "127.0.0.1:" + std::to_string(closed) + " unreachable — " + r->Error);
  // An IPv6 address contains colons itself, so it is bracketed in the message to keep the port
  // apart.
  auto bracketed = nodeRTT(ctx, {.Target = "::1", .Port = closed, .Samples = 1});
  EXPECT_EQ(bracketed->Error, "dial tcp [::1]:" + std::to_string(closed) + ": connect: connection refused");
  EXPECT_EQ(bracketed->Port, closed);
  EXPECT_EQ(codeOf(nodeRTT(ctx, {.Target = "  "}).error()), "invalid/target: name a host to measure");
  // Port 0 stands for the default port. Only the port is compared, since whether something listens
  // there depends on the machine.
  EXPECT_EQ(nodeRTT(ctx, {.Target = "127.0.0.1", .Port = 0, .Samples = 1})->Port, 9443);

  NodeRTTResult shown{.Target = "10.0.0.2", .Port = 9443, .Samples = 3, .Reachable = true, .AvgMS = 2.5,
                      .MinMS = 1.5, .MaxMS = 4.0};
  EXPECT_EQ(shown.Text(), "10.0.0.2:9443  avg 2.50 ms  min 1.50 ms  max 4.00 ms  (3 samples)");
  EXPECT_EQ((NodeRTTResult{.Target = "h", .Port = 1}.Text()), "h:1 unreachable — no reason given");
}

}  // namespace
}  // namespace kelvra::archive
