// The DNS backend database on the test bed's real MariaDB and PostgreSQL.
// The MariaDB road runs in this process; its `mysql` is a bridge that runs
// the bed's own client inside the bed with the same arguments, standard
// input and environment. The bed has no pdns-backend-mysql, so that packaged
// schema file is a small stand-in written by the test (paths rooted in a
// temporary directory). The node-store road runs inside the bed through the
// test-bed binary, on the bed's PostgreSQL 15 cluster with the packaged
// gpgsql schema, and a pdns_server with launch=gpgsql answers from it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "base/ascii.hpp"
#include "base/paths.hpp"
#include "db/client.hpp"
#include "dbserver/pgclient_testing.hpp"
#include "dns/role.hpp"
#include "sys/process.hpp"
#include "testsupport/bed.hpp"
#include "testsupport/testsupport.hpp"
#include "testsupport/undo.hpp"

namespace kelvra::dns {
namespace {

using kelvra::testing::Bed;

class DNSBackendBed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Bed& bed = Bed::Shared();
    auto up = bed.Exec({"systemctl", "start", "mariadb.service"});
    ASSERT_EQ(up.status, 0) << up.err << bed.Diagnose("mariadb.service");
    std::string bridge = bin().path() + "/mysql";
    kelvra::testing::WriteFile(bridge, "#!/bin/sh\nexec nsenter -t " + std::to_string(bed.Leader()) +
                                           " -a /usr/bin/mysql \"$@\"\n");
    ::chmod(bridge.c_str(), 0755);
    const char* path = std::getenv("PATH");
    setenv("PATH", (bin().path() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    for (int i = 0; i < 300 && !db::mysqlQuery("SELECT 1;"); i++)  // at most 30 s
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  static kelvra::testing::TempDir& bin() {
    static kelvra::testing::TempDir d;
    return d;
  }
  std::string as(const std::string& user, const std::string& password, const std::string& sql) {
    sys::Command c{.program = "mysql", .args = {"--protocol=socket", "-u", user, "-N", "-B", "-e", sql}};
    c.env = db::mysqlEnv(password);
    c.out = sys::Stream::Capture;
    c.err = sys::Stream::Capture;
    sys::Completed done = sys::Execute(c);
    return done.err ? "ERROR " + done.errout : std::string(base::ascii::TrimSpace(done.out));
  }
};

TEST_F(DNSBackendBed, DatabaseLoginAndSchemaOnce) {
  kelvra::testing::ScopedRoot root;
  std::vector<std::string> logs;
  opreg::Ctx ctx;
  ctx.Log = [&](const std::string& l) { logs.push_back(l); };
  ASSERT_FALSE(db::mysqlExec("DROP DATABASE IF EXISTS kelvra_dns; DROP USER IF EXISTS 'kelvra_dns'@'localhost';"));
  // The stand-in schema goes with the test: a node reconcile would find it
  // and start PowerDNS on it.
  kelvra::testing::Undo gone(
      [] { (void)db::mysqlExec("DROP DATABASE IF EXISTS kelvra_dns; DROP USER IF EXISTS 'kelvra_dns'@'localhost';"); });

  // Without the package's schema file: the error names the package.
  base::Error missing = dnsDBEnsureMySQL(ctx);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing.Message().starts_with("PowerDNS schema not found (/usr/share/pdns-backend-mysql/schema/"
                                            "schema.mysql.sql): is pdns-backend-mysql installed? "))
      << missing.Message();

  kelvra::testing::WriteFile(paths::At("/usr/share/pdns-backend-mysql/schema/schema.mysql.sql"),
                             "CREATE TABLE domains (id INT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(255) NOT NULL);\n"
                             "CREATE TABLE records (id BIGINT AUTO_INCREMENT PRIMARY KEY, domain_id INT);\n");
  ASSERT_FALSE(dnsDBEnsureMySQL(ctx));
  EXPECT_EQ(logs.back(), "PowerDNS schema created in kelvra_dns");
  auto pass = dnsDBPassword();
  ASSERT_TRUE(pass);

  EXPECT_EQ(*db::mysqlQuery("SELECT CONCAT(default_character_set_name, ' ', default_collation_name) FROM "
                            "information_schema.schemata WHERE schema_name='kelvra_dns';"),
            "utf8mb4 utf8mb4_unicode_ci");
  std::string grants = as("kelvra_dns", *pass, "SHOW GRANTS FOR CURRENT_USER;");
  EXPECT_NE(grants.find("GRANT SELECT, INSERT, UPDATE, DELETE ON `kelvra_dns`.* TO `kelvra_dns`@`localhost`"),
            std::string::npos)
      << grants;
  // Those four and nothing else: no DDL.
  EXPECT_EQ(as("kelvra_dns", *pass, "INSERT INTO kelvra_dns.domains (name) VALUES ('example.test'); "
                                    "SELECT name FROM kelvra_dns.domains;"),
            "example.test");
  EXPECT_TRUE(as("kelvra_dns", *pass, "DROP TABLE kelvra_dns.records;").starts_with("ERROR ")) << grants;

  // A second run leaves the schema (and its rows) alone, and sets the
  // password again: a login whose password drifted gets it back.
  ASSERT_FALSE(db::mysqlExecInput("ALTER USER 'kelvra_dns'@'localhost' IDENTIFIED BY 'drifted-password';"));
  logs.clear();
  ASSERT_FALSE(dnsDBEnsureMySQL(ctx));
  EXPECT_TRUE(logs.empty());
  EXPECT_EQ(as("kelvra_dns", *pass, "SELECT COUNT(*) FROM kelvra_dns.domains;"), "1");
}

TEST_F(DNSBackendBed, NodeStoreBackendSchemaOnceAndServed) {
  Bed& bed = Bed::Shared();
  bed.WriteFile("/etc/kelvra/node.yaml",
                "hostname: ns1.example.test\nroles: [dns]\nstore:\n  backend: postgres\n  major: \"15\"\n");
  bed.WriteFile("/usr/local/sbin/apt-get", "#!/bin/sh\necho \"apt-get $*\" >> /run/kelvra-test-apt.log\n", 0755);
  auto super = [&](const std::string& sql, const std::string& db) {
    auto r = bed.Exec(dbserver::bedPsqlSuper(bed, db), sql);
    EXPECT_EQ(r.status, 0) << sql << ": " << r.err;
    return std::string(base::ascii::TrimSpace(r.out));
  };
  ASSERT_EQ(bed.Exec({"systemctl", "start", "postgresql@15-main"}).status, 0) << bed.Diagnose("postgresql@15-main");
  const std::string isready = dbserver::bedPgClient(bed, "pg_isready");
  for (int i = 0; i < 100 && bed.Exec({isready, "-q", "-h", "/var/run/postgresql"}).status != 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  super("DROP DATABASE IF EXISTS kelvra_dns WITH (FORCE);", "postgres");
  super("DROP ROLE IF EXISTS kelvra_dns;", "postgres");

  auto ensure = [&] {
    return bed.Exec({"env", "KELVCTL_TESTBED_CLI=1", bed.TestbedBinary(), "testbed", "dns-store"});
  };
  auto r = ensure();
  ASSERT_EQ(r.status, 0) << r.out << r.err << bed.Diagnose("postgresql@15-main");
  EXPECT_NE(r.out.find("PowerDNS schema created in the node store (kelvra_dns)"), std::string::npos) << r.out;
  EXPECT_EQ(bed.ReadFile("/run/kelvra-test-apt.log"), "") << "the packaged schema is there: no install";
  EXPECT_EQ(super("SELECT count(*) FROM information_schema.tables WHERE table_schema='public' AND table_name IN "
                  "('domains','records','supermasters','comments','domainmetadata','cryptokeys','tsigkeys');",
                  "kelvra_dns"),
            "7");
  std::string password(base::ascii::TrimSpace(bed.ReadFile("/etc/kelvra/secrets/dns-db.pass")));
  ASSERT_EQ(password.size(), 24u);

  // PowerDNS's own login writes through the grants (tables and sequences).
  auto asDNS = [&](const std::string& sql) {
    return bed.Exec(dbserver::bedPsqlAs(bed, "kelvra_dns", password, sql));
  };
  auto w = asDNS(
      "INSERT INTO domains (name, type) VALUES ('gp.test', 'NATIVE');"
      "INSERT INTO records (domain_id, name, type, content, ttl) SELECT id, 'gp.test', 'SOA', 'ns1.gp.test. "
      "hostmaster.gp.test. 1 10800 3600 604800 3600', 3600 FROM domains WHERE name = 'gp.test';"
      "INSERT INTO records (domain_id, name, type, content, ttl) SELECT id, 'www.gp.test', 'A', '192.0.2.7', 60 FROM "
      "domains WHERE name = 'gp.test';");
  ASSERT_EQ(w.status, 0) << w.err;
  EXPECT_NE(asDNS("DROP TABLE comments;").status, 0) << "no DDL for the login";

  // Again: the schema and its rows stay.
  r = ensure();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("schema created"), std::string::npos) << r.out;
  EXPECT_EQ(super("SELECT count(*) FROM records;", "kelvra_dns"), "2");

  bed.WriteFile("/run/pdns-gp/pdns.conf",
                "launch=gpgsql\ngpgsql-host=/var/run/postgresql\ngpgsql-dbname=kelvra_dns\ngpgsql-user=kelvra_dns\n"
                "gpgsql-password=" + password + "\nlocal-address=127.0.0.1\nlocal-port=5399\nsocket-dir=/run/pdns-gp\n"
                "security-poll-suffix=\n", 0600);
  auto started = bed.Sh("systemd-run --quiet --unit=pdns-gp /usr/sbin/pdns_server --guardian=no --daemon=no "
                        "--disable-syslog --write-pid=no --config-dir=/run/pdns-gp");
  ASSERT_EQ(started.status, 0) << started.err;
  auto served = bed.Sh(
      "for i in $(seq 50); do a=$(dig +short +time=1 +tries=1 @127.0.0.1 -p 5399 www.gp.test A); "
      "[ \"$a\" = 192.0.2.7 ] && break; sleep 0.2; done; echo \"$a\"");
  EXPECT_EQ(served.out, "192.0.2.7\n") << bed.Diagnose("pdns-gp");
  bed.Exec({"systemctl", "stop", "pdns-gp"});
  bed.Sh("rm -rf /run/pdns-gp /usr/local/sbin/apt-get /run/kelvra-test-apt.log");
}

}  // namespace
}  // namespace kelvra::dns
