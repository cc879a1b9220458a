// The DNS backend database on the test bed's real MariaDB. The code runs in
// this process; its `mysql` is a bridge that runs the bed's own client inside
// the bed with the same arguments, standard input and environment. The bed
// has no pdns-backend-mysql, so the packaged schema file is a small stand-in
// written by the test (paths rooted in a temporary directory).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "base/ascii.hpp"
#include "base/paths.hpp"
#include "db/client.hpp"
#include "dns/role.hpp"
#include "sys/process.hpp"
#include "testsupport/bed.hpp"
#include "testsupport/testsupport.hpp"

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

}  // namespace
}  // namespace kelvra::dns
