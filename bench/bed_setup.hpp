// The set-up of a benchmark that runs against servers in the shared test bed.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "testsupport/bed.hpp"

namespace kelvra::bench {

// Runs `script` in the bed, then moves this process into the bed's network,
// where its servers listen on loopback. False, with the reason on standard
// error, when either fails.
inline bool setUpInBed(kelvra::testing::Bed& bed, const std::string& script) {
  auto r = bed.Sh(script);
  if (r.status != 0) {
    std::fprintf(stderr, "setup failed: %s%s\n", r.out.c_str(), r.err.c_str());
    return false;
  }
  int fd = open(("/proc/" + std::to_string(bed.Leader()) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "joining the bed's network failed\n");
    if (fd >= 0) close(fd);
    return false;
  }
  close(fd);
  return true;
}

}  // namespace kelvra::bench
