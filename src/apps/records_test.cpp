// The application registry, restore-point and run stores in a temporary
// root, and the ids and file names made from installation ids.
#include "apps/records.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/json.hpp"
#include "base/paths.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::apps {
namespace {

namespace fs = std::filesystem;

// The parse result is dereferenced unchecked, so only well-formed RFC 3339 literals belong here.
base::Time at(const char* rfc3339) { return *base::ParseRFC3339(rfc3339); }

TEST(AppRegistryStore, MissingFileAndTheFirstSave) {
  kelvra::testing::ScopedRoot root;
  auto reg = LoadAppRegistry();
  ASSERT_TRUE(reg);
  EXPECT_TRUE(reg->List("", "").empty());
  // A base::Error is true when it holds an error, so ASSERT_FALSE means the save worked. A
  // base::Result reads the other way round: it is true when it holds a value.
  ASSERT_FALSE(reg->Save());
  // The empty Apps map falls under omitempty, which leaves the note as the only key. The
  // comparison covers every byte, including the two-space indent and the closing newline.
  EXPECT_EQ(kelvra::testing::ReadFile(paths::At("/var/lib/kelvra/apps/registry.json")),
            "{\n  \"_note\": \"kelvctl keeps this file. It is a ledger *about* installed applications, never part of "
            "one; see docs/apps.md.\"\n}\n");
  EXPECT_EQ(fs::status(paths::At("/var/lib/kelvra/apps/registry.json")).permissions() & fs::perms::all,
            fs::perms(0640));
  EXPECT_EQ(fs::status(paths::At("/var/lib/kelvra/apps")).permissions() & fs::perms::all, fs::perms(0750));
  // No temporary is left beside it.
  size_t files = 0;
  // The comparison adds 0 or 1 per entry, so everything but the lock file is counted. The registry
  // alone gives 1; a forgotten temporary would make it 2.
  for (const auto& e : fs::directory_iterator(paths::At("/var/lib/kelvra/apps"))) files += e.path().filename() != "registry.lock";
  EXPECT_EQ(files, 1u);
}

TEST(AppRegistryStore, UnreadableFilesStayAndFailEveryLoad) {
  kelvra::testing::ScopedRoot root;
  const std::string path = paths::At("/var/lib/kelvra/apps/registry.json");
  // An empty file, a cut-off object and valid JSON of the wrong shape. The empty file matters
  // most: it must not pass for a missing one, which would load as an empty registry.
  for (const char* content : {"", "{\"apps\": {", "[1]"}) {
    kelvra::testing::WriteFile(path, content);
    auto reg = LoadAppRegistry();
    ASSERT_FALSE(reg) << content;
    EXPECT_TRUE(reg.error().Message().starts_with(path + " is unreadable ("));
    EXPECT_TRUE(reg.error().Message().ends_with(
        "); repair it or remove it deliberately — removing it detaches every managed application on this node"));
    // The callback asks for a save, yet the update has to fail at the load. Otherwise an empty
    // registry would replace the damaged file and its entries would be lost for good.
    EXPECT_TRUE(appRegistryUpdate([](AppRegistry&) -> base::Result<bool> { return true; }));
    EXPECT_EQ(kelvra::testing::ReadFile(path), content);
  }
}

TEST(AppRegistryStore, NullEntriesAndMissingIds) {
  kelvra::testing::ScopedRoot root;
  kelvra::testing::WriteFile(paths::At("/var/lib/kelvra/apps/registry.json"),
                     R"({"apps": {"phpbb:b.example": null,
                                  "phpbb:a.example": {"app": "phpbb", "domain": "a.example", "account": "bob"},
                                  "drupal:c.example": {"id": "drupal:c.example", "app": "drupal", "account": "carol"}}})");
  auto reg = LoadAppRegistry();
  ASSERT_TRUE(reg);
  auto all = reg->List("", "");
  // Three entries are stored and the null one is dropped, which leaves two. The phpbb entry has no
  // id in the file and takes its map key instead.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].ID, "drupal:c.example");
  EXPECT_EQ(all[1].ID, "phpbb:a.example");
  EXPECT_EQ(reg->List(" bob ", "").size(), 1u);
  EXPECT_EQ(reg->List("", " PHPBB ").size(), 1u);
  EXPECT_EQ(reg->List("Bob", "").size(), 0u);  // the account keeps its case
  // A null entry is absent after the load; it does not come back as a blank record.
  EXPECT_EQ(reg->Get("phpbb:b.example"), nullptr);
}

TEST(AppRegistryStore, AttachOfAKnownIdRefreshesOnlyAccountAndURL) {
  kelvra::testing::ScopedRoot root;
  AppRegistry reg;
  const base::Time first = at("2025-03-01T10:15:00Z");
  auto [rec, added] = reg.Attach({.ID = "phpbb:a.example/forum", .App = "phpbb", .Domain = "a.example",
                                  .Account = "bob", .Path = "forum", .URL = "https://a.example/forum", .Source = "install"},
                                 first);
  ASSERT_TRUE(added);
  EXPECT_EQ(rec->Label, "production");
  EXPECT_TRUE(rec->AttachedAt.Equal(first));
  // Attach gave a pointer into reg.Apps, so these two writes change the stored record. They stand
  // for details gathered after the first attach, which the second one must not wipe.
  rec->Database = "bob_forum";
  rec->Policy = AppPolicy{.Updates = "all"};
  // Nearly everything differs from the first call: path, source, label, time, and a domain left
  // empty. Only Account and URL may come through.
  auto [again, added2] = reg.Attach({.ID = "phpbb:a.example/forum", .App = "phpbb", .Account = "carol",
                                     .Path = "other", .URL = "https://x", .Source = "scan", .Label = "staging"},
                                    at("2025-04-01T00:00:00Z"));
  EXPECT_FALSE(added2);
  EXPECT_EQ(again->Account, "carol");
  EXPECT_EQ(again->URL, "https://x");
  EXPECT_EQ(again->Path, "forum");
  EXPECT_EQ(again->Source, "install");
  EXPECT_EQ(again->Label, "production");
  EXPECT_EQ(again->Database, "bob_forum");
  EXPECT_EQ(again->Policy->Updates, "all");
  EXPECT_TRUE(again->AttachedAt.Equal(first));
}

// A record as the file holds it: keys in field order, times always written.
TEST(AppRegistryStore, RecordsInTheirKeyOrder) {
  kelvra::testing::ScopedRoot root;
  ASSERT_FALSE(appRegistryUpdate([](AppRegistry& reg) -> base::Result<bool> {
    // The policy and card are left almost blank to show which zero values are still written:
    // "updates", "updated_at", "checked_at" and "ssl" have no omitempty. The empty path, database
    // and database user disappear from the text.
    AppRecord r{.ID = "phpbb:a.example", .App = "phpbb", .Domain = "a.example", .Account = "bob",
                .URL = "https://a.example", .Source = "scan", .Policy = AppPolicy{}, .Card = AppCard{.Depth = "full"}};
    reg.Attach(r, at("2025-03-01T10:15:00.5Z"));
    return true;
  }));
  const std::string text = kelvra::testing::ReadFile(paths::At("/var/lib/kelvra/apps/registry.json"));
  // The expected text starts at "apps" because the note stands before it, and it runs to the last
  // brace. The raw string has to keep the file's exact indentation, so reindenting it breaks the
  // match.
  EXPECT_NE(text.find(R"("apps": {
    "phpbb:a.example": {
      "id": "phpbb:a.example",
      "app": "phpbb",
      "domain": "a.example",
      "account": "bob",
      "url": "https://a.example",
      "source": "scan",
      "label": "production",
      "attached_at": "2025-03-01T10:15:00.5Z",
      "policy": {
        "updates": "",
        "updated_at": "0001-01-01T00:00:00Z"
      },
      "card": {
        "checked_at": "0001-01-01T00:00:00Z",
        "depth": "full",
        "ssl": false
      }
    }
  }
})"),
            std::string::npos)
      << text;
}

// Ids whose path holds capitals are found by the typed id, exactly or
// ignoring case when only one record matches.
TEST(AppRegistryStore, LookupsIgnoreCaseOnlyWhenUnambiguous) {
  // No temporary root is needed, because this registry is neither loaded nor saved.
  AppRegistry reg;
  reg.Attach({.ID = "phpbb:a.example/Forum"}, base::Time::Now());
  reg.Attach({.ID = "phpbb:b.example/Board"}, base::Time::Now());
  reg.Attach({.ID = "phpbb:b.example/BOARD"}, base::Time::Now());
  ASSERT_NE(reg.Get(" phpbb:a.example/Forum "), nullptr);
  // The lowered form "phpbb:a.example/forum" is not stored either, so this reaches the last stage
  // of Resolve, where exactly one id matches ignoring case.
  ASSERT_NE(reg.Get("PHPBB:A.EXAMPLE/FORUM"), nullptr);
  EXPECT_EQ(reg.Get("phpbb:a.example/forum")->ID, "phpbb:a.example/Forum");
  // Both Board and BOARD match when case is ignored, so the lookup gives nothing and does not pick
  // one. The next line shows that an exact spelling still decides.
  EXPECT_EQ(reg.Get("phpbb:b.example/board"), nullptr);
  EXPECT_EQ(reg.Get("phpbb:b.example/BOARD")->ID, "phpbb:b.example/BOARD");
  EXPECT_TRUE(reg.Detach("phpbb:a.example/forum"));
  // Detach resolves ids the same way, so an ambiguous one removes nothing. Of three records only
  // the a.example one went, which leaves two.
  EXPECT_FALSE(reg.Detach("phpbb:b.example/board"));
  EXPECT_EQ(reg.Apps.size(), 2u);
}

// Writers beside each other lose none of each other's records.
TEST(AppRegistryStore, UpdatesUnderTheLockLoseNothing) {
  // Four writers with 25 distinct ids each must end in 100 records. If the load happened outside
  // the lock, two writers could start from the same copy and the later save would drop the other's
  // record.
  kelvra::testing::ScopedRoot root;
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; w++)
    writers.emplace_back([w] {
      // The result of each update is discarded, so a failed one shows up only as a total below
      // 100.
      for (int i = 0; i < 25; i++)
        (void)appRegistryUpdate([&](AppRegistry& reg) -> base::Result<bool> {
          reg.Attach({.ID = "x:" + std::to_string(w) + "-" + std::to_string(i)}, base::Time::Now());
          return true;
        });
    });
  for (auto& t : writers) t.join();
  EXPECT_EQ(LoadAppRegistry()->Apps.size(), 100u);
}

TEST(AppIDs, InstanceIDs) {
  EXPECT_EQ(AppInstanceID(" PhpBB ", " A.EXAMPLE ", "/forum/"), "phpbb:a.example/forum");
  // Blanks are trimmed first and slashes after that, so " / " becomes an empty path and the id
  // ends with the domain, without a "/".
  EXPECT_EQ(AppInstanceID("drupal", "a.example", " / "), "drupal:a.example");
  EXPECT_EQ(AppInstanceID("phpbb", "a.example", "Forum/Old"), "phpbb:a.example/Forum/Old");
  // Splitting lowers the whole id, path included, whereas AppInstanceID keeps the path's case:
  // "Forum" comes back as "forum". Cutting at the first ":" leaves a port in the site, as in
  // "a.example:8".
  struct Case {
    std::string id, slug, site;
  } cases[] = {{" PHPBB:A.example/Forum ", "phpbb", "a.example/forum"},
               {"wordpress:a.example:8", "wordpress", "a.example:8"},
               {"phpbb:", "", ""},
               {":a.example", "", ""},
               {"phpbb", "", ""},
               {"", "", ""}};
  for (const Case& c : cases) {
    auto [slug, site] = SplitAppInstanceID(c.id);
    EXPECT_EQ(slug, c.slug) << c.id;
    EXPECT_EQ(site, c.site) << c.id;
  }
}

TEST(AppIDs, FileNameForms) {
  // Separators are stripped from both ends, so an id made only of them falls back to "app". The
  // two bytes of the accented letter give one underscore, not two, and 100 letters are cut to 64.
  struct Slug {
    std::string id, want;
  } slugs[] = {{"phpbb:a.example/forum", "phpbb_a.example_forum"},
               {".-.-..", "app"},
               {"__x_Y__", "x_y"},
               {"wp:caf\xc3\xa9.example", "wp_caf_.example"},
               {std::string(100, 'a'), std::string(64, 'a')}};
  for (const Slug& s : slugs) EXPECT_EQ(AppInstanceSlug(s.id), s.want) << s.id;

  // The length limit is 128 bytes, tested on both sides. A leading dot, a double dot, a slash and
  // a blank are each refused, since the id becomes part of a path.
  struct Safe {
    std::string id;
    bool ok;
  } ids[] = {{"phpbb_a.example-20250301T101500Z-abc123", true},
             {std::string(128, 'a'), true},
             {"", false},
             {std::string(129, 'a'), false},
             {".hidden", false},
             {"a..b", false},
             {"a/b", false},
             {"a b", false}};
  for (const Safe& s : ids) EXPECT_EQ(appSafeID(s.id), s.ok) << s.id;
}

TEST(AppDerived, PoliciesCountsWindowsAndChecks) {
  AppRecord none;
  EXPECT_EQ(EffectivePolicy(nullptr).Updates, "security");
  EXPECT_EQ(EffectivePolicy(&none).Updates, "security");
  // A policy is present but its Updates is empty: the default fills only that field, and Unsafe
  // keeps its stored value.
  AppRecord set{.Policy = AppPolicy{.Unsafe = true, .UpdatedBy = "cli"}};
  EXPECT_EQ(EffectivePolicy(&set).Updates, "security");
  EXPECT_TRUE(EffectivePolicy(&set).Unsafe);
  set.Policy->Updates = "none";
  EXPECT_EQ(EffectivePolicy(&set).Updates, "none");

  EXPECT_EQ(UpdateCount(std::nullopt), 0);
  // One for the card's own update and one for each of the two components that have one; the blank
  // component in the middle adds nothing, so the count is 3.
  EXPECT_EQ(UpdateCount(AppCard{.Update = "3.3.12", .Components = {{.Update = "2"}, {}, {.Update = "1"}}}), 3);
  EXPECT_EQ(WindowSpec({}), "05:00-07:00");
  EXPECT_EQ(WindowSpec({.Window = "01:00-02:00"}), "01:00-02:00");
  EXPECT_TRUE((AppCheck{.Status = "fail"}.Failed()));
  EXPECT_FALSE((AppCheck{.Status = "warn"}.Failed()));
}

TEST(AppRuns, TwentyKeptPerInstallation) {
  kelvra::testing::ScopedRoot root;
  const base::Time t0 = at("2025-01-01T00:00:00Z");
  // The number sets both the id and the start time, i minutes after t0, so a higher number is a
  // newer run.
  auto run = [&](const std::string& inst, int i) {
    return AppRun{.ID = "run-" + AppInstanceSlug(inst) + "-" + std::to_string(i), .Instance = inst,
                  .StartedAt = t0.Add(base::Duration(i * base::Duration::Minute))};
  };
  for (int i = 0; i < 5; i++) ASSERT_FALSE(SaveAppRun(run("drupal:b.example", i)));
  // These files are written directly because SaveAppRun would prune after each one. All 21 are
  // still there when the save below adds number 30, and pruning the 22 down to 20 removes numbers
  // 0 and 1.
  for (int i = 0; i < 21; i++)
    kelvra::testing::WriteFile(paths::At("/var/lib/kelvra/apps/runs/" + run("phpbb:a.example", i).ID + ".json"),
                       base::ToJSON(run("phpbb:a.example", i)));
  ASSERT_FALSE(SaveAppRun(run("phpbb:a.example", 30)));
  auto a = ListAppRuns("phpbb:a.example", 0);
  ASSERT_TRUE(a);
  ASSERT_EQ(a->size(), 20u);
  EXPECT_EQ(a->front().ID, run("phpbb:a.example", 30).ID);
  EXPECT_EQ(a->back().ID, run("phpbb:a.example", 2).ID);
  // Pruning one installation must leave the runs of another alone.
  EXPECT_EQ(ListAppRuns("drupal:b.example", 0)->size(), 5u);
  EXPECT_EQ(ListAppRuns("", 3)->size(), 3u);
  EXPECT_EQ(fs::status(paths::At("/var/lib/kelvra/apps/runs")).permissions() & fs::perms::all, fs::perms(0750));
  EXPECT_EQ(fs::status(paths::At("/var/lib/kelvra/apps/runs/" + a->front().ID + ".json")).permissions() & fs::perms::all,
            fs::perms(0640));

  // The id is checked before it becomes a file name. Joined to the runs directory, "../x" would
  // land in apps/x.json, which is the path looked for below.
  auto bad = SaveAppRun({.ID = "../x", .Instance = "phpbb:a.example"});
  EXPECT_EQ(bad.Message(), "\"../x\" is not a run id");
  EXPECT_FALSE(fs::exists(paths::At("/var/lib/kelvra/apps/x.json")));
  // An unreadable run file is passed over.
  kelvra::testing::WriteFile(paths::At("/var/lib/kelvra/apps/runs/broken.json"), "{");
  EXPECT_EQ(ListAppRuns("drupal:b.example", 0)->size(), 5u);
}

TEST(AppSnapshots, NewestFirstWhateverTheirNames) {
  kelvra::testing::ScopedRoot root;
  EXPECT_TRUE(ListAppSnapshots("")->empty());
  // The points are saved oldest, newest, middle, so neither the order of saving nor its reverse
  // gives the expected list.
  struct Point {
    const char* id;
    const char* inst;
    const char* at;
  } points[] = {{"zzz", "phpbb:a.example", "2025-01-01T00:00:00Z"},
                {"aaa", "phpbb:a.example", "2025-03-01T00:00:00Z"},
                {"mmm", "drupal:b.example", "2025-02-01T00:00:00Z"}};
  for (const Point& p : points) {
    const std::string dir = paths::At("/var/lib/kelvra/apps/snapshots/") + p.id;
    // SaveAppSnapshot does not create its directory, so this has to come first.
    fs::create_directories(dir);
    ASSERT_FALSE(SaveAppSnapshot({.ID = p.id, .Instance = p.inst, .CreatedAt = at(p.at), .Root = dir}));
  }
  // A directory without a snapshot.json is passed over, so the count below stays at 3.
  fs::create_directories(paths::At("/var/lib/kelvra/apps/snapshots/no-record"));
  auto all = ListAppSnapshots("");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].ID, "aaa");
  EXPECT_EQ((*all)[1].ID, "mmm");
  EXPECT_EQ((*all)[2].ID, "zzz");
  EXPECT_EQ(ListAppSnapshots("phpbb:a.example")->size(), 2u);
  EXPECT_EQ(fs::status(paths::At("/var/lib/kelvra/apps/snapshots/aaa/snapshot.json")).permissions() & fs::perms::all,
            fs::perms(0640));

  auto unsafe = LoadAppSnapshot("../etc");
  ASSERT_FALSE(unsafe);
  EXPECT_EQ(unsafe.error().Message(), "\"../etc\" is not a restore point id");
  // A damaged record is an error when it is asked for by id, but the listing skips it and still
  // shows the other three.
  kelvra::testing::WriteFile(paths::At("/var/lib/kelvra/apps/snapshots/bad/snapshot.json"), "{");
  auto bad = LoadAppSnapshot("bad");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("bad is unreadable: ")) << bad.error().Message();
  EXPECT_EQ(ListAppSnapshots("")->size(), 3u);
}

}  // namespace
}  // namespace kelvra::apps
