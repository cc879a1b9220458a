// The WordPress recipe's own logic with the paths rooted in a temporary
// directory: the translations into application records, cards and runs,
// the registry writes of attach and detach, the unattended-work answer, and
// the safe update's request and run handling against a stand-in pipeline.
// The WP-CLI work itself is exercised in the bed (wordpress_bedtest.cpp).
#include "recipes/wordpress.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "apps/records.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include <filesystem>
#include "base/paths.hpp"
#include "opreg/failure.hpp"
#include "state/domain.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::recipes {
namespace {

using Strings = std::vector<std::string>;

// Flattens an error to one comparable string: an opreg::Failure becomes "Code/Field: Message",
// such as "not_found/app: ...", and another error gives its plain message. A test that compares
// the whole string therefore also pins the code and the field.
std::string failureText(const base::Error& err) {
  auto* f = base::As<opreg::Failure>(err);
  return f ? f->Code + "/" + f->Field + ": " + f->Message : err.Message();
}

// Core, plugins, themes and the per-plugin entries collapse into one Updates word, and the
// strongest wins: "all" beats "security", which beats "none". "minor" counts as "security", and a
// missing policy or an empty verb takes its default. With core and themes on "none" and plugins on
// "security", a single shop entry of "all" still yields "all".
TEST(WordPressRecipe, PolicyTranslation) {
  struct Case {
    std::string name;
    std::optional<wp::WPPolicy> policy;
    std::string want;
  } cases[] = {
      {"no policy: minor, security, security", std::nullopt, "security"},
      {"everything none", wp::WPPolicy{.Core = "none", .Plugins = "none", .Themes = "none"}, "none"},
      {"one plugin all wins",
       wp::WPPolicy{.Core = "none", .Plugins = "security", .Themes = "none", .PerPlugin = {{"shop", "all"}}}, "all"},
      {"minor counts as security", wp::WPPolicy{.Core = "minor", .Plugins = "none", .Themes = "none"}, "security"},
      {"a per-plugin security", wp::WPPolicy{.Core = "none", .Plugins = "none", .Themes = "none",
                                             .PerPlugin = {{"a", "none"}, {"b", "security"}}},
       "security"},
      {"themes all", wp::WPPolicy{.Core = "none", .Plugins = "none", .Themes = "all"}, "all"},
      {"an empty verb is its default", wp::WPPolicy{.Core = "", .Plugins = "none", .Themes = "none"}, "security"},
      {"per-plugin none under all none", wp::WPPolicy{.Core = "none", .Plugins = "none", .Themes = "none",
                                                      .PerPlugin = {{"a", "none"}}},
       "none"},
  };
  for (const Case& c : cases) {
    wp::WPRecord rec{.ID = "shop.test", .Domain = "shop.test", .Policy = c.policy};
    EXPECT_EQ(wpPolicyToApp(rec).Updates, c.want) << c.name;
  }
  // The other half of the translation: the unsafe flag, the time and the name of the last change
  // pass through unaltered. The fixed instant lets the time be compared exactly.
  const base::Time at = base::Time::Unix(1700000000, 0).UTC();
  wp::WPRecord rec{.Policy = wp::WPPolicy{.Core = "all", .Unsafe = true, .UpdatedAt = at, .UpdatedBy = "admin"}};
  apps::AppPolicy p = wpPolicyToApp(rec);
  EXPECT_TRUE(p.Unsafe);
  EXPECT_TRUE(p.UpdatedAt.Equal(at));
  EXPECT_EQ(p.UpdatedBy, "admin");
}

// The integrity word is mapped, not copied: empty becomes "not-checked", "fileset" counts as "ok",
// and a word the translation does not know becomes "unknown" instead of passing through.
TEST(WordPressRecipe, CardTranslation) {
  struct Case {
    std::string integrity, want;
    bool files;
  } cases[] = {
      {"", "not-checked", false}, {"ok", "ok", false},          {"fileset", "ok", false},
      {"modified", "modified", true}, {"something", "unknown", false},
  };
  for (const Case& c : cases) {
    // The source card carries a file name in each case, so the empty list expected for all but
    // "modified" shows that the translation drops the names itself.
    wp::WPCard card{.Integrity = c.integrity, .IntegrityFiles = {"wp-login.php"}};
    apps::AppCard got = wpCardToApp(card);
    EXPECT_EQ(got.Integrity, c.want) << c.integrity;
    EXPECT_EQ(got.IntegrityFiles, c.files ? Strings{"wp-login.php"} : Strings{}) << c.integrity;
  }
  const base::Time at = base::Time::Unix(1700000000, 0).UTC();
  wp::WPCard card{.CheckedAt = at,
                  .CoreVersion = "6.1.9",
                  .CoreUpdate = "6.4.2",
                  .Plugins = {{.Slug = "shop", .Name = "Shop", .Status = "active", .Version = "1", .Update = "2",
                               .AutoUpdate = true},
                              {.Slug = "seo", .Status = "inactive"}},
                  .Themes = {{.Slug = "twentytwentythree", .Status = "active", .Version = "1.0"}},
                  .PHP = "82",
                  .SSL = true,
                  .SSLDays = 40,
                  .Errors = {"plugins: x"}};
  apps::AppCard got = wpCardToApp(card);
  EXPECT_TRUE(got.CheckedAt.Equal(at));
  EXPECT_EQ(got.Depth, "full");
  EXPECT_EQ(got.Version, "6.1.9");
  EXPECT_EQ(got.Update, "6.4.2");
  // An offered version alone does not mark the card as a security matter: Update is 6.4.2 here and
  // Security stays false.
  EXPECT_FALSE(got.Security);
  // Plugins and themes share one component list, plugins first: the two plugins take indexes 0 and
  // 1, and the theme index 2.
  ASSERT_EQ(got.Components.size(), 3u);
  // Comparing the whole JSON text also catches extra fields. The plugin had AutoUpdate set, and no
  // such key may appear in the component.
  EXPECT_EQ(base::MarshalJSON(base::RefOf(got.Components[0])),
            R"({"kind":"plugin","slug":"shop","name":"Shop","status":"active","version":"1","update":"2"})");
  EXPECT_EQ(got.Components[1].Slug, "seo");
  EXPECT_EQ(got.Components[2].Kind, "theme");
  EXPECT_EQ(got.PHP, "82");
  EXPECT_TRUE(got.SSL);
  EXPECT_EQ(got.SSLDays, 40);
  EXPECT_EQ(got.Errors, Strings{"plugins: x"});
}

// The application id is the registry id behind a "wordpress:" prefix, with the capital in Blog
// kept. The source record has no policy, yet the result must carry one with the default answer,
// while a missing card stays missing.
TEST(WordPressRecipe, RecordTranslation) {
  wp::WPRecord rec{.ID = "shop.test/Blog", .Domain = "shop.test", .Account = "ann", .Path = "Blog",
                   .URL = "https://shop.test/Blog", .Source = "install", .Label = "staging"};
  apps::AppRecord got = wpToAppRecord(rec);
  EXPECT_EQ(got.ID, "wordpress:shop.test/Blog");
  EXPECT_EQ(got.App, "wordpress");
  EXPECT_EQ(got.Account, "ann");
  EXPECT_EQ(got.Path, "Blog");
  EXPECT_EQ(got.Source, "install");
  EXPECT_EQ(got.Label, "staging");
  EXPECT_TRUE(got.Database.empty());
  ASSERT_TRUE(got.Policy);
  EXPECT_EQ(got.Policy->Updates, "security");
  EXPECT_FALSE(got.Card);
  // The same record with a card added: the card goes through its own translation, which moves
  // CoreVersion to Version.
  rec.Card = wp::WPCard{.CoreVersion = "6.1.9"};
  EXPECT_EQ(wpToAppRecord(rec).Card->Version, "6.1.9");
}

TEST(WordPressRecipe, RunTranslation) {
  // No pipeline run means no application run, rather than an empty one that could be taken for a
  // real upgrade.
  EXPECT_FALSE(appRunFromWP("wordpress:shop.test", std::nullopt));
  struct Case {
    std::string name;
    std::vector<wpupdate::WPRunTarget> targets;
    std::string from, to;
  } cases[] = {
      {"no core target", {{.Type = "plugin", .Slug = "shop", .From = "1", .To = "2"}}, "", ""},
      {"the last core target counts",
       {{.Type = "core", .From = "6.1", .To = "6.2"},
        {.Type = "plugin", .From = "1", .To = "2"},
        {.Type = "core", .From = "6.2", .To = "6.4"}},
       "6.2",
       "6.4"},
      {"none", {}, "", ""},
  };
  // From and To come from the last core target alone, while Targets counts them all. In the second
  // case the core steps are 6.1 to 6.2 and 6.2 to 6.4, so the result reads 6.2 to 6.4 with three
  // targets.
  for (const Case& c : cases) {
    wpupdate::WPRun run{.ID = "run-p1", .Account = "ann", .Targets = c.targets};
    auto got = appRunFromWP("wordpress:shop.test", run);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->From, c.from) << c.name;
    EXPECT_EQ(got->To, c.to) << c.name;
    EXPECT_EQ(got->Targets, static_cast<int64_t>(c.targets.size())) << c.name;
  }
  // Targets is left out here, as the loop above covers it; this run fills the fields that are
  // copied across, with a red verdict and a rollback so that the flags differ from their defaults.
  wpupdate::WPRun run{.ID = "run-p1",
                      .Account = "ann",
                      .Snapshot = "p1",
                      .Checks = {{.Name = "http", .Status = "pass", .Detail = "200", .Millis = 12},
                                 {.Name = "php", .Status = "fail", .Detail = "fatal"}},
                      .Verdict = "red",
                      .RolledBack = true,
                      .RollbackDetail = "restored p1",
                      .DryRun = true,
                      .Log = {"one", "two"}};
  auto got = appRunFromWP("wordpress:shop.test", run);
  ASSERT_TRUE(got);
  // The application run gets an id of its own, "app-" in front of the pipeline's, and Delegate
  // below keeps the unprefixed "run-p1" as the way back to the pipeline's record.
  EXPECT_EQ(got->ID, "app-run-p1");
  EXPECT_EQ(got->Instance, "wordpress:shop.test");
  EXPECT_EQ(got->App, "wordpress");
  EXPECT_EQ(got->Account, "ann");
  EXPECT_EQ(got->Action, "upgrade");
  EXPECT_EQ(got->Snapshot, "p1");
  EXPECT_EQ(got->Verdict, "red");
  EXPECT_TRUE(got->RolledBack);
  EXPECT_EQ(got->RollbackDetail, "restored p1");
  EXPECT_TRUE(got->DryRun);
  EXPECT_EQ(got->Delegate, "run-p1");
  EXPECT_EQ(got->Log, (Strings{"one", "two"}));
  ASSERT_EQ(got->Checks.size(), 2u);
  EXPECT_EQ(base::MarshalJSON(base::RefOf(got->Checks[0])), R"({"name":"http","status":"pass","detail":"200","millis":12})");
  EXPECT_EQ(got->Checks[1].Status, "fail");
}

// A rooted node with ann's shop.test and WordPress files at the root and
// in the subdirectory Blog.
class WordPressRegistry : public ::testing::Test {
 protected:
  // Saves the domain first and then writes a version.php at the docroot and under Blog, since
  // attach accepts a path by finding that file. The copy kept in dom can be changed by a test
  // without touching the saved domain.
  void SetUp() override {
    state::Domain d;
    d.Name = "shop.test";
    d.Account = "ann";
    d.PHP = "82";
    ASSERT_TRUE(d.Save());
    dom = d;
    for (const std::string sub : {"", "/Blog"})
      kelvra::testing::WriteFile(paths::At(d.Docroot() + sub + "/wp-includes/version.php"),
                                 "<?php\n$wp_version = '6.1.9';\n");
  }
  static std::string registryFile() { return paths::At("/var/lib/kelvra/wp/registry.json"); }
  // Fills the registry directly, without attach, so the ids need no files on disk. The path is
  // what follows the first slash: "shop.test/Blog" gives "Blog", and "shop.test" gives an empty
  // path.
  void seed(const std::vector<std::string>& ids) {
    // The update returns an error object that tests false on success, hence ASSERT_FALSE around a
    // call that is meant to work.
    ASSERT_FALSE(wp::wpRegistryUpdate([&](wp::WPRegistry& reg) -> base::Error {
      for (const std::string& id : ids) {
        const auto slash = id.find('/');
        const std::string path = slash == std::string::npos ? "" : id.substr(slash + 1);
        reg.Attach({.ID = id, .Domain = "shop.test", .Account = "ann", .Path = path, .URL = "https://" + id},
                   base::Time::Now().UTC());
      }
      return {};
    }));
  }
  // Reads the registry back from disk, in the order in which Sites is iterated; the expected lists
  // of the tests rely on that order. It uses EXPECT because a gtest ASSERT cannot be used in a
  // function that returns a value.
  Strings ids() {
    Strings out;
    auto reg = wp::LoadWPRegistry();
    EXPECT_TRUE(reg);
    if (reg)
      for (const auto& [id, rec] : reg->Sites) out.push_back(id);
    return out;
  }

  // Declared first so that the temporary root is in place before the other members and SetUp, and
  // is torn down after them.
  kelvra::testing::ScopedRoot root;
  state::Domain dom;
  Strings logged;
  // The callback captures the fixture, so what the recipe logs through ctx ends up in logged,
  // where a test can compare or clear it.
  opreg::Ctx ctx{.Log = [this](const std::string& l) { logged.push_back(l); }};
  wordPressRecipe recipe;
};

TEST_F(WordPressRegistry, AttachRegistersOnceAndRefreshesAccountAndURL) {
  // The three empty arguments are path, label and source. The record shows what they fall back to:
  // the root installation, "production" and "scan".
  auto first = recipe.attach(ctx, dom, "", "", "");
  ASSERT_TRUE(first) << failureText(first.error());
  EXPECT_TRUE(first->added);
  EXPECT_EQ(first->rec.ID, "wordpress:shop.test");
  EXPECT_EQ(first->rec.Source, "scan");
  EXPECT_EQ(first->rec.Label, "production");
  EXPECT_EQ(logged, Strings{"attached shop.test"});

  // The site moves to another account: the record follows, nothing is logged.
  ASSERT_TRUE(wp::wpRegistryUpdate([](wp::WPRegistry& reg) -> base::Error {
                // Plants a stale URL so that the refresh by the next attach can be seen; without
                // it the expected value would already be stored.
                reg.Get("shop.test")->URL = "https://old.test";
                return {};
              }) == nullptr);
  dom.Account = "bob";
  // The docroot is asked for again after the account change, and the version file is written
  // there, because attach refuses a place without one, as the last case of this test shows.
  kelvra::testing::WriteFile(paths::At(dom.Docroot() + "/wp-includes/version.php"), "<?php\n$wp_version = '6.1.9';\n");
  logged.clear();
  // The label and source passed here differ from the stored ones on purpose: a repeated attach may
  // update the account and URL but must ignore these two.
  auto again = recipe.attach(ctx, dom, "", "staging", "install");
  ASSERT_TRUE(again) << failureText(again.error());
  EXPECT_FALSE(again->added);
  EXPECT_TRUE(logged.empty());
  // The checks read the registry from disk, not the returned record, which proves that the refresh
  // was saved although added is false.
  auto reg = wp::LoadWPRegistry();
  ASSERT_TRUE(reg);
  const wp::WPRecord* stored = reg->Get("shop.test");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Account, "bob");
  EXPECT_EQ(stored->URL, "https://shop.test");
  EXPECT_EQ(stored->Label, "production") << "an attached site keeps its record";
  EXPECT_EQ(stored->Source, "scan");

  // Back to ann, under whose docroot SetUp placed the Blog files. A new path makes a new record,
  // so this time the label and source given are taken.
  dom.Account = "ann";
  auto sub = recipe.attach(ctx, dom, "Blog", "testing", "install");
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->rec.ID, "wordpress:shop.test/Blog");
  EXPECT_EQ(sub->rec.URL, "https://shop.test/Blog");
  EXPECT_EQ(sub->rec.Label, "testing");
  EXPECT_EQ(sub->rec.Source, "install");

  auto none = recipe.attach(ctx, dom, "nothing", "", "");
  ASSERT_FALSE(none);
  EXPECT_EQ(failureText(none.error()), "not_found/app: there is no WordPress installation at " + dom.Docroot() +
                                           "/nothing (no readable wp-includes/version.php)");
}

// Detaching something that is not registered is a success with the answer false, not an error, and
// it must not write. The four ids cover another domain, an unregistered path, an empty remainder
// and a missing prefix.
TEST_F(WordPressRegistry, DetachOfAnUnknownIdLeavesTheFileUntouched) {
  seed({"shop.test"});
  struct stat before {};
  ASSERT_EQ(::stat(registryFile().c_str(), &before), 0);
  const std::string text = base::ReadFile(registryFile()).value_or("");
  for (const char* id : {"wordpress:other.test", "wordpress:shop.test/blog", "wordpress:", "nonsense"}) {
    auto got = recipe.detach(ctx, id);
    ASSERT_TRUE(got) << id;
    EXPECT_FALSE(*got) << id;
  }
  struct stat after {};
  ASSERT_EQ(::stat(registryFile().c_str(), &after), 0);
  // Comparing the text alone would miss a save that wrote the same content again; a file replaced
  // by a new one shows in its inode number.
  EXPECT_EQ(after.st_ino, before.st_ino) << "no save replaced the file";
  EXPECT_EQ(base::ReadFile(registryFile()).value_or(""), text);
  EXPECT_TRUE(logged.empty());

  // The application name and the domain match regardless of case, and the log line repeats the id
  // as the caller typed it.
  auto got = recipe.detach(ctx, "WordPress:Shop.Test");
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got);
  EXPECT_EQ(logged, Strings{"detached WordPress:Shop.Test"});
  EXPECT_TRUE(ids().empty());
}

// An exact match comes first; failing that, a match that ignores case counts if it is the single
// one. Asked for "blog" with Blog and blog stored, detach removes blog. With Blog and BLOG stored
// it cannot tell which is meant, so it answers false and leaves both.
TEST_F(WordPressRegistry, DetachFindsAPathWithCapitalsOnlyWhenOneSiteMatches) {
  struct Case {
    std::string name;
    Strings seeded, left;
    bool detached;
  } cases[] = {
      {"one site with capitals", {"shop.test/Blog"}, {}, true},
      {"the lower-case id itself first", {"shop.test/Blog", "shop.test/blog"}, {"shop.test/Blog"}, true},
      {"two that differ only in case", {"shop.test/Blog", "shop.test/BLOG"}, {"shop.test/BLOG", "shop.test/Blog"},
       false},
  };
  for (const Case& c : cases) {
    // Each case starts without a registry file, otherwise the sites left by the case before would
    // change how many match.
    std::filesystem::remove(registryFile());
    seed(c.seeded);
    auto got = recipe.detach(ctx, apps::AppInstanceID("wordpress", "shop.test", "blog"));
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.detached) << c.name;
    EXPECT_EQ(ids(), c.left) << c.name;
  }
}

TEST_F(WordPressRegistry, InstancesAndTheSiteBehindARecord) {
  seed({"shop.test", "shop.test/Blog"});
  // bob.test gets neither a saved domain nor files, and is still expected in the list below:
  // instances works from the registry.
  ASSERT_FALSE(wp::wpRegistryUpdate([](wp::WPRegistry& reg) -> base::Error {
    reg.Attach({.ID = "bob.test", .Domain = "bob.test", .Account = "bob"}, base::Time::Now().UTC());
    return {};
  }));
  // An empty account means all accounts. The indexes rely on ordered ids, with bob.test before
  // both shop.test entries.
  auto all = recipe.instances("");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].ID, "wordpress:bob.test");
  EXPECT_EQ((*all)[2].ID, "wordpress:shop.test/Blog");
  auto ann = recipe.instances("ann");
  ASSERT_TRUE(ann);
  EXPECT_EQ(ann->size(), 2u);

  // The way back from an application record to the registry's own record, whose id has no prefix.
  // A record that has been removed in the meantime must give a not_found failure.
  auto found = wpRecordFor((*ann)[1]);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->site->ID, "shop.test/Blog");
  apps::AppRecord gone{.ID = "wordpress:gone.test", .Domain = "gone.test"};
  auto missing = wpRecordFor(gone);
  ASSERT_FALSE(missing);
  EXPECT_EQ(failureText(missing.error()), "not_found/app: wordpress:gone.test is not in the WordPress registry any more");

  // An unreadable registry must be an error, not an empty list that would look like a node without
  // sites. This stays last because it ruins the file for any later step.
  kelvra::testing::WriteFile(registryFile(), "{not json");
  EXPECT_FALSE(recipe.instances(""));
}

// An empty answer means there is work to do; otherwise the text is the reason to skip the site. A
// single per-plugin "security" is enough for work even when core, plugins and themes are all
// "none".
TEST_F(WordPressRegistry, UnattendedWork) {
  seed({"shop.test"});
  struct Case {
    std::optional<wp::WPPolicy> policy;
    std::string want;
  } cases[] = {
      {std::nullopt, ""},
      {wp::WPPolicy{.Core = "none", .Plugins = "none", .Themes = "none"}, "its policy updates nothing"},
      {wp::WPPolicy{.Core = "none", .Plugins = "none", .Themes = "none", .PerPlugin = {{"shop", "security"}}}, ""},
      {wp::WPPolicy{.Core = "minor", .Plugins = "none", .Themes = "none"}, ""},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(wp::wpRegistryUpdate([&](wp::WPRegistry& reg) -> base::Error {
      reg.Get("shop.test")->Policy = c.policy;
      return {};
    }));
    // The record passed in has no policy, so the differing answers show that the policy is looked
    // up in the registry at the time of the call.
    EXPECT_EQ(recipe.unattendedWork({.ID = "wordpress:shop.test", .Domain = "shop.test"}), c.want);
  }
  EXPECT_EQ(recipe.unattendedWork({.ID = "wordpress:gone.test", .Domain = "gone.test"}),
            "it is not in the WordPress registry any more");
}

TEST(WordPressRecipe, TheGenericUpgradeIsRefused) {
  wordPressRecipe recipe;
  opreg::Ctx ctx;
  apps::appInstance inst;
  // The instance is default-constructed, with no record or site behind it, so the refusal must
  // come before upgrade makes use of either.
  EXPECT_EQ(failureText(recipe.upgrade(ctx, inst, {}, "/x")),
            "not_supported/app: WordPress is updated through its own pipeline (`kelvctl wp update`), which this "
            "engine delegates to; the generic file-swap upgrade is not used for it");
  apps::AppRecipeMeta m = recipe.meta();
  EXPECT_EQ(m.Slug, "wordpress");
  EXPECT_EQ(m.DBStem, "wp");
  EXPECT_EQ(m.MinPHP, "74");
  EXPECT_EQ(m.Extensions, (Strings{"json", "mysqli"}));
  EXPECT_EQ(m.Components.MovedBy, "toolkit");
  apps::AppSnapshotSpec spec = recipe.snapshotSpec({});
  // The snapshot takes the whole installation directory, less the excluded entries, together with
  // the database.
  EXPECT_EQ(spec.Paths, Strings{"."});
  EXPECT_TRUE(spec.Database);
  EXPECT_EQ(spec.Excluded.size(), 5u);
}

// The safe update against a stand-in pipeline on a site that is not
// really open: the request each option set makes, and what is saved.
class WordPressUpgrade : public ::testing::Test {
 protected:
  // Replaces the pipeline by a function that notes the request and returns the prepared answer. A
  // test sets answer before calling run and reads asked afterwards.
  apps::appUpgradeOutcome run(const apps::appChangeOptions& opts) {
    return wpUpgradeOpened(ctx, inst, site, opts,
                           [this](const opreg::Ctx&, wp::wpSite&, const wpupdate::wpSafeRequest& req) {
                             asked.push_back(req);
                             return answer;
                           });
  }
  static std::string runFile(const std::string& id) { return paths::At("/var/lib/kelvra/apps/runs/" + id + ".json"); }

  kelvra::testing::ScopedRoot root;
  opreg::Ctx ctx;
  // inst and site below point at rec and wpRec, so those two are declared before them and must
  // live as long as they do.
  apps::AppRecord rec{.ID = "wordpress:shop.test", .App = "wordpress", .Domain = "shop.test"};
  wp::WPRecord wpRec{.ID = "shop.test"};
  apps::appInstance inst{.rec = &rec};
  wp::wpSite site{.rec = &wpRec};
  std::vector<wpupdate::wpSafeRequest> asked;
  wpupdate::WPRunOutcome answer{.run = wpupdate::WPRun{.ID = "run-p1", .Verdict = "green"}};
};

// Without a version, the reason decides: "policy" sets Policy, the others set All. A version turns
// All off and adds one core target, while Policy still follows the reason, so a version asked for
// by policy has both. An unset database rollback becomes "auto".
TEST_F(WordPressUpgrade, TheFlagsOfEachChange) {
  struct Case {
    std::string name;
    apps::appChangeOptions opts;
    bool all, policy;
    size_t targets;
    std::string dbRollback;
  } cases[] = {
      {"policy run", {.Reason = "policy"}, false, true, 0, "auto"},
      {"manual", {.Reason = "manual"}, true, false, 0, "auto"},
      {"bulk", {.DBRollback = "never", .Reason = "bulk"}, true, false, 0, "never"},
      {"a version", {.Version = "6.4.2", .Reason = "manual"}, false, false, 1, "auto"},
      {"a version by policy", {.Version = "6.4.2", .Reason = "policy"}, false, true, 1, "auto"},
  };
  for (const Case& c : cases) {
    asked.clear();
    apps::appChangeOptions opts = c.opts;
    opts.Snapshot = true;
    // Dry run is on for a single case, so a request that hard-wired the flag either way would fail
    // in one case or another.
    opts.DryRun = c.name == "bulk";
    apps::appUpgradeOutcome out = run(opts);
    ASSERT_FALSE(out.Err) << c.name << ": " << out.Err.Message();
    ASSERT_EQ(asked.size(), 1u) << c.name;
    const wpupdate::wpSafeRequest& r = asked[0];
    EXPECT_EQ(r.All, c.all) << c.name;
    EXPECT_EQ(r.Policy, c.policy) << c.name;
    EXPECT_TRUE(r.Snapshot) << c.name;
    EXPECT_EQ(r.DryRun, c.name == "bulk") << c.name;
    EXPECT_EQ(r.DBRollback, c.dbRollback) << c.name;
    EXPECT_TRUE(r.Mode.empty()) << c.name;
    ASSERT_EQ(r.Targets.size(), c.targets) << c.name;
    // The guard keeps the cases without a target from indexing an empty list.
    if (c.targets) {
      EXPECT_EQ(r.Targets[0].Type, "core");
      EXPECT_EQ(r.Targets[0].To, "6.4.2");
      EXPECT_EQ(r.Targets[0].Why, "asked for by version");
    }
  }
}

TEST_F(WordPressUpgrade, TheDrillIsRefusedBeforeThePipeline) {
  apps::appUpgradeOutcome out = run({.Drill = true, .Reason = "manual"});
  // The drill must be turned down before the pipeline is asked at all, and the outcome carries a
  // failure and no run.
  EXPECT_TRUE(asked.empty());
  EXPECT_FALSE(out.Run);
  EXPECT_TRUE(failureText(out.Err).starts_with("not_supported/drill: the rollback drill is not run against WordPress: "))
      << failureText(out.Err);
}

TEST_F(WordPressUpgrade, AGoodRunIsSavedAFailedOneOnlyReturned) {
  apps::appUpgradeOutcome good = run({.Reason = "manual"});
  ASSERT_FALSE(good.Err) << good.Err.Message();
  ASSERT_TRUE(good.Run);
  EXPECT_EQ(good.Run->ID, "app-run-p1");
  EXPECT_EQ(good.Run->Instance, "wordpress:shop.test");
  // The file is named after the translated id, "app-run-p1", not the pipeline's "run-p1".
  EXPECT_TRUE(std::filesystem::exists(runFile("app-run-p1")));

  // A failed update still hands its run back, so the caller can show the red verdict next to the
  // error, but no file may be written for it.
  answer = {.run = wpupdate::WPRun{.ID = "run-p2", .Verdict = "red"}, .err = base::New("the update broke the site")};
  apps::appUpgradeOutcome bad = run({.Reason = "manual"});
  EXPECT_EQ(bad.Err.Message(), "the update broke the site");
  ASSERT_TRUE(bad.Run);
  EXPECT_EQ(bad.Run->Verdict, "red");
  EXPECT_FALSE(std::filesystem::exists(runFile("app-run-p2")));

  // Assigning a whole new outcome also drops the run of the previous step, which gives the case of
  // an error before any run exists.
  answer = {.err = base::New("no run id")};
  apps::appUpgradeOutcome none = run({.Reason = "manual"});
  EXPECT_FALSE(none.Run);
  EXPECT_EQ(none.Err.Message(), "no run id");
}

}  // namespace
}  // namespace kelvra::recipes
