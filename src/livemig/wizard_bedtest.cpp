// The wizard between the linked beds: the shipped kelvctl walking one
// migration through discover, plan, approve and an initial pass with
// status after each, another all the way to finalise with a certificate
// from the bed's pebble
// (the migration's key installed once with the password, then accepted),
// discovery over FTP alone, the key refusals, and a dry run through the
// real transfer steps.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/json.hpp"
#include "livemig/conn.hpp"
#include "livemig/cutover.hpp"
#include "livemig/discover_bed_testing.hpp"
#include "livemig/discover_ops.hpp"
#include "livemig/plan.hpp"
#include "livemig/record_testing.hpp"
#include "livemig/vault.hpp"
#include "livemig/wizard.hpp"
#include "ssl/pebble_testing.hpp"
#include "textfmt/text.hpp"
#include "testsupport/inbed.hpp"

namespace kelvra::livemig {
namespace {

namespace fs = std::filesystem;

// The source's side, once per source bed (outside the node): srcwiz with a
// document root; srcnokey, whose sshd reads no authorized_keys at all; two
// trees of srcpw that each hold a directory srcpw cannot read.
void prepareWizardSource() {
  if (std::getenv("KELVRA_IN_BED")) return;
  testing::Bed& b = SourceBed();
  if (b.Sh("test -e /run/lm-wiz-ready").status == 0) return;
  testing::BedResult r = b.Sh(R"SH(set -e
export PW='S3cr'\''et pw'
for u in srcwiz srcnokey srcroad; do id $u >/dev/null 2>&1 || useradd -m -s /bin/bash $u; done
printf '%s\n' "srcwiz:$PW" "srcnokey:$PW" "srcroad:$PW" | chpasswd
printf 'Match User srcnokey\n  AuthorizedKeysFile none\n' > /etc/ssh/sshd_config.d/zzz-lmwiz.conf
sshd -t
systemctl restart ssh.service
mkdir -p /home/srcwiz/public_html; echo wiz > /home/srcwiz/public_html/index.html
chown -R srcwiz:srcwiz /home/srcwiz
mkdir -p /home/srcroad/public_html; echo road > /home/srcroad/public_html/index.html
chown -R srcroad:srcroad /home/srcroad
w=/home/srcpw/wiz; rm -rf $w
for t in t1 t2; do mkdir -p $w/$t/locked; echo $t > $w/$t/index.html; done
chown -R srcpw:srcpw $w; chmod 000 $w/t1/locked $w/t2/locked
for i in $(seq 100); do ss -ltn | grep -q '192\.0\.2\.1:22 ' && touch /run/lm-wiz-ready && exit 0; sleep 0.1; done
exit 1
)SH");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
}

std::string kelvctlPath() {
  return fs::path(kelvra::testing::selfPath()).parent_path().parent_path().parent_path().string() + "/src/app/kelvctl";
}

// Inside the node: kelvctl with the arguments, its output and exit.
sys::Completed kelvctl(const std::string& args) { return testing::ShellInBed(kelvctlPath() + " " + args + " 2>&1"); }

MigrateWizardView viewOf(const std::string& id) {
  sys::Completed r = kelvctl("migrate status " + id + " --json");
  EXPECT_FALSE(r.err) << r.out;
  MigrateWizardView v;
  auto ok = base::UnmarshalJSON(r.out, v);
  EXPECT_TRUE(ok) << r.out;
  return v;
}

// Inside the node: a command run as root on the source, through srchost's
// sudo and a migration of its own; its output.
std::string onSource(const std::string& command) {
  kelvra::testing::ScopedRoot root;
  auto m = CreateLiveMigration("web1");
  EXPECT_TRUE(m);
  if (!m) return "";
  liveCredentials host;
  host.SSH = liveSSHCredential{.Host = kSourceAddr, .User = "srchost", .Password = kSourcePassword};
  auto keys = authorizedKeypair(*m, host);
  EXPECT_TRUE(keys) << keys.error().Message();
  auto t = liveSSH(*m, host);
  EXPECT_TRUE(t) << t.error().Message();
  if (!t) return "";
  auto r = t->Output("sudo -n sh -c " + imports::shellQuote(command));
  EXPECT_FALSE(r.err) << r.err.Message();
  return r.out;
}

// Inside the node: web1 in the node's own state, its home fresh.
void nodeAccount() {
  nodeSh("id web1 >/dev/null 2>&1 || useradd -m web1; rm -rf /home/web1/migrated /home/web1/wiz; "
         "systemctl start mariadb");
  ASSERT_TRUE((state::Account{.Username = "web1", .Type = "user", .State = "active"}.Save()));
}

// Inside the node: a migration of web1 from the source login `user` (its
// password sealed) added through the command line; its id.
void addSource(const std::string& host, const std::string& user, std::string& id) {
  sys::Completed added = testing::ShellInBed(
      kelvctlPath() + " migrate source add web1 --host " + host + " --json <<'CREDS'\n"
                      "{\"ssh\":{\"host\":\"192.0.2.1\",\"user\":\"" + user +
      "\",\"password\":\"S3cr'et pw\"}}\nCREDS\n");
  ASSERT_FALSE(added.err) << added.out << added.errout;
  MigrateSourceView source;
  ASSERT_TRUE(base::UnmarshalJSON(added.out, source)) << added.out;
  id = source.ID;
}

TEST(LiveWizardBed, TheRoadThroughTheCommandLine) {
  ASSERT_NO_FATAL_FAILURE(prepareWizardSource());
  if (!OnLinkedNode()) return;
  ASSERT_NO_FATAL_FAILURE(nodeAccount());
  std::string id;
  ASSERT_NO_FATAL_FAILURE(addSource("old.example.net", "srcwiz", id));

  MigrateWizardView v = viewOf(id);
  EXPECT_EQ(v.Phase, "connect");
  EXPECT_TRUE(v.HasCredentials);
  EXPECT_EQ(v.Next, "migrate discover");
  sys::Completed text = kelvctl("migrate status " + id);
  // The command line ends the text with a line feed of its own.
  EXPECT_EQ(textfmt::trimTrailingNewlines(text.out) + "\n", "[kelvra] live migration " + id + " → web1 (connect)\n  source:      old.example.net\n"
                      "  next:        migrate discover\n");

  // The key is not on the source yet: installed with the password, once.
  sys::Completed d = kelvctl("migrate discover " + id);
  ASSERT_FALSE(d.err) << d.out;
  EXPECT_NE(d.out.find("the source did not accept our key yet; installing it with the password, once"),
            std::string::npos)
      << d.out;
  EXPECT_NE(d.out.find("(discover)\n  source:      old.example.net\n  discovery:   ssh, "), std::string::npos) << d.out;
  EXPECT_NE(d.out.find("  next:        migrate plan\n"), std::string::npos) << d.out;
  EXPECT_EQ(d.out.find("S3cr'et pw"), std::string::npos);
  v = viewOf(id);
  EXPECT_EQ(v.Phase, "discover");
  ASSERT_TRUE(v.Discovery);
  EXPECT_EQ(v.Discovery->Home, "/home/srcwiz");
  EXPECT_TRUE(v.PublicKey.starts_with("ssh-ed25519 ")) << v.PublicKey;
  EXPECT_TRUE(v.KeyFingerprint.starts_with("SHA256:")) << v.KeyFingerprint;
  ASSERT_EQ(v.Steps.size(), 1u);
  EXPECT_EQ(v.Steps[0].Service, "discover");
  EXPECT_EQ(v.Steps[0].Pass, "probe");
  EXPECT_EQ(v.Steps[0].State, "done");
  EXPECT_EQ(v.Steps[0].Counts["sites"], static_cast<int64_t>(v.Discovery->Sites.size()));
  EXPECT_EQ(v.Steps[0].Counts.count("zones"), 1u);

  // The second discovery finds the key in place and installs nothing.
  d = kelvctl("migrate discover " + id);
  ASSERT_FALSE(d.err) << d.out;
  EXPECT_EQ(d.out.find("installing it"), std::string::npos) << d.out;
  EXPECT_EQ(onSource("grep -cF " + imports::shellQuote(v.PublicKey) + " /home/srcwiz/.ssh/authorized_keys"), "1\n");

  sys::Completed p = kelvctl("migrate plan " + id + " --files /home/srcwiz/public_html:migrated/public_html");
  ASSERT_FALSE(p.err) << p.out;
  EXPECT_NE(p.out.find("(plan)"), std::string::npos) << p.out;
  EXPECT_NE(p.out.find("  plan:        1 item(s), not approved\n\n  WHAT   NAME"), std::string::npos) << p.out;
  EXPECT_NE(p.out.find("  files  /home/srcwiz/public_html" + std::string(40 - 24, ' ') + " OK     1 file(s), "), std::string::npos)
      << p.out;
  EXPECT_NE(p.out.find(" → ~/migrated/public_html\n  totals: bytes "), std::string::npos) << p.out;
  EXPECT_NE(p.out.find("  next:        migrate approve\n"), std::string::npos) << p.out;
  v = viewOf(id);
  EXPECT_EQ(v.Phase, "plan");
  ASSERT_TRUE(v.DryRun);
  ASSERT_EQ(v.DryRun->Items.size(), 1u);
  EXPECT_EQ(v.DryRun->Items[0].Files, 1);
  EXPECT_EQ(v.Steps.back().Service, "plan");
  EXPECT_EQ(v.Steps.back().Name, "dry run");
  EXPECT_EQ(v.Steps.back().Tool, "dry-run");
  EXPECT_EQ(v.Steps.back().State, "done");
  EXPECT_EQ(v.Steps.back().Counts["files"], 1);
  // A dry run copies nothing.
  EXPECT_EQ(nodeSh("find /home/web1/migrated -type f | wc -l"), "0\n");

  sys::Completed a = kelvctl("migrate approve " + id + " --json");
  ASSERT_FALSE(a.err) << a.out;
  v = viewOf(id);
  EXPECT_EQ(v.Phase, "sync");
  ASSERT_TRUE(v.Plan);
  EXPECT_EQ(v.Plan->ApprovedBy, "cli");
  ASSERT_TRUE(v.Cutover);
  EXPECT_EQ(v.Cutover->TTLAdvice, ttlAdviceFor(&*v.Plan));
  EXPECT_EQ(v.Next, "migrate sync --pass initial");
  EXPECT_TRUE(v.Blocked.empty());
  text = kelvctl("migrate status " + id);
  EXPECT_NE(text.out.find("  plan:        1 item(s), approved "), std::string::npos) << text.out;
  EXPECT_NE(text.out.find(" by cli\n"), std::string::npos) << text.out;

  // The initial pass copies the approved tree and the account owns it.
  sys::Completed sync = kelvctl("migrate sync " + id + " --pass initial");
  ASSERT_FALSE(sync.err) << sync.out;
  EXPECT_NE(sync.out.find("initial pass: 1 item(s), 3 at a time"), std::string::npos) << sync.out;
  EXPECT_NE(sync.out.find("[kelvra] initial pass on web1 (1 item(s))\n  files  "), std::string::npos) << sync.out;
  EXPECT_NE(sync.out.find("  the pass is green\n"), std::string::npos) << sync.out;
  EXPECT_EQ(nodeSh("stat -c %U /home/web1/migrated/public_html/index.html; cat /home/web1/migrated/public_html/index.html"),
            "web1\nwiz\n");
  v = viewOf(id);
  EXPECT_EQ(v.Phase, "sync");
  EXPECT_EQ(v.Next, "migrate checklist");
  EXPECT_EQ(v.Steps.back().Service, "files");
  EXPECT_EQ(v.Steps.back().Name, "/home/srcwiz/public_html");
  EXPECT_EQ(v.Steps.back().State, "done");
  EXPECT_EQ(v.Steps.back().Tool, "rsync");
  sys::Completed none = kelvctl("migrate sync " + id + " --service dns");
  EXPECT_TRUE(none.err);
  EXPECT_NE(none.out.find("the plan has no dns items"), std::string::npos) << none.out;
  EXPECT_EQ(viewOf(id).Steps.size(), v.Steps.size());

  a = kelvctl("migrate approve " + id + " --withdraw");
  ASSERT_FALSE(a.err) << a.out;
  EXPECT_NE(a.out.find("the approval of " + id + " has been withdrawn; no further pass will run"), std::string::npos)
      << a.out;
  EXPECT_EQ(viewOf(id).Phase, "plan");
  (void)RemoveLiveMigration(id);
}

// Inside the node: road.bed.test a domain of web1 that resolves here,
// away.bed.test one that does not, and the node ordering from the bed's
// pebble (set up outside, before).
void nodeForCertificates() {
  nodeSh(R"SH(set -e
mkdir -p /etc/kelvra/domains
cat > /etc/kelvra/node.yaml <<'N'
hostname: node.bed.test
roles: []
webserver: nginx
ipv4: 127.0.0.1
default_php: "84"
acme_email: "ops@bed.test"
test_fleet: true
acme:
  profile: internal
  internal_directory: https://localhost:14000/dir
  hostname_cert: "off"
N
for d in road away; do
  printf 'name: %s.bed.test\naccount: web1\nphp: "84"\nssl: false\n' $d > /etc/kelvra/domains/$d.bed.test.yaml
done
grep -q ' road.bed.test$' /etc/hosts || echo '127.0.0.1 road.bed.test' >> /etc/hosts
rm -rf /home/web1/domains/road.bed.test /etc/kelvra/ssl/road.bed.test
# A node where the migration is the first to make the state directory.
rm -rf /var/lib/kelvra
)SH");
}

// The web server's challenge directory below the state directory the
// migration made, as the web reconcile makes it; the state directory itself
// is left as it was made.
void challengeDirectory() {
  EXPECT_EQ(nodeSh("stat -c %a /var/lib/kelvra"), "755\n");
  nodeSh("mkdir -m 0755 /var/lib/kelvra/acme");
}

// The result document after the operation's log lines.
MigrateSyncResult syncResultOf(const sys::Completed& r) {
  MigrateSyncResult out;
  const size_t at = r.out.starts_with("{") ? 0 : r.out.find("\n{");
  EXPECT_NE(at, std::string::npos) << r.out;
  if (at == std::string::npos) return out;
  EXPECT_TRUE(base::UnmarshalJSON(r.out.substr(at), out)) << r.out;
  return out;
}

// The whole road through the shipped kelvctl: discover, plan, approve, an
// initial pass, a change on the source and a delta, a green checklist, the
// confirmed cutover, and finalise with the final pass and a certificate from
// pebble, issued over HTTP-01 under the node write lock.
TEST(LiveWizardBed, TheWholeRoadToFinalise) {
  ASSERT_NO_FATAL_FAILURE(prepareWizardSource());
  if (!std::getenv("KELVRA_IN_BED")) { ASSERT_NO_FATAL_FAILURE(testing::EnsurePebbleBed()); }
  if (!OnLinkedNode()) return;
  ASSERT_NO_FATAL_FAILURE(nodeAccount());
  ASSERT_NO_FATAL_FAILURE(nodeForCertificates());
  std::string id;
  ASSERT_NO_FATAL_FAILURE(addSource("road.example.net", "srcroad", id));
  ASSERT_NO_FATAL_FAILURE(challengeDirectory());
  const std::string tree = "/home/web1/domains/road.bed.test/public_html";

  sys::Completed r = kelvctl("migrate discover " + id);
  ASSERT_FALSE(r.err) << r.out;
  EXPECT_EQ(viewOf(id).Phase, "discover");
  r = kelvctl("migrate plan " + id +
              " --files /home/srcroad/public_html:domains/road.bed.test/public_html --http Road.Bed.Test,away.bed.test");
  ASSERT_FALSE(r.err) << r.out;
  EXPECT_EQ(viewOf(id).Phase, "plan");
  r = kelvctl("migrate approve " + id);
  ASSERT_FALSE(r.err) << r.out;
  EXPECT_EQ(viewOf(id).Phase, "sync");

  r = kelvctl("migrate sync " + id + " --pass initial --json");
  ASSERT_FALSE(r.err) << r.out;
  MigrateSyncResult pass = syncResultOf(r);
  EXPECT_TRUE(pass.OK);
  ASSERT_EQ(pass.Items.size(), 1u);
  EXPECT_EQ(pass.Items[0].State, "done");
  EXPECT_EQ(nodeSh("cat " + tree + "/index.html"), "road\n");
  EXPECT_EQ(viewOf(id).Steps.back().Pass, "initial");

  EXPECT_EQ(onSource("echo two > /home/srcroad/public_html/two.html && chown srcroad: /home/srcroad/public_html/two.html"),
            "");
  r = kelvctl("migrate sync " + id + " --pass delta");
  ASSERT_FALSE(r.err) << r.out;
  EXPECT_EQ(nodeSh("cat " + tree + "/two.html"), "two\n");
  MigrateWizardView v = viewOf(id);
  EXPECT_EQ(v.Phase, "sync");
  EXPECT_EQ(v.Steps.back().Pass, "delta");
  EXPECT_EQ(v.Steps.back().State, "done");

  // Neither server serves the page in the beds: the trees are compared.
  r = kelvctl("migrate checklist " + id + " --resolver 127.0.0.1 --no-http");
  ASSERT_FALSE(r.err) << r.out;
  EXPECT_NE(r.out.find("every check is green: " + id + " is ready for cutover"), std::string::npos) << r.out;
  v = viewOf(id);
  EXPECT_EQ(v.Phase, "ready");
  EXPECT_TRUE(v.ReadyForCutover);
  ASSERT_TRUE(v.Checklist);
  EXPECT_TRUE(v.Checklist->OK);
  ASSERT_EQ(v.Checklist->Checks.size(), 1u);
  EXPECT_EQ(v.Checklist->Checks[0].Resource, "files");
  EXPECT_EQ(v.Checklist->Checks[0].Status, "OK") << v.Checklist->Checks[0].Detail;
  EXPECT_EQ(v.Steps.back().Service, "verify");
  EXPECT_FALSE(v.Cutover->ReadyAt.empty());

  // The final pass waits for the confirmation; showing the cutover saves nothing.
  r = kelvctl("migrate finalise " + id);
  EXPECT_TRUE(r.err);
  EXPECT_NE(r.out.find("has not been confirmed"), std::string::npos) << r.out;
  r = kelvctl("migrate cutover " + id);
  ASSERT_FALSE(r.err) << r.out;
  EXPECT_EQ(viewOf(id).UpdatedAt, v.UpdatedAt);
  r = kelvctl("migrate cutover " + id + " --confirm");
  ASSERT_FALSE(r.err) << r.out;
  v = viewOf(id);
  EXPECT_EQ(v.Phase, "cutover");
  EXPECT_EQ(v.Cutover->ConfirmedBy, "cli");
  EXPECT_EQ(v.Next, "migrate finalise");

  const size_t steps = v.Steps.size();
  r = kelvctl("migrate finalise " + id + " --json");
  ASSERT_FALSE(r.err) << r.out;
  pass = syncResultOf(r);
  EXPECT_EQ(pass.Pass, "final");
  EXPECT_TRUE(pass.OK);
  EXPECT_EQ(pass.Wizard.Phase, "done");
  v = viewOf(id);
  EXPECT_EQ(v.Phase, "done");
  EXPECT_FALSE(v.Checklist);
  ASSERT_EQ(v.Steps.size(), steps + 1);
  EXPECT_EQ(v.Steps.back().Pass, "final");
  EXPECT_EQ(v.Steps.back().State, "done");
  ASSERT_TRUE(v.Cutover);
  EXPECT_FALSE(v.Cutover->FinalisedAt.empty());
  EXPECT_EQ(v.Cutover->Decommission, decommissionAdvice(LiveMigration{.ID = id, .Account = "web1", .Host = v.Host,
                                                                      .PublicKey = v.PublicKey},
                                                        &*v.Plan));
  ASSERT_EQ(v.Cutover->Certificates.size(), 2u);
  const LiveCheck& away = v.Cutover->Certificates[0];
  EXPECT_EQ(away.Name, "away.bed.test");
  EXPECT_EQ(away.Status, "WARN");
  EXPECT_TRUE(away.Detail.starts_with("not issued yet: ")) << away.Detail;
  EXPECT_TRUE(away.Detail.ends_with(" — retry once the name resolves here (kelvctl ssl issue away.bed.test)"))
      << away.Detail;
  EXPECT_EQ(v.Cutover->Certificates[1].Name, "road.bed.test");
  EXPECT_EQ(v.Cutover->Certificates[1].Status, "OK") << v.Cutover->Certificates[1].Detail;
  EXPECT_EQ(v.Cutover->Certificates[1].Detail, "issued over HTTP-01");
  EXPECT_EQ(nodeSh("openssl x509 -in /etc/kelvra/ssl/road.bed.test/fullchain.pem -noout -ext subjectAltName | "
                   "tail -n +2"),
            "    DNS:road.bed.test\n");
  // The lock was given back before the record was saved.
  EXPECT_EQ(nodeSh("test -e /var/lib/kelvra/tasks/.lock.holder && echo held || echo free"), "free\n");
  (void)RemoveLiveMigration(id);
}

// Inside the node: a migration of web1 whose credentials are sealed, under
// a test root of its own.
struct WizardNode {
  kelvra::testing::ScopedRoot root;
  std::string id;
  opreg::Ctx ctx;
  std::vector<std::string> logs;

  explicit WizardNode(const liveCredentials& creds) {
    EXPECT_TRUE((state::Account{.Username = "web1", .Type = "user", .State = "active"}.Save()));
    auto m = CreateLiveMigration("web1");
    EXPECT_TRUE(m);
    id = m->ID;
    EXPECT_TRUE(sealCredentials(id, creds));
    ctx.Actor = "tester";
    ctx.Log = [this](const std::string& l) { logs.push_back(l); };
  }
  LiveMigration record() const { return *LoadLiveMigration(id); }
};

liveCredentials sshLogin(std::string user, std::string password) {
  liveCredentials c;
  c.SSH = liveSSHCredential{.Host = kSourceAddr, .User = std::move(user), .Password = std::move(password)};
  return c;
}

TEST(LiveWizardBed, DiscoveryOverFTPAloneHasNoKey) {
  ASSERT_NO_FATAL_FAILURE(prepareDiscoverySource());
  if (!OnLinkedNode()) return;
  liveCredentials c;
  c.FTP = liveFTPCredential{
      .Host = kSourceAddr, .Port = 2121, .User = "srcftpd", .Password = kSourcePassword, .TLS = "none"};
  WizardNode n(c);
  auto v = migrateDiscover(&n.ctx, {.ID = n.id});
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->Phase, "discover");
  EXPECT_EQ(v->PublicKey, "");
  EXPECT_EQ(v->KeyFingerprint, "");
  ASSERT_TRUE(v->Discovery);
  EXPECT_EQ(v->Discovery->Method, "degraded");
  EXPECT_FALSE(v->Discovery->Sites.empty());
  EXPECT_FALSE(fs::exists(LiveMigrationDir(n.id) + "/id_ed25519"));
  EXPECT_EQ(v->Steps.back().State, "done");
  EXPECT_EQ(v->Steps.back().Counts["sites"], static_cast<int64_t>(v->Discovery->Sites.size()));

  auto planned = migratePlan(&n.ctx, {.ID = n.id, .NoDryRun = true});
  ASSERT_TRUE(planned) << planned.error().Message();
  ASSERT_TRUE(planned->Plan);
  for (const LivePlanFiles& f : planned->Plan->Files) EXPECT_TRUE(f.Perms) << f.Source;
  EXPECT_EQ(planned->Plan->SourceIP, kSourceAddr);
}

TEST(LiveWizardBed, KeyRefusals) {
  ASSERT_NO_FATAL_FAILURE(prepareWizardSource());
  if (!OnLinkedNode()) return;
  {
    // No password to install the key with: the key line to put in place.
    WizardNode n(sshLogin("srcwiz", ""));
    auto v = migrateDiscover(&n.ctx, {.ID = n.id});
    ASSERT_FALSE(v);
    EXPECT_EQ(failureCode(v.error()), "source_unreachable");
    LiveMigration m = n.record();
    ASSERT_FALSE(m.PublicKey.empty());
    EXPECT_EQ(v.error().Message(),
              "the source does not accept this migration's key yet, and no password was given to install it with. "
              "Put this line in the source account's ~/.ssh/authorized_keys and run the discovery again:\n\n  " +
                  m.PublicKey + "\n");
    ASSERT_EQ(m.Steps.size(), 1u);
    EXPECT_EQ(m.Steps[0].State, "failed");
    EXPECT_FALSE(m.Steps[0].Reason.empty());
    EXPECT_FALSE(m.Discovery);
  }
  {
    // Installed, and still refused: this sshd reads no authorized_keys.
    WizardNode n(sshLogin("srcnokey", kSourcePassword));
    auto v = migrateDiscover(&n.ctx, {.ID = n.id});
    ASSERT_FALSE(v);
    EXPECT_EQ(failureCode(v.error()), "source_unreachable");
    EXPECT_TRUE(v.error().Message().starts_with("the key was installed on 192.0.2.1 but the source still refuses it: "))
        << v.error().Message();
    EXPECT_EQ(v.error().Message().find(kSourcePassword), std::string::npos);
    LiveMigration m = n.record();
    EXPECT_EQ(m.Steps.back().State, "failed");
    EXPECT_EQ(onSource("grep -cF " + imports::shellQuote(m.PublicKey) + " /home/srcnokey/.ssh/authorized_keys"), "1\n");
    auto log = base::ReadFile(LiveMigrationDir(n.id) + "/" + m.Steps.back().Log);
    ASSERT_TRUE(log);
    EXPECT_NE(log->find("installing it with the password, once"), std::string::npos) << *log;
  }
}

// Every item through its transfer step: two trees with the same warning,
// a destination outside the home and a database not made here yet.
TEST(LiveWizardBed, DryRunThroughTheRealSteps) {
  ASSERT_NO_FATAL_FAILURE(prepareWizardSource());
  if (!OnLinkedNode()) return;
  ASSERT_NO_FATAL_FAILURE(nodeAccount());
  liveCredentials c = sshLogin("srcpw", kSourcePassword);
  WizardNode n(c);
  LiveMigration m = n.record();
  auto keys = authorizedKeypair(m, c);
  ASSERT_TRUE(keys) << keys.error().Message();
  auto opened = openCredentials(n.id);
  ASSERT_TRUE(opened);
  const LivePlan plan{
      .Files = {{.Source = "/home/srcpw/wiz/t1", .Dest = "wiz/t1", .Exclude = defaultPlanExcludes()},
                {.Source = "/home/srcpw/wiz/t2", .Dest = "wiz/t2"},
                {.Source = "/home/srcpw/wiz/t1", .Dest = "/home/web2/x"}},
      .DBs = {{.Source = "srcdb", .Dest = "web1_wiznone"}}};
  auto log = openStepLog(&n.ctx, m, m.StartStep("plan", "dry run", "probe", "dry-run"), &*opened);
  ASSERT_TRUE(log);
  auto account = state::LoadAccount("web1");
  ASSERT_TRUE(account);
  LiveDryRun r = runDryRun(**log, m, *account, *opened, plan);
  ASSERT_EQ(r.Items.size(), 4u);
  EXPECT_EQ(r.Items[0].Status, "WARN") << r.Items[0].Detail;
  EXPECT_EQ(r.Items[1].Status, "WARN") << r.Items[1].Detail;
  EXPECT_EQ(r.Items[0].Files, 1);
  EXPECT_TRUE(r.Items[0].Detail.starts_with("1 file(s), ")) << r.Items[0].Detail;
  EXPECT_TRUE(r.Items[0].Detail.ends_with(" → ~/wiz/t1")) << r.Items[0].Detail;
  EXPECT_EQ(r.Items[2].Status, "FAIL");
  EXPECT_EQ(r.Items[2].Dest, "/home/web2/x");
  EXPECT_EQ(r.Items[3].Status, "FAIL");
  EXPECT_EQ(r.Items[3].Detail,
            "the destination database web1_wiznone does not exist yet — create it first (panel: Databases → Add; "
            "command line: kelvctl db add web1 wiznone)");
  ASSERT_EQ(r.Warnings.size(), 1u) << ::testing::PrintToString(r.Warnings);
  EXPECT_TRUE(r.Warnings[0].starts_with("rsync reported partially-transferred files (exit 23)")) << r.Warnings[0];
  EXPECT_EQ(r.Totals["files"], 2);
  EXPECT_EQ(r.Totals.count("rows"), 0u);  // the missing database adds nothing
  EXPECT_EQ(nodeSh("find /home/web1/wiz -type f | wc -l"), "0\n");
  EXPECT_FALSE(fs::exists("/home/web2/x"));

  ASSERT_TRUE(changeLiveMigration(n.id, [&](LiveMigration& s) -> base::Result<void> {
    s.Plan = plan;
    s.DryRun = r;
    return base::Ok();
  }));
  auto approve = migrateApprove(&n.ctx, {.ID = n.id});
  ASSERT_FALSE(approve);
  EXPECT_EQ(failureCode(approve.error()), "dry_run_failed");
  const std::vector<std::string> blocked = dryRunBlocked(&r);
  ASSERT_EQ(blocked.size(), 2u);
  EXPECT_TRUE(blocked[0].starts_with("files /home/srcpw/wiz/t1: ")) << blocked[0];
  EXPECT_TRUE(blocked[1].starts_with("db srcdb: the destination database web1_wiznone")) << blocked[1];
  EXPECT_TRUE(approve.error().Message().ends_with(":\n  " + blocked[0] + "\n  " + blocked[1]))
      << approve.error().Message();
}

}  // namespace
}  // namespace kelvra::livemig
