// Test-bed operations of the registry: a few valid operations so the usage
// lists something, and, when KELVCTL_TESTBED_INVALID is set, one that breaks
// the registry's rules.
#include <cstdlib>
#include <string>

#include "opreg/registry.hpp"
#include "opreg/testbed.hpp"

namespace kelvra::opreg {

namespace {

struct EchoParams {
  std::string Word;
};
KV_RECORD(EchoParams, KV_FIELD(Word, R"(json:"word" arg:"1" doc:"Word to echo")"));

struct EchoResult {
  std::string Word;
};
KV_RECORD(EchoResult, KV_FIELD(Word, R"(json:"word")"));

// One handler serves all the registrations below, because they differ in their records and not in
// what they do.
base::Result<EchoResult> echo(Ctx&, const EchoParams& p) { return EchoResult{p.Word}; }

void registerTestbedOps() {
  Register<EchoParams, EchoResult>(
      {.Name = "testbed.echo", .Summary = "Echo one word back", .Method = "GET", .Path = "/v1/testbed/echo",
       .CLI = "testbed echo", .Aliases = {"testbed say"}},
      echo);
  Register<EchoParams, EchoResult>(
      {.Name = "testbed.long", .Summary = "A command form longer than its column", .Method = "GET",
       .Path = "/v1/testbed/long", .CLI = "testbed an-exceptionally-long-command-word"},
      echo);
  // With no command-line form AddOp indexes the name alone, so LookupCommand cannot reach this
  // operation.
  Register<EchoParams, EchoResult>(
      {.Name = "testbed.hidden", .Summary = "Reachable over HTTP only", .Method = "GET", .Path = "/v1/testbed/hidden"},
      echo);
  // An unset variable and one set to nothing both leave the invalid operation out; the null test
  // has to come before the dereference.
  if (const char* v = std::getenv("KELVCTL_TESTBED_INVALID"); v && *v) {
    // AddOp stops only on duplicates and on too many aliases, so this record registers normally
    // and its POST without Mutates is left for Validate to report.
    Register<EchoParams, EchoResult>(
        {.Name = "testbed.invalid", .Summary = "A mutation that forgot Mutates", .Method = "POST",
         .Path = "/v1/testbed/invalid", .CLI = "testbed invalid"},
        echo);
  }
}

const TestbedRegistration reg("opreg", registerTestbedOps);

}  // namespace

}  // namespace kelvra::opreg
