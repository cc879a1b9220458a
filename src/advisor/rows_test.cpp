// The row catalogue, the shared message builders and the blocklist, runtime
// and database series rows, each judged against a fixed clock.
#include <gtest/gtest.h>

#include "advisor/cache.hpp"
#include "advisor/check.hpp"
#include "advisor/duration_testing.hpp"
#include "advisor/rows.hpp"
#include "base/json.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::advisor {
namespace {

// Runs tables of cases through enrich, the message builders and the row functions, and compares
// both forms of a row: Detail, the text as read, and the string made by pieces(), which shows the
// keys and arguments behind it. Dates are fixed instants or offsets from a fixed now, so the ages
// and dates in the expected strings follow by arithmetic. The runtime test also writes a snooze
// file before each row is made, since checkRuntimeEOL reads it. Loops name the running case
// through SCOPED_TRACE, because a failed expectation doesn't stop the table.
base::Time at(const char* rfc3339) { return base::ParseRFC3339(rfc3339).value(); }
// A day is a flat 86400 seconds. From 2026-12-16, days(60) lands on 2027-02-14: 15 days to the end
// of December, 31 for January and 14 more.
base::Duration days(int64_t n) { return secs(n * 86400); }

// The row's pieces as "key{arg=value,...}|...", every key checked for the
// advisor's prefix, and its Detail checked to be their texts run together.
std::string pieces(const NodeCheck& row) {
  std::string out, text;
  for (const opreg::Message& m : row.DetailMsgs) {
    EXPECT_TRUE(m.Key.starts_with("adv.detail.")) << m.Key;
    if (!out.empty()) out += "|";
    // The prefix "adv.detail." is 11 characters long. The check above only records a failure and
    // goes on, so a key shorter than that would make substr throw.
    out += m.Key.substr(11);
    if (!m.Args.empty()) {
      out += "{";
      // Args is an ordered map, so arguments print sorted by name whatever order the builder gave
      // them in: address, then reason, then zone. The last name is the one that gets no comma.
      for (const auto& [k, v] : m.Args) out += k + "=" + v + (k == m.Args.rbegin()->first ? "" : ",");
      out += "}";
    }
    text += m.Text;
  }
  // Ties the two forms together: a row whose Detail was written as plain text, with no messages
  // behind it, fails here even when the text itself is right.
  EXPECT_EQ(row.Detail, text);
  return out;
}

// Advice is given as its opening words and compared as a prefix, so the rest of the wording may
// change freely. The three names ending in "X y" stand for families of rows: the catalogue knows
// the words in front, and the remainder is slugged onto the ID, giving "node.config.dns-zone.x-y".
TEST(Catalogue, EveryRowAndPrefixThroughEnrich) {
  struct {
    const char *name, *id, *category, *link, *advice;
  } rows[] = {
      {"operating system", "node.config.os", "config", "/nodes/alpha", "Kelvra is built and tested for Ubuntu 26"},
      {"systemd", "node.config.systemd", "config", "", "Every Kelvra service is a systemd unit. "},
      {"cpu", "node.perf.cpu", "perf", "", "Two cores is the floor for a serving nod"},
      {"memory", "node.perf.memory", "perf", "/nodes/alpha", "Give the machine more memory, or move ac"},
      {"disk", "node.perf.disk", "perf", "/nodes/alpha", "Free space on /: prune backups (kelvctl "},
      {"hostname", "node.config.hostname", "config", "", "Give the machine a fully qualified name "},
      {"IPv4", "node.config.ipv4", "config", "/nodes/alpha/firewall", "The node cannot reach its package source"},
      {"IPv6", "node.config.ipv6", "config", "/nodes/alpha/firewall", "The node cannot reach its package source"},
      {"ips", "node.config.ips", "config", "/nodes/alpha/config", "The address pool and the kernel disagree"},
      {"maintenance", "node.software.maintenance", "software", "/nodes/alpha/config", "The OS update policy is on but the timer"},
      {"application updates", "node.software.app-updates", "software", "/nodes/alpha", "An unattended update did not end well. O"},
      {"website components", "node.security.app-vulnerabilities", "security", "/nodes/alpha", "A published advisory names a component o"},
      {"pending updates", "node.software.pending-updates", "software", "/nodes/alpha/config", "Install the waiting upgrades (kelvctl ma"},
      {"updates", "node.software.updates", "software", "/nodes/alpha/config", "The Kelvra package policy and the timer "},
      {"object-cache", "node.software.object-cache", "software", "/nodes/alpha/config", "The object cache is Valkey: the spam fil"},
      {"backup", "node.config.backup", "config", "/nodes/alpha/config", "Backups are the one failure with no undo"},
      {"restore test", "node.config.restore-test", "config", "/nodes/alpha/backups", "A backup nobody has ever restored is a p"},
      {"backup immutability", "node.security.backup-immutable", "security", "/nodes/alpha/config", "Append-only storage is what keeps a back"},
      {"userbackups", "node.config.user-backups", "config", "/nodes/alpha/config", "Customers take their own backups through"},
      {"isolation", "node.security.isolation", "security", "/nodes/alpha/config", "This node was asked to cage its accounts"},
      {"ssh", "node.security.ssh", "security", "/nodes/alpha/config", "sshd is not reading the keys Kelvra rend"},
      {"dns replication", "node.config.dns-replication", "config", "/nodes/alpha/nameservers", "A secondary nameserver is not serving wh"},
      {"dns role", "node.config.dns-role", "config", "/nodes/alpha/nameservers", "The authoritative server is installed bu"},
      {"webserver", "node.config.webserver", "config", "/nodes/alpha/config", "The webserver this node records and the "},
      {"mail", "node.config.mail", "config", "/nodes/alpha/config", "Postfix does not listen for mail where i"},
      {"database", "node.config.database", "config", "/nodes/alpha/config", "The database engine is not serving, or r"},
      {"db upgrade", "node.software.db-upgrade", "software", "/nodes/alpha/config", "A newer MariaDB is installed and its own"},
      {"agent certificate", "node.config.agent-cert", "config", "/nodes/alpha", "The panel talks to this node with a clie"},
      {"agent unit", "node.config.agent-unit", "config", "/nodes/alpha", "kelvra-agent is what the panel talks to."},
      {"profile", "node.config.profile", "config", "/nodes/alpha/config", "The machine has drifted from its profile"},
      {"open ports", "node.security.open-ports", "security", "/nodes/alpha/firewall", "Bind the service to 127.0.0.1 if nothing"},
      {"opcache", "node.perf.opcache", "perf", "/nodes/alpha/php-policy", "Raise opcache.memory_consumption and opc"},
      {"ip reputation", "node.config.blocklist", "config", "/nodes/alpha", "Find what sent the spam before asking fo"},
      {"ssh exposure", "node.security.ssh-exposure", "security", "/nodes/alpha/firewall", "Put the machines that legitimately log i"},
      {"mail exposure", "node.security.mail-exposure", "security", "/nodes/alpha/firewall", "Every mailbox on this node is one passwo"},
      {"runtime support", "node.software.eol-runtime", "software", "/nodes/alpha/php-policy", "Move the sites on this runtime to a supp"},
      {"php requirements", "node.config.php-requirements", "config", "/nodes/alpha/php-policy", "Software on these websites asks for a PH"},
      {"database series", "node.software.db-series", "software", "/nodes/alpha", "A db node serves one MariaDB series and "},
      {"dns zone X y", "node.config.dns-zone.x-y", "config", "/nodes/alpha/nameservers", "The zone is bound to an external DNS pro"},
      {"application updates X y", "node.software.app-updates.x-y", "software", "/nodes/alpha", "An unattended update did not end well. O"},
      {"website components X y", "node.security.app-vulnerabilities.x-y", "security", "/nodes/alpha", "A published advisory names a component o"},
  };
  // Counts the cases of this table, not the entries of the catalogue. It catches a case dropped by
  // accident, but a new catalogue entry without a case passes unnoticed; whoever adds a case
  // raises the number.
  EXPECT_EQ(std::size(rows), 41u);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Only the name, OK and a one-letter detail go in. The ID, level, category, link, advice and
    // severity compared below therefore come from enrich, while the detail has to pass through
    // unchanged.
    NodeCheck row = enrich("alpha", NodeCheck{.Name = r.name, .OK = true, .Detail = "d"});
    EXPECT_EQ(row.ID, r.id);
    EXPECT_EQ(row.Level, "node");
    EXPECT_EQ(row.Category, r.category);
    EXPECT_EQ(row.ActionLink, r.link);
    EXPECT_TRUE(row.Advice.starts_with(r.advice)) << row.Advice;
    EXPECT_EQ(row.Severity, "ok");
    EXPECT_EQ(row.Detail, "d");
    // Matching fields alone wouldn't prove that a name is catalogued: the fallback would also give
    // "hostname" the ID "node.config.hostname". The second half of the result tells the two apart,
    // and it is true for names matched by prefix as well.
    EXPECT_TRUE(metaFor(r.name).second);
  }
  // With no host to go by, the advice still has to hold a complete command, using an example name.
  EXPECT_NE(enrich("", {.Name = "hostname"}).Advice.find("(hostnamectl set-hostname node1.example.com)"),
            std::string::npos);
}

// A name outside the catalogue gets category config, its slug as ID, and neither link nor advice.
// "IPV4" shows how quiet this is: its ID equals that of the catalogued "IPv4", yet link and advice
// are missing. "dns zone " with nothing after the space still matches its prefix, so its ID ends
// in a dot.
TEST(Catalogue, LookupsAndCompletion) {
  struct {
    NodeCheck in;
    std::string host, id, category, link, severity;
    bool advice;
  } cases[] = {
      {{.Name = "ip reputation", .OK = true}, "alpha", "node.config.blocklist", "config", "/nodes/alpha", "ok", true},
      {{.Name = "dns replication", .OK = true}, "alpha", "node.config.dns-replication", "config",
       "/nodes/alpha/nameservers", "ok", true},
      {{.Name = "cpu", .OK = true}, "alpha", "node.perf.cpu", "perf", "", "ok", true},
      {{.Name = "Fancy Check!", .OK = true}, "alpha", "node.config.fancy-check", "config", "", "ok", false},
      {{.Name = "application updates", .OK = true}, "alpha", "node.software.app-updates", "software",
       "/nodes/alpha", "ok", true},
      {{.Name = "application updates WP:shop/blog", .OK = true}, "alpha", "node.software.app-updates.wp-shop-blog",
       "software", "/nodes/alpha", "ok", true},
      {{.Name = "dns zone ", .OK = true}, "alpha", "node.config.dns-zone.", "config", "/nodes/alpha/nameservers",
       "ok", true},
      {{.Name = "IPV4", .OK = true}, "alpha", "node.config.ipv4", "config", "", "ok", false},
      {{.Name = "disk", .OK = false, .Warn = true}, "alpha", "node.perf.disk", "perf", "/nodes/alpha", "crit", true},
      {{.Name = "disk", .OK = true, .Warn = true}, "alpha", "node.perf.disk", "perf", "/nodes/alpha", "warn", true},
      {{.Name = "disk", .Severity = "warn", .OK = false}, "alpha", "node.perf.disk", "perf", "/nodes/alpha", "warn",
       true},
      {{.Name = "profile", .OK = true}, "", "node.config.profile", "config", "/nodes//config", "ok", true},
      // What a check set itself wins over the catalogue.
      {{.ID = "own.id", .Name = "disk", .Category = "mine", .OK = true, .ActionLink = "/own"}, "alpha", "own.id",
       "mine", "/own", "ok", true},
  };
  // For severity, the disk cases cover the order of precedence. A severity already set stays, even
  // with OK false. Otherwise OK false gives crit, whether or not Warn is set, and OK true with
  // Warn gives warn.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.Name);
    NodeCheck row = enrich(c.host, c.in);
    EXPECT_EQ(row.ID, c.id);
    EXPECT_EQ(row.Category, c.category);
    EXPECT_EQ(row.ActionLink, c.link);
    EXPECT_EQ(row.Severity, c.severity);
    EXPECT_EQ(!row.Advice.empty(), c.advice);
    // Severity is derived from the two flags without changing them, so code that still reads OK or
    // Warn sees what the check set.
    EXPECT_EQ(row.OK, c.in.OK);
    EXPECT_EQ(row.Warn, c.in.Warn);
  }
  EXPECT_FALSE(metaFor("IPV4").second) << "names compare exactly";
  // Level follows the same rule as the other fields: "node" is filled in only where the check left
  // it empty.
  EXPECT_EQ(enrich("alpha", {.Name = "x", .Level = "account", .OK = true}).Level, "account");

  for (auto [in, want] : {std::pair{"WP:shop/blog", "wp-shop-blog"}, {" Ab..C ", "ab..c"}, {"Caf\u00e9", "caf"},
                          {"!!", ""}, {"\u212Aelvin \u0130x", "kelvin-ix"}, {"a\xff" "b", "a-b"}})
    EXPECT_EQ(slug(in), want) << in;

  // Only the exact lower-case words "warn" and "crit" ask for attention. An empty severity
  // doesn't, so a row that hasn't been through enrich and set none itself stays quiet.
  for (auto [severity, attention] : {std::pair{"ok", false}, {"", false}, {"WARN", false}, {"warn", true},
                                     {"crit", true}})
    EXPECT_EQ(NodeCheck{.Severity = severity}.Attention(), attention) << severity;
}

// Text and messages must keep telling the same thing. Pieces added to a plain Detail therefore
// extend the text but aren't stored, since they would account for only part of it. Adding nothing
// changes nothing: the last case keeps a Detail that differs from its message, which shows that
// the text isn't rebuilt from the pieces.
TEST(RowConventions, AddDetail) {
  const opreg::Message a = advMsg("adv.detail.a", "A"), b = advMsg("adv.detail.b", "B", {{"x", "1"}});
  struct {
    NodeCheck row;
    std::vector<opreg::Message> add;
    std::string detail;
    size_t msgs;
  } cases[] = {
      {{}, {a, b}, "AB", 2},
      {{.Detail = "plain"}, {a}, "plainA", 0},
      {{.Detail = "A", .DetailMsgs = {a}}, {b}, "AB", 2},
      {{.Detail = "kept as it is", .DetailMsgs = {a}}, {}, "kept as it is", 1},
  };
  // Taken by plain reference, as addDetail changes the row inside the table.
  for (auto& c : cases) {
    c.row.addDetail(c.add);
    EXPECT_EQ(c.row.Detail, c.detail);
    EXPECT_EQ(c.row.DetailMsgs.size(), c.msgs) << c.detail;
  }
}

// The cases sit on both sides of each edge. 89 and 90 seconds part at the half minute. An age
// equal to the window is still fresh, and one nanosecond more is stale though it prints the same
// 15m. A time two minutes ahead of now reads as 0s rather than as a negative age.
TEST(RowConventions, MeasuredAgo) {
  base::Time now = at("2026-12-16T12:00:00Z");
  struct {
    base::Duration since, window;
    std::string want;
  } cases[] = {
      {secs(90), secs(900), "measuredAgo{ago=2m}"},
      {secs(89), secs(900), "measuredAgo{ago=1m}"},
      {secs(16 * 60), secs(900), "measuredAgoStale{ago=16m}"},
      {secs(20), secs(900), "measuredAgo{ago=0s}"},
      {secs(900), secs(900), "measuredAgo{ago=15m}"},
      {secs(900) + base::Duration(1), secs(900), "measuredAgoStale{ago=15m}"},
      {secs(26 * 3600), days(1), "measuredAgoStale{ago=1d2h}"},
      {secs(-120), secs(900), "measuredAgo{ago=0s}"},
  };
  for (const auto& c : cases) {
    NodeCheck row;
    // The table gives ages, so the sign is turned to place the measurement before now; the case of
    // -120 seconds lands after it.
    row.addDetail(measuredAgo({.CheckedAt = now.Add(base::Duration(-c.since.ns))}, c.window, now));
    EXPECT_EQ(pieces(row), c.want) << c.since.String();
  }
  // pieces() shows the key and the age but not the wording, so the stale sentence is spelled out
  // once here.
  NodeCheck stale;
  stale.addDetail(measuredAgo({.CheckedAt = now.Add(secs(-16 * 60))}, secs(900), now));
  EXPECT_EQ(stale.Detail, " \u2014 measured 16m ago, which is longer ago than it should be (kelvctl advisor refresh)");
  // No measurement gives an empty list rather than a piece with empty text, so a caller can append
  // the result without asking first.
  EXPECT_TRUE(measuredAgo({}, secs(900), now).empty());
  auto worst = worstSource("192.0.2.7", 40);
  ASSERT_EQ(worst.size(), 1u);
  EXPECT_EQ(worst[0].Text, " \u2014 worst source 192.0.2.7 with 40");
  // The count goes in as a number and comes out as the string "40", because message arguments are
  // strings.
  EXPECT_EQ(worst[0].Args, (std::map<std::string, std::string>{{"address", "192.0.2.7"}, {"count", "40"}}));
}

TEST(AdvisoryRows, Blocklist) {
  base::Time now = at("2026-12-16T12:00:00Z");
  // Used both as the stored error and inside the expected text. The row tells a refusal from other
  // errors by this exact string, so the test takes it from the same function instead of repeating
  // it.
  const std::string refused = blocklistRefusal(kBlocklistZone);
  // The reason is exactly what the two codes rebuild to, joined by "; ", so this listing is told
  // in translatable pieces. The zone is a bare "Z" to show that the text takes it from the listing
  // and not from kBlocklistZone.
  AdvisorListing both{.Address = "192.0.2.7", .Zone = "Z", .Codes = {"127.0.0.2", "127.0.0.4"},
                      .Reason = "SBL \u2014 a known spam source; XBL \u2014 an infected or compromised machine",
                      .Delist = "https://check.spamhaus.org/listed/?searchterm=192.0.2.7"};
  // A code without a message and no stored reason: the listing is told by address and zone alone.
  AdvisorListing unknown{.Address = "192.0.2.8", .Zone = "Z", .Codes = {"127.0.0.8"}};
  // The codes rebuild to two reasons while the stored text holds one, so the stored text wins and
  // travels as the argument "reason".
  AdvisorListing reworded{.Address = "192.0.2.9", .Zone = "Z", .Codes = {"127.0.0.2", "127.0.0.3"},
                          .Reason = "SBL \u2014 a known spam source"};
  // In the case of two listings the refusal stored beside them must not show, and the link stays
  // empty because the first listing has none. The window is six hours, which makes a measurement
  // two hours old fresh and one seven hours old stale. A section that checked no address still
  // reads as checked, with a count of 0.
  struct {
    std::string name;
    AdvisorRBL section;
    std::string detail, pieces, severity, link;
  } cases[] = {
      {"never measured", {}, "not measured yet (kelvctl advisor refresh)", "notMeasuredYet", "ok", ""},
      {"listed twice over",
       {.Probe = {.CheckedAt = now.Add(secs(-7200))}, .Listings = {both}},
       "192.0.2.7 on Z (SBL \u2014 a known spam source; XBL \u2014 an infected or compromised machine) \u2014 "
       "measured 2h ago",
       "rbl.listedBecause{address=192.0.2.7,zone=Z}|rbl.reason.sbl|sep.semicolon|rbl.reason.xbl|rbl.reasonsEnd|"
       "measuredAgo{ago=2h}",
       "crit", both.Delist},
      {"two listings, one error beside them",
       {.Probe = {.CheckedAt = now.Add(secs(-7200)), .Error = refused}, .Listings = {unknown, reworded}},
       "192.0.2.8 on Z; 192.0.2.9 on Z (SBL \u2014 a known spam source) \u2014 measured 2h ago",
       "rbl.listed{address=192.0.2.8,zone=Z}|sep.semicolon|"
       "rbl.listedFor{address=192.0.2.9,reason=SBL \u2014 a known spam source,zone=Z}|measuredAgo{ago=2h}",
       "crit", ""},
      {"clean",
       {.Probe = {.CheckedAt = now.Add(secs(-60))}, .Checked = {"192.0.2.1", "192.0.2.2", "192.0.2.3"}},
       "3 address(es) checked, none listed \u2014 measured 1m ago", "rbl.clean{count=3}|measuredAgo{ago=1m}", "ok",
       ""},
      {"IPv6 only, stale",
       {.Probe = {.CheckedAt = now.Add(secs(-7 * 3600))}},
       "0 address(es) checked, none listed \u2014 measured 7h ago, which is longer ago than it should be (kelvctl "
       "advisor refresh)",
       "rbl.clean{count=0}|measuredAgoStale{ago=7h}", "ok", ""},
      {"resolver refused",
       {.Probe = {.CheckedAt = now.Add(secs(-60)), .Error = refused}, .Checked = {"192.0.2.1"}},
       "could not be checked: " + refused + " \u2014 measured 1m ago",
       "rbl.resolverRefused{zone=zen.spamhaus.org}|measuredAgo{ago=1m}", "ok", ""},
      {"lookup failed",
       {.Probe = {.CheckedAt = now.Add(secs(-60)), .Error = "i/o timeout"}, .Checked = {"192.0.2.1"}},
       "could not be checked: i/o timeout \u2014 measured 1m ago",
       "checkFailed{error=i/o timeout}|measuredAgo{ago=1m}", "ok", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NodeCheck row = checkBlocklist(c.section, now);
    EXPECT_EQ(row.Name, "ip reputation");
    // OK holds even for a listed address; the row asks for attention through its severity, which
    // is "crit" in those cases.
    EXPECT_TRUE(row.OK);
    EXPECT_EQ(row.Detail, c.detail);
    EXPECT_EQ(pieces(row), c.pieces);
    EXPECT_EQ(row.Severity, c.severity);
    // Rows are compared as the check returns them. The empty links here would be filled from the
    // catalogue by enrich.
    EXPECT_EQ(row.ActionLink, c.link);
  }
  EXPECT_EQ(blocklistCode("127.0.0.8"), nullptr);
  // Takes the last entry of the code table, which shares its message with 127.0.0.10.
  EXPECT_EQ(blocklistCode("127.0.0.11")->Key, "adv.detail.rbl.reason.pbl");
}

TEST(AdvisoryRows, RuntimeEndOfLife) {
  // Declared first so that it covers the whole test: each measured row below reads the snooze file
  // that the test writes.
  testing::ScopedRoot root;
  const base::Time now = at("2026-12-16T00:00:00Z");
  // Thirty days after now, so snoozes given this end are in force, and the put-away texts print it
  // as 2027-01-15.
  const base::Time until = at("2027-01-15T00:00:00Z");
  // Product and cycle together form the subject a snooze names, such as "php:8.4"; the label is
  // what the texts show. The defaults describe a runtime that hasn't ended, has no extended
  // coverage and is known upstream.
  auto rt = [&](std::string product, std::string cycle, std::string label, std::optional<base::Time> eol,
                bool ended = false, std::string coverage = "", bool unknown = false) {
    return AdvisorRuntime{.Product = std::move(product), .Label = std::move(label), .Cycle = std::move(cycle),
                          .EOL = eol, .Ended = ended, .Unknown = unknown, .Coverage = std::move(coverage)};
  };
  const AdvisorRuntime ubuntu = rt("ubuntu", "22.04", "Ubuntu 22.04", now.Add(days(730)));
  // Ended, with no coverage: the kind that can't be put away. A snooze on it leaves the row
  // exactly as it was.
  const AdvisorRuntime php81 = rt("php", "8.1", "PHP 8.1", at("2025-12-31T00:00:00Z"), true);
  const AdvisorRuntime php84 = rt("php", "8.4", "PHP 8.4", now.Add(days(60)));
  const AdvisorRuntime php83 = rt("php", "8.3", "PHP 8.3", now.Add(days(400)));
  // Marked unknown and without a date. It counts among the supported ones but is named as having
  // no upstream data.
  const AdvisorRuntime php89 = rt("php", "8.9", "PHP 8.9", std::nullopt, false, "", true);
  // Ended like PHP 8.1, but coverage is named. That keeps it out of the count of runtimes without
  // security fixes and lets a snooze put it away.
  const AdvisorRuntime debian = rt("debian", "11", "Debian 11", at("2026-08-31T00:00:00Z"), true, "Debian LTS");
  // Ended with no date given: the flag alone decides, and the text says "no date given" under a
  // key of its own.
  const AdvisorRuntime php74 = rt("php", "7.4", "PHP 7.4", std::nullopt, true);
  // Follows from the 7200 seconds set on each section below; the window for this row is a day, so
  // the fresh wording applies.
  const std::string ago = " \u2014 measured 2h ago", agoPiece = "|measuredAgo{ago=2h}";
  // The closing count covers ended runtimes without coverage, here PHP 8.1 alone. PHP 8.4, 60 days
  // from its end, is only ending soon.
  const std::string mixed = "past end of life: PHP 8.1 (ended 2025-12-31); ending soon: PHP 8.4 (ends 2027-02-14); 1 "
                            "of these receive no security fixes and cannot be put away";
  // No separator piece stands between the groups: eol.soonAlso and eol.uncovered open with "; "
  // themselves. sep.comma appears only between runtimes of the same group.
  const std::string mixedPieces =
      "eol.pastHead|eol.ended{date=2025-12-31,runtime=PHP 8.1}|eol.soonAlso|eol.ends{date=2027-02-14,runtime=PHP "
      "8.4}|eol.uncovered{count=1}";
  // Soon means fewer than 90 days: 89 days ahead, 2027-03-15, is listed and 90 is not. Runtimes
  // keep the order they came in, so PHP 8.2 stands before PHP 8.4 although it ends later. A
  // put-away runtime leaves the count of those checked: of three, two put away leave 1. It also
  // leaves the list of those without data. An error shows only when there are no runtimes to tell
  // of.
  struct {
    std::string name;
    std::vector<AdvisorRuntime> runtimes;
    std::vector<std::string> snoozed;  // subjects put away until `until`
    std::string error, detail, pieces, severity;
  } cases[] = {
      {"ended and ending soon", {ubuntu, php81, php84}, {}, "", mixed + ago, mixedPieces + agoPiece, "warn"},
      {"the soon one put away",
       {ubuntu, php81, php84},
       {"php:8.4"},
       "",
       "past end of life: PHP 8.1 (ended 2025-12-31); 1 of these receive no security fixes and cannot be put away; "
       "put away: PHP 8.4 (until 2027-01-15)" + ago,
       "eol.pastHead|eol.ended{date=2025-12-31,runtime=PHP 8.1}|eol.uncovered{count=1}|eol.putAwayHead|"
       "eol.putAwayUntil{date=2027-01-15,runtime=PHP 8.4}" + agoPiece,
       "warn"},
      {"an uncovered ended runtime cannot be put away", {ubuntu, php81, php84}, {"php:8.1"}, "", mixed + ago,
       mixedPieces + agoPiece, "warn"},
      {"subjects compare exactly", {ubuntu, php81, php84}, {"PHP:8.4"}, "", mixed + ago, mixedPieces + agoPiece, "warn"},
      {"covered ended runtime", {debian}, {}, "", "past end of life: Debian 11 (ended 2026-08-31)" + ago,
       "eol.pastHead|eol.ended{date=2026-08-31,runtime=Debian 11}" + agoPiece, "warn"},
      {"covered ended runtime put away", {debian}, {"debian:11"}, "",
       "0 runtime(s) checked, all supported; put away: Debian 11 (until 2027-01-15)" + ago,
       "eol.allSupported{count=0}|eol.putAwayHead|eol.putAwayUntil{date=2027-01-15,runtime=Debian 11}" + agoPiece,
       "ok"},
      {"one without data", {ubuntu, php83, php89}, {}, "",
       "3 runtime(s) checked, all supported (no upstream data for PHP 8.9)" + ago,
       "eol.allSupported{count=3}|eol.noData{runtimes=PHP 8.9}" + agoPiece, "ok"},
      {"one put away, none soon", {ubuntu, php83, rt("php", "8.2", "PHP 8.2", now.Add(days(300)))}, {"php:8.3"}, "",
       "2 runtime(s) checked, all supported; put away: PHP 8.3 (until 2027-01-15)" + ago,
       "eol.allSupported{count=2}|eol.putAwayHead|eol.putAwayUntil{date=2027-01-15,runtime=PHP 8.3}" + agoPiece,
       "ok"},
      {"an unknown one put away", {ubuntu, php83, php89}, {"php:8.3", "php:8.9"}, "",
       "1 runtime(s) checked, all supported; put away: PHP 8.3 (until 2027-01-15), PHP 8.9 (until 2027-01-15)" + ago,
       "eol.allSupported{count=1}|eol.putAwayHead|eol.putAwayUntil{date=2027-01-15,runtime=PHP 8.3}|sep.comma|"
       "eol.putAwayUntil{date=2027-01-15,runtime=PHP 8.9}" + agoPiece,
       "ok"},
      {"exactly 90 days ahead is not soon", {rt("php", "8.2", "PHP 8.2", now.Add(days(90)))}, {}, "",
       "1 runtime(s) checked, all supported" + ago, "eol.allSupported{count=1}" + agoPiece, "ok"},
      {"89 days ahead is", {rt("php", "8.2", "PHP 8.2", now.Add(days(89))), php84}, {}, "",
       "ending within three months: PHP 8.2 (ends 2027-03-15), PHP 8.4 (ends 2027-02-14)" + ago,
       "eol.soonHead|eol.ends{date=2027-03-15,runtime=PHP 8.2}|sep.comma|eol.ends{date=2027-02-14,runtime=PHP 8.4}" +
           agoPiece,
       "warn"},
      {"nothing carried", {}, {}, "", "0 runtime(s) checked, all supported" + ago,
       "eol.allSupported{count=0}" + agoPiece, "ok"},
      {"ended without a date", {php74}, {}, "",
       "past end of life: PHP 7.4 (ended no date given); 1 of these receive no security fixes and cannot be put "
       "away" + ago,
       "eol.pastHead|eol.endedUndated{runtime=PHP 7.4}|eol.uncovered{count=1}" + agoPiece, "warn"},
      {"failed with nothing listed", {}, {}, "lifecycle service answered 502",
       "could not be checked: lifecycle service answered 502" + ago,
       "checkFailed{error=lifecycle service answered 502}" + agoPiece, "ok"},
      {"an error beside runtimes is not shown", {php84}, {}, "lifecycle service answered 502",
       "ending within three months: PHP 8.4 (ends 2027-02-14)" + ago,
       "eol.soonHead|eol.ends{date=2027-02-14,runtime=PHP 8.4}" + agoPiece, "warn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<AdvisorSnooze> snoozes;
    for (const std::string& subject : c.snoozed)
      snoozes.push_back({.Check = "node.software.eol-runtime", .Subject = subject, .Until = until, .At = now});
    // An expired snooze and one of another row change nothing.
    snoozes.push_back({.Check = "node.software.eol-runtime", .Subject = "php:8.1", .Until = now, .At = now});
    // Names the same subject as the soon-ending PHP 8.4. If the check were ignored, the first case
    // would lose that runtime to the put-away list.
    snoozes.push_back({.Check = "node.perf.opcache", .Subject = "php:8.4", .Until = until, .At = now});
    // Written anew for each case and before the row is made, so the snoozes of one case don't
    // carry over into the next.
    testing::WriteFile(AdvisorSnoozePath(), base::ToJSON(AdvisorSnoozes{.Snoozes = snoozes}));
    AdvisorEOL section{.Probe = {.CheckedAt = now.Add(secs(-7200)), .Error = c.error}, .Runtimes = c.runtimes};
    NodeCheck row = checkRuntimeEOL(section, now);
    EXPECT_EQ(row.Name, "runtime support");
    EXPECT_TRUE(row.OK);
    EXPECT_EQ(row.Detail, c.detail);
    EXPECT_EQ(pieces(row), c.pieces);
    EXPECT_EQ(row.Severity, c.severity);
  }
  // An empty section has no measurement time, and the row says only that, with no age behind it.
  // The snooze file of the last case is still in place and adds nothing.
  NodeCheck never = checkRuntimeEOL({}, now);
  EXPECT_EQ(pieces(never), "notMeasuredYet");
  // A corrupt snooze file is no snoozes: the put-away runtime shows again.
  testing::WriteFile(AdvisorSnoozePath(), "{\"snoozes\": [");
  // At 25 hours this is also past the one-day window, so the same row shows the stale wording with
  // an age of 1d1h.
  AdvisorEOL section{.Probe = {.CheckedAt = now.Add(secs(-25 * 3600))}, .Runtimes = {php84}};
  EXPECT_EQ(checkRuntimeEOL(section, now).Detail,
            "ending within three months: PHP 8.4 (ends 2027-02-14) \u2014 measured 1d1h ago, which is longer ago "
            "than it should be (kelvctl advisor refresh)");
}

TEST(AdvisoryRows, DatabaseSeries) {
  // Sets only the roles, engine and series, the three things these cases vary; the rest of the
  // state keeps its defaults.
  auto node = [](std::vector<std::string> roles, std::string engine, std::string series) {
    state::NodeState n;
    n.Roles = std::move(roles);
    n.Database.Engine = std::move(engine);
    n.Database.Series = std::move(series);
    return n;
  };
  // Both endings open with a full stop because they continue the sentence about the series, as a
  // second piece of their own: db.planMove here and db.moveNow below.
  const std::string plan =
      ". Plan the move to a node of a newer series now \u2014 it is a service move per account, not an upgrade of "
      "this machine";
  const std::string move =
      ". Move the accounts on this node to a node of a supported series (the panel's service move); a series is "
      "never upgraded in place";
  // Each case brings its own clock, since the outcome turns on the days left. From 2027-08-20 to
  // 2028-02-16 is 180 days, which is still quiet; a day later 179 remain and the row warns. The
  // end date itself already counts as ended. A missing db role settles the row before the engine
  // is looked at, and an empty engine reads as MariaDB.
  struct {
    std::string name;
    state::NodeState node;
    const char* now;
    std::string detail, pieces, severity;
    bool ok;
  } cases[] = {
      {"no db role", node({"web"}, "mysql", "10.6"), "2026-12-16T00:00:00Z", "no db role on this node", "db.noRole",
       "ok", true},
      {"mysql", node({"db"}, "mysql", ""), "2026-12-16T00:00:00Z",
       "Oracle MySQL 8.4 LTS \u2014 Kelvra offers this engine in one branch, so it has no series axis",
       "db.noSeriesAxis{engine=Oracle MySQL 8.4 LTS}", "ok", true},
      {"nothing set is MariaDB 11.8", node({"db"}, "", ""), "2026-12-16T00:00:00Z",
       "MariaDB 11.8 LTS is the current series, supported until 2030-02-13",
       "db.seriesCurrent{eol=2030-02-13,series=MariaDB 11.8 LTS}", "ok", true},
      {"frozen, 179 days left", node({"db"}, "mariadb", "10.11"), "2027-08-21T00:00:00Z",
       "MariaDB 10.11 LTS is frozen: security and bug fixes until 2028-02-16, no new features" + plan,
       "db.seriesFrozen{eol=2028-02-16,series=MariaDB 10.11 LTS}|db.planMove", "warn", true},
      {"frozen, 180 days left", node({"db"}, "mariadb", "10.11"), "2027-08-20T00:00:00Z",
       "MariaDB 10.11 LTS is frozen: security and bug fixes until 2028-02-16, no new features",
       "db.seriesFrozen{eol=2028-02-16,series=MariaDB 10.11 LTS}", "ok", true},
      {"ends today", node({"db"}, "", "10.6"), "2026-07-06T00:00:00Z",
       "MariaDB 10.6 LTS reached its end of life on 2026-07-06 \u2014 upstream ships no more fixes for it" + move,
       "db.seriesEOL{eol=2026-07-06,series=MariaDB 10.6 LTS}|db.moveNow", "warn", false},
      {"not in the catalogue", node({"db"}, "", "10.3"), "2026-12-16T00:00:00Z",
       "MariaDB 10.3 is frozen: security and bug fixes until , no new features",
       "db.seriesFrozen{eol=,series=MariaDB 10.3}", "ok", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The answer comes from the node's state and not from a measured section, so no piece about
    // its age follows.
    NodeCheck row = checkDBSeries(c.node, at(c.now));
    EXPECT_EQ(row.Name, "database series");
    EXPECT_EQ(row.Detail, c.detail);
    EXPECT_EQ(pieces(row), c.pieces);
    // An ended series sets "warn" itself while OK is false. Since enrich keeps a severity that is
    // already set, the row isn't raised to crit.
    EXPECT_EQ(row.Severity, c.severity);
    EXPECT_EQ(row.OK, c.ok);
  }
}

}  // namespace
}  // namespace kelvra::advisor
