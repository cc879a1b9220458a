/*
 * Pins the reserved-name rule: a table of account names goes through both the lookup and the
 * refusal built on it, and the two must agree for each row. A second test covers schema names,
 * which are matched whole and not by their account part. The expected text is the first list entry
 * that matches, so reordering the lists can change these results.
 */
#include "state/reserved.hpp"

#include <gtest/gtest.h>

#include <string>

#include "opreg/failure.hpp"

namespace kelvra::state {
namespace {

// "kelvra" is what "kelvra_mail" has before its first character outside a-z and 0-9, so it is
// refused, while "kelvr" and "kelvra2" equal no such part and pass. "root" is a daemon user too,
// but the login list is searched earlier, so the answer is the login's name.
TEST(ReservedNames, TheNodesOwnNamesAndTheirAccountParts) {
  struct Case {
    std::string name, own;  // own: empty when an account may be named so
  } cases[] = {
      {"kelvra", "kelvra_mail"},
      {"kvr", "kvr_sso_"},
      {"information", "information_schema"},
      {"performance", "performance_schema"},
      {"mysql", "mysql"},
      {"sys", "sys"},
      {"mariadb", "mariadb.sys"},
      {"debian", "debian-sys-maint"},
      {"root", "root"},
      {"www", "www-data and www.<domain>"},
      {"postfix", "the user of a daemon"},
      {"redis", "the user of a daemon"},
      {"postgres", "the user of a daemon"},
      {"pdns", "the user of a daemon"},
      // Debian 12 and 13's daemon and system users.
      {"valkey", "the user of a daemon"},
      {"memcache", "the user of a daemon"},
      {"opendkim", "the user of a daemon"},
      {"postsrsd", "the user of a daemon"},
      {"dovenull", "the user of a daemon"},
      {"clamav", "the user of a daemon"},
      {"polkitd", "the user of a daemon"},
      {"messagebus", "the user of a daemon"},
      {"daemon", "the user of a daemon"},
      {"backup", "the user of a daemon"},
      {"valkeys", ""},
      // The shared web applications' own names.
      {"phpmyadmin", "a web application and its store"},
      {"roundcube", "a web application and its store"},
      {"snappymail", "a web application and its store"},
      {"roundcube2", ""},
      // Names that merely begin or end like one of the node's.
      {"kelvr", ""},
      {"kelvra2", ""},
      {"kelvramail", ""},
      {"kv", ""},
      {"wwwx", ""},
      {"informatio", ""},
      {"sysadm", ""},
      {"bob", ""},
      {"alice", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReservedAccountName(c.name), c.own) << c.name;
    base::Error err = RefuseReservedAccountName(c.name);
    // An error is present exactly when the lookup found an owner; rows with an empty one leave at
    // the continue, as they have no failure to inspect.
    EXPECT_EQ(static_cast<bool>(err), !c.own.empty()) << c.name;
    if (!err) continue;
    const opreg::Failure* f = base::As<opreg::Failure>(err);
    ASSERT_NE(f, nullptr) << c.name;
    EXPECT_EQ(f->Code + "/" + f->Field, "invalid_parameter/account");
  }
  EXPECT_EQ(RefuseReservedAccountName("kelvra").Message(),
            "\"kelvra\" is kept for the node's own names (kelvra_mail)");
}

TEST(ReservedNames, EverySchemaOfTheNodeAndTheEngine) {
  for (std::string_view s : {"kelvra_mail", "kelvra_dns", "kelvra_roundcube", "information_schema",
                             "performance_schema", "mysql", "sys"})
    EXPECT_TRUE(NodeSchema(s)) << s;
  // "kelvra" is refused as an account yet is no schema, since only whole names count here.
  for (std::string_view s : {"kelvra_mail2", "abc_mysql", "sys_x", "kelvra", ""}) EXPECT_FALSE(NodeSchema(s)) << s;
}

}  // namespace
}  // namespace kelvra::state
