/*
 * Pins the behaviour of the node's database record: effective settings, engine and series specs,
 * support states and ordering, and the peer list. The tests work on a default NodeState or on rows
 * and moments written out here, so no result depends on the day they run. Labels, notes and
 * package lists are compared as exact text, so an edit to the catalogue or a message has to be
 * matched here. Checks within a test share one node and run in order, building on the fields set
 * before them.
 */
#include "state/db.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/time.hpp"
#include "state/dbseries_testing.hpp"

namespace kelvra::state {
namespace {

using Strings = std::vector<std::string>;

TEST(DBRecord, DefaultsOfANodeWithoutDatabaseSection) {
  NodeState node;
  EXPECT_EQ(DBEngine(node), "mariadb");
  EXPECT_EQ(DBSeries(node), "11.8");
  EXPECT_EQ(DBAuthPlugin(node), "default");
  EXPECT_EQ(DBPort(node), 3306);
  EXPECT_TRUE(DBPeerAddresses(node).empty());
  // With no account given, the limits come from the node alone, and an unset limit reads as 0.
  EXPECT_EQ(EffectiveDBLimits(node, nullptr).MaxUserConnections, 0);
  EXPECT_EQ(EffectiveDBLimits(node, nullptr).MaxQueriesPerHour, 0);
  EXPECT_FALSE(DBServesPeers(node));

  node.Database.Engine = "MySQL";  // only the exact name selects MySQL
  EXPECT_EQ(DBEngine(node), "mariadb");
  node.Database.Engine = "mysql";
  node.Database.AuthPlugin = "native";
  // A negative port counts as unset, so DBPort still answers 3306 until 3307 is stored.
  node.Database.Port = -1;
  EXPECT_EQ(DBEngine(node), "mysql");
  EXPECT_EQ(DBAuthPlugin(node), "native");
  EXPECT_EQ(DBPort(node), 3306);
  node.Database.Port = 3307;
  EXPECT_EQ(DBPort(node), 3307);
}

TEST(DBRecord, LimitsAndPeerAddresses) {
  NodeState node;
  // An account overrides limit by limit: its 5 replaces the node's 20 connections, while the query
  // limit it leaves alone falls back to the node's 1000.
  node.Database.Limits = {20, 1000};
  Account acct;
  acct.Limits.DBMaxUserConnections = 5;
  DBLimits l = EffectiveDBLimits(node, &acct);
  EXPECT_EQ(l.MaxUserConnections, 5);
  EXPECT_EQ(l.MaxQueriesPerHour, 1000);

  node.Database.Peers = {{"b.example", {"10.0.0.9", " 10.0.0.10 ", ""}, ""}, {"a.example", {"10.0.0.9"}, ""}};
  EXPECT_EQ(DBPeerAddresses(node), (Strings{"10.0.0.10", "10.0.0.9"}));
  EXPECT_FALSE(DBServesPeers(node));  // peers but no db role
  node.Roles = {"db"};
  EXPECT_TRUE(DBServesPeers(node));
}

TEST(DBRecord, SpecForEngineAndSeries) {
  NodeState node;
  DBEngineSpec def = DBSpec(node);
  EXPECT_EQ(def.Label, "MariaDB 11.8 LTS (Ubuntu)");
  EXPECT_EQ(def.DataDir, "/var/lib/mariadb");
  EXPECT_EQ(def.AptSuite, "");
  EXPECT_EQ(def.ServerPackages, (Strings{"mariadb-server", "mariadb-client"}));
  EXPECT_EQ(def.InitArgv, (Strings{"mariadb-install-db", "--datadir=/var/lib/mariadb",
                                   "--auth-root-authentication-method=socket", "--skip-test-db"}));

  // A catalogue row replaces the engine's defaults only where it fills a field: 11.4 brings its
  // own suite and data directory but keeps the common package names.
  DBEngineSpec s114 = DBSpecFor("mariadb", "11.4");
  EXPECT_EQ(s114.Label, "MariaDB 11.4 LTS");
  EXPECT_EQ(s114.AptSuite, "mariadb-11.4");
  EXPECT_EQ(s114.DataDir, "/var/lib/mysql");
  // The row's data directory must reach the init command too, or the tables would be created
  // somewhere other than where the spec points.
  EXPECT_EQ(s114.InitArgv[1], "--datadir=/var/lib/mysql");
  EXPECT_EQ(s114.ServerPackages, def.ServerPackages);

  DBEngineSpec s106 = DBSpecFor("mariadb", "10.6");
  EXPECT_EQ(s106.ServerPackages, (Strings{"mariadb-server-10.6", "mariadb-client-10.6"}));
  EXPECT_EQ(s106.ClientPackages, (Strings{"mariadb-client-10.6"}));

  // 12.0 has no catalogue row, so the engine's defaults apply and the label is made from the id,
  // without "LTS".
  DBEngineSpec s120 = DBSpecFor("mariadb", "12.0");
  EXPECT_EQ(s120.Label, "MariaDB 12.0");
  EXPECT_EQ(s120.DataDir, "/var/lib/mariadb");
  EXPECT_EQ(s120.AptSuite, "");
  node.Database.Series = "12.0";
  DBSeriesSpec made = DBSeriesSpecOf(node);
  EXPECT_EQ(made.ID, "12.0");
  EXPECT_EQ(made.Label, "MariaDB 12.0");
  // A series outside the catalogue still counts as installable; Why records that it has no row.
  EXPECT_TRUE(made.Installable);
  EXPECT_EQ(made.Why, "not in this build's series catalogue");

  // The MariaDB series passed along leaves no trace in the MySQL spec.
  DBEngineSpec my = DBSpecFor("mysql", "10.11");
  EXPECT_EQ(my.Label, "Oracle MySQL 8.4 LTS");
  EXPECT_EQ(my.DataDir, "/var/lib/mysql");
  EXPECT_EQ(my.SocketPluginLib, "auth_socket.so");
  // An unknown engine is reported by an empty Name, not by an error.
  EXPECT_EQ(DBSpecFor("postgres", "").Name, "");

  // The engines' own names come first, then those a series row adds; in the catalogue only 10.6
  // has such names.
  EXPECT_EQ(DBServerPackageNames(), (Strings{"mariadb-server", "mariadb-client", "mysql-community-server",
                                             "mysql-community-client", "mariadb-server-10.6", "mariadb-client-10.6"}));
}

// The bed suites install the newest series of the product's mirror the
// catalogue still supports on the day they run: a row past its end of life,
// not installable or of a distribution's own archive is passed over, and so
// is the series the node is on already.
TEST(DBSeries, WhatTheBedSuitesInstallOnAnyDay) {
  // The parse result is dereferenced unchecked, so each moment below must be valid RFC 3339.
  auto at = [](const char* t) { return *base::ParseRFC3339(t); };
  // Rows with distant dates keep this independent of the real catalogue. Their order matters,
  // since mirroredDBSeries returns the first row that passes. 13.2 fails as not installable and
  // 13.0 for its empty AptSuite, so 12.4 is the newest that can win.
  const std::vector<DBSeriesSpec> list = {
      {.ID = "13.2", .EOL = "2041-06-01", .AptSuite = "mariadb-13.2", .Installable = false},
      {.ID = "13.0", .EOL = "2040-06-01", .Installable = true},
      {.ID = "12.4", .EOL = "2039-03-01", .AptSuite = "mariadb-12.4", .Installable = true},
      {.ID = "11.8", .EOL = "2036-02-13", .AptSuite = "mariadb-11.8", .Installable = true},
      {.ID = "10.11", .EOL = "2033-02-16", .AptSuite = "mariadb-10.11", .Installable = true},
  };
  // In the second case 12.4 is the node's own series, so 11.8 follows. One second before
  // 2039-03-01 12.4 still qualifies; at midnight it has ended like the older rows, and nothing is
  // left.
  struct Case {
    const char* at;
    const char* besides;
    const char* want;  // "" none
  } cases[] = {
      {"2031-01-01T00:00:00Z", "", "12.4"},
      {"2031-01-01T00:00:00Z", "12.4", "11.8"},
      {"2036-12-31T00:00:00Z", "10.11", "12.4"},
      {"2039-02-28T23:59:59Z", "", "12.4"},
      {"2039-03-01T00:00:00Z", "", ""},
      {"2039-03-01T00:00:00Z", "10.11", ""},
  };
  for (const Case& c : cases) {
    auto got = kelvra::testing::mirroredDBSeries(list, at(c.at), c.besides);
    EXPECT_EQ(got ? got->ID : "", c.want) << c.at << " besides " << c.besides;
  }
}

TEST(DBSeries, SupportAndOrder) {
  auto at = [](const char* t) { return *base::ParseRFC3339(t); };
  // The two 10.6 cases lie one second apart, on either side of midnight UTC on its EOL day. 11.4
  // is frozen long before its end because only the default series is ever "current".
  struct Case {
    const char* series;
    const char* at;
    const char* want;
  } cases[] = {
      {"10.6", "2026-07-05T23:59:59Z", "frozen"},
      {"10.6", "2026-07-06T00:00:00Z", "end-of-life"},
      {"11.8", "2030-02-12T12:00:00Z", "current"},
      {"11.8", "2030-02-13T00:00:00Z", "end-of-life"},
      {"11.4", "2029-01-01T00:00:00Z", "frozen"},
  };
  for (const Case& c : cases) EXPECT_EQ(DBSeriesSupport(at(c.at), *FindDBSeries(c.series)), c.want) << c.series << " " << c.at;
  // One is empty, one has the wrong length and one has the right shape but month 13. None yields a
  // date, so even in 2100 the series is frozen, not ended.
  for (const char* eol : {"", "someday", "2020-13-45"}) {
    DBSeriesSpec s{.ID = "10.5", .EOL = eol};
    EXPECT_EQ(DBSeriesSupport(at("2100-01-01T00:00:00Z"), s), "frozen") << eol;
  }
  EXPECT_EQ(DBSeriesSupportNote(at("2026-07-06T00:00:00Z"), *FindDBSeries("10.6")),
            "MariaDB 10.6 LTS reached its end of life on 2026-07-06 — upstream ships no more fixes for it");
  EXPECT_EQ(DBSeriesSupportNote(at("2026-01-01T00:00:00Z"), *FindDBSeries("11.4")),
            "MariaDB 11.4 LTS is frozen: security and bug fixes until 2029-05-29, no new features");
  EXPECT_EQ(DBSeriesSupportNote(at("2026-01-01T00:00:00Z"), *FindDBSeries("11.8")),
            "MariaDB 11.8 LTS is the current series, supported until 2030-02-13");

  // The parts compare as numbers: 11 is above 6, although as text "10.11" would sort before
  // "10.6".
  EXPECT_EQ(compareSeries("10.11", "10.6"), 1);
  EXPECT_EQ(compareSeries("11.4", "11.4"), 0);
  EXPECT_EQ(compareSeries("10.6", "11.4"), -1);
  EXPECT_EQ(DBSeriesIDs(), (Strings{"11.8", "11.4", "10.11", "10.6"}));
  struct Split {
    const char* in;
    int major, minor;
  } splits[] = {{"10.11", 10, 11}, {"12", 12, 0}, {"11.x", 11, 0}, {"x", 0, 0}, {"11.4-beta", 11, 4}, {"", 0, 0}};
  for (const Split& s : splits) EXPECT_EQ(splitSeries(s.in), (std::pair<int, int>{s.major, s.minor})) << s.in;
}

TEST(DBPeers, SetAndRemove) {
  NodeState node;
  EXPECT_TRUE(SetDBPeer(node, "web2.example", {"10.0.0.2", "10.0.0.3"}, "2026-01-01T00:00:00Z"));
  EXPECT_TRUE(SetDBPeer(node, "app1.example", {"10.0.0.9"}, "2026-01-02T00:00:00Z"));
  ASSERT_EQ(node.Database.Peers.size(), 2u);
  EXPECT_EQ(node.Database.Peers[0].Node, "app1.example");  // sorted by name on append
  // Same addresses in another order: nothing changes.
  EXPECT_FALSE(SetDBPeer(node, "web2.example", {"10.0.0.3", "10.0.0.2"}, "2027-01-01T00:00:00Z"));
  // Another letter case with new addresses: name and addresses replaced, first-added time kept.
  EXPECT_TRUE(SetDBPeer(node, "WEB2.example", {"10.0.0.4"}, "2027-01-01T00:00:00Z"));
  // In byte order "WEB2" would precede "app1"; index 1 shows that the replaced entry kept its
  // place.
  EXPECT_EQ(node.Database.Peers[1].Node, "WEB2.example");
  EXPECT_EQ(node.Database.Peers[1].Addresses, (Strings{"10.0.0.4"}));
  EXPECT_EQ(node.Database.Peers[1].Added, "2026-01-01T00:00:00Z");
  // Unicode case folding, as the names compare.
  EXPECT_TRUE(SetDBPeer(node, "\u212aelvin.example", {"10.0.0.5"}, ""));
  // U+212A, the Kelvin sign, folds to "k", so this matches the entry just added and, with the same
  // address, changes nothing. Lower-casing ASCII letters alone would have produced a second peer.
  EXPECT_FALSE(SetDBPeer(node, "kelvin.example", {"10.0.0.5"}, ""));
  EXPECT_TRUE(RemoveDBPeer(node, "Kelvin.Example"));
  EXPECT_FALSE(RemoveDBPeer(node, "kelvin.example"));
  EXPECT_TRUE(RemoveDBPeer(node, "app1.EXAMPLE"));
  ASSERT_EQ(node.Database.Peers.size(), 1u);
  EXPECT_EQ(node.Database.Peers[0].Node, "WEB2.example");

  // Order is ignored but repeats count: {"a"} and {"a", "a"} differ although they hold the same
  // distinct value.
  EXPECT_TRUE(equalStrings({"a", "b"}, {"b", "a"}));
  EXPECT_FALSE(equalStrings({"a", "a"}, {"a", "b"}));
  EXPECT_FALSE(equalStrings({"a"}, {"a", "a"}));
}

}  // namespace
}  // namespace kelvra::state
