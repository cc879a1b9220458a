// The engine operations between the linked beds: each data operation as a
// recorded step against the source, two `kelvctl migrate files` of one
// migration at once, `migrate verify` against real pages (nginx on both
// beds serving the same host names), trees, databases, mailboxes and a
// zone, and `migrate source test` probing a reachable SSH login beside an
// IMAP port where nothing listens.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "livemig/conn.hpp"
#include "livemig/dns_bed_testing.hpp"
#include "livemig/ops.hpp"
#include "livemig/record_testing.hpp"
#include "livemig/source_bed_testing.hpp"
#include "livemig/upkeep.hpp"
#include "livemig/vault.hpp"
#include "testsupport/inbed.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::livemig {
namespace {

namespace fs = std::filesystem;

// nginx on addr:80 and, with the bed's self-signed certificate, addr:443,
// under a unit of its own, serving /srv/lmweb/<host>; redirect.test answers
// 301 on every path. Ready when it listens on both.
std::string webServer(const std::string& addr, const std::string& marker) {
  // The second raw string needs the SH delimiter because its shell text holds a quote right after
  // a closing bracket, which would end a plain raw string. The quoted EOF keeps $host literal, so
  // nginx expands it and not the shell. The loop polls up to 100 times, 0.1 s apart, until one
  // line for port 80 and one for 443 are counted. Only then is the marker touched, so a start that
  // never got ready leaves no marker behind and the script ends with 1.
  return R"(cat > /etc/lmweb.conf <<'EOF'
pid /run/lmweb.pid;
error_log /run/lmweb.err;
events {}
http {
  access_log off;
  server {
    listen )" + addr + R"(:80 default_server;
    listen )" + addr + R"(:443 ssl default_server;
    ssl_certificate /etc/ssl/certs/ssl-cert-snakeoil.pem;
    ssl_certificate_key /etc/ssl/private/ssl-cert-snakeoil.key;
    root /srv/lmweb/$host;
    if ($host = redirect.test) { return 301 http://elsewhere.test/; }
  }
}
EOF
systemctl stop nginx 2>/dev/null || true
systemd-run --quiet --unit=lmweb nginx -c /etc/lmweb.conf -g 'daemon off;'
for i in $(seq 100); do
  [ "$(ss -ltn | grep -cE ')" + addr + R"SH(:(80|443) ')" = 2 ] && touch )SH" + marker + R"( && exit 0; sleep 0.1
done
exit 1
)";
}

// The source's trees and pages, once per source bed (outside the node).
void prepareSourceOps() {
  // Inside the node there is nothing to do, since the source bed is driven from outside. Tests
  // must therefore call this before their OnLinkedNode gate.
  if (std::getenv("KELVRA_IN_BED")) return;
  testing::Bed& b = SourceBed();
  // The marker is the last thing the script writes, so a preparation that broke off halfway is run
  // again from the start.
  if (b.Sh("test -e /run/lm-ops-ready").status == 0) return;
  // The site tree has five files: a, b, c, index.html and sub/d. Each of v1, v2 and v3 holds ten
  // files of 100 to 1000 bytes, 5500 bytes in all, and the verify test compares the node's trees
  // with them. Each page body is 1000 bytes, except the one for empty.test, which has none.
  testing::BedResult r = b.Sh(R"(set -e
o=/home/srcpw/ops; rm -rf $o; mkdir -p $o/site/sub
for f in a b c index.html sub/d; do echo "$f" > $o/site/$f; done
head -c 1500000 /dev/urandom > $o/big.bin; mkdir -p $o/slow; cp $o/big.bin $o/slow/
for t in v1 v2 v3; do mkdir -p $o/$t; for i in $(seq 10); do head -c $((i * 100)) /dev/zero > $o/$t/f$i; done; done
chown -R srcpw:srcpw /home/srcpw
w=/srv/lmweb; rm -rf $w
for h in same warn fail redirect; do mkdir -p $w/$h.test; head -c 1000 /dev/zero | tr '\0' s > $w/$h.test/index.html; done
mkdir -p $w/empty.test; : > $w/empty.test/index.html
)" + webServer("192.0.2.1", "/run/lm-ops-ready"));
  // A fatal assertion in a helper only returns from the helper, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE to stop the test as well.
  ASSERT_EQ(r.status, 0) << r.out << r.err << b.Diagnose("lmweb");
}

// Inside the node: the same host names, some bodies a little and some too
// far apart, on 127.0.0.1:80; web1's trees to count; its database.
void prepareNodeOps() {
  // Each "name:count" splits into a directory and a number of files: "b:12" makes v/b with 12
  // files, two more than the source's v2, while v/c gets 9, one fewer than v3. The trees are
  // rebuilt on every call, because tests write into the home. The database and the pages come
  // after the marker check and are made once. Bodies of 1000, 1100 and 1101 bytes stand against
  // the source's 1000.
  nodeSh(R"(set -e
id web1 >/dev/null 2>&1 || useradd -m web1
rm -rf /home/web1/domains /home/web1/dry /home/web1/a /home/web1/b /home/web1/v
for t in a:10 b:12 c:9; do d=/home/web1/v/${t%:*}; mkdir -p $d; for i in $(seq ${t#*:}); do head -c $((i * 100)) /dev/zero > $d/f$i; done; done
chown -R web1:web1 /home/web1
test -e /run/lm-ops-node-ready && exit 0
systemctl start mariadb
mysql -e "CREATE DATABASE IF NOT EXISTS web1_ops"
w=/srv/lmweb; rm -rf $w
mkdir -p $w/same.test $w/warn.test $w/fail.test $w/redirect.test $w/empty.test
head -c 1000 /dev/zero | tr '\0' s > $w/same.test/index.html
head -c 1100 /dev/zero | tr '\0' s > $w/warn.test/index.html
head -c 1101 /dev/zero | tr '\0' s > $w/fail.test/index.html
echo here > $w/empty.test/index.html; cp $w/same.test/index.html $w/redirect.test/
)" + webServer("127.0.0.1", "/run/lm-ops-node-ready"));
}

// A migration of web1 whose key is installed on the source for srcpw, with
// the source's MySQL login and an IMAP login for a mailbox that does not
// exist here, on a port where nothing listens.
struct OpsNode {
  // Declared first, so it is set up before the other members and torn down after them.
  kelvra::testing::ScopedRoot root;
  std::string id;
  liveCredentials creds;
  opreg::Ctx ctx;
  std::vector<std::string> logs, warns;

  // EXPECT is used throughout because gtest's fatal ASSERT macros return from the function, which
  // a constructor does not allow. The order matters: the account is saved before a migration is
  // created for it, and the key pair is authorized with the source password before the credentials
  // are sealed under the migration's id.
  OpsNode() {
    prepareNodeOps();
    EXPECT_TRUE((state::Account{.Username = "web1", .Type = "user", .State = "active"}.Save()));
    auto m = CreateLiveMigration("web1");
    EXPECT_TRUE(m);
    id = m->ID;
    creds.SSH = liveSSHCredential{.Host = kSourceAddr, .User = "srcpw", .Password = kSourcePassword};
    creds.MySQL = liveMySQLCredential{.Host = kSourceAddr, .User = "migr", .Password = kMySQLPassword};
    creds.IMAP = {{.Host = kSourceAddr, .Port = 1, .User = "info", .Pass = "imap-pw-1", .Security = "plain",
                   .Dest = "info@web1.test"}};
    auto keys = authorizedKeypair(*m, creds);
    EXPECT_TRUE(keys) << keys.error().Message();
    EXPECT_TRUE(sealCredentials(id, creds));
    // Both callbacks capture this, so an OpsNode must stay where it was built: a copied or moved
    // one would still write into the first object's vectors.
    ctx.Log = [this](const std::string& l) { logs.push_back(l); };
    ctx.Warn = [this](const std::string& l) { warns.push_back(l); };
  }
  // Loads the record afresh on each call, so the tests see what an operation saved and not a copy
  // held from before it.
  LiveMigration record() const { return *LoadLiveMigration(id); }
};

TEST(LiveOpsBed, FilesStepsLandInTheHomeOrAreRefused) {
  ASSERT_NO_FATAL_FAILURE(prepareSourceOps());
  if (!OnLinkedNode()) return;
  OpsNode n;
  // The destination is relative and resolves under /home/web1. The blank part of "a,,b" is
  // dropped, so exactly a and b are excluded and three of the five source files are left: c,
  // index.html and sub/d.
  auto [r, err] = migrateFiles(&n.ctx, {.ID = n.id, .Source = "/home/srcpw/ops/site", .Dest = "domains/site/public_html",
                                        .Pass = "initial", .Transport = "auto", .Exclude = "a,,b", .Timeout = 0});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(r.State, "done");
  EXPECT_EQ(r.Tool, "rsync");
  EXPECT_EQ(r.Log, "logs/0001-files.log");
  EXPECT_EQ(r.Counts["files_transferred"], 3);
  EXPECT_EQ(nodeSh("cd /home/web1/domains/site/public_html && find . -type f | sort"), "./c\n./index.html\n./sub/d\n");

  // A dry run counts as a step and ends as done, but must leave no file behind.
  auto [dry, e2] = migrateFiles(&n.ctx, {.ID = n.id, .Source = "/home/srcpw/ops/site", .Dest = "dry", .Pass = "initial",
                                         .Transport = "auto", .Timeout = 60, .DryRun = true});
  ASSERT_FALSE(e2) << e2.Message();
  EXPECT_EQ(dry.State, "done");
  // Only regular files are counted, so the check holds whether or not the empty directory was
  // made.
  EXPECT_EQ(nodeSh("find /home/web1/dry -type f | wc -l"), "0\n");

  // From /home/web1 this path climbs to /etc. The refusal comes back both as an error and as a
  // failed result, and it is recorded like any other step.
  auto [out, e3] = migrateFiles(&n.ctx, {.ID = n.id, .Source = "/home/srcpw/ops/site", .Dest = "../../etc",
                                         .Pass = "initial", .Transport = "auto"});
  EXPECT_EQ(failureCode(e3), "invalid_parameter");
  EXPECT_EQ(out.State, "failed");
  // The boundary case: the home itself counts as inside the home, and an absolute path is
  // accepted. The dry run keeps the site from being spread over it.
  auto [home, e4] = migrateFiles(&n.ctx, {.ID = n.id, .Source = "/home/srcpw/ops/site", .Dest = "/home/web1",
                                          .Pass = "initial", .Transport = "auto", .DryRun = true});
  EXPECT_FALSE(e4) << e4.Message();
  EXPECT_EQ(home.State, "done");

  LiveMigration m = n.record();
  // Four calls give four steps, the dry runs and the refusal included. Index 2 is therefore the
  // refused one.
  ASSERT_EQ(m.Steps.size(), 4u);
  EXPECT_EQ(m.Steps[0].Name, "/home/srcpw/ops/site");
  EXPECT_EQ(m.Steps[0].Tool, "rsync");
  EXPECT_EQ(m.Steps[0].Counts.at("files_transferred"), 3);
  EXPECT_EQ(m.Steps[2].State, "failed");
  EXPECT_EQ(m.Steps[2].Reason, R"(the destination must be inside /home/web1; "../../etc" is not)");

  auto log = migrateLog(nullptr, {.ID = n.id, .Step = 1, .Tail = 200});
  ASSERT_TRUE(log) << log.error().Message();
  EXPECT_TRUE(log->Lines.starts_with("=== files initial pass, step 1, ")) << log->Lines;
  // With no step named, the newest is read, here the fourth. A null context is accepted.
  EXPECT_EQ(migrateLog(nullptr, {.ID = n.id})->Step, 4);
}

TEST(LiveOpsBed, DatabaseMailAndZoneSteps) {
  ASSERT_NO_FATAL_FAILURE(prepareSourceOps());
  ASSERT_NO_FATAL_FAILURE(prepareSourceDNS());
  if (!OnLinkedNode()) return;
  OpsNode n;
  // With SSH credentials at hand, "auto" dumps through SSH, as the tool name shows. The next call
  // forces the direct MySQL connection to cover the other way.
  auto [db, e1] = migrateDB(&n.ctx, {.ID = n.id, .Source = "srcdb", .Dest = "web1_ops", .Pass = "initial",
                                     .Transport = "auto", .Timeout = 0});
  ASSERT_FALSE(e1) << e1.Message();
  EXPECT_EQ(db.State, "done");
  EXPECT_EQ(db.Tool, "mysqldump/ssh");
  auto [dbDry, e2] = migrateDB(&n.ctx, {.ID = n.id, .Source = "srcdb", .Dest = "web1_ops", .Pass = "delta",
                                        .Transport = "mysql", .DryRun = true});
  ASSERT_FALSE(e2) << e2.Message();
  EXPECT_EQ(dbDry.Tool, "mysqldump/mysql");
  ASSERT_EQ(dbDry.Items.size(), 1u);
  EXPECT_TRUE(dbDry.Items[0].Detail.starts_with("would restore ")) << dbDry.Items[0].Detail;

  // A mailbox that fails within the run is reported through the state and its item, while the
  // error stays empty. Callers have to look at State as well.
  auto [all, e3] = migrateMail(&n.ctx, {.ID = n.id, .Pass = "initial", .Tool = "auto", .Mode = "backup", .DryRun = true});
  EXPECT_FALSE(e3) << e3.Message();
  EXPECT_EQ(all.State, "failed");  // the mailbox does not exist here
  ASSERT_EQ(all.Items.size(), 1u);
  EXPECT_EQ(all.Items[0].Status, "FAIL");
  // Naming a mailbox that has no credentials is different: the operation itself fails with
  // not_found, and a failed step is still kept.
  auto [unknown, e4] = migrateMail(&n.ctx, {.ID = n.id, .Mailbox = "nobody@web1.test", .Pass = "initial",
                                            .Tool = "auto", .Mode = "backup"});
  EXPECT_EQ(failureCode(e4), "not_found");
  EXPECT_EQ(unknown.State, "failed");

  // The zone is fetched by transfer and reported, but not applied to the node, which the end of
  // the item's detail has to say.
  auto [zone, e5] = migrateDNS(&n.ctx, {.ID = n.id, .Zone = "open.test", .Server = kSourceAddr, .Pass = "initial"});
  ASSERT_FALSE(e5) << e5.Message();
  EXPECT_EQ(zone.State, "done");
  EXPECT_EQ(zone.Tool, "axfr");
  ASSERT_EQ(zone.Items.size(), 1u);
  EXPECT_TRUE(zone.Items[0].Detail.ends_with("— not applied")) << zone.Items[0].Detail;

  LiveMigration m = n.record();
  // Steps are numbered by call order: two database runs, two mail runs, then the zone. A mail step
  // without a mailbox is named "all mailboxes", and one with a mailbox carries its address.
  ASSERT_EQ(m.Steps.size(), 5u);
  EXPECT_EQ(m.Steps[2].Name, "all mailboxes");
  EXPECT_EQ(m.Steps[2].Reason, "one or more items failed");
  EXPECT_EQ(m.Steps[3].Name, "nobody@web1.test");
  EXPECT_EQ(m.Steps[3].State, "failed");
  EXPECT_EQ(m.Steps[4].Service, "dns");
  EXPECT_EQ(m.Steps[4].Tool, "axfr");
}

// The shipped kelvctl against the node's own state: two transfers of one
// migration started together, each slowed so that they overlap.
TEST(LiveOpsBed, TwoFilesOperationsAtOnceKeepBothSteps) {
  ASSERT_NO_FATAL_FAILURE(prepareSourceOps());
  if (!OnLinkedNode()) return;
  // OpsNode is not used here, since it brings a ScopedRoot, while the separate kelvctl processes
  // have to find the account and the migration in the node's own state.
  prepareNodeOps();
  ASSERT_TRUE((state::Account{.Username = "web1", .Type = "user", .State = "active"}.Save()));
  auto m = CreateLiveMigration("web1");
  ASSERT_TRUE(m);
  liveCredentials creds;
  creds.SSH = liveSSHCredential{.Host = kSourceAddr, .User = "srcpw", .Password = kSourcePassword};
  auto keys = authorizedKeypair(*m, creds);
  ASSERT_TRUE(keys) << keys.error().Message();
  ASSERT_TRUE(sealCredentials(m->ID, creds));
  // The first parent_path drops the file name and the next two drop two directories: a test at
  // /b/src/livemig/x leads to /b, and so to /b/src/app/kelvctl. Moving the test binary to another
  // depth breaks this path.
  const std::string kelvctl = fs::path(kelvra::testing::selfPath()).parent_path().parent_path().parent_path().string() +
                              "/src/app/kelvctl";
  const std::string one = kelvctl + " migrate files " + m->ID + " /home/srcpw/ops/slow ";
  // Both commands go to the background of one shell, and wait holds it until both have ended, so
  // the record loaded next is final. Each writes to its own directory and output file.
  nodeSh(one + "a --bwlimit 1000 >/tmp/lm-a.out 2>&1 & " + one + "b --bwlimit 1000 >/tmp/lm-b.out 2>&1 & wait");
  auto after = LoadLiveMigration(m->ID);
  ASSERT_TRUE(after);
  // Each process adds its step to the same record. If one saved a copy loaded before the other's
  // step was added, that step would be lost and only one would remain.
  ASSERT_EQ(after->Steps.size(), 2u) << nodeSh("cat /tmp/lm-a.out /tmp/lm-b.out");
  // Distinct numbers matter beyond the list itself, because the log's file name carries the
  // number, and two equal ones would share a log.
  EXPECT_NE(after->Steps[0].Seq, after->Steps[1].Seq);
  EXPECT_NE(after->Steps[0].Log, after->Steps[1].Log);
  for (const LiveStep& s : after->Steps) {
    EXPECT_EQ(s.State, "done") << s.Reason;
    EXPECT_TRUE(fs::exists(LiveMigrationDir(m->ID) + "/" + s.Log));
  }
  // Comparing the two copies shows that both transfers ended whole, not only that both steps say
  // done.
  EXPECT_EQ(nodeSh("cmp /home/web1/a/big.bin /home/web1/b/big.bin && echo same"), "same\n");
  (void)RemoveLiveMigration(m->ID);
}

// Gives the first row that matches both fields, or null if there is none. The pointer leads into
// r.Checks, so it is good only while r lives and its rows are not changed.
const imports::ImportCheck* rowOf(const LiveVerifyResult& r, const std::string& resource, const std::string& name) {
  for (const auto& c : r.Checks)
    if (c.Resource == resource && c.Name == name) return &c;
  return nullptr;
}

TEST(LiveOpsBed, VerifyComparesBothServersRowByRow) {
  ASSERT_NO_FATAL_FAILURE(prepareSourceOps());
  ASSERT_NO_FATAL_FAILURE(prepareSourceDNS());
  if (!OnLinkedNode()) return;
  OpsNode n;
  nodeDNS();
  // Fills web1_ops from srcdb first, so that the database row for this pair can be OK. The same
  // filled database then has to fail against srcempty.
  auto [db, e1] = migrateDB(&n.ctx, {.ID = n.id, .Source = "srcdb", .Dest = "web1_ops", .Pass = "initial",
                                     .Transport = "auto"});
  ASSERT_FALSE(e1) << e1.Message();

  auto [r, err] = migrateVerify(
      &n.ctx, {.ID = n.id,
               .HTTP = "same.test,warn.test,fail.test,redirect.test,empty.test",
               .SourceIP = kSourceAddr,
               .Path = "/",
               .Files = "/home/srcpw/ops/v1:v/a,/home/srcpw/ops/v2:v/b,/home/srcpw/ops/v3:/home/web1/v/c,"
                        "/home/srcpw/ops/site:../../etc",
               .DB = "srcdb:web1_ops,srcempty:web1_ops",
               .Mail = "nobody@web1.test,INFO@web1.test",
               .Zone = "open.test",
               .Resolver = "127.0.0.4",
               .DNSServer = kSourceAddr,
               .Transport = "auto"});
  // A failed check sets the error, yet the whole result is returned with it, so the rows can be
  // read below.
  EXPECT_EQ(failureCode(err), "verification_failed");
  EXPECT_EQ(err.Message(), "the migration is not ready: one or more checks failed");
  EXPECT_FALSE(r.OK);
  // The limits follow from the fixtures: 1100 bytes against 1000 is +10.0% and warns, while 1101
  // is +10.1% and fails. Ten files against twelve warns, but nine fails, as one is missing.
  // Redirect.test answers 301 on both servers and so agrees. The refused file pair has its
  // destination alone as its name.
  struct Want {
    std::string resource, name, status;
  } want[] = {
      {"http", "same.test/", "OK"},
      {"http", "warn.test/", "WARN"},
      {"http", "fail.test/", "FAIL"},
      {"http", "redirect.test/", "OK"},
      {"http", "empty.test/", "FAIL"},
      {"files", "/home/srcpw/ops/v1 → /home/web1/v/a", "OK"},
      {"files", "/home/srcpw/ops/v2 → /home/web1/v/b", "WARN"},
      {"files", "/home/srcpw/ops/v3 → /home/web1/v/c", "FAIL"},
      {"files", "../../etc", "FAIL"},
      {"database", "srcdb → web1_ops", "OK"},
      {"database", "srcempty → web1_ops", "FAIL"},
      {"mailbox", "nobody@web1.test", "FAIL"},
      {"mailbox", "info → info@web1.test", "FAIL"},
      {"zone", "open.test", "FAIL"},
  };
  for (const Want& w : want) {
    const imports::ImportCheck* c = rowOf(r, w.resource, w.name);
    // Fatal, because the pointer is used right below. The full table is printed to show which rows
    // did come.
    ASSERT_NE(c, nullptr) << w.resource << " " << w.name << "\n" << r.Text();
    EXPECT_EQ(c->Status, w.status) << w.name << ": " << c->Detail;
  }
  EXPECT_EQ(rowOf(r, "http", "warn.test/")->Detail.find("(+10.0%)") != std::string::npos, true);
  EXPECT_EQ(rowOf(r, "http", "empty.test/")->Detail,
            "the source answered 200 with an empty body, which no comparison can be made against");
  EXPECT_EQ(rowOf(r, "mailbox", "nobody@web1.test")->Detail, "no source credentials for this mailbox");
  // The address without credentials comes before the matched login's row.
  auto at = [&](const std::string& name) {
    // Searches by name alone and gives an iterator, so that positions can be compared. The loop
    // above has already found both names, so neither search runs to the end.
    return std::find_if(r.Checks.begin(), r.Checks.end(), [&](const auto& c) { return c.Name == name; });
  };
  EXPECT_LT(at("nobody@web1.test"), at("info → info@web1.test"));
  EXPECT_EQ(std::count_if(r.Checks.begin(), r.Checks.end(), [](const auto& c) { return c.Resource == "dkim"; }), 2);
  EXPECT_EQ(std::count_if(r.Checks.begin(), r.Checks.end(), [](const auto& c) { return c.Resource == "resolver"; }), 1);
  // Every row expected here is also sent to the context's log as status, resource, name and
  // detail, which is what a person watching the run sees.
  EXPECT_NE(std::find(n.logs.begin(), n.logs.end(), "OK http same.test/: " + rowOf(r, "http", "same.test/")->Detail),
            n.logs.end());

  LiveMigration m = n.record();
  const LiveStep& step = m.Steps.back();
  EXPECT_EQ(step.Service, "verify");
  EXPECT_EQ(step.State, "failed");
  EXPECT_EQ(step.Reason, "one or more checks failed");
  // The count covers all rows, whatever their status. The cast avoids comparing a signed count
  // with an unsigned size.
  EXPECT_EQ(step.Counts.at("checks"), static_cast<int64_t>(r.Checks.size()));

  // Over HTTPS: the certificate names neither host and is not checked.
  auto [tls, e3] = migrateVerify(&n.ctx, {.ID = n.id, .HTTP = "same.test", .SourceIP = kSourceAddr, .Path = "/",
                                          .HTTPS = true, .Resolver = "127.0.0.4", .NoMail = true});
  EXPECT_FALSE(e3) << e3.Message() << "\n" << tls.Text();
  // With mail switched off and only one host named, this is the sole row, so the result is OK and
  // the error stays empty.
  ASSERT_EQ(tls.Checks.size(), 1u);
  EXPECT_EQ(tls.Checks[0].Status, "OK") << tls.Checks[0].Detail;
  EXPECT_TRUE(tls.OK);
  EXPECT_EQ(n.record().Steps.back().State, "done");

  // Nothing named, mail switched off: refused, and the step says why.
  auto [none, e2] = migrateVerify(&n.ctx, {.ID = n.id, .Resolver = "127.0.0.4", .NoMail = true});
  EXPECT_EQ(failureCode(e2), "invalid_parameter");
  EXPECT_TRUE(none.Checks.empty());
  m = n.record();
  EXPECT_EQ(m.Steps.back().State, "failed");
  EXPECT_EQ(m.Steps.back().Reason, "nothing to verify");
}

TEST(LiveOpsBed, SourceTestReturnsEveryProbeAndSaysTheFailures) {
  if (!OnLinkedNode()) return;
  OpsNode n;
  // The password is still in the credentials here, so installing the key works and adds no probe
  // of its own: the three rows are one each for SSH, MySQL and IMAP.
  auto [v, err] = migrateSourceTest(&n.ctx, {.ID = n.id, .InstallKey = true});
  EXPECT_EQ(failureCode(err), "source_unreachable");
  EXPECT_EQ(err.Message(), "one or more services on the source could not be reached — see the lines above");
  ASSERT_EQ(v.Probes.size(), 3u);
  EXPECT_EQ(v.Probes[0].Kind, "ssh");
  EXPECT_EQ(v.Probes[0].Status, "OK") << v.Probes[0].Detail;
  EXPECT_EQ(v.Probes[1].Kind, "mysql");
  EXPECT_EQ(v.Probes[1].Status, "OK") << v.Probes[1].Detail;
  EXPECT_EQ(v.Probes[2].Kind, "imap");
  EXPECT_EQ(v.Probes[2].Status, "FAIL");
  // Only the failed probe reaches the warnings; the two that succeeded do not.
  ASSERT_EQ(n.warns.size(), 1u);
  EXPECT_EQ(n.warns[0], "warning: imap " + v.Probes[2].Target + ": " + v.Probes[2].Detail);
  EXPECT_FALSE(n.record().PublicKey.empty());
  EXPECT_EQ(n.record().KeyFingerprint, v.KeyFingerprint);

  // No SSH password to install the key with: the first probe says so, and
  // the SSH probe still runs after it.
  liveCredentials keyOnly;
  keyOnly.SSH = liveSSHCredential{.Host = kSourceAddr, .User = "srcpw"};
  // Sealing again replaces the earlier credentials, so the MySQL and IMAP probes are gone, and the
  // two rows left are the key installation and SSH.
  ASSERT_TRUE(sealCredentials(n.id, keyOnly));
  auto [v2, e2] = migrateSourceTest(&n.ctx, {.ID = n.id, .InstallKey = true});
  ASSERT_EQ(v2.Probes.size(), 2u);
  EXPECT_EQ(v2.Probes[0].Status, "FAIL");
  EXPECT_TRUE(v2.Probes[0].Detail.starts_with("there is no source password to install this migration's key with."))
      << v2.Probes[0].Detail;
  EXPECT_EQ(v2.Probes[1].Kind, "ssh");
  EXPECT_EQ(v2.Probes[1].Status, "OK") << v2.Probes[1].Detail;  // the key installed before still opens
  EXPECT_EQ(failureCode(e2), "source_unreachable");

  // Without SSH credentials no key pair is made.
  auto m = CreateLiveMigration("web1");
  ASSERT_TRUE(m);
  liveCredentials ftpOnly;
  ftpOnly.FTP = liveFTPCredential{.Host = kSourceAddr, .Port = 2121, .User = "srcftp", .Password = kFTPPassword,
                                  .TLS = "plain"};
  ASSERT_TRUE(sealCredentials(m->ID, ftpOnly));
  auto [v3, e3] = migrateSourceTest(nullptr, {.ID = m->ID});
  EXPECT_FALSE(e3) << e3.Message();
  ASSERT_EQ(v3.Probes.size(), 1u);
  EXPECT_EQ(v3.Probes[0].Kind, "ftp");
  EXPECT_EQ(v3.Probes[0].Status, "OK") << v3.Probes[0].Detail;
  EXPECT_FALSE(fs::exists(liveKeyFile(m->ID)));
  EXPECT_TRUE(v3.PublicKey.empty());
}

}  // namespace
}  // namespace kelvra::livemig
