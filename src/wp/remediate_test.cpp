// The plain updates and plugin switches up to the site lookup: the slug
// rule, the refusals in their order (a bad slug before the site), the
// update's command words and the texts. The runs themselves are in the bed.
#include "wp/remediate.hpp"

#include <gtest/gtest.h>

#include "opreg/ctx.hpp"
#include "testsupport/testsupport.hpp"
#include "wp/failure_testing.hpp"

namespace kelvra::wp {
namespace {

using Strings = std::vector<std::string>;

// The rule sees slugs as they are, so "Akismet" fails here although the operations accept it after
// lowering it. The lengths 63 and 64 sit on either side of the limit: one first character plus up
// to 62 more.
TEST(WPRemediate, SlugRule) {
  struct Case {
    std::string slug;
    bool ok;
  } cases[] = {
      {"akismet", true},     {"a", true},        {"0-day-fix", true},        {"wp-super-cache", true},
      {std::string(63, 'a'), true},              {std::string(64, 'a'), false}, {"", false},
      {"-lead", false},      {"a.b", false},     {"a_b", false},             {"Akismet", false},
      {"a b", false},        {"../x", false},    {"a/b", false},
  };
  for (const Case& c : cases) EXPECT_EQ(wpSlugOK(c.slug), c.ok) << c.slug;
}

TEST(WPRemediate, UpdateCommandWords) {
  // The slug passed for core must not appear among the words.
  EXPECT_EQ(wpUpdateCommand("core", "wordpress", ""), (Strings{"core", "update"}));
  EXPECT_EQ(wpUpdateCommand("core", "wordpress", " 6.5.2 "), (Strings{"core", "update", "--version=6.5.2"}));
  EXPECT_EQ(wpUpdateCommand("plugin", "akismet", ""), (Strings{"plugin", "update", "akismet"}));
  // Only the blanks at the ends are trimmed. The inner one stays, so "--force" remains part of the
  // version's element and does not become an option of its own.
  EXPECT_EQ(wpUpdateCommand("theme", "twentytwo", "\t1.2 --force"),
            (Strings{"theme", "update", "twentytwo", "--version=1.2 --force"}));
}

// Every refusal that comes before the site is looked up, and what passes
// the slug checks reaching the lookup (no site is managed here).
TEST(WPRemediate, RefusalsInTheirOrder) {
  // The fresh root holds no registry file, which loads as an empty registry, so every site lookup
  // fails. The root check comes before all of these refusals and has to pass for them to be seen.
  testing::ScopedRoot root;
  opreg::Ctx ctx;
  // Getting this message proves that the slug was accepted, since the lookup comes after the slug
  // checks.
  const std::string unknown =
      "not_found/site: x.test is not a managed WordPress site; `kelvctl wp sites` lists them and `kelvctl wp scan` "
      "finds new ones";
  // The theme slug of three blanks is empty once trimmed, so it gets the "needs a slug" text. The
  // 64-letter slug comes with an empty site and is still the one refused, which fixes the order.
  // For core, "a.b" is ignored, and "X.Test" shows up lower-cased in the answer.
  struct Case {
    WPUpdateParams p;
    std::string want;
  } cases[] = {
      {{"x.test", "plugin", "", ""},
       "invalid_parameter/slug: a plugin update needs a slug; `kelvctl wp updates` lists what is available"},
      {{"x.test", "theme", "   ", ""},
       "invalid_parameter/slug: a theme update needs a slug; `kelvctl wp updates` lists what is available"},
      {{"x.test", "plugin", "a.b", ""}, "invalid_parameter/slug: \"a.b\" is not a plugin or theme slug"},
      {{"x.test", "plugin", "a_b", ""}, "invalid_parameter/slug: \"a_b\" is not a plugin or theme slug"},
      {{"", "theme", std::string(64, 'x'), ""},
       "invalid_parameter/slug: \"" + std::string(64, 'x') + "\" is not a plugin or theme slug"},
      {{"x.test", "plugin", " Akismet ", ""}, unknown},
      {{"X.Test", "core", "a.b", "1.0"}, unknown},
      {{" ", "plugin", "akismet", ""}, "parameter_required/site: site is required"},
  };
  for (const Case& c : cases) {
    auto r = wpUpdateOp(ctx, c.p);
    ASSERT_FALSE(r) << c.p.Slug;
    EXPECT_EQ(failure(r.error()), c.want) << c.p.Slug;
  }
  // Unlike an update, a switch has no separate text for an empty slug: it simply fails the slug
  // rule, and the message quotes the empty string.
  struct Switch {
    std::string site, slug;
    std::string want;
  } switches[] = {
      {"", "a.b", "invalid_parameter/slug: \"a.b\" is not a plugin slug"},
      {"x.test", "", "invalid_parameter/slug: \"\" is not a plugin slug"},
      {"x.test", " Hello-Dolly ", unknown},
      {"", "akismet", "parameter_required/site: site is required"},
  };
  // Both directions must refuse alike, as the direction matters only once the site is found.
  for (const Switch& s : switches)
    for (bool on : {true, false}) {
      auto r = wpPluginSetState(ctx, s.site, s.slug, on);
      ASSERT_FALSE(r) << s.slug;
      EXPECT_EQ(failure(r.error()), s.want) << s.slug;
    }
}

TEST(WPRemediate, Texts) {
  WPUpdateResult up{.Site = "shop.test", .Type = "plugin", .Slug = "akismet", .From = "5.0", .To = "5.1",
                    .Changed = true, .Output = "Success: Updated 1 of 1 plugins."};
  EXPECT_EQ(up.Text(), "[kelvra] plugin akismet on shop.test: 5.0 → 5.1");
  // Text chooses its sentence by Changed alone and does not compare the versions, so the flag has
  // to be cleared along with To.
  up.Changed = false;
  up.To = "5.0";
  EXPECT_EQ(up.Text(), "[kelvra] plugin akismet on shop.test is already at 5.0; nothing to do");
  WPPluginStateResult sw{.Site = "shop.test/blog", .Slug = "akismet", .Status = "inactive", .Changed = true};
  EXPECT_EQ(sw.Text(),
            "[kelvra] akismet on shop.test/blog is now inactive (the files are untouched; `kelvctl wp plugin "
            "activate` puts it back)");
  // The unchanged sentence names whatever Status holds, so it serves both directions.
  sw.Status = "active";
  sw.Changed = false;
  EXPECT_EQ(sw.Text(), "[kelvra] akismet on shop.test/blog was already active");
}

}  // namespace
}  // namespace kelvra::wp
