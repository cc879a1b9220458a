// copyBayes between two real Redis 7.0 servers (Debian 12's) over the daemon
// test bed's loopback: 100,000 keys of which 2,000 are statistics keys
// (1,000 hashes, 500 strings, 500 sets) on the old server.
//   KELVRA_BUILD_DIR=build build/bench/cache_copy_bench
// Prints the keys walked per second and the statistics keys copied; the copy
// has to finish within 10 s here.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "opreg/ctx.hpp"
#include "profile/object_cache.hpp"
#include "testsupport/bed.hpp"

int main() {
  using kelvra::testing::Bed;
  Bed& bed = Bed::Shared();
  auto r = bed.Sh(
      "set -e; for p in 6399 6379; do systemd-run --quiet --unit=cache-bench-$p /usr/bin/redis-server --port $p "
      "--bind 127.0.0.1 --save '' --appendonly no --dir /tmp; done; sleep 1;"
      "redis-cli -p 6399 EVAL \"for i=1,98000 do redis.call('SET','filler:'..i,i) end "
      "for i=1,1000 do redis.call('HSET','RS_'..i,'learns',i,'spam',i) end "
      "for i=1,500 do redis.call('SET','BAYES_TOKEN_'..i,i) end "
      "for i=1,500 do redis.call('SADD','BAYES_SET_'..i,'a','b','c') end\" 0 >/dev/null;"
      "redis-cli -p 6399 DBSIZE");
  if (r.status != 0) {
    std::fprintf(stderr, "setup failed: %s%s\n", r.out.c_str(), r.err.c_str());
    return 1;
  }
  int fd = open(("/proc/" + std::to_string(bed.Leader()) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) return 1;
  close(fd);
  kelvra::opreg::Ctx ctx;
  auto start = std::chrono::steady_clock::now();
  kelvra::profile::BayesCopy copy = kelvra::profile::copyBayes(ctx, "127.0.0.1:6399", "127.0.0.1:6379");
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (copy.err) {
    std::fprintf(stderr, "copy failed: %s\n", copy.err.Message().c_str());
    return 1;
  }
  std::printf("copyBayes over %s keys: %lld statistics keys copied in %.2f s, %.0f keys walked per second%s\n",
              r.out.substr(0, r.out.size() - 1).c_str(), static_cast<long long>(copy.copied), took.count(),
              100000 / took.count(), took.count() > 10 ? " — OVER the 10 s bound" : "");
  return took.count() > 10 ? 1 : 0;
}
