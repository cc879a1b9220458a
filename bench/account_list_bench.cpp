// account.list over many accounts.
//   account_list_bench
// Writes 10,000 account records (a tenth of them owned by resellers, some
// with a brand of their own) into a temporary tree and prints, best of 5
// with a warm page cache: ListAccounts alone, and account.list through the
// registry rendered as its command-line text and as JSON, with their ratio
// to ListAccounts.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "account/account.hpp"
#include "base/json.hpp"
#include "base/paths_testing.hpp"
#include "opreg/registry.hpp"
#include "state/account.hpp"

namespace {

using namespace kelvra;

double best_ms(const std::function<void()>& fn) {
  double best = 1e18;
  for (int i = 0; i < 5; i++) {
    auto start = std::chrono::steady_clock::now();
    fn();
    std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  return best;
}

void fill(int n) {
  for (int i = 0; i < n; i++) {
    state::Account a;
    a.Username = "user" + std::to_string(i);
    a.Type = i % 10 == 0 ? "reseller" : "user";
    if (i % 10 != 0) a.Owner = "user" + std::to_string(i - i % 10);
    if (i % 100 == 0) a.Brand = "brand" + std::to_string(i);
    a.State = i % 7 == 0 ? "suspended" : "active";
    if (i % 7 == 0) a.Suspend = state::SuspendRecord{"payment", "late", "ops", "2026-01-02T03:04:05+01:00"};
    a.Limits = {100, 1024, 100, 100, 10240, 1024000, 10};
    a.Nameservers = {"ns1.host.test", "ns2.host.test"};
    a.Shell = "/bin/bash";
    a.SSH = "sftp";
    a.CreatedAt = "2026-01-02T03:04:05+01:00";
    if (!a.Save()) std::abort();
  }
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/kelvra-account-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  paths::SetRootForTesting(tmpl);
  const int n = 10000;
  fill(n);
  account::registerAccounts();
  const opreg::Op* op = opreg::Lookup("account.list");
  if (!op) return 1;
  opreg::Ctx ctx;
  // The operation's parameters: its empty record.
  const base::Any none = base::Any::Adopt(op->Params()->create(), op->Params());
  auto list = [&]() -> base::Any {
    auto r = op->Invoke(ctx, none);
    if (!r) std::abort();
    return *r;
  };
  size_t bytes = 0;
  double alone = best_ms([&] {
    auto l = state::ListAccounts();
    if (!l || l->size() != static_cast<size_t>(n)) std::abort();
  });
  double text = best_ms([&] {
    base::Any r = list();
    bytes = r.Get<account::AccountList>()->Text().size();
  });
  double json = best_ms([&] {
    base::Any r = list();
    bytes = base::MarshalJSON(base::RefOf(*r.Get<account::AccountList>())).size();
  });
  std::printf("%d accounts: ListAccounts %7.1f ms  account.list text %7.1f ms (%.2fx)  json %7.1f ms (%.2fx, %zu bytes)\n",
              n, alone, text, text / alone, json, json / alone, bytes);
  std::filesystem::remove_all(tmpl);
  return 0;
}
