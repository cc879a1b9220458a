// Matching the WordPress sites against the vulnerability feed.
//   wp_vuln_bench
// Writes a synthetic feed of 100,000 advisories (one to three affected
// entries each, over 20,000 plugin slugs, themes and core; about 60 MiB) and
// a registry of 2,000 measured sites of 30 plugins each (installed at 6.5.0
// to 6.9.11, affected ranges ending anywhere up to 6.9.11) in a temporary
// tree, then times LoadWPFeed, Index, the matching of every card (wpMatchSites),
// and a whole wp.vuln.list (feed, registry, index, match). Prints the mean
// and the best of 10 runs each, the findings, and wpVersionCompare calls per
// second over a mix of version pairs.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "base/paths_testing.hpp"
#include "mean_best.hpp"
#include "wp/feed.hpp"
#include "wp/registry.hpp"
#include "wp/version.hpp"
#include "wp/vuln.hpp"

namespace {

using namespace kelvra;

// Affected ranges end anywhere from 0.0.0 to 6.9.11.
std::string version(unsigned n) {
  return std::to_string(n % 7) + "." + std::to_string(n / 7 % 10) + "." + std::to_string(n / 70 % 12);
}
// Installed versions are 6.5.0 to 6.9.11, as on a fleet kept mostly current.
std::string installed(unsigned n) { return "6." + std::to_string(5 + n % 5) + "." + std::to_string(n / 5 % 12); }

std::string feedText() {
  static const char* kSeverities[] = {"critical", "high", "medium", "low", "none"};
  std::string out;
  out.reserve(64u << 20);
  out += R"({"format": 1, "generated_at": "2026-12-16T05:00:00Z", "sources": [{"id": "wordfence", "name": )"
         R"("Wordfence Intelligence", "license": "CC-BY", "attribution": "Data by Wordfence", "fetched_at": )"
         R"("2026-12-16T04:10:59Z", "records": 100000}], "advisories": [)";
  for (unsigned i = 0; i < 100000; i++) {
    if (i) out += ",\n";
    const std::string id = std::to_string(i);
    out += R"({"id": "WF-)" + id + R"(", "source": "wordfence", "cve": "CVE-2026-)" + id +
           R"(", "title": "Stored cross-site scripting through a shortcode attribute", "severity": ")" +
           kSeverities[i % 5] + R"(", "cvss": 6.4, "cwe": "CWE-79", "published": "2026-11-01T10:00:00Z", )"
           R"("updated": "2026-11-02T10:00:00Z", "reference": "https://wpvulns.example/)" +
           id + R"(", "affected": [)";
    const unsigned entries = 1 + i % 3;
    for (unsigned e = 0; e < entries; e++) {
      if (e) out += ", ";
      const unsigned n = i * 7 + e * 13;
      std::string type = n % 5000 == 0 ? "core" : n % 10 == 0 ? "theme" : "plugin";
      std::string slug = type == "core" ? "wordpress" : type + "-" + std::to_string(n * 2654435761u % 20000);
      out += R"({"type": ")" + type + R"(", "slug": ")" + slug + R"(", "name": "Component )" + slug +
             R"(", "from": "*", "from_inclusive": true, "to": ")" + version(n) + R"(", "to_inclusive": false, )"
             R"("patched_in": ")" + version(n) + R"("})";
    }
    out += "]}";
  }
  out += "]}\n";
  return out;
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  char tmpl[] = "/tmp/wp-vuln-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  paths::SetRootForTesting(tmpl);
  const std::string text = feedText();
  if (base::MkdirAll(wp::wpFeedDir(), 0750) || !base::WriteFileAtomic(wp::wpFeedPath(), text, 0600)) return 1;

  const base::Time now = base::Time::Now().UTC();
  wp::WPRegistry reg;
  for (unsigned s = 0; s < 2000; s++) {
    const std::string domain = "site" + std::to_string(s) + ".example.test";
    wp::WPCard card{.CheckedAt = now, .CoreVersion = installed(s), .CoreUpdate = "6.9.0"};
    for (unsigned p = 0; p < 30; p++) {
      const unsigned n = s * 31 + p * 97;
      card.Plugins.push_back({.Slug = "plugin-" + std::to_string(n % 20000), .Status = p % 4 ? "active" : "inactive",
                              .Version = installed(n), .Update = p % 3 ? "" : "9.0.0"});
    }
    card.Themes.push_back({.Slug = "theme-" + std::to_string(s % 20000), .Status = "active", .Version = installed(s + 3)});
    reg.Attach({.ID = domain, .Domain = domain, .Account = "acct" + std::to_string(s % 100), .Card = card}, now);
  }
  if (reg.Save()) return 1;

  auto feed = wp::LoadWPFeed();
  if (!feed) {
    std::fprintf(stderr, "%s\n", feed.error().Message().c_str());
    return 1;
  }
  const wp::WPFeedIndex index = feed->Index();
  std::vector<wp::WPRecord*> recs = reg.List("");
  wp::WPVulnReport report;
  wp::wpMatchSites(index, recs, {}, report);
  std::printf("feed: %.1f MiB, %zu advisories, %zu index keys; %zu sites, %zu findings\n",
              static_cast<double>(text.size()) / (1 << 20), feed->Advisories.size(), index.size(), recs.size(),
              report.Findings.size());

  bench::MeanAndBest("LoadWPFeed", [] {
    if (!wp::LoadWPFeed()) std::abort();
  });
  bench::MeanAndBest("Index", [&] {
    if (feed->Index().empty()) std::abort();
  });
  bench::MeanAndBest("match 2,000 cards", [&] {
    wp::WPVulnReport r;
    wp::wpMatchSites(index, recs, {}, r);
    if (r.Findings.size() != report.Findings.size()) std::abort();
  });
  bench::MeanAndBest("wp.vuln.list (whole)", [&] {
    opreg::Ctx ctx{.Actor = "cli"};
    auto r = wp::wpVulnList(ctx, {});
    if (!r || r->Findings.size() != report.Findings.size()) std::abort();
  });

  const char* pairs[][2] = {{"6.4.1", "6.4.10"}, {"6.4-RC1", "6.4"},   {"5.9.3", "5.9.3"},
                            {"1.0.0-beta2", "1.0.0-beta10"}, {"2.1", "2.1.0"}, {"10.2.3.4", "10.2.3.5"}};
  const int rounds = 2000000;
  int sink = 0;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; i++) {
    const auto& p = pairs[i % 6];
    sink += wp::wpVersionCompare(p[0], p[1]);
  }
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("%-36s %.1f million calls/s (%d)\n", "wpVersionCompare", rounds / took.count() / 1e6, sink % 2);
  std::filesystem::remove_all(tmpl);
  return 0;
}
