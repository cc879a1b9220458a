// Every registered operation's parameter fields against a checked-in table
// (testdata/operation_fields.txt): names, JSON keys, positions, flags,
// validators, defaults, docs and every other attribute, so a change to how
// fields are described or derived cannot alter one unnoticed.
// KELVRA_UPDATE_GOLDEN=1 writes the table instead of comparing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/registration.hpp"
#include "base/fmt.hpp"
#include "base/strconv.hpp"
#include "opreg/registry.hpp"
#include "opreg/registry_testing.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::app {
namespace {

// A kind without a case here prints as "other", so two such kinds cannot be told apart in the
// table.
std::string kindName(base::Kind k) {
  switch (k) {
    case base::Kind::Bool: return "bool";
    case base::Kind::Int: return "int64";
    case base::Kind::String: return "string";
    default: return "other";
  }
}

// One line per field: index, quoted name and kind, then only the attributes that are set, in a
// fixed order. A string field "name" at index 0 with argument position 1 gives: 0 "name" string
// arg=1. Changing the order or a label here changes the table and calls for writing it anew.
std::string dumpField(const opreg::Field& f) {
  std::string line = base::Sprintf("  %d %s %s", f.Index, base::Quote(f.Name), kindName(f.Kind));
  if (!f.CLIFlag.empty()) line += " cli=" + base::Quote(f.CLIFlag);
  if (f.NoCLI) line += " nocli";
  // Position 0 stands for no position and is left out.
  if (f.ArgPos) line += base::Sprintf(" arg=%d", f.ArgPos);
  // Tests the flag, not the text, so an empty default still prints and differs from having none.
  if (f.HasDefault) line += " default=" + base::Quote(f.Default);
  if (!f.Enum.empty()) {
    line += " enum=[";
    for (size_t i = 0; i < f.Enum.size(); i++) line += (i ? " " : "") + base::Quote(f.Enum[i]);
    line += "]";
  }
  if (!f.Validate.empty()) line += " validate=" + base::Quote(f.Validate);
  // The message is printed even when empty, and only for a required field.
  if (f.Required) line += " required=" + base::Quote(f.RequiredMsg);
  if (f.Secret) line += " secret";
  if (!f.StdinFor.empty()) line += " stdin=" + base::Quote(f.StdinFor);
  if (f.AIWithheld) line += " ai-withheld";
  if (f.Rest) line += " rest";
  if (f.Repeat) line += " repeat";
  if (!f.Doc.empty()) line += " doc=" + base::Quote(f.Doc);
  return line + "\n";
}

// A header line per operation with its parameter and result types, then its fields, in the order
// the registry lists them.
std::string dumpRegistry() {
  std::string out;
  for (const opreg::Op* op : opreg::Registered()) {
    out += base::Sprintf("%s params=%s result=%s\n", op->Name, op->Params()->name, op->Result()->name);
    auto fields = op->Fields();
    if (!fields) {
      // An operation whose fields cannot be derived gets an error line in the table, and the rest
      // are still listed.
      out += "  error " + base::Quote(fields.error().Message()) + "\n";
      continue;
    }
    for (const opreg::Field& f : *fields) out += dumpField(f);
  }
  return out;
}

TEST(OperationFields, EveryOperationMatchesTheTable) {
  // Starts from an empty registry, so that the table holds just what RegisterAll adds.
  opreg::ResetRegistryForTesting();
  RegisterAll();
  const std::string got = dumpRegistry();
  // Built from the source directory, so an update writes the checked-in table whatever the working
  // directory.
  const std::string path =
      (std::filesystem::path(KELVRA_SOURCE_DIR) / "src" / "app" / "testdata" / "operation_fields.txt").string();
  // Only the variable's presence counts: even "0" rewrites the table, and the test then ends
  // without comparing.
  if (std::getenv("KELVRA_UPDATE_GOLDEN")) {
    testing::WriteFile(path, got);
    return;
  }
  const std::string want = testing::ReadFile(path);
  if (got == want) return;
  // Show the first line that differs rather than both tables.
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) at++;
  size_t start = want.rfind("\n", at);
  start = start == std::string::npos ? 0 : start + 1;
  FAIL() << "field table differs at:\n  got:  " << got.substr(start, got.find('\n', at) - start)
         << "\n  want: " << want.substr(start, want.find('\n', at) - start);
}

}  // namespace
}  // namespace kelvra::app
