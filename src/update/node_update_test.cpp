#include "update/node_update.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>

#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "opreg/ctx.hpp"
#include "opreg/failure.hpp"
#include "testsupport/testsupport.hpp"
#include "update/osmirror.hpp"
#include "update/rollback.hpp"

namespace kelvra::update {
namespace {

TEST(UpdateUnits, TimerAndService) {
  struct Case {
    const char* window;
    const char* calendar;
    const char* delay;
  } cases[] = {
      {"03:00-05:00", "OnCalendar=*-*-* 03:00:00", "RandomizedDelaySec=60m"},
      {"04:00-04:10", "OnCalendar=*-*-* 04:00:00", "RandomizedDelaySec=0m"},
      {"23:00-01:00", "OnCalendar=*-*-* 23:00:00", "RandomizedDelaySec=60m"},
      {"02:30-03:05", "OnCalendar=*-*-* 02:30:00", "RandomizedDelaySec=20m"},
  };
  for (const Case& c : cases) {
    auto w = state::ParseMaintenanceWindow(c.window);
    ASSERT_TRUE(w) << c.window;
    std::string unit = updateTimerUnit(*w);
    EXPECT_NE(unit.find(std::string("\n") + c.calendar + "\n" + c.delay + "\n"), std::string::npos) << unit;
  }
  EXPECT_EQ(updateTimerUnit(*state::ParseMaintenanceWindow("03:00-05:00")),
            "[Unit]\nDescription=Kelvra package update window (03:00-05:00)\nDocumentation=https://docs.kelvra.io/node\n"
            "\n[Timer]\nOnCalendar=*-*-* 03:00:00\nRandomizedDelaySec=60m\nAccuracySec=1m\nUnit=kelvra-update.service\n"
            "\n[Install]\nWantedBy=timers.target\n");
  EXPECT_EQ(updateServiceUnit(),
            "[Unit]\nDescription=Kelvra package update\nDocumentation=https://docs.kelvra.io/node\n"
            "After=network-online.target\nWants=network-online.target\n\n[Service]\nType=oneshot\n"
            "Environment=KELVRA_UPDATE_TRIGGER=timer\nExecStart=/usr/bin/kelvctl update\n");
}

TEST(Rollback, Targets) {
  auto t = parseRollbackTargets("kelvra-agent=1.2.3, ,kelvra-panel = 1.2.0,rspamd=3.8.4-1~kv1,kelvra-agent=1.2.3");
  ASSERT_TRUE(t) << t.error().Message();
  ASSERT_EQ(t->size(), 4u);
  EXPECT_EQ((*t)[1].String(), "kelvra-panel=1.2.0");
  EXPECT_EQ((*t)[2].String(), "rspamd=3.8.4-1~kv1");
  struct Case {
    const char* text;
    const char* error;
  } refused[] = {
      {"kelvra-agent", "\"kelvra-agent\" is not a target: write it as <package>=<version>"},
      {"kelvra-agent=", "\"kelvra-agent=\" is not a target: write it as <package>=<version>"},
      {"=1.0", "\"=1.0\" is not a target: write it as <package>=<version>"},
      {"kelvra-agent=1.0,nginx=1.0,bogus",
       "nginx is neither a kelvra-* package nor a component this platform builds; this rolls back what Kelvra "
       "delivers only"},
      {",", "name at least one target as <package>=<version>"},
      {"", "name at least one target as <package>=<version>"},
  };
  for (const Case& c : refused) {
    auto r = parseRollbackTargets(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Message(), c.error);
    const auto* f = base::As<opreg::Failure>(r.error());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->Code, "invalid_parameter");
    EXPECT_EQ(f->Field, "rollback-to");
  }
}

// Every file below the test's root, with its contents.
std::map<std::string, std::string> treeOf(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    out[e.path().string()] = e.is_regular_file() ? kelvra::testing::ReadFile(e.path().string()) : "<dir>";
  return out;
}

// A refused argument changes nothing: not the node record, not apt's
// settings, though the package source on record would otherwise be taken up
// from apt's sources file and apt configured from it before the refusal.
TEST(NodeUpdate, ARefusedArgumentWritesNothing) {
  kelvra::testing::ScopedRoot root;
  kelvra::testing::WriteFile(paths::Etc() + "/node.yaml", "hostname: n1.example\n");
  kelvra::testing::WriteFile(paths::At("/etc/apt/sources.list.d/kelvra.sources"),
                             "Types: deb\nURIs: https://pkg.example.net/debian\nSuites: stable\nComponents: main\n");
  const auto before = treeOf(root.path());
  struct Case {
    NodeUpdateParams p;
    const char* field;
  } cases[] = {
      {{.RollbackTo = "kelvra-agent=1.0,nginx=1.0"}, "rollback-to"},
      {{.RollbackTo = "kelvra-agent"}, "rollback-to"},
      {{.Channel = "nightly"}, "channel"},
      {{.Window = "25:00-26:00"}, "window"},
      {{.Auto = "sometimes"}, "auto"},
      {{.OSMirror = "maybe"}, "os-mirror"},
  };
  for (const Case& c : cases) {
    opreg::Ctx ctx;
    auto r = nodeUpdate(ctx, c.p);
    ASSERT_FALSE(r) << c.field;
    const auto* f = base::As<opreg::Failure>(r.error());
    ASSERT_NE(f, nullptr) << r.error().Message();
    EXPECT_EQ(f->Code, "invalid_parameter") << c.field;
    EXPECT_EQ(f->Field, c.field);
    EXPECT_EQ(treeOf(root.path()), before) << c.field;
  }
}

TEST(OSMirror, SourceCodenameAndReachability) {
  kelvra::testing::ScopedRoot root;
  kelvra::testing::WriteFile(paths::At("/etc/os-release"), "NAME=\"Ubuntu\"\nVERSION_CODENAME=\"noble\"\n");
  EXPECT_EQ(osCodename().value_or("?"), "noble");
  kelvra::testing::WriteFile(paths::At("/etc/os-release"), "NAME=x\n");
  EXPECT_EQ(osCodename().error().Message(), "/etc/os-release has no VERSION_CODENAME");
  kelvra::testing::WriteFile(paths::At("/etc/os-release"), "VERSION_CODENAME=noble\n");

  state::UpdatesConfig cfg;
  cfg.Repo.URL = "https://pkg.example.net/";
  EXPECT_EQ(osMirrorSource("noble", cfg),
            "# Kelvra — generated by kelvctl. Do not edit.\n#\n"
            "# This node takes its Ubuntu packages from our own selective mirror, so it\n"
            "# talks to its Kelvra package source and nothing else. "
            "/etc/apt/sources.list.d/ubuntu.sources.kelvra-parked holds the\n"
            "# distribution's own sources and comes back with 'kelvctl update --os-mirror off'.\n"
            "Types: deb\nURIs: https://pkg.example.net/\nSuites: noble noble-updates noble-security\n"
            "Components: main\nArchitectures: amd64\nSigned-By: /usr/share/keyrings/kelvra-archive-keyring.gpg\n");

  auto saved = mirrorProbe;
  std::vector<std::string> asked;
  mirrorProbe = [&](const std::string& url) -> base::Result<int> {
    asked.push_back(url);
    return url.find("-security") != std::string::npos ? 404 : 200;
  };
  base::Error err = checkOSMirrorReachable(cfg);
  mirrorProbe = saved;
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "https://pkg.example.net does not serve suite noble-security (HTTP 404) — mirror it first");
  EXPECT_EQ(base::As<opreg::Failure>(err)->Field, "os-mirror");
  EXPECT_EQ(asked, (std::vector<std::string>{"https://pkg.example.net/dists/noble/Release",
                                             "https://pkg.example.net/dists/noble-updates/Release",
                                             "https://pkg.example.net/dists/noble-security/Release"}));
  cfg.Repo.URL = "";
  EXPECT_EQ(base::As<opreg::Failure>(checkOSMirrorReachable(cfg))->Code, "invalid_state");
}

TEST(NodeUpdate, RefusalsInOrderSaveNothing) {
  kelvra::testing::ScopedRoot root;
  const std::string yaml =
      "roles: [web]\nupdates:\n  repo:\n    url: https://pkg.example.net\n    suites: [beta]\n";
  kelvra::testing::WriteFile(paths::At("/etc/kelvra/node.yaml"), yaml);
  struct Case {
    NodeUpdateParams p;
    const char *field, *error;
  } cases[] = {
      {{.Channel = "nightly", .Auto = "maybe"}, "channel", "unknown channel \"nightly\" (valid: steady, stable, beta, edge)"},
      {{.Channel = "stable"}, "channel", "the package source https://pkg.example.net publishes only beta, not stable"},
      {{.Channel = "beta", .Window = "3-5"}, "window", "invalid window \"3-5\": \"3\" is not HH:MM"},
      {{.Auto = "yes"}, "auto", "unknown value \"yes\" (valid: enable, disable)"},
      {{.OSMirror = "maybe"}, "os-mirror", "unknown value \"maybe\" (valid: on, off)"},
  };
  for (const Case& c : cases) {
    opreg::Ctx ctx;
    auto v = nodeUpdate(ctx, c.p);
    ASSERT_FALSE(v) << c.error;
    EXPECT_EQ(v.error().Message(), c.error);
    const auto* f = base::As<opreg::Failure>(v.error());
    ASSERT_NE(f, nullptr) << c.error;
    EXPECT_EQ(f->Field, c.field);
    EXPECT_EQ(f->Code, "invalid_parameter");
  }
  EXPECT_EQ(kelvra::testing::ReadFile(paths::At("/etc/kelvra/node.yaml")), yaml);
}

TEST(NodeUpdate, TimerRunsDeclineOutsideTheWindow) {
  state::NodeState node;
  // A window that starts two hours from now in the local zone and lasts one.
  const base::Time now = base::Time::Now();
  const int local = std::stoi(now.Format("15"));
  node.Updates.Window = base::Sprintf("%02d:00-%02d:00", static_cast<int64_t>((local + 2) % 24),
                                      static_cast<int64_t>((local + 3) % 24));
  ::unsetenv("KELVRA_UPDATE_TRIGGER");
  EXPECT_EQ(updateWindowSkip(node, false), "");
  ::setenv("KELVRA_UPDATE_TRIGGER", "timer", 1);
  EXPECT_EQ(updateWindowSkip(node, false), "outside the update window (" + node.Updates.Window + ")");
  EXPECT_EQ(updateWindowSkip(node, true), "");
  node.Updates.Window = base::Sprintf("%02d:00-%02d:00", static_cast<int64_t>(local), static_cast<int64_t>((local + 1) % 24));
  EXPECT_EQ(updateWindowSkip(node, false), "");
  node.Updates.Window = "25:00-26:00";
  EXPECT_TRUE(updateWindowSkip(node, false).starts_with("invalid update window \"25:00-26:00\": ")) << updateWindowSkip(node, false);
  ::unsetenv("KELVRA_UPDATE_TRIGGER");
}

TEST(NodeUpdate, TextOfEachMode) {
  UpdateView v{.Channel = "stable", .Auto = true, .Window = "03:00-05:00", .TimerEnabled = true,
               .NextRun = "Thu 2026-12-17 03:41:07 UTC"};
  EXPECT_EQ(v.Text(),
            "channel       stable\nauto-update   on, window 03:00-05:00, next run Thu 2026-12-17 03:41:07 UTC\n"
            "os packages   the Ubuntu archive\nresult        already up to date");
  v.TimerEnabled = false;
  v.OSMirror = true;
  v.Pin = {"kelvra-agent=1.1", "rspamd=3.8.4-1~kv1"};
  v.Upgraded = {"kelvra-agent 1.0 -> 1.2", "kelvra-panel 2.0 (new)"};
  EXPECT_EQ(v.Text(),
            "channel       stable\n"
            "auto-update   on, window 03:00-05:00 — but kelvra-update.timer is not enabled (kelvctl reconcile)\n"
            "os packages   the Kelvra package source (mirror)\n"
            "rollback pin  kelvra-agent=1.1, rspamd=3.8.4-1~kv1\n"
            "              held here until a rollout clears it (kelvctl update --clear-pin)\n"
            "result        2 package(s) upgraded\n"
            "              kelvra-agent 1.0 -> 1.2\n"
            "              kelvra-panel 2.0 (new)");
  v.RolledBack = {"kelvra-agent 1.2 -> 1.1"};
  EXPECT_TRUE(v.Text().ends_with("result        1 package(s) rolled back\n              kelvra-agent 1.2 -> 1.1"));
  v.Skipped = "outside the update window (03:00-05:00)";
  v.Auto = false;
  EXPECT_TRUE(v.Text().ends_with("result        skipped: outside the update window (03:00-05:00)"));
  EXPECT_NE(v.Text().find("auto-update   off\n"), std::string::npos);
}

}  // namespace
}  // namespace kelvra::update
