// protectedFilesSignature over 10,000 password files: 2,500 websites with
// four protected folders each, every file with a header and two bcrypt
// lines, in a temporary root. The signature is computed on every pass of
// the web role's reconcile on LiteSpeed nodes.
//   protected_signature_bench
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/paths.hpp"
#include "base/paths_testing.hpp"
#include "web/protected.hpp"

int main() {
  using namespace kelvra;
  using Clock = std::chrono::steady_clock;
  char root[] = "/tmp/kelvra-protected-bench-XXXXXX";
  if (!::mkdtemp(root)) return 1;
  paths::SetRootForTesting(root);
  std::vector<state::Domain> sites;
  for (int i = 0; i < 2500; i++) {
    state::Domain d{.Name = "site" + std::to_string(i) + ".example", .Account = "user" + std::to_string(i % 100)};
    for (const char* path : {"/", "/admin", "/members", "/a/b"}) d.ProtectedFolders.push_back({.Path = path});
    sites.push_back(std::move(d));
  }
  for (const state::Domain& d : sites)
    for (const state::ProtectedFolder& f : d.ProtectedFolders) {
      const std::filesystem::path file = paths::At(d.HtpasswdPath(f));
      std::filesystem::create_directories(file.parent_path());
      std::ofstream(file) << "# Kelvra — generated from /etc/kelvra/domains/" << d.Name << ".yaml. Do not edit.\n"
                          << "amy:$2y$10$abcdefghijklmnopqrstuuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ01\n"
                          << "zed:$2y$10$abcdefghijklmnopqrstuuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ02\n";
    }
  double best = 1e9, total = 0;
  const int rounds = 5;
  std::string sig;
  for (int r = 0; r < rounds; r++) {
    auto start = Clock::now();
    sig = web::protectedFilesSignature(sites);
    std::chrono::duration<double> took = Clock::now() - start;
    best = std::min(best, took.count());
    total += took.count();
  }
  std::printf("protectedFilesSignature over 10000 password files: mean %.1f ms, best %.1f ms (%s)\n",
              total * 1000 / rounds, best * 1000, sig.substr(0, 12).c_str());
  std::filesystem::remove_all(root);
}
