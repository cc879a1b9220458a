// One write to the certificate attempt ledger.
//   certattempt_bench
// Fills a ledger of 2,000 records with five history entries each in a
// temporary tree, then times RecordCertAttempt (lock, load, update, cap, sort,
// save with fsync of the file and its directory) for names already in it and
// for new names, which push the ledger over the cap. Prints the mean and the
// best of 50 writes each.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "base/paths_testing.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "state/certattempt.hpp"

namespace {

using namespace kelvra;

void run(const char* what, int n, const std::function<std::string(int)>& name, base::Time now) {
  double total = 0, best = 1e18;
  for (int i = 0; i < n; i++) {
    auto start = std::chrono::steady_clock::now();
    if (!state::RecordCertAttempt(name(i), "urn:ietf:params:acme:error:rateLimited: too many orders", now)) std::abort();
    std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    total += took.count();
    best = std::min(best, took.count());
  }
  std::printf("%-44s mean %7.2f ms  best %7.2f ms\n", what, total / n, best);
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/certattempt-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  paths::SetRootForTesting(tmpl);
  base::Time t0 = base::Time::Now();
  std::vector<state::CertAttempt> list;
  for (int i = 0; i < 2000; i++) {
    state::CertAttempt a{.Name = "site" + std::to_string(i) + ".example.test", .Failures = i % 3,
                         .LastAt = t0, .LastOutcome = i % 3 ? "failed" : "ok"};
    for (int h = 0; h < 5; h++)
      a.History.push_back({t0, "failed", "acme: error: 429 :: urn:ietf:params:acme:error:rateLimited :: too many"});
    list.push_back(std::move(a));
  }
  {
    auto lock = state::certAttemptLock();
    if (!lock || !state::SaveCertAttempts(list)) return 1;
  }
  std::printf("ledger: %ju bytes\n", static_cast<uintmax_t>(std::filesystem::file_size(state::CertAttemptsPath())));
  auto time = [](const char* what, const std::function<void()>& fn) {
    double best = 1e18;
    for (int i = 0; i < 10; i++) {
      auto start = std::chrono::steady_clock::now();
      fn();
      std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
      best = std::min(best, took.count());
    }
    std::printf("%-44s best %7.2f ms\n", what, best);
  };
  time("  of which LoadCertAttempts", [] { state::LoadCertAttempts(); });
  auto loaded = state::LoadCertAttempts();
  time("  of which SaveCertAttempts", [&] {
    auto lock = state::certAttemptLock();
    if (!state::SaveCertAttempts(loaded)) std::abort();
  });
  time("  of which the JSON text alone", [&] {
    state::CertAttempts l{loaded};
    if (base::MarshalJSON(base::RefOf(l), {.indent = 2}).empty()) std::abort();
  });
  time("  of which parsing the JSON text alone", [&] {
    if (!base::ParseJSON(*base::ReadFile(state::CertAttemptsPath()))) std::abort();
  });
  run("RecordCertAttempt, existing name", 50, [](int i) { return "site" + std::to_string(i * 37) + ".example.test"; },
      t0);
  run("RecordCertAttempt, new name (over the cap)", 50, [](int i) { return "new" + std::to_string(i) + ".example.test"; },
      t0);
  std::filesystem::remove_all(tmpl);
  return 0;
}
