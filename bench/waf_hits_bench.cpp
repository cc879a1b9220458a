// waf.hits over a full audit-log window.
//   waf_hits_bench
// Writes a 2 MiB audit log of 1,000 transactions, half in ModSecurity 2's
// and half in ModSecurity 3's form (each with a request, a response status
// and rule messages, padded with request headers to the window's size), and
// 200 domain records in a temporary tree, then times waf.hits with the limit
// of 1000 through the registry. Prints the mean and the best of 20 calls.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "base/paths_testing.hpp"
#include "opreg/registry.hpp"
#include "state/domain.hpp"
#include "waf/ops.hpp"
#include "waf/waf.hpp"

using namespace kelvra;

namespace {

std::string transaction(int i) {
  const std::string host = "site" + std::to_string(i % 200) + ".test";
  const std::string pad(1520, 'x');
  const bool ms3 = i % 2;
  const std::string b = (ms3 ? "---" : "--") + std::string("t") + std::to_string(i) + (ms3 ? "---" : "-");
  char when[64];
  std::snprintf(when, sizeof when, "[15/Dec/2026:%02d:%02d:%02d +0000]", (i / 3600) % 24, (i / 60) % 60, i % 60);
  std::string out = b + "A--\n" + when + " U" + std::to_string(i) + " 192.0.2.1 5000 127.0.0.1 80\n";
  out += b + "B--\nGET /search?q=%3Cscript%3E" + std::to_string(i) + " HTTP/1.1\nHost: " + host + "\nX-Pad: " + pad +
         "\n\n";
  out += b + "F--\nHTTP/1.1 403 Forbidden\n\n" + b + "H--\n";
  const char* mark = ms3 ? "ModSecurity: " : "Message: ";
  out += std::string(mark) +
         "Warning. detected XSS using libinjection. [file \"/x.conf\"] [line \"1\"] [id \"941100\"] [msg \"XSS Attack "
         "Detected via libinjection\"] [severity \"CRITICAL\"] [tag \"attack-xss\"]\n";
  out += std::string(mark) +
         "Access denied with code 403 (phase 2). [id \"949110\"] [msg \"Inbound Anomaly Score Exceeded (Total Score: "
         "5)\"] [severity \"CRITICAL\"]\n";
  if (!ms3) out += "Action: Intercepted (phase 2)\nEngine-Mode: \"ENABLED\"\n";
  return out + "\n" + b + "Z--\n";
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/waf-hits-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  paths::SetRootForTesting(tmpl);
  base::MkdirAll(paths::Etc(), 0755);
  if (!base::WriteFileAtomic(paths::Etc() + "/node.yaml",
                             "hostname: bench.test\nroles: [web]\nwebserver: nginx\nwaf:\n  mode: block\n", 0644))
    return 1;
  for (int i = 0; i < 200; i++) {
    state::Domain d;
    d.Name = "site" + std::to_string(i) + ".test";
    d.Account = "web1";
    d.WAF.RemovedRules = {942100};
    if (!d.Save()) return 1;
  }
  std::string log;
  for (int i = 0; i < 1000; i++) log += transaction(i);
  base::MkdirAll(paths::At("/var/log/kelvra/waf"), 0700);
  if (!base::WriteFileAtomic(paths::At(waf::kAuditLog), log, 0600)) return 1;
  std::printf("audit log: %zu bytes, 1000 transactions\n", log.size());

  waf::registerWAFOperations();
  const opreg::Op* op = opreg::Lookup("waf.hits");
  double total = 0, best = 1e18;
  size_t hits = 0;
  for (int i = 0; i < 20; i++) {
    opreg::Ctx ctx;
    auto start = std::chrono::steady_clock::now();
    auto r = op->Invoke(ctx, base::Any::Of(waf::WAFHitsParams{.Limit = 1000}));
    std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().Message().c_str());
      return 1;
    }
    hits = r->Get<waf::WAFHits>()->Hits.size();
    total += took.count();
    best = std::min(best, took.count());
  }
  std::printf("waf.hits limit 1000: %zu hits, mean %.2f ms, best %.2f ms\n", hits, total / 20, best);
  std::filesystem::remove_all(tmpl);
  return 0;
}
