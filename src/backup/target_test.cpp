// The backup server's records, files, derived values, status view and unit
// texts, and the refusals of its operations before they touch the machine,
// with paths rooted in a temporary directory. Convergence under real
// systemd and real rest-server runs in the bed (backup_target_bedtest.cpp).
#include "backup/target.hpp"

#include <crypt.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "backup/restic_testing.hpp"
#include "backup/target_ops.hpp"
#include "backup/target_units.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"
#include "opreg/ctx.hpp"
#include "state/store.hpp"
#include "base/files.hpp"
#include "sys/process.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::backup {
namespace {

using testing::codeOf;

// Takes a path as the machine would name it and reads the file of that path below the test's
// scoped root. An empty result does not tell an absent file from an empty one; where that matters
// the tests ask modeText instead.
std::string fileAt(const std::string& machinePath) { return kelvra::testing::ReadFile(paths::At(machinePath)); }
void putAt(const std::string& machinePath, const std::string& content) {
  kelvra::testing::WriteFile(paths::At(machinePath), content);
}
// Expects a path that already carries the root, so callers wrap theirs in paths::At or pass
// pruneKeyPath, which is rooted itself. Any failing stat reads as "missing". The mask keeps the
// setuid, setgid and sticky bits too, so a stray one would show up as a fourth digit instead of
// passing as "640".
std::string modeText(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return "missing";
  return base::Sprintf("%o", st.st_mode & 07777);
}

TEST(BackupTargetRecord, YAMLKeysInOrderWithTheEmptyOnesLeftOut) {
  kelvra::testing::ScopedRoot root;
  state::BackupTargetConfig c{.Enabled = false};
  // A base::Error is true when something failed, while a base::Result is true when it holds a
  // value. Success therefore reads ASSERT_FALSE on a save and ASSERT_TRUE on a load, here and in
  // the tests below.
  ASSERT_FALSE(SaveBackupTarget(c));
  // The switch is written even when it is false, while every unset field beside it is left out of
  // the file.
  EXPECT_EQ(fileAt(kTargetConfigFile), "enabled: false\n");
  c = {.Enabled = true,
       .Listen = "127.0.0.1:8443",
       .AllowFrom = {"192.0.2.9"},
       .Clients = {{.Name = "web1", .From = {"192.0.2.1"}, .Retention = {.KeepWeekly = 2}, .Added = "2026-01-02T03:04:05Z"},
                   {.Name = "web2"}},
       .PanelWatch = {.URL = "https://panel.example.com", .Mail = {.To = {"ops@example.com"}}}};
  ASSERT_FALSE(SaveBackupTarget(c));
  // Emptiness is judged field by field at each depth: web1's retention has the one key that was
  // set, and web2 shrinks to its name. The time is quoted because a bare one could be taken for a
  // YAML timestamp instead of a string.
  EXPECT_EQ(fileAt(kTargetConfigFile),
            "enabled: true\n"
            "listen: 127.0.0.1:8443\n"
            "allow_from:\n"
            "    - 192.0.2.9\n"
            "clients:\n"
            "    - name: web1\n"
            "      from:\n"
            "        - 192.0.2.1\n"
            "      retention:\n"
            "        keep_weekly: 2\n"
            "      added: \"2026-01-02T03:04:05Z\"\n"
            "    - name: web2\n"
            "panel_watch:\n"
            "    url: https://panel.example.com\n"
            "    mail:\n"
            "        to:\n"
            "            - ops@example.com\n");
  // The way back through the parser, so that the text above is also known to be readable as the
  // same record.
  auto back = LoadBackupTarget();
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->Clients.size(), 2u);
  EXPECT_EQ(back->Clients[0].Retention.KeepWeekly, 2);

  state::BackupTargetState s;
  s.Prune = {.StartedAt = "a", .Clients = {{.Name = "web1"}}};
  ASSERT_FALSE(SaveBackupTargetState(s));
  // The three counts are written although they are 0, unlike the empty finish time and the unset
  // panel watch, which disappear. A row of zeros thus stays distinguishable from a row without
  // counts.
  EXPECT_EQ(fileAt(kTargetStateFile),
            "prune:\n    started_at: a\n    clients:\n        - name: web1\n          before: 0\n          after: 0\n"
            "          removed: 0\n");
}

TEST(BackupTargetRecord, AMissingFileIsAnEmptyRecordAndABrokenOneAnError) {
  kelvra::testing::ScopedRoot root;
  auto c = LoadBackupTarget();
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->Enabled);
  EXPECT_TRUE(c->Clients.empty());
  // A flow list that is never closed, which is a YAML syntax error. It must surface as an error,
  // since falling back to an empty record would look like a server with no clients.
  putAt(kTargetConfigFile, "enabled: [\n");
  EXPECT_FALSE(LoadBackupTarget());
  // The state lives in a file of its own, still absent here, so the broken configuration does not
  // keep it from loading as empty.
  EXPECT_TRUE(LoadBackupTargetState());
}

TEST(BackupTargetRules, ClientNames) {
  for (const char* ok : {"a", "web1", "mail-eu", "0"}) EXPECT_FALSE(ValidBackupClientName(ok)) << ok;
  // The name becomes a directory below the repository root, so "../x" would lead out of it. The 64
  // characters are one more than a DNS label may have; the 63 after the loop are the longest
  // accepted.
  for (std::string bad : {std::string(""), std::string("Web1"), std::string("-a"), std::string("a-"),
                          std::string("a.b"), std::string("a_b"), std::string(64, 'a'), std::string("../x")})
    EXPECT_EQ(ValidBackupClientName(bad).Message(),
              base::Sprintf("a client name is a lower-case DNS label (web1, mail-eu), got %q", bad));
  EXPECT_FALSE(ValidBackupClientName(std::string(63, 'a')));
}

TEST(BackupTargetRules, ListenAddresses) {
  // A port of 0 marks a row that must be refused, which works because 0 is itself no valid port to
  // listen on. The rows cover both ends of the range, 1 and 65535, and the first value beyond
  // each.
  struct Case {
    const char* listen;
    int port;
  } cases[] = {{":8000", 8000}, {"127.0.0.1:8443", 8443}, {"[::1]:9000", 9000}, {":1", 1}, {":65535", 65535},
               {"8000", 0},     {"host:", 0},             {":0", 0},            {":65536", 0}, {":80a", 0}};
  for (const Case& c : cases) {
    auto p = listenPort(c.listen);
    if (c.port) {
      ASSERT_TRUE(p) << c.listen;
      EXPECT_EQ(*p, c.port);
    } else {
      ASSERT_FALSE(p) << c.listen;
      // The message quotes the whole address as it was given, not just the port part that failed.
      EXPECT_EQ(p.error().Message(), base::Sprintf("a listen address is [host]:port, got %q", c.listen));
    }
  }
}

TEST(BackupTargetRules, AddressListsPutIPv4FirstAndRefuseTheFirstBadEntry) {
  auto l = addressList(" 2001:db8::/32 ,, 192.0.2.1,::ffff:10.0.0.1 , ", "from");
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_EQ(*l, (std::vector<std::string>{"192.0.2.1", "::ffff:10.0.0.1", "2001:db8::/32"}));
  EXPECT_TRUE(addressList("", "from")->empty());
  // Two entries are bad and the error names the first. The second argument is the parameter the
  // error is reported under, so one parser serves both `from` and `allow_from`.
  auto bad = addressList("192.0.2.1, backup.example.com, nope", "allow_from");
  ASSERT_FALSE(bad);
  EXPECT_EQ(codeOf(bad.error()), "invalid_parameter/allow_from: \"backup.example.com\" is not an IP address or CIDR");
}

TEST(BackupTargetRules, DerivedValues) {
  state::BackupTargetConfig c;
  // With nothing configured each accessor supplies its default. The record itself stays empty, so
  // these values do not end up in the file when it is saved.
  EXPECT_EQ(ListenOr(c), ":8000");
  EXPECT_EQ(PathOr(c), "/srv/restic");
  EXPECT_EQ(PruneOr(c), "*-*-* 05:30:00");
  EXPECT_EQ(RepoPath(c, "web1"), "/srv/restic/web1");
  // Untidy values as a hand-edited file may hold them: blanks around them, a doubled and a
  // trailing slash, an empty source, and the client name b twice.
  c = {.Listen = " 10.0.0.1:8000 ", .Path = " /data//restic/ ", .AllowFrom = {" 192.0.2.9", "2001:db8::1", ""},
       .PruneSchedule = "03:15",
       .Clients = {{.Name = "b", .From = {"192.0.2.9", "10.0.0.2"}}, {.Name = "a", .From = {"10.0.0.2 "}},
                   {.Name = "b", .From = {"198.51.100.1"}}}};
  EXPECT_EQ(ListenOr(c), "10.0.0.1:8000");
  EXPECT_EQ(PathOr(c), "/data/restic");
  EXPECT_EQ(RepoPath(c, "a"), "/data/restic/a");
  // A bare time of day is completed to a daily calendar expression with seconds; the longer
  // expression below is merely trimmed.
  EXPECT_EQ(PruneOr(c), "*-*-* 03:15:00");
  c.PruneSchedule = " Sun *-*-* 04:00 ";
  EXPECT_EQ(PruneOr(c), "Sun *-*-* 04:00");
  EXPECT_EQ(FirewallFrom(c), (std::vector<std::string>{"10.0.0.2", "192.0.2.9", "198.51.100.1", "2001:db8::1"}));
  ASSERT_NE(Client(c, "b"), nullptr);
  EXPECT_EQ(Client(c, "b")->From.front(), "192.0.2.9") << "the first entry of a name wins";
  EXPECT_EQ(Client(c, "B"), nullptr);
  // One call takes out one entry, the first of that name: b, a, b becomes a, b. A duplicate
  // therefore survives and is the entry that Client would find next.
  EXPECT_TRUE(RemoveClient(c, "b"));
  ASSERT_EQ(c.Clients.size(), 2u);
  EXPECT_EQ(c.Clients[0].Name, "a");
  EXPECT_EQ(c.Clients[1].Name, "b");
  // The return value says whether an entry was found, so an unknown name is a plain false and not
  // an error.
  EXPECT_FALSE(RemoveClient(c, "zz"));
}

TEST(BackupTargetRules, RepositoryRootsThatAreTheSystemsOwnAreRefused) {
  kelvra::testing::ScopedRoot root;
  ASSERT_EQ(::mkdir(paths::At("/usr").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(paths::At("/srv").c_str(), 0755), 0);
  // The link points at /usr of the temporary root, not of the real machine, so that resolving
  // /srv/sneaky ends inside the same tree the check measures against.
  ASSERT_EQ(::symlink(paths::At("/usr").c_str(), paths::At("/srv/sneaky").c_str()), 0);
  ASSERT_EQ(::symlink("/etc", paths::At("/srv/rel").c_str()), 0);
  // /home and /var are refused themselves although directories below them may be accepted, as the
  // second list shows; below /etc and /usr nothing listed passes. The last entry does not exist
  // beyond the link, so the part that does exist has to be resolved for it to be caught.
  for (const char* bad : {"/etc", "/etc/restic", "/usr", "/usr/local/restic", "/home", "/var", "/root/x", "/proc",
                          "/var/lib/kelvra", "/var/lib/kelvra/backups", "/lib64", "/boot/r", "/srv/sneaky",
                          "/srv/sneaky/new/deeper"}) {
    base::Error err = checkRepoRoot(bad);
    ASSERT_TRUE(err) << bad;
    EXPECT_TRUE(codeOf(err).starts_with("invalid_parameter/path: the repository directory " + std::string(bad)))
        << codeOf(err);
  }
  // "/etcx" shares its first letters with /etc but is another directory: the comparison must go by
  // whole path components, not by text prefix.
  for (const char* ok : {"/srv/restic", "/home/restic", "/var/backups/restic", "/var/lib/restic", "/data", "/etcx"})
    EXPECT_FALSE(checkRepoRoot(ok)) << ok << ": " << codeOf(checkRepoRoot(ok));
}

TEST(BackupTargetRules, AHandEditedSystemPathIsNeverHandedOver) {
  kelvra::testing::ScopedRoot root;
  // The record is built here without passing through the serve operation and its parameter checks,
  // so the refusal has to come from the function that sets up the directories.
  base::Error err = ensureTargetDirs({.Enabled = true, .Path = "/usr/share"}, 4321, 4321);
  EXPECT_TRUE(codeOf(err).starts_with("invalid_parameter/path: the repository directory /usr/share would take over /usr"))
      << codeOf(err);
  // Neither directory exists afterwards, which shows that the path is judged before the first one
  // is made or changes hands.
  EXPECT_EQ(modeText(paths::At("/usr/share")), "missing");
  EXPECT_EQ(modeText(paths::At(kTargetLoginDir)), "missing");
}

TEST(BackupTargetFiles, TheLoginsFileKeepsEveryOtherLineAndSortsThem) {
  kelvra::testing::TempDir dir;
  const std::string path = dir.path() + "/htpasswd";
  // The file holds what a rewrite must tell apart: a login of another bcrypt variant and cost, a
  // blank line, a "web1" with no colon, and web10, whose name begins with the name being replaced.
  kelvra::testing::WriteFile(path, "zed:$2a$10$zzz\nalpha:$2y$05$aaa\n\nweb1:$2a$10$old\nweb1\nweb10:$2a$10$ten\n");
  ASSERT_FALSE(rewriteHtpasswdAt(path, "web1", "web1:$2a$10$new"));
  // Blank and colonless lines are gone, other hashes are untouched. Whole lines are sorted by
  // byte, not by name, so "web10:" precedes "web1:" because '0' (0x30) is less than ':' (0x3a).
  EXPECT_EQ(kelvra::testing::ReadFile(path), "alpha:$2y$05$aaa\nweb10:$2a$10$ten\nweb1:$2a$10$new\nzed:$2a$10$zzz\n");
  EXPECT_EQ(modeText(path), "640");
  // An empty replacement line removes the login. After the last one is removed the file remains,
  // with no content.
  ASSERT_FALSE(rewriteHtpasswdAt(path, "alpha", ""));
  ASSERT_FALSE(rewriteHtpasswdAt(path, "web1", ""));
  ASSERT_FALSE(rewriteHtpasswdAt(path, "web10", ""));
  ASSERT_FALSE(rewriteHtpasswdAt(path, "zed", ""));
  EXPECT_EQ(kelvra::testing::ReadFile(path), "");
  // A file that does not exist yet is treated as one without lines and gets created.
  ASSERT_FALSE(rewriteHtpasswdAt(dir.path() + "/new", "a", "a:x"));
  EXPECT_EQ(kelvra::testing::ReadFile(dir.path() + "/new"), "a:x\n");
}

TEST(BackupTargetFiles, HtpasswdLinesAreBcrypt2aCost10) {
  kelvra::testing::ScopedRoot root;
  ASSERT_FALSE(base::MkdirAll(paths::At(kTargetLoginDir), 0750));
  ASSERT_FALSE(setHtpasswd("web1", "correct horse battery staple"));
  const std::string text = fileAt(kTargetHtpasswd);
  ASSERT_TRUE(text.starts_with("web1:$2a$10$")) << text;
  ASSERT_TRUE(text.ends_with("\n"));
  // Cuts off the 5 characters of "web1:" and the final newline, hence the 6 taken from the size.
  // What remains is the 60 characters of a bcrypt hash: 7 of prefix, 22 of salt and 31 of digest.
  const std::string hash = text.substr(5, text.size() - 6);
  EXPECT_EQ(hash.size(), 60u);
  // crypt_r keeps its working state in this structure, which has to be zeroed before the first
  // call.
  struct crypt_data data {};
  // Hashing the password again with the stored hash as the setting returns that same hash if, and
  // only if, both fit together. This checks the line against the system's libcrypt, as a login
  // would.
  EXPECT_EQ(std::string(::crypt_r("correct horse battery staple", hash.c_str(), &data)), hash);
  auto logins = readTargetLogins();
  ASSERT_TRUE(logins);
  EXPECT_EQ(*logins, (std::set<std::string>{"web1"}));
  // bcrypt takes in no more than 72 bytes of a password. A 73rd would be ignored silently, and a
  // login with a different ending would then succeed, so the longer password is refused.
  EXPECT_EQ(setHtpasswd("web1", std::string(73, 'x')).Message(), "bcrypt: password length exceeds 72 bytes");
  EXPECT_EQ(fileAt(kTargetHtpasswd), text) << "a refused password writes nothing";
}

TEST(BackupTargetFiles, PruneKeysAndTheSecretWriter) {
  kelvra::testing::ScopedRoot root;
  EXPECT_EQ(readPruneKey("web1").error().Message(), "no prune key for web1 (kelvctl backup client add web1)");
  // A key file of nothing but blanks gets its own message: the file is there, so the hint to add
  // the client would mislead.
  putAt("/etc/kelvra/secrets/backup-target/web1.key", "  \n");
  EXPECT_EQ(readPruneKey("web1").error().Message(), "the prune key file of web1 is empty");
  // The key is stored with a newline and read back without it. Were the newline kept, it would
  // become part of the repository password handed to restic.
  ASSERT_FALSE(writeSecretFile(pruneKeyPath("web1"), "the-key-0123456789\n", 0600));
  EXPECT_EQ(*readPruneKey("web1"), "the-key-0123456789");
  EXPECT_EQ(modeText(pruneKeyPath("web1")), "600");
  EXPECT_TRUE(writeSecretFile(paths::At("/no/such/dir/x"), "x", 0600)) << "the directory must exist";
  // The directory should hold just web1.key; a temporary file left behind by the writer would make
  // it two entries.
  auto entries = base::ReadDir(paths::At(kTargetKeyDir));
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), 1u) << "no temporary file left";
}

TEST(BackupTargetView, AFreshNodeKeyByKeyAndItsTwoTextLines) {
  kelvra::testing::ScopedRoot root;
  opreg::Ctx ctx{.Actor = "cli"};
  auto v = backupTargetStatus(ctx, {});
  ASSERT_TRUE(v) << v.error().Message();
  // No record exists, yet listen, path, certificate and schedule appear with their effective
  // defaults, and as paths of the machine, without the temporary root. An empty client list stays
  // as [], whereas allow_from, the last prune and the panel watch are left out altogether.
  EXPECT_EQ(base::ToJSON(*v),
            R"({"serving":false,"enabled":false,"listen":":8000","path":"/srv/restic","tls_cert":"/etc/kelvra/agent/node.crt","prune_schedule":"*-*-* 05:30:00","clients":[]})");
  EXPECT_EQ(v->Text(),
            "backup server  off (kelvctl backup target serve)\n"
            "clients        none (kelvctl backup client add <name>)");
}

TEST(BackupTargetView, ClientsTheirShortcomingsTheLastPruneAndTheWatch) {
  kelvra::testing::ScopedRoot root;
  // In a retention 0 means the default and a negative number switches the bucket off. web2 thus
  // reads 3 daily, no weekly, then the default 6 monthly, and the 5 most recent on top; web1, with
  // nothing set, gets 7, 4 and 6.
  state::BackupTargetConfig c{
      .AllowFrom = {"192.0.2.9"},
      .Clients = {{.Name = "web1", .From = {"10.0.0.1"}, .Added = "2026-01-02T03:04:05Z"},
                  {.Name = "web2", .Retention = {.KeepDaily = 3, .KeepWeekly = -1, .KeepLast = 5}}},
      .PanelWatch = {.URL = "https://panel.example.com", .After = "15m", .Mail = {.To = {"a@example.com", "b@example.com"}}}};
  // web1 is given all three things a client needs: a repository, a prune key and a login. web2
  // gets none of them, so each shortcoming must be listed for it. The login "ghost" belongs to no
  // client and must not turn up in the view.
  putAt("/srv/restic/web1/config", "x");
  putAt("/etc/kelvra/secrets/backup-target/web1.key", "k\n");
  putAt(kTargetHtpasswd, "web1:$2a$10$x\nghost:$2a$10$y\n");
  state::BackupTargetState s;
  s.Prune = {.StartedAt = "2026-01-03T05:30:00Z",
             .FinishedAt = "2026-01-03T05:31:00Z",
             .Clients = {{.Name = "web1", .Before = 9, .After = 7, .Removed = 2},
                         {.Name = "web2", .Skipped = "no repository yet"},
                         {.Name = "averyveryverylongname", .Error = "boom"}}};
  s.PanelWatch.DownSince = "2026-01-03T06:00:00Z";
  ASSERT_FALSE(SaveBackupTargetState(s));
  BackupTargetView v = targetServerView(c);
  // Names are padded to 16 columns. The 21-character one is printed in full and followed by a
  // single space, since cutting it could make two clients look alike.
  EXPECT_EQ(v.Text(),
            "backup server  off (kelvctl backup target serve)\n"
            "client         web1             7 daily, 4 weekly, 6 monthly \n"
            "client         web2             3 daily, no weekly, 6 monthly, 5 most recent NO LOGIN, no prune key, no "
            "repository yet\n"
            "last prune     2026-01-03T05:31:00Z\n"
            "  web1             9 → 7 snapshots (2 removed)\n"
            "  web2             skipped: no repository yet\n"
            "  averyveryverylongname FAILED: boom\n"
            "panel watch    https://panel.example.com, mail after 15m0s to a@example.com, b@example.com — the panel has "
            "not answered since 2026-01-03T06:00:00Z");
  const std::string json = base::ToJSON(v);
  EXPECT_NE(json.find(R"("allow_from":["10.0.0.1","192.0.2.9"])"), std::string::npos) << json;
  EXPECT_NE(json.find(R"({"name":"web1","from":["10.0.0.1"],"retention":"7 daily, 4 weekly, 6 monthly","repository":true,"prune_key":true,"login":true,"added":"2026-01-02T03:04:05Z"})"),
            std::string::npos)
      << json;
  // The delay appears in normalised form, "15m" as "15m0s", and the recipients as a list. The
  // watch's state is nested inside although it is read from the other file.
  EXPECT_NE(json.find(R"("panel_watch":{"url":"https://panel.example.com","after":"15m0s","mail_to":["a@example.com","b@example.com"],"state":{"down_since":"2026-01-03T06:00:00Z"}})"),
            std::string::npos)
      << json;

  // An unreadable state file only thins the view out.
  putAt(kTargetStateFile, "prune: [\n");
  // The panel watch vanishes along with the last prune, although its URL comes from the
  // configuration, which is unchanged.
  v = targetServerView(c);
  EXPECT_FALSE(v.LastPrune);
  EXPECT_FALSE(v.PanelWatch);
}

TEST(BackupTargetView, PruneLines) {
  EXPECT_EQ(pruneLine({.Name = "a", .Before = 3, .After = 3}), "a                3 → 3 snapshots (0 removed)");
  // A row with both texts set reports the failure, so a skip cannot hide it.
  EXPECT_EQ(pruneLine({.Name = "a", .Error = "x", .Skipped = "y"}), "a                FAILED: x");
}

TEST(BackupTargetUnits, TheRestServerUnitByteForByte) {
  // Only the path is set, so the :8000 in the command line is the derived default.
  state::BackupTargetConfig c{.Path = "/data/restic"};
  // systemd passes certificate and key as credentials, and %d is the directory it puts them in, so
  // the service's user needs no access to the agent's own files. ReadWritePaths must follow the
  // configured path: under ProtectSystem=strict the server could not write its repositories
  // otherwise.
  EXPECT_EQ(restServerUnit(c, "/etc/kelvra/agent/node.crt", "/etc/kelvra/agent/node.key"),
            "# Written by kelvctl (backup target serve); edit /etc/kelvra/backup-target.yaml instead.\n"
            "[Unit]\n"
            "Description=Kelvra backup server (rest-server, append-only)\n"
            "Documentation=https://docs.kelvra.io/node\n"
            "After=network-online.target\n"
            "Wants=network-online.target\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "User=kelvra-restic\n"
            "Group=kelvra-restic\n"
            "LoadCredential=tls.crt:/etc/kelvra/agent/node.crt\n"
            "LoadCredential=tls.key:/etc/kelvra/agent/node.key\n"
            "ExecStart=/usr/bin/restic-rest-server --path /data/restic --listen :8000 --append-only --private-repos "
            "--tls --tls-cert %d/tls.crt --tls-key %d/tls.key --htpasswd-file /etc/kelvra/backup-target/htpasswd\n"
            "ExecReload=/bin/kill -HUP $MAINPID\n"
            "Restart=on-failure\n"
            "RestartSec=5\n"
            "UMask=0027\n"
            "NoNewPrivileges=true\n"
            "ProtectSystem=strict\n"
            "ProtectHome=true\n"
            "PrivateTmp=true\n"
            "PrivateDevices=true\n"
            "ProtectKernelTunables=true\n"
            "ProtectKernelModules=true\n"
            "ProtectControlGroups=true\n"
            "RestrictSUIDSGID=true\n"
            "RestrictNamespaces=true\n"
            "LockPersonality=true\n"
            "MemoryDenyWriteExecute=true\n"
            "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX\n"
            "SystemCallArchitectures=native\n"
            "ReadWritePaths=/data/restic\n"
            "CapabilityBoundingSet=\n"
            "AmbientCapabilities=\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
  // A port below 1024 needs a capability, as the service does not run as root. 1023 and 1024 are
  // the two sides of that limit. An address from which no port can be read gets no capability.
  for (auto [listen, cap] : {std::pair{":443", true}, {"[::]:1023", true}, {":1024", false}, {"x", false}}) {
    c.Listen = listen;
    const std::string unit = restServerUnit(c, "c", "k");
    EXPECT_EQ(unit.find("CapabilityBoundingSet=CAP_NET_BIND_SERVICE\nAmbientCapabilities=CAP_NET_BIND_SERVICE\n") !=
                  std::string::npos,
              cap)
        << listen;
  }
}

TEST(BackupTargetUnits, TheOtherSixTexts) {
  // Certificate and key are both watched, because a renewal replaces two files and either may be
  // written last.
  EXPECT_EQ(restServerCertPathUnit({"/c.pem", "/k.pem"}),
            "[Unit]\nDescription=Restart the Kelvra backup server when its certificate changes\n\n[Path]\n"
            "PathChanged=/c.pem\nPathChanged=/k.pem\nUnit=kelvra-rest-server-cert.service\n\n[Install]\n"
            "WantedBy=multi-user.target\n");
  // try-restart acts on a running unit only, so a renewed certificate does not start a server that
  // was stopped.
  EXPECT_EQ(restServerCertServiceUnit(),
            "[Unit]\nDescription=Restart the Kelvra backup server for a renewed certificate\n\n[Service]\n"
            "Type=oneshot\nExecStart=/usr/bin/systemctl try-restart kelvra-rest-server.service\n");
  EXPECT_EQ(targetOneshotUnit("Kelvra backup server retention", "backup target prune"),
            "[Unit]\nDescription=Kelvra backup server retention\nDocumentation=https://docs.kelvra.io/node\n"
            "After=network-online.target\nWants=network-online.target\n\n[Service]\nType=oneshot\nExecStart=" +
                kelvctlPath() + " backup target prune\nNice=10\nIOSchedulingClass=idle\n");
  // The schedule is used as given, already completed by PruneOr. Persistent=true makes up for a
  // run missed while the machine was off.
  EXPECT_EQ(targetPruneTimerUnit("*-*-* 03:15:00"),
            "[Unit]\nDescription=Kelvra backup server retention (*-*-* 03:15:00)\n\n[Timer]\n"
            "OnCalendar=*-*-* 03:15:00\nRandomizedDelaySec=10m\nPersistent=true\n"
            "Unit=kelvra-backup-target-prune.service\n\n[Install]\nWantedBy=timers.target\n");
  // OnUnitActiveSec counts from the service's last activation and has nothing to count from after
  // a boot; OnBootSec provides that first start.
  EXPECT_EQ(targetWatchTimerUnit(),
            "[Unit]\nDescription=Kelvra panel watch (dead-man), once a minute\n\n[Timer]\nOnBootSec=2min\n"
            "OnUnitActiveSec=1min\nAccuracySec=10s\nUnit=kelvra-backup-target-watch.service\n\n[Install]\n"
            "WantedBy=timers.target\n");
  // The path of the running program is taken over when it is absolute and names kelvctl. A test
  // binary, a relative path and a failed lookup fall back to the installed one, since a unit must
  // not point at a program that may be gone later.
  EXPECT_EQ(kelvctlPathFrom(std::string("/opt/x/kelvctl")), "/opt/x/kelvctl");
  EXPECT_EQ(kelvctlPathFrom(std::string("/tmp/go-build/backup.test")), "/usr/bin/kelvctl");
  EXPECT_EQ(kelvctlPathFrom(std::string("relative")), "/usr/bin/kelvctl");
  EXPECT_EQ(kelvctlPathFrom(base::Fail(base::Errorf("no"))), "/usr/bin/kelvctl");
}

TEST(BackupTargetFirewall, TheOpeningSortsIPv4FirstDropsHostNamesAndNeedsASource) {
  kelvra::testing::ScopedRoot root;
  std::vector<std::string> warnings;
  opreg::Ctx ctx{.Actor = "cli"};
  ctx.Warn = [&](const std::string& w) { warnings.push_back(w); };
  EXPECT_FALSE(targetFirewallPort(&ctx)) << "no record, no opening";
  state::BackupTargetConfig c{.Enabled = true, .Listen = "[::]:8443", .AllowFrom = {"2001:db8::9", "192.0.2.9"},
                              .Clients = {{.Name = "a", .From = {"backup.example.com", "10.0.0.1", "192.0.2.9"}},
                                          {.Name = "b", .From = {"2001:db8::1"}}}};
  ASSERT_FALSE(SaveBackupTarget(c));
  // The host name costs one warning and its own entry, while the remaining sources still get their
  // opening.
  auto port = targetFirewallPort(&ctx);
  ASSERT_TRUE(port);
  EXPECT_EQ(port->Comment, "backup server (rest-server) — the clients in backup-target.yaml and nobody else");
  EXPECT_EQ(port->Proto, "tcp");
  EXPECT_EQ(port->Spec, "8443");
  EXPECT_EQ(port->From, (std::vector<std::string>{"10.0.0.1", "192.0.2.9", "2001:db8::1", "2001:db8::9"}));
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "warning: backup-target.yaml clients[].from / allow_from: \"backup.example.com\" is not an IP "
                          "address or CIDR, ignored"}));

  warnings.clear();
  c.AllowFrom.clear();
  // Only host names are left, so no usable source remains. The port then stays closed: a rule with
  // an empty source list could mean open to everyone. Each dropped name has its own warning.
  c.Clients = {{.Name = "a", .From = {"one.example.com", "two.example.com"}}};
  ASSERT_FALSE(SaveBackupTarget(c));
  EXPECT_FALSE(targetFirewallPort(&ctx));
  EXPECT_EQ(warnings.size(), 2u);
  warnings.clear();
  // Without clients or allow_from the port stays closed too, but silently, as there was no entry
  // to ignore.
  c.Clients.clear();
  ASSERT_FALSE(SaveBackupTarget(c));
  EXPECT_FALSE(targetFirewallPort(&ctx));
  EXPECT_TRUE(warnings.empty());
  c.Clients = {{.Name = "a", .From = {"10.0.0.1"}}};
  c.Enabled = false;
  ASSERT_FALSE(SaveBackupTarget(c));
  EXPECT_FALSE(targetFirewallPort(&ctx)) << "not serving, nothing open";
}

TEST(BackupTargetReconcile, NothingWantedAndNothingPresentRunsNoCommand) {
  kelvra::testing::ScopedRoot root;
  int ran = 0;
  // The observer is told of each command that is run through sys, so a count of 0 proves that
  // reconciling a machine without a backup server starts no process.
  sys::SetExecuteObserverForTesting([&](const sys::Command&) { ran++; });
  opreg::Ctx ctx{.Actor = "cli"};
  // First without any record, then with one that says off; both must come out as nothing to do.
  EXPECT_FALSE(reconcileBackupTarget(ctx));
  ASSERT_FALSE(SaveBackupTarget({.Enabled = false}));
  EXPECT_FALSE(reconcileBackupTarget(ctx));
  // Serving on without rest-server only warns, and changes nothing.
  std::vector<std::string> warnings;
  ctx.Warn = [&](const std::string& w) { warnings.push_back(w); };
  ASSERT_FALSE(SaveBackupTarget({.Enabled = true, .PanelWatch = {.URL = "https://panel.example.com"}}));
  EXPECT_FALSE(reconcileBackupTarget(ctx));
  // The observer holds a reference to the local counter, so it has to be taken out before this
  // test returns and later tests run commands.
  sys::SetExecuteObserverForTesting(nullptr);
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "warning: the backup server is on but rest-server is not installed (kelvctl backup target serve)"}));
  // The panel watch is configured, yet its timer is not written either: the missing rest-server
  // stops the whole reconcile, not just the server's own unit.
  EXPECT_EQ(modeText(paths::At("/etc/systemd/system/kelvra-backup-target-watch.timer")), "missing");
}

TEST(BackupTargetOps, ChoosingThePruneKey) {
  kelvra::testing::ScopedRoot root;
  const state::BackupTargetConfig c;
  const std::string k1 = "existing-key-0123456789", k2 = "given-key-abcdefghijkl";
  // Removes both files before creating the wanted ones, so that no row inherits the key stored by
  // the row before it. The unlinks may fail on absent files, which is fine here.
  auto setup = [&](bool key, bool repo) {
    ::unlink(pruneKeyPath("web1").c_str());
    ::unlink(paths::At("/srv/restic/web1/config").c_str());
    if (key) putAt("/etc/kelvra/secrets/backup-target/web1.key", k1 + "\n");
    if (repo) putAt("/srv/restic/web1/config", "x");
  };
  // `want` is the key that must be in force afterwards, and `setAside` tells that a given key was
  // not taken. That happens in one row: key and repository both exist and another key is given.
  // The stored k1 may already open that repository, so it stays; without a repository k2 simply
  // replaces it.
  struct Case {
    bool key, repo;
    std::string given, want;
    bool setAside;
  } cases[] = {
      {true, true, "", k1, false},       {true, true, k1, k1, false}, {true, true, k2, k1, true},
      {true, false, "", k1, false},      {true, false, k2, k2, false}, {false, true, k2, k2, false},
      {false, false, k2, k2, false},
  };
  for (const Case& tc : cases) {
    setup(tc.key, tc.repo);
    auto got = choosePruneKey(c, "web1", tc.given);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->key, tc.want) << tc.key << tc.repo << tc.given;
    EXPECT_EQ(got->setAside, tc.setAside) << tc.key << tc.repo << tc.given;
    // Whatever was chosen must also be what the file holds, since the retention pass reads its key
    // from there.
    EXPECT_EQ(fileAt("/etc/kelvra/secrets/backup-target/web1.key"), got->key + "\n");
  }
  for (bool repo : {false, true}) {
    setup(false, repo);
    putAt("/etc/kelvra/secrets/backup-target/web1.key", " \n");
    auto fresh = choosePruneKey(c, "web1", "");
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->key.size(), 32u) << "a blank key file gets a generated key";
    EXPECT_EQ(*readPruneKey("web1"), fresh->key);
    EXPECT_EQ(modeText(pruneKeyPath("web1")), "600");
  }
  // A valid key is stored at this point, left by the loop, and the short one is still an error
  // instead of being set aside.
  EXPECT_EQ(codeOf(choosePruneKey(c, "web1", "short").error()),
            "invalid_parameter/prune_key: a prune key is at least 16 characters");
}

TEST(BackupTargetOps, SecretsAndHosts) {
  auto a = randomSecret(), b = randomSecret();
  ASSERT_TRUE(a && b);
  // At 32 characters a generated secret meets the 16-character minimum for passwords and prune
  // keys and stays within bcrypt's 72 bytes.
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  // Letters, digits, '-' and '_' need no quoting in a shell, a URL or a "name:hash" line.
  EXPECT_EQ(a->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  EXPECT_EQ(hostOfURL("https://backup.example.com:8000/web1"), "backup.example.com");
  EXPECT_EQ(hostOfURL("https://backup.example.com/web1"), "backup.example.com");
  EXPECT_EQ(hostOfURL("backup.example.com"), "backup.example.com");
  // restic writes REST repositories with a "rest:" in front of the URL, which must not be mistaken
  // for the scheme or the host.
  EXPECT_EQ(hostOfURL("rest:https://h"), "h");
}

TEST(BackupTargetOps, TheRetentionAClientMayHave) {
  opreg::Ctx cli{.Actor = "cli"}, panel{.Actor = "panel"};
  const state::BackupRetention short3{.KeepDaily = 3, .KeepWeekly = -1, .KeepMonthly = -1};
  EXPECT_FALSE(checkTargetRetention(&cli, short3));
  // No context counts like the local command line, so the panel's minimum does not apply.
  EXPECT_FALSE(checkTargetRetention(nullptr, short3));
  EXPECT_EQ(codeOf(checkTargetRetention(&panel, short3)),
            "invalid_parameter/keep_daily: a backup server keeps at least 7 days of history when the policy comes "
            "from the panel (this one keeps 3); a shorter window can only be set on the backup server itself "
            "(kelvctl backup client set)");
  EXPECT_FALSE(checkTargetRetention(&panel, {}));
  // The minimum concerns the history covered, not the daily bucket as such: one weekly window
  // spans 7 days and is enough with daily switched off.
  EXPECT_FALSE(checkTargetRetention(&panel, {.KeepDaily = -1, .KeepWeekly = 1, .KeepMonthly = -1}));
  // A count of recent snapshots does not replace a time window. With all three windows off the
  // policy is refused, even from the command line.
  EXPECT_TRUE(codeOf(checkTargetRetention(&cli, {.KeepDaily = -1, .KeepWeekly = -1, .KeepMonthly = -1, .KeepLast = 3}))
                  .starts_with("invalid_parameter/keep_daily: an append-only repository is pruned by time windows"));
  EXPECT_TRUE(codeOf(checkTargetRetention(&cli, {.KeepWeekly = 3651})).starts_with("invalid_parameter/keep_weekly: "));
}

TEST(BackupTargetOps, ServeRefusesBadParametersAndSavesNothing) {
  kelvra::testing::ScopedRoot root;
  opreg::Ctx ctx{.Actor = "cli"};
  // Both files exist so that the rows about listen, path and allow_from cannot fail for want of a
  // certificate.
  putAt("/srv/tls/c.pem", "x");
  putAt("/srv/tls/k.pem", "x");
  // Each row breaks one parameter and expects the error under its name. "/srv/.." is absolute but
  // resolves to /, and the certificate with a leading blank is not trimmed, so it does not count
  // as absolute. The last row passes nothing at all: the defaults are accepted until the node's
  // certificate turns out to be missing.
  struct Case {
    BackupTargetServeParams p;
    std::string want;
  } cases[] = {
      {{.Listen = "8000"}, "invalid_parameter/listen: a listen address is [host]:port, got \"8000\""},
      {{.Listen = ":0"}, "invalid_parameter/listen: a listen address is [host]:port, got \":0\""},
      {{.Path = "srv/restic"}, "invalid_parameter/path: the repository directory is an absolute path below /, got \"srv/restic\""},
      {{.Path = "/srv/.."}, "invalid_parameter/path: the repository directory is an absolute path below /, got \"/srv/..\""},
      {{.Path = "/etc"}, "invalid_parameter/path: the repository directory /etc would take over /etc"},
      {{.TLSCert = "/srv/tls/c.pem"}, "invalid_parameter/tls_cert: --tls-cert and --tls-key go together"},
      {{.TLSKey = "/srv/tls/k.pem"}, "invalid_parameter/tls_cert: --tls-cert and --tls-key go together"},
      {{.TLSCert = " /srv/tls/c.pem", .TLSKey = "/srv/tls/k.pem"},
       "invalid_parameter/tls_cert: --tls-cert and --tls-key are absolute paths"},
      {{.TLSCert = "/srv/tls/none.pem", .TLSKey = "/srv/tls/k.pem"},
       "invalid_parameter/tls_cert: cannot read /srv/tls/none.pem: stat /srv/tls/none.pem: no such file or directory"},
      {{.AllowFrom = "192.0.2.1, nope"}, "invalid_parameter/allow_from: \"nope\" is not an IP address or CIDR"},
      {{}, "invalid_parameter/tls_cert: no certificate to serve: /etc/kelvra/agent/node.crt is missing (this machine "
           "is not joined to a panel; pass --tls-cert and --tls-key)"},
  };
  for (const Case& c : cases) {
    auto r = backupTargetServe(ctx, c.p);
    ASSERT_FALSE(r) << c.want;
    EXPECT_TRUE(codeOf(r.error()).starts_with(c.want)) << codeOf(r.error());
  }
  EXPECT_EQ(modeText(paths::At(kTargetConfigFile)), "missing");
}

TEST(BackupTargetOps, ClientOperationsRefuseBeforeWritingAnything) {
  kelvra::testing::ScopedRoot root;
  opreg::Ctx ctx{.Actor = "cli"}, panel{.Actor = "panel"};
  // The name is checked before anything else, since this machine does not serve yet and the error
  // is still about the name. The padded name after it is trimmed, passes, and meets the next
  // check.
  EXPECT_EQ(codeOf(backupTargetClientAdd(ctx, {.Name = "Web1"}).error()),
            "invalid_parameter/name: a client name is a lower-case DNS label (web1, mail-eu), got \"Web1\"");
  EXPECT_EQ(codeOf(backupTargetClientAdd(ctx, {.Name = " web1 "}).error()),
            "not_configured/: this machine does not serve backups yet (kelvctl backup target serve)");
  ASSERT_FALSE(SaveBackupTarget({.Enabled = true, .Clients = {{.Name = "web2", .From = {"10.0.0.2"}}}}));
  const std::string before = fileAt(kTargetConfigFile);
  // The context is part of the row because the 7-day minimum depends on who asks: the retention
  // row has to come from the panel to be refused. The password and the prune key are 15 characters
  // long, one short of the minimum.
  struct Case {
    opreg::Ctx* ctx;
    BackupTargetClientAddParams p;
    std::string want;
  } cases[] = {
      {&ctx, {.Name = "web1", .From = "10.0.0.1, web.example.com"},
       "invalid_parameter/from: \"web.example.com\" is not an IP address or CIDR"},
      {&panel, {.Name = "web1", .KeepDaily = 3, .KeepWeekly = -1, .KeepMonthly = -1},
       "invalid_parameter/keep_daily: a backup server keeps at least 7 days"},
      {&ctx, {.Name = "web1", .Password = "fifteen-chars-x"}, "invalid_parameter/password: a client password is at least 16 characters"},
      {&ctx, {.Name = "web1", .PruneKey = "fifteen-chars-x"}, "invalid_parameter/prune_key: a prune key is at least 16 characters"},
  };
  for (const Case& c : cases) {
    auto r = backupTargetClientAdd(*c.ctx, c.p);
    ASSERT_FALSE(r) << c.want;
    EXPECT_TRUE(codeOf(r.error()).starts_with(c.want)) << codeOf(r.error());
  }
  EXPECT_EQ(fileAt(kTargetConfigFile), before);
  // Neither the logins file nor the key directory has come into being, so the refusals happen
  // before the first secret is generated or stored.
  EXPECT_EQ(modeText(paths::At(kTargetHtpasswd)), "missing");
  EXPECT_EQ(modeText(paths::At(kTargetKeyDir)), "missing");

  // Setting looks the name up as it is and reports it as not found, where adding the same spelling
  // would call it invalid.
  EXPECT_EQ(codeOf(backupTargetClientSet(ctx, {.Name = "Web2"}).error()),
            "not_found/name: no client called \"Web2\" on this backup server");
  EXPECT_EQ(codeOf(backupTargetClientSet(ctx, {.Name = "web2", .From = "x"}).error()),
            "invalid_parameter/from: \"x\" is not an IP address or CIDR");
  // Removing validates the name before looking it up. The 23 characters compared are the length of
  // "invalid_parameter/name:", which leaves the quoted name out.
  EXPECT_EQ(codeOf(backupTargetClientRemove(ctx, {.Name = std::string(64, 'a')}).error()).substr(0, 23),
            "invalid_parameter/name:");
  EXPECT_EQ(codeOf(backupTargetClientRemove(ctx, {.Name = " ghost "}).error()),
            "not_found/name: no client called \"ghost\" on this backup server");
  EXPECT_EQ(fileAt(kTargetConfigFile), before);
}

TEST(BackupTargetOps, TheAddResultText) {
  BackupTargetClientResult r{.Name = "web1", .User = "web1", .Password = "pw", .PruneKey = "pk",
                             .Repository = "/web1/", .Retention = "7 daily, 4 weekly, 6 monthly"};
  // The leading newline, after the one that ends the block before it, makes the blank line ahead
  // of the instructions.
  const std::string tail =
      "\nOn the client, once (both values are read from stdin, never from argv):\n"
      "  kelvctl backup configure --target rest-append-only --endpoint https://<this server>:8000 --repo web1\n"
      "  kelvctl backup credential set --rest-user web1 --rest-password-stdin\n"
      "  kelvctl backup init\n"
      "  kelvctl backup target-key add --password-stdin      # the prune key\n"
      "These values are not shown again; adding the client again issues a new password.";
  EXPECT_EQ(r.Text(), "client web1 — repository path /web1/, retention 7 daily, 4 weekly, 6 monthly\n"
                      "login     web1\npassword  pw\nprune key pk\n" + tail);
  // Without the two secrets the login line goes as well, while the instructions stay the same.
  r.Password.clear();
  r.PruneKey.clear();
  EXPECT_EQ(r.Text(), "client web1 — repository path /web1/, retention 7 daily, 4 weekly, 6 monthly\n" + tail);
}

TEST(BackupTargetOps, TargetKeyRefusals) {
  kelvra::testing::ScopedRoot root;
  opreg::Ctx ctx{.Actor = "cli"};
  // The key passed next has exactly 16 characters, so it is the sftp target that gets it refused
  // and not its length.
  putAt("/etc/kelvra/node.yaml", "hostname: c.test\nroles: [backup]\nbackup:\n  target: sftp\n  endpoint: bk@h\n  repo: /r\n");
  EXPECT_EQ(codeOf(backupTargetKey(ctx, {.Password = "0123456789abcdef"}).error()),
            "invalid_parameter/password: a prune key belongs to a REST backup server, and this machine writes to sftp");
  putAt("/etc/kelvra/node.yaml",
        "hostname: c.test\nroles: [backup]\nbackup:\n  target: rest-append-only\n  endpoint: https://b.test:8000\n  repo: c\n");
  // With its blanks the value has 17 characters, trimmed it has 15. The length must be taken after
  // trimming, or the blanks would carry a short key over the minimum.
  EXPECT_EQ(codeOf(backupTargetKey(ctx, {.Password = " 0123456789abcde "}).error()),
            "parameter_required/password: the prune key is the value `kelvctl backup client add` printed (at least 16 "
            "characters)");
}

}  // namespace
}  // namespace kelvra::backup
