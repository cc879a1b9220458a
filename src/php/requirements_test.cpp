// PHP requirements in a temporary root: a fixture WordPress recipe that
// reads the WordPress registry, WordPress trees with plugin marker files, two
// product builds (8.4 and 8.5) whose extension directories the test fills,
// and a PHP runner that answers module listings by scan directory and counts
// every run.
#include "php/requirements.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "apps/fixture_testing.hpp"
#include "base/paths.hpp"
#include "testsupport/testsupport.hpp"
#include "textfmt/text.hpp"

namespace kelvra::php {
namespace {

// Leaves WordPress as the one recipe, its installations read from the registry file that
// wordpress() writes. TheAdvisorsRow calls it again to change which extensions are asked for.
void fixtureRecipe(std::vector<std::string> extensions) {
  apps::testing::UseRecipes({apps::testing::Fixture(
      {.Slug = "wordpress", .Name = "WordPress", .Extensions = std::move(extensions)}, apps::testing::WPRegistryInstances)});
}

// Swaps the global PHP runner for one that records each run and answers from fixed listings, so no
// PHP binary is started and empty php-fpm files are enough. Tests set up their state through files
// below the temporary root.
class PHPRequirements : public ::testing::Test {
 protected:
  void SetUp() override {
    fixtureRecipe({"mysqli", "Curl"});
    prepare();
    // The lambda below captures this, so the old runner is saved here before it is overwritten and
    // must be put back before the fixture goes.
    saved_ = phpRunner();
    phpRunner() = [this](const std::string& binary, const sys::Args& args, const std::vector<std::string>& env) {
      std::string run = binary + " " + textfmt::Join(args, " ");
      for (const std::string& e : env) run += " " + e;
      runs_.push_back(run);
      // The second line of the error is there to be cut: the note that NotesFiltersAndTheCache
      // expects ends at "killed".
      if (fail_) return base::Result<std::string>(base::Fail(base::Errorf("%s: signal: killed\nmore", binary)));
      // Two arguments mean the bare listing, -n -m; a site's own listing passes -m alone. Only the
      // 8.5 build has soap compiled in, which makes a missing soap a matter of changing series.
      if (args.size() == 2)
        return base::Result<std::string>(binary.find("/85/") != std::string::npos ? "[PHP Modules]\nCore\nsoap\n"
                                                                                   : "Core\n");
      // A site's interpreter loads core, dom and mysqli whatever its scan directory, so with the
      // recipe from SetUp mysqli is met and curl is not.
      return base::Result<std::string>("[PHP Modules]\nCore\ndom\nmysqli\n\n[Zend Modules]\n");
    };
  }
  // Static, since TheAdvisorsRow calls it once more for each fresh root. It installs series 84 and
  // 85 and no other, so a site on "74" has no interpreter.
  static void prepare() {
    testing::WriteFile(paths::At("/etc/kelvra/node.yaml"), "hostname: h\nroles: [web]\nwebserver: nginx\n");
    for (const char* v : {"84", "85"}) {
      testing::WriteFile(paths::At(std::string("/opt/kelvra/php/") + v + "/sbin/php-fpm"), "");
      testing::WriteFile(paths::At(std::string("/opt/kelvra/php/") + v + "/lib/php/extensions/no-debug/.keep"), "");
    }
    auto policy = state::LoadPHPPolicy();
    // Whether a shipped extension is in this list decides between the "enable" and "administrator"
    // actions: intl is allowed, curl is not.
    policy->Extensions = {"intl", "redis"};
    ASSERT_TRUE(policy->Save());
  }
  void TearDown() override { phpRunner() = saved_; }
  static void site(const std::string& name, const std::string& php, const std::string& extra = "") {
    testing::WriteFile(paths::At("/etc/kelvra/domains/" + name + ".yaml"), "name: " + name + "\naccount: bob\nphp: \"" +
                                                                              php + "\"\nssl: false\n" + extra +
                                                                              "created_at: \"2026-01-01T00:00:00Z\"\n");
  }
  // An empty file will do, because the test's runner never loads it; its name in the build's
  // extension directory is what marks the extension as shipped.
  static void ships(const std::string& v, const std::string& ext) {
    testing::WriteFile(paths::At("/opt/kelvra/php/" + v + "/lib/php/extensions/no-debug/" + ext + ".so"), "");
  }
  static void wordpress(const std::string& registry) {
    testing::WriteFile(paths::At("/var/lib/kelvra/wp/registry.json"), registry);
  }
  static void marker(const std::string& path) { testing::WriteFile(paths::At(path), "<?php\n"); }

  testing::ScopedRoot root_;
  opreg::Ctx ctx_;
  PHPRunner saved_;
  std::vector<std::string> runs_;
  bool fail_ = false;
};

// The first case lists Zend OPcache twice, once with spaces around it; trimming and lowering turn
// both into the single entry "zend opcache", its inner space kept. The last has a carriage return
// to drop and a final line without a newline.
TEST(PHPModuleSet, HeadersAndBlankLinesSkippedNamesLowered) {
  struct Case {
    std::string out;
    PHPModuleSet want;
  } cases[] = {
      {"[PHP Modules]\nCore\n  Zend OPcache \n\n[Zend Modules]\nZend OPcache\n", {"core", "zend opcache"}},
      {"", {}},
      {"mbstring\r\nJSON", {"mbstring", "json"}},
  };
  for (const Case& c : cases) EXPECT_EQ(phpModuleSet(c.out), c.want) << c.out;
}

// WordPress asks for mysqli and curl, WooCommerce for dom, intl, mbstring and soap. The
// interpreter loads mysqli and dom, so four of the six stay unmet, and each of the four reaches
// its verdict by a different route.
TEST_F(PHPRequirements, VerdictsAndWhoAsks) {
  site("shop.example", "84");
  site("blog.example", "84");
  site("plain.example", "84");
  wordpress(R"({"sites":{"shop":{"domain":"shop.example","path":"","account":"bob"},
                         "blog":{"domain":"blog.example","path":"/blog/","account":"bob"}}})");
  const std::string shop = "/home/bob/domains/shop.example/public_html";
  const std::string blog = "/home/bob/domains/blog.example/public_html/blog";
  marker(shop + "/wp-content/plugins/woocommerce/woocommerce.php");
  // A directory and a dangling link are no markers.
  testing::WriteFile(paths::At(blog + "/wp-content/plugins/redis-cache/redis-cache.php/x"), "");
  ::mkdir(paths::At(blog + "/wp-content/plugins/w3-total-cache").c_str(), 0755);
  ASSERT_EQ(::symlink("/nowhere", paths::At(blog + "/wp-content/plugins/w3-total-cache/w3-total-cache.php").c_str()), 0);
  ships("84", "intl");  // allowed: enable
  ships("85", "curl");  // not allowed, shipped elsewhere: administrator
  // soap: only 8.5's interpreter has it built in: series. mbstring: nowhere.

  auto v = phpRequires(ctx_, {});
  ASSERT_TRUE(v) << v.error().Message();
  ASSERT_EQ(v->Sites.size(), 2u);  // plain.example has nothing that asks
  // Sites with more unmet requirements come first: shop.example has 4 and blog.example 1, though
  // blog sorts earlier by name.
  const PHPSiteRequirements& s = v->Sites[0];
  EXPECT_EQ(s.Domain, "shop.example");
  EXPECT_EQ(s.Found, (std::vector<std::string>{"WordPress", "WooCommerce"}));
  EXPECT_EQ(s.Unmet, 4);
  struct Want {
    std::string ext, action, fixStart;
    std::vector<std::string> wanted;
  } wants[] = {
      {"curl", "administrator",
       "a PHP build on this node has curl and the node's PHP policy does not allow it — an administrator adds it with "
       "`kelvctl php policy ext-allow curl`",
       {"WordPress"}},
      {"dom", "", "", {"WooCommerce"}},
      {"intl", "enable",
       "switch it on: `kelvctl php ext enable shop.example intl`, or the Extensions switch on the website's PHP screen",
       {"WooCommerce"}},
      {"mbstring", "administrator",
       "no PHP build on this node ships mbstring; an administrator adds it to the build (docs/build-infra.md, "
       "packages/php/php-recipe.sh)",
       {"WooCommerce"}},
      {"mysqli", "", "", {"WordPress"}},
      {"soap", "series", "PHP 8.5 on this node has soap and 8.4 does not — move the site with `kelvctl php set shop.example 85`",
       {"WooCommerce"}},
  };
  ASSERT_EQ(s.Needs.size(), std::size(wants));
  for (size_t i = 0; i < s.Needs.size(); i++) {
    EXPECT_EQ(s.Needs[i].Extension, wants[i].ext);
    EXPECT_EQ(s.Needs[i].Action, wants[i].action) << wants[i].ext;
    EXPECT_EQ(s.Needs[i].Fix, wants[i].fixStart) << wants[i].ext;
    EXPECT_EQ(s.Needs[i].Wanted, wants[i].wanted) << wants[i].ext;
    EXPECT_EQ(s.Needs[i].Met, wants[i].action.empty()) << wants[i].ext;
  }
  EXPECT_EQ(s.Needs[0].Source, "the WordPress recipe (docs/apps.md)");
  EXPECT_TRUE(s.Needs[2].Source.starts_with("WooCommerce server requirements")) << s.Needs[2].Source;
  EXPECT_EQ(s.Needs[1].Detail, "the interpreter this site runs loads dom");
  EXPECT_EQ(s.Needs[2].Detail, "PHP 8.4 on this node does not load intl for this site");

  const PHPSiteRequirements& b = v->Sites[1];
  EXPECT_EQ(b.Found, std::vector<std::string>{"WordPress (/blog)"});
  EXPECT_EQ(b.Unmet, 1);

  // The two sites share one interpreter measurement; 8.5's bare listing runs once.
  EXPECT_EQ(runs_, (std::vector<std::string>{
                       "/opt/kelvra/php/84/sbin/php-fpm -m PHP_INI_SCAN_DIR=/opt/kelvra/php/84/etc/conf.d:/etc/kelvra/php/84/bob.d",
                       "/opt/kelvra/php/85/sbin/php-fpm -n -m"}));

  // Compares the text up to the mbstring row, which covers a met row and unmet ones with their fix
  // on an indented line below. If that row were missing, find would return npos and the whole text
  // would be compared.
  EXPECT_EQ(v->Text().substr(0, v->Text().find("\n  no  mbstring")),
            "PHP REQUIREMENTS — what the software on each site asks of its interpreter\n"
            "\n"
            "shop.example (PHP 8.4) — WordPress, WooCommerce\n"
            "  no  curl       WordPress                    PHP 8.4 on this node does not load curl for this site\n"
            "      a PHP build on this node has curl and the node's PHP policy does not allow it — an administrator "
            "adds it with `kelvctl php policy ext-allow curl`\n"
            "  yes dom        WooCommerce                  the interpreter this site runs loads dom\n"
            "  no  intl       WooCommerce                  PHP 8.4 on this node does not load intl for this site\n"
            "      switch it on: `kelvctl php ext enable shop.example intl`, or the Extensions switch on the website's "
            "PHP screen");
}

TEST_F(PHPRequirements, NotesFiltersAndTheCache) {
  site("a.example", "84");
  // The overrides give this site a pool of its own, hence its separate bob.b.example.d scan
  // directory and one more run.
  site("b.example", "84", "php_overrides:\n  memory_limit: 256M\n");
  site("c.example", "84");
  site("old.example", "74");
  site("empty.example", "84");
  wordpress(R"({"sites":{"1":{"domain":"a.example"},"2":{"domain":"b.example"},"3":{"domain":"c.example"},
                         "4":{"domain":"old.example"}}})");
  auto v = phpRequires(ctx_, {});
  ASSERT_TRUE(v);
  // Every pair of binary and scan directory runs once (bob's pool and b's
  // own), and 8.5's bare listing once for the series verdicts.
  EXPECT_EQ(runs_, (std::vector<std::string>{
                       "/opt/kelvra/php/84/sbin/php-fpm -m PHP_INI_SCAN_DIR=/opt/kelvra/php/84/etc/conf.d:/etc/kelvra/php/84/bob.d",
                       "/opt/kelvra/php/85/sbin/php-fpm -n -m",
                       "/opt/kelvra/php/84/sbin/php-fpm -m "
                       "PHP_INI_SCAN_DIR=/opt/kelvra/php/84/etc/conf.d:/etc/kelvra/php/84/bob.b.example.d"}));
  std::vector<std::string> order;
  for (const auto& s : v->Sites) order.push_back(s.Domain + ":" + std::to_string(s.Unmet));
  // By unmet count, highest first, then by name. The site whose interpreter could not be measured
  // counts both recipe extensions, mysqli and curl, as unmet though it lists no needs.
  EXPECT_EQ(order, (std::vector<std::string>{"old.example:2", "a.example:1", "b.example:1", "c.example:1"}));
  EXPECT_EQ(v->Sites[0].Note,
            "PHP 7.4 is not installed on this node, so nothing about this site's interpreter could be measured");
  EXPECT_TRUE(v->Sites[0].Needs.empty());

  // Asking for one site keeps an entry that the full listing leaves out, and the upper-case
  // spelling still finds the site.
  auto one = phpRequires(ctx_, {.Domain = "EMPTY.example"});
  ASSERT_TRUE(one);
  ASSERT_EQ(one->Sites.size(), 1u);
  EXPECT_EQ(one->Sites[0].Note, "nothing on this website asks for an extension this node knows about");
  EXPECT_EQ(one->Sites[0].Unmet, 0);
  EXPECT_EQ(phpRequires(ctx_, {.Domain = "ghost.example"}).error().Message(), "domain \"ghost.example\" does not exist");
  EXPECT_EQ(phpRequires(ctx_, {.Domain = "a.example", .Account = "carol"}).error().Message(),
            "domain \"a.example\" does not exist");

  // The listing that the first call read successfully does not help here, as this call starts with
  // an empty cache. Both requirements then count as unmet.
  fail_ = true;
  auto failed = phpRequires(ctx_, {.Domain = "a.example"});
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Sites[0].Note, "the extensions this site's interpreter loads could not be read: "
                                   "/opt/kelvra/php/84/sbin/php-fpm: signal: killed");
  EXPECT_EQ(failed->Sites[0].Unmet, 2);
}

// A site on "74" has both requirements unmet, one on "84" has none. Three sites with one on 74
// give 2, and seven on 74 give 7 times 2, or 14, where the detail names five sites and ends in an
// ellipsis.
TEST_F(PHPRequirements, TheAdvisorsRow) {
  struct Case {
    int sites, unmetSites;
    std::string severity, detail;
  } cases[] = {
      {0, 0, "ok", "0 website(s) with software this node recognises, all of their extensions loaded"},
      {3, 1, "warn", "2 requirement(s) unmet on s0.example — `kelvctl php requires` names each one"},
      {7, 7, "warn",
       "14 requirement(s) unmet on s0.example, s1.example, s2.example, s3.example, s4.example, … — `kelvctl php "
       "requires` names each one"},
  };
  fixtureRecipe({"mysqli", "dom"});  // both loaded wherever a series is installed
  for (const Case& c : cases) {
    // A new root for each case, or the websites of the case before would be counted too; prepare()
    // has to fill it again.
    testing::ScopedRoot root;
    prepare();
    std::string reg = R"({"sites":{)";
    for (int i = 0; i < c.sites; i++) {
      site("s" + std::to_string(i) + ".example", i < c.unmetSites ? "74" : "84");
      reg += std::string(i ? "," : "") + "\"" + std::to_string(i) + "\":{\"domain\":\"s" + std::to_string(i) + ".example\"}";
    }
    wordpress(reg + "}}");
    advisor::NodeCheck row = checkPHPRequirements();
    EXPECT_EQ(row.Name, "php requirements");
    EXPECT_TRUE(row.OK);
    EXPECT_EQ(row.Severity, c.severity);
    EXPECT_EQ(row.Detail, c.detail);
  }
  testing::WriteFile(paths::At("/etc/kelvra/php-policy.yaml"), "directives: [unreadable");
  EXPECT_TRUE(checkPHPRequirements().Detail.starts_with("could not be measured: "));
}

// Only a regular file named php beside lsphp is taken: lsphp84 has one, while in lsphp83 that name
// is a directory, so the lsphp binary itself is used. The FPM build is left as it is.
TEST(PHPBinaries, LSPHPReadsThroughItsCommandLineInterpreter) {
  testing::ScopedRoot root;
  testing::WriteFile(paths::At("/usr/local/lsws/lsphp84/bin/lsphp"), "");
  testing::WriteFile(paths::At("/usr/local/lsws/lsphp84/bin/php"), "");
  ::mkdir(paths::At("/usr/local/lsws/lsphp83").c_str(), 0755);
  ::mkdir(paths::At("/usr/local/lsws/lsphp83/bin").c_str(), 0755);
  ::mkdir(paths::At("/usr/local/lsws/lsphp83/bin/php").c_str(), 0755);
  state::PHPVersion with{.Dot = "8.4", .SAPI = "lsphp", .Binary = "/usr/local/lsws/lsphp84/bin/lsphp"};
  state::PHPVersion dirOnly{.Dot = "8.3", .SAPI = "lsphp", .Binary = "/usr/local/lsws/lsphp83/bin/lsphp"};
  state::PHPVersion fpm{.Dot = "8.2", .SAPI = "fpm", .Binary = "/usr/sbin/php-fpm8.2"};
  EXPECT_EQ(phpReadableBinary(with), "/usr/local/lsws/lsphp84/bin/php");
  EXPECT_EQ(phpReadableBinary(dirOnly), dirOnly.Binary);
  EXPECT_EQ(phpReadableBinary(fpm), fpm.Binary);

  state::Domain d{.Name = "a.example", .Account = "bob", .PHP = "84"};
  // The node file is rewritten between the calls because isolation decides the directory: full
  // shares one per account and series, bob-84, and strict gives the site its own. The leading ":"
  // is an empty element that keeps the build's compiled-in directory.
  testing::WriteFile(paths::At("/etc/kelvra/node.yaml"), "hostname: h\nwebserver: litespeed\nisolation: full\n");
  EXPECT_EQ(phpSiteScanDir(d, with), ":/etc/kelvra/rendered/litespeed-phpini/_pools/bob-84");
  testing::WriteFile(paths::At("/etc/kelvra/node.yaml"), "hostname: h\nwebserver: litespeed\nisolation: strict\n");
  EXPECT_EQ(phpSiteScanDir(d, with), ":/etc/kelvra/rendered/litespeed-phpini/a.example");
  // An FPM build takes the account's directory even under strict isolation. The 84 comes from the
  // site's PHP key, not from the build's 8.2.
  EXPECT_EQ(phpSiteScanDir(d, fpm), ":/etc/kelvra/php/84/bob.d");
}

}  // namespace
}  // namespace kelvra::php
