// Listing state records.
//   state_list_bench [rounds]
// Writes 1,000 and 10,000 account and domain records into a temporary tree
// and prints the time of ListAccounts and ListDomains over them (best of
// `rounds`, 3 by default; warm page cache), and of the YAML parse alone for the domains.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "base/paths.hpp"
#include "base/paths_testing.hpp"
#include "state/account.hpp"
#include "state/domain.hpp"
#include "yaml/yaml.hpp"

namespace {

using namespace kelvra;

int rounds = 3;

double best_ms(const std::function<void()>& fn) {
  double best = 1e18;
  for (int i = 0; i < rounds; i++) {
    auto start = std::chrono::steady_clock::now();
    fn();
    std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  return best;
}

// The record as Save writes it, without Save's fsync: the listing reads
// the same files, and 20,000 fsyncs would be most of the driver's time.
template <class T>
void put(const T& record, const std::string& dir, const std::string& name) {
  auto text = yaml::ToYAML(record);
  if (!text) std::abort();
  std::ofstream(dir + "/" + name + ".yaml") << *text;
}

void fill(int n) {
  const std::string accounts = paths::Etc() + "/accounts", domains = paths::Etc() + "/domains";
  std::filesystem::create_directories(accounts);
  std::filesystem::create_directories(domains);
  for (int i = 0; i < n; i++) {
    state::Account a;
    a.Username = "user" + std::to_string(i);
    a.Type = "user";
    a.Owner = "reseller1";
    a.State = "active";
    a.Limits = {100, 1024, 100, 100, 10240, 1024000, 10};
    a.Nameservers = {"ns1.host.test", "ns2.host.test"};
    a.Shell = "/bin/bash";
    a.SSH = "sftp";
    a.CreatedAt = "2026-01-02T03:04:05+01:00";
    put(a, accounts, a.Username);
    state::Domain d;
    d.Name = "site" + std::to_string(i) + ".example.test";
    d.Account = a.Username;
    d.PHP = "83";
    d.Aliases = {{"www.site" + std::to_string(i) + ".test"}, {"old" + std::to_string(i) + ".test", true}};
    d.SSL = true;
    d.Mail = "local";
    d.DNS = "local";
    d.PHPOverrides = {{"memory_limit", "256M"}, {"display_errors", "off"}};
    d.MailSec.MTASTS = "enforce";
    d.CreatedAt = "2026-01-02T03:04:05+01:00";
    put(d, domains, d.Name);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) rounds = std::max(1, std::atoi(argv[1]));
  char tmpl[] = "/tmp/kelvra-state-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  for (int n : {1000, 10000}) {
    std::string root = std::string(tmpl) + "/" + std::to_string(n);
    paths::SetRootForTesting(root);
    fill(n);
    size_t count = 0;
    double accounts = best_ms([&] {
      auto l = state::ListAccounts();
      if (!l) std::abort();
      count = l->size();
    });
    double domains = best_ms([&] {
      auto l = state::ListDomains();
      if (!l) std::abort();
      count += l->size();
    });
    std::string sample;
    {
      FILE* f = std::fopen((paths::Etc() + "/domains/site0.example.test.yaml").c_str(), "r");
      char buf[4096];
      size_t got = f ? std::fread(buf, 1, sizeof buf, f) : 0;
      if (f) std::fclose(f);
      sample.assign(buf, got);
    }
    double parse = best_ms([&] {
      for (int i = 0; i < n; i++)
        if (!yaml::Parse(sample)) std::abort();
    });
    std::printf("%6d records: ListAccounts %8.1f ms  ListDomains %8.1f ms  (domain YAML parse alone %6.1f ms, %zu bytes each)\n",
                n, accounts, domains, parse, sample.size());
  }
  std::filesystem::remove_all(tmpl);
  return 0;
}
