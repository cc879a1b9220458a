// The WordPress registry's least reading and the account scope of a caller.
#include "wp/registry.hpp"

#include <gtest/gtest.h>

#include "wp/failure_testing.hpp"
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"
#include "opreg/failure.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::wp {
namespace {

// The stages rewrite one file under the scoped root, so their order matters: no file, a
// hand-written one, one the registry saved, then a broken one.
TEST(WPRegistry, MissingEmptyAndUnreadable) {
  testing::ScopedRoot root;
  auto none = LoadWPRegistry();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Sites.empty());
  // This record has no id and one key the record type does not know. The load has to accept the
  // unknown key and take the id from the map key, "a", not from the domain, "a.example".
  testing::WriteFile(paths::At("/var/lib/kelvra/wp/registry.json"),
                     R"({"_note":"x","sites":{"a":{"domain":"a.example","path":"blog","extra":1}}})");
  auto reg = LoadWPRegistry();
  ASSERT_TRUE(reg) << reg.error().Message();
  EXPECT_EQ(reg->Sites.at("a").ID, "a");
  EXPECT_EQ(reg->Sites.at("a").Path, "blog");
  // Records put in by hand get their key as id from a lookup and on save.
  reg->Sites["b"].Domain = "b.example";
  // "b" is looked up before the save and "c" is not, so only Save can give "c" its id in the file.
  reg->Sites["c"].Domain = "c.example";
  ASSERT_NE(reg->Get("b"), nullptr);
  EXPECT_EQ(reg->Get("b")->ID, "b");
  // A base::Error is true when it holds an error, so ASSERT_FALSE here means the save worked.
  ASSERT_FALSE(reg->Save());
  EXPECT_EQ(LoadWPRegistry()->Sites.at("c").ID, "c");
  // Loading also fills a missing id, as record "a" showed, so the reload above cannot prove that
  // Save wrote it. The raw text can.
  EXPECT_NE(testing::ReadFile(paths::At("/var/lib/kelvra/wp/registry.json")).find(R"("id": "c")"), std::string::npos);
  // Cut-off JSON must be an error, not an empty registry: an update that started from an empty one
  // would save over every record.
  testing::WriteFile(paths::At("/var/lib/kelvra/wp/registry.json"), "{");
  EXPECT_NE(LoadWPRegistry().error().Message().find("is unreadable ("), std::string::npos);

  // The file is written through paths::At but wpVersionAt gets the plain path, so the function
  // applies the root itself. The flag tells a file that yields no version, as with the
  // double-quoted one, from a file that is not there.
  testing::WriteFile(paths::At("/srv/wp/wp-includes/version.php"), "<?php\n$wp_version = '6.5.2';\n");
  EXPECT_EQ(wpVersionAt("/srv/wp"), std::make_pair(std::string("6.5.2"), true));
  testing::WriteFile(paths::At("/srv/odd/wp-includes/version.php"), "<?php\n$wp_version = \"6.5\";\n");
  EXPECT_EQ(wpVersionAt("/srv/odd"), std::make_pair(std::string(""), true));
  EXPECT_EQ(wpVersionAt("/srv/none"), std::make_pair(std::string(""), false));
}

TEST(WPScope, WhomACallerActsFor) {
  testing::ScopedRoot root;
  auto account = [](const std::string& name, const std::string& type, const std::string& owner) {
    testing::WriteFile(paths::At("/etc/kelvra/accounts/" + name + ".yaml"),
                       "username: " + name + "\ntype: " + type + "\nowner: " + owner +
                           "\nstate: active\ncreated_at: \"2026-01-01T00:00:00Z\"\n");
  };
  // "res" owns "kid", while "bob" belongs to nobody. "ghost", used below, has no account file on
  // purpose.
  account("res", "reseller", "");
  account("kid", "user", "res");
  account("bob", "user", "");
  // `want` is either the account granted or the refusal as text. " carol " is only trimmed for
  // admin, although no such account exists. "user:res" reaches "kid" through the owner field but
  // not "bob", and "user:ghost" fails on its own account, whatever account it asks for.
  struct Case {
    std::string actor, account, want;
  } cases[] = {
      {"admin", " carol ", "carol"},
      {"panel", "", ""},
      {"user:bob", "", "bob"},
      {"user:bob", "bob", "bob"},
      {"user:bob", "kid", "not_found/account: there is no WordPress site here that belongs to kid"},
      {"user:res", "kid", "kid"},
      {"user:res", "bob", "not_found/account: there is no WordPress site here that belongs to bob"},
      {"user:ghost", "kid", "forbidden/account: ghost is not a hosting account on this node"},
  };
  for (const Case& c : cases) {
    opreg::Ctx ctx;
    ctx.Actor = c.actor;
    auto r = wpScopeAccount(ctx, c.account);
    EXPECT_EQ(r ? *r : failure(r.error()), c.want) << c.actor << " " << c.account;
  }
}

// Read from the source tree without paths::At, so a scoped root does not hide it.
std::string golden() { return testing::ReadFile(std::string(KELVRA_SOURCE_DIR) + "/src/wp/testdata/registry.json"); }
const std::string kFile = "/var/lib/kelvra/wp/registry.json";

base::Time at(int64_t sec, int64_t nsec = 0) { return base::Time::Unix(sec, nsec); }

// The file as the other parts of the system write it: key order, omitted
// fields, zero times written out, fraction digits only as needed.
TEST(WPRegistry, SavesTheGoldenFileByteForByte) {
  testing::ScopedRoot root;
  WPRegistry reg;
  // The label is left out so that Attach fills in "production". The attach time is set, with half
  // a second, so the at(1) passed to Attach below must not reach the file.
  WPRecord a{.ID = WPSiteID(" A.Example ", ""), .Domain = "a.example", .Account = "alice",
             .URL = wpSiteURL("a.example", ""), .Source = "scan", .AttachedAt = at(1772359200, 500000000)};
  a.Cron = WPCron{.System = true, .Minutes = 5, .SetAt = at(1772359200)};
  // Nine fraction digits here against the single one needed for the half second above: both
  // lengths have to come out exactly.
  a.Card = WPCard{.CheckedAt = at(1772409600, 123456789), .CoreVersion = "6.1.1"};
  a.Card->Plugins.push_back({.Slug = "akismet", .Status = "active", .Version = "5.0", .Update = "5.1", .AutoUpdate = true});
  EXPECT_TRUE(reg.Attach(a, at(1)).second);
  // WPSiteID trims the slashes and keeps the capital, giving "a.example/Blog", which matches the
  // Path "Blog" set by hand.
  WPRecord b{.ID = WPSiteID("a.example", "/Blog/"), .Domain = "a.example", .Account = "alice", .Path = "Blog",
             .URL = wpSiteURL("a.example", "Blog"), .Source = "install", .Label = "x"};
  b.Policy = WPPolicy{.Core = "minor", .Plugins = "security", .Themes = "none", .PerPlugin = {{"akismet", "all"}},
                      .UpdatedAt = at(1772323200), .UpdatedBy = "admin"};
  b.Hardening["xmlrpc"] = at(1772323200);
  reg.Sites[b.ID] = b;  // stored as it is: no attach time, no label
  // With the label empty its key is left out of the file, while the unset attach time is still
  // written, as that field has no omitempty.
  reg.Sites[b.ID].Label.clear();
  ASSERT_FALSE(reg.Save());
  // Compared as bytes, so reordering the KV_FIELD lines, renaming a key or changing an omitempty
  // fails here even when the data still loads.
  EXPECT_EQ(testing::ReadFile(paths::At(kFile)), golden());
  struct stat st;
  ASSERT_EQ(::stat(paths::At(kFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(::stat(paths::At("/var/lib/kelvra/wp").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);

  // Read back and written again: the same bytes.
  auto loaded = LoadWPRegistry();
  ASSERT_TRUE(loaded) << loaded.error().Message();
  ASSERT_FALSE(loaded->Save());
  EXPECT_EQ(testing::ReadFile(paths::At(kFile)), golden());
  // Decoding the file's tree gives the same records as the load.
  WPRegistry by_tree;
  auto tree = base::ParseJSON(golden());
  ASSERT_TRUE(tree && base::DecodeJSON(*tree, &by_tree, base::TypeOf<WPRegistry>()));
  // LoadWPRegistry fills in ids itself and plain decoding does not, so this step puts both
  // registries on the same footing before they are compared.
  by_tree.Normalise();
  EXPECT_EQ(base::MarshalJSON(base::RefOf(by_tree)), base::MarshalJSON(base::RefOf(*loaded)));

  // An empty registry holds only the note.
  ASSERT_FALSE(WPRegistry{}.Save());
  // The registry saved here had an empty Note, so the note in the file comes from Save. The empty
  // site map is dropped by its omitempty.
  EXPECT_EQ(testing::ReadFile(paths::At(kFile)), "{\n  \"_note\": \"" + std::string(kWPRegistryNote) + "\"\n}\n");
}

// Works in memory only: nothing is loaded or saved, so no scoped root is needed.
TEST(WPRegistry, AttachDetachListAndLookups) {
  WPRegistry reg;
  auto [first, added] = reg.Attach({.ID = "s.example", .Domain = "s.example", .Account = "bob", .URL = "u1",
                                    .Source = "scan"},
                                   at(100));
  ASSERT_TRUE(added);
  EXPECT_EQ(first->Label, "production");
  EXPECT_EQ(first->AttachedAt.Unix(), 100);
  // Changes the stored record through the returned pointer. The card must still be there after the
  // second Attach, which shows that a repeat does not replace the record.
  first->Card = WPCard{.CoreVersion = "6.0"};
  // The repeat differs in account, URL, source, label and time, but only the first two may be
  // taken over.
  auto [again, added2] = reg.Attach({.ID = "s.example", .Account = "carol", .URL = "u2", .Source = "install",
                                     .Label = "staging"},
                                    at(200));
  EXPECT_FALSE(added2);
  EXPECT_EQ(again->Account, "carol");
  EXPECT_EQ(again->URL, "u2");
  EXPECT_EQ(again->Label, "production");
  EXPECT_EQ(again->Source, "scan");
  EXPECT_EQ(again->AttachedAt.Unix(), 100);
  ASSERT_TRUE(again->Card);

  reg.Attach({.ID = "s.example/shop", .Account = "carol"}, at(1));
  reg.Attach({.ID = "r.example", .Account = "dave"}, at(1));
  reg.Attach({.ID = "s.example/Blog", .Account = "carol"}, at(1));
  std::vector<std::string> ids;
  for (WPRecord* r : reg.List("carol")) ids.push_back(r->ID);
  // The order is by bytes: the shorter "s.example" comes first, and "B" sorts before "s".
  // "r.example" is missing because it belongs to dave.
  EXPECT_EQ(ids, (std::vector<std::string>{"s.example", "s.example/Blog", "s.example/shop"}));
  EXPECT_EQ(reg.List("").size(), 4u);
  // "car" is a prefix of "carol" and must match nothing.
  EXPECT_TRUE(reg.List("car").empty());

  EXPECT_EQ(reg.Get("s.example/blog"), nullptr);
  EXPECT_EQ(reg.Resolve("s.example/blog"), "s.example/Blog");
  EXPECT_EQ(reg.Resolve("S.EXAMPLE"), "s.example");
  // From here "s.example/blog" equals two ids when case is ignored, so Resolve gives none. Typing
  // either id exactly still works, because the exact match goes first.
  reg.Attach({.ID = "s.example/BLOG", .Account = "carol"}, at(1));
  EXPECT_EQ(reg.Resolve("s.example/blog"), "") << "two records differ only in case: neither is guessed";
  EXPECT_EQ(reg.Resolve("s.example/BLOG"), "s.example/BLOG");

  EXPECT_FALSE(reg.Detach("nothing.example"));
  EXPECT_TRUE(reg.Detach("r.example"));
  EXPECT_EQ(reg.Get("r.example"), nullptr);
}

TEST(WPRegistry, SiteIDsCountsAndComponents) {
  EXPECT_EQ(WPSiteID("  Shop.Example ", ""), "shop.example");
  EXPECT_EQ(WPSiteID("shop.example", " /Blog/ "), "shop.example/Blog");
  // A path of nothing but slashes is the document root, so no trailing "/" is left on the id.
  EXPECT_EQ(WPSiteID("shop.example", "//"), "shop.example");

  EXPECT_EQ(UpdateCount(std::nullopt), 0);
  WPCard card{.CoreUpdate = "6.2"};
  card.Plugins = {{.Slug = "a", .Status = "active", .Update = "2"}, {.Slug = "b", .Status = "inactive", .Update = "3"},
                  {.Slug = "c", .Status = "must-use"}};
  card.Themes = {{.Slug = "a", .Status = "active"}};
  // One for core plus plugins "a" and "b". The inactive "b" counts too, since only the offered
  // update matters; "c" and the theme have none.
  EXPECT_EQ(UpdateCount(card), 3);
  EXPECT_EQ(Component(card, "plugin", "c")->Status, "must-use");
  // Slug "a" is both a theme and a plugin here. The theme has no update and the plugin offers "2",
  // so a search in the wrong list would show.
  EXPECT_EQ(Component(card, "theme", "a")->Update, "");
  EXPECT_EQ(Component(card, "plugin", "a")->Update, "2");
  EXPECT_FALSE(Component(card, "theme", "b"));
  EXPECT_FALSE(Component(std::nullopt, "plugin", "a"));
  for (const auto& [status, active] : std::vector<std::pair<std::string, bool>>{
           {"active", true}, {"must-use", true}, {"dropin", true}, {"inactive", false}, {"active-network", false}})
    EXPECT_EQ(WPComponent{.Status = status}.Active(), active) << status;
}

TEST(WPRegistry, UnreadableFileStopsUpdatesAndIsKept) {
  testing::ScopedRoot root;
  testing::WriteFile(paths::At(kFile), "{\"sites\": [");
  // The callback reports success, so the error can come only from loading the file.
  base::Error err = wpRegistryUpdate([](WPRegistry&) { return base::Error(); });
  ASSERT_TRUE(err);
  // Position 0 means that the message begins with the path of the file.
  EXPECT_EQ(err.Message().find(paths::At(kFile) + " is unreadable ("), 0u) << err.Message();
  EXPECT_NE(err.Message().find("); repair it or remove it deliberately — removing it detaches every WordPress site on "
                               "this node"),
            std::string::npos);
  EXPECT_EQ(testing::ReadFile(paths::At(kFile)), "{\"sites\": [");
}

// Writers in separate processes, each reloading under the lock: no record
// of either is lost.
TEST(WPRegistry, ConcurrentUpdatesLoseNothing) {
  testing::ScopedRoot root;
  // Creates the directory and the file first, so both children start from an existing, empty
  // registry.
  ASSERT_FALSE(WPRegistry{}.Save());
  pid_t kids[2];
  for (int k = 0; k < 2; k++) {
    // Separate processes share no memory, so only the lock file can keep their load, change and
    // save steps apart. The ids differ by child and round, "p0-0.example" to "p1-99.example", so
    // no Attach meets an existing record.
    kids[k] = ::fork();
    ASSERT_GE(kids[k], 0);
    if (kids[k] == 0) {
      for (int i = 0; i < 100; i++) {
        base::Error err = wpRegistryUpdate([&](WPRegistry& reg) {
          const std::string id = base::Sprintf("p%d-%d.example", k, i);
          reg.Attach({.ID = id, .Domain = id, .Account = "a"}, base::Time::Now().UTC());
          return base::Error();
        });
        // _exit ends the child without running destructors or exit handlers inherited from the
        // parent, which still needs its scoped root and test state. The exit status carries the
        // failure back.
        if (err) ::_exit(1);
      }
      ::_exit(0);
    }
  }
  // Both children must have ended before the file is read, or the count below could be taken too
  // early.
  for (pid_t kid : kids) {
    int st = 0;
    ASSERT_EQ(::waitpid(kid, &st, 0), kid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  auto reg = LoadWPRegistry();
  ASSERT_TRUE(reg) << reg.error().Message();
  // Two children with 100 records each. Had one saved over a state it had not reloaded, the count
  // would be lower.
  EXPECT_EQ(reg->Sites.size(), 200u);
}

}  // namespace
}  // namespace kelvra::wp
