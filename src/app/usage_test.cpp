#include "app/usage.hpp"

#include <gtest/gtest.h>

#include <string>

#include "app/registration.hpp"
#include "base/fmt.hpp"
#include "opreg/registry.hpp"
#include "opreg/registry_testing.hpp"

namespace kelvra::app {
namespace {

struct UsageParams {};
KV_RECORD(UsageParams);

base::Result<UsageParams> usageNoop(opreg::Ctx&, const UsageParams&) { return UsageParams{}; }

// The lines of the registered operations read as "  kelvctl %-34s %s\n"
// prints them (padding by runes, none past the width), sorted by name; an
// operation without a command-line form has none.
TEST(Usage, OperationLinesArePaddedFormsAndSummariesByName) {
  opreg::ResetRegistryForTesting();
  struct Case {
    const char* name;
    std::string cli;
    const char* summary;
  };
  const Case cases[] = {
      {"zz.short", "zz short", "Short form"},
      {"aa.exact", std::string(34, 'x'), "Exactly as wide as the column"},
      {"mm.long", "mm " + std::string(40, 'y'), "Wider than the column"},
      {"bb.runes", "bb gr\u00fc\u00dfe", "Padded by runes, not bytes"},
      {"cc.none", "", "No command-line form"},
  };
  for (const Case& c : cases)
    opreg::Register<UsageParams, UsageParams>(
        {.Name = c.name, .Summary = c.summary, .Method = "GET", .Path = "/v1/x", .CLI = c.cli}, usageNoop);

  std::string want;
  for (const char* name : {"aa.exact", "bb.runes", "mm.long", "zz.short"}) {
    const opreg::Op* op = opreg::Lookup(name);
    ASSERT_NE(op, nullptr) << name;
    want += base::Sprintf("  kelvctl %-34s %s\n", op->CLI, op->Summary);
  }
  EXPECT_EQ(usageFromRegistry(), want);
  const std::string usage = Usage();
  EXPECT_NE(usage.find("Registered operations:\n" + want), std::string::npos) << usage;
  EXPECT_EQ(usage.find("No command-line form"), std::string::npos);
  opreg::ResetRegistryForTesting();
}

// Every operation of a full start prints as that format does.
TEST(Usage, EveryRegisteredOperationPrintsAsFormatted) {
  opreg::ResetRegistryForTesting();
  RegisterAll();
  std::string want;
  for (const opreg::Op* op : opreg::Ops())
    if (!op->CLI.empty()) want += base::Sprintf("  kelvctl %-34s %s\n", op->CLI, op->Summary);
  ASSERT_GT(want.size(), 10000u);
  EXPECT_EQ(usageFromRegistry(), want);
  opreg::ResetRegistryForTesting();
}

}  // namespace
}  // namespace kelvra::app
