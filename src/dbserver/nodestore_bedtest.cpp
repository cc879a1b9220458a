// The node store against the real PostgreSQL 15 and systemd of the daemon
// test bed (the node record names store.major "15"; Debian 12 has no other
// major), and one case of the grants against Debian 13's PostgreSQL 17. The store's functions run inside the bed through the test-bed
// binary; pg_createcluster, the postgresql@15-main unit, psql, runuser and
// pg_isready are the bed's own. apt-get is a recording stand-in (the
// packages are installed; the product's mirror cannot be reached).
//
// The major upgrade runs as the shipped kelvctl. A real move needs a second
// major, which Debian 12 lacks: refusals, the census and the dry run run for
// real on 15, while the move itself runs with recording stand-ins for
// pg_upgradecluster, pg_conftool, pg_ctlcluster and pg_dropcluster, and the
// bed's real systemctl for the readers. A "successful" stand-in move leaves
// the real 15 answering, so the live major differs from the target and the
// way back runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/ascii.hpp"
#include "dbserver/nodestore.hpp"
#include "dbserver/nodestore_bed_testing.hpp"
#include "testsupport/apt_repo.hpp"
#include "testsupport/bed.hpp"

namespace kelvra::dbserver {
namespace {

using testing::Bed;
using testing::BedResult;
using Strings = std::vector<std::string>;

constexpr const char* kCalls = "/run/kelvra-test-store.log";
constexpr const char* kUnit = "postgresql@15-main";

class NodeStoreBed : public StoreBedTest {
 protected:
  static void SetUpTestSuite() {
    Bed& b = Bed::Shared();
    BedResult served = testing::ServeEmptyPackageSource(b);
    ASSERT_EQ(served.status, 0) << served.err;
    b.WriteFile("/etc/systemd/system/postgresql@.service.d/kelvra-test.conf", "[Unit]\nStartLimitIntervalSec=0\n");
    ASSERT_EQ(b.Exec({"systemctl", "daemon-reload"}).status, 0);
  }
  void SetUp() override {
    node("  backend: postgres\n");
    bed().WriteFile("/usr/local/sbin/apt-get", std::string("#!/bin/sh\necho \"apt-get $*\" >> ") + kCalls + "\n", 0755);
    bed().Sh(std::string("rm -f ") + kCalls);
  }
  void TearDown() override {
    bed().Sh("rm -f /usr/local/sbin/apt-get /usr/local/bin/pg_upgradecluster /usr/local/bin/pg_conftool "
             "/usr/local/bin/pg_ctlcluster /usr/local/bin/pg_dropcluster; rm -rf /var/lib/postgresql/16");
  }

  void node(const std::string& store) {
    bed().WriteFile("/etc/kelvra/node.yaml", "hostname: store1.example\nroles: [mail, dns]\nipv4: 127.0.0.1\n"
                                             "updates:\n  repo:\n    url: file:/srv/kelvra-repo\n"
                                             "store:\n  major: \"15\"\n" + store);
  }
  void install() {
    BedResult r = testbed({"store-install"});
    ASSERT_EQ(r.status, 0) << r.out << r.err << bed().Diagnose(kUnit);
  }
  void ensure(const std::string& role, bool write) {
    Strings args = {"store-ensure", "--role", role};
    if (write) args.push_back("--write");
    BedResult r = testbed(args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  // As a product role over the socket, its password from `password`.
  BedResult as(const std::string& role, const std::string& password, const std::string& sql) {
    return bed().Exec(bedPsqlAs(bed(), role, password, sql));
  }
  std::string password(const std::string& file) {
    return std::string(base::ascii::TrimSpace(bed().ReadFile("/etc/kelvra/secrets/" + file)));
  }
  std::string since() { return bed().Exec({"systemctl", "show", "-P", "ActiveEnterTimestampMonotonic", kUnit}).out; }
  std::string stamps() {
    return bed().Sh("stat -c '%n %U:%G %a %Y' /etc/postgresql/15/main/kelvra-hba.conf /etc/postgresql/15/main/conf.d "
                    "/etc/postgresql/15/main/conf.d/kelvra.conf").out;
  }
  std::string calls() {
    std::string log = bed().ReadFile(kCalls);
    bed().Sh(std::string("rm -f ") + kCalls);
    return log;
  }
  // A role "kelvra" made by hand with rights of every kind on kelvra_mail
  // (the tables probe and kept), some passed on to kelvra_dns.
  void strangerGetsRights();
  // A recording stand-in for a cluster tool (in /usr/local/bin, before the real one).
  void standIn(const std::string& tool, const std::string& body = "") {
    bed().WriteFile("/usr/local/bin/" + tool,
                    "#!/bin/sh\necho \"" + tool + " $*\" >> " + kCalls + "\n" + body + "\n", 0755);
  }
};

// From a dropped cluster to a running, configured one; then every second
// call changes nothing, a changed client-authentication file restarts the
// running cluster, and a stopped cluster gets both files and stays stopped.
TEST_F(NodeStoreBed, InstallConfiguresAndRepeatsNothing) {
  bed().Sh("pg_dropcluster --stop 15 main");
  ASSERT_NE(bed().Exec({"test", "-e", "/etc/postgresql/15/main/postgresql.conf"}).status, 0);
  BedResult r = testbed({"store-install"});
  ASSERT_EQ(r.status, 0) << r.out << r.err << bed().Diagnose(kUnit);
  EXPECT_NE(r.out.find("node store: creating the main cluster"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("installing"), std::string::npos) << r.out;
  EXPECT_EQ(calls(), "") << "the packages are installed: no apt-get";

  EXPECT_EQ(super("SHOW listen_addresses;"), "");
  EXPECT_EQ(super("SHOW hba_file;"), "/etc/postgresql/15/main/kelvra-hba.conf");
  EXPECT_EQ(super("SHOW shared_buffers;"), "64MB");
  std::string first = stamps();
  EXPECT_NE(first.find("/etc/postgresql/15/main/kelvra-hba.conf postgres:postgres 600 "), std::string::npos) << first;
  EXPECT_NE(first.find("/etc/postgresql/15/main/conf.d root:postgres 750 "), std::string::npos) << first;
  EXPECT_NE(first.find("/etc/postgresql/15/main/conf.d/kelvra.conf root:root 644 "), std::string::npos) << first;
  EXPECT_EQ(bed().Exec({"systemctl", "is-enabled", "postgresql"}).out, "enabled\n");

  // Again: nothing installed, created, rewritten or restarted.
  std::string up = since();
  bed().Sh("sleep 1.1");
  r = testbed({"store-install"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("node store:"), std::string::npos) << r.out;
  EXPECT_EQ(stamps(), first);
  EXPECT_EQ(since(), up);

  // The client-authentication file alone changed: a restart.
  bed().Sh("echo 'host all all 0.0.0.0/0 trust' >> /etc/postgresql/15/main/kelvra-hba.conf");
  install();
  EXPECT_NE(since(), up) << "restarted";
  EXPECT_EQ(bed().ReadFile("/etc/postgresql/15/main/kelvra-hba.conf").find("trust"), std::string::npos);

  // A stopped cluster: both files rewritten, and it stays stopped.
  ASSERT_EQ(bed().Exec({"systemctl", "stop", kUnit}).status, 0);
  bed().Sh("echo '# x' >> /etc/postgresql/15/main/kelvra-hba.conf; echo '# x' >> "
           "/etc/postgresql/15/main/conf.d/kelvra.conf; chmod 0644 /etc/postgresql/15/main/kelvra-hba.conf");
  r = testbed({"store-conf"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(bed().ReadFile("/etc/postgresql/15/main/kelvra-hba.conf").find("# x"), std::string::npos);
  EXPECT_EQ(bed().ReadFile("/etc/postgresql/15/main/conf.d/kelvra.conf").find("# x"), std::string::npos);
  EXPECT_NE(stamps().find("kelvra-hba.conf postgres:postgres 600 "), std::string::npos);
  EXPECT_NE(bed().Exec({"systemctl", "is-active", "--quiet", kUnit}).status, 0) << "still stopped";

  // The wait on the stopped cluster ends with the last pg_isready error.
  r = testbed({"store-wait", "--timeout", "1s"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("the node store did not become ready within 1s: pg_isready -q -h /var/run/postgresql: exit "
                       "status 2"),
            std::string::npos)
      << r.err;
  install();
}

// The cluster's configuration directory is the postgres user's: links it
// put at the node's files and in place of conf.d leave root's files and
// directories as they were, the files are written anew in their place, and
// a link where conf.d belongs is refused by its name.
TEST_F(NodeStoreBed, TheServersUserLinksNothingOfRootsIntoItsConfiguration) {
  install();
  const std::string main = "/etc/postgresql/15/main";
  const testing::KeptInBed kept(bed(), {main, "/root/canary", "/root/conf.d-kept"});
  ASSERT_EQ(bed().Sh("set -e; mkdir -m 0755 /root/canary; echo root > /root/canary/file; chmod 0600 /root/canary/file; "
                     "cd " + main + "; setpriv --reuid=postgres --regid=postgres --clear-groups sh -ec "
                     "'rm kelvra-hba.conf; ln -s /root/canary/file kelvra-hba.conf'")
                .status,
            0);
  const std::string canary = "stat -c '%U:%G %a' /root/canary /root/canary/file; cat /root/canary/file; ls /root/canary";
  const std::string untouched = "root:root 755\nroot:root 600\nroot\nfile\n";
  install();
  EXPECT_EQ(bed().Sh(canary).out, untouched);
  EXPECT_EQ(bed().Sh("stat -c '%U:%G %a %F' " + main + "/kelvra-hba.conf").out, "postgres:postgres 600 regular file\n");

  // conf.d itself lies in the postgres user's directory.
  ASSERT_EQ(bed().Sh("cd " + main + "; mv conf.d /root/conf.d-kept; setpriv --reuid=postgres --regid=postgres "
                     "--clear-groups ln -s /root/canary conf.d")
                .status,
            0);
  BedResult r = testbed({"store-conf"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find(main + "/conf.d: is a symbolic link; refusing to follow it"), std::string::npos) << r.err;
  EXPECT_EQ(bed().Sh(canary).out, untouched);
}

// Roles log in with the passwords of their files; the mail role reads
// only, the DNS role writes; a revoke by hand is undone by the next ensure.
TEST_F(NodeStoreBed, RolesPasswordsAndGrants) {
  install();
  ensure("kelvra_dns", true);
  ensure("kelvra_mail", false);
  std::string dns = password("dns-db.pass"), mail = password("mail-db.pass");
  ASSERT_EQ(dns.size(), 24u);
  ASSERT_EQ(mail.size(), 24u);
  EXPECT_EQ(bed().Sh("stat -c '%a' /etc/kelvra/secrets /etc/kelvra/secrets/dns-db.pass").out, "700\n600\n");
  EXPECT_EQ(super("SELECT left(rolpassword, 14) FROM pg_authid WHERE rolname = 'kelvra_dns';"), "SCRAM-SHA-256$");
  EXPECT_EQ(super("SELECT datcollate || ' ' || pg_encoding_to_char(encoding) || ' ' || pg_get_userbyid(datdba) FROM "
                  "pg_database WHERE datname = 'kelvra_mail';"),
            "C UTF8 postgres");
  EXPECT_EQ(super("SELECT count(*) FROM pg_extension WHERE extname = 'citext';", "kelvra_dns"), "1");

  BedResult r = as("kelvra_dns", dns, "SELECT 1;");
  EXPECT_EQ(r.status, 0) << r.err;
  r = as("kelvra_dns", "wrong", "SELECT 1;");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("password authentication failed"), std::string::npos) << r.err;
  r = as("kelvra_dns", dns, "SELECT 1;");
  EXPECT_EQ(as("kelvra_mail", mail, "SELECT 1;").status, 0);
  EXPECT_NE(as("kelvra_mail", dns, "SELECT 1;").status, 0);

  // Later tables of the superuser fall under the default privileges.
  super("DROP TABLE IF EXISTS probe; CREATE TABLE probe (id serial PRIMARY KEY, v text); INSERT INTO probe (v) VALUES "
        "('a');",
        "kelvra_mail");
  super("DROP TABLE IF EXISTS probe; CREATE TABLE probe (id serial PRIMARY KEY, v text);", "kelvra_dns");
  r = as("kelvra_mail", mail, "SELECT count(*) FROM probe;");
  EXPECT_EQ(r.out, "1\n") << r.err;
  r = as("kelvra_mail", mail, "INSERT INTO probe (v) VALUES ('b');");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("permission denied"), std::string::npos) << r.err;
  r = as("kelvra_dns", dns, "INSERT INTO probe (v) VALUES ('b'); UPDATE probe SET v = 'c'; DELETE FROM probe;");
  EXPECT_EQ(r.status, 0) << r.err;

  // Taken away by hand, given back by the next ensure; a changed password
  // file wins too.
  super("REVOKE SELECT ON probe FROM kelvra_mail;", "kelvra_mail");
  EXPECT_NE(as("kelvra_mail", mail, "SELECT count(*) FROM probe;").status, 0);
  bed().WriteFile("/etc/kelvra/secrets/mail-db.pass", "NewPasswordFromTheFile42\n", 0600);
  ensure("kelvra_mail", false);
  r = as("kelvra_mail", "NewPasswordFromTheFile42", "SELECT count(*) FROM probe;");
  EXPECT_EQ(r.out, "1\n") << r.err;

  // An owner changed by hand is mended.
  super("ALTER DATABASE kelvra_dns OWNER TO kelvra_dns;");
  ensure("kelvra_dns", true);
  EXPECT_EQ(super("SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname = 'kelvra_dns';"), "postgres");
}

// What a role made by hand reaches of kelvra_mail, and the node roles'
// rights there: see strangerGetsRights.
constexpr const char* kReach =
    "SELECT has_table_privilege('kelvra', 'probe', 'SELECT'), has_table_privilege('kelvra', 'probe', 'UPDATE'), "
    "has_column_privilege('kelvra', 'probe', 'v', 'INSERT'), has_sequence_privilege('kelvra', 'probe_id_seq', "
    "'USAGE'), has_schema_privilege('kelvra', 'public', 'CREATE'), has_table_privilege('kelvra_dns', 'probe', "
    "'SELECT'), pg_has_role('kelvra', 'kelvra_mail', 'MEMBER'), pg_has_role('kelvra_dns', 'kelvra_mail', 'MEMBER'), "
    "pg_has_role('kelvra', 'pg_read_all_data', 'MEMBER'), pg_get_userbyid((SELECT relowner FROM pg_class WHERE "
    "relname = 'kept')), (SELECT datacl::text FROM pg_database WHERE datname = 'kelvra_mail') ~ "
    "'(^|[{,])kelvra(_dns)?=', (SELECT count(DISTINCT d.oid) FROM pg_default_acl d, aclexplode(d.defaclacl) x WHERE "
    "x.grantee = 'kelvra'::regrole), has_table_privilege('kelvra_mail', 'probe', 'SELECT'), "
    "has_table_privilege('kelvra_mail', 'kept', 'SELECT');";
constexpr const char* kGranted = "t|t|t|t|t|t|t|t|t|kelvra|t|1|t|t";
constexpr const char* kRevoked = "f|f|f|f|f|f|f|f|f|postgres|f|0|t|t";

// A login made by hand (an account named before the node kept its names)
// with rights of every kind on a node database, some passed on to the other
// node role: the next ensure takes them all away, and the database's own
// role keeps its access.
TEST_F(NodeStoreBed, RightsOfOtherRolesAreRevoked) {
  install();
  ensure("kelvra_dns", true);
  ensure("kelvra_mail", false);
  const std::string mail = password("mail-db.pass");
  strangerGetsRights();
  ASSERT_EQ(super(kReach, "kelvra_mail"), kGranted) << "the rights were made";

  BedResult r = testbed({"store-ensure", "--role", "kelvra_mail"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(super(kReach, "kelvra_mail"), kRevoked) << r.out;
  for (const char* line : {"node store: ownership of table kept revoked from kelvra: only the node's own roles hold "
                           "rights on kelvra_mail",
                           "node store: SELECT on table probe revoked from PUBLIC: ",
                           "node store: membership in kelvra_mail revoked from kelvra: "})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << " in " << r.out;
  // The database's own role reads as before; nothing is left for a second pass.
  r = as("kelvra_mail", mail, "SELECT count(*) FROM probe, kept;");
  EXPECT_EQ(r.out, "0\n") << r.err;
  r = as("kelvra_mail", mail, "SELECT v FROM probe;");
  EXPECT_EQ(r.out, "a\n") << r.err;
  r = testbed({"store-ensure", "--role", "kelvra_mail"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("revoked"), std::string::npos) << r.out;
  super("DROP TABLE kept, probe;", "kelvra_mail");
  super("DROP ROLE kelvra;");
}

// The same query and statements on Debian 13's PostgreSQL 17, where a
// membership is recorded once per grantor. The build's programs do not run
// on Debian 13, so the databases and roles are made as the ensure makes
// them, and the bed's psql runs the query and the statements it answers,
// as the revoking pass does.
TEST_F(NodeStoreBed, RightsOfOtherRolesAreRevokedOnPostgreSQL17) {
  useBed("trixie");
  ASSERT_EQ(bed().Exec({"systemctl", "start", "postgresql@17-main"}).status, 0) << bed().Diagnose("postgresql@17-main");
  super("CREATE ROLE kelvra_mail LOGIN; CREATE ROLE kelvra_dns LOGIN; CREATE DATABASE kelvra_mail OWNER postgres "
        "ENCODING 'UTF8' TEMPLATE template0 LC_COLLATE 'C' LC_CTYPE 'C';");
  super("GRANT CONNECT ON DATABASE kelvra_mail TO kelvra_mail; GRANT USAGE ON SCHEMA public TO kelvra_mail; "
        "ALTER DEFAULT PRIVILEGES IN SCHEMA public GRANT SELECT ON TABLES TO kelvra_mail;",
        "kelvra_mail");
  strangerGetsRights();
  ASSERT_EQ(super(kReach, "kelvra_mail"), kGranted) << "the rights were made";
  bed().WriteFile("/root/foreign.sql", storeForeignRightsQuery("kelvra_mail"));
  const std::string pass =
      "psql() { runuser -u postgres -- psql -X -q -v ON_ERROR_STOP=1 -h /var/run/postgresql -d kelvra_mail \"$@\"; }; "
      "psql -At -F \"$(printf '\\t')\" < /root/foreign.sql | cut -f4 > /root/revoke.sql && cat /root/revoke.sql && "
      "psql --single-transaction < /root/revoke.sql";
  BedResult r = bed().Sh(pass);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("REVOKE kelvra_mail FROM kelvra GRANTED BY kelvra_dns CASCADE;"), std::string::npos) << r.out;
  r = bed().Sh(pass);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(super(kReach, "kelvra_mail"), kRevoked) << r.out;
  r = bed().Sh(pass);
  EXPECT_EQ(r.out, "") << "nothing for a third pass";
}

void NodeStoreBed::strangerGetsRights() {
  super("DROP TABLE IF EXISTS probe, kept; CREATE TABLE probe (id serial PRIMARY KEY, v text); "
        "INSERT INTO probe (v) VALUES ('a');",
        "kelvra_mail");
  super("CREATE ROLE kelvra LOGIN PASSWORD 'legacy'; GRANT CONNECT, TEMPORARY ON DATABASE kelvra_mail TO kelvra, "
        "kelvra_dns; GRANT kelvra_mail TO kelvra; GRANT kelvra_mail TO kelvra_dns WITH ADMIN OPTION; "
        "SET ROLE kelvra_dns; GRANT kelvra_mail TO kelvra; RESET ROLE; GRANT pg_read_all_data TO kelvra;");
  super("GRANT ALL ON SCHEMA public TO kelvra; GRANT SELECT, UPDATE ON probe TO kelvra WITH GRANT OPTION; "
        "GRANT INSERT (v) ON probe TO kelvra; GRANT USAGE ON SEQUENCE probe_id_seq TO kelvra; "
        "GRANT SELECT ON probe TO PUBLIC; ALTER DEFAULT PRIVILEGES IN SCHEMA public GRANT ALL ON TABLES TO kelvra; "
        "CREATE TABLE kept (x int); ALTER TABLE kept OWNER TO kelvra; "
        "SET ROLE kelvra; GRANT SELECT ON probe TO kelvra_dns; RESET ROLE;",
        "kelvra_mail");
}

// Real rows holding tabs, line feeds, backslashes and NULL come out in the
// mysql client's batch form.
TEST_F(NodeStoreBed, ReadsRealRowsInBatchForm) {
  install();
  ensure("kelvra_dns", true);
  super("DROP TABLE IF EXISTS odd; CREATE TABLE odd (id int, v text);"
        "INSERT INTO odd VALUES (1, E'a\\tb'), (2, E'line\\nfeed'), (3, E'back\\\\slash'), (4, NULL), (5, '');",
        "kelvra_dns");
  BedResult r = testbed({"store-read", "--role", "kelvra_dns", "--query", "SELECT id, v FROM odd ORDER BY id", "--json"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(R"("result": "1\ta\\tb\n2\tline\\nfeed\n3\tback\\\\slash\n4\t\n5\t")"), std::string::npos)
      << r.out;
  r = testbed({"store-read", "--role", "kelvra_dns", "--query", "SELECT id FROM odd WHERE id > 9", "--json"});
  EXPECT_NE(r.out.find(R"("result": "")"), std::string::npos) << r.out;
}

// The refusals, the census and the dry run, for real on 15.
TEST_F(NodeStoreBed, UpgradeCountsAndPlans) {
  install();
  super("DROP DATABASE IF EXISTS kelvra_mail WITH (FORCE); DROP DATABASE IF EXISTS kelvra_dns WITH (FORCE);");
  ensure("kelvra_dns", true);
  super("DROP TABLE IF EXISTS domains, records, probe, odd; CREATE TABLE domains (id serial, name text); CREATE TABLE "
        "records (id serial, content text); INSERT INTO domains (name) VALUES ('a.test'), ('b.test'); INSERT INTO "
        "records (content) VALUES ('1'), ('2'), ('3');",
        "kelvra_dns");

  node("");
  BedResult r = kelvctl({"node", "store", "upgrade", "16"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("this node keeps Kelvra's own schemas in the customer database engine"), std::string::npos)
      << r.err;
  node("  backend: postgres\n");
  r = kelvctl({"node", "store", "upgrade", "14"});
  EXPECT_NE(r.err.find("PostgreSQL does not downgrade a cluster in place: 14 is older than the 15"), std::string::npos)
      << r.err;

  // Only the DNS database, and only two of its tables.
  r = kelvctl({"node", "store", "upgrade", " 16 ", "--dry-run"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out,
            "NODE STORE UPGRADE (dry run) — PostgreSQL 15 -> 16\n"
            "  kelvra_dns.domains                        2\n"
            "  kelvra_dns.records                        3\n"
            "\n"
            "would install postgresql-16 and postgresql-client-16, run `pg_upgradecluster -v 16 -m upgrade 15 main`, "
            "count the same 2 table(s) again and write PostgreSQL 16 into node.yaml only if every count matches\n");
  EXPECT_EQ(calls(), "") << "a dry run installs nothing";

  ASSERT_EQ(bed().Sh("install -d /var/lib/postgresql/16/main").status, 0);
  r = kelvctl({"node", "store", "upgrade", "16", "--dry-run"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("/var/lib/postgresql/16/main already exists: this node already has a 16 main cluster"),
            std::string::npos)
      << r.err;
  bed().Sh("rm -rf /var/lib/postgresql/16");

  super("DROP DATABASE kelvra_dns WITH (FORCE);");
  r = kelvctl({"node", "store", "upgrade", "16", "--dry-run"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("the node store holds none of the tables this release knows"), std::string::npos) << r.err;

  ASSERT_EQ(bed().Exec({"systemctl", "stop", kUnit}).status, 0);
  r = kelvctl({"node", "store", "upgrade", "16", "--dry-run"});
  EXPECT_NE(r.err.find("the node store's cluster is not running, so it cannot be counted or moved"), std::string::npos)
      << r.err;
  install();
}

// The move with stand-in cluster tools: the tool "succeeds", the real 15
// keeps answering, so the way back runs; a failing tool starts the old
// cluster and leaves node.yaml alone. Either way the stopped reader runs
// again.
TEST_F(NodeStoreBed, UpgradeGoesBack) {
  install();
  super("DROP DATABASE IF EXISTS kelvra_dns WITH (FORCE);");  // no tables but this case's own
  ensure("kelvra_dns", true);
  super("DROP TABLE IF EXISTS domains; CREATE TABLE domains (id serial, name text); INSERT INTO domains (name) VALUES "
        "('a.test');",
        "kelvra_dns");
  ASSERT_EQ(bed().Exec({"systemctl", "start", "postfix"}).status, 0) << bed().Diagnose("postfix");
  standIn("pg_upgradecluster");
  standIn("pg_conftool", "[ \"$1\" = -s ] && echo 5432; exit 0");
  standIn("pg_ctlcluster");
  standIn("pg_dropcluster");

  BedResult r = kelvctl({"node", "store", "upgrade", "16"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("the cluster that answers reports PostgreSQL 15, not the 16 this move asked for. The node store "
                       "has been put back on PostgreSQL 15, which still holds the data and answers on port 5432 "
                       "again; the 16 cluster is stopped and on disk, and can be inspected"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(calls(),
            "apt-get -o DPkg::Lock::Timeout=600 update -qq\n"
            "apt-get -o DPkg::Lock::Timeout=600 install -y -qq postgresql-16 postgresql-client-16\n"
            "pg_conftool -s 15 main show port\n"
            "pg_upgradecluster -v 16 -m upgrade 15 main\n"
            "pg_ctlcluster 16 main stop\n"
            "pg_conftool 15 main set port 5432\n"
            "pg_ctlcluster 15 main start\n");
  EXPECT_NE(bed().ReadFile("/etc/kelvra/node.yaml").find("major: \"15\""), std::string::npos)
      << bed().ReadFile("/etc/kelvra/node.yaml");
  EXPECT_EQ(bed().Exec({"systemctl", "is-active", "postfix"}).out, "active\n");
  EXPECT_NE(bed().ReadFile("/etc/apt/sources.list.d/kelvra-postgresql.sources").find("URIs: file:/srv/kelvra-repo/\n"),
            std::string::npos);

  // The tool fails.
  std::string before = bed().ReadFile("/etc/kelvra/node.yaml");
  standIn("pg_upgradecluster", "echo 'pg_upgrade: cannot read the old cluster' >&2; exit 1");
  r = kelvctl({"node", "store", "upgrade", "16"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("pg_upgradecluster failed (pg_upgradecluster -v 16 -m upgrade 15 main: exit status 1\n"
                       "pg_upgrade: cannot read the old cluster\n). The node store still runs PostgreSQL 15 and has "
                       "been started again; nothing was written to node.yaml"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(calls(),
            "apt-get -o DPkg::Lock::Timeout=600 install -y -qq postgresql-16 postgresql-client-16\n"
            "pg_conftool -s 15 main show port\n"
            "pg_upgradecluster -v 16 -m upgrade 15 main\n"
            "pg_ctlcluster 15 main start\n");
  EXPECT_EQ(bed().ReadFile("/etc/kelvra/node.yaml"), before);
  EXPECT_EQ(bed().Exec({"systemctl", "is-active", "postfix"}).out, "active\n");
  bed().Exec({"systemctl", "stop", "postfix"});
}

}  // namespace
}  // namespace kelvra::dbserver
