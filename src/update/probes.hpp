// Measurements of a node's health from outside its configuration: a sample
// of its sites with synthetic HTTP probes, and the units that must stay up
// after a change. Each reads the machine as it is now and never fails: what
// cannot be read counts as empty or zero.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/record.hpp"

namespace kelvra::update {

// The synthetic probes of one site.
struct ReleaseProbe {
  std::string Site;
  int64_t Requests = 0;   // requests sent (0 to 2)
  int64_t Successes = 0;  // answers below 500
  int64_t Status = 0;     // of the last answer
  int64_t LatencyMS = 0;  // of the last successful request
  std::string Error;      // the last error: a shortened transport error or "HTTP <status>"
};
KV_RECORD(ReleaseProbe, KV_FIELD(Site, R"(json:"site")"), KV_FIELD(Requests, R"(json:"requests")"),
          KV_FIELD(Successes, R"(json:"successes")"), KV_FIELD(Status, R"(json:"status,omitempty")"),
          KV_FIELD(LatencyMS, R"(json:"latency_ms,omitempty")"), KV_FIELD(Error, R"(json:"error,omitempty")"));

// One watched systemd unit.
struct ReleaseService {
  std::string Unit;
  bool Active = false;
  int64_t NRestarts = 0;
};
KV_RECORD(ReleaseService, KV_FIELD(Unit, R"(json:"unit")"), KV_FIELD(Active, R"(json:"active")"),
          KV_FIELD(NRestarts, R"(json:"nrestarts")"));

// The node's domain names, sorted; all of them up to `count` (below 1 or
// above 49: 50), else that many picked at even spacing through the list.
std::vector<std::string> sampleSites(int64_t count);
// The pick of sampleSites over names already sorted.
std::vector<std::string> evenSample(const std::vector<std::string>& sorted, int64_t count);

struct SiteProbes {
  std::vector<ReleaseProbe> Probes;  // one per site, in the order given
  int64_t Answered = 0;              // sites with at least one success
  int64_t MedianMS = 0;              // of every successful request; 0 without one
};
// Two GETs of "/" per site, one site after another, each to the site's
// address on this machine (port 80), redirects not followed, no proxy, 5 s
// each; a request that could not be made is not counted.
SiteProbes probeSites(const std::vector<std::string>& sites);
// The element at n/2 of the sorted values (the higher middle one of an even
// count); 0 for none.
int64_t medianOf(std::vector<int64_t> values);
// Where a probe of the site connects: the domain's own IPv4, else the
// machine's first global address, else 127.0.0.1.
std::string siteAddress(std::string_view site);
// What follows the last ": " when that is short, else the first 80 bytes.
std::string trimError(std::string_view text);

// Error-log sizes: path to bytes.
using errorLogSizes_t = std::map<std::string, int64_t>;
// The size of every /home/<user>/logs/*error*.log of every account that is
// a regular file itself (a link or any other kind of file is left out),
// read through the home's door (a logs directory that is a link is not).
errorLogSizes_t errorLogSizes();
// The newlines the logs grew by between the two sizes, per minute over
// `seconds`; a log that shrank counts from its start, one only in `before`
// not at all.
double linesPerMinute(const errorLogSizes_t& before, const errorLogSizes_t& after, double seconds);
// The newline bytes of [start, end) of a regular file, read in 32 KiB
// chunks; 0 when it cannot be opened by the door's rules (no link is
// followed, one below a home included, and nothing waits on a FIFO) or
// positioned.
int64_t countNewlines(const std::string& path, int64_t start, int64_t end);
// The regular files under the Postfix queues active, deferred, incoming and
// maildrop, links not followed.
int64_t mailQueueLength();
// The installed version of kelvra-agent, or empty.
std::string agentVersion();

// kelvra-agent.service, then by the node's roles its web server, database
// server, mail and DNS units; only those that exist, each once.
std::vector<ReleaseService> watchedServices();

}  // namespace kelvra::update
