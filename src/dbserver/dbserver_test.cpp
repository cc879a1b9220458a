#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbserver/logins.hpp"
#include "dbserver/sqlquote.hpp"

namespace kelvra::dbserver {
namespace {

TEST(SQLQuote, Literals) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "''"},
      {"abc_x", "'abc_x'"},
      {"it's", "'it''s'"},
      {"a\\b", "'a\\\\b'"},
      {"\\'; DROP DATABASE x; -- ", "'\\\\''; DROP DATABASE x; -- '"},
      {std::string("a\0b", 3), "'ab'"},
      {"%\\_%", "'%\\\\_%'"},
  };
  for (const Case& c : cases) EXPECT_EQ(sqlStr(c.in), c.want) << c.in;
}

TEST(SQLQuote, Identifiers) {
  EXPECT_EQ(sqlIdent("abc_x"), "`abc_x`");
  EXPECT_EQ(sqlIdent("a`b"), "`a``b`");
  EXPECT_EQ(sqlIdent("``"), "``````");
}

TEST(SQLQuote, Rows) {
  using R = std::vector<std::vector<std::string>>;
  struct Case {
    std::string out;
    R want;
  } cases[] = {
      {"", {}},
      {"\n\n", {}},
      {"a\n", {{"a"}}},
      {"a\tb\n\nc\n\n\n", {{"a", "b"}, {"c"}}},
      {"\t\t\n", {{"", "", ""}}},
      {"x\t\ty", {{"x", "", "y"}}},
      {"NULL\t0\n", {{"NULL", "0"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(splitRows(c.out), c.want) << c.out;
}


TEST(Logins, GrantClause) {
  EXPECT_EQ(grantClause({}), (std::pair<std::string, bool>{"", false}));
  EXPECT_EQ(grantClause({"GRANT OPTION"}), (std::pair<std::string, bool>{"", true}));
  EXPECT_EQ(grantClause({"show view", " SELECT ", "USAGE"}), (std::pair<std::string, bool>{"SELECT, SHOW VIEW", false}));
  std::vector<std::string> all = {"SELECT", "INSERT", "UPDATE", "DELETE", "CREATE", "DROP", "REFERENCES",
                                  "INDEX", "ALTER", "CREATE TEMPORARY TABLES", "LOCK TABLES", "EXECUTE",
                                  "CREATE VIEW", "SHOW VIEW", "CREATE ROUTINE", "ALTER ROUTINE", "EVENT",
                                  "TRIGGER", "GRANT OPTION"};
  EXPECT_EQ(grantClause(all), (std::pair<std::string, bool>{"ALL PRIVILEGES", true}));
}

TEST(Logins, CreateStatements) {
  dbUser u{"abc_x", "10.0.0.1", "mysql_native_password", "*0123"};
  std::vector<schemaGrant> grants = {{"abc_x", {"SELECT"}}, {"abc_`y", {"USAGE"}}, {"abc_z", {"SELECT", "GRANT OPTION"}}};
  EXPECT_EQ(u.createStatements("mariadb", grants),
            (std::vector<std::string>{
                "CREATE USER IF NOT EXISTS 'abc_x'@'10.0.0.1' IDENTIFIED VIA mysql_native_password USING '*0123';",
                "GRANT SELECT ON `abc_x`.* TO 'abc_x'@'10.0.0.1';",
                "GRANT SELECT ON `abc_z`.* TO 'abc_x'@'10.0.0.1' WITH GRANT OPTION;"}));
  EXPECT_EQ(u.createStatements("mysql", {})[0],
            "CREATE USER IF NOT EXISTS 'abc_x'@'10.0.0.1' IDENTIFIED WITH mysql_native_password AS '*0123';");
  u.Plugin = "unix_socket";
  EXPECT_EQ(u.createStatements("mysql", {})[0], "CREATE USER IF NOT EXISTS 'abc_x'@'10.0.0.1' IDENTIFIED WITH auth_socket;");
  u.Plugin = "auth_socket";
  EXPECT_EQ(u.createStatements("mariadb", {})[0], "CREATE USER IF NOT EXISTS 'abc_x'@'10.0.0.1' IDENTIFIED WITH unix_socket;");
}

TEST(Logins, SystemLogins) {
  for (const char* u : {"root", "mariadb.sys", "mysql.session", "mysql.anything", "debian-sys-maint", "mysql", ""})
    EXPECT_TRUE(systemLogin(u)) << u;
  for (const char* u : {"abc_x", "rooter", "kelvra_mail"}) EXPECT_FALSE(systemLogin(u)) << u;
}

}  // namespace
}  // namespace kelvra::dbserver
