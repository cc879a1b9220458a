// Discovery's readings of what the source answered: paths to domains, the
// nesting of roots, the FTP listing, the site configuration lines, the
// database counts, zones, the remote commands as sent, and a discovery that
// has no road to the source but the zones it was given.
#include "livemig/discover.hpp"

#include <gtest/gtest.h>

#include "livemig/discover_testing.hpp"
#include "state/domain.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::livemig {
namespace {

// A zone the source offers that another account holds here is left out
// with a warning; hers and the names nobody holds yet stay.
TEST(DiscoverZones, AnotherAccountsZoneIsLeftOut) {
  testing::ScopedRoot root;
  for (const char* account : {"ali", "bob"}) {
    state::Domain site;
    site.Name = std::string(account) + ".test";
    site.Account = account;
    ASSERT_TRUE(site.Save());
  }
  LiveDiscovery d;
  // Only ali.test and bob.test have records. shop.bob.test has none, yet it is refused in bob's
  // name, so a name below a held domain counts as its holder's. new.test has no record at or above
  // it and stays.
  d.Zones = {"ali.test", "bob.test", "new.test", "shop.bob.test"};
  keepAccountZones("ali", d);
  EXPECT_EQ(d.Zones, (std::vector<std::string>{"ali.test", "new.test"}));
  EXPECT_EQ(d.Warnings, (std::vector<std::string>{"bob.test belongs to bob, not to ali; the zone is left out",
                                                  "shop.bob.test belongs to bob, not to ali; the zone is left out"}));
}

// The elements below the home are tried from the left and the first with the shape of a domain is
// returned in lower case. In /home/u/-bad.example/ok.example the first is skipped for its leading
// hyphen and ok.example is taken; an underscore disqualifies as well. An empty result means that
// the path names no domain. The home "." goes with the relative paths of an FTP listing.
TEST(DomainFromPath, Table) {
  struct Case {
    std::string path, home, want;
  } cases[] = {
      {"/home/u/domains/Shop.Example.COM/public_html", "/home/u", "shop.example.com"},
      {"/home/u/public_html", "/home/u", ""},
      {"/home/u/.well.known/public_html", "/home/u", ""},  // the only dotted element begins with a dot
      {"/home/u/www/a-b.example/x.y", "/home/u", "a-b.example"},  // the first that qualifies
      {"/home/u/-bad.example/ok.example", "/home/u", "ok.example"},
      {"/home/u/bad_name.example", "/home/u", ""},
      {"/home/u/v1.2", "/home/u", "v1.2"},  // the shape has no rule for the last label
      {"/srv/web/example.org", "/home/u", "example.org"},  // outside the home: read whole
      {"/home/u", "/home/u", ""},
      {"public_html", ".", ""},
      {"domains/Site.Test/public_html", ".", "site.test"},
  };
  for (const Case& c : cases) EXPECT_EQ(domainFromPath(c.path, c.home), c.want) << c.path << " in " << c.home;
}

TEST(IsNestedRoot, Table) {
  const std::vector<std::string> roots = {"/home/u/public_html", " /home/u/site ", "", "/home/u/site2"};
  struct Case {
    std::string path;
    std::vector<std::string> roots;
    bool want;
  } cases[] = {
      {"/home/u/public_html/blog", roots, true},
      {"/home/u/public_html", roots, false},  // itself
      {"/home/u/site2", roots, false},        // the nesting needs the slash
      {"/home/u/site/x", roots, true},        // roots are trimmed
      {"/home/u/public_htmlx", roots, false},
      {"/other", {""}, false},
      {"public_html", {".", "public_html"}, true},  // "." holds every relative root
      {".", {".", "public_html"}, false},
      {"/abs", {"."}, false},
      {"/srv/www", {"/"}, true},
      {"../up", {"."}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(isNestedRoot(c.path, c.roots), c.want) << c.path;
}

// In the first listing INDEX.PHP marks public_html, as markers match in any case, and blog is
// dropped for lying inside it. trap/index.html/ ends in a slash and is a directory, so it marks
// nothing, and notes holds no marker. site is listed after site2 but comes first in the result,
// which is sorted.
TEST(FtpDocroots, Table) {
  struct Case {
    std::string listing;
    std::vector<std::string> want;
  } cases[] = {
      {"./\n./public_html/\n./public_html/INDEX.PHP\n./public_html/blog/index.html\n./site2/Index.Htm\n"
       "./site/wp-load.php\n./trap/index.html/\n./notes/readme.txt\n",
       {"public_html", "site", "site2"}},
      {"  ./a/index.php  \r\n\n./a/index.html\n./b//wp-config.php\n", {"a", "b"}},  // trimmed, repeats once
      {"./index.html\n./x/index.php\n", {"."}},      // the login directory holds the rest
      {"/srv/www/index.php\n/index.php\n", {"/"}},  // an absolute home
      {"./dir/\n./file.php\n", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ftpDocroots(c.listing), c.want) << c.listing;
}

// The four shapes are the define of DB_NAME, DB_DATABASE= at the start of a line, public $db = and
// a quoted dbname key with an arrow. A define keeps the blank in "Shop WP", whereas a DB_DATABASE
// value ends at the first blank, so 'a b' gives a. $dbprefix and a plain $dbname match none of
// them, and no match gives an empty string.
TEST(DatabaseFromConfig, FourPatternsInOrder) {
  struct Case {
    std::string line, want;
  } cases[] = {
      {"define('DB_NAME', 'shop_wp');", "shop_wp"},
      {"DEFINE ( \"db_name\" ,\"Shop WP\" );", "Shop WP"},
      {"define('DB_NAME', '');", ""},
      {"DB_DATABASE=crm", "crm"},
      {"  db_database = \"crm_live\"  # comment", "crm_live"},
      {"DB_DATABASE='a b'", "a"},
      {"export DB_DATABASE=crm", ""},  // the .env pattern holds from the line's start
      {"\tpublic $db = 'joomla_db';", "joomla_db"},
      {"public $dbprefix = 'jos_';", ""},
      {"'dbname' => 'magento2',", "magento2"},
      {"\"DBNAME\"=>\"m2\"", "m2"},
      // The WordPress pattern wins over a later one on the same line.
      {"define('DB_NAME','first'); $x = ['dbname' => 'second'];", "first"},
      {"DB_DATABASE=env_first 'dbname' => 'later'", "env_first"},
      {"$dbname = 'loose';", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(databaseFromConfig(c.line), c.want) << c.line;
}

TEST(FillDatabase, EnginesTablesRowsAndTheFallback) {
  // The numbers are chosen to tell the sources apart: the engine counts add up to 3 tables, while
  // the row map names only 2, a and b, with 3 + 4 = 7 rows. A table count of 2 therefore shows
  // that the fallback was used.
  const base::Result<countMap> engines = countMap{{"VIEW", 1}, {"InnoDB", 2}};
  const base::Result<countMap> rows = countMap{{"a", 3}, {"b", 4}};
  const base::Result<countMap> failed = base::Fail(base::Errorf("no"));
  const base::Result<countMap> none = countMap{};
  struct Case {
    std::string name;
    // References, so the cases share the four results above, which have to live until the loop is
    // done.
    const base::Result<countMap>& engines;
    const base::Result<countMap>& rows;
    // Allows the tables to be counted from the row map when no engine is known: 2 with it, 0
    // without. A query that succeeded but named no engine is treated like one that failed.
    bool fallback;
    std::vector<std::string> wantEngines;
    int64_t tables, rowSum;
  } cases[] = {
      {"both", engines, rows, true, {"InnoDB×2", "VIEW×1"}, 3, 7},
      {"engines failed, over SSH", failed, rows, true, {}, 2, 7},
      {"engines failed, degraded", failed, rows, false, {}, 0, 7},
      {"no engine named", none, rows, true, {}, 2, 7},
      {"rows failed", engines, failed, true, {"InnoDB×2", "VIEW×1"}, 3, 0},
      {"nothing", failed, failed, true, {}, 0, 0},
  };
  for (const Case& c : cases) {
    LiveDatabase db{.Name = "x"};
    fillDatabase(db, c.engines, c.rows, c.fallback);
    EXPECT_EQ(db.Engines, c.wantEngines) << c.name;
    EXPECT_EQ(db.Tables, c.tables) << c.name;
    EXPECT_EQ(db.Rows, c.rowSum) << c.name;
  }
}

TEST(DiscoverZones, GivenOrFromTheSites) {
  // Given names are trimmed, lower-cased, freed of a trailing dot, sorted and listed once; those
  // that are no domain, such as "single" without a dot, fall away. The sites' domains serve only
  // when nothing valid is left, which is why site.test is missing from the first result.
  struct Case {
    std::vector<std::string> zones;
    std::vector<std::string> want;
  } cases[] = {
      {{" Shop.Example.COM.", "bad_name.test", "shop.example.com", "b.test", "", ".", "single"},
       {"b.test", "shop.example.com"}},
      {{"bad_name.test", "-x.test"}, {"a.example", "site.test"}},  // none valid: the sites' domains
      {{}, {"a.example", "site.test"}},
  };
  for (const Case& c : cases) {
    LiveDiscovery d;
    // An empty domain, a repeat and the unnormalised "A.example." show that names taken from the
    // sites are cleaned in the same way as given ones.
    d.Sites = {{.Domain = "site.test"}, {.Domain = ""}, {.Domain = "A.example."}, {.Domain = "site.test"}};
    discoverZones(c.zones, d);
    EXPECT_EQ(d.Zones, c.want) << ::testing::PrintToString(c.zones);
  }
}

// Blanks around the number are allowed, but the rest must be a number to its end, so "12 KB" gives
// 0. A value one above the largest int64_t gives 0 too and is not clamped. A result of 0 alone
// thus does not tell a real zero from unreadable text.
TEST(Atoi64, Table) {
  for (auto [text, want] : {std::pair<std::string, int64_t>{" 42\n", 42}, {"-7", -7}, {"", 0}, {"12 KB", 0},
                            {"9223372036854775807", INT64_MAX}, {"9223372036854775808", 0}, {"x", 0}})
    EXPECT_EQ(atoi64(text), want) << text;
}

TEST(DiscoveryCommands, AsSent) {
  // A quote inside the path closes the quoted string, adds an escaped quote and opens it again, so
  // the shell sees one word. The final true keeps the exit status at zero when the last test finds
  // nothing.
  EXPECT_EQ(panelCommand("/home/o'k"),
            "[ -e '/home/o'\\''k'/public_html ] && echo cpanel; [ -e '/home/o'\\''k'/domains ] && echo directadmin; "
            "[ -e '/home/o'\\''k'/httpdocs ] && echo plesk; true");
  // The limit is one above the 60 roots that a discovery lists, so a 61st line reveals that there
  // were more.
  EXPECT_EQ(docrootsCommand("/home/u"),
            "find '/home/u' -maxdepth 4 \\( -name \"index.php\" -o -name \"index.html\" -o -name \"index.htm\" -o "
            "-name \"wp-config.php\" -o -name \"wp-load.php\" \\) -type f -printf '%h\\n' 2>/dev/null | sort -u | "
            "head -61");
  // Without deep, du stays on one file system and leaves mounted trees out of the bytes. The find
  // has no such limit, so files on a mount are counted either way.
  EXPECT_EQ(sizeCommand("/a b", false),
            "find '/a b' -type f 2>/dev/null | wc -l; du -sb --one-file-system '/a b' 2>/dev/null | cut -f1");
  EXPECT_EQ(sizeCommand("/a", true), "find '/a' -type f 2>/dev/null | wc -l; du -sb '/a' 2>/dev/null | cut -f1");
  EXPECT_EQ(appCommand("/s;x"),
            "[ -f '/s;x'/wp-config.php ] && echo wordpress; [ -f '/s;x'/artisan ] && echo laravel; "
            "[ -f '/s;x'/configuration.php ] && echo joomla; [ -f '/s;x'/app/etc/env.php ] && echo magento; true");
  // Single quotes keep $(x) as plain text for the remote shell. The pattern asks for $db followed
  // by blanks and an equals sign, so $dbprefix lines are not fetched.
  EXPECT_EQ(configSearchCommand("/home/$(x)"),
            "grep -rhE \"DB_NAME|DB_DATABASE|[$]db[[:space:]]*=|dbname\" '/home/$(x)' --include=wp-config.php "
            "--include=.env --include=configuration.php --include=env.php 2>/dev/null | head -200");
}

// Every root in one script, and its answer split back per root.
TEST(DiscoveryCommands, EveryRootInOneScript) {
  EXPECT_EQ(sitesCommand({"/a", "/b c"}, true), "echo '#size'; " + sizeCommand("/a", true) + "; echo '#app'; " +
                                                    appCommand("/a") + "; echo '#end'\necho '#size'; " +
                                                    sizeCommand("/b c", true) + "; echo '#app'; " + appCommand("/b c") +
                                                    "; echo '#end'\n");
  struct Case {
    std::string out;
    // A root is measured only if both numbers are readable and its #end arrived. "6 60 wordpress?"
    // keeps all that was read before the cut but still counts as not measured, whereas two real
    // zeros with a complete frame do count. Where several applications answer, the first line
    // wins, here wordpress over laravel.
    std::vector<std::string> want;  // "files bytes app" per root, "?" when not measured
  } cases[] = {
      {"#size\n3\n120\n#app\nwordpress\nlaravel\n#end\n#size\n  1\n9\n#app\n#end\n", {"3 120 wordpress", "1 9 "}},
      {"#size\n2\n#app\n#end\n#size\n4\n40\n#app\njoomla\n#end\n", {"2 0 ?", "4 40 joomla"}},  // du printed nothing
      {"#size\n5\n50\n#app\nmagento\n#end\n", {"5 50 magento", "0 0 ?"}},              // cut short
      {"#size\n5\n50\n#app\n#end\n#size\n6\n60\n#app\nwordpress\n", {"5 50 ", "6 60 wordpress?"}},  // cut in its app part
      {"#size\nfind: x\n60\n#app\n#end\n#size\n0\n0\n#app\n#end\n", {"0 60 ?", "0 0 "}},  // not a number
      {"", {"0 0 ?", "0 0 ?"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    // The number of roots is passed in, so even an empty answer gives one entry per root and the
    // entries stay matched to the roots by position.
    for (const siteFacts& f : parseSites(c.out, 2))
      got.push_back(std::to_string(f.files) + " " + std::to_string(f.bytes) + " " + f.app + (f.measured ? "" : "?"));
    EXPECT_EQ(got, c.want) << c.out;
  }
}

// A root whose answer did not come is said, with the session's failure: one
// line for all when none came, one per root otherwise.
TEST(DiscoveryCommands, UnmeasuredRootsAreSaid) {
  // A default siteFacts has measured unset, which is how the cases below write a root that got no
  // answer.
  const siteFacts ok{.files = 3, .bytes = 30, .app = "wordpress", .measured = true};
  struct Case {
    std::vector<siteFacts> facts;
    std::string failure;
    std::vector<std::string> notes, warnings;
  } cases[] = {
      {{ok, ok}, "", {"", ""}, {}},
      {{ok, {}}, "", {"", "not measured: its files, bytes and application are unknown"},
       {"the size and application of /home/u/b.test could not be read: the source's answer for it was incomplete"}},
      {{{}, {}}, "connection reset",
       {"not measured: its files, bytes and application are unknown",
        "not measured: its files, bytes and application are unknown"},
       {"the size and application of the 2 document roots could not be read: connection reset"}},
  };
  for (const Case& c : cases) {
    LiveDiscovery d;
    addMeasuredSites({"/home/u/a.test", "/home/u/b.test"}, c.facts, c.failure, "/home/u", d);
    ASSERT_EQ(d.Sites.size(), 2u);
    std::vector<std::string> notes;
    for (const LiveSite& s : d.Sites) notes.push_back(s.Note);
    EXPECT_EQ(notes, c.notes) << c.failure;
    EXPECT_EQ(d.Warnings, c.warnings) << c.failure;
    // The domain comes from the path, so it is known even where the measuring failed.
    EXPECT_EQ(d.Sites[0].Domain, "a.test");
  }
  // The facts may be shorter than the list of roots; a missing entry counts as unmeasured. With a
  // single root the warning names its path, although none at all was measured.
  LiveDiscovery one;
  addMeasuredSites({"/home/u/a.test"}, {}, "timed out", "/home/u", one);
  EXPECT_EQ(one.Warnings, std::vector<std::string>{"the size and application of /home/u/a.test could not be read: "
                                                   "timed out"});
}

// Having no credentials is not an error: the discovery succeeds and explains itself in warnings.
// The given zone is kept and counted in the log line, yet it does not count as something found on
// the source, so the last warning appears as well.
TEST(RunDiscovery, NoRoadButZones) {
  kelvra::testing::ScopedRoot root;
  auto m = CreateLiveMigration("web1");
  ASSERT_TRUE(m) << m.error().Message();
  liveCredentials none;
  std::vector<std::string> lines;
  auto d = discoverWithLog(*m, none, "", {"Example.ORG."}, false, &lines);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->Method, "degraded");
  EXPECT_EQ(d->Panel, "");  // no FTP login
  EXPECT_EQ(d->Home, "");
  EXPECT_EQ(d->Zones, std::vector<std::string>{"example.org"});
  EXPECT_EQ(d->Warnings,
            (std::vector<std::string>{
                "there is no shell on this source, so the inventory is what FTP, IMAP and the database port show. "
                "Sizes are approximate and nothing outside the FTP login's own directory can be seen.",
                "no database credentials were given, so no database will migrate. Add MySQL-over-TCP credentials if "
                "the source has any.",
                "nothing was found on the source. Check the login lands in the right home directory, or name one "
                "with --home"}));
  // The last entry is tied to the degraded method and not to an FTP login, since none was given
  // here.
  EXPECT_EQ(d->Unsupported,
            (std::vector<std::string>{
                "cron jobs — read them off the source and recreate them here",
                "mail filters and forwarders — the messages migrate, the rules do not",
                "extra FTP logins — recreate them on the destination account",
                "PostgreSQL, Mailman lists and raw webserver configuration",
                "passwords — every account, mailbox and database gets a new one here",
                "file ownership and permissions from the source — the FTP path has none, so modes are normalised to "
                "755/644 here"}));
  EXPECT_EQ(lines, std::vector<std::string>{"discovery (degraded): 0 site(s), 0 database(s), 0 mailbox(es), 1 zone(s)"});
  EXPECT_FALSE(d->At.empty());
}

}  // namespace
}  // namespace kelvra::livemig
