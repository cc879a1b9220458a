// The maintenance switch over test-only fixture recipes in a temporary root
// (no real recipe carries a switch yet): phpBB and a wiki with a switch that
// records its calls, Drupal declaring a switch it does not implement, Joomla
// without one. Switching as a table, the failures as a table, the listing,
// and what each account reaches through the account socket.
#include "apps/maintenance.hpp"

#include <gtest/gtest.h>

#include "apps/fixture_testing.hpp"
#include "apps/socket_testing.hpp"
#include "apps/sites_testing.hpp"
#include "base/json.hpp"
#include "opreg/failure.hpp"
#include "state/scope_testing.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::apps {
namespace {

// Drives appMaintenanceOp and appMaintenanceListOp against fixture applications of four accounts.
// SetUp registers the recipes, places the applications and scans them, so the operations resolve
// instance IDs against a known set. Tests steer the outcome through the shared phpbb_ and wiki_
// objects: they preset `on` or an error, run the operation, then read the recorded calls and
// logs_. As those objects and logs_ outlive a table row, the loops reset what a row depends on
// before running it.
class AppMaintenance : public ::testing::Test {
 protected:
  // The order matters: recipes must be in place before applications are placed and scanned, and
  // the log is emptied last so that tests see only the lines their own operations write.
  void SetUp() override {
    phpbb_ = std::make_shared<testing::SwitchFixture>(
        AppRecipeMeta{.Slug = "phpbb", .Name = "phpBB",
                      .Maintenance = {.Supported = true, .How = "the board's own disable switch", .Message = true}});
    wiki_ = std::make_shared<testing::SwitchFixture>(
        AppRecipeMeta{.Slug = "wiki", .Name = "Wiki", .Maintenance = {.Supported = true, .How = "a read-only lock", .Title = true}});
    useAll();
    ASSERT_NO_FATAL_FAILURE(apps::testing::SaveScopeSites("84"));
    // Each pair becomes an ID of slug, domain and path below public_html: the second one is
    // phpbb:shop.test/forum. The accounts bob and bobby share a prefix, so an ownership check that
    // compared only the beginning of a name would show up in the socket test.
    for (auto [dir, slug] : std::initializer_list<std::pair<std::string, const char*>>{
             {"/home/bob/domains/shop.test/public_html", "phpbb"},
             {"/home/bob/domains/shop.test/public_html/forum", "phpbb"},
             {"/home/bob/domains/shop.test/public_html/wiki", "wiki"},
             {"/home/carol/domains/blog.test/public_html", "drupal"},
             {"/home/cust/domains/cust.test/public_html", "phpbb"},
             {"/home/bobby/domains/bobby.test/public_html", "joomla"}})
      testing::PlaceFixtureApp(dir, slug, "1.0");
    admin_.Log = [this](const std::string& l) { logs_.push_back(l); };
    ASSERT_TRUE(appScan(admin_, {}));
    // TheRefusalsAndFailures expects an empty log, which holds only if whatever the scan logged is
    // dropped here.
    logs_.clear();
  }
  // Drupal and Joomla are plain fixtures without a SwitchFixture behind them. Drupal declares
  // support all the same, while Joomla leaves Supported unset and gives a blank How, which makes
  // the operation fall back to its own sentence in a refusal.
  void useAll() {
    testing::UseRecipes(
        {phpbb_, wiki_,
         testing::Fixture({.Slug = "drupal", .Name = "Drupal", .Maintenance = {.Supported = true, .How = "settings.php"}}),
         testing::Fixture({.Slug = "joomla", .Name = "Joomla", .Maintenance = {.How = " "}})});
  }

  kelvra::testing::ScopedRoot root_;
  // Shared with the registered recipes: a change made through these pointers is what the operation
  // meets on its next call.
  std::shared_ptr<testing::SwitchFixture> phpbb_, wiki_;
  opreg::Ctx admin_{.Actor = "cli"};
  std::vector<std::string> logs_;
};

// Each row sets the state beforehand, switches, and checks both the answer and what reached the
// recipe. Instance, title and message arrive with stray blanks or capitals to show that they are
// normalised before use.
TEST_F(AppMaintenance, SwitchingCallsTheSwitchAndReadsItBack) {
  // `before` is the state the switch starts in, `handed` the note the recipe must receive, and
  // `ignored` the parts of the note the answer must report as dropped. An empty `text` means that
  // the row does not compare the printed answer.
  struct Case {
    std::string instance, state, title, message;
    bool before;
    std::string wantState;
    bool changed;
    appMaintenanceNote handed;
    std::vector<std::string> ignored;
    std::string text;
  } cases[] = {
      {" PHPBB:Shop.Test ", "on", "", " Back at noon ", false, "on", true, {"", "Back at noon"}, {},
       "[kelvra] phpbb:shop.test is out of service: maintenance mode is now on\n  through the board's own disable switch"},
      {"phpbb:shop.test", "on", "", "", true, "on", false, {"", ""}, {},
       "[kelvra] phpbb:shop.test is out of service: maintenance mode was already on\n  through the board's own disable switch"},
      {"phpbb:shop.test", "yes", "  ", "\t", false, "on", true, {"", ""}, {}, ""},
      {"phpbb:shop.test", "on", "Closed", "", false, "on", true, {"", ""}, {"a heading — phpBB has no place to show one"},
       "[kelvra] phpbb:shop.test is out of service: maintenance mode is now on\n  through the board's own disable "
       "switch\n  not carried: a heading — phpBB has no place to show one"},
      {"wiki:shop.test/wiki", "on", " Closed ", "Back soon", false, "on", true, {"Closed", ""},
       {"the message — Wiki shows its own text and not ours"}, ""},
      {"wiki:shop.test/wiki", "off", " Closed ", " Back soon ", true, "off", true, {"Closed", "Back soon"}, {},
       "[kelvra] wiki:shop.test/wiki is not out of service: maintenance mode is now off\n  through a read-only lock"},
      {"phpbb:shop.test", "off", "", "", false, "off", false, {"", ""}, {}, ""},
  };
  for (const Case& c : cases) {
    // The fixture keys its state by the normalised ID, so " PHPBB:Shop.Test " has to be looked up
    // as "phpbb:shop.test"; a state set under the raw spelling would not be found.
    const std::string id = base::ascii::ToLower(base::ascii::TrimSpace(c.instance));
    testing::SwitchFixture& sw = id.ends_with("/wiki") ? *wiki_ : *phpbb_;
    sw.calls.clear();
    // Set for every row, because the row before left its own result here. `changed` follows from
    // this value: on before and on asked gives false, off before and on asked gives true.
    sw.on[id] = c.before;
    auto r = appMaintenanceOp(admin_, {.Instance = c.instance, .State = c.state, .Title = c.title, .Message = c.message});
    ASSERT_TRUE(r) << c.instance << " " << c.state << ": " << testing::FailureText(r.error());
    EXPECT_EQ(r->Instance, id);
    // The state "yes" is accepted as well and comes back as "on".
    EXPECT_EQ(r->State, c.wantState) << c.state;
    EXPECT_EQ(r->Changed, c.changed) << c.state;
    // Only a note for switching on is cut to what the recipe declares. phpBB declares Message
    // alone, so the title "Closed" is reported and handed over empty; the wiki declares Title
    // alone and loses the message. Switching the wiki off hands over both, trimmed, and reports
    // nothing.
    EXPECT_EQ(r->Ignored, c.ignored) << c.state;
    EXPECT_EQ(r->URL, "https://shop.test" + std::string(id.ends_with("/wiki") ? "/wiki" : ""));
    ASSERT_EQ(sw.calls.size(), 1u) << "the switch is called also when nothing changes";
    EXPECT_EQ(sw.calls[0].On, c.wantState == "on");
    EXPECT_EQ(sw.calls[0].Note.Title, c.handed.Title) << c.title;
    EXPECT_EQ(sw.calls[0].Note.Message, c.handed.Message) << c.message;
    if (!c.text.empty()) { EXPECT_EQ(r->Text(), c.text); }
  }
  // The last row is the only one that switches phpBB off, and it changes nothing, so this line
  // also shows that a switch without effect is logged.
  EXPECT_EQ(logs_.back(), "maintenance mode off for phpbb:shop.test (the board's own disable switch)");
}

// Rows run from refusals that need no switch to failures around the call itself. An installation
// of another account is answered as not found, in the same way as one that does not exist, and
// names only the account that was asked for.
TEST_F(AppMaintenance, TheRefusalsAndFailures) {
  // Stands in for the blank How of Joomla; Drupal's refusal quotes its own How, "settings.php",
  // instead.
  const std::string none = "this recipe has not said whether the application has a maintenance switch";
  // `arrange` breaks the fixture in one way, or is null where the request alone is refused.
  // `calls` tells how far the operation came: 0 when it stopped before the switch, 1 when the
  // switch was called and the failure came from it or from reading it back.
  struct Case {
    std::string instance, account, state;
    std::function<void(testing::SwitchFixture&)> arrange;
    std::string want;
    size_t calls;
  } cases[] = {
      {"  ", "", "on", nullptr, "invalid_parameter/instance: name the installation", 0},
      {"phpbb:none.test", "", "on", nullptr, "not_found/instance: phpbb:none.test is not a managed application on this node", 0},
      {"PHPBB:shop.test", "carol", "on", nullptr,
       "not_found/instance: phpbb:shop.test is not a managed application of carol", 0},
      {"drupal:blog.test", "", "on", nullptr,
       "not_supported/instance: drupal:blog.test cannot be taken out of service from here: settings.php", 0},
      {"joomla:bobby.test", "bobby", "on", nullptr,
       "not_supported/instance: joomla:bobby.test cannot be taken out of service from here: " + none, 0},
      {"phpbb:shop.test", "", "on", [](testing::SwitchFixture& f) { f.readError = "connection refused"; },
       "application_unreachable/instance: phpbb:shop.test could not be asked whether it is in maintenance mode, so it "
       "was left alone: connection refused",
       0},
      {"phpbb:shop.test", "", "on", [](testing::SwitchFixture& f) { f.setError = "config.php is read-only"; },
       "config.php is read-only", 1},
      {"phpbb:shop.test", "", "off", [](testing::SwitchFixture& f) { f.readBackError = "timed out"; },
       "application_unreachable/instance: phpbb:shop.test was asked to go off but would not say what it now is: timed out",
       1},
      {"phpbb:shop.test", "", "on", [](testing::SwitchFixture& f) { f.stuck = true; },
       "maintenance_not_applied/instance: phpbb:shop.test still reads as off after being asked to go on", 1},
  };
  for (const Case& c : cases) {
    phpbb_->calls.clear();
    // All rows share one fixture, so an error left from the row before would fail the next one for
    // the wrong reason.
    phpbb_->readError = phpbb_->readBackError = phpbb_->setError = "";
    phpbb_->stuck = false;
    // An empty map reads as off. The `stuck` row relies on it: asked to go on, the switch still
    // reads as off, and the operation reports that instead of success.
    phpbb_->on.clear();
    if (c.arrange) c.arrange(*phpbb_);
    auto r = appMaintenanceOp(admin_, {.Instance = c.instance, .State = c.state, .Account = c.account});
    ASSERT_FALSE(r) << c.instance;
    // A failure prints as code/field: message. The setError row has neither code nor field, so the
    // recipe's own error comes through unwrapped.
    EXPECT_EQ(testing::FailureText(r.error()), c.want) << c.instance;
    EXPECT_EQ(phpbb_->calls.size(), c.calls) << c.want;
  }
  // Neither a refusal nor a failed switch may leave a log line, even in the rows where the switch
  // was called.
  EXPECT_TRUE(logs_.empty());
}

// One unreadable application must not spoil the listing: the wiki is shown as unknown with its
// error below, and the other rows stand. Rows come ordered by ID.
TEST_F(AppMaintenance, TheListing) {
  phpbb_->on["phpbb:shop.test/forum"] = true;
  wiki_->readError = "the lock file is unreadable";
  auto all = appMaintenanceListOp(admin_, {});
  ASSERT_TRUE(all) << testing::FailureText(all.error());
  EXPECT_EQ(all->Text(),
            "MAINTENANCE MODE\n"
            "  unsupported  drupal:blog.test                       settings.php\n"
            "  unsupported  joomla:bobby.test                       \n"
            "  off          phpbb:cust.test                        the board's own disable switch\n"
            "  off          phpbb:shop.test                        the board's own disable switch\n"
            "  on           phpbb:shop.test/forum                  the board's own disable switch\n"
            "  unknown      wiki:shop.test/wiki                    a read-only lock\n"
            "               the lock file is unreadable");
  ASSERT_EQ(all->Rows.size(), 6u);
  // Supported repeats what the recipe declares, while State tells what can be done: Drupal has
  // Supported true and still lists as unsupported.
  EXPECT_TRUE(all->Rows[0].Supported) << "declared, though the recipe has no switch";
  EXPECT_FALSE(all->Rows[1].Supported);
  // The wiki takes a title but no message, and the JSON leaves the message flag out instead of
  // writing false.
  EXPECT_EQ(base::ToJSON(all->Rows[5]),
            R"({"instance":"wiki:shop.test/wiki","app":"wiki","supported":true,"state":"unknown","how":"a read-only lock","title":true,"error":"the lock file is unreadable"})");

  auto one = appMaintenanceListOp(admin_, {.Instance = " PHPBB:Shop.Test/Forum"});
  ASSERT_TRUE(one);
  ASSERT_EQ(one->Rows.size(), 1u);
  EXPECT_EQ(one->Rows[0].State, "on");
  // blog.test exists, but as Drupal; application and domain have to match together.
  EXPECT_EQ(testing::FailureText(appMaintenanceListOp(admin_, {.Instance = "phpbb:blog.test"}).error()),
            "not_found/instance: phpbb:blog.test is not a managed application on this node");

  // An installation whose recipe is gone (a listing that still names it)
  // lists all the same.
  testing::UseRecipes({phpbb_, wiki_, testing::Fixture({.Slug = "legacy"}, [](std::string_view account) {
                         std::vector<AppRecord> out;
                         // An empty account asks for the whole node. Other names get an empty
                         // list, which the query for "res" below depends on.
                         if (account.empty() || account == "bobby")
                           out.push_back({.ID = "joomla:bobby.test", .App = "joomla", .Domain = "bobby.test", .Account = "bobby"});
                         return base::Result<std::vector<AppRecord>>(std::move(out));
                       })});
  auto gone = appMaintenanceListOp(admin_, {.Account = "bobby"});
  ASSERT_TRUE(gone);
  ASSERT_EQ(gone->Rows.size(), 1u);
  EXPECT_EQ(gone->Rows[0].State, "unsupported");
  // The record names joomla, yet it is the legacy recipe that lists it, so the lookup by App finds
  // nothing and the row carries the reason.
  EXPECT_EQ(gone->Rows[0].Error, "this node has no recipe for joomla any more");

  // The account filter means that account alone: cust's board is not added for res, although the
  // socket test lets res ask for cust by name.
  auto empty = appMaintenanceListOp(admin_, {.Account = "res"});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Text(), "MAINTENANCE MODE\n  no managed installations");
  // No rows is a success and must encode as an empty array, not as null.
  EXPECT_EQ(base::ToJSON(*empty), R"({"rows":[]})");
}

// Each row gives caller, operation, parameters and status, then a text the answer must carry and
// one it must not. The last column catches another account's data leaking into an answer, refusals
// included.
TEST_F(AppMaintenance, EachAccountReachesOnlyItsOwnThroughTheSocket) {
  testing::RegisterAppOpsOnce();
  // Puts this test's own phpbb_ and wiki_ in use after the registration, so that the state set
  // below is the one the socket answers from.
  useAll();
  // Makes cust's board differ from the default: res must see "on", and bob's 404 must not reveal
  // it.
  phpbb_->on["phpbb:cust.test"] = true;
  apps::testing::ExpectSocketCases({
      {"user:bob", "app.maintenance.list", "{}", 200, "phpbb:shop.test/forum", "cust.test"},
      {"user:bob", "app.maintenance.list", R"({"account":"carol"})", 403, "not yours", "blog.test"},
      {"user:bob", "app.maintenance.list", R"({"instance":"phpbb:cust.test"})", 404,
       "phpbb:cust.test is not a managed application of bob", "\"on\""},
      {"user:bobby", "app.maintenance.list", "{}", 200, "joomla:bobby.test", "shop.test"},
      {"user:bobby", "app.maintenance.list", R"({"account":"bob"})", 403, "not yours", "shop.test"},
      {"user:res", "app.maintenance.list", R"({"account":"cust"})", 200, "\"on\"", "shop.test"},
      {"user:res", "app.maintenance.list", R"({"account":"bob"})", 403, "not yours", "shop.test"},
      {"user:cust", "app.maintenance.list", "{}", 200, "phpbb:cust.test", "shop.test"},
      {"user:bob", "app.maintenance", R"({"instance":"phpbb:shop.test"})", 403,
       "is not something a hosting account may do", "maintenance mode"},
      {"root", "app.maintenance.list", "{}", 200, "wiki:shop.test/wiki", "no such"},
  });
  // bob was refused app.maintenance on his own board, and the refusal has to come before the
  // switch is touched.
  EXPECT_TRUE(phpbb_->calls.empty());
}

}  // namespace
}  // namespace kelvra::apps
