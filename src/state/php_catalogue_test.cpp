// The PHP series table, the extension catalogue and the PHP policy.
#include <gtest/gtest.h>

#include "base/paths.hpp"
#include "state/php_extensions.hpp"
#include "state/php_policy.hpp"
#include "state/phpseries.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::state {
namespace {

// Midnight UTC at the start of the day. The parse result is dereferenced unchecked, so the text
// must be a valid YYYY-MM-DD.
base::Time day(const char* d) { return *base::ParseRFC3339(std::string(d) + "T00:00:00Z"); }

// An empty file is enough for the registry, which looks at names and existence and never runs a
// binary.
void touch(const std::string& p) { testing::WriteFile(paths::At(p), ""); }

// Spellings with a prefix, a space or a patch number all reduce to one series. "8" has no minor
// part and "9.0" has no row, so both keep their text as the ID and find nothing.
TEST(PHPSeries, SeriesIDAndLookup) {
  struct Case {
    const char* in;
    const char* id;
    bool found;
  } cases[] = {{"84", "8.4", true},   {"8.4", "8.4", true}, {"php8.4", "8.4", true}, {"PHP 8.4", "8.4", true},
               {"8.4.27", "8.4", true}, {"8", "8", false},   {"", "", false},        {"9.0", "9.0", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(PHPSeriesID(c.in), c.id);
    auto row = PHPSeriesFor(c.in);
    EXPECT_EQ(row.has_value(), c.found);
    // Each case that is found spells 8.4, so one expected key serves them all.
    if (c.found) { EXPECT_EQ(row->ID, "84"); }
  }
  // Fatal on a mismatch, so front() and back() are not reached on an empty table. The rows run
  // from the newest series to the oldest.
  ASSERT_EQ(PHPSeriesTable().size(), 12u);
  EXPECT_EQ(PHPSeriesTable().front().Dot, "8.5");
  EXPECT_EQ(PHPSeriesTable().back().Final, "5.6.40");

  // A series without a row still gets a usable spec. It has no end date, so it counts as supported
  // on the day tested and its notice may be dismissed.
  PHPSeriesSpec made = PHPSeriesSpecOf("9.0");
  EXPECT_EQ(made.Dot, "9.0");
  EXPECT_EQ(made.ID, "90");
  EXPECT_EQ(made.Coverage, kPHPUpstream);
  EXPECT_EQ(made.SecurityUntil, "");
  base::Time now = day("2026-12-14");
  EXPECT_EQ(PHPSeriesSupport(now, made), "supported");
  EXPECT_TRUE(PHPSeriesDismissible(now, made));
  // This call takes no day, so the picks are ones that time does not change: 9.0 has no end date
  // and 5.6 ended in 2018.
  EXPECT_EQ(PHPSupportLabel("9.0"), "supported");
  EXPECT_EQ(PHPSupportLabel("5.6"), "eol");
}

// The day is an argument, so the outcome does not hang on the machine's clock. An end date is
// exclusive: 8.4, with fixes until 2026-12-31, is already security-only at the start of that day.
TEST(PHPSeries, StatesAtFixedDays) {
  struct Case {
    const char* when;
    const char* series;
    const char* support;
    bool dismissible;
    const char* coverage;
    const char* note;
  } cases[] = {
      {"2026-12-14", "8.5", "supported", true, "PHP project",
       "PHP 8.5 is fully supported: fixes until 2027-12-31, security fixes until 2029-12-31"},
      {"2026-12-14", "8.4", "supported", true, "PHP project",
       "PHP 8.4 is fully supported: fixes until 2026-12-31, security fixes until 2028-12-31"},
      {"2026-12-14", "8.3", "security-only", true, "PHP project", "PHP 8.3 receives security fixes only until 2027-12-31"},
      {"2026-12-14", "8.2", "security-only", true, "PHP project", "PHP 8.2 receives security fixes only until 2026-12-31"},
      {"2026-12-14", "8.1", "end-of-life", false, "",
       "PHP 8.1 reached its end of life on 2025-12-31 — it receives no security fixes"},
      {"2026-12-14", "5.6", "end-of-life", false, "",
       "PHP 5.6 reached its end of life on 2018-12-31 — it receives no security fixes"},
      // 8.4's active support ends at midnight UTC of 2026-12-31.
      {"2026-12-31", "8.4", "security-only", true, "PHP project", "PHP 8.4 receives security fixes only until 2028-12-31"},
      {"2026-12-31", "8.2", "end-of-life", false, "",
       "PHP 8.2 reached its end of life on 2026-12-31 — it receives no security fixes"},
      {"2027-01-01", "8.2", "end-of-life", false, "",
       "PHP 8.2 reached its end of life on 2026-12-31 — it receives no security fixes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.when) + " " + c.series);
    base::Time now = day(c.when);
    PHPSeriesSpec s = PHPSeriesSpecOf(c.series);
    std::string support = PHPSeriesSupport(now, s);
    EXPECT_EQ(support, c.support);
    EXPECT_EQ(PHPSeriesDismissible(now, s), c.dismissible);
    // Coverage is worked out from the support state found above, so the same series loses its "PHP
    // project" coverage once it reaches end of life: 8.2 has it on 2026-12-14 and not on
    // 2026-12-31.
    EXPECT_EQ(PHPSeriesCoverage(s, support), c.coverage);
    EXPECT_EQ(PHPSeriesNote(now, s), c.note);
    // Reaching end of life does not withdraw a series; even 5.6 stays on offer.
    EXPECT_EQ(PHPSeriesOffer(now, s), "offered");
  }
  // One second before midnight the old state still holds.
  EXPECT_EQ(PHPSeriesSupport(day("2026-12-31").Add(base::Duration::Seconds(-1)), PHPSeriesSpecOf("84")), "supported");
}

TEST(PHPSeries, WithdrawnAndVendorCoverage) {
  // A copy of the row, so the edits below leave the shared table as it was for other tests.
  PHPSeriesSpec s = *PHPSeriesFor("8.4");
  s.Withdrawn = "2026-06-01";
  // The withdrawal day itself counts as withdrawn: offered on 05-31, removed on 06-01.
  EXPECT_EQ(PHPSeriesOffer(day("2026-05-31"), s), "offered");
  EXPECT_EQ(PHPSeriesOffer(day("2026-06-01"), s), "removed");
  // Withdrawal outranks the support dates in the note: on this day 8.4 would otherwise read as
  // fully supported.
  EXPECT_EQ(PHPSeriesNote(day("2026-12-14"), s),
            "PHP 8.4 is no longer offered (withdrawn 2026-06-01) — it receives no security fixes");
  // A withdrawal day that cannot be read withdraws nothing, however late the day asked about.
  s.Withdrawn = "not a day";
  EXPECT_EQ(PHPSeriesOffer(day("2030-01-01"), s), "offered");

  // A vendor's coverage outlives the PHP project's. 7.4 is past its end of life, yet its notice
  // may be dismissed and names the vendor, whereas 8.1 without such coverage cannot be dismissed.
  PHPSeriesSpec old = *PHPSeriesFor("7.4");
  old.Coverage = "Example LTS";
  EXPECT_TRUE(PHPSeriesDismissible(day("2026-12-14"), old));
  EXPECT_EQ(PHPSeriesNote(day("2026-12-14"), old),
            "PHP 7.4 reached its end of life on 2022-11-28 — security fixes come from Example LTS");
}

TEST(PHPExtensions, CatalogueZendAndDefaults) {
  ASSERT_EQ(PHPExtensionCatalogue().size(), 14u);
  // The check ignores case and surrounding blanks, and accepts names that begin with zend_.
  for (const char* name : {"OPcache", "xdebug", "zend_test", " Zend_Other "}) EXPECT_TRUE(PHPExtensionIsZend(name)) << name;
  for (const char* name : {"redis", "sodium"}) EXPECT_FALSE(PHPExtensionIsZend(name)) << name;
  const std::vector<std::string> all = {"apcu",  "gmp",      "igbinary", "imagick", "imap",  "ldap", "memcached",
                                        "mongodb", "msgpack", "opcache",  "redis",   "tidy", "yaml"};
  // Thirteen names against fourteen catalogue entries: being in the catalogue does not by itself
  // make an extension a default.
  EXPECT_EQ(CatalogueDefaultExtensions(), all);

  // From here on paths resolve under the test's own root, so PHP builds on the machine running the
  // test do not count.
  testing::ScopedRoot root;
  EXPECT_EQ(DefaultPHPExtensions(), all);  // no build at all
  touch("/opt/kelvra/php/84/sbin/php-fpm");
  // Creates the extension directory with nothing in it that matches *.so. The build then offers no
  // extensions, and the defaults stay the full list instead of shrinking to none.
  touch("/opt/kelvra/php/84/lib/php/extensions/no-debug-non-zts-20240924/README");
  EXPECT_EQ(DefaultPHPExtensions(), all);  // a build that offers none
  touch("/opt/kelvra/php/84/lib/php/extensions/no-debug-non-zts-20240924/opcache.so");
  touch("/opt/kelvra/php/84/lib/php/extensions/no-debug-non-zts-20240924/sodium.so");
  // A second build under the other provider, with a capital in its file name, to show that both
  // providers are read and names are lower-cased.
  touch("/opt/kelvra/lsphp/83/bin/lsphp");
  touch("/opt/kelvra/lsphp/83/lib/php/extensions/no-debug-non-zts-20230831/Redis.so");
  // The union over both builds, sorted and without regard to which build has what.
  EXPECT_EQ(PHPBuildExtensionsAll(), (std::vector<std::string>{"opcache", "redis", "sodium"}));
  // The defaults narrowed to what some build offers: sodium is built but is no default, and apcu
  // is a default but not built.
  EXPECT_EQ(DefaultPHPExtensions(), (std::vector<std::string>{"opcache", "redis"}));
}

TEST(PHPRegistry, TheDistributionsOwnSeries) {
  testing::ScopedRoot root;
  touch("/usr/sbin/php-fpm8.2");
  auto reg = PHPRegistryFor("fpm");
  // Checked before the lookups because operator[] on a map would insert an empty entry for a
  // missing key.
  ASSERT_EQ(reg.count("82"), 1u);
  EXPECT_EQ(reg["82"].Dot, "8.2");
  EXPECT_EQ(reg["82"].Package, "php8.2-fpm");
  EXPECT_EQ(reg["82"].ServiceType, "notify");
  // In PHP's scan path an empty element stands for the compiled-in directory, so the leading colon
  // keeps the distribution's ini files and adds the pool's after them.
  EXPECT_EQ(PHPScanDirFor("82", "alice", reg["82"]), ":/etc/kelvra/php/82/alice.d");
  // The distribution's binary stays in place, so both builds now compete for key "82" and the
  // node's must win.
  touch("/opt/kelvra/php/82/sbin/php-fpm");
  // The registry is read anew, since the map fetched earlier does not follow the file system.
  auto product = PHPRegistryFor("fpm")["82"];
  EXPECT_EQ(product.Package, "kelvra-php82");
  // A node build names its conf.d outright. The dots in the pool name go into the path unchanged.
  EXPECT_EQ(PHPScanDirFor("82", "alice.a.example", product),
            "/opt/kelvra/php/82/etc/conf.d:/etc/kelvra/php/82/alice.a.example.d");
}

// Suffixes are powers of 1024 in either case: 512M is 512 * 1048576 = 536870912. An unknown suffix
// stays in the text that is parsed, so "8191P" is quoted whole, while "1.5G" loses its G first and
// is quoted as "1.5". Overflow has two messages: 9223372036854775807K parses and then fails on
// multiplying, 9223372036854775808 fails in the parse.
TEST(PHPPolicy, ParsePHPSize) {
  struct Case {
    const char* in;
    int64_t bytes;
    const char* err;
  } cases[] = {
      {"512M", 536870912, nullptr},
      {"600", 600, nullptr},
      {" 2g ", 2147483648, nullptr},
      {"1k", 1024, nullptr},
      {"-1", -1, nullptr},
      {"8191P", 0, "strconv.ParseInt: parsing \"8191P\": invalid syntax"},
      {"1.5G", 0, "strconv.ParseInt: parsing \"1.5\": invalid syntax"},
      {"256MB", 0, "strconv.ParseInt: parsing \"256MB\": invalid syntax"},
      {"", 0, "empty"},
      {"  ", 0, "empty"},
      {"9223372036854775807", 9223372036854775807, nullptr},
      {"9223372036854775807K", 0, "9223372036854775807K is beyond the largest size PHP reads"},
      {"-9223372036854775807G", 0, "-9223372036854775807G is beyond the largest size PHP reads"},
      {"9223372036854775808", 0, "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ParsePHPSize(c.in);
    if (c.err) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.err);
    } else {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(*r, c.bytes);
    }
  }
}

// The cap is inclusive, so 512M passes and 513M does not; -1 means no limit to PHP and is
// therefore over any cap. Directive names must match in case, while On and Off need not. Quotes
// and newlines are refused whatever the directive, because a newline could start a second setting,
// as in the memory_limit=9G case.
TEST(PHPPolicy, CheckTexts) {
  PHPPolicy p = DefaultPHPPolicy();
  ASSERT_EQ(p.Directives.size(), 11u);
  const std::string allowed =
      "display_errors, error_reporting, max_execution_time, max_input_vars, memory_limit, "
      "opcache.max_accelerated_files, opcache.memory_consumption, post_max_size, session.save_handler, "
      "session.save_path, upload_max_filesize";
  struct Case {
    const char* name;
    const char* value;
    const char* err;  // nullptr: allowed
  } cases[] = {
      {"memory_limit", "512M", nullptr},
      {"memory_limit", "512m", nullptr},
      {"memory_limit", "0", nullptr},
      {"memory_limit", "513M", "memory_limit is capped at 512M by the node's PHP policy (asked for 513M)"},
      {"memory_limit", "1G", "memory_limit is capped at 512M by the node's PHP policy (asked for 1G)"},
      {"memory_limit", "-1", "memory_limit is capped at 512M by the node's PHP policy (asked for -1)"},
      {"memory_limit", "256MB", "memory_limit takes a number or a size like 256M, not \"256MB\""},
      {"memory_limit", "9223372036854775807K",
       "memory_limit takes a number or a size like 256M, not \"9223372036854775807K\""},
      {"Memory_Limit", "128M",
       "php.ini directive \"Memory_Limit\" is not one an account may override on this node (allowed: "
       "display_errors, error_reporting, max_execution_time, max_input_vars, memory_limit, "
       "opcache.max_accelerated_files, opcache.memory_consumption, post_max_size, session.save_handler, "
       "session.save_path, upload_max_filesize — an administrator widens the list in /etc/kelvra/php-policy.yaml)"},
      {"display_errors", "on", nullptr},
      {"display_errors", "yes", "display_errors accepts On or Off by the node's PHP policy, not \"yes\""},
      {"error_reporting", "e_all & ~e_notice", nullptr},
      {"session.save_path", "tcp://127.0.0.1:6379", nullptr},
      {"session.save_path", "/home/alice/tmp",
       "session.save_path must start with tcp:// or redis:// or unix:// on this node (\"/home/alice/tmp\" does not) — "
       "a filesystem path is rendered from the account's own home and is not one an account may set"},
      {"session.save_path", "tcp://x'y", "value for session.save_path must not contain quotes or newlines"},
      {"memory_limit", "1M\nmemory_limit=9G", "value for memory_limit must not contain quotes or newlines"},
      {"memory_limit", "\"1M\"", "value for memory_limit must not contain quotes or newlines"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    PHPCheck r = p.Check(c.name, c.value);
    if (c.err) {
      ASSERT_TRUE(r.err);
      EXPECT_EQ(r.err.Message(), c.err);
    } else {
      EXPECT_FALSE(r.err) << r.err.Message();
    }
  }
  // The matching directive comes back with the verdict; an unknown name gets a blank one.
  EXPECT_EQ(p.Check("memory_limit", "1M").directive.Max, "512M");
  EXPECT_EQ(p.Check("nope", "1").directive.Scope, "");
  // Joins the names with a separator before each but the first, which pins their sorted order as
  // well as the set.
  EXPECT_EQ(allowed, [&] {
    std::string s;
    for (auto& n : p.DirectiveNames()) s += (s.empty() ? "" : ", ") + n;
    return s;
  }());

  // 1M is under the default cap, but a maximum that cannot be read refuses the value instead of
  // letting it through.
  p.Directives["memory_limit"].Max = "lots";
  EXPECT_EQ(p.Check("memory_limit", "1M").err.Message(), "policy for memory_limit has an unreadable max \"lots\"");
  EXPECT_TRUE(p.AllowsExtension("ReDiS"));
  EXPECT_FALSE(p.AllowsExtension("xdebug"));
}

TEST(PHPPolicy, LoadSaveAndTheNodeDefault) {
  testing::ScopedRoot root;
  touch("/opt/kelvra/php/84/sbin/php-fpm");
  touch("/opt/kelvra/php/84/lib/php/extensions/no-debug-non-zts-20240924/opcache.so");
  touch("/opt/kelvra/php/84/lib/php/extensions/no-debug-non-zts-20240924/redis.so");
  // No policy file exists yet, so this gives the defaults, with the extensions cut to the two the
  // build above offers.
  auto p = LoadPHPPolicy();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Directives.size(), 11u);
  EXPECT_EQ(p->Extensions, (std::vector<std::string>{"opcache", "redis"}));
  EXPECT_EQ(testing::ReadFile(paths::At("/etc/kelvra/php-policy.yaml")), "");  // nothing written

  p->Directives["memory_limit"].Max = "1G";
  ASSERT_TRUE(p->Save());
  std::string text = testing::ReadFile(paths::At("/etc/kelvra/php-policy.yaml"));
  // Matches a fragment with its exact indentation, so the layout of the written YAML is pinned
  // without fixing the other directives.
  EXPECT_NE(text.find("    memory_limit:\n        scope: request\n        max: 1G\n"), std::string::npos) << text;
  EXPECT_NE(text.find("    display_errors:\n        scope: request\n        values:\n"), std::string::npos) << text;
  auto back = LoadPHPPolicy();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Directives.at("memory_limit").Max, "1G");
  // Lists and notes must survive the round trip too, not just the value that was changed.
  EXPECT_EQ(back->Directives.at("session.save_path").Prefixes, p->Directives.at("session.save_path").Prefixes);
  EXPECT_EQ(back->Directives.at("opcache.memory_consumption").Note, "megabytes of shared memory, per account pool");
  EXPECT_EQ(back->Extensions, p->Extensions);

  // A file that holds an empty map is taken at its word: no directives and no extensions, unlike a
  // missing file, which gives the defaults.
  testing::WriteFile(paths::At("/etc/kelvra/php-policy.yaml"), "{}\n");
  auto empty = LoadPHPPolicy();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Directives.empty());
  EXPECT_TRUE(empty->Extensions.empty());
  // With nothing listed nothing may be overridden, not even a value the default policy accepts.
  EXPECT_TRUE(empty->Check("memory_limit", "1M").err);

  // The unclosed list is a YAML syntax error; loading fails and does not fall back to the
  // defaults.
  testing::WriteFile(paths::At("/etc/kelvra/php-policy.yaml"), "directives: [\n");
  EXPECT_FALSE(LoadPHPPolicy());
}

}  // namespace
}  // namespace kelvra::state
