// `agent spec --write` with the whole registry (goal: under 2 s).
//   apispec_bench
// Registers every operation as the program does, then times the pieces of a
// write and of a check in-process: Build (the document from the registry),
// Marshal (its YAML), the two files written into a temporary directory, the
// frozen file read back, and Breaking of the two documents; then all of it
// in one go. Prints the mean and the best of 10 runs each.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "apispec/diff.hpp"
#include "apispec/files.hpp"
#include "apispec/spec.hpp"
#include "mean_best.hpp"
#include "whole_registry.hpp"
#include "opreg/registry.hpp"

using namespace kelvra;

int main() {
  const std::string dir = bench::WholeRegistry("apispec-bench");
  if (dir.empty()) return 1;
  const apispec::Spec doc = apispec::Build();
  const std::string text = apispec::Marshal(doc).value_or("");
  size_t paths = 0;
  for (const auto& [p, methods] : doc.Paths) paths += methods.size();
  std::printf("%zu operations, %zu entries in the document, %zu bytes of YAML\n", opreg::Ops().size(), paths,
              text.size());

  bench::MeanAndBest("Build", [] { (void)apispec::Build(); });
  bench::MeanAndBest("Marshal", [&] { (void)apispec::Marshal(doc); });
  bench::MeanAndBest("Write (both files)", [&] {
    (void)apispec::Write(dir + "/openapi.yaml", doc);
    (void)apispec::Write(dir + "/openapi.v1.yaml", doc);
  });
  bench::MeanAndBest("Read (frozen file)", [&] { (void)apispec::Read(dir + "/openapi.v1.yaml"); });
  const apispec::Spec frozen = apispec::Read(dir + "/openapi.v1.yaml").value_or(apispec::Spec{});
  bench::MeanAndBest("Breaking", [&] { (void)apispec::Breaking(frozen, doc); });
  bench::MeanAndBest("write and check, whole", [&] {
    apispec::Spec now = apispec::Build();
    (void)apispec::Write(dir + "/openapi.yaml", now);
    (void)apispec::Write(dir + "/openapi.v1.yaml", now);
    auto back = apispec::Read(dir + "/openapi.v1.yaml");
    if (back) (void)apispec::Breaking(*back, now);
  });
  std::filesystem::remove_all(dir);
  return 0;
}
