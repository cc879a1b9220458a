/*
 * Checks the page at three levels: the escaping by a table of cases, the content against the live
 * registry, and the finished source by running man(1) on it. The tests that build a page fill the
 * process-wide registry themselves and empty it again afterwards.
 */
#include "app/manual.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "app/registration.hpp"
#include "cli/params.hpp"
#include "opreg/registry.hpp"
#include "opreg/registry_testing.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::app {
namespace {

TEST(Manual, EscapesWhatRoffWouldReadAsItsOwn) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"plain words", "plain words"},
      {"--json", "\\-\\-json"},
      {".starts with a dot", "\\&.starts with a dot"},
      {"'quoted", "\\&'quoted"},
      {"back\\slash", "back\\eslash"},
      {"two\nlines", "two lines"},
  };
  for (const Case& c : cases) EXPECT_EQ(ManEscape(c.in), c.want) << c.in;
}

// Every operation with a command-line form appears under its group with its
// usage line and summary; the fixed sections are all there.
TEST(Manual, NamesEveryRegisteredOperationWithItsUsage) {
  // Also reset at the start, because a failed ASSERT returns before the reset at the end.
  opreg::ResetRegistryForTesting();
  RegisterAll();
  const std::string page = ManualPage("2026-12-19");
  // With position 0, rfind matches only at the very start of the page.
  EXPECT_EQ(page.rfind(".TH KELVCTL 8 \"2026-12-19\"", 0), 0u) << page.substr(0, 80);
  for (const char* s : {".SH NAME", ".SH SYNOPSIS", ".SH COMMANDS", ".SH OPERATIONS", ".SH FILES",
                        ".SH EXIT STATUS", ".SH ENVIRONMENT", "/etc/kelvra/", "/var/lib/kelvra/", "/run/kelvra/",
                        "KELVCTL_LOCK_WAIT"})
    EXPECT_NE(page.find(s), std::string::npos) << s;
  int listed = 0;
  for (const opreg::Op* op : opreg::Ops()) {
    if (op->CLI.empty()) continue;
    auto fields = op->Fields();
    ASSERT_TRUE(fields) << op->Name;
    // Rebuilds the lines manTagged writes after .TP; the closing newline makes the summary match
    // to its end.
    const std::string entry =
        ".B " + ManEscape("kelvctl " + cli::usageLine(op->CLI, *fields)) + "\n" + ManEscape(op->Summary) + "\n";
    EXPECT_NE(page.find(entry), std::string::npos) << op->Name;
    EXPECT_NE(page.find(".SS " + ManEscape(op->Group()) + "\n"), std::string::npos) << op->Name;
    listed++;
  }
  // Keeps the loop from passing with little or nothing to check; it is a floor, so added
  // operations do not break it.
  EXPECT_GT(listed, 500);
  opreg::ResetRegistryForTesting();
}

// man(1) formats the page without a warning.
TEST(Manual, ManFindsNothingToWarnAbout) {
  opreg::ResetRegistryForTesting();
  RegisterAll();
  testing::TempDir dir;
  const std::string page = dir.path() + "/kelvctl.8";
  // The temporary stream closes at the end of this statement, so the file is complete before man
  // reads it.
  std::ofstream(page) << ManualPage("2026-12-19");
  const std::string warnings = dir.path() + "/warnings";
  // The fixed width keeps line-breaking warnings independent of the terminal; only standard error
  // is kept.
  const std::string cmd = "MANWIDTH=80 man --warnings -E UTF-8 -l '" + page + "' >/dev/null 2>'" + warnings + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream in(warnings);
  // The extra parentheses stop this from being parsed as a function declaration.
  const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(said, "");
  opreg::ResetRegistryForTesting();
}

}  // namespace
}  // namespace kelvra::app
