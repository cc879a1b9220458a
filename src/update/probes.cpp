/*
 * Takes health readings of a node: how its sites answer over HTTP, how fast error logs grow, how
 * much mail is queued, which agent version is installed and how its services stand. Sites come
 * from an even sample of the sorted domain names, and each is asked twice at its own address. The
 * log rate needs two errorLogSizes results taken some time apart, which linesPerMinute then
 * compares. These functions return no errors: what cannot be read is skipped or comes back empty
 * or zero.
 */
#include "update/probes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "advisor/host.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "homedoor/door.hpp"
#include "homedoor/opennamed.hpp"
#include "state/account.hpp"
#include "state/store.hpp"
#include "http/client.hpp"
#include "state/domain.hpp"
#include "state/node.hpp"
#include "sys/run.hpp"
#include "sys/systemd.hpp"
#include "textfmt/text.hpp"

namespace kelvra::update {

namespace {

// Both the default and the upper limit of a sample.
constexpr int64_t kSampleDefault = 50;

// One attempt: counts into `probe`; the latency of a success, else -1. A
// request that could not be made counts nothing; a proxy the environment
// names is never asked, since the probe is of the node's own sites.
int64_t attempt(ReleaseProbe& probe, const std::string& address) {
  // The connection goes to the given address while the URL and Host header name the site, so the
  // probe does not depend on where public DNS points.
  http::Outgoing req{.url = "http://" + probe.Site + "/",
                     .headers = {{"User-Agent", "kelvra-release-gate/1"}, {"Host", probe.Site}},
                     .timeout = std::chrono::seconds(5),
                     .no_proxy = true,
                     .connect_address = address,
                     .connect_timeout = std::chrono::seconds(3),
                     .on_body = [](const http::Answer&, std::string_view) { return false; }};
  auto start = std::chrono::steady_clock::now();
  auto answer = http::Call(req);
  if (!answer && base::Is(answer.error(), http::ErrNotSent())) {
    probe.Error = answer.error().Message();
    return -1;
  }
  // Counted only from here on, so a request that was never sent does not look like a site that
  // failed to answer.
  ++probe.Requests;
  if (!answer) {
    probe.Error = trimError(answer.error().Message());
    return -1;
  }
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  probe.Status = answer->status;
  // Anything below 500 is a success, redirects and 404 included: the web server did answer.
  if (answer->status >= 500) {
    probe.Error = base::Sprintf("HTTP %d", answer->status);
    return -1;
  }
  ++probe.Successes;
  probe.LatencyMS = ms;
  return ms;
}

}  // namespace

// Picks evenly spaced entries and keeps their order. With 7 names and a count of 3 the indexes are
// 0, 7/3=2 and 14/3=4. A count below 1 or from 50 up becomes 50, and a list no longer than the
// count is returned whole.
std::vector<std::string> evenSample(const std::vector<std::string>& sorted, int64_t count) {
  if (count < 1 || count >= kSampleDefault) count = kSampleDefault;
  const auto n = static_cast<int64_t>(sorted.size());
  if (count >= n) return sorted;
  std::vector<std::string> out;
  for (int64_t k = 0; k < count; ++k) out.push_back(sorted[static_cast<size_t>(n * k / count)]);
  return out;
}

std::vector<std::string> sampleSites(int64_t count) {
  auto domains = state::ListDomains();
  if (!domains) return {};
  std::vector<std::string> names;
  for (auto& d : *domains) names.push_back(d.Name);
  // Sorting makes the sample repeatable for the same set of domains.
  std::sort(names.begin(), names.end());
  return evenSample(names, count);
}

// Latencies of all sites go into one pool, so a site that answers twice weighs twice in the
// median, while Answered counts it once.
SiteProbes probeSites(const std::vector<std::string>& sites) {
  SiteProbes out;
  std::vector<int64_t> latencies;
  for (const auto& site : sites) {
    ReleaseProbe probe{.Site = site};
    const std::string address = siteAddress(site);
    // A success leaves the error of a failed first attempt in place.
    for (int i = 0; i < 2; ++i)
      if (int64_t ms = attempt(probe, address); ms >= 0) latencies.push_back(ms);
    if (probe.Successes > 0) ++out.Answered;
    out.Probes.push_back(std::move(probe));
  }
  out.MedianMS = medianOf(std::move(latencies));
  return out;
}

int64_t medianOf(std::vector<int64_t> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // For an even number of values this is the upper of the middle two: 10, 20, 30, 40 gives 30.
  return values[values.size() / 2];
}

// Tries the domain's own IPv4 address, then the host's first global one, and loopback last.
std::string siteAddress(std::string_view site) {
  if (auto d = state::LoadDomain(site); d && !d->IPv4.empty()) return d->IPv4;
  if (std::string ip = advisor::firstGlobalIP(); !ip.empty()) return ip;
  return "127.0.0.1";
}

std::string trimError(std::string_view text) {
  size_t at = text.rfind(": ");
  // Keeps the part after the last ": " if it is short: "connect: refused" becomes "refused". With
  // a tail of more than 57 bytes the first 80 bytes of the text are kept instead.
  if (at != std::string_view::npos && at > 0 && text.size() - at < 60) return std::string(text.substr(at + 2));
  return std::string(text.substr(0, 80));
}

errorLogSizes_t errorLogSizes() {
  errorLogSizes_t sizes;
  auto accounts = state::ListAccounts();
  if (!accounts) return sizes;
  for (const state::Account& a : *accounts) {
    if (!state::CheckName("account", a.Username)) continue;
    // The account owns her home and its logs directory: they are read
    // through her home's door, so a link there leads nowhere.
    const std::string home = paths::At("/home/" + a.Username);
    auto door = homedoor::Door::Open(home);
    if (!door) continue;
    auto names = door->List("logs");
    if (!names) continue;
    for (const base::DirEntry& e : *names) {
      // The name must end in .log, so "error.log.1" is left out, and FNM_PERIOD keeps names with a
      // leading dot from matching the star.
      if (::fnmatch("*error*.log", e.name.c_str(), FNM_PERIOD) != 0) continue;
      // Only a regular file itself counts, as countNewlines will open it (a
      // link or any other kind is left out).
      struct stat st {};
      if (door->OpenFile("logs/" + e.name, &st)) sizes[home + "/logs/" + e.name] = st.st_size;
    }
  }
  return sizes;
}

double linesPerMinute(const errorLogSizes_t& before, const errorLogSizes_t& after, double seconds) {
  if (seconds <= 0) return 0;
  int64_t lines = 0;
  for (const auto& [path, size] : after) {
    auto it = before.find(path);
    // A log that appeared between the two samples is counted from its first byte.
    int64_t start = it == before.end() ? 0 : it->second;
    // A file smaller than before was truncated or replaced, so all of its present content is new.
    if (size < start) start = 0;
    if (start < size) lines += countNewlines(path, start, size);
  }
  // 30 lines in 20 seconds give 30 / (20/60) = 90 a minute.
  return static_cast<double>(lines) / (seconds / 60);
}

int64_t countNewlines(const std::string& path, int64_t start, int64_t end) {
  // By the door's rules: a log in a home through its door, no link on the
  // way, and a FIFO put in place of a log turned away without waiting.
  auto named = homedoor::OpenNamed(path, -1);
  if (!named) return 0;
  const int fd = named->fd.get();
  if (::lseek(fd, start, SEEK_SET) != start) return 0;
  int64_t count = 0, at = start;
  std::vector<char> buf(32 * 1024);
  while (at < end) {
    // Never reads past end, so lines added after the size was taken are not counted.
    ssize_t n = ::read(fd, buf.data(), static_cast<size_t>(std::min<int64_t>(end - at, buf.size())));
    // On a read error or an early end of file, the count so far is returned.
    if (n <= 0) break;
    count += std::count(buf.data(), buf.data() + n, '\n');
    at += n;
  }
  return count;
}

int64_t mailQueueLength() {
  int64_t count = 0;
  // The lambda gets itself as an argument because it has no name to call itself by; queue
  // directories can hold subdirectories.
  auto walk = [&](auto& self, const std::string& dir) -> void {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st{};
      // lstat does not follow links, so a link is neither counted nor entered.
      if (::lstat((dir + "/" + name).c_str(), &st) != 0) continue;
      if (S_ISREG(st.st_mode)) count++;
      else if (S_ISDIR(st.st_mode)) self(self, dir + "/" + name);
    }
    ::closedir(d);
  };
  for (const char* queue : {"active", "deferred", "incoming", "maildrop"})
    walk(walk, paths::At(std::string("/var/spool/postfix/") + queue));
  return count;
}

std::string agentVersion() {
  sys::Captured c = sys::Output("dpkg-query", {"-W", "-f=${Version}", "kelvra-agent"});
  if (c.err) return "";
  return std::string(textfmt::TrimSpace(c.text));
}

std::vector<ReleaseService> watchedServices() {
  std::vector<std::string> units = {"kelvra-agent.service"};
  if (auto node = state::LoadNode()) {
    if (node->HasRole("web")) {
      if (node->Webserver == "apache") units.push_back("apache2.service");
      else if (node->Webserver == "litespeed") units.push_back("lshttpd.service");
      else units.push_back("nginx.service");
    }
    if (node->HasRole("db")) {
      for (const char* unit : {"mariadb.service", "mysql.service"})
        if (sys::UnitExists(unit)) {
          units.push_back(unit);
          // One database unit is enough: both names can stand for the same server, which would
          // then be listed twice.
          break;
        }
    }
    if (node->HasRole("mail")) units.insert(units.end(), {"postfix.service", "dovecot.service"});
    if (node->HasRole("dns")) units.push_back("pdns.service");
  }
  std::vector<ReleaseService> out;
  std::vector<std::string> seen;
  for (const auto& unit : units) {
    if (unit.empty() || std::find(seen.begin(), seen.end(), unit) != seen.end()) continue;
    seen.push_back(unit);
    if (!sys::UnitExists(unit)) continue;
    // Systemctl gives an error when the command fails, so no error means that the unit is active.
    ReleaseService s{.Unit = unit, .Active = !sys::Systemctl({"is-active", "--quiet", unit})};
    sys::Captured restarts = sys::Output("systemctl", {"show", unit, "--property=NRestarts", "--value"});
    if (!restarts.err) {
      std::string text(textfmt::TrimSpace(restarts.text));
      char* end = nullptr;
      long long n = std::strtoll(text.c_str(), &end, 10);
      // Set only if the whole output is a number; otherwise the field keeps its default.
      if (!text.empty() && end && *end == '\0') s.NRestarts = n;
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace kelvra::update
