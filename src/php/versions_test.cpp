// PHP series operations in a temporary root: product builds laid out as
// directories with an executable, sites and the installation registry as
// files. apt cannot be isolated from this machine's package database here,
// so php.add and php.remove run against a scripted apt-get, apt-mark and
// dpkg-query on the front of PATH that record their arguments and lay out
// (or take away) the build as the package would.
#include "php/versions.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "apps/fixture_testing.hpp"
#include "base/paths.hpp"
#include "opreg/failure.hpp"
#include "php/app_range.hpp"
#include "sys/run.hpp"
#include "testsupport/failure_text.hpp"
#include "lifecycle/reconcile_testing.hpp"
#include "testsupport/testsupport.hpp"
#include "update/packages.hpp"

namespace kelvra::php {
namespace {

using kelvra::testing::failureOrPlain;

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// Support states depend on the date, so the expected tables hold for this instant: on 1 June 2026
// the list shows 7.4 as EOL, 8.3 as security and 8.4 as supported. The literal parses, so the
// dereference has a value.
base::Time fixedNow() { return *base::ParseRFC3339("2026-06-01T12:00:00Z"); }

// Tests on this fixture start from an nginx node whose default series is 84 and lay out builds,
// sites and installations with the helpers below. Operations get ctx_, whose log and warning lines
// are collected in logs_ and warns_ so that a test can check what the operator is told.
class PHPVersions : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock is set outside the fixture object and would outlast it, which is why TearDown
    // passes null.
    SetClockForTesting(fixedNow);
    testing::FillReconcileSteps();
    node("webserver: nginx\ndefault_php: \"84\"\n");
    ctx_.Log = [this](const std::string& l) { logs_.push_back(l); };
    ctx_.Warn = [this](const std::string& l) { warns_.push_back(l); };
  }
  void TearDown() override { SetClockForTesting(nullptr); }

  // Writes the whole node record, so a second call replaces the first; ListText uses this to move
  // the same root from nginx to litespeed.
  void node(const std::string& yaml) {
    testing::WriteFile(paths::At("/etc/kelvra/node.yaml"), "hostname: web1.example\nroles: [web]\n" + yaml);
  }
  // The two SAPIs have separate trees and executables: key 84 gives
  // /opt/kelvra/php/84/sbin/php-fpm, while 83 with kind lsphp gives
  // /opt/kelvra/lsphp/83/bin/lsphp.
  void build(const std::string& key, const std::string& kind = "php") {
    const std::string bin = kind == "php" ? "/sbin/php-fpm" : "/bin/lsphp";
    const std::string path = paths::At("/opt/kelvra/" + kind + "/" + key + bin);
    testing::WriteFile(path, "#!/bin/sh\n");
    ::chmod(path.c_str(), 0755);
  }
  // `php` is the stored key, such as 83, not the dotted form; the quotes keep it a string in YAML,
  // where a bare 83 is a number.
  void site(const std::string& name, const std::string& php) {
    testing::WriteFile(paths::At("/etc/kelvra/domains/" + name + ".yaml"),
                       "name: " + name + "\naccount: bob\nphp: \"" + php + "\"\nssl: false\ncreated_at: \"2026-01-01T00:00:00Z\"\n");
  }
  void installations(const std::string& json) {
    testing::WriteFile(paths::At("/var/lib/kelvra/apps/registry.json"), json);
  }

  testing::ScopedRoot root_;
  opreg::Ctx ctx_;
  Lines logs_, warns_;
};

TEST_F(PHPVersions, ListText) {
  // A node without builds is no error: the list is empty and its text is the heading alone, with
  // no final newline.
  auto empty = phpList();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Text(), "PHP versions:");

  // The builds are created as 84, 74, 83 and expected as 74, 83, 84, so the order must come from
  // the listing.
  for (const char* k : {"84", "74", "83"}) build(k);
  auto list = phpList();
  ASSERT_TRUE(list);
  // The status column is 20 characters wide, the length of "EOL - migration only", so the 8.3 row
  // ends in 12 spaces after "security". The closing note belongs to the 7.4 row.
  EXPECT_EQ(list->Text(),
            "PHP versions:\n"
            "  74   PHP 7.4   kelvra  EOL - migration only\n"
            "  83   PHP 8.3   kelvra  security            \n"
            "  84   PHP 8.4   kelvra  supported            (default)\n"
            "\n"
            "EOL versions receive no upstream security fixes. Use them only to\n"
            "keep migrated sites running, and move those sites to 8.4 or newer.");
  EXPECT_EQ(base::ToJSON(list->Views[2]),
            R"({"version":"84","dot":"8.4","source":"kelvra","status":"supported","default":true,"sapi":"fpm",)"
            R"("package":"kelvra-php84","eol":"2028-12-31","coverage":"PHP project","dismissible":true})");

  // The FPM builds of 74, 83 and 84 stay on disk, yet under litespeed just the lsphp build of 83
  // may be listed. No row is marked default because 84 has no lsphp build, and without an EOL row
  // the closing note is gone too.
  node("webserver: litespeed\ndefault_php: \"84\"\n");
  build("83", "lsphp");
  list = phpList();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->Text(),
            "PHP versions (lsphp SAPI, for the litespeed provider):\n"
            "  83   PHP 8.3   kelvra  security            ");
  EXPECT_EQ(list->Views[0].SAPI, "lsphp");
}

TEST_F(PHPVersions, SetStoresTheKeyOfAnySpelling) {
  build("84");
  build("83");
  site("shop.example", "83");
  for (const char* spelling : {"8.4", "84", "php8.4"}) {
    // Puts the site back on 83 before each spelling; otherwise the 84 stored by the previous round
    // would hide a switch that stored nothing.
    site("shop.example", "83");
    auto v = phpSet(ctx_, {.Domain = "shop.example", .Version = spelling});
    ASSERT_TRUE(v) << v.error().Message();
    // The returned view shows the dotted form while the site's file holds the key, so both are
    // checked.
    EXPECT_EQ(v->PHP, "8.4");
    EXPECT_EQ(state::LoadDomain("shop.example")->PHP, "84") << spelling;
  }
  EXPECT_EQ(logs_.back(), "shop.example now runs on PHP 8.4");

  // There is no 8.1 build. The message repeats the version as typed, but the suggested command and
  // package use the key, 81.
  auto missing = phpSet(ctx_, {.Domain = "shop.example", .Version = "8.1"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(failureOrPlain(missing.error()),
            "php_not_installed/version: PHP version \"8.1\" is not installed with the fpm SAPI, which the nginx "
            "provider needs (kelvctl php add 81 installs kelvra-php81)");
  EXPECT_EQ(state::LoadDomain("shop.example")->PHP, "84");
}

TEST_F(PHPVersions, ApplicationRangesRefuseOrWarn) {
  build("84");
  build("83");
  build("74");
  site("shop.example", "83");
  // Shopware stops at 83 and Legacy CRM accepts 74 alone, so 84 is outside both ranges; Anything
  // has no bounds and must not block.
  apps::testing::UseRecipes({apps::testing::Fixture({.Slug = "shopware", .Name = "Shopware", .MaxPHP = "83"}),
                             apps::testing::Fixture({.Slug = "legacy", .Name = "Legacy CRM", .MinPHP = "74", .MaxPHP = "74"}),
                             apps::testing::Fixture({.Slug = "anything", .Name = "Anything"})});
  // Two edge cases ride along: the domain in a1 differs from the site's name in letter case and
  // must still match, and a3 names an application without a recipe, which must not block or fail
  // the switch.
  installations(R"({"apps": {"a1": {"app": "shopware", "domain": "Shop.Example"},
                             "a2": {"app": "anything", "domain": "shop.example"},
                             "a3": {"app": "gone", "domain": "shop.example"}}})");

  auto one = phpSet(ctx_, {.Domain = "shop.example", .Version = "84"});
  ASSERT_FALSE(one);
  // Of the installed 84, 83 and 74, the last two are within Shopware's limit, and the message
  // offers them newest first.
  EXPECT_EQ(failureOrPlain(one.error()),
            "php_app_range/version: shop.example would be served with PHP 8.4, which the application installed on "
            "it does not support: Shopware supports PHP 8.3 or older. This server carries PHP 8.3, 7.4, which it "
            "does support. Update the application first, or move it anyway with --force");
  EXPECT_EQ(state::LoadDomain("shop.example")->PHP, "83");

  // With both applications on the site the offer shrinks to the common part: 83 suits Shopware but
  // not Legacy CRM, which leaves 74.
  installations(R"({"apps": {"a1": {"app": "shopware", "domain": "shop.example"},
                             "a2": {"app": "legacy", "domain": "shop.example", "path": "crm"}}})");
  auto two = phpSet(ctx_, {.Domain = "shop.example", .Version = "8.4"});
  ASSERT_FALSE(two);
  EXPECT_EQ(failureOrPlain(two.error()),
            "php_app_range/version: shop.example would be served with PHP 8.4, which the applications installed on "
            "it do not support: Legacy CRM in crm supports PHP 7.4 \u2013 7.4; Shopware supports PHP 8.3 or older. "
            "This server carries PHP 7.4, which they all support. Update the application first, or move it anyway "
            "with --force");

  // Force turns the same finding into one warning and stores the series. The count of one also
  // shows that the two refusals above gave no warning.
  auto forced = phpSet(ctx_, {.Domain = "shop.example", .Version = "84", .Force = true});
  ASSERT_TRUE(forced);
  ASSERT_EQ(warns_.size(), 1u);
  EXPECT_TRUE(warns_[0].starts_with("--force: shop.example would be served with PHP 8.4, which the applications"));
  EXPECT_EQ(state::LoadDomain("shop.example")->PHP, "84");
}

TEST(PHPAppRange, RangesAndSeries) {
  testing::ScopedRoot root;
  struct Case {
    std::string min, max, text;
  } texts[] = {{"81", "84", "8.1 \u2013 8.4"}, {"74", "", "7.4 or newer"}, {"", "84", "8.4 or older"}, {"", "", "any"}};
  // Keys go in and dotted series come out; an empty bound is open on that side, and two empty
  // bounds read as "any".
  for (const Case& c : texts) EXPECT_EQ(phpRangeText(c.min, c.max), c.text);

  testing::WriteFile(paths::At("/etc/kelvra/node.yaml"), "hostname: h\nroles: [web]\nwebserver: nginx\n");
  // These are the series the refusals below can offer. 73 lies under Newish's minimum of 74, 85
  // lies over Capped's maximum of 84, and 74 suits both.
  for (const char* k : {"73", "74", "85"}) testing::WriteFile(paths::At(std::string("/opt/kelvra/php/") + k + "/sbin/php-fpm"), "");
  apps::testing::UseRecipes({apps::testing::Fixture({.Slug = "newish", .Name = "Newish", .MinPHP = "74"}),
                             apps::testing::Fixture({.Slug = "capped", .Name = "Capped", .MaxPHP = "84"})});
  testing::WriteFile(paths::At("/var/lib/kelvra/apps/registry.json"),
                     R"({"apps": {"x2": {"app": "newish", "domain": "a.example", "path": "sub"},
                                  "x1": {"app": "newish", "domain": "A.example"},
                                  "x3": {"app": "capped", "domain": "a.example"}}})");
  // For 73 both Newish installations block, the one at the site's root before the one in sub,
  // although the registry lists them the other way round. A malformed or empty key has no blockers
  // and is not an error.
  struct Block {
    std::string key;
    std::vector<std::string> apps;  // app:path of each block
  } blocks[] = {{"73", {"newish:", "newish:sub"}}, {"74", {}}, {"85", {"capped:"}}, {"8x", {}}, {"", {}}};
  for (const Block& b : blocks) {
    auto got = phpAppRangeBlockers("a.example", b.key);
    ASSERT_TRUE(got);
    std::vector<std::string> names;
    for (const PHPAppRangeBlock& x : *got) names.push_back(x.App + ":" + x.Path);
    EXPECT_EQ(names, b.apps) << b.key;
  }
  // Both blockers need 74 or newer, so of 73, 74 and 85 the last two remain, newest first.
  auto both = phpAppRangeBlockers("a.example", "73");
  EXPECT_EQ(phpSeriesAllOf(*both), (std::vector<std::string>{"8.5", "7.4"}));
  // Adding Capped, which stops at 84, rules out 85 as well; a series must suit every block in the
  // list.
  both->push_back(phpAppRangeBlockers("a.example", "85")->front());
  EXPECT_EQ(phpSeriesAllOf(*both), (std::vector<std::string>{"7.4"}));
  // The block is written by hand, so the text is tested apart from the registry: a minimum of 80
  // leaves 85 as the one series to offer.
  auto refusal = phpAppRangeRefusal("a.example", "73", {{"x", "X", "", "80", "", "8.0 or newer"}});
  EXPECT_EQ(refusal, "a.example would be served with PHP 7.3, which the application installed on it does not "
                     "support: X supports PHP 8.0 or newer. This server carries PHP 8.5, which it does support. "
                     "Update the application first, or move it anyway with --force");
  // A minimum of 90 is above every build laid out here, so the sentence offering a series gives
  // way to one saying that none suits.
  refusal = phpAppRangeRefusal("a.example", "85", {{"x", "X", "", "90", "", "9.0 or newer"}});
  EXPECT_NE(refusal.find(". No series this server carries suits every application on the site. Update"),
            std::string::npos)
      << refusal;
  state::Domain d;
  d.Name = "a.example";
  d.Account = "bob";
  // Spaces and slashes around the path are trimmed, and a lone slash means the site's public_html
  // itself.
  EXPECT_EQ(apps::appDirFor(d, " /shop/ "), "/home/bob/domains/a.example/public_html/shop");
  EXPECT_EQ(apps::appDirFor(d, "/"), "/home/bob/domains/a.example/public_html");
  // An unreadable registry is the caller's error.
  testing::WriteFile(paths::At("/var/lib/kelvra/apps/registry.json"), "{not json");
  EXPECT_FALSE(phpAppRangeBlockers("a.example", "73"));
}

// apt-get, apt-mark and dpkg-query as the product's package would meet
// them: install lays out the build, remove takes it away.
constexpr const char* kApt = R"(#!/bin/sh
printf '%s\n' "$(basename $0) $*" >> "$KELVRA_TEST_ROOT/apt.log"
case "$(basename $0) $*" in
  *" install -y -qq kelvra-php"*) k=${6#kelvra-php}; mkdir -p "$KELVRA_TEST_ROOT/opt/kelvra/php/$k/sbin";
                                 : > "$KELVRA_TEST_ROOT/opt/kelvra/php/$k/sbin/php-fpm" ;;
  *" remove -y -qq kelvra-php"*) k=${6#kelvra-php}; rm -rf "$KELVRA_TEST_ROOT/opt/kelvra/php/$k" ;;
  "dpkg-query -W -f "*" kelvra-*") printf 'kelvra-php83\tinstall ok installed\nkelvra-php84\thold ok installed\n' ;;
  "apt-mark showhold") echo kelvra-php84 ;;
esac
exit 0
)";

// Follows one series through refusal of bad keys, installation, refusal while in use, and removal.
// The order matters: the build that phpAdd leaves behind is the one phpRemove later takes away.
TEST_F(PHPVersions, AddAndRemoveThroughApt) {
  const std::string bin = root_.path() + "/bin";
  for (const char* tool : {"apt-get", "apt-mark", "dpkg-query"}) {
    // The three tools share one script, which tells them apart by the name it was started under.
    testing::WriteFile(bin + "/" + tool, kApt);
    ::chmod((bin + "/" + tool).c_str(), 0755);
  }
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", (bin + ":" + path).c_str(), 1);
  ::setenv("KELVRA_TEST_ROOT", root_.path().c_str(), 1);
  // Reads the recorded commands and deletes the file, so each check covers just the calls made
  // since the previous one.
  auto log = [&] {
    std::string l = testing::ReadFile(root_.path() + "/apt.log");
    fs::remove(root_.path() + "/apt.log");
    return l;
  };

  // A key that is no series never reaches apt.
  for (const char* bad : {"8*", "php", "8.4.1.2", "8 4"}) {
    // The star matters most: apt-get can read it as a pattern, and kelvra-php8* would then match
    // several series.
    auto r = phpAdd(ctx_, {bad});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(failureOrPlain(r.error()), std::string("invalid_parameter/version: PHP series \"") + bad +
                                      "\" is not a series such as 84 or 8.4");
    EXPECT_FALSE(phpRemove(ctx_, {bad})) << bad;
  }
  EXPECT_EQ(log(), "");

  auto added = phpAdd(ctx_, {"8.3"});
  ASSERT_TRUE(added) << added.error().Message();
  EXPECT_EQ(base::ToJSON(*added), R"({"version":"83","dot":"8.3","source":"kelvra","status":"security",)"
                                  R"("default":false,"sapi":"fpm","package":"kelvra-php83","dismissible":false})");
  // The dpkg-query format holds a real tab and newline, so that single call fills two lines of the
  // log. The scripted replies report 84 as already held, hence the final hold names 83 alone.
  EXPECT_EQ(log(), "apt-get -o DPkg::Lock::Timeout=600 update -qq\n"
                   "apt-get -o DPkg::Lock::Timeout=600 install -y -qq kelvra-php83\n"
                   "dpkg-query -W -f ${Package}\t${Status}\n kelvra-*\n"
                   "apt-mark showhold\n"
                   "apt-mark hold kelvra-php83\n");
  EXPECT_EQ(logs_.front(), "installing kelvra-php83 (fpm SAPI, for the nginx provider) ...");

  // b.example is written first, yet the refusal names a.example, so the site reported does not
  // depend on creation order. The empty log afterwards shows that the use check comes before apt.
  site("b.example", "83");
  site("a.example", "83");
  auto inUse = phpRemove(ctx_, {"83"});
  ASSERT_FALSE(inUse);
  EXPECT_EQ(failureOrPlain(inUse.error()),
            "php_in_use/version: domain a.example still uses PHP 83 — switch it first (kelvctl php set)");
  EXPECT_EQ(log(), "");
  fs::remove(paths::At("/etc/kelvra/domains/a.example.yaml"));
  fs::remove(paths::At("/etc/kelvra/domains/b.example.yaml"));
  // With both site files gone nothing uses the series. The spelling php8.3 reduces to key 83, the
  // same as the 8.3 used for adding it.
  auto removed = phpRemove(ctx_, {"php8.3"});
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->Version, "83");
  EXPECT_EQ(log(), "apt-get -o DPkg::Lock::Timeout=600 remove -y -qq kelvra-php83\n");
  EXPECT_EQ(logs_.back(), "PHP 83 removed");
  EXPECT_FALSE(fs::exists(paths::At("/opt/kelvra/php/83")));
  ::setenv("PATH", path.c_str(), 1);
}

TEST(DebianVersions, AgreeWithDpkg) {
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"1.0", "1.0"},          {"1.0", "1.1"},       {"1.10", "1.9"},        {"1.0~rc1", "1.0"},
      {"1.0~~", "1.0~"},       {"1:0.1", "2.0"},     {"1.0-1", "1.0-2"},     {"1.0-1", "1.0"},
      {"1.0a", "1.0+"},        {"8.2.29-1~deb12u1", "8.2.29-1"},          {"0:1.0", "1.0"},
      {"1.001", "1.1"},        {"2.0.0", "2.0"},     {"1.0-1+b1", "1.0-1"},  {"abc", "abd"},
      {"1.2.3~beta", "1.2.3~alpha"},
  };
  for (const auto& [a, b] : pairs) {
    // A null result from RunQ means the command exited with 0, that is, the relation holds. If
    // neither "lt" nor "eq" holds, the first version is the greater one.
    int want = sys::RunQ("dpkg", {"--compare-versions", a, "lt", b}) == nullptr   ? -1
               : sys::RunQ("dpkg", {"--compare-versions", a, "eq", b}) == nullptr ? 0
                                                                                  : 1;
    EXPECT_EQ(update::CompareVersions(a, b), want) << a << " vs " << b;
    // Swapping the arguments must flip the sign, which also pins the result to exactly -1, 0 or 1.
    EXPECT_EQ(update::CompareVersions(b, a), -want) << b << " vs " << a;
  }
}

}  // namespace
}  // namespace kelvra::php
