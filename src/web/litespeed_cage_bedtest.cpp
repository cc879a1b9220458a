// The caged lsphp units as the reconcile renders them, checked by the test
// bed's systemd-analyze verify together with the account's slice.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/paths.hpp"
#include "testsupport/bed.hpp"
#include "testsupport/testsupport.hpp"
#include "web/litespeed_cage.hpp"
#include "web/seams.hpp"
#include "web/web_testing.hpp"

namespace kelvra::web {
namespace {

// Takes one pool from the reconcile through to systemd's own checker, so a template that renders
// but that systemd would reject fails here.
TEST(LSPHPBed, RenderedUnitsPassSystemdAnalyzeVerify) {
  testing::TempDir out;
  {
    // The rendered files live below this temporary root. They are copied to `out`, declared
    // outside the block, because they are needed after the root's scope has ended.
    testing::ScopedRoot root;
    RecordingServices services;
    testing::WriteFile(paths::At("/opt/kelvra/lsphp/84/bin/lsphp"), "#!/bin/sh\n");
    ::chmod(paths::At("/opt/kelvra/lsphp/84/bin/lsphp").c_str(), 0755);
    state::Account alice;
    alice.Username = "alice";
    alice.State = "active";
    alice.Limits.PHPWorkers = 4;
    state::Domain site;
    site.Name = "a.example";
    site.Account = "alice";
    site.PHP = "84";
    // One pool whose account and version match the account and the site above; with another
    // account name the reconcile would skip it and render no units.
    Hooks().phpPoolsFor = [](const Sites&, const AccountTable&, const state::PHPPolicy&) {
      webapps::phpPool p;
      p.Name = "alice";
      p.Account = "alice";
      p.Ver = "84";
      return std::vector<webapps::phpPool>{p};
    };
    opreg::Ctx ctx;
    state::NodeState node;
    auto plan = reconcileLSPHPServices(ctx, node, {site}, {{"alice", alice}});
    // Cleared before the assertion, because a failed ASSERT_TRUE returns from the test at once and
    // would leave the hook set for later tests.
    Hooks().phpPoolsFor = nullptr;
    ASSERT_TRUE(plan) << plan.error().Message();
    // The image has no lsphp build: its PHP command-line interpreter stands
    // in for the binary the service starts.
    for (const std::string name : {"kelvra-lsphp84-alice.socket", "kelvra-lsphp84-alice.service",
                                   "kelvra-lsphp84-alice.service.d/10-kelvra-isolation.conf"}) {
      std::string text = testing::ReadFile(paths::At("/etc/systemd/system/" + name));
      // A file that does not name the binary is copied as it is; in the others only the first
      // mention is replaced.
      if (size_t at = text.find("/opt/kelvra/lsphp/84/bin/lsphp"); at != std::string::npos)
        text.replace(at, std::string("/opt/kelvra/lsphp/84/bin/lsphp").size(), "/usr/bin/php8.2");
      testing::WriteFile(out.path() + "/" + name, text);
    }
  }
  testing::WriteFile(out.path() + "/kelvra-alice.slice",
                     "[Unit]\nDescription=Kelvra account alice\nBefore=slices.target\n[Slice]\nTasksMax=100\n");
  // An empty string is the expected result, so whatever VerifyUnits returns instead shows up in
  // the failure message.
  EXPECT_EQ(testing::Bed::Shared().VerifyUnits({out.path() + "/kelvra-lsphp84-alice.socket",
                                                out.path() + "/kelvra-lsphp84-alice.service",
                                                out.path() + "/kelvra-lsphp84-alice.service.d/10-kelvra-isolation.conf",
                                                out.path() + "/kelvra-alice.slice"}),
            "");
}

}  // namespace
}  // namespace kelvra::web
