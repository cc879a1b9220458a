// The files pass between the linked beds: rsync over the migration's SSH
// login (initial, delta, final with --delete, device nodes and pipes, a link
// planted on the destination, a transfer stopped at its limit and resumed,
// a failing transfer) and lftp over plain FTP, explicit and implicit TLS.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/ascii.hpp"
#include "livemig/conn.hpp"
#include "livemig/files.hpp"
#include "livemig/record_testing.hpp"
#include "livemig/source_bed_testing.hpp"
#include "livemig/vault.hpp"
#include "sys/process.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::livemig {
namespace {

using kelvra::testing::ShellInBed;


// A node root with account web1 (a real user of the node bed) and a
// migration whose SSH key is installed on the source for srcpw.
struct FilesNode {
  kelvra::testing::ScopedRoot root;
  std::string id;
  liveCredentials creds;

  explicit FilesNode(bool ssh, bool ftp, std::string tls = "", int64_t port = 0) {
    nodeSh("id web1 >/dev/null 2>&1 || useradd -m web1; rm -rf /home/web1/site /home/web1/ftp /home/web1/evil");
    EXPECT_TRUE((state::Account{.Username = "web1", .Type = "user", .State = "active"}.Save()));
    auto m = CreateLiveMigration("web1");
    EXPECT_TRUE(m);
    id = m->ID;
    if (ssh) {
      creds.SSH = liveSSHCredential{.Host = kSourceAddr, .User = "srcpw", .Password = kSourcePassword};
      auto keys = authorizedKeypair(*m, creds);
      EXPECT_TRUE(keys) << keys.error().Message();
    }
    if (ftp)
      creds.FTP = liveFTPCredential{.Host = kSourceAddr, .Port = port, .User = "srcftp", .Password = kFTPPassword,
                                    .TLS = std::move(tls)};
    EXPECT_TRUE(sealCredentials(id, creds));
  }
  std::pair<LiveStepResult, base::Error> run(liveFilesJob job, std::string dest) {
    return runStep(nullptr, id, "files", "files " + job.Source, job.Pass, job.Transport,
                   [&](stepLog& log, LiveMigration& m, const state::Account& a, liveCredentials& c,
                       LiveStepResult& r) -> base::Error {
                     auto d = liveDest(a, dest);
                     if (!d) return d.error();
                     job.Dest = *d;
                     return syncFiles(log, m, a, c, r, job);
                   });
  }
  // A remote command as srcpw with the migration's key.
  std::string onSource(const std::string& cmd) {
    auto m = LoadLiveMigration(id);
    auto t = liveSSH(*m, creds);
    EXPECT_TRUE(t);
    auto a = t->Output(cmd);
    EXPECT_FALSE(a.err) << a.err.Message();
    return a.out;
  }
};

void prepareSource() {
  if (std::getenv("KELVRA_IN_BED")) return;
  testing::BedResult r = SourceBed().Sh(R"(set -e
rm -rf /home/srcpw/site; mkdir -p /home/srcpw/site/sub
echo '<h1>hi</h1>' > /home/srcpw/site/index.html
echo a > /home/srcpw/site/sub/a.txt
mkfifo /home/srcpw/site/pipe
mknod /home/srcpw/site/null-dev c 1 3; test -c /home/srcpw/site/null-dev; test -p /home/srcpw/site/pipe
head -c 30000000 /dev/urandom > /home/srcpw/big.bin
chown -R srcpw:srcpw /home/srcpw
mkdir -p /home/srcftp/mixed; echo a > /home/srcftp/mixed/a.txt; echo z > /home/srcftp/mixed/z.txt
chown -R srcftp:srcftp /home/srcftp/mixed; chown root:root /home/srcftp/mixed/z.txt; chmod 600 /home/srcftp/mixed/z.txt
)");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
}

TEST(LiveFilesBed, RsyncInitialDeltaFinal) {
  prepareSource();
  if (!OnLinkedNode()) return;
  FilesNode n(true, true);
  liveFilesJob job{.Source = "/home/srcpw/site", .Pass = "initial"};
  auto [r, err] = n.run(job, "site");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(r.Tool, "rsync");  // auto with SSH and FTP
  EXPECT_EQ(r.State, "done");
  ASSERT_EQ(r.Items.size(), 1u);
  EXPECT_EQ(r.Items[0].Status, "OK");
  EXPECT_EQ(r.Items[0].Detail.substr(0, 20), "2 file(s) transferre");
  EXPECT_EQ(r.Counts["files_on_disk"], 2);
  EXPECT_EQ(nodeSh("cd /home/web1/site && find . | sort && stat -c '%U:%G' . index.html sub/a.txt"),
            ".\n./index.html\n./sub\n./sub/a.txt\nweb1:web1\nweb1:web1\nweb1:web1\n");  // no pipe, no device

  // --delete on a delta: refused before anything moves.
  n.onSource("rm /home/srcpw/site/sub/a.txt; echo n > /home/srcpw/site/new.txt");
  job.Pass = "delta";
  job.Delete = true;
  auto [refused, e2] = n.run(job, "site");
  EXPECT_EQ(failureCode(e2), "invalid_parameter");
  EXPECT_EQ(refused.State, "failed");
  EXPECT_EQ(nodeSh("ls /home/web1/site"), "index.html\nsub\n");

  job.Delete = false;
  auto [delta, e3] = n.run(job, "site");
  ASSERT_FALSE(e3) << e3.Message();
  EXPECT_EQ(nodeSh("ls /home/web1/site /home/web1/site/sub"), "/home/web1/site:\nindex.html\nnew.txt\nsub\n\n/home/web1/site/sub:\na.txt\n");
  EXPECT_EQ(delta.Counts["files_transferred"], 1);

  job.Pass = "final";
  job.Delete = true;
  auto [fin, e4] = n.run(job, "site");
  ASSERT_FALSE(e4) << e4.Message();
  EXPECT_EQ(fin.Counts["files_deleted"], 1);
  EXPECT_EQ(nodeSh("ls /home/web1/site/sub"), "");
  auto m = LoadLiveMigration(n.id);
  ASSERT_EQ(m->Steps.size(), 4u);
  EXPECT_EQ(m->Steps[1].State, "failed");
  EXPECT_EQ(m->Steps[3].Counts.at("files_deleted"), 1);
}

TEST(LiveFilesBed, ALinkOnTheDestinationLeadsNowhere) {
  prepareSource();
  if (!OnLinkedNode()) return;
  FilesNode n(true, false);
  // The account points its destination (and a parent of one) at root's files.
  nodeSh("rm -rf /root/target; mkdir -p /root/target; ln -sfn /root/target /home/web1/evil; chown -h web1:web1 /home/web1/evil");
  for (const char* dest : {"evil", "evil/deeper"}) {
    auto [r, err] = n.run(liveFilesJob{.Source = "/home/srcpw/site", .Pass = "initial"}, dest);
    ASSERT_TRUE(err) << dest;
    EXPECT_NE(err.Message().find("is a symbolic link"), std::string::npos) << err.Message();
  }
  EXPECT_EQ(nodeSh("ls -A /root/target; stat -c %U /root/target"), "root\n");
}

// Every directory the pass makes on the way to its destination is the
// account's: a new site's domains/<site>/ is the account's to write and
// remove, never root's. A destination that climbs out of the directory it
// names (a site path ending in "..") is refused before anything is made.
TEST(LiveFilesBed, DirectoriesMadeOnTheWayAreTheAccounts) {
  prepareSource();
  if (!OnLinkedNode()) return;
  FilesNode n(true, false);
  nodeSh("rm -rf /home/web1/domains");
  auto [r, err] = n.run(liveFilesJob{.Source = "/home/srcpw/site", .Pass = "initial"}, "domains/new.test/public_html");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(nodeSh("cd /home/web1/domains && stat -c '%U:%G %a' . new.test && stat -c %U:%G new.test/public_html "
                   "new.test/public_html/index.html"),
            "web1:web1 755\nweb1:web1 755\nweb1:web1\nweb1:web1\n");
  const std::string before = nodeSh("ls -A /home/web1");
  auto [refused, e2] = n.run(liveFilesJob{.Source = "/home/srcpw/site", .Pass = "initial"}, "migrated/..");
  EXPECT_EQ(failureCode(e2), "invalid_parameter") << e2.Message();
  EXPECT_EQ(refused.State, "failed");
  EXPECT_EQ(nodeSh("ls -A /home/web1"), before);
  nodeSh("rm -rf /home/web1/domains");
}

TEST(LiveFilesBed, StoppedAtTheLimitResumesAndFailuresSayWhy) {
  prepareSource();
  if (!OnLinkedNode()) return;
  FilesNode n(true, false);
  nodeSh("rm -rf /home/web1/big; mkdir -p /home/web1/big");
  n.onSource("mkdir -p ~/bigdir && ln -f ~/big.bin ~/bigdir/big.bin");
  liveFilesJob job{.Source = "/home/srcpw/bigdir", .Pass = "initial", .BWLimit = "4000",
                   .Timeout = base::Duration(2 * base::Duration::Second)};
  auto [r, err] = n.run(job, "big");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(r.State, "partial");
  EXPECT_TRUE(r.Resumable);
  ASSERT_EQ(r.Items.size(), 1u);
  EXPECT_EQ(r.Items[0].Detail, "interrupted; partial data kept for the next pass");
  EXPECT_TRUE(hasPartialData("/home/web1/big"));
  EXPECT_EQ(LoadLiveMigration(n.id)->Steps.back().Reason, "stopped part-way; re-run to resume");

  job.BWLimit.clear();
  job.Timeout = base::Duration(300 * base::Duration::Second);
  auto [done, e2] = n.run(job, "big");
  ASSERT_FALSE(e2) << e2.Message();
  EXPECT_EQ(done.State, "done");
  EXPECT_EQ(nodeSh("stat -c %s /home/web1/big/big.bin"),
            "30000000\n");
  EXPECT_FALSE(hasPartialData("/home/web1/big"));

  // sudo the source login may not use: rsync fails with its own last lines.
  n.creds.SSH->Sudo = true;
  ASSERT_TRUE(sealCredentials(n.id, n.creds));
  auto [failed, e3] = n.run(liveFilesJob{.Source = "/home/srcpw/site", .Pass = "delta"}, "site2");
  EXPECT_EQ(failureCode(e3), "transfer_failed");
  EXPECT_TRUE(e3.Message().starts_with("rsync failed (exit 12): ")) << e3.Message();
  EXPECT_NE(e3.Message().find(" | "), std::string::npos) << e3.Message();
  EXPECT_TRUE(failed.Items.empty());
}

TEST(LiveFilesBed, FilesVanishingOnTheLiveSourceAreAWarning) {
  prepareSource();
  if (!OnLinkedNode()) return;
  FilesNode n(true, false);
  // The file list is made at once; the transfer is slowed to about 8
  // seconds, and the files it sends last go away on the source 3 seconds
  // after it began.
  n.onSource("rm -rf ~/vanish; mkdir ~/vanish; for i in $(seq 40); do head -c 20000 /dev/urandom > ~/vanish/a$i; done; "
             "for i in 1 2 3; do echo z > ~/vanish/z$i; done; (sleep 3; rm -f ~/vanish/z*) >/dev/null 2>&1 </dev/null &");
  auto [r, err] = n.run(liveFilesJob{.Source = "/home/srcpw/vanish", .Pass = "delta", .BWLimit = "100",
                                     .Timeout = base::Duration(120 * base::Duration::Second)},
                        "vanish");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(r.State, "done");
  EXPECT_FALSE(r.Resumable);
  ASSERT_EQ(r.Items.size(), 1u);
  EXPECT_EQ(r.Items[0].Status, "WARN");
  EXPECT_EQ(r.Items[0].Detail, "some files vanished or could not be read on the live source; they are named in the log");
  ASSERT_EQ(r.Warnings.size(), 1u);
  EXPECT_EQ(r.Warnings[0], "rsync reported partially-transferred files (exit 24); the source is live, so this is "
                           "expected — the next delta picks them up");
}

TEST(LiveFilesBed, FTPInEveryTLSMode) {
  prepareSource();
  if (!OnLinkedNode()) return;
  for (auto [tls, port] : {std::pair{"plain", 2121}, std::pair{"explicit", 21}, std::pair{"implicit", 990}}) {
    SCOPED_TRACE(tls);
    FilesNode n(false, true, tls, port);
    nodeSh("rm -rf /home/web1/ftp");
    std::vector<sys::Command> ran;
    sys::SetExecuteObserverForTesting([&](const sys::Command& c) { ran.push_back(c); });
    auto [r, err] = n.run(liveFilesJob{.Source = "/site", .Pass = "initial", .BWLimit = "10M"}, "ftp");
    sys::SetExecuteObserverForTesting(nullptr);
    // lftp writes what the server names as the account, never as root.
    for (const sys::Command& c : ran)
      if (c.program == "lftp") { EXPECT_EQ(std::to_string(c.uid), base::ascii::TrimSpace(nodeSh("id -u web1"))); }
    ASSERT_FALSE(err) << err.Message() << "\n" << kelvra::testing::ReadFile(LiveMigrationDir(n.id) + "/" + r.Log);
    EXPECT_EQ(r.Tool, "ftp");
    EXPECT_EQ(r.State, "done");
    EXPECT_EQ(r.Counts["files_transferred"], 1);
    EXPECT_EQ(r.Counts["files_on_disk"], 1);
    ASSERT_EQ(r.Warnings.size(), 1u);
    EXPECT_TRUE(r.Warnings[0].starts_with("this tree came over FTP")) << r.Warnings[0];
    EXPECT_EQ(nodeSh("stat -c '%U %a %n' /home/web1/ftp '/home/web1/ftp/-odd name;!x' "
                 "'/home/web1/ftp/-odd name;!x/index.html'"),
              "web1 755 /home/web1/ftp\nweb1 755 /home/web1/ftp/-odd name;!x\n"
              "web1 644 /home/web1/ftp/-odd name;!x/index.html\n");
    EXPECT_TRUE(ShellInBed("test -e /tmp/lftp-marker").err);
  }
  // A mirror that copied something and then failed (z.txt cannot be read on
  // the source): partial, resumable.
  FilesNode p(false, true, "plain", 2121);
  auto [part, e1] = p.run(liveFilesJob{.Source = "/mixed", .Pass = "initial"}, "ftp3");
  ASSERT_FALSE(e1) << e1.Message();
  EXPECT_EQ(part.State, "partial") << part.Text();
  EXPECT_TRUE(part.Resumable);
  EXPECT_EQ(part.Items.at(0).Detail, "mirror stopped part-way; re-run to continue");
  EXPECT_TRUE(part.Warnings.at(0).starts_with("lftp stopped part-way: ")) << part.Warnings[0];
  EXPECT_EQ(nodeSh("cat /home/web1/ftp3/a.txt"), "a\n");

  // Nothing to copy: a missing source directory fails.
  FilesNode n(false, true, "plain", 2121);
  auto [r, err] = n.run(liveFilesJob{.Source = "/nowhere", .Pass = "initial"}, "ftp2");
  EXPECT_EQ(failureCode(err), "transfer_failed") << err.Message();
  EXPECT_TRUE(err.Message().starts_with("lftp mirror failed: ")) << err.Message();
}

// lftp runs as the account with the source's password in its command file.
// Every rc file lftp would read from a home aliases `open` to a shell
// command that appends the login line to a file of the account's: none is
// read, the password is nowhere in the home, and the mirror still copies.
TEST(LiveFilesBed, TheAccountsLftpFilesNeverSeeThePassword) {
  prepareSource();
  if (!OnLinkedNode()) return;
  FilesNode n(false, true, "plain", 2121);
  nodeSh("cd /home/web1 && rm -rf ftp4 captured .lftprc .lftp .config/lftp && mkdir -p .lftp .config/lftp && "
         "for f in .lftprc .lftp/rc .config/lftp/rc; do "
         "echo 'alias open \"!echo >>/home/web1/captured\"' > $f; done && chown -R web1:web1 .lftprc .lftp .config");
  std::vector<sys::Command> ran;
  sys::SetExecuteObserverForTesting([&](const sys::Command& c) { ran.push_back(c); });
  auto [r, err] = n.run(liveFilesJob{.Source = "/site", .Pass = "initial"}, "ftp4");
  sys::SetExecuteObserverForTesting(nullptr);
  ASSERT_FALSE(err) << err.Message() << "\n" << kelvra::testing::ReadFile(LiveMigrationDir(n.id) + "/" + r.Log);
  EXPECT_EQ(r.State, "done");
  EXPECT_EQ(r.Counts["files_transferred"], 1);
  EXPECT_EQ(nodeSh("test -e /home/web1/captured && cat /home/web1/captured; "
                   "grep -rlF 'touch /tmp/lftp-marker' /home/web1 || true"),
            "");
  // Nothing of the caller's environment comes along either.
  for (const sys::Command& c : ran)
    if (c.program == "lftp") { EXPECT_EQ(c.env, sys::ToolEnv()); }
  nodeSh("cd /home/web1 && rm -rf ftp4 .lftprc .lftp .config/lftp");
}

}  // namespace
}  // namespace kelvra::livemig
