/*
 * Covers the parts of the fleet update that need neither root nor apt: splitting the package list,
 * refusing bad command lines and choosing the pinned package. The error texts are compared in
 * full, so a changed wording in fleet.cpp has to be changed here as well.
 */
#include "update/fleet.hpp"

#include <gtest/gtest.h>

namespace kelvra::update {
namespace {

TEST(FleetUpdate, PackageList) {
  EXPECT_EQ(fleetPackageList("kelvra-a,,kelvra-b "), (std::vector<std::string>{"kelvra-a", "kelvra-b"}));
  // The repeated kelvra-a stays, and the leading space yields no empty word.
  EXPECT_EQ(fleetPackageList(" kelvra-a kelvra-b,kelvra-a"),
            (std::vector<std::string>{"kelvra-a", "kelvra-b", "kelvra-a"}));
  EXPECT_TRUE(fleetPackageList(" , ").empty());
}

// Each case has to fail before sys::RequireRoot, or the result would depend on who runs the test.
// The row with "other" also lacks a downgrade reason, which fixes the order: package names are
// checked before the reason. The row with a blank reason shows that it is trimmed first.
TEST(FleetUpdate, RefusalsBeforeRootInOrder) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{}, "fleet-update: --packages names nothing to install"},
      {{"--packages", " , "}, "fleet-update: --packages names nothing to install"},
      {{"--packages=kelvra-a,other", "--allow-downgrade"}, "fleet-update: \"other\" is not a Kelvra package"},
      {{"-packages", "kelvra-a", "--allow-downgrade", "--downgrade-reason", "  "},
       "fleet-update: --allow-downgrade needs --downgrade-reason: a step back below this machine's anti-rollback "
       "floor is recorded, and a record with no reason answers nothing"},
      {{"--packages", "kelvra-a", "--downgrade-reason", "why"},
       "fleet-update: --downgrade-reason without --allow-downgrade"},
  };
  for (const Case& c : cases) {
    base::Error err = RunFleetUpdate(c.args);
    ASSERT_TRUE(err) << c.error;
    EXPECT_EQ(err.Message(), c.error);
  }
}

TEST(FleetUpdate, PinnedTarget) {
  const std::vector<std::string> both = {"kelvra-agent", "kelvra-panel"};
  const std::vector<std::string> others = {"kelvra-agent", "kelvra-mail"};
  // A bare version with two packages installed goes to kelvra-panel, although it is second in the
  // list.
  auto pin = pinnedTarget(" 2.0 ", both);
  ASSERT_TRUE(pin);
  EXPECT_EQ(pin->first + "=" + pin->second, "kelvra-panel=2.0");
  pin = pinnedTarget("kelvra-agent = 1.1", both);
  ASSERT_TRUE(pin);
  EXPECT_EQ(pin->first + "=" + pin->second, "kelvra-agent=1.1");
  // With one package installed there is nothing to choose, so the bare version goes to it even
  // though it is not kelvra-panel.
  pin = pinnedTarget("1.1", {"kelvra-agent"});
  EXPECT_EQ(pin->first, "kelvra-agent");
  // No pin is a success with an empty pair, not an error.
  pin = pinnedTarget("", both);
  EXPECT_TRUE(pin && pin->first.empty());
  struct Case {
    const char* value;
    std::vector<std::string> installed;
    const char* error;
  } cases[] = {
      {"kelvra-agent=", both, "fleet-update: \"kelvra-agent=\" names a package and no version"},
      {"kelvra-mail=1.0", both,
       "fleet-update: \"kelvra-mail\" is not installed on this panel (installed: kelvra-agent, kelvra-panel)"},
      {"2.0", others,
       "fleet-update: this panel carries kelvra-agent and kelvra-mail, which are separate version streams — say which "
       "one \"2.0\" is about, as <package>=<version>"},
  };
  for (const Case& c : cases) {
    auto r = pinnedTarget(c.value, c.installed);
    ASSERT_FALSE(r) << c.value;
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace kelvra::update
