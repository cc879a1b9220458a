// A website's PHP extensions in a temporary root: a product build of 8.4
// whose extension directory the test fills, the policy file, and a PHP
// runner that answers the bare module listing and counts its runs.
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/paths.hpp"
#include "opreg/failure.hpp"
#include "php/overrides.hpp"
#include "php/requirements.hpp"
#include "testsupport/failure_text.hpp"
#include "lifecycle/reconcile_testing.hpp"
#include "testsupport/testsupport.hpp"
#include "textfmt/text.hpp"

namespace kelvra::php {
namespace {

using kelvra::testing::failureOrPlain;

// JSON stands in capitals while the tests expect json, so the listing's names have to be matched
// without regard to case.
const char* kBare = "[PHP Modules]\nCore\ndate\nJSON\nmbstring\n\n[Zend Modules]\n";

// Each test gets its own root, log and list of interpreter runs. The PHP runner is shared beyond
// the fixture, so it is swapped in SetUp and put back in TearDown; the swapped-in one holds `this`
// and must not outlive the test.
class PHPExtensions : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::FillReconcileSteps();
    node("nginx");
    testing::WriteFile(paths::At("/etc/kelvra/domains/shop.example.yaml"),
                       "name: shop.example\naccount: bob\nphp: \"84\"\nssl: false\ncreated_at: \"2026-01-01T00:00:00Z\"\n");
    // An empty file is enough: the fake runner answers in its place, so it is never executed.
    testing::WriteFile(paths::At("/opt/kelvra/php/84/sbin/php-fpm"), "");
    // Creates the extension directory without a single .so in it, so a test that does not call
    // ships() sees a build with nothing loadable. The directory name must stay the same as in
    // ships().
    testing::WriteFile(paths::At("/opt/kelvra/php/84/lib/php/extensions/no-debug-20240924/.keep"), "");
    auto policy = state::LoadPHPPolicy();
    // The four names cover different outcomes: imagick and redis load once shipped, json is built
    // in, and Swoole is allowed but never shipped. Its capital also shows that the policy's
    // spelling is kept in messages.
    policy->Extensions = {"imagick", "json", "redis", "Swoole"};
    ASSERT_TRUE(policy->Save());
    ctx_.Log = [this](const std::string& l) { logs_.push_back(l); };
    saved_ = phpRunner();
    phpRunner() = [this](const std::string& binary, const sys::Args& args, const std::vector<std::string>&) {
      // Noted before answering, so tests can check both the command line and how often the
      // interpreter was started.
      runs_.push_back(binary + " " + textfmt::Join(args, " "));
      return base::Result<std::string>(kBare);
    };
  }
  void TearDown() override { phpRunner() = saved_; }
  void node(const std::string& webserver) {
    testing::WriteFile(paths::At("/etc/kelvra/node.yaml"), "hostname: h\nroles: [web]\nwebserver: " + webserver + "\n");
  }
  // The files are empty, since only their names matter to the code under test.
  void ships(std::initializer_list<const char*> exts) {
    for (const char* e : exts)
      testing::WriteFile(paths::At(std::string("/opt/kelvra/php/84/lib/php/extensions/no-debug-20240924/") + e + ".so"), "");
  }
  // The raw text of the site's record, so that a comparison also catches a rewrite that changes
  // only the layout.
  std::string record() { return testing::ReadFile(paths::At("/etc/kelvra/domains/shop.example.yaml")); }

  testing::ScopedRoot root_;
  opreg::Ctx ctx_;
  std::vector<std::string> logs_;
  std::vector<std::string> runs_;
  PHPRunner saved_;
};

// Follows one extension from enabling to the printed view, then goes through the refusals, none of
// which may touch the record.
TEST_F(PHPExtensions, EnableWithinThePolicyAndTheBuild) {
  ships({"redis", "imagick"});
  // Spaces and capitals in the request are dropped: the record below holds plain redis.
  auto v = phpExtEnable(ctx_, {"shop.example", "  Redis "});
  ASSERT_TRUE(v) << failureOrPlain(v.error());
  EXPECT_EQ(logs_.back(), "shop.example: redis loaded (pool bob.shop.example, restarted — an extension only loads when "
                          "the interpreter starts)");
  EXPECT_EQ(state::LoadDomain("shop.example")->PHPExtensions, std::vector<std::string>{"redis"});
  EXPECT_EQ(v->Enabled, std::vector<std::string>{"redis"});
  EXPECT_EQ(v->Pool, std::vector<std::string>{"redis"});
  // Available lists what the build ships, in alphabetical order. Offered also needs the policy's
  // consent, and leaves out json as built in and Swoole as not shipped.
  EXPECT_EQ(v->Available, (std::vector<std::string>{"imagick", "redis"}));
  EXPECT_EQ(v->Offered, (std::vector<std::string>{"redis", "imagick"}));  // catalogue order
  EXPECT_EQ(v->BuiltIn, std::vector<std::string>{"json"});
  // An exact match: enabling and building the returned view together start the interpreter once,
  // with -n and -m.
  EXPECT_EQ(runs_, std::vector<std::string>{"/opt/kelvra/php/84/sbin/php-fpm -n -m"});
  EXPECT_EQ(v->Text(), "EXTENSIONS — shop.example (PHP 84)\n"
                       "  enabled here   redis\n"
                       "  loaded by pool redis\n"
                       "  this build has imagick, redis\n"
                       "  policy allows  imagick, json, redis, Swoole\n"
                       "  offered here   redis, imagick\n"
                       "  already inside json");

  // Enabling it again, in any case, writes nothing.
  const std::string before = record();
  ASSERT_TRUE(phpExtEnable(ctx_, {"shop.example", "REDIS"}));
  EXPECT_EQ(logs_.back(), "shop.example already has redis");
  EXPECT_EQ(record(), before);

  // The expected texts also pin the order of the checks. xdebug is neither allowed nor shipped and
  // gets the policy's refusal, so the policy comes first; json has no .so either, yet is reported
  // as built in rather than missing.
  struct Case {
    std::string ext, want;
  } refusals[] = {
      {"xdebug",
       "php_extension_refused/ext: extension \"xdebug\" is not one an account may enable on this node (allowed: "
       "imagick, json, redis, Swoole — an administrator widens the list in /etc/kelvra/php-policy.yaml)"},
      {"JSON",
       "php_extension_built_in/ext: PHP 8.4 on this node has json built into the interpreter, so there is nothing to "
       "switch on — it is already loaded for every site on this series"},
      {"swoole",
       "php_extension_missing/ext: kelvra-php84 does not ship swoole.so, so PHP 8.4 on this node cannot load it. This "
       "build offers: imagick, redis. Extensions come from the build, not from the node — see docs/build-infra.md"},
  };
  for (const Case& c : refusals) {
    // Cleared for each case, so the limit below applies to a single call and not to the sum of
    // them.
    runs_.clear();
    auto r = phpExtEnable(ctx_, {"shop.example", c.ext});
    ASSERT_FALSE(r) << c.ext;
    EXPECT_EQ(failureOrPlain(r.error()), c.want);
    EXPECT_LE(runs_.size(), 1u) << c.ext;  // the interpreter starts at most once
  }
  EXPECT_EQ(record(), before);
}

// Narrowing the policy stops new offers but takes nothing away from a site that already has the
// extension.
TEST_F(PHPExtensions, DenyingKeepsTheRecordAndDisableDropsIt) {
  ships({"redis", "imagick"});
  ASSERT_TRUE(phpExtEnable(ctx_, {"shop.example", "imagick"}));
  auto policy = state::LoadPHPPolicy();
  // Drops imagick, which the site has enabled, and json, which is why the built-in list comes out
  // empty below although the interpreter still reports it.
  policy->Extensions = {"redis"};
  ASSERT_TRUE(policy->Save());
  auto v = phpExtList(ctx_, {"shop.example"});
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Enabled, std::vector<std::string>{"imagick"});
  EXPECT_EQ(v->Pool, std::vector<std::string>{"imagick"});
  EXPECT_EQ(v->Offered, std::vector<std::string>{"redis"});
  EXPECT_TRUE(v->BuiltIn.empty());

  // Disabling is never refused: neither the policy nor the build is asked.
  logs_.clear();
  // Removing a name that was never enabled succeeds too. The site still has imagick, so the log
  // names its own pool, bob.shop.example.
  ASSERT_TRUE(phpExtDisable(ctx_, {"shop.example", "never-had"}));
  EXPECT_EQ(logs_.back(), "shop.example: never-had no longer loaded (pool bob.shop.example)");
  ASSERT_TRUE(phpExtDisable(ctx_, {"shop.example", " IMAGICK"}));
  // With the last extension gone the log names the account's pool, bob, instead of one for the
  // site.
  EXPECT_EQ(logs_.back(), "shop.example: imagick no longer loaded (pool bob)");
  // The key disappears from the record altogether rather than staying behind as an empty list.
  EXPECT_EQ(record().find("php_extensions"), std::string::npos);
}

// Takes the view through a build without .so files, a failing interpreter and a web server for
// which no build is found; listing succeeds in all three, with a note or an empty list.
TEST_F(PHPExtensions, BuildsWithNothingLoadableOrNoBuildAtAll) {
  // The build's extension directory is empty: everything is compiled in.
  auto empty = phpExtList(ctx_, {"shop.example"});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Note, "the kelvra-php84 build ships no loadable extensions — everything it has is compiled in (see "
                         "docs/build-infra.md)");
  EXPECT_TRUE(empty->Text().starts_with("EXTENSIONS — shop.example (PHP 84)\n"
                                        "  enabled here   (none)\n"
                                        "  loaded by pool (none)\n"
                                        "  this build has (none — nothing loadable)\n"));
  // The note closes the text after a blank line. Only the start and the end are compared, so the
  // lines between them are not pinned here.
  EXPECT_TRUE(empty->Text().ends_with("\n\n" + empty->Note));
  // The policy allows imagick, so this refusal comes from the empty build, and words take the
  // place of the list of names.
  auto missing = phpExtEnable(ctx_, {"shop.example", "imagick"});
  ASSERT_FALSE(missing);
  EXPECT_NE(failureOrPlain(missing.error()).find("This build offers: nothing loadable (everything is compiled in)."),
            std::string::npos);

  // A failing bare run leaves the built-in list empty, and the view stands.
  phpRunner() = [](const std::string&, const sys::Args&, const std::vector<std::string>&) {
    return base::Result<std::string>(base::Fail(base::Errorf("php: exit status 255")));
  };
  auto noBare = phpExtList(ctx_, {"shop.example"});
  ASSERT_TRUE(noBare);
  EXPECT_TRUE(noBare->BuiltIn.empty());

  // On LiteSpeed the lsphp builds decide, and there is none here.
  node("litespeed");
  // The php-fpm tree from SetUp is still on disk but does not count for this web server.
  auto lsphp = phpExtList(ctx_, {"shop.example"});
  ASSERT_TRUE(lsphp);
  EXPECT_EQ(lsphp->Note, "PHP 84 is not installed on this node");
  EXPECT_TRUE(lsphp->Available.empty());
  // The allowed names come from the policy, so all four are listed even without a build.
  EXPECT_EQ(lsphp->Allowed.size(), 4u);
  auto r = phpExtEnable(ctx_, {"shop.example", "redis"});
  EXPECT_EQ(failureOrPlain(r.error()), "php_not_installed/ext: PHP 84 is not installed on this node");
  // An unknown site is an error even for the listing, unlike a missing build, which only adds a
  // note.
  EXPECT_EQ(phpExtList(ctx_, {"ghost.example"}).error().Message(), "domain \"ghost.example\" does not exist");
}

// The first list is the policy's, the second the build's. apcu is only in the first and imagick
// only in the second, so both drop out; redis takes the catalogue's spelling, while Swoole and
// pcov follow in the policy's order and spelling.
TEST(OfferedExtensions, CatalogueFirstThenThePolicysOwn) {
  OfferedExtensions o = offeredExtensions({"Swoole", "Redis", "apcu", "pcov"}, {"redis", "swoole", "pcov", "imagick"});
  EXPECT_EQ(o.Names, (std::vector<std::string>{"redis", "Swoole", "pcov"}));
  ASSERT_EQ(o.Catalogue.size(), 3u);
  EXPECT_FALSE(o.Catalogue[0].Summary.empty());
  // Catalogue runs parallel to Names. A name the catalogue does not know still gets an entry, with
  // an empty summary.
  EXPECT_EQ(base::ToJSON(o.Catalogue[1]), R"({"name":"Swoole","summary":"","default":false})");
}

}  // namespace
}  // namespace kelvra::php
