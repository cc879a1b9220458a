// The staging clone records in a temporary root: ids from the copy's site
// id, the push history's cut, the listing's filters and order, and drift.
#include "wpupdate/clones.hpp"

#include <gtest/gtest.h>

#include "base/paths.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::wpupdate {
namespace {

using Strings = std::vector<std::string>;
using Sums = std::map<std::string, std::string>;

WPClone aClone(std::string source, std::string target, std::string account, int64_t at) {
  return {.Source = std::move(source), .Target = std::move(target), .Account = std::move(account),
          .CreatedAt = base::Time::Unix(at)};
}

TEST(WPCloneStore, SaveLoadRemoveByTheCopysID) {
  testing::ScopedRoot root;
  WPClone c = aClone("shop.test", "staging.shop.test/Blog", "bob", 100);
  // Statuses number the pushes 0 to 24. The cut to twenty must drop the tail, leaving 19 as the
  // last, which the check after loading confirms.
  c.Pushes.resize(25);
  for (size_t i = 0; i < c.Pushes.size(); i++) c.Pushes[i].Status = static_cast<int64_t>(i);
  ASSERT_FALSE(SaveWPClone(c));
  EXPECT_EQ(c.ID, "staging.shop.test_blog");
  EXPECT_EQ(c.Pushes.size(), 20u);
  const std::string text = testing::ReadFile(clonesRoot() + "/staging.shop.test_blog.json");
  // An unset time is written out as year 1, not left out. The newline and two spaces in the
  // pattern also pin the indentation.
  EXPECT_NE(text.find("\n  \"baseline_at\": \"0001-01-01T00:00:00Z\",\n"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("}\n"));

  auto loaded = LoadWPCloneByTarget("  STAGING.shop.test/blog ");
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->Pushes.size(), 20u);
  EXPECT_EQ((*loaded)->Pushes.back().Status, 19);
  // The star unwraps the Result, so this checks for an empty optional: no record and no error. The
  // check on "broken" has no star and expects the Result itself to fail.
  EXPECT_FALSE(*LoadWPCloneByTarget("other.test"));

  WPClone bad = aClone("shop.test", "x", "bob", 1);
  // The target "x" would give a usable id; setting one by hand shows that a given id is checked,
  // not replaced.
  bad.ID = "..x";
  EXPECT_EQ(SaveWPClone(bad).Message(), "\"..x\" is not a clone id");
  EXPECT_FALSE(*LoadWPCloneByTarget(".."));

  testing::WriteFile(clonesRoot() + "/broken.json", "{");
  EXPECT_FALSE(LoadWPCloneByTarget("broken"));

  EXPECT_TRUE(*RemoveWPClone("Staging.Shop.test/Blog"));
  EXPECT_FALSE(*RemoveWPClone("staging.shop.test/blog"));
  EXPECT_FALSE(*RemoveWPClone(".."));
}

TEST(WPCloneStore, TheListFiltersAndOrder) {
  testing::ScopedRoot root;
  EXPECT_TRUE(ListWPClones("", "")->empty()) << "no directory lists none";
  // Saved with times 10, 30, 20, an order neither rising nor falling, so the expected 30, 20, 10
  // has to come from the sort.
  for (WPClone c : {aClone("shop.test", "a.shop.test", "bob", 10), aClone("shop.test", "b.shop.test", "bob", 30),
                    aClone("blog.test", "c.blog.test", "Ann", 20)})
    ASSERT_FALSE(SaveWPClone(c));
  testing::WriteFile(clonesRoot() + "/stray.txt", "x");
  // Passes the suffix filter and fails only in parsing, while stray.txt is dropped by its name.
  // Neither may turn the listing into an error.
  testing::WriteFile(clonesRoot() + "/broken.json", "{");
  auto targets = [](std::string_view source, std::string_view account) {
    Strings out;
    auto list = ListWPClones(source, account);  // kept: the loop runs over what it holds
    EXPECT_TRUE(list) << list.error().Message();
    if (list)
      for (const WPClone& c : *list) out.push_back(c.Target);
    return out;
  };
  // The extra parentheses keep the preprocessor from splitting the macro's arguments at the commas
  // inside the braces.
  EXPECT_EQ(targets("", ""), (Strings{"b.shop.test", "c.blog.test", "a.shop.test"}));
  EXPECT_EQ(targets(" SHOP.test ", ""), (Strings{"b.shop.test", "a.shop.test"}));
  EXPECT_EQ(targets("", " Ann "), (Strings{"c.blog.test"}));
  EXPECT_EQ(targets("", "ann"), Strings{}) << "the account is matched with its capitals";
}

TEST(WPCloneStore, PushesAndDrift) {
  WPClone c = aClone("shop.test", "s.shop.test", "bob", 1);
  // One table per outcome: wp_options stays equal, wp_posts changes, wp_gone is dropped and
  // wp_empty has no sum on either side. wp_new appears only in the current sums.
  c.Baseline = {{"wp_options", "1"}, {"wp_posts", "2"}, {"wp_gone", "3"}, {"wp_empty", ""}};
  c.BaselineAt = base::Time::Unix(5);
  c.BaselineReason = "clone";
  // The history starts full, so the next push must push out the last entry to stay at twenty.
  c.Pushes.resize(20);
  RecordPush(c, {.Detail = "newest"}, std::nullopt, base::Time::Unix(9));
  EXPECT_EQ(c.Pushes.size(), 20u);
  EXPECT_EQ(c.Pushes.front().Detail, "newest");
  EXPECT_EQ(c.BaselineReason, "clone");
  EXPECT_EQ(c.BaselineAt.Unix(), 5);

  const Sums current = {{"wp_options", "1"}, {"wp_posts", "changed"}, {"wp_new", "4"}, {"wp_empty", ""}};
  EXPECT_EQ(Drift(&c, current), (Strings{"wp_empty", "wp_gone", "wp_new", "wp_posts"}));
  EXPECT_TRUE(Drift(nullptr, current).empty());
  WPClone none = aClone("shop.test", "t.shop.test", "bob", 1);
  EXPECT_TRUE(Drift(&none, current).empty());

  RecordPush(c, {}, Sums{{"wp_options", "9"}}, base::Time::Unix(10));
  EXPECT_EQ(c.BaselineReason, "push");
  EXPECT_EQ(c.BaselineAt.Unix(), 10);
  // The baseline is replaced as a whole, not merged: wp_posts and the others are gone from it.
  EXPECT_EQ(c.Baseline, (Sums{{"wp_options", "9"}}));
}

}  // namespace
}  // namespace kelvra::wpupdate
