#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"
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

// Where an identifier that starts at a backquote ends, read as the server
// and the client read it: in utf8mb4 a character of several bytes is
// skipped whole, an invalid byte is one byte; in gbk a lead byte takes the
// next byte with it whatever it is. Doubled backquotes stay inside.
size_t identEnd(std::string_view q, bool gbk) {
  for (size_t i = 1; i < q.size();) {
    const unsigned char c = static_cast<unsigned char>(q[i]);
    if (gbk && c >= 0x81 && c <= 0xFE && i + 1 < q.size()) {
      i += 2;
      continue;
    }
    if (!gbk && c >= 0x80) {
      const base::utf8::Decoded d = base::utf8::DecodeRune(q.substr(i));
      i += d.size;
      continue;
    }
    if (c == '`') {
      if (i + 1 < q.size() && q[i + 1] == '`') {
        i += 2;
        continue;
      }
      return i;
    }
    i++;
  }
  return std::string_view::npos;
}

TEST(SQLQuote, HostileNamesEndAtTheirOwnQuoteInRootsSession) {
  const struct {
    const char* what;
    std::string name;
    bool taken;
  } cases[] = {
      {"a plain name", "alice_shop", true},
      {"a backquote", "a`b", true},
      {"only backquotes", "```", true},
      {"a name that closes the quote read as gbk", "x\xe4\xb8\xad`; GRANT ALL ON *.* TO alice@localhost; #", true},
      {"the client's shell command", "p\xe4\xb8\xad`; \\! id > /tmp/f #", true},
      {"a quote, a backslash and a newline", "a'\\\n\"b", true},
      {"four-byte characters", "\xf0\x9f\x98\x80`x", true},
      {"a lead byte before the quote", std::string("a\xe4`; DROP DATABASE x; #"), false},
      {"a lone continuation byte", std::string("a\xad`b"), false},
      {"a NUL", std::string("a\0b", 3), false},
      {"an overlong slash", std::string("\xc0\xafx"), false},
      {"nothing", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<std::string> q = sqlIdentUTF8(c.name);
    ASSERT_EQ(q.has_value(), c.taken);
    if (!q) continue;
    EXPECT_EQ(*q, sqlIdent(c.name));
    EXPECT_EQ(identEnd(*q + ".`t`", false), q->size() - 1) << *q;
  }
  // The same identifier read in gbk (the session the object was made in)
  // ends inside the name: why root never reads a name in such a session.
  const std::string q = sqlIdent(cases[3].name);
  EXPECT_LT(identEnd(q + ";", true), q.size() - 1);
}

TEST(SQLQuote, HexLiterals) {
  EXPECT_EQ(sqlHex(""), "X''");
  EXPECT_EQ(sqlHex(std::string("a'`\0\xff", 5)), "X'6127600" "0FF'");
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
