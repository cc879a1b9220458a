#include <gtest/gtest.h>

#include <string>

#include "base/json.hpp"
#include "db/hosts.hpp"
#include "db/standin_testing.hpp"

namespace kelvra::db {
namespace {
using namespace testing;

// An empty message means the input must be accepted and equal want. Otherwise it is a part of the
// expected error text, searched for rather than compared, so the long input's case need not spell
// out all 256 characters. The two long cases sit on either side of the 255 limit.
TEST(AccessHosts, Normalise) {
  struct Case {
    std::string in, want, message;
  } cases[] = {
      {" 10.0.0.% ", "10.0.0.%", ""},
      {"LOCALHOST", "localhost", ""},
      {"Web_1.Example.COM", "web_1.example.com", ""},
      {"2001:db8::/32", "2001:db8::/32", ""},
      {"10.0.0.0/255.255.255.0", "10.0.0.0/255.255.255.0", ""},
      {"  ", "", "name the address to allow"},
      {"a b", "", "\"a b\" is not a usable address: use a hostname, an IP address, or a wildcard such as 203.0.113.%"},
      {"x;y", "", "\"x;y\" is not a usable address: use a hostname, an IP address, or a wildcard such as 203.0.113.%"},
      {" x'y\t", "", "\" x'y\\t\" is not a usable address: use a hostname, an IP address, or a wildcard such as 203.0.113.%"},
      {std::string(255, 'a'), std::string(255, 'a'), ""},
      {std::string(256, 'a'), "", "is not a usable address"},
  };
  for (const Case& c : cases) {
    auto r = normaliseAccessHost("host", c.in);
    if (c.message.empty()) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want);
      continue;
    }
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(code(r.error()), "invalid_parameter/host");
    EXPECT_NE(r.error().Message().find(c.message), std::string::npos) << r.error().Message();
  }
}

// Hosts are padded to 40 characters, followed by one blank, so a row without databases or a note
// ends in blanks that the expected text must keep. The four rows cover each note once and the case
// of none.
TEST(AccessHosts, Text) {
  DBAccessHostList l{"abc_app", "abc", {}};
  l.Hosts.push_back({.User = "abc_app", .Host = "localhost", .Default = true, .Databases = {"abc_a", "abc_b"}});
  l.Hosts.push_back({.User = "abc_app", .Host = "10.0.0.%", .Wildcard = true});
  l.Hosts.push_back({.User = "abc_app", .Host = "10.9.0.2", .Peer = true, .Databases = {"abc_a"}});
  l.Hosts.push_back({.User = "abc_app", .Host = "192.0.2.1"});
  EXPECT_EQ(l.Text(), "ACCESS HOSTS for abc_app (4 of 30)\n"
                      "  localhost                                abc_a, abc_b  (default — the account's own server)\n"
                      "  10.0.0.%                                   (wildcard — matches more than one address)\n"
                      "  10.9.0.2                                 abc_a  (a Kelvra machine this server answers for)\n"
                      "  192.0.2.1                                ");
  // account and peer are left out because they are empty and false under omitempty, while an empty
  // database list is still written as [].
  EXPECT_EQ(base::ToJSON(l.Hosts[3]),
            R"({"user":"abc_app","host":"192.0.2.1","default":false,"wildcard":false,"databases":[]})");
}

TEST(AccessHosts, RefusalsTouchNothing) {
  Node node("database:\n  peers:\n    - node: web2.example\n      addresses: [10.9.0.2]\n");
  Client mysql;
  opreg::Ctx ctx;
  struct Case {
    std::string what, fail;
    base::Error err;
  } cases[] = {
      {"list own login", "invalid_parameter/name", dbHostList(ctx, {"abc_pma", "abc"}).error()},
      {"add own login", "invalid_parameter/name", dbHostAdd(ctx, {"abc_pma", "10.0.0.1", "abc"}).error()},
      {"list other account", "account_mismatch/name", dbHostList(ctx, {"abc_app", "ab"}).error()},
      {"add bad host", "invalid_parameter/host", dbHostAdd(ctx, {"abc_app", "a;b", "abc"}).error()},
      {"remove localhost", "invalid_parameter/host", dbHostRemove(ctx, {"abc_app", " LocalHost ", "abc"}).error()},
      {"remove a peer", "invalid_parameter/host", dbHostRemove(ctx, {"abc_app", "10.9.0.2", "abc"}).error()},
  };
  for (const Case& c : cases) EXPECT_EQ(code(c.err), c.fail) << c.what << ": " << c.err.Message();
  // This and the next check pick their cases by position, so a case inserted before them shifts
  // the numbers.
  EXPECT_EQ(cases[4].err.Message(),
            "localhost is the login's own server and cannot be removed: it is what the account's own websites connect on");
  EXPECT_EQ(cases[5].err.Message(),
            "10.9.0.2 is a Kelvra machine this server answers for, not an access host: its websites connect from there. "
            "Remove the peering instead (kelvctl db peer remove <machine>)");
  // Covers all six requests at once: each must have been refused before its first database call.
  EXPECT_EQ(mysql.Calls(), "");
}

}  // namespace
}  // namespace kelvra::db
