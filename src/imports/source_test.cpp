/*
 * Pins the text-level rules of the migration sources: the ssh command line, the filtering of an
 * account's ssh_config, target checks, quoting, output parsing and stream deadlines. It then
 * drives the DirectAdmin directory source through list, check, fetch and pre-copy on real files in
 * a temporary directory. Expected values are mostly whole strings, so a changed order, space or
 * wording shows up as a failure. No old server is needed: the SSH parts look at built arguments,
 * or at refusals that come before any process starts.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "imports/da_mysql.hpp"
#include "imports/da_source.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "imports/ssh.hpp"
#include "opreg/failure.hpp"
#include "testsupport/failure_text.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::imports {
namespace {

using kelvra::testing::failureOf;

// Joins with single spaces, which hides where one argument ends; the rsyncShell check below shows
// the boundaries through its quotes.
std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : " ") + s;
  return out;
}

// The fixed options come first and the caller's last. ssh keeps the first value it sees for an
// option, so the caller's cannot replace the fixed ones.
TEST(SSHArgs, OrderOfTheOptions) {
  // No known-hosts file of the run and no share: nothing is kept, and
  // root's own file is never the one.
  const std::string fixed =
      "-o BatchMode=yes -o UserKnownHostsFile=/dev/null -o StrictHostKeyChecking=accept-new -o LogLevel=ERROR "
      "-o ConnectTimeout=20 -o ServerAliveInterval=30 -o ServerAliveCountMax=6";
  struct Case {
    importSSH s;
    std::string want;
  };
  // A port of zero or below adds no -p, leaving the choice to ssh. An identity brings
  // IdentitiesOnly with it, so that ssh does not offer other keys from an agent.
  const Case cases[] = {
      {{.Target = "h"}, fixed},
      {{.Target = "h", .Port = 0}, fixed},
      {{.Target = "h", .Port = -5}, fixed},
      {{.Target = "h", .Port = 2222, .Identity = "/root/k", .Config = "/etc/c", .Options = {"A=b", "C=d"}},
       fixed + " -F /etc/c -p 2222 -i /root/k -o IdentitiesOnly=yes -o A=b -o C=d"},
      {{.Target = "h", .Identity = "/k"}, fixed + " -i /k -o IdentitiesOnly=yes"},
      {{.Target = "h", .KnownHosts = "/var/lib/kelvra/migrations/m-1/known_hosts"},
       "-o BatchMode=yes -o UserKnownHostsFile=/var/lib/kelvra/migrations/m-1/known_hosts -o "
       "StrictHostKeyChecking=accept-new -o LogLevel=ERROR -o ConnectTimeout=20 -o ServerAliveInterval=30 -o "
       "ServerAliveCountMax=6"},
      // A name ssh would split or expand is no file of ours.
      {{.Target = "h", .KnownHosts = "/a b/%h"}, fixed},
  };
  for (const Case& c : cases) EXPECT_EQ(joined(c.s.sshArgs()), c.want);
  const importSSH k{.Target = "h", .Port = 2222, .Identity = "/root/k"};
  // Each argument is quoted by itself because rsync splits this string into words again. The
  // target is absent, since rsync adds the host on its own.
  EXPECT_EQ(k.rsyncShell(),
            "ssh '-o' 'BatchMode=yes' '-o' 'UserKnownHostsFile=/dev/null' '-o' 'StrictHostKeyChecking=accept-new' '-o' "
            "'LogLevel=ERROR' '-o' 'ConnectTimeout=20' '-o' 'ServerAliveInterval=30' '-o' "
            "'ServerAliveCountMax=6' '-p' '2222' '-i' '/root/k' '-o' 'IdentitiesOnly=yes'");
}

// An account's ssh_config keeps only how the bytes travel: nothing that
// names the host, login, port, key or trust, runs or reads anything, or
// stretches the node's bounds; each keyword left out is named once.
TEST(SSHConfig, AnAccountsFileKeepsOnlyTheAllowList) {
  // The input mixes the forms that matter: "Port=2201" with an equals sign, a keyword repeated in
  // another case, and an allowed keyword inside a Match block.
  const std::string text =
      "# hers\n"
      "Host *\n"
      "  Hostname 127.0.0.1\n"
      "  User root\n"
      "  Port=2201\n"
      "  HostKeyAlias *\n"
      "  CheckHostIP yes\n"
      "  StrictHostKeyChecking no\n"
      "  UserKnownHostsFile /root/.ssh/known_hosts\n"
      "  GlobalKnownHostsFile /home/ali/trust\n"
      "  IdentityFile /root/.ssh/other\n"
      "  IdentitiesOnly no\n"
      "  CertificateFile /home/ali/c\n"
      "  ConnectionAttempts 1000\n"
      "  ConnectTimeout 0\n"
      "  ProxyJump root@elsewhere\n"
      "  Ciphers aes256-ctr\n"
      "  HostKeyAlgorithms +ssh-rsa\n"
      "  KexAlgorithms +diffie-hellman-group14-sha1\n"
      "  Compression yes\n"
      "  hostname 10.0.0.9\n"
      "Match host x\n"
      "  Ciphers aes128-ctr\n"
      "Host src.example\n"
      "  AddressFamily inet\n";
  std::vector<std::string> dropped;
  // Comments and indentation go. The Ciphers line under Match goes with its block, and keeping
  // resumes at the next Host line.
  EXPECT_EQ(reduceSSHConfig(text, dropped),
            "Host *\nCiphers aes256-ctr\nHostKeyAlgorithms +ssh-rsa\nKexAlgorithms +diffie-hellman-group14-sha1\n"
            "Compression yes\nHost src.example\nAddressFamily inet\n");
  // Listed in order of first appearance and as first spelled: the later "hostname" is not named
  // again, and the Ciphers line lost with its block is covered by "Match".
  EXPECT_EQ(dropped, (std::vector<std::string>{"Hostname", "User", "Port", "HostKeyAlias", "CheckHostIP",
                                               "StrictHostKeyChecking", "UserKnownHostsFile", "GlobalKnownHostsFile",
                                               "IdentityFile", "IdentitiesOnly", "CertificateFile",
                                               "ConnectionAttempts", "ConnectTimeout", "ProxyJump", "Match"}));
}

// A shared transport names its job's control socket before the caller's
// options (ssh keeps the first value of an option), one socket per set of
// options and destination, in a directory of the share's own.
TEST(SSHArgs, AShareRidesOneSocketPerDestinationAndKey) {
  testing::ScopedRoot root;
  auto share = sshShare::Make();
  importSSH a{.Target = "u@h", .Port = 2222, .Identity = "/k1", .Options = {"ControlPath=/tmp/x"},
              .Share = share};
  const std::vector<std::string> args = a.sshArgs();
  const std::string all = joined(args);
  // The caller passes a ControlPath of its own, so the share's has to stand before it to be the
  // one ssh uses.
  const size_t at = all.find("-o ControlMaster=auto -o ControlPath=");
  ASSERT_NE(at, std::string::npos) << all;
  EXPECT_LT(at, all.find("-o ControlPath=/tmp/x")) << all;
  EXPECT_NE(all.find(" -o ControlPersist=30 -o ControlPath=/tmp/x"), std::string::npos) << all;
  // Returns the first ControlPath, the one that takes effect; 12 is the length of "ControlPath=".
  auto pathOf = [](const importSSH& s) {
    for (const std::string& o : s.sshArgs())
      if (o.rfind("ControlPath=", 0) == 0) return o.substr(12);
    return std::string();
  };
  const std::string path = pathOf(a);
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  EXPECT_EQ(dir.parent_path(), std::filesystem::path(paths::Run()));
  EXPECT_EQ(dir.filename().string().rfind("ssh-", 0), 0u) << path;
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask covers the setuid, setgid and sticky bits too, so the mode must be exactly owner
  // only.
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // A copy holds the same share and the same options, so both must reach one control socket.
  importSSH copy = a;
  EXPECT_EQ(pathOf(copy), path);
  importSSH otherKey = a;
  otherKey.Identity = "/k2";
  importSSH otherHost = a;
  otherHost.Target = "u@h2";
  EXPECT_NE(pathOf(otherKey), path);
  EXPECT_NE(pathOf(otherHost), path);
  // Changing the key and changing the host must each lead to a socket of its own, not to one
  // common second socket.
  EXPECT_NE(pathOf(otherKey), pathOf(otherHost));
  // Another share means another directory, so two jobs with equal options still do not meet.
  importSSH otherJob = a;
  otherJob.Share = sshShare::Make();
  EXPECT_NE(std::filesystem::path(pathOf(otherJob)).parent_path(), dir);
  // Without a share, no multiplexing option may appear at all.
  EXPECT_EQ(joined(importSSH{.Target = "u@h"}.sshArgs()).find("Control"), std::string::npos);

  // The directory goes with the share's last transport.
  share.reset();
  copy.Share.reset();
  otherKey.Share.reset();
  otherHost.Share.reset();
  // Four of the five holders are gone, but a still has its reference and may have a socket in
  // there. The share of otherJob is separate and plays no part.
  EXPECT_TRUE(std::filesystem::exists(dir));
  a.Share.reset();
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(ShellQuote, Values) {
  // An empty value still needs its quotes, or the argument would disappear from the command line.
  EXPECT_EQ(shellQuote(""), "''");
  EXPECT_EQ(shellQuote("plain"), "'plain'");
  // A single quote cannot be escaped inside single quotes, so the text is closed, an escaped quote
  // added and the quoting reopened.
  EXPECT_EQ(shellQuote("it's"), "'it'\\''s'");
  EXPECT_EQ(shellQuote("'"), "''\\'''");
  // Dollar signs, backticks and double quotes have no meaning to the shell inside single quotes
  // and pass unchanged.
  EXPECT_EQ(shellQuote("$(x) `y` \"z\""), "'$(x) `y` \"z\"'");
}

TEST(ParseTabbed, Lines) {
  // One input holds every case: spaces and a CR around a value, a line with no tab, a second tab,
  // an empty value and a repeated key.
  auto kv = parseTabbed("free\t 1024 \r\nnotab\na\tb\tc\nfree2\t\nk\told\nk\tnew");
  EXPECT_EQ(kv["free"], "1024");
  // Only the first tab separates; later ones belong to the value.
  EXPECT_EQ(kv["a"], "b\tc");
  EXPECT_EQ(kv["free2"], "");
  // For a repeated key the last line wins.
  EXPECT_EQ(kv["k"], "new");
  // Absence is tested with count, because indexing the map would insert the key and hide the
  // difference from an empty value.
  EXPECT_EQ(kv.count("notab"), 0u);
  EXPECT_EQ(kv.count("missing"), 0u);
}

TEST(SSHDetail, FirstLineOfTheTrimmedError) {
  EXPECT_EQ(sshDetail(""), "");
  EXPECT_EQ(sshDetail(" \n\t"), "");
  // The dash is part of the result, so a caller can append it to a message as it is, and "" adds
  // nothing.
  EXPECT_EQ(sshDetail("\n  first\nsecond\n"), " — first");
  // The first two lines are multiplexing notes, which say nothing about why the command failed;
  // the first line after them is taken.
  EXPECT_EQ(sshDetail("mux_client_request_session: session request failed: Session open refused by peer\n"
                      "ControlSocket /run/kelvra/ssh-AbC123/c0 already exists, disabling multiplexing\n"
                      "Permission denied (publickey).\n"),
            " — Permission denied (publickey).");
  // When notes are all there is, the detail is empty.
  EXPECT_EQ(sshDetail("mux_client_request_session: session request failed: Session open refused by peer\n"), "");
  // The first contact with a host: ssh's note on the key it kept comes first.
  EXPECT_EQ(sshDetail("Warning: Permanently added '[127.0.0.1]:2222' (ED25519) to the list of known hosts.\n"
                      "oops\n"),
            " — oops");
}

TEST(SSHTargets, OnlyUserAtHost) {
  const char* good[] = {"root@127.0.0.1", "host.example", "old-server", "a.b_c-d@host.example", "root@::1",
                        "u@2001:db8::1", "10.0.0.1"};
  // The function returns an error, so false means the target was accepted.
  for (const char* t : good) EXPECT_FALSE(validSSHTarget(t)) << t;
  // A leading dash matters most: ssh would read such a target as an option. The list also covers
  // empty parts, a second @, brackets, spaces, shell characters and dots out of place.
  const char* bad[] = {"-oProxyCommand=x", "a@-b", "a b@c", "", "@host", "-u@host", "u@", "u@[::1]", "u@h@h",
                       "u@host name", "u@host;rm", "u@-oProxyCommand=x", "u@host/x", "u@.host", "u@host..x"};
  for (const char* t : bad) {
    base::Error e = validSSHTarget(t);
    ASSERT_TRUE(e) << t;
    EXPECT_EQ(e.Message(), base::Sprintf("%q is not an SSH target (user@host or host)", t));
    EXPECT_EQ(failureOf(e)->Code, "invalid_parameter");
    EXPECT_EQ(failureOf(e)->Field, "source");
  }
  // The longest login accepted is 64 characters; one more is refused.
  EXPECT_TRUE(validSSHTarget(std::string(65, 'u') + "@h"));
  EXPECT_FALSE(validSSHTarget(std::string(64, 'u') + "@h"));
  // Refused before any process starts.
  importSSH s{.Target = "-oProxyCommand=touch /tmp/x"};
  // Output and Stream both check the target themselves, so a value that skipped validSSHTarget is
  // still refused.
  EXPECT_EQ(failureOf(s.Output("true").err)->Code, "invalid_parameter");
  auto st = s.Stream("true", s.Deadline);
  ASSERT_FALSE(st);
  EXPECT_EQ(failureOf(st.error())->Code, "invalid_parameter");
}

// A stream's deadline: its start's idle bound, then the size its source
// announced at the floor rate, in whole seconds and within the longest a
// stream may run; the command limit for no size.
TEST(ImportSSH, AStreamsDeadlineComesFromItsAnnouncedSize) {
  using base::Duration;
  const Duration idle = Duration(15 * Duration::Minute), limit = Duration(2 * Duration::Hour);
  // Transfer time is rounded up to whole seconds: at the floor rate plus one byte it is 2 s, and 2
  // s of idle time make 4. Ten times the rate with 1.5 s idle gives 11.5 s, rounded to 12.
  const struct {
    int64_t bytes;
    Duration idle, want;
  } cases[] = {
      {0, idle, limit},
      {-5, idle, limit},
      {1, Duration::Seconds(2), Duration::Seconds(3)},
      {kSSHFloorRate, Duration::Seconds(2), Duration::Seconds(3)},
      {kSSHFloorRate + 1, Duration::Seconds(2), Duration::Seconds(4)},
      {10 * kSSHFloorRate, Duration(1500 * Duration::Millisecond), Duration::Seconds(12)},
      // 10 GiB: 40960 s at the floor rate, after the quarter hour.
      {int64_t{10} << 30, idle, Duration((40960 + 900) * Duration::Second)},
      {int64_t{1} << 50, idle, kSSHStreamLongest},
      {INT64_MAX, idle, kSSHStreamLongest},
  };
  // The INT64_MAX row also shows that the sum must not overflow on its way to the cap.
  for (const auto& c : cases) EXPECT_EQ(streamDeadline(c.bytes, c.idle, limit), c.want) << c.bytes;
  importSSH s{.Target = "h", .Deadline = limit, .Idle = Duration::Seconds(2)};
  // The member form takes both bounds from the object: 100 bytes need one second, plus 2 s of
  // Idle, while an unknown size falls back to Deadline.
  EXPECT_EQ(s.StreamDeadline(100), Duration::Seconds(3));
  EXPECT_EQ(s.StreamDeadline(0), limit);
}

TEST(DABackupNames, Table) {
  struct Case {
    std::string name, user, creator;
    bool ok;
  };
  // The user is the part after the last dot before the archive suffix, and what precedes it is the
  // creator: "user.x.y.bob.tar" gives "bob" and "x.y". With nothing before that dot no creator is
  // split off, so "user..bob.tar" gives ".bob".
  const Case cases[] = {
      {"user.admin.bob.tar.zst", "bob", "admin", true}, {"user.bob.tar.gz", "bob", "", true},
      {"user.x.y.bob.tar", "bob", "x.y", true},         {"user.a.b.c.tar", "c", "a.b", true},
      {"user..bob.tar", ".bob", "", true},              {"user.bob.tar.bz2", "", "", false},
      {"backup-bob.tar.gz", "", "", false},             {"bob.tar.gz", "", "", false},
      {"user.bob.zip", "", "", false},                  {"user.tar", "", "", false},
      {"user.", "", "", false},                         {"user", "", "", false},
  };
  for (const Case& c : cases) {
    const daBackupFile f = daBackupName(c.name);
    // A refused name must also leave User and Creator empty, as the table's false rows demand.
    EXPECT_EQ(f.OK, c.ok) << c.name;
    EXPECT_EQ(f.User, c.user) << c.name;
    EXPECT_EQ(f.Creator, c.creator) << c.name;
  }
}

TEST(DAUserList, Parsing) {
  // The third line has only four fields and the fourth a blank user, so both are dropped; amy's
  // sixth field is ignored.
  auto list = parseDAUserList(
      "zed\tadmin\tzed.example\tuser\tyes \r\n"
      "bob\tres1\tbob.example\treseller\t1\n"
      "four\tfields\tonly\there\n"
      "  \ta\tb\tc\td\n"
      "\n"
      "amy\t\t\tadmin\tno\textra\n");
  ASSERT_EQ(list.size(), 3u);
  // The list comes back sorted by user, although zed was first in the input.
  EXPECT_EQ(list[0].User, "amy");
  EXPECT_EQ(list[0].UserType, "admin");
  EXPECT_EQ(list[1].User, "bob");
  EXPECT_EQ(list[1].Creator, "res1");
  EXPECT_EQ(list[1].Domain, "bob.example");
  // The last field was "1", which does not count as suspended; only zed's "yes" does, after its
  // trailing space and CR are trimmed.
  EXPECT_FALSE(list[1].Suspended);
  // For an SSH source the reference is the account name itself.
  EXPECT_EQ(list[1].Ref, "bob");
  EXPECT_EQ(list[2].User, "zed");
  EXPECT_TRUE(list[2].Suspended);
}

TEST(DADirSource, ListsChecksAndFetches) {
  testing::TempDir dir;
  // Three of these six names are backups; .tar.bz2 is not an accepted suffix, and the last two
  // lack the "user." start.
  for (const char* n : {"user.admin.bob.tar.zst", "user.carl.tar.gz", "user.x.y.amy.tar", "user.bob.tar.bz2",
                        "backup-bob.tar.gz", "notes.txt"})
    testing::WriteFile(dir.path() + "/" + n, "plain tar bytes");
  // The name would parse as a backup of "dir", but a directory must not be listed.
  std::filesystem::create_directories(dir.path() + "/user.dir.tar");
  daDirSource src(dir.path());
  EXPECT_EQ(src.Describe(), dir.path());
  EXPECT_FALSE(src.Serialised());
  EXPECT_FALSE(src.ReusesStage());
  auto list = src.List(nullptr);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 3u);
  // Order follows the user and not the file name, under which user.admin.bob would come first.
  EXPECT_EQ((*list)[0].User, "amy");
  EXPECT_EQ((*list)[0].Creator, "x.y");
  EXPECT_EQ((*list)[1].User, "bob");
  EXPECT_EQ((*list)[1].Ref, dir.path() + "/user.admin.bob.tar.zst");
  EXPECT_EQ((*list)[2].User, "carl");

  auto rows = src.Check(nullptr, (*list)[1]);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Name, "user.admin.bob.tar.zst");
  EXPECT_EQ((*rows)[0].Status, "OK");
  EXPECT_EQ((*rows)[0].Detail, "15 B");
  // Built by hand, like an account the run kept whose file has since gone away.
  importSourceAccount gone{.User = "gone", .Ref = dir.path() + "/user.gone.tar"};
  rows = src.Check(nullptr, gone);
  ASSERT_TRUE(rows);
  EXPECT_EQ((*rows)[0].Name, "gone");
  // A missing file is a FAIL row in a successful Check, while Fetch below returns it as an error.
  EXPECT_EQ((*rows)[0].Status, "FAIL");
  EXPECT_EQ((*rows)[0].Detail, "stat " + gone.Ref + ": no such file or directory");

  // The staging path does not exist and need not, since the file is opened where it lies.
  auto f = src.Fetch(nullptr, (*list)[0], "/unused");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Label, "user.x.y.amy.tar");
  EXPECT_EQ(f->Source, (*list)[0].Ref);
  // The size is that of the file on disk, the 15 bytes of "plain tar bytes".
  EXPECT_EQ(f->Bytes, 15);
  auto s = f->Open();
  ASSERT_TRUE(s);
  char buf[64];
  auto got = (*s)->Read(buf, sizeof buf);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(buf, *got), "plain tar bytes");
  // Close returns an error value, so false means it closed without one.
  EXPECT_FALSE((*s)->Close());
  auto missing = src.Fetch(nullptr, gone, "/unused");
  ASSERT_FALSE(missing);
  EXPECT_EQ(failureOf(missing.error())->Code, "not_found");

  // The refusal does not depend on the account: a missing file still gives no_presync and not
  // not_found.
  auto pre = src.Presync(nullptr, gone, "/unused");
  ASSERT_FALSE(pre);
  EXPECT_EQ(failureOf(pre.error())->Code, "no_presync");
  EXPECT_EQ(failureOf(pre.error())->Field, "presync");
  EXPECT_EQ(pre.error().Message(),
            "a dir source has no delta to pre-sync: the whole account arrives as one archive at the moment it is "
            "made. Use --mode assemble for a presync, which reads the source's files directly over rsync");
}

TEST(DADirSource, EmptyAndUnreadableDirectories) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.path() + "/sub");
  testing::WriteFile(dir.path() + "/readme", "x");
  // A directory that can be read but holds no backup is an error, not an empty list, so a mistyped
  // path does not pass as a finished run.
  auto empty = daDirSource(dir.path()).List(nullptr);
  ASSERT_FALSE(empty);
  EXPECT_EQ(failureOf(empty.error())->Code, "empty_source");
  EXPECT_EQ(empty.error().Message(),
            dir.path() + " holds no DirectAdmin backups (expected files named user.<reseller>.<user>.tar.zst)");
  // A directory that is not there gets its own code, with the source named as the field at fault.
  auto missing = daDirSource(dir.path() + "/nope").List(nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(failureOf(missing.error())->Code, "not_found");
  EXPECT_EQ(failureOf(missing.error())->Field, "source");
}

TEST(DANativeSource, Constants) {
  // Only answers that need no connection are asked for here, so the host does not have to exist.
  daNativeSource src({.Target = "root@old.example"}, "/home/admin/kelvra_migrate");
  EXPECT_EQ(src.Describe(), "root@old.example (native DirectAdmin backup)");
  // True because the archive is made on the old server, one account at a time.
  EXPECT_TRUE(src.Serialised());
  EXPECT_FALSE(src.ReusesStage());
  auto pre = src.Presync(nullptr, {.User = "bob"}, "/x");
  ASSERT_FALSE(pre);
  // The mode name is filled into the same sentence the directory source gives with "dir".
  EXPECT_NE(pre.error().Message().find("a native source has no delta"), std::string::npos);
}

TEST(SQLLiteral, Values) {
  EXPECT_EQ(sqlLiteral("O'Brien"), "'O\\'Brien'");
  // The input is the four characters a, backslash, quote, b. Backslash and quote are each escaped,
  // giving two backslashes and then a backslash with the quote; escaping only the quote would let
  // the first backslash cancel it.
  EXPECT_EQ(sqlLiteral("a\\'b"), "'a\\\\\\'b'");
  EXPECT_EQ(sqlLiteral(""), "''");
  // Unlike the single quote, these characters need no escape inside a single-quoted SQL string.
  EXPECT_EQ(sqlLiteral("$x`y`\"z\""), "'$x`y`\"z\"'");
}

}  // namespace
}  // namespace kelvra::imports
