// `agent client --write` (goal: under 5 s) and `agent manifest --write`
// (goal: under 1 s) with the whole registry.
//   apiclient_bench
// Registers every operation as the program does, then times in-process:
// GoClient (the three files, each through one gofmt run) and their writing
// into a temporary directory; BuildManifest with its encoding and writing.
// Prints the mean and the best of 10 runs each.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "apispec/files.hpp"
#include "apispec/goclient.hpp"
#include "apispec/manifest.hpp"
#include "mean_best.hpp"
#include "whole_registry.hpp"
#include "opreg/registry.hpp"

using namespace kelvra;

int main() {
  const std::string dir = bench::WholeRegistry("apiclient-bench");
  if (dir.empty()) return 1;
  auto files = apispec::GoClient();
  if (!files) {
    std::fprintf(stderr, "client: %s\n", files.error().Message().c_str());
    return 1;
  }
  size_t bytes = 0;
  for (const auto& [name, content] : *files) bytes += content.size();
  const std::string manifest = apispec::EncodeManifest(apispec::BuildManifest()).value_or("");
  std::printf("%zu operations; client %zu bytes in 3 files, manifest %zu bytes\n", opreg::Ops().size(), bytes,
              manifest.size());

  bench::MeanAndBest("agent client --write", [&] {
    auto made = apispec::GoClient();
    if (!made) return;
    for (const auto& [name, content] : *made) (void)apispec::writeFile(dir + "/" + name, content);
  });
  bench::MeanAndBest("agent manifest --write", [&] {
    (void)apispec::WriteManifest(dir + "/tools.v1.json", apispec::BuildManifest());
  });
  std::filesystem::remove_all(dir);
  return 0;
}
