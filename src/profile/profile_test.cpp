/*
 * Checks how profiles are sized, named, loaded and rendered, from single template calls up to the
 * built-in presets. The sizing table calls renderProfileText directly; the later tests go through
 * LoadNodeProfile, which yields the text with its template calls still in it, and Resolve, which
 * fills them in for a given memory size. A memory of 0 stands for unknown throughout. Local
 * profile files are written under a scratch root, while the sysctl keys are looked up on the
 * kernel the test runs on.
 */
#include "profile/profile.hpp"

#include <gtest/gtest.h>

#include "base/paths.hpp"
#include "profile/dropin_targets.hpp"
#include "sys/run.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::profile {
namespace {

TEST(ProfileMemory, FunctionsSizeFromTheMachine) {
  // The expected values show the rounding. memPct 30 of 4096 is 1228 and comes down to 1216, a
  // multiple of 64; memClamp 16 gives 655 and comes down to 648, a multiple of 8. memSlots 80 192
  // divides 3276 by 192 and gives 17. Limits show at the ends: at 300 MB both 1 % and 65 % give
  // 128, memSlots 10 4 stops at 512 where division would give 1638, and memSlots 1 1024 gives 4
  // instead of 0. Bad arguments are reported even when the memory is 0, so they are checked first.
  struct Case {
    std::string call;
    int64_t memory;
    int64_t want;    // when error is empty
    std::string error;
  } cases[] = {
      {"memPct 30", 4096, 1216, ""},
      {"memPct 10", 4096, 384, ""},
      {"memClamp 2 64 192", 4096, 80, ""},
      {"memClamp 16 256 8192", 4096, 648, ""},
      {"memSlots 80 192", 4096, 17, ""},
      {"memSlots 10 4", 4096, 102, ""},
      {"memPct 65", 1024, 640, ""},
      {"memPct 30", 1024, 256, ""},
      {"memPct 65", 512, 256, ""},
      {"memPct 65", 300, 128, ""},
      {"memPct 1", 300, 128, ""},
      {"memClamp 2 64 192", 16384, 192, ""},
      {"memSlots 10 4", 65536, 512, ""},
      {"memSlots 1 1024", 1024, 4, ""},
      {"memPct 0", 0, 0, "memPct takes a percentage between 1 and 90, got 0"},
      {"memPct 91", 4096, 0, "memPct takes a percentage between 1 and 90, got 91"},
      {"memClamp 2 256 64", 0, 0, "memClamp needs 0 < min <= max, got min 256 max 64"},
      {"memClamp 95 1 2", 4096, 0, "memClamp takes a percentage between 1 and 90, got 95"},
      {"memSlots 10 0", 0, 0, "memSlots needs the size of one slot in megabytes, got 0"},
      {"memPct 30", 0, 0, "this node's total memory is not known, so memPct 30 cannot be sized"},
      {"memClamp 2 64 192", 0, 0, "this node's total memory is not known, so memClamp 2 cannot be sized"},
      {"memSlots 80 192", 0, 0, "this node's total memory is not known, so memSlots 80 cannot be sized"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call + " at " + std::to_string(c.memory));
    auto out = renderProfileText("p:t", "{{" + c.call + "}}", c.memory);
    if (c.error.empty()) {
      ASSERT_TRUE(out) << out.error().Message();
      EXPECT_EQ(*out, std::to_string(c.want));
    } else {
      ASSERT_FALSE(out);
      // The prefix names the template that failed; the reason is searched for inside the message
      // because the template engine may put its own position before it.
      EXPECT_TRUE(out.error().Message().starts_with("profile template p:t: ")) << out.error().Message();
      EXPECT_NE(out.error().Message().find(c.error), std::string::npos) << out.error().Message();
    }
  }
  // Text around the calls comes through byte for byte, and the facts are there.
  auto text = renderProfileText("p:t", "a = {{memPct 30}}M\r\n\tb {{.MemoryMB}}\n", 4096);
  ASSERT_TRUE(text);
  // The carriage return and the tab must survive, since a drop-in's text is compared and written
  // as it stands.
  EXPECT_EQ(*text, "a = 1216M\r\n\tb 4096\n");
  auto parse = renderProfileText("p:t", "{{memPct 30", 4096);
  ASSERT_FALSE(parse);
  // A call that is never closed fails in parsing, and the message gives the template name and the
  // line, here 1.
  EXPECT_TRUE(parse.error().Message().starts_with("profile template p:t: template: p:t:1:")) << parse.error().Message();
}

TEST(Profile, NamesSourcesAndLoading) {
  testing::ScopedRoot root;
  const std::vector<std::string> presets = {"backup-target", "db-dedicated", "dns-edge",
                                            "mail-dedicated", "shared", "wordpress"};
  // The names come sorted, and the error for an unknown profile lists them in the same order.
  EXPECT_EQ(ProfileNames(), presets);

  // Outer blanks and upper case are forgiven, so " Shared " loads as shared. Path separators and
  // dots are refused as invalid before any lookup, which keeps a name from reaching outside the
  // profile directory. An unknown name is quoted as it was typed.
  struct Case {
    std::string name;
    std::string error;  // empty: loads as `loaded`
    std::string loaded;
  } cases[] = {
      {" Shared ", "", "shared"},
      {"", "invalid profile name \"\"", ""},
      {"../shared", "invalid profile name \"../shared\"", ""},
      {"a\\b", "invalid profile name \"a\\\\b\"", ""},
      {"shared.yaml", "invalid profile name \"shared.yaml\"", ""},
      {"Nope", "unknown profile \"Nope\" — this node offers backup-target, db-dedicated, dns-edge, mail-dedicated, "
               "shared, wordpress", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = LoadNodeProfile(c.name);
    if (c.error.empty()) {
      ASSERT_TRUE(p) << p.error().Message();
      EXPECT_EQ(p->Name, c.loaded);
    } else {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().Message(), c.error);
    }
  }
  EXPECT_EQ(ProfileSource("shared")->source, "built into kelvctl");

  // Local files: one overrides a preset, one adds a name; directories are no profiles.
  testing::WriteFile(paths::At("/etc/kelvra/profiles/shared.yaml"), "roles: [web]\nsummary: mine\n");
  testing::WriteFile(paths::At("/etc/kelvra/profiles/web2.yaml"),
                     "roles: [web]\ntools: [wp-cli, git]\nunknown_key: 1\nlscache: false\n");
  // Writing a file below it makes dir.yaml a directory, which has the right ending and still must
  // not be listed.
  testing::WriteFile(paths::At("/etc/kelvra/profiles/dir.yaml/x"), "");
  std::vector<std::string> more = presets;
  // Index 5 is the place of wordpress, so web2 lands between shared and wordpress and the list
  // stays sorted.
  more.insert(more.begin() + 5, "web2");
  EXPECT_EQ(ProfileNames(), more);
  auto local = LoadNodeProfile("shared");
  ASSERT_TRUE(local);
  // The local summary shows that the file replaces the preset of the same name.
  EXPECT_EQ(local->Summary, "mine");
  EXPECT_EQ(ProfileSource("shared")->source, "/etc/kelvra/profiles/shared.yaml");
  auto web2 = LoadNodeProfile("web2");
  ASSERT_TRUE(web2) << web2.error().Message();
  // The file has no name field, so the name comes from the file itself; its unknown key does not
  // stop the load either.
  EXPECT_EQ(web2->Name, "web2");
  // The file lists wp-cli first, so the tools are sorted on loading.
  EXPECT_EQ(web2->Tools, (std::vector<std::string>{"git", "wp-cli"}));
  // An explicit false must stay distinct from a key that is absent, hence the check for a value
  // before the check of the value.
  ASSERT_TRUE(web2->LSCache.has_value());
  EXPECT_FALSE(*web2->LSCache);
  EXPECT_FALSE(web2->WordPress.has_value());
  EXPECT_FALSE(web2->DBLimits.has_value());
  testing::WriteFile(paths::At("/etc/kelvra/profiles/web2.yaml"), "name: web3\nroles: [web]\n");
  EXPECT_EQ(LoadNodeProfile("web2").error().Message(),
            "profile web2 declares the name \"web3\" — rename the file or the field so the two agree");
  testing::WriteFile(paths::At("/etc/kelvra/profiles/web2.yaml"), "name: Web2\nroles: [web]\n");
  // The declared name must agree with the file name to the letter: Web2 in web2.yaml is refused,
  // although a caller may ask for it in either case.
  EXPECT_FALSE(LoadNodeProfile("web2"));
  testing::WriteFile(paths::At("/etc/kelvra/profiles/web2.yaml"), "roles: [web\n");
  auto bad = LoadNodeProfile("web2");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("profile web2: yaml: ")) << bad.error().Message();
}

TEST(Profile, PresetsLoadResolveAndPassTheDropinChecks) {
  testing::ScopedRoot root;
  // The dropins lists are in alphabetical order because the profile keeps its drop-ins in a sorted
  // map; the roles follow the order in which loading returns them.
  struct Want {
    std::string name;
    std::vector<std::string> roles, dropins;
  } wants[] = {
      {"shared", {"web", "db", "mail", "dns", "ftp"}, {"fpm", "php", "sysctl"}},
      {"wordpress", {"web", "db"}, {"mariadb", "valkey"}},
      {"db-dedicated", {"db"}, {"mariadb", "sysctl"}},
      {"mail-dedicated", {"db", "web", "mail"}, {"sysctl", "valkey"}},
      {"dns-edge", {"dns"}, {"sysctl"}},
      {"backup-target", {"backup"}, {"sysctl"}},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.name);
    auto p = LoadNodeProfile(w.name);
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(p->Roles, w.roles);
    EXPECT_FALSE(p->Summary.empty());
    EXPECT_GE(p->Notes.size(), 4u);
    std::vector<std::string> targets;
    for (const auto& [t, _] : p->Dropins) targets.push_back(t);
    EXPECT_EQ(targets, w.dropins);
    for (int64_t memory : {4096, 1024}) {
      auto r = Resolve(*p, memory);
      ASSERT_TRUE(r) << r.error().Message();
      for (const auto& [t, text] : r->Dropins) {
        // Leftover braces would mean that a template call reached the daemon's configuration
        // unrendered.
        EXPECT_EQ(text.find("{{"), std::string::npos) << text;
        auto target = LookupDropinTarget(t);
        ASSERT_TRUE(target) << t;
        EXPECT_TRUE(CheckDropin(text, *target).empty()) << t << ":\n" << text;
      }
    }
    // Memory not known: a profile whose drop-ins are sized from memory fails,
    // naming profile and target; one with fixed settings only still resolves.
    bool sized = false;
    // The search runs on the unrendered text, so {{memPct 30}} counts as sized and a plain setting
    // does not. The expected outcome thus follows the preset's content instead of a fixed list.
    for (const auto& [t, text] : p->Dropins) sized = sized || text.find("{{mem") != std::string::npos;
    auto unknown = Resolve(*p, 0);
    EXPECT_EQ(unknown.has_value(), !sized);
    if (sized) {
      EXPECT_TRUE(unknown.error().Message().starts_with("profile template " + w.name + ":")) << unknown.error().Message();
    }
  }
  auto wp = Resolve(*LoadNodeProfile("wordpress"), 4096);
  // These are the values of the sizing table: 30 % of 4096 gives 1216 and 10 % gives 384. For
  // db-dedicated below, 65 % of 1024 gives 640.
  EXPECT_NE(wp->Dropins["mariadb"].find("innodb_buffer_pool_size = 1216M\n"), std::string::npos);
  EXPECT_NE(wp->Dropins["valkey"].find("maxmemory 384mb\n"), std::string::npos);
  EXPECT_EQ(wp->WordPress->ObjectCache, "redis");
  EXPECT_TRUE(*wp->LSCache);
  EXPECT_EQ(wp->PHPPolicy.at("max_input_vars").Max, "30000");
  auto db = Resolve(*LoadNodeProfile("db-dedicated"), 1024);
  EXPECT_NE(db->Dropins["mariadb"].find("innodb_buffer_pool_size = 640M\n"), std::string::npos);
  EXPECT_EQ(db->DBLimits->MaxUserConnections, 40);
  // The fallback is true, so a preset that leaves the setting out fails the check; only an
  // explicit false passes.
  EXPECT_FALSE(LoadNodeProfile("mail-dedicated")->Placement.at("web").Placeable.value_or(true));

  // Every sysctl key the presets set is one this kernel has.
  for (const std::string& name : ProfileNames()) {
    auto r = Resolve(*LoadNodeProfile(name), 4096);
    auto it = r->Dropins.find("sysctl");
    if (it == r->Dropins.end()) continue;
    // The views point into the text held by r, which lives until the end of this round of the
    // outer loop.
    for (std::string_view rest = it->second; !rest.empty();) {
      const size_t nl = rest.find('\n');
      const std::string line(rest.substr(0, nl));
      // A last line without a newline gives npos; rest is then emptied and the loop ends after
      // that line.
      rest = nl == std::string_view::npos ? "" : rest.substr(nl + 1);
      if (line.empty() || line[0] == '#') continue;
      // The key ends at the first blank: "fs.aio-max-nr = 1048576" gives fs.aio-max-nr. A setting
      // written without blanks would be looked up whole, value included.
      const std::string key = line.substr(0, line.find(' '));
      sys::Captured c = sys::Output("sysctl", {"-n", key});
      EXPECT_FALSE(c.err) << name << ": " << key;
    }
  }

  // A profile without drop-ins resolves without knowing the memory.
  NodeProfile bare{.Name = "bare", .Roles = {"dns"}};
  // Memory 0 is an error only when a template call asks for it, and here no text is rendered.
  EXPECT_TRUE(Resolve(bare, 0));
}

TEST(Profile, WordPressDefaultsCompare) {
  WordPressDefaults a{.ObjectCache = "redis", .Plugins = {"x", "y"}};
  EXPECT_TRUE(Equal(a, a));
  // The order of the plugins counts, so the same two swapped make the defaults differ.
  EXPECT_FALSE(Equal(a, WordPressDefaults{.ObjectCache = "redis", .Plugins = {"y", "x"}}));
  EXPECT_FALSE(Equal(a, WordPressDefaults{.Plugins = {"x", "y"}}));
  EXPECT_TRUE(Empty(WordPressDefaults{}));
  EXPECT_FALSE(Empty(a));
}

}  // namespace
}  // namespace kelvra::profile
