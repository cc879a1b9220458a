// The integrations view over a rooted node: the table's lookups, and the
// states and texts of the rows by node record, release, LiteSpeed's version
// file and a stand-in systemctl (active for the units named in a file).
#include "addons/integration.hpp"

#include <gtest/gtest.h>

#include "addons/installatron.hpp"
#include "base/paths.hpp"
#include "opreg/failure.hpp"
#include "sys/standin_testing.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::addons {
namespace {

using testing::ScopedRoot;
using testing::WriteFile;

TEST(IntegrationTable, LookupOrderAndUnknownNames) {
  EXPECT_EQ(integrationNames(), (std::vector<std::string>{"cpguard", "installatron", "jetbackup", "litespeed", "releem"}));
  auto row = integrationSpecFor("litespeed");
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)->Kind, "webserver");
  for (std::string name : {"", "LiteSpeed", "nope"}) {
    auto missing = integrationSpecFor(name);
    ASSERT_FALSE(missing);
    const opreg::Failure* f = base::As<opreg::Failure>(missing.error());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->Code, "not_found");
    EXPECT_EQ(f->Field, "integration");
    EXPECT_EQ(f->Message,
              "unknown integration \"" + name + "\" (known: cpguard, installatron, jetbackup, litespeed, releem)");
  }
}

TEST(IntegrationView, StatesAndTexts) {
  ScopedRoot root;
  sys::StandIns bin;
  // systemctl is-active --quiet <unit>: active when the unit is listed.
  const std::string activeList = bin.dir() + "/active";
  bin.Add("systemctl", "grep -qx \"$3\" '" + activeList + "' 2>/dev/null");
  if (!addonDriverFor("installatron")) registerAddonDriver(std::make_unique<installatronAddon>());
  WriteFile(activeList, "");
  WriteFile(paths::At("/usr/local/lsws/VERSION"), "6.3.1\n");

  struct Case {
    std::string name, osRelease, active;
    state::NodeState node;
    std::string text;
  } cases[] = {
      {"cpguard", "VERSION_CODENAME=bullseye\n", "", {.Roles = {"web"}},
       "integration cpguard \xE2\x80\x94 Malware scanning, quarantine and the LFD log monitor\n"
       "section     security (addon)\n"
       "state       not enabled\n"
       "available   no \xE2\x80\x94 this node does not carry the role it needs\n"
       "\n"
       "enable with: kelvctl addon install cpguard"},
      {"releem", "VERSION_CODENAME=bookworm\n", "", {.Roles = {"web"}},
       "integration releem \xE2\x80\x94 MySQL/MariaDB tuning agent, at server level\n"
       "section     database (addon)\n"
       "state       not enabled\n"
       "available   no \xE2\x80\x94 this node does not carry the role it needs\n"
       "\n"
       "enable with: kelvctl addon install releem"},
      {"releem", "VERSION_CODENAME=bookworm\n", "", {.Roles = {"db"}},
       "integration releem \xE2\x80\x94 MySQL/MariaDB tuning agent, at server level\n"
       "section     database (addon)\n"
       "state       not enabled\n"
       "\n"
       "enable with: kelvctl addon install releem"},
      {"litespeed", "", "", {.Roles = {"web"}, .Webserver = "litespeed", .LiteSpeed = {.Edition = "ols"}},
       "integration litespeed \xE2\x80\x94 The paid edition of the LiteSpeed web server: LSCache, full .htaccess, ESI\n"
       "section     web (webserver)\n"
       "state       not enabled\n"
       "version     6.3.1\n"
       "\n"
       "enable with: kelvctl webserver set litespeed --edition lsws"},
      {"litespeed", "", "lsws\n", {.Roles = {"web"}, .Webserver = "litespeed", .LiteSpeed = {.Edition = "lsws"}},
       "integration litespeed \xE2\x80\x94 The paid edition of the LiteSpeed web server: LSCache, full .htaccess, ESI\n"
       "section     web (webserver)\n"
       "state       enabled\n"
       "version     6.3.1"},
  };
  for (const Case& c : cases) {
    WriteFile(paths::At("/etc/os-release"), c.osRelease);
    WriteFile(activeList, c.active);
    auto row = integrationSpecFor(c.name);
    ASSERT_TRUE(row);
    IntegrationView v = integrationViewOf(c.node, **row);
    EXPECT_EQ(v.Text(), c.text) << c.name;
    EXPECT_EQ(v.Healthy, v.Running);
  }

  // The list: table order, the four states, versions or "-".
  WriteFile(paths::At("/etc/os-release"), "VERSION_CODENAME=noble\n");
  WriteFile(activeList, "");
  const std::string php = paths::At("/opt/kelvra/php/84/bin/php");
  WriteFile(php, "#!/bin/sh\n");
  WriteFile(paths::At("/usr/local/installatron/etc/settings.ini"), "version=9.1.2\n");
  state::NodeState node{.Hostname = "n1", .Roles = {"web"}, .Webserver = "litespeed", .LiteSpeed = {.Edition = "lsws"}};
  node.SetAddon({.Name = "installatron", .Settings = {{"runtime", php}}});
  ASSERT_TRUE(node.Save());
  opreg::Ctx ctx;
  auto list = integrationList(ctx, {});
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(list->Text(),
            "NAME           SECTION      STATE      VERSION\n"
            "cpguard        security     available  -\n"
            "releem         database     n/a        -\n"
            "litespeed      web          degraded   6.3.1\n"
            "installatron   apps         enabled    9.1.2\n"
            "jetbackup      backup       available  -");
  auto shown = integrationShow(ctx, {.Integration = "installatron"});
  ASSERT_TRUE(shown);
  EXPECT_TRUE(shown->Enabled && shown->Healthy);
  EXPECT_EQ(shown->Ops, std::vector<std::string>{"addon.status"});
  EXPECT_EQ(shown->Text(),
            "integration installatron \xE2\x80\x94 Application installer.\n"
            "section     apps (addon)\n"
            "state       enabled\n"
            "version     9.1.2\n"
            "\n"
            "runtime " + php);
  EXPECT_FALSE(integrationShow(ctx, {.Integration = "plesk"}));
}

}  // namespace
}  // namespace kelvra::addons
