// Apply of a 10,000-record zone on the hosted provider's client, against the
// in-memory provider behind its transport seam: one listing pass (100 pages)
// and one batch. Prints the whole call, the part spent outside the stand-in
// (the client's own listing decode and diff), and the requests made.
//   build/bench/cf_apply_bench
#include <chrono>
#include <cstdio>

#include "base/fmt.hpp"
#include "dns/cffake_testing.hpp"
#include "dns/cloudflare.hpp"

using namespace kelvra;

int main() {
  double best = 1e18, bestDiff = 1e18;
  size_t requests = 0;
  for (int round = 0; round < 5; ++round) {
    dns::testing::FakeCF fake;
    auto& zone = fake.addZone("example.com");
    std::vector<dns::RRSet> sets;
    for (int i = 0; i < 10000; ++i) {
      std::string name = base::Sprintf("h%05d.example.com", i);
      fake.addRecord(zone, base::Sprintf(R"({"type":"A","name":"%s","content":"192.0.%d.%d","ttl":300,"proxied":false})",
                                         name, i / 250, i % 250));
      // Every tenth set changes its address, the rest stay as they are.
      std::string addr = base::Sprintf("192.0.%d.%d", i / 250, i % 10 == 0 ? 251 : i % 250);
      sets.push_back({.Name = name + ".", .Type = "A", .TTL = 300, .Records = {{addr}}});
    }
    // Time spent in the stand-in (serving pages, applying the batch) is
    // measured apart and taken off.
    std::chrono::duration<double, std::milli> inFake{0};
    dns::CFTransport t = fake.transport();
    auto serve = t.send;
    t.send = [&](const dns::HTTPRequest& r) {
      auto start = std::chrono::steady_clock::now();
      auto out = serve(r);
      inFake += std::chrono::steady_clock::now() - start;
      return out;
    };
    // The stand-in's sleep returns at once: pacing costs nothing here.
    auto client = dns::NewCloudflare("tok", "", "http://127.0.0.1:1/client/v4", t);
    client->SetZoneID("example.com", "z1");
    auto start = std::chrono::steady_clock::now();
    auto r = client->Apply("example.com", sets);
    std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    if (!r) {
      std::fprintf(stderr, "apply: %s\n", r.error().Message().c_str());
      return 1;
    }
    best = std::min(best, took.count());
    bestDiff = std::min(bestDiff, took.count() - inFake.count());
    requests = fake.requests.size();
  }
  std::printf("cf_apply: 10,000 records, 1,000 changed: whole call %.1f ms, client side (decode and diff) %.1f ms, "
              "%zu requests (100 pages + 1 batch)\n",
              best, bestDiff, requests);
  return 0;
}
