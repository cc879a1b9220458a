/*
 * Finds PHP-FPM pools by their socket names, runs a PHP script inside them and turns its JSON into
 * the advisor's records. measureOpcache joins the steps: listOpcachePools supplies the pools, and
 * measureOpcacheOf picks up to 12 and probes them one by one. No position is kept here between
 * passes; the caller hands the last NextAfter back in.
 */
#include "php/opcache.hpp"

#include <glob.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"
#include "sys/fcgi.hpp"
#include "textfmt/text.hpp"

namespace kelvra::php {

// The echoed keys must match the tags of Answer; reason has no field there, so it is not passed
// on. opcache_test.cpp expects exactly 828 bytes, so any edit to the text, its PHP comment
// included, changes that number.
const std::string_view kOpcacheProbe = R"probe(<?php
// Kelvra: this pool's opcache, as JSON
header('Content-Type: application/json');
if (!function_exists('opcache_get_status')) {
    echo json_encode(['enabled' => false, 'reason' => 'opcache is not loaded']);
    return;
}
$s = @opcache_get_status(false);
if ($s === false) {
    echo json_encode(['enabled' => false, 'reason' => 'opcache is loaded but disabled']);
    return;
}
$st = isset($s['opcache_statistics']) ? $s['opcache_statistics'] : [];
$n = function ($k) use ($st) {
    return isset($st[$k]) ? $st[$k] : 0;
};
echo json_encode([
    'enabled' => !empty($s['opcache_enabled']),
    'full' => !empty($s['cache_full']),
    'restarts' => (int)$n('oom_restarts') + (int)$n('hash_restarts'),
    'hits' => (int)$n('hits'),
    'misses' => (int)$n('misses'),
    'hit_rate' => (float)$n('opcache_hit_rate'),
]);
)probe";

namespace {

struct Answer {
  bool Enabled = false;
  bool Full = false;
  int64_t Restarts = 0;
  int64_t Hits = 0;
  int64_t Misses = 0;
  double HitRate = 0;
};
KV_RECORD(Answer, KV_FIELD(Enabled, R"(json:"enabled")"), KV_FIELD(Full, R"(json:"full")"),
          KV_FIELD(Restarts, R"(json:"restarts")"), KV_FIELD(Hits, R"(json:"hits")"),
          KV_FIELD(Misses, R"(json:"misses")"), KV_FIELD(HitRate, R"(json:"hit_rate")"));

std::string cut(std::string_view s, size_t n) { return std::string(s.substr(0, n)); }

}  // namespace

std::vector<opcachePool> listOpcachePools() {
  std::vector<opcachePool> out;
  glob_t g{};
  // GLOB_PERIOD lets the star match names with a leading dot, such as .odd-82.sock. When nothing
  // matches, the list stays empty.
  if (::glob(paths::At("/run/kelvra/php/*.sock").c_str(), GLOB_PERIOD, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; i++) {
      const std::string path = g.gl_pathv[i];
      std::string name = path.substr(path.rfind('/') + 1);
      if (name.size() >= 5 && name.ends_with(".sock")) name.resize(name.size() - 5);
      // Splits at the last dash, so a pool name may hold dashes itself: my-site-84 gives my-site
      // and 84.
      const size_t dash = name.rfind('-');
      if (dash == std::string::npos || dash == 0) continue;
      opcachePool p{name.substr(0, dash), name.substr(dash + 1), path, ""};
      const size_t dot = p.Pool.find('.');
      // bob.shop.example belongs to account bob; a name without a dot, or starting with one, is
      // the account itself.
      p.Account = dot == std::string::npos || dot == 0 ? p.Pool : p.Pool.substr(0, dot);
      out.push_back(std::move(p));
    }
  }
  ::globfree(&g);
  return out;
}

base::Error probeOpcache(const std::string& pool, const std::string& php, const std::string& socket,
                         const std::string& account, advisor::AdvisorOpcachePool& result) {
  // Filled before anything can fail, so a failed result still names its pool.
  result.Pool = pool;
  result.PHP = php;
  auto body = sys::fcgiRunInHome(pool, socket, paths::At("/home/" + account), kOpcacheProbe,
                                 base::Duration(3 * base::Duration::Second));
  if (!body) return body.error();
  Answer a;
  if (auto r = base::UnmarshalJSON(*body, a); !r)
    return base::Errorf("%s answered something that is not the probe's JSON: %s", pool, cut(*body, 120));
  result.Enabled = a.Enabled;
  result.Full = a.Full;
  result.Restarts = a.Restarts;
  result.Hits = a.Hits;
  result.Misses = a.Misses;
  result.HitRate = a.HitRate;
  return nullptr;
}

advisor::AdvisorOpcache measureOpcacheOf(const opreg::Ctx& ctx, std::vector<opcachePool> pools,
                                         const std::string& nextAfter, opcacheProbe probe) {
  constexpr size_t kPoolsPerPass = 12;
  advisor::AdvisorOpcache out;
  out.Probe.CheckedAt = base::Time::Now().UTC();
  // Removed before counting, so pools without a home neither use up a place in the pass nor show
  // in Skipped.
  std::erase_if(pools, [](const opcachePool& p) {
    struct stat st{};
    return ::stat(paths::At("/home/" + p.Account).c_str(), &st) != 0;
  });
  // The resume point is a name, so the search below needs the pools in name order.
  std::stable_sort(pools.begin(), pools.end(), [](const opcachePool& a, const opcachePool& b) { return a.Pool < b.Pool; });
  size_t start = 0;
  while (start < pools.size() && pools[start].Pool <= nextAfter) start++;
  // Nothing sorts after nextAfter, so the pass begins again at the front. With a01 to a30 and a24,
  // start is 24 and the pass runs a25 to a30, then a01 to a06.
  if (start == pools.size()) start = 0;
  const size_t take = std::min(kPoolsPerPass, pools.size());
  for (size_t i = 0; i < take; i++) {
    const opcachePool& p = pools[(start + i) % pools.size()];
    advisor::AdvisorOpcachePool result;
    result.Pool = p.Pool;
    result.PHP = p.PHP;
    if (base::Error err = probe(p, result)) {
      result.Error = err.Message();
      ctx.Warnf("warning: %s could not be probed: %v", p.Pool, err);
    }
    // Moves on after a failure too, so a broken pool cannot hold up the ones behind it.
    out.NextAfter = p.Pool;
    out.Pools.push_back(std::move(result));
  }
  out.Skipped = static_cast<int64_t>(pools.size() - take);
  return out;
}

advisor::AdvisorOpcache measureOpcache(const opreg::Ctx& ctx, const std::string& nextAfter) {
  // The lambda must stay without captures, as opcacheProbe is a plain function pointer.
  return measureOpcacheOf(ctx, listOpcachePools(), nextAfter, [](const opcachePool& p, advisor::AdvisorOpcachePool& r) {
    return probeOpcache(p.Pool, p.PHP, p.Socket, p.Account, r);
  });
}

}  // namespace kelvra::php
