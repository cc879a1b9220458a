/*
 * Checks how a profile is validated and loaded, how it becomes a plan, and how that plan reads as
 * text. Tests that touch the disk set up a ScopedRoot first and put meminfo, node.yaml, a local
 * profile or saved state beneath it. The planning tests chain the steps: loadProfileFor renders a
 * profile for 4 GiB, planProfile compares it with a NodeState built in memory and with what was
 * saved, and Text or blockedByBindings words the outcome. Many expectations compare whole strings,
 * so a changed word, order or blank in a message fails here.
 */
#include "profile/plan.hpp"

#include <gtest/gtest.h>

#include "base/paths.hpp"
#include "opreg/failure.hpp"
#include "profile/dropin_store.hpp"
#include "state/domain.hpp"
#include "state/ftp.hpp"
#include "sys/host.hpp"
#include "sys/standin_testing.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::profile {
namespace {

// Each problem adds its own "\n  " line to one message, so a case lists its problems in the order
// validateProfile finds them: the missing roles come before the unknown webserver.
TEST(ProfileValidation, EveryProblemInOneFailure) {
  struct Case {
    std::string name;
    NodeProfile p;
    std::string problems;  // "" when the profile is fine
  } cases[] = {
      {"unknown role", {.Name = "p", .Roles = {"web", "cdn"}},
       "\n  role \"cdn\" does not exist (backup, db, dns, ftp, mail, web)"},
      {"no roles and caddy", {.Name = "p", .Webserver = "caddy"},
       "\n  it names no roles at all\n  webserver \"caddy\" is not a provider"},
      {"lscache off under nginx", {.Name = "p", .Roles = {"web"}, .Webserver = "nginx", .LSCache = false},
       "\n  lscache only means something under the litespeed provider"},
      {"lscache without a provider", {.Name = "p", .Roles = {"web"}, .LSCache = true},
       "\n  lscache only means something under the litespeed provider"},
      {"lscache under litespeed", {.Name = "p", .Roles = {"web"}, .Webserver = "litespeed", .LSCache = true}, ""},
      {"mail placeable", {.Name = "p", .Roles = {"mail"}, .Placement = {{"mail", {.Placeable = true}}}}, ""},
      {"mail internal", {.Name = "p", .Roles = {"mail"}, .Placement = {{"mail", {.Placeable = false}}}},
       "\n  placement: the mail role is what a mail server is for; it cannot be internal"},
      {"placement outside the roles", {.Name = "p", .Roles = {"web"}, .Placement = {{"db", {.Placeable = false}}}},
       "\n  placement names \"db\", which is not one of the profile's roles"},
      {"object cache", {.Name = "p", .Roles = {"web"}, .WordPress = WordPressDefaults{.ObjectCache = "memcached"}},
       "\n  wordpress.object_cache \"memcached\" is not a backend — leave it out, or say redis"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = validateProfile(c.p);
    if (c.problems.empty()) {
      EXPECT_FALSE(err) << err.Message();
      continue;
    }
    // A plain error would not do: callers read the code and the field, so the error has to unwrap
    // to a Failure.
    auto f = base::As<opreg::Failure>(err);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->Code, "invalid_state");
    EXPECT_EQ(f->Field, "profile");
    // Comparing the whole message also proves that no further problem was reported for the case.
    EXPECT_EQ(f->Message, "profile p cannot be applied:" + c.problems);
  }
  // The tool case stays out of the table because just the start of its line is compared; the
  // reason after the colon is left open here.
  auto tool = validateProfile({.Name = "p", .Roles = {"web"}, .Tools = {"no-such-tool"}});
  ASSERT_TRUE(tool);
  EXPECT_TRUE(tool.Message().starts_with("profile p cannot be applied:\n  tool \"no-such-tool\": ")) << tool.Message();
}

// A machine of 4 GiB for the drop-in templates.
void fourGiB() { testing::WriteFile(paths::At("/proc/meminfo"), "MemTotal:        4194304 kB\n"); }

// The memory file has to exist before the first load, because the templates are sized from it and
// refuse to render when the memory is not known.
TEST(ProfileValidation, LoadingForThisMachine) {
  testing::ScopedRoot root;
  fourGiB();
  auto shared = loadProfileFor("shared");
  ASSERT_TRUE(shared) << shared.error().Message();
  EXPECT_EQ(shared->Dropins.at("php").find("{{"), std::string::npos);  // rendered
  auto missing = loadProfileFor("nope");
  ASSERT_FALSE(missing);
  base::Error notFound = missing.error();
  EXPECT_EQ(base::As<opreg::Failure>(notFound)->Code, "not_found");

  // This YAML parses and its name agrees with the file, so the load gets as far as the drop-in
  // check, which refuses the target "nosuch".
  testing::WriteFile(paths::At("/etc/kelvra/profiles/odd.yaml"),
                     "name: odd\nroles: [web]\ndropins:\n  nosuch: |\n    x = 1\n");
  auto odd = loadProfileFor("odd");
  ASSERT_FALSE(odd);
  EXPECT_TRUE(odd.error().Message().starts_with("profile odd brings a drop-in for \"nosuch\": unknown drop-in target"))
      << odd.error().Message();
  base::Error invalid = odd.error();
  EXPECT_EQ(base::As<opreg::Failure>(invalid)->Code, "invalid_state");
}

// SetUp gives every test the same 4 GiB machine and a database client that fails. Members are
// built in declaration order and destroyed in reverse, so root is there before standins and
// outlives it.
class ProfilePlanning : public ::testing::Test {
 protected:
  // ASSERT_* cannot be used in a function that returns a value, so a failed load is recorded with
  // EXPECT and an empty profile is returned; the test goes on and may report follow-up failures.
  NodeProfile load(const std::string& name) {
    auto p = loadProfileFor(name);
    EXPECT_TRUE(p) << p.error().Message();
    return p ? *p : NodeProfile{};
  }
  testing::ScopedRoot root;
  sys::StandIns standins;  // the mail database is not reachable here
  void SetUp() override {
    fourGiB();
    // The script drains its input before failing, so a caller that pipes SQL into it can finish
    // writing and then sees the exit status 1.
    standins.Add("mysql", "cat >/dev/null; echo 'ERROR 2002: no server'; exit 1");
  }
};

// The node has no roles yet, so everything the profile names is an addition. Nothing is taken
// away, which is why the plan is neither narrowing nor blocked.
TEST_F(ProfilePlanning, MailDedicatedOnABareNode) {
  state::NodeState node;
  node.Hostname = "m1.example";
  auto plan = planProfile(node, load("mail-dedicated"));
  ASSERT_TRUE(plan) << plan.error().Message();
  EXPECT_EQ(plan->RolesAdd, (std::vector<std::string>{"db", "mail", "web"}));
  EXPECT_EQ(plan->Placement,
            (std::vector<std::string>{"db → internal (not placeable)", "web → internal (not placeable)"}));
  EXPECT_EQ(plan->Webserver, "nginx");
  EXPECT_FALSE(plan->Narrowing);
  EXPECT_TRUE(plan->Blocking.empty());
  EXPECT_FALSE(plan->Empty());
}

TEST_F(ProfilePlanning, DropinsAppUpdatesAndTheNarrowingSwitch) {
  // This is the rendered profile, so the sysctl text saved below is byte for byte what planProfile
  // compares against.
  NodeProfile shared = load("shared");
  state::NodeState node;
  node.Hostname = "web1.example";
  // Copying roles and tools from the profile leaves no difference there, so the drop-ins and the
  // application updates can be checked on their own.
  node.Roles = shared.Roles;
  node.Tools = shared.Tools;
  node.Webserver = "nginx_apache";
  node.Profile = "shared";
  // The stored sysctl drop-in is the profile's own; the others are not there.
  ASSERT_TRUE(SaveDropin(shared.Dropins.at("sysctl"), *LookupDropinTarget("sysctl")));
  auto plan = planProfile(node, shared);
  ASSERT_TRUE(plan) << plan.error().Message();
  // An unchanged drop-in still gets an entry, and the entries are sorted by target, so the indexes
  // below hold.
  ASSERT_EQ(plan->Dropins.size(), 3u);
  EXPECT_EQ(plan->Dropins[0].Target, "fpm");
  EXPECT_EQ(plan->Dropins[0].Action, "new");
  EXPECT_EQ(plan->Dropins[2].Target, "sysctl");
  EXPECT_EQ(plan->Dropins[2].Action, "unchanged");
  EXPECT_EQ(plan->Dropins[2].Bytes, static_cast<int64_t>(shared.Dropins.at("sysctl").size()));
  EXPECT_EQ(plan->AppUpdates, "off → on (05:00-07:00)");
  // The node lives in memory, so changing the field and planning again is enough. Once updates are
  // on, the field is empty, which means no change.
  node.Apps.Auto = true;
  EXPECT_EQ(planProfile(node, shared)->AppUpdates, "");

  // shared → db-dedicated: four roles and every tool go; what still uses them blocks.
  state::Domain d{.Name = "a.example", .Account = "alice", .Mail = "local"};
  // The domain and the login must be saved before planning: they are not part of the NodeState
  // passed in, so planProfile can find them just in the saved state.
  ASSERT_TRUE(d.Save());
  state::FtpAccount login{.Login = "upload", .Account = "alice"};
  ASSERT_TRUE(login.Save());
  auto narrow = planProfile(node, load("db-dedicated"));
  ASSERT_TRUE(narrow) << narrow.error().Message();
  EXPECT_EQ(narrow->RolesRemove, (std::vector<std::string>{"dns", "ftp", "mail", "web"}));
  // Whole lists can be compared because loading sorts a profile's tools and setDiff returns sorted
  // results.
  EXPECT_EQ(narrow->ToolsRemove, shared.Tools);
  EXPECT_TRUE(narrow->Narrowing);
  EXPECT_EQ(narrow->DBLimits, "max-conn unlimited, max-qph unlimited → max-conn 40, max-qph unlimited");
  // Two saved records give three bindings: the login needs ftp, while the domain needs web and,
  // with its local mail, the mail role too. The dns role also goes, but nothing is bound to it, so
  // the refusal below does not name it.
  ASSERT_EQ(narrow->Blocking.size(), 3u);
  EXPECT_EQ(narrow->Blocking[0].Kind, "ftp-login");
  EXPECT_EQ(narrow->Blocking[1].Role, "mail");
  EXPECT_EQ(narrow->Blocking[2].Role, "web");
  const std::string text = narrow->Text();
  EXPECT_NE(text.find("\n\n3 binding(s) block this switch:\n  ftp       ftp-login upload (account alice)"),
            std::string::npos)
      << text;
  // Blocking bindings replace the usual dry-run ending with the refusal.
  EXPECT_TRUE(text.ends_with("\n\nRefused. Nothing on this node was changed.")) << text;
  base::Error refused = blockedByBindings(*narrow);
  auto refusal = base::As<opreg::Failure>(refused);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->Code, "profile_bindings");
  EXPECT_TRUE(refusal->Message.starts_with(
      "switching to profile db-dedicated would take the ftp, mail and web role(s) off this node, and 3 binding(s) "
      "still need them:\n"))
      << refusal->Message;
}

// The node's Profile field is not set although the plan is for "small", and the plan still counts
// as empty: taking on the name alone is no change.
TEST_F(ProfilePlanning, AMatchingNodeHasAnEmptyPlan) {
  NodeProfile p{.Name = "small", .Summary = "One web server", .Roles = {"web"}, .Notes = {"first line\n  second"}};
  state::NodeState node;
  node.Roles = {"web"};
  auto plan = planProfile(node, p);
  ASSERT_TRUE(plan) << plan.error().Message();
  EXPECT_TRUE(plan->Empty());
  // The note's line break and indent collapse to one blank, so each note stays on a single line.
  EXPECT_EQ(plan->Text(),
            "profile small — One web server\n\nNothing to do: this node already matches the profile.\n\n\n"
            "Notes:\n  - first line second");
  // Applied is set by hand here, since planning changes nothing; the flag alone brings the closing
  // line.
  plan->Applied = true;
  plan->Notes.clear();
  EXPECT_EQ(plan->Text(),
            "profile small — One web server\n\nNothing to do: this node already matches the profile.\n\n\n"
            "Applied. Check it with: kelvctl profile status");
}

// Labels are padded to 14 characters plus one blank: "roles +" has 7, so 8 blanks follow. The
// minus sign takes three bytes in UTF-8 but counts as one character. "drop-in replaced" has 16 and
// gets a single blank. The unchanged php drop-in is not printed.
TEST(ProfilePlanText, LabelsPadToFourteenCharacters) {
  ProfilePlan plan{.Profile = "shared", .Summary = "S", .Current = "db-dedicated", .RolesAdd = {"mail", "web"},
                   .RolesRemove = {"backup"}, .ToolsRemove = {"git"}, .Webserver = "nginx_apache",
                   .Dropins = {{"fpm", "replaced", 120}, {"php", "unchanged", 10}, {"sysctl", "new", 64}},
                   .Policy = {"memory_limit 512M → 1G", "max_input_vars → 5000 (new)"}, .DBLimits = "a → b",
                   .Placement = {"web → placeable"}};
  EXPECT_EQ(plan.Text(),
            "profile shared — S\n"
            "this node carries db-dedicated\n"
            "\n"
            "  roles +        mail, web\n"
            "  roles −        backup\n"
            "  tools −        git\n"
            "  webserver      nginx_apache\n"
            "  drop-in replaced fpm (120 bytes)\n"
            "  drop-in new    sysctl (64 bytes)\n"
            "  php policy     memory_limit 512M → 1G, max_input_vars → 5000 (new)\n"
            "  db limits      a → b\n"
            "  placement      web → placeable\n"
            "\n"
            "Dry run — nothing was changed. Apply it with: kelvctl profile apply shared");
}

TEST(ProfileHelpers, SetDiffCollapseSpaceAndTheHostName) {
  // "web" stands twice in the first list but is reported once; "db" is in both and is dropped.
  auto [add, remove] = setDiff({"web", "db", "web"}, {"mail", "db"});
  EXPECT_EQ(add, std::vector<std::string>{"mail"});
  EXPECT_EQ(remove, std::vector<std::string>{"web"});
  EXPECT_EQ(collapseSpace("  a\n\t b  c "), "a b c");
  EXPECT_EQ(profileDBLimitText({40, 0}), "max-conn 40, max-qph unlimited");
  testing::ScopedRoot root;
  // With no node.yaml under the fresh root the system's name is used, and that depends on the
  // machine running the test, so the expected value is worked out the same way.
  EXPECT_EQ(hostnameOrNode(), sys::Hostname().empty() ? "this machine" : sys::Hostname());
  testing::WriteFile(paths::At("/etc/kelvra/node.yaml"), "hostname: n1.example\n");
  EXPECT_EQ(hostnameOrNode(), "n1.example");
}

}  // namespace
}  // namespace kelvra::profile
