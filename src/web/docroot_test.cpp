// Document roots in a temporary root: the path checks with links the test
// makes, and the moves, their confirmation, the undo and the rollback when
// the convergence fails (a web step of the test's own stands for the web
// server's refusal; the real nginx refuses in the bed test).
#include "web/docroot.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/json.hpp"
#include "base/paths.hpp"
#include "files/home.hpp"
#include "lifecycle/reconcile.hpp"
#include "opreg/failure.hpp"
#include "testsupport/failure_text.hpp"
#include "lifecycle/reconcile_testing.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::web {
namespace {

using kelvra::testing::failureOrPlain;

// The expected strings below spell this home out as /home/bob, while files are created through
// paths::At, which puts the same path under the temporary root. Changing one means changing the
// other.
const std::string kHome = "/home/bob";

// Gives each test one website of account bob, still on its default root, and a home whose links
// cover the ways a path can lead astray. Tests that need another node record or web step replace
// it themselves.
class DocrootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::FillReconcileSteps();
    // No roles are listed here; the rollback test rewrites this record with the web role before it
    // installs its own web step.
    testing::WriteFile(paths::At("/etc/kelvra/node.yaml"), "hostname: h\nwebserver: nginx\n");
    // The record has no docroot_ keys, so the website starts on
    // /home/bob/domains/shop.example/public_html with no move to go back to.
    testing::WriteFile(paths::At("/etc/kelvra/domains/shop.example.yaml"),
                       "name: shop.example\naccount: bob\nphp: \"84\"\nssl: false\ncreated_at: \"2026-01-01T00:00:00Z\"\n");
    // Writing a .keep file is what makes the directory: "/site" becomes /home/bob/site/.keep. The
    // list mixes usable roots with reserved directories such as /logs and /.ssh.
    for (const char* d : {"/domains/shop.example/public_html", "/site", "/releases/7", "/logs", "/tmp", "/.ssh",
                          "/domains/other"})
      testing::WriteFile(paths::At(kHome + d + "/.keep"), "");
    testing::WriteFile(paths::At(kHome + "/file.txt"), "");
    // The target is written as it stands, not moved into the temporary root, and names nothing, so
    // the link dangles.
    link("/nowhere", "/gone");
    link(paths::At(kHome + "/file.txt"), "/to-file");
    // This link and /up share a target outside the home: "out" tests a link as the last name of a
    // path, "up/www" one in the middle.
    link(paths::At("/srv"), "/out");
    // Makes the target exist, so the refusal of "out" comes from where it leads and not from a
    // dangling link.
    testing::WriteFile(paths::At("/srv/.keep"), "");
    // A link under a harmless name to a reserved directory: the check has to judge the place
    // reached, not the name typed.
    link(paths::At(kHome + "/.ssh"), "/keys");
    // The permitted kind of link, to a directory inside the home. The result keeps the link as the
    // path and reports the directory separately.
    link(paths::At(kHome + "/releases/7"), "/current");
    link(paths::At("/srv"), "/up");
    // Keeps the messages in order, so logs_.back() is the outcome of the latest operation.
    ctx_.Log = [this](const std::string& l) { logs_.push_back(l); };
  }
  // The step table belongs to the process, not to the fixture, so a web step left in it would
  // reach the tests that follow.
  void TearDown() override { lifecycle::SetStep(lifecycle::Step::Web, nullptr); }
  // `at` is a path below the home with its leading slash. `target` goes into the link unchanged,
  // so callers wrap it in paths::At when it must exist in the temporary root. A failed ASSERT
  // leaves this helper but not SetUp.
  static void link(const std::string& target, const std::string& at) {
    ASSERT_EQ(::symlink(target.c_str(), paths::At(kHome + at).c_str()), 0) << at;
  }
  // The raw text of the record, so that comparing two readings shows a change in any key.
  std::string record() { return testing::ReadFile(paths::At("/etc/kelvra/domains/shop.example.yaml")); }

  // Declared first, so the temporary root exists before the other members and outlives them.
  testing::ScopedRoot root_;
  opreg::Ctx ctx_;
  std::vector<std::string> logs_;
};

TEST_F(DocrootTest, ThePathChecks) {
  struct Case {
    std::string path, want;
  } cases[] = {
      {"site", "/home/bob/site"},
      {" /home/bob/site/ ", "/home/bob/site"},
      {"domains/shop.example/public_html", "/home/bob/domains/shop.example/public_html"},
      {"current", "/home/bob/current -> /home/bob/releases/7"},
      {"  ", "invalid_path/path: name the directory the website should serve, or ask for the default"},
      {"site\nx", "invalid_path/path: a document root is a single path"},
      {"/home/bob", "invalid_path/path: /home/bob is the home directory itself — it holds mail, keys and every other "
                    "website, and a document root here publishes all of it"},
      {"/home/bob/", "invalid_path/path: /home/bob is the home directory itself — it holds mail, keys and every other "
                     "website, and a document root here publishes all of it"},
      {".", "invalid_path/path: /home/bob is the home directory itself — it holds mail, keys and every other website, "
            "and a document root here publishes all of it"},
      {"/", "invalid_path/path: a document root lives inside /home/bob; \"/\" is somewhere else on this machine"},
      {"/srv/www", "invalid_path/path: a document root lives inside /home/bob; \"/srv/www\" is somewhere else on this "
                   "machine"},
      {"../other", "invalid_path/path: \"../other\" leaves /home/bob"},
      {"a/../b", "invalid_path/path: \"..\" is not a name a document root may have: a directory in the path may hold "
                 "letters, digits and . _ ~ @ + - and must start with a letter or a digit, because the path is "
                 "written into the web server's configuration as it stands"},
      {"my site", "invalid_path/path: \"my site\" is not a name a document root may have"},
      {".hidden", "invalid_path/path: \".hidden\" is not a name a document root may have"},
      {"-x", "invalid_path/path: \"-x\" is not a name a document root may have"},
      {"domains", "reserved_path/path: /home/bob/domains cannot be a document root: it holds every website of this "
                  "account, configuration files and all"},
      {"logs", "reserved_path/path: /home/bob/logs cannot be a document root: it holds the web server's logs for every "
               "website of this account"},
      {"tmp/", "reserved_path/path: /home/bob/tmp cannot be a document root: it holds PHP sessions and half-finished "
               "uploads"},
      {".ssh", "reserved_path/path: /home/bob/.ssh cannot be a document root: it holds the SSH keys that give access "
               "to this account"},
      {"keys", "reserved_path/path: /home/bob/.ssh cannot be a document root: it holds the SSH keys that give access "
               "to this account"},
      {"nothing", "not_found/path: nothing does not exist"},
      {"gone", "not_found/path: gone is a symbolic link that leads nowhere"},
      {"to-file", "invalid_path/path: to-file leads to /home/bob/file.txt, which is not a directory"},
      {"out", "invalid_path/path: out is a symbolic link to /srv, which is outside /home/bob"},
      {"up/www", "invalid_path/path: \"up/www\" leads outside your home directory through a symbolic link"},
      {"file.txt", "invalid_path/path: file.txt is not a directory"},
  };
  for (const Case& c : cases) {
    auto r = ResolveDocroot(kHome, c.path);
    // Folds both outcomes into one string: a success reads as the path, with " -> target" when a
    // link was followed, and a failure as code/parameter: message. One column can then hold
    // either.
    const std::string got =
        r ? r->Path + (r->LinkTarget.empty() ? "" : " -> " + r->LinkTarget) : failureOrPlain(r.error());
    // Only the beginning is compared, which lets rows such as "my site" leave out the long
    // explanation that the "a/../b" row spells out.
    EXPECT_TRUE(got.starts_with(c.want)) << "path " << c.path << "\n got " << got;
  }
}

TEST_F(DocrootTest, TargetsAndTheView) {
  // A copy in memory. The fields set below are not saved, so the view is built from this object
  // and not from the record on disk.
  state::Domain site = *state::LoadDomain("shop.example");
  // A path of blanks counts as no path, so it may accompany the request for the default; "site" in
  // the next check may not.
  EXPECT_EQ(docrootTarget(site, "  ", true)->Path, "/home/bob/domains/shop.example/public_html");
  EXPECT_EQ(failureOrPlain(docrootTarget(site, "site", true).error()),
            "invalid_parameter/path: ask for a path or for the default, not both");
  site.DocrootPath = "/home/bob/current";
  // DocrootPrevious stays empty while a change time is set, which the view reads as a move away
  // from the default: "back to" names public_html.
  site.DocrootChangedAt = "2026-02-03T04:05:06Z";
  DocrootView v = docrootViewOf(site);
  EXPECT_TRUE(v.Custom);
  EXPECT_EQ(v.Symlink, "/home/bob/releases/7");
  EXPECT_EQ(v.Text(), "domain       shop.example\n"
                      "docroot      /home/bob/current\n"
                      "leads to     /home/bob/releases/7\n"
                      "default      /home/bob/domains/shop.example/public_html\n"
                      "back to      /home/bob/domains/shop.example/public_html (2026-02-03T04:05:06Z)");
  // A root that has vanished must still give a view, with exists false, rather than an error. The
  // leading \n in the search ties the match to the start of a line.
  site.DocrootPath = "/home/bob/missing";
  EXPECT_NE(docrootViewOf(site).Text().find("\non disk      missing"), std::string::npos);
  EXPECT_NE(base::ToJSON(docrootViewOf(site)).find(R"("exists":false)"), std::string::npos);
}

TEST_F(DocrootTest, MovesNeedConfirmationAndGoBackOneStep) {
  const std::string before = record();
  auto unconfirmed = docrootSet(ctx_, {.Domain = "shop.example", .Path = "site"});
  ASSERT_FALSE(unconfirmed);
  // The command in the message carries the resolved path /home/bob/site, not the "site" that was
  // typed.
  EXPECT_EQ(failureOrPlain(unconfirmed.error()),
            "confirmation_required/confirm: changing the document root of shop.example to /home/bob/site changes what "
            "the website serves — run `kelvctl domain docroot preview shop.example --path /home/bob/site` and repeat "
            "with --confirm");
  EXPECT_EQ(record(), before);
  // Confirm is true here, so the refusal can come only from the missing history.
  EXPECT_EQ(failureOrPlain(docrootRevert(ctx_, {"shop.example", true}).error()),
            "nothing_to_revert/domain: the document root of shop.example has not been changed, so there is nothing "
            "to go back to");

  auto moved = docrootSet(ctx_, {.Domain = "shop.example", .Path = "site", .Confirm = true});
  ASSERT_TRUE(moved) << failureOrPlain(moved.error());
  EXPECT_EQ(logs_.back(), "shop.example now serves /home/bob/site");
  EXPECT_EQ(moved->View.Path, "/home/bob/site");
  ASSERT_TRUE(moved->Impact);
  EXPECT_NE(moved->Text().find("\n\nshop.example: /home/bob/domains/shop.example/public_html -> /home/bob/site\n"),
            std::string::npos);
  auto stored = state::LoadDomain("shop.example");
  EXPECT_EQ(stored->DocrootPath, "/home/bob/site");
  // Empty stands for the default root the website came from. By itself it cannot tell a moved
  // website from an untouched one.
  EXPECT_EQ(stored->DocrootPrevious, "");
  EXPECT_EQ(stored->DocrootChangedAt.size(), 20u);  // 2026-01-01T00:00:00Z

  // The same directory again: nothing saved, the history kept.
  const std::string afterMove = record();
  ASSERT_TRUE(docrootSet(ctx_, {.Domain = "shop.example", .Path = "/home/bob/site", .Confirm = true}));
  EXPECT_EQ(logs_.back(), "shop.example already serves /home/bob/site");
  // Saving here would make /home/bob/site its own predecessor, and the revert below could no
  // longer reach the default.
  EXPECT_EQ(record(), afterMove);

  EXPECT_EQ(failureOrPlain(docrootRevert(ctx_, {"shop.example", false}).error()),
            "confirmation_required/confirm: this puts shop.example back on /home/bob/domains/shop.example/public_html "
            "— repeat with --confirm");
  auto back = docrootRevert(ctx_, {"shop.example", true});
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->Impact->ToDefault);
  // Going back removes the docroot_ keys altogether, so the next revert finds no history: it is
  // one step back, not a switch between two roots.
  EXPECT_EQ(record().find("docroot_"), std::string::npos);
  EXPECT_EQ(docrootRevert(ctx_, {"shop.example", true}).error().Message(),
            "the document root of shop.example has not been changed, so there is nothing to go back to");

  // Naming the default stores an empty docroot_path.
  ASSERT_TRUE(docrootSet(ctx_, {.Domain = "shop.example", .Path = "site", .Confirm = true}));
  ASSERT_TRUE(docrootSet(ctx_, {.Domain = "shop.example", .Path = "domains/shop.example/public_html", .Confirm = true}));
  stored = state::LoadDomain("shop.example");
  EXPECT_EQ(stored->DocrootPath, "");
  // Returning to the default by naming it is a move like any other and leaves /home/bob/site as
  // the place to go back to, unlike a revert.
  EXPECT_EQ(stored->DocrootPrevious, "/home/bob/site");
  ASSERT_TRUE(docrootSet(ctx_, {.Domain = "shop.example", .Default = true, .Confirm = true}));
  EXPECT_EQ(logs_.back(), "shop.example already serves /home/bob/domains/shop.example/public_html");
}

// Refuses the convergence only while a website serves /home/bob/site. The move to "current"
// passes, the move to "site" fails, and the second convergence, with the old root restored, passes
// again.
base::Error refusingWeb(lifecycle::ReconcileInput& in) {
  for (const state::Domain& d : in.domains)
    if (d.Docroot() == "/home/bob/site") return base::Errorf("nginx -t: unknown directive \"bogus\"");
  return nullptr;
}

TEST_F(DocrootTest, AFailedConvergencePutsTheOldRootBack) {
  testing::WriteFile(paths::At("/etc/kelvra/node.yaml"), "hostname: h\nroles: [web]\nwebserver: nginx\n");
  lifecycle::SetStep(lifecycle::Step::Web, refusingWeb);
  // Starts from a root other than the default, so the rollback has to restore a stored path and
  // not merely clear the keys.
  ASSERT_TRUE(docrootSet(ctx_, {.Domain = "shop.example", .Path = "current", .Confirm = true}));
  const std::string before = record();
  state::NodeState node = *state::LoadNode();
  state::Domain site = *state::LoadDomain("shop.example");
  DocrootImpact impact = docrootImpact(node, site, "/home/bob/site", false);
  // Called directly because it returns the change together with the error; docrootSet, used
  // further down, hands back one or the other.
  auto [changed, err] = docrootApply(ctx_, node, site, "/home/bob/site", false, impact);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "nginx -t: unknown directive \"bogus\" — the document root was put back to /home/bob/current "
                           "and the website is still serving it");
  EXPECT_TRUE(changed.RolledBack);
  EXPECT_FALSE(changed.Impact);
  EXPECT_EQ(changed.View.Path, "/home/bob/current");
  // The whole record must match, so the previous root and the change time are restored along with
  // the path.
  EXPECT_EQ(record(), before);
  // The object in memory has to agree with the restored record as well.
  EXPECT_EQ(site.DocrootPath, "/home/bob/current");
  EXPECT_NE(base::ToJSON(changed).find(R"("rolled_back":true)"), std::string::npos);
  auto viaOp = docrootSet(ctx_, {.Domain = "shop.example", .Path = "site", .Confirm = true});
  ASSERT_FALSE(viaOp);
  EXPECT_TRUE(viaOp.error().Message().starts_with("nginx -t: unknown directive"));
}

TEST(ResolveInHome, ConfinedToTheHome) {
  testing::ScopedRoot root;
  testing::WriteFile(paths::At("/home/bob/a/.keep"), "");
  // A link that stays inside the home. "l/x" must come back as /home/bob/a/x: followed, and given
  // without the temporary root in front.
  ASSERT_EQ(::symlink(paths::At("/home/bob/a").c_str(), paths::At("/home/bob/l").c_str()), 0);
  struct Case {
    std::string rel, want;
  } cases[] = {
      {"", "/home/bob"},
      {" . ", "/home/bob"},
      {"/a/x", "/home/bob/a/x"},
      {"l/x", "/home/bob/a/x"},
      {"missing/deeper/x", "/home/bob/missing/deeper/x"},
      {"~/a", "invalid_path/path: paths are relative to your home directory; \"~/a\" is not one"},
      {"a/../../x", "invalid_path/path: \"a/../../x\" leaves your home directory"},
  };
  for (const Case& c : cases) {
    // With false as the last argument missing names are accepted, so "missing/deeper/x" resolves;
    // with true, as below, "a/none" is refused. A leading slash means the home, so "/a/x" is
    // /home/bob/a/x.
    auto r = files::resolveInHome("/home/bob", c.rel, false);
    EXPECT_EQ(r ? *r : failureOrPlain(r.error()), c.want) << c.rel;
  }
  EXPECT_EQ(failureOrPlain(files::resolveInHome("/home/bob", "a/none", true).error()),
            "not_found/path: a/none does not exist");
}

}  // namespace
}  // namespace kelvra::web
