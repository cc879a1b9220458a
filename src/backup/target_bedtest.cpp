// The backup server with the shipped kelvctl under the bed's real systemd:
// rest-server serving TLS with a test CA's pair, a client added and then
// initialising, backing up and being refused a forget through it with real
// restic, the client side adding the server's prune key, the retention pass
// with that key as the service account, restarts only when the server's own
// units change, serving off keeping every repository, login and key, the
// system's own directories refused as the repository root, and the panel
// watch's units without the server role.
//
// Debian 12 ships no rest-server and kelvctl links Debian 12's libraries, so
// the bed is the Debian 12 one with Debian 13's restic-rest-server 0.13
// (a Go program needing only the C library) and its unit file copied in from
// the Debian 13 image.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backup/restic_testing.hpp"
#include "backup/target.hpp"
#include "backup/target_units.hpp"
#include "base/files.hpp"
#include "testsupport/bed.hpp"
#include "testsupport/restic_key.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::backup {
namespace {

using kelvra::testing::Bed;
using kelvra::testing::BedResult;

constexpr const char* kListen = "127.0.0.1:8443";

std::string all(const BedResult& r) { return r.out + r.err; }

// The value of a string member of a flat JSON text (no escapes in it).
std::string member(const std::string& json, const std::string& key) {
  std::string tag = "\"" + key + "\": \"";
  size_t at = json.find(tag);
  if (at == std::string::npos) at = json.find(tag = "\"" + key + "\":\"");
  if (at == std::string::npos) return "";
  const size_t start = at + tag.size();
  return json.substr(start, json.find('"', start) - start);
}

class BackupTargetInBed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Bed& b = Bed::Shared();
    const std::string trixie = kelvra::testing::BedImage("trixie");
    auto server = base::ReadFile(trixie + "/usr/bin/restic-rest-server");
    auto unit = base::ReadFile(trixie + "/usr/lib/systemd/system/restic-rest-server.service");
    ASSERT_TRUE(server && unit) << "the Debian 13 image has no restic-rest-server";
    b.WriteFile(kRestServerBinary, *server, 0755);
    b.WriteFile("/usr/lib/systemd/system/restic-rest-server.service", *unit);
    BedResult r = b.Sh(
        "set -e; systemctl daemon-reload; restic-rest-server --version >/dev/null\n"
        "d=/etc/kelvra/tls; rm -rf $d; mkdir -p $d; cd $d\n"
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.crt -days 2 "
        "-subj /CN=bed-test-ca 2>/dev/null\n"
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr "
        "-subj /CN=127.0.0.1 2>/dev/null\n"
        "printf 'subjectAltName=IP:127.0.0.1\\n' > ext\n"
        "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt -days 2 "
        "-extfile ext 2>/dev/null\n"
        "rm -rf /srv/restic /etc/kelvra/backup-target /etc/kelvra/backup-target.yaml /etc/kelvra/secrets/backup-target\n"
        "ln -sfn /usr /srv/usrlink\n");
    ASSERT_EQ(r.status, 0) << all(r);
    // No roles: the firewall stays as it is while the server is set up.
    b.WriteFile("/etc/kelvra/node.yaml", "hostname: backup.bed.test\nroles: []\n");
  }
  static Bed& bed() { return Bed::Shared(); }
  static BedResult kelvctl(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), bed().Kelvctl());
    return bed().Exec(args, input);
  }
  static std::string mainPID() { return bed().Sh("systemctl show -p MainPID --value kelvra-rest-server.service").out; }
  static std::string unitStamps() { return bed().Sh("stat -c '%n %Y.%i' /etc/systemd/system/kelvra-*").out; }
  // restic in the bed against the client's repository through rest-server.
  static BedResult resticAs(const std::string& user, const std::string& password, const std::string& args) {
    return bed().Sh("RESTIC_PASSWORD='repo pass' restic --cacert /etc/kelvra/tls/ca.crt -r "
                    "rest:https://" + user + ":" + password + "@" + kListen + "/" + user + "/ " + args);
  }
};

TEST_F(BackupTargetInBed, SystemDirectoriesAreRefusedAsTheRepositoryRoot) {
  for (const char* path : {"/etc", "/srv/usrlink/restic", "/var"}) {
    BedResult r = kelvctl({"backup", "target", "serve", "--path", path, "--listen", kListen, "--tls-cert",
                           "/etc/kelvra/tls/server.crt", "--tls-key", "/etc/kelvra/tls/server.key"});
    EXPECT_NE(r.status, 0) << path;
    EXPECT_NE(all(r).find("the repository directory " + std::string(path) + " would take over"), std::string::npos)
        << all(r);
  }
  EXPECT_EQ(bed().Sh("ls /etc/kelvra/backup-target.yaml /etc/systemd/system/kelvra-rest-server.service 2>&1 | wc -l; "
                     "stat -c %U /etc /usr").out,
            "2\nroot\nroot\n")
      << "nothing saved, nothing handed over";
}

TEST_F(BackupTargetInBed, ServesAClientAppendOnlyAndTheClientAddsThePruneKey) {
  // The distribution's own server, left enabled, is stopped and masked.
  ASSERT_EQ(bed().Sh("useradd --system restic-rest-server 2>/dev/null; "
                     "printf 'BACKUP_DIR=/srv/distro\\nLISTEN=127.0.0.1:8000\\nARGS=--no-auth\\n' "
                     "> /etc/default/restic-rest-server; systemctl enable restic-rest-server.service 2>&1")
                .status,
            0);
  BedResult r = kelvctl({"backup", "target", "serve", "--listen", kListen, "--tls-cert", "/etc/kelvra/tls/server.crt",
                         "--tls-key", "/etc/kelvra/tls/server.key", "--prune-at", "03:15"});
  ASSERT_EQ(r.status, 0) << all(r) << bed().Diagnose("kelvra-rest-server.service");
  EXPECT_NE(r.out.find("[kelvra] serving /srv/restic on 127.0.0.1:8443 (append-only, private repositories, TLS)\n"),
            std::string::npos)
      << all(r);
  EXPECT_NE(r.out.find("\nbackup server  active on 127.0.0.1:8443, append-only"), std::string::npos) << r.out;
  EXPECT_EQ(bed().Sh("systemctl is-enabled restic-rest-server.service").out, "masked\n");
  EXPECT_EQ(bed().Sh("systemctl is-active kelvra-rest-server.service kelvra-rest-server-cert.path "
                     "kelvra-backup-target-prune.timer").out,
            "active\nactive\nactive\n");
  EXPECT_EQ(bed().Sh("stat -c '%U:%G %a' /srv/restic /etc/kelvra/backup-target /etc/kelvra/backup-target/htpasswd "
                     "/etc/kelvra/secrets/backup-target /var/cache/kelvra/restic-target").out,
            "kelvra-restic:kelvra-restic 750\nroot:kelvra-restic 750\nroot:kelvra-restic 640\nroot:root 700\n"
            "root:root 711\n");

  // The five texts, byte for byte, and systemd's verifier content with them.
  state::BackupTargetConfig c{.Enabled = true, .Listen = kListen, .TLSCert = "/etc/kelvra/tls/server.crt",
                              .TLSKey = "/etc/kelvra/tls/server.key", .PruneSchedule = "03:15"};
  const std::string self = bed().Sh("readlink -f " + bed().Kelvctl()).out;
  const std::string program = self.substr(0, self.size() - 1);
  std::string prune = targetOneshotUnit("Kelvra backup server retention", "backup target prune");
  prune.replace(prune.find(kelvctlPath()), kelvctlPath().size(), program);
  const std::pair<const char*, std::string> want[] = {
      {"kelvra-rest-server.service", restServerUnit(c, c.TLSCert, c.TLSKey)},
      {"kelvra-rest-server-cert.path", restServerCertPathUnit(targetTLSPair(c))},
      {"kelvra-rest-server-cert.service", restServerCertServiceUnit()},
      {"kelvra-backup-target-prune.service", prune},
      {"kelvra-backup-target-prune.timer", targetPruneTimerUnit("*-*-* 03:15:00")}};
  kelvra::testing::TempDir copies;
  std::vector<std::string> files;
  for (const auto& [unit, text] : want) {
    std::string got = bed().ReadFile(std::string("/etc/systemd/system/") + unit);
    EXPECT_EQ(got, text) << unit;
    // The image has neither rest-server nor this kelvctl: the copies name a
    // program it has.
    for (const std::string& prog : {std::string(kRestServerBinary), program})
      if (size_t at = got.find("ExecStart=" + prog); at != std::string::npos) got.replace(at + 10, prog.size(), "/usr/bin/true");
    kelvra::testing::WriteFile(copies.path() + "/" + unit, got);
    files.push_back(copies.path() + "/" + unit);
  }
  EXPECT_EQ(bed().VerifyUnits(files), "");
  EXPECT_EQ(bed().Sh("ls /etc/systemd/system/ | grep -c kelvra-backup-target-watch").out, "0\n");

  // A client: its login works through rest-server, deletes are refused.
  r = kelvctl({"backup", "client", "add", "web1", "--from", "127.0.0.1", "--json"});
  ASSERT_EQ(r.status, 0) << all(r);
  const std::string password = member(r.out, "password"), pruneKey = member(r.out, "prune_key");
  ASSERT_EQ(password.size(), 32u) << r.out;
  ASSERT_EQ(pruneKey.size(), 32u) << r.out;
  EXPECT_EQ(member(r.out, "repository"), "/web1/");
  EXPECT_NE(r.out.find(R"("rotated": false)"), std::string::npos) << r.out;
  EXPECT_EQ(bed().Sh("grep -c '^web1:\\$2a\\$10\\$' /etc/kelvra/backup-target/htpasswd; "
                     "htpasswd -vb /etc/kelvra/backup-target/htpasswd web1 '" + password + "' 2>&1").out,
            "1\nPassword for user web1 correct.\n");
  EXPECT_EQ(bed().Sh("stat -c '%a' /etc/kelvra/secrets/backup-target/web1.key; "
                     "cat /etc/kelvra/secrets/backup-target/web1.key").out,
            "600\n" + pruneKey + "\n");
  BedResult init = resticAs("web1", password, "init");
  ASSERT_EQ(init.status, 0) << all(init) << bed().Diagnose("kelvra-rest-server.service");
  // Cheap keys for the test's later opens, written from the host through the
  // bed's root (testsupport/restic_key.hpp): half a CPU-second less each.
  base::Error rekeyed = kelvra::testing::RekeyResticRepository(bed().HostPath("/srv/restic/web1"), "repo pass");
  ASSERT_FALSE(rekeyed) << rekeyed.Message();
  EXPECT_EQ(resticAs("web1", "wrong-password-0123456789", "snapshots").status == 0, false);
  BedResult snap = resticAs("web1", password, "backup --json /etc/hostname");
  ASSERT_EQ(snap.status, 0) << all(snap);
  BedResult ids = resticAs("web1", password, "snapshots --json");
  const std::string id = member(ids.out, "id");
  ASSERT_FALSE(id.empty()) << all(ids);
  BedResult forget = resticAs("web1", password, "forget " + id + testing::untilRefused("/tmp/forget.err"));
  EXPECT_NE(forget.status, 0) << "append-only: " << all(forget);
  testing::expectRefusedRemoval(forget.err, id);
  EXPECT_EQ(resticAs("web1", password, "snapshots --json").out, ids.out) << "nothing was removed";
  EXPECT_EQ(bed().Sh("stat -c %U /srv/restic/web1/config").out, "kelvra-restic\n");
  EXPECT_NE(kelvctl({"backup", "target", "status"}).out.find("client         web1             7 daily, 4 weekly, 6 monthly \n"),
            std::string::npos);

  // Adding again rotates the password and keeps the key.
  r = kelvctl({"backup", "client", "add", "web1", "--json"});
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_NE(r.out.find(R"("rotated": true)"), std::string::npos) << r.out;
  EXPECT_EQ(member(r.out, "prune_key"), pruneKey);
  EXPECT_NE(r.err.find("warning: web1 had a login already; it has a new password now and the old one stops working"),
            std::string::npos);
  const std::string password2 = member(r.out, "password");
  EXPECT_NE(resticAs("web1", password, "cat config").status, 0) << "the old password stopped working";
  ASSERT_EQ(resticAs("web1", password2, "cat config").status, 0);

  // The client side, on this same machine: the prune key becomes a second
  // password of its repository, once.
  bed().WriteFile("/etc/kelvra/node.yaml",
                  "hostname: web1.bed.test\nroles: [backup]\nbackup:\n  target: rest-append-only\n"
                  "  endpoint: https://127.0.0.1:8443\n  repo: web1\n  ca_cert: /etc/kelvra/tls/ca.crt\n");
  bed().WriteFile("/etc/kelvra/secrets/backup.env",
                  "RESTIC_PASSWORD=repo pass\nKELVRA_REST_USER=web1\nKELVRA_REST_PASSWORD=" + password2 + "\n", 0600);
  r = kelvctl({"backup", "target-key", "add", "--password-stdin", "--json"}, pruneKey + "\n");
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_NE(r.out.find("\"added\": true,\n  \"present\": true,"), std::string::npos) << r.out;
  EXPECT_EQ(member(r.out, "detail"),
            "the backup server can now apply retention to this repository; this machine still cannot remove anything");
  rekeyed = kelvra::testing::RekeyResticRepository(bed().HostPath("/srv/restic/web1"), pruneKey);
  ASSERT_FALSE(rekeyed) << rekeyed.Message();
  r = kelvctl({"backup", "target-key", "add", "--password-stdin"}, pruneKey);
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_EQ(r.out, "the backup server's prune key already opens this repository; nothing to add\n");
  EXPECT_EQ(bed().Sh("ls -a /etc/kelvra/secrets | grep -c prune-key-").out, "0\n");
  BedResult keys = bed().Sh("RESTIC_PASSWORD='" + pruneKey + "' restic --no-cache -r /srv/restic/web1 key list --json");
  ASSERT_EQ(keys.status, 0) << "the prune key opens the repository on disk: " << all(keys);
  EXPECT_NE(keys.out.find("\"userName\":\"kelvra-backup-server\",\"hostName\":\"127.0.0.1\""), std::string::npos)
      << keys.out;
  bed().WriteFile("/etc/kelvra/node.yaml", "hostname: backup.bed.test\nroles: []\n");

  // The retention pass opens the repository with the prune key, as the
  // service account, in a cache of its own.
  r = kelvctl({"backup", "target", "prune", "--json"});
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_NE(r.out.find("\"name\": \"web1\",\n      \"before\": 1,\n      \"after\": 1,\n      \"removed\": 0\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(all(r).find("web1: --keep-within-daily 7d --keep-within-weekly 28d --keep-within-monthly 6m"),
            std::string::npos)
      << all(r);
  EXPECT_EQ(bed().Sh("stat -c '%U:%G %a' /var/cache/kelvra/restic-target/web1").out, "kelvra-restic:kelvra-restic 700\n");
  EXPECT_NE(bed().ReadFile("/var/lib/kelvra/backup-target.yaml").find("    clients:\n        - name: web1\n"),
            std::string::npos);

  // Only the server's own units restart it.
  const std::string pid = mainPID();
  r = kelvctl({"backup", "target", "serve", "--prune-at", "04:45"});
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_EQ(mainPID(), pid) << "a new prune schedule does not restart the server";
  EXPECT_NE(bed().ReadFile("/etc/systemd/system/kelvra-backup-target-prune.timer").find("OnCalendar=*-*-* 04:45:00\n"),
            std::string::npos);
  const std::string stamps = unitStamps();
  r = kelvctl({"backup", "target", "serve"});
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_EQ(unitStamps(), stamps) << "a second apply writes nothing";
  EXPECT_EQ(mainPID(), pid) << "and restarts nothing";
  r = kelvctl({"backup", "target", "serve", "--listen", "127.0.0.1:8444"});
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_NE(mainPID(), pid) << "a new listen address restarts the server";
  EXPECT_EQ(bed().Sh("for i in $(seq 50); do curl -s -o /dev/null --cacert /etc/kelvra/tls/ca.crt "
                     "https://127.0.0.1:8444/ && exit 0; sleep 0.1; done; exit 1").status,
            0);

  // Off: the five units go, the repositories, logins and keys stay.
  r = kelvctl({"backup", "target", "serve", "--off", "--listen", "bad"});
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_NE(all(r).find("rest-server stopped; clients, keys and repositories under /srv/restic are kept"),
            std::string::npos);
  EXPECT_EQ(bed().Sh("ls /etc/systemd/system | grep -c '^kelvra-rest-server\\|^kelvra-backup-target'; "
                     "systemctl is-active kelvra-rest-server.service; systemctl is-enabled restic-rest-server.service; "
                     "ls /srv/restic/web1/config /etc/kelvra/secrets/backup-target/web1.key; "
                     "grep -c ^web1: /etc/kelvra/backup-target/htpasswd")
                .out,
            "0\ninactive\nmasked\n/etc/kelvra/secrets/backup-target/web1.key\n/srv/restic/web1/config\n1\n");
}

// The watch alone, without the server role: its two units, a look that
// finds nothing on the port, and --off taking the units and the state away.
TEST_F(BackupTargetInBed, TheWatchBringsItsTwoUnitsWithoutTheServerRole) {
  BedResult r = kelvctl({"backup", "target", "watch", "--url", "https://127.0.0.1:9//", "--after", "10m", "--mail-to",
                         "ops@example.com", "--relay-host", "127.0.0.1", "--relay-security", "none"});
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_NE(r.out.find("panel https://127.0.0.1:9 does NOT answer ("), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[kelvra] watching https://127.0.0.1:9; a mail goes to ops@example.com after 10m0s without "
                       "an answer\n"),
            std::string::npos)
      << r.out;
  const std::string record = bed().ReadFile("/etc/kelvra/backup-target.yaml");
  EXPECT_NE(record.find("panel_watch:\n    url: https://127.0.0.1:9\n    after: 10m0s\n"), std::string::npos) << record;
  const std::string self = bed().Sh("readlink -f " + bed().Kelvctl()).out;
  std::string service = targetOneshotUnit("Kelvra panel watch (dead-man)", "backup target check-panel");
  service.replace(service.find(kelvctlPath()), kelvctlPath().size(), self.substr(0, self.size() - 1));
  EXPECT_EQ(bed().ReadFile("/etc/systemd/system/kelvra-backup-target-watch.service"), service);
  EXPECT_EQ(bed().ReadFile("/etc/systemd/system/kelvra-backup-target-watch.timer"), targetWatchTimerUnit());
  EXPECT_EQ(bed().Sh("systemctl is-enabled kelvra-backup-target-watch.timer; ls /etc/systemd/system | "
                     "grep -c '^kelvra-rest-server\\|^kelvra-backup-target-prune'").out,
            "enabled\n0\n");

  r = kelvctl({"backup", "target", "check-panel"});
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_TRUE(r.out.starts_with("panel https://127.0.0.1:9 does NOT answer (")) << r.out;
  EXPECT_NE(bed().ReadFile("/var/lib/kelvra/backup-target.yaml").find("    down_since: "), std::string::npos);

  r = kelvctl({"backup", "target", "watch", "--off"});
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_EQ(bed().Sh("ls /etc/systemd/system | grep -c kelvra-backup-target-watch; "
                     "grep -c panel_watch /etc/kelvra/backup-target.yaml /var/lib/kelvra/backup-target.yaml").out,
            "0\n/etc/kelvra/backup-target.yaml:0\n/var/lib/kelvra/backup-target.yaml:0\n");
  r = kelvctl({"backup", "target", "check-panel"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("the panel is not watched from here (kelvctl backup target watch --url …)"), std::string::npos)
      << all(r);
}

}  // namespace
}  // namespace kelvra::backup
