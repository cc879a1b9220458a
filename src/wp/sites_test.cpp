// Site discovery and selection over fixture trees in a temporary root: the
// scan's cases, attach and detach, every text, and what each caller may
// select, also through the account socket's server.
#include "wp/sites.hpp"

#include <gtest/gtest.h>

#include "wp/failure_testing.hpp"

#include <sys/stat.h>

#include <filesystem>

#include "base/json.hpp"
#include "base/paths.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry_testing.hpp"
#include "opreg/validator.hpp"
#include "state/account.hpp"
#include "state/domain.hpp"
#include "state/scope_testing.hpp"
#include "testsupport/testsupport.hpp"
#include "usersock/caller_testing.hpp"
#include "wp/cardops.hpp"
#include "wp/register.hpp"

namespace kelvra::wp {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// An empty version writes a version file with no assignment in it, which lets tests tell "found,
// version unknown" from "not found". `dir` is the path as the code under test sees it; paths::At
// moves it into the temporary root.
void placeWP(const std::string& dir, const std::string& version) {
  testing::WriteFile(paths::At(dir + "/wp-includes/version.php"),
                     version.empty() ? "<?php\n// no version here\n" : "<?php\n$wp_version = '" + version + "';\n");
}

// bob serves shop.test (WordPress in its root, blog/ and shop/, and where it
// must not be found), carol blog.test, the reseller res's customer cust
// cust.test; bobby's name begins with bob's.
class WPSites : public ::testing::Test {
 protected:
  // The accounts and domains must be saved first, because root() loads a domain to learn whose
  // home it lies in.
  void SetUp() override {
    state::testing::SaveScopeAccounts("83");
    placeWP(root("shop.test"), "6.5.2");
    placeWP(root("shop.test") + "/shop", "6.4.1");
    placeWP(root("shop.test") + "/blog", "");
    // Two levels down: `a` itself holds no version file, so neither shop.test/a nor anything below
    // it may be reported.
    placeWP(root("shop.test") + "/a/b", "6.0");
    placeWP(root("shop.test") + "/.hidden", "6.0");
    // The link leads to blog.test's root, which gets a real WordPress on the next line, so only
    // the rule against links keeps shop.test/linked out of the results.
    fs::create_directory_symlink(paths::At(root("blog.test")), paths::At(root("shop.test") + "/linked"));
    placeWP(root("blog.test"), "6.5.0");
    placeWP(root("cust.test"), "6.3");
    placeWP(root("bobby.test"), "6.2");
    admin_.Actor = "cli";
    // Log lines are kept in order, so tests can check the first or last message an operation
    // wrote.
    admin_.Log = [this](const std::string& l) { logs_.push_back(l); };
  }
  // The domain must already be saved, as the loaded value is used unchecked. The path is not
  // mapped into the temporary root; callers wrap it in paths::At when they touch files.
  static std::string root(const std::string& domain) {
    return "/home/" + state::LoadDomain(domain)->Account + "/domains/" + domain + "/public_html";
  }
  static Strings ids(const std::vector<WPFound>& f) {
    Strings out;
    for (const WPFound& x : f) out.push_back(x.ID);
    return out;
  }
  // Takes a list of record pointers, unlike ids(), and copies the ids out, so it can be called on
  // the `recs` of a temporary selection.
  template <class L>
  static Strings recIDs(const L& list) {
    Strings out;
    for (const auto& r : list) out.push_back(r->ID);
    return out;
  }
  // Loads the registry again from disk, so it shows what was really saved and not what a result
  // claims.
  static Strings stored() {
    Strings out;
    auto reg = LoadWPRegistry();
    for (auto& [id, rec] : reg->Sites) out.push_back(id);
    return out;
  }

  testing::ScopedRoot root_;
  opreg::Ctx admin_;
  Strings logs_;
};

TEST_F(WPSites, FindsOneLevelDownWithoutLinksOrHiddenNames) {
  auto found = wpFindUnder(*state::LoadDomain("shop.test"));
  // The root comes first and the rest follow by name, which is discovery order; no sort has run at
  // this point.
  EXPECT_EQ(ids(found), (Strings{"shop.test", "shop.test/blog", "shop.test/shop"}));
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].Version, "6.5.2");
  EXPECT_EQ(found[1].Version, "");  // a version file naming no version is still WordPress
  EXPECT_EQ(found[1].URL, "https://shop.test/blog");
  EXPECT_EQ(found[1].Docroot, root("shop.test") + "/blog");
  EXPECT_EQ(found[2].Account, "bob");
  // wpFindUnder does not consult the registry, so the flag stays false until a scan sets it.
  EXPECT_FALSE(found[2].Attached);
}

// A site whose detection file the door refuses (a link out of the home, a
// FIFO) is named with the reason: never attached, never taken for gone.
TEST_F(WPSites, ASiteWhoseDetectionFileIsRefusedIsListedNotDropped) {
  // Puts shop.test/shop under management first, so the later scan has a record it could wrongly
  // prune; `new` is added afterwards and covers the attaching side.
  ASSERT_TRUE(wpScan(admin_, {.Account = "bob"}));
  const std::string linked = paths::At(root("shop.test") + "/shop/wp-includes/version.php");
  fs::remove(linked);
  // The link's target is an ordinary file that exists, so the refusal comes from the link itself
  // and not from a missing file.
  fs::create_symlink("/etc/passwd", linked);
  placeWP(root("shop.test") + "/new", "6.1");
  const std::string fifo = paths::At(root("shop.test") + "/new/wp-includes/version.php");
  fs::remove(fifo);
  // Opening a FIFO to read normally blocks until a writer appears, so a scan that simply opened
  // the file could hang here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);

  // Attach is on by default, so this scan is free both to attach and to prune, and must do neither
  // to the two refused sites.
  auto r = wpScan(admin_, {.Account = "bob", .Prune = true});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->Missing.empty());
  EXPECT_TRUE(r->Pruned.empty());
  EXPECT_TRUE(r->Attached.empty());
  EXPECT_TRUE(LoadWPRegistry()->Sites.contains("shop.test/shop"));
  EXPECT_FALSE(LoadWPRegistry()->Sites.contains("shop.test/new"));
  for (const WPFound& f : *r->Found) EXPECT_TRUE(f.ID != "shop.test/shop" && f.ID != "shop.test/new") << f.ID;
  // Nothing sorts NotExamined; the order is that of the directory walk, where `new` comes before
  // `shop`.
  ASSERT_EQ(r->NotExamined.size(), 2u) << ::testing::PrintToString(r->NotExamined);
  EXPECT_TRUE(r->NotExamined[0].starts_with("shop.test/new: ")) << r->NotExamined[0];
  EXPECT_NE(r->NotExamined[0].find("is not a regular file"), std::string::npos) << r->NotExamined[0];
  EXPECT_TRUE(r->NotExamined[1].starts_with("shop.test/shop: ")) << r->NotExamined[1];
  EXPECT_NE(r->NotExamined[1].find("is a symbolic link"), std::string::npos) << r->NotExamined[1];
}

// The steps share one registry and build on each other: a look, bob's sites, everyone's, then a
// site that vanishes. Moving a step changes the counts the later ones expect.
TEST_F(WPSites, ScanCases) {
  // Attaching off: everything reported, nothing saved.
  auto look = wpScan(admin_, {.Attach = false});
  ASSERT_TRUE(look) << look.error().Message();
  // Sorted by id across all domains, so bobby.test falls between two sites of other accounts.
  EXPECT_EQ(ids(*look->Found), (Strings{"blog.test", "bobby.test", "cust.test", "shop.test", "shop.test/blog",
                                        "shop.test/shop"}));
  EXPECT_TRUE(look->Attached.empty());
  // No registry file at all is the proof that a look saves nothing, since nothing before it has
  // written one.
  EXPECT_FALSE(fs::exists(paths::At("/var/lib/kelvra/wp/registry.json")));

  // One account's scan touches no other account's records.
  auto bob = wpScan(admin_, {.Account = " bob "});
  ASSERT_TRUE(bob);
  // The blanks around the account are trimmed, and the match is then exact: bobby.test is not
  // taken in with bob's sites.
  EXPECT_EQ(bob->Attached, (Strings{"shop.test", "shop.test/blog", "shop.test/shop"}));
  EXPECT_EQ(stored(), (Strings{"shop.test", "shop.test/blog", "shop.test/shop"}));
  // The first log line belongs to this scan, because the look before it attached nothing and so
  // logged nothing.
  EXPECT_EQ(logs_.front(), "attached shop.test (WordPress 6.5.2, account bob)");
  EXPECT_EQ(LoadWPRegistry()->Sites.at("shop.test/blog").Source, "scan");
  EXPECT_EQ(LoadWPRegistry()->Sites.at("shop.test/blog").Label, "production");

  auto all = wpScan(admin_, {});
  ASSERT_TRUE(all);
  // Six installations exist: the three bob's scan attached are now already managed, and the other
  // three are new.
  EXPECT_EQ(all->Already, (Strings{"shop.test", "shop.test/blog", "shop.test/shop"}));
  EXPECT_EQ(all->Attached, (Strings{"blog.test", "bobby.test", "cust.test"}));

  // A vanished site: missing, kept until a prune; another account's scan
  // neither reports nor prunes it.
  fs::remove_all(paths::At(root("shop.test") + "/shop"));
  // Pruning is on, but carol's only record is blog.test, which is still on disk, so bob's vanished
  // site is outside what this scan compares.
  auto carol = wpScan(admin_, {.Account = "carol", .Prune = true});
  ASSERT_TRUE(carol);
  EXPECT_TRUE(carol->Missing.empty());
  EXPECT_TRUE(carol->Pruned.empty());
  auto kept = wpScan(admin_, {.Attach = false});
  EXPECT_EQ(kept->Missing, (Strings{"shop.test/shop"}));
  // With nothing pruned the hint is the last thing printed.
  EXPECT_TRUE(kept->Text().ends_with("(they are kept; `kelvctl wp scan --prune` detaches them)")) << kept->Text();
  // Attaching off marks only what is managed.
  EXPECT_TRUE(kept->Found->front().Attached);
  auto pruned = wpScan(admin_, {.Account = "bob", .Prune = true});
  ASSERT_TRUE(pruned);
  // A pruned id is listed as missing as well as pruned.
  EXPECT_EQ(pruned->Missing, (Strings{"shop.test/shop"}));
  EXPECT_EQ(pruned->Pruned, (Strings{"shop.test/shop"}));
  EXPECT_EQ(logs_.back(), "detached shop.test/shop: no installation at shop.test/shop");
  // Two are left as already managed, shop.test and shop.test/blog, after the third was detached.
  EXPECT_NE(pruned->Text().find("already managed: 2   detached: 1\n  missing (in the registry, not on disk): "
                                "shop.test/shop"),
            std::string::npos)
      << pruned->Text();
  EXPECT_EQ(pruned->Text().find("they are kept"), std::string::npos);
  EXPECT_FALSE(LoadWPRegistry()->Sites.contains("shop.test/shop"));
  EXPECT_TRUE(LoadWPRegistry()->Sites.contains("blog.test"));

  // Nothing found: found is null.
  auto none = wpScan(admin_, {.Account = "nobody"});
  // A scan does not check that the account exists; a name no domain belongs to just matches
  // nothing.
  ASSERT_TRUE(none);
  EXPECT_EQ(base::ToJSON(*none), R"({"found":null})");
  EXPECT_EQ(none->Text(), "WORDPRESS SCAN — 0 installation(s)\n\n  attached now: 0   already managed: 0");
}

TEST_F(WPSites, Texts) {
  WPScanResult scan{.Found = std::vector<WPFound>{{.ID = "a.example", .Account = "bob", .Version = "6.5.2", .Attached = true},
                                                  {.ID = "a.example/old", .Account = "bob", .Version = "5.9"}},
                    .Attached = {"a.example"},
                    .Missing = {"gone.example", "x.example"}};
  // The second installation is not attached, so its marker is blank but just as wide. Two ids are
  // missing and none pruned, which brings out the hint.
  EXPECT_EQ(scan.Text(),
            "WORDPRESS SCAN — 2 installation(s)\n"
            " * a.example                                    6.5.2      bob\n"
            "   a.example/old                                5.9        bob\n"
            "\n  attached now: 1   already managed: 0"
            "\n  missing (in the registry, not on disk): gone.example, x.example"
            "\n  (they are kept; `kelvctl wp scan --prune` detaches them)");

  EXPECT_EQ(WPSiteList{}.Text(), "WORDPRESS SITES\n  (none attached — run `kelvctl wp scan`)");
  WPSiteList list;
  list.push_back({.ID = "a.example", .Account = "bob"});
  list.push_back({.ID = "b.example/blog",
                  .Account = "carol",
                  .Card = WPCard{.CheckedAt = base::Time::Now().Add(base::Duration(-3 * base::Duration::Hour)),
                                 .CoreVersion = "6.5.2",
                                 .CoreUpdate = "6.5.3",
                                 .Plugins = {{.Slug = "akismet", .Update = "5.3"}},
                                 .PHP = "8.3",
                                 .SSL = true}});
  list.push_back({.ID = "c.example", .Account = "dave", .Card = WPCard{.CoreVersion = "6.4"}});
  // The three rows are a record with no card, a full card, and a card with only a core version.
  // "upd:2" is the core update plus the one plugin that has an update; a card without a check time
  // reads "never", as no card does.
  EXPECT_EQ(list.Text(),
            "WORDPRESS SITES\n"
            "  a.example                              ?        upd:-    php:?     ssl:no   bob        never\n"
            "  b.example/blog                         6.5.2    upd:2    php:8.3   ssl:yes  carol      3h ago\n"
            "  c.example                              6.4      upd:-    php:?     ssl:no   dave       never");
  // An empty list of sites is [] in JSON, whereas a scan that found nothing gives null.
  EXPECT_EQ(base::ToJSON(WPSiteList{}), "[]");

  EXPECT_EQ((WPAttachResult{.Site = {.ID = "a.example", .Account = "bob", .Label = "staging"}, .Added = true}.Text()),
            "[kelvra] a.example is now managed (staging, account bob)");
  // Only the id is filled in, because the text for an already managed site uses nothing else.
  EXPECT_EQ((WPAttachResult{.Site = {.ID = "a.example"}}.Text()), "[kelvra] a.example was already managed");
  EXPECT_EQ((WPDetachResult{.Site = "a.example", .Detached = true}.Text()),
            "[kelvra] a.example is no longer managed. Nothing inside the installation was touched.");
  EXPECT_EQ((WPDetachResult{.Site = "a.example"}.Text()), "[kelvra] a.example was not managed; nothing to do");
}

TEST_F(WPSites, AttachAndDetach) {
  auto added = wpAttach(admin_, {.Domain = "shop.test", .Path = "/blog/", .Label = "staging"});
  ASSERT_TRUE(added) << added.error().Message();
  EXPECT_TRUE(added->Added);
  // The slashes around "/blog/" are gone from the id, so it equals the one a scan would give.
  EXPECT_EQ(added->Site.ID, "shop.test/blog");
  EXPECT_EQ(added->Site.Label, "staging");
  EXPECT_EQ(logs_.back(), "attached shop.test/blog");
  // Already managed: the label stays.
  auto again = wpAttach(admin_, {.Domain = "shop.test", .Path = "blog", .Label = "testing"});
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->Added);
  EXPECT_EQ(again->Site.Label, "staging");

  // The directory `a` exists, but WordPress lies only in a/b, so the failure is about the
  // installation and names the full path.
  EXPECT_EQ(failure(wpAttach(admin_, {.Domain = "shop.test", .Path = "a"}).error()),
            "not_found/domain: there is no WordPress installation at " + root("shop.test") +
                "/a (no readable wp-includes/version.php)");
  // The first 23 characters are exactly "invalid_parameter/path:", so the test fixes the code and
  // the field but leaves the wording of the message free.
  EXPECT_EQ(failure(wpAttach(admin_, {.Domain = "shop.test", .Path = "../blog.test"}).error()).substr(0, 23),
            "invalid_parameter/path:");
  EXPECT_FALSE(wpAttach(admin_, {.Domain = "none.test"}));

  // A typed id in capitals finds the lower-case record.
  auto gone = wpDetach(admin_, {.Site = " SHOP.TEST/BLOG "});
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->Detached);
  // The reply holds the stored id, not the text as typed.
  EXPECT_EQ(gone->Site, "shop.test/blog");
  EXPECT_EQ(logs_.back(), "detached shop.test/blog");
  EXPECT_TRUE(stored().empty());
  // An unknown id writes nothing.
  fs::remove(paths::At("/var/lib/kelvra/wp/registry.json"));
  // The registry file was removed just before, so any write, even of an empty registry, would
  // bring it back and fail the last check.
  auto unknown = wpDetach(admin_, {.Site = "nope.test"});
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->Detached);
  EXPECT_FALSE(fs::exists(paths::At("/var/lib/kelvra/wp/registry.json")));
}

TEST_F(WPSites, SelectionAndOneNamedSite) {
  ASSERT_TRUE(wpScan(admin_, {}));
  // A subdirectory with capitals keeps them in its id and is found by it.
  placeWP(root("blog.test") + "/News", "6.1");
  // Attached with its capital, so the record's id is blog.test/News, which the lowered form of a
  // typed id does not equal.
  ASSERT_TRUE(wpAttach(admin_, {.Domain = "blog.test", .Path = "News"}));
  // Both spellings lower to blog.test/news, which is not stored, and so both go through the lookup
  // that ignores case.
  EXPECT_EQ(recIDs(wpSiteRecords(admin_, "", "blog.test/News")->recs), (Strings{"blog.test/News"}));
  EXPECT_EQ(recIDs(wpSiteRecords(admin_, "", "BLOG.test/news")->recs), (Strings{"blog.test/News"}));

  EXPECT_EQ(recIDs(wpSiteRecords(admin_, "bob", "")->recs), (Strings{"shop.test", "shop.test/blog", "shop.test/shop"}));
  EXPECT_EQ(failure(wpSiteRecords(admin_, "", "nope.test").error()),
            "not_found/site: nope.test is not a managed WordPress site; `kelvctl wp sites` lists them and `kelvctl wp "
            "scan` finds new ones");
  EXPECT_EQ(failure(wpSiteRecords(admin_, "carol", "shop.test").error()),
            "not_found/site: shop.test does not belong to account carol");
  // Each kind of blank has to be refused; passed on, it would select every site instead of one.
  for (const char* blank : {"", "   ", "\t"})
    EXPECT_EQ(failure(wpOneSite(admin_, "", blank).error()), "parameter_required/site: site is required") << blank;
  EXPECT_EQ(recIDs(wpOneSite(admin_, "", "cust.test")->recs), (Strings{"cust.test"}));

  // wp.sites: an unmanaged id is an empty list, not a failure.
  EXPECT_TRUE(wpSites(admin_, {.Site = "nope.test"})->empty());
  // A typed id in capitals is resolved here too, as in the selection functions.
  EXPECT_EQ(wpSites(admin_, {.Site = "SHOP.test"})->size(), 1u);
}

// What one account's user may reach of another's, through the socket.
TEST_F(WPSites, AccountScopeOverTheSocket) {
  // The flag lets the operations be registered once per process, so the test can be repeated in
  // the same run.
  static bool registered = false;
  if (!registered) {
    opreg::registerValidators();
    registerWPRegistry();
    registerWPCard();
    registerWPHarden();
    registered = true;
  }
  // Every site is managed before the first call, so a 404 in the table comes from the account
  // scope and not from an unknown id.
  ASSERT_TRUE(wpScan(admin_, {}));
  usersock::testing::SocketCaller socket;
  // Asking for another account answers 403, while naming another account's site within one's own
  // scope answers 404. wp.sites only filters, so the same foreign id gives 200 and an empty list.
  // The reseller res may ask for its customer cust, but not for bob.
  struct Case {
    std::string actor, op, params;
    int status;
    std::string has, lacks;
  } cases[] = {
      {"user:bob", "wp.sites", "{}", 200, "shop.test/blog", "blog.test\""},
      {"user:bobby", "wp.sites", "{}", 200, "bobby.test", "shop.test"},
      {"user:res", "wp.sites", R"({"account":"cust"})", 200, "cust.test", "shop.test"},
      {"user:res", "wp.sites", R"({"account":"bob"})", 403, "not yours", "shop.test/"},
      {"user:carol", "wp.sites", R"({"account":"bob"})", 403, "not yours", "shop.test/"},
      {"user:cust", "wp.sites", R"({"site":"shop.test"})", 200, "[]", "shop.test"},
      {"user:bob", "wp.updates", R"({"site":"blog.test"})", 404, "blog.test does not belong to account bob", "checked_at"},
      {"user:bob", "wp.updates", "{}", 200, "shop.test/shop", "blog.test"},
      {"user:carol", "wp.verify", R"({"site":"shop.test"})", 404, "shop.test does not belong to account carol", "status"},
      {"user:carol", "wp.health", R"({"account":"bob"})", 403, "not yours", "boots"},
      {"user:bobby", "wp.health", R"({"site":"shop.test"})", 404, "does not belong to account bobby", "boots"},
      {"user:bob", "wp.scan", "{}", 403, "is not something a hosting account may do", "attached"},
      {"user:bob", "wp.detach", R"({"site":"blog.test"})", 403, "is not something a hosting account may do", "detached"},
      {"user:bob", "wp.attach", R"({"domain":"blog.test"})", 403, "is not something a hosting account may do", "added"},
      {"user:bob", "wp.inspect", R"({"site":"blog.test"})", 403, "is not something a hosting account may do", "card"},
      {"user:carol", "wp.harden.list", R"({"site":"shop.test"})", 404, "shop.test does not belong to account carol",
       "measures"},
      {"user:bobby", "wp.harden.list", R"({"site":"shop.test"})", 404, "does not belong to account bobby", "measures"},
      {"user:bob", "wp.harden.apply", R"({"site":"shop.test","set":"all"})", 403,
       "is not something a hosting account may do", "changes"},
      {"user:bob", "wp.harden.revert", R"({"site":"shop.test","measure":"xmlrpc"})", 403,
       "is not something a hosting account may do", "changes"},
      {"root", "wp.sites", "{}", 200, "blog.test", "no such"},
  };
  for (const Case& c : cases) {
    auto [status, body] = socket.call(c.actor, c.op, c.params);
    EXPECT_EQ(status, c.status) << c.actor << " " << c.op << " " << c.params << ": " << body;
    EXPECT_NE(body.find(c.has), std::string::npos) << c.actor << " " << c.op << " " << c.params << ": " << body;
    // A right status is not enough: the body must also not carry the other account's data or the
    // fields of a successful answer.
    EXPECT_EQ(body.find(c.lacks), std::string::npos) << c.actor << " " << c.op << " " << c.params << ": " << body;
  }
  // The handlers' own scope: a user whose account is gone is forbidden; a
  // prefix of another account's name is another account.
  opreg::Ctx ghost{.Actor = "user:ghost"};
  // These contexts are built directly and skip the socket, so it is the scope check inside
  // wpSiteRecords that answers. The failure names ghost, the caller, and not the account asked
  // for.
  EXPECT_EQ(failure(wpSiteRecords(ghost, "bob", "").error()), "forbidden/account: ghost is not a hosting account on this node");
  opreg::Ctx bobby{.Actor = "user:bobby"};
  // A user who names no account gets their own, not everyone's as the administrator does.
  EXPECT_EQ(recIDs(wpSiteRecords(bobby, "", "")->recs), (Strings{"bobby.test"}));
  // The same request over the socket is turned down with 403 before it comes this far; here it is
  // a not_found on the account.
  EXPECT_EQ(failure(wpSiteRecords(bobby, "bob", "").error()),
            "not_found/account: there is no WordPress site here that belongs to bob");
  EXPECT_EQ(failure(wpOneSite(bobby, "", "shop.test").error()), "not_found/site: shop.test does not belong to account bobby");
  opreg::Ctx res{.Actor = "user:res"};
  EXPECT_EQ(recIDs(wpSiteRecords(res, "cust", "")->recs), (Strings{"cust.test"}));
  // With no account named, a reseller gets only sites of its own, of which there are none; its
  // customer's sites have to be asked for by name.
  EXPECT_EQ(recIDs(wpSiteRecords(res, "", "")->recs), Strings{});
}

}  // namespace
}  // namespace kelvra::wp
