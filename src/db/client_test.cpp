// The engine client's texts, names and passwords, and what it sends to the
// client program, seen through a recording stand-in `mysql` on PATH (the
// real server is exercised by the engine tests).
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

#include "base/json.hpp"
#include "base/paths.hpp"
#include "db/client.hpp"
#include "db/db.hpp"
#include "db/db_users.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"
#include "opreg/registry_testing.hpp"
#include "opreg/validator.hpp"
#include "state/errors.hpp"
#include "sys/process.hpp"
#include "db/standin_testing.hpp"
#include "dbserver/logins.hpp"
#include "dbserver/sqlquote.hpp"
#include "task/params.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::db {
namespace {
using namespace testing;

// The draw is random, yet the result is settled in practice. 1000 passwords of 24 characters give
// 24000 draws, about 387 for each of the 62 characters, so one that never turns up means a fault
// in the alphabet or the draw, not bad luck. Two equal passwords are just as unlikely.
TEST(Passwords, Random) {
  std::set<std::string> seen;
  std::set<char> chars;
  for (int i = 0; i < 1000; i++) {
    auto p = randPassword();
    ASSERT_TRUE(p);
    ASSERT_EQ(p->size(), 24u);
    for (char c : *p) {
      ASSERT_TRUE((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) << *p;
      chars.insert(c);
    }
    seen.insert(*p);
  }
  EXPECT_EQ(seen.size(), 1000u);
  EXPECT_EQ(chars.size(), 62u);  // every character of the alphabet turns up
}

// A non-empty fail marks a refusal. The password column is compared only for a given one, since a
// generated password cannot be known beforehand. White space is trimmed before the length is
// judged, so " \t " counts as empty and gets a generated password instead of password_too_short.
TEST(Passwords, GivenOrGenerated) {
  struct Case {
    std::string given, password, fail;
    bool generated;
  } cases[] = {
      {"0123456789", "0123456789", "", false},
      {"  0123456789\n", "0123456789", "", false},
      {"012345678", "", "password_too_short/password", false},
      {"ééééééééé", "", "password_too_short/password", false},  // 18 bytes, 9 characters
      {"éééééééééé", "éééééééééé", "", false},
      {"", "", "", true},
      {" \t ", "", "", true},
  };
  for (const Case& c : cases) {
    auto r = dbPasswordOrGenerated(c.given);
    if (!c.fail.empty()) {
      ASSERT_FALSE(r) << c.given;
      // The expected text is the failure's code, a slash and the parameter it concerns. The part
      // after the slash is empty for a failure tied to no parameter, as in "role_required/"
      // further down.
      EXPECT_EQ(code(r.error()), c.fail);
      EXPECT_EQ(r.error().Message(),
                "a database password must be at least 10 characters; leave it out and one is generated");
      continue;
    }
    ASSERT_TRUE(r) << c.given;
    EXPECT_EQ(r->generated, c.generated) << c.given;
    if (c.generated)
      EXPECT_EQ(r->password.size(), 24u);
    else
      EXPECT_EQ(r->password, c.password);
  }
}

// The native flag alone does not choose the clause: it takes effect only together with the mysql
// engine, so the same true gives the plain form on MariaDB. The blocks end one node record before
// the next is set up. A quote in the password is doubled for the SQL literal, so p'w becomes
// 'p''w'.
TEST(Passwords, IdentifiedPerEngine) {
  {
    Node node;
    EXPECT_EQ(currentDBEngine(), "mariadb");
    EXPECT_EQ(dbIdentified("p'w", true), "IDENTIFIED BY 'p''w'");
  }
  {
    Node node("database:\n  engine: mysql\n");
    EXPECT_EQ(currentDBEngine(), "mysql");
    EXPECT_EQ(dbIdentified("pw", true), "IDENTIFIED WITH mysql_native_password BY 'pw'");
    EXPECT_EQ(dbIdentified("pw", false), "IDENTIFIED BY 'pw'");
  }
  testing::ScopedRoot empty;  // no node record: MariaDB
  EXPECT_EQ(currentDBEngine(), "mariadb");
}

TEST(Client, Env) {
  // The variable must be set while mysqlEnv runs, or the replacement of an inherited value would
  // go untested. It is unset again before the last check and before other tests read the
  // environment.
  setenv("MYSQL_PWD", "inherited", 1);
  std::vector<std::string> env = mysqlEnv("s3cret");
  unsetenv("MYSQL_PWD");
  // Calling back() on an empty vector is undefined, so the test has to stop here if nothing came
  // back.
  ASSERT_FALSE(env.empty());
  EXPECT_EQ(env.back(), "MYSQL_PWD=s3cret");
  // The last entry is the new password and is left out. Writing the bound as i + 1 < size also
  // avoids the unsigned wrap that size - 1 would have at zero. A second MYSQL_PWD entry would
  // leave it to the client's lookup which password counts.
  for (size_t i = 0; i + 1 < env.size(); i++) EXPECT_FALSE(env[i].starts_with("MYSQL_PWD=")) << env[i];
  // With no password nothing is appended, so the result equals the plain process environment,
  // which by now has no MYSQL_PWD.
  EXPECT_EQ(mysqlEnv(""), sys::Environ());
}

TEST(Names, Ownership) {
  Node node;
  // A record of the node's own name, as an account created before such
  // names were kept would have left it: it owns nothing by its name.
  WriteFile(paths::At("/etc/kelvra/accounts/kelvra.yaml"), "username: kelvra\n");
  // An empty message means success. A message with an empty fail means the store's not-found
  // error, which carries no failure code and is recognised by its identity instead. "_x" is
  // refused like "abcx" because its account part is empty, while "abc_kelvra_mail" is accepted:
  // only the text before the first underscore decides, and that is abc.
  struct Case {
    std::string full, account, fail, message;
  } cases[] = {
      {"abc_x", "", "", ""},
      {"abc_x", "abc", "", ""},
      {"abc_x", "ab", "account_mismatch/name", "abc_x belongs to abc, not to ab"},
      {"ab_x", "abc", "account_mismatch/name", "ab_x belongs to ab, not to abc"},
      {"abcx", "", "invalid_parameter/name", "\"abcx\" must have the form <account>_<name>"},
      {"_x", "", "invalid_parameter/name", "\"_x\" must have the form <account>_<name>"},
      {"zed_x", "", "", "account \"zed\" does not exist"},
      {"../../etc/passwd_x", "", "", "account \"../../etc/passwd\" does not exist"},
      {"kelvra_mail", "kelvra", "invalid_parameter/name", "kelvra_mail belongs to the node, not to an account"},
      {"kelvra_dns", "", "invalid_parameter/name", "kelvra_dns belongs to the node, not to an account"},
      {"kelvra_shop", "kelvra", "invalid_parameter/name", "kelvra_shop belongs to the node, not to an account"},
      {"kvr_sso_abc", "kvr", "invalid_parameter/name", "kvr_sso_abc belongs to the node, not to an account"},
      {"root_x", "", "invalid_parameter/name", "root_x belongs to the node, not to an account"},
      {"information_schema", "", "invalid_parameter/name", "information_schema belongs to the node, not to an account"},
      {"performance_schema", "", "invalid_parameter/name", "performance_schema belongs to the node, not to an account"},
      {"abc_kelvra_mail", "abc", "", ""},
  };
  for (const Case& c : cases) {
    auto r = dbOwned("name", c.full, c.account);
    if (c.message.empty()) {
      ASSERT_TRUE(r) << c.full << ": " << r.error().Message();
      // The owner is worked out here independently of accountPart, as the text before the first
      // underscore: "abc_kelvra_mail" gives "abc".
      EXPECT_EQ(r->Username, c.full.substr(0, c.full.find('_')));
      continue;
    }
    ASSERT_FALSE(r) << c.full;
    EXPECT_EQ(r.error().Message(), c.message);
    EXPECT_EQ(code(r.error()), c.fail);
    // The code of this error is empty, so without the identity check a wrong error with the same
    // text would pass.
    if (c.fail.empty()) { EXPECT_TRUE(base::Is(r.error(), state::ErrNotFound)) << c.full; }
  }
}

// The near misses matter as much as the hits: they pin which names are compared whole, which by
// their start and which by their end.
TEST(Names, Helpers) {
  EXPECT_EQ(accountPattern("ab"), "'ab!_%' ESCAPE '!'");
  // The escape character itself is doubled, and "%" and "_" each get one in front: a!b%_ becomes
  // a!!b!%!_ and then the separator !_ and the one live wildcard % follow. If "!" were left single
  // it would swallow the character after it.
  EXPECT_EQ(accountPattern("a!b%_"), "'a!!b!%!_!_%' ESCAPE '!'");
  // The first underscore splits the name, so further underscores belong to the part after it.
  EXPECT_EQ(accountPart("abc_x_y"), "abc");
  EXPECT_EQ(accountPart("abc"), "");
  for (const char* u : {"kelvra_mail", "kvr_sso_abc", "abc_pma"}) EXPECT_TRUE(reservedDBUser(u)) << u;
  // "kelvra_mail2" shows that kelvra_mail is matched whole, "abc_pmax" that _pma must end the
  // name, and "abc_kvr_sso_" that kvr_sso_ must begin it.
  for (const char* u : {"kelvra_mail2", "abc_pmax", "abc_kvr_sso_"}) EXPECT_FALSE(reservedDBUser(u)) << u;
  for (const char* s : {"information_schema", "performance_schema", "mysql", "sys", "kelvra_mail", "kelvra_dns",
                        "kelvra_roundcube"})
    EXPECT_TRUE(systemSchema(s)) << s;
  // A customer's database may end in the name of a system schema, because the whole name is
  // compared.
  EXPECT_FALSE(systemSchema("abc_mysql"));
}

// A database-level grant names its database with "_" and "%" escaped, so
// that ali's ali_e_wp does not also match alice_wp; the stored pattern is
// found again in both of its forms, and a twin at another host gets the
// underscores of a grant stored bare escaped.
TEST(Names, GrantPatterns) {
  // pattern is what stands between the backticks of a GRANT, and stored is the SQL literal that
  // finds the resulting row. They quote differently: a backtick is doubled only in the first and a
  // single quote only in the second. For a\b the pattern holds two backslashes, and the literal
  // doubles those again to four.
  struct Case {
    std::string name, pattern, stored;
  } cases[] = {
      {"ali_e_wp", "ali\\_e\\_wp", "'ali\\_e\\_wp'"},
      {"abc", "abc", "'abc'"},
      {"a%b", "a\\%b", "'a\\%b'"},
      {"a`b", "a``b", "'a`b'"},
      {"a'b", "a'b", "'a''b'"},
      {"a\\b", "a\\\\b", "'a\\\\\\\\b'"},  // four in the literal: the stored two, in the default mode
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dbserver::grantPattern(c.name), c.pattern) << c.name;
    // The backtick doubling is already part of grantPattern, so sqlGrantDB adds only the outer
    // pair. Doubling in both would name another database.
    EXPECT_EQ(dbserver::sqlGrantDB(c.name), "`" + c.pattern + "`") << c.name;
    EXPECT_EQ(dbserver::sqlGrantStored(c.name), c.stored) << c.name;
  }
  // Both spellings are needed, since a lookup with the escaped one alone would miss a grant stored
  // bare and a revocation would leave it in place.
  EXPECT_EQ(grantsOnDB("ali_e_wp"), "db IN ('ali\\_e\\_wp', 'ali_e_wp')");

  // The keys are login@host. The expected result follows the localhost entry in its order: the
  // bare ali_e_wp comes back as ali\_e\_wp, while the already escaped ali\_blog and the wildcard
  // grant ali\_% stay as they are. Escaping those again would change what they match. The alice_wp
  // grant of the other host is not carried over.
  std::map<std::string, std::vector<dbserver::schemaGrant>> grants{
      {"ali_e_wp@localhost", {{"ali_e_wp", {"SELECT"}}, {"ali\\_blog", {"SELECT"}}, {"ali\\_%", {"SELECT"}}}},
      {"ali_e_wp@10.0.0.1", {{"alice_wp", {"SELECT"}}}}};
  std::vector<std::string> schemas;
  for (const dbserver::schemaGrant& g : dbserver::twinGrants(grants, "ali_e_wp")) schemas.push_back(g.Schema);
  EXPECT_EQ(schemas, (std::vector<std::string>{"ali\\_e\\_wp", "ali\\_blog", "ali\\_%"}));
  // A login without an entry yields an empty list, not an error.
  EXPECT_TRUE(dbserver::twinGrants(grants, "bob_x").empty());
}

TEST(Names, DetailPath) {
  testing::ScopedRoot root;
  EXPECT_EQ(dbDetailPath("abc_x"), paths::At("/var/cache/kelvra/db-detail/abc_x.json"));
  EXPECT_EQ(dbDetailPath("abc/../x"), std::nullopt);
  // The explicit length of 5 keeps the NUL and the x in the string. Built from the bare literal it
  // would end at the NUL and be the valid name "abc".
  EXPECT_EQ(dbDetailPath(std::string("abc\0x", 5)), std::nullopt);
  testing::WriteFile(*dbDetailPath("abc_x"), "{}");
  forgetDBDetail("abc_x");
  forgetDBDetail("abc_x");  // already gone: nothing
  // The file held "{}", so an empty read shows that it is gone.
  EXPECT_EQ(testing::ReadFile(*dbDetailPath("abc_x")), "");
}

// The text follows from the fields that are set: a database name selects the "database created"
// form, and an empty password drops the password line and the note to store it. In the form for a
// login alone the remote host is not printed, though it is set here.
TEST(Texts, Credentials) {
  DBCredentials made{.Database = "abc_x", .User = "abc_x", .Password = "pw", .RemoteHost = "n1.example"};
  EXPECT_EQ(made.Text(),
            "[kelvra] database created\n  database: abc_x\n  user:     abc_x\n  password: pw\n  host:     localhost\n"
            "  host from another server: n1.example\n  (store this password — it is not saved anywhere)");
  DBCredentials granted{.Database = "abc_y", .User = "abc_x"};
  // An empty password beside a database means that an existing login was used, so the text says so
  // instead of leaving the reader to look for one.
  EXPECT_EQ(granted.Text(),
            "[kelvra] database created\n  database: abc_y\n  user:     abc_x\n  host:     localhost\n"
            "  (no password was made here; abc_x has one already)");
  DBCredentials login{.User = "abc_u", .Password = "pw", .RemoteHost = "n1.example"};
  EXPECT_EQ(login.Text(),
            "[kelvra] database user created\n  user:     abc_u\n  password: pw\n  host:     localhost\n"
            "  (store this password — it is not saved anywhere)\n"
            "  grant it access with: kelvctl db grant <database> abc_u --account <account>");
  // Only the password changes, so the difference between the two expected texts is exactly what an
  // empty password removes: its line and the storage note. The hint about granting access stays.
  login.Password.clear();
  EXPECT_EQ(login.Text(),
            "[kelvra] database user created\n  user:     abc_u\n  host:     localhost\n"
            "  grant it access with: kelvctl db grant <database> abc_u --account <account>");
  // The password field has no omitempty and is written even when empty, while remote_host
  // disappears. The renewed flag is not a field of the record, so it never reaches the JSON.
  EXPECT_EQ(base::ToJSON(granted),
            R"({"database":"abc_y","user":"abc_x","password":"","host":"localhost"})");
}

// Empty lists differ by type in text: databases print the bare heading, logins and grants a
// sentence. In JSON an empty list is [] and not null, so a reader can loop over it without a
// special case.
TEST(Texts, Lists) {
  DBList none;
  EXPECT_EQ(none.Text(), "DATABASES");
  EXPECT_EQ(base::ToJSON(none), "[]");
  DBList two;
  two.push_back({"abc_x", "abc", 3});
  // An empty account and a size of zero are both left out of the JSON, so this entry shrinks to
  // its name. A missing size_mb can therefore mean zero megabytes.
  two.push_back({"scratch", "", 0});
  EXPECT_EQ(two.Text(), "DATABASES\n  abc_x\n  scratch");
  EXPECT_EQ(base::ToJSON(two), R"([{"name":"abc_x","account":"abc","size_mb":3},{"name":"scratch"}])");

  DBUserList users;
  EXPECT_EQ(users.Text(), "no database users");
  users.push_back({.User = "abc_x", .Account = "abc",
                   .Grants = {{"abc_x", "abc_x", "all"}, {"abc_y", "abc_x", "readonly"}}});
  // A login without grants shows "-" in its last column, and its JSON still has an empty grants
  // list.
  users.push_back({.User = "abc_z", .Account = "abc"});
  EXPECT_EQ(users.Text(), base::Sprintf("%-34s %-12s %s\n%-34s %-12s %s\n%-34s %-12s %s", "USER", "ACCOUNT",
                                        "DATABASES", "abc_x", "abc", "abc_x (all), abc_y (readonly)", "abc_z", "abc",
                                        "-"));
  EXPECT_EQ(base::ToJSON(users[1]), R"({"user":"abc_z","account":"abc","host":"localhost","grants":[]})");

  DBGrantList grants;
  EXPECT_EQ(grants.Text(), "no grants");
  EXPECT_EQ(base::ToJSON(grants), "[]");
  grants.push_back({"abc_x", "abc_u", "readonly"});
  EXPECT_EQ(grants.Text(),
            base::Sprintf("%-34s %-34s %s\n%-34s %-34s %s", "DATABASE", "USER", "PRIVILEGES", "abc_x", "abc_u", "readonly"));
}

TEST(Privileges, SQL) {
  // Leaving the privileges out means full rights, the same as "all". The match is exact, so "ALL"
  // is refused below and not taken for the default.
  EXPECT_EQ(*dbPrivilegeSQL(""), "ALL PRIVILEGES");
  EXPECT_EQ(*dbPrivilegeSQL("all"), "ALL PRIVILEGES");
  EXPECT_EQ(*dbPrivilegeSQL("readonly"), "SELECT, SHOW VIEW");
  auto bad = dbPrivilegeSQL("ALL");
  ASSERT_FALSE(bad);
  EXPECT_EQ(code(bad.error()), "invalid_parameter/privileges");
  EXPECT_EQ(bad.error().Message(), "privileges are \"all\" or \"readonly\"");
}

// ---- what reaches the client program ---------------------------------------------

TEST(StandIn, AddSendsThePasswordOnStandardInputOnly) {
  // The two limits reappear in the expected WITH clause as 20 and 1000. MAX_STATEMENT_TIME 300
  // appears there although this record sets no such limit.
  Node node("database:\n  limits:\n    max_user_connections: 20\n    max_queries_per_hour: 1000\n");
  Client mysql;
  opreg::Ctx ctx;
  auto r = dbAdd(ctx, {.Account = "abc", .Name = "shop"});
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->Password.size(), 24u);
  EXPECT_EQ(r->Database, "abc_shop");
  // The record lists no peers, so no host name is offered for connections from other servers.
  EXPECT_EQ(r->RemoteHost, "");
  std::string calls = mysql.Calls();
  // This comes before the comparison of the whole transcript, so a password in an argument is
  // reported as just that.
  EXPECT_EQ(argsOnly(calls).find(r->Password), std::string::npos) << calls;
  // The whole exchange is compared, order included: the database is made first by argument, then
  // the login and its grant go in as one input. The underscore is escaped in the GRANT but not in
  // CREATE DATABASE, where the name is no pattern.
  EXPECT_EQ(calls,
            "ARGS [--protocol=socket] [--default-character-set=utf8mb4] [--init-command=SET SESSION lock_wait_timeout=10, innodb_lock_wait_timeout=10] [-e] [CREATE DATABASE `abc_shop` CHARACTER SET utf8mb4 COLLATE "
            "utf8mb4_unicode_ci;]\n"
            "ARGS [--protocol=socket] [--default-character-set=utf8mb4] [--init-command=SET SESSION lock_wait_timeout=10, innodb_lock_wait_timeout=10]\n"
            "STDIN CREATE USER 'abc_shop'@'localhost' IDENTIFIED BY '" +
                r->Password +
                "' WITH MAX_USER_CONNECTIONS 20 MAX_QUERIES_PER_HOUR 1000 MAX_STATEMENT_TIME 300;GRANT ALL PRIVILEGES ON "
                "`abc\\_shop`.* TO "
                "'abc_shop'@'localhost'; FLUSH PRIVILEGES;\n");
}

TEST(StandIn, AddDropsTheDatabaseWhenTheLoginFails) {
  Node node;
  Client mysql;
  // Only statements sent on standard input fail from here. CREATE DATABASE and the later DROP
  // DATABASE travel as arguments and still work, which is what puts the failure between the two.
  mysql.FailInput();
  opreg::Ctx ctx;
  auto r = dbAdd(ctx, {.Account = "abc", .Name = "shop", .Password = "supplied-secret"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("Operation CREATE USER failed"), std::string::npos) << r.error().Message();
  EXPECT_EQ(r.error().Message().find("supplied-secret"), std::string::npos) << r.error().Message();
  std::string calls = mysql.Calls();
  EXPECT_EQ(argsOnly(calls).find("supplied-secret"), std::string::npos);
  // The drop has to be the last call. Without it the failed operation would leave a database with
  // no login, and a second try would meet a name already in use.
  EXPECT_TRUE(calls.ends_with("ARGS [--protocol=socket] [--default-character-set=utf8mb4] [--init-command=SET SESSION lock_wait_timeout=10, innodb_lock_wait_timeout=10] [-e] [DROP DATABASE IF EXISTS `abc_shop`;]\n")) << calls;
}

TEST(StandIn, PasswdAndUserAddKeepPasswordsOffArguments) {
  // The native plugin is asked for but no mysql engine is named, so the statement expected below
  // has the plain IDENTIFIED BY form.
  Node node("database:\n  auth_plugin: native\n");
  Client mysql;
  opreg::Ctx ctx;
  auto added = dbUserAdd(ctx, {.Account = "abc", .Name = "app", .Password = "long-enough-pw"});
  ASSERT_TRUE(added) << added.error().Message();
  EXPECT_EQ(added->Password, "");  // supplied, so not repeated
  mysql.Count("1");
  auto changed = dbPasswd(ctx, {.Name = "abc_app"});
  ASSERT_TRUE(changed) << changed.error().Message();
  std::string calls = mysql.Calls();
  std::string args = argsOnly(calls);
  EXPECT_EQ(args.find("long-enough-pw"), std::string::npos) << args;
  EXPECT_EQ(args.find(changed->Password), std::string::npos) << args;
  // ALTER USER and the flush share one input, so the password travels once.
  EXPECT_NE(calls.find("STDIN ALTER USER 'abc_app'@'localhost' IDENTIFIED BY '" + changed->Password +
                       "';FLUSH PRIVILEGES;\n"),
            std::string::npos)
      << calls;
  EXPECT_EQ(changed->Text(), "[kelvra] database user password changed\n  user:     abc_app\n  password: " +
                                 changed->Password +
                                 "\n  host:     localhost\n  (store this password — it is not saved anywhere)");
}

// A login the peers cannot be given (its row is not readable here) is only a
// warning: the database and its login stay.
TEST(StandIn, PeerAccessOnlyWarns) {
  Node node("database:\n  peers:\n    - node: web2.example\n      addresses: [10.9.0.2]\n");
  Client mysql;
  std::vector<std::string> warnings;
  // The callback collects the warnings, so the test can tell a warning from a failed operation.
  opreg::Ctx ctx{.Warn = [&](const std::string& l) { warnings.push_back(l); }};
  auto r = dbAdd(ctx, {.Account = "abc", .Name = "shop"});
  ASSERT_TRUE(r) << r.error().Message();
  // The remote host is reported because the record has peers, even though giving them access did
  // not succeed.
  EXPECT_EQ(r->RemoteHost, "n1.example");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0],
            "warning: abc_shop was not given access from this server's peers: database user \"abc_shop\" does not "
            "exist at localhost");
  // A failed CREATE USER undoes the database, but a failed peer grant must not, because the login
  // on localhost already works.
  EXPECT_EQ(mysql.Calls().find("DROP DATABASE"), std::string::npos);
}

TEST(StandIn, TaskRecordsHideThePassword) {
  // The registry is shared by the whole process, so it is emptied before the two registrations and
  // again at the end. Otherwise operations left by one test would meet those registered by
  // another.
  opreg::ResetRegistryForTesting();
  opreg::registerValidators();
  registerDB();
  registerDBUsers();
  for (const char* name : {"db.add", "db.user.add"}) {
    const opreg::Op* op = opreg::Lookup(name);
    ASSERT_NE(op, nullptr) << name;
    // The values are positional: the password is the fourth member for db.add, after an empty
    // third one, and the third member for db.user.add. A member added before it would silently
    // move the secret into another field.
    base::Any params = std::string(name) == "db.add" ? base::Any::Of(DBAddParams{"abc", "x", "", "0123456789"})
                                                     : base::Any::Of(DBUserAddParams{"abc", "x", "0123456789"});
    auto rec = task::redactedParams(*op, params);
    ASSERT_TRUE(rec) << rec.error().Message();
    EXPECT_EQ(base::MarshalJSON(base::RefOf(rec->at("password"))), "\"***\"") << name;
    // Searching the whole record also catches a copy of the password under a key other than
    // "password".
    EXPECT_EQ(base::MarshalJSON(base::RefOf(*rec)).find("0123456789"), std::string::npos) << name;
  }
  opreg::ResetRegistryForTesting();
}

// Refusals that must come before anything reaches the engine.
TEST(StandIn, RefusalsTouchNothing) {
  Node node("placement:\n  db:\n    placeable: false\n");
  Client mysql;
  opreg::Ctx ctx;
  // The operations run while this table is being filled, from top to bottom, and the loop below
  // only compares their errors. The empty call log at the end therefore covers all the rows
  // together.
  struct Case {
    std::string what, fail;
    base::Error err;
  } cases[] = {
      {"db.add not placeable", "role_internal/", dbAdd(ctx, {.Account = "abc", .Name = "x"}).error()},
      {"db.grant across accounts", "account_mismatch/user",
       dbGrant(ctx, {.Name = "abc_x", .User = "ab_x", .Account = "abc"}).error()},
      {"db.grant across, the login's account", "account_mismatch/name",
       dbGrant(ctx, {.Name = "abc_x", .User = "ab_x", .Account = "ab"}).error()},
      {"db.revoke across accounts", "account_mismatch/user",
       dbRevoke(ctx, {.Name = "abc_x", .User = "ab_x", .Account = "abc"}).error()},
      {"db.grant across, no account", "account_mismatch/user", dbGrant(ctx, {.Name = "abc_x", .User = "ab_x"}).error()},
      {"db.revoke across, no account", "account_mismatch/user",
       dbRevoke(ctx, {.Name = "abc_x", .User = "ab_x"}).error()},
      {"db.grant bad set", "invalid_parameter/privileges",
       dbGrant(ctx, {.Name = "abc_x", .User = "abc_y", .Account = "abc", .Privileges = "write"}).error()},
      {"db.user.remove wrong account", "account_mismatch/name",
       dbUserRemove(ctx, {.Name = "abc_x", .Account = "ab"}).error()},
      {"db.user.remove own login", "invalid_parameter/name",
       dbUserRemove(ctx, {.Name = "abc_pma", .Account = "abc"}).error()},
      {"db.user.add pma", "invalid_parameter/name", dbUserAdd(ctx, {.Account = "abc", .Name = "pma"}).error()},
      {"db.user.add sso", "invalid_parameter/name", dbUserAdd(ctx, {.Account = "kvr", .Name = "sso_x"}).error()},
      {"db.grant.list wrong account", "account_mismatch/name",
       dbGrantList(ctx, {.Name = "abc_x", .Account = "ab"}).error()},
      {"db.remove no account part", "invalid_parameter/name", dbRemove(ctx, {.Name = "abcx"}).error()},
      {"db.passwd no account part", "invalid_parameter/name", dbPasswd(ctx, {.Name = "abcx"}).error()},
      {"db.remove a node schema", "forbidden/name", dbRemove(ctx, {.Name = "kelvra_mail"}).error()},
  };
  for (const Case& c : cases) EXPECT_EQ(code(c.err), c.fail) << c.what << ": " << c.err.Message();
  // The index is the row's position in the table, counted from 0. A row inserted above shifts it
  // and the numbers after it, so new rows are best added at the end.
  EXPECT_EQ(cases[1].err.Message(), "ab_x belongs to ab, not to abc");
  EXPECT_EQ(cases[2].err.Message(), "abc_x belongs to abc, not to ab");
  // With no account given there is no side to blame, so the message names both owners. Rows 1 and
  // 2 name an account and get the shorter text about the part that is not its own.
  EXPECT_EQ(cases[4].err.Message(), "database abc_x belongs to abc and user ab_x to ab; a grant does not cross accounts");
  EXPECT_EQ(cases[5].err.Message(), "database abc_x belongs to abc and user ab_x to ab");
  EXPECT_EQ(cases[8].err.Message(), "abc_pma is one of this node's own logins, not a customer's");
  EXPECT_EQ(cases[9].err.Message(), "\"pma\" is reserved for this node's phpMyAdmin login");
  EXPECT_EQ(cases[10].err.Message(), "\"kvr_sso_x\" is reserved for this node's single sign-on logins");
  EXPECT_EQ(cases[14].err.Message(), "kelvra_mail is one of the node's own databases");
  EXPECT_EQ(mysql.Calls(), "");
}

TEST(StandIn, RoleRequired) {
  testing::ScopedRoot root;
  testing::WriteFile(paths::At("/etc/kelvra/node.yaml"), "hostname: n1\nroles: [web]\n");
  Client mysql;
  opreg::Ctx ctx;
  auto r = dbList();
  ASSERT_FALSE(r);
  EXPECT_EQ(code(r.error()), "role_required/");
  EXPECT_EQ(r.error().Message(), "this node does not have the db role (kelvctl role add db)");
  // This second, empty root takes over from the first, so there is no node record at all. The
  // answer must then be the read error and not a missing role.
  testing::ScopedRoot missing;
  EXPECT_TRUE(requireDBRole().Message().starts_with("node not set up")) << requireDBRole().Message();
  EXPECT_EQ(mysql.Calls(), "");
}

// The names are refused because of what their pattern would match: "information" would give
// information!_%, which takes in information_schema, and dropping by it would hit the engine's own
// schema.
TEST(StandIn, DropAllForRefusesWhatIsNotAnAccount) {
  Client mysql;
  // An empty name, a wildcard, or a name the node keeps (its pattern holds the node's own schemas).
  for (const char* a : {"", "a%", "a_b", "a\\", "kelvra", "kvr", "information", "mysql"})
    EXPECT_TRUE(dbDropAllFor(a)) << a;
  EXPECT_EQ(mysql.Calls(), "");
  // An Error is true when it holds a failure, the reverse of a Result, so this line expects
  // success. The log was checked just before, so the calls compared next come from this run alone.
  EXPECT_FALSE(dbDropAllFor("ab"));
  EXPECT_TRUE(mysql.Calls().starts_with("ARGS [--protocol=socket] [--default-character-set=utf8mb4] [--init-command=SET SESSION lock_wait_timeout=10, innodb_lock_wait_timeout=10] [-N] [-B] [-e] [SELECT schema_name FROM "
                                        "information_schema.schemata WHERE schema_name LIKE 'ab!_%' ESCAPE '!']\n"))
      << mysql.Calls();
}

}  // namespace
}  // namespace kelvra::db
