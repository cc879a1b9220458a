// The record operations' in-memory work on a zone of 10,000 records in 6,000
// rrsets, as a backend's GetZone hands it over: the listing (rows, their
// table and their JSON) and the planning and assessment of one addition.
// Median of 21 runs each.
//   build/bench/dns_records_bench
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "base/fmt.hpp"
#include "base/json.hpp"
#include "dnsrecord/impact.hpp"
#include "dnsrecord/records.hpp"
#include "zone/record_views.hpp"

namespace {

using namespace kelvra;

double median_ms(const std::function<void()>& fn) {
  std::vector<double> runs;
  for (int i = 0; i < 21; i++) {
    auto start = std::chrono::steady_clock::now();
    fn();
    std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    runs.push_back(took.count());
  }
  std::sort(runs.begin(), runs.end());
  return runs[runs.size() / 2];
}

// 3,000 names with an A and a TXT set each; the first 2,000 of each type
// hold two values: 10,000 records in 6,000 sets, plus the apex SOA and NS.
dns::Zone benchZone() {
  dns::Zone z{.Name = "bench.test", .Provider = "powerdns", .Kind = "Master"};
  z.RRsets.push_back({.Name = "bench.test.", .Type = "SOA", .TTL = 3600,
                      .Records = {{"ns1.bench.test. hostmaster.bench.test. 1 10800 3600 604800 3600", false}}});
  z.RRsets.push_back({.Name = "bench.test.", .Type = "NS", .TTL = 3600, .Records = {{"ns1.bench.test.", false}}});
  for (int i = 0; i < 3000; i++) {
    std::string name = base::Sprintf("host%04d.bench.test.", i);
    dns::RRSet a{.Name = name, .Type = "A", .TTL = 300};
    dns::RRSet t{.Name = name, .Type = "TXT", .TTL = 300};
    a.Records.push_back({base::Sprintf("10.%d.%d.1", i / 256, i % 256), false});
    t.Records.push_back({base::Sprintf("\"site-verification=%08d\"", i), false});
    if (i < 2000) {
      a.Records.push_back({base::Sprintf("10.%d.%d.2", i / 256, i % 256), false});
      t.Records.push_back({"\"v=spf1 -all\"", false});
    }
    z.RRsets.push_back(std::move(a));
    z.RRsets.push_back(std::move(t));
  }
  return z;
}

}  // namespace

int main() {
  const dns::Zone zone = benchZone();
  size_t rows = 0, bytes = 0;
  double listing = median_ms([&] {
    std::vector<dns::RRSet> sets = zone.RRsets;
    zone::DNSRecordList list = zone::recordViews(sets);
    std::string text = list.Text();
    std::string json = base::ToJSON(list);
    rows = list.size();
    bytes = text.size() + json.size();
  });
  size_t findings = 0;
  double planned = 0, context = 0;
  state::NodeState node;
  state::DNSState dnsState;
  dnsrecord::impactContext ctx;
  context = median_ms([&] { ctx = dnsrecord::newImpactContext("bench.test", zone, nullptr, node, dnsState); });
  planned = median_ms([&] {
    auto plan = dnsrecord::planRecord(ctx.Content, "bench.test", "host1500", "A", "10.5.220.3", 0, 600, false);
    if (!plan) std::abort();
    findings = dnsrecord::assessWrite(ctx, *plan, false).size();
  });
  std::printf("zone of %zu records: recordViews + table + JSON %.2f ms (%zu bytes); planRecord + assessWrite of "
              "one addition %.2f ms (%zu findings); the impact context itself (copy and name index) %.2f ms\n",
              rows, listing, bytes, planned, findings, context);
  return 0;
}
