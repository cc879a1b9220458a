#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/paths.hpp"
#include "lifecycle/maintenance_policy.hpp"
#include "lifecycle/maintenance_run.hpp"
#include "state/node.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::lifecycle {
namespace {

TEST(MaintenanceWindow, Grammar) {
  struct Case {
    const char* in;
    const char* spec;  // "" when refused
    const char* error;
    int minutes;
  } cases[] = {
      {" 03:00 - 05:00 ", "03:00-05:00", "", 120},
      {"22:00-02:00", "22:00-02:00", "", 240},
      {"00:00-23:59", "00:00-23:59", "", 1439},
      {"07:5x-08:00", "07:05-08:00", "", 55},
      {"3:00-5:00", "", "invalid window \"3:00-5:00\": \"3:00\" is not HH:MM", 0},
      {"03:00-05:00-07:00", "", "invalid window \"03:00-05:00-07:00\", expected HH:MM-HH:MM", 0},
      {"-03:00-05:00", "", "invalid window \"-03:00-05:00\", expected HH:MM-HH:MM", 0},
      {"07:00-07:00", "", "invalid window \"07:00-07:00\": start and end are the same time", 0},
      {"24:00-01:00", "", "invalid window \"24:00-01:00\": \"24:00\" is not a time of day", 0},
      {"01:00-00:60", "", "invalid window \"01:00-00:60\": \"00:60\" is not a time of day", 0},
      {"ab:cd-01:00", "", "invalid window \"ab:cd-01:00\": \"ab:cd\" is not HH:MM", 0},
      {"03:00\t", "", "invalid window \"03:00\\t\", expected HH:MM-HH:MM", 0},
      {"0_:00-01:00", "", "invalid window \"0_:00-01:00\": \"0_:00\" is not HH:MM", 0},
      {"", "", "invalid window \"\", expected HH:MM-HH:MM", 0},
  };
  for (const auto& c : cases) {
    auto w = state::ParseMaintenanceWindow(c.in);
    if (*c.spec) {
      ASSERT_TRUE(w) << c.in << ": " << w.error().Message();
      EXPECT_EQ(w->Spec, c.spec);
      EXPECT_EQ(w->Minutes(), c.minutes) << c.in;
    } else {
      ASSERT_FALSE(w) << c.in;
      EXPECT_EQ(w.error().Message(), c.error);
    }
  }
}

TEST(MaintenanceWindow, ContainsAcrossMidnight) {
  auto at = [](const char* hms) { return *base::ParseRFC3339(std::string("2026-03-01T") + hms + "Z"); };
  auto night = *state::ParseMaintenanceWindow("22:00-02:00");
  for (const char* in : {"23:30:00", "01:59:59", "22:00:00"}) EXPECT_TRUE(night.Contains(at(in))) << in;
  for (const char* out : {"02:00:00", "21:59:59", "12:00:00"}) EXPECT_FALSE(night.Contains(at(out))) << out;
  auto early = *state::ParseMaintenanceWindow("03:00-05:00");
  EXPECT_FALSE(early.Contains(at("05:00:59")));
  EXPECT_TRUE(early.Contains(at("04:59:59")));
  // The moment's own zone decides: 04:30 at +02:00 is 02:30 UTC.
  EXPECT_TRUE(early.Contains(*base::ParseRFC3339("2026-03-01T04:30:00+02:00")));
}

TEST(MaintenanceRecords, AccessorsAndStatusRoundTrip) {
  testing::ScopedRoot root;
  struct Case {
    const char* yaml;
    const char* mode;
    const char* window;
    bool autoremove;
    const char* reboot;
  } cases[] = {
      {"hostname: n\n", "off", "03:00-05:00", true, "notify"},
      {"hostname: n\nmaintenance:\n  os_updates: weekly\n  reboot: AUTO\n", "off", "03:00-05:00", true, "notify"},
      {"hostname: n\nmaintenance:\n  os_updates: Full\n  autoremove: false\n", "off", "03:00-05:00", false, "notify"},
      {"hostname: n\nmaintenance:\n  os_updates: security\n  window: ' 7:00-9:00'\n  reboot: never\n", "security",
       " 7:00-9:00", true, "never"},
      {"hostname: n\nmaintenance:\n  os_updates: full\n  autoremove: true\n  reboot: auto\n", "full", "03:00-05:00",
       true, "auto"},
  };
  for (const auto& c : cases) {
    testing::WriteFile(paths::At("/etc/kelvra/node.yaml"), c.yaml);
    auto node = state::LoadNode();
    ASSERT_TRUE(node) << node.error().Message();
    const auto& m = node->Maintenance;
    EXPECT_EQ(m.Mode(), c.mode) << c.yaml;
    EXPECT_EQ(m.Enabled(), std::string(c.mode) != "off");
    EXPECT_EQ(m.WindowSpec(), c.window) << c.yaml;
    EXPECT_EQ(m.AutoremoveEnabled(), c.autoremove) << c.yaml;
    EXPECT_EQ(m.RebootPolicy(), c.reboot) << c.yaml;
  }
  // The section goes away when all four keys are empty.
  testing::WriteFile(paths::At("/etc/kelvra/node.yaml"), "hostname: n\nmaintenance:\n  os_updates: \"\"\n");
  auto node = state::LoadNode();
  ASSERT_TRUE(node->Save());
  EXPECT_EQ(testing::ReadFile(paths::At("/etc/kelvra/node.yaml")).find("maintenance"), std::string::npos);

  auto empty = LoadMaintenanceStatus();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->StartedAt.empty());
  MaintenanceStatus st{.StartedAt = "2026-03-01T03:04:05+01:00", .Trigger = "timer", .Action = "run",
                       .Mode = "full", .DryRun = true, .Upgraded = {"libssl3", "openssl"},
                       .KernelsKept = {"6.1.0-10-amd64"}, .Warnings = {"w1", "w2"}};
  ASSERT_FALSE(st.Save());
  EXPECT_EQ(testing::ReadFile(paths::At("/var/lib/kelvra/maintenance.yaml")),
            "started_at: \"2026-03-01T03:04:05+01:00\"\ntrigger: timer\naction: run\nmode: full\ndry_run: true\n"
            "upgraded:\n    - libssl3\n    - openssl\nkernels_kept:\n    - 6.1.0-10-amd64\nwarnings:\n    - w1\n    - w2\n");
  auto back = LoadMaintenanceStatus();
  ASSERT_TRUE(back);
  EXPECT_EQ(base::ToJSON(*back), base::ToJSON(st));
  testing::WriteFile(paths::At("/var/lib/kelvra/maintenance.yaml"), "upgraded: [unclosed\n");
  EXPECT_FALSE(LoadMaintenanceStatus());
}

TEST(MaintenancePolicy, TimerUnitsAndFiles) {
  struct {
    const char* window;
    const char* calendar;
    const char* delay;
  } cases[] = {{"03:00-05:00", "03:00:00", "60m"}, {"23:30-00:30", "23:30:00", "45m"},
               {"03:00-03:10", "03:00:00", "0m"},  {"22:30-01:00", "22:30:00", "60m"}};
  for (const auto& c : cases) {
    auto unit = maintenanceTimerUnit(*state::ParseMaintenanceWindow(c.window));
    EXPECT_EQ(unit, std::string("[Unit]\nDescription=Kelvra OS maintenance window (") + c.window +
                        ")\nDocumentation=https://docs.kelvra.io/node\n\n[Timer]\nOnCalendar=*-*-* " + c.calendar +
                        "\nRandomizedDelaySec=" + c.delay +
                        "\nAccuracySec=1m\nUnit=kelvra-maintenance.service\n\n[Install]\nWantedBy=timers.target\n");
  }
  EXPECT_NE(maintenanceServiceUnit().find("\nEnvironment=KELVRA_MAINTENANCE_TRIGGER=timer\n"
                                          "ExecStart=/usr/bin/kelvctl maintenance run\n"),
            std::string::npos);
  EXPECT_EQ(maintenanceServiceUnit().find("[Install]"), std::string::npos);
  EXPECT_TRUE(aptPackagesFile().starts_with("// Kelvra — generated by kelvctl. Do not edit.\n//\n// "));
  EXPECT_TRUE(aptPackagesFile().ends_with("Unattended-Upgrade::Package-Blacklist {\n    \"^kelvra-\";\n};\n"));
  const std::string window = aptWindowFile("VENDOR\n");
  EXPECT_NE(window.find("    \"${distro_id}ESM:${distro_codename}-infra-security\";\n};\nVENDOR\n"
                        "Unattended-Upgrade::Automatic-Reboot \"false\";\n"),
            std::string::npos);
  EXPECT_TRUE(aptPeriodicFile().ends_with("APT::Periodic::Update-Package-Lists \"0\";\n"
                                          "APT::Periodic::Unattended-Upgrade \"0\";\n"));
}

TEST(MaintenancePolicy, ViewAndReportText) {
  MaintenanceView v{.OSUpdates = "full", .Window = "03:00-05:00", .Autoremove = true, .Reboot = "notify",
                    .TimerEnabled = true, .NextRun = "Tue 2026-03-03 03:00:00 UTC", .InWindow = true,
                    .Pending = {"libssl3", "openssl"}, .RunningKernel = "6.1.0-10-amd64",
                    .KernelsKept = {"6.1.0-10-amd64", "6.1.0-12-amd64"}, .KernelsRemoved = {"6.1.0-9-amd64"},
                    .RebootRequired = true, .RebootReason = "libc6 requires it", .HeldPackages = {"kelvra-agent"}};
  v.LastRun = MaintenanceStatus{.StartedAt = "2026-03-02T03:10:00Z", .Trigger = "timer", .Action = "run",
                                .Upgraded = {"a"}, .Warnings = {"apt-get update failed: x"}};
  EXPECT_EQ(v.Text(),
            "os updates    full\n"
            "window        03:00-05:00 (open now)\n"
            "autoremove    on\n"
            "reboot        notify\n"
            "timer         enabled, next run Tue 2026-03-03 03:00:00 UTC\n"
            "pending       2 package(s): libssl3 openssl\n"
            "kelvra        1 package(s) held back from OS updates (kelvctl update owns them)\n"
            "kernel        running 6.1.0-10-amd64, keeping 6.1.0-10-amd64, 6.1.0-12-amd64\n"
            "              removable: 6.1.0-9-amd64 (kelvctl maintenance clean)\n"
            "reboot        REQUIRED — libc6 requires it\n"
            "\n"
            "last run      2026-03-02T03:10:00Z (timer, run)\n"
            "              upgraded 1, removed 0, kernels removed 0\n"
            "              warning: apt-get update failed: x");
  MaintenanceView bare{.OSUpdates = "off", .Window = "7:00-9:00 (invalid: x)", .Reboot = "notify",
                       .PendingError = "apt-get: boom"};
  EXPECT_EQ(bare.Text(),
            "os updates    off\nwindow        7:00-9:00 (invalid: x)\nautoremove    off\nreboot        notify\n"
            "timer         not installed\npending       unknown (apt-get: boom)\n"
            "kelvra        0 package(s) held back from OS updates (kelvctl update owns them)\n"
            "kernel        running , keeping (unknown)");
  EXPECT_EQ(base::ToJSON(bare).find("last_run"), std::string::npos);

  MaintenanceReport r{.Action = "run", .Mode = "full", .Trigger = "manual", .DryRun = true,
                      .Upgraded = {"a", "b"}, .DBUpgraded = true, .Removed = {"c"}, .KernelsRemoved = {"k1"},
                      .KernelsKept = {"k2", "k3"}, .RebootRequired = true, .RebootReason = "why",
                      .Warnings = {"w"}};
  EXPECT_EQ(r.Text(),
            "run (dry run — nothing was changed)\nupgraded: a b\n"
            "database: mariadb-upgrade ran, the data is upgraded for the server it runs\nremoved: c\n"
            "kernels removed: k1\nkernels kept: k2 k3\nwarning: w\nreboot required (why) — not rebooting (reboot policy)");
  MaintenanceReport skipped{.Action = "run", .Mode = "off", .Trigger = "timer", .Skipped = "off"};
  EXPECT_EQ(skipped.Text(), "run\nskipped: off");
  EXPECT_EQ(base::ToJSON(skipped),
            R"({"action":"run","mode":"off","trigger":"timer","dry_run":false,"skipped":"off","reboot_required":false})");
}

TEST(MaintenanceRun, RebootFromTheFlagFiles) {
  testing::ScopedRoot root;
  testing::WriteFile(paths::At("/run/reboot-required"), "*** System restart required ***\n");
  EXPECT_EQ(detectReboot().Reason, "*** System restart required ***");
  testing::WriteFile(paths::At("/run/reboot-required.pkgs"), "libc6\nlinux-image-6.1.0-12-amd64\n");
  auto need = detectReboot();
  EXPECT_TRUE(need.Required);
  EXPECT_EQ(need.Reason, "libc6, linux-image-6.1.0-12-amd64 requires it");
  testing::WriteFile(paths::At("/run/reboot-required.pkgs"), " \n");
  testing::WriteFile(paths::At("/run/reboot-required"), "\n");
  EXPECT_EQ(detectReboot().Reason, "/run/reboot-required is present");
}

TEST(MaintenanceRun, SecurityUpgradeLine) {
  // The shape unattended-upgrades 2.9 (Debian 12) prints with `--dry-run -v`.
  const char* out =
      "Checking if system is running on battery is skipped. Please install powermgmt-base package to check power "
      "status and skip installing updates when the system is running on battery.\n"
      "Starting unattended upgrades script\n"
      "Allowed origins are: origin=Debian,codename=bookworm,label=Debian-Security\n"
      "Initial blacklist: ^kelvra-\n"
      "Initial whitelist (not strict): \n"
      "Packages that will be upgraded: libssl3 openssl\n"
      "Writing dpkg log to /var/log/unattended-upgrades/unattended-upgrades-dpkg.log\n";
  EXPECT_EQ(securityUpgradedPackages(out), (std::vector<std::string>{"libssl3", "openssl"}));
  EXPECT_TRUE(securityUpgradedPackages("No packages found that can be upgraded unattended and no pending auto-removals\n")
                  .empty());
}

}  // namespace
}  // namespace kelvra::lifecycle
