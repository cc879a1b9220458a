// The document-root impact in a temporary home: sibling websites of the
// account, registered installations, protected folders and index files.
#include "web/docroot_impact.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/json.hpp"
#include "base/paths.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::web {
namespace {

// Each test gets its own root_, which exists before SetUp writes into it. node_ and site_ are the
// inputs for docrootImpact, and a test adds aliases, folders or records before calling it.
class DocrootImpactTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node_.Webserver = "nginx";
    site_ = {.Name = "shop.example", .Account = "bob", .PHP = "84"};
    mkdirs("/home/bob/domains/shop.example/public_html");
  }
  // The directory comes into being through a .keep file inside it, so it is never quite empty:
  // that file counts as one name when a test nears the 5000 limit.
  static void mkdirs(const std::string& dir) { testing::WriteFile(paths::At(dir + "/.keep"), ""); }
  // The text must begin with "name: " and have a newline after the name: six characters are
  // skipped and the rest of that line becomes the file name, so "name: blog.example\n" is stored
  // as blog.example.yaml. The account is fixed to bob.
  static void record(const std::string& yaml) {
    const std::string name = yaml.substr(6, yaml.find('\n') - 6);
    testing::WriteFile(paths::At("/etc/kelvra/domains/" + name + ".yaml"),
                       yaml + "account: bob\nphp: \"84\"\nssl: false\ncreated_at: \"2026-01-01T00:00:00Z\"\n");
  }
  // Flattens a note to kind/level/subject. An empty subject leaves a trailing slash, as in
  // "vhost/info/", and the subject "/" gives two, as in "protected/info//".
  std::vector<std::string> notes(const DocrootImpact& im) {
    std::vector<std::string> out;
    for (const DocrootNote& n : im.Notes) out.push_back(n.Kind + "/" + n.Level + "/" + n.Subject);
    return out;
  }

  testing::ScopedRoot root_;
  state::NodeState node_;
  state::Domain site_;
};

// Pins both sides of the reading limit: 4999 fillers and .keep make 5000 names and a warning,
// while 5001 fillers pass the limit and give none.
TEST_F(DocrootImpactTest, IndexFilesInTheNewRoot) {
  struct Case {
    std::string name;
    std::vector<std::string> files;
    int filler;
    bool warned;
  } cases[] = {
      {"empty", {}, 0, true},
      {"capital index", {"INDEX.PHP"}, 0, false},
      {"other files only", {"style.css"}, 0, true},
      {"5,001 entries without an index", {}, 5001, false},
      {"5,000 entries without an index", {}, 4999, true},  // with .keep
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases use the same path, so each needs a fresh root; otherwise the fillers of one would
    // be counted in the next.
    testing::ScopedRoot root;
    const std::string to = "/home/bob/web";
    mkdirs(to);
    for (const std::string& f : c.files) testing::WriteFile(paths::At(to + "/" + f), "");
    for (int i = 0; i < c.filler; i++) ::mkdir(paths::At(to + "/d" + std::to_string(i)).c_str(), 0755);
    DocrootImpact im = docrootImpact(node_, site_, to, false);
    // Matching the subject as well keeps out the closing content note, whose subject is the old
    // root and whose level is info.
    const bool warned = std::any_of(im.Notes.begin(), im.Notes.end(), [&](const DocrootNote& n) {
      return n.Kind == "content" && n.Level == "warn" && n.Subject == to;
    });
    EXPECT_EQ(warned, c.warned);
  }
}

// Compares the whole list of notes, so adding, dropping or moving a block in docrootImpact shows
// up here. The checks by index further down depend on the same order.
TEST_F(DocrootImpactTest, NotesInTheirOrder) {
  site_.Aliases = {{.Name = "www.shop.example"}, {.Name = "old-shop.example", .Redirect = true}};
  site_.Wildcard = true;
  site_.ProtectedFolders = {{.Path = "/"}, {.Path = "/admin"}, {.Path = "/gone"}};
  // The site's own record is stored too, and the new root lies below its document root; the
  // expected list shows that this gives no note.
  record("name: shop.example\n");
  record("name: da.shop.example\nparent: shop.example\ndocroot_style: da\n");
  record("name: blog.example\n");
  // Written by hand because record() would put the website under bob; one that belongs to another
  // account must not appear in the notes.
  testing::WriteFile(paths::At("/etc/kelvra/domains/stranger.example.yaml"),
                     "name: stranger.example\naccount: carol\nphp: \"84\"\nssl: false\ncreated_at: \"x\"\n");
  // The new root lies inside the da subdomain's directory: a warning of its
  // own, never a content note.
  const std::string to = "/home/bob/domains/shop.example/public_html/da";
  // /admin is created and /gone is not, which gives one protected folder of each level.
  mkdirs(to + "/admin");
  testing::WriteFile(paths::At(to + "/index.html"), "");
  testing::WriteFile(paths::At(to + "/wp/wp-includes/version.php"), "<?php $wp_version = '6.5';");
  // Entry "a" tests the comparison that ignores case. Entry "b" has no path and so means the root
  // itself, where no version.php exists, hence a warning with the subject "/".
  testing::WriteFile(paths::At("/var/lib/kelvra/wp/registry.json"),
                     R"({"sites":{"a":{"domain":"SHOP.example","path":"wp"},"b":{"domain":"shop.example"}}})");
  // No stats directory is created under the new root, so the app note must be a warning.
  testing::WriteFile(paths::At("/var/lib/kelvra/apps/registry.json"),
                     R"({"apps":{"m":{"app":"matomo","domain":"shop.example","path":"stats"}}})");

  DocrootImpact im = docrootImpact(node_, site_, to, false);
  // old-shop.example only redirects, so it is missing here although the alias note names it.
  EXPECT_EQ(im.ServerNames, (std::vector<std::string>{"shop.example", "www.shop.example", "*.shop.example"}));
  EXPECT_FALSE(im.Same);
  EXPECT_EQ(notes(im), (std::vector<std::string>{
                           "vhost/info/", "alias/info/old-shop.example, www.shop.example", "subdomain/warn/da.shop.example",
                           "wordpress/info/wp", "wordpress/warn//", "app/warn/stats", "protected/info//",
                           "protected/info//admin", "protected/warn//gone", "ssl/info/", "backup/info/",
                           "content/info//home/bob/domains/shop.example/public_html"}));
  EXPECT_EQ(im.Notes[3].Message, "the WordPress installation is registered here and is found at " + to + "/wp as well");
  EXPECT_EQ(im.Notes[5].Message,
            "the matomo installation at /home/bob/domains/shop.example/public_html/stats is registered under this "
            "website; nothing of the kind is at " + to + "/stats, so the panel will look at an empty place until it "
            "is detached or moved");
  EXPECT_EQ(im.Notes[6].Message, "the password stays on this folder, which is now " + to);
  EXPECT_EQ(im.Notes[8].Message, "the password stays on this folder, but /gone does not exist under the new root");
  // Compares the text up to the first warning line; the cut falls just before its newline.
  EXPECT_EQ(im.Text().substr(0, im.Text().find("\n  ! da.shop.example")),
            "shop.example: /home/bob/domains/shop.example/public_html -> " + to + "\n"
            "  vhost re-rendered for: shop.example, www.shop.example, *.shop.example (nginx)\n"
            "    the nginx configuration for shop.example, www.shop.example, *.shop.example is written again and the "
            "web server reloads\n"
            "    old-shop.example, www.shop.example: an extra name is served by the same website, so it follows this "
            "change");

  // Another root inside a sibling website's: a content warning.
  const std::string inBlog = "/home/bob/domains/blog.example/public_html/shop";
  // This directory is not created, which does not matter because the overlap is judged on text.
  // Index 2 follows the vhost and alias notes and relies on blog.example being listed before
  // da.shop.example.
  DocrootImpact blog = docrootImpact(node_, site_, inBlog, false);
  EXPECT_EQ(blog.Notes[2].Message, "the new root is inside the document root of blog.example "
                                   "(/home/bob/domains/blog.example/public_html); the two websites then serve the same "
                                   "files");
}

TEST_F(DocrootImpactTest, TheSameRootALinkAndARootThatIsNotThere) {
  // The root holds only .keep, yet no index warning is expected, because nothing moves.
  DocrootImpact same = docrootImpact(node_, site_, site_.Docroot(), true);
  EXPECT_TRUE(same.Same);
  EXPECT_TRUE(same.ToDefault);
  // With no aliases, siblings, installations or protected folders, these four notes are what
  // remains for any site.
  EXPECT_EQ(notes(same), (std::vector<std::string>{"vhost/info/", "ssl/info/", "backup/info/",
                                                   "content/info//home/bob/domains/shop.example/public_html"}));
  EXPECT_TRUE(same.Text().starts_with("shop.example already serves /home/bob/domains/shop.example/public_html\n"));

  mkdirs("/home/bob/releases/7");
  ASSERT_EQ(::symlink(paths::At("/home/bob/releases/7").c_str(), paths::At("/home/bob/current").c_str()), 0);
  DocrootImpact link = docrootImpact(node_, site_, "/home/bob/current", false);
  // The link was created with a target inside the temporary root, but the reported path must come
  // without that prefix.
  EXPECT_EQ(link.Symlink, "/home/bob/releases/7");
  EXPECT_EQ(link.Notes[0].Kind, "deploy");
  EXPECT_NE(link.Text().find("\n  the new root is a symbolic link to /home/bob/releases/7\n"), std::string::npos);
  EXPECT_NE(base::ToJSON(link).find(R"("symlink":"/home/bob/releases/7")"), std::string::npos);

  // The target does not exist, so the link cannot be resolved and is treated like no link at all.
  ASSERT_EQ(::symlink("/nowhere", paths::At("/home/bob/dangling").c_str()), 0);
  EXPECT_EQ(docrootImpact(node_, site_, "/home/bob/dangling", false).Symlink, "");

  site_.ProtectedFolders = {{.Path = "/"}};
  testing::WriteFile(paths::At("/var/lib/kelvra/wp/registry.json"), R"({"sites":{"b":{"domain":"shop.example"}}})");
  // A new root that does not exist turns the WordPress and folder notes into warnings, but adds no
  // index warning, since the directory cannot be opened.
  DocrootImpact missing = docrootImpact(node_, site_, "/home/bob/not-there", false);
  EXPECT_EQ(notes(missing), (std::vector<std::string>{"vhost/info/", "wordpress/warn//", "protected/warn//", "ssl/info/",
                                                      "backup/info/",
                                                      "content/info//home/bob/domains/shop.example/public_html"}));
}

}  // namespace
}  // namespace kelvra::web
